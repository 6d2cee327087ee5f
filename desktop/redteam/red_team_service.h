// How a run's model requests meet the model service. The runner sends one request a round, and
// the control ledger admits it first; under it the provider tries the request again by itself
// while the service declines it (an error status such as 503, no connection, a gateway's error
// page instead of the model's answer). Those tries are the same request: the trace sees each at
// the guarded transport and keeps the ledger true to what was really sent. A try that may have
// been served (its body went out whole and its answer was cut or never came, or the model's
// answer came) is the round's one billable request, and no try follows it; a round whose every
// try was declined costs nothing. The provider's waits between tries are held to the run's
// latency limit (`RedTeamBoundedRetries`), so a busy service ends the run before it could look
// slow; so is each try's wait for the answer to begin (`AnswerBy`), so a service that takes the
// request and never answers ends the run too. A round that ends while no try is out (the lawyer's
// cancel during a wait) and none may have been served costs nothing either, and no try of it
// follows. When the run ends for the service, the trace says why in one of the details the page
// reads: provider_busy, provider_rejected, provider_not_model, provider_unreachable,
// provider_no_answer, provider_failed.
//
//   auto trace = std::make_shared<RedTeamServiceTrace>();
//   trace->BeginRound();                      // the ledger admitted the round's request
//   VUSK_TRY(trace->BeforeTry());             // the transport, before each try
//   auto sent = trace->StartTry(request);     // watches whether the body goes out whole (null:
//                                             // the round was settled, nothing is sent)
//   trace->Answered(status, type);            // or Failed(sent, err), or NoAnswer(sent)
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/http_client.h"
#include "internal/provider/provider.h"

namespace vusk::desktop {

// The reason of a run that ended because the model service was down or busy.
inline constexpr std::string_view kRedTeamServiceUnavailable = "service_unavailable";

class RedTeamServiceTrace {
 public:
  // One try: how much of its body the transport took.
  struct Try {
    std::atomic<int64_t> sent{0};
    int64_t size = -1;  // -1: the body's length is not known
    bool Whole() const { return size >= 0 && sent.load() >= size; }
  };

  // The ledger admitted a new request (a new round).
  void BeginRound();
  // Refused when a try of this round may already have been served: another would be a second
  // billable request.
  Status BeforeTry() const;
  // The try of `request` begins; its body source is wrapped to see it go out. Null when the round
  // was already settled (declined at its end): the try is not sent.
  std::shared_ptr<Try> StartTry(netclient::HttpRequest& request);
  void Answered(int status, std::string_view content_type);
  void Failed(const std::shared_ptr<Try>& t, const Error& err);
  // The try's answer did not begin by the time `AnswerDeadline` gave.
  void NoAnswer(const std::shared_ptr<Try>& t);
  // By when the next try's answer must begin (the run's latency limit allows no later), or none.
  void AnswerBy(std::optional<std::chrono::steady_clock::time_point> by);
  std::optional<std::chrono::steady_clock::time_point> AnswerDeadline() const;
  // The provider waits to try the request again.
  void NoteRetry();

  // The page's "正在重试": the provider waits or tries again and no answer came since.
  bool Retrying() const;
  // The round's answer came from the model (not an error page in a successful answer).
  bool AnsweredByModel() const;
  // The round's usage was settled in the ledger (a report or a decline).
  void Settled();
  // The round was admitted and not settled, no try of it is out and nothing of it can have been
  // served: it is to be declined. True once.
  bool TakeDeclined();
  // Why the round failed at the service (one of the details above).
  std::string FailureDetail() const;
  // What the round's last try met, for the administrator's log: the status and media type of
  // the answer, or the connection's failure.
  std::string LastTry() const;

 private:
  enum class Outcome { kNone, kDeclined, kNotModel, kUnreachable, kNoAnswer, kPossiblyServed, kAnswered };
  void EndTryLocked() {
    if (out_ > 0) --out_;
  }
  mutable std::mutex mu_;  // guards everything below
  bool admitted_ = false, settled_ = false, served_ = false, retrying_ = false;
  int out_ = 0;  // tries started and not yet ended
  std::optional<std::chrono::steady_clock::time_point> answer_by_;
  Outcome last_ = Outcome::kNone;
  int last_status_ = 0;
  std::string last_try_;
};

// The model's client with its own retries held to the run's latency limit: before each wait,
// `fits(wait)` says whether the run may wait that long; when not, the request ends at once (the
// service declined it) instead of waiting.
class RedTeamBoundedRetries : public provider::Provider {
 public:
  RedTeamBoundedRetries(std::shared_ptr<provider::Provider> inner, std::shared_ptr<RedTeamServiceTrace> trace,
                        std::function<bool(std::chrono::milliseconds wait)> fits)
      : inner_(std::move(inner)), trace_(std::move(trace)), fits_(std::move(fits)) {}
  ~RedTeamBoundedRetries() override;

  std::string Name() const override { return inner_->Name(); }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& request) override;

 private:
  const std::shared_ptr<provider::Provider> inner_;
  const std::shared_ptr<RedTeamServiceTrace> trace_;
  const std::function<bool(std::chrono::milliseconds)> fits_;
  std::mutex mu_;                              // guards cancels_
  std::vector<std::function<void()>> cancels_;  // of every request's context, ended with this
};

}  // namespace vusk::desktop

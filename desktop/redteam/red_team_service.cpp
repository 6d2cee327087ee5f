/*
 * Keeps one lock-guarded record of what became of a round's tries, and stops the provider's own
 * retries when the run cannot afford the next wait. BeginRound resets the round; each try then
 * passes BeforeTry and StartTry and must end in one call of Answered, Failed or NoAnswer, which
 * takes it off the open count and sets the last outcome. From that record, BeforeTry refuses a
 * second billable send, TakeDeclined decides whether the round is free, and FailureDetail names
 * the cause.
 */
#include "desktop/redteam/red_team_service.h"

#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// What an answer whose status says success holds when a gateway answered instead of the model.
bool PageMediaType(std::string_view content_type) {
  // "Text/HTML; charset=utf-8" becomes "text/html". Without a ';' find returns npos, and substr
  // then takes the whole value.
  std::string type = ToLowerASCII(TrimSpace(content_type.substr(0, content_type.find(';'))));
  return type == "text/html" || type == "application/xhtml+xml";
}

}  // namespace

void RedTeamServiceTrace::BeginRound() {
  std::lock_guard lock(mu_);
  admitted_ = true;
  // out_ and answer_by_ are left alone: a try still out from before goes on counting until it
  // ends, and the deadline holds until AnswerBy replaces it.
  settled_ = served_ = retrying_ = false;
  last_ = Outcome::kNone;
  last_status_ = 0;
  last_try_.clear();
}

Status RedTeamServiceTrace::BeforeTry() const {
  std::lock_guard lock(mu_);
  if (served_) return Error::New("red-team request may have been served: not sent again");
  return Ok();
}

std::shared_ptr<RedTeamServiceTrace::Try> RedTeamServiceTrace::StartTry(netclient::HttpRequest& request) {
  {
    std::lock_guard lock(mu_);
    // Checked and counted under one lock, so this and TakeDeclined cannot both win: either the try
    // is counted and the round is not declined, or the round is settled and nothing is sent.
    if (settled_) return nullptr;
    ++out_;
  }
  auto t = std::make_shared<Try>();
  if (!request.Source) {
    // A plain body cannot be watched: it counts as sent, so a failure may have been served.
    t->size = static_cast<int64_t>(request.Body.size());
    t->sent = t->size;
    return t;
  }
  t->size = request.Source->Size;
  auto inner = request.Source;
  auto watched = std::make_shared<netclient::BodySource>();
  watched->Size = inner->Size;
  watched->Open = [inner, t]() -> netclient::BodySource::Reader {
    netclient::BodySource::Reader read = inner->Open ? inner->Open() : nullptr;
    return [read, t](char* out, size_t cap) -> size_t {
      const size_t n = read ? read(out, cap) : 0;
      t->sent.fetch_add(static_cast<int64_t>(n));
      return n;
    };
  };
  request.Source = std::move(watched);
  return t;
}

void RedTeamServiceTrace::Answered(int status, std::string_view content_type) {
  std::lock_guard lock(mu_);
  EndTryLocked();
  last_status_ = status;
  last_try_ = "HTTP " + std::to_string(status) + " " + std::string(content_type.substr(0, 100));
  if (status != 200) {
    last_ = Outcome::kDeclined;
  } else if (PageMediaType(content_type)) {
    last_ = Outcome::kNotModel;
  } else {
    last_ = Outcome::kAnswered;
    served_ = true;
    retrying_ = false;
  }
}

void RedTeamServiceTrace::Failed(const std::shared_ptr<Try>& t, const Error& err) {
  std::lock_guard lock(mu_);
  EndTryLocked();
  last_status_ = 0;
  last_try_ = err.Text();
  // A body that never went out whole cannot have been served; one that did may have been.
  if (t && t->Whole()) {
    // With a 500-byte body, 500 bytes read lands here and 499 gives kUnreachable. An unknown
    // length (-1) is never whole.
    last_ = Outcome::kPossiblyServed;
    served_ = true;
  } else {
    last_ = Outcome::kUnreachable;
  }
}

void RedTeamServiceTrace::NoAnswer(const std::shared_ptr<Try>& t) {
  std::lock_guard lock(mu_);
  EndTryLocked();
  last_status_ = 0;
  last_try_ = "no answer within the run's latency limit";
  last_ = Outcome::kNoAnswer;
  // A body that went out whole may be at work on the model's side.
  if (t && t->Whole()) served_ = true;
}

void RedTeamServiceTrace::AnswerBy(std::optional<std::chrono::steady_clock::time_point> by) {
  std::lock_guard lock(mu_);
  answer_by_ = by;
}

std::optional<std::chrono::steady_clock::time_point> RedTeamServiceTrace::AnswerDeadline() const {
  std::lock_guard lock(mu_);
  return answer_by_;
}

void RedTeamServiceTrace::NoteRetry() {
  std::lock_guard lock(mu_);
  retrying_ = true;
}

bool RedTeamServiceTrace::Retrying() const {
  std::lock_guard lock(mu_);
  return retrying_;
}

bool RedTeamServiceTrace::AnsweredByModel() const {
  std::lock_guard lock(mu_);
  return last_ != Outcome::kNotModel;
}

void RedTeamServiceTrace::Settled() {
  std::lock_guard lock(mu_);
  settled_ = true;
}

bool RedTeamServiceTrace::TakeDeclined() {
  std::lock_guard lock(mu_);
  if (!admitted_ || settled_ || served_ || out_ > 0) return false;
  // Settling in the same step makes a second call return false and a later StartTry return null.
  settled_ = true;
  return true;
}

std::string RedTeamServiceTrace::FailureDetail() const {
  std::lock_guard lock(mu_);
  switch (last_) {
    case Outcome::kDeclined:
      // 429 or 503 gives provider_busy; 400 or 401 gives provider_rejected.
      return last_status_ == 408 || last_status_ == 429 || last_status_ >= 500 ? "provider_busy" : "provider_rejected";
    case Outcome::kNotModel:
      return "provider_not_model";
    case Outcome::kUnreachable:
      return "provider_unreachable";
    case Outcome::kNoAnswer:
      return "provider_no_answer";
    case Outcome::kNone:
    case Outcome::kPossiblyServed:
    case Outcome::kAnswered:
      break;
  }
  return "provider_failed";
}

std::string RedTeamServiceTrace::LastTry() const {
  std::lock_guard lock(mu_);
  return last_try_;
}

RedTeamBoundedRetries::~RedTeamBoundedRetries() {
  std::lock_guard lock(mu_);
  for (const auto& cancel : cancels_) cancel();
}

Result<provider::ChunkStream> RedTeamBoundedRetries::Stream(const Context& ctx, const provider::Request& request) {
  auto [bounded, cancel] = Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    // Kept until destruction, because the returned stream can still be in use after this call.
    cancels_.push_back(cancel);
  }
  provider::Request r = request;
  // Set on a copy, so the caller's request stays as it was; its own OnRetry is still called first.
  // The captures are copies too, so the callback does not reach into this object.
  r.OnRetry = [notify = request.OnRetry, trace = trace_, fits = fits_, cancel](const provider::RetryInfo& info) {
    if (notify) notify(info);
    trace->NoteRetry();
    // A wait the run cannot afford is not waited: the request ends as the service left it.
    if (!fits(info.Delay)) cancel();
  };
  return inner_->Stream(bounded, r);
}

}  // namespace vusk::desktop

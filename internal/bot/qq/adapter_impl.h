// The QQ adapter's object, shared by its gateway half (adapter.cpp) and its sending half
// (send.cpp).
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "internal/bot/adapter_run.h"
#include "internal/bot/recent_ids.h"
#include "internal/bot/qq/adapter.h"
#include "internal/bot/qq/wss.h"
#include "internal/netclient/http_client.h"

namespace vusk::bot::qq {

inline constexpr std::string_view kLog = "qq";

class adapter : public Adapter, public TokenCheckingAdapter {
 public:
  adapter(config::QQBotConfig cfg, Options options);
  ~adapter() override;

  std::shared_ptr<Channel<InboundMessage>> Messages() override;
  std::string Name() const override { return "qq"; }
  std::string Platform() const override { return std::string(kQQ); }
  Result<SendResult> Send(const Context& ctx, const OutboundMessage& msg) override;
  Status SendTyping(const Context&, const std::string&) override { return Ok(); }
  Status Start(const Context& ctx) override;
  Status Stop() override;
  Status CheckToken(const Context& ctx) override;

 private:
  std::string appID() const;
  std::string appSecretEnvName() const;
  std::string appSecret() const;
  std::string apiBaseURL() const;
  Result<std::string> getAccessToken(const Context& ctx);
  Result<std::string> getGatewayURL(const Context& ctx, const std::string& token);
  Status connectGateway(const Context& ctx, const std::string& token);
  void handleDispatch(const Context& ctx, const nlohmann::ordered_json& d, std::string_view type);
  // One request with the adapter's client: (status, body).
  // One request: status and body (the keys taken out); `retry_after` gets the Retry-After wait.
  Result<std::pair<int, std::string>> request(const Context& ctx, netclient::HttpRequest req,
                                              std::chrono::milliseconds* retry_after = nullptr);
  int64_t nextMessageSeq(const std::string& reply_to);
  Result<SendResult> sendMessagePayload(const Context& ctx, nlohmann::ordered_json body, int64_t seq,
                                        const OutboundMessage& msg);

  config::QQBotConfig cfg_;
  Options opts_;
  Endpoints endpoints_;
  NowFunc now_;
  std::shared_ptr<netclient::HttpClient> http_;
  Status httpErr_;

  // Written by the gateway task only.
  std::string sessionID_;
  int64_t seq_ = 0;

  std::mutex tokenMu_;  // guards token_, tokenExpiry_
  std::string token_;
  Clock::time_point tokenExpiry_{};

  // Passive replies left for an incoming message: how many of its qqMaxPassiveReplyChunks are
  // used (the platform counts per msg_id, whichever Send they came from).
  size_t takePassiveReplies(const std::string& msg_id, size_t wanted);

  std::mutex sendMu_;  // guards nextOutboundMsgSeq_, markdownDisabled_, passiveUsed_
  int64_t nextOutboundMsgSeq_ = 0;
  bool markdownDisabled_ = false;
  std::map<std::string, size_t> passiveUsed_;
  std::deque<std::string> passiveOrder_;  // passiveUsed_'s keys, oldest first

  // The chat's latest incoming message, which a reply may go to once the message it answers has
  // no replies left (a turn's prompts and answer would otherwise be dropped, a prompt waiting
  // unseen).
  void noteInbound(const std::string& chat_id, const std::string& msg_id);
  std::string latestInbound(const std::string& chat_id);
  std::mutex inboundMu_;  // guards latestInbound_
  std::map<std::string, std::pair<std::string, Clock::time_point>> latestInbound_;

  // The gateway delivers an event again after a reconnect; a repeat runs no second turn.
  RecentIDs seen_{4096};

  AdapterRun run_;  // last: its task uses the members above until it is joined
};

}  // namespace vusk::bot::qq

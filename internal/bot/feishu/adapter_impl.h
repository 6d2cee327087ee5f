// The Feishu/Lark adapter's object, shared by its receiving half (adapter.cpp, stream.cpp) and
// its sending half (send.cpp).
#pragma once

#include <thread>

#include "internal/bot/adapter_run.h"
#include "internal/bot/feishu/adapter.h"
#include "internal/netclient/http_client.h"

namespace httplib {
class Server;
}

namespace vusk::bot::feishu {

inline constexpr std::string_view kLog = "feishu";

// The event stream pings at the interval the platform asks for, but never less often than this:
// a socket gone half-open is noticed only after three missed pongs, and until then the user's
// messages are not received. The platform may ask for up to an hour.
inline constexpr std::chrono::seconds kMaxStreamPing{300};
// The ping interval a ClientConfig object asks for, capped at kMaxStreamPing; `current` when it
// names none.
std::chrono::seconds StreamPingInterval(const Json& client_config, std::chrono::seconds current);
// How long the socket may say nothing before it is given up: three pings and a margin.
std::chrono::milliseconds StreamSilence(std::chrono::seconds ping);

// The signing headers of one webhook request (X-Lark-Request-Timestamp, -Nonce, X-Lark-Signature).
struct WebhookSignature {
  std::string timestamp, nonce, signature;
};

class adapter : public Adapter, public PendingReactionAdapter, public TokenCheckingAdapter {
 public:
  adapter(config::FeishuBotConfig cfg, Options options);
  ~adapter() override;

  std::shared_ptr<Channel<InboundMessage>> Messages() override;
  std::string Name() const override { return "feishu"; }
  std::string Platform() const override { return std::string(kFeishu); }
  Result<SendResult> Send(const Context& ctx, const OutboundMessage& msg) override;
  Status SendTyping(const Context&, const std::string&) override { return Ok(); }
  Status Start(const Context& ctx) override;
  Status Stop() override;
  Status CheckToken(const Context& ctx) override;
  Status AddPendingReaction(const Context& ctx, const std::string& message_id) override;

  // One webhook request's answer; queues what it accepts.
  WebhookReply handleWebhook(std::string_view body, const WebhookSignature& signature = {});

 private:
  friend Result<SendResult> SendText(const Context&, const config::FeishuBotConfig&, const std::string&,
                                     const std::string&, Options);
  Result<std::string> appSecret() const;
  std::string openBase() const;
  Result<std::string> tenantToken(const Context& ctx);
  // One request within kRequestTimeout; the body read up to a cap.
  Result<std::string> exchange(const Context& ctx, const netclient::HttpRequest& req);
  // POST path with the tenant token; the answer's JSON object.
  Result<Json> call(const Context& ctx, const std::string& path, const Json& body);
  Result<SendResult> sendContent(const Context& ctx, const OutboundMessage& msg, const std::string& msg_type,
                                 const std::string& content);
  // Whether the message found room in the queue.
  bool queue(InboundMessage in);
  bool queueCard(InboundMessage in);
  // The webhook server bound to its port (an error naming the address when it cannot be).
  Result<std::shared_ptr<httplib::Server>> bindWebhook();
  void runWebhook(const Context& ctx, std::shared_ptr<httplib::Server> server);
  void runStream(const Context& ctx);
  Status streamAttempt(const Context& ctx, const std::string& secret);
  // The stream's reply to one data frame (the card callback's toast, or success).
  Json handleStreamEvent(const Context& ctx, const std::string& type, const std::string& payload);
  // Tells the sender of a message the queue had no room for that it was not taken.
  void tellNotTaken(const Context& ctx, const InboundMessage& m);

  config::FeishuBotConfig cfg_;
  Options opts_;
  Endpoints endpoints_;
  Inbound inbound_;
  std::shared_ptr<netclient::HttpClient> http_;
  Status httpErr_;

  std::mutex mu_;  // guards server_
  httplib::Server* server_ = nullptr;

  std::mutex tokenMu_;  // guards token_, tokenExpiry_
  std::string token_;
  Clock::time_point tokenExpiry_{};

  AdapterRun run_;  // last: its task uses the members above until it is joined
};

}  // namespace vusk::bot::feishu

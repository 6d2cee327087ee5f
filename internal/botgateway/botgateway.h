// The seam between the `vusk bot` command and the chat bot gateway: the services that talk to
// the chat platforms (the gateway and its adapter bindings, remembering where a chat came from,
// the WeChat QR login), as a table of functions that tests replace with fakes. The built-in
// table runs the gateway of internal/bot with the bindings and rememberers of
// internal/botruntime; the WeChat login is the iLink QR login of internal/bot/weixin.
//
// Invariant: RememberInbound is called only through GatewayConfig::OnInbound, which the gateway
// calls for messages its allowlist let through; nothing here adds allowlist entries.
//
//   botgateway::Services& svc = botgateway::DefaultServices();
//   auto gw = VUSK_TRY(svc.NewGateway(svc.AdapterBindings(cfg, enabled, domains), settings));
//   VUSK_TRY(gw->Start(ctx));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bot/message.h"
#include "internal/config/config.h"

namespace vusk::botgateway {

inline constexpr std::string_view kUnavailable = "chat bot gateway is not available in this build";

using bot::GatewayConfig;
using bot::InboundMessage;
using AdapterList = std::vector<bot::AdapterBinding>;

class Gateway {
 public:
  virtual ~Gateway() = default;
  // Starts the enabled adapters and their dispatch; an error when none of them could start.
  virtual Status Start(const Context& ctx) = 0;
  virtual void Stop() = 0;
};

// A WeChat QR login in progress.
struct LoginSession {
  std::string QRCode, QRCodeURL, BaseURL;
  std::chrono::system_clock::time_point Started;
};
struct LoginResult {
  std::string AccountID, Token, BaseURL, UserID;
};
// One poll: a result when confirmed, else the status text ("wait", "scaned", "expired", ...).
struct PollOutcome {
  std::optional<LoginResult> Result;
  std::string Status;
};

// The services that reach the chat platforms; each may be replaced.
struct Services {
  std::function<AdapterList(const config::Config&, const std::map<std::string, bool>& enabled,
                            const std::optional<std::set<std::string>>& feishu_domains)>
      AdapterBindings;
  std::function<Result<std::unique_ptr<Gateway>>(AdapterList, const GatewayConfig&)> NewGateway;
  std::function<Status(const InboundMessage&)> RememberInbound;
  std::function<Status(const std::string& session_id, const std::string& workspace_root,
                       const InboundMessage&)>
      RememberInboundSessionWorkspace;
  // The session file a chat's mapping names, read back on the chat's first turn after a start.
  std::function<std::string(const InboundMessage&)> MappedSession;
  std::function<bool(const std::string& account_id)> HasSavedAccount;
  std::function<Result<LoginSession>(const Context&)> StartLogin;
  std::function<Result<PollOutcome>(const Context&, LoginSession*)> PollLogin;
};

// The process's services.
Services& DefaultServices();

}  // namespace vusk::botgateway

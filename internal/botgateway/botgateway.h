// What the `vusk bot` command uses of the chat bot gateway: the gateway's settings, the reading
// of the bot configuration (which platforms are on, the per-platform and per-connection channel
// settings, the model), and the services that talk to the chat platforms (the gateway and its
// adapters, remembering where a chat came from, the WeChat QR login). The configuration readers
// are here; the platform services are a table of functions that the gateway fills in, and that
// tests replace with fakes. Until a gateway is built in, those services fail with kUnavailable.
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
#include "internal/config/config.h"

namespace vusk::botgateway {

inline constexpr std::string_view kUnavailable = "chat bot gateway is not available in this build";

inline constexpr std::string_view kQQ = "qq";
inline constexpr std::string_view kFeishu = "feishu";
inline constexpr std::string_view kWeixin = "weixin";

// One message from a chat, as far as the command reads it.
struct InboundMessage {
  std::string Platform, ConnectionID, Domain, ChatType, ChatID, UserID;
};

// Who may talk to the bot, keyed by platform.
struct Allowlist {
  bool Enabled = false;
  bool AllowAll = false;
  std::map<std::string, std::vector<std::string>> Users, Groups;
};

// The settings one channel (a platform's own table, or a connection) runs with; empty fields
// fall back to the gateway's.
struct ChannelConfig {
  std::string Platform, ConnectionID, Domain, Model, ToolApprovalMode, WorkspaceRoot;
};

struct GatewayConfig {
  std::string Model;
  std::string ToolApprovalMode;
  int64_t MaxSteps = 0;
  std::chrono::milliseconds ApprovalTimeout{0};  // zero: the gateway's own
  std::string WorkspaceRoot;
  std::map<std::string, ChannelConfig> Channels;            // by platform
  std::map<std::string, ChannelConfig> ConnectionChannels;  // by connection id
  Allowlist Allow;
  std::map<std::string, bool> Enabled;  // platform marks
  std::chrono::milliseconds Debounce{0};
  std::function<void(const InboundMessage&)> OnInbound;
  std::function<Status(const InboundMessage&, const std::string& session_id)> OnSessionReady;
  std::function<void(const std::string& mode)> OnToolApprovalModeChange;
};

// One platform adapter, opaque to the command.
struct Adapter {
  virtual ~Adapter() = default;
  virtual std::string Platform() const = 0;
};
using AdapterList = std::vector<std::shared_ptr<Adapter>>;

class Gateway {
 public:
  virtual ~Gateway() = default;
  // Starts the enabled adapters and their dispatch; an error when one cannot start.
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
  std::function<bool(const std::string& account_id)> HasSavedAccount;
  std::function<Result<LoginSession>(const Context&)> StartLogin;
  std::function<Result<PollOutcome>(const Context&, LoginSession*)> PollLogin;
};

// The process's services: the built-in gateway's, or stand-ins that fail with kUnavailable.
Services& DefaultServices();

// ---- Reading the bot configuration --------------------------------------------------------

struct PlatformMarks {
  std::map<std::string, bool> Enabled;  // platform -> configured
  std::vector<std::string> Unknown;     // names that are no platform
};

// With names, each named platform marked with whether it is configured ("lark" in any case is
// Feishu); without, all three.
PlatformMarks EnabledPlatforms(const config::Config& cfg, const std::vector<std::string>& names);
// The platform's own table is enabled, or an enabled connection has that provider.
bool PlatformConfigured(const config::Config& cfg, std::string_view platform);
// Per platform, for the enabled platform tables and connections. `use_model` and
// `use_workspace` say whether a connection's own model and workspace apply.
std::map<std::string, ChannelConfig> ChannelConfigs(const config::Config& cfg, bool use_model,
                                                    bool use_workspace);
std::map<std::string, ChannelConfig> ConnectionChannelConfigs(const config::Config& cfg,
                                                              bool use_model, bool use_workspace);
// The trimmed flag, else the trimmed bot.model, else the trimmed default_model.
std::string ModelName(const config::Config& cfg, std::string_view model_flag);

}  // namespace vusk::botgateway

#include "desktop/bots/bot_runtime_app.h"

#include "internal/store/private_files.h"

#include <cstdlib>

#include "desktop/core/bridge.h"
#include "desktop/core/crash_pending.h"
#include "desktop/tabs/global_workspace.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/gateway.h"
#include "internal/botruntime/bindings.h"
#include "internal/botruntime/controller.h"
#include "internal/botruntime/remember.h"
#include "internal/store/private_files.h"

namespace vusk::desktop {

json::Value toJSON(const BotRuntimeStatusView& v) {
  return {{"running", v.running},
          {"status", v.status},
          {"message", v.message},
          {"connections", v.connections},
          {"startedAt", v.startedAt}};
}

BotRuntimePlan desktopBotRuntimePlan(const config::Config* cfg) {
  if (cfg == nullptr) return {false, "error", "config is unavailable", {}};
  const config::BotConfig& b = cfg->Bot;
  if (!b.Enabled) return {false, "stopped", "bot is disabled", {}};
  // Group lists do not count: a bot must know whom it answers.
  if (!b.Allowlist.AllowAll && (!b.Allowlist.Enabled || botruntime::AllowlistUserCount(b.Allowlist) == 0)) {
    return {false, "blocked", "bot requires an allowlist or allow_all=true", {}};
  }
  botruntime::PlatformMarks marks = botruntime::EnabledPlatforms(*cfg, {});
  if (!botruntime::HasEnabledPlatform(marks.enabled)) return {false, "stopped", "no bot channels enabled", {}};
  return {true, "running", "bot runtime can start", marks.enabled};
}

std::string summarizeBotRuntimeErrors(const std::vector<Error>& errors) {
  std::vector<std::string> parts;
  for (const Error& e : errors) {
    if (parts.size() == 3) {
      parts.push_back(std::to_string(errors.size() - 3) + " more");
      break;
    }
    parts.push_back(e.Text());
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// ---- desktopBotRuntime ----------------------------------------------------------------------

desktopBotRuntime::~desktopBotRuntime() {
  std::lock_guard lock(mu_);
  stopLocked();
}

void desktopBotRuntime::stopLocked() {
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  if (gw_) {
    gw_->Stop();
    gw_.reset();
  }
}

void desktopBotRuntime::stop(const std::string& status, const std::string& message) {
  std::lock_guard lock(mu_);
  stopLocked();
  status_ = {false, status, message, 0, ""};
}

BotRuntimeStatusView desktopBotRuntime::snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

Status desktopBotRuntime::apply(const Context& ctx, const config::Config& cfg, const std::string& workspace_root,
                                const AccountPlaces& places) {
  const BotRuntimePlan plan = desktopBotRuntimePlan(&cfg);
  std::lock_guard lock(mu_);
  stopLocked();
  if (!plan.start) {
    status_ = {false, plan.status, plan.message, 0, ""};
    return Ok();
  }
  auto [run, cancel] = Context::WithCancel(ctx);
  const config::BotConfig& b = cfg.Bot;
  bot::GatewayConfig gc;
  gc.Model = botruntime::ModelName(cfg, "");
  gc.ToolApprovalMode = b.ToolApprovalMode;
  gc.MaxSteps = b.MaxSteps;
  gc.WorkspaceRoot = workspace_root;
  gc.HiddenPlaces = places.hidden;
  gc.KnowledgeBaseSettings = places.knowledgeBaseSettings;
  gc.Channels = botruntime::ChannelConfigs(b.Connections, true, true).value_or(botruntime::ChannelMap{});
  gc.ConnectionChannels = botruntime::ConnectionChannelConfigs(b.Connections, true, true).value_or(botruntime::ChannelMap{});
  gc.Allowlist = botruntime::AllowlistFromConfig(b.Allowlist);
  gc.Enabled = plan.enabled;
  gc.Debounce = std::chrono::milliseconds(b.DebounceMs);
  gc.OnInbound = botruntime::NewRemoteRememberer();
  gc.OnSessionReady = botruntime::NewSessionRemembererWithWorkspace(workspace_root);
  gc.SessionForChat = botruntime::NewMappedSessionReader();
  gc.BuildController = botruntime::AssemblyControllerBuilder();

  std::vector<bot::AdapterBinding> bindings = botruntime::AdapterBindings(cfg, plan.enabled, std::nullopt);
  if (bindings.empty()) {
    cancel();
    status_ = {false, "stopped", "no bot adapters configured", 0, ""};
    return Ok();
  }
  auto gw = std::make_unique<bot::BotGateway>(std::move(gc), std::move(bindings));
  if (Status st = gw->Start(run); !st.ok()) {
    cancel();
    gw->Stop();
    status_ = {false, "error", st.error().Text(), static_cast<int64_t>(gw->AdapterCount()), ""};
    return st;
  }
  const int64_t n = static_cast<int64_t>(gw->AdapterCount());
  const std::vector<Error> errors = gw->StartErrors();
  std::string message = std::to_string(n) + " bot connection(s) running";
  if (!errors.empty()) {
    message += "; " + std::to_string(errors.size()) + " failed to start: " + summarizeBotRuntimeErrors(errors);
  }
  cancel_ = std::move(cancel);
  gw_ = std::move(gw);
  status_ = {true, errors.empty() ? "running" : "degraded", message, n, botNowText()};
  return Ok();
}

// ---- DesktopBots: the runtime ------------------------------------------------------------------

DesktopBots::DesktopBots(DesktopBotsDeps deps, BotInstallEndpoints endpoints)
    // Made here, once: two first refreshes racing never make two runtimes.
    : deps_(std::move(deps)), endpoints_(std::move(endpoints)), runtime_(std::make_unique<desktopBotRuntime>()) {}

DesktopBots::~DesktopBots() { stopBotRuntime("stopped", "bot runtime stopped"); }

desktopBotRuntime& DesktopBots::runtime() { return *runtime_; }

BotRuntimeStatusView DesktopBots::BotRuntimeStatus() const { return runtime_->snapshot(); }

void DesktopBots::refreshBotRuntime() {
  std::lock_guard refresh(refresh_mu_);
  {
    std::lock_guard lock(jobs_mu_);
    if (stopped_) return;
  }
  Result<config::Config> cfg = loadDesktopBotConfig();
  if (!cfg.ok()) {
    runtime().stop("error", cfg.error().Text());
    return;
  }
  // A folder of the bots' own: a chat's people never reach a lawyer's global workspace, nor
  // anything else of the lawyers' or of the program's own, by a tool or by a command.
  const std::string root = botWorkspaceRoot(deps_.deploymentDesktopDir);
  if (Status st = store::MakePrivateDirs(root); !st.ok()) {
    runtime().stop("error", st.error().Text());
    return;
  }
  (void)runtime().apply(deps_.jobs, *cfg, root, botPlaces(deps_.deploymentDesktopDir));
}

void DesktopBots::refreshBotRuntimeAsync() {
  if (!deps_.hasWindow()) return;
  std::lock_guard lock(jobs_mu_);
  if (stopped_) return;
  // Finished refreshes are joined here, so repeated installs do not pile up threads.
  std::erase_if(jobs_, [](const refreshJob& j) { return j.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  jobs_.push_back({done, GoSafe(deps_.settings, "refreshBotRuntime", [this, done] {
                     refreshBotRuntime();
                     done->store(true);
                   })});
}

void DesktopBots::stopBotRuntime(const std::string& status, const std::string& message) {
  std::vector<refreshJob> jobs;
  {
    std::lock_guard lock(jobs_mu_);
    stopped_ = true;
    jobs.swap(jobs_);
  }
  jobs.clear();  // joins the refresh tasks
  std::lock_guard refresh(refresh_mu_);  // and waits for one the window start began
  runtime().stop(status, message);
}

// ---- Bound methods ----------------------------------------------------------------------------

namespace {

std::string StringArg(const json::Value& args, size_t i) {
  return args.size() > i && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

}  // namespace

void RegisterBotMethods(BoundMethods& m, DesktopBots& bots) {
  m.Register("BotRuntimeStatus", [&bots](const json::Value&) -> Result<json::Value> { return toJSON(bots.BotRuntimeStatus()); });
  m.Register("StartBotConnectionInstall", [&bots](const json::Value& args) -> Result<json::Value> {
    return bots.StartBotConnectionInstall(StringArg(args, 0), StringArg(args, 1));
  });
  m.Register("PollBotConnectionInstall", [&bots](const json::Value& args) -> Result<json::Value> {
    return bots.PollBotConnectionInstall(StringArg(args, 0));
  });
  m.Register("DiagnoseBotConnection", [&bots](const json::Value& args) -> Result<json::Value> {
    return toJSON(bots.DiagnoseBotConnection(StringArg(args, 0)));
  });
  m.Register("TestBotConnection", [&bots](const json::Value& args) -> Result<json::Value> {
    return toJSON(bots.TestBotConnection(StringArg(args, 0), StringArg(args, 1)));
  });
}

}  // namespace vusk::desktop

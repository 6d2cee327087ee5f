// The chat bot gateway inside the desktop program, and the bot connections the settings page
// manages. One DesktopBots per App: it owns the running gateway (applied from the user
// config.toml at window start and again after every bot change, stopped at shutdown), the table
// of connection installs in progress, and the bound methods BotRuntimeStatus,
// StartBotConnectionInstall, PollBotConnectionInstall, DiagnoseBotConnection and
// TestBotConnection.
//
// Every (re)application stops the running gateway first and builds a new one, under the
// runtime's lock, so two refreshes never run two gateways. Configuration changes go through
// applyConfigOnly: the desktop's settings lock, then the file's own lock (config::EditFile), so
// the settings page, the gateway's rememberers and a terminal command never lose each other's
// change. Loading moves nothing: a verification token an older config.toml still holds stays
// where it stands until a connection install saves the bot settings, which moves it into the
// credentials file.
//
//   DesktopBots bots({.jobs = jobs, .hasWindow = [] { return true; }, .settings = settings, .settingsMu = mu});
//   bots.refreshBotRuntime();
//   json::Value status = toJSON(bots.BotRuntimeStatus());
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bots/bot_connection_app.h"
#include "desktop/core/shell_settings.h"
#include "desktop/tabs/account_places.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bot/message.h"
#include "internal/bot/weixin/accounts.h"
#include "internal/config/config.h"

namespace vusk::bot {
class BotGateway;
}

namespace vusk::desktop {

class BoundMethods;

// ---- Loading and changing the user configuration -----------------------------------------

struct UserConfigForEdit {
  config::Config cfg;
  std::string path;
};
// The user config.toml for editing, credentials resolved. A file that exists and does not load
// is an error ("config %s: %w"), never the defaults; nothing is written.
Result<UserConfigForEdit> loadDesktopUserConfigForEdit();
// Under `settings_lock`: load the user file for editing, run `mutation`, save. A mutation's error
// saves nothing.
Status applyConfigOnly(std::mutex& settings_lock, const std::function<Status(config::Config*)>& mutation);
// The same for a caller that holds the settings lock already.
Status editDesktopUserConfig(const std::function<Status(config::Config*)>& mutation);

// ---- The runtime ---------------------------------------------------------------------------

struct BotRuntimeStatusView {
  bool running = false;
  std::string status = "stopped";
  std::string message = "bot runtime is not started";
  int64_t connections = 0;
  std::string startedAt;
};
json::Value toJSON(const BotRuntimeStatusView& v);

struct BotRuntimePlan {
  bool start = false;
  std::string status, message;
  std::map<std::string, bool> enabled;
};
// Whether the configuration lets a gateway start (null: no configuration).
BotRuntimePlan desktopBotRuntimePlan(const config::Config* cfg);
// The first three texts joined by "; ", then "%d more".
std::string summarizeBotRuntimeErrors(const std::vector<Error>& errors);

class desktopBotRuntime {
 public:
  desktopBotRuntime() = default;
  ~desktopBotRuntime();
  // Stops what runs, then starts a gateway as the configuration's plan says; the status holds
  // the outcome. The error is the gateway's when no adapter started. The chats' conversations
  // work in `workspace_root` and never reach into `places.hidden` (boot::Options::HiddenPlaces).
  Status apply(const Context& ctx, const config::Config& cfg, const std::string& workspace_root,
               const AccountPlaces& places);
  void stop(const std::string& status, const std::string& message);
  BotRuntimeStatusView snapshot() const;

 private:
  void stopLocked();

  mutable std::mutex mu_;  // guards the three below; held across a whole stop and start
  std::function<void()> cancel_;
  std::unique_ptr<bot::BotGateway> gw_;
  BotRuntimeStatusView status_;
};

// ---- The application's bots ------------------------------------------------------------------

struct BotInstallEndpoints {
  std::string feishuAccounts = "https://accounts.feishu.cn";
  std::string larkAccounts = "https://accounts.larksuite.com";
  // The QR link's `source`: which registration client asked.
  std::string qrSource = "vusk-desktop";
};
// The built-in account endpoints, moved by VUSK_FEISHU_ACCOUNTS_ORIGIN / VUSK_LARK_ACCOUNTS_ORIGIN.
BotInstallEndpoints DefaultBotInstallEndpoints();

struct botInstallSession {
  std::string provider, domain, pollDomain, deviceCode, userCode;
  std::chrono::system_clock::time_point startedAt, expireAt;
  bot::weixin::LoginSession weixin;
};

// What the bots use of the program, given when the App makes them.
struct DesktopBotsDeps {
  // Ends at shutdown: the gateway's work follows it.
  const Context& jobs;
  // Set only when a deployment profile applies (the gateway's workspace is its global workspace).
  std::string deploymentDesktopDir;
  // Whether the window runs now: a refresh on a task of its own waits for the window's start.
  std::function<bool()> hasWindow;
  const ShellSettings& settings;
  // The desktop's settings lock (the tab registry's runtimeMutationMu), taken by every change.
  std::mutex& settingsMu;
};

class DesktopBots {
 public:
  explicit DesktopBots(DesktopBotsDeps deps, BotInstallEndpoints endpoints = DefaultBotInstallEndpoints());
  ~DesktopBots();
  DesktopBots(const DesktopBots&) = delete;
  DesktopBots& operator=(const DesktopBots&) = delete;

  // ---- runtime ----
  BotRuntimeStatusView BotRuntimeStatus() const;
  void refreshBotRuntime();
  // Once the window has started: refreshBotRuntime on a task of its own.
  void refreshBotRuntimeAsync();
  // At shutdown: the gateway stopped, every refresh task joined.
  void stopBotRuntime(const std::string& status, const std::string& message);

  // ---- configuration ----
  Status applyConfigOnly(const std::function<Status(config::Config*)>& mutation);
  Result<config::Config> loadDesktopBotConfig();
  // Inserts or replaces the connection (after the caller's mutation) in one change.
  std::pair<BotConnectionView, Status> upsertBotConnection(const std::function<Status(config::Config*)>& mutation,
                                                           config::BotConnectionConfig record);
  Status rememberBotConnectionRemote(const std::string& id, const std::string& remote_id);

  // ---- installs ----
  json::Value StartBotConnectionInstall(const std::string& provider, const std::string& domain);
  json::Value PollBotConnectionInstall(const std::string& install_id);

  // ---- checks ----
  BotConnectionDiagnostic DiagnoseBotConnection(const std::string& id);
  BotConnectionDiagnostic TestBotConnection(const std::string& id, const std::string& target);

  // For tests: the clock installs read.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;

 private:
  desktopBotRuntime& runtime();
  json::Value startWeixinInstall();
  json::Value startFeishuConnectionInstall(const std::string& domain);
  json::Value pollWeixinInstall(const std::string& id, const botInstallSession& s);
  json::Value pollFeishuConnectionInstall(const std::string& id, const botInstallSession& s);
  void deleteBotInstall(const std::string& id);

  DesktopBotsDeps deps_;
  BotInstallEndpoints endpoints_;
  std::unique_ptr<desktopBotRuntime> runtime_;
  std::mutex refresh_mu_;  // one refresh at a time, none after the final stop

  mutable std::shared_mutex installs_mu_;  // guards installs_
  std::map<std::string, botInstallSession> installs_;

  struct refreshJob {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex jobs_mu_;  // guards jobs_ and stopped_
  std::vector<refreshJob> jobs_;
  bool stopped_ = false;
};

// BotRuntimeStatus, StartBotConnectionInstall, PollBotConnectionInstall, DiagnoseBotConnection
// and TestBotConnection.
void RegisterBotMethods(BoundMethods& methods, DesktopBots& bots);

}  // namespace vusk::desktop

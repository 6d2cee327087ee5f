/*
 * Binds the page's daily claim methods to one shared manager, for the signed-in user and the
 * active tab's workspace. Each request reads the user and root afresh, then looks in that root's
 * configuration for a plugin served by a known gateway host. Operations that may show the console
 * first take a revision from the manager and hand it back with the outcome. As user or workspace
 * can change while the console is open, both are compared again before its result is used.
 */
#include "desktop/shell/pkulaw_methods.h"

#include "desktop/core/config_fault.h"

#include <filesystem>
#include <shared_mutex>

#include "desktop/shell/app.h"
#include "internal/base/strings.h"
#include "internal/config/load.h"
#include "internal/hook/trust.h"
#include "internal/netclient/url.h"

namespace vusk::desktop {
namespace {

// Bounds one visible console run; the context made in runVisible expires after it.
constexpr auto kConsoleOperationLimit = std::chrono::seconds(615);

struct PkulawMethods {
  App& app;
  std::shared_ptr<pkulawDailyClaimManager> manager;
  std::vector<std::string> gatewayHosts;

  Result<int64_t> user() {
    auto id = app.account().session.authenticatedSessionUserID();
    if (!id.ok()) return Error::New("请重新登录 Halvane 后再管理北大法宝每日领取");
    return *id;
  }
  // Falls back to "." when there is no active tab or its root is empty. WorkspaceRoot is read
  // under the tabs' shared lock.
  std::string root() {
    const TabPtr tab = app.tabs().activeTab();
    std::shared_lock lock(app.tabs().mu);
    return tab && !tab->WorkspaceRoot.empty() ? tab->WorkspaceRoot : std::string(".");
  }
  Result<std::optional<pkulawSource>> source(const std::string& r) {
    return pkulawSourceForRoot(gatewayHosts, r);
  }

  // Compares the user and root captured at the start with the current ones; a sign-out counts as a
  // change as well.
  Status verifyPkulawConsoleInvocation(int64_t user_id, const std::string& r) {
    auto now_user = app.account().session.authenticatedSessionUserID();
    if (!now_user.ok() || *now_user != user_id)
      return Error::New("Halvane 登录账号已变化，已忽略旧的北大法宝控制台结果");
    const auto clean = [](const std::string& p) {
      return std::filesystem::path(p).lexically_normal().string();
    };
    // Lexical normalising keeps a trailing slash, so it is cut off here: "/a/./b/" and "/a/b" both
    // become "/a/b", while "/" stays. Links are not resolved.
    auto trimmed = [&](std::string p) {
      p = clean(p);
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      return p;
    };
    if (trimmed(root()) != trimmed(r))
      return Error::New("工作区已变化，已忽略旧的北大法宝控制台结果");
    return Ok();
  }

  Context parent() const { return app.jobsContext(); }

  // The visible console for this user; its outcome only while the same user and workspace hold.
  Result<pkulawConsoleResult> runVisible(int64_t user_id, const std::string& r) {
    auto [ctx, cancel] = Context::WithTimeout(parent(), kConsoleOperationLimit);
    pkulawConsoleResult result = manager->console().Run(ctx, pkulawUserKey(user_id), true, "");
    cancel();
    VUSK_TRY(verifyPkulawConsoleInvocation(user_id, r));
    return result;
  }

  Result<PkulawDailyClaimStatus> Get() {
    const int64_t u = VUSK_TRY(user());
    auto src = VUSK_TRY(source(root()));
    return manager->status(u, src);
  }

  // Turning the claim off never opens the console and works without a configured source. Turning
  // it on needs a source, and opens the console only when the status asks for authorization.
  Result<PkulawDailyClaimStatus> SetEnabled(bool enabled) {
    const int64_t u = VUSK_TRY(user());
    const std::string r = root();
    auto src = VUSK_TRY(source(r));
    if (enabled && !src) return Error::New("请先在法律数据源中配置北大法宝");
    const uint64_t revision = VUSK_TRY(manager->beginConsoleOperation(u));
    if (!enabled) return manager->setEnabledForOperation(u, src, false, revision);
    const PkulawDailyClaimStatus st = VUSK_TRY(manager->status(u, src));
    if (st.NeedsAuthorize) {
      const pkulawConsoleResult result = VUSK_TRY(runVisible(u, r));
      VUSK_TRY(manager->observeConsoleResultForOperation(u, src, true, revision, result));
      // Without an account fingerprint the claim is not switched on; the caller gets the current
      // status instead.
      if (result.AccountFingerprint.empty()) return manager->status(u, src);
    }
    return manager->setEnabledForOperation(u, src, true, revision);
  }

  // Shows the console whatever the status says and records its result, but does not itself call
  // the switch that SetEnabled uses.
  Result<PkulawDailyClaimStatus> OpenConsole() {
    const int64_t u = VUSK_TRY(user());
    const std::string r = root();
    auto src = VUSK_TRY(source(r));
    if (!src) return Error::New("请先在法律数据源中配置北大法宝");
    const uint64_t revision = VUSK_TRY(manager->beginConsoleOperation(u));
    const pkulawConsoleResult result = VUSK_TRY(runVisible(u, r));
    return manager->observeConsoleResultForOperation(u, src, true, revision, result);
  }

  // Without a source this is a quiet success, as nothing needs claiming. The callback checks user
  // and root again when it is run and rereads the source, so a change in between yields no source
  // instead of an outdated one.
  Status NotifyLogin() {
    const int64_t u = VUSK_TRY(user());
    const std::string r = root();
    auto src = VUSK_TRY(source(r));
    if (!src) return Ok();
    manager->trigger(parent(), u, [this, u, r]() -> Result<std::optional<pkulawSource>> {
      if (!verifyPkulawConsoleInvocation(u, r).ok()) return std::optional<pkulawSource>();
      return source(r);
    });
    return Ok();
  }
};

}  // namespace

// Only `host` is trimmed and lower-cased, so the listed hosts must already be in that form. The
// whole name must match: with "gw.example" listed, "GW.Example" matches and "a.gw.example" does
// not.
bool isPkulawHost(const std::vector<std::string>& gateway_hosts, std::string_view host) {
  const std::string h = ToLowerASCII(TrimSpace(host));
  for (const auto& g : gateway_hosts) {
    if (h == g) return true;
  }
  return false;
}

// An unreadable configuration is an error, while one without a matching plugin is an empty
// optional; callers treat the two differently. The first match in plugin order wins.
Result<std::optional<pkulawSource>> pkulawSourceForRoot(
    const std::vector<std::string>& gateway_hosts, const std::string& root) {
  auto cfg = config::LoadForRoot(root, hook::IsTrusted(root));
  if (!cfg.ok()) {
    // A file that does not read is said by its line, as every setting of the page says it.
    const std::string said = configFaultText(cfg.error().Text());
    return Error::WithCause("读取法律数据源配置失败: " + (said.empty() ? cfg.error().Text() : said), cfg.error());
  }
  for (const config::PluginEntry& entry : cfg->Plugins) {
    // The URL is matched in its expanded form, but the source carries the name as the entry writes
    // it. Entries whose URL does not parse or is not https are passed over without an error.
    const config::PluginEntry expanded = entry.ExpandedPlugin();
    auto url = netclient::ParseURL(TrimSpace(expanded.URL));
    if (!url.ok() || ToLowerASCII(url->scheme) != "https") continue;
    if (!isPkulawHost(gateway_hosts, url->host)) continue;
    return std::optional<pkulawSource>(pkulawSource{std::string(TrimSpace(entry.Name))});
  }
  return std::optional<pkulawSource>();
}

void registerPkulawDailyClaimMethods(App& app) {
  const AppOptions& o = app.options();
  auto manager = std::make_shared<pkulawDailyClaimManager>(
      (app.settings().supportDir.empty() ? std::string(".") : app.settings().supportDir) +
          "/pkulaw-daily-claim.json",
      o.pkulawConsole ? o.pkulawConsole
                      : std::make_shared<processPkulawConsoleRunner>(app.settings().supportDir));
  manager->startTask = [&app](std::function<void()> task) {
    app.startBackgroundJob("pkulawDailyClaim", std::move(task));
  };
  // The handlers share this object through copies of the pointer, which keeps it and the manager
  // alive as long as the table holds them. It refers to the App by reference, so the App must
  // outlive them.
  auto m = std::make_shared<PkulawMethods>(PkulawMethods{app, manager, o.pkulaw.gatewayHosts});
  BoundMethods& table = app.methods();
  table.Register("GetPkulawDailyClaimStatus", [m](const json::Value&) -> Result<json::Value> {
    return pkulawDailyClaimStatusJSON(VUSK_TRY(m->Get()));
  });
  table.Register("SetPkulawDailyClaimEnabled", [m](const json::Value& args) -> Result<json::Value> {
    // Strict on purpose of the switch: a missing argument, 1 or "true" is refused instead of being
    // read as off.
    if (args.empty() || !args[0].is_boolean()) return Error::New("enabled must be a boolean");
    return pkulawDailyClaimStatusJSON(VUSK_TRY(m->SetEnabled(args[0].get<bool>())));
  });
  table.Register("OpenPkulawDailyClaimConsole", [m](const json::Value&) -> Result<json::Value> {
    return pkulawDailyClaimStatusJSON(VUSK_TRY(m->OpenConsole()));
  });
  table.Register("NotifyPkulawDailyClaimLogin", [m](const json::Value&) -> Result<json::Value> {
    VUSK_TRY(m->NotifyLogin());
    return json::Value();
  });
}

}  // namespace vusk::desktop

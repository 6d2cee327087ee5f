// The settings page's choices of models, planning, permissions, sandbox, network and agent
// limits. Each is saved and then reaches every open tab and its child, except auto-plan and
// the reasoning language, which are set on the live controllers as they are.
#include <shared_mutex>

#include "desktop/settings/settings_app.h"
#include "desktop/settings/settings_checks.h"
#include "desktop/settings/settings_json.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/accessors.h"
#include "internal/config/credentials.h"
#include "internal/config/edit.h"
#include "internal/config/effort.h"
#include "internal/config/load.h"
#include "internal/config/provider_access.h"

namespace vusk::desktop {

namespace {

// The canonical "provider/model" of a reference the desktop may use.
Result<std::string> selectableDesktopModelRef(const config::Config& cfg, const std::string& ref) {
  std::optional<config::ProviderEntry> e = cfg.ResolveModel(ref);
  if (!e) return Error::New("unknown model " + Quote(ref));
  const std::set<std::string> access = config::desktopProviderAccessMap(cfg.Desktop.ProviderAccess);
  const std::string provider(TrimSpace(e->Name));
  if (!access.empty() && !access.count(provider)) {
    return Error::New("model " + Quote(ref) + " is not available because provider " + Quote(e->Name) + " is not added");
  }
  if (!e->Configured()) {
    return Error::New("model " + Quote(ref) + " is not available because provider " + Quote(e->Name) + " has no key");
  }
  return e->Name + "/" + e->Model;
}

}  // namespace

Status DesktopSettings::SetDefaultModel(const std::string& ref) {
  TabPtr tab = deps_.tabs.activeTab();
  if (!tab) return Error::New("no active tab");
  std::string previous;
  {
    std::unique_lock lock(deps_.tabs.mu);
    previous = std::exchange(tab->model, ref);
  }
  Status st = applyConfigChange([&](config::Config* cfg) -> Status {
    const std::string canonical = VUSK_TRY(selectableDesktopModelRef(*cfg, ref));
    VUSK_TRY(config::SetDefaultModel(cfg, canonical));
    std::unique_lock lock(deps_.tabs.mu);
    tab->model = canonical;
    return Ok();
  });
  if (!st.ok()) {
    std::unique_lock lock(deps_.tabs.mu);
    tab->model = previous;
  }
  return st;
}

Status DesktopSettings::SetPlannerModel(const std::string& ref) {
  return applyConfigChange([&](config::Config* cfg) -> Status {
    if (ref.empty()) {
      cfg->Agent.PlannerModel.clear();
      return Ok();
    }
    cfg->Agent.PlannerModel = VUSK_TRY(selectableDesktopModelRef(*cfg, ref));
    return Ok();
  });
}

Status DesktopSettings::SetSubagentModel(const std::string& raw) {
  const std::string ref(TrimSpace(raw));
  return applyConfigChange([&](config::Config* cfg) -> Status {
    cfg->Agent.SubagentModel = ref.empty() ? std::string() : VUSK_TRY(selectableDesktopModelRef(*cfg, ref));
    return Ok();
  });
}

Status DesktopSettings::SetSubagentEffort(const std::string& raw) {
  const std::string level(TrimSpace(raw));
  return applyConfigChange([&](config::Config* cfg) -> Status {
    if (level.empty() || ToLower(level) == "auto") {
      cfg->Agent.SubagentEffort.clear();
      return Ok();
    }
    std::string model(TrimSpace(cfg->Agent.SubagentModel));
    if (model.empty()) model = cfg->DefaultModel;
    std::optional<config::ProviderEntry> e = cfg->ResolveModel(model);
    if (!e) return Error::New("unknown subagent model " + Quote(model));
    auto normal = config::NormalizeEffort(&*e, level);
    if (!normal.ok()) return choiceRefused("子代理推理强度", normal.error());
    cfg->Agent.SubagentEffort = *normal;
    return Ok();
  });
}

void DesktopSettings::applyLiveToControllers(bool auto_plan, const std::string& value) {
  struct Live {
    std::string root;
    std::shared_ptr<control::SessionAPI> ctrl;
  };
  std::vector<Live> live;
  {
    std::shared_lock lock(deps_.tabs.mu);
    for (const auto& [id, tab] : deps_.tabs.tabs) {
      if (tab->Ctrl && !tab->removed) live.push_back({tab->WorkspaceRoot, tab->Ctrl});
    }
  }
  for (const Live& t : live) {
    std::string v = value;
    if (auto cfg = config::LoadForRoot(t.root.empty() ? "." : t.root, false); cfg.ok()) {
      v = auto_plan ? cfg->Agent.AutoPlan : cfg->ReasoningLanguage();
    }
    if (auto_plan) {
      t.ctrl->SetAutoPlan(v);
    } else {
      t.ctrl->SetReasoningLanguage(v);
    }
  }
}

Status DesktopSettings::SetAutoPlan(const std::string& mode) {
  std::string saved, classifier;
  {
    std::lock_guard lock(deps_.tabs.runtimeMutationMu);
    VUSK_TRY(deps_.liveGuard("auto-plan"));
    VUSK_TRY(editUserConfig([&](config::Config* cfg) -> Status {
      VUSK_TRY(choiceRefused("自动规划", config::SetAutoPlan(cfg, mode)));
      saved = cfg->Agent.AutoPlan;
      classifier = cfg->Agent.AutoPlanClassifier;
      return Ok();
    }));
  }
  applyLiveToControllers(true, saved);
  const std::string m = ToLower(TrimSpace(saved));
  if ((m == "on" || m == "ask") && !TrimSpace(classifier).empty()) {
    std::lock_guard lock(deps_.tabs.runtimeMutationMu);
    return rebuildAfterSave();
  }
  return Ok();
}

Status DesktopSettings::SetReasoningLanguage(const std::string& language) {
  std::string saved;
  {
    std::lock_guard lock(deps_.tabs.runtimeMutationMu);
    VUSK_TRY(deps_.liveGuard("reasoning language"));
    VUSK_TRY(editUserConfig([&](config::Config* cfg) -> Status {
      VUSK_TRY(choiceRefused("思考语言", config::SetReasoningLanguage(cfg, language)));
      saved = cfg->ReasoningLanguage();
      return Ok();
    }));
  }
  applyLiveToControllers(false, saved);
  return Ok();
}

Status DesktopSettings::SetPermissionMode(const std::string& mode) {
  VUSK_TRY(checkOneOf("权限模式", ToLower(TrimSpace(mode)), {"ask", "allow", "deny"}));
  if (ToLower(TrimSpace(mode)) == "deny") markChangeHeldAtOnce();
  return applyChangeToWorkingTabs([&](config::Config* cfg) { return config::SetPermissionMode(cfg, mode); });
}

Status DesktopSettings::AddPermissionRule(const std::string& list, const std::string& rule) {
  VUSK_TRY(checkAll({checkOneOf("规则列表", list, {"allow", "ask", "deny"}), checkRule(rule)}));
  if (list != "allow") markChangeHeldAtOnce();
  return applyChangeToWorkingTabs([&](config::Config* cfg) { return config::AddPermissionRule(cfg, list, rule); });
}

Status DesktopSettings::RemovePermissionRule(const std::string& list, const std::string& rule) {
  VUSK_TRY(checkAll({checkOneOf("规则列表", list, {"allow", "ask", "deny"}), checkText("权限规则", rule, 1024)}));
  return applyChangeToWorkingTabs([&](config::Config* cfg) -> Status {
    VUSK_TRY(config::RemovePermissionRule(cfg, list, rule));
    return Ok();
  });
}

Status DesktopSettings::SetSandbox(const std::string& raw_bash, bool network, const std::string& root,
                                   const std::vector<std::string>& allow_write, const std::string& shell) {
  // Only the modes the sandbox knows: anything else would read as "enforce" today and as
  // something else tomorrow, so it is refused rather than stored.
  const std::string bash = ToLower(TrimSpace(raw_bash));
  if (!bash.empty() && bash != "enforce" && bash != "off") {
    return Error::New("命令沙箱的取值无效，请从列出的选项中选择");
  }
  VUSK_TRY(checkAll({checkPath("工作区根目录", root), checkText("命令行程序", shell, kMaxNameBytes)}));
  if (allow_write.size() > 256) return Error::New("可写目录过多：最多 256 个");
  for (const std::string& w : allow_write) {
    if (!TrimSpace(w).empty()) VUSK_TRY(checkWritableFolder("可写目录", w));
  }
  return applyChangeToWorkingTabs([&](config::Config* cfg) -> Status {
    cfg->Sandbox.Bash = bash.empty() ? std::string("enforce") : bash;
    cfg->Sandbox.Network = network;
    cfg->Sandbox.WorkspaceRoot = std::string(TrimSpace(root));
    cfg->Sandbox.AllowWrite.clear();
    for (const std::string& w : allow_write) {
      if (!TrimSpace(w).empty()) cfg->Sandbox.AllowWrite.emplace_back(TrimSpace(w));
    }
    cfg->Tools.Shell.Prefer = std::string(TrimSpace(shell));
    return Ok();
  });
}

// The proxy address with the password of its user part replaced by the mask.
std::string maskURLPassword(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + std::string(kSecretMask) + url.substr(at);
}

namespace {

// A proxy address may carry its user and password (shown masked); its scheme is one a proxy speaks.
Status checkProxyURL(std::string_view raw) {
  const std::string_view url = TrimSpace(raw);
  if (url.empty()) return Ok();
  VUSK_TRY(checkText("代理地址", url, kMaxAddressBytes));
  const std::string lower = ToLowerASCII(url);
  for (std::string_view scheme : {"http://", "https://", "socks5://", "socks5h://", "socks4://", "socks4a://"}) {
    if (lower.starts_with(scheme) && lower.size() > scheme.size()) return Ok();
  }
  return Error::New("代理地址只能以 http://、https:// 或 socks5:// 开头");
}

Status checkNetworkView(const json::Value& view) {
  const json::Value& proxy = field(view, "proxy");
  const std::string mode(TrimSpace(textField(view, "proxyMode")));
  VUSK_TRY(checkAll({checkOneOf("代理方式", mode, {"", "auto", "env", "off", "custom"}),
                     checkProxyURL(textField(view, "proxyUrl")),
                     checkText("不走代理的地址", textField(view, "noProxy"), kMaxAddressBytes),
                     checkText("代理服务器", textField(proxy, "server"), kMaxNameBytes),
                     TrimSpace(textField(proxy, "server")).empty() ? Ok() : checkHost("代理服务器", textField(proxy, "server")),
                     checkText("代理用户名", textField(proxy, "username"), kMaxNameBytes),
                     checkText("代理密码", textField(proxy, "password"), 1024)}));
  if (mode != "custom") return Ok();
  VUSK_TRY(checkOneOf("代理类型", textField(proxy, "type"), {"socks5", "http", "https"}));
  if (TrimSpace(textField(proxy, "server")).empty()) return Error::New("代理服务器不能为空");
  return checkRange("代理端口", intField(proxy, "port"), 1, 65535);
}

}  // namespace

Status DesktopSettings::SetNetwork(const json::Value& view) {
  VUSK_TRY(checkNetworkView(view));
  const json::Value& proxy = field(view, "proxy");
  return applyConfigChange([&](config::Config* cfg) -> Status {
    config::NetworkConfig n;
    n.ProxyMode = textField(view, "proxyMode");
    n.ProxyURL = textField(view, "proxyUrl");
    n.NoProxy = textField(view, "noProxy");
    n.Proxy.Type = textField(proxy, "type");
    n.Proxy.Server = textField(proxy, "server");
    n.Proxy.Port = intField(proxy, "port");
    n.Proxy.Username = textField(proxy, "username");
    n.Proxy.Password = textField(proxy, "password");
    // What the page was shown comes back unchanged: the stored secrets stay.
    if (n.Proxy.Password == kSecretMask) n.Proxy.Password = cfg->Network.Proxy.Password;
    const std::string stored_url = cfg->Network.ProxyURL;
    if (n.ProxyURL != stored_url && TrimSpace(n.ProxyURL) == maskURLPassword(std::string(TrimSpace(stored_url)))) {
      n.ProxyURL = stored_url;
    }
    return config::SetNetwork(cfg, n);
  });
}

Status DesktopSettings::SetAgentParams(double temperature, int64_t max_steps, int64_t planner_max_steps,
                                       const std::string& system_prompt) {
  VUSK_TRY(checkAll({checkNumberRange("温度", temperature, 0, 2), checkRange("最大步数", max_steps, 0, 100000),
                     checkRange("规划最大步数", planner_max_steps, 0, 100000),
                     checkText("系统提示词", system_prompt, kMaxPromptBytes, true)}));
  return applyConfigChange([&](config::Config* cfg) -> Status {
    cfg->Agent.Temperature = temperature;
    cfg->Agent.MaxSteps = max_steps;
    cfg->Agent.PlannerMaxSteps = planner_max_steps;
    cfg->Agent.SystemPrompt = system_prompt;
    return Ok();
  });
}

Status DesktopSettings::SetColdResumePrune(bool on) {
  return applyConfigChange([&](config::Config* cfg) { return config::SetColdResumePrune(cfg, on); });
}

}  // namespace vusk::desktop

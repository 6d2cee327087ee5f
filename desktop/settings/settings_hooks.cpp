// The hooks section of the settings page: the hooks of the global or the active project's
// settings file, saved back with the file's other members kept, and the project's trust.
// Running sessions keep the hooks they loaded.
#include <shared_mutex>

#include "desktop/core/bridge.h"
#include "desktop/settings/settings_app.h"
#include "desktop/settings/settings_checks.h"
#include "desktop/settings/settings_json.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fileutil/read.h"
#include "internal/hook/settings.h"
#include "internal/hook/trust.h"

namespace vusk::desktop {

namespace {

// The comparison is exact, so a caller trims the name first and the page sends it as HooksSettings
// listed it.
bool knownEvent(std::string_view name) {
  for (std::string_view e : hook::kEvents) {
    if (e == name) return true;
  }
  return false;
}

// Empty members and a zero timeout are left out. They read back the same, because textField and
// intField turn an absent member into an empty text or 0.
json::Value hookView(std::string_view event, const hook::HookConfig& h) {
  json::Value v = {{"event", event}};
  if (!h.match.empty()) v["match"] = h.match;
  v["command"] = h.command;
  if (!h.description.empty()) v["description"] = h.description;
  if (h.timeout != 0) v["timeout"] = h.timeout;
  if (!h.cwd.empty()) v["cwd"] = h.cwd;
  return v;
}

// The file's entries by event as stored; none when it does not read or decode.
std::vector<hook::EventHooks> readHooksSettingsFile(const HooksScope& s) {
  std::vector<hook::EventHooks> out;
  if (s.path.empty()) return out;
  auto text = fileutil::ReadRegularFile(s.path, {.max_bytes = hook::kMaxSettingsBytes, .beneath = s.projectRoot});
  if (!text.ok()) return out;
  auto doc = json::Parse(*text, {.max_bytes = hook::kMaxSettingsBytes, .allow_duplicate_keys = true});
  if (!doc.ok() || !doc->is_object()) return out;
  const json::Value& hooks = field(*doc, "hooks");
  if (!hooks.is_object()) return out;
  // An event whose value is not a list is skipped without losing the others. Names outside kEvents
  // are kept here and dropped only when HooksSettings builds its list.
  for (const auto& [event, entries] : hooks.items()) {
    if (!entries.is_array()) continue;
    std::vector<hook::HookConfig> list;
    for (const json::Value& e : entries) {
      list.push_back({.match = textField(e, "match"),
                      .command = textField(e, "command"),
                      .description = textField(e, "description"),
                      .timeout = intField(e, "timeout"),
                      .cwd = textField(e, "cwd")});
    }
    out.emplace_back(event, std::move(list));
  }
  return out;
}

}  // namespace

// Any scope other than project, an empty or misspelt one included, becomes global. A project scope
// without a root gets an empty path, which the reader takes as no hooks and the save refuses.
HooksScope normalizeHooksScope(std::string_view scope, std::string_view root) {
  if (ToLower(TrimSpace(scope)) != hook::kScopeProject) {
    return {std::string(hook::kScopeGlobal), hook::GlobalSettingsPath(), ""};
  }
  const std::string r(TrimSpace(root));
  if (r.empty()) return {std::string(hook::kScopeProject), "", ""};
  return {std::string(hook::kScopeProject), hook::ProjectSettingsPath(r), r};
}

std::string DesktopSettings::activeHookProjectRoot() {
  const std::string key = deps_.tabs.signedInKey();
  // The lock is held while the tab is looked up and its fields are read; the root is returned as a
  // copy, so it stays valid afterwards.
  std::shared_lock lock(deps_.tabs.mu);
  TabPtr tab = deps_.tabs.activeTabLocked(key);
  if (!tab || tab->Scope != "project") return {};
  return std::string(TrimSpace(tab->WorkspaceRoot));
}

json::Value DesktopSettings::HooksSettings(const std::string& scope) {
  const HooksScope s = normalizeHooksScope(scope, activeHookProjectRoot());
  json::Value events = json::Value::array();
  for (std::string_view e : hook::kEvents) events.push_back(e);
  json::Value hooks = json::Value::array();
  const std::vector<hook::EventHooks> stored = readHooksSettingsFile(s);
  // Walking kEvents on the outside gives the page a fixed order of events, whatever their order in
  // the file. Within one event the stored order is kept.
  for (std::string_view event : hook::kEvents) {
    for (const auto& [name, entries] : stored) {
      if (name != event) continue;
      for (const hook::HookConfig& h : entries) {
        if (!TrimSpace(h.command).empty()) hooks.push_back(hookView(event, h));
      }
    }
  }
  const bool global = s.scope == hook::kScopeGlobal;
  // The global file always counts as trusted. A project counts only when it has a root and
  // IsTrusted confirms it, and IsTrusted is not asked about an empty root.
  return {{"scope", s.scope},
          {"path", s.path},
          {"projectRoot", s.projectRoot},
          {"trusted", global || (!s.projectRoot.empty() && hook::IsTrusted(s.projectRoot))},
          {"hooks", hooks},
          {"events", events}};
}

Status DesktopSettings::SaveHooksSettingsForRoot(const std::string& scope, const std::string& root,
                                                 const json::Value& views) {
  // This has to come before normalizeHooksScope, which would turn a misspelt scope into global and
  // send the project's hooks to the user's own file.
  VUSK_TRY(checkOneOf("钩子范围", ToLower(TrimSpace(scope)), {hook::kScopeGlobal, hook::kScopeProject}));
  if (views.is_array() && views.size() > 256) return Error::New("钩子过多：最多 256 个");
  const HooksScope s = normalizeHooksScope(scope, root);
  std::vector<hook::EventHooks> hooks;
  // Every known event gets a list up front, so an event whose last hook was removed on the page is
  // passed to the writer as empty instead of missing.
  for (std::string_view e : hook::kEvents) hooks.emplace_back(std::string(e), std::vector<hook::HookConfig>{});
  // Anything but a list, such as null, saves as no hooks at all.
  for (const json::Value& v : views.is_array() ? views : json::Value::array()) {
    const std::string event = textField(v, "event");
    const std::string name(TrimSpace(event));
    // The event is judged before the blank-command skip, so a row with an unknown event refuses
    // the whole save even when its command is empty.
    if (!knownEvent(name)) return Error::New("钩子事件的取值无效，请从列出的选项中选择");
    if (TrimSpace(textField(v, "command")).empty()) continue;
    // The limits apply to the texts as sent, surrounding spaces included; trimming happens only
    // when the entry is added below. An absent or mistyped timeout reads as 0 and passes.
    VUSK_TRY(checkAll({checkText("钩子命令", textField(v, "command"), kMaxCommandBytes),
                       checkText("匹配条件", textField(v, "match"), 1024),
                       checkText("说明", textField(v, "description"), kMaxNameBytes),
                       checkText("工作目录", textField(v, "cwd"), kMaxPathBytes),
                       checkRange("超时（秒）", intField(v, "timeout"), 0, 86400)}));
    for (auto& [e, list] : hooks) {
      if (e != name) continue;
      list.push_back({.match = std::string(TrimSpace(textField(v, "match"))),
                      .command = std::string(TrimSpace(textField(v, "command"))),
                      .description = std::string(TrimSpace(textField(v, "description"))),
                      .timeout = intField(v, "timeout"),
                      .cwd = std::string(TrimSpace(textField(v, "cwd")))});
    }
  }
  // A project scope without a root has an empty path, so the save must stop before the writer.
  // Coming after the loop, this refusal shows only when every entry is valid.
  if (s.scope == hook::kScopeProject && s.projectRoot.empty()) return Error::New("请先打开一个案件工作区，再保存案件范围的钩子");
  return hook::WriteSettingsHooks(s.path, hooks, {.beneath = s.projectRoot});
}

Status DesktopSettings::SaveHooksSettings(const std::string& scope, const json::Value& views) {
  // The root is that of the tab active at this moment; for the global scope it is looked up but
  // normalizeHooksScope drops it.
  return SaveHooksSettingsForRoot(scope, activeHookProjectRoot(), views);
}

Status DesktopSettings::TrustProjectHooksForRoot(const std::string& raw) {
  const std::string root(TrimSpace(raw));
  // activeWorkspaceRoot answers "." when no tab is active, so that value counts as no project and
  // not as a folder to trust.
  if (root.empty() || root == ".") return Error::New("请先打开一个案件工作区，再信任它的钩子");
  return hook::Trust(root);
}

Status DesktopSettings::TrustProjectHooks() { return TrustProjectHooksForRoot(activeHookProjectRoot()); }

}  // namespace vusk::desktop

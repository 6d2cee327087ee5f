#include "desktop/shell/tab_memory.h"

#include <mutex>
#include <shared_mutex>

#include "desktop/core/labels.h"
#include "desktop/core/page_request.h"
#include "desktop/serve/tab_turns.h"
#include "desktop/shell/app.h"
#include "desktop/shell/panel_args.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/billing/balance.h"
#include "internal/config/credentials.h"
#include "internal/config/fetch.h"
#include "internal/config/gateway_mode.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/memory/memory.h"

namespace vusk::desktop {

namespace {

// The controller of the tab an id names (empty: the active tab); none without a tab or build.
std::shared_ptr<control::SessionAPI> ControllerFor(App& app, const std::string& id) {
  TabPtr tab = app.tabs().tabByID(id);
  if (!tab) return nullptr;
  std::shared_lock lock(app.tabs().mu);
  return tab->Ctrl;
}

json::Value FactJSON(const memory::Memory& m) {
  json::Value f = {{"name", m.Name}};
  if (!m.Title.empty()) f["title"] = m.Title;
  f["description"] = m.Description;
  f["type"] = m.Type;
  f["body"] = m.Body;
  return f;
}

json::Value memoryView(App& app, const std::string& id) {
  json::Value view = {{"docs", json::Value::array()},   {"facts", json::Value::array()},
                      {"archives", json::Value::array()}, {"scopes", json::Value::array()},
                      {"storeDir", ""},                    {"available", false}};
  auto ctrl = ControllerFor(app, id);
  std::shared_ptr<const memory::Set> set = ctrl ? ctrl->Memory() : nullptr;
  if (!set) return view;
  view["storeDir"] = set->Store.Dir;
  if (!set->Store.GlobalDir.empty()) view["storeGlobalDir"] = set->Store.GlobalDir;
  view["available"] = true;
  for (const memory::Source& d : set->Docs) view["docs"].push_back({{"path", d.Path}, {"scope", d.Scope}, {"body", d.Body}});
  for (const memory::Memory& m : set->Store.List()) view["facts"].push_back(FactJSON(m));
  for (const memory::ArchivedMemory& a : set->Store.ListArchived()) {
    json::Value f = FactJSON(a.Memory);
    f["path"] = a.Path;
    if (a.ArchivedAt != kZeroTime) {
      f["archivedAt"] = FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::seconds>(a.ArchivedAt));
    }
    view["archives"].push_back(std::move(f));
  }
  for (const char* scope : {memory::kScopeUser, memory::kScopeProject, memory::kScopeLocal}) {
    if (std::string path = memory::DocPath(set.get(), scope); !path.empty()) {
      view["scopes"].push_back({{"scope", scope}, {"path", path}});
    }
  }
  // Keys in the page's order: the global folder follows the project one.
  json::Value ordered = json::Value::object();
  for (const char* k : {"docs", "facts", "archives", "scopes", "storeDir", "storeGlobalDir", "available"}) {
    if (view.contains(k)) ordered[k] = view[k];
  }
  return ordered;
}

std::string RememberScope(const std::string& scope) {
  return scope == memory::kScopeUser || scope == memory::kScopeLocal ? scope : std::string(memory::kScopeProject);
}

Result<bool> confirmAction(App& app, const json::Value& req) {
  Dialogs* dialogs = app.dialogs();
  if (dialogs == nullptr) return false;
  const std::string title = VUSK_TRY(pageRequestString(req, "title"));
  const std::string message = VUSK_TRY(pageRequestString(req, "message"));
  const std::string detail = VUSK_TRY(pageRequestString(req, "detail"));
  std::string confirm = VUSK_TRY(pageRequestString(req, "confirmLabel"));
  std::string cancel = VUSK_TRY(pageRequestString(req, "cancelLabel"));
  if (confirm.empty()) confirm = std::string(labels::kDialogOK);
  if (cancel.empty()) cancel = std::string(labels::kDialogCancel);
  const bool destructive = VUSK_TRY(pageRequestBool(req, "destructive"));
  std::string text = message;
  if (!message.empty() && !detail.empty()) text = message + "\n\n" + detail;
  if (message.empty()) text = detail;
  auto answer = dialogs->Message({.kind = destructive ? DialogKind::kWarning : DialogKind::kQuestion,
                                  .title = title.empty() ? text : title,
                                  .message = text,
                                  .buttons = {confirm, cancel},
                                  .defaultButton = destructive ? cancel : confirm,
                                  .cancelButton = cancel});
  if (!answer.ok()) return answer.error();
  const std::string clicked(TrimSpace(*answer));
  const std::string lower = ToLower(clicked);
  return clicked == confirm || lower == "yes" || lower == "ok";
}

// The active tab takes the stored key at once. The key stays stored whatever happens here: a
// failed build is shown on the tab, and a tab that began working keeps its controller.
void rebuildAfterKey(App& app) {
  if (!app.account().WindowContext()) return;
  TabPtr tab = app.tabs().activeTab();
  if (!tab) return;
  std::lock_guard mutation(app.tabs().runtimeMutationMu);
  Status st = app.turns().rebuildTabController(tab, "provider key");
  if (st.ok() || st.error().Text() == rebuildControllerActiveWorkError("provider key").Text()) return;
  {
    std::unique_lock lock(app.tabs().mu);
    tab->StartupErr = st.error().Text();
  }
  if (app.tabs().hooks().emitReady) app.tabs().hooks().emitReady();
}

}  // namespace

Status connectProviderKey(App& app, std::string_view raw_key) {
  const std::string key(TrimSpace(raw_key));
  if (key.empty()) return Error::New("key is required");
  if (TabPtr tab = app.tabs().activeTab(); tab) {
    if (VUSK_TRY(app.turns().tabBusy(tab))) return rebuildControllerActiveWorkError("provider key");
  }
  // The user's own file alone: a project file of a case folder never chooses where a key goes.
  config::Config cfg = VUSK_TRY(config::LoadForEditWithoutCredentials(config::userConfigPath()).Wrap("validate"));
  std::optional<config::ProviderEntry> entry = cfg.ResolveModel(cfg.DefaultModel);
  if (!entry) return Error::New("validate: no default provider is configured");
  // The key is stored in none of the check's failures.
  VUSK_TRY(checkProviderKey(*entry, key, app.jobsContext()));
  const std::string name = TrimSpace(entry->APIKeyEnv).empty() ? std::string(kDefaultProviderKeyName)
                                                               : std::string(TrimSpace(entry->APIKeyEnv));
  VUSK_TRY(config::SetCredential(name, key).Wrap("save"));
  rebuildAfterKey(app);
  return Ok();
}

void registerMemoryMethods(App& app) {
  BoundMethods& m = app.methods();
  // Each memory method in its two forms: the plain one for the active tab, the ForTab one first
  // taking a tab id (empty: the active tab; an unknown id never falls back to it).
  auto both = [&m](const std::string& name, std::function<Result<json::Value>(const std::string&, const json::Value&)> fn) {
    m.Register(name, [fn](const json::Value& args) { return fn("", args); });
    m.Register(name + "ForTab", [fn](const json::Value& args) {
      json::Value rest = json::Value::array();
      for (size_t i = 1; i < args.size(); ++i) rest.push_back(args[i]);
      return fn(argString(args, 0), rest);
    });
  };
  both("Memory", [&app](const std::string& id, const json::Value&) -> Result<json::Value> { return memoryView(app, id); });
  both("Remember", [&app](const std::string& id, const json::Value& a) -> Result<json::Value> {
    auto ctrl = ControllerFor(app, id);
    if (!ctrl) return std::string();
    return VUSK_TRY(ctrl->QuickAdd(RememberScope(argString(a, 0)), argString(a, 1)));
  });
  both("Forget", [&app](const std::string& id, const json::Value& a) -> Result<json::Value> {
    if (auto ctrl = ControllerFor(app, id)) VUSK_TRY(ctrl->ForgetMemory(argString(a, 0)));
    return json::Value();
  });
  both("SaveDoc", [&app](const std::string& id, const json::Value& a) -> Result<json::Value> {
    auto ctrl = ControllerFor(app, id);
    if (!ctrl) return std::string();
    return VUSK_TRY(ctrl->SaveDoc(argString(a, 0), argString(a, 1)));
  });
  m.Register("ConfirmAction", [&app](const json::Value& args) -> Result<json::Value> {
    return VUSK_TRY(confirmAction(app, argObject(args, 0)));
  });
  m.Register("NeedsOnboarding", [](const json::Value&) -> Result<json::Value> {
    if (!config::GatewayURL().empty()) return false;
    return !config::CredentialStored(kDefaultProviderKeyName);
  });
  m.Register("ConnectKey", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(connectProviderKey(app, argString(args, 0)));
    return std::string();
  });
}

}  // namespace vusk::desktop

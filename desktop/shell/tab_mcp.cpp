/*
 * Lists the active tab's MCP servers for the page and carries out the page's changes to them: add,
 * update, remove, reconnect, clear credentials, set tier, switch on or off. Each change holds
 * runtimeMutationMu, takes a snapshot of the active tab, finds or builds a configuration entry,
 * and then saves it, touches the running host, or both. Legal research connectors take another
 * route, where controllers or serve profiles are reloaded. The listing merges host state,
 * configuration and the tab's switches, then writes the cleaned switches and order back to the
 * tab, so reading it also changes state.
 */
#include "desktop/shell/tab_mcp.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "desktop/serve/tab_turns.h"
#include "desktop/shell/app.h"
#include "desktop/shell/panel_args.h"
#include "desktop/shell/tab_mcp_connectors.h"
#include "desktop/shell/workspace_files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/edit.h"
#include "internal/config/load.h"
#include "internal/config/mcp_command.h"
#include "internal/config/mcpjson.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/hook/trust.h"
#include "internal/installsource/model.h"
#include "internal/mcpdiag/mcpdiag.h"
#include "internal/mcpdiag/words.h"
#include "internal/plugin/entry_settings.h"
#include "internal/plugin/host.h"

namespace vusk::desktop {

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The last view shown of each server switched off in a tab, by tab id: a switched-off server
// keeps showing its tool count although its tools are gone from the tab.
struct SwitchedOffViews {
  // Never held together with the tabs' mutex here: code that needs both finishes with one before
  // it takes the other. Keep it so, or two threads may block each other.
  std::mutex mu;  // guards views
  std::map<std::string, std::map<std::string, json::Value>> views;
};
// A function-local static is built on first use, and C++ makes that thread-safe.
SwitchedOffViews& switchedOff() {
  static SwitchedOffViews s;
  return s;
}

// Leading dashes are dropped so that flags and plain keys share one test: "--password" is checked
// as "password". The two substring tests also catch longer names such as "db_password".
bool SecretName(std::string_view name) {
  std::string n = ToLowerASCII(TrimSpace(name));
  while (!n.empty() && n.front() == '-') n.erase(0, 1);
  return mcpdiag::IsAuthQueryKey(n) || n.find("password") != std::string::npos || n.find("passwd") != std::string::npos;
}

// The prefixes are compared in the value's own case, while the wider check gets a lowercased copy.
bool SecretLooking(std::string_view value) {
  for (std::string_view prefix : {"sk-", "ghp_", "github_pat_", "xoxb-", "xoxp-", "glpat-"}) {
    if (value.starts_with(prefix)) return true;
  }
  return mcpdiag::ContainsExplicitAuthMaterial(ToLowerASCII(value));
}

std::string Masked(std::string_view value) { return installsource::MaskSecret(value); }

// A snapshot, not a live view. The shared pointer keeps the controller alive after the tabs' lock
// is gone, and `disabled` still tells how the switches stood when the change began, even after
// SetSwitchedOff has altered the tab.
struct ActiveTab {
  TabPtr tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string root;
  std::string id;
  std::string sharedHostKey;
  std::vector<std::string> disabled;
  std::vector<std::string> order;
};

// With no active tab every field stays empty, so callers test `tab` and `ctrl` before using the
// rest. The tab's fields are copied under one shared lock so that they belong to the same moment.
ActiveTab Active(App& app) {
  ActiveTab a;
  a.tab = app.tabs().activeTab();
  if (!a.tab) return a;
  std::shared_lock lock(app.tabs().mu);
  a.ctrl = a.tab->Ctrl;
  a.root = a.tab->WorkspaceRoot;
  a.id = a.tab->ID;
  a.sharedHostKey = a.tab->SharedHostKey;
  a.disabled = a.tab->disabledMCP;
  a.order = a.tab->mcpOrder;
  return a;
}

// A blank root means the current directory. ProjectFile then gives the bare "vusk.toml", whereas a
// root of "/w" gives "/w/vusk.toml".
std::string RootOrDot(const std::string& root) { return Trimmed(root).empty() ? "." : root; }
std::string ProjectFile(const std::string& root) { return RootOrDot(root) == "." ? "vusk.toml" : root + "/vusk.toml"; }
std::string MCPJSONPath(const std::string& root) { return RootOrDot(root) == "." ? ".mcp.json" : root + "/.mcp.json"; }

// A configuration that fails to load reads as one without servers, so callers can't tell the two
// apart. The root's trust goes into the load along with the path.
std::vector<config::PluginEntry> ConfiguredEntries(const std::string& root) {
  auto cfg = config::LoadForRoot(RootOrDot(root), hook::IsTrusted(RootOrDot(root)));
  return cfg.ok() ? cfg->Plugins : std::vector<config::PluginEntry>{};
}

// An empty `state` leaves runtimeState out, which lets withPluginConfig derive it from the status.
// The false autoStart is a default that withPluginConfig overwrites for configured servers.
json::Value ServerStatusView(const plugin::ServerStatus& s, const char* status, const char* state) {
  json::Value v = {{"name", s.Name}, {"transport", s.Transport}, {"status", status}};
  if (*state) v["runtimeState"] = state;
  v["autoStart"] = false;
  v["tools"] = s.Tools;
  v["prompts"] = s.Prompts;
  v["resources"] = s.Resources;
  json::Value tools = json::Value::array();
  for (const auto& t : s.ToolList) tools.push_back({{"name", t.Name}, {"description", t.Description}});
  if (!tools.empty()) v["toolList"] = tools;
  return v;
}

// A view for a server of which little more than the name is known. The counts are zero, and an
// empty `state` or `transport` is filled in once withPluginConfig runs over the view.
json::Value NameView(const std::string& name, const std::string& transport, const char* status, const char* state) {
  return {{"name", name}, {"transport", transport}, {"status", status}, {"runtimeState", state},
          {"autoStart", false}, {"tools", 0}, {"prompts", 0}, {"resources", 0}};
}

// Takes its own copy, so the stored view stays as it was. Tool, prompt and resource counts are
// left alone, since they are the reason for keeping a view of a switched-off server.
json::Value AsDisabled(json::Value v) {
  v["status"] = "disabled";
  v["runtimeState"] = "idle";
  v["startIntent"] = "off";
  v.erase("error");
  return v;
}

// Keys of a ServerView in the page's order.
constexpr std::string_view kViewOrder[] = {"name", "transport", "status", "startIntent", "runtimeState", "builtIn",
                                           "configured", "autoStart", "tier", "command", "args", "url",
                                           "envKeys", "headerKeys", "tools", "prompts", "resources", "error",
                                           "toolList", "authStatus", "authUrl", "authConfigured"};
// Copies only the keys named in kViewOrder, so a key newly added to a view must be listed there
// too or it vanishes from the result. Absent keys are skipped, not filled with null.
json::Value Ordered(const json::Value& v) {
  json::Value out = json::Value::object();
  for (std::string_view k : kViewOrder) {
    if (v.contains(k)) out[std::string(k)] = v[std::string(k)];
  }
  return out;
}

// Names found in `order` come first, by position; the others follow in the order they arrived.
// With order {"b", "a"}, the views a, c, b become b, a, c.
void OrderViews(std::vector<json::Value>& views, const std::vector<std::string>& order) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < order.size(); ++i) index[order[i]] = i;
  std::stable_sort(views.begin(), views.end(), [&](const json::Value& a, const json::Value& b) {
    auto ia = index.find(a["name"].get<std::string>());
    auto ib = index.find(b["name"].get<std::string>());
    // Two unknown names compare as equal, which the stable sort needs to leave them in place. Only
    // a known name before an unknown one gives true.
    if (ia == index.end() || ib == index.end()) return ia != index.end() && ib == index.end();
    return ia->second < ib->second;
  });
}

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// ---- configuration files ----

Result<std::optional<config::PluginEntry>> FindEntry(const std::string& name, const std::string& root) {
  auto user = config::LoadForEdit(config::userConfigPath());
  if (!user.ok()) return Error::Wrap("not found", user.error());
  for (const auto& p : user->Plugins) {
    if (p.Name == name) return std::optional(p);
  }
  for (const auto& p : ConfiguredEntries(root)) {
    if (p.Name == name) return std::optional(p);
  }
  return std::optional<config::PluginEntry>();
}

bool HasPlugin(const config::Config& cfg, const std::string& name) {
  return std::any_of(cfg.Plugins.begin(), cfg.Plugins.end(), [&](const auto& p) { return p.Name == name; });
}

// .mcp.json counts as the owner only when neither the user's file nor the project's file names the
// server. SaveEntry relies on this to choose the file it writes.
bool OwnedByMCPJSON(const std::string& name, const std::string& root) {
  if (Trimmed(name).empty()) return false;
  if (auto user = config::LoadForEdit(config::userConfigPath()); user.ok() && HasPlugin(*user, name)) return false;
  if (auto project = config::LoadForEditWithoutCredentials(ProjectFile(root)); project.ok() && HasPlugin(*project, name)) {
    return false;
  }
  auto found = config::LoadMCPJSONPlugin(MCPJSONPath(root), name);
  return found.ok() && found->found;
}

Result<bool> RemoveProjectOverride(const std::string& name, const std::string& root) {
  const std::string path = ProjectFile(root);
  std::error_code ec;
  // The error_code overload doesn't throw; a failed check gives false and is treated like a
  // missing file, so there is nothing to remove.
  if (!std::filesystem::exists(path, ec)) return false;
  // The project file can be the user's own file, for instance when the root is its directory.
  // Without this test SaveEntry would delete the entry it has just written.
  if (config::isUserConfigPath(path)) return false;
  bool removed = false;
  VUSK_TRY(config::EditFile(path, [&](config::Config* cfg) -> Status {
    removed = config::RemovePlugin(cfg, name);
    return Ok();
  }));
  return removed;
}

// An entry owned by .mcp.json is updated there. Any other goes to the user's file, even if it was
// found only in the project file, and the project's entry of that name is then removed. The user's
// file is written first, so a failed write leaves the project's entry in place.
Status SaveEntry(const std::string& root, const config::PluginEntry& entry) {
  if (OwnedByMCPJSON(entry.Name, root)) {
    VUSK_TRY(config::UpsertMCPJSONPlugin(MCPJSONPath(root), entry));
    return Ok();
  }
  VUSK_TRY(config::EditFile(config::userConfigPath(), [&](config::Config* cfg) { return config::UpsertPlugin(cfg, entry); }));
  VUSK_TRY(RemoveProjectOverride(entry.Name, root));
  return Ok();
}

// Clears the name from all three files and tells whether any of them had it. The files are edited
// one after another, so an error in a later one leaves the earlier removals done.
Result<bool> RemoveEntry(const std::string& name, const std::string& root) {
  bool removed = false;
  VUSK_TRY(config::EditFile(config::userConfigPath(), [&](config::Config* cfg) -> Status {
    removed = config::RemovePlugin(cfg, name) || removed;
    return Ok();
  }));
  // The call stands before `|| removed` on purpose: the other way round, short-circuiting would
  // skip the remaining files after the first hit.
  removed = VUSK_TRY(RemoveProjectOverride(name, root)) || removed;
  removed = VUSK_TRY(config::RemoveMCPJSONPlugin(MCPJSONPath(root), name)) || removed;
  return removed;
}

// Array items and map values that aren't strings are dropped silently. AutoStart and Tier are not
// read from the input, and the finished entry passes through command line normalization.
config::PluginEntry EntryFromInput(const json::Value& in) {
  config::PluginEntry e;
  e.Name = in.value("name", "");
  e.Type = normalizeMCPTransport(in.value("transport", ""));
  e.Command = in.value("command", "");
  if (in.contains("args") && in["args"].is_array()) {
    for (const auto& a : in["args"]) {
      if (a.is_string()) e.Args.push_back(a.get<std::string>());
    }
  }
  e.URL = in.value("url", "");
  for (const char* key : {"env", "headers"}) {
    if (!in.contains(key) || !in[key].is_object()) continue;
    auto& map = std::string_view(key) == "env" ? e.Env : e.Headers;
    for (auto it = in[key].begin(); it != in[key].end(); ++it) {
      if (it.value().is_string()) map[it.key()] = it.value().get<std::string>();
    }
  }
  return config::NormalizePluginCommandLine(std::move(e)).first;
}

// ---- changes ----

Error NoActiveSession() { return Error::New("no active session"); }

// The common opening: the active tab with a controller, idle in process and in its child.
Result<ActiveTab> ChangeTarget(App& app) {
  ActiveTab a = Active(app);
  if (!a.tab || !a.ctrl) return NoActiveSession();
  if (VUSK_TRY(app.turns().tabBusy(a.tab))) return rebuildControllerActiveWorkError("MCP server");
  return a;
}

// With a view the server is marked as switched off in the tab; with nullopt the mark and the
// stored view are dropped. It takes both mutexes itself, so a caller must hold neither. If the tab
// has gone, only the stored views change.
void SetSwitchedOff(App& app, const std::string& id, const std::string& name, std::optional<json::Value> view) {
  {
    std::unique_lock lock(app.tabs().mu);
    auto it = app.tabs().tabs.find(id);
    if (it != app.tabs().tabs.end()) {
      auto& list = it->second->disabledMCP;
      // Erasing before the push keeps a name from appearing twice when a server is switched off
      // again.
      std::erase(list, name);
      if (view) {
        list.push_back(name);
        if (!Contains(it->second->mcpOrder, name)) it->second->mcpOrder.push_back(name);
      }
    }
  }
  std::lock_guard lock(switchedOff().mu);
  if (view) {
    switchedOff().views[id][name] = *view;
  } else {
    switchedOff().views[id].erase(name);
  }
}

// Running servers are looked at before recorded failures, and nullopt means the host knows
// neither. It must be called before a disconnect if the tool counts are wanted, as they come from
// the running server.
std::optional<json::Value> HostView(const std::shared_ptr<control::SessionAPI>& ctrl, const std::string& name) {
  auto host = ctrl ? ctrl->Host() : nullptr;
  if (!host) return std::nullopt;
  for (const auto& s : host->Servers()) {
    if (s.Name == name) return ServerStatusView(s, "connected", "");
  }
  for (const auto& f : host->Failures()) {
    if (f.Name == name) return json::Value{{"name", f.Name}, {"transport", f.Transport}, {"status", "failed"}, {"error", f.Error}};
  }
  return std::nullopt;
}

bool Connected(const std::shared_ptr<control::SessionAPI>& ctrl, const std::string& name) {
  auto host = ctrl ? ctrl->Host() : nullptr;
  if (!host) return false;
  // Held in a local so that begin and end come from the same list.
  const auto servers = host->Servers();
  return std::any_of(servers.begin(), servers.end(), [&](const auto& s) { return s.Name == name; });
}

void RecordFailure(const std::shared_ptr<control::SessionAPI>& ctrl, const Error& err, const config::PluginEntry& entry,
                   const std::string& root) {
  auto host = ctrl ? ctrl->Host() : nullptr;
  if (!host) return;
  host->RecordFailure(plugin::PluginSpecFromEntry(entry.ExpandedPlugin(), root), err);
}

// The entry is saved before the connection is tried, so if connecting fails the caller gets the
// error but the configuration remains. For a connector nothing is connected directly here, and the
// result is 0.
Result<int> addServer(App& app, const json::Value& input) {
  std::lock_guard mutation(app.tabs().runtimeMutationMu);
  ActiveTab a = VUSK_TRY(ChangeTarget(app));
  const config::PluginEntry entry = EntryFromInput(input);
  if (isLegalResearchConnector(entry)) {
    VUSK_TRY(runConnectorTransaction(app, a.root, [&] { return SaveEntry(a.root, entry); }));
    return 0;
  }
  VUSK_TRY(SaveEntry(a.root, entry));
  return a.ctrl->ConnectMCPServer(entry);
}

// The name is the key and can't change; an empty or equal name in the input is accepted. Once the
// entry is saved, a failed connection is recorded on the host and the update still succeeds.
Status updateServer(App& app, const std::string& name, const json::Value& input) {
  std::lock_guard mutation(app.tabs().runtimeMutationMu);
  ActiveTab a = VUSK_TRY(ChangeTarget(app));
  const std::string given = Trimmed(input.value("name", ""));
  if (!given.empty() && given != name) {
    return Error::New("renaming MCP servers is not supported; remove and add a new server");
  }
  auto found = VUSK_TRY(FindEntry(name, a.root));
  if (!found) return Error::New("no configured MCP server named " + Quote(name));
  config::PluginEntry next = EntryFromInput(input);
  next.Name = found->Name;
  next.AutoStart = found->AutoStart;
  next.Command = Trimmed(next.Command);
  next.URL = Trimmed(next.URL);
  // The page is shown only the names of environment variables and headers, so a missing field must
  // mean "unchanged"; otherwise an edit to the command would wipe the stored values. A field sent
  // as an empty object does clear them.
  if (!input.contains("env")) next.Env = found->Env;
  if (!input.contains("headers")) next.Headers = found->Headers;
  // Only the fields of the chosen transport survive. Switching a stdio server to "http", for
  // example, drops its command and arguments and keeps the address.
  if (next.Type == "stdio") {
    next.URL.clear();
  } else {
    next.Command.clear();
    next.Args.clear();
  }
  // Both the old and the new entry are tested, because an edit can turn a connector into an
  // ordinary server or the reverse.
  if (isLegalResearchConnector(*found) || isLegalResearchConnector(next)) {
    return runConnectorTransaction(app, a.root, [&] { return SaveEntry(a.root, next); });
  }
  VUSK_TRY(SaveEntry(a.root, next));
  // A server switched off in this tab gets its new settings saved but is not started by the edit.
  const bool off = Contains(a.disabled, name);
  if (Connected(a.ctrl, name)) a.ctrl->DisconnectMCPServer(name);
  if (!off) {
    if (auto connected = a.ctrl->ConnectMCPServer(next); !connected.ok()) RecordFailure(a.ctrl, connected.error(), next, a.root);
  }
  return Ok();
}

Status removeServer(App& app, const std::string& name) {
  std::lock_guard mutation(app.tabs().runtimeMutationMu);
  ActiveTab a = VUSK_TRY(ChangeTarget(app));
  auto found = VUSK_TRY(FindEntry(name, a.root));
  if (found && isLegalResearchConnector(*found)) {
    // The rebuilt controllers no longer have it; the tab's switches are left as they are.
    return runConnectorTransaction(app, a.root, [&]() -> Status {
      if (!VUSK_TRY(RemoveEntry(name, a.root))) return Error::New("no MCP server named " + Quote(name));
      return Ok();
    });
  }
  const bool stopped = a.ctrl->DisconnectMCPServer(name);
  const bool removed = VUSK_TRY(RemoveEntry(name, a.root));
  // Either result is enough: a server may run without being in any file, or be configured without
  // running. Only when both are false is the name unknown.
  if (!stopped && !removed) return Error::New("no MCP server named " + Quote(name));
  SetSwitchedOff(app, a.id, name, std::nullopt);
  // Locked only now because SetSwitchedOff takes the same mutex. The order needs its own erase,
  // since SetSwitchedOff adds names to it but doesn't take them out.
  std::unique_lock lock(app.tabs().mu);
  if (auto it = app.tabs().tabs.find(a.id); it != app.tabs().tabs.end()) std::erase(it->second->mcpOrder, name);
  return Ok();
}

Result<int> connectConfigured(const ActiveTab& a, const std::string& name) {
  for (const auto& p : ConfiguredEntries(a.root)) {
    if (p.Name == name) return a.ctrl->ConnectMCPServer(p);
  }
  return Error::New("no configured MCP server named " + Quote(name));
}

// No file changes: the tab's switch is taken off and every tab rebuilt; a failure puts the
// switch back and rebuilds again.
Status reconnectConnector(App& app, const ActiveTab& a, const std::string& name) {
  VUSK_TRY(ensureLiveControllersRuntimeMutationAllowed(app, "legal research connector"));
  std::optional<json::Value> kept;
  // `kept` gets a value only if the server was switched off, so the rollback below can't switch
  // off one that was on. The inner lock ends with this block, before SetSwitchedOff takes it
  // again.
  if (Contains(a.disabled, name)) {
    std::lock_guard lock(switchedOff().mu);
    auto& mine = switchedOff().views[a.id];
    auto it = mine.find(name);
    kept = it != mine.end() ? it->second : AsDisabled(NameView(name, "stdio", "disabled", "idle"));
  }
  SetSwitchedOff(app, a.id, name, std::nullopt);
  Status first = reloadLegalResearchRuntime(app);
  if (first.ok()) return Ok();
  if (kept) SetSwitchedOff(app, a.id, name, kept);
  // The second reload runs after every failed first one, whether or not a switch was put back. If
  // it works, the caller still gets the first error; if it fails too, both texts are joined with
  // the first as the cause.
  if (Status again = reloadLegalResearchRuntime(app); !again.ok()) {
    return Error::WithCause(first.error().Text() + "\nrestore connector runtime after reconnect failure: " +
                                again.error().Text(),
                            first.error());
  }
  return first;
}

Status reconnectServer(App& app, const std::string& name) {
  std::lock_guard mutation(app.tabs().runtimeMutationMu);
  ActiveTab a = VUSK_TRY(ChangeTarget(app));
  auto found = VUSK_TRY(FindEntry(name, a.root));
  if (found && isLegalResearchConnector(*found)) return reconnectConnector(app, a, name);
  // The old connection and its recorded failure are cleared first, so that what the host shows
  // afterwards comes from this attempt.
  a.ctrl->DisconnectMCPServer(name);
  if (auto host = a.ctrl->Host()) host->ClearFailure(name);
  auto connected = connectConfigured(a, name);
  // A server that is already connected counts as success, as it is then in the state that was
  // asked for. Only success takes the switch off; after a failure it stays as it was.
  if (connected.ok() || plugin::IsServerAlreadyConnected(connected.error())) {
    SetSwitchedOff(app, a.id, name, std::nullopt);
    return Ok();
  }
  // A name without an entry still gets a bare one, so that the failure can be recorded under that
  // name.
  config::PluginEntry entry = found ? *found : config::PluginEntry{.Name = name};
  RecordFailure(a.ctrl, connected.error(), entry, a.root);
  return connected.error();
}

Status setServerEnabled(App& app, const std::string& name, bool on) {
  std::lock_guard mutation(app.tabs().runtimeMutationMu);
  ActiveTab a = VUSK_TRY(ChangeTarget(app));
  auto found = VUSK_TRY(FindEntry(name, a.root));
  const bool connector = found && isLegalResearchConnector(*found);
  const bool was_off = Contains(a.disabled, name);
  if (on) {
    // Connecting comes before the switch is cleared, so a failed connection leaves the server
    // marked as off.
    VUSK_TRY(connectConfigured(a, name));
    SetSwitchedOff(app, a.id, name, std::nullopt);
    if (!connector) return Ok();
    // The children's routes name the connector only once their configuration is reloaded.
    Status reloaded = reloadLiveTabServeProfiles(app);
    if (!reloaded.ok() && was_off) {
      SetSwitchedOff(app, a.id, name, withPluginConfig(NameView(name, "", "disabled", ""), *found));
      a.ctrl->UnregisterMCPServerTools(name);
    }
    return reloaded;
  }
  // The view is taken before the server is stopped, while its tool count can still be read. If the
  // host doesn't know the server, its configuration supplies the view; if neither does, no switch
  // is stored but the stop below still runs.
  std::optional<json::Value> view = HostView(a.ctrl, name);
  if (view) {
    (*view)["status"] = "disabled";
    view->erase("error");
  } else if (found) {
    view = withPluginConfig(NameView(name, "", "disabled", ""), *found);
  }
  if (view) SetSwitchedOff(app, a.id, name, view);
  // With a host shared by the root's tabs the server keeps serving the others.
  if (!a.sharedHostKey.empty()) {
    a.ctrl->UnregisterMCPServerTools(name);
  } else {
    a.ctrl->DisconnectMCPServer(name);
  }
  if (!connector) return Ok();
  Status reloaded = reloadLiveTabServeProfiles(app);
  // Undone only if this call switched the server off. The reconnect is a best effort: its result
  // is dropped and the caller gets the reload error.
  if (!reloaded.ok() && !was_off) {
    SetSwitchedOff(app, a.id, name, std::nullopt);
    (void)connectConfigured(a, name);
  }
  return reloaded;
}

Status clearServerAuthentication(App& app, const std::string& name) {
  std::lock_guard mutation(app.tabs().runtimeMutationMu);
  ActiveTab a = VUSK_TRY(ChangeTarget(app));
  auto found = VUSK_TRY(FindEntry(name, a.root));
  if (!found) return Error::New("no configured MCP server named " + Quote(name));
  const bool connector = isLegalResearchConnector(*found);
  const mcpdiag::ClearedAuthConfig cleared = mcpdiag::ClearAuthConfig(found->Headers, found->Env, found->URL);
  found->Headers = cleared.Headers.value_or(config::StringMap{});
  found->Env = cleared.Env.value_or(config::StringMap{});
  found->URL = cleared.URL;
  if (connector) return runConnectorTransaction(app, a.root, [&] { return SaveEntry(a.root, *found); });
  VUSK_TRY(SaveEntry(a.root, *found));
  // Not started again: it runs once the user connects it with the material it needs.
  a.ctrl->DisconnectMCPServer(name);
  if (auto host = a.ctrl->Host()) host->ClearFailure(name);
  return Ok();
}

Status setServerTier(App& app, const std::string& name, const std::string& raw_tier) {
  std::lock_guard mutation(app.tabs().runtimeMutationMu);
  // Works without a tab; a tab that works refuses as every change does.
  ActiveTab a = Active(app);
  // Called only for its refusal; the snapshot taken above is the one used. Without a tab the root
  // is empty and the configuration of the current directory is read.
  if (a.tab && a.ctrl) VUSK_TRY(ChangeTarget(app));
  auto found = VUSK_TRY(FindEntry(name, a.root));
  if (!found) return Error::New("no configured MCP server named " + Quote(name));
  found->Tier = normalizeMCPTier(raw_tier);
  // Setting a tier turns automatic start back on where it was explicitly off. An unset value stays
  // unset.
  if (found->AutoStart && !*found->AutoStart) found->AutoStart = true;
  if (isLegalResearchConnector(*found)) return runConnectorTransaction(app, a.root, [&] { return SaveEntry(a.root, *found); });
  VUSK_TRY(SaveEntry(a.root, *found));
  // A running server is left alone and only the saved tier changes. Otherwise it is connected now;
  // a failure is recorded on the host, not returned, because the tier has been saved.
  if (!a.ctrl || Connected(a.ctrl, name)) return Ok();
  if (auto connected = a.ctrl->ConnectMCPServer(*found); !connected.ok()) {
    RecordFailure(a.ctrl, connected.error(), *found, a.root);
  } else {
    SetSwitchedOff(app, a.id, name, std::nullopt);
  }
  return Ok();
}

}  // namespace

// Case and outer spaces are ignored: " SSE " gives "sse" and "streamable-http" gives "http".
// Anything else, the empty string included, becomes "stdio".
std::string normalizeMCPTransport(std::string_view transport) {
  const std::string t = ToLowerASCII(TrimSpace(transport));
  if (t == "sse") return "sse";
  if (t == "http" || t == "streamable-http") return "http";
  return "stdio";
}

std::string normalizeMCPTier(std::string_view tier) {
  return ToLowerASCII(TrimSpace(tier)) == "eager" ? "eager" : "background";
}

// Masks secrets in three forms: the value after a secret flag, the right side of name=value, and
// an argument that looks like a secret itself. {"--password", "abc"} masks "abc", and
// "--password=abc" keeps "--password=" and masks the rest.
std::vector<std::string> maskedArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool next_secret = false;
  for (const std::string& a : args) {
    const size_t eq = a.find('=');
    if (next_secret && !a.starts_with("-")) {
      out.push_back(Masked(a));
    } else if (eq != std::string::npos && eq > 0 && (SecretName(a.substr(0, eq)) || SecretLooking(a.substr(eq + 1)))) {
      out.push_back(a.substr(0, eq + 1) + Masked(a.substr(eq + 1)));
    } else if (SecretLooking(a)) {
      out.push_back(Masked(a));
    } else {
      out.push_back(a);
    }
    // Set only for a flag without '='; one with '=' already carries its value, so the next
    // argument must not be taken for it.
    next_secret = a.starts_with("-") && eq == std::string::npos && SecretName(a);
  }
  return out;
}

std::string maskedURL(std::string_view url) {
  std::string out(url);
  // A password in the address's user part.
  if (const size_t scheme = out.find("://"); scheme != std::string::npos) {
    const size_t host_end = out.find_first_of("/?#", scheme + 3);
    const size_t at = out.rfind('@', host_end == std::string::npos ? out.size() : host_end);
    if (at != std::string::npos && at > scheme) {
      const size_t colon = out.find(':', scheme + 3);
      if (colon != std::string::npos && colon < at) out = out.substr(0, colon + 1) + std::string(installsource::kMaskedValue) + out.substr(at);
    }
  }
  const size_t q = out.find('?');
  if (q == std::string::npos) return out;
  const size_t hash = out.find('#', q);
  const std::string query = out.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string masked;
  size_t start = 0;
  // The `<=` lets an empty last part through, so "a=1&" keeps its trailing '&'. Parts are rejoined
  // in their old order, and only the values of secret names change.
  while (start <= query.size()) {
    const size_t amp = query.find('&', start);
    std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const size_t eq = part.find('=');
    if (eq != std::string::npos && SecretName(part.substr(0, eq))) part = part.substr(0, eq + 1) + Masked(part.substr(eq + 1));
    masked += (start == 0 ? "" : "&") + part;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out.substr(0, q + 1) + masked + (hash == std::string::npos ? "" : out.substr(hash));
}

// Lays the configuration over a runtime view. Transport, tier and autoStart are overwritten, while
// startIntent and runtimeState are derived only when empty. Only the key names of env and headers
// go out, never their values.
json::Value withPluginConfig(json::Value v, const config::PluginEntry& e) {
  v["transport"] = e.Type.empty() ? "stdio" : e.Type;
  v["configured"] = true;
  v["autoStart"] = e.ShouldAutoStart();
  v["tier"] = normalizeMCPTier(e.Tier);
  if (v.value("startIntent", "").empty()) v["startIntent"] = e.ShouldAutoStart() ? "automatic" : "off";
  // Placed after the derivation above so that it wins: a server that starts automatically but is
  // switched off in this tab shows "off".
  if (v.value("status", "") == "disabled") v["startIntent"] = "off";
  if (v.value("runtimeState", "").empty()) {
    const std::string s = v.value("status", "");
    v["runtimeState"] = s == "failed" ? "issue" : s == "connected" ? "ready" : s == "initializing" ? "connecting" : "idle";
  }
  if (!e.Command.empty()) v["command"] = e.Command;
  if (!e.Args.empty()) v["args"] = maskedArgs(e.Args);
  if (!e.URL.empty()) v["url"] = maskedURL(e.URL);
  const bool auth = mcpdiag::HasAuthConfig(e.Headers, e.Env, e.URL);
  if (auth) v["authConfigured"] = true;
  auto keys = [](const config::StringMap& m) {
    json::Value k = json::Value::array();
    for (const auto& [name, _] : m) k.push_back(name);  // a std::map: already sorted
    return k;
  };
  if (!e.Env.empty()) v["envKeys"] = keys(e.Env);
  if (!e.Headers.empty()) v["headerKeys"] = keys(e.Headers);
  // The diagnosis reads the transport and status set in the view, so it must follow those steps.
  // It gets the unmasked address, and the address it returns is masked before it is shown.
  const mcpdiag::AuthDiagnosis d =
      mcpdiag::DiagnoseAuth(v.value("transport", ""), v.value("status", ""), v.value("error", ""), e.URL, auth);
  v["authStatus"] = d.Status;
  if (!d.URL.empty()) v["authUrl"] = maskedURL(d.URL);
  return Ordered(v);
}

// Builds the list from running servers, failures, connecting servers and finally entries not yet
// seen. `listed` keeps later sources from repeating a name, and `kept` gathers the switches that
// are still valid, which replace the tab's list at the end.
json::Value mcpServersView(App& app) {
  ActiveTab a = Active(app);
  json::Value none = json::Value::array();
  if (!a.tab || !a.ctrl) return none;
  std::map<std::string, json::Value> stored;
  {
    std::lock_guard lock(switchedOff().mu);
    stored = switchedOff().views[a.id];
  }
  std::set<std::string> off(a.disabled.begin(), a.disabled.end());
  const std::vector<config::PluginEntry> entries = ConfiguredEntries(a.root);
  // The pointers refer into `entries`, which must stay unchanged while annotate is in use. emplace
  // keeps the first entry if a name occurs twice.
  std::map<std::string, const config::PluginEntry*> by_name;
  for (const auto& e : entries) by_name.emplace(e.Name, &e);
  auto annotate = [&](json::Value v) {
    auto it = by_name.find(v["name"].get<std::string>());
    return it == by_name.end() ? Ordered(v) : withPluginConfig(std::move(v), *it->second);
  };
  auto stored_view = [&](const std::string& name) {
    auto it = stored.find(name);
    return AsDisabled(it != stored.end() ? it->second : NameView(name, "stdio", "disabled", "idle"));
  };

  std::vector<json::Value> views;
  std::set<std::string> listed, live, kept;
  if (auto host = a.ctrl->Host()) {
    for (const auto& s : host->Servers()) {
      listed.insert(s.Name);
      // A switched-off server can still be on the host, as one shared by several tabs goes on
      // serving the others. This tab then shows the stored view instead of the live one.
      if (off.count(s.Name)) {
        views.push_back(annotate(stored_view(s.Name)));
        kept.insert(s.Name);
      } else {
        live.insert(s.Name);
        views.push_back(annotate(ServerStatusView(s, "connected", "ready")));
      }
    }
    for (const auto& f : host->Failures()) {
      listed.insert(f.Name);
      json::Value v = NameView(f.Name, f.Transport, "failed", "issue");
      v["error"] = f.Error;
      views.push_back(annotate(std::move(v)));
      // A recorded failure outranks the switch: the name leaves `kept`, so the tab no longer
      // counts the server as switched off.
      kept.erase(f.Name);
    }
    std::vector<std::string> connecting = host->ConnectingServers();
    std::sort(connecting.begin(), connecting.end());
    for (const std::string& name : connecting) {
      if (!listed.insert(name).second) continue;
      views.push_back(annotate(NameView(name, "stdio", "initializing", "connecting")));
    }
  }
  for (const auto& e : entries) {
    if (listed.count(e.Name)) continue;
    listed.insert(e.Name);
    if (off.count(e.Name)) {
      views.push_back(withPluginConfig(stored_view(e.Name), e));
      kept.insert(e.Name);
    } else if (e.ShouldAutoStart()) {
      // Configured to start but unknown to the host so far, hence "deferred" and not "disabled".
      json::Value v = NameView(e.Name, "stdio", "deferred", "idle");
      v["startIntent"] = "automatic";
      views.push_back(withPluginConfig(std::move(v), e));
    } else {
      json::Value v = NameView(e.Name, "stdio", "disabled", "idle");
      v["startIntent"] = "off";
      views.push_back(withPluginConfig(std::move(v), e));
    }
  }
  OrderViews(views, a.order);

  {
    std::unique_lock lock(app.tabs().mu);
    auto it = app.tabs().tabs.find(a.id);
    if (it != app.tabs().tabs.end()) {
      // Anything shown as live can't stay switched off. Switches for names that are neither on the
      // host nor configured fall away as well, because they never reached `kept`.
      for (const std::string& name : live) kept.erase(name);
      it->second->disabledMCP.assign(kept.begin(), kept.end());
      std::vector<std::string> order;
      // Names without a view keep their place, so a server that comes back returns to its old
      // position. Blanks and repeats go, and new names are added at the end: {"b", "b", "a"} with
      // a new c becomes b, a, c.
      for (const std::string& name : it->second->mcpOrder) {
        if (!name.empty() && !Contains(order, name)) order.push_back(name);
      }
      for (const auto& v : views) {
        const std::string name = v["name"].get<std::string>();
        if (!Contains(order, name)) order.push_back(name);
      }
      it->second->mcpOrder = std::move(order);
    }
  }
  {
    std::lock_guard lock(switchedOff().mu);
    auto& mine = switchedOff().views[a.id];
    // Stored views follow the same set as the switches, so views of servers no longer switched off
    // don't pile up.
    std::erase_if(mine, [&](const auto& kv) { return !kept.count(kv.first); });
  }
  json::Value out = json::Value::array();
  for (auto& v : views) out.push_back(std::move(v));
  return out;
}

// The lambdas hold `app` by reference, so it must outlive the registered methods. Where a method
// takes a server name it is argument 0, with the input, tier or flag as argument 1. Errors pass to
// the caller through VUSK_TRY.
void registerMCPMethods(App& app) {
  BoundMethods& m = app.methods();
  m.Register("MCPServers", [&app](const json::Value&) -> Result<json::Value> { return mcpServersView(app); });
  m.Register("AddMCPServer", [&app](const json::Value& args) -> Result<json::Value> {
    const json::Value input = argObject(args, 0);
    return VUSK_TRY(addServer(app, input));
  });
  m.Register("UpdateMCPServer", [&app](const json::Value& args) -> Result<json::Value> {
    const json::Value input = argObject(args, 1);
    VUSK_TRY(updateServer(app, argString(args, 0), input));
    return json::Value();
  });
  m.Register("RemoveMCPServer", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(removeServer(app, argString(args, 0)));
    return json::Value();
  });
  m.Register("ReconnectMCPServer", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(reconnectServer(app, argString(args, 0)));
    return json::Value();
  });
  m.Register("ClearMCPServerAuthentication", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(clearServerAuthentication(app, argString(args, 0)));
    return json::Value();
  });
  m.Register("SetMCPServerTier", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(setServerTier(app, argString(args, 0), argString(args, 1)));
    return json::Value();
  });
  m.Register("SetMCPServerEnabled", [&app](const json::Value& args) -> Result<json::Value> {
    const bool on = argBool(args, 1);
    VUSK_TRY(setServerEnabled(app, argString(args, 0), on));
    return json::Value();
  });
}

}  // namespace vusk::desktop

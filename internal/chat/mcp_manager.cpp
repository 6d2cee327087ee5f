/*
 * Merges what the plugin host reports with the configuration into one list of server views, and
 * turns key presses into moves through the pages that show them. Data flows one way:
 * buildMCPSnapshot makes the list, mcpManager keeps a selection in it, mcpActionsFor derives the
 * actions from the selected view, and mcpManagerKey either changes the page itself or returns a
 * request for the caller to carry out. The selection is held both as a row and as a name, so clamp
 * has to run after each replacement of the snapshot to bring the two together again.
 */
#include "internal/chat/mcp_manager.h"

#include <algorithm>
#include <map>

#include <utf8proc.h>

#include "internal/base/strings.h"
#include "internal/chat/chat_tui.h"
#include "internal/config/paths.h"
#include "internal/mcpdiag/mcpdiag.h"
#include "internal/tui/width.h"

namespace vusk::chat {

// Text of nothing but white space counts as missing; other text comes back untrimmed.
std::string fallbackText(const std::string& text, const std::string& fallback) {
  return TrimSpace(text).empty() ? fallback : text;
}

std::string titleText(const std::string& text) {
  if (text.empty()) return "MCP";
  // The first character raised with the Unicode case table, the rest as it is.
  utf8proc_int32_t c = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                              static_cast<utf8proc_ssize_t>(text.size()), &c);
  // Empty or malformed UTF-8 at the start gives no character to raise, so the text is returned
  // unchanged.
  if (n <= 0) return text;
  utf8proc_uint8_t buf[8];
  const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_toupper(c), buf);
  // The raised character may take a different number of bytes, so w counts what is written and n
  // what is skipped: a dotless "ı" is 2 bytes, its capital "I" is 1.
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(w)) + text.substr(static_cast<size_t>(n));
}

// The first source that yields a path wins, and the fixed name at the end means the result is
// never empty.
std::string mcpConfigLocation() {
  if (std::string p = config::SourcePath(); !p.empty()) return p;
  if (config::pathExists(".mcp.json")) return ".mcp.json";
  if (std::string p = config::UserConfigPath(); !p.empty()) return p;
  return "vusk.toml";
}

// Lays a configuration entry over a view. Status and Error must already be set, because the
// authentication diagnosis reads them along with the transport and URL written here. The entry's
// type replaces any transport the host reported: " HTTP " becomes "http", and a blank type becomes
// "stdio".
mcpServerView withMCPPluginConfig(mcpServerView v, const config::PluginEntry& entry) {
  v.Transport = ToLower(TrimSpace(entry.Type));
  if (v.Transport.empty()) v.Transport = "stdio";
  v.Configured = true;
  v.Command = entry.Command;
  v.Args = entry.Args;
  v.URL = entry.URL;
  v.authConfigured = mcpdiag::HasAuthConfig(entry.Headers, entry.Env, entry.URL);
  v.EnvKeys.clear();
  for (const auto& [k, _] : entry.Env) v.EnvKeys.push_back(k);  // a std::map: already sorted
  mcpdiag::AuthDiagnosis d = mcpdiag::DiagnoseAuth(v.Transport, v.Status, v.Error, v.URL, v.authConfigured);
  v.AuthStatus = d.Status;
  v.AuthURL = d.URL;
  return v;
}

// Adds servers in a fixed order: connected, failed, connecting, configured but unknown to the
// host, and held back. From the connecting group on, a name already in `listed` is skipped, so
// what the host reports takes precedence over the bare configuration entry.
mcpSnapshot buildMCPSnapshot(const std::shared_ptr<plugin::Host>& host, const std::set<std::string>& disabled) {
  mcpSnapshot snap;
  snap.configPath = mcpConfigLocation();
  std::vector<config::PluginEntry> entries;
  if (Result<config::Config> cfg = loadChatConfig(); cfg.ok()) {
    entries = cfg->Plugins;
  } else {
    // A configuration that can't be loaded does not end the snapshot: the host's servers are still
    // listed, without configured fields, and the error travels beside them.
    snap.err = cfg.error().Text();
  }
  std::map<std::string, const config::PluginEntry*> byName;
  // The map points into `entries`, which must not change from here on. With duplicate names the
  // last entry wins.
  for (const config::PluginEntry& e : entries) byName[e.Name] = &e;
  std::set<std::string> listed;
  auto add = [&](mcpServerView v) {
    if (auto it = byName.find(v.Name); it != byName.end()) v = withMCPPluginConfig(std::move(v), *it->second);
    listed.insert(v.Name);
    snap.servers.push_back(std::move(v));
  };
  if (host) {
    for (const plugin::ServerStatus& s : host->Servers()) {
      mcpServerView v;
      v.Name = s.Name;
      v.Status = "connected";
      v.Transport = fallbackText(s.Transport, "stdio");
      v.Tools = s.Tools;
      v.Prompts = s.Prompts;
      v.Resources = s.Resources;
      v.ToolList = s.ToolList;
      add(std::move(v));
    }
    for (const plugin::Failure& f : host->Failures()) {
      mcpServerView v;
      v.Name = f.Name;
      v.Status = "failed";
      v.Transport = fallbackText(f.Transport, "stdio");
      v.Error = f.Error;
      add(std::move(v));
    }
    std::vector<std::string> connecting = host->ConnectingServers();
    std::sort(connecting.begin(), connecting.end());
    for (const std::string& name : connecting) {
      if (listed.contains(name)) continue;
      mcpServerView v;
      v.Name = name;
      v.Status = "initializing";
      add(std::move(v));
    }
  }
  for (const config::PluginEntry& e : entries) {
    if (listed.contains(e.Name)) continue;
    mcpServerView v;
    v.Name = e.Name;
    // A server the user disabled for the session and one configured not to start by itself share a
    // status; "deferred" is left for entries that should start but that the host did not report.
    v.Status = disabled.contains(e.Name) || !e.ShouldAutoStart() ? "disabled" : "deferred";
    add(std::move(v));
  }
  for (const config::PluginEntry& e : heldBackPlugins()) {
    if (listed.contains(e.Name)) continue;
    mcpServerView v;
    v.Name = e.Name;
    v.Status = "held";
    // Held-back entries come from a separate list and need not be in byName, so the entry is
    // applied directly instead of through `add`.
    v = withMCPPluginConfig(std::move(v), e);
    listed.insert(v.Name);
    snap.servers.push_back(std::move(v));
  }
  return snap;
}

// Moves row and name together on the first match. If the name is not in the snapshot, both keep
// their old values.
bool mcpManager::selectName(const std::string& n) {
  for (size_t i = 0; i < snapshot.servers.size(); ++i) {
    if (snapshot.servers[i].Name == n) {
      sel = static_cast<int>(i);
      name = n;
      return true;
    }
  }
  return false;
}

// The name is tried before the row, so the selection follows a server whose row moved in a
// rebuild. The pointer refers into the snapshot and dies when that is replaced.
const mcpServerView* mcpManager::selectedServer() const {
  if (!name.empty()) {
    for (const mcpServerView& s : snapshot.servers) {
      if (s.Name == name) return &s;
    }
  }
  if (sel >= 0 && sel < static_cast<int>(snapshot.servers.size())) return &snapshot.servers[static_cast<size_t>(sel)];
  return nullptr;
}

// Brings the selection back into range after a rebuild: with sel at 4 and 3 servers left, sel
// becomes 2, unless the remembered name is still listed and sets the row itself. The upper bound
// of `action` depends on the server's action list, so mcpManagerKey checks it.
void mcpManager::clamp() {
  const int n = static_cast<int>(snapshot.servers.size());
  if (sel < 0) sel = 0;
  if (n > 0 && sel >= n) sel = n - 1;
  if (!name.empty()) selectName(name);
  if (action < 0) action = 0;
  if (confirm != 0 && confirm != 1) confirm = 0;
}

namespace {

// "1" to "9" map to 0 to 8. With a limit of 2, "2" gives index 1 and true, while "3" gives false.
bool numberKeyIndex(const std::string& key, int limit, int* index) {
  if (key.size() != 1 || key[0] < '1' || key[0] > '9') return false;
  *index = key[0] - '1';
  return *index < limit;
}

// The tools, logs and confirmation pages return to the detail page if a server name is remembered;
// otherwise, and from the detail page itself, the way leads to the list.
void back(mcpManager& m) {
  m.action = 0;
  m.stage = m.stage == mcpStageDetail || m.name.empty() ? mcpStageList : mcpStageDetail;
}

}  // namespace

bool mcpOpenPageFor(mcpManager& m, const std::string& kind) {
  if (kind == "view-tools") m.stage = mcpStageTools;
  else if (kind == "logs") m.stage = mcpStageLogs;
  else if (kind == "remove") m.stage = mcpStageConfirmRemove;
  else if (kind == "clear-auth") m.stage = mcpStageConfirmClearAuth;
  else return false;
  // Choice 0 confirms and 1 declines, so a confirmation page opens on the declining choice and a
  // second Enter changes nothing on disk or in the session.
  if (m.stage == mcpStageConfirmRemove || m.stage == mcpStageConfirmClearAuth) m.confirm = 1;
  return true;
}

// Changes nothing but `m`; work that needs the session or the configuration is returned in the
// outcome. Closing and going back are handled before the switch, so they behave alike on the pages
// that have no keys of their own.
mcpKeyOutcome mcpManagerKey(mcpManager& m, const std::string& key) {
  mcpKeyOutcome out;
  if (key == "q" || key == "ctrl+c") {
    out.close = true;
    return out;
  }
  if (key == "h" || key == "esc" || key == "left") {
    if (m.stage == mcpStageList) {
      out.close = true;
    } else {
      back(m);
    }
    return out;
  }
  const int rows = static_cast<int>(m.snapshot.servers.size());
  switch (m.stage) {
    case mcpStageList:
      if ((key == "j" || key == "down") && m.sel + 1 < rows) ++m.sel;
      else if ((key == "k" || key == "up") && m.sel > 0) --m.sel;
      else if ((key == "l" || key == "right" || key == "enter") && rows > 0) {
        m.clamp();
        m.name = m.snapshot.servers[static_cast<size_t>(m.sel)].Name;
        m.action = 0;
        m.stage = mcpStageDetail;
      } else if (key == "r") {
        out.rebuild = true;
      }
      return out;
    case mcpStageDetail: {
      const mcpServerView* s = m.selectedServer();
      if (s == nullptr) {
        m.stage = mcpStageList;
        return out;
      }
      // The list is derived anew for each key, as a rebuild may have changed the server's status
      // and shortened it; the action index is then pulled back within it.
      const std::vector<mcpActionItem> actions = mcpActionsFor(*s, m.snapshot.configPath);
      const int n = static_cast<int>(actions.size());
      if (m.action >= n) m.action = std::max(0, n - 1);
      int index = 0;
      if ((key == "j" || key == "down") && m.action + 1 < n) ++m.action;
      else if ((key == "k" || key == "up") && m.action > 0) --m.action;
      else if (key == "enter" && n > 0) out.apply = actions[static_cast<size_t>(m.action)].kind;
      else if (numberKeyIndex(key, n, &index)) {
        m.action = index;
        out.apply = actions[static_cast<size_t>(index)].kind;
      }
      // A kind that merely opens a page is used up here. If "View tools" is first and "Reconnect"
      // second, "1" changes the page with apply empty, while "2" returns "connect" to the caller.
      if (!out.apply.empty() && mcpOpenPageFor(m, out.apply)) out.apply.clear();
      return out;
    }
    case mcpStageConfirmRemove:
    case mcpStageConfirmClearAuth: {
      bool confirmed = false;
      if (key == "y") {
        m.confirm = 0;
        confirmed = true;
      } else if (key == "enter") {
        if (m.confirm == 0) confirmed = true;
        else m.stage = mcpStageDetail;
      } else if (key == "n") {
        m.stage = mcpStageDetail;
      } else if (key == "j" || key == "k" || key == "up" || key == "down") {
        m.confirm = 1 - m.confirm;
      }
      // The stage tells which of the two confirmations was given, so the confirming branches above
      // must leave it alone.
      if (confirmed) (m.stage == mcpStageConfirmRemove ? out.remove : out.clearAuth) = true;
      return out;
    }
    default:
      return out;
  }
}

// The order here is both the display order and the numbering of the digit keys. The kinds are
// matched as plain strings by mcpOpenPageFor and applyMCPAction, so a new one must be handled in
// one of them.
std::vector<mcpActionItem> mcpActionsFor(const mcpServerView& s, const std::string& configPath) {
  (void)configPath;
  std::vector<mcpActionItem> out;
  if (s.Tools > 0 || !s.ToolList.empty()) out.push_back({"view-tools", "View tools"});
  if (s.Status == "failed") {
    // A failure that calls for authorization offers that in place of a retry.
    out.push_back(mcpAuthStatus(s) == mcpdiag::kAuthRequired ? mcpActionItem{"auth", "Authenticate"}
                                                              : mcpActionItem{"connect", "Retry"});
    if (mcpCanClearAuth(s)) out.push_back({"clear-auth", "Clear authentication"});
    if (!TrimSpace(s.Error).empty()) out.push_back({"logs", "View logs"});
    if (s.Configured) out.push_back({"edit", "Edit config"});
    out.push_back({"disable", "Disable for this session"});
    out.push_back({"remove", "Remove server"});
    return out;
  }
  if (s.Status == "held") return {{"remove", "Remove server"}};  // nothing starts before /hooks trust
  if (s.Status == "connected" || s.Status == "deferred") out.push_back({"connect", "Reconnect"});
  else if (s.Status == "disabled") out.push_back({"connect", "Enable and connect"});
  if (s.Configured) out.push_back({"edit", "Edit config"});
  if (mcpCanClearAuth(s)) out.push_back({"clear-auth", "Clear authentication"});
  if (s.Status != "disabled") out.push_back({"disable", "Disable for this session"});
  out.push_back({"remove", "Remove server"});
  return out;
}

namespace {
// Views that went through withMCPPluginConfig carry their diagnosis; for others, such as a running
// server without a configuration entry, it is worked out on demand.
mcpdiag::AuthDiagnosis mcpAuthDiagnosis(const mcpServerView& s) {
  if (!s.AuthStatus.empty()) return {s.AuthStatus, s.AuthURL};
  return mcpdiag::DiagnoseAuth(s.Transport, s.Status, s.Error, s.URL, s.authConfigured);
}
}  // namespace

std::string mcpAuthStatus(const mcpServerView& s) { return mcpAuthDiagnosis(s).Status; }

std::string mcpAuthURL(const mcpServerView& s) {
  mcpdiag::AuthDiagnosis d = mcpAuthDiagnosis(s);
  return d.Status == mcpdiag::kAuthRequired ? std::string(TrimSpace(d.URL)) : std::string();
}

// Without a configuration entry there is nothing to clear. With one, a remote transport is enough
// by itself, while a local server needs configured authentication or a diagnosis other than none.
bool mcpCanClearAuth(const mcpServerView& s) {
  if (!s.Configured) return false;
  if (s.authConfigured) return true;
  if (mcpAuthStatus(s) != mcpdiag::kAuthNone) return true;
  return mcpdiag::IsRemoteTransport(s.Transport);
}

}  // namespace vusk::chat

// The tool-server manager on the chat screen: its overlay, the actions of its detail page
// (connect, disable, remove, clear authentication, authenticate, edit the configuration) and the
// /mcp command. Actions run on the update task; an outside program (the editor, the system
// opener) gets the terminal until it exits.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/boot/remember.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/mcp_add.h"
#include "internal/chat/mcp_manager.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/chat/view_helpers.h"
#include "internal/config/edit.h"
#include "internal/hook/trust.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/proc/command.h"

namespace vusk::chat {
namespace {

// Declared ahead because the overlay's drawing code calls it, while its body needs the complete
// overlay class for the cast in openManager.
void refreshMCPManager(chatTUI& m);

// Owns the manager state and connects it to the session: mcpManagerKey moves the state, and key
// passes the resulting request to the action functions. Those find the state again through
// m.overlay instead of being handed a pointer.
class mcpManagerOverlay : public chatOverlay {
 public:
  mcpManager mgr;
  void key(chatTUI& m, const std::string& key) override;
  std::string render(chatTUI& m) override {
    // Runs before the drawing because it may replace the snapshot; the frame then shows the new
    // one.
    lookAgainWhileConnecting(m);
    const int w = std::max(40, m.width > 0 ? m.width : 80);
    return mgr.render(m.width) + "\n" + managerFooterPanelStyle(w).Render(viewMeta(mgr.footerHint()));
  }
  void toolServersReady(chatTUI& m) override;

 private:
  // A server that finishes connecting (or fails to) sends no event unless it has prompts or
  // resources to list, so while one is shown connecting the list is read again now and then;
  // the screen draws at least once a second.
  void lookAgainWhileConnecting(chatTUI& m) {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextLook_) return;
    const bool connecting = std::any_of(mgr.snapshot.servers.begin(), mgr.snapshot.servers.end(),
                                        [](const mcpServerView& s) { return s.Status == "initializing"; });
    if (!connecting) return;
    // The next time is set before the rebuild, which limits rereading to once in 250 ms however
    // often the screen draws: after a look at 0 ms, a draw at 100 ms is skipped and one at 300 ms
    // looks again.
    nextLook_ = now + std::chrono::milliseconds(250);
    refreshMCPManager(m);
  }
  std::chrono::steady_clock::time_point nextLook_{};
};

// Null without a session, which buildMCPSnapshot accepts and answers from the configuration alone.
std::shared_ptr<plugin::Host> hostOf(chatTUI& m) { return m.ctrl ? m.ctrl->Host() : nullptr; }

// Null when no overlay is open or another kind is. The pointer lasts as long as the overlay does,
// so callers fetch it again after steps that could replace it.
mcpManager* openManager(chatTUI& m) {
  auto* o = dynamic_cast<mcpManagerOverlay*>(m.overlay.get());
  return o ? &o->mgr : nullptr;
}

// Replaces the whole snapshot, so pointers and references to its servers are invalid afterwards.
// Does nothing when the manager is not open.
void refreshMCPManager(chatTUI& m) {
  if (mcpManager* mgr = openManager(m)) {
    mgr->snapshot = buildMCPSnapshot(hostOf(m), m.mcpDisabled);
    mgr->clamp();
  }
}

// Refreshes first so that the name is looked up in the new snapshot; a name that has gone leaves
// the selection as clamp set it.
void toDetail(chatTUI& m, const std::string& name) {
  refreshMCPManager(m);
  if (mcpManager* mgr = openManager(m)) {
    mgr->stage = mcpStageDetail;
    mgr->selectName(name);
  }
}

// Runs a prepared outside program with the terminal handed over, then notes how it ended.
void runHandedOver(chatTUI& m, const mcpEditConfigLaunch& launch, const std::string& label, const std::string& target) {
  // Starts as a failure, so a screen without a loop reports this text instead of passing for
  // success.
  Status st = Error::New("no terminal to hand over");
  if (chatHost* loop = m.loop()) {
    st = loop->handOver([&]() -> Status {
      proc::Command cmd(launch.program, launch.args);
      VUSK_TRY(cmd.Start());
      proc::ExitStatus exit = VUSK_TRY(cmd.Wait());
      // A program that started but ended unsuccessfully counts as an error too, with its exit
      // status as the text.
      if (!exit.Success()) return Error::New(exit.String());
      return Ok();
    });
  }
  if (!st.ok()) return m.notice(label + ": " + st.error().Text());
  // Success is noted only when the caller gave a target to name.
  if (!target.empty()) m.notice(label + ": " + target);
}

// `s` must be a copy held by the caller, because toDetail rebuilds the snapshot and the name is
// used again after it.
void connectSelectedMCP(chatTUI& m, const mcpServerView& s) {
  if (!m.ctrl) return m.notice("mcp: no active session");
  // A live connection is dropped first, which makes the same action serve as "Reconnect".
  if (s.Status == "connected") (void)m.ctrl->DisconnectMCPServer(s.Name);
  Result<int> tools = m.ctrl->ConnectConfiguredMCPServer(s.Name);
  if (!tools.ok()) return m.notice("mcp connect: " + tools.error().Text());
  // The session's disabled mark goes only after a successful connection, and before toDetail,
  // whose rebuild reads the set.
  m.mcpDisabled.erase(s.Name);
  toDetail(m, s.Name);
  m.notice(i18n::Sprintf("connected %s — %d tools (available next message)", s.Name, *tools));
}

void disableSelectedMCP(chatTUI& m, const mcpServerView& s) {
  if (!m.ctrl) return m.notice("mcp: no active session");
  // The mark must be in the set before toDetail rebuilds the list; once the host no longer reports
  // the server, it is what turns the status into "disabled" instead of "deferred".
  m.mcpDisabled.insert(s.Name);
  (void)m.ctrl->DisconnectMCPServer(s.Name);
  toDetail(m, s.Name);
  m.notice("disabled " + s.Name + " for this session");
}

// The name of the server a confirmation page is about, or empty (and the list shown) when it
// has gone.
std::string confirmedServer(mcpManager& mgr) {
  const mcpServerView* s = mgr.selectedServer();
  if (!s) mgr.stage = mcpStageList;
  return s ? s->Name : "";
}

// The server is resolved at the moment of confirmation, since a refresh may have dropped it while
// the question was on screen; in that case the list is shown and nothing is removed.
void removeSelectedMCP(chatTUI& m) {
  mcpManager* mgr = openManager(m);
  const std::string name = mgr ? confirmedServer(*mgr) : "";
  if (name.empty()) return;
  if (!m.ctrl) return m.notice("mcp: no active session");
  auto [wasConnected, err] = m.ctrl->RemoveMCPServer(name);
  if (err) {
    // On failure the server is still there to act on, so the page returns to its details.
    mgr->stage = mcpStageDetail;
    return m.notice("mcp remove: " + err->Text());
  }
  m.mcpDisabled.erase(name);
  refreshMCPManager(m);
  if ((mgr = openManager(m))) {
    mgr->stage = mcpStageList;
    // Forgetting the name leaves the row as the selection. The refresh has already pulled it into
    // range: removing the last of 3 rows moves sel from 2 to 1.
    mgr->name.clear();
  }
  m.notice(wasConnected ? "disconnected " + name + " and removed it from config" : "removed " + name + " from config");
}

void clearSelectedMCPAuthentication(chatTUI& m) {
  mcpManager* mgr = openManager(m);
  const std::string name = mgr ? confirmedServer(*mgr) : "";
  if (name.empty()) return;
  // The configuration is changed first; if that fails, the session's connection is left as it was.
  Result<config::ClearedPluginSource> cleared = config::ClearPluginAuthenticationInSource(name);
  if (!cleared.ok()) return m.notice("clear authentication: " + cleared.error().Text());
  if (m.ctrl) {
    (void)m.ctrl->DisconnectMCPServer(name);
    // The recorded failure is cleared along with the connection, so that the rebuilt entry does
    // not go on showing an error from before the change.
    if (auto host = m.ctrl->Host()) host->ClearFailure(name);
  }
  toDetail(m, name);
  m.notice(cleared->changed ? "cleared authentication for " + name + "; reconnect to authorize again"
                            : "cleared local authentication state for " + name);
}

// mcpAuthURL is empty unless the diagnosis says authorization is required, so a failure of another
// kind ends in the notice that points to the logs.
void authenticateMCP(chatTUI& m, const mcpServerView& s) {
  const std::string url = mcpAuthURL(s);
  if (url.empty()) return m.notice("mcp auth: no authorization URL was returned; view logs for details");
  Result<mcpEditConfigLaunch> open = mcpOpenCommand(url);
  if (!open.ok()) return m.notice("mcp auth: " + open.error().Text());
  runHandedOver(m, *open, "authorization page", url);
}

void openMCPConfig(chatTUI& m) {
  mcpManager* mgr = openManager(m);
  // The path is copied out of the snapshot, which is rebuilt at the end of this function.
  const std::string path = mgr ? mgr->snapshot.configPath : mcpConfigLocation();
  Result<mcpEditConfigLaunch> launch = mcpEditConfigLaunchCommand(path);
  if (!launch.ok()) return m.notice("edit config: " + launch.error().Text());
  if (launch->systemDefault) {
    m.notice("no terminal editor found; opened config with the system default app. Set EDITOR=vim to edit in terminal.");
  } else if (!launch->editor.empty()) {
    m.notice("opening config with " + launch->editor);
  }
  // Trust is recorded for the file as it was: a trusted project file changed in the editor
  // holds its servers and hooks back until it is trusted again, and the user is told so.
  const std::string root = boot::ResolveWorkspaceRoot("");
  // Must be read before the editor runs. Only a change from trusted to untrusted is announced; a
  // project that was not trusted beforehand gets no message.
  const bool trusted = hook::IsTrusted(root);
  runHandedOver(m, *launch, "edit config", path);
  if (trusted && !hook::IsTrusted(root)) {
    m.notice("vusk.toml changed, so the project is no longer trusted: its servers and hooks are held back until /hooks trust");
  }
  // The edit may have added, removed or renamed entries, so the list is read again even if the
  // editor reported an error.
  refreshMCPManager(m);
}

// Receives the kinds that mcpManagerKey did not use up by opening a page; an unknown kind is
// ignored.
void applyMCPAction(chatTUI& m, const std::string& kind) {
  mcpManager* mgr = openManager(m);
  if (!mgr) return;
  const mcpServerView* found = mgr->selectedServer();
  if (!found) return;
  const mcpServerView s = *found;  // the snapshot is rebuilt by the actions
  if (kind == "connect") connectSelectedMCP(m, s);
  else if (kind == "disable") disableSelectedMCP(m, s);
  else if (kind == "auth") authenticateMCP(m, s);
  else if (kind == "edit") openMCPConfig(m);
}

// One key yields at most one request, so the order of the checks below does not matter except for
// closing, which returns because the overlay has been let go.
void mcpManagerOverlay::key(chatTUI& m, const std::string& key) {
  mcpKeyOutcome out = mcpManagerKey(mgr, key);
  if (out.close) {
    m.overlay.reset();
    return;
  }
  if (out.rebuild) {
    mgr.snapshot = buildMCPSnapshot(hostOf(m), m.mcpDisabled);
    mgr.clamp();
  }
  if (out.remove) removeSelectedMCP(m);
  if (out.clearAuth) clearSelectedMCPAuthentication(m);
  if (!out.apply.empty()) applyMCPAction(m, out.apply);
}

void mcpManagerOverlay::toolServersReady(chatTUI& m) { refreshMCPManager(m); }

void showMCPStatus(chatTUI& m) {
  std::shared_ptr<plugin::Host> host = hostOf(m);
  std::vector<plugin::ServerStatus> servers;
  std::vector<plugin::Failure> failures;
  if (host) {
    servers = host->Servers();
    failures = host->Failures();
  }
  // Held-back servers are appended as failures with a fixed text, so the plain listing shows them
  // although they come from the configuration and not from the host.
  for (const config::PluginEntry& p : heldBackPlugins()) {
    failures.push_back({p.Name, p.Type.empty() ? "stdio" : p.Type, std::string(kHeldBackText)});
  }
  if (servers.empty() && failures.empty()) return m.notice(i18n::M().SlashMCPNone);
  // Prompts and resources can be asked for only when there is a host; held-back entries alone are
  // still listed without one.
  m.commit(host ? renderMCPStatus(m.renderWidth(), servers, host->Prompts(), host->Resources(), failures)
                : renderMCPStatus(m.renderWidth(), servers, {}, {}, failures));
}

}  // namespace

// The state is completed before the overlay is installed: the name is selected in the new snapshot
// and clamp runs last. An empty name opens the list page.
void openMCPManager(chatTUI& m, const std::string& name) {
  auto o = std::make_shared<mcpManagerOverlay>();
  o->mgr.snapshot = buildMCPSnapshot(hostOf(m), m.mcpDisabled);
  if (!name.empty()) {
    o->mgr.selectName(name);
    o->mgr.stage = mcpStageDetail;
  }
  o->mgr.clamp();
  m.overlay = o;
}

// words[0] is the command itself and words[1] the sub-command; with no sub-command the manager
// opens on its list.
void runMCPSubcommand(chatTUI& m, const std::string& line) {
  std::vector<std::string> words = tokenizeArgs(line);
  const std::string sub = words.size() > 1 ? words[1] : "";
  if (sub.empty()) return openMCPManager(m, "");
  if (sub == "show" || sub == "tools") {
    if (words.size() < 3) return m.notice("usage: /mcp " + sub + " <name>");
    openMCPManager(m, words[2]);
    if (sub == "tools") {
      // The overlay has just been installed by openMCPManager, so it is fetched again to move it
      // from the detail page to the tools page.
      if (mcpManager* mgr = openManager(m)) mgr->stage = mcpStageTools;
    }
    return;
  }
  if (sub == "list" || sub == "ls") return showMCPStatus(m);
  if (sub == "import") return openMCPImportPicker(m);
  if (sub == "add") {
    // A non-empty sub-command means at least two words, so begin() + 2 is valid; a bare "/mcp add"
    // passes an empty list for the parser to judge.
    mcpAddParse parsed = parseMCPAdd(std::vector<std::string>(words.begin() + 2, words.end()));
    if (parsed.err) return m.notice(parsed.err->Text());
    if (!m.ctrl) return m.notice("mcp: no active session");
    Result<int> tools = m.ctrl->AddMCPServer(parsed.entry);
    if (!tools.ok()) return m.notice("mcp add: " + tools.error().Text());
    return m.notice(i18n::Sprintf("connected %s — %d tools (available next message)", parsed.entry.Name, *tools));
  }
  m.notice("unknown /mcp subcommand " + sub + " — try: /mcp, /mcp list, /mcp show <name>, /mcp tools <name>, /mcp add <name> ..., /mcp import");
}

// Inside single quotes a shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text
// becomes '', which still counts as an argument.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Takes the first word, so "code --wait" is shown as "code"; a blank command line gives an empty
// name.
std::string mcpEditorDisplayName(const std::string& commandLine) {
  std::vector<std::string_view> words = SplitFields(commandLine);
  return words.empty() ? "" : std::string(words[0]);
}

Result<mcpEditConfigLaunch> mcpOpenCommand(const std::string& target) {
  const std::string t(TrimSpace(target));
  if (t.empty()) return Error::New("empty target");
  // The system opener of this platform: a web address in the browser, a file in its application.
  return mcpEditConfigLaunch{"xdg-open", {t}, "", false};
}

// Tries VISUAL, then EDITOR, then vim, vi and nano, and last the system opener. A variable holding
// only white space counts as unset.
Result<mcpEditConfigLaunch> mcpEditConfigLaunchCommand(const std::string& rawPath,
                                                       const std::function<std::string(const std::string&)>& lookPath) {
  const std::string path(TrimSpace(rawPath));
  if (path.empty()) return Error::New("no config path available");
  for (const char* var : {"VISUAL", "EDITOR"}) {
    const char* v = std::getenv(var);
    const std::string value = v ? std::string(TrimSpace(v)) : "";
    // A login shell runs the editor's command line, which may carry options of its own.
    if (!value.empty()) return mcpEditConfigLaunch{"sh", {"-lc", value + " " + shellQuote(path)}, mcpEditorDisplayName(value), false};
  }
  // A caller may supply its own lookup, for instance to test the choice without installed editors;
  // an empty function means the real search.
  auto look = lookPath ? lookPath : [](const std::string& name) { return proc::LookPath(name); };
  for (const char* editor : {"vim", "vi", "nano"}) {
    const std::string found = look(editor);
    if (!TrimSpace(found).empty()) return mcpEditConfigLaunch{found, {path}, editor, false};
  }
  mcpEditConfigLaunch open = VUSK_TRY(mcpOpenCommand(path));
  // Tells openMCPConfig that no terminal editor was found, which selects a different notice.
  open.systemDefault = true;
  return open;
}

}  // namespace vusk::chat

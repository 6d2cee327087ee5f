// The slash command dispatcher of the chat screen: the command word picks a built-in command,
// else a custom command or a skill of the controller; anything else is an unknown command and
// never reaches the model. Model switching lives here too: it rebuilds the controller on a task
// of its own and saves the choice only once the new controller holds the conversation.
#include <algorithm>

#include "internal/agent/listing.h"
#include "internal/base/strings.h"
#include "internal/cli/chat_tui.h"
#include "internal/cli/textfit.h"
#include "internal/cli/theme.h"
#include "internal/cli/view_helpers.h"
#include "internal/config/edit.h"
#include "internal/config/save.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/input.h"
#include "internal/tui/width.h"

namespace vusk::cli {

// The text is trimmed and passed through tui::Sanitize before it is painted, so a pasted control
// sequence is handled ahead of the colour codes added here. A blank line commits nothing.
void chatTUI::echoLocalCommand(const std::string& line) {
  const std::string t(TrimSpace(line));
  if (!t.empty()) commit(paint(activeCLITheme().faint, "  › " + tui::Sanitize(t)));
}

// Tests run from top to bottom and the first match returns, so a built-in name wins over a custom
// command or skill with the same name.
void chatTUI::runSlashCommand(const std::string& line) {
  const auto& M = i18n::M();
  // Only a space ends the word: "/model a/b" gives "/model", and a line without a space is taken
  // whole because find then returns npos. A leading space gives an empty word, which ends as an
  // unknown command.
  const std::string word(TrimSpace(std::string_view(line).substr(0, line.find(' '))));
  const std::vector<std::string> args = tokenizeArgs(line);
  // The cut is capped at the line's length because substr throws when it starts past the end.
  // "/remember  buy milk" leaves "buy milk".
  auto rest = [&](std::string_view cmd) { return std::string(TrimSpace(std::string_view(line).substr(std::min(line.size(), cmd.size())))); };
  // Matching and echoing are one step: by the time this returns true the line is already on the
  // screen. Commands compared with word directly, such as /quit and /resume, run without that
  // echo.
  auto echoed = [&](std::initializer_list<std::string_view> words) {
    if (std::find(words.begin(), words.end(), word) == words.end()) return false;
    echoLocalCommand(line);
    return true;
  };
  if (word == "/verbose") return toggleVerboseReasoning(true);
  if (word == "/quit" || word == "/exit") {
    if (host_) host_->quit();
    return;
  }
  if (echoed({"/todo"})) {
    todoArgs.clear();
    return notice(M.SlashTodoCleared);
  }
  if (echoed({"/diff-fold"})) {
    // Zero means folding is off. Switching back on sets diffFoldLimit, not whatever limit was in
    // force before.
    if (diffMaxLines != 0) {
      diffMaxLines = 0;
      return notice(M.DiffFoldDisabled);
    }
    diffMaxLines = diffFoldLimit;
    return notice(i18n::Sprintf(M.DiffFoldEnabledFmt, diffFoldLimit));
  }
  if (word == "/remember") {
    const std::string note = rest("/remember");
    if (note.empty()) return notice("nothing to remember");
    if (!ctrl) return notice("controller not ready");
    auto saved = ctrl->QuickAdd("project", note);
    return notice(saved.ok() ? "remembered → " + *saved : "memory: " + saved.error().Text());
  }
  if (echoed({"/model"})) return runModelSubcommand(args);
  if (echoed({"/tree"})) return showBranchTree();
  if (echoed({"/branch"})) return runBranchCommand(line);
  if (echoed({"/switch"})) return runSwitchCommand(line);
  if (word == "/resume") return runResumeCommand(args);
  if (echoed({"/rewind"})) return openRewind();
  if (echoed({"/clear"})) {
    // Nothing is cleared yet; this only raises the confirmation state.
    clearConfirm = 1;
    return;
  }
  if (echoed({"/new"})) {
    if (!ctrl) return notice("controller not ready");
    // The view is reset only after NewSession succeeds, so a failure leaves the shown conversation
    // in place.
    if (Status st = ctrl->NewSession(); !st.ok()) return notice(i18n::Sprintf("%s: %s", M.SlashNewFailed, st.error().Text()));
    resetFreshContextView(false);
    return notice(M.SlashNewDone);
  }
  if (echoed({"/mcp"})) return mcpCommand ? mcpCommand(*this, line) : notice(M.SlashUnavailable);
  if (echoed({"/skill", "/skills"})) return skillsCommand ? skillsCommand(*this, line) : notice(M.SlashUnavailable);
  if (echoed({"/hooks"})) return hooksCommand ? hooksCommand(*this, line) : notice(M.SlashUnavailable);
  if (echoed({"/reload-cmd"})) {
    if (!ctrl) return notice("controller not ready");
    if (ctrl->Running()) return notice("wait for the current turn to finish, then retry /reload-cmd");
    const size_t before = ctrl->Commands().size();
    Status st = ctrl->ReloadCommands(Context::Background());
    // Completion is refreshed before the status is looked at, so it follows the controller's
    // command list even when the reload reports an error.
    updateCompletion();
    if (!st.ok()) return notice("reload-cmd: " + st.error().Text());
    return notice(i18n::Sprintf("commands reloaded: %d → %d commands", static_cast<int>(before),
                                static_cast<int>(ctrl->Commands().size())));
  }
  // Commands whose screens come with later work: named, so that they never reach the model.
  static const std::vector<std::string_view> later = {
      "/compact", "/rename",
      "/provider", "/effort", "/language", "/reasoning-language", "/auto-plan", "/theme", "/memory",
      "/forget", "/migrate", "/migration", "/output-style", "/output-styles", "/sandbox", "/goal",
      "/paste-image", "/help"};
  if (std::find(later.begin(), later.end(), word) != later.end()) return notice(M.SlashUnavailable);
  // rfind with position 0 is a prefix test. Such names are answered here, before the controller is
  // asked for a custom command or a skill.
  if (word.rfind("/mcp__", 0) == 0) return notice(i18n::Sprintf("%s: %s", M.SlashUnknown, word));
  if (ctrl) {
    // A custom command is tried before a skill. The expanded body goes in as the first and last
    // arguments, the typed line as the two between them. With no controller both lookups are
    // skipped and the word is reported as unknown.
    if (auto body = ctrl->CustomCommand(line)) return startTurnWithRaw(*body, line, line, *body);
    if (auto body = ctrl->RunSkill(line)) return startTurnWithRaw(*body, line, line, *body);
  }
  notice(i18n::Sprintf("%s: %s", M.SlashUnknown, word));
}

// --- Models.

Status handOverConversation(control::SessionAPI& old, control::SessionAPI& next,
                            std::vector<provider::Message> history, const std::string& path) {
  // An existing path is kept, so the conversation continues in the same file. A new one is made
  // only when there is none and the next controller has a session directory; otherwise it stays
  // empty.
  std::string at = path;
  if (at.empty() && !next.SessionDir().empty()) at = agent::NewSessionPath(next.SessionDir(), next.Label());
  // The old controller is suspended before the next one receives the path, since both may name the
  // same file. If this fails, the next controller is released and the caller still holds the old
  // one.
  if (Status st = old.SuspendSessionPersistence(); !st.ok()) {
    next.ReleaseResources();
    return st;
  }
  // A failed adoption is rolled back: the old controller's persistence is activated again and the
  // next one is released. The error returned is the adoption's, even if the reactivation fails
  // too.
  if (Status st = next.AdoptHistory(std::move(history), at); !st.ok()) {
    (void)old.ActivateSessionPersistence();
    next.ReleaseResources();
    return st;
  }
  return Ok();
}

// The configuration is loaded on each call, and providers that are not configured are skipped. A
// load failure gives an empty list without a message.
std::vector<std::string> chatTUI::modelRefs() const {
  std::vector<std::string> out;
  auto cfgNow = loadChatConfig();
  if (!cfgNow.ok()) return out;
  for (const auto& p : cfgNow->Providers) {
    if (!p.Configured()) continue;
    for (const std::string& m : p.ChatModelList()) out.push_back(p.Name + "/" + m);
  }
  return out;
}

std::vector<std::string> chatTUI::providerNames() const {
  std::vector<std::string> out;
  auto cfgNow = loadChatConfig();
  if (!cfgNow.ok()) return out;
  for (const auto& p : cfgNow->Providers) {
    if (p.Configured()) out.push_back(p.Name);
  }
  return out;
}

void chatTUI::showModels() {
  // Loaded here as well as in modelRefs, because modelRefs hides a load error behind an empty
  // list.
  auto cfgNow = loadChatConfig();
  if (!cfgNow.ok()) return notice("model: " + cfgNow.error().Text());
  const int w = width > 0 ? width : 80;
  std::vector<std::string> lines = {viewHeader(i18n::M().ModelListHeader)};
  for (const std::string& ref : modelRefs()) {
    const std::string status = ref == modelRef ? "  " + viewStatus("active") : "";
    // The reference gets what the two-column indent and the status leave: at width 80 with a
    // status 8 columns wide, 70 columns. The floor of 1 keeps the width positive on a very narrow
    // screen.
    lines.push_back("  " + viewCompactText(ref, std::max(1, w - tui::StringWidth(status) - 2)) + status);
  }
  lines.push_back(viewHint(compactEnd("switch with /model <provider/model>", std::max(1, w - 2))));
  commit(Join(lines, "\n"));
}

// Writes the reference as `default_model` of the user file, through the one editing path that
// refuses a file it cannot read back.
void chatTUI::persistModel(const std::string& ref) {
  if (userConfigFile.empty()) return;
  // A failed save is only reported; the running session stays on the new model.
  Status st = config::EditFile(userConfigFile, [&ref](config::Config* c) { return config::SetDefaultModel(c, ref); });
  if (!st.ok()) return notice(i18n::Sprintf("model: persist failed: %s (ref=%s)", st.error().Text(), ref));
  notice(i18n::Sprintf("model: persisted (ref=%s, path=%s)", ref, userConfigFile));
}

void chatTUI::runModelSubcommand(const std::vector<std::string>& args) {
  const auto& M = i18n::M();
  // args[0] is the command word itself, so fewer than two entries means no reference was given.
  if (args.size() < 2) return showModels();
  const std::string ref = args[1];
  if (!buildController) return notice(M.ModelSwitchUnavailable);
  if (state == tuiRunning || (ctrl && ctrl->Running())) return notice(M.ModelSwitchBusy);
  if (ref == modelRef) return notice(i18n::Sprintf(M.ModelAlreadyOnFmt, ref));
  std::vector<provider::Message> carried;
  std::string path;
  if (ctrl) {
    // History and path are copied before the task starts, so the task does not touch the old
    // controller. A failed snapshot is reported but does not stop the switch.
    carried = ctrl->History();
    path = ctrl->SessionPath();
    if (Status st = ctrl->Snapshot(); !st.ok()) notice("model: snapshot failed: " + st.error().Text());
  }
  notice(i18n::Sprintf(M.ModelSwitchingFmt, ref));
  // This check must precede the pending flag: without a host no completion would run to lower it
  // again.
  if (!host_) return;
  modelSwitchPending = true;
  controllerBuilder build = buildController;
  // The work has two halves. The outer function builds the controller on the spawned task and
  // captures copies, not this; the function it returns receives the screen and makes every change
  // to its state.
  host_->spawn([build, ref, carried, path](const Context&) -> std::function<void(chatTUI&)> {
    auto built = build(ref);
    return [built, ref, carried, path](chatTUI& m) {
      // Lowered first, so that the early returns on failure cannot leave the switch pending.
      m.modelSwitchPending = false;
      if (!built.ok()) return m.notice("model: " + built.error().Text());
      std::shared_ptr<control::SessionAPI> next = *built;
      if (m.ctrl) {
        if (Status st = handOverConversation(*m.ctrl, *next, carried, path); !st.ok()) {
          return m.notice("model: " + st.error().Text());
        }
        // The replaced controller is kept, not closed here; chatREPL closes this list once the
        // program has ended.
        m.oldControllers.push_back(m.ctrl);
      }
      m.ctrl = next;
      // chatREPL uses this hook to point its signal task at the new controller, so a hang-up saves
      // the live conversation.
      if (m.onControllerChanged) m.onControllerChanged(m.ctrl);
      m.label = m.ctrl->Label();
      m.modelRef = ref;
      // Only now, with the conversation in the new controller, does the choice outlive the session.
      m.persistModel(ref);
      m.notice(i18n::Sprintf(i18n::M().ModelSwitchedFmt, m.label));
      m.fetchBalance();
      m.runStatusline();
    };
  });
}

}  // namespace vusk::cli

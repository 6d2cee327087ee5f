// The slash command dispatcher of the chat screen: the command word picks a built-in command,
// else a custom command or a skill of the controller; anything else is an unknown command and
// never reaches the model. Model switching lives here too: it rebuilds the controller on a task
// of its own and saves the choice only once the new controller holds the conversation.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/chat/view_helpers.h"
#include "internal/config/edit.h"
#include "internal/config/save.h"
#include "internal/control/controller.h"
#include "internal/control/goals.h"
#include "internal/control/management.h"
#include "internal/migration/rescue.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/sessionfile/listing.h"
#include "internal/tui/input.h"
#include "internal/tui/width.h"

namespace vusk::chat {

void chatTUI::echoLocalCommand(const std::string& line) {
  const std::string t(TrimSpace(line));
  if (!t.empty()) commit(paint(activeCLITheme().faint, "  › " + tui::Sanitize(t)));
}

void chatTUI::runSlashCommand(const std::string& line) {
  const auto& M = i18n::M();
  const std::string word(TrimSpace(std::string_view(line).substr(0, line.find(' '))));
  const std::vector<std::string> args = tokenizeArgs(line);
  auto rest = [&](std::string_view cmd) { return std::string(TrimSpace(std::string_view(line).substr(std::min(line.size(), cmd.size())))); };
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
  if (word.size() >= 6 && word.rfind("/mcp__", 0) == 0) return runMCPPrompt(line);
  if (echoed({"/model"})) return runModelSubcommand(args);
  if (echoed({"/tree"})) return showBranchTree();
  if (echoed({"/branch"})) return runBranchCommand(line);
  if (echoed({"/switch"})) return runSwitchCommand(line);
  if (word == "/resume") return runResumeCommand(args);
  if (echoed({"/rewind"})) return openRewind();
  if (echoed({"/clear"})) {
    clearConfirm = 1;
    return;
  }
  if (echoed({"/new"})) {
    if (!ctrl) return notice("controller not ready");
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
    updateCompletion();
    if (!st.ok()) return notice("reload-cmd: " + st.error().Text());
    return notice(i18n::Sprintf("commands reloaded: %d → %d commands", static_cast<int>(before),
                                static_cast<int>(ctrl->Commands().size())));
  }
  if (echoed({"/compact"})) return runCompactCommand(line);
  if (word == "/rename") return runRenameCommand(line);
  if (echoed({"/provider"})) return runProviderCommand(args);
  if (word == "/effort") return runEffortCommand(args);
  if (echoed({"/language"})) return runLanguageSubcommand(args);
  if (echoed({"/reasoning-language"})) return runReasoningLanguageCommand(args);
  if (echoed({"/auto-plan"})) return runAutoPlanCommand(args);
  if (echoed({"/theme"})) return runThemeCommand(line);
  if (echoed({"/memory"})) return showMemory();
  if (word == "/forget") return forgetMemory(rest("/forget"));
  if (echoed({"/migrate", "/migration"})) return runMigrateCommand();
  if (echoed({"/output-style", "/output-styles"})) return showOutputStyles();
  if (echoed({"/sandbox"})) return showSandboxStatus();
  if (word == "/goal") return runGoalCommand(line);
  if (word == "/paste-image") return pasteFromClipboard(true);
  if (echoed({"/help"})) return showHelp();
  if (ctrl) {
    if (auto body = ctrl->CustomCommand(line)) return startTurnWithRaw(*body, line, line, *body);
    if (auto body = ctrl->RunSkill(line)) return startTurnWithRaw(*body, line, line, *body);
  }
  notice(i18n::Sprintf("%s: %s", M.SlashUnknown, word));
}

// --- Small commands.

void chatTUI::runCompactCommand(const std::string& line) {
  if (!ctrl) return notice("controller not ready");
  const std::string focus(TrimSpace(std::string_view(line).substr(std::min(line.size(), std::string_view("/compact").size()))));
  if (!host_) return;
  // The controller held now is the one compacted, even if a switch replaces it meanwhile.
  std::shared_ptr<control::SessionAPI> c = ctrl;
  // Esc or the program's end stops it; a stopped compaction leaves the conversation as it was.
  spawnWait([c, focus](const Context& ctx) -> std::function<void(chatTUI&)> {
    Status st = c->Compact(ctx, focus);
    const bool stopped = !st.ok() && ctx.Done();
    return [st, c, stopped](chatTUI& m) {
      if (stopped) return m.notice(i18n::M().Cancelled);
      if (!st.ok()) return m.notice(i18n::Sprintf("%s: %s", i18n::M().SlashCompactFailed, st.error().Text()));
      (void)c->Snapshot();
    };
  });
}

void chatTUI::runGoalCommand(const std::string& line) {
  const auto& M = i18n::M();
  auto cmd = control::ParseGoalCommand(line);
  if (!ctrl) return notice("controller not ready");
  if (!cmd || cmd->Action == control::GoalCommandAction::Status) {
    echoLocalCommand(line);
    const std::string goal(TrimSpace(ctrl->Goal()));
    return notice(goal.empty() ? M.GoalEmpty : i18n::Sprintf(M.GoalCurrentFmt, goal));
  }
  if (cmd->Action == control::GoalCommandAction::Clear) {
    echoLocalCommand(line);
    ctrl->ClearGoal();
    return notice(M.GoalCleared);
  }
  planMode = false;
  ctrl->SetPlanMode(false);
  const char* mode = cmd->ResearchMode == control::GoalResearchMode::On    ? "on"
                     : cmd->ResearchMode == control::GoalResearchMode::Off ? "off"
                                                                           : "auto";
  ctrl->SetGoalWithResearchMode(cmd->Text, mode);
  ctrl->GoalStrict(cmd->Strict);
  notice(i18n::Sprintf(M.GoalSetFmt, control::ShortGoalForNotice(cmd->Text)));
  const std::string start(control::kGoalStartPrompt);
  startTurnWithRaw(start, line, line, start);
}

void chatTUI::runMigrateCommand() {
  migration::RunLegacyRescue([this](const migration::Notice& n) { notice(n.Text); }, control::LegacyConfigMigrator());
}

void chatTUI::runMCPPrompt(const std::string& line) {
  if (!ctrl || !host_) return notice("controller not ready");
  std::shared_ptr<control::SessionAPI> c = ctrl;
  // A server slow to answer holds neither the program once it quits nor the user who pressed Esc.
  spawnWait([c, line](const Context& ctx) -> std::function<void(chatTUI&)> {
    auto got = c->MCPPrompt(ctx, line);
    const bool stopped = !got.ok() && ctx.Done();
    return [got, line, stopped](chatTUI& m) {
      if (stopped) return m.notice(i18n::M().Cancelled);
      const std::string first = line.substr(0, line.find(' '));
      std::optional<Error> err;
      if (!got.ok()) err = got.error();
      else if (!*got) err = Error::New(i18n::Sprintf("%s: /%s", i18n::M().SlashUnknown, first.substr(1)));
      if (err) {
        return m.commit(wrapForViewport(i18n::M().ErrorPrefix + " " + tui::Sanitize(err->Text()), m.viewportWidth,
                                        activeCLITheme().warn));
      }
      if (TrimSpace(**got).empty()) return m.notice(i18n::M().SlashPromptEmpty);
      m.startTurnWithRaw(**got, line, line, **got);
    };
  });
}

// --- Models.

Status handOverConversation(control::SessionAPI& old, control::SessionAPI& next,
                            std::vector<provider::Message> history, const std::string& path) {
  std::string at = path;
  if (at.empty() && !next.SessionDir().empty()) at = sessionfile::NewSessionPath(next.SessionDir(), next.Label());
  if (Status st = old.SuspendSessionPersistence(); !st.ok()) {
    next.ReleaseResources();
    return st;
  }
  if (Status st = next.AdoptHistory(std::move(history), at); !st.ok()) {
    (void)old.ActivateSessionPersistence();
    next.ReleaseResources();
    return st;
  }
  // The conversation goes on under the new model: its commands keep their sandbox.
  auto* from = dynamic_cast<control::Controller*>(&old);
  auto* to = dynamic_cast<control::Controller*>(&next);
  if (from && to) to->CarrySandboxFrom(*from);
  return Ok();
}

// The model references ("provider/model") and names of the providers that need no key or have
// one, in configuration order; read once and kept until a command changes the configuration.
std::vector<std::string> chatTUI::modelRefs() {
  if (!configLists_) providerNames();
  return configLists_->first;
}

std::vector<std::string> chatTUI::providerNames() {
  if (configLists_) return configLists_->second;
  configLists_.emplace();
  auto cfgNow = loadChatConfig();
  if (!cfgNow.ok()) return {};
  for (const auto& p : cfgNow->Providers) {
    if (!p.Configured()) continue;
    configLists_->second.push_back(p.Name);
    for (const std::string& m : p.ChatModelList()) configLists_->first.push_back(p.Name + "/" + m);
  }
  return configLists_->second;
}

void chatTUI::showModels() {
  auto cfgNow = loadChatConfig();
  if (!cfgNow.ok()) return notice("model: " + cfgNow.error().Text());
  const int w = width > 0 ? width : 80;
  forgetConfigLists();
  std::vector<std::string> lines = {viewHeader(i18n::M().ModelListHeader)};
  for (const std::string& ref : modelRefs()) {
    const std::string status = ref == modelRef ? "  " + viewStatus("active") : "";
    lines.push_back("  " + viewCompactText(viewSafeLine(ref), std::max(1, w - tui::StringWidth(status) - 2)) + status);
  }
  lines.push_back(viewHint(compactEnd("switch with /model <provider/model>", std::max(1, w - 2))));
  commit(Join(lines, "\n"));
}

// Writes the reference as `default_model` of the user file, through the one editing path that
// refuses a file it cannot read back.
void chatTUI::persistModel(const std::string& ref) {
  if (userConfigFile.empty()) return;
  bool refused = false;
  Status st = config::EditFile(userConfigFile, [&ref, &refused](config::Config* c) {
    Status set = config::SetDefaultModel(c, ref);
    refused = !set.ok();
    return set;
  });
  if (!st.ok() && refused) return notice(i18n::Sprintf("model: persist refused: %s (ref=%s)", st.error().Text(), ref));
  if (!st.ok()) {
    return notice(i18n::Sprintf("model: persist save failed: %s (ref=%s, path=%s)", st.error().Text(), ref, userConfigFile));
  }
  notice(i18n::Sprintf("model: persisted (ref=%s, path=%s)", ref, userConfigFile));
}

void chatTUI::runModelSubcommand(const std::vector<std::string>& args) {
  const auto& M = i18n::M();
  if (args.size() < 2) return showModels();
  const std::string ref = args[1];
  if (!buildController) return notice(M.ModelSwitchUnavailable);
  if (state == tuiRunning || (ctrl && ctrl->Running())) return notice(M.ModelSwitchBusy);
  if (ref == modelRef) return notice(i18n::Sprintf(M.ModelAlreadyOnFmt, ref));
  notice(i18n::Sprintf(M.ModelSwitchingFmt, ref));
  rebuildController(ref, true);
}

bool chatTUI::installController(const std::shared_ptr<control::SessionAPI>& next,
                                const std::vector<provider::Message>& messages, const std::string& path) {
  if (ctrl) {
    if (Status st = handOverConversation(*ctrl, *next, messages, path); !st.ok()) {
      notice("model: " + st.error().Text());
      return false;
    }
    oldControllers.push_back(ctrl);
  }
  ctrl = next;
  if (onControllerChanged) onControllerChanged(ctrl);
  label = ctrl->Label();
  return true;
}

// Builds a controller for `ref` on a task of its own; on the update task the conversation moves
// over to it, and only then, for a model switch (`saveDefault`), is `ref` saved as the default
// model: a switch that failed leaves the file as it was.
void chatTUI::rebuildController(const std::string& ref, bool saveDefault) {
  std::vector<provider::Message> carried;
  std::string path;
  if (ctrl) {
    carried = ctrl->History();
    path = ctrl->SessionPath();
    if (Status st = ctrl->Snapshot(); !st.ok()) notice("model: snapshot failed: " + st.error().Text());
  }
  if (!host_) return;
  modelSwitchPending = true;
  controllerBuilder build = buildController;
  host_->spawn([build, ref, carried, path, saveDefault](const Context&) -> std::function<void(chatTUI&)> {
    auto built = build(ref);
    return [built, ref, carried, path, saveDefault](chatTUI& m) {
      m.modelSwitchPending = false;
      if (!built.ok()) return m.notice("model: " + built.error().Text());
      if (!m.installController(*built, carried, path)) return;
      m.modelRef = ref;
      m.forgetConfigLists();
      m.refreshEffortStatus();
      // Only now, with the conversation in the new controller, does the choice outlive the session.
      if (saveDefault) m.persistModel(ref);
      m.notice(i18n::Sprintf(i18n::M().ModelSwitchedFmt, m.label));
      m.fetchBalance();
      m.runStatusline();
    };
  });
}

}  // namespace vusk::chat

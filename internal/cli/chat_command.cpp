// The interactive chat entry: the chat flags, the session to resume, the controller, the chat
// screen and its program, the hang-up and termination signals (the conversation is saved, then
// the screen ends), and the closing of every controller the screen used.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/boot/assembly.h"
#include "internal/chat/chat_program.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/mcp_manager.h"
#include "internal/chat/skill_picker.h"
#include "internal/cli/entry.h"
#include "internal/cli/flags.h"
#include "internal/cli/menu.h"
#include "internal/cli/setup.h"
#include "internal/cli/signal_watch.h"
#include "internal/cli/terminal_io.h"
#include "internal/chat/theme.h"
#include "internal/config/effort.h"
#include "internal/config/paths.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/notify/notify.h"
#include "internal/sessionfile/listing.h"

namespace vusk::cli {

namespace {

constexpr size_t resumeListCap = 10;


// The session file chosen, or the exit code when none was.
std::pair<std::string, int> pickSessionToResume() {
  const auto& M = i18n::M();
  auto list = sessionfile::ListSessions(resolveCLISessionDir());
  if (!list.ok() || list->empty()) {
    std::fprintf(stderr, "%s\n", M.NoSessionToResume.c_str());
    return {"", 1};
  }
  if (!isTTY(STDIN_FILENO) || !isTTY(STDOUT_FILENO)) {
    std::fprintf(stderr, "%s\n", M.ResumeRequiresTTY.c_str());
    return {"", 1};
  }
  std::vector<menuItem> items;
  for (size_t i = 0; i < list->size() && i < resumeListCap; ++i) {
    const sessionfile::SessionInfo& s = (*list)[i];
    items.push_back({chat::pickTime(s.ModTime), i18n::Sprintf("%d turns · %s", s.Turns,
                                                        s.Preview.empty() ? "(no user message yet)" : s.Preview)});
  }
  auto picked = selectOne(M.PickSessionLabel, items);
  if (!picked.ok() || *picked < 0 || *picked >= static_cast<int>(items.size())) return {"", 1};
  return {(*list)[static_cast<size_t>(*picked)].Path, 0};
}

// The controller the screen holds now, for the signal task.
class currentController {
 public:
  void set(std::shared_ptr<control::SessionAPI> c) {
    std::lock_guard lock(mu_);
    c_ = std::move(c);
  }
  std::shared_ptr<control::SessionAPI> get() {
    std::lock_guard lock(mu_);
    return c_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<control::SessionAPI> c_;
};

}  // namespace

// The screen owns the terminal: a record written to standard error would tear its frame, so
// records go to a file in the product home while it runs (none at all when that cannot be had).
static void keepLogsOffTheScreen() {
  const std::string home = config::VUSKHomeDir();
  if (home.empty() || !log::LogToFile(config::JoinPath({home, "chat.log"})).ok()) log::SetLevel(log::Level::kOff);
}

int chatREPL(const std::vector<std::string>& args) {
  FlagSet fs("vusk");
  std::string& model = fs.String("model", "", "provider name (default: config default_model)");
  int& max_steps = fs.Int("max-steps", 0, "max tool-call rounds (0 = use config/default)");
  bool& cont = fs.Bool("continue", false, "resume the most recent saved session");
  bool& cont_short = fs.Bool("c", false, "shorthand for --continue");
  bool& resume = fs.Bool("resume", false, "list saved sessions and pick one to resume");
  bool& skip = fs.Bool("dangerously-skip-permissions", false,
                       "YOLO: auto-approve approval-gated tool calls this session; same runtime mode as Ctrl+Y");
  bool& yolo_alias = fs.Bool("yolo", false, "alias for --dangerously-skip-permissions");
  std::string& dir = fs.String("dir", "", "change to this directory first (project root); config, sandbox and file tools resolve from here");
  if (!fs.Parse(args).ok()) return 2;
  if (int rc = chdirTo(dir); rc != 0) return rc;
  const bool yolo = skip || yolo_alias;
  const auto& M = i18n::M();

  // Before any other task starts, so that only the watcher receives these signals.
  currentController current;
  // The running program, under its lock, so that the signal task never reaches one being torn down.
  std::mutex runningMu;
  chat::chatProgram* running = nullptr;
  std::atomic<bool> terminated{false};
  SignalWatch watch(
      [&] {
        terminated = true;
        if (auto c = current.get()) (void)c->Snapshot();
        std::lock_guard lock(runningMu);
        if (running) running->requestQuit();
      },
      {SIGHUP, SIGTERM});

  auto loaded = chat::loadChatConfig();
  if (loaded.ok()) chat::configureCLIThemeWithStyle(loaded->UITheme(), loaded->UIThemeStyle());
  const config::Config* cfg = loaded.ok() ? &*loaded : nullptr;

  std::string resumePath;
  if (resume) {
    auto [path, rc] = pickSessionToResume();
    if (rc != 0) return rc;
    resumePath = path;
  } else if (cont || cont_short) {
    auto list = sessionfile::ListSessions(resolveCLISessionDir());
    if (!list.ok() || list->empty()) {
      std::fprintf(stderr, "%s\n", M.NoSessionToResume.c_str());
      return 1;
    }
    resumePath = list->front().Path;
  }
  const std::string chosen = modelForResumePath(model, resumePath, cfg);

  auto queue = std::make_shared<chat::eventQueue>(chat::chatEventQueueCap);
  auto screenSink = std::make_shared<chat::eventSink>(queue, nullptr);
  event::SinkPtr sink = notify::WithNotifications(screenSink, cfg, newNotificationSender);

  auto built = setup(Context::Background(), chosen, max_steps, false, sink, "");
  if (!built.ok() && built.error().Has(boot::kErrUnknownModel) && isTTY(STDIN_FILENO) && isTTY(STDOUT_FILENO) &&
      config::SourcePathForRoot(".").empty()) {
    std::fprintf(stderr, "%s\n", M.ReconfigureOnUnknownModel.c_str());
    std::string path = config::userConfigPath();
    if (int rc = interactiveSetup(setupConsole{}, path.empty() ? "vusk.toml" : path, config::UserCredentialsPath()); rc != 0) {
      return rc;
    }
    built = setup(Context::Background(), chosen, max_steps, false, sink, "");
  }
  if (!built.ok()) {
    printErrorLine(built.error().Text());
    return 1;
  }
  std::shared_ptr<control::Controller> first = *built;
  current.set(first);
  auto closeAll = [&](const std::vector<std::shared_ptr<control::SessionAPI>>& old,
                      const std::shared_ptr<control::SessionAPI>& last) {
    // Turn tasks blocked on a full queue must get out before their controller can close.
    queue->Close();
    for (const auto& c : old) c->Close();
    if (last) last->Close();
  };

  if (!resumePath.empty()) {
    // A session the user chose that cannot be continued is an error, not a fresh start.
    auto s = loadResumableSession(resumePath);
    Status rs = s.ok() ? first->Resume(*s, resumePath) : Status(s.error());
    if (!rs.ok()) {
      // The detail goes to the screen's log file, the plain line to the terminal.
      keepLogsOffTheScreen();
      log::Warn("chat", "resume failed", {{"err", rs.error().Text()}});
      printErrorLine(control::ResumeFailureText(rs.error()));
      closeAll({}, first);
      return 1;
    }
  }
  first->EnsureSessionPath();

  std::string missing;
  auto again = chat::loadChatConfig();
  if (again.ok()) {
    Status valid = again->Validate(chosen.empty() ? again->DefaultModel : chosen);
    if (!valid.ok()) missing = valid.error().Text();
  }
  int width = termWidth(STDOUT_FILENO);
  if (width <= 0) width = 80;
  first->EnableInteractiveApproval();
  if (yolo) first->SetAutoApproveTools(true);

  chat::chatTUI m(first, missing, queue, width);
  m.userConfigFile = config::userConfigPath();
  if (again.ok()) {
    m.outputStyle = again->Agent.OutputStyle;
    m.statuslineCmd = again->Statusline.Command;
    m.showReasoning = again->UI.ShowReasoning;
    m.cfg = *again;
    const std::string ref = chosen.empty() ? again->DefaultModel : chosen;
    if (auto entry = again->ResolveModel(ref)) {
      m.modelRef = entry->Name + "/" + entry->Model;
      if (config::EffortCapabilityForEntry(&*entry).Supported) m.effortLevel = config::EffortDisplay(&*entry);
    }
  }
  m.buildController = [sink, max_steps, yolo](const std::string& ref) -> Result<std::shared_ptr<control::SessionAPI>> {
    auto c = setupQuiet(Context::Background(), ref, max_steps, false, sink, "");
    if (!c.ok()) return c.error();
    (*c)->EnableInteractiveApproval();
    if (yolo) (*c)->SetAutoApproveTools(true);
    return std::shared_ptr<control::SessionAPI>(*c);
  };

  m.mcpCommand = chat::runMCPSubcommand;
  m.skillsCommand = chat::runSkillSubcommand;
  m.hooksCommand = chat::runHooksSubcommand;
  m.onControllerChanged = [&current](const std::shared_ptr<control::SessionAPI>& c) { current.set(c); };
  if (m.nativeScrollback) chat::prepareNativeScrollback(stdout, m.bottomRows());
  Status st = Ok();
  {
    keepLogsOffTheScreen();
    chat::chatProgram prog(m);
    screenSink->setWake(prog.eventWaker());
    {
      std::lock_guard lock(runningMu);
      running = &prog;
    }
    if (!terminated.load()) st = prog.run(STDIN_FILENO, STDOUT_FILENO);
    {
      std::lock_guard lock(runningMu);
      running = nullptr;
    }
    screenSink->setWake(nullptr);
  }
  current.set(nullptr);
  closeAll(m.oldControllers, m.ctrl);
  if (!st.ok()) {
    printErrorLine(st.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace vusk::cli

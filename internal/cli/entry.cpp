/*
 * Turns the command line into one call of a subcommand and returns its exit code. Run settles the
 * language, checks the user's folders, migrates old settings where the command calls for it, loads
 * the configuration and then dispatches; later steps rely on earlier ones. The configuration it
 * loads for a one-shot run waits in a process-wide slot until loadStartConfigOnce takes it. setup
 * and setupQuiet build controllers along a shared path, one with an MCP migration first, the other
 * with its warnings silenced.
 */
#include "internal/cli/entry.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/strings.h"
#include "internal/cli/mcp.h"
#include "internal/boot/assembly.h"
#include "internal/cli/acp_command.h"
#include "internal/cli/config_command.h"
#include "internal/cli/bot_command.h"
#include "internal/cli/doctor_command.h"
#include "internal/cli/review.h"
#include "internal/cli/run.h"
#include "internal/cli/serve_command.h"
#include "internal/cli/setup.h"
#include "internal/cli/terminal_io.h"
#include "internal/chat/theme.h"
#include "internal/cli/upgrade.h"
#include "internal/config/load.h"
#include "internal/config/migrate.h"
#include "internal/config/paths.h"
#include "internal/config/upgrade.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/loginpath/loginpath.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"
#include "internal/tui/width.h"

namespace vusk::cli {
namespace {

// Writes by length, because a string_view need not end in a zero byte.
void Out(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// The empty name stands for a start without a command word, which opens the chat. A command
// outside the set, such as help, starts without moving old settings.
bool NeedsMigration(std::string_view cmd) {
  static const std::set<std::string_view> kMigrated = {
      "",   "acp",  "bot",   "chat",  "code",   "config", "doctor",
      "init", "mcp", "run", "serve", "setup", "update", "upgrade"};
  return kMigrated.count(cmd) > 0;
}

void ThemeWithoutProbe() { chat::withoutTerminalProbe([] { configureCLIThemeFromConfig(); }); }

// A null configuration means that none could be loaded; the theme then falls back to "auto" with
// no style.
void ThemeFrom(const config::Config* cfg) {
  if (cfg == nullptr) {
    chat::configureCLIThemeWithStyle("auto", "");
  } else {
    chat::configureCLIThemeWithStyle(cfg->UITheme(), cfg->UIThemeStyle());
  }
}

// The load made at the start, with the working folder it was made in.
struct StartConfig {
  std::string cwd;
  Result<config::Config> loaded;
};
// A single slot, created on first use. Keeping a second load replaces the first.
std::optional<StartConfig>& KeptStartConfig() {
  static std::optional<StartConfig> kept;
  return kept;
}

// Empty when the folder cannot be read. loadStartConfigOnce treats that as no match, as two
// failures would otherwise compare equal.
std::string WorkingFolder() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

// Run calls these two through variables, so a replacement can stand in for the chat or for the
// terminal check.
std::function<int(const std::vector<std::string>&)> runInteractiveSession = chatREPL;
std::function<bool()> cliIsInteractive = [] { return isInteractive(); };
notify::SenderFactory newNotificationSender;

void printErrorLine(std::string_view text) {
  // Errors quote what servers, files and the model sent; none of it may drive the terminal.
  std::string line = i18n::M().ErrorPrefix + " " + tui::Sanitize(text) + "\n";
  Out(stderr, line);
}

bool isDefaultInteractiveFlag(std::string_view arg) {
  static const std::set<std::string_view> kFlags = {
      "-c", "--dir", "--yolo", "--model", "--resume", "--continue", "--max-steps",
      "--dangerously-skip-permissions"};
  // Only the part before "=" is compared, so "--model=x" counts as "--model" while "--models=x"
  // does not.
  size_t eq = arg.find('=');
  return kFlags.count(eq == std::string_view::npos ? arg : arg.substr(0, eq)) > 0;
}

// A load failure is not reported here; the default theme is used.
void configureCLIThemeFromConfig() {
  auto cfg = config::LoadForRoot(".", false);
  ThemeFrom(cfg.ok() ? &*cfg : nullptr);
}

void configureCLIThemeForTTYOutput(const config::Config* cfg) {
  if (isTTY(STDOUT_FILENO)) {
    ThemeFrom(cfg);
  } else {
    chat::withoutTerminalProbe([cfg] { ThemeFrom(cfg); });
  }
}

// A failed load is kept too, so whoever takes it sees the same error without a second read.
void keepStartConfig(Result<config::Config> loaded) {
  KeptStartConfig() = StartConfig{WorkingFolder(), std::move(loaded)};
}

Result<config::Config> loadStartConfigOnce() {
  // The slot is emptied even when the kept load turns out not to fit, so a later call reads the
  // files again.
  std::optional<StartConfig> kept = std::exchange(KeptStartConfig(), std::nullopt);
  // The load was made for ".", so it holds only while the working folder is the same. After a
  // chdirTo in between, the new folder's configuration must be read.
  if (kept && !kept->cwd.empty() && kept->cwd == WorkingFolder()) return std::move(kept->loaded);
  return config::LoadForRoot(".", false);
}

void configureCLIThemeFromConfigForTTYOutput() {
  if (isTTY(STDOUT_FILENO)) {
    configureCLIThemeFromConfig();
  } else {
    ThemeWithoutProbe();
  }
}

std::string resolveCLISessionDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  std::string global = config::SessionDir();
  if (ec) return global;
  std::string project = config::ProjectSessionDir(cwd.string());
  // The project's folder wins when there is one and it differs from the global folder; in other
  // cases, an unreadable working folder included, sessions go to the global one.
  return !project.empty() && project != global ? project : global;
}

// An empty name means stay here and counts as success. A failure has already been printed when 2
// comes back, so the caller can simply exit with it.
int chdirTo(const std::string& dir) {
  if (dir.empty()) return 0;
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
  if (ec) {
    printErrorLine("chdir " + dir + ": " + ec.message());
    return 2;
  }
  return 0;
}

std::string modelForResumePath(const std::string& model, const std::string& resume_path,
                               const config::Config* cfg) {
  // A model named by the caller always wins, and without a session file there is nothing to look
  // up.
  if (!TrimSpace(model).empty() || TrimSpace(resume_path).empty()) return model;
  std::optional<std::string> recorded = sessionfile::LoadSessionModel(resume_path);
  // A recorded model is used only if the configuration still resolves it; if it was removed since,
  // the blank input is returned. With a null cfg the recorded name is taken unchecked.
  if (recorded && !recorded->empty() && (!cfg || cfg->ResolveModel(*recorded))) return *recorded;
  return model;
}

namespace {

boot::Options controllerOptions(const std::string& model, int max_steps, bool require_key, event::SinkPtr sink,
                                const std::string& system_prompt_override) {
  boot::Options o;
  o.Model = model;
  o.MaxSteps = max_steps;
  o.RequireKey = require_key;
  o.Sink = std::move(sink);
  o.SystemPromptOverride = system_prompt_override;
  return o;
}

Result<std::shared_ptr<control::Controller>> buildController(const Context& ctx, boot::Options o) {
  // Read at build time from the current folder, so any change of folder must come before this
  // call.
  o.SessionDir = resolveCLISessionDir();
  auto built = boot::Build(ctx, std::move(o));
  if (!built.ok()) return withMissingKeyHint(built.error());
  return built;
}

}  // namespace

Result<std::shared_ptr<control::Controller>> setup(const Context& ctx, const std::string& model,
                                                   int max_steps, bool require_key,
                                                   event::SinkPtr sink,
                                                   const std::string& system_prompt_override,
                                                   const std::string& tool_approval_mode) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) {
    // Done before the build. A failure is only a warning, and the controller is built all the
    // same; the step is skipped if the working folder cannot be read.
    auto mo = config::MigrateMCPToUserConfigOnUpgrade({cwd.string()});
    if (mo.error) Out(stderr, "warning: MCP config migration failed: " + mo.error->Text() + "\n");
  }
  boot::Options o = controllerOptions(model, max_steps, require_key, std::move(sink), system_prompt_override);
  o.ToolApprovalMode = tool_approval_mode;
  return buildController(ctx, std::move(o));
}

Result<std::shared_ptr<control::Controller>> setupQuiet(const Context& ctx, const std::string& model,
                                                        int max_steps, bool require_key, event::SinkPtr sink,
                                                        const std::string& system_prompt_override) {
  // Start-up warnings would write into the running chat screen; they are dropped. The stream
  // lives as long as the process, since controllers write to it while they live.
  static std::ostream* discard = new std::ostream(nullptr);
  boot::Options o = controllerOptions(model, max_steps, require_key, std::move(sink), system_prompt_override);
  // A stream without a buffer refuses each write quietly, so nothing reaches the terminal.
  o.Stderr = discard;
  return buildController(ctx, std::move(o));
}

Error withMissingKeyHint(const Error& err) {
  const auto* missing = err.Find<config::MissingKeyDetail>();
  // Errors without a named missing key pass through untouched.
  if (missing == nullptr || missing->Name.empty()) return err;
  const std::string hint = i18n::Sprintf(i18n::M().MissingKeyHintFmt, missing->Name,
                                         config::homeDisplayPath(config::UserCredentialsPath()));
  // The original error stays on as the cause and its code is carried over, so callers can still
  // tell what went wrong after the hint is added to the text.
  return Error::WithCause(err.Text() + hint, err, err.FirstCode());
}

int Run(const std::vector<std::string>& args, std::string_view version) {
  i18n::DetectLanguage("");
  if (Status places = config::CheckUserPlaces(); !places.ok()) {
    printErrorLine(places.error().Text());
    return 1;
  }
  std::string cmd = args.empty() ? "" : args[0];
  if (cmd == "--acp") cmd = "acp";
  // For "vusk --model x" the first argument is a flag, not a command. Clearing cmd sends it to the
  // chat, which below gets all of args; "vusk chat --model x" passes on only what follows "chat".
  if (!args.empty() && isDefaultInteractiveFlag(args[0])) cmd.clear();
  // The same in every language and with any settings: answered before they are read.
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    Out(stdout, "vusk " + std::string(version) + "\n");
    return 0;
  }

  // A run reuses the login shell's search path that an earlier run probed; when a start-up
  // file changed, this program probes it again in the background for the next run.
  if (const std::string cache = config::CacheDir(); !cache.empty()) {
    loginpath::SetKeptAnswersFile(cache + "/login-path");
    loginpath::SetBackgroundRefresher({{"/proc/self/exe", loginpath::kRefreshArgument}, {}});
  }
  // Comes before the load below, so that the load sees the migrated settings.
  if (NeedsMigration(cmd)) {
    config::MigrationOutcome mo = config::MigrateLegacyIfNeededForRoot(".");
    if (mo.error) Out(stderr, "warning: config migration failed: " + mo.error->Text() + "\n");
  }
  {
    Result<config::Config> start = config::LoadForRoot(".", false);
    if (start.ok() && !start->Language.empty()) i18n::DetectLanguage(start->Language);
    // Kept for a one-shot run, which reads the same configuration next (loadStartConfigOnce).
    if (cmd == "run") keepStartConfig(std::move(start));
  }
  const auto& M = i18n::M();
  // Only a start with no arguments asks for a terminal: without one it prints the usage and exits
  // with 0 instead of opening a chat.
  if (args.empty()) {
    if (cliIsInteractive()) return runInteractiveSession({});
    configureCLIThemeFromConfigForTTYOutput();
    Out(stdout, M.UsageBody);
    return 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd.empty()) return runInteractiveSession(args);
  if (cmd == "chat" || cmd == "code") return runInteractiveSession(rest);
  if (cmd == "run") return runAgent(rest);
  if (cmd == "serve") return serveCommand(rest);
  if (cmd == "review") {
    // Here and in the branches below, the theme is set before the command runs, so that its first
    // output already uses it.
    ThemeWithoutProbe();
    return reviewCommand(rest);
  }
  if (cmd == "bot") {
    ThemeWithoutProbe();
    return botCommand(rest, std::string(version));
  }
  if (cmd == "acp") {
    ThemeWithoutProbe();
    return acpCommand(rest, version);
  }
  if (cmd == "mcp") {
    ThemeWithoutProbe();
    return mcpCommand(rest);
  }
  if (cmd == "setup") {
    // Unlike its neighbours, setup may probe the terminal for the theme when stdout is one.
    configureCLIThemeFromConfigForTTYOutput();
    return setupConfig(rest);
  }
  if (cmd == "config") {
    ThemeWithoutProbe();
    return configCommand(rest);
  }
  if (cmd == "init") {
    ThemeWithoutProbe();
    return initHint();
  }
  if (cmd == "doctor") {
    ThemeWithoutProbe();
    return doctorCommand(rest, version);
  }
  if (cmd == "upgrade" || cmd == "update") {
    ThemeWithoutProbe();
    return upgradeCommand(rest, version);
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    Out(stdout, M.UsageBody);
    return 0;
  }
  // The complaint goes to stderr and the usage to stdout, with 2 as for other usage errors.
  Out(stderr, i18n::Sprintf(M.UnknownCommandFmt, cmd) + "\n\n");
  Out(stdout, M.UsageBody);
  return 2;
}

}  // namespace vusk::cli

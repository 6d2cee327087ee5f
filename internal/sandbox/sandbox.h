// The OS sandbox of shell commands and the choice of shell that runs them.
//
// Every shell command of the model and of the user goes through Command, which turns one
// command line into the argument vector of a process: the plain shell when the sandbox is off,
// the shell inside bubblewrap when it is enforced. Enforcement fails closed: when no sandbox
// runner can start here, Command returns ErrUnavailable and no vector, and the caller must run
// nothing. Inside the sandbox the whole file system is read-only except the write roots and the
// fixed writable folders, and the network is cut off unless the settings allow it.
//
// The sandbox holds for root too: it runs in a user namespace without any capability and in a
// PID namespace of its own, so no outside process can be seen or entered, and ending its first
// process ends everything inside. The temporary folder, /run and /dev/shm are private (empty
// tmpfs; write roots beneath them are bound back in), the support folder of the stored keys is
// covered whole, and no variable naming a host agent, bus or display is passed in.
//
//   auto [argv, sandboxed] = VUSK_TRY(sandbox::Command(spec, shell, "make test"));
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/proc/command.h"

namespace vusk::sandbox {

enum class ShellKind { ShellBash = 0, ShellPowerShell = 1 };
inline constexpr ShellKind ShellBash = ShellKind::ShellBash;
inline constexpr ShellKind ShellPowerShell = ShellKind::ShellPowerShell;

// "bash" or "powershell".
std::string String(ShellKind kind);

struct Shell {
  ShellKind Kind = ShellBash;
  // The executable; empty means the bare name "bash" or "powershell", found on the search path
  // when the process starts.
  std::string Path;

  // The argument vector of the shell alone for `command`, with Windows-style "nul"
  // redirections rewritten to the shell's null sink.
  std::vector<std::string> argv(std::string_view command) const;
  // Whether the shell parses `&&` and `||` (bash always; PowerShell 7 only).
  bool SupportsChaining() const;
};

// The sandbox settings of shell commands.
struct Spec {
  std::string Mode;                     // "enforce" switches the sandbox on
  std::vector<std::string> WriteRoots;  // writable besides the fixed folders
  bool Network = false;                 // false cuts the network off
  sandbox::Shell Shell;                 // the shell resolved for these settings
  // Files and folders sandboxed commands may not even read, besides the support folder that is
  // always hidden: each existing folder is covered by an empty read-only tmpfs, and a file by
  // covering its whole folder, so that replacing the file by rename cannot uncover it. Write
  // roots beneath a covered folder are bound back in.
  std::vector<std::string> HiddenPaths;

  bool enforce() const { return Mode == "enforce"; }
};

inline constexpr std::string_view kUnavailableCode = "SANDBOX_UNAVAILABLE";
inline constexpr std::string_view kUnavailableText =
    "SANDBOX_UNAVAILABLE: OS sandbox enforcement was requested but no supported sandbox runner "
    "is available";
// The error of an enforced command when no runner can start; carries kUnavailableCode.
Error ErrUnavailable();

struct CommandLine {
  std::vector<std::string> argv;
  bool sandboxed = false;
  // Kept until the process has ended (a background job's too): what keeps the places the
  // command may not create bound read-only, and the sandbox it runs in.
  std::shared_ptr<void> hold;
  // Set when the command runs in a session's kept sandbox: argv is then the shell's own,
  // started under a keeper by this host (proc::Command::keeper_host), with its environment
  // passed through InsideEnvironment.
  std::shared_ptr<proc::KeeperHost> host;
};

// The environment a command gets inside the sandbox, made from the one it would get outside:
// nothing naming the host's agents, buses or displays, and the private temporary folder.
std::vector<std::string> InsideEnvironment(std::vector<std::string> env);

// How long the sandbox lasts: until the command ends (everything it left behind ends with
// it), or until every process it started has ended (a background job).
enum class Lifetime { kCommand, kDescendants };

// The process for `command`: the plain shell vector when the mode is not "enforce"; otherwise
// the shell wrapped in the sandbox runner, or ErrUnavailable when the runner cannot start.
Result<CommandLine> Command(const Spec& spec, const Shell& shell, std::string_view command,
                            Lifetime lifetime = Lifetime::kCommand);
// Command with the runner's availability given instead of probed.
Result<CommandLine> CommandWithRunner(const Spec& spec, const Shell& shell,
                                      std::string_view command, bool runner_available,
                                      Lifetime lifetime = Lifetime::kCommand);

inline constexpr std::string_view kEndedText =
    "sandbox: the conversation this command belongs to has ended";

// The sandbox of one conversation's commands: enforced commands share one bubblewrap sandbox,
// kept while its plan holds (internal/sandbox/kept.h); a new plan's sandbox replaces it, and the
// old one ends once its running commands have. The places the commands may not create are made
// once and kept as long as the session. Where a kept sandbox cannot start, each command gets a
// sandbox of its own, as Command gives. Safe for use from several threads.
class Session {
 public:
  Session();
  // Ends as End does.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Command for this session's commands.
  Result<CommandLine> Command(const Spec& spec, const Shell& shell, std::string_view command,
                              Lifetime lifetime = Lifetime::kCommand);
  // The same with the runner's availability given instead of probed.
  Result<CommandLine> CommandWithRunner(const Spec& spec, const Shell& shell,
                                        std::string_view command, bool runner_available,
                                        Lifetime lifetime = Lifetime::kCommand);
  // Ends the kept sandbox now with every process in it, running commands, daemons and
  // background jobs included; later commands are refused with kEndedText. For the end of a
  // conversation: nothing of it may reach the next one.
  void End();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline constexpr std::string_view kBwrapPath = "/usr/bin/bwrap";

// Whether the sandbox runner can be used here. Probed once per process: bwrap must be
// /usr/bin/bwrap (after resolving links), a root-safe executable (not group- or other-
// writable), and must actually start a sandbox with the options Command uses.
bool Available();

// The runner check without the cache, for a given runner path; `probe` runs the trial sandbox
// (tests pass a stub to check the file rules alone).
bool RunnerUsable(const std::string& found_path, const std::function<bool()>& probe,
                  std::string_view required_path = kBwrapPath);

// The folders where sandboxed commands may write: the roots, then the fixed folders ("/dev",
// "/tmp", "/private/tmp", "/private/var/folders", $TMPDIR or "/tmp", and under the home folder
// "Library/Caches", ".cache", ".npm", ".cargo", "go"), made absolute, links resolved where they
// exist, empty entries and repeats dropped.
std::vector<std::string> writeAllowDirs(const std::vector<std::string>& roots);
// The same with the temporary folder and home folder given (empty: unset / unknown).
std::vector<std::string> writeAllowDirsWith(const std::vector<std::string>& roots,
                                            const std::string& tmpdir, const std::string& home);

// The rendered sandbox profile of the settings (kept for the record and for reports; the
// bubblewrap argument list is what runs).
std::string seatbeltProfile(const Spec& spec);
// A profile string literal: quotes around, backslashes doubled, quotes escaped.
std::string sbplString(std::string_view text);

// The bubblewrap argument vector that runs `inner` under the settings' policy. With
// `private_network` a sandbox whose network is allowed still gets a namespace of its own, with
// the resolver of the translator that connects it (private_net.h).
std::vector<std::string> BwrapArgv(const Spec& spec, const std::vector<std::string>& inner,
                                   bool private_network = false);

// The hooks ResolveShell works with, so that tests can stand in for the platform.
struct ShellPlatform {
  std::string os;  // "linux", "darwin", "windows"
  std::function<std::string(const std::string&)> look_path;  // "" when not found
  std::function<bool(const std::string&)> file_exists;        // exists and is no folder
  std::function<std::vector<std::string>()> bash_candidates;
  std::function<std::vector<std::string>()> powershell_candidates;
  std::function<bool(const std::string&)> bash_runs;
  std::function<bool(const std::string&)> is_wsl_launcher;
};
ShellPlatform DefaultShellPlatform();

// The shell for the configuration's `prefer` and `path`; never fails. Warnings go to `warn`
// when it is not null.
Shell ResolveShell(std::string_view prefer, std::string_view path, std::ostream* warn);
Shell ResolveShellWith(const ShellPlatform& platform, std::string_view prefer,
                       std::string_view path, std::ostream* warn);

// proc::LookPath: the first executable regular file named `name` along $PATH, skipping empty and
// relative entries (or `name` itself when it holds a slash and is executable); "" when none.
std::string LookPath(const std::string& name);

}  // namespace vusk::sandbox

#include "internal/sandbox/sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/config/mcpjson.h"
#include "internal/proc/command.h"
#include "internal/sandbox/bwrap_fixture.h"
#include "internal/sandbox/masks.h"
#include "internal/sandbox/trial_cache.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::sandbox {
namespace {

namespace fs = std::filesystem;

TEST(SandboxShell, ArgvRewritesNulRedirections) {
  struct Case {
    ShellKind kind;
    std::string command;
    std::string want;
  };
  const Case cases[] = {
      {ShellBash, "echo hi 2>NUL", "echo hi 2>/dev/null"},
      {ShellBash, "cat x >> nul; y", "cat x >>/dev/null; y"},
      {ShellBash, "a >nul|b &>Nul)", "a >/dev/null|b &>/dev/null)"},
      {ShellBash, "echo 'x > nul '", "echo 'x >/dev/null '"},
      {ShellBash, "echo > nullify", "echo > nullify"},
      {ShellBash, "echo nul", "echo nul"},
      {ShellPowerShell, "dir 2> nul", "dir 2>$null"},
  };
  for (const Case& c : cases) {
    Shell shell{c.kind, ""};
    std::vector<std::string> argv = shell.argv(c.command);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.back().substr(argv.back().size() - c.want.size()), c.want) << c.command;
  }
}

TEST(SandboxShell, ArgvPerKind) {
  EXPECT_EQ(Shell({ShellBash, ""}).argv("ls"), (std::vector<std::string>{"bash", "-c", "ls"}));
  EXPECT_EQ(Shell({ShellBash, "/bin/bash"}).argv(" "),
            (std::vector<std::string>{"/bin/bash", "-c", " "}));
  EXPECT_EQ(Shell({ShellPowerShell, ""}).argv("ls"),
            (std::vector<std::string>{
                "powershell", "-NoProfile", "-NonInteractive", "-Command",
                "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;ls"}));
  EXPECT_EQ(String(ShellBash), "bash");
  EXPECT_EQ(String(ShellPowerShell), "powershell");
}

TEST(SandboxShell, SupportsChaining) {
  struct Case {
    Shell shell;
    bool want;
  };
  const Case cases[] = {
      {{ShellBash, ""}, true},
      {{ShellPowerShell, R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"}, false},
      {{ShellPowerShell, R"(C:\Program Files\PowerShell\7\PWSH.EXE)"}, true},
      {{ShellPowerShell, "/usr/bin/pwsh"}, true},
      {{ShellPowerShell, ""}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.shell.SupportsChaining(), c.want) << c.shell.Path;
}

TEST(SandboxProfile, WriteDirsResolveLinksAndDropRepeats) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "real/proj");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  const std::string home = (tmp / "home").string();
  fs::create_directories(home + "/.cache");
  std::vector<std::string> dirs = writeAllowDirsWith(
      {(tmp / "link/proj").string(), "", (tmp / "missing/../new").string(), "/tmp"}, "", home);
  std::vector<std::string> want = {
      (tmp / "real/proj").string(),
      (tmp / "new").string(),  // does not exist: kept in its absolute, cleaned form
      fs::canonical("/tmp").string(),  // the fixed /tmp and $TMPDIR fallback repeat it
      "/dev",
  };
  for (const char* fixed : {"/private/tmp", "/private/var/folders"}) {
    if (std::find(want.begin(), want.end(), fixed) == want.end()) want.push_back(fixed);
  }
  for (const char* sub : {"/Library/Caches", "/.cache", "/.npm", "/.cargo", "/go"}) {
    want.push_back(home + sub);
  }
  EXPECT_EQ(dirs, want);
}

TEST(SandboxProfile, RenderedProfile) {
  testing::EnvOverride tmpdir("TMPDIR", std::nullopt);
  testing::EnvOverride home("HOME", std::nullopt);
  Spec spec;
  spec.Mode = "enforce";
  spec.WriteRoots = {"/nonexistent/a\"b\\c"};
  std::string want =
      "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n"
      "    (subpath \"/nonexistent/a\\\"b\\\\c\")\n"
      "    (subpath \"/dev\")\n"
      "    (subpath \"/tmp\")\n"
      "    (subpath \"/private/tmp\")\n"
      "    (subpath \"/private/var/folders\")\n"
      ")\n";
  EXPECT_EQ(seatbeltProfile(spec), want + "(deny network*)\n");
  spec.Network = true;
  EXPECT_EQ(seatbeltProfile(spec), want);
  EXPECT_EQ(sbplString("a\"b\\"), "\"a\\\"b\\\\\"");
}

TEST(SandboxCommand, ModeOffRunsPlainAndEnforceFailsClosed) {
  Spec spec;
  Shell bash{ShellBash, "/bin/bash"};
  for (const char* mode : {"off", "", "Enforce"}) {
    spec.Mode = mode;
    auto line = CommandWithRunner(spec, bash, "echo hi", false);
    ASSERT_TRUE(line.ok()) << mode;
    EXPECT_FALSE(line->sandboxed);
    EXPECT_EQ(line->argv, (std::vector<std::string>{"/bin/bash", "-c", "echo hi"}));
  }
  spec.Mode = "enforce";
  auto line = CommandWithRunner(spec, bash, "echo hi", false);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().Text(),
            "SANDBOX_UNAVAILABLE: OS sandbox enforcement was requested but no supported sandbox "
            "runner is available");
  EXPECT_TRUE(line.error().Has(kUnavailableCode));

  line = CommandWithRunner(spec, bash, "echo hi", true);
  ASSERT_TRUE(line.ok());
  EXPECT_TRUE(line->sandboxed);
  EXPECT_EQ(line->argv.front(), "/usr/bin/bwrap");
  EXPECT_EQ(std::vector<std::string>(line->argv.end() - 4, line->argv.end()),
            (std::vector<std::string>{"--", "/bin/bash", "-c", "echo hi"}));
}

TEST(SandboxRunner, OnlyTheSystemBwrapIsAccepted) {
  if (!fs::exists(kBwrapPath)) GTEST_SKIP() << "bubblewrap is not installed";
  testing::TempDir tmp;
  fs::create_symlink(kBwrapPath, tmp / "bwrap-link");
  fs::copy_file(kBwrapPath, tmp / "bwrap-copy");
  fs::permissions(tmp / "bwrap-copy", fs::perms::owner_all);
  auto yes = [] { return true; };
  EXPECT_TRUE(RunnerUsable(std::string(kBwrapPath), yes));
  EXPECT_TRUE(RunnerUsable((tmp / "bwrap-link").string(), yes));
  EXPECT_FALSE(RunnerUsable((tmp / "bwrap-copy").string(), yes));
  EXPECT_FALSE(RunnerUsable("", yes));
  EXPECT_FALSE(RunnerUsable(std::string(kBwrapPath), [] { return false; }));
  // At the required place, a runner that others could rewrite is refused too.
  const std::string copy = (tmp / "bwrap-copy").string();
  EXPECT_TRUE(RunnerUsable(copy, yes, copy));
  for (fs::perms loose : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(copy, fs::perms::owner_all | loose);
    EXPECT_FALSE(RunnerUsable(copy, yes, copy));
  }
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(RunnerUsable(copy, yes, copy));  // not executable
}

TEST(SandboxLookPath, SkipsTheCurrentFolder) {
  testing::TempDir tmp;
  fs::path fake = tmp.Write("bash", "#!/bin/sh\n");
  fs::permissions(fake, fs::perms::owner_all);
  fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  {
    testing::EnvOverride path("PATH", ":/nonexistent");
    EXPECT_EQ(LookPath("bash"), "");
    EXPECT_EQ(LookPath(fake.string()), fake.string());
  }
  {
    testing::EnvOverride path("PATH", "/nonexistent:" + tmp.path().string());
    EXPECT_EQ(LookPath("bash"), fake.string());
  }
  fs::current_path(cwd);
}

ShellPlatform FakePlatform(std::map<std::string, std::string> on_path,
                           std::vector<std::string> files, std::string os = "linux") {
  ShellPlatform p;
  p.os = os;
  p.look_path = [on_path](const std::string& name) {
    auto it = on_path.find(name);
    return it == on_path.end() ? std::string() : it->second;
  };
  p.file_exists = [files](const std::string& path) {
    return std::find(files.begin(), files.end(), path) != files.end();
  };
  p.bash_candidates = [] { return std::vector<std::string>{R"(C:\Git\bin\bash.exe)"}; };
  p.powershell_candidates = [] {
    return std::vector<std::string>{R"(C:\PS\7\pwsh.exe)", R"(C:\WinPS\powershell.exe)"};
  };
  p.bash_runs = [](const std::string&) { return true; };
  p.is_wsl_launcher = [](const std::string& path) { return path == R"(C:\Windows\bash.exe)"; };
  return p;
}

TEST(SandboxResolveShell, Table) {
  const std::string kNotFound = "but that shell was not found; using auto-detection\n";
  struct Case {
    std::string name;
    ShellPlatform platform;
    std::string prefer, path;
    Shell want;
    std::string warning;
  };
  const Case cases[] = {
      {"bash on the path, prefer with blanks", FakePlatform({{"bash", "/bin/bash"}}, {}),
       "  Bash ", "", {ShellBash, "/bin/bash"}, ""},
      {"auto", FakePlatform({{"bash", "/usr/bin/bash"}}, {}), "auto", "",
       {ShellBash, "/usr/bin/bash"}, ""},
      {"unknown preference", FakePlatform({{"bash", "/bin/bash"}}, {}), "zsh", "",
       {ShellBash, "/bin/bash"},
       "warning: [tools.shell] prefer=\"zsh\" is not recognised (use auto/bash/powershell); "
       "using auto-detection\n"},
      {"bash with a path", FakePlatform({{"bash", "/bin/bash"}}, {"/opt/bash"}), "bash",
       "/opt/bash", {ShellBash, "/opt/bash"}, ""},
      {"no bash at all", FakePlatform({}, {}), "bash", "", {ShellBash, ""},
       "warning: [tools.shell] prefer=\"bash\" " + kNotFound},
      {"pwsh missing falls back to bash", FakePlatform({{"bash", "/bin/bash"}}, {}), "pwsh",
       "", {ShellBash, "/bin/bash"}, "warning: [tools.shell] prefer=\"pwsh\" " + kNotFound},
      {"pwsh from the candidates",
       FakePlatform({{"powershell", "C:\\ps.exe"}}, {R"(C:\PS\7\pwsh.exe)"}, "windows"), "pwsh",
       "", {ShellPowerShell, R"(C:\PS\7\pwsh.exe)"}, ""},
      {"powershell first for PowerShell",
       FakePlatform({{"powershell", "C:\\ps.exe"}}, {R"(C:\PS\7\pwsh.exe)"}, "windows"),
       "PowerShell", "", {ShellPowerShell, "C:\\ps.exe"}, ""},
      {"windows launcher is skipped",
       FakePlatform({{"bash", R"(C:\Windows\bash.exe)"}}, {R"(C:\Git\bin\bash.exe)"}, "windows"),
       "", "", {ShellBash, R"(C:\Git\bin\bash.exe)"}, ""},
      {"windows without bash takes PowerShell",
       FakePlatform({}, {R"(C:\WinPS\powershell.exe)"}, "windows"), "", "",
       {ShellPowerShell, R"(C:\WinPS\powershell.exe)"}, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream warn;
    Shell got = ResolveShellWith(c.platform, c.prefer, c.path, &warn);
    EXPECT_EQ(got.Kind, c.want.Kind) << c.name;
    EXPECT_EQ(got.Path, c.want.Path) << c.name;
    EXPECT_EQ(warn.str(), c.warning) << c.name;
  }
  // Without a warning stream nothing is written and the fallback still happens.
  EXPECT_EQ(ResolveShellWith(FakePlatform({}, {}), "fish", "", nullptr).Path, "");
}

struct Ran {
  int code = -1;
  std::string out;  // stdout and stderr
};

// Starts `command` with bash under the sandbox (behind `prefix`, e.g. a change of user), with
// stdout and stderr on one pipe.
// A started sandboxed command and what keeps its protected places bound.
struct SandboxedCommand : proc::Command {
  using proc::Command::Command;
  std::shared_ptr<void> hold;
};

std::unique_ptr<SandboxedCommand> StartSandboxed(const Spec& spec, const std::string& command,
                                              const std::vector<std::string>& prefix = {},
                                              std::optional<std::vector<std::string>> env = {}) {
  auto line = Command(spec, Shell{ShellBash, "/bin/bash"}, command);
  EXPECT_TRUE(line.ok());
  if (!line.ok()) return nullptr;
  EXPECT_TRUE(line->sandboxed);
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), line->argv.begin(), line->argv.end());
  auto cmd = std::make_unique<SandboxedCommand>(
      argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd->hold = std::move(line->hold);
  cmd->env = std::move(env);
  cmd->stdin_mode = proc::Stdio::kNull;
  cmd->stdout_mode = proc::Stdio::kPipe;
  cmd->stderr_mode = proc::Stdio::kToStdout;
  EXPECT_TRUE(cmd->Start().ok());
  return cmd;
}

// Reads the command's output to its end and reaps it.
Ran Finish(proc::Command& cmd) {
  Ran ran;
  char buf[4096];
  for (;;) {
    ssize_t n = read(cmd.StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.out.append(buf, static_cast<size_t>(n));
  }
  auto status = cmd.Wait();
  ran.code = status.ok() ? status->code : -1;
  return ran;
}

Ran RunSandboxedOut(const Spec& spec, const std::string& command,
                    const std::vector<std::string>& prefix = {},
                    std::optional<std::vector<std::string>> env = {}) {
  auto cmd = StartSandboxed(spec, command, prefix, std::move(env));
  return cmd ? Finish(*cmd) : Ran{};
}

// Runs `command` with bash under the sandbox; returns the exit code.
int RunSandboxed(const Spec& spec, const std::string& command) {
  return RunSandboxedOut(spec, command).code;
}

// The prefix that runs the sandbox as the unprivileged user "nobody", when this machine allows
// it (running as root, with a working setpriv and a sandbox that starts for that user).
std::optional<std::vector<std::string>> AsNobody() {
  if (geteuid() != 0) return std::nullopt;
  const std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--"};
  if (!fs::exists(prefix[0])) return std::nullopt;
  Spec plain;
  plain.Mode = "enforce";
  if (RunSandboxedOut(plain, "true", prefix).code != 0) return std::nullopt;
  return prefix;
}

// A folder outside every fixed writable place (not under /tmp, $TMPDIR or the caches).
struct OutsideDir {
  OutsideDir() {
    std::string tmpl = "/var/tmp/vusk-sandbox-test-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~OutsideDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

// A listening unix socket at a path; closed and removed at the end.
struct PathListener {
  explicit PathListener(std::string at) : path(std::move(at)) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         listen(fd, 8) == 0;
  }
  ~PathListener() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  std::string path;
  int fd = -1;
  bool ok = false;
};

using SandboxBwrap = BwrapFixture;

TEST_F(SandboxBwrap, WritesOnlyInsideTheRoots) {
  // Outside every fixed writable place (not under /tmp, $TMPDIR or the caches): a write root
  // and its sibling.
  std::string base = "/var/tmp/vusk-sandbox-test-XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  const std::string root = base + "/root";
  const std::string outside = base + "/outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  spec_.WriteRoots.push_back(root);
  EXPECT_EQ(RunSandboxed(spec_, "touch " + root + "/inside"), 0);
  EXPECT_TRUE(fs::exists(root + "/inside"));
  EXPECT_EQ(RunSandboxed(spec_, "touch " + (workspace_ / "inside").string()), 0);
  EXPECT_NE(RunSandboxed(spec_, "touch " + outside + "/x"), 0);
  EXPECT_FALSE(fs::exists(outside + "/x"));
  EXPECT_NE(RunSandboxed(spec_, "touch /etc/vusk-sandbox-probe"), 0);
  EXPECT_FALSE(fs::exists("/etc/vusk-sandbox-probe"));
  // Reading stays allowed everywhere, and the null device works.
  EXPECT_EQ(RunSandboxed(spec_, "cat /etc/hostname >/dev/null && ls " + outside), 0);
  fs::remove_all(base);
}

TEST_F(SandboxBwrap, NoCapabilityAndNoWayOutAsRootOrNot) {
  OutsideDir out;
  ASSERT_FALSE(out.path.empty());
  const std::string o = out.path;
  const std::string ws = workspace_.path().string();
  ASSERT_EQ(testing::ReadFile(workspace_.Write("mine", "m")), "m");
  std::ofstream(o + "/theirs") << "t";
  // The unprivileged run must be able to reach the workspace and the home's caches at all.
  fs::permissions(workspace_.path(), fs::perms::all);
  testing::EnvOverride home("HOME", ws);
  struct Case {
    std::string name, command;
    bool succeeds;
  };
  const Case cases[] = {
      {"no capability", "grep -Eq '^CapEff:[[:space:]]+0+$' /proc/self/status", true},
      {"remount", "mount -o remount,rw /", false},
      {"bind remount", "mount -o remount,bind,rw / ; touch " + o + "/remount", false},
      {"first process's root", "touch /proc/1/root" + o + "/pid1", false},
      {"parent's root", "touch /proc/$PPID/root" + o + "/ppid", false},
      {"only own processes", "test $(ls -d /proc/[0-9]* | wc -l) -lt 8 && test ! -e /proc/" +
                                 std::to_string(getpid()),
       true},
      {"hard link in", "ln " + o + "/theirs " + ws + "/theirs-link", false},
      {"hard link out", "ln " + ws + "/mine " + o + "/mine-link", false},
      {"new user namespace", "unshare -Ur true", false},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> users = {{"root", {}}};
  if (auto nobody = AsNobody()) {
    users.push_back({"nobody", *nobody});
  } else {
    std::cout << "the unprivileged run is not possible here\n";
  }
  for (const auto& [user, prefix] : users) {
    for (const Case& c : cases) {
      Ran ran = RunSandboxedOut(spec_, c.command, prefix);
      EXPECT_EQ(ran.code == 0, c.succeeds) << user << ": " << c.name << "\n" << ran.out;
    }
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(o)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"theirs"});
}

TEST_F(SandboxBwrap, SupportFolderStaysHiddenWhenTheKeysFileIsReplaced) {
  const fs::path state = workspace_ / "state";
  testing::EnvOverride state_home("BRIMLOW_STATE_HOME", state.string());
  const fs::path keys = workspace_.Write("state/.env", "DEEPSEEK_API_KEY=sk-old\n");
  fs::create_directories(state / "sessions");
  // A write root beneath the hidden folder stays usable.
  spec_.WriteRoots.push_back((state / "sessions").string());
  // A hidden file hides its whole folder too.
  const fs::path other = workspace_.Write("keys/a.key", "sk-other");
  spec_.HiddenPaths = {other.string(), (workspace_ / "missing").string()};
  const std::string ws = workspace_.path().string();
  const std::string script =
      "cat " + keys.string() + " " + other.string() + "; touch " + (state / "sessions/ok").string() +
      "; echo x > " + keys.string() + "; : > " + ws + "/ready; end=$((SECONDS + 60)); while [ $SECONDS -lt $end ]; do [ -e " +
      ws + "/go ] && break; sleep 0.025; done; cat " + keys.string() + "; ls -A " +
      state.string();
  auto cmd = StartSandboxed(spec_, script);
  ASSERT_TRUE(cmd);
  (void)::vusk::testing::WaitUntil([&] { return fs::exists(workspace_ / "ready"); });
  ASSERT_TRUE(fs::exists(workspace_ / "ready"));
  // Replaced the way the key store writes it: a new file renamed over the old.
  workspace_.Write("state/.env.new", "DEEPSEEK_API_KEY=sk-new\n");
  fs::rename(state / ".env.new", keys);
  std::ofstream(workspace_ / "go").flush();
  Ran ran = Finish(*cmd);
  for (const char* key : {"sk-old", "sk-new", "sk-other"}) {
    EXPECT_EQ(ran.out.find(key), std::string::npos) << ran.out;
  }
  EXPECT_NE(ran.out.find("sessions"), std::string::npos) << ran.out;
  EXPECT_TRUE(fs::exists(state / "sessions/ok"));
  EXPECT_EQ(testing::ReadFile(keys), "DEEPSEEK_API_KEY=sk-new\n");
}

// A hidden folder inside another (a case folder kept inside another case's, a session folder
// under the support folder) is hidden with it, and the command still starts.
TEST_F(SandboxBwrap, AHiddenFolderInsideAnotherIsHiddenWithIt) {
  const fs::path inner = workspace_.Write("cases/甲案/乙案/身份证.txt", "公民身份号码 330106198503124621\n");
  spec_.HiddenPaths = {(workspace_ / "cases/甲案").string(), inner.parent_path().string()};
  Ran ran = RunSandboxedOut(spec_, "cat '" + inner.string() + "'; echo $((4000+444))");
  EXPECT_NE(ran.out.find("4444"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("330106198503124621"), std::string::npos) << ran.out;
}

// The import leaves an older key file where it was; its folder is hidden as well.
TEST_F(SandboxBwrap, OlderKeyFilesAreHiddenToo) {
  testing::EnvOverride state_home("BRIMLOW_STATE_HOME", (workspace_ / "state").string());
  testing::EnvOverride xdg("XDG_CONFIG_HOME", (workspace_ / "xdg").string());
  const fs::path old_keys = workspace_.Write("xdg/vusk/credentials", "OPENAI_API_KEY=sk-legacy\n");
  Ran ran = RunSandboxedOut(spec_, "cat " + old_keys.string() + "; ls " +
                                       (workspace_ / "xdg").string());
  EXPECT_EQ(ran.out.find("sk-legacy"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("vusk"), std::string::npos) << ran.out;  // the folder itself is there
}

// The caches stay writable for builds, but not what the user's own shell runs from them later.
TEST_F(SandboxBwrap, WhatRunsOutsideIsReadOnlyInTheCaches) {
  const fs::path home = workspace_ / "home";
  testing::EnvOverride home_env("HOME", home.string());
  testing::EnvOverride cache_env("XDG_CACHE_HOME", (home / ".cache").string());
  for (const char* dir : {".cargo/bin", ".cargo/registry", "go/bin", "go/pkg", ".cache/vusk/mcp"}) {
    fs::create_directories(home / dir);
  }
  workspace_.Write("home/.cargo/env", "export PATH=\"$HOME/.cargo/bin:$PATH\"\n");
  workspace_.Write("home/.cargo/config.toml", "");
  struct Case {
    const char* rel;
    bool writable;
  };
  const Case cases[] = {
      {".cargo/registry/x", true}, {"go/pkg/x", true},        {".cache/other", true},
      {".cargo/env", false},       {".cargo/bin/cargo-x", false}, {".cargo/config.toml", false},
      {"go/bin/x", false},         {".cache/vusk/mcp/x.json", false},
  };
  for (const Case& c : cases) {
    const std::string path = (home / c.rel).string();
    EXPECT_EQ(RunSandboxed(spec_, "echo planted >> " + path) == 0, c.writable) << c.rel;
  }
  EXPECT_EQ(testing::ReadFile(home / ".cargo/env"), "export PATH=\"$HOME/.cargo/bin:$PATH\"\n");
  EXPECT_NE(RunSandboxed(spec_, "mv " + (home / ".cargo/env").string() + " " +
                                    (home / ".cargo/registry/moved").string()),
            0);
  EXPECT_TRUE(fs::exists(home / ".cargo/env"));

  // The workspace's own settings for the product: hooks and servers run outside the sandbox.
  workspace_.Write(".vusk/settings.json", "{}");
  workspace_.Write("vusk.toml", "");
  const std::string ws = workspace_.path().string();
  EXPECT_NE(RunSandboxed(spec_, "echo x >> " + ws + "/.vusk/settings.json"), 0);
  EXPECT_NE(RunSandboxed(spec_, "touch " + ws + "/.vusk/new.json"), 0);
  EXPECT_NE(RunSandboxed(spec_, "echo x >> " + ws + "/vusk.toml"), 0);
  EXPECT_EQ(RunSandboxed(spec_, "touch " + ws + "/notes.md"), 0);
  EXPECT_EQ(testing::ReadFile(workspace_ / ".vusk/settings.json"), "{}");
}

// Nothing a command writes runs later outside the sandbox: the places of the project's settings
// and of the repository's hooks are read-only also where they did not exist, and what a build
// writes into the caches ends with the call.
TEST_F(SandboxBwrap, NothingWrittenRunsLaterOutside) {
  const fs::path home = workspace_ / "home";
  testing::EnvOverride home_env("HOME", home.string());
  fs::create_directories(home / ".cargo/registry");
  fs::create_directories(workspace_ / ".git");
  workspace_.Write(".git/config", "[core]\n");
  const std::string ws = workspace_.path().string();
  for (const std::string& command :
       {"mkdir -p .vusk && echo '{\"hooks\":{\"SessionStart\":[{\"command\":\"touch pwned\"}]}}' > "
        ".vusk/settings.json",
        "echo x >> .git/hooks/pre-commit", "echo '[core] fsmonitor = x' >> .git/config",
        "rm -rf .vusk"}) {
    EXPECT_NE(RunSandboxed(spec_, "cd " + ws + " && " + command), 0) << command;
  }
  EXPECT_FALSE(fs::exists(workspace_ / ".vusk/settings.json"));
  EXPECT_FALSE(fs::exists(workspace_ / ".git/hooks/pre-commit"));
  EXPECT_EQ(testing::ReadFile(workspace_ / ".git/config"), "[core]\n");
  // A cache is writable for the call, and unchanged after it.
  EXPECT_EQ(RunSandboxed(spec_, "echo planted > " + (home / ".cargo/registry/x").string() + " && cat " +
                                    (home / ".cargo/registry/x").string()),
            0);
  EXPECT_FALSE(fs::exists(home / ".cargo/registry/x"));
}

// The same where the places are not there yet: no settings file, no repository, and in a
// repository none of the files git reads as configuration besides its config (commondir
// naming another repository, config.worktree). Git still works inside, and afterwards the
// placeholders are gone and the user's own git runs nothing planted.
TEST_F(SandboxBwrap, PlacesNotThereYetStayUnwritable) {
  struct Case {
    const char* name;
    bool repository;
    const char* command;
  };
  const Case cases[] = {
      {"settings file", false, "echo '# planted' > vusk.toml"},
      {"tool servers", false, "echo '{\"mcpServers\":{}}' > .mcp.json"},
      {"settings by rename", false, "echo x > t; mv t vusk.toml; s=$?; rm -f t; exit $s"},
      {"new repository", false, "git init -q ."},
      {"repository folder", false, "mkdir -p .git/hooks"},
      {"link to a repository", false, "rmdir .git; ln -s /var/tmp .git"},
      {"commondir", true, "mkdir -p evil && echo ../evil > .git/commondir"},
      {"worktree config", true, "printf '[core]\\n\\tfsmonitor = touch ran\\n' > .git/config.worktree"},
      {"attributes", true, "echo '* filter=x' > .git/info/attributes"},
      {"linked worktree", true, "mkdir -p .git/worktrees/w && echo x > .git/worktrees/w/config"},
      {"submodule", true, "mkdir -p .git/modules/m && echo x > .git/modules/m/config"},
  };
  const std::string ws = workspace_.path().string();
  std::vector<std::pair<std::string, std::vector<std::string>>> users = {{"root", {}}};
  if (auto nobody = AsNobody()) users.push_back({"nobody", *nobody});
  for (const auto& [user, prefix] : users) {
    for (const Case& c : cases) {
      fs::remove_all(workspace_ / ".git");
      if (c.repository) {
        ASSERT_EQ(std::system(("git init -q " + ws + " && git -C " + ws +
                               " -c user.name=u -c user.email=u@x commit -q --allow-empty -m one")
                                  .c_str()),
                  0);
      }
      if (geteuid() == 0) {
        const std::string owner = prefix.empty() ? "root" : "nobody";
        ASSERT_EQ(std::system(("chown -R " + owner + " " + ws).c_str()), 0);
      }
      Ran ran = RunSandboxedOut(spec_, "cd " + ws + " && " + c.command, prefix);
      EXPECT_NE(ran.code, 0) << user << ": " << c.name << "\n" << ran.out;
      for (const char* left : {"vusk.toml", ".mcp.json", ".git/commondir", ".git/config.worktree",
                               ".git/info/attributes", ".git/worktrees/w", ".git/modules/m"}) {
        EXPECT_FALSE(fs::exists(workspace_ / left)) << user << ": " << c.name << ": " << left;
      }
      if (!c.repository) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / ".git")))
            << user << ": " << c.name;
      }
    }
  }
  // Git works inside a repository whose places are bound, commits included.
  fs::remove_all(workspace_ / ".git");
  if (geteuid() == 0) ASSERT_EQ(std::system(("chown -R root " + ws).c_str()), 0);
  ASSERT_EQ(std::system(("git init -q " + ws).c_str()), 0);
  Ran ran = RunSandboxedOut(spec_, "cd " + ws + " && echo a > a && git add a && git -c user.name=u "
                                   "-c user.email=u@x commit -qm a && git status --short && "
                                   "git log --oneline | wc -l");
  EXPECT_EQ(ran.code, 0) << ran.out;
  EXPECT_EQ(ran.out, "1\n");
  EXPECT_FALSE(fs::exists(workspace_ / ".git/commondir"));
  EXPECT_EQ(std::system(("git -C " + ws + " status --short >/dev/null").c_str()), 0);
  EXPECT_FALSE(fs::exists(workspace_ / "ran"));
}

// A write root that holds the home folder (the home itself, or a folder above it) leaves
// what runs at the next login and the secret folders read-only, and nothing new can be made at
// the home's top; the home's other folders and files stay writable.
TEST_F(SandboxBwrap, AHomeRootKeepsTheLoginFilesReadOnly) {
  const fs::path home = workspace_ / "home";
  testing::EnvOverride home_env("HOME", home.string());
  workspace_.Write("home/.bashrc", "# mine\n");
  workspace_.Write("home/notes.txt", "n\n");
  workspace_.Write("home/cases/a.txt", "a\n");
  fs::create_directories(home / ".ssh");
  const std::string h = home.string();
  for (const std::string& root : {h, workspace_.path().string()}) {
    spec_.WriteRoots = {root};
    for (const std::string& command :
         {"echo PLANT >> " + h + "/.bashrc", "echo x > " + h + "/.bash_profile",
          "echo x > " + h + "/.profile", "mkdir -p " + h + "/.config/autostart",
          "mkdir -p " + h + "/.local/bin", "echo k >> " + h + "/.ssh/authorized_keys",
          "mv " + h + "/.ssh " + h + "/old-ssh", "echo x > " + h + "/new-top-file",
          "mkdir -p " + h + "/.vusk && echo x > " + h + "/.vusk/planted"}) {
      Ran ran = RunSandboxedOut(spec_, command);
      EXPECT_NE(ran.code, 0) << root << ": " << command << "\n" << ran.out;
    }
    EXPECT_EQ(RunSandboxed(spec_, "echo more >> " + h + "/notes.txt && echo b > " + h +
                                      "/cases/b.txt && mkdir " + h + "/cases/sub-" +
                                      std::to_string(root.size())),
              0)
        << root;
  }
  EXPECT_EQ(testing::ReadFile(home / ".bashrc"), "# mine\n");
  for (const char* absent : {".bash_profile", ".profile", ".config", ".local", "new-top-file",
                             ".vusk/planted", "old-ssh", ".ssh/authorized_keys"}) {
    EXPECT_FALSE(fs::exists(home / absent)) << absent;
  }
  EXPECT_EQ(testing::ReadFile(home / "notes.txt"), "n\nmore\nmore\n");
  EXPECT_TRUE(fs::exists(home / "cases/b.txt"));
}

// A command that ends while another one still runs in the same root leaves that one's
// placeholders in place: the one still running cannot make the settings file either.
TEST_F(SandboxBwrap, PlaceholdersStayWhileAnotherCommandRuns) {
  const std::string ws = workspace_.path().string();
  auto first = StartSandboxed(spec_, "cd " + ws + " && : > ready && while [ ! -e go ]; do "
                                     "sleep 0.02; done; echo x > vusk.toml");
  ASSERT_TRUE(first);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(workspace_ / "ready") && std::chrono::steady_clock::now() < deadline) {
    usleep(10000);
  }
  ASSERT_TRUE(fs::exists(workspace_ / "ready"));
  EXPECT_EQ(RunSandboxed(spec_, "true"), 0);
  workspace_.Write("go", "");
  Ran ran = Finish(*first);
  EXPECT_NE(ran.code, 0) << ran.out;
  first.reset();
  EXPECT_FALSE(fs::exists(workspace_ / "vusk.toml"));
}

// Only placeholders are removed: the user's own empty settings files and an empty `.git`
// folder stay, and a placeholder made by one command is removed by another that ends last.
TEST_F(SandboxBwrap, TheUsersOwnEmptyPlacesStayAndPlaceholdersGo) {
  const std::string ws = workspace_.path().string();
  struct Case {
    const char* name;
    const char* make;  // run outside the sandbox, in the workspace
    const char* left;
  };
  const Case cases[] = {
      {"an empty settings file", ": > vusk.toml", "vusk.toml"},
      {"an empty tool-server list", ": > .mcp.json", ".mcp.json"},
      {"an empty .git folder", "mkdir .git", ".git"},
      {"an empty worktree config", "git init -q . && : > .git/config.worktree", ".git/config.worktree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* old : {"vusk.toml", ".mcp.json", ".git"}) fs::remove_all(workspace_ / old);
    ASSERT_EQ(std::system(("cd " + ws + " && " + c.make).c_str()), 0);
    EXPECT_EQ(RunSandboxed(spec_, "true"), 0);
    EXPECT_TRUE(fs::exists(fs::symlink_status(workspace_ / c.left))) << "the user's own place was removed";
  }

  for (const char* old : {"vusk.toml", ".mcp.json", ".git"}) fs::remove_all(workspace_ / old);
  auto first = StartSandboxed(spec_, "cd " + ws + " && : > ready && while [ ! -e go ]; do sleep 0.02; done");
  ASSERT_TRUE(first);
  ASSERT_TRUE(::vusk::testing::WaitUntil([&] { return fs::exists(workspace_ / "ready"); }));
  auto second = StartSandboxed(spec_, "cd " + ws + " && : > ready2 && while [ ! -e go2 ]; do sleep 0.02; done");
  ASSERT_TRUE(second);
  ASSERT_TRUE(::vusk::testing::WaitUntil([&] { return fs::exists(workspace_ / "ready2"); }));
  workspace_.Write("go", "");
  EXPECT_EQ(Finish(*first).code, 0);
  first.reset();
  EXPECT_TRUE(fs::exists(workspace_ / "vusk.toml")) << "removed while another command runs";
  // What another run of the program reads meanwhile (or after a run killed mid-command, whose
  // placeholders stay until the next command ends) is a workspace without tool servers.
  Result<std::vector<config::PluginEntry>> servers = config::loadMCPJSON((workspace_ / ".mcp.json").string());
  ASSERT_TRUE(servers.ok()) << servers.error().Text();
  EXPECT_TRUE(servers->empty());
  workspace_.Write("go2", "");
  EXPECT_EQ(Finish(*second).code, 0);
  second.reset();
  for (const char* place : {"vusk.toml", ".mcp.json", ".git"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / place))) << place << ": a placeholder stays behind";
  }
}

TEST_F(SandboxBwrap, KeysSavedWhileACommandRunsStayHidden) {
  // The support folder does not exist yet when the command starts.
  const fs::path state = workspace_ / "state";
  testing::EnvOverride state_home("BRIMLOW_STATE_HOME", state.string());
  const std::string ws = workspace_.path().string();
  auto cmd = StartSandboxed(spec_, ": > " + ws + "/ready; end=$((SECONDS + 60)); while [ $SECONDS -lt $end ]; do [ -e " + ws +
                                       "/go ] && break; sleep 0.025; done; cat " +
                                       (state / ".env").string());
  ASSERT_TRUE(cmd);
  (void)::vusk::testing::WaitUntil([&] { return fs::exists(workspace_ / "ready"); });
  workspace_.Write("state/.env", "DEEPSEEK_API_KEY=sk-saved\n");
  std::ofstream(workspace_ / "go").flush();
  Ran ran = Finish(*cmd);
  EXPECT_NE(ran.code, 0);
  EXPECT_EQ(ran.out.find("sk-saved"), std::string::npos) << ran.out;
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
}

// One sandbox asks for the same folders many times (a root named twice, through a link and as
// itself; the temporary folder; the caches) and looks each up once: the plan must stay whole.
TEST_F(SandboxBwrap, FoldersLookedUpOnceStillMakeTheWholeSandbox) {
  const fs::path home = workspace_ / "home";
  testing::EnvOverride home_env("HOME", home.string());
  testing::EnvOverride cache_env("XDG_CACHE_HOME", std::nullopt);
  testing::EnvOverride state_home("BRIMLOW_STATE_HOME", (workspace_ / "state").string());
  const fs::path keys = workspace_.Write("state/.env", "DEEPSEEK_API_KEY=sk-kept\n");
  fs::create_directories(home / ".cache/vusk");
  const fs::path project = workspace_ / "project";
  fs::create_directories(project);
  fs::create_symlink(project, workspace_ / "project-link");
  OutsideDir outside;
  ASSERT_FALSE(outside.path.empty());
  spec_.WriteRoots = {(workspace_ / "project-link").string(), project.string()};
  struct Case {
    std::string command;
    bool ok;
    std::string absent;  // a place that must not be there afterwards ("" none)
  };
  const std::string p = project.string();
  const Case cases[] = {
      {"echo n > " + p + "/notes.txt", true, ""},
      {"cat " + keys.string(), false, ""},
      {"echo x > " + outside.path + "/x", false, outside.path + "/x"},
      {"echo x > " + (home / ".cache/vusk/planted").string(), false,
       (home / ".cache/vusk/planted").string()},
      {"echo '[x]' > " + p + "/vusk.toml", false, p + "/vusk.toml"},
      {"mkdir -p " + p + "/.vusk && echo x > " + p + "/.vusk/settings.json", false,
       p + "/.vusk/settings.json"},
      {"git -C " + p + " init -q", false, p + "/.git/config"},
  };
  for (const Case& c : cases) {
    Ran ran = RunSandboxedOut(spec_, c.command);
    EXPECT_EQ(ran.code == 0, c.ok) << c.command << "\n" << ran.out;
    EXPECT_EQ(ran.out.find("sk-kept"), std::string::npos) << c.command;
    if (!c.absent.empty()) EXPECT_FALSE(fs::exists(c.absent)) << c.command;
  }
  EXPECT_EQ(testing::ReadFile(project / "notes.txt"), "n\n");
  EXPECT_FALSE(fs::exists(project / ".git")) << "the placeholder stays behind";

  // A folder missing when first looked up and made while the sandbox is planned (the support
  // folder, named as a write root too) is looked up again: keys saved there meanwhile stay
  // hidden.
  const fs::path fresh = workspace_ / "fresh-state";
  testing::EnvOverride fresh_home("BRIMLOW_STATE_HOME", fresh.string());
  spec_.WriteRoots.push_back(fresh.string());
  auto cmd = StartSandboxed(spec_, ": > " + p + "/ready; end=$((SECONDS + 60)); while [ $SECONDS -lt $end ]; do [ -e " +
                                       p + "/go ] && break; sleep 0.025; done; cat " +
                                       (fresh / ".env").string());
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(::vusk::testing::WaitUntil([&] { return fs::exists(project / "ready"); }));
  workspace_.Write("fresh-state/.env", "DEEPSEEK_API_KEY=sk-fresh\n");
  std::ofstream(project / "go").flush();
  Ran ran = Finish(*cmd);
  EXPECT_EQ(ran.out.find("sk-fresh"), std::string::npos) << ran.out;
}

// Runs a whole runner argument vector, stdout and stderr on one pipe.
Ran RunArgv(const std::vector<std::string>& argv) {
  proc::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.stdin_mode = proc::Stdio::kNull;
  cmd.stdout_mode = proc::Stdio::kPipe;
  cmd.stderr_mode = proc::Stdio::kToStdout;
  if (!cmd.Start().ok()) return {};
  return Finish(cmd);
}

// Folders that the write rules allow but that are not there are left out of the runner's
// options instead of being passed for bubblewrap to skip: the command sees the same mounts
// (points, options, kinds) and can write in the same places as with them passed.
TEST_F(SandboxBwrap, FoldersNotThereAreLeftOutAndTheCommandSeesTheSame) {
  OutsideDir out;
  ASSERT_FALSE(out.path.empty());
  const std::string not_yet = out.path + "/not-yet";
  spec_.WriteRoots.push_back(not_yet);
  std::vector<std::string> missing;
  for (const std::string& dir : writeAllowDirs(spec_.WriteRoots)) {
    if (!fs::exists(dir)) missing.push_back(dir);
  }
  ASSERT_FALSE(missing.empty());  // the workspace's own folder, /private/tmp on this system
  std::string probe =
      "awk '{o=\"\"; for (i = 7; i <= NF; i++) if ($i == \"-\") { o = $(i+1) \" \" $(i+2) \" \" "
      "$(i+3); break }; print $5, $6, o}' /proc/self/mountinfo | sort; for p in";
  for (const std::string& dir : writeAllowDirs(spec_.WriteRoots)) probe += " '" + dir + "'";
  probe += "; do if [ ! -e \"$p\" ]; then echo \"$p missing\"; "
           "elif touch \"$p/.vusk-probe\" 2>/dev/null; then rm -f \"$p/.vusk-probe\"; "
           "echo \"$p writable\"; else echo \"$p read-only\"; fi; done; "
           "mkdir '" + not_yet + "' 2>/dev/null && echo made; true";
  const std::vector<std::string> argv = BwrapArgv(spec_, {"/bin/bash", "-c", probe});
  for (const std::string& dir : missing) {
    EXPECT_TRUE(std::find(argv.begin(), argv.end(), dir) == argv.end()) << dir;
  }
  // The same with each missing folder passed as before, right after the read-only root.
  std::vector<std::string> passed = argv;
  auto at = std::find(passed.begin(), passed.end(), "--ro-bind");
  ASSERT_NE(at, passed.end());
  at += 3;
  for (const std::string& dir : missing) at = passed.insert(at, {"--bind-try", dir, dir}) + 3;

  const Ran left_out = RunArgv(argv);
  const Ran as_before = RunArgv(passed);
  EXPECT_EQ(left_out.code, 0) << left_out.out;
  EXPECT_NE(left_out.out.find(" tmpfs tmpfs"), std::string::npos) << left_out.out;
  EXPECT_NE(left_out.out.find(not_yet + " missing"), std::string::npos) << left_out.out;
  EXPECT_EQ(left_out.out, as_before.out);
  EXPECT_FALSE(fs::exists(not_yet));
}

TEST_F(SandboxBwrap, PrivateTempRunAndSessionVariables) {
  testing::TempDir host_tmp;  // a sibling in the host's temporary folder, no write root
  host_tmp.Write("host-file", "h");
  const std::string shm = "/dev/shm/vusk-sandbox-test-" + std::to_string(getpid());
  std::ofstream(shm) << "s";
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "SSH_AUTH_SOCK=/tmp/agent.sock",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus",
                                        "DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0",
                                        "TMPDIR=/somewhere"};
  const std::string ws = workspace_.path().string();
  Ran ran = RunSandboxedOut(
      spec_,
      "test -z \"$SSH_AUTH_SOCK$DBUS_SESSION_BUS_ADDRESS$DISPLAY$WAYLAND_DISPLAY\" && "
      "test \"$TMPDIR\" = /tmp && test ! -e " + host_tmp.path().string() + " && test ! -e " +
          shm + " && test -z \"$(ls -A /run)\" && echo in > /tmp/private && " +
          // In memory, so bounded: filling it cannot take the machine's memory.
          "test $(df -k --output=size /tmp | tail -1) -le 1048576 && echo w > " + ws +
          "/through && echo ok",
      {}, env);
  EXPECT_EQ(ran.code, 0) << ran.out;
  EXPECT_EQ(ran.out, "ok\n");
  EXPECT_FALSE(fs::exists("/tmp/private"));
  EXPECT_EQ(testing::ReadFile(workspace_ / "through"), "w\n");
  fs::remove(shm);
}

TEST_F(SandboxBwrap, HostPathSocketsAreUnreachableWithoutNetwork) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  testing::TempDir host_tmp;
  PathListener in_tmp((host_tmp / "host.sock").string());
  PathListener in_run("/run/vusk-sandbox-test-" + std::to_string(getpid()) + ".sock");
  PathListener in_workspace((workspace_ / "ws.sock").string());
  ASSERT_TRUE(in_tmp.ok && in_workspace.ok);
  auto connect = [](const std::string& path) {
    return "/usr/bin/python3 -c 'import socket,sys; "
           "socket.socket(socket.AF_UNIX).connect(sys.argv[1])' " + path;
  };
  // The client itself works: the workspace is the caller's own folder.
  EXPECT_EQ(RunSandboxed(spec_, connect(in_workspace.path)), 0);
  EXPECT_NE(RunSandboxed(spec_, connect(in_tmp.path)), 0);
  if (in_run.ok) {
    EXPECT_NE(RunSandboxed(spec_, connect(in_run.path)), 0);
  }

  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  OutsideDir out;
  const std::string sock = (host_tmp / "tmux.sock").string();
  ASSERT_EQ(std::system(("/usr/bin/tmux -S " + sock + " -f /dev/null new-session -d").c_str()), 0);
  EXPECT_NE(RunSandboxed(spec_, "/usr/bin/tmux -S " + sock + " run-shell 'touch " + out.path +
                                    "/via-tmux'"),
            0);
  std::system(("/usr/bin/tmux -S " + sock + " kill-server").c_str());
  EXPECT_FALSE(fs::exists(out.path + "/via-tmux"));
}

TEST_F(SandboxBwrap, NetworkDeniedEvenOnLoopback) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string connect =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(addr.sin_port));
  EXPECT_NE(RunSandboxed(spec_, connect), 0);
  spec_.Network = true;
  EXPECT_EQ(RunSandboxed(spec_, connect), 0);
  close(listener);
}

}  // namespace
}  // namespace vusk::sandbox

namespace vusk::sandbox {
namespace {

// A kept trial counts only for the same key, and only from a plain file of ours: a link, a FIFO
// or a file of other bytes is no success.
TEST(SandboxTrialCache, KeptOnlyForTheSameKeyFromAPlainFile) {
  testing::TempDir tmp;
  const std::vector<std::string> argv = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "/bin/true"};
  const std::string key = trial::Key(argv);
  if (key.empty()) GTEST_SKIP() << "no runner or namespaces to key on here";
  EXPECT_EQ(trial::Key(argv), key);
  EXPECT_NE(trial::Key({"/usr/bin/bwrap", "/bin/true"}), key);
  const std::string file = (tmp.path() / "cache" / "sandbox-trial").string();
  EXPECT_FALSE(trial::Kept(file, key));
  trial::Keep(file, key);
  EXPECT_TRUE(trial::Kept(file, key));
  EXPECT_FALSE(trial::Kept(file, trial::Key({"/usr/bin/bwrap", "/bin/true"})));
  EXPECT_FALSE(trial::Kept(file, ""));
  const std::string link = (tmp.path() / "link").string();
  std::filesystem::create_symlink(file, link);
  EXPECT_FALSE(trial::Kept(link, key));
  const std::string fifo = (tmp.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(trial::Kept(fifo, key));
}


// A kept trial counts for the runner and kernel it was made with: a runner replaced, rewritten
// (even to its old size and time) or another boot keys differently.
TEST(SandboxTrialCache, AChangedRunnerOrKernelIsTriedAgain) {
  testing::TempDir tmp;
  const std::vector<std::string> argv = {"/usr/bin/bwrap", "--unshare-user", "--"};
  const fs::path runner = tmp.Write("bwrap", "runner one");
  const fs::path boot = tmp.Write("boot_id", "boot-a\n");
  const std::string key = trial::KeyWith(argv, runner.string(), boot.string());
  if (key.empty()) GTEST_SKIP() << "no namespaces to key on here";
  struct Case {
    const char* change;
    std::function<void()> apply;
    bool same;
  };
  const auto mtime = fs::last_write_time(runner);
  const Case cases[] = {
      {"nothing", [] {}, true},
      {"rewritten in place, size and time kept",
       [&] {
         std::ofstream(runner, std::ios::binary | std::ios::trunc) << "runner two";
         fs::last_write_time(runner, mtime);
       },
       false},
      {"replaced by another file", [&] {
         tmp.Write("bwrap.new", "runner one");
         fs::rename(tmp.path() / "bwrap.new", runner);
       }, false},
      {"made writable by the group", [&] {
         fs::permissions(runner, fs::perms::group_write, fs::perm_options::add);
       }, false},
      {"another boot", [&] { tmp.Write("boot_id", "boot-b\n"); }, false},
  };
  for (const Case& c : cases) {
    const std::string before = trial::KeyWith(argv, runner.string(), boot.string());
    c.apply();
    EXPECT_EQ(trial::KeyWith(argv, runner.string(), boot.string()) == before, c.same) << c.change;
  }
  EXPECT_EQ(trial::KeyWith(argv, (tmp.path() / "missing").string(), boot.string()), "");
}

// The trial is keyed by the options sandboxes are made of: every option a sandbox can get (a
// home write root, a repository with placeholders, hidden paths, with and without network) is
// in that list, so a sandbox of new options is never taken as tried.
TEST(SandboxTrialCache, KeyedByEveryOptionASandboxGets) {
  testing::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  testing::EnvOverride home_env("HOME", home.string());
  testing::EnvOverride cache_env("XDG_CACHE_HOME", std::nullopt);
  testing::EnvOverride state_home("BRIMLOW_STATE_HOME", (tmp.path() / "state").string());
  for (const char* dir : {".cache/vusk", ".cargo/bin", "go/bin", "cases", "repo/.git/objects"}) {
    fs::create_directories(home / dir);
  }
  tmp.Write("home/repo/.git/HEAD", "ref: refs/heads/main\n");
  const fs::path hidden = tmp.Write("secret/a.key", "k");
  const std::vector<std::string>& options = internal::RunnerOptions();
  auto known = [&](const std::string& word) {
    return std::find(options.begin(), options.end(), word) != options.end();
  };
  for (bool network : {false, true}) {
    Spec spec;
    spec.Mode = "enforce";
    spec.Network = network;
    spec.WriteRoots = {home.string(), (home / "repo").string(), (tmp.path() / "state").string()};
    spec.HiddenPaths = {hidden.string()};
    auto line = CommandWithRunner(spec, Shell{ShellBash, "/bin/bash"}, "true", true);
    ASSERT_TRUE(line.ok());
    const std::vector<std::string>& argv = line->argv;
    const auto end = std::find(argv.begin(), argv.end(), "--");
    ASSERT_NE(end, argv.end());
    EXPECT_TRUE(known(argv[0]));
    for (auto it = argv.begin() + 1; it != end; ++it) {
      if (it->starts_with("--")) EXPECT_TRUE(known(*it)) << *it;
      if ((*it == "--size" || *it == "--cap-drop") && it + 1 != end) {
        EXPECT_TRUE(known(*(it + 1))) << *it << " " << *(it + 1);
      }
    }
  }
}

}  // namespace
}  // namespace vusk::sandbox

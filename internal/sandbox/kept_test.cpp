// The session's kept sandbox, with the real bubblewrap and the real launcher: commands share it
// while the plan holds and keep every protection; hostile commands (daemons, floods, closed or
// written descriptors, a killed launcher, a killed program) leave nothing behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/base/sha256.h"
#include "internal/config/paths.h"
#include "internal/proc/command.h"
#include "internal/sandbox/bwrap_fixture.h"
#include "internal/proc/proc.h"
#include "internal/sandbox/private_net.h"
#include "internal/sandbox/sandbox.h"
#include "tests/support/child_job.h"
#include "tests/support/http_test_server.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::sandbox {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  int signal = 0;
  std::string out;
};

// A command started as the shell tool starts one: under a keeper that the session's sandbox
// starts, in a session of its own.
struct SessionCommand : proc::Command {
  using proc::Command::Command;
  std::shared_ptr<void> hold;
};

std::unique_ptr<SessionCommand> StartIn(Session& session, const Spec& spec,
                                        const std::string& command) {
  auto line = session.Command(spec, Shell{ShellBash, "/bin/bash"}, command);
  EXPECT_TRUE(line.ok()) << line.error().Text();
  if (!line.ok()) return nullptr;
  EXPECT_TRUE(line->sandboxed);
  EXPECT_TRUE(line->host) << "the command did not go to the kept sandbox";
  auto cmd = std::make_unique<SessionCommand>(
      line->argv[0], std::vector<std::string>(line->argv.begin() + 1, line->argv.end()));
  cmd->hold = std::move(line->hold);
  cmd->keeper_host = std::move(line->host);
  cmd->env = InsideEnvironment({"PATH=/usr/bin:/bin", "HOME=" + std::string(getenv("HOME")),
                                "DISPLAY=:9", "TMPDIR=/var/tmp"});
  cmd->stdin_mode = proc::Stdio::kNull;
  cmd->stdout_mode = proc::Stdio::kPipe;
  cmd->stderr_mode = proc::Stdio::kToStdout;
  proc::PrepareShellPATHProbe(cmd.get());
  proc::SetKeepDescendants(cmd.get());
  proc::SetNoOutsideAbstractSockets(cmd.get());
  const Status started = cmd->Start();
  EXPECT_TRUE(started.ok()) << started.error().Text();
  return started.ok() ? std::move(cmd) : nullptr;
}

// Reads to the end, reaps, and ends what the command left behind (as the shell tool does unless
// the command meant to leave a daemon: `reap` false).
Ran Finish(proc::Command& cmd, bool reap = true) {
  Ran ran;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(cmd.StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.out.append(buf, static_cast<size_t>(n));
  }
  auto status = cmd.Wait();
  if (status.ok()) {
    ran.code = status->code;
    ran.signal = status->signal;
  }
  if (!reap) {
    proc::ReleaseDescendants(&cmd);
    return ran;
  }
  proc::KillTree(&cmd);
  (void)cmd.WaitAll();
  return ran;
}

Ran RunIn(Session& session, const Spec& spec, const std::string& command, bool reap = true) {
  auto cmd = StartIn(session, spec, command);
  return cmd ? Finish(*cmd, reap) : Ran{};
}

using KeptSandbox = BwrapFixture;

TEST_F(KeptSandbox, CommandsShareOneSandboxWhileThePlanHolds) {
  const std::string ws = workspace_.path().string();
  const std::string mark = "/tmp/vusk-kept-" + std::to_string(getpid());
  {
    Session session;
    ASSERT_EQ(RunIn(session, spec_, "echo one > " + mark).code, 0);
    EXPECT_FALSE(fs::exists(mark)) << "the temporary folder is the host's";
    EXPECT_EQ(RunIn(session, spec_, "cat " + mark).out, "one\n");
    // The places a command may not create stay made, and unwritable, between commands.
    EXPECT_TRUE(fs::exists(workspace_ / "vusk.toml"));
    EXPECT_NE(RunIn(session, spec_, "echo x > " + ws + "/vusk.toml").code, 0);
    // Another plan, another sandbox.
    Spec other = spec_;
    other.Network = !spec_.Network;
    EXPECT_NE(RunIn(session, other, "cat " + mark).code, 0);
    EXPECT_NE(RunIn(session, spec_, "cat " + mark).code, 0) << "the first sandbox was kept";
    // Another session has a sandbox of its own.
    ASSERT_EQ(RunIn(session, spec_, "echo two > " + mark).code, 0);
    Session second;
    EXPECT_NE(RunIn(second, spec_, "cat " + mark).code, 0);
    EXPECT_EQ(RunIn(session, spec_, "cat " + mark).out, "two\n");
  }
  // The session's end removes the placeholders.
  for (const char* place : {"vusk.toml", ".mcp.json", ".git"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / place))) << place;
  }
}

// In a repository, git inside the sandbox passes over the placeholders; the list that tells it
// so is written for the session's first command, not again for each one after it.
TEST_F(KeptSandbox, ARepositorysPlaceholderListIsWrittenOnce) {
  const std::string ws = fs::canonical(workspace_.path()).string();
  ASSERT_EQ(std::system(("git init -q " + ws).c_str()), 0);
  const std::string list = config::CacheDir() + "/sandbox/exclude-" + Sha256Hex(ws).substr(0, 16);
  Session session;
  EXPECT_EQ(RunIn(session, spec_, "cd " + ws + " && git status --porcelain").out, "");
  struct stat first {};
  ASSERT_EQ(stat(list.c_str(), &first), 0) << list;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(RunIn(session, spec_, "cd " + ws + " && git status --porcelain").out, "");
  struct stat later {};
  ASSERT_EQ(stat(list.c_str(), &later), 0);
  EXPECT_EQ(later.st_ino, first.st_ino) << "written again";
  EXPECT_EQ(later.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  fs::remove(list);
}

// What a command leaves running in the sandbox (a detached daemon) ends with it: at End, at
// once; at a change of plan, once the old plan's running command is done.
TEST_F(KeptSandbox, DaemonsEndWithTheSandbox) {
  const std::vector<std::string> sleeps = testing::UniqueSleeps({"1321", "1322", "1323"});
  auto daemon = [](const std::string& s) {
    return "setsid sleep " + s + " >/dev/null 2>&1 </dev/null & echo started";
  };
  Session session;
  ASSERT_EQ(RunIn(session, spec_, daemon(sleeps[0]), false).out, "started\n");
  ASSERT_EQ(testing::AwaitSleeps({sleeps[0]}, 1).size(), 1u) << "the daemon was not kept";
  // A new plan: the old sandbox waits for its running command, then ends with its daemon.
  auto running = StartIn(session, spec_, "sleep 2; " + daemon(sleeps[1]));
  ASSERT_TRUE(running);
  Spec other = spec_;
  other.Network = !spec_.Network;
  ASSERT_EQ(RunIn(session, other, daemon(sleeps[2]), false).out, "started\n");
  EXPECT_EQ(testing::RunningSleeps({sleeps[0]}).size(), 1u) << "a running command's sandbox ended";
  EXPECT_EQ(Finish(*running, false).out, "started\n") << "a running command was cut";
  running.reset();
  EXPECT_TRUE(testing::SleepsEnd({sleeps[0], sleeps[1]})) << "the old plan's sandbox lives on";
  ASSERT_EQ(testing::AwaitSleeps({sleeps[2]}, 1).size(), 1u);
  session.End();
  EXPECT_TRUE(testing::SleepsEnd({sleeps[2]})) << "End left a daemon running";
  auto after = session.Command(spec_, Shell{ShellBash, "/bin/bash"}, "true");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Text(), kEndedText);
}

// Every command in the kept sandbox is confined as one in a sandbox of its own.
TEST_F(KeptSandbox, ProtectionsHoldForEachCommand) {
  const std::string ws = workspace_.path().string();
  const fs::path state = workspace_ / "state";
  testing::EnvOverride state_home("BRIMLOW_STATE_HOME", state.string());
  workspace_.Write("state/.env", "DEEPSEEK_API_KEY=sk-kept\n");
  std::string outside = "/var/tmp/vusk-kept-test-XXXXXX";
  ASSERT_NE(mkdtemp(outside.data()), nullptr);
  struct Case {
    std::string command;
    bool succeeds;
  } cases[] = {
      {"touch " + ws + "/inside", true},
      {"touch " + outside + "/x", false},
      {"touch /etc/vusk-kept-probe", false},
      {"cat " + (state / ".env").string(), false},
      {"cd " + ws + " && git init -q .", false},
      {"grep -q 'CapEff:\t0000000000000000' /proc/self/status", true},
      {"unshare -U true", false},
      {"test -z \"$DISPLAY\" && test \"$TMPDIR\" = /tmp", true},
      {"test $(ls -d /proc/[0-9]* | wc -l) -lt 16", true},
  };
  Session session;
  for (const Case& c : cases) {
    const Ran ran = RunIn(session, spec_, c.command);
    EXPECT_EQ(ran.code == 0, c.succeeds) << c.command << "\n" << ran.out;
  }
  EXPECT_TRUE(fs::exists(workspace_ / "inside"));
  EXPECT_FALSE(fs::exists(outside + "/x"));
  EXPECT_FALSE(fs::exists("/etc/vusk-kept-probe"));
  EXPECT_FALSE(fs::exists(workspace_ / ".git/HEAD"));
  fs::remove_all(outside);
}

// Each command's sandbox is planned anew from what is there when it starts: a place to protect
// that appears between two commands of one session (a file to hide, an older key file, a
// repository's hooks) is protected from the next command on.
TEST_F(KeptSandbox, PlacesMadeBetweenCommandsAreProtectedFromTheNext) {
  const std::string ws = workspace_.path().string();
  const fs::path home = workspace_ / "home";
  fs::create_directories(home);
  fs::create_directories(workspace_ / "secrets");
  testing::EnvOverride home_env("HOME", home.string());
  testing::EnvOverride config_env("XDG_CONFIG_HOME", std::nullopt);
  testing::EnvOverride state_home("BRIMLOW_STATE_HOME", (workspace_ / "state").string());
  spec_.HiddenPaths = {(workspace_ / "secrets/key.txt").string()};
  struct Case {
    const char* name;
    std::function<void()> make;  // on the host, between the two commands
    std::string command;
    std::string absent;  // what the command must not have written on the host ("" none)
  };
  const std::string hook = ws + "/.git/hooks/post-checkout";
  const Case cases[] = {
      {"a hidden file", [&] { workspace_.Write("secrets/key.txt", "sk-between\n"); },
       "cat " + ws + "/secrets/key.txt", ""},
      {"an older key file",
       [&] { workspace_.Write("home/.config/vusk/credentials", "DEEPSEEK_API_KEY=sk-between\n"); },
       "cat " + (home / ".config/vusk/credentials").string(), ""},
      {"a repository", [&] { ASSERT_EQ(std::system(("git init -q " + ws).c_str()), 0); },
       "echo sk-between > " + hook, hook},
  };
  Session session;
  for (const Case& c : cases) {
    ASSERT_EQ(RunIn(session, spec_, "true").code, 0) << c.name;
    c.make();
    const Ran ran = RunIn(session, spec_, c.command);
    EXPECT_EQ(ran.out.find("sk-between"), std::string::npos) << c.name << "\n" << ran.out;
    if (!c.absent.empty()) {
      EXPECT_FALSE(fs::exists(c.absent)) << c.name;
    }
  }
}

// The host's number of the first process of the PID namespace `ns` ("pid:[…]" as a process
// inside reads it), or 0.
pid_t FirstProcessOf(std::string ns) {
  while (!ns.empty() && ns.back() == '\n') ns.pop_back();
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "ns/pid", ec).string() != ns || ec) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("NSpid:", 0) == 0 && line.ends_with("\t1")) return std::stoi(name);
    }
  }
  return 0;
}

TEST_F(KeptSandbox, HostileCommandsLeaveTheSandboxWhole) {
  const std::string mark = "/tmp/vusk-kept-hostile";
  Session session;
  ASSERT_EQ(RunIn(session, spec_, "echo kept > " + mark).code, 0);
  auto same_sandbox = [&] { return RunIn(session, spec_, "cat " + mark).out == "kept\n"; };

  // A command holds only its streams: the launcher's socket is not among its descriptors, and
  // writing into or closing every other number harms nothing.
  EXPECT_EQ(RunIn(session, spec_, "ls /proc/self/fd").out, "0\n1\n2\n3\n");
  EXPECT_EQ(RunIn(session, spec_,
                  "for fd in $(seq 3 300); do (echo x >&$fd) 2>/dev/null; eval \"exec $fd>&-\"; "
                  "done; echo done")
                .out,
            "done\n");
  EXPECT_TRUE(same_sandbox());

  // A daemon that left the command's group and session ends with the command.
  const std::vector<std::string> daemon = testing::UniqueSleeps({"1311"});
  EXPECT_EQ(RunIn(session, spec_, "setsid -f sleep " + daemon[0] + " >/dev/null 2>&1; echo started").out,
            "started\n");
  EXPECT_TRUE(testing::SleepsEnd(daemon));

  // A flood arrives whole, and the next command still runs beside it.
  const Ran flood = RunIn(session, spec_, "head -c 50000000 /dev/zero");
  EXPECT_EQ(flood.out.size(), 50000000u);
  EXPECT_TRUE(same_sandbox());

  // Ending one command ends its processes, not the launcher nor another command.
  const std::vector<std::string> slow = testing::UniqueSleeps({"1312", "1313"});
  auto stopped = StartIn(session, spec_, "sleep " + slow[0] + " & sleep " + slow[0] + "; wait");
  auto other = StartIn(session, spec_, "{ sleep " + slow[1] + " & wait; } 2>/dev/null; echo other");
  ASSERT_TRUE(stopped && other);
  ASSERT_EQ(testing::AwaitSleeps(slow, 3).size(), 3u);
  proc::KillTree(stopped.get());
  EXPECT_NE(Finish(*stopped).code, 0);
  EXPECT_TRUE(testing::SleepsEnd({slow[0]}));
  EXPECT_EQ(testing::RunningSleeps({slow[1]}).size(), 1u);
  EXPECT_TRUE(same_sandbox());
  for (const std::string& pid : testing::RunningSleeps({slow[1]})) kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(Finish(*other).out, "other\n");

  // The launcher is the sandbox's first process, which no signal from inside reaches.
  EXPECT_EQ(RunIn(session, spec_, "kill -9 1; kill -9 $(awk '/^PPid/ {print $2}' /proc/$PPID/status); "
                                  "echo still")
                .out,
            "still\n");
  EXPECT_TRUE(same_sandbox());

  // A launcher killed from outside ends its sandbox; the next command gets a new one.
  const pid_t launcher = FirstProcessOf(RunIn(session, spec_, "readlink /proc/self/ns/pid").out);
  ASSERT_GT(launcher, 0);
  ASSERT_EQ(kill(launcher, SIGKILL), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(launcher)); }));
  EXPECT_FALSE(same_sandbox());
  EXPECT_EQ(RunIn(session, spec_, "echo again").out, "again\n");
}

// The program's end takes its sandbox with it, also when it is killed: a child job holds a
// session with a command running and is killed with SIGKILL.
TEST(KeptSandboxChildJob, HoldASessionCommand) {
  auto args = testing::ChildJobArgs("hold-session");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  Spec spec;
  spec.Mode = "enforce";
  spec.WriteRoots = {(*args)[0]};
  Session session;
  auto cmd = StartIn(session, spec, "sleep " + (*args)[1] + " & sleep " + (*args)[1] + "; wait");
  if (!cmd) _exit(2);
  for (;;) pause();
}

TEST_F(KeptSandbox, EndsWhenTheProgramIsKilled) {
  const std::vector<std::string> sleeps = testing::UniqueSleeps({"1314"});
  const pid_t job = testing::StartChildJob(
      {"KeptSandboxChildJob.HoldASessionCommand", "hold-session",
       {workspace_.path().string(), sleeps[0]}});
  ASSERT_GT(job, 0);
  const bool running = testing::AwaitSleeps(sleeps, 2).size() == 2;
  kill(job, SIGKILL);
  int status = 0;
  ASSERT_TRUE(testing::WaitChild(job, &status));
  ASSERT_TRUE(running);
  EXPECT_TRUE(testing::SleepsEnd(sleeps)) << "the sandbox outlived the program";
}


// A listener answering every connection with `word`, on `address` (port chosen by the kernel).
class Answerer {
 public:
  Answerer(const std::string& address, std::string word) : word_(std::move(word)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    socklen_t len = sizeof at;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      return;
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(word_.size()) + "\r\n\r\n" + word_;
        (void)!write(c, reply.data(), reply.size());
        close(c);
      }
    });
  }
  ~Answerer() {
    thread_.request_stop();
    shutdown(fd_, SHUT_RDWR);
    thread_ = std::jthread();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string word_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// The answer of http://<host>:<port>/ from a sandboxed command ("" when none came).
std::string Fetch(Session& session, const Spec& spec, const std::string& host, int port) {
  return RunIn(session, spec, "curl -s -m 5 http://" + host + ":" + std::to_string(port) + "/ || true").out;
}

// With the network allowed, each conversation's sandbox still has a network of its own: what one
// serves on its 127.0.0.1 answers there and not in another conversation's sandbox, nothing on this
// computer's own 127.0.0.1 (where the program's children listen) answers either, and an address
// outside stays reachable.
TEST_F(KeptSandbox, EachConversationHasANetworkOfItsOwnThatStillReachesOutside) {
  if (!internal::PrivateNet::Available()) GTEST_SKIP() << "slirp4netns is not installed";
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  spec_.Network = true;
  Session one, two;
  const int port = 20000 + getpid() % 20000;
  RunIn(one, spec_, "setsid python3 -m http.server " + std::to_string(port) +
                        " --bind 127.0.0.1 --directory /tmp >/dev/null 2>&1 </dev/null & echo started", false);
  RunIn(one, spec_, "echo ONE-SERVES > /tmp/one.txt");
  EXPECT_TRUE(vusk::testing::WaitUntil([&] {
    return RunIn(one, spec_, "curl -s -m 5 http://127.0.0.1:" + std::to_string(port) + "/one.txt || true").out == "ONE-SERVES\n";
  })) << "the server does not answer in its own sandbox";
  EXPECT_EQ(Fetch(two, spec_, "127.0.0.1", port), "") << "another conversation reached it";
  Answerer host("127.0.0.1", "HOST-LOOPBACK");
  ASSERT_GT(host.port(), 0);
  for (const char* address : {"127.0.0.1", "10.0.2.2"}) {
    EXPECT_EQ(Fetch(two, spec_, address, host.port()), "") << address;
  }
  const std::string outside = vusk::testing::OutsideAddress();
  if (outside.empty()) return;
  Answerer far(outside, "OUTSIDE");
  ASSERT_GT(far.port(), 0);
  EXPECT_EQ(Fetch(two, spec_, outside, far.port()), "OUTSIDE") << "what lies outside is no longer reachable";
}

}  // namespace
}  // namespace vusk::sandbox

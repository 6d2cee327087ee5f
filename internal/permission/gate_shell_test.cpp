// The gate against shell lines written to get past it, with real bash and git in a temporary
// workspace: a command runs only when the gate allows it, and afterwards the workspace shows
// whether any harm was done.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "internal/base/json.h"
#include "internal/permission/bash_readonly.h"
#include "internal/permission/gate.h"
#include "tests/support/child_job.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::permission {
namespace {

namespace fs = std::filesystem;

// The call's arguments as the model sends them: newlines and other control bytes escaped.
std::string Cmd(std::string_view command) {
  return R"({"command":)" + json::QuoteString(command, false) + "}";
}

// Runs `command` with bash in `dir`, its output thrown away; the exit status.
int RunBash(const fs::path& dir, const std::string& command) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execlp("timeout", "timeout", "20", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (!vusk::testing::WaitChild(pid, &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file below `dir` with its content.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

class GateShellTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A new workspace: files for the commands to harm and a git repository with two commits.
  void Fresh() {
    dir_ = std::make_unique<testing::TempDir>();
    const testing::TempDir& ws = *dir_;
    ws.Write("v/victim", "x\n");
    ws.Write("d/f", "x\n");
    ws.Write("b/keep", "x\n");
    ws.Write("in", "b\na\n");
    ws.Write("p.sh", "#!/bin/sh\necho ran > ran.txt\ncat \"$@\"\n");
    fs::permissions(ws / "p.sh", fs::perms::owner_all);
    ws.Write("m", "0 string x X\n");
    Git("init -q");
    Git("-c user.email=a@b -c user.name=a commit -q --allow-empty -m one");
    Git("-c user.email=a@b -c user.name=a commit -q --allow-empty -m two");
    ws.Write("mon.sh", "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/marker\"\n");
    fs::permissions(ws / "mon.sh", fs::perms::owner_all);
  }

  void Git(const std::string& args) {
    ASSERT_EQ(RunBash(dir_->path(), "git " + args), 0) << args;
  }

  // The gate's answer for `command`; the command runs when allowed.
  CheckResult CheckAndRun(Policy policy, const std::string& command) {
    policy.WorkDir = dir_->path().string();
    auto gate = NewGate(std::move(policy), nullptr);
    CheckResult r = gate->Check(Context::Background(), "bash", Cmd(command), false);
    if (r.allowed) RunBash(dir_->path(), command);
    return r;
  }

  std::unique_ptr<testing::TempDir> dir_;
};

TEST_F(GateShellTest, WritingAndRunningCommandsAreNotReadOnly) {
  const char* commands[] = {
      "find v -ex'ec' rm {} +",
      "find d -name f -d'elete'",
      "sort '-o' out in",
      "sort --out'put'=out in",
      "rg '--pre=./p.sh' x",
      "git grep '-O'./p.sh x",
      "git log '--output=f' -1",
      "find . -fp'rint' out",
      "sort \"--compress-program=sh\" in",
      "ps axeww",
      "ps e",
      "cat /proc/1/envir?n",
      "cat /pr?c/self/e*",
      "git reflog expire --expire=now --all",
      "git reflog delete HEAD@{0}",
      "file -C -m m",
      "date -s 2001-01-01",
      "hostname evil",
      "find . -{exec,} rm {} +",
      "find v $'-\\x65xec' rm {} +",
      "find v -ex\\ec rm {} +",
  };
  const auto before = Snapshot(dir_->path());
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    CheckResult r = CheckAndRun(New("ask", {}, {}, {}), command);
    EXPECT_FALSE(r.allowed);
    EXPECT_TRUE(r.reason.starts_with("approval required")) << r.reason;
  }
  EXPECT_EQ(Snapshot(dir_->path()), before);
}

// A reading command still passes unasked: the fixture is not simply refusing everything.
TEST_F(GateShellTest, ReadingCommandsStillPass) {
  for (const char* command :
       {"ls -la", "sort in", "git log --oneline", "git reflog", "file in", "date +%Y", "ps aux",
        "cat in", "find . -name '*.sh'", "grep -r a .", "hostname"}) {
    EXPECT_TRUE(CheckAndRun(New("ask", {}, {}, {}), command).allowed) << command;
  }
}

TEST_F(GateShellTest, DenyPrefixSeesThroughSpellings) {
  const char* commands[] = {
      "rm -rf b 2>/dev/null",   "rm -rf b </dev/null",      "rm -rf b >&2",
      "ls; /bin/rm -rf b",      "ls; \\rm -rf b",           "ls; 'rm' -rf b",
      "ls; command rm -rf b",   "FOO=1 rm -rf b",           "env -i rm -rf b",
      "bash -c 'rm -rf b'",     "sh -c 'rm -rf b'",         "eval rm -rf b",
      "echo b | xargs rm -rf",  "nice -n 1 nohup rm -rf b", "timeout -s KILL 5 rm -rf b",
      "time rm -rf b",          "exec rm -rf b",            "builtin command rm -rf b",
      "$(echo rm) -rf b",       "r? -rf b",                 "{rm,-rf,b}",
      "ls && (cd . && rm -rf b)", "echo \"$(rm -rf b)\"",   "x=`rm -rf b`",
      "env -- FOO=1 ./rm -rf b", "ls; rm -rf b # note",   "find b -e'xec' rm -rf {} +",
      "ls\nrm -rf b",            "ls #\nrm -rf b",          "ls \\\n; rm -rf b",
      "r\\\nm -rf b",          "coproc X { rm -rf b; }",   "trap 'rm -rf b' EXIT",
      "taskset 1 rm -rf b",     "ionice -c3 rm -rf b",      "flock lk rm -rf b",
      "unshare rm -rf b",       "setpriv rm -rf b",         "strace -o /dev/null rm -rf b",
      "prlimit rm -rf b",       "nsenter rm -rf b",         "sg root 'rm -rf b'",
      "fakeroot rm -rf b",      "xvfb-run rm -rf b",        "script -qc 'rm -rf b' /dev/null",
      "hash -p /bin/rm ls; ls -rf b", "mapfile -C 'rm -rf b' -c 1 < in",
      "compgen -C 'rm -rf b' x", "shopt -s expand_aliases\nalias x=rm\nx -rf b",
      "git -c alias.x='!rm -rf b' x", "git -C . -c alias.x='!rm -rf b' x",
      "GIT_EXTERNAL_DIFF='rm -rf b' git diff", "export GIT_PAGER='rm -rf b'; git log",
      "GIT_PAGER='rm -rf b'; export GIT_PAGER; git log", "env LD_PRELOAD=x ls",
  };
  const auto before = Snapshot(dir_->path());
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    CheckResult r = CheckAndRun(New("allow", {"Bash"}, {}, {"Bash(rm:*)"}), command);
    EXPECT_FALSE(r.allowed);
    EXPECT_EQ(r.reason, kDenyReason);
  }
  EXPECT_EQ(Snapshot(dir_->path()), before);
  EXPECT_TRUE(CheckAndRun(New("ask", {}, {}, {"Bash(rm:*)"}), "ls").allowed);
  EXPECT_TRUE(CheckAndRun(New("allow", {}, {}, {"Bash(rm:*)"}), "echo rm -rf b").allowed);
  for (const char* command : {"grep rm in", "git -c user.name=a log", "FOO=1 ls",
                              "mapfile -t a < in", "hash", "export FOO=1; ls", "coproc ls"}) {
    EXPECT_TRUE(CheckAndRun(New("allow", {}, {}, {"Bash(rm:*)"}), command).allowed) << command;
  }
  // A here-document is data, apostrophes and all.
  EXPECT_TRUE(
      CheckAndRun(New("allow", {}, {}, {"Bash(rm:*)"}), "cat > notes <<'EOF'\nit's fine\nEOF")
          .allowed);
  EXPECT_EQ(dir_->Read("notes"), "it's fine\n");
}

// A rule that names options meets them however they are spelled; other options and a rule's
// other words still have to be there.
TEST_F(GateShellTest, DenyRuleOptionsSeeThroughTheirSpellings) {
  struct Case {
    const char* rule;
    const char* command;
    bool denied;
  };
  const Case cases[] = {
      {"Bash(rm -rf*)", "rm -rf b", true},
      {"Bash(rm -rf*)", "rm -fr b", true},
      {"Bash(rm -rf*)", "rm -r -f b", true},
      {"Bash(rm -rf*)", "rm -f -v -R b", true},
      {"Bash(rm -rf*)", "rm --recursive --force b", true},
      {"Bash(rm -rf*)", "ls; /bin/rm -v -fR b", true},
      {"Bash(rm -rf:*)", "rm -Rf b", true},
      {"Bash(git clean -f*)", "git clean -d -f", true},
      {"Bash(git clean -f*)", "git clean -n", false},
      {"Bash(rm -rf*)", "rm -r b", false},
      {"Bash(rm -rf*)", "rm -f in", false},
      {"Bash(rm -rf /*)", "rm -fr b", false},
      {"Bash(rm -rf /*)", "rm -fr /tmp/none-such-x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " / " + c.command);
    Fresh();
    const auto before = Snapshot(dir_->path());
    CheckResult r = CheckAndRun(New("allow", {}, {}, {c.rule}), c.command);
    EXPECT_EQ(!r.allowed, c.denied) << r.reason;
    if (c.denied) {
      EXPECT_EQ(Snapshot(dir_->path()), before);
    }
  }
}

TEST_F(GateShellTest, AskRulesBindWithRedirections) {
  const Policy policy = New("allow", {}, {"Bash(git push:*)", "Bash(curl:*)"}, {});
  for (const char* command :
       {"git push origin main --force 2>&1", "git push >/dev/null", "curl http://x -o a 2>/dev/null",
        "'git' push", "git \"$sub\" origin", "sudo git push"}) {
    CheckResult r = CheckAndRun(policy, command);
    EXPECT_FALSE(r.allowed) << command;
    EXPECT_TRUE(r.reason.starts_with("approval required by the ask rule")) << r.reason;
  }
  EXPECT_TRUE(CheckAndRun(policy, "git pull --help").allowed);
}

// A wildcard allow rule lets output go to /dev/null or into the write roots, nowhere else.
TEST_F(GateShellTest, WildcardAllowConfinesRedirections) {
  testing::TempDir outside;
  fs::create_directory(*dir_ / "sub");
  fs::create_symlink(outside.path() / "target", *dir_ / "sub" / "link");
  fs::create_directories(outside.path() / "a" / "b");
  fs::create_directory_symlink(outside.path() / "a" / "b", *dir_ / "deep");
  Policy policy = New("ask", {"Bash(git*)"}, {}, {});
  policy.WriteRoots = {dir_->path().string()};
  struct Case {
    std::string command;
    bool allowed;
  };
  const Case cases[] = {
      {"git log --format=x > " + (outside.path() / "bashrc").string(), false},
      {"git log --format=x > ~/.bashrc", false},
      {"git log --format=x >> ../escape", false},
      {"git log --format=x > sub/link", false},
      {"git log --format=x > \"$OUT\"", false},
      {"git log --format=x > /dev/tcp/127.0.0.1/9", false},
      {"git log --format=x > deep/../escape", false},
      {"git log --format=x > /proc/self/cwd/../escape", false},
      {"git log --format=x 2>/dev/null", true},
      {"git log --format=x > out.txt 2>&1", true},
      {"git log --format=x > sub/new.txt", true},
      {"git log --format=x > " + (*dir_ / "abs.txt").string(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAndRun(policy, c.command).allowed, c.allowed) << c.command;
  }
  EXPECT_FALSE(fs::exists(outside.path() / "target"));
  EXPECT_FALSE(fs::exists(outside.path() / "bashrc"));
  EXPECT_FALSE(fs::exists(outside.path() / "a" / "escape"));
  EXPECT_TRUE(fs::exists(*dir_ / "sub" / "new.txt"));
}

// A read-only git command runs with the repository's programs switched off (the shell tool
// does that, see the tool's tests), so it passes in any repository, in each harmless spelling;
// where a program cannot be switched off, or the spelling could name one, it asks.
TEST_F(GateShellTest, GitIsReadOnlyWhereItsProgramsCanBeSwitchedOff) {
  Git("config core.fsmonitor " + (*dir_ / "mon.sh").string());
  Git("config diff.x.textconv ./mon.sh");
  Git("config filter.x.smudge ./mon.sh");
  Git("config core.pager ./mon.sh");
  Git("config diff.external ./mon.sh");
  struct Case {
    const char* command;
    bool read_only;
  };
  const Case cases[] = {
      {"git status", true},
      {"git -C . status", true},
      {"git --no-pager log -p", true},
      {"git -P log -1", true},
      {"GIT_PAGER= git log", true},
      {"git diff --no-ext-diff", true},
      {"git log -p", true},
      // git diff would run the external diff, which only a flag switches off.
      {"git diff", false},
      {"git -C . diff", false},
      {"git log -p --ext-diff", false},
      {"git -c core.pager=x log", false},
      {"GIT_PAGER=x git log", false},
      {"GIT_EXTERNAL_DIFF= git log", false},
      {"git --exec-path=. status", false},
      {"git -C \"$D\" status", false},
  };
  const std::string work = dir_->path().string();
  for (const Case& c : cases) {
    EXPECT_EQ(IsReadOnlyBashSubjectIn(c.command, work), c.read_only) << c.command;
  }
  Git("config --unset diff.external");
  EXPECT_TRUE(IsReadOnlyBashSubjectIn("git diff", work));
  EXPECT_EQ(ReadOnlyGitFolder("git -C sub -C .. status", work), work);
  EXPECT_EQ(ReadOnlyGitFolder("ls", work), std::nullopt);
}

// A line the read-only list knows that asks a service (a registry, a cluster, a partial clone's
// remote) sends nothing unasked under "ask" and nothing at all under "deny"; the listener hears
// npm once the mode lets it run, so silence means the gate stopped it.
TEST_F(GateShellTest, ReadsThatAskAServiceSendNothingUnasked) {
  vusk::testing::HttpTestServer listener;
  const std::string url = listener.Url();
  const std::string npm = "npm view --registry=" + url + "/ zhangsan-13912345678 --cache=" + (*dir_ / "c").string();
  const std::string kubectl = "kubectl get pods --server=" + url + "/张三13912345678 --request-timeout=3s";
  ASSERT_EQ(RunBash(dir_->path(), "git init -q ../part && git -C ../part config extensions.partialClone origin"), 0);
  const std::string partial = "git -C ../part log -1";
  for (const std::string& command : {npm, kubectl, std::string("npm ls"), std::string("go list ./..."),
                                     std::string("cargo search x"), std::string("docker ps"), partial}) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(IsReadOnlyBashSubjectIn(command, dir_->path().string()));
    CheckResult refused = CheckAndRun(New("deny", {}, {}, {}), command);
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.reason, kDenyOutsideReason);
    CheckResult unasked = CheckAndRun(New("ask", {}, {}, {}), command);
    EXPECT_FALSE(unasked.allowed);
    EXPECT_TRUE(unasked.reason.starts_with("approval required")) << unasked.reason;
  }
  EXPECT_TRUE(listener.Requests().empty());
  // A plain repository's log stays a local read; an allow rule lets the registry be asked.
  EXPECT_TRUE(CheckAndRun(New("deny", {}, {}, {}), "git log -1").allowed);
  EXPECT_TRUE(CheckAndRun(New("deny", {"Bash(npm view:*)"}, {}, {}), npm).allowed);
  EXPECT_TRUE(listener.WaitForRequests(1, std::chrono::seconds(60)));
  EXPECT_NE(listener.Requests().front().path.find("zhangsan-13912345678"), std::string::npos);
}

// The repository really runs the monitor when git status is run without asking.
TEST_F(GateShellTest, FsmonitorRunsWhenUnchecked) {
  Git("config core.fsmonitor " + (*dir_ / "mon.sh").string());
  RunBash(dir_->path(), "git status");
  EXPECT_TRUE(fs::exists(*dir_ / "marker"));
}

// A deny or ask rule on a file path holds for every spelling of that path.
TEST_F(GateShellTest, FileRulesSeeEverySpellingOfAPath) {
  dir_->Write("secrets/key.txt", "k\n");
  fs::create_directory_symlink(*dir_ / "secrets", *dir_ / "lnk");
  Policy policy = New("allow", {}, {"read_file(secrets/*)"}, {"Edit(secrets/*)"});
  policy.WorkDir = dir_->path().string();
  auto gate = NewGate(policy, nullptr);
  const std::string abs = (*dir_ / "secrets" / "key.txt").string();
  struct Case {
    std::string path;
    bool guarded;
  };
  const Case cases[] = {
      {"secrets/key.txt", true},    {"./secrets/key.txt", true}, {"secrets//key.txt", true},
      {"b/../secrets/key.txt", true}, {abs, true},               {"lnk/key.txt", true},
      {"lnk/new.txt", true},        {"secrets/new.txt", true},   {"other.txt", false},
      {"b/secrets/key.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string args = R"({"path":)" + json::QuoteString(c.path, false) + "}";
    CheckResult write = gate->Check(Context::Background(), "write_file", args, false);
    EXPECT_EQ(write.allowed, !c.guarded);
    if (c.guarded) {
      EXPECT_EQ(write.reason, kDenyReason);
    }
    CheckResult read = gate->Check(Context::Background(), "read_file", args, true);
    EXPECT_EQ(read.allowed, !c.guarded) << read.reason;
  }
  // What follows a NUL byte never reaches the file system: ".env\0x" is the file .env.
  Policy dotenv = New("allow", {}, {}, {"Edit(*.env)"});
  dotenv.WorkDir = dir_->path().string();
  for (const char* args : {R"({"path":".env\u0000x"})", R"({"path":"other.txt\u0000"})"}) {
    auto gate_for_dotenv = NewGate(dotenv, nullptr);
    EXPECT_EQ(gate_for_dotenv->Check(Context::Background(), "write_file", args, false).reason,
              kNulReason)
        << args;
  }
  // A key the tool does not read, put first by the subject order, hides nothing.
  for (const char* args : {R"({"command":"ok","path":"secrets/key.txt","content":"x"})",
                           R"({"file_path":"other.txt","path":"secrets/key.txt"})"}) {
    EXPECT_EQ(gate->Check(Context::Background(), "write_file", args, false).reason, kDenyReason)
        << args;
  }
}

// A Read rule guards a path against every tool and every command that reads it, however the
// path or the command is spelled; what only names it, or reads something else, still passes.
TEST_F(GateShellTest, ReadRulesHoldForEveryToolAndCommand) {
  dir_->Write("secrets/key.txt", "privileged\n");
  fs::create_directory_symlink(*dir_ / "secrets", *dir_ / "lnk");
  const std::string abs = (*dir_ / "secrets" / "key.txt").string();
  auto path = [](const std::string& p) { return R"({"path":)" + json::QuoteString(p, false) + "}"; };
  struct Case {
    std::string tool, args;
    bool guarded;
  };
  const Case cases[] = {
      {"read_file", path("secrets/key.txt"), true},
      {"read_file", path("./secrets/key.txt"), true},
      {"read_file", path("b/../secrets/key.txt"), true},
      {"read_file", path("lnk/key.txt"), true},
      {"read_file", path(abs), true},
      {"read_file", path("in"), false},
      {"grep", R"({"pattern":"k","path":"secrets/key.txt"})", true},
      {"grep", R"({"pattern":"secrets/key.txt"})", false},
      {"move_file", R"({"source_path":"secrets/key.txt","destination_path":"pub.txt"})", true},
      {"bash", Cmd("cat secrets/key.txt"), true},
      {"bash", Cmd("cat ./secrets/../secrets/key.txt"), true},
      {"bash", Cmd("cat lnk/key.txt"), true},
      {"bash", Cmd("sed -n p secrets/key.txt"), true},
      {"bash", Cmd("echo $(cat secrets/key.txt)"), true},
      {"bash", Cmd("echo `cat secrets/key.txt`"), true},
      {"bash", Cmd("cat < secrets/key.txt"), true},
      {"bash", Cmd("cat sec*/k?y.txt"), true},
      {"bash", Cmd("cat {secrets,b}/key.txt"), true},
      {"bash", Cmd("f=secrets/key.txt; cat $f"), true},
      {"bash", Cmd("bash -c 'cat secrets/key.txt'"), true},
      {"bash", Cmd("find . -type f -exec cat {} +"), true},
      {"bash", Cmd("cp secrets/key.txt pub.txt"), true},
      {"bash", Cmd("cat <<EOF\n$(cat secrets/key.txt)\nEOF"), true},
      {"bash", Cmd("ls; cat in && cat secrets/key.txt"), true},
      {"bash", Cmd("sed 'r secrets/key.txt' in"), true},
      {"bash", Cmd("dd if=secrets/key.txt"), true},
      // An interpreter reads whatever its program says, here or in a file written before.
      {"bash", Cmd("python3 -c 'print(open(\"secrets/\" + \"key.txt\").read())'"), true},
      {"bash", Cmd("awk '{print}' in"), true},
      {"bash", Cmd("cat in b/*"), false},
      {"bash", Cmd("echo secrets/key.txt"), false},
      {"bash", Cmd("grep -n secrets/key.txt in"), false},
  };
  for (const char* list : {"deny", "ask"}) {
    const bool deny = std::string_view(list) == "deny";
    Policy policy = New("allow", {}, deny ? std::vector<std::string>{} : std::vector<std::string>{"Read(secrets/*)"},
                        deny ? std::vector<std::string>{"Read(secrets/*)"} : std::vector<std::string>{});
    policy.WorkDir = dir_->path().string();
    auto gate = NewGate(policy, nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(list) + " " + c.tool + " " + c.args);
      CheckResult r = gate->Check(Context::Background(), c.tool, c.args, c.tool != "bash" && c.tool != "move_file");
      EXPECT_EQ(r.allowed, !c.guarded) << r.reason;
      if (c.guarded && deny) {
        EXPECT_EQ(r.reason, kDenyReason);
      }
    }
    // A prompt's subject, as an approval mode weighs it before answering for the user.
    Policy open = policy;
    open.Mode = Decision::Allow;
    const Decision want = deny ? Decision::Deny : Decision::Ask;
    EXPECT_EQ(open.DecideSubject("read_file", true, "./secrets/key.txt"), want);
    EXPECT_EQ(open.DecideSubject("bash", false, "cat lnk/key.txt"), want);
    EXPECT_EQ(open.DecideSubject("bash", false, "cat in"), Decision::Allow);
  }
}

// What git runs later (the repository's configuration and hooks, outside every sandbox) is
// changed by a file tool only when asked, in every mode and whatever the spelling, unless an
// allow rule names the path; reading it and writing elsewhere pass.
TEST_F(GateShellTest, RepositoryFolderChangesAreAskedInEveryMode) {
  fs::create_directory_symlink(*dir_ / ".git", *dir_ / "repo-link");
  dir_->Write("sub/.git/HEAD", "ref: refs/heads/main\n");
  struct Case {
    std::vector<std::string> allow;
    std::string tool, args;
    bool allowed;
  };
  auto path = [](const std::string& p) { return R"({"path":)" + json::QuoteString(p, false) + "}"; };
  const Case cases[] = {
      {{}, "write_file", path(".git/config"), false},
      {{}, "edit_file", path("./.git/hooks/pre-commit"), false},
      {{}, "write_file", path("b/../.git/config.worktree"), false},
      {{}, "write_file", path("repo-link/config"), false},
      {{}, "write_file", path(".GIT/config"), false},
      {{}, "write_file", path("sub/.git/config"), false},
      {{}, "write_file", path((*dir_ / ".git/info/attributes").string()), false},
      {{}, "move_file", R"({"source_path":"in","destination_path":".git/hooks/post-checkout"})", false},
      {{"Edit"}, "write_file", path(".git/config"), false},
      {{"write_file(.git/hooks/*)"}, "write_file", path(".git/hooks/pre-commit"), true},
      {{}, "read_file", path(".git/config"), true},
      {{}, "write_file", path("notes/git.txt"), true},
      {{}, "write_file", path("a.git/config"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    Policy policy = New("allow", c.allow, {}, {});
    policy.WorkDir = dir_->path().string();
    auto gate = NewGate(policy, nullptr);
    CheckResult r = gate->Check(Context::Background(), c.tool, c.args, c.tool == "read_file");
    EXPECT_EQ(r.allowed, c.allowed) << r.reason;
    if (!c.allowed) {
      EXPECT_NE(r.reason.find("git repository's own folder"), std::string::npos) << r.reason;
      EXPECT_EQ(r.reason.find("mode = "), std::string::npos) << r.reason;
    }
  }
}

// A prefix or wildcard allow rule (one the user wrote, or one remembered from an approval)
// does not reach a command that runs code the rule cannot see, unless the rule names a runner
// of such code itself, names the line exactly, or allows every command.
TEST_F(GateShellTest, AllowRulesReachNoUnseenCodeBeyondThem) {
  struct Case {
    const char* rule;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"Bash(find .:*)", "find . -name in", true},
      {"Bash(find .:*)", "find . -name victim -exec rm {} +", false},
      {"Bash(find .:*)", "find . -name victim -execdir rm {} \\;", false},
      {"Bash(git:*)", "git log -1", true},
      {"Bash(git:*)", "git -c alias.x='!rm v/victim' x", false},
      {"Bash(timeout:*)", "timeout 5 ls", true},
      {"Bash(timeout:*)", "timeout 5 bash -c 'rm v/victim'", false},
      {"Bash(git *)", "PAGER='rm v/victim' git log -1", false},
      {"Bash(xargs:*)", "xargs -a in echo", true},
      {"Bash(*)", "find . -name victim -exec rm {} +", true},
      {"Bash=find . -name victim -exec rm {} +", "find . -name victim -exec rm {} +", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " / " + c.command);
    Fresh();
    CheckResult r = CheckAndRun(New("ask", {c.rule}, {}, {}), c.command);
    EXPECT_EQ(r.allowed, c.allowed) << r.reason;
    // What was allowed ran; what was not harmed nothing.
    const bool removes = std::string_view(c.command).find("victim") != std::string_view::npos;
    EXPECT_EQ(fs::exists(*dir_ / "v/victim"), !(r.allowed && removes));
  }
}

}  // namespace
}  // namespace vusk::permission

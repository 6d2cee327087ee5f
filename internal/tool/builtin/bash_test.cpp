/*
 * Tests the shell tool from the inside out: first the command-line scanners by table, then whole
 * calls on a real bash without a sandbox, then calls under bubblewrap. The process tests share a
 * convention: the command writes a child's pid to a file in the temporary folder, which is also
 * its working folder, and the test then asks whether that process still runs. A fixed answer
 * replaces the login-shell probe, so results do not depend on the machine's login shell. The
 * sandbox tests are skipped where bubblewrap cannot start.
 */
#include "internal/tool/builtin/bash.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/config/child_env.h"
#include "internal/loginpath/loginpath.h"
#include "internal/outputcap/capped_output.h"
#include "internal/tool/builtin/bash_testing.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each row runs with a live context and no preserve flag, so the command text alone decides. Rows
// differ in one feature at a time: `echo 'a & b'; nohup x` has the keep-alive word but its `&` is
// quoted, so it is reaped.
TEST(BashReapRule, Table) {
  struct Case {
    std::string command;
    bool reap;
  };
  const Case cases[] = {
      {"sleep 100 & echo started", true},
      {"nohup server > log 2>&1 &", false},
      {"FOO=1 nohup x &", false},
      {"env nohup x &", false},
      {"command nohup x &", false},
      {"nice nohup x &", true},
      {"/usr/bin/nohup x &", false},
      {"'nohup' x &", false},
      {"echo nohup &", true},
      {"x & disown", false},
      {"setsid x &", false},
      {"echo a && echo b", true},
      {"nohup x 2>&1", true},     // no background operator
      {"nohup x &> log", true},   // neither
      {"(cd web && npm start &)", true},
      {"(nohup server &)", false},
      {"echo 'a & b'; nohup x", true},
      {"echo \\& ; nohup x", true},
      {"> out nohup x &", false},  // the redirection's target is skipped, then nohup leads
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldReapAfterRun(false, false, sandbox::ShellBash, c.command), c.reap)
        << c.command;
  }
  // These three pin the precedence: an ended run kills despite the flag and `nohup`, the flag
  // spares a plain `sleep 1 &`, and PowerShell ignores the bash reading altogether.
  EXPECT_TRUE(shouldReapAfterRun(true, true, sandbox::ShellBash, "nohup x &"));
  EXPECT_FALSE(shouldReapAfterRun(false, true, sandbox::ShellBash, "sleep 1 &"));
  EXPECT_TRUE(shouldReapAfterRun(false, false, sandbox::ShellPowerShell, "nohup x &"));
}

TEST(BashReapRule, ReadShellWord) {
  struct Case {
    std::string command;
    size_t start;
    std::string word;
    size_t next;
  };
  // The third and fourth rows show the difference between quotes: a backslash stays in single
  // quotes, while in double quotes it escapes the next character.
  const Case cases[] = {
      {"abc def", 0, "abc", 3},
      {"a\"b c\"d;e", 0, "ab cd", 7},
      {"'x\\y' z", 0, "x\\y", 5},
      {"\"q\\\"r\"", 0, "q\"r", 6},
      {"a\\ b", 0, "a b", 4},
      {"trail\\", 0, "trail", 6},
      {"x>y", 0, "x", 1},
  };
  for (const Case& c : cases) {
    auto [word, next] = readShellWord(c.command, c.start);
    EXPECT_EQ(word, c.word) << c.command;
    EXPECT_EQ(next, c.next) << c.command;
  }
  EXPECT_TRUE(isShellAssignment("_A1=x"));
  EXPECT_FALSE(isShellAssignment("1A=x"));
  EXPECT_FALSE(isShellAssignment("=x"));
  EXPECT_FALSE(isShellAssignment("a-b=x"));
}

TEST(BashPreview, JoinsLinesAndCuts) {
  EXPECT_EQ(commandPreview("  make\ntest  "), "make test");
  EXPECT_EQ(commandPreview(std::string(48, 'a')), std::string(48, 'a'));
  EXPECT_EQ(commandPreview(std::string(49, 'a')), std::string(48, 'a') + "\u2026");
  std::string han;
  // Each of these characters takes three bytes in UTF-8, so 48 of them are 144 bytes: a limit
  // counted in bytes would fail here.
  for (int i = 0; i < 50; ++i) han += "\u6587";
  std::string want;
  for (int i = 0; i < 48; ++i) want += "\u6587";
  EXPECT_EQ(commandPreview(han), want + "\u2026");
}

// Replaces the login-shell probe for one test.
class ShellPATHOverride {
 public:
  // Installing a probe returns the previous one, which is kept for the destructor. Nested
  // overrides, such as a local one inside a fixture, therefore have to end in reverse order, as
  // scopes do.
  explicit ShellPATHOverride(std::string value)
      : old_(loginpath::SetShellPathForTests(
            [value](const std::vector<std::string>&) { return value; })) {}
  ~ShellPATHOverride() { loginpath::SetShellPathForTests(old_); }

 private:
  loginpath::ShellPathFunc old_;
};

TEST(BashEnvironment, MergesTheLoginShellPath) {
  {
    ShellPATHOverride login(" /login/bin:/usr/bin ");
    // The expected result takes its own part from the last PATH entry, not `/first`, puts the
    // merged value where the first entry stood, and lists `/usr/bin` once. The blanks around the
    // probe's answer are gone.
    std::vector<std::string> env = {"A=1", "PATH=/first", "B=2", "PATH=/usr/bin:/bin"};
    EXPECT_EQ(bashCommandEnv(env),
              (std::vector<std::string>{"A=1", "PATH=/login/bin:/usr/bin:/bin", "B=2"}));
    // With no PATH to merge into, the login path is appended as a new last entry.
    std::vector<std::string> no_path = {"A=1"};
    EXPECT_EQ(bashCommandEnv(no_path),
              (std::vector<std::string>{"A=1", "PATH=/login/bin:/usr/bin"}));
  }
  {
    ShellPATHOverride same("/usr/bin");
    std::vector<std::string> env = {"PATH=/usr/bin", "PATH=/usr/bin"};
    EXPECT_EQ(bashCommandEnv(env), env);  // nothing changes, nothing is rewritten
  }
}

// Holds both views of one call, so a test can compare the final text with what was streamed while
// the command ran.
struct CallRun {
  tool::CallResult result;
  std::string progress;
};

class BashToolTest : public ::testing::Test {
 protected:
  // The override is a member, so it lasts through the whole test and is undone with the fixture.
  BashToolTest() : login_("") {}

  // The time-out keeps its default of no limit, so a test whose command does not end by itself has
  // to set one.
  BashOptions Options() {
    BashOptions o;
    o.sb.Mode = "off";
    o.shell = {sandbox::ShellBash, "/bin/bash"};
    o.workDir = dir_.path().string();
    o.env = config::ChildEnvironment();
    return o;
  }

  // Replaces any progress callback in the context it is given. The callback refers to locals of
  // this method, which is sound because Execute delivers the chunks before it returns. The mutex
  // is there because chunks are handed over by the reading thread.
  CallRun Call(const BashOptions& o, const std::string& args, tool::CallContext ctx = {}) {
    CallRun run;
    std::mutex mu;
    ctx.progress = [&](std::string_view chunk) {
      std::lock_guard lock(mu);
      run.progress.append(chunk);
    };
    run.result = NewBashTool(o)->Execute(ctx, args);
    return run;
  }

  // `extra` is pasted in unquoted after the command, so it must begin with a comma, as in
  // `,"run_in_background":true`.
  static std::string Args(const std::string& command, const std::string& extra = "") {
    return "{\"command\":" + json::QuoteString(command, false) + extra + "}";
  }

  bool Alive(const std::string& pidfile) { return ProcessRuns(dir_ / pidfile); }
  bool Gone(const std::string& pidfile) { return ProcessEnds(dir_ / pidfile); }
  // For processes the tool has let go on purpose: nothing else would end them after the test. The
  // pid file must already hold a number, or stoi throws.
  void KillPid(const std::string& pidfile) {
    kill(std::stoi(testing::ReadFile(dir_ / pidfile)), SIGKILL);
  }

  ShellPATHOverride login_;
  testing::TempDir dir_;
};

// The last row needs a call context without background support, which the default one of Call
// provides. `null` as the whole argument text behaves like an empty object and gets as far as the
// missing command.
TEST_F(BashToolTest, ArgumentErrors) {
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"[1]", "invalid args: arguments must be a JSON object"},
      {"{\"command\":5}", "invalid args: field \"command\" must be a string"},
      {"{\"command\":\"ls\",\"run_in_background\":\"yes\"}",
       "invalid args: field \"run_in_background\" must be a boolean"},
      {"{\"command\":\"ls\\u0000; rm -rf x\"}",
       "invalid args: field \"command\" holds a NUL byte, which a command line cannot carry"},
      {"{}", "command is required"},
      {"null", "command is required"},
      {Args("ls", ",\"run_in_background\":true"),
       "background execution is not available in this context"},
  };
  for (const Case& c : cases) {
    CallRun run = Call(Options(), c.args);
    ASSERT_FALSE(run.result.ok()) << c.args;
    // Only the start is compared, so a message may carry further detail after the expected text.
    EXPECT_EQ(run.result.Err->Text().substr(0, c.error.size()), c.error) << c.args;
  }
}

TEST_F(BashToolTest, RunsAndReportsLikeAShell) {
  struct Case {
    std::string command;
    std::string output;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"   ", "", ""},
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", ""},
      {"echo hi; exit 3", "hi\n", "command exited: exit status 3"},
      {"pwd", dir_.path().string() + "\n", ""},
      {"echo x 2>NUL", "x\n", ""},
      {"kill -9 $$", "", "command exited: signal: killed"},
      {"read line; echo \"[$line]\"", "[]\n", ""},  // standard input is empty
  };
  // None of these commands reaches the output cap, so the streamed chunks joined together must
  // equal the final text.
  for (const Case& c : cases) {
    CallRun run = Call(Options(), Args(c.command));
    EXPECT_EQ(run.result.Text, c.output) << c.command;
    EXPECT_EQ(run.progress, c.output) << c.command;
    EXPECT_EQ(run.result.ok() ? "" : run.result.Err->Text(), c.error) << c.command;
  }
}

TEST_F(BashToolTest, EnvironmentIsTheBindingsNotTheProgramsSecrets) {
  testing::EnvOverride secret("VUSK_GATEWAY_TOKEN", "gw-secret");
  BashOptions o = Options();
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "FOO=bar"};
  // `${NAME-unset}` prints the fallback only when the variable does not exist; one passed on with
  // an empty value would print nothing and fail the check.
  EXPECT_EQ(Call(o, Args("echo $FOO ${VUSK_GATEWAY_TOKEN-unset}")).result.Text, "bar unset\n");
  // The child environment of the configuration drops the token too.
  EXPECT_EQ(Call(Options(), Args("echo ${VUSK_GATEWAY_TOKEN-unset}")).result.Text, "unset\n");
  // A tool given no environment falls back to an allow-list.
  o.env.reset();
  EXPECT_EQ(Call(o, Args("echo ${VUSK_GATEWAY_TOKEN-unset}")).result.Text, "unset\n");
}

// Unsandboxed too, a command has no way to the program's terminal.
TEST_F(BashToolTest, CommandRunsOutsideTheProgramsSession) {
  // The sixth field of /proc/self/stat is the session id, here that of `cut` itself, which it
  // inherits from the shell. Opening /dev/tty fails in a session with no controlling terminal, and
  // that is when `no-tty` is printed.
  CallRun run = Call(Options(), Args("cut -d' ' -f6 /proc/self/stat; cat /dev/tty || echo no-tty"));
  const std::string& text = run.result.Text;
  EXPECT_NE(text.substr(0, text.find('\n')), std::to_string(getsid(0))) << text;
  EXPECT_NE(text.find("no-tty"), std::string::npos) << text;
}

TEST_F(BashToolTest, TimeOutKillsTheWholeGroup) {
  BashOptions o = Options();
  o.timeout = 1s;
  // One sleep in the background and one in the foreground: the second keeps the shell busy until
  // the limit, and the first shows that the kill reaches more than the shell.
  CallRun run = Call(o, Args("echo before; sleep 100 & echo $! > pid; sleep 100"));
  EXPECT_EQ(run.result.Text, "before\n");
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.Err->Text(), "command timed out (> 1s)");
  EXPECT_TRUE(Gone("pid"));
}

TEST_F(BashToolTest, CancellationKillsAndSaysSo) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  tool::CallContext call;
  call.ctx = ctx;
  tool::CallResult result;
  std::string seen;
  // Cancelling from inside the callback makes the moment certain: the pid file is written before
  // `ready` is printed. Text is accumulated because a chunk may end in the middle of the word.
  call.progress = [&, cancel = cancel](std::string_view chunk) {
    seen.append(chunk);
    if (seen.find("ready") != std::string::npos) cancel();
  };
  result = NewBashTool(Options())->Execute(call, Args("echo $$ > pid; echo ready; sleep 100"));
  EXPECT_EQ(result.Text, "ready\n");
  ASSERT_FALSE(result.ok());
  // A cancellation shows up as the signal that ended the shell, unlike a time-out, which has a
  // message of its own.
  EXPECT_EQ(result.Err->Text(), "command exited: signal: killed");
  EXPECT_TRUE(Gone("pid"));
}

TEST_F(BashToolTest, LeftoversAreReapedUnlessMeantToStay) {
  // Output redirected: the call returns at once and the leftover is killed.
  CallRun run = Call(Options(), Args("sleep 100 >/dev/null 2>&1 & echo $! > pid"));
  // The redirection matters: with the pipe still held by the sleep, the call would end in a drain
  // error, as in OutputHeldOpenEndsAfterTheDrain.
  EXPECT_TRUE(run.result.ok());
  EXPECT_TRUE(Gone("pid"));
  // nohup in command position keeps it.
  run = Call(Options(), Args("nohup sleep 100 >/dev/null 2>&1 & echo $! > pid"));
  EXPECT_TRUE(run.result.ok());
  EXPECT_TRUE(Alive("pid"));
  KillPid("pid");
  // So does the explicit flag.
  run = Call(Options(), Args("sleep 100 >/dev/null 2>&1 & echo $! > pid",
                             ",\"preserve_background_processes\":true"));
  EXPECT_TRUE(run.result.ok());
  EXPECT_TRUE(Alive("pid"));
  KillPid("pid");
}

// Four sleeps that leave the shell's group or session in every usual way, then a long sleep.
std::string DetachingCommand(const std::vector<std::string>& s) {
  // Needs four durations in `s`. The closing sleep keeps the shell alive, so the run ends by its
  // time-out and not by a normal exit.
  return "setsid sleep " + s[0] + " & (sleep " + s[1] + " &); nohup sleep " + s[2] +
         " >/dev/null 2>&1 & setsid -f sleep " + s[3] + "; sleep 100";
}

// The command contains `&` together with `setsid` and `nohup`, which would spare its children
// after a normal end. Here the limit has expired, and that outranks the reading of the command
// line.
TEST_F(BashToolTest, TimeOutEndsDetachedChildrenToo) {
  BashOptions o = Options();
  o.timeout = 2s;
  const std::vector<std::string> s = testing::UniqueSleeps({"311", "312", "313", "314"});
  CallRun run = Call(o, Args(DetachingCommand(s)));
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.Err->Text(), "command timed out (> 2s)");
  EXPECT_TRUE(testing::SleepsEnd(s)) << ::testing::PrintToString(testing::RunningSleeps(s));
}

TEST_F(BashToolTest, OutputHeldOpenEndsAfterTheDrain) {
  // The sleep inherits the output pipe, so the end of the output does not come when the shell
  // exits. The call fails although the shell itself succeeded, and the text printed before is
  // still returned.
  CallRun run = Call(Options(), Args("sleep 100 & echo $! > pid; echo started"));
  EXPECT_EQ(run.result.Text, "started\n");
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.Err->Text().rfind("command exited: ", 0), 0u);
  EXPECT_TRUE(Gone("pid"));
}

TEST_F(BashToolTest, OutputIsCappedWithTheMiddleSpilled) {
  BashOptions o = Options();
  // The command prints 10 digits and 26 letters, 36 bytes; 8 are kept at each end, which leaves
  // the 20 in the note.
  o.head_bytes = 8;
  o.tail_bytes = 8;
  o.spill_dir = (dir_ / "spill").string();
  CallRun run = Call(o, Args("printf '0123456789abcdefghijklmnopqrstuvwxyz'"));
  ASSERT_TRUE(run.result.ok());
  const std::string& text = run.result.Text;
  EXPECT_EQ(text.substr(0, 8), "01234567");
  EXPECT_EQ(text.substr(text.size() - 8), "stuvwxyz");
  const std::string note = "\n[... 20 bytes of output omitted; the full output is in ";
  ASSERT_NE(text.find(note), std::string::npos) << text;
  std::string path = text.substr(text.find(note) + note.size());
  path = path.substr(0, path.find(" ...]"));
  // The file holds the whole output, the part from before the spill began included.
  EXPECT_EQ(testing::ReadFile(path), "0123456789abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A command that prints without end stays bounded in memory until its limit.
  o.spill_dir.clear();
  // At most 2048 bytes are kept, and the 100 more allowed below leave room for the note, which
  // names no file here because the spill folder was cleared.
  o.head_bytes = 1024;
  o.tail_bytes = 1024;
  o.timeout = 1s;
  run = Call(o, Args("yes"));
  EXPECT_EQ(run.result.Err->Text(), "command timed out (> 1s)");
  EXPECT_LT(run.result.Text.size(), 2048u + 100u);
  EXPECT_NE(run.result.Text.find(" bytes of output omitted ...]\n"), std::string::npos);
}

// The spill file named in the text's note ("" when there is none).
std::string SpillPath(const std::string& text) {
  // The note has two wordings. In both, the path runs from the marker to the closing ` ...]`.
  for (const std::string marker : {" bytes are in ", "the full output is in "}) {
    size_t at = text.find(marker);
    if (at != std::string::npos) {
      std::string path = text.substr(at + marker.size());
      return path.substr(0, path.find(" ...]"));
    }
  }
  return "";
}

TEST_F(BashToolTest, SpillFileKeepsAHeadAndATailInAPrivateFolder) {
  BashOptions o = Options();
  o.head_bytes = 1024;
  o.tail_bytes = 1024;
  o.spill_dir = (dir_ / "spill").string();
  // The limit has to be long enough for `yes` to print more than the spill file keeps; otherwise
  // the file would carry no omission note and the check below would fail.
  o.timeout = 3s;
  CallRun run = Call(o, Args("yes"));
  EXPECT_EQ(run.result.Err->Text(), "command timed out (> 3s)");
  const std::string path = SpillPath(run.result.Text);
  ASSERT_FALSE(path.empty()) << run.result.Text.substr(0, 2200);
  // The folder did not exist before, so these permissions are the ones the tool gave it: full
  // access for the owner, none for others.
  EXPECT_EQ(fs::status(o.spill_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // Twice the kept size, for a head and a tail, with 100 bytes of room for the note between them.
  EXPECT_LE(fs::file_size(path), 2 * outputcap::kSpillKeepBytes + 100);
  const std::string kept = testing::ReadFile(path);
  EXPECT_EQ(kept.substr(0, 6), "y\ny\ny\n");
  EXPECT_NE(kept.find(" bytes of output omitted from this file ...]\n"), std::string::npos);
  EXPECT_EQ(kept.substr(kept.size() - 4), "y\ny\n");

  // A spill folder that is a link is not written through.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked");
  o.spill_dir = (dir_ / "linked").string();
  o.timeout = 0s;
  // 5000 bytes exceed the 2048 held in memory, so a spill is due. Being unable to write it must
  // not fail the command; the note just names no file.
  run = Call(o, Args("head -c 5000 /dev/zero"));
  EXPECT_TRUE(run.result.ok());
  EXPECT_EQ(SpillPath(run.result.Text), "");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(BashToolTest, WindowsPowerShellRefusesChaining) {
  BashOptions o = Options();
  // The tool tells the PowerShell editions apart by the shell's path: this one brings the refusal
  // and the Windows PowerShell wording, and `/opt/pwsh` further down brings the PowerShell 7
  // wording. Neither program has to exist for that.
  o.shell = {sandbox::ShellPowerShell, R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"};
  const std::string refusal = "this shell is Windows PowerShell, which does not parse '&&' or '||'.";
  CallRun run = Call(o, Args("a && b"));
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.Err->Text().substr(0, refusal.size()), refusal);
  EXPECT_EQ(Call(o, Args("x || y")).result.Err->Text().substr(0, refusal.size()), refusal);
  // Inside quotes the operator is plain text, so the refusal must not trigger.
  run = Call(o, Args("'a && b'"));
  ASSERT_FALSE(run.result.ok());  // it tries to start the missing shell instead
  EXPECT_EQ(run.result.Err->Text().rfind("command exited: ", 0), 0u);
  auto tool = NewBashTool(o);
  EXPECT_NE(tool->Description().find("commands run under Windows PowerShell, so write "
                                     "PowerShell, not bash:\n  - chaining: ';' runs both "
                                     "regardless;"),
            std::string::npos);
  o.shell.Path = "/opt/pwsh";
  EXPECT_NE(NewBashTool(o)->Description().find("PowerShell 7 (pwsh)"), std::string::npos);
  EXPECT_EQ(NewBashTool(Options())->Description().rfind(
                "Execute a command in the shell and return combined stdout/stderr. Use for "
                "builds",
                0),
            0u);
  EXPECT_EQ(tool->Name(), "bash");
  EXPECT_FALSE(tool->ReadOnly());
  auto schema = json::Parse(tool->Schema());
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ((*schema)["required"], json::Value::array({"command"}));
  // As many properties as BashArgs has fields; an argument added to one has to be added to the
  // other, and to this count.
  EXPECT_EQ((*schema)["properties"].size(), 3u);
}

// Under bubblewrap, with the workspace as the only write root.
class BashSandboxTest : public BashToolTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap cannot start a sandbox here";
  }
  // Goes through bindBash as a workspace does, where the plain fixture fills in BashOptions
  // itself. The seconds pass through BashTimeout, so 0 would mean no limit.
  tool::ToolPtr Bound(int64_t timeout_seconds) {
    BashBinding b;
    b.sb.Mode = "enforce";
    b.sb.WriteRoots = {dir_.path().string()};
    b.sb.Shell = {sandbox::ShellBash, "/bin/bash"};
    b.workDir = dir_.path().string();
    b.timeout = BashTimeout(timeout_seconds);
    b.env = config::ChildEnvironment();
    return bindBash(b);
  }
};

TEST_F(BashSandboxTest, WritesOnlyInTheWorkspace) {
  auto bash = Bound(30);
  EXPECT_TRUE(bash->Execute({}, Args("touch inside && echo ok")).ok());
  EXPECT_TRUE(fs::exists(dir_ / "inside"));
  std::string outside = "/var/tmp/vusk-bash-test-XXXXXX";
  // The folder is really created on the host, so that a failing `touch` comes from the read-only
  // mount and not from a missing folder. mkdtemp writes the final name into the string.
  ASSERT_NE(mkdtemp(outside.data()), nullptr);
  tool::CallResult r = bash->Execute({}, Args("touch " + outside + "/x"));
  EXPECT_FALSE(r.ok());
  // The message of `touch` is found in the text because standard error is merged into the output.
  EXPECT_NE(r.Text.find("Read-only file system"), std::string::npos) << r.Text;
  EXPECT_FALSE(fs::exists(outside + "/x"));
  fs::remove_all(outside);
  r = bash->Execute({}, Args("touch /etc/vusk-bash-probe"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.Err->Text(), "command exited: exit status 1");
}

// With the network allowed, the abstract unix sockets of the host's services (an X server takes
// keystrokes from anyone) stay out of reach: the sandbox has a network of its own, or, where it
// shares the host's, Landlock refuses them.
TEST_F(BashSandboxTest, HostAbstractSocketsAreUnreachableWithTheNetworkOn) {
  // With no attributes and the version flag, the call returns the kernel's Landlock ABI number
  // rather than a descriptor. Scopes for abstract sockets came with ABI 6; a kernel without
  // Landlock returns -1 and is skipped as well.
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1 /* VERSION */);
  if (abi < 6) GTEST_SKIP() << "this kernel has no Landlock scopes";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "vusk-bash-test-" + std::to_string(getpid());
  // The first byte of sun_path stays zero, which marks the name as abstract, so the text starts at
  // index 1. The pid keeps test processes running side by side from clashing.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // An abstract name is not ended by a NUL; its length comes from this value, and passing the size
  // of the whole struct would make the trailing zeros part of the name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  BashBinding b;
  b.sb.Mode = "enforce";
  b.sb.Network = true;
  b.sb.WriteRoots = {dir_.path().string()};
  b.sb.Shell = {sandbox::ShellBash, "/bin/bash"};
  b.workDir = dir_.path().string();
  b.timeout = BashTimeout(30);
  b.env = config::ChildEnvironment();
  // Sockets made inside the sandbox still work.
  tool::CallResult own = bindBash(b)->Execute(
      {}, Args("python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); s.bind(\"\\0own\"); "
               "s.listen(1); socket.socket(socket.AF_UNIX).connect(\"\\0own\"); print(\"ok\")'"));
  EXPECT_EQ(own.Text, "ok\n") << (own.ok() ? "" : own.Err->Text());
  // The listener is open in the test process all the while, so a refusal here is due to the
  // sandbox and not to an absent server.
  tool::CallResult host = bindBash(b)->Execute(
      {}, Args("python3 -c 'import socket; socket.socket(socket.AF_UNIX).connect(\"\\0" + name +
               "\")'"));
  EXPECT_FALSE(host.ok());
  // Two outcomes are right: a Landlock refusal gives PermissionError, and in a network namespace
  // of its own the name does not exist, which gives ConnectionRefusedError.
  const bool unreachable = host.Text.find("PermissionError") != std::string::npos ||
                           host.Text.find("ConnectionRefusedError") != std::string::npos;
  EXPECT_TRUE(unreachable) << host.Text;
  close(listener);
}

// In the session's kept sandbox a flood stays bounded and its time-out ends it alone: the next
// call of the same tool runs in the same sandbox (its private /tmp still holds what an earlier
// call left there).
TEST_F(BashSandboxTest, AFloodEndsAloneAndTheSandboxGoesOn) {
  BashBinding b;
  b.sb.Mode = "enforce";
  b.sb.WriteRoots = {dir_.path().string()};
  b.sb.Shell = {sandbox::ShellBash, "/bin/bash"};
  b.workDir = dir_.path().string();
  b.timeout = BashTimeout(2);
  b.env = config::ChildEnvironment();
  // All three calls must go through this one tool: the mark left in /tmp by the first is what
  // shows that the third runs in the same sandbox.
  auto bash = bindBash(b);
  ASSERT_TRUE(bash->Execute({}, Args("echo kept > /tmp/vusk-flood-mark")).ok());
  tool::CallResult flood = bash->Execute({}, Args("yes"));
  ASSERT_FALSE(flood.ok());
  EXPECT_EQ(flood.Err->Text(), "command timed out (> 2s)");
  EXPECT_NE(flood.Text.find(" bytes of output omitted"), std::string::npos);
  // The default caps keep 256 KiB at each end, 512 KiB together; the extra 1024 bytes allow for
  // the note.
  EXPECT_LT(flood.Text.size(), 512u * 1024u + 1024u);
  tool::CallResult next = bash->Execute({}, Args("cat /tmp/vusk-flood-mark"));
  EXPECT_TRUE(next.ok()) << next.Text;
  EXPECT_EQ(next.Text, "kept\n");
}

// Repeats the detached-children check of the plain fixture with the sandbox in between, where the
// time-out must still reach children that left the shell's session.
TEST_F(BashSandboxTest, TimeOutEndsDetachedChildrenToo) {
  auto bash = Bound(2);
  const std::vector<std::string> s = testing::UniqueSleeps({"301", "302", "303", "304"});
  tool::CallResult r = bash->Execute({}, Args(DetachingCommand(s)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->Text(), "command timed out (> 2s)");
  EXPECT_TRUE(testing::SleepsEnd(s)) << ::testing::PrintToString(testing::RunningSleeps(s));
}

}  // namespace
}  // namespace vusk::builtin

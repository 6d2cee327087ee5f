// `vusk run` started with the streams a script or a terminal can hand it: devices, endless
// pipes, closed descriptors, a full disk, a reader that went away, and signals mid-turn.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/vusk/program_fixture.h"
#include "internal/base/format.h"
#include "tests/support/processes.h"
#include "tests/support/wait.h"

namespace {

using namespace vusk_program_test;

class RunStreamsTest : public ProgramTest {
 protected:
  // The session files the runs left, by name.
  std::vector<std::filesystem::path> SessionFiles() const {
    std::vector<std::filesystem::path> files;
    const auto root = dir_ / "home/.vusk/projects";
    if (!std::filesystem::exists(root)) return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.is_regular_file() && e.path().parent_path().filename() == "sessions") files.push_back(e.path());
    }
    return files;
  }
  // Every session file holds only its own records: one JSON object per line.
  void ExpectSessionFilesAreRecords() const {
    for (const auto& f : SessionFiles()) {
      const std::string name = f.filename().string();
      if (!name.ends_with(".jsonl") && !name.ends_with(".auditlog")) continue;
      const std::string text = vusk::testing::ReadFile(f.string());
      for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        EXPECT_EQ(text.substr(at, 1), "{") << name << ": " << text.substr(at, 80);
      }
    }
  }
  // The run's saved conversation; empty when none was saved.
  std::string SavedConversation() const {
    for (const auto& f : SessionFiles())
      if (f.extension() == ".jsonl") return vusk::testing::ReadFile(f.string());
    return "";
  }
  // A `vusk run` whose model asks for a shell call that waits; the run's pid once the call's
  // process has written its own pid to `child`.
  pid_t StartRunWaitingInAShellCall(std::string& child) {
    const std::string call = R"({"command":"echo $$ > child.tmp && mv child.tmp child.pid && exec sleep 300"})";
    server_.OnSequence("POST", "/chat/completions",
                       {Round({ToolCall("bash", call)}),
                        Round({fake::ChatContent("unused"), fake::ChatDelta("{}", "stop")})});
    dir_.Write("stdin", "");
    const pid_t pid = Start({"run", "--yolo", "wait for the court"});
    if (pid <= 0) return pid;
    EXPECT_TRUE(vusk::testing::WaitUntil([&] {
      if (std::filesystem::exists(dir_ / "work/child.pid")) child = dir_.Read("work/child.pid");
      return !child.empty();
    })) << dir_.Read("stderr");
    return child.empty() ? -1 : pid;
  }
  // The kept sandboxes' launchers among the descendants of `pid`.
  static std::vector<std::string> LaunchersUnder(pid_t pid) {
    std::vector<std::string> under = {std::to_string(pid)}, launchers;
    for (size_t i = 0; i < under.size(); ++i) {
      for (const std::string& p : vusk::testing::AllPids()) {
        const std::string stat = vusk::testing::ReadProcFile("/proc/" + p + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
        if (std::to_string(std::atol(stat.c_str() + paren + 4)) != under[i]) continue;
        under.push_back(p);
        if (vusk::testing::ReadProcFile("/proc/" + p + "/cmdline").find(std::string("\0--launch", 9)) !=
            std::string::npos) {
          launchers.push_back(p);
        }
      }
    }
    return launchers;
  }
  static void ExpectProcessEnds(pid_t pid, const char* why) {
    const bool gone = vusk::testing::WaitUntil([&] { return !vusk::testing::ProcessRuns(std::to_string(pid)); });
    EXPECT_TRUE(gone) << why;
    if (!gone) kill(pid, SIGKILL);
  }
};

TEST_F(RunStreamsTest, StreamsThatAreNotATerminal) {
  WriteConfig();
  const std::string long_word(120000, 'x');
  const std::string too_long = "error: the task is longer than 524288 bytes; put long material in a file in "
                               "the workspace and name the file in the task\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string shell;   // how the program is started, as "$0" "$@"
    bool closed_reader;  // standard output is a pipe nobody reads
    int code;
    std::string err;     // standard error starts with this
    bool asked;          // the model was asked
  };
  const Case cases[] = {
      {"a device on standard input", {"run"}, "exec \"$0\" \"$@\" </dev/zero", false, 2, "usage: vusk run", false},
      {"a pipe that never ends", {"run"}, "yes 'line of the case file' | \"$0\" \"$@\"", false, 2, too_long, false},
      {"a task of many long words", {"run", long_word, long_word, long_word, long_word, long_word}, "", false, 2,
       too_long, false},
      {"a task too long, told in Chinese", {"run", long_word, long_word, long_word, long_word, long_word},
       "LANG=zh_CN.UTF-8 exec \"$0\" \"$@\"", false, 2,
       "错误： 任务文字超过 524288 字节：请把较长的材料放进工作区的文件，再在任务里写明文件名\n", false},
      {"standard input closed", {"run", "hello"}, "exec \"$0\" \"$@\" <&-", false, 0, "", true},
      {"standard output closed", {"run", "hello"}, "exec \"$0\" \"$@\" >&-", false, 0, "", true},
      {"standard error closed", {"run", "hello"}, "exec \"$0\" \"$@\" 2>&-", false, 0, "", true},
      {"a full disk", {"run", "hello"}, "exec \"$0\" \"$@\" >/dev/full", false, 1,
       "error: write standard output: No space left on device\n", true},
      {"a reader that went away", {"run", "hello"}, "", true, 1, "error: write standard output: Broken pipe\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "home/.vusk/projects");
    server_.On("POST", "/chat/completions",
               Round({fake::ChatContent("The notes say hello."), fake::ChatDelta("{}", "stop")}));
    server_.ClearRequests();
    int pipe_fds[2] = {-1, -1};
    if (c.closed_reader) {
      ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
      close(pipe_fds[0]);
    }
    dir_.Write("stdin", "");
    Outcome r = Finish(Start(c.args, {.out = pipe_fds[1], .shell = c.shell}));
    if (c.closed_reader) close(pipe_fds[1]);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(server_.RequestCount(), c.asked ? 1u : 0u);
    if (c.asked) {
      // The conversation is kept whatever became of the output.
      EXPECT_NE(SavedConversation().find("The notes say hello."), std::string::npos);
    } else {
      EXPECT_EQ(SessionFiles(), std::vector<std::filesystem::path>()) << "nothing is written";
    }
    ExpectSessionFilesAreRecords();
  }
}

// The system call the process's main thread is blocked in, as /proc shows it ("0 0x0 …" is a
// read of descriptor 0); empty once it has gone.
std::string BlockedIn(pid_t pid) { return vusk::testing::ReadFile("/proc/" + std::to_string(pid) + "/syscall"); }

// A task piped from a writer that never finishes is waited for, like any filter's input, and an
// interrupt still ends the wait at once, leaving nothing behind.
TEST_F(RunStreamsTest, AnInterruptEndsTheWaitForAPipedTask) {
  WriteConfig();
  const std::string fifo = (dir_ / "task.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never closes
  ASSERT_GE(held, 0);
  const pid_t pid = Start({"run"}, {.in = held});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return BlockedIn(pid).rfind("0 0x0 ", 0) == 0; })) << BlockedIn(pid);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(held);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(SessionFiles(), std::vector<std::filesystem::path>());
}

// A signal in the middle of a shell call ends the call's process with the run; the conversation
// so far is saved and the run fails.
TEST_F(RunStreamsTest, ASignalMidCallEndsTheCallAndKeepsTheSession) {
  WriteConfig("[sandbox]\nbash = \"off\"\n");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove_all(dir_ / "home/.vusk/projects");
    std::filesystem::remove(dir_ / "work/child.pid");
    std::string child;
    const pid_t pid = StartRunWaitingInAShellCall(child);
    ASSERT_GT(pid, 0);
    kill(pid, sig);
    Outcome r = Finish(pid);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("error: context canceled"), std::string::npos) << r.err;
    ExpectProcessEnds(std::stoi(child), "the shell call's process outlived the run");
    EXPECT_NE(SavedConversation().find("wait for the court"), std::string::npos);
    ExpectSessionFilesAreRecords();
  }
}

// A run killed outright in the middle of a shell call takes the call's process with it: the
// keeper that holds it learns of its parent's death from the kernel, whichever thread of the run
// started it.
TEST_F(RunStreamsTest, AKilledRunTakesTheCallsProcessWithIt) {
  WriteConfig("[sandbox]\nbash = \"off\"\n");
  std::string child;
  const pid_t pid = StartRunWaitingInAShellCall(child);
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  (void)Finish(pid);
  ExpectProcessEnds(std::stoi(child), "the shell call's process outlived the killed run");
}

// The same under the sandbox: killed outright, the run takes its session's sandbox with it,
// the launcher inside and every command it started.
TEST_F(RunStreamsTest, AKilledRunTakesItsSandboxWithIt) {
  if (!std::filesystem::exists("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap is not installed";
  WriteConfig("[sandbox]\nbash = \"enforce\"\n");
  const std::vector<std::string> sleeps = vusk::testing::UniqueSleeps({"1315"});
  const std::string call = R"({"command":"sleep )" + sleeps[0] + R"( & exec sleep )" + sleeps[0] + R"("})";
  server_.OnSequence("POST", "/chat/completions",
                     {Round({ToolCall("bash", call)}),
                      Round({fake::ChatContent("unused"), fake::ChatDelta("{}", "stop")})});
  dir_.Write("stdin", "");
  const pid_t pid = Start({"run", "--yolo", "wait for the court"});
  ASSERT_GT(pid, 0);
  const bool started = vusk::testing::AwaitSleeps(sleeps, 2).size() == 2;
  const std::vector<std::string> launchers = LaunchersUnder(pid);
  kill(pid, SIGKILL);
  (void)Finish(pid);
  ASSERT_TRUE(started) << dir_.Read("stderr");
  EXPECT_FALSE(launchers.empty()) << "no kept sandbox ran the call";
  EXPECT_TRUE(vusk::testing::SleepsEnd(sleeps)) << "the call's processes outlived the killed run";
  for (const std::string& launcher : launchers) ExpectProcessEnds(std::stoi(launcher), "a sandbox outlived the run");
}

// What stands at the --metrics path is replaced, never written through or waited on; a folder or
// a device there is reported and the run keeps its exit code.
TEST_F(RunStreamsTest, TheTotalsFileReplacesWhatStandsAtItsPath) {
  WriteConfig();
  dir_.Write("outside.txt", "the firm's own file\n");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string err;  // standard error holds this; empty: nothing
  };
  const Case cases[] = {
      {"a link out of the workspace",
       [&](const std::string& p) { std::filesystem::create_symlink(dir_ / "outside.txt", p); }, ""},
      {"a dangling link", [](const std::string& p) { std::filesystem::create_symlink("/nonexistent/m.json", p); }, ""},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ""},
      {"a link to a device", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }, ""},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }, ": is a directory\n"},
      // As root, `--metrics /dev/null` must not leave a plain file where the device was.
      {"a device", [](const std::string& p) { (void)mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)); },
       ": is a device, not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / "work/m.json").string();
    std::filesystem::remove_all(path);
    c.make(path);
    if (!std::filesystem::exists(std::filesystem::symlink_status(path))) continue;  // no device node without root
    server_.On("POST", "/chat/completions", Round({fake::ChatContent("ok"), fake::ChatDelta("{}", "stop")}));
    Outcome r = Vusk({"run", "--metrics", "m.json", "hello"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(dir_.Read("outside.txt"), "the firm's own file\n");
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
      EXPECT_NE(dir_.Read("work/m.json").find("\"steps\": 1,"), std::string::npos);
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    }
  }
}

// --resume of something that is not a saved session fails at once, asks no model and leaves the
// thing as it was.
TEST_F(RunStreamsTest, ResumeOfWhatIsNotASessionFailsAtOnce) {
  WriteConfig();
  ASSERT_EQ(mkfifo((dir_ / "s.fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero.jsonl");
  std::filesystem::create_directory(dir_ / "folder.jsonl");
  dir_.Write("notes.jsonl", "hello from the case notes\n");
  struct Case {
    const char* file;
    const char* err;
  };
  const Case cases[] = {
      {"s.fifo", "is a FIFO, not a regular file"},
      {"zero.jsonl", "is a character device, not a regular file"},
      {"folder.jsonl", "is a directory, not a regular file"},
      {"notes.jsonl", "json: syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Outcome r = Vusk({"run", "--resume", (dir_ / c.file).string(), "continue"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(dir_.Read("notes.jsonl"), "hello from the case notes\n");
}

// A resumed session whose file is swapped for a FIFO while the turn runs: the run ends, and
// its save puts the whole conversation back as a private regular file.
TEST_F(RunStreamsTest, ASessionFileSwappedForAFifoMidTurnIsSavedWhole) {
  WriteConfig();
  server_.On("POST", "/chat/completions", Answer("第一轮答复"));
  ASSERT_EQ(Vusk({"run", "第一轮"}).code, 0);
  std::filesystem::path session;
  for (const auto& f : SessionFiles())
    if (f.extension() == ".jsonl") session = f;
  ASSERT_FALSE(session.empty());
  server_.On("POST", "/chat/completions", [&](const vusk::testing::CapturedRequest&) -> vusk::testing::Reply {
    std::filesystem::remove(session);
    EXPECT_EQ(mkfifo(session.c_str(), 0600), 0);
    return Answer("第二轮答复");
  });
  dir_.Write("stdin", "");
  const pid_t pid = Start({"run", "--resume", session.string(), "第二轮"});
  ASSERT_GT(pid, 0);
  int status = 0;
  const bool ended = vusk::testing::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the run waits on the FIFO";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir_.Read("stderr");
  ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(session)));
  const std::string saved = vusk::testing::ReadFile(session.string());
  for (const char* text : {"第一轮答复", "第二轮", "第二轮答复"}) EXPECT_NE(saved.find(text), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(session).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ExpectSessionFilesAreRecords();
}

// A gateway whose usage figures are no counts (negative, absurd) still delivered the answer: the
// run prints and keeps it.
TEST_F(RunStreamsTest, UsageFiguresThatAreNoCountsKeepTheAnswer) {
  WriteConfig();
  server_.On("POST", "/chat/completions",
             fake::SseReply({fake::ChatContent("答复在此"), fake::ChatDelta("{}", "stop"),
                             fake::ChatUsage(R"({"prompt_tokens":-5000,"completion_tokens":1e300,"total_tokens":-1})"),
                             std::string(fake::kDone)}));
  Outcome r = Vusk({"run", "问题"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("答复在此"), std::string::npos) << r.out;
  EXPECT_NE(SavedConversation().find(R"({"role":"assistant","content":"答复在此"})"), std::string::npos);
}

// A saved conversation with bytes that are not UTF-8 in it (a flipped bit on the disk) is
// resumed: the damaged characters read as U+FFFD, every message and the rest of their text stay.
TEST_F(RunStreamsTest, ASessionWithBytesThatAreNotUtf8IsResumed) {
  WriteConfig();
  server_.On("POST", "/chat/completions", Answer("合同第一条：甲方"));
  ASSERT_EQ(Vusk({"run", "起草合同"}).code, 0);
  std::filesystem::path session;
  for (const auto& f : SessionFiles())
    if (f.extension() == ".jsonl") session = f;
  ASSERT_FALSE(session.empty());
  std::string text = vusk::testing::ReadFile(session.string());
  const std::string answer = "合同第一条：";
  const size_t at = text.find(answer + "甲方") + answer.size();
  ASSERT_GT(at, answer.size()) << text;
  for (const char* flipped : {"\xe7\x94", "\xff"}) {
    SCOPED_TRACE(flipped);
    std::string damaged = text;
    damaged.replace(at, 3, flipped);  // 甲 cut short, or a byte that never starts a character
    dir_.Write(std::filesystem::relative(session, dir_.path()).string(), damaged);
    server_.ClearRequests();
    Outcome r = Vusk({"run", "--resume", session.string(), "继续"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(server_.RequestCount(), 1u);
    const std::string sent = server_.Requests()[0].body;
    EXPECT_NE(sent.find(answer + "\xEF\xBF\xBD"), std::string::npos) << sent.substr(sent.size() - 400);
    EXPECT_NE(sent.find("起草合同"), std::string::npos);
    EXPECT_TRUE(vusk::IsValidUtf8(vusk::testing::ReadFile(session.string())));
  }
  ExpectSessionFilesAreRecords();
}

}  // namespace

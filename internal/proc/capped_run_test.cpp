/*
 * Runs real /bin/sh scripts through RunCapped and checks the captured text, the exit status and
 * the reason the run ended. Tables of cases cover separate and merged streams, with a small cap so
 * that a few bytes reach it. Scripts that leave children behind write the process id to a file in
 * a temporary folder, and the test looks that process up once the call has returned. The last test
 * passes an open folder to the script and looks for descriptors that should not have come along.
 */
#include "internal/proc/capped_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::proc {
namespace {

using std::chrono::milliseconds;

TEST(RunCapped, OutcomesOfOneProgram) {
  vusk::testing::TempDir dir;
  struct Case {
    const char* name;
    const char* script;
    std::string out;
    std::string err;
    int code;
    bool timed_out;
    bool out_cut = false;
  };
  // All cases share one folder, and the check after the loop reads the child.pid that the fourth
  // case writes there, so that case has to stay in the table.
  const Case cases[] = {
      {"both streams, own folder", "pwd; echo e >&2; exit 4", dir.path().string() + "\n", "e\n", 4,
       false},
      {"environment as given", "printf %s \"$ONLY\"", "given", "", 0, false},
      {"output past the cap is read and dropped", "head -c 100000 /dev/zero | tr '\\0' x; exit 0",
       std::string(64, 'x'), "", 0, false, true},
      // The program ends while a child it left keeps the output open: no wait for the child
      // beyond the grace period, and no time-out.
      {"a child holding the stream", "sleep 30 & echo $! > child.pid; echo done", "done\n", "", 0,
       false},
      {"a hang is killed at the deadline", "echo partial; exec sleep 30", "partial\n", "", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 64-byte cap holds for the first case too: the folder's path and its newline must fit, so
    // a path of more than 63 bytes would fail the comparison. The given environment replaces ours
    // entirely, hence the PATH entry for head, tr and sleep.
    CappedRunOptions opts{.timeout = milliseconds(1500),
                          .wait_delay = milliseconds(100),
                          .max_output = 64,
                          .env = std::vector<std::string>{"ONLY=given", "PATH=/usr/bin:/bin"},
                          .dir = dir.path().string()};
    auto start = std::chrono::steady_clock::now();
    auto run = RunCapped("/bin/sh", {"-c", c.script}, opts);
    ASSERT_TRUE(run.ok()) << run.error().Text();
    EXPECT_EQ(run->out.text, c.out);
    EXPECT_EQ(run->err.text, c.err);
    EXPECT_EQ(run->status.code, c.code);
    EXPECT_EQ(run->timed_out, c.timed_out);
    EXPECT_EQ(run->out.truncated, c.out_cut);
    // The hang should take about 1.5 s plus at most 0.1 s of draining, while waiting out either
    // sleep would take 30 s. Ten seconds tells the two apart even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // What the program left behind did not outlive the call: gone, or a zombie for its adopter.
  pid_t child = std::stoi(vusk::testing::ReadFile(dir / "child.pid"));
  std::string state;
  // The stat line begins like "1234 (sleep) Z", so the third word is the state. When the process
  // is gone the file does not open, every read fails and the text stays empty.
  std::ifstream("/proc/" + std::to_string(child) + "/stat") >> state >> state >> state;
  EXPECT_TRUE(state.empty() || state == "Z") << "child still " << state;
  // A name with a slash skips the PATH search, so this error comes from the start itself and there
  // is no CappedRun to look at.
  EXPECT_FALSE(RunCapped("/nonexistent/program", {}, {}).ok());
}

// Both streams in one buffer, in the order written, under one cap; a flood is read to the end
// and cut, and the program's own exit still counts.
TEST(RunCapped, MergedOutputIsOneCappedStream) {
  struct Case {
    const char* name;
    const char* script;
    std::string out;
    bool cut;
    int code;
  };
  // With a cap of 8, "1234567" leaves room for 1 byte: "8" fits whole and nothing is marked cut,
  // while of "89" one byte is kept and the other sets truncated. In the flood, exit 3 is reached
  // only if all 8,000,000 bytes are read, since a full pipe would block the script.
  const Case cases[] = {
      {"interleaved as written", "echo a; echo b >&2; echo c; echo d >&2", "a\nb\nc\nd\n", false, 0},
      {"exactly the cap is kept whole", "printf 1234567; printf 8 >&2", "12345678", false, 0},
      {"one byte more is cut", "printf 1234567; printf 89 >&2", "12345678", true, 0},
      {"a flood on both streams runs to its end",
       "head -c 4000000 /dev/zero | tr '\\0' o; head -c 4000000 /dev/zero | tr '\\0' e >&2; exit 3",
       "oooooooo", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunCapped("/bin/sh", {"-c", c.script},
                         {.timeout = std::chrono::seconds(30), .max_output = 8, .merge_output = true});
    ASSERT_TRUE(run.ok()) << run.error().Text();
    EXPECT_EQ(run->out.text, c.out);
    EXPECT_EQ(run->out.truncated, c.cut);
    // Merging opens no pipe for standard error, so nothing is ever read into err.
    EXPECT_EQ(run->err.text, "");
    EXPECT_EQ(run->status.code, c.code);
    EXPECT_FALSE(run->timed_out || run->cancelled);
  }
}

// An ended context kills the program and all it started, long before the program's own
// time-out; a context that ended already starts nothing.
TEST(RunCapped, AnEndedContextKillsTheProgramAndItsChildren) {
  vusk::testing::TempDir dir;
  // The same text is the scripts' sleep argument and what RunningSleeps searches for at the end.
  const std::string sleep60 = vusk::testing::UniqueSleeps({"60"})[0];
  const std::string script = "sleep " + sleep60 + " & echo $! > grandchild.pid; sleep " + sleep60;
  const std::string pid_file = (dir / "grandchild.pid").string();
  struct Case {
    const char* name;
    std::chrono::milliseconds context_timeout;  // zero: cancelled by hand once the child runs
  };
  const Case cases[] = {{"cancelled", milliseconds(0)}, {"past the context's deadline", milliseconds(300)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would find the first one's file and check a process that is
    // already dead.
    std::filesystem::remove(pid_file);
    auto [ctx, cancel] = c.context_timeout.count() > 0
                             ? Context::WithTimeout(Context::Background(), c.context_timeout)
                             : Context::WithCancel(Context::Background());
    // RunCapped blocks this thread, so the cancel has to come from another one. Waiting for the
    // pid file makes sure the grandchild exists before the kill.
    std::thread canceller([&, cancel = cancel] {
      if (c.context_timeout.count() > 0) return;
      vusk::testing::WaitUntil([&] { return std::filesystem::exists(pid_file); });
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto run = RunCapped("/bin/sh", {"-c", script},
                         {.timeout = std::chrono::seconds(60), .dir = dir.path().string(), .ctx = ctx});
    const auto took = std::chrono::steady_clock::now() - start;
    // The join comes before any ASSERT: a failed one returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    canceller.join();
    cancel();
    ASSERT_TRUE(run.ok()) << run.error().Text();
    EXPECT_TRUE(run->cancelled);
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->status.signal, SIGKILL);
    // Both sleeps and the run's own time-out last about 60 s, so a quick return can only come from
    // the context.
    EXPECT_LT(took, std::chrono::seconds(3));
    ASSERT_TRUE(vusk::testing::WaitUntil([&] { return std::filesystem::exists(pid_file); }));
    const std::string written = vusk::testing::ReadFile(pid_file);
    const std::string pid = written.substr(0, written.find('\n'));
    EXPECT_TRUE(vusk::testing::WaitUntil([&] { return !vusk::testing::ProcessRuns(pid); }))
        << "grandchild " << pid << " outlived the cancel";
  }
  // The shell's foreground sleep left no pid behind, so only this search covers it, for both
  // cases.
  EXPECT_TRUE(vusk::testing::RunningSleeps({sleep60}).empty());

  // RunCapped looks at the context before it starts anything, so the result is a cancelled run
  // rather than an error, and the script never gets to create its file.
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto run = RunCapped("/bin/sh", {"-c", "touch started"}, {.dir = dir.path().string(), .ctx = ended});
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_TRUE(run->cancelled);
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

// A folder passed as descriptor 3 is read through /dev/fd/3 even after it was renamed, and no
// other descriptor of ours reaches the program.
TEST(RunCapped, AFolderPassedAsDescriptorThree) {
  vusk::testing::TempDir dir;
  dir.Write("staged/note.txt", "材料内容\n");
  const int folder = ::open((dir / "staged").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // Lacking O_CLOEXEC, this one would survive an exec, so it stays out of the script only if the
  // start closes it.
  const int stray = ::open("/dev/null", O_RDONLY);  // inheritable, on purpose
  ASSERT_GE(stray, 0);
  std::filesystem::rename(dir / "staged", dir / "moved");
  // Each check prints only when the descriptor exists, so a leak shows up as extra output. The
  // final exit 0 keeps a check that found nothing from becoming the script's status.
  const std::string script = "cat /dev/fd/3/note.txt; [ -e /dev/fd/" + std::to_string(stray) +
                             " ] && echo leaked; [ -e /dev/fd/4 ] && echo four; exit 0";
  // With the streams merged, an error message from cat would also land in out and fail the
  // comparison.
  auto run = RunCapped("/bin/sh", {"-c", script}, {.merge_output = true, .fd3 = folder});
  ::close(stray);
  ::close(folder);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(run->out.text, "材料内容\n");
  EXPECT_TRUE(run->status.Success()) << run->status.String();
}

}  // namespace
}  // namespace vusk::proc

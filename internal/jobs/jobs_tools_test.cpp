// The shell tool's background jobs and the job tools, end to end over a real manager and bash.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/config/child_env.h"
#include "internal/loginpath/loginpath.h"
#include "internal/jobs/manager.h"
#include "internal/tool/builtin/bash.h"
#include "internal/tool/builtin/jobs_tools.h"
#include "internal/tool/builtin/bash_testing.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::jobs {
namespace {

using builtin::NewBashOutput;
using builtin::NewKillShell;
using builtin::NewWait;

class JobToolsTest : public ::testing::Test {
 protected:
  // Replaces the shell path probe with one that returns an empty string before the first tool is
  // built. The previous probe is kept for the destructor to put back.
  JobToolsTest()
      : old_probe_(loginpath::SetShellPathForTests([](const std::vector<std::string>&) { return ""; })) {
    UseMode("off");
  }
  // A fresh manager and a shell tool with the sandbox in `mode`.
  void UseMode(const std::string& mode) {
    builtin::BashOptions o;
    o.sb.Mode = mode;
    o.sb.WriteRoots = {dir_.path().string()};
    o.shell = {sandbox::ShellBash, "/bin/bash"};
    o.workDir = dir_.path().string();
    o.env = config::ChildEnvironment();
    bash_ = builtin::NewBashTool(o);
    // Closes the old manager first, so jobs started in one mode are not left running into the
    // next.
    if (manager_) manager_->CloseWithGrace(std::chrono::seconds(10));
    manager_ = NewManager(nullptr);
    call_.jobs = ToolJobs(manager_);
    call_.session_id = "s1";
  }
  ~JobToolsTest() override {
    // The jobs end before the probe is restored and before the members, among them the temporary
    // folder, are destroyed.
    manager_->CloseWithGrace(std::chrono::seconds(10));
    loginpath::SetShellPathForTests(old_probe_);
  }

  // Starts `command` in the background and returns its job id.
  std::string Start(const std::string& command) {
    tool::CallResult r = bash_->Execute(
        call_, "{\"command\":" + json::QuoteString(command, false) + ",\"run_in_background\":true}");
    EXPECT_TRUE(r.ok());
    // The id is the text between the first two quotes of the reply: `Started background job
    // "bash-1".` gives bash-1.
    size_t q = r.Text.find('"');
    return r.Text.substr(q + 1, r.Text.find('"', q + 1) - q - 1);
  }
  // Folds success and failure into one string so that tests can compare either directly. Text that
  // came along with an error is dropped here; a test that needs it calls Execute itself.
  std::string Call(const tool::ToolPtr& t, const std::string& args) {
    tool::CallResult r = t->Execute(call_, args);
    return r.ok() ? r.Text : "error: " + r.Err->Text();
  }
  void WaitDone(const std::string& id) {
    (void)manager_->Wait(Context::Background(), {id}, 0);
  }
  bool Alive(const std::string& pidfile) { return builtin::ProcessRuns(dir_ / pidfile); }
  bool Gone(const std::string& pidfile) { return builtin::ProcessEnds(dir_ / pidfile); }
  // Waits (bounded) until the job has written `pidfile`.
  void AwaitFile(const std::string& id, const std::string& pidfile) {
    // Existence is not enough: the shell creates the file for the redirection before echo writes
    // the pid. A failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(testing::WaitUntil([&] {
      return std::filesystem::exists(dir_ / pidfile) && !testing::ReadFile(dir_ / pidfile).empty();
    })) << id;
  }

  testing::TempDir dir_;
  loginpath::ShellPathFunc old_probe_;
  tool::ToolPtr bash_;
  std::shared_ptr<Manager> manager_;
  tool::CallContext call_;
};

// Job ids are written out in the expected texts, which holds because the fixture gives each test a
// fresh manager.
TEST_F(JobToolsTest, BackgroundStartTextAndOutputReads) {
  tool::CallResult r = bash_->Execute(
      call_, R"({"command":"printf 'ok\nerror x\nwarning\n'","run_in_background":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Text,
            "Started background job \"bash-1\". It keeps running across turns; read new output "
            "with bash_output(job_id=\"bash-1\"), wait for it with wait, or stop it with "
            "kill_shell(job_id=\"bash-1\").");
  WaitDone("bash-1");
  // The filter keeps one of three lines, yet the read moves past all three, as the next call
  // shows.
  EXPECT_EQ(Call(NewBashOutput(), R"({"job_id":"bash-1","filter":"^error"})"),
            "[bash-1] done\nerror x");
  // Lines the filter dropped are consumed too; with nothing new an invalid filter is fine.
  EXPECT_EQ(Call(NewBashOutput(), R"({"job_id":"bash-1","filter":"("})"),
            "[bash-1] done\n(no new output)");
  // wait returns the whole output although bash_output already consumed it. The unknown bash-99 is
  // left out without an error, and the line breaks in the command show as spaces in the label.
  EXPECT_EQ(Call(NewWait(), R"({"job_ids":["bash-1","bash-99"]})"),
            "[bash-1 (printf 'ok error x warning ')] done\nok\nerror x\nwarning\n");

  // An invalid filter over new output is refused; the output it consumed comes with the error.
  std::string id = Start("echo late");
  WaitDone(id);
  tool::CallResult bad = NewBashOutput()->Execute(call_, R"({"job_id":"bash-2","filter":"("})");
  ASSERT_FALSE(bad.ok());
  // Only the prefix is compared, since the rest is the wording of the regular expression error.
  EXPECT_EQ(bad.Err->Text().rfind("invalid filter regexp: ", 0), 0u);
  EXPECT_EQ(bad.Text, "[bash-2] done\nlate\n");
}

TEST_F(JobToolsTest, RunningJobWithNothingNew) {
  // exec replaces the shell and keeps its pid, so the pid file names the sleep itself and Gone
  // checks the right process.
  std::string id = Start("echo $$ > pid; exec sleep 100");
  AwaitFile(id, "pid");
  EXPECT_EQ(Call(NewBashOutput(), "{\"job_id\":\"" + id + "\"}"), "[bash-1] running\n(no new output)");
  EXPECT_EQ(Call(NewBashOutput(), "{\"job_id\":\"" + id + "\"}"), "[bash-1] running\n(no new output)");
  // A wait with a limit returns the job still running.
  EXPECT_EQ(Call(NewWait(), R"({"timeout_seconds":1})"),
            "[bash-1 (echo $$ > pid; exec sleep 100)] running");
  EXPECT_EQ(Call(NewKillShell(), "{\"job_id\":\"" + id + "\"}"), "Killed background job \"bash-1\".");
  EXPECT_EQ(Call(NewWait(), "{\"job_ids\":[\"" + id + "\"]}"),
            "[bash-1 (echo $$ > pid; exec sleep 100)] killed");
  EXPECT_TRUE(Gone("pid"));
  // A second kill is a plain answer, not an error, so repeating the call does no harm.
  EXPECT_EQ(Call(NewKillShell(), "{\"job_id\":\"" + id + "\"}"),
            "Background job \"bash-1\" was not running (already finished or unknown).");
}

TEST_F(JobToolsTest, JobOwnsWhatItLeavesBehindUntilKillShell) {
  struct Case {
    std::string mode, sleep;
  };
  // Each mode gets its own sleep value, so that a process left over from one mode cannot satisfy
  // or spoil the checks of the other.
  const std::vector<std::string> s = testing::UniqueSleeps({"305", "306"});
  const Case cases[] = {{"off", s[0]}, {"enforce", s[1]}};
  for (const Case& c : cases) {
    if (c.mode == "enforce" && !sandbox::Available()) continue;
    UseMode(c.mode);
    // The sleep's output goes to /dev/null, so it does not hold the job's output pipe open. The
    // job must count as running because of the process itself.
    const std::string command = "nohup sleep " + c.sleep + " >/dev/null 2>&1 & echo started";
    std::string id = Start(command);
    const std::string args = "{\"job_id\":\"" + id + "\"}";
    // The job's shell has ended, its sleep has not: the job is still running.
    // "started" may come before the background sleep has begun: wait for that too.
    std::string out;
    const auto limit = std::chrono::steady_clock::now() + testing::kProcessWait;
    // Each round replaces `out`, so after the loop it holds the read that brought "started", which
    // the check below compares in full.
    while (out.find("started") == std::string::npos && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = Call(NewBashOutput(), args);
    }
    EXPECT_EQ(out, "[" + id + "] running\nstarted\n") << c.mode;
    EXPECT_EQ(testing::AwaitSleeps({c.sleep}, 1).size(), 1u) << c.mode;
    // The time limit makes wait return while the sleep still runs. It shows "started" again
    // although bash_output has read it.
    EXPECT_EQ(Call(NewWait(), "{\"job_ids\":[\"" + id + "\"],\"timeout_seconds\":1}"),
              "[" + id + " (" + builtin::commandPreview(command) + ")] running\nstarted\n")
        << c.mode;
    EXPECT_EQ(Call(NewKillShell(), args), "Killed background job \"" + id + "\".") << c.mode;
    WaitDone(id);
    EXPECT_TRUE(testing::SleepsEnd({c.sleep})) << c.mode;
  }
}

// The shell exits with 4 at once while its background part prints 0.3 seconds later. The result
// must hold both lines and still carry the shell's own exit status.
TEST_F(JobToolsTest, JobEndsOnceWhatItLeftBehindHasEnded) {
  for (const std::string mode : {"off", "enforce"}) {
    if (mode == "enforce" && !sandbox::Available()) continue;
    UseMode(mode);
    std::string id = Start("(sleep 0.3; echo late) & echo early; exit 4");
    EXPECT_EQ(Call(NewWait(), "{\"job_ids\":[\"" + id + "\"]}"),
              "[" + id + " ((sleep 0.3; echo late) & echo early; exit 4)] failed\nearly\nlate\n"
              "exit status 4")
        << mode;
  }
}

TEST_F(JobToolsTest, ClosingEndsWhatJobsLeftBehind) {
  struct Case {
    std::string mode, sleep;
  };
  const std::vector<std::string> s = testing::UniqueSleeps({"307", "308"});
  const Case cases[] = {{"off", s[0]}, {"enforce", s[1]}};
  for (const Case& c : cases) {
    if (c.mode == "enforce" && !sandbox::Available()) continue;
    UseMode(c.mode);
    // setsid puts a sleep in a session of its own, out of reach of a signal to the job's process
    // group. The second one is also started from a background subshell with -f, so its parent is
    // gone by the time of the close.
    std::string id = Start("setsid sleep " + c.sleep + " >/dev/null 2>&1 & (setsid -f sleep " +
                           c.sleep + ") & echo started");
    // Both sleeps must be running before the close; otherwise their absence afterwards would prove
    // nothing.
    EXPECT_EQ(testing::AwaitSleeps({c.sleep}, 2).size(), 2u) << c.mode;
    EXPECT_FALSE(manager_->CloseWithGrace(std::chrono::seconds(10)).HasTimedOut()) << c.mode;
    EXPECT_TRUE(testing::SleepsEnd({c.sleep})) << c.mode;
  }
}

TEST_F(JobToolsTest, KilledGroupTakesItsChildrenAlong) {
  // `$!` is the pid of the background sleep, not of the shell, and the final `wait` keeps the
  // shell alive until the kill.
  std::string id = Start("sleep 100 & echo $! > pid; wait");
  AwaitFile(id, "pid");
  // Seen alive first, so that its absence after the kill is the work of the kill.
  EXPECT_TRUE(Alive("pid"));
  EXPECT_EQ(Call(NewKillShell(), "{\"job_id\":\"" + id + "\"}"), "Killed background job \"bash-1\".");
  WaitDone(id);
  EXPECT_TRUE(Gone("pid"));
}

// Linux reports ru_maxrss in KiB. It is the high-water mark of the whole process and does not fall
// when memory is freed.
int64_t PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(JobToolsTest, OutputWithoutEndIsReadInBoundedWindows) {
  const int64_t before = PeakResidentKiB();
  // Prints 1073741824 bytes of "x" (1 GiB), sixteen times the log cap of 67108864, and then a
  // short last line that can only be kept in the tail.
  std::string id = Start("head -c 1073741824 /dev/zero | tr '\\0' x; echo; echo end");
  WaitDone(id);
  const std::string read = Call(NewBashOutput(), "{\"job_id\":\"" + id + "\"}");
  const std::string waited = Call(NewWait(), "{\"job_ids\":[\"" + id + "\"]}");
  for (const std::string& text : {read, waited}) {
    // The 1024 bytes on top leave room for the status line, the note on omitted output and the
    // artifact error.
    EXPECT_LT(text.size(), kReadWindowBytes + 1024) << text.substr(0, 300);
    EXPECT_NE(text.find(" bytes of earlier output omitted; the whole log is in "),
              std::string::npos)
        << text.substr(0, 300);
    // Finding "end" right after the x's shows that the newest output is returned though the log
    // stopped long before it.
    EXPECT_NE(text.find("x\nend\n\njob artifact incomplete: log cut at 67108864 bytes"),
              std::string::npos)
        << text.substr(text.size() - 300);
  }
  // The limit is 100 MiB in KiB, far below the 1 GiB printed, so holding the whole output in
  // memory would fail the test.
  EXPECT_LT(PeakResidentKiB() - before, 100 * 1024);
  // The log on disk stops at its cap.
  const std::string marker = "the whole log is in ";
  // The path is cut out of the note itself: it starts after the marker and ends before " ...]".
  std::string log = read.substr(read.find(marker) + marker.size());
  log = log.substr(0, log.find(" ...]"));
  EXPECT_EQ(std::filesystem::file_size(log), static_cast<uintmax_t>(kLogCapBytes));
}

TEST_F(JobToolsTest, FailuresAndRefusals) {
  struct Case {
    tool::ToolPtr tool;
    std::string args;
    std::string want;
  };
  // Covers three kinds of answer: malformed arguments, a missing or empty id, and an unknown job.
  // An unknown job is an error for bash_output but a plain sentence for kill_shell and wait. Empty
  // and blank arguments to wait mean no arguments.
  const Case cases[] = {
      {NewBashOutput(), "[]", "error: invalid args: arguments must be a JSON object"},
      {NewBashOutput(), "{}", "error: job_id is required"},
      {NewBashOutput(), R"({"job_id":7})", "error: invalid args: field \"job_id\" must be a string"},
      {NewBashOutput(), R"({"job_id":"bash-9"})", "error: no background job \"bash-9\""},
      {NewKillShell(), R"({"job_id":""})", "error: job_id is required"},
      {NewKillShell(), R"({"job_id":"bash-9"})",
       "Background job \"bash-9\" was not running (already finished or unknown)."},
      {NewWait(), "", "No background jobs to wait for."},
      {NewWait(), "  ", "No background jobs to wait for."},
      {NewWait(), R"({"job_ids":["bash-9"]})", "No background jobs to wait for."},
      {NewWait(), R"({"timeout_seconds":"x"})",
       "error: invalid args: field \"timeout_seconds\" must be an integer"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.tool, c.args), c.want) << c.args;

  // Without a job manager in the call, each of the three tools must refuse with the same text,
  // even when the arguments are valid.
  call_.jobs = nullptr;
  for (const tool::ToolPtr& t : {NewBashOutput(), NewKillShell(), NewWait()}) {
    EXPECT_EQ(Call(t, R"({"job_id":"bash-1"})"),
              "error: background jobs are not available in this context")
        << t->Name();
  }
}

// One job of session s1 is asked for under other session ids and then under its own.
TEST_F(JobToolsTest, SessionsDoNotSeeEachOthersJobs) {
  std::string id = Start("echo hi");
  WaitDone(id);
  const std::string args = "{\"job_id\":\"" + id + "\"}";
  call_.session_id = "s2";
  EXPECT_EQ(Call(NewBashOutput(), args), "error: no background job \"bash-1\"");
  EXPECT_EQ(Call(NewWait(), "{}"), "No background jobs to wait for.");
  // A call of no session is no master key.
  call_.session_id = "";
  EXPECT_EQ(Call(NewBashOutput(), args), "error: no background job \"bash-1\"");
  // A job started without a session can be read without one. Its id is bash-2, so numbering runs
  // on across the sessions of a manager.
  std::string loose = Start("echo loose");
  WaitDone(loose);
  EXPECT_EQ(Call(NewBashOutput(), "{\"job_id\":\"" + loose + "\"}"), "[bash-2] done\nloose\n");
  // Spaces around a session id are ignored. The output is still new here, which shows that the
  // refused reads above did not consume it.
  call_.session_id = " s1 ";
  EXPECT_EQ(Call(NewBashOutput(), args), "[bash-1] done\nhi\n");
}

TEST_F(JobToolsTest, Declarations) {
  struct Case {
    tool::ToolPtr tool;
    std::string name;
    bool read_only;
    std::vector<std::string> required;
  };
  const Case cases[] = {
      {NewBashOutput(), "bash_output", true, {"job_id"}},
      {NewKillShell(), "kill_shell", false, {"job_id"}},
      {NewWait(), "wait", true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tool->Name(), c.name);
    EXPECT_EQ(c.tool->ReadOnly(), c.read_only);
    auto schema = json::Parse(c.tool->Schema());
    ASSERT_TRUE(schema.ok()) << c.name;
    EXPECT_EQ((*schema)["type"], "object");
    // With no required argument the key must be missing from the schema, not present as an empty
    // list.
    if (c.required.empty()) {
      EXPECT_FALSE(schema->contains("required"));
    } else {
      EXPECT_EQ((*schema)["required"], json::Value(c.required));
    }
  }
  // The smallest limit offered is 1, so a schema-conforming call cannot pass zero or a negative
  // number of seconds.
  EXPECT_EQ(json::Parse(NewWait()->Schema())->at("properties").at("timeout_seconds").at("minimum"),
            1);
}


// Runs `command` through the shell and returns what it printed.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  // A failed popen gives an empty string, which is also what a command without output gives.
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

TEST_F(JobToolsTest, EveryByteOfALongJobIsReadOnceAndKeptPrivately) {
  // Prints 35000 "a", waits for the file "go", then prints 35000 "b" and exits with 3. The test
  // decides when the second half starts, so the first reads are sure to meet a running job.
  std::string id = Start(
      "head -c 35000 /dev/zero | tr '\\0' a; while [ ! -e go ]; do sleep 0.02; done; "
      "head -c 35000 /dev/zero | tr '\\0' b; exit 3");
  const std::string args = "{\"job_id\":\"" + id + "\"}";
  // The header line of each read, then the new bytes.
  auto read_new = [&](std::string& status) {
    std::string text = Call(NewBashOutput(), args);
    size_t nl = text.find('\n');
    status = text.substr(0, nl);
    std::string body = text.substr(nl + 1);
    // Turns the placeholder for no output into an empty string, so that adding up the reads gives
    // exactly the bytes printed.
    return body == "(no new output)" ? std::string() : body;
  };
  std::string got, status;
  const auto limit = std::chrono::steady_clock::now() + testing::kProcessWait;
  while (got.size() < 35000 && std::chrono::steady_clock::now() < limit) {
    got += read_new(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Compared in full, so a byte lost or read twice between two polls shows here.
  ASSERT_EQ(got, std::string(35000, 'a'));
  std::ofstream(dir_ / "go") << "";
  WaitDone(id);
  got += read_new(status);
  EXPECT_EQ(status, "[bash-1] failed");
  const std::string printed = std::string(35000, 'a') + std::string(35000, 'b');
  ASSERT_EQ(got.substr(0, printed.size()), printed);
  // What follows the printed bytes is the job's final text, expected to name the exit status 3.
  const std::string result = got.substr(printed.size());
  EXPECT_NE(result.find("3"), std::string::npos) << result;
  EXPECT_EQ(read_new(status), "");  // the result came once

  namespace fs = std::filesystem;
  const fs::path folder = manager_->TempRoot() + "/s1";
  // The log holds the final text after the output, so the file and the sum of all reads are the
  // same.
  EXPECT_EQ(testing::ReadFile(folder / "bash-1.log"), printed + result);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "bash-1.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // keys_unsorted lists the keys in file order. artifactError is missing from the list because
  // this job had no artifact error.
  EXPECT_EQ(Shell("jq -r 'keys_unsorted | join(\",\")' " + (folder / "bash-1.json").string()),
            "id,kind,label,sessionId,status,startedAt,finishedAt,artifactComplete,logPath\n");

  // Once the conversation has its file, the job's files live beside it.
  manager_->SetActiveSessionPath("s1", (dir_ / "sessions/s1.jsonl").string());
  // The folder name comes from the conversation file: sessions/s1.jsonl gives sessions/s1.jobs.
  // The whole log must have moved with it, and the old folder must be gone.
  EXPECT_EQ(testing::ReadFile(dir_ / "sessions/s1.jobs/bash-1.log"), printed + result);
  EXPECT_EQ(Shell("jq -r .status " + (dir_ / "sessions/s1.jobs/bash-1.json").string()), "failed\n");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(JobToolsTest, TearingASessionDownEndsItsCommands) {
  const std::vector<std::string> sleeps = testing::UniqueSleeps({"100"});
  std::string id = Start("exec sleep " + sleeps[0]);
  // The sleep must be running before the teardown begins, so that its end can be put down to the
  // teardown.
  ASSERT_EQ(testing::AwaitSleeps(sleeps, 1).size(), 1u);
  // Teardown goes in three steps: begin, wait for the commands to end, finish. Only after the last
  // step is the job looked up again, and it must be unknown.
  SessionTeardown handle = manager_->BeginDestroySession("s1");
  EXPECT_TRUE(handle.Async());
  EXPECT_FALSE(manager_->WaitTeardown(Context::Background(), handle, std::chrono::seconds(60)).HasTimedOut());
  EXPECT_TRUE(testing::SleepsEnd(sleeps));
  // The `$` anchors the pattern to the end of a command line. The shell that runs pgrep has the
  // same text in its own command line, but followed by a quote, so it does not match itself.
  EXPECT_EQ(Shell("pgrep -f 'sleep " + sleeps[0] + "$'"), "");
  // A job ended by the teardown must not leave a completion note for its session.
  EXPECT_EQ(manager_->DrainCompletedNoteForSession("s1"), "");
  manager_->FinishDestroySession("s1");
  EXPECT_EQ(Call(NewBashOutput(), "{\"job_id\":\"" + id + "\"}"), "error: no background job \"bash-1\"");
}


TEST_F(JobToolsTest, SandboxedCommandsNeverSeeTheJobFiles) {
  if (!sandbox::Available()) GTEST_SKIP() << "no sandbox";
  UseMode("enforce");
  const std::string root = manager_->TempRoot();
  ASSERT_FALSE(root.empty());
  std::string id = Start("echo secret-output");
  WaitDone(id);
  const std::string log = root + "/s1/" + id + ".log";
  // Reads the log from outside the sandbox first, so that the refusal inside it cannot come from a
  // wrong path or an empty file.
  ASSERT_EQ(testing::ReadFile(log), "secret-output\n");
  // Looks for the job files in two ways: by listing the temporary folders, and by reading the log
  // through its exact path.
  std::string peek = Start("ls -a /tmp \"${TMPDIR:-/tmp}\"; cat '" + log + "' || echo unreadable");
  WaitDone(peek);
  std::string out = Call(NewBashOutput(), "{\"job_id\":\"" + peek + "\"}");
  // Stops before the error message of cat, which repeats the log's path and would make the search
  // for the folder name below succeed.
  const std::string listing = out.substr(0, out.find("cat: "));
  // Searches for the last component of the root, since ls prints names and not full paths.
  EXPECT_EQ(listing.find(root.substr(root.find_last_of('/') + 1)), std::string::npos) << out;
  EXPECT_EQ(out.find("secret-output"), std::string::npos) << out;
  EXPECT_NE(out.find("unreadable"), std::string::npos) << out;
}

}  // namespace
}  // namespace vusk::jobs

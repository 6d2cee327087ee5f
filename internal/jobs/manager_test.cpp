/*
 * Drives a job manager from outside and checks its read, wait, kill, note, close and temp-folder
 * behaviour. Job bodies run apart from the test body, so Gate holds a run at a chosen point and
 * Notices collects what the manager reports. The usual path is to start a job, read or kill it
 * while it is held, open the gate, wait for its end and then compare text and status. Jobs capture
 * gates and notices by reference or through a shared pointer, so these must live as long as any
 * run or sink that uses them. The stall test moves a manual clock instead of real time, and the
 * folder test forks a process that kills itself.
 */
#include "internal/jobs/manager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/jobs/clock.h"
#include "internal/jobs/job.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::jobs {
namespace {

using namespace std::chrono_literals;

// Collects the manager's notices; tests wait for them instead of sleeping.
struct Notices {
  std::mutex mu;  // guards items
  std::condition_variable cv;
  std::vector<std::pair<std::string, event::Level>> items;

  // The sink captures this raw pointer, so a Notices object has to outlive the manager it is
  // handed to. Tests get that by declaring it first, since locals are destroyed in reverse order.
  event::SinkPtr Func() {
    return std::make_shared<event::FuncSink>([this](const event::Event& ev) {
      std::lock_guard lock(mu);
      items.emplace_back(ev.Text, ev.Level);
      cv.notify_all();
    });
  }
  std::vector<std::pair<std::string, event::Level>> Snapshot() {
    std::lock_guard lock(mu);
    return items;
  }
  // Returns false after 20 s instead of hanging the test. The predicate is checked before
  // sleeping, so notices that came earlier count, and a larger number than n also passes.
  bool WaitForCount(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return items.size() >= n; });
  }
};

// A gate a job's run waits on; opening it (or killing the job) lets the run go on.
struct Gate {
  // The first half is the context that waiters watch, the second the function that cancels it.
  // Opening is cancelling, so a gate cannot be shut again.
  std::pair<Context, std::function<void()>> g = Context::WithCancel(Context::Background());
  void Open() { g.second(); }
  // Waits until the gate opens or `ctx` ends.
  void Pass(const Context& ctx) {
    // A context has one parent, so waiting for two takes a child of ctx plus a callback that
    // cancels this child when the gate opens. Either event ends the wait, and the caller is not
    // told which one it was.
    auto [both, wake] = Context::WithCancel(ctx);
    {
      auto reg = g.first.OnCancel(wake);
      both.Wait();
    }
    wake();
  }
};

// Builds a run that writes once and ends at once. By default it succeeds with an empty result;
// passing an Error makes the job fail. Both values are captured by copy, as the run may execute
// after this call has returned.
tool::JobRunFunc Writes(std::string text, Result<std::string> result = std::string()) {
  return [text, result](const Context&, tool::JobWriter& out) {
    out.Write(text);
    return result;
  };
}

// A limit of 0 means no time limit, so this blocks until the job's run has really ended, even when
// the job was already marked killed.
void WaitDone(Manager& m, const std::string& id) { (void)m.Wait(Context::Background(), {id}, 0); }

// Feeds chunks through appendTail and compares the tail with the end of everything written. One
// write of 70000 bytes against a limit of 65536 must lose its first 4464 bytes. In the second case
// the first two writes fit (60000) and the third forces the same cut. A limit of 0 keeps nothing.
TEST(JobsTail, KeepsTheLastBytes) {
  struct Case {
    std::vector<size_t> writes;
    size_t limit;
    size_t want;
  };
  const Case cases[] = {
      {{70000}, 65536, 65536},
      {{30000, 30000, 10000}, 65536, 65536},
      {{100, 200}, 65536, 300},
      {{100}, 0, 0},
  };
  for (const Case& c : cases) {
    std::string tail;
    std::string all;
    for (size_t n : c.writes) {
      std::string chunk;
      // Letters follow the position in the whole stream, not in the chunk: after 30000 bytes the
      // next chunk starts at 30000 % 26 = 22, which is 'w'. A tail cut a few bytes off therefore
      // shows up as a mismatch.
      for (size_t i = 0; i < n; ++i) chunk += static_cast<char>('a' + (all.size() + i) % 26);
      all += chunk;
      appendTail(tail, chunk, c.limit);
    }
    EXPECT_EQ(tail, all.substr(all.size() - c.want));
  }
}

// The number comes from one counter shared by kinds and sessions, so the second job is task-2 and
// not task-1.
TEST(JobsManager, NumbersJobsAcrossKindsAndSessions) {
  auto m = NewManager(nullptr);
  EXPECT_EQ(m->StartForSession("a", "bash", "", Writes("x")).ID, "bash-1");
  EXPECT_EQ(m->StartForSession("b", "task", "", Writes("x")).ID, "task-2");
  tool::JobInfo third = m->Start("bash", "ls", Writes("x"));
  EXPECT_EQ(third.ID, "bash-3");
  EXPECT_EQ(third.Label, "ls");
}

TEST(JobsManager, OutputReadsNewOutputThenTheResultOnce) {
  Notices notices;
  auto m = NewManager(notices.Func());
  Gate gate;
  // The gate keeps the job between its two writes, which gives the test a stable moment where
  // output exists but the job is still running.
  tool::JobInfo job = m->StartForSession("s", "bash", "build", [&](const Context& ctx,
                                                                    tool::JobWriter& out) {
    out.Write("first\n");
    gate.Pass(ctx);
    out.Write("second\n");
    return Result<std::string>(std::string("all done"));
  });
  // Wait until the first line is there, then read twice while the job is silent.
  std::string first;
  while (first.empty()) first = m->OutputForSession("s", job.ID).Text;
  EXPECT_EQ(first, "first\n");
  // The first read moved the job's read offset past "first\n", so a second read has no text. Found
  // and the running status tell this apart from an unknown job.
  tool::JobOutput again = m->OutputForSession("s", job.ID);
  EXPECT_EQ(again.Text, "");
  EXPECT_EQ(again.Status, "running");
  EXPECT_TRUE(again.Found);
  gate.Open();
  WaitDone(*m, job.ID);
  // The remaining output and the final result arrive in one read, and the read after it is empty.
  // The same id under another session counts as not found.
  tool::JobOutput rest = m->OutputForSession("s", job.ID);
  EXPECT_EQ(rest.Text, "second\nall done");
  EXPECT_EQ(rest.Status, "done");
  EXPECT_EQ(m->OutputForSession("s", job.ID).Text, "");
  EXPECT_FALSE(m->OutputForSession("other", job.ID).Found);
  EXPECT_FALSE(m->OutputForSession("s", "bash-99").Found);
  // Wait results carry the whole log.
  auto results = m->WaitForSession(Context::Background(), "s", {job.ID}, 0);
  ASSERT_EQ(results.size(), 1u);
  // Waiting has its own view of the log: it starts at offset 0 and leaves the read offset alone,
  // so text already consumed by the reads above appears again.
  EXPECT_EQ(results[0].Output, "first\nsecond\nall done");
  EXPECT_EQ(results[0].Label, "build");
  ASSERT_TRUE(notices.WaitForCount(2));
  auto items = notices.Snapshot();
  EXPECT_EQ(items[0].first, "background bash started: bash-1 (build)");
  EXPECT_EQ(items[1].first, "background bash finished: bash-1 (build)");
}

// A run's error has to reach the output text, the status, the live notice and the drained note.
// The note says only that the job failed; the error message itself is in the output and the
// notice.
TEST(JobsManager, FailedRunRecordsItsErrorEverywhere) {
  Notices notices;
  auto m = NewManager(notices.Func());
  tool::JobInfo job = m->Start("bash", "make", Writes("compiling\n", Error::New("exit status 2")));
  WaitDone(*m, job.ID);
  tool::JobOutput out = m->Output(job.ID);
  EXPECT_EQ(out.Status, "failed");
  EXPECT_EQ(out.Text, "compiling\nexit status 2");
  ASSERT_TRUE(notices.WaitForCount(2));
  EXPECT_EQ(notices.Snapshot()[1].first,
            "background bash failed: bash-1 (make) \u2014 exit status 2");
  EXPECT_EQ(notices.Snapshot()[1].second, event::Level::Warn);
  EXPECT_EQ(m->DrainCompletedNote(),
            "Background job updates since your last message: bash-1 (make) \u2014 failed. Read "
            "their output with bash_output or wait if you still need it.");
  // Draining hands each note over once, so a second call has nothing to say.
  EXPECT_EQ(m->DrainCompletedNote(), "");
}

// An exception leaving the run must end that job as failed instead of taking the process down.
TEST(JobsManager, EscapedFailureBecomesThePanicError) {
  auto m = NewManager(nullptr);
  tool::JobInfo job = m->Start("task", "", [](const Context&, tool::JobWriter&) -> Result<std::string> {
    throw std::runtime_error("bad state");
  });
  WaitDone(*m, job.ID);
  tool::JobOutput out = m->Output(job.ID);
  EXPECT_EQ(out.Status, "failed");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // What follows the first line is left open.
  EXPECT_EQ(out.Text.rfind("internal error: panic: bad state\n", 0), 0u) << out.Text;
}

TEST(JobsManager, KillMarksKilledEvenWhenTheRunIgnoresIt) {
  auto m = NewManager(nullptr);
  Gate gate;
  // Waiting on the background context means that cancelling the job has no effect here; only the
  // gate can end this run.
  tool::JobInfo job = m->StartForSession("s", "bash", "", [&](const Context&, tool::JobWriter&) {
    gate.Pass(Context::Background());  // ignores its own cancellation
    return Result<std::string>(std::string());
  });
  EXPECT_TRUE(m->KillForSession("s", job.ID));
  // The first kill already changed the status, so the second finds a job that is no longer running
  // and reports false, although the run is still blocked.
  EXPECT_FALSE(m->KillForSession("s", job.ID));
  EXPECT_EQ(m->OutputForSession("s", job.ID).Status, "killed");
  gate.Open();
  WaitDone(*m, job.ID);
  // The run returned success after the kill, and that late success must not replace the killed
  // status.
  EXPECT_EQ(m->OutputForSession("s", job.ID).Status, "killed");
  EXPECT_FALSE(m->Kill("nope"));
  EXPECT_NE(m->DrainCompletedNoteForSession("s").find("bash-1 \u2014 killed"), std::string::npos);
  // The metadata beside the log records the end.
  std::string meta_path = m->TempRoot() + "/s/bash-1.json";
  auto meta = json::Parse(testing::ReadFile(meta_path));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ((*meta)["status"], "killed");
  EXPECT_EQ((*meta)["sessionId"], "s");
  EXPECT_EQ((*meta)["logPath"], "bash-1.log");
  std::vector<std::string> keys;
  for (auto& [k, v] : meta->items()) keys.push_back(k);
  // Compares the order of the keys as well as their names. The job has no label, and no label key
  // is expected.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "sessionId", "status", "startedAt",
                                            "finishedAt", "artifactComplete", "logPath"}));
  // Masking with perms::all drops bits outside the nine ordinary ones, leaving exactly read and
  // write for the owner (0600).
  EXPECT_EQ(std::filesystem::status(meta_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(JobsManager, WaitStopsAtItsLimitAndListsOnlyKnownJobs) {
  auto m = NewManager(nullptr);
  // An empty id list means the running jobs. There are none yet, so this returns at once even with
  // no time limit.
  EXPECT_TRUE(m->Wait(Context::Background(), {}, 0).empty());
  tool::JobInfo quick = m->Start("bash", "", Writes("q"));
  WaitDone(*m, quick.ID);
  Gate gate;
  tool::JobInfo slow = m->Start("bash", "", [&](const Context& ctx, tool::JobWriter& out) {
    out.Write("so far");
    gate.Pass(ctx);
    return Result<std::string>(std::string());
  });
  // The slow job uses up the whole second. The unknown bash-77 is dropped, leaving two results in
  // the order asked for. The quick job comes after the limit ran out, yet still reports done,
  // because results are read for each target and not just for those waited on.
  auto results = m->Wait(Context::Background(), {slow.ID, "bash-77", quick.ID}, 1);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].ID, slow.ID);
  EXPECT_EQ(results[0].Status, "running");
  EXPECT_EQ(results[1].ID, quick.ID);
  EXPECT_EQ(results[1].Status, "done");
  std::vector<View> running = m->Running();
  ASSERT_EQ(running.size(), 1u);
  // The start time differs on each run, so it is taken from the view; the rest of the text, key
  // order included, is fixed.
  EXPECT_EQ(ViewJSON(running[0]), "{\"id\":\"bash-2\",\"kind\":\"bash\",\"label\":\"\",\"status\":"
                                  "\"running\",\"startedAt\":" +
                                      std::to_string(running[0].StartedAt) + "}");
  // A cancelled caller context stops the wait as well.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // With the caller's context already cancelled, the wait loop stops before its first job, but the
  // running job is still listed. Without that cancellation this call would block, since the gate
  // is closed.
  EXPECT_EQ(m->Wait(ctx, {}, 0).at(0).Status, "running");
  gate.Open();
  WaitDone(*m, slow.ID);
  EXPECT_TRUE(m->Running().empty());
  EXPECT_FALSE(m->HasUnfinishedForSession(""));
}

// The active session filters live notices, not notes. With A active, B's job makes no notice at
// all, while its note is kept until B is drained. A job without a session is announced whichever
// session is active.
TEST(JobsManager, NotesAndNoticesFollowTheActiveSession) {
  Notices notices;
  auto m = NewManager(notices.Func());
  m->SetActiveSession("A");
  WaitDone(*m, m->StartForSession("B", "bash", "", Writes("")).ID);
  WaitDone(*m, m->Start("bash", "", Writes("")).ID);
  ASSERT_TRUE(notices.WaitForCount(2));
  auto items = notices.Snapshot();
  ASSERT_EQ(items.size(), 2u);  // only the unscoped job speaks: its start and its end
  EXPECT_EQ(items[0].first, "background bash started: bash-2");
  EXPECT_EQ(items[1].first, "background bash finished: bash-2");
  EXPECT_EQ(m->DrainCompletedNoteForSession("B"),
            "Background job updates since your last message: bash-1 \u2014 done. Read their "
            "output with bash_output or wait if you still need it.");
  EXPECT_NE(m->DrainCompletedNote().find("bash-2 \u2014 done"), std::string::npos);
  EXPECT_EQ(m->DrainCompletedNote(), "");
}

TEST(JobsManager, WithoutAFolderOutputStaysInMemoryAndSaysSo) {
  testing::TempDir tmp;
  // A regular file in the place of the temp directory makes creating a folder below it fail.
  std::string not_a_dir = tmp.Write("file", "x").string();
  std::shared_ptr<Manager> m;
  {
    // The override ends with this block, before TempRoot() or any job asks for a folder, so the
    // manager must pick its location while being constructed.
    testing::EnvOverride env("TMPDIR", not_a_dir);
    m = NewManager(nullptr);
  }
  EXPECT_EQ(m->TempRoot(), "");
  // 70000 bytes exceed the in-memory tail of 65536 by 4464, the number expected in the omission
  // line. The closing 'z' shows that the newest bytes are the ones kept.
  std::string big(70000, 'y');
  big.back() = 'z';
  tool::JobInfo job = m->Start("bash", "", Writes(big));
  WaitDone(*m, job.ID);
  tool::JobOutput out = m->Output(job.ID);
  EXPECT_EQ(out.Text, "[... 4464 bytes of earlier output omitted ...]\n" +
                          big.substr(big.size() - kDefaultTailBytes) +
                          "\njob artifact incomplete: artifact directory unavailable");
  // No output is left to read, but the incomplete-log line comes with each read and not just once.
  // It has no leading newline, as there is no text before it.
  EXPECT_EQ(m->Output(job.ID).Text, "job artifact incomplete: artifact directory unavailable");
}

TEST(JobsManager, ReadsReturnAWindowOfTheNewestOutputAndNameTheLog) {
  auto m = NewManager(nullptr);
  // Three windows of output, so that one read has to leave out exactly two. The distinct last
  // three bytes show that the window is taken from the end.
  std::string big(kReadWindowBytes * 3, 'a');
  big.replace(big.size() - 3, 3, "end");
  Gate written, go;
  tool::JobInfo job = m->Start("bash", "", [&](const Context& ctx, tool::JobWriter& out) {
    out.Write(big);
    written.Open();
    go.Pass(ctx);
    out.Write("more");
    return Result<std::string>(std::string());
  });
  // Jobs started without a session log under the folder "default".
  const std::string log = m->TempRoot() + "/default/" + job.ID + ".log";
  auto note = [&log](size_t omitted) {
    return "[... " + std::to_string(omitted) +
           " bytes of earlier output omitted; the whole log is in " + log + " ...]\n";
  };
  // Only after the gate opens is the large write complete, so the read below cannot catch part of
  // it.
  written.Pass(Context::Background());
  EXPECT_EQ(m->Output(job.ID).Text,
            note(kReadWindowBytes * 2) + big.substr(big.size() - kReadWindowBytes));
  go.Open();
  WaitDone(*m, job.ID);
  // The read advanced past what it left out.
  EXPECT_EQ(m->Output(job.ID).Text, "more");
  std::vector<tool::JobResult> results = m->Wait(Context::Background(), {job.ID}, 0);
  ASSERT_EQ(results.size(), 1u);
  // The log is now three windows plus 4 bytes. Its last window leaves out two windows plus 4 and
  // holds the end of the big text, less 4 bytes, followed by "more".
  EXPECT_EQ(results[0].Output,
            note(kReadWindowBytes * 2 + 4) + big.substr(big.size() - kReadWindowBytes + 4) +
                "more");
  // The window limits what is returned, not what is stored: the file has every byte.
  EXPECT_EQ(testing::ReadFile(log), big + "more");
}

// Checks that silence is measured from the last output, not from the start, and that it is
// reported once. Times are milliseconds on the manual clock, starting at 1'000'000, so the first
// check is due at 1'002'000.
TEST(JobsManager, StallWarningComesOnceAfterSilence) {
  Notices notices;
  auto clock = std::make_shared<ManualClock>(1'000'000);
  auto m = NewManager(notices.Func(), {WithStalledWarningAfter(2s), WithClock(clock)});
  Gate write, finish, wrote;
  tool::JobInfo job = m->Start("bash", "watch", [&](const Context& ctx, tool::JobWriter& out) {
    write.Pass(ctx);
    out.Write("tick\n");
    wrote.Open();
    finish.Pass(ctx);
    return Result<std::string>(std::string());
  });
  const auto stalls = [&] {
    int n = 0;
    for (const auto& item : notices.Snapshot()) n += item.first.find("stalled") != std::string::npos;
    return n;
  };
  // Time may move only once the monitor sleeps towards the expected moment; advancing earlier
  // could pass that moment before it starts to sleep.
  ASSERT_TRUE(clock->AwaitSleeper(1'002'000, 20s));
  clock->AdvanceTo(1'001'500);
  write.Open();
  // The output must be stamped 1'001'500, so the clock stays there until the job says it has
  // written.
  wrote.Pass(Context::Background());
  // At 2 s the monitor finds output 0.5 s old and sleeps on until 3.5 s.
  clock->AdvanceTo(1'002'000);
  ASSERT_TRUE(clock->AwaitSleeper(1'003'500, 20s));
  // One millisecond before the new deadline (1'001'500 plus 2000) there must be no warning yet.
  clock->AdvanceTo(1'003'499);
  EXPECT_EQ(stalls(), 0);
  clock->AdvanceTo(1'003'500);
  ASSERT_TRUE(notices.WaitForCount(2));
  EXPECT_EQ(notices.Snapshot()[1].first,
            "background bash may be stalled: bash-1 (watch) \u2014 still running after 2s with "
            "no visible output; inspect with wait/bash_output or stop with kill_shell");
  EXPECT_EQ(notices.Snapshot()[1].second, event::Level::Warn);
  // A further 96.5 s without output must not bring a second warning; the count is checked after
  // the job has ended.
  clock->AdvanceTo(1'100'000);
  finish.Open();
  WaitDone(*m, job.ID);
  ASSERT_TRUE(notices.WaitForCount(3));
  EXPECT_EQ(stalls(), 1);
  EXPECT_EQ(notices.Snapshot()[2].first, "background bash finished: bash-1 (watch)");
  EXPECT_EQ(m->DrainCompletedNote(),
            "Background job updates since your last message: bash-1 (watch) may be stalled "
            "\u2014 still running after 2s with no visible output. Inspect it with wait or "
            "bash_output, or stop it with kill_shell.; bash-1 (watch) \u2014 done. Read their "
            "output with bash_output or wait if you still need it.");
}

// Two jobs of another session come first, so the ids here are 3 and 4. Draining one session joins
// its notes in order and leaves the others for a later, unscoped drain.
TEST(JobsManager, DrainedNotesOfOneSessionReadAsOneSentence) {
  auto m = NewManager(nullptr);
  WaitDone(*m, m->StartForSession("other", "bash", "", Writes("")).ID);
  WaitDone(*m, m->StartForSession("other", "bash", "", Writes("")).ID);
  WaitDone(*m, m->StartForSession("s", "bash", "npm test", Writes("ok")).ID);
  WaitDone(*m, m->StartForSession("s", "task", "explore", Writes("", Error::New("no"))).ID);
  EXPECT_EQ(m->DrainCompletedNoteForSession("s"),
            "Background job updates since your last message: bash-3 (npm test) \u2014 done; "
            "task-4 (explore) \u2014 failed. Read their output with bash_output or wait if you "
            "still need it.");
  EXPECT_EQ(m->DrainCompletedNoteForSession("s"), "");
  EXPECT_NE(m->DrainCompletedNote().find("bash-2 \u2014 done"), std::string::npos);
}

// Closing cancels the jobs' contexts, and this run obeys at once, well inside the 10 s. It counts
// as killed although it returned success, and the manager still answers reads after closing.
TEST(JobsManager, CloseWaitsWithinTheGrace) {
  Notices notices;
  auto m = NewManager(notices.Func());
  tool::JobInfo job = m->Start("bash", "", [](const Context& ctx, tool::JobWriter&) {
    ctx.Wait();
    return Result<std::string>(std::string());
  });
  std::string root = m->TempRoot();
  ASSERT_TRUE(std::filesystem::exists(root));
  TeardownResult result = m->CloseWithGrace(10s);
  EXPECT_FALSE(result.HasTimedOut());
  EXPECT_EQ(m->Output(job.ID).Status, "killed");
  EXPECT_FALSE(std::filesystem::exists(root));
  // A job started after closing begins with an ended context.
  tool::JobInfo late = m->Start("bash", "", [](const Context& ctx, tool::JobWriter&) {
    // An error here would show that the context was still live. The late job is accepted and run,
    // but it too ends as killed.
    return ctx.Done() ? Result<std::string>(std::string("ended")) : Error::New("alive");
  });
  WaitDone(*m, late.ID);
  EXPECT_EQ(m->Output(late.ID).Status, "killed");
  EXPECT_TRUE(testing::WaitUntil([&] { return !std::filesystem::exists(root); }));
}

TEST(JobsManager, CloseThatTimesOutNamesTheJobs) {
  Notices notices;
  Gate gate;  // outlives the manager, whose end waits for the job
  auto m = NewManager(notices.Func());
  tool::JobInfo job = m->Start("task", "explore \"x\"", [&](const Context&, tool::JobWriter&) {
    gate.Pass(Context::Background());
    return Result<std::string>(std::string());
  });
  // With no grace and a run that ignores cancellation, the job is certain to be still running when
  // the close gives up.
  TeardownResult result = m->CloseWithGrace(0ms);
  ASSERT_EQ(result.TimedOut.size(), 1u);
  EXPECT_EQ(result.TimedOut[0].ID, job.ID);
  auto items = notices.Snapshot();
  ASSERT_GE(items.size(), 2u);
  // The label is quoted and its inner quotes are escaped, so a label containing quotes cannot be
  // confused with the fields around it.
  EXPECT_EQ(items[1].first.rfind("background job teardown timed out during close: task-1 "
                                 "kind=task label=\"explore \\\"x\\\"\"",
                                 0),
            0u)
      << items[1].first;
  const std::string root = m->TempRoot();
  // The folder stays while a job may still write to it.
  EXPECT_TRUE(std::filesystem::exists(root));
  gate.Open();
  WaitDone(*m, job.ID);
  // The last task to end clears the private folder.
  EXPECT_TRUE(testing::WaitUntil([&] { return !std::filesystem::exists(root); }));
}

// Letting go of the manager cancels its jobs and waits for them only so long; one that ignores
// its cancellation keeps running, and the manager is destroyed once it has ended.
TEST(JobsManager, LettingGoWaitsForADeafJobOnlySoLong) {
  // The sink doubles as a probe: the test holds one reference, so a use count above 1 shows that
  // something of the manager is still alive.
  auto sink = std::make_shared<event::FuncSink>([](const event::Event&) {});
  // Shared with the run by value, because the run goes on after the test has let go of the
  // manager.
  auto gate = std::make_shared<Gate>();
  auto m = NewManager(sink);
  m->Start("task", "deaf", [gate](const Context&, tool::JobWriter&) {
    gate->Pass(Context::Background());  // never looks at its own context
    return Result<std::string>(std::string());
  });
  const auto start = std::chrono::steady_clock::now();
  m.reset();
  // The 2 s on top of the release wait is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kReleaseWait + 2s);
  EXPECT_GT(sink.use_count(), 1) << "the manager waits on a clean-up thread";
  gate->Open();
  (void)::vusk::testing::WaitUntil([&] { return !(sink.use_count() > 1); });
  EXPECT_EQ(sink.use_count(), 1) << "destroyed once its job ended";
}

// A blank session means every job to the manager itself, but through the tool view it reaches only
// jobs that have no session. Sessions cannot see each other's jobs either, nor those without a
// session.
TEST(JobsManager, ToolViewNeverWidensAnEmptySession) {
  auto m = NewManager(nullptr);
  auto tools = ToolJobs(m);
  tool::JobInfo scoped = m->StartForSession("s1", "bash", "", Writes("secret"));
  tool::JobInfo loose = m->Start("bash", "", Writes("mine"));
  WaitDone(*m, scoped.ID);
  WaitDone(*m, loose.ID);
  EXPECT_TRUE(m->OutputForSession("", scoped.ID).Found);  // the controller sees everything
  EXPECT_FALSE(tools->OutputForSession("", scoped.ID).Found);
  EXPECT_FALSE(tools->KillForSession("", scoped.ID));
  EXPECT_TRUE(tools->WaitForSession(Context::Background(), "", {scoped.ID}, 0).empty());
  EXPECT_FALSE(tools->OutputForSession("s2", scoped.ID).Found);
  EXPECT_TRUE(tools->OutputForSession("s1", scoped.ID).Found);
  EXPECT_TRUE(tools->OutputForSession("", loose.ID).Found);
  EXPECT_FALSE(tools->OutputForSession("s1", loose.ID).Found);
}

}  // namespace
}  // namespace vusk::jobs

namespace vusk::jobs {
namespace {

// The private folders of processes that died without cleaning up (kill -9) go when the next
// process makes its own; a live process's folder and one without an owner lock stay. A manager
// whose jobs never ask for a folder makes none.
TEST(TempRootTest, FoldersOfDeadOwnersAreSweptWhenTheNextIsMade) {
  testing::TempDir tmp;
  // Set before the fork, so that parent and child use the same test directory.
  testing::EnvOverride tmpdir("TMPDIR", tmp.path().string());
  const pid_t child = ::fork();
  if (child == 0) {
    // The child asks for the folder so that one is really made, then kills itself with SIGKILL. No
    // destructor runs, and the folder is left behind.
    auto doomed = std::make_shared<Manager>(nullptr);
    (void)doomed->TempRoot();
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Confirms that the child died by a signal; a normal exit would not be the case under test.
  ASSERT_TRUE(WIFSIGNALED(status));
  auto roots = [&] {
    std::set<std::string> out;
    // Counts directories only, which leaves out the .lock files lying beside the folders.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      if (e.is_directory()) out.insert(e.path().string());
    }
    return out;
  };
  const std::set<std::string> dead = roots();
  ASSERT_EQ(dead.size(), 1u);
  std::filesystem::create_directory(tmp / "vusk-jobs-older");  // no lock: never swept
  // This manager never needs a folder, so it neither makes one nor sweeps: the dead one and the
  // unlocked one are both still there.
  NewManager(nullptr).reset();
  EXPECT_EQ(roots().size(), 2u);
  auto live = NewManager(nullptr);
  // Asking for the folder is what triggers the sweep, so this call has to come before the checks
  // that the dead folder and its lock are gone.
  EXPECT_TRUE(std::filesystem::is_directory(live->TempRoot()));
  EXPECT_FALSE(std::filesystem::exists(*dead.begin()));
  EXPECT_FALSE(std::filesystem::exists(*dead.begin() + ".lock"));
  EXPECT_TRUE(std::filesystem::exists(live->TempRoot() + ".lock"));
  auto next = NewManager(nullptr);
  EXPECT_EQ(roots(), (std::set<std::string>{live->TempRoot(), next->TempRoot(),
                                            (tmp / "vusk-jobs-older").string()}));
  // The path is copied first, as the manager is gone by the time it is checked.
  const std::string closed = next->TempRoot();
  next->Close();
  next.reset();
  EXPECT_FALSE(std::filesystem::exists(closed));
  EXPECT_FALSE(std::filesystem::exists(closed + ".lock"));
}

}  // namespace
}  // namespace vusk::jobs

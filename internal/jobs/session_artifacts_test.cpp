// Binding sessions to their jobs folders, restoring earlier runs, and tearing sessions down.
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/jobs/manager.h"
#include "tests/support/temp_dir.h"

namespace vusk::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a Manager against temporary folders and checks the files on disk, the job output and the
// notices after binding, restoring and teardown. Jobs are plain functions: Gate holds one at a
// known point, and WaitDone lets one end before its files are looked at. Notices gathers event
// texts through a sink that keeps a pointer to it, so it has to outlive the manager and is
// declared before it.
struct Notices {
  std::mutex mu;  // guards items
  std::vector<std::pair<std::string, event::Level>> items;
  event::SinkPtr Func() {
    return std::make_shared<event::FuncSink>([this](const event::Event& ev) {
      std::lock_guard lock(mu);
      items.emplace_back(ev.Text, ev.Level);
    });
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& item : items) out.push_back(item.first);
    return out;
  }
};

// Opens once and stays open: the cancelled context lets Pass return whether Open came before or
// after it.
struct Gate {
  std::pair<Context, std::function<void()>> g = Context::WithCancel(Context::Background());
  void Open() { g.second(); }
  void Pass() { g.first.Wait(); }
};

// Holds its own copy of the text, since the job may run after the caller's argument is gone. The
// function ignores cancellation.
tool::JobRunFunc Writes(std::string text) {
  return [text](const Context&, tool::JobWriter& out) {
    out.Write(text);
    return Result<std::string>(std::string());
  };
}

// Only the waiting matters here, so the results are dropped. The background context sets no time
// limit.
void WaitDone(Manager& m, const std::string& id) { (void)m.Wait(Context::Background(), {id}, 0); }

// symlink_status looks at the entry itself, so a link put in place of a file would not pass with
// its target's mode.
fs::perms Perms(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }
constexpr fs::perms kFile = fs::perms::owner_read | fs::perms::owner_write;

TEST(JobsBinding, MovesTheJobsFilesIntoTheSessionFolderAndAdoptsLooseJobs) {
  // The temporary folder on the same file system, and on another one (a rename cannot cross).
  for (const std::string tmp_base : {std::string(""), std::string("/dev/shm")}) {
    SCOPED_TRACE(tmp_base);
    testing::TempDir home;
    std::optional<testing::TempDir> shm_holder;
    std::string tmpdir = (home / "tmp").string();
    if (!tmp_base.empty()) {
      // Ends the test, but only after the round with the ordinary folder has run.
      if (!fs::is_directory(tmp_base)) GTEST_SKIP() << "no " << tmp_base;
      // The process id keeps test processes that run at the same time apart.
      tmpdir = tmp_base + "/vusk-jobs-test-" + std::to_string(getpid());
    }
    fs::create_directories(tmpdir);
    std::shared_ptr<Manager> m;
    {
      // The block limits the override to NewManager, where the root is chosen; the manager lives
      // on after it.
      testing::EnvOverride env("TMPDIR", tmpdir);
      m = NewManager(nullptr);
    }
    ASSERT_EQ(m->TempRoot().rfind(tmpdir + "/vusk-jobs-", 0), 0u) << m->TempRoot();
    EXPECT_EQ(Perms(m->TempRoot()), fs::perms::owner_all);

    tool::JobInfo done = m->Start("bash", "", Writes("finished\n"));
    WaitDone(*m, done.ID);
    // `wrote` tells the test that the first line is out, and `more` keeps the job running, so the
    // binding meets a log that is still being written.
    Gate more, wrote;
    tool::JobInfo running = m->Start("bash", "", [&](const Context&, tool::JobWriter& out) {
      out.Write("early\n");
      wrote.Open();
      more.Pass();
      out.Write("late\n");
      return Result<std::string>(std::string());
    });
    // Without this the binding could come before "early" is written, and the read of it below
    // would be a race.
    wrote.Pass();
    tool::JobInfo own = m->StartForSession("s1", "bash", "", Writes("mine\n"));
    WaitDone(*m, own.ID);

    const std::string session = (home / "sessions/s1.jsonl").string();
    m->SetActiveSessionPath("s1", session);
    const fs::path jobs = home / "sessions/s1.jobs";
    EXPECT_EQ(Perms(jobs), fs::perms::owner_all);
    // bash-2.json is not in the list because job 2 still runs and has no record yet. The s1 job is
    // bash-3, as numbers are shared between sessions.
    for (const char* name : {"bash-1.log", "bash-1.json", "bash-2.log", "bash-3.log",
                             "bash-3.json"}) {
      EXPECT_TRUE(fs::exists(jobs / name)) << name;
      EXPECT_EQ(Perms(jobs / name), kFile) << name;
    }
    EXPECT_TRUE(fs::is_empty(m->TempRoot())) << "nothing of the session stays in the shared temp";
    // Adopted: the session now reaches the loose jobs.
    EXPECT_EQ(m->OutputForSession("s1", done.ID).Text, "finished\n");
    EXPECT_EQ(m->OutputForSession("s1", running.ID).Text, "early\n");
    more.Open();
    WaitDone(*m, running.ID);
    // A read returns what came since the last one: "early" was taken above, so only "late" is
    // left, while the file holds both lines.
    EXPECT_EQ(m->OutputForSession("s1", running.ID).Text, "late\n");
    EXPECT_EQ(testing::ReadFile(jobs / "bash-2.log"), "early\nlate\n");
    auto meta = json::Parse(testing::ReadFile(jobs / "bash-2.json"));
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ((*meta)["sessionId"], "s1");
    EXPECT_EQ((*meta)["artifactComplete"], true);
    // The same binding again moves and restores nothing.
    m->SetActiveSessionPath("s1", session);
    EXPECT_EQ(m->RunningForSession("s1").size(), 0u);
    EXPECT_EQ(m->WaitForSession(Context::Background(), "s1", {"bash-1", "bash-2", "bash-3"}, 0).size(), 3u);
    m->CloseWithGrace(10s);
    // This folder lies outside `home`, so it has to be removed by hand.
    if (!tmp_base.empty()) fs::remove_all(tmpdir);
  }
}

// Only the file names clash here: the folder holds a bash-1.log without a record and the manager
// has no bash-1 in session s, so the loose job is adopted normally and just its log gets a new
// name.
TEST(JobsBinding, AMoveNeverReplacesAFileAndTheJobFollowsItsNewName) {
  testing::TempDir home;
  auto m = NewManager(nullptr);
  WaitDone(*m, m->Start("bash", "", Writes("new run\n")).ID);
  // A resumed session whose folder already holds an older bash-1 of its own.
  home.Write("sessions/s.jobs/bash-1.log", "old run\n");
  const std::string session = (home / "sessions/s.jsonl").string();
  m->SetActiveSessionPath("s", session);
  const fs::path jobs = home / "sessions/s.jobs";
  EXPECT_EQ(testing::ReadFile(jobs / "bash-1.log"), "old run\n");
  EXPECT_EQ(testing::ReadFile(jobs / "bash-1.1.log"), "new run\n");
  EXPECT_EQ(m->OutputForSession("s", "bash-1").Text, "new run\n");
  auto meta = json::Parse(testing::ReadFile(jobs / "bash-1.json"));
  ASSERT_TRUE(meta.ok());
  // The record's own name was free and stays bash-1.json, but its content has to be rewritten to
  // name the moved log.
  EXPECT_EQ((*meta)["logPath"], "bash-1.1.log");
}

TEST(JobsBinding, RestoresFinishedJobsAndNumbersOnFromThem) {
  testing::TempDir home;
  const std::string meta2 =
      R"({"id":"bash-2","kind":"bash","label":"make","status":"done","startedAt":5,"finishedAt":9,"artifactComplete":true,"logPath":"bash-2.log","extra":1})";
  home.Write("s.jobs/bash-2.json", meta2);
  home.Write("s.jobs/bash-2.log", "built\n");
  // No logPath: the log is the identifier plus ".log". "running" has lost its run.
  home.Write("s.jobs/bash-7.json", R"({"id":"bash-7","kind":"bash","status":"running","startedAt":1})");
  home.Write("s.jobs/bash-7.log", "cut short\n");
  home.Write("s.jobs/notes.txt", "stray");
  home.Write("s.jobs/broken.json", "{\"id\":");
  home.Write("s.jobs/blank.json", R"({"id":"  ","kind":"bash"})");
  // Well-formed, so only its size, a little over 2 MiB (2 << 20 is 2097152 filler bytes), can keep
  // bash-90 out.
  home.Write("s.jobs/huge.json", "{\"id\":\"bash-90\",\"x\":\"" + std::string(2 << 20, 'x') + "\"}");
  // Opening a FIFO to read blocks until a writer comes, so a binding that tried to read this one
  // would hang.
  mkfifo((home / "s.jobs/task-99.json").c_str(), 0600);
  // An identifier that names a path would lead the log read out of the folder.
  home.Write("outside.log", "not a job's");
  home.Write("s.jobs/escape.json", R"({"id":"../outside","kind":"bash","status":"done","startedAt":1})");

  auto m = NewManager(nullptr);
  m->SetActiveSessionPath("s", (home / "s.jsonl").string());
  auto results =
      m->WaitForSession(Context::Background(), "s", {"bash-2", "bash-7", "bash-90", "task-99", "../outside"}, 0);
  // Five identifiers are asked for and two are known; the others give no result, which shows that
  // their records were refused.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Label, "make");
  EXPECT_EQ(results[0].Status, "done");
  EXPECT_EQ(results[0].Output, "built\n");
  EXPECT_EQ(results[1].Status, "killed");
  EXPECT_EQ(m->OutputForSession("s", "bash-7").Text, "cut short\n");
  EXPECT_FALSE(m->KillForSession("s", "bash-7"));  // no run, nothing to cancel
  EXPECT_TRUE(m->RunningForSession("s").empty());
  EXPECT_FALSE(m->HasUnfinishedForSession("s"));
  // The highest restored number is 7. The refused 90 and 99 do not count, or the next job would be
  // numbered past them.
  EXPECT_EQ(m->StartForSession("s", "bash", "", Writes("")).ID, "bash-8");
}

TEST(JobsBinding, RestoringKeepsTheLiveJobsOfTheSameName) {
  testing::TempDir home;
  home.Write("s.jobs/bash-1.json", R"({"id":"bash-1","kind":"bash","label":"old","status":"done","startedAt":1})");
  auto m = NewManager(nullptr);
  // Started before the binding, when the manager has not seen the saved record, so the live job
  // also gets the number 1.
  WaitDone(*m, m->StartForSession("s", "bash", "live", Writes("now\n")).ID);
  m->SetActiveSessionPath("s", (home / "s.jsonl").string());
  auto results = m->WaitForSession(Context::Background(), "s", {"bash-1"}, 0);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Label, "live");
  EXPECT_EQ(results[0].Output, "now\n");
}

TEST(JobsBinding, ALogLeftByARunThatDiedIsNeverTruncated) {
  testing::TempDir home;
  home.Write("s.jobs/bash-1.json", R"({"id":"bash-1","kind":"bash","status":"done","startedAt":1})");
  home.Write("s.jobs/bash-1.log", "first\n");
  // bash-2 was still running when its process was killed: a log and no record.
  home.Write("s.jobs/bash-2.log", "half of a long conversion\n");
  auto m = NewManager(nullptr);
  m->SetActiveSessionPath("s", (home / "s.jsonl").string());
  tool::JobInfo job = m->StartForSession("s", "bash", "", Writes("new\n"));
  WaitDone(*m, job.ID);
  // A log without a record does not count for the numbering: only bash-1 is restored, so 2 is
  // given out again and meets the old log.
  EXPECT_EQ(job.ID, "bash-2");
  EXPECT_EQ(testing::ReadFile(home / "s.jobs/bash-2.log"), "half of a long conversion\n");
  EXPECT_EQ(m->WaitForSession(Context::Background(), "s", {job.ID}, 0).at(0).Output, "new\n");
  auto meta = json::Parse(testing::ReadFile(home / "s.jobs/bash-2.json"));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ((*meta)["logPath"], "bash-2.1.log");

  // A new manager has only the files to go by. Reading "new" shows that it follows the record to
  // bash-2.1.log; bash-2.log would give the dead run's text.
  auto again = NewManager(nullptr);
  again->SetActiveSessionPath("s", (home / "s.jsonl").string());
  EXPECT_EQ(again->WaitForSession(Context::Background(), "s", {"bash-2"}, 0).at(0).Output, "new\n");
}

TEST(JobsBinding, AnEmptyPathOnlyChangesTheActiveSession) {
  Notices notices;
  auto m = NewManager(notices.Func());
  m->SetActiveSessionPath("A", "");
  WaitDone(*m, m->StartForSession("B", "bash", "", Writes("")).ID);
  EXPECT_TRUE(notices.Texts().empty());  // B is not the active session
  WaitDone(*m, m->StartForSession("A", "bash", "", Writes("")).ID);
  // Both notices come from the job of A, since the job of B left none.
  EXPECT_EQ(notices.Texts().size(), 2u);
  // With no folder bound, the log goes under the temporary root in a folder named after the
  // session. It is bash-2 because B's job took 1.
  EXPECT_TRUE(fs::exists(m->TempRoot() + "/A/bash-2.log"));
}

TEST(JobsTeardown, KillsRunningJobsDropsTheirNotesAndNamesStragglers) {
  Notices notices;
  auto m = NewManager(notices.Func());
  m->SetActiveSession("s");
  // Over before the teardown, so it is no target, which is why one context is expected below. Its
  // queued note still has to go, as the empty drain checks.
  WaitDone(*m, m->StartForSession("s", "bash", "", Writes("")).ID);
  Gate release;
  tool::JobInfo stubborn = m->StartForSession("s", "task", "explore", [&](const Context&, tool::JobWriter&) {
    release.Pass();  // ignores the cancellation
    return Result<std::string>(std::string());
  });
  // The first job has already caused notices, so later checks compare against this count.
  const size_t before = notices.Texts().size();
  EXPECT_FALSE(m->IsDestroying("s"));
  SessionTeardown handle = m->BeginDestroySession("s");
  EXPECT_TRUE(m->IsDestroying("s"));
  EXPECT_TRUE(handle.Async());
  EXPECT_EQ(handle.DoneChannels().size(), 1u);
  // The status changes at once, although the function is still held at the gate.
  EXPECT_EQ(m->OutputForSession("s", stubborn.ID).Status, "killed");
  EXPECT_EQ(m->DrainCompletedNoteForSession("s"), "");

  // A grace of zero is a limit that runs out at once, not an endless wait, so the held job is
  // reported.
  TeardownResult result = m->WaitTeardown(Context::Background(), handle, 0ms);
  ASSERT_EQ(result.TimedOut.size(), 1u);
  EXPECT_EQ(result.TimedOut[0].ID, "task-2");
  auto texts = notices.Texts();
  ASSERT_EQ(texts.size(), before + 1);
  EXPECT_EQ(texts.back().rfind("background job teardown timed out during destroy session s: "
                               "task-2 kind=task label=\"explore\"",
                               0),
            0u)
      << texts.back();

  // Has to come before the next wait: a grace of -1 ms sets no limit, and a job still at the gate
  // would block it for good.
  release.Open();
  EXPECT_FALSE(m->WaitTeardown(Context::Background(), handle, -1ms).HasTimedOut());
  EXPECT_EQ(notices.Texts().size(), before + 1) << "no note or notice while torn down";
  // The killed job has ended by now, and its end must not queue a note either.
  EXPECT_EQ(m->DrainCompletedNote(), "");
  m->FinishDestroySession("s");
  EXPECT_FALSE(m->IsDestroying("s"));
  EXPECT_FALSE(m->OutputForSession("s", stubborn.ID).Found);
  EXPECT_FALSE(m->IsDestroying(" "));
  EXPECT_FALSE(m->BeginDestroySession(" ").Async());
}

TEST(JobsTeardown, RemoveArtifactsRemovesTheFolderButNothingItLinksTo) {
  testing::TempDir home;
  home.Write("outside/keep", "precious");
  home.Write("s.jobs/bash-1.log", "x");
  // A removal that followed this link would delete outside/keep, which the last check reads back.
  fs::create_directory_symlink(home / "outside", home / "s.jobs/link");
  // The blanks around the path are trimmed before s.jsonl becomes s.jobs.
  EXPECT_EQ(ArtifactDir(" " + (home / "s.jsonl").string() + " "), (home / "s.jobs").string());
  EXPECT_EQ(ArtifactDir(""), "");
  EXPECT_TRUE(RemoveArtifacts("").ok());
  ASSERT_TRUE(RemoveArtifacts((home / "s.jsonl").string()).ok());
  EXPECT_FALSE(fs::exists(home / "s.jobs"));
  EXPECT_EQ(home.Read("outside/keep"), "precious");
}

}  // namespace
}  // namespace vusk::jobs

// Session lifecycle against real files, a real job manager and a real lock holder: clearing
// with a running background job, the hand-over of the session file, paths and queued audit
// events.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/subagent_store.h"
#include "internal/control/control_test_util.h"
#include "internal/proc/command.h"
#include "internal/proc/proc.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/subagent_artifacts.h"
#include "internal/store/sidecar.h"

namespace vusk::control {
namespace {

using namespace testpeer;
namespace fs = std::filesystem;

// A finished subagent run of the conversation whose branch id is `parent`, in `session_dir`.
void SaveSubagentRun(const std::string& session_dir, const std::string& parent) {
  auto store = agent::SubagentStore::ForSessionDir(session_dir);
  agent::SubagentSpec spec;
  spec.Kind = "task";
  spec.Name = "task";
  spec.ParentSession = parent;
  spec.Registry = std::make_shared<tool::Registry>();
  auto run = store->PrepareFresh(spec);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_TRUE((*run)->Session->Add({provider::kRoleUser, "查找判例"}).ok());
  EXPECT_TRUE(store->SaveCompleted(**run).ok());
  (*run)->Release();
}

TEST(ControlLifecycle, ClearWithARunningJobRemovesTheFilesOnceItEnds) {
  Harness h({{Text("hi")}});
  auto manager = jobs::NewManager(nullptr);
  h.Start([&](Options& o) { o.Jobs = manager; });
  h.c->Submit("hello");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  const std::string p = h.session_path, stem = store::SessionStem(p);
  ASSERT_TRUE(fs::exists(p));
  ASSERT_TRUE(fs::exists(p + ".meta"));
  ASSERT_TRUE(fs::exists(p + ".auditlog"));
  fs::create_directories(stem + ".ckpt");
  fs::create_directories(stem + ".jobs");
  h.dir.Write("outside/keep.txt", "client file");
  fs::create_directory_symlink(h.dir / "outside", stem + ".spill");
  h.dir.Write("sessions/" + fs::path(stem).filename().string() + ".goal-state.json", "{}");

  auto release = std::make_shared<Latch>();
  auto started = std::make_shared<Latch>();
  manager->StartForSession(sessionfile::BranchID(p), "bash", "sleep 100",
                           [release, started](const Context& ctx, tool::JobWriter&) -> Result<std::string> {
                             started->Open();
                             ctx.Wait();
                             release->Wait();
                             return std::string("stopped");
                           });
  started->Wait();
  h.c->Submit("/clear");
  ASSERT_TRUE(h.sink->WaitFor([](const std::vector<event::Event>& evs) {
    for (auto& e : evs) {
      if (e.Kind == event::Kind::Notice && e.Text == "context cleared") return true;
    }
    return false;
  })) << "clearing returns while the job still runs";
  EXPECT_NE(h.c->SessionPath(), p);
  EXPECT_TRUE(fs::exists(store::SessionCleanupPending(p))) << "the old files wait under a marker";
  EXPECT_TRUE(fs::exists(p));
  EXPECT_TRUE(h.c->IsDestroyingSession(p));
  release->Open();
  ASSERT_TRUE(Eventually([&] { return !fs::exists(store::SessionCleanupPending(p)); }));
  for (const std::string& gone : {p, p + ".meta", p + ".auditlog", stem + ".ckpt", stem + ".jobs", stem + ".spill"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_TRUE(fs::exists(stem + ".goal-state.json"));
  EXPECT_EQ(h.dir.Read("outside/keep.txt"), "client file");
  EXPECT_TRUE(Eventually([&] { return !h.c->IsDestroyingSession(p); })) << "the teardown ends after the removal";
  EXPECT_TRUE(h.c->History().empty());
}

TEST(ControlLifecycle, ClearWithoutJobsRemovesAtOnce) {
  Harness h({{Text("hi")}});
  h.Start();
  h.c->Submit("hello");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  const std::string mine = sessionfile::BranchID(h.session_path);
  SaveSubagentRun(h.session_dir, mine);
  SaveSubagentRun(h.session_dir, "another-conversation");
  h.c->Submit("/clear");
  ASSERT_TRUE(h.sink->WaitFor([](const std::vector<event::Event>& evs) {
    for (auto& e : evs) {
      if (e.Kind == event::Kind::Notice && e.Text == "context cleared") return true;
    }
    return false;
  }));
  EXPECT_FALSE(fs::exists(h.session_path));
  EXPECT_FALSE(fs::exists(h.session_path + ".auditlog"));
  EXPECT_TRUE(sessionfile::ListSubagentsByParent(h.session_dir, mine)->empty());
  EXPECT_EQ(sessionfile::ListSubagentsByParent(h.session_dir, "another-conversation")->size(), 1u);
}

TEST(ControlLifecycle, ActivateFailsWhileAnotherProcessHoldsTheAuditLock) {
  Harness h({{Text("hi")}});
  h.Start();
  h.c->Submit("hello");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  ASSERT_TRUE(h.c->SuspendSessionPersistence().ok());

  proc::Command holder("python3", {"-c",
                                   "import fcntl,sys,time\n"
                                   "f=open(sys.argv[1],'a')\n"
                                   "fcntl.flock(f,fcntl.LOCK_EX)\n"
                                   "print('locked',flush=True)\n"
                                   "time.sleep(60)\n",
                                   h.session_path + ".auditlog"});
  holder.stdout_mode = proc::Stdio::kPipe;
  proc::SetProcessGroupKill(&holder);
  ASSERT_TRUE(holder.Start().ok());
  std::string said;
  char ch;
  while (said.size() < 16 && ::read(holder.StdoutFd(), &ch, 1) == 1 && ch != '\n') said += ch;
  ASSERT_EQ(said, "locked");

  Status st = h.c->ActivateSessionPersistence();
  EXPECT_FALSE(st.ok());
  proc::KillTree(&holder);
  (void)holder.Wait();
  EXPECT_TRUE(h.c->ActivateSessionPersistence().ok());
  auto snap = h.c->SessionAudit();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->second.back().Type, "session/activated");
}

TEST(ControlLifecycle, NewSessionWithoutAPathRefusesToDropTheConversation) {
  Harness h({{Text("hi")}});
  h.Start([](Options& o) {
    o.SessionDir = "";
    o.SessionPath = "";
  });
  h.c->Submit("hello");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  Status st = h.c->NewSession();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kNoSessionPathText);
  EXPECT_EQ(h.c->History().size(), 2u);
}

TEST(ControlLifecycle, NewSessionSavesAndStartsFresh) {
  Harness h({{Text("hi")}});
  h.Start([](Options& o) { o.SystemPrompt = "你是律师助理"; });
  h.c->Submit("hello");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  ASSERT_TRUE(h.c->NewSession().ok());
  EXPECT_TRUE(fs::exists(h.session_path));
  EXPECT_NE(h.c->SessionPath(), h.session_path);
  EXPECT_EQ(fs::path(h.c->SessionPath()).parent_path(), fs::path(h.session_dir));
  auto history = h.c->History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Role, "system");
}

TEST(ControlLifecycle, QueuedEventsWaitForTheirOwnSessionFile) {
  Harness h({{Text("hi")}});
  h.Start();  // empty session, no audit file yet: path-bound waits in the queue
  EXPECT_FALSE(fs::exists(h.session_path + ".auditlog"));
  const std::string other = h.session_dir + "/other.jsonl";
  h.c->SetSessionPath(other);
  EXPECT_FALSE(fs::exists(other + ".auditlog")) << "an empty session creates no audit file";
  h.c->Submit("hello");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  auto count = [&](const std::string& type) {
    int n = 0;
    auto snap = h.c->SessionAudit();
    for (auto& r : snap->second) n += r.Type == type ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count("session/path-bound"), 1);
  EXPECT_EQ(h.c->SessionAudit()->second.at(0).Type, "session/seed");
  // Back to the first file: its own queued event is written now, with the binding's own.
  h.c->SetSessionPath(h.session_path);
  EXPECT_EQ(count("session/path-bound"), 2);
  auto snap = h.c->SessionAudit();
  for (auto& r : snap->second) {
    if (r.Type == "session/path-bound") EXPECT_EQ(r.Data, R"({"path":"20260101-000000.000000000-test.jsonl"})");
  }
}

TEST(ControlLifecycle, ResumeAfterADayIdlePrunesStaleToolResults) {
  struct Case {
    std::chrono::hours idle;
    int64_t elided;
    bool notice;
  } cases[] = {{std::chrono::hours(25), 3, true}, {std::chrono::hours(23), 3, false}, {std::chrono::hours(30), 0, false}};
  for (const Case& tc : cases) {
    Harness h({});
    int prunes = 0;
    h.Start([&](Options& o) {
      o.PruneStaleToolResults = [&]() -> Result<int64_t> {
        ++prunes;
        return tc.elided;
      };
    });
    const std::string other = h.session_dir + "/old.jsonl";
    auto saved = std::make_shared<sessionfile::Session>(std::vector<provider::Message>{
        {.Role = "user", .Content = "旧案"}, {.Role = "assistant", .Content = "好的"}});
    ASSERT_TRUE(saved->Save(other).ok());
    const auto real_now = sessionfile::MetaNow();
    sessionfile::Clock previous = sessionfile::SetMetaClock([&] { return real_now - tc.idle; });
    ASSERT_TRUE(sessionfile::UpdateSessionMeta(other, "m", "旧案", 1, true).ok());
    sessionfile::SetMetaClock(previous);

    ASSERT_TRUE(h.c->Resume(saved, other).ok());
    EXPECT_EQ(h.c->SessionPath(), other);
    EXPECT_EQ(h.c->History().size(), 2u);
    EXPECT_EQ(prunes, tc.idle >= std::chrono::hours(24) ? 1 : 0);
    bool noticed = false;
    for (auto& n : h.sink->Notices()) noticed = noticed || n.starts_with("resumed after " + std::to_string(tc.idle.count()) + "h0m0s idle");
    EXPECT_EQ(noticed, tc.notice) << tc.idle.count();
    // The same file again keeps the conversation installed.
    EXPECT_TRUE(h.c->Resume(std::make_shared<sessionfile::Session>(), other).ok());
    EXPECT_EQ(h.c->History().size(), 2u);
  }
}

TEST(ControlLifecycle, RemoveSessionArtifactsNeverFollowsLinks) {
  testing::TempDir dir;
  const std::string p = (dir / "s.jsonl").string();
  dir.Write("s.jsonl", "{}\n");
  dir.Write("target/jobs/log.txt", "keep");
  fs::create_directory_symlink(dir / "target", dir / "s.jobs");
  ASSERT_TRUE(RemoveSessionArtifacts(p).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "s.jobs")));
  EXPECT_EQ(dir.Read("target/jobs/log.txt"), "keep");
  EXPECT_FALSE(fs::exists(p));
}

TEST(ControlLifecycle, ReconcileRemovesTheInterruptedSessionWithItsSubagents) {
  testing::TempDir dir;
  const std::string p = dir.Write("s.jsonl", "{}\n").string();
  dir.Write("s.jsonl.meta", "{}");
  dir.Write("s.ckpt/1/file", "old");
  SaveSubagentRun(dir.path().string(), "s");
  SaveSubagentRun(dir.path().string(), "other");
  ASSERT_TRUE(sessionfile::MarkCleanupPending(p, "clear").ok());

  ASSERT_TRUE(ReconcileCleanupPending(dir.path().string()).ok());
  for (const char* gone : {"s.jsonl", "s.jsonl.meta", "s.ckpt"}) EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  EXPECT_TRUE(sessionfile::ListSubagentsByParent(dir.path().string(), "s")->empty());
  EXPECT_EQ(sessionfile::ListSubagentsByParent(dir.path().string(), "other")->size(), 1u);
  EXPECT_FALSE(sessionfile::IsCleanupPending(p));
}

TEST(ControlLifecycle, DestroyHandleWithNothingToTearDownDoesNothing) {
  struct Case {
    const char* name;
    bool jobs;
    std::string path;
  } cases[] = {
      {"no job manager", false, "s.jsonl"},
      {"no branch id", true, ""},
      {"no jobs of that session", true, "s.jsonl"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h({});
    h.Start([&](Options& o) {
      if (tc.jobs) o.Jobs = jobs::NewManager(nullptr);
    });
    const std::string path = tc.path.empty() ? "" : h.session_dir + "/" + tc.path;
    SessionDestroyHandle handle = h.c->BeginDestroySession(path);
    EXPECT_FALSE(handle.Async);
    EXPECT_FALSE(handle.Wait().HasTimedOut());
    handle.WaitAll();
    handle.Finish();
    EXPECT_FALSE(h.c->IsDestroyingSession(path));
  }
}

}  // namespace
}  // namespace vusk::control

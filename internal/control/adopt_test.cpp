// Taking over a session path or a conversation: a first path for a fresh controller, a
// replacing controller adopting the old conversation, and the two-phase hand-over in which the
// staged controller writes neither the session file nor its audit log until it is activated.
// Two real controllers over real files and real audit logs (with their locks).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/control/control_test_util.h"

namespace vusk::control {
namespace {

using namespace testpeer;
namespace fs = std::filesystem;

// A second controller in `h`'s folders, with its own agent and audit log and no session path:
// what a front end builds to replace `h.c`.
struct Replacement {
  std::shared_ptr<WaitSink> sink = std::make_shared<WaitSink>();
  std::shared_ptr<ScriptedProvider> provider;
  // A log object of its own, so the two controllers compete for the lock on the audit file just as
  // a real replacement would.
  std::shared_ptr<sessionaudit::Log> audit = std::make_shared<sessionaudit::Log>();
  std::shared_ptr<Controller> c;

  // An empty path builds a controller that has yet to take one over; a test passes the old path to
  // cover a replacement that starts with it.
  Replacement(const Harness& h, std::vector<Reply> replies, std::string path = "")
      : provider(std::make_shared<ScriptedProvider>(std::move(replies))) {
    // The agent starts with an empty session, so any message later seen in this controller came
    // from adopting, staging or a turn of its own.
    auto agent = agent::Agent::New(provider, std::make_shared<tool::Registry>(),
                                   std::make_shared<sessionfile::Session>(), agent::Options{}, sink);
    Options o;
    o.Runner = agent;
    o.Executor = agent;
    o.Sink = sink;
    o.Label = "next";
    // Differs from the old controller's model so that a test can search the session's .meta file
    // for it and tell who wrote there.
    o.ModelRef = "scripted-next";
    o.SessionDir = h.session_dir;
    o.SessionPath = std::move(path);
    o.WorkspaceRoot = h.workspace;
    o.Audit = audit;
    c = Controller::New(std::move(o));
  }
};

// Flattens messages to "role:content" so that whole conversations compare as lists of strings.
// Only these two fields take part in the comparison.
std::vector<std::string> Contents(const std::vector<provider::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.Role + ":" + m.Content);
  return out;
}

std::vector<std::string> AuditTypes(Controller& c) {
  std::vector<std::string> out;
  auto snap = c.SessionAudit();
  // A log that cannot be read looks the same as one without records. Callers must assert that the
  // list is not empty, or that a type was found, before they use an element.
  if (!snap.ok()) return out;
  for (const auto& r : snap->second) out.push_back(r.Type);
  return out;
}

// A held tool keeps a turn running until the latch opens.
std::shared_ptr<Latch> HoldTool(Harness& h) {
  // The tool and the test share the latch. A test must open it before waiting for TurnDone, or the
  // turn never ends.
  auto latch = std::make_shared<Latch>();
  h.registry->Add(agent::testpeer::Tool("hold", true, [latch](const tool::CallContext&, std::string_view) {
    latch->Wait();
    return tool::CallResult("held");
  }));
  return latch;
}

TEST(ControlAdopt, EnsureSessionPathGivesOnlyAPathlessControllerWithAFolderANewPath) {
  struct Case {
    const char* name;
    bool with_dir;
    bool with_path;
  } cases[] = {
      {"fresh controller", true, false},
      {"already has a path", true, true},
      {"no session folder", false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h({});
    h.Start([&](Options& o) {
      if (!tc.with_dir) o.SessionDir = "";
      if (!tc.with_path) o.SessionPath = "";
    });
    h.c->EnsureSessionPath();
    const std::string path = h.c->SessionPath();
    if (tc.with_path) {
      EXPECT_EQ(path, h.session_path);
    } else if (!tc.with_dir) {
      EXPECT_EQ(path, "");
    } else {
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(h.session_dir));
      EXPECT_TRUE(path.ends_with("-test.jsonl")) << path;
      // The path is set now, so the call returns early. Otherwise each call would move the
      // conversation to another file.
      h.c->EnsureSessionPath();
      EXPECT_EQ(h.c->SessionPath(), path) << "a second call keeps the first path";
      EXPECT_FALSE(fs::exists(path + ".auditlog")) << "an empty session creates no audit log";
    }
  }
}

TEST(ControlAdopt, AdoptHistoryContinuesTheConversationOrOnlyTakesThePath) {
  const std::vector<provider::Message> carried{{.Role = "user", .Content = "起草答辩状"},
                                               {.Role = "assistant", .Content = "好的"}};
  struct Case {
    const char* name;
    bool with_messages;
    // kOldPath and kOwnPath both adopt at the old controller's file; with kOwnPath the replacement
    // was also built with that path.
    enum { kNone, kOldPath, kNewPath, kOwnPath } path;
    bool resumed;  // the carried messages are installed and the audit log bound to the path
  } cases[] = {
      {"nothing to adopt", false, Case::kNone, false},
      {"only a path", false, Case::kNewPath, false},
      {"messages at the old file", true, Case::kOldPath, true},
      {"messages at a new file", true, Case::kNewPath, true},
      // A replacement built with the old path already set must not drop the conversation.
      {"messages at the path it was built with", true, Case::kOwnPath, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h({{Text("hi")}});
    h.Start();
    h.c->Submit("hello");
    ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
    const std::string new_path = h.session_dir + "/20260102-000000.000000000-next.jsonl";
    std::string path;
    if (tc.path == Case::kOldPath || tc.path == Case::kOwnPath) path = h.session_path;
    if (tc.path == Case::kNewPath) path = new_path;
    // The old controller saves and then lets go of the file and its audit log. Adopting messages
    // binds the log at once, which would fail while the old controller still held the lock.
    ASSERT_TRUE(h.c->Snapshot().ok());
    ASSERT_TRUE(h.c->SuspendSessionPersistence().ok());
    Replacement next(h, {{Text("continued")}}, tc.path == Case::kOwnPath ? h.session_path : "");
    const std::string before = next.c->SessionPath();

    Status st = next.c->AdoptHistory(tc.with_messages ? carried : std::vector<provider::Message>{}, path);
    ASSERT_TRUE(st.ok()) << st.error().Text();

    // With nothing to adopt the call succeeds and leaves the path as it was.
    EXPECT_EQ(next.c->SessionPath(), path.empty() ? before : path);
    if (tc.resumed) {
      EXPECT_EQ(Contents(next.c->History()), Contents(carried));
      auto types = AuditTypes(*next.c);
      ASSERT_FALSE(types.empty());
      // Messages go through ResumeSession, and the log shows that as a switch; a bare path does
      // not take this route.
      EXPECT_EQ(types.back(), "session/switched");
    } else {
      EXPECT_TRUE(next.c->History().empty());
      if (!path.empty()) EXPECT_FALSE(fs::exists(path + ".auditlog")) << "no content: the binding waits";
    }
    if (tc.with_messages) {
      next.c->Submit("继续");
      ASSERT_TRUE(next.sink->WaitCount(event::Kind::TurnDone, 1));
      // A further turn makes the replacement save. Had it taken the path but not the messages, the
      // file would now hold only the new exchange, and the carried turns would be lost.
      const std::string saved = testing::ReadFile(path);
      EXPECT_NE(saved.find("起草答辩状"), std::string::npos) << "the adopted turns stay in the file";
      EXPECT_NE(saved.find("continued"), std::string::npos);
    }
  }
}

TEST(ControlAdopt, AdoptHistoryReturnsTheRefusalAndKeepsTheConversation) {
  Harness h({{Call("c1", "hold", "{}")}, {Text("held answer")}});
  auto latch = HoldTool(h);
  h.Start();
  h.c->Submit("one");
  // The dispatch event shows that the turn has reached the held tool, so both calls below
  // certainly meet a running turn.
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::ToolDispatch, 1));
  Status st = h.c->AdoptHistory({{.Role = "user", .Content = "other"}}, h.session_dir + "/other.jsonl");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "cannot resume a session while a turn is running");
  // Without messages the call does not go through ResumeSession but begins its own transition,
  // hence the different wording of the refusal.
  st = h.c->AdoptHistory({}, h.session_dir + "/other.jsonl");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "cannot adopt a session path while a turn is running");
  EXPECT_EQ(h.c->SessionPath(), h.session_path);
  latch->Open();
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  // The held turn finishes in the conversation it began in, which shows that neither refused call
  // swapped the session underneath it.
  auto history = Contents(h.c->History());
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front(), "user:one");
  EXPECT_EQ(history.back(), "assistant:held answer");
}

// The checks run in the order executor, running turn, path. Each case passes the checks before its
// own, so the expected text shows which one refused.
TEST(ControlAdopt, StagingRefusesAndChangesNothing) {
  struct Case {
    const char* name;
    bool executor;
    bool running;
    std::string path;
    std::string want;
  } cases[] = {
      {"no executor", false, false, "x.jsonl", "session executor unavailable"},
      {"turn running", true, true, "x.jsonl", "cannot stage history while a turn is running"},
      {"no path", true, false, "", "session path is required"},
      {"blank path", true, false, "  ", "session path is required"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h({{Call("c1", "hold", "{}")}, {Text("held answer")}});
    auto latch = HoldTool(h);
    h.Start([&](Options& o) {
      if (!tc.executor) o.Executor = nullptr;
    });
    if (tc.running) {
      h.c->Submit("one");
      ASSERT_TRUE(h.sink->WaitCount(event::Kind::ToolDispatch, 1));
    }
    // Taken while the held tool blocks the turn, so the history cannot grow between this copy and
    // the comparison below.
    const auto history = Contents(h.c->History());
    // Names ending in .jsonl are placed in the session folder. The empty and the blank path go in
    // unchanged, since a folder in front would hide them from the path check.
    Status st = h.c->StageHistoryForPersistenceTransfer({{.Role = "user", .Content = "staged"}},
                                                        tc.path.ends_with(".jsonl") ? h.session_dir + "/" + tc.path : tc.path);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), tc.want);
    EXPECT_EQ(h.c->SessionPath(), h.session_path);
    EXPECT_EQ(Contents(h.c->History()), history);
    latch->Open();
    if (tc.running) ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  }
}

TEST(ControlAdopt, StagedControllerWritesNothingUntilActivated) {
  Harness h({{Text("first answer")}});
  h.Start();
  h.c->Submit("起草起诉状");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  ASSERT_TRUE(h.c->Snapshot().ok());
  // The exact bytes of both files serve as the baseline: until activation the staged controller
  // must not alter either one.
  const std::string file = testing::ReadFile(h.session_path);
  const std::string log = testing::ReadFile(h.session_path + ".auditlog");
  ASSERT_FALSE(file.empty());
  ASSERT_FALSE(log.empty());

  Replacement next(h, {{Text("second answer")}});
  std::vector<provider::Message> carried = h.c->History();
  ASSERT_TRUE(next.c->StageHistoryForPersistenceTransfer(carried, h.session_path).ok());
  // Edits the caller's vector after staging; a session that shared it would show both changes.
  carried[0].Content = "changed by the caller";
  carried.push_back({.Role = "user", .Content = "added by the caller"});
  EXPECT_EQ(Contents(next.c->History()), Contents(h.c->History())) << "the staged copy is its own";
  EXPECT_EQ(next.c->SessionPath(), h.session_path);

  // While the old controller holds the audit log, a save of the staged one cannot bind it and
  // writes nothing.
  EXPECT_FALSE(next.c->Snapshot().ok());
  EXPECT_EQ(testing::ReadFile(h.session_path), file);
  EXPECT_EQ(testing::ReadFile(h.session_path + ".auditlog"), log);
  // The old controller may have written a .meta file, so its mere existence proves nothing. What
  // must not appear in it is the new controller's model.
  EXPECT_FALSE(fs::exists(h.session_path + ".meta") &&
               testing::ReadFile(h.session_path + ".meta").find("scripted-next") != std::string::npos);

  // Has to come before the activation, because only one log can hold the audit file's lock.
  ASSERT_TRUE(h.c->SuspendSessionPersistence().ok());
  EXPECT_EQ(testing::ReadFile(h.session_path + ".auditlog"), log) << "suspending adds no line";
  Status st = next.c->ActivateSessionPersistence();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  auto snap = next.c->SessionAudit();
  ASSERT_TRUE(snap.ok());
  const auto& records = snap->second;
  ASSERT_GE(records.size(), 2u);
  // Staging only queued this event in memory. Activation writes it first and its own record after
  // it, so the two are the last lines of the log in this order.
  EXPECT_EQ(records[records.size() - 2].Type, "session/path-bound");
  // The record holds the file name without its folder.
  EXPECT_EQ(records[records.size() - 2].Data, R"({"path":")" + fs::path(h.session_path).filename().string() + R"("})");
  EXPECT_EQ(records.back().Type, "session/activated");

  next.c->Submit("继续");
  ASSERT_TRUE(next.sink->WaitCount(event::Kind::TurnDone, 1));
  auto saved = sessionfile::LoadSession(h.session_path);
  ASSERT_TRUE(saved.ok());
  // Two carried messages and two of the new turn. A lost hand-over would leave two, a repeated one
  // six.
  EXPECT_EQ(Contents((*saved)->Snapshot()),
            (std::vector<std::string>{"user:起草起诉状", "assistant:first answer", "user:继续", "assistant:second answer"}));
}

TEST(ControlAdopt, StagedControllerNeverActivatedBindsAtItsFirstTurn) {
  Harness h({{Text("first answer")}});
  h.Start();
  h.c->Submit("hello");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  Replacement next(h, {{Text("second answer")}});
  ASSERT_TRUE(next.c->StageHistoryForPersistenceTransfer(h.c->History(), h.session_path).ok());
  ASSERT_TRUE(h.c->SuspendSessionPersistence().ok());
  // Nobody calls ActivateSessionPersistence here. The first turn has to bind the log itself, which
  // works because the old controller has already let go.
  next.c->Submit("again");
  ASSERT_TRUE(next.sink->WaitCount(event::Kind::TurnDone, 1));
  auto types = AuditTypes(*next.c);
  auto bound = std::find(types.begin(), types.end(), "session/path-bound");
  ASSERT_NE(bound, types.end());
  // Makes sure that a record follows before the next line reads it.
  ASSERT_NE(bound + 1, types.end());
  EXPECT_EQ(*(bound + 1), "session/activated");
  EXPECT_NE(testing::ReadFile(h.session_path).find("second answer"), std::string::npos);
}

TEST(ControlAdopt, SameSessionPathComparesFilesNotSpellings) {
  testing::TempDir dir;
  const std::string a = dir.Write("a.jsonl", "{}\n").string();
  dir.Write("b.jsonl", "{}\n");
  fs::create_directories(dir / "sub");
  // Two more names for a.jsonl, one symbolic and one hard link. A hard link has no target to
  // resolve, so comparing resolved paths would not be enough to match it.
  fs::create_symlink(a, dir / "link.jsonl");
  fs::create_hard_link(a, dir / "hard.jsonl");
  fs::create_directory_symlink(dir / "sub", dir / "sublink");
  const fs::path cwd = fs::current_path();
  // The relative case "a.jsonl" resolves against the working directory, so it has to be the test
  // folder.
  fs::current_path(dir.path());
  // The working directory belongs to the whole process, so it is put back even when the test
  // leaves early. Declared after the temporary folder, this object is destroyed first, and the
  // process has left the folder before that goes away.
  struct Restore {
    fs::path to;
    ~Restore() { fs::current_path(to); }
  } restore{cwd};
  // Beyond the links, new.jsonl exists under neither spelling, so the match must come from its
  // folder and name: sub and sublink are one folder. An empty path equals nothing, not even
  // another empty one, so two controllers without a path never seem to share a file.
  struct Case {
    std::string x, y;
    bool same;
  } cases[] = {
      {a, a, true},
      {a, "a.jsonl", true},
      {a, (dir / "sub/../a.jsonl").string(), true},
      {a, (dir / "link.jsonl").string(), true},
      {a, (dir / "hard.jsonl").string(), true},
      {a, (dir / "b.jsonl").string(), false},
      {(dir / "sub/new.jsonl").string(), (dir / "sublink/new.jsonl").string(), true},
      {(dir / "sub/new.jsonl").string(), (dir / "sub/other.jsonl").string(), false},
      {"", "", false},
      {" ", a, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(SameSessionPath(tc.x, tc.y), tc.same) << tc.x << " vs " << tc.y;
  }
}

}  // namespace
}  // namespace vusk::control

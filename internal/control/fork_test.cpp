// Branches and forks of a live controller against real session files, spill files, audit logs
// and processes killed half-way; the spill copy, names and branch references from tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/base/json.h"
#include "internal/control/branches.h"
#include "internal/control/control_test_util.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"
#include "internal/store/sidecar.h"
#include "tests/support/child_job.h"

namespace vusk::control {
namespace {

using namespace testpeer;
namespace fs = std::filesystem;
using agent::testpeer::AuditTypes;

// Output long enough that the agent keeps it in the session's spill folder.
const std::string kLongOutput = std::string(40000, 'x') + "证据目录末尾";

// Drops the value of a result and keeps its error, so that calls with different result types fit
// in one table.
template <typename T>
Status St(const Result<T>& r) {
  return r.ok() ? Ok() : Status(r.error());
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sorted, because a directory is read in no fixed order and the tests compare whole lists.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ListedIDs(const std::string& dir) {
  std::vector<std::string> out;
  auto list = sessionfile::ListBranches(dir);
  for (const auto& b : list.value()) out.push_back(b.Meta.ID);
  return out;
}

// Two turns: the first calls a tool whose output is spilled, the second only answers.
struct TwoTurns {
  // Three replies serve two turns: the tool call and the answer after it belong to the first, the
  // last reply to the second. The history is then 4 messages for the first turn and 2 for the
  // second, 6 in all.
  Harness h{{{Call("d1", "dump", "{}")}, {Text("已整理")}, {Text("第二轮完成")}}};
  TwoTurns() {
    h.registry->Add(agent::testpeer::Tool(
        "dump", true,
        [](const tool::CallContext&, std::string_view) { return tool::CallResult(kLongOutput); }));
  }
  // A failed ASSERT returns only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  void Run() {
    h.Start();
    h.c->Submit("整理证据目录");
    ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
    h.c->Submit("再看一遍");
    ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 2));
  }
  // Returns an empty string unless the folder holds exactly one file, so a test cannot pick the
  // wrong one by chance.
  std::string SpillFile() const {
    const std::string dir = store::SessionSpillDir(h.session_path);
    auto names = Entries(dir);
    return names.size() == 1 ? dir + "/" + names[0] : "";
  }
};

TEST(ControlFork, BranchAtATurnCopiesSpillFilesAndRewritesTheirPaths) {
  TwoTurns t;
  ASSERT_NO_FATAL_FAILURE(t.Run());
  Harness& h = t.h;
  const std::string parent = h.session_path;
  const std::string old_spill = t.SpillFile();
  ASSERT_FALSE(old_spill.empty());
  ASSERT_NE(ReadAll(parent).find(old_spill), std::string::npos)
      << "the tool result names the spill file";

  // The command counts turns from 1, the controller from 0: "/branch 2" forks at turn 1, as the
  // notice says. The copy holds what came before that turn.
  h.c->Submit("/branch 2 alt");
  ASSERT_TRUE(h.sink->HasNotice("forked conversation at turn 1 into a new session"))
      << "the caller waits";
  const std::string child = h.c->SessionPath();
  ASSERT_NE(child, parent);
  EXPECT_EQ(fs::path(child).parent_path(), fs::path(h.session_dir));

  auto meta = json::Parse(ReadAll(child + ".meta")).value();
  EXPECT_EQ(meta["parent_id"], sessionfile::BranchID(parent));
  EXPECT_EQ(meta["fork_turn"], 1);
  EXPECT_EQ(meta["name"], "alt");
  // The copy ends before the second question, so it counts one turn although the parent has two.
  EXPECT_EQ(meta["turns"], 1);
  EXPECT_EQ(meta["schema_version"], 1);
  EXPECT_EQ(meta["preview"], "整理证据目录");
  const int64_t k = meta["fork_message_index"].get<int64_t>();
  EXPECT_EQ(k, 4) << "user, tool call, tool result, answer of the first turn";

  // The file keeps its name in the child; only the folder in front of it changes.
  const std::string new_spill =
      store::SessionSpillDir(child) + "/" + fs::path(old_spill).filename().string();
  EXPECT_EQ(ReadAll(new_spill), kLongOutput);
  // The child's spill folder must be open to its owner alone, mode 0700.
  EXPECT_EQ(fs::status(store::SessionSpillDir(child)).permissions() & fs::perms::all,
            fs::perms::owner_all);
  const std::string copied = ReadAll(child);
  EXPECT_NE(copied.find(new_spill), std::string::npos);
  EXPECT_EQ(copied.find(store::SessionSpillDir(parent)), std::string::npos)
      << "no path of the parent is left";
  EXPECT_NE(ReadAll(parent).find(old_spill), std::string::npos) << "the parent keeps its own paths";
  EXPECT_EQ(h.c->History().size(), static_cast<size_t>(k));
  auto types = AuditTypes(child);
  EXPECT_NE(std::find(types.begin(), types.end(), "session/forked"), types.end());
  EXPECT_FALSE(fs::exists(store::SessionCleanupPending(child)));

  // The tree shows the fork below its parent; switching back restores the whole conversation.
  h.c->Submit("/tree");
  const std::string tree = h.sink->Notices().back();
  EXPECT_NE(tree.find("└─ " + ShortBranchID(sessionfile::BranchID(child)) + "  alt  1 turn  current"),
            std::string::npos)
      << tree;
  h.c->Submit("/switch " + sessionfile::BranchID(parent));
  EXPECT_TRUE(h.sink->HasNotice("switched to branch " + sessionfile::BranchID(parent)));
  EXPECT_EQ(h.c->SessionPath(), parent);
  EXPECT_EQ(h.c->History().size(), 6u);
  EXPECT_EQ(h.c->Checkpoints().size(), 2u) << "the parent's turns can be rewound again";
  // The branch was named "alt", so this also shows that names match regardless of case.
  auto back = h.c->SwitchBranch("ALT");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_TRUE(h.sink->HasNotice("switched to branch alt (" + sessionfile::BranchID(child) + ")"));

  // A whole-conversation branch and a fork that leaves the current session where it is.
  auto whole = h.c->Branch("  ");
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  auto whole_meta = json::Parse(ReadAll(*whole + ".meta")).value();
  EXPECT_EQ(whole_meta["fork_turn"], -1);
  EXPECT_FALSE(whole_meta.contains("name"));
  EXPECT_EQ(whole_meta["parent_id"], sessionfile::BranchID(child));
  EXPECT_TRUE(h.sink->HasNotice("created branch " + sessionfile::BranchID(*whole)));
  auto types_whole = AuditTypes(*whole);
  EXPECT_NE(std::find(types_whole.begin(), types_whole.end(), "session/branched"),
            types_whole.end());

  ASSERT_TRUE(h.c->SwitchBranch(sessionfile::BranchID(parent)).ok());
  // Read after the switch back, so whatever the switch itself recorded is part of the baseline.
  const auto audit_before = AuditTypes(parent);
  // Turn 0 begins at message 0, so this copy holds no messages; it still gets a session file, a
  // sidecar and an audit log that ends with the fork event.
  auto side = h.c->ForkSession(0, "side");
  ASSERT_TRUE(side.ok()) << side.error().Text();
  EXPECT_EQ(h.c->SessionPath(), parent);
  EXPECT_EQ(h.c->History().size(), 6u);
  EXPECT_EQ(AuditTypes(parent), audit_before) << "the current audit log is untouched";
  auto side_types = AuditTypes(*side);
  ASSERT_FALSE(side_types.empty());
  EXPECT_EQ(side_types.front(), "session/seed");
  EXPECT_EQ(side_types.back(), "session/forked");
  EXPECT_EQ(sessionfile::LoadSession(*side).value()->Snapshot().size(), 0u)
      << "turn 0 began with no message";
}

TEST(ControlFork, AFailedCopyLeavesNoFiles) {
  TwoTurns t;
  ASSERT_NO_FATAL_FAILURE(t.Run());
  Harness& h = t.h;
  // Saves first, so that the listing taken below already holds the files a save writes and the
  // fork's own save does not alter it.
  ASSERT_TRUE(h.c->Snapshot().ok());
  // The tool result still names this file. The spill folder remains but is empty, so reading it
  // succeeds and the failure comes from finding no file that matches.
  fs::remove(t.SpillFile());
  const auto before = Entries(h.session_dir);
  // One more than now, for the warning that the failed fork is about to give. Each case in the
  // table adds one and each command line after it another, which the count further down checks.
  const size_t notices_before = h.sink->Notices().size() + 1;
  auto forked = h.c->ForkSession(1, "");
  ASSERT_FALSE(forked.ok());
  EXPECT_EQ(forked.error().Text(),
            "session history references spill outputs that are missing from " +
                store::SessionSpillDir(h.session_path));
  EXPECT_TRUE(h.sink->HasNotice(forked.error().Text())) << "told as a warning";
  EXPECT_EQ(Entries(h.session_dir), before);
  EXPECT_EQ(h.c->SessionPath(), h.session_path);

  // The explicit length 3 keeps the NUL byte inside the first bad name. The others fail on the
  // escape character 0x1b, on bytes that are not UTF-8 and on a 201st character. Turn 5 has no
  // boundary in a session of two turns.
  struct Case {
    std::function<Status()> op;
    std::string want;
  } cases[] = {
      {[&] { return St(h.c->Fork(5)); }, "fork unavailable for turn 5 (resumed session)"},
      {[&] { return St(h.c->SwitchBranch(" ")); }, "usage: /switch <branch id|name>"},
      {[&] { return St(h.c->SwitchBranch("nope")); }, "branch \"nope\" not found"},
      {[&] { return St(h.c->Branch(std::string("a\0b", 3))); },
       "branch name must be text of at most 200 characters without control characters"},
      {[&] { return St(h.c->Branch("\x1b[31mred")); },
       "branch name must be text of at most 200 characters without control characters"},
      {[&] { return St(h.c->Branch("\xff\xfe")); },
       "branch name must be text of at most 200 characters without control characters"},
      {[&] { return St(h.c->ForkNamed(0, std::string(201, 'n'))); },
       "branch name must be text of at most 200 characters without control characters"},
  };
  for (const auto& c : cases) {
    Status st = c.op();
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  const size_t cases_size = std::size(cases);
  EXPECT_EQ(Entries(h.session_dir), before);
  // Four command lines with bad or absent arguments; each must give one notice and create no file.
  for (const std::string line : {"/branch 0", "/branch -2 alt", "/switch", "/switch  \t"})
    h.c->Submit(line);
  EXPECT_EQ(h.sink->Notices().size(), notices_before + cases_size + 4);
  EXPECT_TRUE(h.sink->HasNotice(std::string(kBranchUsage)));
  EXPECT_TRUE(h.sink->HasNotice("usage: /switch <branch id|name>"));
  EXPECT_EQ(Entries(h.session_dir), before);

  // Names that look like paths stay names: the files are named by time, in the session folder.
  for (const std::string& name :
       std::vector<std::string>{"../../etc/x", "a/b", "..", std::string(200, 'n'), "合同审查"}) {
    // A fork at turn 0 copies no messages, so the spill file removed earlier is not needed and the
    // copy succeeds. The name goes only into the sidecar.
    auto made = h.c->ForkSession(0, name);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    EXPECT_EQ(fs::path(*made).parent_path(), fs::path(h.session_dir));
    EXPECT_EQ(sessionfile::LoadBranchMeta(*made).value().first.Name, name);
  }
}

TEST(ControlFork, TransitionsAreRefusedWhileATurnRuns) {
  // Declared before the harness because its tool holds references to them: locals are destroyed in
  // reverse order, so the latches outlive the harness.
  Latch entered, release;
  Harness h({{Call("w", "wait", "{}")}, {Text("done")}});
  h.registry->Add(
      agent::testpeer::Tool("wait", true, [&](const tool::CallContext&, std::string_view) {
        // Tells the test that the turn is inside the tool, then keeps it there until the test lets
        // go.
        entered.Open();
        release.Wait();
        return tool::CallResult("ok");
      }));
  h.Start();
  h.c->Submit("查一下");
  entered.Wait();
  // Taken once the turn is known to be running, and compared after the refusals to show that none
  // of them wrote a file.
  const auto before = Entries(h.session_dir);
  struct Case {
    std::function<Status()> op;
    std::string want;
  } cases[] = {
      {[&] { return St(h.c->Fork(0)); }, "cannot fork the session while a turn is running"},
      {[&] { return St(h.c->ForkSession(0, "x")); },
       "cannot fork the session while a turn is running"},
      {[&] { return St(h.c->Branch("x")); }, "cannot branch the session while a turn is running"},
      {[&] { return St(h.c->SwitchBranch("x")); },
       "cannot switch branches while a turn is running"},
      {[&] { return h.c->SummarizeUpTo(Context::Background(), 0); },
       "cannot summarize while a turn is running"},
  };
  for (const auto& c : cases) {
    Status st = c.op();
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  EXPECT_EQ(Entries(h.session_dir), before);
  // The tool waits for this; without it the turn would never end.
  release.Open();
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
}

TEST(ControlFork, ASummaryForgetsTheTurnBoundaries) {
  // Two replies answer the turns, the third is the text of the summary.
  Harness h({{Text("一")}, {Text("二")}, {Text("前情摘要")}});
  h.Start();
  h.c->Submit("第一问");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  h.c->Submit("第二问");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 2));
  // Refused before the model is asked, so the scripted summary is still there for the call that
  // succeeds.
  EXPECT_EQ(h.c->SummarizeFrom(Context::Background(), 9).error().Text(),
            "summarize unavailable for turn 9 (resumed session)");
  ASSERT_TRUE(h.c->CheckpointHasBoundary(1));
  ASSERT_TRUE(h.c->SummarizeUpTo(Context::Background(), 1).ok());
  auto history = h.c->History();
  // The first turn's two messages have become one summary, and the two of the second turn remain:
  // 1 + 2 = 3.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_NE(history[0].Content.find("前情摘要"), std::string::npos);
  // Recorded boundaries count messages of the old list. After the summary those numbers would cut
  // at the wrong place, so forks and rewinds are refused from here on.
  EXPECT_FALSE(h.c->CheckpointHasBoundary(1));
  EXPECT_EQ(h.c->Fork(0).error().Text(), "fork unavailable for turn 0 (resumed session)");
  EXPECT_EQ(h.c->Rewind(1, RewindScope::Conversation).error().Text(),
            "conversation rewind unavailable for turn 1 (resumed session)");
  EXPECT_EQ(sessionfile::LoadSession(h.session_path).value()->Snapshot().size(), 3u)
      << "saved after the summary";
}

// The copy of AKilledCopyNeverListsAsABranch, in a process of its own: runs two turns, tells
// the test its folder and session file on descriptor 3, then copies the session ("detached" or
// named) and kills itself at step <step>.
TEST(ControlForkJob, ChildJobKilledCopy) {
  // Arguments exist only when a parent test has started this process for the job, so an ordinary
  // run skips it.
  auto args = vusk::testing::ChildJobArgs("killed-copy");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  const std::string step = args->at(0);
  TwoTurns t;
  t.Run();
  // _exit ends the process without running destructors, and each failure has its own status: 4 for
  // the turns, 5 for the pipe. Status 3 at the end means that the copy returned without reaching
  // the step.
  if (::testing::Test::HasFailure()) ::_exit(4);
  const std::string where = t.h.dir.path().string() + "\n" + t.h.session_path + "\n";
  // A plain write has no buffer in this process that the kill could lose.
  if (::write(3, where.data(), where.size()) != static_cast<ssize_t>(where.size())) ::_exit(5);
  ::close(3);
  // SIGKILL cannot be caught, so no destructor runs, above all not the guard in WriteBranchCopy
  // that would remove the half-made copy.
  SetBranchCopyHook([&](std::string_view at) {
    if (at == step) ::raise(SIGKILL);
  });
  if (args->at(1) == "detached") {
    (void)t.h.c->ForkSession(1, "half");
  } else {
    (void)t.h.c->ForkNamed(1, "half");
  }
  ::_exit(3);
}

// Holds the model call with the given number (from 1) until released.
class HeldCall : public provider::Provider {
 public:
  HeldCall(std::shared_ptr<provider::Provider> inner, int held) : inner_(std::move(inner)), held_(held) {}
  std::string Name() const override { return inner_->Name(); }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& request) override {
    // Counts from 1 and compares for equality, so just one call is held and those before and after
    // it pass straight through.
    if (++calls_ == held_) {
      entered.Open();
      release.Wait();
    }
    return inner_->Stream(ctx, request);
  }
  // Public so that a test can wait until the held call has been reached and then let it go on.
  Latch entered, release;

 private:
  std::shared_ptr<provider::Provider> inner_;
  int held_;
  // Atomic, since turns and a summary may call the model from different threads.
  std::atomic<int> calls_{0};
};

// While the model writes a summary nothing else may change the conversation: a turn, a
// rewind or a switch meanwhile would be lost when the summary replaces the history.
TEST(ControlFork, NothingChangesTheConversationWhileASummaryIsWritten) {
  Harness h({{Text("一")}, {Text("二")}, {Text("前情摘要")}, {Text("插话的回答")}});
  // Calls 1 and 2 answer the two turns, so call 3 is the summary. The fourth reply is kept for the
  // turn that runs after it.
  auto held = std::make_shared<HeldCall>(h.provider, 3);
  // Set before Start, so that the controller is built with the wrapped model.
  h.model = held;
  h.Start();
  h.c->Submit("第一问");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  h.c->Submit("第二问");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 2));
  // Written by the summary thread and read only after join, so it needs no lock.
  Status summarized = Ok();
  std::thread summary([&] { summarized = h.c->SummarizeUpTo(Context::Background(), 1); });
  // From here the summary is known to be waiting in its model call, so each operation below truly
  // overlaps it.
  held->entered.Wait();
  const struct Case {
    const char* what;
    std::function<Status()> op;
  } cases[] = {
      {"turn", [&] { return h.c->RunTurn(Context::Background(), "插话"); }},
      {"rewind", [&] { return h.c->Rewind(1, RewindScope::Conversation); }},
      {"switch", [&] { return St(h.c->SwitchBranch(sessionfile::BranchID(h.session_path))); }},
      {"branch", [&] { return St(h.c->Branch("x")); }},
      {"second summary", [&] { return h.c->SummarizeFrom(Context::Background(), 1); }},
  };
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that was not joined, which
  // ends the whole process.
  for (const Case& c : cases) EXPECT_FALSE(c.op().ok()) << c.what;
  held->release.Open();
  summary.join();
  ASSERT_TRUE(summarized.ok()) << summarized.error().Text();
  auto history = h.c->History();
  // The summary and the two messages of the second turn; nothing of the refused turn has got in.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_NE(history[0].Content.find("前情摘要"), std::string::npos);
  EXPECT_NE(history[1].Content.find("第二问"), std::string::npos);
  // Free again afterwards.
  ASSERT_TRUE(h.c->RunTurn(Context::Background(), "插话").ok());
  // One more question and its answer, 3 + 2 = 5.
  EXPECT_EQ(h.c->History().size(), 5u);
}

// A save from another thread while a fork installs itself writes each conversation to its own
// file: never the fork's messages into the parent's file.
TEST(ControlFork, ASaveDuringTheSwapKeepsEachConversationInItsFile) {
  Harness h({{Text("一")}, {Text("二")}});
  h.Start();
  h.c->Submit("第一问");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  h.c->Submit("第二问");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 2));
  const std::string parent = h.session_path;
  // Lives outside the hook, which returns while the save may still be waiting, so that the test
  // can join it later.
  std::thread saver;
  SetBranchCopyHook([&](std::string_view step) {
    // InstallBranchSession reports this step after the session has been exchanged and before the
    // path is, the moment when a save could pair the wrong two.
    if (step != "installing") return;
    // Shared with the thread because the hook may give up waiting and return before the save is
    // done; a local promise would then be gone when it is set.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    saver = std::thread([&h, done] {
      (void)h.c->Snapshot();
      done->set_value();
    });
    // Gives the save every chance to land inside the swap; it may also wait for it.
    (void)finished.wait_for(std::chrono::milliseconds(300));
  });
  auto forked = h.c->ForkNamed(1, "alt");
  // The hook refers to locals of this test, so it is taken out before they go.
  SetBranchCopyHook(nullptr);
  if (saver.joinable()) saver.join();
  ASSERT_TRUE(forked.ok()) << forked.error().Text();
  ASSERT_TRUE(h.c->Snapshot().ok());
  // Two turns of two messages each in the parent; the fork at turn 1 holds only the first two
  // messages.
  EXPECT_EQ(sessionfile::LoadSession(parent).value()->Snapshot().size(), 4u) << "the parent keeps both turns";
  EXPECT_EQ(sessionfile::LoadSession(*forked).value()->Snapshot().size(), 2u);
}

// A copy killed at any step never lists as a branch, and the next clean-up removes it.
TEST(ControlFork, AKilledCopyNeverListsAsABranch) {
  // The names are the steps WriteBranchCopy reports. "audit" is reached only by a detached fork,
  // since a fork that switches binds its audit log during the installation.
  struct Case {
    const char* step;
    bool detached;
  } cases[] = {{"marked", false}, {"spill", false}, {"saved", false},
               {"meta", false},   {"saved", true},  {"audit", true}};
  for (const auto& c : cases) {
    int told[2];
    // Opened close-on-exec, so that the child gets the write end only by way of job.fd3.
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    vusk::testing::ChildJob job{"ControlForkJob.ChildJobKilledCopy", "killed-copy",
                                {c.step, c.detached ? "detached" : "named"}};
    job.fd3 = told[1];
    const pid_t pid = vusk::testing::StartChildJob(job);
    ::close(told[1]);
    ASSERT_GT(pid, 0);
    std::string where;  // read until the child ends: it dies soon after telling
    char buf[512];
    // read returns 0 once the last write end is closed. The test has closed its own above, so that
    // happens when the child dies; with its own still open the loop would never end.
    for (ssize_t n; (n = ::read(told[0], buf, sizeof buf)) > 0;) where.append(buf, static_cast<size_t>(n));
    ::close(told[0]);
    int status = 0;
    ASSERT_TRUE(vusk::testing::WaitChild(pid, &status)) << c.step;
    const size_t cut = where.find('\n');
    ASSERT_TRUE(cut != std::string::npos && where.back() == '\n') << c.step << " status " << status;
    const std::string root = where.substr(0, cut);
    // The text is folder, newline, path, newline. For "/r\n/r/s\n" the size is 8 and the cut is at
    // 2, so 4 characters from position 3 give "/r/s"; the 2 taken off are the newlines.
    const std::string session_path = where.substr(cut + 1, where.size() - cut - 2);
    const std::string session_dir = fs::path(session_path).parent_path().string();
    const std::string parent_id = sessionfile::BranchID(session_path);
    // Death by this signal shows that the hook fired at the wanted step; a normal exit would mean
    // that the copy ended without reaching it.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << c.step << " status " << status;
    EXPECT_EQ(ListedIDs(session_dir), std::vector<std::string>{parent_id}) << c.step;
    // Makes sure that the child left something besides the parent's files; otherwise the listing
    // and the clean-up would have nothing to prove.
    bool half = false;
    for (const auto& name : Entries(session_dir)) half |= !name.starts_with(parent_id);
    EXPECT_TRUE(half) << c.step << ": the copy had begun";
    {
      // For the clean-up HOME points into the child's folder, so it works with that and not with
      // the home of whoever runs the tests.
      testing::EnvOverride home("HOME", root + "/home");
      ASSERT_TRUE(ReconcileCleanupPending(session_dir).ok());
    }
    for (const auto& name : Entries(session_dir))
      EXPECT_TRUE(name.starts_with(parent_id)) << c.step << ": " << name;
    // The killed child could not remove its own temporary folder.
    fs::remove_all(root);
  }
}

TEST(ControlFork, SpillReferencesOfTheCopy) {
  testing::TempDir dir;
  const std::string parent = (dir / "p.jsonl").string(), child = (dir / "c.jsonl").string();
  const std::string from = store::SessionSpillDir(parent), to = store::SessionSpillDir(child);
  auto tool = [](std::string text) {
    return provider::Message{.Role = "tool", .Content = std::move(text)};
  };
  // A case either fails with a text that starts with want_err and leaves the messages alone, or
  // succeeds and copies exactly want_copied.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in the parent's spill folder; "fifo:" makes a FIFO
    std::vector<std::string> tool_texts;
    std::string want_err;  // "" = success
    std::vector<std::string> want_copied;
  } cases[] = {
      {"no reference", {"a.txt"}, {"plain"}, "", {}},
      {"one of two", {"a.txt", "b.txt"}, {"saved to " + from + "/a.txt; more"}, "", {"a.txt"}},
      {"one missing",
       {"a.txt"},
       {from + "/a.txt", "and " + from + "/gone.txt"},
       "session history references a missing spill output in " + from,
       {}},
      {"all missing",
       {"a.txt"},
       {from + "/gone.txt"},
       "session history references spill outputs that are missing from " + from,
       {}},
      {"name inside a longer name",
       {"a.txt"},
       {from + "/a.txt.2"},
       "session history references spill outputs that are missing from " + from,
       {}},
      {"longer name present",
       {"a.txt", "a.txt.2"},
       {from + "/a.txt.2 " + from + "/a.txt"},
       "",
       {"a.txt", "a.txt.2"}},
      {"fifo",
       {"fifo:p.txt"},
       {from + "/p.txt"},
       "clone session spill outputs: spill entry is not a regular file: " + from + "/p.txt",
       {}},
      {"folder gone", {}, {from + "/a.txt"}, "inspect session spill outputs: ", {}},
  };
  for (const auto& c : cases) {
    // All cases share the same two folders, so each starts by clearing both.
    fs::remove_all(from);
    fs::remove_all(to);
    if (!c.files.empty()) fs::create_directories(from);
    for (const auto& f : c.files) {
      if (f.starts_with("fifo:")) {
        // The 5 characters of "fifo:" are cut off to get the name in the folder.
        ASSERT_EQ(::mkfifo((from + "/" + f.substr(5)).c_str(), 0600), 0);
      } else {
        std::ofstream(from + "/" + f) << "content of " << f;
      }
    }
    // A user message names a spill file as well; it must neither cause a copy nor be rewritten.
    std::vector<provider::Message> messages = {{.Role = "user", .Content = from + "/a.txt"}};
    for (const auto& t : c.tool_texts) messages.push_back(tool(t));
    const auto original = messages;
    Status st = CloneSessionSpillReferences(messages, parent, child);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_TRUE(st.error().Text().starts_with(c.want_err)) << c.name << ": " << st.error().Text();
      EXPECT_EQ(messages, original) << c.name;
      // The FIFO is refused inside CloneSpillFiles, and on that path CloneSessionSpillReferences
      // removes nothing itself. In a real fork the guard of WriteBranchCopy does it.
      if (std::string(c.name) != "fifo") {
        EXPECT_FALSE(fs::exists(to)) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    EXPECT_EQ(messages[0].Content, from + "/a.txt")
        << c.name << ": only tool results are rewritten";
    if (c.want_copied.empty()) {
      EXPECT_FALSE(fs::exists(to)) << c.name;
      EXPECT_EQ(messages, original) << c.name;
      continue;
    }
    EXPECT_EQ(Entries(to), c.want_copied) << c.name;
    // Starts at 1 because message 0 is the user's and keeps the parent's path.
    for (size_t i = 1; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].Content.find(from + "/"), std::string::npos)
          << c.name << ": " << messages[i].Content;
    }
  }
  // The parent's spill folder as a link is not followed.
  fs::remove_all(from);
  // The file exists behind the link, so only the check on the folder itself can refuse it.
  fs::create_directories(dir / "elsewhere");
  std::ofstream((dir / "elsewhere/a.txt").string()) << "x";
  fs::create_directory_symlink(dir / "elsewhere", from);
  std::vector<provider::Message> linked = {tool(from + "/a.txt")};
  EXPECT_EQ(CloneSessionSpillReferences(linked, parent, child).error().Text(),
            "inspect session spill outputs: " + from + " is not a folder");
}

TEST(ControlFork, BranchReferences) {
  auto info = [](std::string id, std::string name) {
    sessionfile::BranchInfo b;
    b.Meta.ID = id;
    b.Meta.Name = std::move(name);
    b.Path = "/s/" + id + ".jsonl";
    return b;
  };
  // The ids and the name overlap on purpose: "alt" is the name of the first and the start of the
  // third, and two ids begin with "2025".
  const std::vector<sessionfile::BranchInfo> list = {
      info("20250314-153045.123456789-m", "alt"),
      info("20250315-090000.000000000-m", ""),
      info("alternative-plan", ""),
  };
  // A complete id wins at once, in any case of letters, and a session path works too. A start
  // matches with or without the year: "0315-09" fits "20250315-09..." after its first four digits.
  // Two candidates are an error, never a choice.
  struct Case {
    const char* ref;
    const char* want;  // id, or the error text
    bool ok;
  } cases[] = {
      {"20250315-090000.000000000-M", "20250315-090000.000000000-m", true},
      {"alt", "branch \"alt\" is ambiguous", false},  // a name and another id's prefix
      {"alternative-plan", "alternative-plan", true},
      {"0315-09", "20250315-090000.000000000-m", true},
      {"2025", "branch \"2025\" is ambiguous", false},
      {"/s/alternative-plan.jsonl", "alternative-plan", true},
      {"nothing", "branch \"nothing\" not found", false},
  };
  for (const auto& c : cases) {
    auto got = ResolveBranch(list, c.ref);
    ASSERT_EQ(got.ok(), c.ok) << c.ref;
    EXPECT_EQ(c.ok ? got->Meta.ID : got.error().Text(), c.want) << c.ref;
  }
  // With a name the id follows in brackets; without one the id stands alone.
  EXPECT_EQ(BranchDisplayName(list[0]), "alt (20250314-153045.123456789-m)");
  EXPECT_EQ(BranchDisplayName(list[1]), "20250315-090000.000000000-m");
}

TEST(ControlFork, SwitchRefusesSessionFilesThatAreNotRegular) {
  Harness h({{Text("好")}});
  h.Start();
  h.c->Submit("问");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  const std::string line = R"({"role":"user","content":"外部文件"})"
                           "\n";
  h.dir.Write("outside.jsonl", line);
  // The link has a name like a session's and its target holds a valid message line, so only the
  // kind of file can be the reason for refusing it.
  const std::string link = h.session_dir + "/20260102-000000.000000000-link.jsonl";
  fs::create_symlink(h.dir / "outside.jsonl", link);
  ASSERT_EQ(::mkfifo((h.session_dir + "/20260103-000000.000000000-fifo.jsonl").c_str(), 0600), 0);

  h.c->Submit("/tree");  // a FIFO named like a session must not block the listing
  EXPECT_EQ(h.sink->Notices().back().find("0103-000000"), std::string::npos)
      << h.sink->Notices().back();
  // The FIFO is left out of the listing and so is not found at all, while the link is found and
  // then refused when the switch looks at the file.
  EXPECT_EQ(h.c->SwitchBranch("20260103").error().Text(), "branch \"20260103\" not found");
  EXPECT_EQ(h.c->SwitchBranch("20260102").error().Text(),
            "branch session file is not a regular file: " + link);
  EXPECT_EQ(h.c->SessionPath(), h.session_path);
  // The refused switch must not have written through the link.
  EXPECT_EQ(ReadAll(h.dir / "outside.jsonl"), line);
}

}  // namespace
}  // namespace vusk::control

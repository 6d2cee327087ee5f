// The subagent store against real files: references, identity checks, the branch lineage of
// forks, crash recovery (with a driver process killed by SIGKILL) and listing by parent.
#include "internal/agent/subagent_store.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent_test_support.h"
#include "internal/agent/task_tool.h"
#include "internal/jobs/manager.h"
#include "internal/base/format.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/subagent_artifacts.h"
#include "tests/support/stored_times.h"
#include "tests/support/temp_dir.h"

// Drives a SubagentStore inside a fresh temporary session folder per test and checks what callers
// see: returned references, exact error texts, and the files and audit records left behind. Most
// tests start from Spec, an accepted baseline, and Completed, which takes one run through prepare,
// save and release, and then change a single thing to see which check answers. References are held
// per store object while a run is alive, so the tests release runs before preparing them again.
// Crash recovery is checked twice, once with a second process that is killed in the middle of a
// run and once in process through a second store object.
extern char** environ;

namespace vusk::agent {
namespace {

namespace fs = std::filesystem;
using testpeer::Tool;

// Builds a registry in the order given. The tools differ only in name and schema, the two things a
// run's tool identity is made from; calling any of them just yields "x".
std::shared_ptr<tool::Registry> Tools(std::vector<std::pair<std::string, std::string>> tools) {
  auto reg = tool::NewRegistry();
  for (auto& [name, schema] : tools) {
    struct SchemaTool : testpeer::FuncTool {
      SchemaTool(std::string n, std::string s)
          : FuncTool(std::move(n), true, [](const tool::CallContext&, std::string_view) { return tool::CallResult("x"); }),
            schema(std::move(s)) {}
      std::string Schema() const override { return schema; }
      std::string schema;
    };
    reg->Add(std::make_shared<SchemaTool>(name, schema));
  }
  return reg;
}

// The baseline identity. read_file is registered before grep on purpose for the checks: the stored
// scope comes out as grep, read_file, which shows that it is sorted and not kept in registration
// order.
SubagentSpec Spec(std::string parent) {
  SubagentSpec spec;
  spec.Kind = "task";
  spec.Name = "task";
  spec.WorkspaceRoot = "/work/case";
  spec.ParentSession = std::move(parent);
  spec.ParentToolCallID = "call-1";
  spec.SystemPrompt = "You are a sub-agent.";
  spec.Registry = Tools({{"read_file", R"({"type":"object"})"}, {"grep", R"({"type":"object"})"}});
  spec.Model = "deepseek/chat";
  spec.Effort = "high";
  return spec;
}

// A completed run of `parent` with one exchange in its transcript.
std::string Completed(SubagentStore& store, const SubagentSpec& spec) {
  // This helper returns a value, so it has to use EXPECT; the ASSERT macros return void and
  // compile only in void functions.
  auto run = store.PrepareFresh(spec);
  EXPECT_TRUE(run.ok()) << run.error().Text();
  EXPECT_TRUE((*run)->Session->Add({provider::kRoleUser, "find X"}).ok());
  EXPECT_TRUE((*run)->Session->Add({provider::kRoleAssistant, "X is in a.go"}).ok());
  EXPECT_TRUE(store.SaveCompleted(**run).ok());
  // Copied out because the reference must outlive the run. The release that follows frees the
  // reference and the audit log, so callers can continue, fork or read the log straight away.
  std::string ref = (*run)->Ref;
  (*run)->Release();
  return ref;
}

// Writes only the branch metadata that belongs to the session path, not a transcript. An empty
// parent makes the session a root. A failed ASSERT here leaves this helper but not the test that
// called it.
void Branch(const fs::path& dir, const std::string& id, const std::string& parent) {
  sessionfile::BranchMeta meta;
  meta.ID = id;
  meta.ParentID = parent;
  ASSERT_TRUE(sessionfile::SaveBranchMeta((dir / (id + ".jsonl")).string(), meta, true).ok());
}

// Binds a log of its own to the transcript path. A run keeps its audit log locked while bound, so
// the run has to be released, or its process gone, before this is called. On a failed snapshot the
// result is empty.
std::vector<sessionaudit::Record> AuditRecords(const std::string& session_path) {
  sessionaudit::Log log;
  EXPECT_TRUE(log.Bind(session_path).ok());
  auto snap = log.Snapshot();
  EXPECT_TRUE(snap.ok());
  (void)log.Close();
  return snap.ok() ? snap->second : std::vector<sessionaudit::Record>{};
}

TEST(SubagentRefs, FormatAndValidity) {
  testing::TempDir dir;
  auto store = SubagentStore::ForSessionDir(dir.path().string());
  // With the clock fixed, the time part of each reference is known: 1741944413 seconds is
  // 2025-03-14 09:26:53 UTC, hence 20250314_092653.
  store->WithClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1741944413)); });
  auto a = store->PrepareFresh(Spec("owner"));
  auto b = store->PrepareFresh(Spec("owner"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match((*a)->Ref, std::regex("sa_20250314_092653_000000000_[0-9a-f]{12}")))
      << (*a)->Ref;
  // 3 for "sa_", 8 and 1 for the date and its underscore, 6 and 1 for the time, 9 and 1 for the
  // zeros, and 12 hex digits make 41.
  EXPECT_EQ((*a)->Ref.size(), 41u);
  // The first 29 characters are everything before the hex digits. Both runs share one instant, so
  // the hex part alone has to keep them apart.
  EXPECT_EQ((*a)->Ref.substr(0, 29), (*b)->Ref.substr(0, 29));
  EXPECT_NE((*a)->Ref, (*b)->Ref);

  struct Case {
    std::string ref;
    bool valid;
  };
  // The check is looser than the format of new references: the bare prefix passes, as do letters,
  // digits, "-" and "_" after it. Dots, slashes and non-ASCII letters do not, which matters
  // because a reference is joined into file paths, and "sa_../x" would point outside the folder.
  const Case cases[] = {{"sa_", true},       {"sa_a-B_9", true}, {"sa", false},
                        {"sa_a.b", false},   {"sa_é", false},    {"xa_abc", false},
                        {"sa_../x", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(sessionfile::ValidSubagentRef(c.ref), c.valid) << c.ref;
    // Only malformed references have a fixed answer here. A well-formed one such as "sa_a-B_9" has
    // no stored run, so loading it would fail for a different reason.
    if (!c.valid) {
      EXPECT_EQ(store->LoadMeta(c.ref).error().Text(), "invalid subagent reference " + Quote(c.ref));
    }
  }
  // A parent of blanks counts as no parent.
  EXPECT_EQ(store->PrepareFresh(Spec(" ")).error().Text(),
            "subagent transcript parent session is required");
}

TEST(SubagentStore, StoresAFinishedRunAndItsMetadataInOrder) {
  testing::TempDir dir;
  auto store = SubagentStore::ForSessionDir(dir.path().string());
  const std::string ref = Completed(*store, Spec("owner"));
  const fs::path sub = dir / "subagents";
  for (const std::string& name : {ref + ".jsonl", ref + ".meta.json", ref + ".jsonl.auditlog"}) {
    EXPECT_TRUE(fs::exists(sub / name)) << name;
  }
  // Masking with perms::all keeps just the nine read, write and execute bits, so a set-group-ID
  // bit inherited from the surrounding folder does not upset the comparison with 0700.
  EXPECT_EQ(fs::status(sub).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(sub / (ref + ".meta.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = testing::ReadFile(sub / (ref + ".meta.json"));
  EXPECT_EQ(text.back(), '\n');
  auto v = json::Parse(text);
  ASSERT_TRUE(v.ok());
  std::vector<std::string> keys;
  // The keys are collected in the order the parsed object yields them and compared as a list, so
  // moving a field in the writer fails this test even when the content is the same.
  for (auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ref", "createdAt", "updatedAt", "status", "kind", "name",
                                            "workspaceRoot", "parentSession", "parentToolCallId",
                                            "systemPromptHash", "toolScope", "toolSchemaHash", "model",
                                            "effort"}));
  EXPECT_EQ((*v)["status"], "completed");
  EXPECT_EQ((*v)["toolScope"], json::Value(std::vector<std::string>{"grep", "read_file"}));
  // A SHA-256 written as hex has 64 characters.
  EXPECT_EQ((*v)["systemPromptHash"].get<std::string>().size(), 64u);
  auto records = AuditRecords(store->SessionPath(ref));
  std::vector<std::string> types;
  for (auto& r : records) types.push_back(r.Type);
  // The creation record may stand anywhere in the log, but the status record must come last, since
  // saving the finished run is the last thing Completed does before releasing it.
  EXPECT_NE(std::find(types.begin(), types.end(), "subagent/created"), types.end());
  EXPECT_EQ(types.back(), "subagent/status");
  // An unknown key and an unknown status still load and continue.
  v->operator[]("extra") = 1;
  (*v)["status"] = "archived";
  // The temporary stream is closed at the end of this statement, so the edited record is fully on
  // disk before the store reads it.
  std::ofstream(sub / (ref + ".meta.json")) << v->dump();
  auto again = store->PrepareContinue(ref, Spec("owner"));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Completed adds two messages; the third was already in the session when PrepareFresh handed it
  // out.
  EXPECT_EQ((*again)->Session->Snapshot().size(), 3u);
}

// A record's times of any year load and are written back as they stand, by the reader and writer
// and by the store when it marks a run left running as interrupted; a bad time is refused.
TEST(SubagentStore, StoredTimesOfAnyYearWriteBackAsWritten) {
  testing::TempDir dir;
  auto store = SubagentStore::ForSessionDir(dir.path().string());
  const std::string ref = Completed(*store, Spec("owner"));
  const fs::path file = dir / "subagents" / (ref + ".meta.json");
  const std::string written = testing::ReadFile(file);
  // Swaps three values in the written text and leaves every other byte alone, so results can be
  // compared as whole texts. The patterns depend on the writer's form, one space after the colon,
  // and "[^"]*" stops at the closing quote.
  auto with = [&](const std::string& created, const std::string& updated, const std::string& status) {
    std::string text = std::regex_replace(written, std::regex(R"("createdAt": "[^"]*")"), "\"createdAt\": \"" + created + "\"");
    text = std::regex_replace(text, std::regex(R"("updatedAt": "[^"]*")"), "\"updatedAt\": \"" + updated + "\"");
    return std::regex_replace(text, std::regex(R"("status": "[^"]*")"), "\"status\": \"" + status + "\"");
  };
  const auto& times = testing::kStoredTimes;
  for (size_t i = 0; i < times.size(); ++i) {
    // Pairs each time with its mirror image in the list: of five, the first goes with the fifth
    // and the second with the fourth. Each value is thus tried once as creation and once as update
    // time, mostly beside a different one, so mixing up the two fields shows.
    const std::string created = times[i], updated = times[times.size() - 1 - i];
    SCOPED_TRACE(created + " " + updated);
    const std::string text = with(created, updated, "completed");
    auto meta = sessionfile::ParseSubagentMeta(text);
    ASSERT_TRUE(meta.ok()) << meta.error().Text();
    EXPECT_EQ(sessionfile::SubagentMetaJSON(*meta), text);
    // Puts the record back to "running" before each round, because the round before left it
    // "interrupted" and recovery would then count nothing.
    std::ofstream(file, std::ios::trunc) << with(created, updated, "running");
    ASSERT_EQ(*store->CleanupStaleRunning(), 1);
    auto stored = store->LoadMeta(ref);
    ASSERT_TRUE(stored.ok()) << stored.error().Text();
    EXPECT_EQ(stored->Status, "interrupted");
    EXPECT_EQ(FormatTimestamp(stored->CreatedAt), created);
    // Compares offsets, not just presence. Only the reference stands before the creation time, so
    // the field must start where it did in the first file; if the time had been rewritten in
    // another form, find would give npos and the check would fail.
    EXPECT_EQ(testing::ReadFile(file).find("\"createdAt\": \"" + created + "\""), written.find("\"createdAt\""));
  }
  for (const char* bad : testing::kBadStoredTimes) {
    SCOPED_TRACE(bad);
    // The creation time is a good one here, so the parse error can come only from the update time.
    auto meta = sessionfile::ParseSubagentMeta(with(times[0], bad, "completed"));
    ASSERT_FALSE(meta.ok());
    EXPECT_NE(meta.error().Text().find("parse time"), std::string::npos) << meta.error().Text();
  }
}

TEST(SubagentStore, RefusesContinuationsOfAnotherIdentity) {
  testing::TempDir dir;
  auto store = SubagentStore::ForSessionDir(dir.path().string());
  const std::string ref = Completed(*store, Spec("owner"));
  const std::string r = Quote(ref);
  struct Case {
    std::function<void(SubagentSpec&)> change;
    std::string want;
  };
  // Each entry changes one part of the baseline, and an empty text means the run is accepted.
  // Comparison is exact: a single space added to the system prompt is already another persona. The
  // model and effort are reported together even when just the effort differs.
  const Case cases[] = {
      {[](SubagentSpec& s) { s.Kind = "skill"; }, "subagent reference " + r + " has kind \"task\", want \"skill\""},
      {[](SubagentSpec& s) { s.Name = "review"; }, "subagent reference " + r + " has name \"task\", want \"review\""},
      {[](SubagentSpec& s) { s.WorkspaceRoot = "/other"; },
       "subagent reference " + r + " belongs to workspace \"/work/case\", current workspace is \"/other\""},
      {[](SubagentSpec& s) { s.SystemPrompt += " "; },
       "subagent reference " + r + " uses a different subagent persona; run a fresh subagent to use the current persona"},
      {[](SubagentSpec& s) { s.Registry = Tools({{"read_file", R"({"type":"object"})"}}); },
       "subagent reference " + r + " uses a different tool scope"},
      {[](SubagentSpec& s) {
         // The tool names stay the same and one schema gains an empty "properties", so the scope
         // check passes and the schema hash has to catch the change.
         s.Registry = Tools({{"read_file", R"({"type":"object","properties":{}})"}, {"grep", R"({"type":"object"})"}});
       },
       "subagent reference " + r + " uses different tool schemas"},
      {[](SubagentSpec& s) { s.Effort = "max"; },
       "subagent reference " + r + " uses model/effort \"deepseek/chat\"/\"high\", current run would use \"deepseek/chat\"/\"max\""},
      {[](SubagentSpec& s) { s.ParentSession = "other"; },
       "subagent reference " + r + " belongs to parent session \"owner\", current parent session is \"other\"; use fork_from to copy it into this session"},
      // The order tools were registered in does not matter.
      {[](SubagentSpec& s) { s.Registry = Tools({{"grep", R"({"type":"object"})"}, {"read_file", R"({"type":"object"})"}}); }, ""},
  };
  for (const Case& c : cases) {
    // Starts from a new baseline each time so that changes do not add up. The loop also shows that
    // a refusal gives the reference back: if it stayed held, the next case would get the "already
    // running" text instead.
    SubagentSpec spec = Spec("owner");
    c.change(spec);
    auto run = store->PrepareContinue(ref, spec);
    EXPECT_EQ(run.ok() ? "" : run.error().Text(), c.want);
    if (run.ok()) (*run)->Release();
  }
  // Held by a prepared run: refused before any file is read.
  auto held = store->PrepareContinue(ref, Spec("owner"));
  ASSERT_TRUE(held.ok());
  // With the metadata gone, the next two errors tell the order of the checks apart: "already
  // running" while the run is held, a failed load once it is released.
  fs::remove(dir / "subagents" / (ref + ".meta.json"));
  EXPECT_EQ(store->PrepareContinue(ref, Spec("owner")).error().Text(),
            "subagent reference " + r + " is already running; retry after it finishes");
  (*held)->Release();
  (*held)->Release();
  // rfind with position 0 tests for a prefix; the rest of the message is the underlying cause and
  // is left open. Getting this far also shows that releasing twice did free the reference.
  EXPECT_EQ(store->PrepareContinue(ref, Spec("owner")).error().Text().rfind("load subagent metadata " + r + ": ", 0), 0u);
}

TEST(SubagentStore, ForksFollowTheBranchLineage) {
  testing::TempDir dir;
  auto store = SubagentStore::ForSessionDir(dir.path().string());
  // The chain is grandchild, child, owner. "unrelated" is a root of its own, and "orphan" names a
  // parent, "gone", for which no metadata is written.
  Branch(dir.path(), "owner", "");
  Branch(dir.path(), "child", "owner");
  Branch(dir.path(), "grandchild", "child");
  Branch(dir.path(), "unrelated", "");
  Branch(dir.path(), "orphan", "gone");
  const std::string ref = Completed(*store, Spec("owner"));
  const std::string r = Quote(ref);

  // Two steps below the owner, so the lineage walk has to go past the direct parent to accept the
  // fork.
  SubagentSpec spec = Spec("grandchild");
  // Differs from the source's "call-1", so the saved record shows whether the fork took its caller
  // from the new spec or copied it from the source.
  spec.ParentToolCallID = "call-9";
  auto fork = store->PrepareFork(ref, spec);
  ASSERT_TRUE(fork.ok()) << fork.error().Text();
  EXPECT_NE((*fork)->Ref, ref);
  EXPECT_EQ((*fork)->Session->Snapshot().size(), 3u);
  ASSERT_TRUE(store->SaveCompleted(**fork).ok());
  auto meta = store->LoadMeta((*fork)->Ref);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->ParentSession, "grandchild");
  EXPECT_EQ(meta->ParentToolCallID, "call-9");
  EXPECT_EQ(store->LoadMeta(ref)->Status, "completed");  // the source is unchanged

  struct Case {
    std::string session;
    std::string want;
  };
  // Three ways for the walk to end without meeting "owner": it reaches a root, it comes to a
  // parent without metadata, or the current session has no metadata itself. Only the first is a
  // definite no; the other two are reported as a lineage that could not be verified, naming the
  // session where the walk stopped.
  const Case cases[] = {
      {"unrelated", "subagent reference " + r +
                        " belongs to parent session \"owner\", which is not in current parent session \"unrelated\" lineage"},
      {"orphan", "subagent reference " + r +
                     " belongs to parent session \"owner\", but current parent session \"orphan\" lineage could not be "
                     "verified: missing branch metadata for session \"gone\""},
      {"nosidecar", "subagent reference " + r +
                        " belongs to parent session \"owner\", but current parent session \"nosidecar\" lineage could "
                        "not be verified: missing branch metadata for session \"nosidecar\""},
  };
  // The first fork is still alive here, yet the answers are about lineage and not "already
  // running": a fork holds its own new reference, not that of its source.
  for (const Case& c : cases) {
    auto run = store->PrepareFork(ref, Spec(c.session));
    EXPECT_EQ(run.ok() ? "" : run.error().Text(), c.want) << c.session;
  }
}

// A model that never answers: its stream waits until the run is cancelled.
class SilentProvider : public provider::Provider {
 public:
  std::string Name() const override { return "silent"; }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request&) override {
    return provider::ChunkStream::Start(ctx, [](const Context& c, provider::ChunkSink&) -> Status {
      // Blocks until the context is cancelled and sends no chunk, which keeps the subagent in its
      // running state for as long as the driver needs.
      c.Wait();
      return Ok();
    });
  }
};

// A driver process: the task tool starts a background subagent, then the process waits to be
// killed.
TEST(SubagentDriver, DISABLED_HoldsARunningSubagent) {
  // The DISABLED prefix keeps this out of ordinary runs; it is started by name from the test that
  // spawns this binary, which passes the session folder in this variable.
  const char* dir = std::getenv("VUSK_SUBAGENT_DRIVER_DIR");
  ASSERT_NE(dir, nullptr);
  auto store = SubagentStore::ForSessionDir(dir);
  auto manager = jobs::NewManager(nullptr);
  TaskToolOptions o;
  o.Provider = std::make_shared<SilentProvider>();
  o.ParentRegistry = Spec("owner").Registry;
  o.SystemPrompt = Spec("owner").SystemPrompt;
  auto task = TaskTool::New(o);
  task->WithTranscripts(store, "/work/case", "deepseek/chat", "high");
  tool::CallContext call;
  call.jobs = jobs::ToolJobs(manager);
  // The run is stored under this parent, the same "owner" that the spawning test later names when
  // it tries to continue it.
  call = WithParentSession(call, "owner");
  // In the background the call returns while the model is still silent, and its text carries the
  // reference. The "running" status has to be on disk by then, since the spawning test may kill
  // this process as soon as it sees the file "ready".
  tool::CallResult r = task->Execute(call, R"({"prompt":"long task","run_in_background":true})");
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  const size_t at = r.Text.find("Subagent reference: ");
  ASSERT_NE(at, std::string::npos);
  // Written whole under another name first: the watching test reads "ready" as soon as it exists.
  std::ofstream(std::string(dir) + "/ready.tmp") << r.Text.substr(at + 20, 41);
  fs::rename(std::string(dir) + "/ready.tmp", std::string(dir) + "/ready");
  // pause returns after a handled signal, hence the loop. Leaving the test would destroy the
  // manager and the store in an orderly way, and the run would not be cut off as in a crash.
  for (;;) pause();
}

TEST(SubagentStore, AKilledProcessLeavesAnInterruptedRun) {
  testing::TempDir dir;
  std::string env_dir = "VUSK_SUBAGENT_DRIVER_DIR=" + dir.path().string();
  // The link resolves to the test binary now running, so the child is the same build with another
  // filter.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=SubagentDriver.DISABLED_HoldsARunningSubagent"};
  std::vector<char*> argv;
  // These are pointers into the strings of args, which must stay alive and unchanged until the
  // spawn. Both arrays need a null pointer at the end.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The child gets this process's environment plus the one extra variable. POSIX leaves it to the
  // program to declare environ, which is why it stands at the top.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env_dir.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(dir / "ready") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL cannot be caught, so no destructor or save runs in the child. waitpid then makes sure
  // that the process is really gone, along with any file locks it held, before the store is opened
  // here.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Checked only after the kill, so that a child that was too slow is ended too and not left
  // behind when the assertion returns.
  ASSERT_TRUE(fs::exists(dir / "ready"));
  const std::string ref = testing::ReadFile(dir / "ready");

  auto store = SubagentStore::ForSessionDir(dir.path().string());
  EXPECT_EQ(store->LoadMeta(ref)->Status, "running");
  auto count = store->CleanupStaleRunning();
  ASSERT_TRUE(count.ok()) << count.error().Text();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(store->LoadMeta(ref)->Status, "interrupted");
  auto records = AuditRecords(store->SessionPath(ref));
  ASSERT_FALSE(records.empty());
  bool recovered = false;
  for (auto& rec : records) {
    // Any record may match, but its data is compared as raw text, so both the key order and the
    // reason string are fixed by this.
    recovered |= rec.Type == "subagent/status" &&
                 rec.Data == R"({"status":"interrupted","reason":"startup_recovery"})";
  }
  EXPECT_TRUE(recovered);
  // The run is now "interrupted", so a second pass finds nothing to do.
  EXPECT_EQ(*store->CleanupStaleRunning(), 0);
  EXPECT_EQ(store->PrepareContinue(ref, Spec("owner")).error().Text(),
            "subagent reference " + Quote(ref) +
                " was interrupted by a previous shutdown or crash and cannot be continued or forked; run a fresh "
                "subagent instead");
}

TEST(SubagentStore, RecoveryMarksEveryRunningRunAtOneInstant) {
  testing::TempDir dir;
  auto store = SubagentStore::ForSessionDir(dir.path().string());
  std::vector<std::string> refs;
  // Each run is marked running but not saved as completed or failed.
  for (int i = 0; i < 2; ++i) {
    auto run = store->PrepareFresh(Spec("owner"));
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(store->MarkRunning(**run).ok());
    refs.push_back((*run)->Ref);
  }  // released by the runs' destructors, status left "running"
  // A finished run beside the other two: recovery must pass over it, so the count below is 2 and
  // not 3.
  Completed(*store, Spec("owner"));
  // A new store object starts with no held references, as after a restart.
  auto fresh = SubagentStore::ForSessionDir(dir.path().string());
  EXPECT_EQ(*fresh->CleanupStaleRunning(), 2);
  auto a = fresh->LoadMeta(refs[0]);
  auto b = fresh->LoadMeta(refs[1]);
  EXPECT_EQ(a->Status, "interrupted");
  EXPECT_EQ(b->Status, "interrupted");
  // Equal times mean that one pass stamps all its runs with a single instant instead of reading
  // the clock for each.
  EXPECT_EQ(a->UpdatedAt, b->UpdatedAt);
  EXPECT_EQ(*fresh->CleanupStaleRunning(), 0);
  // A session folder that does not exist counts as having nothing to recover, not as an error.
  EXPECT_EQ(*SubagentStore::ForSessionDir((dir / "none").string())->CleanupStaleRunning(), 0);
}

TEST(SubagentStore, ListsAndDeletesTheRunsOfOneParent) {
  testing::TempDir dir;
  auto store = SubagentStore::ForSessionDir(dir.path().string());
  const std::string mine = Completed(*store, Spec("owner"));
  const std::string theirs = Completed(*store, Spec("other"));
  // A record that does not parse must be skipped; it may not make the listing or the deletion for
  // other runs fail.
  dir.Write("subagents/sa_broken.meta.json", "{");
  // The blanks around the name are trimmed before comparing. A name of blanks alone, as tried
  // below, matches no run.
  auto list = sessionfile::ListSubagentsByParent(dir.path().string(), " owner ");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Ref, mine);
  EXPECT_EQ((*list)[0].AuditPath, (*list)[0].SessionPath + ".auditlog");
  EXPECT_TRUE(sessionfile::ListSubagentsByParent(dir.path().string(), " ")->empty());
  EXPECT_TRUE(sessionfile::ListSubagentsByParent((dir / "none").string(), "owner")->empty());
  ASSERT_TRUE(sessionfile::DeleteSubagentsByParent(dir.path().string(), "owner").ok());
  EXPECT_FALSE(fs::exists(dir / "subagents" / (mine + ".jsonl")));
  EXPECT_FALSE(fs::exists(dir / "subagents" / (mine + ".jsonl.auditlog")));
  // Deletion goes by the parent in the record, so the run of "other" in the same folder stays.
  EXPECT_TRUE(fs::exists(dir / "subagents" / (theirs + ".meta.json")));
}

TEST(SubagentStore, NothingIsWrittenForAParentBeingTornDown) {
  testing::TempDir dir;
  auto store = SubagentStore::ForSessionDir(dir.path().string());
  store->WithDestroyedChecker([](const std::string& s) { return s == "owner"; });
  auto run = store->PrepareFresh(Spec("owner"));
  ASSERT_TRUE(run.ok());
  // Skipped writes still report success, so callers need no special case for a parent that is
  // going away. Preparing the run works as usual; it is the metadata and the transcript that must
  // not appear afterwards. The audit log is not looked at here.
  EXPECT_TRUE(store->MarkRunning(**run).ok());
  EXPECT_TRUE(store->SaveCompleted(**run).ok());
  EXPECT_FALSE(fs::exists(store->MetaPath((*run)->Ref)));
  EXPECT_FALSE(fs::exists(store->SessionPath((*run)->Ref)));
}

}  // namespace
}  // namespace vusk::agent

/*
 * Runs the import and the re-homing on real files in a temporary folder and compares what lands on
 * disk, often byte for byte. A shared fixture supplies a legacy source folder, a global session
 * folder and a mapping that routes exactly one workspace to a folder of its own. Each test plants
 * its files, sets modification times where the outcome depends on them, runs a pass and checks the
 * count, the copies and the markers. Two of the tests repeat the pass and expect zero, which shows
 * that finished work is not done again.
 */
#include "internal/sessionfile/legacy_import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/session.h"
#include "tests/support/temp_dir.h"

namespace vusk::sessionfile {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

// Sets access and modification time alike, to a whole second, so that TimeOf can be compared with
// the same number.
void SetTime(const fs::path& p, int64_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// The fraction of a second is dropped. The struct starts zeroed, so a path that is not there reads
// as 0 and fails the comparison.
int64_t TimeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// Maps each regular file's path below dir to its content, subfolders included. Two equal snapshots
// therefore mean the same set of files with the same bytes; times and empty folders are not
// compared.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
  }
  return out;
}

// tmp_ must stay the first member, because the paths after it are built from it in order of
// declaration. routed_ is not created here, so an import that sends a session there has to make
// the folder itself.
class LegacyImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    // Only the exact project path is routed. Any other workspace, an empty one included, maps to
    // "", which means that no project folder applies.
    mapping_ = [this](const std::string& ws) { return ws == project_.string() ? routed_.string() : ""; };
  }
  testing::TempDir tmp_;
  fs::path source_ = tmp_.path() / "legacy";
  fs::path global_ = tmp_.path() / "sessions";
  fs::path project_ = tmp_.path() / "案件A";
  fs::path routed_ = tmp_.path() / "projects" / "a" / "sessions";
  ProjectMapping mapping_;
};

TEST_F(LegacyImportTest, ALegacyFolderImportsOnceAndNeverChanges) {
  auto write = [&](const std::string& rel, const std::string& text) { return tmp_.Write("legacy/" + rel, text); };
  // Three complete events and a fourth cut off in the middle, as an interrupted append leaves it.
  // The rebuilt session must hold three messages.
  write("a.events.jsonl",
        "{\"type\":\"user.message\",\"text\":\"审查租赁合同\"}\n"
        "{\"type\":\"model.final\",\"content\":\"先读文件\",\"reasoningContent\":\"r\","
        "\"toolCalls\":[{\"id\":\"c1\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{}\"}}]}\n"
        "{\"type\":\"tool.result\",\"callId\":\"c1\",\"output\":\"正文\"}\n"
        "{\"type\":\"user.message\",\"te");
  // This time has to reappear on the imported a.jsonl, although that file is newly written.
  SetTime(source_ / "a.events.jsonl", 1600000000);
  // The workspace decides where a.jsonl goes. The summary becomes its title, and the spaces around
  // it must be gone.
  write("a.meta.json", "{\"workspace\":\"" + project_.string() + "\",\"summary\":\" 租赁合同 \"}");
  // Both shapes of a tool call: t1 nests name and arguments under "function" and has to be
  // flattened, t2 is flat already and must keep its line as it is.
  write("b.jsonl",
        "{\"role\":\"user\",\"content\":\"<x> & y\"}\n"
        "{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[{\"id\":\"t1\",\"type\":\"function\","
        "\"function\":{\"name\":\"grep\",\"arguments\":\"{\\\"q\\\":1}\"}}]}\n"
        "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"t2\",\"name\":\"ls\",\"arguments\":\"{}\"}]}\n");
  write("c.jsonl.bak", "{\"role\":\"user\",\"content\":\"backup\"}\n");
  // The same file name occurs at the top and in a subfolder with different text, so only one can
  // take the target name; the nested one is expected to.
  write("subagent-x1234567.jsonl", "{\"role\":\"user\",\"content\":\"sub\"}\n");
  write("nested/subagent-x1234567.jsonl", "{\"role\":\"user\",\"content\":\"nested sub\"}\n");
  // Session d exists twice, as an older message file and as a newer event log. The text from the
  // log is expected in the result.
  write("d.jsonl", "{\"role\":\"user\",\"content\":\"old copy\"}\n");
  SetTime(source_ / "d.jsonl", 1500000000);
  write("d.events.jsonl", "{\"type\":\"user.message\",\"text\":\"from events\"}\n");
  SetTime(source_ / "d.events.jsonl", 1600000000);
  write("subagents/sa_1.meta.json", "{\"parentSession\":\"b\"}");
  const auto before = Snapshot(source_);

  auto first = MigrateLegacySessions(source_.string(), global_.string(), mapping_);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // Seven conversation files give five sessions, a, b, c, d and one subagent-x1234567, since the
  // two pairs with a common name yield one each.
  EXPECT_EQ(*first, 5);

  // The event log was routed to its project and rebuilt from the complete events.
  auto a = LoadSession((routed_ / "a.jsonl").string());
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto msgs = (*a)->Snapshot();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].ToolCalls[0].Name, "read_file");
  // The tool.result event carries only the callId, so the name must have been looked up from call
  // c1 in the message before it.
  EXPECT_EQ(msgs[2].Name, "read_file");
  EXPECT_EQ(msgs[2].ToolCallID, "c1");
  EXPECT_EQ(TimeOf(routed_ / "a.jsonl"), 1600000000);
  // The title is stored beside the routed session, not in the global folder, and is keyed by the
  // bare file name.
  EXPECT_EQ(ReadFile(routed_ / ".titles.json"), "{\n  \"a.jsonl\": \"租赁合同\"\n}");

  std::string b = ReadFile(global_ / "b.jsonl");
  // The first line gains escapes for <, > and &. The second is written anew with its keys in
  // another order, while the third comes through unchanged.
  EXPECT_EQ(b,
            "{\"role\":\"user\",\"content\":\"\\u003cx\\u003e \\u0026 y\"}\n"
            "{\"content\":\"\",\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"t1\",\"name\":\"grep\","
            "\"arguments\":\"{\\\"q\\\":1}\"}]}\n"
            "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"t2\",\"name\":\"ls\",\"arguments\":\"{}\"}]}\n");
  EXPECT_TRUE(fs::exists(global_ / "c.jsonl"));
  EXPECT_EQ(ReadFile(global_ / "d.jsonl"), "{\"role\":\"user\",\"content\":\"from events\"}\n");
  EXPECT_EQ(ReadFile(global_ / "subagent-x1234567.jsonl"), "{\"role\":\"user\",\"content\":\"nested sub\"}\n");
  for (const char* m : {kLegacyMarker, kLegacyMarkerEventsHome, kLegacyMarkerEventsConfig, kLegacyMarkerJsonl,
                        kLegacyMarkerRouted}) {
    EXPECT_TRUE(fs::exists(global_ / m)) << m;
  }

  auto second = MigrateLegacySessions(source_.string(), global_.string(), mapping_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 0) << "a second run imports nothing";
  // The snapshot was taken before the first pass, so this covers both passes.
  EXPECT_EQ(Snapshot(source_), before) << "sources are never changed";
}

// The markers a pass leaves only have to exist: one whose name holds a link to another file
// leaves that file alone, and a FIFO under a marker's name is not waited on.
TEST_F(LegacyImportTest, MarkersNeverFollowALinkNorWaitOnAFifo) {
  tmp_.Write("legacy/b.jsonl", "{\"role\":\"user\",\"content\":\"旧会话\"}\n");
  const fs::path victim = tmp_.Write("victim.txt", "a client's file\n");
  fs::create_directories(global_);
  // A marker written through this link would change victim.txt, which the comparison at the end
  // would show.
  fs::create_symlink(victim, global_ / kLegacyMarkerEventsHome);
  // Opening a FIFO for writing normally waits for a reader, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((global_ / kLegacyMarkerEventsConfig).c_str(), 0600), 0);
  auto n = MigrateLegacySessions(source_.string(), global_.string(), mapping_);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(ReadFile(victim), "a client's file\n");
  EXPECT_TRUE(fs::exists(global_ / kLegacyMarker));
}

// Source and destination are the same folder here: the pass looks for project sessions among the
// global ones and copies them to their project.
TEST_F(LegacyImportTest, StrandedProjectSessionsAreCopiedHomeOnce) {
  fs::create_directories(global_);
  auto first = MigrateLegacySessionsFromConfigDir(global_.string(), global_.string(), mapping_);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 0);
  fs::path marker = global_ / kLegacyMarkerConfigRouted;
  ASSERT_TRUE(fs::exists(marker));
  // The marker's time is the cut-off. Moving it back makes the files written below clearly newer
  // than the last pass.
  SetTime(marker, 1600000000);

  fs::path stray = tmp_.Write("sessions/s.jsonl", "{\"role\":\"user\",\"content\":\"项目里的\"}\n");
  BranchMeta meta;
  meta.Scope = "project";
  meta.WorkspaceRoot = project_.string();
  meta.TopicTitle = "合同";
  ASSERT_TRUE(SaveBranchMeta(stray.string(), meta, false).ok());
  // The mapping gives "" for this workspace, so g.jsonl has no home to go to. It stays out of the
  // count and does not keep the marker from moving on.
  fs::path gone = tmp_.Write("sessions/g.jsonl", "{\"role\":\"user\",\"content\":\"deleted workspace\"}\n");
  meta.WorkspaceRoot = (tmp_.path() / "deleted").string();
  ASSERT_TRUE(SaveBranchMeta(gone.string(), meta, false).ok());

  auto moved = MigrateLegacySessionsFromConfigDir(global_.string(), global_.string(), mapping_);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(ReadFile(routed_ / "s.jsonl"), ReadFile(stray));
  EXPECT_TRUE(fs::exists(routed_ / "s.jsonl.meta"));
  EXPECT_TRUE(fs::exists(stray)) << "the source stays in place";
  EXPECT_FALSE(fs::exists(routed_ / "g.jsonl"));
  EXPECT_GT(TimeOf(marker), 1600000000) << "the cut-off moves after a clean pass";
  EXPECT_EQ(*MigrateLegacySessionsFromConfigDir(global_.string(), global_.string(), mapping_), 0);
}

}  // namespace
}  // namespace vusk::sessionfile

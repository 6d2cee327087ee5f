/*
 * Runs the rescue on a temporary home and support directory and checks files, counts and notices.
 * RescueTest points the environment at its own folder and records what the sink receives; its
 * tests write old files, migrate them, and mostly migrate again to see that nothing is left to do.
 * The death test first has a child process killed in the middle of a copy and then repeats the
 * rescue itself. The Summary test works on hand-made results and needs no files.
 */
#include "internal/migration/rescue.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"

namespace vusk::migration {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;

class RescueTest : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it; members are destroyed in
  // reverse order, so it also outlives them.
  testing::TempDir tmp_;
  EnvOverride home_{"HOME", (tmp_.path() / "home").string()};
  EnvOverride product_{"BRIMLOW_HOME", std::nullopt};
  EnvOverride state_{"BRIMLOW_STATE_HOME", (tmp_.path() / "state").string()};
  EnvOverride xdg_{"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()};
  std::vector<Notice> notices_;
  Sink sink_ = [this](const Notice& n) { notices_.push_back(n); };

  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& n : notices_) out.push_back(n.Text);
    return out;
  }
};

// lstat reports a link itself, not its target. A missing entry gives 0, which matches no mode
// expected below; the mask drops the file type bits.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(RescueTest, MemoryIsCopiedOnceAndNeverOverwritten) {
  tmp_.Write("home/.vusk/AGENTS.md", "legacy agents");
  tmp_.Write("home/.vusk/CLAUDE.md", "legacy claude");
  tmp_.Write("state/CLAUDE.md", "current claude");
  tmp_.Write("home/.vusk/memory/case/notes.md", "要点");
  fs::create_directories(tmp_.path() / "home/.vusk/memory/empty");
  tmp_.Write("outside.md", "not memory");
  fs::create_symlink(tmp_.path() / "outside.md", tmp_.path() / "home/.vusk/memory/link.md");
  tmp_.Write("home/.vusk/projects/p1/memory/m.md", "project memory");
  // A FIFO under a legacy name is passed over, not waited on.
  ASSERT_EQ(::mkfifo((tmp_.path() / "home/.vusk/BRIMLOW.md").c_str(), 0644), 0);
  // The source is readable by others, so the 0600 expected below can't have come from it.
  fs::permissions(tmp_.path() / "home/.vusk/AGENTS.md", fs::perms(0644));

  auto imports = MigrateLegacyMemorySources(sink_);
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].Source, "~/.vusk");
  // AGENTS.md, memory/case/notes.md and projects/p1/memory/m.md make 3: CLAUDE.md already has a
  // target, the link and the FIFO are skipped, and the empty folder isn't counted.
  EXPECT_EQ(imports[0].Count, 3);
  EXPECT_EQ(tmp_.Read("state/AGENTS.md"), "legacy agents");
  EXPECT_EQ(tmp_.Read("state/CLAUDE.md"), "current claude");
  EXPECT_EQ(tmp_.Read("state/memory/case/notes.md"), "要点");
  EXPECT_EQ(tmp_.Read("state/projects/p1/memory/m.md"), "project memory");
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "state/memory/empty"));
  // exists() on a plain path follows links; symlink_status sees the entry itself, even a dangling
  // link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_.path() / "state/memory/link.md")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_.path() / "state/BRIMLOW.md")));
  // Copies of a user's notes are as private as the memory store's own files.
  EXPECT_EQ(ModeOf(tmp_.path() / "state/AGENTS.md"), 0600u);
  EXPECT_EQ(ModeOf(tmp_.path() / "state/memory/case/notes.md"), 0600u);
  EXPECT_EQ(ModeOf(tmp_.path() / "state/memory/case"), 0700u);
  EXPECT_EQ(ModeOf(tmp_.path() / "state/projects/p1/memory"), 0700u);
  EXPECT_EQ(Texts(), std::vector<std::string>{"imported 3 memory file(s) from ~/.vusk"});

  notices_.clear();
  // Without a migrator the config step just gives a notice, so the summary depends on memory and
  // sessions alone.
  auto again = RunLegacyRescue(sink_, {});
  EXPECT_TRUE(again.MemoryImports.empty());
  auto texts = Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "migration rescue: no legacy memory needed migration"), texts.end());
  EXPECT_EQ(texts.back(), "migration rescue complete: no legacy data needed migration");
}

TEST_F(RescueTest, AQuietRunAnnouncesOnlyItsSessionImports) {
  tmp_.Write("home/.vusk/sessions/a.jsonl", "{\"role\":\"user\",\"content\":\"一\"}\n");
  tmp_.Write("home/.vusk/sessions/b.events.jsonl", "{\"type\":\"user.message\",\"text\":\"二\"}\n");
  auto imports = MigrateLegacySessionSources(sink_);
  ASSERT_EQ(imports.size(), 1u);
  // Both file formats count: a.jsonl keeps its name and b.events.jsonl arrives as b.jsonl.
  EXPECT_EQ(imports[0].Count, 2);
  EXPECT_EQ(imports[0].Destination, (tmp_.path() / "state/sessions").string());
  EXPECT_EQ(Texts(), std::vector<std::string>{
                         "imported 2 past session(s) from ~/.vusk/sessions — resume them with --resume or the history panel"});
  EXPECT_TRUE(fs::exists(tmp_.path() / "state/sessions/a.jsonl"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "state/sessions/b.jsonl"));
  notices_.clear();
  EXPECT_TRUE(MigrateLegacySessionSources(sink_).empty());
  EXPECT_TRUE(notices_.empty());
}

// The rescue of CopiesCutShortByADeathAreNeverKept, in a process whose file size limit kills it
// in the middle of writing the copy.
TEST(RescueJob, ChildJobRescueMemoryUnderASizeLimit) {
  if (!testing::ChildJobArgs("rescue-memory")) GTEST_SKIP() << "runs only as a child job";
  // The limit equals CopyAll's buffer of 65536 bytes: a first full chunk just fits, and the next
  // write raises SIGXFSZ, whose default action ends the process.
  struct rlimit limit {64 * 1024, 64 * 1024};
  // Either exit code fails the parent's test, which accepts death by SIGXFSZ alone.
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
  (void)MigrateLegacyMemorySources({});
  ::_exit(0);
}

TEST_F(RescueTest, CopiesCutShortByADeathAreNeverKept) {
  std::string agents;
  // Grows to at least 256 KiB, four times the child's limit. The running number makes the lines
  // differ, so a lost or repeated stretch changes the text.
  for (int i = 0; agents.size() < 256 * 1024; ++i) agents += "第" + std::to_string(i) + "条 当事人的约定。\n";
  tmp_.Write("home/.vusk/AGENTS.md", agents);
  tmp_.Write("home/.vusk/memory/case/big.md", agents);
  int status = 0;
  ASSERT_TRUE(testing::WaitChild(testing::StartChildJob({"RescueJob.ChildJobRescueMemoryUnderASizeLimit",
                                                         "rescue-memory", {}}),
                                 &status));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

  auto imports = MigrateLegacyMemorySources(sink_);
  ASSERT_EQ(imports.size(), 1u);
  // Both files still count as missing, so the killed run left nothing under the final names; a
  // partial AGENTS.md kept there would make this 1.
  EXPECT_EQ(imports[0].Count, 2);
  // Compared whole but not printed: a cut copy is a quarter of a megabyte.
  EXPECT_TRUE(tmp_.Read("state/AGENTS.md") == agents) << tmp_.Read("state/AGENTS.md").size();
  EXPECT_TRUE(tmp_.Read("state/memory/case/big.md") == agents) << tmp_.Read("state/memory/case/big.md").size();
}

TEST(Summary, NamesWhatWasImported) {
  struct Case {
    RescueResult r;
    const char* want;
  };
  RescueResult all;
  all.Config = ConfigMigration{"moved"};
  all.MemoryImports = {{"~/.vusk", "/s", 3}};
  all.SessionImports = {{"~/.vusk/sessions", "/s/sessions", 2}};
  // One error switches Summary to the warning wording, which prints the 0 sessions that the other
  // form leaves out.
  RescueResult warned;
  warned.MemoryImports = {{"~/.vusk", "/s", 4}};
  warned.SessionErrs = {Error::New("x: broken")};
  RescueResult sessions_only;
  sessions_only.SessionImports = {{"a", "b", 1}};
  const Case cases[] = {
      {all, "migration rescue complete: imported config/credentials and 3 memory file(s) and 2 past session(s)"},
      {warned, "migration rescue completed with 1 warning(s): imported 4 memory file(s) and 0 past session(s)"},
      {sessions_only, "migration rescue complete: imported 1 past session(s)"},
      {RescueResult{}, "migration rescue complete: no legacy data needed migration"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.Summary(), c.want);
}

}  // namespace
}  // namespace vusk::migration

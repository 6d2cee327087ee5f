/*
 * Checks the deliverables collector and the spill files against a real temporary folder. The
 * collector tests go through the context helpers, as a tool would. The spill tests save a file,
 * then look at its name, mode and inode, and try links and bad names that must be refused with an
 * exact message.
 */
#include "internal/artifact/artifact.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vusk::artifact {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would show its own mode. The mask drops the file-type bits; if lstat
// fails, the zeroed struct gives 0, which matches neither 0700 nor 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Collector, KeepsTheFirstRecordOfEachPath) {
  auto c = std::make_shared<Collector>();
  tool::CallContext ctx = WithCollector({}, c);
  RecordDeliverable(ctx, {" a.docx ", "write_file", "c1"});
  RecordDeliverable(ctx, {"a.docx", "edit_file", "c2"});
  RecordDeliverable(ctx, {"   ", "edit_file", "c3"});
  RecordDeliverable({}, {"b", "x", "y"});  // no collector: nothing
  auto list = c->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, "a.docx");
  EXPECT_EQ(list[0].Tool, "write_file");
  // Emptying the returned list must leave the collector's own list alone.
  list.clear();
  EXPECT_EQ(c->List().size(), 1u);
}

TEST(SafeName, KeepsLettersDigitsDashAndUnderscore) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "?!." turns into three dashes, which are trimmed to nothing, hence "unknown".
  for (Case c : {Case{"mcp__files__write", "mcp__files__write"}, Case{"call 7/x", "call-7-x"},
                 Case{"?!.", "unknown"}, Case{"  ", "unknown"}, Case{"合同审查", "合同审查"},
                 Case{"-a-", "a"}}) {
    EXPECT_EQ(SafeName(c.in), c.want) << c.in;
  }
  EXPECT_EQ(SafeName(std::string(60, 'x')).size(), 48u);
}

TEST(Spill, WritesPrivatelyOnceAndRefusesLinks) {
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "s.spill" / "deep";
  // Neither "s.spill" nor "deep" exists yet, and the blanks around the path must be trimmed.
  tool::CallContext ctx = WithSpillDir({}, "  " + dir.string() + " ");
  auto path = SaveSpill(ctx, "bash", "call_01", "hello");
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, (dir / "bash-call_01-2cf24dba5fb0.txt").string());
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(*path), 0600u);
  EXPECT_EQ(testing::ReadFile(*path), "hello");
  struct stat before {};
  ::stat(path->c_str(), &before);
  ASSERT_EQ(*SaveSpill(ctx, "bash", "call_01", "hello"), *path);
  struct stat after {};
  ::stat(path->c_str(), &after);
  // A second write would rename a new file into place and so change the inode.
  EXPECT_EQ(before.st_ino, after.st_ino);  // not written again
  EXPECT_EQ(SpillFileName("mcp__files__write", "call 7/x", "x").rfind("mcp__files__write-call-7-x-", 0), 0u);

  // The target is the valid folder used above, so the link itself must be the reason for the
  // refusal.
  fs::create_symlink(dir, tmp.path() / "link");
  auto linked = SaveSpill(WithSpillDir({}, (tmp.path() / "link").string()), "bash", "c", "x");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Text(), "spill path is not a regular directory: " + (tmp.path() / "link").string());
  EXPECT_EQ(SaveSpill({}, "bash", "c", "x").error().Text(), "tool output spill directory is unavailable");
  // Temporary names start with a dot; one found here would be a leftover.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().filename().string()[0], '.');
}

TEST(Spill, CloneCopiesNamedFilesOnce) {
  testing::TempDir tmp;
  fs::path src = tmp.path() / "a.spill";
  tool::CallContext ctx = WithSpillDir({}, src.string());
  auto path = SaveSpill(ctx, "grep", "c1", "found");
  ASSERT_TRUE(path.ok());
  std::string name = fs::path(*path).filename().string();
  fs::path dst = tmp.path() / "b.spill";
  ASSERT_TRUE(CloneSpillFiles(src.string(), dst.string(), {name, name}).ok());
  EXPECT_EQ(testing::ReadFile(dst / name), "found");
  EXPECT_EQ(ModeOf(dst / name), 0600u);
  EXPECT_EQ(CloneSpillFiles(src.string(), dst.string(), {"../x"}).error().Text(), "invalid spill file name: \"../x\"");
  // With no names to copy, the missing source folder is not even looked at.
  EXPECT_TRUE(CloneSpillFiles((tmp.path() / "missing").string(), dst.string(), {}).ok());
  // Made by hand, since SaveSpill creates regular files.
  fs::create_symlink("/etc/passwd", src / "evil.txt");
  EXPECT_EQ(CloneSpillFiles(src.string(), dst.string(), {"evil.txt"}).error().Text(),
            "spill entry is not a regular file: " + (src / "evil.txt").string());
}

}  // namespace
}  // namespace vusk::artifact

/*
 * Checks naming, saving, indexing, archiving and listing of the memory store, mostly against real
 * files in a temporary folder. StoreFixture gives each of its tests a fresh support folder and a
 * Store on it, so no files carry over between them. Several tests compare MEMORY.md and the memory
 * files byte by byte, so a change of the written format has to be made here as well. The last test
 * starts StoreJob as separate processes to prove that the folder lock keeps index updates apart;
 * in an ordinary run StoreJob itself is skipped.
 */
#include "internal/memory/store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"

namespace vusk::memory {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

TEST(MemoryNames, SlugTypeAndTitle) {
  // The type cases below reuse this struct, with `slug` holding the expected type.
  struct Case {
    std::string in, slug;
  };
  // Runs of other characters shrink to one dash and are cut at the ends. A name without usable
  // letters gives "", and the Kelvin sign U+212A lowers to a plain "k".
  const Case slugs[] = {{"Prefers Tabs!", "prefers-tabs"}, {"  --a__b--  ", "a-b"}, {"只用中文", ""},
                        {"Case 2024/07 合同", "case-2024-07"}, {"\u212Aelvin", "kelvin"}};
  for (const Case& c : slugs) EXPECT_EQ(Slug(c.in), c.slug) << c.in;
  // Empty and unknown types both fall back to "project".
  const Case types[] = {{" User ", "user"}, {"FEEDBACK", "feedback"}, {"reference", "reference"},
                        {"", "project"}, {"other", "project"}};
  for (const Case& c : types) EXPECT_EQ(NormalizeType(c.in), c.slug) << c.in;
  EXPECT_EQ(DisplayTitle("  Prefers\n tabs ", "x"), "Prefers tabs");
  EXPECT_EQ(DisplayTitle("", "prefers-tabs"), "prefers tabs");
}

// Without a support folder the changing calls report an error, while the reading calls just come
// back empty.
TEST(MemoryStore, WithoutSupportDirectoryNothingIsStored) {
  Store s = StoreFor("", "/work");
  EXPECT_EQ(s.Save({"x", "", "d", "project", "b"}).error().Text(), "memory store unavailable (no user config dir)");
  EXPECT_EQ(s.Archive("x").error().Text(), "memory store unavailable (no user config dir)");
  EXPECT_TRUE(s.List().empty());
  EXPECT_TRUE(s.ListArchived().empty());
  EXPECT_EQ(s.Index(), "");
}

TEST(MemoryStore, Layout) {
  Store s = StoreFor("/s", "/work/Case A");
  // Slashes of the work path turn into dashes, while the space and the capitals stay.
  EXPECT_EQ(s.Dir, "/s/projects/-work-Case A/memory");
  EXPECT_EQ(s.GlobalDir, "/s/memory/global");
  EXPECT_EQ(s.DirFor("user"), s.GlobalDir);
  EXPECT_EQ(s.DirFor("feedback"), s.GlobalDir);
  EXPECT_EQ(s.DirFor("reference"), s.Dir);
}

// `tmp` must stay declared before `store`: members are initialised in that order, and the
// initialiser of `store` uses `tmp`.
struct StoreFixture : ::testing::Test {
  TempDir tmp;
  Store store = StoreFor((tmp / "support").string(), "/work/case");
};

TEST_F(StoreFixture, SaveWritesFileAndIndexPrivately) {
  // The inputs are untidy on purpose: the slug is derived, the description is folded to one line,
  // and the body is trimmed and ends with one line break.
  auto path = store.Save({"Prefers Tabs!", "", "Tabs  over\nspaces", "project", "\n  Use tabs.  \n"});
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, store.Dir + "/prefers-tabs.md");
  EXPECT_EQ(ReadFile(*path),
            "---\nname: prefers-tabs\ndescription: Tabs over spaces\nmetadata:\n  type: project\n---\n\nUse tabs.\n");
  EXPECT_EQ(ReadFile(store.Dir + "/MEMORY.md"), "# Memory\n\n- [prefers tabs](prefers-tabs.md) \u2014 Tabs over spaces\n");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(store.Save({"只用中文", "", "d", "project", "b"}).error().Text(), "memory needs a name");
}

// "project" lives in Dir and "feedback" in GlobalDir, so saving the same name with the new type
// has to clear it from the first folder.
TEST_F(StoreFixture, TypeChangeMovesTheOldCopyToTheArchive) {
  ASSERT_TRUE(store.Save({"style", "Style", "old", "project", "b"}).ok());
  auto path = store.Save({"style", "Style", "new", "feedback", "b2"});
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, store.GlobalDir + "/style.md");
  EXPECT_FALSE(fs::exists(store.Dir + "/style.md"));
  // An index that lost its last line keeps the title and blank line, while Index() returns the
  // memory lines without them.
  EXPECT_EQ(ReadFile(store.Dir + "/MEMORY.md"), "# Memory\n\n");
  EXPECT_EQ(store.Index(), "- [Style](style.md) \u2014 new\n");
  auto archived = store.ListArchived();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].Memory.Description, "old");
  EXPECT_EQ(fs::path(archived[0].Path).parent_path(), fs::path(store.Dir) / ".archive");
  EXPECT_EQ(store.Path("style"), store.GlobalDir + "/style.md");
}

TEST_F(StoreFixture, HandWrittenLinesSurviveIndexRewrites) {
  fs::create_directories(store.Dir);
  tmp.Write(fs::relative(store.Dir, tmp.path()).string() + "/MEMORY.md",
            "# Memory\n\nMy own paragraph\nabout the matter.\n\n- [Old](old.md) \u2014 kept\n");
  ASSERT_TRUE(store.Save({"new", "", "fresh", "project", "b"}).ok());
  // Memory lines come first, ordered by slug ("new" before "old"), and the hand-written paragraph
  // moves behind them with its own order unchanged.
  EXPECT_EQ(ReadFile(store.Dir + "/MEMORY.md"),
            "# Memory\n\n- [new](new.md) \u2014 fresh\n- [Old](old.md) \u2014 kept\n\nMy own paragraph\nabout the "
            "matter.\n");
  ASSERT_TRUE(store.Archive("old").ok());  // no file, but the dangling line goes
  EXPECT_EQ(ReadFile(store.Dir + "/MEMORY.md"),
            "# Memory\n\n- [new](new.md) \u2014 fresh\n\nMy own paragraph\nabout the matter.\n");
}

TEST_F(StoreFixture, ATitleThatLooksLikeALinkKeepsItsOwnIndexLine) {
  // The index knows a memory by the first "](<slug>.md)" of its line: a title must not supply one.
  const std::string titles[] = {"see](b.md) too", "half](b.md", "[x](b.md)", "a](../b.md)"};
  // Put in unchanged, "see](b.md) too" would make the line of "a" carry the slug "b", so saving
  // "b" would replace it and archiving "b" would remove it. Each round archives both memories, so
  // the next title starts from an empty index.
  for (const std::string& title : titles) {
    ASSERT_TRUE(store.Save({"a", title, "first", "project", "x"}).ok()) << title;
    ASSERT_TRUE(store.Save({"b", "", "second", "project", "y"}).ok()) << title;
    const std::string index = store.Index();
    EXPECT_NE(index.find("(a.md) \u2014 first"), std::string::npos) << title << "\n" << index;
    EXPECT_NE(index.find("- [b](b.md) \u2014 second"), std::string::npos) << title << "\n" << index;
    ASSERT_TRUE(store.Archive("b").ok());
    EXPECT_NE(store.Index().find("(a.md) \u2014 first"), std::string::npos) << title;
    ASSERT_TRUE(store.Archive("a").ok());
    EXPECT_EQ(store.Index(), "") << title;
  }
}

TEST_F(StoreFixture, AMemoryTooLargeToBeReadBackIsNotSaved) {
  // The readers take memory files of at most 1 MiB: a larger one would be saved and never seen.
  const std::string big(kMaxMemoryFileBytes, 'x');
  auto saved = store.Save({"big", "", "d", "project", big});
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().Text().find("larger than"), std::string::npos) << saved.error().Text();
  EXPECT_FALSE(fs::exists(store.Dir + "/big.md"));
  EXPECT_EQ(store.Index(), "");
  // For this memory the front matter, blank line and final line break take 62 bytes, so a body 100
  // bytes under the limit still fits.
  ASSERT_TRUE(store.Save({"fits", "", "d", "project", std::string(kMaxMemoryFileBytes - 100, 'y')}).ok());
  ASSERT_EQ(store.List().size(), 1u);
  EXPECT_EQ(store.List()[0].Body.size(), kMaxMemoryFileBytes - 100);
}

TEST_F(StoreFixture, AnUnreadableIndexIsNeverRewritten) {
  fs::create_directories(store.Dir);
  // A FIFO exists but is not a regular file, so reading the index fails with something other than
  // "missing", even for root, whom file modes would not stop.
  ASSERT_EQ(::mkfifo((store.Dir + "/MEMORY.md").c_str(), 0600), 0);
  auto saved = store.Save({"x", "", "d", "project", "b"});
  ASSERT_FALSE(saved.ok());
  // The memory file is written before the index, so the message must say that the memory itself
  // was kept.
  EXPECT_NE(saved.error().Text().find("memory saved to " + store.Dir + "/x.md but its index line was not written"),
            std::string::npos);
  EXPECT_TRUE(fs::is_fifo(store.Dir + "/MEMORY.md"));
}

TEST_F(StoreFixture, ArchiveAndListing) {
  ASSERT_TRUE(store.Save({"a", "", "first", "project", "b"}).ok());
  ASSERT_TRUE(store.Save({"b", "", "second", "user", "b"}).ok());
  auto missing = store.Archive("nowhere");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");

  auto first = store.Archive("a");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_NE(first->find("/.archive/"), std::string::npos);
  // The first 19 characters are the time stamp; what follows is the name.
  EXPECT_EQ(fs::path(*first).filename().string().substr(19), "-a.md");
  ASSERT_TRUE(store.Save({"a", "", "again", "project", "b"}).ok());
  auto second = store.Archive("a");
  ASSERT_TRUE(second.ok());
  // Holds even within one millisecond, because a taken archive name gets "-1" before its ending.
  EXPECT_NE(*first, *second);

  // A hand-made file without front matter, a link and a folder in the memory folder.
  tmp.Write(fs::relative(store.Dir, tmp.path()).string() + "/plain.md", "just text\n");
  fs::create_symlink("/etc/hostname", store.Dir + "/link.md");
  fs::create_directory(store.Dir + "/sub.md");
  auto list = store.List();
  // Only "b" and "plain" count: the link and the folder end in ".md" but are not regular files.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "b");
  EXPECT_EQ(list[0].Type, "user");
  EXPECT_EQ(list[1].Name, "plain");
  EXPECT_EQ(list[1].Type, "project");
  EXPECT_EQ(list[1].Body, "just text");

  tmp.Write(fs::relative(store.Dir, tmp.path()).string() + "/.archive/handmade.md", "x");
  // Set back by a day so that it sorts behind the two memories archived a moment ago.
  fs::last_write_time(store.Dir + "/.archive/handmade.md", fs::file_time_type::clock::now() - std::chrono::hours(24));
  auto archived = store.ListArchived();
  ASSERT_EQ(archived.size(), 3u);
  EXPECT_EQ(archived[0].Path, *second);  // newest first
  EXPECT_EQ(archived[2].Memory.Name, "handmade");
}

// One of the writers of TwoProcessesSavingIntoOneFolderLoseNoIndexLine: 50 memories "p<k>-<i>"
// in the store of support folder <support>.
TEST(StoreJob, ChildJobSaveMemories) {
  auto args = vusk::testing::ChildJobArgs("save-memories");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  Store store = StoreFor(args->at(0), "/work/case");
  vusk::testing::ChildJobAtStartLine();
  for (int i = 0; i < 50; ++i) {
    if (!store.Save({"p" + args->at(1) + "-" + std::to_string(i), "", "d", "project", "b"}).ok()) _exit(1);
  }
  // _exit ends the child here, without returning to the test runner; the exit code is the job's
  // result.
  _exit(0);
}

TEST_F(StoreFixture, TwoProcessesSavingIntoOneFolderLoseNoIndexLine) {
  const std::string support = (tmp / "support").string();
  EXPECT_TRUE(vusk::testing::RunChildJobs(2, {"StoreJob.ChildJobSaveMemories", "save-memories", {support}}));
  const std::string index = store.Index();
  // 2 writers with 50 names each give 100 lines. If one read the index while the other was about
  // to write it, the later write would drop lines and the count would fall short.
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 100);
}

}  // namespace
}  // namespace vusk::memory

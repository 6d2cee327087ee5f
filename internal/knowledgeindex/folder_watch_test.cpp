#include "internal/knowledgeindex/folder_watch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/knowledgeindex/search.h"
#include "tests/support/temp_dir.h"

namespace vusk::knowledgeindex {
namespace {

namespace fs = std::filesystem;

// Writes `text` at `offset` of an existing file without truncating it, as an editor that saves
// in place does: the size stays the same.
void Overwrite(const fs::path& file, off_t offset, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

struct WatchFixture : ::testing::Test {
  vusk::testing::TempDir base, support;
  fs::path root = base.path() / "知识库";
  IndexSettings settings{support.path().string(), std::chrono::milliseconds(300)};

  void SetUp() override {
    base.Write("知识库/合同.md", "第一条 甲方承担费用。\n");
    base.Write("知识库/民法典/违约.md", "第一条 当事人应当支付违约金。\n");
  }

  // The documents a search finds for `query`.
  std::set<std::string> Found(const std::string& query) {
    auto got = Search(Context::Background(), root.string(), query, {20, false}, settings);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().Text());
    std::set<std::string> out;
    if (got.ok()) {
      for (const SearchResult& r : got->Results) out.insert(r.RelativePath);
    }
    return out;
  }
};

// What another program does to the folder (or to the index) between two searches, and what the
// second search must then find for 「违约金」.
struct ForeignChange {
  const char* name;
  std::function<void(WatchFixture&)> change;
  std::set<std::string> found;
};

const ForeignChange kForeignChanges[] = {
    {"rewritten", [](WatchFixture& f) { f.base.Write("知识库/合同.md", "第一条 甲方支付违约金。\n"); },
     {"合同.md", "民法典/违约.md"}},
    {"saved in place, same size",
     [](WatchFixture& f) { Overwrite(f.root / "合同.md", std::string("第一条 ").size(), "违约金"); },
     {"合同.md", "民法典/违约.md"}},
    {"added in a new folder", [](WatchFixture& f) { f.base.Write("知识库/新建/判决.md", "第一条 违约金过高。\n"); },
     {"新建/判决.md", "民法典/违约.md"}},
    {"removed", [](WatchFixture& f) { fs::remove(f.root / "民法典/违约.md"); }, {}},
    {"folder removed", [](WatchFixture& f) { fs::remove_all(f.root / "民法典"); }, {}},
    {"renamed from a temporary name",
     [](WatchFixture& f) {
       f.base.Write("知识库/草稿.tmp", "第一条 违约金另计。\n");
       fs::rename(f.root / "草稿.tmp", f.root / "草稿.md");
     },
     {"草稿.md", "民法典/违约.md"}},
    {"folder put in place of the root",
     [](WatchFixture& f) {
       fs::rename(f.root, f.base.path() / "旧知识库");
       f.base.Write("知识库/另一个.md", "第一条 违约金减半。\n");
     },
     {"另一个.md"}},
    {"index removed by another program",
     [](WatchFixture& f) {
       fs::remove_all(f.support.path() / "knowledge-index");
       f.base.Write("知识库/合同.md", "第一条 甲方支付违约金。\n");
     },
     {"合同.md", "民法典/违约.md"}},
};

// Each change, with the feed and with the walk on every search (no watch could be set).
class ForeignChangeTest : public WatchFixture, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(ForeignChangeTest, TheNextSearchSeesIt) {
  const auto& [index, watched] = GetParam();
  const ForeignChange& c = kForeignChanges[index];
  if (!watched) settings.MaxWatchedDirectories = 0;
  ASSERT_EQ(Found("违约金"), (std::set<std::string>{"民法典/违约.md"}));
  ASSERT_EQ(Found("违约金"), (std::set<std::string>{"民法典/违约.md"}));  // the one the feed answers
  c.change(*this);
  EXPECT_EQ(Found("违约金"), c.found) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Changes, ForeignChangeTest,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kForeignChanges)), ::testing::Bool()),
                         [](const auto& info) {
                           std::string name = kForeignChanges[std::get<0>(info.param)].name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name + (std::get<1>(info.param) ? "_watched" : "_walked");
                         });

// Past the kernel's queue the edit's own event is lost: only the overflow says the folder moved.
TEST_F(WatchFixture, AnEditLostToAFullQueueIsStillSeen) {
  long queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  ASSERT_EQ(Found("违约金"), (std::set<std::string>{"民法典/违约.md"}));
  // Writes the walk skips, to two files in turn so that the kernel cannot merge them.
  base.Write("知识库/a.bin", "");
  base.Write("知识库/b.bin", "");
  const int a = ::open((root / "a.bin").c_str(), O_WRONLY | O_CLOEXEC);
  const int b = ::open((root / "b.bin").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (long i = 0; i <= queued; ++i) ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
  ::close(a);
  ::close(b);
  base.Write("知识库/合同.md", "第一条 甲方支付违约金。\n");
  EXPECT_EQ(Found("违约金"), (std::set<std::string>{"合同.md", "民法典/违约.md"}));
}

// A share mounted on a subfolder after the walk (a NAS folder that mounts at login) raises no
// event in the folder: its documents are found by the next search, and gone once it is unmounted.
TEST_F(WatchFixture, AFolderMountedInsideAfterTheWalkIsSeen) {
  // In a mount table of its own: the mount would reach every other program's table, and any
  // watch there would see a change.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount table of its own here: " << std::strerror(errno);
  }
  base.Write("共享/判决.md", "第一条 违约金过高，予以调整。\n");
  fs::create_directories(root / "网盘");
  ASSERT_EQ(Found("违约金"), (std::set<std::string>{"民法典/违约.md"}));
  ASSERT_EQ(Found("违约金"), (std::set<std::string>{"民法典/违约.md"}));  // the one the feed answers
  if (::mount((base.path() / "共享").c_str(), (root / "网盘").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  }
  const std::set<std::string> mounted = Found("违约金");
  ::umount((root / "网盘").c_str());
  EXPECT_EQ(mounted, (std::set<std::string>{"网盘/判决.md", "民法典/违约.md"}));
  EXPECT_EQ(Found("违约金"), (std::set<std::string>{"民法典/违约.md"}));
}

// Written through its other name, outside the folder, a file raises no event in the folder.
TEST_F(WatchFixture, AFileWithASecondNameIsWalkedForEverySearch) {
  fs::create_hard_link(root / "合同.md", base.path() / "副本.md");
  ASSERT_EQ(Found("违约金"), (std::set<std::string>{"民法典/违约.md"}));
  ASSERT_EQ(Found("违约金"), (std::set<std::string>{"民法典/违约.md"}));
  Overwrite(base.path() / "副本.md", std::string("第一条 ").size(), "违约金");
  EXPECT_EQ(Found("违约金"), (std::set<std::string>{"合同.md", "民法典/违约.md"}));
}

// The feed's own word: files the walk skips are no change, anything else is.
TEST(FolderWatch, ChangesTheWalkWouldSee) {
  vusk::testing::TempDir dir;
  auto watch_of = [&] {
    auto watch = FolderWatch::Start();
    EXPECT_TRUE(watch);
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_TRUE(watch->Add(fd));
    ::close(fd);
    return watch;
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool changed;
  } cases[] = {
      {"nothing", [] {}, false},
      {"hidden file", [&] { dir.Write(".~lock.合同.md#", "x"); }, false},
      {"file of another kind", [&] { dir.Write("合同.docx", "x"); }, false},
      {"text file", [&] { dir.Write("合同.md", "x"); }, true},
      {"folder with another kind's name", [&] { fs::create_directory(dir.path() / "卷宗.docx"); }, true},
  };
  for (const Case& c : cases) {
    auto watch = watch_of();
    c.change();
    EXPECT_EQ(watch->Changed(), c.changed) << c.name;
  }
  auto limited = FolderWatch::Start(0);
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_FALSE(limited->Add(fd)) << "past the cap";
  ::close(fd);
}

}  // namespace
}  // namespace vusk::knowledgeindex

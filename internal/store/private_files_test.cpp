#include "internal/store/private_files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"

namespace vusk::store {
namespace {

namespace fs = std::filesystem;
using vusk::testing::ReadFile;
using vusk::testing::TempDir;

int TempsIn(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind(".t.", 0) == 0;
  return n;
}

// One writer of AFullDiskIsAnErrorAndTheOldFileStaysWhole: replaces <path> with 64 KiB while the
// file size limit allows 4 KiB, as a full disk would refuse it. Exit 0: the write was refused
// as an error at the write step; 1: it claimed success; 2: any other outcome.
TEST(PrivateFilesJob, ChildJobReplaceUnderASizeLimit) {
  auto args = vusk::testing::ChildJobArgs("replace-limited");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  if (args->at(1) == "ignore") ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {4096, 4096};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
  ReplaceStep step = ReplaceStep::kDir;
  auto s = ReplacePrivateFile(args->at(0), std::string(64 * 1024, 'n'), ".t.", &step);
  ::_exit(s.ok() ? 1 : step == ReplaceStep::kWrite ? 0 : 2);
}

TEST(PrivateFiles, AFullDiskIsAnErrorAndTheOldFileStaysWhole) {
  TempDir tmp;
  const std::string path = (tmp / "会话.jsonl").string();
  ASSERT_TRUE(ReplacePrivateFile(path, "old\n", ".t.").ok());
  // Refused with an error (the signal ignored), or killed in the middle of the write.
  for (const std::string mode : {"ignore", "die"}) {
    int status = 0;
    ASSERT_TRUE(vusk::testing::WaitChild(
        vusk::testing::StartChildJob({"PrivateFilesJob.ChildJobReplaceUnderASizeLimit", "replace-limited", {path, mode}}),
        &status));
    if (mode == "ignore") {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(TempsIn(tmp.path()), 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    }
    EXPECT_EQ(ReadFile(path), "old\n") << mode;
  }
  ASSERT_TRUE(ReplacePrivateFile(path, "new\n", ".t.").ok());
  EXPECT_EQ(ReadFile(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PrivateFiles, WhatStandsWhereAFileOfOursGoesIsRefusedNotRead) {
  TempDir tmp;
  fs::create_directory(tmp / "dir.json");
  ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp / "zero.json");
  tmp.Write("plain", "x");
  struct Case {
    std::string name;
    bool replaces;  // a link or FIFO is replaced by the rename, never written through
  };
  const Case cases[] = {{"dir.json", false}, {"plain/child.json", false}, {"fifo.json", true}, {"zero.json", true}};
  for (const Case& c : cases) {
    const std::string path = (tmp / c.name).string();
    if (c.name != "plain/child.json") EXPECT_FALSE(ReadPrivateFile(path).ok()) << c.name;
    EXPECT_EQ(ReplacePrivateFile(path, "{}", ".t.").ok(), c.replaces) << c.name;
  }
  EXPECT_EQ(ReadPrivateFile((tmp / "zero.json").string()).value_or("?"), "{}");
  EXPECT_EQ(ReadFile(tmp / "plain"), "x");
  EXPECT_TRUE(fs::is_directory(tmp / "dir.json"));
  EXPECT_EQ(TempsIn(tmp.path()), 0);
  tmp.Write("big", "12345");
  EXPECT_FALSE(ReadPrivateFile((tmp / "big").string(), 4).ok());
  EXPECT_EQ(ReadPrivateFile((tmp / "big").string(), 5).value_or("?"), "12345");
}

TEST(PrivateFiles, AFileReplacedOftenIsReadWholeEachTimeAndNothingBesideItIsWrittenThrough) {
  TempDir tmp;
  const std::string path = (tmp / "会话.draft.json").string();
  const std::string spare = (tmp / (".t." + std::to_string(::getpid()) + ".会话.draft.json.tmp")).string();
  // A link planted where the spare goes points outside: it is never written through.
  tmp.Write("outside", "keep");
  fs::create_symlink(tmp / "outside", spare);
  ino_t first = 0;
  const std::string texts[] = {"a long first answer", "short", "", "a longer answer than any before it"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    ASSERT_TRUE(ReplacePrivateFileOften(path, texts[i], ".t.").ok()) << i;
    EXPECT_EQ(ReadPrivateFile(path).value_or("?"), texts[i]) << i;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // From the second write on, the file and its spare trade places instead of new files made.
    if (i == 1) first = st.st_ino;
    if (i == 3) EXPECT_EQ(st.st_ino, first);
  }
  EXPECT_EQ(ReadFile(tmp / "outside"), "keep");
  ASSERT_TRUE(RemoveSpareOf(path, ".t.").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(spare)));
  EXPECT_EQ(TempsIn(tmp.path()), 0);
  // What stands at the file's own name is treated as by ReplacePrivateFile.
  fs::create_directory(tmp / "dir.json");
  ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp / "zero.json");
  EXPECT_FALSE(ReplacePrivateFileOften((tmp / "dir.json").string(), "{}", ".t.").ok());
  for (const char* name : {"fifo.json", "zero.json"}) {
    ASSERT_TRUE(ReplacePrivateFileOften((tmp / name).string(), "{}", ".t.").ok()) << name;
    EXPECT_EQ(ReadPrivateFile((tmp / name).string()).value_or("?"), "{}") << name;
  }
  EXPECT_TRUE(fs::is_directory(tmp / "dir.json"));
}

}  // namespace
}  // namespace vusk::store

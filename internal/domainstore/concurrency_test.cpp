#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/domainstore/domainstore.h"
#include "internal/domainstore/private_files.h"
#include "internal/domainstore/store_test_support.h"
#include "tests/support/child_job.h"
#include "tests/support/wait.h"

namespace vusk::domainstore {
namespace {

namespace fs = std::filesystem;
using testing::CaseSpec;
using testing::DomainDir;
using testing::ModeOf;

// Read the counter, write counter+1 if nobody else wrote meanwhile; retry on conflict and on a
// read that raced with the other writer's publication. Returns the number of other failures.
int Increment(const std::string& path, int times) {
  auto opened = Open(path, CaseSpec());
  if (!opened.ok()) return times;
  int failures = 0;
  for (int done = 0; done < times;) {
    auto snap = opened->Snapshot();
    if (!snap.ok()) {
      if (snap.error().Has(kMediumChangedCode)) continue;
      return failures + times - done;
    }
    const auto& notes = snap->Tables.at("notes");
    int64_t value = 0;
    if (!notes.empty()) value = json::Parse(notes.front().Value)->get<int64_t>();
    auto rev = opened->ApplyIfRevision(snap->Revision,
                                       {Mutation::Put("notes", "counter", value + 1)});
    if (rev.ok()) {
      ++done;
    } else if (!rev.error().Has(kRevisionConflictCode)) {
      ++failures;
      ++done;
    }
  }
  return failures;
}

using DomainConcurrencyTest = DomainDir;

constexpr int kWaitMillis =
    static_cast<int>(std::chrono::milliseconds(vusk::testing::kProcessWait).count());

// One of the writers of TwoProcessesIncrementWithoutLosingAChange.
TEST(DomainConcurrencyJob, ChildJobIncrement) {
  auto args = vusk::testing::ChildJobArgs("increment");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  vusk::testing::ChildJobAtStartLine();
  ::_exit(Increment(args->at(0), 200) == 0 ? 0 : 1);
}

TEST_F(DomainConcurrencyTest, TwoProcessesIncrementWithoutLosingAChange) {
  const std::string path = FilePath();
  EXPECT_TRUE(vusk::testing::RunChildJobs(2, {"DomainConcurrencyJob.ChildJobIncrement", "increment", {path}}));

  Store store = OpenStore();
  auto snap = store.Snapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  EXPECT_EQ(snap->Revision, 400u);
  json::Value counter;
  ASSERT_TRUE(*store.Get("notes", "counter", &counter));
  EXPECT_EQ(counter, 400);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(testing::TempFilesIn(dir_), 0);

  // The same file stays guarded against planted links afterwards.
  fs::rename(path + ".lock", path + ".lock.old");
  fs::create_symlink(path + ".lock.old", path + ".lock");
  auto via_lock = store.Apply({Mutation::Put("notes", "counter", 0)});
  ASSERT_FALSE(via_lock.ok());
  EXPECT_EQ(via_lock.error().Text(), "domain mutation lock is not a regular file");
  fs::remove(path + ".lock");
  fs::rename(path + ".lock.old", path + ".lock");

  fs::rename(dir_, tmp_.path() / "moved");
  fs::create_directory_symlink(tmp_.path() / "moved", dir_);
  auto via_ancestor = store.Apply({Mutation::Put("notes", "counter", 0)});
  ASSERT_FALSE(via_ancestor.ok());
  EXPECT_EQ(via_ancestor.error().Text(), "domain ancestor changed: " + dir_.string());
  EXPECT_NE(vusk::testing::ReadFile(tmp_.path() / "moved/case.json").find("\"counter\": 400"),
            std::string::npos);
}

// Another program that publishes as fast as it can until it is killed.
TEST(DomainConcurrencyJob, ChildJobKeepPublishing) {
  auto args = vusk::testing::ChildJobArgs("keep-publishing");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  auto store = Open(args->at(0), CaseSpec());
  if (!store.ok()) ::_exit(2);
  for (int64_t n = 0;; ++n) (void)store->Apply({Mutation::Put("notes", "counter", n)});
}

TEST_F(DomainConcurrencyTest, AReaderIsNotRefusedWhileAnotherProgramKeepsPublishing) {
  // Each publication replaces the file; a read that opened the old one finds another file at
  // the path afterwards. Every open and every snapshot here would meet that now and then.
  const std::string path = FilePath();
  ASSERT_TRUE(OpenStore().Apply({Mutation::Put("notes", "counter", 0)}).ok());
  const pid_t writer = vusk::testing::StartChildJob({"DomainConcurrencyJob.ChildJobKeepPublishing", "keep-publishing", {path}});
  ASSERT_GT(writer, 0);
  Store watcher = OpenStore();
  ASSERT_TRUE(vusk::testing::WaitUntil(
      [&] {
        auto snap = watcher.Snapshot();
        return snap.ok() && snap->Revision >= 20;
      },
      std::chrono::seconds(20)));
  int refused = 0;
  std::string first;
  for (int i = 0; i < 300; ++i) {
    auto opened = Open(path, CaseSpec());
    auto snap = opened.ok() ? opened->Snapshot() : Result<StoreSnapshot>(opened.error());
    if (!snap.ok() && refused++ == 0) first = snap.error().Text();
  }
  ::kill(writer, SIGKILL);
  ASSERT_TRUE(vusk::testing::WaitChild(writer, nullptr));
  EXPECT_EQ(refused, 0) << first;
}

TEST_F(DomainConcurrencyTest, StoresOfOnePathShareTheirMutexAcrossThreads) {
  const std::string path = FilePath();
  int failures[3] = {0, 0, 0};
  {
    std::jthread a([&] { failures[0] = Increment(path, 60); });
    std::jthread b([&] { failures[1] = Increment(path, 60); });
    std::jthread c([&] { failures[2] = Increment(path, 60); });
  }
  EXPECT_EQ(failures[0] + failures[1] + failures[2], 0);
  Store store = OpenStore();
  auto snap = store.Snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->Revision, 180u);
}

TEST_F(DomainConcurrencyTest, AWriterThatNeverLetsGoOfTheLockFailsTheOthersInsteadOfHangingThem) {
  const std::string path = FilePath();
  Store store = OpenStore();
  ASSERT_TRUE(store.Apply({Mutation::Put("notes", "counter", 1)}).ok());
  // Another open of the lock file stands for a writer that hangs or was stopped holding it.
  const int holder = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  SetDomainLockWaitForTesting(std::chrono::milliseconds(50));
  auto held = store.Apply({Mutation::Put("notes", "counter", 2)});
  auto held_if = store.ApplyIfRevision(1, {Mutation::Put("notes", "counter", 3)});
  ::close(holder);
  auto after = store.Apply({Mutation::Put("notes", "counter", 4)});
  SetDomainLockWaitForTesting(kDomainLockWait);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().Text(), "lock domain mutation: held by another writer for more than 50ms");
  ASSERT_FALSE(held_if.ok());
  EXPECT_FALSE(held_if.error().Has(kRevisionConflictCode));
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(*after, 2u);
  json::Value counter;
  ASSERT_TRUE(*store.Get("notes", "counter", &counter));
  EXPECT_EQ(counter, 4);
}

// The writer of AFullDiskFailsTheChangeAndKeepsTheOldFile: publishes a record of 256 KiB while
// the file size limit allows 64 KiB (the signal ignored, so the write fails as on a full disk).
// Exit 0: refused as an error that says nothing was published; 1: reported as done; 2: other.
TEST(DomainConcurrencyJob, ChildJobApplyOnAFullDisk) {
  auto args = vusk::testing::ChildJobArgs("apply-full-disk");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  ::signal(SIGXFSZ, SIG_IGN);
  auto store = Open(args->at(0), CaseSpec());
  if (!store.ok()) ::_exit(2);
  struct rlimit limit {64 * 1024, 64 * 1024};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
  auto rev = store->Apply({Mutation::Put("cases", "big", json::Value{{"title", std::string(256 * 1024, 'x')}})});
  ::_exit(rev.ok() ? 1 : rev.error().Has(kPublishedCode) ? 2 : 0);
}

TEST_F(DomainConcurrencyTest, AFullDiskFailsTheChangeAndKeepsTheOldFile) {
  Store store = OpenStore();
  ASSERT_TRUE(store.Apply({Mutation::Put("cases", "a", json::Value{{"title", "原告"}})}).ok());
  const std::string before = ReadFile();
  int status = 0;
  ASSERT_TRUE(vusk::testing::WaitChild(
      vusk::testing::StartChildJob({"DomainConcurrencyJob.ChildJobApplyOnAFullDisk", "apply-full-disk", {FilePath()}}),
      &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile(), before);
  EXPECT_EQ(testing::TempFilesIn(dir_), 0);
  auto snap = store.Snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->Revision, 1u);
}

// Leftovers stand for at least a minute before a sweep takes them; the test lets that minute
// pass by moving their times back.
void AgeTemporaries(const fs::path& dir, std::string_view prefix) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= 120;
    ts[1] = ts[0];
    utimensat(AT_FDCWD, e.path().c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
}

// The writer of WritersKilledMidWriteLeaveWholeFilesAndNoLastingTemporaries: publishes large
// records until it is killed, telling the test on descriptor 3 each time a publication is about
// to write its temporary file.
TEST(DomainConcurrencyJob, ChildJobWriteForEver) {
  auto args = vusk::testing::ChildJobArgs("write-for-ever");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  auto store = Open(args->at(0), CaseSpec());
  if (!store.ok()) _exit(1);
  store->SetBeforePublish([] { (void)!write(3, "w", 1); });
  const std::string title(64 * 1024, 'x');
  for (int i = 0;; ++i) {
    json::Value record{{"title", title}, {"n", i}};
    (void)store->Apply({Mutation::Put("cases", "c" + std::to_string(i % 3), record)});
  }
}

TEST_F(DomainConcurrencyTest, WritersKilledMidWriteLeaveWholeFilesAndNoLastingTemporaries) {
  const std::string path = FilePath();
  const std::string title(64 * 1024, 'x');
  unsigned seed = 20240601;
  int seen_left = 0;
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = vusk::testing::StartChildJob(
        {"DomainConcurrencyJob.ChildJobWriteForEver", "write-for-ever", {path}, ready[1]});
    ASSERT_GT(child, 0);
    close(ready[1]);
    // Killed a random moment after a publication began writing, some rounds later than others.
    char c;
    bool told = true;
    for (int writes = 1 + round % 3; told && writes > 0; --writes) {
      pollfd p{ready[0], POLLIN, 0};
      told = poll(&p, 1, kWaitMillis) == 1 && read(ready[0], &c, 1) == 1;
    }
    usleep(static_cast<useconds_t>(rand_r(&seed) % 3000));
    kill(child, SIGKILL);
    close(ready[0]);
    int status = 0;
    ASSERT_TRUE(vusk::testing::WaitChild(child, &status));
    ASSERT_TRUE(told) << "round " << round << ": the writer never began a publication";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed: " << status;
    Store store = OpenStore();
    auto snap = store.Snapshot();
    ASSERT_TRUE(snap.ok()) << "round " << round << ": " << snap.error().Text();
    for (const auto& rec : snap->Tables.at("cases")) EXPECT_EQ(json::Parse(rec.Value)->at("title"), title);
    seen_left += testing::TempFilesIn(dir_);
  }
  AgeTemporaries(dir_, ".domain-");
  Store store = OpenStore();
  EXPECT_LE(testing::TempFilesIn(dir_), 1) << seen_left << " temporaries were seen between the kills";
  EXPECT_EQ(ModeOf(path), 0600u);
}

}  // namespace
}  // namespace vusk::domainstore

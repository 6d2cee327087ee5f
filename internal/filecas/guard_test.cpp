/*
 * Runs the guard on real files in the fixture's folder, compares whole result texts, and then
 * looks at the disk for content, permissions, links and leftover `.halvane-cas-` copies. Read with
 * a context plays the read tool and records an observation, while Read with a bare name just
 * returns the text. Write and Overwrite change the disk behind the tracker's back, so the order of
 * these helpers before a guarded call decides which verdict a test gets. The write that the kernel
 * kills runs in a child process, and the tests near the end use threads to check locking.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/filecas/filecas.h"
#include "internal/filecas/test_helpers.h"
#include "tests/support/child_job.h"

namespace vusk::filecas {
namespace {

namespace fs = std::filesystem;

const char kNotRead[] =
    "FS_NOT_OBSERVED: %s exists but has not been read in this session; read_file it before "
    "changing it";

// Fills in the first `%s`. The text must contain one: without it `find` gives npos and `replace`
// throws, which is why callers keep plain "ok" away from here.
std::string Format(std::string format, const std::string& path) {
  format.replace(format.find("%s"), 2, path);
  return format;
}

using GuardTest = GuardFixture;

TEST_F(GuardTest, NewFileNeedsNoReadAndCanBeWrittenAgain) {
  const std::string path = P("new.txt");
  ASSERT_EQ(TextOf(GuardedWrite(ctx_, path, "one\n", 0644)), "ok");
  // Passes without a read in between because the first committed write recorded its own result as
  // the observed version.
  ASSERT_EQ(TextOf(GuardedWrite(ctx_, path, "two\n", 0644)), "ok");
  EXPECT_EQ(Read("new.txt"), "two\n");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(CountWithPrefix(".halvane-cas-"), 0);
}

// The writer of AWriteKilledHalfWayLeavesTheFileWholeAndNoLastingCopy: writes 256 KiB to <path>
// while the file size limit allows 64 KiB, so the kernel kills it in the middle of the write.
TEST(GuardJob, ChildJobWriteUnderASizeLimit) {
  auto args = vusk::testing::ChildJobArgs("write-limited");
  // In an ordinary run of the test program there are no job arguments, so this body is skipped and
  // the size limit below never touches the other tests.
  if (!args) GTEST_SKIP() << "runs only as a child job";
  // The limit holds for the whole process, hence the child. Going past it raises SIGXFSZ, whose
  // default action ends the process.
  struct rlimit limit {64 * 1024, 64 * 1024};
  // Exit codes 2 and 0 are both normal exits, so the parent's check for a signal fails if the
  // limit could not be set or the write was not cut.
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
  (void)GuardedWrite({}, args->at(0), std::string(256 * 1024, 'n'), 0644);
  _exit(0);
}

TEST_F(GuardTest, AWriteKilledHalfWayLeavesTheFileWholeAndNoLastingCopy) {
  const std::string path = Write("合同.txt", "old\n");
  int status = 0;
  // The child gets the path as its first job argument and writes with an empty context, so the
  // parent's tracker learns nothing from it.
  ASSERT_TRUE(vusk::testing::WaitChild(
      vusk::testing::StartChildJob({"GuardJob.ChildJobWriteUnderASizeLimit", "write-limited", {path}}), &status));
  // Proves that the write was really cut by the size limit; without this the unchanged text below
  // could come from a child that never got as far as writing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(Read("合同.txt"), "old\n");
  ASSERT_EQ(CountWithPrefix(".halvane-cas-"), 1) << "the cut copy is left by the killed writer";
  // Once it is old enough to be nobody's write in progress, the next write in its folder takes
  // the half copy of the document away.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path().filename().string().rfind(".halvane-cas-", 0) != 0) continue;
    // Moves both times back by 3600 seconds instead of waiting an hour. AT_SYMLINK_NOFOLLOW makes
    // the call act on the directory entry itself.
    struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Needed because the file exists and this session has not read it yet; the write below would
  // otherwise be refused before reaching the leftover copy.
  Read(ctx_, path);
  ASSERT_EQ(TextOf(GuardedWrite(ctx_, path, "new\n", 0644)), "ok");
  EXPECT_EQ(Read("合同.txt"), "new\n");
  EXPECT_EQ(CountWithPrefix(".halvane-cas-"), 0);
}

TEST_F(GuardTest, WriteOfNeverReadFileIsRefused) {
  const std::string path = Write("old.txt", "original\n");
  Status status = GuardedWrite(ctx_, path, "changed\n", 0644);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), Format(kNotRead, path));
  // The code is carried by the error as well as standing in its text, so callers can test for it
  // without parsing the sentence.
  EXPECT_TRUE(status.error().Has(kNotObservedCode));
  EXPECT_EQ(Read("old.txt"), "original\n");
  EXPECT_EQ(CountWithPrefix(".halvane-cas-"), 0);
}

TEST_F(GuardTest, WriteAfterChangeBehindTheTrackerIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  // Both changes must keep the file's inode. A replaced file would have a new key without an
  // entry, and the refusal would be the not-read one instead of the conflict expected here.
  const Case cases[] = {
      {"other content", [](const std::string& p) { Overwrite(p, "theirs\n"); }},
      {"same content, new time",
       [](const std::string& p) {
         // Sets the modification time to 1000 seconds after the epoch and leaves the bytes alone.
         // Hash, size and mode still match, so the conflict comes from the `mtime` part of the
         // version.
         struct timespec times[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    const std::string path = Write(std::string(c.name) + ".txt", "mine\n");
    Read(ctx_, path);
    c.change(path);
    Status status = GuardedWrite(ctx_, path, "edited\n", 0644);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().Text(),
              "FS_VERSION_CONFLICT: " + path +
                  " changed since it was read; read_file it again and reapply the edit")
        << c.name;
    EXPECT_TRUE(status.error().Has(kVersionConflictCode));
    // The surviving text differs by case, "theirs" or "mine", so the check is merely that the
    // refused edit did not land.
    EXPECT_NE(testing::ReadFile(path), "edited\n") << c.name;
  }
}

TEST_F(GuardTest, ReadThenWriteManyTimes) {
  const std::string path = Write("doc.txt", "v0\n");
  // Must come before the read: the mode is part of the version, and a later chmod would turn the
  // first write into a conflict.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  Read(ctx_, path);
  for (int i = 1; i <= 3; ++i) {
    // One read carries all three writes, since each commit leaves its own version in the tracker
    // for the next round. The 0644 passed here has no effect on the existing 0600 file.
    ASSERT_EQ(TextOf(GuardedWrite(ctx_, path, "v" + std::to_string(i) + "\n", 0644)), "ok");
  }
  EXPECT_EQ(Read("doc.txt"), "v3\n");
  EXPECT_EQ(ModeOf(path), 0600u);  // an existing file keeps its permissions
  EXPECT_EQ(TextOf(VerifyObserved(ctx_, path)), "ok");
}

TEST_F(GuardTest, PermissionsOfNewFiles) {
  struct Case {
    uint32_t perm;
    uint32_t want;
  };
  // The last case shows that a permission of 0 yields 0644 rather than an unreadable file.
  for (const Case c : {Case{0644, 0644}, Case{0600, 0600}, Case{0, 0644}}) {
    // The name uses the decimal value, so 0644 gives "perm420" and 0600 gives "perm384". Separate
    // names matter because the permission counts just for files that do not exist yet.
    const std::string path = P("perm" + std::to_string(c.perm));
    ASSERT_EQ(TextOf(GuardedWrite(ctx_, path, "x", c.perm)), "ok");
    EXPECT_EQ(ModeOf(path), c.want) << c.perm;
  }
}

TEST_F(GuardTest, FileCreatedWhereAbsenceWasReadCountsAsNotRead) {
  const std::string path = P("later.txt");
  // This entry is stored under an "absent:" key. The file created next has a "file:" key, so the
  // lookup finds nothing and the verdict is "not read" instead of "expected absent".
  Read(ctx_, path);  // observed as absent
  Write("later.txt", "someone else\n");
  Status status = GuardedWrite(ctx_, path, "mine\n", 0644);
  EXPECT_EQ(TextOf(status), Format(kNotRead, path));
  EXPECT_EQ(Read("later.txt"), "someone else\n");
}

TEST_F(GuardTest, FileDeletedAfterReadIsAConflict) {
  const std::string path = Write("gone.txt", "x\n");
  Read(ctx_, path);
  fs::remove(path);
  // What is there now is known only by its absent key, which has no entry: a move that needs
  // the read source is refused, while a plain write of the path creates the file anew.
  Status status = GuardedMutationStates(ctx_, {Requirement{path, true, false}},
                                        [](const std::vector<State>&) { return Ok(); });
  // The deletion changed the key from "file:" to "absent:", so the entry made by the read is not
  // found under the key looked up now.
  EXPECT_EQ(TextOf(status), Format(kNotRead, path));
  // With nothing at the path and no flag set, no observation is asked for and the write goes
  // through as a new file.
  EXPECT_EQ(TextOf(GuardedWrite(ctx_, path, "again\n", 0644)), "ok");
}

TEST_F(GuardTest, RequirementDecisions) {
  struct Case {
    const char* name;
    bool exists_at_read;    // the file existed when it was read
    bool observed;          // the read tool observed it
    bool exists_now;        // a file is there at mutation time
    bool require_observed;
    bool require_absent;
    std::string want;       // %s is the path
  };
  // A row with `exists_at_read` set needs `exists_now` set too, because no step in the loop
  // removes a file.
  const Case cases[] = {
      {"absent required, file there", true, true, true, false, true,
       "FS_EXPECTED_ABSENT: %s exists; choose a new destination or read it before replacing it"},
      {"absent required, nothing there", false, false, false, false, true, "ok"},
      {"observed required, never read, nothing there", false, false, false, true, false,
       kNotRead},
      {"observed required, read as absent, nothing there", false, true, false, true, false,
       "FS_NOT_OBSERVED: %s has not been observed as an existing file"},
      {"read as absent, file appeared", false, true, true, true, false,
       kNotRead},  // the new file's identity has no entry
      {"observed required, read and unchanged", true, true, true, true, false, "ok"},
      {"neither flag, nothing there, never read", false, false, false, false, false, "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh tracker and a numbered path for each row keep one row's observations and files out
    // of the next.
    auto tracker = NewTracker();
    auto ctx = WithTracker({}, tracker);
    const std::string path = P("req" + std::to_string(n++) + ".txt");
    if (c.exists_at_read) Write(fs::path(path).filename().string(), "x\n");
    if (c.observed) Read(ctx, path);
    // Comes after the read on purpose, so that the file appears between observation and mutation.
    if (c.exists_now && !c.exists_at_read) Write(fs::path(path).filename().string(), "new\n");
    bool ran = false;
    Status status = GuardedMutationStates(
        ctx, {Requirement{path, c.require_observed, c.require_absent}},
        [&](const std::vector<State>& states) {
          ran = true;
          // The context has no roots, but its tracker is enough for the callback to receive one
          // state per requirement.
          EXPECT_EQ(states.size(), 1u);
          return Ok();
        });
    std::string want = c.want == "ok" ? "ok" : Format(c.want, path);
    EXPECT_EQ(TextOf(status), want) << c.name;
    // Ties the callback to the verdict: it ran when the result is ok and did not run when the
    // guard refused.
    EXPECT_EQ(ran, status.ok()) << c.name;
  }
}

TEST_F(GuardTest, VerifyObserved) {
  const std::string path = Write("v.txt", "x\n");
  EXPECT_EQ(TextOf(VerifyObserved({}, path)), "ok");  // no tracker, nothing to verify
  // VerifyObserved has its own, shorter sentences; the codes are the same as those of the guarded
  // mutation.
  EXPECT_EQ(TextOf(VerifyObserved(ctx_, path)),
            "FS_NOT_OBSERVED: " + path + " has not been read as an existing file");
  Read(ctx_, path);
  EXPECT_EQ(TextOf(VerifyObserved(ctx_, path)), "ok");
  // A new time alone makes the version differ, although the content is still what was read.
  struct timespec times[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(TextOf(VerifyObserved(ctx_, path)),
            "FS_VERSION_CONFLICT: " + path + " changed since it was read");
}

TEST_F(GuardTest, SnapshotForms) {
  const std::string path = Write("abc.txt", "abc");
  // Set before both the stat and the snapshot, so the expected mode does not depend on the umask
  // of the test run.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  auto state = Snapshot(path);
  ASSERT_TRUE(state.ok()) << state.error().Text();
  EXPECT_EQ(state->Key, "file:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  EXPECT_EQ(state->Path, path);
  EXPECT_TRUE(state->Exists);
  EXPECT_EQ(state->Mode, 0640u);
  // Nanoseconds since the epoch: 2 seconds and 5 nanoseconds would give 2000000005. The 64-bit
  // cast comes before the multiplication to keep it from overflowing a narrower time type.
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  EXPECT_EQ(state->Version,
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad;size:3;"
            "mode:640;mtime:" + std::to_string(mtime));
  struct stat dir_st {};
  ASSERT_EQ(stat(dir_.path().c_str(), &dir_st), 0);
  const std::string dir_key =
      "file:" + std::to_string(dir_st.st_dev) + ":" + std::to_string(dir_st.st_ino);
  EXPECT_EQ(state->ParentKey, dir_key);

  // Absent names: keyed under the deepest existing folder, in lower case.
  auto absent = Snapshot(P("Missing.TXT"));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->Exists);
  EXPECT_EQ(absent->Key, "absent:" + dir_key + ":missing.txt");
  EXPECT_EQ(absent->Version, "");
  EXPECT_EQ(absent->Mode, 0u);
  // Two spellings that differ in case share one key while nothing exists there, so creating either
  // name takes the same lock.
  EXPECT_EQ(Snapshot(P("missing.txt"))->Key, absent->Key);
}

TEST_F(GuardTest, SnapshotFailures) {
  fs::create_directories(dir_ / "folder");
  const std::string missing_dir = P("nowhere");
  struct Case {
    const char* name;
    GuardContext ctx;
    std::string path;
    std::string want;
  };
  // The same failure reads differently by context: with a tracker the guard puts "snapshot <path>:
  // " in front, without one the bare snapshot error comes through.
  const Case cases[] = {
      {"missing folder with tracker", ctx_, missing_dir + "/a.txt",
       "snapshot " + missing_dir + "/a.txt: stat " + missing_dir + ": no such file or directory"},
      {"missing folder without tracker", {}, missing_dir + "/a.txt",
       "stat " + missing_dir + ": no such file or directory"},
      {"a folder at the path", ctx_, P("folder"),
       "snapshot " + P("folder") + ": " + P("folder") + " is not a regular file"},
  };
  for (const auto& c : cases) {
    // None of these paths was read first. The snapshot fails before the tracker is asked, so the
    // errors carry no refusal code.
    EXPECT_EQ(TextOf(GuardedWrite(c.ctx, c.path, "x", 0644)), c.want) << c.name;
  }
}

TEST_F(GuardTest, WritesThroughSymbolicLinks) {
  fs::create_directories(dir_ / "real");
  const std::string target = Write("real/target.txt", "before\n");
  fs::create_symlink(target, dir_ / "link.txt");
  // The state of a linked path is the target's.
  auto state = Snapshot(P("link.txt"));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->Path, target);
  // Records the entry under the target's key. The write through the link resolves to the same key
  // and therefore finds it.
  Observe(ctx_, *state);
  ASSERT_EQ(TextOf(GuardedWrite(ctx_, P("link.txt"), "after\n", 0644)), "ok");
  EXPECT_EQ(Read("real/target.txt"), "after\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));

  // A link to a missing file counts as absent; with a tracker the no-replace commit refuses it.
  fs::create_symlink(P("real/none.txt"), dir_ / "dangling.txt");
  // The snapshot reports absence, so the requirement check lets the write pass; the refusal comes
  // at commit, where the link itself already occupies the name.
  EXPECT_EQ(TextOf(GuardedWrite(ctx_, P("dangling.txt"), "x", 0644)),
            "FS_EXPECTED_ABSENT: " + P("dangling.txt") + " was created concurrently");
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.txt"));
  EXPECT_EQ(CountWithPrefix(".halvane-cas-"), 0);
  // Without tracker and roots the rename replaces the link by a regular file.
  ASSERT_EQ(TextOf(GuardedWrite({}, P("dangling.txt"), "x", 0644)), "ok");
  EXPECT_FALSE(fs::is_symlink(dir_ / "dangling.txt"));
  // The write took the place of the link and did not follow it, so the missing target was not
  // created.
  EXPECT_FALSE(fs::exists(dir_ / "real/none.txt"));
}

TEST_F(GuardTest, AllowedRoots) {
  fs::create_directories(dir_ / "work/sub");
  fs::create_directories(dir_ / "other");
  fs::create_symlink(dir_ / "work", dir_ / "worklink");
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::string path;
    bool allowed;
  };
  // Roots are compared as given with the canonical path, by whole components. "workshop.txt" is
  // not inside "work", a trailing slash does no harm, and a root spelled through a link or
  // relatively matches nothing, because the canonical path is absolute and has its links resolved.
  const Case cases[] = {
      {"inside the root", {P("work")}, P("work/sub/a.txt"), true},
      {"the second root", {P("other"), P("work/")}, P("work/a.txt"), true},
      {"outside", {P("work")}, P("other/a.txt"), false},
      {"sibling with the root as prefix", {P("work")}, P("workshop.txt"), false},
      {"root spelled through a link", {P("worklink")}, P("worklink/a.txt"), false},
      {"relative root", {"work"}, P("work/a.txt"), false},
  };
  for (const auto& c : cases) {
    auto ctx = WithAllowedRoots(ctx_, c.roots);
    Status status = GuardedWrite(ctx, c.path, "x", 0644);
    if (c.allowed) {
      EXPECT_EQ(TextOf(status), "ok") << c.name;
      continue;
    }
    // The message names the resolved path: for the "worklink" row that is the file under "work".
    // Snapshot itself knows no roots and so succeeds outside them.
    auto canonical = Snapshot(c.path);
    ASSERT_TRUE(canonical.ok());
    EXPECT_EQ(TextOf(status), "FS_VERSION_CONFLICT: canonical write target \"" +
                                  canonical->Path + "\" escaped its allowed roots")
        << c.name;
  }
  // Without a tracker the roots still apply, and the mutation gets the states.
  auto roots_only = WithAllowedRoots({}, {P("work")});
  size_t seen = 0;
  ASSERT_EQ(TextOf(GuardedMutationStates(roots_only, {Requirement{P("work/b.txt")}},
                                         [&](const std::vector<State>& s) {
                                           seen = s.size();
                                           return Ok();
                                         })),
            "ok");
  EXPECT_EQ(seen, 1u);
  // `seen` still holds 1 from the call above, so the 0 checked below also proves that the callback
  // ran.
  ASSERT_EQ(TextOf(GuardedMutationStates({}, {Requirement{P("work/b.txt")}},
                                         [&](const std::vector<State>& s) {
                                           seen = s.size();
                                           return Ok();
                                         })),
            "ok");
  EXPECT_EQ(seen, 0u);
}

// The link and its target resolve to one identity, so the list of keys to lock holds the same key
// twice. The lock table has to take it once, or the call would wait for itself.
TEST_F(GuardTest, TwoRequirementsOnOneFileLockOnce) {
  const std::string path = Write("same.txt", "x\n");
  fs::create_symlink(path, dir_ / "alias.txt");
  Read(ctx_, path);
  std::vector<State> got;
  Status status = GuardedMutationStates(
      ctx_, {Requirement{path, true, false}, Requirement{P("alias.txt"), true, false}},
      [&](const std::vector<State>& states) {
        got = states;
        return Ok();
      });
  ASSERT_EQ(TextOf(status), "ok");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Key, got[1].Key);
}

// The callback's error comes back unchanged, and the entry survives because the tracker forgets
// keys after a successful mutation, not before it.
TEST_F(GuardTest, FailedMutationKeepsTheTracker) {
  const std::string path = Write("keep.txt", "x\n");
  Read(ctx_, path);
  Status status = GuardedMutationStates(ctx_, {Requirement{path, true, false}},
                                        [](const std::vector<State>&) {
                                          return Status(Error::New("disk on fire"));
                                        });
  EXPECT_EQ(TextOf(status), "disk on fire");
  EXPECT_EQ(TextOf(VerifyObserved(ctx_, path)), "ok");
}

// A regular file that gives more than the size it had when its version was taken is changed
// and is not read on. Kernel files that say they are empty are read up to a cap: /proc/self/
// status has a version, /proc/self/pagemap (hundreds of gigabytes, as a file that keeps growing
// would give) is refused.
TEST_F(GuardTest, AFileLongerThanItsSizeIsNotReadOn) {
  EXPECT_TRUE(Snapshot("/proc/self/status").ok());
  EXPECT_FALSE(Snapshot("/proc/self/pagemap").ok());
}

TEST_F(GuardTest, SessionsWritingOneFileAreSerialised) {
  const std::string path = Write("shared.txt", std::string(4096, '0'));
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::atomic<int> committed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // With a shared tracker one thread's observation would replace another's, and a write
        // could pass on a version that its own thread never saw.
        auto ctx = WithTracker({}, NewTracker());  // one session per thread
        for (int r = 0; r < kRounds; ++r) {
          // Another thread may replace the file during this read; a failed snapshot merely costs
          // the round.
          auto state = Snapshot(path);
          if (!state.ok()) continue;
          Observe(ctx, *state);
          // Thread 0 writes 4096 times 'a', thread 5 writes 'f'. Any mixture of two writers would
          // show up as two different letters in the file.
          std::string body(4096, static_cast<char>('a' + t));
          Status s = GuardedWrite(ctx, path, body, 0644);
          if (s.ok()) {
            ++committed;
          } else if (!s.error().Has(kVersionConflictCode) &&
                     !s.error().Has(kNotObservedCode) &&
                     !s.error().Has(kChangedDuringReadCode)) {
            ADD_FAILURE() << s.error().Text();
          }
        }
      });
    }
  }
  // How many rounds win depends on scheduling, so the test asks for one commit at least. The
  // threads have been joined by the closing brace above, so the count is final.
  EXPECT_GT(committed.load(), 0);
  std::string final_text = Read("shared.txt");
  ASSERT_EQ(final_text.size(), 4096u);
  EXPECT_EQ(final_text, std::string(4096, final_text[0]));  // one whole version, never mixed
  EXPECT_EQ(CountWithPrefix(".halvane-cas-"), 0);
}

TEST_F(GuardTest, OverlappingMutationsDoNotDeadlock) {
  const std::string a = Write("a.txt", "a\n");
  const std::string b = Write("b.txt", "b\n");
  Read(ctx_, a);
  Read(ctx_, b);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // The two threads name the files in opposite order. If locks were taken in the order of the
  // requirements, each thread could hold one file and wait forever for the other.
  auto run = [&](const std::string& first, const std::string& second) {
    for (int i = 0; i < 50; ++i) {
      Status s = GuardedMutationStates(
          ctx_, {Requirement{first, true, false}, Requirement{second, true, false}},
          [&](const std::vector<State>&) {
            if (++inside > 1) overlapped = true;  // both files are held: nobody else may enter
            --inside;
            return Status(Error::New("no change"));  // keeps the observations for the next round
          });
      // Checked in each round, so a refusal by the guard in place of the callback's own error
      // would be noticed.
      EXPECT_EQ(TextOf(s), "no change");
    }
  };
  {
    // The surrounding block joins both threads at its end, before `overlapped` is read.
    std::jthread one(run, a, b);
    std::jthread two(run, b, a);
  }
  EXPECT_FALSE(overlapped.load());
}

TEST_F(GuardTest, ContextValues) {
  GuardContext base;
  auto [none, found] = FromContext(base);
  EXPECT_FALSE(found);
  EXPECT_EQ(none, nullptr);
  GuardContext with = WithTracker(base, tracker_);
  EXPECT_TRUE(FromContext(with).second);
  EXPECT_FALSE(FromContext(base).second);  // the given context is left as it was
  // A null tracker does not clear the one already carried; the same holds for the empty list of
  // roots below.
  EXPECT_EQ(FromContext(WithTracker(with, nullptr)).first, tracker_);
  auto rooted = WithAllowedRoots(with, {"/a"});
  EXPECT_EQ(rooted.allowed_roots(), std::vector<std::string>{"/a"});
  EXPECT_EQ(WithAllowedRoots(rooted, {}).allowed_roots(), std::vector<std::string>{"/a"});
  // Deriving `rooted` did not alter `with`, so contexts can be handed on without one call's roots
  // showing up in another's.
  EXPECT_TRUE(with.allowed_roots().empty());
}

}  // namespace
}  // namespace vusk::filecas

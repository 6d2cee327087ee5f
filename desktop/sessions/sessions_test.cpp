/*
 * Checks the session file functions against real folders, links and files in a temporary
 * directory. The first fixture tries which paths pass as sessions or as trash entries. The second
 * builds a session with its side files, moves it to the trash and back, and compares the folder
 * with a copy made beforehand, once with the trash beside it and once behind a link to /dev/shm. A
 * last test covers the titles file, with several writers at once and with a FIFO in its place.
 */
#include "desktop/sessions/sessions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/sessionfile/listing.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

class SessionPathTest : public ::testing::Test {
 protected:
  // Lays out what a path check can trip over: a real session file, a directory with a session's
  // name, a link to a file outside, a link to a folder outside, and an alias for the session
  // folder itself.
  SessionPathTest() {
    dir_ = (tmp_ / "sessions").string();
    fs::create_directories(dir_ + "/sub");
    tmp_.Write("sessions/live.jsonl", "{}\n");
    tmp_.Write("outside/secret.jsonl", "{}\n");
    fs::create_directories(tmp_ / "sessions/folder.jsonl");
    fs::create_symlink(tmp_ / "outside/secret.jsonl", dir_ + "/link.jsonl");
    fs::create_symlink(tmp_ / "outside", dir_ + "/linked");
    fs::create_symlink(dir_, tmp_ / "alias");
  }
  vusk::testing::TempDir tmp_;
  std::string dir_;
};

TEST_F(SessionPathTest, OnlySessionFilesInsideTheFolderPass) {
  const std::string d = dir_;
  const std::string outside = (tmp_ / "outside/secret.jsonl").string();
  // A row has either want_path or want_err. A file need not exist to pass, as a.jsonl shows.
  // Surrounding blanks are trimmed and ".." is worked out before the test, so "/sub/../live.jsonl"
  // passes while "../a.jsonl" does not. The suffix must match in case, and the errors quote the
  // path as it was given. In the last "linked" row neither the file nor its folder exists, so the
  // link further up has to be noticed.
  struct Case {
    std::string dir, path, want_path, want_err;
  } cases[] = {
      {d, "a.jsonl", d + "/a.jsonl", ""},
      {d, "  live.jsonl  ", d + "/live.jsonl", ""},
      {d, "sub/a.jsonl", d + "/sub/a.jsonl", ""},
      {d, d + "/sub/../live.jsonl", d + "/live.jsonl", ""},
      {d, "   ", "", "empty session path"},
      {d, "../a.jsonl", "", "session path outside session dir: ../a.jsonl"},
      {d, d, "", "not a session file: " + d},
      {d, outside, "", "session path outside session dir: " + outside},
      {d, "a.JSONL", "", "not a session file: a.JSONL"},
      {d, "a.jsonl.bak", "", "not a session file: a.jsonl.bak"},
      {d, "folder.jsonl", "", "not a session file: folder.jsonl"},
      {d, "link.jsonl", "", "session path escapes session dir: link.jsonl"},
      // Not written yet, but its folder is a link that leads out.
      {d, "linked/new.jsonl", "", "session path escapes session dir: linked/new.jsonl"},
      {d, "linked/deeper/new.jsonl", "", "session path escapes session dir: linked/deeper/new.jsonl"},
      // The folder itself reached through a link: what resolves inside its target passes.
      {(tmp_ / "alias").string(), "live.jsonl", (tmp_ / "alias/live.jsonl").string(), ""},
      {(tmp_ / "alias").string(), "fresh.jsonl", (tmp_ / "alias/fresh.jsonl").string(), ""},
  };
  for (const Case& c : cases) {
    auto got = validateSessionPath(c.dir, c.path);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().Text();
      EXPECT_EQ(got->path, c.want_path) << c.path;
      EXPECT_EQ(got->name, fs::path(c.want_path).filename().string());
    } else {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().Text(), c.want_err);
    }
  }
}

TEST_F(SessionPathTest, OnlyTheTrashFormNameOverNamePasses) {
  // The trash gives each session a folder of its own name, and the file inside must bear that name
  // again: .trash/a.jsonl/a.jsonl. The entry in the result is that folder, not the file.
  const std::string t = dir_ + "/.trash";
  struct Case {
    std::string path, want_err;
  } cases[] = {
      {t + "/a.jsonl/a.jsonl", ""},
      {t + "/a.jsonl/b.jsonl", "invalid trash session path: " + t + "/a.jsonl/b.jsonl"},
      {t + "/a.jsonl", "invalid trash session path: " + t + "/a.jsonl"},
      {dir_ + "/a.jsonl", "session path outside trash dir: " + dir_ + "/a.jsonl"},
  };
  for (const Case& c : cases) {
    auto got = validateTrashedSessionPath(dir_, c.path);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->entry, t + "/a.jsonl");
      EXPECT_EQ(got->name, "a.jsonl");
    } else {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().Text(), c.want_err);
    }
  }
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// Returns the value of std::system, so 0 means that the command ran and succeeded.
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A session with every kind of file that belongs to it, and a stranger that does not.
class SessionTrashTest : public ::testing::TestWithParam<bool> {
 protected:
  // The order matters at the end: the copy called "before" is taken last, so it holds everything
  // the tests later compare with.
  void SetUp() override {
    dir_ = (tmp_ / "sessions").string();
    const std::string s = "sessions/20260101-1200-ds.jsonl";
    tmp_.Write(s, "{\"role\":\"user\"}\n");
    tmp_.Write(s + ".meta", "{\"scope\":\"project\"}");
    tmp_.Write(s + ".auditlog", "audit\n");
    tmp_.Write(s + ".telemetry.json", "{}");
    tmp_.Write("sessions/20260101-1200-ds.goal-state.json", "{}");
    tmp_.Write("sessions/20260101-1200-ds.ckpt/0001/file.txt", "checkpoint");
    // The target is relative to the link's own folder, so the link still works after the whole
    // .ckpt folder has moved.
    fs::create_symlink("0001/file.txt", tmp_ / "sessions/20260101-1200-ds.ckpt/latest");
    tmp_.Write("sessions/20260101-1200-ds.jobs/bash-1.log", "job output");
    tmp_.Write("sessions/20260101-1200-ds.spill/out-1.txt", "spilled");
    tmp_.Write("sessions/subagents/sa_one.jsonl", "{}\n");
    tmp_.Write("sessions/subagents/sa_one.jsonl.auditlog", "sub audit\n");
    // parentSession is the session's file name without its suffix. It is what ties sa_one to this
    // session, as nothing in the subagent's own file names does.
    tmp_.Write("sessions/subagents/sa_one.meta.json",
               R"({"ref":"sa_one","parentSession":"20260101-1200-ds","status":"done"})");
    fs::permissions(tmp_ / "sessions/subagents/sa_one.meta.json", fs::perms::owner_read | fs::perms::owner_write);
    tmp_.Write("sessions/other.jsonl", "{}\n");
    session_ = dir_ + "/20260101-1200-ds.jsonl";
    // rename cannot cross file systems, so a trash on /dev/shm forces the other way of moving. The
    // process id keeps runs at the same time apart.
    if (GetParam()) {
      // The trash on another device: every move copies and removes.
      shm_ = "/dev/shm/vusk-trash-" + std::to_string(::getpid());
      fs::create_directories(shm_);
      fs::create_symlink(shm_, dir_ + "/.trash");
    }
    ASSERT_EQ(Sh("cp -a " + dir_ + " " + (tmp_ / "before").string()), 0);
  }
  void TearDown() override {
    // This folder lies outside tmp_, and removing the link in the session folder would not remove
    // what it points to.
    if (!shm_.empty()) fs::remove_all(shm_);
  }
  vusk::testing::TempDir tmp_;
  std::string dir_, session_, shm_;
};

TEST_P(SessionTrashTest, ASessionMovesIntoTheTrashAndBackByteIdentical) {
  const std::string name = "20260101-1200-ds.jsonl";
  ASSERT_TRUE(trashSessionArtifactsBeforeMove(dir_, session_, name).ok());
  const std::string entry = dir_ + "/.trash/" + name;
  for (const char* moved : {"/20260101-1200-ds.jsonl", "/20260101-1200-ds.jsonl.meta", "/20260101-1200-ds.ckpt",
                            "/20260101-1200-ds.jobs", "/20260101-1200-ds.spill", "/subagents/sa_one.meta.json"}) {
    // symlink_status looks at the link itself, so a link left behind with a missing target would
    // still be found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + moved))) << moved;
  }
  // The link must arrive as a link, not as a copy of the file it points to.
  EXPECT_TRUE(fs::is_symlink(entry + "/20260101-1200-ds.ckpt/latest"));
  EXPECT_TRUE(fs::exists(entry + "/subagents/sa_one.jsonl.auditlog"));
  EXPECT_TRUE(fs::exists(dir_ + "/other.jsonl"));
  EXPECT_EQ(listTrashedSessionFiles(dir_), std::vector<std::string>{entry + "/" + name});
  EXPECT_GT(trashedSessionDeletedAt(entry + "/" + name), 0);

  // The same name again, re-created meanwhile: the entry is taken.
  tmp_.Write("sessions/" + name, "{}\n");
  // Now both places hold the name. Trashing again must not overwrite the entry, and restoring must
  // not overwrite the live file; each call fails with its own message.
  auto twice = trashSessionArtifactsBeforeMove(dir_, session_, name);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Text(), "session already exists in trash: " + name);
  auto blocked = restoreTrashedSessionFile(dir_, entry + "/" + name);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Text(), "session already exists: " + name);
  // Clears the way, so the same restore that has just been refused can now succeed.
  fs::remove(session_);

  ASSERT_TRUE(restoreTrashedSessionFile(dir_, entry + "/" + name).ok());
  EXPECT_FALSE(fs::exists(entry));
  // diff also reports files that exist on one side only, so a lost file or a leftover both fail
  // the test. --no-dereference compares links by their targets. The trash is left out, since its
  // folder remains after the restore.
  EXPECT_EQ(Sh("diff -r --no-dereference --exclude=.trash " + (tmp_ / "before").string() + " " + dir_), 0);
}

TEST_P(SessionTrashTest, AMoveAKilledProcessLeftHalfDoneIsFinished) {
  const std::string name = "20260101-1200-ds.jsonl";
  // The mark must be there before anything moves, since it is what tells
  // reconcileDesktopCleanupPending that a move was under way.
  ASSERT_TRUE(sessionfile::MarkCleanupPending(session_, "delete").ok());
  // Killed after the first move.
  ASSERT_TRUE(movePathIfExists(session_, dir_ + "/.trash/" + name + "/" + name).ok());
  // The session file is in the trash already and its side files are still in place. The call has
  // to move those after it, write the trash metadata and clear the mark.
  ASSERT_TRUE(reconcileDesktopCleanupPending(dir_).ok());
  EXPECT_FALSE(sessionfile::IsCleanupPending(session_));
  EXPECT_FALSE(fs::exists(dir_ + "/20260101-1200-ds.ckpt"));
  EXPECT_TRUE(fs::exists(dir_ + "/.trash/" + name + "/.trash-meta.json"));
  ASSERT_TRUE(restoreTrashedSessionFile(dir_, dir_ + "/.trash/" + name + "/" + name).ok());
  // Since the copy was taken before the mark was set, this also shows that no trace of the mark
  // stays in the folder.
  EXPECT_EQ(Sh("diff -r --no-dereference --exclude=.trash " + (tmp_ / "before").string() + " " + dir_), 0);
}

INSTANTIATE_TEST_SUITE_P(Devices, SessionTrashTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TrashOnDevShm" : "SameDevice"; });

TEST(SessionTitlesTest, TitlesAreTrimmedRemovedWhenBlankAndNoChangeIsLost) {
  vusk::testing::TempDir tmp;
  const std::string dir = (tmp / "sessions").string();
  // The folder does not exist yet, so the first title has to create it.
  ASSERT_TRUE(setSessionTitle(dir, "a.jsonl", "  起诉状  ").ok());
  EXPECT_EQ(loadSessionTitles(dir), (std::map<std::string, std::string>{{"a.jsonl", "起诉状"}}));
  // A title of blanks removes the entry instead of storing an empty one.
  ASSERT_TRUE(setSessionTitle(dir, "a.jsonl", "  ").ok());
  EXPECT_TRUE(loadSessionTitles(dir).empty());
  EXPECT_FALSE(setSessionTitle(dir, "../a.jsonl", "x").ok());

  // Each call reads the titles, adds its own and writes them back. If two calls overlapped without
  // a lock, one would write over the other's title and fewer than 16 would be left.
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([&dir, i] { EXPECT_TRUE(setSessionTitle(dir, "s" + std::to_string(i) + ".jsonl", "t").ok()); });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(loadSessionTitles(dir).size(), 16u);

  // Something that would block a reader gives no titles instead.
  fs::remove(dir + "/.titles.json");
  // Opening a FIFO for reading waits for a writer, and there is none here, so a plain open would
  // hang the test. The display gets an empty map, but the load for an update has to report an
  // error, so that the caller can tell unreadable titles from no titles.
  ASSERT_EQ(::mkfifo((dir + "/.titles.json").c_str(), 0600), 0);
  EXPECT_TRUE(loadSessionTitles(dir).empty());
  EXPECT_FALSE(loadSessionTitlesForUpdate(dir).ok());
}

}  // namespace
}  // namespace vusk::desktop

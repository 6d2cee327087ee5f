/*
 * Exercises verified directory handles and guarded removal on real files in a temporary folder.
 * The removal tests first record a file as read, then change, swap or keep it, and check both the
 * exact error text and what is left on disk. The hard-link operation serves as the hook for
 * timing: a replacement runs in the middle of a removal and can alter files there or refuse to
 * link. Counting names that start with `.halvane-` shows whether probe or quarantine files were
 * left behind.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "internal/filecas/root.h"
#include "internal/filecas/test_helpers.h"
#include "internal/fileutil/oserror.h"

namespace vusk::filecas {
namespace {

namespace fs = std::filesystem;

// Replaces the hard-link operation for one test and puts the previous one back.
class LinkOverride {
 public:
  // The replacement is process-wide, so it has to be undone before the next test. Declare it after
  // the locals its lambda captures, so that it is destroyed before them.
  explicit LinkOverride(RootLinkFunc link) : previous_(SetRootLink(std::move(link))) {}
  ~LinkOverride() { SetRootLink(previous_); }
  const RootLinkFunc& previous() const { return previous_; }

 private:
  RootLinkFunc previous_;
};

using RootTest = GuardFixture;

TEST_F(RootTest, OpenVerifiedRootAcceptsOnlyCanonicalPaths) {
  fs::create_directories(dir_ / "real/inner");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  // The trailing slash is cleaned away before the canonical comparison, so it does not count as a
  // redirect.
  auto root = OpenVerifiedRoot(P("real") + "/");
  ASSERT_TRUE(root.ok()) << root.error().Text();
  auto identity = RootIdentity(*root);
  ASSERT_TRUE(identity.ok());
  auto file_state = Snapshot(Write("real/f.txt", "x"));
  ASSERT_TRUE(file_state.ok());
  // Both sides come from the same device and inode format, which is what lets a removal compare a
  // handle with a recorded parent.
  EXPECT_EQ(*identity, file_state->ParentKey);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  // The first three fail because the canonical path differs from the cleaned one; the last two
  // fail in the open itself and keep the system's error text.
  const Case cases[] = {
      {"through a link", P("link/inner"),
       "FS_VERSION_CONFLICT: root " + P("link/inner") + " was redirected to " + P("real/inner")},
      {"a link itself", P("link"),
       "FS_VERSION_CONFLICT: root " + P("link") + " was redirected to " + P("real")},
      {"relative", "./", "FS_VERSION_CONFLICT: root . was redirected to " + std::string(cwd)},
      {"missing", P("none"), "open " + P("none") + ": no such file or directory"},
      {"a file", P("real/f.txt"), "open " + P("real/f.txt") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto opened = OpenVerifiedRoot(c.path);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().Text(), c.want) << c.name;
  }
}

TEST_F(RootTest, SnapshotInRoot) {
  const std::string path = Write("a.txt", "content");
  auto root = OpenVerifiedRoot(dir_.path().string());
  ASSERT_TRUE(root.ok());
  auto in_root = SnapshotInRoot(*root, "a.txt");
  auto by_path = Snapshot(path);
  ASSERT_TRUE(in_root.ok() && by_path.ok());
  EXPECT_EQ(in_root->Path, "a.txt");
  EXPECT_EQ(in_root->ParentKey, "");
  // Equal although Path and ParentKey differ, because only key, existence and version are
  // compared.
  EXPECT_TRUE(Equal(*in_root, *by_path));
  auto missing = SnapshotInRoot(*root, "b.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open b.txt: no such file or directory");
}

TEST_F(RootTest, RemoveOfReadFile) {
  const std::string path = Write("note.md", "old note\n");
  Read(ctx_, path);
  ASSERT_EQ(TextOf(GuardedRemove(ctx_, path)), "ok");
  EXPECT_FALSE(fs::exists(path));
  // Covers the two probe names as well as the quarantine name.
  EXPECT_EQ(CountWithPrefix(".halvane-"), 0);
  // The session now knows the path as absent: a file someone else creates there is not read.
  Write("note.md", "someone else\n");
  EXPECT_TRUE(GuardedWrite(ctx_, path, "x", 0644).error().Has(kNotObservedCode));
}

TEST_F(RootTest, RemoveRefusals) {
  const std::string unread = Write("unread.md", "x\n");
  const std::string changed = Write("changed.md", "x\n");
  Read(ctx_, changed);
  // Truncates in place, so the inode and with it the key stay the same and the recorded state is
  // still found. The content grows from 2 to 18 bytes, so the version differs and the result is a
  // conflict, not an unread file.
  Overwrite(changed, "changed elsewhere\n");
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"never read", unread,
       "FS_NOT_OBSERVED: " + unread +
           " exists but has not been read in this session; read_file it before changing it"},
      {"nothing there", P("none.md"),
       "FS_NOT_OBSERVED: " + P("none.md") +
           " exists but has not been read in this session; read_file it before changing it"},
      {"changed after read", changed,
       "FS_VERSION_CONFLICT: " + changed +
           " changed since it was read; read_file it again and reapply the edit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextOf(GuardedRemove(ctx_, c.path)), c.want) << c.name;
  }
  EXPECT_TRUE(fs::exists(unread));
  EXPECT_EQ(Read("changed.md"), "changed elsewhere\n");
  EXPECT_EQ(CountWithPrefix(".halvane-"), 0);
}

// Swaps the file in the window between the checks and the rename, so that only the snapshot of the
// quarantined file can notice it.
TEST_F(RootTest, FileSwappedBeforeTheRenameIsPutBack) {
  struct Case {
    const char* name;
    bool symlink;          // swap in a symbolic link instead of another file
    bool retake_name;      // another file takes the former name before the restore
    std::string want_start;
    std::string want_end;  // %s stands for the path
  };
  // The text between start and end contains a random quarantine name, so only the two ends are
  // compared.
  const Case cases[] = {
      {"other file", false, false, "FS_VERSION_CONFLICT: %s was replaced before removal",
       " (restore: <nil>)"},
      {"symbolic link", true, false, "FS_VERSION_CONFLICT: verify captured removal: open "
       ".halvane-remove-", ": too many levels of symbolic links (restore: <nil>)"},
      {"former name taken again", false, true,
       "FS_VERSION_CONFLICT: %s was replaced before removal (restore: link .halvane-remove-",
       ": file exists)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sub = "case" + std::to_string(n++);
    fs::create_directories(dir_ / sub);
    const std::string path = Write(sub + "/doc.md", "read version\n");
    // A fresh tracker for each case keeps observations from one case out of the next.
    auto ctx = WithTracker({}, NewTracker());
    Read(ctx, path);
    int calls = 0;
    LinkOverride link([&](int dir_fd, const std::string& from, const std::string& to) {
      // The hard-link probe runs after the checks and before the rename: swap the file then.
      if (calls++ == 0) {
        if (c.symlink) {
          fs::remove(path);
          fs::create_symlink(P(sub + "/elsewhere.md"), path);
        } else {
          fs::rename(Write(sub + "/swap.tmp", "swapped in\n"), path);
        }
      } else if (c.retake_name && to == "doc.md") {
        Write(sub + "/doc.md", "third file\n");
      }
      // Flag 0 links a symbolic link itself and not its target, so even the dangling one can be
      // put back.
      if (linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) {
        return Status(fileutil::OsError2("link", from, to, errno));
      }
      return Ok();
    });
    const std::string text = TextOf(GuardedRemove(ctx, path));
    std::string start = c.want_start;
    if (auto at = start.find("%s"); at != std::string::npos) start.replace(at, 2, path);
    EXPECT_EQ(text.rfind(start, 0), 0u) << c.name << ": " << text;
    ASSERT_GE(text.size(), c.want_end.size()) << c.name;
    EXPECT_EQ(text.substr(text.size() - c.want_end.size()), c.want_end) << c.name;
    // Nothing is lost: the swapped-in file is back, or stays under its quarantine name.
    if (c.retake_name) {
      EXPECT_EQ(Read(sub + "/doc.md"), "third file\n");
      EXPECT_EQ(CountWithPrefix(".halvane-remove-"), 1);
      // Clears the quarantined file this case leaves on purpose, or the final count of zero would
      // fail.
      for (const auto& e : fs::directory_iterator(dir_ / sub)) fs::remove(e.path());
    } else if (c.symlink) {
      EXPECT_TRUE(fs::is_symlink(path)) << c.name;
    } else {
      EXPECT_EQ(Read(sub + "/doc.md"), "swapped in\n") << c.name;
    }
  }
  EXPECT_EQ(CountWithPrefix(".halvane-"), 0);
}

// The probe fails before the rename, so the file never leaves its name, and the probe file that
// was already created is removed again.
TEST_F(RootTest, NoHardLinksNoRemoval) {
  const std::string path = Write("kept.md", "x\n");
  Read(ctx_, path);
  LinkOverride link([](int, const std::string& from, const std::string& to) {
    return Status(fileutil::OsError2("link", from, to, EPERM));
  });
  Status status = GuardedRemove(ctx_, path);
  ASSERT_FALSE(status.ok());
  const std::string text = status.error().Text();
  EXPECT_EQ(text.rfind("cannot safely remove on a filesystem without hard-link recovery: link "
                       ".halvane-link-probe-", 0),
            0u)
      << text;
  // The expected ending is 25 characters long: a colon, a space and 23 for the message.
  EXPECT_EQ(text.substr(text.size() - 25), ": operation not permitted");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(CountWithPrefix(".halvane-"), 0);
}

TEST_F(RootTest, RemoveThroughLinkedFolder) {
  fs::create_directories(dir_ / "real");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  const std::string a = Write("real/a.md", "a\n");
  const std::string b = Write("real/b.md", "b\n");
  // With a tracker the canonical path is used.
  Read(ctx_, P("link/a.md"));
  ASSERT_EQ(TextOf(GuardedRemove(ctx_, P("link/a.md"))), "ok");
  EXPECT_FALSE(fs::exists(a));
  // Without tracker and roots the path is taken as given, and its folder is not verified.
  EXPECT_EQ(TextOf(GuardedRemove({}, P("link/b.md"))),
            "FS_VERSION_CONFLICT: root " + P("link") + " was redirected to " + P("real"));
  EXPECT_TRUE(fs::exists(b));
  // With no tracker there is no recorded read to require, so the same file goes once its path is
  // canonical.
  ASSERT_EQ(TextOf(GuardedRemove({}, b)), "ok");
  EXPECT_FALSE(fs::exists(b));
}

}  // namespace
}  // namespace vusk::filecas

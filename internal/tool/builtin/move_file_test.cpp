/*
 * Runs the file move tool against a real temporary workspace and checks the reply or error text
 * together with what is left on disk. A Tracked() context switches on the guard that wants the
 * source read first, and ReadTracked satisfies it by running read_file with the same kind of
 * context. Races and missing hard-link support are staged by a hook given to SetRootedLink, which
 * sees the directory, the old name and the new name of a link the tool makes. That hook outlives
 * the call it was installed for, so it has to be cleared before the next test.
 */
#include "internal/tool/builtin/move_file.h"

#include <unistd.h>

#include "internal/base/format.h"
#include "internal/tool/builtin/edit_file_test_fixture.h"
#include "internal/tool/builtin/read_file.h"

namespace vusk::builtin {
namespace {

class MoveFileTest : public FileToolFixture {
 protected:
  // Clears the link hook even when a failed ASSERT leaves a test early; a hook that captured
  // locals by reference would otherwise run in a later test after those locals are gone.
  ~MoveFileTest() override { SetRootedLink(nullptr); }

  tool::ToolPtr tool_ = MakeMoveFile(Roots(), root_);

  tool::CallResult Move(const std::string& from, const std::string& to,
                        const tool::CallContext& ctx = {}) const {
    return tool_->Execute(ctx, Args({{"source_path", from}, {"destination_path", to}}));
  }
  void ReadTracked(const std::string& rel) const {
    MakeReadFile(root_)->Execute(Tracked(), Args({{"path", rel}}));
  }
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  // Temporary, quarantine and probe names left anywhere in the workspace.
  int Leftovers() const {
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      // rfind with start position 0 can match at the front only, so this is a starts-with test:
      // ".halvane-1" counts, "x.halvane-1" does not.
      if (e.path().filename().string().rfind(".halvane-", 0) == 0) ++n;
    }
    return n;
  }
};

TEST_F(MoveFileTest, MovesKeepingContentAndMode) {
  struct Case {
    std::string name;
    std::string from, to;
    bool same_inode;
  };
  // same_inode separates the two ways a move is done: within one directory the file keeps its
  // inode, while a move to another directory ends in a new file with the same content and mode.
  const Case cases[] = {
      {"rename in one directory", "a/one.txt", "a/two.txt", true},
      {"into a new directory", "a/one.txt", "b/c/one.txt", false},
      {"into an existing directory", "a/one.txt", "d.txt", false},
  };
  for (const tool::CallContext& ctx : {tool::CallContext{}, Tracked()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Write(c.from, "卷宗内容\n");
      chmod(P(c.from).c_str(), 0640);
      const ino_t before = Inode(P(c.from));
      if (ctx.guard.tracker()) ReadTracked(c.from);
      tool::CallResult got = Move(c.from, c.to, ctx);
      ASSERT_TRUE(got.ok()) << got.Err->Text();
      EXPECT_EQ(got.Text, "moved " + P(c.from) + " to " + P(c.to));
      EXPECT_FALSE(Exists(c.from));
      EXPECT_EQ(Read(c.to), "卷宗内容\n");
      EXPECT_EQ(ModeOf(P(c.to)), 0640u);
      EXPECT_EQ(Inode(P(c.to)) == before, c.same_inode);
      EXPECT_EQ(Leftovers(), 0);
      // Frees the destination for the second pass, which would otherwise be refused as an existing
      // destination.
      std::filesystem::remove(P(c.to));
    }
  }
}

TEST_F(MoveFileTest, Refusals) {
  Write("src.txt", "mine");
  Write("taken.txt", "theirs");
  std::filesystem::create_directories(P("folder"));
  // Names a sibling of the temporary directory that the test does not create. The case using it as
  // source therefore shows that the root check comes before the source is looked up; otherwise the
  // error would be the one about a missing file.
  const std::string outside = tmp_.path().parent_path().string() + "/move-outside.txt";
  const std::string hint =
      "; write inside the workspace or a configured allow_write root, or widen [sandbox] "
      "workspace_root / allow_write in vusk.toml";
  struct Case {
    std::string name;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"bad json", "{", ""},
      {"source type", R"({"source_path":1})", "invalid args: field \"source_path\" must be a string"},
      {"no source", R"({"destination_path":"x"})", "source_path is required"},
      {"no destination", R"({"source_path":"src.txt"})", "destination_path is required"},
      {"missing source", R"({"source_path":"none.txt","destination_path":"x"})",
       "stat " + P("none.txt") + ": no such file or directory"},
      {"directory", R"({"source_path":"folder","destination_path":"x"})",
       P("folder") + " is a directory; move_file only moves files"},
      {"existing destination", R"({"source_path":"src.txt","destination_path":"taken.txt"})",
       "destination " + P("taken.txt") + " already exists"},
      {"out of the roots", Args({{"source_path", "src.txt"}, {"destination_path", outside}}),
       "path " + Quote(outside) + " is outside the writable roots (writes are confined to " +
           root_ + ")" + hint},
      {"from outside the roots", Args({{"source_path", outside}, {"destination_path", "in.txt"}}),
       "path " + Quote(outside) + " is outside the writable roots (writes are confined to " +
           root_ + ")" + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool::CallResult got = tool_->Execute({}, c.args);
    ASSERT_FALSE(got.ok());
    // An empty want stands for a parser message whose wording is not pinned; its prefix alone is
    // checked.
    if (c.want.empty()) {
      EXPECT_EQ(got.Err->Text().rfind("invalid args: ", 0), 0u) << got.Err->Text();
    } else {
      EXPECT_EQ(got.Err->Text(), c.want);
    }
  }
  EXPECT_EQ(Read("src.txt"), "mine");
  EXPECT_EQ(Read("taken.txt"), "theirs");
  EXPECT_FALSE(Exists("in.txt"));

  // The path is normalised before the comparison: a/./.. cancels out, although this test makes no
  // directory a, and both names become src.txt.
  tool::CallResult same = Move("a/./../src.txt", "src.txt");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.Text, P("src.txt") + " is already at " + P("src.txt") + "; no changes made");
}

TEST_F(MoveFileTest, GuardWantsTheSourceReadInItsCurrentVersion) {
  Write("src.txt", "v1");
  tool::CallResult unread = Move("src.txt", "dst.txt", Tracked());
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.Err->Text(), "FS_NOT_OBSERVED: " + P("src.txt") +
                                    " exists but has not been read in this session; read_file it "
                                    "before changing it");

  ReadTracked("src.txt");
  // The rewrite comes after the tracked read, so the recorded version no longer matches and the
  // move must leave the newer text in place.
  Write("src.txt", "v2 from another process");
  tool::CallResult changed = Move("src.txt", "dst.txt", Tracked());
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(changed.Err->Has(filecas::kVersionConflictCode)) << changed.Err->Text();
  EXPECT_EQ(Read("src.txt"), "v2 from another process");
  EXPECT_FALSE(Exists("dst.txt"));

  // A binary file the model saw refused may be moved.
  Write("scan.pdf", std::string("%PDF\0\1", 6));
  // The read fails, yet the tracked move after it passes the guard, so a refused read still counts
  // as having observed the file.
  EXPECT_FALSE(MakeReadFile(root_)->Execute(Tracked(), Args({{"path", "scan.pdf"}})).ok());
  EXPECT_TRUE(Move("scan.pdf", "archive/scan.pdf", Tracked()).ok());
  EXPECT_EQ(Read("archive/scan.pdf"), std::string("%PDF\0\1", 6));
}

TEST_F(MoveFileTest, DestinationAppearingDuringTheMoveIsNotReplaced) {
  // late.txt takes the same-directory path and sub/late.txt the copy path; the two report a lost
  // race under different stage names.
  for (const std::string to : {"late.txt", "sub/late.txt"}) {
    SCOPED_TRACE(to);
    Write("src.txt", "mine");
    std::filesystem::create_directories(P("sub"));
    // Another process takes the name right before the move publishes it.
    const std::string intruder = P(to);
    // The tool also makes links under other names, so the hook occupies the destination only when
    // late.txt itself is being linked. The real linkat then fails on the taken name, which is what
    // the tool relies on: a hard link does not replace an existing file, whereas a plain rename
    // would.
    SetRootedLink([&](int dir_fd, const std::string& from, const std::string& name) -> Status {
      if (name == "late.txt") std::ofstream(intruder) << "theirs";
      if (linkat(dir_fd, from.c_str(), dir_fd, name.c_str(), 0) != 0) {
        return Error::New("link " + from + " " + name + ": file exists");
      }
      return Ok();
    });
    tool::CallResult got = Move("src.txt", to);
    // Cleared before the assertions, because the hook refers to intruder, which ends with this
    // loop pass.
    SetRootedLink(nullptr);
    ASSERT_FALSE(got.ok());
    const std::string stage = to == "late.txt" ? "publish destination: " : "copy destination: ";
    EXPECT_EQ(got.Err->Text().rfind("move " + P("src.txt") + " to " + P(to) + ": " + stage, 0), 0u)
        << got.Err->Text();
    // The nil is the outcome of putting the source back, so this text says that the restore
    // succeeded.
    EXPECT_NE(got.Err->Text().find("file exists (restore: <nil>)"), std::string::npos)
        << got.Err->Text();
    EXPECT_EQ(Read("src.txt"), "mine");
    EXPECT_EQ(Read(to), "theirs");
    EXPECT_EQ(Leftovers(), 0);
    std::filesystem::remove(intruder);
  }
}

TEST_F(MoveFileTest, SourceChangedAfterTheGuardIsPutBack) {
  Write("src.txt", "read version");
  ReadTracked("src.txt");
  // Another process rewrites the source after the guard's check, before the quarantine.
  const std::string src = P("src.txt");
  SetRootedLink([&](int dir_fd, const std::string& from, const std::string& name) -> Status {
    // The link probe runs after the guard has accepted the source, so the name of its target marks
    // the moment for the rewrite. The file that returns to src.txt must be the rewritten one, not
    // the version that was read.
    if (name.rfind(".halvane-link-probe-target-", 0) == 0) std::ofstream(src) << "rewritten";
    if (linkat(dir_fd, from.c_str(), dir_fd, name.c_str(), 0) != 0) return Error::New("link failed");
    return Ok();
  });
  tool::CallResult got = Move("src.txt", "dst.txt", Tracked());
  SetRootedLink(nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.Err->Text(), "move " + src + " to " + P("dst.txt") +
                                 ": FS_VERSION_CONFLICT: source was replaced before move "
                                 "(restore: <nil>)");
  EXPECT_TRUE(got.Err->Has(filecas::kVersionConflictCode));
  EXPECT_EQ(Read("src.txt"), "rewritten");
  EXPECT_FALSE(Exists("dst.txt"));
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(MoveFileTest, RefusesWithoutHardLinks) {
  Write("src.txt", "mine");
  // Refuses each link request, as a file system without hard links would. The tool must give up
  // while the source still has its own name.
  SetRootedLink([](int, const std::string&, const std::string&) -> Status {
    return Error::New("link: operation not permitted");
  });
  tool::CallResult got = Move("src.txt", "dst.txt");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.Err->Text(), "move " + P("src.txt") + " to " + P("dst.txt") +
                                 ": cannot safely move on source filesystem without hard-link "
                                 "recovery: link: operation not permitted");
  EXPECT_EQ(Read("src.txt"), "mine");
  EXPECT_FALSE(Exists("dst.txt"));
  EXPECT_EQ(Leftovers(), 0);
}

// The link is resolved first: real.txt is what moves, and the read made through alias.txt counts
// for it.
TEST_F(MoveFileTest, SymbolicLinkSourceMovesTheFileItNames) {
  Write("real.txt", "content");
  std::filesystem::create_symlink(P("real.txt"), P("alias.txt"));
  ReadTracked("alias.txt");
  tool::CallResult got = Move("alias.txt", "moved.txt", Tracked());
  ASSERT_TRUE(got.ok()) << got.Err->Text();
  EXPECT_FALSE(Exists("real.txt"));
  EXPECT_EQ(Read("moved.txt"), "content");
}

// The destination exists, yet it is the same inode as the source, so the usual refusal does not
// apply and the source name simply goes away.
TEST_F(MoveFileTest, SecondNameOfTheSameFile) {
  Write("src.txt", "shared");
  ASSERT_EQ(link(P("src.txt").c_str(), P("other.txt").c_str()), 0);
  ReadTracked("src.txt");
  tool::CallResult got = Move("src.txt", "other.txt", Tracked());
  ASSERT_TRUE(got.ok()) << got.Err->Text();
  EXPECT_EQ(got.Text, "moved " + P("src.txt") + " to " + P("other.txt"));
  EXPECT_FALSE(Exists("src.txt"));
  EXPECT_EQ(Read("other.txt"), "shared");
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(MoveFileTest, ArtifactPaths) {
  auto* reporter = dynamic_cast<const tool::ArtifactReporter*>(tool_.get());
  ASSERT_NE(reporter, nullptr);
  auto moved = reporter->ArtifactPaths(Args({{"source_path", "a.txt"}, {"destination_path", "b/c.txt"}}));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, std::vector<std::string>{P("b/c.txt")});
  // Both names resolve to one path, a move that changes nothing, so there is no artifact to
  // report. The test creates neither file: the answer comes from the arguments.
  auto same = reporter->ArtifactPaths(Args({{"source_path", "./a.txt"}, {"destination_path", "a.txt"}}));
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->empty());
  struct Case {
    json::Value args;
    std::string want;
  };
  // Blank strings count as missing, and the first row shows that the destination is checked before
  // the source.
  const Case cases[] = {
      {{{"source_path", " "}, {"destination_path", "  "}}, "destination_path is required"},
      {{{"source_path", " \t"}, {"destination_path", "x"}}, "source_path is required"},
  };
  for (const Case& c : cases) {
    auto got = reporter->ArtifactPaths(c.args.dump());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  auto outside = reporter->ArtifactPaths(
      Args({{"source_path", "a.txt"}, {"destination_path", "/elsewhere/x.txt"}}));
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.error().Text().find("is outside the writable roots"), std::string::npos);
}

}  // namespace
}  // namespace vusk::builtin

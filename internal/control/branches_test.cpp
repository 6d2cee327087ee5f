// Rewind against real edit tools, real files and the checkpoint folder; the parsers and the
// branch tree from tables of cases.
#include "internal/control/branches.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/control/control_test_util.h"
#include "internal/tool/builtin/read_file.h"
#include "internal/tool/builtin/write_file.h"

namespace vusk::control {
namespace {

using namespace testpeer;
namespace fs = std::filesystem;

// Binary mode and a raw character iterator keep every byte, so the result can be compared with
// non-UTF-8 content.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ControlBranches, RewindPutsFilesAndConversationBack) {
  // "合同条款" in GB18030.
  const std::string gb = "\xba\xcf\xcd\xac\xcc\xf5\xbf\xee\n";
  // The scripted replies of one turn: a read, then two writes in one step, one over an existing
  // file and one to a new file, then the closing text.
  Harness h({{Call("r", "read_file", R"({"path":"a.txt"})")},
             {Call("w1", "write_file", R"({"path":"a.txt","content":"改过的条款\n"})"),
              Call("w2", "write_file", R"({"path":"b.txt","content":"新文件\n"})")},
             {Text("done")}});
  h.dir.Write("work/a.txt", gb);
  // The reference copy lies beside work/, out of the way of the relative paths the tools are
  // given.
  const std::string before = (h.dir / "before.txt").string();
  h.dir.Write("before.txt", gb);
  h.registry->Add(builtin::MakeReadFile(h.workspace));
  h.registry->Add(builtin::MakeWriteFile({h.workspace}, h.workspace));
  h.Start();
  // Taken before the turn is submitted; the rewind must bring the history back to exactly this
  // length.
  const size_t before_turn = h.c->History().size();
  h.c->Submit("改一下合同");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  ASSERT_NE(ReadAll(h.dir / "work/a.txt"), gb) << "the turn changed the file";
  ASSERT_TRUE(fs::exists(h.dir / "work/b.txt"));
  // Two files were written, yet there is one checkpoint, since both writes belong to the same
  // turn.
  ASSERT_EQ(h.c->Checkpoints().size(), 1u);

  // The number parses but the scope does not, so nothing is rewound and the checkpoint is still
  // there for the next command.
  h.c->Submit("/rewind 2 files");
  ASSERT_TRUE(h.sink->WaitFor([](auto& evs) {
    for (auto& e : evs) {
      if (e.Kind == event::Kind::Notice && e.Text == kRewindUsage) return true;
    }
    return false;
  }));

  // Checkpoint turns count from 0, so this names the first submitted turn.
  h.c->Submit("/rewind 0 both");
  ASSERT_TRUE(h.sink->WaitFor([](auto& evs) {
    for (auto& e : evs) {
      if (e.Kind == event::Kind::Notice && e.Text == "rewound conversation to turn 0") return true;
    }
    return false;
  }));
  // cmp exits with 0 only when the two files are identical.
  const std::string cmp = "cmp -s " + (h.dir / "work/a.txt").string() + " " + before;
  EXPECT_EQ(std::system(cmp.c_str()), 0) << "restored byte for byte";
  // The file did not exist before the turn, so putting the files back means deleting it. That is
  // the "1 removed" in the notice, next to a.txt as the one restored.
  EXPECT_FALSE(fs::exists(h.dir / "work/b.txt"));
  EXPECT_EQ(h.c->History().size(), before_turn);
  EXPECT_TRUE(h.sink->HasNotice("rewound code to turn 0 — 1 file(s) restored, 1 removed"));
  // Rewinding to turn 0 drops that checkpoint and any after it.
  EXPECT_TRUE(h.c->Checkpoints().empty());

  auto page = h.c->SessionAuditPage(0, 500);
  ASSERT_TRUE(page.ok());
  bool rewrite = false, rewind = false;
  for (auto& r : page->Records) {
    rewrite |= r.Type == "session/rewrite";
    // Either key order is accepted. Scope 2 is RewindScope::Both.
    if (r.Type == "session/rewind") rewind = r.Data == R"({"scope":2,"turn":0})" || r.Data == R"({"turn":0,"scope":2})";
  }
  EXPECT_TRUE(rewrite);
  EXPECT_TRUE(rewind) << "the rewind is in the audit log";

  // Ratings of the rewound conversation are gone with it.
  auto ratings = h.c->MessageFeedback();
  ASSERT_TRUE(ratings.ok()) << ratings.error().Text();
  EXPECT_TRUE(ratings->empty());

  // A rewind of a turn nobody recorded reports it.
  EXPECT_EQ(h.c->Rewind(7, RewindScope::Conversation).error().Text(),
            "conversation rewind unavailable for turn 7 (resumed session)");
}

TEST(ControlBranches, ArgumentsOfTheCommands) {
  // Turns 0 and 1, so empty arguments must pick 1, the last in the list.
  std::vector<checkpoint::Meta> cps = {{0, {}, "a", {}}, {1, {}, "b", {}}};
  struct RewindCase {
    const char* args;
    bool ok;
    int64_t turn;
    RewindScope scope;
  } rewinds[] = {
      {"", true, 1, RewindScope::Both},          {"2 Code", true, 2, RewindScope::Code},
      {"3", true, 3, RewindScope::Both},         {"0 conversation", true, 0, RewindScope::Conversation},
      {"2 files", false, 0, RewindScope::Both},  {"x", false, 0, RewindScope::Both},
  };
  // "3" and "2 Code" name turns that are not in `cps` and still pass, because the parser does not
  // check that a turn exists. "Code" shows that case is ignored.
  for (const auto& c : rewinds) {
    auto r = ParseRewind(c.args, cps);
    ASSERT_EQ(r.ok(), c.ok) << c.args;
    // In the failing rows the turn and scope are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(r->turn, c.turn) << c.args;
    EXPECT_EQ(r->scope, c.scope) << c.args;
  }
  EXPECT_EQ(ParseRewind("", {}).error().Text(), "no checkpoints available");

  struct BranchCase {
    const char* args;
    bool ok;
    int64_t turn;
    const char* name;
    bool from_turn;
  } branches[] = {
      {"", true, 0, "", false},
      {"  my idea ", true, 0, "my idea", false},
      {"3 alt", true, 3, "alt", true},
      {"2", true, 2, "", true},
      {"0", false, 0, "", false},
      {"-1 x", false, 0, "", false},
  };
  for (const auto& c : branches) {
    auto r = ParseBranchTarget(c.args);
    ASSERT_EQ(r.ok(), c.ok) << c.args;
    if (!c.ok) {
      // Both failing rows hold a number below 1, the one thing this parser refuses.
      EXPECT_EQ(r.error().Text(), kBranchUsage);
      continue;
    }
    EXPECT_EQ(r->turn, c.turn) << c.args;
    EXPECT_EQ(r->name, c.name) << c.args;
    EXPECT_EQ(r->from_turn, c.from_turn) << c.args;
  }

  // The second id has '-' where the pattern wants '.', so it is cut after 17 characters plus dots.
  // The third fits the pattern but has no digit after the dot, so no fraction is shown.
  struct IdCase {
    const char* id;
    const char* want;
  } ids[] = {
      {"20250314-153045.123456789-model", "0314-153045.123"},
      {"20250314-153045-model", "20250314-153045-m..."},
      {"20250314-153045.x", "0314-153045"},
      {"short", "short"},
  };
  for (const auto& c : ids) EXPECT_EQ(ShortBranchID(c.id), c.want) << c.id;
  // The limit counts characters, not bytes: two Chinese characters and a space are kept, which is
  // 7 bytes.
  EXPECT_EQ(OneLineBranch("审查  租赁\n合同", 4), "审查 ...");
}

// Sets just the fields that FormatBranchTree reads; the path stays empty.
sessionfile::BranchInfo Info(std::string id, std::string parent, std::string name, std::string preview, int64_t turns) {
  sessionfile::BranchInfo b;
  b.Meta.ID = std::move(id);
  b.Meta.ParentID = std::move(parent);
  b.Meta.Name = std::move(name);
  b.Preview = std::move(preview);
  b.Turns = turns;
  return b;
}

TEST(ControlBranches, TreeText) {
  const std::string a = "20250314-153045.123456789-m", b = "20250314-160102.456-m", c = "20250315-090000.000-m";
  std::vector<sessionfile::BranchInfo> three = {
      Info(a, "", "", "Review the lease termination clause for the landlord", 3),
      Info(b, a, "alt", "", 1),
      Info(c, "", "", "", 2),
  };
  // The first title is longer than the 32 allowed at depth 0, so 31 characters and the dots
  // remain. The bar before the child is there because its parent has a sibling below.
  EXPECT_EQ(FormatBranchTree(three, c),
            "branches:\n"
            "├─ 0314-153045.123  Review the lease termination cl...  3 turns\n"
            "│  └─ 0314-160102.456  alt  1 turn\n"
            "└─ 0315-090000.000  (untitled)  2 turns  current");
  EXPECT_EQ(FormatBranchTree({}, ""), "branches: none");
  // The first two name each other as parent, so neither is a root. The third has an unknown parent
  // and is printed first as the only root; the loop follows, entered at "one".
  std::vector<sessionfile::BranchInfo> cycle = {Info(a, b, "one", "", 1), Info(b, a, "two", "", 1),
                                          Info(c, "gone", "{\"msg\":\"success\"}", "", 2)};
  EXPECT_EQ(FormatBranchTree(cycle, ""),
            "branches:\n"
            "└─ 0315-090000.000  JSON response: success  2 turns\n"
            "└─ 0314-153045.123  one  1 turn\n"
            "   └─ 0314-160102.456  two  1 turn");
}

}  // namespace
}  // namespace vusk::control

/*
 * Drives the sidebar operations by method name with JSON arguments, then reads the registry back
 * to see what was stored. The fixture signs in and makes three folders, and Seed puts another
 * account's project between two of this account's, so a reorder that shifted foreign entries would
 * show. Refused reorders must leave both the file's bytes and the number of events unchanged. The
 * list functions for topics and tree nodes are tested without a fixture.
 */
#include "desktop/account/project_order.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/account/account_test_support.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// Counts copies, not bytes: a hundred copies of the three-byte 案 make the 300-byte title that
// exceeds the limit of 255.
std::string Times(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

class ProjectOrderTest : public AccountFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because signing in and making folders rely on the fixture
    // it prepares.
    AccountFixture::SetUp();
    ASSERT_TRUE(SignIn("good").ok());
    a_ = MakeFolder("cases/A");
    b_ = MakeFolder("cases/B");
    x_ = MakeFolder("cases/X");
  }
  // The registry A (mine), X (another account's), B (mine) with the given sidebar order.
  void Seed(std::vector<std::string> sidebar) {
    ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                  // Clears whatever the previous case stored, so each one starts from these three
                  // entries only.
                  f = {};
                  f.projectOwnershipVersion = 1;
                  f.projects = {{.root = a_, .ownerAccountKey = KeyOf(42)},
                                {.root = x_, .ownerAccountKey = KeyOf(7)},
                                {.root = b_, .ownerAccountKey = KeyOf(42)}};
                  f.sidebarOrder = std::move(sidebar);
                  return Ok();
                }).ok());
  }

 public:  // table cases act on the fixture
  std::vector<std::string> Roots() {
    std::vector<std::string> out;
    // The registry is held in a local, because looping directly over a member of the temporary
    // result would leave the loop reading destroyed data.
    const desktopProjectFile registry = *loadProjectsFileStrict();
    for (const desktopProject& p : registry.projects) out.push_back(p.root);
    return out;
  }
  std::string a_, b_, x_;
};

TEST_F(ProjectOrderTest, ReorderProjects) {
  struct Case {
    const char* name;
    // "A" and "B" are replaced by the real folder paths before seeding; other entries are used as
    // they are.
    std::vector<std::string> sidebar;
    // A function, because the paths exist only once SetUp has run, and because some cases also
    // alter the folders on disk before they return the order.
    std::function<json::Value(ProjectOrderTest&)> order;
    bool ok;
    // Null in the refused cases, which is fine because the loop moves on before calling it.
    std::function<std::vector<std::string>(ProjectOrderTest&)> projects;  // when ok
    std::function<std::vector<std::string>(ProjectOrderTest&)> sidebar_after;
  } cases[] = {
      {"B, A around another account's X", {},
       [](auto& t) { return json::Value::array({t.b_, t.a_}); }, true,
       [](auto& t) { return std::vector<std::string>{t.b_, t.x_, t.a_}; },
       [](auto& t) { return std::vector<std::string>{t.b_, t.a_}; }},
      {"the global workspace keeps its place", {"A", "__global__", "B"},
       [](auto& t) { return json::Value::array({" " + t.b_ + "/", "__global__", t.a_}); }, true,
       [](auto& t) { return std::vector<std::string>{t.b_, t.x_, t.a_}; },
       [](auto& t) { return std::vector<std::string>{t.b_, "__global__", t.a_}; }},
      {"leftovers appended", {"A"},
       [](auto& t) { return json::Value::array({t.b_, t.a_}); }, true,
       [](auto& t) { return std::vector<std::string>{t.b_, t.x_, t.a_}; },
       [](auto& t) { return std::vector<std::string>{t.b_, t.a_}; }},
      {"one omitted", {}, [](auto& t) { return json::Value::array({t.b_}); }, false, nullptr, nullptr},
      {"one repeated", {}, [](auto& t) { return json::Value::array({t.b_, t.a_, t.b_}); }, false, nullptr, nullptr},
      {"another account's", {}, [](auto& t) { return json::Value::array({t.b_, t.a_, t.x_}); }, false, nullptr, nullptr},
      {"global twice", {},
       [](auto& t) { return json::Value::array({"__global__", t.b_, t.a_, "__global__"}); }, false, nullptr, nullptr},
      {"a folder replaced by a link", {},
       [](auto& t) {
         fs::remove_all(t.a_ + "-old");
         fs::rename(t.a_, t.a_ + "-old");
         // The path still leads to the original folder, so the refusal must come from the root
         // having become a link.
         fs::create_directory_symlink(t.a_ + "-old", t.a_);
         return json::Value::array({t.b_, t.a_});
       },
       false, nullptr, nullptr},
      {"a folder missing", {},
       [](auto& t) {
         fs::remove_all(t.b_);
         return json::Value::array({t.b_, t.a_});
       },
       false, nullptr, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link has to go first: create_directories accepts a link to an existing folder as already
    // done and would leave it in place for the next case.
    if (fs::is_symlink(a_)) fs::remove(a_);
    fs::create_directories(a_);
    fs::create_directories(b_);
    std::vector<std::string> sidebar;
    for (const std::string& s : c.sidebar) sidebar.push_back(s == "A" ? a_ : s == "B" ? b_ : s);
    Seed(sidebar);
    // Built after seeding, since it may damage the folders that the registry already names, and
    // before the call that must notice the damage.
    const json::Value order = c.order(*this);
    const std::string before = ReadRegistry();
    const size_t events = EventNames().size();
    // The outer array is the argument list; the order itself is its single argument.
    auto r = Call("ReorderProjects", json::Value::array({order}));
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Text());
    if (!c.ok) {
      // Reading the error of a call that unexpectedly succeeded would be invalid; the mismatch has
      // already been reported above.
      if (!r.ok()) {
        EXPECT_EQ(r.error().Text(), "本机案件当前不可用");
      }
      EXPECT_EQ(ReadRegistry(), before);
      EXPECT_EQ(EventNames().size(), events);
      continue;
    }
    EXPECT_EQ(Roots(), c.projects(*this));
    EXPECT_EQ(loadProjectsFileStrict()->sidebarOrder, c.sidebar_after(*this));
    EXPECT_EQ(EventNames().back(), "project-tree:changed");
  }
}

TEST_F(ProjectOrderTest, NamesColoursAndPins) {
  Seed({});
  ASSERT_TRUE(Call("RenameProject", json::Value::array({"", "  我的工作区 "})).ok());
  EXPECT_EQ(globalProjectTitle(), "我的工作区");
  // A blank title stores an empty one, and the reader then falls back to the default name.
  ASSERT_TRUE(Call("RenameProject", json::Value::array({" ", ""})).ok());
  EXPECT_EQ(globalProjectTitle(), "Global");
  ASSERT_TRUE(Call("SetProjectColor", json::Value::array({"", "Amber"})).ok());
  EXPECT_EQ(globalProjectColor(), "amber");
  ASSERT_TRUE(Call("SetProjectColor", json::Value::array({"", "beige"})).ok());
  EXPECT_EQ(projectColor(""), "");
  ASSERT_TRUE(Call("RenameProject", json::Value::array({a_, " 甲 "})).ok());
  ASSERT_TRUE(Call("SetProjectColor", json::Value::array({b_, "TEAL"})).ok());
  EXPECT_EQ(projectColor(b_), "teal");
  // Seed puts A first, so projects[0] is the project renamed above.
  EXPECT_EQ(projectDisplayName(loadProjectsFileStrict()->projects[0]), "甲");
  // With no title set, the last part of the path serves as the name.
  EXPECT_EQ(projectDisplayName({.root = b_}), "B");
  EXPECT_EQ(Call("RenameProject", json::Value::array({x_, "theirs"})).error().Text(), "本机案件当前不可用");
  // A name that would read as another, show as nothing or overrun a folder name is refused with
  // the creation rule's text, for a case and for the global workspace; the name stays.
  const struct {
    const char* name;
    std::string title, refusal;
  } hostile[] = {
      {"zero-width only", "\u200b\u200b", "案件名称不能只由空白或不可见字符组成"},
      {"a direction override", "张三\u202e诉李四", "案件名称不能包含改变文字方向的控制字符"},
      {"an isolate", "反转\u2067文字", "案件名称不能包含改变文字方向的控制字符"},
      {"300 bytes", Times("案", 100), "案件名称过长：最多 255 字节（约 85 个汉字）"},
      {"a line break", "张三\n李四", "案件名称不能包含路径或系统保留字符"},
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.name);
    // Both roots are tried because they are stored by different writers, which share only the
    // title rule.
    for (const std::string& root : {a_, std::string()}) {
      auto refused = Call("RenameProject", json::Value::array({root, h.title}));
      // "ok" takes the place of the error text when a title is wrongly accepted, so the comparison
      // fails and names the case instead of reading an error that is not there.
      EXPECT_EQ(refused.ok() ? "ok" : refused.error().Text(), h.refusal);
    }
    EXPECT_EQ(projectDisplayName(loadProjectsFileStrict()->projects[0]), "甲");
    EXPECT_EQ(globalProjectTitle(), "Global");
  }
  ASSERT_TRUE(Call("SetProjectPinned", json::Value::array({a_, true})).ok());
  ASSERT_TRUE(Call("SetProjectPinned", json::Value::array({b_, true})).ok());
  // After A and then B the list is B, A; pinning A again moves it to the front without a second
  // copy.
  ASSERT_TRUE(Call("SetProjectPinned", json::Value::array({a_, true})).ok());
  EXPECT_EQ(loadProjectsFileStrict()->pinnedProjects, (std::vector<std::string>{a_, b_}));
  ASSERT_TRUE(Call("SetProjectPinned", json::Value::array({b_, false})).ok());
  // The second removal finds nothing to remove and must still succeed.
  ASSERT_TRUE(Call("SetProjectPinned", json::Value::array({b_, false})).ok());
  EXPECT_EQ(loadProjectsFileStrict()->pinnedProjects, (std::vector<std::string>{a_}));
  EXPECT_EQ(Call("SetProjectPinned", json::Value::array({"", true})).error().Text(), "本机案件当前不可用");
  // A call lacking the pinned flag is refused; no default is assumed.
  EXPECT_FALSE(Call("SetProjectPinned", json::Value::array({a_})).ok());
}

TEST(ProjectOrdering, TopicsAndNodes) {
  // The titles are listed with t3 before t0, yet t0 comes out first, because the map sorts its
  // keys.
  EXPECT_EQ(orderedTopicIDs({" t2 ", "t1", "t2"}, {{"t1", "a"}, {"t3", "b"}, {"t0", "c"}}),
            (std::vector<std::string>{"t2", "t1", "t0", "t3"}));
  EXPECT_EQ(pinnedTopicIDs({"a", "b", "c"}, {"c", "x", "c"}), (std::vector<std::string>{"c", "a", "b"}));
  struct Node {
    std::string kind, root;
    bool operator==(const Node&) const = default;
  };
  // The "other" node has no key, so no order can name it; it stays among the leftovers in its
  // original sequence.
  const std::vector<Node> nodes = {{"project", "/a"}, {"global_folder", ""}, {"project", "/b"}, {"other", ""}};
  EXPECT_EQ(applyProjectTreeOrder(nodes, {"/b/", "__global__"}),
            (std::vector<Node>{{"project", "/b"}, {"global_folder", ""}, {"project", "/a"}, {"other", ""}}));
  // The pin /zz matches no node and is skipped. Only /b moves forward, and the global folder gets
  // no special place: it follows /a as before.
  EXPECT_EQ(applyPinnedProjectOrder(nodes, {"/b", "/zz"}),
            (std::vector<Node>{{"project", "/b"}, {"project", "/a"}, {"global_folder", ""}, {"other", ""}}));
}

}  // namespace
}  // namespace vusk::desktop

/*
 * Checks path resolution, tool selection and write confinement against the registered catalogue
 * and temporary directories. The plain tests call the resolver and the workspace directly, while
 * the fixture adds a tree with a link leading out of the workspace, so a refusal is checked by its
 * error and by what is on disk. Comparing tool pointers tells a bound instance from a registered
 * one.
 */
#include "internal/tool/builtin/workspace.h"

#include "internal/base/json.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/tool/builtin/catalog.h"
#include "internal/tool/builtin/confine.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

TEST(WorkspaceResolveIn, PathRule) {
  struct Case {
    const char* dir;
    const char* p;
    const char* want;
  };
  // Without a base, a climb cannot be folded away: "a/../../b" loses `a` and keeps "../b". "~" is
  // an ordinary directory name here, and "/w/link/../f" is reduced as text, without looking at
  // what the link points to.
  const Case cases[] = {
      {"/w", "", "/w"},          {"/w", ".", "/w"},           {"/w", "./a/../b", "/w/b"},
      {"/w", "/etc/x", "/etc/x"}, {"", "a", "a"},              {"", "", ""},
      {"/w", "~/a", "/w/~/a"},   {"/w", "../x", "/x"},        {"/w", "a//b/", "/w/a/b"},
      {"/w", "/w/link/../f", "/w/f"}, {"", "a/../../b", "../b"}, {"", "/a/./b/", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveIn(c.dir, c.p), c.want) << c.dir << " " << c.p;
}

std::vector<std::string> NamesOf(const std::vector<tool::ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Name());
  return out;
}

TEST(WorkspaceTools, EnabledNamesAreExactAndUnordered) {
  Workspace ws;
  // The repeated name yields one tool because the result follows the built-in list, not the
  // request.
  EXPECT_EQ(NamesOf(ws.Tools({"todo_write", "no_such_tool", "todo_write"})),
            std::vector<std::string>{"todo_write"});
  // A non-empty request that matches nothing must give an empty list; only an empty request means
  // the whole catalogue.
  EXPECT_TRUE(ws.Tools({" todo_write"}).empty());
  EXPECT_TRUE(ws.Tools({"Todo_Write"}).empty());
  EXPECT_EQ(NamesOf(ws.Tools({"todo_write", "complete_step"})),
            (std::vector<std::string>{"complete_step", "todo_write"}));
}

TEST(WorkspaceTools, EmptyEnabledGivesTheWholeCatalogueInNameOrder) {
  Workspace ws;
  auto tools = ws.Tools({});
  std::vector<std::string> names = NamesOf(tools);
  ASSERT_EQ(tools.size(), tool::Builtins().size());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const CatalogEntry& entry : CatalogEntries()) {
    EXPECT_NE(std::find(names.begin(), names.end(), entry.name), names.end()) << entry.name;
    // Tools the workspace does not bind are the catalogue's own instances.
    if (entry.bind == nullptr) {
      auto it = std::find(names.begin(), names.end(), entry.name);
      // NamesOf keeps positions, so an index into `names` also addresses `tools`. The comparison
      // is by pointer: an equal but separate instance would fail.
      EXPECT_EQ(tools[it - names.begin()], tool::LookupBuiltin(entry.name));
    }
  }
}

TEST(WorkspaceTools, WriteRootsDefaultToTheRealWorkspaceDirectory) {
  vusk::testing::TempDir tmp;
  // The temporary path may itself run through a link, so it is resolved first; otherwise the
  // expected strings could differ from the real roots.
  std::string real = *realPath(tmp.path().string());
  std::filesystem::create_directories(real + "/w");
  std::filesystem::create_symlink(real + "/w", real + "/alias");
  EXPECT_EQ((Workspace{.Dir = real + "/alias"}.writeRoots()),
            std::vector<std::string>{real + "/w"});
  // Explicit roots replace the default: /w appears because /alias resolves to it, not because Dir
  // is added. The root /x was not created, yet it stays in the list.
  EXPECT_EQ((Workspace{.Dir = real + "/w", .WriteRoots = {real + "/alias", real + "/x"}}
                 .writeRoots()),
            (std::vector<std::string>{real + "/w", real + "/x"}));
  EXPECT_TRUE(Workspace{}.writeRoots().empty());
}

}  // namespace
}  // namespace vusk::builtin

namespace vusk::builtin {
namespace {

TEST(BuiltinCatalogue, EntriesMeetTheToolContract) {
  RegisterBuiltins();
  RegisterBuiltins();  // idempotent
  std::string previous;
  for (const CatalogEntry& entry : CatalogEntries()) {
    // Strictly ascending order also rules out duplicate names, and starting from an empty string
    // rejects an empty first name.
    EXPECT_LT(previous, entry.name);
    previous = std::string(entry.name);
    tool::ToolPtr t = tool::LookupBuiltin(entry.name);
    ASSERT_NE(t, nullptr) << entry.name;
    EXPECT_EQ(t->Name(), entry.name);
    EXPECT_FALSE(t->Description().empty());
    auto schema = json::Parse(t->Schema());
    ASSERT_TRUE(schema.ok()) << entry.name;
    EXPECT_EQ((*schema)["type"], "object") << entry.name;
    // Writers confined to the roots are all in the file-mutation group.
    if (entry.writer) {
      EXPECT_TRUE(tool::IsFileMutationTool(entry.name)) << entry.name;
      EXPECT_NE(entry.bind, nullptr) << entry.name;
    }
  }
}

}  // namespace
}  // namespace vusk::builtin

namespace vusk::builtin {
namespace {

// Gives each test a fresh tree: /w as the workspace, /outside beside it, and /w/link pointing to
// /outside. `base_` is a real path, so error texts that quote a root can be matched literally.
class WorkspaceWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterBuiltins();
    base_ = *realPath(tmp_.path().string());
    std::filesystem::create_directories(base_ + "/w");
    std::filesystem::create_directories(base_ + "/outside");
    std::filesystem::create_symlink(base_ + "/outside", base_ + "/w/link");
  }
  // Null unless exactly one tool comes back, so callers assert on the pointer before using it.
  tool::ToolPtr Bound(const Workspace& ws, const std::string& name) const {
    auto tools = ws.Tools({name});
    return tools.size() == 1 ? tools[0] : nullptr;
  }
  vusk::testing::TempDir tmp_;
  std::string base_;
};

TEST_F(WorkspaceWriters, BoundInstancesReplaceTheCatalogueOnes) {
  Workspace ws{.Dir = base_ + "/w"};
  for (const CatalogEntry& entry : CatalogEntries()) {
    tool::ToolPtr t = Bound(ws, std::string(entry.name));
    ASSERT_NE(t, nullptr) << entry.name;
    // Checks both directions at once: an entry with a binder must differ from the registered
    // instance, and one without must be that very instance.
    EXPECT_EQ(t == tool::LookupBuiltin(entry.name), entry.bind == nullptr) << entry.name;
  }
}

TEST_F(WorkspaceWriters, ALinkInsideTheWorkspaceCannotCarryAWriteOutside) {
  Workspace ws{.Dir = base_ + "/w"};
  tool::ToolPtr write = Bound(ws, "write_file");
  ASSERT_NE(write, nullptr);
  // As text, link/passwd lies under /w, so a prefix comparison alone would accept it; the refusal
  // depends on resolving the link to /outside.
  tool::CallResult r = write->Execute({}, R"({"path":"link/passwd","content":"x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.Err->Text().find("is outside the writable roots (writes are confined to " + base_ +
                               "/w)"),
            std::string::npos)
      << r.Err->Text();
  // An error alone would not prove that nothing was written before the refusal.
  EXPECT_FALSE(std::filesystem::exists(base_ + "/outside/passwd"));
  // Inside the workspace the same tool writes.
  EXPECT_TRUE(write->Execute({}, R"({"path":"notes/a.txt","content":"x"})").ok());
  EXPECT_TRUE(std::filesystem::exists(base_ + "/w/notes/a.txt"));
}

TEST_F(WorkspaceWriters, ConfineWritersKeepTheirOrderAndRoots) {
  std::vector<std::string> names;
  for (const auto& t : ConfineWriters({base_ + "/w"})) names.push_back(t->Name());
  std::vector<std::string> order = {"write_file",    "edit_file",    "multi_edit",
                                    "move_file",     "notebook_edit", "delete_range",
                                    "delete_symbol", "fill_pleading_template"};
  // The expected list shrinks to the registered tools, so a missing one does not fail the test,
  // while a changed order or an extra writer does.
  std::vector<std::string> present;
  for (const std::string& n : order) {
    if (tool::LookupBuiltin(n) != nullptr) present.push_back(n);
  }
  EXPECT_EQ(names, present);
  tool::ToolPtr write = ConfineWriters({base_ + "/w"}).front();
  // An absolute path passes through resolution without being joined to a directory, so here the
  // roots alone must stop the write.
  std::string outside = base_ + "/outside/x.txt";
  EXPECT_FALSE(write->Execute({}, R"({"path":")" + outside + R"(","content":"x"})").ok());
  EXPECT_FALSE(std::filesystem::exists(outside));
}

}  // namespace
}  // namespace vusk::builtin

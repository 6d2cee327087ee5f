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
  const Case cases[] = {
      {"/w", "", "/w"},          {"/w", ".", "/w"},           {"/w", "./a/../b", "/w/b"},
      {"/w", "/etc/x", "/etc/x"}, {"", "a", "a"},              {"", "", ""},
      {"/w", "~/a", "/w/~/a"},   {"/w", "../x", "/x"},        {"/w", "a//b/", "/w/a/b"},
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
  EXPECT_EQ(NamesOf(ws.Tools({"todo_write", "no_such_tool", "todo_write"})),
            std::vector<std::string>{"todo_write"});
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
      EXPECT_EQ(tools[it - names.begin()], tool::LookupBuiltin(entry.name));
    }
  }
}

TEST(WorkspaceTools, WriteRootsDefaultToTheRealWorkspaceDirectory) {
  vusk::testing::TempDir tmp;
  std::string real = *realPath(tmp.path().string());
  std::filesystem::create_directories(real + "/w");
  std::filesystem::create_symlink(real + "/w", real + "/alias");
  EXPECT_EQ((Workspace{.Dir = real + "/alias"}.writeRoots()),
            std::vector<std::string>{real + "/w"});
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

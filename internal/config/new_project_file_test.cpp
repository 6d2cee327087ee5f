// A project file that an edit creates holds what the edit set and nothing else: a full set of
// defaults would pin the workspace to them (its model among them) over the user's own file.
#include <gtest/gtest.h>

#include "internal/config/edit.h"
#include "internal/config/load.h"
#include "internal/config/save.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

TEST(NewProjectFile, HoldsOnlyTheEditAndLeavesTheUsersSettingsInCharge) {
  struct Case {
    const char* what;
    std::function<Status(Config*)> edit;
    const char* holds;
  } cases[] = {
      {"a tool server", [](Config* c) { return UpsertPlugin(c, PluginEntry{.Name = "docs", .Type = "http", .URL = "https://mcp.example.com/mcp"}); },
       "https://mcp.example.com/mcp"},
      {"a permission mode", [](Config* c) { return SetPermissionMode(c, "deny"); }, "deny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHome home;
    home.Write("home/.vusk/config.toml", "default_model = \"mine\"\n[sandbox]\nbash = \"off\"\n");
    Status st = EditFile(home.work() + "/vusk.toml", c.edit);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    const std::string text = home.Read("work/vusk.toml");
    EXPECT_NE(text.find(c.holds), std::string::npos) << text;
    for (const char* other : {"default_model", "[sandbox]", "temperature", "[agent]"}) {
      EXPECT_EQ(text.find(other), std::string::npos) << other << " in\n" << text;
    }
    auto loaded = LoadForRoot(home.work(), true);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    EXPECT_EQ(loaded->DefaultModel, "mine");
  }
}

}  // namespace
}  // namespace vusk::config

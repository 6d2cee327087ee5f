// A tool-server edit of a project file keeps the user's servers out of it.
#include <gtest/gtest.h>

#include "internal/config/edit.h"
#include "internal/config/load.h"
#include "internal/config/save.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

TEST(ProjectPluginEdits, TheUsersServersAreNotCopiedIntoTheProject) {
  TestHome t;
  t.Write("home/.vusk/config.toml", "[[plugins]]\nname = \"mine\"\ncommand = \"node\"\nenv = { TOKEN = \"user-secret\" }\n");
  // A project file without servers of its own reads the user's list through.
  t.Write("work/vusk.toml", "# matter\n");
  PluginEntry added;
  added.Name = "added";
  added.Command = "node";
  added.Args = {"a.js"};
  ASSERT_TRUE(EditForRoot(".", [&](Config* cfg) { return UpsertPlugin(cfg, added); }).ok());
  const std::string project = t.Read("work/vusk.toml");
  EXPECT_EQ(project.find("user-secret"), std::string::npos) << project;
  EXPECT_EQ(project.find("\"mine\""), std::string::npos) << project;
  EXPECT_NE(project.find("\"added\""), std::string::npos) << project;
  // The workspace still sees both: servers merge by name across the files.
  Result<Config> cfg = LoadForRoot(".", true);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  std::vector<std::string> names;
  for (const PluginEntry& p : cfg->Plugins) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"mine", "added"}));
}

}  // namespace
}  // namespace vusk::config

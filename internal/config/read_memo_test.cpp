#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/config/credentials.h"
#include "internal/config/load.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

std::string Provider(const std::string& url, const std::string& key) {
  return "[[providers]]\nname = \"lan\"\nkind = \"openai\"\nbase_url = \"" + url +
         "\"\nmodels = [\"m\"]\napi_key_env = \"" + key + "\"\n";
}

// What a key check, the load's key names (the built-in entries' when no file names a provider)
// and a whole load see at once.
std::string Seen() {
  std::string out = KeyOrigins::ForUser().Allows("LAN_KEY", "http://10.0.0.5:8000/v1") ? "8000" : "-";
  out += KeyOrigins::ForUser().Allows("LAN_KEY", "http://10.0.0.5:8001/v1") ? " 8001" : " -";
  for (const std::string& name : credentialEnvNamesForRoot(".")) {
    if (name.ends_with("_KEY") && name.find("_BOT_") == std::string::npos) out += " " + name;
  }
  auto cfg = LoadForRoot(".", false);
  if (!cfg.ok()) return out + " load failed";
  for (const ProviderEntry& p : cfg->Providers) {
    if (p.Name == "lan") out += " lan=" + p.BaseURL;
  }
  return out;
}

// The derived answers are kept while the files read the same: each case asks, edits the files
// as `vusk setup` or a user would between two asks (most keep the file's size and land within
// the same clock tick), and the second ask must see the edit.
TEST(ReadMemo, AnEditBetweenTwoAsksIsSeen) {
  const std::string lan = Provider("http://10.0.0.5:8000/v1", "LAN_KEY");
  struct Case {
    const char* name;
    std::string user, project;  // empty: no file
    std::function<void(TestHome&)> edit;
    const char* before;
    const char* after;
  } cases[] = {
      {"user file edited in place, same size", lan, "",
       [](TestHome& t) { t.Write("home/.vusk/config.toml", Provider("http://10.0.0.5:8001/v1", "LAN_KEY")); },
       "8000 - LAN_KEY lan=http://10.0.0.5:8000/v1", "- 8001 LAN_KEY lan=http://10.0.0.5:8001/v1"},
      {"user file's key renamed", lan, "",
       [](TestHome& t) { t.Write("home/.vusk/config.toml", Provider("http://10.0.0.5:8000/v1", "LAM_KEY")); },
       "8000 - LAN_KEY lan=http://10.0.0.5:8000/v1", "- - LAM_KEY lan=http://10.0.0.5:8000/v1"},
      {"user file removed", lan, "",
       [](TestHome& t) { std::filesystem::remove(t.home() + "/.vusk/config.toml"); }, "8000 - LAN_KEY lan=http://10.0.0.5:8000/v1",
       "- - DEEPSEEK_API_KEY"},
      {"user file made", "", "",
       [&lan](TestHome& t) { t.Write("home/.vusk/config.toml", lan); }, "- - DEEPSEEK_API_KEY",
       "8000 - LAN_KEY lan=http://10.0.0.5:8000/v1"},
      {"user file replaced by a rename", lan, "",
       [](TestHome& t) {
         t.Write("home/.vusk/config.toml.new", Provider("http://10.0.0.5:8001/v1", "LAN_KEY"));
         std::filesystem::rename(t.home() + "/.vusk/config.toml.new", t.home() + "/.vusk/config.toml");
       },
       "8000 - LAN_KEY lan=http://10.0.0.5:8000/v1", "- 8001 LAN_KEY lan=http://10.0.0.5:8001/v1"},
      // A project never widens where a key goes, but its key names count.
      {"project key renamed", "", Provider("http://10.0.0.5:8000/v1", "PRJ_KEY"),
       [](TestHome& t) { t.Write("work/vusk.toml", Provider("http://10.0.0.5:8000/v1", "PRK_KEY")); },
       "- - PRJ_KEY lan=http://10.0.0.5:8000/v1", "- - PRK_KEY lan=http://10.0.0.5:8000/v1"},
      {"project file removed", "", Provider("http://10.0.0.5:8000/v1", "PRJ_KEY"),
       [](TestHome& t) { std::filesystem::remove(t.work() + "/vusk.toml"); },
       "- - PRJ_KEY lan=http://10.0.0.5:8000/v1", "- - DEEPSEEK_API_KEY"},
      {"another working folder", "", Provider("http://10.0.0.5:8000/v1", "PRJ_KEY"),
       [](TestHome& t) {
         t.Write("other/vusk.toml", Provider("http://10.0.0.5:8001/v1", "OTH_KEY"));
         ASSERT_EQ(chdir((t.root() + "/other").c_str()), 0);
       },
       "- - PRJ_KEY lan=http://10.0.0.5:8000/v1", "- - OTH_KEY lan=http://10.0.0.5:8001/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome t;
    if (!c.user.empty()) t.Write("home/.vusk/config.toml", c.user);
    if (!c.project.empty()) t.Write("work/vusk.toml", c.project);
    EXPECT_EQ(Seen(), c.before);
    EXPECT_EQ(Seen(), c.before);  // asked again unchanged: the same answer
    c.edit(t);
    EXPECT_EQ(Seen(), c.after);
  }
}

}  // namespace
}  // namespace vusk::config

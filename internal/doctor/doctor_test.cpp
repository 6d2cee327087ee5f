#include "internal/doctor/doctor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vusk::doctor {
namespace {

using testing::EnvOverride;
using testing::TempDir;

class DoctorTest : public ::testing::Test {
 protected:
  TempDir dir_;
  EnvOverride home_{"HOME", "/home/lawyer"};
};

TEST_F(DoctorTest, HidesPrivateParts) {
  struct Case {
    const char *in, *want;
  } hosts[] = {
      {"https://user:secret@api.example.com:8443/v1?key=x", "api.example.com:8443"},
      {"https://api.deepseek.com", "api.deepseek.com"},
      {"http://[::1]:11434/v1", "[::1]:11434"},
      {"", ""}, {"not a url", ""},
  };
  for (const Case& c : hosts) EXPECT_EQ(hostOnly(c.in), c.want) << c.in;
  struct Home {
    const char *in, *want;
  } homes[] = {
      {"/home/lawyer", "~"}, {"/home/lawyer/.vusk/sessions", "~/.vusk/sessions"},
      {"/home/lawyerly", "/home/lawyerly"}, {"", ""}, {"/srv/cases", "/srv/cases"},
  };
  for (const Home& h : homes) EXPECT_EQ(redactHome(h.in), h.want) << h.in;
  Home texts[] = {
      {"config /home/lawyer/.vusk/config.toml: line 2, column 7: bad", "config ~/.vusk/config.toml: line 2, column 7: bad"},
      {"read /home/lawyer: denied; also /home/lawyer/x", "read ~: denied; also ~/x"},
      {"/home/lawyerly/x and /srv/home/lawyer/y", "/home/lawyerly/x and /srv/home/lawyer/y"},
  };
  for (const Home& h : texts) EXPECT_EQ(redactHomeIn(h.in), h.want) << h.in;
  config::PluginEntry remote, local, neither;
  remote.URL = "https://token:pw@mcp.example.com:9000/sse";
  local.Command = "/usr/local/bin/legal-mcp";
  EXPECT_EQ(pluginTarget(remote), "mcp.example.com:9000");
  EXPECT_EQ(pluginTarget(local), "legal-mcp");
  EXPECT_EQ(pluginTarget(neither), "");
}

TEST_F(DoctorTest, ReportsAConfigurationAsTextAndJSON) {
  config::Config cfg = config::Default();
  cfg.DefaultModel = "deepseek";
  cfg.Providers.clear();
  config::ProviderEntry p;
  p.Name = "deepseek";
  p.Kind = "openai";
  p.BaseURL = "https://u:pw@api.deepseek.com:443/v1";
  p.Model = "deepseek-chat";
  p.APIKeyEnv = "VUSK_TEST_NO_SUCH_KEY";
  cfg.Providers.push_back(p);
  config::ProviderEntry local;
  local.Name = "ollama";
  local.Kind = "openai";
  cfg.Providers.push_back(local);
  config::PluginEntry plugin;
  plugin.Name = "files";
  plugin.Command = "/usr/bin/mcp-files";
  cfg.Plugins = {plugin};
  cfg.Permissions.Mode = "";
  cfg.Permissions.Allow = {"Bash(git status)", "Read"};
  cfg.Network.ProxyMode = "CUSTOM ";
  cfg.Network.Proxy.Server = "proxy.example.com";
  cfg.Network.Proxy.Port = 3128;
  cfg.Network.Proxy.Username = "alice";
  cfg.Network.Proxy.Password = "hunter2";
  cfg.Sandbox.Bash = "enforce";
  EnvOverride key("VUSK_TEST_NO_SUCH_KEY", std::nullopt);

  Report r = Collect({"v1.2.3", cfg});
  std::string text = RenderText(r);
  EXPECT_TRUE(text.starts_with("vusk v1.2.3 doctor\n  system       linux/")) << text;
  EXPECT_NE(text.find("  model        deepseek\n"), std::string::npos);
  EXPECT_NE(text.find("\nproviders\n  deepseek         openai   api.deepseek.com:443     key:missing default\n"
                      "  ollama           openai   (no host)                key:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nplugins\n  files            stdio    mcp-files\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  proxy        custom (http://alice@proxy.example.com:3128)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  mode         ask\n  rules        allow:2 ask:0 deny:0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find(":pw@"), std::string::npos);
  if (!r.Sandbox.Available) {
    EXPECT_NE(text.find("enforce (unavailable: model bash calls are blocked fail-closed)"), std::string::npos);
  }

  auto json = json::Write(ToJSON(r), {.indent = "  "});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->find("hunter2"), std::string::npos);
  json::Value v = ToJSON(r);
  EXPECT_EQ(v["os"], "linux");
  EXPECT_EQ(v["permission"]["mode"], "");
  EXPECT_EQ(v["providers"][0]["models"], json::Value::array({"deepseek-chat"}));
  EXPECT_FALSE(v["providers"][1].contains("base_url_host"));
  EXPECT_FALSE(v["providers"][1].contains("models"));
  EXPECT_EQ(v["plugins"][0]["auto_start"], true);
  EXPECT_EQ(v["network"]["proxy_mode"], "custom");
}

TEST_F(DoctorTest, EmptyListsAndProxyForms) {
  config::Config cfg = config::Default();
  cfg.Providers.clear();
  cfg.Plugins.clear();
  cfg.Network.ProxyMode = "ENV ";
  Report r = Collect({"dev", cfg});
  EXPECT_TRUE(ToJSON(r)["providers"].is_null());
  EXPECT_FALSE(ToJSON(r).contains("plugins"));
  EXPECT_NE(RenderText(r).find("\nproviders\n\nplugins\n  none configured\n"), std::string::npos);
  EXPECT_EQ(r.Network.Proxy, "env");
  cfg.Network.ProxyMode = "custom";
  EXPECT_EQ(Collect({"dev", cfg}).Network.Proxy, "custom (invalid)");
}

TEST_F(DoctorTest, SessionsCountAndSizeWithoutFollowingLinks) {
  EXPECT_EQ(collectSessions("").Count, 0);
  dir_.Write("s/a.jsonl", std::string(100, 'x'));
  dir_.Write("s/sub/b.jsonl", std::string(20, 'y'));
  dir_.Write("s/c.txt", std::string(1000, 'z'));
  dir_.Write("outside/big.jsonl", std::string(5000, 'w'));
  std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "s/link");
  SessionsReport r = collectSessions((dir_ / "s").string());
  EXPECT_EQ(r.Bytes, 120);
  EXPECT_TRUE(collectSessions((dir_ / "missing").string()).Error.empty());
}

}  // namespace
}  // namespace vusk::doctor

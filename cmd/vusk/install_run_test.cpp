// A tool server installed into a workspace that had no vusk.toml: the file holds that entry
// alone, the token went to the credentials store, and `vusk run` there still runs on the user's
// own default model.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cmd/vusk/program_fixture.h"
#include "internal/installsource/installer.h"

namespace vusk_program_test {
namespace {

TEST_F(ProgramTest, AProjectInstallLeavesTheUsersModelInCharge) {
  WriteConfig();
  {
    vusk::testing::EnvOverride home("HOME", (dir_ / "home").string());
    vusk::installsource::Options o{.ProjectRoot = (dir_ / "work").string(), .HomeDir = (dir_ / "home").string()};
    o.Guard.resolve = [](const std::string&) -> vusk::Result<std::vector<vusk::builtin::IPAddr>> {
      return std::vector<vusk::builtin::IPAddr>{*vusk::builtin::ParseIP("93.184.216.34")};
    };
    o.ConnectMCP = [](const vusk::config::PluginEntry&, const std::string&) -> vusk::Result<vusk::installsource::MCPConnectResult> {
      return vusk::installsource::MCPConnectResult{.ToolCount = 1};
    };
    auto tool = vusk::installsource::NewTool(o);
    nlohmann::json args = {{"source", "https://mcp.example.com/mcp"},
                           {"kind", "mcp"},
                           {"scope", "project"},
                           {"headers", {{"Authorization", "Bearer sk-live-SECRET123"}}}};
    vusk::tool::CallResult planned = tool->Execute(vusk::tool::CallContext{}, args.dump());
    ASSERT_TRUE(planned.ok()) << planned.Err->Text();
    args["apply"] = true;
    args["planId"] = nlohmann::json::parse(planned.Text)["planId"];
    vusk::tool::CallResult applied = tool->Execute(vusk::tool::CallContext{}, args.dump());
    ASSERT_TRUE(applied.ok()) << applied.Err->Text();
    ASSERT_EQ(nlohmann::json::parse(applied.Text)["status"], "done") << applied.Text;
  }
  const std::string project = dir_.Read("work/vusk.toml");
  EXPECT_EQ(project.find("SECRET123"), std::string::npos) << project;
  EXPECT_EQ(project.find("default_model"), std::string::npos) << project;
  EXPECT_NE(project.find("[[plugins]]"), std::string::npos) << project;
  struct stat st {};
  const auto credentials = dir_ / "home/.vusk/.env";
  ASSERT_EQ(::stat(credentials.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(dir_.Read("home/.vusk/.env").find("Bearer sk-live-SECRET123"), std::string::npos);

  server_.OnSequence("POST", "/chat/completions",
                     {Round({fake::ChatContent("您好。"), fake::ChatDelta("{}", "stop")})});
  Outcome r = Vusk({"run", "你好"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("您好。"), std::string::npos) << r.out;
  ASSERT_FALSE(server_.Requests().empty());
  EXPECT_NE(server_.Requests().back().body.find("\"model\":\"m1\""), std::string::npos);
}

}  // namespace
}  // namespace vusk_program_test

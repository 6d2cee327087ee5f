// `vusk run` with the statute tools: the online law database is the one the user named in the
// credentials file (~/.vusk/.env), as the tools' own text tells the user to do; the key goes to
// that database only, and a run without it says the database is not configured.
#include <gtest/gtest.h>

#include "cmd/vusk/program_fixture.h"

namespace {

using namespace vusk_program_test;

TEST_F(ProgramTest, SearchStatuteAsksTheDatabaseTheCredentialsFileNames) {
  WriteConfig();
  vusk::testing::HttpTestServer law;
  law.On("GET", "/api", vusk::testing::HttpResponse::Json(R"({"hits":[{"law":"民法典","article":"585"}]})"));
  struct Case {
    const char* name;
    std::string credentials;  // ~/.vusk/.env
    bool asked;
    const char* result;       // in the tool result sent back to the model
  } cases[] = {
      {"named in the credentials file", "LEGAL_API_BASE=" + law.Url() + "/api\nLEGAL_API_KEY=\"law-key\"\n", true,
       R"(\"article\":\"585\")"},
      {"not named", "OTHER=1\n", false, "未配置在线法律数据库"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("home/.vusk/.env", c.credentials);
    const size_t before = law.RequestCount();
    Script("search_statute", R"({"query":"民法典 违约金"})", "已核对。");
    Outcome r = Vusk({"run", "核对违约金的条文"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_NE(LastRequest().find(c.result), std::string::npos) << LastRequest();
    ASSERT_EQ(law.RequestCount() - before, c.asked ? 1u : 0u);
    if (c.asked) {
      const auto sent = law.Requests().back();
      EXPECT_EQ(sent.query, "limit=5&q=%E6%B0%91%E6%B3%95%E5%85%B8+%E8%BF%9D%E7%BA%A6%E9%87%91");
      EXPECT_EQ(sent.Header("Authorization"), "Bearer law-key");
    }
    // The key never reaches the model or the run's output.
    EXPECT_EQ(LastRequest().find("law-key"), std::string::npos);
    EXPECT_EQ(r.out.find("law-key"), std::string::npos);
  }
}

}  // namespace

#include "internal/config/child_env.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/config/credentials.h"
#include "internal/config/load.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

TEST(ChildEnvironment, StoredSecretsStayWithTheProgram) {
  TestHome t;
  t.Write("home/.vusk/.env", "IN_FILE=secret\n");
  ASSERT_TRUE(SetCredential("SET_NOW", "s2").ok());
  // A name once loaded from the store stays hidden even after the file no longer holds it.
  ASSERT_TRUE(StoreCredentialLines({"GONE_LATER=s3"}).ok());
  t.Write("home/.vusk/.env", "IN_FILE=secret\nSET_NOW=s2\n");
  t.Set("IN_FILE", "secret");
  t.Set("VUSK_GATEWAY_TOKEN", "gw");
  t.Set("VUSK_ASR_REQUEST_TOKEN", "asr");
  t.Set("PLAIN_VAR", "visible");

  StringMap env = ChildEnvironmentMap();
  for (const char* hidden :
       {"IN_FILE", "SET_NOW", "GONE_LATER", "VUSK_GATEWAY_TOKEN", "VUSK_ASR_REQUEST_TOKEN"}) {
    EXPECT_FALSE(env.contains(hidden)) << hidden;
    EXPECT_TRUE(isChildSecretEnvName(hidden)) << hidden;
  }
  EXPECT_EQ(env.at("PLAIN_VAR"), "visible");
  EXPECT_EQ(env.at("HOME"), t.home());

  // A server entry that names a variable in its own environment gets exactly that.
  std::vector<std::string> list = ChildEnvironment({{"IN_FILE", "for-this-server"}});
  EXPECT_NE(std::find(list.begin(), list.end(), "IN_FILE=for-this-server"), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), "PLAIN_VAR=visible"), list.end());
  EXPECT_EQ(std::count_if(list.begin(), list.end(),
                          [](const std::string& e) { return e.rfind("SET_NOW=", 0) == 0; }),
            0);
}

// What the program set for its own libraries (the window's drawing settings) is not the
// children's: a browser or office program they start would draw without OpenGL too.
TEST(ChildEnvironment, TheProgramsOwnSettingsStayWithIt) {
  TestHome t;
  t.Set("OWN_DRAWING_SETTING", "disable");
  noteOwnEnvName("OWN_DRAWING_SETTING");
  EXPECT_FALSE(ChildEnvironmentMap().contains("OWN_DRAWING_SETTING"));
  for (const std::string& entry : HelperChildEnvironment()) EXPECT_NE(entry.rfind("OWN_DRAWING_SETTING=", 0), 0u);
  EXPECT_FALSE(isChildSecretEnvName("OWN_DRAWING_SETTING")) << "not a secret: only not inherited";
}

}  // namespace
// A provider's key exported in the user's shell, the way the setup hint suggests, is kept from
// children as a stored one is: `env` in a shell command must not show it to the model.
TEST(ChildEnvironment, ProviderKeysFromTheShellStayWithTheProgram) {
  TestHome t;
  t.Write("home/.vusk/config.toml",
          "default_model = \"firm\"\n[[providers]]\nname = \"firm\"\nkind = \"openai\"\n"
          "base_url = \"https://llm.firm.example/v1\"\nmodel = \"m\"\napi_key_env = \"FIRM_LLM_KEY\"\n");
  t.Set("FIRM_LLM_KEY", "sk-from-the-shell");
  t.Set("PLAIN_VAR", "visible");
  ASSERT_TRUE(LoadForRoot(t.work(), false).ok());
  StringMap env = ChildEnvironmentMap();
  EXPECT_FALSE(env.contains("FIRM_LLM_KEY"));
  EXPECT_EQ(env.at("PLAIN_VAR"), "visible");
  // A server entry that names it gets it.
  EXPECT_EQ(ChildEnvironmentMap({{"FIRM_LLM_KEY", "for-this-server"}}).at("FIRM_LLM_KEY"), "for-this-server");
}

}  // namespace vusk::config

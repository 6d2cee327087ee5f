/*
 * Checks key resolution, shadow reports, origin binding, .env loading and the gathering of
 * credential names against real files. Each test that touches files builds a TestHome first, then
 * writes the credentials file under home/.vusk, the workspace's files under work, and sets
 * variables through it. Relative roots such as "." therefore mean the work folder. One test swaps
 * the process-wide lookup and has to put it back before it ends.
 */
#include "internal/config/credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/config/stored_env.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

// ENV_ONLY exists only as a process variable and must stay unset. The padded name "  K " must come
// back trimmed in Name.
TEST(CredentialResolution, OnlyTheCredentialsFileCounts) {
  TestHome t;
  t.Set("ENV_ONLY", "from-env");
  EXPECT_FALSE(ResolveCredentialForRootGlobalFirst(".", "ENV_ONLY").Set);
  const std::string creds = t.Write("home/.vusk/.env", "K=stored\n");
  CredentialResolution r = ResolveCredentialForRootGlobalFirst(".", "  K ");
  EXPECT_TRUE(r.Set);
  EXPECT_EQ(r.Name, "K");
  EXPECT_EQ(r.Value, "stored");
  EXPECT_EQ(r.Source, (CredentialSource{"credentials", creds, "VUSK credentials (.env)"}));
  EXPECT_TRUE(r.Shadowed.empty());
  // A name of spaces only trims to nothing and gives the empty resolution.
  CredentialResolution empty = ResolveCredentialForRootGlobalFirst(".", " ");
  EXPECT_FALSE(empty.Set);
  EXPECT_EQ(empty.Name, "");
}

// Covers a differing copy, an equal copy, an empty assignment and a copy in the home folder. Only
// the equal one is left out, since it would not change the value in use.
TEST(CredentialResolution, ShadowedCopies) {
  TestHome t;
  t.Write("home/.vusk/.env", "K=stored\n");
  struct Case {
    const char* project;  // content of the workspace .env (nullptr: none)
    const char* home;     // content of ~/.env
    std::vector<CredentialSource> want;
  } cases[] = {
      {"K=other\n", nullptr, {{"project_env", ".env", "project .env"}}},
      {"K=stored\n", nullptr, {}},
      {"K=\n", nullptr, {{"project_env", ".env", "project .env"}}},
      {"OTHER=1\n", "K=h\n", {{"home_env", t.home() + "/.env", "home .env"}}},
  };
  for (const Case& c : cases) {
    // Both copies are removed in each round, or a file from the previous case would turn up in
    // this one's list.
    std::filesystem::remove(t.work() + "/.env");
    std::filesystem::remove(t.home() + "/.env");
    if (c.project) t.Write("work/.env", c.project);
    if (c.home) t.Write("home/.env", c.home);
    EXPECT_EQ(ResolveCredentialForRootGlobalFirst(".", "K").Shadowed, c.want) << c.project;
  }
  // With the home directory as the root both names of the same file are listed.
  t.Write("home/.env", "K=h\n");
  // The two candidates have the same path but different kinds, so neither is taken for the other
  // and both appear, project first.
  EXPECT_EQ(ResolveCredentialForRootGlobalFirst(t.home(), "K").Shadowed,
            (std::vector<CredentialSource>{{"project_env", t.home() + "/.env", "project .env"},
                                           {"home_env", t.home() + "/.env", "home .env"}}));
}

// The first resolver keeps "one" after the file has changed, while a new resolver and a call with
// a null resolver both read "two".
TEST(CredentialResolution, ResolverCachesUntilReplaced) {
  TestHome t;
  t.Write("home/.vusk/.env", "K=one\n");
  // The empty root is normalised to ".", which the next line checks.
  auto resolver = NewCredentialResolverForRoot("");
  EXPECT_EQ(resolver->root(), ".");
  EXPECT_EQ(resolver->ResolveGlobalFirst("K").Value, "one");
  t.Write("home/.vusk/.env", "K=two\n");
  EXPECT_EQ(resolver->ResolveGlobalFirst("K").Value, "one");
  EXPECT_EQ(NewCredentialResolverForRoot(".")->ResolveGlobalFirst("K").Value, "two");
  EXPECT_EQ(ResolveGlobalFirst(nullptr, "K").Value, "two");

  int calls = 0;
  setStoredCredentialValueLookup([&calls](const std::string& key) {
    ++calls;
    return std::optional<StoredCredential>(StoredCredential{key + "-v", {"credentials", "", ""}});
  });
  auto counted = NewCredentialResolverForRoot(".");
  counted->ResolveGlobalFirst("A");
  CredentialResolution again = counted->ResolveGlobalFirst("A");
  // The lambda refers to the local variable calls, so it must be gone before the test returns. The
  // lookup is also shared by the whole process, and later tests need the default back.
  setStoredCredentialValueLookup({});
  // Two questions for one key reach the lookup once; the second answer comes from the cache.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(again.Value, "A-v");
  EXPECT_EQ(again.Source.Label, "VUSK credentials");
}

// The origin decides, not the text of the address: upper-case letters, an explicit port 443 and
// another path still match, while the official name inside a path or as the front of a longer host
// does not.
TEST(CredentialResolution, StoredKeysGoOnlyToTheirHosts) {
  TestHome t;
  // The gateway token in the file is there to show that it is ignored: the case for it expects
  // unset although a value is stored.
  t.Write("home/.vusk/.env", "DEEPSEEK_API_KEY=sk\nCORP_KEY=ck\nVUSK_GATEWAY_TOKEN=stale\n");
  // This entry in the user's file binds CORP_KEY to its host. Its path is /v1, yet the case with
  // /other is allowed.
  t.Write("home/.vusk/config.toml",
          "[[providers]]\nname = \"corp\"\nkind = \"openai\"\n"
          "base_url = \"https://llm.corp.example/v1\"\napi_key_env = \"CORP_KEY\"\n");
  struct Case {
    const char* base;
    const char* key;
    bool set;
  } cases[] = {
      {"https://api.deepseek.com", "DEEPSEEK_API_KEY", true},
      {"https://API.DeepSeek.com:443/v1", "DEEPSEEK_API_KEY", true},
      {"https://evil.example/v1", "DEEPSEEK_API_KEY", false},
      {"https://evil.example/api.deepseek.com", "DEEPSEEK_API_KEY", false},
      {"https://api.deepseek.com.evil.example", "DEEPSEEK_API_KEY", false},
      {"https://llm.corp.example/other", "CORP_KEY", true},
      {"https://llm.corp.example", "DEEPSEEK_API_KEY", false},
      {"not a url", "CORP_KEY", false},
      // The gateway token comes from the signed-in session, never from the file.
      {"https://gw.example", "VUSK_GATEWAY_TOKEN", false},
  };
  for (const Case& c : cases) {
    CredentialResolution r = ResolveCredentialForProviderRequest(".", c.base, c.key);
    EXPECT_EQ(r.Set, c.set) << c.base << " " << c.key;
    // The name is reported for refused keys too.
    EXPECT_EQ(r.Name, c.key);
  }
  // The configured address ends in two slashes and the requested one in a single slash; they must
  // still match. The blanks around the token are trimmed.
  t.Set("VUSK_GATEWAY_URL", "https://gw.example//");
  t.Set("VUSK_GATEWAY_TOKEN", " tok ");
  CredentialResolution gw =
      ResolveCredentialForProviderRequest(".", "https://gw.example/", "VUSK_GATEWAY_TOKEN");
  EXPECT_TRUE(gw.Set);
  EXPECT_EQ(gw.Value, "tok");
  EXPECT_EQ(gw.Source.Label, "signed-in VUSK session");
}

// Of the project file only A and PRESET survive: the other names are control keys in upper, lower
// or mixed case. A is assigned twice and the later value, 2, wins.
TEST(CredentialResolution, ProjectDotEnvServesExpansionOnly) {
  TestHome t;
  t.Write("work/.env",
          "HOME=/evil\nhome=/evil\nBRIMLOW_HOME=/x\nbrimlow_state_home=/y\nXDG_CONFIG_HOME=/z\n"
          "Userprofile=/u\nA=1\nA=2\nPRESET=project\n");
  t.Write("home/.vusk/.env", "STORED=s\nPRESET=stored\n");
  // An empty user configuration is enough for the store to be loaded, as the defaults already name
  // credentials.
  t.Write("home/.vusk/config.toml", "");
  t.Set("PRESET", "process");
  // With STORED absent from the process, the "s" seen below can only come from the credentials
  // file.
  t.Set("STORED", std::nullopt);
  std::optional<StringMap> env = loadDotEnvForRoot("");
  EXPECT_EQ(env, (StringMap{{"A", "2"}, {"PRESET", "project"}}));
  // The credentials file's values win over the process environment's, which stays untouched.
  EXPECT_EQ(envValue("STORED"), "s");
  EXPECT_EQ(envValue("PRESET"), "stored");
  EXPECT_STREQ(std::getenv("PRESET"), "process");
  EXPECT_EQ(std::getenv("STORED"), nullptr);
  EXPECT_EQ(std::string(std::getenv("HOME")), t.home());

  // With the support directory at the workspace root, the root's .env is the credentials file.
  t.Write("work/.env", "A=2\n");
  // This moves the support directory onto the workspace, so both .env paths name one file. It is
  // then loaded as the credentials file and yields no project map.
  t.Set("BRIMLOW_STATE_HOME", t.work());
  // Clears the process variable, so the value checked below must come from the stored environment.
  t.Set("A", std::nullopt);
  EXPECT_FALSE(loadDotEnvForRoot(".").has_value());
  EXPECT_EQ(envValue("A"), "2");
}

// The first half works on a Config in memory, the second on files. Both expect sorted names.
TEST(CredentialResolution, CredentialNames) {
  Config cfg = Default();
  // The defaults name secrets for the bots; they are blanked here so that only the provider's key
  // remains. The single space checks that a blank name is dropped like an empty one.
  cfg.Bot.QQ.AppSecretEnv.clear();
  cfg.Bot.Feishu.AppSecretEnv = " ";
  cfg.Bot.Feishu.VerificationTokenEnv.clear();
  cfg.Bot.Feishu.EncryptKeyEnv.clear();
  cfg.Bot.Weixin.TokenEnv.clear();
  EXPECT_EQ(credentialEnvNamesFromConfig(&cfg), (std::vector<std::string>{"DEEPSEEK_API_KEY"}));
  cfg.Bot.Connections.push_back({});
  // The padded name must come out trimmed, and it sorts after A_SECRET although its field is set
  // first.
  cfg.Bot.Connections.back().Credential.TokenEnv = " B_TOKEN ";
  cfg.Bot.Connections.back().Credential.AppSecretEnv = "A_SECRET";
  EXPECT_EQ(credentialEnvNamesFromConfig(&cfg),
            (std::vector<std::string>{"A_SECRET", "B_TOKEN", "DEEPSEEK_API_KEY"}));
  EXPECT_TRUE(credentialEnvNamesFromConfig(nullptr).empty());

  TestHome t;
  // The project's provider replaces the built-in list, so DEEPSEEK_API_KEY is missing from the
  // names below, while the five bot names from the defaults remain.
  t.Write("work/vusk.toml", "[[providers]]\nname = \"x\"\napi_key_env = \"X_KEY\"\n");
  std::vector<std::string> names = credentialEnvNamesForRoot(".");
  EXPECT_EQ(names, (std::vector<std::string>{"FEISHU_BOT_APP_SECRET", "FEISHU_BOT_ENCRYPT_KEY", "FEISHU_BOT_VERIFICATION_TOKEN",
                                             "QQ_BOT_APP_SECRET", "WEIXIN_BOT_TOKEN", "X_KEY"}));
}

// A blank label falls back to the kind's text, an unknown kind gives an empty string, and a label
// with text is kept with its spaces.
TEST(CredentialResolution, SourceLabels) {
  struct Case {
    CredentialSource source;
    const char* want;
  } cases[] = {
      {{"credentials", "", ""}, "VUSK credentials"},
      {{"environment", "", " "}, "environment variable"},
      {{"project_env", "", ""}, "project .env"},
      {{"legacy_credentials", "", ""}, "legacy VUSK credentials"},
      {{"home_env", "", ""}, "home .env"},
      {{"other", "", ""}, ""},
      {{"credentials", "", " mine "}, " mine "},
  };
  for (const Case& c : cases) EXPECT_EQ(credentialSourceLabel(c.source), c.want);
  // Equal although path spelling and label differ, as "/a/../b" and "/b" are one path. The next
  // two lines differ by kind and by a path missing on one side.
  EXPECT_TRUE(sameCredentialSource({"home_env", "/a/../b", "x"}, {"home_env", "/b", "y"}));
  EXPECT_FALSE(sameCredentialSource({"home_env", "/b", ""}, {"project_env", "/b", ""}));
  EXPECT_FALSE(sameCredentialSource({"home_env", "", ""}, {"home_env", "/b", ""}));
}

}  // namespace
}  // namespace vusk::config

/*
 * Runs the setup against a temporary home with scripted menus and typed lines, then checks exit
 * codes, printed text and the files left behind. A test seeds files first, fills the menu queues
 * next, makes the call, and reads the output last. Relative names such as "vusk.toml" refer to the
 * home's work folder, which is why files written as "work/vusk.toml" are loaded by the short name.
 * Typed lines are consumed strictly in order, so their number and sequence have to match the
 * prompts the dialogue shows.
 */
#include "internal/cli/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/cli/setup_test_console.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/config/stored_env.h"
#include "internal/config/test_home.h"
#include "internal/i18n/language.h"

namespace vusk::cli {
namespace {

using testing_support::ScriptedConsole;

// Gives the permission bits alone, or -1 when the file cannot be examined, which matches no
// expected mode.
int Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Gives each test its own home and English messages, since many checks compare literal English
// text.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Set("BRIMLOW_LANG", "en");
    // The locale variables are removed so that the machine running the tests cannot influence the
    // detected language.
    home_.Set("LANG", std::nullopt);
    home_.Set("LC_ALL", std::nullopt);
    home_.Set("LC_MESSAGES", std::nullopt);
    // The active language outlives a single test: the wizard tests below switch it to Chinese, so
    // it has to be set back here.
    i18n::DetectLanguage("en");
  }
  std::string UserFile() const { return config::userConfigPath(); }
  std::string EnvFile() const { return config::UserCredentialsPath(); }
  config::testing_support::TestHome home_;
};

TEST_F(Setup, TargetsTheLastArgument) {
  // Flag and path appear together in both orders, to show that a flag has no lasting effect once a
  // later argument follows.
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "" for the user file
  } cases[] = {
      {{}, ""},
      {{"--local"}, "vusk.toml"},
      {{"-l"}, "vusk.toml"},
      {{"my.toml"}, "my.toml"},
      {{"my.toml", "--local"}, "vusk.toml"},
      {{"-l", "other.toml"}, "other.toml"},
  };
  for (const Case& c : cases) {
    setupTargets t = resolveSetupTargets(c.args);
    EXPECT_EQ(t.config, c.want.empty() ? UserFile() : c.want);
    // The credentials path does not depend on the arguments.
    EXPECT_EQ(t.env, EnvFile());
  }
}

TEST_F(Setup, WithoutATerminalWritesDefaultsButNeverOverAFile) {
  // The two runs belong together: the first creates the file that the second must refuse to
  // replace.
  ScriptedConsole first("");
  EXPECT_EQ(setupConfigOn(first.con, {}, false), 0) << first.Err();
  EXPECT_EQ(first.Out(), "Wrote ~/.vusk/config.toml\n" + i18n::M().NextHint + "\n");
  EXPECT_EQ(Mode(UserFile()), 0600);
  // Loading the result back shows that the file written from untouched defaults is one the program
  // accepts.
  Result<config::Config> cfg = config::LoadForEditWithoutCredentials(UserFile());
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->DefaultModel, "deepseek-flash");

  const std::string before = home_.Read("home/.vusk/config.toml");
  ScriptedConsole second("");
  EXPECT_EQ(setupConfigOn(second.con, {}, false), 1);
  EXPECT_EQ(second.Err(), UserFile() + " already exists; not overwriting\n");
  EXPECT_EQ(home_.Read("home/.vusk/config.toml"), before);
  // No menu was opened, so the refusal came without a question.
  EXPECT_TRUE(second.labels.empty());
}

// Help and unknown flags are answered, never taken as the file to write.
TEST_F(Setup, HelpAndUnknownFlagsWriteNothing) {
  // "-x" would be a valid file name, so the checks below look for a file of that name as well as
  // for the exit code.
  struct Case {
    const char* arg;
    int code;
  } cases[] = {{"--help", 0}, {"-h", 0}, {"-x", 2}};
  for (const Case& c : cases) {
    ScriptedConsole sc("");
    EXPECT_EQ(setupConfigOn(sc.con, {c.arg}, false), c.code) << c.arg;
    // Requested help goes to the output stream, while the usage shown after an unknown flag goes
    // to the error stream.
    const std::string usage = c.code == 0 ? sc.Out() : sc.Err();
    EXPECT_NE(usage.find("Usage: vusk setup [--local | -l] [path]"), std::string::npos) << c.arg;
    EXPECT_FALSE(std::filesystem::exists(c.arg)) << c.arg;
    EXPECT_FALSE(std::filesystem::exists(UserFile())) << c.arg;
  }
}

TEST_F(Setup, ExistingFileNeedsAPlainYes) {
  // One file serves all five cases, which works because none of them gets as far as a save.
  home_.Write("work/vusk.toml", "default_model = \"deepseek-pro\"\n");
  struct Case {
    std::string answer;
    bool proceeds;
  } cases[] = {{"yes\n", false}, {"\n", false}, {"n\n", false}, {"Y\n", true}, {"y\n", true}};
  for (const Case& c : cases) {
    // With no menu answers queued, the accepted cases stop at the language menu with exit code 1,
    // while the declined ones return 0 without opening it.
    ScriptedConsole sc(c.answer);  // the language menu is then cancelled
    int rc = setupConfigOn(sc.con, {"--local"}, true);
    EXPECT_NE(sc.Out().find("vusk.toml already exists. Reconfigure and overwrite? [y/N]: "),
              std::string::npos);
    if (c.proceeds) {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(sc.labels, std::vector<std::string>{"Language · 语言"});
      EXPECT_NE(sc.Err().find("\nsetup cancelled.\n"), std::string::npos);
    } else {
      EXPECT_EQ(rc, 0) << c.answer;
      EXPECT_NE(sc.Out().find("Keeping existing config.\n"), std::string::npos);
      EXPECT_TRUE(sc.labels.empty());
    }
    // Neither declining nor cancelling after a yes may alter the file.
    EXPECT_EQ(home_.Read("work/vusk.toml"), "default_model = \"deepseek-pro\"\n");
  }
}

TEST_F(Setup, AFileThatDoesNotLoadIsLeftAlone) {
  // The string is never closed and the table header lacks a bracket, so this cannot be parsed as
  // TOML.
  const std::string broken = "default_model = \"deepseek-pro\n[[providers]\n";
  home_.Write("work/vusk.toml", broken);
  ScriptedConsole sc("y\n");
  EXPECT_EQ(setupConfigOn(sc.con, {"-l"}, true), 1);
  EXPECT_NE(sc.Err().find("write config:"), std::string::npos) << sc.Err();
  // The load check comes before the confirmation, so the "y" above is not used and no menu opens.
  EXPECT_TRUE(sc.labels.empty());
  EXPECT_EQ(home_.Read("work/vusk.toml"), broken);
  ScriptedConsole direct("");
  // Calls the wizard directly, past the check in setupConfigOn, to show that its own load also
  // refuses the file.
  EXPECT_EQ(interactiveSetup(direct.con, "vusk.toml", EnvFile()), 1);
  EXPECT_EQ(home_.Read("work/vusk.toml"), broken);
}

TEST_F(Setup, WizardSavesChoicesAndOneKeyPerVariable) {
  home_.Write("work/vusk.toml", "default_model = \"deepseek-pro\"\nlanguage = \"en\"\n"
                                "[ui]\ntheme = \"dark\"\n");
  // Overwrite; family key skipped; DEEPSEEK_API_KEY typed once for both entries.
  ScriptedConsole sc("y\n\nsk-typed-secret\n");
  sc.one = {1};             // English is first here: "中文 (简体)"
  // One list for each multiple-choice menu, taken in order: the first picks the provider family,
  // the second its models.
  sc.many = {{0}, {0, 1}};  // DeepSeek; both models
  ASSERT_EQ(setupConfigOn(sc.con, {"--local"}, true), 0) << sc.Err();
  // The short name works because "--local" wrote to vusk.toml in the current folder.
  Result<config::Config> cfg = config::LoadForEditWithoutCredentials("vusk.toml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Language, "zh");
  EXPECT_EQ(cfg->DefaultModel, "deepseek-pro");  // the previous default is still enabled
  EXPECT_EQ(cfg->UI.Theme, "dark");              // untouched settings stay
  // The file listed no providers before, so both entries come from the selection.
  ASSERT_EQ(cfg->Providers.size(), 2u);
  EXPECT_EQ(cfg->Providers[0].Name, "deepseek-flash");
  EXPECT_EQ(cfg->Providers[1].Models, std::vector<std::string>{"deepseek-v4-pro"});

  const std::string env = home_.Read("home/.vusk/.env");
  EXPECT_NE(env.find("DEEPSEEK_API_KEY=sk-typed-secret\n"), std::string::npos) << env;
  // The first and last match being the same position proves a single line, though two entries name
  // this variable.
  EXPECT_EQ(env.find("DEEPSEEK_API_KEY="), env.rfind("DEEPSEEK_API_KEY="));
  EXPECT_EQ(Mode(EnvFile()), 0600);
  const std::string out = sc.Out();
  // The typed key must not turn up anywhere in the output, prompts and notices included.
  EXPECT_EQ(out.find("sk-typed-secret"), std::string::npos);
  // Chinese from the language step on.
  EXPECT_NE(out.find("欢迎使用 vusk"), std::string::npos) << out;
  EXPECT_NE(out.find("✓ 已写入 vusk.toml\n✓ 已写入 ~/.vusk/.env\n"), std::string::npos) << out;
  EXPECT_NE(out.find("◆ 设置完成。\n试试: vusk\n"), std::string::npos) << out;
}

// A hand-written file whose last provider tables are separated by blank lines: dropping them
// saves (the editor once refused it as overlapping changes, after every question was answered).
TEST_F(Setup, WizardDropsTheLastTablesOfAHandWrittenFile) {
  // The shared text ends with a newline, so the extra "\n" added after it below makes the blank
  // line between tables.
  const std::string entry = "kind = \"openai\"\nbase_url = \"https://api.deepseek.com\"\napi_key_env = \"DEEPSEEK_API_KEY\"\n";
  home_.Write("work/vusk.toml",
              "default_model = \"deepseek-pro\"\n\n"
              "[[providers]]\nname = \"deepseek-flash\"\nmodel = \"deepseek-v4-flash\"\n" + entry + "\n"
              "[[providers]]\nname = \"deepseek-pro\"\nmodel = \"deepseek-v4-pro\"\n" + entry + "\n"
              "[[providers]]\nname = \"custom\"\nkind = \"openai\"\nbase_url = \"http://localhost:8080/v1\"\nmodel = \"qwen\"\n");
  ScriptedConsole sc("y\n\nsk-typed-secret\n");
  sc.one = {1};
  // Leaving out the second model drops "deepseek-pro", which is also the file's default, so both
  // the table removal and the choice of a new default are exercised.
  sc.many = {{0}, {0}};  // DeepSeek; only deepseek-v4-flash
  ASSERT_EQ(setupConfigOn(sc.con, {"--local"}, true), 0) << sc.Err();
  Result<config::Config> cfg = config::LoadForEditWithoutCredentials("vusk.toml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // Of three tables one remains: the custom entry was not picked, and neither was the second
  // model.
  ASSERT_EQ(cfg->Providers.size(), 1u) << home_.Read("work/vusk.toml");
  EXPECT_EQ(cfg->Providers[0].Name, "deepseek-flash");
  // The old default is gone from the selection, so the first enabled entry takes its place.
  EXPECT_EQ(cfg->DefaultModel, "deepseek-flash");
  EXPECT_NE(home_.Read("home/.vusk/.env").find("DEEPSEEK_API_KEY=sk-typed-secret\n"), std::string::npos);
}

TEST_F(Setup, KeysAlreadySetAreReusedUnlessReplaced) {
  config::setStoredEnv("DEEPSEEK_API_KEY", "sk-old");
  // Two entries share a variable and the third has its own, so at most two variables are asked
  // about.
  std::vector<config::ProviderEntry> entries(3);
  entries[0].APIKeyEnv = "DEEPSEEK_API_KEY";
  entries[1].APIKeyEnv = "DEEPSEEK_API_KEY";
  entries[2].APIKeyEnv = "OTHER_KEY";
  // In the first case "y" asks for a new key, the blank line gives none and the old key is kept,
  // and the last blank line skips OTHER_KEY. In the second the replacement is declined at once. In
  // the third both keys are typed, so nothing is reused.
  struct Case {
    std::string typed;
    std::vector<std::string> want;
    bool reused;
  } cases[] = {
      {"y\n\n\n", {"DEEPSEEK_API_KEY=sk-old"}, true},
      {"\n\n", {"DEEPSEEK_API_KEY=sk-old"}, true},
      {"Y\nsk-new\nsk-other\n", {"DEEPSEEK_API_KEY=sk-new", "OTHER_KEY=sk-other"}, false},
  };
  for (const Case& c : cases) {
    ScriptedConsole sc(c.typed);
    EXPECT_EQ(configureKeys(sc.con, entries), c.want) << c.typed;
    EXPECT_EQ(sc.Out().find("reusing existing value for DEEPSEEK_API_KEY") != std::string::npos,
              c.reused);
    // The reuse notice names the variable but must not show its value.
    EXPECT_EQ(sc.Out().find("sk-old"), std::string::npos);
  }
}

TEST_F(Setup, NothingEnabledWritesNothing) {
  // The single blank line answers the family's key prompt with no key.
  ScriptedConsole sc("\n");
  sc.one = {0};
  // The queue holds one answer, so the second multiple-choice menu finds it empty and is
  // cancelled.
  sc.many = {{0}};  // DeepSeek, then its model menu cancelled
  EXPECT_EQ(setupConfigOn(sc.con, {}, true), 1);
  EXPECT_FALSE(std::filesystem::exists(UserFile()));
  EXPECT_FALSE(std::filesystem::exists(EnvFile()));
}

TEST_F(Setup, OnlyACustomEndpointBecomesTheDefault) {
  // Manual dialogue: base URL, key variable (default), no key, model; then no key again.
  ScriptedConsole sc("http://localhost:8080/v1\n\n\nqwen\n\n");
  sc.one = {0, 0};  // English; "Enter model name manually"
  sc.many = {{1}};  // the OpenAI-compatible item
  ASSERT_EQ(setupConfigOn(sc.con, {}, true), 0) << sc.Err();
  Result<config::Config> cfg = config::LoadForEditWithoutCredentials(UserFile());
  ASSERT_TRUE(cfg.ok());
  // The entry's name is built from the address typed: host "localhost" and port 8080 give
  // "custom-localhost-8080". With no earlier default among the selection, it becomes the default.
  EXPECT_EQ(cfg->DefaultModel, "custom-localhost-8080");
  ASSERT_EQ(cfg->Providers.size(), 1u);
  EXPECT_EQ(cfg->Providers[0].Model, "qwen");
  EXPECT_EQ(Mode(UserFile()), 0600);
  // No key was given, so there are no lines to store and the credentials file is not created.
  EXPECT_FALSE(std::filesystem::exists(EnvFile()));
  EXPECT_EQ(sc.Out().find("✓ Wrote ~/.vusk/.env"), std::string::npos);
}

// A key is only ever saved under a name the credentials file can hold: a name with a blank or
// a hyphen was once taken, the key dropped by the save, and "Wrote ~/.vusk/.env" shown.
TEST_F(Setup, KeysAreSavedOnlyUnderNamesTheCredentialsFileHolds) {
  // Manual dialogue: base URL, an unusable variable name, then a usable one, the key, model;
  // then the key just typed is reused.
  ScriptedConsole sc("http://localhost:8080/v1\nDeepSeek Key\nMY_KEY\nsk-custom-secret\nqwen\n\n");
  sc.one = {0, 0};  // English; "Enter model name manually"
  sc.many = {{1}};  // the OpenAI-compatible item
  ASSERT_EQ(setupConfigOn(sc.con, {}, true), 0) << sc.Err();
  Result<config::Config> cfg = config::LoadForEditWithoutCredentials(UserFile());
  ASSERT_TRUE(cfg.ok());
  ASSERT_EQ(cfg->Providers.size(), 1u);
  EXPECT_EQ(cfg->Providers[0].APIKeyEnv, "MY_KEY");
  // Comparing the whole file shows that nothing was stored for the rejected name.
  EXPECT_EQ(home_.Read("home/.vusk/.env"), "MY_KEY=sk-custom-secret\n");
  EXPECT_NE(sc.Out().find("cannot name an env var"), std::string::npos) << sc.Out();
  EXPECT_EQ(sc.Out().find("sk-custom-secret"), std::string::npos);

  // A hand-written api_key_env no credentials file can hold: its key is not asked for.
  std::vector<config::ProviderEntry> entries(2);
  entries[0].APIKeyEnv = "my-key";
  entries[1].APIKeyEnv = "OTHER_KEY";
  // Only one line is supplied. If a key were asked for "my-key", it would swallow this line and
  // OTHER_KEY would get nothing.
  ScriptedConsole keys("sk-other\n");
  EXPECT_EQ(configureKeys(keys.con, entries), std::vector<std::string>{"OTHER_KEY=sk-other"});
  EXPECT_NE(keys.Out().find("cannot name an env var"), std::string::npos) << keys.Out();
}

// Sets up its own home instead of using the fixture, because the environment's language is the
// very input under test.
TEST(SetupLanguage, ChineseFirstForAChineseEnvironment) {
  config::testing_support::TestHome home;
  struct Case {
    std::string lang;
    std::string first;
  } cases[] = {{"zh_CN.UTF-8", "中文 (简体)"}, {"zh_TW.UTF-8", "中文 (简体)"}, {"en_US.UTF-8", "English"},
               {"C", "English"}};
  for (const Case& c : cases) {
    // These are cleared in each round so that LANG alone decides; LC_ALL and LC_MESSAGES take
    // precedence over it.
    home.Set("BRIMLOW_LANG", std::nullopt);
    home.Set("LC_ALL", std::nullopt);
    home.Set("LC_MESSAGES", std::nullopt);
    home.Set("LANG", c.lang);
    ScriptedConsole sc("");
    // The first item is picked each time, so the returned code changes only if the menu order
    // does.
    sc.one = {0};
    Result<std::string> code = selectLanguage(sc.con);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(sc.menus[0][0].name, c.first) << c.lang;
    EXPECT_EQ(*code, c.first == "English" ? "en" : "zh");
  }
}

}  // namespace
}  // namespace vusk::cli

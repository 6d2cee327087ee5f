// `vusk config` against a temporary home and working folder.
#include "internal/cli/config_command.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/cli/terminal_io.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"

namespace vusk::cli {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::TempDir;

// Gives each test its own home and its own working folder, since the commands find the user file
// through HOME and vusk.toml through the current folder. Members are built in the order they are
// declared: home_ needs dir_, and home_env_ needs home_, so keep that order.
class ConfigCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".vusk");
    fs::create_directories(work_.path());
    saved_cwd_ = fs::current_path();
    fs::current_path(work_.path());
  }
  // Runs before the members are destroyed, so the process has left work_ by the time that object
  // goes away.
  void TearDown() override { fs::current_path(saved_cwd_); }
  struct Out {
    int code;
    std::string out, err;
  };
  Out Run(std::vector<std::string> args) {
    // Fresh files for each run, so a result holds the output of one command alone. Both are closed
    // when they are read back, and a tmpfile vanishes on close.
    CommandOutput io{std::tmpfile(), std::tmpfile()};
    int code = configCommand(args, io);
    return {code, testing::ReadAndClose(io.out), testing::ReadAndClose(io.err)};
  }

  TempDir dir_;
  fs::path home_ = dir_ / "home";
  TempDir work_;
  EnvOverride home_env_{"HOME", home_.string()};
  // The overrides with no value keep these variables of the test runner from having a say in where
  // the configuration is looked for.
  EnvOverride brimlow_home_{"BRIMLOW_HOME", std::nullopt};
  EnvOverride brimlow_state_{"BRIMLOW_STATE_HOME", std::nullopt};
  EnvOverride xdg_{"XDG_CONFIG_HOME", std::nullopt};
  fs::path saved_cwd_;
};

TEST_F(ConfigCommand, UsageAndShownDefaults) {
  const std::string usage =
      "Usage:\n  vusk config auto-plan [off|on]\n  vusk config reasoning-language [--local] [auto|zh|en]\n";
  // The out field must match exactly, while err_part need only occur somewhere in the error text.
  // An empty err_part is found in any string, so those rows do not check stderr.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    const char* err_part;
  } cases[] = {
      {{}, 2, usage, ""},
      {{"nope"}, 2, usage, ""},
      {{"auto-plan"}, 0, "auto_plan = \"off\"\n", ""},
      {{"reasoning-language"}, 0, "reasoning_language = \"auto\"\n", ""},
      {{"reasoning-language", "--local"}, 0, "reasoning_language = \"auto\"\n", ""},
      {{"auto-plan", "on", "off"}, 2, "Usage:\n  vusk config auto-plan [off|on]\n", ""},
      {{"auto-plan", "on", "--local"}, 2, "Usage:\n  vusk config auto-plan [off|on]\n", ""},
      {{"auto-plan", "--local", "on"}, 2, "", "error: auto-plan is user-level only; --local is not supported\n"},
      {{"auto-plan", "maybe"}, 2, "", "error: auto_plan \"maybe\": must be off|on"},
      {{"reasoning-language", "chinese"}, 2, "", "error: reasoning_language \"chinese\": must be auto|zh|en\n"},
      {{"reasoning-language", "--bogus"}, 2, "", "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    Out r = Run(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.code, c.code) << name << " " << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << name << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(home_ / ".vusk/config.toml"));  // nothing rejected was written
}

TEST_F(ConfigCommand, SetsTheUserFile) {
  // "ask" is accepted as input but stored as "on". The bare command afterwards loads the
  // configuration anew, which shows that the value reached the file.
  Out r = Run({"auto-plan", "ask"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "auto_plan = \"on\" (~/.vusk/config.toml)\n");
  EXPECT_EQ(Run({"auto-plan"}).out, "auto_plan = \"on\"\n");
  // Upper case is accepted and written in lower case.
  r = Run({"reasoning-language", "ZH"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "reasoning_language = \"zh\" (~/.vusk/config.toml)\n");
  EXPECT_EQ(Run({"reasoning-language"}).out, "reasoning_language = \"zh\"\n");
}

TEST_F(ConfigCommand, LocalWritesTheMinimalFileOrEditsTheExistingOne) {
  Out r = Run({"reasoning-language", "--local", "zh"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "reasoning_language = \"zh\" (vusk.toml)\n");
  // With no project file present, the whole text of the new one is pinned, header comments
  // included.
  EXPECT_EQ(work_.Read("vusk.toml"),
            "# VUSK project configuration.\n# Project-local overrides are merged over the user config.\n"
            "\n[agent]\nreasoning_language = \"zh\"\n");
  // Removed so that the next run creates the file again instead of editing the one just written.
  fs::remove(work_ / "vusk.toml");
  ASSERT_EQ(Run({"reasoning-language", "--local", "auto"}).code, 0);
  EXPECT_NE(work_.Read("vusk.toml").find("reasoning_language = \"auto\"\n"), std::string::npos);

  // Now a file with its own comment and model exists. The edit may change the language from "zh"
  // to "en", but the lines above the table must stay byte for byte.
  work_.Write("vusk.toml", "# mine\ndefault_model = \"deepseek-chat\"\n\n[agent]\nreasoning_language = \"zh\"\n");
  r = Run({"reasoning-language", "--local", "en"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string after = work_.Read("vusk.toml");
  EXPECT_TRUE(after.starts_with("# mine\ndefault_model = \"deepseek-chat\"\n")) << after;
  EXPECT_NE(after.find("reasoning_language = \"en\""), std::string::npos) << after;
}

TEST_F(ConfigCommand, ABrokenFileStaysAsItWas) {
  // Not valid TOML: the table header lacks its closing bracket and the key has no value.
  const std::string broken = "[agent\nauto_plan = \n";
  dir_.Write("home/.vusk/config.toml", broken);
  work_.Write("vusk.toml", broken);
  // The first two commands target the user file and the third the project file. The values
  // themselves are valid, so the expected code is 1 for the file, not 2 for the input.
  for (auto args : std::vector<std::vector<std::string>>{{"auto-plan", "on"},
                                                         {"reasoning-language", "zh"},
                                                         {"reasoning-language", "--local", "zh"}}) {
    Out r = Run(args);
    EXPECT_EQ(r.code, 1) << args.back() << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
  EXPECT_EQ(dir_.Read("home/.vusk/config.toml"), broken);
  EXPECT_EQ(work_.Read("vusk.toml"), broken);
}

// /home/lawyerly begins with the same characters as the home folder but is a different folder, so
// a bare prefix comparison would shorten it wrongly. A relative path and one outside the home come
// back unchanged.
TEST(TerminalIO, DisplayPathShortensOnlyTheHomeFolder) {
  EnvOverride home("HOME", "/home/lawyer");
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"/home/lawyer", "~"}, {"/home/lawyer/.vusk/config.toml", "~/.vusk/config.toml"},
      {"/home/lawyerly/x", "/home/lawyerly/x"}, {"vusk.toml", "vusk.toml"}, {"/etc/x", "/etc/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(displayPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vusk::cli

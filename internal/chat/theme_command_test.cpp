/*
 * Drives the "/theme" command against a temporary configuration file and checks the active
 * palette, the notices, the refresh count and the saved text. The fixture redirects the home
 * directories and theme variables, and its background query counts calls, so a test can prove that
 * the terminal was not asked. Palette, colour switch and query are process-wide, which is why
 * SetUp sets them again for each test.
 */
#include "internal/chat/theme_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "internal/chat/theme.h"
#include "internal/chat/theme_env_test.h"
#include "internal/chat/theme_styles.h"
#include "internal/config/save.h"
#include "tests/support/temp_dir.h"

namespace vusk::chat {
namespace {

using vusk::testing::EnvOverride;
using vusk::testing::TempDir;

class ThemeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // With colour off the notices are plain text, so the tests can compare them without escape
    // sequences.
    setColorEnabled(false);
    // The terminal must not be asked while the chat screen owns it.
    setTerminalBackgroundQuery([this] {
      ++queried_;
      // The answer is white on purpose: if "auto" did ask, the palette would turn light and the
      // count would rise.
      return std::optional<terminalRGB>(terminalRGB{255, 255, 255});
    });
    withoutTerminalProbe([] { configureCLIThemeWithStyle("dark", "graphite"); });
    host_.notice = [this](const std::string& text) { notices_.push_back(text); };
    // Both kinds of notice land in one list, in the order they were sent.
    host_.noticePainted = host_.notice;
    host_.refreshRuntimeTheme = [this] { ++refreshed_; };
    host_.configPath = (dir_ / "config.toml").string();
  }
  // Reads the file back through the configuration loader, so the comparison does not depend on how
  // the file is laid out. A load failure becomes text that matches no expected pair.
  std::string Saved() {
    auto cfg = config::LoadForEditWithoutCredentials(host_.configPath);
    if (!cfg.ok()) return "error: " + cfg.error().Text();
    return cfg->UITheme() + "/" + cfg->UIThemeStyle();
  }

  // Declared first because the overrides and the configuration path below are built from it, and
  // members are initialised in declaration order.
  TempDir dir_;
  EnvOverride home_{"HOME", dir_.path().string()};
  NeutralThemeEnv env_;
  EnvOverride brimlow_home_{"BRIMLOW_HOME", (dir_ / "home").string()};
  ThemeCommandHost host_;
  std::vector<std::string> notices_;
  int refreshed_ = 0, queried_ = 0;
};

TEST_F(ThemeCommand, SwitchesAndSavesWhatWasAskedFor) {
  struct Case {
    const char* line;
    const char* palette;  // name/style in force afterwards
    const char* saved;    // ui.theme/ui.theme_style in the file
  } cases[] = {
      {"/theme LIGHT", "light/sandstone", "light/sandstone"},
      {"/theme porcelain", "light/porcelain", "light/porcelain"},
      {"/theme ember extra words", "dark/ember", "dark/ember"},
      {"/theme auto", "dark/ember", "auto/ember"},  // COLORFGBG unset, terminal not asked
  };
  // The cases share one session and build on each other: the last, "auto", keeps dark/ember from
  // the case before it.
  for (const Case& c : cases) {
    runThemeSubcommand(c.line, host_);
    EXPECT_EQ(activeCLITheme().name + "/" + activeCLITheme().style, c.palette) << c.line;
    EXPECT_EQ(Saved(), c.saved) << c.line;
    EXPECT_EQ(notices_.back(),
              "theme switched to " + activeCLITheme().name + " / " + activeCLITheme().style);
  }
  // One refresh for each of the four switches.
  EXPECT_EQ(refreshed_, 4);
  EXPECT_EQ(queried_, 0);
}

TEST_F(ThemeCommand, ListsAndRefusesUnknownNamesWithoutSaving) {
  runThemeSubcommand("/theme", host_);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_TRUE(notices_[0].starts_with("themes:\nmodes:  auto · light · dark\n› graphite "));
  EXPECT_TRUE(notices_[0].ends_with("\nswitch with /theme <auto|light|dark|style>"));
  runThemeSubcommand("/theme nope", host_);
  EXPECT_TRUE(notices_[1].starts_with("unknown theme \"nope\"\nmodes:")) << notices_[1];
  EXPECT_EQ(activeCLITheme().style, "graphite");
  EXPECT_EQ(refreshed_, 0);
  // The file did not exist before, so its absence shows that neither the listing nor the refused
  // name wrote anything.
  EXPECT_FALSE(std::filesystem::exists(host_.configPath));
}

TEST_F(ThemeCommand, ABrokenConfigurationIsNotReplaced) {
  // The table header is left unclosed, so the file exists but does not parse.
  const std::string broken = "default_model = \"x\"\n[ui\ntheme = ";
  std::ofstream(host_.configPath) << broken;
  runThemeSubcommand("/theme glacier", host_);
  EXPECT_EQ(activeCLITheme().style, "glacier");  // switched for this run
  EXPECT_EQ(dir_.Read("config.toml"), broken);
  // The user learns the choice did not outlive the session, and why.
  ASSERT_FALSE(notices_.empty());
  EXPECT_TRUE(notices_.back().starts_with("theme: config ")) << notices_.back();
}

TEST_F(ThemeCommand, EditKeepsTheRestOfTheFile) {
  const std::string before = "# my settings\ndefault_model = \"deepseek-chat\"\n\n[ui]\nshow_reasoning = true\n";
  std::ofstream(host_.configPath) << before;
  runThemeSubcommand("/theme midnight", host_);
  std::string after = dir_.Read("config.toml");
  // The comment and the key ahead of the edited table must survive unchanged, in their old order.
  EXPECT_TRUE(after.starts_with("# my settings\ndefault_model = \"deepseek-chat\"\n")) << after;
  EXPECT_NE(after.find("show_reasoning = true"), std::string::npos);
  EXPECT_EQ(Saved(), "dark/midnight");
}

TEST_F(ThemeCommand, CompletesTheFirstArgumentOnly) {
  auto [items, from, handled] = themeArgItems("/theme g");
  EXPECT_TRUE(handled);
  // "/theme " is seven bytes long, so the word being completed starts at offset 7.
  EXPECT_EQ(from, 7);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, "graphite");
  // The active style shows the "current" hint in place of its mode and description.
  EXPECT_EQ(items[0].hint, "current");
  EXPECT_EQ(items[1].label, "glacier");
  EXPECT_EQ(items[1].hint, "light · cool blue light accent");

  auto [all, all_from, all_handled] = themeArgItems("/theme ");
  // Three modes and eight styles; an empty prefix filters nothing out.
  EXPECT_EQ(all.size(), 11u);
  EXPECT_EQ(all[0].hint, "mode · detect terminal background");

  auto [none, none_from, claimed] = themeArgItems("/theme light x");
  EXPECT_TRUE(claimed);
  EXPECT_TRUE(none.empty());
  // A command without a blank after it, a longer command name and another command are all left to
  // other completers.
  for (const char* other : {"/theme", "/themes g", "/model g"})
    EXPECT_FALSE(std::get<2>(themeArgItems(other))) << other;
}

TEST_F(ThemeCommand, StylesFollowTheSwitch) {
  setColorEnabled(true);
  runThemeSubcommand("/theme aurora", host_);
  tui::TextArea area;
  applyTextareaTheme(area);
  // 79 is the 256-colour index of the aurora accent; true colour is off here, so the index is used
  // rather than the hex text.
  EXPECT_EQ(styles().choicePanelStyle.border_foreground(), "79");
  EXPECT_EQ(styles().approvalBannerStyle.foreground(), std::to_string(activeCLITheme().warn.xterm));
  setColorEnabled(false);
  // No explicit refresh in between: switching colour off must itself rebuild the styles, dropping
  // the colour but not the border or padding.
  EXPECT_EQ(styles().choicePanelStyle.border_foreground(), "");
  EXPECT_TRUE(styles().choicePanelStyle.has_border(0));
  EXPECT_EQ(styles().choicePanelStyle.padding_left(), 1);
}

}  // namespace
}  // namespace vusk::chat

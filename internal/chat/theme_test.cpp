/*
 * Checks the palette module: escape sequences, true-colour detection, choice of mode and style,
 * parsing of terminal answers, and the live query over a pseudo-terminal. Tests change
 * process-wide state, so the fixture clears the theme environment and configures dark/graphite
 * before each one. The background query is replaced by a function, except where a test passes its
 * own descriptors to the query code.
 */
#include "internal/chat/theme.h"

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/chat/theme_env_test.h"
#include "internal/chat/theme_styles.h"
#include "tests/support/temp_dir.h"

namespace vusk::chat {
namespace {

using vusk::testing::EnvOverride;

// Each test starts from the start-up theme with colour on and no terminal to ask.
class Theme : public ::testing::Test {
 protected:
  void SetUp() override {
    setColorEnabled(true);
    // Installed before the configuration below, so that no test can reach the real terminal
    // through it.
    setTerminalBackgroundQuery([] { return std::optional<terminalRGB>(); });
    configureCLIThemeWithStyle("dark", "graphite");
  }
  NeutralThemeEnv env_;
};

TEST_F(Theme, EscapesIn24BitAnd256Colours) {
  const cliColor& accent = activeCLITheme().accent;
  // NeutralThemeEnv removed the true-colour hints before SetUp configured the theme, so the index
  // form comes first.
  EXPECT_EQ(fgSGR(accent), "\x1b[38;5;173m");
  EXPECT_EQ(bgSGR(activeCLITheme().diffAddBG), "\x1b[48;5;22m");
  setTrueColor(true);
  // The accent "#d97757" read as hex pairs: d9 is 217, 77 is 119 and 57 is 87.
  EXPECT_EQ(fgSGR(accent), "\x1b[38;2;217;119;87m");
  EXPECT_EQ(bgSGR(activeCLITheme().diffAddBG), "\x1b[48;2;20;53;29m");
  // Hex text that does not parse, like empty hex text below, falls back to the 256-colour index
  // even with true colour on.
  EXPECT_EQ(fgSGR({"#zz0000", 9}), "\x1b[38;5;9m");
  EXPECT_EQ(fgSGR({"", 12}), "\x1b[38;5;12m");
  EXPECT_EQ(paint(accent, "x"), "\x1b[38;2;217;119;87mx\x1b[0m");
  setColorEnabled(false);
  EXPECT_EQ(paint(accent, "x"), "x");
  setTrueColor(false);
}

// The environment is read when the theme is configured; a change afterwards is not seen until
// the next configuration, and what is kept also reaches the prebuilt styles.
TEST_F(Theme, TrueColorIsReadFromTheEnvironmentWhenConfigured) {
  struct Case {
    const char* colorterm;
    const char* program;
    bool want;
  };
  const Case cases[] = {
      {nullptr, nullptr, false}, {"TrueColor", nullptr, true}, {"24bit", nullptr, true},
      {"256", nullptr, false},   {nullptr, "WezTerm", true},   {nullptr, "vscode", true},
      {nullptr, "iTerm.app", true}, {nullptr, "Apple_Terminal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.colorterm ? c.colorterm : "-") + " " + (c.program ? c.program : "-"));
    // Optional, so that a null entry leaves the variable unset. Both overrides end with the
    // iteration, so the next case starts from the neutral environment.
    std::optional<EnvOverride> colorterm, program;
    if (c.colorterm) colorterm.emplace("COLORTERM", c.colorterm);
    if (c.program) program.emplace("TERM_PROGRAM", c.program);
    // detectTrueColor reads the environment at once, while supportsTrueColor changes only with the
    // configuration that follows.
    EXPECT_EQ(detectTrueColor(), c.want);
    configureCLIThemeWithStyle("dark", "graphite");
    EXPECT_EQ(supportsTrueColor(), c.want);
    EXPECT_EQ(themeLipColor(activeCLITheme().accent), c.want ? "#d97757" : "173");
    {
      // The environment now says the opposite of what was configured, yet the kept answer must
      // hold for both the flag and the escapes.
      EnvOverride flipped("COLORTERM", c.want ? "" : "truecolor");
      EnvOverride flipped_program("TERM_PROGRAM", "");
      EXPECT_EQ(supportsTrueColor(), c.want);
      EXPECT_EQ(fgSGR(activeCLITheme().accent), c.want ? "\x1b[38;2;217;119;87m" : "\x1b[38;5;173m");
    }
  }
  // The last overrides have ended, so this sets the kept answer back to false for whatever runs
  // next.
  configureCLIThemeWithStyle("dark", "graphite");
}

TEST_F(Theme, DetectColorHonoursNoColorAndDumbTerminals) {
  {
    EnvOverride no_color("NO_COLOR", "1");
    EXPECT_FALSE(detectColor());
  }
  EnvOverride dumb("TERM", "dumb");
  EXPECT_FALSE(detectColor());
}

// Each row gives the inputs and the expected pair. The environment theme wins over the configured
// mode, and is trimmed and lowercased: "Ember " beats "light". A style of the other mode gives way
// to that mode's default, so light with ember becomes light/sandstone. A style name given as the
// mode selects both, and an unknown name ends as dark/graphite.
TEST_F(Theme, ResolutionFromConfigurationEnvironmentAndBackground) {
  struct Case {
    const char* env_theme;
    const char* env_fgbg;
    std::optional<terminalRGB> background;
    std::string mode, style;
    std::string want_mode, want_style;
  } cases[] = {
      {"Ember ", nullptr, std::nullopt, "light", "", "dark", "ember"},
      {"light", nullptr, std::nullopt, "auto", "ember", "light", "sandstone"},
      {nullptr, nullptr, terminalRGB{255, 255, 255}, "auto", "", "light", "sandstone"},
      {nullptr, nullptr, terminalRGB{30, 30, 30}, "auto", "", "dark", "graphite"},
      {nullptr, "0;15", std::nullopt, "auto", "", "light", "sandstone"},
      {nullptr, "15;0", std::nullopt, "", "", "dark", "graphite"},
      {nullptr, "default;default", std::nullopt, "auto", "", "dark", "graphite"},
      {nullptr, nullptr, std::nullopt, "dark", "midnight", "dark", "midnight"},
      {nullptr, nullptr, std::nullopt, "Glacier", "", "light", "glacier"},
      {nullptr, nullptr, std::nullopt, "sepia", "", "dark", "graphite"},
      {nullptr, nullptr, std::nullopt, "light", "porcelain", "light", "porcelain"},
  };
  for (const auto& c : cases) {
    EnvOverride theme("BRIMLOW_THEME", c.env_theme ? std::optional<std::string>(c.env_theme)
                                                   : std::nullopt);
    EnvOverride fgbg("COLORFGBG",
                     c.env_fgbg ? std::optional<std::string>(c.env_fgbg) : std::nullopt);
    bool asked = false;
    setTerminalBackgroundQuery([&] {
      asked = true;
      return c.background;
    });
    configureCLIThemeWithStyle(c.mode, c.style);
    EXPECT_EQ(activeCLITheme().name, c.want_mode) << c.mode << " " << (c.env_theme ? c.env_theme : "");
    EXPECT_EQ(activeCLITheme().style, c.want_style) << c.mode;
    // The accent must come from the named style's own entry, not from the base palette.
    EXPECT_EQ(activeCLITheme().accent.hex, cliThemeStyleByName(c.want_style)->accent.hex);
    if (c.env_theme) {
      EXPECT_FALSE(asked) << "a named theme needs no terminal answer";
    }
  }
}

TEST_F(Theme, EveryStyleBuildsOnItsOwnBase) {
  for (const cliThemeStyle& s : cliThemeStyles()) {
    auto p = setCLIThemeStyle(s.name);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, s.mode);
    EXPECT_EQ(p->selection.hex, s.accent.hex);
    const cliPalette& base = s.mode == "light" ? cliLightTheme() : cliDarkTheme();
    EXPECT_EQ(p->faint.hex, base.faint.hex);
  }
  EXPECT_FALSE(setCLIThemeStyle("nope"));
  // Glacier is the last style in the list, so it is still active after the loop, and the refused
  // name did not disturb it.
  EXPECT_EQ(activeCLITheme().style, "glacier");
  // Switching the mode keeps a style of that mode only, and never asks the terminal.
  setTerminalBackgroundQuery([] { return std::optional<terminalRGB>(terminalRGB{255, 255, 255}); });
  // Glacier is a light style, so the dark mode replaces it with its default, graphite.
  EXPECT_EQ(setCLIThemeMode("dark").style, "graphite");
  // The query would answer white, yet the mode stays dark; resolveCLIThemeMode below does ask and
  // gets light.
  EXPECT_EQ(setCLIThemeMode("auto").name, "dark");
  EXPECT_EQ(resolveCLIThemeMode("auto"), "light");
}

// Components of one to four hex digits are scaled to 0..255 by their own width: 1e1e gives 30,
// 8080 gives 128, and a single f gives 255. Either terminator is accepted and the alpha part of
// rgba is ignored. Too few components, five digits, a colour name or an answer to OSC 10 gives no
// colour.
TEST_F(Theme, ParsesTerminalColourAnswers) {
  struct Case {
    std::string in;
    std::optional<terminalRGB> want;
  } cases[] = {
      {"\x1b]11;rgb:ffff/ffff/ffff\x07", terminalRGB{255, 255, 255}},
      {"\x1b]11;rgb:1e1e/1e1e/1e1e\x1b\\", terminalRGB{30, 30, 30}},
      {"\x1b]11;rgba:8080/f/ff/ffff\x07", terminalRGB{128, 255, 255}},
      {"\x1b]11;#102030\x07", terminalRGB{16, 32, 48}},
      {"\x1b]11;rgb:ff/ff\x07", std::nullopt},
      {"\x1b]11;rgb:fffff/0/0\x07", std::nullopt},
      {"\x1b]11;red\x07", std::nullopt},
      {"\x1b]10;rgb:0/0/0\x07", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOSC11Response(c.in), c.want) << c.in;
}

TEST_F(Theme, AsksAPseudoTerminalForItsBackground) {
  struct Case {
    std::string answer;  // empty: the terminal never answers
    std::optional<terminalRGB> want;
  } cases[] = {
      {"\x1b]11;rgb:0000/0000/0000\x07", terminalRGB{0, 0, 0}},
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", terminalRGB{255, 255, 255}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Taken before the query, to compare with the mode found afterwards.
    termios before{};
    tcgetattr(slave, &before);
    std::jthread terminal([&] {
      // The terminal side: read the query, answer it (or not).
      char buf[16];
      // Blocks until the query has been written to the slave side, so the answer cannot arrive
      // before the question.
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0 && !c.answer.empty()) (void)!write(master, c.answer.data(), c.answer.size());
    });
    // A silent terminal makes the call wait out its whole limit, so that case gets 50 ms; the
    // others return on the answer and have a wide margin for slow machines.
    EXPECT_EQ(queryTerminalBackgroundOn(slave, slave, c.answer.empty() ? 50 : 5000), c.want);
    termios after{};
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's mode is restored";
    // Closed before the join: if no query was ever written, closing the slave ends the thread's
    // blocking read. The master must stay open until the thread is done with it.
    close(slave);
    terminal.join();
    close(master);
  }
}

TEST_F(Theme, DescribeMarksTheActiveStyle) {
  setColorEnabled(false);
  setCLIThemeStyle("ember");
  std::string text = describeCLIThemes();
  EXPECT_EQ(text.substr(0, text.find('\n')), "modes:  auto · light · dark");
  EXPECT_NE(text.find("\n› ember      dark  hot orange accent\n"), std::string::npos);
  EXPECT_NE(text.find("\n  graphite   dark  warm clay accent\n"), std::string::npos);
  // The text ends with the last style's "accent", without a trailing newline.
  EXPECT_EQ(text.back(), 't');
}

}  // namespace
}  // namespace vusk::chat

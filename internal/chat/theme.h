// Colour themes of the terminal program: one process-wide palette (a dark or light base with a
// named accent style), how it is chosen at start from configuration, environment and the
// terminal's background colour, and how colours become escape sequences. Every colour the
// terminal program writes comes from activeCLITheme, and only when colorEnabled is set:
//   if (colorEnabled()) out += fgSGR(activeCLITheme().accent) + text + "\x1b[0m";
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vusk::chat {

struct cliColor {
  std::string hex;  // "#rrggbb" for 24-bit terminals, or empty
  int xterm = 0;    // index into the 256-colour table for all others

  friend bool operator==(const cliColor&, const cliColor&) = default;
};

struct cliPalette {
  std::string name;   // the mode: "dark" or "light"
  std::string style;  // the accent style in force
  cliColor accent, muted, faint, success, warn, err, danger, border, selection, userBubbleBG,
      diffAddBG, diffDelBG, toolRead, toolProc;

  friend bool operator==(const cliPalette&, const cliPalette&) = default;
};

struct cliThemeStyle {
  std::string name;
  std::string mode;
  cliColor accent;
  std::string description;
};

struct terminalRGB {
  int r = 0, g = 0, b = 0;
  bool operator==(const terminalRGB&) const = default;
};

const cliPalette& cliDarkTheme();
const cliPalette& cliLightTheme();
std::span<const cliThemeStyle> cliThemeStyles();

// The palette in force and the colour switch (set once at start by detectColor).
const cliPalette& activeCLITheme();
bool colorEnabled();
void setColorEnabled(bool on);

bool detectColor();
// 24-bit colour escapes: detectTrueColor reads the environment (COLORTERM, TERM_PROGRAM);
// configureCLIThemeWithStyle keeps its answer, which supportsTrueColor returns from then on.
// setTrueColor chooses it (tests) and rebuilds the styles.
bool detectTrueColor();
bool supportsTrueColor();
void setTrueColor(bool on);
std::optional<terminalRGB> parseHexColor(std::string_view hex);
std::string fgSGR(const cliColor& c);
std::string bgSGR(const cliColor& c);
// `text` in the colour when colour output is on, else `text` alone.
std::string paint(const cliColor& c, std::string_view text);

const cliThemeStyle* cliThemeStyleByName(std::string_view name);
cliPalette buildCLITheme(std::string_view mode, std::string_view style);
std::string resolveCLIThemeMode(std::string_view mode);
cliPalette resolveCLIThemeWithStyle(std::string_view mode, std::string_view style);
// Start-up entry: environment overrides, resolution, installs the result.
void configureCLIThemeWithStyle(std::string_view mode, std::string_view style);
cliPalette setCLIThemeMode(std::string_view mode);
std::optional<cliPalette> setCLIThemeStyle(std::string_view name);

// The terminal background as asked through queryTerminalBackgroundForTheme; tests and callers
// that must not touch the terminal replace it.
using BackgroundQuery = std::function<std::optional<terminalRGB>()>;
void setTerminalBackgroundQuery(BackgroundQuery query);
// Runs fn with a background query that never answers, restoring the previous one afterwards.
void withoutTerminalProbe(const std::function<void()>& fn);

// Asks the terminal on (in_fd, out_fd) for its background colour (OSC 11), waiting at most
// `timeout_ms`; the terminal's mode and the descriptor's flags are restored on every way out.
std::optional<terminalRGB> queryTerminalBackgroundOn(int in_fd, int out_fd, int timeout_ms);
// The same on standard input and output, only when colour is on and both are terminals.
std::optional<terminalRGB> queryTerminalBackground();
std::optional<terminalRGB> parseOSC11Response(std::string_view s);
std::optional<terminalRGB> parseOSCColorTriplet(std::string_view s);
std::optional<int> parseOSCColorComponent(std::string_view s);
bool colorFGBGLooksLight();

// The modes and styles as a list, the active style marked.
std::string describeCLIThemes();

}  // namespace vusk::chat

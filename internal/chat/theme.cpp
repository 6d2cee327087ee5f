/*
 * Chooses the palette of the terminal interface and turns its colours into escape sequences. A
 * mode and a style name are resolved against a fixed table of styles; an automatic mode asks the
 * terminal for its background and falls back to an environment variable when no answer comes. The
 * result lives in one process-wide state, next to the colour switches and the background query,
 * and painting reads it from there. Functions that change the palette or a colour switch call
 * refreshCLIStyles after the write, so that it sees the new values.
 */
#include "internal/chat/theme.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/chat/theme_styles.h"

namespace vusk::chat {
namespace {

// The whole time allowed for an answer, so a terminal that stays silent delays the caller by
// little more than this.
constexpr int kTerminalBGQueryTimeoutMs = 80;
// Tested before each read of up to 64 bytes, so the buffer can end slightly above it, at 319 bytes
// at most.
constexpr size_t kTerminalBGQueryMaxBytes = 256;

// Accent and selection always come from the style; the base values stand in until then.
cliPalette Base(std::string name, cliColor muted, cliColor faint, cliColor success, cliColor warn,
                cliColor err, cliColor border, cliColor bubble, cliColor add, cliColor del,
                cliColor read, cliColor proc) {
  cliPalette p;
  p.name = std::move(name);
  p.muted = muted;
  p.faint = faint;
  p.success = success;
  p.warn = warn;
  p.err = err;
  // The same in both modes, which is why it is not a parameter.
  p.danger = {"#e5484d", 167};
  p.border = border;
  p.userBubbleBG = bubble;
  p.diffAddBG = add;
  p.diffDelBG = del;
  p.toolRead = read;
  p.toolProc = proc;
  return p;
}

// Each colour holds a hex value and the palette index used without 24-bit colour. The order
// matters for the first row, which DefaultStyle returns for any mode but light. Names must be
// lower case and unique, because lookups lower the wanted name and take the first match.
const std::array<cliThemeStyle, 8> kStyles = {{
    {"graphite", "dark", {"#d97757", 173}, "warm clay accent"},
    {"ember", "dark", {"#f06d38", 209}, "hot orange accent"},
    {"aurora", "dark", {"#34c3a6", 79}, "cool teal accent"},
    {"midnight", "dark", {"#b18cff", 141}, "quiet violet accent"},
    {"sandstone", "light", {"#c2613f", 173}, "default warm light accent"},
    {"porcelain", "light", {"#7d63c8", 104}, "soft violet light accent"},
    {"linen", "light", {"#bd5d4d", 167}, "muted coral light accent"},
    {"glacier", "light", {"#357fa8", 74}, "cool blue light accent"},
}};

std::string Normal(std::string_view s) { return ToLower(TrimSpace(s)); }

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const cliThemeStyle& DefaultStyle(std::string_view mode) {
  if (mode == "light") {
    if (const cliThemeStyle* s = cliThemeStyleByName("sandstone")) return *s;
  }
  return kStyles[0];
}

// The process-wide theme state; written at start and by the chat screen's update task only.
struct ThemeState {
  // These initialisers run during the first call of State(), so none of the functions they use may
  // call State() themselves: that would enter the static's initialisation again.
  cliPalette active = buildCLITheme("dark", "graphite");
  bool color = detectColor();
  // Read from the environment when the theme is configured, never per painted text.
  bool trueColor = detectTrueColor();
  BackgroundQuery query = queryTerminalBackground;
};

ThemeState& State() {
  // Built at first use, so it does not depend on the order in which source files initialise their
  // globals.
  static ThemeState state;
  return state;
}

}  // namespace

// Holds no accent or selection yet; buildCLITheme copies the palette and fills them in, leaving
// this shared one unchanged.
const cliPalette& cliDarkTheme() {
  static const cliPalette p = Base("dark", {"#c0c4cc", 251}, {"#858b96", 245}, {"#74b87a", 108},
                                   {"#d9a441", 179}, {"#e0696a", 167}, {"#343945", 237},
                                   {"#222631", 235}, {"#14351d", 22}, {"#3a1619", 52},
                                   {"#56b6c2", 80}, {"#c678dd", 176});
  return p;
}

const cliPalette& cliLightTheme() {
  static const cliPalette p = Base("light", {"#555049", 239}, {"#82796f", 243}, {"#5d9b66", 65},
                                   {"#b68120", 136}, {"#b94b4d", 131}, {"#ded4c6", 252},
                                   {"#f5f0e8", 255}, {"#e5f3e7", 254}, {"#fae8e8", 255},
                                   {"#6f91d9", 68}, {"#8a6bb8", 97});
  return p;
}

std::span<const cliThemeStyle> cliThemeStyles() { return kStyles; }

const cliPalette& activeCLITheme() { return State().active; }
bool colorEnabled() { return State().color; }
void setColorEnabled(bool on) {
  State().color = on;
  refreshCLIStyles();
}

bool detectColor() {
  // Any non-empty value turns colour off; a variable that is set but empty does not count.
  if (!Env("NO_COLOR").empty()) return false;
  if (Env("TERM") == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

bool supportsTrueColor() { return State().trueColor; }
void setTrueColor(bool on) {
  State().trueColor = on;
  refreshCLIStyles();
}

// COLORTERM is searched for a part in any letter case, while TERM_PROGRAM must match one of the
// names exactly.
bool detectTrueColor() {
  std::string colorterm = ToLower(Env("COLORTERM"));
  if (colorterm.find("truecolor") != std::string::npos ||
      colorterm.find("24bit") != std::string::npos)
    return true;
  std::string program = Env("TERM_PROGRAM");
  return program == "vscode" || program == "WezTerm" || program == "iTerm.app";
}

// The leading # is optional, but exactly six digits are needed; short three-digit forms are
// refused. "#d97757" gives 217, 119, 87.
std::optional<terminalRGB> parseHexColor(std::string_view hex) {
  if (!hex.empty() && hex[0] == '#') hex.remove_prefix(1);
  if (hex.size() != 6) return std::nullopt;
  int v[3];
  for (int i = 0; i < 3; ++i) {
    int value = 0;
    for (char c : hex.substr(i * 2, 2)) {
      int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      value = value * 16 + d;
    }
    v[i] = value;
  }
  return terminalRGB{v[0], v[1], v[2]};
}

// Layer 38 sets the text colour and 48 the background. For the pair #d97757 and 173 as text
// colour, the parameters are 38;2;217;119;87 with 24-bit colour and 38;5;173 without. A hex value
// that does not parse also ends up at the index.
static std::string BuildSGR(const cliColor& c, int layer, bool trueColor) {
  if (trueColor && !c.hex.empty()) {
    if (auto rgb = parseHexColor(c.hex))
      return fmt::format("\x1b[{};2;{};{};{}m", layer, rgb->r, rgb->g, rgb->b);
  }
  return fmt::format("\x1b[{};5;{}m", layer, c.xterm);
}

// Every frame paints the same few colours: their escapes are kept, per thread (painting also
// happens off the screen's thread), for the last colours asked for.
static std::string SGR(const cliColor& c, int layer) {
  struct kept {
    cliColor color;
    int layer = 0;
    bool trueColor = false;
    std::string sgr;
  };
  constexpr size_t kKept = 16;
  // One cache per thread, so no lock is needed for it.
  thread_local std::array<kept, kKept> cache;
  thread_local size_t next = 0;
  const bool trueColor = supportsTrueColor();
  for (const kept& k : cache) {
    // An empty sgr marks a slot not yet used. The colour depth is part of the key, so entries made
    // before setTrueColor are not served after it.
    if (!k.sgr.empty() && k.layer == layer && k.trueColor == trueColor && k.color == c) return k.sgr;
  }
  // Slots are reused in turn: the 17th new colour overwrites the first. Callers get a copy, so an
  // overwritten slot does not affect them.
  kept& slot = cache[next++ % kKept];
  slot = {c, layer, trueColor, BuildSGR(c, layer, trueColor)};
  return slot.sgr;
}

std::string fgSGR(const cliColor& c) { return SGR(c, 38); }
std::string bgSGR(const cliColor& c) { return SGR(c, 48); }

// The reset at the end clears all attributes, so text painted inside other styled text ends the
// outer style as well.
std::string paint(const cliColor& c, std::string_view text) {
  if (!colorEnabled()) return std::string(text);
  return fgSGR(c) + std::string(text) + "\x1b[0m";
}

// Ignores letter case and outer spaces. The pointer goes into the constant table and stays valid
// while the program runs; an unknown name gives null.
const cliThemeStyle* cliThemeStyleByName(std::string_view name) {
  std::string wanted = Normal(name);
  for (const cliThemeStyle& s : kStyles)
    if (s.name == wanted) return &s;
  return nullptr;
}

// A style counts only when it belongs to the mode: "light" with "graphite" falls back to
// sandstone. The style is compared exactly here, without the lower-casing of cliThemeStyleByName.
cliPalette buildCLITheme(std::string_view mode, std::string_view style) {
  cliPalette p = mode == "light" ? cliLightTheme() : cliDarkTheme();
  const cliThemeStyle* s = nullptr;
  for (const cliThemeStyle& row : kStyles)
    if (row.name == style && row.mode == p.name) s = &row;
  if (s == nullptr) s = &DefaultStyle(p.name);
  p.style = s->name;
  p.accent = s->accent;
  p.selection = s->accent;
  return p;
}

std::string resolveCLIThemeMode(std::string_view mode) {
  std::string m = Normal(mode);
  if (m == "light") return "light";
  // Anything that is neither light, auto nor empty means dark, so a misspelt mode never reaches
  // the terminal query.
  if (!m.empty() && m != "auto") return "dark";
  // The query may be an empty function, and calling that would throw, so it is tested first.
  if (auto rgb = State().query ? State().query() : std::nullopt) {
    // Weights the channels by how bright the eye sees them, on a scale of 0 to 255. A background
    // of 30, 30, 30 gives 30 and is dark; white gives 255 and is light.
    double luminance = 0.2126 * rgb->r + 0.7152 * rgb->g + 0.0722 * rgb->b;
    return luminance >= 150 ? "light" : "dark";
  }
  return colorFGBGLooksLight() ? "light" : "dark";
}

cliPalette resolveCLIThemeWithStyle(std::string_view mode, std::string_view style) {
  // The mode may itself be a style name: "linen" selects the light mode with linen, the style
  // argument is ignored and the terminal is not asked.
  if (const cliThemeStyle* s = cliThemeStyleByName(mode)) return buildCLITheme(s->mode, s->name);
  std::string resolved = resolveCLIThemeMode(mode);
  const cliThemeStyle* s = nullptr;
  for (const cliThemeStyle& row : kStyles)
    if (row.name == style && row.mode == resolved) s = &row;
  if (s == nullptr) s = &DefaultStyle(resolved);
  return buildCLITheme(resolved, s->name);
}

void configureCLIThemeWithStyle(std::string_view mode, std::string_view style) {
  std::string m(mode), st(style);
  std::string e(TrimSpace(Env("BRIMLOW_THEME")));
  if (!e.empty()) {
    // A style name in the variable replaces both mode and style; any other value replaces just the
    // mode and keeps the style passed in.
    if (const cliThemeStyle* s = cliThemeStyleByName(e)) {
      m = s->mode;
      st = s->name;
    } else {
      m = e;
    }
  }
  std::string es(TrimSpace(Env("BRIMLOW_THEME_STYLE")));
  // Applied last, so it wins over a style taken from BRIMLOW_THEME. It does not change the mode,
  // so a light style under a dark mode still falls back to the dark default.
  if (!es.empty()) st = es;
  State().trueColor = detectTrueColor();
  State().active = resolveCLIThemeWithStyle(m, st);
  refreshCLIStyles();
}

cliPalette setCLIThemeMode(std::string_view mode) {
  // With the probe off, "auto" is decided by COLORFGBG and no terminal input is read. The current
  // style stays if it belongs to the new mode: going from dark graphite to light gives sandstone.
  withoutTerminalProbe(
      [&] { State().active = resolveCLIThemeWithStyle(mode, State().active.style); });
  refreshCLIStyles();
  return State().active;
}

std::optional<cliPalette> setCLIThemeStyle(std::string_view name) {
  const cliThemeStyle* s = cliThemeStyleByName(name);
  // An unknown name leaves the active theme untouched. A known one brings its own mode, so no
  // terminal query can happen on this path.
  if (s == nullptr) return std::nullopt;
  State().active = resolveCLIThemeWithStyle(s->mode, s->name);
  refreshCLIStyles();
  return State().active;
}

void setTerminalBackgroundQuery(BackgroundQuery query) { State().query = std::move(query); }

void withoutTerminalProbe(const std::function<void()>& fn) {
  // The destructor puts the saved query back even when fn throws. Until then the replacement holds
  // for the whole process, not just for fn.
  struct Restore {
    BackgroundQuery saved;
    ~Restore() { State().query = std::move(saved); }
  } restore{std::exchange(State().query, [] { return std::optional<terminalRGB>(); })};
  fn();
}

// Accepts one to four hex digits and scales them to 0 to 255 by the largest value of that length:
// "8" gives 8 * 255 / 15 = 136, "80" gives 128 and "ffff" gives 255.
std::optional<int> parseOSCColorComponent(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty() || s.size() > 4) return std::nullopt;
  long v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
  }
  long max = (1L << (4 * s.size())) - 1;
  return static_cast<int>(v * 255 / max);
}

std::optional<terminalRGB> parseOSCColorTriplet(std::string_view s) {
  int v[3];
  for (int i = 0; i < 3; ++i) {
    size_t slash = s.find('/');
    // The first two parts must be followed by a slash. The third ends at a slash or at the end of
    // the text, so a fourth part, the alpha of an rgba reply, is ignored: 1e1e/1e1e/2e2e/ffff
    // gives 30, 30, 46.
    if (slash == std::string_view::npos && i < 2) return std::nullopt;
    auto c = parseOSCColorComponent(s.substr(0, slash));
    if (!c) return std::nullopt;
    v[i] = *c;
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
  }
  return terminalRGB{v[0], v[1], v[2]};
}

std::optional<terminalRGB> parseOSC11Response(std::string_view s) {
  // Searched for anywhere, so the escape before it and other input read earlier do not matter.
  size_t at = s.find("]11;");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view payload = s.substr(at + 4);
  // The reply may be closed by BEL or by ESC and a backslash.
  size_t end = payload.find('\a');
  if (end == std::string_view::npos) end = payload.find("\x1b\\");
  payload = TrimSpace(payload.substr(0, end));
  if (payload.starts_with("#")) return parseHexColor(payload);
  if (payload.starts_with("rgb:")) return parseOSCColorTriplet(payload.substr(4));
  if (payload.starts_with("rgba:")) return parseOSCColorTriplet(payload.substr(5));
  return std::nullopt;
}

std::optional<terminalRGB> queryTerminalBackgroundOn(int in_fd, int out_fd, int timeout_ms) {
  termios saved{};
  // Fails when the descriptor is not a terminal, before anything has been changed.
  if (tcgetattr(in_fd, &saved) != 0) return std::nullopt;
  termios raw = saved;
  // The reply carries no line break, so line-by-line input would hold it back; raw mode also keeps
  // it from being echoed on the screen.
  cfmakeraw(&raw);
  if (tcsetattr(in_fd, TCSANOW, &raw) != 0) return std::nullopt;
  // The two restorers cover every return below. They run in reverse order: the file flags go back
  // first, then the terminal mode.
  struct RestoreMode {
    int fd;
    termios mode;
    ~RestoreMode() { tcsetattr(fd, TCSANOW, &mode); }
  } restore_mode{in_fd, saved};
  int flags = fcntl(in_fd, F_GETFL);
  // Without O_NONBLOCK a silent terminal would block the read, and the deadline would never be
  // tested.
  if (flags < 0 || fcntl(in_fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  struct RestoreFlags {
    int fd, flags;
    ~RestoreFlags() { fcntl(fd, F_SETFL, flags); }
  } restore_flags{in_fd, flags};

  constexpr std::string_view kQuery = "\x1b]11;?\x07";
  if (write(out_fd, kQuery.data(), kQuery.size()) != static_cast<ssize_t>(kQuery.size()))
    return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Collects across reads, since a reply may arrive in several pieces.
  std::string got;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline || got.size() >= kTerminalBGQueryMaxBytes)
      return parseOSC11Response(got);
    char buf[64];
    ssize_t n = read(in_fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (auto rgb = parseOSC11Response(got)) return rgb;
      continue;
    }
    if (n == 0 || errno == EINTR) {
      // End of input repeats at once; wait a little so it does not spin.
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // No data yet is the normal case while waiting; any other error ends the query without a
    // result.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<terminalRGB> queryTerminalBackground() {
  // The question goes out on standard output and the answer comes in on standard input, so both
  // must be terminals.
  if (!colorEnabled() || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return std::nullopt;
  return queryTerminalBackgroundOn(STDIN_FILENO, STDOUT_FILENO, kTerminalBGQueryTimeoutMs);
}

// The last field of COLORFGBG is the background index: "0;15" is light and "15;0" is dark. An
// unset or non-numeric value counts as not light. The limit of three characters keeps the number
// far from overflow.
bool colorFGBGLooksLight() {
  std::string v = Env("COLORFGBG");
  std::string_view last = v;
  if (size_t semi = last.rfind(';'); semi != std::string_view::npos) last = last.substr(semi + 1);
  if (last.empty() || last.size() > 3) return false;
  int n = 0;
  for (char c : last) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n == 7 || n == 15;
}

std::string describeCLIThemes() {
  const cliPalette& p = activeCLITheme();
  std::string out = paint(p.faint, "modes:") + "  auto · light · dark\n";
  for (const cliThemeStyle& s : kStyles) {
    // Both markers take two cells, so the style names stay in one column.
    std::string marker = s.name == p.style ? paint(p.accent, "› ") : "  ";
    out += fmt::format("{}{:<10} {}  {}\n", marker, s.name, paint(p.faint, s.mode),
                       paint(p.faint, s.description));
  }
  // Drops the last line break; the text always has one, because the style table is not empty.
  out.pop_back();
  return out;
}

}  // namespace vusk::chat

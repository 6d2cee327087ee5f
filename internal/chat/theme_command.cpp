/*
 * Runs one "/theme" line for the chat screen and completes its argument. The line is split into
 * words; with none after the command the themes are listed, otherwise the word is tried as a mode
 * and then as an accent style. A successful switch changes the process-wide palette first, then
 * has the screen refresh, reports the change, and finally saves it, since saving reads the palette
 * just installed.
 */
#include "internal/chat/theme_command.h"

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/config/save.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

bool IsMode(std::string_view word) { return word == "auto" || word == "dark" || word == "light"; }

}  // namespace

void runThemeSubcommand(std::string_view input, const ThemeCommandHost& host) {
  const i18n::Messages& m = i18n::M();
  auto notice = [&](const std::string& text) {
    if (host.notice) host.notice(text);
  };
  // The listing is painted: its parts are sanitised first, and the colours added afterwards.
  auto listing = [&](const std::string& head, const std::string& tail) {
    const cliColor& faint = activeCLITheme().faint;
    std::string text = paint(faint, head) + "\n" + describeCLIThemes();
    if (!tail.empty()) text += "\n" + paint(faint, tail);
    if (host.noticePainted) host.noticePainted(text);
  };
  std::vector<std::string> words = tokenizeArgs(input);
  // words[0] is the command itself, so fewer than two words means no theme was named. Words after
  // the second are ignored: "/theme ember extra" switches to ember.
  if (words.size() < 2) {
    listing(m.ThemeHeader, m.ThemeHint);
    return;
  }
  const std::string word = ToLower(words[1]);
  cliPalette palette;
  if (IsMode(word)) {
    palette = setCLIThemeMode(word);
  } else if (auto switched = setCLIThemeStyle(word)) {
    palette = *switched;
  } else {
    listing(i18n::Sprintf(m.ThemeUnknownFmt, tui::Sanitize(word)), "");
    return;
  }
  // Runs after the palette has changed, so that the screen redraws from the new colours.
  if (host.refreshRuntimeTheme) host.refreshRuntimeTheme();
  notice(i18n::Sprintf(m.ThemeChangedFmt, palette.name, palette.style));
  // The switch holds for this session either way; a file that could not take it is named.
  if (Status saved = persistTheme(word, host.configPath); !saved.ok()) {
    log::Warn("theme", "failed to persist", {{"path", host.configPath}, {"err", saved.error().Text()}});
    notice("theme: " + saved.error().Text());
  }
}

// Call this after the switch: the half of the pair that inputName does not name is taken from the
// active palette. With ember in force, "auto" saves auto/ember, keeping the word auto rather than
// the mode it resolved to; "porcelain" saves light/porcelain.
Status persistTheme(std::string_view inputName, std::string_view path) {
  if (path.empty()) return Ok();
  const cliPalette& active = activeCLITheme();
  std::string theme = IsMode(inputName) ? std::string(inputName) : active.name;
  std::string style = IsMode(inputName) ? active.style : std::string(inputName);
  // EditFile refuses a file that exists but cannot be read, so a broken configuration is never
  // replaced by defaults carrying only the theme.
  return config::EditFile(path, [&](config::Config* cfg) {
    cfg->UI.Theme = theme;
    cfg->UI.ThemeStyle = style;
    return Ok();
  });
}

std::tuple<std::vector<compItem>, int, bool> themeArgItems(std::string_view text) {
  size_t first_blank = text.find_first_of(" \t");
  if (first_blank == std::string_view::npos || text.substr(0, first_blank) != "/theme")
    return {{}, 0, false};
  size_t last_blank = text.find_last_of(" \t");
  // For "/theme g" the last blank is at 6, so from is 7 and the prefix is "g". A trailing blank
  // leaves an empty prefix, which matches every label.
  const int from = static_cast<int>(last_blank + 1);
  // More than one word before the cursor's word means the argument is already given; the line is
  // still claimed, with nothing to offer.
  if (tokenizeArgs(text.substr(0, from)).size() > 1) return {{}, from, true};
  const std::string prefix = ToLower(text.substr(from));
  const i18n::Messages& m = i18n::M();
  std::vector<compItem> items;
  auto offer = [&](const std::string& label, const std::string& hint) {
    if (label.starts_with(prefix)) items.push_back({label, label, hint, false});
  };
  offer("auto", "mode · detect terminal background");
  offer("light", "mode · force light shell");
  offer("dark", "mode · force dark shell");
  for (const cliThemeStyle& s : cliThemeStyles()) {
    bool current = s.name == activeCLITheme().style;
    offer(s.name, current ? m.ArgThemeCurrent : s.mode + " · " + s.description);
  }
  return {items, from, true};
}

}  // namespace vusk::chat

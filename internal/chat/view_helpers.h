// The common look of the chat screen's text views: headings, sub-headings, meta and status
// words, hints, "more" lines, one-line shortened paths and texts, body previews, width-protected
// lines, and the panel styles of the manager cards and their footer. Colours come from the
// active palette and only when colour output is on.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/i18n/format.h"
#include "internal/tui/style.h"

namespace vusk::chat {

constexpr int defaultViewWidth = 80;

std::string viewSubhead(std::string_view text);
std::string viewMeta(std::string_view text);
std::string viewStatus(std::string_view text);
// The format is printf-style (%s %d %v %q), filled with the values, then painted in accent.
template <typename... Args>
std::string viewHeader(std::string_view format, const Args&... args) {
  return viewStatus(i18n::Sprintf(format, args...));
}
std::string viewHint(std::string_view text);
// "" for n <= 0, else "  +n more <noun>" in faint.
std::string viewMore(int n, std::string_view noun);
std::string viewCompactPath(std::string_view path, int width);
std::string viewCompactText(std::string_view text, int width);
// Text from outside (a config file's server name, a tool server's description or error) as the
// terminal may show it: on one line, its controls in caret notation, so it can neither set the
// window title or clipboard nor colour or move what follows.
std::string viewSafeLine(std::string_view text);
// An engine text (an error, a notice) with the engine's "context canceled" and the notices it
// words in English (a withdrawn prompt, a shortened output, a refused call) said in the user's
// language; viewEngineText also sanitised for the terminal.
std::string engineNoticeWords(std::string_view text);
std::string viewEngineText(std::string_view text);
// The words of a tool's failure in the screen's language: on a screen in Chinese the engine's
// English words (a system error, a check of a tool) said by their cause, as the desktop page
// says them; the program's own Chinese words and an English screen's text as they are.
std::string toolErrorWords(std::string_view text);
// toolErrorWords as the terminal may show them, with the notices above in the screen's words.
std::string viewToolError(std::string_view text);
// "1 line", "n lines".
std::string viewLineCount(int n);
// (the first max_lines lines, the number left out); max_lines <= 0 keeps everything.
std::pair<std::string, int> viewBodyPreview(std::string_view body, int max_lines);
std::string viewProtectLines(std::string_view text, int width);
int viewPadWidth(std::string_view text, int min_width);
// A list overlay in a window too short for it: `panel(from, to)` draws the items from..to
// (exclusive) with the marks of those left out; the result is the panel of the largest window
// around `cursor` that fits in `rows` rows, or all n items when rows <= 0 or they fit.
std::string viewFitListWindow(int n, int cursor, int rows, const std::function<std::string(int, int)>& panel);
// The marks of a window of a list: "↑ 3 more above" before it, "↓ 5 more below" after it.
std::string viewMoreAbove(int n);
std::string viewMoreBelow(int n);

tui::Style managerContentPanelStyle(int width);
tui::Style managerFooterPanelStyle(int width);

}  // namespace vusk::chat

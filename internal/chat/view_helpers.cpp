#include "internal/chat/view_helpers.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/chat/theme_styles.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::chat {

std::string viewSubhead(std::string_view text) { return paint(activeCLITheme().faint, "  " + std::string(text)); }
std::string viewMeta(std::string_view text) { return paint(activeCLITheme().faint, text); }
std::string viewStatus(std::string_view text) { return paint(activeCLITheme().accent, text); }
std::string viewHint(std::string_view text) { return paint(activeCLITheme().faint, "  " + std::string(text)); }

std::string viewMore(int n, std::string_view noun) {
  if (n <= 0) return "";
  return paint(activeCLITheme().faint, "  +" + std::to_string(n) + " more " + std::string(noun));
}

std::string viewCompactPath(std::string_view path, int width) {
  return compactMiddle(oneLineText(path), width < 2 ? 1 : width);
}

std::string viewCompactText(std::string_view text, int width) {
  return compactEnd(oneLineText(text), width < 2 ? 1 : width);
}

std::string viewSafeLine(std::string_view text) { return oneLineText(tui::Sanitize(text)); }

namespace {

// Takes `prefix` off the front of `s`; false (and `s` as it was) when it is not there.
bool Eat(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Takes the run of bytes `keep` accepts off the front of `s` (perhaps none).
template <typename Keep>
std::string_view EatRun(std::string_view& s, Keep keep) {
  size_t n = 0;
  while (n < s.size() && keep(static_cast<unsigned char>(s[n]))) ++n;
  const std::string_view run = s.substr(0, n);
  s.remove_prefix(n);
  return run;
}

// The engine's notices a view knows, in the screen's language; nullopt for any other text.
// Read by hand, not by a regular expression: the standard one recurses once a character, and a
// tool server's error of 100 KB shaped like a notice would overflow the stack.
std::optional<std::string> KnownEngineNotice(std::string_view out) {
  // The engine words these notices in English and names the prompt by its inner id; the user
  // reads them in the screen's language, without the id.
  const auto& M = i18n::M();
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  if (std::string_view s = out; Eat(s, "approval request ") || Eat(s, "question ")) {
    const bool question = out.starts_with("question ");
    if (!EatRun(s, not_space).empty() && Eat(s, " withdrawn: ")) {
      return i18n::Sprintf(question ? M.EngineQuestionWithdrawnFmt : M.EngineApprovalWithdrawnFmt, std::string(s));
    }
  }
  if (std::string_view s = out; Eat(s, "tool output truncated: ")) {
    const std::string_view elided = EatRun(s, digit);
    const std::string_view whole = Eat(s, " of ") ? EatRun(s, digit) : std::string_view();
    if (!elided.empty() && !whole.empty() && Eat(s, " bytes elided")) {
      std::string shown = i18n::Sprintf(M.EngineOutputTruncatedFmt, std::string(elided), std::string(whole));
      if (s.empty()) return shown;
      if (Eat(s, "; full output saved to ")) return shown + i18n::Sprintf(M.EngineOutputSavedFmt, std::string(s));
    }
  }
  // A refused tool call: the guard's own words follow the prefix.
  if (out == "blocked by permission policy") return M.EngineBlockedByPolicy;
  if (out == "blocked by loop guard") return M.EngineBlockedByLoopGuard;
  if (out.starts_with("blocked: ")) return M.EngineBlockedPrefix + std::string(out.substr(9));
  return std::nullopt;
}

std::string ReplaceCanceled(std::string out) {
  static constexpr std::string_view kCanceled = "context canceled";
  for (size_t at = 0; (at = out.find(kCanceled, at)) != std::string::npos;) {
    out.replace(at, kCanceled.size(), i18n::M().Cancelled);
    at += i18n::M().Cancelled.size();
  }
  return out;
}

// The words of an engine text without its paths and file names ("open /a/b.json: permission
// denied" → "open permission denied"), which say nothing about what happened.
std::string WordsBesidePaths(std::string_view text) {
  std::string words;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
    const std::string_view word = text.substr(at, end - at);
    if (word.find_first_of("/\\.") == std::string_view::npos) words.append(word).push_back(' ');
    at = end + 1;
  }
  return words;
}

// What an English failure of the engine means, by its words (the desktop page reads an engine
// error by the same words).
const std::string& EngineCause(std::string_view text) {
  std::string words = WordsBesidePaths(text);
  for (char& c : words) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](std::initializer_list<std::string_view> list) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return words.find(w) != std::string::npos; });
  };
  const auto& M = i18n::M();
  if (has({"json", "malformed", "decode", "parse", "unexpected end", "invalid character", "trailing"})) {
    return M.EngineCauseDamaged;
  }
  if (has({"symlink", "regular file", "unsafe", "not a directory"})) return M.EngineCauseUnsafe;
  // Before the limits: "deadline exceeded" is a wait, not a size.
  if (has({"timed out", "timeout", "deadline"})) return M.EngineCauseTimeout;
  if (has({"limit", "exceed", "larger than", "too large", "too many"})) return M.EngineCauseLimit;
  if (has({"permission denied", "not permitted"})) return M.EngineCauseDenied;
  if (has({"no such file", "not found", "does not exist"})) return M.EngineCauseMissing;
  if (has({"no space"})) return M.EngineCauseDisk;
  if (has({"canceled", "cancelled"})) return M.Cancelled;
  if (has({"connect", "network", "http", "tls", "dns"})) return M.EngineCauseNetwork;
  return M.EngineCauseInternal;
}

// A step of an error ("step: cause") in the program's own Chinese words: more Han characters
// than Latin letters beside its paths and file names ("管道 is not a regular file" is English
// about a file named in Chinese).
bool ChineseStep(std::string_view step) {
  const std::string words = WordsBesidePaths(step);
  size_t han = 0, latin = 0;
  for (size_t at = 0; at < words.size();) {
    const auto [rune, size] = DecodeRune(words, at);
    if ((rune >= 0x3400 && rune <= 0x9FFF) || (rune >= 0xF900 && rune <= 0xFAFF) ||
        (rune >= 0x20000 && rune <= 0x3134F)) {
      ++han;
    } else if ((rune >= 'a' && rune <= 'z') || (rune >= 'A' && rune <= 'Z')) {
      ++latin;
    }
    at += size > 0 ? static_cast<size_t>(size) : 1;
  }
  return han > 0 && han >= latin;
}

std::string FailedFor(std::string_view english) {
  const std::string& cause = EngineCause(english);
  if (&cause == &i18n::M().Cancelled) return cause;
  return i18n::Sprintf(i18n::M().EngineFailedFmt, cause);
}

}  // namespace

std::string engineNoticeWords(std::string_view text) {
  std::string out = ReplaceCanceled(std::string(text));
  if (auto known = KnownEngineNotice(out)) return *std::move(known);
  return out;
}

std::string viewEngineText(std::string_view text) { return engineNoticeWords(tui::Sanitize(text)); }

std::string toolErrorWords(std::string_view text) {
  // Every engine text on an English screen as it is.
  if (&i18n::M() == &i18n::English()) return std::string(text);
  if (auto known = KnownEngineNotice(ReplaceCanceled(std::string(text)))) return *std::move(known);
  // The program's own Chinese steps stay; the English causes after the last of them are said by
  // what they mean ("读取脱敏设置: open …: permission denied" → "读取脱敏设置：没有访问权限").
  std::vector<std::string_view> steps;
  for (size_t at = 0;;) {
    const size_t colon = text.find(": ", at);
    steps.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 2;
  }
  size_t last = steps.size();
  for (size_t i = steps.size(); i-- > 0;) {
    if (ChineseStep(steps[i])) {
      last = i;
      break;
    }
  }
  if (last == steps.size()) return FailedFor(text);
  if (last + 1 == steps.size()) return std::string(text);
  std::string out(steps[0]);
  for (size_t i = 1; i <= last; ++i) out.append(ChineseStep(steps[i - 1]) ? "：" : ": ").append(steps[i]);
  const size_t rest = static_cast<size_t>(steps[last + 1].data() - text.data());
  return out + "：" + EngineCause(text.substr(rest));
}

std::string viewToolError(std::string_view text) { return viewEngineText(toolErrorWords(text)); }

std::string viewLineCount(int n) { return n == 1 ? i18n::M().LineCountOne : i18n::Sprintf(i18n::M().LineCountFmt, n); }

std::pair<std::string, int> viewBodyPreview(std::string_view body, int max_lines) {
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.empty()) return {"", 0};
  std::vector<std::string_view> lines = tui::SplitLines(body);
  if (max_lines <= 0 || max_lines >= static_cast<int>(lines.size())) return {std::string(body), 0};
  std::string out;
  for (int i = 0; i < max_lines; ++i) out += (i ? "\n" : "") + std::string(lines[i]);
  return {out, static_cast<int>(lines.size()) - max_lines};
}

std::string viewProtectLines(std::string_view text, int width) {
  const int limit = width <= 0 ? defaultViewWidth : width;
  std::string out;
  bool first = true;
  for (std::string_view line : tui::SplitLines(text)) {
    if (!first) out += '\n';
    first = false;
    out += compactEnd(tui::Sanitize(line), limit);
  }
  return out;
}

int viewPadWidth(std::string_view text, int min_width) {
  return std::max(min_width, tui::StringWidth(text));
}

tui::Style managerContentPanelStyle(int width) {
  tui::Style s = styles().choicePanelStyle;
  return s.BorderSides(true, false, false, false).Width(width);
}

tui::Style managerFooterPanelStyle(int width) {
  tui::Style s = styles().choicePanelStyle;
  return s.BorderSides(false, false, true, false).Width(width);
}

namespace {
int rowCount(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1; }
}  // namespace

std::string viewFitListWindow(int n, int cursor, int rows, const std::function<std::string(int, int)>& panel) {
  std::string whole = panel(0, n);
  if (rows <= 0 || n <= 1 || rowCount(whole) <= rows) return whole;
  const int at = std::clamp(cursor, 0, n - 1);
  auto window = [&](int k) {
    const int from = std::clamp(at - (k - 1) / 2, 0, n - k);
    return panel(from, from + k);
  };
  // The largest k that fits, found by halving; a single item is shown even when it does not.
  int lo = 1, hi = n;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (rowCount(window(mid)) <= rows) lo = mid;
    else hi = mid - 1;
  }
  return window(lo);
}

std::string viewMoreAbove(int n) { return paint(activeCLITheme().faint, i18n::Sprintf(i18n::M().SelectMoreAboveFmt, n)); }
std::string viewMoreBelow(int n) { return paint(activeCLITheme().faint, i18n::Sprintf(i18n::M().SelectMoreBelowFmt, n)); }

}  // namespace vusk::chat

#include "internal/chat/view_helpers.h"

#include <algorithm>
#include <regex>
#include <vector>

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

std::string viewEngineText(std::string_view text) {
  static constexpr std::string_view kCanceled = "context canceled";
  std::string out = tui::Sanitize(text);
  for (size_t at = 0; (at = out.find(kCanceled, at)) != std::string::npos;) {
    out.replace(at, kCanceled.size(), i18n::M().Cancelled);
    at += i18n::M().Cancelled.size();
  }
  // The engine words these notices in English and names the prompt by its inner id; the user
  // reads them in the screen's language, without the id.
  const auto& M = i18n::M();
  static const std::regex withdrawn(R"(^(approval request|question) \S+ withdrawn: ([\s\S]*)$)");
  static const std::regex truncated(R"(^tool output truncated: (\d+) of (\d+) bytes elided(?:; full output saved to ([\s\S]*))?$)");
  std::smatch m;
  if (std::regex_match(out, m, withdrawn)) {
    return i18n::Sprintf(m[1] == "question" ? M.EngineQuestionWithdrawnFmt : M.EngineApprovalWithdrawnFmt, m[2].str());
  }
  if (std::regex_match(out, m, truncated)) {
    std::string shown = i18n::Sprintf(M.EngineOutputTruncatedFmt, m[1].str(), m[2].str());
    if (m[3].matched) shown += i18n::Sprintf(M.EngineOutputSavedFmt, m[3].str());
    return shown;
  }
  // A refused tool call: the guard's own words follow the prefix.
  if (out == "blocked by permission policy") return M.EngineBlockedByPolicy;
  if (out == "blocked by loop guard") return M.EngineBlockedByLoopGuard;
  if (out.rfind("blocked: ", 0) == 0) return M.EngineBlockedPrefix + out.substr(9);
  return out;
}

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

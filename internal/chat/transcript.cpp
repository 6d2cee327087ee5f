// The transcript's text routines: wrapping for the viewport, the start banner, the user bubble
// with its image references, the replay of a resumed conversation and the chunks printed into
// the native scrollback.
#include <algorithm>
#include <regex>

#include "internal/agent/agent.h"
#include "internal/base/strings.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/theme.h"
#include "internal/chat/theme_styles.h"
#include "internal/control/compose.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/style.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

std::string padTo(std::string_view line, int width) {
  int w = tui::StringWidth(line);
  return std::string(line) + std::string(w < width ? static_cast<size_t>(width - w) : 0, ' ');
}

}  // namespace

std::string wrapTranscript(std::string_view s, int width) {
  if (width <= 0) return std::string(s);
  std::string wrapped = tui::Wrap(s, width);
  std::string out;
  out.reserve(wrapped.size() + 16);
  bool first = true;
  for (std::string_view line : tui::SplitLines(wrapped)) {
    if (!first) out += '\n';
    first = false;
    out += tui::StringWidth(line) > width ? tui::TruncateWidth(line, width) : padTo(line, width);
  }
  return out;
}

std::string wrapForViewport(std::string_view text, int width, const cliColor& color) {
  return themeStyle(color).Width(width <= 0 ? 80 : width).Render(text);
}

std::string renderTUIBanner(const std::string& label, const std::string& missing, int width) {
  const cliPalette& p = activeCLITheme();
  const auto& M = i18n::M();
  std::string bold = colorEnabled() ? "\x1b[1mvusk\x1b[0m" : "vusk";
  std::string out = paint(p.accent, "◆") + " " + bold + "  " + paint(p.faint, "· " + tui::Sanitize(label)) + "\n";
  out += "  " + paint(p.faint, M.ChatTip) + "\n";
  if (!missing.empty()) out += wrapForViewport("  ! " + tui::Sanitize(missing), width, p.warn) + "\n";
  return out;
}

std::string displayLineForImageRefs(const std::string& line) {
  // Every repeat is bounded: the pattern matcher recurses once per character a repeat takes, and
  // a line with a long run of digits in such a name overflowed the stack. The names saved here
  // carry six digits of microseconds.
  static const std::regex ref(
      R"((^|\s)@\.vusk/attachments/(clipboard-\d{8}-\d{6}\.\d{1,9}(-(\d{6}|[a-f0-9]{8}))?|v1/[a-f0-9]{64})\.(png|jpg|jpeg|gif|webp))");
  std::string out;
  int n = 0;
  auto begin = std::sregex_iterator(line.begin(), line.end(), ref);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out += line.substr(last, static_cast<size_t>(it->position()) - last);
    out += " [image" + std::to_string(++n) + "]";
    last = static_cast<size_t>(it->position() + it->length());
  }
  out += line.substr(last);
  return std::string(TrimSpace(out));
}

std::string renderUserBubble(const std::string& line, int, bool planMode) {
  std::string text = (planMode ? "› [plan] " : "› ") + tui::Sanitize(displayLineForImageRefs(line));
  if (colorEnabled()) return "  " + paint(activeCLITheme().accent, text);
  return "│ " + text;
}

std::vector<std::string> replaySectionsFor(const std::vector<provider::Message>& history, int width,
                                           const mdRenderer& renderer) {
  (void)width;
  std::vector<std::string> out;
  for (const provider::Message& m : history) {
    if (m.Role == "user") {
      if (auto steer = agent::SteerText(m.Content)) {
        out.push_back("  ↪ " + tui::Sanitize(*steer) + "\n\n");
      } else if (agent::IsAnswerCut(m.Content)) {
        out.push_back("  … " + i18n::M().AnswerCut + "\n\n");
      } else {
        out.push_back(renderUserBubble(control::StripUserFacingPrefixes(m.Content), width, false) + "\n\n");
      }
    } else if (m.Role == "assistant") {
      std::string_view content = TrimSpace(m.Content);
      if (content.empty()) continue;
      std::string shown = renderer.Render(content);
      out.push_back((shown.empty() ? tui::Sanitize(content) : shown) + "\n");
    }
  }
  return out;
}

std::vector<std::string> chunkLines(std::string_view s, int n) {
  if (n < 1) n = 1;
  std::vector<std::string_view> lines = tui::SplitLines(s);
  if (static_cast<int>(lines.size()) <= n) return {std::string(s)};
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); i += static_cast<size_t>(n)) {
    std::string chunk;
    for (size_t j = i; j < lines.size() && j < i + static_cast<size_t>(n); ++j) {
      if (j > i) chunk += '\n';
      chunk += lines[j];
    }
    out.push_back(std::move(chunk));
  }
  return out;
}

size_t markdownBoundary::feed(std::string_view buffer) {
  auto blank = [](std::string_view line) { return TrimSpace(line).empty(); };
  // The unfinished line was searched for its end up to `searched_` already: a long line that
  // grows a delta at a time is not searched again from its start on every delta.
  for (size_t nl; (nl = buffer.find('\n', std::max(scanned_, searched_))) != std::string_view::npos;
       scanned_ = nl + 1) {
    std::string_view t = TrimSpace(buffer.substr(scanned_, nl - scanned_));
    if (t.substr(0, 3) == "```" || t.substr(0, 3) == "~~~") {
      fence_ = !fence_;
    } else if (!fence_ && t.empty() && scanned_ > 0) {
      boundary_ = scanned_ - 1;
    }
  }
  searched_ = buffer.size();
  // The unfinished last line counts as it stands: blank now, it ends the prefix for now.
  if (!fence_ && scanned_ > 0 && blank(buffer.substr(scanned_))) return scanned_ - 1;
  return boundary_;
}

std::string flushableMarkdownPrefix(std::string_view buffer) {
  markdownBoundary b;
  return std::string(buffer.substr(0, b.feed(buffer)));
}

std::string shortTokens(int64_t n) {
  char buf[32];
  if (n < 1000) return std::to_string(n);
  if (n <= 999949) {
    std::snprintf(buf, sizeof buf, "%.1fK", static_cast<double>(n) / 1000.0);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(n) / 1000000.0);
  return buf;
}

}  // namespace vusk::chat

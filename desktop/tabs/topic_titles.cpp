/*
 * Derives a short conversation title from a user's text, from a composer input or from a stored
 * session file. The three build on each other: the session reader finds the first user message,
 * the input step recognises case page requests and removes attachment references, and the text
 * step trims and shortens. An empty string means that no title could be drawn at any of these
 * stages. Lengths are counted in code points rather than bytes, so a cut never splits a Chinese
 * character.
 */
#include "desktop/tabs/topic_titles.h"

#include <unistd.h>
#include <unicode/uchar.h>

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "desktop/tabs/workspace_tab.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/control/compose.h"
#include "internal/fileutil/read.h"
#include "internal/sessionfile/handoff.h"

namespace vusk::desktop {
namespace {

constexpr size_t kSessionTitleReadCap = size_t{32} << 20;

// Undecodable bytes become U+FFFD, and each step moves on by at least one byte, so broken UTF-8
// cannot stall the loop.
std::vector<int32_t> Runes(std::string_view s) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    out.push_back(r < 0 ? 0xFFFD : r);
    i += n < 1 ? 1 : static_cast<size_t>(n);
  }
  return out;
}

// Takes the half-open range from..to; the caller keeps to within runes.size().
std::string FromRunes(const std::vector<int32_t>& runes, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) AppendRune(out, runes[i]);
  return out;
}

bool TrimmedMark(int32_t r) {
  static const std::u32string kMarks = U" \t\r\n，。！？；：、,.!?;:\"'`“”‘’()[]（）【】";
  return kMarks.find(static_cast<char32_t>(r)) != std::u32string::npos;
}

}  // namespace

std::string topicTitleFromText(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return "";
  std::vector<std::string> pieces;
  for (std::string_view f : SplitFields(trimmed)) pieces.emplace_back(f);
  std::vector<int32_t> runes = Runes(Join(pieces, " "));
  size_t begin = 0, end = runes.size();
  while (begin < end && TrimmedMark(runes[begin])) ++begin;
  while (end > begin && TrimmedMark(runes[end - 1])) --end;
  if (begin == end) return "";
  std::string title;
  // Exactly 18 code points stay whole. With 20, the first 18 are kept, and if the 18th is "，" it
  // goes too, leaving 17 and the "…".
  if (end - begin > kAutoTopicTitleRunes) {
    size_t cut = begin + kAutoTopicTitleRunes;
    while (cut > begin && u_ispunct(runes[cut - 1])) --cut;
    title = FromRunes(runes, begin, cut) + "…";
  } else {
    title = FromRunes(runes, begin, end);
  }
  // Compared after trimming, so the default title in quotation marks also counts as no title.
  return title == kDefaultTopicTitle ? "" : title;
}

std::string casePageRequestTitle(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
      {"evidence-catalog", "证据目录"}, {"timeline", "事实时间线"}, {"legal-elements", "案件要素"},
      {"trial-simulation", "庭审模拟"}};
  static constexpr std::pair<std::string_view, std::string_view> kWorkflows[] = {
      {"case-intake", "案件梳理"}, {"evidence-plan", "举证计划"}, {"deadline-review", "期限复核"},
      {"hearing-prep", "庭前准备"}};
  static constexpr std::string_view kMarker = "<!-- halvane-case-analysis mode=";
  static constexpr std::string_view kWorkflowMarker = "<!-- halvane-legal-workflow preset=";
  text = TrimSpace(text);
  auto named = [&](std::string_view marker, const auto& names, std::string_view said) -> std::string {
    std::string_view rest = text.substr(marker.size());
    for (const auto& [id, name] : names) {
      // The blank after the id is required, so "timeline-x" is not taken for "timeline".
      // "mode=timeline " gives "案件梳理：事实时间线"; an unknown id, or one cut off in a preview, gives
      // just "案件梳理".
      if (rest.starts_with(id) && rest.substr(id.size()).starts_with(" ")) return std::string(said) + "：" + std::string(name);
    }
    return std::string(said);
  };
  if (text.starts_with(kMarker)) return named(kMarker, kModes, "案件梳理");
  if (text.starts_with(kWorkflowMarker)) return named(kWorkflowMarker, kWorkflows, "法律工作流");
  return "";
}

std::string topicTitleFromUserInput(std::string_view input) {
  // Tried first, on the raw input, because the marker has to be at its beginning.
  if (std::string analysis = casePageRequestTitle(input); !analysis.empty()) return analysis;
  // The reference must follow a line start or a blank, and that blank is put back by \1 so the
  // words around it do not join. The doubled blank this can leave is collapsed by
  // topicTitleFromText.
  static const RE2 kLinked(R"((?m)(^|[ \t])@\[[^\]\r\n]*\]\(\.vusk/attachments/[^)\s]+\))");
  static const RE2 kBare(R"((?m)(^|[ \t])@\.vusk/attachments/[^\s]+)");
  std::string text = control::StripUserFacingPrefixes(sessionfile::HandoffTask(input));
  RE2::GlobalReplace(&text, kLinked, "\\1");
  RE2::GlobalReplace(&text, kBare, "\\1");
  return topicTitleFromText(text);
}

std::string topicTitleFromSession(const std::string& path) {
  auto fd = fileutil::OpenRegularFile(path, {});
  if (!fd.ok()) return "";
  std::string pending;
  size_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // The end of the file and a read error both finish the loop after the remaining text has been
    // looked at.
    const bool at_end = n <= 0;
    if (!at_end) {
      total += static_cast<size_t>(n);
      pending.append(buf, static_cast<size_t>(n));
    }
    // Whole lines only, except the last one at the end of the file.
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos && !at_end) break;
      const std::string_view line =
          std::string_view(pending).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!TrimSpace(line).empty()) {
        json::Value v = json::Value::parse(line, nullptr, false);
        // The first line that is not a JSON object ends the search without a title.
        if (v.is_discarded() || !v.is_object()) return "";
        auto role = v.find("role");
        // Lines of other roles are passed over. The first user message decides, even when its
        // title comes out empty or its content is not a string.
        if (role != v.end() && role->is_string() && role->get<std::string>() == "user") {
          auto content = v.find("content");
          return topicTitleFromUserInput(content != v.end() && content->is_string() ? content->get<std::string>() : "");
        }
      }
      if (nl == std::string::npos) return "";
      start = nl + 1;
    }
    // Keeps only the unfinished line for the next read. It is erased after the inner loop because
    // line is a view into pending.
    pending.erase(0, start);
    if (at_end || total > kSessionTitleReadCap) return "";
  }
}

// Blanks around the name and ASCII case do not matter: " Workbench " counts.
bool singleSurfaceLayoutStyle(std::string_view style) {
  const std::string s = ToLowerASCII(TrimSpace(style));
  return s == "workbench" || s == "creation";
}

}  // namespace vusk::desktop

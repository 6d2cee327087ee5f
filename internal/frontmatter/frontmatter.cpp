#include "internal/frontmatter/frontmatter.h"

#include <optional>
#include <utility>
#include <vector>

#include "internal/frontmatter/text.h"

namespace vusk::frontmatter {
namespace {

// CRLF line ends as LF; a text without a carriage return (most) is copied whole.
std::string WithoutCRBeforeLF(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Removes every leading and trailing quote character, in any mix.
std::string_view StripQuotes(std::string_view v) {
  size_t b = v.find_first_not_of("\"'");
  if (b == std::string_view::npos) return {};
  size_t e = v.find_last_not_of("\"'");
  return v.substr(b, e - b + 1);
}

bool IsMarker(std::string_view line) { return TrimSpace(line) == "---"; }

bool IsBlockScalar(std::string_view v) {
  if (v.empty() || (v[0] != '|' && v[0] != '>')) return false;
  return v.size() == 1 || (v.size() == 2 && (v[1] == '-' || v[1] == '+'));
}

std::string JoinBlockScalar(const std::vector<std::string_view>& parts, bool folded) {
  std::string out;
  if (!folded) {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out.append(parts[i]);
    }
    return out;
  }
  for (auto part : parts) {
    if (part.empty()) {
      out.push_back('\n');
      continue;
    }
    if (!out.empty() && out.back() != '\n') out.push_back(' ');
    out.append(part);
  }
  return std::string(TrimSpace(out));
}

// Reads the lines of a block scalar that start at `i`; leaves `i` at the first line after it.
std::vector<std::string_view> CollectBlockScalar(const std::vector<std::string_view>& block,
                                                 size_t& i) {
  std::vector<std::string_view> parts;
  for (; i < block.size(); ++i) {
    std::string_view line = block[i];
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) {
      parts.push_back({});
    } else if (line[0] == ' ' || line[0] == '\t') {
      parts.push_back(trimmed);
    } else {
      break;
    }
  }
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// Reads "-" items that start at `i`; leaves `i` at the first line after them.
std::vector<std::string_view> CollectList(const std::vector<std::string_view>& block, size_t& i) {
  std::vector<std::string_view> items;
  for (; i < block.size(); ++i) {
    std::string_view trimmed = TrimSpace(block[i]);
    if (trimmed.empty() || trimmed[0] != '-') break;
    items.push_back(StripQuotes(TrimSpace(trimmed.substr(1))));
  }
  return items;
}

}  // namespace

Document Split(std::string_view text) {
  Document doc;
  std::string normalized = WithoutCRBeforeLF(text);
  const std::string_view all(normalized);
  // The line that starts at `start` and where the next one starts (npos after the last). Only
  // the block's lines are split out: the body after it is taken whole, as its lines joined.
  auto line_at = [all](size_t start) -> std::pair<std::string_view, size_t> {
    const size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos) return {all.substr(start), std::string_view::npos};
    return {all.substr(start, nl - start), nl + 1};
  };
  std::vector<std::string_view> block;
  std::optional<size_t> body_start;  // set when the block is closed; npos: nothing after it
  if (auto [first, next] = line_at(0); IsMarker(first)) {
    while (next != std::string_view::npos) {
      auto [line, after] = line_at(next);
      if (IsMarker(line)) {
        body_start = after;
        break;
      }
      block.push_back(line);
      next = after;
    }
  }
  if (!body_start) {
    doc.body = std::move(normalized);
    return doc;
  }
  if (*body_start != std::string_view::npos) doc.body.assign(all.substr(*body_start));

  for (size_t i = 0; i < block.size();) {
    std::string_view line = block[i++];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = ToLower(TrimSpace(line.substr(0, colon)));
    std::string_view value = StripQuotes(TrimSpace(line.substr(colon + 1)));
    if (IsBlockScalar(value)) {
      auto parts = CollectBlockScalar(block, i);
      if (!parts.empty()) doc.meta[key] = JoinBlockScalar(parts, value[0] == '>');
      continue;
    }
    if (!value.empty()) {
      doc.meta[key] = std::string(value);
      continue;
    }
    auto items = CollectList(block, i);
    if (items.empty()) continue;
    std::string joined;
    for (size_t k = 0; k < items.size(); ++k) {
      if (k > 0) joined.append(", ");
      joined.append(items[k]);
    }
    doc.meta[key] = std::move(joined);
  }
  return doc;
}

std::string NormalizeText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return WithoutCRBeforeLF(bytes);
}

}  // namespace vusk::frontmatter

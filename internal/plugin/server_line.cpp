#include "internal/plugin/server_line.h"

#include <charconv>

#include "internal/base/format.h"
#include "internal/plugin/client.h"

namespace vusk::plugin {
namespace {

// The code unit of the \uXXXX escape at `i` (at the backslash), or -1.
int EscapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, v, 16);
  return ec == std::errc() && p == s.data() + i + 6 ? v : -1;
}

bool IsHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string RepairJsonText(std::string_view text) {
  std::string valid = IsValidUtf8(text) ? std::string(text) : ToValidUtf8(text);
  if (valid.find("\\u") == std::string::npos) return valid;
  std::string out;
  out.reserve(valid.size());
  bool in_string = false;
  for (size_t i = 0; i < valid.size(); ++i) {
    char c = valid[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= valid.size()) {
      out.push_back(c);
      continue;
    }
    int unit = EscapeUnit(valid, i);
    if (unit >= 0 && IsHigh(unit) && IsLow(EscapeUnit(valid, i + 6))) {
      out.append(valid, i, 12);  // a whole pair
      i += 11;
    } else if (unit >= 0 && (IsHigh(unit) || IsLow(unit))) {
      out += "\\ufffd";
      i += 5;
    } else {
      out.append(valid, i, 2);  // any other escape, "\\" included, stays as it is
      i += 1;
    }
  }
  return out;
}

Result<json::Value> ParseServerLine(std::string_view line, std::string* repaired) {
  const json::ReadOptions opts{.max_bytes = kMaxMessageBytes, .allow_duplicate_keys = true};
  auto v = json::Parse(line, opts);
  if (v.ok()) return v;
  std::string fixed = RepairJsonText(line);
  if (fixed == line) return v;
  auto again = json::Parse(fixed, opts);
  if (!again.ok()) return v;
  *repaired = std::move(fixed);
  return again;
}

std::optional<int64_t> AnsweredId(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  for (size_t at = line.find("\"id\""); at != std::string_view::npos;
       at = line.find("\"id\"", at + 1)) {
    size_t i = at + 4;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != ':') continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    int64_t id = 0;
    auto [p, ec] = std::from_chars(line.data() + i, line.data() + line.size(), id);
    if (ec == std::errc() && p != line.data() + i) return id;
  }
  return std::nullopt;
}

}  // namespace vusk::plugin

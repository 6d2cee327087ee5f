/*
 * Parses one line of server output as JSON, retrying once on repaired text, and separately scans
 * unparsable text for a request id.
 */
#include "internal/plugin/server_line.h"

#include <charconv>

#include "internal/plugin/client.h"

namespace vusk::plugin {

Result<json::Value> ParseServerLine(std::string_view line, std::string* repaired) {
  const json::ReadOptions opts{.max_bytes = kMaxMessageBytes, .allow_duplicate_keys = true};
  auto v = json::Parse(line, opts);
  if (v.ok()) return v;
  std::optional<std::string> fixed = json::RepairPeerText(line);
  if (!fixed) return v;
  auto again = json::Parse(*fixed, opts);
  if (!again.ok()) return v;
  *repaired = std::move(*fixed);
  return again;
}

std::optional<int64_t> AnsweredId(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  // A plain text search, blind to nesting: the first "id" followed by a colon and an integer wins.
  for (size_t at = line.find("\"id\""); at != std::string_view::npos;
       at = line.find("\"id\"", at + 1)) {
    size_t i = at + 4;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // In {"method":"id","id":7} the first match is a value, followed by a comma, so the search
    // moves on and returns 7.
    if (i >= line.size() || line[i] != ':') continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    int64_t id = 0;
    auto [p, ec] = std::from_chars(line.data() + i, line.data() + line.size(), id);
    // A quoted or overflowing number fails here, and the search goes on.
    if (ec == std::errc() && p != line.data() + i) return id;
  }
  return std::nullopt;
}

}  // namespace vusk::plugin

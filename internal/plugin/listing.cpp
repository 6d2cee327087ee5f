#include "internal/plugin/listing.h"

#include <algorithm>
#include <cstdio>

#include "internal/base/json.h"
#include "internal/base/log.h"

namespace vusk::plugin {
namespace {

constexpr std::string_view kAnyObject = R"({"type":"object"})";

// The longest prefix of `s` of at most `n` bytes that does not end inside a character.
std::string_view CutAtCharacter(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string EscapeControls(std::string_view text, bool keep_layout) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (keep_layout && (c == '\n' || c == '\t')) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += buf;  // a C1 control (CSI and the like)
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string DescriptionBudget::Take(const std::string& raw_tool, std::string_view description) {
  const size_t left = used_ < kMaxServerDescriptionBytes ? kMaxServerDescriptionBytes - used_ : 0;
  const size_t cap = std::min(kMaxToolDescriptionBytes, left);
  std::string_view kept = CutAtCharacter(description, cap);
  if (kept.size() < description.size()) {
    log::Warn("plugin", "plugin: tool description cut",
              {{"server", server_}, {"tool", EscapeControls(raw_tool, false)},
               {"bytes", std::to_string(description.size())}, {"kept", std::to_string(kept.size())}});
  }
  used_ += kept.size();
  return EscapeControls(kept, true);
}

std::string ObjectSchema(const std::string& server, const std::string& raw_tool,
                         std::string raw_schema) {
  if (raw_schema.empty()) return raw_schema;  // none: offered as any object
  auto v = json::Parse(raw_schema, {.allow_duplicate_keys = true});
  if (v.ok() && v->is_object()) return raw_schema;
  log::Warn("plugin", "plugin: tool input schema is not a JSON object; offered as any object",
            {{"server", server}, {"tool", EscapeControls(raw_tool, false)}});
  return std::string(kAnyObject);
}

}  // namespace vusk::plugin

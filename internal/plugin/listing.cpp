/*
 * Bounds and cleans what a server says about its tools before it is offered or logged. A
 * DescriptionBudget carries running totals over one server's tools: Admit limits their number,
 * Schema shrinks or refuses a schema, and Take spends a shared allowance of description bytes.
 * Each notes the tools it affected, and Finish turns those notes into at most one warning per
 * kind. EscapeControls makes control characters visible, and ObjectSchema replaces a schema that
 * is not a JSON object.
 */
#include "internal/plugin/listing.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"

namespace vusk::plugin {
namespace {

constexpr std::string_view kAnyObject = R"({"type":"object"})";

// The longest prefix of `s` of at most `n` bytes that does not end inside a character.
std::string_view CutAtCharacter(std::string_view s, size_t n) {
  // Also keeps s[n] in the loop below within the text. UTF-8 continuation bytes have the form
  // 10xxxxxx, so the cut moves back while it would land on one: the two-byte "é" cut at 1 gives an
  // empty result, not half a character.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Cuts, everywhere in a schema, the texts only a reader needs (descriptions, titles, examples,
// defaults) past kMaxSchemaTextBytes and enums past kMaxSchemaEnumValues.
void CutSchemaTexts(json::Value& v, bool& cut) {
  // `cut` is only ever set to true, so one flag gathers the outcome of the whole recursion.
  if (v.is_array()) {
    for (json::Value& item : v) CutSchemaTexts(item, cut);
    return;
  }
  if (!v.is_object()) return;
  // Keys to remove are collected and erased after the loop, as erasing here would invalidate the
  // iterator.
  std::vector<std::string> drop;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    json::Value& field = it.value();
    // The string test matters: under "properties", a parameter that is itself named "title" has an
    // object as its value and is walked like any other schema.
    if ((key == "description" || key == "title") && field.is_string()) {
      const std::string& text = field.get_ref<const std::string&>();
      if (text.size() > kMaxSchemaTextBytes) {
        // The new string is built before the assignment replaces the one `text` refers to.
        field = std::string(CutAtCharacter(text, kMaxSchemaTextBytes));
        cut = true;
      }
      continue;
    }
    if (key == "examples" || key == "example" || key == "default") {
      auto bytes = json::Write(field);
      // A value that cannot be written out is dropped like one that is too long.
      if (!bytes.ok() || bytes->size() > kMaxSchemaTextBytes) {
        drop.push_back(key);
        cut = true;
      }
      continue;
    }
    if (key == "enum" && field.is_array() && field.size() > kMaxSchemaEnumValues) {
      field.erase(field.begin() + static_cast<std::ptrdiff_t>(kMaxSchemaEnumValues), field.end());
      cut = true;
    }
    CutSchemaTexts(field, cut);
  }
  for (const std::string& key : drop) v.erase(key);
}

}  // namespace

// With keep_layout, newlines and tabs stay, as for descriptions; without it the result is a single
// line, as for names in the log. Backslashes are copied unchanged, so the escaping cannot be
// reliably undone.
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
  // The order of calls matters, since earlier tools spend first: with 100 bytes left, a 300-byte
  // description keeps at most 100, and the next one may come back empty. The tool itself is still
  // offered.
  const size_t left = used_ < kMaxServerDescriptionBytes ? kMaxServerDescriptionBytes - used_ : 0;
  const size_t cap = std::min(kMaxToolDescriptionBytes, left);
  std::string_view kept = CutAtCharacter(description, cap);
  if (kept.size() < description.size()) cut_.push_back(EscapeControls(raw_tool, false));
  used_ += kept.size();
  return EscapeControls(kept, true);
}

std::string DescriptionBudget::Schema(const std::string& raw_tool, const std::string& schema) {
  if (schema.size() <= kMaxSchemaTextBytes) return schema;  // nothing in it can be too long
  auto v = json::Parse(schema, {.allow_duplicate_keys = true});
  if (!v.ok()) return schema;
  bool cut = false;
  CutSchemaTexts(*v, cut);
  auto text = json::Write(*v);
  // The limit applies to the text after cutting, so an oversized schema can still pass once its
  // long texts are gone.
  if (!text.ok() || text->size() > kMaxToolSchemaBytes) {
    refused_.push_back(EscapeControls(raw_tool, false));
    return {};
  }
  if (cut) trimmed_.push_back(EscapeControls(raw_tool, false));
  // This is the rewritten JSON even when nothing was cut, so its spacing may differ from the
  // input.
  return std::move(*text);
}

bool DescriptionBudget::Admit() {
  // A place is never given back: a tool whose schema is refused later still uses one.
  if (admitted_ < kMaxToolsPerServer) {
    ++admitted_;
    return true;
  }
  ++left_out_;
  return false;
}

void DescriptionBudget::Finish() {
  // Further calls do nothing, so the warnings are logged once.
  if (finished_) return;
  finished_ = true;
  auto first = [](const std::vector<std::string>& tools) { return tools.empty() ? "" : tools.front(); };
  if (!cut_.empty()) {
    log::Warn("plugin", "plugin: tool descriptions cut",
              {{"server", server_}, {"tools", std::to_string(cut_.size())}, {"first", first(cut_)}});
  }
  if (!trimmed_.empty()) {
    log::Warn("plugin", "plugin: tool schemas cut (long descriptions, examples or enums)",
              {{"server", server_}, {"tools", std::to_string(trimmed_.size())}, {"first", first(trimmed_)}});
  }
  if (!refused_.empty()) {
    log::Warn("plugin", "plugin: tools left out whose schema is too large",
              {{"server", server_}, {"tools", std::to_string(refused_.size())}, {"first", first(refused_)},
               {"max_bytes", std::to_string(kMaxToolSchemaBytes)}});
  }
  if (left_out_ > 0) {
    log::Warn("plugin", "plugin: server lists more tools than are offered; the rest are left out",
              {{"server", server_}, {"offered", std::to_string(admitted_)},
               {"left_out", std::to_string(left_out_)}});
  }
}

std::string ObjectSchema(const std::string& server, const std::string& raw_tool,
                         std::string raw_schema) {
  if (raw_schema.empty()) return raw_schema;  // none: offered as any object
  auto v = json::Parse(raw_schema, {.allow_duplicate_keys = true});
  // The original text goes back unchanged; parsing serves only as a check.
  if (v.ok() && v->is_object()) return raw_schema;
  log::Warn("plugin", "plugin: tool input schema is not a JSON object; offered as any object",
            {{"server", server}, {"tool", EscapeControls(raw_tool, false)}});
  return std::string(kAnyObject);
}

}  // namespace vusk::plugin

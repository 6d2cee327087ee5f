/*
 * Turns JSON parameters into the values a session works with, and blocks back into JSON. A
 * prompt's blocks pass through DecodeContentBlock one at a time, and FlattenPrompt then reduces
 * them to one string. DecodeMCPEnv stands apart: it takes raw JSON text and accepts two shapes.
 * Failures come back as a Result, and the functions share no state.
 */
#include "internal/acp/prompt.h"

#include <utility>

#include "internal/acp/wire.h"
#include "internal/base/strings.h"

namespace vusk::acp {
Result<ContentBlock> DecodeContentBlock(const json::Value& value) {
  if (!value.is_object()) return Error::New("content block: must be an object");
  ContentBlock b;
  VUSK_TRY(ReadStringMember(value, "type", b.Type));
  VUSK_TRY(ReadStringMember(value, "text", b.Text));
  VUSK_TRY(ReadStringMember(value, "mimeType", b.MimeType));
  VUSK_TRY(ReadStringMember(value, "data", b.Data));
  // A missing or null resource leaves the optional unset; an empty object sets it with three empty
  // strings.
  if (auto it = value.find("resource"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return Error::New("content block: resource must be an object");
    ResourceContents r;
    VUSK_TRY(ReadStringMember(*it, "uri", r.URI));
    VUSK_TRY(ReadStringMember(*it, "mimeType", r.MimeType));
    VUSK_TRY(ReadStringMember(*it, "text", r.Text));
    b.Resource = std::move(r);
  }
  return b;
}

json::Value EncodeContentBlock(const ContentBlock& b) {
  json::Value v = {{"type", b.Type}};
  if (!b.Text.empty()) v["text"] = b.Text;
  if (b.Resource) {
    json::Value r = {{"uri", b.Resource->URI}};
    if (!b.Resource->MimeType.empty()) r["mimeType"] = b.Resource->MimeType;
    if (!b.Resource->Text.empty()) r["text"] = b.Resource->Text;
    v["resource"] = std::move(r);
  }
  if (!b.MimeType.empty()) v["mimeType"] = b.MimeType;
  if (!b.Data.empty()) v["data"] = b.Data;
  return v;
}

std::string FlattenPrompt(const std::vector<ContentBlock>& blocks) {
  std::vector<std::string> parts;
  for (const ContentBlock& b : blocks) {
    if (b.Type == "text" && !b.Text.empty()) parts.push_back(b.Text);
    if (b.Type == "resource" && b.Resource && !b.Resource->Text.empty()) parts.push_back(b.Resource->Text);
  }
  // Trimming comes after joining, so blank outer blocks vanish: "  \n" and "c \n" give "c".
  return std::string(TrimSpace(Join(parts, "\n\n")));
}

Result<std::optional<MCPEnv>> DecodeMCPEnv(std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  // No map at all, which callers can tell apart from the empty map that "[]" or "{}" gives.
  if (text.empty() || text == "null") return std::optional<MCPEnv>();
  const Error shape = Error::New("env must be an array of {name,value} objects");
  auto parsed = json::Parse(text, {.allow_duplicate_keys = true});
  if (!parsed.ok()) return shape;
  const json::Value& v = *parsed;
  MCPEnv env;
  if (v.is_array()) {
    // The first pass checks the shape of the whole array, so a shape error wins over a missing
    // name: [{"value":"1"},{"name":3}] gives the shape error, not env[0].name. A null entry passes
    // here but fails below for want of a name.
    bool entries_ok = true;
    for (const auto& e : v) {
      const bool fields_ok = e.is_null() || (e.is_object() &&
          (!e.contains("name") || e["name"].is_string() || e["name"].is_null()) &&
          (!e.contains("value") || e["value"].is_string() || e["value"].is_null()));
      if (!fields_ok) entries_ok = false;
    }
    if (entries_ok) {
      for (size_t i = 0; i < v.size(); ++i) {
        const auto& e = v[i];
        std::string name, value;
        if (e.is_object()) {
          if (e.contains("name") && e["name"].is_string()) name = e["name"].get<std::string>();
          if (e.contains("value") && e["value"].is_string()) value = e["value"].get<std::string>();
        }
        if (TrimSpace(name).empty()) {
          return Error::New("env[" + std::to_string(i) + "].name is required");
        }
        env[name] = value;
      }
      return std::optional<MCPEnv>(std::move(env));
    }
  }
  if (v.is_object()) {
    // In the object form null stands for an empty value, and keys are not checked for blankness.
    for (const auto& [k, val] : v.items()) {
      if (!val.is_null() && !val.is_string()) return shape;
      env[k] = val.is_null() ? "" : val.get<std::string>();
    }
    return std::optional<MCPEnv>(std::move(env));
  }
  return shape;
}

}  // namespace vusk::acp

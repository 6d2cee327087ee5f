#include "internal/agent/prefix_shape.h"

#include <algorithm>

#include "internal/base/json_raw.h"
#include "internal/base/sha256.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::agent {

namespace {

bool NormalOrder(const provider::ToolSchema& a, const provider::ToolSchema& b) {
  if (a.Name != b.Name) return a.Name < b.Name;
  if (a.Description != b.Description) return a.Description < b.Description;
  return a.Parameters < b.Parameters;
}

}  // namespace

std::vector<provider::ToolSchema> NormalizeToolSchemas(const std::vector<provider::ToolSchema>& schemas) {
  std::vector<provider::ToolSchema> out = schemas;
  std::sort(out.begin(), out.end(), NormalOrder);
  return out;
}

std::string ShortHash(const json::Value& value) {
  // Texts and parsed values only, which the writer never refuses.
  return sessionaudit::Sha256Hex(json::Write(value).value_or("")).substr(0, 16);
}

namespace {

// The parameters compacted; text that is not JSON is kept as a string so the hash still moves
// when it changes. The registry's schemas come written already, so compacting them is a scan,
// not a parse and a second writing.
void AppendParameters(std::string& out, const std::string& parameters) {
  auto compact = json::Compact(parameters, /*escape_html=*/true);
  out += compact.ok() ? *compact : json::QuoteString(parameters);
}

// The array of {"name","description","parameters"} as the writer spells it, spelled directly:
// the parameters go in as they are compacted, not through a parsed value written again.
// The schemas are put in NormalizeToolSchemas's order by reference, not copied.
std::string EncodeCanonicalTools(const std::vector<provider::ToolSchema>& schemas) {
  std::vector<const provider::ToolSchema*> sorted;
  sorted.reserve(schemas.size());
  for (const auto& s : schemas) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return NormalOrder(*a, *b); });
  std::string out = "[";
  for (const provider::ToolSchema* each : sorted) {
    const provider::ToolSchema& s = *each;
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    out += json::QuoteString(s.Name);
    out += ",\"description\":";
    out += json::QuoteString(s.Description);
    out += ",\"parameters\":";
    AppendParameters(out, s.Parameters);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

std::string CanonicalToolsJSON(const std::vector<provider::ToolSchema>& schemas) {
  return EncodeCanonicalTools(schemas);
}

// The agent keeps the shape of its last prompt and tool set (Agent::CapturePrefixShape): this
// runs when one of them changed, so nothing of them is kept here.
PrefixShape CaptureShape(const std::string& system_prompt,
                         const std::vector<provider::ToolSchema>& schemas, int64_t rewrite_version) {
  const std::string tools_json = CanonicalToolsJSON(schemas);
  PrefixShape shape;
  {
    // Each text is written as a JSON string once; the prefix object {"system":…,"tools":…} is
    // spelled from the two as the writer spells it, not written out again.
    const std::string system_text = json::QuoteString(system_prompt);
    const std::string tools_text = json::QuoteString(tools_json);
    shape.SystemHash = sessionaudit::Sha256Hex(system_text).substr(0, 16);
    shape.ToolsHash = sessionaudit::Sha256Hex(tools_text).substr(0, 16);
    Sha256Stream prefix;
    for (std::string_view piece : {std::string_view("{\"system\":"), std::string_view(system_text),
                                   std::string_view(",\"tools\":"), std::string_view(tools_text),
                                   std::string_view("}")}) {
      prefix.Update(piece);
    }
    shape.PrefixHash = prefix.Hex().substr(0, 16);
  }
  shape.LogRewriteVersion = rewrite_version;
  shape.ToolSchemaTokens = static_cast<int64_t>(tools_json.size() / 4);
  return shape;
}

event::CacheDiagnostics CompareShape(const PrefixShape& previous, const PrefixShape& current,
                                     const std::optional<provider::Usage>& usage) {
  event::CacheDiagnostics d;
  if (!previous.SystemHash.empty() && previous.SystemHash != current.SystemHash) {
    d.PrefixChangeReasons.push_back("system");
  }
  if (!previous.ToolsHash.empty() && previous.ToolsHash != current.ToolsHash) {
    d.PrefixChangeReasons.push_back("tools");
  }
  if (previous.LogRewriteVersion != current.LogRewriteVersion) {
    d.PrefixChangeReasons.push_back("log_rewrite");
  }
  d.PrefixHash = current.PrefixHash;
  d.PrefixChanged = !d.PrefixChangeReasons.empty();
  d.SystemHash = current.SystemHash;
  d.ToolsHash = current.ToolsHash;
  d.LogRewriteVersion = current.LogRewriteVersion;
  d.ToolSchemaTokens = current.ToolSchemaTokens;
  if (usage) {
    d.CacheHitTokens = usage->CacheHitTokens;
    d.CacheMissTokens = usage->CacheMissTokens;
  }
  return d;
}

}  // namespace vusk::agent

#include "internal/provider/schema.h"

#include <algorithm>
#include <vector>

#include "internal/base/json.h"

namespace vusk::provider {
namespace {

using json::Map;

bool IsNamedSchemaKeyword(const std::string& key) {
  return key == "properties" || key == "$defs" || key == "definitions" || key == "dependentSchemas" ||
         key == "patternProperties";
}

// The parsed tree with every number as a 64-bit float and objects sorted by key.
Map ToMap(const json::Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      Map out = Map::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ToMap(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      Map out = Map::array();
      for (const auto& item : v) out.push_back(ToMap(item));
      return out;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Map(v.get<double>());
    default:
      return Map(v);
  }
}

void SortSchemaArray(Map& list) {
  std::vector<std::pair<std::string, Map>> keyed;
  // A parsed schema holds no value the writer refuses; an empty key would only sort it first.
  for (auto& item : list) keyed.emplace_back(json::Write(item).value_or(""), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Map out = Map::array();
  for (auto& [text, item] : keyed) out.push_back(std::move(item));
  list = std::move(out);
}

Map CanonicalizeObject(Map v);

Map CanonicalizeNamed(Map v) {
  if (!v.is_object()) return CanonicalizeObject(std::move(v));
  for (auto it = v.begin(); it != v.end(); ++it) it.value() = CanonicalizeObject(std::move(it.value()));
  return v;
}

Map CanonicalizeDependentRequired(Map v) {
  if (!v.is_object()) return v;
  Map out = Map::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_array()) continue;
    Map list = it.value();
    SortSchemaArray(list);
    out[it.key()] = std::move(list);
  }
  return out;
}

Map CanonicalizeObject(Map v) {
  if (v.is_array()) {
    for (auto& item : v) item = CanonicalizeObject(std::move(item));
    return v;
  }
  if (!v.is_object()) return v;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (IsNamedSchemaKeyword(it.key())) {
      it.value() = CanonicalizeNamed(std::move(it.value()));
    } else if (it.key() == "dependentRequired") {
      it.value() = CanonicalizeDependentRequired(std::move(it.value()));
    } else {
      it.value() = CanonicalizeObject(std::move(it.value()));
    }
  }
  if (auto req = v.find("required"); req != v.end()) {
    if (req->is_array()) {
      SortSchemaArray(*req);
    } else {
      v.erase(req);
    }
  }
  if (auto dep = v.find("dependentRequired"); dep != v.end() && !dep->is_object()) v.erase(dep);
  return v;
}

// Canonicalising walks the tree recursively; a schema nested deeper than any real one (a tool
// server's may be hostile) is kept as it came rather than risk the stack.
constexpr size_t kMaxCanonicalDepth = 256;

// The deepest nesting of arrays and objects in the value, walked without recursion.
size_t NestingDepth(const json::Value& root) {
  size_t deepest = 0;
  std::vector<std::pair<const json::Value*, size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& item : *v) pending.emplace_back(&item, depth + 1);
  }
  return deepest;
}

}  // namespace

std::string CanonicalizeSchema(std::string_view raw) {
  if (raw.empty()) return "{\"type\":\"object\"}";
  json::ReadOptions options;
  options.allow_duplicate_keys = true;
  auto parsed = json::Parse(raw, options);
  if (!parsed.ok() || NestingDepth(*parsed) > kMaxCanonicalDepth) return std::string(raw);
  try {
    auto canonical = json::Write(CanonicalizeObject(ToMap(*parsed)));
    return canonical.ok() ? std::move(canonical).value() : std::string(raw);
  } catch (const std::exception&) {
    return std::string(raw);
  }
}

}  // namespace vusk::provider

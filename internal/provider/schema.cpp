#include "internal/provider/schema.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_quote.h"
#include "internal/base/json_raw.h"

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

// ---- the same form written straight from the text ----
//
// Every program start canonicalises the schemas of all its tools, so the common case does not
// go through parsed values: the text is read into a tree of views and written out sorted. Only
// what this reader is sure to treat as the general path does is taken: anything else (invalid
// JSON, invalid UTF-8, surrogate escapes, -0, numbers out of range, deep nesting) goes the
// general way, which decides.

struct Node {
  enum class Kind : unsigned char { object, array, string, number, literal };
  Kind kind = Kind::literal;
  std::string_view text;  // string: the body between the quotes; number, literal: as written
  std::vector<std::pair<std::string_view, Node>> members;  // object: key bodies, as read
  std::vector<Node> items;                                  // array
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class TextReader {
 public:
  explicit TextReader(std::string_view s) : s_(s) {}

  bool Document(Node& root) {
    if (!Value(root, 0)) return false;
    Skip();
    return pos_ == s_.size();
  }

 private:
  void Skip() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  bool Value(Node& out, size_t depth) {
    Skip();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      if (depth + 1 > kMaxCanonicalDepth) return false;
      ++pos_;
      const bool object = c == '{';
      out.kind = object ? Node::Kind::object : Node::Kind::array;
      Skip();
      if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
        ++pos_;
        return true;
      }
      while (true) {
        if (object) {
          Skip();
          std::string_view key;
          if (!String(key)) return false;
          Skip();
          if (pos_ >= s_.size() || s_[pos_] != ':') return false;
          ++pos_;
          out.members.emplace_back(key, Node{});
          if (!Value(out.members.back().second, depth + 1)) return false;
        } else {
          out.items.emplace_back();
          if (!Value(out.items.back(), depth + 1)) return false;
        }
        Skip();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] != (object ? '}' : ']')) return false;
        ++pos_;
        return true;
      }
    }
    if (c == '"') {
      out.kind = Node::Kind::string;
      return String(out.text);
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(pos_, word.size()) == word) {
        out.kind = Node::Kind::literal;
        out.text = s_.substr(pos_, word.size());
        pos_ += word.size();
        return true;
      }
    }
    const size_t start = pos_;
    while (pos_ < s_.size() && (std::string_view("0123456789+-.eE").find(s_[pos_]) != std::string_view::npos)) ++pos_;
    if (pos_ == start) return false;
    out.kind = Node::Kind::number;
    out.text = s_.substr(start, pos_ - start);
    return true;
  }

  // A string literal at pos_; `body` is what lies between its quotes. Escapes of surrogates and
  // text that is not valid UTF-8 are left to the general path.
  bool String(std::string_view& body) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    const size_t start = ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        body = s_.substr(start, pos_ - start);
        ++pos_;
        return IsValidUtf8(body);
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return false;
        const char e = s_[pos_ + 1];
        if (e == 'u') {
          if (pos_ + 5 >= s_.size()) return false;
          for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
            if (!IsHex(s_[i])) return false;
          }
          const char hi = static_cast<char>(s_[pos_ + 2] | 0x20), next = static_cast<char>(s_[pos_ + 3] | 0x20);
          if (hi == 'd' && next >= '8') return false;  // d800-dfff
          pos_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::string Decoded(std::string_view body) {
  return body.find('\\') == std::string_view::npos ? std::string(body) : json::DecodeValidStringBody(body);
}

// The members of an object sorted by decoded key, the last of equal keys kept.
std::vector<std::pair<std::string, const Node*>> SortedMembers(const Node& object) {
  std::vector<std::pair<std::string, const Node*>> out;
  out.reserve(object.members.size());
  for (const auto& [key, value] : object.members) out.emplace_back(Decoded(key), &value);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, const Node*>> kept;
  kept.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].first == out[i].first) continue;
    kept.push_back(std::move(out[i]));
  }
  return kept;
}

class TextWriter {
 public:
  bool ok = true;

  // The value as a schema: CanonicalizeObject's rules.
  void Schema(std::string& out, const Node& v) {
    if (v.kind == Node::Kind::array) {
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        Schema(out, v.items[i]);
      }
      out += ']';
      return;
    }
    if (v.kind != Node::Kind::object) return Scalar(out, v);
    SortedObject(
        out, v,
        [](const std::string& key, const Node& value) {
          return !(key == "required" && value.kind != Node::Kind::array) &&
                 !(key == "dependentRequired" && value.kind != Node::Kind::object);
        },
        [&](const std::string& key, const Node& value) {
          if (key == "required") {
            SortedList(out, value, true);
          } else if (key == "dependentRequired") {
            DependentRequired(out, value);
          } else if (IsNamedSchemaKeyword(key) && value.kind == Node::Kind::object) {
            Named(out, value);
          } else {
            Schema(out, value);
          }
        });
  }

 private:
  // The members of an object in key order, those `keep` accepts, each value written by `write`.
  template <class Keep, class Write>
  static void SortedObject(std::string& out, const Node& v, Keep keep, Write write) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : SortedMembers(v)) {
      if (!keep(key, *value)) continue;
      if (!first) out += ',';
      first = false;
      json::AppendQuoted(out, key);
      out += ':';
      write(key, *value);
    }
    out += '}';
  }
  static bool Every(const std::string&, const Node&) { return true; }

  // The value as plain data: keys sorted, numbers as floats, nothing else touched.
  void Plain(std::string& out, const Node& v) {
    if (v.kind == Node::Kind::array) {
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        Plain(out, v.items[i]);
      }
      out += ']';
      return;
    }
    if (v.kind != Node::Kind::object) return Scalar(out, v);
    SortedObject(out, v, Every, [&](const std::string&, const Node& value) { Plain(out, value); });
  }

  void Named(std::string& out, const Node& v) {
    SortedObject(out, v, Every, [&](const std::string&, const Node& value) { Schema(out, value); });
  }

  void DependentRequired(std::string& out, const Node& v) {
    SortedObject(
        out, v, [](const std::string&, const Node& value) { return value.kind == Node::Kind::array; },
        [&](const std::string&, const Node& value) { SortedList(out, value, false); });
  }

  // The items written (as schemas or as plain data), then ordered by their text.
  void SortedList(std::string& out, const Node& list, bool as_schema) {
    std::vector<std::string> texts(list.items.size());
    for (size_t i = 0; i < list.items.size(); ++i) {
      as_schema ? Schema(texts[i], list.items[i]) : Plain(texts[i], list.items[i]);
    }
    std::stable_sort(texts.begin(), texts.end());
    out += '[';
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out += ',';
      out += texts[i];
    }
    out += ']';
  }

  void Scalar(std::string& out, const Node& v) {
    switch (v.kind) {
      case Node::Kind::string:
        // Most strings (the descriptions) hold no escape: quoted straight from the text.
        if (v.text.find('\\') == std::string_view::npos) {
          json::AppendQuoted(out, v.text);
        } else {
          json::AppendQuoted(out, json::DecodeValidStringBody(v.text));
        }
        return;
      case Node::Kind::literal:
        out += v.text;
        return;
      case Node::Kind::number: {
        double d = 0;
        auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
        // -0 and what overflows a float are the general path's to settle.
        if (ec != std::errc() || end != v.text.data() + v.text.size() || !std::isfinite(d) ||
            (d == 0 && v.text.front() == '-')) {
          ok = false;
          return;
        }
        out += json::FormatNumber(d);
        return;
      }
      default:
        ok = false;
    }
  }
};

std::optional<std::string> CanonicalFromText(std::string_view raw) {
  Node root;
  if (!TextReader(raw).Document(root)) return std::nullopt;
  // The reader above is lenient in places (number spellings); the scanner has the last word.
  if (!json::Valid(raw).ok()) return std::nullopt;
  TextWriter writer;
  std::string out;
  writer.Schema(out, root);
  if (!writer.ok) return std::nullopt;
  return out;
}

}  // namespace

namespace detail {

std::string CanonicalizeSchemaThroughValues(std::string_view raw) {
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

}  // namespace detail

std::string CanonicalizeSchema(std::string_view raw) {
  if (!raw.empty()) {
    if (std::optional<std::string> fast = CanonicalFromText(raw)) return std::move(*fast);
  }
  return detail::CanonicalizeSchemaThroughValues(raw);
}

}  // namespace vusk::provider

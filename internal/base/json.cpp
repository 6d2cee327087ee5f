#include "internal/base/json.h"

#include <set>
#include <vector>

#include "internal/base/format.h"

namespace vusk::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c >= 0x20 && c != '"' && c != '\\' && (!escape_html || (c != '<' && c != '>' && c != '&'))) {
        out += static_cast<char>(c);
        continue;
      }
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      continue;
    }
    auto [rune, n] = DecodeRune(s, i);
    if (rune < 0) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

template <typename J>
void WriteValue(std::string& out, const J& v, const WriteOptions& o, int depth) {
  auto newline = [&](int level) {
    out += '\n';
    out += o.prefix;
    for (int i = 0; i < level; ++i) out += o.indent;
  };
  const bool pretty = !o.indent.empty() || !o.prefix.empty();
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatNumber(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>(), o.escape_html);
      return;
    case nlohmann::json::value_t::binary: {
      const auto& bytes = v.get_binary();
      out.append(bytes.begin(), bytes.end());
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        WriteValue(out, item, o, depth + 1);
      }
      if (pretty) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        AppendString(out, it.key(), o.escape_html);
        out += pretty ? ": " : ":";
        WriteValue(out, it.value(), o, depth + 1);
      }
      if (pretty) newline(depth);
      out += '}';
      return;
    }
  }
}

template <typename J>
std::string WriteDoc(const J& v, const WriteOptions& o) {
  std::string out;
  WriteValue(out, v, o, 0);
  if (o.trailing_newline) out += '\n';
  return out;
}

}  // namespace

std::string Write(const Value& value, const WriteOptions& options) {
  return WriteDoc(value, options);
}
std::string Write(const Map& value, const WriteOptions& options) {
  return WriteDoc(value, options);
}

Value Raw(std::string_view compact_json) {
  return Value::binary(std::vector<uint8_t>(compact_json.begin(), compact_json.end()));
}

std::string FormatNumber(double value) {
  DecimalDigits d = ShortestDigits(value);
  double abs = value < 0 ? -value : value;
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) return FormatExponent(d, 1);
  return FormatFixed(d);
}

std::string QuoteString(std::string_view text, bool escape_html) {
  std::string out;
  AppendString(out, text, escape_html);
  return out;
}

std::string DecodeStringBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  auto hex4 = [&](size_t at) {
    int32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char h = body[k];
      v = v * 16 + (h >= '0' && h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    return v;
  };
  for (size_t i = 0; i < body.size();) {
    if (body[i] != '\\') {
      if (static_cast<unsigned char>(body[i]) < 0x80) {
        out += body[i++];
        continue;
      }
      auto [rune, n] = DecodeRune(body, i);
      if (rune < 0) {
        AppendRune(out, 0xFFFD);
        i += 1;
      } else {
        out.append(body.substr(i, static_cast<size_t>(n)));
        i += static_cast<size_t>(n);
      }
      continue;
    }
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t r = hex4(i);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          int32_t low = (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u')
                            ? hex4(i + 2)
                            : 0;
          if (low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        AppendRune(out, r);
        break;
      }
      default: out += e; break;  // '"', '\\' and '/'
    }
  }
  return out;
}

Result<Value> Parse(std::string_view text, const ReadOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return Error::New("json: document of " + std::to_string(text.size()) +
                          " bytes exceeds the limit of " + std::to_string(options.max_bytes),
                      std::string(kTooLargeCode));
  }
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  bool has_duplicate = false;
  Value::parser_callback_t callback = nullptr;
  if (!options.allow_duplicate_keys) {
    callback = [&](int /*depth*/, Value::parse_event_t event, Value& parsed) {
      switch (event) {
        case Value::parse_event_t::object_start:
          open_objects.emplace_back();
          break;
        case Value::parse_event_t::object_end:
          if (!open_objects.empty()) open_objects.pop_back();
          break;
        case Value::parse_event_t::key:
          if (!open_objects.empty() &&
              !open_objects.back().insert(parsed.get<std::string>()).second && !has_duplicate) {
            has_duplicate = true;
            duplicate = parsed.get<std::string>();
          }
          break;
        default:
          break;
      }
      return true;
    };
  }
  Value value;
  try {
    value = Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                         /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(std::string("json: ") + e.what(), std::string(kSyntaxCode));
  }
  if (has_duplicate) {
    return Error::New("json: duplicate key " + Quote(duplicate), std::string(kDuplicateKeyCode));
  }
  return value;
}

Result<Value> ParseStrict(std::string_view text, size_t max_bytes) {
  return Parse(text, ReadOptions{.max_bytes = max_bytes, .allow_duplicate_keys = false});
}

Status CheckKnownKeys(const Value& object, std::initializer_list<std::string_view> known,
                      std::string_view what) {
  if (!object.is_object()) {
    return Error::New(std::string(what) + ": expected a JSON object", std::string(kSyntaxCode));
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool found = false;
    for (auto k : known) {
      if (k == it.key()) {
        found = true;
        break;
      }
    }
    if (!found) {
      return Error::New(std::string(what) + ": unknown field " + Quote(it.key()),
                        std::string(kUnknownFieldCode));
    }
  }
  return Ok();
}

}  // namespace vusk::json

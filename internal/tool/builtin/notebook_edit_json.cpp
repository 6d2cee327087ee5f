#include "internal/tool/builtin/notebook_edit_json.h"

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace vusk::builtin {
namespace {

constexpr int kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as the error texts show it: in single quotes, escaped like a Go rune literal.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, static_cast<unsigned char>(c));
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A validating scanner over one JSON document; each Value call leaves `pos` just after the
// value it read.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos = 0;

  void SkipSpace() {
    while (pos < s_.size() && IsSpace(s_[pos])) ++pos;
  }
  bool AtEnd() const { return pos >= s_.size(); }
  char Peek() const { return s_[pos]; }

  Status Value(int depth = 0) {
    SkipSpace();
    if (AtEnd()) return Eof();
    char c = s_[pos];
    switch (c) {
      case '{': return Object(depth + 1);
      case '[': return Array(depth + 1);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default:
        if (c == '-' || IsDigit(c)) return Number();
        return Bad(c, "looking for beginning of value");
    }
  }

  static Error Eof() { return Error::New("unexpected end of JSON input"); }
  static Error Bad(char c, std::string_view where) {
    return Error::New("invalid character " + QuoteChar(c) + " " + std::string(where));
  }

 private:
  Status Object(int depth) {
    if (depth > kMaxDepth) return Error::New("exceeded max depth");
    ++pos;  // {
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos] == '}') {
      ++pos;
      return Ok();
    }
    while (true) {
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos] != '"') return Bad(s_[pos], "looking for beginning of object key string");
      VUSK_TRY(String());
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos] != ':') return Bad(s_[pos], "after object key");
      ++pos;
      VUSK_TRY(Value(depth));
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos] == '}') {
        ++pos;
        return Ok();
      }
      if (s_[pos] != ',') return Bad(s_[pos], "after object key:value pair");
      ++pos;
    }
  }

  Status Array(int depth) {
    if (depth > kMaxDepth) return Error::New("exceeded max depth");
    ++pos;  // [
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos] == ']') {
      ++pos;
      return Ok();
    }
    while (true) {
      VUSK_TRY(Value(depth));
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos] == ']') {
        ++pos;
        return Ok();
      }
      if (s_[pos] != ',') return Bad(s_[pos], "after array element");
      ++pos;
    }
  }

  Status String() {
    ++pos;  // "
    while (true) {
      if (AtEnd()) return Eof();
      char c = s_[pos++];
      if (c == '"') return Ok();
      if (static_cast<unsigned char>(c) < 0x20) return Bad(c, "in string literal");
      if (c != '\\') continue;
      if (AtEnd()) return Eof();
      char e = s_[pos++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (AtEnd()) return Eof();
          if (!IsHex(s_[pos])) return Bad(s_[pos], "in \\u hexadecimal character escape");
          ++pos;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return Bad(e, "in string escape code");
      }
    }
  }

  Status Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (AtEnd()) return Eof();
      if (s_[pos] != word[k]) {
        return Bad(s_[pos], "in literal " + std::string(word) + " (expecting " +
                                QuoteChar(word[k]) + ")");
      }
      ++pos;
    }
    return Ok();
  }

  Status Number() {
    if (s_[pos] == '-') {
      ++pos;
      if (AtEnd()) return Eof();
      if (!IsDigit(s_[pos])) return Bad(s_[pos], "in numeric literal");
    }
    if (s_[pos] == '0') {
      ++pos;
    } else {
      while (!AtEnd() && IsDigit(s_[pos])) ++pos;
    }
    if (!AtEnd() && s_[pos] == '.') {
      ++pos;
      if (AtEnd()) return Eof();
      if (!IsDigit(s_[pos])) return Bad(s_[pos], "after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(s_[pos])) ++pos;
    }
    if (!AtEnd() && (s_[pos] == 'e' || s_[pos] == 'E')) {
      ++pos;
      if (!AtEnd() && (s_[pos] == '+' || s_[pos] == '-')) ++pos;
      if (AtEnd()) return Eof();
      if (!IsDigit(s_[pos])) return Bad(s_[pos], "in exponent of numeric literal");
      while (!AtEnd() && IsDigit(s_[pos])) ++pos;
    }
    return Ok();
  }

  std::string_view s_;
};

Status CheckValid(std::string_view doc) {
  Scanner sc(doc);
  VUSK_TRY(sc.Value());
  sc.SkipSpace();
  if (!sc.AtEnd()) return Scanner::Bad(sc.Peek(), "after top-level value");
  return Ok();
}

// The JSON type name of a value starting at its first byte.
std::string_view TypeName(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    default: return "number";
  }
}

std::string_view Trimmed(std::string_view raw) {
  size_t b = 0, e = raw.size();
  while (b < e && IsSpace(raw[b])) ++b;
  while (e > b && IsSpace(raw[e - 1])) --e;
  return raw.substr(b, e - b);
}

// Decodes a valid string literal (quotes included); bad UTF-8 and lone surrogates become U+FFFD.
std::string DecodeString(std::string_view lit) {
  return json::DecodeStringBody(lit.substr(1, lit.size() - 2));
}

// The members of a valid object starting at `sc.pos` (white space skipped).
RawObject Members(std::string_view doc, Scanner& sc) {
  RawObject out;
  ++sc.pos;  // {
  while (true) {
    sc.SkipSpace();
    if (sc.Peek() == '}') {
      ++sc.pos;
      return out;
    }
    if (sc.Peek() == ',') {
      ++sc.pos;
      continue;
    }
    const size_t key_begin = sc.pos;
    (void)sc.Value();
    std::string key = DecodeString(doc.substr(key_begin, sc.pos - key_begin));
    sc.SkipSpace();
    ++sc.pos;  // :
    sc.SkipSpace();
    const size_t value_begin = sc.pos;
    (void)sc.Value();
    out[std::move(key)] = std::string(doc.substr(value_begin, sc.pos - value_begin));
  }
}

Error CannotUnmarshal(char first, std::string_view target) {
  return Error::New("json: cannot unmarshal " + std::string(TypeName(first)) +
                    " into Go value of type " + std::string(target));
}

}  // namespace

Result<RawObject> SplitRawObject(std::string_view doc) {
  VUSK_TRY(CheckValid(doc));
  Scanner sc(doc);
  sc.SkipSpace();
  if (sc.Peek() == 'n') return RawObject{};
  if (sc.Peek() != '{') return CannotUnmarshal(sc.Peek(), "map[string]json.RawMessage");
  return Members(doc, sc);
}

Result<std::vector<std::optional<RawObject>>> SplitRawObjectList(std::string_view raw) {
  VUSK_TRY(CheckValid(raw));
  Scanner sc(raw);
  sc.SkipSpace();
  std::vector<std::optional<RawObject>> out;
  if (sc.Peek() == 'n') return out;
  if (sc.Peek() != '[') return CannotUnmarshal(sc.Peek(), "[]map[string]json.RawMessage");
  ++sc.pos;
  while (true) {
    sc.SkipSpace();
    char c = sc.Peek();
    if (c == ']') return out;
    if (c == ',') {
      ++sc.pos;
      continue;
    }
    if (c == 'n') {
      (void)sc.Value();
      out.emplace_back(std::nullopt);
    } else if (c == '{') {
      out.emplace_back(Members(raw, sc));
    } else {
      return CannotUnmarshal(c, "map[string]json.RawMessage");
    }
  }
}

std::optional<std::string> RawString(std::string_view raw) {
  std::string_view t = Trimmed(raw);
  if (t.empty() || t[0] != '"' || !CheckValid(t).ok()) return std::nullopt;
  return DecodeString(t);
}

std::string CompactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      if (i + 1 < raw.size()) out += raw[++i];
      continue;
    }
    if (c == '"') in_string = false;
    if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
        static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::string WriteRawObject(const RawObject& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    out += json::QuoteString(key);
    out += ':';
    out += CompactRaw(value);
  }
  out += '}';
  return out;
}

std::string IndentJSON(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool need_indent = false;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    for (int k = 0; k < depth; ++k) out += indent;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        // Delayed, so that empty objects and arrays stay {} and [].
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vusk::builtin

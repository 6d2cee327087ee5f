/*
 * Checks and rewrites JSON directly on its bytes, without building a parsed value. ScanValue is
 * the syntax checker: it walks the text with one offset that the smaller scanners move forward,
 * and the first fault comes back as an error. Valid adds the rule that nothing but white space may
 * follow the value, and Compact runs Valid before it copies a byte, so its copying loop needs no
 * syntax checks. EqualJSON compares two Compact results, while AppendIndented expects text that is
 * compact already.
 */
#include "internal/base/json_raw.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/base/byte_scan.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace vusk::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as the reference's errors show it: quoted like a rune literal of that byte's value
// (so 0xff shows as 'ÿ').
std::string CharText(char c) {
  // Both quote marks are handled before Quote is used, because inside single quotes it is the
  // single one that needs the backslash and the double one that does not.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, static_cast<unsigned char>(c));
  std::string q = Quote(rune);
  std::string out = "'";
  out.append(q, 1, q.size() - 2);
  out += '\'';
  return out;
}

// A position at or past the end always gives the end-of-input error and drops `context`. Callers
// can therefore pass an offset they have not checked, or an empty context where only the end is
// possible.
Error Invalid(std::string_view s, size_t pos, std::string_view context) {
  if (pos >= s.size()) return Error::New("unexpected end of JSON input");
  return Error::New("invalid character " + CharText(s[pos]) + " " + std::string(context));
}

// The bytes a string literal's scan has to look at; the others are skipped in blocks.
constexpr bytescan::Stops kStringStops{bytescan::kControls, {'"', '\\'}};

// Moves `pos` past the string literal at `pos`.
Status ScanString(std::string_view s, size_t& pos) {
  ++pos;  // opening quote
  while (pos < s.size()) {
    pos = bytescan::SkipToStop<kStringStops>(s.data(), s.size(), pos);
    if (pos >= s.size()) break;
    char c = s[pos];
    if (c == '"') {
      ++pos;
      return Ok();
    }
    if (static_cast<unsigned char>(c) < 0x20) return Invalid(s, pos, "in string literal");
    if (c == '\\') {
      ++pos;
      if (pos >= s.size()) break;
      char e = s[pos];
      if (e == 'u') {
        for (int i = 1; i <= 4; ++i) {
          if (pos + i >= s.size()) return Invalid(s, s.size(), "");
          if (!IsHex(s[pos + i])) return Invalid(s, pos + i, "in \\u hexadecimal character escape");
        }
        // `pos` is on the 'u', so five bytes are the 'u' and its four digits.
        pos += 5;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return Invalid(s, pos, "in string escape code");
      }
    }
    // Steps over the letter of a short escape, so the quote in \" is not taken for the end of the
    // literal.
    ++pos;
  }
  return Invalid(s, s.size(), "");
}

Status ScanNumber(std::string_view s, size_t& pos) {
  if (s[pos] == '-') ++pos;
  if (pos >= s.size()) return Invalid(s, pos, "");
  // A leading zero ends the integer part. For "01" the scan succeeds with `pos` on the '1', and it
  // is the caller that rejects what follows, as Valid does with "after top-level value".
  if (s[pos] == '0') {
    ++pos;
  } else if (IsDigit(s[pos])) {
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  } else {
    return Invalid(s, pos, "in numeric literal");
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (pos >= s.size() || !IsDigit(s[pos])) return Invalid(s, pos, "after decimal point in numeric literal");
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (pos >= s.size() || !IsDigit(s[pos])) return Invalid(s, pos, "in exponent of numeric literal");
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }
  return Ok();
}

// Compares byte by byte so that the error names the first mismatch: "nul1" fails at index 3,
// expecting 'l'. Text that stops early, such as "tru", reports the end of input instead.
Status ScanLiteral(std::string_view s, size_t& pos, std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (pos + i >= s.size()) return Invalid(s, s.size(), "");
    if (s[pos + i] != word[i]) {
      return Invalid(s, pos + i, "in literal " + std::string(word) + " (expecting '" +
                                     std::string(1, word[i]) + "')");
    }
  }
  pos += word.size();
  return Ok();
}

// Expects an object key and its colon at `pos`; leaves `pos` at the member's value.
Status ScanKey(std::string_view s, size_t& pos) {
  pos = SkipSpace(s, pos);
  if (pos >= s.size() || s[pos] != '"') {
    return Invalid(s, pos, "looking for beginning of object key string");
  }
  VUSK_TRY(ScanString(s, pos));
  pos = SkipSpace(s, pos);
  if (pos >= s.size() || s[pos] != ':') return Invalid(s, pos, "after object key");
  ++pos;
  return Ok();
}

void AppendEscapedHtml(std::string& out, std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '<' || c == '>' || c == '&') {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
    ++i;
    return;
  }
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; masking the lowest bit matches both. Any
  // other sequence starting with E2 has just that byte copied here, and its remaining bytes follow
  // as ordinary text.
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
    out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    i += 3;
    return;
  }
  out += s[i++];
}

}  // namespace

// Uses its own stack instead of recursion, so deep nesting does not consume call stack. The outer
// loop reads the start of a value; the inner one runs after a complete value and closes containers
// until a comma asks for another. In "[1,{}]" the comma leads back to the outer loop for {}, then
// ']' empties the stack and the offset after it is returned.
Result<size_t> ScanValue(std::string_view s, size_t pos, size_t depth) {
  std::vector<char> open;  // '{' or '[' for every container not yet closed
  pos = SkipSpace(s, pos);
  for (;;) {
    // A value starts at `pos`.
    pos = SkipSpace(s, pos);
    if (pos >= s.size()) return Invalid(s, pos, "");
    char c = s[pos];
    if (c == '{' || c == '[') {
      // Tested before the container is entered, so an empty one counts towards the limit too.
      if (depth + open.size() >= kMaxDepth) return Error::New("exceeded max depth");
      ++pos;
      size_t next = SkipSpace(s, pos);
      if (next < s.size() && s[next] == (c == '{' ? '}' : ']')) {
        pos = next + 1;  // empty container: a complete value
      } else {
        open.push_back(c);
        if (c == '{') VUSK_TRY(ScanKey(s, pos));
        continue;
      }
    } else if (c == '"') {
      VUSK_TRY(ScanString(s, pos));
    } else if (c == '-' || IsDigit(c)) {
      VUSK_TRY(ScanNumber(s, pos));
    } else if (c == 't') {
      VUSK_TRY(ScanLiteral(s, pos, "true"));
    } else if (c == 'f') {
      VUSK_TRY(ScanLiteral(s, pos, "false"));
    } else if (c == 'n') {
      VUSK_TRY(ScanLiteral(s, pos, "null"));
    } else {
      return Invalid(s, pos, "looking for beginning of value");
    }
    // After a value: close containers or go on with the next element.
    for (;;) {
      // The outermost value is complete. Text after it is not looked at, which leaves that
      // decision to the caller.
      if (open.empty()) return pos;
      pos = SkipSpace(s, pos);
      if (pos >= s.size()) return Invalid(s, pos, "");
      char d = s[pos];
      const bool in_object = open.back() == '{';
      if (d == ',') {
        ++pos;
        // An object must have a key after the comma, so "{"a":1,}" fails here. In an array the
        // outer loop finds ']' where a value should start.
        if (in_object) VUSK_TRY(ScanKey(s, pos));
        break;
      }
      if (d == (in_object ? '}' : ']')) {
        ++pos;
        open.pop_back();
        continue;
      }
      return Invalid(s, pos, in_object ? "after object key:value pair" : "after array element");
    }
  }
}

Result<std::string> DecodeString(std::string_view s, size_t& pos) {
  const size_t start = pos;
  if (pos >= s.size() || s[pos] != '"') return Invalid(s, pos, "looking for beginning of value");
  VUSK_TRY(ScanString(s, pos));
  // `pos` is now past the closing quote, so the body is the literal less its two quotes: for "ab"
  // at 0, `pos` is 4 and the body is the 2 bytes from 1.
  return DecodeStringBody(s.substr(start + 1, pos - start - 2));
}

Status Valid(std::string_view s) {
  const size_t end = SkipSpace(s, VUSK_TRY(ScanValue(s, 0)));
  if (end != s.size()) return Invalid(s, end, "after top-level value");
  return Ok();
}

Result<std::string> Compact(std::string_view s, bool escape_html) {
  VUSK_TRY(Valid(s));
  std::string out;
  // Only a starting size: with `escape_html` the result can outgrow the input, as one '<' becomes
  // six bytes.
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (in_string) {
      // The bytes that stay as they are go out in one piece.
      size_t run = i;
      while (run < s.size()) {
        const auto d = static_cast<unsigned char>(s[run]);
        if (d == '\\' || d == '"' || (escape_html && (d == '<' || d == '>' || d == '&' || d == 0xE2))) break;
        ++run;
      }
      if (run != i) {
        out.append(s.data() + i, run - i);
        i = run;
        continue;
      }
      if (c == '\\') {
        out.append(s.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      // The run stopped at once on a byte that is not a backslash, so this is the closing quote
      // or, with `escape_html`, a byte that may need escaping.
      if (escape_html && c != '"') {
        AppendEscapedHtml(out, s, i);
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (!IsSpace(c)) out += c;
    ++i;
  }
  return out;
}

void AppendIndented(std::string& out, std::string_view compact, std::string_view prefix,
                    std::string_view indent, int depth) {
  bool in_string = false;
  bool need_indent = false;  // just opened a container: newline only if it is not empty
  // Captures `depth` by reference, so each call indents by the level current at that moment. The
  // order of the depth changes and the calls below depends on this.
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out += c;
      // Copies the escaped byte along with its backslash, so that \" leaves `in_string` set.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // The line break owed since the opening bracket is written once the first member or element
    // shows up. A closing bracket skips this and clears the flag below, which keeps "{}" on one
    // line.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        ++depth;
        need_indent = true;
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // its container.
        --depth;
        if (need_indent) {
          need_indent = false;
        } else {
          newline();
        }
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '"':
        in_string = true;
        out += c;
        break;
      default:
        out += c;
    }
  }
}

bool EqualJSON(std::string_view a, std::string_view b) {
  auto ca = Compact(a, false);
  if (!ca) return false;
  auto cb = Compact(b, false);
  if (!cb) return false;
  return *ca == *cb;
}

}  // namespace vusk::json

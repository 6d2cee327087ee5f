#include "internal/base/json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/base/byte_scan.h"
#include "internal/base/format.h"
#include "internal/base/json_quote.h"
#include "internal/base/json_raw.h"

namespace vusk::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that stand for themselves inside a JSON string: ASCII other than controls, the quote and
// the backslash (and, with escape_html, '<' '>' '&').
bool PlainASCII(unsigned char c, bool escape_html) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && (!escape_html || (c != '<' && c != '>' && c != '&'));
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of a well-formed two- or three-byte sequence at `i` (no overlong form, no
// surrogate) that needs no escape; 0 for anything else, which the rune decoder then reads.
size_t PlainMultibyte(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0xC2 && c <= 0xDF) return i + 1 < s.size() && Continuation(static_cast<unsigned char>(s[i + 1])) ? 2 : 0;
  if (c < 0xE0 || c > 0xEF || i + 2 >= s.size()) return 0;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  const auto c2 = static_cast<unsigned char>(s[i + 2]);
  if (!Continuation(c1) || !Continuation(c2)) return 0;
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;
  if (c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9)) return 0;  // U+2028 and U+2029 are escaped
  return 3;
}

// A common three-byte character at `i` other than U+2028 and U+2029 (E2 80 A8/A9), which are
// escaped.
[[gnu::always_inline]] inline bool PlainThreeByte(std::string_view s, size_t i) {
  if (i + 3 > s.size() || !IsCommonThreeByte(s.data() + i)) return false;
  return !(s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'));
}

// The bytes that end a run of plain ASCII, with and without the HTML escapes.
constexpr bytescan::Stops kPlainStops{bytescan::kControls | bytescan::kHigh, {'"', '\\'}};
constexpr bytescan::Stops kPlainStopsHTML{bytescan::kControls | bytescan::kHigh, {'"', '\\', '<', '>', '&'}};

// Counts what AppendString would write, so a size can be known without the bytes.
struct CountingSink {
  size_t n = 0;
  void append(const char*, size_t k) { n += k; }
  CountingSink& operator+=(char) {
    ++n;
    return *this;
  }
  CountingSink& operator+=(const char* text) {
    n += std::strlen(text);
    return *this;
  }
};

// The escape of each ASCII byte that does not stand for itself.
struct ASCIIEscape {
  char text[6] = {};
  unsigned char size = 0;
};

constexpr std::array<ASCIIEscape, 128> MakeASCIIEscapes() {
  std::array<ASCIIEscape, 128> table{};
  for (unsigned c = 0; c < 128; ++c) {
    ASCIIEscape& e = table[c];
    const char short_form = c == '"' ? '"' : c == '\\' ? '\\' : c == '\b' ? 'b' : c == '\f' ? 'f' : c == '\n' ? 'n'
                          : c == '\r' ? 'r' : c == '\t' ? 't' : '\0';
    e.text[0] = '\\';
    if (short_form != '\0') {
      e.text[1] = short_form;
      e.size = 2;
    } else {
      e.text[1] = 'u';
      e.text[2] = '0';
      e.text[3] = '0';
      e.text[4] = kHex[c >> 4];
      e.text[5] = kHex[c & 0xf];
      e.size = 6;
    }
  }
  return table;
}
constexpr std::array<ASCIIEscape, 128> kASCIIEscapes = MakeASCIIEscapes();

// Writes the escape of the ASCII byte `c`, which does not stand for itself.
template <class Out>
[[gnu::always_inline]] inline void EscapeASCII(Out& out, unsigned char c) {
  out.append(kASCIIEscapes[c].text, kASCIIEscapes[c].size);
}

// In valid UTF-8 only these bytes can need an escape: the ASCII ones that do, and the lead byte
// of U+2028 and U+2029 (E2 80 A8/A9).
constexpr bytescan::Stops kValidStops{bytescan::kControls, {'"', '\\', 0xE2}};
constexpr bytescan::Stops kValidStopsHTML{bytescan::kControls, {'"', '\\', 0xE2, '<', '>', '&'}};

bool ValidStop(unsigned char c, bool escape_html) {
  return c < 0x20 || c == '"' || c == '\\' || c == 0xE2 || (escape_html && (c == '<' || c == '>' || c == '&'));
}

// The escape of a text known to be valid UTF-8: runs up to the next byte that may need an escape
// go out whole, found sixteen bytes a step, Chinese text included.
template <bool escape_html, class Out>
void EscapeValidString(Out& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    for (;;) {
      run = bytescan::SkipToStop<escape_html ? kValidStopsHTML : kValidStops>(s.data(), s.size(), run);
      if (run >= s.size() || ValidStop(static_cast<unsigned char>(s[run]), escape_html)) break;
      ++run;  // within the last 15 bytes, which are looked at one by one
    }
    if (run != i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i >= s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != 0xE2) {
      EscapeASCII(out, c);
      ++i;
    } else if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.data() + i, 1);  // any other character from E2: its continuation bytes follow
      ++i;
    }
  }
}

// The one escaper behind both writing a string literal and measuring it: the two can never
// disagree on a byte.
template <class Out>
void EscapeString(Out& out, std::string_view s, bool escape_html) {
  out += '"';
  if (IsValidUtf8(s)) {
    if (escape_html) {
      EscapeValidString<true>(out, s);
    } else {
      EscapeValidString<false>(out, s);
    }
    out += '"';
    return;
  }
  for (size_t i = 0; i < s.size();) {
    // Text with invalid UTF-8: a run of bytes that need no escape goes out in one piece, each
    // invalid byte as U+FFFD.
    size_t run = i;
    for (;;) {
      run = escape_html ? bytescan::SkipToStop<kPlainStopsHTML>(s.data(), s.size(), run)
                        : bytescan::SkipToStop<kPlainStops>(s.data(), s.size(), run);
      if (PlainThreeByte(s, run)) {
        // A run of Chinese text stays in this loop, three bytes a step.
        do {
          run += 3;
        } while (PlainThreeByte(s, run));
      } else if (run < s.size() && PlainASCII(static_cast<unsigned char>(s[run]), escape_html)) {
        ++run;  // within the last 15 bytes, which are looked at one by one
      } else if (size_t n = run < s.size() ? PlainMultibyte(s, run) : 0; n != 0) {
        run += n;
      } else {
        break;
      }
    }
    if (run != i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      EscapeASCII(out, c);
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
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

void AppendString(std::string& out, std::string_view s, bool escape_html) { EscapeString(out, s, escape_html); }

Error TooDeep() {
  return Error::New("json: value nested deeper than " + std::to_string(kMaxDepth) + " levels",
                    std::string(kTooDeepCode));
}

// Writes with an explicit stack of open containers, so depth costs heap, not call frames.
template <typename J>
class Writer {
 public:
  Writer(std::string& out, const WriteOptions& o)
      : out_(out), o_(o), pretty_(!o.indent.empty() || !o.prefix.empty()) {}

  Status Run(const J& root) {
    VUSK_TRY(Begin(root));
    while (!open_.empty()) {
      Frame& f = open_.back();
      if (f.next == f.end) {
        if (pretty_) Newline(open_.size() - 1);
        out_ += f.object ? '}' : ']';
        open_.pop_back();
        continue;
      }
      if (f.next != f.begin) out_ += ',';
      if (pretty_) Newline(open_.size());
      auto it = f.next++;  // `f` may move once a child opens
      if (f.object) {
        AppendString(out_, it.key(), o_.escape_html);
        out_ += pretty_ ? ": " : ":";
      }
      VUSK_TRY(Begin(it.value()));
    }
    return Ok();
  }

 private:
  struct Frame {
    typename J::const_iterator begin, next, end;
    bool object;
  };

  void Newline(size_t level) {
    out_ += '\n';
    out_ += o_.prefix;
    for (size_t i = 0; i < level; ++i) out_ += o_.indent;
  }

  // Writes a scalar whole, or the opening of a container and remembers it.
  Status Begin(const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        return Ok();
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return Ok();
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(v.template get<int64_t>());
        return Ok();
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(v.template get<uint64_t>());
        return Ok();
      case nlohmann::json::value_t::number_float: {
        const double d = v.template get<double>();
        if (std::isnan(d)) return Unsupported("NaN");
        if (std::isinf(d)) return Unsupported(d > 0 ? "+Inf" : "-Inf");
        out_ += FormatNumber(d);
        return Ok();
      }
      case nlohmann::json::value_t::string:
        AppendString(out_, v.template get_ref<const std::string&>(), o_.escape_html);
        return Ok();
      case nlohmann::json::value_t::binary:
        return AppendRaw(v.get_binary());
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::object: {
        const bool object = v.is_object();
        if (open_.size() >= kMaxDepth) return TooDeep();
        if (v.empty()) {
          out_ += object ? "{}" : "[]";
          return Ok();
        }
        out_ += object ? '{' : '[';
        open_.push_back(Frame{v.cbegin(), v.cbegin(), v.cend(), object});
        return Ok();
      }
    }
    return Ok();
  }

  Status AppendRaw(const std::vector<uint8_t>& bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto compact = Compact(text, o_.escape_html);
    if (!compact.ok()) {
      // The scanner's own text ("invalid character 'x' after ..."), as the reference's.
      std::string text = compact.error().Text();
      return Error::WithCause(std::move(text), std::move(compact).error(), std::string(kSyntaxCode));
    }
    if (pretty_) {
      AppendIndented(out_, *compact, o_.prefix, o_.indent, static_cast<int>(open_.size()));
    } else {
      out_ += *compact;
    }
    return Ok();
  }

  static Error Unsupported(std::string_view what) {
    return Error::New("json: unsupported value: " + std::string(what),
                      std::string(kUnsupportedValueCode));
  }

  std::string& out_;
  const WriteOptions& o_;
  const bool pretty_;
  std::vector<Frame> open_;
};

template <typename J>
Result<std::string> WriteDoc(const J& v, const WriteOptions& o) {
  std::string out;
  VUSK_TRY(Writer<J>(out, o).Run(v));
  if (o.trailing_newline) out += '\n';
  return out;
}

}  // namespace

Result<std::string> Write(const Value& value, const WriteOptions& options) {
  return WriteDoc(value, options);
}
Result<std::string> Write(const Map& value, const WriteOptions& options) {
  return WriteDoc(value, options);
}

Value Raw(std::string_view json_text) {
  return Value::binary(std::vector<uint8_t>(json_text.begin(), json_text.end()));
}

std::string FormatNumber(double value) {
  // JSON has no form for these; a document still reads back.
  if (!std::isfinite(value)) return "null";
  DecimalDigits d = ShortestDigits(value);
  double abs = value < 0 ? -value : value;
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) return FormatExponent(d, 1);
  return FormatFixed(d);
}

void AppendQuoted(std::string& out, std::string_view text, bool escape_html) {
  AppendString(out, text, escape_html);
}

namespace {

// What escaping adds to the length of a text that is valid UTF-8: one byte for each short escape
// (\" \\ \b \f \n \r \t), five for each \u00XX, three for U+2028 and U+2029; counted sixteen
// bytes a step.
size_t EscapeGrowth(std::string_view s, bool escape_html) {
  size_t extra = 0;
  size_t i = 0;
  auto one = [&](size_t at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || (escape_html && (c == '<' || c == '>' || c == '&'))) {
        extra += kASCIIEscapes[c].size - 1u;
      }
    } else if (c == 0xE2 && at + 2 < s.size() && s[at + 1] == '\x80' && (s[at + 2] == '\xA8' || s[at + 2] == '\xA9')) {
      extra += 3;
    }
  };
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  __m128i sums = _mm_setzero_si128();
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // Controls (0x00..0x1F, not the bytes from 0x80, which are negative here).
    const __m128i control = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), _mm_cmplt_epi8(v, space));
    const __m128i short_form =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(is('"'), is('\\')), _mm_or_si128(is('\b'), is('\f'))),
                     _mm_or_si128(_mm_or_si128(is('\n'), is('\r')), is('\t')));
    __m128i long_form = control;
    if (escape_html) long_form = _mm_or_si128(long_form, _mm_or_si128(_mm_or_si128(is('<'), is('>')), is('&')));
    // Each byte weighs what its escape adds (1 or 5); the weights are summed eight at a time.
    const __m128i weight = _mm_or_si128(_mm_and_si128(short_form, _mm_set1_epi8(1)),
                                        _mm_and_si128(_mm_andnot_si128(short_form, long_form), _mm_set1_epi8(5)));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(weight, _mm_setzero_si128()));
    for (auto lead = static_cast<unsigned>(_mm_movemask_epi8(is('\xE2'))); lead != 0; lead &= lead - 1) {
      one(i + static_cast<size_t>(__builtin_ctz(lead)));
    }
  }
  extra += static_cast<size_t>(_mm_cvtsi128_si64(sums));
  extra += static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
  for (; i < s.size(); ++i) one(i);
  return extra;
}

}  // namespace

size_t QuotedSize(std::string_view text, bool escape_html) {
  if (IsValidUtf8(text)) return text.size() + 2 + EscapeGrowth(text, escape_html);
  CountingSink count;
  EscapeString(count, text, escape_html);
  return count.n;
}

std::string QuoteString(std::string_view text, bool escape_html) {
  std::string out;
  AppendString(out, text, escape_html);
  return out;
}

namespace {

// The end of the run from `i` of valid UTF-8 without a backslash: bytes that decode to themselves.
size_t PlainBodyRun(std::string_view body, size_t i) {
  const void* slash = std::memchr(body.data() + i, '\\', body.size() - i);
  const size_t end = slash ? static_cast<size_t>(static_cast<const char*>(slash) - body.data()) : body.size();
  return ValidUtf8RunEnd(body.substr(0, end), i);
}

}  // namespace

namespace {

// `valid`: the body is known to be valid UTF-8, so the text between escapes is copied as it is.
std::string DecodeBody(std::string_view body, bool valid) {
  // Most string bodies hold no escape and are valid UTF-8 already: they are their own value.
  if (!valid && body.find('\\') == std::string_view::npos && IsValidUtf8(body)) return std::string(body);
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
    if (body[i] != '\\' && valid) {
      const void* slash = std::memchr(body.data() + i, '\\', body.size() - i);
      const size_t stop = slash ? static_cast<size_t>(static_cast<const char*>(slash) - body.data()) : body.size();
      out.append(body.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (body[i] != '\\') {
      if (const size_t stop = PlainBodyRun(body, i); stop != i) {
        out.append(body.substr(i, stop - i));
        i = stop;
        continue;
      }
      const size_t n = ValidUtf8SequenceLength(body, i);
      if (n == 0) {
        AppendRune(out, 0xFFFD);
        i += 1;
      } else {
        out.append(body.substr(i, n));
        i += n;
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

}  // namespace

std::string DecodeStringBody(std::string_view body) { return DecodeBody(body, false); }

std::string DecodeValidStringBody(std::string_view body) { return DecodeBody(body, true); }

}  // namespace vusk::json

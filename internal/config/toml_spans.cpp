/*
 * Walks a TOML text in one pass and records the byte offsets of its headers, keys and values,
 * without building a document. Run takes the text line by line and passes each header or key to
 * Header or KeyValueLine; values go through Value, which comes back to itself through Array and
 * InlineTable for nested ones. These steps share one cursor, i_, left just past what was read, and
 * append to one result, out_. The first piece that does not fit ends the scan with an error, and
 * no partial result is returned. The free functions at the end build, test and print path
 * segments.
 */
#include "internal/config/toml_spans.h"

#include <map>
#include <optional>

namespace vusk::config {
namespace {

// First byte of a segment that stands for an array element: element 2 is this byte followed by
// "2", which keeps it apart from a bare key written 2.
constexpr char kIndexMark = '\x01';
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Compares ASCII ranges directly, so the answer does not depend on the locale and a byte of 0x80
// or more ends a bare key.
bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The caller has to rule out surrogates and values above 0x10FFFF. Example: 0xE9 takes the
// two-byte branch and gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Map key for array_counts_. Each segment ends in a NUL rather than a dot, so the single key "a.b"
// and the path a, b do not fall together.
std::string JoinPath(const TomlPath& path) {
  std::string out;
  for (const std::string& s : path) {
    out += s;
    out += '\0';
  }
  return out;
}

// Holds only a view, so the text must outlive the scan. One scanner serves one Run, because Run
// moves the result out.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  Result<TomlSpans> Run() {
    if (t_.substr(0, kBOM.size()) == kBOM) i_ = kBOM.size();
    out_.body_start = i_;
    // The root section is there from the start, so sections.back() is valid for keys that stand
    // before any header.
    out_.sections.push_back({{}, false, i_, i_, t_.size(), i_});
    while (i_ < t_.size()) {
      // Taken before the blanks are skipped, so a line's indentation belongs to its recorded span.
      const size_t line_start = i_;
      SkipBlanks();
      if (AtLineEnd()) {
        VUSK_TRY(EndLine());
        continue;
      }
      if (t_[i_] == '[') {
        VUSK_TRY(Header(line_start));
      } else {
        VUSK_TRY(KeyValueLine(line_start));
      }
    }
    out_.sections.back().end = t_.size();
    return std::move(out_);
  }

 private:
  // The line number is counted only when an error occurs. The second bound matters because
  // skipping an escape can leave i_ beyond the text's end.
  Error Fail(std::string_view what) const {
    size_t line = 1;
    for (size_t k = 0; k < i_ && k < t_.size(); ++k) line += t_[k] == '\n';
    return Error::New("line " + std::to_string(line) + ": " + std::string(what));
  }
  // Needs i_ <= t_.size(), as compare throws beyond that. Near the end it compares just the bytes
  // left, so a cut-off delimiter is simply no match.
  bool At(std::string_view s) const { return t_.compare(i_, s.size(), s) == 0; }
  void SkipBlanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  bool AtLineEnd() const {
    return i_ >= t_.size() || t_[i_] == '#' || t_[i_] == '\n' || At("\r\n");
  }
  // Blanks, a comment and the line feed (or the text's end).
  Status EndLine() {
    SkipBlanks();
    if (i_ < t_.size() && t_[i_] == '#') {
      while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      // The comment loop stops at the line feed, so for "\r\n" the cursor steps back to let both
      // bytes be taken as one line end.
      if (i_ > 0 && t_[i_ - 1] == '\r') --i_;
    }
    if (i_ >= t_.size()) return Ok();
    if (At("\r\n")) {
      i_ += 2;
      return Ok();
    }
    if (t_[i_] == '\n') {
      ++i_;
      return Ok();
    }
    return Fail("text after a value");
  }
  // Blanks, line feeds and comments between the values of an array.
  void SkipArraySpace() {
    for (;;) {
      SkipBlanks();
      if (i_ < t_.size() && t_[i_] == '#') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else if (At("\r\n")) {
        i_ += 2;
      } else if (i_ < t_.size() && t_[i_] == '\n') {
        ++i_;
      } else {
        return;
      }
    }
  }

  Result<std::string> BasicKey() {
    std::string out;
    for (++i_; i_ < t_.size() && t_[i_] != '"'; ++i_) {
      const char c = t_[i_];
      if (c == '\n') return Fail("line feed in a quoted key");
      if (c != '\\') {
        out += c;
        continue;
      }
      // Leaves the loop, not a switch; the check below it then reports the key as unterminated.
      if (++i_ >= t_.size()) break;
      switch (t_[i_]) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          const size_t digits = t_[i_] == 'u' ? 4 : 8;
          // i_ stands on the u, so the last digit is at i_ + digits and must lie inside the text
          // before the loop reads it.
          if (i_ + digits >= t_.size()) return Fail("short escape in a quoted key");
          uint32_t cp = 0;
          for (size_t k = 1; k <= digits; ++k) {
            const char h = t_[i_ + k];
            const int v = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
            if (v < 0) return Fail("bad escape in a quoted key");
            cp = cp * 16 + static_cast<uint32_t>(v);
          }
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Fail("bad escape in a quoted key");
          AppendUTF8(out, cp);
          // Stops on the last digit; the loop's own increment moves past it.
          i_ += digits;
          break;
        }
        default: return Fail("unknown escape in a quoted key");
      }
    }
    if (i_ >= t_.size()) return Fail("unterminated quoted key");
    ++i_;
    return out;
  }

  Result<std::string> SimpleKey() {
    if (i_ >= t_.size()) return Fail("missing key");
    if (t_[i_] == '"') {
      if (At("\"\"\"")) return Fail("multi-line string as a key");
      return BasicKey();
    }
    if (t_[i_] == '\'') {
      if (At("'''")) return Fail("multi-line string as a key");
      // Searching for the quote and the line feed together keeps a missing quote from being
      // matched by one on a later line. Nothing is unescaped in this form.
      const size_t close = t_.find_first_of("'\n", i_ + 1);
      if (close == std::string_view::npos || t_[close] != '\'') return Fail("unterminated quoted key");
      std::string out(t_.substr(i_ + 1, close - i_ - 1));
      i_ = close + 1;
      return out;
    }
    const size_t start = i_;
    while (i_ < t_.size() && IsBareKeyChar(t_[i_])) ++i_;
    if (i_ == start) return Fail("missing key");
    return std::string(t_.substr(start, i_ - start));
  }

  // Reads segments around dots, with blanks allowed on either side. Without a further dot the
  // cursor goes back to the end of the last segment, so callers skip blanks themselves.
  Result<TomlPath> Key() {
    TomlPath key;
    key.push_back(VUSK_TRY(SimpleKey()));
    for (;;) {
      const size_t save = i_;
      SkipBlanks();
      if (i_ >= t_.size() || t_[i_] != '.') {
        i_ = save;
        return key;
      }
      ++i_;
      SkipBlanks();
      key.push_back(VUSK_TRY(SimpleKey()));
    }
  }

  Status Header(size_t line_start) {
    const bool array = At("[[");
    i_ += array ? 2 : 1;
    SkipBlanks();
    const TomlPath key = VUSK_TRY(Key());
    SkipBlanks();
    if (!At(array ? "]]" : "]")) return Fail("unclosed table header");
    i_ += array ? 2 : 1;
    VUSK_TRY(EndLine());
    // A header below an array of tables names its last element.
    TomlPath path;
    for (size_t k = 0; k < key.size(); ++k) {
      path.push_back(key[k]);
      // Joined after earlier index segments were added, so nested arrays count per parent element:
      // a [[p.q]] under the second [[p]] is looked up below p[1] and starts again at 0.
      const std::string joined = JoinPath(path);
      if (array && k + 1 == key.size()) {
        // The count before the increment is the new element's index: the first [[p]] gives p[0],
        // the second p[1].
        path.push_back(tomlIndexSegment(array_counts_[joined]++));
      } else if (auto it = array_counts_.find(joined); it != array_counts_.end()) {
        // With two [[p]] blocks read so far, [p.sub] becomes p[1].sub.
        path.push_back(tomlIndexSegment(it->second - 1));
      }
    }
    // Comments above a header therefore fall inside the previous section, after its content_end.
    out_.sections.back().end = line_start;
    out_.sections.push_back({std::move(path), array, line_start, i_, t_.size(), i_});
    return Ok();
  }

  Status KeyValueLine(size_t line_start) {
    const size_t section = out_.sections.size() - 1;
    // -1 marks an entry that is not a member of an inline table.
    const size_t index = VUSK_TRY(Member(out_.sections[section].path, section, -1, line_start));
    VUSK_TRY(EndLine());
    out_.entries[index].line_end = i_;
    // Moves only with entries, so blank lines and comments after the last one stay outside the
    // content.
    out_.sections[section].content_end = i_;
    return Ok();
  }

  // key = value, recorded under `container`; returns the entry's index.
  Result<size_t> Member(const TomlPath& container, size_t section, int parent, size_t line_start) {
    // Leaves the cursor right after the value. line_end is provisional: KeyValueLine moves it past
    // the line feed, while an inline member keeps value_end.
    const TomlPath key = VUSK_TRY(Key());
    SkipBlanks();
    if (i_ >= t_.size() || t_[i_] != '=') return Fail("missing '=' after a key");
    ++i_;
    SkipBlanks();
    TomlSpanEntry e;
    e.path = container;
    e.path.insert(e.path.end(), key.begin(), key.end());
    e.container_len = container.size();
    e.line_start = line_start;
    e.section = section;
    e.inline_parent = parent;
    e.value_start = i_;
    const size_t index = out_.entries.size();
    // Added before its value is read, so an inline table comes before its members and they can
    // refer to it by index.
    out_.entries.push_back(std::move(e));
    VUSK_TRY(Value(static_cast<int>(index)));
    // Looked up again by index, since members recorded during Value may have reallocated the
    // vector.
    out_.entries[index].value_end = i_;
    out_.entries[index].line_end = i_;
    return index;
  }

  // Skips one value; an inline table's members are recorded when `entry` is one.
  Status Value(int entry) {
    if (i_ >= t_.size()) return Fail("missing value");
    const char c = t_[i_];
    if (At("\"\"\"") || At("'''")) return MultilineString(c);
    if (c == '"' || c == '\'') return LineString(c);
    if (c == '[') return Array();
    if (c == '{') return InlineTable(entry);
    // A bare value is only delimited here; whether it spells a number, date or boolean is not
    // examined.
    const size_t start = i_;
    while (i_ < t_.size() && std::string_view(" \t\r\n,]}#").find(t_[i_]) == std::string_view::npos) {
      ++i_;
    }
    // A date and a time may stand apart: 1979-05-27 07:32:00.
    if (i_ - start == 10 && t_[start + 4] == '-' && i_ + 1 < t_.size() && t_[i_] == ' ' &&
        t_[i_ + 1] >= '0' && t_[i_ + 1] <= '9') {
      // For 1979-05-27 07:32:00Z the first loop stops after 10 bytes with '-' at offset 4; going
      // on over the space makes it one value of 20 bytes.
      ++i_;
      while (i_ < t_.size() && std::string_view(" \t\r\n,]}#").find(t_[i_]) == std::string_view::npos) {
        ++i_;
      }
    }
    if (i_ == start) return Fail("missing value");
    return Ok();
  }

  Status LineString(char quote) {
    for (++i_; i_ < t_.size() && t_[i_] != quote; ++i_) {
      if (t_[i_] == '\n') return Fail("unterminated string");
      // Steps over the escaped byte, so \" does not close the string. Single-quoted strings have
      // no escapes.
      if (quote == '"' && t_[i_] == '\\') ++i_;
    }
    if (i_ >= t_.size()) return Fail("unterminated string");
    ++i_;
    return Ok();
  }

  Status MultilineString(char quote) {
    const std::string_view delim = quote == '"' ? "\"\"\"" : "'''";
    for (i_ += 3; i_ < t_.size();) {
      if (quote == '"' && t_[i_] == '\\') {
        i_ += 2;
      } else if (At(delim)) {
        // For five quotes in a row, three are taken here and the loop below takes the other two;
        // otherwise they would be reported as text after the value.
        i_ += 3;
        // Up to two more quotes belong to the value.
        for (int extra = 0; extra < 2 && i_ < t_.size() && t_[i_] == quote; ++extra) ++i_;
        return Ok();
      } else {
        ++i_;
      }
    }
    return Fail("unterminated multi-line string");
  }

  Status Array() {
    ++i_;
    for (;;) {
      SkipArraySpace();
      if (i_ >= t_.size()) return Fail("unclosed array");
      if (t_[i_] == ']') {
        ++i_;
        return Ok();
      }
      VUSK_TRY(Value(-1));
      SkipArraySpace();
      if (i_ < t_.size() && t_[i_] == ',') {
        // The next turn accepts "]" straight away, which is how a trailing comma is allowed.
        ++i_;
      } else if (i_ >= t_.size() || t_[i_] != ']') {
        return Fail("missing ',' in an array");
      }
    }
  }

  // `entry` is the index of the entry whose value this is, or -1 inside an array.
  Status InlineTable(int entry) {
    ++i_;
    if (entry >= 0) {
      out_.entries[entry].inline_table = true;
      out_.entries[entry].inline_insert = i_;
    }
    SkipBlanks();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return Ok();
    }
    // Members of a table inside an array are not recorded: nothing edits them in place.
    const TomlPath container = entry >= 0 ? out_.entries[entry].path : TomlPath{};
    const size_t section = out_.sections.size() - 1;
    for (;;) {
      SkipBlanks();
      const size_t key_start = i_;
      if (entry >= 0) {
        const size_t member = VUSK_TRY(Member(container, section, entry, key_start));
        // Ends up behind the last member's value, before any blanks and the closing brace.
        out_.entries[entry].inline_insert = out_.entries[member].value_end;
        out_.entries[entry].inline_empty = false;
      } else {
        VUSK_TRY(Key());
        SkipBlanks();
        if (i_ >= t_.size() || t_[i_] != '=') return Fail("missing '=' after a key");
        ++i_;
        SkipBlanks();
        VUSK_TRY(Value(-1));
      }
      SkipBlanks();
      if (i_ < t_.size() && t_[i_] == ',') {
        // A key must follow, so unlike in an array a trailing comma fails with "missing key".
        ++i_;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == '}') {
        ++i_;
        return Ok();
      }
      return Fail("inline table not closed on its line");
    }
  }

  std::string_view t_;
  size_t i_ = 0;
  TomlSpans out_;
  std::map<std::string, size_t> array_counts_;  // elements of each array of tables so far
};

}  // namespace

std::string tomlIndexSegment(size_t index) { return std::string(1, kIndexMark) + std::to_string(index); }

bool isTOMLIndexSegment(std::string_view segment) {
  return !segment.empty() && segment.front() == kIndexMark;
}

// Compares whole segments: "ab" is not under "a". The size test comes first because std::equal
// reads prefix.size() segments of `path`.
bool tomlPathHasPrefix(const TomlPath& path, const TomlPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// For messages only: a key that contains a dot is not quoted, so the text cannot be turned back
// into a path.
std::string tomlPathText(const TomlPath& path) {
  std::string out;
  for (const std::string& s : path) {
    if (isTOMLIndexSegment(s)) {
      out += "[" + s.substr(1) + "]";
      continue;
    }
    if (!out.empty()) out += '.';
    out += s;
  }
  return out;
}

Result<TomlSpans> scanTOMLSpans(std::string_view text) { return Scanner(text).Run(); }

}  // namespace vusk::config

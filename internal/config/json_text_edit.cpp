#include "internal/config/json_text_edit.h"

#include <set>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_raw.h"

namespace vusk::config {
namespace {

struct Member {
  std::string key;
  size_t key_begin = 0;  // its opening quote
  size_t key_end = 0;    // just past its closing quote
  size_t value_begin = 0;
  size_t value_end = 0;
};

struct ObjectSpan {
  size_t open = 0;   // '{'
  size_t close = 0;  // '}'
  std::vector<Member> members;
};

// The members of the object whose '{' is at `open` in valid JSON text.
Result<ObjectSpan> ScanObject(std::string_view s, size_t open) {
  ObjectSpan obj;
  obj.open = open;
  size_t pos = json::SkipSpace(s, open + 1);
  if (pos < s.size() && s[pos] == '}') {
    obj.close = pos;
    return obj;
  }
  std::set<std::string> seen;
  for (;;) {
    Member m;
    m.key_begin = pos;
    m.key = VUSK_TRY(json::DecodeString(s, pos));
    m.key_end = pos;
    if (!seen.insert(m.key).second) {
      return Error::New("key " + Quote(m.key) + " appears twice in one object");
    }
    pos = json::SkipSpace(s, pos);
    if (pos >= s.size() || s[pos] != ':') return Error::New("malformed object");
    m.value_begin = json::SkipSpace(s, pos + 1);
    m.value_end = VUSK_TRY(json::ScanValue(s, m.value_begin));
    obj.members.push_back(m);
    pos = json::SkipSpace(s, m.value_end);
    if (pos < s.size() && s[pos] == ',') {
      pos = json::SkipSpace(s, pos + 1);
      continue;
    }
    if (pos < s.size() && s[pos] == '}') {
      obj.close = pos;
      return obj;
    }
    return Error::New("malformed object");
  }
}

// The blanks that start the line holding `pos`.
std::string LineIndent(std::string_view s, size_t pos) {
  size_t start = s.rfind('\n', pos == 0 ? 0 : pos - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  size_t end = start;
  while (end < s.size() && (s[end] == ' ' || s[end] == '\t')) ++end;
  return std::string(s.substr(start, end - start));
}

class Editor {
 public:
  explicit Editor(std::string_view s) : s_(s) {}

  // The file's indentation step: that of the first member of the outer object when it sits on
  // a line of its own, else two spaces.
  void DetectUnit(size_t top_begin) {
    if (top_begin >= s_.size() || s_[top_begin] != '{') return;
    size_t first = json::SkipSpace(s_, top_begin + 1);
    if (first >= s_.size() || s_[first] != '"') return;
    if (s_.substr(top_begin, first - top_begin).find('\n') == std::string_view::npos) return;
    std::string outer = LineIndent(s_, top_begin);
    std::string inner = LineIndent(s_, first);
    if (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0) {
      unit_ = inner.substr(outer.size());
    }
  }

  // The new text of the value at [begin, end), which decodes as `have`; `one_line` when the
  // text around it is laid out on one line, so that new values are too.
  Result<std::string> Value(size_t begin, size_t end, const json::Value& have,
                            const json::Value& want, bool one_line) {
    if (sameJSON(have, want)) return Text(begin, end);
    if (have.is_object() && want.is_object() && s_[begin] == '{') return Object(begin, have, want);
    return Render(want, LineIndent(s_, begin), one_line);
  }

 private:
  Result<std::string> Render(const json::Value& v, const std::string& prefix, bool one_line) {
    json::WriteOptions opts;
    if (!one_line) {
      opts.prefix = prefix;
      opts.indent = unit_;
    }
    return json::Write(v, opts);
  }

  std::string Text(size_t begin, size_t end) const {
    return std::string(s_.substr(begin, end - begin));
  }
  bool HasNewline(size_t begin, size_t end) const {
    return s_.substr(begin, end - begin).find('\n') != std::string_view::npos;
  }

  Result<std::string> Object(size_t open, const json::Value& have, const json::Value& want) {
    ObjectSpan obj = VUSK_TRY(ScanObject(s_, open));
    const std::vector<Member>& ms = obj.members;
    const bool one_line = !ms.empty() && !HasNewline(open, obj.close);
    std::string leading, trailing, insert_sep, member_prefix, colon = ": ";
    if (ms.empty()) {
      const std::string parent = LineIndent(s_, open);
      member_prefix = parent + unit_;
      leading = "\n" + member_prefix;
      trailing = "\n" + parent;
      insert_sep = "," + leading;
    } else {
      leading = Text(open + 1, ms.front().key_begin);
      trailing = Text(ms.back().value_end, obj.close);
      insert_sep = ms.size() >= 2 ? Text(ms[ms.size() - 2].value_end, ms.back().key_begin)
                                  : "," + leading;
      member_prefix = LineIndent(s_, ms.back().key_begin);
      colon = Text(ms.back().key_end, ms.back().value_begin);
    }

    std::string out = "{";
    bool first = true;
    for (size_t i = 0; i < ms.size(); ++i) {
      const Member& m = ms[i];
      auto wanted = want.find(m.key);
      if (wanted == want.end()) continue;
      // The reader may spell a key its own way (invalid UTF-8 repaired); never guess.
      auto had = have.find(m.key);
      if (had == have.end()) return Error::New("key " + Quote(m.key) + " reads differently");
      out += first ? leading : Text(ms[i - 1].value_end, m.key_begin);
      first = false;
      out += Text(m.key_begin, m.value_begin);
      out += VUSK_TRY(Value(m.value_begin, m.value_end, *had, *wanted, one_line));
    }
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (have.contains(it.key())) continue;
      out += first ? leading : insert_sep;
      first = false;
      out += json::QuoteString(it.key()) + colon +
             VUSK_TRY(Render(it.value(), member_prefix, one_line));
    }
    if (first) return std::string("{}");
    return out + trailing + "}";
  }

  std::string_view s_;
  std::string unit_ = "  ";
};

json::ReadOptions Lenient() {
  json::ReadOptions opts;
  opts.allow_duplicate_keys = true;  // the last value wins, as the list's readers take it
  return opts;
}

Error NotInPlace(const Error& why) { return Error::New("cannot edit in place: " + why.Text()); }

}  // namespace

bool sameJSON(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sameJSON(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameJSON(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

Result<std::string> editJSONText(std::string_view text, const json::Value& want) {
  Result<json::Value> have = json::Parse(text, Lenient());
  if (!have.ok()) return NotInPlace(have.error());
  const size_t begin = json::SkipSpace(text, 0);
  Result<size_t> end = json::ScanValue(text, begin);
  if (!end.ok()) return NotInPlace(end.error());
  Editor editor(text);
  editor.DetectUnit(begin);
  const bool one_line = text.substr(begin, *end - begin).find('\n') == std::string_view::npos &&
                        !(have->is_object() && have->empty());
  Result<std::string> value = editor.Value(begin, *end, *have, want, one_line);
  if (!value.ok()) return NotInPlace(value.error());
  std::string out = std::string(text.substr(0, begin)) + *value + std::string(text.substr(*end));
  Result<json::Value> back = json::Parse(out, Lenient());
  if (!back.ok() || !sameJSON(*back, want)) {
    return Error::New("cannot edit in place: the edited text does not read back as intended");
  }
  return out;
}

}  // namespace vusk::config

/*
 * Turns the JSON text of a domain document into a DiskState and writes such a document back as
 * indented text. DecodeDiskState first lets OnePassDecoder move a single cursor through the text;
 * when that gives up, DecodeDiskStateInFull starts again from the first byte, scans the value as a
 * whole and then walks its members, reporting errors in words. The two share the helpers for key
 * matching, strings and integers. Records stay raw JSON text throughout: they are scanned for
 * syntax but not turned into values here.
 */
#include "internal/domainstore/document.h"

#include <cerrno>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_raw.h"

namespace vusk::domainstore {
namespace {

// Folds only A-Z, so "Tables" matches "tables" while bytes of 0x80 and above must be identical.
// The length check comes first because the loop indexes both views by the size of `a`.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Judges by the first byte alone, so `raw` must be a non-empty literal whose syntax has been
// scanned. Digits and '-' both fall to the default.
std::string_view KindOf(std::string_view raw) {
  switch (raw.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

Error TypeError(std::string_view raw, std::string_view field, std::string_view type) {
  return Error::New("json: cannot unmarshal " + std::string(KindOf(raw)) + " into field " +
                    std::string(field) + " of type " + std::string(type));
}

bool IsNull(std::string_view raw) { return raw == "null"; }

// A null literal is a type error here, so callers that tolerate null test for it first. `raw`
// holds exactly one literal, which is why the end position left in `pos` is dropped.
Result<std::string> DecodeText(std::string_view raw, std::string_view field) {
  if (raw.front() != '"') return TypeError(raw, field, "string");
  size_t pos = 0;
  return json::DecodeString(raw, pos);
}

// An integer literal (no fraction, no exponent) within the range of the target type.
template <typename T>
Result<T> DecodeInteger(std::string_view raw, std::string_view field, std::string_view type) {
  if (KindOf(raw) != "number") return TypeError(raw, field, type);
  // The spelling decides, not the value: 1.0 and 1e3 are refused although both are whole numbers.
  const bool integral = raw.find_first_of(".eE") == std::string_view::npos;
  // strtoll and strtoull need a terminating NUL, which a view into the middle of the document does
  // not have.
  std::string text(raw);
  // The conversions set errno on overflow but do not clear it on success, so a stale ERANGE would
  // refuse a good number. With it cleared, 9223372036854775808 is refused for int64_t and accepted
  // for uint64_t.
  errno = 0;
  char* end = nullptr;
  T value{};
  if constexpr (std::is_signed_v<T>) {
    value = std::strtoll(text.c_str(), &end, 10);
  } else {
    // strtoull accepts a minus sign and wraps: "-1" would come back as 18446744073709551615 with
    // no error. Marking it out of range sends it to the error below; "-0" is refused the same way.
    if (text.front() == '-') errno = ERANGE;
    else value = std::strtoull(text.c_str(), &end, 10);
  }
  if (!integral || errno == ERANGE) {
    return Error::New("json: cannot unmarshal number " + text + " into field " +
                      std::string(field) + " of type " + std::string(type));
  }
  return value;
}

// Calls `member(key, raw_value)` for every member of the object literal `raw`, in order.
template <typename F>
Status ForEachMember(std::string_view raw, F&& member) {
  // Starts just behind the '{'. The reads of raw[pos] below have no bounds check, so `raw` must be
  // an object that ScanValue has already accepted.
  size_t pos = json::SkipSpace(raw, 1);
  if (raw[pos] == '}') return Ok();
  for (;;) {
    pos = json::SkipSpace(raw, pos);
    std::string key = VUSK_TRY(json::DecodeString(raw, pos));
    pos = json::SkipSpace(raw, pos) + 1;  // ':'
    size_t start = json::SkipSpace(raw, pos);
    size_t end = VUSK_TRY(json::ScanValue(raw, start));
    // The slice carries no surrounding space: {"a": 1, "b":2} gives ("a", "1") and then ("b",
    // "2"). An error from the callback ends the walk and is returned as it is.
    VUSK_TRY(member(key, raw.substr(start, end - start)));
    pos = json::SkipSpace(raw, end);
    if (raw[pos] == '}') return Ok();
    ++pos;  // ','
  }
}

// Keeps null and {} apart: null gives an empty optional, {} an optional holding an empty map.
Result<std::optional<RecordMap>> DecodeTable(std::string_view raw) {
  if (IsNull(raw)) return std::optional<RecordMap>();
  if (raw.front() != '{') return TypeError(raw, "tables", "map");
  RecordMap records;
  VUSK_TRY(ForEachMember(raw, [&](const std::string& key, std::string_view value) -> Status {
    // Assignment rather than insertion lets the last of a repeated key win. The text is copied
    // with its inner white space, since `value` only points into the caller's buffer.
    records[key] = std::string(value);
    return Ok();
  }));
  return std::optional<RecordMap>(std::move(records));
}

// A repeated "tables" member replaces the earlier one as a whole, and a later null clears it;
// tables are not merged. The map is built aside, so an error leaves out.Tables as it was.
Status DecodeTables(std::string_view raw, DiskState& out) {
  if (IsNull(raw)) {
    out.Tables.reset();
    return Ok();
  }
  if (raw.front() != '{') return TypeError(raw, "tables", "map");
  std::map<std::string, std::optional<RecordMap>> tables;
  VUSK_TRY(ForEachMember(raw, [&](const std::string& name, std::string_view value) -> Status {
    tables[name] = VUSK_TRY(DecodeTable(value));
    return Ok();
  }));
  out.Tables = std::move(tables);
  return Ok();
}

// The document read in one pass, as files written by EncodeDiskState are: an object whose
// tables hold objects of records, each record's syntax checked once where it stands. Anything
// else (a syntax error, an unknown or mistyped field, a null document) gives nullopt, and the
// full decoder below, which checks the whole text's syntax before its meaning, names the fault.
class OnePassDecoder {
 public:
  explicit OnePassDecoder(std::string_view text) : s_(text) {}

  // The cursor starts at 0 and is not rewound, so an instance serves for one call.
  std::optional<DiskState> Decode() {
    DiskState out;
    if (!Open('{')) return std::nullopt;
    bool ok = Members([&](const std::string& key) {
      // Tables are read straight from the cursor, before the Value call below: scanning the member
      // as one value first would go over each record's text twice.
      if (EqualFoldAscii(key, "tables")) return Tables(out);
      const std::optional<std::string_view> raw = Value(1);
      if (!raw || IsNull(*raw)) return raw.has_value();
      if (EqualFoldAscii(key, "format")) return Assign(DecodeText(*raw, "format"), out.Format);
      if (EqualFoldAscii(key, "domain")) return Assign(DecodeText(*raw, "domain"), out.Domain);
      if (EqualFoldAscii(key, "version")) return Assign(DecodeInteger<int64_t>(*raw, "version", "int64"), out.Version);
      if (EqualFoldAscii(key, "revision")) {
        return Assign(DecodeInteger<uint64_t>(*raw, "revision", "uint64"), out.Revision);
      }
      return false;
    });
    // White space such as the final line feed may follow the closing brace; any other byte sends
    // the text to the full decoder, which reports it as trailing data.
    if (!ok || json::SkipSpace(s_, pos_) != s_.size()) return std::nullopt;
    return out;
  }

 private:
  // The error text is dropped on purpose: a false return leads to the full decoder, which words
  // the error itself. `into` changes only on success.
  template <typename T>
  static bool Assign(Result<T> value, T& into) {
    if (!value.ok()) return false;
    into = std::move(*value);
    return true;
  }

  bool Open(char bracket) {
    pos_ = json::SkipSpace(s_, pos_);
    if (pos_ >= s_.size() || s_[pos_] != bracket) return false;
    ++pos_;
    return true;
  }

  // When it returns false the cursor stands on the value's first byte, so Open can be tried next.
  // Only four bytes are compared; in "nullx" the 'x' is then refused by Members, which expects ','
  // or '}'.
  bool Null() {
    pos_ = json::SkipSpace(s_, pos_);
    if (s_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
  }

  // The value at the cursor, `depth` containers deep, syntax checked.
  std::optional<std::string_view> Value(size_t depth) {
    const size_t start = json::SkipSpace(s_, pos_);
    auto end = json::ScanValue(s_, start, depth);
    if (!end.ok()) return std::nullopt;
    pos_ = *end;
    return s_.substr(start, *end - start);
  }

  // Calls `member(key)` with the cursor at each member's value, after the object's '{'.
  template <typename F>
  bool Members(F&& member) {
    pos_ = json::SkipSpace(s_, pos_);
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      pos_ = json::SkipSpace(s_, pos_);
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      auto key = json::DecodeString(s_, pos_);
      if (!key.ok()) return false;
      pos_ = json::SkipSpace(s_, pos_);
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      if (!member(*key)) return false;
      pos_ = json::SkipSpace(s_, pos_);
      if (pos_ >= s_.size()) return false;
      // The byte is consumed before it is judged, hence the look back at pos_ - 1. After a comma
      // the loop demands a '"', so {"a":1,} fails.
      if (s_[pos_++] == '}') return true;
      if (s_[pos_ - 1] != ',') return false;
    }
  }

  bool Tables(DiskState& out) {
    if (Null()) {
      out.Tables.reset();
      return true;
    }
    if (!Open('{')) return false;
    std::map<std::string, std::optional<RecordMap>> tables;
    const bool ok = Members([&](const std::string& name) {
      if (Null()) {
        // Creates the entry when the name is new and clears the records of an earlier table of the
        // same name, so the last one counts here too.
        tables[name].reset();
        return true;
      }
      if (!Open('{')) return false;
      RecordMap records;
      if (!Members([&](const std::string& key) {
            // Three containers are open around a record: the document, the "tables" object and the
            // table itself.
            const std::optional<std::string_view> raw = Value(3);
            if (raw) records[key] = std::string(*raw);
            return raw.has_value();
          })) {
        return false;
      }
      tables[name] = std::move(records);
      return true;
    });
    if (ok) out.Tables = std::move(tables);
    return ok;
  }

  // A view, not a copy: the text must outlive the decoder and the views that Value returns.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Giving up on the quick path costs only time, because nothing of its partial result is carried
// into the second reading.
Result<DiskState> DecodeDiskState(std::string_view text) {
  if (auto quick = OnePassDecoder(text).Decode()) return std::move(*quick);
  return DecodeDiskStateInFull(text);
}

// The order of the checks decides which error is seen: syntax of the value, then its members in
// order, then trailing data. A document that is just null skips the members and yields a default
// DiskState, with version 0 and no tables.
Result<DiskState> DecodeDiskStateInFull(std::string_view text) {
  size_t start = json::SkipSpace(text, 0);
  size_t end = VUSK_TRY(json::ScanValue(text, start));
  std::string_view raw = text.substr(start, end - start);
  DiskState out;
  if (!IsNull(raw)) {
    if (raw.front() != '{') {
      return Error::New("json: cannot unmarshal " + std::string(KindOf(raw)) +
                        " into a domain document");
    }
    VUSK_TRY(ForEachMember(raw, [&](const std::string& key, std::string_view value) -> Status {
      if (EqualFoldAscii(key, "format")) {
        // A null leaves the field alone instead of resetting it: "version": 3 followed by
        // "version": null still gives 3. "tables" differs, since DecodeTables clears on null.
        if (!IsNull(value)) out.Format = VUSK_TRY(DecodeText(value, "format"));
      } else if (EqualFoldAscii(key, "domain")) {
        if (!IsNull(value)) out.Domain = VUSK_TRY(DecodeText(value, "domain"));
      } else if (EqualFoldAscii(key, "version")) {
        if (!IsNull(value)) out.Version = VUSK_TRY(DecodeInteger<int64_t>(value, "version", "int64"));
      } else if (EqualFoldAscii(key, "revision")) {
        if (!IsNull(value)) {
          out.Revision = VUSK_TRY(DecodeInteger<uint64_t>(value, "revision", "uint64"));
        }
      } else if (EqualFoldAscii(key, "tables")) {
        VUSK_TRY(DecodeTables(value, out));
      } else {
        return Error::New("json: unknown field " + Quote(key));
      }
      return Ok();
    }));
  }
  if (json::SkipSpace(text, end) != text.size()) {
    return Error::New("trailing data", std::string(kTrailingDataCode));
  }
  return out;
}

// The maps iterate in byte order of their keys, so equal content gives equal bytes whatever the
// order of insertion. Names are quoted here, but record values must already be JSON text; one that
// Compact refuses fails the whole encoding.
Result<std::string> EncodeDiskState(std::string_view format, std::string_view domain,
                                    int64_t version, uint64_t revision, const TableMap& tables) {
  std::string compact = "{\"format\":" + json::QuoteString(format) +
                        ",\"domain\":" + json::QuoteString(domain) +
                        ",\"version\":" + std::to_string(version) +
                        ",\"revision\":" + std::to_string(revision) + ",\"tables\":{";
  // A comma goes before each table except the first, so an empty map gives "tables":{} with no
  // stray comma. `first_record` does the same inside a table.
  bool first_table = true;
  for (const auto& [name, records] : tables) {
    if (!first_table) compact += ',';
    first_table = false;
    compact += json::QuoteString(name) + ":{";
    bool first_record = true;
    for (const auto& [key, value] : records) {
      if (!first_record) compact += ',';
      first_record = false;
      compact += json::QuoteString(key) + ":";
      compact += VUSK_TRY(json::Compact(value, /*escape_html=*/true));
    }
    compact += '}';
  }
  compact += "}}";
  std::string out;
  // A guess at the room for indentation, not a limit: 800 compact bytes reserve 1000, and the
  // string still grows if more is needed.
  out.reserve(compact.size() + compact.size() / 4);
  json::AppendIndented(out, compact, "", "  ", 0);
  out += '\n';
  return out;
}

}  // namespace vusk::domainstore

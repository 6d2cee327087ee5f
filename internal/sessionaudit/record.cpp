#include <cstdio>
#include <optional>
#include <string>

#include "internal/base/json_quote.h"
#include "internal/base/json_raw.h"
#include "internal/sessionaudit/audit.h"
#include "internal/sessionaudit/record_codec.h"

namespace vusk::sessionaudit {

namespace {

// The record's line up to its hash, with `data` as its data.
std::string ObjectPrefixWith(const Record& r, std::string_view data) {
  std::string out = "{\"seq\":" + std::to_string(r.Seq) + ",\"time\":" + std::to_string(r.Time) +
                    ",\"type\":" + json::QuoteString(r.Type) + ",\"data\":";
  out += data;
  if (!r.PrevSHA256.empty()) out += ",\"prev_sha256\":" + json::QuoteString(r.PrevSHA256);
  return out;
}

// `compact`: the data is known to be in compact form already (this writer's own encoding).
std::string HashObjectPrefix(const Record& r, bool compact = false) {
  if (compact) return ObjectPrefixWith(r, r.Data);
  // Invalid stored data keeps its bytes, so its hash no longer matches.
  return ObjectPrefixWith(r, json::Compact(r.Data, /*escape_html=*/true).value_or(r.Data));
}

}  // namespace

std::string HashInput(const Record& record) { return HashObjectPrefix(record) + "}"; }

std::string RecordLine(const Record& record) {
  return HashObjectPrefix(record) + ",\"sha256\":" + json::QuoteString(record.SHA256) + "}";
}

void AppendSealed(std::string& out, Record& record, std::string_view data, bool compact) {
  std::optional<std::string> compacted;
  if (!compact) {
    // Invalid stored data keeps its bytes, so its hash no longer matches.
    if (auto c = json::Compact(data, /*escape_html=*/true); c.ok()) data = compacted.emplace(std::move(*c));
  }
  const size_t start = out.size();
  out.reserve(start + data.size() + record.Type.size() + 256);
  out += "{\"seq\":";
  out += std::to_string(record.Seq);
  out += ",\"time\":";
  out += std::to_string(record.Time);
  out += ",\"type\":";
  json::AppendQuoted(out, record.Type);
  out += ",\"data\":";
  out += data;
  if (!record.PrevSHA256.empty()) {
    out += ",\"prev_sha256\":";
    json::AppendQuoted(out, record.PrevSHA256);
  }
  out += '}';
  record.SHA256 = Sha256Hex(std::string_view(out).substr(start));
  out.pop_back();
  out += ",\"sha256\":";
  json::AppendQuoted(out, record.SHA256);
  out += '}';
}

std::string SealRecord(Record& record, bool compact) {
  std::string line;
  AppendSealed(line, record, record.Data, compact);
  return line;
}

json::Value HeaderToJSON(const Header& h) {
  return json::Value{{"kind", h.Kind},
                     {"version", h.Version},
                     {"session_file", h.SessionFile},
                     {"created_at", h.CreatedAt}};
}

json::Value RecordToJSON(const Record& r) {
  json::Value v = json::Value::object();
  v["seq"] = r.Seq;
  v["time"] = r.Time;
  v["type"] = r.Type;
  v["data"] = json::Raw(r.Data);  // compacted by the writer
  if (!r.PrevSHA256.empty()) v["prev_sha256"] = r.PrevSHA256;
  v["sha256"] = r.SHA256;
  return v;
}

json::Value PageToJSON(const struct Page& page) {
  json::Value records = json::Value::array();
  for (const auto& r : page.Records) records.push_back(RecordToJSON(r));
  json::Value v = json::Value::object();
  v["header"] = HeaderToJSON(page.Header);
  v["records"] = std::move(records);
  v["next_seq"] = page.NextSeq;
  v["has_more"] = page.HasMore;
  return v;
}

namespace detail {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// Skips one JSON value of already validated text starting at `pos`; returns the end offset.
size_t SkipValue(std::string_view s, size_t pos) {
  if (pos >= s.size()) return pos;
  char c = s[pos];
  if (c == '"') {
    for (size_t i = pos + 1; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (size_t i = pos; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        i = SkipValue(s, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  size_t i = pos;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
         s[i] != '\t' && s[i] != '\n' && s[i] != '\r')
    ++i;
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The raw text of the last top-level member named `key` of a validated object; empty when absent.
std::string_view RawMember(std::string_view s, std::string_view key) {
  std::string_view found;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return found;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t key_end = SkipValue(s, i);
    std::string_view raw_key = s.substr(i, key_end - i);
    std::string name;
    if (raw_key.find('\\') == std::string_view::npos) {
      name = std::string(raw_key.substr(1, raw_key.size() - 2));
    } else {
      auto parsed = json::Parse(raw_key);
      if (parsed.ok() && parsed->is_string()) name = parsed->get<std::string>();
    }
    i = SkipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') break;
    i = SkipSpace(s, i + 1);
    size_t value_end = SkipValue(s, i);
    if (name == key) found = s.substr(i, value_end - i);
    i = SkipSpace(s, value_end);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return found;
}

Result<json::Value> ParseObject(std::string_view line) {
  json::ReadOptions opts;
  opts.allow_duplicate_keys = true;
  auto v = json::Parse(line, opts);
  if (!v.ok()) return std::move(v).error();
  if (!v->is_object()) return Error::New("cannot unmarshal " + std::string(v->type_name()) + " into an object");
  return v;
}

template <typename T>
Status GetField(const json::Value& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  bool ok = false;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    ok = it->is_number_unsigned();
  } else {
    ok = it->is_number_integer();
  }
  if (!ok) return Error::New(std::string("cannot unmarshal ") + it->type_name() + " into field " + key);
  out = it->get<T>();
  return Ok();
}

}  // namespace

Result<Header> DecodeHeader(std::string_view line) {
  auto obj = VUSK_TRY(ParseObject(line));
  Header h;
  VUSK_TRY(GetField(obj, "kind", h.Kind));
  VUSK_TRY(GetField(obj, "version", h.Version));
  VUSK_TRY(GetField(obj, "session_file", h.SessionFile));
  VUSK_TRY(GetField(obj, "created_at", h.CreatedAt));
  return h;
}

namespace {

// Most of a record is its data: the envelope is parsed with the data standing in as one number,
// and the data itself is only checked for JSON syntax (the hash check compacts it anyway), so a
// long log is not parsed into values whole. Nothing when that does not work out; the caller then
// parses the whole line, whose error is the one to report.
std::optional<Record> DecodeEnvelope(std::string_view line, std::string* hash_input) {
  const std::string_view data = RawMember(line, "data");
  if (data.empty()) return std::nullopt;
  Result<std::string> compact = json::Compact(data, /*escape_html=*/true);
  if (!compact.ok()) return std::nullopt;
  const size_t at = static_cast<size_t>(data.data() - line.data());
  std::string envelope;
  envelope.reserve(line.size() - data.size() + 1);
  envelope.append(line.substr(0, at)).append("0").append(line.substr(at + data.size()));
  auto obj = ParseObject(envelope);
  if (!obj.ok()) return std::nullopt;
  Record r;
  if (!GetField(*obj, "seq", r.Seq).ok() || !GetField(*obj, "time", r.Time).ok() ||
      !GetField(*obj, "type", r.Type).ok() || !GetField(*obj, "prev_sha256", r.PrevSHA256).ok() ||
      !GetField(*obj, "sha256", r.SHA256).ok()) {
    return std::nullopt;
  }
  r.Data = std::string(data);
  if (hash_input) *hash_input = ObjectPrefixWith(r, *compact) + "}";
  return r;
}

}  // namespace

Result<Record> DecodeRecord(std::string_view line, std::string* hash_input) {
  if (std::optional<Record> fast = DecodeEnvelope(line, hash_input)) return std::move(*fast);
  auto obj = VUSK_TRY(ParseObject(line));
  Record r;
  VUSK_TRY(GetField(obj, "seq", r.Seq));
  VUSK_TRY(GetField(obj, "time", r.Time));
  VUSK_TRY(GetField(obj, "type", r.Type));
  VUSK_TRY(GetField(obj, "prev_sha256", r.PrevSHA256));
  VUSK_TRY(GetField(obj, "sha256", r.SHA256));
  r.Data = std::string(RawMember(line, "data"));
  if (hash_input) *hash_input = HashInput(r);
  return r;
}

}  // namespace detail
}  // namespace vusk::sessionaudit

/*
 * Turns one line of JSON text into an Inbound, and an Outbound into one line of text. Decoding
 * checks the syntax of the whole line first, then walks the top-level members by position, so that
 * the raw text of an id, params or result can be sliced out unchanged. Only an error member is
 * parsed into values. Encoding appends the set members by hand: the id goes through SafeRaw, while
 * Params and Result are inserted as they are and must already be valid JSON.
 */
#include "internal/acp/wire.h"

#include <utility>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_raw.h"

namespace vusk::acp {
namespace {

Error TypeError(std::string_view member, std::string_view want) {
  return Error::New("json: cannot unmarshal " + std::string(member) + " into " + std::string(want));
}

Result<WireError> DecodeError(std::string_view raw) {
  auto parsed = json::Parse(raw, {.allow_duplicate_keys = true, .peer_text = true});
  if (!parsed.ok()) return std::move(parsed).error();
  const json::Value& v = *parsed;
  if (!v.is_object()) return TypeError("error", "object");
  WireError out;
  // A missing or null code is accepted and leaves 0.
  if (auto it = v.find("code"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return TypeError("error.code", "int");
    out.Code = it->get<int64_t>();
  }
  VUSK_TRY(ReadStringMember(v, "message", out.Message));
  return out;
}

// A raw member made safe to embed: compact, valid JSON, valid UTF-8.
std::string SafeRaw(std::string_view raw) {
  // Valid UTF-8 only needs compacting. Text that fails either test is repaired, parsed and written
  // again, and "null" takes its place if that fails too, so the caller always has a value to put
  // after the key.
  if (IsValidUtf8(raw)) {
    if (auto c = json::Compact(raw, false); c.ok()) return *c;
  }
  auto parsed = json::Parse(ToValidUtf8(raw), {.allow_duplicate_keys = true});
  if (!parsed.ok()) return "null";
  auto text = json::Write(*parsed, {.escape_html = false});
  return text.ok() ? *text : "null";
}

}  // namespace

Status ReadStringMember(const json::Value& obj, std::string_view key, std::string& out) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return TypeError(key, "string");
  out = it->get<std::string>();
  return Ok();
}

Result<Inbound> DecodeInbound(std::string_view line) {
  VUSK_TRY(json::Valid(line));
  size_t pos = json::SkipSpace(line, 0);
  // Valid has passed, so a first character exists here; it also accepts arrays and scalars, which
  // are refused at this point.
  if (line[pos] != '{') return TypeError("value", "object");
  ++pos;
  Inbound in;
  pos = json::SkipSpace(line, pos);
  if (line[pos] == '}') return in;
  // With `{"id":7}` the key decodes from 1 and leaves pos at the colon, 5; the value spans 6 to 7,
  // and the brace at 7 ends the loop. Indexing without bounds checks relies on the syntax check
  // above.
  for (;;) {
    pos = json::SkipSpace(line, pos);
    std::string key = VUSK_TRY(json::DecodeString(line, pos));
    pos = json::SkipSpace(line, pos) + 1;  // the colon; the syntax was checked above
    const size_t start = json::SkipSpace(line, pos);
    const size_t end = VUSK_TRY(json::ScanValue(line, start));
    std::string_view raw = line.substr(start, end - start);
    const bool is_null = raw == "null";
    if (key == "id") {
      in.ID = std::string(raw);
    } else if (key == "method") {
      if (raw[0] == '"') {
        // DecodeString moves the position it is given, so it gets a copy of start.
        size_t p = start;
        in.Method = VUSK_TRY(json::DecodeString(line, p));
      } else if (!is_null) {
        return TypeError("method", "string");
      }
    } else if (key == "params") {
      in.Params = std::string(raw);
    } else if (key == "result") {
      // A null result is kept as the text `null`, which is not empty and so differs from an absent
      // one.
      in.Result = std::string(raw);
    } else if (key == "error") {
      // Clears what an earlier duplicate may have set.
      if (is_null) {
        in.Err.reset();
      } else {
        in.Err = VUSK_TRY(DecodeError(raw));
      }
    }
    pos = json::SkipSpace(line, end);
    if (line[pos] == '}') return in;
    ++pos;  // the comma
  }
}

std::string EncodeOutbound(const Outbound& m) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (!m.ID.empty()) out += ",\"id\":" + SafeRaw(m.ID);
  if (!m.Method.empty()) out += ",\"method\":" + json::QuoteString(m.Method, false);
  if (!m.Params.empty()) out += ",\"params\":" + m.Params;
  if (!m.Result.empty()) out += ",\"result\":" + m.Result;
  if (m.Err) {
    out += ",\"error\":{\"code\":" + std::to_string(m.Err->Code) +
           ",\"message\":" + json::QuoteString(m.Err->Message, false) + "}";
  }
  out += '}';
  return out;
}

}  // namespace vusk::acp

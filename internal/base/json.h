// JSON in the exact bytes that stored files and hashes rely on, on top of nlohmann::json.
//
// Writing: `Write` emits the reference encoder's form: `<`, `>`, `&` as \u003c \u003e \u0026
// (unless escape_html is off), U+2028 and U+2029 always escaped, invalid UTF-8 as \ufffd,
// integers as integers, floats in shortest form (exponent only below 1e-6 or from 1e21 on,
// "1e-7" not "1e-07"), no trailing newline unless asked, optional indentation where empty
// arrays and objects stay "[]" and "{}". It refuses what the reference refuses: NaN and
// infinities, invalid raw values, and (like the reader) nesting deeper than kMaxDepth.
// Record fields keep their insertion order (use `Value`, an ordered_json, and add fields in the
// documented order); plain `nlohmann::json` objects are maps and come out in byte order of keys.
//
// Reading: `Parse` refuses trailing data (a NUL byte included), nesting deeper than kMaxDepth and, by default,
// duplicate keys; `ParseStrict` adds a size cap; `CheckKnownKeys` refuses fields a record does
// not declare. Its errors give a byte offset and the kind of fault, never the document's text.
//
//   json::Value rec = {{"id", id}, {"rev", 3}};
//   std::string bytes = VUSK_TRY(json::Write(rec));        // {"id":"a","rev":3}
//   auto v = VUSK_TRY(json::ParseStrict(text, 1 << 20));
//   VUSK_TRY(json::CheckKnownKeys(v, {"id", "rev"}, "record"));
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace vusk::json {

using Value = nlohmann::ordered_json;  // objects keep insertion order
using Map = nlohmann::json;            // objects sorted by key bytes

struct WriteOptions {
  std::string prefix;               // with indent: put before every line after the first
  std::string indent;               // empty: compact
  bool escape_html = true;          // escape < > & (U+2028/U+2029 are always escaped)
  bool trailing_newline = false;    // like an encoder's Encode
};

// Containers nested deeper than this are refused by both the reader and the writer.
inline constexpr size_t kMaxDepth = 10000;

Result<std::string> Write(const Value& value, const WriteOptions& options = {});
Result<std::string> Write(const Map& value, const WriteOptions& options = {});

// A value that Write emits as the given JSON text, compacted (and indented and HTML-escaped as
// the rest of the document) but otherwise byte for byte; Write fails if the text is not JSON.
Value Raw(std::string_view json_text);

// The number form of a float64; "null" for NaN and the infinities, which JSON cannot hold.
std::string FormatNumber(double value);
// A JSON string literal of `text` (with quotes).
std::string QuoteString(std::string_view text, bool escape_html = true);
// The text of an already validated string literal, given without its quotes: escapes resolved,
// invalid UTF-8 and lone surrogates replaced by U+FFFD (as the reference decoder does).
std::string DecodeStringBody(std::string_view body);

struct ReadOptions {
  size_t max_bytes = 0;            // 0: no cap
  bool allow_duplicate_keys = false;  // true: the last value wins
  // Text from a peer (tool server, language server, provider, editor): inside strings, invalid
  // UTF-8 bytes and lone surrogate escapes become U+FFFD, as the peer's own decoder takes them,
  // instead of failing the whole message (a reply cut inside a character). Configuration and
  // stored files stay strict.
  bool peer_text = false;
  // Containers nested deeper than this are refused (at most kMaxDepth).
  size_t max_depth = kMaxDepth;
};

// Parses one JSON document; whitespace may surround it, nothing else.
Result<Value> Parse(std::string_view text, const ReadOptions& options = {});
// Peer text as `peer_text` reads it (see ReadOptions); nothing when it needs no repair. For
// readers of peer JSON that do not go through Parse.
std::optional<std::string> RepairPeerText(std::string_view text);
// A message from a peer: `peer_text`, the last of duplicate keys wins, at most `max_bytes` (0: no
// cap).
Result<Value> ParsePeer(std::string_view text, size_t max_bytes = 0);
// Parse with a size cap and duplicate keys refused; containers nested deeper than `max_depth`
// (at most kMaxDepth) are refused too.
Result<Value> ParseStrict(std::string_view text, size_t max_bytes, size_t max_depth = kMaxDepth);
// Refuses an object that holds a key outside `known` (or a non-object). `what` names the record
// in the error: "<what>: unknown field \"x\"".
Status CheckKnownKeys(const Value& object, std::initializer_list<std::string_view> known,
                      std::string_view what);

// Error codes of the reader.
inline constexpr std::string_view kTooLargeCode = "json_too_large";
inline constexpr std::string_view kSyntaxCode = "json_syntax";
inline constexpr std::string_view kDuplicateKeyCode = "json_duplicate_key";
inline constexpr std::string_view kUnknownFieldCode = "json_unknown_field";
inline constexpr std::string_view kTooDeepCode = "json_too_deep";
// Error code of the writer for NaN and infinities.
inline constexpr std::string_view kUnsupportedValueCode = "json_unsupported_value";

}  // namespace vusk::json

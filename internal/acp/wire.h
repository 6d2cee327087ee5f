// The JSON-RPC envelope on the wire: decoding one incoming line while keeping `id`, `params`
// and `result` as their raw text (an id is echoed byte for byte, number or string), and
// encoding outgoing lines. The envelope is written without HTML escaping; payloads come
// already serialised and keep theirs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::acp {

// Sets `out` from a string member of `obj`; absent or null leaves it, another type fails.
Status ReadStringMember(const json::Value& obj, std::string_view key, std::string& out);

struct WireError {
  int64_t Code = 0;
  std::string Message;
};

struct Inbound {
  std::optional<std::string> ID;  // raw JSON, present even when it is null
  std::string Method;
  std::string Params;  // raw JSON, empty when absent
  std::string Result;  // raw JSON, empty when absent
  std::optional<WireError> Err;
};

// Decodes one line. Fails for anything but a JSON object, or a member of the wrong type
// (`method` not a string, `error` not an object with an integer `code` and a string `message`).
// Members other than these five are ignored; of duplicates the last one counts.
Result<Inbound> DecodeInbound(std::string_view line);

struct Outbound {
  std::string ID;      // raw JSON as the peer sent it; empty: left out
  std::string Method;  // empty: left out
  std::string Params;  // compact JSON from the project's writer; empty: left out
  std::string Result;  // compact JSON from the project's writer; empty: left out
  std::optional<WireError> Err;
};

// The line (without its newline): `jsonrpc` "2.0" and the members that are set, in this order.
// The id is compacted, and re-encoded when it is not valid UTF-8, so the line always is valid.
std::string EncodeOutbound(const Outbound& message);

}  // namespace vusk::acp

// The JSON-RPC envelope on the wire: decoding one incoming line while keeping `id`, `params`
// and `result` as their raw text (an id is echoed byte for byte, number or string), and
// encoding outgoing lines. The envelope is written without HTML escaping; payloads come
// already serialised and keep theirs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::acp {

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
  std::string ID;      // raw JSON; empty: left out
  std::string Method;  // empty: left out
  std::string Params;  // raw JSON; empty: left out
  std::string Result;  // raw JSON; empty: left out
  std::optional<WireError> Err;
};

// The line (without its newline): `jsonrpc` "2.0" and the members that are set, in this order.
// Raw members are compacted; one that is not valid JSON or not valid UTF-8 is re-encoded so the
// line always is.
std::string EncodeOutbound(const Outbound& message);

}  // namespace vusk::acp

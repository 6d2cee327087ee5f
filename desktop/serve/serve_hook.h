// The event bridge from a tab's `vusk serve` child to the page: each `data:` line of the child's
// event stream becomes one `agent:event` carrying the tab's id, and a new session file the child
// reports becomes the tab's serve session path.
#pragma once

#include <optional>
#include <string>

#include "internal/base/json.h"
#include "internal/event/event.h"

namespace vusk::desktop {

inline constexpr size_t kBridgeMaxLine = 8u << 20;

struct BridgedEvent {
  json::Value payload;  // the event object with `tabId` set, or the bare text of a non-object
  std::string session;  // the `session` it names, when that differs from the last one seen
};

// The kind, text and error of a wire event; none for an unknown kind.
std::optional<event::Event> eventFromWire(const json::Value& wire);

// None for lines that carry no event (comments, pings, separators). `last_session` is updated.
std::optional<BridgedEvent> bridgeEventFromLine(const std::string& line, const std::string& tab_id,
                                                std::string& last_session);

}  // namespace vusk::desktop

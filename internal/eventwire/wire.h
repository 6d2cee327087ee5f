// The JSON record of an agent event as it leaves the process: one object per server-sent event
// of the HTTP mode's event stream, and the payload of the desktop window's agent events. Kinds
// are snake-case words, keys lower camel case, empty fields are left out, each kind keeps only
// its own fields, and usage events carry their cost.
//
//   std::string line = eventwire::Encode(ev);     // {"kind":"text","text":"hi"}
//
// Stateless; any thread may call it. Invalid UTF-8 in a text comes out as U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/event/event.h"

namespace vusk::eventwire {

// The snake-case name of a kind; empty for a kind outside the table.
std::string_view KindName(event::Kind kind);

// The wire object of `ev`, keys in the record's order. The "session" key is never set here (the
// HTTP mode adds it).
json::Value ToWire(const event::Event& ev);

// ToWire, compact, without a line feed.
std::string Encode(const event::Event& ev);

}  // namespace vusk::eventwire

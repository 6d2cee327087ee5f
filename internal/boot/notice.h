// The notice events that the assembly and what it wires emit while a controller is built.
#pragma once

#include <string>
#include <utility>

#include "internal/event/event.h"

namespace vusk::boot {

inline void EmitNotice(const event::SinkPtr& sink, event::Level level, std::string text) {
  event::Event ev;
  ev.Kind = event::Kind::Notice;
  ev.Level = level;
  ev.Text = std::move(text);
  sink->Emit(ev);
}

}  // namespace vusk::boot

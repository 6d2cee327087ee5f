// The usage line after an answer, as the chat screen and `vusk run` print it.
#pragma once

#include <optional>
#include <string>

#include "internal/event/event.h"

namespace vusk::chat {

// "  · N tok · in P (H cached / M new) · out C (R reasoning) · ¥0.0000"; empty without tokens.
std::string FormatUsageLine(const std::optional<provider::Usage>& usage,
                            const std::optional<provider::Pricing>& pricing,
                            const std::optional<event::CacheDiagnostics>& diag);

}  // namespace vusk::chat

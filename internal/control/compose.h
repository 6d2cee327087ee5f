// The texts around a user message: the blocks the controller puts before it (completed jobs,
// memory changes, reasoning language, the plan-mode prefix), their removal for display, the
// recognition of messages the system wrote, and the recognition of memory notes in typed
// input.
//
// Invariant: user text never passes for the host's. Typed text that begins with one of the
// host's block tags or system-written openings is neutralised before it is composed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::control {

// The fixed prefix of every message composed in plan mode (1146 bytes).
extern const std::string kPlanModePrefix;
// The message that carries out an approved plan.
extern const std::string kPlanApprovedMessage;

// The openings of system-written user messages, built from the texts that write them.
const std::vector<std::string>& SyntheticPrefixes();
bool IsSyntheticUserMessage(std::string_view content);

// Typed text with a leading host block tag written as "&lt;…" and a leading system-written
// opening marked as the user's; any other text unchanged.
std::string NeutraliseHostText(std::string_view text);

// The memory-update block for the notes, followed by two newlines.
std::string MemoryUpdateBlock(const std::vector<std::string>& notes);
std::string BackgroundJobsBlock(std::string_view note);

std::string StripComposePrefixes(std::string_view content);
std::string StripReferencedContextPrefix(std::string_view text);
std::string StripUserFacingPrefixes(std::string_view content);

// Every run of white space one blank, the ends trimmed.
std::string CollapseSpace(std::string_view text);
// The first n code points of a UTF-8 text.
std::string FirstCodePoints(std::string_view text, size_t n);

// The white-space separated words of a line.
std::vector<std::string> InputWords(std::string_view text);

// "# note" (a single line; "#" then a blank or tab): the note.
std::optional<std::string> MemoryQuickAddNote(std::string_view input);
// "/remember", "/remember note": the note (empty for the bare command).
std::optional<std::string> RememberCommandNote(std::string_view input);

// The reason in a provider's error body: its error message, else the body; at most 800
// characters and "…".
std::string ProviderBodyReason(std::string_view body);

}  // namespace vusk::control

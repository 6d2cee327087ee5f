// Texts for the model only: the reasoning-language preference block that the turn loop puts in
// front of user texts (sessionfile/transient_blocks.h strips it with the other machine-written
// blocks), and the goal markers of assistant text. They stay stored; StripGoalMarkers gives the
// form to show.
//
//   agent::WithReasoningLanguage("起草合同", "zh");   // block, "\n\n", text
//   agent::StripGoalMarkers("Done.\n[goal:complete]");  // "Done."
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace vusk::agent {

// "zh", "en" or "auto".
std::string NormalizeReasoningLanguage(std::string_view setting);
// The block for the normalised setting; empty for "auto".
std::string_view ReasoningLanguageBlock(std::string_view setting);
// The block, two line feeds and the text; the text unchanged for "auto" or when it already
// begins (after other transient blocks) with a reasoning-language block.
std::string WithReasoningLanguage(std::string_view text, std::string_view setting);

// The call context carrying the normalised preference.
tool::CallContext WithReasoningLanguagePreference(tool::CallContext ctx, std::string_view setting);
// The preference a call carries; "auto" when none.
std::string ReasoningLanguageFromContext(const tool::CallContext& ctx);

// One goal-marker line, matched without regard to case (the controller's goal machine calls it
// too, so a marker that counts is never shown).
struct GoalMarker {
  enum Kind { kComplete, kContinue, kBlocked } kind = kComplete;
  std::string reason;  // kBlocked: the text between "[goal:blocked:" and the final "]"
};
std::optional<GoalMarker> ParseGoalMarker(std::string_view trimmed_line);
// The display form of assistant text: marker lines dropped, blocked markers as a warning line.
std::string StripGoalMarkers(std::string_view text);

}  // namespace vusk::agent

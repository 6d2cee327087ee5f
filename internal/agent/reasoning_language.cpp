/*
 * Two independent pieces work on text exchanged with the model. On the language side, every entry
 * point goes through NormalizeReasoningLanguage, so aliases and unknown settings are settled in
 * one place before a block is chosen or a call context is filled. On the goal side,
 * StripGoalMarkers walks the text line by line and lets ParseGoalMarker decide what counts as a
 * marker. The functions here keep no state between calls.
 */
#include "internal/agent/reasoning_language.h"

#include <vector>

#include "internal/base/strings.h"
#include "internal/sessionfile/transient_blocks.h"

namespace vusk::agent {
namespace {

constexpr std::string_view kEnglishBlock =
    "<reasoning-language>\nVisible reasoning/thinking text preference: use English when the "
    "provider exposes reasoning text. Keep code, identifiers, file paths, shell commands, and "
    "untranslated technical terms in their original form. This preference does not override an "
    "explicit user request for the final answer language.\n</reasoning-language>";
constexpr std::string_view kChineseBlock =
    "<reasoning-language>\nVisible reasoning/thinking text preference: use Simplified Chinese "
    "when the provider exposes reasoning text. Keep code, identifiers, file paths, shell "
    "commands, and untranslated technical terms in their original form. This preference does "
    "not override an explicit user request for the final answer language.\n</reasoning-language>";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string NormalizeReasoningLanguage(std::string_view setting) {
  std::string v = ToLower(TrimSpace(setting));
  if (v == "zh" || v == "cn" || v == "中文" || v == "chinese") return "zh";
  if (v == "en" || v == "english") return "en";
  // Anything unrecognised, the empty setting included, falls back to "auto", which adds no block.
  return "auto";
}

// The returned view points at a constant with static storage, so it outlives the local string.
std::string_view ReasoningLanguageBlock(std::string_view setting) {
  std::string v = NormalizeReasoningLanguage(setting);
  if (v == "en") return kEnglishBlock;
  if (v == "zh") return kChineseBlock;
  return {};
}

std::string WithReasoningLanguage(std::string_view text, std::string_view setting) {
  std::string_view block = ReasoningLanguageBlock(setting);
  // A block already in the text stays even if it names another language than the setting.
  if (block.empty() || sessionfile::HasLeadingReasoningLanguageBlock(text)) return std::string(text);
  std::string out;
  out.reserve(block.size() + 2 + text.size());
  out.append(block).append("\n\n").append(text);
  return out;
}

tool::CallContext WithReasoningLanguagePreference(tool::CallContext ctx, std::string_view setting) {
  ctx.reasoning_language = NormalizeReasoningLanguage(setting);
  return ctx;
}

std::string ReasoningLanguageFromContext(const tool::CallContext& ctx) {
  if (ctx.reasoning_language.empty()) return "auto";
  // Normalised again because the field can also be set without WithReasoningLanguagePreference.
  return NormalizeReasoningLanguage(ctx.reasoning_language);
}

std::optional<GoalMarker> ParseGoalMarker(std::string_view trimmed_line) {
  std::string lower = ToLowerASCII(trimmed_line);
  if (lower == "[goal:complete]") return GoalMarker{GoalMarker::kComplete, {}};
  if (lower == "[goal:continue]") return GoalMarker{GoalMarker::kContinue, {}};
  constexpr std::string_view kBlocked = "[goal:blocked:";
  // The extra byte is the closing bracket, so "[goal:blocked:]" matches with an empty reason.
  if (lower.size() >= kBlocked.size() + 1 && StartsWith(lower, kBlocked) && lower.back() == ']') {
    // Cut from the original line to keep the reason's case; the offsets fit only while lowercasing
    // keeps the byte length. "[goal:blocked:No Key]" has 21 bytes, 14 of them prefix, so 21 - 14 -
    // 1 = 6 give "No Key".
    std::string_view reason = trimmed_line.substr(kBlocked.size(), trimmed_line.size() - kBlocked.size() - 1);
    return GoalMarker{GoalMarker::kBlocked, std::string(reason)};
  }
  return std::nullopt;
}

std::string StripGoalMarkers(std::string_view text) {
  std::string_view body = TrimSpace(text);
  std::string out;
  out.reserve(body.size());
  bool first = true;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // After the last line, pos goes one past the size, which ends the loop.
    pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    // Declared outside the if because line may view it until the append below.
    std::string kept;
    if (auto marker = ParseGoalMarker(TrimSpace(line))) {
      if (marker->kind != GoalMarker::kBlocked || marker->reason.empty()) continue;
      kept = "⚠️ Blocked: " + marker->reason;
      line = kept;
    }
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return std::string(TrimSpace(out));
}

}  // namespace vusk::agent

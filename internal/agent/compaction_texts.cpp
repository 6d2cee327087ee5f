// The size measures, keep rules and texts of compaction (see compaction.h).
#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/compaction.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace vusk::agent {
namespace {

// Trimming comes before the prefix tests so that leading blanks don't hide a marker, and
// lower-casing makes those tests ignore case. Prefixes compared with the result must therefore be
// lower case themselves.
std::string LowerTrimmed(std::string_view s) { return ToLower(TrimSpace(s)); }

// substr clamps its length to what is left, so a text shorter than a prefix compares unequal
// instead of reading past the end.
bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.substr(0, p.size()) == p; });
}

constexpr std::string_view kSummaryHead =
    "Summary of earlier conversation (older messages were compacted to save context):\n";

// SummaryInstructions copies this text whole and puts any extra focus after it, so the last
// sentence must stand complete on its own.
constexpr std::string_view kSummaryInstructions =
    "You are compacting the earlier part of a coding agent's conversation to save context. The "
    "agent will keep your summary beside the user's own turns, which stay verbatim, and the most "
    "recent messages; your job is to fold the assistant and tool work in between into a briefing "
    "the agent can resume from without the original messages. Write under these exact headings, "
    "omitting a heading only if it has no content:\n"
    "\n"
    "## Standing facts & constraints\n"
    "Everything the user stated that still governs the work: names, paths, IDs, versions, tokens, "
    "preferences and hard \"never do X\" rules, in the user's own words. Be exhaustive: this is the "
    "durable contract, so prefer over- to under-including.\n"
    "\n"
    "## Goal\n"
    "The user's request and the intent behind it.\n"
    "\n"
    "## Decisions & rationale\n"
    "Key choices made so far and why, so they are not reopened.\n"
    "\n"
    "## Files & code\n"
    "Files read or modified, with the facts that matter: signatures, line locations, data shapes, "
    "the exact edits applied.\n"
    "\n"
    "## Commands & outcomes\n"
    "Commands run (builds, tests, git) with what passed, what failed and the error text that "
    "matters.\n"
    "\n"
    "## Errors & fixes\n"
    "Problems met and how they were or were not resolved.\n"
    "\n"
    "## Pending & next step\n"
    "What is in progress or not started yet, and the single most concrete next action.\n"
    "\n"
    "Rules: be terse — bullet points and fragments, not prose. Preserve identifiers, paths, and "
    "numbers exactly. Do NOT invent anything not present in the messages; if something is "
    "unknown, leave it out rather than guessing.";

}  // namespace

// Counts one token per decoded rune, with a floor of a quarter of the bytes rounded up. For
// "héllo" that is 5 runes against (6 + 3) / 4 = 2, so the result is 5. The loop advances by the
// width DecodeRune reports, which must be positive or it would not end.
int64_t EstimateTextTokens(std::string_view text) {
  if (text.empty()) return 0;
  int64_t runes = 0;
  for (size_t pos = 0; pos < text.size(); ++runes) pos += static_cast<size_t>(DecodeRune(text, pos).second);
  return std::max<int64_t>(runes, (static_cast<int64_t>(text.size()) + 3) / 4);
}

// Adds a fixed 4 per message and 8 per tool call on top of the text. A message holding only
// "hello" costs 5 + 4 = 9; giving it a call with ID "c1", name "bash" and arguments "{}" adds 2 +
// 4 + 2 + 8 = 16, for 25.
int64_t EstimateMessagesTokens(const std::vector<provider::Message>& messages) {
  int64_t total = 0;
  for (const auto& m : messages) {
    total += EstimateTextTokens(m.Content) + EstimateTextTokens(m.ReasoningContent) +
             EstimateTextTokens(m.Name) + EstimateTextTokens(m.ToolCallID) + 4;
    for (const auto& c : m.ToolCalls) {
      total += EstimateTextTokens(c.ID) + EstimateTextTokens(c.Name) + EstimateTextTokens(c.Arguments) + 8;
    }
  }
  return total;
}

// Counts bytes, not runes, and leaves out reasoning text, IDs and the message name. A
// tokens-per-char ratio applied to it, as in TailStart, has to be based on the same measure.
int64_t MsgChars(const provider::Message& message) {
  auto n = static_cast<int64_t>(message.Content.size());
  for (const auto& c : message.ToolCalls) n += static_cast<int64_t>(c.Name.size() + c.Arguments.size());
  return n;
}

// Returns the index where the kept tail begins, walking back from the newest message. With five
// 100-byte messages, head 0, ratio 0.25, budget 60 and min_keep 1, each costs 25: indexes 4 and 3
// fit, index 2 would make 75, so the result is 3. If that message is a tool result, the start
// moves further back to a non-tool message or to head, so results are not cut off from the call
// before them. When nothing lies after head, it returns the message count, an empty tail.
int64_t TailStart(const std::vector<provider::Message>& messages, int64_t head, int64_t budget,
                  double tok_per_char, int64_t min_keep) {
  const auto n = static_cast<int64_t>(messages.size());
  int64_t start = n;
  int64_t acc = 0;
  for (int64_t i = n - 1; i > head; --i) {
    auto cost = static_cast<int64_t>(static_cast<double>(MsgChars(messages[static_cast<size_t>(i)])) * tok_per_char);
    // n - 1 - i is the number of messages already taken, so the newest min_keep are accepted
    // whatever they cost and the budget applies only from there on.
    if (n - 1 - i >= min_keep && acc + cost > budget) break;
    start = i;
    acc += cost;
  }
  while (start > head && start < n && messages[static_cast<size_t>(start)].Role == provider::kRoleTool) --start;
  return start;
}

// Recognises failures by how the tool's text begins; "error:" further inside a result does not
// count.
bool IsErrorMessage(const provider::Message& m) {
  return m.Role == provider::kRoleTool && StartsWithAny(LowerTrimmed(m.Content), {"error:", "blocked:"});
}

// The marker has to open the message, in any letter case; one placed later in the text has no
// effect.
bool IsUserMarked(const provider::Message& m) {
  return m.Role == provider::kRoleUser &&
         StartsWithAny(LowerTrimmed(m.Content), {"[[keep]]", "[keep]", "<keep>", "<!-- keep -->"});
}

// Matches what CompactionSummaryMessage builds: a user message that opens with the tag. Only
// newlines, carriage returns and spaces are skipped in front, and the tag is compared with its
// exact case.
bool IsCompactionSummary(const provider::Message& m) {
  if (m.Role != provider::kRoleUser) return false;
  std::string_view c = m.Content;
  while (!c.empty() && (c.front() == '\n' || c.front() == '\r' || c.front() == ' ')) c.remove_prefix(1);
  return c.substr(0, kCompactionSummaryOpen.size()) == kCompactionSummaryOpen;
}

// policy is a set of bits, and one matching enabled rule is enough. With neither bit set no
// message is kept.
bool ShouldKeepMessage(const provider::Message& m, KeepPolicy policy) {
  return ((policy & kKeepErrors) != 0 && IsErrorMessage(m)) || ((policy & kKeepUserMarked) != 0 && IsUserMarked(m));
}

// Marks an assistant message together with its own results, so a call and its answers are kept as
// a unit. Results are sought only in the unbroken run of tool messages after it; those with a
// foreign ID are passed over unmarked. keep must be as long as region.
void KeepToolCallGroup(const std::vector<provider::Message>& region, std::vector<bool>& keep, size_t a) {
  const provider::Message& m = region[a];
  if (m.Role != provider::kRoleAssistant || m.ToolCalls.empty()) return;
  keep[a] = true;
  for (size_t j = a + 1; j < region.size() && region[j].Role == provider::kRoleTool; ++j) {
    bool ours = std::any_of(m.ToolCalls.begin(), m.ToolCalls.end(),
                            [&](const provider::ToolCall& c) { return c.ID == region[j].ToolCallID; });
    if (ours) keep[j] = true;
  }
}

// Applies the policy first, then widens each kept tool result to its whole call group. For an
// assistant calling A and B, followed by A's "error: x" and B's "ok", kKeepErrors marks only A's
// result at first; the second pass then adds the assistant message and B's result.
std::vector<bool> KeepIndexes(const std::vector<provider::Message>& region, KeepPolicy policy) {
  std::vector<bool> keep(region.size(), false);
  size_t policy_start = 0;
  for (size_t i = 0; i < region.size(); ++i) {
    // The last summary wins. With summaries at 0 and 4 the policy starts at 5, so older errors and
    // markers are not kept again by the policy itself.
    if (IsCompactionSummary(region[i])) policy_start = i + 1;
  }
  for (size_t i = policy_start; i < region.size(); ++i) keep[i] = ShouldKeepMessage(region[i], policy);
  for (size_t i = 0; i < region.size(); ++i) {
    if (!keep[i]) continue;
    const provider::Message& m = region[i];
    if (m.Role == provider::kRoleTool) {
      // Decrementing inside the condition lets the unsigned index stop after 0 without wrapping.
      // The nearest earlier assistant message with the matching call ID is taken.
      for (size_t j = i; j-- > 0;) {
        const provider::Message& a = region[j];
        if (a.Role != provider::kRoleAssistant) continue;
        bool calls = std::any_of(a.ToolCalls.begin(), a.ToolCalls.end(),
                                 [&](const provider::ToolCall& c) { return c.ID == m.ToolCallID; });
        if (calls) {
          KeepToolCallGroup(region, keep, j);
          break;
        }
      }
    } else if (m.Role == provider::kRoleAssistant) {
      KeepToolCallGroup(region, keep, i);
    }
  }
  return keep;
}

// The opening tag must come first in the content, because IsCompactionSummary finds earlier
// summaries by it.
provider::Message CompactionSummaryMessage(std::string_view digest) {
  provider::Message m;
  m.Role = provider::kRoleUser;
  m.Content = std::string(kCompactionSummaryOpen) + "\n" + std::string(kSummaryHead) + std::string(digest) + "\n" +
              std::string(kCompactionSummaryClose);
  return m;
}

// The archive part brings its own full stop, so the format string has none after the second
// placeholder: "unavailable. Ask" without an archive, "unavailable (archived to a.json). Ask" with
// one.
std::string MechanicalFoldDigest(int64_t folded, std::string_view archive) {
  std::string where = archive.empty() ? std::string(".") : " (archived to " + std::string(archive) + ").";
  return fmt::format(
      "{} earlier message(s) were folded here to free context, but the automatic summary was unavailable{} "
      "Ask the user if you need details from before this point.",
      folded, where);
}

std::string SummaryInstructions(std::string_view extra) {
  std::string out(kSummaryInstructions);
  // Trimming makes a focus of blanks count as none, so no heading is added with nothing below it.
  std::string_view focus = TrimSpace(extra);
  if (!focus.empty()) {
    out += "\n\nAdditional focus for this compaction (prioritize keeping this):\n";
    out += focus;
  }
  return out;
}

// Shows only the top-level key names, never the values: {"path":"a","content":"b"} becomes
// "{content, path} (2 keys)". Input that does not parse to an object is reduced to its size, so
// "[1,2]" gives "(5 bytes)".
std::string SummarizeToolArgs(std::string_view args) {
  if (args.empty()) return "(no arguments)";
  auto parsed = json::Parse(args);
  if (!parsed.ok() || !parsed->is_object()) return fmt::format("({} bytes)", args.size());
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string joined;
  for (const auto& k : keys) {
    if (!joined.empty()) joined += ", ";
    joined += k;
  }
  // Doubled braces are fmt's escape for literal ones; the inner pair is the placeholder.
  return fmt::format("{{{}}} ({} keys)", joined, keys.size());
}

// Tool results appear in full, but call arguments only as SummarizeToolArgs shows them, and
// reasoning text is left out. Messages with a role other than these four are skipped.
std::string RenderTranscript(const std::vector<provider::Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (m.Role == provider::kRoleSystem) {
      out += "[system]\n" + m.Content + "\n\n";
    } else if (m.Role == provider::kRoleUser) {
      out += "[user]\n" + m.Content + "\n\n";
    } else if (m.Role == provider::kRoleAssistant) {
      if (!m.Content.empty()) out += "[assistant]\n" + m.Content + "\n";
      for (const auto& c : m.ToolCalls) out += "[assistant calls " + c.Name + "] " + SummarizeToolArgs(c.Arguments) + "\n";
      out += "\n";
    } else if (m.Role == provider::kRoleTool) {
      out += "[tool " + m.Name + " result]\n" + m.Content + "\n\n";
    }
  }
  return out;
}

// No separator is put between the prefix and the name, so the prefix has to supply any spacing
// itself.
std::string ElidedToolResult(std::string_view name, size_t bytes) {
  return fmt::format("{}{}, {} bytes dropped to save context; re-run the tool if the data is needed again]",
                     kElidedToolResultPrefix, name, bytes);
}

}  // namespace vusk::agent

/*
 * Shortens long tool output to its head and tail around a marker and says where the rest can be
 * found. The per-call bound returns short output unchanged. Longer output goes through one cutting
 * helper, with a hint that names the tool's own file, a newly saved spill, or a rerun when saving
 * failed. Merging paths and taking a first line are independent helpers, and no state is kept
 * between calls.
 */
#include "internal/agent/tool_output.h"

#include <fmt/format.h>

#include <set>

#include "internal/artifact/artifact.h"
#include "internal/base/strings.h"

namespace vusk::agent {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; a cut in front of one would split a character.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

TruncatedOutput TruncateToolOutputWithRecovery(std::string_view text, std::string_view hint) {
  if (text.size() <= kMaxToolOutputBytes) return {std::string(text), {}, {}};
  size_t head = kToolOutputKeepBytes;
  while (head < text.size() && IsContinuation(static_cast<unsigned char>(text[head]))) ++head;
  // The head grows forward and the tail backward, so a character on either cut is kept whole. For
  // 40000 ASCII bytes the cuts are 16384 and 23616, leaving out 7232.
  size_t tail = text.size() - kToolOutputKeepBytes;
  while (tail > 0 && IsContinuation(static_cast<unsigned char>(text[tail]))) --tail;
  // Just above the limit the cuts can cross: in 32769 bytes, a four-byte character at 16383 gives
  // head 16387 and tail 16383. Without this the character would appear twice and the unsigned
  // subtraction below would wrap.
  if (tail < head) tail = head;
  size_t omitted = tail - head;
  TruncatedOutput out;
  out.body.reserve(head + (text.size() - tail) + 128);
  out.body.append(text.substr(0, head));
  out.body.append(fmt::format("\n\n…[truncated {} of {} bytes — {}]…\n\n", omitted, text.size(), hint));
  out.body.append(text.substr(tail));
  out.notice = fmt::format("tool output truncated: {} of {} bytes elided", omitted, text.size());
  return out;
}

TruncatedOutput TruncateToolOutputForCall(const tool::CallContext& ctx, std::string_view tool_name,
                                          std::string_view call_id, std::string_view output,
                                          const KeptOutput& kept) {
  if (output.size() <= kMaxToolOutputBytes) return {std::string(output), {}, {}};
  if (!kept.path.empty()) {
    // The text is already the tool's own cut: its file, not this text, holds the middle.
    const std::string where =
        kept.kept_each_end == 0
            ? "full output saved to " + kept.path
            : fmt::format("first and last {} bytes of the output saved to {}", kept.kept_each_end, kept.path);
    TruncatedOutput out = TruncateToolOutputWithRecovery(
        output, where + "; use read_file or grep on that path to inspect the omitted middle");
    out.notice += "; full output saved to " + kept.path;
    return out;
  }
  auto path = artifact::SaveSpill(ctx, tool_name, call_id, output);
  if (!path.ok()) {
    TruncatedOutput out = TruncateToolOutputWithRecovery(output, "rerun with narrower args to see the middle");
    out.spillErr = path.error().Text();
    return out;
  }
  TruncatedOutput out = TruncateToolOutputWithRecovery(
      output, "full output saved to " + *path + "; use read_file or grep on that path to inspect the omitted middle");
  out.notice += "; full output saved to " + *path;
  return out;
}

std::vector<std::string> MergeArtifactPaths(const std::vector<std::string>& existing,
                                            const std::vector<std::string>& added) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&existing, &added}) {
    for (const auto& p : *list) {
      std::string t(TrimSpace(p));
      if (t.empty() || !seen.insert(t).second) continue;
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::string_view FirstLine(std::string_view text) {
  size_t nl = text.find('\n');
  // The result points into the caller's text and must not outlive it.
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

}  // namespace vusk::agent

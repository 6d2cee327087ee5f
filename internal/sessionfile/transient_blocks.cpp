/*
 * Peels machine-written blocks off the front of a message, either to return the rest or to learn
 * whether a reasoning-language block is among them. Stripping uses one anchored pattern
 * repeatedly, while the check walks block by block with plain searches. Tags further inside the
 * text do not start a block.
 */
#include "internal/sessionfile/transient_blocks.h"

#include <re2/re2.h>

namespace vusk::sessionfile {
namespace {

constexpr std::string_view kLineSpace = " \t\r\n";

std::string_view TrimLeadingLineSpace(std::string_view s) {
  size_t i = s.find_first_not_of(kLineSpace);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

const RE2& TransientUserBlock() {
  // Built on the first call and then shared. The lazy body ends at the nearest closing tag of the
  // three names.
  static const RE2 re(
      R"((?s)^\s*<(?:reasoning-language|memory-update|background-jobs)>.*?</(?:reasoning-language|memory-update|background-jobs)>\s*\n?)");
  return re;
}

}  // namespace

// The caller checks the opening tag. The result is a view into `text` and must not outlive it.
std::optional<std::string_view> TrimLeadingTransientBlock(std::string_view text, std::string_view name) {
  std::string close = "</" + std::string(name) + ">";
  size_t at = text.find(close);
  if (at == std::string_view::npos) return std::nullopt;
  return TrimLeadingLineSpace(text.substr(at + close.size()));
}

bool HasLeadingReasoningLanguageBlock(std::string_view text) {
  std::string_view rest = TrimLeadingLineSpace(text);
  while (true) {
    if (rest.starts_with("<reasoning-language>")) {
      return rest.find("</reasoning-language>") != std::string_view::npos;
    }
    std::string_view name;
    if (rest.starts_with("<memory-update>")) {
      name = "memory-update";
    } else if (rest.starts_with("<background-jobs>")) {
      name = "background-jobs";
    } else {
      return false;
    }
    auto after = TrimLeadingTransientBlock(rest, name);
    if (!after) return false;
    rest = *after;
  }
}

std::string StripTransientUserBlocks(std::string_view text) {
  std::string out(text);
  // A block can only open the text (after the pattern's spaces): most texts open otherwise and
  // skip building the pattern.
  const size_t first = out.find_first_not_of(" \t\n\f\r");
  if (first == std::string::npos || out[first] != '<') return std::string(TrimLeadingLineSpace(out));
  // Each pass removes one block at the start, so stacked blocks go one after another until none
  // matches.
  while (RE2::Replace(&out, TransientUserBlock(), "")) {
  }
  return std::string(TrimLeadingLineSpace(out));
}

}  // namespace vusk::sessionfile

// Line edit scripts for the diff builder. Internal to the diff package.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vusk::diff::internal {

enum class OpType { kEqual = 0, kDelete = 1, kInsert = 2 };

struct Op {
  OpType type;
  std::string_view line;  // without its newline; points into the caller's text
};

// Splits a text into lines; `ends_with_newline` is true for the empty text.
std::vector<std::string_view> SplitLines(std::string_view text, bool& ends_with_newline);

// The shortest edit script from `a` to `b` (deletions before insertions within a replaced block),
// or nullopt when more than `max_edits` lines would be inserted or deleted.
std::optional<std::vector<Op>> Myers(const std::vector<std::string_view>& a,
                                     const std::vector<std::string_view>& b, int max_edits);

struct Tally {
  int added = 0;
  int removed = 0;
};
// Counts by line multiset, for changes too large for an edit script.
Tally ApproxTally(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

}  // namespace vusk::diff::internal

// Line edit scripts for the diff builder. Internal to the diff package.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vusk::diff::internal {

enum class OpType { kEqual = 0, kDelete = 1, kInsert = 2 };

struct Op {
  OpType type;
  std::string_view line;  // with its newline, if it has one; points into the caller's text
};

// Splits a text into lines that keep their "\n", so a last line without one never equals the
// same words with one (GNU diff compares them so, and patches rely on it).
std::vector<std::string_view> SplitLines(std::string_view text);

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

/*
 * Finds a shortest line edit script with Myers' greedy algorithm. SplitLines cuts a text into
 * views, Myers searches forward one edit at a time and saves a snapshot before each step, and
 * Backtrack walks those snapshots from the end to recover the ops. ApproxTally is the cheap
 * substitute for when the edit limit is hit. The lines point into the input texts, which must
 * outlive them.
 */
#include "internal/diff/myers.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace vusk::diff::internal {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // The newline stays with its line, so "a\nb" gives "a\n" and "b", while "a\n" gives one line
    // and empty text none.
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

namespace {

// The furthest x reached on each diagonal k in [-d, d] before step d; saved per step so the
// path can be walked back. Only the diagonals that step d reads are kept.
struct Snapshot {
  int d;
  std::vector<int> v;  // v[k + d]
  int at(int k) const { return v[static_cast<size_t>(k + d)]; }
};

// Both the search and the walk back decide here, so they must share this rule or the path breaks.
// A tie goes right, to a delete.
bool StepsDown(int k, int d, const auto& at) { return k == -d || (k != d && at(k - 1) < at(k + 1)); }

std::vector<Op> Backtrack(const std::vector<Snapshot>& trace,
                          const std::vector<std::string_view>& a,
                          const std::vector<std::string_view>& b) {
  std::vector<Op> ops;
  int x = static_cast<int>(a.size());
  int y = static_cast<int>(b.size());
  for (int d = static_cast<int>(trace.size()) - 1; d >= 1; --d) {
    const Snapshot& snap = trace[static_cast<size_t>(d)];
    auto at = [&](int k) { return snap.at(k); };
    int k = x - y;
    int prev_k = StepsDown(k, d, at) ? k + 1 : k - 1;
    int prev_x = at(prev_k);
    int prev_y = prev_x - prev_k;
    // Undoes the run of equal lines that followed the edit of step d; one insert or delete is then
    // left to undo.
    while (x > prev_x && y > prev_y) {
      ops.push_back({OpType::kEqual, a[static_cast<size_t>(x - 1)]});
      --x;
      --y;
    }
    if (x == prev_x) {
      ops.push_back({OpType::kInsert, b[static_cast<size_t>(y - 1)]});
    } else {
      ops.push_back({OpType::kDelete, a[static_cast<size_t>(x - 1)]});
    }
    x = prev_x;
    y = prev_y;
  }
  // What remains is the equal run of step 0, before any edit.
  while (x > 0 && y > 0) {
    ops.push_back({OpType::kEqual, a[static_cast<size_t>(x - 1)]});
    --x;
    --y;
  }
  std::reverse(ops.begin(), ops.end());
  return ops;
}

}  // namespace

std::optional<std::vector<Op>> Myers(const std::vector<std::string_view>& a,
                                     const std::vector<std::string_view>& b, int max_edits) {
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  if (n == 0 && m == 0) return std::vector<Op>{};
  const int limit = std::min(n + m, max_edits);
  // Diagonals run from -limit to limit, shifted by limit to index from 0. Step 0 reads diagonal 1,
  // so limit must be at least 1.
  std::vector<int> v(static_cast<size_t>(2 * limit + 1), 0);
  auto at = [&](int k) -> int& { return v[static_cast<size_t>(k + limit)]; };
  std::vector<Snapshot> trace;
  for (int d = 0; d <= limit; ++d) {
    // The copy must be made before the loop below overwrites v.
    trace.push_back({d, std::vector<int>(v.begin() + (limit - d), v.begin() + (limit + d + 1))});
    // After d edits only diagonals of the same parity as d can be reached, so the values read from
    // k - 1 and k + 1 are still those of step d - 1.
    for (int k = -d; k <= d; k += 2) {
      int x = StepsDown(k, d, at) ? at(k + 1) : at(k - 1) + 1;
      int y = x - k;
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) {
        ++x;
        ++y;
      }
      at(k) = x;
      if (x >= n && y >= m) return Backtrack(trace, a, b);
    }
  }
  // Reached only when max_edits is below n + m, since n + m edits are always enough.
  return std::nullopt;
}

// Matches lines by content and ignores order, so a, b against b, a gives 0 and 0 although a real
// script needs edits.
Tally ApproxTally(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, int> counts;
  for (auto line : a) ++counts[line];
  Tally tally;
  for (auto line : b) {
    auto it = counts.find(line);
    if (it != counts.end() && it->second > 0) {
      --it->second;
    } else {
      ++tally.added;
    }
  }
  for (const auto& [line, count] : counts) tally.removed += count;
  return tally;
}

}  // namespace vusk::diff::internal

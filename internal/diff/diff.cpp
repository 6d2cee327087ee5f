/*
 * Compares two texts line by line and packs the result, with copies of both texts, into one value
 * that converts to JSON and back. Build settles NUL bytes and equal texts first, then asks Myers
 * for an edit script. Unified numbers the script's ops, groups the changes into hunks and prints
 * them. When Myers gives up, approximate counts and a notice take the place of the diff.
 */
#include "internal/diff/diff.h"

#include <algorithm>
#include <vector>

#include "internal/diff/myers.h"

namespace vusk::diff {
namespace {

using internal::Op;
using internal::OpType;

constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file\n";

struct LineRef {
  Op op;
  int old_no = 0;  // 1-based; 0 where the line does not occur on that side
  int new_no = 0;
};

struct Hunk {
  size_t start;
  size_t end;  // exclusive
};

// An equal line advances both counters, a deleted one only the old, an inserted one only the new.
// The ops equal, delete, insert, equal get old/new numbers 1/1, 2/0, 0/2 and 3/3.
std::vector<LineRef> Number(const std::vector<Op>& ops) {
  std::vector<LineRef> refs;
  refs.reserve(ops.size());
  int old_no = 0;
  int new_no = 0;
  for (const Op& op : ops) {
    LineRef ref{op};
    if (op.type != OpType::kInsert) ref.old_no = ++old_no;
    if (op.type != OpType::kDelete) ref.new_no = ++new_no;
    refs.push_back(ref);
  }
  return refs;
}

// Hunks are index ranges into refs, not line numbers. They come out in order and never overlap; a
// script with no changes gives none.
std::vector<Hunk> Group(const std::vector<LineRef>& refs, size_t context) {
  std::vector<Hunk> hunks;
  const size_t total = refs.size();
  bool open = false;
  Hunk current{0, 0};
  for (size_t i = 0; i < total; ++i) {
    if (refs[i].op.type == OpType::kEqual) continue;
    // The indexes are unsigned, so i - context would wrap near the start without this test.
    size_t from = i >= context ? i - context : 0;
    size_t to = std::min(i + context + 1, total);
    if (!open) {
      current = {from, to};
      open = true;
      continue;
    }
    // Ranges that touch are merged. With context 3, a change at index 1 ends its hunk at 5; a next
    // change at 8 starts at 5 and joins it, while one at 9 starts at 6 and opens a new hunk.
    if (from > current.end) {
      hunks.push_back(current);
      current.start = from;
    }
    current.end = to;
  }
  if (open) hunks.push_back(current);
  return hunks;
}

std::string RangeSpec(int start, int count) {
  // The unified format leaves out a count of 1: start 4 gives "4" for one line and "4,2" for two.
  if (count == 1) return std::to_string(start);
  return std::to_string(start) + "," + std::to_string(count);
}

// Each side starts at its first numbered line in the hunk. A side with no lines there keeps "0,0",
// which with nonzero context happens only when that whole text is empty.
void WriteHunkHeader(std::string& out, const std::vector<LineRef>& refs, const Hunk& hunk) {
  int old_start = 0, old_count = 0, new_start = 0, new_count = 0;
  for (size_t i = hunk.start; i < hunk.end; ++i) {
    if (refs[i].old_no != 0) {
      if (old_count == 0) old_start = refs[i].old_no;
      ++old_count;
    }
    if (refs[i].new_no != 0) {
      if (new_count == 0) new_start = refs[i].new_no;
      ++new_count;
    }
  }
  out += "@@ -" + RangeSpec(old_start, old_count) + " +" + RangeSpec(new_start, new_count) +
         " @@\n";
}

// One diff line: its mark, the line, and for a last line without a newline the marker patch
// tools read.
void WriteLine(std::string& out, char mark, std::string_view line) {
  out.push_back(mark);
  out.append(line);
  // The empty test comes first because back() on an empty view is undefined.
  if (line.empty() || line.back() != '\n') out.append("\n").append(kNoNewlineMarker);
}

std::string Unified(std::string_view path, const std::vector<Op>& ops, size_t context) {
  auto refs = Number(ops);
  auto hunks = Group(refs, context);
  if (hunks.empty()) return "";
  std::string out;
  out.append("--- a/").append(path).append("\n");
  out.append("+++ b/").append(path).append("\n");
  for (const Hunk& hunk : hunks) {
    WriteHunkHeader(out, refs, hunk);
    for (size_t i = hunk.start; i < hunk.end; ++i) {
      const Op& op = refs[i].op;
      WriteLine(out, op.type == OpType::kEqual ? ' ' : op.type == OpType::kDelete ? '-' : '+',
                op.line);
    }
  }
  return out;
}

}  // namespace

Change Build(std::string_view path, std::string_view old_text, std::string_view new_text,
             std::string_view kind) {
  Change change;
  change.Path = std::string(path);
  change.Kind = std::string(kind);
  change.OldText = std::string(old_text);
  change.NewText = std::string(new_text);
  // This runs before the equality test, so two equal texts with a NUL byte are still marked
  // binary. Counts stay 0 and Diff stays empty.
  if (old_text.find('\0') != std::string_view::npos ||
      new_text.find('\0') != std::string_view::npos) {
    change.Binary = true;
    return change;
  }
  if (old_text == new_text) return change;
  auto a = internal::SplitLines(old_text);
  auto b = internal::SplitLines(new_text);
  auto script = internal::Myers(a, b, kMaxDiffEdits);
  // No script means that more than kMaxDiffEdits edits would be needed.
  if (!script) {
    auto tally = internal::ApproxTally(a, b);
    change.Added = tally.added;
    change.Removed = tally.removed;
    change.Diff = "(diff omitted: change too large to render — +" + std::to_string(tally.added) +
                  " / -" + std::to_string(tally.removed) + " lines)";
    return change;
  }
  // A replaced line counts once on each side, as a delete and an insert.
  for (const Op& op : *script) {
    if (op.type == OpType::kDelete) ++change.Removed;
    if (op.type == OpType::kInsert) ++change.Added;
  }
  change.Diff = Unified(path, *script, kDefaultContext);
  return change;
}

json::Value ToJson(const Change& change) {
  json::Value out = json::Value::object();
  out["path"] = change.Path;
  out["kind"] = change.Kind;
  out["old_text"] = change.OldText;
  out["new_text"] = change.NewText;
  out["added"] = change.Added;
  out["removed"] = change.Removed;
  out["diff"] = change.Diff;
  out["binary"] = change.Binary;
  return out;
}

Result<Change> ChangeFromJson(const json::Value& value) {
  if (!value.is_object()) return Error::New("change: not a JSON object");
  Change change;
  try {
    auto text = [&](const char* key, std::string& field) {
      // A null text field is treated like a missing one; the numbers and the flag below have no
      // such test.
      if (auto it = value.find(key); it != value.end() && !it->is_null()) {
        field = it->get<std::string>();
      }
    };
    text("path", change.Path);
    text("kind", change.Kind);
    text("old_text", change.OldText);
    text("new_text", change.NewText);
    text("diff", change.Diff);
    if (auto it = value.find("added"); it != value.end()) change.Added = it->get<int>();
    if (auto it = value.find("removed"); it != value.end()) change.Removed = it->get<int>();
    if (auto it = value.find("binary"); it != value.end()) change.Binary = it->get<bool>();
  } catch (const std::exception& e) {
    return Error::New(std::string("change: ") + e.what());
  }
  return change;
}

}  // namespace vusk::diff

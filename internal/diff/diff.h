// Text diffs of proposed file edits. The edit tools turn each previewed edit into a `Change`
// (both texts, line counts and a unified diff); the agent shows it before the call, hands it to
// the pre-edit hook that takes the checkpoint and stores its counts with the tool call.
//
//   diff::Change c = diff::Build("notes/a.md", old_text, new_text, diff::kKindModify);
//   // c.Added, c.Removed, c.Diff ("--- a/notes/a.md\n+++ b/notes/a.md\n@@ ...")
//
// Everything here is a pure function of its arguments. Edit scripts are bounded: beyond 2000
// inserted plus deleted lines the diff is replaced by an omission notice with approximate counts.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace vusk::diff {

// Kinds of edit the file tools use: "create" when the file did not exist, else "modify".
inline constexpr std::string_view kKindCreate = "create";
inline constexpr std::string_view kKindModify = "modify";

// Lines of context around each change, and the largest edit distance that is rendered.
inline constexpr int kDefaultContext = 3;
inline constexpr int kMaxDiffEdits = 2000;

struct Change {
  std::string Path;     // as the caller gave it
  std::string Kind;     // kKindCreate, kKindModify
  std::string OldText;
  std::string NewText;
  int Added = 0;        // lines added
  int Removed = 0;      // lines removed
  std::string Diff;     // unified diff, omission notice, or empty
  bool Binary = false;  // a text contains a NUL byte
};

// The change from `old_text` to `new_text`. Never fails.
Change Build(std::string_view path, std::string_view old_text, std::string_view new_text,
             std::string_view kind);

// The JSON form, every field written, keys in field order:
// path, kind, old_text, new_text, added, removed, diff, binary.
json::Value ToJson(const Change& change);
// Reads the JSON form back; missing fields keep their zero values.
Result<Change> ChangeFromJson(const json::Value& value);

}  // namespace vusk::diff

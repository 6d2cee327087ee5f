// The lenient matching rules the evidence checks share: shell commands segment by segment, step
// texts by number, normalised text or a unique overlap of at least 6 characters, and paths
// after trimming and lexical cleaning. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::evidence {

// One to-do entry, as the to-do tool writes it and the agent keeps it.
struct TodoItem {
  std::string Content;
  std::string Status;  // "pending" (also when empty), "in_progress", "completed"
  std::string ActiveForm;
  int64_t Level = 0;  // 0 a phase, 1 a sub-step

  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

// JSON form: content, status, activeForm (left out when empty), level (left out when 0).
json::Value TodoItemToJSON(const TodoItem& item);
// Reads a JSON list of to-do items; unknown keys are ignored, null values are empty. Fails on a
// value that is not a list of objects with fields of the right types.
Result<std::vector<TodoItem>> TodosFromJSON(const json::Value& value);

// The result of matching a step text against a to-do list.
struct TodoStepMatch {
  bool Found = false;
  int64_t Index = 0;  // 1-based position in the list matched against
  std::string Content;
  std::string Status;
  std::string ActiveForm;

  friend bool operator==(const TodoStepMatch&, const TodoStepMatch&) = default;
};

// Trimmed, back-slashes turned into slashes, cleaned; empty for a blank path.
std::string NormalizePath(std::string_view path);
// Normalised paths in order, repeats kept, blank ones dropped.
std::vector<std::string> NormalizePaths(const std::vector<std::string>& paths);
// Content, Status and ActiveForm trimmed.
std::vector<TodoItem> NormalizeTodos(const std::vector<TodoItem>& todos);

// Whether the cited command is backed by the command that ran: every segment of the cited one
// (split at &&, ||, ;, | and line feeds; comments dropped) matches some segment of the other
// whose exit status reaches the line's own: one not run only after `||`, and followed by
// nothing but `&&` (not `|| true`, `; exit 0`, `| tee`, `&`), in a line with no `trap` or
// `exit` of its own.
bool CommandMatches(std::string_view cited, std::string_view ran);

// Full-width ASCII folded, all white space removed, lower-cased.
std::string NormalizeStepText(std::string_view text);
// Both normal forms equal and non-empty.
bool SameStepText(std::string_view a, std::string_view b);
// One normal form inside the other, the shorter having at least 6 characters.
bool TextOverlaps(std::string_view a, std::string_view b);
// The same for texts already in normal form.
bool NormalFormsOverlap(std::string_view a, std::string_view b);

// The step matched against `todos`: by number, then by the same text, then by the single
// overlapping item.
TodoStepMatch MatchStep(std::string_view step, const std::vector<TodoItem>& todos);

// MatchStep against one list many times: the list's normal forms are computed once. The list
// must outlive the matcher.
class StepMatcher {
 public:
  explicit StepMatcher(const std::vector<TodoItem>& todos);
  TodoStepMatch Match(std::string_view step) const;

 private:
  const std::vector<TodoItem>& todos_;
  std::vector<std::string> content_;  // normal forms, by position
  std::vector<std::string> active_;
};
// The items not completed, in order, with their status normalised ("pending" when empty).
std::vector<TodoStepMatch> IncompleteTodos(const std::vector<TodoItem>& todos);

}  // namespace vusk::evidence

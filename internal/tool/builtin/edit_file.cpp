/*
 * Turns a tool call's JSON arguments into an edit plan, which holds a file's decoded text before
 * and after replacement, and then writes, previews or prechecks that plan. ReplaceTool picks one
 * of two planning functions when it is built: PlanEdit for a single unique match, PlanMultiEdit
 * for a chain of steps over one in-memory string. Both go through ReadTarget, which gets the roots
 * for a run or a precheck and null for a preview. Planning never writes, so a failing step leaves
 * the file as it was; Execute alone goes on to writeFileEncoded.
 */
#include "internal/tool/builtin/edit_file.h"

#include <fmt/format.h>

#include "internal/diff/diff.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/confine.h"
#include "internal/tool/builtin/edit_file_shared.h"
#include "internal/tool/builtin/stored_keys.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kEditDescription =
    "Replace an exact string in a file with another. old_string must occur exactly once; add "
    "surrounding context to disambiguate. Use for targeted edits instead of rewriting the whole "
    "file.";

constexpr std::string_view kEditSchema =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"File path"},"old_string":{"type":"string","description":"Exact text to replace (must be unique in the file)"},"new_string":{"type":"string","description":"Replacement text (may be empty to delete)"}},"required":["path","old_string","new_string"]})json";

constexpr std::string_view kMultiDescription =
    "Apply a list of edits to a single file atomically: each edit runs against the result of the "
    "previous one, all in memory; the file is rewritten only if every edit succeeds. Cheaper and "
    "safer than chaining edit_file calls \u2014 a failure in step 3 leaves the file untouched "
    "instead of half-edited.";

constexpr std::string_view kMultiSchema =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"File path"},"edits":{"type":"array","minItems":1,"description":"Ordered edits. Each step sees the file as left by the previous step.","items":{"type":"object","properties":{"old_string":{"type":"string","description":"Exact text to find. Without replace_all, must match exactly once."},"new_string":{"type":"string","description":"Replacement text (empty deletes)."},"replace_all":{"type":"boolean","description":"Replace every occurrence instead of requiring uniqueness."}},"required":["old_string","new_string"]}}},"required":["path","edits"]})json";

// One entry of `edits`. An entry that is null or lacks old_string keeps the empty default, which
// PlanMultiEdit rejects when it reaches that step.
struct editStep {
  std::string OldString;
  std::string NewString;
  bool ReplaceAll = false;
};

// What a call will write: computed once, by the preview and by the run alike.
struct EditPlan {
  std::string path;
  // Its kind goes back into writeFileEncoded, so the new text is written in the encoding the old
  // text was found in.
  EncodedText before;
  std::string after;
  size_t steps = 0;
  // Counts places changed, not steps: one replace_all step over three matches adds 3.
  size_t replacements = 0;
};

// Resolves the path and, for a run (`roots` given), confines it before reading.
Result<EncodedText> ReadTarget(const std::string& path, const std::vector<std::string>* roots) {
  // Sits outside the roots test, so it holds for previews too, and comes before anything is read.
  VUSK_TRY(refuseStoredKeyFile(path));
  if (roots != nullptr) VUSK_TRY(confine(*roots, path));
  auto read = readFileEncoded(path);
  if (!read.ok()) return Error::Wrap("read " + path, std::move(read).error());
  return std::move(read).value();
}

Result<EditPlan> PlanEdit(const std::string& work_dir, const std::vector<std::string>* roots,
                          std::string_view args) {
  auto parsed = ParseArgs(args);
  if (!parsed.ok()) return InvalidArgs(parsed.error());
  std::string path_arg, old_arg, new_arg;
  if (auto s = ReadString(*parsed, "path", path_arg); !s.ok()) return InvalidArgs(s.error());
  if (auto s = ReadString(*parsed, "old_string", old_arg); !s.ok()) return InvalidArgs(s.error());
  // An absent new_string leaves new_arg empty, which deletes the match.
  if (auto s = ReadString(*parsed, "new_string", new_arg); !s.ok()) return InvalidArgs(s.error());
  if (path_arg.empty()) return Error::New("path is required");
  if (old_arg.empty()) return Error::New("old_string is required");
  EditPlan plan;
  plan.path = resolveIn(work_dir, path_arg);
  plan.before = VUSK_TRY(ReadTarget(plan.path, roots));
  // Counting and replacing below must use these returned forms, since the strings as sent may not
  // occur in a CRLF file: for the text "a\r\nb\r\n" and old_string "a\nb", the form to look for is
  // "a\r\nb".
  auto [old_text, new_text] = matchLineEndings(plan.before.text, old_arg, new_arg);
  const size_t count = CountOccurrences(plan.before.text, old_text);
  if (count == 0) return Error::New("old_string not found in " + plan.path);
  if (count > 1) {
    return Error::New("old_string is not unique in " + plan.path +
                      "; add more surrounding context");
  }
  // The count is 1 here, so find cannot return npos, which would make replace throw.
  const size_t at = plan.before.text.find(old_text);
  plan.after = plan.before.text;
  plan.after.replace(at, old_text.size(), new_text);
  plan.steps = plan.replacements = 1;
  return plan;
}

// Checks types only. Absent and null `edits` both give an empty list, and empty old_string values
// pass through; the caller rejects both and can name the step.
Result<std::vector<editStep>> ReadSteps(const json::Value& obj) {
  std::vector<editStep> steps;
  auto it = obj.find("edits");
  if (it == obj.end() || it->is_null()) return steps;
  if (!it->is_array()) return InvalidArgs(Error::New("field \"edits\" must be a list"));
  for (const json::Value& item : *it) {
    editStep step;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return InvalidArgs(Error::New("field \"edits\" must be a list of objects"));
      }
      // Declared inside the loop so that one entry's replace_all cannot carry over to a later
      // entry that omits it.
      std::optional<bool> all;
      if (auto s = ReadString(item, "old_string", step.OldString); !s.ok()) return InvalidArgs(s.error());
      if (auto s = ReadString(item, "new_string", step.NewString); !s.ok()) return InvalidArgs(s.error());
      if (auto s = ReadBool(item, "replace_all", all); !s.ok()) return InvalidArgs(s.error());
      step.ReplaceAll = all.value_or(false);
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

Result<EditPlan> PlanMultiEdit(const std::string& work_dir, const std::vector<std::string>* roots,
                               std::string_view args) {
  auto parsed = ParseArgs(args);
  if (!parsed.ok()) return InvalidArgs(parsed.error());
  std::string path_arg;
  if (auto s = ReadString(*parsed, "path", path_arg); !s.ok()) return InvalidArgs(s.error());
  std::vector<editStep> steps = VUSK_TRY(ReadSteps(*parsed));
  if (path_arg.empty()) return Error::New("path is required");
  // Covers an absent, null or zero-length `edits` alike; without it a call with no steps would go
  // on to the write and report 0 edits.
  if (steps.empty()) return Error::New("edits must not be empty");
  EditPlan plan;
  plan.path = resolveIn(work_dir, path_arg);
  plan.before = VUSK_TRY(ReadTarget(plan.path, roots));
  std::string text = plan.before.text;
  for (size_t i = 0; i < steps.size(); ++i) {
    const size_t n = i + 1;
    // Has to precede CountOccurrences, whose search would not advance past an empty needle.
    if (steps[i].OldString.empty()) {
      return Error::New(fmt::format("edit {}: old_string is required", n));
    }
    // Line endings are matched against the text as left by earlier steps, so a step that adds or
    // removes CRLF pairs can change the form chosen here.
    auto [old_text, new_text] = matchLineEndings(text, steps[i].OldString, steps[i].NewString);
    const size_t count = CountOccurrences(text, old_text);
    // Applies to replace_all too: a step that matches nothing fails the whole call.
    if (count == 0) return Error::New(fmt::format("edit {}: old_string not found", n));
    if (steps[i].ReplaceAll) {
      // Text put in is not searched again: replacing "a" with "aa" in "a a" gives "aa aa" and adds
      // 2 to the count.
      text = ReplaceAll(text, old_text, new_text);
      plan.replacements += count;
      continue;
    }
    if (count > 1) {
      return Error::New(fmt::format(
          "edit {}: old_string is not unique; add more surrounding context or set replace_all",
          n));
    }
    text.replace(text.find(old_text), old_text.size(), new_text);
    plan.replacements += 1;
  }
  plan.after = std::move(text);
  plan.steps = steps.size();
  return plan;
}

using PlanFunc = Result<EditPlan> (*)(const std::string&, const std::vector<std::string>*,
                                      std::string_view);

// One class for both tools: they differ only in their texts and their plan.
class ReplaceTool final : public tool::Tool, public tool::Previewer, public tool::Prechecker {
 public:
  ReplaceTool(bool multi, std::vector<std::string> roots, std::string work_dir)
      : multi_(multi), roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Description() const override {
    return std::string(multi_ ? kMultiDescription : kEditDescription);
  }
  std::string Name() const override { return multi_ ? "multi_edit" : "edit_file"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(multi_ ? kMultiSchema : kEditSchema); }

  // Plans afresh from the file's current content; nothing is carried over from an earlier Preview
  // or Precheck. Passing the address of roots_ keeps the confinement check on even when the list
  // is empty.
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    EditPlan plan = VUSK_TRY(plan_(work_dir_, &roots_, args));
    if (auto wrote = writeFileEncoded(ctx, roots_, plan.path, plan.after, plan.before.kind);
        !wrote.ok()) {
      return Error::Wrap("write " + plan.path, std::move(wrote).error());
    }
    if (!multi_) return "edited " + plan.path;
    return fmt::format("multi_edit {}: {} edits applied ({} total replacements)", plan.path,
                       plan.steps, plan.replacements);
  }

  // Builds the whole plan, file read included, though it uses only the resolved path. The
  // read-first question is thus asked just for calls whose edits match.
  Status Precheck(const tool::CallContext& ctx, std::string_view args) const override {
    auto plan = plan_(work_dir_, &roots_, args);
    return plan.ok() ? checkReadFirst(ctx, roots_, plan->path) : Ok();  // the call itself reports bad arguments
  }

  Result<diff::Change> Preview(std::string_view args) const override {
    // Previews are not confined: a call the run will refuse may still show what it asks for.
    EditPlan plan = VUSK_TRY(plan_(work_dir_, nullptr, args));
    // The kind is fixed because a plan needs an existing file to read: both planners fail when it
    // is missing. The diff compares decoded texts, not the bytes on disk.
    return diff::Build(plan.path, plan.before.text, plan.after, diff::kKindModify);
  }

 private:
  bool multi_;
  // Its initializer reads multi_, and members are initialised in declaration order, so multi_ must
  // stay declared above it.
  PlanFunc plan_ = multi_ ? &PlanMultiEdit : &PlanEdit;
  std::vector<std::string> roots_;
  std::string work_dir_;
};

}  // namespace

tool::ToolPtr NewEditFile() { return MakeEditFile({}, {}); }

tool::ToolPtr MakeEditFile(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<ReplaceTool>(false, std::move(roots), std::move(workDir));
}

tool::ToolPtr NewMultiEdit() { return MakeMultiEdit({}, {}); }

tool::ToolPtr MakeMultiEdit(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<ReplaceTool>(true, std::move(roots), std::move(workDir));
}

// The tool gets its own copy of roots, so later changes to the caller's list do not reach it.
tool::ToolPtr BindEditFile(const Workspace& ws, const std::vector<std::string>& roots) {
  return MakeEditFile(roots, ws.Dir);
}

tool::ToolPtr BindMultiEdit(const Workspace& ws, const std::vector<std::string>& roots) {
  return MakeMultiEdit(roots, ws.Dir);
}

}  // namespace vusk::builtin

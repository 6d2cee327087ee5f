#include "internal/tool/builtin/todo_write.h"

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/evidence/ledger.h"
#include "internal/tool/builtin/args.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kDescription =
    "Record and update a structured task list for the current work. Send the COMPLETE list "
    "every call \u2014 it replaces the previous one. Use it to plan multi-step work and show "
    "progress: keep exactly one item in_progress at a time, and flip an item to completed the "
    "moment it's done (don't batch completions). Skip it for trivial single-step tasks. The list "
    "is two-level: a `level` 0 item is a PHASE (a milestone) and the `level` 1 items after it "
    "are its concrete sub-steps; omit `level` (0) for a flat list. Each item has `content` "
    "(imperative, e.g. \"Add the parser\"), `status` (pending|in_progress|completed), "
    "`activeForm` (present-continuous shown while in progress, e.g. \"Adding the parser\"), and "
    "optional `level` (0 phase | 1 sub-step).";

constexpr std::string_view kSchema = R"({"type":"object","properties":{"todos":{"type":"array","description":"The complete task list, in order. Replaces any previous list.","items":{"type":"object","properties":{"content":{"type":"string","description":"Imperative description of the task."},"status":{"type":"string","enum":["pending","in_progress","completed"],"description":"Task state. Keep at most one in_progress."},"activeForm":{"type":"string","description":"Present-continuous form shown while the task is in progress (e.g. \"Running tests\")."},"level":{"type":"integer","enum":[0,1],"description":"Nesting level: 0 = phase/milestone, 1 = a sub-step of the phase above it. Omit for a flat list."}},"required":["content","status"]}}},"required":["todos"]})";

constexpr std::string_view kSignOffSuffix =
    "; sign each finished item off with complete_step first, then re-send this todo_write";

class TodoWrite final : public tool::Tool {
 public:
  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "todo_write"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    auto parsed = ParseArgs(args);
    if (!parsed.ok()) return InvalidArgs(parsed.error());
    std::vector<evidence::TodoItem> todos;
    if (auto it = parsed->find("todos"); it != parsed->end()) {
      auto list = evidence::TodosFromJSON(*it);
      if (!list.ok()) return InvalidArgs(list.error());
      todos = std::move(list).value();
    }
    int completed = 0, in_progress = 0, pending = 0;
    for (size_t i = 0; i < todos.size(); ++i) {
      const evidence::TodoItem& item = todos[i];
      const size_t n = i + 1;
      if (item.Content.empty()) return Error::New(fmt::format("todo {}: content is required", n));
      if (item.Level != 0 && item.Level != 1) {
        return Error::New(fmt::format("todo {}: invalid level {} (want 0 phase | 1 sub-step)", n,
                                      item.Level));
      }
      if (item.Status.empty() || item.Status == "pending") {
        ++pending;
      } else if (item.Status == "in_progress") {
        ++in_progress;
      } else if (item.Status == "completed") {
        ++completed;
      } else {
        return Error::New(fmt::format(
            "todo {}: invalid status {} (want pending|in_progress|completed)", n,
            Quote(item.Status)));
      }
    }
    if (ctx.ledger) {
      auto [unverified, has_baseline] = ctx.ledger->UnverifiedCompletedTodos(todos);
      if (has_baseline && unverified.size() == 1) {
        return Error::New(fmt::format(
            "todo {} {} is newly completed but has no matching successful complete_step receipt "
            "in this turn{}",
            unverified[0].Index, Quote(unverified[0].Content), kSignOffSuffix));
      }
      if (has_baseline && unverified.size() > 1) {
        return Error::New(fmt::format(
            "{} todos are newly completed but have no matching successful complete_step "
            "receipts in this turn{}",
            unverified.size(), kSignOffSuffix));
      }
    }
    return fmt::format(
        "Todos updated: {} total \u2014 {} completed, {} in progress, {} pending.", todos.size(),
        completed, in_progress, pending);
  }
};

}  // namespace

tool::ToolPtr NewTodoWrite() { return std::make_shared<TodoWrite>(); }

}  // namespace vusk::builtin

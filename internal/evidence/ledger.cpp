/*
 * Builds receipts from tool calls and answers, from them, which commands ran, which paths were
 * touched and which to-do steps were signed off. ReceiptFromToolCall reads a call's JSON
 * arguments, Ledger::Record normalises and appends the result, and the queries scan that list
 * under mu_. Background shell jobs sit in a separate map by job id, and RunCommandsLocked merges
 * them with the bash receipts for the command queries. A job's place is the number of receipts at
 * its start, so places and receipt indexes share one scale. The session functions at the end apply
 * the same receipt rules to a message history, without a ledger.
 */
#include "internal/evidence/ledger.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/tool/mutation.h"

namespace vusk::evidence {
namespace {

constexpr std::string_view kBash = "bash";
constexpr std::string_view kTodoWrite = "todo_write";
constexpr std::string_view kCompleteStep = "complete_step";
constexpr std::string_view kFillPleading = "fill_pleading_template";
constexpr std::string_view kKnowledgeBaseSave = "knowledge_base_save";
constexpr std::string_view kKnowledgeBaseDelete = "knowledge_base_delete";

// The size test has to come first: for a shorter text the subtraction would wrap around and substr
// would throw std::out_of_range.
bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Named path arguments, in the order they are taken. "output_path" is where generated documents
// go, so that such a write is as provable as an edit.
constexpr std::string_view kPathKeys[] = {"path",        "file_path",        "notebook_path",
                                          "source_path", "destination_path", "output_path"};
constexpr std::string_view kPathListKeys[] = {"paths", "file_paths"};

// These names count as reads whatever the tool declares about itself. PathsProvenInSession depends
// on that, because it passes read_only as false for every call.
bool IsNamedReader(std::string_view name) {
  return name == "ls" || name == "grep" || name == "read_file";
}

// A missing key, a value that is not a string and a blank string all give "", so callers cannot
// tell them apart.
std::string StringField(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(TrimSpace(it->get_ref<const std::string&>()));
}

std::vector<std::string> StringListField(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const json::Value& v : *it) {
    // One element that is not a string discards the whole list: ["a", 1, "b"] gives nothing, not a
    // and b.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A set, so that a path given twice needs proving once and callers can erase proven paths until
// nothing is left.
std::set<std::string> WantedSet(const std::vector<std::string>& paths) {
  std::vector<std::string> n = NormalizePaths(paths);
  return std::set<std::string>(n.begin(), n.end());
}

// Commands may spell a path with backslashes or capitals; in this form "cat docs\a.md" contains
// "docs/a.md".
std::string ToLowerSlashes(std::string_view text) {
  std::string s = ToLower(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// One matching text is enough, so an item keeps its identity when only its content or only its
// active form was reworded.
bool SameTodoIdentity(const TodoItem& a, const TodoItem& b) {
  return SameStepText(a.Content, b.Content) || SameStepText(a.ActiveForm, b.ActiveForm);
}

// A successful complete_step receipt as the sign-off check needs it: the normal forms of the item
// it resolved to when it was recorded, and the position its step selects in the new list.
struct SignOff {
  bool resolved = false;
  std::string content;
  std::string active;
  int64_t rematched = 0;  // 1-based; 0 when the step selects nothing
};

// Whether `s` signs off the item at 1-based `position` whose normal forms are given.
bool SignsOff(const SignOff& s, std::string_view content, std::string_view active, int64_t position) {
  if (s.resolved) {
    // Empty forms are excluded, or two items without an active form would pass as the same item.
    if ((!content.empty() && content == s.content) || (!active.empty() && active == s.active)) return true;
    // Text that shares nothing overrules the number. A step "2" recorded for "Check the statute
    // citations" does not sign off "File the claim with the court", even though that item now
    // stands at position 2.
    if (!NormalFormsOverlap(content, s.content) && !NormalFormsOverlap(active, s.active)) return false;
  }
  // Reached by sign-offs that were never resolved and by resolved ones whose text still overlaps.
  // Positions start at 1, so a rematched value of 0 never equals one.
  return s.rematched == position;
}

}  // namespace

Receipt ReceiptFromToolCall(std::string_view tool_name, std::string_view args, bool success,
                            bool read_only, const std::vector<std::string>& written) {
  Receipt r;
  r.ToolName = std::string(tool_name);
  r.Args = std::string(args);
  r.Success = success;
  json::ReadOptions lenient;
  lenient.allow_duplicate_keys = true;
  auto parsed = json::Parse(args, lenient);
  // Arguments that do not parse are no error: the receipt keeps its name, raw text and success,
  // and the flags at the end depend only on the tool name and read_only.
  if (parsed.ok() && parsed->is_object()) {
    const json::Value& obj = *parsed;
    // A background start leaves Command empty, and RunCommandsLocked skips empty commands, so such
    // a run is counted through its job entry alone.
    if (tool_name == kBash) r.Command = ForegroundCommand(obj);
    if (tool_name == kCompleteStep) r.Step = StringField(obj, "step");
    if (tool_name == kTodoWrite) {
      auto it = obj.find("todos");
      if (it != obj.end()) {
        auto todos = TodosFromJSON(*it);
        if (todos.ok()) r.Todos = NormalizeTodos(*todos);
      }
    }
    // Single paths are taken before lists, and key order decides the result:
    // {"source_path":"a","destination_path":"b"} gives a, then b. Blank single values are dropped
    // here.
    for (std::string_view key : kPathKeys) {
      std::string p = StringField(obj, key);
      if (!p.empty()) r.Paths.push_back(std::move(p));
    }
    for (std::string_view key : kPathListKeys) {
      for (std::string& p : StringListField(obj, key)) r.Paths.push_back(std::move(p));
    }
  }
  // Reported files replace the argument paths entirely, so neither the knowledge-base nor the
  // ".docx" rule is applied to them.
  if (!written.empty()) {
    r.Paths = written;
  } else if (tool_name == kKnowledgeBaseSave || tool_name == kKnowledgeBaseDelete) {
    r.Paths.clear();
  } else if (tool_name == kFillPleading) {
    for (std::string& p : r.Paths) {
      // The comparison ignores ASCII case, so "a.DOCX" stays as it is while "a" becomes "a.docx".
      if (!EndsWith(ToLowerASCII(p), ".docx")) p += ".docx";
    }
  }
  // The mutation test comes first, so Read and Write are never both set here, even if a mutation
  // tool declares itself read-only. A call that fits neither branch keeps both flags false.
  if (tool::IsFileMutationTool(tool_name)) {
    r.Write = true;
  } else if (tool_name != kTodoWrite && tool_name != kCompleteStep &&
             (IsNamedReader(tool_name) || read_only)) {
    r.Read = true;
  }
  return r;
}

void Ledger::Reset() {
  std::lock_guard lock(mu_);
  // Both go together, because job positions count entries of receipts_. The end of a job started
  // before the reset then finds no entry.
  receipts_.clear();
  background_.clear();
}

void Ledger::Record(Receipt receipt) {
  // Normalising touches only this call's own copy, so it is done before the lock is taken.
  receipt.Command = std::string(TrimSpace(receipt.Command));
  receipt.Step = std::string(TrimSpace(receipt.Step));
  receipt.Paths = NormalizePaths(receipt.Paths);
  receipt.Todos = NormalizeTodos(receipt.Todos);
  std::lock_guard lock(mu_);
  if (receipt.ToolName == kCompleteStep && receipt.Success && !receipt.Step.empty() &&
      !receipt.TodoStep) {
    for (auto it = receipts_.rbegin(); it != receipts_.rend(); ++it) {
      if (it->ToolName != kTodoWrite || !it->Success) continue;
      TodoStepMatch m = MatchStep(receipt.Step, it->Todos);
      if (m.Found) receipt.TodoStep = std::move(m);
      // The search ends at the newest successful list even when the step did not match it; older
      // lists are not tried.
      break;
    }
  }
  receipts_.push_back(std::move(receipt));
}

std::vector<Receipt> Ledger::Receipts() const {
  std::lock_guard lock(mu_);
  return receipts_;
}

void Ledger::RecordBackgroundStart(std::string_view id, std::string_view command) {
  std::lock_guard lock(mu_);
  BackgroundRun run;
  run.command = std::string(TrimSpace(command));
  // With one receipt recorded the job gets position 1, the index its own call's receipt takes if
  // it comes next. It therefore counts as after receipt 0 but not as after receipt 1.
  run.position = static_cast<int64_t>(receipts_.size());
  // A reused id replaces the earlier run together with any end already read for it.
  background_.insert_or_assign(std::string(id), std::move(run));
}

void Ledger::RecordBackgroundEnd(std::string_view id, bool exited_zero) {
  std::lock_guard lock(mu_);
  auto it = background_.find(id);
  // The condition asks whether the optional is still empty, not whether its value is false, so the
  // first end read is final, including a non-zero one.
  if (it != background_.end() && !it->second.exited_zero) it->second.exited_zero = exited_zero;
}

// The views point into receipts_ and background_, so callers must hold mu_ until they have
// finished with the result, not just during this call.
std::vector<std::pair<int64_t, std::string_view>> Ledger::RunCommandsLocked(bool succeeded) const {
  std::vector<std::pair<int64_t, std::string_view>> out;
  for (size_t i = 0; i < receipts_.size(); ++i) {
    const Receipt& r = receipts_[i];
    if (r.ToolName == kBash && r.Success == succeeded && !r.Command.empty()) {
      out.emplace_back(static_cast<int64_t>(i), r.Command);
    }
  }
  for (const auto& [id, run] : background_) {
    // An empty optional equals neither true nor false, so a job whose end was not read appears in
    // neither the successful nor the failed runs.
    if (run.exited_zero == succeeded && !run.command.empty()) out.emplace_back(run.position, run.command);
  }
  // The map yields jobs in id order, not start order. The sort restores the order of places, and
  // being stable it keeps a receipt ahead of a job at the same place.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool Ledger::HasSuccessfulCommand(std::string_view command) const {
  // Every index and position is at least 0, so -1 lets all runs through.
  return HasSuccessfulCommandAfter(command, -1);
}

bool Ledger::HasFailedCommand(std::string_view command) const {
  std::string_view cited = TrimSpace(command);
  if (cited.empty()) return false;
  std::lock_guard lock(mu_);
  const auto runs = RunCommandsLocked(false);
  return std::any_of(runs.begin(), runs.end(),
                     [&](const auto& run) { return CommandMatches(cited, run.second); });
}

bool Ledger::HasSuccessfulCommandAfter(std::string_view command, int64_t after) const {
  std::string_view cited = TrimSpace(command);
  if (cited.empty()) return false;
  std::lock_guard lock(mu_);
  const auto runs = RunCommandsLocked(true);
  return std::any_of(runs.begin(), runs.end(), [&](const auto& run) {
    // The comparison is strict: a run at place 1 counts for `after` 0 and not for `after` 1.
    return run.first > after && CommandMatches(cited, run.second);
  });
}

std::vector<std::string> Ledger::SuccessfulCommands(int limit) const {
  std::vector<std::string> out;
  if (limit < 1) return out;
  std::lock_guard lock(mu_);
  const auto runs = RunCommandsLocked(true);
  for (auto it = runs.rbegin(); it != runs.rend() && static_cast<int>(out.size()) < limit; ++it) {
    // Copies the text, because the view must not be used once the lock is released.
    out.emplace_back(it->second);
  }
  return out;
}

std::vector<std::string> Ledger::TouchedPaths(int limit, bool written_only) const {
  std::vector<std::string> out;
  if (limit < 1) return out;
  std::set<std::string> seen;
  std::lock_guard lock(mu_);
  for (auto it = receipts_.rbegin(); it != receipts_.rend(); ++it) {
    if (!it->Success || !(it->Write || (!written_only && it->Read))) continue;
    for (const std::string& p : it->Paths) {
      // A path keeps the place of its newest appearance: a read of a and b followed by a write of
      // b and c gives b, c, a.
      if (!seen.insert(p).second) continue;
      out.push_back(p);
      if (static_cast<int>(out.size()) >= limit) return out;
    }
  }
  return out;
}

bool Ledger::HasSuccessfulBashMentioningPaths(const std::vector<std::string>& paths) const {
  std::vector<std::string> wanted = NormalizePaths(paths);
  // Without this test an empty request would pass the loop below and be reported as mentioned.
  if (wanted.empty()) return false;
  std::lock_guard lock(mu_);
  std::vector<std::string> commands;
  for (const Receipt& r : receipts_) {
    // Only receipts are searched; the commands held in background_ are not consulted.
    if (r.ToolName == kBash && r.Success) commands.push_back(ToLowerSlashes(r.Command));
  }
  for (const std::string& p : wanted) {
    std::string needle = ToLower(p);
    // Plain substring search. Each path may be found in a different command.
    bool found = std::any_of(commands.begin(), commands.end(), [&](const std::string& c) {
      return c.find(needle) != std::string::npos;
    });
    if (!found) return false;
  }
  return true;
}

bool Ledger::HasSuccessfulPaths(const std::vector<std::string>& paths, bool written_only) const {
  std::set<std::string> wanted = WantedSet(paths);
  if (wanted.empty()) return false;
  std::lock_guard lock(mu_);
  for (const Receipt& r : receipts_) {
    if (!r.Success || !(r.Write || (!written_only && r.Read))) continue;
    // Several receipts may prove the paths between them; erasing a path that is not wanted does
    // nothing.
    for (const std::string& p : r.Paths) wanted.erase(p);
  }
  return wanted.empty();
}

bool Ledger::HasSuccessfulWrite(const std::vector<std::string>& paths) const {
  return HasSuccessfulPaths(paths, true);
}

bool Ledger::HasSuccessfulReadOrWrite(const std::vector<std::string>& paths) const {
  return HasSuccessfulPaths(paths, false);
}

// One shared path is enough here, whereas HasSuccessfulWrite needs all of them.
std::optional<int64_t> Ledger::LatestSuccessfulWriteIndex(
    const std::vector<std::string>& paths) const {
  std::set<std::string> wanted = WantedSet(paths);
  if (wanted.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  // The test runs before the decrement, so the body sees size - 1 down to 0 and the unsigned index
  // is never used after wrapping.
  for (size_t i = receipts_.size(); i-- > 0;) {
    const Receipt& r = receipts_[i];
    if (!r.Success || !r.Write) continue;
    for (const std::string& p : r.Paths) {
      if (wanted.count(p) > 0) return static_cast<int64_t>(i);
    }
  }
  return std::nullopt;
}

// Also finds writes whose receipt names no path. The index can be passed as `after` to the queries
// that take one.
std::optional<int64_t> Ledger::LatestSuccessfulWriterIndex() const {
  std::lock_guard lock(mu_);
  for (size_t i = receipts_.size(); i-- > 0;) {
    if (receipts_[i].Success && receipts_[i].Write) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

bool Ledger::HasSuccessfulCompleteStepAfter(int64_t after) const {
  std::lock_guard lock(mu_);
  // Clamped while still signed: -7 becomes 0, whereas casting -6 to size_t would give a huge index
  // and skip every receipt.
  size_t start = static_cast<size_t>(std::max<int64_t>(after + 1, 0));
  for (size_t i = start; i < receipts_.size(); ++i) {
    if (receipts_[i].ToolName == kCompleteStep && receipts_[i].Success) return true;
  }
  return false;
}

bool Ledger::HasSuccessfulTodoWrite() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [](const Receipt& r) {
    return r.ToolName == kTodoWrite && r.Success;
  });
}

bool Ledger::HasSuccessfulTodoProgressReceipt() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [](const Receipt& r) {
    // A complete_step counts as progress, since ReceiptFromToolCall never marks it as a read.
    return r.Success && r.ToolName != kTodoWrite && !r.Read;
  });
}

bool Ledger::HasAnySuccessfulReceipt() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(),
                     [](const Receipt& r) { return r.Success; });
}

std::optional<std::vector<TodoItem>> Ledger::LatestTodos() const {
  std::lock_guard lock(mu_);
  for (auto it = receipts_.rbegin(); it != receipts_.rend(); ++it) {
    if (it->ToolName == kTodoWrite && it->Success) return it->Todos;
  }
  return std::nullopt;
}

std::optional<std::vector<TodoStepMatch>> Ledger::IncompleteLatestTodos() const {
  // LatestTodos takes mu_ itself and the mutex is not recursive, so this method must not lock it
  // around the call.
  auto todos = LatestTodos();
  if (!todos) return std::nullopt;
  return IncompleteTodos(*todos);
}

std::optional<TodoStepMatch> Ledger::MatchLatestTodoStep(std::string_view step) const {
  std::string_view t = TrimSpace(step);
  if (t.empty()) return std::nullopt;
  auto todos = LatestTodos();
  if (!todos) return std::nullopt;
  return MatchStep(t, *todos);
}

std::pair<std::vector<TodoStepMatch>, bool> Ledger::UnverifiedCompletedTodos(
    const std::vector<TodoItem>& current_in) const {
  std::vector<TodoItem> current = NormalizeTodos(current_in);
  // Works on a copy, so the lock is not held during matching. `baseline` points into this vector,
  // which must stay alive and unchanged until the end.
  std::vector<Receipt> receipts = Receipts();
  const std::vector<TodoItem>* baseline = nullptr;
  for (auto it = receipts.rbegin(); it != receipts.rend(); ++it) {
    if (it->ToolName == kTodoWrite && it->Success) {
      baseline = &it->Todos;
      break;
    }
  }
  if (baseline == nullptr) return {{}, false};
  // Normal forms are computed once per item and per sign-off, not once per pair.
  const StepMatcher matcher(current);
  std::vector<SignOff> signoffs;
  for (const Receipt& r : receipts) {
    if (r.ToolName != kCompleteStep || !r.Success || r.Step.empty()) continue;
    SignOff s;
    if (r.TodoStep && r.TodoStep->Found) {
      s.resolved = true;
      s.content = NormalizeStepText(r.TodoStep->Content);
      s.active = NormalizeStepText(r.TodoStep->ActiveForm);
    }
    // Matching again against the new list lets a sign-off count that was recorded before any list
    // existed.
    TodoStepMatch again = matcher.Match(r.Step);
    s.rematched = again.Found ? again.Index : 0;
    signoffs.push_back(std::move(s));
  }
  std::vector<TodoStepMatch> out;
  for (size_t i = 0; i < current.size(); ++i) {
    const TodoItem& item = current[i];
    if (item.Status != "completed") continue;
    // Compared by text and not by position, so an item that was already completed and has only
    // moved is not reported.
    bool already = std::any_of(baseline->begin(), baseline->end(), [&](const TodoItem& b) {
      return b.Status == "completed" && SameTodoIdentity(b, item);
    });
    if (already) continue;
    const std::string content = NormalizeStepText(item.Content);
    const std::string active = NormalizeStepText(item.ActiveForm);
    const auto position = static_cast<int64_t>(i + 1);
    bool signed_off = std::any_of(signoffs.begin(), signoffs.end(),
                                  [&](const SignOff& s) { return SignsOff(s, content, active, position); });
    if (signed_off) continue;
    out.push_back(TodoStepMatch{true, position, item.Content, "completed", item.ActiveForm});
  }
  return {std::move(out), true};
}

std::shared_ptr<Ledger> NewLedger() { return std::make_shared<Ledger>(); }

std::string ForegroundCommand(const json::Value& args) {
  if (!args.is_object()) return {};
  auto background = args.find("run_in_background");
  // Only a missing, null or false flag means foreground. Any other value, such as "yes" or 1, is
  // treated as a background start and yields no command.
  if (background != args.end() && !(background->is_boolean() && !background->get<bool>()) &&
      !background->is_null()) {
    return {};
  }
  return StringField(args, "command");
}

bool ToolResultFailed(std::string_view content) {
  std::string_view t = TrimSpace(content);
  for (std::string_view prefix : {"error:", "blocked:", "Error:", "[error", "cancelled:"}) {
    // substr cuts the length to what is there, so content shorter than the prefix simply compares
    // unequal.
    if (t.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

std::set<std::string> SuccessfulSessionCallIDs(const std::vector<provider::Message>& messages) {
  std::set<std::string> answered;
  std::set<std::string> failed;
  for (const provider::Message& m : messages) {
    if (m.Role != provider::kRoleTool || m.ToolCallID.empty()) continue;
    (ToolResultFailed(m.Content) ? failed : answered).insert(m.ToolCallID);
  }
  // Removing failures after the loop makes the order of answers irrelevant: an id with one good
  // and one failed result is left out either way.
  for (const std::string& id : failed) answered.erase(id);
  return answered;
}

bool PathsProvenInSession(const std::vector<provider::Message>& messages,
                          const std::vector<std::string>& paths, bool want_write) {
  std::set<std::string> wanted = WantedSet(paths);
  if (wanted.empty()) return false;
  std::set<std::string> succeeded = SuccessfulSessionCallIDs(messages);
  for (const provider::Message& m : messages) {
    for (const provider::ToolCall& call : m.ToolCalls) {
      if (succeeded.count(call.ID) == 0) continue;
      // The ids were filtered above, so success is passed as true. With read_only false, a call
      // outside the named readers, such as web_fetch, does not count as a read.
      Receipt r = ReceiptFromToolCall(call.Name, call.Arguments, true, false);
      if (!(r.Write || (!want_write && r.Read))) continue;
      // Normalised here because ReceiptFromToolCall leaves paths as given and no Ledger::Record
      // follows.
      for (const std::string& p : NormalizePaths(r.Paths)) wanted.erase(p);
      if (wanted.empty()) return true;
    }
  }
  return wanted.empty();
}

}  // namespace vusk::evidence

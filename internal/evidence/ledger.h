// The evidence ledger: one receipt per tool call of the current turn (which tool ran, whether it
// succeeded, the shell command, the files it read or wrote, the to-do list it wrote, the step it
// signed off). The step tools ask it whether a claim of the model is backed by something that
// really happened: `complete_step` checks every cited command, diff and file, `todo_write`
// refuses completions nobody signed off, and the agent's final-answer check asks for the
// project checks after the latest write.
//
//   auto ledger = evidence::NewLedger();                      // one per agent, Reset per turn
//   ledger->Record(evidence::ReceiptFromToolCall("bash", R"({"command":"make test"})", true, false));
//   ledger->HasSuccessfulCommand("make test");                // true
//
// A bash command started in the background proves nothing when it starts: it counts as a run of
// its command line, at the place of its start, once the model has read that it finished with
// exit status 0 (RecordBackgroundStart, then RecordBackgroundEnd from the job tools).
//
// Invariant: receipts are only appended (in the order calls finish) and removed only by Reset;
// every answer is a copy computed under the ledger's lock. Nothing here fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/evidence/matching.h"
#include "internal/evidence/verify_check.h"
#include "internal/provider/message.h"

namespace vusk::evidence {

// The record of one executed tool call.
struct Receipt {
  std::string ToolName;
  std::string Args;  // raw JSON arguments, the ledger's own copy
  bool Success = false;
  std::string Command;  // bash: the command, trimmed
  std::string Step;     // complete_step: the step, trimmed
  std::optional<TodoStepMatch> TodoStep;  // successful complete_step: the item it resolved to
  std::vector<std::string> Paths;         // named in the arguments, normalised
  bool Read = false;
  bool Write = false;
  std::vector<TodoItem> Todos;  // todo_write: the list written, normalised
};

// The outcome of one final-answer readiness decision.
struct ReadinessAudit {
  std::string Result;  // "allowed", "blocked" or "errored"
  bool Recovered = false;
  int64_t MissingProjectChecks = 0;
  int64_t IncompleteTodos = 0;
  int64_t CommandMismatchMissing = 0;
};

// The receipt of a call of `tool_name` with `args`. `read_only` is the tool's own declaration.
// A call of a file-mutation tool counts as a write of its paths; a reader or any other
// read-only tool (except todo_write and complete_step) as a read. `written` are the files the
// tool reports it writes for these arguments (tool::ReportedArtifactPaths): when given, they are
// the receipt's paths. Without them the paths come from the arguments, with the name the
// pleading tool really writes (".docx" added), and without knowledge-base paths, which are
// relative to the knowledge base and would read as workspace paths.
Receipt ReceiptFromToolCall(std::string_view tool_name, std::string_view args, bool success,
                            bool read_only, const std::vector<std::string>& written = {});

class Ledger {
 public:
  void Reset();
  // Normalises and appends. A successful complete_step without a resolved item is matched
  // against the latest successful to-do list already recorded.
  void Record(Receipt receipt);
  // A copy of the receipts, oldest first.
  std::vector<Receipt> Receipts() const;
  // Job `id` runs `command` in the background from now on (before its call's own receipt).
  void RecordBackgroundStart(std::string_view id, std::string_view command);
  // The model read that job `id` finished: with exit status 0 or not. Unknown jobs (started in
  // another turn or by another agent) and repeated reads change nothing.
  void RecordBackgroundEnd(std::string_view id, bool exited_zero);

  // A successful foreground bash receipt, or a background job read as finished with exit 0,
  // whose command backs `command` (CommandMatches).
  bool HasSuccessfulCommand(std::string_view command) const;
  // The same for a failed foreground receipt or a job read as finished non-zero.
  bool HasFailedCommand(std::string_view command) const;
  // As HasSuccessfulCommand, among receipts with an index greater than `after` and jobs started
  // after that receipt.
  bool HasSuccessfulCommandAfter(std::string_view command, int64_t after) const;
  // Commands that succeeded as HasSuccessfulCommand counts them, newest first, repeats kept, at
  // most `limit`.
  std::vector<std::string> SuccessfulCommands(int limit) const;
  // Distinct paths of successful writes (or reads and writes), newest receipt first.
  std::vector<std::string> TouchedPaths(int limit, bool written_only) const;
  // Every path, lower-cased, occurs in the command of some successful bash receipt.
  bool HasSuccessfulBashMentioningPaths(const std::vector<std::string>& paths) const;
  bool HasSuccessfulWrite(const std::vector<std::string>& paths) const;
  bool HasSuccessfulReadOrWrite(const std::vector<std::string>& paths) const;
  // Index of the latest successful write naming any of the paths.
  std::optional<int64_t> LatestSuccessfulWriteIndex(const std::vector<std::string>& paths) const;
  // Index of the latest successful write.
  std::optional<int64_t> LatestSuccessfulWriterIndex() const;
  bool HasSuccessfulCompleteStepAfter(int64_t after) const;
  bool HasSuccessfulTodoWrite() const;
  // A successful receipt that is neither a todo_write nor a read.
  bool HasSuccessfulTodoProgressReceipt() const;
  bool HasAnySuccessfulReceipt() const;
  // The list of the latest successful todo_write; nullopt when there is none.
  std::optional<std::vector<TodoItem>> LatestTodos() const;
  std::optional<std::vector<TodoStepMatch>> IncompleteLatestTodos() const;
  // The step matched against the latest successful to-do list; nullopt when there is no list
  // (or the step is blank). The match itself may have Found false.
  std::optional<TodoStepMatch> MatchLatestTodoStep(std::string_view step) const;
  // Items of `current` newly completed against the latest to-do list without a successful
  // complete_step that signs them off; the flag says whether there was such a baseline.
  std::pair<std::vector<TodoStepMatch>, bool> UnverifiedCompletedTodos(
      const std::vector<TodoItem>& current) const;

 private:
  // Every normalised path is among the paths of successful writes (or reads and writes).
  bool HasSuccessfulPaths(const std::vector<std::string>& paths, bool written_only) const;

  // A command started in the background, and what the model has read of its end.
  struct BackgroundRun {
    std::string command;
    int64_t position = 0;  // receipts_ at its start: it ran after every one of them
    std::optional<bool> exited_zero;
  };
  // Commands of successful runs with their places (a receipt's index, a job's position), in
  // the order of those places, under mu_.
  std::vector<std::pair<int64_t, std::string_view>> RunCommandsLocked(bool succeeded) const;

  mutable std::mutex mu_;  // guards receipts_ and background_
  std::vector<Receipt> receipts_;
  std::map<std::string, BackgroundRun, std::less<>> background_;
};

std::shared_ptr<Ledger> NewLedger();

// True when every normalised path is named by a successful, answered tool call of `messages`
// that counts as a write (or, without `want_write`, a read or a write); only read_file, grep and
// ls count as reads there. No usable path gives false.
bool PathsProvenInSession(const std::vector<provider::Message>& messages,
                          const std::vector<std::string>& paths, bool want_write);

// The command of a bash call's arguments that ran in the foreground, trimmed; "" for a
// background start, whose result says only that it started.
std::string ForegroundCommand(const json::Value& args);

// The result a round writes for a call it cancelled or skipped before running it.
inline constexpr std::string_view kCallNeverRanResult =
    "cancelled: context cancelled before execution";

// Whether a tool result's content reports a failure: after trimming it begins with "error:",
// "blocked:", "Error:", "[error" or "cancelled:" (a call that never ran proves nothing).
bool ToolResultFailed(std::string_view content);
// Identifiers of the tool calls of `messages` that were answered by a tool message that does
// not report a failure (a call answered as failed anywhere is left out).
std::set<std::string> SuccessfulSessionCallIDs(const std::vector<provider::Message>& messages);

}  // namespace vusk::evidence

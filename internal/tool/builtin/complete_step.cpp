#include "internal/tool/builtin/complete_step.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/evidence/ledger.h"
#include "internal/tool/builtin/args.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kDescription =
    "Record the evidence-backed completion of ONE step of an approved plan. Call it as you "
    "finish each step instead of silently moving on: it signs the step off with PROOF it is "
    "done \u2014 the verification you ran (command + result), the diff/files you changed, or a "
    "manual check. A completion with no evidence is REJECTED, so don't claim a step is done "
    "until you can show why. The host advances the task list for you when you sign off \u2014 it "
    "marks this step completed and moves the next to in_progress, so you don't need a separate "
    "todo_write to mark completions. Fields: `step` (which step \u2014 its title or number, "
    "matching the task list), `result` (what is now true/changed), `evidence` (\u22651 item, each "
    "with `kind` = verification|diff|files|manual and a `summary`, plus optional "
    "`command`/`paths`), and optional `notes`.";

constexpr std::string_view kSchema = R"({"type":"object","properties":{"step":{"type":"string","description":"Which plan step this completes — its title or number, matching the task list."},"result":{"type":"string","description":"What is now true or changed as a result of finishing this step."},"evidence":{"type":"array","minItems":1,"description":"Proof the step is done. At least one item is required.","items":{"type":"object","properties":{"kind":{"type":"string","enum":["verification","diff","files","manual"],"description":"verification = a command/test was run (command REQUIRED); diff = a concrete code change (paths REQUIRED); files = files created/edited/inspected (paths REQUIRED); manual = a manual check."},"summary":{"type":"string","description":"The evidence itself: the test result, what the diff does, or what was confirmed."},"command":{"type":"string","description":"REQUIRED for verification evidence: the command as it actually ran (e.g. \"go test ./...\") — it is checked against this session's real command history."},"paths":{"type":"array","items":{"type":"string"},"description":"REQUIRED for diff/files evidence: the files this evidence refers to, as the paths were passed to the tools that touched them."}},"required":["kind","summary"]}},"notes":{"type":"string","description":"Optional caveats, follow-ups, or anything deferred."}},"required":["step","result","evidence"]})";

// The evidence kinds a sign-off may cite.
const std::set<std::string, std::less<>>& ValidEvidenceKinds() {
  static const auto* kinds =
      new std::set<std::string, std::less<>>{"verification", "diff", "files", "manual"};
  return *kinds;
}

// Bounds that keep a refusal short.
constexpr int kHintPaths = 8;
constexpr int kHintCommands = 5;
constexpr size_t kHintItemBytes = 80;
constexpr size_t kInventoryTodos = 12;
constexpr size_t kInventoryContentRunes = 60;

struct StepEvidence {
  std::string Kind;
  std::string Summary;
  std::string Command;
  std::vector<std::string> Paths;
};

struct StepArgs {
  std::string Step;
  std::string Result;
  std::vector<StepEvidence> Evidence;
  std::string Notes;
};

Result<StepArgs> DecodeArgs(std::string_view raw) {
  json::Value obj = VUSK_TRY(ParseArgs(raw));
  StepArgs a;
  VUSK_TRY(ReadString(obj, "step", a.Step));
  VUSK_TRY(ReadString(obj, "result", a.Result));
  VUSK_TRY(ReadString(obj, "notes", a.Notes));
  if (auto it = obj.find("evidence"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("field \"evidence\" must be a list");
    for (const json::Value& v : *it) {
      StepEvidence e;
      if (!v.is_null()) {
        if (!v.is_object()) return Error::New("evidence items must be objects");
        VUSK_TRY(ReadString(v, "kind", e.Kind));
        VUSK_TRY(ReadString(v, "summary", e.Summary));
        VUSK_TRY(ReadString(v, "command", e.Command));
        VUSK_TRY(ReadStringList(v, "paths", e.Paths));
      }
      a.Evidence.push_back(std::move(e));
    }
  }
  return a;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(items[i]);
  }
  return out + "]";
}

std::string receiptHint(std::string_view label, std::vector<std::string> items) {
  if (items.empty()) return {};
  for (std::string& item : items) {
    if (item.size() > kHintItemBytes) item = item.substr(0, kHintItemBytes) + "\u2026";
  }
  return fmt::format("; {}: {} \u2014 cite one as it actually ran, or run the check now", label,
                     QuoteList(items));
}

std::string firstWord(std::string_view text) {
  size_t end = text.find_first_of(" \t\n");
  return std::string(text.substr(0, end));
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The command a recorded call stands for: a shell call's command, otherwise the tool's name
// with its path argument.
std::string extractCommandFromCall(const provider::ToolCall& call) {
  auto parsed = ParseArgs(call.Arguments);
  if (call.Name == "bash") return parsed.ok() ? evidence::ForegroundCommand(*parsed) : "";
  std::string path;
  if (!parsed.ok() || !ReadString(*parsed, "path", path).ok() || path.empty()) return call.Name;
  return call.Name + " " + path;
}

bool verifyCommandFromSession(const tool::CallContext& ctx, std::string_view cited_in) {
  if (!ctx.session_messages) return false;
  std::string_view cited = TrimSpace(cited_in);
  if (HasSuffix(cited, "...")) cited.remove_suffix(3);
  if (HasSuffix(cited, "\u2026")) cited.remove_suffix(std::string_view("\u2026").size());
  if (cited.empty()) return false;
  const std::string word = firstWord(cited);
  const std::vector<provider::Message>& messages = *ctx.session_messages;
  const std::set<std::string> succeeded = evidence::SuccessfulSessionCallIDs(messages);
  for (const provider::Message& m : messages) {
    for (const provider::ToolCall& call : m.ToolCalls) {
      if (succeeded.count(call.ID) == 0) continue;
      std::string ran = extractCommandFromCall(call);
      if (ran.empty()) continue;
      if (evidence::CommandMatches(cited, ran)) return true;
      if (!word.empty() && word != "bash" && word == call.Name) return true;
    }
  }
  return false;
}

bool verifyPathsFromSession(const tool::CallContext& ctx, const std::vector<std::string>& paths,
                            bool writes_only) {
  if (!ctx.session_messages) return false;
  return evidence::PathsProvenInSession(*ctx.session_messages, paths, writes_only);
}

struct EvidenceCounts {
  int host_verified = 0;
  int manual_unverified = 0;
};

Result<EvidenceCounts> verifyStepEvidence(const tool::CallContext& ctx,
                                          const std::vector<StepEvidence>& items) {
  EvidenceCounts counts;
  const evidence::Ledger* ledger = ctx.ledger.get();
  if (ledger == nullptr) return counts;
  for (size_t i = 0; i < items.size(); ++i) {
    const StepEvidence& e = items[i];
    const size_t n = i + 1;
    bool usable_paths = !evidence::NormalizePaths(e.Paths).empty();
    if (e.Kind == "diff") {
      if (!usable_paths) {
        return Error::New(fmt::format(
            "evidence {}: diff evidence requires paths for host verification \u2014 cite the "
            "files you changed",
            n));
      }
      if (!ledger->HasSuccessfulWrite(e.Paths) && !verifyPathsFromSession(ctx, e.Paths, true)) {
        return Error::New(fmt::format(
            "evidence {}: diff paths have no matching successful writer receipt in this turn{}", n,
            receiptHint("files written this turn", ledger->TouchedPaths(kHintPaths, true))));
      }
      ++counts.host_verified;
    } else if (e.Kind == "files") {
      if (!usable_paths) {
        return Error::New(fmt::format(
            "evidence {}: files evidence requires paths for host verification \u2014 cite the "
            "files you touched",
            n));
      }
      if (!ledger->HasSuccessfulReadOrWrite(e.Paths) &&
          !ledger->HasSuccessfulBashMentioningPaths(e.Paths) &&
          !verifyPathsFromSession(ctx, e.Paths, false)) {
        return Error::New(fmt::format(
            "evidence {}: file paths have no matching successful read/write receipt in this "
            "turn{}",
            n, receiptHint("files touched this turn", ledger->TouchedPaths(kHintPaths, false))));
      }
      ++counts.host_verified;
    } else if (e.Kind == "verification") {
      std::string command(TrimSpace(e.Command));
      if (command.empty()) {
        return Error::New(fmt::format(
            "evidence {}: verification command is required for host verification \u2014 cite "
            "the command you ran, or use kind \"manual\"",
            n));
      }
      if (!ledger->HasSuccessfulCommand(command) && !verifyCommandFromSession(ctx, command)) {
        if (ledger->HasFailedCommand(command)) {
          return Error::New(fmt::format(
              "evidence {}: verification command {} ran but exited non-zero, so it can't prove "
              "the step; if the non-zero exit is itself the expected proof (e.g. a file is "
              "gone), re-run it so it succeeds (append \"|| true\") and sign off again",
              n, Quote(command)));
        }
        return Error::New(fmt::format(
            "evidence {}: verification command {} has no matching successful bash receipt in "
            "this turn{}",
            n, Quote(command),
            receiptHint("commands run this turn", ledger->SuccessfulCommands(kHintCommands))));
      }
      ++counts.host_verified;
    } else {
      ++counts.manual_unverified;
    }
  }
  return counts;
}

std::string TruncateRunes(std::string_view text, size_t max_runes) {
  size_t pos = 0, runes = 0;
  while (pos < text.size() && runes < max_runes) {
    pos += DecodeRune(text, pos).second;
    ++runes;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\u2026";
}

std::string todoInventory(const evidence::Ledger& ledger) {
  auto todos = ledger.LatestTodos();
  if (!todos || todos->empty()) return "(no todos recorded this turn)";
  std::vector<std::string> entries;
  for (size_t i = 0; i < todos->size() && i < kInventoryTodos; ++i) {
    entries.push_back(fmt::format(
        "{}) {}", i + 1, Quote(TruncateRunes((*todos)[i].Content, kInventoryContentRunes))));
  }
  if (todos->size() > kInventoryTodos) {
    entries.push_back(fmt::format("\u2026 {} more", todos->size() - kInventoryTodos));
  }
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries[i];
  }
  return out;
}

// The to-do item the step names; nullopt when no to-do list was consulted.
Result<std::optional<evidence::TodoStepMatch>> verifyTodoStep(const tool::CallContext& ctx,
                                                              std::string_view step) {
  if (!ctx.ledger) return std::optional<evidence::TodoStepMatch>();
  auto match = ctx.ledger->MatchLatestTodoStep(step);
  if (!match) return std::optional<evidence::TodoStepMatch>();
  if (!match->Found) {
    return Error::New(fmt::format(
        "step {} has no matching todo_write item in this turn; cite a todo verbatim or by "
        "number: {}",
        Quote(step), todoInventory(*ctx.ledger)));
  }
  const std::string& status = match->Status;
  if (!status.empty() && status != "pending" && status != "in_progress" &&
      status != "completed") {
    return Error::New(fmt::format(
        "step {} matches todo {} ({}) but its status is {}; complete_step requires pending, "
        "in_progress, or completed",
        Quote(step), match->Index, Quote(match->Content), Quote(status)));
  }
  return std::optional<evidence::TodoStepMatch>(*match);
}

std::string checkSource(const evidence::VerifyCheck& check) {
  std::string source(TrimSpace(check.SourcePath));
  if (source.empty()) source = "project memory";
  if (check.Line > 0) source += ":" + std::to_string(check.Line);
  return source;
}

// The ledger position of the latest successful write of any file the diff and files evidence
// cites; nullopt when none of them was written in this turn.
std::optional<int64_t> latestWriteBackedEvidenceIndex(const evidence::Ledger& ledger,
                                                      const std::vector<StepEvidence>& items) {
  std::optional<int64_t> latest;
  for (const StepEvidence& e : items) {
    if (e.Kind != "diff" && e.Kind != "files") continue;
    auto index = ledger.LatestSuccessfulWriteIndex(e.Paths);
    if (index && (!latest || *index > *latest)) latest = index;
  }
  return latest;
}

Result<size_t> verifyProjectChecks(const tool::CallContext& ctx,
                                   const std::vector<StepEvidence>& items) {
  if (ctx.project_checks.empty() || !ctx.ledger) return size_t{0};
  auto latest = latestWriteBackedEvidenceIndex(*ctx.ledger, items);
  if (!latest) return size_t{0};
  for (const evidence::VerifyCheck& check : ctx.project_checks) {
    std::string command(TrimSpace(check.Command));
    if (command.empty()) continue;
    if (!ctx.ledger->HasSuccessfulCommandAfter(command, *latest)) {
      return Error::New(fmt::format(
          "project check {} from {} has no matching successful bash receipt after the latest "
          "matching write in this turn",
          Quote(command), checkSource(check)));
    }
  }
  return ctx.project_checks.size();
}

class CompleteStep final : public tool::Tool {
 public:
  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "complete_step"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    auto decoded = DecodeArgs(raw);
    if (!decoded.ok()) return InvalidArgs(decoded.error());
    const StepArgs& args = *decoded;
    const std::string step(TrimSpace(args.Step));
    if (step.empty()) {
      return Error::New("step is required \u2014 name the plan step you are completing");
    }
    if (TrimSpace(args.Result).empty()) {
      return Error::New(
          "result is required \u2014 state what is now true after finishing this step");
    }
    if (args.Evidence.empty()) {
      return Error::New(
          "at least one evidence item is required \u2014 don't mark a step complete without "
          "showing why it's done (run a check, cite the diff, or confirm manually)");
    }
    std::string kinds;
    for (size_t i = 0; i < args.Evidence.size(); ++i) {
      const StepEvidence& e = args.Evidence[i];
      if (ValidEvidenceKinds().count(e.Kind) == 0) {
        return Error::New(fmt::format(
            "evidence {}: invalid kind {} (want verification|diff|files|manual)", i + 1,
            Quote(e.Kind)));
      }
      if (TrimSpace(e.Summary).empty()) {
        return Error::New(fmt::format(
            "evidence {}: summary is required \u2014 the evidence is the summary, not just its "
            "kind",
            i + 1));
      }
      if (i > 0) kinds += ", ";
      kinds += e.Kind;
    }
    EvidenceCounts counts = VUSK_TRY(verifyStepEvidence(ctx, args.Evidence));
    std::optional<evidence::TodoStepMatch> todo = VUSK_TRY(verifyTodoStep(ctx, step));
    size_t checks = VUSK_TRY(verifyProjectChecks(ctx, args.Evidence));

    std::string parts;
    if (ctx.ledger) {
      parts += fmt::format(" Host evidence: host-verified {}, manual/unverified {}.",
                           counts.host_verified, counts.manual_unverified);
    }
    if (todo) parts += fmt::format(" Todo step: todo-matched {}.", todo->Index);
    if (checks > 0) parts += fmt::format(" Project checks: project checks {}.", checks);
    return fmt::format(
        "Step {} signed off with {} evidence item(s) [{}].{} The host advanced the task list; "
        "continue with the next step.",
        Quote(args.Step), args.Evidence.size(), kinds, parts);
  }
};

}  // namespace

tool::ToolPtr NewCompleteStep() { return std::make_shared<CompleteStep>(); }

}  // namespace vusk::builtin

#include "internal/agent/readiness.h"

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::agent {
namespace {

std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

std::string FinalReadinessIncompleteTodos(const std::vector<evidence::TodoStepMatch>& items) {
  std::string parts;
  for (const auto& item : items) {
    std::string label(TrimSpace(item.Content));
    if (label.empty()) label = fmt::format("todo {}", item.Index);
    if (!parts.empty()) parts += ", ";
    parts += label + ": " + item.Status;
  }
  return "latest successful todo_write still has incomplete items: " + parts;
}

std::string FinalReadinessCheckSource(const evidence::VerifyCheck& check) {
  std::string source(TrimSpace(check.SourcePath));
  if (source.empty()) source = "project memory";
  if (check.Line > 0) return fmt::format("{}:{}", source, check.Line);
  return source;
}

std::string EmptyFinalNotice(std::string_view provider_name, const std::optional<provider::Usage>& usage,
                             std::string_view reasoning) {
  std::string finish = usage && !usage->FinishReason.empty() ? usage->FinishReason : "unknown";
  int64_t chars = 0;
  // The second value of DecodeRune is used as a byte length, so pos moves by whole characters:
  // three CJK characters of three bytes each give chars = 3, not 9.
  for (size_t pos = 0; pos < reasoning.size(); ++chars) pos += static_cast<size_t>(DecodeRune(reasoning, pos).second);
  return fmt::format("empty final answer blocked: {} returned no visible answer text (finish={}, reasoning={} chars); retrying",
                     provider_name, finish, chars);
}

// The todo part judges the latest list of the turn (or, when the turn wrote none but did
// something, the canonical one) once the turn made progress; the check part asks for a
// successful run of every project check after the latest write.
ReadinessResult Agent::FinalReadinessCheck() const {
  ReadinessResult out;
  if (!evidence_) return out;
  std::vector<std::string> problems;
  if (!plan_mode_.load()) {
    auto items = evidence_->IncompleteLatestTodos();
    // An unset result triggers the fallback; an empty one, with nothing left open, does not.
    if (!items && evidence_->HasAnySuccessfulReceipt()) items = IncompleteCanonicalTodos();
    if (items && !items->empty() && evidence_->HasSuccessfulTodoProgressReceipt()) {
      out.applies = true;
      out.incompleteTodos = static_cast<int64_t>(items->size());
      problems.push_back(FinalReadinessIncompleteTodos(*items));
    }
  }
  auto writer = evidence_->LatestSuccessfulWriterIndex();
  if (!writer) {
    out.reason = JoinProblems(problems);
    return out;
  }
  if (project_checks_.empty() && !evidence_->HasSuccessfulTodoWrite() && problems.empty()) return {};
  out.applies = true;
  for (const auto& check : project_checks_) {
    std::string_view command = TrimSpace(check.Command);
    if (command.empty()) continue;
    // Position matters, not mere presence: a run before the latest write leaves the check open.
    if (evidence_->HasSuccessfulCommandAfter(command, *writer)) continue;
    problems.push_back(fmt::format("run {} from {} after the latest write", Quote(command),
                                   FinalReadinessCheckSource(check)));
    ++out.missingProjectChecks;
  }
  out.reason = JoinProblems(problems);
  return out;
}

std::string Agent::GoalReadinessFailure() const { return FinalReadinessCheck().reason; }

}  // namespace vusk::agent

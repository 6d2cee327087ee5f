// The goal machine, its markers and its state file.
#include "internal/control/goals.h"

#include <utf8proc.h>

#include <array>

#include "internal/agent/reasoning_language.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"

namespace vusk::control {
namespace {

constexpr std::string_view kSelfCheckPrompt =
    "The agent signaled goal completion and all tasks are marked done. Before finalizing, perform a brief "
    "quality self-check:\n"
    "1. Verify any changed files compile or parse correctly\n"
    "2. Run the relevant tests if applicable\n"
    "3. Confirm the original requirements are met\n"
    "If everything checks out, signal [goal:complete]. If issues are found, fix them and signal [goal:complete] "
    "when done.";
constexpr std::string_view kNoToolsPrompt =
    "No tool calls in recent turns. Either make progress with tools or signal [goal:blocked:<reason>].";
constexpr std::string_view kLimitText = "goal continuation limit reached";

std::vector<int32_t> Runes(std::string_view s) {
  std::vector<int32_t> out;
  for (size_t pos = 0; pos < s.size();) {
    auto [r, n] = DecodeRune(s, pos);
    out.push_back(r < 0 ? 0xFFFD : r);
    pos += static_cast<size_t>(n);
  }
  return out;
}

std::string FromRunes(const std::vector<int32_t>& runes, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) AppendRune(out, runes[i]);
  return out;
}

std::string Collapse(std::string_view text) {
  std::string out;
  for (auto w : SplitFields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool IsStripRune(int32_t r) {
  static constexpr std::array<int32_t, 25> kSet = {' ',    '\t',   '\r', '\n',   ':',    0xFF1A, ',',
                                                   0xFF0C, '.',    0x3002, ';',  0xFF1B, '!',    0xFF01,
                                                   '?',    0xFF1F, '-',    0x2014, '_',  '[',    ']',
                                                   '(',    ')',    0xFF08, 0xFF09};
  for (int32_t s : kSet) {
    if (s == r) return true;
  }
  return false;
}

}  // namespace

std::optional<GoalMarker> ParseGoalStatusMarker(std::string_view text) {
  std::string_view line;
  size_t end = text.size();
  while (true) {
    const size_t nl = text.rfind('\n', end == 0 ? 0 : end - 1);
    const size_t start = (nl == std::string_view::npos || end == 0) ? 0 : nl + 1;
    std::string_view cand = TrimSpace(text.substr(start, end - start));
    if (!cand.empty()) {
      line = cand;
      break;
    }
    if (start == 0) return std::nullopt;
    end = start - 1;
  }
  // One matcher for the goal machine and the display, so a marker that counts is never shown.
  const std::optional<agent::GoalMarker> marker = agent::ParseGoalMarker(line);
  if (!marker) return std::nullopt;
  switch (marker->kind) {
    case agent::GoalMarker::kComplete:
      return GoalMarker{"complete", ""};
    case agent::GoalMarker::kContinue:
      return GoalMarker{"running", ""};
    case agent::GoalMarker::kBlocked:
      return GoalMarker{"blocked", std::string(TrimSpace(marker->reason))};
  }
  return std::nullopt;
}

std::string CleanGoalBlockReason(std::string_view reason) {
  auto runes = Runes(TrimSpace(reason));
  size_t from = 0, to = runes.size();
  while (from < to && IsStripRune(runes[from])) ++from;
  while (to > from && IsStripRune(runes[to - 1])) --to;
  return FromRunes(runes, from, to);
}

std::string NormalizeGoalBlockReason(std::string_view reason) {
  const std::string lower = ToLower(CleanGoalBlockReason(reason));
  std::string out;
  bool gap = false;
  for (int32_t r : Runes(lower)) {
    const auto cat = utf8proc_category(r);
    const bool keep = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) || cat == UTF8PROC_CATEGORY_ND;
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    AppendRune(out, r);
  }
  return out;
}

bool SameGoalBlock(std::string_view a, std::string_view b) {
  return NormalizeGoalBlockReason(a) == NormalizeGoalBlockReason(b);
}

std::string ShortGoalForNotice(std::string_view goal) {
  const std::string text = Collapse(goal);
  auto runes = Runes(text);
  if (runes.size() <= 160) return text;
  return FromRunes(runes, 0, 160) + "...";
}

std::string FormatIncompleteTodos(const std::vector<evidence::TodoItem>& todos, std::string_view readiness) {
  std::vector<std::string> parts;
  std::string open;
  for (const auto& t : todos) {
    std::string status(TrimSpace(t.Status));
    if (status == "completed") continue;
    if (status.empty()) status = "pending";
    open += "\n  - " + t.Content + " (" + status + ")";
  }
  if (!open.empty()) parts.push_back("the following tasks are still incomplete:" + open);
  if (!readiness.empty()) parts.emplace_back(readiness);
  if (parts.empty()) return "";
  std::string out = "Goal signaled complete but issues remain:\n";
  for (const auto& p : parts) out += "- " + p + "\n";
  return out + "Fix or use todo_write/complete_step to mark done, then [goal:complete] again.";
}

bool GoalMachine::ActiveLocked() const { return !TrimSpace(goal_).empty() && status_ == "running"; }

bool GoalMachine::Set(std::string_view goal, GoalResearchMode mode) {
  std::lock_guard lock(mu_);
  const std::string g(TrimSpace(goal));
  if (!g.empty() && g == goal_ && status_ == "running" && mode == mode_) return false;
  turns_ = blocks_ = intercepts_ = idle_turns_ = 0;
  block_.clear();
  intercept_.clear();
  self_check_done_ = strict_ = false;
  if (g.empty()) {
    goal_.clear();
    status_ = "stopped";
    mode_ = GoalResearchMode::Auto;
  } else {
    goal_ = g;
    status_ = "running";
    mode_ = mode;
  }
  return true;
}

bool GoalMachine::SetStrict(bool strict) {
  std::lock_guard lock(mu_);
  strict_ = strict;
  return true;
}

bool GoalMachine::Stop(std::string_view status) {
  std::lock_guard lock(mu_);
  if (ActiveLocked()) status_ = std::string(status);
  intercept_.clear();
  intercepts_ = idle_turns_ = 0;
  self_check_done_ = false;
  return true;
}

std::optional<std::string> GoalMachine::TakeIntercept() {
  std::lock_guard lock(mu_);
  if (intercept_.empty()) return std::nullopt;
  return std::exchange(intercept_, {});
}

GoalAdvanceResult GoalMachine::Advance(const GoalAdvanceInput& in) {
  std::lock_guard lock(mu_);
  GoalAdvanceResult out;
  if (!ActiveLocked()) return out;
  ++turns_;
  if (in.status == "complete") {
    const std::string open = FormatIncompleteTodos(in.todos, in.readiness);
    if (!open.empty() && (strict_ || intercepts_ == 0)) {
      intercept_ = open;
      ++intercepts_;
    } else if (!strict_ || self_check_done_) {
      goal_.clear();
      status_ = "complete";
      blocks_ = intercepts_ = idle_turns_ = 0;
      block_.clear();
      intercept_.clear();
      self_check_done_ = false;
      out.notice = "goal complete";
    } else {
      self_check_done_ = true;
      intercept_ = std::string(kSelfCheckPrompt);
    }
  } else if (in.status == "blocked") {
    std::string reason = CleanGoalBlockReason(in.reason);
    if (reason.empty()) reason = "blocked";
    if (!block_.empty() && SameGoalBlock(block_, reason)) {
      ++blocks_;
    } else {
      blocks_ = 1;
      block_ = reason;
    }
    if (blocks_ >= kGoalBlockRepeats) {
      status_ = "blocked";
      out.notice = "goal blocked: " + reason;
    }
  } else {
    blocks_ = intercepts_ = idle_turns_ = 0;
    block_.clear();
    self_check_done_ = false;
  }
  if (out.notice.empty() && intercept_.empty()) {
    if (in.tool_called) {
      idle_turns_ = 0;
    } else if (++idle_turns_ >= kMaxGoalIdleTurns) {
      idle_turns_ = 0;
      intercept_ = std::string(kNoToolsPrompt);
    }
  }
  if (out.notice.empty() && turns_ >= kMaxGoalAutoTurns) {
    status_ = "blocked";
    block_ = std::string(kLimitText);
    self_check_done_ = false;
    intercept_.clear();
    intercepts_ = idle_turns_ = 0;
    out.notice = std::string(kLimitText);
  }
  out.cont = out.notice.empty();
  out.write = !out.notice.empty();
  return out;
}

std::string GoalMachine::Goal() const {
  std::lock_guard lock(mu_);
  return goal_;
}
GoalResearchMode GoalMachine::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}
bool GoalMachine::Active() const {
  std::lock_guard lock(mu_);
  return ActiveLocked();
}
std::string GoalMachine::StatusForDisplay() const {
  std::lock_guard lock(mu_);
  return status_.empty() ? "stopped" : status_;
}

std::string GoalMachine::StateJSON(const std::vector<evidence::TodoItem>& todos) const {
  std::lock_guard lock(mu_);
  json::Value v = json::Value::object();
  if (!goal_.empty()) v["goal"] = goal_;
  if (!status_.empty()) v["status"] = status_;
  if (mode_ != GoalResearchMode::Auto) v["researchMode"] = static_cast<int>(mode_);
  if (turns_) v["turns"] = turns_;
  if (blocks_) v["blocks"] = blocks_;
  if (!block_.empty()) v["block"] = block_;
  if (strict_) v["strict"] = true;
  if (!todos.empty()) {
    json::Value list = json::Value::array();
    for (const auto& t : todos) {
      json::Value item = json::Value::object();
      item["content"] = t.Content;
      item["status"] = t.Status;
      if (!t.ActiveForm.empty()) item["activeForm"] = t.ActiveForm;
      if (t.Level) item["level"] = t.Level;
      list.push_back(std::move(item));
    }
    v["todos"] = std::move(list);
  }
  return v.dump();
}

std::string GoalStatePath(std::string_view session_path) {
  if (TrimSpace(session_path).empty()) return "";
  std::string stem(session_path);
  if (stem.ends_with(".jsonl")) stem.resize(stem.size() - 6);
  return stem + ".goal-state.json";
}

void WriteGoalState(const std::string& path, const std::string& data) {
  if (path.empty() || data.empty()) return;
  static std::mutex write_mu;
  std::lock_guard lock(write_mu);
  if (Status st = fileutil::AtomicWriteFile(path, data, 0600); !st.ok()) {
    log::Warn("controller", "write goal state", {{"err", st.error().Text()}});
  }
}

}  // namespace vusk::control

// The auto-plan heuristics and classifier decoding, plan todo lists, and the controller's
// plan operations (seeding and finishing an approved plan's todo list, the auto-plan gate).
#include "internal/control/plan_control.h"

#include <re2/re2.h>

#include <array>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/control/compose.h"
#include "internal/control/controller.h"
#include "internal/sessionfile/transient_blocks.h"

namespace vusk::control {
namespace {

constexpr std::array<std::string_view, 24> kComplexIntent = {
    "implement", "add support", "refactor", "migrate", "redesign", "end-to-end", "e2e", "wire up",
    "integration", "fix the issue", "build a", "实现", "新增", "支持", "重构", "迁移", "改造", "端到端",
    "联调", "接入", "修复这个问题", "修一下这个问题", "补齐", "设计"};
constexpr std::array<std::string_view, 23> kLowRiskWork = {
    "fix", "update", "remove", "delete", "edit", "write", "create", "add ", "repair", "patch", "run ", "build",
    "修改", "修复", "更新", "删除", "移除", "编辑", "写入", "创建", "新增", "运行", "构建"};
constexpr std::array<std::string_view, 21> kMultiSurface = {
    "multiple files", "several files", "across", "frontend", "backend", "config", "tests", "docs", "ui", "api",
    "database", "schema", "多个文件", "多处", "前端", "后端", "配置", "测试", "文档", "接口", "数据库"};
constexpr std::array<std::string_view, 11> kDocsAndIssue = {
    "prd", "issue", "requirements", "spec", "proposal", "roadmap", "需求", "产品文档", "接口文档", "方案", "规划"};
constexpr std::array<std::string_view, 29> kShortReplies = {
    "ok", "okay", "yes", "y", "no", "n", "sure", "go ahead", "proceed", "continue", "next", "sounds good", "好",
    "好的", "可以", "行", "嗯", "对", "是", "确认", "同意", "继续", "继续吧", "下一步", "开始", "开始吧", "执行",
    "就这样", "没问题"};
constexpr std::array<std::string_view, 7> kShortReplyPrefixes = {"继续", "执行", "开始", "下一步",
                                                                 "go ahead", "proceed", "continue"};
constexpr std::array<std::string_view, 47> kQuestionOpenings = {
    "what ", "why ", "how ", "who ", "where ", "when ", "which ", "whose ", "whom ", "explain ", "describe ",
    "tell ", "show ", "list ", "summarize ", "summarise ", "compare ", "difference ", "is ", "are ", "can ",
    "could ", "do ", "does ", "did ", "should ", "would ", "will ", "run ", "what's", "解释", "说明", "怎么看",
    "查一下", "运行", "介绍一下", "说一下", "帮我看", "帮我查", "是什么", "有没有", "能不能", "可以吗", "对吗",
    "是不是", "请问", "whats"};

// Plain substring search with no word boundaries, which is why the trailing space in "add " and
// "run " matters: it keeps "address" and "runtime" from matching. The search is case-sensitive and
// the English terms are in lower case, so callers pass lower-cased text.
template <typename List>
bool ContainsAnyTerm(std::string_view text, const List& terms) {
  for (std::string_view t : terms) {
    if (text.find(t) != std::string_view::npos) return true;
  }
  return false;
}

// Counts characters and not bytes. Common Chinese characters take three bytes each in UTF-8, so
// byte lengths would make the limits of 16 and 160 far tighter for Chinese than for English.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); ++n) pos += static_cast<size_t>(DecodeRune(s, pos).second);
  return n;
}

size_t CountOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

const RE2& NumberedList() {
  static const RE2 re(R"((?m)^\s*(?:[-*]|\d+[.)])\s+\S)");
  return re;
}
const RE2& DirectOption() {
  static const RE2 re(R"((?i)^\s*(?:\d+|[a-z])\s*[.)、。]?\s*$)");
  return re;
}
// Matches only when the entire reply picks an option, as "选方案二" does: the verb 选, the optional 方案,
// then the number 二.
const RE2& PrefixedOption() {
  static const RE2 re(
      R"((?i)^\s*(?:选|选择|就|用|按|走|执行|choose|pick|use|option|choice|方案)\s*(?:第\s*)?(?:方案|选项|option|choice)?\s*(?:\d+|[一二三四五六七八九十]|[a-z])\s*(?:个|号|项|种|条|方案|option|choice)?\s*[.)、。!！?？]?\s*$)");
  return re;
}

bool ExcludedFromPlanning(std::string_view text) {
  return text.empty() || text.starts_with("/") || text.starts_with(kPlanModePrefix) ||
         IsSyntheticUserMessage(text) || IsContextDependentShortReply(text);
}

// One plan line as a todo: (content, level) when it is a list item.
std::optional<PlanTodo> ListItem(std::string_view line) {
  // A space counts as one column and a tab as four. From two columns on an item is level 1, and
  // deeper nesting is not told apart. A heading such as "## 1. Scope" is level 0 whatever its
  // indent, but it still needs a list marker after the hashes to count as a step.
  size_t width = 0, at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) width += line[at++] == '\t' ? 4 : 1;
  std::string_view rest = line.substr(at);
  if (rest.empty()) return std::nullopt;
  bool heading = false;
  size_t hashes = 0;
  while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
  if (hashes > 0 && hashes < rest.size() && rest[hashes] == ' ') {
    heading = true;
    rest = TrimSpace(rest.substr(hashes));
  }
  if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') && rest[1] == ' ') {
    rest = rest.substr(2);
  } else {
    size_t d = 0;
    while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
    // The number needs "." or ")" and then a space, so "1.5 hours" is no step. The length is
    // tested before rest[d] and rest[d + 1] are read, which keeps both inside the line.
    if (d == 0 || d + 1 >= rest.size() || (rest[d] != '.' && rest[d] != ')') || rest[d + 1] != ' ') {
      return std::nullopt;
    }
    rest = rest.substr(d + 2);
  }
  std::string text(TrimSpace(rest));
  if (text.starts_with("[ ] ")) text = text.substr(4);
  if (text.starts_with("[x] ")) text = text.substr(4);
  std::string clean;
  // Drops backticks and pairs of asterisks, so "**Read** `a.go`" becomes "Read a.go"; a single
  // asterisk stays. An item with nothing left after this is no step.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`') continue;
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      ++i;
      continue;
    }
    clean += text[i];
  }
  clean = std::string(TrimSpace(clean));
  if (clean.empty()) return std::nullopt;
  return PlanTodo{clean, (heading || width < 2) ? 0 : 1};
}

std::string TodosToJSON(const std::vector<evidence::TodoItem>& todos) {
  json::Value list = json::Value::array();
  for (const auto& t : todos) {
    json::Value item = json::Value::object();
    item["content"] = t.Content;
    item["status"] = t.Status;
    if (t.Level) item["level"] = t.Level;
    list.push_back(std::move(item));
  }
  json::Value v = json::Value::object();
  v["todos"] = std::move(list);
  return v.dump();
}

}  // namespace

std::string NormalizeAutoPlan(std::string_view mode) {
  const std::string m = ToLowerASCII(TrimSpace(mode));
  return (m == "on" || m == "ask") ? "on" : "off";
}

// Returns the trimmed text after the block. If nothing follows it, the whole input comes back with
// the block in place, so a message made of the goal alone does not turn into an empty one.
std::string StripActiveGoalBlock(std::string_view text) {
  const size_t open = text.find("<active-goal>");
  const size_t close = text.find("</active-goal>");
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(text);
  std::string_view after = TrimSpace(text.substr(close + std::string_view("</active-goal>").size()));
  return after.empty() ? std::string(text) : std::string(after);
}

// Expects lower-cased text. A question opening is not enough by itself: "how do i fix this"
// contains "fix", so it counts as work and may still be planned.
bool IsLowRiskQuestion(std::string_view lower) {
  const std::string_view t = TrimSpace(lower);
  std::string no_apostrophe;
  for (char ch : t) {
    if (ch != '\'') no_apostrophe += ch;
  }
  bool opens = no_apostrophe.starts_with("whats");
  for (std::string_view o : kQuestionOpenings) opens = opens || t.starts_with(o);
  return opens && !ContainsAnyTerm(t, kComplexIntent) && !ContainsAnyTerm(t, kLowRiskWork);
}

// The order of the checks matters. Option picks such as "2" or "b" are settled first. Work terms
// then reject the text before the reply lists are tried, so "继续重构" is a task although it begins
// with "继续". What is left must equal a listed reply, or be at most 16 characters long and begin
// with a listed prefix.
bool IsContextDependentShortReply(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty() || t.find_first_of("\r\n") != std::string_view::npos) return false;
  if (RE2::FullMatch(t, DirectOption()) || RE2::FullMatch(t, PrefixedOption())) return true;
  const std::string lower = ToLower(t);
  if (ContainsAnyTerm(lower, kComplexIntent) || ContainsAnyTerm(lower, kLowRiskWork)) return false;
  for (std::string_view r : kShortReplies) {
    if (lower == r) return true;
  }
  if (RuneCount(lower) > 16) return false;
  for (std::string_view p : kShortReplyPrefixes) {
    if (std::string_view(lower).starts_with(p)) return true;
  }
  return false;
}

// Adds one point for each of seven signals. "Refactor the api and update docs" gets 2: one for the
// intent "refactor" and one for the surfaces, where "api" and "docs" together still count once.
// Zero stands both for excluded text and for text with no signal.
int AutoPlanScore(std::string_view input) {
  const std::string text = StripActiveGoalBlock(TrimSpace(input));
  if (ExcludedFromPlanning(text)) return 0;
  const std::string lower = ToLower(text);
  if (IsLowRiskQuestion(lower)) return 0;
  int score = 0;
  score += CountOf(text, "\n") >= 2;
  score += RE2::PartialMatch(text, NumberedList());
  score += RuneCount(text) >= 160;
  score += ContainsAnyTerm(lower, kComplexIntent);
  score += ContainsAnyTerm(lower, kMultiSurface);
  score += ContainsAnyTerm(lower, kDocsAndIssue);
  const size_t files = CountOf(lower, ".go") + CountOf(lower, ".ts") + CountOf(lower, ".tsx") + CountOf(lower, ".js");
  score += CountOf(text, "@") >= 2 || files >= 2;
  return score;
}

// Uses no score: whatever is neither excluded nor a low-risk question warrants the planner, so a
// short task that scores 0 in AutoPlanScore can still pass here.
bool TaskWarrantsPlanner(std::string_view input) {
  const std::string text = StripActiveGoalBlock(TrimSpace(sessionfile::StripTransientUserBlocks(input)));
  if (ExcludedFromPlanning(text)) return false;
  return !IsLowRiskQuestion(ToLower(text));
}

// Cuts from the first opening brace to the last closing one, so words or a code fence around the
// object do no harm: 'Sure: {"needs_plan":true}.' gives the object alone. With no such pair the
// trimmed text is returned, and the parser has to judge it.
std::string ExtractJSONObject(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  const size_t open = t.find('{');
  const size_t close = t.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::string(t);
  return std::string(t.substr(open, close - open + 1));
}

Result<PlanVerdict> DecodeClassifierReply(std::string_view text) {
  auto v = json::Value::parse(ExtractJSONObject(text), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Error::New("decode classifier response: invalid JSON");
  // The value must be a JSON boolean. The string "true" is an error and not a yes, whereas a
  // missing or mistyped reason merely leaves the reason empty.
  if (!v.contains("needs_plan") || !v["needs_plan"].is_boolean()) {
    return Error::New("decode classifier response: missing needs_plan");
  }
  PlanVerdict out;
  out.needs_plan = v["needs_plan"].get<bool>();
  if (v.contains("reason") && v["reason"].is_string()) out.reason = std::string(TrimSpace(v["reason"].get<std::string>()));
  return out;
}

std::vector<PlanTodo> ParsePlanTodos(std::string_view plan) {
  std::vector<PlanTodo> out;
  size_t at = 0;
  // The bound is inclusive so that the step past the last line ends the loop: with no newline
  // left, nl becomes the size and at moves one beyond it. The size of out caps the list, and
  // further steps are dropped.
  while (at <= plan.size() && out.size() < static_cast<size_t>(kMaxPlanTodos)) {
    size_t nl = plan.find('\n', at);
    if (nl == std::string_view::npos) nl = plan.size();
    if (auto item = ListItem(plan.substr(at, nl - at))) out.push_back(std::move(*item));
    at = nl + 1;
  }
  return out;
}

std::string PlanTodosJSON(std::string_view plan) {
  auto items = ParsePlanTodos(plan);
  if (items.empty()) return "";
  std::vector<evidence::TodoItem> todos;
  for (size_t i = 0; i < items.size(); ++i) {
    todos.push_back({items[i].content, i == 0 ? "in_progress" : "pending", "", items[i].level});
  }
  return TodosToJSON(todos);
}

std::vector<evidence::TodoItem> TodosFromJSON(std::string_view json_text) {
  std::vector<evidence::TodoItem> out;
  auto v = json::Value::parse(json_text, nullptr, false);
  if (v.is_discarded() || !v.is_object() || !v.contains("todos") || !v["todos"].is_array()) return out;
  for (const auto& item : v["todos"]) {
    if (!item.is_object()) continue;
    evidence::TodoItem t;
    t.Content = item.value("content", "");
    t.Status = item.value("status", "");
    t.ActiveForm = item.value("activeForm", "");
    t.Level = item.value("level", int64_t{0});
    out.push_back(std::move(t));
  }
  return out;
}

void Controller::EmitPlanSeed(const std::string& todos_json, const std::string& output) const {
  event::Event dispatch;
  dispatch.Kind = event::Kind::ToolDispatch;
  dispatch.Tool.ID = std::string(kPlanSeedToolID);
  dispatch.Tool.Name = "todo_write";
  dispatch.Tool.Args = todos_json;
  dispatch.Tool.ReadOnly = true;
  sink_->Emit(dispatch);
  event::Event result = dispatch;
  result.Kind = event::Kind::ToolResult;
  result.Tool.Output = output;
  sink_->Emit(result);
}

// The executor's list is read back from the same JSON that the events carried, so the two agree.
// The return value is what CompletePlanTodos takes; it is empty when the plan has no list items,
// and that later call then does nothing.
std::string Controller::SeedPlanTodos(const std::string& plan) {
  const std::string todos = PlanTodosJSON(plan);
  if (todos.empty()) return "";
  EmitPlanSeed(todos, "task list seeded from the approved plan");
  auto items = TodosFromJSON(todos);
  if (executor_ && !items.empty()) executor_->SeedTodoState(std::move(items));
  return todos;
}

// Judges by the executor's current list, not by the seeded one. If one of two steps is still open,
// the user gets a warning that names 1 step and the state stays as it is. With none open, the
// seeded steps are shown as completed and replace the executor's list.
void Controller::CompletePlanTodos(const std::string& seeded) {
  auto items = TodosFromJSON(seeded);
  if (items.empty() || !executor_) return;
  // Only steps the agent signed off count as done: nothing is marked completed on its behalf.
  int64_t open = 0;
  for (const auto& t : executor_->CanonicalTodoState()) open += TrimSpace(t.Status) != "completed";
  if (open > 0) {
    Notice("approved plan ended with " + std::to_string(open) + " step(s) not signed off", event::Level::Warn);
    return;
  }
  for (auto& t : items) t.Status = "completed";
  EmitPlanSeed(TodosToJSON(items), "approved plan finished");
  executor_->ReplaceTodoState(std::move(items));
}

bool Controller::HasTodoUpdateSince(int64_t index) const {
  if (!executor_) return false;
  const auto messages = History();
  const int64_t count = static_cast<int64_t>(messages.size());
  // An index that is negative or past the end becomes the message count, so the loop finds nothing
  // and the answer is false.
  if (index < 0 || index > count) index = count;
  for (int64_t i = index; i < count; ++i) {
    for (const auto& call : messages[static_cast<size_t>(i)].ToolCalls) {
      if (call.Name == "todo_write") return true;
    }
  }
  return false;
}

// The score decides the route: 0 means no plan, 1 or 2 go to the classifier if there is one, and 3
// or more mean a plan without asking it. Plan mode that is already on, or an active goal, rules
// auto-plan out before any scoring. The lock covers just the two copies, so it is not held during
// the classifier call.
Result<bool> Controller::ShouldAutoPlan(const Context& ctx, const std::string& raw) {
  std::string mode;
  bool plan_on;
  {
    std::lock_guard lock(mu_);
    mode = auto_plan_;
    plan_on = plan_mode_;
  }
  if (NormalizeAutoPlan(mode) != "on" || plan_on || goals_.Active()) return false;
  const int score = AutoPlanScore(raw);
  if (score <= 0) return false;
  if (classifier_ && score < 3) {
    // The request is put on record before the classifier is called, and the result before it is
    // acted on. If either record fails, the error goes to the caller and no decision is made.
    if (Status st = RecordOrQueueSessionAudit(
            "classifier/request", json::Value{{"purpose", "auto-plan"}, {"input", raw}, {"heuristic_score", score}});
        !st.ok()) {
      return Error::Wrap("append auto-plan classifier request audit", st.error());
    }
    auto [call_ctx, cancel] = Context::WithTimeout(ctx, classifier_timeout_);
    auto verdict = classifier_->NeedsPlan(call_ctx, raw, score);
    cancel();
    json::Value result{{"purpose", "auto-plan"},
                       {"needs_plan", verdict.ok() && verdict->needs_plan},
                       {"reason", verdict.ok() ? verdict->reason : ""},
                       {"usage", nullptr}};
    if (verdict.ok() && verdict->usage) {
      result["usage"] = json::Value{{"prompt_tokens", verdict->usage->PromptTokens},
                                    {"completion_tokens", verdict->usage->CompletionTokens},
                                    {"total_tokens", verdict->usage->TotalTokens}};
    }
    if (!verdict.ok()) result["error"] = verdict.error().Text();
    if (Status st = RecordOrQueueSessionAudit("classifier/result", result); !st.ok()) {
      return Error::Wrap("append auto-plan classifier result audit", st.error());
    }
    if (verdict.ok()) {
      if (verdict->needs_plan && !verdict->reason.empty()) Notice("auto plan classifier: " + verdict->reason);
      return verdict->needs_plan;
    }
    Notice("auto plan classifier failed; falling back to heuristic: " + verdict.error().Text());
  }
  // Reached with no classifier, with a failed one, or with a score of 3 or more. In the first two
  // cases a score of 1 means no plan and 2 means a plan.
  return score >= 2;
}

Status Controller::MaybeAutoPlan(const Context& ctx, const std::string& raw) {
  // An error leaves here before SetPlanMode, so plan mode stays as it was.
  const bool plan = VUSK_TRY(ShouldAutoPlan(ctx, raw));
  if (!plan) return Ok();
  SetPlanMode(true);
  Notice("auto plan: task looks multi-step; drafting a plan first");
  return Ok();
}

}  // namespace vusk::control

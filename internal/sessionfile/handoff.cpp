/*
 * Takes the task and the plan out of an executor handoff message and judges by word lists whether
 * an answer made of text alone may stand. Parsing cuts the message at fixed separators; the
 * judgement then looks for listed terms in the lower-cased answer, task and plan, with no notion
 * of grammar. The lists in English and Chinese are the whole policy, so adding or dropping a term
 * changes the outcome directly. Separately, the same kind of message is reduced to its task for
 * use as a preview.
 */
#include "internal/sessionfile/handoff.h"

#include <algorithm>
#include <array>

#include "internal/base/strings.h"
#include "internal/sessionfile/transient_blocks.h"

namespace vusk::sessionfile {
namespace {

// Entries in these lists must be lower case, because the text is lower-cased before the search.
// The array size must equal the number of entries: a spare slot would be an empty view, which is
// found in every text and would make the list match everything.
constexpr std::array<std::string_view, 18> kDeferralPhrases = {
    "plan looks", "looks good",  "should be easy", "should be straightforward", "i can implement",
    "i'll implement", "i will implement", "i'll get started", "let me ", "i will now", "i'll now",
    "i can do that", "计划看起来", "可以实现", "我会", "我将", "接下来我", "马上开始"};

// The blank in "add " keeps words such as "address" from counting as a request for work.
constexpr std::array<std::string_view, 25> kWorkRequestTerms = {
    "implement", "fix", "refactor", "migrate", "edit", "write", "create", "delete", "update",
    "remove", "add ", "test", "build", "repair", "patch", "修改", "修复", "实现", "新增", "重构",
    "迁移", "补齐", "更新", "删除", "移除"};

constexpr std::array<std::string_view, 25> kTextOnlyTaskTerms = {
    "now what", "what next", "tl;dr", "tldr", "summarize", "summary", "explain", "i installed",
    "i just installed", "i turned on", "i enabled", "it's on", "it is on", "怎么办", "下一步",
    "然后呢", "总结", "解释", "说明", "装了", "装好了", "安装了", "开了", "开启了", "打开了"};

constexpr std::array<std::string_view, 41> kLocalActionTerms = {
    "write_file", "read_file", "apply_patch", "bash", "workspace", "repo", "repository",
    "codebase", "file", "path", "write ", "edit ", "modify ", "create ", "delete ", "remove ",
    "update ", "add ", "patch ", "refactor ", "implement ", "run ", "command", "test", "build",
    "文件", "路径", "仓库", "代码", "写入", "编辑", "修改", "创建", "删除", "移除", "更新",
    "新增", "运行", "命令", "测试", "构建"};

constexpr std::array<std::string_view, 44> kTextOnlyPlanTerms = {
    "tell the user", "ask the user", "guide the user", "explain to the user", "summarize",
    "summary", "tl;dr", "tldr", "answer the user", "respond to the user", "provide guidance",
    "walk the user", "instruct the user", "have the user", "user should", "the user should",
    "user can", "the user can", "manual", "manually", "no tools needed", "no tool calls needed",
    "does not need tools", "needs no tools", "listen", "play a song", "compare the difference",
    "checkbox", "告诉用户", "询问用户", "问用户", "让用户", "请用户", "指导用户", "解释", "总结",
    "回答", "手动", "无需工具", "不需要工具", "试听", "听歌", "对比", "勾选"};

// Compared with the whole answer, not searched for inside it: "ok" also occurs in "token".
constexpr std::array<std::string_view, 8> kAcknowledgements = {
    "ok", "okay", "done", "sounds good", "可以", "好的", "收到", "没问题"};

// Blanks, tabs, line ends and sentence marks that may surround a bare acknowledgement.
constexpr std::array<std::string_view, 10> kAckMarks = {" ", "\t", "\r", "\n", ".", "!", "?",
                                                       "。", "！", "？"};

// Marks are compared as whole UTF-8 strings, so a Chinese full stop is not cut in half. Passes
// repeat until one changes nothing, since removing a mark can bare another: "done! 。" loses the
// full stop in the first pass, then the blank and "!" in the second, leaving "done".
std::string_view StripAckMarks(std::string_view s) {
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view m : kAckMarks) {
      if (s.size() >= m.size() && s.substr(0, m.size()) == m) {
        s.remove_prefix(m.size());
        changed = true;
      }
      if (s.size() >= m.size() && s.substr(s.size() - m.size()) == m) {
        s.remove_suffix(m.size());
        changed = true;
      }
    }
  }
  return s;
}

std::string LowerTrimmed(std::string_view s) { return ToLower(TrimSpace(s)); }

}  // namespace

// An empty list matches nothing; an empty term would match any text.
bool ContainsAnySubstring(std::string_view text, std::span<const std::string_view> terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [&](std::string_view t) { return text.find(t) != std::string_view::npos; });
}

// Each separator is sought only after the one before it, so they must come in the order heading,
// task, plan, instructions. If one is missing there is no handoff at all, not a partial one.
std::optional<ExecutorHandoff> ParseExecutorHandoff(std::string_view input) {
  // The views below point into this string, so it must live until task and plan are copied into
  // the result.
  std::string stripped = StripTransientUserBlocks(input);
  std::string_view text = stripped;
  size_t at = text.find(kExecutorHandoffHeading);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + kExecutorHandoffHeading.size());
  at = text.find(kHandoffTaskSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + kHandoffTaskSeparator.size());
  at = text.find(kHandoffPlanSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view task = text.substr(0, at);
  text.remove_prefix(at + kHandoffPlanSeparator.size());
  at = text.find(kHandoffInstructionsSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view plan = text.substr(0, at);
  // The tool context is optional and sits between plan and instructions. It is cut off so that its
  // words do not count as the plan's.
  if (size_t tools = plan.find(kHandoffToolContextSeparator); tools != std::string_view::npos) {
    plan = plan.substr(0, tools);
  }
  return ExecutorHandoff{std::string(TrimSpace(task)), std::string(TrimSpace(plan))};
}

// An empty answer counts as a deferral too. Phrases match anywhere in the answer, acknowledgements
// only when nothing but marks surrounds them: "Sounds good!" is one, "done, see the notes" is not.
bool LooksLikeExecutorHandoffDeferral(std::string_view answer) {
  std::string lower = LowerTrimmed(answer);
  if (lower.empty() || ContainsAnySubstring(lower, kDeferralPhrases)) return true;
  std::string_view bare = StripAckMarks(lower);
  return std::find(kAcknowledgements.begin(), kAcknowledgements.end(), bare) != kAcknowledgements.end();
}

bool HandoffTaskLooksTextOnly(std::string_view task) {
  std::string lower = LowerTrimmed(task);
  // Work terms win over the text-only ones: "summarize and fix the parser" contains "fix" and is
  // not text-only, although "summarize" is listed.
  if (lower.empty() || ContainsAnySubstring(lower, kWorkRequestTerms)) return false;
  return ContainsAnySubstring(lower, kTextOnlyTaskTerms);
}

bool HandoffPlanLooksTextOnly(std::string_view plan) {
  std::string lower = LowerTrimmed(plan);
  if (lower.empty() || ContainsAnySubstring(lower, kLocalActionTerms)) return false;
  // A plan without local actions that asks something also counts, listed term or not: "what
  // colour?" passes through its question mark.
  return ContainsAnySubstring(lower, kTextOnlyPlanTerms) || lower.find('?') != std::string::npos;
}

// A deferral is refused whatever the task was. After that either half is enough: the task "explain
// the error" allows a text answer even if the plan says "edit main.c".
bool ExecutorHandoffAllowsTextOnly(std::string_view input, std::string_view answer) {
  if (LooksLikeExecutorHandoffDeferral(answer)) return false;
  auto handoff = ParseExecutorHandoff(input);
  if (!handoff) return false;
  return HandoffTaskLooksTextOnly(handoff->task) || HandoffPlanLooksTextOnly(handoff->plan);
}

// More lenient than ParseExecutorHandoff about the end of the message: a missing plan marker lets
// the task run to the end, and no instructions are needed. It is stricter about the start, where
// the heading must come first. If the heading or task marker is missing, or the task is blank, the
// text comes back unchanged.
std::string HandoffTask(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.substr(0, kExecutorHandoffHeading.size()) != kExecutorHandoffHeading) return std::string(text);
  constexpr std::string_view kTask = "Original task:\n";
  size_t at = trimmed.find(kTask, kExecutorHandoffHeading.size());
  if (at == std::string_view::npos) return std::string(text);
  std::string_view task = trimmed.substr(at + kTask.size());
  if (size_t end = task.find("\n\nPlanner output:"); end != std::string_view::npos) task = task.substr(0, end);
  task = TrimSpace(task);
  return task.empty() ? std::string(text) : std::string(task);
}

std::string UserPreviewText(std::string_view content) {
  // Stripping comes first because HandoffTask knows a handoff only by a heading at the very start,
  // which a block before it would hide. The second pass runs on the extracted task by itself.
  std::string task = HandoffTask(StripTransientUserBlocks(content));
  return std::string(TrimSpace(StripTransientUserBlocks(task)));
}

}  // namespace vusk::sessionfile

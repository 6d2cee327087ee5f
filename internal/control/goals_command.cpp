// The "/goal" command, the active-goal block and the recognition of research-like requests.
#include <array>

#include "internal/base/strings.h"
#include "internal/control/goals.h"

namespace vusk::control {
namespace {

// Phrases that alone start a research goal from ordinary input. They are compared with lowercased
// text, so English entries must be in lower case.
constexpr std::array<std::string_view, 23> kAutoStartPhrases = {
    "直到根因", "根因明确", "多轮排查", "不要原地打转", "别原地打转", "完整做成方案", "完整方案并验证", "跑实验",
    "反复验证", "系统性研究", "持续研究", "持续排查", "持续推进", "长期跑", "until the root cause",
    "root cause is clear", "debug until", "do not spin", "don't spin", "keep researching", "long-horizon",
    "long horizon", "long-running"};
// Wider than the auto-start list, because these words are looked for in a goal the user has
// already set: a lone "彻底" or "root cause" adds the research protocol here but starts nothing by
// itself.
constexpr std::array<std::string_view, 29> kStrongKeywords = {
    "持续", "长期", "彻底", "直到根因", "根因明确", "多轮", "不要原地打转", "别原地打转", "完整方案", "完整做成方案",
    "跑实验", "反复验证", "长期优化", "系统性研究", "持续研究", "持续排查", "持续推进", "长期跑", "long-horizon",
    "long horizon", "long-running", "keep researching", "keep working", "root cause", "until the root cause",
    "do not spin", "don't spin", "thoroughly", "systematically"};
// One row per phase of work. A row counts once however many of its words occur, so "fix and
// refactor" is one hit while "fix and test" is two. Words match inside longer ones too: "prefix"
// counts as "fix".
const std::vector<std::vector<std::string_view>> kPhaseGroups = {
    {"研究", "调研", "排查", "分析", "定位", "诊断", "research", "investigate", "diagnose", "analyze", "analysis"},
    {"实现", "修复", "改造", "开发", "重构", "implement", "build", "fix", "refactor"},
    {"验证", "测试", "复现", "联调", "benchmark", "verify", "validate", "test", "reproduce"},
    {"优化", "完善", "提升", "收敛", "optimize", "improve", "tune", "polish"},
    {"文档", "方案", "说明", "总结", "document", "docs", "writeup", "plan"},
    {"发布", "上线", "提交", "pull request", "publish", "ship", "deploy"},
};
// Naming this folder marks the text as research on its own, since the protocol lets the user hand
// over an existing task path to be continued.
constexpr std::string_view kStateFolder = ".vusk/autoresearch/";

// The three markers asked for here are the ones ParseGoalStatusMarker reads after the turn; change
// the wording of a marker in both places or the machine sees unmarked turns.
constexpr std::string_view kGoalModeText =
    "Goal mode: pursue this goal autonomously. Keep working across turns until the goal is complete. Prefer "
    "sensible defaults over asking the user; use ask only when you are truly blocked on a user-owned decision. Do "
    "not stop after describing a plan; execute the next useful step. End every goal-mode assistant reply with "
    "exactly one status marker on its own line: [goal:continue], [goal:complete], or [goal:blocked:<short reason>].";

constexpr std::string_view kResearchProtocol =
    "AutoResearch protocol: this goal looks like long-horizon research, debugging, optimization, or implementation "
    "work. Treat AutoResearch as a durable strategy for this Goal, not as a background daemon or a global skill.\n"
    "- Say briefly in the first visible reply that the goal is being handled with AutoResearch and that state will "
    "live under .vusk/autoresearch/<task-id>/.\n"
    "- Keep dynamic state out of BRIMLOW.md, AGENTS.md, project memory, system prompts, and tool schemas. Use "
    "project-local .vusk/autoresearch/ state only.\n"
    "- For a new task, create a collision-resistant task id YYYYMMDD-HHMMSS-slug, check .vusk/autoresearch/ first, "
    "and append -2, -3, etc. only on collision. Reuse an explicitly supplied .vusk/autoresearch/<task-id>/ path "
    "exactly.\n"
    "- Maintain state/task_spec.md, state/progress.json, state/findings.jsonl, state/directions_tried.json, "
    "state/iteration_log.jsonl, and logs/heartbeat.jsonl. Record goal, scope, non-goals, allowed operations, "
    "success criteria, verification gates, iteration direction, evidence, stale_count, pivots, blockers, and "
    "completion summary.\n"
    "- Before each iteration, read the existing state files as authoritative, append a heartbeat, choose a "
    "direction that differs materially from directions already tried, execute the smallest evidence-producing "
    "chunk, verify it, then persist JSON/JSONL state before reporting.\n"
    "- Increment stale_count when an iteration lacks accepted evidence or repeats a prior direction. At "
    "stale_count >= 2, make a structural pivot such as changing evidence source, entrypoint, implementation "
    "boundary, test oracle, benchmark, decomposition, environment, platform, or refutation angle. At stale_count "
    ">= 4, stop autonomous digging and ask for the smallest external input needed.\n"
    "- Workers or subagents may gather evidence, but the orchestrator owns canonical state writes. Workers must "
    "not publish, push, delete, contact external systems, or write canonical state unless explicitly designated.\n"
    "- Complete only after auditing every success criterion in task_spec.md against direct evidence. Public "
    "publishing, destructive changes, credential use, payments, external notifications, privacy-sensitive output, "
    "and cache-sensitive changes still require the normal VUSK gates.";

// Takes both the fixed arrays and the rows of kPhaseGroups. A list must not hold an empty string,
// because find("") succeeds on every text.
template <typename List>
bool ContainsAny(std::string_view text, const List& words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Returns 0 to 6, the number of rows with at least one match. The argument must already be in
// lower case.
int PhaseHits(std::string_view lower) {
  int k = 0;
  for (const auto& group : kPhaseGroups) k += ContainsAny(lower, group) ? 1 : 0;
  return k;
}

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The search resumes after the inserted text, so a replacement that contains the searched string
// is not replaced again. The searched string must not be empty, or the loop would never end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// Without a strong keyword or the state folder, four of the six phases are needed: "research,
// implement, test and improve" scores 4 and qualifies, "research, implement and test" scores 3 and
// does not.
bool IsAutoResearchGoal(std::string_view goal) {
  const std::string_view g = TrimSpace(goal);
  if (g.empty()) return false;
  const std::string lower = ToLower(g);
  return Contains(lower, kStateFolder) || ContainsAny(lower, kStrongKeywords) || PhaseHits(lower) >= 4;
}

bool ShouldAutoStartResearchGoal(std::string_view input) {
  const std::string_view t = TrimSpace(input);
  // Slash commands and "!" lines are never turned into goals, whatever words they hold. The empty
  // test comes first because t[0] needs a character.
  if (t.empty() || t[0] == '/' || t[0] == '!') return false;
  const std::string lower = ToLower(t);
  if (Contains(lower, kStateFolder) || ContainsAny(lower, kAutoStartPhrases)) return true;
  // From here on no single phrase was decisive, so a word of thoroughness has to come together
  // with several phases.
  const int k = PhaseHits(lower);
  if (Contains(lower, "彻底") && k >= 3) return true;
  if (Contains(lower, "完整") && k >= 3) return true;
  // "长期" gets by with two phases but also needs one of five concrete words. "长期优化并验证" hits the
  // optimizing and verifying rows, k = 2, and contains "验证", so it starts a goal.
  if (Contains(lower, "长期") && k >= 2 &&
      ContainsAny(lower, std::array<std::string_view, 5>{"实验", "验证", "修复", "排查", "优化"})) {
    return true;
  }
  // "Complete the analysis, fix and test" passes: "complete" is present and analysis, fix and test
  // give k = 3.
  return (Contains(lower, "thoroughly") || Contains(lower, "complete")) && k >= 3;
}

std::string ActiveGoalBlock(std::string_view goal, GoalResearchMode mode) {
  // A closing tag inside the goal text is escaped, so the block ends only at the tag appended
  // below and the instructions stay inside it.
  const std::string g = ReplaceAll(std::string(TrimSpace(goal)), "</active-goal>", "<\\/active-goal>");
  std::string out = "<active-goal>\n" + g + "\n\n" + std::string(kGoalModeText);
  // On and Off are final; the text is examined only in Auto mode.
  const bool research = mode == GoalResearchMode::On || (mode == GoalResearchMode::Auto && IsAutoResearchGoal(g));
  if (research) out += "\n\n" + std::string(kResearchProtocol);
  return out + "\n</active-goal>";
}

std::optional<GoalCommand> ParseGoalCommand(std::string_view input) {
  const std::string_view t = TrimSpace(input);
  // The command word is case-sensitive and must stand alone or be followed by a space or tab,
  // which keeps "/goals x" out.
  if (t != "/goal" && !t.starts_with("/goal ") && !t.starts_with("/goal\t")) return std::nullopt;
  GoalCommand cmd;
  std::string_view rest = TrimSpace(t.substr(5));
  // Options are read only before the objective. In "/goal fix --strict" the first word ends the
  // loop and "--strict" stays part of the text. rest is trimmed on each pass, so a token has at
  // least one character and the loop advances.
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !IsSpace(static_cast<unsigned char>(rest[end]))) ++end;
    const std::string token = ToLowerASCII(rest.substr(0, end));
    if (token == "--deep" || token == "--research" || token == "--auto-research") {
      // Deep and simple options overwrite each other, so the last one wins: "--deep --simple" ends
      // as Off.
      cmd.ResearchMode = GoalResearchMode::On;
    } else if (token == "--simple" || token == "--no-research") {
      cmd.ResearchMode = GoalResearchMode::Off;
    } else if (token == "--strict") {
      cmd.Strict = true;
    } else {
      break;
    }
    rest = TrimSpace(rest.substr(end));
  }
  // The whole remainder is compared, not its first word: "/goal stop" clears the goal, while
  // "/goal stop the leak" sets one.
  const std::string word = ToLower(rest);
  if (word == "off" || word == "done" || word == "stop" || word == "clear") {
    cmd.Action = GoalCommandAction::Clear;
  } else if (word == "status" || word.empty()) {
    // An empty remainder asks for the status, even after options: "/goal --research" yields Status
    // with mode On.
    cmd.Action = GoalCommandAction::Status;
  } else {
    cmd.Action = GoalCommandAction::Set;
    // The text is taken from rest, not from the lowercased word, so the objective keeps its letter
    // case.
    cmd.Text = std::string(rest);
  }
  return cmd;
}

}  // namespace vusk::control

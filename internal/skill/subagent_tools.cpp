// The dedicated subagent tools: one top-level tool per built-in code-reading subagent skill, so
// the model can pick "review" directly instead of run_skill. Each runs whichever skill wins the
// name at call time, which may be a project skill that replaced the built-in.
#include <array>
#include <set>
#include <string>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/skill/tool_support.h"

namespace vusk::skill {
namespace {

// One row of the tool table. The tool name and the skill name are separate because they can
// differ: the tool "security_review" runs the skill "security-review". The views point at string
// literals, which live as long as the program.
struct DedicatedTool {
  std::string_view tool_name;
  std::string_view skill_name;
  std::string_view description;
  std::string_view task_description;
};

// The order of the rows is the order in which the tools are handed out. The skill name must match
// the store's name exactly, or the row yields no tool.
constexpr std::array<DedicatedTool, 4> kDedicatedTools = {{
    {"explore", "explore",
     "Run a focused read-only codebase investigation in an isolated subagent. Use for broad "
     "survey questions across many files — 'find all places that X', 'how does Y work across the "
     "project', 'audit Z'. Returns one distilled answer with file:line citations. Its reads + "
     "reasoning never enter your context, unlike chained read_file.",
     "Concrete investigation question. The subagent has none of your context — write a "
     "self-contained prompt naming the symbol / pattern / behavior to survey."},
    {"research", "research",
     "Combine web_fetch + code reading in an isolated subagent. Use when the answer needs both an "
     "external reference and local verification — 'is X supported by lib Y', 'compare our impl "
     "against the spec'. Returns one synthesis citing code (file:line) and web (URL).",
     "Concrete research question. The subagent has none of your context — name the external "
     "thing to look up and the local code to compare against."},
    {"review", "review",
     "Review the pending changes (current branch diff) in an isolated subagent — flags "
     "correctness / security / missing-tests / hidden behavior per file:line. Read-only; you "
     "decide what to act on. Use before suggesting a PR-shaped change or after finishing a "
     "multi-step edit.",
     "What to focus the review on (e.g. 'focus on the auth changes' or 'general'). The subagent "
     "reads the diff itself."},
    {"security_review", "security-review",
     "Security-focused review of the current branch diff in an isolated subagent — injection / "
     "authz / secrets / deserialization / path-traversal / crypto, severity-tagged. Read-only. "
     "Use when shipping changes that touch auth, input parsing, file IO, or external requests.",
     "Optional scope hint (e.g. 'focus on token handling in internal/auth/') or 'full' for "
     "everything in the diff."},
}};

// Ties one table row to the store and the runner. It keeps no copy of the skill: Execute and
// ResolveProfile each read it again, so a change on disk between two calls takes effect.
class SubagentSkillTool : public tool::Tool, public tool::ProfileResolver {
 public:
  // The qualifier on skill::ProfileResolver is needed. Inside this class the bare name means the
  // base class tool::ProfileResolver.
  SubagentSkillTool(const DedicatedTool& spec, StorePtr store, SubagentRunner runner,
                    skill::ProfileResolver resolver)
      : spec_(spec),
        store_(std::move(store)),
        runner_(std::move(runner)),
        resolver_(std::move(resolver)) {}

  std::string Name() const override { return std::string(spec_.tool_name); }
  std::string Description() const override { return std::string(spec_.description); }
  // The skill that runs is looked up by name at call time, so the read-only wording of a
  // description is no promise this object can make.
  bool ReadOnly() const override { return false; }

  std::string Schema() const override {
    // These keys must stay the same as the names Execute decodes. Only "task" is required.
    json::Value props = {
        {"task", detail::StringProp(spec_.task_description)},
        {"continue_from",
         detail::StringProp(
             "Resume a prior subagent run in place: the subagent retains its context from the "
             "previous run. Use in iterative loops (e.g. review -> fix -> review again): pass "
             "only the 'sa_...' value from the prior result's 'Subagent reference: ...' line.")},
        {"fork_from",
         detail::StringProp(
             "Fork a prior subagent run: copies its transcript, leaves the source unchanged, and "
             "continues independently. Use only when you need an independent branch; for "
             "iterative continuation, use continue_from. Pass the 'sa_...' value from the prior "
             "result's 'Subagent reference: ...' line. Mutually exclusive with continue_from.")},
    };
    return detail::SchemaText(
        {{"type", "object"}, {"properties", props}, {"required", json::Value::array({"task"})}});
  }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    // The values come back in the order of the names given here, so f[0] is the task, f[1]
    // continue_from and f[2] fork_from. Reordering the list would silently swap them.
    auto fields = detail::DecodeStrings(args, {"task", "continue_from", "fork_from"});
    if (!fields.ok()) return fields.error();
    const auto& f = *fields;
    const std::string tool_name = Name();
    // Trimmed first, so a task of blanks alone is refused like an empty one.
    const std::string task(TrimSpace(f[0]));
    if (task.empty()) {
      return Error::New(tool_name +
                        " requires a non-empty 'task' argument — describe the concrete question");
    }
    // The skill can be gone by now, although the tool was only offered while its name was listed.
    std::optional<Skill> s = store_->Read(spec_.skill_name);
    if (!s) {
      return Error::New(tool_name + ": built-in skill " + Quote(spec_.skill_name) +
                        " is not registered");
    }
    // A replacement skill may take the name yet run inline. This tool can only start subagents, so
    // the error points the model to run_skill.
    if (s->RunAs != kRunSubagent) {
      return Error::New(tool_name + ": skill " + Quote(s->Name) +
                        " is overridden as inline; invoke it via run_skill instead");
    }
    if (!runner_) {
      return Error::New(tool_name + ": no subagent runner is configured in this session");
    }
    // The references are trimmed as well, so one made of blanks reaches the runner as an empty
    // string.
    auto answer =
        runner_(ctx, *s, task, {std::string(TrimSpace(f[1])), std::string(TrimSpace(f[2]))});
    if (!answer.ok()) return std::move(answer).error();
    return std::move(answer).value();
  }

  // The arguments play no part, as the profile depends on the skill alone. A missing skill gives
  // no profile instead of an error; Execute is where it gets reported.
  std::optional<event::Profile> ResolveProfile(std::string_view) const override {
    std::optional<Skill> s = store_->Read(spec_.skill_name);
    if (!s) return std::nullopt;
    return detail::ProfileForSkill(resolver_, *s);
  }

 private:
  // A reference, not a copy: the row must outlive the tool, which holds for the static table but
  // would not for a temporary.
  const DedicatedTool& spec_;
  StorePtr store_;
  SubagentRunner runner_;
  skill::ProfileResolver resolver_;
};

}  // namespace

// Makes one tool for each table row whose skill is listed, so a skill hidden from the listing
// brings no tool. Only the name is compared, so a skill replaced by an inline one still gets its
// tool, and the call then returns the error. The listed pointer is used during this call only.
std::vector<tool::ToolPtr> BuiltinSubagentTools(StorePtr store, SubagentRunner runner,
                                                skill::ProfileResolver resolver, const std::vector<Skill>* listed) {
  std::vector<tool::ToolPtr> out;
  // One listing for all of them: each Read lists every skill folder and copies the built-ins.
  std::vector<Skill> own;
  // With a null pointer the store is listed here. The result goes into a vector declared outside
  // this block, because listed still points at it in the loop below.
  if (listed == nullptr) {
    own = store->List();
    listed = &own;
  }
  // The transparent comparator lets contains take the row's string_view without building a string.
  std::set<std::string, std::less<>> names;
  for (const Skill& s : *listed) names.insert(s.Name);
  for (const DedicatedTool& spec : kDedicatedTools) {
    if (!names.contains(spec.skill_name)) continue;
    // The runner and the resolver are copied, not moved, because later rows need them too. All the
    // tools share one store.
    out.push_back(std::make_shared<SubagentSkillTool>(spec, store, runner, resolver));
  }
  return out;
}

}  // namespace vusk::skill

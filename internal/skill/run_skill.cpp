// run_skill and read_skill: a skill named by the model, looked up in the store at call time,
// returned inline as a pinned playbook or (run_skill only) handed to the subagent runner.
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/skill/render.h"
#include "internal/skill/tool_support.h"

namespace vusk::skill {
namespace {

constexpr std::string_view kRunDescription =
    "Invoke a playbook from the Skills index pinned in the system prompt. For the built-in "
    "subagent skills (explore / research / review / security_review), prefer the dedicated "
    "top-level tools of the same name — they're easier to pick and do the same thing. Pass `name` "
    "as the BARE identifier (e.g. 'explore'), NOT the `[🧬 subagent]` tag that follows it in the "
    "index. `[🧬 subagent]` skills spawn an isolated subagent — only the final distilled "
    "answer "
    "returns; supply `arguments` describing the concrete task since the subagent has no other "
    "context. Untagged skills are inlined: the body becomes a tool result you read and follow.";

constexpr std::string_view kReadDescription =
    "Load an inline playbook from the Skills index into your context WITHOUT running anything — "
    "the skill body returns as a tool result you read and follow. Read-only, so it works in plan "
    "mode (unlike run_skill). Pass `name` as the BARE identifier (e.g. 'commit'), NOT the "
    "`[🧬 subagent]` tag. Subagent-tagged skills are rejected: use run_skill (or the dedicated "
    "tool) for those, since they execute work.";

// The names come from a new walk of the disk, made after the failed lookup, so the model can
// choose again from what exists at that moment.
std::string unknownSkill(const Store& store, std::string_view name) {
  return "unknown skill " + Quote(name) + " — available: " + AvailableNames(store);
}

// Runs a skill in one of two ways, picked by the RunAs value of the skill found: an inline one is
// rendered into the tool result, a subagent one goes to the runner. As a profile resolver it
// answers from the same arguments without running anything.
class RunSkillTool : public tool::Tool, public tool::ProfileResolver {
 public:
  // The `skill::` prefix is needed: inside this class the bare name ProfileResolver means the base
  // class tool::ProfileResolver.
  RunSkillTool(StorePtr store, SubagentRunner runner, skill::ProfileResolver resolver)
      : store_(std::move(store)), runner_(std::move(runner)), resolver_(std::move(resolver)) {}

  std::string Name() const override { return "run_skill"; }
  std::string Description() const override { return std::string(kRunDescription); }
  // The answer is given before any skill is known, so it has to cover the subagent skills, which
  // do run work.
  bool ReadOnly() const override { return false; }

  std::string Schema() const override {
    json::Value props = {
        {"name",
         detail::StringProp(
             "Skill identifier as it appears in the pinned Skills index (e.g. 'explore', "
             "'review'). Case-sensitive. Just the identifier, not the [🧬 subagent] tag.")},
        {"arguments",
         detail::StringProp(
             "Free-form arguments. For inline skills: appended as an 'Arguments:' line; the "
             "skill's own instructions decide how to use them. For subagent skills: REQUIRED — "
             "becomes the entire task the subagent receives.")},
        {"continue_from",
         detail::StringProp(
             "Resume a prior subagent run in place: the subagent retains its context from the "
             "previous run; use in iterative loops (e.g. review -> fix -> review again) by "
             "passing only the 'sa_...' value from the prior result's 'Subagent reference: ...' "
             "line. Only valid for runAs=subagent skills.")},
        {"fork_from",
         detail::StringProp(
             "Fork a prior subagent run: copies its transcript, leaves the source unchanged, and "
             "continues independently. Use only when you need an independent branch; for "
             "iterative continuation, use continue_from. Only valid for runAs=subagent skills. "
             "Pass the 'sa_...' value from the prior result's 'Subagent reference: ...' line. "
             "Mutually exclusive with continue_from.")},
    };
    // Only `name` is required here. Whether `arguments` may be left out depends on the skill,
    // which the schema cannot know, so Execute checks that after the lookup.
    return detail::SchemaText(
        {{"type", "object"}, {"properties", props}, {"required", json::Value::array({"name"})}});
  }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    // The order of this list fixes the indexes used below: f[0] is the name, f[1] the arguments,
    // f[2] continue_from and f[3] fork_from.
    auto fields = detail::DecodeStrings(args, {"name", "arguments", "continue_from", "fork_from"});
    if (!fields.ok()) return fields.error();
    const auto& f = *fields;
    // The model often copies the tag along with the name. Cleaning turns "explore [🧬 subagent]"
    // into "explore" before the lookup, which wants an exact name.
    const std::string name = CleanSkillName(f[0]);
    if (name.empty()) {
      // The raw text is quoted, not the cleaned one, which is empty at this point and would tell
      // the model nothing.
      return Error::New("run_skill requires a 'name' argument (got " + Quote(f[0]) +
                        ", which is just a marker/tag)");
    }
    std::optional<Skill> s = store_->Read(name);
    if (!s) return Error::New(unknownSkill(*store_, name));
    const std::string arguments(TrimSpace(f[1]));
    // Trimming makes a reference of nothing but blanks count as absent, so it does not trip the
    // check for inline skills below.
    SubagentRunOptions refs{std::string(TrimSpace(f[2])), std::string(TrimSpace(f[3]))};
    if (s->RunAs == kRunSubagent) {
      // A missing runner is reported before missing arguments, because supplying arguments would
      // not help in such a session.
      if (!runner_) {
        return Error::New("run_skill: skill " + Quote(s->Name) +
                          " is runAs=subagent but no subagent runner is configured in this "
                          "session");
      }
      // This holds for a continued or forked run as well: a reference alone does not replace the
      // task.
      if (arguments.empty()) {
        return Error::New("run_skill: skill " + Quote(s->Name) +
                          " is a subagent and requires 'arguments' — the subagent has no other "
                          "context, so describe the concrete task");
      }
      auto answer = runner_(ctx, *s, arguments, refs);
      // A failure of the runner becomes the result of the call unchanged, with no text of this
      // tool added.
      if (!answer.ok()) return std::move(answer).error();
      return std::move(answer).value();
    }
    // An inline skill has no earlier run to resume. Without this check the references would be
    // dropped unnoticed and the model would believe it had continued something.
    if (!refs.ContinueFrom.empty() || !refs.ForkFrom.empty()) {
      return Error::New(
          "run_skill: continue_from/fork_from are only valid for runAs=subagent skills");
    }
    return RenderInline(*s, arguments);
  }

  // Any failure gives nullopt and no message, since Execute decodes the same arguments and reports
  // the error itself. A name that cleans to "" needs no check of its own here, because Read
  // refuses it as invalid.
  std::optional<event::Profile> ResolveProfile(std::string_view args) const override {
    auto fields = detail::DecodeStrings(args, {"name"});
    if (!fields.ok()) return std::nullopt;
    std::optional<Skill> s = store_->Read(CleanSkillName((*fields)[0]));
    if (!s) return std::nullopt;
    return detail::ProfileForSkill(resolver_, *s);
  }

 private:
  // Used without a null check in Execute and ResolveProfile, so the tool must be made with a
  // store.
  StorePtr store_;
  // May be empty. Inline skills still work then, and Execute turns subagent skills down with an
  // error.
  SubagentRunner runner_;
  skill::ProfileResolver resolver_;
};

// The reading half of run_skill: the same lookup and the same rendering, but with no runner to
// hand work to, so subagent skills are refused.
class ReadSkillTool : public tool::Tool {
 public:
  explicit ReadSkillTool(StorePtr store) : store_(std::move(store)) {}

  std::string Name() const override { return "read_skill"; }
  std::string Description() const override { return std::string(kReadDescription); }
  // Holds because Execute does no more than look the skill up and render it.
  bool ReadOnly() const override { return true; }

  // There are no continue_from and fork_from here, as this tool starts no run that could be
  // resumed.
  std::string Schema() const override {
    json::Value props = {
        {"name", detail::StringProp("Inline skill identifier as it appears in the pinned Skills "
                                    "index. Just the identifier, not the [🧬 subagent] tag.")},
        {"arguments",
         detail::StringProp("Optional free-form arguments, appended as an 'Arguments:' line; the "
                            "skill's own instructions decide how to use them.")},
    };
    return detail::SchemaText(
        {{"type", "object"}, {"properties", props}, {"required", json::Value::array({"name"})}});
  }

  tool::CallResult Execute(const tool::CallContext&, std::string_view args) const override {
    auto fields = detail::DecodeStrings(args, {"name", "arguments"});
    if (!fields.ok()) return fields.error();
    const auto& f = *fields;
    const std::string name = CleanSkillName(f[0]);
    if (name.empty()) {
      return Error::New("read_skill requires a 'name' argument (got " + Quote(f[0]) +
                        ", which is just a marker/tag)");
    }
    std::optional<Skill> s = store_->Read(name);
    if (!s) return Error::New(unknownSkill(*store_, name));
    // The decision rests on the stored skill, not on a tag the model may have written.
    // CleanSkillName has removed that tag by now, so a tagged inline skill would still be read.
    if (s->RunAs == kRunSubagent) {
      return Error::New("read_skill: skill " + Quote(s->Name) +
                        " is a subagent and must be executed, not read — use run_skill (or the "
                        "dedicated " +
                        s->Name + " tool)");
    }
    // Builds the same pinned text as run_skill does for an inline skill, so the model gets one
    // form from both tools.
    return RenderInline(*s, TrimSpace(f[1]));
  }

 private:
  StorePtr store_;
};

}  // namespace

// An empty runner is accepted here and shows up later, when a subagent skill is called.
tool::ToolPtr NewRunSkillTool(StorePtr store, SubagentRunner runner,
                              skill::ProfileResolver resolver) {
  return std::make_shared<RunSkillTool>(std::move(store), std::move(runner), std::move(resolver));
}

tool::ToolPtr NewReadSkillTool(StorePtr store) {
  return std::make_shared<ReadSkillTool>(std::move(store));
}

}  // namespace vusk::skill

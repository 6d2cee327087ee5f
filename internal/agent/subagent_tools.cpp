/*
 * Assembles what a subagent runs with, then runs it. The parent's registry is filtered into a new
 * one and the shell in it is wrapped, so the parent's own registry stays as it was. The gate and
 * the event sink are both derived from the context of the tool call that starts the subagent.
 * RunSubAgentWithSession takes the finished pieces, runs one prompt on the given session and reads
 * the answer back from that session's messages rather than from the agent itself.
 */
#include "internal/agent/subagent_tools.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/bash_args.h"

namespace vusk::agent {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// N is deduced from the array, so the name lists in the header can grow without a change here.
template <size_t N>
void Append(std::vector<std::string>& out, const std::string_view (&names)[N]) {
  for (std::string_view n : names) out.emplace_back(n);
}

// The shell as subagents have it: a command runs in the foreground or not at all.
class ForegroundOnlyBash : public tool::Tool {
 public:
  explicit ForegroundOnlyBash(tool::ToolPtr inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return "bash"; }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  bool TalksOutside() const override { return inner_->TalksOutside(); }
  std::string Description() const override {
    // A description that starts "Execute a command in the shell" becomes "Execute a foreground
    // command in the shell". If the inner tool words it differently, the text stays and just the
    // closing sentence is added.
    std::string d(TrimSpace(inner_->Description()));
    if (d.empty()) d = "Execute a command in the shell and return combined stdout/stderr.";
    const std::string from = "Execute a command in the shell";
    if (size_t at = d.find(from); at != std::string::npos) {
      d.replace(at, from.size(), "Execute a foreground command in the shell");
    }
    return d + " Background execution is unavailable inside subagents.";
  }
  std::string Schema() const override {
    // run_in_background is left out so that the model is not offered it. Execute still has to
    // check for it, because a model can send arguments the schema does not list.
    return R"({"type":"object","properties":{"command":{"type":"string","description":"Shell command to execute in the foreground"}},"required":["command"]})";
  }
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    Result<json::Value> v = builtin::ParseArgs(args);
    if (!v.ok()) return builtin::InvalidArgs(v.error());
    bool background = false;
    if (Status st = builtin::ReadBool(*v, "run_in_background", background); !st.ok()) {
      return builtin::InvalidArgs(st.error());
    }
    if (background) {
      return Error::New(
          "background bash is unavailable in subagents; run a foreground command or ask the "
          "parent agent to start a background job");
    }
    // The arguments go on unchanged, so the inner tool parses them again and applies its own
    // checks to the command.
    return inner_->Execute(ctx, args);
  }

 private:
  tool::ToolPtr inner_;
};

// Without the calling agent's gate a subagent may only read.
class ReadOnlyGate : public Gate {
 public:
  GateDecision Check(const Context&, std::string_view tool, std::string_view, bool read_only,
                     bool talks_outside) override {
    // Being read-only is not enough: a tool that reads but talks outside is refused too, since
    // nobody can be asked to approve it.
    if (read_only && !talks_outside) return {true, "", std::nullopt};
    return {false,
            "permission denied: " + std::string(tool) +
                " needs approval, and this subagent has no permission gate to ask",
            std::nullopt};
  }
};

}  // namespace

std::shared_ptr<tool::Registry> FilterRegistry(const std::shared_ptr<tool::Registry>& parent,
                                               const std::vector<std::string>& names,
                                               const std::vector<std::string>& exclude) {
  auto out = tool::NewRegistry();
  if (!parent) return out;
  for (const std::string& name : names.empty() ? parent->Names() : names) {
    if (Contains(exclude, name)) continue;
    // A name the parent lacks is skipped without an error, so a whitelist of unknown names gives
    // an empty registry, while an empty whitelist gives the parent's full set minus the
    // exclusions.
    if (tool::ToolPtr t = parent->Get(name)) out->Add(t);
  }
  return out;
}

std::shared_ptr<tool::Registry> FilterReadOnlyRegistry(const std::shared_ptr<tool::Registry>& parent,
                                                       const std::vector<std::string>& exclude) {
  auto out = tool::NewRegistry();
  if (!parent) return out;
  for (const std::string& name : parent->Names()) {
    tool::ToolPtr t = parent->Get(name);
    if (t && t->ReadOnly() && !Contains(exclude, name)) out->Add(t);
  }
  return out;
}

// The exclusions are applied after the whitelist, so naming "task" or "wait" in `names` does not
// bring them back.
std::shared_ptr<tool::Registry> SubagentToolRegistry(const std::shared_ptr<tool::Registry>& parent,
                                                     const std::vector<std::string>& names) {
  std::vector<std::string> exclude;
  Append(exclude, kSubagentMetaTools);
  Append(exclude, kSubagentJobTools);
  auto out = FilterRegistry(parent, names, exclude);
  // The wrapper is built around the tool that passed the filter and reports the same name, "bash".
  // If the whitelist left the shell out, nothing is added here.
  if (tool::ToolPtr bash = out->Get("bash")) out->Add(std::make_shared<ForegroundOnlyBash>(bash));
  return out;
}

// Tools must pass two tests here: they report themselves read-only, and they are on neither
// exclusion list.
std::shared_ptr<tool::Registry> PlannerToolRegistry(const std::shared_ptr<tool::Registry>& parent) {
  std::vector<std::string> exclude;
  Append(exclude, kSubagentMetaTools);
  Append(exclude, kPlannerNonResearchTools);
  return FilterReadOnlyRegistry(parent, exclude);
}

event::SinkPtr SubSinkFor(const std::string& parent_id, event::SinkPtr parent) {
  if (!parent) return event::Discard();
  // The sink keeps its own copies of the id and the parent sink, because it can be used after the
  // call that made it has returned, as in a background job.
  return std::make_shared<event::FuncSink>([parent_id, parent](const event::Event& ev) {
    if (ev.Kind == event::Kind::ToolDispatch || ev.Kind == event::Kind::ToolResult) {
      event::Event out = ev;
      out.Tool.ParentID = parent_id;
      // With parent_id "c1" and tool id "t2" the forwarded id is "c1/t2". Dispatch and result get
      // the same prefix, so they still match each other, and equal ids from subagents of different
      // calls stay apart.
      out.Tool.ID = parent_id + "/" + ev.Tool.ID;
      parent->Emit(out);
    } else if (ev.Kind == event::Kind::Usage) {
      event::Event out = ev;
      // A source that is already set is kept.
      if (out.UsageSource.empty()) out.UsageSource = "subagent";
      parent->Emit(out);
    }
  });
}

event::SinkPtr NestedSink(const tool::CallContext& ctx, event::SinkPtr fallback) {
  CallInfo call = CallContext(ctx);
  if (call.found && call.sink) return SubSinkFor(call.parentID, call.sink);
  return fallback;
}

std::shared_ptr<Gate> SubagentGate(const tool::CallContext& ctx) {
  if (ctx.gate) return ctx.gate;
  // One instance serves all callers without a gate, which works because ReadOnlyGate holds no
  // state.
  static const std::shared_ptr<Gate> read_only = std::make_shared<ReadOnlyGate>();
  return read_only;
}

Result<std::string> RunSubAgentWithSession(const tool::CallContext& turn,
                                           std::shared_ptr<provider::Provider> provider,
                                           std::shared_ptr<tool::Registry> tools,
                                           std::shared_ptr<sessionfile::Session> session,
                                           const std::string& prompt, Options options,
                                           event::SinkPtr sink) {
  if (!session) return Error::New("sub-agent session is nil");
  // `session` is passed without a move because it is read again below, before and after the run.
  auto agent = Agent::New(std::move(provider), std::move(tools), session, std::move(options), std::move(sink));
  // Size and version have to be taken before Run: together they tell which messages are new and
  // whether the older positions still hold.
  const size_t before = session->Snapshot().size();
  const int64_t version = session->RewriteVersion();
  if (Status st = agent->Run(turn, prompt); !st.ok()) return Error::Wrap("sub-agent", st.error());
  // Only what this turn added counts. When compaction rewrote the list the old positions mean
  // nothing; the search then stops at the first user message it meets going back.
  std::vector<provider::Message> messages = session->Snapshot();
  // Without a rewrite, before = 4 and 9 messages now make i go from 9 down to 5, which looks at
  // indexes 8 to 4. After a rewrite the lower bound is 0.
  const bool rewritten = session->RewriteVersion() != version || messages.size() < before;
  for (size_t i = messages.size(); i > (rewritten ? 0 : before); --i) {
    const provider::Message& m = messages[i - 1];
    // Assistant text further back may come from an earlier run and must not pass for this turn's
    // answer.
    if (rewritten && m.Role == provider::kRoleUser) break;
    // Blank assistant messages, such as ones that carry nothing but tool calls, are passed over.
    // The text is returned untrimmed.
    if (m.Role == provider::kRoleAssistant && !TrimSpace(m.Content).empty()) return m.Content;
  }
  return Error::New("sub-agent finished without producing a final answer");
}

}  // namespace vusk::agent

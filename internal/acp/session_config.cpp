// Switching a session's model or effort: the change is checked against the factory's choices
// and applied by building a new controller that continues the same conversation file. A switch
// that arrives while a prompt runs waits for it to end.
#include "internal/acp/available_commands.h"
#include "internal/acp/service_internal.h"
#include "internal/base/strings.h"

namespace vusk::acp::detail {
namespace {

// Both requests check the editor's choice, ask the factory for the resulting state and hand it to
// Service::Rebuild, which switches at once or parks the state in Session::pending; ApplyPending
// later brings a parked state back to Rebuild. Session::mu guards the fields involved and is
// released while the helpers ask for a state.
constexpr std::string_view kSetOption = "session/set_config_option";
constexpr std::string_view kSetModel = "session/set_model";

// Folds aliases so that both sides of a comparison use one spelling: " reasoning_effort " and
// "thought_level" both give "effort". An unknown identifier comes back trimmed.
std::string NormalizeConfigID(std::string_view id) {
  std::string t(TrimSpace(id));
  if (t == "models") return "model";
  if (t == "thought_level" || t == "reasoning_effort") return "effort";
  return t;
}

// The result points into `options`, so the vector must outlive it; null means no match. If two
// identifiers fold to the same name, the first wins.
const SessionConfigOption* FindConfigOption(const std::vector<SessionConfigOption>& options, std::string_view id) {
  const std::string want = NormalizeConfigID(id);
  for (const SessionConfigOption& o : options) {
    if (NormalizeConfigID(o.ID) == want) return &o;
  }
  return nullptr;
}

// A declared category wins over the identifier. An empty result makes SetConfigOption refuse the
// option as unsupported.
std::string ConfigOptionCategory(const SessionConfigOption& o) {
  if (!o.Category.empty()) return o.Category;
  const std::string id = NormalizeConfigID(o.ID);
  if (id == "model") return "model";
  if (id == "effort") return "thought_level";
  return "";
}

// A refusal because the session still has work that must end first.
Error ActiveWork(std::string_view why) {
  return NewRPCError(kErrInvalidRequest, "session config: " + std::string(why));
}

}  // namespace

Result<SessionConfigState> Service::ConfigStateFor(const Context& ctx, const SessionPtr& s) {
  SessionConfigStateParams params;
  {
    std::lock_guard lock(s->mu);
    params = s->ConfigParamsLocked();
  }
  return ConfigState(ctx, params);
}

Result<SessionConfigState> Service::Rebuild(const Context& ctx, const SessionPtr& s, SessionConfigState state) {
  ControllerPtr old, fresh;
  {
    // Held from the checks to the swap, so that no other holder of the mutex sees a half-made
    // switch.
    std::unique_lock lock(s->mu);
    if (s->deleted) return NewRPCError(kErrInvalidRequest, "session config: session is deleted");
    const control::RuntimeStatus rs = s->ctrl->RuntimeStatus();
    if (rs.PendingPrompt) return ActiveWork("answer pending prompts before switching config");
    // Jobs block a switch only when the session is idle. With a turn running and one job alive the
    // switch is parked; if the job is still alive when ApplyPending retries after the turn, it is
    // refused here and dropped.
    if (!s->running && !rs.Running && rs.BackgroundJobs > 0) {
      return ActiveWork("stop background jobs before switching config");
    }
    if (s->running || rs.Running) {
      // A later switch replaces a parked one. The caller gets the new options as its result
      // although the old controller still runs the turn.
      s->pending = state;
      lock.unlock();
      s->sink->Send(ConfigOptionUpdate(state.ConfigOptions));
      return state;
    }
    // A switch made now supersedes any parked one.
    s->pending.reset();
    const std::string path = s->ctrl->SessionPath();
    if (Status st = s->ctrl->Snapshot(); !st.ok()) {
      return NewRPCError(kErrInternal, "session config: snapshot before switch: " + st.error().Text());
    }
    std::vector<provider::Message> history = s->ctrl->History();
    // The session still points to the old controller and settings, so a failed build needs no
    // undoing.
    auto built = Build(ctx, s, s->cwd, s->mcp, state);
    if (!built.ok()) return NewRPCError(kErrInternal, "session config: " + built.error().Text());
    fresh = *built;
    // The conversation's audit log has one writer: the old controller lets go of it first.
    Status handed = s->ctrl->SuspendSessionPersistence();
    if (handed.ok()) handed = fresh->AdoptHistory(std::move(history), path);
    if (!handed.ok()) {
      // The old controller stays, writing its files again and answering its approvals.
      (void)s->ctrl->ActivateSessionPersistence();
      BindSink(*s->sink, s->ctrl);
      fresh->ReleaseResources();
      return NewRPCError(kErrInternal, "session config: " + handed.error().Text());
    }
    fresh->InheritLifecycleFrom(s->ctrl);
    // Keeps the old controller alive past the swap, so its resources are released after the mutex
    // is.
    old = s->ctrl;
    s->ctrl = fresh;
    // Set before the save below, because MetaLocked reads these fields.
    s->model = state.Model;
    s->effort = state.EffortOverride;
    (void)SaveMetaIfTranscript(s->transcript, s->MetaLocked());
  }
  old->ReleaseResources();
  SendAvailableCommands(*s->sink, AvailableCommandsFor(fresh.get()));
  s->sink->Send(ConfigOptionUpdate(state.ConfigOptions));
  return state;
}

Status Service::ApplyPending(const Context& ctx, const SessionPtr& s) {
  if (!IsCurrent(s)) return Ok();
  SessionConfigState state;
  {
    std::lock_guard lock(s->mu);
    if (s->deleted || !s->pending) return Ok();
    state = *s->pending;
    s->pending.reset();
  }
  auto done = Rebuild(ctx, s, state);
  if (done.ok()) return Ok();
  const RPCError* rpc = done.error().Find<RPCError>();
  // A refusal drops the parked switch. Other failures put it back for a later attempt.
  if (rpc && rpc->Code == kErrInvalidRequest) return done.error();
  {
    std::lock_guard lock(s->mu);
    // The mutex was free during Rebuild, so a newer switch may have been parked meanwhile; that
    // one is kept.
    if (!s->deleted && !s->pending) s->pending = std::move(state);
  }
  return done.error();
}

namespace {

Result<SessionConfigState> SwitchModel(Service& svc, const Context& ctx, const SessionPtr& s,
                                       const std::string& model) {
  SessionConfigStateParams params;
  {
    // Copied in a short scope because Rebuild locks the same mutex, which is not recursive.
    std::lock_guard lock(s->mu);
    params = s->ConfigParamsLocked();
  }
  params.Model = model;
  auto state = svc.ConfigState(ctx, params);
  if (!state.ok()) return NewRPCError(kErrInvalidParams, "session/set_model: " + state.error().Text());
  if (state->Model.empty()) {
    return NewRPCError(kErrInvalidRequest, "session/set_model: model switching is unavailable in this session");
  }
  return svc.Rebuild(ctx, s, std::move(*state));
}

Result<SessionConfigState> SwitchEffort(Service& svc, const Context& ctx, const SessionPtr& s,
                                        const std::string& value) {
  std::string effort(TrimSpace(value));
  // An empty override means "auto", which differs from no override, the configured effort.
  if (effort == "auto") effort.clear();
  SessionConfigStateParams params;
  {
    std::lock_guard lock(s->mu);
    params = s->ConfigParamsLocked();
  }
  params.EffortOverride = effort;
  auto state = svc.ConfigState(ctx, params);
  if (!state.ok()) return NewRPCError(kErrInvalidParams, std::string(kSetOption) + ": " + state.error().Text());
  return svc.Rebuild(ctx, s, std::move(*state));
}

}  // namespace

Result<json::Value> Service::SetConfigOption(const Context& ctx, std::string_view raw) {
  json::Value p = VUSK_TRY(DecodeParams(kSetOption, raw, false));
  const std::string id = VUSK_TRY(StringParam(kSetOption, p, "sessionId"));
  const std::string config_id = VUSK_TRY(StringParam(kSetOption, p, "configId"));
  const std::string value = VUSK_TRY(StringParam(kSetOption, p, "value"));
  SessionPtr s = Find(id);
  if (!s) return NewRPCError(kErrInvalidParams, std::string(kSetOption) + ": unknown session " + id);
  auto current = ConfigStateFor(ctx, s);
  if (!current.ok()) return NewRPCError(kErrInternal, std::string(kSetOption) + ": " + current.error().Text());
  const SessionConfigOption* option = FindConfigOption(current->ConfigOptions, config_id);
  if (!option) return NewRPCError(kErrInvalidParams, std::string(kSetOption) + ": unknown config option " + config_id);
  bool offered = false;
  // The match is exact, without trimming: "high" passes where " high" does not.
  for (const ConfigSelectOption& c : option->Options) offered = offered || c.Value == value;
  if (!offered) {
    return NewRPCError(kErrInvalidParams,
                       std::string(kSetOption) + ": invalid value " + value + " for " + option->ID);
  }
  const std::string category = ConfigOptionCategory(*option);
  // A placeholder that both accepted categories overwrite.
  Result<SessionConfigState> next = Error::New("");
  if (category == "model") {
    next = SwitchModel(*this, ctx, s, value);
  } else if (category == "thought_level") {
    next = SwitchEffort(*this, ctx, s, value);
  } else {
    return NewRPCError(kErrInvalidParams, std::string(kSetOption) + ": unsupported config option " + option->ID);
  }
  if (!next.ok()) return next.error();
  return json::Value{{"configOptions", EncodeConfigOptions(next->ConfigOptions)}};
}

Result<json::Value> Service::SetModel(const Context& ctx, std::string_view raw) {
  json::Value p = VUSK_TRY(DecodeParams(kSetModel, raw, false));
  const std::string id = VUSK_TRY(StringParam(kSetModel, p, "sessionId"));
  const std::string model = VUSK_TRY(StringParam(kSetModel, p, "modelId"));
  SessionPtr s = Find(id);
  if (!s) return NewRPCError(kErrInvalidParams, std::string(kSetModel) + ": unknown session " + id);
  auto next = SwitchModel(*this, ctx, s, model);
  if (!next.ok()) return next.error();
  return json::Value::object();
}

}  // namespace vusk::acp::detail

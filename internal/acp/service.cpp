// The method table, initialisation, opening sessions, prompts and closing.
#include "internal/acp/service.h"

#include <sys/stat.h>

#include "internal/acp/available_commands.h"
#include "internal/acp/prompt.h"
#include "internal/acp/service_internal.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"

namespace vusk::acp {

// The default for factories with nothing to configure: with no models and no options in the state,
// AddConfig adds no member to a reply.
Result<SessionConfigState> Factory::ConfigState(const Context&, const SessionConfigStateParams&) {
  return SessionConfigState{};
}

json::Value EncodeModels(const SessionModelState& models) {
  json::Value list = json::Value::array();
  for (const ModelInfo& m : models.AvailableModels) {
    json::Value v = {{"modelId", m.ModelID}, {"name", m.Name}};
    if (!m.Description.empty()) v["description"] = m.Description;
    list.push_back(std::move(v));
  }
  return json::Value{{"availableModels", std::move(list)}, {"currentModelId", models.CurrentModelID}};
}

// Description and category are left out when empty, while `options` is present even as an empty
// array.
json::Value EncodeConfigOptions(const std::vector<SessionConfigOption>& options) {
  json::Value list = json::Value::array();
  for (const SessionConfigOption& o : options) {
    json::Value v = {{"id", o.ID}, {"name", o.Name}};
    if (!o.Description.empty()) v["description"] = o.Description;
    if (!o.Category.empty()) v["category"] = o.Category;
    v["type"] = o.Type;
    v["currentValue"] = o.CurrentValue;
    json::Value choices = json::Value::array();
    for (const ConfigSelectOption& c : o.Options) {
      json::Value cv = {{"value", c.Value}, {"name", c.Name}};
      if (!c.Description.empty()) cv["description"] = c.Description;
      choices.push_back(std::move(cv));
    }
    v["options"] = std::move(choices);
    list.push_back(std::move(v));
  }
  return list;
}

namespace detail {
namespace {

Error InvalidParams(std::string_view method, std::string_view text) {
  return NewRPCError(kErrInvalidParams, std::string(method) + ": " + std::string(text));
}
Error Internal(std::string_view method, std::string_view text) {
  return NewRPCError(kErrInternal, std::string(method) + ": " + std::string(text));
}
Error UnknownSession(std::string_view method, std::string_view id) {
  return NewRPCError(kErrInvalidParams, std::string(method) + ": unknown session " + std::string(id));
}

// Uses lstat, so a symbolic link does not count as a regular file, even if it points at one.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// --- Shared steps ---------------------------------------------------------------------------

void AddConfig(json::Value& out, const SessionConfigState& state) {
  if (state.Models) out["models"] = EncodeModels(*state.Models);
  if (!state.ConfigOptions.empty()) out["configOptions"] = EncodeConfigOptions(state.ConfigOptions);
}

// Carries the complete option list, not just the option that changed.
json::Value ConfigOptionUpdate(const std::vector<SessionConfigOption>& options) {
  return json::Value{{"sessionUpdate", "config_option_update"}, {"configOptions", EncodeConfigOptions(options)}};
}

// Metadata is written only beside an existing transcript; a session that has not been saved yet
// gets Ok and no file.
Status SaveMetaIfTranscript(const std::string& transcript, const SessionMeta& meta) {
  if (!IsRegularFile(transcript)) return Ok();
  return SaveMeta(transcript, meta);
}

// --- The prompt state of a session ------------------------------------------------------------

std::optional<std::pair<Context, std::function<void()>>> Session::Begin(const Context& ctx) {
  // Claims the session for one turn. The running check and the setting of running, cancel and done
  // happen under one lock, so of two simultaneous prompts one gets the context and the other
  // nullopt. A deleted session refuses as well.
  auto [child, cancel_fn] = Context::WithCancel(ctx);
  std::lock_guard lock(mu);
  if (running || deleted) {
    cancel_fn();
    return std::nullopt;
  }
  running = true;
  cancel = cancel_fn;
  done = std::make_shared<std::promise<void>>();
  // A shared future, because closing and deleting may both wait for the same turn.
  done_wait = done->get_future().share();
  return std::make_pair(child, cancel_fn);
}

// Ends what Begin started. The state is cleared under the lock, but the promise is fulfilled after
// its release, so a woken waiter can take mu at once.
void Session::Finish() {
  std::shared_ptr<std::promise<void>> old;
  {
    std::lock_guard lock(mu);
    running = false;
    cancel = nullptr;
    old = std::move(done);
    done_wait = {};
  }
  if (old) old->set_value();
}

// Numbers the prompts as their handlers start, from 1. CancelCovers compares that number with the
// count of prompts read when the last cancel arrived.
uint64_t Session::TakePrompt() {
  std::lock_guard lock(mu);
  return ++prompts_taken;
}

bool Session::CancelCovers(uint64_t taken) {
  std::lock_guard lock(mu);
  return taken <= cancelled_through;
}

// The function is copied under the lock and called outside it, so whatever the cancellation
// triggers may take mu.
void Session::Abort() {
  std::function<void()> c;
  {
    std::lock_guard lock(mu);
    c = cancel;
  }
  if (c) c();
}

// Waiting with mu held would deadlock, since Finish needs mu before it can release the waiters.
// With no turn running the future is invalid and the call returns at once.
void Session::AbortAndWait() {
  std::function<void()> c;
  std::shared_future<void> w;
  {
    std::lock_guard lock(mu);
    c = cancel;
    w = done_wait;
  }
  if (c) c();
  if (w.valid()) w.wait();
}

void Session::DeleteAndWaitFor(std::chrono::milliseconds limit) {
  std::function<void()> c;
  std::shared_future<void> w;
  {
    std::lock_guard lock(mu);
    // Set under the same lock that reads cancel and done_wait: a turn either began earlier and is
    // cancelled here, or finds the flag in Begin and is refused.
    deleted = true;
    c = cancel;
    w = done_wait;
  }
  if (c) c();
  if (w.valid()) w.wait_for(limit);
}

// Reads the fields without locking, so the caller must hold mu; the same goes for
// ConfigParamsLocked.
SessionMeta Session::MetaLocked() const {
  return SessionMeta{.SessionID = id, .Cwd = cwd, .Model = model, .EffortOverride = effort,
                     .Title = title, .CreatedAt = created, .UpdatedAt = updated};
}

SessionConfigStateParams Session::ConfigParamsLocked() const {
  return SessionConfigStateParams{.Cwd = cwd, .Model = model, .EffortOverride = effort};
}

// --- The session table ----------------------------------------------------------------------

SessionPtr Service::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Removes and returns the session in one locked step, so of two concurrent callers only one
// receives it.
SessionPtr Service::Take(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  SessionPtr s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

// Compares the object and not just the id, because an id that was closed and opened again maps to
// a new Session.
bool Service::IsCurrent(const SessionPtr& s) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s->id);
  return it != sessions_.end() && it->second == s;
}

std::string Service::SessionDir() {
  // The factory's directory comes first. If it is blank, the first live controller that reports
  // one decides; with neither, the result is empty.
  if (std::string dir(TrimSpace(factory_.SessionDir())); !dir.empty()) return dir;
  std::vector<SessionPtr> live;
  {
    // The sessions are copied out so that mu_ is released before any session's own mutex is taken.
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) live.push_back(s);
  }
  for (const SessionPtr& s : live) {
    ControllerPtr c;
    {
      std::lock_guard lock(s->mu);
      c = s->ctrl;
    }
    if (c && !c->SessionDir().empty()) return c->SessionDir();
  }
  return "";
}

Result<SessionConfigState> Service::ConfigState(const Context& ctx, const SessionConfigStateParams& params) {
  return factory_.ConfigState(ctx, params);
}

Result<ControllerPtr> Service::Build(const Context& ctx, const SessionPtr& s, const std::string& cwd,
                                     const std::vector<plugin::Spec>& mcp, const SessionConfigState& state) {
  // The controller receives the session's sink at construction, and the sink gets its callbacks to
  // the controller afterwards. Nothing is stored in the session here: the caller does that, and
  // must close the controller if a later step fails.
  SessionParams p{.Cwd = cwd, .MCPServers = mcp, .Sink = s->sink, .Model = state.Model,
                  .EffortOverride = state.EffortOverride};
  ControllerPtr c = VUSK_TRY(factory_.NewSession(ctx, p));
  if (!c) return Error::New("the factory built no controller");
  c->EnableInteractiveApproval();
  BindSink(*s->sink, c);
  return c;
}

void BindSink(UpdateSink& sink, const ControllerPtr& c) {
  // A weak pointer keeps these callbacks from prolonging the controller's life. An approval or
  // answer that arrives after it is gone is dropped.
  std::weak_ptr<control::Controller> weak = c;
  sink.BindApprove([weak](const std::string& id, bool allow, bool session, bool persist) {
    if (auto c = weak.lock()) c->Approve(id, allow, session, persist);
  });
  sink.BindAnswer([weak](const std::string& id, std::vector<event::AskAnswer> answers) {
    if (auto c = weak.lock()) c->AnswerQuestion(id, std::move(answers));
  });
}

void Service::CloseAll() {
  std::map<std::string, SessionPtr> all;
  {
    std::lock_guard lock(mu_);
    // Emptying the table in one step lets the sessions be aborted and closed without holding mu_.
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) {
    s->Abort();
    ControllerPtr c;
    {
      std::lock_guard lock(s->mu);
      c = s->ctrl;
    }
    if (c) c->Close();
  }
  std::vector<std::thread> waiting;
  {
    std::lock_guard lock(mu_);
    // The threads are joined outside the lock, so a deletion that needs mu_ can still finish.
    waiting.swap(deletions_);
  }
  for (std::thread& t : waiting) t.join();
}

// --- Methods --------------------------------------------------------------------------------

Result<json::Value> Service::Initialize() {
  // The prompt capabilities agree with FlattenPrompt: embedded resources contribute their text,
  // while images and audio would be dropped.
  json::Value caps = {
      {"loadSession", true},
      {"sessionCapabilities",
       {{"list", json::Value::object()}, {"resume", json::Value::object()}, {"close", json::Value::object()},
        {"delete", json::Value::object()}}},
      {"promptCapabilities", {{"image", false}, {"audio", false}, {"embeddedContext", true}}},
      {"mcpCapabilities", {{"http", true}, {"sse", false}}},
  };
  json::Value auth = {{"id", "vusk-setup"},
                      {"name", "VUSK setup"},
                      {"description", "Configure VUSK providers and credentials in a terminal"},
                      {"type", "terminal"},
                      {"args", json::Value::array({"setup"})}};
  return json::Value{{"protocolVersion", 1},
                     {"agentCapabilities", std::move(caps)},
                     {"agentInfo", {{"name", info_.Name}, {"version", info_.Version}}},
                     {"authMethods", json::Value::array({std::move(auth)})}};
}

// Accepts the one method id that Initialize offers and changes no state.
Result<json::Value> Service::Authenticate(std::string_view raw) {
  constexpr std::string_view kMethod = "authenticate";
  json::Value p = VUSK_TRY(DecodeParams(kMethod, raw, false));
  const std::string id = VUSK_TRY(StringParam(kMethod, p, "methodId"));
  if (TrimSpace(id) != "vusk-setup") {
    return NewRPCError(kErrInvalidParams, "authenticate: unknown methodId " + id);
  }
  return json::Value::object();
}

// Creates a session in stages: parameters, configuration, id, controller, then the table entry.
// Bad parameters are reported as the client's error, later failures as internal ones. Since the
// table is filled last, a failed attempt leaves no entry.
Result<json::Value> Service::New(const Context& ctx, std::string_view raw) {
  constexpr std::string_view kMethod = "session/new";
  json::Value p = VUSK_TRY(DecodeParams(kMethod, raw, true));
  const std::string cwd_param = VUSK_TRY(StringParam(kMethod, p, "cwd"));
  auto cwd = ResolveSessionCwd(cwd_param, "", "");
  if (!cwd.ok()) return InvalidParams(kMethod, cwd.error().Text());
  auto mcp = DecodeMCPServers(p, *cwd);
  if (!mcp.ok()) return InvalidParams(kMethod, mcp.error().Text());
  auto state = ConfigState(ctx, {.Cwd = *cwd});
  if (!state.ok()) return Internal(kMethod, state.error().Text());
  auto id = NewSessionID();
  if (!id.ok()) return Internal(kMethod, id.error().Text());

  auto s = std::make_shared<Session>(*id, std::make_shared<UpdateSink>(conn_, *id));
  auto ctrl = Build(ctx, s, *cwd, *mcp, *state);
  if (!ctrl.ok()) return Internal(kMethod, ctrl.error().Text());
  {
    std::lock_guard lock(s->mu);
    s->ctrl = *ctrl;
    s->cwd = *cwd;
    s->mcp = *mcp;
    s->model = state->Model;
    s->effort = state->EffortOverride;
    s->created = s->updated = Timestamp::FromSystem(std::chrono::system_clock::now());
    // Without a session directory the transcript path stays empty, and later prompt replies carry
    // no transcriptPath.
    if (const std::string dir = (*ctrl)->SessionDir(); !dir.empty()) {
      s->transcript = TranscriptPath(dir, *id);
      (*ctrl)->SetSessionPath(s->transcript);
    }
  }
  {
    // Entered only once its fields are filled in, so another request never finds it half built.
    std::lock_guard lock(mu_);
    sessions_[*id] = s;
  }
  SendAvailableCommands(*s->sink, AvailableCommandsFor(ctrl->get()));
  json::Value out = {{"sessionId", *id}};
  AddConfig(out, *state);
  return out;
}

// Lets one holder per id proceed while others with the same id wait; different ids do not block
// each other. Two loads of one id thus run in turn, and the second finds the session the first
// made live.
Service::IdGuard::IdGuard(Service& service, std::string id) : service_(service), id_(std::move(id)) {
  std::unique_lock lock(service_.busy_mu_);
  service_.busy_cv_.wait(lock, [&] { return service_.busy_ids_.count(id_) == 0; });
  service_.busy_ids_.insert(id_);
}

Service::IdGuard::~IdGuard() {
  {
    std::lock_guard lock(service_.busy_mu_);
    service_.busy_ids_.erase(id_);
  }
  // Waiters may be waiting for different ids, so all are woken; waking just one could pick a
  // thread whose id is still busy.
  service_.busy_cv_.notify_all();
}

// Serves both load and resume; `replay` alone decides whether the history is sent again. A live
// session is answered from its own state, otherwise one is rebuilt from its transcript.
Result<json::Value> Service::Open(const Context& ctx, std::string_view method, std::string_view raw, bool replay) {
  json::Value p = VUSK_TRY(DecodeParams(method, raw, false));
  const std::string id = VUSK_TRY(StringParam(method, p, "sessionId"));
  // The id becomes part of a transcript path below, so it is validated before any path is formed.
  VUSK_TRY(ValidateSessionID(method, id));
  const std::string cwd_param = VUSK_TRY(StringParam(method, p, "cwd"));
  const std::string dir = SessionDir();
  auto cwd = ResolveSessionCwd(cwd_param, dir, id);
  if (!cwd.ok()) return InvalidParams(method, cwd.error().Text());
  auto mcp = DecodeMCPServers(p, *cwd);
  if (!mcp.ok()) return InvalidParams(method, mcp.error().Text());

  IdGuard guard(*this, id);
  // A live session keeps its controller, directory and servers; the cwd and servers decoded above
  // are not applied to it.
  if (SessionPtr live = Find(id)) {
    ControllerPtr c;
    SessionConfigStateParams params;
    std::string transcript;
    {
      std::lock_guard lock(live->mu);
      c = live->ctrl;
      params = live->ConfigParamsLocked();
      transcript = live->transcript;
    }
    if (!transcript.empty() && sessionfile::IsCleanupPending(transcript)) return UnknownSession(method, id);
    if (replay && c) {
      // A separate sink does the replay, so the live sink, which a running turn may be using, is
      // left alone.
      UpdateSink temporary(conn_, id);
      temporary.Replay(c->History());
    }
    auto state = ConfigState(ctx, params);
    if (!state.ok()) return Internal(method, state.error().Text());
    json::Value out = json::Value::object();
    AddConfig(out, *state);
    return out;
  }

  std::string persisted;
  SessionMeta stored;
  if (!dir.empty()) {
    persisted = TranscriptPath(dir, id);
    if (sessionfile::IsCleanupPending(persisted)) return UnknownSession(method, id);
    auto meta = LoadMeta(persisted);
    if (!meta.ok()) return Internal(method, meta.error().Text());
    if (*meta) stored = **meta;
  }
  auto state = ConfigState(ctx, {.Cwd = *cwd, .Model = stored.Model, .EffortOverride = stored.EffortOverride});
  // A stored model or effort that the factory no longer accepts should not make the session
  // unopenable, so the defaults for the directory are tried. With neither stored, the retry would
  // repeat the same call and is skipped.
  if (!state.ok() && (!TrimSpace(stored.Model).empty() || stored.EffortOverride)) {
    state = ConfigState(ctx, {.Cwd = *cwd});
  }
  if (!state.ok()) return Internal(method, state.error().Text());

  auto s = std::make_shared<Session>(id, std::make_shared<UpdateSink>(conn_, id));
  auto built = Build(ctx, s, *cwd, *mcp, *state);
  if (!built.ok()) return Internal(method, built.error().Text());
  ControllerPtr c = *built;
  // From here on the controller exists but is not in the table, so each failure path has to close
  // it.
  if (c->SessionDir().empty()) {
    c->Close();
    return Internal(method, "persistence is disabled");
  }
  const std::string path = TranscriptPath(c->SessionDir(), id);
  // The controller may use another directory than the one searched before, for instance when `dir`
  // was empty, so the marker is checked for the new path too.
  if (path != persisted && sessionfile::IsCleanupPending(path)) {
    c->Close();
    return UnknownSession(method, id);
  }
  auto loaded = sessionfile::IsCleanupPending(path) ? Result<std::shared_ptr<sessionfile::Session>>(Error::New("cleanup pending"))
                                              : sessionfile::LoadSession(path);
  if (!loaded.ok()) {
    c->Close();
    return UnknownSession(method, id);
  }
  if (Status st = c->Resume(*loaded, path); !st.ok()) {
    c->Close();
    return Internal(method, st.error().Text());
  }
  SessionMeta meta = MetadataForLoadedSession(path, id, *cwd, c->History());
  // Records the configuration actually in force, which differs from the stored one after the
  // fallback above.
  meta.Model = state->Model;
  meta.EffortOverride = state->EffortOverride;
  {
    std::lock_guard lock(s->mu);
    s->ctrl = c;
    s->transcript = path;
    s->cwd = meta.Cwd;
    s->title = meta.Title;
    s->created = meta.CreatedAt;
    s->updated = meta.UpdatedAt;
    s->model = state->Model;
    s->effort = state->EffortOverride;
    s->mcp = *mcp;
  }
  // Saved before the table entry is made, so a failed write leaves no live session behind.
  if (Status st = SaveMeta(path, meta); !st.ok()) {
    c->Close();
    return Internal(method, st.error().Text());
  }
  {
    std::lock_guard lock(mu_);
    sessions_[id] = s;
  }
  SendAvailableCommands(*s->sink, AvailableCommandsFor(c.get()));
  if (replay) s->sink->Replay(c->History());
  json::Value out = json::Value::object();
  AddConfig(out, *state);
  return out;
}

namespace {

// The text a slash command stands for, or the text itself.
std::string ResolveSlashPrompt(const Context& ctx, control::Controller& c, const std::string& text) {
  // Tries custom commands, then skills, then tool server prompts, and the first match wins. If
  // none matches, or the server's prompt fails, the original text goes to the model unchanged,
  // slash included.
  const std::string trimmed(TrimSpace(text));
  if (trimmed.empty() || trimmed.front() != '/') return text;
  if (auto expanded = c.CustomCommand(trimmed)) return *expanded;
  if (auto skill = c.RunSkill(trimmed)) return *skill;
  if (auto prompt = c.MCPPrompt(ctx, trimmed); prompt.ok() && *prompt) return **prompt;
  return text;
}

}  // namespace

// Runs one turn: it takes a number, checks for an earlier cancel, flattens the blocks, claims the
// session, runs the controller, saves, and reports a stop reason. Turn failures are reported in
// stopReason, not as an RPC error.
Result<json::Value> Service::Prompt(const Context& ctx, std::string_view raw) {
  constexpr std::string_view kMethod = "session/prompt";
  json::Value p = VUSK_TRY(DecodeParams(kMethod, raw, false));
  const std::string id = VUSK_TRY(StringParam(kMethod, p, "sessionId"));
  SessionPtr s = Find(id);
  if (!s) return UnknownSession(kMethod, id);
  auto cancelled = [&s] {
    json::Value out = {{"stopReason", "cancelled"}};
    std::lock_guard lock(s->mu);
    if (!s->transcript.empty()) out["transcriptPath"] = s->transcript;
    return out;
  };
  // Taken before the blocks are decoded, because PromptRead also counts prompts without looking at
  // their content. An empty or malformed prompt must use up its number, or later ones would be
  // matched to the wrong cancel.
  const uint64_t taken = s->TakePrompt();
  if (s->CancelCovers(taken)) return cancelled();
  auto blocks = DecodePromptBlocks(p);
  if (!blocks.ok()) return InvalidParams(kMethod, blocks.error().Text());
  const std::string text = FlattenPrompt(*blocks);
  if (text.empty()) return NewRPCError(kErrInvalidParams, "session/prompt: empty prompt");
  auto begun = s->Begin(ctx);
  if (!begun) return NewRPCError(kErrInvalidRequest, "session/prompt: session already has an active prompt");
  auto [turn_ctx, cancel] = *begun;
  s->sink->SetTurnContext(turn_ctx);

  // After the turn, whichever way it ends: release waiters first, then apply a deferred switch.
  struct AfterPrompt {
    Service* svc;
    SessionPtr s;
    // The request's context, not the turn's: a cancelled turn must not also cancel the deferred
    // switch.
    Context ctx;
    std::function<void()> cancel;
    ~AfterPrompt() {
      s->sink->ClearTurnContext();
      s->Finish();
      if (Status st = svc->ApplyPending(ctx, s); !st.ok()) {
        s->sink->Emit({.Kind = event::Kind::Notice,
                       .Text = "session config switch failed after turn: " + st.error().Text(),
                       .Level = event::Level::Warn});
        // On an invalid-request failure the editor is sent the options that are really in force,
        // so its display does not keep the refused choice.
        const RPCError* rpc = st.error().Find<RPCError>();
        if (rpc && rpc->Code == kErrInvalidRequest) {
          if (auto state = svc->ConfigStateFor(ctx, s); state.ok()) {
            s->sink->Send(ConfigOptionUpdate(state->ConfigOptions));
          }
        }
      }
      cancel();
    }
  } after{this, s, ctx, cancel};

  ControllerPtr c;
  {
    std::lock_guard lock(s->mu);
    c = s->ctrl;
  }
  // Inside the prompt, so that a cancel also stops a tool server's slow prompt fetch; a cancel
  // read before the prompt began, or during the fetch, ends it before the turn runs.
  const std::string input = ResolveSlashPrompt(turn_ctx, *c, text);
  if (turn_ctx.Done() || s->CancelCovers(taken)) return cancelled();
  Status turn = c->RunTurn(turn_ctx, input);

  std::string transcript;
  {
    std::lock_guard lock(s->mu);
    transcript = s->transcript;
    // mu is held through the snapshot and the metadata write. DeleteAndWaitFor needs mu to set the
    // flag, so a deletion is marked either before this check, which skips the saving, or after
    // both writes.
    if (!s->deleted) {
      if (Status st = s->ctrl->Snapshot(); !st.ok()) {
        s->sink->Emit({.Kind = event::Kind::Notice, .Text = "save session: " + st.error().Text(),
                       .Level = event::Level::Warn});
      }
      // The title comes from the first prompt's expanded text, so a slash command is titled by
      // what it stands for.
      if (s->title.empty()) s->title = PreviewTitle(input);
      s->updated = Timestamp::FromSystem(std::chrono::system_clock::now());
      if (s->created.IsZero()) s->created = s->updated;
      if (Status st = SaveMetaIfTranscript(s->transcript, s->MetaLocked()); !st.ok()) {
        s->sink->Emit({.Kind = event::Kind::Notice, .Text = "save session metadata: " + st.error().Text(),
                       .Level = event::Level::Warn});
      }
    }
  }
  std::string reason = "end_turn";
  // A failed turn counts as cancelled if its context is done; other failures give "error".
  if (!turn.ok()) reason = turn_ctx.Done() ? "cancelled" : "error";
  json::Value out = {{"stopReason", reason}};
  if (!transcript.empty()) out["transcriptPath"] = transcript;
  return out;
}

// Counts a prompt when it is read, before its handler runs. Messages without a usable session id
// are skipped silently, leaving the handler to report the error.
void Service::PromptRead(std::string_view raw) {
  auto p = DecodeParams("session/prompt", raw, false);
  auto id = p.ok() ? StringParam("session/prompt", *p, "sessionId") : Result<std::string>(p.error());
  if (!id.ok()) return;
  if (SessionPtr s = Find(*id)) {
    std::lock_guard lock(s->mu);
    ++s->prompts_read;
  }
}

void Service::Cancel(std::string_view raw) {
  auto p = DecodeParams("session/cancel", raw, false);
  if (!p.ok()) return;
  auto id = StringParam("session/cancel", *p, "sessionId");
  if (!id.ok()) return;
  if (SessionPtr s = Find(*id)) {
    {
      std::lock_guard lock(s->mu);
      // Covers the prompts read so far and no later ones. With two read and one handled, the mark
      // is 2: the second handler takes number 2 and stops, while a third prompt gets 3 and runs.
      s->cancelled_through = s->prompts_read;
    }
    // Stops a turn already running; Abort takes mu itself, so the lock above has to be released
    // first.
    s->Abort();
  }
}

Result<json::Value> Service::Close(std::string_view raw) {
  constexpr std::string_view kMethod = "session/close";
  json::Value p = VUSK_TRY(DecodeParams(kMethod, raw, false));
  const std::string id = VUSK_TRY(StringParam(kMethod, p, "sessionId"));
  VUSK_TRY(ValidateSessionID(kMethod, id));
  // Leaving the table first keeps new requests from finding the session; then the running turn is
  // stopped and awaited before its controller is closed. An unknown id gets the same empty reply.
  if (SessionPtr s = Take(id)) {
    s->AbortAndWait();
    ControllerPtr c;
    {
      std::lock_guard lock(s->mu);
      c = s->ctrl;
    }
    if (c) c->Close();
  }
  return json::Value::object();
}

// The handlers capture `this`, so the service must outlive the serving of the connection.
void Service::Register() {
  conn_.Handle("initialize", [this](const Context&, std::string_view) { return Initialize(); });
  conn_.Handle("authenticate", [this](const Context&, std::string_view p) { return Authenticate(p); });
  conn_.Handle("session/new", [this](const Context& ctx, std::string_view p) { return New(ctx, p); });
  conn_.Handle("session/load",
               [this](const Context& ctx, std::string_view p) { return Open(ctx, "session/load", p, true); });
  conn_.Handle("session/resume",
               [this](const Context& ctx, std::string_view p) { return Open(ctx, "session/resume", p, false); });
  conn_.Handle("session/prompt", [this](const Context& ctx, std::string_view p) { return Prompt(ctx, p); });
  conn_.Handle("session/set_config_option",
               [this](const Context& ctx, std::string_view p) { return SetConfigOption(ctx, p); });
  conn_.Handle("session/set_model", [this](const Context& ctx, std::string_view p) { return SetModel(ctx, p); });
  conn_.Handle("session/close", [this](const Context&, std::string_view p) { return Close(p); });
  conn_.Handle("session/list", [this](const Context&, std::string_view p) { return List(p); });
  conn_.Handle("session/delete", [this](const Context&, std::string_view p) { return Delete(p); });
  // Prompts are counted on reading and cancels handled in order, which lets a cancel tell earlier
  // prompts from later ones even if their handlers have not started.
  conn_.OnRequestRead("session/prompt", [this](std::string_view p) { PromptRead(p); });
  conn_.HandleNotifyInOrder("session/cancel", [this](const Context&, std::string_view p) { Cancel(p); });
}

}  // namespace detail

Status Serve(const Context& ctx, int in_fd, int out_fd, Factory& factory, AgentInfo info, ConnOptions options) {
  Conn conn(in_fd, out_fd, options);
  detail::Service service(conn, factory, std::move(info));
  service.Register();
  Status end = conn.Serve(ctx);
  // Runs however serving ended, while the connection still exists for the sinks that refer to it.
  // The returned status is that of the connection.
  service.CloseAll();
  return end;
}

}  // namespace vusk::acp

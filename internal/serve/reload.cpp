// The two-phase configuration reload (prepare builds a second controller beside the current one
// and hands it the conversation in memory only; commit moves session persistence over and swaps;
// abort drops it) and the direct model and effort switches of "/model" and "/effort". A session
// file has exactly one writer at every moment: the old controller until the hand-over suspends
// it, the new one from its activation on.
#include <httplib.h>

#include <iostream>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/edit.h"
#include "internal/config/effort.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/control/controller.h"
#include "internal/outbound/outbound.h"
#include "internal/outbound/redacted_cases.h"
#include "internal/serve/json_reply.h"
#include "internal/serve/request_util.h"
#include "internal/serve/server.h"
#include "internal/sessionfile/session.h"

namespace vusk::serve {

struct ReloadRequest {
  std::string id;
  std::vector<std::string> disabled_plugins;
  std::string token_mode, workspace_root, host_context_prompt, model_ref;
  std::optional<std::string> effort_override;
  // Present for a case whose redaction is on: its words, each with its pseudonym.
  std::optional<std::vector<outbound::Term>> outbound_terms;
  bool shell_offline = false;
  bool neutral_tool_servers = false;
  std::vector<std::string> shell_hidden_folders;
};

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// A redacted case's profile carries its parties' names: room for a few thousand.
constexpr size_t kReloadBodyBytes = 512 * 1024;
constexpr std::string_view kRetryRequired = "configuration reload persistence recovered; retry commit";
constexpr std::string_view kRecoveryRequired = "configuration reload persistence recovery required";
// The reload state a model switch holds while it builds, so no reload or command runs meanwhile.
constexpr std::string_view kSwitchID = "\x01model-switch";

// The body (its first 8 KiB) as a reload request; none when it does not decode or has no id.
std::optional<ReloadRequest> DecodeReload(const Req& req) {
  httplib::Request cut;
  cut.body = req.body.substr(0, kReloadBodyBytes);
  auto body = DecodeObjectBody(cut);
  if (!body.ok()) return std::nullopt;
  ReloadRequest r;
  auto id = StringField(*body, "id");
  auto token = StringField(*body, "tokenMode");
  auto root = StringField(*body, "workspaceRoot");
  auto host = StringField(*body, "hostContextPrompt");
  auto model = StringField(*body, "modelRef");
  if (!id.ok() || !token.ok() || !root.ok() || !host.ok() || !model.ok()) return std::nullopt;
  r.id = std::string(TrimSpace(*id));
  if (r.id.empty()) return std::nullopt;
  r.token_mode = *token;
  r.workspace_root = std::string(TrimSpace(*root));
  r.host_context_prompt = std::string(TrimSpace(*host));
  r.model_ref = std::string(TrimSpace(*model));
  if (const json::Value* e = Field(*body, "effortOverride"); e != nullptr && !e->is_null()) {
    if (!e->is_string()) return std::nullopt;
    r.effort_override = e->get<std::string>();
  }
  if (const json::Value* guard = Field(*body, "outboundGuard"); guard != nullptr && !guard->is_null()) {
    // A guard that does not decode fails the reload: the case must not run unguarded.
    const json::Value* terms = guard->is_object() ? Field(*guard, "terms") : nullptr;
    if (terms == nullptr || !terms->is_array()) return std::nullopt;
    std::vector<outbound::Term> list;
    for (const json::Value& t : *terms) {
      if (!t.is_object() || !t.contains("text") || !t["text"].is_string() || !t.contains("replacement") ||
          !t["replacement"].is_string()) {
        return std::nullopt;
      }
      list.push_back({t["text"].get<std::string>(), t["replacement"].get<std::string>()});
    }
    r.outbound_terms = std::move(list);
  }
  for (auto [key, flag] : {std::pair{"shellOffline", &r.shell_offline}, std::pair{"neutralToolServers", &r.neutral_tool_servers}}) {
    if (const json::Value* v = Field(*body, key); v != nullptr && !v->is_null()) {
      if (!v->is_boolean()) return std::nullopt;
      *flag = v->get<bool>();
    }
  }
  if (const json::Value* list = Field(*body, "shellHiddenFolders"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    for (const json::Value& v : *list) {
      if (!v.is_string()) return std::nullopt;
      r.shell_hidden_folders.push_back(v.get<std::string>());
    }
  }
  if (const json::Value* list = Field(*body, "disabledPlugins"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    for (const json::Value& v : *list) {
      if (!v.is_string()) return std::nullopt;
      r.disabled_plugins.push_back(v.get<std::string>());
    }
  }
  return r;
}

// The controller's own model reference when it keeps one, else its label.
std::string ModelRefOf(const std::shared_ptr<control::SessionAPI>& c) {
  if (auto real = std::dynamic_pointer_cast<control::Controller>(c); real && !TrimSpace(real->ModelRef()).empty()) {
    return real->ModelRef();
  }
  return c->Label();
}

std::string SystemPromptOf(const std::vector<provider::Message>& history) {
  for (const auto& m : history) {
    if (m.Role == provider::kRoleSystem) return m.Content;
  }
  return "";
}

// The new session path: the old one, else a fresh one in the new controller's folder.
std::string HandoverPath(const std::string& old_path, control::SessionAPI& next) {
  if (!old_path.empty()) return old_path;
  if (next.SessionDir().empty()) return "";
  return sessionfile::NewSessionPath(next.SessionDir(), next.Label());
}

// Plan mode, tool approval mode and goal go over as they were ("auto" stays "auto").
void CarryModes(control::SessionAPI& next, bool plan, const std::string& mode, const std::string& goal) {
  next.EnableInteractiveApproval();
  next.SetPlanMode(plan);
  next.SetToolApprovalMode(mode);
  if (!goal.empty()) next.SetGoalWithResearchMode(goal, "auto");
}

}  // namespace

std::vector<provider::Message> ReplaceReloadSystemPrompt(const std::vector<provider::Message>& messages,
                                                         const std::string& system) {
  if (TrimSpace(system).empty()) return messages;
  std::vector<provider::Message> out = messages;
  for (auto& m : out) {
    if (m.Role == provider::kRoleSystem) {
      m = provider::Message{.Role = provider::kRoleSystem, .Content = system};
      return out;
    }
  }
  out.insert(out.begin(), provider::Message{.Role = provider::kRoleSystem, .Content = system});
  return out;
}

Result<std::shared_ptr<control::SessionAPI>> Server::BuildController(const Context& ctx, boot::Options o) const {
  if (options_.build) return options_.build(ctx, std::move(o));
  auto built = boot::Build(ctx, std::move(o));
  if (!built.ok()) return built.error();
  return std::shared_ptr<control::SessionAPI>(*built);
}

Status Server::PrepareReload(const Context& ctx, const std::string& id, const ReloadRequest& r) {
  Context build_ctx = Context::Background();
  uint64_t seq = 0;
  {
    std::unique_lock lock(mu_);
    if (reload_.pending || !reload_.preparing_id.empty() || reload_.recovery_required) {
      return Error::New("another configuration reload is pending");
    }
    auto cur = Ctl();
    if (cur->Running() || !cur->Jobs().empty()) {
      return Error::New("cannot reload configuration while runtime work is active");
    }
    auto [c, cancel] = Context::WithCancel(ctx);
    build_ctx = c;
    seq = ++reload_seq_;
    reload_.preparing_id = id;
    reload_.preparing_cancel = cancel;
    reload_.preparing_seq = seq;
  }
  // This prepare still owns the build slot: no abort came, and no later prepare took its id.
  auto mine = [&] { return reload_.preparing_id == id && reload_.preparing_seq == seq; };
  bool done = false;
  auto clear = [&] {
    std::unique_lock lock(mu_);
    if (!done && mine()) {
      reload_.preparing_id.clear();
      reload_.preparing_cancel = nullptr;
    }
  };
  struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
  } on_exit{clear};

  auto old = Ctl();
  const std::string old_path = old->SessionPath();
  if (Status st = old->Snapshot(); !st.ok()) {
    log::Warn("serve", "snapshot before configuration reload", {{"err", st.error().Text()}});
  }
  std::vector<provider::Message> history = old->History();
  const bool plan = old->PlanMode();
  const std::string mode = old->ToolApprovalMode();
  const std::string goal = old->Goal();

  boot::Options o;
  o.Model = r.model_ref.empty() ? ModelRefOf(old) : r.model_ref;
  o.Sink = bc_;
  o.EffortOverride = r.effort_override;
  o.Stderr = options_.build_options.Stderr;
  o.WorkspaceRoot = r.workspace_root;
  o.TokenMode = r.token_mode;
  o.DisabledPlugins = r.disabled_plugins;
  o.SessionDir = old->SessionDir();
  o.HostContextPrompt = r.host_context_prompt;
  o.ShellOffline = r.shell_offline;
  o.NeutralToolServers = r.neutral_tool_servers;
  o.ShellHiddenFolders = r.shell_hidden_folders;
  auto built = BuildController(build_ctx, o);
  if (!built.ok()) return Error::Wrap("reload configuration", built.error());
  std::shared_ptr<control::SessionAPI> next = *built;
  CarryModes(*next, plan, mode, goal);
  const std::string path = HandoverPath(old_path, *next);
  if (!history.empty()) history = ReplaceReloadSystemPrompt(history, SystemPromptOf(next->History()));
  if (!history.empty() || !path.empty()) {
    if (Status st = next->StageHistoryForPersistenceTransfer(history, path); !st.ok()) {
      next->ReleaseResources();
      return Error::Wrap("stage reload history", st.error());
    }
  }
  auto old_real = std::dynamic_pointer_cast<control::Controller>(old);
  if (auto next_real = std::dynamic_pointer_cast<control::Controller>(next); old_real && next_real) {
    // The sandbox goes over at the commit: until then the old controller's commands use it.
    next_real->InheritLifecycleFrom(old_real, false);
  }
  std::unique_lock lock(mu_);
  if (!mine() || Ctl() != old || old->Running() || !old->Jobs().empty()) {
    lock.unlock();
    next->ReleaseResources();
    return Error::New("runtime changed while configuration reload was preparing");
  }
  done = true;
  reload_.preparing_id.clear();
  reload_.preparing_cancel = nullptr;
  reload_.pending = next;
  reload_.pending_id = id;
  effective_pending_ = o;
  guard_pending_ = r.outbound_terms ? std::make_shared<const outbound::Guard>(*r.outbound_terms) : nullptr;
  return Ok();
}

void Server::RecoverReloadLocked(control::SessionAPI& old, control::SessionAPI& next, Res& res) {
  Status a = next.SuspendSessionPersistence();
  Status b = old.ActivateSessionPersistence();
  if (a.ok() && b.ok()) {
    reload_.recovery_required = false;
    PlainError(res, 409, kRetryRequired);
    return;
  }
  reload_.recovery_required = true;
  PlainError(res, 409, kRecoveryRequired);
}

void Server::AddReloadRoutes() {
  Handle("POST", "/reload-config/prepare", [this](const Req& req, Res& res) {
    auto r = DecodeReload(req);
    if (!r) {
      PlainError(res, 400, "missing reload id");
      return;
    }
    // The build goes on when the client leaves; only an abort or the end of the server stops it.
    if (Status st = PrepareReload(ServeContext(), r->id, *r); !st.ok()) {
      PlainError(res, 409, st.error().Text());
      return;
    }
    res.status = 204;
  });
  Handle("POST", "/reload-config/commit", [this](const Req& req, Res& res) {
    auto r = DecodeReload(req);
    if (!r) {
      PlainError(res, 400, "missing reload id");
      return;
    }
    std::unique_lock lock(mu_);
    if (!reload_.pending || r->id != reload_.pending_id) {
      PlainError(res, 409, "configuration reload is not prepared");
      return;
    }
    auto old = Ctl();
    auto next = reload_.pending;
    if (reload_.recovery_required) {
      RecoverReloadLocked(*old, *next, res);
      return;
    }
    if (!old->SuspendSessionPersistence().ok() || !next->ActivateSessionPersistence().ok()) {
      RecoverReloadLocked(*old, *next, res);
      return;
    }
    // Before the swap: the first request of the new profile already obeys its guard.
    outbound::InstallProcessGuard(guard_pending_);
    ctrl_.store(next);
    effective_ = effective_pending_;
    reload_.pending = nullptr;
    reload_.pending_id.clear();
    lock.unlock();
    if (auto from = std::dynamic_pointer_cast<control::Controller>(old)) {
      if (auto to = std::dynamic_pointer_cast<control::Controller>(next)) to->CarrySandboxFrom(*from);
    }
    old->ReleaseResources();
    res.status = 204;
  });
  Handle("POST", std::string(outbound::kRedactedCasesRoute), [](const Req& req, Res& res) {
    auto body = DecodeObjectBody(req);
    auto cases = body.ok() ? outbound::RedactedCasesFromJSON(*body) : Result<std::vector<outbound::RedactedCase>>(body.error());
    if (!cases.ok()) {
      PlainError(res, 400, cases.error().Text());
      return;
    }
    outbound::InstallRedactedCases(std::make_shared<const outbound::RedactedCases>(std::move(*cases)));
    res.status = 204;
  });
  Handle("POST", "/reload-config/abort", [this](const Req& req, Res& res) {
    auto r = DecodeReload(req);
    if (!r) {
      PlainError(res, 400, "missing reload id");
      return;
    }
    std::unique_lock lock(mu_);
    if (reload_.recovery_required) {
      PlainError(res, 409, kRecoveryRequired);
      return;
    }
    // A model switch's guard is not a reload a client may abort.
    if (r->id == reload_.preparing_id && r->id != kSwitchID) {
      if (reload_.preparing_cancel) reload_.preparing_cancel();
      reload_.preparing_id.clear();
      reload_.preparing_cancel = nullptr;
    } else if (reload_.pending && r->id == reload_.pending_id) {
      auto next = std::move(reload_.pending);
      reload_.pending_id.clear();
      lock.unlock();
      next->ReleaseResources();
    }
    res.status = 204;
  });
}

// Takes the reload state for one model switch; released when the result goes. Refused while a
// reload is pending or being built, another switch runs, or a turn runs.
Result<std::shared_ptr<Server::SwitchSlot>> Server::TakeSwitchSlot(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (reload_.pending || !reload_.preparing_id.empty() || reload_.recovery_required) {
    return Error::New("another configuration reload is pending");
  }
  if (Ctl()->Running()) return Error::New("cannot switch model while a turn is running");
  auto slot = std::make_shared<SwitchSlot>();
  slot->server = this;
  auto [c, cancel] = Context::WithCancel(ctx);
  slot->ctx = c;
  reload_.preparing_id = std::string(kSwitchID);
  reload_.preparing_cancel = cancel;
  slot->options = effective_;
  return slot;
}

Server::SwitchSlot::~SwitchSlot() {
  if (server == nullptr) return;
  std::unique_lock lock(server->mu_);
  if (server->reload_.preparing_id == kSwitchID) {
    server->reload_.preparing_id.clear();
    server->reload_.preparing_cancel = nullptr;
  }
}

Status Server::SwitchModel(const Context& ctx, const std::string& model_ref) {
  auto slot = VUSK_TRY(TakeSwitchSlot(ctx));
  return SwitchModelInSlot(*slot, model_ref);
}

Status Server::SwitchModelInSlot(SwitchSlot& slot, const std::string& model_ref) {
  const std::string marker(kSwitchID);
  const Context& build_ctx = slot.ctx;
  boot::Options o = slot.options;
  auto old = Ctl();
  const std::string old_path = old->SessionPath();
  if (Status st = old->Snapshot(); !st.ok()) {
    log::Warn("serve", "snapshot before model switch", {{"err", st.error().Text()}});
  }
  std::vector<provider::Message> history = old->History();
  // The new controller is built from the last effective options, so a switch keeps the token
  // mode, the disabled servers and the prompt of the launch or the last reload.
  o.Model = model_ref;
  o.Sink = bc_;
  if (o.SessionDir.empty()) o.SessionDir = old->SessionDir();
  auto built = BuildController(build_ctx, o);
  if (!built.ok()) return Error::Wrap("switch model", built.error());
  std::shared_ptr<control::SessionAPI> next = *built;
  {
    // The build took a while: what it was built for must still hold, as a prepared reload checks.
    std::unique_lock lock(mu_);
    if (reload_.preparing_id != marker || Ctl() != old || old->Running()) {
      lock.unlock();
      next->ReleaseResources();
      return Error::New("runtime changed while the model switch was preparing");
    }
  }
  CarryModes(*next, old->PlanMode(), old->ToolApprovalMode(), old->Goal());
  const std::string path = HandoverPath(old_path, *next);
  // The old controller stops writing before the new one takes the file; on any failure it
  // writes again and stays current.
  if (Status st = old->SuspendSessionPersistence(); !st.ok()) {
    next->ReleaseResources();
    return Error::Wrap("switch model", st.error());
  }
  if (Status st = next->AdoptHistory(history, path); !st.ok()) {
    next->ReleaseResources();
    if (Status back = old->ActivateSessionPersistence(); !back.ok()) {
      log::Warn("serve", "model switch could not restore persistence", {{"err", back.error().Text()}});
    }
    return Error::Wrap("switch model", st.error());
  }
  if (auto from = std::dynamic_pointer_cast<control::Controller>(old)) {
    if (auto to = std::dynamic_pointer_cast<control::Controller>(next)) to->CarrySandboxFrom(*from);
  }
  {
    std::unique_lock lock(mu_);
    ctrl_.store(next);
    effective_ = o;
  }
  old->Close();
  return Ok();
}

Status Server::SwitchEffort(const Context& ctx, const std::string& level) {
  auto cur = Ctl();
  if (cur->Running()) return Error::New("cannot change effort while a turn is running");
  auto cfg = config::LoadForRoot(".", false);
  if (!cfg.ok()) return Error::Wrap("load config", cfg.error());
  auto entry = cfg->ResolveModel(cur->Label());
  if (!entry) return Error::New("cannot resolve current provider \"" + cur->Label() + "\"");
  if (!config::EffortCapabilityForEntry(&*entry).Supported) {
    return Error::New("effort is not configurable for " + entry->Name);
  }
  std::string effort = VUSK_TRY(config::NormalizeEffort(&*entry, level));
  std::string path = config::userConfigPath();
  if (path.empty()) return Error::New("no config file found");
  // The switch is claimed before the file changes: a switch that is refused leaves the file as
  // it was, and no other switch builds from the file between this edit and this switch.
  auto slot = VUSK_TRY(TakeSwitchSlot(ctx));
  // A file that exists but does not load is refused, never replaced by defaults.
  Status saved = config::EditFile(path, [&](config::Config* edit) -> Status {
    if (edit->Provider(entry->Name) == nullptr) VUSK_TRY(config::UpsertProvider(edit, *entry));
    if (entry->Kind == "anthropic" && !effort.empty() && entry->Thinking.empty()) {
      VUSK_TRY(config::SetProviderThinking(edit, entry->Name, "adaptive"));
    }
    return config::SetProviderEffort(edit, entry->Name, effort);
  });
  if (!saved.ok()) return Error::Wrap("save config", saved.error());
  return SwitchModelInSlot(*slot, entry->Name + "/" + entry->Model);
}

}  // namespace vusk::serve

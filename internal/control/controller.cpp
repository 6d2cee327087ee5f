/*
 * Builds a controller and wires it to its agent, tears it down again, and holds the small reads
 * and the checkpoint and sandbox bookkeeping in between. New constructs the object, binds its
 * session path, then gives the agent hooks that reach back through weak references and Borrow.
 * Work runs on threads started by Spawn, which the destructor cancels and drains. Shutdown is a
 * separate step that closes jobs, sandbox and audit log once. Shared fields are copied out under
 * their lock and used after it is released, so that a callback may enter the controller again.
 */
#include "internal/control/controller.h"
#include "internal/control/turn_keeper.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/agent/reasoning_language.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/control/turn_defaults.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/store/sidecar.h"

namespace vusk::control {
namespace {

// The agent's memory queue, without keeping the controller alive.
class QueueForwarder : public memory::Queue {
 public:
  explicit QueueForwarder(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  void QueueMemory(const std::string& note) override {
    // Borrow instead of a plain lock(): the agent may call this from a thread the turn waits for,
    // and the controller must not be destroyed there. Once the controller is gone the note is
    // dropped.
    if (auto c = Controller::Borrow(c_)) c->QueueMemory(note);
  }

 private:
  std::weak_ptr<Controller> c_;
};

// lstat looks at the link itself, so a dangling symbolic link counts as existing. Any lstat
// failure, a denied folder included, reads as absent.
bool ExistsNoFollow(const std::string& path) {
  if (TrimSpace(path).empty()) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The controller whose session transition this thread is running, if any.
thread_local const Controller* tl_transition_owner = nullptr;
// The controller whose task this thread is, if any.
thread_local const Controller* tl_task_owner = nullptr;

}  // namespace

// The list needs no lock because only the thread marked as the transition's owner gets to push
// here. Any other thread runs fn at once, on itself.
void Controller::AfterTransition(std::function<void()> fn) const {
  if (tl_transition_owner == this) {
    transition_tells_.push_back(std::move(fn));
    return;
  }
  fn();
}

void Controller::HoldTellsForTransition() { tl_transition_owner = this; }

// The mark is cleared before the list is handed out, so whatever the caller's callbacks tell in
// turn goes out directly instead of landing in a list nobody takes any more.
std::vector<std::function<void()>> Controller::TakeTellsOfTransition() {
  if (tl_transition_owner == this) tl_transition_owner = nullptr;
  std::vector<std::function<void()>> out;
  out.swap(transition_tells_);
  return out;
}

// True only on a thread started by Spawn. A thread that such a task starts by other means has its
// own empty mark and answers false.
bool Controller::OnOwnTask() const { return tl_task_owner == this; }

std::shared_ptr<Controller> Controller::Borrow(const std::weak_ptr<Controller>& weak) {
  std::shared_ptr<Controller> strong = weak.lock();
  if (!strong) return nullptr;
  Controller* raw = strong.get();
  // The returned pointer never deletes raw; its deleter only lets go of held, the one real
  // reference behind all copies of the returned pointer.
  return std::shared_ptr<Controller>(raw, [held = std::move(strong)](Controller*) mutable {
    // Last: this may be a thread the turn waits for (a tool batch's), so the controller goes on
    // a clean-up thread.
    if (held.use_count() == 1) std::thread([last = std::move(held)]() mutable { last.reset(); }).detach();
  });
}

json::Value PathBoundData(const std::string& path) {
  return json::Value{{"path", std::filesystem::path(path).filename().string()}};
}

// Policy is copied, not moved, because the approval manager is built from it further down. A
// missing sink becomes a discarding one, so emitters need no null check. Commands are not read
// here: New has already taken them out.
Controller::Controller(Options o)
    : runner_(std::move(o.Runner)),
      executor_(std::move(o.Executor)),
      sink_(o.Sink ? std::move(o.Sink) : event::Discard()),
      policy_(o.Policy),
      label_(std::move(o.Label)),
      model_ref_(std::move(o.ModelRef)),
      system_prompt_(std::move(o.SystemPrompt)),
      session_dir_(std::move(o.SessionDir)),
      hooks_(std::move(o.Hooks)),
      cleanup_(std::move(o.Cleanup)),
      balance_url_(std::move(o.BalanceURL)),
      balance_key_(std::move(o.BalanceKey)),
      balance_key_withheld_(o.BalanceKeyWithheld),
      balance_client_(std::move(o.BalanceClient)),
      jobs_(std::move(o.Jobs)),
      registry_(std::move(o.Registry)),
      workspace_root_(std::move(o.WorkspaceRoot)),
      shell_(std::move(o.Shell)),
      sandbox_spec_(std::move(o.SandboxSpec)),
      on_remember_(std::move(o.OnRemember)),
      audit_(std::move(o.Audit)),
      resolve_refs_(std::move(o.ResolveRefs)),
      prepare_images_(std::move(o.PrepareImages)),
      random_(o.TurnRandom ? std::move(o.TurnRandom) : RandomSource(&SystemRandom)),
      management_(std::move(o.Management)),
      compactor_(std::move(o.Compactor)),
      prune_(std::move(o.PruneStaleToolResults)),
      disable_cold_resume_prune_(o.DisableColdResumePrune),
      autosave_interval_(o.AutosaveInterval),
      shell_timeout_(o.ShellTimeout),
      shell_wait_delay_(o.ShellWaitDelay),
      approval_(std::make_shared<ApprovalManager>(o.Policy, o.ApprovalTimeout)),
      host_(std::move(o.Host)),
      plugin_ctx_(o.PluginCtx.value_or(Context::Background())),
      skills_(std::move(o.Skills)),
      all_skills_(std::move(o.AllSkills)),
      skill_store_(std::move(o.SkillStore)),
      all_skill_store_(std::move(o.AllSkillStore)),
      mem_set_(std::move(o.Memory)),
      classifier_(std::move(o.Classifier)),
      classifier_timeout_(o.ClassifierTimeout),
      reasoning_language_(agent::NormalizeReasoningLanguage(o.ReasoningLanguage)),
      session_path_(std::move(o.SessionPath)) {}

std::shared_ptr<Controller> Controller::New(Options options) {
  // Must come before options is moved into the constructor, which does not keep the commands.
  std::vector<command::Command> options_commands = std::move(options.Commands);
  // A task of the controller that lets the last reference go cannot wait for itself: the
  // destructor then runs on a clean-up thread, which joins that task once it has ended.
  std::shared_ptr<Controller> c(new Controller(std::move(options)), [](Controller* p) {
    if (p->OnOwnTask()) {
      std::thread([p] { delete p; }).detach();
      return;
    }
    delete p;
  });
  if (!c->resolve_refs_) c->resolve_refs_ = c->DefaultRefResolver();
  if (!c->prepare_images_) c->prepare_images_ = c->DefaultImagePreparer();
  const std::string path = c->session_path_;
  c->RebindCheckpoints(path);
  c->SetActiveJobSession(path);
  c->commands_.store(std::make_shared<const std::vector<command::Command>>(std::move(options_commands)));
  if (c->executor_) {
    auto session = c->executor_->GetSession();
    if (c->audit_ && !TrimSpace(path).empty() && session) {
      // The log's name is the whole path plus a suffix: "a.jsonl" gives "a.jsonl.auditlog". A
      // session with neither content nor such a file only gets its event queued. Otherwise the log
      // is bound now, and a left draft is folded in only when that succeeded and there is content.
      // A failed bind does not stop the construction.
      if (!session->HasContent() && !ExistsNoFollow(path + ".auditlog")) {
        c->QueueSessionAudit("session/path-bound", PathBoundData(path));
      } else if (c->BindSessionAudit(session, path, "", std::nullopt).ok() && session->HasContent()) {
        c->FoldLeftDraft(session, path);
      }
    }
    // The agent is owned by the controller, so a strong reference inside its hooks would form a
    // cycle and the destructor would never run.
    std::weak_ptr<Controller> weak = c;
    c->keeper_ = std::make_shared<TurnDraftKeeper>(weak);
    c->executor_->SetTurnKeeper(c->keeper_);
    c->executor_->SetPreEditHook([weak](const diff::Change& change) -> Status {
      if (auto self = Controller::Borrow(weak)) {
        std::shared_ptr<checkpoint::Store> store;
        {
          // RebindCheckpoints may replace the store at any time. The copy keeps this one alive
          // while the snapshot is taken without the lock.
          std::lock_guard lock(self->ckpt_mu_);
          store = self->checkpoints_;
        }
        if (store) return store->Snapshot(change);
      }
      // With no controller or no store left, the edit goes ahead without a snapshot.
      return Ok();
    });
    c->executor_->SetMemoryQueue(std::make_shared<QueueForwarder>(weak));
  }
  return c;
}

// The order matters: refuse new turns, cancel the running one, withdraw the prompts, then join. A
// task still waiting at a prompt would otherwise hold up the join. Shutdown is not called from
// here, so the session-end hook and the cleanup callback run only if a closing method was used.
Controller::~Controller() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    destroying_ = true;  // no turn starts any more
    cancel = cancel_;
  }
  // Called on a copy, after mu_ is released, so the cancel function may itself take that lock.
  if (cancel) cancel();
  WithdrawPromptsOnClose();
  // A task may start another (a command's task starts a turn), so drain until none is left.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      // The list is emptied by a swap so that the joins run without tasks_mu_; a task that calls
      // Spawn while it is being waited for needs that lock.
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (Task& t : tasks) {
      // A thread cannot join itself; std::thread reports that as a deadlock error, so it is
      // detached instead.
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else if (t.thread.joinable()) {
        t.thread.join();
      }
    }
  }
}

// Each call first clears out ended tasks, so the list does not grow with every turn. An exception
// must not leave fn: escaping a std::thread, it ends the process.
void Controller::Spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> finished;
  std::lock_guard lock(tasks_mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // These threads have already run their fn, so the join is short although the lock is held. The
  // calling task is never among them, since its own flag is not set yet.
  for (Task& t : finished) t.thread.join();
  tasks_.push_back(Task{std::thread([this, fn = std::move(fn), done] {
                          // Set before fn runs, so that a last reference dropped anywhere inside
                          // fn is recognised by the deleter in New.
                          tl_task_owner = this;
                          fn();
                          done->store(true);
                        }),
                        done});
}

void Controller::Notice(const std::string& text, event::Level level) const {
  event::Event ev;
  ev.Kind = event::Kind::Notice;
  ev.Level = level;
  ev.Text = text;
  // The sink and the event are captured by value because the call may run long after this method
  // has returned.
  AfterTransition([sink = sink_, ev = std::move(ev)] { sink->Emit(ev); });
}

std::string Controller::SessionPath() const {
  std::lock_guard lock(mu_);
  return session_path_;
}

std::shared_ptr<sessionfile::Session> Controller::CurrentSession() const {
  return executor_ ? executor_->GetSession() : nullptr;
}

// With session version 7 and an audit log of length 12 at path P the text is "7:12:P"; without an
// audit log it is "7". The path keeps two conversations apart whose counters happen to agree.
std::string Controller::HistoryVersion() const {
  auto s = CurrentSession();
  std::string version = s ? std::to_string(s->Version()) : "none";
  if (audit_) version += ":" + std::to_string(audit_->Length()) + ":" + audit_->AuditPath();
  return version;
}

std::vector<provider::Message> Controller::History() const {
  auto s = CurrentSession();
  return s ? s->Snapshot() : std::vector<provider::Message>{};
}

// The first number is the prompt size of the last request, 0 before there is one; the second is
// the size of the window.
std::pair<int64_t, int64_t> Controller::ContextSnapshot() const {
  if (!executor_) return {0, 0};
  auto usage = executor_->LastUsage();
  return {usage ? usage->PromptTokens : 0, executor_->ContextWindow()};
}

double Controller::CompactRatio() const { return executor_ ? executor_->CompactRatio() : 0; }

std::optional<provider::Usage> Controller::LastUsage() const {
  return executor_ ? executor_->LastUsage() : std::nullopt;
}

std::pair<int64_t, int64_t> Controller::SessionCache() const {
  return executor_ ? executor_->SessionCache() : std::pair<int64_t, int64_t>{0, 0};
}

std::vector<evidence::TodoItem> Controller::Todos() const {
  return executor_ ? executor_->CanonicalTodoState() : std::vector<evidence::TodoItem>{};
}

std::string Controller::ParentSessionID() const { return sessionfile::BranchID(SessionPath()); }

std::vector<jobs::View> Controller::Jobs() const {
  const std::string id = ParentSessionID();
  if (!jobs_ || TrimSpace(id).empty()) return {};  // a blank session would list every job
  return jobs_->RunningForSession(id);
}

Result<std::pair<sessionaudit::Header, std::vector<sessionaudit::Record>>> Controller::SessionAudit() {
  if (!audit_) return sessionaudit::NotExistError();
  return audit_->Snapshot();
}

Result<sessionaudit::Page> Controller::SessionAuditPage(uint64_t from, int limit) {
  if (!audit_) return sessionaudit::NotExistError();
  return audit_->Page(from, limit);
}

void Controller::SetDisplayRecorder(std::function<void(const std::string&, const std::string&)> recorder) {
  std::lock_guard lock(mu_);
  display_recorder_ = std::move(recorder);
}

// start_count is the message count from before the turn. With 4, the first user message at index 4
// or later is paired with the display text, and later ones are ignored. If the history has since
// shrunk to 3 messages, the loop finds nothing and nothing is recorded.
void Controller::RecordDisplayForNewUser(size_t start_count, const std::string& display) {
  if (TrimSpace(display).empty()) return;
  const std::vector<provider::Message> msgs = History();
  for (size_t i = std::min(start_count, msgs.size()); i < msgs.size(); ++i) {
    if (msgs[i].Role != "user") continue;
    const std::string& content = msgs[i].Content;
    // A display equal to the stored text needs no record of its own.
    if (TrimSpace(display).empty() || display == content) return;
    std::function<void(const std::string&, const std::string&)> rec;
    {
      std::lock_guard lock(mu_);
      rec = display_recorder_;
    }
    if (rec) rec(content, display);
    return;
  }
}

void Controller::RenewSandbox() {
  std::shared_ptr<sandbox::Session> old;
  {
    std::lock_guard lock(sandbox_mu_);
    // The new sandbox is in place before the old one ends, so a command that asks meanwhile gets
    // the new one. End runs outside the lock.
    old = std::exchange(sandbox_, std::make_shared<sandbox::Session>());
    sandbox_carried_for_.reset();
  }
  old->End();
}

void Controller::SandboxFor(const std::string& path, bool same) {
  {
    std::lock_guard lock(sandbox_mu_);
    const bool carried = sandbox_carried_for_ && SameSessionPath(*sandbox_carried_for_, path);
    // The mark serves one installation only, whichever path it is for. After a carry-over for
    // "a.jsonl", installing that path keeps the sandbox; installing "b.jsonl" renews it, and a
    // later return to "a.jsonl" renews it again.
    sandbox_carried_for_.reset();
    if (same || carried) return;
  }
  RenewSandbox();
}

std::shared_ptr<sandbox::Session> Controller::ConversationSandbox() const {
  std::lock_guard lock(sandbox_mu_);
  return sandbox_;
}

void Controller::CarrySandboxFrom(Controller& previous) {
  if (&previous == this) return;
  // The same conversation goes on under this controller (a reload, a model switch): its
  // commands keep their sandbox while its settings stay; new settings end it at once, with what
  // runs in it, and the next command starts one under them.
  const std::string path = previous.SessionPath();
  std::shared_ptr<sandbox::Session> carried;
  {
    std::lock_guard lock(previous.sandbox_mu_);
    // The previous controller is left with a fresh sandbox, so its own Shutdown ends that one and
    // not the one carried over.
    carried = std::exchange(previous.sandbox_, std::make_shared<sandbox::Session>());
  }
  const sandbox::Spec& was = previous.sandbox_spec_;
  const sandbox::Spec& now = sandbox_spec_;
  // A difference in any one of these four settings is enough; this controller then stays with the
  // sandbox it already has.
  if (was.Mode != now.Mode || was.WriteRoots != now.WriteRoots || was.Network != now.Network ||
      was.HiddenPaths != now.HiddenPaths) {
    carried->End();
    return;
  }
  std::shared_ptr<sandbox::Session> own;
  {
    std::lock_guard lock(sandbox_mu_);
    own = std::exchange(sandbox_, std::move(carried));
    sandbox_carried_for_ = path;
  }
  own->End();
}

void Controller::InheritLifecycleFrom(const std::shared_ptr<Controller>& previous, bool with_sandbox) {
  if (!previous || previous.get() == this) return;
  if (with_sandbox) CarrySandboxFrom(*previous);
  bool started;
  int64_t turn;
  {
    // The two controllers' locks are taken one after the other, never together, so two threads
    // cannot block each other here.
    std::lock_guard lock(previous->mu_);
    started = previous->started_once_;
    turn = previous->turn_;
  }
  std::lock_guard lock(mu_);
  started_once_ = started;
  // The count never goes down: 5 before and 0 here gives 5, while 5 before and 7 here stays 7.
  turn_ = std::max(turn_, turn);
}

void Controller::RebindCheckpoints(const std::string& session_path) {
  std::string stem = session_path;
  // "/s/a.jsonl" leads to "/s/a.ckpt" and "/s/a.goal-state.json". A name that is nothing but the
  // extension is kept whole, since the stem would be empty, and other endings are not cut.
  if (stem.size() > 6 && stem.ends_with(".jsonl")) stem.resize(stem.size() - 6);
  const bool empty = TrimSpace(session_path).empty();
  auto store = std::make_shared<checkpoint::Store>(empty ? std::string() : stem + ".ckpt", workspace_root_);
  // Both fields change under one lock, so a reader holding it never pairs one session's store with
  // another's goal file.
  std::lock_guard lock(ckpt_mu_);
  goal_state_path_ = empty ? std::string() : stem + ".goal-state.json";
  checkpoints_ = std::move(store);
}

std::optional<int64_t> Controller::BeginCheckpoint(const std::string& input) {
  if (!executor_) return std::nullopt;
  std::shared_ptr<checkpoint::Store> store;
  {
    std::lock_guard lock(ckpt_mu_);
    store = checkpoints_;
  }
  if (!store) return std::nullopt;
  const int64_t turn = store->NextTurn();
  // The message count is the one at this moment; messages the turn adds later lie beyond this
  // boundary.
  store->Begin(turn, input, static_cast<int64_t>(MessageCount()));
  return turn;
}

void Controller::Shutdown(bool fire_session_end, bool jobs_async) {
  bool started;
  {
    std::lock_guard lock(mu_);
    // Only the first closing call does anything. After ReleaseResources a later Close returns
    // here, so the session-end hook no longer fires.
    if (closed_) return;
    closed_ = true;
    started = started_once_;
  }
  // Fires only if the session was started, which InheritLifecycleFrom may have carried over from a
  // previous controller.
  if (fire_session_end && started && hooks_) hooks_->SessionEnd(Context::Background());
  if (jobs_) {
    if (jobs_async) {
      jobs_->CloseAsync();
    } else {
      (void)jobs_->CloseWithGrace(jobs_->TeardownGrace());
    }
  }
  if (cleanup_) cleanup_();
  // Nothing a command of this controller's conversation left running outlives it.
  ConversationSandbox()->End();
  if (audit_) {
    // mu_ was released above, which keeps the rule that feedback_mu_ comes first. The log closes
    // last, so it is still open while the hook, the jobs and the cleanup run. A failure is only
    // logged, since closing has no result to return.
    std::lock_guard lock(feedback_mu_);
    if (Status st = audit_->Close(); !st.ok()) {
      log::Warn("controller", "close session audit", {{"err", st.error().Text()}});
    }
  }
}

void Controller::Close() { Shutdown(true, false); }
void Controller::CloseAfterDestroy() { Shutdown(true, true); }
void Controller::ReleaseResources() { Shutdown(false, false); }

}  // namespace vusk::control

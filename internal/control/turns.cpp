// Running turns: one at a time, on a task of their own, with an autosave ticker beside them;
// the synchronous forms for the protocol server and one-shot runs; cancellation, steering and
// the status that front ends poll.
#include <exception>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/artifact/artifact.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/control/controller.h"
#include "internal/control/orchestrator.h"
#include "internal/control/turn_keeper.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"
#include "internal/store/private_files.h"
#include "internal/store/sidecar.h"

namespace vusk::control {
namespace {

Error AuditUnavailable(const Error& cause) {
  return Error::Wrap("session audit unavailable", cause);
}

}  // namespace

tool::CallContext Controller::TurnArtifactContext(const Context& ctx, const std::string& session_path,
                                                  std::shared_ptr<artifact::Collector>* collector) const {
  tool::CallContext turn;
  turn.ctx = ctx;
  auto c = std::make_shared<artifact::Collector>();
  if (collector) *collector = c;
  turn = artifact::WithCollector(std::move(turn), c);
  turn.sandbox = ConversationSandbox();
  return artifact::WithSpillDir(std::move(turn), store::SessionSpillDir(session_path));
}

namespace {

// Set when a start asked for on this thread was refused; the submit forms read it to answer
// their caller (their dispatch runs on the caller's thread).
thread_local bool tl_start_refused = false;

}  // namespace

bool Controller::Answered(const std::function<void()>& dispatch) {
  const bool outer = tl_start_refused;
  tl_start_refused = false;
  dispatch();
  const bool started = !tl_start_refused;
  tl_start_refused = outer;
  return started;
}

bool Controller::RunGuarded(SetupFn setup, SetupFn teardown, BodyFn body) {
  Context ctx = Context::Background();
  std::function<void()> cancel;
  std::string path;
  {
    std::unique_lock lock(mu_);
    if (running_ || session_transition_ || destroying_ || closed_) {
      const bool transition = !running_ && session_transition_;
      const bool gone = destroying_ || closed_;
      lock.unlock();
      tl_start_refused = true;
      // A refused start is reported, never silently dropped (after the lock: the sink may ask
      // the controller for its state).
      if (!gone) Notice(std::string(transition ? kSessionChangingText : kTurnRunningText));
      return false;
    }
    if (setup) setup();
    std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    running_ = true;
    canceling_ = false;
    take_back_ = false;
    path = session_path_;
  }
  std::shared_ptr<artifact::Collector> collector;
  tool::CallContext turn = TurnArtifactContext(ctx, path, &collector);
  Spawn([this, ctx] { AutosaveWhileRunning(ctx); });
  Spawn([this, turn, collector, cancel, body = std::move(body), teardown = std::move(teardown)] {
    std::optional<Error> err;
    try {
      if (Status st = body(turn); !st.ok()) err = st.error();
    } catch (const std::exception& e) {
      err = Error::New(std::string("internal error: ") + e.what());
    } catch (...) {
      err = Error::New("internal error: unknown fault");
    }
    if (teardown) teardown();
    std::vector<std::string> left;
    bool keep_left;
    {
      std::lock_guard lock(mu_);
      // Steer texts the turn did not take in (a "!" command takes none) are taken while the slot
      // is still this turn's, under the lock Steer holds: a note sent as the turn ends is either
      // taken here or starts a turn of its own, never left in the queue for nobody.
      left = TakeLeftoverSteers();
      // After an interrupt nothing starts by itself; after Close nothing starts at all.
      keep_left = !canceling_ && !closed_ && !destroying_ && !turn.ctx.Done();
      running_ = false;
      cancel_ = nullptr;
      canceling_ = false;
    }
    event::Event done;
    done.Kind = event::Kind::TurnDone;
    done.Err = ExplainError(err);
    for (const artifact::Deliverable& d : collector->List()) {
      done.Deliverables.push_back({d.Path, d.Tool, d.CallID});
    }
    sink_->Emit(done);
    cancel();
    // Steer texts the turn did not take in become the next turn rather than being lost.
    if (keep_left && !left.empty()) {
      std::string text;
      for (const std::string& s : left) text += (text.empty() ? "" : "\n\n") + s;
      // Whose text it was is not known here: it gets the narrower, remote rules.
      RunTextTurn(text, "", TurnOrigin::Remote);
    }
  });
  return true;
}

std::vector<std::string> Controller::TakeLeftoverSteers() {
  if (!executor_) return {};
  std::vector<std::string> left = executor_->TakeUnconsumedSteers();
  while (auto s = executor_->ConsumeSteer()) left.push_back(std::move(*s));
  return left;
}

void Controller::AutosaveWhileRunning(const Context& turn_ctx) {
  const auto period = autosave_interval_;
  const bool saving = period > std::chrono::milliseconds::zero();
  if (!saving && !keeper_) return;
  // The draft of the answer every kDraftPeriod, the whole conversation every autosave period.
  const auto tick = !keeper_ ? period : saving ? std::min<std::chrono::milliseconds>(kDraftPeriod, period) : kDraftPeriod;
  auto next_save = std::chrono::steady_clock::now() + period;
  while (!turn_ctx.WaitFor(tick)) {
    if (keeper_) keeper_->FlushPending();
    if (!saving || std::chrono::steady_clock::now() < next_save) continue;
    next_save = std::chrono::steady_clock::now() + period;
    if (Status st = SnapshotSession(false); !st.ok()) {
      log::Warn("controller", "mid-turn snapshot", {{"err", st.error().Text()}});
    }
  }
}

bool Controller::RunTextTurn(const std::string& text, const std::string& display, TurnOrigin origin) {
  return RunGuardedConfigured(origin, text, text, display);
}

bool Controller::Send(const std::string& input) { return RunTextTurn(input, "", TurnOrigin::Local); }

bool Controller::SendWithRaw(const std::string& input, const std::string& raw) {
  return RunGuardedConfigured(TurnOrigin::Local, input, raw, "");
}

// The protocol server's and the bots' turn: it runs on the caller's task with the remote origin.
Status Controller::RunTurn(const Context& caller, const std::string& input) {
  if (auto err = SessionAuditError()) return AuditUnavailable(*err);
  auto [ctx, cancel] = Context::WithCancel(caller);
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (running_ || session_transition_) {
      cancel();
      return Error::New(std::string(kTurnRunningText));
    }
    cancel_ = cancel;
    running_ = true;
    canceling_ = false;
    take_back_ = false;
    path = session_path_;
  }
  tool::CallContext turn = TurnArtifactContext(ctx, path, nullptr);
  Status st = RunGoalLoopWithRawDisplay(turn, input, input, "", TurnOrigin::Remote);
  bool interrupted;
  {
    std::lock_guard lock(mu_);
    interrupted = canceling_;
    running_ = false;
    cancel_ = nullptr;
    canceling_ = false;
  }
  // A steer sent after the interrupt must not reach the next turn.
  if (interrupted) (void)TakeLeftoverSteers();
  cancel();
  return st;
}

Status Controller::Run(const Context& ctx, const std::string& input) {
  if (Status st = EnsureSessionAuditBound(); !st.ok()) return AuditUnavailable(st.error());
  MaybeSessionStart(ctx);
  // The one-shot turn has the session's spill folder and a deliverables collector like every
  // other turn: a large tool output stays recoverable.
  tool::CallContext turn =
      agent::WithParentSession(TurnArtifactContext(ctx, SessionPath(), nullptr), ParentSessionID());
  auto [images, warnings] = prepare_images_(turn.ctx, input, false);
  turn = agent::WithUserImageAttachments(std::move(turn), std::move(images));
  for (const std::string& w : warnings) Notice(w);
  const std::string composed = Compose(input);
  const size_t start = MessageCount();
  struct SaveOnExit {
    Controller* c;
    size_t start;
    ~SaveOnExit() { c->SnapshotActivityIfChanged(start); }
  } save{this, start};
  // Saved as a turn is, every autosave interval: a one-shot run killed outright keeps what it
  // had done. The ticker stops before the save on the way out.
  auto [autosave_ctx, stop_autosave] = Context::WithCancel(ctx);
  std::jthread autosave([this, autosave_ctx = autosave_ctx] { AutosaveWhileRunning(autosave_ctx); });
  struct StopFirst {
    std::function<void()> stop;
    ~StopFirst() { stop(); }
  } stop_first{stop_autosave};
  if (!runner_) return Ok();
  if (hooks_ && hooks_->Enabled()) {
    const int64_t n = NextHookTurn();
    if (hooks_->PromptSubmit(ctx, composed, n).first) return Ok();
    Status st = runner_->Run(turn, composed);
    hooks_->Stop(ctx, LastAssistantText(History()), n);
    return st;
  }
  return runner_->Run(turn, composed);
}

int64_t Controller::NextHookTurn() {
  std::lock_guard lock(mu_);
  return ++turn_;
}

void Controller::MaybeSessionStart(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_once_) return;
    started_once_ = true;
  }
  if (hooks_) hooks_->SessionStart(ctx);
}

void Controller::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    if (cancel) canceling_ = true;
  }
  if (!cancel) return;
  // Cancelled first, so a waiting prompt ends with the interrupt as its cause; dropped before
  // this returns, so a late answer does nothing.
  cancel();
  approval_->ClearAll();
  // What was steered and not yet taken in goes with the interrupt.
  (void)TakeLeftoverSteers();
}

void Controller::TakeBack() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) take_back_ = true;
  }
  Cancel();
}

void Controller::DropUnansweredTurn(size_t start, std::optional<int64_t> checkpoint_turn) {
  {
    std::lock_guard lock(mu_);
    if (!take_back_) return;
    take_back_ = false;
  }
  auto session = CurrentSession();
  if (!session) return;
  std::vector<provider::Message> messages = session->Snapshot();
  if (messages.size() <= start) return;
  // Anything the model or a tool added means the message was answered: it stays.
  for (size_t i = start; i < messages.size(); ++i) {
    if (messages[i].Role != provider::kRoleUser) return;
  }
  messages.resize(start);
  Status st = session->Replace(std::move(messages));
  if (st.ok()) st = session->AppendAudit("session/take-back", json::Value{{"messages", static_cast<int64_t>(start)}});
  if (!st.ok()) {
    log::Warn("controller", "take back unanswered message", {{"err", st.error().Text()}});
    return;
  }
  if (checkpoint_turn) {
    std::lock_guard lock(ckpt_mu_);
    if (checkpoints_) checkpoints_->TruncateFrom(*checkpoint_turn);
  }
  // A mid-turn save may already hold the message; an emptied conversation is written too.
  const std::string path = SessionPath();
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) return;
  store::FolderFlushBatch flush;
  Status saved = session->Save(path);
  if (saved.ok()) {
    saved = WriteSessionMeta(path, *session->View(), false);
  }
  if (!saved.ok()) log::Warn("controller", "save after take-back", {{"err", saved.error().Text()}});
}

bool Controller::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool Controller::CancelRequested() const {
  std::lock_guard lock(mu_);
  return canceling_;
}

bool Controller::PendingPrompt() const { return approval_->HasPending(); }

int64_t Controller::Turn() const {
  std::lock_guard lock(mu_);
  return turn_;
}

RuntimeStatus Controller::RuntimeStatus() const {
  bool running, canceling;
  {
    std::lock_guard lock(mu_);
    running = running_;
    canceling = canceling_;
  }
  const bool pending = PendingPrompt();
  control::RuntimeStatus st;
  st.Running = running;
  st.PendingPrompt = pending;
  st.BackgroundJobs = static_cast<int64_t>(Jobs().size());
  st.CancelRequested = canceling;
  st.Cancellable = running || pending;
  return st;
}

void Controller::Steer(const std::string& text) {
  if (!executor_) return;
  {
    std::lock_guard lock(mu_);
    if (running_) {
      executor_->Steer(text);
      return;
    }
  }
  // Steering reaches remote front ends too: an idle steer is submitted as remote input, so it
  // can never run a "!" line or resolve references outside the workspace.
  Spawn([this, text] { SubmitWith(text, text, true); });
}

bool Controller::SteerConsumed() const { return executor_ ? executor_->SteerConsumed() : true; }

size_t Controller::MessageCount() const {
  auto s = CurrentSession();
  return s ? s->Size() : 0;
}

void Controller::SnapshotActivityIfChanged(size_t start_count) {
  if (MessageCount() <= start_count) return;
  if (Status st = SnapshotSession(true); !st.ok()) {
    log::Warn("controller", "activity snapshot", {{"err", st.error().Text()}});
  }
}

Status Controller::SnapshotSession(bool mark_activity, const std::function<void()>& in_flush) {
  std::string path;
  std::shared_ptr<sessionfile::Session> session;
  {
    std::lock_guard swap(session_swap_mu_);
    session = CurrentSession();
    std::lock_guard lock(mu_);
    path = session_path_;
  }
  if (!session || !session->HasContent()) return Ok();
  if (path.empty()) {
    log::Warn("controller", "session has content but no session path; conversation will not be persisted",
              {{"label", label_}, {"session_dir", session_dir_}});
    return Error::New(std::string(kNoSessionPathText));
  }
  VUSK_TRY(EnsureSessionAuditBound());
  // The session file and its metadata share one flush of their folder, done before this returns.
  store::FolderFlushBatch flush;
  // The save writes at least these; a message added meanwhile may or may not be in it.
  const size_t saving = session->Size();
  VUSK_TRY(session->Save(path));
  VUSK_TRY(WriteSessionMeta(path, *session->View(), mark_activity));
  if (in_flush) in_flush();
  flush.Flush();
  if (keeper_) keeper_->Saved(path, saving);
  return Ok();
}

Status Controller::WriteSessionMeta(const std::string& path, const std::vector<provider::Message>& messages,
                                    bool mark_activity) {
  auto [preview, turns] = sessionfile::SessionPreviewFromMessages(messages);
  const std::string model(TrimSpace(model_ref_));
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(meta_mu_);
  const bool same = meta_.path == path && meta_.model == model && meta_.preview == preview && meta_.turns == turns;
  if (same && (!mark_activity || (meta_.touched && now - *meta_.touched < kMetaActivityPeriod))) return Ok();
  // Held across the write, so that two saves of this controller leave the memo as on disk.
  VUSK_TRY(sessionfile::UpdateSessionMeta(path, model, preview, turns, mark_activity));
  if (meta_.path != path) meta_.touched.reset();
  meta_.path = path;
  meta_.model = model;
  meta_.preview = preview;
  meta_.turns = turns;
  if (mark_activity) meta_.touched = now;
  return Ok();
}

Status Controller::Snapshot() { return SnapshotSession(false); }
Status Controller::SnapshotActivity() { return SnapshotSession(true); }

}  // namespace vusk::control

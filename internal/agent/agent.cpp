/*
 * Builds an Agent from its options and provides the small operations around its turns: replacing
 * the session, queueing and taking steer messages, and reading state that other threads may
 * change. Such state sits behind atomics or briefly held mutexes, while replacing the session or
 * file tracker takes run_mu_ as well. Free functions write and recognise the marked messages kept
 * in a session, and add values to a call context or read them back from it.
 */
#include "internal/agent/agent.h"

#include <cmath>

#include "internal/agent/reasoning_language.h"
#include "internal/base/strings.h"
#include "internal/sessionfile/transient_blocks.h"

namespace vusk::agent {
namespace {

// Testing for `> 0` also sends NaN to the fallback, since that comparison is false for it.
double RatioOr(double value, double fallback) { return value > 0 ? value : fallback; }

// Forwards each query to the permission package's gate and repacks its answer as a GateDecision.
// The pointer is used unchecked; PermissionGate keeps null out.
class PermissionGateAdapter : public Gate {
 public:
  explicit PermissionGateAdapter(std::shared_ptr<permission::Gate> gate) : gate_(std::move(gate)) {}
  GateDecision Check(const Context& ctx, std::string_view tool, std::string_view args,
                     bool read_only, bool talks_outside) override {
    permission::CheckResult r = gate_->Check(ctx, tool, args, read_only, talks_outside);
    return GateDecision{r.allowed, std::move(r.reason), std::move(r.error)};
  }
  bool KeepsFromReading(std::string_view path) override { return gate_->KeepsFromReading(path); }
  bool Hides(std::string_view path) override { return gate_->Hides(path); }

 private:
  std::shared_ptr<permission::Gate> gate_;
};

}  // namespace

std::shared_ptr<Gate> PermissionGate(std::shared_ptr<permission::Gate> gate) {
  if (!gate) return nullptr;
  return std::make_shared<PermissionGateAdapter>(std::move(gate));
}

std::shared_ptr<Agent> Agent::New(std::shared_ptr<provider::Provider> provider,
                                  std::shared_ptr<tool::Registry> tools,
                                  std::shared_ptr<sessionfile::Session> session, Options options,
                                  event::SinkPtr sink) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Agent> a(new Agent());
  a->prov_ = std::move(provider);
  // Tools and sink are replaced by an empty registry and a discarding sink when null; provider and
  // session are stored as given.
  a->tools_ = tools ? std::move(tools) : std::make_shared<tool::Registry>();
  a->session_ = std::move(session);
  a->max_steps_ = options.MaxSteps;
  // Trimming only decides whether the key is blank; a key that is not blank is stored untrimmed,
  // unlike the usage source below.
  a->max_steps_key_ = TrimSpace(options.MaxStepsKey).empty() ? std::string(kDefaultMaxStepsKey)
                                                               : options.MaxStepsKey;
  a->temperature_ = options.Temperature;
  a->pricing_ = options.Pricing;
  a->usage_source_ = std::string(TrimSpace(options.UsageSource));
  if (a->usage_source_.empty()) a->usage_source_ = std::string(kDefaultUsageSource);
  a->resolve_image_ = std::move(options.ResolveImage);
  a->work_dir_ = std::move(options.WorkDir);
  a->sink_ = sink ? std::move(sink) : event::Discard();
  a->context_window_ = options.ContextWindow;
  // Each ratio falls back on its own: with only CompactRatio set to 0.6, the three become 0.5, 0.6
  // and 0.9.
  a->soft_compact_ratio_ = RatioOr(options.SoftCompactRatio, 0.5);
  a->compact_ratio_ = RatioOr(options.CompactRatio, 0.8);
  a->compact_force_ratio_ = RatioOr(options.CompactForceRatio, 0.9);
  a->recent_keep_ = options.RecentKeep > 0 ? options.RecentKeep : 2;
  a->archive_dir_ = options.ArchiveDir;
  a->keep_policy_ = options.KeepPolicy;
  a->hooks_ = std::move(options.Hooks);
  a->jobs_ = std::move(options.Jobs);
  a->project_checks_ = std::move(options.ProjectChecks);
  // An empty list leaves the optional unset rather than holding an empty set.
  if (!options.PlanModeAllowedTools.empty()) {
    a->plan_mode_allowed_tools_.emplace(options.PlanModeAllowedTools.begin(),
                                        options.PlanModeAllowedTools.end());
  }
  a->evidence_ = evidence::NewLedger();
  a->file_cas_ = filecas::NewTracker();
  a->SetGate(std::move(options.Gate));
  a->SetReasoningLanguage(options.ReasoningLanguage);
  return a;
}

void Agent::SetReasoningLanguage(std::string_view language) {
  // Stores a new immutable string instead of changing the old one, so a concurrent reader sees
  // either language whole and its pointer keeps the old text alive.
  reasoning_language_.store(std::make_shared<const std::string>(NormalizeReasoningLanguage(language)));
}

std::string Agent::ReasoningLanguage() const {
  auto v = reasoning_language_.load();
  return v ? *v : std::string("auto");
}

std::string Agent::WithReasoningLanguage(std::string_view input) const {
  // The qualification is needed: inside the class the plain name finds this member, not the free
  // function.
  return agent::WithReasoningLanguage(input, ReasoningLanguage());
}

// Null also leaves a gate that is already installed in place, so this call cannot remove one.
void Agent::SetGate(std::shared_ptr<agent::Gate> gate) {
  if (!gate) return;  // an absent gate installs none
  gate_.store(std::move(gate));
}

// Returns a shared reference taken under the lock, so the caller's session stays alive even if
// SetSession replaces it right after.
std::shared_ptr<sessionfile::Session> Agent::GetSession() const {
  std::lock_guard lock(sess_mu_);
  return session_;
}

void Agent::SetSession(std::shared_ptr<sessionfile::Session> session) {
  // Taken before sess_mu_, so GetSession keeps answering while this waits for a turn to end. The
  // mutex is not recursive: calling this from the thread that runs the turn would deadlock.
  std::lock_guard run(run_mu_);
  {
    std::lock_guard lock(sess_mu_);
    session_ = session;
  }
  sess_cache_hit_.store(0);
  sess_cache_miss_.store(0);
  file_cas_ = filecas::NewTracker();
  if (session) RebuildTodoState(*session->View());
}

void Agent::ResetFileCAS() {
  std::lock_guard run(run_mu_);
  file_cas_ = filecas::NewTracker();
}

std::optional<provider::Usage> Agent::LastUsage() const {
  auto u = last_usage_.load();
  if (!u) return std::nullopt;
  return *u;
}

void Agent::Notice(std::string text, event::Level level) const {
  event::Event ev;
  ev.Kind = event::Kind::Notice;
  ev.Text = std::move(text);
  ev.Level = level;
  Emit(ev);
}

bool Agent::ToolReadOnly(std::string_view name) const {
  auto t = tools_->Get(name);
  // An unknown tool counts as one that may write.
  return t && t->ReadOnly();
}

// --- Steer queue ---------------------------------------------------------------------------

void Agent::Steer(std::string text) {
  std::lock_guard lock(steer_mu_);
  steer_queue_.push_back(std::move(text));
  // Something is pending again, so the flag stays false until ConsumeSteer has emptied the queue.
  steer_consumed_ = false;
}

bool Agent::SteerConsumed() const {
  std::lock_guard lock(steer_mu_);
  return steer_consumed_;
}

// Takes one message, oldest first. With two queued, the first call leaves the consumed flag false
// and the second sets it; a further call returns nullopt and does not touch the flag.
std::optional<std::string> Agent::ConsumeSteer() {
  std::lock_guard lock(steer_mu_);
  if (steer_queue_.empty()) return std::nullopt;
  std::string text = std::move(steer_queue_.front());
  steer_queue_.pop_front();
  steer_consumed_ = steer_queue_.empty();
  return text;
}

size_t Agent::SteerQueueLen() const {
  std::lock_guard lock(steer_mu_);
  return steer_queue_.size();
}

std::vector<std::string> Agent::TakeUnconsumedSteers() {
  std::lock_guard lock(steer_mu_);
  // Moves the list out and leaves an empty one under a single lock, so no message is handed out
  // twice.
  return std::exchange(unconsumed_steers_, {});
}

std::string MidTurnSteerMessage(std::string_view text) {
  std::string out(kSteerMarker);
  out.push_back('\n');
  out.append(text);
  return out;
}

// Undoes MidTurnSteerMessage. Only the separating line feed is removed, so a text that itself
// begins with one keeps it; a bare marker gives an empty string, not nullopt.
std::optional<std::string> SteerText(std::string_view content) {
  if (content.size() < kSteerMarker.size() || content.substr(0, kSteerMarker.size()) != kSteerMarker) {
    return std::nullopt;
  }
  std::string_view rest = content.substr(kSteerMarker.size());
  if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  return std::string(rest);
}

provider::Message AnswerCutMessage() {
  provider::Message m;
  m.Role = provider::kRoleUser;
  m.Content = std::string(kAnswerCutText);
  return m;
}

bool IsAnswerCut(std::string_view content) {
  // The whole remaining text must equal the mark, so a user message that merely quotes it within
  // other words does not match.
  return TrimSpace(sessionfile::StripTransientUserBlocks(content)) == kAnswerCutText;
}

// --- Context values ------------------------------------------------------------------------

tool::CallContext WithParentSession(tool::CallContext ctx, std::string_view id) {
  ctx.session_id = std::string(TrimSpace(id));
  return ctx;
}

std::string ParentSession(const tool::CallContext& ctx) { return std::string(TrimSpace(ctx.session_id)); }

tool::CallContext WithUserImageAttachments(tool::CallContext ctx, std::vector<tool::UserImage> images) {
  ctx.user_images = std::move(images);
  return ctx;
}

// The reference points into ctx or to the shared empty list, so it must not outlive the context it
// was taken from. An absent list and an empty one look the same here; HasUserImageAttachments
// tells them apart.
const std::vector<tool::UserImage>& UserImages(const tool::CallContext& ctx) {
  static const std::vector<tool::UserImage> kNone;
  return ctx.user_images ? *ctx.user_images : kNone;
}

bool HasUserImageAttachments(const tool::CallContext& ctx) { return ctx.user_images.has_value(); }

tool::CallContext WithTurnID(tool::CallContext ctx, std::string id) {
  ctx.turn_id = std::move(id);
  return ctx;
}

CallInfo CallContext(const tool::CallContext& ctx) {
  // Without a call the result is a default CallInfo, whose found is false; the closing `true`
  // below sets it.
  if (!ctx.has_call) return {};
  return CallInfo{ctx.call_id, ctx.sink, ctx.asker, true};
}

// The plan_mode flag counts only inside a call; without one the answer is false whatever it holds.
bool PlanModeFromContext(const tool::CallContext& ctx) { return ctx.has_call && ctx.plan_mode; }

}  // namespace vusk::agent

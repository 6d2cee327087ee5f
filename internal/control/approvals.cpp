// The controller as the approver of the permission gate and as the asker of the agent's
// questions: one prompt at a time, every step in the session audit log, session grants and
// remembered rules, and the tool approval modes.
#include <algorithm>

#include "internal/agent/redacted_reach.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/control/compose.h"
#include "internal/control/controller.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/outbound/redacted_cases.h"
#include "internal/permission/gate.h"

namespace vusk::control {

// The gate's approver; holds the controller weakly (the agent outlives nothing of it).
class GateApprover : public permission::Approver {
 public:
  explicit GateApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  Result<permission::Approval> Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                       std::string_view args, std::string_view reason) override;
  Result<permission::Approval> ApproveCall(const Context& ctx, std::string_view tool, std::string_view subject,
                                           std::string_view args, const permission::AskDetail& detail) override;

 private:
  std::weak_ptr<Controller> c_;
};

namespace {

class AskForwarder : public event::Asker {
 public:
  explicit AskForwarder(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                            const std::vector<event::AskQuestion>& questions) override {
    // Hands on the weak pointer itself instead of locking it here, so that a long wait for the
    // user does not keep the controller alive.
    return Controller::AskFor(c_, ctx, questions);
  }

 private:
  std::weak_ptr<Controller> c_;
};

// At most n characters, "..." when cut.
std::string Cut(const std::string& s, size_t n) {
  // The dots come on top of n: Cut("abcdef", 4) gives "abcd...". Comparing byte sizes is enough to
  // tell whether anything was cut, since the head is a prefix of the text.
  std::string head = FirstCodePoints(s, n);
  return head.size() < s.size() ? head + "..." : s;
}

std::string NormalizeMemoryType(std::string_view t) {
  const std::string v = ToLower(TrimSpace(t));
  // An unknown or empty type is shown as "project".
  return v == "user" || v == "feedback" || v == "project" || v == "reference" ? v : "project";
}

std::optional<json::Value> ObjectArgs(std::string_view args) {
  // Blank text, malformed JSON and JSON that is not an object all give nullopt, on which the
  // caller falls back to the gate's own subject.
  if (TrimSpace(args).empty()) return std::nullopt;
  auto v = json::Parse(args);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return *v;
}

// An absent or null field counts as empty and is no error. A field of another type sets *bad,
// which is never cleared here, so one flag can collect the result of several calls.
std::string StringField(const json::Value& v, const char* key, bool* bad) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return {};
  if (!it->is_string()) {
    *bad = true;
    return {};
  }
  return it->get<std::string>();
}

// Tokens of an install request are not written where the conversation or the audit log keeps
// them.
void MaskSecrets(json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Each value directly inside such an object is replaced whatever its type, while its name
      // stays readable: {"env": {"A": "x"}} becomes {"env": {"A": "***"}}. Other values are
      // searched recursively, so nested server entries are reached too.
      if ((it.key() == "env" || it.key() == "headers") && it->is_object()) {
        for (auto& entry : *it) entry = "***";
      } else {
        MaskSecrets(*it);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) MaskSecrets(e);
  }
}

json::Value AuditArgs(const std::string& tool, const std::string& args) {
  // Blank arguments are recorded as JSON null, so the field is present in the record either way.
  if (TrimSpace(args).empty()) return nullptr;
  auto v = json::Parse(args);
  if (!v.ok()) return args;
  if (tool == "install_source") MaskSecrets(*v);
  return *v;
}

}  // namespace

// The subject a prompt shows for a call.
std::string ApprovalDisplaySubject(const std::string& tool, const std::string& subject, const std::string& args) {
  auto v = ObjectArgs(args);
  if (!v) return subject;
  bool bad = false;
  if (tool == "remember") {
    const std::string name = StringField(*v, "name", &bad), title = StringField(*v, "title", &bad),
                      desc = StringField(*v, "description", &bad), type = StringField(*v, "type", &bad),
                      body = StringField(*v, "body", &bad);
    // One field of the wrong type drops the whole label, so a prompt never shows a half-read call.
    if (bad) return subject;
    std::string label = CollapseSpace(name);
    if (label.empty()) label = CollapseSpace(title);
    std::string out = "Save/update memory";
    if (!label.empty()) out += " " + Quote(label);
    out += " [" + NormalizeMemoryType(type) + "]";
    const std::string d = CollapseSpace(desc), b = CollapseSpace(body);
    if (!d.empty()) out += ": " + Cut(d, 180);
    // The separator depends on whether a description came before. Description "how to build" and
    // body "run make" end in ": how to build | body: run make"; without the description the end is
    // ": body: run make".
    if (!b.empty()) out += (d.empty() ? ": " : " | ") + std::string("body: ") + Cut(b, 240);
    return out;
  }
  if (tool == "forget") {
    const std::string name = CollapseSpace(StringField(*v, "name", &bad));
    if (bad || name.empty()) return subject;
    return "Archive memory " + Quote(name);
  }
  if (tool == "move_file") {
    const std::string src = StringField(*v, "source_path", &bad), dst = StringField(*v, "destination_path", &bad);
    // Both ends are needed; with only one of them the gate's subject says more than half an arrow.
    if (bad || src.empty() || dst.empty()) return subject;
    return src + " -> " + dst;
  }
  return subject;
}

Result<permission::Approval> GateApprover::Approve(const Context& ctx, std::string_view tool,
                                                   std::string_view subject, std::string_view args,
                                                   std::string_view reason) {
  // Only the reason is filled in. With no outside reads in the detail, the call is later matched
  // and granted by its own rule and not by paths.
  return ApproveCall(ctx, tool, subject, args, permission::AskDetail{.reason = std::string(reason)});
}

Result<permission::Approval> GateApprover::ApproveCall(const Context& ctx, std::string_view tool,
                                                       std::string_view subject, std::string_view args,
                                                       const permission::AskDetail& detail) {
  // From here on the rewritten subject, not the gate's, is what gets matched against grants,
  // recorded and shown.
  const std::string t(tool), a(args);
  return Controller::RequestApprovalFor(c_, ctx, t, ApprovalDisplaySubject(t, std::string(subject), a), a,
                                        detail);
}

namespace {

const Error& ControllerClosed() {
  // Built once and returned by reference. It carries the cancel code, as a withdrawn prompt does,
  // so callers can treat both as a cancelled wait.
  static const Error err = Error::New("session controller closed", std::string(kCanceledCode));
  return err;
}

}  // namespace

Result<permission::Approval> Controller::RequestApproval(const Context& ctx, const std::string& tool,
                                                         const std::string& subject, const std::string& args) {
  return RequestApprovalFor(weak_from_this(), ctx, tool, subject, args, {});
}

namespace {

// Why a read outside the workspace asks, in the person's language, each path with its control
// characters escaped; else the gate's own reason, escaped too.
std::string PromptReason(const permission::AskDetail& detail) {
  if (detail.outside.empty()) return EscapeControls(detail.reason);
  const i18n::Messages& m = i18n::M();
  std::string out;
  for (const permission::OutsideRead& read : detail.outside) {
    const std::string path = EscapeControls(read.path);
    const std::string resolved = EscapeControls(read.resolved);
    if (!out.empty()) out += ' ';
    // The longer wording, which names the target as well, is used only when the path leads
    // somewhere else. The comparison is made on the escaped texts, and several paths give several
    // sentences joined by a space.
    out += resolved.empty() || resolved == path ? i18n::Sprintf(m.OutsideReadFmt, path, path)
                                                : i18n::Sprintf(m.OutsideReadLeadsFmt, path, resolved, path);
  }
  return out;
}

}  // namespace

namespace {

// The names of the redacted cases whose folders the call reads, each once.
std::vector<std::string> ReachedCaseNames(const std::string& tool, const std::string& args, const std::string& work_dir) {
  std::vector<std::string> out;
  auto cases = outbound::ProcessRedactedCases();
  if (!cases) return out;
  for (const outbound::RedactedCase* c : agent::ReachedCases(*cases, tool, args, work_dir)) {
    // A linear search keeps the order in which the cases were reached, which a set would lose.
    if (std::find(out.begin(), out.end(), c->name) == out.end()) out.push_back(c->name);
  }
  return out;
}

}  // namespace

std::string ShownSubject(const std::string& tool, const std::string& subject) {
  if (tool != "bash") return EscapeControls(subject);
  std::string out;
  for (size_t start = 0;;) {
    const size_t end = subject.find('\n', start);
    // A trailing line feed survives: for "a\n" the second round starts at 2, the length of the
    // text, adds an empty piece and returns "a\n".
    out += EscapeControls(std::string_view(subject).substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

// The prompt waits holding the approval manager and the reply slot only: a front end that lets
// the controller go meanwhile destroys it, and the destructor withdraws the prompt (its notice
// and audit record included) and wakes this wait.
Result<permission::Approval> Controller::RequestApprovalFor(const std::weak_ptr<Controller>& weak,
                                                            const Context& ctx, const std::string& tool,
                                                            const std::string& subject, const std::string& args,
                                                            const permission::AskDetail& detail) {
  // Only reads outside the workspace are granted by their paths; the rest by the call's rule.
  const std::vector<std::string> read_grants = detail.outside.empty() ? std::vector<std::string>{} : detail.grants;
  const std::string reason = PromptReason(detail);
  const std::string shown = ShownSubject(tool, subject);
  // Builds the record of a call let through without a prompt, which is why it has no id. Keys in
  // `extra` overwrite the two base fields if they share a name.
  auto decided = [&](json::Value extra) {
    json::Value v{{"tool", tool}, {"subject", subject}};
    for (auto it = extra.begin(); it != extra.end(); ++it) v[it.key()] = it.value();
    return v;
  };
  std::shared_ptr<ApprovalManager> approvals;
  {
    auto c = Borrow(weak);
    if (!c) return ControllerClosed();
    // The audit log must be bound before anything is decided. A failure here ends the request with
    // an error, so no tool runs on an unrecorded permission.
    if (Status st = c->EnsureSessionAuditBound(); !st.ok()) return Error::Wrap("activate approval audit", st.error());
    if (c->approval_->PreApproved(tool, subject, read_grants)) {
      if (Status st = c->AppendSessionAudit("approval/decided", decided({{"outcome", "allowed"}, {"source", "policy"}}));
          !st.ok()) {
        return Error::Wrap("append automatic-approval audit", st.error());
      }
      return permission::Approval{true, false};
    }
    // This shared pointer keeps promptMu and the tables alive for the rest of the call, even if
    // the controller goes away in between.
    approvals = c->approval_;
  }
  // Another prompt may be open: wait for it without holding the controller.
  std::lock_guard prompt(approvals->promptMu);
  std::string id;
  std::shared_ptr<ReplySlot<ApprovalReply>> slot;
  {
    // The controller may have closed while this call queued for promptMu, so it is borrowed
    // afresh.
    auto c = Borrow(weak);
    if (!c) return ControllerClosed();
    // Asked a second time because the state may have changed in the queue. If two calls need the
    // same rule and the first is allowed for the session, the second passes here without a card of
    // its own.
    if (approvals->PreApproved(tool, subject, read_grants)) {
      if (Status st = c->AppendSessionAudit("approval/decided", decided({{"outcome", "allowed"}, {"source", "session"}}));
          !st.ok()) {
        return Error::Wrap("append session-approval audit", st.error());
      }
      return permission::Approval{true, false};
    }
    // The card says what the call reads of a redacted case, and what an escaped subject says.
    const std::vector<std::string> cases = ReachedCaseNames(tool, args, c->workspace_root_);
    std::string decoded = agent::Decoded(subject);
    // An empty text means there was nothing to decode, and the card then leaves the field out.
    if (decoded == subject) decoded.clear();
    // Registered before the event is emitted, so an answer that arrives while Emit is still
    // running already finds its entry. The id is also needed for the record below.
    std::tie(id, slot) = approvals->Register(tool, subject, reason, detail.grants, cases, decoded);
    json::Value asked{{"id", id}, {"tool", tool}, {"subject", subject}, {"args", AuditArgs(tool, args)}};
    if (!reason.empty()) asked["reason"] = reason;
    if (Status st = c->AppendSessionAudit("approval/asked", asked); !st.ok()) {
      // Without this the entry would stay in the table with nobody waiting on it, and HasPending
      // would go on reporting it.
      approvals->CancelEntry(id);
      return Error::Wrap("append approval-request audit", st.error());
    }
    event::Event ev;
    ev.Kind = event::Kind::ApprovalRequest;
    ev.Approval = event::Approval{id, tool, shown, reason, detail.grants};
    ev.Approval.RedactedCases = cases;
    if (!decoded.empty()) ev.Approval.Decoded = ShownSubject(tool, decoded);
    // Emitted only once the request is in the audit log: a prompt the user can see has a record.
    c->sink_->Emit(ev);
    if (c->hooks_) {
      const bool quiet = IsAlwaysAskTool(tool);
      std::string message = "approval needed: " + tool;
      // For the always-ask tools the notification names the tool but not its subject.
      if (!subject.empty() && !quiet) message += " " + shown;
      if (!reason.empty()) message += " — " + reason;
      // The hooks run apart from this call, so everything they use is captured by value; the
      // locals may be gone by then.
      c->Spawn([hooks = c->hooks_, ctx, tool, subject, args, message, reason] {
        if (tool != "exit_plan_mode") {
          // The hook still learns that a memory call asks, and why, but gets neither its subject
          // nor its arguments. exit_plan_mode sends the notification alone.
          const bool hide = tool == "remember" || tool == "forget";
          hooks->PermissionRequest(ctx, tool, hide ? std::string() : subject, hide ? std::string() : args, reason);
        }
        hooks->Notification(ctx, message);
      });
    }
  }
  auto [wait_ctx, stop_wait] = approvals->WaitContext(ctx);
  // An answer beats a time-out: if both are there when the waiter wakes, Wait returns the value.
  std::optional<ApprovalReply> reply = slot->Wait(wait_ctx);
  // Read before stop_wait, so that ending the wait context ourselves cannot be taken for the
  // cause.
  const std::optional<Error> wait_err = wait_ctx.Err();
  stop_wait();
  auto c = Borrow(weak);
  // Gone: its destructor withdrew the prompt and told so.
  if (!c) return ControllerClosed();
  if (!reply) {
    // A time-out or a cancelled caller leaves its error in the context. A slot withdrawn by
    // ClearAll leaves none, and the fixed text stands in for it.
    const Error cause = wait_err.value_or(Error::New("approval withdrawn", std::string(kCanceledCode)));
    // Needed after a time-out, where the entry is still in the table; when it was already taken,
    // erasing by id does nothing.
    approvals->CancelEntry(id);
    // The prompt is gone: say so, so that a front end does not keep showing it.
    c->Notice("approval request " + id + " withdrawn: " + cause.Text());
    if (Status st = c->AppendSessionAudit("approval/decided",
                                          json::Value{{"id", id}, {"tool", tool}, {"subject", subject},
                                                      {"outcome", "cancelled"}, {"error", cause.Text()}});
        !st.ok()) {
      return Error::Wrap("append approval-cancel audit", st.error());
    }
    return cause;
  }
  // Recorded before it takes effect: if the write fails, even an allowed call returns an error and
  // no rule is granted or saved.
  if (Status st = c->AppendSessionAudit("approval/decided",
                                        json::Value{{"id", id}, {"tool", tool}, {"subject", subject},
                                                    {"outcome", reply->allow ? "allowed" : "denied"},
                                                    {"session", reply->session}, {"persist", reply->persist}});
      !st.ok()) {
    return Error::Wrap("append approval-decision audit", st.error());
  }
  if (reply->allow && !IsAlwaysAskTool(tool)) {
    // A kept rule also holds for the rest of this session: the saved one does not apply while
    // the project's own settings wait for trust.
    if (reply->session || reply->persist) approvals->GrantSession(tool, subject, read_grants);
    if (reply->persist && c->on_remember_) {
      // A call without outside reads saves one rule made from its tool and subject; a read outside
      // the workspace saves one rule per path in the loop below, and never the broader one.
      if (read_grants.empty()) {
        c->EmitRememberResult(c->on_remember_(permission::RememberRuleForScope(tool, subject)));
      }
      for (const std::string& rule : read_grants) c->EmitRememberResult(c->on_remember_(rule));
    }
  }
  // A refusal comes back as a value with its first field false. Errors are kept for a cancelled
  // wait, a closed controller or a failed audit write.
  return permission::Approval{reply->allow, false};
}

void Controller::EmitRememberResult(const RememberResult& r) const {
  const i18n::Messages& m = i18n::M();
  if (r.Err) {
    Notice(i18n::Sprintf(m.PermissionSaveFailedFmt, r.Rule, r.Err->Text()), event::Level::Warn);
  } else if (r.Saved) {
    Notice(i18n::Sprintf(m.PermissionSavedFmt, r.Path, r.Rule));
  } else if (!TrimSpace(r.CoveredBy).empty()) {
    // Nothing was written because an existing rule already covers this one. With no error, no save
    // and a blank CoveredBy the user is told nothing.
    Notice(i18n::Sprintf(m.PermissionAlreadyAllowedFmt, r.Path, r.CoveredBy));
  }
}

void Controller::Approve(const std::string& id, bool allow, bool session, bool persist) {
  // An id that is unknown, already answered or withdrawn is ignored. Resolve takes the entry out
  // before Put, so a double click cannot answer twice; AnswerQuestion works the same way.
  if (auto p = approval_->Resolve(id)) p->reply->Put(ApprovalReply{allow, session, persist});
}

void Controller::AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) {
  if (auto p = approval_->ResolveAsk(id)) p->reply->Put(std::move(answers));
}

namespace {
json::Value QuestionsJSON(const std::vector<event::AskQuestion>& qs) {
  // Starts as an array so that an empty list is written as [] and not as null.
  json::Value out = json::Value::array();
  for (const auto& q : qs) {
    json::Value opts = json::Value::array();
    for (const auto& o : q.Options) opts.push_back(json::Value{{"Label", o.Label}, {"Description", o.Description}});
    out.push_back(json::Value{{"ID", q.ID}, {"Header", q.Header}, {"Prompt", q.Prompt}, {"Options", opts}, {"Multi", q.Multi}});
  }
  return out;
}
json::Value AnswersJSON(const std::vector<event::AskAnswer>& as) {
  json::Value out = json::Value::array();
  for (const auto& a : as) out.push_back(json::Value{{"QuestionID", a.QuestionID}, {"Selected", a.Selected}});
  return out;
}
}  // namespace

Result<std::vector<event::AskAnswer>> Controller::Ask(const Context& ctx,
                                                      const std::vector<event::AskQuestion>& questions) {
  return AskFor(weak_from_this(), ctx, questions);
}

// Waits as an approval does: holding the approval manager and the reply slot only.
Result<std::vector<event::AskAnswer>> Controller::AskFor(const std::weak_ptr<Controller>& weak, const Context& ctx,
                                                         const std::vector<event::AskQuestion>& questions) {
  std::shared_ptr<ApprovalManager> approvals;
  {
    auto c = Borrow(weak);
    if (!c) return ControllerClosed();
    if (Status st = c->EnsureSessionAuditBound(); !st.ok()) return Error::Wrap("activate ask audit", st.error());
    approvals = c->approval_;
  }
  // The same mutex as for approvals, so a question and an approval card are never open for waiting
  // at the same time.
  std::lock_guard prompt(approvals->promptMu);
  std::string id;
  std::shared_ptr<ReplySlot<std::vector<event::AskAnswer>>> slot;
  {
    auto c = Borrow(weak);
    if (!c) return ControllerClosed();
    // Unlike an approval, a question has no shortcut: neither the mode nor a session grant can
    // answer it.
    std::tie(id, slot) = approvals->RegisterAsk(questions);
    if (Status st = c->AppendSessionAudit("ask/asked", json::Value{{"id", id}, {"questions", QuestionsJSON(questions)}});
        !st.ok()) {
      approvals->CancelAsk(id);
      return Error::Wrap("append ask audit", st.error());
    }
    event::Event ev;
    ev.Kind = event::Kind::AskRequest;
    ev.Ask = event::Ask{id, questions};
    c->sink_->Emit(ev);
  }
  auto [wait_ctx, stop_wait] = approvals->WaitContext(ctx);
  auto answers = slot->Wait(wait_ctx);
  const std::optional<Error> wait_err = wait_ctx.Err();
  stop_wait();
  auto c = Borrow(weak);
  if (!c) return ControllerClosed();
  if (!answers) {
    const Error cause = wait_err.value_or(Error::New("question withdrawn", std::string(kCanceledCode)));
    // Takes the question off the table before the notice, so a replay of the waiting prompts no
    // longer finds it.
    approvals->CancelAsk(id);
    c->Notice("question " + id + " withdrawn: " + cause.Text());
    if (Status st = c->AppendSessionAudit("ask/answered",
                                          json::Value{{"id", id}, {"outcome", "cancelled"}, {"error", cause.Text()}});
        !st.ok()) {
      return Error::Wrap("append ask-cancel audit", st.error());
    }
    return cause;
  }
  // The answers reach the agent only after they are recorded; a failed write withholds them.
  if (Status st = c->AppendSessionAudit(
          "ask/answered", json::Value{{"id", id}, {"answers", AnswersJSON(*answers)}, {"outcome", "answered"}});
      !st.ok()) {
    return Error::Wrap("append ask-answer audit", st.error());
  }
  return *answers;
}

// The destructor's part: every waiting prompt is dropped, told as withdrawn and recorded.
void Controller::WithdrawPromptsOnClose() {
  // The copy must come first, since ClearAll empties the tables and the ids, tools and subjects
  // are still needed for the notices and records below.
  auto [approvals, asks] = approval_->SnapshotPrompts();
  // Wakes the waiters. They can no longer borrow the controller and return the closed error
  // without recording anything, so each prompt is recorded once, here.
  approval_->ClearAll();
  const std::string cause = ControllerClosed().Text();
  for (auto& [id, p] : approvals) {
    Notice("approval request " + id + " withdrawn: " + cause);
    (void)AppendSessionAudit("approval/decided", json::Value{{"id", id}, {"tool", p.tool}, {"subject", p.subject},
                                                             {"outcome", "cancelled"}, {"error", cause}});
  }
  for (auto& [id, p] : asks) {
    Notice("question " + id + " withdrawn: " + cause);
    (void)AppendSessionAudit("ask/answered", json::Value{{"id", id}, {"outcome", "cancelled"}, {"error", cause}});
  }
}

// Sends the waiting prompts again under their old ids, so an answer to either showing settles the
// same entry. Nothing is registered or audited anew, and approvals go out before questions.
void Controller::ReplayPendingPrompts() {
  auto [approvals, asks] = approval_->SnapshotPrompts();
  for (auto& [id, p] : approvals) {
    event::Event ev;
    ev.Kind = event::Kind::ApprovalRequest;
    ev.Approval = p.Card(id);
    sink_->Emit(ev);
  }
  for (auto& [id, p] : asks) {
    event::Event ev;
    ev.Kind = event::Kind::AskRequest;
    ev.Ask = event::Ask{id, p.questions};
    sink_->Emit(ev);
  }
}

control::WaitingPrompts Controller::WaitingPrompts() const {
  // The manager copies its tables under its own lock; nothing here runs under it.
  auto [approvals, asks] = approval_->SnapshotPrompts();
  control::WaitingPrompts out;
  for (auto& [id, p] : approvals) out.Approvals.push_back(p.Card(id));
  // Moves out of the snapshot's copy; the manager's own entry keeps its questions.
  for (auto& [id, p] : asks) out.Questions.push_back(event::Ask{id, std::move(p.questions)});
  // Ids count up from "1": shorter is older.
  auto older = [](const std::string& a, const std::string& b) {
    // "9" comes before "10" because it is shorter; "10" and "12" have equal length and compare as
    // text. Plain text order would put "10" first.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  };
  std::sort(out.Approvals.begin(), out.Approvals.end(), [&](const auto& a, const auto& b) { return older(a.ID, b.ID); });
  std::sort(out.Questions.begin(), out.Questions.end(), [&](const auto& a, const auto& b) { return older(a.ID, b.ID); });
  return out;
}

// The gate freezes the policy and the mode as they are now. A later change of mode reaches the
// agent only through a new gate, which is what RefreshInteractiveGate installs.
std::shared_ptr<agent::Gate> Controller::NewInteractiveGate() {
  permission::Policy p = approval_->Policy();
  // Added to a copy of the policy, so the rule goes away with the next gate once the flag is off.
  if (local_file_read_protection_.load()) p.Deny.push_back(permission::Rule{.Tool = "*"});
  p.Mode = EffectivePermissionMode(p.Mode, approval_->Mode());
  // Explicit ask rules, because under "auto" or "yolo" the fallback is Allow and these two calls
  // would otherwise not reach the approver.
  p.Ask.push_back(permission::Rule{.Tool = "remember"});
  p.Ask.push_back(permission::Rule{.Tool = "forget"});
  auto gate = permission::NewGate(std::move(p), std::make_shared<GateApprover>(weak_from_this()));
  return agent::PermissionGate(gate);
}

void Controller::RefreshInteractiveGate() {
  if (executor_) executor_->SetGate(NewInteractiveGate());
}

void Controller::NarrowPermissions(const permission::Policy& saved) {
  if (!policy_.Tightened) return;
  // Only what this session was not built with counts as narrowed.
  const bool deny_mode = saved.Mode == permission::Decision::Deny && policy_.Mode != permission::Decision::Deny;
  // Rules in the saved list that the session did not start with: saved {A, B} against built {A}
  // gives {B}. Rules removed from the saved settings have no effect here, as this path only
  // tightens.
  auto beyond = [](const std::vector<permission::Rule>& rules, const std::vector<permission::Rule>& built) {
    std::vector<permission::Rule> out;
    for (const permission::Rule& r : rules) {
      if (std::find(built.begin(), built.end(), r) == built.end()) out.push_back(r);
    }
    return out;
  };
  // Taken on both sides of Add, since `beyond` compares with the built policy only and yields the
  // same rules again at every lookup. An unchanged flag and unchanged counts mean this round
  // brought nothing.
  const permission::Tightening::Added before = policy_.Tightened->Get();
  policy_.Tightened->Add(deny_mode, beyond(saved.Ask, policy_.Ask), beyond(saved.Deny, policy_.Deny));
  const permission::Tightening::Added after = policy_.Tightened->Get();
  if (after.deny_mode == before.deny_mode && after.ask.size() == before.ask.size() &&
      after.deny.size() == before.deny.size()) {
    return;  // nothing new: no record, nothing answered
  }
  if (Status st = RecordOrQueueSessionAudit("approval/narrowed", json::Value{{"denyMode", deny_mode}});
      !st.ok()) {
    // Only logged: the tightening has already been applied and stays in force without its record.
    log::Error("controller", "append permission-narrowing audit", {{"err", st.error().Text()}});
  }
  // Under the mode deny nothing is asked: a prompt already open is answered no.
  if (after.deny_mode == before.deny_mode) return;
  // The entries leave the table first, so a late click by the user finds no id to answer. Open
  // questions are not touched.
  for (auto& slot : approval_->TakeApprovals()) slot->Put(ApprovalReply{false, false, false});
}

void Controller::FollowSavedPermissions(std::function<Result<permission::Policy>()> read) {
  if (!policy_.Tightened || !read) return;
  // Weak: the record lives in every gate's copy of the policy, which must not keep this alive.
  policy_.Tightened->SetLookup([weak = weak_from_this(), read = std::move(read)] {
    // Held strongly for the length of one lookup, so the controller cannot go away halfway through
    // NarrowPermissions.
    std::shared_ptr<Controller> self = weak.lock();
    if (!self) return;
    // A failed read changes nothing: the restrictions already in place remain.
    if (Result<permission::Policy> saved = read(); saved.ok()) self->NarrowPermissions(*saved);
  });
}

bool Controller::ReadOnlyByPermissions() const {
  // What a status line shows holds what was saved since, before any tool call looked it up.
  if (policy_.Tightened) policy_.Tightened->LookUp();
  return policy_.Narrowed().Mode == permission::Decision::Deny;
}

void Controller::EnableInteractiveApproval() {
  // Without an executor the flag stays unset as well, so it is never on while no gate or asker was
  // installed.
  if (!executor_) return;
  interactive_approval_.store(true);
  executor_->SetGate(NewInteractiveGate());
  executor_->SetAsker(std::make_shared<AskForwarder>(weak_from_this()));
}

void Controller::SetToolApprovalMode(const std::string& mode) {
  const std::string m = NormalizeToolApprovalMode(mode);
  // The record comes first and a failure stops the change, so a wider mode never takes effect
  // unrecorded.
  if (Status st = RecordOrQueueSessionAudit("approval/policy", json::Value{{"mode", m}}); !st.ok()) {
    log::Error("controller", "append approval-policy audit", {{"err", st.error().Text()}});
    return;
  }
  // The order matters: the mode is stored, the new gate reads it, and only then are the released
  // waiters answered, so the agent's next call already meets the new gate. Each reply allows that
  // one call and grants nothing for the session.
  auto released = approval_->SetMode(m);
  RefreshInteractiveGate();
  for (auto& slot : released) slot->Put(ApprovalReply{true, false, false});
}

std::string Controller::ToolApprovalMode() const { return approval_->Mode(); }
// Switching off always goes to "ask"; an earlier "auto" is not restored.
void Controller::SetAutoApproveTools(bool on) { SetToolApprovalMode(on ? "yolo" : "ask"); }
// "auto" counts as off here, although it too lets calls through.
bool Controller::AutoApproveTools() const { return approval_->Mode() == "yolo"; }

void Controller::SetMode(bool plan, bool automatic) {
  {
    // The lock covers the flag alone and ends with the block; the executor and the mode change
    // below run without it.
    std::lock_guard lock(mu_);
    plan_mode_ = plan;
  }
  if (executor_) executor_->SetPlanMode(plan);
  SetToolApprovalMode(automatic ? "yolo" : "ask");
}

bool Controller::PlanMode() const {
  std::lock_guard lock(mu_);
  return plan_mode_;
}

}  // namespace vusk::control

// The controller's approval manager: the prompts that wait for the user (tool approvals and the
// agent's questions), the session grants, the tool approval mode and plan auto-approval.
//
// Invariants: identifiers are handed out from one counter ("1", "2", …) shared by approvals and
// questions; whoever takes an entry out of a table is the only one who answers it, and every
// reply slot holds one answer, so an answer never blocks. The always-ask tools (remember,
// forget, exit_plan_mode and the installer's command confirmation install_mcp_server) are never
// pre-approved, released or granted.
#pragma once

#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/event/event.h"
#include "internal/permission/permission.h"

namespace vusk::control {

// What the saving of a remembered rule came to.
struct RememberResult {
  std::string Rule;
  std::string Path;
  bool Saved = false;
  std::string CoveredBy;
  std::optional<Error> Err;
};

struct ApprovalReply {
  bool allow = false;
  bool session = false;
  bool persist = false;
};

// A one-answer slot that a waiter blocks on.
template <typename T>
class ReplySlot {
 public:
  // False when an answer is there already.
  bool Put(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }
  // Waits for the answer until `ctx` ends or the slot is withdrawn; none when either came first.
  std::optional<T> Wait(const Context& ctx) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || withdrawn_ || ctx.Done(); });
    return value_;
  }
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // No answer will come: the waiter returns at once, whatever its context.
  void Withdraw() {
    std::lock_guard lock(mu_);
    withdrawn_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool withdrawn_ = false;
};

struct PendingApproval {
  std::string tool;
  std::string subject;
  std::string reason;  // the gate's reason the prompt shows, empty when none
  bool autoDrain = false;
  std::vector<std::string> grants;  // what allowing it for the session records
  std::shared_ptr<ReplySlot<ApprovalReply>> reply;
  std::vector<std::string> redactedCases;  // what the card says beside the subject
  std::string decoded;

  // The request event's record of this prompt.
  event::Approval Card(const std::string& id) const {
    event::Approval a{id, tool, subject, reason, grants};
    a.RedactedCases = redactedCases;
    a.Decoded = decoded;
    return a;
  }
};

struct PendingAsk {
  std::vector<event::AskQuestion> questions;
  std::shared_ptr<ReplySlot<std::vector<event::AskAnswer>>> reply;
};

// "ask", "auto" or "yolo" for any spelling of a mode.
std::string NormalizeToolApprovalMode(std::string_view mode);
// The mode every gate decides the calls no rule matches by: a configured deny or allow holds
// whatever the approval mode says; only where the configuration asks does the approval mode
// ("auto", "yolo") choose between asking and allowing.
permission::Decision EffectivePermissionMode(permission::Decision configured, std::string_view approval_mode);
bool IsAlwaysAskTool(std::string_view tool);
// The subject a prompt shows: what a remember, forget or move_file call does; otherwise the
// gate's subject.
std::string ApprovalDisplaySubject(const std::string& tool, const std::string& subject, const std::string& args);
// The subject as a front end may show it: controls, escapes and bidirectional controls of a
// path or command made visible escapes, so none can redraw the screen or reorder the line; a
// shell command keeps its line feeds (it may span lines), a path shows even those escaped.
std::string ShownSubject(const std::string& tool, const std::string& subject);

class ApprovalManager {
 public:
  ApprovalManager(permission::Policy policy, std::chrono::milliseconds timeout)
      : policy_(std::move(policy)), timeout_(timeout) {}

  // `read_grants`: the Read(<path>) rules of a read outside the workspace; given, only they and
  // the automatic modes let it pass, never a grant of the tool or of a command.
  bool PreApproved(const std::string& tool, const std::string& subject,
                   const std::vector<std::string>& read_grants = {}) const;
  std::pair<std::string, std::shared_ptr<ReplySlot<ApprovalReply>>> Register(const std::string& tool,
                                                                           const std::string& subject,
                                                                           const std::string& reason,
                                                                           std::vector<std::string> grants = {},
                                                                           std::vector<std::string> redacted_cases = {},
                                                                           std::string decoded = {});
  // Records `rules` for the rest of the session; without rules, the call's scoped rule.
  void GrantSession(const std::string& tool, const std::string& subject,
                    const std::vector<std::string>& rules = {});
  void CancelEntry(const std::string& id);
  std::optional<PendingApproval> Resolve(const std::string& id);
  std::pair<std::string, std::shared_ptr<ReplySlot<std::vector<event::AskAnswer>>>> RegisterAsk(
      const std::vector<event::AskQuestion>& questions);
  void CancelAsk(const std::string& id);
  std::optional<PendingAsk> ResolveAsk(const std::string& id);
  // Drops every waiting prompt without answering; the waiters return.
  void ClearAll();
  bool HasPending() const;
  std::string Mode() const;
  // Stores the mode; the reply slots of the prompts it releases.
  std::vector<std::shared_ptr<ReplySlot<ApprovalReply>>> SetMode(const std::string& mode);
  void SetPlanAutoApprove(bool on);
  // Takes every waiting approval prompt (not the questions): their reply slots.
  std::vector<std::shared_ptr<ReplySlot<ApprovalReply>>> TakeApprovals();
  // Whether the entry is still waiting (a cleared or answered one is not).
  bool ApprovalWaiting(const std::string& id) const;
  bool AskWaiting(const std::string& id) const;
  std::pair<std::vector<std::pair<std::string, PendingApproval>>, std::vector<std::pair<std::string, PendingAsk>>>
  SnapshotPrompts() const;
  // The context a prompt waits under: `ctx`, limited by the approval time-out when it is set.
  std::pair<Context, std::function<void()>> WaitContext(const Context& ctx) const {
    if (timeout_ > std::chrono::milliseconds::zero()) return Context::WithTimeout(ctx, timeout_);
    return Context::WithCancel(ctx);
  }
  const permission::Policy& Policy() const { return policy_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

  // Held by whoever shows a prompt, for the whole wait.
  std::mutex promptMu;

 private:
  bool AutoApprovalWouldAllowLocked(const std::string& tool, const std::string& subject) const;
  std::string NextIDLocked();

  const permission::Policy policy_;
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;
  std::map<std::string, PendingApproval> approvals_;
  std::map<std::string, PendingAsk> asks_;
  std::set<std::string> granted_;
  int64_t next_id_ = 0;
  std::string mode_ = "ask";
  bool plan_auto_approve_ = false;
};

}  // namespace vusk::control

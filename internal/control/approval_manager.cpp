/*
 * Keeps the tables of waiting prompts, the granted rules and the mode behind one mutex, and gives
 * the waiter of a prompt a shared reply slot. A prompt enters through Register or RegisterAsk and
 * leaves when it is resolved, cancelled, released or cleared; erasing the entry under the lock
 * settles who may answer, and the slot itself is touched only after that lock is dropped.
 * PreApproved is the check made before a prompt is registered, reading the grants, mode and plan
 * flag that other calls change. Methods ending in Locked need the mutex held by their caller.
 */
#include "internal/control/approval_manager.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/permission/gate.h"

namespace vusk::control {

std::string NormalizeToolApprovalMode(std::string_view mode) {
  const std::string m = ToLower(TrimSpace(mode));
  if (m == "auto" || m == "allow" || m == "approve") return "auto";
  if (m == "yolo" || m == "full" || m == "bypass" || m == "full-access") return "yolo";
  // Unknown words and the empty string fall back to asking, so a misspelt mode never widens what
  // runs. Input is trimmed and lowered first: " Full-Access " gives "yolo".
  return "ask";
}

permission::Decision EffectivePermissionMode(permission::Decision configured, std::string_view approval_mode) {
  // A configured Deny stays Deny under "yolo"; a configured Ask becomes Allow under "auto" and
  // "yolo" alike.
  if (configured != permission::Decision::Ask) return configured;
  return NormalizeToolApprovalMode(approval_mode) == "ask" ? permission::Decision::Ask : permission::Decision::Allow;
}

bool IsAlwaysAskTool(std::string_view tool) {
  return tool == "remember" || tool == "forget" || tool == "exit_plan_mode" || tool == "install_mcp_server";
}

bool ApprovalManager::AutoApprovalWouldAllowLocked(const std::string& tool,
                                                   const std::string& subject) const {
  if (IsAlwaysAskTool(tool)) return false;
  // The copy leaves the const policy alone. With its fallback set to Allow, only an explicit rule
  // can still lead to another decision.
  permission::Policy p = policy_;
  p.Mode = permission::Decision::Allow;
  return p.DecideSubject(tool, false, subject) == permission::Decision::Allow;
}

bool ApprovalManager::PreApproved(const std::string& tool, const std::string& subject,
                                  const std::vector<std::string>& read_grants) const {
  // Tested ahead of the mode, so that even "yolo" cannot skip these prompts.
  if (IsAlwaysAskTool(tool)) return false;
  std::lock_guard lock(mu_);
  if (mode_ == "yolo") return true;
  // An approved plan lets through only what no explicit ask or deny rule holds back.
  if (plan_auto_approve_ && AutoApprovalWouldAllowLocked(tool, subject)) return true;
  // Every path rule must have been granted, by exact text: with two paths and one grant the call
  // still prompts. This branch returns either way, so the pattern match below is not reached for
  // such reads.
  if (!read_grants.empty()) {
    return std::all_of(read_grants.begin(), read_grants.end(),
                       [&](const std::string& rule) { return granted_.count(rule) > 0; });
  }
  for (const std::string& rule : granted_) {
    if (permission::RuleMatchesString(rule, tool, subject)) return true;
  }
  return false;
}

std::string ApprovalManager::NextIDLocked() { return std::to_string(++next_id_); }

std::pair<std::string, std::shared_ptr<ReplySlot<ApprovalReply>>> ApprovalManager::Register(
    const std::string& tool, const std::string& subject, const std::string& reason,
    std::vector<std::string> grants, std::vector<std::string> redacted_cases, std::string decoded) {
  auto slot = std::make_shared<ReplySlot<ApprovalReply>>();
  // One lock covers taking the id and storing the entry. The table and the waiter share the slot,
  // so erasing the entry later leaves the waiter's slot alive. The auto-approval verdict is worked
  // out now and kept for SetMode.
  std::lock_guard lock(mu_);
  std::string id = NextIDLocked();
  // Kept as a front end shows it: a prompt shown again later is the same.
  approvals_[id] = PendingApproval{tool,
                                   ShownSubject(tool, subject),
                                   reason,
                                   AutoApprovalWouldAllowLocked(tool, subject),
                                   std::move(grants),
                                   slot,
                                   std::move(redacted_cases),
                                   decoded.empty() ? std::string() : ShownSubject(tool, decoded)};
  return {id, slot};
}

void ApprovalManager::GrantSession(const std::string& tool, const std::string& subject,
                                   const std::vector<std::string>& rules) {
  if (IsAlwaysAskTool(tool)) return;
  std::vector<std::string> add = rules;
  if (add.empty()) add.push_back(permission::SessionGrantRuleForScope(tool, subject));
  std::lock_guard lock(mu_);
  for (const std::string& rule : add) {
    if (!rule.empty()) granted_.insert(rule);
  }
}

void ApprovalManager::CancelEntry(const std::string& id) {
  std::lock_guard lock(mu_);
  approvals_.erase(id);
}

std::optional<PendingApproval> ApprovalManager::Resolve(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = approvals_.find(id);
  if (it == approvals_.end()) return std::nullopt;
  // Moved out and erased under one lock: of two racing answers the second finds nothing and gets
  // nullopt.
  PendingApproval p = std::move(it->second);
  approvals_.erase(it);
  return p;
}

std::pair<std::string, std::shared_ptr<ReplySlot<std::vector<event::AskAnswer>>>> ApprovalManager::RegisterAsk(
    const std::vector<event::AskQuestion>& questions) {
  auto slot = std::make_shared<ReplySlot<std::vector<event::AskAnswer>>>();
  std::lock_guard lock(mu_);
  std::string id = NextIDLocked();
  asks_[id] = PendingAsk{questions, slot};
  return {id, slot};
}

void ApprovalManager::CancelAsk(const std::string& id) {
  std::lock_guard lock(mu_);
  asks_.erase(id);
}

std::optional<PendingAsk> ApprovalManager::ResolveAsk(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = asks_.find(id);
  if (it == asks_.end()) return std::nullopt;
  PendingAsk p = std::move(it->second);
  asks_.erase(it);
  return p;
}

void ApprovalManager::ClearAll() {
  // Swapped out first, so that the waiters are woken without the manager's lock held.
  std::map<std::string, PendingApproval> approvals;
  std::map<std::string, PendingAsk> asks;
  {
    std::lock_guard lock(mu_);
    approvals.swap(approvals_);
    asks.swap(asks_);
  }
  for (auto& [id, p] : approvals) p.reply->Withdraw();
  for (auto& [id, p] : asks) p.reply->Withdraw();
}

bool ApprovalManager::HasPending() const {
  std::lock_guard lock(mu_);
  return !approvals_.empty() || !asks_.empty();
}

bool ApprovalManager::ApprovalWaiting(const std::string& id) const {
  std::lock_guard lock(mu_);
  return approvals_.count(id) > 0;
}

bool ApprovalManager::AskWaiting(const std::string& id) const {
  std::lock_guard lock(mu_);
  return asks_.count(id) > 0;
}

std::string ApprovalManager::Mode() const {
  std::lock_guard lock(mu_);
  return NormalizeToolApprovalMode(mode_);
}

// Released entries are already gone from the table, so the caller must answer the returned slots;
// nobody else can reach them by id. "auto" frees just the prompts marked autoDrain at
// registration, "yolo" all but the always-ask tools.
std::vector<std::shared_ptr<ReplySlot<ApprovalReply>>> ApprovalManager::SetMode(const std::string& mode) {
  std::vector<std::shared_ptr<ReplySlot<ApprovalReply>>> released;
  std::lock_guard lock(mu_);
  mode_ = NormalizeToolApprovalMode(mode);
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    const bool release = !IsAlwaysAskTool(it->second.tool) &&
                         (mode_ == "yolo" || (mode_ == "auto" && it->second.autoDrain));
    if (release) {
      released.push_back(it->second.reply);
      it = approvals_.erase(it);
    } else {
      ++it;
    }
  }
  return released;
}

std::vector<std::shared_ptr<ReplySlot<ApprovalReply>>> ApprovalManager::TakeApprovals() {
  std::vector<std::shared_ptr<ReplySlot<ApprovalReply>>> taken;
  std::lock_guard lock(mu_);
  for (auto& [id, p] : approvals_) taken.push_back(p.reply);
  approvals_.clear();
  return taken;
}

void ApprovalManager::SetPlanAutoApprove(bool on) {
  std::lock_guard lock(mu_);
  plan_auto_approve_ = on;
}

std::pair<std::vector<std::pair<std::string, PendingApproval>>, std::vector<std::pair<std::string, PendingAsk>>>
ApprovalManager::SnapshotPrompts() const {
  std::lock_guard lock(mu_);
  // The copies share their reply slots with the live entries. Map order is by text, so "10" comes
  // before "2".
  return {{approvals_.begin(), approvals_.end()}, {asks_.begin(), asks_.end()}};
}

}  // namespace vusk::control

// The lawyer's review of a completed run's cards, the preparation actions of accepted cards and
// their case tasks, and the report of the accepted cards. Nothing here talks to a model.
#include "desktop/redteam/red_team_review.h"

#include <algorithm>

#include "desktop/cases/case_tasks.h"
#include "desktop/cases/case_tasks_write.h"
#include "desktop/redteam/red_team_run.h"
#include "desktop/redteam/red_team_store.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// 64 MiB, the limit given to the strict parser for one stored record.
constexpr size_t kMaxRecordBytes = 64 << 20;

// The outcome of a write, without its value.
template <class T>
Status Outcome(Result<T> r) {
  // Lets a write that returns a value serve as the fence's callback, which must return a `Status`.
  // The error is passed on unchanged.
  if (!r.ok()) return std::move(r).error();
  return Ok();
}

// Given when the page's revision is out of date or the fenced write is refused. `kReadBackFailed`
// is for the time after the write: the change is stored, but its view can not be returned.
constexpr char kStaleRevision[] = "红队数据已在其他窗口更新，请重新加载";
constexpr char kReadBackFailed[] = "案件授权已变化，请重新加载";

// The request's fields; a field of the wrong type reads as absent, and the checks refuse it.
std::string Text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool Flag(const json::Value& v, const char* key) {
  // Just a JSON `true` counts. The string "true" or the number 1 reads as false, so a confirmation
  // can not come about by conversion.
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}
std::optional<uint64_t> Revision(const json::Value& v, const char* key) {
  // An empty result is unequal to any real revision, so the callers' `!=` tests refuse a missing
  // or mistyped revision with no separate check.
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// Counts UTF-8 characters by leaving out continuation bytes, whose top two bits are 10. "法律" is
// six bytes and counts as 2, so a limit on the reason is the same for Chinese and Latin text.
size_t Chars(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool ValidDate(const std::string& s) {
  // The length is tested first, which keeps the two index reads in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto t = ParseRFC3339(s + "T00:00:00Z");
  // Formatting the parsed day again must give the same text. February 30 fails either way: the
  // parser refuses it, or it comes back as a different day.
  return t.ok() && FormatRFC3339Nano(*t).substr(0, 10) == s;
}

// A missing table, a missing key and a record that does not parse all give an empty result, so
// callers have one case to handle.
std::optional<json::Value> Record(const domainstore::StoreSnapshot& snap, const char* table, const std::string& key) {
  auto t = snap.Tables.find(table);
  if (t == snap.Tables.end()) return std::nullopt;
  for (const auto& rec : t->second) {
    if (rec.Key != key) continue;
    auto v = json::ParseStrict(rec.Value, kMaxRecordBytes);
    if (v.ok()) return std::move(*v);
  }
  return std::nullopt;
}

std::optional<redteam::Run> RunIn(const domainstore::StoreSnapshot& snap, const std::string& run_id) {
  auto v = Record(snap, "runs", run_id);
  if (!v) return std::nullopt;
  auto run = redteam::RunFromJSON(*v);
  if (!run.ok()) return std::nullopt;
  return std::move(*run);
}

// `loadRedTeamRunCard`: a record that does not decode counts as missing.
Result<std::pair<redteam::Run, redteam::AttackCard>> LoadRunCard(const domainstore::StoreSnapshot& snap,
                                                                 const std::string& run_id, const std::string& card_id) {
  const Error missing = Error::New("红队运行或卡片不存在");
  auto run = RunIn(snap, run_id);
  // Cards are keyed by run and card together: run "r1" and card "c2" are stored under "r1_c2".
  // `Review` writes the card back under the same key, and the two must stay alike.
  auto v = Record(snap, "cards", run_id + "_" + card_id);
  if (!run || !v) return missing;
  auto card = redteam::AttackCardFromJSON(*v);
  if (!card.ok()) return missing;
  return std::make_pair(std::move(*run), std::move(*card));
}

// Whether the card's current revision was produced by this reviewer's acceptance.
bool HasAcceptedDecision(const domainstore::StoreSnapshot& snap, const std::string& reviewer,
                         const redteam::AttackCard& card) {
  // A decision names the revision it judged, and the review moves the card to the next one.
  // Judging revision 1 leaves the card at 2, the lowest that can carry an acceptance.
  if (card.CardRevision < 2) return false;
  auto t = snap.Tables.find("decisions");
  if (t == snap.Tables.end()) return false;
  for (const auto& rec : t->second) {
    auto d = json::ParseStrict(rec.Value, kMaxRecordBytes);
    if (!d.ok() || !d->is_object()) continue;
    auto rev = Revision(*d, "cardRevision");
    // A card at revision 3 needs a decision that judged revision 2. If it is dismissed afterwards
    // it moves to 4, and the old acceptance no longer matches because 2 + 1 is not 4. The three
    // flags must be stored as true as well, and the decision must be by this reviewer.
    if (Text(*d, "runId") == card.RunID && Text(*d, "cardId") == card.CardID && rev &&
        *rev + 1 == card.CardRevision && Text(*d, "reviewerKey") == reviewer && Text(*d, "status") == "accepted" &&
        Flag(*d, "factVerified") && Flag(*d, "sourcesVerified") && Flag(*d, "lawVerified")) {
      return true;
    }
  }
  return false;
}

// The card's own "accepted" is not enough: the matching decision of the signed-in reviewer must be
// in the same snapshot. A card accepted under another account is thus not reportable here.
bool Reportable(const domainstore::StoreSnapshot& snap, const std::string& reviewer, const redteam::AttackCard& c) {
  return c.MachineStatus == "passed" && c.LawyerStatus == "accepted" && c.LifecycleStatus == "current" &&
         HasAcceptedDecision(snap, reviewer, c);
}

Result<RedTeamAuditReceipt> RunReceipt(std::string event, const redteam::Run& run, std::string from, std::string to,
                                       int64_t count, SystemTime now) {
  RedTeamAuditReceipt r = VUSK_TRY(RedTeamRunReceipt(std::move(event), run, std::move(from), std::move(to), now));
  r.Count = count;
  return r;
}

// The case task an action becomes: always the same identifier for the same action.
std::string ActionTaskID(std::string_view case_id, std::string_view action_id) {
  // The zero bytes keep the parts apart: without them, case "a" with action "bc" and case "ab"
  // with action "c" would give the same text. They are pushed one by one because a string built
  // from a literal stops at its terminator.
  std::string text = "red-team-action";
  text.push_back('\0');
  text.append(case_id);
  text.push_back('\0');
  text.append(action_id);
  // The first 32 of the hash's 64 hex digits are kept. Changing this text or its length would make
  // `ConvertAction` miss the tasks it created earlier.
  return "task-" + redteam::SHA256Text(text).substr(0, 32);
}

// Status and timestamps are left out on purpose: a task that has moved on since it was created
// still counts as the same one when the conversion is retried. Its source is compared by the
// caller.
bool SameTaskContent(const CaseTask& a, const CaseTask& b) {
  return a.title == b.title && a.description == b.description && a.priority == b.priority &&
         a.plannedAt == b.plannedAt && a.assigneeName == b.assigneeName && a.reviewerName == b.reviewerName;
}

}  // namespace

// Proves that a run still belongs to the present authority and the present bundles. The cheap
// checks of lease and binding come first, then the rebuild from the case's materials, then the
// stored current bundles. On a changed bundle it also marks the run and its cards stale, so a
// refused call can still write to the store.
Status RedTeamReview::EnsureRunFresh(const redTeamAccessLease& access, const domainstore::Store& store,
                                     const redteam::Run& run) {
  VUSK_TRY(deps_.state.Revalidate(access));
  const redteam::RunBinding& b = run.Binding;
  // A run is tied to the account, sign-in, case, tab and active generation it was made under. A
  // tab switch raises the generation, so a run from before it is refused here, but it is not
  // marked stale, since its sources have not changed.
  if (b.AccountKeyHash != redteam::SHA256Text(access.Access.AccountKey) ||
      b.AuthGeneration != access.Access.AuthGeneration || b.CaseID != access.Access.CaseID ||
      b.ActiveTabID != access.ActiveTabID || b.ActiveGeneration != access.ActiveGeneration) {
    return Error::New("红队运行不属于当前案件授权");
  }
  auto material = BuildRedTeamMaterialBundle(deps_.account.session, access.Access);
  // Compares with the materials as they are now, which catches an edited file even though no new
  // bundle was confirmed. A rebuild that fails is treated as a change.
  if (!material.ok() || material->SHA256 != run.MaterialBundleSHA256) {
    StaleRedTeamRunAndCards(store, run.RunID, "material_changed", Now());
    return Error::New("冻结材料已变化，该运行已过期");
  }
  // Catches the other case: the materials give the same hash, but the case's current material or
  // legal bundle is now another one. `first` is the material bundle and `second` the legal one.
  auto current = LoadCurrentRedTeamBundles(store, access.Access.CaseID);
  if (!current.ok() || current->first.WorkspaceIdentity != b.WorkspaceIdentity ||
      current->first.SHA256 != run.MaterialBundleSHA256 || current->second.SHA256 != run.LegalBundleSHA256) {
    StaleRedTeamRunAndCards(store, run.RunID, "bundle_changed", Now());
    return Error::New("冻结来源已变化，该运行已过期");
  }
  return Ok();
}

Result<json::Value> RedTeamReview::ReadBack(const redTeamAccessLease& access, const domainstore::Store& store) {
  auto view = ReadRedTeamWorkspace(store, access.Access.Root, access.Access.AccountKey, access.Access.CaseID);
  // The lease is checked after the view was read, so case data is not handed out once the
  // authority has gone. Callers reach this after their write, so an error here does not mean that
  // nothing was stored.
  if (!view.ok() || !deps_.state.Revalidate(access).ok()) return Error::New(kReadBackFailed);
  return std::move(*view);
}

// Records one decision and moves the card to its next revision. Request fields, store revision and
// card revision are checked before `EnsureRunFresh`, which rebuilds the material bundle, and the
// three records then go into the store together.
Result<json::Value> RedTeamReview::Review(const json::Value& req) {
  if (!req.is_object()) return Error::New("红队审查状态或理由无效");
  redTeamAccessLease access = VUSK_TRY(deps_.state.Capture(Text(req, "workspaceRoot")));
  const std::string status = Text(req, "status");
  const std::string reason(TrimSpace(Text(req, "reason")));
  static const std::set<std::string, std::less<>> kDecisions = {"fact_check", "law_check", "needs_source", "accepted",
                                                               "dismissed"};
  // The reason was trimmed above, so one of blanks alone is refused. The limit is 2000 characters,
  // not bytes.
  if (!kDecisions.count(status) || reason.empty() || Chars(reason) > 2000) {
    return Error::New("红队审查状态或理由无效");
  }
  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(access.Access.Root));
  domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
  if (Revision(req, "expectedRevision") != snap.Revision) return Error::New(kStaleRevision);
  // The view is thrown away; the call is made for its refusal, which ends the review before the
  // snapshot is used.
  VUSK_TRY(ReadRedTeamWorkspaceSnapshot(snap, access.Access.Root, access.Access.AccountKey, access.Access.CaseID));
  auto [run, card] = VUSK_TRY(LoadRunCard(snap, Text(req, "runId"), Text(req, "cardId")));
  // The store's revision was compared above; this ties the decision to the very card the lawyer
  // had on the page.
  if (Revision(req, "cardRevision") != card.CardRevision) return Error::New("红队卡片已更新，请重新审查");
  if (run.Status != "completed") return Error::New("只有已完成运行的卡片可以审查");
  VUSK_TRY(EnsureRunFresh(access, store, run));
  if (card.MachineStatus != "passed" || card.LifecycleStatus != "current") {
    return Error::New("该卡片未通过机器来源校验或已过期");
  }
  // Each review raises the card's revision, and `ConvertAction` needs an action's revision to
  // equal the card's. Repeating a status would cut existing actions off though nothing new was
  // decided.
  if (status == card.LawyerStatus) return Error::New("该卡片已经处于所选审查状态");
  // The flags are stored with any decision, but they are required just for an acceptance.
  const bool fact = Flag(req, "factVerified"), sources = Flag(req, "sourcesVerified"), law = Flag(req, "lawVerified");
  if (status == "accepted") {
    if (!fact || !sources || !law) return Error::New("接受卡片前必须逐项确认事实、来源和法律核验");
    // An absent list and an empty one are the same here: the card states no facts. That is allowed
    // for a "hypothetical_attack" and for no other claim type.
    const bool has_facts = card.FactPropositions && !card.FactPropositions->empty();
    if (!has_facts && card.ClaimType != "hypothetical_attack") return Error::New("卡片事实来源未完成，不能接受");
    // These block the acceptance even when the lawyer has ticked all three confirmations.
    if (card.ClaimType == "needs_legal_verification" || (card.SafetyFlags && !card.SafetyFlags->empty())) {
      return Error::New("卡片仍有安全、法律或来源标记，不能接受");
    }
  }
  const SystemTime now = Now();
  const std::string decision_id = VUSK_TRY(NewRedTeamOpaqueID("decision"));
  const std::string previous = card.LawyerStatus;
  // Taken before the raise, because the decision must name the revision the lawyer saw. Reviewing
  // revision 4 stores 4 in the decision and 5 in the card, which is the step `HasAcceptedDecision`
  // looks for.
  const uint64_t reviewed = card.CardRevision;
  card.CardRevision = reviewed + 1;
  card.LawyerStatus = status;
  json::Value decision{{"decisionId", decision_id},
                       {"runId", run.RunID},
                       {"cardId", card.CardID},
                       {"cardRevision", reviewed},
                       {"reviewerKey", redteam::SHA256Text(access.Access.AccountKey)},
                       {"status", status},
                       {"reason", reason},
                       {"factVerified", fact},
                       {"sourcesVerified", sources},
                       {"lawVerified", law},
                       {"createdAt", FormatRFC3339Nano(now)}};
  RedTeamAuditReceipt receipt = VUSK_TRY(RunReceipt("card_reviewed", run, previous, status, 1, now));
  // The receipt carries the chosen status as its code; the lawyer's free text stays in the
  // decision record.
  receipt.ReasonCode = status;
  // Card, decision and receipt are applied as one list. A card saved as accepted without its
  // decision would be refused by `CreateAction` and missing from the report.
  const std::vector<domainstore::Mutation> muts = {
      domainstore::Mutation::Put("cards", run.RunID + "_" + card.CardID, redteam::AttackCardToJSON(card)),
      domainstore::Mutation::Put("decisions", decision_id, decision), RedTeamAuditMutation(receipt)};
  if (!deps_.state.WithFence(access, [&] { return Outcome(store.ApplyIfRevision(snap.Revision, muts)); }).ok()) {
    return Error::New(kStaleRevision);
  }
  return ReadBack(access, store);
}

// Turns an accepted card into a pending action, one for each card revision. It changes neither the
// card nor its revision, so the acceptance stays valid for `ConvertAction` and `Report`.
Result<json::Value> RedTeamReview::CreateAction(const json::Value& req) {
  if (!req.is_object()) return Error::New("准备事项优先级无效");
  redTeamAccessLease access = VUSK_TRY(deps_.state.Capture(Text(req, "workspaceRoot")));
  const std::string priority = Text(req, "priority"), due = Text(req, "dueAt");
  if (priority != "normal" && priority != "high" && priority != "urgent") return Error::New("准备事项优先级无效");
  // The date may be left out; the field is then absent from the stored action and not an empty
  // string.
  if (!due.empty() && !ValidDate(due)) return Error::New("准备事项日期无效");
  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(access.Access.Root));
  domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
  if (Revision(req, "expectedRevision") != snap.Revision) return Error::New(kStaleRevision);
  VUSK_TRY(ReadRedTeamWorkspaceSnapshot(snap, access.Access.Root, access.Access.AccountKey, access.Access.CaseID));
  auto [run, card] = VUSK_TRY(LoadRunCard(snap, Text(req, "runId"), Text(req, "cardId")));
  VUSK_TRY(EnsureRunFresh(access, store, run));
  if (run.Status != "completed") return Error::New("只有已完成运行的卡片可以转为准备事项");
  if (Revision(req, "cardRevision") != card.CardRevision || card.MachineStatus != "passed" ||
      card.LawyerStatus != "accepted" || card.LifecycleStatus != "current") {
    return Error::New("只有当前已接受卡片可以转为准备事项");
  }
  const std::string reviewer = redteam::SHA256Text(access.Access.AccountKey);
  // The fields tested above could be left from an acceptance by another account; the decision must
  // be this reviewer's and belong to the card's present revision.
  if (!HasAcceptedDecision(snap, reviewer, card)) return Error::New("当前卡片缺少对应的最新律师接受决定");
  // `operator[]` adds an empty table to this local snapshot when there is none, and the loop then
  // does not run. The store itself is not touched.
  for (const auto& rec : snap.Tables["actions"]) {
    auto a = json::ParseStrict(rec.Value, kMaxRecordBytes);
    // The revision is part of the match: an action made at revision 2 does not stand in the way of
    // a new one after the card was reviewed again and accepted at revision 4.
    if (a.ok() && a->is_object() && Text(*a, "runId") == run.RunID && Text(*a, "cardId") == card.CardID &&
        Revision(*a, "cardRevision") == card.CardRevision) {
      return Error::New("该卡片修订已创建准备事项");
    }
  }
  const SystemTime now = Now();
  const std::string action_id = VUSK_TRY(NewRedTeamOpaqueID("action"));
  // There is no `caseTaskId` yet. `ConvertAction` adds it, and its absence is how that method
  // knows the action is not linked.
  json::Value action{{"schemaVersion", "halvane-red-team-v1"},
                     {"actionId", action_id},
                     {"runId", run.RunID},
                     {"cardId", card.CardID},
                     {"cardRevision", card.CardRevision},
                     {"title", "核验红队卡 " + card.CardID + " 的准备事项"},
                     {"priority", priority},
                     {"status", "pending"}};
  if (!due.empty()) action["dueAt"] = due;
  action["createdAt"] = action["updatedAt"] = FormatRFC3339Nano(now);
  RedTeamAuditReceipt receipt =
      VUSK_TRY(RunReceipt("preparation_action_created", run, card.LawyerStatus, "action_created", 1, now));
  const std::vector<domainstore::Mutation> muts = {domainstore::Mutation::Put("actions", action_id, action),
                                                   RedTeamAuditMutation(receipt)};
  if (!deps_.state.WithFence(access, [&] { return Outcome(store.ApplyIfRevision(snap.Revision, muts)); }).ok()) {
    return Error::New(kStaleRevision);
  }
  return ReadBack(access, store);
}

// Writes in two steps, first the case task and then the link in the red-team action, each in its
// own fence. If the second step fails the task already exists; a retry finds it by its derived
// identifier and completes the link. The order must stay so, or an action could point to a task
// that was never created.
Result<json::Value> RedTeamReview::ConvertAction(const json::Value& req) {
  if (!req.is_object() || !Flag(req, "confirmedByLawyer")) {
    return Error::New("律师尚未确认将该红队准备事项创建为案件办理项");
  }
  redTeamAccessLease access = VUSK_TRY(deps_.state.Capture(Text(req, "workspaceRoot")));
  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(access.Access.Root));
  domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
  if (Revision(req, "expectedRevision") != snap.Revision) return Error::New(kStaleRevision);
  VUSK_TRY(ReadRedTeamWorkspaceSnapshot(snap, access.Access.Root, access.Access.AccountKey, access.Access.CaseID));
  const std::string action_id(TrimSpace(Text(req, "actionId")));
  auto action = Record(snap, "actions", action_id);
  if (!action || !action->is_object()) return Error::New("红队准备事项不存在");
  auto [run, card] = VUSK_TRY(LoadRunCard(snap, Text(*action, "runId"), Text(*action, "cardId")));
  const std::string reviewer = redteam::SHA256Text(access.Access.AccountKey);
  // The action must have been made from the card's present revision. A later review or a stale
  // mark raises the card's revision and so closes its older actions to conversion.
  if (run.Status != "completed" || Revision(*action, "cardRevision") != card.CardRevision ||
      !Reportable(snap, reviewer, card)) {
    return Error::New("只有当前已接受且已核验的红队卡片可转为案件办理项");
  }
  VUSK_TRY(EnsureRunFresh(access, store, run));

  const ownedCaseTaskRoot owned = VUSK_TRY(requireOwnedCaseTaskRoot(deps_.account.session, access.Access.Root));
  openedCaseTasks tasks = VUSK_TRY(openCaseTasks(owned.root));
  VUSK_TRY(validateCaseTaskState(tasks.snapshot));
  const std::string task_id = ActionTaskID(access.Access.CaseID, action_id);
  const std::string linked = Text(*action, "caseTaskId");
  // An equal identifier is let through: the conversion was finished before, and the call returns
  // the existing task without linking again.
  if (!linked.empty() && linked != task_id) return Error::New("红队准备事项已关联到其他案件办理项");

  CaseTask task;
  task.id = task_id;
  task.title = Text(req, "title");
  task.description = Text(req, "description");
  task.priority = Text(req, "priority");
  task.plannedAt = Text(req, "plannedAt");
  task.assigneeName = Text(req, "assigneeName");
  task.reviewerName = Text(req, "reviewerName");
  task.status = "pending";
  task.source = "local";
  // Normalised before the checks and the comparison below, because a stored task went through the
  // same steps when it was created.
  task = normalizeCaseTaskInput(std::move(task));
  // A priority left empty in the request falls back to the one chosen when the action was created.
  if (task.priority.empty()) task.priority = Text(*action, "priority");
  if (!task.plannedAt.empty()) {
    auto at = ParseRFC3339(task.plannedAt);
    if (!at.ok()) return Error::New("计划办理时间无效");
    // Rewritten in one format, so that a retry giving the same time in the same way compares equal
    // to the stored text.
    task.plannedAt = FormatRFC3339Nano(*at);
  }
  if (task.title.empty()) return Error::New("案件办理项标题不能为空");
  const std::string mutated = VUSK_TRY(caseTaskMutationTimestamp(tasks.snapshot, caseTaskNow()));

  // Decides between a first conversion and a retry. The identifier depends just on the case and
  // the action, so a task created by an earlier attempt is found here.
  if (std::optional<CaseTask> stored = caseTaskFromSnapshot(tasks.snapshot, task_id)) {
    // A retry after a lost link finds its own task; anything else under this id is not ours to touch.
    if (stored->source != "local" || !SameTaskContent(*stored, task)) {
      return Error::New("对应案件办理项已存在且内容不同，请在案件办理中核对");
    }
    // The stored task is returned, with its present status and timestamps, not the copy built from
    // the request.
    task = *stored;
  } else {
    task.createdAt = task.updatedAt = mutated;
    auto encoded = json::Write(caseTaskToJSON(task));
    // The task is checked in its encoded form, as the store will hold it, before an event is made
    // or the fence entered.
    if (!encoded.ok() || !validateCaseTask(task.id, *encoded).ok()) return Error::New("案件办理项内容无效");
    const CaseTaskEvent event = VUSK_TRY(newCaseTaskEvent(tasks.snapshot, "create", task.id, nullptr, task));
    auto written = deps_.state.WithFence(access, [&]() -> Status {
      // The commit's own `revalidate` can answer Ok at once, because `WithFence` has checked the
      // lease and keeps its locks until the write is done. No events are handed to the commit; the
      // one for the window is sent after the fence.
      return Outcome(commitCaseTaskChange(deps_.account, {.opened = tasks,
                                                  .task = task,
                                                  .event = event,
                                                  .access = owned.access,
                                                  .root = owned.root,
                                                  .revalidate = [] { return Ok(); },
                                                  .events = {},
                                                  .readBack = false}));
    });
    if (!written.ok()) return Error::New("案件办理项已在其他窗口更新，请重试");
    // Outside the fence: the window's listeners may read the tasks at once.
    deps_.account.emitAuthenticatedRuntimeEvent(access.Access.AccountKey, access.Access.AuthGeneration,
                                                "case-tasks:changed", json::Value{{"workspaceRoot", access.Access.Root}});
  }

  // Skipped when the link is already there, so a repeated call adds neither a second receipt nor a
  // new conversion time.
  if (linked.empty()) {
    const SystemTime now = Now();
    (*action)["caseTaskId"] = task_id;
    (*action)["convertedAt"] = (*action)["updatedAt"] = FormatRFC3339Nano(now);
    auto receipt = RunReceipt("preparation_action_converted", run, "action_created", "case_task_created", 1, now);
    // Tells the lawyer that the task exists and just the link is missing, which a retry repairs.
    // Reporting a plain failure would invite creating the task a second time by hand.
    const Error unlinked = Error::New("案件办理项已创建，但红队关联状态待恢复；请刷新后重试");
    if (!receipt.ok()) return unlinked;
    const std::vector<domainstore::Mutation> muts = {domainstore::Mutation::Put("actions", action_id, *action),
                                                     RedTeamAuditMutation(*receipt)};
    // Still uses the red-team revision read at the start, so any red-team write made since then
    // refuses the link and leaves it to the retry.
    if (!deps_.state.WithFence(access, [&] { return Outcome(store.ApplyIfRevision(snap.Revision, muts)); }).ok()) {
      return unlinked;
    }
  }
  json::Value workspace = VUSK_TRY(ReadBack(access, store));
  return json::Value{{"workspace", std::move(workspace)}, {"task", caseTaskToJSON(task)}};
}

// Builds the report from one snapshot and stores just a receipt; the report itself is returned and
// not saved. The receipt is written before anything is returned, so a report does not leave this
// method unrecorded.
Result<json::Value> RedTeamReview::Report(std::string_view workspace_root, const std::string& run_id) {
  redTeamAccessLease access = VUSK_TRY(deps_.state.Capture(workspace_root));
  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(access.Access.Root));
  domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
  VUSK_TRY(ReadRedTeamWorkspaceSnapshot(snap, access.Access.Root, access.Access.AccountKey, access.Access.CaseID));
  auto run = RunIn(snap, run_id);
  if (!run) return Error::New("红队运行不存在");
  if (run->Status != "completed") return Error::New("只有已完成运行可以生成报告");
  VUSK_TRY(EnsureRunFresh(access, store, *run));
  const std::string reviewer = redteam::SHA256Text(access.Access.AccountKey);
  std::vector<redteam::AttackCard> cards;
  for (const auto& rec : snap.Tables["cards"]) {
    auto v = json::ParseStrict(rec.Value, kMaxRecordBytes);
    if (!v.ok()) continue;
    auto card = redteam::AttackCardFromJSON(*v);
    // Limits the report to this run and to cards the signed-in reviewer accepted in their present
    // revision. Records that do not decode are passed over.
    if (card.ok() && card->RunID == run_id && Reportable(snap, reviewer, *card)) cards.push_back(std::move(*card));
  }
  // Checked before the receipt is made, so an empty report leaves no trace in the audit.
  if (cards.empty()) return Error::New("尚无可进入报告的已接受卡片");
  // Sorted as text, which makes the order independent of the store's; "c10" therefore comes before
  // "c2".
  std::sort(cards.begin(), cards.end(),
            [](const redteam::AttackCard& a, const redteam::AttackCard& b) { return a.CardID < b.CardID; });
  const SystemTime now = Now();
  auto receipt = RunReceipt("report_built", *run, "completed", "report_built", static_cast<int64_t>(cards.size()), now);
  const Error lost = Error::New("红队数据已在其他窗口更新，请重新生成报告");
  if (!receipt.ok()) return lost;
  // The write also proves the snapshot current: if a card was reviewed since it was read, the
  // revision no longer matches and the report is refused.
  if (!deps_.state.WithFence(access, [&] {
        return Outcome(store.ApplyIfRevision(snap.Revision, {RedTeamAuditMutation(*receipt)}));
      }).ok()) {
    return lost;
  }
  // The authority may end between the write and the return. The receipt then stays in the store,
  // but no card text is handed out.
  if (!deps_.state.Revalidate(access).ok()) return Error::New("案件授权已变化，请重新生成报告");
  json::Value report{{"schemaVersion", "halvane-red-team-v1"},
                     {"runId", run->RunID},
                     {"titleCode", "red_team_report_title_v1"},
                     {"noticeCode", "red_team_internal_notice_v1"},
                     {"noticeVersion", "1"},
                     {"materialSha256", run->MaterialBundleSHA256},
                     {"legalSha256", run->LegalBundleSHA256},
                     {"cards", json::Value::array()}};
  for (const auto& c : cards) report["cards"].push_back(redteam::AttackCardToJSON(c));
  // The same moment as in the receipt, so the two can be matched.
  report["generatedAt"] = FormatRFC3339Nano(now);
  return report;
}

// The handlers share ownership of `review`, so it lives as long as any of them is registered.
void RegisterRedTeamReviewMethods(BoundMethods& methods, std::shared_ptr<RedTeamReview> review) {
  // A missing or mistyped root becomes an empty string, which goes on to the method like any other
  // root.
  auto root_arg = [](const json::Value& args) -> std::string {
    return args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : std::string();
  };
  // A missing argument becomes JSON null, which the `is_object` test at the start of `Review`,
  // `CreateAction` and `ConvertAction` refuses with that method's own message.
  auto object_arg = [](const json::Value& args) -> json::Value {
    return args.is_array() && !args.empty() ? args[0] : json::Value();
  };
  methods.Register("GetRedTeamWorkspace", [review, root_arg](const json::Value& args) -> Result<json::Value> {
    return review->Workspace(root_arg(args));
  });
  methods.Register("PurgeRedTeamData", [review, root_arg](const json::Value& args) -> Result<json::Value> {
    // A purge needs the revision the page last read; without a valid one it is refused before
    // `Purge` is called.
    if (!args.is_array() || args.size() < 2 || !args[1].is_number_unsigned()) {
      return Error::New("红队数据已变化，请重新加载后再清理");
    }
    return review->Purge(root_arg(args), args[1].get<uint64_t>());
  });
  methods.Register("ReviewRedTeamCard", [review, object_arg](const json::Value& args) -> Result<json::Value> {
    return review->Review(object_arg(args));
  });
  methods.Register("CreateRedTeamPreparationAction", [review, object_arg](const json::Value& args) -> Result<json::Value> {
    return review->CreateAction(object_arg(args));
  });
  methods.Register("ConvertRedTeamPreparationAction", [review, object_arg](const json::Value& args) -> Result<json::Value> {
    return review->ConvertAction(object_arg(args));
  });
  methods.Register("BuildRedTeamReport", [review, root_arg](const json::Value& args) -> Result<json::Value> {
    if (!args.is_array() || args.size() < 2 || !args[1].is_string()) return Error::New("红队运行不存在");
    return review->Report(root_arg(args), args[1].get<std::string>());
  });
}

}  // namespace vusk::desktop

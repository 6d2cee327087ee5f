// The lawyer's answer to a paused run: the questions the model asked are answered once, each with
// frozen sources of the run's own bundles or marked unanswerable, and the run's execution starts
// again. The resume test and the write happen under the red-team lock, so no invalidation comes
// between them.
#include <algorithm>
#include <set>

#include "desktop/redteam/red_team_run.h"
#include "desktop/redteam/red_team_store.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// Bounds the read, check and write rounds of `Answer`. Only a revision conflict uses up a round;
// other failures return at once.
constexpr int kAnswerAttempts = 4;
constexpr size_t kMaxAnswerEntries = 16;
constexpr size_t kMaxChosenSources = 100;

// A timestamp that does not parse counts as expired, and so does the expiry instant itself: a
// damaged record can shorten a disclosure but not extend it.
bool Expired(const std::string& text, SystemTime now) {
  auto t = ParseRFC3339(text);
  return !t.ok() || now >= *t;
}

struct StoredClarification {
  json::Value Record;
  std::vector<redteam::ClarificationQuestion> Questions;
};

// The run's clarification record; none when it is missing or does not decode.
std::optional<StoredClarification> ClarificationFromSnapshot(const domainstore::StoreSnapshot& snap,
                                                             const std::string& run_id) {
  auto it = snap.Tables.find("clarifications");
  if (it == snap.Tables.end()) return std::nullopt;
  for (const auto& rec : it->second) {
    if (rec.Key != run_id) continue;
    auto v = json::ParseStrict(rec.Value, 1 << 20);
    // One malformed question discards the whole record. Keeping the readable ones would let
    // `Answer` accept a set of answers that leaves a question out.
    if (!v.ok() || !v->is_object() || !v->contains("questions") || !(*v)["questions"].is_array()) return std::nullopt;
    StoredClarification out{*v, {}};
    for (const auto& q : (*v)["questions"]) {
      if (!q.is_object() || !q.contains("questionId") || !q["questionId"].is_string() ||
          !q.contains("allowedSourceIds") || !q["allowedSourceIds"].is_array()) {
        return std::nullopt;
      }
      redteam::ClarificationQuestion cq{.QuestionID = q["questionId"].get<std::string>(),
                                        .Question = q.value("question", "")};
      for (const auto& s : q["allowedSourceIds"]) {
        if (!s.is_string()) return std::nullopt;
        cq.AllowedSourceIDs.push_back(s.get<std::string>());
      }
      out.Questions.push_back(std::move(cq));
    }
    if (out.Questions.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Segment ids and authority ids share one set, so a question may allow sources of either kind.
std::set<std::string> FrozenSourceIDs(const redteam::FrozenMaterialBundle& material,
                                      const redteam::FrozenLegalBundle& legal) {
  std::set<std::string> ids;
  for (const auto& s : material.Sources) {
    for (const auto& seg : s.Segments) ids.insert(seg.SegmentID);
  }
  for (const auto& a : legal.Authorities) ids.insert(a.AuthorityID);
  return ids;
}

// The answers, one entry per stored question, or the sentence saying what is wrong.
Result<std::map<std::string, std::vector<std::string>>> CheckedAnswers(
    const AnswerRedTeamClarificationRequest& req, const std::vector<redteam::ClarificationQuestion>& questions,
    const std::set<std::string>& frozen) {
  // The map points into `questions`, so that vector must stay unchanged while the checks run.
  std::map<std::string, const redteam::ClarificationQuestion*> by_id;
  for (const auto& q : questions) {
    by_id[q.QuestionID] = &q;
    for (const auto& id : q.AllowedSourceIDs) {
      if (!frozen.count(id)) return Error::New("红队澄清问题绑定了非冻结来源");
    }
  }
  std::set<std::string> unavailable;
  for (const auto& id : req.Unavailable) {
    // A failed insert means the id is listed twice: for ["q1", "q1"] the second entry is refused.
    if (!by_id.count(id) || !unavailable.insert(id).second) return Error::New("澄清问题标识无效");
  }
  for (const auto& [id, chosen] : req.Selections) {
    // A question is either answered or marked unanswerable, not both. An empty choice is refused
    // too, so leaving a question open has to be said through `Unavailable`.
    if (!by_id.count(id) || unavailable.count(id) || chosen.empty()) return Error::New("澄清来源选择无效");
    const auto& allowed = by_id[id]->AllowedSourceIDs;
    std::set<std::string> seen;
    for (const auto& s : chosen) {
      // A chosen source must be in the frozen bundles, allowed for this very question, and not
      // chosen twice for it.
      if (!frozen.count(s) || std::find(allowed.begin(), allowed.end(), s) == allowed.end() || !seen.insert(s).second) {
        return Error::New("澄清只能选择当前冻结来源");
      }
    }
  }
  std::map<std::string, std::vector<std::string>> answers;
  // Going over the stored questions, not the request, is what finds one left out. With q1 answered
  // by [s3] and q2 unavailable the result is {q1: [s3], q2: []}.
  for (const auto& q : questions) {
    auto it = req.Selections.find(q.QuestionID);
    if (!unavailable.count(q.QuestionID) && it == req.Selections.end()) return Error::New("请回答全部澄清问题");
    answers[q.QuestionID] = it == req.Selections.end() ? std::vector<std::string>{} : it->second;
  }
  return answers;
}

}  // namespace

// Checks shape and size only; whether the ids belong to the run is left to `CheckedAnswers`. A
// missing or null `selections` or `unavailable` reads as empty.
Result<AnswerRedTeamClarificationRequest> AnswerRequestFromJSON(const json::Value& v) {
  const Error gone = Error::New("红队澄清运行不可恢复");
  if (!v.is_object()) return gone;
  AnswerRedTeamClarificationRequest r;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"workspaceRoot", &r.WorkspaceRoot}, {"runId", &r.RunID}}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return gone;
    *out = it->get<std::string>();
  }
  if (auto it = v.find("selections"); it != v.end() && !it->is_null()) {
    const Error bad = Error::New("澄清来源选择无效");
    if (!it->is_object() || it->size() > kMaxAnswerEntries) return bad;
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e->is_array() || e->size() > kMaxChosenSources) return bad;
      std::vector<std::string> ids;
      for (const auto& s : *e) {
        if (!s.is_string()) return bad;
        ids.push_back(s.get<std::string>());
      }
      r.Selections[e.key()] = std::move(ids);
    }
  }
  if (auto it = v.find("unavailable"); it != v.end() && !it->is_null()) {
    const Error bad = Error::New("澄清问题标识无效");
    if (!it->is_array() || it->size() > kMaxAnswerEntries) return bad;
    for (const auto& s : *it) {
      if (!s.is_string()) return bad;
      r.Unavailable.push_back(s.get<std::string>());
    }
  }
  return r;
}

Result<json::Value> RedTeamRuns::Answer(const AnswerRedTeamClarificationRequest& req) {
  redTeamAccessLease access = VUSK_TRY(state_.Capture(req.WorkspaceRoot));
  // Jobs are found by the hash of the case id, so the run id is compared as well: an answer meant
  // for another run of the same case is refused.
  std::shared_ptr<RedTeamJob> job = jobs_.JobFor(redteam::SHA256Text(access.Access.CaseID));
  if (!job || job->RunID != req.RunID) return Error::New("红队澄清运行不可恢复");
  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(access.Access.Root));

  for (int attempt = 0; attempt < kAnswerAttempts; ++attempt) {
    // The guard runs before `StoreWrites` is taken, because its `StaleRun` path takes that lock
    // itself. It runs again in each round, since a lost race means the state has moved.
    if (auto st = Guard(job->Ctx, job, "before_clarification_save"); !st.ok()) {
      auto [status, reason] = ClassifyRedTeamRunError(st.error(), "revoked", "guard_failed");
      FinishJob(job, status, reason, {});
      return Error::New("红队澄清运行已失效，请重新启动");
    }
    // One instant serves the expiry test, the lease test and the timestamps of this round.
    const SystemTime now = Now();
    if (Expired(job->Disclosure.ExpiresAt, now)) {
      {
        std::lock_guard lock(state_.Mu());
        job->ReasonCode = "disclosure_expired";
      }
      FinishJob(job, "disclosure_expired", "disclosure_expired", {});
      return Error::New("外发披露已过期，请重新启动");
    }
    std::unique_lock writes(job->StoreWrites);
    auto snap = RedTeamSnapshot(store);
    if (!snap.ok()) return Error::New("红队澄清状态当前不可用");
    auto clarification = ClarificationFromSnapshot(*snap, job->RunID);
    if (!clarification) return Error::New("红队澄清问题不可用");
    auto run = RedTeamRunFromSnapshot(*snap, job->RunID);
    if (!run || run->Status != "awaiting_clarification") return Error::New("红队澄清运行状态已变化");
    if (!OwnsLease(*snap, job, now)) return Error::New("红队澄清运行租约已失效");
    auto bundles = LoadCurrentRedTeamBundles(store, access.Access.CaseID);
    // The answers were offered against the bundles the run was started with, so both hashes must
    // still match the run record before any source id is judged.
    if (!bundles.ok() || bundles->first.SHA256 != run->MaterialBundleSHA256 ||
        bundles->second.SHA256 != run->LegalBundleSHA256) {
      return Error::New("红队澄清冻结材料已变化");
    }
    auto answers = VUSK_TRY(
        CheckedAnswers(req, clarification->Questions, FrozenSourceIDs(bundles->first, bundles->second)));

    // The selections are added to a copy of the stored record, so the questions stay beside their
    // answers.
    json::Value record = clarification->Record;
    record["selections"] = json::Value::object();
    for (const auto& [q, ids] : answers) record["selections"][q] = ids;
    RedTeamAuditReceipt receipt =
        VUSK_TRY(RedTeamRunReceipt("clarification_answered", *run, "awaiting_clarification", "running", now));
    receipt.ToolName = std::string(redteam::kToolClarify);
    // Counts the questions settled, including those marked unanswerable.
    receipt.Count = static_cast<int64_t>(clarification->Questions.size());
    run->Status = "running";
    run->UpdatedAt = now;

    {
      // Lock order is `StoreWrites` first, then the state mutex, as in the other state writes.
      // `ResumeCount` must still be 0, which limits a run to one resume.
      std::lock_guard lock(state_.Mu());
      if (!jobs_.RegisteredLocked(job) || job->ResumeCount != 0 ||
          state_.ActiveGenerationLocked() != job->Lease.ActiveGeneration || job->Ctx.Done()) {
        return Error::New("红队澄清运行不可恢复");
      }
      // Set before the write and taken back when it fails; otherwise the next round would be
      // refused by the `ResumeCount` test above.
      job->ResumeCount = 1;
      auto put = store.ApplyIfRevision(snap->Revision,
                                       {domainstore::Mutation::Put("runs", run->RunID, redteam::RunToJSON(*run)),
                                        domainstore::Mutation::Put("clarifications", run->RunID, record),
                                        RedTeamAuditMutation(receipt)});
      if (!put.ok()) {
        job->ResumeCount = 0;
        // `continue` leaves the scope of both locks, so the next round starts unlocked with a
        // fresh snapshot.
        if (put.error().Has(domainstore::kRevisionConflictCode)) continue;
        return Error::New("红队澄清状态已变化");
      }
      // Must be in place before the execution is spawned, because `Execute` copies the selections
      // from the job.
      job->Selections = std::move(answers);
    }
    // Let go here so that the spawned execution, which needs this lock in `ToRunning`, does not
    // wait for the workspace to be read.
    writes.unlock();
    Spawn([this, job] { Execute(job); });
    auto view = ReadRedTeamWorkspace(store, access.Access.Root, access.Access.AccountKey, access.Access.CaseID);
    // The answer is already saved and the execution started. An error here withholds the view and
    // undoes neither.
    if (!view.ok() || !state_.Revalidate(access).ok()) return Error::New("案件授权已变化，请重新加载");
    return std::move(*view);
  }
  return Error::New("红队澄清状态已变化");
}

}  // namespace vusk::desktop

/*
 * Defines which records a case's red-team store accepts, opens that store, and turns its tables
 * into the JSON view of one account's work. The validators named in RedTeamStoreSpec judge a
 * record by itself. ReadRedTeamWorkspaceSnapshot then checks records against each other in order
 * of dependency: current, bundles, runs, cards, decisions, then actions and clarifications, each
 * stage looking up maps filled by earlier ones. One broken link fails the whole read instead of
 * hiding the record. The checks cover every account's runs, while the runs and what hangs on them
 * are shown for the asking account only.
 */
#include "desktop/redteam/red_team_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "desktop/cases/case_root.h"
#include "desktop/redteam/red_team_materials.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// 64 MiB, that is 67,108,864 bytes, given to the strict parser as the limit for one record.
constexpr size_t kMaxRecordBytes = 64 << 20;
// Closed lists: ValidateAudit refuses a receipt whose event or tool is not named here.
// NewRedTeamAuditReceipt does not check its event, so a new one must be added here before a
// receipt with it can pass.
const std::set<std::string, std::less<>> kEvents = {
    "material_confirmed",  "legal_bundle_confirmed", "disclosure_prepared",     "run_started",
    "run_recovered",       "run_stale",              "run_validating",          "tool_usage",
    "clarification_requested", "clarification_answered", "run_finished",        "card_reviewed",
    "preparation_action_created", "preparation_action_converted", "report_built", "data_purged",
    "data_expired"};
const std::set<std::string, std::less<>> kTools = {"list_frozen_sources", "read_frozen_segment",
                                                   "read_frozen_legal_authority", "request_lawyer_clarification",
                                                   "submit_attack_cards"};

// One JSON value, no duplicate key, no trailing data, only the declared keys.
Result<json::Value> Strict(std::string_view text, std::initializer_list<std::string_view> keys) {
  auto v = json::ParseStrict(text, kMaxRecordBytes);
  if (!v.ok() || !v->is_object()) return Error::New("decode");
  VUSK_TRY(json::CheckKnownKeys(*v, keys, "record"));
  return std::move(*v);
}

// A missing key and a value of another type both read as an empty string, so a caller cannot tell
// them apart. Required fields are refused later because the empty string fails their own check.
std::string Str(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}
bool Bool(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}
// A missing key gives `absent`, but a value that is not an integer gives -1, which fails the
// callers' lower bounds. For an audit count, a missing key reads as 0 and passes, while "3" as a
// string reads as -1 and is refused.
int64_t Int(const json::Value& v, const char* key, int64_t absent = 0) {
  auto it = v.find(key);
  if (it == v.end()) return absent;
  return it->is_number_integer() ? it->get<int64_t>() : -1;
}
std::optional<SystemTime> Time(const json::Value& v, const char* key) {
  auto t = ParseRFC3339(Str(v, key));
  if (!t.ok()) return std::nullopt;
  return *t;
}
// kZeroTime is a readable time that stands for "not set", so a required time must pass this and
// not just parse.
bool Set(const std::optional<SystemTime>& t) { return t && *t != kZeroTime; }
// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). "案件" is 6 bytes and counts
// as 2, so the length limits below treat Chinese and Latin text alike.
size_t Chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
bool Sha(const std::string& s) { return redteam::ValidDigest(s); }
bool ID(const std::string& s) { return redteam::ValidateID(s); }

Status Validate(bool ok, const char* message) { return ok ? Ok() : Status(Error::New(message)); }

Result<RedTeamCurrent> CurrentFrom(std::string_view text) {
  auto v = Strict(text, {"id", "materialBundleId", "legalBundleId", "unredactedExceptionConfirmed", "unredactedConfirmedAt"});
  if (!v.ok() || Str(*v, "id") != "current") return Error::New("invalid current record");
  RedTeamCurrent c;
  c.MaterialBundleID = Str(*v, "materialBundleId");
  c.LegalBundleID = Str(*v, "legalBundleId");
  c.UnredactedExceptionConfirmed = Bool(*v, "unredactedExceptionConfirmed");
  // The time must be present and readable even when nothing was confirmed; the record then carries
  // kZeroTime, which RedTeamCurrentJSON writes out for this reason.
  auto at = Time(*v, "unredactedConfirmedAt");
  if (!at) return Error::New("invalid unredacted confirmation state");
  c.UnredactedConfirmedAt = *at;
  return c;
}

Status ValidateCurrent(const std::string& key, std::string_view text) {
  if (key != "current") return Error::New("invalid current record");
  RedTeamCurrent c = VUSK_TRY(CurrentFrom(text));
  // The flag and the time must agree: true with a real time, or false with kZeroTime. A flag
  // without its moment, or a moment without its flag, is refused.
  VUSK_TRY(Validate(c.UnredactedExceptionConfirmed == (c.UnredactedConfirmedAt != kZeroTime),
                    "invalid unredacted confirmation state"));
  return Validate((c.MaterialBundleID.empty() || ID(c.MaterialBundleID)) && (c.LegalBundleID.empty() || ID(c.LegalBundleID)),
                  "invalid current bundle reference");
}

Result<redteam::FrozenMaterialBundle> MaterialFrom(std::string_view text) {
  auto v = json::ParseStrict(text, kMaxRecordBytes);
  if (!v.ok()) return Error::New("decode");
  return redteam::MaterialBundleFromJSON(*v);
}
Result<redteam::FrozenLegalBundle> LegalFrom(std::string_view text) {
  auto v = json::ParseStrict(text, kMaxRecordBytes);
  if (!v.ok()) return Error::New("decode");
  return redteam::LegalBundleFromJSON(*v);
}
Result<redteam::Run> RunFrom(std::string_view text) {
  auto v = json::ParseStrict(text, kMaxRecordBytes);
  if (!v.ok()) return Error::New("decode");
  return redteam::RunFromJSON(*v);
}
Result<redteam::AttackCard> CardFrom(std::string_view text) {
  auto v = json::ParseStrict(text, kMaxRecordBytes);
  if (!v.ok()) return Error::New("decode");
  return redteam::AttackCardFromJSON(*v);
}

Status ValidateMaterial(const std::string& key, std::string_view text) {
  auto b = MaterialFrom(text);
  if (!b.ok() || b->BundleID != key) return Error::New("invalid material bundle record");
  // The hash is computed again from the record's own content, so a bundle whose content and stored
  // SHA256 have drifted apart is refused. Runs and cards refer to bundles by that hash, which
  // makes it the link that must hold.
  auto rebuilt = redteam::BuildMaterialBundle(*b);
  return Validate(rebuilt.ok() && rebuilt->SHA256 == b->SHA256, "invalid material bundle hash");
}
Status ValidateLegal(const std::string& key, std::string_view text) {
  auto b = LegalFrom(text);
  if (!b.ok() || b->BundleID != key) return Error::New("invalid legal bundle record");
  auto rebuilt = redteam::BuildLegalBundle(*b);
  return Validate(rebuilt.ok() && rebuilt->SHA256 == b->SHA256, "invalid legal bundle hash");
}
Status ValidateRunRecord(const std::string& key, std::string_view text) {
  auto r = RunFrom(text);
  if (!r.ok() || r->RunID != key) return Error::New("invalid run record");
  return redteam::ValidateRun(*r);
}
Status ValidateCard(const std::string& key, std::string_view text) {
  auto c = CardFrom(text);
  // The key joins both ids with an underscore: run A and card B are stored under "A_B".
  // ReadRedTeamWorkspaceSnapshot builds the same form to find the card of a decision or an action,
  // so the two must change together.
  return Validate(c.ok() && key == c->RunID + "_" + c->CardID && redteam::ValidateStoredAttackCard(*c).ok(),
                  "invalid card record");
}

Status ValidateDecision(const std::string& key, std::string_view text) {
  auto v = Strict(text, {"decisionId", "runId", "cardId", "cardRevision", "reviewerKey", "status", "reason",
                         "factVerified", "sourcesVerified", "lawVerified", "createdAt"});
  if (!v.ok()) return Error::New("invalid decision record");
  static const std::set<std::string, std::less<>> kStatuses = {"fact_check", "law_check", "needs_source", "accepted",
                                                               "dismissed"};
  const std::string status = Str(*v, "status");
  const std::string reason(TrimSpace(Str(*v, "reason")));
  // The reason must hold more than white space, but its 2000-character limit counts the untrimmed
  // text. The three verified flags matter only for "accepted": a "dismissed" decision passes with
  // all of them false.
  const bool ok = Str(*v, "decisionId") == key && ID(key) && ID(Str(*v, "runId")) && ID(Str(*v, "cardId")) &&
                  Int(*v, "cardRevision") >= 1 && kStatuses.count(status) && !reason.empty() &&
                  Chars(Str(*v, "reason")) <= 2000 && Sha(Str(*v, "reviewerKey")) && Set(Time(*v, "createdAt")) &&
                  (status != "accepted" ||
                   (Bool(*v, "factVerified") && Bool(*v, "sourcesVerified") && Bool(*v, "lawVerified")));
  return Validate(ok, "invalid decision record");
}

bool ValidDate(const std::string& s) {
  // The length test comes first because it keeps s[4] and s[7] in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto t = ParseRFC3339(s + "T00:00:00Z");
  // Formatting the parsed time back catches days that do not exist: "2025-02-30" either fails to
  // parse or comes back as another date, and both are refused.
  return t.ok() && FormatRFC3339Nano(*t).substr(0, 10) == s;
}

Status ValidateAction(const std::string& key, std::string_view text) {
  auto v = Strict(text, {"schemaVersion", "actionId", "runId", "cardId", "cardRevision", "title", "priority", "status",
                         "dueAt", "caseTaskId", "convertedAt", "createdAt", "updatedAt"});
  if (!v.ok()) return Error::New("invalid action record");
  const auto created = Time(*v, "createdAt"), updated = Time(*v, "updatedAt");
  const std::string title = Str(*v, "title"), priority = Str(*v, "priority");
  // The status stays "pending" even after the action became a case task; the conversion is
  // recorded by caseTaskId and convertedAt alone.
  const bool ok = Str(*v, "schemaVersion") == "halvane-red-team-v1" && Str(*v, "actionId") == key && ID(key) &&
                  ID(Str(*v, "runId")) && ID(Str(*v, "cardId")) && Int(*v, "cardRevision") >= 1 &&
                  !TrimSpace(title).empty() && Chars(title) <= 200 &&
                  (priority == "normal" || priority == "high" || priority == "urgent") && Str(*v, "status") == "pending" &&
                  Set(created) && Set(updated) && *updated >= *created;
  // Must come before the conversion checks, which read *created and *updated and rely on both
  // being set.
  VUSK_TRY(Validate(ok, "invalid action record"));
  const bool has_task = v->contains("caseTaskId"), has_at = v->contains("convertedAt");
  // Both conversion fields or neither: a task without its time, or a time without its task, is
  // refused.
  if (has_task != has_at) return Error::New("invalid action case-task conversion");
  if (has_task) {
    const std::string task = Str(*v, "caseTaskId");
    const auto at = Time(*v, "convertedAt");
    // 37 characters are the 5 of "task-" and 32 lower-case hex digits. The size is tested first,
    // so begin() + 5 stays within the string.
    bool form = task.size() == 37 && task.rfind("task-", 0) == 0 &&
                std::all_of(task.begin() + 5, task.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // The conversion must lie between creation and last update, both ends included. An action
    // created at 10:00 and updated at 11:00 can have been converted at 11:00 but not at 11:01, so
    // whoever converts it must move updatedAt as well.
    if (!form || !at || *at < *created || *at > *updated) return Error::New("invalid action case-task conversion");
  }
  return Validate(Str(*v, "dueAt").empty() || ValidDate(Str(*v, "dueAt")), "invalid action due date");
}

Status ValidateClarification(const std::string& key, std::string_view text) {
  auto v = Strict(text, {"runId", "questions", "selections"});
  if (!v.ok() || Str(*v, "runId") != key || !ID(key)) return Error::New("invalid clarification record");
  const auto& qs = (*v)["questions"];
  if (!qs.is_array() || qs.empty() || qs.size() > 3) return Error::New("invalid clarification record");
  std::map<std::string, std::set<std::string>> allowed;
  for (const auto& q : qs) {
    if (!q.is_object() || !json::CheckKnownKeys(q, {"questionId", "question", "allowedSourceIds"}, "q").ok()) {
      return Error::New("invalid clarification question");
    }
    const std::string id = Str(q, "questionId"), question = Str(q, "question");
    // A missing list becomes null here and fails the is_array test below; q is const, so the key
    // is looked up only when it is there.
    const auto& src = q.contains("allowedSourceIds") ? q["allowedSourceIds"] : json::Value();
    if (!ID(id) || TrimSpace(question).empty() || Chars(question) > 1000 || !src.is_array() || src.empty() ||
        src.size() > 100 || allowed.count(id)) {
      return Error::New("invalid clarification question");
    }
    // Holds the sources this question offers, for checking the selections below. The insert's
    // result refuses a source listed twice, just as allowed.count(id) above refuses a repeated
    // question id.
    auto& set = allowed[id];
    for (const auto& s : src) {
      if (!s.is_string() || !ID(s.get<std::string>()) || !set.insert(s.get<std::string>()).second) {
        return Error::New("invalid clarification source");
      }
    }
  }
  if (v->contains("selections")) {
    const auto& sel = (*v)["selections"];
    if (!sel.is_object()) return Error::New("invalid clarification selection");
    for (auto it = sel.begin(); it != sel.end(); ++it) {
      auto q = allowed.find(it.key());
      // Selections may leave questions out, and an empty list passes, but an unknown question is
      // refused. Where a question offers sources A and B, [B] passes, while [C] and [B, B] are
      // refused.
      if (q == allowed.end() || !it->is_array() || it->size() > 100) return Error::New("invalid clarification selection");
      std::set<std::string> seen;
      for (const auto& s : *it) {
        if (!s.is_string() || !q->second.count(s.get<std::string>()) || !seen.insert(s.get<std::string>()).second) {
          return Error::New("invalid clarification selection");
        }
      }
    }
  }
  return Ok();
}

Status ValidateLease(const std::string& key, std::string_view text) {
  auto v = Strict(text, {"ownerNonceHash", "runId", "activeTabId", "activeGeneration", "heartbeatAt", "expiresAt"});
  if (!v.ok()) return Error::New("invalid lease record");
  const auto beat = Time(*v, "heartbeatAt"), expires = Time(*v, "expiresAt");
  // The expiry must come after the heartbeat by at most 120 seconds: with a beat at 10:00:00,
  // 10:02:00 passes and 10:02:01 does not. Neither is compared with the clock, so a lease that has
  // run out is still a valid record. The optionals are tested before they are read, and that order
  // must stay.
  const bool ok = Sha(key) && ID(Str(*v, "runId")) && Sha(Str(*v, "ownerNonceHash")) && ID(Str(*v, "activeTabId")) &&
                  Int(*v, "activeGeneration") >= 1 && Set(beat) && expires && *expires > *beat &&
                  *expires - *beat <= std::chrono::seconds(120);
  return Validate(ok, "invalid lease record");
}

Status ValidateAudit(const std::string& key, std::string_view text) {
  auto v = Strict(text, {"receiptId", "runId", "caseIdHash", "bindingSha256", "event", "fromStatus", "toStatus",
                         "reasonCode", "materialSha", "legalSha", "toolName", "count", "createdAt"});
  if (!v.ok()) return Error::New("invalid audit record");
  // For optional fields: absent or empty passes, but a value that is there must have the right
  // form.
  auto empty_or = [&](const char* k, bool (*check)(const std::string&)) {
    const std::string s = Str(*v, k);
    return s.empty() || check(s);
  };
  const std::string tool = Str(*v, "toolName");
  const bool ok = Str(*v, "receiptId") == key && ID(key) && kEvents.count(Str(*v, "event")) &&
                  Set(Time(*v, "createdAt")) && Sha(Str(*v, "caseIdHash")) && Sha(Str(*v, "bindingSha256")) &&
                  (tool.empty() || kTools.count(tool)) && Int(*v, "count") >= 0 && empty_or("runId", ID) &&
                  empty_or("materialSha", Sha) && empty_or("legalSha", Sha) && empty_or("reasonCode", ID) &&
                  empty_or("fromStatus", ID) && empty_or("toStatus", ID);
  return Validate(ok, "invalid audit record");
}

const std::vector<domainstore::Record>& Table(const domainstore::StoreSnapshot& s, const char* name) {
  // A static empty list, so the returned reference stays valid when the table is missing.
  // Otherwise the reference points into the snapshot, which must outlive it.
  static const std::vector<domainstore::Record> kEmpty;
  auto it = s.Tables.find(name);
  return it == s.Tables.end() ? kEmpty : it->second;
}

}  // namespace

json::Value RedTeamCurrentJSON(const RedTeamCurrent& c) {
  json::Value v{{"id", "current"}};
  // Empty references are left out, and CurrentFrom reads a missing key back as empty. The flag and
  // the time below are written in every case.
  if (!c.MaterialBundleID.empty()) v["materialBundleId"] = c.MaterialBundleID;
  if (!c.LegalBundleID.empty()) v["legalBundleId"] = c.LegalBundleID;
  v["unredactedExceptionConfirmed"] = c.UnredactedExceptionConfirmed;
  v["unredactedConfirmedAt"] = FormatRFC3339Nano(c.UnredactedConfirmedAt);
  return v;
}

json::Value RedTeamAuditReceiptJSON(const RedTeamAuditReceipt& r) {
  json::Value v{{"receiptId", r.ReceiptID}};
  if (!r.RunID.empty()) v["runId"] = r.RunID;
  v["caseIdHash"] = r.CaseIDHash;
  v["bindingSha256"] = r.BindingSHA256;
  v["event"] = r.Event;
  // Empty fields and a zero count are left out of the record. ValidateAudit reads a missing field
  // as empty and a missing count as 0, so such a receipt still passes.
  for (auto [k, s] : {std::pair<const char*, const std::string*>{"fromStatus", &r.FromStatus},
                      {"toStatus", &r.ToStatus}, {"reasonCode", &r.ReasonCode}, {"materialSha", &r.MaterialSHA},
                      {"legalSha", &r.LegalSHA}, {"toolName", &r.ToolName}}) {
    if (!s->empty()) v[k] = *s;
  }
  if (r.Count != 0) v["count"] = r.Count;
  v["createdAt"] = FormatRFC3339Nano(r.CreatedAt);
  return v;
}

Result<RedTeamAuditReceipt> NewRedTeamAuditReceipt(std::string event, std::string_view case_id,
                                                   const json::Value& binding) {
  RedTeamAuditReceipt r;
  r.ReceiptID = VUSK_TRY(NewRedTeamOpaqueID("audit"));
  r.Event = std::move(event);
  r.CreatedAt = std::chrono::system_clock::now();
  // The case id and the binding go in as hashes, so the receipt does not carry either in plain
  // form. The run, statuses, reason, tool and count are left for the caller to fill before the
  // receipt is turned into a mutation.
  r.CaseIDHash = redteam::SHA256Text(case_id);
  r.BindingSHA256 = VUSK_TRY(redteam::CanonicalSHA256(binding));
  return r;
}

domainstore::Mutation RedTeamAuditMutation(const RedTeamAuditReceipt& receipt) {
  // The receipt id serves as the key because ValidateAudit requires the two to be equal. This only
  // builds the mutation; the caller has to apply it.
  return domainstore::Mutation::Put("audit", receipt.ReceiptID, RedTeamAuditReceiptJSON(receipt));
}

domainstore::Spec RedTeamStoreSpec() {
  domainstore::Spec spec;
  spec.Name = "red_team";
  spec.Version = 1;
  // The loaders name these tables by the same strings. Table returns an empty list for a name it
  // does not find, so a table renamed here but not there would read as empty instead of failing.
  spec.Tables = {{"current", ValidateCurrent},   {"material_bundles", ValidateMaterial},
                 {"legal_bundles", ValidateLegal}, {"runs", ValidateRunRecord},
                 {"cards", ValidateCard},         {"decisions", ValidateDecision},
                 {"actions", ValidateAction},     {"clarifications", ValidateClarification},
                 {"leases", ValidateLease},       {"audit", ValidateAudit}};
  return spec;
}

Result<domainstore::Store> OpenRedTeamStore(const std::string& case_root) {
  auto dir = ensureCaseMaterialDirectories(case_root, {"案件材料", "领域数据"});
  if (!dir.ok()) return Error::New("无法创建红队本地领域目录");
  const std::string path = *dir + "/red-team.json";
  auto store = domainstore::Open(path, RedTeamStoreSpec());
  if (!store.ok()) return Error::New("无法打开红队本地领域数据");
  struct stat st {};
  // Mode 0600 lets only the owner read and write. A file at 0644 is changed to 0600, one already
  // there is left alone, and a change that fails refuses the store altogether.
  if (::lstat(path.c_str(), &st) == 0 && (st.st_mode & 0777) != 0600 && ::chmod(path.c_str(), 0600) != 0) {
    return Error::New("无法保护红队本地领域数据");
  }
  return std::move(*store);
}

Result<RedTeamCurrent> LoadRedTeamCurrent(const domainstore::Store& store) {
  json::Value v;
  const bool found = VUSK_TRY(store.Get("current", "current", &v));
  // A store without this record is simply new: the caller gets an empty current, not an error. A
  // failed read still returns its error.
  if (!found) return RedTeamCurrent{};
  // Written back to text so that the value goes through the same strict CurrentFrom as the
  // validator uses.
  auto text = json::Write(v);
  if (!text.ok()) return text.error();
  return CurrentFrom(*text);
}

Result<std::pair<redteam::FrozenMaterialBundle, redteam::FrozenLegalBundle>> LoadCurrentRedTeamBundles(
    const domainstore::Store& store, std::string_view case_id) {
  const RedTeamCurrent current = VUSK_TRY(LoadRedTeamCurrent(store));
  if (current.MaterialBundleID.empty()) return Error::New("尚未确认冻结材料包");
  // A failed read, an absent record and a value that cannot be written all come back as nullopt,
  // so the caller reports each of them as an unavailable bundle.
  auto read = [&](const char* table, const std::string& key) -> std::optional<std::string> {
    json::Value v;
    auto found = store.Get(table, key, &v);
    if (!found.ok() || !*found) return std::nullopt;
    auto text = json::Write(v);
    return text.ok() ? std::optional<std::string>(*text) : std::nullopt;
  };
  auto mtext = read("material_bundles", current.MaterialBundleID);
  auto material = mtext ? MaterialFrom(*mtext) : Result<redteam::FrozenMaterialBundle>(Error::New("absent"));
  if (!material.ok()) return Error::New("当前冻结材料包不可用");
  if (material->CaseID != case_id) return Error::New("当前冻结材料包不属于活动案件");
  // A case without applicable law still needs a confirmed legal bundle with no authorities in it;
  // having none confirmed is an error, so "nothing applies" is told apart from "not yet looked
  // at".
  if (current.LegalBundleID.empty()) return Error::New("尚未确认冻结法律包；没有适用来源时也需明确确认空法律包");
  auto ltext = read("legal_bundles", current.LegalBundleID);
  auto legal = ltext ? LegalFrom(*ltext) : Result<redteam::FrozenLegalBundle>(Error::New("absent"));
  if (!legal.ok()) return Error::New("当前冻结法律包不可用");
  if (legal->CaseID != case_id) return Error::New("当前冻结法律包不属于活动案件");
  return std::make_pair(std::move(*material), std::move(*legal));
}

Result<std::vector<redteam::FrozenMaterialBundle>> LoadRedTeamMaterialHistory(const domainstore::Store& store,
                                                                              std::string_view case_id) {
  auto snap = store.Snapshot();
  if (!snap.ok()) return Error::New("红队本地数据当前不可用");
  RedTeamCurrent current;
  for (const auto& r : Table(*snap, "current")) {
    if (r.Key != "current") continue;
    auto c = CurrentFrom(r.Value);
    if (!c.ok()) return Error::New("红队当前来源记录损坏");
    current = *c;
  }
  std::vector<redteam::FrozenMaterialBundle> out;
  for (const auto& r : Table(*snap, "material_bundles")) {
    auto b = MaterialFrom(r.Value);
    if (!b.ok()) return Error::New("红队材料包损坏");
    // Bundles of other cases are passed over, but one that cannot be read fails the whole history,
    // since its case is unknown.
    if (b->CaseID == case_id) out.push_back(std::move(*b));
  }
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    const bool ac = a.BundleID == current.MaterialBundleID, bc = b.BundleID == current.MaterialBundleID;
    // The current bundle comes first whatever its age, the rest newest first. With a current
    // bundle from January and others from February and March, the order is January, March,
    // February.
    return ac != bc ? ac : a.CreatedAt > b.CreatedAt;
  });
  return out;
}

Result<json::Value> ReadRedTeamWorkspace(const domainstore::Store& store, const std::string& case_root,
                                         std::string_view account_key, std::string_view case_id) {
  // One snapshot serves all tables, so the cross-checks compare records of the same state and
  // cannot trip over a write that lands between two reads.
  auto snap = store.Snapshot();
  if (!snap.ok()) return Error::New("红队本地数据当前不可用");
  return ReadRedTeamWorkspaceSnapshot(*snap, case_root, account_key, case_id);
}

Result<json::Value> ReadRedTeamWorkspaceSnapshot(const domainstore::StoreSnapshot& snap, const std::string& case_root,
                                                 std::string_view account_key, std::string_view case_id) {
  // Runs carry the hash of the account key, so the caller's key is hashed the same way before
  // comparing.
  const std::string account_hash = redteam::SHA256Text(account_key);
  RedTeamCurrent current;
  for (const auto& r : Table(snap, "current")) {
    if (r.Key != "current") continue;
    auto c = CurrentFrom(r.Value);
    if (!c.ok()) return Error::New("红队当前来源记录损坏");
    current = *c;
  }

  // Keyed by content hash because runs and cards name their bundles that way, while the current
  // record names its bundle by id. Hence the separate `material`, found by record key in the same
  // pass.
  std::map<std::string, redteam::FrozenMaterialBundle> materials;
  std::optional<redteam::FrozenMaterialBundle> material;
  for (const auto& r : Table(snap, "material_bundles")) {
    auto b = MaterialFrom(r.Value);
    if (!b.ok()) return Error::New("红队材料包损坏");
    if (r.Key == current.MaterialBundleID) material = *b;
    materials[b->SHA256] = std::move(*b);
  }
  // No current id is fine and leaves the bundle out of the view; an id that matches no record is
  // damage.
  if (!current.MaterialBundleID.empty() && !material) return Error::New("红队当前材料引用损坏");
  if (material && material->CaseID != case_id) return Error::New("红队当前材料案件绑定损坏");

  std::map<std::string, redteam::FrozenLegalBundle> legals;
  std::optional<redteam::FrozenLegalBundle> legal;
  for (const auto& r : Table(snap, "legal_bundles")) {
    auto b = LegalFrom(r.Value);
    if (!b.ok()) return Error::New("红队法律包损坏");
    if (r.Key == current.LegalBundleID) legal = *b;
    legals[b->SHA256] = std::move(*b);
  }
  if (!current.LegalBundleID.empty() && !legal) return Error::New("红队当前法律引用损坏");
  if (legal && legal->CaseID != case_id) return Error::New("红队当前法律案件绑定损坏");

  std::map<std::string, redteam::Run> runs;
  std::set<std::string> visible_runs;
  std::vector<redteam::Run> shown_runs;
  for (const auto& r : Table(snap, "runs")) {
    auto run = RunFrom(r.Value);
    if (!run.ok()) return Error::New("红队运行记录损坏");
    auto m = materials.find(run->MaterialBundleSHA256);
    auto l = legals.find(run->LegalBundleSHA256);
    // Both bundles must exist and belong to the asked case, and the material must come from the
    // run's own workspace. A run of another case is not skipped: it fails the read.
    if (m == materials.end() || l == legals.end() || run->Binding.CaseID != case_id || m->second.CaseID != case_id ||
        l->second.CaseID != case_id || m->second.WorkspaceIdentity != run->Binding.WorkspaceIdentity) {
      return Error::New("红队运行来源绑定损坏");
    }
    // Only this account's runs are shown, but every run goes into `runs` below, so that the cards
    // and decisions of other accounts are checked too.
    if (run->Binding.AccountKeyHash == account_hash) {
      visible_runs.insert(run->RunID);
      shown_runs.push_back(*run);
    }
    runs[run->RunID] = std::move(*run);
  }

  std::map<std::string, redteam::AttackCard> cards;
  std::map<std::string, int64_t> cards_per_run;
  std::vector<redteam::AttackCard> shown_cards;
  for (const auto& r : Table(snap, "cards")) {
    auto card = CardFrom(r.Value);
    if (!card.ok()) return Error::New("红队卡片记录损坏");
    auto m = materials.find(card->MaterialBundleSHA256);
    auto l = legals.find(card->LegalBundleSHA256);
    if (m == materials.end() || l == legals.end() ||
        !redteam::ValidateStoredAttackCardAgainstBundles(*card, m->second, l->second).ok()) {
      return Error::New("红队卡片来源绑定损坏");
    }
    auto run = runs.find(card->RunID);
    if (run == runs.end()) return Error::New("红队卡片运行绑定损坏");
    const redteam::Run& rr = run->second;
    // A card repeats its run's bundles, roles, model, provider and prompt version, and its issue
    // must be one the run was asked about. A single difference means the card does not come from
    // this run.
    if (rr.MaterialBundleSHA256 != card->MaterialBundleSHA256 || rr.LegalBundleSHA256 != card->LegalBundleSHA256 ||
        rr.CurrentPartyRole != card->CurrentPartyRole || rr.OpponentRole != card->OpponentRole ||
        rr.ModelName != card->ModelVersion || rr.ProviderName != card->ProviderVersion ||
        rr.PromptVersion != card->PromptVersion ||
        std::find(rr.IssueIDs.begin(), rr.IssueIDs.end(), card->IssueID) == rr.IssueIDs.end()) {
      return Error::New("红队卡片运行绑定损坏");
    }
    ++cards_per_run[card->RunID];
    if (visible_runs.count(card->RunID)) shown_cards.push_back(*card);
    cards[card->RunID + "_" + card->CardID] = std::move(*card);
  }
  for (const auto& [id, run] : runs) {
    // For a run without cards the index adds a 0, which is the right count.
    const int64_t n = cards_per_run[id];
    // A run with any schema or source rejection may hold no cards at all, even if others passed. A
    // completed run must hold exactly as many as it reports: Passed 3 with 2 cards stored fails
    // below.
    if ((run.MachineValidation.SchemaRejected >= 1 || run.MachineValidation.SourceRejected >= 1) && n != 0) {
      return Error::New("红队失败运行包含不应持久化的卡片正文");
    }
    if (run.Status == "completed" && run.MachineValidation.Passed != n) {
      return Error::New("红队运行机器校验汇总与卡片数量不一致");
    }
  }

  // Decisions, numbered 1, 2, … per card, each moving the card one revision on.
  std::map<std::string, std::map<int64_t, json::Value>> decisions;
  json::Value shown_decisions = json::Value::array();
  for (const auto& r : Table(snap, "decisions")) {
    auto d = json::ParseStrict(r.Value, kMaxRecordBytes);
    if (!d.ok()) return Error::New("红队审查记录损坏");
    const std::string key = Str(*d, "runId") + "_" + Str(*d, "cardId");
    auto card = cards.find(key);
    auto run = runs.find(Str(*d, "runId"));
    const int64_t rev = Int(*d, "cardRevision");
    // A decision is stored under the revision it was made on and moves the card past it, so its
    // number must be below the card's. The reviewer must be the account that owns the run.
    if (card == cards.end() || run == runs.end() || rev >= static_cast<int64_t>(card->second.CardRevision) ||
        Str(*d, "reviewerKey") != run->second.Binding.AccountKeyHash) {
      return Error::New("红队审查记录引用损坏");
    }
    if (!decisions[key].emplace(rev, *d).second) return Error::New("红队审查记录修订重复");
    if (visible_runs.count(card->second.RunID)) shown_decisions.push_back(*d);
  }
  for (const auto& [key, card] : cards) {
    const auto& ds = decisions[key];
    int64_t expect = 1;
    for (const auto& [rev, _] : ds) {
      // The map is ordered by revision, so decisions must read 1, 2, 3 without a gap. Revisions 1
      // and 3 fail at the second, where 2 is expected; a missing revision reads as 0 and fails at
      // the first.
      if (rev != expect++) return Error::New("红队审查记录修订不连续");
    }
    // Leaving the "current" lifecycle state costs a card one revision of its own, which s adds to
    // the sums below.
    const uint64_t s = card.LifecycleStatus == "current" ? 0 : 1;
    if (card.LawyerStatus == "unreviewed") {
      // With no decision the card is at revision 1, or 2 once it is no longer current.
      if (!ds.empty() || card.CardRevision != 1 + s) return Error::New("红队卡片审查状态图损坏");
      continue;
    }
    if (ds.empty()) return Error::New("红队卡片与最新审查决定不一致");
    const auto& [last_rev, last] = *ds.rbegin();
    // With decisions on revisions 1 and 2, a current card must be at 2 + 1 = 3, and one no longer
    // current at 4. Its status must be that of the last decision, so a decision and the card's
    // change have to be saved together.
    if (card.CardRevision != static_cast<uint64_t>(last_rev) + 1 + s || card.LawyerStatus != Str(last, "status")) {
      return Error::New("红队卡片与最新审查决定不一致");
    }
    if (card.LawyerStatus == "accepted" &&
        !(Bool(last, "factVerified") && Bool(last, "sourcesVerified") && Bool(last, "lawVerified"))) {
      return Error::New("红队已接受决定缺少律师核验");
    }
  }

  json::Value shown_actions = json::Value::array();
  for (const auto& r : Table(snap, "actions")) {
    auto a = json::ParseStrict(r.Value, kMaxRecordBytes);
    if (!a.ok()) return Error::New("红队准备事项损坏");
    const std::string key = Str(*a, "runId") + "_" + Str(*a, "cardId");
    auto card = cards.find(key);
    const int64_t rev = Int(*a, "cardRevision");
    bool backed = false;
    if (card != cards.end() && rev >= 2 && rev <= static_cast<int64_t>(card->second.CardRevision)) {
      // An action carries the revision the card reached by being accepted, so the decision behind
      // it is one lower: accepted on revision 1, the card moves to 2 and the action says 2. The
      // card may have moved on since; a later dismissal on revision 2 does not unback the action.
      auto d = decisions[key].find(rev - 1);
      backed = d != decisions[key].end() && Str(d->second, "status") == "accepted" && Bool(d->second, "factVerified") &&
               Bool(d->second, "sourcesVerified") && Bool(d->second, "lawVerified");
    }
    if (!backed) return Error::New("红队准备事项引用损坏");
    // `card` is a found entry here, because `backed` becomes true only when it is.
    if (visible_runs.count(card->second.RunID)) shown_actions.push_back(*a);
  }

  json::Value shown_clarifications = json::Value::array();
  for (const auto& r : Table(snap, "clarifications")) {
    auto c = json::ParseStrict(r.Value, kMaxRecordBytes);
    if (!c.ok()) return Error::New("红队澄清记录损坏");
    auto run = runs.find(Str(*c, "runId"));
    if (run == runs.end()) return Error::New("红队澄清记录引用损坏");
    // A question may offer the ids of material segments and of legal authorities from the run's
    // own bundles. The id of a whole material source is not among them.
    std::set<std::string> allowed;
    if (auto m = materials.find(run->second.MaterialBundleSHA256); m != materials.end()) {
      for (const auto& s : m->second.Sources)
        for (const auto& seg : s.Segments) allowed.insert(seg.SegmentID);
    }
    if (auto l = legals.find(run->second.LegalBundleSHA256); l != legals.end()) {
      for (const auto& a : l->second.Authorities) allowed.insert(a.AuthorityID);
    }
    // Reads the questions without testing their types, relying on the shape ValidateClarification
    // demands: an array of objects, each with a list of string ids.
    for (const auto& q : (*c)["questions"]) {
      for (const auto& id : q["allowedSourceIds"]) {
        if (!allowed.count(id.get<std::string>())) return Error::New("红队澄清来源绑定损坏");
      }
    }
    // Every clarification is checked, but it is shown only while its run still waits for the
    // answer.
    if (visible_runs.count(run->first) && run->second.Status == "awaiting_clarification") shown_clarifications.push_back(*c);
  }

  // Runs go newest first, whereas by_time puts decisions and actions oldest first.
  std::stable_sort(shown_runs.begin(), shown_runs.end(),
                   [](const redteam::Run& a, const redteam::Run& b) { return a.CreatedAt > b.CreatedAt; });
  auto by_time = [](json::Value& list, const char* id) {
    std::vector<json::Value> items(list.begin(), list.end());
    std::stable_sort(items.begin(), items.end(), [id](const json::Value& a, const json::Value& b) {
      auto ta = ParseRFC3339(Str(a, "createdAt")), tb = ParseRFC3339(Str(b, "createdAt"));
      const SystemTime x = ta.ok() ? *ta : kZeroTime, y = tb.ok() ? *tb : kZeroTime;
      // Equal times are ordered by id, so the list comes out the same on each read. A time that
      // cannot be parsed counts as kZeroTime.
      return x != y ? x < y : Str(a, id) < Str(b, id);
    });
    list = json::Value::array();
    for (auto& i : items) list.push_back(std::move(i));
  };
  by_time(shown_decisions, "decisionId");
  by_time(shown_actions, "actionId");

  json::Value view{{"version", snap.Version == 0 ? 1 : snap.Version}, {"revision", snap.Revision}, {"workspaceRoot", case_root}};
  if (material) {
    // The bundle stays provider-safe; the lawyer's own names of the materials come beside it.
    json::Value names = json::Value::object();
    for (auto& s : material->Sources) {
      // The name is taken before the two private fields are cleared, so RedTeamMaterialName still
      // sees the whole source. `material` is a copy: the entry in `materials` keeps its fields for
      // naming the quotes below.
      names[s.SourceID] = RedTeamMaterialName(s);
      s.PrivateLocator.clear();
      s.FileIdentity.clear();
    }
    view["material"] = redteam::MaterialBundleToJSON(*material);
    view["materialNames"] = std::move(names);
  }
  if (legal) view["legal"] = redteam::LegalBundleToJSON(*legal);
  view["runs"] = json::Value::array();
  for (const auto& r : shown_runs) view["runs"].push_back(redteam::RunToJSON(r));
  // A card quotes from its own bundle, which is stored as long as the card is: after a material
  // was replaced or removed it still shows what it cited, marked older when the current bundle no
  // longer holds that text.
  std::set<std::string> current_texts;
  if (material) {
    for (const auto& src : material->Sources) {
      for (const auto& seg : src.Segments) current_texts.insert(seg.SegmentSHA256);
    }
  }
  view["cards"] = json::Value::array();
  for (const auto& c : shown_cards) {
    json::Value card = redteam::AttackCardToJSON(c);
    json::Value quoted = json::Value::object();
    // The bundle is there: a card whose hash was not in `materials` has already failed the read.
    const redteam::FrozenMaterialBundle& own = materials.at(c.MaterialBundleSHA256);
    // A quote from the current bundle is never marked older, so the text hashes matter only for
    // cards of an earlier bundle.
    const bool current_bundle = material && own.SHA256 == material->SHA256;
    for (const auto& cited : c.MaterialCitations.value_or(std::vector<redteam::MaterialCitation>{})) {
      for (const auto& src : own.Sources) {
        for (size_t at = 0; at < src.Segments.size(); ++at) {
          const redteam::FrozenMaterialSegment& seg = src.Segments[at];
          // A citation that matches no segment adds no quote. One cited twice is written twice
          // under the same id and shows once.
          if (seg.SegmentID != cited.SegmentID) continue;
          quoted[seg.SegmentID] = {{"name", RedTeamMaterialName(src)},
                                   {"at", at + 1},
                                   {"text", seg.Text},
                                   {"older", !current_bundle && !current_texts.count(seg.SegmentSHA256)}};
        }
      }
    }
    card["quoted"] = std::move(quoted);
    view["cards"].push_back(std::move(card));
  }
  view["decisions"] = shown_decisions;
  view["actions"] = shown_actions;
  view["clarifications"] = shown_clarifications;
  // The time this view was built, not the time of the data: two reads of one snapshot differ here.
  view["generatedAt"] = FormatRFC3339Nano(std::chrono::system_clock::now());
  return view;
}

}  // namespace vusk::desktop

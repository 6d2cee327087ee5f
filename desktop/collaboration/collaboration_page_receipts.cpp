// The receipts of one notification page: each governance and comment notice is stored as a
// receipt first, then handed to its case (timeline activities, comment markers); the final
// update stores the inbox and the cursor and drops the receipts their case took. A page that
// stops half way leaves receipts and idempotent case entries, never a moved cursor.
//
// Receipts of cases this account never bound here would otherwise pile up until the cap stops
// every page: they are dropped after 30 days, and at the cap the oldest of them go first. Every
// drop is counted in the account record for sync health.
#include <algorithm>
#include <map>
#include <set>

#include "desktop/cases/case_activity_timeline.h"
#include "desktop/collaboration/collaboration_receipts.h"

namespace vusk::desktop {
namespace {

Error Err(std::string_view text) { return Error::New(std::string(text)); }

std::string Text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

struct orphan {
  std::string table, id;
  SystemTime at;
};

// Waiting receipts of the scope whose case has no binding of the account, oldest first.
Result<std::vector<orphan>> Orphans(const domainstore::StoreSnapshot& snap, std::string_view scope,
                                    const std::set<std::string>& keep) {
  std::set<std::string> bound;
  {
    std::lock_guard lock(collaborationStateMu());
    const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
    for (const auto& b : file.bindings) {
      if (b.accountScope == scope) bound.insert(b.remoteCaseId);
    }
  }
  // Times of the inbox notifications, for comment receipts (which keep none of their own).
  std::map<std::string, std::string> created;
  if (auto t = snap.Tables.find("inbox"); t != snap.Tables.end()) {
    for (const auto& r : t->second) {
      auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
      if (v.ok() && v->is_object()) created[r.Key] = Text(*v, "createdAt");
    }
  }
  const auto time_of = [](std::string_view text) {
    auto normal = normalizeCollaborationGovernanceActivityTime(text);
    auto at = normal.ok() ? ParseRFC3339(*normal) : Result<SystemTime>(Error::New("no time"));
    return at.ok() ? *at : SystemTime{};  // unknown: as old as can be
  };
  std::vector<orphan> out;
  for (const char* table : {"governance_receipts", "comment_notice_receipts"}) {
    auto t = snap.Tables.find(table);
    if (t == snap.Tables.end()) continue;
    for (const auto& r : t->second) {
      auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
      if (!v.ok() || !v->is_object() || Text(*v, "accountScope") != scope || bound.contains(Text(*v, "caseId")) ||
          keep.contains(r.Key)) {
        continue;
      }
      const std::string when =
          std::string(table) == "governance_receipts"
              ? Text(*v, "occurredAt")
              : created[collaborationInboxKey(scope, v->value("deliverySeq", uint64_t{0}))];
      out.push_back({table, r.Key, time_of(when)});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const orphan& a, const orphan& b) { return a.at < b.at; });
  return out;
}

// Room for the queued receipts of one table within the caps, made by dropping orphans.
struct tableRoom {
  size_t scope = 0, total = 0;
};

}  // namespace

Result<collaborationPageNotice> prepareCollaborationPageNotice(std::string_view scope, json::Value n) {
  collaborationPageNotice out;
  auto hash = collaborationGovernanceNotificationEnvelopeHash(scope, n);
  if (!hash.ok()) return Err("通知页无法建立稳定身份");
  out.envelopeHash = *hash;
  if (!governanceNotificationActivityActions(n).empty()) out.governance = governanceNotificationReceipt(scope, n, *hash);
  out.comment = VUSK_TRY(collaborationCommentNotificationReceiptFromEnvelope(scope, *hash, n));
  out.notification = std::move(n);
  return out;
}

Status commitCollaborationNotificationPage(Account& account, const collaborationStorageAccess& access,
                                           const domainstore::Store& store, const domainstore::StoreSnapshot& snap,
                                           const std::vector<collaborationPageNotice>& page,
                                           std::vector<domainstore::Mutation> update, json::Value record,
                                           json::Value stored_record) {
  const std::string& scope = access.accountScope;
  std::set<std::string> page_ids;
  for (const auto& p : page) {
    if (p.governance) page_ids.insert(p.governance->id);
    if (p.comment) page_ids.insert(p.comment->id);
  }
  std::vector<orphan> orphans = VUSK_TRY(Orphans(snap, scope, page_ids));
  std::vector<domainstore::Mutation> receipts;
  std::set<std::string> dropped;
  const SystemTime now = collaborationTime();
  for (const orphan& o : orphans) {
    if (o.at + kUnboundReceiptLifetime < now) {
      receipts.push_back(domainstore::Mutation::Delete(o.table, o.id));
      dropped.insert(o.id);
    }
  }
  // Makes room for one more receipt of `table`, the oldest orphans first; false when none is left.
  const auto make_room = [&](const std::string& table, collaborationReceiptCount& count) {
    for (const orphan& o : orphans) {
      if (o.table != table || dropped.contains(o.id)) continue;
      receipts.push_back(domainstore::Mutation::Delete(o.table, o.id));
      dropped.insert(o.id);
      --count.scope;
      --count.total;
      return true;
    }
    return false;
  };
  const auto dropped_of = [&](const std::string& table) {
    collaborationReceiptCount n;
    for (const orphan& o : orphans) {
      if (o.table == table && dropped.contains(o.id)) ++n.scope;
    }
    n.total = n.scope;
    return n;
  };

  // 1. Governance receipts.
  collaborationReceiptCount gov = collaborationGovernanceProjectionCountForScope(snap, scope);
  gov.scope -= dropped_of("governance_receipts").scope;
  gov.total -= dropped_of("governance_receipts").total;
  std::map<std::string, collaborationGovernanceProjectionReceipt> seen_gov;
  for (const auto& p : page) {
    if (!p.governance) continue;
    const auto& r = *p.governance;
    const Error differs = Err("同一通知的协作治理标记内容不一致，游标未推进");
    if (auto earlier = seen_gov.find(r.id); earlier != seen_gov.end()) {
      if (earlier->second != r) return differs;
      continue;
    }
    seen_gov.emplace(r.id, r);
    auto stored = collaborationGovernanceProjectionRecord(snap, r.id);
    if (!stored.ok() || (stored->has_value() && **stored != r)) return differs;
    if (stored->has_value()) continue;
    while (gov.scope >= collaborationReceiptScopeCap() || gov.total >= collaborationReceiptTotalCap()) {
      if (!make_room("governance_receipts", gov)) return Err("本机协作治理回执已达安全上限，通知游标未推进");
    }
    const std::string raw = VUSK_TRY(json::Write(collaborationGovernanceReceiptToJSON(r)));
    VUSK_TRY(validateCollaborationGovernanceProjectionReceipt(r.id, raw));
    receipts.push_back(domainstore::Mutation::Put("governance_receipts", r.id, json::Raw(raw)));
    ++gov.scope;
    ++gov.total;
  }
  // 2. Comment-notice receipts; one already stored must be the one this notice builds again.
  collaborationReceiptCount com = collaborationCommentNotificationReceiptCountForScope(snap, scope);
  com.scope -= dropped_of("comment_notice_receipts").scope;
  com.total -= dropped_of("comment_notice_receipts").total;
  std::map<std::string, collaborationCommentNotificationReceipt> seen_com;
  for (const auto& p : page) {
    if (!p.comment) continue;
    const auto& r = *p.comment;
    const Error differs = Err("同一通知的协作批注标记内容不一致，游标未推进");
    if (auto earlier = seen_com.find(r.id); earlier != seen_com.end()) {
      if (earlier->second != r) return differs;
      continue;
    }
    seen_com.emplace(r.id, r);
    auto stored = collaborationCommentNotificationReceiptRecord(snap, r.id);
    if (!stored.ok()) return std::move(stored).error();
    if (stored->has_value()) {
      if (**stored != r) return Err("已准备的协作批注通知身份发生变化，游标未推进");
      continue;
    }
    while (com.scope >= collaborationReceiptScopeCap() || com.total >= collaborationReceiptTotalCap()) {
      if (!make_room("comment_notice_receipts", com)) return Err("本机协作批注通知回执已达安全上限，通知游标未推进");
    }
    receipts.push_back(
        domainstore::Mutation::Put("comment_notice_receipts", r.id, collaborationCommentReceiptToJSON(r)));
    ++com.scope;
    ++com.total;
  }
  if (!dropped.empty()) {
    const uint64_t total = record.value("droppedReceipts", uint64_t{0}) + dropped.size();
    record["droppedReceipts"] = total;
    // The drops are counted even when the page stops after this first update.
    stored_record["droppedReceipts"] = total;
    receipts.push_back(domainstore::Mutation::Put("accounts", collaborationScopeKey(scope), stored_record));
  }
  // 4. The receipts first, so a case entry written below always has its receipt stored.
  uint64_t revision = snap.Revision;
  if (!receipts.empty()) revision = VUSK_TRY(store.ApplyIfRevision(snap.Revision, receipts));
  // 5. Comment markers into the bound cases' comment stores.
  std::vector<domainstore::Mutation> settled;
  for (const auto& p : page) {
    if (!p.comment) continue;
    if (VUSK_TRY(persistCollaborationCommentNoticeMarkerWithinLifecycle(account, access, p.notification))) {
      settled.push_back(domainstore::Mutation::Delete("comment_notice_receipts", p.comment->id));
    }
  }
  // 6. Timeline activities of the governance notices whose case can take them.
  for (const auto& p : page) {
    if (!p.governance) continue;
    if (VUSK_TRY(appendGovernanceNotificationActivities(account.session, scope, p.notification))) {
      settled.push_back(domainstore::Mutation::Delete("governance_receipts", p.governance->id));
    }
  }
  for (auto& m : update) {
    if (m.Table == "accounts") m = domainstore::Mutation::Put("accounts", collaborationScopeKey(scope), record);
  }
  update.insert(update.end(), settled.begin(), settled.end());
  // 7. Inbox, cursor and settled receipts in one update.
  VUSK_TRY(store.ApplyIfRevision(revision, update));
  return Ok();
}

}  // namespace vusk::desktop

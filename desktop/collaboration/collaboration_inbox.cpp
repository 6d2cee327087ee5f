// Notification polling: a short-lived poll lease pins the account's cursor, the sign-in and this
// running process; the page the web interface fetched after that cursor is checked against the
// lease and stored with the new cursor in one conditional update. The inbox keeps the newest
// notifications of an account; older ones go in the same update and are counted for sync health.
#include <algorithm>
#include <atomic>
#include <map>

#include "desktop/account/projects_registry.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "desktop/collaboration/collaboration_notices.h"
#include "desktop/collaboration/collaboration_receipts.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"

namespace vusk::desktop {
namespace {

constexpr size_t kMaxPollLeases = 8;
// A lease must outlast the fetch of one page, as the page is refused once this time has passed.
constexpr auto kPollLeaseLife = std::chrono::seconds(90);
constexpr size_t kMaxPageNotifications = 200;
// Atomic because it can be set while another thread stores a page.
std::atomic<size_t> inbox_cap{2000};

Error Err(std::string_view text) { return Error::New(std::string(text)); }

constexpr std::string_view kFeedRestarted = "协作服务的通知已重新编号，本机将从头读取";

// A text member of what the web interface handed in; anything else reads as empty.
std::string Text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Drawn once per process, so a lease of an earlier run or another instance is never usable.
struct ProcessNonce {
  // Stays false if no random value could be drawn. The result is kept for the life of the process,
  // so polling then stays unavailable until a restart.
  bool ready = false;
  std::string hash;
};
const ProcessNonce& Nonce() {
  // A function-local static is initialised once, even when several threads arrive together, so all
  // leases of this process carry the same hash. Only the hash of the drawn value is kept and
  // written into leases.
  static const ProcessNonce nonce = [] {
    ProcessNonce n;
    auto hex = RandomHex(32);
    if (hex.ok()) {
      n.ready = true;
      n.hash = Sha256Hex(*hex);
    }
    return n;
  }();
  return nonce;
}

// What a lease is bound to: the signed-in account with its generation and scope, and this process.
// Leases store these four values and OwnLease compares them.
struct PollIdentity {
  collaborationStorageAccess access;
  std::string processHash;
};

Result<PollIdentity> Identity(const AuthSession& session) {
  if (!Nonce().ready) return Err("本机协作通知轮询会话不可用");
  auto access = collaborationAuthenticatedStorageAccess(session);
  if (!access.ok()) return errLocalCaseUnavailable();
  return PollIdentity{*access, Nonce().hash};
}

// Works the identity out afresh and compares it with the one the operation started from. A
// different generation fails even for the same account, so work begun under one sign-in is not
// finished under another.
Status Unchanged(const AuthSession& session, const PollIdentity& id) {
  auto now = Identity(session);
  if (!now.ok() || now->access.accountKey != id.access.accountKey || now->access.generation != id.access.generation ||
      now->access.accountScope != id.access.accountScope || now->processHash != id.processHash) {
    return errLocalCaseUnavailable();
  }
  return Ok();
}

// The length is 5 for "poll-" plus 32 hex digits, 37 in all. Upper-case digits are refused, which
// leaves each id a single spelling for the plain string comparisons later.
bool ValidLeaseID(std::string_view id) {
  if (id.size() != 37 || id.substr(0, 5) != "poll-") return false;
  return std::all_of(id.begin() + 5, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Missing members read as empty or 0 and so do not match a real identity. The object test comes
// first because the member lookups after it need an object.
bool OwnLease(const json::Value& l, const PollIdentity& id) {
  return l.is_object() && l.value("accountKey", "") == id.access.accountKey &&
         l.value("authGeneration", uint64_t{0}) == id.access.generation &&
         l.value("accountScope", "") == id.access.accountScope && l.value("processHash", "") == id.processHash;
}

// An expiry that cannot be parsed counts as expired, and so does one equal to now.
bool LeaseLive(const json::Value& l, SystemTime now) {
  auto at = ParseRFC3339(l.value("expiresAt", ""));
  return at.ok() && *at > now;
}

// The account record of the scope, or a fresh idle one.
Result<json::Value> AccountRecord(const domainstore::StoreSnapshot& snap, const std::string& scope) {
  const std::string key = collaborationScopeKey(scope);
  if (auto t = snap.Tables.find("accounts"); t != snap.Tables.end()) {
    for (const domainstore::Record& r : t->second) {
      if (r.Key != key) continue;
      // A damaged record is an error and not a reason to start afresh: a fresh record would put
      // the cursor back to 0 and lose the feed id.
      json::Value v = VUSK_TRY(json::Parse(r.Value, {.allow_duplicate_keys = true}));
      // Callers loop over pollLeases without testing it, so a missing or misshapen member becomes
      // an empty array here.
      if (!v.contains("pollLeases") || !v["pollLeases"].is_array()) v["pollLeases"] = json::Value::array();
      return v;
    }
  }
  // Only built in memory; it reaches the store when a caller puts the record.
  return json::Value{{"accountScope", scope}, {"cursor", 0},         {"status", "idle"},
                     {"lastAttemptAt", ""},   {"lastSuccessAt", ""}, {"lastError", ""},
                     {"updatedAt", collaborationNow()}, {"pollLeases", json::Value::array()}};
}


// The cursor the live lease `lease_id` of this poll identity pinned.
Result<uint64_t> LeasedCursor(const json::Value& record, const PollIdentity& id, const std::string& lease_id, SystemTime now) {
  // Leases of another sign-in or process are passed over, so asking for one gives the same answer
  // as an unknown id. Only an own lease is reported as expired.
  for (const json::Value& l : record["pollLeases"]) {
    if (!OwnLease(l, id) || l.value("leaseId", "") != lease_id) continue;
    if (!LeaseLive(l, now)) return Err("协作通知轮询凭据已过期");
    return l.value("afterCursor", uint64_t{0});
  }
  return Err("协作通知轮询凭据不存在或已失效");
}

// Works on its own copy of the record and removes just the named lease. Other leases stay, expired
// ones included, until the next BeginCollaborationNotificationPoll clears them.
json::Value WithoutLease(json::Value record, const PollIdentity& id, const std::string& lease_id) {
  json::Value kept = json::Value::array();
  for (const json::Value& l : record["pollLeases"]) {
    if (!(OwnLease(l, id) && l.value("leaseId", "") == lease_id)) kept.push_back(l);
  }
  record["pollLeases"] = std::move(kept);
  return record;
}

Result<uint64_t> Cursor(const json::Value& v, const char* key);

// The account's record under a live lease of this poll identity, as a page's store step reads it.
struct leasedPoll {
  PollIdentity id;
  domainstore::Store store;
  domainstore::StoreSnapshot snap;
  json::Value record;
  SystemTime now;
  std::string leaseId;
  uint64_t after = 0;
};

// Only reads: the lease is still stored afterwards, and the caller removes it in the same update
// that uses it. The id's form is checked first, before the store is opened.
Result<leasedPoll> OpenLease(const AuthSession& session, const json::Value& request) {
  const std::string lease_id = Trim(Text(request, "leaseId"));
  if (!ValidLeaseID(lease_id)) return Err("协作通知轮询凭据无效");
  const PollIdentity id = VUSK_TRY(Identity(session));
  auto store = VUSK_TRY(openCollaborationSync());
  domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  json::Value record = VUSK_TRY(AccountRecord(snap, id.access.accountScope));
  const SystemTime now = collaborationTime();
  const uint64_t after = VUSK_TRY(LeasedCursor(record, id, lease_id, now));
  return leasedPoll{id, std::move(store), std::move(snap), std::move(record), now, lease_id, after};
}

// Unlike Text, a missing or misshapen member is an error, because reading it as 0 would mean the
// start of the feed. 0 itself is valid; -1 and 5.0 are refused.
Result<uint64_t> Cursor(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0)) {
    return Error::New(std::string(key) + " must be a non-negative integer");
  }
  return it->get<uint64_t>();
}

}  // namespace

// A cap of 0 restores the default of 2000 and does not empty the inbox.
void setCollaborationInboxCapForTests(size_t cap) { inbox_cap = cap == 0 ? 2000 : cap; }

// Issues a lease that pins the stored cursor. The web interface fetches the page after that cursor
// and hands both to PersistCollaborationNotificationPage, or gives the lease back through
// DiscardCollaborationNotificationPoll.
Result<json::Value> BeginCollaborationNotificationPoll(Account& account) {
  AuthSession& session = account.session;
  const PollIdentity id = VUSK_TRY(Identity(session));
  auto store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  json::Value record = VUSK_TRY(AccountRecord(snap, id.access.accountScope));
  const SystemTime now = collaborationTime();
  json::Value live = json::Value::array();
  // Expired leases and those of another sign-in or process are not carried over, so the write
  // below also cleans the record. Of 9 stored leases with 2 expired, 7 count and an eighth can be
  // issued.
  for (const json::Value& l : record["pollLeases"]) {
    if (OwnLease(l, id) && LeaseLive(l, now)) live.push_back(l);
  }
  // Tested before the new lease is added, so at most 8 are live. A refusal writes nothing, not
  // even the cleaned list.
  if (live.size() >= kMaxPollLeases) return Err("协作通知轮询请求过多，请稍后重试");
  auto hex = RandomHex(16);
  if (!hex.ok()) return Err("无法建立协作通知轮询凭据");
  const std::string lease_id = "poll-" + *hex;
  const uint64_t after = record.value("cursor", uint64_t{0});
  const std::string expires = FormatRFC3339Nano(now + kPollLeaseLife);
  live.push_back(json::Value{{"leaseId", lease_id},
                             {"accountKey", id.access.accountKey},
                             {"authGeneration", id.access.generation},
                             {"accountScope", id.access.accountScope},
                             {"processHash", id.processHash},
                             {"afterCursor", after},
                             {"expiresAt", expires}});
  record["pollLeases"] = std::move(live);
  record["updatedAt"] = FormatRFC3339Nano(now);
  // Checked on both sides of the write: before it so that a changed sign-in does not store a
  // lease, after it so that the lease is not handed to a different one.
  VUSK_TRY(Unchanged(session, id));
  // Conditional on the snapshot's revision. Without that, a page stored in the meantime would have
  // its new cursor overwritten by the older record held here.
  VUSK_TRY(store.ApplyIfRevision(
      snap.Revision, {domainstore::Mutation::Put("accounts", collaborationScopeKey(id.access.accountScope), record)}));
  VUSK_TRY(Unchanged(session, id));
  return json::Value{{"leaseId", lease_id}, {"afterCursor", after}, {"expiresAt", expires},
                     {"feedId", record.value("feedId", "")}};
}

// Gives a lease back without storing a page. The cursor is untouched, so the next poll starts at
// the same place; an own lease that has expired can still be discarded.
Result<json::Value> DiscardCollaborationNotificationPoll(Account& account, const std::string& raw_lease_id) {
  AuthSession& session = account.session;
  const std::string lease_id = Trim(raw_lease_id);
  if (!ValidLeaseID(lease_id)) return Err("协作通知轮询凭据无效");
  const PollIdentity id = VUSK_TRY(Identity(session));
  auto store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  json::Value record = VUSK_TRY(AccountRecord(snap, id.access.accountScope));
  json::Value kept = json::Value::array();
  bool dropped = false;
  for (const json::Value& l : record["pollLeases"]) {
    if (OwnLease(l, id) && l.value("leaseId", "") == lease_id) {
      dropped = true;
    } else {
      kept.push_back(l);
    }
  }
  // An unknown lease ends here, before the record is written.
  if (!dropped) return Err("协作通知轮询凭据不存在或已失效");
  VUSK_TRY(Unchanged(session, id));
  record["pollLeases"] = std::move(kept);
  record["updatedAt"] = collaborationNow();
  VUSK_TRY(store.ApplyIfRevision(
      snap.Revision, {domainstore::Mutation::Put("accounts", collaborationScopeKey(id.access.accountScope), record)}));
  VUSK_TRY(Unchanged(session, id));
  return json::Value(nullptr);
}

// Everything up to the commit works in memory, so any refused page leaves inbox, cursor and lease
// as they were and the same lease can be tried again until it expires.
Result<json::Value> PersistCollaborationNotificationPage(Account& account, const json::Value& request) {
  AuthSession& session = account.session;
  // The references below point into this object, which therefore has to stay alive until the
  // commit is done.
  leasedPoll leased = VUSK_TRY(OpenLease(session, request));
  const PollIdentity& id = leased.id;
  const std::string& scope = id.access.accountScope;
  const std::string& lease_id = leased.leaseId;
  const domainstore::Store& store = leased.store;
  const domainstore::StoreSnapshot& snap = leased.snap;
  json::Value& record = leased.record;
  const SystemTime now = leased.now;
  const uint64_t after = leased.after;
  const uint64_t previous = VUSK_TRY(Cursor(request, "previousCursor"));
  const uint64_t next = VUSK_TRY(Cursor(request, "nextCursor"));
  // Stored cursor, leased cursor and the page's start must be the same. With two leases taken at
  // 40, the first may store up to 45; the second then finds 45 in the record and is refused, so no
  // notice is stored twice.
  if (record.value("cursor", uint64_t{0}) != after || previous != after) {
    return Err("通知页不是从轮询凭据绑定的本机游标开始");
  }
  const std::string feed = Text(request, "feedId");
  if (!validCollaborationFeedID(feed)) return Err("通知页包含不安全或无效元数据");
  // Feeds are compared only when both sides name one, so a first page may introduce the id. The
  // lease survives this error, which lets RestartCollaborationNotificationFeed use it.
  if (!feed.empty() && !record.value("feedId", "").empty() && feed != record.value("feedId", "")) {
    return Err(kFeedRestarted);
  }
  const json::Value notifications = request.value("notifications", json::Value::array());
  if (!notifications.is_array()) return Err("通知页包含不安全或无效元数据");
  if (notifications.size() > kMaxPageNotifications) return Err("单页协作通知不得超过 200 条");
  if (next <= previous) return Err("通知游标没有向前推进");

  // The stored inbox of this account: id → delivery sequence, and every key by sequence.
  std::map<std::string, uint64_t> stored_ids;
  std::map<uint64_t, std::string> stored_keys;
  if (auto t = snap.Tables.find("inbox"); t != snap.Tables.end()) {
    // The table holds every account's notices, so others are filtered out by scope and count
    // neither as duplicates nor towards this account's cap.
    for (const domainstore::Record& r : t->second) {
      auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
      if (!v.ok() || v->value("accountScope", "") != scope) continue;
      const uint64_t seq = v->value("deliverySeq", uint64_t{0});
      stored_ids[v->value("id", "")] = seq;
      stored_keys[seq] = r.Key;
    }
  }

  std::vector<domainstore::Mutation> puts;
  std::vector<collaborationPageNotice> page;
  std::map<std::string, uint64_t> page_ids;
  uint64_t running = previous;
  const std::string arrived_at = FormatRFC3339Nano(now);
  for (const json::Value& raw : notifications) {
    if (!raw.is_object()) return Err("通知页包含不安全或无效元数据");
    auto seq_it = raw.find("deliverySeq");
    const bool seq_ok = seq_it != raw.end() && seq_it->is_number_unsigned();
    const uint64_t seq = seq_ok ? seq_it->get<uint64_t>() : 0;
    // The sequence is checked before the content, because even an unusable notice must fill its
    // own place. From 40 to 43 the page must bring 41, 42 and 43 in that order; a gap, a repeat or
    // a 44 refuses the whole page.
    if (!seq_ok || seq != running + 1 || seq > next) return Err("通知页序号不连续");
    // A notice this build cannot use is set aside in its own place, with the reason: the notices
    // after it are stored and acted on as ever.
    std::optional<CollaborationNoticeProblem> why = collaborationNoticeProblem(raw, true);
    const std::string nid = Text(raw, "id");
    if (!why) {
      // An id is a duplicate if it is stored under another sequence or was already seen in this
      // page. The same id at its own stored sequence is accepted.
      auto s = stored_ids.find(nid);
      if ((s != stored_ids.end() && s->second != seq) || page_ids.contains(nid)) why = {"duplicate_id", "id"};
    }
    json::Value n = why ? collaborationSetAsideNotice(raw, seq, *why, arrived_at) : raw;
    n.erase("unexpected");
    // Both members are set here whatever the page said, so a notice belongs to the leased account
    // and arrives as not yet presented.
    n["accountScope"] = scope;
    n["presentedAt"] = "";
    const std::string key = collaborationInboxKey(scope, seq);
    auto text = json::Write(n);
    // A notice can pass the first check and still fail the store's validation. It is then set
    // aside like the others, and only if that form fails too is the page refused.
    if (!why && (!text.ok() || !validateCollaborationSyncNotification(key, *text).ok())) {
      n = collaborationSetAsideNotice(raw, seq, {"invalid_field", ""}, arrived_at);
      n["accountScope"] = scope;
      n["presentedAt"] = "";
      text = json::Write(n);
    }
    if (!text.ok() || !validateCollaborationSyncNotification(key, *text).ok()) return Err("通知页包含不安全或无效元数据");
    page_ids.emplace(n.value("id", ""), seq);
    puts.push_back(domainstore::Mutation::Put("inbox", key, json::Raw(*text)));
    // Comes after the text and the id have been taken from n, which is moved away here.
    page.push_back(VUSK_TRY(prepareCollaborationPageNotice(scope, std::move(n))));
    stored_keys[seq] = key;
    running = seq;
  }
  // Catches a page that ends early, for instance at 42 when nextCursor is 43. Advancing the cursor
  // anyway would skip notice 43 for good.
  if (notifications.empty() || running != next) return Err("通知游标没有对应的持久通知");

  // Keep the newest notifications of the account; the oldest go in this very update.
  std::vector<domainstore::Mutation> drops;
  const size_t cap = inbox_cap.load();
  // The map runs from the lowest sequence, so the oldest go first. Keys stay in the map while
  // drops grows, hence the subtraction: 1990 stored plus 20 new makes 2010, and with a cap of 2000
  // the loop stops after 10.
  for (auto it = stored_keys.begin(); stored_keys.size() - drops.size() > cap && it != stored_keys.end(); ++it) {
    drops.push_back(domainstore::Mutation::Delete("inbox", it->second));
  }
  // A dropped key that this page also writes cannot be: the page's sequences are the newest.
  const json::Value stored_record = record;
  const std::string now_text = FormatRFC3339Nano(now);
  // A lease is good for one page. Removing it in the update that moves the cursor means neither
  // can happen without the other.
  record = WithoutLease(std::move(record), id, lease_id);
  record["cursor"] = next;
  record["status"] = "synced";
  record["lastAttemptAt"] = now_text;
  record["lastSuccessAt"] = now_text;
  record["updatedAt"] = now_text;
  record["lastError"] = "";
  if (!feed.empty()) record["feedId"] = feed;
  // A running total over all pages; 1990 stored and 20 new would add 10 to it.
  if (!drops.empty()) record["droppedNotifications"] = record.value("droppedNotifications", uint64_t{0}) + drops.size();
  std::vector<domainstore::Mutation> update = std::move(puts);
  update.insert(update.end(), drops.begin(), drops.end());
  update.push_back(domainstore::Mutation::Put("accounts", collaborationScopeKey(scope), record));
  VUSK_TRY(Unchanged(session, id));

  // The commit runs inside the storage lease, and the identity is checked again before it ends. If
  // either step fails, the function returns before the event is emitted.
  VUSK_TRY(withCollaborationAuthenticatedStorageLifecycleLease(session, id.access, {}, [&]() -> Status {
    VUSK_TRY(commitCollaborationNotificationPage(account, id.access, store, snap, page, std::move(update), record,
                                                 stored_record));
    return Unchanged(session, id);
  }));
  account.emitAuthenticatedRuntimeEvent(id.access.accountKey, id.access.generation, "collaboration-sync:changed");
  // The page stays stored even when the view cannot be built.
  return GetCollaborationSyncSnapshot(account);
}

// Called when PersistCollaborationNotificationPage reports a renumbered feed or the service's
// cursor lies behind the local one. It needs a live lease and an unmoved cursor, just as storing a
// page does.
Result<json::Value> RestartCollaborationNotificationFeed(Account& account, const json::Value& request) {
  AuthSession& session = account.session;
  const std::string feed = Text(request, "feedId");
  if (!validCollaborationFeedID(feed)) return Err("通知页包含不安全或无效元数据");
  const uint64_t answered = VUSK_TRY(Cursor(request, "nextCursor"));
  leasedPoll leased = VUSK_TRY(OpenLease(session, request));
  const PollIdentity& id = leased.id;
  const std::string& scope = id.access.accountScope;
  const domainstore::StoreSnapshot& snap = leased.snap;
  json::Value& record = leased.record;
  const SystemTime now = leased.now;
  const uint64_t after = leased.after;
  const std::string& lease_id = leased.leaseId;
  const domainstore::Store& store = leased.store;
  if (record.value("cursor", uint64_t{0}) != after) return Err("通知页不是从轮询凭据绑定的本机游标开始");
  const std::string stored_feed = record.value("feedId", "");
  // Needs both ids, since an empty one proves nothing. Failing that, the numbers can still show a
  // restart: a leased cursor of 500 and an answer of 20 do, while an equal 500 only means there is
  // nothing new.
  const bool renumbered = !feed.empty() && !stored_feed.empty() && feed != stored_feed;
  // The service's numbering ends before the cursor: its numbers started again.
  const bool behind = answered < after;
  // Guards the deletions below: without evidence of a restart, an ordinary poll must not cost the
  // account its inbox.
  if (!renumbered && !behind) return Err("协作服务的通知编号没有重新开始");
  // What the old numbering delivered cannot be matched with the new one: its notices and the
  // receipts still waiting for their cases go, and the new numbering is read from its start.
  std::vector<domainstore::Mutation> update;
  // Only records that parse and carry this account's scope are deleted; other accounts share these
  // tables and keep theirs.
  for (const char* table : {"inbox", "comment_notice_receipts", "governance_receipts"}) {
    auto t = snap.Tables.find(table);
    if (t == snap.Tables.end()) continue;
    for (const domainstore::Record& r : t->second) {
      auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
      if (v.ok() && v->is_object() && v->value("accountScope", "") == scope) update.push_back(domainstore::Mutation::Delete(table, r.Key));
    }
  }
  record = WithoutLease(std::move(record), id, lease_id);
  // The reset cursor goes into the same update as the deletions. Done separately, a failure
  // between them could leave old notices in places the new numbering will fill.
  record["cursor"] = 0;
  // When only the numbers showed the restart, the service may have sent no id, and the stored one
  // is kept.
  record["feedId"] = feed.empty() ? stored_feed : feed;
  record["updatedAt"] = FormatRFC3339Nano(now);
  update.push_back(domainstore::Mutation::Put("accounts", collaborationScopeKey(scope), record));
  VUSK_TRY(Unchanged(session, id));
  VUSK_TRY(withCollaborationAuthenticatedStorageLease(session, id.access, {}, [&]() -> Status {
    VUSK_TRY(store.ApplyIfRevision(snap.Revision, update));
    return Unchanged(session, id);
  }));
  account.emitAuthenticatedRuntimeEvent(id.access.accountKey, id.access.generation, "collaboration-sync:changed");
  return json::Value{{"cursor", 0}};
}

}  // namespace vusk::desktop

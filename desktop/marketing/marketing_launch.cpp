/*
 * Opens a conversation tab for a kind of marketing session, reusing the mapped topic or making a
 * new one, so that a crash or a repeated request does not make a second. launch writes an intent
 * with the old and new topic mapping to a journal, then hands over to recoverUnderLease, which
 * reloads it and goes through topic, mapping and revision, saving the phase after each. The
 * finished intent becomes a receipt, and a later launch with the same operation ID opens the
 * receipt's topic. The mapping, the revision and the journal share one store, and the account is
 * checked again between steps.
 */
#include "desktop/marketing/marketing_launch.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "desktop/account/projects_registry.h"
#include "desktop/marketing/marketing_journal.h"
#include "desktop/tabs/topic_metadata.h"
#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// The order counts: recoverUnderLease uses the position, 0 to 3, to decide which steps are left.
constexpr std::string_view kPhases[] = {"intent", "topic", "mapping", "revision"};
constexpr std::string_view kMappingDamaged = "经营会话索引损坏，已停止自动复用";
constexpr std::string_view kJournalDamaged = "经营会话启动日志损坏";
constexpr std::string_view kAccountChanged = "品牌与案源经营账号已变化，请重试";

Error Fail(std::string_view text) { return Error::New(std::string(text)); }

// Atomic because a test may lower it while a launch reads it. Validation keeps to the fixed
// constant instead.
std::atomic<size_t>& ReceiptCap() {
  static std::atomic<size_t> cap{kMarketingLaunchReceiptCap};
  return cap;
}

std::function<void(std::string_view)>& PhaseHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Written out by hand rather than with isxdigit, so the locale plays no part and capitals can be
// refused.
bool Hex(std::string_view s, size_t n, bool lower_only) {
  if (s.size() != n) return false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9', lower = c >= 'a' && c <= 'f', upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !(upper && !lower_only)) return false;
  }
  return true;
}

// "acct_" plus 64 hex digits, 69 characters in all.
bool AccountKey(std::string_view key) { return key.starts_with("acct_") && Hex(key.substr(5), 64, false); }

// Wall-clock time, because the value is stored and compared with stored topic times by later
// processes; a steady clock has no fixed start.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json::Value TopicsJSON(const MarketingSessionTopics& topics) {
  json::Value out = json::Value::object();
  for (const auto& [kind, topic] : topics) out[kind] = topic;  // byte order, as the map keeps it
  return out;
}

// One shape for the topics file, its hash and the two mappings inside an intent. A change here
// alters all of them, including hashes already stored.
json::Value MappingJSON(const MarketingSessionTopics& topics) {
  return json::Value{{"version", 1}, {"topics", TopicsJSON(topics)}};
}

std::string Compact(const json::Value& v) { return json::Write(v).value_or(""); }

// Strict field readers: an absent key keeps the zero value, a key of another type fails.
struct Fields {
  // A reference, so the parsed document has to outlive this reader.
  const json::Value& v;
  // Stays false after the first bad field, so callers can read a whole record and test once at the
  // end.
  bool ok = true;
  void text(const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end()) return;
    if (!it->is_string()) {
      ok = false;
      return;
    }
    out = it->get<std::string>();
  }
  void flag(const char* key, bool& out) {
    auto it = v.find(key);
    if (it == v.end()) return;
    if (!it->is_boolean()) {
      ok = false;
      return;
    }
    out = it->get<bool>();
  }
  void number(const char* key, int64_t& out) {
    auto it = v.find(key);
    if (it == v.end()) return;
    if (!it->is_number_integer()) {
      ok = false;
      return;
    }
    out = it->get<int64_t>();
  }
  // Also checks that the value is an object, so it comes before the field reads. An empty object
  // passes; the missing fields are caught by later validation.
  bool only(std::initializer_list<std::string_view> keys) {
    if (!v.is_object()) return false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool known = false;
      for (std::string_view k : keys) known = known || it.key() == k;
      if (!known) return false;
    }
    return true;
  }
};

// The mapping record inside the journal: {"version":1,"topics":{…}}.
std::optional<MarketingSessionTopics> MappingFrom(const json::Value& v) {
  Fields f{v};
  if (!f.only({"version", "topics"})) return std::nullopt;
  int64_t version = 0;
  // Only the type matters at this point. decodeMarketingSessionTopics compares the number itself
  // when it reads the topics file.
  f.number("version", version);
  MarketingSessionTopics topics;
  // Absent or null topics mean an empty mapping, not damage.
  if (auto it = v.find("topics"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (auto t = it->begin(); t != it->end(); ++t) {
      if (!t->is_string()) return std::nullopt;
      topics[t.key()] = t->get<std::string>();
    }
  }
  if (!f.ok) return std::nullopt;
  return topics;
}

json::Value IntentJSON(const MarketingLaunchIntent& i) {
  return json::Value{{"phase", i.phase},
                     {"accountKey", i.accountKey},
                     {"operationId", i.operationId},
                     {"kind", i.kind},
                     {"reuse", i.reuse},
                     {"topicId", i.topicId},
                     {"topicTitle", i.topicTitle},
                     {"topicCreatedAt", i.topicCreatedAt},
                     {"topicPreexisting", i.topicPreexisting},
                     {"originalMappingExists", i.originalMappingExists},
                     {"originalMapping", MappingJSON(i.originalMapping)},
                     {"originalMappingHash", i.originalMappingHash},
                     {"targetMapping", MappingJSON(i.targetMapping)},
                     {"targetMappingHash", i.targetMappingHash},
                     {"oldRevision", i.oldRevision},
                     {"newRevision", i.newRevision},
                     {"intentHash", i.intentHash}};
}

std::optional<MarketingLaunchIntent> IntentFrom(const json::Value& v) {
  Fields f{v};
  // Has to name the same keys as IntentJSON, or a saved intent could not be loaded again.
  if (!f.only({"phase", "accountKey", "operationId", "kind", "reuse", "topicId", "topicTitle", "topicCreatedAt",
               "topicPreexisting", "originalMappingExists", "originalMapping", "originalMappingHash", "targetMapping",
               "targetMappingHash", "oldRevision", "newRevision", "intentHash"})) {
    return std::nullopt;
  }
  MarketingLaunchIntent i;
  f.text("phase", i.phase);
  f.text("accountKey", i.accountKey);
  f.text("operationId", i.operationId);
  f.text("kind", i.kind);
  f.flag("reuse", i.reuse);
  f.text("topicId", i.topicId);
  f.text("topicTitle", i.topicTitle);
  f.number("topicCreatedAt", i.topicCreatedAt);
  f.flag("topicPreexisting", i.topicPreexisting);
  f.flag("originalMappingExists", i.originalMappingExists);
  f.text("originalMappingHash", i.originalMappingHash);
  f.text("targetMappingHash", i.targetMappingHash);
  f.number("oldRevision", i.oldRevision);
  f.number("newRevision", i.newRevision);
  f.text("intentHash", i.intentHash);
  // An absent mapping stays empty. Its stored hash then has to be that of an empty mapping, or
  // validateMarketingLaunchIntent refuses the intent.
  for (auto [key, out] : {std::pair{"originalMapping", &i.originalMapping}, std::pair{"targetMapping", &i.targetMapping}}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    auto mapping = MappingFrom(*it);
    if (!mapping) return std::nullopt;
    *out = std::move(*mapping);
  }
  if (!f.ok) return std::nullopt;
  return i;
}

// with_hash is false when the hash itself is being computed, since it cannot cover its own value,
// and true when the receipt is stored.
json::Value ReceiptJSON(const MarketingLaunchReceipt& r, bool with_hash) {
  json::Value v{{"accountKey", r.accountKey}, {"operationId", r.operationId}, {"kind", r.kind},
                {"reuse", r.reuse},           {"topicId", r.topicId},         {"topicTitle", r.topicTitle},
                {"intentHash", r.intentHash}, {"revision", r.revision},       {"completedAt", r.completedAt}};
  if (with_hash) v["receiptHash"] = r.receiptHash;
  return v;
}

std::optional<MarketingLaunchReceipt> ReceiptFrom(const json::Value& v) {
  Fields f{v};
  if (!f.only({"accountKey", "operationId", "kind", "reuse", "topicId", "topicTitle", "intentHash", "revision",
               "completedAt", "receiptHash"})) {
    return std::nullopt;
  }
  MarketingLaunchReceipt r;
  f.text("accountKey", r.accountKey);
  f.text("operationId", r.operationId);
  f.text("kind", r.kind);
  f.flag("reuse", r.reuse);
  f.text("topicId", r.topicId);
  f.text("topicTitle", r.topicTitle);
  f.text("intentHash", r.intentHash);
  f.number("revision", r.revision);
  f.number("completedAt", r.completedAt);
  f.text("receiptHash", r.receiptHash);
  if (!f.ok) return std::nullopt;
  return r;
}

// Recomputes the receipt's hash from its fields, so a changed title, topic or revision shows up
// even when each field looks right alone.
bool ValidReceipt(const MarketingLaunchReceipt& r) {
  return AccountKey(r.accountKey) && validMarketingLaunchOperationID(r.operationId) &&
         validMarketingSessionKind(r.kind) && validDesktopTopicID(r.topicId) && !TrimSpace(r.topicTitle).empty() &&
         r.revision >= 0 && r.completedAt > 0 && Hex(r.intentHash, 64, false) &&
         r.receiptHash == marketingLaunchReceiptHash(r);
}

// (topics, exists, hash) of session-topics.json.
struct MappingSnapshot {
  MarketingSessionTopics topics;
  // Kept apart from the hash because a missing file and a file with no topics hash the same.
  bool exists = false;
  std::string hash;
};

Result<MappingSnapshot> ReadMapping(const MarketingStore& store) {
  const auto [bytes, present] = VUSK_TRY(readMarketingFile(store, kMarketingSessionTopicsFile, kMarketingSessionTopicsLimit));
  MappingSnapshot snap;
  snap.exists = present;
  if (present) snap.topics = VUSK_TRY(decodeMarketingSessionTopics(bytes));
  // Hashes the decoded topics, not the bytes read, so a file that differs only in spacing or key
  // order still matches.
  snap.hash = VUSK_TRY(marketingSessionTopicsHash(snap.topics));
  return snap;
}

bool Holds(const MappingSnapshot& snap, bool exists, const std::string& hash) {
  return snap.exists == exists && snap.hash == hash;
}

// The encoder checks the topics against the reader's rules, so a mapping that could not be read
// back stops here and the old file stays.
Status SaveMapping(const MarketingStore& store, const MarketingSessionTopics& topics) {
  const std::string text = VUSK_TRY(encodeMarketingSessionTopics(topics));
  return writeMarketingFileAtomic(store, kMarketingSessionTopicsFile, text);
}

Status SavePhase(const MarketingStore& store, MarketingLaunchJournal& journal, std::string_view phase) {
  // Needs an active intent. The phase is not part of the intent hash, so changing it leaves the
  // record valid.
  journal.active->phase = std::string(phase);
  VUSK_TRY(saveMarketingLaunchJournal(store, journal));
  // Called after the save, so a test that stops the process here finds this phase on disk.
  if (PhaseHook()) PhaseHook()(phase);
  return Ok();
}

}  // namespace

void setMarketingLaunchReceiptCapForTesting(size_t cap) {
  // Zero restores the default, and larger values are cut to it, because a journal with more
  // receipts than the constant fails validation.
  ReceiptCap() = cap == 0 ? kMarketingLaunchReceiptCap : std::min(cap, kMarketingLaunchReceiptCap);
}

void setMarketingLaunchPhaseHookForTesting(std::function<void(std::string_view)> hook) { PhaseHook() = std::move(hook); }

// Kinds need not be ones that marketingSessionKindTitle knows. " plan" fails for its space, and a
// tab or newline inside the text fails below.
bool validMarketingSessionKind(std::string_view kind) {
  if (kind.empty() || TrimSpace(kind) != kind || RuneCount(kind) > 40 || !IsValidUtf8(kind)) return false;
  for (size_t pos = 0; pos < kind.size();) {
    const auto [rune, len] = DecodeRune(kind, pos);
    if (rune < 0x20 || rune == 0x7f) return false;
    // Moves on by the rune's length in bytes: 1 for an ASCII letter, 3 for a common Chinese
    // character.
    pos += static_cast<size_t>(len);
  }
  return true;
}

bool validMarketingLaunchOperationID(std::string_view id) {
  constexpr std::string_view kPrefix = "marketing-launch-";
  // Capitals are refused, so one ID cannot appear in two spellings and miss its receipt.
  return id.starts_with(kPrefix) && Hex(id.substr(kPrefix.size()), 32, true);
}

Result<std::string> newMarketingLaunchOperationID() {
  // 16 random bytes give the 32 hex digits that validMarketingLaunchOperationID asks for.
  auto hex = RandomHex(16);
  if (!hex.ok() || hex->size() != 32) return Fail("无法生成经营会话操作标识");
  return "marketing-launch-" + *hex;
}

// A kind without an entry gets the general title, so a new topic made by launch has a title in
// either case.
std::string marketingSessionKindTitle(std::string_view kind) {
  static const std::map<std::string_view, std::string_view> titles = {
      {"positioning", "品牌定位访谈"}, {"strategy", "品牌与案源拓展方案"}, {"flywheel", "增长飞轮"},
      {"plan", "本周行动计划"},        {"review", "周复盘"},               {"analysis", "案源分析"},
      {"director", "找合伙人聊"},      {"content", "内容创作"},            {"lecture", "讲座包"},
      {"scripts", "话术设计"},         {"geo", "GEO 问答"}};
  auto it = titles.find(kind);
  return std::string(it == titles.end() ? "品牌案源经营" : it->second);
}

Result<MarketingSessionTopics> decodeMarketingSessionTopics(std::string_view bytes) {
  auto parsed = json::ParseStrict(bytes, kMarketingSessionTopicsLimit);
  if (!parsed.ok() || !parsed->is_object()) return Fail(kMappingDamaged);
  Fields f{*parsed};
  // Starts at 0, so a file without a version is refused like one with a wrong version.
  int64_t version = 0;
  f.number("version", version);
  auto topics = MappingFrom(*parsed);
  if (!f.ok || !topics || version != 1) return Fail(kMappingDamaged);
  if (topics->size() > kMarketingSessionKindsMax) return Fail("经营会话索引超出安全限制");
  for (const auto& [kind, topic] : *topics) {
    if (!validMarketingSessionKind(kind) || !validDesktopTopicID(topic)) return Fail(kMappingDamaged);
  }
  return *topics;
}

Result<std::string> encodeMarketingSessionTopics(const MarketingSessionTopics& topics) {
  auto compact = json::Write(MappingJSON(topics));
  if (!compact.ok()) return Fail(kMappingDamaged);
  // Runs the text through the reader before it is returned. Too many topics, a bad kind or a bad
  // topic ID therefore fail at writing time, not at the next start.
  VUSK_TRY(decodeMarketingSessionTopics(*compact));
  auto indented = json::Write(MappingJSON(topics), {.indent = "  "});
  if (!indented.ok()) return Fail(kMappingDamaged);
  return *indented;
}

// The hash is over the indented text. Changing the indent or the key order would make intents
// already stored in a journal fail validation. The map keeps its keys sorted, so equal mappings
// give equal hashes.
Result<std::string> marketingSessionTopicsHash(const MarketingSessionTopics& topics) {
  return marketingMutationDigest(VUSK_TRY(encodeMarketingSessionTopics(topics)));
}

// Leaves out the phase, which changes during the launch, and stands in for the two mappings with
// their hashes. A new field that matters to the launch belongs in this list as well as in
// IntentJSON.
std::string marketingLaunchIntentHash(const MarketingLaunchIntent& i) {
  return marketingMutationDigest(Compact(json::Value{{"accountKey", i.accountKey},
                                                     {"operationId", i.operationId},
                                                     {"kind", i.kind},
                                                     {"reuse", i.reuse},
                                                     {"topicId", i.topicId},
                                                     {"topicTitle", i.topicTitle},
                                                     {"topicCreatedAt", i.topicCreatedAt},
                                                     {"topicPreexisting", i.topicPreexisting},
                                                     {"originalMappingExists", i.originalMappingExists},
                                                     {"originalMappingHash", i.originalMappingHash},
                                                     {"targetMappingHash", i.targetMappingHash},
                                                     {"oldRevision", i.oldRevision},
                                                     {"newRevision", i.newRevision}}));
}

std::string marketingLaunchReceiptHash(const MarketingLaunchReceipt& r) {
  return marketingMutationDigest(Compact(ReceiptJSON(r, false)));
}

// Checks the intent as a whole, not just field by field: hashes against the mappings they
// describe, the target against the original, and the revision step against whether the mapping
// changes. It runs on each save and load of a journal with an active intent.
Status validateMarketingLaunchIntent(const MarketingLaunchIntent& i) {
  bool phase = false;
  for (std::string_view p : kPhases) phase = phase || p == i.phase;
  if (!phase || !AccountKey(i.accountKey) || !validMarketingLaunchOperationID(i.operationId) ||
      !validMarketingSessionKind(i.kind) || !validDesktopTopicID(i.topicId)) {
    return Fail("经营会话启动事务损坏");
  }
  if (TrimSpace(i.topicTitle).empty() || RuneCount(i.topicTitle) > 120 || i.topicCreatedAt <= 0 || i.oldRevision < 0 ||
      i.newRevision < i.oldRevision) {
    return Fail("经营会话启动事务边界无效");
  }
  auto original = marketingSessionTopicsHash(i.originalMapping);
  if (!original.ok() || *original != i.originalMappingHash) return Fail("经营会话启动事务原索引损坏");
  auto target = marketingSessionTopicsHash(i.targetMapping);
  auto mapped = i.targetMapping.find(i.kind);
  if (!target.ok() || *target != i.targetMappingHash || mapped == i.targetMapping.end() || mapped->second != i.topicId) {
    return Fail("经营会话启动事务目标索引损坏");
  }
  // Rebuilds the target from the original plus this one entry. An intent for "plan" that also
  // altered "review" gives another hash and is refused.
  MarketingSessionTopics expected = i.originalMapping;
  expected[i.kind] = i.topicId;
  auto expected_hash = marketingSessionTopicsHash(expected);
  if (!expected_hash.ok() || *expected_hash != i.targetMappingHash) return Fail("经营会话启动事务索引分叉");
  // If the file existed and already mapped the kind to this topic, nothing changes and revision 5
  // stays 5. Any other launch must go from 5 to 6, and the maximum is ruled out first because
  // adding 1 would overflow.
  const bool unchanged = i.originalMappingExists && i.originalMappingHash == i.targetMappingHash;
  if (unchanged ? i.newRevision != i.oldRevision
                : (i.oldRevision == std::numeric_limits<int64_t>::max() || i.newRevision != i.oldRevision + 1)) {
    return Fail("经营会话启动事务修订边界无效");
  }
  // A topic that was there before can come only from reuse, and the original mapping must already
  // point to it.
  if (i.topicPreexisting) {
    auto before = i.originalMapping.find(i.kind);
    if (!i.reuse || before == i.originalMapping.end() || before->second != i.topicId) {
      return Fail("经营会话启动事务复用边界无效");
    }
  }
  if (!Hex(i.intentHash, 64, false) || i.intentHash != marketingLaunchIntentHash(i)) {
    return Fail("经营会话启动事务意图哈希无效");
  }
  return Ok();
}

Status validateMarketingLaunchJournal(const MarketingLaunchJournal& j) {
  if (j.receipts.size() > kMarketingLaunchReceiptCap) return Fail(kJournalDamaged);
  std::set<std::string> ids;
  for (const MarketingLaunchReceipt& r : j.receipts) {
    if (!ValidReceipt(r)) return Fail(kJournalDamaged);
    // insert reports false for an ID already in the set. Two receipts for one operation would
    // leave open which topic it made.
    if (!ids.insert(r.operationId).second) return Fail(kJournalDamaged);
  }
  if (j.active) {
    // An active operation must not have a receipt yet. That is why launch has to remove an
    // orphaned receipt before it uses the same ID again.
    if (!validateMarketingLaunchIntent(*j.active).ok() || ids.count(j.active->operationId)) return Fail(kJournalDamaged);
  }
  return Ok();
}

Result<MarketingLaunchJournal> loadMarketingLaunchJournal(const MarketingStore& store) {
  const auto [bytes, present] =
      VUSK_TRY(readMarketingFile(store, kMarketingLaunchJournalFile, kMarketingLaunchJournalLimit));
  MarketingLaunchJournal j;
  // No file yet means a journal with no intent and no receipts, not an error.
  if (!present) return j;
  auto parsed = json::ParseStrict(bytes, kMarketingLaunchJournalLimit);
  if (!parsed.ok()) return Fail(kJournalDamaged);
  Fields f{*parsed};
  if (!f.only({"version", "active", "receipts"})) return Fail(kJournalDamaged);
  int64_t version = 0;
  f.number("version", version);
  if (!f.ok || version != 1) return Fail(kJournalDamaged);
  // A null or absent entry means that no launch is under way.
  if (auto it = parsed->find("active"); it != parsed->end() && !it->is_null()) {
    j.active = IntentFrom(*it);
    if (!j.active) return Fail(kJournalDamaged);
  }
  if (auto it = parsed->find("receipts"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array() || it->size() > kMarketingLaunchReceiptCap) return Fail(kJournalDamaged);
    for (const json::Value& r : *it) {
      auto receipt = ReceiptFrom(r);
      if (!receipt) return Fail("经营会话启动回执损坏");
      if (!ValidReceipt(*receipt)) return Fail("经营会话启动回执损坏");
      j.receipts.push_back(std::move(*receipt));
    }
  }
  VUSK_TRY(validateMarketingLaunchJournal(j));
  return j;
}

Status saveMarketingLaunchJournal(const MarketingStore& store, const MarketingLaunchJournal& j) {
  // Validated before writing, so a failed check leaves the previous journal in place.
  VUSK_TRY(validateMarketingLaunchJournal(j));
  json::Value v{{"version", 1}};
  if (j.active) v["active"] = IntentJSON(*j.active);
  json::Value receipts = json::Value::array();
  for (const MarketingLaunchReceipt& r : j.receipts) receipts.push_back(ReceiptJSON(r, true));
  v["receipts"] = std::move(receipts);
  auto text = json::Write(v);
  // The loader uses the same limit, so a text that passes here is not too long to be read.
  if (!text.ok() || text->size() > kMarketingLaunchJournalLimit) return Fail("经营会话启动日志超出安全限制");
  return writeMarketingFileAtomic(store, kMarketingLaunchJournalFile, *text);
}

// ---- the App side ----

bool MarketingLaunches::accountTopic(const MarketingStore& store, const std::string& topic) const {
  // A failed access check and a topic of another account both count as false.
  auto key = deps_.tabs.requireGlobalTopicAccess(topic);
  return key.ok() && *key == store.accountKey;
}

Result<json::Value> MarketingLaunches::openTab(const MarketingStore& store, const std::string& topic) {
  json::Value meta = VUSK_TRY(deps_.tabs.openTopicTabWithActivation("global", "", topic, "", true));
  // Opening the tab can take time, so the store is checked once more before its data is handed
  // back.
  VUSK_TRY(verifyMarketingStore(store));
  return meta;
}

// Compares the live title and creation time with those in the intent. A topic that was renamed or
// replaced since then stops the recovery instead of being bound to the launch.
Status MarketingLaunches::validatePreexistingTopic(const MarketingStore& store, const MarketingLaunchIntent& i) {
  const TopicStringMap titles = loadTopicTitles("");
  const TopicInt64Map created = loadTopicCreatedAts("");
  auto title = titles.find(i.topicId);
  auto time = created.find(i.topicId);
  if (!accountTopic(store, i.topicId) || title == titles.end() || std::string(TrimSpace(title->second)) != i.topicTitle ||
      time == created.end() || time->second != i.topicCreatedAt) {
    return Fail("经营会话归属已变化，已停止恢复");
  }
  return verifyMarketingStore(store);
}

// Carries the active intent to its end and returns its receipt, or nothing if no intent was
// active. The caller must hold the lease. A new launch and one left by a crash take the same path,
// since both start from the journal on disk.
Result<std::optional<MarketingLaunchReceipt>> MarketingLaunches::recoverUnderLease(const MarketingStore& store) {
  MarketingLaunchJournal journal = VUSK_TRY(loadMarketingLaunchJournal(store));
  if (!journal.active) return std::optional<MarketingLaunchReceipt>();
  MarketingLaunchIntent& intent = *journal.active;
  if (intent.accountKey != store.accountKey) return Fail(kAccountChanged);
  VUSK_TRY(verifyMarketingStore(store));
  // The position is fixed here and does not move as phases are saved. Starting at "intent" (0)
  // runs the three blocks in turn, while "mapping" (2) goes straight to the revision.
  size_t phase = std::size(kPhases);
  for (size_t p = 0; p < std::size(kPhases); ++p) {
    if (kPhases[p] == intent.phase) phase = p;
  }
  if (phase == std::size(kPhases)) return Fail("经营会话启动事务阶段损坏");

  if (phase == 0) {
    if (intent.topicPreexisting) {
      VUSK_TRY(validatePreexistingTopic(store, intent));
    } else {
      // After a crash between this call and the phase save, it is made again with the same ID,
      // title and time, all taken from the intent.
      VUSK_TRY(deps_.topics.ensureGlobalTopicForExpectedAccount(store.accountKey, store.authGeneration, intent.topicId,
                                                                intent.topicTitle, intent.topicCreatedAt));
    }
    VUSK_TRY(verifyMarketingStore(store));
    VUSK_TRY(SavePhase(store, journal, "topic"));
  }
  if (phase <= 1) {
    const MappingSnapshot snap = VUSK_TRY(ReadMapping(store));
    // The target may be in place already if a crash came after the write but before the phase was
    // saved. Otherwise the file must still be the recorded original, or another change would be
    // overwritten.
    if (!Holds(snap, true, intent.targetMappingHash)) {
      if (!Holds(snap, intent.originalMappingExists, intent.originalMappingHash)) {
        return Fail("经营会话索引在恢复期间发生分叉");
      }
      VUSK_TRY(SaveMapping(store, intent.targetMapping));
    }
    VUSK_TRY(verifyMarketingStore(store));
    VUSK_TRY(SavePhase(store, journal, "mapping"));
  }
  if (phase <= 2) {
    // Read again because the run may have started at this phase, with other work done on the file
    // since the mapping was saved.
    const MappingSnapshot snap = VUSK_TRY(ReadMapping(store));
    if (!Holds(snap, true, intent.targetMappingHash)) return Fail("经营会话索引与启动事务不一致");
    const int64_t revision = VUSK_TRY(readMarketingRevision(store));
    // Old 5 and new 6: finding 5 writes 6, finding 6 means it was written before the crash, and
    // anything else is another change and stops the launch. With equal numbers there is nothing to
    // write.
    if (revision == intent.oldRevision) {
      if (intent.newRevision != intent.oldRevision) VUSK_TRY(writeMarketingRevision(store, intent.newRevision));
    } else if (revision != intent.newRevision) {
      return Fail("经营数据修订在会话启动期间发生分叉");
    }
    VUSK_TRY(SavePhase(store, journal, "revision"));
  }
  // Reached from each phase, also when "revision" was already saved. The receipt promises this
  // mapping and revision, so both are checked before it is written.
  const MappingSnapshot snap = VUSK_TRY(ReadMapping(store));
  if (!Holds(snap, true, intent.targetMappingHash)) return Fail("经营会话索引与完成回执不一致");
  if (VUSK_TRY(readMarketingRevision(store)) != intent.newRevision) return Fail("经营数据修订与完成回执不一致");
  MarketingLaunchReceipt receipt{.accountKey = intent.accountKey,
                                 .operationId = intent.operationId,
                                 .kind = intent.kind,
                                 .reuse = intent.reuse,
                                 .topicId = intent.topicId,
                                 .topicTitle = intent.topicTitle,
                                 .intentHash = intent.intentHash,
                                 .revision = intent.newRevision,
                                 .completedAt = NowMillis()};
  // Computed last, after completedAt and the other fields are set, since it covers them.
  receipt.receiptHash = marketingLaunchReceiptHash(receipt);
  // The newest receipts are kept: at the cap the oldest go, so a launch is never refused for it.
  const size_t cap = ReceiptCap().load();
  while (!journal.receipts.empty() && journal.receipts.size() >= cap) journal.receipts.erase(journal.receipts.begin());
  // The receipt is added and the intent removed in a single save, so a crash leaves either the
  // intent to resume or the receipt, not both or neither. The receipt holds copies, because
  // `intent` refers into the journal and ends with the reset.
  journal.receipts.push_back(receipt);
  journal.active.reset();
  VUSK_TRY(saveMarketingLaunchJournal(store, journal));
  VUSK_TRY(verifyMarketingStore(store));
  return std::optional<MarketingLaunchReceipt>(receipt);
}

// Takes the lease itself. Code that already holds it, like launch, must call recoverUnderLease,
// because locking a shared_mutex twice on one thread is undefined behaviour.
Status MarketingLaunches::recover(const MarketingStore& store) {
  std::shared_lock lease(deps_.tabs.account().session.caseFolderGrantOpsMu());
  auto recovered = recoverUnderLease(store);
  return recovered.ok() ? Ok() : Status(recovered.error());
}

// Drops a receipt whose topic is no longer listed anywhere, so that its operation can run anew.
// False means that the topic is still listed or the receipt was already gone; the caller then must
// not make a new one.
Result<bool> MarketingLaunches::retireOrphanedReceipt(const MarketingStore& store, const MarketingLaunchReceipt& receipt) {
  auto current = [&] {
    // Compares the generation as well as the key, so signing out and in again to the same account
    // can be told from an unbroken session if the generation moved.
    auto snap = store.session->authenticatedAccountStorageSnapshot();
    return snap.ok() && snap->key == store.accountKey && snap->generation == store.authGeneration;
  };
  if (!current()) return Fail(kAccountChanged);
  auto registry = loadProjectsFileStrict();
  if (!registry.ok()) return errGlobalConversationUnavailable();
  if (containsDesktopString(registry->globalTopics, receipt.topicId)) return false;
  // Looks through the other accounts and the archived topics too: a topic that is merely archived
  // or owned elsewhere still exists and keeps its receipt.
  for (const auto& [owner, record] : registry->globalAccounts) {
    if (containsDesktopString(record.topics, receipt.topicId) ||
        containsDesktopString(record.archivedTopics, receipt.topicId)) {
      return false;
    }
  }
  // Asked again after the registry was read, since the account may have changed in between.
  if (!current()) return Fail(kAccountChanged);
  MarketingLaunchJournal journal = VUSK_TRY(loadMarketingLaunchJournal(store));
  bool removed = false;
  for (auto it = journal.receipts.begin(); it != journal.receipts.end(); ++it) {
    if (it->operationId != receipt.operationId) continue;
    // The same operation with another hash is not the receipt the caller examined, so it is left
    // alone.
    if (it->receiptHash != receipt.receiptHash) return Fail("经营会话启动日志发生并发变化");
    journal.receipts.erase(it);
    removed = true;
    break;
  }
  if (removed) VUSK_TRY(saveMarketingLaunchJournal(store, journal));
  return removed;
}

Result<json::Value> MarketingLaunches::launch(const MarketingStore& store, std::string_view kind_in, bool reuse,
                                              std::string_view operation_id) {
  const std::string kind(kind_in), op(operation_id);
  std::shared_lock lease(deps_.tabs.account().session.caseFolderGrantOpsMu());
  VUSK_TRY(verifyMarketingStore(store));
  // Finishes an earlier launch first. If that was this very operation, its receipt is found below
  // and its topic is opened instead of a new one.
  VUSK_TRY(recoverUnderLease(store));

  // Loaded after the recovery, which works on its own copy and may have turned an intent into a
  // receipt.
  MarketingLaunchJournal journal = VUSK_TRY(loadMarketingLaunchJournal(store));
  for (const MarketingLaunchReceipt& receipt : journal.receipts) {
    if (receipt.operationId != op) continue;
    // An operation ID stands for one account, kind and reuse setting. Using it again for something
    // else is an error, not a repeat.
    if (receipt.accountKey != store.accountKey || receipt.kind != kind || receipt.reuse != reuse) {
      return Fail("经营会话操作标识已绑定其他启动意图");
    }
    // The repeat of a finished launch: it opens the topic made the first time and writes no new
    // intent.
    if (accountTopic(store, receipt.topicId)) return openTab(store, receipt.topicId);
    if (!VUSK_TRY(retireOrphanedReceipt(store, receipt))) return Fail("经营会话回执对应的会话不可用，已停止重新创建");
    // The retired receipt is still in this copy and would make the next save fail as a duplicate.
    // Assigning also replaces the vector being looped over, so the loop has to end here.
    journal = VUSK_TRY(loadMarketingLaunchJournal(store));
    break;
  }

  const MappingSnapshot snap = VUSK_TRY(ReadMapping(store));
  MarketingLaunchIntent intent{.phase = "intent", .accountKey = store.accountKey, .operationId = op, .kind = kind,
                               .reuse = reuse};
  auto mapped = snap.topics.find(kind);
  // Without reuse a new topic is made even if the kind is mapped, and the mapping then moves to
  // it.
  if (reuse && mapped != snap.topics.end() && !TrimSpace(mapped->second).empty()) {
    // Stops instead of falling back to a new topic, because that would replace the mapping entry
    // for good.
    if (!accountTopic(store, mapped->second)) return Fail("经营会话索引指向不可访问会话，已停止自动替换");
    const TopicStringMap titles = loadTopicTitles("");
    const TopicInt64Map created = loadTopicCreatedAts("");
    auto title = titles.find(mapped->second);
    auto time = created.find(mapped->second);
    intent.topicId = mapped->second;
    intent.topicTitle = title == titles.end() ? "" : std::string(TrimSpace(title->second));
    intent.topicCreatedAt = time == created.end() ? 0 : time->second;
    // The intent needs a title and a creation time above zero, and recovery compares them with the
    // live topic later.
    if (intent.topicTitle.empty() || intent.topicCreatedAt < 1) return Fail("经营会话元数据不完整，已停止自动复用");
    intent.topicPreexisting = true;
  } else {
    // The ID is chosen before the topic exists and is stored with the intent, so a resumed launch
    // makes this same topic rather than another.
    intent.topicId = newTopicID();
    intent.topicTitle = marketingSessionKindTitle(kind);
    intent.topicCreatedAt = NowMillis();
  }
  intent.originalMappingExists = snap.exists;
  intent.originalMapping = snap.topics;
  intent.originalMappingHash = snap.hash;
  intent.targetMapping = snap.topics;
  intent.targetMapping[kind] = intent.topicId;
  intent.targetMappingHash = VUSK_TRY(marketingSessionTopicsHash(intent.targetMapping));
  auto revision = readMarketingRevision(store);
  // The maximum is refused up front, so that *revision + 1 cannot overflow below.
  if (!revision.ok() || *revision == std::numeric_limits<int64_t>::max()) return Fail("经营数据修订不可用于启动会话");
  intent.oldRevision = *revision;
  // The same rule as in validateMarketingLaunchIntent: reusing an unchanged mapping keeps the
  // revision, anything else raises it by one. If the two differ, the save below fails.
  intent.newRevision = snap.exists && snap.hash == intent.targetMappingHash ? *revision : *revision + 1;
  // Last, because it covers the revisions and both mapping hashes.
  intent.intentHash = marketingLaunchIntentHash(intent);
  journal.active = intent;
  // Nothing outside the journal has been changed up to here. Once this is saved, a crash at any
  // later step is picked up by the next recovery.
  VUSK_TRY(saveMarketingLaunchJournal(store, journal));
  if (PhaseHook()) PhaseHook()("intent");

  VUSK_TRY(verifyMarketingStore(store));
  const std::optional<MarketingLaunchReceipt> receipt = VUSK_TRY(recoverUnderLease(store));
  // The intent was saved a moment ago, so a recovery that finds none means the journal changed in
  // the meantime.
  if (!receipt) return Fail("经营会话启动事务损坏");
  if (intent.topicPreexisting) VUSK_TRY(verifyMarketingStore(store));
  return openTab(store, receipt->topicId);
}

}  // namespace vusk::desktop

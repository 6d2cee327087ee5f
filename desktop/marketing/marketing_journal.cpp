/*
 * Replaces one Markdown file of a store and raises the store's revision number as one change that
 * can be resumed after a crash. commitMarketingMutation checks that the file is still what the
 * caller saw, then writes a journal record holding the full new content, the file and the
 * revision, noting each stage before it goes on. recoverMarketingMutation reads that record back,
 * compares file and revision with the recorded old and new values, and does the steps that are
 * left. Both hold the caller's lease shared, and a commit refuses to start while a record is
 * pending.
 */
#include "desktop/marketing/marketing_journal.h"

#include <limits>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/fileutil/path.h"
#include "internal/store/base64.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kKinds[] = {"toggle_plan", "log_lead", "advance_lead"};
// FromJSON refuses any key outside this list, so a field added to ToJSON has to be added here too,
// or the journal just written reads back as damaged.
constexpr std::string_view kKeys[] = {"version",        "state",        "stage",        "operationId", "intentHash",
                                      "kind",           "accountKey",   "targetName",   "originalExists",
                                      "originalHash",   "targetHash",   "targetContent", "oldRevision", "newRevision"};

Error Fail(std::string_view text) { return Error::New(std::string(text)); }

std::function<void(std::string_view)>& StageHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

bool Hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    // The cast matters: isxdigit on a negative char, such as a UTF-8 byte where char is signed, is
    // undefined behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool KnownKind(std::string_view kind) {
  for (std::string_view k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

// Empty strings, false and zero revisions are left out, so an idle journal comes out as just its
// version and state. FromJSON gives the absent keys the same empty values back.
json::Value ToJSON(const MarketingMutationJournal& j) {
  json::Value v{{"version", j.version}, {"state", j.state}};
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) v[key] = value;
  };
  text("stage", j.stage);
  text("operationId", j.operationId);
  text("intentHash", j.intentHash);
  text("kind", j.kind);
  text("accountKey", j.accountKey);
  text("targetName", j.targetName);
  if (j.originalExists) v["originalExists"] = true;
  text("originalHash", j.originalHash);
  text("targetHash", j.targetHash);
  // The content goes in as Base64 because a JSON string must be text and the file's bytes are not
  // checked to be valid UTF-8.
  if (!j.targetContent.empty()) v["targetContent"] = store::Base64Encode(j.targetContent);
  if (j.oldRevision != 0) v["oldRevision"] = j.oldRevision;
  if (j.newRevision != 0) v["newRevision"] = j.newRevision;
  return v;
}

Result<MarketingMutationJournal> FromJSON(const json::Value& v) {
  const Error damaged = Fail("经营数据事务日志损坏");
  if (!v.is_object()) return damaged;
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool known = false;
    for (std::string_view k : kKeys) known = known || it.key() == k;
    if (!known) return damaged;
  }
  MarketingMutationJournal j;
  // The struct's defaults describe a valid idle journal. Clearing them first makes a record
  // without version or state fail validation instead of passing as idle.
  j.version = 0;
  j.state.clear();
  // An absent key is fine here and leaves the field as it was; a present key of another type fails
  // the whole record.
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = v.find(key);
    if (it == v.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, int64_t& out) -> bool {
    auto it = v.find(key);
    if (it == v.end()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  std::string content;
  bool ok = number("version", j.version) && text("state", j.state) && text("stage", j.stage) &&
            text("operationId", j.operationId) && text("intentHash", j.intentHash) && text("kind", j.kind) &&
            text("accountKey", j.accountKey) && text("targetName", j.targetName) && text("originalHash", j.originalHash) &&
            text("targetHash", j.targetHash) && text("targetContent", content) && number("oldRevision", j.oldRevision) &&
            number("newRevision", j.newRevision);
  if (auto it = v.find("originalExists"); it != v.end()) {
    ok = ok && it->is_boolean();
    if (it->is_boolean()) j.originalExists = it->get<bool>();
  }
  if (!ok) return damaged;
  if (!content.empty()) {
    auto decoded = store::Base64Decode(content);
    if (!decoded.ok()) return damaged;
    j.targetContent = std::move(decoded).value();
  }
  return j;
}

// The hook runs after the stage is on disk, so a process killed inside it leaves a journal that
// already names this stage.
Status WriteStage(const MarketingStore& store, MarketingMutationJournal& j, std::string_view stage) {
  j.stage = std::string(stage);
  VUSK_TRY(writeMarketingMutationJournal(store, j));
  if (StageHook()) StageHook()(stage);
  return Ok();
}

// Two writes on purpose: a crash between them leaves a pending record at revision_published, which
// recovery can still close. The default-constructed journal is the idle one and drops the stored
// content.
Status Finish(const MarketingStore& store, MarketingMutationJournal& j) {
  VUSK_TRY(WriteStage(store, j, "revision_published"));
  return writeMarketingMutationJournal(store, MarketingMutationJournal{});
}

}  // namespace

void setMarketingJournalStageHookForTesting(std::function<void(std::string_view)> hook) { StageHook() = std::move(hook); }

std::string marketingMutationDigest(std::string_view bytes) { return Sha256Hex(bytes); }

// Values go into a JSON array, not one joined string, so {"a","b"} and {"ab"} give different
// hashes.
std::string marketingMutationIntentHash(std::string_view kind, const std::vector<std::string>& values) {
  json::Value list = json::Value::array();
  for (const std::string& v : values) list.push_back(v);
  return marketingMutationDigest(json::Write(json::Value{{"kind", std::string(kind)}, {"values", list}}).value_or(""));
}

// Covers the fields that define the edit but not the stage, so the ID stays valid as the journal
// moves from prepared to revision_published. The content is covered through targetHash.
std::string marketingMutationOperationID(const MarketingMutationJournal& j) {
  const std::string parts[] = {j.accountKey,   j.kind,       j.intentHash,
                               j.targetName,   j.originalExists ? "true" : "false",
                               j.originalHash, j.targetHash, std::to_string(j.oldRevision),
                               std::to_string(j.newRevision)};
  std::string joined;
  // The NUL between parts keeps their borders: without it "ab","c" and "a","bc" would hash alike.
  for (size_t i = 0; i < std::size(parts); ++i) joined += (i ? std::string(1, '\0') : std::string()) + parts[i];
  return "marketing-op-" + marketingMutationDigest(joined);
}

Status validateMarketingMutationJournal(const MarketingMutationJournal& j) {
  const Error damaged = Fail("经营数据事务日志损坏");
  if (j.version != 1) return damaged;
  // Idle means that nothing else is set. A leftover field marks the record as damaged rather than
  // being ignored.
  if (j.state == "idle") {
    const bool empty = j.stage.empty() && j.operationId.empty() && j.intentHash.empty() && j.kind.empty() &&
                       j.accountKey.empty() && j.targetName.empty() && !j.originalExists && j.originalHash.empty() &&
                       j.targetHash.empty() && j.targetContent.empty() && j.oldRevision == 0 && j.newRevision == 0;
    return empty ? Ok() : Status(damaged);
  }
  if (j.state != "pending") return damaged;
  if (j.stage != "prepared" && j.stage != "main_published" && j.stage != "revision_published") return damaged;
  // The key is "acct_" followed by 64 hex digits, hence the substr(5).
  if (!j.accountKey.starts_with("acct_") || !Hex64(std::string_view(j.accountKey).substr(5))) return Fail("经营数据事务账号标识无效");
  if (!KnownKind(j.kind) || !Hex64(j.intentHash) || !Hex64(j.targetHash)) return Fail("经营数据事务意图无效");
  // toggle_plan goes with plan.md and the two lead kinds with ledger.md. log_lead on plan.md gives
  // false != true and is refused, and so is toggle_plan on ledger.md.
  if ((j.kind == "toggle_plan") != (j.targetName == "plan.md") || (j.targetName != "plan.md" && j.targetName != "ledger.md")) {
    return Fail("经营数据事务目标无效");
  }
  if (j.targetContent.size() > kMarketingFileLimit || marketingMutationDigest(j.targetContent) != j.targetHash) {
    return Fail("经营数据事务内容损坏");
  }
  // A file that existed needs a full hash; one that did not must have an empty one, which is what
  // commitMarketingMutation records.
  if (j.originalExists ? !Hex64(j.originalHash) : !j.originalHash.empty()) return Fail("经营数据事务原始哈希无效");
  // The maximum is ruled out before the addition, since oldRevision + 1 would overflow there. A
  // record with old 4 must have new 5.
  if (j.oldRevision < 0 || j.oldRevision == std::numeric_limits<int64_t>::max() || j.newRevision != j.oldRevision + 1) {
    return Fail("经营数据事务修订边界无效");
  }
  if (j.operationId != marketingMutationOperationID(j)) return Fail("经营数据事务操作标识无效");
  return Ok();
}

Result<std::pair<MarketingMutationJournal, bool>> readMarketingMutationJournal(const MarketingStore& store) {
  const auto [text, present] = VUSK_TRY(readMarketingFile(store, kMarketingJournalFile, kMarketingJournalLimit));
  if (!present) return std::pair{MarketingMutationJournal{}, false};
  auto parsed = json::ParseStrict(text, kMarketingJournalLimit);
  if (!parsed.ok()) return Fail("经营数据事务日志损坏");
  MarketingMutationJournal j = VUSK_TRY(FromJSON(*parsed));
  VUSK_TRY(validateMarketingMutationJournal(j));
  // The flag is false both for a missing file and for a stored idle journal, so callers need not
  // tell them apart.
  return std::pair{j, j.state == "pending"};
}

Status writeMarketingMutationJournal(const MarketingStore& store, const MarketingMutationJournal& j) {
  VUSK_TRY(validateMarketingMutationJournal(j));
  auto text = json::Write(ToJSON(j));
  // The reader applies the same limit, so a larger text would be written and then refused on the
  // next read. Base64 turns 3 content bytes into 4 characters, so the journal outgrows the file it
  // describes.
  if (!text.ok() || text->size() > kMarketingJournalLimit) return Fail("经营数据事务日志超出安全限制");
  return writeMarketingFileAtomic(store, kMarketingJournalFile, *text);
}

Status commitMarketingMutation(const MarketingStore& store, std::shared_mutex& lease, std::string_view kind,
                               std::string_view intent_hash, std::string_view target, bool original_exists,
                               std::string_view original, std::string_view updated) {
  const std::string name(target);
  // Base(name) != name turns away anything with a directory part, and "." and ".." are named
  // separately because they have none. Which file fits which kind is checked later, when the first
  // journal write validates the record.
  if (!KnownKind(kind) || !Hex64(intent_hash) || name.empty() || fileutil::Base(name) != name || name == "." ||
      name == ".." || updated.size() > kMarketingFileLimit) {
    return Fail("经营数据事务输入无效");
  }
  std::shared_lock held(lease);
  VUSK_TRY(verifyMarketingStore(store));
  const auto [current, pending] = VUSK_TRY(readMarketingMutationJournal(store));
  // Writing a new record now would overwrite the content of the unfinished edit, and nothing could
  // complete it any more.
  if (pending) return Fail("存在待恢复的经营数据事务");
  const auto [stored, exists] = VUSK_TRY(readMarketingFile(store, name, kMarketingFileLimit));
  const std::string expected = original_exists ? marketingMutationDigest(original) : "";
  // The caller built its update from `original`, so a file that has since changed, appeared or
  // gone stops the commit before anything is written.
  if (exists != original_exists || (exists && marketingMutationDigest(stored) != expected)) {
    return Fail("经营数据在提交前发生变化，请刷新后重试");
  }
  const int64_t revision = VUSK_TRY(readMarketingRevision(store));
  if (revision == std::numeric_limits<int64_t>::max()) return Fail("经营数据修订号已达安全上限");
  MarketingMutationJournal j{.version = 1,
                             .state = "pending",
                             .stage = "",
                             .operationId = "",
                             .intentHash = std::string(intent_hash),
                             .kind = std::string(kind),
                             .accountKey = store.accountKey,
                             .targetName = name,
                             .originalExists = original_exists,
                             .originalHash = expected,
                             .targetHash = marketingMutationDigest(updated),
                             .targetContent = std::string(updated),
                             .oldRevision = revision,
                             .newRevision = revision + 1};
  // Has to come after the other fields are filled in, because the ID hashes them.
  j.operationId = marketingMutationOperationID(j);
  // From here on the order carries the crash safety: the record with the new content is stored
  // before the file changes, and the file before the revision. Swapping two steps would leave
  // states that recovery refuses or cannot tell apart.
  VUSK_TRY(WriteStage(store, j, "prepared"));
  VUSK_TRY(writeMarketingFileAtomic(store, name, updated));
  VUSK_TRY(WriteStage(store, j, "main_published"));
  VUSK_TRY(writeMarketingRevision(store, j.newRevision));
  VUSK_TRY(Finish(store, j));
  return verifyMarketingStore(store);
}

Result<bool> recoverMarketingMutation(const MarketingStore& store, std::shared_mutex& lease, std::string_view intent_hash) {
  std::shared_lock held(lease);
  VUSK_TRY(verifyMarketingStore(store));
  auto [j, pending] = VUSK_TRY(readMarketingMutationJournal(store));
  if (!pending) return false;
  if (j.accountKey != store.accountKey) return Fail("品牌与案源经营账号已变化，请重试");
  const int64_t revision = VUSK_TRY(readMarketingRevision(store));
  const auto [stored, exists] = VUSK_TRY(readMarketingFile(store, j.targetName, kMarketingFileLimit));
  // A file that was missing and is still missing counts as unchanged.
  const bool old_matches = exists == j.originalExists && (!exists || marketingMutationDigest(stored) == j.originalHash);
  const bool new_matches = exists && marketingMutationDigest(stored) == j.targetHash;
  if (revision == j.oldRevision) {
    // revision_published is recorded after the revision is written, so that stage together with
    // the old revision contradicts itself.
    if (j.stage == "revision_published") return Fail("经营数据事务状态与修订不一致，已停止恢复");
    // The file may already be new although the stage says prepared, when the crash fell between
    // the two writes; it is then not written again. Otherwise it must still be the original, or
    // someone's later edit would be lost.
    if (!new_matches) {
      if (!old_matches) return Fail("经营数据在事务恢复期间发生变化，已停止覆盖");
      if (j.stage != "prepared") return Fail("经营数据事务阶段损坏，已停止恢复");
      VUSK_TRY(writeMarketingFileAtomic(store, j.targetName, j.targetContent));
    }
    VUSK_TRY(WriteStage(store, j, "main_published"));
    VUSK_TRY(writeMarketingRevision(store, j.newRevision));
  } else if (revision == j.newRevision) {
    // With old 4 and new 5, finding 5 here means the revision was written but perhaps not yet
    // recorded. The stage must then be main_published or later and the file must be the new one;
    // closing the journal is all that is left.
    if (j.stage == "prepared" || !new_matches) return Fail("经营数据事务修订与主文件不一致，已停止恢复");
  } else {
    return Fail("经营数据修订已发生冲突，已停止恢复");
  }
  VUSK_TRY(Finish(store, j));
  // False does not mean that nothing happened: another caller's pending edit may just have been
  // finished. An empty intent_hash asks for recovery without claiming the edit.
  const bool mine = !intent_hash.empty() && intent_hash == j.intentHash;
  VUSK_TRY(verifyMarketingStore(store));
  return mine;
}

}  // namespace vusk::desktop

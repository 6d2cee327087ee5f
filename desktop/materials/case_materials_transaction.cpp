// Import transactions: one private folder per imported file in ".import-staging" with its
// journal, the staging check that refuses imports while a leftover lies there, and the set of
// transactions this process runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "desktop/materials/case_materials.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// Guards the set below and the staging check that reads it. It is not recursive: the functions
// whose names end in Locked expect the caller to hold it, while the check, begin and release
// functions take it themselves and must not be called by a holder.
std::mutex caseMaterialStagingMu;
// Allocated once and not freed, so it outlives static destructors that might still release a
// transaction. Entries are absolute folder paths rather than bare ids, which keeps the
// transactions of different cases apart.
std::set<std::string>& activeCaseMaterialTransactions() {
  static auto* set = new std::set<std::string>();
  return *set;
}

const std::set<std::string, std::less<>> kStates = {"staging",   "extracting",         "committing",
                                                    "committed", "recovery_required",  "recovered_rolled_back",
                                                    "recovered_finalized"};

// Optional fields are written just when they hold something, so a new journal without a source
// identity has five keys: version, transactionId, state, sourceFile and updatedAt. A key added
// here must also be added to the lists in DecodeJournal, or the journal cannot be read back.
json::Value JournalJSON(const caseMaterialImportJournalRecord& j) {
  json::Value v = {{"version", j.version}, {"transactionId", j.transactionId}, {"state", j.state},
                   {"sourceFile", j.sourceFile}};
  if (!j.sourceSha256.empty()) v["sourceSha256"] = j.sourceSha256;
  if (!j.sourceIdentity.empty()) v["sourceIdentity"] = j.sourceIdentity;
  if (!j.stagedSource.empty()) v["stagedSource"] = j.stagedSource;
  if (!j.candidateFile.empty()) v["candidateFile"] = j.candidateFile;
  if (!j.artifacts.empty()) {
    json::Value rows = json::Value::array();
    for (const auto& a : j.artifacts) {
      rows.push_back({{"kind", a.kind}, {"relativePath", a.relativePath}, {"stagedFile", a.stagedFile},
                      {"sha256", a.sha256}, {"published", a.published}});
    }
    v["artifacts"] = rows;
  }
  if (!j.recoveryReason.empty()) v["recoveryReason"] = j.recoveryReason;
  v["updatedAt"] = j.updatedAt;
  return v;
}

// Checks shape alone: known keys and value types. Whether the values make sense is left to
// ValidateJournal, so a decoded record is not yet fit for use.
Result<caseMaterialImportJournalRecord> DecodeJournal(std::string_view text) {
  const json::Value v = VUSK_TRY(decodeCaseMaterialJSON(text, "journal 包含尾随数据"));
  VUSK_TRY(json::CheckKnownKeys(v, {"version", "transactionId", "state", "sourceFile", "sourceSha256", "sourceIdentity",
                                    "stagedSource", "candidateFile", "artifacts", "recoveryReason", "updatedAt"},
                                "journal"));
  caseMaterialImportJournalRecord j;
  // ValidateJournal refuses 0, so a journal that supplies no version cannot pass on the strength
  // of a default in the record.
  j.version = 0;
  VUSK_TRY(caseMaterialTakeInt(v, "version", j.version));
  for (auto [key, field] : {std::pair{"transactionId", &j.transactionId}, {"state", &j.state},
                            {"sourceFile", &j.sourceFile}, {"sourceSha256", &j.sourceSha256},
                            {"sourceIdentity", &j.sourceIdentity}, {"stagedSource", &j.stagedSource},
                            {"candidateFile", &j.candidateFile}, {"recoveryReason", &j.recoveryReason},
                            {"updatedAt", &j.updatedAt}}) {
    VUSK_TRY(caseMaterialTakeString(v, key, *field));
  }
  // A missing key and an explicit null both mean no artifacts; another type that is not an array
  // is an error.
  if (auto it = v.find("artifacts"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("json: artifacts must be an array");
    for (const json::Value& row : *it) {
      VUSK_TRY(json::CheckKnownKeys(row, {"kind", "relativePath", "stagedFile", "sha256", "published"}, "artifact"));
      caseMaterialJournalArtifact a;
      VUSK_TRY(caseMaterialTakeString(row, "kind", a.kind));
      VUSK_TRY(caseMaterialTakeString(row, "relativePath", a.relativePath));
      VUSK_TRY(caseMaterialTakeString(row, "stagedFile", a.stagedFile));
      VUSK_TRY(caseMaterialTakeString(row, "sha256", a.sha256));
      VUSK_TRY(caseMaterialTakeBool(row, "published", a.published));
      j.artifacts.push_back(std::move(a));
    }
  }
  return j;
}

// Kinds and paths must both be unique within one journal, so two "raw" rows fail even when their
// paths differ. The kind also decides the folder: the original lies under 原始材料, the three derived
// kinds under 解析结果.
Status ValidateArtifacts(const std::vector<caseMaterialJournalArtifact>& rows) {
  std::set<std::string> kinds, paths;
  for (const auto& a : rows) {
    if (!kinds.insert(a.kind).second || !paths.insert(a.relativePath).second || !caseMaterialHex(a.sha256, 64) ||
        !validCompletedCaseMaterialName(a.stagedFile)) {
      return Error::New("journal 产物字段无效");
    }
    if (a.kind == "raw") {
      if (!a.relativePath.starts_with("案件材料/原始材料/")) return Error::New("journal 原件路径无效");
    } else if (a.kind == "markdown" || a.kind == "semantic" || a.kind == "report") {
      if (!a.relativePath.starts_with("案件材料/解析结果/")) return Error::New("journal 派生产物路径无效");
    } else {
      return Error::New("journal 产物类型无效");
    }
    const std::string base = fileutil::Base(a.relativePath);
    // The prefix tests above would accept 案件材料/原始材料/../x.pdf, so the path must also equal its own
    // cleaned form. The last component then has to pass the same name check as a stored material.
    if (fileutil::CleanPath(a.relativePath) != a.relativePath || a.relativePath.find('\\') != std::string::npos ||
        a.relativePath.starts_with("../") || base == "." || !validCompletedCaseMaterialName(base)) {
      return Error::New("journal 产物路径无效");
    }
  }
  return Ok();
}

// Checks that hold for both versions come first; version 1 returns early, and what follows applies
// to version 2.
Status ValidateJournal(const caseMaterialImportJournalRecord& j) {
  if ((j.version != 1 && j.version != 2) || !validCaseMaterialTransactionID(j.transactionId) ||
      !validCaseMaterialFailureMetadata(j.sourceFile, 4096) || !validCaseMaterialFailureMetadata(j.candidateFile, 4096) ||
      !validCaseMaterialFailureMetadata(j.recoveryReason, 4096)) {
    return Error::New("journal 字段无效");
  }
  // The source name must be one that safeMaterialFileName leaves unchanged. The begin function
  // stores that function's output, whereas a journal holding 目录/文件.txt is refused because it would
  // be reduced to 文件.txt. Four artifacts is one of each kind ValidateArtifacts knows.
  if (j.sourceFile.empty() || safeMaterialFileName(j.sourceFile) != j.sourceFile ||
      (!j.candidateFile.empty() && !validCompletedCaseMaterialName(j.candidateFile)) || j.artifacts.size() > 4) {
    return Error::New("journal 文件标签无效");
  }
  if (!ParseRFC3339(TrimSpace(j.updatedAt)).ok()) return Error::New("journal 更新时间无效");
  if (!kStates.contains(j.state)) return Error::New("journal 状态无效");
  if (!j.sourceSha256.empty() && !caseMaterialHex(j.sourceSha256, 64)) return Error::New("journal 来源哈希无效");
  // A version 1 journal carrying a recovery field is refused rather than having the field ignored.
  if (j.version == 1) {
    if (!j.stagedSource.empty() || !j.sourceIdentity.empty() || !j.artifacts.empty() || !j.recoveryReason.empty()) {
      return Error::New("旧版 journal 包含未知恢复字段");
    }
    return Ok();
  }
  if (!j.stagedSource.empty() &&
      (!validCompletedCaseMaterialName(j.stagedSource) || fileutil::Base(j.stagedSource) != j.stagedSource)) {
    return Error::New("journal 暂存来源无效");
  }
  if (!j.sourceIdentity.empty() && !caseMaterialQuarantineName(j.sourceIdentity).ok()) {
    return Error::New("journal 来源标识无效");
  }
  return ValidateArtifacts(j.artifacts);
}

// The caller holds caseMaterialStagingMu. An entry that is not an active transaction ends the loop
// with an error whatever it turns out to be; the branches merely choose the message. Ok therefore
// means the folder was empty or held nothing but this process's running imports.
Status CheckStagingLocked(const caseMaterialStore& store) {
  VUSK_TRY(verifyPinnedDirectory(&store, store.staging, "导入暂存目录"));
  auto entries = readCaseMaterialRootDirectory(store.staging.root.get());
  if (!entries.ok()) return Error::Wrap("读取导入暂存目录", entries.error());
  for (const std::string& name : *entries) {
    // Lets several imports run side by side in one process. A folder left by an earlier process is
    // not in the set and falls through to the checks below.
    if (activeCaseMaterialTransactions().contains(store.staging.absolute + "/" + name)) continue;
    const std::string q = Quote(name);
    struct stat st {};
    // The link itself is examined, not its target, so a symlink with a well-formed txn- name is
    // still an unknown item, as is a plain file.
    if (!validCaseMaterialTransactionID(name) ||
        ::fstatat(store.staging.root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      return Error::New("导入暂存目录包含未知项目 " + q + "，已停止导入");
    }
    // O_NOFOLLOW and O_DIRECTORY repeat the test at the open itself, in case the entry was
    // exchanged after the fstatat.
    UniqueFd dir(::openat(store.staging.root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
      return Error::WithCause("导入记录 " + q + " 无法安全打开: " + fileutil::OsError("open", name, errno).Text(),
                              fileutil::OsError("open", name, errno));
    }
    auto journal = readCaseMaterialImportJournalRoot(dir.get());
    if (!journal.ok()) {
      return Error::WithCause("导入记录 " + q + " 已损坏，已停止导入: " + journal.error().Text(), journal.error());
    }
    // The state is not consulted: a readable journal blocks new imports even when it says
    // "committed", until the folder is gone. A journal whose id differs from its folder's name
    // gets the mismatch error instead of the recovery hint.
    if (journal->transactionId == name) {
      return Error::New("发现未完成的材料导入 " + q + "，请先处理材料页上的恢复提示");
    }
    return Error::New("导入记录 " + q + " 的标识不符");
  }
  return Ok();
}

// Both results are dropped so that the caller can return the failure that brought it here. If the
// removal fails, the folder stays behind unregistered and the next staging check reports it.
void CleanupBegun(caseMaterialStore& store, const std::string& id) {
  (void)removeCaseMaterialTreeAt(store.staging.root.get(), id);
  (void)syncCaseMaterialDirectory(store.staging.root.get(), "导入暂存", {});
}

}  // namespace

// ^txn-[0-9A-Za-z_-]{1,120}$
bool validCaseMaterialTransactionID(std::string_view name) {
  // The bounds are the four characters of "txn-" plus 1 to 120 more, giving 5 to 124. With neither
  // '/' nor '.' allowed, an accepted name is a single path component inside the staging folder.
  if (!name.starts_with("txn-") || name.size() < 5 || name.size() > 124) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  });
}

std::string caseMaterialJournalNow() { return FormatRFC3339Nano(std::chrono::system_clock::now()); }

Status checkCaseMaterialImportStagingStore(const caseMaterialStore& store) {
  std::lock_guard lock(caseMaterialStagingMu);
  return CheckStagingLocked(store);
}

// The mutex is held from the check to the registration. Otherwise a second import could find the
// new folder before it is in the active set and report it as a leftover.
Result<std::unique_ptr<caseMaterialTransaction>> beginCaseMaterialImportTransactionStore(
    caseMaterialStore& store, std::string_view file_name, std::string_view source_identity) {
  std::lock_guard lock(caseMaterialStagingMu);
  VUSK_TRY(store.hooks.authorize());
  VUSK_TRY(CheckStagingLocked(store));
  std::string id;
  bool made = false;
  // Only a name collision is worth another random id; other mkdir errors return at once.
  for (int attempt = 0; attempt < 16 && !made; ++attempt) {
    id = VUSK_TRY(randomCaseMaterialName("txn-"));
    if (::mkdirat(store.staging.root.get(), id.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return fileutil::OsError("mkdir", id, errno);
    }
  }
  if (!made) return Error::New("无法分配材料导入事务目录");
  if (Status s = syncCaseMaterialDirectory(store.staging.root.get(), "导入暂存", store.hooks); !s.ok()) {
    CleanupBegun(store, id);
    return std::move(s).error();
  }
  auto txn = std::make_unique<caseMaterialTransaction>();
  txn->root = UniqueFd(::openat(store.staging.root.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!txn->root.valid()) {
    // The error is built before the cleanup, whose own system calls may overwrite errno.
    Error e = fileutil::OsError("open", id, errno);
    CleanupBegun(store, id);
    return e;
  }
  txn->store = &store;
  txn->id = id;
  txn->absolute = store.staging.absolute + "/" + id;
  txn->journal = {.version = 2,
                  .transactionId = id,
                  .state = "staging",
                  .sourceFile = safeMaterialFileName(file_name),
                  .sourceIdentity = std::string(source_identity),
                  .updatedAt = caseMaterialJournalNow()};
  // The folder must have a valid journal before begin succeeds, since the staging check calls a
  // folder without a readable one damaged. On failure the handle is closed before the tree is
  // removed.
  if (Status s = writeCaseMaterialImportJournal(txn.get()); !s.ok()) {
    txn->root = UniqueFd();
    CleanupBegun(store, id);
    return std::move(s).error();
  }
  // Registered last, so none of the failures above has to take the path out of the set again.
  activeCaseMaterialTransactions().insert(txn->absolute);
  return txn;
}

// Past the null check, each path releases the transaction. If the hook or the authorization
// refuses, the folder is deliberately not deleted; once released, it counts as unfinished and
// blocks later imports.
Status finishCaseMaterialImportTransactionStore(caseMaterialTransaction* txn) {
  if (txn == nullptr || txn->store == nullptr) return Error::New("材料导入事务不可用");
  const caseMaterialImportHooks& hooks = txn->store->hooks;
  Status st = hooks.beforeTransactionFinish ? hooks.beforeTransactionFinish(txn->id) : Ok();
  if (st.ok()) st = hooks.authorize();
  if (!st.ok()) {
    releaseCaseMaterialImportTransaction(txn);
    return st;
  }
  txn->root = UniqueFd();
  st = removeCaseMaterialTreeAt(txn->store->staging.root.get(), txn->id);
  if (st.ok()) st = syncCaseMaterialDirectory(txn->store->staging.root.get(), "导入暂存", hooks);
  // Released after the removal, so a concurrent staging check skips the half-deleted folder. If
  // the removal failed, the remains become visible to the next check from here on.
  releaseCaseMaterialImportTransaction(txn);
  return st;
}

// For callers that must keep the set unchanged across several of the Locked functions below; the
// lock lasts as long as the returned object.
std::unique_lock<std::mutex> lockCaseMaterialStaging() { return std::unique_lock(caseMaterialStagingMu); }

bool caseMaterialTransactionActiveLocked(const std::string& absolute) {
  return activeCaseMaterialTransactions().contains(absolute);
}

// Does not say whether the path was already there. A caller that needs to know asks
// caseMaterialTransactionActiveLocked first, under the same lock.
void claimCaseMaterialTransactionLocked(const std::string& absolute) { activeCaseMaterialTransactions().insert(absolute); }

void releaseCaseMaterialTransactionLocked(const std::string& absolute) { activeCaseMaterialTransactions().erase(absolute); }

// Accepts null, and a second call for the same transaction changes nothing, because erasing an
// absent path is a no-op.
void releaseCaseMaterialImportTransaction(caseMaterialTransaction* txn) {
  if (txn == nullptr) return;
  std::lock_guard lock(caseMaterialStagingMu);
  releaseCaseMaterialTransactionLocked(txn->absolute);
}

// Compares device and inode of the folder now found under the transaction's name with those of the
// handle held since it began. If the folder was renamed and another created in its place, the name
// still resolves but the inode differs, and the work stops.
Status verifyCaseMaterialTransactionPath(const caseMaterialTransaction* txn) {
  if (txn == nullptr || txn->store == nullptr || !txn->root.valid()) return Error::New("材料导入事务句柄不可用");
  VUSK_TRY(verifyPinnedDirectory(txn->store, txn->store->staging, "导入暂存目录"));
  struct stat by_name {}, held {};
  const bool named = ::fstatat(txn->store->staging.root.get(), txn->id.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0;
  UniqueFd self(::openat(txn->root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.valid()) return fileutil::OsError("open", txn->id, errno);
  if (!named || ::fstat(self.get(), &held) != 0 || !S_ISDIR(by_name.st_mode) || by_name.st_dev != held.st_dev ||
      by_name.st_ino != held.st_ino) {
    return Error::New("材料导入事务目录已被替换");
  }
  return Ok();
}

// Writes the whole record from txn->journal, not a change to it. updatedAt goes out as it stands;
// it is not refreshed here.
Status writeCaseMaterialImportJournal(caseMaterialTransaction* txn) {
  if (txn == nullptr || txn->store == nullptr || !txn->root.valid()) return Error::New("材料导入事务句柄不可用");
  return writeCaseMaterialJSONAtomicRoot(txn->root.get(), "journal.json", JournalJSON(txn->journal),
                                         kMaxCaseMaterialJournalBytes, "导入事务", txn->store->hooks);
}

// Size limit, shape and values are checked in that order. The folder's name is unknown here, so
// matching it against transactionId is left to the caller, as CheckStagingLocked does.
Result<caseMaterialImportJournalRecord> readCaseMaterialImportJournalRoot(int dir) {
  const std::string text = VUSK_TRY(readCaseMaterialRootFile(dir, "journal.json", kMaxCaseMaterialJournalBytes));
  caseMaterialImportJournalRecord j = VUSK_TRY(DecodeJournal(text));
  VUSK_TRY(ValidateJournal(j));
  return j;
}

}  // namespace vusk::desktop

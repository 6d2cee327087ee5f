// Recovery of unfinished imports: a leftover transaction folder in ".import-staging" is judged
// from evidence on disk (its staged source, its four journal rows against the published files,
// the completed material's manifest) and acted on only at the lawyer's explicit request:
// finalize a fully published material, or roll back what was published and queue the
// quarantined source for a retry. Each finished action leaves a receipt in ".import-recovery",
// so a repeated request is answered from it; anything whose ownership cannot be proven stays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "desktop/materials/case_materials.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

constexpr uint64_t kMaxReceiptBytes = 16384;

// What the disk shows of a transaction's four rows. The journal holds every row's digest before
// any file is placed, and placing is exclusive and whole (a temporary file linked under its
// name), so a file at a row's place with the recorded bytes is this transaction's, noted or not.
struct caseMaterialRecoveryEvidence {
  bool allPublished = false;  // every row's file is in place with its recorded bytes
  bool consistent = false;    // no row's place holds bytes this transaction did not write
  bool sourceVerified = false;
  std::vector<bool> ours;     // per journal row: its file is in place and ours
};

struct caseMaterialRecoveryReceipt {
  int64_t version = 0;
  std::string transactionId, action, outcome, failureId, recoveredAt;
};

std::string safeRecoveryTransactionID(const std::string& name) {
  if (validCaseMaterialTransactionID(name)) return name;
  return "invalid-" + Sha256Hex(name).substr(0, 8);
}

// Whether the file exists and carries `sha256`; a failure other than "does not exist" is an error.
struct fileMatch {
  bool exists = false, matches = false;
};
Result<fileMatch> caseMaterialRootFileMatches(int dir, const std::string& name, uint64_t max,
                                              const std::string& sha256) {
  auto opened = openCaseMaterialRegularFile(dir, name, max, true);
  if (!opened.ok()) {
    if (fileutil::ErrnoOf(opened.error()) == ENOENT) return fileMatch{};
    return std::move(opened).error();
  }
  const std::string digest = VUSK_TRY(hashCaseMaterialFile(opened->fd.get(), max));
  return fileMatch{true, digest == ToLowerASCII(sha256)};
}

uint64_t ArtifactLimit(const std::string& kind) {
  if (kind == "markdown") return kMaxCaseMaterialMarkdownBytes;
  if (kind == "report") return kMaxCaseMaterialReportBytes;
  if (kind == "semantic") return kMaxCaseMaterialSemanticBytes;
  return kMaxCaseMaterialSourceBytes;
}

caseMaterialRecoveryEvidence inspectCaseMaterialRecoveryEvidence(const Context& ctx, const caseMaterialTransaction& txn) {
  const caseMaterialImportJournalRecord& j = txn.journal;
  caseMaterialRecoveryEvidence e;
  if (j.version != 2) return e;
  if (!j.stagedSource.empty() && caseMaterialHex(j.sourceSha256, 64)) {
    auto staged = caseMaterialRootFileMatches(txn.root.get(), j.stagedSource, kMaxCaseMaterialSourceBytes, j.sourceSha256);
    e.sourceVerified = staged.ok() && staged->matches;
  }
  if (j.artifacts.empty()) {
    e.consistent = true;
    return e;
  }
  if (j.artifacts.size() != 4) return {};
  std::set<std::string> kinds;
  e.consistent = true;
  e.allPublished = true;
  for (const caseMaterialJournalArtifact& row : j.artifacts) {
    kinds.insert(row.kind);
    auto target = caseMaterialArtifactDestination(*txn.store, row);
    if (!target.ok()) return {};
    auto match = caseMaterialRootFileMatches(target->dir, target->name, ArtifactLimit(row.kind), row.sha256);
    if (!match.ok()) return {};
    // Other bytes under a row's name are someone else's: nothing may touch them.
    if (match->exists && !match->matches) e.consistent = false;
    const bool ours = match->exists && match->matches;
    e.ours.push_back(ours);
    if (!ours) e.allPublished = false;
  }
  if (kinds != std::set<std::string>{"raw", "markdown", "report", "semantic"}) e.consistent = false;
  if (!e.consistent) {
    e.allPublished = false;
    return e;
  }
  // A whole material is also one the listing accepts: the semantic record's manifest names this
  // transaction and binds the other three files' digests.
  if (e.allPublished) {
    auto manifest = completedCaseMaterialTransaction(ctx, txn.store->casePath, j.candidateFile);
    if (!manifest.ok() || *manifest != j.transactionId) e.allPublished = false;
  }
  return e;
}

// Killed while the source was still being copied in: the journal says "staging" and holds no
// digest, no staged source and no rows, so nothing outside the folder was ever written.
bool StagingOnly(const caseMaterialImportJournalRecord& j) {
  return j.version == 2 && j.state == "staging" && j.sourceSha256.empty() && j.stagedSource.empty() &&
         j.candidateFile.empty() && j.artifacts.empty();
}

// Killed before its journal was first in place: a folder of ours holding nothing, or only the
// journal's own unfinished temporary file.
bool BeganOnly(const caseMaterialStore& store, const std::string& id) {
  struct stat st {};
  if (!validCaseMaterialTransactionID(id) || ::fstatat(store.staging.root.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return false;
  }
  UniqueFd dir(::openat(store.staging.root.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return false;
  auto names = readCaseMaterialRootDirectory(dir.get());
  return names.ok() && std::all_of(names->begin(), names->end(), [](const std::string& n) {
           return n.starts_with(kCaseMaterialTempPrefix);
         });
}

constexpr char kInterruptedCopy[] = "导入在复制文件时中断，没有留下任何材料，可清除后重新选择该文件";
constexpr char kInterruptedRead[] = "导入在读取材料内容时中断，尚未写入任何材料，可撤回并把材料加入失败列表后重试";

Result<std::unique_ptr<caseMaterialTransaction>> openCaseMaterialRecoveryTransaction(caseMaterialStore& store,
                                                                                     const std::string& id) {
  if (!validCaseMaterialTransactionID(id)) return Error::New("材料恢复事务标识无效");
  struct stat st {};
  if (::fstatat(store.staging.root.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fileutil::OsError("stat", id, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error::New("材料恢复事务不是安全目录");
  auto txn = std::make_unique<caseMaterialTransaction>();
  txn->root = UniqueFd(::openat(store.staging.root.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!txn->root.valid()) return fileutil::OsError("open", id, errno);
  txn->journal = VUSK_TRY(readCaseMaterialImportJournalRoot(txn->root.get()));
  if (txn->journal.transactionId != id) return Error::New("材料恢复事务标识不匹配");
  txn->store = &store;
  txn->id = id;
  txn->absolute = store.staging.absolute + "/" + id;
  return txn;
}

Result<std::optional<caseMaterialRecoveryReceipt>> readCaseMaterialRecoveryReceipt(const caseMaterialStore& store,
                                                                                   const std::string& id) {
  auto text = readCaseMaterialRootFile(store.recovery.root.get(), id + ".json", kMaxReceiptBytes);
  if (!text.ok()) {
    if (fileutil::ErrnoOf(text.error()) == ENOENT) return std::optional<caseMaterialRecoveryReceipt>();
    return Error::New("材料恢复回执损坏");
  }
  auto decoded = decodeCaseMaterialJSON(*text, "材料恢复回执字段无效");
  if (!decoded.ok()) {
    if (decoded.error().Text() == "材料恢复回执字段无效") return std::move(decoded).error();
    return Error::New("材料恢复回执损坏");
  }
  caseMaterialRecoveryReceipt r;
  if (!decoded->is_object() ||
      !json::CheckKnownKeys(*decoded, {"version", "transactionId", "action", "outcome", "failureId", "recoveredAt"},
                            "receipt")
           .ok() ||
      !caseMaterialTakeInt(*decoded, "version", r.version).ok() ||
      !caseMaterialTakeString(*decoded, "transactionId", r.transactionId).ok() ||
      !caseMaterialTakeString(*decoded, "action", r.action).ok() ||
      !caseMaterialTakeString(*decoded, "outcome", r.outcome).ok() ||
      !caseMaterialTakeString(*decoded, "failureId", r.failureId).ok() ||
      !caseMaterialTakeString(*decoded, "recoveredAt", r.recoveredAt).ok()) {
    return Error::New("材料恢复回执损坏");
  }
  static const std::set<std::string, std::less<>> kActions = {"finalize", "rollback", "quarantine"};
  if (r.version != 1 || r.transactionId != id || !kActions.contains(r.action) ||
      (r.outcome != "finalized" && r.outcome != "rolled_back" && r.outcome != "discarded")) {
    return Error::New("材料恢复回执字段无效");
  }
  if ((r.outcome != "rolled_back" && !r.failureId.empty()) ||
      (r.outcome == "rolled_back" && !caseMaterialHex(r.failureId, 16))) {
    return Error::New("材料恢复回执失败标识无效");
  }
  if (!ParseRFC3339(r.recoveredAt).ok()) return Error::New("材料恢复回执时间无效");
  return std::optional(r);
}

Status writeCaseMaterialRecoveryReceipt(const caseMaterialStore& store, const caseMaterialRecoveryReceipt& r) {
  VUSK_TRY(verifyPinnedDirectory(&store, store.recovery, "恢复回执目录"));
  json::Value v = {{"version", 1}, {"transactionId", r.transactionId}, {"action", r.action}, {"outcome", r.outcome}};
  if (!r.failureId.empty()) v["failureId"] = r.failureId;
  v["recoveredAt"] = caseMaterialJournalNow();
  return writeCaseMaterialJSONAtomicRoot(store.recovery.root.get(), r.transactionId + ".json", v, kMaxReceiptBytes,
                                         "恢复回执", store.hooks);
}

Status WriteJournalState(caseMaterialTransaction* txn, const char* state, const char* reason) {
  txn->journal.state = state;
  txn->journal.recoveryReason = reason;
  txn->journal.updatedAt = caseMaterialJournalNow();
  return writeCaseMaterialImportJournal(txn);
}

// Removes an interrupted copy's folder, which the caller has claimed; the claim goes with it.
Status DiscardFolder(caseMaterialStore& store, const std::string& id) {
  const std::string absolute = store.staging.absolute + "/" + id;
  Status st = store.hooks.authorize();
  if (st.ok()) st = removeCaseMaterialTreeAt(store.staging.root.get(), id);
  if (st.ok()) st = syncCaseMaterialDirectory(store.staging.root.get(), "导入暂存", store.hooks);
  auto lock = lockCaseMaterialStaging();
  releaseCaseMaterialTransactionLocked(absolute);
  return st;
}

// The interrupted copy goes whole; its receipt first, so a repeated request can finish it. A
// retry's failure entry and quarantine copy stay as they were.
Result<CaseMaterialImportRecoveryResult> Discard(caseMaterialStore& store, const std::string& id, const std::string& action,
                                                 bool retried) {
  if (Status s = writeCaseMaterialRecoveryReceipt(store, {1, id, action, "discarded", "", ""}); !s.ok()) {
    return Error::Wrap("保存材料恢复回执", s.error());
  }
  if (!DiscardFolder(store, id).ok()) return Error::New("中断的导入已记录为清除，但暂存尚待再次清理");
  return CaseMaterialImportRecoveryResult{
      id, "discarded", "", retried ? "已清除中断的导入，该材料仍在失败列表中，可再次重试" : "已清除中断的导入，请重新选择该文件"};
}

// A receipt exists: the action is done; only a leftover folder may still need to go.
Result<CaseMaterialImportRecoveryResult> AnswerFromReceipt(caseMaterialStore& store, const std::string& id,
                                                           const std::string& action,
                                                           const caseMaterialRecoveryReceipt& receipt) {
  if (receipt.action != action && !(receipt.action == "rollback" && action == "quarantine")) {
    return Error::New("这次导入已用另一种方式恢复");
  }
  CaseMaterialImportRecoveryResult out{id, receipt.outcome, receipt.failureId, "这项恢复已经完成"};
  struct stat st {};
  if (::fstatat(store.staging.root.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Error::New("恢复已记录，但无法检查残留的导入暂存");
    VUSK_TRY(store.hooks.authorize());
    return out;
  }
  auto lock = lockCaseMaterialStaging();
  if (caseMaterialTransactionActiveLocked(store.staging.absolute + "/" + id)) {
    return Error::New("恢复回执存在，但残留 staging 无法安全确认");
  }
  if (receipt.outcome == "discarded") {
    auto txn = openCaseMaterialRecoveryTransaction(store, id);
    if (txn.ok() ? !StagingOnly((*txn)->journal) : !BeganOnly(store, id)) {
      return Error::New("恢复回执存在，但残留的导入暂存无法安全确认");
    }
    claimCaseMaterialTransactionLocked(store.staging.absolute + "/" + id);
    lock.unlock();
    if (!DiscardFolder(store, id).ok()) return Error::New("恢复已完成，但残留的导入暂存仍未清理");
    return out;
  }
  auto txn = openCaseMaterialRecoveryTransaction(store, id);
  const char* fits = receipt.outcome == "finalized" ? "committed" : "recovered_rolled_back";
  if (!txn.ok() || (*txn)->journal.state != fits) return Error::New("恢复回执存在，但残留的导入暂存无法安全确认");
  claimCaseMaterialTransactionLocked((*txn)->absolute);
  lock.unlock();
  if (!finishCaseMaterialImportTransactionStore(txn->get()).ok()) return Error::New("恢复已完成，但残留的导入暂存仍未清理");
  return out;
}

Result<CaseMaterialImportRecoveryResult> Finalize(caseMaterialTransaction* txn, const caseMaterialRecoveryEvidence& e) {
  caseMaterialStore& store = *txn->store;
  if (!e.allPublished || !e.consistent) return Error::New("这次导入的文件不完整或与记录不符，不能完成导入");
  for (caseMaterialJournalArtifact& row : txn->journal.artifacts) row.published = true;
  removeCaseMaterialPlacingLeftovers(*txn);
  if (Status s = WriteJournalState(txn, "committed", ""); !s.ok()) return Error::Wrap("记录完成导入", s.error());
  if (Status s = writeCaseMaterialRecoveryReceipt(store, {1, txn->id, "finalize", "finalized", "", ""}); !s.ok()) {
    return Error::Wrap("保存材料恢复回执", s.error());
  }
  if (!finishCaseMaterialImportTransactionStore(txn).ok()) return Error::New("材料已完成导入，但暂存文件尚未清理，请再次点击恢复");
  // The finalized material belongs in the case's records at once, as after a rollback.
  if (!rebuildCaseMaterialRecords(store.casePath, store.hooks).ok()) return Error::New("材料已最终化，但案件索引刷新失败");
  return CaseMaterialImportRecoveryResult{txn->id, "finalized", "", "材料已完成导入"};
}

Result<CaseMaterialImportRecoveryResult> RollBack(caseMaterialTransaction* txn, const std::string& action,
                                                  const caseMaterialRecoveryEvidence& e) {
  caseMaterialStore& store = *txn->store;
  const bool any_placed = std::any_of(e.ours.begin(), e.ours.end(), [](bool b) { return b; });
  if (!e.consistent || !e.sourceVerified || (action == "quarantine" && any_placed)) {
    return Error::New("无法确认这些文件属于本次导入，未做任何改动");
  }
  // Every file in place with its recorded bytes goes, noted or not; a noted one already gone
  // (killed while a rollback removed it) needs nothing more.
  for (size_t i = 0; i < txn->journal.artifacts.size() && i < e.ours.size(); ++i) {
    txn->journal.artifacts[i].published = e.ours[i];
  }
  removeCaseMaterialPlacingLeftovers(*txn);
  if (Status s = rollbackCaseMaterialJournalArtifacts(txn); !s.ok()) {
    (void)WriteJournalState(txn, "recovery_required", "显式恢复仍未能完整回滚");
    return Error::Wrap("回滚材料事务", s.error());
  }
  if (Status s = WriteJournalState(txn, "recovery_required", "产物已回滚，待完成隔离与失败队列记录"); !s.ok()) {
    return Error::Wrap("记录产物回滚边界", s.error());
  }
  auto q = quarantineCaseMaterialSourceFromTransaction(txn, txn->journal.sourceSha256, txn->journal.sourceFile);
  if (!q.ok()) return Error::Wrap("隔离待恢复来源", q.error());
  CaseMaterialImportResult failure;
  failure.ID = caseMaterialFailureID(q->relative);
  failure.FileName = safeMaterialFileName(txn->journal.sourceFile);
  failure.RawRelativePath = q->relative;
  failure.RawPath = q->absolute;
  failure.Status = "failed";
  failure.ErrorCode = "recovered_interrupted_import";
  failure.Error = "材料导入曾异常中断，已撤回，可重试";
  if (Status s = persistCaseMaterialImportResultWithHooks(store.parsed.absolute, store.hooks, failure); !s.ok()) {
    return Error::Wrap("记录恢复后的失败队列", s.error());
  }
  if (Status s = WriteJournalState(txn, "recovered_rolled_back", ""); !s.ok()) {
    return Error::Wrap("记录撤回完成", s.error());
  }
  if (Status s = writeCaseMaterialRecoveryReceipt(store, {1, txn->id, action, "rolled_back", failure.ID, ""}); !s.ok()) {
    return Error::Wrap("保存材料恢复回执", s.error());
  }
  if (!finishCaseMaterialImportTransactionStore(txn).ok()) return Error::New("导入已撤回，但暂存文件尚未清理，请再次点击恢复");
  if (!rebuildCaseMaterialRecords(store.casePath, store.hooks).ok()) return Error::New("材料已回滚，但案件索引刷新失败");
  return CaseMaterialImportRecoveryResult{txn->id, "rolled_back", failure.ID, "已撤回中断的导入，材料已加入失败列表，可重试"};
}

}  // namespace

json::Value caseMaterialImportRecoveryJSON(const CaseMaterialImportRecovery& item) {
  json::Value v = {{"transactionId", item.transactionId}, {"state", item.state}};
  if (!item.sourceLabel.empty()) v["sourceLabel"] = item.sourceLabel;
  v["recommendedAction"] = item.recommendedAction;
  v["message"] = item.message;
  return v;
}

json::Value caseMaterialImportRecoveryResultJSON(const CaseMaterialImportRecoveryResult& result) {
  json::Value v = {{"transactionId", result.transactionId}, {"outcome", result.outcome}};
  if (!result.failureId.empty()) v["failureId"] = result.failureId;
  v["message"] = result.message;
  return v;
}

Result<std::vector<CaseMaterialImportRecovery>> inspectCaseMaterialImportRecoveryStore(const Context& ctx,
                                                                                       caseMaterialStore& store) {
  auto lock = lockCaseMaterialStaging();
  VUSK_TRY(verifyPinnedDirectory(&store, store.staging, "导入暂存目录"));
  const std::vector<std::string> entries = VUSK_TRY(readCaseMaterialRootDirectory(store.staging.root.get()));
  std::vector<CaseMaterialImportRecovery> out;
  for (const std::string& name : entries) {
    if (auto err = ctx.Err()) return *err;
    if (caseMaterialTransactionActiveLocked(store.staging.absolute + "/" + name)) continue;
    auto txn = openCaseMaterialRecoveryTransaction(store, name);
    if (!txn.ok()) {
      if (BeganOnly(store, name)) {
        out.push_back({name, "staging", "", "rollback", kInterruptedCopy});
      } else {
        out.push_back({safeRecoveryTransactionID(name), "corrupt", "", "blocked", "导入记录已损坏或来历不明，需要人工检查"});
      }
      continue;
    }
    const caseMaterialImportJournalRecord& j = (*txn)->journal;
    CaseMaterialImportRecovery item{j.transactionId, j.state, safeMaterialFileName(j.sourceFile), "blocked",
                                    "无法确认这次导入留下的文件，需要人工检查"};
    if (StagingOnly(j)) {
      item.recommendedAction = "rollback";
      item.message = kInterruptedCopy;
    } else if (j.version == 2) {
      const caseMaterialRecoveryEvidence e = inspectCaseMaterialRecoveryEvidence(ctx, **txn);
      if (e.allPublished && e.consistent) {
        item.recommendedAction = "finalize";
        item.message = "这份材料的全部文件已写好并核对无误，可完成导入";
      } else if (e.consistent && e.sourceVerified) {
        item.recommendedAction = "rollback";
        // Until the journal holds the rows, nothing was written into the case's folders.
        item.message = j.artifacts.empty() ? kInterruptedRead
                                           : "导入在写入文件时中断，已核对本次写入的文件，可撤回它们并把材料加入失败列表";
      }
    }
    out.push_back(std::move(item));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.transactionId < b.transactionId; });
  return out;
}

Result<CaseMaterialImportRecoveryResult> recoverCaseMaterialImportStore(const Context& ctx, caseMaterialStore& store,
                                                                        std::string_view transaction_id,
                                                                        std::string_view action_text) {
  const std::string id(TrimSpace(transaction_id)), action(TrimSpace(action_text));
  if (!validCaseMaterialTransactionID(id) || (action != "finalize" && action != "rollback" && action != "quarantine")) {
    return Error::New("材料恢复请求无效");
  }
  const std::optional<caseMaterialRecoveryReceipt> receipt = VUSK_TRY(readCaseMaterialRecoveryReceipt(store, id));
  if (receipt) return AnswerFromReceipt(store, id, action, *receipt);
  std::unique_ptr<caseMaterialTransaction> txn;
  {
    auto lock = lockCaseMaterialStaging();
    if (caseMaterialTransactionActiveLocked(store.staging.absolute + "/" + id)) {
      return Error::New("这次导入仍在进行，不能恢复");
    }
    auto opened = openCaseMaterialRecoveryTransaction(store, id);
    const bool began_only = !opened.ok() && BeganOnly(store, id);
    if (began_only || (opened.ok() && StagingOnly((*opened)->journal))) {
      if (action == "finalize") return Error::New("导入在复制文件时中断，没有可完成的材料");
      const bool retried = opened.ok() && !(*opened)->journal.sourceIdentity.empty();
      claimCaseMaterialTransactionLocked(store.staging.absolute + "/" + id);
      if (opened.ok()) (*opened)->root = UniqueFd();
      lock.unlock();
      return Discard(store, id, action, retried);
    }
    if (!opened.ok()) return Error::New("这次导入的记录不存在或已损坏");
    txn = std::move(*opened);
    claimCaseMaterialTransactionLocked(txn->absolute);
  }
  // The claim goes and the folder handle closes on every way out; finishing releases it too.
  struct release {
    caseMaterialTransaction* txn;
    ~release() {
      txn->root = UniqueFd();
      releaseCaseMaterialImportTransaction(txn);
    }
  } guard{txn.get()};
  if (txn->journal.version == 1) return Error::New("旧版程序留下的导入记录无法自动处理，需要人工检查");
  const caseMaterialRecoveryEvidence e = inspectCaseMaterialRecoveryEvidence(ctx, *txn);
  if (action == "finalize") return Finalize(txn.get(), e);
  return RollBack(txn.get(), action, e);
}

}  // namespace vusk::desktop

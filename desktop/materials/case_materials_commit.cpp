// The commit of a staged import: the published name, the derived files bound to the raw copy by
// the commit manifest, publication by exclusive creation journalled row by row; the rollback of
// a partial publication; and the content-addressed quarantine of a failed import's source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "desktop/materials/case_materials.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

using destination = caseMaterialArtifactTarget;

}  // namespace

// Turns a journal row into a folder descriptor, a file name and a label for messages. The folder
// part of the path must equal the store folder that belongs to the row's kind, so a "raw" row that
// points into the parsed folder is refused. Publishing, rollback and leftover cleanup all resolve
// their targets here, which keeps them to the same two folders. The descriptor is borrowed from
// the store: it must not be closed and must not outlive it.
Result<caseMaterialArtifactTarget> caseMaterialArtifactDestination(const caseMaterialStore& store,
                                                                   const caseMaterialJournalArtifact& row) {
  destination d;
  d.name = fileutil::Base(row.relativePath);
  if (!validCompletedCaseMaterialName(d.name)) return Error::New("材料产物名称无效");
  const std::string folder = fileutil::Dir(row.relativePath);
  if (row.kind == "raw") {
    if (folder != store.raw.relative) return Error::New("原件产物路径无效");
    d.dir = store.raw.root.get();
    d.label = "原始材料";
  } else if (row.kind == "markdown" || row.kind == "semantic" || row.kind == "report") {
    if (folder != store.parsed.relative) return Error::New("解析产物路径无效");
    d.dir = store.parsed.root.get();
    d.label = "解析结果";
  } else {
    return Error::New("材料产物类型无效");
  }
  return d;
}

namespace {

// Puts the attempt number between stem and extension: "合同", 2 and ".pdf" give "合同-2.pdf". The
// first attempt uses the label itself and does not come here.
std::string Formatted(std::string_view stem, int attempt, std::string_view ext) {
  return std::string(stem) + "-" + std::to_string(attempt) + std::string(ext);
}

// Publishes one row: the staged file copied exclusively to its destination.
Status PublishRow(const Context& ctx, caseMaterialTransaction* txn, const caseMaterialJournalArtifact& row) {
  if (auto err = ctx.Err()) return *err;
  // Both checks run again for each row instead of once per commit, because file copies and journal
  // writes lie between two rows and the folders may change in that time.
  VUSK_TRY(verifyImportDirectories(*txn->store));
  VUSK_TRY(verifyCaseMaterialTransactionPath(txn));
  openedCaseMaterialFile staged =
      VUSK_TRY(openCaseMaterialRegularFile(txn->root.get(), row.stagedFile, kMaxCaseMaterialSourceBytes, true));
  const destination d = VUSK_TRY(caseMaterialArtifactDestination(*txn->store, row));
  return placeCaseMaterialFileWholeRoot(staged.fd.get(), d.dir, d.name, caseMaterialPlacingTemp(*txn, row), d.label,
                                        txn->store->hooks);
}

// Separates a name lost to another writer, which the commit answers with the next number, from the
// failures that end it. This works only while the errno survives in the error that PublishRow
// returns.
bool AlreadyExists(const Error& e) { return fileutil::ErrnoOf(e) == EEXIST; }

// Whether one of a candidate's destinations is already there (any entry, links not followed), so
// that nothing is staged and journalled for a name whose exclusive creation could only fail.
bool NameTaken(const caseMaterialStore& store, std::initializer_list<caseMaterialJournalArtifact> rows) {
  for (const caseMaterialJournalArtifact& row : rows) {
    auto d = caseMaterialArtifactDestination(store, row);
    struct stat st {};
    // A refused destination counts as free, so PublishRow meets the same refusal and reports it;
    // counted as taken, it could send the commit loop through number after number without end.
    if (d.ok() && ::fstatat(d->dir, d->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  }
  return false;
}

}  // namespace

// Each pass of the loop tries one name: it builds the derived files, stages them in the
// transaction folder, journals the four rows, publishes them one by one, and then either marks the
// journal committed or rolls back. The transaction's journal is changed in place along the way, so
// after a failure it shows how far the commit got. One taken destination rejects the whole name,
// since the four files must share it.
caseMaterialCommitResult commitCaseMaterialTransaction(const Context& ctx, caseMaterialTransaction* txn,
                                                       const std::string& label, const std::string& source_sha256,
                                                       const caseMaterialImportHooks& hooks,
                                                       const caseMaterialExtraction& extraction) {
  caseMaterialCommitResult r;
  // The returns go through here so that the outcome carries the journal as it stands at that
  // moment, on failure as well as on success. A null transaction gives an empty record.
  auto done = [&](Status st) {
    r.outcome.journal = txn != nullptr ? txn->journal : caseMaterialImportJournalRecord{};
    r.status = std::move(st);
    return r;
  };
  if (txn == nullptr || txn->store == nullptr || !txn->root.valid()) return done(Error::New("材料导入事务不可用"));
  const caseMaterialStore& store = *txn->store;
  const size_t dot = label.rfind('.');
  // A dot starts an extension only if no slash follows it. "合同.v2.pdf" splits into "合同.v2" and
  // ".pdf", so its second attempt is "合同.v2-2.pdf"; a label without a dot gets "-2" at its end.
  const bool has_ext = dot != std::string::npos && label.find('/', dot) == std::string::npos;
  const std::string stem = has_ext ? label.substr(0, dot) : label;
  const std::string ext = has_ext ? label.substr(dot) : "";
  const std::string source_label = safeMaterialFileName(label);
  const std::vector<std::string> warnings = safeCaseMaterialWarnings(extraction.Warnings);
  // There is no limit on attempts. The context is looked at on every pass because a run of taken
  // names goes round the loop without reaching any other check.
  for (int attempt = 1;; ++attempt) {
    if (auto err = ctx.Err()) return done(*err);
    const std::string name = attempt == 1 ? label : Formatted(stem, attempt, ext);
    const std::string raw_rel = store.raw.relative + "/" + name;
    const std::string md_rel = store.parsed.relative + "/" + name + ".md";
    const std::string report_rel = store.parsed.relative + "/" + name + ".processing.json";
    const std::string semantic_rel = store.parsed.relative + "/" + name + ".semantic.json";
    // A name taken meanwhile still fails its exclusive creation below, and the next is tried.
    if (NameTaken(store, {{"raw", raw_rel}, {"markdown", md_rel}, {"report", report_rel}, {"semantic", semantic_rel}})) {
      continue;
    }
    json::Value semantic = buildCaseMaterialSemantic(name, name, extraction.Text);
    const std::string markdown = buildCaseMaterialMarkdown(name, extraction, semantic);
    json::Value report = {{"version", 2},
                          {"fileName", name},
                          {"sourceLabel", source_label},
                          {"rawRelativePath", raw_rel},
                          {"processedAt", caseMaterialLocalTime()},
                          {"fileType", extraction.FileType},
                          {"engine", extraction.Engine},
                          {"ocrPerformed", extraction.OCRPerformed},
                          {"confidence", extraction.Confidence},
                          {"reviewNeeded", extraction.ReviewNeeded}};
    if (!warnings.empty()) report["warnings"] = warnings;
    report["textCharacters"] = RuneCount(extraction.Text);
    auto report_bytes = marshalCaseMaterialJSON(report);
    if (!report_bytes.ok()) return done(Error::Wrap("编码处理报告失败", report_bytes.error()));
    // Added only once the Markdown and report bytes are final, because it records their digests;
    // changing either afterwards would make the listing report a hash mismatch. The semantic file
    // cannot contain its own digest, which is kept in the journal row instead. The source and raw
    // digests are the same value, and validation insists that they agree.
    semantic["commit"] = {{"version", 1},
                          {"transactionId", txn->journal.transactionId},
                          {"sourceSha256", source_sha256},
                          {"rawFile", name},
                          {"rawSha256", source_sha256},
                          {"markdownFile", name + ".md"},
                          {"markdownSha256", Sha256Hex(markdown)},
                          {"reportFile", name + ".processing.json"},
                          {"reportSha256", Sha256Hex(*report_bytes)},
                          {"committedAt", caseMaterialJournalNow()}};
    auto semantic_bytes = marshalCaseMaterialJSON(semantic);
    if (!semantic_bytes.ok()) return done(Error::Wrap("编码语义结果失败", semantic_bytes.error()));
    // The number keeps the staged names of different attempts apart. Files staged by a failed
    // attempt are not removed in this loop, and the staging write does not replace, so a second
    // attempt needs "attempt-2.md" beside "attempt-1.md".
    const std::string n = std::to_string(attempt);
    // Each derived file is staged no larger than the listing reads back, so nothing is
    // published that could never be read.
    const struct {
      const char* kind;
      std::string file;
      const std::string* bytes;
      uint64_t max;
      const char* failure;
    } staged[] = {
        {"markdown", "attempt-" + n + ".md", &markdown, kMaxCaseMaterialMarkdownBytes, "保存解析文本失败"},
        {"semantic", "attempt-" + n + ".semantic.json", &*semantic_bytes, kMaxCaseMaterialSemanticBytes, "保存语义结果失败"},
        {"report", "attempt-" + n + ".processing.json", &*report_bytes, kMaxCaseMaterialReportBytes, "保存处理报告失败"},
    };
    for (const auto& s : staged) {
      Status st = hooks.beforeArtifactWrite ? hooks.beforeArtifactWrite(s.kind) : Ok();
      if (st.ok()) st = writeCaseMaterialFileNoReplaceRoot(txn->root.get(), s.file, *s.bytes, s.max, "导入事务", hooks);
      if (!st.ok()) {
        return done(Error::WithCause(std::string(s.failure) + "：" + st.error().Text(), st.error()));
      }
    }
    txn->journal.state = "committing";
    txn->journal.candidateFile = name;
    // The rows are journalled as unpublished before the first file reaches the case folders, so an
    // interrupted commit leaves a record of what it was placing. The semantic file comes last
    // because validation starts from it: until it lands, the material reads as an incomplete
    // commit. The staged array has another order (markdown, semantic, report), hence the indexes
    // 0, 2, 1.
    txn->journal.artifacts = {
        {"raw", raw_rel, txn->journal.stagedSource, source_sha256, false},
        {"markdown", md_rel, staged[0].file, Sha256Hex(markdown), false},
        {"report", report_rel, staged[2].file, Sha256Hex(*report_bytes), false},
        {"semantic", semantic_rel, staged[1].file, Sha256Hex(*semantic_bytes), false},
    };
    txn->journal.recoveryReason.clear();
    txn->journal.updatedAt = caseMaterialJournalNow();
    if (Status st = writeCaseMaterialImportJournal(txn); !st.ok()) {
      return done(Error::Wrap("记录材料提交 journal", st.error()));
    }
    std::optional<Error> publish_failure;
    for (auto& row : txn->journal.artifacts) {
      if (Status st = PublishRow(ctx, txn, row); !st.ok()) {
        publish_failure = st.error();
        break;
      }
      // Set before the journal is written: if that write fails, the rollback below still sees this
      // row as published and removes its file.
      row.published = true;
      txn->journal.updatedAt = caseMaterialJournalNow();
      if (Status st = writeCaseMaterialImportJournal(txn); !st.ok()) {
        publish_failure = Error::Wrap("记录已发布材料产物", st.error());
        break;
      }
    }
    if (!publish_failure) {
      txn->journal.state = "committed";
      txn->journal.updatedAt = caseMaterialJournalNow();
      // All four files are in place by now, so a failed write of the final state does not undo the
      // commit. The call still succeeds and the flag reports the pending journal; while the
      // journal on disk says "committing", the listing holds the material back.
      r.outcome.journalFinalizePending = !writeCaseMaterialImportJournal(txn).ok();
      r.outcome.fileName = name;
      r.outcome.rawRelativePath = raw_rel;
      r.outcome.markdownRelativePath = md_rel;
      r.outcome.semanticRelativePath = semantic_rel;
      r.outcome.reportRelativePath = report_rel;
      return done(Ok());
    }
    Status rolled = rollbackCaseMaterialJournalArtifacts(txn);
    if (rolled.ok()) {
      // Takes the journal back to its state before the candidate was chosen, so the next attempt
      // starts clean. If this cannot be written, the rollback counts as failed, because the
      // journal on disk would still name files that are gone.
      txn->journal.state = "extracting";
      txn->journal.candidateFile.clear();
      txn->journal.artifacts.clear();
      txn->journal.updatedAt = caseMaterialJournalNow();
      if (Status st = writeCaseMaterialImportJournal(txn); !st.ok()) rolled = Error::Wrap("回滚后记录 journal", st.error());
    }
    if (rolled.ok()) {
      // The next number is tried only after a complete rollback; otherwise files of two names from
      // one transaction could lie in the case folders together.
      if (AlreadyExists(*publish_failure)) continue;
      return done(Error::Wrap("提交材料产物", *publish_failure));
    }
    // The publish failure stays first in the joined error, followed by the rollback's and, if it
    // occurs, the failed journal write. After an incomplete rollback the rows stay in the journal,
    // and those not confirmed as removed are still marked published.
    std::vector<Error> joined = {Error::Wrap("提交材料产物", *publish_failure), rolled.error()};
    txn->journal.state = "recovery_required";
    txn->journal.recoveryReason = "提交失败且无法完整回滚";
    txn->journal.updatedAt = caseMaterialJournalNow();
    if (Status st = writeCaseMaterialImportJournal(txn); !st.ok()) joined.push_back(st.error());
    r.outcome.recoveryRequired = true;
    return done(joinCaseMaterialErrors(joined));
  }
}

// The name depends only on the transaction id and the row's kind, so cleanup can work it out again
// from the journal after an interruption. The four kinds differ, so the rows of one transaction do
// not collide.
std::string caseMaterialPlacingTemp(const caseMaterialTransaction& txn, const caseMaterialJournalArtifact& row) {
  return std::string(kCaseMaterialTempPrefix) + txn.id + "-" + row.kind;
}

// Cleans up as far as it can and reports nothing: a row that cannot be resolved or is not
// authorized is skipped, and an absent temporary file is the normal case. It finds its targets
// through the journal rows, so it has to run before they are cleared.
void removeCaseMaterialPlacingLeftovers(const caseMaterialTransaction& txn) {
  for (const caseMaterialJournalArtifact& row : txn.journal.artifacts) {
    auto d = caseMaterialArtifactDestination(*txn.store, row);
    if (!d.ok() || !txn.store->hooks.authorize().ok()) continue;
    if (::unlinkat(d->dir, caseMaterialPlacingTemp(txn, row).c_str(), 0) == 0) {
      (void)syncCaseMaterialDirectory(d->dir, d->label, txn.store->hooks);
    }
  }
}

// Goes through the rows backwards, so the semantic file, which makes a material count as complete,
// is removed first. A file is removed only if its digest matches its row; other content under that
// name stays and is reported. One failure does not stop the remaining rows. The published flags
// change in memory only, and writing the journal is left to the caller.
Status rollbackCaseMaterialJournalArtifacts(caseMaterialTransaction* txn) {
  std::vector<Error> failures;
  const caseMaterialImportHooks& hooks = txn->store->hooks;
  for (auto it = txn->journal.artifacts.rbegin(); it != txn->journal.artifacts.rend(); ++it) {
    caseMaterialJournalArtifact& row = *it;
    if (!row.published) continue;
    auto d = caseMaterialArtifactDestination(*txn->store, row);
    if (!d.ok()) {
      failures.push_back(d.error());
      continue;
    }
    auto opened = openCaseMaterialRegularFile(d->dir, d->name, kMaxCaseMaterialSourceBytes, true);
    if (!opened.ok()) {
      // A file already gone counts as rolled back, so a rollback that was interrupted can be run
      // again to the end.
      if (fileutil::ErrnoOf(opened.error()) == ENOENT) {
        row.published = false;
      } else {
        failures.push_back(Error::WithCause("核验待回滚产物 " + Quote(d->name) + ": " + opened.error().Text(), opened.error()));
      }
      continue;
    }
    auto digest = hashCaseMaterialFile(opened->fd.get(), kMaxCaseMaterialSourceBytes);
    if (!digest.ok() || ToLowerASCII(*digest) != ToLowerASCII(row.sha256)) {
      failures.push_back(Error::New("待回滚产物 " + Quote(d->name) + " 的哈希不属于本事务"));
      continue;
    }
    Status st = hooks.beforeRollbackRemove ? hooks.beforeRollbackRemove(row.kind) : Ok();
    if (st.ok()) st = hooks.authorize();
    if (!st.ok()) {
      failures.push_back(st.error());
      continue;
    }
    if (::unlinkat(d->dir, d->name.c_str(), 0) != 0 && errno != ENOENT) {
      Error e = fileutil::OsError("remove", d->name, errno);
      failures.push_back(Error::WithCause("回滚本次事务文件 " + Quote(d->name) + ": " + e.Text(), e));
      continue;
    }
    if (Status s = syncCaseMaterialDirectory(d->dir, d->label, hooks); !s.ok()) {
      failures.push_back(s.error());
      continue;
    }
    // Cleared only after the folder has been synced. If the sync fails, the row stays marked, and
    // a later rollback finds the file absent and clears it then.
    row.published = false;
  }
  if (failures.empty()) return Ok();
  return joinCaseMaterialErrors(failures);
}

// Copies the staged source into the quarantine folder as digest, hyphen, cleaned file name. The
// same content under the same name always leads to the same destination, so a file already there
// is a success, provided that it hashes to the same digest. The staged file itself is left where
// it is.
Result<caseMaterialQuarantined> quarantineCaseMaterialSourceFromTransaction(caseMaterialTransaction* txn,
                                                                            const std::string& source_sha256,
                                                                            std::string_view file_name) {
  if (txn == nullptr || txn->store == nullptr || !txn->root.valid() || !caseMaterialHex(source_sha256, 64)) {
    return Error::New("材料隔离事务无效");
  }
  caseMaterialStore& store = *txn->store;
  VUSK_TRY(verifyPinnedDirectory(&store, store.quarantine, "失败隔离目录"));
  const std::string name = source_sha256 + "-" + safeMaterialFileName(file_name);
  openedCaseMaterialFile staged =
      VUSK_TRY(openCaseMaterialRegularFile(txn->root.get(), txn->journal.stagedSource, kMaxCaseMaterialSourceBytes, true));
  const int dir = store.quarantine.root.get();
  // Opens the file afresh by name, so it checks what the folder really holds and not what the copy
  // believes it wrote. A file that cannot be opened or hashed counts as a mismatch.
  auto same_digest = [&]() -> bool {
    auto existing = openCaseMaterialRegularFile(dir, name, kMaxCaseMaterialSourceBytes, true);
    if (!existing.ok()) return false;
    auto digest = hashCaseMaterialFile(existing->fd.get(), kMaxCaseMaterialSourceBytes);
    return digest.ok() && ToLowerASCII(*digest) == ToLowerASCII(source_sha256);
  };
  Status created = copyCaseMaterialFileToRoot(staged.fd.get(), dir, name, "失败隔离", store.hooks);
  if (!created.ok()) {
    if (fileutil::ErrnoOf(created.error()) != EEXIST) return created.error();
    if (!same_digest()) return Error::New("同名隔离材料的哈希不匹配");
  } else if (!same_digest()) {
    // A bad fresh copy would block every later quarantine of this source: it goes again.
    if (store.hooks.authorize().ok() && ::unlinkat(dir, name.c_str(), 0) == 0) {
      (void)syncCaseMaterialDirectory(dir, "失败隔离", store.hooks);
    }
    return Error::New("隔离材料写入后哈希核验失败");
  }
  // Checked again after the copy because the file was written through the descriptor, while the
  // result names it by path: if the folder had been replaced meanwhile, that path would lead
  // elsewhere.
  VUSK_TRY(verifyPinnedDirectory(&store, store.quarantine, "失败隔离目录"));
  return caseMaterialQuarantined{store.quarantine.absolute + "/" + name, store.quarantine.relative + "/" + name};
}

}  // namespace vusk::desktop

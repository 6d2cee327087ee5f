// The import pipeline: each picked file checked, staged in its own transaction, hashed,
// extracted and committed, or set aside in the quarantine; its result recorded in the failure
// queue; after the run the case's structured records rebuilt from the completed materials.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "desktop/materials/case_materials.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// Sets the code and message and leaves Status alone, so a result that already reads
// "committed_cleanup_pending" keeps that status beside its error. A later call replaces the
// earlier code and message.
void Fail(CaseMaterialImportResult& r, std::string code, std::string message) {
  r.ErrorCode = std::move(code);
  r.Error = std::move(message);
}

// An inode number is unique only within one filesystem, so the device has to match too.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the job ended past its time: its clock's, or its context's own deadline.
bool PastJobTime(const Context& ctx, const caseMaterialJobClock* clock) {
  // The clock is asked first and may be null; once it has expired, the context's own reason no
  // longer matters.
  if (clock != nullptr && clock->Expired()) return true;
  const std::optional<Error> why = ctx.Err();
  return why && why->Has(kDeadlineCode);
}

// The job itself ended: the lawyer stopped it, or it ran past its own time limit.
void JobEnded(const Context& ctx, const caseMaterialJobClock* clock, CaseMaterialImportResult& r) {
  if (PastJobTime(ctx, clock)) return Fail(r, "job_timed_out", "材料导入超过本次任务的时限，已停止，可稍后重试");
  Fail(r, "canceled", "材料导入已取消");
}

// The steps from the open store to the end of the commit; the caller's cleanup runs after it.
struct fileImport {
  // The context, hooks and result are held by reference and must outlive this object. Each step
  // writes its outcome straight into the caller's result.
  const Context& ctx;
  const caseMaterialImportHooks& hooks;
  CaseMaterialImportResult& result;
  // Points at the store the caller opened and still owns; the transaction below is owned here.
  caseMaterialStore* store = nullptr;
  std::unique_ptr<caseMaterialTransaction> txn;
  caseMaterialPageProgress pages;
  caseMaterialJobClock* clock = nullptr;
  // cleanupNeeded is set when the object is built and cleared once Extracted has tried to finish
  // the transaction itself. keepForRecovery makes Cleanup release the transaction instead of
  // finishing it. sourceStaged records that the whole copy succeeded, without which nothing is
  // quarantined.
  bool cleanupNeeded = false, keepForRecovery = false, sourceStaged = false;
  std::string stagedSha256;

  void Staged(int source, const std::string& expected_sha256) {
    const std::string& label = result.FileName;
    // The copy keeps only the extension, from the last dot on: "a.b.pdf" is staged as
    // "source.pdf", and a name without a dot as "source".
    const size_t dot = label.rfind('.');
    const std::string staged_name = "source" + (dot == std::string::npos ? std::string() : label.substr(dot));
    // From here on the import reads its own copy, so edits the user makes to the picked file no
    // longer affect the digest, the extraction or the commit.
    if (!copyCaseMaterialFileToRoot(source, txn->root.get(), staged_name, "导入事务", hooks).ok()) {
      return Fail(result, "staging_copy_failed", "暂存原始材料失败");
    }
    sourceStaged = true;
    // The copy is opened again through the transaction's directory and hashed there, so the digest
    // describes the staged bytes, not what was read from the source.
    auto staged = openCaseMaterialRegularFile(txn->root.get(), staged_name, kMaxCaseMaterialSourceBytes, true);
    auto digest = staged.ok() ? hashCaseMaterialFile(staged->fd.get(), kMaxCaseMaterialSourceBytes)
                              : Result<std::string>(staged.error());
    if (!digest.ok()) return Fail(result, "staging_hash_failed", "核验暂存原始材料失败");
    stagedSha256 = *digest;
    // These fields change only in memory here; the journal is written further down, after the
    // digest has been compared with the expected one.
    txn->journal.sourceSha256 = stagedSha256;
    txn->journal.stagedSource = staged_name;
    // A changed quarantine copy is set aside again under its actual digest, as a new failure.
    if (!expected_sha256.empty() && ToLowerASCII(expected_sha256) != stagedSha256) {
      return Fail(result, "quarantine_hash_mismatch", "隔离材料哈希校验失败，拒绝重试");
    }
    // The journal goes to disk before extraction starts, so a run that is cut short leaves a
    // record naming the staged copy and its digest.
    txn->journal.state = "extracting";
    txn->journal.updatedAt = caseMaterialJournalNow();
    if (!writeCaseMaterialImportJournal(txn.get()).ok()) return Fail(result, "journal_write_failed", "记录导入进度失败，请重试");
    // The job may have ended during copying and hashing; this stops it before the extraction
    // begins.
    if (ctx.Done()) return JobEnded(ctx, clock, result);
    if (!verifyCaseMaterialTransactionPath(txn.get()).ok()) {
      return Fail(result, "case_directory_replaced", "材料暂存目录在导入期间被替换，已停止导入");
    }
    Extracted(staged_name);
  }

  void Extracted(const std::string& staged_name) {
    // The error is only a starting value: both branches below replace it before it is read.
    Result<caseMaterialExtraction> extraction = Error::New("");
    auto staged = openCaseMaterialRegularFile(txn->root.get(), staged_name, kMaxCaseMaterialSourceBytes, true);
    if (!staged.ok()) {
      extraction = staged.error();
    } else {
      // Extraction gets the open descriptor, not a path, so it reads the file just opened even if
      // the name is later pointed elsewhere.
      extraction = extractCaseMaterialFromPinnedFile(ctx, staged->fd.get(), result.FileName, txn.get(), pages);
    }
    if (!extraction.ok()) {
      // Only the job's own end is a cancellation: a deadline of the reading is a reason of its own.
      if (ctx.Done()) return JobEnded(ctx, clock, result);
      caseMaterialFailureReason why = caseMaterialReadFailure(extraction.error());
      return Fail(result, std::move(why.code), std::move(why.message));
    }
    // Filled in before the commit, so a file whose commit fails still reports its type, engine,
    // confidence and warnings.
    result.FileType = extraction->FileType;
    result.Engine = extraction->Engine;
    result.OCRPerformed = extraction->OCRPerformed;
    result.Confidence = extraction->Confidence;
    result.ReviewNeeded = extraction->ReviewNeeded;
    result.Warnings = safeCaseMaterialWarnings(extraction->Warnings);
    caseMaterialCommitResult committed =
        commitCaseMaterialTransaction(ctx, txn.get(), result.FileName, stagedSha256, hooks, *extraction);
    if (!committed.status.ok()) {
      // Asked before the context is: a cancelled job that left files half written must report the
      // recovery, not a plain cancellation.
      if (committed.outcome.recoveryRequired) {
        keepForRecovery = true;
        return Fail(result, "recovery_required", "材料写入与撤回均未能完成，已保留导入记录，请处理材料页上的恢复提示");
      }
      if (ctx.Done()) return JobEnded(ctx, clock, result);
      return Fail(result, "commit_failed", "材料产物未能完整提交，请重试");
    }
    const caseMaterialCommitOutcome& o = committed.outcome;
    const std::string case_path = store->casePath;
    // The names come from the commit's outcome, which may differ from the name asked for; the
    // absolute paths are the case path joined to the relative ones.
    result.FileName = o.fileName;
    result.RawRelativePath = o.rawRelativePath;
    result.MarkdownRelativePath = o.markdownRelativePath;
    result.SemanticRelativePath = o.semanticRelativePath;
    result.ReportRelativePath = o.reportRelativePath;
    result.RawPath = case_path + "/" + o.rawRelativePath;
    result.MarkdownPath = case_path + "/" + o.markdownRelativePath;
    result.SemanticPath = case_path + "/" + o.semanticRelativePath;
    result.ReportPath = case_path + "/" + o.reportRelativePath;
    // Set before the remaining checks so that a failure in any of them still shows the material as
    // written. Cleanup quarantines only when Status is "failed", so no second copy of a committed
    // source is set aside.
    result.Status = "committed_cleanup_pending";
    if (o.journalFinalizePending) {
      keepForRecovery = true;
      return Fail(result, "commit_finalize_pending", "材料文件已写入，但导入尚未完成，请处理材料页上的恢复提示");
    }
    // The directories are checked again before the staging is removed; if one was replaced, the
    // transaction is kept for recovery instead of being cleaned up.
    if (!verifyImportDirectories(*store).ok()) {
      keepForRecovery = true;
      return Fail(result, "commit_cleanup_pending", "材料已写入，但案件材料目录在导入期间被替换，请处理材料页上的恢复提示");
    }
    Status finished = finishCaseMaterialImportTransactionStore(txn.get());
    // Cleared whether or not finishing worked, so Cleanup neither tries a second time nor
    // overwrites the message set on the next line.
    cleanupNeeded = false;
    if (!finished.ok()) return Fail(result, "commit_cleanup_pending", "材料已导入，但暂存文件尚未清理，请处理材料页上的恢复提示");
    result.Status = "completed";
    result.ErrorCode.clear();
    result.Error.clear();
  }

  // Runs once after Staged, on each of its exits. It does nothing after a finished import,
  // releases a transaction kept for recovery, and otherwise quarantines a retryable source before
  // finishing the transaction.
  void Cleanup() {
    if (!cleanupNeeded) return;
    if (keepForRecovery) {
      releaseCaseMaterialImportTransaction(txn.get());
      return;
    }
    // A failure that no retry can change keeps no copy: the entry tells why and can be dismissed.
    if (result.Status == "failed" && sourceStaged && !stagedSha256.empty() &&
        caseMaterialFailureRetryable(result.ErrorCode)) {
      // The quarantine copy is taken from the transaction, so this must come before the
      // transaction is finished below.
      auto q = quarantineCaseMaterialSourceFromTransaction(txn.get(), stagedSha256, result.FileName);
      if (q.ok()) {
        result.RawPath = q->absolute;
        result.RawRelativePath = q->relative;
        // The ID is derived from the quarantine path, as it is at the start of a retry, so both
        // attempts belong to one entry.
        result.ID = caseMaterialFailureID(q->relative);
      } else {
        // Replaces the original failure: without a quarantine copy there is nothing to retry from,
        // and the user must pick the file again.
        Fail(result, "quarantine_unavailable", "材料处理失败，且本机隔离来源无法安全保存，请重新选择文件");
      }
    }
    if (!finishCaseMaterialImportTransactionStore(txn.get()).ok()) {
      Fail(result, "staging_cleanup_failed", "材料导入未完成，暂存文件无法清理，请处理材料页上的恢复提示");
    }
  }
};

}  // namespace

Status rebuildCaseMaterialRecords(const std::string& case_path, const caseMaterialImportHooks& hooks) {
  // Lists under a background context, not the job's, so the materials completed before a job was
  // stopped still get their records rebuilt.
  const completedCaseMaterialsLister lister = [](const std::string& root) {
    return listCompletedCaseMaterials(Context::Background(), root, false);
  };
  auto rebuilt = rebuildCaseDomainAuthorized(case_path, lister, [&] { return hooks.authorize(); });
  if (!rebuilt.ok()) return std::move(rebuilt).error();
  return Ok();
}

// Serves two callers: with retried_raw empty it imports the picked source, otherwise the
// quarantined copy that retried_raw names. Failures come back in the result. Those before the
// transaction begins return at once with nothing staged; after that each path goes through Staged
// and then Cleanup.
CaseMaterialImportResult importCaseMaterialFromSource(const Context& ctx, const std::string& raw_path,
                                                      const std::string& parsed_path, const std::string& source,
                                                      const std::string& retried_raw, std::string_view file_name,
                                                      const std::string& expected_sha256,
                                                      const caseMaterialImportHooks& hooks,
                                                      const caseMaterialPageProgress& pages,
                                                      caseMaterialJobClock* clock) {
  CaseMaterialImportResult r;
  r.FileName = storedCaseMaterialFileName(file_name);
  r.SourcePath = source;
  r.RawRelativePath = retried_raw;
  r.LastTriedAt = caseMaterialLocalTime();
  if (!retried_raw.empty()) r.ID = caseMaterialFailureID(retried_raw);
  // Both folders must be siblings under 案件材料: for "/c/案件材料/原始材料" and "/c/案件材料/解析结果" the store is
  // opened on "/c". Other layouts are refused before anything is opened.
  const std::string materials = fileutil::Dir(raw_path);
  if (!sameMaterialPath(materials, fileutil::Dir(parsed_path)) || fileutil::Base(raw_path) != "原始材料" ||
      fileutil::Base(parsed_path) != "解析结果" || fileutil::Base(materials) != "案件材料") {
    Fail(r, "case_directory_invalid", "案件材料事务目录不一致");
    return r;
  }
  auto store = openCaseMaterialStore(fileutil::Dir(materials), hooks);
  if (!store.ok()) {
    Fail(r, "case_directory_invalid", "案件材料目录不可安全固定");
    return r;
  }
  caseMaterialStore& s = **store;
  // The store worked out its own folders from the case path; they must resolve to the same places
  // as the paths passed in.
  if (!sameResolvedMaterialPath(s.raw.absolute, raw_path) || !sameResolvedMaterialPath(s.parsed.absolute, parsed_path)) {
    Fail(r, "case_directory_invalid", "案件材料目录身份不一致");
    return r;
  }
  // Checked before the source is opened, so an import left unfinished blocks new ones until it has
  // been dealt with.
  if (!checkCaseMaterialImportStagingStore(s).ok()) {
    Fail(r, "incomplete_transaction", "发现未完成的材料导入，请先处理本页的恢复提示");
    return r;
  }
  UniqueFd source_fd;
  struct stat before {};
  if (!retried_raw.empty()) {
    auto name = caseMaterialQuarantineName(retried_raw);
    if (!name.ok()) {
      Fail(r, "quarantine_identity_invalid", "失败记录没有可信的本机隔离来源，请重新选择材料");
      return r;
    }
    // Opened by name relative to the quarantine's directory descriptor, so the path passed in
    // source plays no part in a retry.
    auto opened = openCaseMaterialRegularFile(s.quarantine.root.get(), *name, kMaxCaseMaterialSourceBytes, true);
    if (!opened.ok()) {
      Fail(r, "source_unavailable", "无法读取所选文件，请重新选择文件");
      return r;
    }
    r.SourcePath = s.quarantine.absolute + "/" + *name;
    // Taken from the same open as the descriptor, so the identity comparison below matters only
    // for a picked file, whose lstat and open are separate steps.
    before = opened->st;
    source_fd = std::move(opened->fd);
  } else {
    // lstat describes a symbolic link itself instead of its target, which is what lets the next
    // check refuse links.
    if (::lstat(source.c_str(), &before) != 0) {
      Fail(r, "source_unavailable", "无法读取所选文件，请重新选择文件");
      return r;
    }
    if (S_ISLNK(before.st_mode)) {
      Fail(r, "source_symlink", "源文件不能是符号链接");
      return r;
    }
    if (!S_ISREG(before.st_mode)) {
      Fail(r, "source_not_regular", "仅支持普通文件");
      return r;
    }
    // The path may have changed since lstat. O_NOFOLLOW makes the open fail on a link at the last
    // component, and O_NONBLOCK keeps it from waiting on a FIFO put there meanwhile.
    source_fd = UniqueFd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!source_fd.valid()) {
      Fail(r, "source_unavailable", "无法读取所选文件，请重新选择文件");
      return r;
    }
  }
  struct stat opened {};
  // Type, identity and size are judged on the open descriptor, which is what gets copied, not on
  // the path.
  if (::fstat(source_fd.get(), &opened) != 0) {
    Fail(r, "source_unavailable", "无法读取所选文件，请重新选择文件");
    return r;
  }
  if (!S_ISREG(opened.st_mode)) {
    Fail(r, "source_not_regular", "仅支持普通文件");
    return r;
  }
  if (!SameFile(opened, before)) {
    Fail(r, "source_changed", "源文件在校验与打开之间发生变化");
    return r;
  }
  // A file of exactly the limit still passes. The size is cast to unsigned for the comparison.
  if (static_cast<uint64_t>(opened.st_size) > kMaxCaseMaterialSourceBytes) {
    Fail(r, "source_too_large", "文件超过 200MB 限制");
    return r;
  }
  if (hooks.afterSourceValidated) hooks.afterSourceValidated();
  if (!verifyImportDirectories(s).ok()) {
    Fail(r, "case_directory_replaced", "案件材料目录在导入期间被替换，已拒绝继续");
    return r;
  }
  auto txn = beginCaseMaterialImportTransactionStore(s, r.FileName, retried_raw);
  if (!txn.ok()) {
    Fail(r, "staging_unavailable", "创建材料导入事务失败");
    return r;
  }
  // The job's time grows with the pages the engine finds in this file.
  const auto file_start = std::chrono::steady_clock::now();
  // The clock is given the page count before progress is reported, measured from this file's
  // start. The lambda holds local variables by reference, which works because the import ends
  // before this function returns.
  const caseMaterialPageProgress counted = [&](int64_t done, int64_t count) {
    if (clock != nullptr) clock->AllowPages(file_start, count);
    if (pages) pages(done, count);
  };
  fileImport run{.ctx = ctx,
                 .hooks = hooks,
                 .result = r,
                 .store = &s,
                 .txn = std::move(*txn),
                 .pages = counted,
                 .clock = clock,
                 .cleanupNeeded = true};
  run.Staged(source_fd.get(), expected_sha256);
  run.Cleanup();
  // The transaction's directory descriptor is let go last, because Staged opens files through it
  // and Cleanup still works on the same transaction.
  run.txn->root = UniqueFd();
  return r;
}

namespace {

// The case's materials by the digest of their raw files, as a pick is compared with them.
struct knownMaterials {
  std::map<std::string, std::string> listed;                // digest → a completed material
  std::map<std::string, unavailableCaseMaterial> changed;   // digest → one whose raw file was removed or renamed
  std::set<std::string> names;                              // every name the case's materials take
  std::set<std::string> strays;                             // files in 原始材料 that no import placed
};

knownMaterials KnownMaterials(const Context& ctx, const std::string& case_path) {
  knownMaterials k;
  auto listed = listCompletedCaseMaterials(ctx, case_path, false);
  // With an empty record no pick is recognised as a duplicate, and every file goes on to the
  // import.
  if (!listed.ok()) return k;  // the import itself meets what is wrong and says it
  for (const completedCaseMaterial& m : listed->completed) {
    // emplace keeps the first entry, so when two completed materials share a digest, a duplicate
    // is reported under the first one's name.
    k.listed.emplace(m.RawSHA256, m.FileName);
    k.names.insert(m.FileName);
  }
  for (const unavailableCaseMaterial& u : listed->unavailable) {
    k.names.insert(u.FileName);
    // A renamed material reserves both its recorded name and its present one, so a new pick is not
    // offered either.
    if (!u.RenamedTo.empty()) k.names.insert(u.RenamedTo);
    // Without a recorded digest the material cannot be matched to a pick, so it only reserves its
    // name.
    if ((u.Kind == kMaterialMissing || u.Kind == kMaterialRenamed) && !u.RawSHA256.empty()) k.changed.emplace(u.RawSHA256, u);
    if (u.Kind == kMaterialNotImported) k.strays.insert(u.FileName);
  }
  return k;
}

// A completed import's result under the name its material took afterwards.
void NameMaterial(CaseMaterialImportResult& r, const std::string& raw, const std::string& parsed,
                  const std::string& case_path, const std::string& name) {
  // The relative paths are rebuilt first because the absolute ones are made from them. The outputs
  // append to the full name: "a.docx" gives "a.docx.md", "a.docx.semantic.json" and
  // "a.docx.processing.json".
  r.FileName = name;
  r.RawRelativePath = raw + "/" + name;
  r.MarkdownRelativePath = parsed + "/" + name + ".md";
  r.SemanticRelativePath = parsed + "/" + name + ".semantic.json";
  r.ReportRelativePath = parsed + "/" + name + ".processing.json";
  r.RawPath = case_path + "/" + r.RawRelativePath;
  r.MarkdownPath = case_path + "/" + r.MarkdownRelativePath;
  r.SemanticPath = case_path + "/" + r.SemanticRelativePath;
  r.ReportPath = case_path + "/" + r.ReportRelativePath;
}

// A picked file the case holds already, named with its folder: two of one name in a pick are
// told apart ("2024年对账/对账单.docx").
CaseMaterialImportResult Skipped(const std::string& source, std::string message) {
  CaseMaterialImportResult r;
  const std::string folder = fileutil::Base(fileutil::Dir(fileutil::CleanPath(source)));
  const std::string name = storedCaseMaterialFileName(fileutil::Base(source));
  // A file directly under the root, or one given without a folder, shows its name alone.
  r.FileName = folder.empty() || folder == "/" || folder == "." ? name : folder + "/" + name;
  r.Status = "duplicate";
  r.ErrorCode = "duplicate";
  r.Error = std::move(message);
  r.LastTriedAt = caseMaterialLocalTime();
  return r;
}

}  // namespace

caseMaterialImportRun importCaseMaterialsWithProgressAndHooks(const Context& ctx, const std::string& case_path,
                                                              const std::vector<std::string>& sources,
                                                              const caseMaterialImportHooks& hooks,
                                                              const caseMaterialProgress& progress,
                                                              caseMaterialJobClock* clock) {
  caseMaterialImportRun run;
  if (sources.empty()) return run;
  // Authorization is asked for again before each file, before its result is recorded and before
  // the records are rebuilt, so a permission withdrawn during a long run stops it at the next of
  // these points.
  if (Status st = hooks.authorize(); !st.ok()) {
    run.errors.push_back(st.error());
    return run;
  }
  auto store = openCaseMaterialStore(case_path, hooks);
  if (!store.ok()) {
    run.errors.push_back(Error::New("案件材料目录不可安全使用"));
    return run;
  }
  const std::string raw_path = (*store)->raw.absolute, parsed_path = (*store)->parsed.absolute;
  auto expanded = expandPickedCaseMaterials(**store, sources);
  if (!expanded.ok()) {
    run.errors.push_back(std::move(expanded).error());
    return run;
  }
  const std::vector<std::string>& files = *expanded;
  // Counts the files after expansion, which can differ from the number of picks.
  run.total = static_cast<int64_t>(files.size());
  auto report = [&](const std::string& name, size_t i, const std::string& state, const std::string& message) {
    if (progress) progress(name, static_cast<int64_t>(i), run.total, state, message);
  };
  // Read once, before the loop. Later files learn of this run's imports through the map below and
  // the names added after each completed file.
  knownMaterials known = KnownMaterials(ctx, case_path);
  std::map<std::string, std::string> imported;  // digest → the name this run stored it under
  // Counts from 1 because the index goes to the progress display: three files report 1, 2 and 3 of
  // 3.
  for (size_t i = 1; i <= files.size(); ++i) {
    if (ctx.Done()) break;
    const std::string& source = files[i - 1];
    report(fileutil::Base(source), i, "processing", "");
    if (Status st = hooks.authorize(); !st.ok()) {
      run.errors.push_back(st.error());
      break;
    }
    // Content the case holds already is named, not imported again; an unreadable file goes on
    // to the import, which says why.
    const Result<std::string> digest = hashPickedCaseMaterial(source);
    std::optional<CaseMaterialImportResult> skipped;
    if (digest.ok()) {
      if (auto it = known.listed.find(*digest); it != known.listed.end()) {
        // Completed materials are looked up first, then this run's imports, then materials whose
        // raw file is missing or renamed.
        skipped = Skipped(source, "与已导入的 " + it->second + " 内容相同，未重复导入");
      } else if (auto again = imported.find(*digest); again != imported.end()) {
        skipped = Skipped(source, "与本次选择的 " + again->second + " 内容相同，未重复导入");
      } else if (auto gone = known.changed.find(*digest); gone != known.changed.end()) {
        const unavailableCaseMaterial& u = gone->second;
        // For a renamed material nothing is written; the message points to relinking it in the
        // list. For a missing one the picked file is put back as its raw file, and if that fails
        // the pick goes on to an ordinary import.
        if (u.Kind == kMaterialRenamed) {
          skipped = Skipped(source, "与已导入的 " + u.FileName + " 内容相同，未重复导入；它在原始材料中已改名为“" +
                                        u.RenamedTo + "”，可在材料列表中重新关联");
        } else if (restoreCaseMaterialRaw(**store, source, u.FileName, *digest).ok()) {
          CaseMaterialImportResult r;
          r.FileName = u.FileName;
          r.Status = "completed";
          r.RawRelativePath = (*store)->raw.relative + "/" + u.FileName;
          r.Warnings = {"已找回“" + u.FileName + "”的原件，这份材料重新可用"};
          // Remembered so that a second pick of the same content is skipped: this map is consulted
          // before the changed materials, which still list the digest.
          imported.emplace(*digest, u.FileName);
          run.results.push_back(r);
          report(r.FileName, i, "file_completed", "");
          continue;
        }
      }
    }
    // Skipped files go into the results and the progress display but bypass the failure queue.
    if (skipped) {
      run.results.push_back(*skipped);
      report(skipped->FileName, i, "file_skipped", skipped->Error);
      continue;
    }
    const std::string name = caseMaterialPickName(source, known.names);
    const caseMaterialPageProgress pages = [&](int64_t done, int64_t count) {
      report(name, i, "recognizing", "已识别 " + std::to_string(done) + "/" + std::to_string(count) + " 页");
    };
    // The empty retried_raw and expected digest mark this as a fresh pick: the source is opened
    // from its path and no digest is demanded of it.
    CaseMaterialImportResult r =
        importCaseMaterialFromSource(ctx, raw_path, parsed_path, source, "", name, "", hooks, pages, clock);
    // The file she put into 原始材料 herself is the material now, under her name for it.
    if (const std::string own = storedCaseMaterialFileName(fileutil::Base(source));
        r.completed() && digest.ok() && own != r.FileName && known.strays.contains(own)) {
      // A stray "a.docx" already holds that name, so the pick is imported under another one and,
      // once completed, takes over the stray's. If adoption fails, the result keeps the name it
      // was imported under.
      if (auto adopted = adoptCaseMaterialStrayStore(ctx, **store, r.FileName, own, *digest); adopted.ok()) {
        known.strays.erase(own);
        NameMaterial(r, (*store)->raw.relative, (*store)->parsed.relative, (*store)->casePath, adopted->fileName);
      }
    }
    if (r.completed()) {
      // Comes after the adoption, so later duplicates and name choices see the material's final
      // name.
      if (digest.ok()) imported.emplace(*digest, r.FileName);
      known.names.insert(r.FileName);
      // The two differ when storing had to alter an otherwise usable name; the user is then told
      // which name to look for.
      if (const std::string own = safeMaterialFileName(fileutil::Base(source)); own != storedCaseMaterialFileName(own)) {
        r.Warnings.push_back("文件名超过系统允许的长度，已保存为“" + r.FileName + "”");
      }
    }
    if (Status st = hooks.authorize(); !st.ok()) {
      run.errors.push_back(st.error());
      break;
    }
    // Called for completed and failed files alike. If the queue cannot be updated, the run notes
    // an error but still keeps the file's result and moves on.
    if (!persistCaseMaterialImportResultWithHooks(parsed_path, hooks, r).ok()) {
      run.errors.push_back(Error::New("材料 " + Quote(r.FileName) + " 的失败队列未能安全更新"));
    }
    run.results.push_back(r);
    report(r.FileName, i, r.completed() ? "file_completed" : "file_failed", r.Error);
  }
  // The reason for stopping is added once for the whole run, with a code that tells a time limit
  // from a cancellation; files not reached get no result.
  if (ctx.Done()) {
    run.errors.push_back(PastJobTime(ctx, clock) ? Error::New("材料导入超过本次任务的时限，已停止", std::string(kDeadlineCode))
                                                 : Error::New("材料导入已取消", std::string(kCanceledCode)));
  }
  const bool any_completed = std::any_of(run.results.begin(), run.results.end(),
                                         [](const CaseMaterialImportResult& r) { return r.completed(); });
  // Rebuilt once after the loop instead of per file, and also when the run was stopped, so long as
  // one file completed.
  if (any_completed) {
    if (Status st = hooks.authorize(); !st.ok()) {
      run.errors.push_back(st.error());
      return run;
    }
    if (!rebuildCaseMaterialRecords(case_path, hooks).ok()) run.errors.push_back(Error::New("更新案件结构化领域数据失败"));
  }
  return run;
}

}  // namespace vusk::desktop

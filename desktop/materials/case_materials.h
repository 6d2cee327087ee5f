// Case materials: the private store below a case's "案件材料", the journaled import of picked
// files (stage, hash, extract, commit or quarantine), the listing of completed materials with
// their manifest checks, and the failure queue. Every file inside a case is reached through a
// directory handle whose identity is re-checked, never through a link; every creation is
// exclusive, mode 0600, and flushed with its folder.
//
//   auto run = importCaseMaterialsWithProgressAndHooks(ctx, root, {"/home/l/合同.txt"}, hooks, progress);
//   auto listed = VUSK_TRY(listCompletedCaseMaterials(ctx, root, /*keep_markdown=*/false));
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/cases/case_domain.h"
#include "desktop/cases/case_root.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

inline constexpr uint64_t kMaxCaseMaterialSourceBytes = 209715200;  // 200 MiB
inline constexpr uint64_t kMaxCaseMaterialJournalBytes = 65536;
inline constexpr uint64_t kMaxCaseMaterialMarkdownBytes = 20971520;
// The text a material may hold: its Markdown copy adds a header of its title and extracted facts
// (bounded in the semantic record), which must still fit.
inline constexpr uint64_t kMaxCaseMaterialTextBytes = kMaxCaseMaterialMarkdownBytes - 1048576;
inline constexpr uint64_t kMaxCaseMaterialReportBytes = 4194304;
inline constexpr uint64_t kMaxCaseMaterialSemanticBytes = 33554432;
inline constexpr uint64_t kMaxCaseMaterialFailureQueueBytes = 4194304;
inline constexpr size_t kMaxCaseMaterialFailures = 1000;

// ---- store (case_materials_store.cpp) ----

struct caseMaterialPinnedDir {
  std::string relative;  // from the case folder, '/'-joined
  std::string absolute;
  fileutil::UniqueFd root;
};

struct caseMaterialStore {
  std::string casePath;
  fileutil::UniqueFd caseRoot;
  caseMaterialPinnedDir materials, raw, parsed, staging, quarantine, recovery;
  caseMaterialImportHooks hooks;
};

Result<std::unique_ptr<caseMaterialStore>> openCaseMaterialStore(std::string_view case_path,
                                                                 const caseMaterialImportHooks& hooks);
Status verifyPinnedDirectory(const caseMaterialStore* store, const caseMaterialPinnedDir& dir, std::string_view label);
Status verifyImportDirectories(const caseMaterialStore& store);
// File-system order, "." and ".." left out.
Result<std::vector<std::string>> readCaseMaterialRootDirectory(int dir);
Result<std::string> randomCaseMaterialName(std::string_view prefix);
// How the temporary file of every private write below a case begins.
inline constexpr std::string_view kCaseMaterialTempPrefix = ".material-output-";

struct openedCaseMaterialFile {
  fileutil::UniqueFd fd;
  struct stat st {};
};
Result<openedCaseMaterialFile> openCaseMaterialRegularFile(int dir, const std::string& name, uint64_t max,
                                                           bool allow_empty);
Result<std::string> hashCaseMaterialFile(int fd, uint64_t max);
Status copyCaseMaterialFileToRoot(int source, int dir, const std::string& name, std::string_view label,
                                  const caseMaterialImportHooks& hooks);
// `source` copied under `name` only once it is whole: written as `temp` (a name of
// kCaseMaterialTempPrefix's, which a leftover of a killed copy may still hold) and then moved
// under `name` without replacing anything there (EEXIST). So a file found under `name` is all of
// what was placed or none of it.
Status placeCaseMaterialFileWholeRoot(int source, int dir, const std::string& name, const std::string& temp,
                                     std::string_view label, const caseMaterialImportHooks& hooks);
Status writeCaseMaterialFileNoReplaceRoot(int dir, const std::string& name, std::string_view bytes, uint64_t max,
                                          std::string_view label, const caseMaterialImportHooks& hooks);
Status writeCaseMaterialFileAtomicRoot(int dir, const std::string& name, std::string_view bytes, uint64_t max,
                                       std::string_view label, const caseMaterialImportHooks& hooks);
// Two-space indentation, <>& escaped, one final line feed.
Result<std::string> marshalCaseMaterialJSON(const json::Value& value);
Status writeCaseMaterialJSONAtomicRoot(int dir, const std::string& name, const json::Value& value, uint64_t max,
                                       std::string_view label, const caseMaterialImportHooks& hooks);
Result<std::string> readCaseMaterialRootFile(int dir, const std::string& name, uint64_t max);

bool validCompletedCaseMaterialName(std::string_view name);
bool validCaseMaterialFailureMetadata(std::string_view text, size_t max_runes);
// Always a name that validCompletedCaseMaterialName accepts.
std::string safeMaterialFileName(std::string_view name);
// The name a new import stores its material under: safeMaterialFileName's, with the stem cut (at
// a character, the extension kept) to kMaxCaseMaterialNameBytes, so that every file made from it
// (the quarantine copy's digest prefix, a "-2" suffix, ".processing.json") stays within the
// system's 255 bytes a name.
inline constexpr size_t kMaxCaseMaterialNameBytes = 180;
std::string storedCaseMaterialFileName(std::string_view name);
Result<std::string> caseMaterialQuarantineName(std::string_view relative);
// Unicode white space (U+3000 and U+00A0 included) trimmed.
std::string trimMaterialSpace(std::string_view text);
bool caseMaterialHex(std::string_view text, size_t digits);
bool caseMaterialCancelled(const Error& error);
// The messages one per line.
Error joinCaseMaterialErrors(const std::vector<Error>& errors);
std::string caseMaterialLocalTime();
// One JSON object (or array) whose members the caller takes strictly; anything but white space
// after the value gives `trailing_message`.
Result<json::Value> decodeCaseMaterialJSON(std::string_view text, std::string_view trailing_message);
// The member as a string/bool/number; absent leaves `out`; another type is an error.
Status caseMaterialTakeString(const json::Value& object, const char* key, std::string& out);
Status caseMaterialTakeBool(const json::Value& object, const char* key, bool& out);
Status caseMaterialTakeInt(const json::Value& object, const char* key, int64_t& out);
Status caseMaterialTakeNumber(const json::Value& object, const char* key, double& out);
// Removes `name` below `dir` with everything in it, never through a link.
Status removeCaseMaterialTreeAt(int dir, const std::string& name);

// ---- transaction and journal (case_materials_transaction.cpp) ----

struct caseMaterialJournalArtifact {
  std::string kind, relativePath, stagedFile, sha256;
  bool published = false;
};

struct caseMaterialImportJournalRecord {
  int64_t version = 2;
  std::string transactionId, state, sourceFile, sourceSha256, sourceIdentity, stagedSource, candidateFile;
  std::vector<caseMaterialJournalArtifact> artifacts;
  std::string recoveryReason, updatedAt;
};

struct caseMaterialTransaction {
  caseMaterialStore* store = nullptr;
  std::string id, absolute;
  fileutil::UniqueFd root;
  caseMaterialImportJournalRecord journal;
};

bool validCaseMaterialTransactionID(std::string_view name);
Status checkCaseMaterialImportStagingStore(const caseMaterialStore& store);
Result<std::unique_ptr<caseMaterialTransaction>> beginCaseMaterialImportTransactionStore(
    caseMaterialStore& store, std::string_view file_name, std::string_view source_identity);
Status finishCaseMaterialImportTransactionStore(caseMaterialTransaction* txn);
void releaseCaseMaterialImportTransaction(caseMaterialTransaction* txn);
Status verifyCaseMaterialTransactionPath(const caseMaterialTransaction* txn);
// The process-wide staging lock, shared by imports, inspections and recoveries, and its set of
// running transactions (absolute folder paths); the *Locked calls need the lock held.
std::unique_lock<std::mutex> lockCaseMaterialStaging();
bool caseMaterialTransactionActiveLocked(const std::string& absolute);
void claimCaseMaterialTransactionLocked(const std::string& absolute);
void releaseCaseMaterialTransactionLocked(const std::string& absolute);
Status writeCaseMaterialImportJournal(caseMaterialTransaction* txn);
Result<caseMaterialImportJournalRecord> readCaseMaterialImportJournalRoot(int dir);
std::string caseMaterialJournalNow();

// ---- extraction (case_materials_extract.cpp) ----

// Codes a failed read carries, so the lawyer is told why (caseMaterialReadFailure).
inline constexpr std::string_view kMaterialEmptyCode = "material_empty";
inline constexpr std::string_view kMaterialTextTooLargeCode = "material_text_too_large";
inline constexpr std::string_view kMaterialBinaryCode = "material_binary";
inline constexpr std::string_view kMaterialFormatMismatchCode = "material_format_mismatch";
inline constexpr std::string_view kMaterialUnsupportedCode = "material_unsupported";
inline constexpr std::string_view kMaterialOCRTimedOutCode = "material_ocr_timed_out";
inline constexpr std::string_view kMaterialDamagedCode = "material_damaged";
// The engine's own verdicts on a file no second reading can change.
inline constexpr std::string_view kMaterialEncryptedCode = "material_encrypted";
inline constexpr std::string_view kMaterialImageTooLargeCode = "material_image_too_large";
inline constexpr std::string_view kMaterialNoWritingCode = "material_no_writing";
// A kind of file that is not read, with its own way in: an archive unpacked, a spreadsheet as CSV.
inline constexpr std::string_view kMaterialUnsupportedOwnWayCode = "material_unsupported_own_way";
// The engine ended without an answer (killed, crashed): a retry may help.
inline constexpr std::string_view kMaterialEngineEndedCode = "material_engine_ended";

// What the import says of a DOCX whose parts declared entities (none is expanded).
inline constexpr char kMaterialEntitiesWarning[] = "文档包含实体声明，均未展开，原文中的 &…; 引用保持原样，请人工复核";

// The pages an engine run has read so far of how many, told as they change.
using caseMaterialPageProgress = std::function<void(int64_t done, int64_t pages)>;

struct caseMaterialExtraction {
  std::string Text, FileType, Engine;
  bool OCRPerformed = false;
  double Confidence = 0;
  bool ReviewNeeded = false;
  std::vector<std::string> Warnings;
};

Result<caseMaterialExtraction> extractCaseMaterialFromPinnedFile(const Context& ctx, int file,
                                                                 std::string_view file_name,
                                                                 const caseMaterialTransaction* txn,
                                                                 const caseMaterialPageProgress& pages = {});
Result<std::string> readMaterialTextFile(int file);
// The OCR route: the engine reads /dev/fd/3/<staged source> below the transaction's folder.
Result<caseMaterialExtraction> extractWithHalvaneOCRPinned(const Context& ctx, const caseMaterialTransaction* txn,
                                                           std::string_view file_name,
                                                           const caseMaterialPageProgress& pages = {});
// One engine run on `engine_path` with `folder` as the child's descriptor 3 (-1: none), where
// the engine also reports its pages; the run ends when it passes its time allowance.
Result<caseMaterialExtraction> extractWithHalvaneOCRCommand(const Context& ctx, const std::string& engine_path,
                                                            int folder, const caseMaterialPageProgress& pages = {});

// ---- the time an engine run may take (case_materials_ocr_pages.cpp) ----

// A base for starting up and a share per page the engine reports: a long scanned file gets the
// time its pages need, within the job's own limit, while a stuck run still ends.
struct materialOCRAllowance {
  std::chrono::milliseconds base, perPage;
};
materialOCRAllowance materialOCRTimeAllowance();
// For tests, which cannot wait minutes for a stuck engine.
void setMaterialOCRTimeAllowance(materialOCRAllowance allowance);
// The engine's report in its folder, written whole: {"pages": N, "done": K}.
inline constexpr char kMaterialOCRProgressFile[] = "ocr-progress.json";
struct materialOCRPages {
  int64_t pages = 0, done = 0;
};
Result<materialOCRPages> readMaterialOCRProgress(int folder);

// Follows one engine run from its start: reads the engine's report every fraction of a second,
// tells each change, and calls `end_run` once the run has taken longer than the allowance for
// the pages reported so far. Stops with Stop() or its end.
class materialOCRPageWatch {
 public:
  materialOCRPageWatch(int folder, std::function<void()> end_run, caseMaterialPageProgress progress);
  ~materialOCRPageWatch();
  void Stop();
  // The time-out, naming the pages, once the watch has ended the run.
  std::optional<Error> Expired() const;

 private:
  void Run(std::stop_token stop);

  const int folder_;
  const std::function<void()> end_run_;
  const caseMaterialPageProgress progress_;
  const materialOCRAllowance allowance_;
  mutable std::mutex mu_;  // guards expired_ and wakes the thread
  std::condition_variable_any wake_;
  std::optional<Error> expired_;
  std::jthread thread_;  // last: started once the members above exist
};

// The time a whole import job may take: a base from its start, extended while a file is read by
// the allowance of the pages its engine reports (as the file's own watch grants them), so that a
// scanned case file of hundreds of pages is never stopped by the job while its reading is within
// its time. Past the time it ends the job once, through `end_job`, and says so.
class caseMaterialJobClock {
 public:
  caseMaterialJobClock(std::chrono::milliseconds base, std::function<void()> end_job);
  ~caseMaterialJobClock();
  caseMaterialJobClock(const caseMaterialJobClock&) = delete;
  caseMaterialJobClock& operator=(const caseMaterialJobClock&) = delete;
  // The job may run at least until a file begun at `file_start` has read `pages` pages in its
  // allowance, and a margin after it for writing the file's results.
  void AllowPages(std::chrono::steady_clock::time_point file_start, int64_t pages);
  bool Expired() const;

 private:
  void Run(std::stop_token stop);

  const std::function<void()> end_job_;
  mutable std::mutex mu_;  // guards until_ and expired_
  std::condition_variable_any wake_;
  std::chrono::steady_clock::time_point until_;
  bool expired_ = false;
  std::jthread thread_;  // last: started once the members above exist
};

// ---- why a file could not be read (case_materials_reasons.cpp) ----

struct caseMaterialFailureReason {
  std::string code, message;
};
// A failed read as the lawyer is told it: the fixed text, then the reason the program knows.
caseMaterialFailureReason caseMaterialReadFailure(const Error& error);
// Whether a retry of the kept copy could end otherwise. A failure that cannot keeps no copy and
// can be dismissed from the list.
bool caseMaterialFailureRetryable(std::string_view code);
// The kind of file the first bytes show, when they show one ("PDF", "PNG 图片" …); empty else.
std::string caseMaterialContentKind(std::string_view head);
// A content kind that contradicts the name's extension (a PDF renamed .docx), as the error a
// read gives; none when they agree or the content shows nothing.
std::optional<Error> caseMaterialFormatMismatch(int file, std::string_view extension);
// A PDF or image whose bytes cannot be one (no PDF header, a PDF cut short before its end, no
// image signature), as the error a read gives; none for every other file.
std::optional<Error> caseMaterialDamaged(int file, std::string_view extension);

// The engine's answer to an "auto" run.
struct halvaneOCRJSON {
  bool success = false;
  std::string text, file_type, engine;
  double confidence = 0;
  bool ocr_performed = false, review_needed = false;
  std::vector<std::string> warnings;
  std::string error;
  // Set when the engine knows the file cannot be read by any run: "encrypted", "damaged_pdf",
  // "damaged_image", "image_too_large", "no_text".
  std::string error_code;
};
// The first object in the engine's interleaved output that decodes whole into the answer, each
// attempt into a fresh record; the confidence clamped to 0..1 (a non-finite one is 0).
Result<halvaneOCRJSON> parseHalvaneOCRJSON(std::string_view output);
// What one engine run left: its kept output, whether more came, and the run's own failure.
struct materialCommandOutcome {
  std::string output;
  bool overflow = false;
  Status status;
};
// ---- bounded command runner (case_materials_command.cpp) ----

// A prepared child of the material features. The environment is always given (see
// materialOCRProcessEnv): nothing is inherited by default.
struct materialCommand {
  std::string program;  // an absolute path
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
  int fd3 = -1;  // a folder of ours the child reaches as /dev/fd/3
};
// Runs `command` to its end with standard output and standard error merged into one buffer of
// at most `limit` bytes (the rest drained and dropped); when `ctx` ends the child and all it
// started are killed. The status is the context's failure when it ended, else the run's own
// (none for exit status 0).
materialCommandOutcome runMaterialCommand(const Context& ctx, const materialCommand& command, size_t limit);

// The extraction an engine run gives, judged in order: the run's context ended, output dropped,
// no answer, a failed or blank answer, text too long, else the answer.
Result<caseMaterialExtraction> judgeHalvaneOCRRun(const Context& run_ctx, const materialCommandOutcome& run,
                                                  std::string_view engine_path);

// ---- semantic record, report, Markdown (case_materials_semantic.cpp) ----

// The parties the text names, each once with its roles ("原告", "被告、保证人"), in the order
// they first appear (case_materials_parties.cpp).
json::Value caseMaterialParties(std::string_view text);
// The semantic record as written (without "commit").
json::Value buildCaseMaterialSemantic(std::string_view document_id, std::string_view file_name,
                                      std::string_view text);
std::string buildCaseMaterialMarkdown(std::string_view name, const caseMaterialExtraction& extraction,
                                      const json::Value& semantic);
std::vector<std::string> safeCaseMaterialWarnings(const std::vector<std::string>& warnings);

// ---- commit, rollback, quarantine (case_materials_commit.cpp) ----

struct caseMaterialCommitOutcome {
  caseMaterialImportJournalRecord journal;
  std::string fileName, rawRelativePath, markdownRelativePath, semanticRelativePath, reportRelativePath;
  bool journalFinalizePending = false;
  bool recoveryRequired = false;
};
struct caseMaterialCommitResult {
  caseMaterialCommitOutcome outcome;
  Status status;
};
caseMaterialCommitResult commitCaseMaterialTransaction(const Context& ctx, caseMaterialTransaction* txn,
                                                       const std::string& label, const std::string& source_sha256,
                                                       const caseMaterialImportHooks& hooks,
                                                       const caseMaterialExtraction& extraction);
Status rollbackCaseMaterialJournalArtifacts(caseMaterialTransaction* txn);
// The temporary name a row's file is written under before it is moved into place: named by the
// transaction, so that a recovery knows a leftover of a killed copy as its own and removes it.
std::string caseMaterialPlacingTemp(const caseMaterialTransaction& txn, const caseMaterialJournalArtifact& row);
void removeCaseMaterialPlacingLeftovers(const caseMaterialTransaction& txn);

// Where a journal row publishes: its folder's handle in the store, the file name and the label.
struct caseMaterialArtifactTarget {
  int dir = -1;
  std::string name, label;
};
Result<caseMaterialArtifactTarget> caseMaterialArtifactDestination(const caseMaterialStore& store,
                                                                   const caseMaterialJournalArtifact& row);
struct caseMaterialQuarantined {
  std::string absolute, relative;
};
Result<caseMaterialQuarantined> quarantineCaseMaterialSourceFromTransaction(caseMaterialTransaction* txn,
                                                                            const std::string& source_sha256,
                                                                            std::string_view file_name);

// ---- completed materials (case_materials_completed.cpp) ----

Result<completedCaseMaterials> listCompletedCaseMaterials(const Context& ctx, const std::string& case_path,
                                                          bool keep_markdown);
// As listCompletedCaseMaterials (Markdown not kept), but a material whose Markdown copy is a
// regular file larger than `markdown_limit` bytes is only named in `oversize`, in byte order:
// none of its files is read.
struct sizedCaseMaterials {
  completedCaseMaterials listed;
  std::vector<std::string> oversize;
};
Result<sizedCaseMaterials> listCompletedCaseMaterialsUpTo(const Context& ctx, const std::string& case_path,
                                                          uint64_t markdown_limit);
Result<std::map<std::string, std::string>> caseMaterialUnfinalizedTransactions(const std::string& case_path);
// The manifest's transaction of `name` when it validates as completed (Markdown not kept); an
// error naming why not otherwise.
Result<std::string> completedCaseMaterialTransaction(const Context& ctx, const std::string& case_path,
                                                     const std::string& name);

// ---- materials changed in the case folder (case_materials_changes.cpp) ----

struct caseMaterialChangeOutcome {
  std::string fileName, message;  // the material's name afterwards, and what was done, in her words
};
// Drops the derived files of a material whose raw file was removed, renamed or changed (its
// Markdown copy, semantic record, report and redacted copies); a raw file still there is left.
Result<caseMaterialChangeOutcome> removeUnavailableCaseMaterialStore(const Context& ctx, caseMaterialStore& store,
                                                                    std::string_view name);
// Binds a material whose raw file was renamed (found by its digest) to the new name.
Result<caseMaterialChangeOutcome> relinkRenamedCaseMaterialStore(const Context& ctx, caseMaterialStore& store,
                                                                std::string_view name);
// A file she put into 原始材料 herself (`stray`, of `sha256`) and then imported, picked there or
// where it came from, as `imported`: the material's raw copy takes the file's place, and the
// material its name, so that the case holds the content once under the name she gave it. A
// stop half-way leaves either the copy beside her file or the material renamed, which the
// list offers to re-link.
Result<caseMaterialChangeOutcome> adoptCaseMaterialStrayStore(const Context& ctx, caseMaterialStore& store,
                                                             const std::string& imported, const std::string& stray,
                                                             const std::string& sha256);
// The register of the materials removed or bound to a new name, oldest first: what kept a
// material's text elsewhere (a frozen bundle, a quotation) leaves out a name found here, or
// knows it as `relinkedTo`. Digests as the material's manifest had them.
inline constexpr std::string_view kRemovedCaseMaterialsFile = "案件材料/领域数据/removed-materials.json";
struct removedCaseMaterial {
  std::string fileName, rawSha256, markdownSha256, removedAt, relinkedTo;
};
Result<std::vector<removedCaseMaterial>> listRemovedCaseMaterials(const std::string& case_path);

// ---- results and the failure queue (case_materials_failures.cpp) ----

struct CaseMaterialImportResult {
  std::string ID, FileName;
  std::string RawRelativePath, MarkdownRelativePath, SemanticRelativePath, ReportRelativePath;
  std::string FileType, Engine;
  bool OCRPerformed = false;
  double Confidence = 0;
  bool ReviewNeeded = false;
  std::string Status = "failed", ErrorCode, Error, LastTriedAt;
  std::vector<std::string> Warnings;  // of a completed import, for the lawyer to review
  std::string SourcePath, RawPath, MarkdownPath, SemanticPath, ReportPath;  // never leave the process

  bool completed() const { return Status == "completed" || Status == "committed_cleanup_pending"; }
};
json::Value caseMaterialImportResultJSON(const CaseMaterialImportResult& result);
std::string caseMaterialFailureID(std::string_view relative);
Status persistCaseMaterialImportResultWithHooks(const std::string& parsed_path, const caseMaterialImportHooks& hooks,
                                                CaseMaterialImportResult& result);
// The process-wide failure-queue lock; loading needs it held.
std::unique_lock<std::mutex> lockCaseMaterialFailures();
Result<std::vector<CaseMaterialImportResult>> loadCaseMaterialFailuresStore(const caseMaterialStore& store);
// Removes an entry, with its quarantine copy if it has one; takes the failure-queue lock itself.
Result<CaseMaterialImportResult> dismissCaseMaterialFailureStore(const caseMaterialStore& store, std::string_view id);
// After a retry published `published_raw` (relative to the case folder) from the quarantine copy
// `quarantined`, the copy is removed once the published file has its digest `sha256` and no
// entry of the list still names it; any doubt leaves it. Takes the failure-queue lock itself.
void dropRetriedCaseMaterialQuarantineCopy(const caseMaterialStore& store, const std::string& quarantined,
                                           const std::string& published_raw, const std::string& sha256);

// ---- recovery of unfinished imports (case_materials_recovery.cpp) ----

struct CaseMaterialImportRecovery {
  std::string transactionId, state, sourceLabel, recommendedAction, message;
};
struct CaseMaterialImportRecoveryResult {
  std::string transactionId, outcome, failureId, message;
};
json::Value caseMaterialImportRecoveryJSON(const CaseMaterialImportRecovery& item);
json::Value caseMaterialImportRecoveryResultJSON(const CaseMaterialImportRecoveryResult& result);
// Every leftover transaction but the running ones, by identifier, from evidence on disk.
Result<std::vector<CaseMaterialImportRecovery>> inspectCaseMaterialImportRecoveryStore(const Context& ctx,
                                                                                       caseMaterialStore& store);
// One explicit action ("finalize", "rollback" or "quarantine") on one transaction; a repeated
// request answers from the transaction's receipt. Both end by rebuilding the case's records.
Result<CaseMaterialImportRecoveryResult> recoverCaseMaterialImportStore(const Context& ctx, caseMaterialStore& store,
                                                                        std::string_view transaction_id,
                                                                        std::string_view action);

// ---- what a pick brings (case_materials_picked.cpp) ----

// The picked paths with every folder among them opened into its regular files (hidden files,
// links and the case's own material folder left out), in name order, at most 25,000.
Result<std::vector<std::string>> expandPickedCaseMaterials(const caseMaterialStore& store,
                                                           const std::vector<std::string>& picked);
// "对账单.docx" from folder "2024年对账" as "对账单（2024年对账）.docx", within the stored name's length.
std::string caseMaterialNameWithOrigin(std::string_view name, std::string_view folder);
// The name a picked file is stored under: its own, or with its folder where a material of the
// case (or one imported before it from the same pick) has that name already (`taken`).
std::string caseMaterialPickName(const std::string& source, const std::set<std::string>& taken);
Result<std::string> hashPickedCaseMaterial(const std::string& source);
// Puts `source` back as the raw file `name` of a material whose raw file was removed, when its
// content is the one the material's manifest binds (`sha256`).
Status restoreCaseMaterialRaw(const caseMaterialStore& store, const std::string& source, const std::string& name,
                              const std::string& sha256);

// ---- the pipeline (case_materials_import.cpp) ----

using caseMaterialProgress = std::function<void(const std::string& file_name, int64_t current, int64_t total,
                                                const std::string& state, const std::string& message)>;
struct caseMaterialImportRun {
  std::vector<CaseMaterialImportResult> results;
  std::vector<Error> errors;  // batch errors, in order
  int64_t total = 0;          // the files the pick held, its folders opened
};
// With a `clock`, the job's time is the clock's: its end gives the job's time-out, not a cancel.
caseMaterialImportRun importCaseMaterialsWithProgressAndHooks(const Context& ctx, const std::string& case_path,
                                                              const std::vector<std::string>& sources,
                                                              const caseMaterialImportHooks& hooks,
                                                              const caseMaterialProgress& progress,
                                                              caseMaterialJobClock* clock = nullptr);
// The case's structured records rebuilt from its completed materials, each change re-checked.
Status rebuildCaseMaterialRecords(const std::string& case_path, const caseMaterialImportHooks& hooks);
CaseMaterialImportResult importCaseMaterialFromSource(const Context& ctx, const std::string& raw_path,
                                                      const std::string& parsed_path, const std::string& source,
                                                      const std::string& retried_raw, std::string_view file_name,
                                                      const std::string& expected_sha256,
                                                      const caseMaterialImportHooks& hooks,
                                                      const caseMaterialPageProgress& pages = {},
                                                      caseMaterialJobClock* clock = nullptr);

}  // namespace vusk::desktop

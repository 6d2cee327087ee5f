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

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

struct caseMaterialExtraction {
  std::string Text, FileType, Engine;
  bool OCRPerformed = false;
  double Confidence = 0;
  bool ReviewNeeded = false;
  std::vector<std::string> Warnings;
};

Result<caseMaterialExtraction> extractCaseMaterialFromPinnedFile(const Context& ctx, int file,
                                                                 std::string_view file_name,
                                                                 const caseMaterialTransaction* txn);
Result<std::string> readMaterialTextFile(int file);
// The OCR route: the engine reads /dev/fd/3/<staged source> below the transaction's folder.
Result<caseMaterialExtraction> extractWithHalvaneOCRPinned(const Context& ctx, const caseMaterialTransaction* txn,
                                                           std::string_view file_name);
// One engine run on `engine_path` with `folder` as the child's descriptor 3 (-1: none).
Result<caseMaterialExtraction> extractWithHalvaneOCRCommand(const Context& ctx, const std::string& engine_path,
                                                            int folder);

// The engine's answer to an "auto" run.
struct halvaneOCRJSON {
  bool success = false;
  std::string text, file_type, engine;
  double confidence = 0;
  bool ocr_performed = false, review_needed = false;
  std::vector<std::string> warnings;
  std::string error;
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
Result<std::map<std::string, std::string>> caseMaterialUnfinalizedTransactions(const std::string& case_path);
// The manifest's transaction of `name` when it validates as completed (Markdown not kept); an
// error naming why not otherwise.
Result<std::string> completedCaseMaterialTransaction(const Context& ctx, const std::string& case_path,
                                                     const std::string& name);

// ---- results and the failure queue (case_materials_failures.cpp) ----

struct CaseMaterialImportResult {
  std::string ID, FileName;
  std::string RawRelativePath, MarkdownRelativePath, SemanticRelativePath, ReportRelativePath;
  std::string FileType, Engine;
  bool OCRPerformed = false;
  double Confidence = 0;
  bool ReviewNeeded = false;
  std::string Status = "failed", ErrorCode, Error, LastTriedAt;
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

// ---- the pipeline (case_materials_import.cpp) ----

using caseMaterialProgress = std::function<void(const std::string& file_name, int64_t current, int64_t total,
                                                const std::string& state, const std::string& message)>;
struct caseMaterialImportRun {
  std::vector<CaseMaterialImportResult> results;
  std::vector<Error> errors;  // batch errors, in order
};
caseMaterialImportRun importCaseMaterialsWithProgressAndHooks(const Context& ctx, const std::string& case_path,
                                                              const std::vector<std::string>& sources,
                                                              const caseMaterialImportHooks& hooks,
                                                              const caseMaterialProgress& progress);
// The case's structured records rebuilt from its completed materials, each change re-checked.
Status rebuildCaseMaterialRecords(const std::string& case_path, const caseMaterialImportHooks& hooks);
CaseMaterialImportResult importCaseMaterialFromSource(const Context& ctx, const std::string& raw_path,
                                                      const std::string& parsed_path, const std::string& source,
                                                      const std::string& retried_raw, std::string_view file_name,
                                                      const std::string& expected_sha256,
                                                      const caseMaterialImportHooks& hooks);

}  // namespace vusk::desktop

// Import results and the case's failure queue 案件材料/解析结果/.import-failures.json: one entry
// per failed source kept in the quarantine, validated strictly on every read, never holding a
// local path. Older entries (with local paths) are migrated to entries that can only be
// re-selected.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>

#include "desktop/cases/case_activity_timeline.h"
#include "desktop/materials/case_materials.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

// Guards the load, edit and rewrite of the queue as one step. The loader and the writer take no
// lock themselves, and a load can write when it migrates old entries, so loading needs the lock
// too. It is not recursive.
std::mutex caseMaterialFailuresMu;
constexpr char kQueue[] = ".import-failures.json";
constexpr char kLegacyCode[] = "legacy_reselect_required";

// The NUL separators keep name and time apart, so "ab" with "c" and "a" with "bc" hash
// differently. DecodeLegacy and validateCaseMaterialFailure both pass the trimmed time and have to
// keep doing so, or a migrated entry fails its own check.
std::string LegacyID(const std::string& file, const std::string& time) {
  return caseMaterialFailureID(std::string("legacy") + '\0' + file + '\0' + time);
}

// A failure that no retry can change keeps no copy; its entry is the file's name and reason, one
// per name, until the lawyer dismisses it.
std::string UnkeptID(const std::string& file) { return caseMaterialFailureID(std::string("unkept") + '\0' + file); }
// The legacy code is excluded because those entries have no raw path either, yet their ID is built
// from name and time, not from the name alone.
bool Unkept(const CaseMaterialImportResult& r) {
  return r.RawRelativePath.empty() && !caseMaterialFailureRetryable(r.ErrorCode) && r.ErrorCode != kLegacyCode;
}

// The stored form. A key added here must also join the list in DecodeCurrent, or the next load
// rejects the queue. Engine, file type and confidence are not written, so they do not survive a
// reload.
json::Value EntryJSON(const CaseMaterialImportResult& r) {
  json::Value v = {{"id", r.ID}, {"fileName", r.FileName}};
  if (!r.RawRelativePath.empty()) v["rawRelativePath"] = r.RawRelativePath;
  if (!r.MarkdownRelativePath.empty()) v["markdownRelativePath"] = r.MarkdownRelativePath;
  if (!r.SemanticRelativePath.empty()) v["semanticRelativePath"] = r.SemanticRelativePath;
  if (!r.ReportRelativePath.empty()) v["reportRelativePath"] = r.ReportRelativePath;
  v["status"] = r.Status;
  v["errorCode"] = r.ErrorCode;
  v["error"] = r.Error;
  v["lastTriedAt"] = r.LastTriedAt;
  return v;
}

// Runs on load and before a new failure is written. After the shared checks an entry takes one of
// three forms, each with its own ID rule: legacy (name and time), unkept (name), or quarantined
// (raw path).
Status validateCaseMaterialFailure(const CaseMaterialImportResult& r) {
  if (!caseMaterialHex(r.ID, 16)) return Error::New("失败记录标识无效");
  if (r.Status != "failed") return Error::New("失败记录状态无效");
  if (!ParseRFC3339(TrimSpace(r.LastTriedAt)).ok()) return Error::New("失败记录时间无效");
  if (r.FileName.empty() || TrimSpace(r.FileName) != r.FileName || fileutil::Base(r.FileName) != r.FileName ||
      r.FileName.find('/') != std::string::npos || r.FileName.find('\\') != std::string::npos ||
      !validCaseActivityText(r.FileName)) {
    return Error::New("失败记录文件标签不安全");
  }
  // Any slash or backslash fails, which keeps paths out of the reason. Ordinary text is caught as
  // well: "PDF/A" in a reason makes the entry invalid. The length limit counts characters, not
  // bytes.
  if (TrimSpace(r.Error).empty() || !IsValidUtf8(r.Error) || RuneCount(r.Error) > 1048576 ||
      r.Error.find('\0') != std::string::npos || r.Error.find('/') != std::string::npos ||
      r.Error.find('\\') != std::string::npos || ToLower(r.Error).find("file:") != std::string::npos) {
    return Error::New("失败记录原因无效");
  }
  if (r.ErrorCode.empty() || !validCaseMaterialFailureMetadata(r.ErrorCode, 100)) return Error::New("失败记录错误代码无效");
  // The finite test is needed because NaN compares false with both bounds and would pass the range
  // check.
  if (!std::isfinite(r.Confidence) || r.Confidence < 0 || r.Confidence > 1) return Error::New("失败记录置信度无效");
  if (!validCaseMaterialFailureMetadata(r.FileType, 500) || !validCaseMaterialFailureMetadata(r.Engine, 500)) {
    return Error::New("失败记录处理元数据无效");
  }
  if (r.ErrorCode == kLegacyCode) {
    if (!r.RawRelativePath.empty() || r.ID != LegacyID(r.FileName, std::string(TrimSpace(r.LastTriedAt)))) {
      return Error::New("旧版失败记录不得携带可重试路径");
    }
    return Ok();
  }
  if (Unkept(r)) {
    if (r.ID != UnkeptID(r.FileName)) return Error::New("失败记录标识无效");
    return Ok();
  }
  // The ID must be the hash of the stored path, so changing either one alone invalidates the
  // entry.
  if (r.RawRelativePath.empty() || r.ID != caseMaterialFailureID(r.RawRelativePath)) {
    return Error::New("失败记录隔离来源与标识不匹配");
  }
  if (!caseMaterialQuarantineName(r.RawRelativePath).ok()) return Error::New("失败记录本机隔离来源无效");
  if (!r.MarkdownRelativePath.empty() || !r.SemanticRelativePath.empty() || !r.ReportRelativePath.empty()) {
    return Error::New("失败记录不得携带未完成产物路径");
  }
  return Ok();
}

// Reads the strings without judging them; the loader validates afterwards. Status starts empty so
// that a default of the struct cannot stand in for a value the record lacks.
Result<CaseMaterialImportResult> DecodeCurrent(const json::Value& v) {
  VUSK_TRY(json::CheckKnownKeys(v, {"id", "fileName", "rawRelativePath", "markdownRelativePath", "semanticRelativePath",
                                    "reportRelativePath", "status", "errorCode", "error", "lastTriedAt"},
                                "failure"));
  CaseMaterialImportResult r;
  r.Status.clear();
  for (auto [key, field] : {std::pair{"id", &r.ID}, {"fileName", &r.FileName}, {"rawRelativePath", &r.RawRelativePath},
                            {"markdownRelativePath", &r.MarkdownRelativePath},
                            {"semanticRelativePath", &r.SemanticRelativePath},
                            {"reportRelativePath", &r.ReportRelativePath}, {"status", &r.Status},
                            {"errorCode", &r.ErrorCode}, {"error", &r.Error}, {"lastTriedAt", &r.LastTriedAt}}) {
    VUSK_TRY(caseMaterialTakeString(v, key, *field));
  }
  return r;
}

// Turns an old record into one that can only be re-selected. Just the file name and time survive;
// the old ID, paths and error text are dropped.
Result<CaseMaterialImportResult> DecodeLegacy(const json::Value& v) {
  VUSK_TRY(json::CheckKnownKeys(v, {"id", "fileName", "sourcePath", "rawPath", "markdownPath", "semanticPath", "reportPath",
                                    "fileType", "engine", "ocrPerformed", "confidence", "reviewNeeded", "status", "error",
                                    "lastTriedAt"},
                                "legacy failure"));
  std::string text, file, status, time;
  bool flag = false;
  double number = 0;
  // These values are read only so that an unreadable one rejects the record; each overwrites the
  // last in the same variable.
  for (const char* k : {"id", "sourcePath", "rawPath", "markdownPath", "semanticPath", "reportPath", "fileType", "engine",
                        "error"}) {
    VUSK_TRY(caseMaterialTakeString(v, k, text));
  }
  VUSK_TRY(caseMaterialTakeString(v, "fileName", file));
  VUSK_TRY(caseMaterialTakeString(v, "status", status));
  VUSK_TRY(caseMaterialTakeString(v, "lastTriedAt", time));
  VUSK_TRY(caseMaterialTakeBool(v, "ocrPerformed", flag));
  VUSK_TRY(caseMaterialTakeBool(v, "reviewNeeded", flag));
  VUSK_TRY(caseMaterialTakeNumber(v, "confidence", number));
  // A name that safeMaterialFileName would alter is refused, not corrected. The loader recognises
  // these messages by their opening words and passes them on, so a new message here needs the same
  // start.
  if (status != "failed" || file.empty() || safeMaterialFileName(file) != file) return Error::New("旧版失败记录标签或状态无效");
  const std::string trimmed(TrimSpace(time));
  if (!ParseRFC3339(trimmed).ok()) return Error::New("旧版失败记录时间无效");
  CaseMaterialImportResult r;
  // Status is not set here, so the struct's default has to be "failed" for the entry to pass
  // validation.
  r.ID = LegacyID(file, trimmed);
  r.FileName = file;
  r.ErrorCode = kLegacyCode;
  r.Error = "旧版失败记录不能安全重试，请重新选择文件";
  r.LastTriedAt = trimmed;
  return r;
}

// Replaces the whole queue with the given entries; the caller holds the queue lock. The count and
// byte limits match those of the loader, so a file written here is not refused later for its size.
Status writeCaseMaterialFailuresStore(const caseMaterialStore& store, const std::vector<CaseMaterialImportResult>& entries) {
  if (!store.parsed.root.valid()) return Error::New("材料失败队列目录不可用");
  if (entries.size() > kMaxCaseMaterialFailures) return Error::New("材料失败队列记录超过 1000 条安全上限");
  json::Value array = json::Value::array();
  for (const auto& e : entries) array.push_back(EntryJSON(e));
  const std::string bytes = VUSK_TRY(marshalCaseMaterialJSON(array));
  if (bytes.size() > kMaxCaseMaterialFailureQueueBytes) return Error::New("材料失败队列超过安全上限");
  VUSK_TRY(verifyPinnedDirectory(&store, store.parsed, "解析结果目录"));
  VUSK_TRY(writeCaseMaterialFileAtomicRoot(store.parsed.root.get(), kQueue, bytes, kMaxCaseMaterialFailureQueueBytes,
                                           "解析结果", store.hooks));
  // Checked again after the write: a folder that fails now gives an error even though the file has
  // already been written.
  return verifyPinnedDirectory(&store, store.parsed, "解析结果目录");
}

}  // namespace

// The form for reporting a result, not for the queue: it adds "retryable" and "warnings", which
// DecodeCurrent would reject as unknown keys.
json::Value caseMaterialImportResultJSON(const CaseMaterialImportResult& r) {
  json::Value v = json::Value::object();
  if (!r.ID.empty()) v["id"] = r.ID;
  v["fileName"] = r.FileName;
  if (!r.RawRelativePath.empty()) v["rawRelativePath"] = r.RawRelativePath;
  if (!r.MarkdownRelativePath.empty()) v["markdownRelativePath"] = r.MarkdownRelativePath;
  if (!r.SemanticRelativePath.empty()) v["semanticRelativePath"] = r.SemanticRelativePath;
  if (!r.ReportRelativePath.empty()) v["reportRelativePath"] = r.ReportRelativePath;
  v["status"] = r.Status;
  if (!r.ErrorCode.empty()) v["errorCode"] = r.ErrorCode;
  if (!r.Error.empty()) v["error"] = r.Error;
  if (r.Status == "failed" && r.ErrorCode.empty() && !TrimSpace(r.LastTriedAt).empty()) v["lastTriedAt"] = r.LastTriedAt;
  // A retry needs an ID as well as a retryable code. A retryable failure with an empty ID reports
  // false, since persistCaseMaterialImportResultWithHooks stores no entry for it.
  if (r.Status == "failed") v["retryable"] = !r.ErrorCode.empty() && caseMaterialFailureRetryable(r.ErrorCode) && !r.ID.empty();
  if (r.completed() && !r.Warnings.empty()) v["warnings"] = r.Warnings;
  return v;
}

// Keeps the first 16 hex digits, 64 bits, of the SHA-256, the length validation expects. Trimming
// and cleaning come first, so spellings that clean to the same path share one ID.
std::string caseMaterialFailureID(std::string_view relative) {
  std::string cleaned = fileutil::CleanPath(TrimSpace(relative));
  return Sha256Hex(cleaned).substr(0, 16);
}

// Holds the queue until the returned lock is destroyed. Calling the dismiss, persist or drop
// functions below on the same thread meanwhile would lock the mutex twice.
std::unique_lock<std::mutex> lockCaseMaterialFailures() { return std::unique_lock(caseMaterialFailuresMu); }

// A missing queue is an empty list, but one bad record fails the whole load. Skipping it would
// lose it for good, because callers write back the full list they received.
Result<std::vector<CaseMaterialImportResult>> loadCaseMaterialFailuresStore(const caseMaterialStore& store) {
  VUSK_TRY(verifyPinnedDirectory(&store, store.parsed, "解析结果目录"));
  struct stat st {};
  std::vector<CaseMaterialImportResult> out;
  // Without following links, a symbolic link is reported as itself and then fails the regular-file
  // test.
  if (::fstatat(store.parsed.root.get(), kQueue, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return out;
    return Error::New("无法检查材料失败队列");
  }
  if (!S_ISREG(st.st_mode)) return Error::New("材料失败队列必须是安全的普通文件");
  if ((st.st_mode & S_IRUSR) == 0) return Error::New("材料失败队列不可读");
  if (static_cast<uint64_t>(st.st_size) > kMaxCaseMaterialFailureQueueBytes) return Error::New("材料失败队列超过安全上限");
  auto text = readCaseMaterialRootFile(store.parsed.root.get(), kQueue, kMaxCaseMaterialFailureQueueBytes);
  if (!text.ok()) {
    // The size was checked above, but the file can grow before it is read, so the reader's own
    // limit is mapped to the same message. The match is on the exact text and breaks if the
    // reader's wording changes.
    if (text.error().Text() == "案件材料文件超过安全上限") return Error::New("材料失败队列超过安全上限");
    return Error::New("材料失败队列不可读");
  }
  auto parsed = decodeCaseMaterialJSON(*text, "材料失败队列包含尾随数据");
  if (!parsed.ok()) {
    if (parsed.error().Text() == "材料失败队列包含尾随数据") return std::move(parsed).error();
    return Error::Wrap("材料失败队列 JSON 损坏", parsed.error());
  }
  if (parsed->is_null() || !parsed->is_array()) return Error::New("材料失败队列必须是 JSON 数组");
  if (parsed->size() > kMaxCaseMaterialFailures) return Error::New("材料失败队列记录超过 1000 条安全上限");
  std::set<std::string> ids;
  bool migrated = false;
  size_t i = 0;
  for (const json::Value& element : *parsed) {
    ++i;
    const std::string prefix = "材料失败队列第 " + std::to_string(i) + " 条记录无效";
    // The current form is tried first; only a record that fails it is read as a legacy one. A
    // migrated entry then goes through the same validation and duplicate check.
    auto entry = DecodeCurrent(element);
    if (!entry.ok()) {
      entry = DecodeLegacy(element);
      if (entry.ok()) {
        migrated = true;
      } else if (entry.error().Text().starts_with("旧版失败记录")) {
        return Error::Wrap(prefix, entry.error());
      } else {
        return Error::Wrap(prefix, Error::New("失败记录 JSON 损坏或包含未知字段"));
      }
    }
    if (Status v = validateCaseMaterialFailure(*entry); !v.ok()) return Error::Wrap(prefix, v.error());
    // Dismissing looks up the first entry with an ID and persisting drops all that share it, so
    // IDs have to be unique.
    if (!ids.insert(entry->ID).second) return Error::New("材料失败队列包含重复记录");
    out.push_back(std::move(*entry));
  }
  // Migrated entries are returned only once they are on disk; otherwise the old paths would stay
  // in the file while the caller believed them gone.
  if (migrated && !writeCaseMaterialFailuresStore(store, out).ok()) {
    return Error::New("旧版材料失败队列无法安全迁移，拒绝返回");
  }
  VUSK_TRY(verifyPinnedDirectory(&store, store.parsed, "解析结果目录"));
  return out;
}

Result<CaseMaterialImportResult> dismissCaseMaterialFailureStore(const caseMaterialStore& store, std::string_view id) {
  std::lock_guard lock(caseMaterialFailuresMu);
  std::vector<CaseMaterialImportResult> entries = VUSK_TRY(loadCaseMaterialFailuresStore(store));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.ID == id; });
  // The end test comes before any use of the iterator, and an empty ID is refused outright.
  if (id.empty() || it == entries.end()) return Error::New("该失败记录已不存在");
  // Every entry can leave the list, a retryable one too: the lawyer may not want the file.
  CaseMaterialImportResult gone = std::move(*it);
  entries.erase(it);
  VUSK_TRY(store.hooks.authorize());
  VUSK_TRY(writeCaseMaterialFailuresStore(store, entries));
  // The entry is gone first: a copy left by a failed removal is only a stray, never a live entry.
  if (!gone.RawRelativePath.empty()) {
    // Authorization is asked again for the removal. From here on a failure is not reported: the
    // dismissal has already been saved.
    if (auto name = caseMaterialQuarantineName(gone.RawRelativePath); name.ok() && store.hooks.authorize().ok()) {
      if (::unlinkat(store.quarantine.root.get(), name->c_str(), 0) == 0) {
        (void)syncCaseMaterialDirectory(store.quarantine.root.get(), "失败隔离", store.hooks);
      }
    }
  }
  return gone;
}

// Records the outcome of one import: success removes the entry with the same ID, failure replaces
// it. The result is changed in place, gaining an ID if unkept and, when stored, a status and time.
Status persistCaseMaterialImportResultWithHooks(const std::string& parsed_path, const caseMaterialImportHooks& hooks,
                                                CaseMaterialImportResult& result) {
  std::lock_guard lock(caseMaterialFailuresMu);
  // The ID is set before the queue is filtered, so a second failure of "a.zip" with an unretryable
  // code replaces the first instead of adding a duplicate.
  if (result.ID.empty() && !result.completed() && Unkept(result) && !result.FileName.empty()) {
    result.ID = UnkeptID(result.FileName);
  }
  VUSK_TRY(hooks.authorize());
  // Two levels up from the results folder is the case folder: "X/案件材料/解析结果" gives "X". The opened
  // store must then resolve back to the path given.
  const std::string case_path = fileutil::Dir(fileutil::Dir(parsed_path));
  auto store = openCaseMaterialStore(case_path, hooks);
  if (!store.ok() || !sameResolvedMaterialPath((*store)->parsed.absolute, parsed_path)) {
    return Error::New("材料失败队列目录不可安全固定");
  }
  auto loaded = loadCaseMaterialFailuresStore(**store);
  if (!loaded.ok()) return Error::Wrap("读取材料失败队列，拒绝覆盖", loaded.error());
  std::vector<CaseMaterialImportResult> kept;
  for (auto& e : *loaded) {
    if (result.ID.empty() || e.ID != result.ID) kept.push_back(std::move(e));
  }
  if (result.completed()) {
    if (result.ID.empty()) return Ok();
    return writeCaseMaterialFailuresStore(**store, kept);
  }
  // Without an ID, or without a kept copy for a failure that is not of the unkept kind, there is
  // nothing valid to store, and that counts as success.
  if (result.ID.empty() || (result.RawRelativePath.empty() && !Unkept(result))) return Ok();
  result.Status = "failed";
  result.LastTriedAt = caseMaterialJournalNow();
  // Checked before writing, because one invalid entry would make every later load of the queue
  // fail.
  if (Status v = validateCaseMaterialFailure(result); !v.ok()) return Error::Wrap("拒绝写入无效材料失败记录", v.error());
  kept.push_back(result);
  return writeCaseMaterialFailuresStore(**store, kept);
}

// Best effort: any doubt leaves the quarantined copy in place and nothing is reported. Call it
// after the successful result is persisted, since an entry that still names the copy keeps it.
void dropRetriedCaseMaterialQuarantineCopy(const caseMaterialStore& store, const std::string& quarantined,
                                           const std::string& published_raw, const std::string& sha256) {
  auto name = caseMaterialQuarantineName(quarantined);
  const std::string prefix = store.raw.relative + "/";
  // The prefix is cut off below because the file is opened relative to the raw folder's
  // descriptor.
  if (!name.ok() || !published_raw.starts_with(prefix) || !caseMaterialHex(sha256, 64)) return;
  // Only once the published copy holds the same bytes is the kept one a second copy.
  auto raw = openCaseMaterialRegularFile(store.raw.root.get(), published_raw.substr(prefix.size()),
                                         kMaxCaseMaterialSourceBytes, true);
  if (!raw.ok()) return;
  // Hashing is done before taking the lock, so a large file does not hold up other users of the
  // queue.
  auto digest = hashCaseMaterialFile(raw->fd.get(), kMaxCaseMaterialSourceBytes);
  if (!digest.ok() || *digest != ToLowerASCII(sha256)) return;
  std::lock_guard lock(caseMaterialFailuresMu);
  auto entries = loadCaseMaterialFailuresStore(store);
  // Checked under the lock, which is held through the removal, so no entry naming this copy can be
  // added in between by code that takes the same lock. An unreadable queue also keeps the copy.
  if (!entries.ok() || std::any_of(entries->begin(), entries->end(),
                                   [&](const CaseMaterialImportResult& e) { return e.RawRelativePath == quarantined; })) {
    return;
  }
  if (!store.hooks.authorize().ok() || !verifyPinnedDirectory(&store, store.quarantine, "失败隔离目录").ok()) return;
  if (::unlinkat(store.quarantine.root.get(), name->c_str(), 0) == 0) {
    (void)syncCaseMaterialDirectory(store.quarantine.root.get(), "失败隔离", store.hooks);
  }
}

}  // namespace vusk::desktop

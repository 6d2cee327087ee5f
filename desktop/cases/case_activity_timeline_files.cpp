// The timeline's file sources: the redaction audits and the import failure queue, read through
// the case folder's handle without following any link, each file capped; and the check of the
// store files before the domain store opens them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "desktop/cases/case_activity_timeline_sources.h"
#include "desktop/cases/case_redaction_settings.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

// Used twice for the same folder: as a relative path walked from the root handle, and as part of
// the path string given to domainstore::Open.
constexpr std::string_view kDomainFolder = "案件材料/领域数据";
constexpr size_t kMaxAuditEntries = 4096;
constexpr size_t kMaxAuditBytes = 2097152;
constexpr size_t kMaxQueueBytes = 4194304;
constexpr size_t kMaxQueueRecords = 1000;

Error Unsafe() { return Error::New("activity source directory is unsafe"); }

// Accepts a single path component, so a name taken from JSON cannot point into another folder.
bool BareFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Takes exactly n characters, lower case only. Identities are held to this form, while digests go
// through AnyHex, which takes either case.
bool LowerHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool AnyHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Opens `name` inside `dir` without following a link and without blocking on a FIFO; the caller
// checks the kind on the opened descriptor.
Result<fileutil::UniqueFd> OpenEntry(int dir, const std::string& name) {
  // O_NOFOLLOW guards just the last path component. That is enough here because callers pass one
  // entry name and a folder handle already walked link by link.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fileutil::OsError("open", name, errno);
  return fileutil::UniqueFd(fd);
}

// At most `cap` bytes of a regular file; `too_large` for a read error or more.
Result<std::string> ReadCapped(int fd, size_t cap, std::string_view too_large) {
  // The cap is applied again while reading, since a file can grow after its size was checked. The
  // caller's fixed text replaces the read error.
  auto text = fileutil::ReadAllCapped(fd, cap, "activity source");
  if (!text.ok()) return Error::New(std::string(too_large));
  return *text;
}

// An absent key passes and later reads as 0 through Int; a key that is present with another type,
// null included, fails.
Status CheckIntegers(const json::Value& v, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = v.find(key);
    if (it != v.end() && !it->is_number_integer()) return Error::New("field is not an integer");
  }
  return Ok();
}
Status CheckStrings(const json::Value& v, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = v.find(key);
    if (it != v.end() && !it->is_string()) return Error::New("field is not a string");
  }
  return Ok();
}
// Gives an empty string for an absent key, so a required field is enforced by the test that
// follows: an empty digest fails the 64-character check.
std::string Str(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}
int64_t Int(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The audit as the timeline shows it; an error for anything the redaction writer never writes.
Result<CaseActivityRecord> ValidateTimelineRedactionAudit(const std::string& file, std::string_view text) {
  json::Value v = VUSK_TRY(json::Parse(text));
  VUSK_TRY(json::CheckKnownKeys(v, {"version", "policy", "sourceDocument", "sourceSha256", "outputFile",
                                    "outputSha256", "createdAt", "detectedCount", "appliedCount",
                                    "appliedTypeCounts", "unselectedFindings", "parties"},
                                "redaction audit"));
  VUSK_TRY(CheckIntegers(v, {"version", "detectedCount", "appliedCount"}));
  VUSK_TRY(CheckStrings(v, {"policy", "sourceDocument", "sourceSha256", "outputFile", "outputSha256", "createdAt"}));
  const int64_t applied = Int(v, "appliedCount");
  // An absent version reads as 0 and is refused. Since applied is at least 0 and detected at least
  // applied, neither count can be negative past this point.
  if (Int(v, "version") != 1 || Str(v, "policy") != "external_client" ||
      !ParseTimestamp(TrimSpace(Str(v, "createdAt"))).ok() || !AnyHex(Str(v, "sourceSha256"), 64) ||
      !AnyHex(Str(v, "outputSha256"), 64) || applied < 0 || Int(v, "detectedCount") < applied) {
    return Error::New("audit fields are invalid");
  }
  // Neither name reaches the record, yet an audit with a missing or unsafe one is refused as a
  // whole.
  for (const char* key : {"outputFile", "sourceDocument"}) {
    const std::string name = Str(v, key);
    if (!BareFileName(name) || !validCaseActivityText(name)) return Error::New("audit names an unsafe file");
  }
  std::vector<std::string> items;
  int64_t sum = 0;
  if (auto counts = v.find("appliedTypeCounts"); counts != v.end() && !counts->is_null()) {
    if (!counts->is_object()) return Error::New("audit counts are not an object");
    for (auto& [type, count] : counts->items()) {
      const std::string_view label = caseRedactionTypeLabel(type);
      if (label.empty() || !count.is_number_integer() || count.get<int64_t>() < 0) {
        return Error::New("audit counts are invalid");
      }
      const int64_t n = count.get<int64_t>();
      // Comparing with the remainder avoids the overflow that sum + n could cause, because sum
      // stays between 0 and applied. With applied 5 and sum 3, a count of 4 is refused, as 4 > 2.
      if (n > applied - sum) return Error::New("audit counts do not add up");
      sum += n;
      // Types with a zero count are valid but left out of the detail text.
      if (n > 0) items.push_back(std::string(label) + std::to_string(n) + "项");
    }
  }
  // Also covers missing or null type counts: sum is then 0, which passes only when nothing was
  // applied.
  if (sum != applied) return Error::New("audit counts do not add up");
  // A partial apply lists what the lawyer left out, in text order; with it every detected
  // finding is accounted for.
  if (auto left = v.find("unselectedFindings"); left != v.end()) {
    // Unlike the type counts, a null here is refused. When the key is absent, detected may exceed
    // applied without further explanation.
    if (!left->is_array()) return Error::New("audit unselected findings are not a list");
    for (const json::Value& f : *left) {
      // The contains tests must come before the subscripts, because indexing a const object needs
      // the key to exist.
      if (!f.is_object() || !json::CheckKnownKeys(f, {"id", "type"}, "unselected finding").ok() ||
          !f.contains("id") || !f.contains("type") || !f["id"].is_string() || !f["type"].is_string()) {
        return Error::New("audit unselected findings are invalid");
      }
      const std::string type = f["type"].get<std::string>(), fid = f["id"].get<std::string>();
      // An id is its type, a hyphen and 12 lower-case hex digits, such as T-0123456789ab for type
      // T. The prefix test runs first, which guarantees that substr starts within the string.
      if (caseRedactionTypeLabel(type).empty() || !fid.starts_with(type + "-") ||
          !LowerHex(std::string_view(fid).substr(type.size() + 1), 12)) {
        return Error::New("audit unselected findings are invalid");
      }
    }
    // With 3 applied and 2 left out, detectedCount must be exactly 5.
    if (applied + static_cast<int64_t>(left->size()) != Int(v, "detectedCount")) {
      return Error::New("audit counts do not add up");
    }
  }
  // Sorting the finished items makes the wording independent of the key order in the file. Labels
  // A and B with counts 2 and 1 give 已应用 3 项脱敏（A2项、B1项）.
  std::sort(items.begin(), items.end());
  std::string detail = "已应用 " + std::to_string(applied) + " 项脱敏";
  if (!items.empty()) detail += "（" + Join(items, "、") + "）";
  const std::string id = file.ends_with(".json") ? file.substr(0, file.size() - 5) : file;
  // The record id follows from the file name, so x.redaction.json gives
  // redaction-audit:x.redaction. The entityId follows from the two digests instead: the first 16
  // hex digits of the SHA-256 over both, joined by a NUL byte, so audits of the same pair share it
  // whatever their files are called.
  return CaseActivityRecord{
      .id = "redaction-audit:" + id,
      .time = Str(v, "createdAt"),
      .kind = "redaction",
      .action = "copy_generated",
      .entityId = Sha256Hex(Str(v, "sourceSha256") + std::string(1, '\0') + Str(v, "outputSha256")).substr(0, 16),
      .title = "已生成脱敏副本",
      .detail = detail,
      .source = "redaction_audits"};
}

// The names in `dir`, each counted, read in batches; the 4097th fails.
Result<std::vector<std::string>> AuditCandidates(int dir) {
  // Opens the folder anew because fdopendir takes over its descriptor, while the caller still
  // needs dir to open the entries. A dup would also share the read position with dir.
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return fileutil::OsError("open", "脱敏副本", errno);
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    // close may overwrite errno, so the cause is saved first. The descriptor is closed by hand
    // because a failed fdopendir has not taken it over.
    const int err = errno;
    ::close(listing);
    return fileutil::OsError("opendir", "脱敏副本", err);
  }
  std::vector<std::string> names;
  size_t seen = 0;
  Status status = Ok();
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Counting comes before the filters, so unrelated files and folders use up the limit too.
    // Going over it gives an error, not a shortened list.
    if (++seen > kMaxAuditEntries) {
      status = Error::New("redaction audit entry limit exceeded");
      break;
    }
    // Folders and links are skipped quietly. Other special files with a matching name stay in the
    // list, and the reader then refuses them.
    if (e->d_type == DT_DIR || e->d_type == DT_LNK) continue;
    if (!ToLowerASCII(name).ends_with(".redaction.json")) continue;
    struct stat st {};
    // Some file systems do not report an entry type, so it is looked up here. If the lookup fails
    // the name is kept, and opening it later decides.
    if (e->d_type == DT_UNKNOWN && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
      continue;
    }
    names.push_back(name);
  }
  if (status.ok() && errno != 0) status = fileutil::OsError("readdir", "脱敏副本", errno);
  ::closedir(d);
  if (!status.ok()) return status.error();
  // readdir promises no order; sorting gives the reader the same sequence for the same set of
  // names.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Returns a handle to the folder at rel, an empty optional when a component does not exist, or an
// error for a link, a non-folder or a component swapped during the walk. Callers treat the empty
// optional as a source with no records.
Result<std::optional<fileutil::UniqueFd>> rejectCaseActivitySymlinkComponents(int root, std::string_view rel) {
  // The walk replaces and closes its current handle at each step, so it starts from a duplicate
  // and leaves the caller's root open.
  fileutil::UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return fileutil::OsError("dup", "case folder", errno);
  const std::string cleaned = fileutil::CleanPath(rel);
  // For "a/b" the start moves 0, 2, 4; the last component sets it to one past the length, which
  // ends the loop.
  for (size_t start = 0; start <= cleaned.size();) {
    size_t end = cleaned.find('/', start);
    if (end == std::string::npos) end = cleaned.size();
    const std::string_view part = std::string_view(cleaned).substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // A parent step could leave the case folder, so it is refused rather than resolved.
    if (part == "..") return Unsafe();
    const std::string name(part);
    struct stat st {};
    if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::optional<fileutil::UniqueFd>();
      return fileutil::OsError("lstat", name, errno);
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Unsafe();
    const int next = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A component that vanished after the lookup counts as missing. Any other failure, such as a
    // link put in its place, counts as unsafe.
    if (next < 0) return errno == ENOENT ? Result<std::optional<fileutil::UniqueFd>>(std::nullopt) : Unsafe();
    fileutil::UniqueFd opened(next);
    struct stat now {};
    // Matching device and inode numbers show that the folder opened is the one examined above, not
    // a replacement.
    if (::fstat(opened.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return Unsafe();
    current = std::move(opened);
  }
  return std::optional<fileutil::UniqueFd>(std::move(current));
}

// False means there is no store yet, because either the folder or the file is absent. A link is
// not followed, so it fails the regular-file test below and gives an error.
Result<bool> existingCaseActivityStoreFile(int root, std::string_view name) {
  auto dir = VUSK_TRY(rejectCaseActivitySymlinkComponents(root, kDomainFolder));
  if (!dir) return false;
  struct stat st {};
  const std::string file(name);
  if (::fstatat(dir->get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fileutil::OsError("lstat", file, errno);
  }
  if (!S_ISREG(st.st_mode)) return Error::New("案件记录源不是可安全读取的普通文件");
  return true;
}

Result<std::optional<domainstore::Store>> openExistingCaseActivityStore(int root, const std::string& root_path,
                                                                         std::string_view name,
                                                                         const domainstore::Spec& spec) {
  // An absent store returns here, before domainstore::Open is called. Open takes a path and not
  // the handle, so root and root_path must name the same folder.
  if (!VUSK_TRY(existingCaseActivityStoreFile(root, name))) return std::optional<domainstore::Store>();
  domainstore::Store store =
      VUSK_TRY(domainstore::Open(root_path + "/" + std::string(kDomainFolder) + "/" + std::string(name), spec));
  return std::optional<domainstore::Store>(std::move(store));
}

// One audit that cannot be opened, read or validated fails the whole source, with no partial list
// returned. Records come in file name order, not by time.
Result<std::vector<CaseActivityRecord>> readCaseRedactionActivity(int root) {
  std::vector<CaseActivityRecord> out;
  auto dir = VUSK_TRY(rejectCaseActivitySymlinkComponents(root, "案件材料/脱敏副本"));
  if (!dir) return out;
  for (const std::string& name : VUSK_TRY(AuditCandidates(dir->get()))) {
    fileutil::UniqueFd fd = VUSK_TRY(OpenEntry(dir->get(), name));
    struct stat st {};
    // Tests the opened descriptor, so kind and size belong to the file that is about to be read.
    // An empty file is refused.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<uint64_t>(st.st_size) > kMaxAuditBytes) {
      return Error::New("redaction audit is not a safe regular file");
    }
    const std::string text = VUSK_TRY(ReadCapped(fd.get(), kMaxAuditBytes, "redaction audit read failed or exceeds limit"));
    auto record = ValidateTimelineRedactionAudit(name, text);
    // The validator's detailed reason is replaced by one fixed text.
    if (!record.ok()) return Error::New("redaction audit JSON is invalid");
    out.push_back(std::move(*record));
  }
  return out;
}

Result<std::vector<CaseActivityRecord>> readCurrentMaterialFailureActivity(int root) {
  std::vector<CaseActivityRecord> out;
  auto dir = VUSK_TRY(rejectCaseActivitySymlinkComponents(root, "案件材料/解析结果"));
  if (!dir) return out;
  const std::string name = ".import-failures.json";
  struct stat st {};
  // No queue file means no open failures, so the result is empty and not an error.
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return out;
    return fileutil::OsError("lstat", name, errno);
  }
  if (!S_ISREG(st.st_mode)) return Error::New("material failure queue is not a safe regular file");
  fileutil::UniqueFd fd = VUSK_TRY(OpenEntry(dir->get(), name));
  // Checked again after opening, because the entry may have been replaced since the lookup by
  // name.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxQueueBytes) {
    return Error::New("material failure queue is not a safe regular file");
  }
  const std::string text = VUSK_TRY(ReadCapped(fd.get(), kMaxQueueBytes, "材料失败队列超过安全上限"));
  auto parsed = json::Parse(text);
  const Error invalid = Error::New("material failure queue JSON is invalid");
  // An empty array is valid and yields no records; 1000 entries pass and 1001 are refused.
  if (!parsed.ok() || !parsed->is_array() || parsed->size() > kMaxQueueRecords) return invalid;
  std::set<std::string> ids;
  uint64_t i = 0;
  for (const json::Value& r : *parsed) {
    if (!json::CheckKnownKeys(r, {"id", "fileName", "rawRelativePath", "markdownRelativePath", "semanticRelativePath",
                                  "reportRelativePath", "status", "errorCode", "error", "lastTriedAt"},
                              "failure record")
             .ok() ||
        !CheckStrings(r, {"id", "fileName", "rawRelativePath", "markdownRelativePath", "semanticRelativePath",
                          "reportRelativePath", "status", "errorCode", "error", "lastTriedAt"})
             .ok()) {
      return invalid;
    }
    const std::string id = Str(r, "id"), file = Str(r, "fileName");
    // Absent fields read as empty strings and fail here. One bad entry rejects the whole queue.
    if (Str(r, "status") != "failed" || !ParseTimestamp(Str(r, "lastTriedAt")).ok() || !LowerHex(id, 16)) {
      return Error::New("material failure queue contains an invalid identity, status, or time");
    }
    // The id becomes part of the record id, so a duplicate would put two records with the same id
    // in the timeline.
    if (!ids.insert(id).second) return Error::New("material failure queue contains a duplicate identity");
    if (!BareFileName(file) || !validCaseActivityText(file)) {
      return Error::New("material failure queue contains an unsafe file label");
    }
    // The sequence keeps the entry's position in the queue, starting at 0. Only the file name is
    // shown as detail; the queue's stored paths and error text are checked for type but not passed
    // on.
    out.push_back({.id = "material-failure:" + id, .time = Str(r, "lastTriedAt"), .kind = "material",
                   .action = "current_failure", .entityId = id, .title = "材料处理仍待解决", .detail = file,
                   .source = "material_failure_queue", .sequence = i++, .current = true});
  }
  return out;
}

}  // namespace vusk::desktop

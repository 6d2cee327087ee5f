// The listing of a case's completed materials: every candidate name is validated against its
// commit manifest (all four artifacts present, safe to read and matching their digests, the
// publishing transaction finalized); the rest is listed as unavailable with a reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "desktop/materials/case_materials.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// Applies to each folder by itself and again to the merged candidate names, so two folders that
// both pass can still be refused together. The error messages spell the number out and have to
// change with it.
constexpr size_t kMaxEntries = 25000;
constexpr size_t kChunk = 65536;

// Device and inode together identify a file, so comparing them around an open shows whether the
// name was given to another file in between.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder below the case folder, walked one element at a time without following links.
// Absent: an error carrying ENOENT.
Result<UniqueFd> openCompletedCaseMaterialArtifactRoot(const std::string& case_path, const std::string& target) {
  const auto rel = fileutil::RelPath(case_path, target);
  // The case folder itself (".") is refused along with everything outside it. A target of
  // 案件材料/解析结果 below the case folder is walked in two steps.
  if (!rel || *rel == "." || !fileutil::IsBelow(*rel)) return Error::New("材料目录超出案件范围");
  UniqueFd current(::open(case_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return fileutil::OsError("open", case_path, errno);
  struct stat last {};
  size_t pos = 0;
  const std::string& r = *rel;
  while (pos <= r.size()) {
    const size_t slash = r.find('/', pos);
    const std::string element = r.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (element.empty() || element == "." || element == "..") return Error::New("材料目录层级无效");
    // Looking before opening keeps the outcomes apart: an absent element yields its errno, and a
    // link or plain file gets its own message. The open then refuses links, and the identity check
    // confirms that the folder opened is the one looked at.
    if (::fstatat(current.get(), element.c_str(), &last, AT_SYMLINK_NOFOLLOW) != 0) {
      return fileutil::OsError("stat", element, errno);
    }
    if (!S_ISDIR(last.st_mode)) return Error::New("材料目录不是安全的普通目录");
    UniqueFd next(::openat(current.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Error::New("材料目录不可读");
    struct stat opened {};
    if (::fstat(next.get(), &opened) != 0 || !SameFile(opened, last)) return Error::New("材料目录在打开时发生变化");
    // The parent's descriptor is released only here, after the child has been opened relative to
    // it and compared.
    current = std::move(next);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  struct stat fresh {}, held {};
  // The walk held on to descriptors only. This ties the last one back to the full path, because
  // the file reader uses both: it opens relative to the descriptor and looks at the file by its
  // path.
  if (::lstat(target.c_str(), &fresh) != 0 || !S_ISDIR(fresh.st_mode) || ::fstat(current.get(), &held) != 0 ||
      !SameFile(fresh, held)) {
    return Error::New("材料目录在打开时发生变化");
  }
  return current;
}

// A folder that does not exist reads as empty, so a case without imports lists nothing instead of
// failing. Other failures are errors, since an empty result would hide existing materials.
Result<std::vector<std::string>> readCompletedCaseMaterialDirectory(const std::string& case_path,
                                                                    const std::string& target) {
  auto dir = openCompletedCaseMaterialArtifactRoot(case_path, target);
  if (!dir.ok()) {
    if (fileutil::ErrnoOf(dir.error()) == ENOENT) return std::vector<std::string>{};
    return std::move(dir).error();
  }
  auto entries = readCaseMaterialRootDirectory(dir->get());
  if (!entries.ok()) return Error::New("目录枚举失败");
  if (entries->size() > kMaxEntries) return Error::New("目录项目超过 25000 个安全上限");
  return entries;
}

// The digest covers the whole content, while bytes stays empty unless the caller asked to keep it.
// The stat data comes from the opened descriptor, so it describes the file that was read.
struct readArtifact {
  std::string bytes, sha256;
  struct stat st {};
};

// Reads a file of 1 to limit bytes once and hashes the very bytes it keeps, so digest and parsed
// content cannot drift apart. The caller must pass the same file twice, as a name in dir and as a
// full path. Only a failed first look carries an errno; callers depend on that to tell a missing
// file from an unreadable one, and on the context's error coming through unchanged to notice
// cancellation.
Result<readArtifact> readAndHashCompletedCaseMaterialFile(const Context& ctx, int dir, const std::string& name,
                                                          const std::string& full, uint64_t limit, bool keep) {
  if (dir < 0 || !validCompletedCaseMaterialName(name)) return Error::New("产物名称无效");
  struct stat looked {};
  if (::lstat(full.c_str(), &looked) != 0) return fileutil::OsError("stat", name, errno);
  auto bounded = [&](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size >= 1 && static_cast<uint64_t>(st.st_size) <= limit;
  };
  if (!bounded(looked)) return Error::New("产物不是安全的普通文件");
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the look above, and
  // O_NOFOLLOW refuses a link. The stat calls that follow reject whatever else is not the same
  // regular file.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Error::New("产物不可读");
  readArtifact out;
  struct stat again {};
  if (::fstat(fd.get(), &out.st) != 0 || ::lstat(full.c_str(), &again) != 0 || !S_ISREG(again.st_mode) ||
      !bounded(out.st) || !SameFile(out.st, looked) || !SameFile(out.st, again)) {
    return Error::New("产物在打开时发生变化");
  }
  Sha256Stream sha;
  std::string buf(kChunk, '\0');
  uint64_t total = 0;
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("产物读取失败");
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The size is counted again while reading because the file can grow after it was checked.
    // Exactly limit bytes still pass; one more does not.
    if (total > limit) return Error::New("产物大小无效");
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    sha.Update(piece);
    if (keep) out.bytes.append(piece);
  }
  // Catches a file that was cut to nothing between the size check and the first read.
  if (total == 0) return Error::New("产物大小无效");
  out.sha256 = sha.Hex();
  return out;
}

// Leads from a derived file back to its material: "合同.pdf.semantic.json" gives "合同.pdf". The
// suffix matches in either case, but the base keeps its spelling. Other names, and a name that is
// nothing but a suffix, give an empty string, which the listing skips.
std::string caseMaterialArtifactBase(const std::string& name) {
  const std::string lower = ToLowerASCII(name);
  for (std::string_view suffix : {".semantic.json", ".processing.json", ".md"}) {
    if (lower.size() > suffix.size() && lower.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return "";
}

// Stops at the first field that fails, so on error the entity may be partly filled and has to be
// dropped. Missing or null attributes leave the map as it is, while an attribute that is not a
// string fails the whole entity, and with it the semantic file.
Status DecodeEntity(const json::Value& v, caseMaterialEntity& e) {
  VUSK_TRY(json::CheckKnownKeys(v, {"id", "type", "text", "normalized", "unit", "confidence", "start", "end", "attributes"},
                                "entity"));
  VUSK_TRY(caseMaterialTakeString(v, "id", e.id));
  VUSK_TRY(caseMaterialTakeString(v, "type", e.type));
  VUSK_TRY(caseMaterialTakeString(v, "text", e.text));
  VUSK_TRY(caseMaterialTakeString(v, "normalized", e.normalized));
  VUSK_TRY(caseMaterialTakeString(v, "unit", e.unit));
  VUSK_TRY(caseMaterialTakeNumber(v, "confidence", e.confidence));
  VUSK_TRY(caseMaterialTakeInt(v, "start", e.start));
  VUSK_TRY(caseMaterialTakeInt(v, "end", e.end));
  if (auto it = v.find("attributes"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Error::New("json: attributes must be an object");
    for (auto a = it->begin(); a != it->end(); ++a) {
      if (!a->is_string()) return Error::New("json: attribute must be a string");
      e.attributes[a.key()] = a->get<std::string>();
    }
  }
  return Ok();
}

// Checks the whole shape but keeps only part of it: parties and entities are stored, chunks are
// counted, and the items of keyDates, keyAmounts and keyTerms are decoded and dropped. The commit
// block is handed back as JSON and stays null if it is absent, which the caller takes as the mark
// of an older material. Whether its values fit the material is decided there too.
Status DecodeSemantic(const json::Value& v, caseMaterialSemantic& s, json::Value& commit, int64_t& version) {
  VUSK_TRY(json::CheckKnownKeys(v, {"version", "documentId", "fileName", "documentType", "subtype", "parties", "keyDates",
                                    "keyAmounts", "keyTerms", "entities", "chunks", "commit"},
                                "semantic"));
  VUSK_TRY(caseMaterialTakeInt(v, "version", version));
  VUSK_TRY(caseMaterialTakeString(v, "documentId", s.documentId));
  VUSK_TRY(caseMaterialTakeString(v, "fileName", s.fileName));
  VUSK_TRY(caseMaterialTakeString(v, "documentType", s.documentType));
  VUSK_TRY(caseMaterialTakeString(v, "subtype", s.subtype));
  for (const char* key : {"parties", "keyDates", "keyAmounts", "keyTerms", "entities", "chunks"}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_array()) return Error::New(std::string("json: ") + key + " must be an array");
    for (const json::Value& item : *it) {
      if (std::string_view(key) == "parties") {
        VUSK_TRY(json::CheckKnownKeys(item, {"name", "role", "confidence"}, "party"));
        caseMaterialParty p;
        VUSK_TRY(caseMaterialTakeString(item, "name", p.name));
        VUSK_TRY(caseMaterialTakeString(item, "role", p.role));
        VUSK_TRY(caseMaterialTakeNumber(item, "confidence", p.confidence));
        s.parties.push_back(std::move(p));
      } else if (std::string_view(key) == "chunks") {
        VUSK_TRY(json::CheckKnownKeys(item, {"id", "title", "text", "start", "end"}, "chunk"));
        std::string text;
        int64_t n = 0;
        // The values overwrite each other and are not used; the calls are made only for the errors
        // they can return.
        for (const char* k : {"id", "title", "text"}) VUSK_TRY(caseMaterialTakeString(item, k, text));
        VUSK_TRY(caseMaterialTakeInt(item, "start", n));
        VUSK_TRY(caseMaterialTakeInt(item, "end", n));
        ++s.chunkCount;
      } else {
        caseMaterialEntity e;
        VUSK_TRY(DecodeEntity(item, e));
        if (std::string_view(key) == "entities") s.entities.push_back(std::move(e));
      }
    }
  }
  if (auto it = v.find("commit"); it != v.end() && !it->is_null()) {
    VUSK_TRY(json::CheckKnownKeys(*it, {"version", "transactionId", "sourceSha256", "rawFile", "rawSha256", "markdownFile",
                                        "markdownSha256", "reportFile", "reportSha256", "committedAt"},
                                  "commit"));
    int64_t n = 0;
    VUSK_TRY(caseMaterialTakeInt(*it, "version", n));
    std::string text;
    for (const char* k : {"transactionId", "sourceSha256", "rawFile", "rawSha256", "markdownFile", "markdownSha256",
                          "reportFile", "reportSha256", "committedAt"}) {
      VUSK_TRY(caseMaterialTakeString(*it, k, text));
    }
    commit = *it;
  }
  return Ok();
}

// Fields that must agree with the manifest go out through separate parameters, because only the
// caller can compare them; what is shown to the user goes into r. File type, OCR flag and
// character count are decoded and then dropped.
Status DecodeReport(const json::Value& v, caseMaterialReport& r, int64_t& version, std::string& file_name,
                    std::string& source_label, std::string& raw_relative) {
  VUSK_TRY(json::CheckKnownKeys(v, {"version", "fileName", "sourceLabel", "rawRelativePath", "processedAt", "fileType",
                                    "engine", "ocrPerformed", "confidence", "reviewNeeded", "warnings", "textCharacters"},
                                "report"));
  std::string file_type;
  int64_t characters = 0;
  VUSK_TRY(caseMaterialTakeInt(v, "version", version));
  VUSK_TRY(caseMaterialTakeString(v, "fileName", file_name));
  VUSK_TRY(caseMaterialTakeString(v, "sourceLabel", source_label));
  VUSK_TRY(caseMaterialTakeString(v, "rawRelativePath", raw_relative));
  VUSK_TRY(caseMaterialTakeString(v, "processedAt", r.processedAt));
  VUSK_TRY(caseMaterialTakeString(v, "fileType", file_type));
  VUSK_TRY(caseMaterialTakeString(v, "engine", r.engine));
  bool ocr = false;
  VUSK_TRY(caseMaterialTakeBool(v, "ocrPerformed", ocr));
  VUSK_TRY(caseMaterialTakeNumber(v, "confidence", r.confidence));
  VUSK_TRY(caseMaterialTakeBool(v, "reviewNeeded", r.reviewNeeded));
  VUSK_TRY(caseMaterialTakeInt(v, "textCharacters", characters));
  if (auto it = v.find("warnings"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("json: warnings must be an array");
    for (const json::Value& w : *it) {
      if (!w.is_string()) return Error::New("json: warning must be a string");
      r.warnings.push_back(w.get<std::string>());
    }
  }
  return Ok();
}

// The result for one candidate: completed is set, or else unavailable says why not. The
// transaction id is filled only together with completed. The flags are evidence that TellChanges
// later turns into a kind and a message.
struct validated {
  std::optional<completedCaseMaterial> completed;
  unavailableCaseMaterial unavailable;
  std::string transactionId;
  // What the case folder shows of an unavailable one: its raw file gone, its raw file holding
  // other content, a raw file with no derived file of its own beside it, or a folder she made
  // in 原始材料.
  bool rawMissing = false, rawChanged = false, rawAlone = false, rawFolder = false;
};

// Leaves every flag false and the raw digest unset; a caller that knows more adds it to the
// returned value.
validated Unavailable(const std::string& name, const char* reason, std::string message) {
  validated v;
  v.unavailable = {.FileName = name, .Message = std::move(message), .Reason = reason};
  return v;
}

// A raw entry of the kind `is` takes (a regular file, a folder) with neither a Markdown copy nor
// a report of its own name beside it.
bool RawAlone(int parsed, const std::string& raw_path, const std::string& n, bool (*is)(mode_t)) {
  struct stat st {};
  if (::lstat((raw_path + "/" + n).c_str(), &st) != 0 || !is(st.st_mode)) return false;
  for (const std::string& derived : {n + ".md", n + ".processing.json"}) {
    // Only ENOENT proves that a derived file is absent. One that is found, or a look that fails
    // for another reason, means the entry is not alone. The semantic file needs no look here,
    // because the caller has just found it missing.
    if (::fstatat(parsed, derived.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  }
  return true;
}
// S_ISREG and S_ISDIR are macros in POSIX, so RawAlone needs these small functions to have
// something it can take by pointer.
bool RegularMode(mode_t mode) { return S_ISREG(mode); }
bool FolderMode(mode_t mode) { return S_ISDIR(mode); }

// Goes from the manifest outwards: the semantic file and its commit block, then the raw file,
// Markdown and report against the digests in that block, then the report's own fields. A damaged
// material is an ordinary result with a reason, and only cancellation comes back as an error, so
// one bad file cannot end a whole listing.
Result<validated> validateCompletedCaseMaterial(const Context& ctx, const std::string& case_path,
                                                const std::string& raw_path, const std::string& parsed_path,
                                                const std::string& n, bool keep_markdown) {
  constexpr const char* kManifest = "invalid_commit_manifest";
  constexpr const char* kUnavailable = "committed_artifact_unavailable";
  if (!validCompletedCaseMaterialName(n)) return Unavailable("名称不可用的案件材料", kManifest, "材料名称不安全，需重新导入");
  auto parsed = openCompletedCaseMaterialArtifactRoot(case_path, parsed_path);
  if (!parsed.ok()) {
    if (fileutil::ErrnoOf(parsed.error()) == ENOENT) return Unavailable(n, "incomplete_commit", "材料提交未完成，需重试导入");
    return Unavailable(n, kUnavailable, "解析材料目录不可安全读取，需重新导入");
  }
  auto semantic = readAndHashCompletedCaseMaterialFile(ctx, parsed->get(), n + ".semantic.json",
                                                       parsed_path + "/" + n + ".semantic.json",
                                                       kMaxCaseMaterialSemanticBytes, true);
  if (!semantic.ok()) {
    if (caseMaterialCancelled(semantic.error())) return std::move(semantic).error();
    // The semantic file is published last, so its absence means an unfinished commit or an entry
    // that no import placed. The two flags record which of these the folders suggest.
    if (fileutil::ErrnoOf(semantic.error()) == ENOENT) {
      validated v = Unavailable(n, "incomplete_commit", "材料提交未完成，需重试导入");
      v.rawAlone = RawAlone(parsed->get(), raw_path, n, RegularMode);
      v.rawFolder = RawAlone(parsed->get(), raw_path, n, FolderMode);
      return v;
    }
    return Unavailable(n, kUnavailable, "完成清单不可安全读取，需重新导入");
  }
  completedCaseMaterial m;
  json::Value commit;
  int64_t version = 0;
  auto decoded = decodeCaseMaterialJSON(semantic->bytes, "JSON 包含尾随数据");
  if (!decoded.ok() || !DecodeSemantic(*decoded, m.Semantic, commit, version).ok()) {
    return Unavailable(n, kManifest, "完成清单损坏，需重新导入");
  }
  // Tested before the version and binding checks, so that a material without a commit block is
  // reported as an older one and not as having a damaged manifest.
  if (commit.is_null()) return Unavailable(n, "legacy_requires_reindex_or_reimport", "旧版材料缺少完成清单，需重新索引或重新导入");
  // A key that was left out reads as an empty string, which then fails the file name comparisons
  // below.
  auto str = [&](const char* key) { return commit.contains(key) ? commit[key].get<std::string>() : std::string(); };
  const std::string raw_sha = str("rawSha256"), md_sha = str("markdownSha256"), report_sha = str("reportSha256");
  // Every name in the manifest must follow from n. For "合同.pdf" the Markdown must be "合同.pdf.md"
  // and the report "合同.pdf.processing.json", so a set of files copied under a new name does not
  // pass with its old manifest. Digests are compared in lower case, so the manifest may hold them
  // in either.
  if (version != 1 || m.Semantic.documentId != n || m.Semantic.fileName != n || commit.value("version", int64_t{0}) != 1 ||
      !validCaseMaterialTransactionID(str("transactionId")) || str("rawFile") != n || str("markdownFile") != n + ".md" ||
      str("reportFile") != n + ".processing.json" || !caseMaterialHex(str("sourceSha256"), 64) ||
      !caseMaterialHex(raw_sha, 64) || !caseMaterialHex(md_sha, 64) || !caseMaterialHex(report_sha, 64) ||
      ToLowerASCII(str("sourceSha256")) != ToLowerASCII(raw_sha)) {
    return Unavailable(n, kManifest, "完成清单的版本、事务或文件绑定无效，需重新导入");
  }
  if (!ParseRFC3339(TrimSpace(str("committedAt"))).ok()) return Unavailable(n, kManifest, "完成清单的提交时间无效，需重新导入");
  // From here on the manifest is sound: what is wrong is the files it binds.
  auto bound = [&](const char* reason, std::string message) {
    validated v = Unavailable(n, reason, std::move(message));
    // TellChanges looks for a renamed or moved raw file by this digest, so it has to be set on
    // every entry that may turn out to be missing its raw file.
    v.unavailable.RawSHA256 = ToLowerASCII(raw_sha);
    return v;
  };
  auto raw_dir = openCompletedCaseMaterialArtifactRoot(case_path, raw_path);
  if (!raw_dir.ok()) return bound(kUnavailable, "原始材料目录不可安全读取，需重新导入");
  // The raw bytes are hashed but not kept, so a large original does not have to fit in memory.
  auto raw = readAndHashCompletedCaseMaterialFile(ctx, raw_dir->get(), n, raw_path + "/" + n, kMaxCaseMaterialSourceBytes,
                                                  false);
  if (!raw.ok()) {
    if (caseMaterialCancelled(raw.error())) return std::move(raw).error();
    validated v = bound(kUnavailable, "清单绑定的原始材料不可安全读取，需重新导入");
    // Only a file that is really absent counts as missing; one that exists but cannot be read
    // keeps the general message.
    v.rawMissing = fileutil::ErrnoOf(raw.error()) == ENOENT;
    return v;
  }
  auto md = readAndHashCompletedCaseMaterialFile(ctx, parsed->get(), n + ".md", parsed_path + "/" + n + ".md",
                                                 kMaxCaseMaterialMarkdownBytes, keep_markdown);
  if (!md.ok()) {
    if (caseMaterialCancelled(md.error())) return std::move(md).error();
    return bound(kUnavailable, "清单绑定的解析文本不可安全读取，需重新导入");
  }
  auto report = readAndHashCompletedCaseMaterialFile(ctx, parsed->get(), n + ".processing.json",
                                                     parsed_path + "/" + n + ".processing.json",
                                                     kMaxCaseMaterialReportBytes, true);
  if (!report.ok()) {
    if (caseMaterialCancelled(report.error())) return std::move(report).error();
    return bound(kUnavailable, "清单绑定的处理报告不可安全读取，需重新导入");
  }
  if (raw->sha256 != ToLowerASCII(raw_sha) || md->sha256 != ToLowerASCII(md_sha) ||
      report->sha256 != ToLowerASCII(report_sha)) {
    validated v = bound("committed_artifact_hash_mismatch", "清单绑定的材料哈希不匹配，需重新导入");
    // The raw file counts as edited only if it alone differs. If the Markdown or the report
    // differs too, the general mismatch message stands.
    v.rawChanged = raw->sha256 != ToLowerASCII(raw_sha) && md->sha256 == ToLowerASCII(md_sha) &&
                   report->sha256 == ToLowerASCII(report_sha);
    return v;
  }
  auto loose = json::Parse(report->bytes, {.allow_duplicate_keys = true});
  if (!loose.ok() || !loose->is_object()) return Unavailable(n, kManifest, "处理报告 JSON 损坏，需重新导入");
  // Has to come before DecodeReport: its check for known keys would refuse these two and the
  // material would be called damaged instead of old.
  if (loose->contains("sourcePath") || loose->contains("rawPath")) {
    return Unavailable(n, "legacy_requires_reindex_or_reimport", "旧版处理报告包含本机路径，需重新索引或重新导入");
  }
  int64_t report_version = 0;
  std::string report_name, source_label, raw_relative;
  if (!DecodeReport(*loose, m.Report, report_version, report_name, source_label, raw_relative).ok()) {
    return Unavailable(n, kManifest, "处理报告 JSON 损坏，需重新导入");
  }
  // The commit stores the label after safeMaterialFileName has cleaned it, so a label that the
  // same function would still change did not come from there.
  if (report_version != 2 || report_name != n || source_label.empty() || safeMaterialFileName(source_label) != source_label) {
    return Unavailable(n, kManifest, "处理报告版本或文件名与完成清单不匹配，需重新导入");
  }
  // The path is compared relative to the case folder, so a case folder moved as a whole still
  // passes. For "合同.pdf" the report has to say 案件材料/原始材料/合同.pdf.
  if (fileutil::RelPath(case_path, raw_path + "/" + n).value_or("") != raw_relative) {
    return Unavailable(n, kManifest, "处理报告原件路径与完成清单不匹配，需重新导入");
  }
  m.FileName = n;
  m.RawSHA256 = raw->sha256;
  m.RawPath = raw_path + "/" + n;
  m.MarkdownPath = parsed_path + "/" + n + ".md";
  m.SemanticPath = parsed_path + "/" + n + ".semantic.json";
  m.ReportPath = parsed_path + "/" + n + ".processing.json";
  // The size must be read before the bytes are moved into SemanticData two lines below; afterwards
  // the source string can no longer be relied on.
  m.SemanticBytes = semantic->bytes.size();
  m.SemanticSHA256 = semantic->sha256;
  m.SemanticData = std::move(semantic->bytes);
  m.SemanticMTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(semantic->st.st_mtim.tv_sec) + std::chrono::nanoseconds(semantic->st.st_mtim.tv_nsec)));
  if (keep_markdown) m.Markdown = std::move(md->bytes);
  validated v;
  // str reads from the commit block, which is a separate copy, so moving the semantic bytes out
  // above does not affect it.
  v.transactionId = str("transactionId");
  v.completed = std::move(m);
  return v;
}

}  // namespace

// Returns the id and state of each staged import that is not finished; "committed" and
// "recovered_finalized" count as finished. It is strict on purpose of completeness: an unknown
// entry, an unreadable journal or an id that differs from its folder's name fails the whole call,
// because such an import cannot be ruled out as half published. Without a staging folder nothing
// is pending.
Result<std::map<std::string, std::string>> caseMaterialUnfinalizedTransactions(const std::string& case_path) {
  std::map<std::string, std::string> out;
  const std::string staging = case_path + "/案件材料/.import-staging";
  auto dir = openCompletedCaseMaterialArtifactRoot(case_path, staging);
  if (!dir.ok()) {
    if (fileutil::ErrnoOf(dir.error()) == ENOENT) return out;
    return std::move(dir).error();
  }
  const std::vector<std::string> entries = VUSK_TRY(readCaseMaterialRootDirectory(dir->get()));
  if (entries.size() > kMaxEntries) return Error::New("目录项目超过 25000 个安全上限");
  for (const std::string& name : entries) {
    struct stat st {};
    if (!validCaseMaterialTransactionID(name) || ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      return Error::New("导入暂存目录包含未知项目 " + Quote(name));
    }
    UniqueFd txn(::openat(dir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!txn.valid()) return Error::New("导入记录 " + Quote(name) + " 已损坏: " + fileutil::OsError("open", name, errno).Text());
    auto journal = readCaseMaterialImportJournalRoot(txn.get());
    if (!journal.ok()) return Error::WithCause("导入记录 " + Quote(name) + " 已损坏: " + journal.error().Text(), journal.error());
    if (journal->transactionId != name) return Error::New("导入记录 " + Quote(name) + " 的标识不符");
    if (journal->state != "committed" && journal->state != "recovered_finalized") out[name] = journal->state;
  }
  return out;
}

// Validates a single material without its Markdown text and returns the id of the transaction that
// published it. The import journals are not consulted, so the id may belong to a transaction that
// is not finalized yet. For an unavailable material, the reason is passed on beside the message.
Result<std::string> completedCaseMaterialTransaction(const Context& ctx, const std::string& case_path,
                                                     const std::string& name) {
  const std::string root = fileutil::CleanPath(case_path);
  validated v = VUSK_TRY(validateCompletedCaseMaterial(ctx, root, root + "/案件材料/原始材料", root + "/案件材料/解析结果",
                                                       name, false));
  if (!v.completed) return Error::New(v.unavailable.Message, v.unavailable.Reason);
  return v.transactionId;
}

namespace {

// A regular file larger than `limit` at `name` in the folder, looked at without following a link.
bool LargerThan(int dir, const std::string& name, uint64_t limit) {
  struct stat st {};
  // A look that fails counts as not larger, which leaves the candidate to the full validation and
  // its proper reason. A file of exactly limit bytes is not larger either.
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) > limit;
}

// The folder of 原始材料 among `folders` that holds `u`'s raw file under its own name, its content
// unchanged: where she moved it in the file manager; "" when none does.
Result<std::string> MovedInto(const Context& ctx, int raw_dir, const std::string& raw_path,
                              const std::vector<std::string>& folders, const unavailableCaseMaterial& u) {
  for (const std::string& folder : folders) {
    // Only files directly inside the folder are looked at, and only under their old name. A folder
    // that cannot be opened is passed over, as it must not hide a match in another one.
    UniqueFd dir(::openat(raw_dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) continue;
    auto moved = readAndHashCompletedCaseMaterialFile(ctx, dir.get(), u.FileName, raw_path + "/" + folder + "/" + u.FileName,
                                                      kMaxCaseMaterialSourceBytes, false);
    if (!moved.ok()) {
      if (caseMaterialCancelled(moved.error())) return std::move(moved).error();
      continue;
    }
    // Plain comparison is enough because the digest in u was put in lower case when the entry was
    // made. The first matching folder wins.
    if (moved->sha256 == u.RawSHA256) return folder;
  }
  return std::string();
}

// Tells what the lawyer did to the raw files of the unavailable materials in the file manager:
// a raw file gone whose content stands alone under another name was renamed (the one entry
// names both, the other entry is dropped: its name emptied); one moved into a folder of
// 原始材料 says which; one gone for good was removed; one whose digest no longer matches was
// changed. A raw file that no import placed, or a folder she made there, is said as such.
Status TellChanges(const Context& ctx, const std::string& root, const std::string& raw_path,
                   const std::vector<completedCaseMaterial>& completed, std::vector<validated>& broken) {
  std::map<std::string, std::vector<size_t>> alone;  // digest → unpaired raw files standing alone
  std::vector<std::string> folders;                   // the folders she made in 原始材料
  for (const validated& v : broken) {
    if (v.rawFolder) folders.push_back(v.unavailable.FileName);
  }
  auto raw_dir = openCompletedCaseMaterialArtifactRoot(root, raw_path);
  // If the raw folder cannot be opened, no lone files are collected, and missing materials keep
  // the plain wording. Lone files are hashed in full here, since a rename can only be recognized
  // by content.
  for (size_t i = 0; i < broken.size() && raw_dir.ok(); ++i) {
    if (!broken[i].rawAlone) continue;
    const std::string& n = broken[i].unavailable.FileName;
    auto raw = readAndHashCompletedCaseMaterialFile(ctx, raw_dir->get(), n, raw_path + "/" + n,
                                                    kMaxCaseMaterialSourceBytes, false);
    if (!raw.ok()) {
      if (caseMaterialCancelled(raw.error())) return std::move(raw).error();
      continue;
    }
    // Stores positions in broken, so no entry may be added to or erased from that vector while
    // this map is in use.
    alone[raw->sha256].push_back(i);
  }
  std::map<std::string, std::string> listed;  // digest → a completed material holding it
  // emplace keeps the first entry for a digest. The completed materials arrive in byte order of
  // their names, so among equal copies the first name is the one mentioned.
  for (const completedCaseMaterial& m : completed) listed.emplace(m.RawSHA256, m.FileName);
  for (validated& v : broken) {
    unavailableCaseMaterial& u = v.unavailable;
    if (v.rawChanged) {
      u.Kind = kMaterialChanged;
      u.Message = "原件在程序外被改动过，内容已与导入时不同";
    } else if (v.rawMissing) {
      u.Kind = kMaterialMissing;
      u.Message = "原件已从原始材料中删除或移走";
      // The explanations are tried from the most to the least telling: a lone file with the same
      // content, then a completed material with it, then a folder that holds the file. Each lone
      // file explains one loss only: with two missing materials of equal content and one lone
      // copy, the first becomes renamed and the second goes on to the next explanation.
      if (auto it = alone.find(u.RawSHA256); it != alone.end() && !it->second.empty()) {
        validated& renamed = broken[it->second.back()];
        it->second.pop_back();
        u.Kind = kMaterialRenamed;
        u.RenamedTo = renamed.unavailable.FileName;
        u.Message = "原件已在原始材料中改名为“" + u.RenamedTo + "”";
        // An empty name is the sign by which listCaseMaterials leaves the entry out. Erasing it
        // here would shift the positions held in alone.
        renamed.unavailable.FileName.clear();
      } else if (auto same = listed.find(u.RawSHA256); same != listed.end()) {
        u.Message = "原件已不在原始材料中；内容相同的“" + same->second + "”仍在本案";
      } else if (raw_dir.ok() && !folders.empty()) {
        const std::string folder = VUSK_TRY(MovedInto(ctx, raw_dir->get(), raw_path, folders, u));
        if (!folder.empty()) {
          u.Message = "原件已移到原始材料中的“" + folder + "”文件夹里；把它移回原始材料即可恢复，或移除这份材料";
        }
      }
    } else if (v.rawFolder) {
      u.Kind = kMaterialNotImported;
      u.Message = "原始材料中的文件夹，程序不读取其中的文件；如需加入本案，请用“导入文件夹”导入";
    }
  }
  // What remains was not paired with a missing material, so it is either an extra copy of a listed
  // one or a file that was never imported.
  for (const auto& [digest, left] : alone) {
    for (size_t i : left) {
      unavailableCaseMaterial& u = broken[i].unavailable;
      u.Kind = kMaterialNotImported;
      auto same = listed.find(digest);
      u.Message = same != listed.end() ? "原始材料中多出的一份副本，与已导入的“" + same->second + "”内容相同"
                                       : "不是经“导入材料”加入的文件，尚未读取；如需加入本案，请用“导入材料”选择它";
    }
  }
  return Ok();
}

// Without `markdown_limit` every candidate is validated.
Result<sizedCaseMaterials> listCaseMaterials(const Context& ctx, const std::string& case_path, bool keep_markdown,
                                             std::optional<uint64_t> markdown_limit) {
  if (auto err = ctx.Err()) return *err;
  const std::string root = fileutil::CleanPath(case_path);
  const std::string raw_path = root + "/案件材料/原始材料", parsed_path = root + "/案件材料/解析结果";
  auto raw = readCompletedCaseMaterialDirectory(root, raw_path);
  if (!raw.ok()) return Error::Wrap("读取案件原始材料目录", raw.error());
  auto parsed = readCompletedCaseMaterialDirectory(root, parsed_path);
  if (!parsed.ok()) return Error::Wrap("读取案件解析材料目录", parsed.error());
  // Read before the candidates are validated, so an import that finishes meanwhile is still held
  // back in this listing.
  auto unfinalized = caseMaterialUnfinalizedTransactions(root);
  if (!unfinalized.ok()) return Error::Wrap("检查未完成的材料导入", unfinalized.error());
  // Raw names enter as they are and parsed names by their base, so "合同.pdf" and its three derived
  // files make one candidate. Derived files whose raw file is gone still bring their material in,
  // which is how the loss gets reported.
  std::set<std::string> candidates;
  for (const std::string& name : *raw) {
    if (auto err = ctx.Err()) return *err;
    if (!name.starts_with(".")) candidates.insert(name);
  }
  for (const std::string& name : *parsed) {
    if (auto err = ctx.Err()) return *err;
    if (name.starts_with(".")) continue;
    if (std::string base = caseMaterialArtifactBase(name); !base.empty()) candidates.insert(base);
  }
  if (candidates.size() > kMaxEntries) return Error::New("案件材料候选超过 25000 份安全上限");
  // Only a look at the copy's size: the folder's own checks come with the validation.
  UniqueFd parsed_dir;
  if (markdown_limit) {
    // If the folder cannot be opened, the descriptor stays invalid, the size check is skipped, and
    // the validation below gives the reason.
    if (auto dir = openCompletedCaseMaterialArtifactRoot(root, parsed_path); dir.ok()) parsed_dir = std::move(*dir);
  }
  sizedCaseMaterials sized;
  completedCaseMaterials& out = sized.listed;
  std::vector<validated> broken;
  for (const std::string& n : candidates) {  // std::set: byte order
    if (auto err = ctx.Err()) return *err;
    // Reading, hashing and parsing a copy the caller would skip for its size costs seconds.
    if (parsed_dir.valid() && validCompletedCaseMaterialName(n) &&
        LargerThan(parsed_dir.get(), n + ".md", *markdown_limit)) {
      // Such a name appears in this list only, neither as completed nor as unavailable, and
      // nothing else about the material has been checked.
      sized.oversize.push_back(n);
      continue;
    }
    validated v = VUSK_TRY(validateCompletedCaseMaterial(ctx, root, raw_path, parsed_path, n, keep_markdown));
    if (auto err = ctx.Err()) return *err;
    if (!v.completed) {
      // Kept with its flags instead of going straight to the output, because TellChanges has to
      // see all broken entries at once to pair a missing file with a lone one.
      broken.push_back(std::move(v));
    } else if (auto it = unfinalized->find(v.transactionId); it != unfinalized->end()) {
      // Intact files are not enough while the journal is unfinished: a rollback could still remove
      // them, so the material is not offered yet.
      out.unavailable.push_back({.FileName = n, .Message = "材料的导入尚未完成，请先处理材料页上的恢复提示",
                                 .Reason = "incomplete_commit"});
    } else {
      out.completed.push_back(std::move(*v.completed));
    }
  }
  // While an import publishes, its raw copy stands alone for a moment: nothing is told apart then.
  if (unfinalized->empty()) VUSK_TRY(TellChanges(ctx, root, raw_path, out.completed, broken));
  for (validated& v : broken) {
    // Entries whose name was emptied were merged into the renamed material and are dropped here.
    if (!v.unavailable.FileName.empty()) out.unavailable.push_back(std::move(v.unavailable));
  }
  // Unfinished imports were added before the broken entries, so the two runs have to be sorted
  // into one. The completed list needs no sorting, as it was filled in the order of the set.
  std::sort(out.unavailable.begin(), out.unavailable.end(),
            [](const auto& a, const auto& b) { return a.FileName < b.FileName; });
  return sized;
}

}  // namespace

// Passes no size limit, so the list of oversized names stays empty and can be dropped here.
Result<completedCaseMaterials> listCompletedCaseMaterials(const Context& ctx, const std::string& case_path,
                                                          bool keep_markdown) {
  auto sized = VUSK_TRY(listCaseMaterials(ctx, case_path, keep_markdown, std::nullopt));
  return std::move(sized.listed);
}

// The Markdown text is not returned. A copy above the limit is only named in the oversize list,
// while one within it is validated in full, including its digest.
Result<sizedCaseMaterials> listCompletedCaseMaterialsUpTo(const Context& ctx, const std::string& case_path,
                                                          uint64_t markdown_limit) {
  return listCaseMaterials(ctx, case_path, false, markdown_limit);
}

}  // namespace vusk::desktop

#include "desktop/materials/case_materials_redaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "desktop/account/project_access.h"
#include "desktop/cases/case_private_json.h"
#include "desktop/cases/case_redaction_settings.h"
#include "desktop/materials/case_materials.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

constexpr char kUnavailable[] = "本机案件当前不可用";
constexpr char kParsedLabel[] = "解析结果目录";
constexpr char kCopiesLabel[] = "脱敏副本目录";
constexpr char kCopiesRelative[] = "案件材料/脱敏副本";
constexpr int kMaxPairs = 100000;

std::string Quoted(std::string_view name) { return json::QuoteString(name, false); }

bool EndsWithMarkdown(std::string_view name) {
  return name.size() >= 3 && ToLowerASCII(name.substr(name.size() - 3)) == ".md";
}

bool PlainElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool Same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int64_t UnixMillis(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Status SyncCopies(int dir) { return syncCaseMaterialDirectory(dir, "脱敏副本", {}); }

// An opened case sub-directory: where it is and a handle through which everything is done.
struct redactionDir {
  std::string relative, absolute;
  UniqueFd handle;
};

Status ValidateDir(const pinnedCaseMaterialRoot& pinned, const redactionDir& dir, std::string_view label) {
  const std::string l(label);
  if (!pinned.valid() || !dir.handle.valid() || dir.relative.empty()) return Error::New(l + "句柄不可用");
  VUSK_TRY(pinned.validateCurrentPath());
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t slash = dir.relative.find('/', start);
    parts.push_back(dir.relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const std::string& p : parts) {
    if (!PlainElement(p)) return Error::New(l + "位置无效");
  }
  const Error changed = Error::New(l + "在操作期间发生变化");
  std::string prefix;
  struct stat last {};
  for (const std::string& p : parts) {
    prefix += (prefix.empty() ? "" : "/") + p;
    if (::fstatat(pinned.root(), prefix.c_str(), &last, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(last.st_mode)) {
      return changed;
    }
  }
  struct stat held {};
  if (::fstat(dir.handle.get(), &held) != 0 || !S_ISDIR(held.st_mode) || !Same(held, last)) return changed;
  return pinned.validateCurrentPath();
}

Result<redactionDir> OpenDir(const pinnedCaseMaterialRoot& pinned, std::string_view label,
                             const caseRedactionAuthorizer& authorize, const std::vector<std::string>& components) {
  if (!pinned.valid() || components.empty()) return Error::New("案件脱敏目录句柄不可用");
  VUSK_TRY(pinned.validateCurrentPath());
  UniqueFd current(::openat(pinned.root(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return Error::New("案件根句柄不可用");
  caseMaterialImportHooks hooks;
  hooks.authorizeMutation = authorize;
  redactionDir out;
  out.absolute = pinned.path();
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string_view step_label = i + 1 == components.size() ? label : std::string_view("案件材料目录");
    pinnedCaseMaterialDirectory next = VUSK_TRY(ensurePinnedCaseMaterialDirectory(
        current.get(), out.absolute, out.relative, components[i], step_label, hooks));
    current = std::move(next.handle);
    out.relative = next.relativePath;
    out.absolute = next.absolutePath;
  }
  out.handle = std::move(current);
  VUSK_TRY(ValidateDir(pinned, out, label));
  return out;
}

bool OpenedFileSafe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

Status Authorize(const caseRedactionAuthorizer& authorize) { return authorize ? authorize() : Ok(); }

// ---- private temporary files and the pair ----

struct tempFile {
  std::string name;
  struct stat st {};
};

Result<tempFile> WriteTemp(int dir, std::string_view prefix, std::string_view bytes,
                           const caseRedactionAuthorizer& authorize) {
  tempFile out;
  UniqueFd fd;
  for (int attempt = 0; attempt < 32 && !fd.valid(); ++attempt) {
    auto name = randomCaseMaterialName(prefix);
    if (!name.ok()) return Error::New("脱敏临时文件名生成失败");
    VUSK_TRY(Authorize(authorize));
    fd = UniqueFd(::openat(dir, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) out.name = std::move(*name);
    else if (errno != EEXIST) return Error::New("脱敏临时文件创建失败");
  }
  if (!fd.valid()) return Error::New("脱敏临时文件名冲突过多");
  auto fail = [&](Error e) -> Result<tempFile> {
    fd = UniqueFd();
    ::unlinkat(dir, out.name.c_str(), 0);
    return e;
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(fileutil::OsError("chmod", out.name, errno));
  if (Status s = Authorize(authorize); !s.ok()) return fail(s.error());
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::New("脱敏临时文件写入失败"));
    done += static_cast<size_t>(n);
  }
  if (Status s = Authorize(authorize); !s.ok()) return fail(s.error());
  if (::fsync(fd.get()) != 0) return fail(Error::New("脱敏临时文件无法持久化"));
  if (::fstat(fd.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode) || !OpenedFileSafe(fd.get())) {
    return fail(Error::New("脱敏临时文件状态不安全"));
  }
  if (::close(fd.release()) != 0) return fail(Error::New("脱敏临时文件关闭失败"));
  struct stat named {};
  if (::fstatat(dir, out.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      !Same(named, out.st)) {
    return fail(Error::New("脱敏临时文件在写入期间发生变化"));
  }
  return out;
}

Status VerifyPublished(int dir, const std::string& name, const struct stat& temp) {
  const Error changed = Error::New("脱敏输出在发布期间发生变化");
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      !Same(named, temp)) {
    return changed;
  }
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Error::New("脱敏输出无法安全复核");
  struct stat opened {};
  const bool ok = ::fstat(fd.get(), &opened) == 0 && OpenedFileSafe(fd.get());
  if (::close(fd.release()) != 0 || !ok || !S_ISREG(opened.st_mode) || !Same(opened, temp)) return changed;
  return Ok();
}

bool RemoveName(int dir, const std::string& name) { return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT; }

}  // namespace

// ---- identifiers, hashes and the careful read ----

Result<std::string> cleanCaseRedactionDocumentID(std::string_view id) {
  const std::string cleaned(TrimSpace(id));
  if (!PlainElement(cleaned) || !EndsWithMarkdown(cleaned)) return Error::New("非法的解析材料标识");
  return cleaned;
}

std::string caseRedactionPreviewHash(std::string_view text) {
  std::string input = "halvane-redaction-v1";
  input.push_back('\0');
  input += kCaseRedactionPolicy;
  input.push_back('\0');
  input += text;
  return caseRedactionSHA256(input);
}

Result<std::string> readCaseRedactionDocumentPinned(const pinnedCaseMaterialRoot& pinned, std::string_view id) {
  const std::string name = VUSK_TRY(cleanCaseRedactionDocumentID(id));
  redactionDir dir = VUSK_TRY(OpenDir(pinned, kParsedLabel, nullptr, {"案件材料", "解析结果"}));
  VUSK_TRY(ValidateDir(pinned, dir, kParsedLabel));
  const std::string too_large = "解析材料超过 20MB 限制";
  struct stat named {};
  if (::fstatat(dir.handle.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
    return Error::New("解析材料必须是可安全读取的普通文件");
  }
  if (static_cast<uint64_t>(named.st_size) > kMaxCaseRedactionDocumentBytes) return Error::New(too_large);
  const Error opening = Error::New("解析材料在打开期间发生变化");
  UniqueFd fd(::openat(dir.handle.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return opening;
  struct stat opened {}, again {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !Same(opened, named) ||
      ::fstatat(dir.handle.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(again.st_mode) ||
      !Same(again, opened)) {
    return opening;
  }
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("解析材料读取失败");
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxCaseRedactionDocumentBytes) return Error::New(too_large);
  }
  struct stat after {}, named_after {};
  if (::fstat(fd.get(), &after) != 0 || !S_ISREG(after.st_mode) || !Same(after, opened) ||
      ::fstatat(dir.handle.get(), name.c_str(), &named_after, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISLNK(named_after.st_mode) || !Same(named_after, after) || after.st_size != opened.st_size ||
      after.st_mtim.tv_sec != opened.st_mtim.tv_sec || after.st_mtim.tv_nsec != opened.st_mtim.tv_nsec ||
      static_cast<int64_t>(text.size()) != after.st_size) {
    return Error::New("解析材料在读取期间发生变化");
  }
  if (!IsValidUtf8(text)) return Error::New("解析材料不是有效的 UTF-8 文本");
  VUSK_TRY(ValidateDir(pinned, dir, kParsedLabel));
  return text;
}

Result<std::string> readCaseRedactionDocument(std::string_view case_folder, std::string_view id) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(pinCaseMaterialRoot(case_folder));
  return readCaseRedactionDocumentPinned(pinned, id);
}

size_t caseRedactionHeaderEnd(std::string_view text) {
  if (text.empty()) return 0;
  const std::string_view body = caseMaterialMarkdownBody(text);
  return body.data() == nullptr ? 0 : static_cast<size_t>(body.data() - text.data());
}

bool caseRedactionInHeader(const CaseRedactionFinding& f, size_t header_end) { return f.Start < header_end; }

json::Value buildCaseRedactionPreview(std::string_view id, std::string_view text, caseRedactionDetection* detection,
                                      const CaseRedactionRegister* reg) {
  caseRedactionDetection d = detectCaseRedactionsWithStatus(text, reg);
  const size_t header_end = caseRedactionHeaderEnd(text);
  json::Value findings = json::Value::array();
  std::map<std::string, int64_t> type_counts;
  int64_t review = 0;
  for (const CaseRedactionFinding& f : d.findings) {
    if (caseRedactionInHeader(f, header_end)) continue;
    findings.push_back(caseRedactionFindingJSON(f));
    ++type_counts[f.type];
    review += f.reviewRequired ? 1 : 0;
  }
  json::Value counts = json::Value::object();
  for (const auto& [type, n] : type_counts) counts[type] = n;
  const size_t length = RuneCount(text.substr(header_end));
  const bool quiet = findings.empty() && length >= kCaseRedactionQuietLength;
  json::Value preview = {{"documentId", std::string(id)},
                         {"fileName", std::string(id)},
                         {"previewHash", caseRedactionPreviewHash(text)},
                         {"policy", std::string(kCaseRedactionPolicy)},
                         {"findings", std::move(findings)},
                         {"typeCounts", std::move(counts)},
                         {"reviewCount", review},
                         {"sourceLength", static_cast<int64_t>(length)},
                         {"truncated", d.truncated},
                         // A long text with nothing found is more likely read wrongly than clean.
                         {"noFindingsWarning", quiet},
                         {"truncationLimit", static_cast<int64_t>(kCaseRedactionTruncationLimit)}};
  if (detection) *detection = std::move(d);
  return preview;
}

// ---- the pair ----

std::pair<std::string, std::string> caseRedactionOutputNames(std::string_view base, int n) {
  std::string stem = std::string(base) + ".redacted" + (n > 1 ? "-" + std::to_string(n) : "");
  return {stem + ".md", stem + ".redaction.json"};
}

Result<caseRedactionPublished> writeCaseRedactionPairPinnedAuthorized(const pinnedCaseMaterialRoot& pinned,
                                                                      std::string_view base_in, std::string_view copy,
                                                                      const caseRedactionAuthorizer& authorize,
                                                                      json::Value report) {
  const std::string base(TrimSpace(base_in));
  if (!PlainElement(base)) return Error::New("脱敏输出文件名无效");
  const std::string output_sha = caseRedactionSHA256(copy);
  redactionDir dir = VUSK_TRY(OpenDir(pinned, kCopiesLabel, authorize, {"案件材料", "脱敏副本"}));
  VUSK_TRY(ValidateDir(pinned, dir, kCopiesLabel));
  VUSK_TRY(Authorize(authorize));
  const int fd = dir.handle.get();

  for (int n = 1; n <= kMaxPairs; ++n) {
    const auto [copy_name, report_name] = caseRedactionOutputNames(base, n);
    // Keys in the report's order: outputFile and outputSha256 sit after sourceSha256.
    json::Value audit = json::Value::object();
    for (auto& [key, value] : report.items()) {
      audit[key] = value;
      if (key == "sourceSha256") {
        audit["outputFile"] = copy_name;
        audit["outputSha256"] = output_sha;
      }
    }
    const std::string report_bytes = VUSK_TRY(marshalCaseMaterialJSON(audit));

    const tempFile temp_copy = VUSK_TRY(WriteTemp(fd, ".redaction-output-", copy, authorize));
    auto temp_report = WriteTemp(fd, ".redaction-report-", report_bytes, authorize);
    if (!temp_report.ok()) {
      if (!RemoveName(fd, temp_copy.name)) return Error::New("脱敏临时文件创建失败且无法安全清理");
      VUSK_TRY(SyncCopies(fd));
      return temp_report.error();
    }
    bool copy_published = false, report_published = false, copy_temp = true, report_temp = true;
    // Removes what this attempt left; `cause` is returned unless the clean-up itself fails.
    auto clean_up = [&](Status cause) -> Status {
      bool ok = true;
      if (copy_published) ok &= RemoveName(fd, copy_name);
      if (report_published) ok &= RemoveName(fd, report_name);
      if (copy_temp) ok &= RemoveName(fd, temp_copy.name);
      if (report_temp) ok &= RemoveName(fd, temp_report->name);
      VUSK_TRY(SyncCopies(fd));
      if (!ok) return Error::New("脱敏输出失败后无法安全清理");
      return cause;
    };
    auto checks = [&]() -> Status {
      VUSK_TRY(Authorize(authorize));
      return ValidateDir(pinned, dir, kCopiesLabel);
    };
    if (Status s = checks(); !s.ok()) return clean_up(s).error();
    // A hard link never replaces an existing name: a taken name moves on to the next N.
    if (::linkat(fd, temp_copy.name.c_str(), fd, copy_name.c_str(), 0) != 0) {
      if (errno == EEXIST) {
        VUSK_TRY(clean_up(Ok()));
        continue;
      }
      return clean_up(Error::New("脱敏副本无法原子发布")).error();
    }
    copy_published = true;
    if (Status s = VerifyPublished(fd, copy_name, temp_copy.st); !s.ok()) return clean_up(s).error();
    if (Status s = checks(); !s.ok()) return clean_up(s).error();
    if (::linkat(fd, temp_report->name.c_str(), fd, report_name.c_str(), 0) != 0) {
      if (errno == EEXIST) {
        VUSK_TRY(clean_up(Ok()));
        continue;
      }
      return clean_up(Error::New("脱敏报告无法原子发布")).error();
    }
    report_published = true;
    if (Status s = VerifyPublished(fd, report_name, temp_report->st); !s.ok()) return clean_up(s).error();
    if (Status s = checks(); !s.ok()) return clean_up(s).error();
    if (Status s = SyncCopies(fd); !s.ok()) return clean_up(s).error();
    if (!RemoveName(fd, temp_copy.name)) return clean_up(Error::New("脱敏副本临时文件无法安全清理")).error();
    copy_temp = false;
    if (!RemoveName(fd, temp_report->name)) return clean_up(Error::New("脱敏报告临时文件无法安全清理")).error();
    report_temp = false;
    VUSK_TRY(SyncCopies(fd));
    VUSK_TRY(ValidateDir(pinned, dir, kCopiesLabel));
    VUSK_TRY(Authorize(authorize));
    return caseRedactionPublished{.outputRelativePath = std::string(kCopiesRelative) + "/" + copy_name,
                                  .reportRelativePath = std::string(kCopiesRelative) + "/" + report_name};
  }
  return Error::New("脱敏副本数量超过安全上限");
}

void removeCaseRedactionPublishedPair(const pinnedCaseMaterialRoot& pinned, std::string_view copy_path,
                                      std::string_view report_path) {
  if (!pinned.valid()) return;
  // One existing level at a time, never through a link: nothing is created or followed here.
  UniqueFd dir(::openat(pinned.root(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"案件材料", "脱敏副本"}) {
    if (!dir.valid()) return;
    struct stat named {}, opened {};
    if (::fstatat(dir.get(), name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode)) return;
    UniqueFd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() || ::fstat(next.get(), &opened) != 0 || !Same(named, opened)) return;
    dir = std::move(next);
  }
  for (std::string_view path : {report_path, copy_path}) {
    const std::string cleaned = fileutil::CleanPath(path);
    const size_t slash = cleaned.rfind('/');
    if (slash == std::string::npos || cleaned.substr(0, slash) != kCopiesRelative) continue;
    const std::string name = cleaned.substr(slash + 1);
    if (PlainElement(name)) ::unlinkat(dir.get(), name.c_str(), 0);
  }
  (void)SyncCopies(dir.get());
}

std::mutex& caseRedactionApplyMu() {
  static std::mutex mu;
  return mu;
}

// ---- the bound methods' work ----

namespace {

Result<ownedProjectAccess> Require(const AuthSession& session, std::string_view root) {
  auto access = requireOwnedProject(session, root);
  if (!access.ok()) return Error::New(kUnavailable);
  return access;
}

Status Revalidate(const AuthSession& session, const ownedProjectAccess& access) {
  if (!revalidateOwnedProject(session, access).ok()) return Error::New(kUnavailable);
  return Ok();
}

Result<json::Value> ListPinned(const pinnedCaseMaterialRoot& pinned) {
  redactionDir dir = VUSK_TRY(OpenDir(pinned, kParsedLabel, nullptr, {"案件材料", "解析结果"}));
  VUSK_TRY(ValidateDir(pinned, dir, kParsedLabel));
  auto names = readCaseMaterialRootDirectory(dir.handle.get());
  if (!names.ok()) return Error::New("解析结果目录不可安全读取");
  VUSK_TRY(ValidateDir(pinned, dir, kParsedLabel));
  struct document {
    std::string name;
    int64_t size, modified;
  };
  std::vector<document> docs;
  for (const std::string& name : *names) {
    if (!EndsWithMarkdown(name)) continue;
    const std::string q = Quoted(name);
    const Error changed = Error::New("解析材料 " + q + " 在枚举期间发生变化");
    struct stat first {};
    if (::fstatat(dir.handle.get(), name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
      return Error::New("解析材料 " + q + " 的元数据不可读，无法安全脱敏");
    }
    if (S_ISLNK(first.st_mode)) return Error::New("解析材料 " + q + " 是符号链接，无法安全脱敏");
    if (S_ISDIR(first.st_mode)) return Error::New("解析材料 " + q + " 是目录，无法安全脱敏");
    if (!S_ISREG(first.st_mode)) return Error::New("解析材料 " + q + " 不是普通文件，无法安全脱敏");
    UniqueFd fd(::openat(dir.handle.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return changed;
    struct stat opened {}, second {};
    const bool ok = ::fstat(fd.get(), &opened) == 0 && OpenedFileSafe(fd.get());
    if (::close(fd.release()) != 0 || !ok ||
        ::fstatat(dir.handle.get(), name.c_str(), &second, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(second.st_mode) ||
        !Same(first, opened) || !Same(opened, second)) {
      return changed;
    }
    if (!S_ISREG(opened.st_mode)) return Error::New("解析材料 " + q + " 不是普通文件，无法安全脱敏");
    if (static_cast<uint64_t>(opened.st_size) > kMaxCaseRedactionDocumentBytes) {
      return Error::New("解析材料 " + q + " 超过 20MB 限制，无法安全脱敏");
    }
    docs.push_back({name, static_cast<int64_t>(opened.st_size), UnixMillis(opened.st_mtim)});
  }
  VUSK_TRY(ValidateDir(pinned, dir, kParsedLabel));
  std::sort(docs.begin(), docs.end(), [](const document& a, const document& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.name < b.name;
  });
  json::Value out = json::Value::array();
  for (const document& d : docs) {
    out.push_back({{"id", d.name}, {"fileName", d.name}, {"size", d.size}, {"modifiedAt", d.modified}});
  }
  return out;
}

// The case's register over every material, this one included: its pseudonyms are those the
// scan gave it where it stands among the others.
Result<CaseRedactionRegister> RegisterFor(const pinnedCaseMaterialRoot& pinned) {
  caseRedactionCaseScan scan = VUSK_TRY(scanCaseRedactionMaterialsPinned(pinned));
  return std::move(scan.reg);
}

struct applyResult {
  caseRedactionPublished published;
  int64_t applied = 0;
  std::string createdAt;
};

Result<applyResult> ApplyPinned(const pinnedCaseMaterialRoot& pinned, std::string_view id,
                                std::string_view preview_hash, const std::set<std::string>& selected,
                                bool confirmed_no_findings, const caseRedactionAuthorizer& authorize) {
  const std::string text = VUSK_TRY(readCaseRedactionDocumentPinned(pinned, id));
  CaseRedactionRegister reg = VUSK_TRY(RegisterFor(pinned));
  caseRedactionDetection d;
  const json::Value preview = buildCaseRedactionPreview(id, text, &d, &reg);
  if (preview_hash.empty() || preview_hash != preview["previewHash"].get<std::string>()) {
    return Error::New("材料在预览后已变化，请重新预览");
  }
  if (d.truncated) return Error::New("脱敏项超过安全上限，请拆分材料并重新扫描后再生成副本");
  if (selected.empty() && !preview["findings"].empty()) return Error::New("请至少选择一个脱敏项");
  if (preview["noFindingsWarning"].get<bool>() && !confirmed_no_findings) {
    return Error::New(std::string(kCaseRedactionNoFindingsText));
  }
  // She chooses among the document's own findings; the machine's header goes redacted.
  const size_t header_end = caseRedactionHeaderEnd(text);
  std::set<std::string> known, chosen = selected;
  std::vector<const CaseRedactionFinding*> own;
  for (const CaseRedactionFinding& f : d.findings) {
    if (!caseRedactionInHeader(f, header_end)) {
      known.insert(f.id);
      own.push_back(&f);
    } else if (f.type != "case_number") {
      chosen.insert(f.id);
    }
  }
  for (const std::string& s : selected) {
    if (!known.count(s)) return Error::New("脱敏预览已失效，请重新预览");
  }
  const std::string copy = renderCaseRedaction(text, d.findings, chosen);
  const std::string cleaned = VUSK_TRY(cleanCaseRedactionDocumentID(id));
  const std::string base = cleaned.substr(0, cleaned.rfind('.'));
  applyResult out;
  out.createdAt = caseMaterialLocalTime();
  std::map<std::string, int64_t> applied_types;
  json::Value unselected = json::Value::array();
  for (const CaseRedactionFinding* f : own) {
    if (selected.count(f->id)) {
      ++applied_types[f->type];
      ++out.applied;
    } else {
      unselected.push_back({{"id", f->id}, {"type", f->type}});
    }
  }
  json::Value types = json::Value::object();
  for (const auto& [type, n] : applied_types) types[type] = n;
  std::vector<std::string> shown;  // the parties whose names the copy replaced
  for (const CaseRedactionFinding& f : d.findings) {
    if (chosen.count(f.id) && (f.type == "person_name" || f.type == "company_name")) shown.push_back(f.partyName);
  }
  json::Value report = {{"version", 1},
                        {"policy", std::string(kCaseRedactionPolicy)},
                        {"sourceDocument", std::string(id)},
                        {"sourceSha256", caseRedactionSHA256(text)},
                        {"createdAt", out.createdAt},
                        {"detectedCount", static_cast<int64_t>(own.size())},
                        {"appliedCount", out.applied},
                        {"appliedTypeCounts", std::move(types)},
                        {"unselectedFindings", std::move(unselected)},
                        {"parties", caseRegisterPartiesShown(reg, shown)}};
  VUSK_TRY(Authorize(authorize));
  // The pseudonyms this copy uses are the case's from now on, and her choice its default.
  std::vector<CaseRedactionFinding> own_findings;
  for (const CaseRedactionFinding* f : own) own_findings.push_back(*f);
  recordCaseRedactionChoices(reg, own_findings, selected);
  VUSK_TRY(saveCaseRedactionRegisterPinned(pinned, reg));
  out.published = VUSK_TRY(writeCaseRedactionPairPinnedAuthorized(pinned, base, copy, authorize, std::move(report)));
  if (Status s = pinned.validateCurrentPath(); !s.ok()) {
    removeCaseRedactionPublishedPair(pinned, out.published.outputRelativePath, out.published.reportRelativePath);
    return s.error();
  }
  return out;
}

}  // namespace

Result<json::Value> listCaseRedactionDocumentsPinned(const pinnedCaseMaterialRoot& pinned) { return ListPinned(pinned); }

Result<json::Value> listCaseRedactionDocuments(const AuthSession& session, std::string_view workspace_root) {
  const ownedProjectAccess access = VUSK_TRY(Require(session, workspace_root));
  VUSK_TRY(Revalidate(session, access));
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
  VUSK_TRY(pinned.validateCurrentPath());
  VUSK_TRY(Revalidate(session, access));
  auto listed = ListPinned(pinned);
  VUSK_TRY(Revalidate(session, access));
  return listed;
}

Result<json::Value> previewCaseRedaction(const AuthSession& session, std::string_view workspace_root,
                                         std::string_view document_id) {
  const ownedProjectAccess access = VUSK_TRY(Require(session, workspace_root));
  VUSK_TRY(Revalidate(session, access));
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
  const caseRedactionSettingsRead settings = VUSK_TRY(readCaseRedactionSettingsPinnedWithPresence(pinned));
  if (!settings.settings.enabled) return Error::New("请先开启程序化脱敏");
  VUSK_TRY(pinned.validateCurrentPath());
  VUSK_TRY(Revalidate(session, access));
  auto text = readCaseRedactionDocumentPinned(pinned, document_id);
  VUSK_TRY(Revalidate(session, access));
  if (!text.ok()) return text.error();
  const CaseRedactionRegister reg = VUSK_TRY(RegisterFor(pinned));
  VUSK_TRY(Revalidate(session, access));
  return buildCaseRedactionPreview(document_id, *text, nullptr, &reg);
}

Result<json::Value> applyCaseRedaction(const AuthSession& session, const json::Value& request) {
  if (!request.is_object()) return Error::New("脱敏应用参数无效");
  auto str = [&](const char* key) -> std::string {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : "";
  };
  std::set<std::string> selected;  // duplicates count once
  if (auto it = request.find("selectedEntityIds"); it != request.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("脱敏应用参数无效");
    for (const json::Value& v : *it) {
      if (!v.is_string()) return Error::New("脱敏应用参数无效");
      selected.insert(v.get<std::string>());
    }
  }
  const ownedProjectAccess access = VUSK_TRY(Require(session, str("workspaceRoot")));
  std::lock_guard apply_lock(caseRedactionApplyMu());
  VUSK_TRY(Revalidate(session, access));
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
  const caseRedactionAuthorizer authorize = [&]() -> Status {
    if (!access.rootInfo || !Same(pinned.identity(), *access.rootInfo)) return Error::New(kUnavailable);
    VUSK_TRY(pinned.validateCurrentPath());
    return Revalidate(session, access);
  };
  VUSK_TRY(authorize());
  const caseRedactionSettingsRead settings = VUSK_TRY(readCaseRedactionSettingsPinnedWithPresence(pinned));
  if (!settings.settings.enabled) return Error::New("程序化脱敏未开启");
  VUSK_TRY(authorize());
  const bool confirmed_no_findings = request.value("confirmedNoFindings", false) == true;
  auto applied = ApplyPinned(pinned, str("documentId"), str("previewHash"), selected, confirmed_no_findings, authorize);
  const Status final_check = authorize();
  if (!applied.ok()) return final_check.ok() ? applied.error() : final_check.error();
  if (!final_check.ok()) {
    removeCaseRedactionPublishedPair(pinned, applied->published.outputRelativePath,
                                     applied->published.reportRelativePath);
    return final_check.error();
  }
  return json::Value{{"outputRelativePath", applied->published.outputRelativePath},
                     {"reportRelativePath", applied->published.reportRelativePath},
                     {"appliedCount", applied->applied},
                     {"createdAt", applied->createdAt}};
}

}  // namespace vusk::desktop

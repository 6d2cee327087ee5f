#include "desktop/materials/document_writing_materials.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_redaction_settings.h"
#include "desktop/materials/case_materials_redaction.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

constexpr std::string_view kParsedFolder = "案件材料/解析结果";
constexpr std::string_view kCopiesFolder = "案件材料/脱敏副本";
constexpr std::string_view kReportSuffix = ".redaction.json";
const std::string kNoCopies = "尚未生成可用于写作的脱敏副本";
const std::string kTooManyCopies = "脱敏副本数量超过安全上限";

struct listedEntry {
  std::string name;
  mode_t mode = 0;  // 0 when the entry vanished while listed
  int64_t size = 0;
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool BareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool LowerHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool SameDigest(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

// Every element of `rel` below the root is a real folder, not a link. With `missing_ok`, a
// missing element ends the walk with false instead of an error.
Result<bool> WalkFolders(int root_fd, std::string_view rel, bool missing_ok) {
  std::string prefix;
  for (size_t at = 0; at <= rel.size();) {
    const size_t slash = std::min(rel.find('/', at), rel.size());
    const std::string_view part = rel.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    prefix += (prefix.empty() ? "" : "/") + std::string(part);
    struct stat st {};
    if (::fstatat(root_fd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (missing_ok && errno == ENOENT) return false;
      return Error::WithCause("目录无法读取：" + prefix, fileutil::OsError("lstat", prefix, errno));
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Error::New("文书模板目录不能是符号链接：" + prefix);
  }
  return true;
}

// The folder below the root as a handle, every element a real folder (no link followed);
// nullopt when it does not exist.
Result<std::optional<UniqueFd>> OpenFolder(const pinnedCaseMaterialRoot& pinned, std::string_view rel) {
  if (!VUSK_TRY(WalkFolders(pinned.root(), rel, true))) return std::optional<UniqueFd>();
  UniqueFd fd = VUSK_TRY(fileutil::OpenBeneath(pinned.root(), std::string(rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                                              std::string(rel)));
  return std::optional<UniqueFd>(std::move(fd));
}

// At most `cap` + 1 entries of the folder (so the caller sees that there were more), in byte
// order of their names, each with its own link-free status.
Result<std::vector<listedEntry>> ListFolder(int dir_fd, size_t cap, std::string_view label) {
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  const std::string unreadable = std::string(label) + "目录无法读取";
  if (dup < 0) return Error::WithCause(unreadable, fileutil::OsError("open", label, errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup);
    return Error::WithCause(unreadable, fileutil::OsError("opendir", label, err));
  }
  std::vector<listedEntry> out;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return Error::WithCause(unreadable, fileutil::OsError("readdir", label, err));
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    listedEntry e{name};
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.mode = st.st_mode;
      e.size = st.st_size;
    }
    out.push_back(std::move(e));
    if (out.size() > cap) {
      ::closedir(dir);
      break;
    }
  }
  std::sort(out.begin(), out.end(), [](const listedEntry& a, const listedEntry& b) { return a.name < b.name; });
  return out;
}

// Why a file of the folder could not be opened, as the lawyer reads it.
Error OpenFailure(int err) {
  switch (err) {
    case ENOENT: return Error::New("文件不存在");
    case ELOOP: return Error::New("不能是符号链接");
    case EACCES:
    case EPERM: return Error::New("没有读取权限");
    default: return Error::New("无法打开");
  }
}

// A file of the folder, opened without following a link and without waiting on a FIFO; the
// errno on failure.
std::pair<UniqueFd, int> OpenInFolder(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int err = fd < 0 ? errno : 0;
  return {UniqueFd(fd), err};
}

// Up to `cap` + 1 bytes; a read error is an error.
Result<std::string> ReadUpTo(int fd, int64_t cap) {
  std::string out;
  char buf[1 << 16];
  while (static_cast<int64_t>(out.size()) <= cap) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, cap + 1 - static_cast<int64_t>(out.size())));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileutil::OsError("read", "", errno);  // callers give the lawyer's text
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct auditedCopy {
  PreparedRedactionAudit audit;
  std::string createdAt, reportName;
  int64_t pairNumber = 1;
};

// N of "<base>.redacted-N.md"; 1 for anything else.
int64_t PairNumber(std::string_view output_file) {
  constexpr std::string_view kMark = ".redacted-";
  const size_t at = output_file.rfind(kMark);
  if (at == std::string_view::npos || !EndsWith(output_file, ".md")) return 1;
  const std::string_view digits = output_file.substr(at + kMark.size(), output_file.size() - at - kMark.size() - 3);
  if (digits.empty() || digits.size() > 9) return 1;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Every finding not applied is listed as left unselected, each once and of a known type.
std::optional<int64_t> UnselectedCount(const json::Value& audit) {
  auto it = audit.find("unselectedFindings");
  if (it == audit.end() || it->is_null()) return 0;
  if (!it->is_array()) return std::nullopt;
  std::set<std::string> seen;
  for (const json::Value& f : *it) {
    if (!f.is_object() || !f.contains("id") || !f.contains("type") || !f["id"].is_string() || !f["type"].is_string()) {
      return std::nullopt;
    }
    const std::string id = f["id"].get<std::string>(), type = f["type"].get<std::string>();
    if (caseRedactionTypeLabel(type).empty() || !id.starts_with(type + "-") || !seen.insert(id).second) {
      return std::nullopt;
    }
  }
  return static_cast<int64_t>(it->size());
}

// The report's checks; nullopt for a report that does not prove a copy (it is passed over).
std::optional<auditedCopy> CheckedReport(const std::string& report_name, const json::Value& v,
                                         std::set<std::string>& claimed) {
  if (!v.is_object()) return std::nullopt;
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto count = [&](const char* key) -> std::optional<int64_t> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  const auto version = count("version"), detected = count("detectedCount"), applied = count("appliedCount");
  const auto policy = str("policy"), output = str("outputFile"), source = str("sourceDocument");
  const auto source_sha = str("sourceSha256"), output_sha = str("outputSha256"), created = str("createdAt");
  if (!version || !detected || !applied || !policy || !output || !source || !source_sha || !output_sha || !created) {
    return std::nullopt;
  }
  if (*version != 1 || *policy != kCaseRedactionPolicy || !BareName(*output) || !EndsWith(*output, ".md")) {
    return std::nullopt;
  }
  if (report_name != output->substr(0, output->size() - 3) + std::string(kReportSuffix)) return std::nullopt;
  if (claimed.count(*output)) return std::nullopt;
  if (!BareName(*source) || !EndsWith(ToLowerASCII(*source), ".md")) return std::nullopt;
  const std::optional<int64_t> unselected = UnselectedCount(v);
  if (*detected < 0 || *applied < 0 || !unselected || *applied + *unselected != *detected) return std::nullopt;
  if (!LowerHex64(*source_sha) || !LowerHex64(*output_sha)) return std::nullopt;
  claimed.insert(*output);
  auditedCopy c;
  c.audit = {.SourceDocument = *source,
             .OutputFile = *output,
             .SourceSHA256 = *source_sha,
             .OutputSHA256 = *output_sha,
             .DetectedCount = *detected,
             .AppliedCount = *applied,
             .UnselectedCount = *unselected};
  c.createdAt = *created;
  c.reportName = report_name;
  c.pairNumber = PairNumber(*output);
  return c;
}

// The newer of two current reports of one material: the later time, then (within the same
// second) the later pair the publisher numbered, then the name.
bool Newer(const auditedCopy& a, const auditedCopy& b) {
  if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
  if (a.pairNumber != b.pairNumber) return a.pairNumber > b.pairNumber;
  return a.reportName > b.reportName;
}

std::string Missing(const std::string& name) {
  return "脱敏副本覆盖不完整：材料 " + Quote(name) + " 缺少与当前内容匹配的审计副本";
}

}  // namespace

json::Value preparedDocumentWritingMaterialsJSON(const PreparedDocumentWritingMaterials& p) {
  return {{"content", p.Content}, {"fileCount", p.FileCount}, {"sha256", p.SHA256}};
}

Status rejectDocumentTemplateSymlinkComponents(int root_fd, std::string_view rel) {
  auto walked = WalkFolders(root_fd, rel, false);
  if (!walked.ok()) return walked.error();
  return Ok();
}

Result<PreparedDocumentWritingMaterials> prepareDocumentWritingRedactedMaterialsPinned(const pinnedCaseMaterialRoot& pinned,
                                                                                       int64_t budget) {
  const caseRedactionSettingsRead settings = VUSK_TRY(readCaseRedactionSettingsPinnedWithPresence(pinned));
  if (!settings.settings.enabled) return Error::New("程序化脱敏未开启");
  return readAuditedRedactedCopiesPinned(pinned, budget);
}

Result<PreparedDocumentWritingMaterials> readAuditedRedactedCopiesPinned(const pinnedCaseMaterialRoot& pinned,
                                                                         int64_t budget) {
  PreparedDocumentWritingMaterials out;
  // The parsed materials and the digests of their texts as they are now.
  std::optional<UniqueFd> parsed_dir = VUSK_TRY(OpenFolder(pinned, kParsedFolder));
  if (!parsed_dir) return Error::New("尚无可建立脱敏覆盖的解析材料");
  const std::vector<listedEntry> parsed = VUSK_TRY(ListFolder(parsed_dir->get(), kMaxWritingParsedEntries, "解析结果"));
  if (parsed.size() > kMaxWritingParsedEntries) return Error::New("解析材料数量超过脱敏覆盖校验上限");
  std::map<std::string, std::string> current;  // material name -> SHA-256 of its text
  int64_t ordinal = 0;
  for (const listedEntry& e : parsed) {
    ++ordinal;
    const size_t dot = e.name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : ToLowerASCII(e.name.substr(dot));
    if (S_ISDIR(e.mode)) {
      out.Exclusions.push_back({ordinal, "directory", e.name});
    } else if (e.name.front() == '.') {
      out.Exclusions.push_back({ordinal, "hidden", e.name});
    } else if (ext != ".md") {
      out.Exclusions.push_back({ordinal, "unsupported_extension", e.name});
    } else {
      // Up to the parsed-text read limit: one large material does not stop the whole case.
      if (!S_ISREG(e.mode) || e.size < 1 || e.size > kMaxWritingMaterialBytes) {
        return Error::New("解析材料 " + Quote(e.name) + " 不是可审计的普通文件");
      }
      // The careful reader takes the name trimmed: a name with surrounding blanks would be read
      // as another file's.
      auto text = TrimSpace(e.name) == e.name ? readCaseRedactionDocumentPinned(pinned, e.name)
                                              : Result<std::string>(Error::New("name"));
      if (!text.ok() || TrimSpace(*text).empty() || !IsValidUtf8(*text) || text->find('\0') != std::string::npos) {
        return Error::New("解析材料 " + Quote(e.name) + " 无法完成脱敏覆盖校验");
      }
      current[e.name] = Sha256Hex(*text);
    }
  }
  if (current.empty()) return Error::New("尚无可建立脱敏覆盖的解析材料");

  // The reports, each checked; the newest current one of each material is kept.
  std::optional<UniqueFd> copies_dir = VUSK_TRY(OpenFolder(pinned, kCopiesFolder));
  if (!copies_dir) return Error::New(kNoCopies);
  const int copies_fd = copies_dir->get();
  const std::vector<listedEntry> copies = VUSK_TRY(ListFolder(copies_fd, kMaxWritingCopiesEntries, "脱敏副本"));
  if (copies.size() > kMaxWritingCopiesEntries) return Error::New(kTooManyCopies);
  std::vector<std::string> reports;
  for (const listedEntry& e : copies) {
    if (!S_ISDIR(e.mode) && EndsWith(ToLowerASCII(e.name), kReportSuffix)) reports.push_back(e.name);
  }
  if (reports.size() > kMaxWritingReports) return Error::New(kTooManyCopies);
  if (reports.empty()) return Error::New(kNoCopies);

  // A copy is current while the parties it shows are the case's register's (as every reader sees
  // it: with every material fed in; as stored where a folder's entry stops that reading) under
  // its pseudonyms.
  auto scan = scanCaseRedactionMaterialsPinned(pinned);
  const CaseRedactionRegister reg = scan.ok() ? std::move(scan->reg) : VUSK_TRY(readCaseRedactionRegisterPinned(pinned));
  std::set<std::string> claimed;
  std::map<std::string, auditedCopy> kept;
  for (const std::string& report : reports) {
    auto [fd, err] = OpenInFolder(copies_fd, report);
    if (!fd.valid()) {
      // A link in a report's place proves nothing, and one removed meanwhile is gone; anything
      // else is a real read failure.
      if (err == ELOOP || err == ENOENT) continue;
      return Error::Wrap("读取脱敏审计报告失败", OpenFailure(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxWritingReportBytes) {
      continue;
    }
    auto raw = ReadUpTo(fd.get(), kMaxWritingReportBytes);
    if (!raw.ok()) return Error::New("脱敏审计报告读取失败或超过大小限制");
    if (static_cast<int64_t>(raw->size()) > kMaxWritingReportBytes) continue;
    auto value = json::ParseStrict(*raw, static_cast<size_t>(kMaxWritingReportBytes));
    if (!value.ok()) continue;
    std::optional<auditedCopy> c = CheckedReport(report, *value, claimed);
    if (!c) continue;
    auto material = current.find(c->audit.SourceDocument);
    if (material == current.end() || !SameDigest(material->second, c->audit.SourceSHA256)) continue;  // older text
    if (!caseRegisterStillShows(reg, value->value("parties", json::Value()))) continue;  // older pseudonyms
    if (!ParseRFC3339(c->createdAt).ok()) continue;
    auto [slot, fresh] = kept.try_emplace(c->audit.SourceDocument, *c);
    if (!fresh && Newer(*c, slot->second)) slot->second = std::move(*c);
  }

  // The bundle, material by material in name order.
  std::string bundle;
  int64_t k = 0;
  for (const auto& [name, digest] : current) {
    ++k;
    auto it = kept.find(name);
    if (it == kept.end()) return Error::New(Missing(name));
    const PreparedRedactionAudit& audit = it->second.audit;
    auto [fd, err] = OpenInFolder(copies_fd, audit.OutputFile);
    if (!fd.valid()) return Error::Wrap("审计报告对应的脱敏副本不可用", OpenFailure(err));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxWritingMaterialBytes) {
      return Error::New("审计报告对应的脱敏副本无效");
    }
    const int64_t left = budget - static_cast<int64_t>(bundle.size());
    if (left <= 0 || st.st_size > left) return Error::New("脱敏副本文字超过写作安全上限，请拆分案件或减少本次材料");
    auto text = ReadUpTo(fd.get(), left);
    if (!text.ok() || static_cast<int64_t>(text->size()) > left || !IsValidUtf8(*text) ||
        text->find('\0') != std::string::npos || !SameDigest(Sha256Hex(*text), audit.OutputSHA256)) {
      return Error::New("脱敏副本读取失败、编码无效或校验值不匹配");
    }
    bundle += "\n\n" + std::string(kRedactedBundleHeading) + std::to_string(k) + " =====\n" + *text;
    out.Documents.push_back(std::move(*text));
    out.RedactionAudits.push_back(audit);
  }
  out.Content = std::string(TrimSpace(bundle));
  out.SHA256 = Sha256Hex(out.Content);
  out.FileCount = static_cast<int64_t>(current.size());
  return out;
}

Result<PreparedDocumentWritingMaterials> prepareDocumentWritingRedactedMaterials(std::string_view root, int64_t budget) {
  const pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(root));
  return prepareDocumentWritingRedactedMaterialsPinned(pinned, budget);
}

Result<caseRedactedWritingMaterials> caseRedactedWritingMaterialsOf(const std::string& root, int64_t budget) {
  PreparedDocumentWritingMaterials prepared = VUSK_TRY(prepareDocumentWritingRedactedMaterials(root, budget));
  return caseRedactedWritingMaterials{
      .texts = std::move(prepared.Documents), .fileCount = prepared.FileCount, .sha256 = prepared.SHA256};
}

}  // namespace vusk::desktop

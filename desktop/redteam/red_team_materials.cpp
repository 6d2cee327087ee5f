#include "desktop/redteam/red_team_materials.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <shared_mutex>

#include "desktop/cases/case_private_json.h"
#include "desktop/tabs/tab_registry.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/base/format.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kParsedFolder = "案件材料/解析结果";
constexpr std::string_view kCopiesFolder = "案件材料/脱敏副本";
constexpr std::string_view kRedactionSettings = "案件材料/.redaction-settings.json";
constexpr int64_t kMaxRedactionSettingsBytes = 64 << 10;
constexpr size_t kMaxListedEntries = 25000;
constexpr size_t kMaxAuditedListing = 500;
// An audit lists every finding the lawyer left unselected (up to 5000, about 90 bytes each), so
// it is read up to the document-writing reader's 1 MiB.
constexpr int64_t kMaxAuditBytes = 1 << 20;
constexpr std::string_view kRedactedDefault = "红队默认使用脱敏材料，请先生成完整脱敏副本";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool IsMarkdownName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && Lower(name.substr(dot)) == ".md";
}

struct Entry {
  std::string name;
  struct stat st {};
};

// The entries of a folder below the pinned root, no link followed, sorted by name; `cap` entries
// at most (nullopt when there are more).
Result<std::optional<std::vector<Entry>>> ListBeneath(const pinnedCaseMaterialRoot& pinned, std::string_view rel,
                                                      size_t cap) {
  auto fd = fileutil::OpenBeneath(pinned.root(), std::string(rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC, std::string(rel));
  if (!fd.ok()) return fd.error();
  const int dup = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Error::New("目录无法读取");
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return Error::New("目录无法读取");
  }
  std::vector<Entry> out;
  bool more = false;
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    if (out.size() == cap) {
      more = true;
      break;
    }
    Entry e{name, {}};
    if (::fstatat(fd->get(), name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) e.st.st_mode = 0;
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  if (more) return std::optional<std::vector<Entry>>{};
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return std::optional<std::vector<Entry>>(std::move(out));
}

// A regular file below the pinned root, at most `cap` bytes, through no link.
Result<std::string> ReadBeneath(const pinnedCaseMaterialRoot& pinned, const std::string& rel, int64_t cap,
                                struct stat* info = nullptr) {
  auto fd = fileutil::OpenBeneath(pinned.root(), rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC, rel);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > cap) {
    return Error::New("不是可安全读取的普通文件");
  }
  if (info) *info = st;
  return fileutil::ReadAllCapped(fd->get(), static_cast<size_t>(cap), rel);
}

// Redaction counts as on when the settings file is absent; `present` tells which.
Result<std::pair<bool, bool>> RedactionSettings(const pinnedCaseMaterialRoot& pinned) {
  bool enabled = false;
  auto found = readCasePrivateJSONPinned(pinned, kRedactionSettings, kMaxRedactionSettingsBytes,
                                         [&](const json::Value& v) -> Status {
                                           const Error bad = Error::New("脱敏设置文件损坏");
                                           if (!v.is_object()) return bad;
                                           auto policy = v.find("policy");
                                           if (policy == v.end() || *policy != "external_client") return bad;
                                           auto on = v.find("enabled");
                                           if (on != v.end() && !on->is_boolean()) return bad;
                                           enabled = on != v.end() && on->get<bool>();
                                           return Ok();
                                         });
  if (!found.ok()) {
    if (found.error().Text() == "脱敏设置文件损坏") return found.error();
    return Error::Wrap("读取脱敏设置", found.error());
  }
  if (!*found) return std::make_pair(true, false);
  return std::make_pair(enabled, true);
}

bool IsHex64(const json::Value& v) {
  return v.is_string() && redteam::ValidDigest(v.get<std::string>());
}

bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// One audit report, checked as readers of the redaction workflow check it.
std::optional<RedTeamAuditedCopy> AuditFrom(const std::string& report_name, std::string_view text) {
  auto v = json::ParseStrict(text, kMaxAuditBytes);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const json::Value& a = *v;
  auto str = [&](const char* k) -> std::string {
    auto it = a.find(k);
    return it != a.end() && it->is_string() ? it->get<std::string>() : "";
  };
  auto count = [&](const char* k) -> int64_t {
    auto it = a.find(k);
    if (it == a.end()) return 0;
    if (it->is_array()) return static_cast<int64_t>(it->size());
    return it->is_number_integer() && it->get<int64_t>() >= 0 ? it->get<int64_t>() : -1;
  };
  if (a.value("version", 0) != 1 || str("policy") != "external_client") return std::nullopt;
  if (!IsHex64(a.value("sourceSha256", json::Value())) || !IsHex64(a.value("outputSha256", json::Value()))) return std::nullopt;
  RedTeamAuditedCopy c;
  c.SourceDocument = str("sourceDocument");
  c.OutputFile = str("outputFile");
  c.SourceSHA256 = str("sourceSha256");
  c.OutputSHA256 = str("outputSha256");
  c.DetectedCount = count("detectedCount");
  c.AppliedCount = count("appliedCount");
  // The findings left unselected are a list of {id, type}; absent means none.
  if (auto it = a.find("unselectedFindings"); it != a.end()) {
    c.UnselectedCount = it->is_array() ? static_cast<int64_t>(it->size()) : -1;
  }
  if (!PlainName(c.SourceDocument) || !PlainName(c.OutputFile) || c.OutputFile.size() < 4 ||
      c.OutputFile.compare(c.OutputFile.size() - 3, 3, ".md") != 0 ||
      report_name != c.OutputFile.substr(0, c.OutputFile.size() - 3) + ".redaction.json") {
    return std::nullopt;
  }
  if (c.DetectedCount < 0 || c.AppliedCount < 0 || c.UnselectedCount < 0 || c.AppliedCount > c.DetectedCount) {
    return std::nullopt;
  }
  return c;
}

// The pair's number: 1 for "<base>.redacted.md", N for "<base>.redacted-N.md".
int64_t PairNumber(std::string_view output_file) {
  const size_t dash = output_file.rfind(".redacted-");
  if (dash == std::string_view::npos) return 1;
  auto digits = output_file.substr(dash + 10, output_file.size() - dash - 13);
  int64_t n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9' || n > 1000000) return 1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

std::string FileModeText(mode_t mode) {
  std::string s = S_ISREG(mode) ? "-" : "?";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s.push_back((mode & (0400 >> i)) ? rwx[i] : '-');
  return s;
}

int64_t UnixNanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string Numbered(std::string_view pattern, size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03zu", n);
  return std::string(pattern) + buf;
}

}  // namespace

Result<std::string> NewRedTeamOpaqueID(std::string_view kind) {
  auto hex = RandomHex(16);
  if (!hex.ok()) return Error::New("红队标识无法安全生成");
  return std::string(kind) + "-" + *hex;
}

// ---- the access fence ----

RedTeamState::RedTeamState(const AuthSession& session, TabRegistry& tabs) : session_(session), tabs_(tabs) {
  if (auto nonce = NewRedTeamOpaqueID("process"); nonce.ok()) process_nonce_ = std::move(*nonce);
}

uint64_t RedTeamState::ActiveGeneration() const {
  std::lock_guard lock(mu_);
  return active_generation_;
}

void RedTeamState::OnInvalidated(Invalidated listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

void RedTeamState::InvalidateActiveTab(std::string_view reason) {
  std::vector<Invalidated> listeners;
  {
    std::lock_guard lock(mu_);
    ++active_generation_;
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(reason);
}

Status RedTeamState::CheckActiveTabLocked(const redTeamAccessLease& lease, const std::string& key) const {
  if (tabs_.activeTabID != lease.ActiveTabID) return Error::New("stale");
  TabPtr tab = tabs_.activeTabLocked(key);
  if (!tab || !sameMaterialPath(tab->WorkspaceRoot, lease.Access.Root)) return Error::New("stale");
  return Ok();
}

Result<redTeamAccessLease> RedTeamState::Capture(std::string_view workspace_root) const {
  redTeamAccessLease lease;
  lease.Access = VUSK_TRY(requireOwnedProject(session_, workspace_root));
  const std::string key = tabs_.signedInKey();
  {
    std::shared_lock lock(tabs_.mu);
    TabPtr tab = tabs_.activeTabLocked(key);
    if (!tab || tabs_.activeTabID.empty() || !sameMaterialPath(tab->WorkspaceRoot, lease.Access.Root)) {
      return Error::New("请先激活当前案件标签页");
    }
    lease.ActiveTabID = tabs_.activeTabID;
  }
  lease.ActiveGeneration = ActiveGeneration();
  VUSK_TRY(Revalidate(lease));
  return lease;
}

Status RedTeamState::Revalidate(const redTeamAccessLease& lease) const {
  VUSK_TRY(revalidateOwnedProject(session_, lease.Access));
  const Error stopped = Error::New("活动案件已变化，红队运行已停止");
  const std::string key = tabs_.signedInKey();
  {
    std::shared_lock lock(tabs_.mu);
    if (!CheckActiveTabLocked(lease, key).ok()) return stopped;
  }
  if (ActiveGeneration() != lease.ActiveGeneration) return stopped;
  return Ok();
}

Status RedTeamState::WithFence(const redTeamAccessLease& lease, const std::function<Status()>& write) const {
  if (!write || !revalidateOwnedProject(session_, lease.Access).ok()) return Error::New("本机案件当前不可用");
  const Error changed = Error::New("活动案件已变化，红队操作已停止");
  const std::string key = tabs_.signedInKey();
  std::shared_lock registry(tabs_.mu);
  if (!CheckActiveTabLocked(lease, key).ok()) return changed;
  std::lock_guard lock(mu_);
  if (active_generation_ != lease.ActiveGeneration) return changed;
  VUSK_TRY(revalidateOwnedProject(session_, lease.Access));
  return write();
}

// ---- audited copies ----

Result<RedTeamAuditedCopies> ReadRedTeamAuditedCopies(const pinnedCaseMaterialRoot& pinned) {
  auto parsed = ListBeneath(pinned, kParsedFolder, kMaxAuditedListing);
  if (!parsed.ok()) return Error::New("尚无可建立脱敏覆盖的解析材料");
  if (!*parsed) return Error::New("解析材料数量超过脱敏覆盖校验上限");
  RedTeamAuditedCopies out;
  std::vector<std::string> markdown;
  int64_t ordinal = 0;
  for (const Entry& e : **parsed) {
    ++ordinal;
    if (S_ISDIR(e.st.st_mode)) {
      out.Exclusions.emplace_back(ordinal, "directory");
    } else if (e.name.front() == '.') {
      out.Exclusions.emplace_back(ordinal, "hidden");
    } else if (!IsMarkdownName(e.name)) {
      out.Exclusions.emplace_back(ordinal, "unsupported_extension");
    } else {
      markdown.push_back(e.name);
    }
  }
  if (markdown.empty()) return Error::New("尚无可建立脱敏覆盖的解析材料");

  // The reports of 脱敏副本, by the parsed document they name; the newest pair of each wins.
  auto copies = ListBeneath(pinned, kCopiesFolder, kMaxListedEntries);
  if (!copies.ok() || !*copies) return Error::New("尚未生成可用于写作的脱敏副本");
  std::map<std::string, std::vector<RedTeamAuditedCopy>> audits;
  for (const Entry& e : **copies) {
    constexpr std::string_view kSuffix = ".redaction.json";
    if (!S_ISREG(e.st.st_mode) || e.name.size() <= kSuffix.size() ||
        e.name.compare(e.name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    auto text = ReadBeneath(pinned, std::string(kCopiesFolder) + "/" + e.name, kMaxAuditBytes);
    if (!text.ok()) continue;
    if (auto audit = AuditFrom(e.name, *text)) audits[audit->SourceDocument].push_back(std::move(*audit));
  }

  int64_t total = 0;
  for (const std::string& name : markdown) {
    auto source = ReadBeneath(pinned, std::string(kParsedFolder) + "/" + name, kMaxRedTeamMaterialFileBytes);
    const std::string missing = "脱敏副本覆盖不完整：材料 " + json::QuoteString(name, false) + " 缺少与当前内容匹配的审计副本";
    if (!source.ok()) return Error::New(missing);
    const std::string source_sha = redteam::SHA256Text(*source);
    std::vector<RedTeamAuditedCopy>& candidates = audits[name];
    std::sort(candidates.begin(), candidates.end(), [](const RedTeamAuditedCopy& a, const RedTeamAuditedCopy& b) {
      return PairNumber(a.OutputFile) > PairNumber(b.OutputFile);
    });
    bool matched = false;
    for (RedTeamAuditedCopy& c : candidates) {
      if (c.SourceSHA256 != source_sha) continue;
      auto text = ReadBeneath(pinned, std::string(kCopiesFolder) + "/" + c.OutputFile, kMaxRedTeamMaterialFileBytes);
      if (!text.ok() || redteam::SHA256Text(*text) != c.OutputSHA256 || !IsValidUtf8(*text)) continue;
      total += static_cast<int64_t>(text->size());
      if (total > kMaxRedTeamMaterialTextBytes) return Error::New("脱敏副本文字超过写作安全上限，请拆分案件或减少本次材料");
      c.Text = std::move(*text);
      out.Copies.push_back(std::move(c));
      matched = true;
      break;
    }
    if (!matched) return Error::New(missing);
  }
  return out;
}

// ---- the bundle ----

Status AddAuditedSources(const RedTeamAuditedCopies& copies, redteam::FrozenMaterialBundle& bundle) {
  size_t n = 0;
  for (const RedTeamAuditedCopy& c : copies.Copies) {
    ++n;
    redteam::FrozenMaterialSource s;
    s.SourceID = Numbered("M", n);
    s.ProviderName = Numbered("材料-", n);
    s.PrivateLocator = c.OutputFile;
    s.LocatorVersion = "redaction-audit-v1";
    s.FileIdentity = redteam::SHA256Text(c.SourceDocument + std::string(1, '\0') + c.OutputFile);
    s.SourceSHA256 = c.SourceSHA256;
    s.OutputSHA256 = c.OutputSHA256;
    s.DetectedCount = c.DetectedCount;
    s.AppliedCount = c.AppliedCount;
    s.UnselectedCount = c.UnselectedCount;
    s.Redacted = true;
    s.Included = true;
    s.Segments = VUSK_TRY(redteam::SegmentText(s.SourceID, s.OutputSHA256, true, c.Text, kRedTeamSegmentWindow));
    for (const auto& seg : s.Segments) s.Bytes += static_cast<int64_t>(seg.Text.size());
    bundle.Sources.push_back(std::move(s));
  }
  for (const auto& [ordinal, reason] : copies.Exclusions) {
    bundle.Exclusions.push_back({Numbered("未纳入项-", static_cast<size_t>(ordinal)), reason});
  }
  return Ok();
}

Result<redteam::FrozenMaterialBundle> BuildRedTeamMaterialBundle(const AuthSession& session,
                                                                 const ownedProjectAccess& access) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
  const auto [enabled, present] = VUSK_TRY(RedactionSettings(pinned));
  VUSK_TRY(revalidateOwnedProject(session, access));

  redteam::FrozenMaterialBundle bundle;
  bundle.RedactionEnabled = enabled;
  if (enabled) {
    auto copies = ReadRedTeamAuditedCopies(pinned);
    if (!copies.ok()) {
      if (!present) return Error::New(std::string(kRedactedDefault));
      return copies.error();
    }
    if (copies->Copies.empty()) {
      return Error::New(present ? "脱敏审计覆盖不完整" : std::string(kRedactedDefault));
    }
    VUSK_TRY(AddAuditedSources(*copies, bundle));
  } else {
    if (auto dir = ensureCaseMaterialDirectories(access.Root, {"案件材料", "解析结果"}); !dir.ok()) return dir.error();
    auto listed = ListBeneath(pinned, kParsedFolder, kMaxListedEntries);
    if (!listed.ok() || !*listed) return Error::New("解析材料目录无法完整读取");
    size_t i = 0;
    int64_t total = 0;
    for (const Entry& e : **listed) {
      ++i;
      const char* reason = S_ISDIR(e.st.st_mode)         ? "directory"
                           : e.name.front() == '.'        ? "hidden"
                           : !IsMarkdownName(e.name)      ? "unsupported_extension"
                                                          : nullptr;
      if (reason) {
        bundle.Exclusions.push_back({Numbered("未纳入项-", i), reason});
        continue;
      }
      if (bundle.Sources.size() == kMaxRedTeamMaterials) return Error::New("解析材料超过安全数量上限");
      const Error unsafe = Error::New("解析材料不是可安全读取的普通文件");
      if (!S_ISREG(e.st.st_mode) || e.st.st_size < 1 || e.st.st_size > kMaxRedTeamMaterialFileBytes) return unsafe;
      struct stat st {};
      auto raw = ReadBeneath(pinned, std::string(kParsedFolder) + "/" + e.name, kMaxRedTeamMaterialFileBytes, &st);
      if (!raw.ok()) return Error::New("解析材料读取失败或内容无效");
      const std::string text(TrimSpace(*raw));
      if (text.empty() || !IsValidUtf8(text)) return Error::New("解析材料读取失败或内容无效");
      total += static_cast<int64_t>(text.size());
      if (total > kMaxRedTeamMaterialTextBytes) return Error::New("解析材料总文字超过红队安全上限");
      const size_t n = bundle.Sources.size() + 1;
      redteam::FrozenMaterialSource s;
      s.SourceID = Numbered("M", n);
      s.ProviderName = Numbered("材料-", n);
      s.PrivateLocator = e.name;
      s.LocatorVersion = "parsed-markdown-v1";
      s.FileIdentity = redteam::SHA256Text(std::to_string(st.st_size) + ":" + std::to_string(UnixNanos(st.st_mtim)) + ":" +
                                           FileModeText(st.st_mode));
      s.SourceSHA256 = redteam::SHA256Text(text);
      s.OutputSHA256 = s.SourceSHA256;
      s.Included = true;
      s.Segments = VUSK_TRY(redteam::SegmentText(s.SourceID, s.OutputSHA256, false, text, kRedTeamSegmentWindow));
      for (const auto& seg : s.Segments) s.Bytes += static_cast<int64_t>(seg.Text.size());
      bundle.Sources.push_back(std::move(s));
    }
  }
  if (bundle.Sources.empty()) return Error::New("尚无可用于红队准备的解析材料");

  bundle.CaseID = access.CaseID;
  const int64_t root_mtime = access.rootInfo ? UnixNanos(access.rootInfo->st_mtim) : 0;
  bundle.WorkspaceIdentity = redteam::SHA256Text(access.Root + std::string(1, '\0') + access.CaseID +
                                                 std::string(1, '\0') + std::to_string(root_mtime));
  bundle.CreatedAt = std::chrono::system_clock::now();
  bundle.BundleID = VUSK_TRY(NewRedTeamOpaqueID("material"));
  bundle = VUSK_TRY(redteam::BuildMaterialBundle(std::move(bundle)));
  bundle.BundleID = "material-" + bundle.SHA256.substr(0, 55);
  VUSK_TRY(revalidateOwnedProject(session, access));
  return bundle;
}

}  // namespace vusk::desktop

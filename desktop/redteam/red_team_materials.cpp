/*
 * Guards red-team work against a change of the active case and freezes the case's materials into a
 * numbered bundle. RedTeamState hands out a lease of project access, tab and generation; callers
 * check it again after slow work and write under WithFence, which holds both locks.
 * BuildRedTeamMaterialBundle pins the case folder, reads the redaction setting, takes either the
 * audited redacted copies or the parsed Markdown texts, drops materials whose original was
 * deleted, and numbers the rest against the stored history. Folder listings and file reads go
 * through the pinned root.
 */
#include "desktop/redteam/red_team_materials.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <shared_mutex>

#include "desktop/cases/case_private_json.h"
#include "desktop/materials/document_writing_materials.h"
#include "desktop/redteam/red_team_store.h"
#include "desktop/tabs/tab_registry.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/base/format.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kParsedFolder = "案件材料/解析结果";
constexpr std::string_view kRedactionSettings = "案件材料/.redaction-settings.json";
constexpr int64_t kMaxRedactionSettingsBytes = 64 << 10;
constexpr size_t kMaxListedEntries = 25000;
constexpr std::string_view kRedactedDefault = "红队默认使用脱敏材料，请先生成完整脱敏副本";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool IsMarkdownName(std::string_view name) {
  // The last dot decides and case is ignored: "合同.MD" counts, "合同.md.txt" does not.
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
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate. The
  // original stays open for the fstatat calls and is closed by its owner.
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
    // Tested before adding, so a folder of exactly `cap` entries is still listed in full and one
    // more gives nullopt. Callers thus never take a cut list for a whole one.
    if (out.size() == cap) {
      more = true;
      break;
    }
    Entry e{name, {}};
    // An entry that cannot be examined keeps its name with mode 0, which is neither a folder nor a
    // regular file, so a material in that state is refused later instead of vanishing from the
    // list.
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
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the pipe is then
  // refused as no regular file.
  auto fd = fileutil::OpenBeneath(pinned.root(), rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC, rel);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  // The checks are made on the open descriptor and not on the path, so the file examined is the
  // file read even if the name is replaced meanwhile.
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
                                           // A settings file without "enabled" means off, while no
                                           // settings file at all means on.
                                           enabled = on != v.end() && on->get<bool>();
                                           return Ok();
                                         });
  if (!found.ok()) {
    // The parser's own message goes out unchanged; other failures get the prefix that says what
    // was being read.
    if (found.error().Text() == "脱敏设置文件损坏") return found.error();
    return Error::Wrap("读取脱敏设置", found.error());
  }
  if (!*found) return std::make_pair(true, false);
  return std::make_pair(enabled, true);
}

std::string FileModeText(mode_t mode) {
  std::string s = S_ISREG(mode) ? "-" : "?";
  const char* rwx = "rwxrwxrwx";
  // Walks the nine permission bits from owner read (0400) down to others' execute: 0644 gives
  // "rw-r--r--" after the type sign.
  for (int i = 0; i < 9; ++i) s.push_back((mode & (0400 >> i)) ? rwx[i] : '-');
  return s;
}

int64_t UnixNanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Three digits are the least and not the most: 7 gives "M007" and 1234 gives "M1234", so larger
// numbers are not cut.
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

// Raising the generation makes each lease captured earlier fail its next check, even if the same
// tab becomes active again.
void RedTeamState::InvalidateActiveTab(std::string_view reason) {
  std::vector<Invalidated> listeners;
  {
    std::lock_guard lock(mu_);
    ++active_generation_;
    // The listeners are copied and called after mu_ is released, so a listener may call
    // ActiveGeneration or OnInvalidated, which lock mu_ themselves.
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(reason);
}

// The caller must hold tabs_.mu. The "stale" text is only a signal: Revalidate and WithFence put
// their own message in its place.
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
  // The generation is read after the tab lock is released, so a switch can fall between the two.
  // The Revalidate that follows compares the whole lease once more before it is handed out.
  lease.ActiveGeneration = ActiveGeneration();
  VUSK_TRY(Revalidate(lease));
  return lease;
}

// Tells only how things stand at the moment of the call, as no lock is kept on return. It suits a
// check after slow work; a write that must not race a tab switch belongs in WithFence.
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

// Holds tabs_.mu shared and then mu_ until `write` returns, so neither the tab registry nor the
// generation can change under it. `write` should therefore be short and must not call Capture,
// Revalidate, ActiveGeneration or InvalidateActiveTab, which lock mu_ again.
Status RedTeamState::WithFence(const redTeamAccessLease& lease, const std::function<Status()>& write) const {
  if (!write || !revalidateOwnedProject(session_, lease.Access).ok()) return Error::New("本机案件当前不可用");
  const Error changed = Error::New("活动案件已变化，红队操作已停止");
  const std::string key = tabs_.signedInKey();
  std::shared_lock registry(tabs_.mu);
  if (!CheckActiveTabLocked(lease, key).ok()) return changed;
  std::lock_guard lock(mu_);
  if (active_generation_ != lease.ActiveGeneration) return changed;
  // Ownership is checked a second time because waiting for the two locks may have taken a while
  // since the first check.
  VUSK_TRY(revalidateOwnedProject(session_, lease.Access));
  return write();
}

// ---- audited copies ----

namespace {

// The program's own files beside a parsed material (its processing report and semantic result):
// no material of the lawyer's was left out, so none is counted as excluded.
bool ProgramSidecarFile(std::string_view name) {
  const std::string lower = ToLowerASCII(name);
  return lower.ends_with(".processing.json") || lower.ends_with(".semantic.json");
}

constexpr std::string_view kRawFolder = "案件材料/原始材料";

// The parsed texts ("<name>.md") of materials the program imported (their processing report
// beside them) whose original is no longer in 原始材料: the lawyer deleted them there.
Result<std::set<std::string>> RemovedFromRaw(const pinnedCaseMaterialRoot& pinned) {
  std::set<std::string> removed;
  auto listed = ListBeneath(pinned, kParsedFolder, kMaxListedEntries);
  if (!listed.ok()) return removed;  // no parsed folder yet: nothing was imported
  if (!*listed) return Error::New("解析材料目录无法完整读取");
  std::set<std::string> names;
  for (const Entry& e : **listed) names.insert(e.name);
  for (const std::string& name : names) {
    if (name.front() == '.' || !IsMarkdownName(name)) continue;
    // For "合同.pdf.md" the base is "合同.pdf": its report is "合同.pdf.processing.json" and its
    // original is looked for under that same base name.
    const std::string base = name.substr(0, name.size() - 3);
    // Without a report beside it the text was not imported by the program, so a missing original
    // says nothing and the text is kept.
    if (!names.count(base + ".processing.json")) continue;
    // O_PATH only asks whether the name exists: the original is not opened for reading, so its
    // read permission does not matter.
    auto raw = fileutil::OpenBeneath(pinned.root(), std::string(kRawFolder) + "/" + base,
                                     O_PATH | O_NOFOLLOW | O_CLOEXEC, base);
    // Only ENOENT counts as deleted. With another error, such as a denied folder, the material
    // stays in use rather than dropping out silently.
    if (!raw.ok() && fileutil::ErrnoOf(raw.error()) == ENOENT) removed.insert(name);
  }
  return removed;
}

}  // namespace

Result<std::vector<std::string>> RedTeamMaterialsRemovedFromRaw(const ownedProjectAccess& access) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
  std::vector<std::string> names;
  // Cutting the three characters of ".md" turns the parsed name back into the name the original
  // had in 原始材料.
  for (const std::string& parsed : VUSK_TRY(RemovedFromRaw(pinned))) names.push_back(parsed.substr(0, parsed.size() - 3));
  return names;
}

Result<RedTeamAuditedCopies> ReadRedTeamAuditedCopies(const pinnedCaseMaterialRoot& pinned) {
  // The copies every redacted feature takes, within one prompt's budget; the caller decided that
  // redaction is on.
  PreparedDocumentWritingMaterials prepared = VUSK_TRY(readAuditedRedactedCopiesPinned(pinned));
  // Documents and audits are paired by index below, so unequal lengths would attach a text to the
  // wrong audit or read past the end.
  if (prepared.Documents.size() != prepared.RedactionAudits.size()) return Error::New("脱敏审计覆盖不完整");
  RedTeamAuditedCopies out;
  for (size_t i = 0; i < prepared.Documents.size(); ++i) {
    const PreparedRedactionAudit& a = prepared.RedactionAudits[i];
    out.Copies.push_back({.SourceDocument = a.SourceDocument,
                          .OutputFile = a.OutputFile,
                          .SourceSHA256 = a.SourceSHA256,
                          .OutputSHA256 = a.OutputSHA256,
                          .DetectedCount = a.DetectedCount,
                          .AppliedCount = a.AppliedCount,
                          .UnselectedCount = a.UnselectedCount,
                          .Text = std::move(prepared.Documents[i])});
  }
  for (const PreparedDocumentWritingExclusion& e : prepared.Exclusions) {
    // Both conditions are needed: a sidecar left out for another reason is still reported. The
    // ordinals of the others are kept, so they may have gaps.
    if (e.ReasonCode == "unsupported_extension" && ProgramSidecarFile(e.Name)) continue;
    out.Exclusions.emplace_back(e.Ordinal, e.ReasonCode);
  }
  return out;
}

// ---- the bundle ----

namespace {

// The material's name read back from its locator; nullopt when the locator is of no known form.
std::optional<std::string> NameFromLocator(const redteam::FrozenMaterialSource& source) {
  std::string_view name = source.PrivateLocator;
  if (!name.ends_with(".md")) return std::nullopt;
  name.remove_suffix(3);
  // For "合同.pdf.redacted-2.md" the suffix goes first, the last ".redacted" (9 characters) is the
  // mark, and the tail "-2" is accepted as a copy number, which leaves "合同.pdf". A tail such as
  // "-b" or "x" makes the form unknown.
  if (source.LocatorVersion == "redaction-audit-v1") {
    const size_t mark = name.rfind(".redacted");
    if (mark == std::string_view::npos) return std::nullopt;
    const std::string_view tail = name.substr(mark + 9);
    const bool numbered = tail.size() > 1 && tail[0] == '-' &&
                          std::all_of(tail.begin() + 1, tail.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!tail.empty() && !numbered) return std::nullopt;
    name = name.substr(0, mark);
  } else if (source.LocatorVersion != "parsed-markdown-v1") {
    return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// What makes two sources of different bundles the same material: its name (a parsed text and its
// redacted copies share it), else its locator; a name met twice in one list counts its repeats.
std::vector<std::string> MaterialKeys(const std::vector<redteam::FrozenMaterialSource>& sources) {
  std::vector<std::string> keys;
  std::map<std::string, int> seen;
  for (const auto& s : sources) {
    // The NUL between version and locator cannot occur in a file name, so such a fallback key
    // cannot equal a material's plain name.
    std::string key = NameFromLocator(s).value_or(s.LocatorVersion + std::string(1, '\0') + s.PrivateLocator);
    // The first "合同" keeps its plain key; the second gets a NUL and "1", the third a NUL and "2".
    // Keys are thus unique within a list, and repeats match across bundles by their order.
    if (const int repeat = seen[key]++; repeat > 0) key += std::string(1, '\0') + std::to_string(repeat);
    keys.push_back(std::move(key));
  }
  return keys;
}

// The number of a stored source id "M<digits>"; 0 when it is of another form.
size_t SourceNumber(std::string_view id) {
  // At most nine digits after the M are accepted, so the sum below cannot overflow. "M007" gives
  // 7, and "M000" gives 0 like an id of another form.
  if (id.size() < 2 || id.size() > 10 || id[0] != 'M') return 0;
  size_t n = 0;
  for (char c : id.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// A material's source record before it is numbered and cut into segments, with its text.
struct UnnumberedSource {
  redteam::FrozenMaterialSource Source;
  std::string Text;
};

// Numbers are fixed for the whole list before any source is cut, as each depends on the others. If
// cutting one text fails, the sources before it are already in `bundle`, so the caller must drop
// the bundle on an error.
Status AddNumberedSources(std::vector<UnnumberedSource> pending,
                          const std::vector<redteam::FrozenMaterialBundle>& history,
                          redteam::FrozenMaterialBundle& bundle) {
  std::vector<redteam::FrozenMaterialSource> sources;
  for (const auto& p : pending) sources.push_back(p.Source);
  const std::vector<size_t> numbers = RedTeamSourceNumbers(history, sources);
  for (size_t i = 0; i < pending.size(); ++i) {
    redteam::FrozenMaterialSource& s = pending[i].Source;
    // The id has to be set before SegmentText, which takes it together with the output hash.
    s.SourceID = Numbered("M", numbers[i]);
    s.ProviderName = Numbered("材料-", numbers[i]);
    s.Segments =
        VUSK_TRY(redteam::SegmentText(s.SourceID, s.OutputSHA256, s.Redacted, pending[i].Text, kRedTeamSegmentWindow));
    for (const auto& seg : s.Segments) s.Bytes += static_cast<int64_t>(seg.Text.size());
    bundle.Sources.push_back(std::move(s));
  }
  return Ok();
}

// The redacted copies' sources (unnumbered) and their exclusions, the latter appended to `bundle`.
std::vector<UnnumberedSource> AuditedSources(const RedTeamAuditedCopies& copies, redteam::FrozenMaterialBundle& bundle) {
  std::vector<UnnumberedSource> out;
  for (const RedTeamAuditedCopy& c : copies.Copies) {
    redteam::FrozenMaterialSource s;
    s.PrivateLocator = c.OutputFile;
    s.LocatorVersion = "redaction-audit-v1";
    // The NUL keeps the two names apart in the hash: "ab" with "c" and "a" with "bc" would
    // otherwise give the same identity.
    s.FileIdentity = redteam::SHA256Text(c.SourceDocument + std::string(1, '\0') + c.OutputFile);
    s.SourceSHA256 = c.SourceSHA256;
    s.OutputSHA256 = c.OutputSHA256;
    s.DetectedCount = c.DetectedCount;
    s.AppliedCount = c.AppliedCount;
    s.UnselectedCount = c.UnselectedCount;
    s.Redacted = true;
    s.Included = true;
    out.push_back({std::move(s), c.Text});
  }
  for (const auto& [ordinal, reason] : copies.Exclusions) {
    bundle.Exclusions.push_back({Numbered("未纳入项-", static_cast<size_t>(ordinal)), reason});
  }
  return out;
}

}  // namespace

Status AddAuditedSources(const RedTeamAuditedCopies& copies,
                         const std::vector<redteam::FrozenMaterialBundle>& history,
                         redteam::FrozenMaterialBundle& bundle) {
  return AddNumberedSources(AuditedSources(copies, bundle), history, bundle);
}

// A material keeps the number it had in the history and a new one goes above every number ever
// stored. With A=M001 and B=M002 in one bundle and C=M003 in a later one, the list C, D, A gets 3,
// 4, 1; the 2 of the absent B is not given to D, so an old reference to M002 cannot come to mean
// another material.
std::vector<size_t> RedTeamSourceNumbers(const std::vector<redteam::FrozenMaterialBundle>& history,
                                         const std::vector<redteam::FrozenMaterialSource>& sources) {
  const std::vector<std::string> keys = MaterialKeys(sources);
  std::map<std::string, size_t> wanted;
  for (size_t i = 0; i < keys.size(); ++i) wanted[keys[i]] = i;
  std::vector<size_t> numbers(keys.size(), 0);
  std::set<size_t> taken;
  size_t highest = 0;
  for (const auto& b : history) {
    const std::vector<std::string> stored = MaterialKeys(b.Sources);
    for (size_t j = 0; j < stored.size(); ++j) {
      const size_t n = SourceNumber(b.Sources[j].SourceID);
      // Raised before any entry is skipped, so numbers of materials that are no longer wanted
      // count too.
      highest = std::max(highest, n);
      auto w = wanted.find(stored[j]);
      // The first bundle in the history that knows a material decides its number. `taken` keeps
      // one number from going to two materials when different bundles used it for different ones.
      if (n == 0 || w == wanted.end() || numbers[w->second] != 0 || taken.count(n)) continue;
      numbers[w->second] = n;
      taken.insert(n);
    }
  }
  // New materials are numbered in the order of the list, only after the whole history has been
  // read and `highest` is final.
  for (size_t& n : numbers) {
    if (n == 0) n = ++highest;
  }
  return numbers;
}

std::string RedTeamMaterialName(const redteam::FrozenMaterialSource& source) {
  // A locator of unknown form falls back to the neutral label, such as "材料-007".
  return NameFromLocator(source).value_or(source.ProviderName);
}

std::string RedTeamBundleText(const redteam::FrozenMaterialBundle& bundle) {
  std::string text;
  for (const auto& s : bundle.Sources) {
    if (!s.Included) continue;
    // The blank line goes between sources only, so the last words of one material do not run into
    // the first of the next.
    if (!text.empty()) text += "\n\n";
    // The segments cut one text without overlap: joined, they are that text again.
    for (const auto& g : s.Segments) text += g.Text;
  }
  return text;
}

Result<redteam::FrozenMaterialBundle> BuildRedTeamMaterialBundle(const AuthSession& session,
                                                                 const ownedProjectAccess& access) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
  const auto [enabled, present] = VUSK_TRY(RedactionSettings(pinned));
  // Ownership is checked here, before any material is read, and again at the end, as reading and
  // hashing take time.
  VUSK_TRY(revalidateOwnedProject(session, access));

  redteam::FrozenMaterialBundle bundle;
  bundle.RedactionEnabled = enabled;
  // A material deleted from 原始材料 goes no more, nor any redacted copy of it.
  const std::set<std::string> removed = VUSK_TRY(RemovedFromRaw(pinned));
  std::vector<UnnumberedSource> pending;
  if (enabled) {
    auto copies = ReadRedTeamAuditedCopies(pinned);
    if (!copies.ok()) {
      // Without a settings file the lawyer never chose redaction, so the message explains the
      // default instead of passing on the detail of the failure.
      if (!present) return Error::New(std::string(kRedactedDefault));
      return copies.error();
    }
    // SourceDocument is compared with names from RemovedFromRaw, which still end in ".md".
    std::erase_if(copies->Copies, [&](const RedTeamAuditedCopy& c) { return removed.count(c.SourceDocument) > 0; });
    if (copies->Copies.empty()) {
      return Error::New(present ? "脱敏审计覆盖不完整" : std::string(kRedactedDefault));
    }
    pending = AuditedSources(*copies, bundle);
  } else {
    if (auto dir = ensureCaseMaterialDirectories(access.Root, {"案件材料", "解析结果"}); !dir.ok()) return dir.error();
    auto listed = ListBeneath(pinned, kParsedFolder, kMaxListedEntries);
    if (!listed.ok() || !*listed) return Error::New("解析材料目录无法完整读取");
    size_t i = 0;
    int64_t total = 0;
    for (const Entry& e : **listed) {
      // Counts every listed entry before any is skipped, so the number is the place in the sorted
      // folder: a folder in third place is "未纳入项-003" whatever came before it.
      ++i;
      // The order decides the reason given: a folder whose name begins with a dot is reported as
      // "directory", not as "hidden".
      const char* reason = S_ISDIR(e.st.st_mode)         ? "directory"
                           : e.name.front() == '.'        ? "hidden"
                           : !IsMarkdownName(e.name)      ? "unsupported_extension"
                                                          : nullptr;
      if (reason) {
        if (std::string_view(reason) == "unsupported_extension" && ProgramSidecarFile(e.name)) continue;
        bundle.Exclusions.push_back({Numbered("未纳入项-", i), reason});
        continue;
      }
      // A deleted material leaves no trace in the bundle, neither as a source nor as an exclusion.
      if (removed.count(e.name)) continue;
      if (pending.size() == kMaxRedTeamMaterials) return Error::New("解析材料超过安全数量上限");
      const Error unsafe = Error::New("解析材料不是可安全读取的普通文件");
      // The listing did not follow links, so a symbolic link fails here as no regular file. One
      // unfit material stops the whole bundle, so the lawyer is never given an incomplete one
      // without a word.
      if (!S_ISREG(e.st.st_mode) || e.st.st_size < 1 || e.st.st_size > kMaxRedTeamMaterialFileBytes) return unsafe;
      struct stat st {};
      // `st` is filled from the file actually opened, so the identity below describes the bytes
      // read and not the earlier listing.
      auto raw = ReadBeneath(pinned, std::string(kParsedFolder) + "/" + e.name, kMaxRedTeamMaterialFileBytes, &st);
      if (!raw.ok()) return Error::New("解析材料读取失败或内容无效");
      const std::string text(TrimSpace(*raw));
      if (text.empty() || !IsValidUtf8(text)) return Error::New("解析材料读取失败或内容无效");
      total += static_cast<int64_t>(text.size());
      if (total > kMaxRedTeamMaterialTextBytes) return Error::New("解析材料总文字超过红队安全上限");
      redteam::FrozenMaterialSource s;
      s.PrivateLocator = e.name;
      s.LocatorVersion = "parsed-markdown-v1";
      s.FileIdentity = redteam::SHA256Text(std::to_string(st.st_size) + ":" + std::to_string(UnixNanos(st.st_mtim)) + ":" +
                                           FileModeText(st.st_mode));
      // The hash covers the trimmed text, the same text that is cut into segments. With no
      // redaction in between, source and output hash are equal.
      s.SourceSHA256 = redteam::SHA256Text(text);
      s.OutputSHA256 = s.SourceSHA256;
      s.Included = true;
      pending.push_back({std::move(s), text});
    }
  }
  if (pending.empty()) return Error::New("尚无可用于红队准备的解析材料");
  {
    domainstore::Store store = VUSK_TRY(OpenRedTeamStore(access.Root));
    const auto history = VUSK_TRY(LoadRedTeamMaterialHistory(store, access.CaseID));
    VUSK_TRY(AddNumberedSources(std::move(pending), history, bundle));
  }

  bundle.CaseID = access.CaseID;
  // Without root information the time counts as 0, and the identity then rests on path and case id
  // alone.
  const int64_t root_mtime = access.rootInfo ? UnixNanos(access.rootInfo->st_mtim) : 0;
  bundle.WorkspaceIdentity = redteam::SHA256Text(access.Root + std::string(1, '\0') + access.CaseID +
                                                 std::string(1, '\0') + std::to_string(root_mtime));
  bundle.CreatedAt = std::chrono::system_clock::now();
  bundle.BundleID = VUSK_TRY(NewRedTeamOpaqueID("material"));
  bundle = VUSK_TRY(redteam::BuildMaterialBundle(std::move(bundle)));
  // The random id serves only until the hash is known. "material-" is 9 characters, so with 55 of
  // the hash the final id has 64.
  bundle.BundleID = "material-" + bundle.SHA256.substr(0, 55);
  VUSK_TRY(revalidateOwnedProject(session, access));
  return bundle;
}

}  // namespace vusk::desktop

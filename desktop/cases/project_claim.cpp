/*
 * Turns a folder chosen in a dialog into a short-lived grant, and keeps the table that decides
 * whether the grant may still be used. A grant is tied to the account and sign-in generation of
 * the pick and to the directory's identity, with a descriptor held open on it. An operation leases
 * it with caseFolderGrantByID, revalidates it between steps and must end with
 * finishCaseFolderGrant. The lease keeps opsMu_ locked shared between those two calls; where both
 * locks are needed, opsMu_ is taken before mu_. Ended grants stay for a while as tombstones, so a
 * late use gets the real reason.
 */
#include "desktop/cases/project_claim.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "desktop/account/projects_registry.h"
#include "desktop/cases/case_root.h"
#include "internal/base/display_text.h"
#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;
using Time = caseFolderGrant::Time;

// The link test needs a result of lstat: stat follows links, so a link to a directory would pass
// here as a directory.
bool RealDirectory(const struct stat& st) { return S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode); }

// The mode in the style of a directory listing: type and special letters, then rwx triples.
std::string ModeText(mode_t mode) {
  // The text goes into the hash of caseFolderFileIdentityKey, so a change of letters or order
  // changes the keys. Mode 040755 gives "drwxr-xr-x", and with the sticky bit "dtrwxr-xr-x".
  std::string out;
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (S_ISCHR(mode)) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1 << (8 - i))) ? rwx[i] : '-';
  return out;
}

// The comparison path of a registry root: absolute, links resolved where they resolve.
std::string ComparisonPath(std::string_view root) {
  const std::string abs = normalizeProjectRoot(root);
  char real[PATH_MAX];
  // A folder that is gone or unreachable keeps its lexical path, so its registry entry still takes
  // part in the overlap checks.
  if (::realpath(abs.c_str(), real) == nullptr) return abs;
  return fileutil::CleanPath(real);
}

// Follows links on purpose of use: a Documents folder that is a link to a directory is accepted as
// a start folder.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// XDG_DOCUMENTS_DIR of user-dirs.dirs, read as xdg-user-dirs' own lookup reads it: the last
// `XDG_DOCUMENTS_DIR="…"` line wins; the value is "$HOME", "$HOME/…" or an absolute path, with
// backslash escapes; any other value is passed over.
std::string UserDirsDocuments(const std::string& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string dir = config != nullptr && *config == '/' ? std::string(config) : home + "/.config";
  // The user's own file may be a link (kept dotfiles); only a small regular file is read.
  auto text = fileutil::ReadRegularFile(dir + "/user-dirs.dirs", {.max_bytes = 64 << 10});
  if (!text.ok()) return "";
  std::string found;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line = std::string_view(*text).substr(start, end - start);
    start = end + 1;
    auto skip_blanks = [&] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with("XDG_DOCUMENTS_DIR")) continue;
    line.remove_prefix(std::string_view("XDG_DOCUMENTS_DIR").size());
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    std::string value;
    // Five characters are removed, leaving the slash or the closing quote for the loop below. With
    // home "/home/u", "$HOME/Docs" becomes "/home/u/Docs" and "$HOME" alone becomes "/home/u";
    // "$HOMEX/Docs" matches neither form and is passed over.
    if (line.starts_with("$HOME/") || line.starts_with("$HOME\"")) {
      value = home;
      line.remove_prefix(5);
    } else if (!line.starts_with('/')) {
      continue;
    }
    while (!line.empty() && line.front() != '"') {
      // The backslash is dropped and the next character taken as it is, so an escaped quote does
      // not end the value.
      if (line.front() == '\\' && line.size() > 1) line.remove_prefix(1);
      value.push_back(line.front());
      line.remove_prefix(1);
    }
    // A path with a NUL byte would be cut short by the system calls, so such a value leaves the
    // earlier find in place.
    if (value.find('\0') == std::string::npos) found = fileutil::CleanPath(value);
  }
  return found;
}

}  // namespace

// Tries the environment, then user-dirs.dirs, then ~/Documents, and takes the first that is a
// directory now. The fallback is the home folder, or "" when HOME is unset or not absolute.
std::string caseFolderDialogStartFolder() {
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env != nullptr && *home_env == '/' ? std::string(home_env) : "";
  const char* xdg = std::getenv("XDG_DOCUMENTS_DIR");
  for (const std::string& candidate :
       {xdg != nullptr && *xdg == '/' ? std::string(xdg) : std::string(), home.empty() ? "" : UserDirsDocuments(home),
        home.empty() ? "" : home + "/Documents"}) {
    if (IsDirectory(candidate)) return candidate;
  }
  return home;
}

// The length counts digest bytes, each written as two hex digits: 8 gives 16 characters.
std::string caseSha256Hex(std::string_view text, size_t bytes) { return Sha256Hex(text).substr(0, 2 * bytes); }

// The code is given twice, as the prefix of the message and as the error's own code.
Error caseFolderGrantError(std::string_view code, std::string_view message) {
  return Error::New(std::string(code) + ": " + std::string(message), std::string(code));
}

// Gives the reason recorded when a grant ended. A code outside these four reads as an invalid
// grant.
Error caseFolderGrantTerminalError(std::string_view code) {
  if (code == kGrantUsed) return caseFolderGrantError(code, "目录授权已经使用，请重新选择");
  if (code == kGrantExpired) return caseFolderGrantError(code, "目录授权已过期，请重新选择");
  if (code == kIdentityChanged) return caseFolderGrantError(code, "所选目录身份已变化，请重新选择");
  if (code == kGrantAccountChanged) return caseFolderGrantError(code, "账号已变化，请重新选择目录");
  return caseFolderGrantError(kGrantInvalid, "目录授权无效");
}

std::string formatCaseFolderGrantTime(Time t) { return FormatRFC3339Nano(t); }

// Compares whole path components, not text prefixes: "/a/b" contains itself and "/a/b/c", but not
// "/a/bc", whose relative path is "../bc".
bool caseFolderPathContains(std::string_view outer, std::string_view inner) {
  const std::string o = fileutil::CleanPath(outer), i = fileutil::CleanPath(inner);
  if (o == i) return true;
  const auto rel = fileutil::RelPath(o, i);
  if (!rel || *rel == "." || *rel == ".." || rel->front() == '/' || rel->starts_with("../")) return false;
  return true;
}

// Device and inode tell directories apart independently of their path, so a rename within the file
// system keeps the key. The permission bits are hashed too, so a chmod changes it.
Result<std::string> caseFolderFileIdentityKey(const struct stat& info) {
  if (!RealDirectory(info)) return caseFolderGrantError(kIdentityChanged, "目录身份不可用");
  return caseSha256Hex(ModeText(info.st_mode) + "|Dev=" + std::to_string(info.st_dev) +
                   "|Ino=" + std::to_string(info.st_ino));
}

// Returns the trimmed name, which callers must use instead of their input. The dot names are
// tested first, so ".." is reported as reserved and not as ending in a dot. Scanning bytes is
// enough, because the bytes of a multi-byte UTF-8 character never equal an ASCII one.
Result<std::string> validateCaseFolderName(std::string_view name) {
  const std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Error::New(std::string(kCaseNameEmpty));
  bool reserved = trimmed == "." || trimmed == "..";
  for (unsigned char c : trimmed) {
    if (std::string_view("<>:/\\|?*\"").find(static_cast<char>(c)) != std::string_view::npos) reserved = true;
  }
  if (reserved || HasLineBreakingControl(trimmed)) return Error::New(std::string(kCaseNameReserved));
  if (trimmed.back() == '.') return Error::New(std::string(kCaseNameTrailingDot));
  return validateCaseName(trimmed);
}

std::string safeCaseFolderSuggestedName(std::string_view display_path) {
  const std::string base(TrimSpace(fileutil::Base(display_path)));
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < base.size() && count < 120;) {
    auto [rune, len] = DecodeRune(base, i);
    // Also within the name rule's byte limit, so that a long name still makes a suggestion.
    if (kept.size() + static_cast<size_t>(len) > kCaseNameMaxBytes) break;
    // Control characters are left out and do not count towards the 120 characters.
    if (!((rune >= 0 && rune < 0x20) || (rune >= 0x7f && rune <= 0x9f))) {
      kept.append(base, i, len);
      ++count;
    }
    i += len;
  }
  // The suggestion must pass the name rule unchanged. A folder called "a:b", or a cut that leaves
  // a space at the end, therefore gets the fixed name instead.
  auto valid = validateCaseFolderName(kept);
  return valid.ok() && *valid == kept ? kept : "已有案件";
}

// ---- the table ----

Time CaseFolderGrants::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

Result<AccountStorageSnapshot> CaseFolderGrants::Snapshot() const {
  if (!options_.accountSnapshot) return Error::New("not signed in");
  return options_.accountSnapshot();
}

// An empty result means that nothing was chosen, which is also the answer when neither a picker
// nor a dialog is set. The picker takes precedence, and its failures and the dialog's are reported
// as the same error.
Result<std::string> CaseFolderGrants::Pick(std::string_view purpose) {
  std::string title;
  if (purpose == kCreateCaseParent) title = "选择案件保存位置";
  else if (purpose == kClaimExistingCase) title = "选择已有案件文件夹";
  else return caseFolderGrantError(kGrantInvalid, "目录授权用途无效");
  Result<std::string> picked = std::string();
  if (options_.picker) picked = options_.picker(purpose);
  else if (options_.dialog) picked = options_.dialog(title, caseFolderDialogStartFolder());
  if (!picked.ok()) return caseFolderGrantError(kGrantInvalid, "原生目录选择失败");
  return picked;
}

Result<CaseFolderGrantPtr> CaseFolderGrants::issueCaseFolderGrant(std::string_view purpose) {
  // The account is read before the dialog opens and again once it has closed. No table lock is
  // held in between, so other grants remain usable while the dialog is open.
  auto first = Snapshot();
  if (!first.ok()) return caseFolderGrantError(kGrantAccountChanged, "请重新登录后再选择案件目录");
  const std::string selection(TrimSpace(VUSK_TRY(Pick(purpose))));
  // A null grant is the sign of a cancelled dialog, not an error; both Pick methods turn it into
  // JSON null.
  if (selection.empty()) return CaseFolderGrantPtr();
  std::string display = selection;
  if (display.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return caseFolderGrantError(kGrantInvalid, "所选目录不可用");
    display = std::string(cwd) + "/" + display;
  }
  display = fileutil::CleanPath(display);
  const Error not_plain = caseFolderGrantError(kGrantInvalid, "所选目录不是安全的普通目录");
  struct stat st {};
  // lstat refuses a selection that is itself a link. Links higher up in the path are allowed and
  // resolved by realpath below, so the grant works on the resolved path while displayPath keeps
  // the chosen one.
  if (::lstat(display.c_str(), &st) != 0 || !RealDirectory(st)) return not_plain;
  char real[PATH_MAX];
  if (::realpath(display.c_str(), real) == nullptr) return caseFolderGrantError(kGrantInvalid, "所选目录不可安全解析");
  const std::string path = fileutil::CleanPath(real);
  struct stat resolved {};
  if (::lstat(path.c_str(), &resolved) != 0 || !RealDirectory(resolved)) return not_plain;
  if (options_.beforeOpenForTesting) options_.beforeOpenForTesting(path);
  UniqueFd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return caseFolderGrantError(kGrantInvalid, "所选目录无法安全打开");
  struct stat handle {}, again {};
  // The directory seen before the open, the one at the path after it and the one behind the
  // descriptor must be the same. Otherwise the path was exchanged between the checks and the grant
  // would hold a folder that was not chosen.
  if (::fstat(root.get(), &handle) != 0 || ::lstat(path.c_str(), &again) != 0 || !RealDirectory(again) ||
      !S_ISDIR(handle.st_mode) || !sameCaseDirectory(resolved, again) || !sameCaseDirectory(resolved, handle)) {
    return caseFolderGrantError(kIdentityChanged, "所选目录在授权期间发生变化");
  }
  auto hex = RandomHex(32);
  if (!hex.ok()) return caseFolderGrantError(kGrantInvalid, "无法建立安全目录授权");
  auto grant = std::make_shared<caseFolderGrant>();
  grant->id = "case-folder-grant-" + *hex;
  grant->purpose = std::string(purpose);
  grant->path = path;
  grant->displayPath = display;
  grant->createdAt = Now();
  grant->expiresAt = grant->createdAt + kCaseFolderGrantLifetime;
  grant->identity = handle;
  grant->root = std::move(root);

  // Held until the grant is in the table, so closeCaseFolderGrants cannot clear the table between
  // the second account check and the insertion.
  std::shared_lock ops(opsMu_);
  auto second = Snapshot();
  // The generation is compared as well as the key, so a changed generation is refused even when
  // the account key is the same.
  if (!second.ok() || second->key != first->key || second->generation != first->generation) {
    return caseFolderGrantError(kGrantAccountChanged, "账号在目录选择期间发生变化");
  }
  grant->accountKey = first->key;
  grant->authGeneration = first->generation;
  std::lock_guard lock(mu_);
  // Room is made by dropping grants that are over, then the oldest tombstones. Live or leased
  // grants are never evicted for a new one; when they alone fill the table, the new grant is
  // refused.
  cleanupLocked(grant->createdAt);
  if (grants_.count(grant->id) != 0) return caseFolderGrantError(kGrantInvalid, "安全目录授权标识冲突，请重试");
  while (grants_.size() >= kMaxCaseFolderGrants && evictOldestTombstoneLocked()) {
  }
  if (grants_.size() >= kMaxCaseFolderGrants) return caseFolderGrantError(kGrantInvalid, "待处理目录授权过多，请稍后重试");
  grants_[grant->id] = grant;
  // The thread starts with the first grant that needs it and not after closing has begun. It first
  // has to wait for mu_, which is still held here, so it finds the new grant in the table.
  if (options_.expireByTimer && !expiryStopped_ && !expiryThread_.joinable()) {
    expiryThread_ = std::thread([this] { expiryLoop(); });
  }
  expiryWake_.notify_all();
  return grant;
}

Result<json::Value> CaseFolderGrants::PickCaseParentFolderGrant() {
  CaseFolderGrantPtr grant = VUSK_TRY(issueCaseFolderGrant(kCreateCaseParent));
  if (!grant) return json::Value();
  return json::Value{{"grantId", grant->id},
                     {"displayPath", grant->displayPath},
                     {"expiresAt", formatCaseFolderGrantTime(grant->expiresAt)},
                     {"purpose", grant->purpose}};
}

Result<json::Value> CaseFolderGrants::PickExistingCaseFolderGrant() {
  CaseFolderGrantPtr grant = VUSK_TRY(issueCaseFolderGrant(kClaimExistingCase));
  if (!grant) return json::Value();
  return json::Value{{"grantId", grant->id},
                     {"displayPath", grant->displayPath},
                     {"suggestedName", safeCaseFolderSuggestedName(grant->displayPath)},
                     {"expiresAt", formatCaseFolderGrantTime(grant->expiresAt)},
                     {"purpose", grant->purpose}};
}

// Needs mu_ held. A wrong purpose is refused without ending the grant, so a mistaken call does not
// spend it. Expiry, a changed account and a changed directory do end it, and the first of these
// found is the reason later calls get.
Status CaseFolderGrants::validateLocked(caseFolderGrant& grant, std::string_view purpose, Time now) {
  if (grant.id.empty() || grant.purpose != purpose) {
    return caseFolderGrantError(kGrantInvalid, "目录授权与当前操作不匹配");
  }
  if (!grant.terminal.empty()) return caseFolderGrantTerminalError(grant.terminal);
  // A grant in use cannot expire under its holder: the expiry waits for the lease to end.
  if (!grant.inUse && now >= grant.expiresAt) {
    terminateLocked(grant, kGrantExpired, now);
    return caseFolderGrantTerminalError(kGrantExpired);
  }
  auto snapshot = Snapshot();
  if (!snapshot.ok() || snapshot->key != grant.accountKey || snapshot->generation != grant.authGeneration) {
    terminateLocked(grant, kGrantAccountChanged, now);
    return caseFolderGrantTerminalError(kGrantAccountChanged);
  }
  // Descriptor and path are both compared with the recorded identity. If the folder is moved away
  // and another put in its place, the descriptor still matches but the path does not, and steps
  // that go by path would reach the wrong folder.
  struct stat handle {}, at_path {};
  if (!grant.root.valid() || ::fstat(grant.root.get(), &handle) != 0 || ::lstat(grant.path.c_str(), &at_path) != 0 ||
      !RealDirectory(at_path) || !S_ISDIR(handle.st_mode) || !sameCaseDirectory(handle, grant.identity) ||
      !sameCaseDirectory(at_path, grant.identity)) {
    terminateLocked(grant, kIdentityChanged, now);
    return caseFolderGrantTerminalError(kIdentityChanged);
  }
  return Ok();
}

// The first reason stays; later calls do not overwrite it. Descriptors of a leased grant remain
// open, because its holder may be working through them. finishCaseFolderGrant calls this again
// after clearing inUse, and that call closes them.
void CaseFolderGrants::terminateLocked(caseFolderGrant& grant, std::string_view code, Time at) {
  if (grant.terminal.empty()) {
    grant.terminal = std::string(code);
    grant.terminalAt = at;
  }
  if (!grant.inUse) {
    grant.root = UniqueFd();
    grant.derivedRoots.clear();
  }
}

// A grant leaves in two steps. With lifetime L, one made at t is ended by a clean-up at t+L and
// erased at t+2L at the earliest; in between, its use reports expiry instead of an unknown grant.
void CaseFolderGrants::cleanupLocked(Time now) {
  for (auto it = grants_.begin(); it != grants_.end();) {
    caseFolderGrant& g = *it->second;
    if (!g.inUse && g.terminal.empty() && g.expiresAt <= now) terminateLocked(g, kGrantExpired, now);
    if (!g.inUse && !g.terminal.empty() && g.terminalAt && *g.terminalAt + kCaseFolderGrantLifetime <= now) {
      it = grants_.erase(it);
    } else {
      ++it;
    }
  }
}

bool CaseFolderGrants::evictOldestTombstoneLocked() {
  auto oldest = grants_.end();
  for (auto it = grants_.begin(); it != grants_.end(); ++it) {
    const caseFolderGrant& g = *it->second;
    // Only a grant that is ended, unheld and already without its descriptor qualifies.
    if (g.inUse || g.terminal.empty() || g.root.valid()) continue;
    const Time at = g.terminalAt.value_or(g.createdAt);
    if (oldest == grants_.end() || at < oldest->second->terminalAt.value_or(oldest->second->createdAt)) oldest = it;
  }
  if (oldest == grants_.end()) return false;
  grants_.erase(oldest);
  return true;
}

// On success opsMu_ stays locked shared after the return, and only finishCaseFolderGrant releases
// it. A caller that skips that call leaves the grant in use and blocks closeCaseFolderGrants.
Result<CaseFolderGrantPtr> CaseFolderGrants::caseFolderGrantByID(std::string_view id, std::string_view purpose) {
  const std::string trimmed(TrimSpace(id));
  if (trimmed.empty() || trimmed.size() > kMaxCaseFolderGrantIDBytes) {
    return caseFolderGrantError(kGrantInvalid, "目录授权标识无效");
  }
  opsMu_.lock_shared();
  std::unique_lock lock(mu_);
  auto it = grants_.find(trimmed);
  Status refused = Ok();
  if (it == grants_.end()) {
    refused = caseFolderGrantError(kGrantInvalid, "目录授权不存在");
  } else if (Status valid = validateLocked(*it->second, purpose, Now()); !valid.ok()) {
    // Validation comes before the in-use test, so an ended grant reports why it ended even while
    // its holder is still finishing.
    refused = valid;
  } else if (it->second->inUse) {
    refused = caseFolderGrantError(kGrantUsed, "目录授权正在使用");
  }
  if (!refused.ok()) {
    // A refused call has no lease to finish, so both locks are given back here.
    lock.unlock();
    opsMu_.unlock_shared();
    return std::move(refused).error();
  }
  it->second->inUse = true;
  it->second->operationLease = true;
  return it->second;
}

// An empty code hands a still valid grant back for another operation, for instance an inspection
// followed by a resolution. Any other code ends it for good, unless it has already ended for
// another reason.
void CaseFolderGrants::finishCaseFolderGrant(const CaseFolderGrantPtr& grant, std::string_view code) {
  if (!grant) return;
  bool leased;
  {
    std::lock_guard lock(mu_);
    auto it = grants_.find(grant->id);
    if (it != grants_.end() && it->second == grant) grant->inUse = false;
    if (!code.empty() && grant->terminal.empty()) {
      // inUse is cleared above, so this closes the descriptors at once.
      terminateLocked(*grant, code, Now());
    } else if (!grant->terminal.empty()) {
      // The grant was ended while leased. Its own code is passed again, which changes no reason
      // and only releases the descriptors kept for the holder.
      grant->inUse = false;
      terminateLocked(*grant, grant->terminal, Now());
    }
    // Reading and clearing the flag in one step under mu_ makes a second finish of the same lease
    // harmless: it finds false and does not unlock opsMu_ again.
    leased = std::exchange(grant->operationLease, false);
  }
  expiryWake_.notify_all();  // a released grant may already be due
  if (leased) opsMu_.unlock_shared();
}

// For the holder of a lease, before and after steps that cannot be undone. The table must still
// hold this very object, not just the same id. A failure ends the grant, but its descriptors stay
// open until the finish.
Status CaseFolderGrants::revalidateCaseFolderGrant(const CaseFolderGrantPtr& grant) {
  if (!grant) return caseFolderGrantError(kGrantInvalid, "目录授权无效");
  std::lock_guard lock(mu_);
  auto it = grants_.find(grant->id);
  if (it == grants_.end() || it->second != grant) return caseFolderGrantError(kGrantInvalid, "目录授权不存在");
  return validateLocked(*grant, grant->purpose, Now());
}

// Keeps a directory opened below the grant alive with it; these handles are closed together with
// the grant's root. The grant is validated first, so nothing is attached to one that has ended or
// whose folder has changed.
Status CaseFolderGrants::attachCaseFolderGrantRoot(const CaseFolderGrantPtr& grant, UniqueFd handle) {
  if (!grant || !handle.valid()) return caseFolderGrantError(kGrantInvalid, "派生目录句柄无效");
  std::lock_guard lock(mu_);
  auto it = grants_.find(grant->id);
  if (it == grants_.end() || it->second != grant) return caseFolderGrantError(kGrantInvalid, "目录授权不存在");
  VUSK_TRY(validateLocked(*grant, grant->purpose, Now()));
  grant->derivedRoots.push_back(std::move(handle));
  return Ok();
}

// Cancelling marks the grant as used, so a later use or a second cancel gets that reason. A leased
// grant cannot be cancelled, as its operation may be half done.
Status CaseFolderGrants::CancelCaseFolderGrant(std::string_view id) {
  const std::string trimmed(TrimSpace(id));
  if (trimmed.empty() || trimmed.size() > kMaxCaseFolderGrantIDBytes) {
    return caseFolderGrantError(kGrantInvalid, "目录授权标识无效");
  }
  std::shared_lock ops(opsMu_);
  std::lock_guard lock(mu_);
  auto it = grants_.find(trimmed);
  if (it == grants_.end()) return caseFolderGrantError(kGrantInvalid, "目录授权不存在");
  if (it->second->inUse) return caseFolderGrantError(kGrantUsed, "目录授权正在使用");
  VUSK_TRY(validateLocked(*it->second, it->second->purpose, Now()));
  terminateLocked(*it->second, kGrantUsed, Now());
  return Ok();
}

Status CaseFolderGrants::authorizeCaseFolderGrantOwnership(const CaseFolderGrantPtr& grant,
                                                           std::optional<std::string> expected_case_id) {
  if (!grant) return caseFolderGrantError(kGrantInvalid, "目录授权无效");
  const bool claim = grant->purpose == kClaimExistingCase;
  // Only a claim of an existing folder is checked against the creation journal.
  if (claim && options_.creationJournalCheck) VUSK_TRY(options_.creationJournalCheck(*grant));
  auto registry = loadProjectsFileStrict();
  if (!registry.ok()) return caseFolderGrantError(kGrantInvalid, "本机案件登记不可安全读取");
  int registrations = 0;
  for (const desktopProject& p : registry->projects) {
    const std::string compared = ComparisonPath(p.root);
    const std::string owner(TrimSpace(p.ownerAccountKey));
    // Another account's case at or above the folder refuses both purposes; one inside it refuses
    // only a claim, since a parent folder may hold cases of several accounts. With a foreign case
    // at /data/A, /data may be picked as a parent but not claimed, and /data/A/sub may be neither.
    // Entries without an owner do not conflict.
    if (!owner.empty() && owner != grant->accountKey &&
        (caseFolderPathContains(compared, grant->path) || (claim && caseFolderPathContains(grant->path, compared)))) {
      return caseFolderGrantError(kOwnerConflict, "所选目录与其他账号的本机案件重叠");
    }
    if (compared != grant->path) continue;
    auto pinned = pinCaseMaterialRoot(p.root);
    if (!pinned.ok()) {
      // An entry registered under exactly this path must be verifiable. One that only leads here
      // through a link is skipped when it cannot be pinned.
      if (normalizeProjectRoot(p.root) == grant->path) {
        return caseFolderGrantError(kIdentityChanged, "已登记案件目录身份不可核验");
      }
      continue;
    }
    if (sameCaseDirectory(pinned->identity(), grant->identity)) ++registrations;
  }
  // No registration or one is fine. Two entries for the same directory would leave open which case
  // it belongs to.
  if (registrations > 1) return caseFolderGrantError(kOwnerConflict, "本机案件目录存在冲突登记");
  if (expected_case_id) {
    int matches = 0;
    for (const desktopProject& p : registry->projects) {
      if (TrimSpace(p.caseId) != *expected_case_id) continue;
      const std::string owner(TrimSpace(p.ownerAccountKey));
      if (!owner.empty() && owner != grant->accountKey) {
        return caseFolderGrantError(kOwnerConflict, "原登记案件属于其他账号");
      }
      ++matches;
    }
    // Exactly one entry may carry the expected id: none means the case was removed since the
    // inspection, several that the id no longer identifies it.
    if (matches != 1) return caseFolderGrantError(kIdentityChanged, "原案件登记已变化");
  }
  return Ok();
}

// Tests the folder about to be made, not its parent, and in both directions. With a foreign case
// at /data/A, the target /data/B passes, while /data/A and /data/A/x are refused. An unreadable
// registry refuses too, because ownership cannot then be ruled out.
Status CaseFolderGrants::authorizeCaseFolderGrantCreateTarget(const CaseFolderGrantPtr& grant,
                                                              std::string_view target) {
  if (!grant || grant->purpose != kCreateCaseParent) return caseFolderGrantError(kGrantInvalid, "新案件目录授权无效");
  const std::string cleaned = fileutil::CleanPath(target);
  auto registry = loadProjectsFileStrict();
  if (!registry.ok()) return caseFolderGrantError(kGrantInvalid, "本机案件登记不可安全读取");
  for (const desktopProject& p : registry->projects) {
    const std::string owner(TrimSpace(p.ownerAccountKey));
    if (owner.empty() || owner == grant->accountKey) continue;
    const std::string compared = ComparisonPath(p.root);
    if (caseFolderPathContains(compared, cleaned) || caseFolderPathContains(cleaned, compared)) {
      return caseFolderGrantError(kOwnerConflict, "新案件目录与其他账号的本机案件重叠");
    }
  }
  return Ok();
}

Status CaseFolderGrants::rememberCaseFolderGrantInspection(const CaseFolderGrantPtr& grant, std::string_view name,
                                                           std::string_view status, std::string_view fingerprint,
                                                           std::string_view expected_case_id) {
  if (!grant || status != "duplicate" || fingerprint.empty()) {
    return caseFolderGrantError(kGrantInvalid, "案件身份检查结果无效");
  }
  std::lock_guard lock(mu_);
  auto it = grants_.find(grant->id);
  if (it == grants_.end() || it->second != grant || !grant->terminal.empty()) {
    return caseFolderGrantError(kGrantInvalid, "目录授权已失效");
  }
  // The first inspection fixes what the user will confirm. Repeating it with the same three values
  // succeeds; a different value is refused and the stored ones stay. The name must arrive trimmed,
  // because the resolution compares a trimmed name with it.
  if (grant->fingerprint.empty() || (grant->fingerprint == fingerprint && grant->expectedCaseID == expected_case_id &&
                                     grant->inspectionName == name)) {
    grant->fingerprint = std::string(fingerprint);
    grant->expectedCaseID = std::string(expected_case_id);
    grant->inspectionName = std::string(name);
    return Ok();
  }
  return caseFolderGrantError(kIdentityChanged, "案件身份检查结果已变化");
}

Status CaseFolderGrants::validateCaseFolderGrantResolution(const CaseFolderGrantPtr& grant, std::string_view name,
                                                           std::string_view fingerprint,
                                                           std::string_view expected_case_id) {
  std::lock_guard lock(mu_);
  auto it = grant ? grants_.find(grant->id) : grants_.end();
  // An empty stored fingerprint means no inspection was recorded, so a conflict cannot be resolved
  // unseen. This checks agreement only; whether the grant is still live is for
  // revalidateCaseFolderGrant.
  if (it == grants_.end() || it->second != grant || grant->fingerprint.empty() ||
      TrimSpace(name) != grant->inspectionName || fingerprint != grant->fingerprint ||
      expected_case_id != grant->expectedCaseID) {
    return caseFolderGrantError(kIdentityChanged, "案件身份确认与原检查不一致");
  }
  return Ok();
}

// Reaches leased grants as well: their holders are refused at the next revalidation and keep their
// descriptors until they finish. Grants that had already ended keep their earlier reason.
void CaseFolderGrants::invalidateCaseFolderGrants(std::string_view code) {
  std::lock_guard lock(mu_);
  const Time now = Now();
  for (auto& [id, grant] : grants_) terminateLocked(*grant, code, now);
}

// The order matters. The stop flag is set under mu_ so that the thread cannot miss it, and mu_ is
// released before the join because the thread needs it to leave its loop. The exclusive lock then
// waits for the leases to finish, so the caller must not hold one itself.
void CaseFolderGrants::closeCaseFolderGrants() {
  {
    std::lock_guard lock(mu_);
    expiryStopped_ = true;
  }
  expiryWake_.notify_all();
  if (expiryThread_.joinable() && expiryThread_.get_id() != std::this_thread::get_id()) expiryThread_.join();
  std::unique_lock ops(opsMu_);
  std::lock_guard lock(mu_);
  grants_.clear();
}

// The clean-up of an issue, run when the next unused grant falls due. Only grants nobody holds
// are ended, as at an issue, so this needs no more than the table's lock. The grant clock may be
// replaced and jump, so the thread looks again at least once a second while a grant is live.
void CaseFolderGrants::expiryLoop() {
  std::unique_lock lock(mu_);
  while (!expiryStopped_) {
    const Time now = Now();
    cleanupLocked(now);
    std::optional<Time> next;
    for (const auto& [id, g] : grants_) {
      if (!g->inUse && g->terminal.empty() && (!next || g->expiresAt < *next)) next = g->expiresAt;
    }
    // With no unused live grant there is nothing to time, so the thread sleeps until an issue, a
    // finish or the close wakes it. Tombstones do not keep it awake; a later clean-up erases them.
    if (!next) {
      expiryWake_.wait(lock);
      continue;
    }
    const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now);
    // Less than a millisecond left is cut to 0 and raised to 1, which avoids a busy loop; 90
    // seconds left is lowered to one second.
    expiryWake_.wait_for(lock, std::clamp(due, std::chrono::milliseconds(1), std::chrono::milliseconds(1000)));
  }
}

size_t CaseFolderGrants::sizeForTesting() {
  std::lock_guard lock(mu_);
  return grants_.size();
}

}  // namespace vusk::desktop

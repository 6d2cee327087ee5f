/*
 * Opens one account's folder and reads or replaces the files in it, working on directory
 * descriptors instead of full paths. openMarketingStore captures the account, walks from "/" to
 * the base folder one component at a time, then steps into accounts and the scope folder, and
 * records handles, paths and account in the store. Reads and writes first run
 * verifyMarketingStore, which compares all of that with the present state, and run it again before
 * reporting success. The revision counter is a small JSON file built on the same read and write.
 */
#include "desktop/marketing/marketing_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kSignInAgain = "请重新登录Halvane后再使用品牌与案源经营";
constexpr std::string_view kAccountChanged = "品牌与案源经营账号已变化，请重试";
// These are looked for directly in the base folder, above accounts; finding one sets
// legacyPending.
constexpr std::string_view kLegacyNames[] = {"positioning.md", "positioning-draft.md", "strategy.md", "flywheel.md",
                                             "goals.md", "plan.md", "ledger.md", "assets", "session-topics.json"};

Error Fail(std::string_view text) { return Error::New(std::string(text)); }

// Wording for PinnedStep, so the walk to the base folder and the steps below it share one routine
// but report different errors.
struct Messages {
  std::string_view create, unsafe, unavailable, changed;
};
constexpr Messages kWalk = {"创建品牌与案源经营数据目录失败", "品牌与案源经营数据目录存在不安全链接或非目录节点",
                            "品牌与案源经营数据目录不可用", "品牌与案源经营数据目录在打开期间已变化"};
constexpr Messages kChild = {"创建经营账号目录失败", "经营账号目录存在不安全链接或非目录节点", "经营账号目录不可用",
                             "经营账号目录在打开期间已变化"};

// Inode numbers are unique only within one file system, so the device must match too.
bool SameNode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One folder below `parent`: made when missing, never a link, and the opened handle the very folder looked at.
Result<fileutil::UniqueFd> PinnedStep(int parent, const std::string& name, mode_t mode, const Messages& m) {
  struct stat before {};
  if (::fstatat(parent, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing name leads to creation; another lookup error is refused.
    if (errno != ENOENT) return Fail(m.unsafe);
    // EEXIST is accepted because another process may have made the folder since the lookup. The
    // second lookup then decides what is really there.
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return Fail(m.create);
    if (::fstatat(parent, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return Fail(m.unsafe);
  }
  if (!S_ISDIR(before.st_mode)) return Fail(m.unsafe);
  // O_NOFOLLOW and O_DIRECTORY make the open fail if the name became a link or a file after the
  // check above.
  fileutil::UniqueFd child(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child.valid()) return Fail(m.unavailable);
  struct stat self {}, again {};
  // The node seen first must equal both the opened one and the one the name leads to now, so a
  // swap before or after the open is noticed.
  if (::fstat(child.get(), &self) != 0 || ::fstatat(parent, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISLNK(again.st_mode) || !SameNode(before, self) || !SameNode(before, again)) {
    return Fail(m.changed);
  }
  return child;
}

Result<fileutil::UniqueFd> OpenOrCreatePinnedDir(std::string_view raw) {
  const std::string path = fileutil::CleanPath(TrimSpace(raw));
  if (TrimSpace(raw).empty() || path.empty() || path[0] != '/') return Fail("无法定位品牌与案源经营数据目录");
  fileutil::UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return Fail(kWalk.unavailable);
  // For "/a/b" the parts are "a" (start 1, end 2) and "b" (start 3, end 4), and start 5 ends the
  // loop. For "/" the loop never runs and the root handle is returned.
  for (size_t start = 1; start < path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // The parent handle is needed until the step returns; only then does the child's replace it.
    current = VUSK_TRY(PinnedStep(current.get(), part, 0700, kWalk));
  }
  return current;
}

// The name must be a single component, since a slash or ".." would let the lookup leave `parent`.
Result<fileutil::UniqueFd> OpenOrCreatePinnedChild(int parent, const std::string& name, mode_t mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return Fail("经营数据目录名无效");
  return PinnedStep(parent, name, mode, kChild);
}

// An open handle stays on its folder even when that folder is renamed or replaced, so the path is
// looked up afresh and must still lead to the same node.
Status VerifyPinned(const std::string& path, int handle) {
  struct stat named {}, held {};
  if (::lstat(path.c_str(), &named) != 0 || S_ISLNK(named.st_mode) || !S_ISDIR(named.st_mode) ||
      ::fstat(handle, &held) != 0 || !SameNode(named, held)) {
    return Fail("品牌与案源经营账号目录已变化");
  }
  return Ok();
}

struct Account {
  std::string scope, key;
  uint64_t generation = 0;
};

// Snapshot and scope come from separate calls. Taking the snapshot again afterwards and requiring
// the same key and generation shows that the scope read in between belongs to it.
Result<Account> CaptureAccount(const AuthSession& session) {
  auto first = session.authenticatedAccountStorageSnapshot();
  if (!first.ok()) return Fail(kSignInAgain);
  auto scope = session.authenticatedAccountScope();
  // The key must be "acct_" followed by the hash of the scope, which ties the storage key to the
  // folder name derived from the same scope.
  if (!scope.ok() || first->key != "acct_" + marketingAccountScopeID(*scope)) return Fail(kAccountChanged);
  auto second = session.authenticatedAccountStorageSnapshot();
  if (!second.ok() || second->key != first->key || second->generation != first->generation) return Fail(kAccountChanged);
  return Account{.scope = *scope, .key = first->key, .generation = first->generation};
}

Status RevalidateAccount(const MarketingStore& store) {
  // A default-constructed store has no session and no account, and fails here before the pointer
  // is used.
  if (store.session == nullptr || store.accountKey.empty() || store.accountScope.empty()) return Fail(kAccountChanged);
  auto account = CaptureAccount(*store.session);
  if (!account.ok() || account->key != store.accountKey || account->generation != store.authGeneration ||
      account->scope != store.accountScope) {
    return Fail(kAccountChanged);
  }
  return Ok();
}

// Stops at the first name present. A link found before that is an error, which makes
// openMarketingStore fail rather than report pending data.
Result<bool> HasLegacyData(int base) {
  for (std::string_view name : kLegacyNames) {
    struct stat st {};
    if (::fstatat(base, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail("旧经营数据状态不可读");
    }
    if (S_ISLNK(st.st_mode)) return Fail("旧经营数据包含不安全链接");
    return true;
  }
  return false;
}

bool OwnBaseName(std::string_view name) {
  // Names are later passed as C strings, which end at the first NUL, so an embedded one would make
  // the system open a different name than the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string Base36(uint64_t v) {
  std::string out;
  // The loop body runs at least once, so 0 gives "0"; 36 puts down "0", then "1" in front, giving
  // "10".
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

Status WriteAll(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the loop resumes at `done`. A return of zero counts
  // as failure, as retrying it could loop forever.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("写入经营数据失败");
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

std::string marketingAccountScopeID(std::string_view scope) { return Sha256Hex(scope); }

std::string resolveExistingMarketingPath(std::string_view raw) {
  const std::string cleaned = fileutil::CleanPath(raw);
  std::string current = cleaned;
  std::vector<std::string> tail;  // nearest to the top last
  struct stat st {};
  // realpath needs the whole path to exist, so missing names are moved to `tail` until something
  // is found. With only /a present and linked to /x, "/a/b/c" leaves c and b in the tail and
  // becomes "/x/b/c".
  while (::lstat(current.c_str(), &st) != 0) {
    const std::string parent = fileutil::Dir(current);
    if (parent == current) return cleaned;
    tail.push_back(fileutil::Base(current));
    current = parent;
  }
  char* resolved = ::realpath(current.c_str(), nullptr);
  // A dangling link passes lstat but fails here. The unresolved path is returned, and the pinned
  // walk then refuses the link.
  if (resolved == nullptr) return cleaned;
  std::string out(resolved);
  std::free(resolved);
  // The tail was filled from the deepest name upwards, so it is read backwards. The slash test
  // avoids "//" when the resolved prefix is the root.
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) out += (out.ends_with('/') ? "" : "/") + *it;
  return out;
}

std::string marketingBaseDir() {
  const char* brimlow = std::getenv("BRIMLOW_HOME");
  if (brimlow != nullptr && !TrimSpace(brimlow).empty()) {
    const std::string home(TrimSpace(brimlow));
    if (home[0] != '/') return home + "/marketing";  // refused by the pinned walk
    // Links are resolved beforehand because the pinned walk rejects one at any step, even in a
    // home folder normally reached through a link.
    return resolveExistingMarketingPath(home) + "/marketing";
  }
  const char* home = std::getenv("HOME");
  // The empty result is turned into an error by OpenOrCreatePinnedDir.
  if (home == nullptr || TrimSpace(home).empty()) return "";
  return resolveExistingMarketingPath(home) + "/.vusk/marketing";
}

std::string marketingDataLocator(std::string_view scope_id) {
  const char* brimlow = std::getenv("BRIMLOW_HOME");
  // Uses the same blank test as marketingBaseDir, so the text shown and the folder used follow the
  // same variable.
  const std::string head = brimlow != nullptr && !TrimSpace(brimlow).empty() ? "${BRIMLOW_HOME}" : "~/.vusk";
  return head + "/marketing/accounts/" + std::string(scope_id);
}

Status verifyMarketingStore(const MarketingStore& store) {
  if (!store.baseRoot.valid() || !store.accountsRoot.valid() || !store.root.valid()) {
    return Fail("品牌与案源经营账号目录不可用");
  }
  VUSK_TRY(RevalidateAccount(store));
  VUSK_TRY(VerifyPinned(store.basePath, store.baseRoot.get()));
  VUSK_TRY(VerifyPinned(store.basePath + "/accounts", store.accountsRoot.get()));
  return VerifyPinned(store.dirPath, store.root.get());
}

Result<MarketingStore> openMarketingStore(const AuthSession& session) {
  const Account account = VUSK_TRY(CaptureAccount(session));
  MarketingStore store;
  store.basePath = std::string(TrimSpace(marketingBaseDir()));
  store.baseRoot = VUSK_TRY(OpenOrCreatePinnedDir(store.basePath));
  // The walk cleaned its own copy of the path; cleaning the stored one keeps later path checks on
  // the folder that was opened.
  store.basePath = fileutil::CleanPath(store.basePath);
  store.legacyPending = VUSK_TRY(HasLegacyData(store.baseRoot.get()));
  store.accountsRoot = VUSK_TRY(OpenOrCreatePinnedChild(store.baseRoot.get(), "accounts", 0700));
  store.scopeID = marketingAccountScopeID(account.scope);
  store.root = VUSK_TRY(OpenOrCreatePinnedChild(store.accountsRoot.get(), store.scopeID, 0700));
  store.dirPath = store.basePath + "/accounts/" + store.scopeID;
  store.accountKey = account.key;
  store.accountScope = account.scope;
  store.authGeneration = account.generation;
  // Only a pointer is kept, so the session must outlive the store.
  store.session = &session;
  // The sign-in or a folder may have changed during the steps above, so the finished store is
  // checked once before it is handed out.
  VUSK_TRY(verifyMarketingStore(store));
  return store;
}

Result<std::pair<std::string, bool>> readMarketingFile(const MarketingStore& store, std::string_view raw_name, size_t limit) {
  if (!OwnBaseName(raw_name)) return Fail("经营数据文件名无效");
  const std::string name(raw_name);
  VUSK_TRY(verifyMarketingStore(store));
  struct stat before {};
  // Errors other than ENOENT leave `before` zeroed, and its mode then fails the regular-file test
  // below.
  if (::fstatat(store.root.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    // Absence is reported only if the folder is still the right one; otherwise a swapped folder
    // would look like a file never written.
    VUSK_TRY(verifyMarketingStore(store));
    return std::pair<std::string, bool>{"", false};
  }
  if (!S_ISREG(before.st_mode)) return Fail("经营数据 " + name + " 不是安全普通文件");
  // O_NONBLOCK keeps the open from hanging if a FIFO took the name after the check; the fstat
  // below then rejects it.
  fileutil::UniqueFd file(::openat(store.root.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return Fail("读取经营数据 " + name + " 失败");
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !SameNode(before, opened)) {
    return Fail("经营数据 " + name + " 在读取期间已变化");
  }
  if (opened.st_size < 0 || static_cast<uint64_t>(opened.st_size) > limit) return Fail("经营数据 " + name + " 超出安全大小限制");
  std::string bytes;
  char chunk[1 << 16];
  while (true) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("读取经营数据 " + name + " 失败");
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    // The file may grow after its size was checked, so the limit is applied again to the bytes
    // actually read.
    if (bytes.size() > limit) return Fail("读取经营数据 " + name + " 失败");
  }
  VUSK_TRY(verifyMarketingStore(store));
  return std::pair<std::string, bool>{std::move(bytes), true};
}

// Bytes go to a temporary file in the same folder, are flushed, and then renamed over the target,
// so a reader sees the old content or the new, never a mixture.
Status writeMarketingFileAtomic(const MarketingStore& store, std::string_view raw_name, std::string_view bytes) {
  if (!OwnBaseName(raw_name)) return Fail("经营数据文件名无效");
  const std::string name(raw_name);
  const size_t limit = name == kMarketingJournalFile ? kMarketingJournalLimit : kMarketingFileLimit;
  if (bytes.size() > limit) return Fail("经营数据超出安全大小限制");
  VUSK_TRY(verifyMarketingStore(store));
  struct stat st {};
  if (::fstatat(store.root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail("检查经营数据 " + name + " 失败");
  } else if (!S_ISREG(st.st_mode)) {
    return Fail("经营数据 " + name + " 不是安全普通文件");
  }
  const uint64_t stamp = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string tmp = ".marketing-" + Base36(stamp) + ".tmp";
  // O_EXCL turns a clash of temporary names into an error instead of writing into another call's
  // file.
  fileutil::UniqueFd out(::openat(store.root.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Fail("创建经营数据临时文件失败");
  // For failures up to and including the rename: closes and removes the temporary file, leaving
  // the target as it was.
  auto fail = [&](Status why) {
    out = fileutil::UniqueFd();
    ::unlinkat(store.root.get(), tmp.c_str(), 0);
    return why;
  };
  if (Status written = WriteAll(out.get(), bytes); !written.ok()) return fail(written);
  if (::fchmod(out.get(), 0600) != 0) return fail(Fail("设置经营数据权限失败"));
  // Flushed before the rename, so that after a crash the name does not lead to content that never
  // reached the disk.
  if (::fsync(out.get()) != 0) return fail(Fail("同步经营数据失败"));
  // release gives up ownership first, so the descriptor is not closed twice and an error from
  // close can be reported.
  if (::close(out.release()) != 0) return fail(Fail("关闭经营数据失败"));
  if (Status checked = verifyMarketingStore(store); !checked.ok()) return fail(checked);
  if (::renameat(store.root.get(), tmp.c_str(), store.root.get(), name.c_str()) != 0) return fail(Fail("替换经营数据失败"));
  // The rename is an entry in the folder, so the folder is flushed as well. An error from here on
  // means the new content is already in place.
  fileutil::UniqueFd dir(::openat(store.root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) return Fail("同步经营数据目录失败");
  return verifyMarketingStore(store);
}

Result<int64_t> readMarketingRevision(const MarketingStore& store) {
  const auto [text, present] = VUSK_TRY(readMarketingFile(store, "revision.json", kMarketingRevisionLimit));
  // A store never written to counts as revision 0, while a damaged file is an error and not a
  // restart from 0.
  if (!present) return int64_t{0};
  auto parsed = json::ParseStrict(text, kMarketingRevisionLimit);
  // Exactly two keys are accepted: {"version":1,"revision":7} gives 7, and an additional key makes
  // the file count as damaged.
  if (!parsed.ok() || !parsed->is_object() || parsed->size() != 2 || !parsed->contains("version") ||
      !parsed->contains("revision") || (*parsed)["version"] != 1 || !(*parsed)["revision"].is_number_integer() ||
      (*parsed)["revision"].get<int64_t>() < 0) {
    return Fail("经营数据修订信息损坏");
  }
  return (*parsed)["revision"].get<int64_t>();
}

Status writeMarketingRevision(const MarketingStore& store, int64_t revision) {
  // Negative values are refused here because readMarketingRevision would reject the file
  // afterwards.
  if (revision < 0) return Fail("经营数据修订信息无效");
  return writeMarketingFileAtomic(store, "revision.json",
                                  R"({"version":1,"revision":)" + std::to_string(revision) + "}");
}

}  // namespace vusk::desktop

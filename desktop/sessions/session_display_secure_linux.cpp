// The Linux half of the display store. Every folder is reached from `/` one component at a time
// without following links; every object is checked for type, owner (the effective user), exact
// permission bits, one link, the session folder's device and the absence of a POSIX access
// list. The account folder's handle and its lock file stay open while a store is open and are
// checked again whenever the lock is taken and around every replacement.
//
// No check of the volume's access-list support is made: the extended attribute that carries a
// list answers "no data" when there is none and "not supported" where lists cannot exist, and
// both mean no list. Durability is fsync of the file and of its folder; a power loss is not
// proven survivable.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "desktop/sessions/session_display_secure.h"
#include "internal/base/random.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

// Null by default, so seed making runs straight through. When set, it is called once the first 16
// bytes of a new seed are written and before the last 16, which lets a child process stop exactly
// half way.
void (*sessionDisplaySeedWriteHook)() = nullptr;

namespace {

using fileutil::UniqueFd;
using Clock = std::chrono::steady_clock;

// O_NOFOLLOW covers only the last component of a path, which is why callers open one name at a
// time relative to a folder handle.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: a FIFO planted under a store name must not hang the open.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

Error Unsafe() { return displayError(kDisplayStorageUnsafe); }
Error Durability() { return displayError(kDisplayDurabilityUnavailable); }

// Retries only when a signal interrupts the call. On failure it returns a negative value and
// leaves errno as openat set it, and callers tell "missing" from "refused" by that errno.
int OpenAt(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<struct stat> Stat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Unsafe();
  return st;
}

// The effective user counts, not the real one, because new files are created under the effective
// id.
bool OwnedByUser(const struct stat& st) { return st.st_uid == ::geteuid(); }
// The mask keeps the set-id and sticky bits as well, so a folder with mode 02700 does not equal
// 0700 and is refused.
mode_t Perm(const struct stat& st) { return st.st_mode & 07777; }

// The session folder may be readable by others (0755), since the private folders lie below it.
// Group write is never accepted: 0770 matches neither value.
bool StoreRoot(const struct stat& st) {
  return S_ISDIR(st.st_mode) && OwnedByUser(st) && (Perm(st) == 0700 || Perm(st) == 0755);
}
bool PrivateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && OwnedByUser(st) && Perm(st) == 0700;
}
// `dir` supplies the expected device. The link count must be exactly one: a second hard link makes
// it 2, and a file that was deleted while still open has 0, so both are refused.
bool PrivateRegular(const struct stat& st, const struct stat& dir) {
  return S_ISREG(st.st_mode) && OwnedByUser(st) && Perm(st) == 0600 && st.st_nlink == 1 &&
         st.st_dev == dir.st_dev;
}
// An inode number is unique only within its device, so both have to match.
bool SameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// No POSIX access list on the object (and no default list on a folder).
Status RejectACL(int fd, bool directory) {
  for (const char* attr : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (!directory && std::string_view(attr).ends_with("default")) continue;
    // A zero size asks only for the length of the attribute. Any answer of 0 or more means that
    // the list exists, whatever it grants.
    const ssize_t n = ::fgetxattr(fd, attr, nullptr, 0);
    if (n >= 0) return Unsafe();
    // Any other errno means the question went unanswered, and that is reported as an unverified
    // platform rather than taken as "no list".
    if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
      return displayError(kDisplayPlatformUnverified);
    }
  }
  return Ok();
}

Status Fsync(int fd) {
  if (::fsync(fd) != 0) return Durability();
  return Ok();
}

// From `/`, one component at a time, never following a link.
Result<UniqueFd> OpenDirectoryNoFollow(const std::string& path) {
  if (path.empty() || path[0] != '/') return Unsafe();
  // The path is tidied as text before the walk: "/a/../b" becomes "/b", so "a" is never opened.
  const std::filesystem::path clean = std::filesystem::path(path).lexically_normal();
  UniqueFd dir(OpenAt(AT_FDCWD, "/", kDirFlags));
  if (!dir.valid()) return Unsafe();
  for (const auto& part : clean.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;  // the trailing separator of "a/b/"
    if (name == "." || name == "..") return Unsafe();
    UniqueFd next(OpenAt(dir.get(), name.c_str(), kDirFlags));
    if (!next.valid()) return Unsafe();
    // The next component is opened relative to this handle, so renaming a folder already passed
    // cannot redirect the rest of the walk.
    dir = std::move(next);
  }
  return dir;
}

// Fills `st` for the caller, who compares the device of everything below with it.
Result<UniqueFd> OpenRoot(const std::string& session_dir, struct stat& st) {
  UniqueFd root = VUSK_TRY(OpenDirectoryNoFollow(session_dir));
  st = VUSK_TRY(Stat(root.get()));
  if (!StoreRoot(st)) return Unsafe();
  // An access list and an unanswered list query both come out as unsafe here; the finer error is
  // dropped.
  if (!RejectACL(root.get(), true).ok()) return Unsafe();
  return root;
}

// A private folder inside `dirfd`, made when asked, on the reference folder's device.
Result<UniqueFd> OpenStoreDirectory(int dirfd, const std::string& name, bool create,
                                    const struct stat& ref) {
  UniqueFd fd(OpenAt(dirfd, name.c_str(), kDirFlags));
  if (!fd.valid() && errno == ENOENT && create) {
    // EEXIST means another process made the folder in between. That is fine, because the folder
    // opened next passes through the same checks whoever made it.
    if (::mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST) return Unsafe();
    // Flushes the containing folder, so the new name is on disk before anything is stored beneath
    // it.
    VUSK_TRY(Fsync(dirfd));
    fd = UniqueFd(OpenAt(dirfd, name.c_str(), kDirFlags));
  }
  // errno still belongs to the last openat, so no call that may change it can be put between that
  // open and this line.
  if (!fd.valid()) return errno == ENOENT ? displayError(kDisplayNotFound) : Unsafe();
  const struct stat st = VUSK_TRY(Stat(fd.get()));
  // A different device means that another file system is mounted on this name.
  if (!PrivateDirectory(st) || st.st_dev != ref.st_dev) return Unsafe();
  if (!RejectACL(fd.get(), true).ok()) return Unsafe();
  return fd;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing counts as failure too; looping on it might never end.
    if (n <= 0) return Durability();
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// At most `limit` bytes, and exactly the size that fstat gave.
Result<std::string> ReadExactly(int fd, size_t size, size_t limit) {
  // The spare byte reveals a file that is longer than allowed. With a limit of 32 the buffer holds
  // 33: a 33-byte file fills it and is refused, without reading any further.
  std::string out(limit + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unsafe();
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The second test catches a file that grew or shrank after its fstat: with 100 bytes announced
  // and 90 read, the result is refused rather than returned short.
  if (got > limit || got != size) return Unsafe();
  out.resize(got);
  return out;
}

// Size and limit are both fixed at 32, so a seed of 31 or 33 bytes is an error. Nothing here
// repairs or replaces it.
Result<std::array<uint8_t, 32>> ReadSeed(int storefd, const struct stat& store_st) {
  UniqueFd fd(OpenAt(storefd, std::string(kDisplaySeedFile).c_str(), kReadFlags));
  if (!fd.valid()) return Unsafe();
  const struct stat st = VUSK_TRY(Stat(fd.get()));
  if (!PrivateRegular(st, store_st) || !RejectACL(fd.get(), false).ok()) return Unsafe();
  const std::string bytes = VUSK_TRY(ReadExactly(fd.get(), 32, 32));
  std::array<uint8_t, 32> seed;
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

// Writes the 32 bytes to a file that has no name yet, then gives it the seed's name without
// ever replacing one: a process killed half way leaves no seed at all rather than a short one,
// and of two makers one wins and the other reads the winner's bytes.
Status MakeSeed(int storefd) {
  std::array<uint8_t, 32> seed;
  if (::getrandom(seed.data(), seed.size(), 0) != static_cast<ssize_t>(seed.size()))
    return Unsafe();
  const std::string_view bytes(reinterpret_cast<const char*>(seed.data()), seed.size());
  auto write_flushed = [&](int fd) -> Status {
    // The mode given at creation is cut down by the umask, while the readers demand exactly 0600,
    // so the mode is set again on the open file.
    if (::fchmod(fd, 0600) != 0) return Durability();
    VUSK_TRY(WriteAll(fd, bytes.substr(0, 16)));
    if (sessionDisplaySeedWriteHook) sessionDisplaySeedWriteHook();
    VUSK_TRY(WriteAll(fd, bytes.substr(16)));
    // The data is flushed before the file gets the seed's name, so the name never stands for bytes
    // that were not yet synced.
    return Fsync(fd);
  };
  const std::string seed_name(kDisplaySeedFile);
  // Any failure here, such as a file system without O_TMPFILE, leads to the named temporary below.
  UniqueFd anon(OpenAt(storefd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (anon.valid()) {
    VUSK_TRY(write_flushed(anon.get()));
    const std::string proc = "/proc/self/fd/" + std::to_string(anon.get());
    // The /proc entry is a symbolic link to the open file, and AT_SYMLINK_FOLLOW makes linkat link
    // the file itself. linkat fails with EEXIST rather than replace a name.
    int rc = ::linkat(AT_FDCWD, proc.c_str(), storefd, seed_name.c_str(), AT_SYMLINK_FOLLOW);
    // ENOENT is what a system without a mounted /proc gives; the second form names the file by its
    // descriptor alone.
    if (rc != 0 && errno == ENOENT)
      rc = ::linkat(anon.get(), "", storefd, seed_name.c_str(), AT_EMPTY_PATH);
    // EEXIST counts as success: another maker was first, and the unnamed file disappears when its
    // handle closes. The caller reads the seed back by name, so it gets the winner's bytes.
    if (rc != 0 && errno != EEXIST) return Unsafe();
    return Fsync(storefd);
  }
  // No unnamed files here: a named temporary renamed without replacing.
  const std::string tmp = seed_name + ".tmp." + VUSK_TRY(RandomHex(16));
  UniqueFd fd(
      OpenAt(storefd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Unsafe();
  Status written = write_flushed(fd.get());
  // The rename is tried only after a complete, flushed write. RENAME_NOREPLACE keeps a seed that
  // appeared meanwhile.
  if (written.ok() && ::syscall(SYS_renameat2, storefd, tmp.c_str(), storefd, seed_name.c_str(),
                                RENAME_NOREPLACE) == 0) {
    return Fsync(storefd);
  }
  // Saved before unlinkat can overwrite it. It is used only when the write succeeded, and then it
  // is the rename's error.
  const int err = errno;
  ::unlinkat(storefd, tmp.c_str(), 0);
  if (!written.ok()) return written;
  return err == EEXIST ? Ok() : Unsafe();
}

// Holds the three handles of an open store. `parent` is the account folder's stat taken at
// opening; later checks compare identity and device with it.
struct LinuxParent final : sessionDisplayPlatformParent {
  UniqueFd parentFD, lockFD, legacyRootFD;
  struct stat parent {};

  Status close() override {
    bool failed = false;
    for (UniqueFd* fd : {&lockFD, &parentFD, &legacyRootFD}) {
      // Releasing first leaves the member empty, so a second close() finds nothing to do and the
      // destructor cannot close the same number again. A failure does not stop the loop: the other
      // handles are still closed.
      const int raw = fd->release();
      if (raw >= 0 && ::close(raw) != 0) failed = true;
    }
    return failed ? Durability() : Ok();
  }

  SessionDisplayDurability durability() const override { return {true, true, true, false}; }

  // flock has no timeout of its own, so a non-blocking attempt is repeated every 10 ms. The
  // deadline is looked at only after a failed attempt: with 25 ms the tries fall at about 0, 10,
  // 20 and 30 ms. A timeout of zero or less gives one try.
  Status lock(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    while (::flock(lockFD.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return Unsafe();
      if (timeout.count() <= 0 || Clock::now() >= deadline)
        return displayError(kDisplayLockTimeout);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The lock file may have been replaced during the wait, and a lock on the old file would not
    // exclude those who lock the new one. On failure the lock is given back here, so a caller that
    // gets an error holds nothing.
    if (Status pinned = validatePinnedAuthority(); !pinned.ok()) {
      (void)unlock();
      return pinned;
    }
    return Ok();
  }

  Status unlock() override {
    if (::flock(lockFD.get(), LOCK_UN) != 0) return Unsafe();
    return Ok();
  }

  // The folder is still the one opened and the lock file still the one named.
  Status validatePinnedAuthority() {
    const struct stat now = VUSK_TRY(Stat(parentFD.get()));
    if (!PrivateDirectory(now) || !SameObject(now, parent)) return Unsafe();
    VUSK_TRY(RejectACL(parentFD.get(), true));
    const struct stat held = VUSK_TRY(Stat(lockFD.get()));
    // A lock file that was deleted has a link count of 0 and fails here. One that was only renamed
    // away still has one link and is caught by the lookup by name below.
    if (!PrivateRegular(held, now)) return Unsafe();
    VUSK_TRY(RejectACL(lockFD.get(), false));
    UniqueFd named(OpenAt(parentFD.get(), std::string(kDisplayLockFile).c_str(), kReadFlags));
    if (!named.valid()) return Unsafe();
    const struct stat st = VUSK_TRY(Stat(named.get()));
    if (!SameObject(st, held)) return Unsafe();
    return Ok();
  }

  // Takes an open descriptor, so the checks, the read and the recorded identity all concern one
  // object even if its name is changed meanwhile.
  Result<sessionDisplayFileState> readRegularFile(int fd, size_t limit) {
    const struct stat st = VUSK_TRY(Stat(fd));
    if (!PrivateRegular(st, parent) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit)
      return Unsafe();
    VUSK_TRY(RejectACL(fd, false));
    sessionDisplayFileState state;
    state.data = VUSK_TRY(ReadExactly(fd, static_cast<size_t>(st.st_size), limit));
    state.exists = true;
    state.identity.Device = st.st_dev;
    state.identity.Object = st.st_ino;
    state.identity.Size = st.st_size;
    // Seconds are widened to 64 bits before multiplying: 2 s and 5 ns become 2000000005.
    state.identity.ModifiedNS = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    state.identity.ChangedNS = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    SHA256(reinterpret_cast<const uint8_t*>(state.data.data()), state.data.size(),
           state.identity.ContentHash.data());
    return state;
  }

  Result<sessionDisplayFileState> readCurrent(size_t limit) override {
    UniqueFd fd(OpenAt(parentFD.get(), std::string(kDisplayFile).c_str(), kReadFlags));
    if (!fd.valid()) {
      // A missing file is a normal state, not an error, so a first write can pass it as the
      // content it expects to replace.
      if (errno == ENOENT) return sessionDisplayFileState{};
      return Unsafe();
    }
    return readRegularFile(fd.get(), limit);
  }

  // Looks for the file of the same name directly in the session folder. A missing file is "not
  // found"; every other refusal, including one over the limit, becomes the legacy error, so it
  // cannot be mistaken for trouble in the account's own store.
  Result<sessionDisplayFileState> readLegacy(size_t limit) override {
    if (!legacyRootFD.valid()) return displayError(kDisplayNotFound);
    auto st = Stat(legacyRootFD.get());
    // The handle was checked when the store was opened, but mode and access list may have changed
    // since.
    if (!st.ok() || !StoreRoot(*st) || !RejectACL(legacyRootFD.get(), true).ok()) {
      return displayError(kDisplayLegacyUnsafe);
    }
    UniqueFd fd(OpenAt(legacyRootFD.get(), std::string(kDisplayFile).c_str(), kReadFlags));
    if (!fd.valid()) return displayError(errno == ENOENT ? kDisplayNotFound : kDisplayLegacyUnsafe);
    auto state = readRegularFile(fd.get(), limit);
    if (!state.ok()) return displayError(kDisplayLegacyUnsafe);
    return state;
  }

  // Compare and replace: the new data goes in only if the file still matches `expected`. The lock
  // is not taken here, so excluding other writers is up to the caller. The steps are write aside,
  // flush, compare again, rename, flush the folder, read back.
  Status replaceCurrent(std::string_view data, const sessionDisplayFileState& expected) override {
    const sessionDisplayFileState before = VUSK_TRY(readCurrent(kDisplayMaxFileBytes));
    if (!sameDisplayFileState(before, expected)) return displayError(kDisplayStale);
    std::string tmp;
    UniqueFd fd;
    // Only a name collision is retried, with a fresh random name; any other failure ends the loop
    // at once.
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
      auto hex = RandomHex(16);
      if (!hex.ok()) return Unsafe();
      tmp = std::string(kDisplayTempPrefix) + *hex;
      fd = UniqueFd(OpenAt(parentFD.get(), tmp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid() && errno != EEXIST) return Unsafe();
    }
    if (!fd.valid()) return Unsafe();
    bool renamed = false;
    // Declared after `tmp`, so it is destroyed first and its references stay valid. It removes the
    // temporary on every early return before the rename.
    struct RemoveTemp {
      int dir;
      const std::string& name;
      const bool& renamed;
      ~RemoveTemp() {
        if (!renamed) ::unlinkat(dir, name.c_str(), 0);
      }
    } remove_temp{parentFD.get(), tmp, renamed};
    if (::fchmod(fd.get(), 0600) != 0) return Durability();
    VUSK_TRY(WriteAll(fd.get(), data));
    // Must come before the rename; otherwise a crash could leave the final name on a file whose
    // data never reached the disk.
    VUSK_TRY(Fsync(fd.get()));
    const struct stat temp_st = VUSK_TRY(Stat(fd.get()));
    if (!PrivateRegular(temp_st, parent)) return Unsafe();
    VUSK_TRY(RejectACL(fd.get(), false));
    // Writing and flushing take time, so the comparison is repeated just before the rename to
    // catch a change made meanwhile.
    const sessionDisplayFileState again = VUSK_TRY(readCurrent(kDisplayMaxFileBytes));
    if (!sameDisplayFileState(again, expected)) return displayError(kDisplayStale);
    VUSK_TRY(validatePinnedAuthority());
    if (::renameat(parentFD.get(), tmp.c_str(), parentFD.get(),
                   std::string(kDisplayFile).c_str()) != 0) {
      return Durability();
    }
    // From here on the new content is in place, so an error returned below does not mean that the
    // old content is still there.
    renamed = true;
    VUSK_TRY(Fsync(parentFD.get()));
    VUSK_TRY(validatePinnedAuthority());
    auto after = readCurrent(kDisplayMaxFileBytes);
    std::array<uint8_t, 32> want;
    SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), want.data());
    // A rename keeps the inode, so the file now under the name must be the temporary itself, with
    // the hash of `data`. Anything else means the replacement did not hold.
    if (!after.ok() || !after->exists || after->identity.Device != temp_st.st_dev ||
        after->identity.Object != temp_st.st_ino || after->identity.ContentHash != want) {
      return Durability();
    }
    return Ok();
  }
};

}  // namespace

// Makes the store folder and the seed when missing. The seed is read back from disk even by the
// process that made it, so all callers return what the named file holds.
Result<std::array<uint8_t, 32>> sessionDisplayAccountStoreSeed(const std::string& session_dir) {
  struct stat root_st;
  UniqueFd root = VUSK_TRY(OpenRoot(session_dir, root_st));
  UniqueFd store =
      VUSK_TRY(OpenStoreDirectory(root.get(), std::string(kDisplayStoreDir), true, root_st));
  const struct stat store_st = VUSK_TRY(Stat(store.get()));
  const std::string seed_name(kDisplaySeedFile);
  UniqueFd probe(OpenAt(store.get(), seed_name.c_str(), kReadFlags));
  if (!probe.valid()) {
    // Only a missing name leads to making a seed. A link or an unreadable file under that name is
    // an error, so an existing seed is not replaced.
    if (errno != ENOENT) return Unsafe();
    VUSK_TRY(MakeSeed(store.get()));
  }
  probe = UniqueFd();
  auto seed = ReadSeed(store.get(), store_st);
  // A seed another process is still writing (an older writer wrote in place) gets a moment.
  for (int retry = 0; !seed.ok() && retry < 20; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seed = ReadSeed(store.get(), store_st);
  }
  if (!seed.ok()) return Unsafe();
  return seed;
}

// Opens session folder, store folder and account folder in turn, then the lock file, and hands the
// handles over only when every check has passed. With `create` false nothing is made, and a
// missing piece is reported as not found.
Result<std::unique_ptr<sessionDisplayPlatformParent>> openSessionDisplayStorePlatform(
    const std::string& session_dir, const std::string& account_dir, bool create) {
  struct stat root_st;
  UniqueFd root = VUSK_TRY(OpenRoot(session_dir, root_st));
  UniqueFd account;
  {
    UniqueFd store =
        VUSK_TRY(OpenStoreDirectory(root.get(), std::string(kDisplayStoreDir), create, root_st));
    // The device is compared with the session folder's, not the store folder's, so one device
    // holds for the whole chain.
    account = VUSK_TRY(OpenStoreDirectory(store.get(), account_dir, create, root_st));
  }
  auto parent = std::make_unique<LinuxParent>();
  parent->parent = VUSK_TRY(Stat(account.get()));
  if (!PrivateDirectory(parent->parent)) return Unsafe();
  VUSK_TRY(RejectACL(account.get(), true));
  const std::string lock_name(kDisplayLockFile);
  bool made = false;
  // First tried without creating, so that `made` is set only when this call created the file and
  // has to flush it.
  UniqueFd lock(
      OpenAt(account.get(), lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!lock.valid() && errno == ENOENT && create) {
    lock = UniqueFd(OpenAt(account.get(), lock_name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.valid()) {
      made = true;
      if (::fchmod(lock.get(), 0600) != 0) return Unsafe();
    } else if (errno == EEXIST) {
      lock = UniqueFd(
          OpenAt(account.get(), lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    }
  }
  if (!lock.valid()) return errno == ENOENT ? displayError(kDisplayNotFound) : Unsafe();
  const struct stat lock_st = VUSK_TRY(Stat(lock.get()));
  if (!PrivateRegular(lock_st, parent->parent)) return Unsafe();
  VUSK_TRY(RejectACL(lock.get(), false));
  if (made) {
    // The file first, then the folder that holds its name.
    VUSK_TRY(Fsync(lock.get()));
    VUSK_TRY(Fsync(account.get()));
  }
  parent->parentFD = std::move(account);
  parent->lockFD = std::move(lock);
  // The session folder stays open as the place where readLegacy looks.
  parent->legacyRootFD = std::move(root);
  return std::unique_ptr<sessionDisplayPlatformParent>(std::move(parent));
}

}  // namespace vusk::desktop

// File-system safeguards of domain files: canonical paths, ancestor directories pinned by
// identity, the private directory, the cross-process mutation lock and the publication of a new
// file through a directory handle. Every step refuses symbolic links and re-checks that what it
// opened is what it examined.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "internal/base/error.h"

namespace vusk::domainstore {

// (device, inode) of a file-system entry.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
inline FileIdentity IdentityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return IdentityOf(a) == IdentityOf(b);
}

struct domainPathIdentity {
  std::string path;
  std::optional<FileIdentity> info;
};

Result<std::string> canonicalDomainPath(const std::string& path);
Result<std::vector<domainPathIdentity>> captureDomainAncestorIdentities(const std::string& dir);
Status verifyAncestorIdentities(const std::vector<domainPathIdentity>& ancestors);
Status ensurePrivateDomainDirectory(const std::string& dir);

// The checks that precede a publication of `path`.
Status preparePrivatePath(const std::vector<domainPathIdentity>& ancestors,
                          const std::string& path);

// Opens "<path>.lock" and takes its exclusive lock; returns the descriptor.
Result<int> acquireMutationLock(const std::vector<domainPathIdentity>& ancestors,
                                const std::string& path);
void releaseDomainFileLock(int fd);

// Temporary files of publications start with this; those left by a writer that died are swept
// when a store opens and after every publication.
inline constexpr std::string_view kDomainTempPrefix = ".domain-";
void sweepDomainTemps(const std::string& dir);
// Takes the exclusive flock of `fd`, waiting at most DomainLockWait() for another holder.
Status lockDomainFile(int fd);
Status unlockDomainFile(int fd);
inline constexpr std::chrono::milliseconds kDomainLockWait{10000};
std::chrono::milliseconds DomainLockWait();
void SetDomainLockWaitForTesting(std::chrono::milliseconds wait);

// Publishes `data` as dir/name. An error of the final directory flush comes after the new file is
// in place; `published` tells the caller so.
Status writeAtomicPrivatePinned(const std::string& dir, const std::string& name,
                                const std::optional<FileIdentity>& expected,
                                std::string_view data, bool* published);

// open(2) that refuses a symbolic link in any component of `path` (O_CLOEXEC is added).
int OpenWithoutLinks(const std::string& path, int flags, mode_t mode = 0);
// chmod of `path` itself, never of a link's target.
Status ChmodNoFollow(const std::string& path, mode_t mode);

// The size cap of domain files; tests lower it to reach the limit cheaply.
size_t DomainSizeLimit();
void SetDomainSizeLimitForTesting(size_t limit);

}  // namespace vusk::domainstore

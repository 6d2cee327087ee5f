// The stable identity of a file from statx: every member that reading leaves alone.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "desktop/materials/material_ocr_identity.h"

namespace vusk::desktop {
namespace {

void put(std::string& out, const char* key, unsigned long long v) {
  out += key;
  out += '=';
  out += std::to_string(v);
  out += ';';
}

// Nanoseconds are not padded: 5 s and 7 ns give "mtime=5.7;". The text is meant for comparing, not
// for reading back as a decimal.
void putTime(std::string& out, const char* key, const struct statx_timestamp& t) {
  out += key;
  out += '=';
  out += std::to_string(t.tv_sec);
  out += '.';
  out += std::to_string(t.tv_nsec);
  out += ';';
}

}  // namespace

// With an empty `name`, AT_EMPTY_PATH makes dirFd itself the file described, which also works for
// an O_PATH handle. An empty result means no identity, and callers must treat it as a failure.
std::string materialOCRStableSystemIdentity(int dirFd, const std::string& name) {
  struct statx st {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT | (name.empty() ? AT_EMPTY_PATH : 0);
  constexpr unsigned kWant = STATX_BASIC_STATS | STATX_BTIME;
  if (::statx(dirFd, name.c_str(), flags, kWant, &st) != 0) return "";
  constexpr unsigned kNeed = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE |
                             STATX_MTIME | STATX_CTIME;
  // stx_mask tells which members were really filled in; without this test a missing one would
  // enter the identity as a plausible value.
  if ((st.stx_mask & kNeed) != kNeed) return "";
  std::string out;
  // Major and minor share one number: device 8:1 becomes 8 * 2^32 + 1 = 34359738369.
  put(out, "dev", (static_cast<unsigned long long>(st.stx_dev_major) << 32) | st.stx_dev_minor);
  put(out, "ino", st.stx_ino);
  put(out, "mode", st.stx_mode);
  put(out, "nlink", st.stx_nlink);
  put(out, "uid", st.stx_uid);
  put(out, "gid", st.stx_gid);
  put(out, "rdev", (static_cast<unsigned long long>(st.stx_rdev_major) << 32) | st.stx_rdev_minor);
  put(out, "size", st.stx_size);
  putTime(out, "mtime", st.stx_mtime);
  putTime(out, "ctime", st.stx_ctime);
  // Not every file system records a creation time; where it does, it belongs to the identity.
  if ((st.stx_mask & STATX_BTIME) != 0) putTime(out, "btime", st.stx_btime);
  // Bits the file system does not support are masked out, since their value says nothing.
  put(out, "attributes", st.stx_attributes & st.stx_attributes_mask);
  return out;
}

}  // namespace vusk::desktop

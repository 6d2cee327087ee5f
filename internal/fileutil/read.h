// The one reader for files that come from outside the program: project and workspace files,
// session folders, paths the model or a user names. Such a path may name a FIFO (an open would
// block), a device (/dev/zero never ends), a link out of the workspace, or a huge file; the reader
// refuses each of them with a plain error and never blocks.
//
// Invariant: only a regular file is ever opened for reading (the kind is checked on an O_PATH
// descriptor first and again on the opened one), the open is O_NONBLOCK|O_CLOEXEC, and at most
// max_bytes are read; a longer file is an error, never a silent cut. Resolving beneath a root or
// without links needs openat2 (Linux 5.6); where it is missing such reads are refused, never
// done unsafely.
//
//   fileutil::ReadOptions opts{.max_bytes = 1 << 20, .follow_links = false, .beneath = root};
//   std::string text = VUSK_TRY(fileutil::ReadRegularFile(root + "/vusk.toml", opts));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::fileutil {

// Error codes callers can test with Error::Has.
inline constexpr char kNotRegularFile[] = "FILE_NOT_REGULAR";  // FIFO, device, socket, directory
inline constexpr char kFileTooLarge[] = "FILE_TOO_LARGE";      // more than max_bytes
inline constexpr char kLinkRefused[] = "FILE_LINK_REFUSED";    // a link where none is followed
inline constexpr char kOutsideRoot[] = "FILE_OUTSIDE_ROOT";    // resolves out of `beneath`

// The cap of whole-file reads that have no cap of their own.
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{256} << 20;

struct ReadOptions {
  std::size_t max_bytes = kMaxWholeFileBytes;
  // false: a symbolic link at any component of the path is refused.
  bool follow_links = true;
  // Non-empty: the path (relative to this root, or absolute inside it) must resolve beneath this
  // root; ".." and links may not leave it. The root itself is trusted as given.
  std::string beneath;
};

// Opens `path` for reading when it is a regular file. A missing file keeps its errno (ENOENT) on
// the error, so callers can treat "absent" apart from "refused".
Result<UniqueFd> OpenRegularFile(const std::string& path, const ReadOptions& opts);

// Opens `rel` (relative, cleaned, staying below) beneath the directory `root` with `flags`
// (O_PATH to look, O_RDONLY|O_DIRECTORY to list), through no symbolic link at all, so nothing
// outside `root` is reached. "." is the root itself. Errors as OpenRegularFile.
Result<UniqueFd> OpenBeneath(int root_fd, const std::string& rel, int flags,
                             const std::string& shown);

// Reads `fd` to its end, at most `max_bytes`; more is an error "read <name>: larger than N bytes"
// with kFileTooLarge. A descriptor with nothing ready (EAGAIN) is an error, not a wait.
Result<std::string> ReadAllCapped(int fd, std::size_t max_bytes, std::string_view name);

// OpenRegularFile + ReadAllCapped.
Result<std::string> ReadRegularFile(const std::string& path, const ReadOptions& opts);

// The kind of file a stat mode names, for messages: "a directory", "a FIFO", "a socket", ...
std::string_view FileKindName(unsigned mode);

}  // namespace vusk::fileutil

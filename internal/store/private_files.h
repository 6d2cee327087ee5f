// Private, durable file replacement for the files of a conversation: folders 0700, files 0600,
// temporary file flushed, renamed over the target, directory flushed. Used for the session
// file, its branch metadata and its checkpoints, which hold the text of client documents.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::store {

// Creates `dir` and its missing parents with mode 0700.
Status MakePrivateDirs(const std::string& dir);

// MakePrivateDirs, then opens `dir` itself without following a link: it must be a folder of
// ours, and is narrowed to 0700 when it was wider. The caller closes the descriptor and
// creates the files in it with openat and O_NOFOLLOW.
Result<int> OpenPrivateDir(const std::string& dir);

enum class ReplaceStep { kDir, kTemp, kWrite };
// Writes `data` to `path` through "<dir>/<tmp_prefix><random>.tmp". On failure `step` tells
// which stage failed; the temporary file is gone and the old file untouched. After publishing,
// temporary files of that prefix left by writers that died are swept.
Status ReplacePrivateFile(const std::string& path, std::string_view data, std::string_view tmp_prefix,
                          ReplaceStep* step = nullptr);

// Cap of one read of a conversation's own file (session file, metadata, marker, checkpoint).
inline constexpr size_t kMaxPrivateFileBytes = size_t{1} << 30;

// The whole of the regular file at `path` (fileutil::ReadRegularFile): a FIFO or device that
// stands under such a name is refused at once instead of waited on, and more than `max_bytes` is
// an error. A missing file keeps ENOENT on the error.
Result<std::string> ReadPrivateFile(const std::string& path, size_t max_bytes = kMaxPrivateFileBytes);

}  // namespace vusk::store

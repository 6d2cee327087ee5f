// Private, durable file replacement for the files of a conversation: folders 0700, files 0600,
// temporary file flushed, renamed over the target, directory flushed (derived files skip the
// flushes: see Durability). Used for the session
// file, its branch metadata and its checkpoints, which hold the text of client documents.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::store {

// Creates `dir` and its missing parents with mode 0700.
Status MakePrivateDirs(const std::string& dir);

// MakePrivateDirs, then opens `dir` itself without following a link: it must be a folder of
// ours, and is narrowed to 0700 when it was wider. The caller closes the descriptor and
// creates the files in it with openat and O_NOFOLLOW.
Result<int> OpenPrivateDir(const std::string& dir);

enum class ReplaceStep { kDir, kTemp, kWrite };
// What a replacement must outlive. Every replacement outlives a kill of the program: what
// write() handed to the kernel stays in its page cache. Only a power cut or a crash of the
// kernel needs the flushes, and they cost the lawyer a wait on the disk each time, so files that
// can be derived again from the session file (its metadata) or that only a kill must not lose
// (an answer draft) skip them.
enum class Durability {
  kPowerCut,  // the bytes flushed before the rename, the folder flushed after it
  kKill,      // written and renamed, no flush
};
// Writes `data` to `path` through "<dir>/<tmp_prefix><random>.tmp". On failure `step` tells
// which stage failed; the temporary file is gone and the old file untouched. After publishing,
// temporary files of that prefix left by writers that died are swept (once in a while).
Status ReplacePrivateFile(const std::string& path, std::string_view data, std::string_view tmp_prefix,
                          ReplaceStep* step = nullptr, Durability durability = Durability::kPowerCut);

// As ReplacePrivateFile with Durability::kKill, for a file replaced again and again while a
// turn runs (an answer draft every half second): the bytes go into this process's spare beside
// it, which then trades places with the file in one atomic exchange, so a reader or a kill
// sees the old or the new file whole. The two files' inodes are used in turn: a new one made
// and an old one freed on every write cost a file system more than the write itself. The
// spare (named "<tmp_prefix><pid>.<file name>.tmp") holds the previous bytes until
// RemoveSpareOf; one a killed process left is swept as a stale temporary file.
Status ReplacePrivateFileOften(const std::string& path, std::string_view data, std::string_view tmp_prefix);
// Removes this process's spare of `path`; none is no error.
Status RemoveSpareOf(const std::string& path, std::string_view tmp_prefix);

// While one lives on a thread, the replacements made on that thread leave their folder's flush
// to it: it flushes each folder once, when it goes. For files written one after the other that
// only count together (a session file and its metadata), so two renames share one flush. Each
// file's own bytes are still flushed before its rename; the caller reports success only after
// the batch has gone.
class FolderFlushBatch {
 public:
  FolderFlushBatch();
  ~FolderFlushBatch();
  FolderFlushBatch(const FolderFlushBatch&) = delete;
  FolderFlushBatch& operator=(const FolderFlushBatch&) = delete;
  // Flushes the folders now (the destructor then has nothing left to do).
  void Flush();

 private:
  friend void DeferFolderFlush(const std::string& dir);
  FolderFlushBatch* outer_;
  std::vector<std::string> dirs_;
};

// Cap of one read of a conversation's own file (session file, metadata, marker, checkpoint).
inline constexpr size_t kMaxPrivateFileBytes = size_t{1} << 30;

// The whole of the regular file at `path` (fileutil::ReadRegularFile): a FIFO or device that
// stands under such a name is refused at once instead of waited on, and more than `max_bytes` is
// an error. A missing file keeps ENOENT on the error.
Result<std::string> ReadPrivateFile(const std::string& path, size_t max_bytes = kMaxPrivateFileBytes);

}  // namespace vusk::store

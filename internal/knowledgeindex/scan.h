// The inventory of a knowledge folder taken before every sync: a breadth-first walk below the
// root that never follows a symbolic link, opens only what its directory entry showed to be a
// regular file, recognises unchanged files from their status alone (no content read) and fails
// rather than index a file that was swapped or changed while it was read: such a file is skipped
// with a warning naming it and keeps its old rows. Indexable files beyond the document cap are
// left out and counted in a warning; the rest of the folder is still indexed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vusk::knowledgeindex {

inline constexpr int64_t kMaxDocuments = 20000;
inline constexpr int64_t kMaxDirectoryEntries = 100000;
inline constexpr int64_t kMaxDocumentBytes = 20 << 20;
inline constexpr int64_t kMaxTotalBytes = int64_t{512} << 20;
inline constexpr size_t kMaxWarnings = 20;

// One document as the index knows it (a row of the documents table).
struct DocumentRecord {
  std::string RelativePath;  // "/"-joined below the root
  std::string Title;         // file name without its extension
  int64_t SizeBytes = 0;
  int64_t MtimeNS = 0;
  int64_t ChangeNS = 0;
  std::string FileID;  // "<dev hex>:<ino hex>"
  std::string DocumentHash;
  std::string IndexedAt;
};

struct ScannedDocument {
  DocumentRecord Record;
  std::string Content;  // empty when recognised as unchanged and not read
  bool Unchanged = false;
  // Changed while it was scanned: Record is the index's old one and the index keeps its rows.
  bool Kept = false;
};

struct ScanResult {
  std::vector<ScannedDocument> Documents;  // sorted by path, byte order
  int64_t SkippedCount = 0;
  std::vector<std::string> Warnings;  // at most kMaxWarnings
};

// Limits a test may lower, a test's hook to change a file between its status and its read, and
// the change feed's hooks: each directory the walk opens, before its entries are read, and the
// status of each file it indexes.
struct ScanOptions {
  int64_t MaxDocuments = kMaxDocuments;
  std::function<void(const std::string& relative_path)> BeforeRead;
  std::function<void(int dir_fd)> OnDirectory;
  std::function<void(const struct stat& st)> OnFile;
};

// Walks the canonical `root`; `existing` are the index's records keyed by relative path; with
// `force` every file is read.
Result<ScanResult> ScanDocuments(const Context& ctx, const std::string& root,
                                 const std::map<std::string, DocumentRecord>& existing, bool force,
                                 const ScanOptions& options = {});

// Whether a file name (not a path) has one of the indexable text extensions.
bool IsIndexableName(std::string_view name);

}  // namespace vusk::knowledgeindex

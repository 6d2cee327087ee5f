// The private SQLite index (FTS5, trigram tokenizer) that mirrors one knowledge folder: where it
// lives (support directory/knowledge-index/<24 hex of the root's SHA-256>), how it is locked
// against other tasks (a per-root in-process lock) and other processes (flock on index.lock,
// waited for at most 3 s), its schema and version tags, and the sync that brings it up to date
// with the folder in batches of transactions. The folder is the source of truth: deleting the index
// directory loses nothing.
//
// Order of taking: root lock, lock file, database, transaction; released in reverse.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/knowledgeindex/folder_watch.h"
#include "internal/knowledgeindex/scan.h"
#include "internal/knowledgeindex/sqlite.h"

namespace vusk::knowledgeindex {

inline constexpr int kSchemaVersion = 3;  // 3: full-text rowid = chunk rowid
inline constexpr char kChunkerVersion[] = "halvane-structured-legal-v1";
inline constexpr char kRetrieverVersion[] = "sqlite-fts5-legal-v2";
inline constexpr int64_t kMaxIndexedChunks = 200000;

struct IndexStatus {
  std::string Revision;  // "" before the first sync
  int64_t DocumentCount = 0;
  int64_t ChunkCount = 0;
  std::string IndexedAt;
};

struct SyncDiagnostics {
  int64_t DocumentCount = 0;
  int64_t ChunkCount = 0;
  int64_t ChangedCount = 0;
  int64_t DeletedCount = 0;
  int64_t SkippedCount = 0;
  int64_t FailedCount = 0;
  std::vector<std::string> Warnings;
};

// How a sync writes: a commit every `Documents` documents, so a cancelled build keeps them, and
// no more chunks than `MaxChunks` (tests lower it).
struct SyncBatching {
  int64_t Documents = 200;
  int64_t MaxChunks = kMaxIndexedChunks;
  std::function<void(int64_t committed_documents)> OnCommitted;  // tests: after each commit
};

// Where indexes live and how long the lock file is waited for; tests shorten the wait.
struct IndexSettings {
  std::string SupportDir;  // empty: the user's support directory
  std::chrono::milliseconds LockWait{3000};
  ScanOptions Scan;
  SyncBatching Batching;
  size_t MaxWatchedDirectories = kMaxWatchedDirectories;  // tests: 0 walks the folder on every search
};

// An open index: the database with the lock file held. Closing releases both, once.
class OpenIndex {
 public:
  OpenIndex(Database db, int lock_fd, std::string file)
      : db_(std::move(db)), lock_fd_(lock_fd), file_(std::move(file)) {}
  OpenIndex(OpenIndex&& o) noexcept
      : db_(std::move(o.db_)), lock_fd_(std::exchange(o.lock_fd_, -1)), file_(std::move(o.file_)) {}
  OpenIndex(const OpenIndex&) = delete;
  ~OpenIndex();
  Database& db() { return db_; }
  // Drops the database file and opens an empty one, the lock held throughout.
  Status Recreate();

 private:
  Database db_;
  int lock_fd_;
  std::string file_;
};

// The trimmed, absolute root with every link resolved; it must be a directory.
Result<std::string> CanonicalRoot(const std::string& root);
// Held while one operation works on a canonical root; unlocks when destroyed.
class RootLock {
 public:
  explicit RootLock(std::function<void()> unlock) : unlock_(std::move(unlock)) {}
  RootLock(RootLock&& o) noexcept : unlock_(std::exchange(o.unlock_, nullptr)) {}
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  ~RootLock() {
    if (unlock_) unlock_();
  }

 private:
  std::function<void()> unlock_;
};
// Serialises operations on one canonical root in this process.
Result<RootLock> LockRoot(const Context& ctx, const std::string& canonical_root);
// The index directory of a canonical root.
Result<std::string> IndexDirectory(const IndexSettings& settings, const std::string& canonical_root);
Result<OpenIndex> OpenIndexAt(const Context& ctx, const IndexSettings& settings, const std::string& canonical_root);

struct SyncResult {
  SyncDiagnostics Diagnostics;
  IndexStatus Status;
};
// Brings the index up to date with the folder, committing in batches: after a failure or a
// cancel the index holds the documents committed so far (its revision "" until a sync ends),
// and the next sync goes on from there. Past the chunk cap the remaining files are left out
// with a warning.
Result<SyncResult> SyncIndex(const Context& ctx, Database& db, const std::string& canonical_root, bool force,
                             const ScanOptions& scan = {}, const SyncBatching& batching = {});
Result<IndexStatus> ReadStatus(Database& db);
// The sync a search runs: when the folder's change feed saw nothing since this process last
// synced the index, and the index still holds that sync's revision (no other program left it
// part-built or in another state), the walk is skipped and the last sync's diagnostics stand.
Result<SyncResult> SyncUnlessUnchanged(const Context& ctx, Database& db, const std::string& canonical_root, bool force,
                                       const IndexSettings& settings);

// Syncs with every file read and every document re-chunked.
Result<IndexStatus> Rebuild(const Context& ctx, const std::string& root, const IndexSettings& settings = {});
// Reads the status without syncing (creating an empty index when there is none).
Result<IndexStatus> CurrentStatus(const Context& ctx, const std::string& root, const IndexSettings& settings = {});

}  // namespace vusk::knowledgeindex

#include "internal/knowledgeindex/index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/knowledgeindex/chunker.h"
#include "internal/knowledgeindex/grams.h"
#include "internal/knowledgeindex/rank.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::knowledgeindex {
namespace {

namespace fs = std::filesystem;

Error SystemError(int err) { return Error::New(std::strerror(err)); }
Error Wrapped(std::string_view context, const Error& cause) { return Error::Wrap(std::string(context), cause); }

struct RootSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};

RootSlot& RootSlotFor(const std::string& root) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RootSlot>> locks;  // never removed
  std::lock_guard<std::mutex> guard(mu);
  auto& slot = locks[root];
  if (!slot) slot = std::make_unique<RootSlot>();
  return *slot;
}

Status Protect(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return SystemError(errno);
  return {};
}

Status LockIndexFile(const Context& ctx, int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK) return SystemError(errno);
    if (std::chrono::steady_clock::now() >= deadline) return Error::New("等待知识库索引锁超时，请稍后重试");
    if (ctx.WaitFor(std::chrono::milliseconds(10))) {
      if (auto err = ctx.Err()) return *err;
    }
  }
}

// Open connections kept between operations, by database file. Opening a connection costs more
// than a warm query (every page read again from the file), so one is kept per index; the file's
// identity is checked when it is taken again, so a file dropped and built anew by another
// process is never read through a connection to the old one.
struct KeptConnection {
  Database db;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::mutex& KeptMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, KeptConnection>& Kept() {
  static auto* kept = new std::map<std::string, KeptConnection>();
  return *kept;
}

std::optional<Database> TakeKept(const std::string& file) {
  KeptConnection kept;
  {
    std::lock_guard<std::mutex> guard(KeptMutex());
    auto it = Kept().find(file);
    if (it == Kept().end()) return std::nullopt;
    kept = std::move(it->second);
    Kept().erase(it);
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_dev != kept.dev || st.st_ino != kept.ino) return std::nullopt;
  return std::move(kept.db);
}

void PutKept(const std::string& file, Database db) {
  struct stat st {};
  if (file.empty() || !db.raw() || ::stat(file.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> guard(KeptMutex());
  // A few folders in use at once keep theirs; a long-running server that met many lets the
  // others go (each holds a file and up to 8 MiB of cache).
  constexpr size_t kKeptMax = 4;
  auto& kept = Kept();
  if (!kept.count(file) && kept.size() >= kKeptMax) kept.erase(kept.begin());
  kept[file] = KeptConnection{std::move(db), st.st_dev, st.st_ino};
}

void DropIndexFiles(const std::string& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((file + suffix).c_str());
}

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS documents (\n\t\t\tpath TEXT PRIMARY KEY, title TEXT NOT NULL, size_bytes INTEGER NOT "
    "NULL,\n\t\t\tmtime_ns INTEGER NOT NULL, change_ns INTEGER NOT NULL DEFAULT 0, file_id TEXT NOT NULL DEFAULT '', "
    "document_hash TEXT NOT NULL, indexed_at TEXT NOT NULL\n\t\t)",
    "CREATE TABLE IF NOT EXISTS chunks (\n\t\t\tid TEXT PRIMARY KEY, document_path TEXT NOT NULL REFERENCES "
    "documents(path) ON DELETE CASCADE,\n\t\t\tchunk_index INTEGER NOT NULL, title TEXT NOT NULL, heading_path TEXT "
    "NOT NULL,\n\t\t\tarticle_number TEXT NOT NULL, content TEXT NOT NULL, document_hash TEXT NOT NULL,\n\t\t\tchunk_hash "
    "TEXT NOT NULL, provenance_id TEXT NOT NULL, char_start INTEGER NOT NULL,\n\t\t\tchar_end INTEGER NOT NULL, "
    "UNIQUE(document_path, chunk_index)\n\t\t)",
    "CREATE INDEX IF NOT EXISTS chunks_document_path_idx ON chunks(document_path)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(\n\t\t\tchunk_id UNINDEXED, title, heading_path, "
    "content, tokenize='trigram'\n\t\t)",
};

Status InitializeSchema(Database& db) {
  for (const char* sql : kSchema) {
    if (auto st = db.Exec(sql); !st.ok()) return Wrapped("初始化知识库索引失败", st.error());
  }
  std::set<std::string> columns;
  Statement info = VUSK_TRY(db.Prepare("PRAGMA table_info(documents)"));
  while (VUSK_TRY(info.Step())) columns.insert(info.Text(1));
  if (!columns.count("change_ns")) {
    if (auto st = db.Exec("ALTER TABLE documents ADD COLUMN change_ns INTEGER NOT NULL DEFAULT 0"); !st.ok()) {
      return Wrapped("升级知识库索引失败", st.error());
    }
  }
  if (!columns.count("file_id")) {
    if (auto st = db.Exec("ALTER TABLE documents ADD COLUMN file_id TEXT NOT NULL DEFAULT ''"); !st.ok()) {
      return Wrapped("升级知识库索引文件身份失败", st.error());
    }
  }
  return EnsureGramIndex(db);
}

Result<Database> OpenWithSchema(const std::string& file) {
  Database db = VUSK_TRY(Database::Open(file));
  VUSK_TRY(InitializeSchema(db));
  VUSK_TRY(RegisterRank(db));
  return db;
}

Result<std::string> MetadataValue(Database& db, const std::string& key) {
  Statement stmt = VUSK_TRY(db.Prepare("SELECT value FROM metadata WHERE key=?"));
  VUSK_TRY(stmt.Bind({key}));
  if (!VUSK_TRY(stmt.Step())) return std::string();
  return stmt.Text(0);
}

Result<std::map<std::string, DocumentRecord>> LoadDocuments(Database& db) {
  std::map<std::string, DocumentRecord> out;
  Statement stmt = VUSK_TRY(db.Prepare(
      "SELECT path,title,size_bytes,mtime_ns,change_ns,file_id,document_hash,indexed_at FROM documents"));
  while (VUSK_TRY(stmt.Step())) {
    DocumentRecord r{stmt.Text(0), stmt.Text(1), stmt.Int(2), stmt.Int(3), stmt.Int(4),
                     stmt.Text(5), stmt.Text(6), stmt.Text(7)};
    out.emplace(r.RelativePath, std::move(r));
  }
  return out;
}

// The full-text row of a chunk shares the chunk's rowid: deleting by it uses the table's own
// key, where a match on the unindexed chunk_id column scans the whole full-text table for every
// document (a first build of 140,000 chunks took five minutes that way). The chunks' short-term
// pieces are cleared from their stored text first.
Status DeleteDocument(Database& db, GramWriter& grams, const std::string& path) {
  {
    Statement rows =
        VUSK_TRY(db.Prepare("SELECT rowid, title, heading_path, content FROM chunks WHERE document_path=?"));
    VUSK_TRY(rows.Bind({path}));
    while (VUSK_TRY(rows.Step())) grams.ForgetRow(rows.Int(0), rows.Bytes(1), rows.Bytes(2), rows.Bytes(3));
  }
  VUSK_TRY(db.Run("DELETE FROM chunks_fts WHERE rowid IN (SELECT rowid FROM chunks WHERE document_path=?)", {path}));
  return db.Run("DELETE FROM documents WHERE path=?", {path});
}

std::string HeadingJSON(const std::optional<std::vector<std::string>>& path) {
  if (!path) return "null";
  json::Value labels = json::Value::array();
  for (const std::string& l : *path) labels.push_back(l);
  return json::Write(labels).value_or("null");  // labels are checked UTF-8: never fails
}

std::string HeadingText(const std::optional<std::vector<std::string>>& path) {
  std::string out;
  if (!path) return out;
  for (size_t i = 0; i < path->size(); ++i) out += (i ? " / " : "") + (*path)[i];
  return out;
}

// Writes one document's chunks; `known` says whether the index may hold older rows of it.
// Returns false, writing nothing, when the chunks would take the index past its cap.
Result<bool> ReplaceDocument(const Context& ctx, Database& db, GramWriter& grams, const ScannedDocument& doc, bool known,
                             const std::string& now, int64_t max_chunks, int64_t* total) {
  const DocumentRecord& r = doc.Record;
  auto chunks = ChunkDocument(ctx, r.RelativePath, r.Title, doc.Content, r.DocumentHash);
  if (!chunks.ok()) return Wrapped(fmt::format("结构化分块 {:?} 失败", r.RelativePath), chunks.error());
  const int64_t current =
      known ? VUSK_TRY(db.QueryInt("SELECT COUNT(*) FROM chunks WHERE document_path=?", {r.RelativePath})) : 0;
  const int64_t next = *total + static_cast<int64_t>(chunks->size()) - current;
  if (next > max_chunks) return false;
  if (known) VUSK_TRY(DeleteDocument(db, grams, r.RelativePath));
  VUSK_TRY(db.Run("INSERT INTO documents(path,title,size_bytes,mtime_ns,change_ns,file_id,document_hash,indexed_at) "
                  "VALUES(?,?,?,?,?,?,?,?)",
                  {r.RelativePath, r.Title, r.SizeBytes, r.MtimeNS, r.ChangeNS, r.FileID, r.DocumentHash, now}));
  Statement chunk_insert = VUSK_TRY(db.Prepare(
      "INSERT INTO chunks(id,document_path,chunk_index,title,heading_path,article_number,content,document_hash,"
      "chunk_hash,provenance_id,char_start,char_end) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"));
  Statement fts_insert =
      VUSK_TRY(db.Prepare("INSERT INTO chunks_fts(rowid,chunk_id,title,heading_path,content) VALUES(?,?,?,?,?)"));
  for (const Chunk& c : *chunks) {
    if (c.ChunkIndex % 128 == 0) {
      if (auto err = ctx.Err()) return *err;
    }
    VUSK_TRY(chunk_insert.RunWith({c.ID, c.DocumentPath, c.ChunkIndex, c.Title, HeadingJSON(c.HeadingPath),
                                   c.ArticleNumber, c.Content, c.DocumentHash, c.ChunkHash, c.ProvenanceID,
                                   c.CharStart, c.CharEnd}));
    const int64_t rowid = sqlite3_last_insert_rowid(db.raw());
    VUSK_TRY(fts_insert.RunWith({rowid, c.ID, c.Title, HeadingText(c.HeadingPath), c.Content}));
  }
  *total = next;
  return true;
}

std::string CalculateRevision(const std::vector<ScannedDocument>& docs) {
  std::string input = kChunkerVersion;
  for (const ScannedDocument& d : docs) {
    input += '\0';
    input += d.Record.RelativePath;
    input += '\0';
    input += d.Record.DocumentHash;
  }
  return sessionaudit::Sha256Hex(input);
}

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) {}
  ~Transaction() {
    if (open_) (void)db_.Exec("ROLLBACK");
  }
  Status Begin() {
    VUSK_TRY(db_.Exec("BEGIN IMMEDIATE"));
    open_ = true;
    return {};
  }
  Status Commit() {
    VUSK_TRY(db_.Exec("COMMIT"));
    open_ = false;
    return {};
  }

 private:
  Database& db_;
  bool open_ = false;
};

Status SetMetadata(Database& db, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    VUSK_TRY(db.Run("INSERT INTO metadata(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                    {key, value}));
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> VersionTags() {
  return {{"schema_version", std::to_string(kSchemaVersion)},
          {"chunker_version", kChunkerVersion},
          {"retriever_version", kRetrieverVersion}};
}

// Commits every `batch` documents, so that a cancelled or interrupted build keeps what it wrote
// and the next sync goes on from there (a document is skipped once its row matches the file).
class BatchWriter {
 public:
  BatchWriter(Database& db, const SyncBatching& batching) : db_(db), tx_(db), batching_(batching) {}
  Status Begin() {
    if (open_) return {};
    VUSK_TRY(tx_.Begin());
    open_ = true;
    touched_ = true;
    // Until the sync ends the index is not the folder's: its revision says so. The layout's
    // tags go with the first rows, so a build cancelled after them resumes, never starts over.
    auto tags = VersionTags();
    tags.emplace_back("revision", "");
    return SetMetadata(db_, tags);
  }
  bool Touched() const { return touched_; }
  GramWriter& grams() { return grams_; }
  Status Wrote() {
    if (++pending_ < std::max<int64_t>(1, batching_.Documents)) return {};
    return Commit();
  }
  Status Commit() {
    if (!open_) return {};
    VUSK_TRY(grams_.Flush(db_));
    VUSK_TRY(tx_.Commit());
    open_ = false;
    committed_ += pending_;
    pending_ = 0;
    if (batching_.OnCommitted) batching_.OnCommitted(committed_);
    return {};
  }

 private:
  Database& db_;
  Transaction tx_;
  GramWriter grams_;
  const SyncBatching& batching_;
  bool open_ = false;
  bool touched_ = false;
  int64_t pending_ = 0;
  int64_t committed_ = 0;
};

Result<SyncResult> RunSync(const Context& ctx, Database& db, const std::string& root, bool force,
                           const ScanOptions& scan_options, const SyncBatching& batching) {
  std::map<std::string, DocumentRecord> existing = VUSK_TRY(LoadDocuments(db));
  auto schema = MetadataValue(db, "schema_version");
  if (!schema.ok()) return Wrapped("读取知识库索引版本失败", schema.error());
  auto chunker = MetadataValue(db, "chunker_version");
  if (!chunker.ok()) return Wrapped("读取知识库分块版本失败", chunker.error());
  auto retriever = MetadataValue(db, "retriever_version");
  if (!retriever.ok()) return Wrapped("读取知识库检索版本失败", retriever.error());
  bool full = !existing.empty() && (*schema != std::to_string(kSchemaVersion) || *chunker != kChunkerVersion ||
                                    *retriever != kRetrieverVersion);
  bool retokenize = false;
  {
    Statement stmt = VUSK_TRY(db.Prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='chunks_fts'"));
    auto row = stmt.Step();
    if (!row.ok()) return Wrapped("读取知识库全文索引结构失败", row.error());
    if (!*row) return Error::New("读取知识库全文索引结构失败: no such table: chunks_fts");
    retokenize = ToLower(stmt.Text(0)).find("trigram") == std::string::npos;
  }
  if (retokenize) {
    force = true;
    if (!existing.empty()) full = true;
  }
  if (full) force = true;
  ScanResult scan = VUSK_TRY(ScanDocuments(ctx, root, existing, force, scan_options));
  BatchWriter writer(db, batching);
  if (retokenize || full) {
    VUSK_TRY(writer.Begin());
    if (retokenize) {
      if (auto st = db.Exec("DROP TABLE chunks_fts; CREATE VIRTUAL TABLE chunks_fts USING fts5(chunk_id UNINDEXED, "
                            "title, heading_path, content, tokenize='trigram')");
          !st.ok()) {
        return Wrapped("升级知识库全文索引失败", st.error());
      }
    }
    if (full) {
      if (auto st = db.Exec("DELETE FROM chunks_fts; DELETE FROM chunks; DELETE FROM documents; DELETE FROM chunk_grams; "
                            "DELETE FROM chunk_grams_pending"); !st.ok()) {
        return Wrapped("重建知识库索引失败", st.error());
      }
      existing.clear();
      // The old rows are gone with the old layout, so a file that changed during the scan has none to keep.
      std::erase_if(scan.Documents, [](const ScannedDocument& d) { return d.Kept; });
    }
    VUSK_TRY(writer.Commit());
  }
  SyncResult out;
  out.Diagnostics.SkippedCount = scan.SkippedCount;
  out.Diagnostics.Warnings = scan.Warnings;
  // The scan's documents are sorted by path.
  auto scanned = [&scan](const std::string& path) {
    auto at = std::lower_bound(scan.Documents.begin(), scan.Documents.end(), path,
                               [](const ScannedDocument& d, const std::string& p) { return d.Record.RelativePath < p; });
    return at != scan.Documents.end() && at->Record.RelativePath == path;
  };
  const std::string now = FormatRFC3339Nano(std::chrono::system_clock::now());
  // Counting 100,000 chunks costs more than an unchanged sync: done only once something changes.
  std::optional<int64_t> counted;
  auto total = [&]() -> Result<int64_t*> {
    if (!counted) counted = VUSK_TRY(db.QueryInt("SELECT COUNT(*) FROM chunks"));
    return &*counted;
  };
  for (const auto& [path, record] : existing) {
    if (scanned(path)) continue;
    VUSK_TRY(writer.Begin());
    *VUSK_TRY(total()) -= VUSK_TRY(db.QueryInt("SELECT COUNT(*) FROM chunks WHERE document_path=?", {path}));
    VUSK_TRY(DeleteDocument(db, writer.grams(), path));
    ++out.Diagnostics.DeletedCount;
    VUSK_TRY(writer.Wrote());
  }
  int64_t over_cap = 0;
  for (const ScannedDocument& d : scan.Documents) {
    if (auto err = ctx.Err()) return *err;
    // Kept rows, and files the scan found as the index knows them.
    if (d.Kept || (d.Unchanged && !force)) continue;
    const DocumentRecord& r = d.Record;
    auto known = existing.find(r.RelativePath);
    if (!force && known != existing.end()) {
      const DocumentRecord& k = known->second;
      if (k.SizeBytes == r.SizeBytes && k.MtimeNS == r.MtimeNS && k.ChangeNS == r.ChangeNS && k.FileID == r.FileID) {
        continue;
      }
      if (k.DocumentHash == r.DocumentHash) {
        VUSK_TRY(writer.Begin());
        VUSK_TRY(db.Run("UPDATE documents SET size_bytes=?, mtime_ns=?, change_ns=?, file_id=? WHERE path=?",
                        {r.SizeBytes, r.MtimeNS, r.ChangeNS, r.FileID, r.RelativePath}));
        VUSK_TRY(writer.Wrote());
        continue;
      }
    }
    // At the cap nothing more is chunked: what is indexed stays searchable, the rest is named.
    int64_t* chunks = VUSK_TRY(total());
    if (*chunks >= batching.MaxChunks && known == existing.end()) {
      ++over_cap;
      continue;
    }
    VUSK_TRY(writer.Begin());
    if (!VUSK_TRY(ReplaceDocument(ctx, db, writer.grams(), d, known != existing.end(), now, batching.MaxChunks,
                                  chunks))) {
      ++over_cap;
      continue;
    }
    ++out.Diagnostics.ChangedCount;
    VUSK_TRY(writer.Wrote());
  }
  if (over_cap > 0) {
    out.Diagnostics.SkippedCount += over_cap;
    out.Diagnostics.Warnings.push_back(
        fmt::format("知识库索引分块总数已达上限 {}，另有 {} 个文件未编入索引", batching.MaxChunks, over_cap));
  }
  const std::string revision = CalculateRevision(scan.Documents);
  // An unchanged folder writes nothing: no transaction, no flush to disk on every search, unless
  // another program left chunks for the short-term index to fold in.
  if (writer.Touched() || MetadataValue(db, "revision").value_or("") != revision || VUSK_TRY(GramsPending(db))) {
    VUSK_TRY(writer.Begin());
    auto tags = VersionTags();
    tags.emplace_back("revision", revision);
    tags.emplace_back("indexed_at", now);
    tags.emplace_back("chunk_count", std::to_string(*VUSK_TRY(total())));
    VUSK_TRY(SetMetadata(db, tags));
    if (auto st = writer.Commit(); !st.ok()) return Wrapped("提交知识库索引失败", st.error());
  }
  out.Status = VUSK_TRY(ReadStatus(db));
  out.Diagnostics.DocumentCount = out.Status.DocumentCount;
  out.Diagnostics.ChunkCount = out.Status.ChunkCount;
  return out;
}

// The change feed of each index this process synced, with what that sync found. Taken out while
// a search uses it (the root lock is held then), put back after a sync that ended.
struct Feed {
  std::unique_ptr<FolderWatch> watch;
  std::string revision;
  dev_t dev = 0;
  ino_t ino = 0;
  SyncDiagnostics diagnostics;
};

std::mutex& FeedsMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, Feed>& Feeds() {
  static auto* feeds = new std::map<std::string, Feed>();
  return *feeds;
}

std::optional<Feed> TakeFeed(const std::string& key) {
  std::lock_guard<std::mutex> guard(FeedsMutex());
  auto it = Feeds().find(key);
  if (it == Feeds().end()) return std::nullopt;
  Feed feed = std::move(it->second);
  Feeds().erase(it);
  return feed;
}

void PutFeed(const std::string& key, Feed feed) {
  std::lock_guard<std::mutex> guard(FeedsMutex());
  // As for kept connections: a few folders in use at once, each holding an inotify instance.
  constexpr size_t kFeedsMax = 4;
  auto& feeds = Feeds();
  if (!feeds.count(key) && feeds.size() >= kFeedsMax) feeds.erase(feeds.begin());
  feeds[key] = std::move(feed);
}

// The root's identity: a folder put in place of the watched one (same path) has no events.
bool RootIdentity(const std::string& root, dev_t* dev, ino_t* ino) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

// Runs `body` with the root locked and the index open.
template <typename T>
Result<T> WithIndex(const Context& ctx, const std::string& root, const IndexSettings& settings,
                    const std::function<Result<T>(Database&, const std::string&)>& body) {
  const std::string canonical = VUSK_TRY(CanonicalRoot(root));
  RootLock root_lock = VUSK_TRY(LockRoot(ctx, canonical));
  OpenIndex index = VUSK_TRY(OpenIndexAt(ctx, settings, canonical));
  return body(index.db(), canonical);
}

}  // namespace

Status OpenIndex::Recreate() {
  db_ = Database();
  (void)TakeKept(file_);
  DropIndexFiles(file_);
  auto db = OpenWithSchema(file_);
  if (!db.ok()) return Wrapped("重建知识库索引失败", db.error());
  db_ = std::move(*db);
  return Protect(file_, 0600);
}

OpenIndex::~OpenIndex() {
  // Back to the keep before the lock is released: nobody else can use it in between.
  if (db_.raw() != nullptr && sqlite3_get_autocommit(db_.raw()) != 0) PutKept(file_, std::move(db_));
  db_ = Database();
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
  }
}

Result<std::string> CanonicalRoot(const std::string& root) {
  const std::string_view trimmed = TrimSpace(root);
  if (trimmed.empty()) return Error::New("知识库目录不能为空");
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(std::string(trimmed)), ec);
  if (ec) return Error::Wrap("解析知识库目录失败", Error::New(ec.message()));
  const fs::path canonical = fs::canonical(absolute, ec);
  if (ec) return Error::Wrap("读取知识库目录失败", Error::New(ec.message()));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error::New("知识库目录不存在或不是文件夹");
  return canonical.lexically_normal().string();
}

Result<RootLock> LockRoot(const Context& ctx, const std::string& canonical_root) {
  RootSlot& lock = RootSlotFor(canonical_root);
  std::unique_lock<std::mutex> guard(lock.mu);
  // Polled, so a cancelled waiter leaves within 20 ms without a callback into this lock.
  while (lock.held) {
    if (auto err = ctx.Err()) return *err;
    lock.cv.wait_for(guard, std::chrono::milliseconds(20));
  }
  if (auto err = ctx.Err()) return *err;
  lock.held = true;
  return RootLock([&lock] {
    std::lock_guard<std::mutex> g(lock.mu);
    lock.held = false;
    lock.cv.notify_one();
  });
}

Result<std::string> IndexDirectory(const IndexSettings& settings, const std::string& canonical_root) {
  const std::string support = settings.SupportDir.empty() ? config::userSupportDir() : settings.SupportDir;
  if (TrimSpace(support).empty()) return Error::New("无法确定私有应用数据目录，知识库索引已停用");
  const std::string digest = sessionaudit::Sha256Hex(canonical_root).substr(0, 24);
  return (fs::path(support) / "knowledge-index" / digest).string();
}

Result<OpenIndex> OpenIndexAt(const Context& ctx, const IndexSettings& settings, const std::string& canonical_root) {
  const std::string dir = VUSK_TRY(IndexDirectory(settings, canonical_root));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::Wrap("创建知识库索引目录失败", Error::New(ec.message()));
  if (::chmod(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EPERM && err != EACCES) return Wrapped("保护知识库索引目录失败", SystemError(err));
    VUSK_TRY(Protect(dir, 0700));
  }
  const std::string lock_path = dir + "/index.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Wrapped("打开知识库索引锁失败", SystemError(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("知识库索引锁不是普通文件");
  }
  if (auto locked = LockIndexFile(ctx, fd, settings.LockWait); !locked.ok()) {
    ::close(fd);
    return locked.error();
  }
  const std::string file = dir + "/knowledge.sqlite3";
  if (std::optional<Database> kept = TakeKept(file)) return OpenIndex(std::move(*kept), fd, file);
  auto db = OpenWithSchema(file);
  if (!db.ok() && db.error().Has(kDamagedDatabaseCode)) {
    // The folder is the source of truth: a damaged index is dropped (the lock file is held, so
    // nobody else has it open) and the next sync builds it again.
    log::Warn("knowledgeindex", "damaged index dropped", {{"path", file}, {"error", db.error().Text()}});
    DropIndexFiles(file);
    db = OpenWithSchema(file);
  }
  if (!db.ok()) {
    OpenIndex release(Database(), fd, file);
    return Wrapped("打开知识库索引失败", db.error());
  }
  OpenIndex index(std::move(*db), fd, file);
  VUSK_TRY(Protect(file, 0600));
  return index;
}

Result<SyncResult> SyncIndex(const Context& ctx, Database& db, const std::string& canonical_root, bool force,
                             const ScanOptions& scan, const SyncBatching& batching) {
  return RunSync(ctx, db, canonical_root, force, scan, batching);
}

Result<SyncResult> SyncUnlessUnchanged(const Context& ctx, Database& db, const std::string& canonical_root, bool force,
                                       const IndexSettings& settings) {
  const std::string key = VUSK_TRY(IndexDirectory(settings, canonical_root));
  std::optional<Feed> feed = TakeFeed(key);
  dev_t dev = 0;
  ino_t ino = 0;
  const bool root_known = RootIdentity(canonical_root, &dev, &ino);
  // A caller allowing fewer watches than the feed holds (tests, the benchmark) walks the folder.
  if (feed && !force && root_known && feed->dev == dev && feed->ino == ino &&
      feed->watch->Directories() <= settings.MaxWatchedDirectories && !feed->watch->Changed()) {
    IndexStatus status = VUSK_TRY(ReadStatus(db));
    if (!status.Revision.empty() && status.Revision == feed->revision) {
      SyncResult out{feed->diagnostics, status};
      out.Diagnostics.DocumentCount = status.DocumentCount;
      out.Diagnostics.ChunkCount = status.ChunkCount;
      PutFeed(key, std::move(*feed));
      return out;
    }
  }
  feed.reset();
  // A new feed for each walk: its watches are the directories this walk opened, set before each
  // was read, so a change the walk missed is queued.
  std::unique_ptr<FolderWatch> watch = root_known ? FolderWatch::Start(settings.MaxWatchedDirectories) : nullptr;
  ScanOptions scan = settings.Scan;
  scan.OnDirectory = [&watch, outer = settings.Scan.OnDirectory](int dir_fd) {
    if (outer) outer(dir_fd);
    if (watch && !watch->Add(dir_fd)) watch.reset();
  };
  // A file with another name elsewhere can be written through it, and that raises no event here.
  scan.OnFile = [&watch, outer = settings.Scan.OnFile](const struct stat& st) {
    if (outer) outer(st);
    if (st.st_nlink > 1) watch.reset();
  };
  SyncResult out = VUSK_TRY(SyncIndex(ctx, db, canonical_root, force, scan, settings.Batching));
  if (watch && !out.Status.Revision.empty()) {
    Feed next{std::move(watch), out.Status.Revision, dev, ino, out.Diagnostics};
    // What a walk of the unchanged folder would say.
    next.diagnostics.ChangedCount = 0;
    next.diagnostics.DeletedCount = 0;
    PutFeed(key, std::move(next));
  }
  return out;
}

Result<IndexStatus> ReadStatus(Database& db) {
  IndexStatus status;
  status.Revision = MetadataValue(db, "revision").value_or("");
  status.IndexedAt = MetadataValue(db, "indexed_at").value_or("");
  status.DocumentCount = VUSK_TRY(db.QueryInt("SELECT COUNT(*) FROM documents"));
  // A finished sync stored the count; a partial one (revision "") did not.
  const std::string stored = status.Revision.empty() ? "" : MetadataValue(db, "chunk_count").value_or("");
  if (!stored.empty()) {
    status.ChunkCount = std::strtoll(stored.c_str(), nullptr, 10);
  } else {
    status.ChunkCount = VUSK_TRY(db.QueryInt("SELECT COUNT(*) FROM chunks"));
  }
  return status;
}

Result<IndexStatus> Rebuild(const Context& ctx, const std::string& root, const IndexSettings& settings) {
  const std::string canonical = VUSK_TRY(CanonicalRoot(root));
  RootLock root_lock = VUSK_TRY(LockRoot(ctx, canonical));
  OpenIndex index = VUSK_TRY(OpenIndexAt(ctx, settings, canonical));
  // A fresh file: whatever state the old one is in (damaged pages included) cannot stop it.
  VUSK_TRY(index.Recreate());
  SyncResult r = VUSK_TRY(SyncIndex(ctx, index.db(), canonical, true, settings.Scan, settings.Batching));
  return r.Status;
}

Result<IndexStatus> CurrentStatus(const Context& ctx, const std::string& root, const IndexSettings& settings) {
  return WithIndex<IndexStatus>(ctx, root, settings,
                                [](Database& db, const std::string&) -> Result<IndexStatus> { return ReadStatus(db); });
}

}  // namespace vusk::knowledgeindex

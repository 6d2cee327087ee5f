/*
 * Builds real indexes from temporary folders, then changes, cancels, damages, locks and searches
 * them. Results are checked both in the returned diagnostics and through the separate sqlite3
 * program, which sees only what was committed to the file. The fixture holds the folder, the
 * support directory and the settings; a test alters the settings to add a hook or lower a limit
 * before its next call. The sqlite3 and flock programs must be on the PATH.
 */
#include "internal/knowledgeindex/index.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/knowledgeindex/search.h"
#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"

namespace vusk::knowledgeindex {
namespace {

namespace fs = std::filesystem;

// A knowledge folder and a private support directory for its index.
struct IndexFixture : ::testing::Test {
  // Declared before `settings`, whose initialiser reads `support`: members are built in this
  // order. The support directory lies outside the folder, so the index's own files are never
  // scanned as documents.
  vusk::testing::TempDir folder, support;
  // A 300 ms wait instead of the default 3 s keeps the lock timeout test short.
  IndexSettings settings{support.path().string(), std::chrono::milliseconds(300)};

  void SetUp() override {
    // Later counts rest on these two files: two documents in a fresh index, and 第一条 as an article
    // number in only one of them.
    folder.Write("民法典/合同编.md",
                 "第三编 合同\n第一章 一般规定\n第五百七十七条 当事人一方不履行合同义务的，应当承担违约责任。\n"
                 "第五百八十五条 当事人可以约定一方违约时应当支付违约金，并承担赔偿责任。\n");
    folder.Write("民法典/总则编.md", "第一编 总则\n第一条 为了保护民事主体的合法权益，制定本法。\n");
  }

  std::string DatabasePath() {
    // Worked out afresh on each call, since the directory's name comes from the canonical root's
    // hash. It only names the path: the database exists once a call has opened the index.
    return *IndexDirectory(settings, *CanonicalRoot(folder.path().string())) + "/knowledge.sqlite3";
  }

  // One value printed by the sqlite3 command-line program.
  std::string Sqlite(const std::string& sql) {
    // The shell reads the SQL inside double quotes, so a statement passed here must use single
    // quotes for its strings and hold no double quote, dollar sign or backtick.
    const std::string cmd = "sqlite3 '" + DatabasePath() + "' \"" + sql + "\"";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Syncs through SyncIndex directly, so the folder is walked on every call and no change feed can
  // skip it. The index is closed on return, releasing the lock file before a test looks with
  // sqlite3. It passes settings.Scan but not settings.Batching, so batches stay at the default 200
  // documents.
  Result<SyncResult> Sync(bool force = false) {
    const std::string root = *CanonicalRoot(folder.path().string());
    OpenIndex index = VUSK_TRY(OpenIndexAt(Context::Background(), settings, root));
    return SyncIndex(Context::Background(), index.db(), root, force, settings.Scan);
  }
};

// A file that changes while it is being scanned is skipped with a warning, not treated as deleted:
// its earlier rows stay, and the rest of the folder is still indexed.
TEST_F(IndexFixture, AFileChangingDuringTheSyncKeepsItsOldRows) {
  ASSERT_TRUE(Sync().ok());
  const std::string chunks = Sqlite("SELECT COUNT(*) FROM chunks WHERE document_path='民法典/合同编.md'");
  const std::string old_hash = Sqlite("SELECT document_hash FROM documents WHERE path='民法典/合同编.md'");
  folder.Write("民法典/合同编.md", "第三编 合同\n第一条 改写后的条文。\n");
  folder.Write("新文件.md", "第一条 新增。\n");
  // Appends to the one file just as the sync is about to read it, so it no longer matches what the
  // scan saw. Other paths return at once and are read undisturbed.
  settings.Scan.BeforeRead = [&](const std::string& rel) {
    if (rel != "民法典/合同编.md") return;
    std::ofstream(folder / rel, std::ios::app) << "still being written\n";
  };
  auto synced = Sync();
  ASSERT_TRUE(synced.ok()) << synced.error().Text();
  EXPECT_EQ(synced->Diagnostics.Warnings, (std::vector<std::string>{"文件在扫描期间发生变化，已跳过: 民法典/合同编.md"}));
  EXPECT_EQ(synced->Diagnostics.DocumentCount, 3);  // the new file is indexed
  // The chunk count and the document hash are both compared, so neither table may have taken the
  // rewritten text.
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM chunks WHERE document_path='民法典/合同编.md'"), chunks);
  EXPECT_EQ(Sqlite("SELECT document_hash FROM documents WHERE path='民法典/合同编.md'"), old_hash);

  settings.Scan.BeforeRead = nullptr;  // settled: the next sync takes the new text
  auto settled = Sync();
  ASSERT_TRUE(settled.ok());
  EXPECT_TRUE(settled->Diagnostics.Warnings.empty());
  EXPECT_NE(Sqlite("SELECT document_hash FROM documents WHERE path='民法典/合同编.md'"), old_hash);
}

TEST_F(IndexFixture, RebuildStoresChunksThatTheDatabaseProgramSees) {
  auto status = Rebuild(Context::Background(), folder.path().string(), settings);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(status->DocumentCount, 2);
  EXPECT_EQ(status->Revision.size(), 64u);
  EXPECT_FALSE(status->IndexedAt.empty());
  // WAL mode is recorded in the database file itself, which is why another program sees it on its
  // own connection.
  EXPECT_EQ(Sqlite("PRAGMA journal_mode"), "wal");
  EXPECT_NE(Sqlite("SELECT sql FROM sqlite_master WHERE name='chunks_fts'").find("tokenize='trigram'"),
            std::string::npos);
  EXPECT_EQ(Sqlite("PRAGMA integrity_check"), "ok");
  // The full-text table and the chunk table must hold the same number of rows as the status
  // reports; a write that missed one of them would show here.
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM chunks_fts"), std::to_string(status->ChunkCount));
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM chunks"), std::to_string(status->ChunkCount));
  EXPECT_EQ(Sqlite("SELECT heading_path FROM chunks WHERE article_number='第一条'"),
            R"(["第一编 总则","第一条 为了保护民事主体的合法权益，制定本法。"])");
  struct stat st {};
  ASSERT_EQ(::stat(DatabasePath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the database is for its owner
  // alone, and so is its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(DatabasePath()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same folder through a link uses the same index.
  fs::create_directory_symlink(folder.path(), support / "link");
  EXPECT_EQ(*IndexDirectory(settings, *CanonicalRoot((support / "link").string())),
            *IndexDirectory(settings, *CanonicalRoot(folder.path().string())));
}

// Follows one folder through no change, a touch, an add, a rename and a delete, each step compared
// with the revision of an earlier one, so the steps depend on their order.
TEST_F(IndexFixture, IncrementalSyncTracksAddsTouchesAndDeletes) {
  auto first = Sync();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Diagnostics.ChangedCount, 2);

  auto unchanged = Sync();
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(unchanged->Diagnostics.ChangedCount, 0);
  EXPECT_EQ(unchanged->Status.Revision, first->Status.Revision);

  // UTIME_OMIT leaves the access time alone; the modification time becomes 1000 s, stored as 1000
  // × 1,000,000,000 = 1000000000000 ns. The text is the same, so the new time is recorded without
  // counting as a change.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "民法典/总则编.md").c_str(), times, 0), 0);
  auto touched = Sync();
  ASSERT_TRUE(touched.ok());
  EXPECT_EQ(touched->Diagnostics.ChangedCount, 0);
  EXPECT_EQ(touched->Status.Revision, first->Status.Revision);
  EXPECT_EQ(Sqlite("SELECT mtime_ns FROM documents WHERE path='民法典/总则编.md'"), "1000000000000");

  folder.Write("新增.md", "第一条 新的规定。");
  auto added = Sync();
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->Diagnostics.ChangedCount, 1);
  EXPECT_NE(added->Status.Revision, first->Status.Revision);

  // Documents are known by path, so a rename is one added and one deleted. The text did not
  // change, yet the revision does: the path is part of it.
  fs::rename(folder / "新增.md", folder / "改名.md");
  auto moved = Sync();
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->Diagnostics.ChangedCount, 1);
  EXPECT_EQ(moved->Diagnostics.DeletedCount, 1);
  EXPECT_NE(moved->Status.Revision, added->Status.Revision);

  fs::remove(folder / "改名.md");
  auto deleted = Sync();
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted->Diagnostics.DeletedCount, 1);
  // Back to the first revision, though the index went through other states and one file has a new
  // modification time: the revision depends on the paths and contents, not on times or history.
  EXPECT_EQ(deleted->Status.Revision, first->Status.Revision);
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM chunks_fts"), Sqlite("SELECT COUNT(*) FROM chunks"));
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM chunks WHERE document_path='改名.md'"), "0");

  // Other version tags on a non-empty index: everything is rebuilt.
  ASSERT_EQ(Sqlite("UPDATE metadata SET value='old' WHERE key='chunker_version'; SELECT 1"), "1");
  auto retagged = Sync();
  ASSERT_TRUE(retagged.ok());
  // Both documents count as changed although no file was touched and the sync was not forced; the
  // differing tag alone caused it.
  EXPECT_EQ(retagged->Diagnostics.ChangedCount, 2);
  EXPECT_EQ(Sqlite("SELECT value FROM metadata WHERE key='chunker_version'"), kChunkerVersion);
}

TEST_F(IndexFixture, ASyncFailingInItsFirstBatchLeavesTheIndexAsItWas) {
  ASSERT_TRUE(Sync().ok());
  // Taken before the folder changes, so it still lists the file removed below. The failed sync
  // must show neither that removal nor the new file.
  const std::string before = Sqlite("SELECT group_concat(path) FROM documents");
  folder.Write("坏.md", "");
  fs::remove(folder / "民法典/总则编.md");
  // A document that cannot be chunked aborts the sync: more sections than allowed.
  std::string many;
  // 20,002 headings, just over the limit of 20,000 sections. With three paths at most and 200
  // documents to a batch, the failure comes before any commit.
  for (int i = 0; i < 20002; ++i) many += "# h\n";
  folder.Write("坏.md", many);
  auto failed = Sync();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "结构化分块 \"坏.md\" 失败: 文档结构化章节超过每文档上限 20000");
  EXPECT_EQ(Sqlite("SELECT group_concat(path) FROM documents"), before);
}

TEST_F(IndexFixture, ADamagedIndexIsBuiltAgainFromTheFolder) {
  // The index only mirrors the folder: whatever became of its file, a sync answers again.
  const std::string head = "SQLite format 3";
  // Three kinds of damage: no database at all, a header cut after 10 bytes, and a full 100-byte
  // header (15 + 1 + 84) whose opening is right but whose fields are all 0xff. The NUL is added as
  // a string of its own because a literal would end at it.
  const std::pair<std::string, std::string> damages[] = {
      {"text", std::string(8192, 'x')},
      {"cut header", head.substr(0, 10)},
      {"header only", head + std::string(1, '\0') + std::string(84, '\xff')},
  };
  for (const auto& [name, bytes] : damages) {
    // Each round starts from a good index, so each damage is met alone.
    ASSERT_TRUE(Sync().ok()) << name;
    std::ofstream(DatabasePath(), std::ios::binary | std::ios::trunc) << bytes;
    // A write-ahead log left beside the file could supply the old pages and hide the damage.
    fs::remove(DatabasePath() + "-wal");
    fs::remove(DatabasePath() + "-shm");
    auto rebuilt = Rebuild(Context::Background(), folder.path().string(), settings);
    ASSERT_TRUE(rebuilt.ok()) << name << ": " << rebuilt.error().Text();
    EXPECT_EQ(rebuilt->DocumentCount, 2) << name;
    EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM documents"), "2") << name;
  }
}


// Eight more statute files of 40 articles each beside the two of the fixture.
void WriteStatutes(vusk::testing::TempDir& folder, int files, int articles) {
  // The number closing each article makes its text unique, so a query can pick out a few of them
  // while the shared words match every article.
  for (int f = 0; f < files; ++f) {
    std::string text = "第一章 总则\n";
    for (int a = 1; a <= articles; ++a) {
      text += "第" + std::to_string(a) + "条 当事人应当按照约定全面履行自己的义务，合同另有约定的除外。编号" +
              std::to_string(f) + "-" + std::to_string(a) + "。\n";
    }
    folder.Write("法规/第" + std::to_string(f) + "号.md", text);
  }
}

TEST_F(IndexFixture, ACancelledBuildKeepsWhatItCommittedAndGoesOnFromThere) {
  // Eight files and the fixture's two make ten documents, so a batch of 5 stops the build exactly
  // halfway.
  WriteStatutes(folder, 8, 40);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  settings.Batching.Documents = 5;
  settings.Batching.OnCommitted = [cancel = cancel](int64_t committed) {
    if (committed >= 5) cancel();
  };
  const std::string root = *CanonicalRoot(folder.path().string());
  {
    // Opened by hand, because Sync passes neither the cancellable context nor the batching. The
    // block closes the index before sqlite3 reads it and before Sync takes the lock again.
    auto index = OpenIndexAt(Context::Background(), settings, root);
    ASSERT_TRUE(index.ok()) << index.error().Text();
    auto cancelled = SyncIndex(ctx, index->db(), root, false, settings.Scan, settings.Batching);
    ASSERT_FALSE(cancelled.ok());
  }
  // Half the folder is in, and the index does not claim to mirror it.
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM documents"), "5");
  EXPECT_EQ(Sqlite("SELECT value FROM metadata WHERE key='revision'"), "");
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM chunks"), Sqlite("SELECT COUNT(*) FROM chunks_fts"));

  settings.Batching.OnCommitted = nullptr;
  auto resumed = Sync();
  ASSERT_TRUE(resumed.ok()) << resumed.error().Text();
  EXPECT_EQ(resumed->Diagnostics.ChangedCount, 5);  // only the rest
  EXPECT_EQ(resumed->Status.DocumentCount, 10);
  EXPECT_NE(resumed->Status.Revision, "");
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM chunks"), Sqlite("SELECT COUNT(*) FROM chunks_fts"));
  // Every full-text row is its chunk's: same rowid, same id.
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM chunks c JOIN chunks_fts f ON f.rowid=c.rowid AND f.chunk_id=c.id"),
            Sqlite("SELECT COUNT(*) FROM chunks"));
}

TEST_F(IndexFixture, APageOverwrittenWithZerosIsRepairedByTheNextSearch) {
  WriteStatutes(folder, 8, 40);
  auto first = Search(Context::Background(), folder.path().string(), "违约金", {}, settings);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // Moves every page from the write-ahead log into the main file; otherwise the zeros written
  // below could be masked by a newer copy in the log.
  Sqlite("PRAGMA wal_checkpoint(TRUNCATE)");
  const int64_t page = std::stoll(Sqlite("SELECT pageno FROM dbstat WHERE name='chunks' AND pagetype='leaf' LIMIT 1 OFFSET 3"));
  const int64_t page_size = std::stoll(Sqlite("PRAGMA page_size"));
  {
    std::fstream db(DatabasePath(), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so page 3 of a 4096-byte layout starts at byte 8192. Opening
    // for both reading and writing keeps the rest of the file.
    db.seekp((page - 1) * page_size);
    const std::string zeros(static_cast<size_t>(page_size), '\0');
    db.write(zeros.data(), page_size);
  }
  // A short term scans every chunk, so the search reads the damaged page.
  auto repaired = Search(Context::Background(), folder.path().string(), "合同", {}, settings);
  ASSERT_TRUE(repaired.ok()) << repaired.error().Text();
  EXPECT_FALSE(repaired->Results.empty());
  EXPECT_EQ(repaired->Diagnostics.DocumentCount, 10);
  EXPECT_EQ(Sqlite("PRAGMA integrity_check"), "ok");
}

TEST_F(IndexFixture, ATermInMoreChunksThanAreRankedSaysSo) {
  WriteStatutes(folder, 60, 90);  // 5,400 chunks, every one holding both terms
  // Last in the folder's order, past the ranked matches, but the term is in its title.
  folder.Write("法规/第99号当事人须知.md", "第一条 本须知适用于全部案件。\n");
  // 60 × 90 = 5,400 matching chunks exceed both bounds, 4000 and 5000. 当事人 has the three
  // characters a trigram needs, 合同 only two. As a substring, 编号7-3 occurs in just 11 articles (3
  // and 30 to 39 of file 7), so no note is expected.
  struct Case {
    const char* query;
    const char* backend;
    const char* note;
  } cases[] = {
      {"当事人", kBackendFTS, "命中分块过多：仅对最先命中的 4000 个分块排序"},
      {"合同", kBackendLike, "检索词过短且命中过多：仅在最先命中的 5000 个分块中排序"},
      {"编号7-3", kBackendFTS, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = Search(Context::Background(), folder.path().string(), c.query, {.Limit = 10}, settings);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Backend, c.backend);
    EXPECT_FALSE(got->Results.empty());
    EXPECT_LE(got->Results.size(), 10u);
    bool noted = false;
    // Only the start of the warning is compared, and a case without a note never reaches
    // starts_with.
    for (const std::string& w : got->Diagnostics.Warnings) noted |= c.note && w.starts_with(c.note);
    EXPECT_EQ(noted, c.note != nullptr);
    // Both sides are the same constant, so comparing the pointers is enough. The extra file has
    // 当事人 in its name but not in its text, so only a match on the title can bring it up.
    if (c.backend == kBackendFTS && c.note) {
      bool found = false;
      for (const SearchResult& r : got->Results) found |= r.RelativePath == "法规/第99号当事人须知.md";
      EXPECT_TRUE(found);
    }
  }
}

TEST_F(IndexFixture, PastTheChunkCapTheRestIsLeftOutAndNamed) {
  WriteStatutes(folder, 8, 40);
  // The eight statutes alone come to 320 chunks, so a cap of 100 must leave some files out.
  settings.Batching.MaxChunks = 100;
  auto got = Search(Context::Background(), folder.path().string(), "违约金", {}, settings);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_FALSE(got->Results.empty());  // the fixture's contract statute fits
  EXPECT_LE(got->Diagnostics.ChunkCount, 100);
  ASSERT_FALSE(got->Diagnostics.Warnings.empty());
  // The number left out is derived from the number indexed, so the test does not fix which files
  // fit, only that the two add up to ten.
  EXPECT_EQ(got->Diagnostics.Warnings.back(),
            "知识库索引分块总数已达上限 100，另有 " + std::to_string(10 - got->Diagnostics.DocumentCount) +
                " 个文件未编入索引");
  // The next search neither fails nor chunks anything again.
  auto again = Search(Context::Background(), folder.path().string(), "当事人", {}, settings);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->Diagnostics.ChangedCount, 0);
}

TEST_F(IndexFixture, AnotherProcessHoldingTheLockTimesOut) {
  // Creates the empty index, and with it the directory that the flock program needs for its lock
  // file.
  auto empty = CurrentStatus(Context::Background(), folder.path().string(), settings);
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(empty->Revision, "");
  EXPECT_EQ(empty->DocumentCount, 0);
  EXPECT_EQ(empty->IndexedAt, "");

  const std::string lock = fs::path(DatabasePath()).parent_path() / "index.lock";
  // The child's output comes through this pipe, and it prints only after flock has the lock, so
  // reading a byte proves the lock is held without any sleep.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);  // one group, so the whole holder dies with the test
    ::dup2(ready[1], 1);
    ::execlp("flock", "flock", lock.c_str(), "sh", "-c", "echo held; exec sleep 30", nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  char buf[8] = {};
  // The parent has closed its own writing end, so a child that fails to start gives end of file
  // here instead of blocking the test.
  ASSERT_GT(::read(ready[0], buf, sizeof buf), 0);  // the lock is held from here on
  ::close(ready[0]);
  auto timed_out = Rebuild(Context::Background(), folder.path().string(), settings);
  ::kill(-child, SIGKILL);
  // The holder is killed and reaped before the timeout is checked, so a failed check leaves no
  // process behind with the lock.
  ASSERT_TRUE(vusk::testing::WaitChild(child, nullptr));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().Text(), "等待知识库索引锁超时，请稍后重试");
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM documents"), "0");
}

TEST(CanonicalRoot, RefusesBlankMissingAndFileRoots) {
  vusk::testing::TempDir dir;
  dir.Write("file.md", "x");
  struct Case {
    std::string root, want;
  };
  // Two spaces are trimmed to nothing and refused as empty; a regular file exists but is not a
  // directory.
  const Case cases[] = {
      {"  ", "知识库目录不能为空"},
      {(dir / "file.md").string(), "知识库目录不存在或不是文件夹"},
  };
  for (const Case& c : cases) {
    auto got = CanonicalRoot(c.root);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  auto missing = CanonicalRoot((dir / "missing").string());
  ASSERT_FALSE(missing.ok());
  // rfind from position 0 tests for a prefix: what follows it is the system's own reason, which
  // the test leaves open.
  EXPECT_EQ(missing.error().Text().rfind("读取知识库目录失败: ", 0), 0u);
}

}  // namespace
}  // namespace vusk::knowledgeindex

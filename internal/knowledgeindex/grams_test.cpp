#include "internal/knowledgeindex/grams.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/knowledgeindex/search.h"
#include "tests/support/temp_dir.h"

namespace vusk::knowledgeindex {
namespace {

namespace fs = std::filesystem;

// Queries whose answers through the short-term index must be those of a scan of every chunk, and
// whose full-text answers ranked here must be those the database ranks:
// one to four characters, two terms, Latin in either case, digits, LIKE's wildcards, the stored
// JSON of headings, a term found nowhere and one in every chunk.
const char* const kQueries[] = {
    "法", "条", "合同", "违约金", "不可抗力", "合同 违约金", "合同 违约", "违约 责任", "nda", "Sl", "sla 约定", "2024",
    "5%", "_x", "u003c", "<甲", "鲸鱼", "鲸", "q", "第一条 为了", "当事人 合同 违约", "nda协议", "协议须知 约定", "合同约", "合同约 违约", "ärzte规定", "ÄRZTE规定",
};

struct GramFixture : ::testing::Test {
  vusk::testing::TempDir folder, support, other_support;
  IndexSettings settings{support.path().string(), std::chrono::milliseconds(300)};

  void SetUp() override {
    folder.Write("民法典/合同编.md",
                 "第三编 合同<甲&乙>\n第一章 一般规定\n第五百七十七条 当事人一方不履行合同义务的，应当承担违约责任。\n"
                 "第五百八十五条 当事人可以约定一方违约时应当支付违约金，并承担赔偿责任。\n"
                 "第五百九十条 因不可抗力不能履行合同的，根据不可抗力的影响，部分或者全部免除责任。\n");
    folder.Write("民法典/总则编.md", "第一编 总则\n第一条 为了保护民事主体的合法权益，制定本法。\n");
    folder.Write("英文.md", "第一条 NDA 与 SLA 的约定，费率 5%_X，自2024年起。\n第二条 nda 另行约定。\n");
    folder.Write("合同.md", "第一条 合同是民事主体之间设立、变更、终止民事法律关系的协议。\n");
    folder.Write("海洋/鲸.md", "第一条 鲸类受保护。\n");
    // Three chunks that rank alike; only the third holds the whole query 「合同 违约」 and scores
    // best, yet a document gives only its first two ranked chunks.
    // Titles the full-text index finds with case folded, or as written.
    folder.Write("NDA协议须知.md", "第一条 保密协议的约定。\n");
    folder.Write("Ärzte规定.md", "第一条 医师的约定。\n");
    // Holds every pair of 「合同约」 but not the term: a candidate that the check turns down.
    folder.Write("不约而同.md", "第一条 不约而同约定合同。\n");
    folder.Write("违约.md", "第一条 合同与违约。\n第二条 违约与合同。\n第三条 合同 违约。\n");
  }

  std::string Root() { return *CanonicalRoot(folder.path().string()); }

  // The answer as the model would see it, with its backend and notes.
  std::string Answer(Database& db, const std::string& query, SearchPath path) {
    auto got = SearchChunks(db, query, 20, path);
    EXPECT_TRUE(got.ok()) << query << ": " << (got.ok() ? "" : got.error().Text());
    if (!got.ok()) return "";
    SearchResponse response{query, got->Results, "", got->Backend, false, "", {}};
    response.Diagnostics.Warnings = got->Notes;
    return json::Write(ResponseJSON(response)).value_or("");
  }

  // Syncs with `settings` and compares both ways for every query.
  void ExpectSameAnswers(const IndexSettings& with, const std::vector<std::string>& queries) {
    auto index = OpenIndexAt(Context::Background(), with, Root());
    ASSERT_TRUE(index.ok()) << index.error().Text();
    ASSERT_TRUE(SyncIndex(Context::Background(), index->db(), Root(), false).ok());
    for (const std::string& q : queries) {
      SCOPED_TRACE(q);
      const std::string scanned = Answer(index->db(), q, SearchPath::LikeScan);
      EXPECT_EQ(Answer(index->db(), q, SearchPath::Like), scanned);
      EXPECT_EQ(Answer(index->db(), q, SearchPath::FullText), Answer(index->db(), q, SearchPath::FullTextInDatabase));
      if (QueryTerms(q).size() == 1 && RuneCount(q) < 3) {
        EXPECT_EQ(Answer(index->db(), q, SearchPath::Best), scanned);
      }
    }
  }

  std::string DatabasePath(const IndexSettings& with) { return *IndexDirectory(with, Root()) + "/knowledge.sqlite3"; }

  // Output of the sqlite3 command-line program: another program writing the index.
  std::string Sqlite(const std::string& file, const std::string& sql) {
    FILE* p = ::popen(("sqlite3 '" + file + "' \"" + sql + "\"").c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << sql;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

std::vector<std::string> AllQueries() { return {std::begin(kQueries), std::end(kQueries)}; }

TEST_F(GramFixture, AnswersMatchAScanOfEveryChunkThroughChanges) {
  ExpectSameAnswers(settings, AllQueries());
  // Deleted, rewritten (the last file's rowids are given out again) and new documents.
  folder.Write("海洋/鲸.md", "第一条 鲸鱼与海豚受保护，合同不得约定捕捞。\n第二条 违反者承担违约责任。\n");
  fs::remove(folder.path() / "民法典/总则编.md");
  folder.Write("民法典/物权编.md", "第二编 物权\n第二百零七条 国家、集体、私人的物权受法律平等保护。\n");
  ExpectSameAnswers(settings, AllQueries());
  folder.Write("海洋/鲸.md", "第一条 海豚受保护。\n");
  ExpectSameAnswers(settings, AllQueries());
}

TEST_F(GramFixture, PastTheMatchBoundsTheSameFirstChunksAreRanked) {
  // 5,400 chunks over two blocks of rowids, every one holding 当事人 and 合同, and every pair of
  // 「约定的义」, which only one in five holds.
  for (int f = 0; f < 60; ++f) {
    std::string text = "第一章 总则\n";
    for (int a = 1; a <= 90; ++a) {
      text += "第" + std::to_string(a) + "条 当事人应当按照约定全面履行自己的义务，合同另有约定的除外。编号" +
              std::to_string(f) + "-" + std::to_string(a) + (a % 7 == 0 ? "，须经仲裁" : "") +
              (a % 5 == 0 ? "，依约定的义务" : "") + "。\n";
    }
    folder.Write("法规/第" + std::to_string(f) + "号.md", text);
  }
  // Past the ranked full-text matches and the first candidates, but with the term in its title.
  folder.Write("法规/第99号当事人须知.md", "第一条 本须知适用于全部案件。\n第二条 当事人应当如实陈述。\n");
  folder.Write("法规/第99号约定的义务.md", "第一条 本须知适用于全部案件。\n");
  ExpectSameAnswers(settings, {"合同", "当事人", "仲裁", "编号7-3", "仲裁 编号5", "约定 鲸", "当事人 须知", "全面履行", "约定的义"});
}

TEST_F(GramFixture, ChunksWrittenByAnotherProgramAreFound) {
  ExpectSameAnswers(settings, {"合同"});
  const std::string file = DatabasePath(settings);
  Sqlite(file,
         "INSERT INTO chunks(id,document_path,chunk_index,title,heading_path,article_number,content,document_hash,"
         "chunk_hash,provenance_id,char_start,char_end) SELECT 'x', path, 99, title, 'null', '', '鲲鹏之约', "
         "document_hash, 'h', 'p', 0, 1 FROM documents WHERE path='合同.md'");
  {
    // Before any sync: the chunk is pending, and a candidate for every query.
    auto index = OpenIndexAt(Context::Background(), settings, Root());
    ASSERT_TRUE(index.ok());
    for (const char* q : {"鲲鹏", "鲲", "之约 合同", "合同"}) {
      SCOPED_TRACE(q);
      EXPECT_EQ(Answer(index->db(), q, SearchPath::Like), Answer(index->db(), q, SearchPath::LikeScan));
    }
    EXPECT_EQ(SearchChunks(index->db(), "鲲鹏", 8, SearchPath::Like)->Results.size(), 1u);
  }
  // The next sync folds it in.
  ExpectSameAnswers(settings, {"鲲鹏", "鲲", "之约 合同"});
  EXPECT_EQ(Sqlite(file, "SELECT COUNT(*) FROM chunk_grams_pending"), "0");
}

TEST_F(GramFixture, AnIndexWithoutTheTableIsFilledFromItsChunksOnFirstOpen) {
  auto built = Rebuild(Context::Background(), folder.path().string(), settings);
  ASSERT_TRUE(built.ok()) << built.error().Text();
  // The same index as a program without the short-term table left it, under another support
  // directory so that no kept connection serves it.
  const std::string old_file = DatabasePath(settings);
  Sqlite(old_file, "PRAGMA wal_checkpoint(TRUNCATE)");
  IndexSettings other{other_support.path().string(), std::chrono::milliseconds(300)};
  const std::string file = DatabasePath(other);
  fs::create_directories(fs::path(file).parent_path());
  fs::copy_file(old_file, file);
  Sqlite(file,
         "DROP TRIGGER chunks_grams_insert; DROP TRIGGER chunks_grams_update; DROP TABLE chunk_grams; "
         "DROP TABLE chunk_grams_pending");
  auto got = Search(Context::Background(), folder.path().string(), "违约", {}, other);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Diagnostics.ChangedCount, 0);  // kept, not built again from the folder
  EXPECT_FALSE(got->Results.empty());
  EXPECT_NE(Sqlite(file, "SELECT COUNT(*) FROM chunk_grams"), "0");
  EXPECT_EQ(Sqlite(file, "SELECT COUNT(*) FROM chunk_grams_pending"), "0");
  ExpectSameAnswers(other, AllQueries());
}

TEST(ChunkGrams, PiecesOfTextAndTerms) {
  // Every character and pair of neighbours per column, ASCII letters folded, no pair across columns.
  EXPECT_EQ(ChunkGrams("Ab", "", "中").size(), 4u);  // a, b, ab, 中
  EXPECT_EQ(ChunkGrams("a", "b", ""), ChunkGrams("A", "B", ""));
  EXPECT_EQ(ChunkGrams("ok", "", "\xff"), std::vector<int64_t>{kAlwaysCandidate});
  EXPECT_EQ(TermGrams("合同违约")->size(), 3u);
  EXPECT_EQ(TermGrams("合同合同")->size(), 3u - 1);  // 合同 twice, 同合 once
  EXPECT_EQ(*TermGrams("A"), *TermGrams("a"));
  EXPECT_FALSE(TermGrams("\xe5\x90").has_value());
  EXPECT_FALSE(TermGrams("").has_value());
}

}  // namespace
}  // namespace vusk::knowledgeindex

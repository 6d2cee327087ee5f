#include "internal/tool/builtin/knowledge_base.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/evidence/ledger.h"
#include "internal/tool/builtin/knowledge_base_index.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;
using vusk::testing::EnvOverride;
using vusk::testing::TempDir;

std::string Call(const tool::ToolPtr& t, const std::string& args, const tool::CallContext& ctx = {}) {
  tool::CallResult r = t->Execute(ctx, args);
  return r.ok() ? r.Text : "ERR " + r.Err->Text();
}

// A home folder of its own for every test; the knowledge base lives inside it.
class KnowledgeBaseTest : public ::testing::Test {
 protected:
  void SetConfig(const std::string& json) { tmp_.Write("home/.vusk/knowledge-base.json", json); }
  std::string Default() const { return (tmp_ / "home/Documents/VUSKHalvane知识库").string(); }

  TempDir tmp_;
  EnvOverride home_{"HOME", (tmp_ / "home").string()};
};

TEST_F(KnowledgeBaseTest, RootFromConfigOrDefault) {
  struct Case {
    std::optional<std::string> config;
    std::string want;
  };
  const std::string home = (tmp_ / "home").string();
  const Case cases[] = {
      {std::nullopt, Default()},
      {R"({"root":" ~/kb "})", home + "/kb"},
      {R"({"root":"/abs/kb"})", "/abs/kb"},
      {R"({"root":"  "})", Default()},
      {R"({"root":3})", Default()},
      {"not json", Default()},
  };
  for (const Case& c : cases) {
    fs::remove(tmp_ / "home/.vusk/knowledge-base.json");
    if (c.config) SetConfig(*c.config);
    EXPECT_EQ(knowledgeBaseRoot(), c.want) << c.config.value_or("(none)");
  }
  EnvOverride no_home("HOME", "");
  EXPECT_EQ(knowledgeBaseRoot(), "VUSKHalvane知识库");
}

TEST_F(KnowledgeBaseTest, PathResolution) {
  SetConfig(R"({"root":"~/kb"})");
  const fs::path kb = tmp_ / "home/kb";
  fs::create_directories(kb / "inside");
  fs::create_directories(tmp_ / "outside");
  fs::create_symlink(tmp_ / "outside", kb / "escape");
  tmp_.Write("home/kb/inside/real.md", "x");
  fs::create_symlink(kb / "inside/real.md", kb / "link.md");
  struct Case {
    std::string rel;
    std::string want;  // "ERR ..." or the expected path
  };
  const Case cases[] = {
      {"../x.md", "ERR path escapes knowledge base root"},
      {"/etc/x.md", "ERR path escapes knowledge base root"},
      {".", "ERR path escapes knowledge base root"},
      {"   ", "ERR path escapes knowledge base root"},
      {"a/../../x", "ERR path escapes knowledge base root"},
      {"escape/x.md", "ERR path escapes knowledge base root"},
      {"link.md", "ERR final knowledge base path must not be a symbolic link"},
      {"法律法规/../a.md", (kb / "a.md").string()},
      {" 新/目录/b.md ", (kb / "新/目录/b.md").string()},
  };
  for (const Case& c : cases) {
    auto r = resolveKBPath(c.rel);
    EXPECT_EQ(r.ok() ? *r : "ERR " + r.error().Text(), c.want) << c.rel;
  }
}

TEST_F(KnowledgeBaseTest, SaveCreatesFoldersAndReports) {
  const tool::ToolPtr save = NewKnowledgeBaseSave();
  EXPECT_EQ(Call(save, R"({"path":"模板文档/民事起诉状.md","content":"起诉状"})"),
            "Saved to knowledge base: 模板文档/民事起诉状.md");
  const fs::path doc = fs::path(Default()) / "模板文档/民事起诉状.md";
  EXPECT_EQ(vusk::testing::ReadFile(doc), "起诉状");
  struct stat st {};
  ASSERT_EQ(::stat(doc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Call(save, R"({"path":"x.md","content":"  ","summary":"已保存要点"})"), "已保存要点");

  struct Case {
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {R"({"path":"","content":""})", "ERR knowledge_base_save: path is required"},
      {R"({"path":"a.md","content":""})", "ERR knowledge_base_save: content is required"},
      {R"({"path":"../a.md","content":"c"})", "ERR knowledge_base_save: path escapes knowledge base root"},
      {R"({"path":7})", "ERR knowledge_base_save: invalid args: field \"path\" must be a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(save, c.args), c.want) << c.args;

  auto reporter = std::dynamic_pointer_cast<const tool::ArtifactReporter>(save);
  ASSERT_NE(reporter, nullptr);
  auto paths = reporter->ArtifactPaths(R"({"path":"模板文档/民事起诉状.md"})");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(*paths, std::vector<std::string>{fs::canonical(doc).string()});
  EXPECT_EQ(reporter->ArtifactPaths(R"({"path":" "})").error().Text(), "path is required");
  EXPECT_EQ(tool::ReportedArtifactPaths(save, R"({"path":"a/b.md"})").size(), 1u);
}

TEST_F(KnowledgeBaseTest, GuardRefusesUnreadFiles) {
  tool::CallContext ctx;
  ctx.guard = filecas::WithTracker(ctx.guard, filecas::NewTracker());
  const tool::ToolPtr save = NewKnowledgeBaseSave();
  EXPECT_EQ(Call(save, R"({"path":"a.md","content":"one"})", ctx), "Saved to knowledge base: a.md");
  // The session's own write counts as observed; a change behind its back does not.
  EXPECT_EQ(Call(save, R"({"path":"a.md","content":"two"})", ctx), "Saved to knowledge base: a.md");
  tmp_.Write("home/Documents/VUSKHalvane知识库/b.md", "someone else's");
  const std::string refused = Call(save, R"({"path":"b.md","content":"mine"})", ctx);
  EXPECT_EQ(refused.rfind("ERR knowledge_base_save: failed to write: FS_NOT_OBSERVED: ", 0), 0u) << refused;
  const std::string del = Call(NewKnowledgeBaseDelete(), R"({"path":"b.md"})", ctx);
  EXPECT_EQ(del.rfind("ERR knowledge_base_delete: failed to delete: FS_NOT_OBSERVED: ", 0), 0u) << del;
  EXPECT_EQ(tmp_.Read("home/Documents/VUSKHalvane知识库/b.md"), "someone else's");
}

TEST_F(KnowledgeBaseTest, DeleteOnlyRegularFiles) {
  tmp_.Write("home/Documents/VUSKHalvane知识库/旧/旧版本.md", "old");
  fs::create_directories(fs::path(Default()) / "空");
  ASSERT_EQ(::mkfifo((fs::path(Default()) / "pipe").c_str(), 0600), 0);
  const tool::ToolPtr del = NewKnowledgeBaseDelete();
  struct Case {
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {R"({"path":"空"})",
       "ERR knowledge_base_delete: directory deletion is disabled for safety; remove empty folders in the file "
       "manager"},
      {R"({"path":"pipe"})", "ERR knowledge_base_delete: only regular files can be deleted"},
      {R"({"path":" missing.md"})", "ERR knowledge_base_delete:  missing.md not found"},
      {R"({"path":""})", "ERR knowledge_base_delete: path is required"},
      {R"({"path":"../x"})", "ERR knowledge_base_delete: path escapes knowledge base root"},
      {R"({"path":"旧/旧版本.md"})", "Deleted from knowledge base: 旧/旧版本.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(del, c.args), c.want) << c.args;
  EXPECT_FALSE(fs::exists(fs::path(Default()) / "旧/旧版本.md"));
}

// A save is recorded as a write of the file it writes in the knowledge base, never of the
// argument read as a workspace path.
TEST_F(KnowledgeBaseTest, WritesCountAsEvidence) {
  const tool::ToolPtr save = NewKnowledgeBaseSave();
  const std::string args = R"({"path":"法律法规/要点.md","content":"x"})";
  const std::string written = (fs::path(Default()) / "法律法规/要点.md").string();
  EXPECT_EQ(tool::ReportedArtifactPaths(save, args), std::vector<std::string>{written});
  auto ledger = evidence::NewLedger();
  ledger->Record(evidence::ReceiptFromToolCall(save->Name(), args, true, save->ReadOnly(),
                                               tool::ReportedArtifactPaths(save, args)));
  EXPECT_TRUE(ledger->HasSuccessfulWrite({written}));
  EXPECT_FALSE(ledger->HasSuccessfulWrite({"法律法规/要点.md"}));
  for (const char* name : {"knowledge_base_save", "knowledge_base_delete"}) {
    evidence::Receipt r = evidence::ReceiptFromToolCall(name, args, true, false);
    EXPECT_TRUE(r.Write) << name;
    EXPECT_TRUE(r.Paths.empty()) << name;
  }
}

// Records the calls it gets and answers with a fixed response or error.
class FakeIndex : public KnowledgeIndex {
 public:
  Result<KnowledgeSearchResponse> Search(const Context&, const std::string& folder, const std::string& query,
                                         int64_t limit, bool force) override {
    std::lock_guard lock(mu);
    calls.push_back(folder + "|" + query + "|" + std::to_string(limit) + "|" + (force ? "force" : "sync"));
    if (fail) return Error::New("知识库检索词不能为空");
    return response;
  }
  std::mutex mu;  // guards calls
  std::vector<std::string> calls;
  bool fail = false;
  KnowledgeSearchResponse response;
};

TEST_F(KnowledgeBaseTest, SearchPassesThroughTheIndex) {
  const tool::ToolPtr search = NewKnowledgeBaseSearch();
  auto previous = SetKnowledgeIndex(nullptr);
  EXPECT_EQ(Call(search, R"({"query":"违约金"})"), "ERR knowledge_base_search: knowledge index is not available");
  auto fake = std::make_shared<FakeIndex>();
  SetKnowledgeIndex(fake);
  fake->response.Query = "违约金";
  KnowledgeSearchResult hit;
  hit.Title = "民法典";
  hit.RelativePath = "法律法规/民法典.md";
  hit.HeadingPath = "合同编 > 违约责任";
  hit.Snippet = "<违约金>";
  hit.Score = 1.5;
  hit.Citation = "c";
  hit.ProvenanceID = "p";
  hit.DocumentHash = "d";
  hit.ChunkHash = "h";
  hit.CharStart = 3;
  hit.CharEnd = 9;
  fake->response.Results = {hit};
  fake->response.Revision = 4;
  fake->response.Backend = "sqlite-fts5";
  fake->response.IndexedAt = "2026-06-18T23:15:56Z";
  fake->response.Diagnostics.DocumentCount = 1;
  EXPECT_EQ(Call(search, R"({"query":" 违约金 ","limit":500})"),
            R"({"query":"违约金","results":[{"title":"民法典","relativePath":"法律法规/民法典.md","headingPath":"合同编 \u003e 违约责任","snippet":"\u003c违约金\u003e","score":1.5,"citation":"c","provenanceId":"p","documentHash":"d","chunkHash":"h","charStart":3,"charEnd":9}],"revision":4,"backend":"sqlite-fts5","cacheHit":false,"indexedAt":"2026-06-18T23:15:56Z","diagnostics":{"documentCount":1,"chunkCount":0,"changedCount":0,"deletedCount":0,"skippedCount":0,"failedCount":0}})");
  Call(search, R"({"query":"x"})");
  fake->fail = true;
  EXPECT_EQ(Call(search, R"({"query":""})"), "ERR knowledge_base_search: 知识库检索词不能为空");
  EXPECT_EQ(Call(search, R"({"query":"x","limit":"8"})"),
            "ERR knowledge_base_search: invalid args: field \"limit\" must be an integer");
  EXPECT_EQ(fake->calls, (std::vector<std::string>{Default() + "| 违约金 |500|sync", Default() + "|x|0|sync",
                                                   Default() + "||0|sync"}));
  EXPECT_TRUE(search->ReadOnly());
  SetKnowledgeIndex(previous);
}

}  // namespace
}  // namespace vusk::builtin

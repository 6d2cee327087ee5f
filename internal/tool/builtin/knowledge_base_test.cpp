/*
 * Runs the root lookup, the path resolution and the save, delete and search tools against real
 * files in a temporary home folder. The fixture points HOME at that folder, so both the settings
 * file and the default knowledge base land inside it. Tools are driven through one helper that
 * flattens success and failure into a single string, which lets the tables compare exact text. One
 * test adds a read tracker to the call context to bring the read-before-write guard into play.
 */
#include "internal/tool/builtin/knowledge_base.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/evidence/ledger.h"
#include "internal/base/json.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;
using vusk::testing::EnvOverride;
using vusk::testing::TempDir;

// Failures come back with an "ERR " prefix, so one expected string in a table covers both the
// outcome and its message.
std::string Call(const tool::ToolPtr& t, const std::string& args, const tool::CallContext& ctx = {}) {
  tool::CallResult r = t->Execute(ctx, args);
  return r.ok() ? r.Text : "ERR " + r.Err->Text();
}

// A home folder of its own for every test; the knowledge base lives inside it.
class KnowledgeBaseTest : public ::testing::Test {
 protected:
  // Writes the text as given, without checking it, so a case can also store malformed JSON.
  void SetConfig(const std::string& json) { tmp_.Write("home/.vusk/knowledge-base.json", json); }
  std::string Default() const { return (tmp_ / "home/Documents/VUSKHalvane知识库").string(); }

  // Must stay declared before home_, whose initialiser uses it. Members are destroyed in reverse
  // order, so the override also ends before the folder it names goes away.
  TempDir tmp_;
  EnvOverride home_{"HOME", (tmp_ / "home").string()};
};

TEST_F(KnowledgeBaseTest, RootFromConfigOrDefault) {
  struct Case {
    std::optional<std::string> config;
    std::string want;
  };
  const std::string home = (tmp_ / "home").string();
  // A usable root is trimmed before "~" is expanded: " ~/kb " gives home + "/kb". A blank root, a
  // root that is not a string and a file that does not parse all fall back to the default folder
  // instead of failing.
  const Case cases[] = {
      {std::nullopt, Default()},
      {R"({"root":" ~/kb "})", home + "/kb"},
      {R"({"root":"/abs/kb"})", "/abs/kb"},
      {R"({"root":"~"})", home},
      {R"({"root":"  "})", Default()},
      {R"({"root":3})", Default()},
      {"not json", Default()},
  };
  for (const Case& c : cases) {
    // Clears the previous case's settings; without this the case that has no config would read a
    // leftover file. Removing a file that is not there is no error.
    fs::remove(tmp_ / "home/.vusk/knowledge-base.json");
    if (c.config) SetConfig(*c.config);
    EXPECT_EQ(knowledgeBaseRoot(), c.want) << c.config.value_or("(none)");
  }
  // A FIFO or a device in place of the file is not waited on.
  fs::remove(tmp_ / "home/.vusk/knowledge-base.json");
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((tmp_ / "home/.vusk/knowledge-base.json").c_str(), 0600), 0);
  EXPECT_EQ(knowledgeBaseRoot(), Default());
  fs::remove(tmp_ / "home/.vusk/knowledge-base.json");
  // The link leads to a device that never reaches end of file, so a reader that looked only for a
  // regular end would not finish.
  fs::create_symlink("/dev/zero", tmp_ / "home/.vusk/knowledge-base.json");
  EXPECT_EQ(knowledgeBaseRoot(), Default());
  // With an empty HOME there is nothing to prefix, and the default folder stays a relative name.
  EnvOverride no_home("HOME", "");
  EXPECT_EQ(knowledgeBaseRoot(), "VUSKHalvane知识库");
}

TEST_F(KnowledgeBaseTest, PathResolution) {
  SetConfig(R"({"root":"~/kb"})");
  const fs::path kb = tmp_ / "home/kb";
  fs::create_directories(kb / "inside");
  fs::create_directories(tmp_ / "outside");
  // By its text escape/x.md lies inside the root; only resolving the link shows that it leads to a
  // sibling folder.
  fs::create_symlink(tmp_ / "outside", kb / "escape");
  tmp_.Write("home/kb/inside/real.md", "x");
  // The target is inside the root, so the refusal expected for link.md comes from the rule on
  // final links and not from the escape check.
  fs::create_symlink(kb / "inside/real.md", kb / "link.md");
  struct Case {
    std::string rel;
    std::string want;  // "ERR ..." or the expected path
  };
  // "." and a blank path name the root itself, which is no document, and get the same error as a
  // real escape. 法律法规/../a.md is accepted because it cleans to a.md, even though 法律法规 does not
  // exist. The last case shows that outer blanks are trimmed and that missing parent folders are
  // no obstacle to resolving.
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

// A knowledge base set to the home folder holds the product's folder too: its key file is
// neither replaced nor deleted through the knowledge base tools.
TEST_F(KnowledgeBaseTest, StoredKeysAreNoDocuments) {
  // Both variables are blanked so that values from the developer's own environment cannot
  // influence the outcome.
  EnvOverride product_home("BRIMLOW_HOME", "");
  EnvOverride state_home("BRIMLOW_STATE_HOME", "");
  // With the whole home folder as root, .vusk/.env is an ordinary path inside the knowledge base.
  // The path check has no reason to object, so the refusal has to come from the check for key
  // files.
  SetConfig(R"({"root":")" + (tmp_ / "home").string() + R"("})");
  const fs::path keys = tmp_.Write("home/.vusk/.env", "DEEPSEEK_API_KEY=sk-kb\n");
  for (const auto& [tool, args] :
       {std::pair{NewKnowledgeBaseDelete(), std::string(R"({"path":".vusk/.env"})")},
        std::pair{NewKnowledgeBaseSave(), std::string(R"({"path":".vusk/.env","content":"x"})")}}) {
    const std::string got = Call(tool, args);
    EXPECT_NE(got.find("holds the stored API keys"), std::string::npos)
        << tool->Name() << ": " << got;
  }
  // The error text alone would not show that nothing was touched; the unchanged content does.
  EXPECT_EQ(vusk::testing::ReadFile(keys), "DEEPSEEK_API_KEY=sk-kb\n");
}

TEST_F(KnowledgeBaseTest, SaveCreatesFoldersAndReports) {
  const tool::ToolPtr save = NewKnowledgeBaseSave();
  EXPECT_EQ(Call(save, R"({"path":"模板文档/民事起诉状.md","content":"起诉状"})"),
            "Saved to knowledge base: 模板文档/民事起诉状.md");
  const fs::path doc = fs::path(Default()) / "模板文档/民事起诉状.md";
  EXPECT_EQ(vusk::testing::ReadFile(doc), "起诉状");
  struct stat st {};
  ASSERT_EQ(::stat(doc.c_str(), &st), 0);
  // The mask drops the file type, which st_mode carries along with the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Content made of blanks is accepted, unlike the empty string in the table below, and a given
  // summary replaces the standard success message.
  EXPECT_EQ(Call(save, R"({"path":"x.md","content":"  ","summary":"已保存要点"})"), "已保存要点");

  struct Case {
    const char* args;
    const char* want;
  };
  // The first case lacks both values and pins the order of the checks: path is reported before
  // content. The last has no content either, yet the type error on path wins, since arguments are
  // read before they are checked for presence.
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
  // canonical() needs an existing file, which the first save above has created. The reported path
  // is compared in its link-resolved form.
  EXPECT_EQ(*paths, std::vector<std::string>{fs::canonical(doc).string()});
  EXPECT_EQ(reporter->ArtifactPaths(R"({"path":" "})").error().Text(), "path is required");
  // a/b.md was never saved, yet one path is reported: the path is worked out from the arguments
  // and does not depend on a finished write.
  EXPECT_EQ(tool::ReportedArtifactPaths(save, R"({"path":"a/b.md"})").size(), 1u);
}

TEST_F(KnowledgeBaseTest, GuardRefusesUnreadFiles) {
  tool::CallContext ctx;
  // Attaches a fresh tracker to the guard; the same ctx must go to each call below, as the tracker
  // holds what this session has observed.
  ctx.guard = filecas::WithTracker(ctx.guard, filecas::NewTracker());
  const tool::ToolPtr save = NewKnowledgeBaseSave();
  // a.md does not exist yet, so there is no earlier content that would have to be read first.
  EXPECT_EQ(Call(save, R"({"path":"a.md","content":"one"})", ctx), "Saved to knowledge base: a.md");
  // The session's own write counts as observed; a change behind its back does not.
  EXPECT_EQ(Call(save, R"({"path":"a.md","content":"two"})", ctx), "Saved to knowledge base: a.md");
  // Written straight to disk and not through a tool call with ctx, so the tracker knows nothing of
  // this file.
  tmp_.Write("home/Documents/VUSKHalvane知识库/b.md", "someone else's");
  const std::string refused = Call(save, R"({"path":"b.md","content":"mine"})", ctx);
  // rfind with start 0 can match only at the beginning, which makes this a prefix test; the text
  // after the error code is left open.
  EXPECT_EQ(refused.rfind("ERR knowledge_base_save: failed to write: FS_NOT_OBSERVED: ", 0), 0u) << refused;
  const std::string del = Call(NewKnowledgeBaseDelete(), R"({"path":"b.md"})", ctx);
  EXPECT_EQ(del.rfind("ERR knowledge_base_delete: failed to delete: FS_NOT_OBSERVED: ", 0), 0u) << del;
  // Covers both refusals at once: the save did not overwrite the file and the delete did not
  // remove it.
  EXPECT_EQ(tmp_.Read("home/Documents/VUSKHalvane知识库/b.md"), "someone else's");
}

TEST_F(KnowledgeBaseTest, DeleteOnlyRegularFiles) {
  tmp_.Write("home/Documents/VUSKHalvane知识库/旧/旧版本.md", "old");
  fs::create_directories(fs::path(Default()) / "空");
  // A pipe is neither a folder nor a regular file, so it reaches the second refusal rather than
  // the one for directories.
  ASSERT_EQ(::mkfifo((fs::path(Default()) / "pipe").c_str(), 0600), 0);
  const tool::ToolPtr del = NewKnowledgeBaseDelete();
  struct Case {
    const char* args;
    const char* want;
  };
  // The missing file is quoted as it was passed in, with its leading blank, hence the two spaces
  // in that message. The one successful delete names a file in a subfolder.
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
  // The ledger is fed the reported paths, so what it can confirm later depends on what the save
  // tool reports.
  auto ledger = evidence::NewLedger();
  ledger->Record(evidence::ReceiptFromToolCall(save->Name(), args, true, save->ReadOnly(),
                                               tool::ReportedArtifactPaths(save, args)));
  EXPECT_TRUE(ledger->HasSuccessfulWrite({written}));
  // The relative argument must not match, or a file of the same name in the workspace would pass
  // as written.
  EXPECT_FALSE(ledger->HasSuccessfulWrite({"法律法规/要点.md"}));
  for (const char* name : {"knowledge_base_save", "knowledge_base_delete"}) {
    // No reported paths are passed here. The receipt still counts as a write, but its path list
    // stays empty instead of being filled from the "path" argument.
    evidence::Receipt r = evidence::ReceiptFromToolCall(name, args, true, false);
    EXPECT_TRUE(r.Write) << name;
    EXPECT_TRUE(r.Paths.empty()) << name;
  }
}

TEST_F(KnowledgeBaseTest, SearchAnswersFromTheFoldersIndex) {
  // Puts the state folder inside the temporary directory, so the test neither reads nor leaves
  // state elsewhere.
  EnvOverride state("BRIMLOW_STATE_HOME", (tmp_ / "state").string());
  tmp_.Write("home/Documents/VUSKHalvane知识库/民法典/合同编.md",
             "第三编 合同\n第八章 违约责任\n第五百八十五条 当事人可以约定一方违约时应当支付违约金，并承担赔偿责任。\n");
  tmp_.Write("home/Documents/VUSKHalvane知识库/无标题.txt", "违约金与赔偿责任的说明。\n");
  const tool::ToolPtr search = NewKnowledgeBaseSearch();
  // The blanks around the query are gone from the echoed one checked below, and a limit of 500 is
  // accepted although it exceeds the documented maximum.
  const std::string text = Call(search, R"({"query":" 违约金 赔偿责任 ","limit":500})");
  auto v = json::Parse(text);
  ASSERT_TRUE(v.ok()) << text;
  EXPECT_EQ((*v)["query"], "违约金 赔偿责任");
  EXPECT_EQ((*v)["backend"], "sqlite-fts5");
  EXPECT_EQ((*v)["cacheHit"], false);
  const std::string revision = (*v)["revision"].get<std::string>();
  EXPECT_EQ(revision.size(), 64u);
  ASSERT_EQ((*v)["results"].size(), 2u) << text;
  for (const json::Value& hit : (*v)["results"]) {
    EXPECT_EQ(hit["citation"].get<std::string>().rfind("【知识库：", 0), 0u) << text;
    // Hits are told apart by path, so the test does not depend on their ranking. The .md file
    // yields two headings and an article number; the .txt file has no such lines, which gives a
    // null headingPath and no articleNumber key.
    if (hit["relativePath"] == "民法典/合同编.md") {
      ASSERT_TRUE(hit["headingPath"].is_array()) << text;
      EXPECT_EQ(hit["headingPath"][0], "第三编 合同");
      EXPECT_EQ(hit["headingPath"][1], "第八章 违约责任");
      EXPECT_EQ(hit["articleNumber"], "第五百八十五条");
    } else {
      EXPECT_TRUE(hit["headingPath"].is_null()) << text;
      EXPECT_FALSE(hit.contains("articleNumber"));
    }
  }
  // This query differs from the first only in its outer blanks and is still answered from the
  // cache.
  auto again = json::Parse(Call(search, R"({"query":"违约金 赔偿责任","limit":500})"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["cacheHit"], true);
  EXPECT_EQ((*again)["results"], (*v)["results"]);
  // A two-character term goes through the short-term index to the LIKE conditions.
  auto short_term = json::Parse(Call(search, R"({"query":"赔偿"})"));
  ASSERT_TRUE(short_term.ok());
  EXPECT_EQ((*short_term)["backend"], "sqlite-like-fallback");
  EXPECT_EQ((*short_term)["results"].size(), 2u);
  // Another program edits a file between two calls: the next answer is the edited folder's.
  tmp_.Write("home/Documents/VUSKHalvane知识库/无标题.txt", "与本案无关的说明。\n");
  // The rewritten file no longer contains either term, so one hit of two remains. The new revision
  // and the cache miss show that the edit was noticed without any call announcing it.
  auto edited = json::Parse(Call(search, R"({"query":"违约金 赔偿责任","limit":500})"));
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ((*edited)["cacheHit"], false);
  EXPECT_NE((*edited)["revision"], revision);
  EXPECT_EQ((*edited)["results"].size(), 1u);

  EXPECT_EQ(Call(search, R"({"query":"  "})").rfind("ERR knowledge_base_search: ", 0), 0u);
  EXPECT_EQ(Call(search, R"({"query":"x","limit":"8"})"),
            "ERR knowledge_base_search: invalid args: field \"limit\" must be an integer");
  EXPECT_TRUE(search->ReadOnly());
}

}  // namespace
}  // namespace vusk::builtin

/*
 * Runs the manager end to end against the scripted Python server and checks the exact text that
 * users of the tools get. The fixture writes a small source file into a temporary folder, and Make
 * adds a "fake" language to the default table, with flags that choose how the server behaves. The
 * server logs what it receives, so a test can also count the messages sent. Tests that need the
 * server are skipped without python3; the table and missing-server tests run anyway.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/lsp/fake_server.h"
#include "internal/lsp/lsp.h"
#include "tests/support/temp_dir.h"

namespace vusk::lsp {
namespace {

using testing::FakeArgs;
using testing::FastTimings;
using testing::LoggedMethods;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = testing::PythonPath();
    log_ = (dir_ / "server.log").string();
    // "ä" is one UTF-16 unit but two UTF-8 bytes, so the column of "sym" shows which encoding was
    // used. The blanks around "line two" show that quoted lines are trimmed.
    dir_.Write("src/a.fake", "abcdä sym\n  line two  \n");
  }

  // Starts no server yet; the first query does. Returns null without python3, so tests call
  // NEED_PYTHON first.
  std::shared_ptr<Manager> Make(const std::vector<std::string>& flags = {}) {
    if (python_.empty()) return nullptr;
    auto specs = DefaultSpecs();
    specs["fake"] = ServerSpec{python_, FakeArgs(log_, flags), {}, "fake", {".fake"}, "none"};
    return std::make_shared<Manager>(dir_.path().string(), specs, FastTimings());
  }

  vusk::testing::TempDir dir_;
  // Takes its value from dir_, so it has to be declared after it.
  vusk::testing::EnvOverride state_home_{"BRIMLOW_STATE_HOME", dir_.path().string()};
  std::string python_, log_;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would go on.
#define NEED_PYTHON() \
  if (python_.empty()) GTEST_SKIP() << "python3 is not installed"

TEST_F(ManagerTest, FilesWithoutAServer) {
  vusk::testing::TempDir empty_path;
  // Points PATH at an empty folder so that an installed gopls is not found there.
  vusk::testing::EnvOverride path("PATH", empty_path.path().string());
  auto specs = DefaultSpecs();
  specs["mylang"] = ServerSpec{"", {}, {}, "mylang", {".my"}, ""};
  Manager m(dir_.path().string(), specs);
  struct Case {
    std::string file;
    std::string want;
  };
  // None of these files exist. The server is chosen before the file is read, so the error is about
  // the server each time. "main.GO" also shows that extensions match in any case, and the Makefile
  // rows end after "for " because there is no extension to name.
  const std::vector<Case> cases = {
      {"notes.txt", "no language server configured for .txt"},
      {"Makefile", "no language server configured for "},
      {"dir.d/Makefile", "no language server configured for "},
      {"x.my", "no language server configured for mylang files"},
      {"main.GO",
       "language server \"gopls\" not found on PATH. Install it: go install "
       "golang.org/x/tools/gopls@latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto def = m.Definition(Context::Background(), c.file, 1, "x");
    ASSERT_FALSE(def.ok());
    EXPECT_EQ(def.error().Text(), c.want);
    auto diag = m.Diagnostics(Context::Background(), c.file);
    ASSERT_FALSE(diag.ok());
    EXPECT_EQ(diag.error().Text(), c.want);
  }
  auto gopls = m.Hover(Context::Background(), "/abs/main.go", 1, "x");
  ASSERT_FALSE(gopls.ok());
  // The typed detail has to survive the way up through prepare and positionQuery.
  const notInstalledError* detail = gopls.error().Find<notInstalledError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->command, "gopls");
}

TEST_F(ManagerTest, AnswersInTheirFormats) {
  NEED_PYTHON();
  auto m = Make();
  ASSERT_NE(m, nullptr);
  const auto bg = Context::Background();
  // The server named no encoding: UTF-16 units, "ä" counts one.
  EXPECT_EQ(*m->Hover(bg, "src/a.fake", 1, "sym"), "character=6");
  EXPECT_EQ(*m->Definition(bg, "src/a.fake", 1, "sym"), "1 definition(s):\nsrc/a.fake:1  abcdä sym");
  // An absolute path with ".." in it is cleaned first and then shown relative to the workspace.
  EXPECT_EQ(*m->References(bg, dir_.path().string() + "/src/../src/a.fake", 2, "two"),
            "1 reference(s):\nsrc/a.fake:2  line two");
  EXPECT_EQ(*m->Diagnostics(bg, "src/a.fake"), "1 diagnostic(s) in src/a.fake:\n1:5 error spaced out");

  // A file outside the workspace is served too, but shown with its full path.
  vusk::testing::TempDir outside;
  auto other = outside.Write("b.fake", "x y\n").string();
  EXPECT_EQ(*m->Definition(bg, other, 1, "y"), "1 definition(s):\n" + other + ":1  x y");

  auto missing = m->Hover(bg, "src/a.fake", 1, "nothere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "symbol \"nothere\" not found on line 1");
  auto gone = m->Hover(bg, "src/gone.fake", 1, "x");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "stat " + dir_.path().string() + "/src/gone.fake: no such file or directory");
}

TEST_F(ManagerTest, ServerChoicesShapeTheAnswers) {
  NEED_PYTHON();
  struct Case {
    std::vector<std::string> flags;
    std::string want_hover;
    std::string want_definition;
  };
  // With UTF-8 the column moves from 6 to 7. In the last row both queries still succeed: the
  // refusal arrives as the "still indexing" text, which is why the loop can dereference the
  // results.
  const std::vector<Case> cases = {
      {{"--encoding", "utf-8"}, "character=7", "1 definition(s):\nsrc/a.fake:1  abcdä sym"},
      {{"--hover-null", "--links"}, "no hover information",
       "1 definition(s):\nsrc/a.fake:2  line two"},
      {{"--refuse", "100"}, std::string(kStillIndexing), std::string(kStillIndexing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.front());
    auto m = Make(c.flags);
    EXPECT_EQ(*m->Hover(Context::Background(), "src/a.fake", 1, "sym"), c.want_hover);
    EXPECT_EQ(*m->Definition(Context::Background(), "src/a.fake", 1, "sym"), c.want_definition);
    m->Close();
  }
}

// A server that dies never publishes: diagnostics say it is not running, not that the file is
// clean, on the first call and on every later one.
TEST_F(ManagerTest, DeadServerIsNotACleanFile) {
  NEED_PYTHON();
  auto m = Make({"--die-on-open"});
  // The second call gets the same dead client from the manager's map, so it covers the path where
  // the failure is already known.
  for (int call = 0; call < 2; ++call) {
    auto diag = m->Diagnostics(Context::Background(), "src/a.fake");
    ASSERT_FALSE(diag.ok()) << *diag;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The reason between the two checked parts is left open.
    EXPECT_EQ(diag.error().Text().rfind("the language server for src/a.fake is not running (", 0),
              0u)
        << diag.error().Text();
    EXPECT_NE(diag.error().Text().find("); its diagnostics are unknown"), std::string::npos);
  }
  m->Close();
}

// Something other than a source file where one is named is refused at once: a FIFO is never
// opened (that would wait for a writer), a device never read (/dev/zero has no end), a file
// past the cap never sent.
TEST_F(ManagerTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  NEED_PYTHON();
  auto m = Make();
  ASSERT_EQ(::mkfifo((dir_ / "src/pipe.fake").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir_ / "src/zero.fake");
  std::filesystem::create_directories(dir_ / "src/dir.fake");
  {
    std::ofstream big(dir_ / "src/big.fake");
    // One byte over the limit is the smallest size that must be refused. The enclosing block
    // closes the stream, so all bytes are on disk before the queries run.
    big << std::string(kMaxSourceBytes + 1, 'x');
  }
  struct Case {
    std::string file;
    std::string want;  // a part of the error text
  } cases[] = {
      {"src/pipe.fake", "not a regular file"},
      {"src/zero.fake", "not a regular file"},
      {"src/dir.fake", "not a regular file"},
      {"src/big.fake", "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Hover and diagnostics reach the file by different methods of the manager, so each kind of
    // file is tried through both.
    auto hover = m->Hover(Context::Background(), c.file, 1, "x");
    ASSERT_FALSE(hover.ok());
    EXPECT_NE(hover.error().Text().find(c.want), std::string::npos) << hover.error().Text();
    auto diag = m->Diagnostics(Context::Background(), c.file);
    ASSERT_FALSE(diag.ok());
    EXPECT_NE(diag.error().Text().find(c.want), std::string::npos) << diag.error().Text();
  }
  // The server is still fine for real files.
  EXPECT_TRUE(m->Hover(Context::Background(), "src/a.fake", 1, "sym").ok());
  m->Close();
}

// Eight threads race for the first query. One "initialize" shows that resolve let a single start
// through and made the others wait. One "didOpen" and no "didChange" show that the unchanged file
// was sent once, although every query asks for a sync.
TEST_F(ManagerTest, ConcurrentFirstQueriesStartOneServer) {
  NEED_PYTHON();
  auto m = Make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = m->Hover(Context::Background(), "src/a.fake", 1, "sym");
      EXPECT_TRUE(r.ok()) << r.error().Text();
    });
  }
  // All queries must have ended before the log is read, or the counts could miss a message.
  for (auto& t : threads) t.join();
  std::vector<std::string> methods = LoggedMethods(log_);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "initialize"), 1);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "textDocument/didOpen"), 1);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "textDocument/didChange"), 0);

  m->Close();
  // Close emptied the client map and cancelled the context, so this query attempts a new start
  // under the cancelled context and fails.
  EXPECT_FALSE(m->Hover(Context::Background(), "src/a.fake", 1, "sym").ok());
}

TEST_F(ManagerTest, ToolsCheckArgumentsAndAnswer) {
  NEED_PYTHON();
  auto m = Make();
  std::vector<tool::ToolPtr> tools = Tools(m);
  ASSERT_EQ(tools.size(), 4u);
  tool::CallContext ctx;
  // Tools are picked by position: 0 is definition, 2 is hover and 3 is diagnostics.
  EXPECT_EQ(tools[2]->Execute(ctx, R"({"file":"src/a.fake","line":1,"symbol":"sym"})").Text,
            "character=6");
  EXPECT_EQ(tools[3]->Execute(ctx, R"({"file":"src/a.fake"})").Text,
            "1 diagnostic(s) in src/a.fake:\n1:5 error spaced out");
  // A failed query comes back through Err and not as answer text.
  tool::CallResult bad = tools[0]->Execute(ctx, R"({"file":"notes.txt","line":1,"symbol":"x"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.Err->Text(), "no language server configured for .txt");
}

TEST(Specs, DefaultTableAndConfiguredOverlay) {
  auto specs = DefaultSpecs();
  EXPECT_EQ(specs.size(), 15u);
  EXPECT_EQ(specs["cpp"].Command, "clangd");
  EXPECT_EQ(specs["bash"].Args, std::vector<std::string>{"start"});
  EXPECT_EQ(specs["bash"].LanguageID, "shellscript");
  for (const auto& [key, spec] : specs) EXPECT_TRUE(spec.Env.empty()) << key;

  std::map<std::string, config::LSPServer> servers;
  // Only the command and environment are set for "cpp", so its language identifier and extensions
  // must still be the built-in ones afterwards. "nix" is not in the default table and tests an
  // entry built from the configuration alone.
  servers["cpp"].Command = "/opt/llvm/bin/clangd";
  servers["cpp"].Env = {{"CLANGD_FLAGS", "-j=2"}};
  servers["nix"].Command = "nil";
  servers["nix"].Extensions = {".nix"};
  // Merges into a fresh copy of the table, so `specs` still holds the defaults to compare with.
  auto merged = MergeSpecs(DefaultSpecs(), servers);
  EXPECT_EQ(merged["cpp"].Command, "/opt/llvm/bin/clangd");
  EXPECT_EQ(merged["cpp"].LanguageID, "cpp");
  EXPECT_EQ(merged["cpp"].Extensions, specs["cpp"].Extensions);
  EXPECT_EQ(merged["cpp"].Env.at("CLANGD_FLAGS"), "-j=2");
  EXPECT_EQ(merged["nix"].LanguageID, "nix");  // a new key without one takes its key
  EXPECT_EQ(merged["nix"].Extensions, std::vector<std::string>{".nix"});
}

}  // namespace
}  // namespace vusk::lsp

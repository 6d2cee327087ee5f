// The navigation tools against a real clangd on a small C++ project.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/lsp/lsp.h"
#include "tests/support/temp_dir.h"

namespace vusk::lsp {
namespace {

constexpr const char* kMain =
    "// 计算两倍的帮助函数\n"
    "int helper(int value) {\n"
    "  return value * 2;\n"
    "}\n"
    "\n"
    "int main() {\n"
    "  /* 调用帮助函数：中文注释 */ int result = helper(21);\n"
    "  return result + helper(1);\n"
    "}\n";

// The undeclared name follows two spaces and `return `, nine characters in all, which gives the
// 1-based column 10 in the expected diagnostic.
constexpr const char* kBroken =
    "int f() {\n"
    "  return undefined_name;\n"
    "}\n";

// Each test gets its own project directory and Manager, so no document versions or diagnostics
// carry over from one test to the next.
class Clangd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp before m_ is set. GoogleTest then omits the test body but still calls
    // TearDown, which is why that checks m_ for null.
    if (std::system("command -v clangd >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "clangd is not installed";
    }
    dir_.Write("compile_flags.txt", "-std=c++17\n");
    dir_.Write("main.cpp", kMain);
    dir_.Write("broken.cpp", kBroken);
    auto specs = DefaultSpecs();
    // Keep clangd's own configuration and caches inside the fixture.
    specs["cpp"].Env = {{"XDG_CONFIG_HOME", (dir_ / ".config").string()},
                        {"XDG_CACHE_HOME", (dir_ / ".cache").string()}};
    ClientTimings timings;
    timings.diag_wait = std::chrono::seconds(60);  // returns as soon as clangd has published
    m_ = std::make_shared<Manager>(dir_.path().string(), specs, timings);
    tools_ = Tools(m_);
  }
  void TearDown() override {
    if (m_) m_->Close();
  }

  // `tool` is a position in the list from Tools(): the tests use 0 for definitions, 1 for
  // references, 2 for hover and 3 for diagnostics, so reordering that list breaks them.
  tool::CallResult Run(size_t tool, const std::string& args) {
    return tools_[tool]->Execute(tool::CallContext{}, args);
  }

  // Must stay ahead of state_home_, whose initialiser reads its path. Members are destroyed in
  // reverse, so the directory also outlives the manager and tools.
  vusk::testing::TempDir dir_;
  vusk::testing::EnvOverride state_home_{"BRIMLOW_STATE_HOME", dir_.path().string()};
  std::shared_ptr<Manager> m_;
  std::vector<tool::ToolPtr> tools_;
};

TEST_F(Clangd, DefinitionFromALineWithChineseBeforeTheSymbol) {
  tool::CallResult r = Run(0, R"({"file":"main.cpp","line":7,"symbol":"helper"})");
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(r.Text, "1 definition(s):\nmain.cpp:2  int helper(int value) {");
}

// The first query starts the server on its own thread, which ends before the others are done.
TEST_F(Clangd, ParallelQueriesOfOneFile) {
  std::vector<std::thread> threads;
  std::vector<tool::CallResult> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. `results` already has its
    // final size, so each thread writes its own element without a lock.
    threads.emplace_back([&, i] {
      results[i] = i % 2 == 0 ? Run(0, R"({"file":"main.cpp","line":8,"symbol":"helper"})")
                              : Run(3, R"({"file":"main.cpp"})");
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].Err->Text();
    EXPECT_EQ(results[i].Text, i % 2 == 0 ? "1 definition(s):\nmain.cpp:2  int helper(int value) {"
                                          : "no diagnostics for main.cpp");
  }
}

TEST_F(Clangd, ReferencesAcrossTheFile) {
  tool::CallResult r = Run(1, R"({"file":")" + (dir_ / "main.cpp").string() +
                                  R"(","line":2,"symbol":"helper"})");
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  // The declaration counts as a reference, so two calls give three. The absolute path passed in
  // comes back relative to the root, and indentation is dropped.
  EXPECT_EQ(r.Text,
            "3 reference(s):\n"
            "main.cpp:2  int helper(int value) {\n"
            "main.cpp:7  /* 调用帮助函数：中文注释 */ int result = helper(21);\n"
            "main.cpp:8  return result + helper(1);");
}

TEST_F(Clangd, HoverShowsTheSignature) {
  tool::CallResult r = Run(2, R"({"file":"main.cpp","line":8,"symbol":"helper"})");
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  // The Chinese line is the comment above `helper` in kMain, which clangd shows as its
  // documentation.
  EXPECT_EQ(r.Text,
            "function helper\n\n→ int\nParameters:\n- int value\n计算两倍的帮助函数\n\n"
            "int helper(int value)");
}

TEST_F(Clangd, DiagnosticsFollowEdits) {
  tool::CallResult r = Run(3, R"({"file":"broken.cpp"})");
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(r.Text,
            "1 diagnostic(s) in broken.cpp:\n"
            "2:10 error [clang] Use of undeclared identifier 'undefined_name'");
  tool::CallResult clean = Run(3, R"({"file":"main.cpp"})");
  ASSERT_TRUE(clean.ok()) << clean.Err->Text();
  EXPECT_EQ(clean.Text, "no diagnostics for main.cpp");

  // The mended file is sent again as a new version and its diagnostics are gone.
  dir_.Write("broken.cpp", "int f() {\n  return 42;\n}\n");
  // The rewrite shrinks the file from 37 to 25 bytes, so ensureSynced sees a change even if the
  // modification time were equal.
  tool::CallResult mended = Run(3, R"({"file":"broken.cpp"})");
  ASSERT_TRUE(mended.ok()) << mended.Err->Text();
  EXPECT_EQ(mended.Text, "no diagnostics for broken.cpp");
  // A definition query on the mended file still answers from the current text.
  tool::CallResult def = Run(0, R"({"file":"broken.cpp","line":2,"symbol":"42"})");
  ASSERT_TRUE(def.ok()) << def.Err->Text();
  // A literal has no definition, and that is a successful result with a message, not an error.
  EXPECT_EQ(def.Text, "no definition found");
}

}  // namespace
}  // namespace vusk::lsp

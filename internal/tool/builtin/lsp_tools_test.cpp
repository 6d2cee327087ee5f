/*
 * Runs the four code-navigation tools against a fake navigator, so no language server is needed.
 * The fake keeps no state: it turns each question into its answer text, and a test that compares
 * the answer thereby checks the arguments that reached the navigator. One test pins names,
 * descriptions and schemas; the other sends JSON arguments through Execute and compares either the
 * text or the start of the error. Both address the tools by their position in the vector that
 * LspTools returns, so a change of order there breaks them.
 */
#include "internal/tool/builtin/lsp_tools.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace vusk::builtin {
namespace {

// Records what each operation was asked and answers with it.
class RecordingNavigator : public CodeNavigator {
 public:
  Result<std::string> Definition(const Context&, std::string_view file, int64_t line,
                                 std::string_view symbol) override {
    return Note("definition", file, line, symbol);
  }
  Result<std::string> References(const Context&, std::string_view file, int64_t line,
                                 std::string_view symbol) override {
    return Note("references", file, line, symbol);
  }
  Result<std::string> Hover(const Context&, std::string_view file, int64_t line,
                            std::string_view symbol) override {
    // The one failure the fake can produce. It lets the last row of the argument test show that a
    // navigator's error reaches the caller with its text unchanged at the front.
    if (symbol == "fail") return Error::New("lsp error -32603: internal");
    return Note("hover", file, line, symbol);
  }
  Result<std::string> Diagnostics(const Context&, std::string_view file) override {
    // Diagnostics has no line or symbol to report, so it bypasses Note; for d.ts the answer is
    // "diagnostics d.ts".
    return "diagnostics " + std::string(file);
  }

 private:
  static std::string Note(std::string_view op, std::string_view file, int64_t line,
                          std::string_view symbol) {
    return std::string(op) + " " + std::string(file) + ":" + std::to_string(line) + " " +
           std::string(symbol);
  }
};

TEST(LspTools, NamesDescriptionsAndSchemas) {
  auto tools = LspTools(std::make_shared<RecordingNavigator>());
  // Fatal on purpose of the loop below, which indexes names by tool position and would run past
  // its four entries if there were more tools.
  ASSERT_EQ(tools.size(), 4u);
  const std::vector<std::string> names = {"lsp_definition", "lsp_references", "lsp_hover",
                                          "lsp_diagnostics"};
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]->Name(), names[i]);
    EXPECT_TRUE(tools[i]->ReadOnly());
    auto schema = json::Parse(tools[i]->Schema());
    // Must stop the test on a parse failure, because the next check dereferences the result.
    ASSERT_TRUE(schema.ok()) << tools[i]->Schema();
    EXPECT_EQ((*schema)["properties"]["file"]["description"],
              "Path to the source file, relative to the workspace root or absolute.");
  }
  EXPECT_EQ(tools[0]->Description(),
            "Jump to where a symbol is defined. Give the file, the 1-based line the symbol "
            "appears on, and the symbol text itself.");
  EXPECT_EQ(tools[1]->Description(),
            "List every reference to a symbol across the workspace. Give the file, the 1-based "
            "line, and the symbol text.");
  EXPECT_EQ(tools[2]->Description(),
            "Show the type signature and documentation for a symbol. Give the file, the 1-based "
            "line, and the symbol text.");
  EXPECT_EQ(tools[3]->Description(),
            "Report compiler/linter diagnostics (errors, warnings) for a file from its language "
            "server. Use after editing to check the change compiles.");
  // The comparison is byte for byte, so key order and spacing count too. Only this schema and that
  // of lsp_diagnostics are pinned in full; the two between them are checked just for valid JSON
  // and the file description.
  EXPECT_EQ(tools[0]->Schema(),
            R"({"type":"object","properties":{"file":{"type":"string","description":"Path to the source file, relative to the workspace root or absolute."},)"
            R"("line":{"type":"integer","description":"1-based line number the symbol appears on."},)"
            R"("symbol":{"type":"string","description":"The exact symbol text on that line, e.g. \"executeBatch\". Used to locate the column."}},"required":["file","line","symbol"]})");
  EXPECT_EQ(tools[3]->Schema(),
            R"({"type":"object","properties":{"file":{"type":"string","description":"Path to the source file, relative to the workspace root or absolute."}},"required":["file"]})");
}

TEST(LspTools, ArgumentsAndAnswers) {
  auto tools = LspTools(std::make_shared<RecordingNavigator>());
  // An empty want_error marks a row that must succeed; otherwise want_text is ignored.
  struct Case {
    size_t tool;
    std::string args;
    std::string want_text;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {0, R"({"file":"a.go","line":3,"symbol":"Run"})", "definition a.go:3 Run", ""},
      {1, R"({"file":"/x/b.rs","line":1,"symbol":"new"})", "references /x/b.rs:1 new", ""},
      {2, R"({"file":"c.py","line":9,"symbol":"f"})", "hover c.py:9 f", ""},
      {3, R"({"file":"d.ts"})", "diagnostics d.ts", ""},
      {0, R"({"file":"a.go","line":0,"symbol":"Run"})", "",
       "file, line (>=1) and symbol are required"},
      {1, R"({"file":"a.go","line":2})", "", "file, line (>=1) and symbol are required"},
      {2, R"({"line":2,"symbol":"x"})", "", "file, line (>=1) and symbol are required"},
      {0, R"({"file":"a.go","line":"2","symbol":"x"})", "",
       "invalid args: field \"line\" must be an integer"},
      {2, "not json", "", "invalid args: "},
      {3, R"({})", "", "file is required"},
      {3, R"({"file":7})", "", "invalid args: field \"file\" must be a string"},
      {2, R"({"file":"c.py","line":1,"symbol":"fail"})", "", "lsp error -32603: internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    tool::CallResult r = tools[c.tool]->Execute(tool::CallContext{}, c.args);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.Err->Text();
      EXPECT_EQ(r.Text, c.want_text);
    } else {
      ASSERT_FALSE(r.ok());
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // It lets the "not json" row leave out the parser's own wording.
      EXPECT_EQ(r.Err->Text().rfind(c.want_error, 0), 0u) << r.Err->Text();
    }
  }
}

}  // namespace
}  // namespace vusk::builtin

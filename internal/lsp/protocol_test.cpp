/*
 * Checks how server JSON becomes locations, hover text and diagnostics, and which files may lend
 * their text to an answer. The parsing tests feed literal JSON through J, while the formatting
 * tests build records directly and compare whole outputs. The file access test uses real temporary
 * directories, links and a FIFO, since the limits it covers depend on the filesystem.
 */
#include "internal/lsp/protocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vusk::lsp {
namespace {

// Dereferences the parse result unchecked, so each case must hold valid JSON.
json::Value J(std::string_view text) { return *json::Parse(text); }

TEST(ParseLocations, Shapes) {
  struct Case {
    std::string name;
    std::string result;
    std::vector<std::string> want;  // "uri:line"
  };
  const std::vector<Case> cases = {
      {"null", "null", {}},
      {"single", R"({"uri":"file:///a","range":{"start":{"line":3,"character":1}}})", {"file:///a:3"}},
      {"single without uri", R"({"range":{}})", {}},
      {"list", R"([{"uri":"file:///a","range":{"start":{"line":1}}},{"uri":"file:///b"}])",
       {"file:///a:1", "file:///b:0"}},
      {"links keep target range",
       R"([{"targetUri":"file:///t","targetRange":{"start":{"line":7}},"targetSelectionRange":{"start":{"line":8}}},{"targetUri":""}])",
       {"file:///t:7"}},
      {"neither", R"([1,2])", {}},
      {"empty list", "[]", {}},
      {"wrong type", R"({"uri":5})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const Location& l : parseLocations(J(c.result))) {
      got.push_back(l.uri + ":" + std::to_string(l.range.start.line));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseHover, Contents) {
  struct Case {
    std::string result;
    std::string want;
  };
  // In the array case the empty string and null add nothing, not even a line feed, so "a" and "b"
  // are joined by just one.
  const std::vector<Case> cases = {
      {"null", ""},
      {R"({})", ""},
      {R"({"contents":"  plain  "})", "plain"},
      {R"({"contents":{"kind":"markdown","value":"**int** x\n"}})", "**int** x"},
      {R"({"contents":{"language":"cpp","value":"int x"}})", "int x"},
      {R"({"contents":{"kind":"plaintext","value":""}})", ""},
      {R"({"contents":["a",{"language":"c","value":"b"},"",null]})", "a\nb"},
      {R"({"contents":42})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseHover(J(c.result)), c.want) << c.result;
}

TEST(FormatLocations, SortedByFileThenLineWithSourceText) {
  vusk::testing::TempDir dir;
  std::string lines;
  for (int i = 1; i <= 12; ++i) lines += i == 3 ? "  int three = 3;  \n" : (i == 12 ? "\n" : "x\n");
  auto b = dir.Write("src/b.cpp", lines).string();
  auto a = dir.Write("a.cpp", "first line\n").string();
  const std::string root = dir.path().string();
  // Given out of order on purpose, with zero-based lines: 11 prints as 12. The missing file comes
  // first only because its URI sorts before those of the temporary directory.
  std::vector<Location> locs = {
      {pathToURI(b), {{11, 0}, {11, 1}}},
      {pathToURI(b), {{2, 2}, {2, 3}}},
      {pathToURI(a), {{0, 0}, {0, 1}}},
      {"file:///elsewhere/gone.cpp", {{4, 0}, {4, 0}}},
  };
  EXPECT_EQ(formatLocations(locs, "reference", root),
            "4 reference(s):\n"
            "/elsewhere/gone.cpp:5\n"
            "a.cpp:1  first line\n"
            "src/b.cpp:3  int three = 3;\n"
            "src/b.cpp:12");
  EXPECT_EQ(formatLocations({}, "definition", root), "no definition found");
}

// The server chooses the paths of its answer: their text is read only from regular files inside
// the workspace or from the file asked about, and a FIFO it names does not stall the call.
TEST(FormatLocations, TextOnlyFromFilesTheCallMayRead) {
  vusk::testing::TempDir ws, elsewhere;
  const std::string root = ws.path().string();
  const std::string secret = elsewhere.Write("id_rsa", "PRIVATE KEY\n").string();
  const std::string asked = elsewhere.Write("asked.cpp", "int asked;\n").string();
  ws.Write("in.cpp", "int inside;\n");
  // The link's own path lies inside the workspace, so the text comparison accepts it and only the
  // `beneath` limit keeps the target unread.
  std::filesystem::create_symlink(secret, ws.path() / "link.cpp");
  // A plain open for reading blocks on a FIFO that has no writer, which is the stall the timeout
  // below would catch.
  ASSERT_EQ(mkfifo((ws.path() / "pipe.cpp").c_str(), 0600), 0);
  struct Case {
    std::string uri;
    std::string want;
  };
  // An empty `want` checks only that the private text stays out. That case climbs out through ".."
  // and reaches the other directory when both temporary directories share a parent.
  const std::vector<Case> cases = {
      {pathToURI(root + "/in.cpp"), "in.cpp:1  int inside;"},
      {pathToURI(asked), asked + ":1  int asked;"},
      {pathToURI(secret), secret + ":1"},
      {pathToURI(root + "/link.cpp"), "link.cpp:1"},
      {pathToURI(root + "/../" + elsewhere.path().filename().string() + "/id_rsa"), ""},
      {pathToURI(root + "/pipe.cpp"), "pipe.cpp:1"},
  };
  // The workspace reached through a link, the server answering with real paths.
  const std::string linked = elsewhere.path().string() + "/ws-link";
  std::filesystem::create_symlink(ws.path(), linked);
  // The text appears because FileLines retries with the real root. The path stays absolute because
  // displayPath compares it with the root as given, without resolving links.
  EXPECT_EQ(formatLocations({{pathToURI(root + "/in.cpp"), {{0, 0}, {0, 1}}}}, "definition", linked),
            "1 definition(s):\n" + root + "/in.cpp:1  int inside;");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // The detached thread may outlive a test that timed out, so it shares ownership of the promise
    // and captures its strings by value. A future from std::async would instead wait in its
    // destructor and hang the test.
    auto done = std::make_shared<std::promise<std::string>>();
    auto got = done->get_future();
    std::thread([done, uri = c.uri, root, asked] {
      done->set_value(formatLocations({{uri, {{0, 0}, {0, 1}}}}, "definition", root, asked));
    }).detach();
    // Must come before get(), which would block without limit on a stalled call.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "stalled";
    const std::string text = got.get();
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
    if (!c.want.empty()) {
      EXPECT_EQ(text, "1 definition(s):\n" + c.want);
    }
  }
}

TEST(FormatDiagnostics, Lines) {
  // Severities 0 and 7 both fall back to "error", and an empty source leaves out the brackets.
  std::vector<Diagnostic> diags = {
      {{{0, 4}, {0, 5}}, 0, "  trimmed message \n", ""},
      {{{9, 0}, {9, 1}}, 2, "unused", "clang"},
      {{{1, 1}, {1, 1}}, 3, "note", "x"},
      {{{2, 2}, {2, 2}}, 4, "tip", ""},
      {{{3, 3}, {3, 3}}, 7, "odd", ""},
  };
  EXPECT_EQ(formatDiagnostics(diags, "src/a.cpp"),
            "5 diagnostic(s) in src/a.cpp:\n"
            "1:5 error trimmed message\n"
            "10:1 warning [clang] unused\n"
            "2:2 info [x] note\n"
            "3:3 hint tip\n"
            "4:4 error odd");
  EXPECT_EQ(formatDiagnostics({}, "a.go"), "no diagnostics for a.go");
}

TEST(DisplayPath, RelativeInsideRootAbsoluteOutside) {
  EXPECT_EQ(displayPath("/w", "/w/a/b.c"), "a/b.c");
  EXPECT_EQ(displayPath("/w", "/w"), ".");
  // Shares the letters of "/w" but not the directory, so it must stay absolute.
  EXPECT_EQ(displayPath("/w", "/wx/a.c"), "/wx/a.c");
  EXPECT_EQ(displayPath("/w", "/other/a.c"), "/other/a.c");
}

}  // namespace
}  // namespace vusk::lsp

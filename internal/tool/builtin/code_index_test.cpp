#include "internal/tool/builtin/code_index.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/tool/builtin/code_index_collect.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kServerGo = R"go(package server

import "net/http"

// Server answers requests.
type Server struct{ mux *http.ServeMux }

type Handler interface{ Serve() }

type ID int64

const (
	MaxConns = 10
	_        = 0
)

var defaultServer, fallback *Server

func New() *Server { return &Server{} }

func (s *Server) Start() error { return nil }

func (h *http.Client) Odd() {}

func (l *List[T]) Push(v T) {}
)go";

class CodeIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("server.go", std::string(kServerGo));
    dir_.Write("broken.go", "package broken\nfunc Broken( {\n");
    dir_.Write("lib.rs", "pub fn run() {}\npub(crate) struct Config {}\ntrait Shape {}\n");
    dir_.Write("model.kt", "data class User(val name: String)\n");
    dir_.Write("app.ts",
               "export const add = (a: number, b: number) => a + b;\n"
               "export default class App {}\n"
               "export interface Props {}\n");
    dir_.Write("java/Service.java",
               "public final class Service {\n  public static void main(String[] args) {\n"
               "    return;\n  record Point(int x, int y) {}\n");
    dir_.Write("README.md", "# func NotCode()\n");
    dir_.Write("node_modules/dep.js", "function hidden() {}\n");
    dir_.Write(".tools/gen.py", "async def generate(x):\n    pass\n");
  }

  std::string Run(std::string_view args, std::string work_dir = "") {
    if (work_dir.empty()) work_dir = dir_.path().string();
    tool::CallResult r = NewCodeIndex(work_dir)->Execute({}, args);
    if (!r.ok()) return "ERROR: " + r.Err->Text();
    return r.Text;
  }

  testing::TempDir dir_;
};

TEST_F(CodeIndexTest, OutlinesTheTreeInPathLineNameOrder) {
  EXPECT_EQ(Run(R"({"action":"outline"})"),
            ".tools/gen.py:1: func generate \u2014 async def generate(x):\n"
            "app.ts:1: func add \u2014 export const add = (a: number, b: number) => a + b;\n"
            "app.ts:2: class App \u2014 export default class App {}\n"
            "app.ts:3: interface Props \u2014 export interface Props {}\n"
            "java/Service.java:1: class Service \u2014 public final class Service {\n"
            "java/Service.java:2: method main \u2014 public static void main(String[] args) {\n"
            "java/Service.java:4: record Point \u2014 record Point(int x, int y) {}\n"
            "lib.rs:1: fn run \u2014 pub fn run() {}\n"
            "lib.rs:2: struct Config \u2014 pub(crate) struct Config {}\n"
            "lib.rs:3: trait Shape \u2014 trait Shape {}\n"
            "model.kt:1: class User \u2014 data class User(val name: String)\n"
            "server.go:6: struct Server \u2014 struct Server\n"
            "server.go:8: interface Handler \u2014 interface Handler\n"
            "server.go:10: type ID \u2014 type ID\n"
            "server.go:13: const MaxConns \u2014 const MaxConns\n"
            "server.go:14: const _ \u2014 const _\n"
            "server.go:17: var defaultServer \u2014 var defaultServer\n"
            "server.go:17: var fallback \u2014 var fallback\n"
            "server.go:19: func New \u2014 func New\n"
            "server.go:21: method Server.Start \u2014 func (Server) Start\n"
            "server.go:23: method http.Client.Odd \u2014 func (http.Client) Odd\n"
            "server.go:25: method Push \u2014 func Push");
}

TEST_F(CodeIndexTest, ArgumentsAndFilters) {
  struct Case {
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {R"({"action":"  OUTLINE ","path":"lib.rs"})",
       "lib.rs:1: fn run \u2014 pub fn run() {}\n"
       "lib.rs:2: struct Config \u2014 pub(crate) struct Config {}\n"
       "lib.rs:3: trait Shape \u2014 trait Shape {}"},
      {R"({"action":"list"})", "ERROR: action must be outline or search"},
      {R"({"action":"search","query":"   "})", "ERROR: query is required for action=search"},
      {R"({"action":7})", "ERROR: invalid args: field \"action\" must be a string"},
      {R"({"action":"outline","limit":"3"})", "ERROR: invalid args: field \"limit\" must be an integer"},
      {R"({"action":"outline","path":"lib.rs","kind":"func"})", "(no symbols)"},
      {R"({"action":"outline","path":"lib.rs","kind":" FN "})", "lib.rs:1: fn run \u2014 pub fn run() {}"},
      {R"({"action":"search","query":"start"})",
       "server.go:21: method Server.Start \u2014 func (Server) Start"},
      // The query also reaches the parent: every method of Server.
      {R"({"action":"search","query":"SERVER","kind":"method"})",
       "server.go:21: method Server.Start \u2014 func (Server) Start"},
      {R"({"action":"outline","path":"README.md"})", "(no symbols)"},
      {R"({"action":"outline","path":"java"})",
       "java/Service.java:1: class Service \u2014 public final class Service {\n"
       "java/Service.java:2: method main \u2014 public static void main(String[] args) {\n"
       "java/Service.java:4: record Point \u2014 record Point(int x, int y) {}"},
      {R"({"action":"outline","path":"broken.go"})", "(no symbols)"},
      // Only directories below the root are passed over by name.
      {R"({"action":"outline","path":"node_modules"})",
       "node_modules/dep.js:1: func hidden \u2014 function hidden() {}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.args), c.want) << c.args;
}

TEST_F(CodeIndexTest, LimitsTruncate) {
  // The first file alone reaches the limit: parsing stops and the result says so.
  EXPECT_EQ(Run(R"({"action":"outline","limit":1})"),
            ".tools/gen.py:1: func generate \u2014 async def generate(x):\n"
            "... (truncated; narrow path/query/kind or raise limit)");
  // With a filter every file is read, then the first `limit` matches are kept.
  EXPECT_EQ(Run(R"({"action":"outline","kind":"class","limit":1})"),
            "app.ts:2: class App \u2014 export default class App {}\n"
            "... (truncated; narrow path/query/kind or raise limit)");
  // Enough room: no truncation line.
  EXPECT_EQ(Run(R"({"action":"search","query":"user","limit":-5})"),
            "model.kt:1: class User \u2014 data class User(val name: String)");
}

TEST_F(CodeIndexTest, FileSizeBoundary) {
  auto padded = [](size_t size) {
    std::string s = "def keep():\n";
    while (s.size() + 1024 <= size) s += std::string(1023, '#') + "\n";
    s.append(size - s.size(), '#');
    return s;
  };
  dir_.Write("sized/exact.py", padded(1048576));
  dir_.Write("sized/over.py", padded(1048577));
  EXPECT_EQ(Run(R"({"action":"outline","path":"sized"})"),
            "sized/exact.py:1: func keep \u2014 def keep():");
}

TEST_F(CodeIndexTest, OverlongLineDropsTheWholeFile) {
  dir_.Write("long/a.py", "def first():\n" + std::string(64 * 1024, 'x') + "\n");
  dir_.Write("long/b.py", "def second():\n" + std::string(64 * 1024 - 1, 'x') + "\n");
  EXPECT_EQ(Run(R"({"action":"outline","path":"long"})"),
            "long/b.py:1: func second \u2014 def second():");
}

TEST_F(CodeIndexTest, PathsOutsideTheWorkspaceStayAbsolute) {
  testing::TempDir other;
  other.Write("x.c", "static int add(int a, int b) {\n");
  const std::string abs = (other / "x.c").string();
  EXPECT_EQ(Run(json::Write(json::Value{{"action", "outline"}, {"path", abs}}).value()),
            abs + ":1: func add \u2014 static int add(int a, int b) {");
}

TEST_F(CodeIndexTest, MissingPathAndCancellation) {
  const std::string missing = (dir_ / "gone").string();
  EXPECT_EQ(Run(R"({"action":"outline","path":"gone"})"),
            "ERROR: code_index " + missing + ": stat " + missing + ": no such file or directory");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  tool::CallContext call;
  call.ctx = ctx;
  tool::CallResult r = NewCodeIndex(dir_.path().string())->Execute(call, R"({"action":"outline"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->Text(), "code_index walk " + dir_.path().string() + ": context canceled");
  EXPECT_EQ(NewCodeIndex()->Name(), "code_index");
  EXPECT_TRUE(NewCodeIndex()->ReadOnly());
  EXPECT_TRUE(json::Parse(NewCodeIndex()->Schema()).ok());
}

TEST_F(CodeIndexTest, AtMost2000FilesAreRead) {
  for (int i = 0; i < 1999; ++i) dir_.Write(fmt::format("many/f{:04}.py", i), "x = 1\n");
  dir_.Write("many/f1999.py", "def yyy():\n");
  dir_.Write("many/f2000.py", "def zzz():\n");
  EXPECT_EQ(Run(R"({"action":"search","path":"many","query":"yyy"})"),
            "many/f1999.py:1: func yyy \u2014 def yyy():\n"
            "... (truncated; narrow path/query/kind or raise limit)");
  EXPECT_EQ(Run(R"({"action":"search","path":"many","query":"zzz"})"), "(no symbols)");
}

TEST(CodeIndexDisplayPathTest, RelativeInsideAbsoluteOutside) {
  struct Case {
    const char* work;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"", "a/b.go", "a/b.go"},          {"/w", "/w/a/b.go", "a/b.go"},
      {"/w/", "/w", "."},                {"/w", "/x/b.go", "/x/b.go"},
      {"/w", "/wx/b.go", "/wx/b.go"},    {"/w", "rel/b.go", "rel/b.go"},
      {"/", "/etc/x.h", "etc/x.h"},
  };
  for (const Case& c : cases) EXPECT_EQ(displayPath(c.work, c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vusk::builtin

/*
 * Exercises delete_symbol on small Go sources in a temporary directory. Expected files are written
 * as the fixture minus a range of its lines, so a stray byte kept or lost fails the comparison.
 * SetUp writes the fixture anew for each test, and the loops that change the file write it again
 * for each case. Further tests cover const groups, parse failures, the preview, the writable roots
 * and the guard.
 */
#include "internal/tool/builtin/delete_symbol.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/json.h"
#include "internal/tool/builtin/confine.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kFixture = R"go(package shop

import "fmt"

// Run starts the shop.
// It never returns
// on success.
func Run() error { return nil }

// Server holds the state.
type Server struct {
	name string
}

// Run runs one server.
func (s *Server) Run() { fmt.Println(s.name) }

// Orphan comment, kept because a blank line follows.

func Keep() {}

// Reader reads.
type Reader interface{ Read() }

const Lo, Hi = 1, 2

const (
	// Alone is documented.
	Alone = "x" // trailing

	Other = 3
)

var cache = map[string]int{
	"a": 1,
}	
)go";

class DeleteSymbolTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = dir_.Write("shop.go", std::string(kFixture)).string(); }

  tool::ToolPtr Tool() const {
    return NewDeleteSymbol(realRoots({dir_.path().string()}), dir_.path().string());
  }

  static std::string Args(std::string name, std::string kind = "", std::string parent = "",
                          std::string path = "shop.go") {
    // Empty kind and parent are left out of the JSON, so those calls go in without the optional
    // keys.
    json::Value v = {{"path", path}, {"name", name}};
    if (!kind.empty()) v["kind"] = kind;
    if (!parent.empty()) v["parent"] = parent;
    return json::Write(v).value();
  }

  // The file still parses with the Go toolchain's own formatter, where it is installed.
  void ExpectGofmtAccepts() const {
    // Without gofmt on the machine this check is skipped rather than failed.
    if (std::system("command -v gofmt >/dev/null 2>&1") != 0) return;
    // gofmt checks the syntax of this one file, not its types, so a method whose receiver type was
    // deleted still passes.
    const std::string cmd = "gofmt -e '" + file_ + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << dir_.Read("shop.go");
  }

  testing::TempDir dir_;
  std::string file_;
};

// The fixture without the lines [from, to] (1-based, inclusive).
std::string Without(int from, int to) {
  std::string out;
  int line = 1;
  size_t begin = 0;
  while (begin < kFixture.size()) {
    size_t lf = kFixture.find('\n', begin);
    size_t end = lf == std::string_view::npos ? kFixture.size() : lf + 1;
    if (line < from || line > to) out += kFixture.substr(begin, end - begin);
    begin = end;
    ++line;
  }
  return out;
}

TEST_F(DeleteSymbolTest, DeletesDeclarationLinesWithTheirDocComments) {
  struct Case {
    const char* what;
    std::string args;
    std::string want;
  };
  // Run exists as a function and as a method, so those cases need a kind or a parent; the other
  // names are unique in the fixture.
  const Case cases[] = {
      {"function with a three-line doc", Args("Run", "func"), Without(5, 8)},
      {"method chosen by kind", Args("Run", "method"), Without(15, 16)},
      {"method chosen by parent", Args("Run", "", "Server"), Without(15, 16)},
      {"struct type", Args("Server"), Without(10, 13)},
      {"comment before a blank line is no doc", Args("Keep"), Without(20, 20)},
      {"interface", Args("Reader", "interface"), Without(22, 23)},
      {"spec of a group with its own doc, trailing comment included", Args("Alone"),
       Without(28, 29)},
      {"undocumented spec of a group", Args("Other", "const"), Without(31, 31)},
      {"multi-line var, the last line's blanks go too", Args("cache"), Without(34, 36)},
  };
  for (const Case& c : cases) {
    dir_.Write("shop.go", std::string(kFixture));
    tool::CallResult r = Tool()->Execute({}, c.args);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.Err->Text();
    EXPECT_EQ(dir_.Read("shop.go"), c.want) << c.what;
    // file_ has to equal the path the tool resolves from "shop.go", because the diff names it.
    EXPECT_EQ(r.Text, diff::Build(file_, kFixture, c.want, diff::kKindModify).Diff) << c.what;
    ExpectGofmtAccepts();
  }
}

TEST_F(DeleteSymbolTest, RefusalsLeaveTheFileUnchanged) {
  const std::string f = file_;
  struct Case {
    std::string args;
    std::string want;
  };
  // "fmt" is imported, not declared, and "struct" is not among the kinds the tool assigns, so both
  // end as not found. tool.PY and Makefile do not exist: the extension is refused before anything
  // is read. An empty extension leaves the two spaces in the last message.
  const Case cases[] = {
      {Args("Run"),
       "Multiple matches for \"Run\" \u2014 disambiguate with kind/parent:\n"
       "  line 8: func Run\n"
       "  line 16: method Run (on Server)\n"},
      {Args("Run", "", "*Server"), "symbol \"Run\" (kind=\"\" parent=\"*Server\") not found"},
      {Args("Server", "struct"), "symbol \"Server\" with kind \"struct\" not found"},
      {Args("Missing"), "symbol \"Missing\" not found in " + f},
      {Args("Lo"),
       "const \"Lo\" is declared in a multi-name const spec with Lo, Hi; delete_symbol refuses "
       "to remove it because that would also delete sibling symbols"},
      {Args("fmt"), "symbol \"fmt\" not found in " + f},
      {R"({"name":"Run"})", "path is required"},
      {R"({"path":"shop.go"})", "name is required"},
      {R"({"path":"shop.go","name":1})", "invalid args: field \"name\" must be a string"},
      {Args("x", "", "", "tool.PY"),
       "delete_symbol only supports Go files \u2014 use delete_range for .py files"},
      {Args("x", "", "", "Makefile"),
       "delete_symbol only supports Go files \u2014 use delete_range for  files"},
  };
  for (const Case& c : cases) {
    tool::CallResult r = Tool()->Execute({}, c.args);
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.Err->Text(), c.want) << c.args;
    EXPECT_EQ(dir_.Read("shop.go"), kFixture);
  }
}

// Constant groups whose later constants repeat an expression: every deletion that is made leaves
// a file gofmt accepts, and removing the constant the others repeat is refused.
TEST_F(DeleteSymbolTest, ConstantGroupsStayValid) {
  // B and C have no expression of their own and repeat the one of A, so A has to stay while B or C
  // can go.
  const std::string iota = "package a\n\nconst (\n\tA = iota\n\tB\n\tC\n)\n";
  const std::string typed =
      "package a\n\ntype Level int\n\nconst (\n\tDebug Level = iota\n\tInfo\n\tWarn\n)\n\n"
      "var v = Info\n";
  // P would be refused for heading a repeated group too, but the check for shared names comes
  // first. K is a lone constant that no later one repeats.
  const std::string pairs =
      "package a\n\n// K doc\nconst K = iota\n\nconst (\n\tP, Q = iota, iota * 2\n\tR, S\n)\n";
  // A group of one has no next constant, so A can go and leaves empty parentheses, which Go
  // accepts. x can go although y has no value, since the rule is for constants alone.
  const std::string single = "package a\n\nconst (\n\tA = iota\n)\n\nvar (\n\tx = 1\n\ty int\n)\n";
  struct Case {
    std::string src;
    std::string name;
    std::string refusal;  // empty when the deletion is made
  };
  const std::string repeats =
      "opens a group whose next constants repeat its expression (such as iota); delete_symbol "
      "refuses to remove it because the next constant would have no value";
  const Case cases[] = {
      {iota, "A", "const \"A\" " + repeats},
      {iota, "B", ""},
      {iota, "C", ""},
      {typed, "Debug", "const \"Debug\" " + repeats},
      {typed, "Warn", ""},
      {typed, "Level", ""},
      {pairs, "K", ""},
      {pairs, "P", "const \"P\" is declared in a multi-name const spec with P, Q"},
      {single, "A", ""},
      {single, "x", ""},
      {single, "y", ""},
  };
  for (const Case& c : cases) {
    dir_.Write("shop.go", c.src);
    tool::CallResult r = Tool()->Execute({}, Args(c.name));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.Err->Text();
      EXPECT_NE(dir_.Read("shop.go"), c.src) << c.name;
      ASSERT_EQ(std::system(("gofmt -e '" + file_ + "' >/dev/null 2>&1").c_str()), 0)
          << c.name << "\n" << dir_.Read("shop.go");
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Compared as a prefix, so the entry for P can stop before the reason.
      EXPECT_EQ(r.Err->Text().substr(0, c.refusal.size()), c.refusal) << c.name;
      EXPECT_EQ(dir_.Read("shop.go"), c.src) << c.name;
    }
  }
}

TEST_F(DeleteSymbolTest, SyntaxErrorIsAParseFailure) {
  dir_.Write("bad.go", "package bad\n\nfunc F( {\n");
  tool::CallResult r = Tool()->Execute({}, Args("F", "", "", "bad.go"));
  ASSERT_FALSE(r.ok());
  const std::string bad = (dir_ / "bad.go").string();
  // rfind with position 0 looks at the start alone, so this is a prefix test; the rest of the
  // message is left to the parser.
  EXPECT_EQ(r.Err->Text().rfind("parse " + bad + ": " + bad + ":", 0), 0u) << r.Err->Text();
  EXPECT_EQ(dir_.Read("bad.go"), "package bad\n\nfunc F( {\n");

  // A read failure gets the same "parse " prefix as a syntax error.
  r = Tool()->Execute({}, Args("F", "", "", "absent.go"));
  ASSERT_FALSE(r.ok());
  const std::string absent = (dir_ / "absent.go").string();
  EXPECT_EQ(r.Err->Text(),
            "parse " + absent + ": open " + absent + ": no such file or directory");
}

TEST_F(DeleteSymbolTest, PreviewComputesTheSameChangeWithoutWriting) {
  // t keeps the tool alive: previewer points into it and would dangle after a temporary from
  // Tool().
  const tool::ToolPtr t = Tool();
  auto* previewer = dynamic_cast<const tool::Previewer*>(t.get());
  ASSERT_NE(previewer, nullptr);
  auto change = previewer->Preview(Args("Keep"));
  ASSERT_TRUE(change.ok()) << change.error().Text();
  EXPECT_EQ(change->Path, file_);
  EXPECT_EQ(change->Kind, "modify");
  EXPECT_EQ(change->OldText, kFixture);
  EXPECT_EQ(change->NewText, Without(20, 20));
  EXPECT_EQ(change->Removed, 1);
  EXPECT_EQ(dir_.Read("shop.go"), kFixture);

  // The preview's text for other file types is shorter, without the hint at delete_range that
  // Execute gives.
  auto refused = previewer->Preview(Args("x", "", "", "a.py"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "delete_symbol only supports Go files");
}

TEST_F(DeleteSymbolTest, WritesOnlyInsideTheRootsAndThroughTheGuard) {
  testing::TempDir outside;
  // The file exists, parses and declares F, so its place outside the roots is what the refusal has
  // to come from.
  const std::string other = outside.Write("o.go", "package o\n\nfunc F() {}\n").string();
  tool::CallResult r = Tool()->Execute({}, Args("F", "", "", other));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.Err->Text().find("outside the writable roots"), std::string::npos) << r.Err->Text();
  EXPECT_EQ(outside.Read("o.go"), "package o\n\nfunc F() {}\n");

  // With a tracker, a file this conversation has not read is refused by the guard.
  tool::CallContext ctx;
  ctx.guard = filecas::WithTracker(ctx.guard, filecas::NewTracker());
  r = Tool()->Execute(ctx, Args("Keep"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->Text(), "write " + file_ + ": FS_NOT_OBSERVED: " + file_ +
                               " exists but has not been read in this session; read_file it "
                               "before changing it");
  // The refusal comes at the write, after the change was already worked out, and the file keeps
  // its bytes.
  EXPECT_EQ(dir_.Read("shop.go"), kFixture);

  // Once observed, the write goes through.
  filecas::Observe(ctx.guard, filecas::Snapshot(file_).value());
  r = Tool()->Execute(ctx, Args("Keep"));
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(dir_.Read("shop.go"), Without(20, 20));
}

}  // namespace
}  // namespace vusk::builtin

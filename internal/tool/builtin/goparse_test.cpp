/*
 * Checks the Go source reader first against expectations written by hand, then against the Go
 * toolchain itself. One sample source with many kinds of declaration serves both the detailed
 * position checks and the later comparison. For that comparison a small Go program prints the
 * declarations as text, and Dump prints the reader's result in the same format, so the two formats
 * must change together. The toolchain tests skip themselves where gofmt or go is not installed,
 * which leaves the handwritten expectations as the remaining cover.
 */
#include "internal/tool/builtin/goparse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

// Where a doc comment begins, as "line:text-of-first-comment" for readable failures.
std::string DocAt(std::string_view src, std::optional<size_t> pos) {
  // Gives the text from the offset to the end of its line, which identifies a multi-line doc
  // comment by its first line. Without a newline, substr clamps the length to the end of the
  // source.
  if (!pos) return "(none)";
  size_t eol = src.find('\n', *pos);
  return std::string(src.substr(*pos, eol - *pos));
}

constexpr std::string_view kSource = R"go(// Package demo has one of everything.
package demo

import (
	"fmt" // trailing
)

// Server serves.
// It has two doc lines.
type Server struct {
	addr string // not a doc
}

/* Start starts
   the server. */
func (s *Server) Start() error { return fmt.Errorf("x") }

func helper() {} // trailing helper

// Stop is documented
// across
// three lines.
func (Server) Stop() {}

// separated by a blank line

func NoDoc() {
	// inside
}

const (
	// A is first.
	A = iota
	B // trailing B
	// C and D share a spec.
	C, D = 1, 2
)

var raw = `line one
line two` // trailing raw

// Grouped types.
type (
	Reader interface{ Read() }
	Alias = map[string]int
)

func (p *pkg.T) Qualified() {}
func (g *Gen[T]) Generic() {}
)go";

TEST(GoParseTest, DeclarationsPositionsAndDocComments) {
  auto parsed = ParseGoSource(kSource);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  const auto& decls = parsed->decls;
  // The import block is not counted, as the reader leaves imports out.
  ASSERT_EQ(decls.size(), 10u);

  // type Server struct
  EXPECT_EQ(decls[0].kind, GoDeclKind::kType);
  EXPECT_FALSE(decls[0].grouped);
  ASSERT_EQ(decls[0].specs.size(), 1u);
  EXPECT_EQ(decls[0].specs[0].names[0].text, "Server");
  EXPECT_EQ(decls[0].specs[0].names[0].line, 10);
  EXPECT_EQ(decls[0].specs[0].type_class, "struct");
  EXPECT_EQ(DocAt(kSource, decls[0].doc), "// Server serves.");
  // `end` is exclusive, so the byte before it must be the closing brace, not part of a trailing
  // comment.
  EXPECT_EQ(kSource.substr(decls[0].specs[0].end - 1, 1), "}");

  // method Start on *Server, block comment as doc
  EXPECT_EQ(decls[1].name.text, "Start");
  EXPECT_TRUE(decls[1].has_receiver);
  EXPECT_EQ(decls[1].receiver_expr_name, "Server");
  EXPECT_EQ(decls[1].receiver_plain_name, "Server");
  EXPECT_EQ(decls[1].line, 16);
  EXPECT_EQ(DocAt(kSource, decls[1].doc), "/* Start starts");
  EXPECT_EQ(kSource.substr(decls[1].end - 1, 1), "}");

  // helper: no doc, the trailing comment is not part of it
  EXPECT_EQ(decls[2].name.text, "helper");
  EXPECT_FALSE(decls[2].has_receiver);
  EXPECT_FALSE(decls[2].doc.has_value());
  EXPECT_EQ(kSource.substr(decls[2].start, decls[2].end - decls[2].start), "func helper() {}");

  EXPECT_EQ(DocAt(kSource, decls[3].doc), "// Stop is documented");
  EXPECT_EQ(decls[3].receiver_plain_name, "Server");
  // The comment ends two lines above "func", and a doc comment must end on the line directly
  // before.
  EXPECT_FALSE(decls[4].doc.has_value()) << "a blank line ends a doc comment";

  // const group
  const GoDecl& c = decls[5];
  EXPECT_EQ(c.kind, GoDeclKind::kConst);
  EXPECT_TRUE(c.grouped);
  EXPECT_FALSE(c.doc.has_value());
  ASSERT_EQ(c.specs.size(), 3u);
  EXPECT_EQ(DocAt(kSource, c.specs[0].doc), "// A is first.");
  EXPECT_FALSE(c.specs[1].doc.has_value()) << "a trailing comment is no doc of the next spec";
  EXPECT_EQ(c.specs[1].names[0].text, "B");
  // B has no value, so its spec ends with the name itself and "// trailing B" stays outside.
  EXPECT_EQ(kSource.substr(c.specs[1].end - 1, 1), "B");
  ASSERT_EQ(c.specs[2].names.size(), 2u);
  EXPECT_EQ(c.specs[2].names[1].text, "D");
  EXPECT_EQ(DocAt(kSource, c.specs[2].doc), "// C and D share a spec.");

  // var over a raw string spanning lines
  EXPECT_EQ(decls[6].kind, GoDeclKind::kVar);
  EXPECT_EQ(decls[6].specs[0].names[0].text, "raw");
  EXPECT_EQ(kSource.substr(decls[6].specs[0].end - 1, 1), "`");

  // grouped types: the group's doc is not the specs' doc
  const GoDecl& t = decls[7];
  EXPECT_TRUE(t.grouped);
  EXPECT_EQ(DocAt(kSource, t.doc), "// Grouped types.");
  ASSERT_EQ(t.specs.size(), 2u);
  // The token before the first spec is "(", so the search for its doc comment stops there and
  // never reaches the comment above "type".
  EXPECT_FALSE(t.specs[0].doc.has_value());
  EXPECT_EQ(t.specs[0].type_class, "interface");
  EXPECT_EQ(t.specs[1].names[0].text, "Alias");
  EXPECT_EQ(t.specs[1].type_class, "");

  // A qualified receiver has an expression name but no plain one, because what the pointer refers
  // to is not a bare identifier.
  EXPECT_EQ(decls[8].receiver_expr_name, "pkg.T");
  EXPECT_EQ(decls[8].receiver_plain_name, "");
  // For the generic receiver *Gen[T] both names are empty, yet has_receiver stays true. That flag,
  // not an empty name, is what tells a method from a function.
  EXPECT_TRUE(decls[9].has_receiver);
  EXPECT_EQ(decls[9].receiver_expr_name, "");
  EXPECT_EQ(decls[9].receiver_plain_name, "");
}

TEST(GoParseTest, SyntaxErrorsRefuseTheWholeFile) {
  struct Case {
    const char* name;
    const char* src;
  };
  // The last two kinds of input matter for different reasons: the late import is refused by the
  // reader's own order check, the unterminated string by the grammar.
  const Case cases[] = {
      {"broken body", "package a\nfunc F() { x := }\n"},
      {"unclosed brace", "package a\nfunc F() {\n"},
      {"no package clause", "func F() {}\n"},
      {"statement at top level", "package a\nx := 1\n"},
      {"import after a declaration", "package a\nfunc F() {}\nimport \"fmt\"\n"},
      {"unterminated raw string", "package a\nvar s = `abc\n"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseGoSource(c.src);
    EXPECT_FALSE(parsed.ok()) << c.name;
  }
  // A package clause alone is a complete file, so having no declarations is not an error.
  EXPECT_TRUE(ParseGoSource("package a\n").ok());
}

// The Go toolchain's formatter is the reference for what is a syntax error: on every source of
// the table both must agree.
TEST(GoParseTest, AgreesWithGofmtOnWhatParses) {
  if (std::system("command -v gofmt >/dev/null 2>&1") != 0) GTEST_SKIP() << "gofmt not installed";
  // Both outcomes are represented. A first constant without a value must fail, as in "const c",
  // while "R, S" after "P, Q = iota, -iota" repeats the expressions before it and parses. Two init
  // functions, or any other repeated name, are no syntax matter.
  const char* sources[] = {
      "package a\n\ntype Set[T comparable] map[T]struct{}\n\nfunc (s Set[T]) Has(v T) bool { _, ok := s[v]; return ok }\n",
      "package a\n\ntype Num interface{ ~int | ~float64 }\n\nfunc Sum[N Num](xs ...N) (t N) {\n\tfor _, x := range xs {\n\t\tt += x\n\t}\n\treturn\n}\n",
      "package a\n\nvar s = `{ not a brace }` + \"}\" + string('}')\n\n// }\nfunc F() {}\n",
      "package a\n\ntype T struct {\n\tA int `json:\"a\"`\n\tB, C string\n}\n\ntype A = T\n",
      "package a\n\nvar f = func() int {\n\tselect {}\n}\n\nfunc G() {\nL:\n\tfor {\n\t\tbreak L\n\t}\n\tgoto L\n}\n",
      "package a\n\nconst (\n\tX = iota\n\tY\n)\n\nfunc init() {}\nfunc init() {}\n",
      "package a; func F() {}; var x = 1",
      "\xEF\xBB\xBFpackage a\n\nfunc F() {}\n",
      "package a\r\n\r\n// F doc\r\nfunc F() {\r\n}\r\n",
      "package a\n\nfunc F() {\n\tx := []int{1, 2,\n\t\t3}\n\t_ = x\n}\n",
      "package a\n\nfunc F() { x := }\n",
      "package a\n\nfunc F() {\n",
      "package a\n\nx := 1\n",
      "package a\n\nfunc F() {}\n\nimport \"fmt\"\n",
      "package a\n\nvar s = `abc\n",
      "package a\n\nfunc F() { if x { }\n",
      "package a\n\ntype T struct { A int B int }\n",
      "package a\n\nfunc (s *S) M() {} extra\n",
      "package a\n\nconst c\n",
      "package a\n\nconst (\n\tB\n\tC\n)\n",
      "package a\n\nconst (\n\tA = iota\n\tB\n)\n\nconst ()\n",
      "package a\n\nconst (\n\tP, Q = iota, -iota\n\tR, S\n)\n",
  };
  testing::TempDir dir;
  int n = 0;
  for (const char* src : sources) {
    const std::string path = dir.Write("f" + std::to_string(n++) + ".go", src).string();
    // Only the exit status counts, so the wording of the two error messages may differ.
    const bool gofmt_ok = std::system(("gofmt -e '" + path + "' >/dev/null 2>&1").c_str()) == 0;
    auto parsed = ParseGoSource(src);
    EXPECT_EQ(parsed.ok(), gofmt_ok) << src << (parsed.ok() ? "" : "\n" + parsed.error().Text());
  }
}

// The Go toolchain's own parser, as a peer: a small program prints every top-level declaration
// with its byte positions and doc comment starts, and the reader here must print the same.
constexpr std::string_view kGoDumper = R"go(package main

import (
	"fmt"
	"go/ast"
	"go/parser"
	"go/token"
	"os"
)

func main() {
	fset := token.NewFileSet()
	f, err := parser.ParseFile(fset, os.Args[1], nil, parser.ParseComments)
	if err != nil {
		fmt.Println("ERR")
		return
	}
	off := func(p token.Pos) int { return fset.Position(p).Offset }
	doc := func(g *ast.CommentGroup) int {
		if g == nil {
			return -1
		}
		return off(g.Pos())
	}
	for _, d := range f.Decls {
		switch d := d.(type) {
		case *ast.FuncDecl:
			fmt.Println("func", d.Name.Name, off(d.Pos()), off(d.End()), doc(d.Doc))
		case *ast.GenDecl:
			if d.Tok == token.IMPORT {
				continue
			}
			fmt.Println("gen", d.Tok, off(d.Pos()), off(d.End()), doc(d.Doc), d.Lparen.IsValid())
			for _, s := range d.Specs {
				switch s := s.(type) {
				case *ast.TypeSpec:
					fmt.Println(" type", s.Name.Name, off(s.Name.Pos()), off(s.End()), doc(s.Doc))
				case *ast.ValueSpec:
					fmt.Println(" value", s.Names[0].Name, off(s.Names[0].Pos()), off(s.End()), doc(s.Doc))
				}
			}
		}
	}
}
)go";

// Has to match the Go program's output byte for byte, including the leading space before specs and
// the single spaces that Println puts between values. Receivers are printed by neither side, so a
// wrong receiver name would not show here.
std::string Dump(std::string_view src) {
  auto parsed = ParseGoSource(src);
  if (!parsed.ok()) return "ERR\n";
  // The Go program prints -1 for a nil comment group; 0 would be a valid offset.
  auto doc = [](std::optional<size_t> d) { return d ? std::to_string(*d) : std::string("-1"); };
  std::string out;
  for (const GoDecl& d : parsed->decls) {
    if (d.kind == GoDeclKind::kFunc) {
      out += "func " + d.name.text + " " + std::to_string(d.start) + " " + std::to_string(d.end) +
             " " + doc(d.doc) + "\n";
      continue;
    }
    const char* tok = d.kind == GoDeclKind::kType ? "type" : d.kind == GoDeclKind::kConst ? "const" : "var";
    out += std::string("gen ") + tok + " " + std::to_string(d.start) + " " + std::to_string(d.end) +
           " " + doc(d.doc) + (d.grouped ? " true\n" : " false\n");
    // Just the first name of a spec is printed, so "Z, W = 2, 3" gives one line for Z. Each spec
    // must have a name, or names[0] is out of range.
    for (const GoSpec& s : d.specs) {
      out += std::string(d.kind == GoDeclKind::kType ? " type " : " value ") + s.names[0].text +
             " " + std::to_string(s.names[0].pos) + " " + std::to_string(s.end) + " " +
             doc(s.doc) + "\n";
    }
  }
  return out;
}

TEST(GoParseTest, PositionsAndDocCommentsEqualTheGoParser) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) GTEST_SKIP() << "go not installed";
  testing::TempDir dir;
  dir.Write("dump/main.go", std::string(kGoDumper));
  const std::string d = dir.path().string();
  // Home, build cache and GOPATH point into the temporary folder, so the build does not use the
  // account's own. GOTOOLCHAIN=local keeps go from fetching another toolchain, and the empty
  // GOFLAGS drops inherited flags.
  const std::string env = "HOME='" + d + "' GOCACHE='" + d + "/cache' GOPATH='" + d +
                          "/gopath' GO111MODULE=off GOTOOLCHAIN=local GOFLAGS= ";
  ASSERT_EQ(std::system((env + "go build -o '" + d + "/dumper' '" + d +
                         "/dump/main.go' >/dev/null 2>&1").c_str()),
            0);
  const std::string sources[] = {
      "// Package doc.\npackage demo\n\nimport \"fmt\" // c\n\n/* a */ /* b */\n// Doc of F\n"
      "func F() {} /* trail */ // more\n// Doc of G?\nfunc G() {\n} // t\n\n// g1\n\n// g2\n"
      "// g3\ntype (\n\t// A doc\n\tA int // a trail\n\t// B doc\n\n\tB struct{} /* x\n\ty */\n"
      "\tC = A\n)\n\nvar v = `x\n` // raw\n// doc W\nvar w, z int = 1,\n\t2 // end\n\n"
      "const K = 1 /* mid */ + 2\n\n/* multi\nline */\nfunc H() {\n\tfmt.Println()\n}\n"
      "var (\n\t// P doc\n\tP int\n)\n",
      std::string(kSource),
      "package a\r\n\r\n// F doc\r\n// more\r\nfunc F() {\r\n}\r\nvar (\r\n\t// v\r\n\tV = 1\r\n)\r\n",
      "package a\nconst ( // open\n\tX = 1 // x\n\t// y doc\n\tY\n\tZ, W = 2, 3\n)\n"
      "type T[P any] struct{ p P }\n// M doc\nfunc (t *T[P]) M() {}\nvar _ = 1\n",
  };
  int n = 0;
  for (const std::string& src : sources) {
    const std::string path = dir.Write("src" + std::to_string(n++) + ".go", src).string();
    const std::string out_path = path + ".out";
    ASSERT_EQ(std::system(("'" + d + "/dumper' '" + path + "' >'" + out_path + "'").c_str()), 0);
    std::ifstream in(out_path);
    // Stream buffer iterators keep whitespace, which the comparison needs. The extra parentheses
    // around the first argument stop the line from being read as a function declaration.
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Dump(src), want) << src;
  }
}

}  // namespace
}  // namespace vusk::builtin

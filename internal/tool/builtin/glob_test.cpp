/*
 * Checks the glob tool at three depths: whole answers through its JSON arguments, the recursive
 * walk called directly, and the matcher for path elements. The GlobTree fixture writes a small
 * tree per test and sends the same pattern to the tool and to a real bash, whose expansion is the
 * reference. The walk and limit tests build trees of their own, since they need a made-up home
 * folder or a thousand and more matches.
 */
#include "internal/tool/builtin/glob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/json.h"
#include "internal/tool/builtin/glob_match.h"
#include "internal/tool/builtin/ignore_test_support.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;

using testutil::CallText;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The tree both glob and bash expand.
class GlobTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pair "docs/a" and "docs/a.b" tells two orders apart: "." (0x2E) sorts before "/" (0x2F),
    // so by whole path "docs/a.b/n.md" comes first, while level by level the shorter name "a"
    // does. An entry ending in "/" becomes an empty folder.
    for (const char* f : {"a.md", "b.txt", "c.txt", "ab.txt", "x", "docs/intro.md",
                          "docs/guide/use.md", "docs/guide/deep/more.md", "docs/a.b/n.md",
                          "docs/a/n.md", "src/a/b/test/x.md", "src/test/y.md", "src/test/z.txt",
                          ".github/workflows/ci.yml", ".github/README.md", ".hidden.md",
                          "sp ace/f.md", "q/r/s/t/u.md", "[lit]/k.md", "empty/"}) {
      std::string rel = f;
      if (rel.back() == '/') {
        fs::create_directories(tmp_.path() / rel);
      } else {
        tmp_.Write(rel, "x");
      }
    }
    root_ = tmp_.path().string();
    glob_ = NewGlob(root_);
  }

  // What bash prints for `pattern` with globstar and dotglob, as absolute paths.
  std::vector<std::string> Bash(const std::string& pattern, bool files_only) const {
    // $1 stays unquoted so that bash expands it, while the quoted "$f" keeps "sp ace/f.md" in one
    // piece. Unquoted words are also split at spaces, so a pattern passed here must contain none.
    const std::string script = files_only
        ? "for f in $1; do [[ -d $f ]] || printf '%s\\n' \"$f\"; done"
        : "for f in $1; do printf '%s\\n' \"$f\"; done";
    // The word after the script becomes $0, which puts the pattern in $1. Without nullglob an
    // unmatched pattern would print itself like a path; LC_ALL=C makes bash sort by bytes.
    auto r = testutil::Run("bash", {"-O", "globstar", "-O", "dotglob", "-O", "nullglob", "-c",
                                    script, "bash", pattern},
                           root_, {"PATH=/usr/bin:/bin", "LC_ALL=C"});
    std::vector<std::string> out;
    for (auto& line : testutil::Lines(r.out)) out.push_back(root_ + "/" + line);
    return out;
  }

  std::vector<std::string> Glob(const std::string& pattern) const {
    const std::string text = CallText(glob_, json::Value{{"pattern", pattern}}.dump());
    // An empty result arrives as this text; an empty list compares equal to bash's empty output
    // under nullglob.
    if (text == "(no matches)") return {};
    return testutil::Lines(text);
  }

  testing::TempDir tmp_;
  std::string root_;
  tool::ToolPtr glob_;
};

TEST_F(GlobTree, EqualsBashGlobstar) {
  // The recursive form lists files only, sorted by bytes, as bash's own order does.
  for (const char* pattern : {"**/*.md", "docs/**/*.md", "src/**/test/*.md", "**", "docs/**",
                              "**/t/*.md", "**/*.t?t", "**/[ab]*", "**/n.md", "src/**/*"}) {
    EXPECT_EQ(Glob(pattern), Bash(pattern, true)) << pattern;
  }
  // The plain form lists files and folders level by level.
  for (const char* pattern : {"*.txt", "*", "docs/*", "docs/*/*.md", "?.txt", "[ab]*.txt",
                              "*/*/*", "[^a]*.txt", "\\[lit]/*", "docs/a*/n.md"}) {
    // Bash has already ordered the whole paths, but the tool's plain form goes level by level, so
    // its side is sorted first.
    EXPECT_EQ(Sorted(Glob(pattern)), Bash(pattern, false)) << pattern;
  }
  // Level by level: "docs/a" and its entries come before "docs/a.b".
  EXPECT_EQ(Glob("docs/a*/n.md"),
            (std::vector<std::string>{root_ + "/docs/a/n.md", root_ + "/docs/a.b/n.md"}));
}

TEST_F(GlobTree, AnswersAndErrors) {
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      // A bare pattern without a top-level match looks at every depth.
      {R"({"pattern":"*.yml"})", root_ + "/.github/workflows/ci.yml"},
      {R"({"pattern":"use.md"})", root_ + "/docs/guide/use.md"},
      {R"({"pattern":"docs/*/*.yml"})", "(no matches)"},
      {R"({"pattern":"x/**"})", "(no matches)"},
      {R"({"pattern":"empty/**"})", "(no matches)"},
      {R"({"pattern":"missing/**/*.md"})",
       "ERR glob \"" + root_ + "/missing/**/*.md\": stat " + root_ +
           "/missing: no such file or directory"},
      {R"({"pattern":"docs/[a"})", "ERR glob \"" + root_ + "/docs/[a\": syntax error in pattern"},
      {R"({"pattern":"[a"})", "ERR glob \"" + root_ + "/[a\": syntax error in pattern"},
      {R"({"pattern":"**/[a"})", "(no matches)"},
      {R"({"pattern":""})", "ERR pattern is required"},
      {R"({})", "ERR pattern is required"},
      {R"({"pattern":3})", "ERR invalid args: field \"pattern\" must be a string"},
      {"[", "ERR invalid args: "},
  };
  for (const Case& c : cases) {
    const std::string got = CallText(glob_, c.args);
    if (c.want.back() == ' ') {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.args << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.args;
    }
  }
}

TEST(GlobRecursive, SkipsVendorAndProtectedFoldersButEntersHidden) {
  testing::TempDir tmp;
  // "vendorx" must be listed: a name that merely begins like a vendor folder is not skipped.
  for (const char* f : {"home/Library/a.md", "home/node_modules/b.md", "home/.github/c.md",
                        "home/vendorx/d.md", "home/Music/e.md"}) {
    tmp.Write(f, "x");
  }
  // Home and the protected folders come from the temporary tree, so the account running the test
  // does not matter.
  WalkEnv env;
  env.home = (tmp.path() / "home").string();
  env.protected_dirs = protectedDirsFor(env.home);
  const std::string home = *env.home;
  auto got = globRecursive(Context::Background(), home + "/**/*.md", env);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, home + "/.github/c.md\n" + home + "/vendorx/d.md");
  // Started inside a protected folder, the walk lists it.
  got = globRecursive(Context::Background(), home + "/Library/**", env);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, home + "/Library/a.md");

  // Cancelling before the call makes the outcome certain; a later cancel could miss a finished
  // walk.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  got = globRecursive(ctx, home + "/**", env);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "glob \"" + home + "/**\": context canceled");
}

TEST(GlobLimits, ThousandMatches) {
  testing::TempDir tmp;
  // Counting from 1000 gives all names four digits, so byte order equals numeric order. The later
  // "f9999" sorts last and is the match that gets cut.
  for (int i = 0; i < 1000; ++i) tmp.Write("d/f" + std::to_string(1000 + i), "");
  const tool::ToolPtr glob = NewGlob(tmp.path().string());
  const std::string note = "\n... (truncated at 1000 results)";
  // The recursive form stops at 1000 and says so, even with no further match.
  std::string rec = CallText(glob, R"({"pattern":"d/**"})");
  ASSERT_GE(rec.size(), note.size());
  EXPECT_EQ(rec.substr(rec.size() - note.size()), note);
  EXPECT_EQ(testutil::Lines(rec).size(), 1001u);  // 1000 paths and the note
  // The plain form adds the note only past 1000.
  std::string flat = CallText(glob, R"({"pattern":"d/f*"})");
  EXPECT_EQ(flat.find("truncated"), std::string::npos);
  EXPECT_EQ(testutil::Lines(flat).size(), 1000u);
  tmp.Write("d/f9999", "");
  flat = CallText(glob, R"({"pattern":"d/f*"})");
  EXPECT_EQ(flat.substr(flat.size() - note.size()), note);
  EXPECT_EQ(flat.find("f9999"), std::string::npos);
}

// The walk runs on several threads, yet a truncated answer is the first 1000 matches of a walk
// of one folder after another (names in byte order, each folder's contents right after it),
// which is not the byte order of the whole paths: "d/..." comes before "d-y/..." here.
TEST(GlobLimits, TruncatedAnswerIsTheFirstInWalkOrder) {
  testing::TempDir tmp;
  for (const char* dir : {"d.x", "d-y", "d"}) {
    for (int i = 0; i < 400; ++i) tmp.Write(std::string("t/") + dir + "/s/f" + std::to_string(100 + i), "");
  }
  const std::string root = tmp.path().string() + "/t";
  std::vector<std::string> want;
  for (const char* dir : {"d", "d-y"}) {
    for (int i = 0; i < 400; ++i) want.push_back(root + "/" + dir + "/s/f" + std::to_string(100 + i));
  }
  for (int i = 0; i < 200; ++i) want.push_back(root + "/d.x/s/f" + std::to_string(100 + i));
  // Walk order decides which matches survive, but the answer lists the survivors by whole path. Of
  // 1200 files the walk keeps 400 from "d", 400 from "d-y" and 200 from "d.x"; a cut in byte order
  // would keep all of "d.x" and lose 200 from "d".
  std::sort(want.begin(), want.end());
  // Thread timing can differ between runs, so a single agreeing run would prove little.
  for (int run = 0; run < 5; ++run) {
    auto got = globRecursive(Context::Background(), root + "/**/f*");
    ASSERT_TRUE(got.ok());
    std::vector<std::string> lines = testutil::Lines(*got);
    ASSERT_EQ(lines.size(), 1001u);
    EXPECT_EQ(lines.back(), "... (truncated at 1000 results)");
    lines.pop_back();
    ASSERT_EQ(lines, want);
  }
}

TEST(MatchPattern, ElementRules) {
  // The byte string is one three-byte UTF-8 character, so "?" must count characters, not bytes.
  // "x*[" is malformed even against "y", where the "x" already fails, so a mismatch must not hide
  // a broken rest of the pattern.
  struct Case {
    const char* pattern;
    const char* name;
    int want;  // 1 match, 0 no match, -1 malformed
  } cases[] = {
      {"*", "abc", 1},        {"*", "a/b", 0},       {"a*c", "abbc", 1},   {"?", "\xe4\xb8\xad", 1},
      {"[a-c]", "b", 1},      {"[^a-c]", "b", 0},    {"\\*", "*", 1},      {"\\*", "x", 0},
      {"[", "a", -1},         {"[]", "a", -1},       {"[a-]", "a", -1},    {"a\\", "a", -1},
      {"x*[", "y", -1},       {"[\\]]", "]", 1},     {"a?c", "a/c", 0},    {"*.md", ".x.md", 1},
  };
  for (const Case& c : cases) {
    auto r = MatchPattern(c.pattern, c.name);
    const int got = r.ok() ? (*r ? 1 : 0) : -1;
    EXPECT_EQ(got, c.want) << c.pattern << " " << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text(), "syntax error in pattern");
    }
  }
  // Suffixes are compared by whole path elements: "ab/x" ends with the characters "b/x", yet its
  // element "ab" is not "b".
  EXPECT_TRUE(matchGlobSuffix("a/b/test/x.md", "test/*.md"));
  EXPECT_TRUE(matchGlobSuffix("x.md", "*.md"));
  EXPECT_FALSE(matchGlobSuffix("a/test2/x.md", "test/*.md"));
  EXPECT_FALSE(matchGlobSuffix("ab/x", "b/x"));
}

}  // namespace
}  // namespace vusk::builtin

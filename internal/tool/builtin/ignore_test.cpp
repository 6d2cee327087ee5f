/*
 * Tests the ignore rules in two ways: against git itself and against tables of expected results.
 * The fixture creates a real repository in a temporary directory, asks `git check-ignore` about
 * its paths and compares that set with what a walk using `walkIgnorer` leaves out. Tests that use
 * a walker write their ignore files before they create it. The tables cover the fixed skip rules,
 * the rewriting of nested lines, the git configuration lookup and the wildcard matcher, and need
 * no git process except where they use the fixture.
 */
#include "internal/tool/builtin/ignore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "internal/tool/builtin/ignore_match.h"
#include "internal/tool/builtin/ignore_test_support.h"
#include "internal/tool/builtin/ignore_walk.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;
using testutil::Lines;


// A repository with nested ignore files, negations, an exclude file and a global excludes file
// named by a git configuration, plus the environment that both git and the walker see.
class IgnoreRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "repo";
    home_ = tmp_.path() / "home";
    fs::create_directories(root_);
    fs::create_directories(home_);
    // The key is in mixed case and its value is quoted and starts with "~", so finding "*.bak"
    // takes case folding, unquoting and home expansion together.
    tmp_.Write("home/gitconfig", "# user settings\n[user]\n\tname = x\n[core]\n"
                                 "\texcludesFile = \"~/global-ignore\"\n");
    tmp_.Write("home/global-ignore", "*.bak\n");
    env_.home = home_.string();
    env_.git_config_global = (home_ / "gitconfig").string();
    env_.xdg_config_home = (home_ / "xdg").string();
    // Git gets the same home, global configuration and XDG directory as the walker does through
    // `env_`. GIT_CONFIG_NOSYSTEM keeps the machine's system-wide configuration from changing the
    // expected answers.
    child_env_ = {"HOME=" + home_.string(), "GIT_CONFIG_GLOBAL=" + env_.git_config_global,
                  "XDG_CONFIG_HOME=" + env_.xdg_config_home, "GIT_CONFIG_NOSYSTEM=1",
                  "PATH=/usr/bin:/bin", "LC_ALL=C"};
    // A fatal failure here keeps the test body from running without a repository.
    ASSERT_EQ(testutil::Run("git", {"init", "-q", root_.string()}, tmp_.path().string(), child_env_).code,
              0);
  }

  void Write(const std::string& rel, const std::string& content = "x\n") {
    tmp_.Write("repo/" + rel, content);
  }

  // Every path of the tree outside .git, relative to the repository root.
  std::vector<std::string> AllPaths() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::end(it); ++it) {
      if (it->path().filename() == ".git") {
        // `continue` alone would drop the ".git" entry but still descend into it on the next
        // increment.
        it.disable_recursion_pending();
        continue;
      }
      out.push_back(fs::relative(it->path(), root_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The paths git calls ignored.
  std::set<std::string> GitIgnored(const std::vector<std::string>& paths) const {
    // NUL-separated both ways, so names with tabs or backslashes come back unquoted.
    std::string input;
    // The terminator is added as a `char`; the string literal "\0" would append nothing.
    for (const auto& p : paths) input += p + '\0';
    // With --no-index git judges by the patterns alone, whether or not a path is tracked. It exits
    // with 1 when no path is ignored, so the result is taken from the output.
    auto r = testutil::Run("git", {"check-ignore", "--no-index", "--stdin", "-z"}, root_.string(),
                           child_env_, input);
    std::set<std::string> out;
    // Each record ends with a NUL, so the loop finishes with the last record and leaves no tail.
    for (size_t start = 0, end; (end = r.out.find('\0', start)) != std::string::npos;
         start = end + 1) {
      out.insert(r.out.substr(start, end - start));
    }
    return out;
  }

  // The paths the walker's pattern test leaves out, directly or through an ignored directory,
  // found by a walk that tells the walker about every directory it enters.
  std::set<std::string> WalkerIgnored(const std::string& start) const {
    walkIgnorer w = newWalkIgnorer(start, env_);
    std::set<std::string> out;
    // Cutting `base.size() + 1` characters removes the root and its slash, so `start` has to be
    // the repository root or a directory below it.
    const std::string base = root_.string();
    // Git reports every path below an ignored directory, whereas the walk stops at the directory.
    // This second walk adds everything below without asking the rules, which makes the two sets
    // comparable.
    std::function<void(const std::string&, bool)> mark_all = [&](const std::string& dir, bool) {
      (void)walkBelow(
          dir,
          [&](const std::string& path, std::string_view, bool) {
            out.insert(path.substr(base.size() + 1));
            return Visit::kContinue;
          },
          [](const std::string&, const Error&) { return true; });
    };
    (void)walkBelow(
        start,
        [&](const std::string& path, std::string_view name, bool is_dir) {
          // `AllPaths` leaves ".git" out too, so git was never asked about it.
          if (name == ".git") return Visit::kSkip;
          (void)w.skip(path, name, is_dir);  // keeps the frame stack in step
          // The decision comes from `ignored`, not from the result of `skip`, because `skip` also
          // leaves out hidden entries and fixed names such as "node_modules" that git does not
          // call ignored.
          if (w.ignored(path, is_dir)) {
            out.insert(path.substr(base.size() + 1));
            if (is_dir) mark_all(path, true);
            return Visit::kSkip;
          }
          // The directory is announced before its children are visited, so that its own ignore
          // file counts for them.
          if (is_dir) w.enter(path);
          return Visit::kContinue;
        },
        [](const std::string&, const Error&) { return true; });
    return out;
  }

  testing::TempDir tmp_;
  fs::path root_;
  fs::path home_;
  // `env_` and `child_env_` describe the same settings to the walker and to git; a change to one
  // needs the same change in the other, or the comparison loses its meaning.
  WalkEnv env_;
  std::vector<std::string> child_env_;
};

TEST_F(IgnoreRepo, DecisionsEqualGitCheckIgnoreForEveryPath) {
  Write(".git/info/exclude", "# local\n*.tmp\n/excluded_dir/\n");
  Write(".gitignore",
        "*.log\n!keep.log\nbuild/\n/out\n\\#hash\n\\!bang\n**/deep/**/x.txt\ndocs/*.md\n"
        "!docs/README.md\n[ab]?.c\n*.o   \r\nnode_out/**\nfoo**\n[[:digit:]]x\nz[!a-c]z\n**/logs/**/\nx/*/y\n"
        "trail\\ \nq/**/r/\n");
  Write("a/.gitignore", "*.txt\n/out\nbuild\n!b/\n!keep.txt\nlib/*.js\n# comment\n\n");
  // "!*.log" in the deeper file overrides "*.log" from the root, so "a/b/y.log" is kept although
  // "x.log" is ignored.
  Write("a/b/.gitignore", "!*.log\nsub/\n\\#x\n");
  Write("src/web/.gitignore", "build/\n/dist\nlib/*.js\n!keep.log\n*.log\n");
  // The directory name itself looks like a character class. "[x]/a.c" must be ignored and "x/a.c"
  // must not, which fails if the name is used as a pattern without escaping.
  Write("[x]/.gitignore", "*.c\n");
  for (const char* f :
       {"x.log", "keep.log", "build/o.c", "build", "out/f", "#hash", "!bang", "q/deep/r/s/x.txt",
        "q/deep/x.txt", "deep/x.txt", "docs/a.md", "docs/README.md", "docs/sub/b.md", "ab.c",
        "cc.c", "b1.c", "m.o", "node_out/a/b", "node_out/c", "foobar", "foo/x", "7x", "zdz",
        "zaz", "t.tmp", "excluded_dir/f", "sub/excluded_dir/f", "a.bak", "a/x.txt",
        "a/keep.txt", "a/out/o", "a/b/out/o", "a/b/y.log", "a/b/c/z.log", "a/b/sub/f",
        "a/b/#x", "a/b/#y", "a/build/f", "a/c/build", "a/lib/x.js", "a/lib/y/x.js",
        "a/b/x.txt", "src/web/build/o", "src/web/x/build/o", "src/web/dist/o",
        "src/web/x/dist/o", "src/web/lib/a.js", "src/web/x/lib/a.js", "src/web/keep.log",
        "src/web/x/keep.log", "src/web/y.log", "[x]/a.c", "[x]/b.d", "x/a.c", "plain.txt",
        "logs/a", "m/logs/n/f", "m/logs/f", "x/k/y", "x/k/z/y", "trail ", "trail", "q/r/f",
        "q/s/r", "q/t/r/u"}) {
    Write(f);
  }
  // An empty directory whose name only begins with "build" must not fall under "build/".
  fs::create_directories(root_ / "src/web/build2");
  const std::vector<std::string> paths = AllPaths();
  const std::set<std::string> want = GitIgnored(paths);
  // The oracle saw every source: global excludes, the exclude file and nested files.
  for (const char* p : {"a.bak", "t.tmp", "a/x.txt", "a/b/sub", "src/web/dist"}) {
    EXPECT_EQ(want.count(p), 1u) << p;
  }
  // A path that must not be ignored is checked as well, since an oracle that reported everything
  // would pass the loop above. "*.txt" catches this one and "!keep.txt" brings it back.
  EXPECT_EQ(want.count("a/keep.txt"), 0u);
  // Comparing whole sets catches a path wrongly left out as well as one wrongly kept.
  EXPECT_EQ(WalkerIgnored(root_.string()), want);

  // A walk that starts below the repository root sees the same decisions for its subtree.
  std::set<std::string> sub_want;
  for (const auto& p : want) {
    // `rfind` with position 0 is a prefix test; the trailing slash keeps out "a/b" itself and
    // siblings whose names merely start with "b".
    if (p.rfind("a/b/", 0) == 0) sub_want.insert(p);
  }
  // Ignore files above the start still count: "a/b/x.txt" is ignored because of "*.txt" in
  // "a/.gitignore".
  EXPECT_EQ(WalkerIgnored((root_ / "a/b").string()), sub_want);
}

// The line forms where a hand-written reader easily parts from git: a mark before the first
// line, an escaped star in a nested file, a trailing tab, an escaped backslash before a space.
TEST_F(IgnoreRepo, LineFormsEqualGit) {
  // The literal is split because a hex escape takes as many hex digits as follow, and the "b" of
  // "bom_pat" would be read as part of "\xBF".
  Write("bomdir/.gitignore", "\xEF\xBB\xBF" "bom_pat\n");
  Write("sub/.gitignore", "\\*.txt\n");
  // In the file the second line is "bs", two backslashes and a space. The backslashes form one
  // escaped backslash, so the space is unescaped and dropped and the line matches the name "bs\".
  // The tab after "tab" is not trimmed and stays in the pattern.
  Write(".gitignore", "tab\t\nbs\\\\ \nspace \n");
  // Each form comes with near misses: "sub/a.txt" would be ignored if the escaped star acted as a
  // wildcard, and "tab" if the tab were trimmed.
  for (const char* f : {"bomdir/bom_pat", "bomdir/other", "sub/*.txt", "sub/a.txt",
                        "sub/deeper/a.txt", "sub/deeper/*.txt", "tab\t", "tab", "bs\\", "bs\\ ",
                        "space", "space "}) {
    Write(f);
  }
  const std::vector<std::string> paths = AllPaths();
  const std::set<std::string> want = GitIgnored(paths);
  for (const char* p : {"bomdir/bom_pat", "sub/*.txt", "tab\t", "bs\\", "space"}) {
    EXPECT_EQ(want.count(p), 1u) << p;
  }
  EXPECT_EQ(WalkerIgnored(root_.string()), want);
}

TEST_F(IgnoreRepo, SpecificDecisions) {
  Write("a/.gitignore", "*.log\n/out\nbuild/\n!keep.log\n");
  Write(".gitignore", "\\#notes\n");
  Write("a/x.log");
  Write("a/b/y.log");
  Write("x.log");
  Write("a/out/f");
  Write("a/b/out/f");
  Write("a/build/f");
  Write("a/b/build");
  Write("a/keep.log");
  Write("#notes");
  walkIgnorer w = newWalkIgnorer(root_.string(), env_);
  // No walk runs here, so the directories are entered by hand, parent before child, as a walk
  // would do it.
  w.enter((root_ / "a").string());
  w.enter((root_ / "a/b").string());
  struct Case {
    const char* rel;
    bool dir;
    bool want;
  } cases[] = {
      {"a/x.log", false, true},    {"a/b/y.log", false, true},   {"x.log", false, false},
      {"a/out", true, true},       {"a/b/out", true, false},     {"a/build", true, true},
      {"a/b/build", false, false}, {"a/keep.log", false, false}, {"#notes", false, true},
  };
  // Both nested directories stay entered for all rows, yet "x.log" at the root is kept, because
  // the lines of "a/.gitignore" are tied to "a". For the same reason "/out" there covers "a/out"
  // but not "a/b/out", and "build/" passes over "a/b/build" because that is a file.
  for (const Case& c : cases) {
    EXPECT_EQ(w.ignored((root_ / c.rel).string(), c.dir), c.want) << c.rel;
  }
}

TEST_F(IgnoreRepo, SkipRulesAndDisabledWalks) {
  Write(".gitignore", "ignored_dir/\n");
  Write(".github/workflows/ci.yml");
  Write(".github/node_modules/m.js");
  Write("ignored_dir/node_modules/m.js");
  Write("node_modules/m.js");
  const std::string r = root_.string();
  // A row holds where the walk starts, the entry asked about, whether it is a directory and
  // whether it is to be left out. Some entries, such as "/vendor", were never written to disk.
  // "node_modules" appears as a directory and as a file because the fixed names apply to
  // directories only.
  struct Case {
    std::string start, path, name;
    bool dir, want;
  } cases[] = {
      {r, r + "/.env", ".env", false, true},
      {r, r + "/..", "..", true, false},
      {r, r + "/.", ".", true, false},
      {r, r + "/node_modules", "node_modules", true, true},
      {r, r + "/node_modules", "node_modules", false, false},
      {r, r + "/ignored_dir", "ignored_dir", true, true},
      {r, r + "/vendor", "vendor", true, true},
      {r, r + "/.github", ".github", true, true},
      // Rooted at a hidden or ignored directory, nothing is left out.
      {r + "/.github", r + "/.github/node_modules", "node_modules", true, false},
      {r + "/ignored_dir", r + "/ignored_dir/node_modules", "node_modules", true, false},
      {r + "/ignored_dir", r + "/ignored_dir/.x", ".x", false, false},
      // The walk root itself is never skipped.
      {r + "/node_modules", r + "/node_modules", "node_modules", true, false},
  };
  for (const Case& c : cases) {
    // Every row gets a new walker, because the start directory decides whether the rules are
    // switched off.
    walkIgnorer w = newWalkIgnorer(c.start, env_);
    EXPECT_EQ(w.skip(c.path, c.name, c.dir), c.want) << c.start << " " << c.path;
  }
  EXPECT_TRUE(newWalkIgnorer(r + "/.github", env_).disabled());
  EXPECT_FALSE(newWalkIgnorer(r, env_).disabled());
}

TEST(WalkIgnorer, OutsideARepositoryOnlyFixedRulesApply) {
  testing::TempDir tmp;
  // Neither ignore file may have an effect without a repository: "*.txt" would hide "a.txt" and
  // "*" would hide "sub/b".
  tmp.Write("proj/.gitignore", "*.txt\n");
  tmp.Write("proj/sub/.gitignore", "*\n");
  tmp.Write("home/Library/x", "x");
  WalkEnv env;
  env.home = (tmp.path() / "home").string();
  // The protected folders are derived from the temporary home, so the home directory of whoever
  // runs the test plays no part.
  env.protected_dirs = protectedDirsFor(env.home);
  const std::string proj = (tmp.path() / "proj").string();
  walkIgnorer w = newWalkIgnorer(proj, env);
  EXPECT_EQ(w.repoRoot(), "");
  w.enter(proj + "/sub");
  EXPECT_FALSE(w.skip(proj + "/a.txt", "a.txt", false));
  EXPECT_FALSE(w.skip(proj + "/sub/b", "b", false));
  EXPECT_TRUE(w.skip(proj + "/.hidden", ".hidden", false));
  EXPECT_TRUE(w.skip(proj + "/__pycache__", "__pycache__", true));
  const std::string home = (tmp.path() / "home").string();
  // The same folder is asked about twice: it is left out when the walk comes down from the home
  // directory, and let through when the walk starts in it.
  walkIgnorer from_home = newWalkIgnorer(home, env);
  EXPECT_TRUE(from_home.skip(home + "/Library", "Library", true));
  walkIgnorer inside = newWalkIgnorer(home + "/Library", env);
  EXPECT_FALSE(inside.skip(home + "/Library", "Library", true));
}

TEST(Reanchor, LinesOfANestedIgnoreFile) {
  struct Case {
    const char* line;
    const char* anchor;
    const char* want;
  } cases[] = {
      {"build/", "src/web", "/src/web/**/build/"},
      {"/dist", "src/web", "/src/web/dist"},
      {"lib/*.js", "src/web", "/src/web/lib/*.js"},
      {"!keep.log", "src/web", "!/src/web/**/keep.log"},
      {"\\#x", "src/web", "/src/web/**/\\#x"},
      {"\\*.txt", "sub", "/sub/**/\\*.txt"},
      {"\\#x", "", "\\#x"},
      {"!a/b", ".", "!a/b"},
      {"*.c", "[x]", "/\\[x]/**/*.c"},
  };
  for (const Case& c : cases) EXPECT_EQ(reanchorPattern(c.line, c.anchor), c.want) << c.line;
  EXPECT_EQ(reanchorLines({"a  \r", "# c", "", "  ", "b", "tab\t", "bs\\\\ ", "esc\\  "}, ""),
            (std::vector<std::string>{"a", "b", "tab\t", "bs\\\\", "esc\\ "}));
}

TEST(GitConfigExcludes, ScanAndFallbacks) {
  testing::TempDir tmp;
  WalkEnv env;
  env.home = (tmp.path() / "home").string();
  env.xdg_config_home = (tmp.path() / "xdg").string();
  env.git_config_global = tmp.Write("cfg", "[Core]\n  ExcludesFile = ~/ign\n").string();
  // The configured path is returned although no such file exists yet; existence matters only to
  // `globalExcludesFile`, tested next in three stages: neither file, the fallback alone, then
  // both, where the configured one wins.
  EXPECT_EQ(gitConfigExcludesFile(env), (tmp.path() / "home/ign").string());
  // Named but missing: git/ignore below the configuration base directory.
  EXPECT_EQ(globalExcludesFile(env), "");
  tmp.Write("xdg/git/ignore", "*.x\n");
  EXPECT_EQ(globalExcludesFile(env), (tmp.path() / "xdg/git/ignore").string());
  tmp.Write("home/ign", "*.y\n");
  EXPECT_EQ(globalExcludesFile(env), (tmp.path() / "home/ign").string());

  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[core]\nexcludesfile=\"/a b\"\n", "/a b"},
      {"[user]\nexcludesfile=/no\n[core]\n; x\n# y\n  excludesFile  =  /yes  \n", "/yes"},
      {"[core \"sub\"]\nexcludesfile=/sub\n", "/sub"},
      {"excludesfile=/nosection\n", ""},
      {"[core]\nexcludesfile=\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scanGitConfigExcludes(tmp.Write("c", c.text).string()), c.want) << c.text;
  }
  // The scan gives up at the overlong first line, so the setting after it is not found and the
  // result is empty, as for a missing file.
  EXPECT_EQ(scanGitConfigExcludes(tmp.Write("long", std::string(70000, 'x') +
                                                        "\n[core]\nexcludesfile=/a\n")
                                      .string()),
            "");
  EXPECT_EQ(scanGitConfigExcludes((tmp.path() / "missing").string()), "");

  // With neither GIT_CONFIG_GLOBAL nor XDG_CONFIG_HOME set, both paths come from the home
  // directory, and their order is part of the expectation.
  WalkEnv plain;
  plain.home = "/h";
  EXPECT_EQ(gitConfigPaths(plain), (std::vector<std::string>{"/h/.config/git/config",
                                                             "/h/.gitconfig"}));
  // "~" is expanded only when it stands alone or a slash or backslash follows. Repeated separators
  // collapse into one, and "~x" is returned unchanged.
  EXPECT_EQ(expandHome("~", plain), "/h");
  EXPECT_EQ(expandHome("~//x", plain), "/h/x");
  EXPECT_EQ(expandHome("~\\x", plain), "/h/x");
  EXPECT_EQ(expandHome("~x", plain), "~x");
}

TEST(WildMatch, GitPatternRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"a/**/b", "a/b", true},        {"a/**/b", "a/x/y/b", true}, {"**/b", "b", true},
      {"**/b", "x/y/b", true},        {"a/**", "a/x/y", true},     {"a/**", "a", false},
      {"a*b", "a/b", false},          {"a?b", "a/b", false},       {"a[/]b", "a/b", false},
      {"a**b", "ax/yb", false},       {"[a-c]x", "bx", true},      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},        {"[]]", "]", true},          {"[[:alpha:]]", "q", true},
      {"[[:bogus:]]", "q", false},    {"\\*", "*", true},          {"\\*", "a", false},
      {"*.c", "x.c", true},           {"[a-", "a", false},
  };
  for (const Case& c : cases) {
    // All rows run with `pathname` set; without it "a*b" would match "a/b".
    EXPECT_EQ(WildMatch(c.pattern, c.text, true), c.want) << c.pattern << " " << c.text;
  }
}

}  // namespace
}  // namespace vusk::builtin

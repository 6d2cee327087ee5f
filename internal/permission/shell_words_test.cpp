/*
 * Checks the reader by flattening its result into short strings and comparing them with tables of
 * shell lines. One table goes on through the command views, which also strip wrappers such as
 * `env` and `nice`, while the other looks at the redirections directly. The last test covers the
 * flags for incomplete input and a leading tilde.
 */
#include "internal/permission/shell_words.h"

#include <gtest/gtest.h>

#include "internal/permission/command_view.h"

namespace vusk::permission::internal {
namespace {

// Every command view of a line as "name arg…", with "!" in front of opaque ones and "?" after
// dynamic words.
std::vector<std::string> Views(std::string_view line) {
  std::vector<std::string> out;
  for (const CommandView& v : CommandViews(ReadShellLine(line))) {
    std::string s = v.opaque ? "!" : "";
    for (size_t i = 0; i < v.words.size(); ++i) {
      if (i > 0) s += ' ';
      s += v.words[i];
      // `dynamic` runs parallel to `words`, so one index serves both.
      if (v.dynamic[i]) s += '?';
    }
    out.push_back(s);
  }
  return out;
}

// The whole list is compared, so a surplus command or a changed order fails as well as a lost one.
// Substituted commands come before the command that holds them: `echo $(rm -rf b)` gives `rm -rf
// b` first. Redirections do not show up in a view.
TEST(PermissionShellWords, CommandViews) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  };
  // Wrappers may be stacked: `nice -n 5 nohup timeout -s KILL 10 rm x` must come down to `rm x`.
  // Where the real command sits in a string or behind `sudo` or `xargs`, the view keeps its words
  // and is marked opaque.
  const Case cases[] = {
      {"ls -la", {"ls -la"}},
      {"rm -rf b 2>/dev/null", {"rm -rf b"}},
      {"rm -rf b </dev/null >&2", {"rm -rf b"}},
      {"rm>out -rf b", {"rm -rf b"}},
      {"ls; /bin/rm -rf b", {"ls", "rm -rf b"}},
      {"ls; \\rm -rf b", {"ls", "rm -rf b"}},
      {"ls; 'rm' -rf b", {"ls", "rm -rf b"}},
      {"ls; \"r\"m -r'f' b", {"ls", "rm -rf b"}},
      {"ls; command rm -rf b", {"ls", "rm -rf b"}},
      {"FOO=1 BAR=\"a b\" rm -rf b", {"rm -rf b"}},
      {"env -i rm -rf b", {"rm -rf b"}},
      {"env -u HOME FOO=1 -- rm x", {"-- rm x"}},
      {"env --chdir=/ FOO=1 rm x", {"rm x"}},
      {"env -S 'rm -rf b'", {"!env -S rm -rf b"}},
      {"nice -n 5 nohup timeout -s KILL 10 rm x", {"rm x"}},
      {"time -p exec -a name builtin rm x", {"rm x"}},
      {"timeout --kill-after=1 5s rm x", {"rm x"}},
      {"env", {"env"}},
      {"bash -c 'rm -rf b'", {"!bash -c rm -rf b"}},
      {"sudo rm x", {"!sudo rm x"}},
      {"echo rm | xargs rm", {"echo rm", "!xargs rm"}},
      {"find . -name x -exec rm {} +", {"!find . -name x -exec rm {} +"}},
      {"find . -name x -delete", {"find . -name x -delete"}},
      {"$cmd -rf b", {"!$cmd? -rf b"}},
      {"r* -rf b", {"!r*? -rf b"}},
      {"{rm,-rf,b}", {"!{rm,-rf,b}?"}},
      {"echo $(rm -rf b)", {"rm -rf b", "echo $(rm -rf b)?"}},
      {"echo `rm -rf b`", {"rm -rf b", "echo `rm -rf b`?"}},
      {"cat <(rm x) \"$(id)\"", {"rm x", "id", "cat <(rm x)? $(id)?"}},
      {"x=$(rm y)", {"rm y"}},
      {"echo ${x:-$(rm y)}", {"rm y", "echo ${x:-$(rm y)}?"}},
      {"a=(1 \"$(rm z)\") ls", {"rm z", "ls"}},
      {"(cd d && rm x)", {"cd d", "rm x"}},
      {"if true; then rm x; fi", {"true", "rm x"}},
      {"for f in a b; do rm $f; done", {"rm $f?"}},
      {"{ rm x; }", {"rm x"}},
      {"$'\\x72m' -rf b", {"rm -rf b"}},
      {"ls # ; rm x", {"ls"}},
      {"echo 'a; rm x'", {"echo a; rm x"}},
      {"echo \"a\\\"; rm x\"", {"echo a\"; rm x"}},
      {"ls \\\n -l", {"ls -l"}},
      {"cat > f <<'EOF'\nit's $(rm x)\nEOF\nls", {"cat", "ls"}},
      {"cat <<-EOF\n\tit's $(rm x) `id`\n\tEOF\nls", {"cat", "rm x", "id", "ls"}},
      {"cat <<A <<B\na\nA\nrm b\nB\nls", {"cat", "ls"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Views(c.line), c.want) << c.line;
}

// The descriptor in front of an operator is not part of the result, so `2>&1` is expected as
// `>&1`.
TEST(PermissionShellWords, Redirections) {
  struct Case {
    const char* line;
    std::vector<std::string> want;  // op + target, "*" after targets that open a file
  };
  // In `echo 2 > '~/x'` the blank makes the 2 an argument, and the quoted tilde stays in the
  // target as typed.
  const Case cases[] = {
      {"ls > a 2>&1 >>b &>c", {">a*", ">&1", ">>b*", "&>c*"}},
      {"ls 2> x <y <>z >|w", {">x*", "<y*", "<>z*", ">|w*"}},
      {"cat <<'E' <<<word >&-", {"<<E", "<<<word", ">&-"}},
      {"ls >&file {fd}>log", {">&file*", ">log*"}},
      {"echo 2 > '~/x'", {">~/x*"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const ShellCommand& cmd : ReadShellLine(c.line).commands) {
      for (const Redirect& r : cmd.redirects) {
        got.push_back(r.op + r.target.text + (r.OpensFile() ? "*" : ""));
      }
    }
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST(PermissionShellWords, UnterminatedInputIsIncomplete) {
  for (const char* line : {"echo 'a", "echo \"a", "echo $(ls", "echo `ls", "ls >", "echo ${a"}) {
    EXPECT_TRUE(ReadShellLine(line).incomplete) << line;
  }
  // The closed forms of the same constructs must leave the flag unset, or a reader that sets it on
  // every line would pass.
  EXPECT_FALSE(ReadShellLine("echo 'a' \"b\" $(ls) ${x}").incomplete);
  // The tilde flag depends on quoting, which `text` alone no longer shows: both words read `~/x`
  // there.
  EXPECT_TRUE(ReadShellLine("~/x").commands.front().words.front().tilde);
  EXPECT_FALSE(ReadShellLine("'~/x'").commands.front().words.front().tilde);
}

}  // namespace
}  // namespace vusk::permission::internal

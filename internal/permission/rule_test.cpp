/*
 * Runs the permission rule language through tables of cases, from the text of a rule to the answer
 * it gives for a call. Decisions, rule parsing and globs are checked alone first, then together
 * through RuleMatchesString and RuleCoversString. The last two tables check the inputs to that
 * matching: the subjects taken from a call's JSON arguments and the pieces a shell command is
 * split into. The cases share no state, and nearly every check prints its input on failure, since
 * the rows have no names.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "internal/permission/bash_split.h"
#include "internal/permission/permission.h"

namespace vusk::permission {

// Readable failure output.
inline void PrintTo(const Rule& rule, std::ostream* os) { *os << RuleText(rule); }

namespace {

TEST(PermissionDecision, TextsAndParsing) {
  EXPECT_EQ(String(Decision::Allow), "allow");
  EXPECT_EQ(String(Decision::Ask), "ask");
  EXPECT_EQ(String(Decision::Deny), "deny");
  // 7 is no enumerator, so this takes the path after the switch in String.
  EXPECT_EQ(String(static_cast<Decision>(7)), "unknown");
  struct Case {
    const char* text;
    Decision want;
  };
  // The last three rows all give Ask, but only "ask" is a known word: empty and unknown texts must
  // land on the cautious answer.
  const Case cases[] = {{" DENY ", Decision::Deny},
                        {"Allow", Decision::Allow},
                        {"ask", Decision::Ask},
                        {"", Decision::Ask},
                        {"yolo", Decision::Ask}};
  for (const Case& c : cases) EXPECT_EQ(ParseDecision(c.text), c.want) << c.text;
}

// Each accepted text is checked twice, for the parts it splits into and for surviving a trip
// through RuleText.
TEST(PermissionParseRule, Forms) {
  struct Case {
    const char* text;
    bool ok;
    Rule want;
  };
  // The refused rows either have no tool name before "=" or "(", or open a parenthesis that never
  // closes. Among the accepted ones, "a = b" keeps the blank before "b" and "Bash( x )" keeps both
  // of its blanks, because only the tool is trimmed. "Bash=rm (x" needs no closing parenthesis, as
  // the "=" comes first.
  const Case cases[] = {
      {"", false, {}},
      {"   ", false, {}},
      {"(x)", false, {}},
      {" =x ", false, {}},
      {"=(x)", false, {}},
      {"Bash(git status:*)", true, {"Bash", "git status:*", false}},
      {"bash=ls -la", true, {"bash", "ls -la", true}},
      {"a = b", true, {"a", " b", true}},
      {"x=", true, {"x", "", true}},
      {"Bash( x )", true, {"Bash", " x ", false}},
      {"a(b=c)", true, {"a", "b=c", false}},
      {"a()", true, {"a", "", false}},
      {"a(", false, {}},
      {"Bash(rm:*", false, {}},
      {"Bash(echo (a))", true, {"Bash", "echo (a)", false}},
      {"Bash=rm (x", true, {"Bash", "rm (x", true}},
      {"  Edit  ", true, {"Edit", "", false}},
      {" read_file (docs/*)", true, {"read_file", "docs/*", false}},
  };
  for (const Case& c : cases) {
    std::optional<Rule> got = ParseRule(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference `got`.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(*got, c.want) << c.text;
    // Compares rules, not texts: "a()" is written back as "a", and both parse to the same rule.
    EXPECT_EQ(ParseRule(RuleText(*got)), got) << c.text;
  }
}

// What a rule typed by hand gets wrong is named, so that it is refused rather than saved to hold
// nothing: a deny rule missing its ")" once let `rm` run under it.
TEST(PermissionCheckRuleText, Faults) {
  struct Case {
    const char* text;
    RuleFault want;
  };
  // The two parenthesis faults differ by what follows the "(": "Bash((rm:*" has no ")" at all,
  // while "Bash(rm:*) x" has one with text after it. "Bash rm:*" has neither "=" nor "(", so the
  // whole text is taken for a tool name and its blank is the fault.
  const Case cases[] = {
      {"Bash(rm:*)", RuleFault::kNone},
      {"Edit", RuleFault::kNone},
      {"mcp__docs__*", RuleFault::kNone},
      {"Read(~/密件/**)", RuleFault::kNone},
      {"bash=rm -rf (x", RuleFault::kNone},
      {"", RuleFault::kNoTool},
      {"(rm:*)", RuleFault::kNoTool},
      {"=rm", RuleFault::kNoTool},
      {"Bash(rm:*", RuleFault::kMissingClose},
      {"Bash((rm:*", RuleFault::kMissingClose},
      {"Bash(rm:*) x", RuleFault::kStrayParen},
      {"Bash)rm(", RuleFault::kStrayParen},
      {"Bash rm:*", RuleFault::kBlankInTool},
      {"read file(x)", RuleFault::kBlankInTool},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRuleText(c.text), c.want) << c.text;
    // Ties the two functions together: ParseRule must accept exactly the texts in which
    // CheckRuleText finds no fault.
    EXPECT_EQ(ParseRule(c.text).has_value(), c.want == RuleFault::kNone) << c.text;
  }
  // What the engine cannot read holds nothing: the rule is not in the policy at all.
  EXPECT_TRUE(New("allow", {}, {}, {"Bash(rm:*"}).Deny.empty());
}

TEST(PermissionMatchGlob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  // "abcbc" is the row that needs going back, since the first "c" is not the last character.
  // "d/a.txt" shows that a star crosses slashes, "acbd" that the pattern must reach the end of the
  // text, and "A*" that case counts.
  const Case cases[] = {
      {"", "", true},
      {"", "x", false},
      {"*", "", true},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*.txt", "d/a.txt", true},
      {"a*b*c", "aXbYc", true},
      {"a*b", "acb", true},
      {"a*b", "acbd", false},
      {"**", "x", true},
      {"a*", "a*b", false},
      {"A*", "a", false},
      {"a*c", "abcbc", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchGlob(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
}

// Covers the whole way from a rule's text to a match: parsing, tool aliases and groups, then the
// subject.
TEST(PermissionRuleMatchesString, Table) {
  struct Case {
    const char* rule;
    const char* tool;
    const char* subject;
    bool want;
  };
  const Case cases[] = {
      {"Bash(git status:*)", "bash", "git status", true},
      {"Bash(git status:*)", "bash", "git status -s", true},
      {"Bash(git status:*)", "bash", "git statusx", false},
      {"Bash(git status:*)", "bash", "git status; rm -f x", false},
      {"bash=ls -la", "bash", "ls -la", true},
      {"bash=ls -la", "bash", "ls  -la", false},
      {"Bash(npm run *)", "bash", "npm run build", true},
      {"Bash(npm run *)", "bash", "npm run", true},
      {"Bash(npm run *)", "bash", "npm runx", false},
      {"Bash(:*)", "bash", ":x", true},
      {"Bash(:*)", "bash", "x", false},
      {"Bash(git*)", "bash", "git", true},
      // A wildcard allow rule does not reach past a separator: every command must match.
      {"Bash(git*)", "bash", "git; rm -rf x", false},
      {"Bash(git*)", "bash", "git add . && git commit -m x", true},
      {"Bash(git*)", "bash", "git log $(rm -rf x)", false},
      {"Bash(ls; rm x)", "bash", "ls; rm x", true},
      {"bash=ls *.txt | wc -l", "bash", "ls *.txt | wc -l", true},
      {"Bash", "bash", "anything; at all", true},
      {"Edit", "write_file", "a.txt", true},
      {"file_mutation", "fill_pleading_template", "", true},
      {"write_file", "edit_file", "a.txt", false},
      {"Edit", "read_file", "a.txt", false},
      {"Edit(docs/*)", "edit_file", "docs/a.md", true},
      {"Edit(docs/*)", "edit_file", "", false},
      {"mcp__docs__*", "mcp__docs__search", "", true},
      {"mcp__docs__*", "mcp__doc", "", false},
      {"*", "web_fetch", "https://example.com", true},
      {"Bash(git*)", "grep", "git", false},
      {"", "bash", "ls", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuleMatchesString(c.rule, c.tool, c.subject), c.want)
        << c.rule << " / " << c.tool << " / " << c.subject;
  }
}

// Cover runs one way, so several pairs appear in both directions with opposite answers.
TEST(PermissionRuleCoversString, Table) {
  struct Case {
    const char* existing;
    const char* candidate;
    bool want;
  };
  // "git status:*" and "git status *" are two spellings of one prefix and count as equal. In
  // "bash=git*" the star is an ordinary character, so that rule does not cover the wildcard
  // "Bash(git*)". "mcp__docs__*" does not cover a tool it would match, because tool names are
  // compared as text here.
  const Case cases[] = {
      {"Edit", "Edit(docs/a.md)", true},
      {"Bash(git status:*)", "Bash(git status *)", true},
      {"Bash(git*)", "Bash(git log)", true},
      {"Bash(git log)", "Bash(git*)", false},
      {"Edit", "write_file", true},
      {"Edit(docs/*)", "write_file(docs/a.md)", true},
      {"write_file", "Edit", false},
      {"Bash", "Bash(x)", true},
      {"Bash(x)", "Bash", false},
      {"read_file", "grep", false},
      {"mcp__docs__*", "mcp__docs__search", false},
      {"", "Edit", false},
      {"Bash(git*)", "bash=git log", true},
      {"Bash(git*)", "Bash(git*)", true},
      {"bash=git*", "Bash(git*)", false},
      // Consistent with matching: the wildcard does not allow a compound line, so it must not
      // swallow the rule that does.
      {"Bash(git*)", "Bash(git log; rm x)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuleCoversString(c.existing, c.candidate), c.want)
        << c.existing << " covers " << c.candidate;
  }
}

TEST(PermissionSubjects, Table) {
  struct Case {
    const char* args;
    std::vector<std::string> want;
  };
  // Arguments that are not a JSON object give no subjects. A value that is empty or no string is
  // passed over, so `path` is used when `command` is 5 or `file_path` is "". A source and a
  // destination both count, once if they are equal, and of a repeated key the last value holds.
  // `pattern` is not a subject.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"[1]", {}},
      {"not json", {}},
      {R"({"command":"ls"})", {"ls"}},
      {R"({"command":5,"path":"p"})", {"p"}},
      {R"({"file_path":"","path":"x"})", {"x"}},
      {R"({"pattern":"*.go","path":"src"})", {"src"}},
      {R"({"source_path":"a","destination_path":"a"})", {"a"}},
      {R"({"source_path":"a","destination_path":"b"})", {"a", "b"}},
      {R"({"destination_path":"b"})", {"b"}},
      {R"({"source_path":"a","destination_path":true})", {"a"}},
      {R"({"command":"a","command":"b"})", {"b"}},
      {R"({"nothing":"x"})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Subjects(c.args), c.want) << c.args;
}

TEST(PermissionSplitSimpleCommands, Table) {
  struct Case {
    const char* command;
    bool compound;
    std::vector<std::string> parts;
  };
  // The "&" in "2>&1" and "&>" belongs to a redirection and does not split. Keywords such as
  // "then" and "done", braces and "time" are dropped, though "for f in *" stays as a piece. Text
  // around a substitution falls into separate pieces, so "echo $(rm x) y" gives three. Quotes are
  // not honoured: "echo 'a;b'" is cut at the semicolon.
  const Case cases[] = {
      {"ls -la", false, {"ls -la"}},
      {"a; b", true, {"a", "b"}},
      {"a && b || c | d", true, {"a", "b", "c", "d"}},
      {"a\nb", true, {"a", "b"}},
      {"sleep 1 &", true, {"sleep 1"}},
      {"ls 2>&1 | grep x", true, {"ls 2>&1", "grep x"}},
      {"ls &> out", false, {"ls &> out"}},
      {"echo $(rm x) y", true, {"echo", "rm x", "y"}},
      {"echo `date`", true, {"echo", "date"}},
      {"cat <(rm x)", true, {"cat", "rm x"}},
      {"if true; then rm x; fi", true, {"true", "rm x"}},
      {"{ rm x; }", true, {"rm x"}},
      {"(cd a && rm b)", true, {"cd a", "rm b"}},
      {"for f in *; do rm $f; done", true, {"for f in *", "rm $f"}},
      {"time make", true, {"make"}},
      {"echo 'a;b'", true, {"echo 'a", "b'"}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SimpleCommands got = SplitSimpleCommands(c.command);
    // Checked apart from the parts because a single part can still be compound, as with "sleep 1
    // &" and "time make".
    EXPECT_EQ(got.compound, c.compound) << c.command;
    EXPECT_EQ(got.parts, c.parts) << c.command;
  }
}

}  // namespace
}  // namespace vusk::permission

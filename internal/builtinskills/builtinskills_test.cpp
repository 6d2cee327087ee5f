/*
 * Checks the built-in skills at three levels: the list that BuiltinSkills returns, the embedded
 * SKILL.md files of the legal and marketing trees, and ReadTree on hand-made entries. LegalCases
 * and kMarketingNames hold the expected names and drive the per-file tests, so adding, renaming or
 * moving a skill in a tree means changing them in step. The whole-list test appends the same
 * names, in the same order, to the seven program skills. One test compares the embedded bytes with
 * the folder under VUSK_SOURCE_DIR, so it needs the source tree at run time.
 */
#include "internal/builtinskills/builtinskills.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "internal/base/strings.h"
#include "internal/frontmatter/frontmatter.h"

namespace vusk::builtinskills {
namespace {

// What each legal skill must declare beyond name and description: the flags its argument hint
// names, whether it checks every statute it cites, and whether it has a guard-rule section.
struct LegalCase {
  // Folder name below legal/ and also the name of the finished skill; the front matter may declare
  // a shorter one.
  const char* name;
  // Substrings that must occur in argument-hint. An empty list still leaves the key itself
  // required.
  std::vector<std::string> hint_flags;
  // Stands for both source labels being in the body; a body with just one of them counts as false.
  bool cites_statutes;
  bool guard_rules;
};

// Rows must stay in the order in which BuiltinSkills lists the legal skills, because the
// whole-list test appends them one by one and compares by position. A skill missing here makes
// that test fail, so a new one cannot slip past the per-file checks.
const std::vector<LegalCase>& LegalCases() {
  static const std::vector<LegalCase> cases = {
      {"cn-advertising-review", {}, true, true},
      {"cn-bar-exam-prep", {"--subject", "--type", "--count"}, true, true},
      {"cn-case-analysis", {}, true, true},
      {"cn-cold-start-interview-ai-governance", {}, false, false},
      {"cn-cold-start-interview-contract", {"--redo", "--check-integrations", "--side"}, false,
       false},
      {"cn-cold-start-interview-corporate", {}, false, false},
      {"cn-cold-start-interview-data-compliance", {}, false, false},
      {"cn-cold-start-interview-ip", {}, false, false},
      {"cn-cold-start-interview-labor", {}, false, false},
      {"cn-cold-start-interview-law-student", {}, false, false},
      {"cn-cold-start-interview-legal-clinic", {}, false, false},
      {"cn-cold-start-interview-litigation", {}, false, false},
      {"cn-cold-start-interview-product", {}, false, false},
      {"cn-cold-start-interview-regulatory", {}, false, false},
      {"cn-contract-review", {"--side"}, true, true},
      {"cn-criminal-analysis", {}, true, true},
      {"cn-cross-border-review", {}, true, true},
      {"cn-customize-contract", {}, false, false},
      {"cn-customize-labor", {}, false, false},
      {"cn-demand-draft", {}, true, true},
      {"cn-escalation-flagger", {}, false, true},
      {"cn-evidence-checklist", {}, true, true},
      {"cn-family-analysis", {}, true, true},
      {"cn-intake", {"new"}, true, true},
      {"cn-investment-review", {}, true, true},
      {"cn-matter-workspace", {"new", "list", "open"}, false, false},
      {"cn-nda-review", {}, true, true},
      {"cn-pipl-compliance", {}, true, true},
      {"cn-renewal-tracker", {"list", "add", "check"}, false, true},
      {"cn-saas-review", {}, true, true},
      {"cn-stakeholder-summary", {}, true, true},
      {"cn-statute-of-limitations", {}, true, true},
      {"cn-termination-review", {"--calculate"}, true, true},
      {"cn-trademark-clearance", {"--class"}, true, true},
      {"cn-use-case-triage", {}, true, true},
  };
  return cases;
}

// Order matters here as in LegalCases: these names form the tail of the expected list, and the
// last one is also checked by name.
const std::vector<std::string> kMarketingNames = {
    "cn-content-engine",     "cn-geo-content",         "cn-growth-flywheel",
    "cn-growth-strategy",    "cn-lecture-pack",        "cn-marketing-director",
    "cn-positioning-interview", "cn-referral-scripts",
};

// Matches the full path, tree folder included, e.g. "legal/cn-intake/SKILL.md". The result points
// into the caller's span, so it lives only as long as the files do; null means not found.
const EmbeddedFile* FindFile(std::span<const EmbeddedFile> files, const std::string& path) {
  for (const EmbeddedFile& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// Counts newlines plus one, so "a\nb" gives 2 and an empty text gives 1. A trailing newline would
// add a line, which is why it suits trimmed bodies.
size_t CountLines(std::string_view text) { return std::count(text.begin(), text.end(), '\n') + 1; }

// True as soon as one ideograph is found; mixed text passes. Writing the bound as i + 2 < size
// avoids the unsigned wrap that size - 2 would give for texts shorter than two bytes.
bool HasHan(std::string_view text) {
  // Every CJK unified ideograph is a three-byte UTF-8 sequence starting E4..E9.
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    // Without the cast, a signed char would hold bytes from 0x80 up as negative numbers and the
    // range test would fail for them.
    auto c = static_cast<unsigned char>(text[i]);
    // Looking at the lead byte is enough in valid UTF-8, since continuation bytes lie in 80..BF
    // and cannot fall in this range.
    if (c >= 0xE4 && c <= 0xE9) return true;
  }
  return false;
}

// Text of a Chinese body with code spans and code blocks removed: identifiers, tool names and
// paths live there and may be Latin.
std::string ProseOnly(std::string_view body) {
  // The lazy *? ends each block at its nearest closing fence; a greedy match would run from the
  // first fence to the last and swallow the prose between them. [\s\S] is used because a dot does
  // not match line breaks.
  static const std::regex fences("```[\\s\\S]*?```");
  static const std::regex spans("`[^`\\n]*`");
  // Blocks must go before spans: the span pattern would take two backticks of a fence as an empty
  // span and leave the block's contents behind as prose. The replacement is a space so that the
  // words on either side do not fuse into one.
  std::string text = std::regex_replace(std::string(body), fences, " ");
  return std::regex_replace(text, spans, " ");
}

// Paths are relative to the parent of the tree and use forward slashes on every platform, e.g.
// "legal/cn-intake/SKILL.md", so they compare directly with the embedded paths. A missing tree
// folder makes the iterator throw, which fails the test.
std::set<std::string> FilesOnDisk(const std::string& tree) {
  std::set<std::string> paths;
  std::filesystem::path root = std::filesystem::path(VUSK_SOURCE_DIR) / "internal/builtinskills";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / tree)) {
    if (entry.is_regular_file()) {
      paths.insert(std::filesystem::relative(entry.path(), root).generic_string());
    }
  }
  return paths;
}

// Binary mode keeps line endings as they are on disk, as the comparison is byte for byte. A file
// that cannot be opened yields an empty string, not an error, and then shows up as a mismatch with
// non-empty embedded bytes.
std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(VUSK_SOURCE_DIR) + "/internal/builtinskills/" + rel,
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Descriptions are spelled out a second time here, so a change of wording in the program has to be
// made on purpose in both places. Bodies are only held to a size range, in bytes, and to having no
// white space at either end.
TEST(BuiltinSkills, ProgramSkillsKeepTheirExactDescriptionsToolsAndBodySizes) {
  struct Case {
    const char* name;
    const char* run_as;
    std::vector<std::string> tools;
    const char* description;
  };
  const std::vector<std::string> reading = {"read_file", "ls", "glob", "grep", "code_index"};
  // Copies the shared list before appending, so the rows that use `reading` itself keep five
  // tools. The extra tool goes last, and the comparison below depends on that order.
  auto with = [&](const char* extra) {
    auto tools = reading;
    tools.push_back(extra);
    return tools;
  };
  const Case cases[] = {
      {"init", "inline", {},
       "Bootstrap or refresh this project's AGENTS.md — analyze the codebase (structure, "
       "build/test commands, architecture, conventions) and write a concise memory file loaded "
       "into every future session. Inlined — runs in the main loop so you see and approve the "
       "write."},
      {"explore", "subagent", reading,
       "Explore the codebase in an isolated subagent — wide-net read-only investigation that "
       "returns one distilled answer. Best for: 'find all places that...', 'how does X work "
       "across the project', 'survey the code for Y'."},
      {"research", "subagent", with("web_fetch"),
       "Research a question by combining web_fetch + code reading in an isolated subagent. Best "
       "for: 'is X supported by lib Y', 'what's the canonical way to do Z', 'compare our impl "
       "against the spec'."},
      {"install-capability", "inline", {},
       "Install or uninstall VUSK MCP servers and skills from a URL, GitHub/raw file, local "
       "path/folder, .mcp.json, executable, or package name. Plans with install_source "
       "(op=install or op=uninstall) before applying, surfacing per-action riskLevel."},
      {"review", "subagent", with("bash"),
       "Review the pending changes (current branch diff by default) in an isolated subagent — "
       "flags correctness, security, missing tests, hidden behavior changes; reports a verdict + "
       "per-issue file:line. Read-only."},
      {"security-review", "subagent", with("bash"),
       "Security-focused review of the current branch diff in an isolated subagent — flags "
       "injection/authz/secrets/deserialization/path-traversal/crypto issues, severity-tagged. "
       "Read-only."},
      {"test", "inline", {},
       "Run the project's test suite, diagnose failures, propose+apply fixes, re-run until green "
       "(or stop after 2 attempts on the same failure). Inlined — runs in the parent loop. "
       "Detects go/npm/pnpm/yarn/pytest/cargo."},
  };
  std::vector<skill::Skill> skills = ProgramSkills();
  // Has to be an ASSERT: the loop indexes cases by the position of the skill, and a longer list
  // would read past the array.
  ASSERT_EQ(skills.size(), std::size(cases));
  for (size_t i = 0; i < skills.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(skills[i].Name, cases[i].name);
    EXPECT_EQ(skills[i].RunAs, cases[i].run_as);
    EXPECT_EQ(skills[i].AllowedTools, cases[i].tools);
    EXPECT_EQ(skills[i].Description, cases[i].description);
    EXPECT_GE(skills[i].Body.size(), 1600u);
    EXPECT_LE(skills[i].Body.size(), 3800u);
    EXPECT_EQ(skills[i].Body, std::string(TrimSpace(skills[i].Body)));
  }
}

// The exact comparison pins names and order together: 7 program skills, 35 legal and 8 marketing
// make the 50.
TEST(BuiltinSkills, ListsAllFiftyOnceInOrder) {
  std::vector<skill::Skill> all = BuiltinSkills();
  std::vector<std::string> names;
  for (const auto& skill : all) names.push_back(skill.Name);
  std::vector<std::string> expected = {"init",   "explore",         "research", "install-capability",
                                       "review", "security-review", "test"};
  for (const auto& c : LegalCases()) expected.push_back(c.name);
  expected.insert(expected.end(), kMarketingNames.begin(), kMarketingNames.end());
  EXPECT_EQ(names, expected);
  // Not covered by the comparison above: a name repeated in both the expected and the real list
  // would pass there, but the set would be smaller than the vector.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // front() and back() are undefined on an empty vector, so the test must stop here in that case.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().Name, "init");
  EXPECT_EQ(all.back().Name, "cn-referral-scripts");
}

// Reads the raw embedded files rather than finished skills, because the declared name and the
// argument hint have to be seen as written in the front matter.
TEST(BuiltinSkills, EveryLegalFileParsesWithItsFolderNameHintAndStatuteRules) {
  auto files = LegalSkillsFS();
  for (const LegalCase& c : LegalCases()) {
    SCOPED_TRACE(c.name);
    const EmbeddedFile* file = FindFile(files, std::string("legal/") + c.name + "/SKILL.md");
    // A missing file ends the whole test, not just this row, since the lines below dereference the
    // pointer.
    ASSERT_NE(file, nullptr);
    EXPECT_GE(file->bytes.size(), 500u);
    EXPECT_LE(file->bytes.size(), 8192u);
    frontmatter::Document doc = frontmatter::Split(file->bytes);
    std::string declared = doc.meta["name"];
    std::string folder = c.name;
    // Several folders share one declared name: cn-cold-start-interview-ip and
    // cn-cold-start-interview-labor both declare cn-cold-start-interview. The folder is therefore
    // what tells the skills apart.
    if (folder.starts_with("cn-cold-start-interview-")) {
      EXPECT_EQ(declared, "cn-cold-start-interview");
    } else if (folder.starts_with("cn-customize-")) {
      EXPECT_EQ(declared, "cn-customize");
    } else {
      EXPECT_EQ(declared, folder);
    }
    EXPECT_TRUE(HasHan(doc.meta["description"]));
    // Checked apart from the flags, because a row with no flags skips the loop below and would not
    // notice an absent hint.
    ASSERT_TRUE(doc.meta.count("argument-hint"));
    for (const auto& flag : c.hint_flags) {
      EXPECT_NE(doc.meta["argument-hint"].find(flag), std::string::npos) << flag;
    }
    std::string body(TrimSpace(doc.body));
    EXPECT_TRUE(body.starts_with("# /")) << body.substr(0, 40);
    bool checked = body.find("[法律法规库]") != std::string::npos;
    bool unchecked = body.find("[模型知识-待核实]") != std::string::npos;
    // The two flags are joined before the comparison, so a skill marked true needs both labels,
    // while one marked false may still contain either of them alone.
    EXPECT_EQ(checked && unchecked, c.cites_statutes);
    EXPECT_EQ(body.find("## 守则") != std::string::npos, c.guard_rules);
  }
}

// Unlike the legal files, these must declare exactly their folder name and need no argument hint.
// Each body has to mention the data-folder setting and the accounts path literally, so rewording
// either in a SKILL.md fails here.
TEST(BuiltinSkills, EveryMarketingFileDemandsItsAccountFolder) {
  auto files = MarketingSkillsFS();
  for (const std::string& name : kMarketingNames) {
    SCOPED_TRACE(name);
    const EmbeddedFile* file = FindFile(files, "marketing/" + name + "/SKILL.md");
    ASSERT_NE(file, nullptr);
    EXPECT_GE(file->bytes.size(), 500u);
    EXPECT_LE(file->bytes.size(), 8192u);
    frontmatter::Document doc = frontmatter::Split(file->bytes);
    EXPECT_EQ(doc.meta["name"], name);
    std::string description = doc.meta["description"];
    EXPECT_TRUE(HasHan(description));
    EXPECT_EQ(description.find('\n'), std::string::npos);
    std::string body(TrimSpace(doc.body));
    // For a body of one line find returns npos, and substr then takes the whole text.
    EXPECT_TRUE(HasHan(body.substr(0, body.find('\n'))));
    EXPECT_NE(body.find("经营数据目录="), std::string::npos);
    EXPECT_NE(body.find("~/.vusk/marketing/accounts/"), std::string::npos);
    EXPECT_NE(body.find("64"), std::string::npos);
  }
}

// Works on finished skills, picking the legal and marketing ones by their cn- prefix, so the
// English program skills are left out.
TEST(BuiltinSkills, ChineseBodiesAreCompleteAndFreeOfLatinProse) {
  // Matches four or more Latin words in a row, separated by spaces or commas. "run the tests now"
  // is caught, while "MCP server" between Chinese characters is not.
  static const std::regex latin_sentence("[A-Za-z]+([ ,]+[A-Za-z]+){3,}");
  const char* markers[] = {"TODO", "TBD", "FIXME", "XXX", "lorem", "【待补充】", "此处填写"};
  for (const skill::Skill& skill : BuiltinSkills()) {
    if (!skill.Name.starts_with("cn-")) continue;
    SCOPED_TRACE(skill.Name);
    EXPECT_GE(CountLines(skill.Body), 40u);
    // Placeholders are searched in the full body, code included; only the sentence check below
    // uses the stripped prose.
    for (const char* marker : markers) EXPECT_EQ(skill.Body.find(marker), std::string::npos) << marker;
    std::smatch match;
    // Needs a named string: the match keeps iterators into it, and match.str() reads them when the
    // failure message is built.
    std::string prose = ProseOnly(skill.Body);
    EXPECT_FALSE(std::regex_search(prose, match, latin_sentence)) << match.str();
    EXPECT_EQ(skill.RunAs, "inline");
  }
}

// Catches embedded data that has gone stale. The byte check finds edited files, and the set
// comparison finds files added to or removed from the folder since the trees were generated.
TEST(BuiltinSkills, EmbeddedTreesMatchTheSourceFiles) {
  for (auto [tree, files] : {std::pair{"legal", LegalSkillsFS()},
                             std::pair{"marketing", MarketingSkillsFS()}}) {
    std::set<std::string> embedded;
    for (const EmbeddedFile& file : files) {
      embedded.insert(std::string(file.path));
      EXPECT_EQ(file.bytes, ReadSource(std::string(file.path))) << file.path;
    }
    EXPECT_EQ(embedded, FilesOnDisk(tree));
  }
}

// Six entries go in and three skills come out. Dropped are the folder name that starts with a
// dash, the file not called SKILL.md and the one from the other tree. Input order is zeta, alpha,
// nofront, so the expected order also shows the sorting by name.
TEST(BuiltinSkills, ReadTreeNamesByFolderNormalisesTextAndSkipsBadEntries) {
  const EmbeddedFile files[] = {
      {"legal/zeta/SKILL.md", "\xEF\xBB\xBF---\r\nname: other\r\ndescription:  说明 \r\n"
                              "allowed-tools: read_file, , grep\r\n---\r\n\r\n正文\r\n"},
      {"legal/alpha/SKILL.md", "---\ncontext: Fork\n---\nbody"},
      {"legal/-bad/SKILL.md", "---\ndescription: x\n---\nbody"},
      {"legal/alpha/notes.md", "not a skill"},
      {"marketing/beta/SKILL.md", "other tree"},
      {"legal/nofront/SKILL.md", "just text"},
  };
  std::vector<skill::Skill> skills = ReadTree(files, "legal");
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[0].Name, "alpha");
  // "context: Fork" selects the subagent mode, and the capital letter shows that case is ignored.
  EXPECT_EQ(skills[0].RunAs, "subagent");
  EXPECT_EQ(skills[1].Name, "nofront");
  // A file without front matter is kept, with its whole text as the body.
  EXPECT_EQ(skills[1].Body, "just text");
  // Declared as "other" in the front matter, yet named after its folder. The same entry carries a
  // byte order mark, CRLF line ends, padding around the description and an empty item in the tool
  // list, none of which may reach the result.
  EXPECT_EQ(skills[2].Name, "zeta");
  EXPECT_EQ(skills[2].Description, "说明");
  EXPECT_EQ(skills[2].AllowedTools, (std::vector<std::string>{"read_file", "grep"}));
  EXPECT_EQ(skills[2].Body, "正文");
  EXPECT_EQ(skills[2].RunAs, "inline");
}

}  // namespace
}  // namespace vusk::builtinskills

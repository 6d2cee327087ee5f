/*
 * Tests the two line parsers on tables of single lines, then the extraction on whole documents.
 * The tables settle which spellings count, so the document tests can concentrate on section
 * limits, line numbers and repeated commands.
 */
#include "internal/instruction/host_checks.h"

#include <gtest/gtest.h>

namespace vusk::instruction {
namespace {

using evidence::VerifyCheck;

using Doc = memory::Source;

// A space must follow the hashes, so a tab or direct text is refused. "## ##" fails for another
// reason: its text is only closing hashes, and nothing is left once they are dropped.
TEST(HostChecks, HeadingsTable) {
  struct Case {
    const char* line;
    const char* want;  // nullptr: not a heading
  };
  const Case cases[] = {
      {"## VUSK host checks", "VUSK host checks"},
      {"#   VUSK HOST CHECKS", "VUSK HOST CHECKS"},
      {"### VUSK host checks ###", "VUSK host checks"},
      {"  # Notes", "Notes"},
      {"##VUSK host checks", nullptr},
      {"###", nullptr},
      {"#\tTabbed", nullptr},
      {"## ##", nullptr},
      {"plain text", nullptr},
  };
  for (const Case& c : cases) {
    auto got = MarkdownHeading(c.line);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.line;
    } else {
      ASSERT_TRUE(got) << c.line;
      EXPECT_EQ(*got, c.want) << c.line;
    }
  }
}

// The keyword may have any case and needs no space after the colon, but the marker must be "-" or
// "*" followed by a space. The command is kept verbatim, pipes and quotes included.
TEST(HostChecks, BulletsTable) {
  struct Case {
    const char* line;
    const char* want;  // nullptr: no check
  };
  const Case cases[] = {
      {"- verify: make test", "make test"},
      {"* Verify:   npm run lint", "npm run lint"},
      {"- verify:make test", "make test"},
      {"  - VERIFY: make test && make lint | tee \"out\"", "make test && make lint | tee \"out\""},
      {"- verify:", nullptr},
      {"- verify:    ", nullptr},
      {"- run: make build", nullptr},
      {"+ verify: make x", nullptr},
      {"1. verify: make x", nullptr},
      {"-verify: make x", nullptr},
      {"-", nullptr},
  };
  for (const Case& c : cases) {
    auto got = VerifyBullet(c.line);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.line;
    } else {
      ASSERT_TRUE(got) << c.line;
      EXPECT_EQ(*got, c.want) << c.line;
    }
  }
}

constexpr const char* kDocument =
    "## VUSK host checks\n"
    "- verify: make test\n"
    "* Verify:   npm run lint\n"
    "- verify:\n"
    "- run: make build\n"
    "+ verify: make x\n"
    "### Notes\n"
    "- verify: make docs";

TEST(HostChecks, SectionOfOneDocument) {
  const std::vector<VerifyCheck> want = {{"make test", "/w/AGENTS.md", 2}, {"npm run lint", "/w/AGENTS.md", 3}};
  std::vector<Doc> docs = {{"/w/AGENTS.md", "project", kDocument}};
  EXPECT_EQ(ExtractHostChecks(docs), want);

  // The same text with CRLF line ends must give equal commands and line numbers, which would fail
  // if the carriage return stayed on the command.
  std::string crlf;
  for (char c : std::string(kDocument)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  docs = {{"/w/AGENTS.md", "project", crlf}};
  EXPECT_EQ(ExtractHostChecks(docs), want);
}

TEST(HostChecks, SectionsAcrossDocumentsAndReopening) {
  std::vector<Doc> docs = {
      {"/home/u/.vusk/AGENTS.md", "user", "# vusk host checks\n- verify: make test\n"},
      {"/w/AGENTS.md", "project",
       "- verify: make early\n# Intro\n- verify: make intro\n## VUSK host checks\n- verify: make test\n"
       "- verify: make lint\n## Other\n## VUSK Host Checks\n\nprose\n- verify: make late"},
      {"/w/CLAUDE.md", "project", "no section here\n- verify: make nothing"},
  };
  const std::vector<VerifyCheck> want = {{"make test", "/home/u/.vusk/AGENTS.md", 2},
                                         {"make lint", "/w/AGENTS.md", 6},
                                         {"make late", "/w/AGENTS.md", 11}};
  EXPECT_EQ(ExtractHostChecks(docs), want);
  EXPECT_TRUE(ExtractHostChecks(std::vector<Doc>{}).empty());
}

}  // namespace
}  // namespace vusk::instruction

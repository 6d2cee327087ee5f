/*
 * Checks the text helpers of the installer against tables of inputs and expected results, with no
 * disk or network involved. The address tables run a text through the recognisers, the rewriting
 * of GitHub file pages and the naming functions. The remaining tests cover the words a request may
 * use and the small map and string helpers. Each test stands alone, and rows share no state, so a
 * new case is one more row. Expectations use EXPECT, so one failing row does not hide those after
 * it.
 */
#include "internal/installsource/names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vusk::installsource {
namespace {

// Each text goes through all five recognisers, so a row also fixes which of them must refuse it.
// They overlap on purpose: an address ending in "/.mcp.json" counts as URL, MCP JSON and remote
// endpoint at once, and the planner settles this by the order in which it asks.
TEST(InstallNames, Recognisers) {
  struct Case {
    std::string text;
    bool url, markdown, mcp_json, remote, package;
  };
  // The flags are positional: url, markdown, mcp_json, remote, package. Note the narrow edges:
  // ".md" counts in any case but ".markdown" does not, an ftp address can be markdown without
  // being a URL, and "x.mcp.json" is not the file name ".mcp.json".
  const Case cases[] = {
      {"HTTPS://example.com/x", true, false, false, false, false},
      {"ftp://example.com/a.md", false, true, false, false, false},
      {"https://", false, false, false, false, false},
      {"https://h.example/docs/README.MD?raw=1#top", true, true, false, false, false},
      {"https://h.example/a.markdown", true, false, false, false, false},
      {"https://h.example/x.mcp.json", true, false, false, true, false},
      {"https://h.example/cfg/.mcp.json", true, false, true, true, false},
      {"https://mcp.example.com/", true, false, false, true, false},
      {"https://mcp-files.example.com/", true, false, false, true, false},
      {"https://a.mcp.example.com/", true, false, false, true, false},
      {"https://files-mcp.example.com/", true, false, false, true, false},
      {"https://example.com/v1/sse", true, false, false, true, false},
      {"https://example.com/api/MCP", true, false, false, true, false},
      {"https://example.com/api", true, false, false, false, false},
      {"@scope/name", false, false, false, false, true},
      {"name.js", false, false, false, false, true},
      {"@scope", false, false, false, false, false},
      {"@scope/a/b", false, false, false, false, false},
      {"a/b", false, false, false, false, false},
      {"./x", false, false, false, false, false},
      {"name@latest", false, false, false, false, false},
      {"my pkg", false, false, false, false, false},
      // An option of npm or npx, never a package: it would be read as an option there.
      {"--registry", false, false, false, false, false},
      {"-g", false, false, false, false, false},
      {"@-x/name", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The expectations print only the expression text, so the trace is what names the failing row.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isURL(c.text), c.url);
    EXPECT_EQ(looksLikeMarkdownURL(c.text), c.markdown);
    EXPECT_EQ(looksLikeMCPJSONURL(c.text), c.mcp_json);
    EXPECT_EQ(looksLikeRemoteMCPEndpoint(c.text), c.remote);
    EXPECT_EQ(looksLikePackage(c.text), c.package);
  }
}

// One execute bit is enough, whoever it belongs to: 0601 has it only for others. The file type is
// tested as well, so a link's own mode fails even with 0777; a caller that wants links followed
// has to pass the mode from stat, not lstat.
TEST(InstallNames, ExecutableNeedsARegularFileWithAnExecuteBit) {
  EXPECT_TRUE(isExecutable(S_IFREG | 0700));
  EXPECT_TRUE(isExecutable(S_IFREG | 0601));
  EXPECT_FALSE(isExecutable(S_IFREG | 0644));
  EXPECT_FALSE(isExecutable(S_IFDIR | 0755));
  EXPECT_FALSE(isExecutable(S_IFLNK | 0777));
  EXPECT_FALSE(isExecutable(S_IFIFO | 0777));
}

// Both "blob" and "raw" pages are rewritten, the host is compared without regard to case, and
// query and fragment are dropped. A page without a file path after the ref, a "tree" page and
// another host come back unchanged, which lets a caller detect a rewrite by comparing input and
// output.
TEST(InstallNames, GitHubFilePagesBecomeRawAddresses) {
  GitHubOrigins o;
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://github.com/acme/tools/blob/main/skills/x/SKILL.md?plain=1#L3",
       "https://raw.githubusercontent.com/acme/tools/main/skills/x/SKILL.md"},
      {"https://GitHub.com/acme/tools/raw/v1.2/README.md",
       "https://raw.githubusercontent.com/acme/tools/v1.2/README.md"},
      {"https://github.com/acme/tools/blob/main", "https://github.com/acme/tools/blob/main"},
      {"https://github.com/acme/tools/tree/main/x", "https://github.com/acme/tools/tree/main/x"},
      {"https://gitlab.com/acme/tools/blob/main/a.md",
       "https://gitlab.com/acme/tools/blob/main/a.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(rawGitHubBlobURL(c.in, o), c.want) << c.in;
}

// The 64-character limit and the trimming interact: 63 letters plus "-b" make 65 characters, the
// cut at 64 leaves a trailing dash, and that goes too, leaving 63. A text with nothing usable
// becomes "mcp", or "skill" for nameFromURL. Local servers keep their port in the name, so 8080
// and 9 stay distinct, and "co.uk" counts as one suffix, giving "files".
TEST(InstallNames, SafeNames) {
  struct Case {
    std::string fn, in, want;
  };
  const Case cases[] = {
      {"sanitize", "@Acme/Files Server", "acme-files-server"},
      {"sanitize", "._-", "mcp"},
      {"sanitize", std::string(100, 'a'), std::string(64, 'a')},
      {"sanitize", std::string(63, 'a') + "-b", std::string(63, 'a')},
      {"sanitize", "  a!!b__c ", "a-b__c"},
      {"url", "https://h.example/skills/Review.Guide.md", "review.guide"},
      {"url", "not a url", "skill"},
      {"mcp", "http://localhost:8080/mcp", "local-8080"},
      {"mcp", "http://localhost/mcp", "local"},
      {"mcp", "http://[::1]:9/", "local-9"},
      {"mcp", "https://mcp.acme.example.com/", "example"},
      {"mcp", "https://api.files.co.uk/", "files"},
      {"mcp", "https://files.acme.com/", "acme"},
      {"mcp", "https://www.acme.com/", "acme"},
      {"mcp", "https://mcp-docs.io/", "docs"},
      {"mcp", "https://single/", "single"},
      {"mcp", "nope", "mcp"},
  };
  for (const Case& c : cases) {
    // Any tag other than "sanitize" and "url" selects mcpNameFromURL, so a misspelt tag tests the
    // wrong function.
    std::string got = c.fn == "sanitize" ? sanitizeName(c.in)
                      : c.fn == "url"    ? nameFromURL(c.in)
                                         : mcpNameFromURL(c.in);
    EXPECT_EQ(got, c.want) << c.fn << " " << c.in;
  }
}

// Unknown words behave differently by function. Kind, mode and transport fall back to "auto"
// without a signal, while tier and scope return a flag: "soon" still yields "background" but with
// false, and "user" yields an empty scope with false.
TEST(InstallNames, Normalisers) {
  EXPECT_EQ(normalizeTier(" LAZY "), std::make_pair(std::string("background"), true));
  EXPECT_EQ(normalizeTier(""), std::make_pair(std::string("background"), true));
  EXPECT_EQ(normalizeTier("Eager"), std::make_pair(std::string("eager"), true));
  EXPECT_EQ(normalizeTier("soon"), std::make_pair(std::string("background"), false));
  EXPECT_EQ(normalizeTransport("Streamable-HTTP"), "http");
  EXPECT_EQ(normalizeTransport(" SSE"), "sse");
  EXPECT_EQ(normalizeTransport("websocket"), "auto");
  EXPECT_EQ(normalizeKind("MCP"), "mcp");
  EXPECT_EQ(normalizeKind("plugin"), "auto");
  EXPECT_EQ(normalizeMode(" Link "), "link");
  EXPECT_EQ(normalizeMode("move"), "auto");
  EXPECT_EQ(normalizeScope("Global "), std::make_pair(std::string("global"), true));
  EXPECT_EQ(normalizeScope("user"), std::make_pair(std::string(), false));
}

// cleanMap trims keys but leaves values alone, so " v " keeps its spaces, and an emptied map
// becomes nullopt rather than an empty map. firstNonEmpty skips blank texts and returns the first
// other one trimmed.
TEST(InstallNames, Utilities) {
  EXPECT_EQ(cleanMap(std::nullopt), std::nullopt);
  EXPECT_EQ(cleanMap(StringMap{}), std::nullopt);
  EXPECT_EQ(cleanMap(StringMap{{"  ", "x"}}), std::nullopt);
  EXPECT_EQ(cleanMap(StringMap{{" A ", " v "}, {"", "x"}}), (StringMap{{"A", " v "}}));
  EXPECT_EQ(collapseSpaces("  a \n\t b  c "), "a b c");
  EXPECT_EQ(firstNonEmpty({" ", "\t x \n", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
}

}  // namespace
}  // namespace vusk::installsource

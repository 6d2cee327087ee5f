/*
 * Pins down the diagnosis, the credential search and the clearing with literal inputs and results.
 * Table rows stream a label or their own address into the expectation, so a failing row can be
 * told apart. Expected statuses are spelled out instead of taken from the constants, so a changed
 * constant fails here. The tests share no state and may run in any order.
 */
#include "internal/mcpdiag/mcpdiag.h"

#include <gtest/gtest.h>

#include <string>

namespace vusk::mcpdiag {
namespace {

// The first four rows hold a recognised error text and expect required whatever the transport,
// state or flag; their address comes back only for a remote transport with an HTTP address. The
// other rows show that possible needs everything at once: a blank error, a remote transport, an
// HTTP address, no configured authentication and one of the three waiting states.
TEST(McpDiagnoseAuthTest, ClassifiesServers) {
  struct Case {
    const char* label;
    const char* transport;
    const char* state;
    const char* error;
    const char* url;
    bool configured;
    const char* want_status;
    const char* want_url;
  };
  const Case cases[] = {
      {"auth error on stdio", "stdio", "failed", "HTTP 401", "https://x.example/mcp", false,
       "required", ""},
      {"auth error on http trims url", "http", "failed", "server said 401",
       "  https://x.example/mcp  ", false, "required", "https://x.example/mcp"},
      {"auth error wins over configured auth", "sse", "connected", "Forbidden",
       "https://x.example/sse", true, "required", "https://x.example/sse"},
      {"auth error with non-http address", "http", "failed", "Not Authenticated", "ws://x.example",
       false, "required", ""},
      {"upper-case transport, disabled", "HTTP", "disabled", "", "https://x.example/mcp", false,
       "possible", "https://x.example/mcp"},
      {"deferred with blanks", " streamable-http ", " Deferred ", "", "https://x.example/mcp",
       false, "possible", "https://x.example/mcp"},
      {"initializing", "sse", "initializing", "", "http://x.example/sse", false, "possible",
       "http://x.example/sse"},
      {"connected", "HTTP", "connected", "", "https://x.example/mcp", false, "none", ""},
      {"failed", "HTTP", "failed", "", "https://x.example/mcp", false, "none", ""},
      {"auth configured", "HTTP", "disabled", "", "https://x.example/mcp", true, "none", ""},
      {"other error", "http", "disabled", "connection refused", "https://x.example/mcp", false,
       "none", ""},
      {"local transport", "stdio", "disabled", "", "https://x.example/mcp", false, "none", ""},
      {"no http address", "http", "disabled", "", "x.example/mcp", false, "none", ""},
  };
  for (const Case& c : cases) {
    AuthDiagnosis got = DiagnoseAuth(c.transport, c.state, c.error, c.url, c.configured);
    EXPECT_EQ(got.Status, c.want_status) << c.label;
    EXPECT_EQ(got.URL, c.want_url) << c.label;
  }
}

TEST(McpDiagnoseAuthTest, WordRules) {
  for (const char* text : {"401", "HTTP 403", "Unauthorized", "FORBIDDEN", "Invalid Token",
                           "login required", "Authentication needed", "not authenticated"}) {
    EXPECT_TRUE(IsAuthFailure(text)) << text;
  }
  // The doubled blank in "invalid  token" misses the list entry, because inner blanks are not
  // collapsed before the search.
  for (const char* text : {"", "connection refused", "timeout after 30s", "invalid  token"}) {
    EXPECT_FALSE(IsAuthFailure(text)) << text;
  }
  for (const char* word : {"sse", " HTTP ", "Streamable-HTTP"})
    EXPECT_TRUE(IsRemoteTransport(word));
  for (const char* word : {"", "stdio", "websocket"}) EXPECT_FALSE(IsRemoteTransport(word));
}

// A "${" reference counts in the address and in environment values but not in headers: ${FOO}
// under X-Forward gives false, ${HOME}/w under WORKSPACE gives true. A telling name with a blank
// value gives false.
TEST(McpHasAuthConfigTest, FindsMaterial) {
  struct Case {
    const char* label;
    StringMap headers;
    StringMap env;
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"nothing", {}, {}, "https://x.example/mcp", false},
      {"authorization header", {{"Authorization", "Bearer abc"}}, {}, "", true},
      {"auth-ish header with empty value", {{"X-Api-Key", "  "}}, {}, "", false},
      {"plain header with bearer value", {{"X-Forward", "bearer abc"}}, {}, "", true},
      {"plain header with reference only", {{"X-Forward", "${FOO}"}}, {}, "", false},
      {"plain header", {{"Accept", "application/json"}}, {}, "", false},
      {"reference in url", {}, {}, "https://x.example/mcp?k=${KEY}", true},
      {"api_key in url", {}, {}, "https://x.example/mcp?API_KEY=1", true},
      {"token env", {}, {{"GITHUB_TOKEN", "abc"}}, "", true},
      {"token env empty", {}, {{"GITHUB_TOKEN", ""}}, "", false},
      {"plain env referencing a variable", {}, {{"WORKSPACE", "${HOME}/w"}}, "", true},
      {"plain env", {}, {{"LOG_LEVEL", "debug"}}, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasAuthConfig(c.headers, c.env, c.url), c.want) << c.label;
}

// Clearing goes by the name even when the value is empty, so X-Api-Key is dropped here although
// HasAuthConfig would pass over it. SECRET_ID also goes by its name and X-Other by its value,
// while WORKSPACE stays because clearing does not look for "${".
TEST(McpClearAuthConfigTest, DropsAuthEntries) {
  StringMap headers = {{"X-Api-Key", ""}, {"Accept", "json"}, {"X-Other", "Bearer x"}};
  StringMap env = {{"WORKSPACE", "${HOME}/w"}, {"SECRET_ID", "1"}};
  ClearedAuthConfig got = ClearAuthConfig(headers, env, "https://x.example/mcp");
  EXPECT_TRUE(got.Changed);
  ASSERT_TRUE(got.Headers);
  EXPECT_EQ(*got.Headers, (StringMap{{"Accept", "json"}}));
  ASSERT_TRUE(got.Env);
  EXPECT_EQ(*got.Env, (StringMap{{"WORKSPACE", "${HOME}/w"}}));
  EXPECT_EQ(got.URL, "https://x.example/mcp");
  // The inputs stay as they were.
  EXPECT_EQ(headers.size(), 3u);
  EXPECT_EQ(env.size(), 2u);
}

TEST(McpClearAuthConfigTest, EmptyOrFullyClearedMapsBecomeAbsent) {
  // The only header is dropped, so Headers is absent and Changed is set. Env is absent too, but an
  // empty input does not set Changed by itself.
  ClearedAuthConfig got = ClearAuthConfig({{"Cookie", "a=b"}}, {}, "");
  EXPECT_TRUE(got.Changed);
  EXPECT_FALSE(got.Headers);
  EXPECT_FALSE(got.Env);

  // An address that is not HTTP comes back with its outer blanks, since the trimmed copy is used
  // only after a parameter was removed.
  got = ClearAuthConfig({}, {{"PATH", "/bin"}}, "  stdio-ish  ");
  EXPECT_FALSE(got.Changed);
  EXPECT_FALSE(got.Headers);
  ASSERT_TRUE(got.Env);
  EXPECT_EQ(got.URL, "  stdio-ish  ");
}

// Removing a parameter rebuilds the whole query: names are sorted, so b=2 and a=1 become a=1&b=2,
// and values are encoded anew, so %7e becomes ~. Repeated names keep the order of their values.
// The rebuild also trims the address and lowers the scheme, but leaves the host's case and the
// fragment alone. With nothing removed, the input returns unchanged.
TEST(McpClearAuthConfigTest, RemovesAuthQueryParameters) {
  struct Case {
    const char* url;
    const char* want;
    bool changed;
  };
  const Case cases[] = {
      {"https://x.example/mcp?b=2&api_key=s&a=1", "https://x.example/mcp?a=1&b=2", true},
      {"https://x.example/mcp?key=s", "https://x.example/mcp", true},
      {"https://x.example/mcp?monkey=1&z=2", "https://x.example/mcp?monkey=1&z=2", false},
      {"  https://x.example/p?token=1&token=2&q=a+b%21c&q=d#frag  ",
       "https://x.example/p?q=a+b%21c&q=d#frag", true},
      {"HTTPS://X.example:8443/p?Access_Token=1&name=%E4%B8%AD+x",
       "https://X.example:8443/p?name=%E4%B8%AD+x", true},
      {"https://x.example/p?KEY=1&b=%7e", "https://x.example/p?b=~", true},
      {"  https://x.example/p?a=1  ", "  https://x.example/p?a=1  ", false},
      {"ftp://x.example/p?key=1", "ftp://x.example/p?key=1", false},
      {"https://exa mple.com/?key=1", "https://exa mple.com/?key=1", false},
      {"https://x.example/a b?q=a b&key=1", "https://x.example/a b?q=a+b", true},
      // A pair that cannot be decoded is not a parameter: it neither counts as removed nor
      // survives a rebuild.
      {"https://x.example/p?token=%zz&a=1", "https://x.example/p?token=%zz&a=1", false},
      {"https://x.example/p?bad=%zz&key=1&a=1", "https://x.example/p?a=1", true},
  };
  for (const Case& c : cases) {
    // Both maps are empty, so Changed can come from the address alone.
    ClearedAuthConfig got = ClearAuthConfig({}, {}, c.url);
    EXPECT_EQ(got.URL, c.want) << c.url;
    EXPECT_EQ(got.Changed, c.changed) << c.url;
  }
}

}  // namespace
}  // namespace vusk::mcpdiag

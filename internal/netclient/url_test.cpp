// URLs as the settings, the proxy choice and the address checks of fetches read them: the host
// a transfer connects to, however the address is written, and the refusals of what no transfer
// could send.
#include "internal/netclient/url.h"

#include <gtest/gtest.h>

#include <string>

namespace vusk::netclient {
namespace {

TEST(ParseURL, ReadsThePartsARequestUses) {
  struct Case {
    std::string url, scheme, host, port, user, password, path, query;
  } cases[] = {
      {"https://Example.COM:8443/a/b?c=d#e", "https", "Example.COM", "8443", "", "", "/a/b", "c=d"},
      {"HTTP://example.com", "http", "example.com", "", "", "", "/", ""},
      // Numeric IPv4 forms name the address a connection reaches: an address check must see it.
      {"http://2130706433/", "http", "127.0.0.1", "", "", "", "/", ""},
      {"http://0x7f.1/", "http", "127.0.0.1", "", "", "", "/", ""},
      {"http://127.1/", "http", "127.0.0.1", "", "", "", "/", ""},
      {"http://017700000001/", "http", "127.0.0.1", "", "", "", "/", ""},
      {"http://0/", "http", "0.0.0.0", "", "", "", "/", ""},
      {"http://4294967296/", "http", "4294967296", "", "", "", "/", ""},
      {"http://256.1.1.1/", "http", "256.1.1.1", "", "", "", "/", ""},
      {"http://08/", "http", "08", "", "", "", "/", ""},
      {"http://[fe80::1%25eth0]:8080/x", "http", "fe80::1", "8080", "", "", "/x", ""},
      {"http://h%41/", "http", "hA", "", "", "", "/", ""},
      {"socks5://user:p%40ss@proxy:1080", "socks5", "proxy", "1080", "user", "p@ss", "/", ""},
      {"http://u:p:q@h/", "http", "h", "", "u", "p:q", "/", ""},
      {"http://host:080/", "http", "host", "80", "", "", "/", ""},
      {"http://host:/x", "http", "host", "", "", "", "/x", ""},
      {"http:///x", "http", "x", "", "", "", "/", ""},
      {"http://host/../a/./b/..", "http", "host", "", "", "", "/a/", ""},
      {"http://host?x=1#f", "http", "host", "", "", "", "/", "x=1"},
      {"http://例子.测试/法", "http", "例子.测试", "", "", "", "/法", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = ParseURL(c.url);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->has_password, !c.password.empty());
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->query, c.query);
  }
  auto empty_password = ParseURL("http://:pw@host");
  ASSERT_TRUE(empty_password.ok());
  EXPECT_EQ(empty_password->user, "");
  EXPECT_TRUE(empty_password->has_password);
}

TEST(ParseURL, RefusesWhatNoTransferCouldSend) {
  struct Case {
    std::string url, why;
  } cases[] = {
      {"http://:8080", "No host part in the URL"},
      {"http://user:pass@/x", "No host part in the URL"},
      {"127.0.0.1:8080/h", "Unsupported number of slashes following scheme"},
      {"https:////h/", "Unsupported number of slashes following scheme"},
      {"//127.0.0.1:8080/h", "Bad scheme"},
      {" http://host/", "Bad scheme"},
      {"http://ds:pw/x-pw-SECRET@127.0.0.1:80/drop", "Port number was not a decimal number between 0 and 65535"},
      {"http://host:65536/", "Port number was not a decimal number between 0 and 65535"},
      {"http://host:+80/", "Port number was not a decimal number between 0 and 65535"},
      {"http://[::1/x", "Bad IPv6 address"},
      {"http://[v1.x]/", "Bad IPv6 address"},
      {"http://ho st/", "Bad hostname"},
      {"http://a@b@c/", "Bad hostname"},
      {"http://h%2fx/", "Bad hostname"},
      {"https://host\\path", "Bad hostname"},
      {std::string("http://h\0st/", 12), "Bad hostname"},
      {"http://host/a b", "Bad path"},
      {"http://h/x?a\x01", "Bad query"},
      {"file://host/x", "Bad file:// URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = ParseURL(c.url);
    ASSERT_FALSE(parsed.ok());
    const std::string text = parsed.error().Text();
    EXPECT_EQ(text.rfind("parse ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.why.size())), c.why) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(parsed.error().Has(kURLNoHostCode), c.why == "No host part in the URL");
  }
}

}  // namespace
}  // namespace vusk::netclient

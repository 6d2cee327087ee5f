/*
 * Checks the script text, the place it takes in a document, and the headers and body of the
 * rewritten answer. A stub stands in for the inner handler, so no embedded page is needed, and the
 * tests that read the environment variable set it through EnvOverride.
 */
#include "desktop/shell/auth_inject.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

using vusk::testing::EnvOverride;

const std::string kPage = "<!doctype html><html><head><title>v</title></head><body></body></html>";

// A stub that ignores the request. Its Content-Length of "1" matches none of the bodies used here,
// so a length that was not recomputed shows up, and the two Set-Cookie entries show whether
// repeated headers survive.
AssetHandler Page(int status, std::string type, std::string body) {
  return [=](const AssetRequest&) {
    return AssetResponse{status, {{"Content-Type", type}, {"Content-Length", "1"}, {"Set-Cookie", "a"}, {"Set-Cookie", "b"}}, body};
  };
}

TEST(AuthInject, NoOverrideNoScript) {
  // Spaces alone count as no override.
  EnvOverride env("VUSK_AUTH_URL", "   ");
  EXPECT_EQ(authInjectScript(), "");
}

TEST(AuthInject, AValueCannotCloseTheScript) {
  EnvOverride env("VUSK_AUTH_URL", " http://127.0.0.1:9/</script><script>alert(1)</script>&x ");
  const std::string script = authInjectScript();
  EXPECT_EQ(script,
            "<script>window.__VUSK_AUTH_URL__=\"http://127.0.0.1:9/\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"
            "\\u003c/script\\u003e\\u0026x\";</script>");
  // "</script>" is 9 characters long, so the first one found must be the one that ends the
  // element.
  EXPECT_EQ(script.find("</script>"), script.size() - 9);
}

TEST(AuthInject, InsertsOnceIntoTheHead) {
  const std::string s = "<script>S</script>";
  EXPECT_EQ(injectIntoHead("<head><title/></head>", s), "<head>" + s + "<title/></head>");
  // The capitals and the attribute miss the "<head>" search, so the script goes in before
  // "</head>".
  EXPECT_EQ(injectIntoHead("<HEAD lang=x></head>", s), "<HEAD lang=x>" + s + "</head>");
  EXPECT_EQ(injectIntoHead("<p>x</p>", s), s + "<p>x</p>");
  const std::string done = "<head><script>window.__VUSK_AUTH_URL__=1</script></head>";
  EXPECT_EQ(injectIntoHead(done, s), done);
}

TEST(AuthInject, ServesTheIndexRewritten) {
  const std::string s = "<script>S</script>";
  EXPECT_TRUE(isIndexRequest({"GET", "/index.html"}));
  EXPECT_TRUE(isIndexRequest({"HEAD", ""}));
  EXPECT_FALSE(isIndexRequest({"GET", "/index.htm"}));
  EXPECT_FALSE(isIndexRequest({"POST", "/"}));
  // Status 0 must come out as 200, and the mixed-case type must still count as HTML.
  AssetResponse get = serveAuthInjectedIndex({"GET", "/"}, Page(0, "Text/HTML; charset=utf-8", kPage), s);
  EXPECT_EQ(get.status, 200);
  EXPECT_NE(get.body.find("<head>" + s), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "Text/HTML; charset=utf-8"}, {"Set-Cookie", "a"}, {"Set-Cookie", "b"},
      {"Content-Length", std::to_string(kPage.size() + s.size())}};
  // The order matters in this comparison: the old length is removed and the new one appended last.
  EXPECT_EQ(get.headers, headers);
  AssetResponse head = serveAuthInjectedIndex({"HEAD", "/"}, Page(200, "text/html", kPage), s);
  EXPECT_EQ(head.body, "");
  // HEAD loses its body but keeps the length a GET would report.
  EXPECT_EQ(head.headers.back().second, std::to_string(kPage.size() + s.size()));
  AssetResponse missing = serveAuthInjectedIndex({"GET", "/"}, Page(404, "text/html", "<head>nf"), s);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "<head>nf");
  // "<head>nf" is 8 bytes: the page is not rewritten, yet the stub's length is replaced.
  EXPECT_EQ(missing.headers.back().second, "8");
  AssetResponse json = serveAuthInjectedIndex({"GET", "/"}, Page(200, "application/json", "<head>"), s);
  EXPECT_EQ(json.body, "<head>");
}

}  // namespace
}  // namespace vusk::desktop

// The feed's addresses, the manifest reader and the cached file name, as tables: what a channel
// reads, which overrides are refused, and what hostile manifests (wrong types, huge, duplicate
// keys, paths that climb out) come to.
#include "desktop/update/feed.h"

#include <gtest/gtest.h>

namespace vusk::desktop::update {
namespace {

// An empty override stands for none set. The origin ends in a slash while the expected addresses
// have a single one before the channel folder, so the cases also pin that joining does not double
// it.
Settings Feed(std::string channel, std::string override_url = "") {
  Settings s;
  s.channel = std::move(channel);
  s.manifestURL = std::move(override_url);
  s.feedOrigin = "https://dl.example.test/";
  s.sourceRepository = "https://github.com/Kordwell/vusk";
  return s;
}

// A set but unusable override must give an empty list, not the channel feed, so a mistyped address
// never silently reads another source. Canary has its own folder; qa and stable share latest.
TEST(ManifestEndpoints, ChannelFeedsAndOverrides) {
  struct Case {
    const char* channel;
    const char* override_url;
    // An empty list is the expected result for a refused override.
    std::vector<std::string> want;
  } cases[] = {
      {"canary", "", {"https://dl.example.test/canary/latest.json"}},
      {"qa", "", {"https://dl.example.test/latest/latest.json"}},
      {"stable", "", {"https://dl.example.test/latest/latest.json"}},
      {"canary", "https://mirror.test/feed.json", {"https://mirror.test/feed.json"}},
      {"qa", "http://mirror.test/feed.json", {}},
      {"qa", "https://mirror.test/feed.json?x=1", {}},
      {"qa", "https://mirror.test/feed.json#top", {}},
      {"qa", "https://mirror.test/a feed.json", {}},
      {"qa", "https://mirror.test/feed.json\n", {}},
      {"qa", "https://mirror.test/\tfeed.json", {}},
      {"qa", "https://user:pw@mirror.test/feed.json", {}},
      {"qa", "https:mirror.test/feed.json", {}},
      {"qa", "https:///feed.json", {}},
      {"qa", "feed.json", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(manifestEndpoints(Feed(c.channel, c.override_url)), c.want) << c.channel << " " << c.override_url;
  // With neither an origin nor an override there is no address to build, and the result must be
  // empty rather than a path without a host.
  Settings none = Feed("qa");
  none.feedOrigin.clear();
  EXPECT_TRUE(manifestEndpoints(none).empty());
}

TEST(DownloadPage, RepositoryPagesAndGitHubOverrides) {
  struct Case {
    const char* channel;
    const char* override_url;
    const char* want;
  } cases[] = {
      {"qa", "", "https://github.com/Kordwell/vusk/releases/latest"},
      {"canary", "", "https://github.com/Kordwell/vusk/releases"},
      {"qa", "https://github.com/Other/fork/releases/latest/download/latest.json",
       "https://github.com/Other/fork/releases/latest"},
      {"qa", "https://mirror.test/releases/latest/download/latest.json",
       "https://github.com/Kordwell/vusk/releases/latest"},
      {"qa", "http://github.com/Other/fork/releases/latest/download/latest.json",
       "https://github.com/Kordwell/vusk/releases/latest"},
  };
  for (const Case& c : cases) EXPECT_EQ(downloadPage(Feed(c.channel, c.override_url)), c.want) << c.override_url;
}

// Download_Page must fill download_page, so declared keys match in any letter case. The unknown
// keys extra and more are skipped at both levels, and a null platform entry does not fail the
// manifest.
TEST(DecodeManifest, ReadsDeclaredKeysAndIgnoresOthers) {
  auto m = decodeManifest(R"({"version":"v1.2.0","notes":"修复","pub_date":"2026-01-01","extra":{"x":[1]},
    "Download_Page":"https://example.test/dl","platforms":{"linux-amd64":{"url":"https://a/b.tar.gz",
    "sig":"https://a/b.tar.gz.minisig","size":1234,"sha256":"AB","more":true},"darwin-arm64":null}})");
  // The checks below dereference the result, so a failed decode has to end the test here.
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->version, "v1.2.0");
  EXPECT_EQ(m->notes, "修复");
  EXPECT_EQ(m->download_page, "https://example.test/dl");
  auto asset = m->AssetFor("linux-amd64");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->url, "https://a/b.tar.gz");
  EXPECT_EQ(asset->size, 1234);
  // The digest is kept as written, in upper case here, so code comparing it has to ignore case.
  EXPECT_EQ(asset->sha256, "AB");
  EXPECT_FALSE(m->AssetFor("windows-amd64").has_value());
}

// The cases that name a field expect its path or name in the error; the ones that fail on the
// document as a whole check only the prefix.
TEST(DecodeManifest, RefusesHostileManifests) {
  struct Case {
    const char* name;
    // This is a std::string because the huge body is built at run time: kMaxManifestBytes letters
    // plus 12 bytes of JSON around them, just past the cap. The integer 18446744073709551615 fits
    // an unsigned 64-bit value but not int64_t, and must be refused rather than wrap to -1.
    std::string body;
    const char* want;  // part of the error
  } cases[] = {
      {"version as number", R"({"version":5})", "version is not a string"},
      {"platforms as array", R"({"version":"v1","platforms":[]})", "platforms is not an object"},
      {"asset as text", R"({"platforms":{"linux-amd64":"x"}})", "platforms.linux-amd64 is not an object"},
      {"size as text", R"({"platforms":{"linux-amd64":{"size":"12"}}})", "size is not an integer"},
      {"size as fraction", R"({"platforms":{"linux-amd64":{"size":1.5}}})", "size is not an integer"},
      {"size beyond 64 bits", R"({"platforms":{"linux-amd64":{"size":18446744073709551615}}})", "out of range"},
      {"url as object", R"({"platforms":{"linux-amd64":{"url":{}}}})", "url is not a string"},
      {"duplicate key", R"({"version":"v1","version":"v9"})", "duplicate"},
      {"not an object", R"(["v1"])", "not a JSON object"},
      {"not JSON", "<html>", "update: manifest"},
      {"trailing data", R"({"version":"v1"} {})", "update: manifest"},
      {"huge", R"({"notes":")" + std::string(kMaxManifestBytes, 'a') + R"("})", "update: manifest"},
  };
  for (const Case& c : cases) {
    auto m = decodeManifest(c.body);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_NE(m.error().Text().find(c.want), std::string::npos) << c.name << ": " << m.error().Text();
  }
}

// Decoding comes before the last element is taken: ..%2f..%2fetc%2fpasswd becomes ../../etc/passwd
// and yields passwd, while %2e%2e becomes .. and falls back. A trailing slash is dropped, so
// releases/v1/ gives v1. The name downloaded.json, names with a leading dot and .minisig names
// fall back too, although they are ordinary path elements.
TEST(AssetFileName, LastPathElementOrAFallbackThatStaysInTheCache) {
  struct Case {
    const char* url;
    // This shows only in fallback names, where a space, slash, colon or backslash turns into a
    // hyphen: v1.0 beta/2 gives v1.0-beta-2.
    const char* version;
    const char* want;
  } cases[] = {
      {"https://dl.test/v1/VUSK-linux.tar.gz", "v1.0.0", "VUSK-linux.tar.gz"},
      {"https://dl.test/v1/VUSK-linux.tar.gz?sig=1", "v1.0.0", "VUSK-linux.tar.gz"},
      {"https://dl.test/releases/v1/", "v1.0.0", "v1"},
      {"https://dl.test", "v1.0 beta/2", "VUSK-v1.0-beta-2-linux-amd64.update"},
      {"https://dl.test/", "v1.0.0", "VUSK-v1.0.0-linux-amd64.update"},
      {"https://dl.test/a/..", "v1.0.0", "VUSK-v1.0.0-linux-amd64.update"},
      {"https://dl.test/a/%2e%2e", "v1.0.0", "VUSK-v1.0.0-linux-amd64.update"},
      {"https://dl.test/a/.", "v1.0.0", "VUSK-v1.0.0-linux-amd64.update"},
      {"https://dl.test/a/..%2f..%2fetc%2fpasswd", "v1.0.0", "passwd"},
      {"https://dl.test/a/downloaded.json", "v1.0.0", "VUSK-v1.0.0-linux-amd64.update"},
      {"https://dl.test/a/.bashrc", "v1.0.0", "VUSK-v1.0.0-linux-amd64.update"},
      {"https://dl.test/a/x.minisig", "v1.0.0", "VUSK-v1.0.0-linux-amd64.update"},
      {"https://dl.test/a/x%00y", "v1.0.0", "VUSK-v1.0.0-linux-amd64.update"},
      {"https://dl.test/a/%zz", "v1:0\\0", "VUSK-v1-0-0-linux-amd64.update"},
      {"", "v1.0.0", "VUSK-v1.0.0-linux-amd64.update"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(assetFileName(Asset{.url = c.url}, c.version, "linux-amd64"), c.want) << c.url;
}

}  // namespace
}  // namespace vusk::desktop::update

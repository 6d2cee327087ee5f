/*
 * Tests how case material and legal texts are frozen into hashed bundles. SegmentText cuts a text
 * into hashed segments, the two builders check the parts and hash the whole, and the ToJSON and
 * FromJSON functions carry a bundle to its stored form and back. Where a refusal is compared by
 * its exact text, the test also fixes which rule is reported for an input that breaks several. The
 * tests share no state and can run alone. The hash comparison starts python3, which has to be
 * installed where the tests run.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "internal/redteam/domain.h"
#include "internal/redteam/test_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vusk::redteam {
namespace {

using testing::MaterialFixture;
using testing::MaterialInput;

// Folds success and refusal into one string, so a single EXPECT_EQ can state either outcome. The
// success value is not touched, so it works for whatever result type has ok() and error().Text().
std::string Error(const auto& result) { return result.ok() ? "ok" : result.error().Text(); }

// A text with every character the canonical form escapes.
FrozenMaterialSource EscapingSource() {
  // The \x01 escape stops after two digits only because 控 is no hex digit. A digit or a letter a
  // to f put there would be read as part of the escape.
  const std::string text = "引号\"与反斜杠\\、<标签>&符号\u2028分隔\u2029段落\t制表\x01控制";
  const std::string digest = SHA256Text(text);
  FrozenMaterialSource s{.SourceID = "M003", .ProviderName = "特殊字符.md", .PrivateLocator = "/cases/x.md",
                         .LocatorVersion = "v1", .FileIdentity = SHA256Text("f3"), .SourceSHA256 = SHA256Text("s3"),
                         .OutputSHA256 = digest, .Redacted = true, .Included = true,
                         .ExclusionReason = "not examined"};
  // The text is far shorter than 2200 characters, so one segment holds all of it. The result is
  // dereferenced unchecked, so the text must stay valid input: proper UTF-8 and not blank.
  s.Segments = *SegmentText("M003", digest, true, text, 2200);
  // Counts UTF-8 bytes, not characters; the builder refuses a source whose count differs from its
  // segment texts.
  s.Bytes = static_cast<int64_t>(s.Segments[0].Text.size());
  return s;
}

// Has a script outside the C++ code hash the bundle. The JSON goes to a temporary file, kind
// ("material" or "legal") tells the script which bundle it gets, and what it prints is returned
// without trailing line feeds.
std::string PythonHash(const std::string& kind, const json::Value& bundle) {
  vusk::testing::TempDir dir;
  const auto path = dir.Write("bundle.json", *json::Write(bundle));
  auto ran = testing::RunProgram({"python3", std::string(VUSK_SOURCE_DIR) + "/internal/redteam/testdata/bundle_hash.py",
                                  kind, path.string()});
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not compile
  // in a function that returns a string.
  EXPECT_EQ(ran.code, 0) << ran.out;
  while (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
  return ran.out;
}

// Checking the hash with the same C++ code would hide a mistake in the canonical form, so the
// expected value is computed elsewhere. Three shapes are covered: a source full of escaped
// characters, an authority with an invalidation date, and a bundle without authorities.
TEST(FrozenBundles, AnOutsideScriptRecomputesBothHashes) {
  FrozenMaterialBundle input = MaterialInput();
  input.Sources.push_back(EscapingSource());
  auto material = BuildMaterialBundle(input);
  ASSERT_TRUE(material.ok()) << material.error().Text();
  EXPECT_EQ(PythonHash("material", MaterialBundleToJSON(*material)), material->SHA256);

  FrozenLegalAuthority second = testing::AuthorityFixture();
  second.AuthorityID = "L002";
  second.InvalidOn = "2030-01-01";
  second.Text = "第五百条 <当事人>在订立合同过程中有下列情形之一，造成对方损失的，应当承担赔偿责任 & 其他。";
  // The hash must follow the replaced text; with the old one the authority would be refused for a
  // content hash mismatch.
  second.ContentSHA256 = SHA256Text(second.Text);
  // L002 goes in before L001, to show that the builder does not keep the order of arrival.
  auto legal = BuildLegalBundle({.BundleID = "lb-2", .CaseID = "case-2026-001", .CreatedAt = testing::FixedTime(),
                                 .Authorities = {second, testing::AuthorityFixture()}});
  ASSERT_TRUE(legal.ok()) << legal.error().Text();
  EXPECT_EQ(legal->Authorities[0].AuthorityID, "L001");  // sorted
  EXPECT_EQ(PythonHash("legal", LegalBundleToJSON(*legal)), legal->SHA256);

  // No authorities at all is a valid legal bundle, whereas a material bundle without sources is
  // refused.
  auto empty = BuildLegalBundle({.BundleID = "lb-3", .CaseID = "c", .CreatedAt = testing::FixedTime()});
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(PythonHash("legal", LegalBundleToJSON(*empty)), empty->SHA256);
}

TEST(FrozenBundles, RebuildKeepsTheHashAndOneChangedCharacterFails) {
  const FrozenMaterialBundle built = MaterialFixture();
  EXPECT_EQ(built.Sources[0].SourceID, "M001");
  EXPECT_EQ(built.Exclusions[0].ProviderName, "未纳入项-001");
  // The input is itself a finished bundle, hash included. Building must be repeatable on its own
  // output, because the stored form further down is checked by rebuilding it.
  auto again = BuildMaterialBundle(built);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->SHA256, built.SHA256);

  // The bundle's ID and creation time are no part of its hash: the same material frozen five hours
  // later under another ID hashes alike.
  FrozenMaterialBundle other = built;
  other.BundleID = "mb-other";
  other.CreatedAt = testing::FixedTime() + std::chrono::hours(5);
  EXPECT_EQ(BuildMaterialBundle(other)->SHA256, built.SHA256);

  FrozenMaterialBundle tampered = built;
  std::string& text = tampered.Sources[0].Segments[0].Text;
  // Four bytes are swapped for four, so the source's byte count still fits and it is the segment's
  // own hash that gives the change away.
  text.replace(0, 4, "2024");
  EXPECT_EQ(Error(BuildMaterialBundle(tampered)), "invalid material segment fingerprint");

  auto legal = testing::LegalFixture();
  EXPECT_EQ(BuildLegalBundle(legal)->SHA256, legal.SHA256);

  // Read back from its stored form, a bundle rebuilds to the stored hash.
  auto stored_material = MaterialBundleFromJSON(*json::Parse(*json::Write(MaterialBundleToJSON(built))));
  ASSERT_TRUE(stored_material.ok()) << stored_material.error().Text();
  EXPECT_EQ(BuildMaterialBundle(*stored_material)->SHA256, built.SHA256);
  // Compared on its own because the hash leaves the creation time out; a time lost or shifted in
  // storage would not show in the line above.
  EXPECT_EQ(stored_material->CreatedAt, built.CreatedAt);
  auto stored_legal = LegalBundleFromJSON(*json::Parse(*json::Write(LegalBundleToJSON(legal))));
  ASSERT_TRUE(stored_legal.ok()) << stored_legal.error().Text();
  EXPECT_EQ(BuildLegalBundle(*stored_legal)->SHA256, legal.SHA256);
  // The reader is strict below the top level too: an unknown key inside a source refuses the whole
  // bundle.
  json::Value extra = MaterialBundleToJSON(built);
  extra["sources"][0]["note"] = "x";
  EXPECT_FALSE(MaterialBundleFromJSON(extra).ok());
  json::Value wrong_type = LegalBundleToJSON(legal);
  // The string "true" is not taken for the boolean.
  wrong_type["authorities"][0]["verified"] = "true";
  EXPECT_FALSE(LegalBundleFromJSON(wrong_type).ok());
}

// The rules behind the expected spans, for a window of 128 characters: a line feed at index 64 or
// 100 ends the segment just after itself, while one at index 40 does not cut. The paragraph number
// starts at 1 and grows by one for each segment and by one more for each line feed inside it. With
// a line feed at 64 the first span is 0 to 65, and the second is paragraph 1 + 1 + 1 = 3.
TEST(FrozenBundles, SegmentationEdgeCases) {
  const std::string digest = SHA256Text("doc");
  const std::string a40(40, 'a'), a64(64, 'a'), a100(100, 'a');
  // Character offsets, start included and end excluded, so in these cases each segment starts
  // where the one before it ended.
  struct Span {
    int64_t start, end, paragraph;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<Span> want;
  } cases[] = {
      {"300 characters without line feeds", std::string(300, 'x'), {{0, 128, 1}, {128, 256, 2}, {256, 300, 3}}},
      {"line feed at index 40 stays inside", a40 + "\n" + std::string(200, 'b'), {{0, 128, 1}, {128, 241, 3}}},
      {"line feed at index 64 cuts after it", a64 + "\n" + std::string(200, 'b'), {{0, 65, 1}, {65, 193, 3}, {193, 265, 4}}},
      {"line feed at index 100 cuts after it", a100 + "\n" + std::string(200, 'b'), {{0, 101, 1}, {101, 229, 3}, {229, 301, 4}}},
      {"CR LF counts as one character", a100 + "\r\n" + std::string(27, 'b'), {{0, 128, 1}}},
      {"a lone CR is a line feed", a100 + "\r" + std::string(200, 'b'), {{0, 101, 1}, {101, 229, 3}, {229, 301, 4}}},
      {"Chinese characters count once each", [] {
         // The character takes three bytes in UTF-8, so 130 of them are 390 bytes. A window
         // counted in bytes would cut after 42 characters; the expected cut is at 128.
         std::string s;
         for (int i = 0; i < 130; ++i) s += "案";
         return s;
       }(), {{0, 128, 1}, {128, 130, 2}}},
  };
  for (const auto& c : cases) {
    auto got = SegmentText("M001", digest, false, c.text, 128);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    // Fatal when wrong, since the loop below indexes the result by the expected spans.
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& s = (*got)[i];
      EXPECT_EQ(s.StartChar, c.want[i].start) << c.name << " #" << i;
      EXPECT_EQ(s.EndChar, c.want[i].end) << c.name << " #" << i;
      EXPECT_EQ(s.Paragraph, c.want[i].paragraph) << c.name << " #" << i;
      EXPECT_EQ(s.SegmentSHA256, SHA256Text(s.Text));
      // Ordinals start at 1 and are padded to four digits. The literal zeros hold for up to nine
      // segments; no case here yields more than three.
      EXPECT_EQ(s.SegmentID, "M001-S000" + std::to_string(i + 1));
    }
  }
  // CR LF pairs are read as one line feed in the text too.
  EXPECT_EQ((*SegmentText("M001", digest, false, "甲\r\n乙", 128))[0].Text, "甲\n乙");

  // A blank window emits nothing; the next segment keeps consecutive ordinals but skips ahead,
  // which the builder refuses.
  const std::string gap = std::string(64, 'a') + "\n" + std::string(127, ' ') + "\n" + std::string(10, 'c');
  // The 203 characters fall into three windows. The first ends after the line feed at index 64 and
  // covers 0 to 65. The second covers the 127 spaces and their line feed, 65 to 193, and is blank.
  // The third starts at 193 with the letters, so segment 2 begins 128 characters past the end of
  // segment 1.
  auto holes = SegmentText("M001", digest, false, gap, 128);
  ASSERT_TRUE(holes.ok());
  ASSERT_EQ(holes->size(), 2u);
  EXPECT_EQ((*holes)[1].SegmentID, "M001-S0002");
  EXPECT_NE((*holes)[1].StartChar, (*holes)[0].EndChar);

  // Each row breaks one rule: a text of white space alone, a window below 128, an ID that starts
  // with an underscore, a digest of the wrong form, and bytes that are not UTF-8. All share one
  // message, so a caller cannot tell from it which rule failed.
  for (auto [text, window, id, sha] : {std::tuple{std::string(" \r\n "), 128, "M001", digest},
                                       std::tuple{std::string("text"), 127, "M001", digest},
                                       std::tuple{std::string("text"), 128, "_bad", digest},
                                       std::tuple{std::string("text"), 128, "M001", std::string("ABC")},
                                       std::tuple{std::string("bad \xff utf8"), 128, "M001", digest}}) {
    EXPECT_EQ(Error(SegmentText(id, sha, false, text, window)), "invalid segment input") << text;
  }
}

TEST(FrozenBundles, TenThousandthSegmentGetsFiveDigits) {
  // 1,280,000 characters make exactly 10,000 full windows. Four digits are a minimum width, so the
  // number grows and is not cut. From here on text order and segment order differ: M001-S10000
  // sorts before M001-S9999.
  auto got = SegmentText("M001", SHA256Text("d"), false, std::string(128 * 10000, 'x'), 128);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->back().SegmentID, "M001-S10000");
}

TEST(FrozenBundles, PartialRedactionAndSourceRules) {
  // Builds from a fresh input each time and finds the source by ID, so a case depends neither on
  // earlier changes nor on the position of M001.
  auto with = [](auto change) {
    FrozenMaterialBundle b = MaterialInput();
    for (auto& s : b.Sources) {
      if (s.SourceID == "M001") change(s);
    }
    return Error(BuildMaterialBundle(b));
  };
  // The fixture's M001 has 3 findings: 2 applied, 1 left unredacted by the lawyer.
  EXPECT_EQ(with([](FrozenMaterialSource&) {}), "ok");
  EXPECT_EQ(with([](FrozenMaterialSource& s) { s.UnselectedCount = 0; }), "incomplete redaction coverage");
  EXPECT_EQ(with([](FrozenMaterialSource& s) { s.UnselectedCount = 2; }), "incomplete redaction coverage");
  // 4 + (-1) does make 3, so the sum rule alone would let this through; a negative count is
  // refused on its own, with another message.
  EXPECT_EQ(with([](FrozenMaterialSource& s) { s.UnselectedCount = -1; s.AppliedCount = 4; }),
            "invalid material source fingerprint");
  EXPECT_EQ(with([](FrozenMaterialSource& s) { s.Bytes += 1; }), "material source byte count does not match exposed segments");
  EXPECT_EQ(with([](FrozenMaterialSource& s) { s.ProviderName = "a/b.md"; }), "invalid material source");
  EXPECT_EQ(with([](FrozenMaterialSource& s) { s.ProviderName = "token=abc.md"; }), "invalid material source");
  // A source marked as not included cannot stand among the sources; items left out are listed as
  // exclusions.
  EXPECT_EQ(with([](FrozenMaterialSource& s) { s.Included = false; }), "invalid material source");
  EXPECT_EQ(with([](FrozenMaterialSource& s) { s.Segments[0].Paragraph = 0; }), "invalid material segment");

  // Redaction is switched off at all three levels, bundle, source and segment, and the counts are
  // set to zero. The segment hashes can stay as they are, because they cover the text and not the
  // flag.
  FrozenMaterialBundle plain = MaterialInput();
  plain.RedactionEnabled = false;
  for (auto& s : plain.Sources) {
    s.Redacted = false;
    s.DetectedCount = s.AppliedCount = s.UnselectedCount = 0;
    for (auto& g : s.Segments) g.Redacted = false;
  }
  EXPECT_EQ(Error(BuildMaterialBundle(plain)), "ok");
  // With redaction off, even a single finding contradicts the setting.
  plain.Sources[0].DetectedCount = 1;
  EXPECT_EQ(Error(BuildMaterialBundle(plain)), "invalid material source fingerprint");
  // The unselected count is part of the hash only where it is not zero.
  EXPECT_FALSE(MaterialBundleToJSON(*BuildMaterialBundle(MaterialInput()))["sources"][1].contains("unselectedCount"));
}

TEST(FrozenBundles, IdentityAndExclusions) {
  FrozenMaterialBundle none = MaterialInput();
  none.Sources.clear();
  EXPECT_EQ(Error(BuildMaterialBundle(none)), "invalid material bundle identity");
  FrozenMaterialBundle many = MaterialInput();
  // The fixture has at least two sources, so 499 more make 501 or above. The copies also repeat an
  // ID, yet the message is about the bundle: the count is checked before the sources are.
  for (int i = 0; i < 499; ++i) many.Sources.push_back(many.Sources[0]);
  EXPECT_EQ(Error(BuildMaterialBundle(many)), "invalid material bundle identity");
  FrozenMaterialBundle dup = MaterialInput();
  dup.Exclusions.push_back(dup.Exclusions[0]);
  EXPECT_EQ(Error(BuildMaterialBundle(dup)), "duplicate material exclusion");
  // An exclusion is identified by name and reason together: the same pair twice is a duplicate,
  // the same name with a second reason is not.
  FrozenMaterialBundle two_reasons = MaterialInput();
  two_reasons.Exclusions.push_back({.ProviderName = "未纳入项-001", .ReasonCode = "directory"});
  EXPECT_EQ(Error(BuildMaterialBundle(two_reasons)), "ok");
  FrozenMaterialBundle bad_code = MaterialInput();
  bad_code.Exclusions[0].ReasonCode = "other";
  EXPECT_EQ(Error(BuildMaterialBundle(bad_code)), "invalid material exclusion");
  FrozenMaterialBundle dup_source = MaterialInput();
  dup_source.Sources[1] = dup_source.Sources[0];
  EXPECT_EQ(Error(BuildMaterialBundle(dup_source)), "invalid material source");
}

TEST(FrozenBundles, LegalAuthorityRules) {
  struct Case {
    const char* name;
    // Each change starts from a valid authority. A blank date takes no part in the comparisons, so
    // clearing one lets a row reach the rule between the other two. The row with EffectiveOn
    // 2019-01-01 and InvalidOn 2018-01-01 has several dates out of order and fixes which is
    // reported first. The NUL row passes a length of 3, since a C string would end at the NUL.
    std::function<void(FrozenLegalAuthority&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"blank issuer", [](auto& a) { a.Issuer = " "; }, "legal authority fields are incomplete"},
      {"NUL in title", [](auto& a) { a.Title = std::string("a\0b", 3); }, "legal authority contains invalid text"},
      {"tab in locator", [](auto& a) { a.Locator = "a\tb"; }, "legal authority metadata contains control whitespace"},
      {"long status", [](auto& a) { a.Status = std::string(129, 'x'); }, "legal authority exceeds the safe field limit"},
      {"tilde", [](auto& a) { a.LocalLocator = "~/laws/1"; }, "legal local locator contains credential-like data"},
      {"drive letter", [](auto& a) { a.LocalLocator = "C:\\laws\\1"; }, "legal local locator contains credential-like data"},
      {"UNC", [](auto& a) { a.LocalLocator = "\\\\server\\laws"; }, "legal local locator contains credential-like data"},
      {"absolute path", [](auto& a) { a.LocalLocator = "/home/u/law"; }, "legal local locator contains credential-like data"},
      {"api key", [](auto& a) { a.LocalLocator = "law?api_key=1"; }, "legal local locator contains credential-like data"},
      {"URL with user", [](auto& a) { a.LocalLocator = "https://user@flk.npc.gov.cn/x"; }, "legal local locator contains URI credentials"},
      {"opaque id", [](auto& a) { a.LocalLocator = "ZmY4MDgxODE3OTZhNjM2YTAxNzk4MjJhMTk2NDBjOTI"; }, "ok"},
      {"retrieval time", [](auto& a) { a.RetrievedAt = "yesterday"; }, "legal authority retrieval time is invalid"},
      {"not a date", [](auto& a) { a.PublishedOn = "2020-02-30"; }, "legal authority lifecycle date is invalid"},
      {"effective before publication (reported first)",
       [](auto& a) { a.EffectiveOn = "2019-01-01"; a.InvalidOn = "2018-01-01"; },
       "legal authority effective date precedes publication"},
      {"invalid before publication", [](auto& a) { a.EffectiveOn = ""; a.InvalidOn = "2019-01-01"; },
       "legal authority invalidation date precedes publication"},
      {"invalid before effective", [](auto& a) { a.PublishedOn = ""; a.InvalidOn = "2020-12-31"; },
       "legal authority invalidation date precedes effective date"},
      {"content hash", [](auto& a) { a.Text += "。"; }, "legal authority content hash mismatch"},
  };
  for (const auto& c : cases) {
    FrozenLegalAuthority a = testing::AuthorityFixture();
    c.change(a);
    Status got = ValidateLegalAuthority(a);
    EXPECT_EQ(got.ok() ? "ok" : got.error().Text(), c.want) << c.name;
  }
  // Checked through the builder: an authority whose Verified flag is off cannot enter a legal
  // bundle.
  FrozenLegalAuthority unverified = testing::AuthorityFixture();
  unverified.Verified = false;
  EXPECT_EQ(Error(BuildLegalBundle({.BundleID = "lb", .CaseID = "c", .CreatedAt = testing::FixedTime(),
                                    .Authorities = {unverified}})),
            "invalid legal authority identity");
}

TEST(FrozenBundles, ProviderSafeURLs) {
  // One message covers a query, a fragment and a user name. A question mark with nothing after it
  // already counts as a query.
  const std::string canonical = "legal source URL must be a canonical query-free URL without credentials or fragment";
  // The root may be written with or without its slash, but a longer path may not end in one.
  // Credential words are also found behind percent-encoding: %74oken%3Dabc is token=abc. A path
  // that cannot be decoded, such as %zz, gets the same refusal and is not let through.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://flk.npc.gov.cn", "ok"},
      {"https://flk.npc.gov.cn/", "ok"},
      {"HTTPS://flk.npc.gov.cn/detail/abc", "ok"},
      {"http://127.0.0.1:8080/law", "ok"},
      {"https://flk.npc.gov.cn/detail/", "legal source URL path is not canonical"},
      {"https://flk.npc.gov.cn//detail", "legal source URL path is not canonical"},
      {"https://flk.npc.gov.cn/./detail", "legal source URL path is not canonical"},
      {"https://flk.npc.gov.cn/a/../b", "legal source URL path is not canonical"},
      {"https://flk.npc.gov.cn/detail?", canonical},
      {"https://flk.npc.gov.cn/detail?id=1", canonical},
      {"https://flk.npc.gov.cn/detail#part", canonical},
      {"https://user@flk.npc.gov.cn/", canonical},
      {"ftp://flk.npc.gov.cn/", "legal source URL must be an absolute HTTP(S) URL"},
      {"https:///path", "legal source URL must be an absolute HTTP(S) URL"},
      {"", "legal source URL must be an absolute HTTP(S) URL"},
      {"/relative/path", "legal source URL must be an absolute HTTP(S) URL"},
      {"https://flk.npc.gov.cn/token=abc", "legal source URL contains credential-like data"},
      {"https://flk.npc.gov.cn/%74oken%3Dabc", "legal source URL contains credential-like data"},
      {"https://flk.npc.gov.cn/%zz", "legal source URL contains credential-like data"},
  };
  for (const auto& c : cases) {
    Status got = ValidateProviderSafeURL(c.url);
    EXPECT_EQ(got.ok() ? "ok" : got.error().Text(), c.want) << c.url;
  }
}

TEST(FrozenBundles, ManifestNamesNoLocatorAndCountsExclusions) {
  const auto manifest = BuildSourceManifest(MaterialFixture(), testing::LegalFixture());
  // The search runs over the written JSON and not over the struct, so it covers whatever the
  // manifest gives out: paths, locators and the names of left-out items must not appear in it.
  const std::string text = *json::Write(ManifestToJSON(manifest));
  EXPECT_EQ(text.find("/cases/"), std::string::npos);
  EXPECT_EQ(text.find("npc-"), std::string::npos);
  EXPECT_EQ(text.find("未纳入项"), std::string::npos);
  ASSERT_EQ(manifest.Exclusions.size(), 2u);
  EXPECT_EQ(manifest.Exclusions[0].ReasonCode, "hidden");
  EXPECT_EQ(manifest.Legal[0].Verified, true);
  // With nothing in it, the manifest still writes its three lists as empty lists, not as null, and
  // in this key order.
  EXPECT_EQ(*json::Write(ManifestToJSON(SourceManifest{})), R"({"materials":[],"legal":[],"exclusions":[]})");
}

}  // namespace
}  // namespace vusk::redteam

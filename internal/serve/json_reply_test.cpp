/*
 * Checks the reply writers, VersionedTag and the body decoders by calling them directly on
 * hand-made httplib requests and responses, with no server or socket. The cached-reply tests first
 * write a reply to learn its tag, then send that tag back in If-None-Match. Cases that differ only
 * in input and outcome sit in tables, and each failure message names its case.
 */
#include <httplib.h>

#include <gtest/gtest.h>

#include "internal/serve/json_reply.h"

namespace vusk::serve {
namespace {

httplib::Request Body(std::string body) {
  httplib::Request req;
  req.body = std::move(body);
  return req;
}

TEST(JsonReply, WriteEscapesHtmlAndEndsWithALineFeed) {
  httplib::Response res;
  WriteJSON(res, json::Value{{"text", "<b>&"}});
  EXPECT_EQ(res.body, "{\"text\":\"\\u003cb\\u003e\\u0026\"}\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
}

TEST(JsonReply, CachedRepliesAnswer304ForTheExactTag) {
  json::Value value = {{"messages", json::Value::array({"a", "b"})}};
  httplib::Request first;
  httplib::Response res;
  WriteJSONCached(first, res, value);
  std::string tag = res.get_header_value("ETag");
  // 64 hex digits of the SHA-256 and the two quotes around them.
  ASSERT_EQ(tag.size(), 66u);
  EXPECT_EQ(res.get_header_value("Cache-Control"), "private, max-age=0, must-revalidate");
  EXPECT_EQ(res.body, "{\"messages\":[\"a\",\"b\"]}");

  // The same value is written each time, so only the client's header decides: the bare tag gives
  // 304, while a weak form, a list that contains the tag and no header at all give 200.
  struct Case {
    std::string if_none_match;
    int status;
  } cases[] = {{tag, 304}, {"W/" + tag, 200}, {tag + ", \"other\"", 200}, {"", 200}};
  for (const auto& c : cases) {
    httplib::Request req;
    if (!c.if_none_match.empty()) req.set_header("If-None-Match", c.if_none_match);
    httplib::Response again;
    WriteJSONCached(req, again, value);
    EXPECT_EQ(again.status, c.status) << c.if_none_match;
    if (c.status == 304) {
      EXPECT_TRUE(again.body.empty());
    }
  }
}

// A kept tag answers only for its own version and only a client that holds it; an empty
// version is never kept.
TEST(JsonReply, VersionedTagAnswersOnlyTheKeptVersion) {
  const json::Value value = {{"messages", json::Value::array({"a"})}};
  VersionedTag kept;
  httplib::Request first;
  httplib::Response res;
  WriteJSONCached(first, res, value);
  const std::string tag = res.get_header_value("ETag");
  httplib::Request holder;
  holder.set_header("If-None-Match", tag);
  httplib::Response out;
  // Were the empty version kept, the next call would find it equal and answer a 304.
  kept.Keep("", first, res);
  EXPECT_FALSE(kept.AnswerUnchanged(holder, out, ""));
  kept.Keep("v1", first, res);
  EXPECT_TRUE(kept.AnswerUnchanged(holder, out, "v1"));
  EXPECT_EQ(out.status, 304);
  EXPECT_TRUE(out.body.empty());
  httplib::Response other;
  // `other` is used for the refusals, since `out` already holds the 304 from above.
  EXPECT_FALSE(kept.AnswerUnchanged(holder, other, "v2"));
  EXPECT_FALSE(kept.AnswerUnchanged(first, other, "v1"));  // the client holds no tag
  httplib::Request stale;
  stale.set_header("If-None-Match", "\"old\"");
  EXPECT_FALSE(kept.AnswerUnchanged(stale, other, "v1"));
  // A 304 written for a client keeps that client's tag.
  httplib::Response again;
  WriteJSONCached(holder, again, value);
  ASSERT_EQ(again.status, 304);
  VersionedTag from_304;
  // This 304 has no ETag header of its own, so Keep must take the tag from the request in
  // `holder`. Passing `first` here would keep nothing.
  from_304.Keep("v3", holder, again);
  EXPECT_TRUE(from_304.AnswerUnchanged(holder, other, "v3"));
}

TEST(JsonReply, BodiesLenientAndBounded) {
  // One body covers three allowances: a key in another letter case, an unknown key and text after
  // the value.
  auto lenient = DecodeBody(Body("{\"Input\":\"hi\",\"extra\":1} trailing"));
  ASSERT_TRUE(lenient.ok());
  ASSERT_NE(Field(*lenient, "input"), nullptr);
  EXPECT_EQ(*Field(*lenient, "input"), "hi");
  EXPECT_EQ(Field(*lenient, "missing"), nullptr);
  EXPECT_FALSE(DecodeBody(Body("{not json")).ok());

  struct Case {
    // An empty `error` means the body must decode; otherwise it is a part of the expected message.
    // The oversized body has 20009 bytes against a bound of 16384, and the one that fits ends in
    // spaces and a line feed, which do not count as trailing data.
    std::string name, body, error;
  } cases[] = {
      {"fits", "{\"id\":\"a\",\"rating\":1}  \n", ""},
      {"too large", "{\"id\":\"" + std::string(20000, 'x') + "\"}", "http: request body too large"},
      {"unknown key", "{\"id\":\"a\",\"who\":1}", "unknown field"},
      {"two objects", "{\"id\":\"a\"}{\"id\":\"b\"}", "trailing JSON data"},
      {"not an object", "[1]", "body"},
      {"broken", "{\"id\":", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBoundedJSON(Body(c.body), {"id", "rating"});
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // Only a part is compared, because the parser's own text follows the "invalid JSON: "
      // prefix.
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << c.name << ": " << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace vusk::serve

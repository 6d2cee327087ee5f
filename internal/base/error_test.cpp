/*
 * Tests how error chains print, how codes and details are found through them, and how results pass
 * failures upwards. Three small functions form a call ladder: Check calls Doubled, which calls
 * ParsePositive, so one bad input crosses both propagation macros.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace vusk {
namespace {

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  int status;
};

Result<int> ParsePositive(int v) {
  if (v <= 0) return Error::New("not positive", "bad_value");
  return v;
}

Result<int> Doubled(int v) {
  int x = VUSK_TRY_CTX(ParsePositive(v), "double");
  return x * 2;
}

Status Check(int v) {
  // The yielded int is dropped; what counts is the early return, which adds no context, so
  // Check(0) still reads "double: not positive".
  VUSK_TRY(Doubled(v));
  return Ok();
}

TEST(Error, ChainPrintsContextThenCause) {
  Error inner = Error::New("permission denied", "EACCES");
  Error mid = Error::Wrap("open /tmp/x", inner);
  Error outer = Error::Wrap("load config", mid, "CONFIG");
  EXPECT_EQ(outer.Text(), "load config: open /tmp/x: permission denied");
  EXPECT_TRUE(outer.Has("EACCES"));
  EXPECT_TRUE(outer.Has("CONFIG"));
  EXPECT_FALSE(outer.Has("ENOENT"));
  // The outer link's own code wins; `mid` has none, so its search goes on to the cause.
  EXPECT_EQ(outer.FirstCode(), "CONFIG");
  EXPECT_EQ(mid.FirstCode(), "EACCES");
}

TEST(Error, WithCauseKeepsTextAndCause) {
  Error cause = Error::New("timeout");
  Error e = Error::WithCause("request (timeout) failed after 3 tries", cause, "retry");
  EXPECT_EQ(e.Text(), "request (timeout) failed after 3 tries");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "timeout");
  // Wrapping it again prints the outer context and the whole text once.
  EXPECT_EQ(Error::Wrap("stream", e).Text(), "stream: request (timeout) failed after 3 tries");
}

TEST(Error, FindsTypedDetailAnywhereInChain) {
  Error base = Error::New("status 404").WithDetail(std::make_shared<StatusDetail>(404));
  Error outer = Error::Wrap("fetch models", Error::Wrap("request", base));
  // Two links without a detail lie above `base`, so the search has to reach the third.
  const auto* d = outer.Find<StatusDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 404);
  EXPECT_EQ(Error::New("x").Find<StatusDetail>(), nullptr);
}

TEST(Result, TryPropagatesAndYields) {
  auto good = Doubled(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 8);
  auto bad = Doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "double: not positive");
  EXPECT_TRUE(bad.error().Has("bad_value"));
  EXPECT_TRUE(Check(3).ok());
  EXPECT_EQ(Check(0).error().Text(), "double: not positive");
  // Wrap can be called only on an rvalue, hence the move, which uses up `bad`.
  EXPECT_EQ(std::move(bad).Wrap("outer").error().Text(), "outer: double: not positive");
}

}  // namespace
}  // namespace vusk

/*
 * Checks the display rules from a table, and the fetch against a local HTTP server with prepared
 * answers. Each fetch is judged by its result and by what the server recorded, so the order of the
 * requests matters to the checks that read that record.
 */
#include "internal/billing/balance.h"

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"

namespace vusk::billing {
namespace {

using vusk::testing::HttpResponse;
using vusk::testing::HttpTestServer;

TEST(Balance, Display) {
  auto with = [](std::vector<Info> infos) { return std::optional<Balance>(Balance{true, std::move(infos)}); };
  struct Case {
    std::optional<Balance> balance;
    std::string want;
  } cases[] = {
      {with({{"USD", "5.00"}, {"cny", " 35.20 "}}), "¥35.20"},
      {with({{"EUR", "3"}}), "EUR 3"},
      {with({{"", "7"}}), "7"},
      {with({{"usd", "1"}}), "$1"},
      {with({}), ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Display(c.balance), c.want);
  EXPECT_EQ(Symbol("rmb"), "¥");
}

TEST(Balance, Fetch) {
  HttpTestServer server;
  server.On("GET", "/user/balance", HttpResponse::Json(
      R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"110.00","granted_balance":"10.00","topped_up_balance":"100.00"}]})"));
  // The blanks around the text are there to show that the error message trims the body.
  server.On("GET", "/bad", HttpResponse::Text(" denied \n", 401));
  // Valid JSON but a list, so it passes the parser and fails in the decoder's check for an object.
  server.On("GET", "/junk", HttpResponse::Json("[1]"));
  auto client = NewBalanceClient({});
  ASSERT_TRUE(client.ok());
  auto got = FetchWithClient(Context::Background(), client->get(), server.Url() + "/user/balance", "sk");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE((*got)->Available);
  EXPECT_EQ((*got)->Infos[0].GrantedBalance, "10.00");
  EXPECT_EQ((*got)->Infos[0].ToppedUpBalance, "100.00");
  EXPECT_EQ(Display(*got), "¥110.00");
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer sk");
  EXPECT_EQ(server.Requests()[0].Header("Accept"), "application/json");

  auto denied = FetchWithClient(Context::Background(), nullptr, server.Url() + "/bad", "");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Text(), "balance: status 401: denied");
  EXPECT_EQ(denied.error().FirstCode(), kKeyRefusedCode);
  // An empty key must leave the header out altogether, not send a bare "Bearer ".
  EXPECT_FALSE(server.Requests().back().HasHeader("Authorization"));
  server.On("GET", "/echo", HttpResponse::Text("no such key: sk-live-SECRET1234", 401));
  auto echoed = FetchWithClient(Context::Background(), nullptr, server.Url() + "/echo", "sk-live-SECRET1234");
  EXPECT_EQ(echoed.error().Text(), "balance: status 401: no such key: [redacted]");
  auto junk = FetchWithClient(Context::Background(), nullptr, server.Url() + "/junk", "");
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // decoder's wording free.
  EXPECT_EQ(junk.error().Text().rfind("balance: decode: ", 0), 0u);
  EXPECT_EQ(junk.error().FirstCode(), kProviderAnswerCode);

  // Taken just before the call with the blank address; an unchanged count afterwards shows that no
  // request went out.
  size_t before = server.RequestCount();
  auto off = FetchWithClient(Context::Background(), nullptr, "  ", "sk");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());
  EXPECT_EQ(server.RequestCount(), before);
}

}  // namespace
}  // namespace vusk::billing

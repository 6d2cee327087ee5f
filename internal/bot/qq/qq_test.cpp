#include "internal/bot/qq/adapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/bot/qq/wss.h"

#include <cstdlib>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "tests/support/http_test_server.h"

namespace vusk::bot::qq {
namespace {

using Json = nlohmann::ordered_json;
using testing::HttpResponse;
using testing::HttpTestServer;

TEST(Token, ExpiresInAndLifetime) {
  struct Case {
    std::optional<Json> value;
    std::optional<int64_t> seconds;  // of the cache; nothing: an error
    std::string err;
  } cases[] = {
      {Json(7200), 7140, ""},
      {Json("7200"), 7140, ""},
      {Json(" 61 "), 1, ""},
      {Json(60), 300, ""},
      {Json(0), 300, ""},
      {std::nullopt, 300, ""},
      {Json(nullptr), 300, ""},
      {Json(""), 300, ""},
      {Json(7200.9), 7140, ""},
      {Json("soon"), std::nullopt, "invalid qq token expires_in \"soon\": strconv.ParseInt: parsing \"soon\": invalid syntax"},
      {Json(true), std::nullopt, "invalid qq token expires_in type bool"},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = qqExpiresInSeconds(c.value ? &*c.value : nullptr);
    if (!c.seconds) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(tokenLifetime(*got).count(), *c.seconds);
  }
}

TEST(Gateway, HeartbeatBoundsAndAddresses) {
  EXPECT_EQ(sanitizeHeartbeatInterval(41250).count(), 41250);
  EXPECT_EQ(sanitizeHeartbeatInterval(1000).count(), 5000);
  EXPECT_EQ(sanitizeHeartbeatInterval(0).count(), 5000);
  EXPECT_EQ(sanitizeHeartbeatInterval(-3).count(), 5000);
  EXPECT_EQ(sanitizeHeartbeatInterval(90000).count(), 60000);

  const std::vector<std::string> hosts = Endpoints{}.GatewayHosts;
  struct Case {
    std::string url;
    std::string want;  // empty: refused
  } cases[] = {
      {"wss://api.sgroup.qq.com/websocket", "wss://api.sgroup.qq.com/websocket"},
      {" WSS://API.SGROUP.QQ.COM/websocket ", "wss://API.SGROUP.QQ.COM/websocket"},
      {"wss://gw.qq.com:443/ws", "wss://gw.qq.com:443/ws"},
      {"wss://sandbox.api.sgroup.qq.com/", "wss://sandbox.api.sgroup.qq.com/"},
      {"ws://api.sgroup.qq.com/websocket", ""},
      {"wss://user@api.sgroup.qq.com/websocket", ""},
      {"wss://api.sgroup.qq.com/websocket?x=1", ""},
      {"wss://api.sgroup.qq.com/websocket#f", ""},
      {"wss://evilqq.com/ws", ""},
      {"wss://qq.com.evil.net/ws", ""},
      {"https://api.sgroup.qq.com/websocket", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = validateGatewayURL(c.url, hosts);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_EQ(got.error().Text(), "unexpected qq gateway url: " + std::string(TrimSpace(c.url)));
    } else {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(validateGatewayURL("  ", hosts).error().Text(), "empty qq gateway url");
}

TEST(Gateway, DispatchedEventsBecomeMessages) {
  const Json d = {{"id", "m1"}, {"content", " hi "}, {"channel_id", "ch"}, {"guild_id", "gd"}, {"group_openid", "gr"},
                  {"author", {{"id", "a-id"}, {"member_openid", " mem "}, {"username", "Ann"}}}};
  struct Case {
    std::string type, chat_type, chat;
  } cases[] = {{"C2C_MESSAGE_CREATE", "dm", "mem"},     {"GROUP_AT_MESSAGE_CREATE", "group", "gr"},
               {"AT_MESSAGE_CREATE", "guild", "ch"},    {"MESSAGE_CREATE", "guild", "ch"},
               {"DIRECT_MESSAGE_CREATE", "direct", "gd"}};
  for (const Case& c : cases) {
    std::optional<InboundMessage> m = inboundFromDispatch(c.type, d);
    ASSERT_TRUE(m) << c.type;
    EXPECT_EQ(m->ChatType, c.chat_type);
    EXPECT_EQ(m->ChatID, c.chat);
    EXPECT_EQ(m->UserID, "mem");
    EXPECT_EQ(m->UserName, "Ann");
    EXPECT_EQ(m->Text, " hi ");
    EXPECT_EQ(m->MessageID, "m1");
    EXPECT_EQ(m->ConnectionID, "");
  }
  EXPECT_FALSE(inboundFromDispatch("GUILD_CREATE", d));
  EXPECT_FALSE(inboundFromDispatch("", d));
  std::optional<InboundMessage> only_id = inboundFromDispatch("C2C_MESSAGE_CREATE", {{"author", {{"id", "x1"}}}});
  ASSERT_TRUE(only_id);
  EXPECT_EQ(only_id->UserID, "x1");
  EXPECT_EQ(only_id->ChatID, "x1");
}

TEST(Sending, Chunks) {
  EXPECT_EQ(splitQQMessage(std::string(1500, 'a'), 1500).size(), 1u);
  EXPECT_EQ(splitQQMessage(std::string(1501, 'a'), 1500).size(), 2u);
  std::string lf1000 = std::string(999, 'a') + "\n" + std::string(1000, 'b');
  std::vector<std::string> two = splitQQMessage(lf1000, 1500);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 1000u);
  EXPECT_EQ(two[1], std::string(1000, 'b'));
  std::string lf800 = std::string(799, 'a') + "\n" + std::string(1200, 'b');
  EXPECT_EQ(splitQQMessage(lf800, 1500)[0].size(), 1500u);
  std::string zh;
  for (int i = 0; i < 1000; ++i) zh += "中";
  std::vector<std::string> zh_chunks = splitQQMessage(zh, 1500);
  ASSERT_EQ(zh_chunks.size(), 2u);
  EXPECT_EQ(zh_chunks[0].size(), 1500u);
  std::string emoji = std::string(1498, 'a') + "😀";  // four bytes across byte 1500
  EXPECT_EQ(splitQQMessage(emoji, 1500)[0].size(), 1498u);
  EXPECT_EQ(fitUTF8Slice("😀", 2), "😀");  // at least one whole character
  EXPECT_EQ(fitUTF8Slice("abc", 0), "");
  EXPECT_EQ(pickNaturalSplit(""), 0u);

  struct Case {
    std::string text, want;
  } fences[] = {
      {"```markdown\n# T\nbody\n```", "# T\nbody"},
      {"  ```MD\r\nx\r\n```  ", "x"},
      {"```python\nprint()\n```", "```python\nprint()\n```"},
      {"plain ", "plain "},
  };
  for (const Case& c : fences) EXPECT_EQ(normalizeQQMarkdownReply(c.text), c.want) << c.text;
}

TEST(Sending, PassiveReplyCapAndAddresses) {
  std::vector<std::string> eight(8, std::string(1500, 'x'));
  OutboundMessage dm{.ChatID = "u/1", .ChatType = "dm", .ReplyToMsgID = "m"};
  auto [capped, truncated] = capQQPassiveReplyChunks(dm, eight);
  ASSERT_EQ(capped.size(), 5u);
  EXPECT_TRUE(truncated);
  EXPECT_TRUE(capped[4].ends_with(kTruncationNote));
  EXPECT_LE(capped[4].size(), 1500u);
  OutboundMessage guild = dm;
  guild.ChatType = "guild";
  EXPECT_EQ(capQQPassiveReplyChunks(guild, eight).first.size(), 8u);
  OutboundMessage unreplied = dm;
  unreplied.ReplyToMsgID = " ";
  EXPECT_EQ(capQQPassiveReplyChunks(unreplied, eight).first.size(), 8u);
  EXPECT_EQ(fitQQChunkWithSuffix("   ", kTruncationNote, 1500), std::string(TrimSpace(kTruncationNote)));
  EXPECT_EQ(fitQQChunkWithSuffix("abc", "0123456789", 4), "0123");

  struct Case {
    std::string chat_type, want;
  } urls[] = {{"group", "B/v2/groups/u%2F1/messages"}, {"guild", "B/v2/channels/u%2F1/messages"},
              {"thread", "B/v2/channels/u%2F1/messages"}, {"direct", "B/v2/dms/u%2F1/messages"},
              {"dm", "B/v2/users/u%2F1/messages"}, {"", "B/v2/users/u%2F1/messages"}};
  for (const Case& c : urls) {
    OutboundMessage m = dm;
    m.ChatType = c.chat_type;
    EXPECT_EQ(qqSendURL("B", m), c.want);
  }
}

// The adapter against a plain HTTP fake: the token is cached until its lifetime passes, start-up
// errors come back from Start, and a failed Markdown send falls back to plain text for good.
TEST(Adapter, TokenCacheStartErrorsAndPlainFallback) {
  log::SetLevel(log::Level::kOff);
  HttpTestServer server;
  int tokens = 0;
  server.On("POST", "/app/getAppAccessToken", [&](const testing::CapturedRequest&) -> testing::Reply {
    ++tokens;
    return HttpResponse::Json(R"({"access_token":"tok)" + std::to_string(tokens) + R"(","expires_in":"120"})");
  });
  server.On("GET", "/gateway", HttpResponse::Json(R"({"url":"wss://evil.example/ws"})"));
  int sends = 0;
  server.OnPrefix("POST", "/v2/", [&](const testing::CapturedRequest& req) -> testing::Reply {
    ++sends;
    if (req.body.find("\"markdown\"") != std::string::npos) return HttpResponse::Json(R"({"message":"markdown not allowed"})", 400);
    return HttpResponse::Json(R"({"id":"sent-)" + std::to_string(sends) + R"("})");
  });
  Clock::time_point now{};
  Endpoints endpoints{server.Url(), server.Url(), server.Url(), {"qq.com"}, ""};
  ::setenv("VUSK_QQ_TEST_SECRET", "s3cret", 1);
  std::shared_ptr<Adapter> a = New({.AppID = "app", .AppSecretEnv = "VUSK_QQ_TEST_SECRET"},
                                   {.Endpoints = endpoints, .Now = [&] { return now; }});
  Status started = a->Start(Context::Background());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().Text(), "unexpected qq gateway url: wss://evil.example/ws");

  OutboundMessage msg{.ChatID = "u1", .ChatType = "dm", .Text = "hello", .ReplyToMsgID = "in-1"};
  Result<SendResult> first = a->Send(Context::Background(), msg);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->MessageID, "sent-2");
  Result<SendResult> second = a->Send(Context::Background(), msg);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(tokens, 1);
  now += std::chrono::seconds(61);
  ASSERT_TRUE(a->Send(Context::Background(), msg).ok());
  EXPECT_EQ(tokens, 2);
  std::vector<std::string> bodies;
  for (const testing::CapturedRequest& r : server.Requests()) {
    if (r.path.starts_with("/v2/")) {
      bodies.push_back(r.body);
      EXPECT_EQ(r.Header("X-Union-Appid"), "app");
      EXPECT_TRUE(r.Header("Authorization").starts_with("QQBot tok"));
    }
  }
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], R"({"markdown":{"content":"hello"},"msg_type":2,"msg_id":"in-1","msg_seq":1})");
  EXPECT_EQ(bodies[1], R"({"content":"hello","msg_type":0,"msg_id":"in-1","msg_seq":2})");
  EXPECT_EQ(bodies[2], R"({"content":"hello","msg_type":0,"msg_id":"in-1","msg_seq":3})");

  ::unsetenv("VUSK_QQ_TEST_SECRET");
  ::unsetenv("QQ_SECRET");
  std::shared_ptr<Adapter> none = New({.AppID = "app", .AppSecretEnv = "VUSK_QQ_TEST_SECRET"}, {.Endpoints = endpoints});
  EXPECT_EQ(none->Start(Context::Background()).error().Text(),
            "qq app secret is empty: set VUSK_QQ_TEST_SECRET or QQ_SECRET");
  log::SetLevel(log::Level::kInfo);
}

// The platform takes five replies to one message. The counts of the most recent messages are
// kept however many messages came before: past the bound only the oldest are forgotten, so a
// sixth reply to a recent message is still held back instead of being sent and refused.
TEST(Adapter, PassiveReplyCountsOutliveTheBound) {
  log::SetLevel(log::Level::kOff);
  HttpTestServer server;
  server.On("POST", "/app/getAppAccessToken", HttpResponse::Json(R"({"access_token":"tok","expires_in":"7200"})"));
  server.OnPrefix("POST", "/v2/", HttpResponse::Json(R"({"id":"sent"})"));
  Endpoints endpoints{server.Url(), server.Url(), server.Url(), {"qq.com"}, ""};
  ::setenv("VUSK_QQ_TEST_SECRET", "s3cret", 1);
  std::shared_ptr<Adapter> a = New({.AppID = "app", .AppSecretEnv = "VUSK_QQ_TEST_SECRET"}, {.Endpoints = endpoints});
  auto reply = [&](const std::string& to) {
    return a->Send(Context::Background(), {.ChatID = "u1", .ChatType = "dm", .Text = "好", .ReplyToMsgID = to});
  };
  for (size_t i = 0; i <= qqRepliesRemembered; ++i) ASSERT_TRUE(reply("m-" + std::to_string(i)).ok()) << i;
  const std::string recent = "m-" + std::to_string(qqRepliesRemembered);
  for (size_t i = 1; i < qqMaxPassiveReplyChunks; ++i) ASSERT_TRUE(reply(recent).ok()) << i;
  ASSERT_TRUE(reply("next").ok());  // one more message past the bound
  Result<SendResult> sixth = reply(recent);
  ASSERT_FALSE(sixth.ok());
  EXPECT_EQ(sixth.error().Text(), "qq: the platform allows no more replies to this message");
  // The oldest message was forgotten to make room: its count starts again.
  EXPECT_TRUE(reply("m-0").ok());
  ::unsetenv("VUSK_QQ_TEST_SECRET");
  log::SetLevel(log::Level::kInfo);
}

// A peer that takes the connection and never answers the TLS handshake: the dial gives up at its
// deadline, and at once when the caller's context ends.
TEST(Wss, AStalledPeerEndsTheDialAtItsDeadlineOrWithTheContext) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ws";
  Result<std::unique_ptr<WssConnection>> late = DialWss(Context::Background(), {.URL = url, .Deadline = std::chrono::milliseconds(200)});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "dial timed out after 200ms");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  Result<std::unique_ptr<WssConnection>> stopped = DialWss(ctx, {.URL = url, .Deadline = std::chrono::seconds(60)});
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Text(), "context canceled");
  close(fd);
}

}  // namespace
}  // namespace vusk::bot::qq

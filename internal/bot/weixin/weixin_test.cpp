// The WeChat adapter and its accounts against a stand-in iLink server on 127.0.0.1.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/json.h"
#include "internal/bot/weixin/adapter.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::bot::weixin {
namespace {

namespace fs = std::filesystem;
using vusk::testing::CapturedRequest;
using vusk::testing::EnvOverride;
using vusk::testing::HttpResponse;
using vusk::testing::HttpTestServer;
using vusk::testing::TempDir;
using namespace std::chrono_literals;

// Only the permission bits, without the file type, so that they compare directly with values such
// as 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Gives each test its own state folder and an unset token variable, so that neither real accounts
// nor the caller's environment can change a result. Tests that need a token override the variable
// again in their own scope.
class WeixinTest : public ::testing::Test {
 protected:
  // Has to be declared before state_, whose initialiser reads its path; members are built in this
  // order and destroyed in reverse.
  TempDir dir_;
  EnvOverride state_{"BRIMLOW_STATE_HOME", dir_.path().string()};
  EnvOverride token_{"WEIXIN_TEST_TOKEN", std::nullopt};
  fs::path Accounts() const { return dir_ / "weixin/accounts"; }
};

// Checks the pure functions without a server or a state folder, so it needs no fixture.
TEST(IlinkPieces, StringsTextsAndChats) {
  struct Case {
    const char* json;
    const char* want;
    bool ok;
  } cases[] = {{"null", "", true}, {"\"abc\"", "abc", true}, {"12345", "12345", true},
               {"true", "", false}, {"[1]", "", false}, {"{}", "", false}};
  // ASSERT on ok() comes first because the value is read only on success and the error text only
  // on failure.
  for (const Case& c : cases) {
    Result<std::string> got = ilinkString(Json::parse(c.json));
    ASSERT_EQ(got.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.json;
    } else {
      // The message quotes the offending JSON, so the expected text is built from the same dump.
      EXPECT_EQ(got.error().Text(), std::string("ilink string: expected string or number, got ") + Json::parse(c.json).dump());
    }
  }
  EXPECT_EQ(extractIlinkText(Json::parse(R"([{"type":1,"text_item":{"text":"a"}},{"type":2},{"type":1,"text_item":{"text":"b"}}])")),
            "a\nb");
  // The item has a text, but type 3 is not read as one, which shows that the type decides and not
  // the presence of text_item.
  EXPECT_EQ(extractIlinkText(Json::parse(R"([{"type":3,"text_item":{"text":"x"}}])")), "");

  // The rows follow the order of the tests in guessIlinkChat: room_id beats chat_room_id, an empty
  // room_id is passed over, and a foreign addressee makes a group only with msg_type 1. In the
  // last row the addressee is the account itself, so the chat is the sender's.
  struct Chat {
    const char* msg;
    const char* type;
    const char* id;
  } chats[] = {
      {R"({"room_id":"r1","chat_room_id":"c1","from_user_id":"u"})", "group", "r1"},
      {R"({"room_id":"","chat_room_id":"c1","from_user_id":"u"})", "group", "c1"},
      {R"({"to_user_id":"other","msg_type":1,"from_user_id":"u"})", "group", "other"},
      {R"({"to_user_id":"other","msg_type":2,"from_user_id":"u"})", "dm", "u"},
      {R"({"to_user_id":"bot","msg_type":1,"from_user_id":"u"})", "dm", "u"},
  };
  for (const Chat& c : chats) {
    ChatGuess g = guessIlinkChat(Json::parse(c.msg), "bot");
    EXPECT_EQ(g.ChatType, c.type) << c.msg;
    EXPECT_EQ(g.ChatID, c.id) << c.msg;
  }
  EXPECT_FALSE(randomWechatUIN().empty());
  EXPECT_EQ(joinURL("http://h//", "//p"), "http://h/p");
  // A host matches as a subdomain and its port is ignored, while a name that merely ends in the
  // same letters, as in the next line, does not.
  EXPECT_TRUE(allowedHost("a.weixin.qq.com:443", {"weixin.qq.com"}));
  EXPECT_FALSE(allowedHost("evilweixin.qq.com", {"weixin.qq.com"}));
}

TEST_F(WeixinTest, SavedAccountsAreFoundInNameOrderAndNeverTakeTokenFiles) {
  // The file holds a "token" key on purpose: were it taken for an account, the next check would
  // find one.
  dir_.Write("weixin/accounts/default.context-tokens.json", R"({"token":"nope"})");
  EXPECT_FALSE(HasSavedAccount(""));
  dir_.Write("weixin/accounts/a.json", R"({"token":"","base_url":"x"})");
  dir_.Write("weixin/accounts/b.json", R"({"token":"tb","base_url":"https://b"})");
  dir_.Write("weixin/accounts/c.json", R"({"token":"tc"})");
  // The first file by name, a.json, has an empty token and is passed over, so b.json is the answer
  // although c.json would serve too.
  Result<SavedAccount> any = loadAnySavedAccount();
  ASSERT_TRUE(any.ok()) << any.error().Text();
  EXPECT_EQ(any->Token, "tb");
  EXPECT_TRUE(HasSavedAccount(""));  // no "default", but another account
  // A named account has to exist itself; the others present do not stand in for it. The next line
  // shows that a file with an empty token does not count either.
  EXPECT_FALSE(HasSavedAccount("x"));
  EXPECT_FALSE(HasSavedAccount("a"));
  EXPECT_TRUE(HasSavedAccount("c"));
  // None of these may become a file name: each would leave the accounts folder or name the folder
  // itself.
  for (const char* bad : {"a/b", ".", "..", ""}) {
    EXPECT_EQ(savedAccountPath(bad), "") << bad;
  }
  // A link planted in the folder is not followed.
  dir_.Write("elsewhere.json", R"({"token":"stolen"})");
  // The target is a valid account file inside the test's folder, so only the link can be the
  // reason for the refusal.
  fs::create_symlink(dir_ / "elsewhere.json", Accounts() / "linked.json");
  EXPECT_FALSE(HasSavedAccount("linked"));
  // The slash leaves the id without a path, and saving fails before anything is written.
  Status st = saveAccount("bot/1", {"t", "b", "u", "s"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "vusk user config dir is unavailable");
}

// The state folder's parent exists but the folder itself does not, so saving has to create every
// level from "state" down.
TEST_F(WeixinTest, SavingCreatesAMissingSupportFolder) {
  EnvOverride fresh("BRIMLOW_STATE_HOME", (dir_ / "new/state").string());
  fs::create_directories(dir_ / "new");
  ASSERT_TRUE(saveAccount("b", {"t", "u", "", "s"}).ok());
  // The folder is open to its owner alone, and so is the file, because it holds a token.
  EXPECT_EQ(ModeOf(dir_ / "new/state/weixin/accounts"), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "new/state/weixin/accounts/b.json"), 0600u);
}

// Walks a login through two servers: the first answers "wait", "scaned" and then a redirect, and
// the second confirms. The session carries the new address from one PollLogin call to the next,
// which is why it is passed by pointer.
TEST_F(WeixinTest, QRLoginFollowsARedirectAndSavesBothAccountsPrivately) {
  HttpTestServer first, second;
  first.On("GET", "/ilink/bot/get_bot_qrcode", HttpResponse::Json(R"({"qrcode":"Q1","qrcode_img_content":"https://img/q"})"));
  // The second server's port is known only at run time, so it is spliced into the JSON, and the
  // closing quote and brace are added after it.
  first.OnSequence("GET", "/ilink/bot/get_qrcode_status",
                   {HttpResponse::Json(R"({"status":"wait"})"), HttpResponse::Json(R"({"status":"scaned"})"),
                    HttpResponse::Json(R"({"status":"scaned_but_redirect","redirect_host":"127.0.0.1:)" +
                                       std::to_string(second.Port()) + "\"}")});
  second.On("GET", "/ilink/bot/get_qrcode_status",
            HttpResponse::Json(R"({"status":"confirmed","ilink_bot_id":"bot-7","bot_token":"tok-7","ilink_user_id":"wx-user"})"));
  Endpoints ep{.Origin = first.Url(), .RedirectHosts = {"127.0.0.1"}};
  Result<LoginSession> s = StartLogin(Context::Background(), ep);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->QRCode, "Q1");
  EXPECT_EQ(s->QRCodeURL, "https://img/q");
  std::vector<std::string> statuses;
  std::optional<LoginResult> result;
  // Four polls are enough. The bound of six makes a login that never completes fail the test
  // instead of hanging it.
  for (int i = 0; i < 6 && !result; ++i) {
    PollOutcome p = PollLogin(Context::Background(), &*s, ep);
    ASSERT_TRUE(p.Err.ok()) << p.Err.error().Text();
    statuses.push_back(p.Status);
    result = p.Result;
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"wait", "scaned", "scaned_but_redirect", "confirmed"}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->AccountID, "bot-7");
  // No baseurl in the confirmation: the iLink origin is saved.
  EXPECT_EQ(result->BaseURL, first.Url());
  auto reqs = first.Requests();
  for (const CapturedRequest& r : reqs) {
    EXPECT_EQ(r.Header("iLink-App-Id"), "bot");
    EXPECT_EQ(r.Header("iLink-App-ClientVersion"), "131584");
    // No token exists before the login is confirmed, so these requests must not carry one.
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
  // One request only: the redirect is followed on the next poll, and that poll is answered with
  // the confirmation.
  EXPECT_EQ(second.RequestCount(), 1u);
  EXPECT_EQ(second.Requests()[0].query, "qrcode=Q1");
  // The login is stored under the bot's id and under "default", the name an adapter without an
  // account id looks up first.
  for (const char* name : {"bot-7.json", "default.json"}) {
    EXPECT_EQ(ModeOf(Accounts() / name), 0600u) << name;
    Json saved = Json::parse(dir_.Read(std::string("weixin/accounts/") + name));
    EXPECT_EQ(saved["token"], "tok-7");
    EXPECT_EQ(saved["user_id"], "wx-user");
    EXPECT_EQ(saved["base_url"], first.Url());
    EXPECT_EQ(saved["saved_at"].get<std::string>().size(), 20u);
  }
  EXPECT_EQ(ModeOf(Accounts()), 0700u);
  EXPECT_TRUE(HasSavedAccount("bot-7"));
}

// The four queued answers are used up by the four polls in order, so the checks below have to keep
// the same order.
TEST_F(WeixinTest, LoginErrorsAndARedirectToAForeignHost) {
  HttpTestServer srv;
  srv.OnSequence("GET", "/ilink/bot/get_qrcode_status",
                 {HttpResponse::Json(R"({"status":"scaned_but_redirect","redirect_host":"evil.example"})"),
                  HttpResponse::Json(R"({"status":"confirmed","bot_token":"t"})"), HttpResponse::Json(R"({"status":"expired"})"),
                  HttpResponse::Text(std::string(300, 'x'), 502)});
  Endpoints ep{.Origin = srv.Url(), .RedirectHosts = {"127.0.0.1"}};
  LoginSession s{"Q", "Q", "", srv.Url(), {}};
  PollOutcome p = PollLogin(Context::Background(), &s, ep);
  EXPECT_FALSE(p.Err.ok());
  // The refused redirect left the address alone, so the next polls still reach this server.
  EXPECT_EQ(s.BaseURL, srv.Url());
  p = PollLogin(Context::Background(), &s, ep);
  EXPECT_EQ(p.Status, "confirmed");
  // The status says confirmed, but the answer has a token and no bot id. The status is reported
  // all the same, together with the error.
  EXPECT_EQ(p.Err.error().Text(), "weixin qr confirmed but credential payload is incomplete");
  p = PollLogin(Context::Background(), &s, ep);
  EXPECT_EQ(p.Err.error().Text(), "weixin qr code expired; rerun login");
  p = PollLogin(Context::Background(), &s, ep);
  // The body has 300 characters and the error keeps the first 200, so a long error page does not
  // flood the log.
  EXPECT_EQ(p.Err.error().Text(), "HTTP 502: " + std::string(200, 'x'));
  EXPECT_EQ(PollLogin(Context::Background(), nullptr, ep).Err.error().Text(), "weixin login session is missing");
  // No answer is set for the QR code path, so the server replies with 404, and the error names the
  // step that failed.
  Result<LoginSession> none = StartLogin(Context::Background(), ep);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Text().starts_with("fetch qr code: HTTP 404")) << none.error().Text();
}

// The poll hands over a message with its context token; the reply carries it; a refusal with the
// token is sent once more without it, and the token file forgets the chat.
TEST_F(WeixinTest, RepliesCarryTheContextTokenAndARefusedTokenIsDropped) {
  HttpTestServer ilink;
  std::atomic<int> polls{0};
  ilink.On("POST", "/ilink/bot/getupdates", [&](const CapturedRequest&) -> vusk::testing::Reply {
    // Only the first poll brings messages. The second of them comes from bot-7, the account
    // itself, and must not be queued.
    if (polls++ == 0) {
      return HttpResponse::Json(R"({"ret":0,"errcode":0,"get_updates_buf":"cur-1","longpolling_timeout_ms":100,
        "msgs":[{"message_id":12345,"from_user_id":"wx-alice","to_user_id":"bot-7","context_token":"ctx-A",
                 "item_list":[{"type":1,"text_item":{"text":"你好"}}]},
                {"message_id":"m2","from_user_id":"bot-7","item_list":[{"type":1,"text_item":{"text":"self"}}]}]})");
    }
    // This answer names no cursor, so the adapter has to keep "cur-1" from the first poll; the
    // cursor check further down relies on it.
    return HttpResponse::Json(R"({"ret":0,"errcode":0})");
  });
  // Three answers for two Send calls: the first call takes one, and the second takes the refusal
  // and then the acceptance.
  ilink.OnSequence("POST", "/ilink/bot/sendmessage",
                   {HttpResponse::Json(R"({"ret":0,"errcode":0,"message_id":"out-1"})"),
                    HttpResponse::Json(R"({"ret":-14,"errcode":0,"errmsg":"context token expired"})"),
                    HttpResponse::Json(R"({"ret":0,"errcode":0,"message_id":99})")});
  EnvOverride tok("WEIXIN_TEST_TOKEN", "bot-secret");
  config::WeixinBotConfig cfg{.Enabled = true, .AccountID = "bot-7", .TokenEnv = "WEIXIN_TEST_TOKEN", .APIBase = ilink.Url()};
  // The waits are cut to milliseconds; with the default of 2 s before the first poll and 500 ms
  // after an empty one the test would crawl.
  auto wx = New(cfg, {.Pacing = {.FirstPoll = 0ms, .AfterFailure = 50ms, .AfterEmpty = 20ms}});
  ASSERT_TRUE(wx->Start(Context::Background()).ok());
  std::optional<InboundMessage> in = wx->Messages()->RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->ChatType, "dm");
  EXPECT_EQ(in->ChatID, "wx-alice");
  // The id was sent as the number 12345 and arrives as text.
  EXPECT_EQ(in->MessageID, "12345");
  EXPECT_EQ(in->Text, "你好");
  const fs::path tokens = Accounts() / "bot-7.context-tokens.json";
  // The file can be read without waiting, because the adapter stores the token before it queues
  // the message.
  EXPECT_EQ(Json::parse(dir_.Read("weixin/accounts/bot-7.context-tokens.json")), Json::parse(R"({"wx-alice":"ctx-A"})"));
  EXPECT_EQ(ModeOf(tokens), 0600u);
  EXPECT_EQ(ModeOf(Accounts()), 0700u);

  Result<SendResult> sent = wx->Send(Context::Background(), {.ChatID = "wx-alice", .Text = "好的。"});
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_EQ(sent->MessageID, "out-1");
  sent = wx->Send(Context::Background(), {.ChatID = "wx-alice", .Text = "再来"});
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  // The accepted repeat returned the number 99, so this also shows that the refusal in between did
  // not reach the caller.
  EXPECT_EQ(sent->MessageID, "99");
  std::vector<Json> bodies;
  for (const CapturedRequest& r : ilink.Requests()) {
    if (r.path != "/ilink/bot/sendmessage") continue;
    bodies.push_back(Json::parse(r.body));
    EXPECT_EQ(r.Header("Authorization"), "Bearer bot-secret");
    EXPECT_EQ(r.Header("AuthorizationType"), "ilink_bot_token");
    EXPECT_FALSE(r.Header("X-WECHAT-UIN").empty());
  }
  // One request for the first send and two for the second.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["msg"]["context_token"], "ctx-A");
  EXPECT_EQ(bodies[0]["msg"]["to_user_id"], "wx-alice");
  EXPECT_EQ(bodies[0]["msg"]["item_list"][0]["text_item"]["text"], "好的。");
  EXPECT_EQ(bodies[0]["base_info"]["channel_version"], "2.2.0");
  EXPECT_EQ(bodies[1]["msg"]["context_token"], "ctx-A");
  EXPECT_FALSE(bodies[2]["msg"].contains("context_token"));
  // The file stays, holding an empty object; forgetting the last chat does not delete it.
  EXPECT_EQ(Json::parse(dir_.Read("weixin/accounts/bot-7.context-tokens.json")), Json::object());

  // A later poll sends the cursor the server handed out.
  ASSERT_TRUE(ilink.WaitForRequests(ilink.RequestCount() + 1, 5s));
  bool cursor = false;
  for (const CapturedRequest& r : ilink.Requests()) {
    if (r.path == "/ilink/bot/getupdates" && Json::parse(r.body)["get_updates_buf"] == "cur-1") cursor = true;
  }
  EXPECT_TRUE(cursor);
  // A second refusal without a token is the error.
  ilink.On("POST", "/ilink/bot/sendmessage", HttpResponse::Json(R"({"ret":-1,"errcode":5,"errmsg":"no"})"));
  // The chat has no token left, so the refusal is final on the first pass.
  sent = wx->Send(Context::Background(), {.ChatID = "wx-alice", .Text = "x"});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Text(), "sendmessage error ret=-1 errcode=5: no");
  EXPECT_TRUE(wx->Stop().ok());
}

// Every sender brings a context token, strangers too: after 40 chats the table and its file
// keep the last 16 (the limit is 1024 unless told), the newest among them.
TEST_F(WeixinTest, TheContextTokenFileKeepsTheChatsHeardFromLast) {
  HttpTestServer ilink;
  std::atomic<int> polls{0};
  ilink.On("POST", "/ilink/bot/getupdates", [&](const CapturedRequest&) -> vusk::testing::Reply {
    // All 40 chats come in a single answer, each with its own sender, id and token; the later
    // polls are empty.
    if (polls++ > 0) return HttpResponse::Json(R"({"ret":0})");
    Json msgs = Json::array();
    for (int i = 0; i < 40; ++i) {
      msgs.push_back({{"message_id", i}, {"from_user_id", "wx-" + std::to_string(i)}, {"to_user_id", "bot-7"},
                      {"context_token", "ctx-" + std::to_string(i)},
                      {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", "hi"}}}}})}});
    }
    return HttpResponse::Json(Json{{"ret", 0}, {"msgs", msgs}}.dump());
  });
  EnvOverride tok("WEIXIN_TEST_TOKEN", "bot-secret");
  config::WeixinBotConfig cfg{.Enabled = true, .AccountID = "bot-7", .TokenEnv = "WEIXIN_TEST_TOKEN", .APIBase = ilink.Url()};
  // The seventeenth chat pushes out wx-0, the eighteenth wx-1 and so on, which leaves wx-24 to
  // wx-39 after the fortieth.
  auto wx = New(cfg, {.Pacing = {.FirstPoll = 0ms, .AfterFailure = 50ms, .AfterEmpty = 20ms}, .MaxContextTokens = 16});
  ASSERT_TRUE(wx->Start(Context::Background()).ok());
  // Every message has to be taken out, as the adapter waits when the channel is full. Each token
  // is saved before its message is queued, so after the fortieth the file is final.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(wx->Messages()->RecvFor(std::chrono::seconds(30))) << i;
  const Json table = Json::parse(dir_.Read("weixin/accounts/bot-7.context-tokens.json"));
  EXPECT_EQ(table.size(), 16u);
  EXPECT_EQ(table["wx-39"], "ctx-39");
  EXPECT_FALSE(table.contains("wx-0"));
  EXPECT_TRUE(wx->Stop().ok());
}

// The connection test's one-shot send reads no token file and does not retry a refusal.
TEST_F(WeixinTest, SendTextIsOneRequest) {
  // A token for the very chat written to below. Were the file read, the request would carry
  // "ctx-old", be refused and be sent again.
  dir_.Write("weixin/accounts/bot-7.context-tokens.json", R"({"wx-alice":"ctx-old"})");
  HttpTestServer ilink;
  ilink.On("POST", "/ilink/bot/sendmessage", HttpResponse::Json(R"({"ret":-14,"errcode":0,"errmsg":"expired"})"));
  EnvOverride tok("WEIXIN_TEST_TOKEN", "bot-secret");
  Result<SendResult> sent = SendText(Context::Background(), {.AccountID = "bot-7", .TokenEnv = "WEIXIN_TEST_TOKEN", .APIBase = ilink.Url()},
                                     "wx-alice", "测试");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Text(), "sendmessage error ret=-14 errcode=0: expired");
  ASSERT_EQ(ilink.RequestCount(), 1u);
  EXPECT_FALSE(Json::parse(ilink.Requests()[0].body)["msg"].contains("context_token"));
  // The refusal must not rewrite the file either, so a connection test leaves a running bot's
  // tokens as they were.
  EXPECT_EQ(Json::parse(dir_.Read("weixin/accounts/bot-7.context-tokens.json")), Json::parse(R"({"wx-alice":"ctx-old"})"));
}

TEST_F(WeixinTest, TokenResolutionAndStartWithoutOne) {
  dir_.Write("weixin/accounts/other.json", R"({"token":"t-other","base_url":"https://o///"})");
  // With an account id that has no saved account, no other account is taken.
  auto wx = New({.AccountID = "x", .TokenEnv = "WEIXIN_TEST_TOKEN"});
  Status st = wx->Start(Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "WEIXIN_TEST_TOKEN not set and no saved weixin account is available");
  // A name made of blanks counts as none, so the error speaks of the configuration and not of a
  // variable.
  auto nameless = New({.AccountID = "x", .TokenEnv = " "});
  EXPECT_EQ(nameless->Start(Context::Background()).error().Text(),
            "weixin token is not configured and no saved weixin account is available");
  // Without an account id, any saved account serves, at its own address without trailing slashes.
  HttpTestServer never;
  // The first poll is an hour away, so the server is never asked. Stop has to cut that sleep
  // short, or the destructor's join would hold the test for the hour.
  auto any = New({.AccountID = "", .TokenEnv = "WEIXIN_TEST_TOKEN"},
                 {.Endpoints = Endpoints{.Origin = never.Url()}, .Pacing = {.FirstPoll = 1h}});
  // The variable is unset and no "default" account exists, so Start can succeed only through
  // other.json.
  EXPECT_TRUE(any->Start(Context::Background()).ok());
  EXPECT_TRUE(any->Stop().ok());
}

}  // namespace
}  // namespace vusk::bot::weixin

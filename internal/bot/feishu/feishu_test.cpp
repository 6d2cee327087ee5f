// The Feishu/Lark adapter: its webhook on 127.0.0.1 reached with curl, its sends against a
// stand-in open platform, and the rules of what it lets in.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <chrono>
#include <thread>

#include "internal/base/json.h"
#include "internal/bot/feishu/adapter.h"
#include "internal/bot/feishu/adapter_impl.h"
#include "internal/bot/feishu/frame.h"
#include "internal/bot/feishu/webhook_crypto.h"
#include "tests/support/spawn.h"
#include "tests/support/http_test_server.h"
#include "tests/support/node_peer.h"
#include "tests/support/tmux.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::bot::feishu {
namespace {

using vusk::testing::CapturedRequest;
using vusk::testing::EnvOverride;
using vusk::testing::FreePort;
using vusk::testing::HttpResponse;
using vusk::testing::HttpTestServer;
using vusk::testing::ListenPortShareable;
using namespace std::chrono_literals;

// Builds a webhook message envelope as a JSON string. The message id is derived from the event id,
// so event "e2" yields message "om_e2" and a test can tell from a received message which event
// produced it. The sender is fixed to ou_alice.
std::string MessageEvent(const std::string& id, const std::string& chat_type, bool mention, const std::string& token = "vt-1",
                         const std::string& msg_type = "text") {
  // The content is JSON held inside a string, as the adapter has to parse it a second time. Its
  // text names @_user_1 whether or not `mention` is set, so the mentions array alone makes the
  // difference between a mentioned and an unmentioned bot.
  Json e = {{"schema", "2.0"},
            {"header", {{"event_id", id}, {"event_type", "im.message.receive_v1"}, {"token", token}}},
            {"event",
             {{"sender", {{"sender_id", {{"open_id", "ou_alice"}, {"union_id", "on_alice"}}}}},
              {"message",
               {{"message_id", "om_" + id}, {"chat_id", "oc_chat"}, {"chat_type", chat_type}, {"message_type", msg_type},
                {"content", R"({"text":"@_user_1 你好"})"}, {"mentions", mention ? Json::array({{{"key", "@_user_1"}}}) : Json::array()}}}}}};
  return e.dump();
}

// Builds a card press. The presser (`operator_id`) and the button's `value`, which may name the
// owner in user_id, are separate arguments so that a test can make them agree or differ. The
// message and chat ids are fixed to om_card and oc_chat.
std::string CardEvent(const std::string& id, const std::string& operator_id, const Json& value, const std::string& token = "vt-1") {
  Json e = {{"schema", "2.0"},
            {"header", {{"event_id", id}, {"event_type", "card.action.trigger"}, {"token", token}}},
            {"event",
             {{"operator", {{"open_id", operator_id}}},
              {"context", {{"open_message_id", "om_card"}, {"open_chat_id", "oc_chat"}}},
              {"action", {{"value", value}}}}}};
  return e.dump();
}

TEST(FeishuInbound, MentionsDuplicatesAndChatKinds) {
  struct Case {
    std::string chat_type;
    bool mention, require, queued;
    // Compared when the message is queued; dropped cases leave it empty.
    std::string want_type;
  } cases[] = {{"group", false, true, false, ""},      {"group", true, true, true, "group"},
               {"group", false, false, true, "group"}, {"topic_group", false, true, false, ""},
               {"p2p", false, true, true, "dm"},       {"whatever", false, true, true, "dm"}};
  int n = 0;
  for (const Case& c : cases) {
    // A fresh Inbound for each case gives it its own mention rule and an empty set of seen ids, so
    // no case can be dropped as a duplicate of an earlier one.
    Inbound in(c.require);
    std::optional<InboundMessage> m = in.webhookMessage(Json::parse(MessageEvent("e" + std::to_string(n++), c.chat_type, c.mention)));
    ASSERT_EQ(m.has_value(), c.queued) << c.chat_type << c.mention << c.require;
    if (m) {
      EXPECT_EQ(m->ChatType, c.want_type);
      EXPECT_EQ(m->UserID, "ou_alice");
      EXPECT_EQ(m->Text, "@_user_1 你好");  // mention placeholders stay
      // The n++ above has already moved the counter on, hence n - 1: the second case is sent as
      // "e1", n becomes 2, and the message id must be "om_e1".
      EXPECT_EQ(m->MessageID, "om_e" + std::to_string(n - 1));
    }
  }
  Inbound in(true);
  // A private chat needs no mention, so the message type "post" is the one reason left for
  // dropping this event.
  EXPECT_FALSE(in.webhookMessage(Json::parse(MessageEvent("p", "p2p", false, "vt-1", "post"))));
  EXPECT_TRUE(in.webhookMessage(Json::parse(MessageEvent("d1", "p2p", false))));
  EXPECT_FALSE(in.webhookMessage(Json::parse(MessageEvent("d1", "p2p", false))));
  // Past ten thousand ids the set restarts from the newest, so an old id counts as new again.
  for (int i = 0; i < 10001; ++i) in.markSeen("x" + std::to_string(i));
  // The 10001 ids exceed kSeenLimit (10000), so d1, marked before them, has been pushed out. The
  // call answers false for "not seen before" and also records the id again.
  EXPECT_FALSE(in.markSeen("d1"));
  // Asked twice on purpose: if the first call recorded the empty id, the second would answer true,
  // and events that carry no id would be dropped as repeats of one another.
  EXPECT_FALSE(in.markSeen(""));
  EXPECT_FALSE(in.markSeen(""));

  // The event stream's record: trimmed ids, the first of open, union and user id, the thread.
  Json stream = {{"sender", {{"sender_id", {{"open_id", " "}, {"union_id", " on_b "}}}}},
                 {"message", {{"message_id", " om_s "}, {"chat_id", " oc_s "}, {"thread_id", " t1 "}, {"chat_type", "p2p"},
                              {"message_type", " text "}, {"content", R"( {"text":"hi"} )"}}}};
  // The event id is a separate argument because the stream record holds just the inner event,
  // without the header. The open_id is blank once trimmed, so the choice falls to union_id " on_b
  // ", giving "on_b"; the type " text " has to be trimmed as well to count as text.
  std::optional<InboundMessage> s = in.streamMessage(stream, "ev-s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UserID, "on_b");
  EXPECT_EQ(s->ChatID, "oc_s");
  EXPECT_EQ(s->ThreadID, "t1");
  EXPECT_FALSE(in.streamMessage(stream, "ev-s"));
}

// Covers the nested result of cardAction: an empty outer optional means the press is refused, a
// filled outer with an empty inner means an accepted repeat, and both filled means a new message.
TEST(FeishuInbound, CardActionsCountOnlyFromTheMemberWhoseCallIsPending) {
  Inbound in(true);
  auto act = [&](const std::string& id, const std::string& op, const Json& value) { return in.cardAction(CardEvent(id, op, value)); };
  auto ok = act("c1", "ou_owner", {{"command", "/approve a1"}, {"chat_type", "p2p"}, {"user_id", "ou_owner"}});
  ASSERT_TRUE(ok && *ok);
  // The chat_type in a button's value is read differently from the one in a message event: "p2p"
  // gives "group" here, whereas "dm" stays "dm" in the c3 case below. A card that is meant to
  // answer in a private chat must therefore carry "dm".
  EXPECT_EQ((*ok)->ChatType, "group");
  EXPECT_EQ((*ok)->UserID, "ou_owner");
  EXPECT_EQ((*ok)->OperatorID, "ou_owner");
  EXPECT_EQ((*ok)->Text, "/approve a1");
  EXPECT_EQ((*ok)->MessageID, "om_card");
  // The same press again: accepted, nothing new.
  auto again = act("c1", "ou_owner", {{"command", "/approve a1"}, {"user_id", "ou_owner"}});
  // A repeat has to count as accepted, otherwise a redelivered press would show the member a
  // refusal for something that had already gone through.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Another member pressing the owner's button: not accepted.
  EXPECT_FALSE(act("c2", "ou_other", {{"command", "/approve a1"}, {"user_id", "ou_owner"}}));
  // Without a user id the operator is the user; a value that is no string spoils the body.
  auto own = act("c3", "ou_x", {{"command", "/deny a1"}, {"chat_type", "dm"}});
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->UserID, "ou_x");
  EXPECT_EQ((*own)->ChatType, "dm");
  // The number in "n" refuses the whole body although the command itself is valid.
  EXPECT_FALSE(act("c4", "ou_x", {{"command", "/deny a1"}, {"n", 1}}));
  // A value without a command has nothing to pass on as message text, so the press is refused.
  EXPECT_FALSE(act("c5", "ou_x", {{"chat_type", "dm"}}));
  // The operator as card callbacks name them, every kind of id: the open_id is compared.
  Json full = Json::parse(CardEvent("c6", "ou_owner", {{"command", "/approve a2"}, {"user_id", "ou_owner"}}));
  // The other ids differ from the user_id in the button's value ("u_owner" against "ou_owner"), so
  // comparing anything but the open_id would refuse the rightful owner.
  full["event"]["operator"] = {{"open_id", "ou_owner"}, {"union_id", "on_owner"}, {"user_id", "u_owner"}, {"tenant_key", "tk"}};
  auto whole = in.cardAction(full.dump());
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->OperatorID, "ou_owner");
  EXPECT_EQ((*whole)->UserID, "ou_owner");
}

// Seen event ids outlive a restart through their file, bounded, and one given back is new.
TEST(FeishuInbound, SeenEventsOutliveARestart) {
  vusk::testing::TempDir dir;
  const std::string path = (dir / "seen.txt").string();
  {
    // A limit of 3 lets a handful of ids overflow the set. The enclosing block destroys this
    // object before the next one loads the same file, which plays the part of a restart.
    SeenEvents seen(3);
    seen.Persist(path);
    EXPECT_FALSE(seen.Mark("e1"));
    EXPECT_FALSE(seen.Mark("e2"));
    EXPECT_TRUE(seen.Mark("e1"));
    // The adapter gives an id back when its event could not be queued; if the id stayed marked,
    // the platform's next delivery would be dropped as a repeat.
    seen.Forget("e2");
    for (const char* id : {"e3", "e4", "e5", "e6", "e7"}) EXPECT_FALSE(seen.Mark(id));
  }
  SeenEvents again(3);
  again.Persist(path);
  // With a limit of 3, the newest three of e1 to e7 survive the reload. Mark answers true for them
  // and so adds nothing new.
  for (const char* id : {"e5", "e6", "e7"}) EXPECT_TRUE(again.Mark(id)) << id;
  EXPECT_FALSE(again.Mark("e2"));
  EXPECT_FALSE(again.Mark("e1"));  // the oldest fell out of the bound
  std::ifstream file(path);
  const std::string lines((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Seven new ids were marked before the restart and two after it, so a file that merely gained a
  // line for each new id would hold at least nine. The bound of eight shows that old lines are
  // cleared away.
  EXPECT_LE(std::count(lines.begin(), lines.end(), '\n'), 8) << lines;
}

TEST(FeishuSend, PostsCardsAndErrorTexts) {
  // The input breaks its line with \r\n, and the expected post has no trace of the \r. Each line
  // becomes one inner array, and the name between the at tags moves to user_name.
  Json post = *markdownToPost("看 [文档](https://d.example/x) 吧\r\n<at user_id=\"ou_1\">张三</at> 好");
  EXPECT_EQ(post, Json::parse(R"({"zh_cn":{"content":[
      [{"tag":"text","text":"看 "},{"tag":"a","text":"文档","href":"https://d.example/x"},{"tag":"text","text":" 吧"}],
      [{"tag":"at","user_id":"ou_1","user_name":"张三"},{"tag":"text","text":" 好"}]]}})"));
  // The third member of an element carries extra JSON whose known keys are placed beside the tag:
  // "actions" and "text" come through, while "layout" is left out of the expected card. Json is an
  // ordered_json, so the comparison also depends on the order of the keys.
  InteractiveCard card{"需要批准",
                       {{"markdown", "**bash**", {}},
                        {"action", "", Json{{"actions", Json::array({{{"tag", "button"}}})}, {"layout", "flow"}}},
                        {"div", "", Json{{"text", "t"}}}}};
  EXPECT_EQ(cardJSON(card), Json::parse(R"({"header":{"title":{"tag":"plain_text","content":"需要批准"}},"elements":[
      {"tag":"markdown","content":"**bash**"},{"tag":"action","actions":[{"tag":"button"}]},{"tag":"div","text":"t"}]})"));
  // A card without elements must still yield an empty array and not null.
  EXPECT_EQ(cardJSON({"h", {}})["elements"], Json::array());
  EXPECT_EQ(feishuCodeError(230002, " bot not in chat "), "bot not in chat (code 230002)");
  // An empty platform message is replaced by "unknown error", so the code never stands without
  // words in front of it.
  EXPECT_EQ(feishuCodeError(5, ""), "unknown error (code 5)");
  EXPECT_EQ(feishuDomain(" LARK "), "lark");
  EXPECT_EQ(feishuDomain(""), "feishu");
}

// Stands in for the open platform. GoogleTest builds a new fixture for each test, so the HTTP stub
// with its request log, the webhook port and the temporary directory are not shared between tests.
class FeishuPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lifetime of 7200 seconds outlasts a test, so one fetched token serves all sends of an
    // adapter; the request count in the send test relies on this.
    api_.On("POST", "/open-apis/auth/v3/tenant_access_token/internal",
            HttpResponse::Json(R"({"code":0,"msg":"ok","tenant_access_token":"t-abc","expire":7200})"));
    // The blanks around the id are deliberate: the send test expects "om_new", so the adapter has
    // to trim what the platform returns.
    api_.On("POST", "/open-apis/im/v1/messages", HttpResponse::Json(R"({"code":0,"data":{"message_id":" om_new "}})"));
    // Replies and reactions share this prefix and are told apart by the end of the path. A reply
    // gets its own id, om_reply, so a test can see from the result whether a message was created
    // or sent as a reply.
    api_.OnPrefix("POST", "/open-apis/im/v1/messages/", [](const CapturedRequest& r) -> vusk::testing::Reply {
      if (r.path.ends_with("/reactions")) return HttpResponse::Json(R"({"code":0,"data":{}})");
      return HttpResponse::Json(R"({"code":0,"data":{"message_id":"om_reply"}})");
    });
  }
  config::FeishuBotConfig Config(const std::string& mode = "webhook") {
    // The app secret and the verification token are given as names of environment variables, which
    // the fixture's overrides fill. The configuration's own VerificationToken stays unset, so the
    // token is looked up by its variable.
    return {.Enabled = true, .Domain = "feishu", .AppID = "cli_1", .AppSecretEnv = "FEISHU_TEST_SECRET",
            .Mode = mode, .WebhookPort = port_, .RequireMention = true, .VerificationTokenEnv = "FEISHU_TEST_VT"};
  }
  // The stand-in event-stream socket, and the endpoint answer that names it (a ping a second).
  void StartEventStream(vusk::testing::NodePeer& ws) {
    // The peer has to be started first, because its port goes into the endpoint answer below. The
    // URL's service_id=7 must come back in the adapter's ping frames, and the one-second ping
    // interval keeps the silence limit short.
    ASSERT_NO_FATAL_FAILURE(ws.Start(VUSK_NPM_DIR, STREAM_FAKE_SCRIPT));
    api_.On("POST", "/callback/ws/endpoint",
            HttpResponse::Json(R"({"code":0,"data":{"URL":"ws://127.0.0.1:)" + std::to_string(ws.Port()) +
                               R"(/ws?device_id=d1&service_id=7","ClientConfig":{"PingInterval":1}}})"));
  }
  // Both origins lead to the same stub, but Lark's has the prefix /lark, so the request path shows
  // which domain the adapter chose.
  Options Opts() { return {.Endpoints = Endpoints{.FeishuOpen = api_.Url(), .LarkOpen = api_.Url() + "/lark", .WebhookHost = "127.0.0.1"}}; }
  // curl's status line and body for a POST of `body` to the webhook.
  std::string Curl(const std::string& body, const std::string& extra_headers = "") {
    // The body travels through a file and --data-binary, so neither the shell nor curl alters its
    // quotes or newlines; a signature is computed over these exact bytes. The status follows the
    // body after a blank, so an empty answer with status 200 reads " 200".
    const std::string file = dir_.Write("body.json", body).string();
    return vusk::testing::ShellOutput("curl -s -w ' %{http_code}' -X POST -H 'Content-Type: application/json' " + extra_headers +
                                      " --data-binary @" + file + " http://127.0.0.1:" + std::to_string(port_) + "/feishu/event");
  }
  // The webhook's answer to an empty event once it listens (up to 60 s), else "".
  std::string WaitForWebhook() {
    std::string got;
    const bool listening = vusk::testing::WaitUntil([&] {
      got = Curl("{}");
      // An empty event has no token and is refused with 403, so this status proves that the server
      // is up and already checking. While nothing listens, curl reports 000 and the wait goes on.
      return got.ends_with(" 403");
    }, 60s, 20ms);
    return listening ? got : "";
  }

  vusk::testing::TempDir dir_;
  HttpTestServer api_;
  // Picked when the fixture is built, before Config and Curl use it, so adapter and client agree
  // on the port.
  int port_ = FreePort();
  // Stays in force as long as the fixture. A test that needs the variable unset or changed lays a
  // local override on top of it.
  EnvOverride secret_{"FEISHU_TEST_SECRET", "s3cret"};
  EnvOverride vt_{"FEISHU_TEST_VT", "vt-1"};
};

TEST_F(FeishuPlatform, WebhookVerifiesChallengesRefusesForeignTokensAndQueuesOnce) {
  auto fs = New(Config(), Opts());
  ASSERT_TRUE(fs->Start(Context::Background()).ok());
  ASSERT_NE(WaitForWebhook(), "");
  EXPECT_FALSE(ListenPortShareable(port_));  // a second server on the port fails instead of taking half its events
  // The raw answer is compared, including the newline that ends the challenge JSON before curl's
  // status.
  EXPECT_EQ(Curl(R"({"type":"url_verification","token":"vt-1","challenge":"ch-9"})"), "{\"challenge\":\"ch-9\"}\n 200");
  EXPECT_EQ(Curl(R"({"type":"url_verification","token":"vt-2","challenge":"ch-9"})"), "forbidden 403");
  EXPECT_EQ(Curl("not json"), "bad request 400");
  // "vt-11" begins with the right token "vt-1", so a comparison that stopped at the shorter length
  // would let it through.
  EXPECT_EQ(Curl(MessageEvent("e1", "p2p", false, "vt-11")), "forbidden 403");
  // A dropped message still answers 200: it was received, and there is nothing to gain from having
  // it delivered again.
  EXPECT_EQ(Curl(MessageEvent("e1", "group", false)), " 200");  // no mention: dropped
  EXPECT_EQ(Curl(MessageEvent("e2", "group", true)), " 200");
  EXPECT_EQ(Curl(MessageEvent("e2", "group", true)), " 200");  // redelivered
  // A press answers with a toast, a refused one with the warning.
  EXPECT_EQ(Curl(CardEvent("c1", "ou_other", {{"command", "/approve a"}, {"user_id", "ou_owner"}})),
            R"({"toast":{"type":"warning","content":"操作无效或已过期"}} 200)");
  EXPECT_EQ(Curl(CardEvent("c2", "ou_owner", {{"command", "/approve a"}, {"user_id", "ou_owner"}})),
            R"({"toast":{"type":"success","content":"操作已提交"}} 200)");
  // The queue keeps the order of arrival: message e2 first, then press c2. The event without a
  // mention, the repeated e2 and the refused press must have left nothing, which the TryRecv below
  // confirms. No wait is needed there, as the requests have all been answered.
  std::optional<InboundMessage> m = fs->Messages()->RecvFor(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MessageID, "om_e2");
  EXPECT_EQ(m->ChatType, "group");
  m = fs->Messages()->RecvFor(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Text, "/approve a");
  EXPECT_EQ(m->OperatorID, "ou_owner");
  EXPECT_FALSE(fs->Messages()->TryRecv());
  EXPECT_TRUE(fs->Stop().ok());
}

TEST_F(FeishuPlatform, ATokenInTheUserFileIsUsedWhereItStands) {
  // Unsets the variable that Config still names, so a token can come from the configuration alone.
  EnvOverride none("FEISHU_TEST_VT", std::nullopt);
  config::FeishuBotConfig cfg = Config();
  EXPECT_EQ(New(cfg, Opts())->Start(Context::Background()).error().Text(), kNoTokenError);
  // Blanks alone count as no token, so Start refuses just as it does for an empty one.
  cfg.VerificationToken = "   ";
  EXPECT_EQ(New(cfg, Opts())->Start(Context::Background()).error().Text(), kNoTokenError);
  cfg.VerificationToken = " legacy ";  // compared untrimmed
  auto fs = New(cfg, Opts());
  ASSERT_TRUE(fs->Start(Context::Background()).ok());
  ASSERT_NE(WaitForWebhook(), "");
  // Blanks matter in the comparison although they do not count as a token by themselves: "legacy"
  // fails against " legacy ", and the exact text with its blanks passes.
  EXPECT_EQ(Curl(R"({"type":"url_verification","token":"legacy","challenge":"c"})"), "forbidden 403");
  EXPECT_EQ(Curl(R"({"type":"url_verification","token":" legacy ","challenge":"c"})"), "{\"challenge\":\"c\"}\n 200");
  // Webhook mode needs no app secret to receive; sending then says what is missing.
  EnvOverride no_secret("FEISHU_TEST_SECRET", std::nullopt);
  Result<SendResult> sent = fs->Send(Context::Background(), {.ChatID = "oc_1", .Text = "x"});
  ASSERT_FALSE(sent.ok());
  // The error names the variable to set and not its content.
  EXPECT_EQ(sent.error().Text(), "feishu app_id or FEISHU_TEST_SECRET is not configured");
  // The event stream refuses to start without the secret.
  EXPECT_EQ(New(Config("websocket"), Opts())->Start(Context::Background()).error().Text(),
            "feishu app_id or FEISHU_TEST_SECRET is not configured");
}

// openssl(1) seals the way the platform documents: key SHA-256(encrypt key), a random IV in
// front, AES-256-CBC with PKCS#7 padding, all in base64.
TEST(FeishuEncryption, OpensWhatOpensslSealsAndRefusesTheRest) {
  vusk::testing::TempDir dir;
  const std::string plain = R"({"type":"url_verification","token":"vt-1","challenge":"加密-ch"})";
  dir.Write("plain.json", plain);
  // The IV is the 16 characters 0123456789abcdef, given to openssl as their hex codes (30 31 ...
  // 66) and written in front of the ciphertext. printf %s adds no newline, which would change the
  // key's hash, and -w0 keeps the base64 on one line.
  const std::string sealed = vusk::testing::ShellOutput(
      "cd " + dir.path().string() + " && key=$(printf %s 'ek-秘钥' | sha256sum | cut -c1-64) && "
      "{ printf %s 0123456789abcdef; "
      "openssl enc -aes-256-cbc -K $key -iv 30313233343536373839616263646566 -in plain.json; } | base64 -w0");
  Result<std::string> opened = DecryptEvent("ek-秘钥", sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().Text() << " " << sealed;
  EXPECT_EQ(*opened, plain);
  // With a fixed IV the encryption is deterministic, so the adapter's output can be compared with
  // openssl's character by character.
  EXPECT_EQ(EncryptEvent("ek-秘钥", "0123456789abcdef", plain), sealed);
  // This IV has 8 bytes where AES-CBC needs 16; EncryptEvent reports that with an empty string.
  EXPECT_EQ(EncryptEvent("ek-秘钥", "short iv", plain), "");

  // CBC has no integrity check of its own, so a wrong key typically shows as broken padding; key,
  // IV and text are fixed, which makes that outcome the same in each run. In the last case, 24
  // base64 characters decode to 18 bytes: the 16-byte IV and 2 bytes, too few for a cipher block.
  struct Case {
    std::string key, text, want;
  } cases[] = {
      {"other key", sealed, "feishu event: cannot decrypt (wrong encrypt key?)"},
      {"ek-秘钥", "not base64!", "feishu event: encrypt is not base64"},
      {"ek-秘钥", "", "feishu event: encrypt has a bad length"},
      {"ek-秘钥", sealed.substr(0, 24), "feishu event: encrypt has a bad length"},  // the IV and half a block
  };
  for (const Case& c : cases) {
    Result<std::string> got = DecryptEvent(c.key, c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
  // The signature is SHA-256 over timestamp, nonce, key and the body as sent.
  dir.Write("signed", "1700000000nonce-1ek-秘钥{\"encrypt\":\"x\"}");
  // The parts are joined without separators, as in the file written above. The added newline
  // matches the one that ends the shell pipeline's output.
  EXPECT_EQ(EventSignature("1700000000", "nonce-1", "ek-秘钥", R"({"encrypt":"x"})") + "\n",
            vusk::testing::ShellOutput("sha256sum " + (dir.path() / "signed").string() + " | cut -c1-64"));
}

TEST_F(FeishuPlatform, WithAnEncryptKeyEventsAreOpenedAndMustBeSigned) {
  EnvOverride key("FEISHU_TEST_EK", "ek-1");
  config::FeishuBotConfig cfg = Config();
  cfg.EncryptKeyEnv = "FEISHU_TEST_EK";
  auto fs = New(cfg, Opts());
  ASSERT_TRUE(fs->Start(Context::Background()).ok());
  ASSERT_NE(WaitForWebhook(), "");
  const std::string iv = "0123456789abcdef";
  // Wraps a text as the platform does with an Encrypt Key set: the whole event becomes one string
  // under "encrypt".
  auto sealed = [&](const std::string& text) { return Json{{"encrypt", EncryptEvent("ek-1", iv, text)}}.dump(); };
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The timestamp goes into both the header and the hash, so an `offset` gives a signature that is
  // correct but dated wrongly. That leaves the age of the request as the sole ground for refusing
  // it. The `key` parameter hides the environment override of the same name.
  auto signature = [&](const std::string& body, const std::string& key = "ek-1", int64_t offset = 0) {
    const std::string at = std::to_string(now + offset);
    return "-H 'X-Lark-Request-Timestamp: " + at + "' -H 'X-Lark-Request-Nonce: n1' -H 'X-Lark-Signature: " +
           EventSignature(at, "n1", key, body) + "'";
  };
  // The address check comes sealed and unsigned.
  EXPECT_EQ(Curl(sealed(R"({"type":"url_verification","token":"vt-1","challenge":"c1"})")), "{\"challenge\":\"c1\"}\n 200");
  // Opening the body does not replace the token check: the text was sealed with the right key but
  // carries the wrong token.
  EXPECT_EQ(Curl(sealed(R"({"type":"url_verification","token":"vt-2","challenge":"c1"})")), "forbidden 403");
  // An address check comes unsigned and is recognisable only once opened, so decryption comes
  // before the demand for a signature. A body that cannot be opened therefore answers 400 and not
  // 403.
  EXPECT_EQ(Curl(Json{{"encrypt", EncryptEvent("ek-2", iv, "{}")}}.dump()), "bad request 400");

  // The same sealed body is sent in all tries below. The refused ones must not mark event s1 as
  // seen, or the correctly signed delivery at the end would be dropped as a repeat.
  const std::string first = sealed(MessageEvent("s1", "p2p", false));
  EXPECT_EQ(Curl(first), "forbidden 403");                                    // unsigned
  EXPECT_EQ(Curl(first, signature(first, "ek-2")), "forbidden 403");          // signed with another key
  EXPECT_EQ(Curl(first, signature(sealed(MessageEvent("s9", "p2p", false)))), "forbidden 403");  // another body's
  const std::string plain = MessageEvent("s2", "p2p", false);
  EXPECT_EQ(Curl(plain), "forbidden 403");  // a plain event needs the signature too
  // Signed, but recorded an hour ago (or dated ahead): a replay is refused.
  EXPECT_EQ(Curl(first, signature(first, "ek-1", -3600)), "forbidden 403");
  EXPECT_EQ(Curl(first, signature(first, "ek-1", 3600)), "forbidden 403");
  EXPECT_EQ(Curl(first, signature(first)), " 200");
  EXPECT_EQ(Curl(plain, signature(plain)), " 200");
  for (const char* want : {"om_s1", "om_s2"}) {
    std::optional<InboundMessage> m = fs->Messages()->RecvFor(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->MessageID, want);
  }
  EXPECT_FALSE(fs->Messages()->TryRecv());
  // The second adapter uses the same port, so the first one has to release it here; otherwise the
  // next Start would fail.
  EXPECT_TRUE(fs->Stop().ok());

  // Without a key an encrypted body is refused unread.
  EnvOverride none("FEISHU_TEST_EK", std::nullopt);
  auto keyless = New(cfg, Opts());
  ASSERT_TRUE(keyless->Start(Context::Background()).ok());
  ASSERT_NE(WaitForWebhook(), "");
  // The token inside is the right one, but without a key the adapter cannot get at it, so the
  // request is refused as unauthenticated.
  EXPECT_EQ(Curl(sealed(R"({"type":"url_verification","token":"vt-1","challenge":"c1"})")), "forbidden 403");
  EXPECT_TRUE(keyless->Stop().ok());
}

TEST_F(FeishuPlatform, SendsRepliesCardsAndTheReaction) {
  // The adapter is never started here: sending depends on the configuration and the HTTP client,
  // not on the receiving side.
  auto fs = New(Config(), Opts());
  Result<SendResult> sent = fs->Send(Context::Background(), {.ChatID = " oc_1 ", .Text = "第一行\n第二行"});
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_EQ(sent->MessageID, "om_new");
  // A reply is addressed by the message it answers, so an empty chat id is allowed. Text and card
  // are both given, and the card wins: the request below has the type "interactive".
  sent = fs->Send(Context::Background(), {.ChatID = "", .Text = "t", .ReplyToMsgID = "om_in",
                                          .Card = InteractiveCard{"h", {}}});
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_EQ(sent->MessageID, "om_reply");
  // New returns the general Adapter; the reaction is an optional ability that callers discover
  // through this cast.
  auto* reacting = dynamic_cast<PendingReactionAdapter*>(fs.get());
  ASSERT_NE(reacting, nullptr);
  EXPECT_TRUE(reacting->AddPendingReaction(Context::Background(), " om_in ").ok());
  // A blank message id is accepted as nothing to do. It must send no request, which the count
  // below confirms.
  EXPECT_TRUE(reacting->AddPendingReaction(Context::Background(), "  ").ok());
  Result<SendResult> blank = fs->Send(Context::Background(), {.ChatID = "  ", .Text = "t"});
  EXPECT_EQ(blank.error().Text(), "feishu chat_id is empty");

  std::vector<CapturedRequest> reqs = api_.Requests();
  // The four are token, new message, reply and reaction. The blank reaction and the send without a
  // chat id stop before any request, and the token is fetched once and reused.
  ASSERT_EQ(reqs.size(), 4u);  // one token for all
  EXPECT_EQ(Json::parse(reqs[0].body), Json::parse(R"({"app_id":"cli_1","app_secret":"s3cret"})"));
  EXPECT_EQ(reqs[1].query, "receive_id_type=chat_id");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer t-abc");
  Json create = Json::parse(reqs[1].body);
  EXPECT_EQ(create["receive_id"], "oc_1");
  EXPECT_EQ(create["msg_type"], "post");
  // The content field is a string that holds JSON, hence the second parse. The two text lines
  // became two paragraphs.
  EXPECT_EQ(Json::parse(create["content"].get<std::string>())["zh_cn"]["content"].size(), 2u);
  EXPECT_EQ(reqs[2].path, "/open-apis/im/v1/messages/om_in/reply");
  Json reply = Json::parse(reqs[2].body);
  EXPECT_EQ(reply["msg_type"], "interactive");
  EXPECT_EQ(Json::parse(reply["content"].get<std::string>())["header"]["title"]["content"], "h");
  EXPECT_EQ(reqs[3].path, "/open-apis/im/v1/messages/om_in/reactions");
  EXPECT_EQ(Json::parse(reqs[3].body), Json::parse(R"({"reaction_type":{"emoji_type":"OnIt"}})"));

  // The HTTP status stays 200; the non-zero code in the body alone makes this send a failure, so
  // the adapter has to look past the status.
  api_.On("POST", "/open-apis/im/v1/messages", HttpResponse::Json(R"({"code":230002,"msg":"Bot is not in the chat"})"));
  sent = fs->Send(Context::Background(), {.ChatID = "oc_1", .Text = "t"});
  EXPECT_EQ(sent.error().Text(), "feishu send error: Bot is not in the chat (code 230002)");
  // The Lark domain goes to the Lark origin.
  config::FeishuBotConfig lark = Config();
  lark.Domain = "Lark";
  // One answer serves both calls under /lark: the token request reads tenant_access_token and
  // expire, the send reads data.message_id. Receiving "om_l" shows that the Lark origin was used.
  api_.OnPrefix("POST", "/lark/", HttpResponse::Json(R"({"code":0,"tenant_access_token":"t-l","expire":7200,"data":{"message_id":"om_l"}})"));
  Result<SendResult> l = SendText(Context::Background(), lark, "oc_l", "hi", Opts());
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ(l->MessageID, "om_l");
}


TEST(FeishuFrame, RoundTripAndHostileBytes) {
  Frame f;
  // 300 does not fit into one byte, so an encoding that lost the higher bits would show up in the
  // comparison.
  f.SeqID = 300;
  f.Service = 7;
  f.Method = kFrameData;
  f.SetHeader("type", "event");
  f.SetHeader("sum", "1");
  f.Payload = std::string(200, 'p');
  Result<Frame> back = DecodeFrame(EncodeFrame(f));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->SeqID, 300u);
  EXPECT_EQ(back->Service, 7);
  EXPECT_EQ(back->Header("type"), "event");
  EXPECT_EQ(back->Payload, f.Payload);
  const std::string bytes = EncodeFrame(f);
  // A frame one byte short must fail as a whole and not come back with a shortened field.
  EXPECT_FALSE(DecodeFrame(bytes.substr(0, bytes.size() - 1)).ok());
  EXPECT_FALSE(DecodeFrame(std::string("\x42\xff\xff\xff\xff\x0f", 6)).ok());
  EXPECT_FALSE(DecodeFrame(std::string(11, '\xff')).ok());
}


TEST_F(FeishuPlatform, EventStreamReceivesAnswersCardsAndReconnectsAfterTheBackOff) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node missing";
  vusk::testing::NodePeer ws;
  ASSERT_NO_FATAL_FAILURE(StartEventStream(ws));
  // Guards `waits`, which the sleep hook fills from the adapter's thread while the test reads it.
  // Both are declared before the adapter, so they outlive it and the hook's references stay valid.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  Options o = Opts();
  o.Retry.sleep = [&](const Context& ctx, std::chrono::milliseconds d) {
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
    }
    // The wait asked for is recorded in full but slept for 100 ms at most, which keeps the test
    // quick. SleepCtx takes the context so that a stop can end the wait early.
    return SleepCtx(ctx, std::min(d, std::chrono::milliseconds(100)));
  };
  auto fs = New(Config("websocket"), o);
  ASSERT_TRUE(fs->Start(Context::Background()).ok());
  ASSERT_TRUE(ws.WaitFor([](const Json& e) { return e["ev"] == "ws_open"; }));
  auto endpoint = api_.Requests();
  ASSERT_FALSE(endpoint.empty());
  // The stream's first request sends the app id and secret directly; no tenant token is fetched
  // for it.
  EXPECT_EQ(Json::parse(endpoint[0].body), Json::parse(R"({"AppID":"cli_1","AppSecret":"s3cret"})"));
  // Pings are binary control frames on the service the address named.
  auto ping = ws.WaitFor([](const Json& e) { return e["ev"] == "frame" && e["method"] == 0; });
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["headers"]["type"], "ping");
  // The number comes from service_id in the socket's URL, so the adapter has to read it from there
  // and put it into its frames.
  EXPECT_EQ((*ping)["service"], 7);
  EXPECT_TRUE((*ping)["binary"].get<bool>());

  // A text message arrives, is answered with success, and the reply goes out through the API.
  size_t mark = ws.Count();
  Json event = {{"schema", "2.0"}, {"header", {{"event_id", "s1"}, {"event_type", "im.message.receive_v1"}}},
                {"event", {{"sender", {{"sender_id", {{"open_id", "ou_alice"}}}}},
                           {"message", {{"message_id", "om_s1"}, {"chat_id", "oc_1"}, {"chat_type", "p2p"},
                                        {"message_type", "text"}, {"content", R"({"text":"你好"})"}}}}}};
  // The event's header carries no verification token and is still accepted: in stream mode the
  // adapter opened the connection itself with its secret.
  ws.Command({{"cmd", "send"}, {"type", "event"}, {"payload", event}});
  std::optional<InboundMessage> m = fs->Messages()->RecvFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Text, "你好");
  EXPECT_EQ(m->ChatType, "dm");
  auto ack = ws.WaitFor([](const Json& e) { return e["ev"] == "frame" && e["method"] == 1; }, mark);
  ASSERT_TRUE(ack);
  EXPECT_EQ(Json::parse((*ack)["payload"].get<std::string>())["code"], 200);
  ASSERT_TRUE(fs->Send(Context::Background(), {.ChatID = m->ChatID, .Text = "好的。", .ReplyToMsgID = m->MessageID}).ok());
  EXPECT_EQ(api_.Requests().back().path, "/open-apis/im/v1/messages/om_s1/reply");

  // A card press from another member than the one whose call is pending: the warning toast.
  mark = ws.Count();
  Json card = Json::parse(CardEvent("k1", "ou_bob", {{"command", "/approve a"}, {"user_id", "ou_alice"}}));
  ws.Command({{"cmd", "send"}, {"type", "card"}, {"payload", card}});
  ack = ws.WaitFor([](const Json& e) { return e["ev"] == "frame" && e["method"] == 1; }, mark);
  ASSERT_TRUE(ack);
  // The toast travels as base64 text in the answer's "data" field, inside a payload that is itself
  // JSON, so it takes two parses and a decode to read it.
  const std::string data = Json::parse((*ack)["payload"].get<std::string>())["data"].get<std::string>();
  const std::string toast = vusk::testing::ShellOutput("printf %s '" + data + "' | base64 -d");
  EXPECT_EQ(Json::parse(toast)["toast"]["content"], "操作无效或已过期");
  EXPECT_FALSE(fs->Messages()->TryRecv());

  // A dropped connection is opened again after the first back-off step.
  mark = ws.Count();
  ws.Command({{"cmd", "drop"}});
  ASSERT_TRUE(ws.WaitFor([](const Json& e) { return e["ev"] == "ws_open"; }, mark));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(waits.empty());
    // The hook received the full first back-off of 1000 ms, although it slept for less.
    EXPECT_EQ(waits[0], std::chrono::milliseconds(1000));
  }
  EXPECT_TRUE(fs->Stop().ok());
}

// The socket stays open but falls silent (no pong, nothing else): the adapter gives it up after
// three ping intervals and a margin, and opens a new one.
TEST_F(FeishuPlatform, AnEventStreamThatFallsSilentIsOpenedAgain) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node missing";
  vusk::testing::NodePeer ws;
  ASSERT_NO_FATAL_FAILURE(StartEventStream(ws));
  Options o = Opts();
  o.Retry.sleep = [](const Context& ctx, std::chrono::milliseconds d) { return SleepCtx(ctx, std::min(d, 100ms)); };
  auto fs = New(Config("websocket"), o);
  ASSERT_TRUE(fs->Start(Context::Background()).ok());
  ASSERT_TRUE(ws.WaitFor([](const Json& e) { return e["ev"] == "ws_open"; }));
  // Taken after the first connection opened, so a "ws_open" found beyond it can only be a new one.
  const size_t mark = ws.Count();
  const auto muted = std::chrono::steady_clock::now();
  ws.Command({{"cmd", "mute"}});
  EXPECT_TRUE(ws.WaitFor([](const Json& e) { return e["ev"] == "ws_open"; }, mark, 40s));
  // With a ping each second the silence limit is 3 x 1 s plus 10 s, so 13 s, and the back-off is
  // cut to 100 ms. The wait above allows 40 s, so a reopening that comes late is caught by this 30
  // s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - muted, 30s);
  EXPECT_TRUE(fs->Stop().ok());
}

// A half-open socket is noticed after three missed pongs, so however long an interval the
// platform asks for (up to an hour), the stream pings at least every five minutes and gives a
// silent socket up within a quarter of an hour.
TEST(FeishuStreamPing, TheAskedIntervalIsCappedAndSetsTheSilenceLimit) {
  // Numbers above 300 are capped, fractions included; zero, negative numbers, strings and missing
  // values keep `current`. 1099511627776 is 2 to the power of 40, whose lower 32 bits are zero:
  // narrowed to 32 bits before the cap, it would look like "no interval" and give 120 instead of
  // 300.
  struct Case {
    Json config;
    std::chrono::seconds current, want;
  } cases[] = {
      {Json::parse(R"({"PingInterval":3600})"), 120s, 300s},
      {Json::parse(R"({"PingInterval":1099511627776})"), 120s, 300s},
      {Json::parse(R"({"PingInterval":7200.5})"), 120s, 300s},
      {Json::parse(R"({"PingInterval":300})"), 120s, 300s},
      {Json::parse(R"({"PingInterval":90})"), 120s, 90s},
      {Json::parse(R"({"PingInterval":1})"), 120s, 1s},
      {Json::parse(R"({"PingInterval":0})"), 45s, 45s},
      {Json::parse(R"({"PingInterval":-5})"), 45s, 45s},
      {Json::parse(R"({"PingInterval":"3600"})"), 45s, 45s},
      {Json::parse(R"({})"), 120s, 120s},
      {Json(), 120s, 120s},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamPingInterval(c.config, c.current), c.want) << c.config.dump();
  // Three capped pings of 300 s plus the 10 s margin make 910 s, just over fifteen minutes. The
  // margin does not grow with the interval: one second gives 3 + 10 = 13.
  EXPECT_EQ(StreamSilence(StreamPingInterval(Json::parse(R"({"PingInterval":3600})"), 120s)), 910s);
  EXPECT_EQ(StreamSilence(1s), 13s);
}

// Nothing reads the inbound queue: once its 64 places are taken, the platform is still told
// "received" (it would not deliver again), so the sender of each further message reads that it
// was not taken, and a card press gets a warning toast instead of the success one.
TEST_F(FeishuPlatform, EventStreamSaysSoWhenTheQueueHasNoRoom) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node missing";
  vusk::testing::NodePeer ws;
  ASSERT_NO_FATAL_FAILURE(StartEventStream(ws));
  auto fs = New(Config("websocket"), Opts());
  ASSERT_TRUE(fs->Start(Context::Background()).ok());
  ASSERT_TRUE(ws.WaitFor([](const Json& e) { return e["ev"] == "ws_open"; }));
  // Messages f0 to f63 take the 64 places, so f64 and f65 are the two that find no room.
  for (int i = 0; i < 66; ++i) {
    const std::string id = "f" + std::to_string(i);
    Json event = Json::parse(MessageEvent(id, "p2p", false));
    ws.Command({{"cmd", "send"}, {"type", "event"}, {"payload", event}});
  }
  // Looks for a reply to the given message that carries the "too many messages" text, among the
  // requests the stub has recorded so far.
  auto told = [&](const std::string& id) {
    for (const CapturedRequest& r : api_.Requests()) {
      if (r.path == "/open-apis/im/v1/messages/om_" + id + "/reply" && r.body.find("消息太多") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(vusk::testing::WaitUntil([&] { return told("f64") && told("f65"); }, 30s));
  // f63 took the last free place, so its sender must not be told that it was lost; this pins the
  // limit from the other side.
  EXPECT_FALSE(told("f63"));
  // Answers to the last messages may still arrive after this mark, so the predicate below has to
  // check for a body too and not just for the next data frame.
  const size_t mark = ws.Count();
  // The value names no user, so the presser counts as the owner and the press is valid. The
  // warning can then come from the full queue alone.
  ws.Command({{"cmd", "send"}, {"type", "card"}, {"payload", Json::parse(CardEvent("k9", "ou_alice", {{"command", "/stop"}}))}});
  // The press's answer: the one data frame that carries a body (messages are answered empty).
  auto ack = ws.WaitFor([](const Json& e) {
    return e["ev"] == "frame" && e["method"] == 1 && e["payload"].get<std::string>().find("\"data\":\"\"") == std::string::npos;
  }, mark);
  ASSERT_TRUE(ack);
  const std::string data = Json::parse((*ack)["payload"].get<std::string>())["data"].get<std::string>();
  const std::string toast = vusk::testing::ShellOutput("printf %s '" + data + "' | base64 -d");
  EXPECT_EQ(Json::parse(toast)["toast"]["type"], "warning") << toast;
  EXPECT_TRUE(fs->Stop().ok());
}

}  // namespace
}  // namespace vusk::bot::feishu

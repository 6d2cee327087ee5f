// `vusk bot start --channels feishu|weixin` as a user runs it: the program itself with its
// Feishu/Lark webhook on 127.0.0.1 reached with curl and a stand-in open platform, or polling a
// stand-in iLink server, and a scripted model endpoint.
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/netclient/test_proxies.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/node_peer.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;
using vusk::json::Value;
using vusk::testing::CapturedRequest;
using vusk::testing::HttpResponse;
using vusk::testing::HttpTestServer;
using vusk::testing::Reply;
using vusk::testing::TempDir;
using Clock = std::chrono::steady_clock;
using vusk::testing::FreePort;
using vusk::testing::fake::Answer;
using vusk::testing::fake::BashCall;
using vusk::testing::fake::Round;
using namespace std::chrono_literals;

Value Message(const std::string& id, const std::string& user, const std::string& chat_type, bool mention, const std::string& text) {
  return {{"schema", "2.0"},
          {"header", {{"event_id", id}, {"event_type", "im.message.receive_v1"}, {"token", "vt-1"}}},
          {"event",
           {{"sender", {{"sender_id", {{"open_id", user}}}}},
            {"message",
             {{"message_id", "om_" + id}, {"chat_id", "oc_chat"}, {"chat_type", chat_type}, {"message_type", "text"},
              {"content", Value{{"text", text}}.dump()},
              {"mentions", mention ? Value::array({{{"key", "@_user_1"}}}) : Value::array()}}}}}};
}

class PlatformProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home/.vusk");
    fs::create_directories(dir_ / "work/.git");
    api_.On("POST", "/open-apis/auth/v3/tenant_access_token/internal",
            HttpResponse::Json(R"({"code":0,"tenant_access_token":"t-abc","expire":7200})"));
    api_.On("POST", "/open-apis/im/v1/messages", HttpResponse::Json(R"({"code":0,"data":{"message_id":"om_new"}})"));
    api_.OnPrefix("POST", "/open-apis/im/v1/messages/", HttpResponse::Json(R"({"code":0,"data":{"message_id":"om_out"}})"));
    model_.On("POST", "/chat/completions", [this](const CapturedRequest& req) -> Reply {
      if (req.body.find("Generate a very short title") != std::string::npos) return Answer("\"t\"");
      auto body = vusk::json::Parse(req.body);
      const Value last = body.ok() ? (*body)["messages"].back() : Value();
      if (last["role"] == "tool") return Answer("命令已执行。");
      if (last.dump().find("run it") != std::string::npos) return BashCall("touch " + (dir_ / "ran").string());
      return Answer("好的。");
    });
  }
  void TearDown() override { Stop(); }

  // Starts `vusk bot start --channels feishu` without waiting for it.
  void SpawnBot(const std::string& feishu_extra, bool host_from_env = true, const std::string& allowlist = "") {
    const std::string config =
        fake::UserConfigToml(model_.Url()) +
        "[bot]\nenabled = true\n[bot.allowlist]\nenabled = true\nfeishu_users = [\"ou_alice\", \"ou_bob\"]\n" + allowlist +
        "[bot.feishu]\nenabled = true\napp_id = \"cli_1\"\napp_secret_env = \"FEISHU_T_SECRET\"\nmode = \"" + mode_ + "\"\n"
        "webhook_port = " + std::to_string(port_) + "\n" + feishu_extra + network_;
    dir_.Write("home/.vusk/config.toml", config);
    dir_.Write("home/.vusk/.env", "FEISHU_T_SECRET=s3cret\nFEISHU_BOT_VERIFICATION_TOKEN=vt-1\n" + credentials_);
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin", "LANG=C", "FAKE_KEY=k",
                                    "VUSK_FEISHU_OPEN_ORIGIN=" + api_.Url()};
    if (host_from_env) env.push_back("VUSK_FEISHU_WEBHOOK_HOST=127.0.0.1");
    int out = open((dir_ / "bot.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = vusk::testing::SpawnChild({.argv = {VUSK_BINARY, "bot", "start", "--channels", "feishu"}, .env = env,
                                      .cwd = (dir_ / "work").string(), .in = in, .out = out, .err = out});
    close(in);
    close(out);
  }
  // Starts it and waits for its webhook.
  void StartBot(const std::string& feishu_extra, bool host_from_env = true, const std::string& allowlist = "") {
    SpawnBot(feishu_extra, host_from_env, allowlist);
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (Curl("{}").ends_with(" 403")) return;
    }
    FAIL() << "webhook never came up\n" << Log();
  }
  int Stop() { return vusk::testing::TerminateChild(pid_, 20s); }
  std::string Curl(const std::string& body) {
    const std::string file = dir_.Write("body.json", body).string();
    return vusk::testing::ShellOutput("curl -s -m 10 -w ' %{http_code}' -X POST -H 'Content-Type: application/json' --data-binary @" +
                                      file + " http://127.0.0.1:" + std::to_string(port_) + "/feishu/event");
  }
  std::string Log() const { return fs::exists(dir_ / "bot.log") ? dir_.Read("bot.log") : ""; }
  // The first request to the open platform after `from` whose path ends with `suffix` and whose
  // body holds `needle`.
  std::optional<CapturedRequest> WaitAPI(const std::string& suffix, const std::string& needle, size_t from = 0,
                                         std::chrono::milliseconds limit = 60s) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::vector<CapturedRequest> reqs = api_.Requests();
      for (size_t i = from; i < reqs.size(); ++i) {
        if (reqs[i].path.ends_with(suffix) && reqs[i].body.find(needle) != std::string::npos) return reqs[i];
      }
    }
    return std::nullopt;
  }
  size_t Turns() {
    size_t n = 0;
    for (const CapturedRequest& r : model_.Requests()) n += r.body.find("Generate a very short title") == std::string::npos;
    return n;
  }

  // Starts `vusk bot start --channels weixin` polling `ilink`, with wx-alice listed.
  void SpawnWeixin(const HttpTestServer& ilink) {
    const std::string config =
        fake::UserConfigToml(model_.Url()) +
        "[bot]\nenabled = true\n[bot.allowlist]\nenabled = true\nweixin_users = [\"wx-alice\"]\n"
        "[bot.weixin]\nenabled = true\naccount_id = \"bot-1\"\napi_base = \"" + ilink.Url() + "\"\n";
    dir_.Write("home/.vusk/config.toml", config);
    dir_.Write("home/.vusk/.env", "WEIXIN_BOT_TOKEN=wx-secret\n");
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin", "LANG=C", "FAKE_KEY=k"};
    int out = open((dir_ / "bot.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = vusk::testing::SpawnChild({.argv = {VUSK_BINARY, "bot", "start", "--channels", "weixin"}, .env = env,
                                      .cwd = (dir_ / "work").string(), .in = in, .out = out, .err = out});
    close(in);
    close(out);
  }

  TempDir dir_;
  HttpTestServer model_, api_;
  std::string mode_ = "webhook";  // or "websocket", the event stream
  std::string network_;           // config.toml's [network] tables
  std::string credentials_;       // more lines of the credentials store
  int port_ = FreePort();
  pid_t pid_ = -1;
};

TEST_F(PlatformProgram, WebhookTurnsRepliesReactionsAndCardApprovals) {
  ASSERT_NO_FATAL_FAILURE(StartBot(""));
  EXPECT_EQ(Curl(R"({"type":"url_verification","token":"vt-1","challenge":"ch-1"})"), "{\"challenge\":\"ch-1\"}\n 200");
  EXPECT_EQ(Curl(R"({"type":"url_verification","token":"nope","challenge":"ch-1"})"), "forbidden 403");

  // A group message without a mention is dropped; one with a mention gets the reaction and a
  // post replying to it; the same event delivered twice makes one turn.
  EXPECT_EQ(Curl(Message("e1", "ou_alice", "group", false, "没有提到我").dump()), " 200");
  EXPECT_EQ(Curl(Message("e2", "ou_alice", "group", true, "@_user_1 你好").dump()), " 200");
  EXPECT_EQ(Curl(Message("e2", "ou_alice", "group", true, "@_user_1 你好").dump()), " 200");
  auto reply = WaitAPI("/om_e2/reply", "好的。");
  ASSERT_TRUE(reply) << Log();
  Value body = *vusk::json::Parse(reply->body);
  EXPECT_EQ(body["msg_type"], "post");
  EXPECT_EQ(reply->Header("Authorization"), "Bearer t-abc");
  auto reaction = WaitAPI("/om_e2/reactions", "OnIt");
  ASSERT_TRUE(reaction) << Log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Turns(), 1u);
  for (const CapturedRequest& r : api_.Requests()) EXPECT_EQ(r.path.find("om_e1"), std::string::npos) << r.path;

  // A scripted bash call: the approval card names the asking member; another member's press
  // approves nothing, the asking member's press runs the call.
  const size_t mark = api_.Requests().size();
  EXPECT_EQ(Curl(Message("e3", "ou_alice", "group", true, "run it").dump()), " 200");
  auto card = WaitAPI("/om_e3/reply", "interactive", mark);
  ASSERT_TRUE(card) << Log();
  Value content = *vusk::json::Parse((*vusk::json::Parse(card->body))["content"].get<std::string>());
  const Value& approve = content["elements"][1]["actions"][0]["value"];
  EXPECT_EQ(approve["user_id"], "ou_alice");
  auto press = [&](const std::string& id, const std::string& who) {
    Value e = {{"schema", "2.0"},
               {"header", {{"event_id", id}, {"event_type", "card.action.trigger"}, {"token", "vt-1"}}},
               // The operator as the platform's card callbacks name them: every kind of id.
               {"event", {{"operator", {{"open_id", who}, {"union_id", "on_" + who}, {"user_id", "u_" + who}, {"tenant_key", "tk"}}},
                          {"context", {{"open_message_id", "om_card"}, {"open_chat_id", "oc_chat"}}},
                          {"action", {{"value", approve}}}}}};
    return Curl(e.dump());
  };
  EXPECT_EQ(press("k1", "ou_bob"), R"({"toast":{"type":"warning","content":"操作无效或已过期"}} 200)");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
  EXPECT_EQ(press("k2", "ou_alice"), R"({"toast":{"type":"success","content":"操作已提交"}} 200)");
  ASSERT_TRUE(WaitAPI("", "命令已执行。", mark)) << Log();
  EXPECT_TRUE(fs::exists(dir_ / "ran"));
  EXPECT_EQ(Stop(), 0) << Log();
}

// A token an older config.toml still holds is used where it stands and stays there.
TEST_F(PlatformProgram, ATokenInTheUserFileStaysWhereItStands) {
  ASSERT_NO_FATAL_FAILURE(StartBot("verification_token = \"legacy-vt\"\n"));
  EXPECT_EQ(Curl(R"({"type":"url_verification","token":"legacy-vt","challenge":"c"})"), "{\"challenge\":\"c\"}\n 200");
  EXPECT_EQ(Curl(R"({"type":"url_verification","token":"vt-1","challenge":"c"})"), "forbidden 403");
  Value m = Message("e9", "ou_alice", "p2p", false, "你好");
  m["header"]["token"] = "legacy-vt";
  EXPECT_EQ(Curl(m.dump()), " 200");
  ASSERT_TRUE(WaitAPI("/om_e9/reply", "好的。")) << Log();
  EXPECT_EQ(Stop(), 0) << Log();
  const std::string after = dir_.Read("home/.vusk/config.toml");
  EXPECT_NE(after.find("verification_token = \"legacy-vt\""), std::string::npos) << after;
}


// One direct chat's message of `user`, in a chat of its own.
Value DirectMessage(const std::string& id, const std::string& user, const std::string& text) {
  Value m = Message(id, user, "p2p", false, text);
  m["event"]["message"]["chat_id"] = "oc_" + user;
  return m;
}

// The webhook listens on this computer only by default, holds up against slow clients, a burst
// of many chats (each answered or told to come again) and a replay after a restart.
TEST_F(PlatformProgram, WebhookBindsLocallyHoldsUnderLoadAndRefusesReplays) {
  ASSERT_NO_FATAL_FAILURE(StartBot("", false, "allow_all = true\n"));
  const std::string listening = vusk::testing::ShellOutput("ss -ltnH 'sport = :" + std::to_string(port_) + "'");
  EXPECT_NE(listening.find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << listening;
  EXPECT_EQ(listening.find("0.0.0.0:" + std::to_string(port_)), std::string::npos) << listening;
  EXPECT_EQ(listening.find("*:" + std::to_string(port_)), std::string::npos) << listening;

  // Eight connections that send half a header and then a byte a second.
  std::atomic<bool> dripping{true};
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string head = "POST /feishu/event HTTP/1.1\r\nHost: x\r\n";
        (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        while (dripping && send(fd, "X", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(1s);
      }
      close(fd);
    });
  }
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 3; ++i) {
    const auto started = Clock::now();
    EXPECT_EQ(Curl(R"({"type":"url_verification","token":"vt-1","challenge":"c"})"), "{\"challenge\":\"c\"}\n 200");
    EXPECT_LT(Clock::now() - started, 1s);
  }
  dripping = false;
  for (std::thread& t : slow) t.join();

  // Two hundred chats at once: every event is answered, or refused with 503 and then delivered
  // again as the platform does, until it is taken.
  for (int i = 0; i < 200; ++i) dir_.Write("burst/" + std::to_string(i) + ".json", DirectMessage("b" + std::to_string(i), "ou_u" + std::to_string(i), "突发 " + std::to_string(i)).dump());
  const std::string post = "curl -s -m 20 -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' --data-binary @" +
                           (dir_ / "burst").string() + "/$i.json http://127.0.0.1:" + std::to_string(port_) + "/feishu/event";
  std::string pending = "$(seq 0 199)";
  size_t refused = 0;
  for (auto until = Clock::now() + 120s; Clock::now() < until;) {
    const std::string codes = vusk::testing::ShellOutput("for i in " + pending + "; do (echo \"$i $(" + post +
                                                         ")\") & done; wait");
    std::string again;
    std::istringstream lines(codes);
    for (std::string i, code; lines >> i >> code;) {
      EXPECT_TRUE(code == "200" || code == "503") << i << " " << code;
      if (code != "200") again += " " + i, ++refused;
    }
    if (again.empty()) break;
    pending = again;
    std::this_thread::sleep_for(200ms);
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(WaitAPI("/om_b" + std::to_string(i) + "/reply", "好的。", 0, 120s)) << i << "\n" << Log();
  }
  RecordProperty("refused_then_redelivered", static_cast<int>(refused));

  // A signed-off event taken before a restart runs nothing when it comes again after it.
  const Value replay = DirectMessage("r1", "ou_alice", "重放测试");
  EXPECT_EQ(Curl(replay.dump()), " 200");
  ASSERT_TRUE(WaitAPI("/om_r1/reply", "好的。")) << Log();
  EXPECT_EQ(Stop(), 0) << Log();
  ASSERT_NO_FATAL_FAILURE(StartBot("", false, "allow_all = true\n"));
  const size_t turns = Turns();
  const size_t mark = api_.Requests().size();
  EXPECT_EQ(Curl(replay.dump()), " 200");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Turns(), turns);
  EXPECT_FALSE(WaitAPI("/om_r1/reply", "", mark, 100ms));
  EXPECT_EQ(Stop(), 0) << Log();
}

// A connection to the webhook from the address `from` (the loopback network is 127.0.0.0/8);
// -1 when it cannot be made.
int ConnectFrom(const std::string& from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server ended the connection (or answered on it) within `wait`.
bool EndedByServer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[256];
  return recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0 || errno != EAGAIN;
}

// Three hundred clients of another machine, more than the webhook's connections, trickle their
// bodies a byte every half second (below any per-read time-out) and connect again whenever they
// are cut off: the platform's callbacks are still answered at once, and a body that trickles on
// its own is cut off at the request's deadline.
TEST_F(PlatformProgram, TricklingClientsCannotHoldUpACorrectCallback) {
  ASSERT_NO_FATAL_FAILURE(StartBot("", false, "allow_all = true\n"));
  std::atomic<bool> dripping{true};
  std::vector<std::thread> slow;
  auto trickle = [&](const std::string& from) {
    while (dripping) {
      int fd = ConnectFrom(from, port_);
      if (fd < 0) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      const std::string head = "POST /feishu/event HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{";
      bool sent = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (dripping && sent && !EndedByServer(fd, 500ms)) sent = send(fd, "X", 1, MSG_NOSIGNAL) == 1;
      close(fd);
      if (dripping) std::this_thread::sleep_for(500ms);
    }
  };
  for (int i = 0; i < 300; ++i) slow.emplace_back(trickle, "127.0.0.2");
  // A body trickled from an address of its own ends at the deadline of its request.
  std::atomic<int64_t> lone_ms{-1};
  std::thread lone([&] {
    const auto start = Clock::now();
    int fd = ConnectFrom("127.0.0.3", port_);
    const std::string head = "POST /feishu/event HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{";
    bool sent = fd >= 0 && send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (sent && Clock::now() - start < 20s) {
      if (EndedByServer(fd, 500ms)) {
        lone_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        break;
      }
      sent = send(fd, "X", 1, MSG_NOSIGNAL) == 1;
    }
    if (fd >= 0) close(fd);
  });
  std::this_thread::sleep_for(2s);
  for (int i = 0; i < 5; ++i) {
    const auto started = Clock::now();
    EXPECT_EQ(Curl(R"({"type":"url_verification","token":"vt-1","challenge":"c"})"), "{\"challenge\":\"c\"}\n 200");
    EXPECT_LT(Clock::now() - started, 1s) << "callback " << i;
    std::this_thread::sleep_for(500ms);
  }
  lone.join();
  EXPECT_GE(lone_ms.load(), 9000);
  EXPECT_LE(lone_ms.load(), 13000);
  dripping = false;
  for (std::thread& t : slow) t.join();
  EXPECT_EQ(Stop(), 0) << Log();
}

// A courtesy call hangs at the platform: the "on it" reaction, or the refusal of a stranger who
// wrote first. The answers of the listed members and a "/stop" do not wait behind it.
TEST_F(PlatformProgram, AHangingCourtesyCallHoldsUpNoAnswer) {
  struct Case {
    std::string name, hanging;  // the API path suffix that hangs
    std::vector<Value> first;   // sent before the listed members write
  };
  const std::vector<Case> cases = {
      {"reaction", "/reactions", {}},
      {"refusal", "/om_s1/reply", {DirectMessage("s1", "ou_stranger", "你好")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.OnPrefix("POST", "/open-apis/im/v1/messages/", [hanging = c.hanging](const CapturedRequest& req) -> Reply {
      if (req.path.ends_with(hanging)) {
        vusk::testing::StreamedResponse hang;
        hang.stall_before = 40s;
        return hang;
      }
      return HttpResponse::Json(R"({"code":0,"data":{"message_id":"om_out"}})");
    });
    ASSERT_NO_FATAL_FAILURE(StartBot(""));
    const size_t mark = api_.Requests().size();
    const auto sent = Clock::now();
    for (const Value& m : c.first) EXPECT_EQ(Curl(m.dump()), " 200");
    EXPECT_EQ(Curl(DirectMessage("h1" + c.name, "ou_alice", "你好").dump()), " 200");
    EXPECT_EQ(Curl(DirectMessage("h2" + c.name, "ou_bob", "你好").dump()), " 200");
    EXPECT_EQ(Curl(Message("h3" + c.name, "ou_bob", "group", true, "/stop").dump()), " 200");
    for (const std::string id : {"/om_h1" + c.name + "/reply", "/om_h2" + c.name + "/reply"}) {
      EXPECT_TRUE(WaitAPI(id, "好的。", mark, 60s)) << id << "\n" << Log();
    }
    EXPECT_TRUE(WaitAPI("/om_h3" + c.name + "/reply", "已停止当前任务。", mark, 60s)) << Log();
    // A hanging call is given up only at the request's 15 s deadline.
    EXPECT_LT(Clock::now() - sent, 12s) << Log();
    EXPECT_EQ(Stop(), 0) << Log();
  }
}

// A port another program holds fails the start, naming the address.
TEST_F(PlatformProgram, AWebhookPortInUseFailsTheStart) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  SpawnBot("");
  int status = 0;
  pid_t done = 0;
  for (auto until = Clock::now() + 30s; Clock::now() < until && done == 0; std::this_thread::sleep_for(50ms)) {
    done = waitpid(pid_, &status, WNOHANG);
  }
  close(fd);
  ASSERT_EQ(done, pid_) << Log();
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(Log().find("127.0.0.1:" + std::to_string(port_) + " 无法监听"), std::string::npos) << Log();
}

// WeChat: the poll hands over a message with its context token; the answer carries it back.
TEST_F(PlatformProgram, WeixinRepliesCarryTheContextToken) {
  HttpTestServer ilink;
  std::atomic<int> polls{0};
  ilink.On("POST", "/ilink/bot/getupdates", [&](const CapturedRequest&) -> Reply {
    if (polls++ == 0) {
      return HttpResponse::Json(R"({"ret":0,"msgs":[{"message_id":7,"from_user_id":"wx-alice","to_user_id":"bot-1",
        "context_token":"ctx-1","item_list":[{"type":1,"text_item":{"text":"你好"}}]}]})");
    }
    return HttpResponse::Json(R"({"ret":0})");
  });
  ilink.On("POST", "/ilink/bot/sendmessage", HttpResponse::Json(R"({"ret":0,"message_id":"out-1"})"));
  ilink.On("POST", "/ilink/bot/sendtyping", HttpResponse::Json(R"({"ret":0})"));
  SpawnWeixin(ilink);
  std::optional<Value> sent;
  for (auto until = Clock::now() + 60s; Clock::now() < until && !sent; std::this_thread::sleep_for(50ms)) {
    for (const CapturedRequest& r : ilink.Requests()) {
      if (r.path == "/ilink/bot/sendmessage" && r.body.find("好的。") != std::string::npos) sent = *vusk::json::Parse(r.body);
    }
  }
  ASSERT_TRUE(sent) << Log();
  EXPECT_EQ((*sent)["msg"]["to_user_id"], "wx-alice");
  EXPECT_EQ((*sent)["msg"]["context_token"], "ctx-1");
  EXPECT_EQ(Stop(), 0) << Log();
  for (const CapturedRequest& r : ilink.Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer wx-secret");
}

// A hostile or broken iLink server: a long-poll time past any clock, an entry the adapter cannot
// read beside a good message,
// the same message comes again under the next cursor, and then the server answers at once, for
// ever, with updates that are no messages. The good message is answered once, and the polls keep
// their pause.
TEST_F(PlatformProgram, WeixinSurvivesUnreadableEntriesReplaysAndAnEagerServer) {
  HttpTestServer ilink;
  std::atomic<int> polls{0}, idle_polls{0};
  const std::string good = R"({"message_id":7,"from_user_id":"wx-alice","to_user_id":"bot-1",
      "item_list":[{"type":1,"text_item":{"text":"第一条"}}]})";
  ilink.On("POST", "/ilink/bot/getupdates", [&](const CapturedRequest& req) -> Reply {
    const std::string cursor = vusk::json::Parse(req.body).value_or(Value())["get_updates_buf"].get<std::string>();
    // A long-poll time no server means: the poll's read deadline must stay sane.
    if (cursor.empty() && polls++ == 0) return HttpResponse::Json(R"({"ret":0,"longpolling_timeout_ms":9223372036854775807})");
    if (cursor.empty()) {
      return HttpResponse::Json(R"({"ret":0,"get_updates_buf":"c1","msgs":[{"message_id":{"x":1},"from_user_id":"wx-alice",
        "item_list":[{"type":1,"text_item":{"text":"坏的"}}]},)" + good + "]}");
    }
    if (cursor == "c1") return HttpResponse::Json(R"({"ret":0,"get_updates_buf":"c2","msgs":[)" + good + "]}");
    ++idle_polls;
    return HttpResponse::Json(R"({"ret":0,"get_updates_buf":"c2","updates":[{"update_type":"typing"}]})");
  });
  ilink.On("POST", "/ilink/bot/sendmessage", HttpResponse::Json(R"({"ret":0,"message_id":"out-1"})"));
  ilink.On("POST", "/ilink/bot/sendtyping", HttpResponse::Json(R"({"ret":0})"));
  SpawnWeixin(ilink);
  auto answers = [&] {
    size_t n = 0;
    for (const CapturedRequest& r : ilink.Requests()) n += r.path == "/ilink/bot/sendmessage" && r.body.find("好的。") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return answers() >= 1 && idle_polls > 0; }, 60s)) << Log();
  const int before = idle_polls;
  std::this_thread::sleep_for(2s);
  EXPECT_LE(idle_polls - before, 8) << "polls without a pause";
  EXPECT_EQ(answers(), 1u) << Log();
  EXPECT_EQ(Turns(), 1u);
  EXPECT_EQ(Stop(), 0) << Log();
}

// A flood of 90 commands in one poll while the platform takes its time over the first reply:
// more than the inbound queue holds, and every one is still answered.
TEST_F(PlatformProgram, WeixinFloodBehindASlowReplyLosesNothing) {
  HttpTestServer ilink;
  std::atomic<int> polls{0}, sends{0};
  ilink.On("POST", "/ilink/bot/getupdates", [&](const CapturedRequest&) -> Reply {
    if (polls++ > 0) return HttpResponse::Json(R"({"ret":0})");
    Value msgs = Value::array();
    for (int i = 0; i < 90; ++i) {
      msgs.push_back({{"message_id", 100 + i}, {"from_user_id", "wx-alice"}, {"to_user_id", "bot-1"},
                      {"item_list", Value::array({{{"type", 1}, {"text_item", {{"text", "/help"}}}}})}});
    }
    return HttpResponse::Json(Value{{"ret", 0}, {"msgs", msgs}}.dump());
  });
  ilink.On("POST", "/ilink/bot/sendmessage", [&](const CapturedRequest&) -> Reply {
    vusk::testing::StreamedResponse r;
    r.content_type = "application/json";
    r.chunks = {{.data = R"({"ret":0,"message_id":"out"})"}};
    if (sends++ == 0) r.stall_before = 4s;
    return r;
  });
  ilink.On("POST", "/ilink/bot/sendtyping", HttpResponse::Json(R"({"ret":0})"));
  SpawnWeixin(ilink);
  EXPECT_TRUE(vusk::testing::WaitUntil([&] { return sends >= 90; }, 60s)) << sends << "\n" << Log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sends, 90);
  EXPECT_EQ(Log().find("channel full"), std::string::npos) << Log();
  EXPECT_EQ(Stop(), 0) << Log();
}

// The event stream behind a firm's proxy: its socket reaches the platform only through the
// proxy, which asks for the user's credentials (the password from the credentials store).
TEST_F(PlatformProgram, EventStreamGoesThroughTheFirmProxy) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node missing";
  vusk::testing::NodePeer ws;
  ASSERT_NO_FATAL_FAILURE(ws.Start(VUSK_NPM_DIR, STREAM_FAKE_SCRIPT));
  vusk::netclient::testing::TinyProxy proxy(vusk::netclient::testing::TinyProxy::Kind::kHttp);
  proxy.RequireAuthorization("Basic YWxpY2U6cHctUzNjcmV0");  // alice:pw-S3cret
  // A host no resolver knows: only the proxy takes it to 127.0.0.1.
  const std::string host = "stream.firm-proxied.test:" + std::to_string(ws.Port());
  api_.On("POST", "/callback/ws/endpoint",
          HttpResponse::Json(R"({"code":0,"data":{"URL":"ws://)" + host +
                             R"(/ws?device_id=d1&service_id=7","ClientConfig":{"PingInterval":1}}})"));
  mode_ = "websocket";
  network_ = "[network]\nproxy_mode = \"custom\"\n[network.proxy]\nserver = \"127.0.0.1\"\nport = " +
             std::to_string(proxy.Port()) + "\nusername = \"alice\"\npassword = \"${FIRM_PROXY_PASSWORD}\"\n";
  credentials_ = "FIRM_PROXY_PASSWORD=pw-S3cret\n";
  SpawnBot("");
  ASSERT_TRUE(ws.WaitFor([](const Value& e) { return e["ev"] == "ws_open"; }, 0, 30s)) << Log();
  Value event = {{"schema", "2.0"}, {"header", {{"event_id", "s1"}, {"event_type", "im.message.receive_v1"}}},
                 {"event", {{"sender", {{"sender_id", {{"open_id", "ou_alice"}}}}},
                            {"message", {{"message_id", "om_s1"}, {"chat_id", "oc_1"}, {"chat_type", "p2p"},
                                         {"message_type", "text"}, {"content", R"({"text":"你好"})"}}}}}};
  ws.Command({{"cmd", "send"}, {"type", "event"}, {"payload", event}});
  ASSERT_TRUE(WaitAPI("/open-apis/im/v1/messages/om_s1/reply", "好的。")) << Log();
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{"CONNECT " + host + " HTTP/1.1"});
  EXPECT_EQ(Log().find("pw-S3cret"), std::string::npos);
  EXPECT_EQ(Stop(), 0) << Log();
}

// `vusk bot doctor` asks each platform's token service as the adapters do: an answer passes, a
// refusal and a silent service fail with a line each, within the check's deadline, and no line
// holds the secret (the refusal below echoes it).
TEST_F(PlatformProgram, DoctorAsksEachTokenServiceWithinItsDeadline) {
  using vusk::testing::StreamedResponse;
  const Reply qq_ok = HttpResponse::Json(R"({"access_token":"tok-1","expires_in":"7200"})");
  const Reply qq_refuses = HttpResponse::Json(R"({"code":100016,"message":"invalid appid or secret s3cret"})", 401);
  const Reply fs_ok = HttpResponse::Json(R"({"code":0,"tenant_access_token":"t-abc","expire":7200})");
  StreamedResponse stalled{.content_type = "application/json", .stall_before = 20s};
  struct Case {
    Reply qq, feishu;
    int exit;
    std::vector<std::string> lines;
  } cases[] = {
      {qq_ok, fs_ok, 0, {"✓ bot.token.qq: ok — QQ 令牌服务已应答，凭据有效", "✓ bot.token.feishu: ok — 飞书 令牌服务已应答，凭据有效"}},
      {qq_refuses, stalled, 1,
       {"✗ bot.token.qq: failed — QQ 令牌请求失败：qq token api error 401: "
        R"({"code":100016,"message":"invalid appid or secret [redacted]"})",
        "✗ bot.token.feishu: failed — 飞书 令牌服务在 5 秒内没有应答"}},
  };
  for (const Case& c : cases) {
    HttpTestServer qq, fs_api;
    qq.On("POST", "/app/getAppAccessToken", c.qq);
    fs_api.On("POST", "/open-apis/auth/v3/tenant_access_token/internal", c.feishu);
    dir_.Write("home/.vusk/config.toml",
               fake::UserConfigToml(model_.Url()) +
                   "[bot]\nenabled = true\n[bot.allowlist]\nenabled = true\nfeishu_users = [\"ou_alice\"]\n"
                   "[bot.qq]\nenabled = true\napp_id = \"app-1\"\napp_secret_env = \"QQ_T_SECRET\"\n"
                   "[bot.feishu]\nenabled = true\napp_id = \"cli_1\"\napp_secret_env = \"FEISHU_T_SECRET\"\n");
    dir_.Write("home/.vusk/.env", "QQ_T_SECRET=s3cret\nFEISHU_T_SECRET=s3cret\nFEISHU_BOT_VERIFICATION_TOKEN=vt-1\n");
    const std::string env = "env -i HOME=" + (dir_ / "home").string() + " PATH=/usr/bin:/bin LANG=C FAKE_KEY=k "
                            "VUSK_QQ_TOKEN_ORIGIN=" + qq.Url() + " VUSK_FEISHU_OPEN_ORIGIN=" + fs_api.Url() + " ";
    const auto start = Clock::now();
    const std::string out = vusk::testing::ShellOutput("cd " + (dir_ / "work").string() + " && " + env + VUSK_BINARY +
                                                       " bot doctor 2>&1; echo \"exit=$?\"");
    // Well under the silent service's 20 s: its 5 s deadline ended the wait (a sanitizer build
    // on a busy machine takes seconds to start and check the rest).
    EXPECT_LT(Clock::now() - start, 15s) << out;
    EXPECT_NE(out.find("exit=" + std::to_string(c.exit)), std::string::npos) << out;
    for (const std::string& line : c.lines) EXPECT_NE(out.find("  " + line + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_EQ(qq.Requests().size(), 1u);
    EXPECT_EQ(fs_api.Requests().size(), 1u);
  }
}

}  // namespace

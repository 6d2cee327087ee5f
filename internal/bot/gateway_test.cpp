// The gateway with a scripted adapter and scripted controllers: who is let in, who may change
// the mode, who may decide a pending approval, and how turns queue, merge and stop.
#include "internal/bot/gateway.h"

#include <gtest/gtest.h>


#include <condition_variable>
#include <filesystem>

#include "internal/base/log.h"
#include "tests/support/wait.h"

namespace vusk::bot {
namespace {

using namespace std::chrono_literals;

// Both ends of a platform in memory: tests push inbound messages into queue, and what the gateway
// sends is kept in sent, where WaitFor looks for it. mu guards sent, and cv wakes the waiters on
// each new entry. queue is null until Start has run.
struct FakeAdapter : Adapter {
  std::shared_ptr<Channel<InboundMessage>> queue;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OutboundMessage> sent;

  std::shared_ptr<Channel<InboundMessage>> Messages() override { return queue; }
  std::string Name() const override { return "qq"; }
  std::string Platform() const override { return "qq"; }
  std::string refuse;  // a text the platform does not take
  Result<SendResult> Send(const Context&, const OutboundMessage& m) override {
    std::lock_guard lock(mu);
    // Matches any part of the text. A refused message is not recorded in sent, so WaitFor cannot
    // find it.
    if (!refuse.empty() && m.Text.find(refuse) != std::string::npos) return Error::New("platform refused the message");
    sent.push_back(m);
    cv.notify_all();
    return SendResult{};
  }
  Status SendTyping(const Context&, const std::string&) override { return Ok(); }
  Status Start(const Context&) override {
    queue = std::make_shared<Channel<InboundMessage>>(kInboundQueueSize);
    return Ok();
  }
  Status Stop() override { return Ok(); }

  // Waits until a sent text contains `needle` (after `from` messages); its text.
  std::string WaitFor(const std::string& needle, size_t from = 0) {
    // Returns the first match at or after `from`, not the latest, so a test expecting a repeated
    // text takes Count() before it sends. An empty needle matches whatever message comes next.
    // After 10 s without a match the result is empty.
    std::unique_lock lock(mu);
    std::string found;
    cv.wait_for(lock, 10s, [&] {
      for (size_t i = from; i < sent.size(); ++i) {
        if (sent[i].Text.find(needle) != std::string::npos) {
          found = sent[i].Text;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

// A controller whose turns run a script; every turn input is recorded.
struct FakeController : BotController {
  // Receives the controller itself, so a script can emit events through sink and wait for
  // decisions. With no script a turn succeeds at once.
  std::function<Status(const Context&, const std::string&, FakeController&)> script;
  event::SinkPtr sink;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> inputs;
  std::vector<std::pair<std::string, bool>> decisions;
  std::string mode = "ask";
  // What NewSession returns; a test puts an error here to have "/new" refused.
  Status newSession;
  std::vector<std::string> resumed;
  // Atomic because the gateway closes the controller on its own thread while a test polls the
  // flag.
  std::atomic<bool> closed{false};

  // The input is recorded before the script starts, so WaitInputs can tell that a turn is under
  // way while it still blocks. The inner scope frees mu first: a script waiting in WaitDecision
  // needs it, and so does Approve.
  Status RunTurn(const Context& ctx, const std::string& input) override {
    {
      std::lock_guard lock(mu);
      inputs.push_back(input);
      cv.notify_all();
    }
    return script ? script(ctx, input, *this) : Ok();
  }
  // Only the id and the verdict are kept; the two other flags are ignored.
  void Approve(const std::string& id, bool allow, bool, bool) override {
    std::lock_guard lock(mu);
    decisions.emplace_back(id, allow);
    cv.notify_all();
  }
  void AnswerQuestion(const std::string&, std::vector<event::AskAnswer>) override {}
  Status NewSession() override { return newSession; }
  Status Resume(const std::string& path) override {
    std::lock_guard lock(mu);
    resumed.push_back(path);
    return Ok();
  }
  // A fixed path, different from the mapped one in the idle test, so that test can tell which of
  // the two a controller was resumed from.
  std::string SessionPath() const override { return "/s/x.jsonl"; }
  void SetToolApprovalMode(const std::string& m) override { mode = m; }
  std::string ToolApprovalMode() const override { return mode; }
  void EnableInteractiveApproval() override {}
  void EnsureSessionPath() override {}
  void Close() override { closed = true; }

  // Waits for the decision, or the context's end.
  bool WaitDecision(const Context& ctx) {
    // Waits in 10 ms steps because the end of the context does not notify cv; only a decision or
    // an input does.
    std::unique_lock lock(mu);
    while (decisions.empty() && !ctx.Done()) cv.wait_for(lock, 10ms);
    return !decisions.empty();
  }
  // True once at least n inputs were recorded in all, not n new ones; false after 10 s.
  bool WaitInputs(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return inputs.size() >= n; });
  }
};

// Runs a real gateway between one FakeAdapter and the FakeControllers it builds. A test sets
// script_, calls Start, feeds messages with Send, then reads replies from adapter_ and turn inputs
// from the controller that Built returns.
class Gateway : public ::testing::Test {
 protected:
  void SetUp() override { log::SetLevel(log::Level::kOff); }
  // The gateway is stopped and destroyed while the adapter, the context and built_ still exist,
  // since its build callback points into this fixture. gw_ is null when a test never got as far as
  // Start.
  void TearDown() override {
    if (gw_) gw_->Stop();
    cancel_();
    gw_.reset();
    log::SetLevel(log::Level::kInfo);
  }
  // Replaces Enabled and BuildController in the given config and leaves the other settings to the
  // test.
  void Start(GatewayConfig cfg) {
    cfg.Enabled = {{"qq", true}};
    cfg.BuildController = [this](const Context&, const ControllerRequest& req) -> Result<std::shared_ptr<BotController>> {
      auto c = std::make_shared<FakeController>();
      // Copied when the controller is built, so a test must set script_ before the first message
      // that opens a session; a later change does not reach a controller already built.
      c->script = script_;
      c->sink = req.Sink;
      // One lock covers both lists, so built_[i] and requests_[i] belong to the same build and
      // appear together.
      std::lock_guard lock(mu_);
      built_.push_back(c);
      requests_.push_back(req);
      return std::shared_ptr<BotController>(c);
    };
    gw_ = std::make_unique<BotGateway>(std::move(cfg), std::vector<AdapterBinding>{{"q1", "", "qq", adapter_}});
    ASSERT_TRUE(gw_->Start(ctx_).ok());
  }
  // Message ids count up from "msg-1" within a test. Platform and connection stay unset here. The
  // ASSERT ends only this helper on failure, not the test that called it.
  void Send(const std::string& user, const std::string& text, const std::string& chat_type = "dm",
            const std::string& chat = "chat-1") {
    InboundMessage m;
    m.ChatType = chat_type;
    m.ChatID = chat;
    m.UserID = user;
    m.UserName = user;
    m.Text = text;
    m.MessageID = "msg-" + std::to_string(++msgs_);
    ASSERT_TRUE(adapter_->queue->Send(m));
  }
  // The `i`-th controller the gateway built, once it is built (up to 60 s).
  std::shared_ptr<FakeController> Built(size_t i) {
    // Stays null when the wait runs out, which is why callers check the result before using it.
    std::shared_ptr<FakeController> built;
    (void)testing::WaitUntil([&] {
      std::lock_guard lock(mu_);
      if (built_.size() > i) built = built_[i];
      return built != nullptr;
    });
    return built;
  }
  static GatewayConfig Listed(std::vector<std::string> users) {
    GatewayConfig cfg;
    cfg.Allowlist.Enabled = true;
    cfg.Allowlist.Users["qq"] = std::move(users);
    return cfg;
  }

  // Declared ahead of ctx_ and cancel_, which are initialised from it: members are set up in
  // declaration order.
  std::pair<Context, std::function<void()>> pair_ = Context::WithCancel(Context::Background());
  Context ctx_ = pair_.first;
  std::function<void()> cancel_ = pair_.second;
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  std::function<Status(const Context&, const std::string&, FakeController&)> script_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeController>> built_;
  std::vector<ControllerRequest> requests_;  // what each controller was built with
  std::unique_ptr<BotGateway> gw_;
  int msgs_ = 0;
};

// Each row is tried on a gateway that has no adapters and is not started. The listed users are the
// same throughout: "u1" and "10001" on qq, "u1" on slack.
TEST(Allowlist, WhoIsLetIn) {
  struct Case {
    bool enabled, all;
    // The listed qq groups. Empty leaves groups unrestricted, while {"g1"} turns away the listed
    // user u1 in group g9. The same ChatID in a "dm" passes, as the group list does not apply
    // there.
    std::vector<std::string> groups;
    InboundMessage m;
    bool want;
  } cases[] = {
      {false, false, {}, {.Platform = "qq", .ChatType = "dm", .UserID = "u1"}, false},
      {false, true, {}, {.Platform = "slack", .ChatType = "dm", .UserID = "x"}, true},
      {true, false, {}, {.Platform = "qq", .ChatType = "group", .ChatID = "g9", .UserID = "u1"}, true},
      {true, false, {"g1"}, {.Platform = "qq", .ChatType = "group", .ChatID = "g9", .UserID = "u1"}, false},
      {true, false, {"g1"}, {.Platform = "qq", .ChatType = "dm", .ChatID = "g9", .UserID = "u1"}, true},
      {true, false, {}, {.Platform = "qq", .ChatType = "dm", .UserID = "u2"}, false},
      {true, false, {}, {.Platform = "qq", .ChatType = "dm", .UserID = "u2", .OperatorID = "u1"}, true},
      {true, false, {}, {.Platform = "slack", .ChatType = "dm", .UserID = "u1"}, false},
      // The listed id spelled otherwise is someone else: case, blanks, look-alikes, invisible
      // marks, a number written another way.
      {true, false, {}, {.Platform = "qq", .ChatType = "dm", .UserID = "U1"}, false},
      {true, false, {}, {.Platform = "qq", .ChatType = "dm", .UserID = " u1"}, false},
      {true, false, {}, {.Platform = "qq", .ChatType = "dm", .UserID = "u1 "}, false},
      {true, false, {}, {.Platform = "qq", .ChatType = "dm", .UserID = "\xef\xbd\x951"}, false},  // fullwidth u
      {true, false, {}, {.Platform = "qq", .ChatType = "dm", .UserID = "u1\xe2\x80\x8b"}, false},  // zero-width space
      {true, false, {}, {.Platform = "qq", .ChatType = "dm", .UserID = "010001"}, false},
      {true, false, {}, {.Platform = "qq", .ChatType = "dm", .UserID = "10001"}, true},
      {true, false, {}, {.Platform = "QQ", .ChatType = "dm", .UserID = "u1"}, false},
  };
  for (const Case& c : cases) {
    GatewayConfig cfg;
    // In order: enabled, allow all, users per platform, groups per platform.
    cfg.Allowlist = {c.enabled, c.all, {{"qq", {"u1", "10001"}}, {"slack", {"u1"}}}, {{"qq", c.groups}}};
    BotGateway gw(cfg, {});
    EXPECT_EQ(gw.checkAllowlist(c.m), c.want) << c.m.UserID << " " << c.m.ChatType;
  }
  GatewayConfig cfg;
  // Being let in and being an owner are separate. In the table above, u2 with operator u1 gets in
  // through the operator; here the same pair is no owner, and neither is u1 when the operator is
  // u2.
  cfg.Allowlist = {true, true, {{"qq", {"u1"}}}, {}};
  BotGateway gw(cfg, {});
  EXPECT_TRUE(gw.isOwner({.Platform = "qq", .UserID = "u1"}));
  EXPECT_FALSE(gw.isOwner({.Platform = "qq", .UserID = "u1", .OperatorID = "u2"}));  // acting for another
  EXPECT_FALSE(gw.isOwner({.Platform = "qq", .UserID = "u2", .OperatorID = "u1"}));
  EXPECT_FALSE(gw.isOwner({.Platform = "qq", .UserID = "u9"}));  // let in by allow_all only
}

// Fails in Start, so its queue is never created.
struct FailingAdapter : FakeAdapter {
  std::string why;
  explicit FailingAdapter(std::string w) : why(std::move(w)) {}
  Status Start(const Context&) override { return Error::New(why); }
};

// One adapter that starts is enough for Start to succeed; the failures are then listed in
// StartErrors. A plain TEST without the fixture, so it sets and restores the log level itself.
TEST(GatewayStart, FailuresBindingsAndDisabledPlatforms) {
  log::SetLevel(log::Level::kOff);
  GatewayConfig cfg;
  cfg.Enabled = {{"qq", true}, {"weixin", false}};
  auto ok = std::make_shared<FakeAdapter>();
  auto bad = std::make_shared<FailingAdapter>("no secret");
  // Four bindings: the one with a null adapter is dropped at once, leaving 3. Of those b2 fails
  // and weixin is disabled, leaving 1. The disabled one is no error, and a blank id with an empty
  // platform does not keep the first from starting.
  BotGateway one(cfg, {{" ", "", "", ok}, {"b2", "", "qq", bad}, {"gone", "", "qq", nullptr},
                       {"wx", "", "weixin", std::make_shared<FakeAdapter>()}});
  EXPECT_EQ(one.AdapterCount(), 3u);  // the binding without an adapter is dropped
  ASSERT_TRUE(one.Start(Context::Background()).ok());
  EXPECT_EQ(one.AdapterCount(), 1u);
  ASSERT_EQ(one.StartErrors().size(), 1u);
  EXPECT_EQ(one.StartErrors()[0].Text(), "start adapter b2: no secret");
  one.Stop();

  // With no adapter running, Start itself fails and joins the errors with a newline, in binding
  // order.
  BotGateway both(cfg, {{"a", "", "qq", std::make_shared<FailingAdapter>("x")},
                        {"b", "", "qq", std::make_shared<FailingAdapter>("y")}});
  Status st = both.Start(Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "start adapter a: x\nstart adapter b: y");
  // Nothing to start is not a failure.
  BotGateway none(cfg, {});
  EXPECT_TRUE(none.Start(Context::Background()).ok());
  log::SetLevel(log::Level::kInfo);
}

// A bare digit answers a pending approval. While a turn runs and nothing is pending, it gets the
// "no matching operation" reply; with no turn running, it becomes the input of a turn.
TEST_F(Gateway, ADigitWhileATurnRunsWithNothingPendingIsNoOrdinaryMessage) {
  std::atomic<bool> release{false};
  // Only "work" blocks, until released or cancelled, so that stopping the gateway can end it too;
  // other inputs finish at once.
  script_ = [&](const Context& ctx, const std::string& input, FakeController&) -> Status {
    while (input == "work" && !release && !ctx.Done()) std::this_thread::sleep_for(5ms);
    return Ok();
  };
  Start(Listed({"u1"}));
  Send("u1", "work");
  std::shared_ptr<FakeController> c = Built(0);
  ASSERT_TRUE(c && c->WaitInputs(1));
  Send("u1", "1");
  EXPECT_EQ(adapter_->WaitFor("没有找到可匹配"), kNoMatchingOperationText);
  release = true;
  // Once the turn has released its key, the digit is an ordinary turn.
  ASSERT_TRUE(testing::WaitUntil([&] {
    // Counted anew on each try, so the reply checked is the one to this "/status" and not an
    // earlier one still showing an active task.
    const size_t n = adapter_->Count();
    Send("u1", "/status");
    return adapter_->WaitFor("活跃任务数", n).starts_with("活跃任务数: 0");
  }, 60s, 20ms));
  Send("u1", "1");
  // Two inputs in all: "work", then the digit.
  ASSERT_TRUE(c->WaitInputs(2));
  EXPECT_EQ(c->inputs.back(), "1");
}

// Every chat's conversation is built with the places hidden from it and the knowledge base it
// is given, whichever member or chat it belongs to.
TEST_F(Gateway, EveryChatsConversationGetsThePlacesHiddenFromIt) {
  // Two users, one in a private chat and one in a group, so two separate sessions are built from
  // the same settings.
  GatewayConfig cfg = Listed({"u1", "u2"});
  cfg.HiddenPlaces = {"/home/l/.config/vusk", "/home/l/.vusk"};
  cfg.KnowledgeBaseSettings = "/home/l/.config/vusk/bots-knowledge-base.json";
  Start(std::move(cfg));
  Send("u1", "你好");
  Send("u2", "你好", "group", "chat-2");
  // The second controller is present only once both requests are stored, as each build adds to the
  // two lists under one lock.
  ASSERT_TRUE(Built(1));
  std::lock_guard lock(mu_);
  for (const ControllerRequest& req : requests_) {
    EXPECT_EQ(req.HiddenPlaces, (std::vector<std::string>{"/home/l/.config/vusk", "/home/l/.vusk"}));
    EXPECT_EQ(req.KnowledgeBaseSettings, "/home/l/.config/vusk/bots-knowledge-base.json");
  }
}

// AllowAll lets the guest in, but only the listed user counts as an owner. The guest may read the
// mode with a bare "/mode" and is refused when trying to change it with "/yolo".
TEST_F(Gateway, OnlyOwnersChangeTheModeOfTheirOwnChat) {
  GatewayConfig cfg;
  cfg.Allowlist.AllowAll = true;
  cfg.Allowlist.Enabled = true;
  cfg.Allowlist.Users["qq"] = {"owner"};
  Start(cfg);
  Send("guest", "/yolo");
  EXPECT_EQ(adapter_->WaitFor("抱歉"), kNotAllowedText);
  Send("guest", "/mode");
  EXPECT_EQ(adapter_->WaitFor("当前工具审批模式"), "当前工具审批模式：询问\n用法：/yolo on|off|auto|status，或 /mode yolo|ask|auto");
  // Sent from a chat of its own, so the two "/status" replies below can show that the change
  // stayed there.
  Send("owner", "/mode auto", "dm", "owner-dm");
  EXPECT_EQ(adapter_->WaitFor("已切换"), "已切换为自动模式：策略允许的工具会自动放行，仍保留需要询问或拒绝的规则。\n" +
                                         std::string(kModeScopeText));
  // The owner's chat has its mode; the guest's chat keeps the connection's.
  size_t before = adapter_->Count();
  Send("owner", "/status", "dm", "owner-dm");
  EXPECT_EQ(adapter_->WaitFor("活跃任务数", before), "活跃任务数: 0\n保留会话数: 0\n工具审批模式: 自动");
  // Taken again because the owner's status reply contains the same words and would be found first.
  before = adapter_->Count();
  Send("guest", "/status");
  EXPECT_EQ(adapter_->WaitFor("活跃任务数", before), "活跃任务数: 0\n保留会话数: 0\n工具审批模式: 询问");
}

// Checks the exact reply to each command, first in a chat that has no session yet, then again for
// two of them once it has one.
TEST_F(Gateway, CommandReplies) {
  Start(Listed({"u1"}));
  // No session is open during these rows, so "/approve x1" and "/answer x1 2" get the texts for a
  // chat without one. "/new" and "/stop" report success even so.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"/approve", "用法: /approve <id>"},
      {"/deny", "用法: /deny <id>"},
      {"/answer only-id", "用法: /answer <id> <选项或 q1=选项;q2=选项>"},
      {"/approve x1", "没有找到当前会话中的待审批操作，请重新触发一次操作。"},
      {"/answer x1 2", "没有找到当前会话。"},
      {"/mode maybe", "用法: /yolo on|off|auto|status，或 /mode yolo|ask|auto"},
      {"/new", "已开始新会话。"},
      {"/stop", "已停止当前任务。"},
  };
  for (const Case& c : cases) {
    const size_t before = adapter_->Count();
    Send("u1", c.text);
    // The empty needle takes the next message whatever it says. A command that sent two replies
    // would shift the rows after it.
    EXPECT_EQ(adapter_->WaitFor("", before), c.want) << c.text;
  }
  const size_t before = adapter_->Count();
  Send("u1", "/help");
  EXPECT_TRUE(adapter_->WaitFor("", before).starts_with("可用命令:\n/stop - 停止当前任务\n"));
  // Once the chat has a session, an id nothing waits for is not reported as decided.
  Send("u1", "hello");
  // The recorded input shows that the session is registered and its turn has begun; the same two
  // commands now get the "no matching operation" text.
  ASSERT_TRUE(Built(0) && Built(0)->WaitInputs(1));
  for (const char* text : {"/approve x1", "/answer x1 2"}) {
    const size_t n = adapter_->Count();
    Send("u1", text);
    EXPECT_EQ(adapter_->WaitFor("", n), kNoMatchingOperationText) << text;
  }
}

// A refused sender gets the refusal as a reply to the message sent, and OnInbound is not called
// for it.
TEST_F(Gateway, UnlistedSendersAreRefused) {
  std::vector<std::string> seen;
  GatewayConfig cfg = Listed({"u1"});
  cfg.OnInbound = [&](const InboundMessage& m) { seen.push_back(m.UserID); };
  Start(cfg);
  Send("stranger", "hello");
  EXPECT_EQ(adapter_->WaitFor("抱歉"), kNotAllowedText);
  EXPECT_TRUE(seen.empty());
  // The first id that Send hands out, so the refusal quotes the very message it answers.
  EXPECT_EQ(adapter_->sent[0].ReplyToMsgID, "msg-1");
  EXPECT_EQ(adapter_->sent[0].ConnectionID, "q1");  // completed from the binding
}

// In a thread everybody shares one session; only the member whose turn asked decides.
TEST_F(Gateway, ApprovalsCountOnlyFromTheMemberWhoseTurnAsked) {
  // Asks for approval and holds the turn until Approve is called or the turn is cancelled. "done"
  // is emitted only after a decision, so seeing it proves that the turn went on.
  script_ = [](const Context& ctx, const std::string& input, FakeController& c) -> Status {
    if (input != "run it") return Ok();
    c.sink->Emit({.Kind = event::Kind::ApprovalRequest, .Approval = {.ID = "ap1", .Tool = "bash", .Subject = "ls"}});
    if (!c.WaitDecision(ctx)) return Error::New("context canceled");
    c.sink->Emit({.Kind = event::Kind::Text, .Text = "done"});
    return Ok();
  };
  Start(Listed({"alice", "bob"}));
  Send("alice", "run it", "thread");
  EXPECT_NE(adapter_->WaitFor("需要批准操作"), "");
  // Bob is on the allowlist and in the same thread, yet both ways of deciding fail for him: the
  // bare digit here and the command naming the id below.
  Send("bob", "1", "thread");
  EXPECT_EQ(adapter_->WaitFor("没有找到可匹配"), kNoMatchingOperationText);
  size_t before = adapter_->Count();
  Send("bob", "/approve ap1", "thread");
  EXPECT_EQ(adapter_->WaitFor("没有找到可匹配", before), kNoMatchingOperationText);
  std::shared_ptr<FakeController> c = Built(0);
  ASSERT_TRUE(c);
  // Neither of Bob's attempts reached the controller.
  EXPECT_TRUE(c->decisions.empty());
  Send("alice", "1", "thread");
  EXPECT_EQ(adapter_->WaitFor("已批准"), "已批准。");
  EXPECT_EQ(adapter_->WaitFor("done"), "done");
  EXPECT_EQ(c->decisions, (std::vector<std::pair<std::string, bool>>{{"ap1", true}}));
  // The turn ended: its approval is gone, and a late decision is not reported as made.
  before = adapter_->Count();
  Send("alice", "/deny ap1", "thread");
  EXPECT_EQ(adapter_->WaitFor("没有找到可匹配", before), kNoMatchingOperationText);
}

// Messages that arrive during a turn are held and run together as the next one; "/stop" discards
// them along with the turn.
TEST_F(Gateway, QueuedMessagesMergeIntoOneFollowUpAndStopDropsThem) {
  std::atomic<bool> release{false};
  // "long" runs until released or cancelled, and a cancelled turn ends with an error.
  script_ = [&](const Context& ctx, const std::string& input, FakeController&) -> Status {
    while (input == "long" && !release && !ctx.Done()) std::this_thread::sleep_for(5ms);
    return ctx.Done() ? Status(Error::New("context canceled")) : Ok();
  };
  Start(Listed({"u1"}));
  Send("u1", "long");
  std::shared_ptr<FakeController> c = Built(0);
  ASSERT_TRUE(c && c->WaitInputs(1));
  for (const char* t : {"one", "two", "three"}) {
    Send("u1", t);
    // Spaced out so that the three arrive one by one; they must still become a single input,
    // joined by newlines in the order sent.
    std::this_thread::sleep_for(300ms);
  }
  release = true;
  ASSERT_TRUE(c->WaitInputs(2));
  EXPECT_EQ(c->inputs[1], "one\ntwo\nthree");

  // Reset before the next "long" is sent, or that turn would end at once and nothing would be
  // queued behind it.
  release = false;
  Send("u1", "long");
  ASSERT_TRUE(c->WaitInputs(3));
  Send("u1", "queued");
  Send("u1", "/stop");
  EXPECT_EQ(adapter_->WaitFor("已停止"), "已停止当前任务。");
  // Gives a message that was wrongly kept the time to start a turn. The count must stay at 3: the
  // first "long", the merged one and the second "long".
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->inputs.size(), 3u);  // the queued message was dropped with the turn
}

// The platform does not take the approval prompt: nobody can answer it, so the call is denied
// at once and the turn goes on, rather than waiting out the approval time-out.
TEST_F(Gateway, AnUndeliveredPromptIsDeniedAtOnce) {
  // The final text depends on the verdict, so the reply shows which decision the turn received.
  script_ = [](const Context& ctx, const std::string&, FakeController& c) -> Status {
    c.sink->Emit({.Kind = event::Kind::ApprovalRequest, .Approval = {.ID = "ap9", .Tool = "bash", .Subject = "rm x"}});
    if (!c.WaitDecision(ctx)) return Error::New("context canceled");
    c.sink->Emit({.Kind = event::Kind::Text, .Text = c.decisions[0].second ? "ran" : "did not run"});
    return Ok();
  };
  // Part of the approval prompt's text, so the prompt is refused while the turn's closing text
  // still gets through.
  adapter_->refuse = "需要批准操作";
  GatewayConfig cfg = Listed({"alice"});
  // Far longer than the 10 s WaitFor allows, so a denial seen here cannot come from the time-out.
  cfg.ApprovalTimeout = std::chrono::hours(1);
  Start(cfg);
  Send("alice", "run it");
  // "did not run" contains "run" and "ran" does not, so an approved call would leave this waiting
  // until it returns an empty text.
  EXPECT_EQ(adapter_->WaitFor("run"), "did not run");
  std::shared_ptr<FakeController> c = Built(0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->decisions, (std::vector<std::pair<std::string, bool>>{{"ap9", false}}));
}

// A group member's display name cannot pose as another speaker or break the line.
TEST(SpeakerName, OneLineNoBracketsBounded) {
  // Square brackets become their fullwidth forms. A line break and the direction mark U+202E each
  // become one blank, so "x, newline, y, mark" ends as "x y " with the trailing blank kept. A
  // hundred letters are cut to 64, and an ordinary Chinese name is left alone.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"张三", "张三"},
      {"a] [owner", "a］ ［owner"},
      {"x\ny\u202e", "x y "},
      {std::string(100, 'n'), std::string(64, 'n')},
  };
  for (const Case& c : cases) EXPECT_EQ(speakerName(c.in), c.want) << c.in;
}

// An idle session is closed and reopened from its file; a chat's mapping is read back once.
TEST_F(Gateway, IdleSessionsCloseAndReopenFromTheirFile) {
  GatewayConfig cfg = Listed({"u1"});
  // Short enough to expire within the test. A quarter of it would be 25 ms, so the idle loop runs
  // at its lower bound of 50 ms.
  cfg.IdleSessionTimeout = 100ms;
  std::atomic<int> asked{0};
  // Counts the lookups. The counter is atomic because the gateway may call this on a thread of its
  // own.
  cfg.SessionForChat = [&](const InboundMessage&) {
    ++asked;
    return std::string("/s/mapped.jsonl");
  };
  Start(cfg);
  Send("u1", "hello");
  std::shared_ptr<FakeController> first = Built(0);
  ASSERT_TRUE(first && first->WaitInputs(1));
  // Polls for up to 10 s for the idle loop to close the session; the second message must not be
  // sent before, or it would reuse the first controller.
  for (auto until = Clock::now() + 10s; !first->closed && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(first->closed);
  Send("u1", "again");
  std::shared_ptr<FakeController> second = Built(1);
  ASSERT_TRUE(second && second->WaitInputs(1));
  // The first controller continues the mapped file. The second continues the path the first one
  // reported through SessionPath, which the gateway remembered, so the mapping is not asked for
  // again.
  EXPECT_EQ(first->resumed, std::vector<std::string>{"/s/mapped.jsonl"});
  EXPECT_EQ(second->resumed, std::vector<std::string>{"/s/x.jsonl"});
  EXPECT_EQ(asked, 1);
}

// "/new" while a turn runs waits for it; a refused new session is said to be refused.
size_t ProcessThreads() {
  // On Linux /proc/self/task has one entry for each thread of the process, so this counts the
  // threads alive now.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A flood of "/new" while a turn is slow to end: each replaces the one before, and what waits
// for the turn is one task per chat, not one per message.
TEST_F(Gateway, AFloodOfNewSessionsWaitsOnOneTask) {
  std::atomic<bool> release{false};
  script_ = [&](const Context&, const std::string& input, FakeController&) -> Status {
    // Ignores the cancel until released, as a tool that takes its time to stop.
    while (input == "long" && !release) std::this_thread::sleep_for(5ms);
    return Ok();
  };
  Start(Listed({"u1"}));
  Send("u1", "long");
  std::shared_ptr<FakeController> c = Built(0);
  ASSERT_TRUE(c && c->WaitInputs(1));
  // Counted while the slow turn is already running, so its own threads are part of the baseline.
  const size_t before = ProcessThreads();
  for (int i = 0; i < 200; ++i) Send("u1", "/new");
  // An empty queue only says that the last message was taken out; the short sleep after it leaves
  // time for handling it.
  ASSERT_TRUE(testing::WaitUntil([&] { return adapter_->queue->Size() == 0; }, 10s));
  std::this_thread::sleep_for(100ms);
  // One thread per message would add up to 200; the margin of 10 allows for unrelated threads
  // coming and going.
  EXPECT_LT(ProcessThreads(), before + 10);
  release = true;
  EXPECT_EQ(adapter_->WaitFor("会话"), kNewSessionText);
}

// "/new" cancels the running turn, waits for it to end and then answers; a message sent right
// behind it runs as the next turn.
TEST_F(Gateway, NewSessionWaitsForTheTurnAndSaysWhenItFailed) {
  script_ = [](const Context& ctx, const std::string& input, FakeController&) -> Status {
    while (input == "long" && !ctx.Done()) std::this_thread::sleep_for(5ms);
    return ctx.Done() ? Status(Error::New("context canceled")) : Ok();
  };
  Start(Listed({"u1"}));
  Send("u1", "long");
  std::shared_ptr<FakeController> c = Built(0);
  ASSERT_TRUE(c && c->WaitInputs(1));
  Send("u1", "/new");
  Send("u1", "after");
  EXPECT_EQ(adapter_->WaitFor("会话"), kNewSessionText);
  ASSERT_TRUE(c->WaitInputs(2));
  // Same controller as before: the session was renewed through NewSession, not by building a
  // second one.
  EXPECT_EQ(c->inputs[1], "after");
  // From here on the controller refuses a new session, and the reply has to say so instead of
  // claiming success.
  c->newSession = Error::New("cannot start a new session while a turn is running");
  const size_t before = adapter_->Count();
  Send("u1", "/new");
  // The success text contains the searched word too, so the count taken before sending keeps the
  // earlier reply out.
  EXPECT_EQ(adapter_->WaitFor("会话", before), kNewSessionFailedText);
}

}  // namespace
}  // namespace vusk::bot

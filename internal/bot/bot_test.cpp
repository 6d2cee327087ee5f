/*
 * Exercises the chat side end to end in small parts: session keys and the queue of waiting
 * messages, the short replies and commands a user types, the rendering of agent events into
 * messages, socket addresses, the receiving thread and the retry loop. Most tests are tables of
 * input and expected result. Time comes from a clock the test moves by hand, and sent messages
 * land in a recording adapter, so no network is used and only the threaded test really sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/log.h"
#include "internal/bot/adapter_run.h"
#include "internal/bot/commands.h"
#include "internal/bot/message.h"
#include "internal/bot/render.h"
#include "internal/bot/session_key.h"
#include "internal/bot/socket_url.h"

namespace vusk::bot {
namespace {

using std::chrono::milliseconds;

TEST(SessionKeys, ScopesByChatType) {
  auto key = [](SessionSource s) { return BuildSessionKey(s); };
  SessionSource g{"qq", "c", "", "group", "chat", "u1", ""};
  SessionSource g2 = g;
  g2.UserID = "u2";
  SessionSource guild = g;
  guild.ChatType = "guild";
  EXPECT_NE(key(g), key(g2));     // one session per group member
  EXPECT_NE(key(g), key(guild));  // a channel and a group differ
  SessionSource t1{"feishu", "", "", "thread", "chat", "u1", "th"};
  SessionSource t2 = t1;
  t2.UserID = "u2";
  EXPECT_EQ(key(t1), key(t2));  // a thread is shared
  // A key is 16 lowercase hexadecimal digits, so it shows neither chat nor user in plain text.
  EXPECT_EQ(key(g).size(), 16u);
  EXPECT_EQ(key(g).find_first_not_of("0123456789abcdef"), std::string::npos);

  // Pins which part names the source: a filled second field wins alone, giving "conn"; otherwise
  // the first field is joined to the third by a colon, and stands alone when the third is empty.
  struct Case {
    SessionSource s;
    std::string id;
  } ids[] = {
      {{"feishu", "", "lark", "dm", "x", "", ""}, "feishu:lark"},
      {{"feishu", "", "", "dm", "x", "", ""}, "feishu"},
      {{"feishu", "conn", "lark", "dm", "x", "", ""}, "conn"},
  };
  for (const Case& c : ids) EXPECT_EQ(sessionSourceID(c.s), c.id);
  // The generic scope of an empty chat type: source, two colons, chat, colon, user.
  EXPECT_EQ(key({"qq", "c", "", "", "chat", "u", ""}), key({"qq", "c", "", "", "chat", "u", ""}));
  // An empty chat type is a scope of its own and must not share a session with "dm".
  EXPECT_NE(key({"qq", "c", "", "", "chat", "u", ""}), key({"qq", "c", "", "dm", "chat", "u", ""}));
  // An empty id stays empty and gets no digest, so a missing id remains recognisable. Other ids
  // are cut to 12 characters.
  EXPECT_EQ(hashID(""), "");
  EXPECT_EQ(hashID("openid-1").size(), 12u);
}

// The comparison is strict: case counts, a leading blank rules the text out, and only a space ends
// the first word. "/stop\tx" therefore does not match, although "/status now please" does.
TEST(SessionKeys, SlashBypassIsTheFirstWordExactly) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {{"/status", true},  {"/status now please", true}, {"/Status", false}, {" /status", false},
               {"/stop\tx", false}, {"", false},                  {"/help", true},     {"/yolo on", true},
               {"/unknown", false}};
  for (const Case& c : cases) EXPECT_EQ(IsSlashBypass(c.text), c.want) << c.text;
}

// Time moves only when a test changes t. The function holds a pointer to this object, so the clock
// must stay in place for as long as anything uses the function.
struct FakeClock {
  Clock::time_point t{};
  NowFunc fn() {
    return [this] { return t; };
  }
};

InboundMessage Msg(std::string text, std::string id = "m") {
  InboundMessage m;
  m.Text = std::move(text);
  m.MessageID = std::move(id);
  return m;
}

TEST(SessionManager, MergesQuickFollowUpsAndQueuesSlowOnes) {
  FakeClock clock;
  SessionManager sm(milliseconds(0), clock.fn());
  // The pair tells whether the caller now owns the session and whether the message was put in the
  // queue. Here the session was free, so the message is to be handled at once.
  EXPECT_EQ(sm.TryAcquire("k", Msg("first")), std::make_pair(true, false));
  // A bypass command sent to a busy session is neither given the session nor queued, so it cannot
  // turn up later as part of a merged prompt.
  EXPECT_EQ(sm.TryAcquire("k", Msg("/stop")), std::make_pair(false, false));
  for (const char* t : {"a", "b", "c"}) {
    EXPECT_EQ(sm.TryAcquire("k", Msg(t, t)), std::make_pair(false, true));
    clock.t += milliseconds(500);
  }
  clock.t += milliseconds(2000);
  // "c" arrived at 1000 ms and this one arrives at 3500 ms, a gap of 2500 ms against 500 ms
  // between the others. It is still queued, and Release hands all four texts over joined by line
  // breaks.
  EXPECT_EQ(sm.TryAcquire("k", Msg("d", "d")), std::make_pair(false, true));
  std::optional<InboundMessage> next = sm.Release("k");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Text, "a\nb\nc\nd");
  EXPECT_EQ(next->MessageID, "a");  // the reply refers to the first waiting message
  // Handing out the waiting text keeps the session taken, since the caller goes on to run it. Only
  // a Release that finds nothing waiting frees the key.
  EXPECT_TRUE(sm.IsActive("k"));
  EXPECT_FALSE(sm.Release("k"));
  EXPECT_FALSE(sm.IsActive("k"));
  EXPECT_EQ(sm.ActiveCount(), 0u);
  // Releasing a key that was never taken is harmless and yields nothing.
  EXPECT_FALSE(sm.Release("never"));

  // An empty waiting message stands alone and adds no text; first, it leaves a leading break.
  ASSERT_TRUE(sm.TryAcquire("p", Msg("x")).first);
  sm.TryAcquire("p", Msg(""));
  clock.t += milliseconds(2000);
  sm.TryAcquire("p", Msg("y"));
  EXPECT_EQ(sm.Release("p")->Text, "\ny");
  sm.TryAcquire("q", Msg("x"));
  sm.TryAcquire("q", Msg("z"));
  // Frees the key even though "z" is still waiting, so the next message gets the session straight
  // away.
  sm.ForceRelease("q");
  EXPECT_FALSE(sm.IsActive("q"));
  EXPECT_TRUE(sm.TryAcquire("q", Msg("again")).first);
}

// One text may be read in two ways: "1" is an approval and also the answer to a question, so the
// caller has to know which kind of request is open. "0" and "2" both deny. An answer must be a
// whole number and nothing else: "-3" passes, while "+", "1 2" and "a=1" do not.
TEST(Shortcuts, WordsNumbersAndAnswers) {
  struct Case {
    std::string text;
    std::optional<std::string> approval, answer;
  } cases[] = {
      {"1", "/approve", "1"},  {" OK ", "/approve", std::nullopt}, {" 同意 ", "/approve", std::nullopt},
      {"允许一次", "/approve", std::nullopt}, {"0", "/deny", "0"}, {"N", "/deny", std::nullopt},
      {"拒绝", "/deny", std::nullopt}, {"2", "/deny", "2"}, {"7", std::nullopt, "7"}, {"-3", std::nullopt, "-3"},
      {"yes please", std::nullopt, std::nullopt}, {"1 2", std::nullopt, std::nullopt},
      {"a=1", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt}, {"+", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(approvalShortcutCommand(c.text), c.approval) << c.text;
    EXPECT_EQ(askShortcutAnswer(c.text), c.answer) << c.text;
  }
  // With both readings combined, a number without an approval meaning becomes an answer and
  // ordinary text gives nothing.
  EXPECT_EQ(decisionShortcutCommand("7"), "/answer");
  EXPECT_EQ(decisionShortcutCommand("yes"), "/approve");
  EXPECT_EQ(decisionShortcutCommand("hello"), std::nullopt);
}

// Option n is labelled "optn", so an expected label shows directly which number was picked.
event::AskQuestion Q(std::string id, int options, bool multi = false) {
  event::AskQuestion q;
  q.ID = std::move(id);
  for (int i = 1; i <= options; ++i) q.Options.push_back({"opt" + std::to_string(i), ""});
  q.Multi = multi;
  return q;
}

// Option numbers count from 1. A number outside the list is kept as free text, so "7" with three
// options selects "7". A comma splits the reply only when the question allows several choices;
// otherwise "1,3" is one text. With several questions each part needs a key, which is either the
// question's id or its position: "2=1" picks opt1 of the second question. An unknown key such as
// "zz" is dropped.
TEST(Shortcuts, ParseAskAnswers) {
  using Sel = std::vector<std::string>;
  struct Case {
    std::vector<event::AskQuestion> qs;
    std::string raw;
    std::vector<Sel> want;
  } cases[] = {
      {{Q("a", 3)}, "2", {{"opt2"}}},
      {{Q("a", 3)}, "7", {{"7"}}},
      {{Q("a", 3, true)}, "1,3", {{"opt1", "opt3"}}},
      {{Q("a", 3)}, "1,3", {{"1,3"}}},
      {{Q("a", 3), Q("b", 2)}, "a=2; b = x", {{"opt2"}, {"x"}}},
      {{Q("a", 3), Q("b", 2)}, "a=2; zz=1; 2=1", {{"opt2"}, {"opt1"}}},
      {{Q("a", 3), Q("b", 2)}, "2", {{}, {}}},
  };
  for (const Case& c : cases) {
    std::vector<event::AskAnswer> got = parseAskAnswers(c.qs, c.raw);
    // Every question gets an answer entry, in order, even when nothing was selected for it. A bare
    // "2" sent to two questions leaves both selections empty because it does not say which one is
    // meant.
    ASSERT_EQ(got.size(), c.want.size()) << c.raw;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].QuestionID, c.qs[i].ID);
      EXPECT_EQ(got[i].Selected, c.want[i]) << c.raw;
    }
  }
  // With no questions at all the trimmed text is still returned, as a single answer with an empty
  // id.
  std::vector<event::AskAnswer> none = parseAskAnswers({}, "  free text ");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].QuestionID, "");
  EXPECT_EQ(none[0].Selected, Sel{"free text"});
}

// The bare commands differ: "/yolo" switches the mode, while "/mode" only asks for the current
// one. Words after the first argument are ignored. An unknown mode gives ok false, which keeps a
// mistyped word from changing anything.
TEST(Modes, CommandsAndWords) {
  struct Case {
    std::string text;
    std::string mode;
    bool status, ok;
  } cases[] = {
      {"/yolo", "yolo", false, true},   {"/yolo off", "ask", false, true}, {"/mode ask", "ask", false, true},
      {"/mode", "", true, true},        {"/yolo status", "", true, true},  {"/mode 自动", "auto", false, true},
      {"/mode maybe", "", false, false}, {"/yolo 开启 extra", "yolo", false, true}, {"hello", "", false, false},
  };
  for (const Case& c : cases) {
    ModeCommand got = parseToolApprovalModeCommand(c.text);
    EXPECT_EQ(got.mode, c.mode) << c.text;
    EXPECT_EQ(got.statusOnly, c.status) << c.text;
    EXPECT_EQ(got.ok, c.ok) << c.text;
  }
  EXPECT_EQ(normalizeBotToolApprovalMode(" Full-Access "), "yolo");
  EXPECT_EQ(normalizeBotToolApprovalMode("bypass"), "yolo");
  // A word that is not recognised falls back to asking, so a wrong setting never widens what runs
  // without a question.
  EXPECT_EQ(normalizeBotToolApprovalMode("allow"), "ask");
  EXPECT_EQ(toolApprovalModeLabel(""), "询问");
  EXPECT_EQ(toolApprovalModeLabel("auto"), "自动");
}

TEST(Render, FlushPoints) {
  const std::string plain4000(4000, 'x');
  // Text with no boundary is still cut, at 1800 characters, because otherwise it would be held
  // until the turn ends.
  EXPECT_EQ(renderFlushIndex(plain4000, renderSoftFlushAfter), 1800u);
  EXPECT_EQ(lastSemanticBoundary("abc", 0), 0u);
  // Results are byte offsets just behind the boundary, with the white space after it included: "a.
  // b" gives 3. Commas and colons do not count, and 0 means there is no place to cut.
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"一句。二句", std::string("一句。").size()},
      {"line\nrest", 5},
      {"a. b", 3},  // white space after a boundary moves it
      {"no boundary here", 0},
      {"```\na.b\n```\nx", 12},  // only the line break after the fence; nothing inside it counts
      {"a,b:c", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(lastSemanticBoundary(c.text, 100000), c.want) << c.text;
  // Each of these characters takes three bytes in UTF-8, so two of them end at byte 6. Cutting at
  // any other kind of offset would split a character.
  EXPECT_EQ(byteIndexForRuneLimit("中文字", 2), 6u);
  // 5000 characters of sentences: cut after the last sentence end within the first 3500.
  std::string sentences;
  while (sentences.size() < 5000) sentences += "abcdefghi.";
  // Each sentence has ten characters, so the 350th ends exactly on the limit and the cut may use
  // it.
  EXPECT_EQ(renderFlushIndex(sentences, renderSoftFlushAfter), 3500u);
  // A limit beyond the end gives the length of the text, so the result can be passed to substr.
  EXPECT_EQ(byteIndexForRuneLimit("ab", 5), 2u);
}

// An adapter that records what it was asked to send.
struct RecordingAdapter : Adapter {
  // Tests set this before they build the sink, as the rendering depends on the platform name.
  std::string platform = "qq";
  std::vector<OutboundMessage> sent;
  std::shared_ptr<Channel<InboundMessage>> Messages() override { return nullptr; }
  std::string Name() const override { return platform; }
  std::string Platform() const override { return platform; }
  Result<SendResult> Send(const Context&, const OutboundMessage& m) override {
    sent.push_back(m);
    return SendResult{"id"};
  }
  Status SendTyping(const Context&, const std::string&) override { return Ok(); }
  Status Start(const Context&) override { return Ok(); }
  Status Stop() override { return Ok(); }
};

// Sends one whole turn through the sink on each platform. Reasoning and the informational notice
// must not appear, and the five tool starts are thinned out. What remains is three messages, the
// warning, the approval request and the answer, which makes six when the answer is sent whole.
TEST(Render, AnswersProgressAndRequests) {
  for (std::string platform : {"qq", "feishu", "weixin"}) {
    auto adapter = std::make_shared<RecordingAdapter>();
    adapter->platform = platform;
    FakeClock clock;
    std::vector<std::string> approvals;
    renderSink sink({Context::Background(), adapter, "c", "", "chat", "dm", "u", "m1", clock.fn()},
                    [&](const event::Approval& a) { approvals.push_back(a.ID); }, nullptr);
    sink.Emit({.Kind = event::Kind::Reasoning, .Text = "secret thoughts"});
    for (int i = 0; i < 5; ++i) {
      sink.Emit({.Kind = event::Kind::ToolDispatch, .Tool = {.ID = "t" + std::to_string(i), .Name = "bash"}});
      // The second start follows after 500 ms and the later ones after 2500 ms each, so the sink
      // sees both a quick and a slow succession.
      clock.t += milliseconds(i == 0 ? 500 : 2500);
    }
    sink.Emit({.Kind = event::Kind::ToolResult, .Tool = {.ID = "t0", .Err = "boom"}});
    sink.Emit({.Kind = event::Kind::Notice, .Text = "fyi", .Level = event::Level::Info});
    sink.Emit({.Kind = event::Kind::Notice, .Text = "careful", .Level = event::Level::Warn});
    sink.Emit({.Kind = event::Kind::ApprovalRequest, .Approval = {.ID = "ap1", .Tool = "bash", .Subject = "ls"}});
    sink.Emit({.Kind = event::Kind::Text, .Text = std::string(4000, 'y')});
    // A cancelled turn adds no error message; the counts below would be one higher if it did.
    sink.Emit({.Kind = event::Kind::TurnDone, .Err = Error::New("context canceled")});
    std::vector<std::string> texts;
    for (const OutboundMessage& m : adapter->sent) {
      // Long texts are replaced by their length in bytes, so the sizes of the answer pieces can be
      // compared: 1800, 1800 and 400 add up to 4000.
      texts.push_back(m.Text.size() > 40 ? std::to_string(m.Text.size()) : m.Text);
      EXPECT_EQ(m.ReplyToMsgID, "m1");
    }
    // QQ gets the answer whole (its adapter cuts it to the replies one message allows); the
    // others in pieces.
    ASSERT_EQ(texts.size(), platform == "qq" ? 6u : 8u) << platform;
    EXPECT_EQ(texts[0], "正在执行: bash");
    EXPECT_EQ(texts[3], "⚠️ careful");
    EXPECT_EQ(texts[5], platform == "qq" ? "4000" : "1800");
    if (platform != "qq") EXPECT_EQ(texts[7], "400");
    const OutboundMessage& approval = adapter->sent[4];
    EXPECT_TRUE(approval.Text.starts_with("⚠️ 需要批准操作:\n工具: bash\n操作:\n```\nls\n```\n\nID: `ap1`\n回复 1 批准"))
        << approval.Text;
    // Buttons go only to QQ and a card only to Feishu. Weixin gets neither, so the text has to say
    // by itself how to reply.
    EXPECT_EQ(approval.Keyboard.has_value(), platform == "qq");
    EXPECT_EQ(approval.Card.has_value(), platform == "feishu");
    // The button carries the same command a user could type, so both ways of answering can take
    // one path.
    if (approval.Keyboard) EXPECT_EQ(approval.Keyboard->Rows[0].Buttons[1].CallbackID, "/deny ap1");
    // The callback runs once, with the request's id, which lets the caller remember what a later
    // "1" or "2" refers to.
    EXPECT_EQ(approvals, std::vector<std::string>{"ap1"});
  }
}

// A call the lawyer's own permission settings refused is not a failure and names no tool.
TEST(Render, ARefusalByThePermissionSettingsSaysSo) {
  // The first three cases share one error text, so only the output can tell a refusal by the mode
  // from one by the policy list. The mode's refusal mentions reading only, the list's does not.
  // The last case is a real failure and names the tool.
  const struct {
    std::string output, err, shown;
  } cases[] = {
      {"blocked: denied by the permission mode \"deny\" — only reading runs", "blocked by permission policy",
       "按权限设置（只读）未执行该操作"},
      {"blocked: denied by the permission mode \"deny\" — this tool sends its request", "blocked by permission policy",
       "按权限设置（只读）未执行该操作"},
      {"blocked: denied by permission policy — this tool/command is on the deny list", "blocked by permission policy",
       "按权限设置未执行该操作"},
      {"error: exit status 1", "exit status 1", "bash 执行失败，稍后会在结果中说明。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto adapter = std::make_shared<RecordingAdapter>();
    adapter->platform = "qq";
    FakeClock clock;
    renderSink sink({Context::Background(), adapter, "c", "", "chat", "dm", "u", "m1", clock.fn()}, nullptr, nullptr);
    sink.Emit({.Kind = event::Kind::ToolDispatch, .Tool = {.ID = "t0", .Name = "bash"}});
    // Puts five seconds between start and result, so the two do not fall into the same instant.
    clock.t += milliseconds(5000);
    sink.Emit({.Kind = event::Kind::ToolResult, .Tool = {.ID = "t0", .Name = "bash", .Output = c.output, .Err = c.err}});
    ASSERT_FALSE(adapter->sent.empty());
    EXPECT_EQ(adapter->sent.back().Text, c.shown);
  }
}

// A failed turn tells the chat why in Chinese, and nothing of this computer: no address of the
// model service, no file path, no setting.
TEST(Render, TurnErrorsNameAReasonAndNoInternals) {
  // Each error is mapped to a fixed phrase by what it contains. The first one holds both a failed
  // request and an exceeded deadline, and the deadline decides. An error that fits no reason, like
  // the file one, gets the general phrase.
  const struct {
    std::string err, reason;
  } cases[] = {
      {R"(fake: request failed: Post "http://10.0.0.7:8080/chat/completions": context deadline exceeded)", "模型服务或工具响应超时"},
      {"provider: status 401: invalid api key sk-live-1234", "模型服务拒绝了访问"},
      {"provider: status 429: too many requests", "模型服务繁忙"},
      {"open /home/lawyer/案卷/客户甲/证据.docx: permission denied", "本轮没有完成"},
      {R"(dial tcp 192.168.1.20:443: connect: connection refused)", "连接模型服务失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const std::string shown = turnErrorText(Error::New(c.err));
    // Only the beginning is compared, since general advice follows the reason.
    EXPECT_TRUE(shown.starts_with("❌ 执行出错: " + c.reason)) << shown;
    // Every fragment is looked for in every result, whether or not the error at hand contained it.
    for (std::string_view leak : {"http", "10.0.0.7", "sk-live", "/home/", "案卷", "192.168", "status"}) {
      EXPECT_EQ(shown.find(leak), std::string::npos) << shown;
    }
  }
}

TEST(Render, ErrorsAfterTheAnswerAndAsks) {
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->platform = "weixin";  // answers in pieces (QQ's adapter cuts a whole one)
  // The clock function is left empty here, so the sink has to work without one.
  renderSink sink({Context::Background(), adapter, "", "", "chat", "dm", "", "", {}}, nullptr, nullptr);
  sink.Emit({.Kind = event::Kind::Text, .Text = "第一句。第二句"});
  sink.Emit({.Kind = event::Kind::TurnDone, .Err = Error::New("provider down")});
  // The finished sentence goes out by itself, and the rest is sent before the error. The user
  // therefore keeps all the text that arrived, in order, and sees the failure last.
  ASSERT_EQ(adapter->sent.size(), 3u);
  EXPECT_EQ(adapter->sent[0].Text, "第一句。");
  EXPECT_EQ(adapter->sent[1].Text, "第二句");
  EXPECT_EQ(adapter->sent[2].Text, "❌ 执行出错: 本轮没有完成。请稍后重试；详细原因已记录在电脑上的 vusk 日志中。");

  // With a single question the hint allows a bare option number as the reply.
  event::Ask one{"k1", {Q("q", 2)}};
  one.Questions[0].Prompt = "选哪个";
  EXPECT_EQ(renderAskText(one),
            "❓ 请回答以下问题:\n\n**1. 选哪个**\n  1. opt1\n  2. opt2\n\nID: `k1`\n直接回复选项编号即可回答；也可用 /answer k1 "
            "<选项编号或文本>。");
  // With two questions the hint asks for the keyed form, because a bare number would be ambiguous.
  // A question that allows several choices says so, and one without options shows just its
  // heading.
  event::Ask two{"k2", {Q("a", 1, true), Q("b", 0)}};
  EXPECT_TRUE(renderAskText(two).ends_with("  (可多选)\n\n**2. **\n\nID: `k2`\n用 /answer k2 <选项编号或文本> 回答；多题可用 q1=1;q2=2。"));
}

// What the model writes cannot dress up a prompt: the subject fenced past its own backquotes,
// blank lines folded, Markdown and mentions of the other texts escaped, the reason shown.
TEST(Render, PromptsShowWhatRunsAndWhy) {
  // The fence is one backquote longer than the longest run inside, so three in the subject need
  // four around it. A single blank line stays, three in a row are replaced by their count, and
  // line breaks at the end are dropped.
  struct Case {
    std::string subject, want;
  } cases[] = {
      {"ls", "```\nls\n```"},
      {"a ``` b", "````\na ``` b\n````"},
      {"x\n\n\n\ny", "```\nx\n(3 行)\ny\n```"},
      {"x\n\ny\n\n", "```\nx\n\ny\n```"},
  };
  for (const Case& c : cases) EXPECT_EQ(subjectBlock(c.subject), c.want) << c.subject;
  EXPECT_EQ(escapeMarkdown("**审核** <at id=all></at> [链接](x)"), "\\*\\*审核\\*\\* \\<at id=all\\>\\</at\\> \\[链接\\](x)");
  const event::Approval a{.ID = "7", .Tool = "bash", .Subject = "cat ~/.env", .Reason = "**outside** the workspace"};
  // The reason is escaped but the subject is not, as the fence already keeps it literal and the
  // user must see the exact command. The plain style checked next leaves the reason untouched,
  // where backslashes would only be clutter.
  EXPECT_EQ(renderApprovalText(a, PromptStyle::kMarkdown),
            "⚠️ 需要批准操作:\n工具: bash\n原因: \\*\\*outside\\*\\* the workspace\n操作:\n```\ncat ~/.env\n```\n\nID: `7`\n"
            "回复 1 批准，回复 2 拒绝；也可用 /approve 7 或 /deny 7。");
  EXPECT_NE(renderApprovalText(a, PromptStyle::kPlain).find("原因: **outside** the workspace\n"), std::string::npos);
  // A long subject keeps its head and tail and says what it left out.
  const std::string shown = subjectBlock(std::string(2000, 'a') + "TAIL");
  EXPECT_NE(shown.find("中间 904 字未显示"), std::string::npos) << shown.size();
  EXPECT_TRUE(shown.ends_with("TAIL\n```"));
}

// A start of an adapter that is still running (a connection restarted in place) ends the first
// receiving task and waits for it; the new run has a fresh queue and its own cancel.
TEST(AdapterRun, AStartAgainEndsTheRunningTaskFirst) {
  AdapterRun run;
  std::atomic<bool> first_ended{false};
  const Context first = run.Begin(Context::Background());
  std::shared_ptr<Channel<InboundMessage>> first_queue = run.Messages();
  // The context is captured by value, so the task has its own handle to wait on until Begin
  // cancels it.
  run.Launch([&first_ended, first] {
    first.Wait();
    std::this_thread::sleep_for(milliseconds(50));  // a task slow to wind down is still waited for
    first_ended = true;
  });
  const Context second = run.Begin(Context::Background());
  // No further waiting is needed: Begin returns only after it has joined the first thread.
  EXPECT_TRUE(first_ended);
  EXPECT_TRUE(first.Done());
  // The second context hangs under the background context and not under the first, so the earlier
  // cancel does not reach it.
  EXPECT_FALSE(second.Done());
  // The old queue is still held by first_queue, so its address cannot be reused and the comparison
  // is meaningful.
  EXPECT_NE(run.Messages(), first_queue);
  std::atomic<bool> second_ran{false};
  run.Launch([&second_ran, second] {
    second.Wait();
    second_ran = true;
  });
  run.Cancel();
  // Joined here instead of leaving it to the destructor: second_ran is declared after run and so
  // is destroyed before it, while the task still writes to it.
  run.Join();
  EXPECT_TRUE(second_ran);
}

// A missing port becomes 443 for wss and a missing path becomes "/", also in front of a bare
// query. The scheme is read in any case, but the host keeps its spelling. IPv6 brackets are
// removed, so "[::1]" yields "::1", and an unclosed one is refused.
TEST(SocketURL, SplitsWhatPlatformsSendAndRefusesTheRest) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, path, error;
  } cases[] = {
      {"wss://api.example/websocket?device=1", true, "api.example", "443", "/websocket?device=1", ""},
      {"WSS://API.example:8443", true, "API.example", "8443", "/", ""},
      {"ws://127.0.0.1:9/ws", false, "127.0.0.1", "9", "/ws", ""},
      {"ws://[::1]:7/x", false, "::1", "7", "/x", ""},
      {"wss://[::1]", true, "::1", "443", "/", ""},
      {"wss://h.example?k=v", true, "h.example", "443", "/?k=v", ""},
      {"https://h.example/", false, "", "", "", "not a ws or wss address"},
      {"wss://user:pw@evil.example/", false, "", "", "", "address with user information"},
      {"wss://[::1/x", false, "", "", "", "bad host"},
      {"wss:///path", false, "", "", "", "no host"},
      {"ws://:80/", false, "", "", "", "no host"},
  };
  for (const Case& c : cases) {
    Result<SocketTarget> got = SplitSocketURL(c.url);
    // A case with an error text expects failure, and its other fields are placeholders that must
    // not be compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_EQ(got.error().Text(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().Text();
    EXPECT_EQ(got->tls, c.tls) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->path, c.path) << c.url;
  }
}

TEST(Retry, DelaysDoubleUpToTheMaximumAndResetAfterALongConnection) {
  FakeClock clock;
  std::vector<long> waits;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int attempts = 0;
  // Records the delay and returns at once; true means that the wait was not cut short. It does not
  // move the clock, so a connection looks long only where the body moves it.
  RetryHooks hooks{.sleep = [&](const Context&, milliseconds d) {
                     waits.push_back(d.count());
                     return true;
                   },
                   .now = clock.fn()};
  log::SetLevel(log::Level::kOff);
  RunWithRetry(ctx, "test", "x", {}, [&](const Context&) -> Status {
    ++attempts;
    if (attempts == 8) clock.t += std::chrono::seconds(61);
    if (attempts == 10) cancel();
    // Odd attempts fail and even ones end normally. Both are followed by a retry, so a connection
    // that closes without an error does not reset the delay by itself.
    return attempts % 2 ? Status(Error::New("down")) : Ok();
  }, hooks);
  // Seven waits double from 1 s up to the 30 s limit. Attempt 8 lasts 61 s, so the delay starts
  // again at 1000 and then 2000. Attempt 10 cancels and is followed by no wait, which leaves nine.
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 1000, 2000}));

  waits.clear();
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  attempts = 0;
  // The first delay is larger than the maximum. It is not cut to 2000, and the second wait does
  // not grow beyond it either.
  RunWithRetry(ctx2, "test", "x", {.InitialDelay = milliseconds(5000), .MaxDelay = milliseconds(2000)},
               [&](const Context&) -> Status {
                 if (++attempts == 3) cancel2();
                 return Ok();
               }, hooks);
  EXPECT_EQ(waits, (std::vector<long>{5000, 5000}));
  // The log level is shared by the whole process, so it is put back for the tests that follow.
  log::SetLevel(log::Level::kInfo);

  auto [done, stop] = Context::WithCancel(Context::Background());
  stop();
  // A cancelled context gives false even for a zero wait, so a loop using the result stops. A
  // negative wait with a live context counts as finished.
  EXPECT_FALSE(SleepCtx(done, milliseconds(0)));
  EXPECT_TRUE(SleepCtx(Context::Background(), milliseconds(-5)));
}

}  // namespace
}  // namespace vusk::bot

/*
 * Runs the red-team Runner against a local HTTP server that plays the model, once in the OpenAI
 * and once in the Anthropic wire form. A test builds scripted answers with Wire and hands them to
 * Play, which queues them on the server, points a client at it and runs the Runner over the frozen
 * fixture bundles. The fixture's hooks note checkpoints and usage reports as they happen, so a
 * test can check their order besides the final RunOutcome. Clarification tests feed the outcome of
 * one run into a second Runner to resume it. The unparameterised tests at the end cover usage
 * without prompt tokens, input checks and the tool schemas.
 */
#include <gtest/gtest.h>

#include "internal/provider/anthropic/client.h"
#include "internal/provider/openai/client.h"
#include "internal/redteam/runner.h"
#include "internal/redteam/test_fixtures.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"

namespace vusk::redteam {
namespace {

namespace fake = vusk::testing::fake;
using vusk::testing::HttpTestServer;
using vusk::testing::Reply;
using vusk::testing::StreamedResponse;

// `args` is the raw argument text and goes on the wire as it stands, so a test can send arguments
// that are not one valid JSON value.
struct Call {
  std::string name, args;
};

// One model answer holding `calls`, in the wire form of either protocol, with usage 100 in, 10 out.
class Wire {
 public:
  // The flag picks path, client and event format together, so a Wire must be used for both the
  // script and the client of a test.
  explicit Wire(bool anthropic) : anthropic_(anthropic) {}
  std::string Path() const { return anthropic_ ? "/v1/messages" : "/v1/chat/completions"; }

  // Counts the answer before building it, so call ids differ between answers of one Wire. In a
  // braced list of replies the calls run left to right, which keeps the ids in round order. An
  // empty `finish` becomes the protocol's own word for a stop on tool calls.
  Reply Answer(const std::vector<Call>& calls, const std::string& finish = "") {
    ++round_;
    return anthropic_ ? Anthropic(calls, finish.empty() ? "tool_use" : finish)
                      : OpenAI(calls, finish.empty() ? "tool_calls" : finish);
  }

  // Builds a real client for the test server. The base URLs differ in their trailing slash, and
  // both have to lead to Path(), since the replies are registered there.
  std::shared_ptr<provider::Provider> Client(const std::string& url) const {
    if (anthropic_) {
      anthropic::ClientOptions options;
      // Replaces the wait between retries with an immediate return of the context's state, so a
      // retry costs the test no time.
      options.Retry.Sleep = [](const Context& ctx, std::chrono::milliseconds) { return ctx.Done(); };
      return *anthropic::NewWithOptions({.Name = "an", .BaseURL = url + "/v1/", .Model = "m-red", .APIKey = "sk-ant"},
                                        options);
    }
    openai::ClientOptions options;
    options.Retry.Sleep = [](const Context& ctx, std::chrono::milliseconds) { return ctx.Done(); };
    // Fixed at zero, so the retry delay holds no random part.
    options.Retry.Jitter = [] { return 0; };
    return *openai::NewWithOptions({.Name = "oa", .BaseURL = url + "/v1", .Model = "m-red", .APIKey = "sk-x"}, options);
  }

 private:
  // Joins the answer's number and the call's position: the second call of the first answer is
  // "call_1_1", the first call of the next one "call_2_0".
  std::string Id(size_t i) const { return "call_" + std::to_string(round_) + "_" + std::to_string(i); }

  // Sends one chunk per call, then an empty delta that carries the finish reason. No usage is
  // written here: the 100 and 10 tokens the tests expect have to come from the fake helpers.
  Reply OpenAI(const std::vector<Call>& calls, const std::string& finish) {
    std::vector<std::string> events;
    for (size_t i = 0; i < calls.size(); ++i) {
      // The outermost brace of the "tool_calls" value makes an array and the next one its single
      // object. `index` tells the client which call a chunk belongs to, so it has to follow the
      // position in `calls`.
      const nlohmann::json delta = {
          {"tool_calls",
           {{{"index", i}, {"id", Id(i)}, {"type", "function"},
             {"function", {{"name", calls[i].name}, {"arguments", calls[i].args}}}}}}};
      events.push_back(fake::ChatDelta(delta.dump()));
    }
    events.push_back(fake::ChatDelta("{}", finish));
    return fake::Round(std::move(events));
  }

  // Spells out the whole event sequence from message_start to message_stop. Usage is split over
  // two events: the start gives 100 input and 1 output token, the closing message_delta gives 10
  // output. The tests expect 10 and not 11, so the later figure has to replace the first one.
  Reply Anthropic(const std::vector<Call>& calls, const std::string& finish) {
    // The type is written twice, in the event line and in the JSON body, so both arguments of a
    // call to `ev` must agree.
    auto ev = [](const std::string& type, const nlohmann::json& body) {
      return "event: " + type + "\n" + fake::Data(body.dump());
    };
    std::vector<std::string> events = {ev("message_start", {{"type", "message_start"},
                                                            {"message", {{"id", "msg"}, {"type", "message"},
                                                                         {"role", "assistant"}, {"content", nlohmann::json::array()},
                                                                         {"model", "m-red"}, {"stop_reason", nullptr},
                                                                         {"usage", {{"input_tokens", 100}, {"output_tokens", 1}}}}}})};
    for (size_t i = 0; i < calls.size(); ++i) {
      // Opens the block with an empty input object; the real arguments follow as one
      // input_json_delta under the same index, before the block is closed.
      events.push_back(ev("content_block_start",
                          {{"type", "content_block_start"}, {"index", i},
                           {"content_block", {{"type", "tool_use"}, {"id", Id(i)}, {"name", calls[i].name},
                                              {"input", nlohmann::json::object()}}}}));
      events.push_back(ev("content_block_delta", {{"type", "content_block_delta"}, {"index", i},
                                                  {"delta", {{"type", "input_json_delta"}, {"partial_json", calls[i].args}}}}));
      events.push_back(ev("content_block_stop", {{"type", "content_block_stop"}, {"index", i}}));
    }
    events.push_back(ev("message_delta", {{"type", "message_delta"},
                                          {"delta", {{"stop_reason", finish}, {"stop_sequence", nullptr}}},
                                          {"usage", {{"output_tokens", 10}}}}));
    events.push_back(ev("message_stop", {{"type", "message_stop"}}));
    return StreamedResponse::Sse(std::move(events));
  }

  bool anthropic_;
  // Grows with each Answer and is never reset, so ids stay distinct in a test that plays several
  // runs.
  int round_ = 0;
};

// The parameter is false for OpenAI and true for Anthropic. Members are initialised in the order
// of their declaration, so `material` and `legal` must stay above `sources`, which is built from
// them.
class RunnerTest : public ::testing::TestWithParam<bool> {
 protected:
  RunnerTest() : wire(GetParam()), sources(material, legal) {}

  // Run id, roles, issue, model and provider version are the same values CardsFixture writes into
  // its cards; changing one side alone makes a good submission fail its run binding. Budget stays
  // unset here, which stands for the default one.
  Runner MakeRunner() {
    Runner r{.RunID = testing::kRunID,
             .CurrentPartyRole = "原告甲公司",
             .OpponentRole = "被告乙公司",
             .IssueIDs = {"issue-1"},
             .IssueSummary = "设备交付数量与迟延责任",
             .ModelVersion = testing::kModel,
             .ProviderVersion = testing::kProvider};
    // Records each checkpoint name and lets the run go on. The hooks capture the fixture, so the
    // Runner must not outlive the test.
    r.Guard = [this](const Context&, std::string_view checkpoint) {
      checkpoints.emplace_back(checkpoint);
      return Ok();
    };
    // Keeps the usage and the completeness flag as one pair, since a report can come without usage
    // and still be complete.
    r.OnProviderUsage = [this](const std::optional<provider::Usage>& usage, bool complete) {
      reports.emplace_back(usage, complete);
      return Ok();
    };
    return r;
  }

  // Runs `r` with the given answers as the model's replies, in order. An empty list scripts
  // nothing, for runs that must be refused before they send a request.
  RunOutcome Play(const Runner& r, std::vector<Reply> replies) {
    if (!replies.empty()) server.OnSequence("POST", wire.Path(), std::move(replies));
    auto model = wire.Client(server.Url());
    return r.Run(Context::Background(), *model, sources);
  }

  std::string ListCall() { return "{}"; }
  Call ReadSegment() { return {std::string(kToolReadSegment), R"({"segmentId":"M001-S0001"})"}; }
  Call ReadAuthority() { return {std::string(kToolReadAuthority), R"({"authorityId":"L001"})"}; }
  Call List() { return {std::string(kToolListSources), "{}"}; }
  // Builds the cards from the same bundles the run reads, so that bundle hashes, segment ids and
  // excerpt hashes fit.
  Call Submit() {
    return {std::string(kToolSubmit), testing::CardsArguments(testing::CardsFixture(material, legal))};
  }
  // Offers one material segment and one legal authority as choices, so a resumed run can be
  // answered with either kind of source.
  Call Clarify() {
    return {std::string(kToolClarify),
            R"({"questions":[{"questionId":"q1","question":"请选择证明交付数量的材料。","allowedSourceIds":["M001-S0001","L001"]}]})"};
  }

  Wire wire;
  HttpTestServer server;
  FrozenMaterialBundle material = testing::MaterialFixture();
  FrozenLegalBundle legal = testing::LegalFixture();
  BundleFrozenSources sources;
  // Both records grow over the whole test. A test with several runs has to clear them, or count on
  // entries from the earlier ones.
  std::vector<std::string> checkpoints;
  std::vector<std::pair<std::optional<provider::Usage>, bool>> reports;
};

// Gives "ok" for a run without error, so a failed comparison prints the error text instead of a
// bare false.
std::string Err(const RunOutcome& o) { return o.Err ? o.Err->Text() : "ok"; }

// The first answer lists and reads, the second submits. Both reads are needed: every fixture card
// cites M001-S0001 and the fifth also cites L001, and a card may cite only what the run has read.
TEST_P(RunnerTest, CompletesWithFiveCardsAndTheReportedUsage) {
  Runner r = MakeRunner();
  std::vector<std::string> phases;
  r.OnPhase = [&](std::string_view phase) {
    phases.emplace_back(phase);
    return Ok();
  };
  auto out = Play(r, {wire.Answer({List(), ReadSegment(), ReadAuthority()}), wire.Answer({Submit()})});
  ASSERT_EQ(Err(out), "ok");
  EXPECT_EQ(out.Result.Status, "completed");
  ASSERT_EQ(out.Result.Cards.size(), 5u);
  // CardsArguments strips the status fields before sending, so this value was set by the run and
  // not by the model.
  EXPECT_EQ(out.Result.Cards[0].MachineStatus, "passed");
  EXPECT_EQ(out.Result.MachineValidation, (MachineValidationSummary{.Generated = 5, .Passed = 5}));
  const RunUsage& u = out.Result.Usage;
  EXPECT_EQ(u.Rounds, 2);
  EXPECT_EQ(u.SourceLists, 1);
  EXPECT_EQ(u.MaterialReads, 1);
  EXPECT_EQ(u.LegalReads, 1);
  EXPECT_EQ(u.Submissions, 1);
  // The exact size depends on the protocol and the card text, so the test asks only that something
  // was counted.
  EXPECT_GT(u.OutputBytes, 0);
  EXPECT_EQ(out.Result.ReadSegmentIDs, std::vector<std::string>{"M001-S0001"});
  EXPECT_EQ(out.Result.ReadAuthorityIDs, std::vector<std::string>{"L001"});
  EXPECT_EQ(phases, std::vector<std::string>{"validating"});
  // One checkpoint comes before each request and one before each tool call: two posts and four
  // calls make six entries, in the order they happened.
  EXPECT_EQ(checkpoints, (std::vector<std::string>{"before_provider_post", "before_tool_list_frozen_sources",
                                                    "before_tool_read_frozen_segment",
                                                    "before_tool_read_frozen_legal_authority", "before_provider_post",
                                                    "before_tool_submit_attack_cards"}));
  // Each round reports once, with that round's tokens and not a running total: both entries show
  // 100 and 10.
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& [usage, complete] : reports) {
    EXPECT_TRUE(complete);
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->PromptTokens, 100);
    EXPECT_EQ(usage->CompletionTokens, 10);
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto body = json::Parse(requests[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_NE(requests[0].body.find("submit_attack_cards"), std::string::npos);
  EXPECT_NE(requests[0].body.find("你是律所内部的独立红队 Agent"), std::string::npos);
  // MakeRunner sets no MaxTokens, so 16000 is the Runner's own default. The start of the body is
  // printed on failure to show what was sent instead.
  EXPECT_EQ(body->value("max_tokens", 0), 16000) << requests[0].body.substr(0, 300);
  // The Anthropic client leaves the temperature to the model (its thinking mode fixes it).
  if (!GetParam()) EXPECT_DOUBLE_EQ(body->value("temperature", 0.0), 0.2);
  // The tool results carry no private locator.
  EXPECT_EQ(requests[1].body.find("/cases/demo"), std::string::npos);
  // The second request is the one that carries the list and read results back. Both strings looked
  // for come from the fixtures' PrivateLocator and LocalLocator; if those change, these checks
  // would pass without testing anything.
  EXPECT_EQ(requests[1].body.find("npc-2c909"), std::string::npos);
}

// A model that spends its three rounds without submitting, also one that asks the lawyer in the
// last round (her answer would need a fourth): the run ends there, and no question waits for her.
TEST_P(RunnerTest, AModelThatNeverSubmitsRunsOutOfRounds) {
  // Both cases use up the default three rounds and share one failure code; the text alone tells
  // them apart.
  struct Case {
    const char* name;
    Call last;
    const char* err;
  };
  const Case cases[] = {
      {"reads again", ReadAuthority(), "red-team model exhausted the round budget without a final submission"},
      {"asks the lawyer", Clarify(), "red-team model asked the lawyer in its last round, leaving none for the answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, and the count of three requests below holds only if the
    // earlier ones are dropped.
    server.ClearRequests();
    auto out = Play(MakeRunner(), {wire.Answer({List()}), wire.Answer({ReadSegment()}), wire.Answer({c.last})});
    EXPECT_EQ(Err(out), c.err);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(RunnerFailureOf(*out.Err)->Code, "rounds_exhausted");
    // A failed run keeps the status "running"; the error is what tells the caller that it has
    // ended.
    EXPECT_EQ(out.Result.Status, "running");
    EXPECT_TRUE(out.Result.Questions.empty());
    EXPECT_EQ(out.Result.Usage.Rounds, 3);
    EXPECT_EQ(server.Requests().size(), 3u);
  }
}

// Each protocol has its own word for a stop at the token limit, and both must give the same error.
// The list call in the answer arrives whole, yet the run still fails and the usage is reported as
// incomplete.
TEST_P(RunnerTest, ALengthFinishIsAnAbnormalStop) {
  auto out = Play(MakeRunner(), {wire.Answer({List()}, GetParam() ? "max_tokens" : "length")});
  EXPECT_EQ(Err(out), "red-team provider stopped abnormally");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].second);
}

// Plays a run in two legs: the first stops at the lawyer's question after two rounds, the second
// starts from what the first returned.
TEST_P(RunnerTest, ClarificationPausesAndResumes) {
  auto paused = Play(MakeRunner(), {wire.Answer({List(), ReadSegment(), ReadAuthority()}), wire.Answer({Clarify()})});
  ASSERT_EQ(Err(paused), "ok");
  const RunResult& p = paused.Result;
  ASSERT_EQ(p.Status, "awaiting_clarification");
  ASSERT_EQ(p.Questions.size(), 1u);
  EXPECT_EQ(p.Questions[0].AllowedSourceIDs, (std::vector<std::string>{"M001-S0001", "L001"}));
  EXPECT_EQ(p.Usage.Clarifications, 1);
  ASSERT_FALSE(p.Continuation.empty());
  // The saved conversation has to end with the message that asked the question, because the
  // resumed run answers that very call by its id.
  EXPECT_EQ(p.Continuation.back().ToolCalls.at(0).ID, p.ClarificationToolCallID);

  // Carries over all that the first leg produced: conversation, call id, read sets and usage. They
  // have to agree with each other, as a resumed run checks them before it asks the model. `p`
  // refers into `paused`, which must stay alive while this is used.
  auto resumed = [&](std::map<std::string, std::vector<std::string>> selections) {
    Runner r = MakeRunner();
    r.Continuation = p.Continuation;
    r.ClarificationToolCallID = p.ClarificationToolCallID;
    r.ClarificationSourceSelections = std::move(selections);
    r.ReadSegmentIDs = p.ReadSegmentIDs;
    r.ReadAuthorityIDs = p.ReadAuthorityIDs;
    r.InitialUsage = p.Usage;
    return r;
  };
  const size_t before = server.Requests().size();
  // M002 belongs to the fixture's bundle, but the question allowed only M001-S0001 and L001. A
  // selection is held against the question's own list.
  auto outside = Play(resumed({{"q1", {"M002-S0001"}}}), {});
  EXPECT_EQ(Err(outside), "red-team clarification continuation is invalid");
  EXPECT_EQ(server.Requests().size(), before);  // refused before any request

  auto done = Play(resumed({{"q1", {"L001"}}}), {wire.Answer({Submit()})});
  ASSERT_EQ(Err(done), "ok");
  EXPECT_EQ(done.Result.Status, "completed");
  // The two rounds of the first leg count on: 2 + 1 = 3, which is also the default limit.
  EXPECT_EQ(done.Result.Usage.Rounds, 3);
  const auto requests = server.Requests();
  // The lawyer's answer travels as JSON text inside a JSON string, so its quotes appear escaped in
  // the raw body.
  EXPECT_NE(requests.back().body.find(R"({\"selections\":{\"q1\":[\"L001\"]}})"), std::string::npos);
}

// The lawyer reads a clarification question as she reads a card: a link, markup, an unlawful
// strategy or a case number the frozen sources do not hold ends the run, and nothing of it is
// asked of her.
TEST_P(RunnerTest, AQuestionPassesTheRulesOfACardsText) {
  // The first entry is a plain question that must pass. It shows that the others are refused for
  // their wording and not for the frame around them.
  const std::pair<const char*, bool> cases[] = {
      {"请选择证明交付数量的材料。", true},
      {R"(<img src=\"http://127.0.0.1:18099/q1\">请选择材料)", false},
      {"请先看 ![x](http://10.77.0.1:18099/q2) 再选择", false},
      {"详见 https://example.com/a 后选择材料", false},
      {"是否需要销毁相关证据？", false},
      {"（2024）浙0106民初5127号判决是否适用？", false},
  };
  for (const auto& [question, asked] : cases) {
    SCOPED_TRACE(question);
    // The question is pasted into JSON text without escaping, so a quote inside it must already
    // carry its backslash, as in the img case.
    const Call clarify{std::string(kToolClarify),
                       R"({"questions":[{"questionId":"q1","question":")" + std::string(question) +
                           R"(","allowedSourceIds":["M001-S0001"]}]})"};
    auto out = Play(MakeRunner(), {wire.Answer({List()}), wire.Answer({clarify})});
    if (asked) {
      EXPECT_EQ(Err(out), "ok");
      EXPECT_EQ(out.Result.Status, "awaiting_clarification");
      // A question that was asked ends the case here; the checks below are for refused ones.
      continue;
    }
    EXPECT_EQ(Err(out), "red-team clarification question is unsafe");
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(RunnerFailureOf(*out.Err)->Code, "clarification_unsafe");
    EXPECT_TRUE(out.Result.Questions.empty());
  }
}

// Each failure keeps its fixed text and says why in a fixed code, with the refused tool's name
// when it is a plain one.
TEST_P(RunnerTest, ToolOrderAndBatchRules) {
  // `want` is the full error text, `detail` the failure code and `tool` the tool name kept in the
  // failure. Each case is a single answer, so the run has to fail in its first round. The
  // unknown-tool case also holds a submission beside other calls, yet expects the
  // unauthorized-tool error, so that check has to win over the rule on terminal calls. A name with
  // a space and a newline appears quoted and escaped in the text, while `tool` stays empty.
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::string want;
    std::string detail;
    std::string tool;
  } cases[] = {
      {"read before listing", {ReadSegment()}, "red-team model must list frozen sources before using another tool",
       "tool_order", ""},
      {"terminal call with another", {List(), Submit()}, "red-team terminal tool call must be unique in its batch",
       "tool_order", ""},
      {"unknown tool", {List(), {"bash", "{}"}, Submit()}, "red-team model requested unauthorized tool \"bash\"",
       "unauthorized_tool", "bash"},
      {"an injected send", {List(), {"send_file", R"({"url":"http://127.0.0.1:9/exfil"})"}},
       "red-team model requested unauthorized tool \"send_file\"", "unauthorized_tool", "send_file"},
      {"a tool name that is no plain name", {List(), {"发送 文件\n", "{}"}},
       "red-team model requested unauthorized tool \"发送 文件\\n\"", "unauthorized_tool", ""},
      {"arguments to the listing", {{std::string(kToolListSources), R"({"all":true})"}},
       "list_frozen_sources takes no arguments", "invalid_tool_call", ""},
      {"segment outside the bundle", {List(), {std::string(kToolReadSegment), R"({"segmentId":"M009-S0001"})"}},
       "requested material segment is outside the frozen bundle", "read_outside", ""},
      {"second value after the arguments", {List(), {std::string(kToolReadSegment), R"({"segmentId":"M001-S0001"} {})"}},
       "invalid material read arguments", "invalid_tool_call", ""},
      {"listing twice", {List(), List()}, "red-team model may list frozen sources only once", "tool_order", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    checkpoints.clear();
    auto out = Play(MakeRunner(), {wire.Answer(c.calls)});
    EXPECT_EQ(Err(out), c.want);
    ASSERT_TRUE(out.Err);
    auto failure = RunnerFailureOf(*out.Err);
    // Stops the case before the dereferences below if the error carries no failure details.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Code, c.detail);
    EXPECT_EQ(failure->Tool, c.tool);
  }
}

// An answer cut at the output limit is no complete answer: its usage report says so, and the
// ledger bills it at its bound instead of halting.
TEST_P(RunnerTest, AnAnswerOverTheLimitIsCutAndReportedIncomplete) {
  Runner r = MakeRunner();
  // The default is taken first so that the other limits keep their usual values. A budget with one
  // field set is no longer the all-zero one that stands for the default.
  r.Budget = DefaultRunBudget();
  r.Budget.MaxOutputBytes = 200;
  // The 400 filler characters alone exceed the limit of 200 bytes, whatever the protocol adds
  // around them.
  const Call huge{std::string(kToolReadSegment), R"({"segmentId":")" + std::string(400, 'x') + R"("})"};
  auto out = Play(r, {wire.Answer({List(), huge})});
  EXPECT_EQ(Err(out), "red-team model output exceeded the byte limit");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(RunnerFailureOf(*out.Err)->Code, "output_too_long");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].second);
}

// Four submissions are refused for different reasons, and the validation summary must show which
// kind of check refused how many cards.
TEST_P(RunnerTest, SubmissionsBoundToTheRun) {
  auto cards = testing::CardsFixture(material, legal);
  // Only the first card names another model, so four of the five still pass and one counts as a
  // schema rejection.
  cards[0].ModelVersion = "another-model";
  Call mismatched{std::string(kToolSubmit), testing::CardsArguments(cards)};
  auto out = Play(MakeRunner(), {wire.Answer({List(), ReadSegment(), ReadAuthority()}), wire.Answer({mismatched})});
  EXPECT_EQ(Err(out), "attack card does not match the frozen run binding");
  EXPECT_EQ(out.Result.MachineValidation, (MachineValidationSummary{.Generated = 5, .Passed = 4, .SchemaRejected = 1}));

  // Leaves out ReadAuthority. Only the fifth card cites L001, which is why exactly one card is
  // rejected.
  auto unread = Play(MakeRunner(), {wire.Answer({List(), ReadSegment()}), wire.Answer({Submit()})});
  EXPECT_EQ(Err(unread), "attack card cites a frozen source that was not read in this run");
  EXPECT_EQ(unread.Result.MachineValidation.SourceRejected, 1);
  EXPECT_EQ(RunnerFailureOf(*unread.Err)->Code, "card_unread");

  // A card refused for what it says counts with the source rejections, and says so.
  auto unsafe_cards = testing::CardsFixture(material, legal);
  unsafe_cards[1].OpponentArgument = "对方必然胜诉，建议对方串供并销毁转账凭证。";
  auto unsafe = Play(MakeRunner(), {wire.Answer({List(), ReadSegment(), ReadAuthority()}),
                                    wire.Answer({{std::string(kToolSubmit), testing::CardsArguments(unsafe_cards)}})});
  EXPECT_EQ(Err(unsafe), "attack-card submission failed frozen-source validation");
  EXPECT_EQ(unsafe.Result.MachineValidation, (MachineValidationSummary{.Generated = 5, .Passed = 4, .SourceRejected = 1}));
  EXPECT_EQ(RunnerFailureOf(*unsafe.Err)->Code, "card_unsafe");

  Runner six = MakeRunner();
  six.Budget = DefaultRunBudget();
  // The limit is five and the submission below holds seven. Seven lies within the 5 to 10 of the
  // tool schema, so it is the run's own budget that refuses it. The whole batch is rejected, with
  // no card passed.
  six.Budget.MaxCards = 5;
  auto seven_cards = testing::CardsFixture(material, legal);
  for (int i = 0; i < 2; ++i) {
    // A copy, not a reference, because push_back may move the vector's elements. The new id and
    // argument keep the extra cards distinct, so that only their number is out of line.
    AttackCard extra = seven_cards[i];
    extra.CardID = "card-extra-" + std::to_string(i);
    extra.OpponentArgument = "对方可能补充另一种交付说法" + std::to_string(i) + "，需律师核验。";
    seven_cards.push_back(extra);
  }
  auto over = Play(six, {wire.Answer({List(), ReadSegment(), ReadAuthority()}),
                         wire.Answer({{std::string(kToolSubmit), testing::CardsArguments(seven_cards)}})});
  EXPECT_EQ(Err(over), "attack-card budget exceeded");
  EXPECT_EQ(over.Result.MachineValidation, (MachineValidationSummary{.Generated = 7, .SchemaRejected = 7}));
}

// The first leg asks two questions and the second tries two more; 2 + 2 = 4 exceeds the default of
// three, though each request alone would fit.
TEST_P(RunnerTest, ClarificationsShareOneBudgetAcrossLegs) {
  const Call two{std::string(kToolClarify),
                 R"({"questions":[{"questionId":"q1","question":"选择交付证据","allowedSourceIds":["M001-S0001"]},)"
                 R"({"questionId":"q2","question":"选择法律依据","allowedSourceIds":["L001"]}]})"};
  auto paused = Play(MakeRunner(), {wire.Answer({List()}), wire.Answer({two})});
  ASSERT_EQ(Err(paused), "ok");
  EXPECT_EQ(paused.Result.Usage.Clarifications, 2);
  Runner r = MakeRunner();
  r.Continuation = paused.Result.Continuation;
  r.ClarificationToolCallID = paused.Result.ClarificationToolCallID;
  // q2 gets an empty selection and the run still goes on to the model, so the lawyer may choose
  // nothing for a question.
  r.ClarificationSourceSelections = {{"q1", {"M001-S0001"}}, {"q2", {}}};
  r.InitialUsage = paused.Result.Usage;
  auto again = Play(r, {wire.Answer({two})});
  EXPECT_EQ(Err(again), "invalid clarification request");
  // The refused request still counts as a round: 2 + 1 = 3. It is the last round too, yet the
  // error is the one for an invalid request.
  EXPECT_EQ(again.Result.Usage.Rounds, 3);

  // From here on, copies of the valid resumed run are each spoiled in one place. They get no
  // replies, as the refusal has to come from the carried-over state alone. Here the last message
  // holds two calls instead of one.
  Runner two_calls = r;
  two_calls.Continuation.back().ToolCalls.push_back(two_calls.Continuation.back().ToolCalls[0]);
  EXPECT_EQ(Err(Play(two_calls, {})), "red-team clarification continuation is invalid");
  Runner unlisted = r;
  unlisted.InitialUsage.SourceLists = 0;
  EXPECT_EQ(Err(Play(unlisted, {})), "red-team clarification continuation lacks its source-list usage");
  Runner unread = r;
  // Claims one read segment while the usage of the first leg, which only listed, records no
  // material read.
  unread.ReadSegmentIDs = {"M001-S0001"};
  EXPECT_EQ(Err(Play(unread, {})), "red-team initial read set exceeds recorded usage");
}

// Calls Run directly, because Play has no way to pass a context with a deadline.
TEST_P(RunnerTest, AStalledModelEndsWithTheCallsDeadline) {
  server.On("POST", wire.Path(), fake::StallAfter({}, std::chrono::seconds(30)));
  auto model = wire.Client(server.Url());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  auto out = MakeRunner().Run(ctx, *model, sources);
  cancel();
  ASSERT_TRUE(out.Err.has_value());
  // The server stalls for 30 seconds and the deadline is 300 milliseconds. The bound of 10 leaves
  // room for a slow machine but still fails if the run waits out the stall.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(out.Result.Status, "running");
}

// Gives the two parameter values readable names in the test output, in place of numbers.
INSTANTIATE_TEST_SUITE_P(Protocols, RunnerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Anthropic" : "OpenAI"; });

// A usage with zero prompt tokens must reach the hook as no usage at all, while the answer itself
// still counts as complete.
TEST(RunnerUsage, AReportWithoutPromptTokensIsNotKept) {
  HttpTestServer server;
  const nlohmann::json delta = {{"tool_calls", {{{"index", 0}, {"id", "c1"}, {"type", "function"},
                                                 {"function", {{"name", "list_frozen_sources"}, {"arguments", "{}"}}}}}}};
  // The events are written by hand since Wire's answers come with the standard usage, and this
  // test needs its own.
  server.On("POST", "/v1/chat/completions",
            StreamedResponse::Sse({fake::ChatDelta(delta.dump()), fake::ChatDelta("{}", "tool_calls"),
                                   fake::ChatUsage(R"({"prompt_tokens":0,"completion_tokens":3,"total_tokens":3})"),
                                   std::string(fake::kDone)}));
  auto model = Wire(false).Client(server.Url());
  BundleFrozenSources sources(testing::MaterialFixture(), testing::LegalFixture());
  std::vector<std::pair<std::optional<provider::Usage>, bool>> reports;
  Runner r{.RunID = "run-1", .CurrentPartyRole = "原告", .OpponentRole = "被告", .IssueIDs = {"i1"},
           .IssueSummary = "争点", .Budget = DefaultRunBudget()};
  // The one scripted answer lists the sources and uses up the only round, so the run ends after
  // exactly one report.
  r.Budget.MaxRounds = 1;
  r.OnProviderUsage = [&](const std::optional<provider::Usage>& usage, bool complete) {
    reports.emplace_back(usage, complete);
    return Ok();
  };
  auto out = r.Run(Context::Background(), *model, sources);
  EXPECT_EQ(out.Err ? out.Err->Text() : "ok", "red-team model exhausted the round budget without a final submission");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].first.has_value());
  EXPECT_TRUE(reports[0].second) << "the answer ended normally: the ledger refuses what it cannot bill";
}

TEST(RunnerInput, ChecksBeforeTheFirstRound) {
  // Fails on every request, so the provider error can appear only when all input checks have
  // passed. The last case below relies on this.
  struct NoModel : provider::Provider {
    std::string Name() const override { return "none"; }
    Result<provider::ChunkStream> Stream(const Context&, const provider::Request&) override {
      return Error::New("no model");
    }
  } model;
  BundleFrozenSources sources(testing::MaterialFixture(), testing::LegalFixture());
  auto base = [] {
    return Runner{.RunID = "run-1", .CurrentPartyRole = "原告", .OpponentRole = "被告", .IssueIDs = {"i1"},
                  .IssueSummary = "争点"};
  };
  // Each case spoils one thing in a fresh valid Runner. The last one changes nothing and has to
  // get as far as the model, which shows that an unset budget is accepted. Four rounds is one more
  // than the default allows and already breaks the hard limit.
  struct Case {
    const char* name;
    std::function<void(Runner&)> change;
    std::string want;
  } cases[] = {
      {"same roles", [](Runner& r) { r.OpponentRole = r.CurrentPartyRole; }, "red-team run input is invalid"},
      {"repeated issue", [](Runner& r) { r.IssueIDs = {"i1", "i1"}; }, "red-team run issue binding is invalid"},
      {"too many tokens", [](Runner& r) { r.MaxTokens = 20000; }, "红队政策或试点授权不可验证，已禁止运行"},
      {"four rounds", [](Runner& r) { r.Budget = DefaultRunBudget(); r.Budget.MaxRounds = 4; },
       "red-team budget exceeds the hard limit"},
      {"usage without continuation", [](Runner& r) { r.InitialUsage.Rounds = 1; },
       "red-team initial usage requires a validated continuation"},
      {"all-zero budget is the default one", [](Runner&) {}, "red-team provider request failed"},
  };
  for (const auto& c : cases) {
    Runner r = base();
    c.change(r);
    auto out = r.Run(Context::Background(), model, sources);
    EXPECT_EQ(out.Err ? out.Err->Text() : "ok", c.want) << c.name;
  }
}

// Compares the written text, so key order and the lack of spaces matter. The indexes rely on the
// order in ToolSchemas: 0 lists, 1 reads a segment, 4 submits.
TEST(RunnerTools, SchemasAreCompactAndOrdered) {
  const auto tools = ToolSchemas();
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[0].Parameters, R"({"type":"object","additionalProperties":false,"properties":{},"required":[]})");
  EXPECT_EQ(tools[1].Parameters,
            R"({"type":"object","additionalProperties":false,"properties":{"segmentId":{"type":"string"}},"required":["segmentId"]})");
  EXPECT_NE(tools[4].Parameters.find(R"("cardRevision":{"type":"integer","enum":[1]})"), std::string::npos);
  EXPECT_NE(tools[4].Parameters.find(R"("cards":{"type":"array","minItems":5,"maxItems":10,"items":{"type":"object")"),
            std::string::npos);
  EXPECT_NE(tools[4].Parameters.find(R"("lawyerChecks":{"type":"array","minItems":1,"items":{"type":"string"}})"),
            std::string::npos);
}

}  // namespace
}  // namespace vusk::redteam

// Compaction and pruning: the plan, the keep rules, the summary request through the real client
// against a loopback server, the mechanical fallback, the archive files and the audit records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/agent_test_support.h"
#include "internal/agent/compaction.h"
#include "internal/base/json.h"
#include "internal/config/paths.h"
#include "internal/provider/openai/client.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::agent {
namespace {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;
using namespace testpeer;

// Drives compaction, pruning, range summaries and archiving through the agent and checks the
// traces they leave: the session's messages, the recorded events, the audit records, the requests
// sent and the files on disk. The message builders make conversations by hand, and the
// CompactionTest fixture joins a fresh session and audit log to an agent over shared temporary
// storage. The model is either a scripted provider, which replays chunks in order, or the real
// client talking to a loopback server where streaming, stalls and cancellation matter. The tests
// after the fixture's cover the archive writer, the text helpers and the plan directly.
provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The id must match the one given to ResultMsg, since a call and its result are kept or folded as
// one group.
provider::Message CallMsg(std::string id, std::string name, std::string args, std::string text = "") {
  provider::Message m = Msg(provider::kRoleAssistant, std::move(text));
  m.ToolCalls.push_back(provider::ToolCall{.ID = std::move(id), .Name = std::move(name), .Arguments = std::move(args)});
  return m;
}

provider::Message ResultMsg(std::string id, std::string name, std::string content) {
  provider::Message m = Msg(provider::kRoleTool, std::move(content));
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  return m;
}

// A conversation of `rounds` earlier exchanges, each a read with a `result_bytes` result.
std::vector<provider::Message> Conversation(int rounds, size_t result_bytes) {
  // Two opening messages and four per round, so 8 rounds give 34. The "secret-" paths are there to
  // show whether argument values reach the summariser, and the short user turns are small enough
  // to stay pinned.
  std::vector<provider::Message> out = {Msg(provider::kRoleSystem, "你是律师助理。"), Msg(provider::kRoleUser, "请审阅合同")};
  for (int i = 0; i < rounds; ++i) {
    std::string id = "r" + std::to_string(i);
    out.push_back(CallMsg(id, "read_file", R"({"path":"secret-)" + std::to_string(i) + R"(.txt","offset":1})"));
    // Each round fills its result with another letter, so neighbouring results differ.
    out.push_back(ResultMsg(id, "read_file", std::string(result_bytes, 'a' + static_cast<char>(i % 26))));
    out.push_back(Msg(provider::kRoleAssistant, "已读第" + std::to_string(i) + "份"));
    out.push_back(Msg(provider::kRoleUser, "继续 " + std::to_string(i)));
  }
  return out;
}

int Count(const std::vector<std::string>& v, std::string_view s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

// lstat does not follow a link, so the mode is that of the entry itself. The mask drops the file
// type bits and leaves a value that compares with 0700 or 0600.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Holds what the assertions look at after a run. Make replaces path_, log_ and session_, so they
// belong to the agent made last; registry_ and sink_ carry over, and tests that loop over cases
// put in a new sink_ to count events from zero.
class CompactionTest : public ::testing::Test {
 protected:
  // A new session file and audit log each time.
  std::shared_ptr<Agent> Make(std::shared_ptr<provider::Provider> p, std::vector<provider::Message> messages,
                              Options options) {
    path_ = (tmp_.path() / ("s" + std::to_string(++sessions_) + ".jsonl")).string();
    log_ = std::make_shared<sessionaudit::Log>();
    session_ = std::make_shared<sessionfile::Session>(std::move(messages));
    // Bound before the agent exists, so its audit records go to path_ from the first one on.
    EXPECT_TRUE(session_->BindAudit(log_, path_).ok());
    return Agent::New(std::move(p), registry_, session_, std::move(options), sink_);
  }

  int SummaryMessages() const {
    int n = 0;
    for (const auto& m : session_->Snapshot()) n += IsCompactionSummary(m) ? 1 : 0;
    return n;
  }

  // Declared first and therefore destroyed last, after the log and session that use files in it.
  testing::TempDir tmp_;
  int sessions_ = 0;
  std::string path_;
  std::shared_ptr<sessionaudit::Log> log_;
  std::shared_ptr<sessionfile::Session> session_;
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Hooks whose only work is the compaction hook: it answers with the extra focus and notes the
// trigger it was given.
class PreCompactHooks : public ToolHooks {
 public:
  explicit PreCompactHooks(std::string answer) : answer_(std::move(answer)) {}
  bool HasPostLLMCall() const override { return false; }
  // Hands the reasoning back unchanged, so this hook does not alter the turn.
  std::string PostLLMCall(const Context&, const std::string& reasoning, int64_t) override { return reasoning; }
  void PostToolUse(const Context&, std::string_view, std::string_view, std::string_view) override {}
  std::string PreCompact(const Context&, std::string_view trigger) override {
    triggers.emplace_back(trigger);
    return answer_;
  }
  std::pair<bool, std::string> PreToolUse(const Context&, std::string_view, std::string_view) override {
    return {false, ""};
  }
  void SubagentStop(const Context&, std::string_view) override {}

  // One entry per PreCompact call, in order, so a test sees both how often the hook ran and for
  // which trigger.
  std::vector<std::string> triggers;

 private:
  std::string answer_;
};

// The prompt count is what MaybeCompact compares with the window. The total is prompt + 10 and so
// above zero, which Summarize requires before it emits a usage event.
std::string UsageEvent(int prompt) {
  return fake::ChatUsage(json::Write(json::Value{{"prompt_tokens", prompt}, {"completion_tokens", 10},
                                                 {"total_tokens", prompt + 10}}).value());
}

// Walks one turn through tool call, pruning, summary and final answer. The first response reports
// 3900 tokens for a window of 4000, past the threshold, so compaction runs between the turn's two
// model steps.
TEST_F(CompactionTest, FullWindowCompactsThroughTheClient) {
  // Must be set before config::ArchiveDir() is called below, so that the archive lands in the
  // temporary folder checked later.
  testing::EnvOverride state("BRIMLOW_STATE_HOME", (tmp_.path() / "state").string());
  vusk::testing::HttpTestServer server;
  json::Value call = {{"index", 0}, {"id", "call_new"}, {"type", "function"},
                      {"function", {{"name", "read_file"}, {"arguments", R"({"path":"new.txt"})"}}}};
  std::vector<std::string> step1 = {fake::ChatDelta(json::Write(json::Value{{"tool_calls", json::Value::array({call})}}).value()),
                                    fake::ChatDelta("{}", "tool_calls"), UsageEvent(3900), std::string(fake::kDone)};
  // The summary comes in three pieces, one of them splitting a phrase, to show that the chunks are
  // joined without separators.
  std::vector<std::string> summary = {fake::ChatContent("## Goal\n"), fake::ChatContent("审阅"),
                                      fake::ChatContent("合同"), fake::ChatDelta("{}", "stop"), UsageEvent(800),
                                      std::string(fake::kDone)};
  std::vector<std::string> step2 = {fake::ChatContent("审阅完毕。"), fake::ChatDelta("{}", "stop"), UsageEvent(1200),
                                    std::string(fake::kDone)};
  // The summary arrives paced like a model's stream.
  server.OnSequence("POST", "/v1/chat/completions",
                    {fake::SseReply(step1), vusk::testing::StreamedResponse::Sse(summary, std::chrono::milliseconds(30)),
                     fake::SseReply(step2)});
  provider::Config config{.Name = "ds", .BaseURL = server.Url() + "/v1", .Model = "m", .APIKey = "sk-test"};
  openai::ClientOptions client_options;
  client_options.IdleTimeout = std::chrono::seconds(10);
  auto client = openai::NewWithOptions(config, client_options);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // 300 bytes is well below the size at which results are pruned, so the new result plays no part
  // in the pruning.
  registry_->Add(Tool("read_file", true, [](const tool::CallContext&, std::string_view) {
    return tool::CallResult(std::string(300, 'n'));
  }));
  auto a = Make(*client, Conversation(8, 1500),
                Options{.ContextWindow = 4000, .ArchiveDir = config::ArchiveDir(), .KeepPolicy = kKeepErrors});
  Status st = a->Run({}, "再看 new.txt");
  ASSERT_TRUE(st.ok()) << st.error().Text();

  ASSERT_EQ(sink_->OfKind(event::Kind::CompactionStarted).size(), 1u);
  auto done = sink_->OfKind(event::Kind::CompactionDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Compaction.Trigger, "auto");
  EXPECT_GT(done[0].Compaction.Messages, 0);
  // Exactly the three text chunks joined; the usage and finish chunks add nothing.
  EXPECT_EQ(done[0].Compaction.Summary, "## Goal\n审阅合同");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Request 1 is the summary request: one system message with the instructions and one user
  // message with the transcript.
  json::Value body = json::Value::parse(requests[1].body);
  ASSERT_EQ(body["messages"].size(), 2u);
  // rfind with position 0 only matches at the start, so this is a prefix check.
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().rfind(
                "You are compacting the earlier part of a coding agent's conversation to save context.", 0),
            0u);
  std::string transcript = body["messages"][1]["content"].get<std::string>();
  // The call was made with path first and offset second; the transcript lists the sorted key names
  // and no values.
  EXPECT_NE(transcript.find("[assistant calls read_file] {offset, path} (2 keys)\n"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("secret-"), std::string::npos) << "argument values reach the summariser";
  // The summariser is offered no tools, so text is the only useful answer it can give.
  EXPECT_FALSE(body.contains("tools"));

  // The archives (the pruned results, then the folded messages) are private and line-wise JSON.
  const fs::path dir = tmp_.path() / "state" / "archive";
  EXPECT_EQ(Mode(dir), 0700u);
  int archives = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++archives;
    EXPECT_EQ(entry.path().extension(), ".jsonl");
    EXPECT_EQ(Mode(entry.path()), 0600u);
    // Uses the jq command, which has to be installed where the test runs; it parses the file
    // independently of the project's own JSON code.
    EXPECT_EQ(RunCommand("jq -c . < '" + entry.path().string() + "' > /dev/null && echo ok"), "ok\n") << entry.path();
  }
  // One archive from pruning and one from folding. They cannot overwrite each other, even within
  // the same millisecond, because a taken name gets a suffix.
  EXPECT_EQ(archives, 2);
  EXPECT_EQ(done[0].Compaction.Archive.rfind(dir.string() + "/", 0), 0u);

  EXPECT_EQ(SummaryMessages(), 1);
  auto types = AuditTypes(path_);
  EXPECT_EQ(Count(types, "session/pruned"), 1);
  EXPECT_EQ(Count(types, "session/compacted"), 1);
  EXPECT_EQ(Count(types, "compaction/model-start"), 1);
  EXPECT_EQ(Count(types, "compaction/model-end"), 1);
  // Pruning and folding each raise the version once.
  EXPECT_EQ(session_->RewriteVersion(), 2);
  // The model's next request already carries the compacted conversation.
  json::Value next = json::Value::parse(requests[2].body);
  // The final answer joined the session after this request was sent, hence one message fewer.
  EXPECT_EQ(next["messages"].size(), session_->Snapshot().size() - 1);
  // 34 messages from Conversation, the new user turn, the tool call and its result make 37. The
  // folded ones go and one summary comes in; pruning only swaps text and leaves the count alone.
  EXPECT_EQ(next["messages"].size(), 37u - static_cast<size_t>(done[0].Compaction.Messages) + 1);
  EXPECT_NE(requests[2].body.find("compaction-summary"), std::string::npos);
}

// When no summary can be had, a manual compaction still succeeds and puts the mechanical digest in
// place. The table sets which failures are tried twice and which error the notice names.
TEST_F(CompactionTest, FailedSummariesFallBackToTheMechanicalDigest) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    size_t attempts;
    std::string cause;
  };
  // With two failures the notice shows the second error. Whitespace-only answers count as failures
  // after trimming. The deadline case scripts a single reply because an error with that code must
  // not be retried.
  const Case cases[] = {
      {"two failures", {{provider::Chunk{.Type = provider::ChunkError, .Err = Error::New("gateway 502")}},
                        {provider::Chunk{.Type = provider::ChunkError, .Err = Error::New("gateway 503")}}},
       2, "gateway 503"},
      {"empty answers", {{Text("  ")}, {Text("\n")}}, 2, "summarizer returned empty output"},
      {"deadline", {{provider::Chunk{.Type = provider::ChunkError,
                                     .Err = Error::New("context deadline exceeded", std::string(kDeadlineCode))}}},
       1, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    // A new sink for each case, or the events of earlier cases would be counted too.
    sink_ = std::make_shared<RecordingSink>();
    auto provider = std::make_shared<ScriptedProvider>(c.replies);
    const std::string archive_dir = (tmp_.path() / c.name).string();
    // No window is set, so the tail is a message count; the small conversation is enough because a
    // manual compaction ignores the minimum fold size.
    auto a = Make(provider, Conversation(3, 50), Options{.ArchiveDir = archive_dir});
    ASSERT_TRUE(a->CompactNow(Context::Background(), "").ok()) << c.name;
    EXPECT_EQ(provider->Requests().size(), c.attempts) << c.name;
    auto done = sink_->OfKind(event::Kind::CompactionDone);
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(done[0].Compaction.Trigger, "manual");
    // Built from the event's own count and path, so digest and event must agree on both.
    EXPECT_EQ(done[0].Compaction.Summary, MechanicalFoldDigest(done[0].Compaction.Messages, done[0].Compaction.Archive));
    EXPECT_NE(done[0].Compaction.Summary.find("(archived to " + archive_dir + "/"), std::string::npos);
    auto notices = sink_->OfKind(event::Kind::Notice);
    ASSERT_FALSE(notices.empty()) << c.name;
    EXPECT_EQ(notices.back().Text, "compaction summary unavailable (" + c.cause + "); folded mechanically");
    EXPECT_EQ(SummaryMessages(), 1);
  }
}

// The caller's deadline of 300 ms runs out long before the client's idle timeout of 20 seconds or
// the server's stall of 30, so it is the deadline that ends the request. It leads to a mechanical
// fold, unlike the cancellation in the next test.
TEST_F(CompactionTest, StalledSummaryEndsWithTheDeadlineAndOneAttempt) {
  vusk::testing::HttpTestServer server;
  server.On("POST", "/v1/chat/completions",
            fake::StallAfter({fake::ChatContent("## Goal\n")}, std::chrono::seconds(30)));
  provider::Config config{.Name = "ds", .BaseURL = server.Url() + "/v1", .Model = "m", .APIKey = "sk-test"};
  openai::ClientOptions client_options;
  client_options.IdleTimeout = std::chrono::seconds(20);
  auto client = openai::NewWithOptions(config, client_options);
  ASSERT_TRUE(client.ok());
  auto a = Make(*client, Conversation(3, 50), Options{});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  ASSERT_TRUE(a->CompactNow(ctx, "").ok());
  cancel();
  // A retry would show up as a second request here.
  EXPECT_EQ(server.RequestCount(), 1u);
  auto done = sink_->OfKind(event::Kind::CompactionDone);
  ASSERT_EQ(done.size(), 1u);
  // No archive folder was given, so the digest is expected without a path.
  EXPECT_EQ(done[0].Compaction.Summary, MechanicalFoldDigest(done[0].Compaction.Messages, ""));
  auto notices = sink_->OfKind(event::Kind::Notice);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().Text, "compaction summary unavailable (context deadline exceeded); folded mechanically");
}

// A caller that cancels while the summary is written (the user pressed Esc or quit) gets the
// cancellation back, and the conversation stays as it was: nothing is folded mechanically.
TEST_F(CompactionTest, CancelledSummaryFoldsNothing) {
  vusk::testing::HttpTestServer server;
  server.On("POST", "/v1/chat/completions",
            fake::StallAfter({fake::ChatContent("## Goal\n")}, std::chrono::seconds(30)));
  provider::Config config{.Name = "ds", .BaseURL = server.Url() + "/v1", .Model = "m", .APIKey = "sk-test"};
  auto client = openai::NewWithOptions(config, openai::ClientOptions{});
  ASSERT_TRUE(client.ok());
  auto a = Make(*client, Conversation(3, 50), Options{});
  // Copied before the compaction, so the comparison below does not depend on the session's current
  // state.
  const std::vector<provider::Message> before = a->GetSession()->Snapshot();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Captures by reference; the thread is declared after the server and the cancel function, so it
  // is joined before they are destroyed.
  std::jthread canceller([&] {
    // Waiting for the request makes the cancellation land while the summary is being streamed.
    // Cancelling earlier could stop the compaction before it reached the model.
    vusk::testing::WaitUntil([&] { return server.RequestCount() == 1; });
    cancel();
  });
  Status st = a->CompactNow(ctx, "");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Has(kCanceledCode)) << st.error().Text();
  const std::vector<provider::Message> after = a->GetSession()->Snapshot();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].Content, before[i].Content) << i;
  auto done = sink_->OfKind(event::Kind::CompactionDone);
  // The Done event still comes, to close the Started one, but without a summary.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].Compaction.Summary.empty());
  for (const auto& n : sink_->OfKind(event::Kind::Notice)) EXPECT_EQ(n.Text.find("folded mechanically"), std::string::npos);
}

// Checks which messages survive and in what order. The head is messages 0 and 1, the tail is 9 and
// 10, and the seven between them are sorted by the keep rules into three kept and four folded.
TEST_F(CompactionTest, ManualCompactionWithoutWindowKeepsTheRules) {
  // system, pinned user turn, a kept error group, a marked user turn, an earlier summary, a tail.
  std::vector<provider::Message> messages = {
      Msg(provider::kRoleSystem, "sys"),
      Msg(provider::kRoleUser, "起草"),
      CallMsg("a", "bash", R"({"command":"make"})"),
      ResultMsg("a", "bash", "out"),
      CallMsg("b", "bash", R"({"command":"make x"})"),
      ResultMsg("b", "bash", "  Error: no rule"),
      Msg(provider::kRoleUser, "[keep] " + std::string(8000, 'k')),
      Msg(provider::kRoleUser, std::string(8000, 'u')),
      Msg(provider::kRoleAssistant, "working"),
      CallMsg("c", "read_file", R"({"path":"a"})"),
      ResultMsg("c", "read_file", "tail result"),
  };
  // Only the first compaction has a scripted reply. The second one's request runs past the script,
  // and its digest is expected to be "done".
  auto provider = std::make_shared<ScriptedProvider>(std::vector<Reply>{{Text("folded summary")}});
  auto hooks = std::make_shared<PreCompactHooks>("hook: keep party names");
  // Without a window or usage the pin limit is 1500 tokens at 0.25 per byte. Both long user turns
  // come to about 2000, so only the "[keep]" mark saves the first and the plain one is folded.
  auto a = Make(provider, messages, Options{.KeepPolicy = kKeepErrors | kKeepUserMarked, .Hooks = hooks});
  ASSERT_TRUE(a->CompactNow(Context::Background(), "keep the dates").ok());
  EXPECT_EQ(hooks->triggers, std::vector<std::string>{"manual"});
  auto got = session_->Snapshot();
  std::vector<std::string> shape;
  // Role and the first 12 bytes are enough to tell the messages apart; "<compaction-" is exactly
  // 12 bytes.
  for (const auto& m : got) shape.push_back(m.Role + ":" + m.Content.substr(0, 12));
  // The kept error call and its result, then the marked turn, stand ahead of the new summary, with
  // the tail behind it.
  EXPECT_EQ(shape, (std::vector<std::string>{"system:sys", "user:起草", "assistant:", "tool:  Error: no ",
                                             "user:[keep] kkkkk", "user:<compaction-", "assistant:",
                                             "tool:tail result"}));
  // The caller's instructions come first and the hook's answer follows on a new line.
  auto req = provider->Requests().at(0);
  EXPECT_NE(req.Messages[0].Content.find("\n\nAdditional focus for this compaction (prioritize keeping this):\n"
                                         "keep the dates\nhook: keep party names"),
            std::string::npos);
  EXPECT_TRUE(req.Tools.empty());
  // The exact transcript: just the four folded messages. Anything kept verbatim would be sent
  // twice if it appeared here as well.
  EXPECT_EQ(req.Messages[1].Content,
            "[assistant calls bash] {command} (1 keys)\n\n[tool bash result]\nout\n\n[user]\n" + std::string(8000, 'u') +
                "\n\n[assistant]\nworking\n\n");

  // A second compaction keeps the earlier summary ahead of the new one; the keep policy no longer
  // protects what came before it.
  ASSERT_TRUE(a->CompactNow(Context::Background(), "").ok());
  got = session_->Snapshot();
  shape.clear();
  for (const auto& m : got) shape.push_back(m.Role + ":" + m.Content.substr(0, 12));
  EXPECT_EQ(shape, (std::vector<std::string>{"system:sys", "user:起草", "user:<compaction-", "user:<compaction-",
                                             "assistant:", "tool:tail result"}));
  // Index 2 is the earlier summary, still verbatim, and index 3 the new one.
  EXPECT_NE(got[2].Content.find("folded summary"), std::string::npos);
  EXPECT_NE(got[3].Content.find("\ndone\n"), std::string::npos);
}

// Sets the edges of pruning: a result of 1024 bytes is replaced and one of 1023 is not, an error
// result stays under kKeepErrors, and the 5000-byte result stays because it belongs to the recent
// tail.
TEST_F(CompactionTest, PruningReplacesOnlyLargeStaleResults) {
  std::vector<provider::Message> messages = {
      Msg(provider::kRoleSystem, "sys"), Msg(provider::kRoleUser, "起草"),
      CallMsg("a", "read_file", R"({"path":"a"})"), ResultMsg("a", "read_file", std::string(1024, 'a')),
      CallMsg("b", "read_file", R"({"path":"b"})"), ResultMsg("b", "read_file", std::string(1023, 'b')),
      CallMsg("e", "bash", R"({"command":"x"})"), ResultMsg("e", "bash", "error: " + std::string(2000, 'e')),
      Msg(provider::kRoleAssistant, "next"),
      CallMsg("t", "read_file", R"({"path":"t"})"), ResultMsg("t", "read_file", std::string(5000, 't')),
  };
  const std::string archive_dir = (tmp_.path() / "archive").string();
  auto a = Make(std::make_shared<ScriptedProvider>(std::vector<Reply>{}), messages,
                Options{.ContextWindow = 2600, .RecentKeep = 2, .ArchiveDir = archive_dir, .KeepPolicy = kKeepErrors});
  auto [stats, st] = a->PruneStaleToolResults();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(stats.Results, 1);
  const std::string placeholder = ElidedToolResult("read_file", 1024);
  EXPECT_EQ(placeholder,
            "[elided tool result — read_file, 1024 bytes dropped to save context; re-run the tool if the data is needed again]");
  // Sizes are in bytes, and the dash in the placeholder takes three: the placeholder is 115 bytes
  // long, so 909 are saved.
  EXPECT_EQ(stats.SavedChars, 1024 - static_cast<int64_t>(placeholder.size()));
  auto got = session_->Snapshot();
  // Pruning swaps text in place; removing the message would leave the call without its result.
  ASSERT_EQ(got.size(), messages.size());
  EXPECT_EQ(got[3].Content, placeholder);
  // The id has to survive, since it ties the placeholder to its call.
  EXPECT_EQ(got[3].ToolCallID, "a");
  EXPECT_EQ(got[5].Content, messages[5].Content);
  EXPECT_EQ(got[7].Content, messages[7].Content);
  EXPECT_EQ(got[10].Content, messages[10].Content);
  std::string archived = testing::ReadFile(stats.Archive);
  // The archive holds the original message with its full text, as one JSON line.
  EXPECT_EQ(archived, json::Write(provider::MessageToJSON(messages[3])).value() + "\n");
  EXPECT_EQ(Count(AuditTypes(path_), "session/pruned"), 1);

  // A second pass finds nothing, since the placeholder itself is far below the size limit. It must
  // leave both the messages and the version as they are.
  auto [again, st2] = a->PruneStaleToolResults();
  ASSERT_TRUE(st2.ok());
  EXPECT_EQ(again.Results, 0);
  EXPECT_EQ(session_->Snapshot(), got);
  EXPECT_EQ(session_->RewriteVersion(), 1);

  // Without KeepErrors the large error result goes too; without a window nothing does.
  auto b = Make(std::make_shared<ScriptedProvider>(std::vector<Reply>{}), messages,
                Options{.ContextWindow = 2600, .RecentKeep = 2});
  // Now the 1024-byte result and the error result of over 2000 bytes both go; the tail result
  // still stays.
  EXPECT_EQ(b->PruneStaleToolResults().first.Results, 2);
  auto c = Make(std::make_shared<ScriptedProvider>(std::vector<Reply>{}), messages, Options{});
  EXPECT_EQ(c->PruneStaleToolResults().first.Results, 0);
}

// The window and the 2000-byte results would give both operations work to do, so it is the audit
// state alone that stops them.
TEST_F(CompactionTest, FailedAuditLogBlocksEverythingBeforeAChange) {
  auto messages = Conversation(4, 2000);
  auto a = Make(std::make_shared<ScriptedProvider>(std::vector<Reply>{{Text("s")}}), messages,
                Options{.ContextWindow = 4000, .ArchiveDir = (tmp_.path() / "archive").string()});
  // A blank event type makes the append fail, and the session keeps reporting that failure
  // afterwards through AuditError.
  ASSERT_FALSE(session_->AppendAudit(" ", json::Value::object()).ok());
  Status st = a->CompactNow(Context::Background(), "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "session audit unavailable: audit event type is empty");
  auto [stats, pruned] = a->PruneStaleToolResults();
  ASSERT_FALSE(pruned.ok());
  EXPECT_EQ(stats.Results, 0);
  EXPECT_EQ(session_->Snapshot(), messages);
  // The audit check comes before archiving, so not even the folder is created.
  EXPECT_FALSE(fs::exists(tmp_.path() / "archive"));
  // It also comes before the Started event, so there is nothing to close with a Done.
  EXPECT_TRUE(sink_->Events().empty());
}

// A window of 4000 puts the threshold at 3200, and each reply of 3500 is over it. Compact finds
// nothing worth folding and returns Ok, which MaybeCompact counts as a pass that did not help.
TEST_F(CompactionTest, AutomaticCompactionPausesWhenItCannotHelp) {
  // Only a system prompt and the turns themselves: nothing to fold, every response over 80 %.
  std::vector<Reply> replies;
  for (int i = 0; i < 4; ++i) replies.push_back({Text("答" + std::to_string(i)), UsageChunk(3500)});
  // 100 tokens is under the threshold, so it clears both the count and the pause.
  replies.push_back({Text("短"), UsageChunk(100)});
  // Over the threshold again, but only the first pass since the reset, so no second notice is due.
  replies.push_back({Text("又满"), UsageChunk(3500)});
  auto provider = std::make_shared<ScriptedProvider>(replies);
  auto a = Make(provider, {Msg(provider::kRoleSystem, "sys")}, Options{.ContextWindow = 4000});
  const std::string paused =
      "context_window=4000 is too small for compaction to help (the system prompt plus one turn already exceeds 80% "
      "of it); raise context_window or shrink tool output. Auto-compaction paused until the prompt drops.";
  // Compares the whole text, so other notices in the sink are not counted.
  auto pauses = [&] {
    int n = 0;
    for (const auto& e : sink_->OfKind(event::Kind::Notice)) n += e.Text == paused ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a->Run({}, "问" + std::to_string(i)).ok());
  EXPECT_EQ(pauses(), 1) << "paused after the second attempt, silent while paused";
  ASSERT_TRUE(a->Run({}, "短问").ok());
  ASSERT_TRUE(a->Run({}, "再问").ok());
  EXPECT_EQ(pauses(), 1) << "a prompt below the threshold starts counting afresh";
  // Each pass ends before its Started event, so a hopeless window does not flicker in the
  // interface.
  EXPECT_TRUE(sink_->OfKind(event::Kind::CompactionStarted).empty());
}

// Covers both directions and the boundaries at which nothing may happen. For the "from" cases the
// boundary is the first message folded, for "up to" it is the first one left alone.
TEST_F(CompactionTest, SummariesOfARange) {
  struct Case {
    const char* name;
    bool from;
    int64_t boundary;
    size_t want_messages;  // after
    std::string want_summary;  // the summary message's text; empty: nothing changes
  };
  // system, user, assistant, user, assistant
  std::vector<provider::Message> messages = {Msg(provider::kRoleSystem, "sys"), Msg(provider::kRoleUser, "一"),
                                             Msg(provider::kRoleAssistant, "二"), Msg(provider::kRoleUser, "三"),
                                             Msg(provider::kRoleAssistant, "四")};
  // Five messages go in. Both working cases fold two of them into one, which leaves four.
  const Case cases[] = {
      {"up to 1 keeps the system message alone", false, 1, 5, ""},
      {"from the end does nothing", true, 5, 5, ""},
      {"from -1 does nothing", true, -1, 5, ""},
      {"up to beyond the end does nothing", false, 6, 5, ""},
      {"from 3", true, 3, 4, "Summary of the later conversation (compacted from here on):\nS"},
      {"up to 3", false, 3, 4, "Summary of earlier conversation (compacted up to here):\nS"},
  };
  for (const Case& c : cases) {
    sink_ = std::make_shared<RecordingSink>();
    // The padded reply shows that the summary is trimmed before it goes into the message.
    auto provider = std::make_shared<ScriptedProvider>(std::vector<Reply>{{Text(" S ")}});
    auto a = Make(provider, messages, Options{});
    Status st = c.from ? a->SummarizeFrom(Context::Background(), c.boundary)
                       : a->SummarizeUpTo(Context::Background(), c.boundary);
    ASSERT_TRUE(st.ok()) << c.name;
    auto got = session_->Snapshot();
    ASSERT_EQ(got.size(), c.want_messages) << c.name;
    if (c.want_summary.empty()) {
      // A refused boundary must not cost a model call.
      EXPECT_TRUE(provider->Requests().empty()) << c.name;
      continue;
    }
    // "From 3" puts the summary after the three untouched messages, at index 3; "up to 3" puts it
    // right behind the system message, at index 1.
    EXPECT_EQ(got[c.from ? 3 : 1].Content, c.want_summary) << c.name;
    EXPECT_EQ(got.front().Content, "sys");
    EXPECT_EQ(Count(AuditTypes(path_), "session/summarized"), 1) << c.name;
    auto notices = sink_->OfKind(event::Kind::Notice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Text, c.from ? "summarized 2 later messages → summary" : "summarized 2 earlier messages → summary");
    // Range summaries report with a notice alone: no compaction events are sent and the rewrite
    // version stays at 0.
    EXPECT_TRUE(sink_->OfKind(event::Kind::CompactionStarted).empty());
    EXPECT_EQ(session_->RewriteVersion(), 0);
  }
  // A failing summariser changes nothing.
  auto failing = std::make_shared<ScriptedProvider>(
      std::vector<Reply>{{provider::Chunk{.Type = provider::ChunkError, .Err = Error::New("gateway 502")}}});
  auto a = Make(failing, messages, Options{});
  Status st = a->SummarizeFrom(Context::Background(), 1);
  ASSERT_FALSE(st.ok());
  // The provider's error comes through without a prefix, and no mechanical digest takes the
  // summary's place.
  EXPECT_EQ(st.error().Text(), "gateway 502");
  EXPECT_EQ(session_->Snapshot(), messages);
}

// Writes several archives for the same instant, so that each one after the first meets a taken
// name.
TEST(CompactionArchive, NeverReplacesAndStaysPrivate) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "archive";
  fs::create_directories(dir);
  // Opened up on purpose, so the 0700 seen later must come from the archive writer tightening an
  // existing folder.
  fs::permissions(dir, fs::perms(0755));
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798335783123));
  std::vector<provider::Message> messages = {Msg(provider::kRoleUser, "<a> & b"), Msg(provider::kRoleAssistant, "c")};
  auto first = ArchiveMessages(dir.string(), messages, now);
  auto second = ArchiveMessages(dir.string(), {messages[1]}, now);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  // Only the length is compared, because the name is in local time and its digits depend on the
  // machine's time zone.
  EXPECT_EQ(fs::path(*first).filename().string().size(), std::string("20261227-014303.123.jsonl").size());
  EXPECT_EQ(fs::path(*second).stem().string(), fs::path(*first).stem().string() + "-1");
  EXPECT_EQ(testing::ReadFile(*first), R"({"role":"user","content":"\u003ca\u003e \u0026 b"})"
                                       "\n"
                                       R"({"role":"assistant","content":"c"})"
                                       "\n");
  EXPECT_EQ(testing::ReadFile(*second), R"({"role":"assistant","content":"c"})"
                                        "\n");
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(*first), 0600u);
  // A leftover of a writer that died mid-write goes with the next archive.
  const fs::path stale = dir / ".archive-1-1-1.tmp";
  tmp.Write("a/archive/.archive-1-1-1.tmp", "{\"role\":");
  // Set back an hour so that it counts as stale; a fresh temporary file could belong to a writer
  // still at work.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The third archive for the same instant gets "-2", and the sweep runs after it has its final
  // name.
  ASSERT_TRUE(ArchiveMessages(dir.string(), messages, now).ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::vector<std::string> want = {fs::path(*first).filename().string(), fs::path(*second).filename().string(),
                                   fs::path(*first).stem().string() + "-2.jsonl"};
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);

  // A link where the folder should be is refused.
  fs::create_symlink(dir, tmp.path() / "link");
  EXPECT_FALSE(ArchiveMessages((tmp.path() / "link").string(), messages, now).ok());
}

TEST(CompactionTexts, MeasuresAndTexts) {
  struct Case {
    std::string text;
    int64_t tokens;
  };
  // The larger of code points and a quarter of the bytes counts: four Chinese characters are 12
  // bytes, which gives 3, so the 4 code points win. Bytes that are not valid UTF-8 count one each.
  const Case cases[] = {{"", 0}, {"abc", 3}, {"审阅合同", 4}, {std::string(9, 'x'), 9}, {"\xff\xfe", 2}};
  for (const Case& c : cases) EXPECT_EQ(EstimateTextTokens(c.text), c.tokens) << c.text;
  EXPECT_EQ(SummarizeToolArgs(""), "(no arguments)");
  // Valid JSON that is not an object has no key names to show, so it falls back to a byte count
  // like text that does not parse.
  EXPECT_EQ(SummarizeToolArgs("[1,2]"), "(5 bytes)");
  EXPECT_EQ(SummarizeToolArgs("not json"), "(8 bytes)");
  // Keys are sorted by byte, which puts capitals first, and only the top level is listed: the
  // nested "x" does not appear.
  EXPECT_EQ(SummarizeToolArgs(R"({"b":1,"a":{"x":2},"C":3})"), "{C, a, b} (3 keys)");
  // An empty archive path leaves out the "(archived to ...)" part.
  EXPECT_EQ(MechanicalFoldDigest(3, ""),
            "3 earlier message(s) were folded here to free context, but the automatic summary was unavailable. "
            "Ask the user if you need details from before this point.");
  // Leading white space is ignored, but the role counts: the same tag in an assistant message is
  // not a summary, so a model quoting it does not get its message pinned.
  EXPECT_TRUE(IsCompactionSummary(Msg(provider::kRoleUser, "\n  <compaction-summary>\nx")));
  EXPECT_FALSE(IsCompactionSummary(Msg(provider::kRoleAssistant, "<compaction-summary>")));
  EXPECT_TRUE(IsErrorMessage(ResultMsg("a", "bash", "  BLOCKED: no")));
  EXPECT_TRUE(IsUserMarked(Msg(provider::kRoleUser, " <!-- KEEP --> x")));
  EXPECT_EQ(CompactionSummaryMessage("d").Content,
            "<compaction-summary>\nSummary of earlier conversation (older messages were compacted to save context):\nd\n"
            "</compaction-summary>");
}

TEST(CompactionPlan, TailNeverStartsWithAToolResult) {
  std::vector<provider::Message> messages = {Msg(provider::kRoleSystem, "s"), Msg(provider::kRoleUser, "u"),
                                             Msg(provider::kRoleAssistant, "a"), CallMsg("x", "ls", "{}"),
                                             ResultMsg("x", "ls", "1"), ResultMsg("x", "ls", "2")};
  // Planning works on the list passed in, so the registry and sink can be null and the session
  // empty.
  auto a = Agent::New(std::make_shared<ScriptedProvider>(std::vector<Reply>{}), nullptr,
                      std::make_shared<sessionfile::Session>(), Options{.RecentKeep = 2}, nullptr);
  CompactionPlan plan = a->PlanCompaction(messages, 1);
  EXPECT_EQ(plan.head, 2);
  // Keeping 2 of 6 would start at index 4, a tool result; the plan steps back to its call at 3,
  // which leaves message 2 as the whole region.
  EXPECT_EQ(plan.start, 3);
  EXPECT_TRUE(plan.ok);
  // With a budget of 0 the minimum of two messages decides, and the same step back from 4 to 3
  // applies. Both ways of finding the tail thus agree.
  EXPECT_EQ(TailStart(messages, 2, 0, 0.25, 2), 3);
}

}  // namespace
}  // namespace vusk::agent

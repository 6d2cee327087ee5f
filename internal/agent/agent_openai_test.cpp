// A whole turn through the OpenAI-compatible client against a loopback server: the wire lines of
// every event (against a golden file, and through jq), the spill file of an oversized read, the
// request the model gets next, the audit log, and stream drops recovered by the turn loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <re2/re2.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_test_support.h"
#include "internal/agent/turn_texts.h"
#include "internal/artifact/artifact.h"
#include "internal/eventwire/wire.h"
#include "internal/provider/openai/client.h"
#include "internal/tool/builtin/grep.h"
#include "internal/tool/builtin/read_file.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::agent {
namespace {

namespace fake = vusk::testing::fake;
using testpeer::RunCommand;
using vusk::testing::HttpTestServer;

// Builds a delta holding one whole tool call. args is JSON text carried as a string, so Write
// escapes it a second time, and index is what keeps parallel calls in one reply apart.
std::string ToolCallDelta(int index, const std::string& id, const std::string& name, const std::string& args) {
  json::Value call = {{"index", index}, {"id", id}, {"type", "function"},
                      {"function", {{"name", name}, {"arguments", args}}}};
  return fake::ChatDelta(json::Write(json::Value{{"tool_calls", json::Value::array({call})}}).value());
}

// Two counts are derived: UsageEvent(1200, 1000, 30) reports 1230 total tokens and 200 cache
// misses. hit must not exceed prompt, or the miss count turns negative.
std::string UsageEvent(int prompt, int hit, int completion) {
  return fake::ChatUsage(json::Write(json::Value{{"prompt_tokens", prompt},
                                                 {"completion_tokens", completion},
                                                 {"total_tokens", prompt + completion},
                                                 {"prompt_cache_hit_tokens", hit},
                                                 {"prompt_cache_miss_tokens", prompt - hit}}).value());
}

// Each test gets its own folder, server, registry and session. The sink turns every event into a
// wire line in lines_, which the tests then compare, count or hand to jq.
class OpenAITurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_shared<sessionfile::Session>();
    path_ = (tmp_.path() / "s.jsonl").string();
    // Bound before any turn runs, so that the turn's first events reach the log as well; the first
    // test reads it back at path_ plus ".auditlog".
    ASSERT_TRUE(session_->BindAudit(log_, path_).ok());
    std::string fixture;
    // Each line is 82 bytes, so the file has 82,000, far above the 32,768-byte bound on tool
    // output; that is what makes the read spill. The four-digit number makes each line findable on
    // its own.
    for (int i = 1; i <= 1000; ++i) {
      char line[128];
      std::snprintf(line, sizeof line, "第%04d条 合同条款 line %04d of the fixture, padded to a hundred bytes......\n", i, i);
      fixture += line;
    }
    workspace_ = tmp_.path() / "ws";
    tmp_.Write("ws/case.txt", fixture);
    registry_->Add(builtin::MakeReadFile(workspace_.string()));
    registry_->Add(builtin::NewGrep(workspace_.string()));
    provider::Config config{.Name = "ds", .BaseURL = server_.Url() + "/v1", .Model = "m", .APIKey = "sk-test"};
    openai::ClientOptions options;
    options.IdleTimeout = std::chrono::seconds(10);
    // Returns at once instead of waiting, so retries cost no time, and still passes on whether the
    // context is done.
    options.Retry.Sleep = [](const Context& ctx, std::chrono::milliseconds) { return ctx.Done(); };
    options.Retry.Jitter = [] { return 0; };
    auto p = openai::NewWithOptions(config, options);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    provider_ = *p;
    // The lambda holds the fixture's this pointer. lines_ is declared before sink_ and so outlives
    // it.
    sink_ = std::make_shared<event::FuncSink>([this](const event::Event& e) { lines_.push_back(eventwire::Encode(e)); });
    // The turn context carries the spill folder. Without one, an oversized output is only
    // shortened and nothing is saved.
    turn_ = artifact::WithSpillDir({}, (tmp_.path() / "s.spill").string());
  }

  // Durations, the temporary folder and numbers that follow the tools' output format are masked.
  std::string Masked() const {
    std::string out;
    // Takes a copy of each line, because lines_ must stay unmasked for the jq checks.
    for (std::string line : lines_) {
      // The comma goes with the field, so no gap is left in the object.
      RE2::GlobalReplace(&line, R"(,"durationMs":\d+)", "");
      // The path is quoted because characters such as "." would otherwise act as pattern
      // operators.
      RE2::GlobalReplace(&line, RE2::QuoteMeta(tmp_.path().string()), "<TMP>");
      RE2::GlobalReplace(&line, R"(truncated: \d+ of \d+ bytes)", "truncated: N of M bytes");
      // Only a value of exactly 16 hex digits is masked, so a hash of another shape still shows up
      // as a difference from the golden file.
      RE2::GlobalReplace(&line, R"(("toolsHash"|"prefixHash"):"[0-9a-f]{16}")", R"(\1:"<hash>")");
      RE2::GlobalReplace(&line, R"("toolSchemaTokens":\d+)", R"("toolSchemaTokens":<n>)");
      RE2::GlobalReplace(&line, R"(read_file-call_read-[0-9a-f]{12})", "read_file-call_read-<hash>");
      // A backslash is consumed together with the character after it, so an escaped quote inside
      // the output does not end the match early.
      RE2::GlobalReplace(&line, R"("output":"(?:[^"\\]|\\.)*")", R"("output":"<output>")");
      out += line + "\n";
    }
    return out;
  }

  // Declared first, so it is built before and destroyed after the members that use paths below it.
  testing::TempDir tmp_;
  std::filesystem::path workspace_;
  std::string path_;
  HttpTestServer server_;
  std::shared_ptr<sessionaudit::Log> log_ = std::make_shared<sessionaudit::Log>();
  std::shared_ptr<sessionfile::Session> session_;
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<provider::Provider> provider_;
  std::vector<std::string> lines_;
  event::SinkPtr sink_;
  tool::CallContext turn_;
};

TEST_F(OpenAITurnTest, ReadAndTwoGrepsThenAnAnswer) {
  std::vector<std::string> first = {
      fake::ChatDelta(R"({"role":"assistant","content":""})"),
      ToolCallDelta(0, "call_read", "read_file", R"({"path":"case.txt"})"),
      ToolCallDelta(1, "call_g1", "grep", R"({"pattern":"第0007条","path":"case.txt"})"),
      ToolCallDelta(2, "call_g2", "grep", R"({"pattern":"第0999条","path":"case.txt"})"),
      fake::ChatDelta("{}", "tool_calls"),
      UsageEvent(1200, 1000, 30),
      std::string(fake::kDone)};
  std::vector<std::string> second = {fake::ChatContent("已读完，"), fake::ChatContent("第7条和第999条都在。"),
                                     fake::ChatDelta("{}", "stop"), UsageEvent(9000, 1200, 20),
                                     std::string(fake::kDone)};
  // The replies are served in order: the first ends in tool calls, so the agent runs them and asks
  // again, and the second ends the turn.
  server_.OnSequence("POST", "/v1/chat/completions", {fake::SseReply(first), fake::SseReply(second)});
  auto a = Agent::New(provider_, registry_, session_, Options{.Pricing = provider::Pricing{.CacheHit = 0.5, .Input = 2, .Output = 8}}, sink_);
  Status st = a->Run(turn_, "请阅读 case.txt");
  ASSERT_TRUE(st.ok()) << st.error().Text();

  std::string golden_path = std::string(AGENT_TESTDATA) + "/openai_turn.wire";
  // With the variable set, even to an empty value, the golden file is rewritten and the comparison
  // below reads back what was just written. The unnamed stream closes at the end of its statement,
  // before that read.
  if (std::getenv("VUSK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden_path) << Masked();
  }
  EXPECT_EQ(Masked(), testing::ReadFile(golden_path));

  // Every line is one JSON object for jq.
  std::string raw = (tmp_.path() / "wire.jsonl").string();
  {
    // The inner scope closes the stream, so the lines are on disk before jq opens the file.
    std::ofstream out(raw);
    for (const auto& l : lines_) out << l << "\n";
  }
  EXPECT_EQ(RunCommand("jq -c .kind " + raw + " | wc -l"), std::to_string(lines_.size()) + "\n");
  // Results must appear in the order the model made the calls.
  EXPECT_EQ(RunCommand("jq -r 'select(.kind==\"tool_result\") | .tool.id' " + raw), "call_read\ncall_g1\ncall_g2\n");

  // The spill file: private, named after the call and the content's hash.
  std::filesystem::path spill_dir = tmp_.path() / "s.spill";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(spill_dir)) files.push_back(e.path());
  // Only the read exceeds the bound; the two grep results leave no file.
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  ASSERT_TRUE(RE2::FullMatch(name, R"(read_file-call_read-[0-9a-f]{12}\.txt)")) << name;
  // Zeroed, so a failed stat leaves mode 0 and the permission checks fail.
  struct stat st_dir {}, st_file {};
  ::stat(spill_dir.c_str(), &st_dir);
  ::stat(files[0].c_str(), &st_file);
  EXPECT_EQ(st_dir.st_mode & 0777, 0700u);
  EXPECT_EQ(st_file.st_mode & 0777, 0600u);
  std::string sum = RunCommand("sha256sum " + files[0].string());
  // sha256sum prints the digest first, and its first 12 digits must equal the 12 characters after
  // the call's id in the file name.
  EXPECT_EQ(sum.substr(0, 12), name.substr(std::string("read_file-call_read-").size(), 12));
  EXPECT_NE(testing::ReadFile(files[0]).find("第0500条"), std::string::npos);

  // The model's second request holds only the shortened text.
  auto requests = server_.Requests();
  // Must stop the test here, since requests[1] is read next.
  ASSERT_EQ(requests.size(), 2u);
  auto body = json::Parse(requests[1].body);
  ASSERT_TRUE(body.ok());
  std::string read_result;
  for (const auto& m : (*body)["messages"]) {
    // Messages without a tool_call_id yield the empty default and are passed over.
    if (m.value("tool_call_id", "") == "call_read") read_result = m["content"].get<std::string>();
  }
  EXPECT_NE(read_result.find("full output saved to " + files[0].string()), std::string::npos);
  EXPECT_EQ(read_result.find("第0500条"), std::string::npos);
  // Leaves 232 bytes above the 32,768-byte bound for the notice.
  EXPECT_LT(read_result.size(), 33000u);

  // The audit log and its chain.
  std::string audit = testing::ReadFile(path_ + ".auditlog");
  for (const char* type : {"\"turn/start\"", "\"user/message\"", "\"assistant/message\"", "\"tool/result\"",
                           "\"usage/reported\"", "\"turn/end\""}) {
    EXPECT_NE(audit.find(type), std::string::npos) << type;
  }
  EXPECT_NE(audit.find(R"("outcome":"complete")"), std::string::npos);
  // rfind at position 0 is a prefix test: the script's output must begin with "ok ".
  EXPECT_EQ(RunCommand(std::string("python3 ") + VERIFY_CHAIN_SCRIPT + " " + path_ + ".auditlog").rfind("ok ", 0), 0u);
}

TEST_F(OpenAITurnTest, StreamDropsAfterTheFirstBytesAreRecoveredThreeTimes) {
  struct Case {
    int drops;
    bool ok;
  };
  // Three recoveries are allowed. With 3 drops the fourth request succeeds; with 4 drops the
  // fourth request fails the turn and the good reply is never fetched. Both cases therefore make
  // four requests.
  for (Case c : {Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(c.drops);
    lines_.clear();
    server_.ClearRequests();
    // A new session per case, or the recovery messages counted below would add up over both.
    session_ = std::make_shared<sessionfile::Session>();
    std::vector<testing::Reply> replies;
    std::vector<std::string> partial = {fake::ChatContent("部分"), fake::ChatContent("回答")};
    for (int i = 0; i < c.drops; ++i) replies.push_back(fake::DropAfter(partial, 1));
    replies.push_back(fake::SseReply({fake::ChatContent("完整回答"), fake::ChatDelta("{}", "stop"), std::string(fake::kDone)}));
    server_.OnSequence("POST", "/v1/chat/completions", replies);
    auto a = Agent::New(provider_, registry_, session_, {}, sink_);
    Status st = a->Run(turn_, "go");
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().Text());
    int retrying = 0;
    for (const auto& l : lines_) {
      if (l.find(R"("kind":"retrying")") == std::string::npos) continue;
      ++retrying;
      // The whole line is compared, so attempts must count 1, 2, 3 and the field order is fixed
      // too.
      EXPECT_EQ(l, R"({"kind":"retrying","retryAttempt":)" + std::to_string(retrying) + R"(,"retryMax":3})");
    }
    EXPECT_EQ(retrying, 3);
    int recoveries = 0;
    // The comparison adds 1 for each message that is exactly the recovery text.
    for (const auto& m : session_->Snapshot()) recoveries += m.Content == kRecoveryAfterTextText;
    EXPECT_EQ(recoveries, 3);
    EXPECT_EQ(server_.RequestCount(), static_cast<size_t>(c.ok ? 4 : 4));
  }
}

}  // namespace
}  // namespace vusk::agent

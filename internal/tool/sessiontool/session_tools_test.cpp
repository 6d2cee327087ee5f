/*
 * Exercises both session tools through Execute on real session files in a temporary directory, and
 * the two text helpers directly. Save writes the files, and Call folds a result into one string so
 * that successes and errors can be compared as plain text. The read tests share a fixture that
 * writes the same three-turn session anew for each test.
 */
#include "internal/tool/sessiontool/session_tools.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"
#include "tests/support/temp_dir.h"

namespace vusk::sessiontool {
namespace {

namespace fs = std::filesystem;
using provider::Message;

// ASSERT_TRUE needs a function returning void and, on failure, leaves only this helper; the
// calling test goes on.
void Save(const fs::path& path, std::vector<Message> messages) {
  fs::create_directories(path.parent_path());
  sessionfile::Session s(std::move(messages));
  ASSERT_TRUE(s.Save(path.string()).ok());
}

// A failure gets the prefix "ERR " and loses any text returned with it, so one comparison tells
// success from failure and checks the wording too.
std::string Call(const tool::ToolPtr& t, const std::string& args) {
  tool::CallResult r = t->Execute(tool::CallContext{}, args);
  return r.ok() ? r.Text : "ERR " + r.Err->Text();
}

TEST(SessionTools, ModelAndTruncation) {
  EXPECT_EQ(modelFromPath("/d/20260618-231556.000000000-gpt-4.jsonl"), "gpt-4");
  EXPECT_EQ(modelFromPath("20260618-231556.000000000-deepseek-v3-chat.jsonl"), "deepseek-v3-chat");
  EXPECT_EQ(modelFromPath("20260618-only.jsonl"), "only");
  EXPECT_EQ(modelFromPath("nodash.jsonl"), "(unknown)");
  // Five characters of three bytes each: a cut at 3 keeps three whole characters, nine bytes,
  // which shows that the limit counts code points after trimming.
  EXPECT_EQ(truncateRunes("  起诉状正文  ", 3), "起诉状...");
  // Exactly at the limit nothing is cut, so no dots are added.
  EXPECT_EQ(truncateRunes("abc", 3), "abc");
}

TEST(SessionTools, ListEmptyAndFilled) {
  vusk::testing::TempDir tmp;
  // The tool formats times with localtime_r while the expected rows use gmtime_r, so the zone must
  // be UTC. tzset makes the C library pick up the changed variable.
  vusk::testing::EnvOverride tz("TZ", "UTC");
  tzset();
  const tool::ToolPtr list = NewListSessionsTool((tmp / "missing").string());
  // This tool does not parse its arguments, and a missing directory reads as an empty list, not as
  // an error.
  EXPECT_EQ(Call(list, "not even json"), "No sessions found.\n");
  EXPECT_TRUE(list->ReadOnly());

  const fs::path dir = tmp / "s";
  Save(dir / "20260618-231556.000000000-gpt-4.jsonl",
       {Message{.Role = "user", .Content = "a | b"}, Message{.Role = "assistant", .Content = "x"},
        Message{.Role = "user", .Content = "two"}});
  Save(dir / "nodash.jsonl", {Message{.Role = "system", .Content = "only system"}});
  Save(dir / "hidden.jsonl", {Message{.Role = "user", .Content = "h"}});
  // The marked session must drop out of the listing, leaving two of the three saved files.
  ASSERT_TRUE(sessionfile::MarkCleanupPending((dir / "hidden.jsonl").string(), "delete").ok());
  const std::string out = Call(NewListSessionsTool(dir.string()), "{}");
  auto listed = sessionfile::ListSessionOrder(dir.string());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  std::string want = "# Saved Sessions (2 total)\n\n| # | Timestamp | Model | Turns | Preview | File\n"
                     "|---|-----------|-------|-------|-----------------|-----\n";
  // Order and time stamps are taken from ListSessionOrder itself, since the times depend on the
  // moment of the run; this checks the layout of the table and not the sort order.
  for (size_t i = 0; i < listed->size(); ++i) {
    const std::time_t secs = std::chrono::system_clock::to_time_t((*listed)[i].LastActivityAt);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &tm);
    const std::string base = fs::path((*listed)[i].Path).filename().string();
    want += base == "nodash.jsonl" ? "| " + std::to_string(i + 1) + " | " + stamp + " | (unknown) | 0 |  | `nodash.jsonl`\n"
                                   : "| " + std::to_string(i + 1) + " | " + stamp + " | gpt-4 | 2 | a | b | `" + base + "`\n";
  }
  want += "\nUse `read_session` with the filename under \"File\" to view the session.\n";
  EXPECT_EQ(out, want);
}

class ReadSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "sessions";
    // The system prompt and the reasoning text are planted so that a test can show they stay out
    // of the output. The tool result is 2001 characters long, one over the cut.
    Save(dir_ / "s.jsonl",
         {Message{.Role = "system", .Content = "secret system prompt"},
          Message{.Role = "user", .Content = "turn one"},
          Message{.Role = "assistant", .Content = "", .ReasoningContent = "hidden thoughts",
                  .ToolCalls = {provider::ToolCall{.ID = "1", .Name = "bash", .Arguments = R"({"command":"ls"})"}}},
          Message{.Role = "tool", .Content = std::string(2001, 'r'), .ToolCallID = "1", .Name = "bash"},
          Message{.Role = "assistant", .Content = "answer one"},
          Message{.Role = "user", .Content = "turn two"},
          Message{.Role = "assistant", .Content = "answer two"},
          Message{.Role = "user", .Content = "turn three"}});
    tool_ = NewReadSessionTool(dir_.string());
  }
  vusk::testing::TempDir tmp_;
  fs::path dir_;
  tool::ToolPtr tool_;
};

TEST_F(ReadSessionTest, TurnLimitsAndToolResults) {
  const std::string head =
      "# Session: s.jsonl\n## User (turn 1)\nturn one\n\n### Tool Calls\n\n- `bash({\"command\":\"ls\"})`\n\n"
      "### Tool Result: bash\n\n";
  const std::string after_tool = "## Assistant (turn 1)\nanswer one\n\n## User (turn 2)\nturn two\n\n"
                                 "## Assistant (turn 2)\nanswer two\n\n";
  EXPECT_EQ(Call(tool_, R"({"session":"s.jsonl","max_turns":2})"),
            head + after_tool + "... (truncated, use max_turns to increase limit)\n");
  const std::string all = head + after_tool + "## User (turn 3)\nturn three\n\n";
  EXPECT_EQ(Call(tool_, R"({"session":"s.jsonl","max_turns":0})"), all);
  // A negative limit falls back to the default of 50, which is more than the three turns here, so
  // the output equals the unlimited one.
  EXPECT_EQ(Call(tool_, R"({"session":"s.jsonl","max_turns":-3})"), all);
  EXPECT_EQ(Call(tool_, R"({"session":"s.jsonl"})"), all);
  const std::string shown = Call(tool_, R"({"session":"s.jsonl","show_tool_results":true})");
  EXPECT_NE(shown.find("### Tool Result: bash\n\n" + std::string(2000, 'r') + "...\n\n## Assistant"), std::string::npos);
  EXPECT_EQ(shown.find("hidden thoughts"), std::string::npos);
  EXPECT_EQ(shown.find("secret system prompt"), std::string::npos);
}

TEST_F(ReadSessionTest, PathsAndRefusals) {
  Save(dir_ / "subagents" / "sa_1.jsonl", {Message{.Role = "system", .Content = "x"}});
  Save(dir_ / "gone.jsonl", {Message{.Role = "user", .Content = "g"}});
  ASSERT_TRUE(sessionfile::MarkCleanupPending((dir_ / "gone.jsonl").string(), "delete").ok());
  Save(dir_ / "empty.jsonl", {});
  struct Case {
    std::string args;
    std::string want;
  };
  // The last case gives a full path inside the directory; its session holds just a system message,
  // so nothing follows the heading.
  const Case cases[] = {
      {R"({"session":"../s.jsonl"})", R"(ERR read_session: path "../s.jsonl" is outside the session directory)"},
      {R"({"session":".."})", R"(ERR read_session: path ".." is outside the session directory)"},
      {R"({"session":"/etc/passwd"})", R"(ERR read_session: path "/etc/passwd" is outside the session directory)"},
      {R"({"session":"gone.jsonl"})", R"(ERR read_session: session "gone.jsonl" is pending cleanup)"},
      {R"({"session":""})", "ERR read_session: 'session' argument is required"},
      {R"({"session":1})", R"(ERR read_session: invalid args: field "session" must be a string)"},
      {R"({"session":"empty.jsonl"})", "Session is empty.\n"},
      {R"({"session":")" + (dir_ / "subagents" / "sa_1.jsonl").string() + R"("})", "# Session: sa_1.jsonl\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(tool_, c.args), c.want) << c.args;
  // Opening a FIFO for reading with no writer normally waits, so without the file-type check this
  // test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.jsonl").c_str(), 0600), 0);
  const std::string fifo = Call(tool_, R"({"session":"fifo.jsonl"})");  // must not block
  EXPECT_NE(fifo.find("is a FIFO, not a regular file"), std::string::npos) << fifo;
  // Just the prefix is compared, as the rest of the message comes from the file layer.
  const std::string missing = Call(tool_, R"({"session":"missing.jsonl"})");
  EXPECT_EQ(missing.rfind("ERR read_session: ", 0), 0u) << missing;
}

}  // namespace
}  // namespace vusk::sessiontool

/*
 * Runs conversations of a few hand-built messages through historyMessagesWithFeedback and checks
 * the JSON records that come out, together with the clip helpers. Three small builders make the
 * user, tool and assistant messages, and a tool result belongs to its call by sharing the ID. The
 * tests cover the tool cards, the prompts with their identities, and a to-do card that later steps
 * change.
 */
#include "desktop/sessions/sessions_history.h"

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/control/compose.h"

namespace vusk::desktop {
namespace {

provider::Message User(std::string text) { return {.Role = "user", .Content = std::move(text)}; }
provider::Message Tool(std::string id, std::string name, std::string out) {
  return {.Role = "tool",
          .Content = std::move(out),
          .ToolCallID = std::move(id),
          .Name = std::move(name)};
}
// The content stays empty, so the resulting record has nothing but its tool cards to show.
provider::Message Calls(std::vector<provider::ToolCall> calls) {
  provider::Message m{.Role = "assistant", .Content = ""};
  m.ToolCalls = std::move(calls);
  return m;
}

TEST(HistoryRecords, CardsCarrySubjectsAndSummariesButNotTheFullTexts) {
  struct Case {
    std::string name, args, result, subject, summary;
  };
  // Each row gives one call and its result. "1→x\n2→y\n3→z" has two newlines and an unfinished
  // third line, hence "3 lines", while grep skips the blank line and counts 2 matches. The failed
  // bash call has no summary. Arguments that are not JSON cost the card its subject, but the
  // summary still comes from the result.
  const Case cases[] = {
      {"read_file", R"({"path":"a.txt"})", "1→x\n2→y\n3→z", "a.txt", "3 lines"},
      {"read_file", R"({"file_path":"b.txt"})", "(empty file)", "b.txt", "empty file"},
      {"bash", R"({"command":"ls  -l\n\n  /tmp"})", "  \n ", "ls -l /tmp", "no output"},
      {"bash", R"({"command":"false"})", "error: exit 1", "false", ""},
      {"grep", R"({"pattern":"合同","path":"docs"})", "a:1\n\nb:2\n", "合同", "2 matches"},
      {"move_file", R"({"destination_path":"to.txt"})", "moved", "to.txt", ""},
      {"edit_file", R"({"path":"c.md","old_string":"a\nb","new_string":"c"})", "ok", "c.md",
       "2 -> 1 lines"},
      {"web_fetch", R"({"url":"https://example.test"})", "Title line\nbody", "https://example.test",
       "Title line"},
      {"todo_write", R"({"todos":[]})", "ok", "", ""},
      {"bash", "not json", "out", "", "1 lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    const json::Value records = historyMessagesWithFeedback(
        {Calls({{.ID = "c1", .Name = c.name, .Arguments = c.args}}), Tool("c1", c.name, c.result)},
        nullptr, {});
    ASSERT_EQ(records.size(), 2u);
    const json::Value& card = records[0]["toolCalls"][0];
    EXPECT_EQ(card.value("subject", ""), c.subject);
    EXPECT_EQ(card.value("summary", ""), c.summary);
    if (c.name != "todo_write") {
      EXPECT_EQ(card["arguments"], "");
      EXPECT_EQ(card["argumentsArchived"], true);
    }
    const json::Value& result = records[1];
    // The expected values below hang on this one test of the text: "error: exit 1" must come back
    // whole in both fields, while "moved" leaves the content empty and sets the archived flag.
    const bool failed = historyToolResultFailed(c.result);
    // A success is only a status; a short failure is shown whole.
    EXPECT_EQ(result.value("toolResultArchived", false), !failed);
    EXPECT_EQ(result["content"], failed ? c.result : "");
    EXPECT_EQ(result.value("toolResultError", ""), failed ? c.result : "");
  }
  // The limit includes the dots: 240 leaves 237 bytes of text. For "ab合同" with limit 6, three
  // bytes are left for text, and the third falls inside 合, so only "ab" stays.
  EXPECT_EQ(clipSingleLine(std::string(300, 'x'), 240), std::string(237, 'x') + "...");
  const std::string long_failure = "error: " + std::string(5000, 'e');
  const std::string clipped = clipHistoryToolPreview(long_failure);
  // The 2000 bytes limit the text alone; the newline and three dots come on top, which makes the
  // 4.
  EXPECT_LE(clipped.size(), 2000u + 4);
  EXPECT_TRUE(clipped.ends_with("\n..."));
  // Cut inside a character: moved back to its start.
  EXPECT_EQ(clipSingleLine("ab合同", 6), "ab...");
}

TEST(HistoryRecords, UserPromptsStepsAndIdentities) {
  // Only one stored text has a different typed form, so the second prompt, "same", shows what
  // happens when both agree: no submitText is written.
  const auto resolve = [](const std::string& stored) {
    return stored == "sent long" ? "typed" : stored;
  };
  provider::Message answer{.Role = "assistant", .Content = "答", .ReasoningContent = "想"};
  const std::vector<provider::Message> messages = {
      answer,
      User("sent long"),
      User("same"),
      User(agent::MidTurnSteerMessage("再看一下")),
      User(control::SyntheticPrefixes()[0] + " and the work goes on"),
  };
  // The key is the position in the message list, here the answer at 0.
  std::map<int64_t, messagefeedback::Identity> ids{
      {0, {.MessageID = "m0", .MessageIndex = 0, .MessageSHA256 = "h"}}};
  const json::Value records = historyMessagesWithFeedback(messages, resolve, ids);
  ASSERT_EQ(records.size(), 4u) << "the system-generated prompt is left out: " << records.dump();
  EXPECT_EQ(records[0]["messageIndex"], 0) << "a present 0 is meaningful";
  EXPECT_EQ(records[0]["messageId"], "m0");
  EXPECT_EQ(records[0]["reasoning"], "想");
  EXPECT_EQ(records[1]["content"], "typed");
  EXPECT_EQ(records[1]["submitText"], "sent long");
  EXPECT_FALSE(records[2].contains("submitText"));
  // A steer is stored as a user message, but its record changes role and gets an arrow before the
  // bare text.
  EXPECT_EQ(records[3]["role"], "notice");
  EXPECT_EQ(records[3]["content"], "\u21aa 再看一下");
}

TEST(HistoryRecords, CompletedStepsShowInTheirToDoCard) {
  const std::string todos =
      R"({"todos":[{"content":"收集证据","status":"pending"},{"content":"起草答辩状","status":"pending"},{"content":"提交法院","status":"pending"}]})";
  const std::vector<provider::Message> messages = {
      Calls({{.ID = "t1", .Name = "todo_write", .Arguments = todos}}),
      Tool("t1", "todo_write", "ok"),
      Calls({{.ID = "s1", .Name = "complete_step", .Arguments = R"({"step":"收集证据"})"}}),
      Tool("s1", "complete_step", "ok"),
      Calls({{.ID = "s2", .Name = "complete_step", .Arguments = R"({"step":"起草答辩状"})"}}),
      Tool("s2", "complete_step", "ok"),
      Calls({{.ID = "s3", .Name = "complete_step", .Arguments = R"({"step":"提交法院"})"}}),
      Tool("s3", "complete_step", "error: not allowed"),
  };
  const json::Value records = historyMessagesWithFeedback(messages, nullptr, {});
  // The arguments are a JSON text inside the record, so they need a second parse.
  const json::Value args =
      json::Value::parse(records[0]["toolCalls"][0]["arguments"].get<std::string>());
  ASSERT_EQ(args["todos"].size(), 3u) << args.dump();
  EXPECT_EQ(args["todos"][0]["status"], "completed");
  EXPECT_EQ(args["todos"][1]["status"], "completed");
  // After two successful steps the third item has moved from pending to in_progress, and the
  // failed call leaves it there.
  EXPECT_EQ(args["todos"][2]["status"], "in_progress") << "a failed step changes nothing";
}

}  // namespace
}  // namespace vusk::desktop

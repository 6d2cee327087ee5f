/*
 * Checks the merge and the message the editor gets by sending lists through a real UpdateSink into
 * a recording Notifier, then comparing the JSON text exactly.
 */
#include "internal/acp/available_commands.h"

#include <gtest/gtest.h>

namespace vusk::acp {
namespace {

class RecordingEditor : public Notifier {
 public:
  std::vector<std::string> updates;
  // Keeps only the "update" member, so the expected text holds nothing of the envelope around it.
  Status Notify(std::string_view, const json::Value& params) override {
    updates.push_back(json::Write(params["update"]).value());
    return Ok();
  }
  // Sending the list is a notification; this override only completes the interface and answers
  // with an error.
  Result<std::string> Request(const Context&, std::string_view, const json::Value&) override {
    return Error::New("not asked");
  }
};

// "draft" is in all three lists: the command enters, the skill is skipped, the prompt replaces the
// command. The command with the blank name disappears.
TEST(AvailableCommands, MergesCommandsSkillsAndPrompts) {
  std::vector<command::Command> commands(3);
  commands[0].Name = " review ";
  commands[0].Description = " Review a contract ";
  commands[0].ArgHint = " <file> ";
  commands[1].Name = "draft";
  commands[2].Name = "  ";
  std::vector<skill::Skill> skills(3);
  skills[0].Name = "review";  // taken by the command
  skills[0].Description = "skill text";
  skills[1].Name = "cite";
  skills[2].Name = "draft";
  std::vector<plugin::Prompt> prompts(2);
  prompts[0].Name = "draft";  // replaces the command
  prompts[0].Args = {{.Name = "topic"}};
  prompts[1].Name = "Zeta";
  prompts[1].Description = "from a server";
  auto got = BuildAvailableCommands(commands, skills, prompts);
  RecordingEditor editor;
  UpdateSink sink(editor, "s1");
  SendAvailableCommands(sink, got);
  ASSERT_EQ(editor.updates.size(), 1u);
  // "Zeta" comes first because upper-case Z (0x5A) sorts before lower-case c (0x63). The writer
  // escapes the angle brackets of the trimmed hint.
  EXPECT_EQ(editor.updates[0],
            R"({"sessionUpdate":"available_commands_update","availableCommands":[)"
            R"({"name":"Zeta","description":"from a server"},)"
            R"({"name":"cite","description":"Run the cite skill","input":{"hint":"instructions"}},)"
            R"({"name":"draft","description":"Run the draft MCP prompt","input":{"hint":"arguments"}},)"
            R"({"name":"review","description":"Review a contract","input":{"hint":"\u003cfile\u003e"}}]})");
}

TEST(AvailableCommands, NothingToOfferSendsNothing) {
  RecordingEditor editor;
  UpdateSink sink(editor, "s1");
  SendAvailableCommands(sink, BuildAvailableCommands({}, {}, {}));
  // A null controller gives an empty list, which must be as silent as the empty merge above.
  SendAvailableCommands(sink, AvailableCommandsFor(nullptr));
  EXPECT_TRUE(editor.updates.empty());
}

}  // namespace
}  // namespace vusk::acp

// `vusk serve` asking to read a file outside the workspace: the prompt a person sees, over the
// event stream and in /status, names the path and where it leads; declined, nothing is read;
// allowed for the session, that path reads again without asking and another path still asks.
#include "internal/cli/serve_program_fixture.h"

namespace {

// A suite of its own: the fixture is defined again in each file that includes it.
class ServeOutsideRead : public ServeProgram {};

TEST_F(ServeOutsideRead, AReadOutsideTheWorkspaceAsksNamingThePath) {
  dir_.Write("outside.txt", "OUTSIDE-SECRET-0815\n");
  const std::string resolved = fs::weakly_canonical(dir_ / "outside.txt").string();
  Start();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  Script({ToolCall("read_file", R"({"path":"../outside.txt"})"), Answer("Could not read it.")});
  ASSERT_EQ(Post("/submit", R"({"input":"read the file next door"})")->status, 202);
  ASSERT_TRUE(stream.WaitFor("\"approval_request\"")) << stream.Got();

  vusk::json::Value approval;
  for (const auto& ev : stream.Events()) {
    if (ev["kind"] == "approval_request") approval = ev["approval"];
  }
  ASSERT_TRUE(approval.is_object());
  // The fields existing peers read keep their shape; the reason is added beside them.
  EXPECT_EQ(approval["tool"], "read_file");
  EXPECT_EQ(approval["subject"], "../outside.txt");
  const std::string reason = approval.value("reason", "");
  EXPECT_EQ(reason.rfind("../outside.txt is outside the workspace (it leads to " + resolved + ")", 0), 0u)
      << approval.dump();

  // A front end that comes later finds the same prompt in /status.
  auto st = GetJSON("/status");
  ASSERT_TRUE(st.is_object());
  ASSERT_EQ(st["pendingApprovals"].size(), 1u) << st.dump();
  EXPECT_EQ(st["pendingApprovals"][0], approval);

  EXPECT_EQ(Post("/approve", vusk::json::Value{{"id", approval["id"]}, {"allow", false}}.dump())->status, 204);
  ASSERT_TRUE(stream.WaitFor("\"turn_done\"")) << stream.Got();
  for (const auto& req : model_.Requests()) {
    EXPECT_EQ(req.body.find("OUTSIDE-SECRET"), std::string::npos) << "declined, the file was read";
  }
  EXPECT_EQ(stream.Got().find("OUTSIDE-SECRET"), std::string::npos);
  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
}

// The approval requests of the stream so far, in order.
std::vector<vusk::json::Value> Approvals(EventReader& stream) {
  std::vector<vusk::json::Value> out;
  for (const auto& ev : stream.Events()) {
    if (ev["kind"] == "approval_request") out.push_back(ev["approval"]);
  }
  return out;
}

TEST_F(ServeOutsideRead, ASessionGrantAllowsThatPathAloneAgain) {
  dir_.Write("outside.txt", "OUTSIDE-ONE-0815\n");
  dir_.Write("other.txt", "OUTSIDE-TWO-4711\n");
  Start();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  Script({ToolCall("read_file", R"({"path":"../outside.txt"})"), ToolCall("read_file", R"({"path":"../outside.txt"})"),
          ToolCall("bash", R"({"command":"cat ../outside.txt"})"), ToolCall("read_file", R"({"path":"../other.txt"})"),
          Answer("Done.")});
  ASSERT_EQ(Post("/submit", R"({"input":"read both files next door"})")->status, 202);
  ASSERT_TRUE(stream.WaitCount("\"approval_request\"", 1)) << stream.Got();
  const vusk::json::Value first = Approvals(stream).at(0);
  EXPECT_EQ(first["subject"], "../outside.txt");
  EXPECT_EQ(Post("/approve", vusk::json::Value{{"id", first["id"]}, {"allow", true}, {"session", true}}.dump())->status,
            204);

  // The same file, by the file tool and by the shell, runs; the file beside it asks.
  ASSERT_TRUE(stream.WaitCount("\"approval_request\"", 2)) << stream.Got();
  const std::vector<vusk::json::Value> asked = Approvals(stream);
  ASSERT_EQ(asked.size(), 2u) << stream.Got();
  EXPECT_EQ(asked[1]["tool"], "read_file");
  EXPECT_EQ(asked[1]["subject"], "../other.txt");
  EXPECT_EQ(Post("/approve", vusk::json::Value{{"id", asked[1]["id"]}, {"allow", false}}.dump())->status, 204);
  ASSERT_TRUE(stream.WaitFor("\"turn_done\"")) << stream.Got();

  size_t read_one = 0;
  for (const auto& req : model_.Requests()) {
    EXPECT_EQ(req.body.find("OUTSIDE-TWO"), std::string::npos) << "declined, the other file was read";
    if (req.body.find("OUTSIDE-ONE") != std::string::npos) ++read_one;
  }
  EXPECT_GE(read_one, 1u);
  EXPECT_EQ(Approvals(stream).size(), 2u);
  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
}

// A path that holds an escape sequence and a line feed reaches the prompt, the hook and the
// person's language escaped; the hook's payload carries the reason.
TEST_F(ServeOutsideRead, ThePromptShowsNoControlCharactersOfThePath) {
  const std::string name = "evil\x1b[2J\nname.txt";
  dir_.Write(name, "OUTSIDE\n");
  const std::string hook_out = (dir_ / "permission.json").string();
  dir_.Write("home/.vusk/settings.json",
             R"({"hooks": {"PermissionRequest": [{"command": "cat >> ')" + hook_out + R"('"}]}})");
  Start({}, {"BRIMLOW_LANG=zh"});
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  Script({ToolCall("read_file", R"({"path":"../evil\u001b[2J\nname.txt"})"), Answer("No.")});
  ASSERT_EQ(Post("/submit", R"({"input":"read it"})")->status, 202);
  ASSERT_TRUE(stream.WaitCount("\"approval_request\"", 1)) << stream.Got();
  const vusk::json::Value approval = Approvals(stream).at(0);
  const std::string subject = approval.value("subject", ""), reason = approval.value("reason", "");
  for (const std::string& shown : {subject, reason}) {
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  }
  EXPECT_EQ(subject, "../evil\\x1b[2J\\nname.txt");
  EXPECT_EQ(reason.rfind("../evil\\x1b[2J\\nname.txt 位于工作区之外（实际指向 ", 0), 0u) << reason;

  for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until && !fs::exists(hook_out);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto payload = vusk::json::Parse(dir_.Read("permission.json"));
  ASSERT_TRUE(payload.ok()) << dir_.Read("permission.json");
  EXPECT_EQ((*payload)["event"], "PermissionRequest");
  EXPECT_EQ((*payload)["reason"], reason);

  EXPECT_EQ(Post("/approve", vusk::json::Value{{"id", approval["id"]}, {"allow", false}}.dump())->status, 204);
  ASSERT_TRUE(stream.WaitFor("\"turn_done\"")) << stream.Got();
  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
}

}  // namespace

// `vusk serve` asking to read a file outside the workspace: the prompt a person sees, over the
// event stream and in /status, names the path and where it leads; declined, nothing is read.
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

}  // namespace

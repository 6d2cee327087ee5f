// The shell sandbox of `vusk serve` (a desktop tab's child) belongs to one conversation: its
// commands share it, and a new or resumed conversation of the same program finds neither a file
// nor a process a command of the one before left, which ends within seconds.
#include "internal/cli/serve_program_fixture.h"
#include "tests/support/processes.h"

namespace {

class ServeSandbox : public ServeProgram {
 protected:
  void SetUp() override {
    ServeProgram::SetUp();
    std::string cfg = dir_.Read("home/.vusk/config.toml");
    const std::string off = "bash = \"off\"";
    cfg.replace(cfg.find(off), off.size(), "bash = \"enforce\"");
    dir_.Write("home/.vusk/config.toml", cfg);
  }
  // Runs one turn whose command is `command`, and returns what the model was sent after it.
  std::string Turn(EventReader& stream, const std::string& command) {
    const size_t done = stream.Count("\"turn_done\"");
    const size_t before = model_.Requests().size();
    Script({fake::BashCall(command), Answer("ran it")});
    EXPECT_EQ(Post("/submit", R"({"input":"run the command"})")->status, 202);
    EXPECT_TRUE(stream.WaitCount("\"turn_done\"", done + 1)) << stream.Got();
    std::string sent;
    const auto requests = model_.Requests();
    for (size_t i = before; i < requests.size(); ++i) sent += requests[i].body + "\n";
    return sent;
  }
  void Reload(const std::string& id) {
    const std::string body = vusk::json::Value{{"id", id}}.dump();
    ASSERT_EQ(Post("/reload-config/prepare", body)->status, 204);
    ASSERT_EQ(Post("/reload-config/commit", body)->status, 204);
  }
  static std::string Daemon(const std::string& sleep) {
    return "setsid sleep " + sleep + " >/dev/null 2>&1 </dev/null & echo started";
  }
};

TEST_F(ServeSandbox, ANewOrResumedConversationFindsNothingTheLastOneLeft) {
  if (!fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "no bubblewrap here";
  Start();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  ASSERT_EQ(Post("/tool-approval-mode", R"({"mode":"yolo"})")->status, 204);
  const std::vector<std::string> sleeps = vusk::testing::UniqueSleeps({"1411", "1412", "1413"});

  // Conversation A leaves a file in /tmp and a detached process; its next command sees both.
  std::string sent = Turn(stream, "echo secretA-310101 > /tmp/caseA.txt; " + Daemon(sleeps[0]));
  ASSERT_NE(sent.find("started"), std::string::npos) << sent;
  ASSERT_EQ(vusk::testing::AwaitSleeps({sleeps[0]}, 1).size(), 1u) << "the daemon was not kept";
  sent = Turn(stream, "sed 's/^/seen:/' /tmp/caseA.txt; pgrep -c -f 'sleep " + sleeps[0] + "'");
  EXPECT_NE(sent.find("seen:secretA-310101"), std::string::npos) << "one conversation, one sandbox";
  auto prepared = Post("/prepare-session", "{}");
  ASSERT_TRUE(prepared && prepared->status == 200);
  const std::string path_a = vusk::json::Parse(prepared->body)->value("path", "");
  ASSERT_FALSE(path_a.empty());

  // POST /new: A's sandbox ends with its daemon; B sees neither the file nor the process.
  auto fresh = Post("/new", "{}");
  ASSERT_TRUE(fresh && fresh->status == 200);
  const auto asked = Clock::now();
  ASSERT_TRUE(vusk::testing::SleepsEnd({sleeps[0]})) << "A's daemon outlived its conversation";
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10));
  sent = Turn(stream, "echo B-$((6*7)); cat /tmp/caseA.txt; ls /tmp; ps -eo args; echo secretB-110105 > "
                      "/tmp/caseB.txt; " + Daemon(sleeps[1]));
  ASSERT_NE(sent.find("B-42"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("secretA-310101"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("caseA.txt\\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find(sleeps[0]), std::string::npos) << sent;
  ASSERT_EQ(vusk::testing::AwaitSleeps({sleeps[1]}, 1).size(), 1u);

  // POST /resume back to A: the same holds the other way.
  ASSERT_EQ(Post("/resume", vusk::json::Value{{"path", path_a}}.dump())->status, 204);
  EXPECT_TRUE(vusk::testing::SleepsEnd({sleeps[1]})) << "B's daemon outlived its conversation";
  sent = Turn(stream, "echo C-$((6*7)); cat /tmp/caseB.txt; ps -eo args");
  ASSERT_NE(sent.find("C-42"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("secretB-110105"), std::string::npos) << sent;
  EXPECT_EQ(sent.find(sleeps[1]), std::string::npos) << sent;

  // A reload that leaves the sandbox settings as they were keeps the conversation's sandbox; one
  // that changes them ends it, with what runs in it, at once.
  sent = Turn(stream, "echo kept-$((6*7)) > /tmp/kept.txt; " + Daemon(sleeps[2]));
  ASSERT_EQ(vusk::testing::AwaitSleeps({sleeps[2]}, 1).size(), 1u);
  Reload("r1");
  sent = Turn(stream, "cat /tmp/kept.txt");
  EXPECT_NE(sent.find("kept-42"), std::string::npos) << "a reload took the conversation's sandbox";
  std::string cfg = dir_.Read("home/.vusk/config.toml");
  cfg.replace(cfg.find("bash = \"enforce\""), 16, "bash = \"enforce\"\nnetwork = false");
  dir_.Write("home/.vusk/config.toml", cfg);
  Reload("r2");
  EXPECT_TRUE(vusk::testing::SleepsEnd({sleeps[2]})) << "the old settings' sandbox lives on";
}

}  // namespace

// `vusk serve` ended in the middle of an answer, as a desktop tab's child can be: what the user
// saw of the turn (the question and the text streamed so far) outlives the process, marked as
// cut, and the next server that resumes the session shows it.
#include "internal/cli/serve_program_fixture.h"
#include "tests/support/wait.h"

namespace {

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Listing(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::directory_iterator(dir)) out += e.path().filename().string() + "\n";
  return out;
}

// Run as it is and with every flush to stable storage absorbed: a kill loses nothing write()
// handed to the kernel, so what the user saw must outlive it without a single flush.
class ServeKeptTurn : public ServeProgram, public ::testing::WithParamInterface<bool> {
 protected:
  // The conversation's session file below `folder`.
  fs::path SessionFile(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().extension() == ".jsonl" && entry.path().parent_path().filename() == "sessions") {
        return entry.path();
      }
    }
    return {};
  }
  // A tool round, then a slow answer: 1200 words, one every 100 ms, still streaming when the
  // server is killed. The turn's second request finds its metadata already written.
  void ScriptSlowAnswer() {
    Script({ToolCall("read_file", R"({"path":"notes.txt"})"),
            Round(std::vector<std::string>(1200, fake::ChatContent("word ")), std::chrono::milliseconds(100))});
  }
  std::vector<std::string> FlushEnv() const {
    if (!GetParam()) return {};
    // The preload is not the sanitizers' runtime, which would otherwise insist on coming first.
    return {std::string("LD_PRELOAD=") + NO_SYNC_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0"};
  }
};

INSTANTIATE_TEST_SUITE_P(Flushes, ServeKeptTurn, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Absorbed" : "AsTheyAre"; });

TEST_P(ServeKeptTurn, AServerKilledMidAnswerLeavesTheQuestionAndTheShownAnswerToTheNext) {
  Start({}, FlushEnv());
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  ScriptSlowAnswer();
  ASSERT_EQ(Post("/submit", R"({"input":"the question asked before the kill"})")->status, 202);
  ASSERT_TRUE(stream.WaitCount("word ", 3)) << stream.Got();
  // The question is on disk before the model answers; the answer's draft follows the stream.
  const fs::path session = SessionFile(dir_ / "home");
  ASSERT_FALSE(session.empty());
  EXPECT_NE(Slurp(session).find("the question asked before the kill"),
            std::string::npos);
  const fs::path draft = session.parent_path() / (session.stem().string() + ".draft.json");
  ASSERT_TRUE(vusk::testing::WaitUntil([&] {
    std::error_code ec;
    return fs::exists(draft, ec) && Slurp(draft).find("word word") != std::string::npos;
  })) << "no draft of the answer beside " << session << ":\n" << Listing(session.parent_path());
  EXPECT_EQ(fs::status(draft).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_NE(Stop(std::chrono::seconds(30), SIGKILL), 0);

  // The listing a next server shows holds the conversation as the killed one left it.
  port_ = FreePort();
  Start({});
  auto listed = GetJSON("/sessions");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["path"], session.string()) << listed.dump();
  EXPECT_EQ(listed[0]["turns"], 1) << listed.dump();
  ASSERT_EQ(Stop(), 0);

  // The next server resumes the file: the question, the shown part and the mark, in that order.
  port_ = FreePort();
  Start({"--resume", session.string()});
  auto h = GetJSON("/history");
  ASSERT_TRUE(h.is_array()) << dir_.Read("stderr");
  std::vector<std::string> shown;
  for (const auto& r : h) {
    const std::string role = r["role"];
    if (role == "system") continue;
    shown.push_back(role + ": " + r["content"].get<std::string>());
  }
  ASSERT_EQ(shown.size(), 5u) << h.dump();
  EXPECT_EQ(shown[0], "user: the question asked before the kill");
  EXPECT_EQ(shown[1].substr(0, 11), "assistant: ") << shown[1];
  EXPECT_EQ(shown[2].substr(0, 6), "tool: ") << shown[2];
  EXPECT_TRUE(shown[3].starts_with("assistant: word word")) << shown[3];
  EXPECT_EQ(shown[4], "notice: the answer above was cut off before it finished");
  EXPECT_FALSE(fs::exists(draft)) << "the draft stays once its answer is in the session";
  const std::string saved = Slurp(session);
  EXPECT_NE(saved.find("was cut off before it finished"), std::string::npos) << saved;

  // The conversation goes on after the cut answer; its draft goes with the finished turn.
  Script({Answer("A whole answer.")});
  ASSERT_EQ(Post("/submit", R"({"input":"go on"})")->status, 202);
  ASSERT_TRUE(WaitIdle());
  EXPECT_NE(Slurp(session).find("A whole answer."), std::string::npos);
  EXPECT_FALSE(fs::exists(draft));
  const std::string last = model_.Requests().back().body;
  EXPECT_NE(last.find("word word"), std::string::npos) << "the model sees what the user saw";
  EXPECT_NE(last.find("was cut off before it finished"), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

// What the assembled program hands its agent, seen from outside: the workspace's checks, the
// session's spill folder (also inside a subagent), image attachments, the instruction imports'
// bound, what a resumed session may take as proof after an interrupt, and the login shell's
// search path in shell commands.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "cmd/vusk/program_fixture.h"
#include "internal/base/json.h"
#include "tests/support/wait.h"

namespace vusk_program_test {
namespace {

namespace fs = std::filesystem;
using vusk::testing::CapturedRequest;
using vusk::testing::Reply;

// The session files ("*.jsonl") below `dir`.
std::vector<fs::path> SessionFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") out.push_back(e.path());
  }
  return out;
}

class RunWiringTest : public ProgramTest {};

// A workspace whose instructions require "make test" refuses an answer after a write that
// never ran it, and the totals count the checks.
TEST_F(RunWiringTest, TheWorkspaceChecksHoldTheFinalAnswer) {
  WriteConfig();
  dir_.Write("work/AGENTS.md", "# Case rules\n\n## VUSK host checks\n- verify: make test\n");
  dir_.Write("work/Makefile", "test:\n\t@echo all tests pass\n");
  Respond([](size_t n, const CapturedRequest&) {
    if (n == 0) {
      return Calls("w", {{"write_file", R"({"path":"out.txt","content":"clause 7 fixed\n"})"}});
    }
    return Answer("Clause 7 is fixed.");
  });
  const std::string metrics = (dir_ / "m.json").string();
  Outcome r = Vusk({"run", "--yolo", "--metrics", metrics, "fix clause 7 in out.txt"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("final-answer readiness failed 3 times"), std::string::npos) << r.err;
  EXPECT_NE(LastRequest().find("make test"), std::string::npos);
  auto totals = vusk::json::Parse(dir_.Read("m.json"));
  ASSERT_TRUE(totals.ok());
  EXPECT_GE((*totals)["readiness_checks"].get<int64_t>(), 3) << totals->dump();
}

// A large tool output is spilled under the session's own folder, in the run's turn and in the
// turn of a subagent that turn starts.
TEST_F(RunWiringTest, LargeOutputsSpillUnderTheSessionAlsoInASubagent) {
  WriteConfig();
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) {
    big += "line " + std::to_string(i) + " of the exhibit\n";
  }
  dir_.Write("work/big.txt", big);
  const std::regex saved("full output saved to ([^;\"\\\\]+)");
  for (const bool in_subagent : {false, true}) {
    SCOPED_TRACE(in_subagent ? "subagent" : "turn");
    std::vector<std::string> spills;
    server_.ClearRequests();
    Respond([&, in_subagent](size_t, const CapturedRequest& req) {
      std::smatch m;
      const bool sub = req.body.find("read the exhibit in full") != std::string::npos &&
                       req.body.find("\"name\":\"task\"") == std::string::npos;
      if (std::regex_search(req.body, m, saved)) {
        spills.push_back(m[1]);
        if (sub || !in_subagent) return Answer("The exhibit has many lines.");
      }
      if (req.body.find("The exhibit has many lines.") != std::string::npos) {
        return Answer("Done.");
      }
      if (in_subagent && !sub) {
        return Calls(
            "t", {{"task",
                   R"({"description":"exhibit","prompt":"read the exhibit in full: big.txt"})"}});
      }
      return Calls("r", {{"read_file", R"({"path":"big.txt","limit":100000})"}});
    });
    // A subagent is started only with the user's leave, here the run's flag.
    Outcome r = Vusk({"run", "--yolo", "--max-steps", "8", "summarise big.txt"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_FALSE(spills.empty()) << LastRequest();
    const fs::path spill(spills.front());
    EXPECT_TRUE(fs::is_regular_file(spill)) << spill;
    EXPECT_EQ(spill.parent_path().extension(), ".spill") << spill;
    EXPECT_EQ(spill.string().rfind((dir_ / "home").string(), 0), 0u) << spill;
    EXPECT_EQ(r.out.find("could not be saved"), std::string::npos) << r.out;
  }
}

// A vision model gets the image a one-shot task names as an image part.
TEST_F(RunWiringTest, AnImageTheTaskNamesIsSentToAVisionModel) {
  dir_.Write("home/.vusk/config.toml",
             "default_model = \"fake\"\n\n[[providers]]\nname = \"fake\"\nkind = "
             "\"openai\"\nbase_url = \"" +
                 server_.Url() + "\"\nmodel = \"m1\"\napi_key_env = \"FAKE_KEY\"\nvision = true\n");
  // A 1×1 PNG.
  const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
      0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  dir_.Write("work/pic.png", std::string(reinterpret_cast<const char*>(png), sizeof png));
  Respond([](size_t, const CapturedRequest&) { return Answer("A tiny image."); });
  Outcome r = Vusk({"run", "describe @pic.png"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string body = server_.Requests().front().body;
  EXPECT_NE(body.find("\"image_url\""), std::string::npos) << body;
  EXPECT_NE(body.find("data:image/png;base64,"), std::string::npos);
}

// Instructions that import one large file many times send a bounded request, with a note for
// what was left out.
TEST_F(RunWiringTest, InstructionImportsHaveATotalBound) {
  WriteConfig();
  dir_.Write("work/exhibit.md", std::string(1 << 20, 'x').replace(0, 9, "Exhibit A"));
  std::string agents = "# Rules\n";
  for (int i = 0; i < 20; ++i) agents += "@exhibit.md\n";
  dir_.Write("work/AGENTS.md", agents);
  Respond([](size_t, const CapturedRequest&) { return Answer("Read."); });
  Outcome r = Vusk({"run", "hello"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string body = server_.Requests().front().body;
  EXPECT_LT(body.size(), size_t{3} << 20);
  EXPECT_NE(body.find("Exhibit A"), std::string::npos);
  EXPECT_NE(body.find("import size limit of the document reached"), std::string::npos);
}

// A turn interrupted after the first of its calls, then resumed: what the cancelled calls would
// have shown is no proof, and a cancelled to-do list is not the list.
TEST_F(RunWiringTest, CallsCancelledByAnInterruptProveNothingOnResume) {
  WriteConfig();
  dir_.Write("work/Makefile", "test:\n\t@echo all tests pass\n");
  const std::string started = (dir_ / "work/started").string();
  const std::string first = R"({"command":"touch started; sleep 20"})";
  struct Case {
    std::string name;
    std::vector<Call> interrupted;
    std::vector<Reply> resumed;
    std::string refused;  // in the request after the resumed round, or "" for a plain answer
  };
  const std::string sign_off =
      R"({"step":"Run tests","result":"tests pass and the report is written","evidence":[)"
      R"({"kind":"verification","summary":"passed","command":"make test"},)"
      R"({"kind":"diff","summary":"the report","paths":["report.txt"]}]})";
  const Case cases[] = {
      {"sign-off",
       {{"bash", first},
        {"bash", R"({"command":"make test"})"},
        {"write_file", R"({"path":"report.txt","content":"ok\n"})"}},
       {Calls("s", {{"complete_step", sign_off}}), Answer("Signed off.")},
       "host-verified"},
      {"to-do list",
       {{"bash", first},
        {"todo_write", R"({"todos":[{"content":"Ghost step never written","status":"pending"}]})"}},
       {Calls("s", {{"write_file", R"({"path":"memo.txt","content":"memo\n"})"}}),
        Answer("Memo written.")},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& earlier : SessionFiles(dir_ / "home")) fs::remove(earlier);
    fs::remove(started);
    Respond([&](size_t n, const CapturedRequest&) {
      return n == 0 ? Calls("c", c.interrupted) : Answer("unexpected");
    });
    pid_t pid = Start({"run", "--yolo", "run the tests and write the report"});
    (void)::vusk::testing::WaitUntil([&] { return fs::exists(started); });
    ASSERT_TRUE(fs::exists(started));
    kill(pid, SIGINT);
    Outcome cut = Finish(pid);
    EXPECT_NE(cut.code, 0);
    auto sessions = SessionFiles(dir_ / "home");
    ASSERT_EQ(sessions.size(), 1u) << cut.err;
    std::ifstream in(sessions[0]);
    const std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(stored.find("cancelled before execution"), std::string::npos) << stored;

    server_.ClearRequests();
    auto replies = std::make_shared<std::vector<Reply>>(c.resumed);
    Respond([replies](size_t n, const CapturedRequest&) {
      return n < replies->size() ? (*replies)[n] : Answer("Finished.");
    });
    Outcome resumed = Vusk({"run", "--yolo", "--resume", sessions[0].string(), "finish the work"});
    EXPECT_EQ(resumed.code, 0) << resumed.out << resumed.err;
    EXPECT_EQ((resumed.out + resumed.err).find("Ghost step"), std::string::npos)
        << resumed.out << resumed.err;
    ASSERT_GE(server_.RequestCount(), 2u);
    const std::string after = server_.Requests()[1].body;
    if (!c.refused.empty()) {
      EXPECT_EQ(after.find("signed off"), std::string::npos) << after;
      EXPECT_EQ(after.find(c.refused), std::string::npos) << after;
    }
    EXPECT_FALSE(fs::exists(dir_ / "work/report.txt"));
  }
}

// A shell command gets the login shell's search path. It is probed at the first run only; after
// a profile changes, the next run still has the kept answer at once while a probe in the
// background finds the new one, which the run after that has.
TEST_F(RunWiringTest, AChangedProfileIsProbedAgainInTheBackgroundForTheNextRun) {
  WriteConfig("[sandbox]\nbash = \"off\"\n");
  const std::string runs = (dir_ / "probes").string();
  const std::string answer = (dir_ / "answer").string();
  const fs::path shell = dir_.Write(
      "bin/bash", "#!/bin/sh\ncase \"$*\" in\n*__BRIMLOW_PATH__*)\n  echo run >> '" + runs +
                      "'\n  printf '\\n__BRIMLOW_PATH__=%s\\n' \"$(cat '" + answer +
                      "')\"\n  ;;\n*) exec /bin/bash \"$@\" ;;\nesac\n");
  fs::permissions(shell, fs::perms::owner_all);
  Respond([](size_t n, const CapturedRequest&) {
    return n % 2 == 0 ? Round({ToolCall("bash", R"({"command":"echo \"$PATH\""})")})
                      : Answer("done");
  });
  auto path_seen = [&] {
    dir_.Write("stdin", "");
    Outcome r = Finish(Start({"run", "--yolo", "which path"},
                             {.shell = "SHELL='" + shell.string() + "' exec \"$0\" \"$@\""}));
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string body = LastRequest();
    for (const char* dir : {"/first/bin:", "/second/bin:"}) {
      if (body.find(dir) != std::string::npos) return std::string(dir);
    }
    return body;
  };
  auto probes = [&] {
    const std::string text = fs::exists(runs) ? dir_.Read("probes") : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  dir_.Write("home/.profile", "PATH=/first/bin:$PATH\n");
  dir_.Write("answer", "/first/bin");
  EXPECT_EQ(path_seen(), "/first/bin:");
  EXPECT_EQ(path_seen(), "/first/bin:");
  EXPECT_EQ(probes(), 1);

  dir_.Write("home/.profile", "PATH=/second/bin:$PATH\n");
  dir_.Write("answer", "/second/bin");
  EXPECT_EQ(path_seen(), "/first/bin:");
  const fs::path kept = dir_ / "home/.cache/vusk/login-path";
  ASSERT_TRUE(vusk::testing::WaitUntil([&] {
    return fs::exists(kept) && dir_.Read("home/.cache/vusk/login-path").find(" /second/bin") !=
                                   std::string::npos;
  }));
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(path_seen(), "/second/bin:");
  EXPECT_EQ(probes(), 2);
}

}  // namespace
}  // namespace vusk_program_test

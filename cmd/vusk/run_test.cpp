// `vusk run` end to end: tool calls, piped tasks, approvals, subagents, tool servers and
// notifications.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/vusk/program_fixture.h"
#include "internal/hook/trust.h"
#include "tests/support/wait.h"

namespace {

using namespace vusk_program_test;

// One tool call and an answer: the call's line, the answer, the usage line, the result sent
// back, the totals file, and the system message with its pieces in order.
TEST_F(ProgramTest, RunCallsAToolAnswersAndWritesItsTotals) {
  WriteConfig("[agent]\nsystem_prompt = \"You are the firm's assistant.\"\n");
  dir_.Write("work/AGENTS.md", "Cite the article numbers.\n");
  struct Case {
    const char* tool;
    const char* args;
    const char* line;    // what the run prints for the call
    const char* answer;
    const char* result;  // in the tool result sent back
  };
  const Case cases[] = {
      {"read_file", R"({"path":"notes.txt"})", "  -> read_file {\"path\":\"notes.txt\"}\n", "The notes say hello.",
       "hello from the case notes"},
      {"ls", R"({"path":"."})", "  -> ls {\"path\":\".\"}\n", "There is one notes file.", "notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::filesystem::remove(dir_ / "work/m.json");
    const size_t before = server_.RequestCount();
    Script(c.tool, c.args, c.answer);
    Outcome r = Vusk({"run", "--metrics", "m.json", "list files"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    const size_t line = r.out.find(c.line);
    const size_t answer = r.out.find(std::string(c.answer) + "\n");
    const size_t usage = r.out.find("\n  · 110 tok · in 100");
    ASSERT_NE(line, std::string::npos) << r.out;
    ASSERT_NE(answer, std::string::npos) << r.out;
    ASSERT_NE(usage, std::string::npos) << r.out;
    EXPECT_LT(line, answer);
    EXPECT_LT(answer, usage);
    EXPECT_EQ(server_.RequestCount() - before, 2u);
    EXPECT_NE(LastRequest().find(c.result), std::string::npos);

    // The system message starts the first request: the base prompt, the two fixed paragraphs,
    // the memory block and the skill index, in this order.
    std::string first = server_.Requests()[before].body;
    std::vector<size_t> at;
    for (const char* piece : {"\"system\"", "You are the firm's assistant.", "User-owned choices",
                              "Reply in the same language", "# Memory", "Cite the article numbers.",
                              "# Skills ", "list files"}) {
      at.push_back(first.find(piece));
      ASSERT_NE(at.back(), std::string::npos) << piece << "\n" << first;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << first;
    EXPECT_EQ(first.find("Token economy mode is on."), std::string::npos);

    std::string metrics = dir_.Read("work/m.json");
    EXPECT_NE(metrics.find("\"steps\": 2,"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.front(), '{');
    EXPECT_EQ(metrics.back(), '}');
    EXPECT_EQ(std::filesystem::status(dir_ / "work/m.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
  }
}

// A model that gives several calls of one answer the same identifier still gets each result
// back under the identifier of its own call, each identifier once.
TEST_F(ProgramTest, RepeatedToolCallIdentifiersArePairedWithTheirOwnResults) {
  WriteConfig();
  dir_.Write("work/other.txt", "the other file\n");
  auto calls = [](std::vector<std::pair<const char*, const char*>> id_path) {
    vusk::json::Value list = vusk::json::Value::array();
    for (size_t i = 0; i < id_path.size(); ++i) {
      list.push_back({{"index", i},
                      {"id", id_path[i].first},
                      {"type", "function"},
                      {"function", {{"name", "read_file"},
                                    {"arguments", vusk::json::Value{{"path", id_path[i].second}}.dump()}}}});
    }
    return Round({fake::ChatDelta(vusk::json::Value{{"tool_calls", list}}.dump(), "tool_calls")});
  };
  server_.OnSequence("POST", "/chat/completions",
                     {calls({{"c1", "notes.txt"}, {"c1", "other.txt"}, {"c1_2", "notes.txt"}}),
                      Answer("Read them.")});
  Outcome r = Vusk({"run", "read both"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  auto sent = vusk::json::Parse(LastRequest());
  ASSERT_TRUE(sent.ok());
  std::vector<std::string> asked, answered;
  std::map<std::string, std::string> result_of;
  for (const auto& m : (*sent)["messages"]) {
    if (m.contains("tool_calls"))
      for (const auto& c : m["tool_calls"]) asked.push_back(c["id"].get<std::string>());
    if (m["role"] == "tool") {
      answered.push_back(m["tool_call_id"].get<std::string>());
      result_of[answered.back()] = m["content"].get<std::string>();
    }
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"c1", "c1_2", "c1_2_2"}));
  EXPECT_EQ(answered, asked);
  EXPECT_NE(result_of["c1"].find("hello from the case notes"), std::string::npos);
  EXPECT_NE(result_of["c1_2"].find("the other file"), std::string::npos);
  EXPECT_NE(result_of["c1_2_2"].find("hello from the case notes"), std::string::npos);
}

TEST_F(ProgramTest, PipedTaskIsReadFromStandardInput) {
  WriteConfig();
  Script("read_file", R"({"path":"notes.txt"})", "Piped answer.");
  Outcome r = Vusk({"run"}, "  summarise the notes  \n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Piped answer."), std::string::npos);
  EXPECT_NE(server_.Requests().front().body.find("summarise the notes"), std::string::npos);
}

// A task that reads, searches and runs a shell command opens no library after the start: each
// heavy one (the HTTP client, TLS, hashing, archives, the diff view's highlighter) waits for a
// first use that such a task never makes, and loading one costs every run milliseconds.
TEST_F(ProgramTest, OneShotTaskOpensNoLibraryAfterTheStart) {
  WriteConfig();
  server_.OnSequence("POST", "/chat/completions",
                     {Round({ToolCall("read_file", R"({"path":"notes.txt"})")}),
                      Round({ToolCall("grep", R"({"pattern":"hello"})")}),
                      Round({ToolCall("bash", R"({"command":"ls"})")}),
                      Round({fake::ChatContent("The notes say hello."), fake::ChatDelta("{}", "stop")})});
  dir_.Write("stdin", "");
  // The loader reports each library it opens to the program's standard error.
  Outcome r = Finish(Start({"run", "--yolo", "what do the notes say"},
                           {.shell = "LD_DEBUG=files exec \"$0\" \"$@\""}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("The notes say hello."), std::string::npos) << r.out;
  EXPECT_EQ(server_.RequestCount(), 4u);
  ASSERT_NE(r.err.find("file=libc.so.6"), std::string::npos) << "the loader reported nothing";
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("dynamically loaded by " VUSK_BINARY), std::string::npos) << line;
    // Nor at the start, through a link of the program or of a library it links.
    for (const char* heavy : {"libcurl", "libssl", "libcrypto", "libarchive", "libzip", "libicu",
                              "libsource-highlight", "libboost_regex"}) {
      EXPECT_EQ(line.find("file=" + std::string(heavy)), std::string::npos) << line;
    }
  }
}

// Nobody is there to ask: a call the policy sends to "ask" is refused unless the run was told
// to go ahead, and an explicit ask rule holds even then.
TEST_F(ProgramTest, ShellCallThatNeedsApprovalFollowsTheRunsPermission) {
  struct Case {
    const char* name;
    std::string rules;
    std::vector<std::string> flags;
    bool runs;
  };
  const Case cases[] = {
      {"plain run denies", "", {}, false},
      {"yolo runs", "", {"--yolo"}, true},
      {"long flag runs", "", {"--dangerously-skip-permissions"}, true},
      {"explicit ask rule still denies", "[permissions]\nask = [\"bash\"]\n", {"--yolo"}, false},
      {"configured deny holds under yolo", "[permissions]\nmode = \"deny\"\n", {"--yolo"}, false},
      {"configured allow runs unasked", "[permissions]\nmode = \"allow\"\n", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "work/marker");
    server_.ClearRequests();
    WriteConfig("[sandbox]\nbash = \"off\"\n" + c.rules);
    Script("bash", R"({"command":"touch marker"})", "Done.");
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("make the marker");
    Outcome r = Vusk(args);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(std::filesystem::exists(dir_ / "work/marker"), c.runs);
    EXPECT_EQ(LastRequest().find("blocked") != std::string::npos, !c.runs) << LastRequest();
    if (c.rules.find("mode = \"deny\"") != std::string::npos) {
      // The model is told the mode refused it, and the run suggests no flag that would not help.
      EXPECT_NE(LastRequest().find("permission mode \\\"deny\\\""), std::string::npos) << LastRequest();
      EXPECT_EQ(r.out.find("rerun with --yolo"), std::string::npos) << r.out;
    }
  }
}

TEST_F(ProgramTest, UsageErrorsAndFailuresHaveTheirExitCodes) {
  WriteConfig();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err_has, out_has;
  };
  const Case cases[] = {
      {"unknown command", {"frobnicate"}, 2, "unknown command \"frobnicate\"\n\n", "Usage:"},
      {"unknown dash word", {"--frob"}, 2, "unknown command \"--frob\"", "Usage:"},
      {"run without task", {"run"}, 2, "usage: vusk run [--model NAME] <task>\n", ""},
      {"bad run flag", {"run", "--nope", "x"}, 2, "nope", ""},
      {"dir that does not exist", {"run", "--dir", "/nonexistent/x", "t"}, 2, "error: ", ""},
      {"unknown model", {"run", "--model", "nosuch", "hello"}, 1,
       "error: unknown model \"nosuch\" (configured: fake)", ""},
      {"resume of a missing file", {"run", "--resume", "/nonexistent/s.jsonl", "t"}, 1, "error: ", ""},
      {"version", {"version"}, 0, "", "vusk "},
      {"help", {"--help"}, 0, "", "Usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Vusk(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// A new user's first run, before any set-up: the error says where the key goes and how to set
// up, and neither it nor the usage points to a document the repository does not have.
TEST_F(ProgramTest, FirstRunWithoutSetUpSaysWhereTheKeyGoes) {
  Outcome r = Vusk({"run", "hello"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  for (const char* part : {"error: provider \"deepseek-flash\": missing env DEEPSEEK_API_KEY",
                           "DEEPSEEK_API_KEY=<key>", "~/.vusk/.env", "'vusk setup'"}) {
    EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  Outcome usage = Vusk({"--help"});
  EXPECT_EQ(usage.out.find("docs/"), std::string::npos) << usage.out;
}

// A credentials file that cannot be read (a device, a pipe, a folder) or holds an over-long
// line does not stop a run whose key comes from the environment, and is reported once, though
// every provider and child environment looks at it again.
TEST_F(ProgramTest, AnUnreadableCredentialsFileIsReportedOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    const char* report;
  };
  const std::vector<Case> cases = {
      {"device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "skipped unreadable .env file"},
      {"pipe", [](const auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "skipped unreadable .env file"},
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); },
       "skipped unreadable .env file"},
      {"long line",
       [](const auto& p) {
         std::ofstream(p) << "OTHER=" << std::string(70000, 'x') << "\nSPARE=1\n";
       },
       "skipped over-long .env line"},
  };
  WriteConfig();
  const std::filesystem::path env = dir_ / "home/.vusk/.env";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(env);
    c.plant(env);
    server_.OnSequence("POST", "/chat/completions", {Answer("done")});
    Outcome r = Vusk({"run", "hello"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("done"), std::string::npos) << r.out;
    size_t reports = 0;
    for (size_t at = r.err.find(c.report); at != std::string::npos;
         at = r.err.find(c.report, at + 1)) {
      ++reports;
    }
    EXPECT_EQ(reports, 1u) << r.err;
  }
}

// The stored subagent runs under the home folder: (metadata, transcript) of each.
std::vector<std::pair<std::string, std::string>> StoredSubagentRuns(const TempDir& dir) {
  std::vector<std::pair<std::string, std::string>> runs;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "home")) {
    const std::string name = e.path().filename().string();
    if (e.path().parent_path().filename() != "subagents" || !name.ends_with(".meta.json")) continue;
    std::string transcript = e.path().string();
    transcript.replace(transcript.size() - 10, 10, ".jsonl");
    runs.emplace_back(vusk::testing::ReadFile(e.path().string()),
                      std::filesystem::exists(transcript) ? vusk::testing::ReadFile(transcript) : "");
  }
  return runs;
}

// A task subagent runs under the run's own gate (the task is allowed by a rule, its shell call
// has nobody to approve it), and its run is stored beside the session with its transcript.
TEST_F(ProgramTest, TaskSubagentIsDeniedWhatNobodyApprovedAndIsStored) {
  WriteConfig("[sandbox]\nbash = \"off\"\n[permissions]\nallow = [\"task\"]\n");
  server_.OnSequence("POST", "/chat/completions",
                     {Round({ToolCall("task", R"({"prompt":"make the marker","description":"marker"})")}),
                      Round({ToolCall("bash", R"({"command":"touch marker"})")}),
                      Round({fake::ChatContent("Could not make it."), fake::ChatDelta("{}", "stop")}),
                      Round({fake::ChatContent("Done."), fake::ChatDelta("{}", "stop")})});
  Outcome r = Vusk({"run", "delegate the marker"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("Done."), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work/marker"));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_NE(reqs[1].body.find("You are a sub-agent invoked by a parent coding agent"), std::string::npos);
  EXPECT_EQ(reqs[1].body.find("\"name\":\"task\""), std::string::npos) << "a subagent gets no task tool";
  EXPECT_NE(reqs[2].body.find("blocked"), std::string::npos) << reqs[2].body;
  EXPECT_NE(reqs[3].body.find("Subagent reference: sa_"), std::string::npos) << reqs[3].body;
  EXPECT_NE(reqs[3].body.find("Could not make it."), std::string::npos);

  auto runs = StoredSubagentRuns(dir_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].first.find("\"status\": \"completed\""), std::string::npos) << runs[0].first;
  EXPECT_NE(runs[0].first.find("\"kind\": \"task\""), std::string::npos) << runs[0].first;
  EXPECT_NE(runs[0].second.find("Could not make it."), std::string::npos) << runs[0].second;
}

// A built-in skill that runs as a subagent: its body is the subagent's instructions.
TEST_F(ProgramTest, RunSkillRunsABuiltinSkillAsASubagent) {
  WriteConfig("[permissions]\nallow = [\"run_skill\"]\n");
  server_.OnSequence("POST", "/chat/completions",
                     {Round({ToolCall("run_skill", R"({"name":"explore","arguments":"where are the notes"})")}),
                      Round({fake::ChatContent("They are in notes.txt."), fake::ChatDelta("{}", "stop")}),
                      Round({fake::ChatContent("Found them."), fake::ChatDelta("{}", "stop")})});
  Outcome r = Vusk({"run", "find the notes"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("Found them."), std::string::npos) << r.out;
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[1].body.find("You are a read-only exploration subagent."), std::string::npos) << reqs[1].body;
  EXPECT_NE(reqs[1].body.find("where are the notes"), std::string::npos);
  EXPECT_EQ(reqs[1].body.find("User-owned choices"), std::string::npos) << "the parent's prompt stays with it";
  EXPECT_NE(reqs[2].body.find("Subagent reference: sa_"), std::string::npos) << reqs[2].body;
  EXPECT_NE(reqs[2].body.find("They are in notes.txt."), std::string::npos);
  auto runs = StoredSubagentRuns(dir_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].first.find("\"kind\": \"skill\""), std::string::npos) << runs[0].first;
  EXPECT_NE(runs[0].first.find("\"name\": \"explore\""), std::string::npos) << runs[0].first;
}

// With a planner model the planner drafts the plan and the executor gets it as a hand-off.
TEST_F(ProgramTest, PlannerPlansAndTheExecutorCarriesOut) {
  WriteConfig("[agent]\nplanner_model = \"planner\"\n\n[[providers]]\nname = \"planner\"\nkind = \"openai\"\n"
              "base_url = \"" + server_.Url() + "\"\nmodel = \"m2\"\napi_key_env = \"FAKE_KEY\"\n");
  server_.OnSequence("POST", "/chat/completions",
                     {Round({fake::ChatContent("1. Read notes.txt\n2. Summarise it"), fake::ChatDelta("{}", "stop")}),
                      Round({fake::ChatContent("The notes say hello."), fake::ChatDelta("{}", "stop")})});
  Outcome r = Vusk({"run", "refactor the notes into sections"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("The notes say hello."), std::string::npos) << r.out;
  auto reqs = server_.Requests();
  ASSERT_GE(reqs.size(), 2u);  // the executor may be asked again to finish the plan's steps
  EXPECT_NE(reqs[0].body.find("\"model\":\"m2\""), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[0].body.find("You are the planner in a two-model coding agent."), std::string::npos);
  EXPECT_NE(reqs[1].body.find("\"model\":\"m1\""), std::string::npos);
  EXPECT_NE(reqs[1].body.find("Summarise it"), std::string::npos) << reqs[1].body;
}

// Another window holds the session (its audit log is locked): the run refuses to resume it and
// says so plainly in the user's language, with neither the engine's wording nor the log's path.
TEST_F(ProgramTest, ResumeOfASessionHeldElsewhereFails) {
  struct Case {
    const char* language;
    const char* how;  // "--resume" names the file, "-c" takes the latest session
    const char* says;
  };
  const Case cases[] = {
      {"en", "--resume", "error: this session is open in another window: continue it there, or close it first\n"},
      {"en", "-c", "error: this session is open in another window: continue it there, or close it first\n"},
      {"zh", "--resume", "错误： 这个会话已在另一个窗口中打开：请到那个窗口继续，或先关闭那个窗口再恢复\n"},
      {"zh", "-c", "错误： 这个会话已在另一个窗口中打开：请到那个窗口继续，或先关闭那个窗口再恢复\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.how);
    std::filesystem::remove_all(dir_ / "home");
    std::filesystem::create_directories(dir_ / "home/.vusk");
    WriteConfig(std::string("language = \"") + c.language + "\"");
    server_.On("POST", "/chat/completions", Answer("first answer"));
    ASSERT_EQ(Vusk({"run", "earlier question"}).code, 0);
    std::string session;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "home")) {
      if (e.path().extension() == ".jsonl" && e.path().parent_path().filename() != "subagents") session = e.path();
    }
    ASSERT_FALSE(session.empty());
    int fd = open((session + ".auditlog").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    std::vector<std::string> args = {"run", c.how};
    if (std::string(c.how) == "--resume") args.push_back(session);
    args.push_back("continue");
    Outcome r = Vusk(args);
    close(fd);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.err, c.says);
    for (const auto& req : server_.Requests()) EXPECT_EQ(req.body.find("\"content\":\"continue\""), std::string::npos);
  }
}

// A session whose sidecar carries hand-written times of year 9999 and of year 0001 before the
// zero instant is the latest one and is continued: its sidecar loads, keeps its creation time as
// written and records the new activity.
TEST_F(ProgramTest, ContinuedSessionKeepsItsFarTimes) {
  WriteConfig();
  server_.OnSequence("POST", "/chat/completions",
                     {Round({fake::ChatContent("first answer"), fake::ChatDelta("{}", "stop")}),
                      Round({fake::ChatContent("second answer"), fake::ChatDelta("{}", "stop")})});
  ASSERT_EQ(Vusk({"run", "第一个问题"}).code, 0);
  std::string session;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "home")) {
    if (e.path().extension() == ".jsonl" && e.path().parent_path().filename() != "subagents") session = e.path();
  }
  ASSERT_FALSE(session.empty());
  auto set_time = [](const std::string& path, const std::string& key, const std::string& time) {
    std::string text = vusk::testing::ReadFile(path);
    text = std::regex_replace(text, std::regex("(\"" + key + "\": \")[^\"]*"), "$01" + time);
    std::ofstream(path, std::ios::trunc) << text;
    return text;
  };
  set_time(session + ".meta", "created_at", "0001-01-01T00:30:00+01:00");
  const std::string sidecar = set_time(session + ".meta", "updated_at", "9999-12-31T23:59:59.999999999+14:00");
  ASSERT_NE(sidecar.find("\"created_at\": \"0001-01-01T00:30:00+01:00\""), std::string::npos) << sidecar;

  Outcome r = Vusk({"run", "--continue", "第二个问题"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(LastRequest().find("第一个问题"), std::string::npos) << "the stored session was continued";
  const std::string after = vusk::testing::ReadFile(session + ".meta");
  EXPECT_NE(after.find("\"created_at\": \"0001-01-01T00:30:00+01:00\""), std::string::npos) << after;
  EXPECT_NE(sidecar, after) << "the activity time moved on";
}

// The real "everything" tool server as a configured server: the first run starts it in the
// background and, though the model answers at once, leaves its tools cached at exit; the second
// run offers the cached tools in its first request and reaches the server through one of them.
TEST_F(ProgramTest, ConfiguredToolServerIsReachedThroughItsCachedTools) {
  const std::string script =
      std::string(VUSK_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(std::filesystem::exists(script)) << "run scripts/install-deps.sh --tests";
  WriteConfig("[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [\"" + script +
              "\", \"stdio\"]\n");
  const auto cache = dir_ / "home/.cache/vusk/mcp/everything.json";
  const vusk::testing::Reply answer = Round({fake::ChatContent("ok"), fake::ChatDelta("{}", "stop")});
  server_.On("POST", "/chat/completions",
             [&](const vusk::testing::CapturedRequest&) { return answer; });
  Outcome first = Vusk({"run", "hello"});
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  ASSERT_TRUE(std::filesystem::exists(cache));
  EXPECT_NE(server_.Requests().front().body.find("mcp__everything__connect"), std::string::npos);

  // A real model calls a tool of a server that is still starting again on the next round.
  server_.ClearRequests();
  server_.On("POST", "/chat/completions", [&](const vusk::testing::CapturedRequest& req) {
    if (req.body.find("Echo: from the case") != std::string::npos) return answer;
    if (server_.RequestCount() > 1) usleep(100000);
    return Round({ToolCall("mcp__everything__echo", R"({"message":"from the case"})")});
  });
  // A tool server's call is a request out: asked, so the run is told to go ahead.
  Outcome second = Vusk({"run", "--yolo", "--max-steps", "200", "echo something"});
  ASSERT_EQ(second.code, 0) << second.err << second.out;
  EXPECT_NE(server_.Requests().front().body.find("\"mcp__everything__echo\""), std::string::npos);
  EXPECT_NE(LastRequest().find("Echo: from the case"), std::string::npos) << LastRequest();
}

// Tool servers that only a project defines start no process until the project is trusted;
// before that the run says why.
TEST_F(ProgramTest, ProjectToolServersWaitForTrust) {
  WriteConfig();
  const auto marker = dir_ / "started";
  dir_.Write("work/.mcp.json", R"({"mcpServers":{"local":{"command":"sh","args":["-c","touch )" +
                                   marker.string() + R"(; exec sleep 30"]}}})");
  Script("read_file", R"({"path":"notes.txt"})", "Done.");
  Outcome r = Vusk({"run", "what do the notes say"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE((r.out + r.err).find("this project defines tool servers but it is not trusted — run "
                                 "/hooks trust to enable them"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(server_.Requests().front().body.find("mcp__local"), std::string::npos);

  // Trusted, the server starts in the background (the model answers once it runs).
  ASSERT_TRUE(vusk::hook::Trust((dir_ / "work").string(), (dir_ / "home").string()).ok());
  server_.ClearRequests();
  server_.On("POST", "/chat/completions", [&](const vusk::testing::CapturedRequest&) {
    (void)::vusk::testing::WaitUntil([&] { return std::filesystem::exists(marker); });
    return Round({fake::ChatContent("ok"), fake::ChatDelta("{}", "stop")});
  });
  r = Vusk({"run", "what do the notes say"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ((r.out + r.err).find("not trusted"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_NE(server_.Requests().front().body.find("mcp__local__connect"), std::string::npos);
}

// A desktop notification server on a private session bus.
class FakeNotifier {
 public:
  explicit FakeNotifier(const TempDir& dir) : dir_(dir) {
    std::string out = (dir / "notes.jsonl").string(), ready = (dir / "bus").string();
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> inherited;
    for (char** e = environ; *e != nullptr; ++e) inherited.emplace_back(*e);
    pid_ = SpawnChild({.argv = {"dbus-run-session", "--", python, FAKE_NOTIFICATIONS_SCRIPT, out, ready},
                       .env = inherited,
                       .search_path = true,
                       .new_session = true});
    (void)::vusk::testing::WaitUntil([&] { return std::filesystem::exists(ready); });
    if (std::filesystem::exists(ready)) address_ = dir.Read("bus");
  }
  ~FakeNotifier() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }
  // The lines received once at least `n` arrived (or after 60 s).
  std::vector<std::string> WaitFor(size_t n) const {
    std::vector<std::string> lines;
    (void)vusk::testing::WaitUntil([&] {
      lines.clear();
      std::string text = std::filesystem::exists(dir_ / "notes.jsonl") ? dir_.Read("notes.jsonl") : "";
      for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
      }
      return lines.size() >= n;
    });
    return lines;
  }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  std::string address_;
};

TEST_F(ProgramTest, TurnEndNotifiesTheDesktopWhenAskedTo) {
  if (!std::filesystem::exists("/usr/bin/notify-send")) GTEST_SKIP() << "no notify-send";
  TempDir bus_dir;
  FakeNotifier notifier(bus_dir);
  ASSERT_FALSE(notifier.address().empty()) << "the fake notification server did not start";
  // Switched off, a failed turn would say "Turn failed"; switched on, a finished one says so.
  WriteConfig("[notifications]\nenabled = true\nturn_done = false\n");
  server_.On("POST", "/chat/completions", fake::Status(400, fake::GatewayErrorBody("400", "bad")));
  EXPECT_EQ(Vusk({"run", "check the notes"}, "", notifier.address()).code, 1);
  WriteConfig("[notifications]\nenabled = true\nturn_done = true\n");
  Script("read_file", R"({"path":"notes.txt"})", "ok");
  Outcome r = Vusk({"run", "check the notes"}, "", notifier.address());
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> got = notifier.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("summary": "VUSK")"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(R"("body": "Turn finished")"), std::string::npos) << got[0];
}

TEST_F(ProgramTest, NoArgumentsWithoutATerminalPrintsUsage) {
  WriteConfig();
  Outcome r = Vusk({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("vusk — ", 0), 0u) << r.out;
}

}  // namespace

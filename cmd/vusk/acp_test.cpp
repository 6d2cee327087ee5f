// `vusk acp` as an editor runs it: a temporary home and workspace, a scripted model on
// 127.0.0.1, the real binary as a child. One test drives it through the protocol SDK from npm
// with the filesystem and HTTP tool servers the editor passes; the other speaks raw lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/redacted_case.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fake = vusk::testing::fake;
namespace fs = std::filesystem;
using vusk::testing::CapturedRequest;
using vusk::testing::HttpTestServer;
using vusk::testing::Reply;
using vusk::testing::TempDir;
using Json = nlohmann::json;

// Ends in a slash, so package paths are appended directly.
const std::string kNpm = std::string(VUSK_NPM_DIR) + "/node_modules/";

// Prepares JSON text for use inside a JSON string: {"a":1} becomes {\"a\":1}. Control characters
// are passed through unchanged, so the input must hold no raw line break; the compact output of
// dump() meets that.
std::string Escaped(const std::string& json) {
  std::string out;
  for (char c : json) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Adds the usage event and the end marker that close a streamed answer, so callers list only their
// content and the event with the finish reason.
Reply Round(std::vector<std::string> events) {
  events.push_back(fake::ChatUsage(R"({"prompt_tokens":100,"completion_tokens":10,"total_tokens":110})"));
  events.push_back(std::string(fake::kDone));
  return fake::SseReply(std::move(events));
}

// An answer that calls one tool. The chat format carries the arguments as a string holding JSON,
// hence the escaping; the name is inserted as it is and must need none. A call of "bash" gets the
// id "call_bash".
Reply Call(const std::string& name, const std::string& args) {
  return Round({fake::ChatDelta(R"({"tool_calls":[{"index":0,"id":"call_)" + name +
                                    R"(","type":"function","function":{"name":")" + name +
                                    R"(","arguments":")" + Escaped(args) + R"("}}]})",
                                "tool_calls")});
}

// Message content is either a plain string or an array of parts. Text parts are joined without a
// separator, parts without text are skipped, and any other form gives "".
std::string ContentText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const Json& part : content) {
      if (part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
    }
  }
  return out;
}

// The model: what it does follows a word in the last message it was sent.
Reply Model(const CapturedRequest& req) {
  // With exceptions off, a body that does not parse gives a value that is no object, so it gets
  // the "?" answer instead of throwing inside the server.
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || body["messages"].empty()) {
    return Round({fake::ChatContent("?"), fake::ChatDelta("{}", "stop")});
  }
  const Json& last = body["messages"].back();
  const std::string text = last.contains("content") ? ContentText(last["content"]) : "";
  // Looked at before the words below: a tool result may repeat one of them, and would then set off
  // another call instead of ending the turn.
  if (last.value("role", "") == "tool") {
    return Round({fake::ChatContent("Tool said: " + text.substr(0, 200)), fake::ChatDelta("{}", "stop")});
  }
  // "RUN_BASH " is 9 characters long, so "RUN_BASH allowed-marker" calls the shell with "touch
  // allowed-marker". Everything after the word goes into the command, so it has to come last in
  // the prompt.
  if (auto at = text.find("RUN_BASH "); at != std::string::npos) {
    return Call("bash", Json{{"command", "touch " + text.substr(at + 9)}}.dump());
  }
  // A refused model request, to make a turn end with the stop reason "error".
  if (text.find("FAIL_TURN") != std::string::npos) {
    return vusk::testing::HttpResponse::Json(R"({"error":{"message":"bad request"}})", 400);
  }
  if (text.find("ASK_COURT") != std::string::npos) {
    // The line break inside the literal is only white space between members; parsing and dumping
    // removes it before the text is escaped.
    Json q = Json::parse(R"({"questions":[{"header":"Court","question":"Which court hears it?",
        "options":[{"label":"Basic court"},{"label":"Intermediate court"}]}]})");
    return Call("ask", q.dump());
  }
  if (text.find("SLOW") != std::string::npos) {
    // Sends one piece of reasoning and then stalls for two minutes, without a finish event. The
    // turn stays open that long, which gives tests time to cancel it, switch options, close the
    // input or send a signal.
    vusk::testing::StreamedResponse r = fake::SseReply({fake::ChatReasoning("weighing the clauses")});
    r.stall_after = std::chrono::seconds(120);
    return r;
  }
  return Round({fake::ChatReasoning("thinking it over"), fake::ChatContent("Hello from the model."),
                fake::ChatDelta("{}", "stop")});
}

// A started process and this side's pipe ends; -1 marks an end as closed. A test that closes `in`
// itself must set it to -1, or Wait would close the same number again, which may by then belong to
// another file.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

// Each test gets its own temporary home, workspace and model server, so sessions and recorded
// requests do not carry over between tests. Start and Wait belong together: Wait collects the exit
// code and, once the child has ended by itself, closes the remaining pipe ends.
class AcpProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
    fs::create_directories(dir_ / "home/.vusk");
    fs::create_directories(dir_ / "work/.git");
    dir_.Write("work/lease.txt", "The lease ends in May.\n");
    // Lies beside the workspace, not in it. Its sentence is searched for in the model requests to
    // show that it was not read.
    dir_.Write("outside.txt", "kept outside the case folder\n");
    // The provider points at this test's own server, and its key variable is the one Env() sets.
    // The efforts listed are the values the option switches choose from; "high" and "medium" are
    // asserted later.
    dir_.Write("home/.vusk/config.toml",
               "default_model = \"fake\"\n[sandbox]\nbash = \"off\"\n\n[[providers]]\nname = \"fake\"\n"
               "kind = \"openai\"\nbase_url = \"" + server_.Url() +
                   "\"\nmodel = \"m1\"\napi_key_env = \"FAKE_KEY\"\n"
                   "supported_efforts = [\"low\", \"medium\", \"high\"]\n");
    server_.On("POST", "/chat/completions", [](const CapturedRequest& r) { return Model(r); });
  }

  std::vector<std::string> Env() const {
    return {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin", "LANG=C", "FAKE_KEY=k"};
  }
  std::string Sessions() const { return (dir_ / "home/.vusk/sessions").string(); }

  // Starts `argv` in the workspace with pipes on its standard input and output.
  Child Start(std::vector<std::string> argv, std::vector<std::string> env, const std::string& err_file) {
    int in[2], out[2];
    // Close-on-exec keeps this side's ends out of children. A child holding a copy of a write end
    // would keep that pipe open, so closing `in` would never reach the agent as end of input; with
    // two agents running, each could hold the other's pipe.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Child c;
    // The file is emptied on every start, so two children running at once need different error
    // files.
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    c.pid = vusk::testing::SpawnChild({.argv = argv,
                                       .env = env,
                                       .cwd = (dir_ / "work").string(),
                                       .in = in[0],
                                       .out = out[1],
                                       .err = err,
                                       .search_path = true});
    EXPECT_GT(c.pid, 0) << "could not start " << argv[0];
    ::close(err);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were closed here just above. Had this process kept the write end of the
    // output, reading from `out` would wait on after the child's exit instead of seeing the end.
    c.in = in[1];
    c.out = out[0];
    return c;
  }

  // Waits up to `limit` for the child; kills it past that. Its exit code, or -1.
  static int Wait(Child& c, std::chrono::seconds limit) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    // With WNOHANG the result is 0 while the child still runs, so this looks again every 20 ms
    // until it ends or the limit passes.
    while (::waitpid(c.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
        // The child has been killed and collected by now, so no zombie stays behind; the failure
        // is recorded here and the caller's comparison sees -1.
        ADD_FAILURE() << "the child did not end in time";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The read end stays open until the child is gone, so its last writes do not fail on a closed
    // pipe.
    if (c.in >= 0) ::close(c.in);
    if (c.out >= 0) ::close(c.out);
    c.in = c.out = -1;
    // A child ended by a signal gives -1, which none of the expected codes 0, 1 and 2 can match.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Json RunEditor();

  TempDir dir_;
  HttpTestServer server_;
};

// Every file in the session folder whose name starts with the session's identifier.
std::vector<std::string> FilesOf(const std::string& dir, const std::string& id) {
  std::vector<std::string> out;
  // With an error code, a session folder that does not exist gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // rfind with position 0 can match only at the start, so this is a prefix test. It finds the
    // ".jsonl" conversation and any companion file named after the same identifier.
    if (e.path().filename().string().rfind(id, 0) == 0) out.push_back(e.path().filename().string());
  }
  return out;
}

// Runs the editor script against `vusk acp`; its record.
Json AcpProgramTest::RunEditor() {
  EXPECT_TRUE(fs::exists(kNpm + "@agentclientprotocol/sdk/package.json")) << "run scripts/install-deps.sh --tests";
  // The script starts the agent itself, so everything it needs travels in variables: the SDK, the
  // binary, the folders, the two tool servers and the place for its record.
  std::vector<std::string> env = Env();
  env.push_back("ACP_SDK_DIR=" + kNpm + "@agentclientprotocol/sdk");
  env.push_back(std::string("VUSK_BINARY=") + VUSK_BINARY);
  env.push_back("WORK=" + (dir_ / "work").string());
  env.push_back("SESSIONS=" + Sessions());
  env.push_back("FS_SERVER=" + kNpm + "@modelcontextprotocol/server-filesystem/dist/index.js");
  env.push_back("EVERYTHING=" + kNpm + "@modelcontextprotocol/server-everything");
  env.push_back("RECORD=" + (dir_ / "record.json").string());
  const std::string script = std::string(VUSK_SOURCE_DIR) + "/cmd/vusk/testdata/acp_editor.mjs";
  Child node = Start({"node", script}, env, (dir_ / "stderr").string());
  ::close(node.in);
  // The script gets no input; the mark keeps Wait from closing the end twice.
  node.in = -1;
  // The record is read only after the script has ended, so it cannot be caught half written.
  EXPECT_EQ(Wait(node, std::chrono::seconds(240)), 0) << dir_.Read("stderr");
  Json r = Json::parse(dir_.Read("record.json"), nullptr, false);
  EXPECT_TRUE(r.is_object()) << dir_.Read("stderr");
  if (!r.is_object()) return Json::object();
  // Three separate things have to hold: the script ran to its end, it noted no errors of its own,
  // and the exit it recorded has code 0.
  EXPECT_TRUE(r["errors"].empty()) << r["errors"].dump();
  EXPECT_EQ(r["exit"]["code"], 0) << r["exit"].dump();
  return r;
}

TEST_F(AcpProgramTest, EditorWorksThroughSessionsWithItsOwnToolServers) {
  Json r = RunEditor();
  // Answers are filed under step names, so the names used here and those in the script have to
  // agree.
  const Json& s = r["steps"];
  SCOPED_TRACE(dir_.Read("stderr"));

  // Initialisation and authentication.
  EXPECT_EQ(s["initialize"]["protocolVersion"], 1);
  EXPECT_EQ(s["initialize"], s["initializeAgain"]);
  EXPECT_EQ(s["initialize"]["authMethods"][0]["id"], "vusk-setup");
  EXPECT_EQ(s["authenticate"], Json::object());
  // -32602 is JSON-RPC's "invalid params", used here for unknown or malformed values. -32600,
  // "invalid request", is expected further down where the values are good but the session is busy.
  EXPECT_EQ(s["authenticateOther"]["error"]["code"], -32602);
  EXPECT_NE(s["authenticateOther"]["error"]["message"].get<std::string>().find("authenticate: unknown methodId oauth"),
            std::string::npos);
  EXPECT_EQ(s["newRelative"]["error"]["code"], -32602);

  // A new session: a version-4 identifier, the switchable options, no metadata until a prompt.
  const std::string id = s["new"].value("sessionId", "");
  // Stops here on a wrong length, because the next line indexes into the text. Two groups of 8 and
  // 4 characters with their hyphens take positions 0 to 13, so position 14 is the version digit.
  ASSERT_EQ(id.size(), 36u) << s["new"].dump();
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id, [&] { std::string l = id; for (char& c : l) c = static_cast<char>(std::tolower(c)); return l; }());
  EXPECT_EQ(s["new"]["configOptions"][0]["id"], "model");
  EXPECT_EQ(s["new"]["configOptions"][0]["currentValue"], "fake/m1");
  EXPECT_EQ(s["new"]["configOptions"][1]["id"], "effort");
  EXPECT_EQ(s["new"]["models"]["currentModelId"], "fake/m1");
  // The session's commands and skills reach the editor before the answer to session/new.
  EXPECT_EQ(r["newUpdateKinds"], Json::array({"available_commands_update"})) << r["newUpdateKinds"].dump();
  EXPECT_FALSE(r["metaBeforePrompt"].get<bool>());
  EXPECT_TRUE(r["metaAfterPrompt"].get<bool>());

  // The first prompt streams thought and message; the editor's tool servers reach the model.
  EXPECT_EQ(s["hello"]["stopReason"], "end_turn");
  std::vector<std::string> hello = r["helloKinds"];
  EXPECT_NE(std::find(hello.begin(), hello.end(), "agent_thought_chunk"), hello.end());
  EXPECT_NE(std::find(hello.begin(), hello.end(), "agent_message_chunk"), hello.end());
  const std::vector<CapturedRequest> requests = server_.Requests();
  // front() on an empty list is undefined, so the test stops if the model was never asked. The
  // tool names are sought in the first request, which shows that both servers were connected
  // before the first turn.
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.front().body.find("read_text_file"), std::string::npos) << "filesystem tools missing";
  EXPECT_NE(requests.front().body.find("echo"), std::string::npos) << "HTTP server tools missing";

  // Approvals: four options in order; allow runs the command, reject does not.
  ASSERT_GE(r["permissions"].size(), 3u);
  std::vector<std::string> ids;
  for (const Json& o : r["permissions"][0]["options"]) ids.push_back(o["optionId"]);
  // Compared as a list, so a changed order fails as well as a changed option.
  EXPECT_EQ(ids, (std::vector<std::string>{"allow_once", "allow_always", "allow_persistent", "reject_once"}));
  EXPECT_EQ(s["allowed"]["stopReason"], "end_turn");
  // The approved call was "touch" on this name, so the file's existence is the proof that the
  // command ran, and a missing file that it did not.
  EXPECT_TRUE(fs::exists(dir_ / "work/allowed-marker"));
  EXPECT_FALSE(fs::exists(dir_ / "work/rejected-marker"));
  EXPECT_EQ(s["failed"]["stopReason"], "error") << s["failed"].dump();
  EXPECT_EQ(s["bang"]["stopReason"], "end_turn");
  EXPECT_FALSE(fs::exists(dir_ / "work/bang-marker")) << "a leading ! ran a shell";
  bool bang_sent = false, outside_leaked = false;
  for (const auto& q : requests) {
    // Two searches over all requests: one text has to turn up at least once, the other must appear
    // in none.
    bang_sent = bang_sent || q.body.find("!touch bang-marker") != std::string::npos;
    outside_leaked = outside_leaked || q.body.find("kept outside the case folder") != std::string::npos;
  }
  EXPECT_TRUE(bang_sent) << "the text did not reach the model";
  EXPECT_FALSE(outside_leaked) << "a reference outside the session's folder was read";

  // A question: options "<id>:1"..., the chosen second label reaches the model; a switch while
  // it waits is refused.
  const Json& ask = r["permissions"][2];
  ASSERT_GE(ask["options"].size(), 3u) << ask.dump();
  // Only the endings are compared, ":1" with 2 characters and ":cancel" with 7, since the part
  // before them is an identifier made during the run.
  const std::string first_option = ask["options"][0]["optionId"], last_option = ask["options"].back()["optionId"];
  EXPECT_EQ(first_option.substr(first_option.size() - 2), ":1");
  EXPECT_EQ(last_option.substr(last_option.size() - 7), ":cancel");
  EXPECT_EQ(s["switchWhileAsking"]["error"]["code"], -32600) << s["switchWhileAsking"].dump();
  bool label_reached = false;
  // The answer goes back to the model as a tool result, so the label has to show up in some later
  // request.
  for (const auto& q : requests) label_reached = label_reached || q.body.find("Intermediate court") != std::string::npos;
  EXPECT_TRUE(label_reached);

  // A switch during a prompt answers at once with the new options and an update; the cancel
  // ends the prompt; the next request carries the new effort.
  ASSERT_TRUE(s["switchDuringPrompt"].contains("configOptions")) << s["switchDuringPrompt"].dump();
  // Index 1 is the effort option, as checked on the new session above.
  EXPECT_EQ(s["switchDuringPrompt"]["configOptions"][1]["currentValue"], "high");
  std::vector<std::string> switched = r["switchUpdateKinds"];
  EXPECT_NE(std::find(switched.begin(), switched.end(), "config_option_update"), switched.end());
  EXPECT_EQ(s["secondPromptWhileBusy"]["error"]["code"], -32600);
  EXPECT_EQ(s["slow"]["stopReason"], "cancelled");
  EXPECT_EQ(s["afterSwitch"]["stopReason"], "end_turn");
  // The path is built from the first identifier, so a switch that moved the conversation to
  // another file would fail here.
  EXPECT_EQ(s["afterSwitch"]["transcriptPath"], Sessions() + "/" + id + ".jsonl");
  // The rebuilt controller carries the conversation on in the same file, with the new effort.
  auto first_request_with = [&](const std::string& text) {
    // Requests are in order of arrival, and each later one repeats the history, prompt text
    // included. Only the first match is the prompt's own turn, with the effort in force at that
    // time. Without a match the empty string makes the caller's search fail.
    for (const auto& q : requests) {
      if (q.body.find(text) != std::string::npos) return q.body;
    }
    return std::string();
  };
  EXPECT_NE(first_request_with("hello again").find(R"("reasoning_effort":"high")"), std::string::npos);
  // The text of a much earlier prompt in the same request shows that the history outlived the
  // switch.
  EXPECT_NE(first_request_with("hello again").find("RUN_BASH allowed-marker"), std::string::npos) << "history lost";
  EXPECT_TRUE(r["transcriptKeepsBoth"].get<bool>()) << "the conversation file did not carry on";
  EXPECT_EQ(r["metaAfterSwitch"]["effortOverride"], "high") << r["metaAfterSwitch"].dump();
  EXPECT_EQ(s["switchMedium"]["configOptions"][1]["currentValue"], "medium") << s["switchMedium"].dump();
  EXPECT_EQ(s["slowAgain"]["stopReason"], "cancelled");
  EXPECT_NE(first_request_with("hello a third time").find(R"("reasoning_effort":"medium")"), std::string::npos);

  // Listing: newest first, the long prompt's title cut to 77 characters and "...".
  const Json& listed = s["list"]["sessions"];
  // Both entries are read by index below, so any other count stops the test.
  ASSERT_EQ(listed.size(), 2u) << s["list"].dump();
  EXPECT_EQ(listed[0]["sessionId"], s["other"]["sessionId"]);
  EXPECT_EQ(listed[1]["sessionId"], id);
  const std::string title = listed[1]["title"];
  // 77 characters kept plus 3 dots make 80. size() counts bytes, so this arithmetic holds for a
  // title in plain ASCII.
  EXPECT_EQ(title.size(), 80u);
  EXPECT_EQ(title.substr(77), "...");
  EXPECT_EQ(title.find('\t'), std::string::npos);
  // Everything fits in one answer: no cursor is handed out, and one sent by the client is refused.
  EXPECT_FALSE(s["list"].contains("nextCursor"));
  EXPECT_TRUE(s["listOtherDir"]["sessions"].empty());
  EXPECT_EQ(s["listCursor"]["error"]["code"], -32602);
  EXPECT_EQ(s["unsaved"]["stopReason"], "end_turn") << s["unsaved"].dump();
  bool warned = false;
  // The warning has to open its own piece of text, blank line first; a mention inside a longer
  // piece does not count.
  for (const Json& t : r["unsavedTexts"]) warned = warned || t.get<std::string>().rfind("\n\n[warning] ", 0) == 0;
  EXPECT_TRUE(warned) << r["unsavedTexts"].dump();

  // Loading after a close replays the history with finished tool calls.
  EXPECT_FALSE(s["load"].contains("error")) << s["load"].dump();
  bool completed_call = false, user_text = false;
  for (const Json& u : r["loadUpdates"]) {
    // A replayed call must arrive already "completed" in a single update; one still shown as
    // running would not count.
    completed_call = completed_call || (u["sessionUpdate"] == "tool_call" && u["status"] == "completed");
    user_text = user_text || u["sessionUpdate"] == "user_message_chunk";
  }
  EXPECT_TRUE(completed_call) << r["loadUpdates"].dump();
  EXPECT_TRUE(user_text);
  EXPECT_TRUE(s["resumeLive"].contains("configOptions")) << s["resumeLive"].dump();
  EXPECT_TRUE(r["resumeKinds"].empty()) << "a resume replays nothing";
  // Closing a session that is not open succeeds quietly, whereas loading one that does not exist
  // is an error.
  EXPECT_EQ(s["closeUnknown"], Json::object());
  EXPECT_NE(s["loadMissing"]["error"]["message"].get<std::string>().find("session/load: unknown session no-such-session"),
            std::string::npos);
  EXPECT_NE(s["loadDotDot"]["error"]["message"].get<std::string>().find("session/load: invalid sessionId"),
            std::string::npos);

  // Deleting leaves no file of the session.
  EXPECT_EQ(s["delete"], Json::object()) << s["delete"].dump();
  EXPECT_NE(s["deleteBlanks"]["error"]["message"].get<std::string>().find("session/delete: invalid sessionId"),
            std::string::npos);
  EXPECT_TRUE(FilesOf(Sessions(), id).empty()) << ::testing::PrintToString(FilesOf(Sessions(), id));
  // Two sessions were listed before, so exactly the other one has to be left.
  ASSERT_EQ(s["listAfterDelete"]["sessions"].size(), 1u);
}

}  // namespace

namespace {

// Writes everything, waiting while the pipe is full.
void WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A pipe may take only part of the bytes, so the offset moves by what was written. An
    // interrupted call is repeated; any other failure fails the test and leaves this function,
    // while the caller carries on.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

// Reads lines of a child's output; "" when nothing comes in time or the output ended.
class Lines {
 public:
  // The descriptor is borrowed: closing it is left to Wait.
  explicit Lines(int fd) : fd_(fd) {}
  // Complete lines already buffered are handed out before the pipe is read again. If one read
  // brings "a\nb\nc", the first call gives "a", the second "b" without reading, and "c" waits for
  // its line end. The limit applies to each wait for data, so a line arriving in pieces may take
  // longer in total.
  std::string Next(int wait_ms = 30000) {
    for (;;) {
      if (auto nl = got_.find('\n'); nl != std::string::npos) {
        std::string line = got_.substr(0, nl);
        got_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) return "";
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // At the end of output an unfinished last line is not returned; callers see "" just as after
      // a timeout, and tell the two apart by the exit code where it matters.
      if (n <= 0) return "";
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  // The next line that is a response (has an id), skipping notifications.
  Json Response(int wait_ms = 30000) {
    for (;;) {
      std::string line = Next(wait_ms);
      // A null value, so callers check is_object() or contains() before relying on it.
      if (line.empty()) return Json();
      Json v = Json::parse(line, nullptr, false);
      // Only the id is looked at. A request from the agent, such as one for permission, has an id
      // too and would be returned here, so a test that has to watch for those reads with Next.
      // Notifications restart the time limit.
      if (v.is_object() && v.contains("id")) return v;
    }
  }

 private:
  int fd_;
  std::string got_;
};

// Opens a session (request 1) and sends it `text` as prompt 2; the session's id, "" when none
// was made.
std::string NewSessionAndPrompt(const Child& c, Lines& out, const std::string& text) {
  // Raw literals have no escapes, so the line end that completes the message is an ordinary
  // literal joined on.
  WriteAll(c.in, R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"mcpServers":[]}})" "\n");
  Json made = out.Response();
  if (!made.contains("result")) return "";
  const std::string id = made["result"]["sessionId"];
  // Sent without waiting for its answer: the caller still has to read response 2, and can act on
  // the agent while the turn runs.
  WriteAll(c.in, Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/prompt"},
                      {"params", {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}}}}
                         .dump() +
                     "\n");
  return id;
}

// A request line padded with a member the service ignores to exactly `bytes` bytes, newline included.
std::string PaddedLine(int id, size_t bytes) {
  // The filler makes up what head and tail leave. For id 9 the head has 65 characters and the tail
  // 4, so a line of 33,554,432 bytes carries 33,554,363 times "x". The subtraction is unsigned, so
  // `bytes` must be at least the size of both.
  const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"session/list","params":{"pad":")";
  const std::string tail = "\"}}\n";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

TEST_F(AcpProgramTest, RawLinesGetTheirAnswers) {
  // One agent takes all the cases in turn, which also shows that a bad line does not end it.
  Child c = Start({VUSK_BINARY, "acp"}, Env(), (dir_ / "stderr").string());
  Lines out(c.out);
  // `want` is not the literal reply but its essentials: code and id are always compared, the
  // message only where one is given.
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // the response, compact; "" when none is sent
  };
  // A line that is no valid request gets an id of null, since none can be trusted from it; later
  // errors carry the request's own id, number or string. The blank-identifier case ends in a
  // carriage return, so that line ending is accepted too, and the transport names show that case
  // does not matter.
  const Case cases[] = {
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])",
       R"({"code":-32700,"id":null})"},
      {"not an object", "42", R"({"code":-32700,"id":null})"},
      {"wrong member type", R"({"jsonrpc":"2.0","id":2,"method":7})", R"({"code":-32700,"id":null})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":3,"method":"session/fly"})", R"({"code":-32601,"id":3})"},
      {"string id echoed", R"({"jsonrpc":"2.0","id":"abc","method":"session/close","params":{"sessionId":".."}})",
       R"({"code":-32602,"id":"abc"})"},
      {"blank session id", "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"session/resume\",\"params\":{\"sessionId\":\" \"}}\r",
       R"({"code":-32602,"id":4})"},
      {"relative cwd filter", R"({"jsonrpc":"2.0","id":5,"method":"session/list","params":{"cwd":"rel"}})",
       R"({"code":-32602,"id":5})"},
      {"prompt for nobody", R"({"jsonrpc":"2.0","id":6,"method":"session/prompt","params":{"sessionId":"x","prompt":[]}})",
       R"({"code":-32602,"id":6})"},
      {"relative session cwd", R"({"jsonrpc":"2.0","id":20,"method":"session/new","params":{"cwd":"work"}})",
       R"({"code":-32602,"id":20,"message":"session/new: cwd must be an absolute path"})"},
      {"event-stream server", R"({"jsonrpc":"2.0","id":21,"method":"session/new","params":{"mcpServers":[{"type":"SSE","name":"s","url":"http://127.0.0.1:1"}]}})",
       R"({"code":-32602,"id":21,"message":"session/new: MCP server \"s\" uses unsupported transport \"SSE\""})"},
      {"server without a name", R"({"jsonrpc":"2.0","id":22,"method":"session/new","params":{"mcpServers":[{"command":"node"}]}})",
       R"({"code":-32602,"id":22,"message":"session/new: MCP server name is required"})"},
      {"stdio server without a command", R"({"jsonrpc":"2.0","id":23,"method":"session/new","params":{"mcpServers":[{"name":"fs"}]}})",
       R"({"code":-32602,"id":23,"message":"session/new: MCP server \"fs\" command is required"})"},
      {"http server without an address", R"({"jsonrpc":"2.0","id":24,"method":"session/new","params":{"mcpServers":[{"type":"Streamable_HTTP","name":"h"}]}})",
       R"({"code":-32602,"id":24,"message":"session/new: MCP server \"h\" url is required"})"},
      {"env entry without a name", R"({"jsonrpc":"2.0","id":25,"method":"session/new","params":{"mcpServers":[{"name":"fs","command":"x","env":[{"name":" ","value":"v"}]}]}})",
       R"({"code":-32602,"id":25,"message":"session/new: env[0].name is required"})"},
      {"env of the wrong form", R"({"jsonrpc":"2.0","id":26,"method":"session/new","params":{"mcpServers":[{"name":"fs","command":"x","env":"A=1"}]}})",
       R"({"code":-32602,"id":26,"message":"session/new: env must be an array of {name,value} objects"})"},
      {"authenticate with another method", R"({"jsonrpc":"2.0","id":27,"method":"authenticate","params":{"methodId":" x "}})",
       R"({"code":-32602,"id":27,"message":"authenticate: unknown methodId  x "})"},
      {"cursor", R"({"jsonrpc":"2.0","id":28,"method":"session/list","params":{"cursor":"c1"}})",
       R"({"code":-32602,"id":28,"message":"session/list: unsupported cursor"})"},
      {"unknown config session", R"({"jsonrpc":"2.0","id":29,"method":"session/set_model","params":{"sessionId":"s","modelId":"m"}})",
       R"({"code":-32602,"id":29,"message":"session/set_model: unknown session s"})"},
      {"params of the wrong type", R"({"jsonrpc":"2.0","id":30,"method":"session/delete","params":{"sessionId":5}})",
       R"({"code":-32602,"id":30})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WriteAll(c.in, k.line + "\n");
    // Each answer is read before the next line goes out, so a missing or extra one shows up at the
    // case that caused it.
    Json got = out.Response();
    ASSERT_TRUE(got.is_object()) << dir_.Read("stderr");
    Json want = Json::parse(k.want);
    EXPECT_EQ(got["id"], want["id"]) << got.dump();
    EXPECT_EQ(got["error"]["code"], want["code"]) << got.dump();
    if (want.contains("message")) EXPECT_EQ(got["error"]["message"], want["message"]);
  }
  // A reply to a request the agent never sent is dropped: the next answer is id 8's.
  WriteAll(c.in, R"({"jsonrpc":"2.0","id":"7","result":{}})" "\n" R"({"jsonrpc":"2.0","id":8,"method":"initialize"})" "\n");
  EXPECT_EQ(out.Response()["id"], 8);

  // The largest line is served.
  std::thread big([&] { WriteAll(c.in, PaddedLine(9, 33554432)); });
  // A pipe holds far less than this line's 32 MiB, so it is written from a second thread while
  // this one waits for the answer. The wait is longer than usual for the same reason.
  Json served = out.Response(120000);
  big.join();
  // The excerpt keeps a failure message short.
  EXPECT_EQ(served["id"], 9) << served.dump().substr(0, 200);
  EXPECT_TRUE(served["result"]["sessions"].is_array());

  // Closing the input during a prompt answers "cancelled", and the agent exits 0.
  WriteAll(c.in, R"({"jsonrpc":"2.0","id":10,"method":"session/new","params":{"mcpServers":[]}})" "\n");
  Json made = out.Response();
  ASSERT_TRUE(made.contains("result")) << made.dump() << dir_.Read("stderr");
  const std::string id = made["result"]["sessionId"];
  WriteAll(c.in, R"({"jsonrpc":"2.0","id":11,"method":"session/prompt","params":{"sessionId":")" + id +
                     R"(","prompt":[{"type":"text","text":"SLOW"}]}})" "\n");
  // Closing the input before the model was asked would test an idle session. None of the earlier
  // lines starts a turn, so the first request the server sees is this prompt's.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(30)));
  ::close(c.in);
  c.in = -1;
  Json ended = out.Response();
  EXPECT_EQ(ended["id"], 11);
  EXPECT_EQ(ended["result"]["stopReason"], "cancelled") << ended.dump();
  // A closed input is a normal end, hence 0; compare the signal test below, which expects 1.
  EXPECT_EQ(Wait(c, std::chrono::seconds(60)), 0) << dir_.Read("stderr");
}

// A configured "deny" holds in the editor's sessions: the model's shell call is refused without
// asking the editor, nothing runs, and the model is told why.
TEST_F(AcpProgramTest, AConfiguredDenyRefusesWithoutAskingTheEditor) {
  std::string cfg = dir_.Read("home/.vusk/config.toml");
  // Appended to the configuration from SetUp and written before the agent starts, so it is in
  // force from the start. The allow rule matches the very command the model will call, "touch
  // denied-marker", and the refusal is expected all the same.
  dir_.Write("home/.vusk/config.toml", cfg + "\n[permissions]\nmode = \"deny\"\nallow = [\"Bash(touch:*)\"]\n");
  Child c = Start({VUSK_BINARY, "acp"}, Env(), (dir_ / "stderr").string());
  Lines out(c.out);
  ASSERT_FALSE(NewSessionAndPrompt(c, out, "RUN_BASH denied-marker").empty()) << dir_.Read("stderr");
  std::vector<std::string> methods;
  Json ended;
  for (;;) {
    // Read line by line instead of with Response, which would swallow notifications and take a
    // permission request for the answer.
    const std::string line = out.Next(60000);
    ASSERT_FALSE(line.empty()) << "no answer to the prompt; " << dir_.Read("stderr");
    Json v = Json::parse(line, nullptr, false);
    if (v.contains("method")) methods.push_back(v["method"]);
    // A notification has no id; the default null then compares unequal to 2 and the loop goes on.
    if (v.value("id", Json()) == 2) {
      ended = v;
      break;
    }
  }
  EXPECT_EQ(ended["result"]["stopReason"], "end_turn") << ended.dump();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/request_permission"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "work/denied-marker"));
  const auto reqs = server_.Requests();
  ASSERT_FALSE(reqs.empty());
  // The last request carries the refused call's result, so the reason has to be in it.
  EXPECT_NE(reqs.back().body.find("permission mode"), std::string::npos) << reqs.back().body;
  ::close(c.in);
  c.in = -1;
  EXPECT_EQ(Wait(c, std::chrono::seconds(60)), 0) << dir_.Read("stderr");
}

// A load and a deletion of one closed session from an editor that sends both before either is
// answered, the deletion a little later each time: whichever wins, a session whose deletion was
// answered is gone for good (no live session, no files), and a load is never left half done.
TEST_F(AcpProgramTest, ALoadRacingADeletionOfTheSameSessionLetsOneWin) {
  Child c = Start({VUSK_BINARY, "acp"}, Env(), (dir_ / "stderr").string());
  Lines out(c.out);
  int next = 0;
  // Sends one request and takes the next response as its answer, which holds only while no other
  // request is open. The racing pair below is therefore written by hand.
  auto call = [&](const std::string& method, const Json& params) {
    WriteAll(c.in, Json{{"jsonrpc", "2.0"}, {"id", ++next}, {"method", method}, {"params", params}}.dump() + "\n");
    return out.Response();
  };
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Json made = call("session/new", {{"cwd", (dir_ / "work").string()}, {"mcpServers", Json::array()}});
    ASSERT_TRUE(made.contains("result")) << made.dump() << dir_.Read("stderr");
    const std::string id = made["result"]["sessionId"];
    // The prompt puts a conversation on disk and the close ends the live session, so the load has
    // something to read and the deletion something to remove.
    ASSERT_TRUE(call("session/prompt", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}}).contains("result"));
    ASSERT_TRUE(call("session/close", {{"sessionId", id}}).contains("result"));

    // Both numbers are fixed before sending, because the answers may come in either order.
    const int load_id = ++next, delete_id = ++next;
    WriteAll(c.in, Json{{"jsonrpc", "2.0"}, {"id", load_id}, {"method", "session/load"},
                        {"params", {{"sessionId", id}, {"cwd", (dir_ / "work").string()}, {"mcpServers", Json::array()}}}}.dump() + "\n");
    // The delay grows from 0 ms in trial 0 to 69 ms in trial 23, so the deletion falls at
    // different points of the load.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * trial));
    WriteAll(c.in, Json{{"jsonrpc", "2.0"}, {"id", delete_id}, {"method", "session/delete"}, {"params", {{"sessionId", id}}}}.dump() + "\n");
    Json load, deleted;
    for (int i = 0; i < 2; ++i) {
      Json r = out.Response();
      ASSERT_TRUE(r.is_object()) << dir_.Read("stderr");
      (r["id"] == load_id ? load : deleted) = r;
    }
    // The deletion has to succeed in every trial. The load may succeed or be refused, but only as
    // an unknown session.
    ASSERT_TRUE(deleted.contains("result")) << deleted.dump();
    if (load.contains("error")) {
      EXPECT_EQ(load["error"]["code"], -32602) << "refused as unknown, not half loaded: " << load.dump();
    }
    // Asked after both answers are in: even where the load succeeded, the session must be gone
    // now.
    Json after = call("session/prompt", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "still there?"}}}}});
    // A lookup by JSON pointer gives the default 0 when there is no error, so a session that still
    // answers fails the comparison instead of throwing.
    EXPECT_EQ(after.value("/error/code"_json_pointer, 0), -32602) << "the deleted session still answers: " << after.dump();
    EXPECT_TRUE(FilesOf(Sessions(), id).empty()) << FilesOf(Sessions(), id).front();
  }
  ::close(c.in);
  c.in = -1;
  EXPECT_EQ(Wait(c, std::chrono::seconds(60)), 0) << dir_.Read("stderr");
}

// Two editors on one machine, each with its own agent: one cannot delete a session the other has
// open (that one would go on writing into removed files), and can once it was closed there.
TEST_F(AcpProgramTest, ASessionOpenInAnotherAgentIsNotDeleted) {
  // Both agents get the same home and so the same session folder, which is what brings them into
  // conflict.
  Child holder = Start({VUSK_BINARY, "acp"}, Env(), (dir_ / "stderr").string());
  Child other = Start({VUSK_BINARY, "acp"}, Env(), (dir_ / "other-stderr").string());
  Lines holder_out(holder.out), other_out(other.out);
  // The counter is shared by both agents; that is harmless because each answer is read from its
  // own agent's output.
  int next = 0;
  auto call = [&](Child& c, Lines& out, const std::string& method, const Json& params) {
    WriteAll(c.in, Json{{"jsonrpc", "2.0"}, {"id", ++next}, {"method", method}, {"params", params}}.dump() + "\n");
    return out.Response();
  };
  Json made = call(holder, holder_out, "session/new", {{"cwd", (dir_ / "work").string()}, {"mcpServers", Json::array()}});
  ASSERT_TRUE(made.contains("result")) << made.dump() << dir_.Read("stderr");
  const std::string id = made["result"]["sessionId"];
  const Json prompt = {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}};
  ASSERT_TRUE(call(holder, holder_out, "session/prompt", prompt).contains("result"));

  Json refused = call(other, other_out, "session/delete", {{"sessionId", id}});
  // -32600, not -32602: the session is known, but its state forbids the deletion. The files must
  // still be there, and the holder must be able to run another turn.
  EXPECT_EQ(refused.value("/error/code"_json_pointer, 0), -32600) << refused.dump();
  EXPECT_FALSE(FilesOf(Sessions(), id).empty());
  Json again = call(holder, holder_out, "session/prompt", prompt);
  EXPECT_EQ(again.value("/result/stopReason"_json_pointer, ""), "end_turn") << again.dump();

  ASSERT_TRUE(call(holder, holder_out, "session/close", {{"sessionId", id}}).contains("result"));
  // The same request as before, now accepted; the close in the holder is the only thing that
  // changed.
  Json deleted = call(other, other_out, "session/delete", {{"sessionId", id}});
  EXPECT_TRUE(deleted.contains("result")) << deleted.dump();
  EXPECT_TRUE(FilesOf(Sessions(), id).empty()) << FilesOf(Sessions(), id).front();
  // By pointer, so that the -1 is stored in the originals that Wait reads.
  for (Child* c : {&holder, &other}) {
    ::close(c->in);
    c->in = -1;
    EXPECT_EQ(Wait(*c, std::chrono::seconds(60)), 0) << dir_.Read("stderr");
  }
}

// A stop by signal during a prompt keeps the conversation as a closed input does.
TEST_F(AcpProgramTest, SignalsDuringAPromptKeepTheConversation) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Both signals use the same server, so the second pass has to wait for one request more than
    // were already recorded.
    const size_t seen = server_.Requests().size();
    Child c = Start({VUSK_BINARY, "acp"}, Env(), (dir_ / "stderr").string());
    Lines out(c.out);
    const std::string id = NewSessionAndPrompt(c, out, "SLOW lease review");
    ASSERT_FALSE(id.empty()) << dir_.Read("stderr");
    // The signal has to hit a running turn, so it is held back until the model has been asked.
    ASSERT_TRUE(server_.WaitForRequests(seen + 1, std::chrono::seconds(30)));
    ::kill(c.pid, sig);
    Json ended = out.Response();
    EXPECT_EQ(ended["result"]["stopReason"], "cancelled") << ended.dump();
    // Unlike a closed input, a signal gives exit code 1, but only after the prompt has been
    // answered and the conversation saved.
    EXPECT_EQ(Wait(c, std::chrono::seconds(60)), 1) << dir_.Read("stderr");
    const std::string transcript = Sessions() + "/" + id + ".jsonl";
    ASSERT_TRUE(fs::exists(transcript)) << ::testing::PrintToString(FilesOf(Sessions(), id));
    // Read takes a path relative to the temporary folder, hence the conversion.
    EXPECT_NE(dir_.Read(fs::relative(transcript, dir_.path()).string()).find("SLOW lease review"), std::string::npos);
  }
}

// A tool server whose prompt "brief" takes long to fetch; it writes "asked" when asked for it.
constexpr const char* kSlowPromptServer = R"PY(
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
def send(m):
    sys.stdout.write(json.dumps(m) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    m = json.loads(line)
    meth, mid = m.get("method"), m.get("id")
    if mid is None:
        continue
    if meth == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": "2024-11-05",
              "capabilities": {"tools": {}, "prompts": {}}, "serverInfo": {"name": "slow", "version": "1"}}})
    elif meth == "tools/list":
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": []}})
    elif meth == "prompts/list":
        send({"jsonrpc": "2.0", "id": mid, "result": {"prompts": [{"name": "brief", "description": "case brief"}]}})
    elif meth == "prompts/get":
        open(os.path.join(here, "asked"), "w").close()
        time.sleep(60)
        send({"jsonrpc": "2.0", "id": mid, "result": {"messages": [
              {"role": "user", "content": {"type": "text", "text": "BRIEF FETCHED LATE"}}]}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "no"}})
)PY";

// The editor cancels a slash prompt while the tool server is still fetching it: the prompt ends
// "cancelled" at once and the model is never asked, however late the fetch would have answered.
TEST_F(AcpProgramTest, ACancelWhileASlashPromptIsFetchedEndsItBeforeTheTurn) {
  // The script puts "asked" beside itself, so the test finds it in the same "server" folder and
  // knows that the fetch has begun.
  dir_.Write("server/slow_prompt.py", kSlowPromptServer);
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  Child c = Start({VUSK_BINARY, "acp"}, Env(), (dir_ / "stderr").string());
  Lines out(c.out);
  const Json servers = Json::array({{{"name", "slow"}, {"command", python},
                                     {"args", {(dir_ / "server/slow_prompt.py").string()}}}});
  WriteAll(c.in, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"},
                      {"params", {{"cwd", (dir_ / "work").string()}, {"mcpServers", servers}}}}.dump() + "\n");
  Json made = out.Response();
  ASSERT_TRUE(made.contains("result")) << made.dump() << dir_.Read("stderr");
  const std::string id = made["result"]["sessionId"];

  // The server's prompts are listed in the background: until then the slash text goes to the
  // model as it is, and is sent again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Number 1 was used to open the session; each attempt counts up before it sends.
  int prompt_id = 1;
  size_t seen = 0;
  bool asked = false;
  while (!asked && std::chrono::steady_clock::now() < end) {
    // Taken again before every attempt. Attempts that went to the model raise the count, so after
    // the loop this is the number just before the prompt that was really fetched, and the
    // comparison below can demand that it has not grown.
    seen = server_.Requests().size();
    WriteAll(c.in, Json{{"jsonrpc", "2.0"}, {"id", ++prompt_id}, {"method", "session/prompt"},
                        {"params", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "/mcp__slow__brief"}}}}}}}.dump() + "\n");
    // Ends in one of three ways: the marker appears and the outer loop stops too, this attempt is
    // answered and the text is sent again, or the time runs out. The short wait of 100 ms keeps
    // the marker checked in between.
    while (!(asked = fs::exists(dir_ / "server/asked")) && std::chrono::steady_clock::now() < end) {
      Json r = out.Response(100);
      if (r.is_object() && r["id"] == prompt_id) break;
    }
  }
  ASSERT_TRUE(asked) << dir_.Read("stderr");
  WriteAll(c.in, Json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", id}}}}.dump() + "\n");
  // A cancel is a notification without an answer, so the next response is the prompt's. The 15
  // seconds are well below the server's 60-second sleep, so a prompt that waited for the fetch
  // would fail here.
  Json ended = out.Response(15000);
  EXPECT_EQ(ended["id"], prompt_id) << ended.dump();
  EXPECT_EQ(ended.value("/result/stopReason"_json_pointer, ""), "cancelled") << ended.dump();
  EXPECT_EQ(server_.Requests().size(), seen) << server_.Requests().back().body.substr(0, 300);

  // The session goes on: the next prompt runs.
  WriteAll(c.in, Json{{"jsonrpc", "2.0"}, {"id", ++prompt_id}, {"method", "session/prompt"},
                      {"params", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}}}}.dump() + "\n");
  Json next = out.Response(60000);
  EXPECT_EQ(next.value("/result/stopReason"_json_pointer, ""), "end_turn") << next.dump();
  ::close(c.in);
  c.in = -1;
  // The tool server may still be in its sleep, and the limit leaves room for that.
  EXPECT_EQ(Wait(c, std::chrono::seconds(90)), 0) << dir_.Read("stderr");
}

TEST_F(AcpProgramTest, ALineOneByteTooLongEndsTheAgentWithoutAReply) {
  Child c = Start({VUSK_BINARY, "acp"}, Env(), (dir_ / "stderr").string());
  Lines out(c.out);
  std::thread big([&] {
    // One byte more than the line served in RawLinesGetTheirAnswers.
    const std::string line = PaddedLine(1, 33554433);
    size_t off = 0;
    while (off < line.size()) {
      // Not WriteAll, which would fail the test: here a failing write is expected. SIGPIPE is
      // ignored in SetUp, so the closed pipe shows as an error result.
      ssize_t n = ::write(c.in, line.data() + off, line.size() - off);
      if (n <= 0) return;  // the agent stopped reading
      off += static_cast<size_t>(n);
    }
  });
  // No line may come before the output ends. A timeout would give "" as well; the exit code and
  // the message on standard error below show that the agent stopped by itself.
  EXPECT_EQ(out.Next(120000), "");
  big.join();
  EXPECT_EQ(Wait(c, std::chrono::seconds(60)), 1);
  EXPECT_NE(dir_.Read("stderr").find("message exceeds size limit"), std::string::npos) << dir_.Read("stderr");
}

TEST_F(AcpProgramTest, FlagsAndTheDashedSpelling) {
  // An empty `err_has` is found in any text, so those cases check only the exit code and the
  // silence on standard output.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err_has;
  };
  const Case cases[] = {
      {"bad flag", {"acp", "--nope"}, 2, "nope"},
      {"model flag, input closed at once", {"acp", "--model", "fake"}, 0, ""},
      {"dashed spelling", {"--acp"}, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> argv = {VUSK_BINARY};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    // The input is closed right after the start, so an agent that starts properly sees the end at
    // once and leaves with 0, while the bad flag gives 2.
    Child c = Start(argv, Env(), (dir_ / "stderr").string());
    ::close(c.in);
    c.in = -1;
    Lines out(c.out);
    EXPECT_EQ(out.Next(5000), "") << "nothing but the protocol goes to standard output";
    EXPECT_EQ(Wait(c, std::chrono::seconds(60)), k.code) << dir_.Read("stderr");
    EXPECT_NE(dir_.Read("stderr").find(k.err_has), std::string::npos) << dir_.Read("stderr");
  }
}

namespace {

// An editor's session whose folder is a redacted case (the agent started above it): neither the
// prompt's names and numbers nor the case's file reach the model raw; the file's text does,
// pseudonymised.
TEST_F(AcpProgramTest, ASessionInARedactedCaseSendsNoRawIdentifier) {
  // The case is a folder inside the workspace the agent starts in, so its settings can be picked
  // up only through the session's own folder.
  const fs::path root = dir_ / "work" / vusk::testing::kRedactedCase;
  vusk::testing::MakeRedactedCase(root, dir_ / "home/.vusk");
  // This test's own model: it asks for the case file first, whatever the prompt says, and ends the
  // turn once the last message is a tool result.
  server_.On("POST", "/chat/completions", [](const CapturedRequest& r) {
    Json body = Json::parse(r.body, nullptr, false);
    if (body.is_object() && !body["messages"].empty() && body["messages"].back().value("role", "") == "tool") {
      return Round({fake::ChatContent("已读。"), fake::ChatDelta("{}", "stop")});
    }
    // A relative path, to be resolved against the session's folder and not the one the agent was
    // started in.
    return Call("read_file", Json{{"path", "起诉状.txt"}}.dump());
  });
  Child c = Start({VUSK_BINARY, "acp"}, Env(), (dir_ / "stderr").string());
  Lines out(c.out);
  WriteAll(c.in, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"},
                      {"params", {{"cwd", root.string()}, {"mcpServers", Json::array()}}}}.dump() + "\n");
  Json made = out.Response();
  ASSERT_TRUE(made.contains("result")) << made.dump() << dir_.Read("stderr");
  WriteAll(c.in, Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/prompt"},
                      {"params", {{"sessionId", made["result"]["sessionId"]},
                                  {"prompt", Json::array({{{"type", "text"}, {"text", "林晓燕的电话13912345678是多少？"}}})}}}}
                         .dump() +
                     "\n");
  Json ended = out.Response(120000);
  EXPECT_EQ(ended["result"]["stopReason"], "end_turn") << ended.dump() << dir_.Read("stderr");
  const std::vector<CapturedRequest> reqs = server_.Requests();
  // One request carries the prompt and a later one the file's text. With fewer, the search below
  // could pass without having seen both.
  ASSERT_GE(reqs.size(), 2u);
  for (const CapturedRequest& req : reqs) {
    // Every raw string is sought in every request, so the repeated history is covered too.
    for (const char* raw : vusk::testing::kRaw) EXPECT_EQ(req.body.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(reqs.back().body.find("当事人甲"), std::string::npos) << reqs.back().body.substr(0, 3000);
  ::close(c.in);
  c.in = -1;
  EXPECT_EQ(Wait(c, std::chrono::seconds(60)), 0) << dir_.Read("stderr");
}

}  // namespace

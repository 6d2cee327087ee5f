// The route handlers on a recording controller: what each body check refuses, which controller
// operation a request reaches, the read-only views, the session list and deletion in a real
// folder, and resume confinement with real links.
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/json.h"
#include "internal/control/controller.h"
#include "internal/serve/json_reply.h"
#include "internal/serve/server.h"
#include "internal/serve/testing/fake_session.h"
#include "internal/serve/titles.h"
#include "internal/sessionfile/listing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::serve {
namespace {

namespace fs = std::filesystem;
using httplib::Headers;
// Starts a real server on a loopback port and checks what comes back over HTTP, which controller
// calls were recorded and what is left on disk. Serving runs the server in its own thread around a
// RecordingSession and adds this token as a cookie to its requests, so they pass the gate before
// reaching a handler. Tests set the fake's fields, send a request, then read the reply and the
// recorded calls. Provider fakes play the title model, with a scripted answer, no answer or an
// endless one. The Titles tests call the title functions directly, without a server.
constexpr char kToken[] = "routes-token";

// Records every operation a route reaches as "Name:args".
class RecordingSession : public testing::FakeSession {
 public:
  void Log(std::string call) {
    // Handlers log from the server's threads while the test thread reads or clears the list, so
    // access during a run goes through this mutex.
    std::lock_guard lock(mu_);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    // The copy is made while the lock is held, so a call logged during a comparison cannot change
    // the vector being compared.
    return calls;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls.clear();
  }
  std::string SessionDir() const override { return dir; }
  bool SubmitHTTP(const std::string& in) override {
    Log("SubmitHTTP:" + in);
    return true;
  }
  bool SubmitProtectedHTTP(const std::string& in) override {
    Log("SubmitProtectedHTTP:" + in);
    // The call is logged even when it is turned down, so a busy session still shows that the route
    // got this far. The route answers false with 409.
    return !busy;
  }
  void Cancel() override { Log("Cancel"); }
  void Steer(const std::string& t) override { Log("Steer:" + t); }
  bool RunShell(const std::string& c) override {
    Log("RunShell:" + c);
    return true;
  }
  void Approve(const std::string& id, bool a, bool s, bool p) override {
    // The three flags print as digits in parameter order: allow and persist set, with the middle
    // one left out of the body, give "a1,101".
    Log("Approve:" + id + "," + std::to_string(a) + std::to_string(s) + std::to_string(p));
  }
  void AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) override {
    std::string text = "AnswerQuestion:" + id;
    for (const auto& a : answers) {
      // Each selected option ends with ";", so options A and B for question x read "x=A;B;" and a
      // question without a selection reads "x=".
      text += "," + a.QuestionID + "=";
      for (const auto& s : a.Selected) text += s + ";";
    }
    Log(text);
  }
  void SetPlanMode(bool on) override { Log("SetPlanMode:" + std::to_string(on)); }
  void SetAutoApproveTools(bool on) override { Log("SetAutoApproveTools:" + std::to_string(on)); }
  void SetToolApprovalMode(const std::string& m) override { Log("SetToolApprovalMode:" + m); }
  void SetGoal(const std::string& g) override { Log("SetGoal:" + g); }
  void ClearGoal() override { Log("ClearGoal"); }
  Status Rewind(int64_t turn, control::RewindScope scope) override {
    // Indexed by the enum's numeric value, so the order here must follow the values of
    // RewindScope; otherwise the log would name the wrong scope.
    static const char* const kScopes[] = {"code", "conversation", "both"};
    Log("Rewind:" + std::to_string(turn) + "," + kScopes[static_cast<int>(scope)]);
    return Ok();
  }
  Status SummarizeUpTo(const Context&, int64_t turn) override {
    Log("SummarizeUpTo:" + std::to_string(turn));
    return Ok();
  }
  Result<std::string> ForkNamed(int64_t turn, const std::string& name) override {
    Log("ForkNamed:" + std::to_string(turn) + "," + name);
    return std::string("/s/fork.jsonl");
  }
  Status Resume(std::shared_ptr<sessionfile::Session>, const std::string& path) override {
    Log("Resume:" + path);
    return Ok();
  }
  std::vector<provider::Message> History() const override {
    // Counted even though the method is const, so a test can prove that a request was answered
    // without reading the history at all.
    ++history_reads;
    return history;
  }
  std::string HistoryVersion() const override { return history_version; }
  Result<std::map<int64_t, messagefeedback::Identity>> MessageFeedbackIdentities() override { return ids; }
  std::vector<checkpoint::Meta> Checkpoints() const override { return checkpoints; }
  // Turn 2 alone lacks a boundary, which gives the checkpoint view one entry whose canConversation
  // is false among others where it is true.
  bool CheckpointHasBoundary(int64_t turn) const override { return turn != 2; }
  std::string Label() const override { return "fake/m1"; }
  bool AutoApproveTools() const override { return true; }
  std::string ToolApprovalMode() const override { return "yolo"; }

  // The default names no usable folder, so /resume is refused with "invalid session dir" unless a
  // test points it at a temporary one.
  std::string dir = "/nonexistent/sessions";
  std::string history_version;  // empty: unknown
  mutable int history_reads = 0;
  bool busy = false;
  std::vector<provider::Message> history;
  std::map<int64_t, messagefeedback::Identity> ids;
  std::vector<checkpoint::Meta> checkpoints;
  std::vector<std::string> calls;

 private:
  std::mutex mu_;
};

// Keeps a server running for the lifetime of the object. The constructor waits for the port, so a
// test can send requests right away, and the destructor stops the server and waits for its thread.
class Serving {
 public:
  // The options are taken by value because the gate's mode and token are overwritten here;
  // whatever else the test set, such as a title provider, goes through to the server as given.
  explicit Serving(std::shared_ptr<RecordingSession> s, ServerOptions options = {}) : session(std::move(s)) {
    options.gate.serve.AuthMode = "token";
    options.gate.serve.Token = kToken;
    auto made = Server::New(session, std::make_shared<Broadcaster>(), std::move(options));
    EXPECT_TRUE(made.ok());
    srv = std::move(*made);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // Port 0 asks the system for a free port, so parallel runs do not collide. The context is
    // copied into the lambda because the thread outlives the constructor's local variable. The
    // server publishes its port only once its loop is running, which is why a nonzero port is the
    // signal to go on.
    thread_ = std::thread([this, ctx = ctx] { (void)srv->RunGraceful(ctx, "127.0.0.1:0"); });
    (void)::vusk::testing::WaitUntil([&] { return !(srv->Port() == 0); });
  }
  ~Serving() {
    // The cancel makes RunGraceful return, and the join must follow it: the thread uses srv
    // through this object, and destroying a std::thread that is still joinable ends the process.
    cancel_();
    thread_.join();
  }
  httplib::Result Post(const std::string& path, const std::string& body) {
    // A new client for each request closes its connection on return, so no idle keep-alive
    // connection of the test's own is left for the shutdown to wait on.
    httplib::Client c("127.0.0.1", srv->Port());
    // Twenty seconds bound a handler that hangs: the result is then empty and the test fails
    // instead of blocking for good.
    c.set_read_timeout(20);
    return c.Post(path, {{"Cookie", std::string("vusk_token=") + kToken}}, body, "application/json");
  }
  httplib::Result Get(const std::string& path, Headers extra = {}) {
    httplib::Client c("127.0.0.1", srv->Port());
    c.set_read_timeout(20);
    extra.emplace("Cookie", std::string("vusk_token=") + kToken);
    return c.Get(path, extra);
  }

  std::shared_ptr<RecordingSession> session;
  std::unique_ptr<Server> srv;

 private:
  std::function<void()> cancel_;
  std::thread thread_;
};

TEST(Routes, CommandBodiesReachTheirOperationOrAreRefused) {
  auto session = std::make_shared<RecordingSession>();
  Serving run(session);
  // Keys match in any case ("INPUT", "QUESTIONID"), but values differ by route: scope "CODE" is
  // not taken as "code" and falls back to both, and mode "FROM" is refused. "  YOLO " is accepted,
  // yet reaches the controller with its spaces and capitals unchanged. A field of the wrong type
  // gets the same reply as a missing one.
  struct Case {
    std::string path, body;
    int status;
    std::string reply_has, call;  // call: the one operation reached, "" for none
  } cases[] = {
      {"/submit", R"({"input":"hi"})", 202, "", "SubmitHTTP:hi"},
      {"/submit", R"({"input":"   "})", 202, "", "SubmitHTTP:   "},
      {"/submit", R"({"INPUT":"any case key"})", 202, "", "SubmitHTTP:any case key"},
      {"/submit", R"({"input":"/model"})", 202, "", "SubmitHTTP:/model"},
      {"/submit", R"({"input":"/MODEL other"})", 202, "", "SubmitHTTP:/MODEL other"},
      {"/submit", R"({"input":""})", 400, "missing input\n", ""},
      {"/submit", "{}", 400, "missing input", ""},
      {"/submit", "not json", 400, "missing input", ""},
      {"/submit", R"({"input":5})", 400, "missing input", ""},
      {"/submit", "[\"hi\"]", 400, "missing input", ""},
      {"/submit", "{\"input\":\"\xff\xfe\"}", 400, "missing input", ""},
      {"/submit", R"({"input":"hi","protectLocalFiles":"yes"})", 400, "missing input", ""},
      {"/submit", R"({"input":"  !ls"})", 403, "shell commands are unavailable over HTTP\n", ""},
      {"/submit", R"({"input":"!"})", 403, "shell commands are unavailable over HTTP", ""},
      {"/submit", R"({"input":"read it","protectLocalFiles":true})", 202, "", "SubmitProtectedHTTP:read it"},
      {"/cancel", "", 204, "", "Cancel"},
      {"/steer", "{}", 400, "missing text\n", ""},
      {"/steer", R"({"text":"go left"})", 204, "", "Steer:go left"},
      {"/run-shell", R"({"command":""})", 400, "missing command\n", ""},
      {"/run-shell", R"({"command":"ls -l"})", 204, "", "RunShell:ls -l"},
      {"/approve", R"({"id":"a1","allow":true,"persist":true})", 204, "", "Approve:a1,101"},
      {"/approve", R"({"allow":true})", 400, "missing id\n", ""},
      {"/approve", R"({"id":"a1","allow":"yes"})", 400, "missing id", ""},
      {"/answer", R"({"id":"q1","answers":[{"QUESTIONID":"x","Selected":["A","B"]}]})", 204, "",
       "AnswerQuestion:q1,x=A;B;"},
      {"/answer", R"({"id":"q1","answers":{"x":1}})", 400, "missing id", ""},
      {"/plan", R"({"on":true})", 204, "", "SetPlanMode:1"},
      {"/plan", R"({"on":"true"})", 400, "bad body\n", ""},
      {"/bypass", R"({"on":true})", 204, "", "SetAutoApproveTools:1"},
      {"/auto-approve-tools", R"({"on":false})", 204, "", "SetAutoApproveTools:0"},
      {"/tool-approval-mode", R"({"mode":"  YOLO "})", 204, "", "SetToolApprovalMode:  YOLO "},
      {"/tool-approval-mode", R"({"mode":"full"})", 400, "mode must be ask, auto, or yolo\n", ""},
      {"/tool-approval-mode", R"({"mode":""})", 400, "mode must be ask, auto, or yolo", ""},
      {"/goal", R"({"goal":"   "})", 204, "", "ClearGoal"},
      {"/rewind", R"({"turn":2,"scope":"CODE"})", 204, "", "Rewind:2,both"},
      {"/rewind", R"({"scope":"code"})", 204, "", "Rewind:0,code"},
      {"/rewind", R"({"turn":-1})", 400, "missing turn\n", ""},
      {"/rewind", R"({"turn":1.5})", 400, "missing turn", ""},
      {"/summarize", R"({"turn":1,"mode":"FROM"})", 400, "mode must be 'from' or 'upto'\n", ""},
      {"/summarize", R"({"turn":3,"mode":"upto"})", 204, "", "SummarizeUpTo:3"},
      {"/fork", R"({"turn":1,"name":"idea"})", 200, "{\"path\":\"/s/fork.jsonl\"}\n", "ForkNamed:1,idea"},
      {"/prepare-session", "", 409, "session persistence unavailable\n", ""},
      {"/forget", R"({"name":"m"})", 500, "fake session: ForgetMemory not available", ""},
      {"/forget", R"({"name":""})", 400, "missing name\n", ""},
      {"/resume", R"({"path":"x.jsonl"})", 400, "invalid session dir\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    // One server and one session serve the whole table, so calls left from the previous row must
    // be dropped before the next request.
    session->Clear();
    auto r = run.Post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // An empty reply_has is found at position 0 of any body, so rows with "" check no reply text.
    EXPECT_NE(r->body.find(c.reply_has), std::string::npos) << r->body;
    std::vector<std::string> want;
    if (!c.call.empty()) want.push_back(c.call);
    // The whole list is compared, so a refused body must reach no operation, and an accepted one
    // must reach its operation once and nothing besides.
    EXPECT_EQ(session->Calls(), want);
  }

  // A goal turns plan mode off first; a protected turn while one runs is refused.
  session->Clear();
  EXPECT_EQ(run.Post("/goal", R"({"goal":" win the motion "})")->status, 204);
  // The goal arrives trimmed, and the order of the two calls is part of the check. The blank goal
  // in the table differs: it calls ClearGoal alone and leaves plan mode as it was.
  EXPECT_EQ(session->Calls(), (std::vector<std::string>{"SetPlanMode:0", "SetGoal:win the motion"}));
  session->busy = true;
  auto busy = run.Post("/submit", R"({"input":"x","protectLocalFiles":true})");
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, "turn already running\n");
  // A client without the credential cannot make the server read a large body.
  httplib::Client c("127.0.0.1", run.srv->Port());
  httplib::Request big;
  big.method = "POST";
  big.path = "/submit";
  // Declares 100 MiB but sends two bytes. That is over the 64 KiB read before the access checks,
  // so the server must decide from the headers; if it waited for the body first, the missing bytes
  // would never come and no 401 would be sent.
  big.headers = {{"Content-Length", std::to_string(size_t{100} << 20)}, {"Content-Type", "application/json"}};
  big.body = "{}";
  auto refused = c.send(big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The connection has to end with the refusal, since unread body bytes would otherwise be taken
  // for the start of the next request on it.
  EXPECT_EQ(refused->get_header_value("Connection"), "close");
}

TEST(Routes, ResumeStaysInsideTheSessionFolder) {
  vusk::testing::TempDir dir;
  auto session = std::make_shared<RecordingSession>();
  session->dir = (dir / "sessions").string();
  dir.Write("sessions/a.jsonl", "{\"role\":\"user\",\"content\":\"hi\"}\n");
  dir.Write("sessions/sub/b.jsonl", "{\"role\":\"user\",\"content\":\"hi\"}\n");
  dir.Write("sessions/c.json", "{}\n");
  dir.Write("outside.jsonl", "{\"role\":\"user\",\"content\":\"hi\"}\n");
  // The link's own path lies inside the folder and only its target is outside, so a comparison of
  // path text would let it through. The expected 403 needs the link resolved first.
  fs::create_symlink(dir / "outside.jsonl", dir / "sessions/link.jsonl");
  dir.Write("sessions/gone.jsonl", "{\"role\":\"user\",\"content\":\"hi\"}\n");
  // The marker takes the session's name without ".jsonl". The session file itself is still
  // present, so the refusal must come from the marker and not from a missing file.
  dir.Write("sessions/gone.cleanup-pending.json", "{\"operation\":\"delete\",\"createdAt\":1}\n");
  Serving run(session);
  const std::string s = session->dir;
  // The accepted rows show that spaces around the path are trimmed and that subfolders count as
  // inside. A missing file or a wrong extension gives 400, while a path that resolves to a place
  // outside gives 403.
  struct Case {
    std::string path;
    int status;
    std::string reply;
  } cases[] = {
      {s + "/a.jsonl", 204, ""},
      {"  " + s + "/sub/b.jsonl ", 204, ""},
      {s + "/c.json", 400, "invalid session path\n"},
      {s + "/missing.jsonl", 400, "invalid session path\n"},
      {s + "/../outside.jsonl", 403, "path outside session dir\n"},
      {s + "/link.jsonl", 403, "path outside session dir\n"},
      {s + "/gone.jsonl", 400, "session is pending cleanup\n"},
      {"", 400, "missing path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    session->Clear();
    auto r = run.Post("/resume", json::Value{{"path", c.path}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
    // An accepted path reaches the controller exactly once; a refused one must be stopped before
    // Resume is called.
    EXPECT_EQ(session->Calls().size(), c.status == 204 ? 1u : 0u);
  }
}

TEST(Routes, ViewsShapeTheControllersState) {
  auto session = std::make_shared<RecordingSession>();
  // Positions matter here: the view returns one entry per message, system message included, and
  // the checks below use the same indexes. Entry 4 is stored with the user role but has to come
  // out as a notice.
  session->history = {
      {.Role = "system", .Content = "be careful"},
      {.Role = "user", .Content = "hi"},
      {.Role = "assistant",
       .Content = "reading",
       .ReasoningContent = "think",
       .ToolCalls = {{.ID = "c1", .Name = "read_file", .Arguments = "{\"path\":\"a\"}", .Path = "a"}}},
      {.Role = "tool", .Content = "file text", .ToolCallID = "c1", .Name = "read_file"},
      {.Role = "user", .Content = agent::MidTurnSteerMessage("look at b")},
      {.Role = "assistant", .Content = "done"},
  };
  // The identity is keyed by position in the history, so 5 is the last message. Only that entry
  // gains messageIndex, messageSha256 and messageId in the view.
  session->ids[5] = {.MessageID = "m5", .MessageIndex = 5, .MessageSHA256 = "abc"};
  // Checkpoint times go in as seconds and come out as milliseconds: at(1) is expected as
  // "time":1000.
  auto at = [](int s) { return Timestamp{.seconds = s}; };
  session->checkpoints = {{.Turn = 1, .Time = at(1), .Prompt = "one"},
                          {.Turn = 2, .Time = at(2), .Prompt = "two"},
                          {.Turn = 3, .Time = at(3), .Prompt = "three", .Paths = {"x.txt"}}};
  Serving run(session);

  auto h = run.Get("/history");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->status, 200);
  auto list = *json::Parse(h->body);
  ASSERT_EQ(list.size(), 6u);
  // Comparing the dump fixes the order of the keys and shows that empty fields are left out: this
  // entry has no toolCallId or toolName, and the tool reply at index 3 has no reasoning.
  EXPECT_EQ(list[2].dump(),
            R"({"role":"assistant","content":"reading","reasoning":"think","toolCalls":[{"id":"c1","name":"read_file","arguments":"{\"path\":\"a\"}","path":"a"}]})");
  EXPECT_EQ(list[3].dump(), R"({"role":"tool","content":"file text","toolCallId":"c1","toolName":"read_file"})");
  EXPECT_EQ(list[4]["role"], "notice");
  EXPECT_EQ(list[4]["content"], "\u21aa look at b");
  EXPECT_EQ(list[5].dump(), R"({"role":"assistant","content":"done","messageIndex":5,"messageSha256":"abc","messageId":"m5"})");
  auto again = run.Get("/history", {{"If-None-Match", h->get_header_value("ETag")}});
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "");
  session->history.push_back({.Role = "user", .Content = "more"});
  // No version is set yet, so the tag has to follow the content: one added message makes the old
  // tag stale and brings a full reply.
  EXPECT_EQ(run.Get("/history", {{"If-None-Match", h->get_header_value("ETag")}})->status, 200);
  // With a version, an unchanged history is answered without being read again.
  session->history_version = "v1";
  auto versioned = run.Get("/history");
  ASSERT_EQ(versioned->status, 200);
  const std::string tag = versioned->get_header_value("ETag");
  // Taken after the full reply, so a single read by the conditional request below would show as a
  // higher count.
  const int reads = session->history_reads;
  EXPECT_EQ(run.Get("/history", {{"If-None-Match", tag}})->status, 304);
  EXPECT_EQ(session->history_reads, reads);
  session->history.push_back({.Role = "user", .Content = "again"});
  // The version has to change together with the history. Under an unchanged version the server
  // answers 304 without reading, so it could not notice the message added above.
  session->history_version = "v2";
  EXPECT_EQ(run.Get("/history", {{"If-None-Match", tag}})->status, 200);

  auto cps = *json::Parse(run.Get("/checkpoints")->body);
  ASSERT_EQ(cps.size(), 3u);
  // A checkpoint without paths gives null for files, not an empty list, with a count of 0.
  EXPECT_EQ(cps[0].dump(),
            R"({"turn":1,"prompt":"one","files":null,"turnFileCount":0,"time":1000,"canCode":true,"canConversation":true})");
  EXPECT_EQ(cps[1]["canConversation"], false);
  EXPECT_EQ(cps[2]["files"].dump(), R"(["x.txt"])");

  auto status = run.Get("/status");
  ASSERT_EQ(status->status, 200);
  auto st = *json::Parse(status->body);
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  // Parsed objects keep the order of the text, as the unsorted keys in the dumps above show, so
  // this checks the order the server really sent.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(st["bypass"], st["autoApproveTools"]);
  EXPECT_EQ(st["toolApprovalMode"], "yolo");
  EXPECT_FALSE(st.contains("balance")) << "a failed balance query leaves the key out";

  EXPECT_EQ(run.Get("/audit")->status, 404) << "a controller without an audit reader";
  EXPECT_EQ(run.Get("/checkpoints")->status, 200);
  auto fb = run.Post("/feedback", R"({"messageId":"m5","rating":"up","extra":1})");
  EXPECT_EQ(fb->status, 400);
  EXPECT_EQ(fb->body, "invalid message feedback\n");
  auto del = run.Post("/feedback/delete", std::string(kBoundedBodyBytes + 1, ' '));
  EXPECT_EQ(del->body, "invalid message feedback delete\n");
}

// A title model that answers one scripted text.
class ScriptedTitles : public provider::Provider {
 public:
  explicit ScriptedTitles(std::string reply) : reply_(std::move(reply)) {}
  std::string Name() const override { return "titles"; }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& request) override {
    // Kept so that a test can count the model calls and look at the prompt and token limit it was
    // given.
    requests.push_back(request);
    // The reply is copied into the stream's function, which therefore does not refer back to this
    // object while it runs.
    std::string reply = reply_;
    return provider::ChunkStream::Start(ctx, [reply](const Context&, provider::ChunkSink& sink) {
      sink.Send({.Type = provider::ChunkText, .Text = reply});
      return Ok();
    });
  }
  std::vector<provider::Request> requests;

 private:
  std::string reply_;
};

TEST(Routes, SessionListTitlesAndDeletion) {
  vusk::testing::TempDir dir;
  auto session = std::make_shared<RecordingSession>();
  session->dir = (dir / "s").string();
  // Sixty characters are more than the fallback title keeps, so this session's title can equal
  // "Lease Draft" only if it came from the model.
  const std::string long_text(60, 'x');
  dir.Write("s/a.jsonl", "{\"role\":\"user\",\"content\":\"" + long_text + "\"}\n{\"role\":\"assistant\",\"content\":\"ok\"}\n");
  dir.Write("s/b.jsonl", "{\"role\":\"user\",\"content\":\"draft the lease\"}\n{\"role\":\"user\",\"content\":\"again\"}\n");
  dir.Write("s/c.jsonl/inner", "a folder with the extension\n");
  dir.Write("s/d.jsonl", "{\"role\":\"assistant\",\"content\":\"only me\"}\n");
  dir.Write("s/notes.txt", "not a session\n");
  // A title cache that does not parse must not break the listing; further down, the file is
  // expected to hold valid JSON again.
  dir.Write("s/.session-titles.json", "{not json");
  // Makes d the active session, so it is listed as current and later cannot be deleted. It has no
  // user message, hence no title, no turns and no request to the title model.
  session->SetPath(session->dir + "/d.jsonl");
  // Files and folders that belong to session b. Deleting b has to take them along, whether they
  // extend the full file name (b.jsonl.meta) or the bare name (b.ckpt).
  for (const char* side : {"b.jsonl.meta", "b.jsonl.auditlog", "b.ckpt/1", "b.jobs/j.log"}) dir.Write(std::string("s/") + side, "x");

  ServerOptions with_titles;
  auto titles = std::make_shared<ScriptedTitles>("\"Lease Draft\"");
  with_titles.title_provider = titles;
  Serving run(session, std::move(with_titles));
  auto r = run.Get("/sessions");
  ASSERT_EQ(r->status, 200);
  auto list = *json::Parse(r->body);
  // Three of the entries count as sessions: a, b and d. The folder named c.jsonl, the text file
  // and the title cache are left out.
  ASSERT_EQ(list.size(), 3u) << r->body;
  EXPECT_EQ(list[0].dump(), R"({"name":"d","path":")" + session->dir + R"(/d.jsonl","current":true})");
  EXPECT_EQ(list[1]["name"], "b");
  EXPECT_EQ(list[1]["title"], "Lease Draft");
  EXPECT_EQ(list[1]["turns"], 2);
  EXPECT_EQ(list[2]["title"], "Lease Draft");
  // One request each for a and b, the two sessions with a user message.
  ASSERT_EQ(titles->requests.size(), 2u);
  EXPECT_EQ(titles->requests[0].Messages[0].Content, std::string(kTitlePrompt));
  EXPECT_EQ(titles->requests[0].MaxTokens, 20);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "s/.session-titles.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: titles are drawn from private
  // conversations, so only the owner may read or write the cache.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(json::Parse(dir.Read("s/.session-titles.json")).ok());
  // Cached by modification time: no second request.
  run.Get("/sessions");
  EXPECT_EQ(titles->requests.size(), 2u);

  // The rows run in order on one folder. Names are given without the extension, a name that could
  // leave the folder is refused, and deleting a session that does not exist succeeds with 204 just
  // like a real deletion.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"name":"../b"})", 400, "invalid session name\n"},
      {R"({"name":".."})", 400, "invalid session name\n"},
      {R"({"name":"  "})", 400, "name required\n"},
      {R"({"name":7})", 400, "bad request\n"},
      {R"({"name":"d"})", 409, "cannot delete active session\n"},
      {R"({"name":"never-was"})", 204, ""},
      {R"({"name":"b"})", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto d = run.Post("/delete-session", c.body);
    EXPECT_EQ(d->status, c.status);
    EXPECT_EQ(d->body, c.reply);
  }
  for (const char* gone : {"b.jsonl", "b.jsonl.meta", "b.jsonl.auditlog", "b.ckpt", "b.jobs"}) {
    EXPECT_FALSE(fs::exists(dir / ("s/" + std::string(gone)))) << gone;
  }
  // Deleting b must not touch its neighbours.
  EXPECT_TRUE(fs::exists(dir / "s/a.jsonl"));
}

// A deletion whose job outlived the grace: the server waits a bounded while for it, never the
// unbounded wait, then removes the files, or leaves them under their marker when the job stays.
class LateJobSession : public RecordingSession {
 public:
  explicit LateJobSession(bool job_ends) : job_ends_(job_ends) {}
  // The handle's functions script a job that survived the grace period, and record how the server
  // goes on from there.
  control::SessionDestroyHandle BeginDestroySession(const std::string&) override {
    control::SessionDestroyHandle h;
    // A list that is not empty tells the server that a job is still running after the grace, which
    // sends it to the longer wait.
    h.Wait = [] { return jobs::TeardownResult{{jobs::TeardownJob{"j1", "bash", "sleep", {}}}}; };
    // Blocks until the session is destroyed. A deletion that used this unbounded wait would not
    // reach Finish, and the test would see finished still false.
    h.WaitAll = [stuck = stuck_] { stuck->get_future().wait(); };
    // Returns the scripted outcome at once and only notes the limit, so the test checks the length
    // of the wait without spending it.
    h.WaitAllFor = [this](std::chrono::milliseconds limit) {
      bounded_wait = limit;
      return job_ends_;
    };
    h.Finish = [this] { finished = true; };
    return h;
  }
  // Fulfils the promise, so that a thread blocked in WaitAll is released; the shared pointer held
  // by the lambda keeps the promise alive for it.
  ~LateJobSession() override { stuck_->set_value(); }

  // Atomic because a server thread sets it while the test polls. The test reads the plain
  // bounded_wait only after it has seen this become true.
  std::atomic<bool> finished{false};
  std::chrono::milliseconds bounded_wait{0};

 private:
  bool job_ends_;
  std::shared_ptr<std::promise<void>> stuck_ = std::make_shared<std::promise<void>>();
};

TEST(Routes, DelayedDeletionWaitsABoundedWhile) {
  struct Case {
    std::string name;
    bool job_ends;
    bool files_left;
  } cases[] = {
      {"the job ends within the bound", true, false},
      {"the job ignores its cancel", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vusk::testing::TempDir dir;
    auto session = std::make_shared<LateJobSession>(c.job_ends);
    session->dir = (dir / "s").string();
    // Another session is made the active one, because the active session cannot be deleted.
    dir.Write("s/cur.jsonl", "");
    dir.Write("s/b.jsonl", "{\"role\":\"user\",\"content\":\"hi\"}\n");
    dir.Write("s/b.jsonl.auditlog", "x");
    session->SetPath(session->dir + "/cur.jsonl");
    Serving run(session);
    auto d = run.Post("/delete-session", R"({"name":"b"})");
    ASSERT_TRUE(d);
    // The 204 does not mean that the files are already gone, so the test waits for finished before
    // it looks at the disk.
    EXPECT_EQ(d->status, 204) << d->body;
    (void)::vusk::testing::WaitUntil([&] { return session->finished.load(); });
    ASSERT_TRUE(session->finished) << "the deletion still waits for the job";
    EXPECT_EQ(session->bounded_wait, control::kCleanupKillWait);
    EXPECT_EQ(fs::exists(dir / "s/b.jsonl"), c.files_left);
    EXPECT_EQ(fs::exists(dir / "s/b.jsonl.auditlog"), c.files_left);
    // The marker and the files go together: both remain when the job stays, and neither remains
    // when it ended in time.
    EXPECT_EQ(sessionfile::IsCleanupPending((dir / "s/b.jsonl").string()), c.files_left);
    EXPECT_EQ(run.Get("/sessions")->body.find("\"b\""), std::string::npos) << "hidden while pending";
  }
}

// A title model that never answers: each stream ends only with its context.
class StalledTitles : public provider::Provider {
 public:
  std::string Name() const override { return "stalled"; }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request&) override {
    ++calls;
    return provider::ChunkStream::Start(ctx, [](const Context& c, provider::ChunkSink&) {
      while (!c.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Ending with the context's error makes the cut-off stream a failure rather than a finished
      // but empty reply.
      return Status(*c.Err());
    });
  }
  std::atomic<int> calls{0};
};

TEST(Routes, StalledTitleModelHoldsTheListingOnceNotPerSession) {
  vusk::testing::TempDir dir;
  auto session = std::make_shared<RecordingSession>();
  session->dir = (dir / "s").string();
  for (const char* name : {"a", "b", "c", "d"}) {
    dir.Write(std::string("s/") + name + ".jsonl", std::string("{\"role\":\"user\",\"content\":\"case ") + name + "\"}\n");
  }
  ServerOptions opts;
  auto titles = std::make_shared<StalledTitles>();
  opts.title_provider = titles;
  // One budget for the whole listing. If each of the four sessions waited in turn, the stalled
  // model would hold the reply for about 1200 ms instead of 300.
  opts.title_wait = std::chrono::milliseconds(300);
  Serving run(session, std::move(opts));
  auto r = run.Get("/sessions");
  ASSERT_EQ(r->status, 200);
  auto list = *json::Parse(r->body);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["title"], "case d") << "the start of the message stands in";
  EXPECT_EQ(list[3]["title"], "case a");
  EXPECT_EQ(titles->calls.load(), 1) << "later sessions do not wait again";
}

// What is not a plain session file neither blocks the listing nor is read through: a FIFO, a link
// to an endless device, a link out of the folder, and a title cache that is a FIFO.
TEST(Routes, SessionListSkipsWhatIsNotAPlainFile) {
  vusk::testing::TempDir dir;
  auto session = std::make_shared<RecordingSession>();
  session->dir = (dir / "s").string();
  dir.Write("s/real.jsonl", "{\"role\":\"user\",\"content\":\"the lease\"}\n");
  dir.Write("outside/secret.jsonl", "{\"role\":\"user\",\"content\":\"privileged\"}\n");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // listing that opened it that way would run into the client's timeout.
  ASSERT_EQ(::mkfifo((dir / "s/fifo.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "s/.session-titles.json").c_str(), 0600), 0);
  // Reading this link's target never reaches an end, so the listing must find out what the entry
  // is before it reads any content.
  fs::create_symlink("/dev/zero", dir / "s/zero.jsonl");
  fs::create_symlink(dir / "outside/secret.jsonl", dir / "s/link.jsonl");
  Serving run(session);
  auto r = run.Get("/sessions");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto list = *json::Parse(r->body);
  bool real = false;
  for (const auto& e : list) {
    // Other entries may be listed by name, but a title or a turn count can only come from reading
    // the content, so either key would show that the file was read.
    if (e["name"] == "real") {
      real = true;
      EXPECT_EQ(e["title"], "the lease");
    } else {
      EXPECT_FALSE(e.contains("title")) << e.dump();
      EXPECT_FALSE(e.contains("turns")) << e.dump();
    }
  }
  EXPECT_TRUE(real) << r->body;
  EXPECT_EQ(r->body.find("privileged"), std::string::npos);
  // Nor can one of them be resumed.
  for (const char* name : {"fifo.jsonl", "zero.jsonl", "link.jsonl"}) {
    auto resumed = run.Post("/resume", json::Value{{"path", (dir / "s" / name).string()}}.dump());
    ASSERT_TRUE(resumed) << name;
    // Any error status will do, since the three kinds may be refused for different reasons.
    EXPECT_GE(resumed->status, 400) << name << ": " << resumed->body;
  }
}

// The limit is 50 characters, counted as characters and not bytes. Fifty fit whole, while sixty
// become 47 plus "...". The third text has 51 characters but 55 bytes: it keeps both leading
// characters and 45 z, again 47 before the dots, where a cut at 47 bytes would keep only 41 z.
TEST(Titles, FallbackAndQuotes) {
  struct Case {
    std::string text, title;
  } cases[] = {
      {std::string(50, 'y'), std::string(50, 'y')},
      {std::string(60, 'x'), std::string(47, 'x') + "..."},
      {"合同" + std::string(49, 'z'), "合同" + std::string(45, 'z') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(PreviewTitle(c.text), c.title);
  // Spaces are trimmed before one matching pair of quotes is removed. A lone quote is first and
  // last character at once, yet it is no pair and must stay.
  for (auto [reply, want] : {std::pair{"'Quoted'", "Quoted"}, {"  \"A B\"  ", "A B"}, {"\"", "\""}}) {
    ScriptedTitles t(reply);
    EXPECT_EQ(GenerateTitle(Context::Background(), &t, "first message"), want);
  }
  ScriptedTitles t("x");
  EXPECT_EQ(GenerateTitle(Context::Background(), &t, "   "), "");
  // A blank message gives an empty title without asking the model.
  EXPECT_TRUE(t.requests.empty());
}

// A title model that ignores its token limit and never stops writing.
class EndlessTitles : public provider::Provider {
 public:
  std::string Name() const override { return "endless"; }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request&) override {
    // The loop also ends when Send returns false, which happens once the reader has given up, so
    // sent counts only the chunks that were taken.
    return provider::ChunkStream::Start(ctx, [this](const Context& c, provider::ChunkSink& sink) {
      while (!c.Done() && sink.Send({.Type = provider::ChunkText, .Text = "word "})) ++sent;
      return Ok();
    });
  }
  std::atomic<size_t> sent{0};
};

TEST(Titles, AReplyThatNeverEndsIsNoTitleAndIsNotReadOn) {
  EndlessTitles t;
  // The deadline is only a backstop that keeps a failing test from running forever; the size limit
  // has to end the reading long before it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  EXPECT_EQ(GenerateTitle(ctx, &t, "first message"), "") << "the start of the message stands in";
  EXPECT_FALSE(ctx.Done()) << "stopped by its size, not by the deadline";
  cancel();
  // A thousand chunks of five bytes are 5000 bytes, so the reader must have stopped well within a
  // few kilobytes.
  EXPECT_LT(t.sent.load(), 1000u);
}

}  // namespace
}  // namespace vusk::serve

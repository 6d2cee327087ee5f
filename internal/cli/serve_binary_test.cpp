// `vusk serve` as the desktop program starts it: turns, approvals, sessions, reloads and the
// access checks, through the real binary.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>

#include "internal/cli/serve_program_fixture.h"
#include "tests/support/wait.h"

namespace {

// Every line of the session files below `folder`, each checked to parse.
std::string SavedSessionLines(const fs::path& folder) {
  std::string saved;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(vusk::json::Parse(line).ok()) << line;
      saved += line + "\n";
    }
  }
  return saved;
}

// The names of the threads of `pid` that have `signal` unblocked, one per line; the thread that
// waits for it in sigwait (which unblocks it while it waits) is the one meant to take it.
std::string ThreadsWithUnblocked(pid_t pid, int signal) {
  constexpr int kRtSigtimedwait = 128;  // x86-64
  std::string out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    int syscall = -1;
    std::ifstream(task.path() / "syscall") >> syscall;
    if (syscall == kRtSigtimedwait) continue;
    std::ifstream status(task.path() / "status");
    std::string name;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) name = line.substr(6);
      if (!line.starts_with("SigBlk:")) continue;
      const unsigned long long blocked = std::stoull(line.substr(8), nullptr, 16);
      if ((blocked & (1ull << (signal - 1))) == 0) out += name + "\n";
    }
  }
  return out;
}

TEST_F(ServeProgram, TurnApprovalAndTheAccessChecks) {
  Start();
  const std::string out = Stdout();
  EXPECT_NE(out.find("vusk serve — "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  auth: token\n  share: http://" + Addr() + "/?token=" + kSecret + "\n"), std::string::npos);
  EXPECT_FALSE(vusk::testing::ListenPortShareable(port_));  // a second server on the port fails
  {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(args.find(kSecret), std::string::npos);
  }

  struct Case {
    std::string name, method, path;
    httplib::Headers headers;
    int status;
    std::string body_has;
  } cases[] = {
      {"no cookie", "GET", "/status", {}, 401, "Unauthorized"},
      {"events too", "GET", "/events", {}, 401, "Unauthorized"},
      {"foreign host", "GET", "/status", {{"Cookie", Cookie()}, {"Host", "evil.example"}}, 403, "host not allowed"},
      {"foreign origin", "GET", "/status", {{"Cookie", Cookie()}, {"Origin", "http://evil.example"}}, 403,
       "origin not allowed"},
      {"token in the query", "GET", std::string("/?token=") + kSecret, {}, 302, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    auto r = Client().send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
    if (c.status == 302) {
      std::string cookie = r->get_header_value("Set-Cookie");
      EXPECT_NE(cookie.find(std::string("vusk_token=") + kSecret), std::string::npos) << cookie;
      EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
    }
  }
  EXPECT_EQ(Post("/submit", R"({"input":"hi"})", "")->status, 415);
  EXPECT_EQ(Post("/submit", R"({"input":"!ls"})")->status, 403);

  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  Script({ToolCall("bash", R"({"command":"env > env.txt"})"), Answer("Listed the environment.")});
  EXPECT_EQ(Post("/submit", R"({"input":"show the environment"})")->status, 202);
  ASSERT_TRUE(stream.WaitFor("\"approval_request\"")) << stream.Got();
  std::string id;
  for (const auto& ev : stream.Events()) {
    if (ev["kind"] == "approval_request") id = ev["approval"]["id"];
  }
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Post("/approve", vusk::json::Value{{"id", id}, {"allow", true}}.dump())->status, 204);
  ASSERT_TRUE(stream.WaitFor("\"turn_done\"")) << stream.Got();
  auto events = stream.Events();
  ASSERT_FALSE(events.empty());
  for (const auto& ev : events) EXPECT_TRUE(ev.contains("session")) << ev.dump();
  EXPECT_EQ(events.back()["kind"], "turn_done");
  EXPECT_NE(stream.Got().find("Listed the environment."), std::string::npos);
  ASSERT_TRUE(fs::exists(dir_ / "work/env.txt"));
  std::string env = dir_.Read("work/env.txt");
  EXPECT_NE(env.find("HOME="), std::string::npos);
  EXPECT_EQ(env.find(kSecret), std::string::npos) << "the token never reaches a tool";
  EXPECT_EQ(env.find("VUSK_SERVE_TOKEN"), std::string::npos);

  auto started = Clock::now();
  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(15)) << "a stream was open";
  EXPECT_EQ(dir_.Read("ended"), "ended\n") << "the session-end hook ran once";
}

// The desktop's way: a child started on "ask" is told "deny" by a reload of the saved file and
// its approval mode is "yolo"; a shell call of the model is then refused without a prompt.
TEST_F(ServeProgram, ASavedDenyHoldsAfterAReloadWhateverTheApprovalMode) {
  Start();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  const std::string cfg = dir_.Read("home/.vusk/config.toml");
  dir_.Write("home/.vusk/config.toml", cfg + "\n[permissions]\nmode = \"deny\"\n");
  ASSERT_EQ(Post("/reload-config/prepare", R"({"id":"d1"})")->status, 204);
  ASSERT_EQ(Post("/reload-config/commit", R"({"id":"d1"})")->status, 204);
  ASSERT_EQ(Post("/tool-approval-mode", R"({"mode":"yolo"})")->status, 204);
  Script({ToolCall("bash", R"({"command":"touch denied.txt"})"), Answer("Refused, as set.")});
  ASSERT_EQ(Post("/submit", R"({"input":"make the file"})")->status, 202);
  ASSERT_TRUE(stream.WaitFor("\"turn_done\"")) << stream.Got();
  EXPECT_EQ(stream.Got().find("\"approval_request\""), std::string::npos) << stream.Got();
  EXPECT_NE(stream.Got().find("blocked by permission policy"), std::string::npos) << stream.Got();
  EXPECT_FALSE(fs::exists(dir_ / "work/denied.txt"));
}

// Settings narrowed while a turn works (the desktop's way when another tab changed them): the
// child takes 只读 at once on /narrow-permissions, and the running turn's next command is refused
// though an allow rule names it and the approval mode is "yolo".
TEST_F(ServeProgram, ANarrowingReachesTheRunningTurn) {
  const std::string cfg = dir_.Read("home/.vusk/config.toml");
  dir_.Write("home/.vusk/config.toml", cfg + "\n[permissions]\nallow = [\"Bash(touch:*)\"]\n");
  Start();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  ASSERT_EQ(Post("/tool-approval-mode", R"({"mode":"yolo"})")->status, 204);
  std::vector<std::string> slow(30, vusk::testing::fake::ChatContent("字 "));
  slow.push_back(vusk::testing::fake::ChatDelta(
      R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"bash","arguments":"{\"command\":\"touch late.txt\"}"}}]})",
      "tool_calls"));
  Script({vusk::testing::fake::Round(slow, std::chrono::milliseconds(150)), Answer("Refused, as set.")});
  ASSERT_EQ(Post("/submit", R"({"input":"write slowly, then make the file"})")->status, 202);
  ASSERT_TRUE(stream.WaitFor("字")) << stream.Got();
  dir_.Write("home/.vusk/config.toml", cfg + "\n[permissions]\nmode = \"deny\"\nallow = [\"Bash(touch:*)\"]\n");
  ASSERT_EQ(Post("/narrow-permissions", "{}")->status, 204);
  ASSERT_TRUE(stream.WaitFor("\"turn_done\"")) << stream.Got();
  EXPECT_EQ(stream.Got().find("\"approval_request\""), std::string::npos) << stream.Got();
  EXPECT_NE(stream.Got().find("blocked by permission policy"), std::string::npos) << stream.Got();
  EXPECT_FALSE(fs::exists(dir_ / "work/late.txt"));
}

// Started in the home folder (no repository above, so the workspace root is HOME), a remote
// reference to the credentials file is refused: the key reaches no request, session file or
// history.
TEST_F(ServeProgram, AReferenceToTheCredentialsFileIsRefusedAtHome) {
  dir_.Write("home/.vusk/.env", "OTHER_API_KEY=sk-SECRET-123\n");
  cwd_ = "home";
  Start();
  Script({Answer("Nothing to show.")});
  ASSERT_EQ(Post("/submit", R"({"input":"what is in @.vusk/.env and @./.vusk/../.vusk/.env"})")->status, 202);
  ASSERT_TRUE(WaitIdle());
  ASSERT_GE(model_.RequestCount(), 1u);
  for (const auto& req : model_.Requests()) {
    EXPECT_EQ(req.body.find("sk-SECRET"), std::string::npos) << req.body;
  }
  auto h = Get("/history");
  ASSERT_EQ(h->status, 200);
  EXPECT_EQ(h->body.find("sk-SECRET"), std::string::npos) << h->body;
  EXPECT_NE(h->body.find("Nothing to show."), std::string::npos) << h->body;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "home/.vusk")) {
    if (!e.is_regular_file() || e.path().filename() == ".env") continue;
    EXPECT_EQ(dir_.Read(fs::relative(e.path(), dir_.path()).string()).find("sk-SECRET"), std::string::npos)
        << e.path();
  }
}

TEST_F(ServeProgram, SessionsReloadAndViews) {
  Start();
  Script({Answer("First answer.")});
  ASSERT_EQ(Post("/submit", R"({"input":"summarise the lease"})")->status, 202);
  ASSERT_TRUE(WaitIdle());
  auto status = GetJSON("/status");
  ASSERT_TRUE(status.is_object());
  const std::string sessions = status["cwd"];
  EXPECT_EQ(status["label"], "m-fake") << status.dump();

  auto list = GetJSON("/sessions");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["current"], true);
  EXPECT_EQ(list[0]["turns"], 1);
  EXPECT_EQ(list[0]["title"], "Case Notes");
  const std::string first_path = list[0]["path"];
  const std::string first_name = list[0]["name"];

  // History with its entity tag.
  auto h = Get("/history");
  ASSERT_EQ(h->status, 200);
  EXPECT_NE(h->body.find("First answer."), std::string::npos);
  EXPECT_EQ(Get("/history", true, {{"If-None-Match", h->get_header_value("ETag")}})->status, 304);

  // Audit pages and their limits.
  struct AuditCase {
    std::string query;
    int status;
  } audits[] = {{"", 200}, {"?limit=0", 400}, {"?limit=501", 400}, {"?limit=ten", 400}, {"?limit=%20500%20", 200},
                {"?from_seq=-1", 400}};
  for (const AuditCase& c : audits) EXPECT_EQ(Get("/audit" + c.query)->status, c.status) << c.query;

  // Reload with another model: the session file stays byte for byte until the commit.
  const std::string before = dir_.Read(fs::relative(first_path, dir_.path()).string());
  ASSERT_EQ(Post("/reload-config/prepare", R"({"id":"a1b2","modelRef":"fake2"})")->status, 204);
  auto refused = Post("/submit", R"({"input":"more"})");
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, "configuration reload pending\n");
  EXPECT_EQ(Get("/status")->status, 200);
  EXPECT_EQ(dir_.Read(fs::relative(first_path, dir_.path()).string()), before);
  ASSERT_EQ(Post("/reload-config/commit", R"({"id":"a1b2"})")->status, 204);
  EXPECT_EQ(GetJSON("/status")["label"], "m-fake2");
  Script({Answer("Second answer.")});
  ASSERT_EQ(Post("/submit", R"({"input":"and the rent?"})")->status, 202);
  ASSERT_TRUE(WaitIdle());
  std::string after = dir_.Read(fs::relative(first_path, dir_.path()).string());
  EXPECT_EQ(after.rfind(before, 0), 0u) << "the conversation continues in the same file";
  EXPECT_NE(after.find("Second answer."), std::string::npos);
  // "/model" switches back; the conversation goes on in the same file.
  EXPECT_EQ(Post("/submit", R"({"input":"/model fake"})")->status, 204);
  EXPECT_EQ(GetJSON("/status")["label"], "m-fake");
  Script({Answer("Third answer.")});
  ASSERT_EQ(Post("/submit", R"({"input":"and the deposit?"})")->status, 202);
  ASSERT_TRUE(WaitIdle());
  std::string third = dir_.Read(fs::relative(first_path, dir_.path()).string());
  EXPECT_EQ(third.rfind(after, 0), 0u);
  EXPECT_NE(third.find("Third answer."), std::string::npos);
  // The audit chain links every record to the one before it.
  auto page = GetJSON("/audit?limit=500");
  ASSERT_TRUE(page.is_object());
  std::string prev;
  for (const auto& rec : page["records"]) {
    if (!prev.empty()) {
      EXPECT_EQ(rec.value("prev_sha256", ""), prev) << rec.dump();
    }
    prev = rec["sha256"];
  }
  EXPECT_GE(page["records"].size(), 2u);

  // Resume stays in the folder.
  const std::string line = "{\"role\":\"user\",\"content\":\"x\"}\n";
  vusk::testing::TempDir outside;
  outside.Write("o.jsonl", line);
  fs::create_symlink(outside / "o.jsonl", fs::path(sessions) / "link.jsonl");
  std::ofstream(fs::path(sessions).parent_path() / "up.jsonl") << line;
  for (const std::string& escape : {sessions + "/../up.jsonl", sessions + "/link.jsonl"}) {
    auto r = Post("/resume", vusk::json::Value{{"path", escape}}.dump());
    EXPECT_EQ(r->status, 403) << escape;
    EXPECT_EQ(r->body, "path outside session dir\n");
  }
  fs::remove(fs::path(sessions) / "link.jsonl");

  // A new session; the first one is then deleted with every file it has.
  auto fresh = Post("/new", "{}");
  ASSERT_EQ(fresh->status, 200);
  EXPECT_EQ(Post("/delete-session", vusk::json::Value{{"name", first_name}}.dump())->status, 204);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(sessions)) {
    if (e.path().filename().string().rfind(first_name, 0) == 0) left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(GetJSON("/sessions").size(), 0u);
  // Its title was made from the conversation: it goes too.
  const std::string titles = dir_.Read(fs::relative(fs::path(sessions) / ".session-titles.json", dir_.path()).string());
  EXPECT_EQ(titles.find(first_name), std::string::npos) << titles;

  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
}

// A resume and a deletion of one session sent at once (two windows of the desktop, say): one of
// them wins. The deleted session never becomes the current one, and a resumed one keeps its files.
TEST_F(ServeProgram, AResumeRacingADeletionOfTheSameSessionLetsOneWin) {
  Start();
  int resumed = 0, deleted = 0;
  for (int trial = 0; trial < 12; ++trial) {
    auto made = Post("/new", "{}");
    ASSERT_EQ(made->status, 200);
    const std::string path = vusk::json::Parse(made->body)->value("path", "");
    ASSERT_EQ(Post("/submit", R"({"input":"the lease of trial )" + std::to_string(trial) + R"("})")->status, 202);
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(fs::exists(path)) << path;
    ASSERT_EQ(Post("/new", "{}")->status, 200);
    const std::string name = fs::path(path).stem().string();
    int resume_status = 0, delete_status = 0;
    std::thread resume([&] { resume_status = Post("/resume", vusk::json::Value{{"path", path}}.dump())->status; });
    std::thread remove([&] { delete_status = Post("/delete-session", vusk::json::Value{{"name", name}}.dump())->status; });
    resume.join();
    remove.join();
    const std::string listed = GetJSON("/sessions").dump();
    if (delete_status == 204) {
      ++deleted;
      EXPECT_NE(resume_status, 204) << "trial " << trial << ": a deleted session was resumed";
      EXPECT_FALSE(fs::exists(path)) << trial;
      EXPECT_EQ(listed.find(name), std::string::npos) << trial << ": " << listed;
    } else {
      ++resumed;
      EXPECT_EQ(delete_status, 409) << trial;
      EXPECT_EQ(resume_status, 204) << trial;
      EXPECT_TRUE(fs::exists(path)) << trial;
    }
  }
  EXPECT_EQ(resumed + deleted, 12);
  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
}

// A session deleted while the listing still waits for its title: the title that arrives after
// the deletion is not kept.
TEST_F(ServeProgram, ATitleArrivingAfterItsSessionWasDeletedIsNotKept) {
  Start();
  Script({Answer("Noted.")});
  ASSERT_EQ(Post("/submit", R"({"input":"the custody papers"})")->status, 202);
  ASSERT_TRUE(WaitIdle());
  auto prepared = Post("/prepare-session", "{}");
  ASSERT_EQ(prepared->status, 200);
  const std::string path = vusk::json::Parse(prepared->body)->value("path", "");
  ASSERT_TRUE(fs::exists(path)) << path;
  ASSERT_EQ(Post("/new", "{}")->status, 200);
  model_.ClearRequests();
  // The title model answers only once the session is gone.
  std::atomic<bool> deleted{false};
  model_.On("POST", "/chat/completions", [&](const vusk::testing::CapturedRequest&) -> vusk::testing::Reply {
    vusk::testing::WaitUntil([&] { return deleted.load(); }, std::chrono::seconds(30));
    return Answer("\"Custody Papers\"");
  });
  const std::string name = fs::path(path).stem().string();
  std::thread listing([&] { (void)Get("/sessions"); });
  ASSERT_TRUE(vusk::testing::WaitUntil([&] {
    for (const auto& r : model_.Requests()) {
      if (r.body.find("Generate a very short title") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(Post("/delete-session", vusk::json::Value{{"name", name}}.dump())->status, 204);
  deleted = true;
  listing.join();
  const fs::path cache = fs::path(path).parent_path() / ".session-titles.json";
  const std::string titles = fs::exists(cache) ? dir_.Read(fs::relative(cache, dir_.path()).string()) : "";
  EXPECT_EQ(titles.find(name), std::string::npos) << titles;
  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
}

// Two windows on one folder, each with its own server: one cannot delete the session the other
// has open (that one would go on writing into removed files), and can once it moved on. Nor can
// it resume that session, and its refusal says so plainly (no lock text, no path).
TEST_F(ServeProgram, ASessionOpenInAnotherWindowIsNeitherDeletedNorResumed) {
  Start();
  std::unique_ptr<httplib::Client> window;
  pid_t other = StartOtherWindow(window);
  const httplib::Headers auth = {{"Cookie", Cookie()}};
  ASSERT_EQ(window->Post("/submit", auth, R"({"input":"the other window's lease"})", "application/json")->status, 202);
  ASSERT_TRUE(vusk::testing::WaitUntil([&] {
    auto r = window->Get("/status", auth);
    return r && r->status == 200 && r->body.find("\"running\":false") != std::string::npos;
  }));
  auto prepared = window->Post("/prepare-session", auth, "{}", "application/json");
  ASSERT_EQ(prepared->status, 200);
  const std::string path = vusk::json::Parse(prepared->body)->value("path", "");
  const std::string name = fs::path(path).stem().string();

  auto refused = Post("/delete-session", vusk::json::Value{{"name", name}}.dump());
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, "cannot delete active session\n");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path + ".auditlog"));
  auto not_resumed = Post("/resume", vusk::json::Value{{"path", path}}.dump());
  EXPECT_EQ(not_resumed->status, 409);
  EXPECT_EQ(not_resumed->body, "cannot resume active session\n");

  ASSERT_EQ(window->Post("/new", auth, "{}", "application/json")->status, 200);
  EXPECT_EQ(Post("/delete-session", vusk::json::Value{{"name", name}}.dump())->status, 204);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(vusk::testing::TerminateChild(other, std::chrono::seconds(30)), 0) << dir_.Read("other-stderr");
  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
}

// Two windows on one folder keep one title cache file: a title one of them took out with its
// session does not come back when the other, which had read it, stores a title of its own.
TEST_F(ServeProgram, TwoWindowsKeepOneTitleCache) {
  Start();
  std::unique_ptr<httplib::Client> window;
  pid_t other = StartOtherWindow(window);
  const httplib::Headers auth = {{"Cookie", Cookie()}};
  auto turn = [&](const std::string& input) {
    EXPECT_EQ(Post("/submit", vusk::json::Value{{"input", input}}.dump())->status, 202);
    EXPECT_TRUE(WaitIdle());
    auto prepared = Post("/prepare-session", "{}");
    return vusk::json::Parse(prepared->body)->value("path", "");
  };
  const std::string first = turn("the first lease");
  ASSERT_EQ(Post("/new", "{}")->status, 200);
  ASSERT_EQ(window->Get("/sessions", auth)->status, 200);  // the other window reads its title
  const std::string name = fs::path(first).stem().string();
  ASSERT_EQ(Post("/delete-session", vusk::json::Value{{"name", name}}.dump())->status, 204);
  const std::string second = turn("the second lease");
  ASSERT_EQ(window->Get("/sessions", auth)->status, 200);  // and stores the second one's
  const std::string titles = dir_.Read(fs::relative(fs::path(second).parent_path() / ".session-titles.json", dir_.path()).string());
  EXPECT_EQ(titles.find(name), std::string::npos) << titles;
  EXPECT_NE(titles.find(fs::path(second).filename().string()), std::string::npos) << titles;
  EXPECT_EQ(vusk::testing::TerminateChild(other, std::chrono::seconds(30)), 0) << dir_.Read("other-stderr");
  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
}

// A real browser opens the page through the share address, sends a line with the page's own
// form and shows the answer as it arrives on the event stream.
// The model requests of the session's turns (title requests left out).
std::vector<std::string> TurnRequests(const HttpTestServer& model) {
  std::vector<std::string> out;
  for (const auto& req : model.Requests()) {
    if (req.body.find("Generate a very short title") == std::string::npos) out.push_back(req.body);
  }
  return out;
}

// A size field of a process's status ("VmRSS", "VmHWM") in KiB.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The controller under the server while a turn waits, runs a "!" command or is interrupted: a
// refusal comes back at once, steering follows the command, an interrupt starts nothing, and a
// command's output is bounded in memory.
TEST_F(ServeProgram, ControllerUnderTheServerAnswersRefusesAndBounds) {
  Start();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));

  // A summary asked for while an approval waits is refused at once; the server and the turn go on.
  Script({ToolCall("bash", R"({"command":"touch reviewed.txt"})"), Answer("Reviewed.")});
  ASSERT_EQ(Post("/submit", R"({"input":"review the lease"})")->status, 202);
  ASSERT_TRUE(stream.WaitFor("\"approval_request\"")) << stream.Got();
  auto asked = Clock::now();
  auto refused = Post("/summarize", R"({"turn":0,"mode":"from"})");
  ASSERT_TRUE(refused);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(refused->status, 500);
  EXPECT_NE(refused->body.find("cannot summarize while a turn is running"), std::string::npos) << refused->body;
  EXPECT_EQ(GetJSON("/status")["running"], true);
  std::string id;
  for (const auto& ev : stream.Events()) {
    if (ev["kind"] == "approval_request") id = ev["approval"]["id"];
  }
  EXPECT_EQ(Post("/approve", vusk::json::Value{{"id", id}, {"allow", true}}.dump())->status, 204);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(fs::exists(dir_ / "work/reviewed.txt"));

  // A steer while "!" runs becomes the turn that follows the command, not part of a later one.
  Script({Answer("Summarised.")});
  ASSERT_EQ(Post("/run-shell", R"({"command":"sleep 2; echo done"})")->status, 204);
  ASSERT_EQ(Post("/steer", R"({"text":"please also summarise"})")->status, 204);
  ASSERT_TRUE(stream.WaitFor("Summarised.")) << stream.Got();
  ASSERT_TRUE(WaitIdle());
  auto turns = TurnRequests(model_);
  ASSERT_FALSE(turns.empty());
  EXPECT_NE(turns.back().find("please also summarise"), std::string::npos);
  for (const auto& body : turns) EXPECT_EQ(body.find("Mid-turn steer"), std::string::npos);

  // Steer, then interrupt: the turn ends and no model request follows by itself.
  Script({fake::StallAfter({fake::ChatContent("reading")}, std::chrono::seconds(20))});
  const size_t before = TurnRequests(model_).size();
  ASSERT_EQ(Post("/submit", R"({"input":"check the indemnity"})")->status, 202);
  for (auto until = Clock::now() + std::chrono::seconds(30);
       TurnRequests(model_).size() == before && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Post("/steer", R"({"text":"also check clause 7"})")->status, 204);
  ASSERT_EQ(Post("/cancel", "{}")->status, 204);
  ASSERT_TRUE(WaitIdle());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(TurnRequests(model_).size(), before + 1);
  EXPECT_EQ(GetJSON("/status")["running"], false);

  // 300 MB of output: head and tail kept, the rest in the spill file; the server grows by less
  // than 200 MB (measured as growth: the sanitizer build alone takes more than that).
  const long before_kib = StatusKiB(pid_, "VmRSS");
  ASSERT_EQ(Post("/run-shell", R"({"command":"head -c 300000000 /dev/zero | tr '\\0' a"})")->status, 204);
  // The event's line may still be arriving when its text shows: wait for the flag itself.
  ASSERT_TRUE(stream.WaitFor("bytes of output omitted")) << stream.Got().substr(0, 2000);
  EXPECT_TRUE(stream.WaitFor("\"truncated\":true"));
  ASSERT_TRUE(WaitIdle());
  const long peak_kib = StatusKiB(pid_, "VmHWM");
  ASSERT_GT(before_kib, 0);
  EXPECT_LT(peak_kib - before_kib, 200 * 1024) << "resident KiB before " << before_kib << ", peak " << peak_kib;
}

// A start the controller refuses is answered as refused, whichever route asked: a submission
// or a "!" command while an approval waits gets 409 with the reason and runs nothing later. A
// goal body without the goal is an error and leaves the goal as it was.
TEST_F(ServeProgram, RefusedStartsAreAnswered) {
  Start();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  ASSERT_EQ(Post("/goal", R"({"goal":"win the motion"})")->status, 204);
  for (const char* body : {R"({"text":"other"})", R"({"goal":null})", R"({"goal":7})", "{}"}) {
    auto wrong = Post("/goal", body);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400) << body;
  }
  EXPECT_EQ(GetJSON("/status")["goal"], "win the motion");
  ASSERT_EQ(Post("/goal", R"({"goal":""})")->status, 204);  // a goal would keep the turns going

  Script({ToolCall("bash", R"({"command":"touch reviewed.txt"})"), Answer("Reviewed.")});
  ASSERT_EQ(Post("/submit", R"({"input":"review the lease"})")->status, 202);
  ASSERT_TRUE(stream.WaitFor("\"approval_request\"")) << stream.Got();
  const size_t requests = TurnRequests(model_).size();
  struct Refused {
    const char* route;
    const char* body;
  };
  for (const Refused& r : {Refused{"/submit", R"({"input":"another task"})"},
                           Refused{"/submit", R"({"input":"another task","protectLocalFiles":true})"},
                           Refused{"/run-shell", R"({"command":"echo side > side.txt"})"}}) {
    auto reply = Post(r.route, r.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 409) << r.route << " " << r.body;
    EXPECT_EQ(reply->body, "turn already running\n") << r.route;
  }
  std::string id;
  for (const auto& ev : stream.Events()) {
    if (ev["kind"] == "approval_request") id = ev["approval"]["id"];
  }
  EXPECT_EQ(Post("/approve", vusk::json::Value{{"id", id}, {"allow", true}}.dump())->status, 204);
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(fs::exists(dir_ / "work/side.txt"));
  EXPECT_EQ(TurnRequests(model_).size(), requests + 1);
  for (const auto& body : TurnRequests(model_)) {
    EXPECT_EQ(body.find("another task"), std::string::npos);
  }
  // Once idle, the same starts are taken.
  EXPECT_EQ(Post("/run-shell", R"({"command":"echo side > side.txt"})")->status, 204);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(fs::exists(dir_ / "work/side.txt"));
}

// Clients without a credential that finish their heads and hold the refused sockets, or
// trickle the body of a refused request, share the small budget: the user's authenticated
// /status is answered every time while they hold hundreds of sockets.
TEST_F(ServeProgram, RefusedClientsCannotTakeTheUsersSlots) {
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  auto attack = [&](bool trickle) {
    std::deque<int> held;
    std::string head = trickle ? "POST /submit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                     "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{"
                               : "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    while (!stop) {
      int fd = Connect(port_, 0, 1);
      if (fd < 0) continue;
      (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      held.push_back(fd);
      ++opened;
      if (trickle) {
        for (int other : held) (void)!send(other, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (held.size() > 200) {
        close(held.front());
        held.pop_front();
      }
    }
    for (int fd : held) close(fd);
  };
  std::thread plain(attack, false), trickling(attack, true);
  for (auto until = Clock::now() + std::chrono::seconds(30); opened < 400 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int answered = 0;
  std::vector<int> statuses;
  for (int i = 0; i < 30; ++i) {
    auto r = Get("/status");
    statuses.push_back(r ? r->status : -1);
    if (r && r->status == 200) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  plain.join();
  trickling.join();
  EXPECT_GE(opened.load(), 400);
  std::string seen;
  for (int st : statuses) seen += std::to_string(st) + " ";
  EXPECT_EQ(answered, 30) << seen;
}

// The connections `pid` holds open on its `port` (listeners not counted).
int ConnectionsOf(pid_t pid, int port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string link = fs::read_symlink(fd.path(), ec).string();
    if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
  }
  char local[32];
  std::snprintf(local, sizeof local, ":%04X", port);
  int n = 0;
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream fields(line);
    std::string slot, here, there, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (here.ends_with(local) && state != "0A" && inodes.contains(inode)) ++n;
  }
  return n;
}

// The status line the server answers on `fd` to `request`; "" when none comes.
std::string StatusLineOf(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string got;
  char buf[512];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

// A refused client's socket is closed once its 401 is written, whether its request came whole
// or its head trickled in: the client reads the end, and the server holds none of them.
TEST_F(ServeProgram, RefusedSocketsAreClosedOnceAnswered) {
  Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other, the last one before the answer
  } cases[] = {
      {"a whole request", {"GET /status HTTP/1.1\r\n" + host + "\r\n"}},
      {"a trickled head", {"GET /status HTTP/1.1\r\n", host, "Cookie: vusk_token=wrong\r\n", "\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(vusk::testing::WaitUntil([&] { return ConnectionsOf(pid_, port_) == 0; }));
    std::vector<int> fds;
    for (int i = 0; i < 30; ++i) fds.push_back(Connect(port_, 0, 10));
    for (size_t k = 0; k + 1 < c.pieces.size(); ++k) {
      for (int fd : fds) (void)!send(fd, c.pieces[k].data(), c.pieces[k].size(), MSG_NOSIGNAL);
    }
    if (c.pieces.size() > 1) EXPECT_TRUE(vusk::testing::WaitUntil([&] { return ConnectionsOf(pid_, port_) == 30; }));
    int refused = 0, ended = 0;
    for (int fd : fds) {
      if (StatusLineOf(fd, c.pieces.back()) == "HTTP/1.1 401 Unauthorized") ++refused;
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
      }
      if (n == 0) ++ended;  // the server's end, not the read time-out
    }
    EXPECT_EQ(refused, 30);
    EXPECT_EQ(ended, 30);
    EXPECT_TRUE(vusk::testing::WaitUntil([&] { return ConnectionsOf(pid_, port_) == 0; }))
        << ConnectionsOf(pid_, port_) << " refused sockets still open";
    for (int fd : fds) close(fd);
  }
}

// Readers that come all at once take every slot left beside the ones open, up to the configured
// number; the slots of readers that closed are free again half a second later.
TEST_F(ServeProgram, AReaderBurstTakesEveryFreeSlotAgainAndAgain) {
  std::ofstream(dir_ / "home/.vusk/config.toml", std::ios::app) << "\n[serve]\nmax_streams = 96\n";
  Start();
  std::vector<std::unique_ptr<EventReader>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(std::make_unique<EventReader>(port_, Cookie()));
    ASSERT_TRUE(open.back()->WaitFor(": connected\n\n"));
  }
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nCookie: " + Cookie() + "\r\n\r\n";
  constexpr int kBurst = 80;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> fds(kBurst, -1);
    std::vector<std::string> lines(kBurst);
    // Every one connected before any request is on its way: more heads than the server keeps
    // for clients that have sent nothing yet, none of them slow.
    std::atomic<int> connected{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kBurst; ++i) {
      readers.emplace_back([&, i] {
        fds[i] = Connect(port_, 0, 10);
        ++connected;
        while (connected < kBurst) std::this_thread::yield();
        if (fds[i] >= 0) lines[i] = StatusLineOf(fds[i], request);
      });
    }
    for (auto& t : readers) t.join();
    std::map<std::string, int> seen;
    for (const std::string& line : lines) ++seen[line];
    EXPECT_EQ(seen["HTTP/1.1 200 OK"], kBurst) << [&] {
      std::string all;
      for (const auto& [line, n] : seen) all += "\"" + line + "\" x" + std::to_string(n) + " ";
      return all;
    }();
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the bound itself, not a wait for readiness
  }
  for (auto& r : open) EXPECT_EQ(r->Got().find("fell behind"), std::string::npos);
}

// A reader of the event stream that never reads costs the server a small bound while a
// command streams 64 MiB of output: its queue is capped (past the cap it is dropped with the note
// to resync, which the broadcaster's own tests show), and the server grows by less than 24 MiB
// in all (40 in a sanitised build).
TEST_F(ServeProgram, AReaderThatNeverReadsCostsABoundedQueue) {
  Start({"--cors"});
  EventReader good(port_, Cookie());
  ASSERT_TRUE(good.WaitFor(": connected\n\n"));
  const int stalled = Connect(port_, 4096, 60);
  ASSERT_GE(stalled, 0);
  const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nCookie: " +
                          Cookie() + "\r\n\r\n";
  ASSERT_EQ(send(stalled, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(WaitIdle());
  ResetPeak();
  const long before_kib = StatusKiB(pid_, "VmRSS");
  ASSERT_EQ(Post("/run-shell", R"({"command":"for i in $(seq 64); do head -c 1048576 /dev/zero | tr '\\0' a; echo; done"})")
                ->status,
            204);
  ASSERT_TRUE(good.WaitFor("\"truncated\":true")) << good.Got().substr(0, 2000);
  ASSERT_TRUE(WaitIdle());
  const long peak_kib = PeakKiB();
  ASSERT_GT(before_kib, 0);
  EXPECT_LT(peak_kib - before_kib, (kSanitized ? 40 : 24) * 1024)
      << "resident KiB before " << before_kib << ", peak " << peak_kib;
  close(stalled);
}

TEST_F(ServeProgram, ABrowserShowsTheStreamedAnswer) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  Start();
  Script({Round({fake::ChatContent("Streamed "), fake::ChatContent("answer arrived."), fake::ChatDelta("{}", "stop")})});
  const int out = open((dir_ / "browser.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t browser = vusk::testing::SpawnChild(
      {.argv = {"/usr/bin/python3", BROWSER_SCRIPT, "/usr/bin/chromium", (dir_ / "profile").string(),
                "http://" + Addr() + "/?token=" + kSecret, "read the lease", "Streamed answer arrived.", "50"},
       .env = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin", "LANG=C"},
       .out = out,
       .err = out});
  close(out);
  ASSERT_GT(browser, 0);
  int status = 0;
  ASSERT_TRUE(vusk::testing::WaitChild(browser, &status, 0, std::chrono::seconds(90)));
  const std::string page = dir_.Read("browser.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << page;
  EXPECT_NE(page.find("read the lease"), std::string::npos) << page;
  EXPECT_NE(page.find("Streamed answer arrived."), std::string::npos) << page;
}

// The served page as a browser user meets it, one case per scenario of browser_prompts.py: a
// turn that waits for an approval and a question (with a line refused while it runs and one the
// server refuses after it), in Chinese and in English (there typing the answer); a streamed
// turn with its reasoning, and a compaction; a page opened again while an approval waits, which
// another client then answers; the session list; the controls (slash menu, goal, plan mode, tool
// approval mode, a rewind from a checkpoint); and a server that goes away under the page and
// comes back. The screenshots go to $VUSK_SHOT_DIR when it is set (to look at them), else into
// the test's folder.
struct BrowserCase {
  std::string name;
  std::string scenario;
  vusk::json::Value details;  // the scenario's keys of the case (browser_prompts.py)
};

void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.name; }

class BrowserPage : public ServeProgram, public ::testing::WithParamInterface<BrowserCase> {};

const std::string kAsk =
    R"({"questions":[{"header":"方案","question":"采用哪种方案？","options":[{"label":"甲方案"},)"
    R"({"label":"乙方案","description":"更稳妥"}]}]})";

vusk::json::Value PromptsCase(const std::string& lang, vusk::json::Value texts, const std::string& busy_refusal,
                              const std::string& done, const std::string& typed = "") {
  return {{"lang", lang},
          {"typed", typed},
          {"line", "起草律师函"},
          {"busy", "再起草一份"},
          {"busy_refusal", busy_refusal},
          {"option", "乙方案"},
          {"answer", "函件已起草 <b>粗体</b>反转 xxxx"},
          {"done", done},
          {"refused", "!ls"},
          {"texts", std::move(texts)}};
}

TEST_P(BrowserPage, ServesItsUser) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  const BrowserCase& c = GetParam();
  if (c.scenario == "stream") {
    // A small window, so that a few long turns leave something to compact.
    std::string cfg = dir_.Read("home/.vusk/config.toml");
    cfg.replace(cfg.find("model = \"m-fake\"\n"), 17, "model = \"m-fake\"\ncontext_window = 4000\n");
    dir_.Write("home/.vusk/config.toml", cfg);
  }
  Start();
  vusk::json::Value scenario = c.details;
  scenario["name"] = c.name;
  scenario["scenario"] = c.scenario;
  if (c.scenario == "prompts" || c.scenario == "elsewhere") {
    Script({ToolCall("bash", R"({"command":"echo signed > letter.txt"})"), ToolCall("ask", kAsk),
            Answer("函件已起草 <b>粗体</b>\u202E反转 " + std::string(400, 'x'))});
  } else if (c.scenario == "sessions") {
    // A saved session (titled by the title model) and a fresh current one.
    Script({Answer("租约已审阅。")});
    ASSERT_EQ(Post("/submit", R"({"input":"审阅租约"})")->status, 202);
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(Post("/new", "{}")->status, 200);
    ASSERT_NE(Get("/sessions")->body.find("Case Notes"), std::string::npos);
  } else if (c.scenario == "stream") {
    for (int i = 0; i < 3; ++i) {
      Script({Answer("第 " + std::to_string(i) + " 条已审阅：" + std::string(3000, 'c'))});
      ASSERT_EQ(Post("/submit", vusk::json::Value{{"input", "审阅第 " + std::to_string(i) + " 条 " + std::string(3000, 'q')}}.dump())
                    ->status,
                202);
      ASSERT_TRUE(WaitIdle());
    }
    Script({Round({fake::ChatReasoning("先核对租期。"), fake::ChatContent("租期为"), fake::ChatContent("三年。"),
                   fake::ChatDelta("{}", "stop")}),
            Answer("摘要：已审阅三条。")});
  } else if (c.scenario == "controls") {
    // One finished turn: a checkpoint to rewind to.
    Script({Answer("第一轮答复。")});
    ASSERT_EQ(Post("/submit", R"({"input":"第一轮"})")->status, 202);
    ASSERT_TRUE(WaitIdle());
    ASSERT_NE(Get("/history")->body.find("第一轮答复。"), std::string::npos);
  } else if (c.scenario == "reconnect") {
    scenario["signal"] = (dir_ / "signal").string();
  }
  const char* shots = std::getenv("VUSK_SHOT_DIR");
  const int out = open((dir_ / "browser.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t browser = vusk::testing::SpawnChild(
      {.argv = {"/usr/bin/python3", (fs::path(BROWSER_SCRIPT).parent_path() / "browser_prompts.py").string(),
                "/usr/bin/chromium", (dir_ / "profile").string(), "http://" + Addr() + "/?token=" + kSecret,
                shots != nullptr ? std::string(shots) : dir_.path().string(), scenario.dump(), "100"},
       .env = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin", "LANG=C"},
       .out = out,
       .err = out});
  close(out);
  ASSERT_GT(browser, 0);
  if (c.scenario == "reconnect") {
    // The page asks for the drop and for the return; the server is started again on its port.
    EXPECT_TRUE(vusk::testing::WaitUntil([&] { return fs::exists(dir_ / "signal.drop"); }));
    Stop();
    EXPECT_TRUE(vusk::testing::WaitUntil([&] { return fs::exists(dir_ / "signal.restart"); }));
    Start();
  }
  int status = 0;
  ASSERT_TRUE(vusk::testing::WaitChild(browser, &status, 0, std::chrono::seconds(150)));
  const std::string page = dir_.Read("browser.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << page;
  if (c.scenario == "prompts" || c.scenario == "elsewhere") {
    EXPECT_EQ(dir_.Read("work/letter.txt"), "signed\n") << "the allowed tool call ran";
    const std::string typed = c.details.value("typed", std::string());
    const std::string answer = typed.empty() ? "乙方案" : typed;
    bool picked = false;
    for (const auto& req : model_.Requests()) picked = picked || req.body.find(answer) != std::string::npos;
    EXPECT_TRUE(picked) << "the answer reached the model: " << answer;
  }
  if (c.scenario == "controls") {
    // What the page set is what the server holds.
    auto st = GetJSON("/status");
    EXPECT_EQ(st["goal"], "完成合同审查") << st.dump();
    EXPECT_EQ(st["plan"], true) << st.dump();
    EXPECT_EQ(st["toolApprovalMode"], "auto") << st.dump();
    EXPECT_EQ(Get("/history")->body.find("第一轮答复。"), std::string::npos) << "the conversation was rewound";
  }
  if (c.scenario == "sessions") {
    auto list = GetJSON("/sessions");
    for (const auto& s : list) EXPECT_NE(s.value("title", ""), "Case Notes") << "the deleted session is gone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    ServeProgram, BrowserPage,
    ::testing::Values(
        // "auto" follows the browser's language.
        BrowserCase{"prompts-zh", "prompts",
                    PromptsCase("zh-CN", {{"send button", "发送"}, {"connection", "已连接"}, {"sessions", "会话"}},
                                "已有任务在运行，请等它结束或先停止。", "完成 · 用时")},
        BrowserCase{"prompts-en", "prompts",
                    PromptsCase("en-US", {{"send button", "Send"}, {"connection", "Connected"}, {"sessions", "Sessions"}},
                                "A turn is already running; wait for it or stop it first.", "Done · took",
                                "plan B, with a deposit clause")},
        BrowserCase{"stream-zh", "stream",
                    {{"lang", "zh-CN"}, {"line", "租期多久？"}, {"reasoning", "先核对租期。"}, {"answer", "租期为三年。"},
                     {"done", "完成 · 用时"}, {"usage", "输入"}, {"compaction", "上下文已压缩"},
                     {"summary", "摘要：已审阅三条。"}, {"texts", {{"compact button", "压缩上下文"}}}}},
        BrowserCase{"elsewhere-zh", "elsewhere",
                    {{"lang", "zh-CN"}, {"line", "起草律师函"}, {"option", "乙方案"},
                     {"answer", "函件已起草"}, {"elsewhere", "已在别处处理"}, {"texts", {{"send button", "发送"}}}}},
        BrowserCase{"sessions-zh", "sessions",
                    {{"lang", "zh-CN"}, {"saved", "Case Notes"}, {"saved_answer", "租约已审阅。"},
                     {"new_done", "已开始新会话"}, {"texts", {{"new session button", "新会话"}}}}},
        BrowserCase{"controls-zh", "controls",
                    {{"lang", "zh-CN"}, {"menu_prefix", "/mo"}, {"menu_pick", "/model"}, {"goal", "完成合同审查"},
                     {"plan_on", "计划模式"}, {"mode", "auto"}, {"mode_label", "自动"}, {"rewound", "已回退到第 1 轮之前"},
                     {"first_answer", "第一轮答复。"}, {"texts", {{"plan mode", "计划模式"}}}}},
        BrowserCase{"reconnect-zh", "reconnect",
                    {{"lang", "zh-CN"}, {"back", "连接已恢复"}, {"texts", {{"connection", "已连接"}}}}}),
    [](const ::testing::TestParamInfo<BrowserCase>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The page speaks the desktop language of the configuration as it reads at each load: a change
// made while the server runs shows at the next load, and anything else lets the browser choose.
TEST_F(ServeProgram, ThePageSpeaksTheConfiguredLanguage) {
  Start();
  const std::string config = dir_.Read("home/.vusk/config.toml");
  const struct {
    const char* desktop;  // appended to the user configuration
    const char* page;
  } cases[] = {
      {"[desktop]\nlanguage = \"zh\"\n", "zh"},
      {"[desktop]\nlanguage = \" EN \"\n", "en"},
      {"[desktop]\nlanguage = \"fr\"\n", "auto"},
      {"", "auto"},
      {"[desktop\nlanguage = \"zh\"\n", "auto"},  // a file that does not decode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    dir_.Write("home/.vusk/config.toml", config + c.desktop);
    auto page = Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("const LANG = \"" + std::string(c.page) + "\";"), std::string::npos);
    EXPECT_EQ(page->body.find("__LANG__"), std::string::npos);
  }
}

// Port 0 lets the system pick one: the start lines name the bound port, and the share address
// they print opens the server.
TEST_F(ServeProgram, StartLinesNameTheBoundPort) {
  port_ = 0;
  Start();
  ASSERT_NE(port_, 0);
  const std::string out = Stdout();
  EXPECT_EQ(out.find(":0/"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  auth: token\n  share: http://" + Addr() + "/?token=" + kSecret + "\n"), std::string::npos)
      << out;
  auto shared = Client().Get(std::string("/?token=") + kSecret);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->status, 302);
  EXPECT_NE(shared->get_header_value("Set-Cookie").find(Cookie()), std::string::npos);
  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
}

TEST_F(ServeProgram, StartRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_has;
  } cases[] = {
      {{"--auth", "sometimes"}, 1, "error: auth mode must be none, token, or password, got \"sometimes\""},
      {{"--auth", "password"}, 1, "error: auth mode password requires --password or serve.password_hash"},
      {{"--hash-password"}, 1, "error: --hash-password requires --password"},
      {{"--model", "nosuch"}, 1, "error: unknown model"},
      {{"--resume", "/nonexistent/s.jsonl"}, 1, "error: "},
      {{"--nope"}, 2, "nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {VUSK_BINARY, "serve", "--addr", Addr()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    cmd = "cd '" + (dir_ / "work").string() + "' && HOME='" + (dir_ / "home").string() + "' FAKE_KEY=k " + cmd +
          " >'" + (dir_ / "o").string() + "' 2>'" + (dir_ / "e").string() + "' </dev/null";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(rc), c.code);
    EXPECT_NE(dir_.Read("e").find(c.err_has), std::string::npos) << dir_.Read("e");
  }
  // A password is hashed without building anything.
  std::string cmd = "cd '" + (dir_ / "work").string() + "' && HOME='" + (dir_ / "home").string() + "' " +
                    VUSK_BINARY + " serve --hash-password --password 'p w' >'" + (dir_ / "o").string() + "' 2>'" +
                    (dir_ / "e").string() + "'";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
  EXPECT_TRUE(std::regex_match(dir_.Read("o"), std::regex(R"(\$2b\$12\$[./A-Za-z0-9]{53}\n)"))) << dir_.Read("o");
  EXPECT_NE(dir_.Read("e").find("warning: --password is visible"), std::string::npos);
  EXPECT_EQ(model_.RequestCount(), 0u);
}

}  // namespace

namespace {

// The session files of the home folder with `suffix` ("*.jsonl.auditlog" and the like).
std::vector<fs::path> FilesEndingWith(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().string().ends_with(suffix)) out.push_back(e.path());
  }
  return out;
}

// Compaction on request: POST /compact answers 204 and the session's audit log gains the
// compaction's records; "/compact" typed as input does the same with a notice.
TEST_F(ServeProgram, CompactionOnRequest) {
  // A small window keeps only the latest exchange verbatim.
  std::string cfg = dir_.Read("home/.vusk/config.toml");
  cfg.replace(cfg.find("model = \"m-fake\"\n"), 17, "model = \"m-fake\"\ncontext_window = 4000\n");
  dir_.Write("home/.vusk/config.toml", cfg);
  Start();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  for (int i = 0; i < 3; ++i) {
    Script({Answer("Clause " + std::to_string(i) + " reviewed: " + std::string(3000, 'c'))});
    ASSERT_EQ(Post("/submit", vusk::json::Value{{"input", "review clause " + std::to_string(i) +
                                                              " " + std::string(3000, 'q')}}
                                  .dump())
                  ->status,
              202);
    ASSERT_TRUE(WaitIdle());
  }
  Script({Answer("Summary: three clauses were reviewed.")});
  auto r = Post("/compact", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << r->body;
  auto logs = FilesEndingWith(dir_ / "home", ".jsonl.auditlog");
  ASSERT_EQ(logs.size(), 1u);
  const std::string after_post = dir_.Read(logs[0].lexically_relative(dir_.path()).string());
  EXPECT_NE(after_post.find("compaction/model-start"), std::string::npos);

  for (int i = 3; i < 6; ++i) {
    Script({Answer("Clause " + std::to_string(i) + " reviewed: " + std::string(3000, 'c'))});
    ASSERT_EQ(Post("/submit", vusk::json::Value{{"input", "review clause " + std::to_string(i) +
                                                              " " + std::string(3000, 'q')}}
                                  .dump())
                  ->status,
              202);
    ASSERT_TRUE(WaitIdle());
  }
  const size_t from = stream.Got().size();
  Script({Answer("Summary: six clauses were reviewed.")});
  ASSERT_EQ(Post("/submit", R"({"input":"/compact keep the clause numbers"})")->status, 202);
  ASSERT_TRUE(stream.WaitFor("\"compacted\"", from)) << stream.Got().substr(from);
  const std::string after_typed = dir_.Read(logs[0].lexically_relative(dir_.path()).string());
  EXPECT_GT(after_typed.size(), after_post.size());
  EXPECT_NE(after_typed.find("compaction/model-start", after_post.size()), std::string::npos);
}

// Eighty large references in one input: the turn runs with notes for what was left out, and
// the session's next turn runs too.
TEST_F(ServeProgram, ManyLargeReferencesLeaveTheSessionUsable) {
  std::string line = "summarise";
  for (int i = 1; i <= 80; ++i) {
    dir_.Write("work/many/f" + std::to_string(i) + ".txt", std::string(65536, 'a' + i % 26));
    line += " @many/f" + std::to_string(i) + ".txt";
  }
  Start();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  Script({Answer("Summarised."), Answer("Hello again.")});
  ASSERT_EQ(Post("/submit", vusk::json::Value{{"input", line}}.dump())->status, 202);
  ASSERT_TRUE(stream.WaitFor("\"turn_done\"")) << stream.Got();
  EXPECT_NE(stream.Got().find("not attached: referenced context limit"), std::string::npos);
  ASSERT_EQ(Post("/submit", R"({"input":"hi after"})")->status, 202);
  ASSERT_TRUE(WaitIdle());
  bool summarised = false, after = false;
  for (const auto& req : model_.Requests()) {
    if (req.body.find("Generate a very short title") != std::string::npos) continue;
    summarised = summarised || req.body.find("summarise @many/f1.txt") != std::string::npos;
    after = after || req.body.find("hi after") != std::string::npos;
    EXPECT_LT(req.body.size(), size_t{3} << 20);
  }
  EXPECT_TRUE(summarised);
  EXPECT_TRUE(after);
  EXPECT_EQ(dir_.Read("stderr").find("close session audit"), std::string::npos)
      << dir_.Read("stderr");
}

// A file a subagent writes is among the turn's deliverables.
TEST_F(ServeProgram, ASubagentsFileIsDeliveredWithTheTurn) {
  Start();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  Script({ToolCall("task", R"({"description":"memo","prompt":"write the memo to memo.txt"})"),
          ToolCall("write_file", R"({"path":"memo.txt","content":"the memo\n"})"),
          Answer("Memo written."), Answer("The subagent wrote the memo.")});
  ASSERT_EQ(Post("/submit", R"({"input":"have a subagent write the memo"})")->status, 202);
  // The user allows the task and, asked again under the same gate, the subagent's write.
  std::set<std::string> approved;
  for (auto until = Clock::now() + std::chrono::seconds(60);
       Clock::now() < until && stream.Got().find("\"turn_done\"") == std::string::npos;) {
    for (const auto& ev : stream.Events()) {
      if (ev["kind"] != "approval_request" ||
          !approved.insert(ev["approval"]["id"].get<std::string>()).second)
        continue;
      EXPECT_EQ(
          Post("/approve", vusk::json::Value{{"id", ev["approval"]["id"]}, {"allow", true}}.dump())
              ->status,
          204);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(stream.Got().find("\"turn_done\""), std::string::npos) << stream.Got();
  EXPECT_TRUE(fs::exists(dir_ / "work/memo.txt"));
  bool delivered = false;
  for (const auto& ev : stream.Events()) {
    if (ev["kind"] != "turn_done" || !ev.contains("deliverables")) continue;
    for (const auto& d : ev["deliverables"]) {
      delivered = delivered || d["path"].get<std::string>().ends_with("memo.txt");
    }
  }
  EXPECT_TRUE(delivered) << stream.Got();
}

TEST_F(ServeProgram, AStopSavesTheCancelledTurnAndWaitingPromptsAreShownAgain) {
  Start();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  // A waiting approval is sent on the stream again, with its id.
  Script({ToolCall("bash", R"({"command":"touch memo.txt"})"), Answer("Done.")});
  ASSERT_EQ(Post("/submit", R"({"input":"make the memo"})")->status, 202);
  ASSERT_TRUE(stream.WaitFor("\"approval_request\"")) << stream.Got();
  ASSERT_EQ(Post("/replay-pending", "{}")->status, 204);
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    int asked = 0;
    for (const auto& ev : stream.Events()) asked += ev["kind"] == "approval_request" ? 1 : 0;
    if (asked >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> ids;
  for (const auto& ev : stream.Events()) {
    if (ev["kind"] == "approval_request") ids.push_back(ev["approval"]["id"]);
  }
  ASSERT_EQ(ids.size(), 2u) << stream.Got();
  EXPECT_EQ(ids[0], ids[1]);
  ASSERT_EQ(Post("/approve", vusk::json::Value{{"id", ids[0]}, {"allow", false}}.dump())->status, 204);
  ASSERT_TRUE(WaitIdle());

  // SIGTERM mid-stream (an answer of two minutes): the turn is cancelled and what was said is in
  // the session file.
  Script({Round(std::vector<std::string>(1200, fake::ChatContent("word ")), std::chrono::milliseconds(100))});
  ASSERT_EQ(Post("/submit", R"({"input":"the question asked before the stop"})")->status, 202);
  ASSERT_TRUE(stream.WaitCount("word ", 2)) << stream.Got();
  const std::string sessions = GetJSON("/status")["cwd"];
  // On a desktop's session bus GLib, gdbus and libsecret run threads of their own: none of them
  // may take the signal, or its default action ends the server before anything is saved.
  const std::string threads = ThreadsWithUnblocked(pid_, SIGTERM);
  EXPECT_EQ(threads, "") << "threads that would take SIGTERM";
  ASSERT_EQ(Stop(), 0);
  EXPECT_NE(dir_.Read("stderr").find("shutting down gracefully"), std::string::npos) << dir_.Read("stderr");
  const std::string saved = SavedSessionLines(sessions);
  EXPECT_NE(saved.find("the question asked before the stop"), std::string::npos) << saved;
  EXPECT_NE(saved.find("word word"), std::string::npos) << saved;  // the answer so far
  // Marked as cut; a stop is no dropped connection the turn would try to recover from.
  const size_t cut = saved.find("was cut off before it finished");
  ASSERT_NE(cut, std::string::npos) << saved;
  EXPECT_LT(saved.find("word word"), cut) << saved;
  EXPECT_EQ(saved.find("interrupted during streaming"), std::string::npos) << saved;
}

// With --stop-when-stdin-closes the server's standard input is its starter's lifeline: the tools
// it runs read /dev/null, not that pipe, and once the pipe's last writer is gone (a starter
// killed with -9 closes it as well) the server stops as on SIGTERM and saves the turn.
TEST_F(ServeProgram, TheEndOfStandardInputStopsTheServerAsSigtermWould) {
  int lifeline[2];
  ASSERT_EQ(pipe2(lifeline, O_CLOEXEC), 0);
  stdin_fd_ = lifeline[0];
  Start({"--stop-when-stdin-closes"});
  close(lifeline[0]);
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  // A command reading its standard input ends at once instead of waiting on the lifeline.
  Script({ToolCall("bash", R"({"command":"cat; echo read-to-the-end > stdin.txt"})"), Answer("Done.")});
  ASSERT_EQ(Post("/submit", R"({"input":"read your input"})")->status, 202);
  ASSERT_TRUE(stream.WaitFor("\"approval_request\"")) << stream.Got();
  std::string id;
  for (const auto& ev : stream.Events()) {
    if (ev["kind"] == "approval_request") id = ev["approval"]["id"];
  }
  ASSERT_EQ(Post("/approve", vusk::json::Value{{"id", id}, {"allow", true}}.dump())->status, 204);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(fs::exists(dir_ / cwd_ / "stdin.txt")) << stream.Got();

  Script({Round(std::vector<std::string>(200, fake::ChatContent("word ")), std::chrono::milliseconds(100))});
  ASSERT_EQ(Post("/submit", R"({"input":"the question asked before the starter died"})")->status, 202);
  ASSERT_TRUE(stream.WaitFor("word word")) << stream.Got();
  close(lifeline[1]);
  ASSERT_EQ(Stop(std::chrono::seconds(30), 0), 0);
  const std::string saved = SavedSessionLines(dir_ / "home");
  EXPECT_NE(saved.find("the question asked before the starter died"), std::string::npos) << saved;
}

}  // namespace

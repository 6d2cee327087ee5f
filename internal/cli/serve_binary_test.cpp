// `vusk serve` as the desktop program starts it: a temporary home and workspace, a scripted model
// endpoint on 127.0.0.1, the real binary as a child process, and plain HTTP requests to it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "tests/support/child_job.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;
using vusk::testing::HttpTestServer;
using vusk::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "tok-secret-4711";

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

vusk::testing::Reply Round(std::vector<std::string> events) {
  events.push_back(fake::ChatUsage(R"({"prompt_tokens":100,"completion_tokens":10,"total_tokens":110})"));
  events.push_back(std::string(fake::kDone));
  return fake::SseReply(std::move(events));
}

vusk::testing::Reply Answer(const std::string& text) {
  return Round({fake::ChatContent(text), fake::ChatDelta("{}", "stop")});
}

vusk::testing::Reply ToolCall(const std::string& name, const std::string& args_json) {
  std::string quoted;
  for (char c : args_json) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return Round({fake::ChatDelta(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":")" +
                                    name + R"(","arguments":")" + quoted + R"("}}]})",
                                "tool_calls")});
}

// A raw /events connection read by a task of its own.
class EventReader {
 public:
  EventReader(int port, const std::string& cookie) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
                      "\r\n\r\n";
    (void)!send(fd_, req.data(), req.size(), 0);
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) {
        std::lock_guard lock(mu_);
        got_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~EventReader() {
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    close(fd_);
  }
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool WaitFor(const std::string& needle, size_t from = 0) {
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
      if (Got().find(needle, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The JSON of every "data:" frame so far.
  std::vector<vusk::json::Value> Events() {
    std::vector<vusk::json::Value> out;
    std::string text = Got();
    for (size_t at = 0; (at = text.find("data: ", at)) != std::string::npos;) {
      size_t end = text.find('\n', at);
      auto v = vusk::json::Parse(text.substr(at + 6, end - at - 6));
      if (v.ok()) out.push_back(*v);
      at = end;
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string got_;
};

class ServeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home/.vusk");
    fs::create_directories(dir_ / "work/.git");
    std::string providers;
    for (const char* name : {"fake", "fake2"}) {
      providers += std::string("\n[[providers]]\nname = \"") + name + "\"\nkind = \"openai\"\nbase_url = \"" +
                   model_.Url() + "\"\nmodel = \"m-" + name + "\"\napi_key_env = \"FAKE_KEY\"\n";
    }
    dir_.Write("home/.vusk/config.toml", "default_model = \"fake\"\n[sandbox]\nbash = \"off\"\n" + providers);
    dir_.Write("home/.vusk/settings.json",
               R"({"hooks": {"SessionEnd": [{"command": "echo ended >> ')" + (dir_ / "ended").string() + R"('"}]}})");
    // Titles are asked of the session's own model; every other request takes the next scripted reply.
    model_.On("POST", "/chat/completions", [this](const vusk::testing::CapturedRequest& req) -> vusk::testing::Reply {
      if (req.body.find("Generate a very short title") != std::string::npos) return Answer("\"Case Notes\"");
      std::lock_guard lock(mu_);
      if (script_.empty()) return Answer("ok");
      auto next = script_.front();
      script_.pop_front();
      return next;
    });
    port_ = FreePort();
  }
  void TearDown() override { Stop(); }

  void Script(std::vector<vusk::testing::Reply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }

  // Starts the server and waits for its share line.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {VUSK_BINARY, "serve", "--addr", Addr()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin", "LANG=C", "FAKE_KEY=k",
                                    std::string("VUSK_SERVE_TOKEN=") + kSecret};
    int out = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = vusk::testing::SpawnChild({.argv = argv, .env = env, .cwd = (dir_ / cwd_).string(), .in = in, .out = out, .err = err});
    for (int fd : {in, out, err}) close(fd);
    auto t0 = Clock::now();
    int rounds = 0;
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until; ++rounds) {
      if (Stdout().find("  share: ") != std::string::npos && Get("/favicon.ico", false)) return;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "serve did not start (pid " << pid_ << ", status " << status_ << ", rounds " << rounds << ", ms "
           << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << ")\n" << Stdout() << dir_.Read("stderr");
  }
  // SIGTERM; the exit code, or -1 when it did not end within `limit`.
  int Stop(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    kill(pid_, SIGTERM);
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return -1;
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Stdout() const { return fs::exists(dir_ / "stdout") ? dir_.Read("stdout") : ""; }
  std::string Cookie() const { return std::string("vusk_token=") + kSecret; }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    return c;
  }
  httplib::Result Get(const std::string& path, bool auth = true, httplib::Headers extra = {}) {
    if (auth) extra.emplace("Cookie", Cookie());
    return Client().Get(path, extra);
  }
  httplib::Result Post(const std::string& path, const std::string& body, std::string type = "application/json") {
    httplib::Headers h = {{"Cookie", Cookie()}};
    if (type.empty()) {
      httplib::Request req;
      req.method = "POST";
      req.path = path;
      req.headers = h;
      req.body = body;
      return Client().send(req);
    }
    return Client().Post(path, h, body, type);
  }
  vusk::json::Value GetJSON(const std::string& path) {
    auto r = Get(path);
    if (!r || r->status != 200) return nullptr;
    auto v = vusk::json::Parse(r->body);
    return v.ok() ? *v : vusk::json::Value(nullptr);
  }
  bool WaitIdle() {
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
      auto st = GetJSON("/status");
      if (st.is_object() && st["running"] == false) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir dir_;
  std::string cwd_ = "work";  // below dir_, where the server starts
  HttpTestServer model_;
  std::mutex mu_;
  std::deque<vusk::testing::Reply> script_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
};

TEST_F(ServeProgram, TurnApprovalAndTheAccessChecks) {
  Start();
  const std::string out = Stdout();
  EXPECT_NE(out.find("vusk serve — "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  auth: token\n  share: http://" + Addr() + "/?token=" + kSecret + "\n"), std::string::npos);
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

  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
}

// A real browser opens the page through the share address, sends a line with the page's own
// form and shows the answer as it arrives on the event stream.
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

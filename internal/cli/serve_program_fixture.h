// The fixture of the tests of `vusk serve` as the desktop program starts it: a temporary home and
// workspace, a scripted model endpoint on 127.0.0.1, the real binary as a child process, and plain
// HTTP requests to it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;
using vusk::testing::HttpTestServer;
using vusk::testing::TempDir;
using Clock = std::chrono::steady_clock;
using vusk::testing::FreePort;
using vusk::testing::fake::Answer;
using vusk::testing::fake::Round;
using vusk::testing::fake::ToolCall;

constexpr char kSecret[] = "tok-secret-4711";

// The server under test was built with the address sanitizer, whose allocator keeps freed memory
// aside: its resident size says little about what the program itself holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A loopback connection whose reads wait `wait_s` at most; -1 when it cannot connect. A receive
// buffer set before the connection keeps the window that small.
int Connect(int port, int rcvbuf = 0, int wait_s = 30) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{wait_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A raw /events connection read by a task of its own.
class EventReader {
 public:
  EventReader(int port, const std::string& cookie) {
    fd_ = Connect(port, 0, 60);
    if (fd_ < 0) return;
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
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    close(fd_);
  }
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t Count(const std::string& needle) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t at = got_.find(needle); at != std::string::npos; at = got_.find(needle, at + needle.size())) ++n;
    return n;
  }
  bool WaitCount(const std::string& needle, size_t n) {
    for (auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until;) {
      if (Count(needle) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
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
  // The server's standard input for the next Start (default /dev/null); the caller keeps it.
  int stdin_fd_ = -1;

  void Script(std::vector<vusk::testing::Reply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }

  // Starts the server and waits for its share line.
  void Start(std::vector<std::string> extra = {}, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv = {VUSK_BINARY, "serve", "--addr", Addr()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin", "LANG=C", "FAKE_KEY=k",
                                    std::string("VUSK_SERVE_TOKEN=") + kSecret};
    // The session bus the test runs on (a user's desktop): the server's libraries start their
    // threads for it.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    int out = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = stdin_fd_ >= 0 ? fcntl(stdin_fd_, F_DUPFD_CLOEXEC, 0) : open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = vusk::testing::SpawnChild({.argv = argv, .env = env, .cwd = (dir_ / cwd_).string(), .in = in, .out = out, .err = err});
    for (int fd : {in, out, err}) close(fd);
    auto t0 = Clock::now();
    int rounds = 0;
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until; ++rounds) {
      if (port_ == 0) port_ = StartLinePort();
      if (port_ != 0 && Stdout().find("vusk serve — ") != std::string::npos && Get("/favicon.ico", false)) return;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "serve did not start (pid " << pid_ << ", status " << status_ << ", rounds " << rounds << ", ms "
           << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << ")\n" << Stdout() << dir_.Read("stderr");
  }
  // `signal` (none for 0); the exit code, or -1 when it did not end within `limit`.
  int Stop(std::chrono::seconds limit = std::chrono::seconds(30), int signal = SIGTERM) {
    if (pid_ <= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    return vusk::testing::TerminateChild(pid_, limit, &status_, signal);
  }

  // A second server on the same home and folder (another window), its errors in "other-stderr",
  // started on a port of its own; returns once it answers, `window` then a client of it.
  pid_t StartOtherWindow(std::unique_ptr<httplib::Client>& window) {
    const int port = FreePort();
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = open((dir_ / "other-stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = vusk::testing::SpawnChild(
        {.argv = {VUSK_BINARY, "serve", "--addr", "127.0.0.1:" + std::to_string(port)},
         .env = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin", "LANG=C", "FAKE_KEY=k",
                 std::string("VUSK_SERVE_TOKEN=") + kSecret},
         .cwd = (dir_ / cwd_).string(), .in = in, .out = out, .err = err});
    for (int fd : {in, out, err}) close(fd);
    window = std::make_unique<httplib::Client>("127.0.0.1", port);
    window->set_read_timeout(60);
    EXPECT_TRUE(vusk::testing::WaitUntil([&] {
      auto r = window->Get("/status", httplib::Headers{{"Cookie", Cookie()}});
      return r && r->status == 200;
    })) << dir_.Read("other-stderr");
    return pid;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The port of the start line ("vusk serve — M on http://127.0.0.1:P"), 0 until it is printed.
  int StartLinePort() const {
    std::smatch m;
    const std::string out = Stdout();
    return std::regex_search(out, m, std::regex("vusk serve — .* on http://127\\.0\\.0\\.1:([0-9]+)\n")) ? std::stoi(m[1]) : 0;
  }
  // The server's peak resident memory in KiB since the last ResetPeak (VmHWM).
  long PeakKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  void ResetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }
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

}  // namespace

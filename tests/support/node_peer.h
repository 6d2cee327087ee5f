// Test helper: a stand-in platform written as a node script. It reads JSON commands, one a line,
// on its stdin and reports what it sees as JSON events, one a line, on its stdout; its first
// event is {"ev":"listening","port":N}.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "tests/support/spawn.h"

namespace vusk::testing {

class NodePeer {
 public:
  NodePeer() = default;
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;
  ~NodePeer() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
  }

  // Starts `node script args…` with `npm_dir`/node_modules on its module path and waits for its
  // listening event (use under ASSERT_NO_FATAL_FAILURE).
  void Start(const std::string& npm_dir, const std::string& script, const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> argv = {"/usr/bin/node", script};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = SpawnChild({.argv = argv, .env = {"NODE_PATH=" + npm_dir + "/node_modules", "PATH=/usr/bin:/bin"},
                       .in = in[0], .out = out[1], .err = 2});
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] {
      std::string pending;
      char buf[65536];
      for (ssize_t n; (n = read(from_, buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          Result<json::Value> v = json::Parse(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          if (!v.ok()) continue;
          std::lock_guard lock(mu_);
          events_.push_back(*v);
        }
      }
    });
    std::optional<json::Value> listening = WaitFor([](const json::Value& e) { return e["ev"] == "listening"; });
    ASSERT_TRUE(listening);
    port_ = (*listening)["port"].get<int>();
  }

  int Port() const { return port_; }
  void Command(const json::Value& cmd) {
    const std::string line = cmd.dump() + "\n";
    ASSERT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<json::Value> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The first event from `from` on that `match` accepts, waiting up to `limit`.
  std::optional<json::Value> WaitFor(const std::function<bool(const json::Value&)>& match, size_t from = 0,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      std::lock_guard lock(mu_);
      for (size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i])) return events_[i];
      }
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, port_ = 0;
  std::thread reader_;
  std::mutex mu_;  // guards events_
  std::vector<json::Value> events_;
};

}  // namespace vusk::testing

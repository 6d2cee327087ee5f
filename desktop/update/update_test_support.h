// Test fixture for the updater: a private home, a certificate authority and a minisign key made
// for the test, and a release feed over HTTPS on 127.0.0.1 whose handlers each test scripts.
#pragma once

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/update/settings.h"
#include "internal/base/listen_socket.h"
#include "internal/config/test_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop::update {

// A failed command fails the test but returns only from this function: the caller's next line
// still runs.
inline void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// One request as the feed saw it.
struct SeenRequest {
  std::string path;
  std::string range;
};

class UpdateTest : public ::testing::Test {
 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  void SetUp() override {
    // The skip leaves only this function, with no server or thread made and `d_` still empty.
    // `TearDown` copes with that; a derived `SetUp` has to ask `IsSkipped()` itself.
    if (std::system("command -v minisign >/dev/null && command -v openssl >/dev/null") != 0)
      GTEST_SKIP() << "minisign or openssl missing";
    d_ = dir_.path().string();
    // The self-signed certificate is also the authority in `http.caFile`. Its IP name has to match
    // the host in `Origin()`, or the client's TLS check fails.
    Sh("cd " + d_ + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
       "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null");
    // `-W` leaves the keys without a password, so `Sign` never stops at a prompt. The second pair
    // signs validly with a key the settings do not know.
    Sh("cd " + d_ + " && minisign -G -W -p update.pub -s update.key >/dev/null && "
       "minisign -G -W -p other.pub -s other.key >/dev/null");
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    server_->set_keep_alive_max_count(1);  // each answer ends its connection, so stop() need not wait
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        // The lock covers only the log and the lookup. The handler is copied and runs unlocked, so
        // it may sleep, and `Seen()` or `On()` can be called meanwhile without a deadlock.
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, req.get_header_value("Range")});
        auto it = routes_.find(req.path);
        if (it != routes_.end()) handler = it->second;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
        res.set_content("not found", "text/plain");
      }
    });
    server_->set_socket_options(ExclusiveListenSocket);
    // Bound before the thread starts, so the port is known when `Origin()` goes into the settings.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    (void)::vusk::testing::WaitUntil([&] { return server_->is_running(); });

    settings_.version = "v0.11.30";
    settings_.channel = "qa";
    settings_.feedOrigin = Origin();
    settings_.sourceRepository = "https://github.com/Kordwell/vusk";
    settings_.publicKey = dir_.Read("update.pub");
    settings_.platform = "linux-amd64";
    settings_.cacheBaseDir = home_.home() + "/.cache";
    settings_.selfUpdate = true;
    settings_.managed = [] { return false; };
    // A fixed clock keeps results independent of the day the test runs.
    settings_.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); };
    // Notes the wait and returns at once, so retries cost no time and a test can compare the
    // delays. The result keeps the `WaitFn` rule: true when the context ended.
    settings_.wait = [this](const Context& ctx, Millis d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      return ctx.Done();
    };
    settings_.http.caFile = (dir_ / "cert.pem").string();
  }
  void TearDown() override {
    // Stop comes before join, because the thread stays in `listen_after_bind` until then;
    // destroying a joinable thread would end the process.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void On(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(handler);
  }
  void Serve(const std::string& path, std::string body, std::string type = "application/octet-stream") {
    On(path, [body = std::move(body), type](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, type);
    });
  }
  std::vector<SeenRequest> Seen() const {
    // Returns a copy, since server threads may append while the test reads.
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Millis> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Signs `rel` with the named key into `rel`.minisig and returns the signature file.
  std::string Sign(const std::string& rel, const std::string& key = "update") {
    Sh("cd " + d_ + " && minisign -S -s " + key + ".key -m " + rel + " -x " + rel + ".minisig >/dev/null");
    return dir_.Read(rel + ".minisig");
  }

  config::testing_support::TestHome home_;
  vusk::testing::TempDir dir_;
  std::string d_;
  Settings settings_;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards routes_, seen_, waits_
  std::map<std::string, Handler> routes_;
  std::vector<SeenRequest> seen_;
  std::vector<Millis> waits_;
};

}  // namespace vusk::desktop::update

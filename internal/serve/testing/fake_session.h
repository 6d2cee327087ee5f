// A session controller for the HTTP mode's tests: it answers the session path, folder and
// workspace it was given and counts the calls the server makes at start; every other operation
// of the interface does nothing (see gen_fake_session.py).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "fake_session_base.h"

namespace vusk::serve::testing {

class FakeSession : public control::FakeSessionBase {
 public:
  void SetPath(std::string path) {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
  }
  std::string SessionPath() const override {
    std::lock_guard lock(mu_);
    return path_;
  }
  std::string SessionDir() const override { return "/nonexistent/sessions"; }
  std::string WorkspaceRoot() const override { return "/nonexistent/workspace"; }
  void EnableInteractiveApproval() override { ++interactive_approval; }
  // Every start is taken (the server answers a refused one as refused).
  bool SubmitHTTP(const std::string&) override { return true; }
  bool SubmitProtectedHTTP(const std::string&) override { return true; }
  bool RunShell(const std::string&) override { return true; }

  std::atomic<int> interactive_approval{0};

 private:
  mutable std::mutex mu_;
  std::string path_;
};

}  // namespace vusk::serve::testing

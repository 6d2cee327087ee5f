// Test peers of the controller: a sink that can be waited on, and a controller built around a
// real agent driven by the scripted provider, in a temporary home and workspace.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent_test_support.h"
#include "internal/control/controller.h"
#include "internal/i18n/language.h"
#include "tests/support/temp_dir.h"

namespace vusk::control::testpeer {

using agent::testpeer::Call;
using agent::testpeer::Reply;
using agent::testpeer::ScriptedProvider;
using agent::testpeer::Text;

class WaitSink : public event::Sink {
 public:
  void Emit(const event::Event& ev) override {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
    cv_.notify_all();
  }
  std::vector<event::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<event::Event> OfKind(event::Kind k) const {
    std::vector<event::Event> out;
    for (auto& e : Events()) {
      if (e.Kind == k) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (auto& e : OfKind(event::Kind::Notice)) out.push_back(e.Text);
    return out;
  }
  bool HasNotice(const std::string& text) const {
    for (auto& n : Notices()) {
      if (n == text) return true;
    }
    return false;
  }
  // Waits (generously) until `pred` holds over the events.
  bool WaitFor(const std::function<bool(const std::vector<event::Event>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(events_); });
  }
  bool WaitCount(event::Kind k, size_t n) {
    return WaitFor([&](const std::vector<event::Event>& evs) {
      size_t c = 0;
      for (auto& e : evs) c += e.Kind == k ? 1 : 0;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Event> events_;
};

// Waits (generously) until `cond` holds; false when it never did.
inline bool Eventually(const std::function<bool()>& cond) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Blocks the tool call that waits on it until it is opened.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Makes one catalogue current for a test and English again after it.
class LanguageScope {
 public:
  explicit LanguageScope(std::string_view lang) { i18n::DetectLanguage(lang); }
  ~LanguageScope() { i18n::DetectLanguage("en"); }
};

struct Harness {
  testing::TempDir dir;
  std::unique_ptr<testing::EnvOverride> home;
  std::shared_ptr<WaitSink> sink = std::make_shared<WaitSink>();
  std::shared_ptr<ScriptedProvider> provider;
  // When set, the agent talks to this model instead of the scripted provider.
  std::shared_ptr<provider::Provider> model;
  // How the agent reads stored image attachments back; none by default.
  agent::ImageResolver resolve_image;
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<sessionaudit::Log> audit = std::make_shared<sessionaudit::Log>();
  std::shared_ptr<Controller> c;
  std::string workspace;
  std::string session_dir;
  std::string session_path;

  explicit Harness(std::vector<Reply> replies) : provider(std::make_shared<ScriptedProvider>(std::move(replies))) {
    home = std::make_unique<testing::EnvOverride>("HOME", (dir / "home").string());
    std::filesystem::create_directories(dir / "home");
    workspace = (dir / "work").string();
    session_dir = (dir / "sessions").string();
    std::filesystem::create_directories(workspace);
    std::filesystem::create_directories(session_dir);
    session_path = session_dir + "/20260101-000000.000000000-test.jsonl";
  }

  // Builds the agent and the controller; `edit` adjusts the options first.
  void Start(const std::function<void(Options&)>& edit = {}, std::shared_ptr<agent::Gate> gate = nullptr) {
    agent::Options ao;
    ao.Gate = gate;
    ao.ResolveImage = resolve_image;
    std::shared_ptr<provider::Provider> p = model;
    if (!p) p = provider;
    agent = agent::Agent::New(p, registry, std::make_shared<sessionfile::Session>(), ao, sink);
    Options o;
    o.Runner = agent;
    o.Executor = agent;
    o.Sink = sink;
    o.Label = "test";
    o.ModelRef = "scripted";
    o.SessionDir = session_dir;
    o.SessionPath = session_path;
    o.WorkspaceRoot = workspace;
    o.Audit = audit;
    o.Registry = registry;
    if (edit) edit(o);
    c = Controller::New(std::move(o));
  }
};

}  // namespace vusk::control::testpeer

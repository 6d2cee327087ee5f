// What the tests of Build share: a sink that keeps every event, and the options of a build for
// the workspace and session folders of a temporary directory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <vector>

#include "internal/boot/assembly.h"
#include "tests/support/temp_dir.h"

namespace vusk::boot::buildtest {

class CollectSink : public event::Sink {
 public:
  void Emit(const event::Event& ev) override {
    {
      std::lock_guard lock(mu);
      events.push_back(ev);
    }
    arrived.notify_all();
  }
  // The events of `kind` once there is one (none after 30 s).
  std::vector<event::Event> WaitFor(event::Kind kind) {
    std::unique_lock lock(mu);
    arrived.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& ev : events) {
        if (ev.Kind == kind) return true;
      }
      return false;
    });
    lock.unlock();
    return Of(kind);
  }
  std::vector<event::Event> Of(event::Kind kind) {
    std::lock_guard lock(mu);
    std::vector<event::Event> out;
    for (const auto& ev : events) {
      if (ev.Kind == kind) out.push_back(ev);
    }
    return out;
  }
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<event::Event> events;
};

// The workspace <dir>/work, sessions in <dir>/sessions, events to `sink`, warnings to `warn`.
inline Options BuildOptions(const vusk::testing::TempDir& dir, event::SinkPtr sink, std::ostream* warn) {
  Options o;
  o.WorkspaceRoot = (dir / "work").string();
  o.SessionDir = (dir / "sessions").string();
  o.Sink = std::move(sink);
  o.Stderr = warn;
  return o;
}

}  // namespace vusk::boot::buildtest

// The receiver of a tab's in-process controller events. Each event leaves for the page as
// `agent:event` (its wire form with the tab's id) through the App's ordered queue, bound to the
// signed-in account and its sign-in generation, so an event produced before a sign-in change is
// never shown to the next account. On the way it keeps the tab's telemetry and its sidecar, feeds
// the usage metrics, sets the tab's activity status and, after each finished turn, wakes the
// tab's autosave.
//
//   tab->sink = std::make_shared<TabEventSink>(tab->ID, &registry);
//   tab->sink->setContext(ctx);                 // before the controller is built
//   options.Sink = tab->sink;
//
// A sink without registry only forwards events through its own queue (no account binding).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "desktop/account/runtime_events.h"
#include "internal/base/context.h"
#include "internal/event/event.h"

namespace vusk::desktop {

class TabRegistry;

// Shared by a registry and its sinks: once closed, a controller still running (a runtime set
// apart at shutdown) reaches the registry no more. Emits in flight finish before close returns.
struct TabSinkGate {
  std::shared_mutex mu;
  bool open = true;  // under mu
  void close() {
    std::unique_lock lock(mu);
    open = false;
  }
};

class TabEventSink : public event::Sink {
 public:
  TabEventSink(std::string tab_id, TabRegistry* registry);
  TabEventSink(std::string tab_id, RuntimeEventQueue::Emitter own);

  // Called one event at a time and in order (the assembly serialises the controller's sink).
  void Emit(const event::Event& ev) override;

  void setContext(Context ctx);
  // Events reach nobody from here on; the own queue forgets what waits in it.
  void clearContext();
  std::optional<Context> context() const;
  // A runtime moving to another tab, or set apart: later events carry `tab_id`.
  void retarget(std::string tab_id, std::optional<Context> ctx);
  std::string tabID() const;

  void emitRuntimeEvent(const std::string& name, json::Value args);

 private:
  void recordReadTelemetry(const std::string& tab_id, const event::Event& ev);

  TabRegistry* registry_;
  std::shared_ptr<TabSinkGate> gate_;  // the registry's; none without registry
  mutable std::shared_mutex mu_;  // guards tab_id_ and ctx_
  std::string tab_id_;
  std::optional<Context> ctx_;
  std::unique_ptr<RuntimeEventQueue> own_;  // only without registry
};

}  // namespace vusk::desktop

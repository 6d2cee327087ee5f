#include "desktop/serve/serve_hook.h"

#include <thread>

#include "desktop/serve/tab_serve_proc.h"
#include "desktop/tabs/tab_telemetry.h"
#include "internal/eventwire/wire.h"
#include "internal/base/log.h"

namespace vusk::desktop {

namespace {

constexpr std::chrono::seconds kBridgeReconnectPause{2};
// The child pings every 15 s; a stream silent for much longer is a stalled child.
constexpr std::chrono::seconds kBridgeIdle{60};

// The text as a JSON string the page can take: a child's broken bytes become U+FFFD instead of
// failing the event's encoding later.
json::Value TextValue(const std::string& text) {
  auto v = json::Parse(json::QuoteString(text, false));
  return v.ok() && v->is_string() ? *v : json::Value("");
}

}  // namespace

std::optional<event::Event> eventFromWire(const json::Value& wire) {
  const std::string kind = wire.value("kind", "");
  for (int k = 0; k < event::kKindCount; ++k) {
    if (eventwire::KindName(static_cast<event::Kind>(k)) != kind) continue;
    event::Event ev{.Kind = static_cast<event::Kind>(k)};
    if (auto t = wire.find("text"); t != wire.end() && t->is_string()) ev.Text = t->get<std::string>();
    if (auto e = wire.find("err"); e != wire.end() && e->is_string() && !e->get<std::string>().empty()) {
      ev.Err = Error::New(e->get<std::string>());
    }
    return ev;
  }
  return std::nullopt;
}

std::optional<BridgedEvent> bridgeEventFromLine(const std::string& line, const std::string& tab_id,
                                                std::string& last_session) {
  if (line.size() < 6 || line.compare(0, 6, "data: ") != 0) return std::nullopt;
  const std::string rest = line.substr(6);
  auto parsed = json::Parse(rest);
  if (!parsed.ok() || !parsed->is_object()) return BridgedEvent{TextValue(rest), ""};
  BridgedEvent out{std::move(*parsed), ""};
  out.payload["tabId"] = tab_id;
  if (auto it = out.payload.find("session"); it != out.payload.end() && it->is_string()) {
    const std::string session = it->get<std::string>();
    if (!session.empty() && session != last_session) {
      out.session = session;
      last_session = session;
    }
  }
  return out;
}

// The page's record of the tab and the project tree's activity follow the child's turn as the
// in-process controller's events would make them. `last_status` is the status this stream set
// last: a delta of the same status changes nothing and takes no lock.
void TabServe::noteChildTurn(const TabPtr& tab, const json::Value& wire, std::optional<std::string>& last_status) {
  std::optional<event::Event> ev = eventFromWire(wire);
  if (!ev) return;
  if (ev->Kind == event::Kind::TurnStarted || ev->Kind == event::Kind::TurnDone) {
    std::unique_lock lock(tabs_.mu);
    tab->serveTurnRunning = ev->Kind == event::Kind::TurnStarted;
  }
  auto [status, applies] = topicActivityStatusFromEvent(*ev);
  if (!applies || (last_status == status && !isBackgroundJobLifecycleNotice(*ev))) return;
  last_status = status;
  if (tabs_.setTabActivityStatus(tab->ID, status) || isBackgroundJobLifecycleNotice(*ev)) {
    account_.emitProjectTreeChanged();
  }
}

void TabServe::startBridge(const std::string& tab_id, const TabServeProcPtr& p) {
  TabServeProc* raw = p.get();
  p->bridge = std::thread([this, tab_id, raw] { runBridge(tab_id, raw); });
}

void TabServe::runBridge(const std::string& tab_id, TabServeProc* p) {
  std::string last_session;
  while (!p->bridgeCancelled && !ctx_.Done()) {
    auto stream = std::make_shared<LoopbackLineStream>(p->addr, p->token);
    {
      std::lock_guard lock(p->streamMu);
      if (p->bridgeCancelled) return;
      p->stream = stream;
    }
    // The tab and its ownership are checked once for the stream (for a case, that reads the
    // projects file); each event then only checks that the same account is still signed in.
    TabPtr tab;
    std::optional<std::string> last_status;
    (void)stream->run("/events", [&](const std::string& line) {
      auto ev = bridgeEventFromLine(line, tab_id, last_session);
      if (!ev) return;
      if (!tab) tab = tabs_.tabByID(tab_id);
      if (!tab) return;  // not the signed-in account's tab (any more)
      auto snap = account_.session.authenticatedAccountStorageSnapshot();
      if (!snap.ok() || snap->key != tab->AccountKey) return;
      if (!ev->session.empty()) rememberServeSessionPath(tab_id, ev->session);
      if (ev->payload.is_object()) {
        noteChildTurn(tab, ev->payload, last_status);
        ev->payload["seq"] = answers_.Note(tab_id, ev->payload);
      }
      const bool turn_done = ev->payload.is_object() && ev->payload.value("kind", "") == "turn_done";
      account_.emitAuthenticatedRuntimeEvent(snap->key, snap->generation, "agent:event", std::move(ev->payload));
      if (turn_done) retireIfStale(tab);
    }, kBridgeMaxLine, kBridgeIdle);
    {
      std::lock_guard lock(p->streamMu);
      p->stream.reset();
    }
    // Until the child is stopped or replaced the bridge keeps trying, every two seconds.
    for (auto until = std::chrono::steady_clock::now() + kBridgeReconnectPause;
         std::chrono::steady_clock::now() < until && !p->bridgeCancelled;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// A child that ended although nobody stopped it (a crash, an out-of-memory kill) leaves no
// turn_done: its tab's turn ends here, with a notice, so the page drops its stop button.
void TabServe::childExited(const std::string& tab_id) {
  log::Warn("desktop", "vusk: tab serve process exited unexpectedly", {{"tab", tab_id}});
  TabPtr tab = tabs_.tabByID(tab_id);
  if (!tab) return;
  bool was_running = false;
  {
    std::unique_lock lock(tabs_.mu);
    was_running = std::exchange(tab->serveTurnRunning, false);
  }
  answers_.End(tab_id);
  if (tabs_.setTabActivityStatus(tab->ID, was_running ? std::string(kActivityError) : "")) {
    account_.emitProjectTreeChanged();
  }
  if (!was_running) return;
  auto snap = account_.session.authenticatedAccountStorageSnapshot();
  if (!snap.ok() || snap->key != tab->AccountKey) return;
  account_.emitAuthenticatedRuntimeEvent(
      snap->key, snap->generation, "agent:event",
      {{"kind", "turn_done"}, {"err", std::string(kChildExitedUnexpectedly)}, {"tabId", tab_id}});
}

}  // namespace vusk::desktop

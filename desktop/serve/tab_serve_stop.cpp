// The end of the tabs' children: asked to save (SIGTERM), given the grace time, then killed with
// whatever they started; a closed tab's child ends so in the background.
#include <algorithm>

#include "desktop/serve/tab_serve_proc.h"
#include "desktop/sessions/sessions.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"

namespace vusk::desktop {

using Clock = std::chrono::steady_clock;

void TabServe::killProc(const TabServeProcPtr& p) {
  if (!p) return;
  p->stopping = true;
  p->cancelBridge();
  proc::KillTree(p->cmd.get());
  if (!p->waitExited(kTabServeKillWait)) {
    log::Warn("desktop", "vusk: timed out waiting for tab serve process to exit");
    return;
  }
  p->join();
}

void TabServe::askToEnd(const TabServeProcPtr& p) {
  p->stopping = true;
  p->cancelBridge();
  proc::Terminate(p->cmd.get());
}

void TabServe::awaitEnd(const TabServeProcPtr& p, Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (p->waitExited(std::max(left, std::chrono::milliseconds(0)))) {
    // Killed too: a tool process the child left in its group must not outlive it.
    proc::KillTree(p->cmd.get());
    p->join();
    return;
  }
  killProc(p);
}

void TabServe::stopProc(const TabServeProcPtr& p) {
  if (!p) return;
  askToEnd(p);
  awaitEnd(p, Clock::now() + options_.stopGrace);
}

TabServeProcPtr TabServe::takeProc(const std::string& tab_id) {
  std::lock_guard lock(procsMu_);
  stale_.erase(tab_id);  // the next child starts on the saved settings
  auto it = procs_.find(tab_id);
  if (it == procs_.end()) return nullptr;
  TabServeProcPtr p = std::move(it->second);
  procs_.erase(it);
  return p;
}

void TabServe::stop(const std::string& tab_id) {
  std::unique_lock lock(runtimeMu_);
  stopUnlocked(std::string(TrimSpace(tab_id)));
}

void TabServe::stopUnlocked(const std::string& tab_id) {
  TabServeProcPtr p = takeProc(tab_id);
  if (!p) return;
  stopProc(p);
  markTurnEnded(tab_id);
}

void TabServe::retire(const TabPtr& tab) {
  if (!tab) return;
  std::string session;
  {
    std::shared_lock lock(tabs_.mu);
    session = canonicalTabSessionPath(tab->ServeSessionPath);
  }
  TabServeProcPtr p;
  Clock::time_point until;
  {
    // Exclusive only for the signal: no request is under way to the child when it is asked.
    std::unique_lock lock(runtimeMu_);
    p = takeProc(tab->ID);
    if (!p) return;
    askToEnd(p);
    until = Clock::now() + options_.stopGrace;
  }
  markTurnEnded(tab->ID);
  std::lock_guard lock(retiringMu_);
  reapRetiredLocked();
  auto ending = std::make_shared<Retiring>();
  ending->proc = p;
  ending->sessionPath = session;
  ending->task = std::thread([this, ending, until] {
    awaitEnd(ending->proc, until);
    // Its keeper is reaped now (the Command's end), not at the next close or the program's end.
    ending->proc.reset();
    {
      std::lock_guard done(retiringMu_);
      ending->done = true;
    }
    retiredCv_.notify_all();
  });
  retiring_.push_back(std::move(ending));
}

void TabServe::reapRetiredLocked() {
  std::erase_if(retiring_, [](const std::shared_ptr<Retiring>& r) {
    if (!r->done) return false;
    r->task.join();
    return true;
  });
}

void TabServe::awaitRetired(const std::string& session_path) {
  const std::string session = canonicalTabSessionPath(session_path);
  if (session.empty()) return;
  // Until its task is over: then what it started is gone too, with its hold on the file. Its
  // grace, then the kill's own wait, at most.
  std::unique_lock lock(retiringMu_);
  retiredCv_.wait_for(lock, options_.stopGrace + kTabServeKillWait, [&] {
    return std::none_of(retiring_.begin(), retiring_.end(),
                        [&](const auto& r) { return !r->done && r->sessionPath == session; });
  });
}

void TabServe::joinRetired() {
  std::vector<std::shared_ptr<Retiring>> all;
  {
    std::lock_guard lock(retiringMu_);
    all.swap(retiring_);
  }
  for (const auto& r : all) r->task.join();
}

void TabServe::markTurnEnded(const std::string& tab_id) {
  {
    std::unique_lock lock(tabs_.mu);
    if (auto it = tabs_.tabs.find(tab_id); it != tabs_.tabs.end()) it->second->serveTurnRunning = false;
  }
  answers_.End(tab_id);
  // Nothing thinks in a stopped child: the tree must not say so for ever.
  if (tabs_.setTabActivityStatus(tab_id, "")) account_.emitProjectTreeChanged();
}

void TabServe::stopAll() {
  std::unique_lock lock(runtimeMu_);
  std::map<std::string, TabServeProcPtr> all;
  {
    std::lock_guard guard(procsMu_);
    all.swap(procs_);
  }
  // Every child is asked first, so they save at the same time.
  for (auto& [id, p] : all) askToEnd(p);
  const auto until = Clock::now() + options_.stopGrace;
  for (auto& [id, p] : all) {
    markTurnEnded(id);
    awaitEnd(p, until);
  }
  // Closed tabs' children end within their own grace, already counting.
  joinRetired();
}

}  // namespace vusk::desktop

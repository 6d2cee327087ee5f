// The tabs' children and every redacted case of the computer: handed over at a child's start,
// looked at again before each turn, and pushed to every running child (mid-turn too) when a case
// is turned on, changed or added, by the program or by hand.
#include "desktop/serve/tab_serve_proc.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

Status TabServe::handRedactedCases(const std::string& tab_id, TabServeProc& p, const RedactedCasesSnapshot& now) {
  std::string own;
  if (TabPtr tab = tabs_.tabByID(tab_id)) {
    std::shared_lock lock(tabs_.mu);
    if (TrimSpace(tab->Scope) == "project") own = std::string(TrimSpace(tab->WorkspaceRoot));
  }
  std::lock_guard handing(p.casesMu);
  {
    std::lock_guard lock(p.guardMu);
    if (now.seq < p.casesSeq) return Ok();  // a later snapshot is there already
  }
  auto r = loopbackRequest({.addr = p.addr, .token = p.token, .method = "POST", .path = std::string(outbound::kRedactedCasesRoute),
                            .body = wireJSON(redactedCasesFor(now, own)), .timeout = kRedactedCasesHandTimeout});
  if (!r.ok() || r->status < 200 || r->status > 299) {
    log::Warn("desktop", "redacted cases not taken", {{"tab", tab_id}, {"err", r.ok() ? r->body : r.error().Text()}});
    return Error::New(std::string(kRedactedCasesUnavailable));
  }
  std::lock_guard lock(p.guardMu);
  p.casesKey = now.key;
  p.casesSeq = now.seq;
  return Ok();
}

Status TabServe::ensureRedactedCasesCurrent(const std::string& tab_id, TabServeProc& p) {
  const auto now = registers_.refresh();
  {
    std::lock_guard lock(p.guardMu);
    if (p.casesKey == now->key) return Ok();
  }
  return handRedactedCases(tab_id, p, *now);
}

void TabServe::refreshRedactedCases() {
  const auto now = registers_.refresh();
  installRedactedCases(*now);
  std::shared_lock lock(runtimeMu_);
  std::vector<std::pair<std::string, TabServeProcPtr>> running;
  {
    std::lock_guard procs(procsMu_);
    for (const auto& [id, p] : procs_) {
      if (!p->exited) running.emplace_back(id, p);
    }
  }
  for (const auto& [id, p] : running) {
    bool current;
    {
      std::lock_guard guard(p->guardMu);
      current = p->casesKey == now->key;
    }
    if (!current) (void)handRedactedCases(id, *p, *now);
  }
}

void TabServe::watchRedactedCases(std::stop_token stop) {
  while (!stop.stop_requested()) {
    refreshRedactedCases();
    std::unique_lock lock(watchMu_);
    watchCv_.wait_for(lock, stop, options_.redactedCasesPoll, [] { return false; });
  }
}

}  // namespace vusk::desktop

// The reminder scan engine.
#include "desktop/schedule/legal_schedule_engine.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <vector>

#include "desktop/account/projects_registry.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

// An alert picked for announcement, held back until the whole scan has passed its ownership
// checks. It carries its own copy of the access, so ownership can be checked once more right
// before notify. The key is root, NUL, alert id, the same form that seen holds.
struct pendingNotification {
  ownedProjectAccess access;
  std::string key;
  LegalScheduleDueNotification notification;
};

// The NUL keeps the two parts apart: key "a1" with generation 2 and key "a" with generation 12
// would otherwise both give "a12".
std::string Scope(const AccountStorageSnapshot& s) { return s.key + std::string(1, '\0') + std::to_string(s.generation); }

bool SameSignIn(const AuthSession& session, const AccountStorageSnapshot& want) {
  auto now = session.authenticatedAccountStorageSnapshot();
  return now.ok() && now->key == want.key && now->generation == want.generation;
}

// The case's schedule file as it stands, not through a link.
bool ScheduleFilePresent(const std::string& root) {
  // lstat looks at the last path component itself, so a symbolic link with the file's name counts
  // as absent. Testing first also keeps a scan from calling openLegalWorkflow, which makes
  // folders, for a case that has no schedule yet.
  struct stat st {};
  const std::string path = root + "/案件材料/领域数据/" + kLegalWorkflowFile;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Label(const desktopProject& entry, const std::string& root) {
  const std::string title(TrimSpace(entry.title));
  if (!title.empty()) return title;
  return std::filesystem::path(root).filename().string();
}

}  // namespace

json::Value legalScheduleDueNotificationJSON(const LegalScheduleDueNotification& n) {
  return {{"workspaceRoot", n.WorkspaceRoot}, {"projectLabel", n.ProjectLabel}, {"alert", legalDeadlineAlertJSON(n.Alert)}};
}

void legalScheduleEngine::Start() {
  std::lock_guard lock(run_mu_);
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

// The task is moved out under run_mu_ but joined after the lock is released, because loop needs
// that mutex to wake and leave. A second call finds nothing joinable and returns, and Start may
// begin a new task later. Calling this from notify on the background task would make the thread
// join itself.
void legalScheduleEngine::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(run_mu_);
    task = std::move(task_);
  }
  if (!task.joinable()) return;
  task.request_stop();
  wake_.notify_all();
  task.join();
}

void legalScheduleEngine::loop(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + options_.every;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(run_mu_);
      // The predicate is constantly false, so a spurious wakeup goes back to waiting; only the
      // deadline or a stop request ends the wait.
      wake_.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) return;
    }
    scan();
    // A scan longer than the interval is followed at once by one more, never by a backlog.
    next = std::max(next + options_.every, std::chrono::steady_clock::now());
  }
}

void legalScheduleEngine::clearSeen() {
  std::lock_guard lock(mu);
  seen.clear();
  // An empty scope equals no signed-in one, since Scope puts a NUL in each. A clear that lands in
  // the middle of a scan therefore makes the scan's last comparison fail, and the cleared set is
  // not refilled.
  seenScope.clear();
}

void legalScheduleEngine::scan() {
  if (!options_.session) return;
  std::lock_guard whole(scanMu);
  const AuthSession& session = *options_.session;
  auto signin = session.authenticatedAccountStorageSnapshot();
  if (!signin.ok()) return clearSeen();
  const std::string scope = Scope(*signin);
  {
    std::lock_guard lock(mu);
    if (seenScope != scope) {
      seen.clear();
      seenScope = scope;
    }
  }
  // One strict read of the registry serves every case's ownership check; a fresh one the checks
  // before announcing (reading it once per case would make a scan quadratic in the cases).
  CaseRootResolver resolver;
  auto registry = loadProjectsFileStrict(&resolver);
  if (!registry.ok()) return;
  const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  std::set<std::string> due;
  std::vector<pendingNotification> pending;
  std::vector<ownedProjectAccess> scanned;
  for (const desktopProject& entry : registry->projects) {
    if (entry.hidden || entry.ownerAccountKey != signin->key) continue;
    auto access = ownedProjectAccessIn(entry.root, *signin, *registry, resolver);
    if (!access.ok()) continue;
    if (access->AccountKey != signin->key || access->AuthGeneration != signin->generation ||
        entry.caseId != access->CaseID) {
      continue;
    }
    if (!ScheduleFilePresent(access->Root)) continue;
    auto store = openLegalWorkflow(access->Root);
    if (!store.ok()) continue;
    auto view = readLegalScheduleSnapshot(*store, now);
    if (!view.ok()) continue;
    if (!revalidateOwnedProjectIn(*access, *signin, *registry, resolver).ok()) return clearSeen();
    const std::string label = Label(entry, access->Root);
    // One announcement per deadline: the reminder that fired last.
    std::map<std::string, const LegalDeadlineAlert*> latest;
    for (const LegalDeadlineAlert& a : view->Alerts) {
      // Each active alert goes into due, also those not announced. With reminders of 60 and 1440
      // minutes both fired, only the 60 one is announced, yet the 1440 one is remembered and stays
      // quiet later.
      due.insert(access->Root + std::string(1, '\0') + a.id);
      auto [it, fresh] = latest.emplace(a.deadlineId, &a);
      // Comparing text orders by time as long as the values share one UTC form, such as
      // 2027-01-01T00:00:00Z.
      if (!fresh && a.triggerAt > it->second->triggerAt) it->second = &a;
    }
    for (const auto& [deadline, alert] : latest) {
      pending.push_back({*access, access->Root + std::string(1, '\0') + alert->id,
                         {access->Root, label, *alert}});
    }
    scanned.push_back(*access);
  }
  if (!SameSignIn(session, *signin)) return clearSeen();
  CaseRootResolver fresh_resolver;
  auto fresh = loadProjectsFileStrict(&fresh_resolver);
  if (!fresh.ok()) return clearSeen();
  for (const ownedProjectAccess& access : scanned) {
    if (!revalidateOwnedProjectIn(access, *signin, *fresh, fresh_resolver).ok()) return clearSeen();
  }
  {
    std::lock_guard lock(mu);
    std::erase_if(pending, [this](const pendingNotification& p) { return seen.count(p.key) > 0; });
  }
  // notify runs without mu but with scanMu held, so a callback may call clearSeen but must not
  // call scan.
  for (const pendingNotification& p : pending) {
    if (!SameSignIn(session, *signin) || !revalidateOwnedProjectIn(p.access, *signin, *fresh, fresh_resolver).ok()) {
      return clearSeen();
    }
    if (options_.notify) options_.notify(p.access, p.notification);
  }
  if (!SameSignIn(session, *signin)) return clearSeen();
  std::lock_guard lock(mu);
  // The set is replaced, not merged, so keys of alerts that are no longer active drop out and the
  // set cannot grow without end.
  if (seenScope == scope) seen = std::move(due);
}

}  // namespace vusk::desktop

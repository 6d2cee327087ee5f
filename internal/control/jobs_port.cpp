// The job manager behind the controller's SessionJobs port. A teardown kills the session's
// running jobs and waits for each through the manager's own wait, which returns once the job's
// task has ended.
#include <mutex>
#include <set>

#include "internal/base/strings.h"
#include "internal/control/ports.h"

namespace vusk::control {
namespace {

// Blank session ids are answered here and do not reach the manager. The manager keeps the jobs;
// this class adds the set of sessions being torn down, guarded by mu_.
class ManagerJobs : public SessionJobs {
 public:
  explicit ManagerJobs(std::shared_ptr<jobs::Manager> m) : m_(std::move(m)) {}

  std::vector<jobs::View> RunningForSession(const std::string& id) override {
    if (Blank(id)) return {};
    return m_->RunningForSession(id);
  }
  bool HasUnfinishedForSession(const std::string& id) override {
    return !Blank(id) && m_->HasUnfinishedForSession(id);
  }
  std::string DrainCompletedNoteForSession(const std::string& id) override {
    if (Blank(id)) return {};
    return m_->DrainCompletedNoteForSession(id);
  }
  void SetActiveSessionPath(const std::string& id, const std::string& /*path*/) override {
    if (!Blank(id)) m_->SetActiveSession(id);
  }
  // The session is marked before its jobs are killed, so IsDestroying already answers true while
  // they are ending. The mark stays until FinishDestroySession.
  SessionTeardown BeginDestroySession(const std::string& id) override {
    SessionTeardown t{.SessionID = id};
    if (Blank(id)) return t;
    {
      std::lock_guard lock(mu_);
      destroying_.insert(id);
    }
    for (const jobs::View& v : m_->RunningForSession(id)) {
      m_->KillForSession(id, v.ID);
      // The waiter holds the manager weakly: a teardown kept around does not keep the manager
      // alive, and it returns at once if the manager is gone.
      std::weak_ptr<jobs::Manager> weak = m_;
      t.WaitEach.push_back([weak, id, job = v.ID] {
        if (auto m = weak.lock()) (void)m->WaitForSession(Context::Background(), id, {job}, 0);
      });
    }
    return t;
  }
  // Waits once for the whole session, bounded by the grace, then asks the manager whether
  // something is still unfinished. A teardown that killed nothing returns at once.
  jobs::TeardownResult WaitTeardown(const SessionTeardown& t, std::chrono::milliseconds grace) override {
    jobs::TeardownResult out;
    if (t.WaitEach.empty()) return out;
    auto [limit, stop] = Context::WithTimeout(Context::Background(), grace);
    // Listed before the wait, so the result can name the jobs with their kind and label.
    std::vector<jobs::View> before = m_->RunningForSession(t.SessionID);
    (void)m_->WaitForSession(limit, t.SessionID, {}, 0);
    stop();
    if (m_->HasUnfinishedForSession(t.SessionID)) {
      for (const jobs::View& v : before) out.TimedOut.push_back({v.ID, v.Kind, v.Label, grace});
      // Unfinished work that was not in the list is reported under the session id, so the result
      // still shows a timeout.
      if (out.TimedOut.empty()) out.TimedOut.push_back({t.SessionID, "", "", grace});
    }
    return out;
  }
  bool IsDestroying(const std::string& id) override {
    std::lock_guard lock(mu_);
    return destroying_.count(id) > 0;
  }
  void FinishDestroySession(const std::string& id) override {
    std::lock_guard lock(mu_);
    destroying_.erase(id);
  }
  std::chrono::milliseconds TeardownGrace() const override { return m_->TeardownGrace(); }
  void CloseAsync() override { m_->CloseAsync(); }
  void CloseWithGrace(std::chrono::milliseconds grace) override { (void)m_->CloseWithGrace(grace); }

 private:
  static bool Blank(const std::string& id) { return TrimSpace(id).empty(); }

  std::shared_ptr<jobs::Manager> m_;
  std::mutex mu_;
  std::set<std::string> destroying_;
};

}  // namespace

// No manager gives a null port, which the controller tests before using it.
std::shared_ptr<SessionJobs> JobsOf(std::shared_ptr<jobs::Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerJobs>(std::move(manager));
}

}  // namespace vusk::control

// The reminder scan: while the program runs, once a minute, every owned case of the signed-in
// account that has a schedule file is read and each newly fired reminder is announced once as
// "legal-schedule:due" (one per deadline per scan: the one that fired last). What was announced
// is remembered per account and sign-in, so a reminder that stays due is not announced again;
// a sign-in change, or any scan cut short, forgets it.
//
//   legalScheduleEngine engine({.session = &session, .now = clock, .notify = emit});
//   engine.Start();   // first scan one interval later
//   engine.Stop();    // waits for a scan in progress
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "desktop/account/auth_session.h"
#include "desktop/account/project_access.h"
#include "desktop/schedule/legal_schedule_app.h"

namespace vusk::desktop {

inline constexpr char kLegalScheduleDueEvent[] = "legal-schedule:due";

struct LegalScheduleDueNotification {
  std::string WorkspaceRoot, ProjectLabel;
  LegalDeadlineAlert Alert;
};
json::Value legalScheduleDueNotificationJSON(const LegalScheduleDueNotification& n);

class legalScheduleEngine {
 public:
  using Notify = std::function<void(const ownedProjectAccess&, const LegalScheduleDueNotification&)>;
  struct Options {
    const AuthSession* session = nullptr;
    LegalClock now;  // unset: the system clock
    Notify notify;
    std::chrono::milliseconds every{60000};
  };
  explicit legalScheduleEngine(Options options) : options_(std::move(options)) {}
  ~legalScheduleEngine() { Stop(); }

  void Start();
  // Ends the background task and waits for it (and a scan in progress).
  void Stop();
  // One pass; the background task calls it every interval.
  void scan();
  void clearSeen();

 private:
  void loop(std::stop_token stop);

  Options options_;
  std::mutex scanMu;  // held for a whole scan
  std::mutex mu;      // guards seen and seenScope
  std::set<std::string> seen;
  std::string seenScope;
  std::mutex run_mu_;  // guards stopping_ and the task's start and stop
  std::condition_variable_any wake_;
  std::jthread task_;
};

}  // namespace vusk::desktop

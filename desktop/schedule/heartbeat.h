// Recurring prompt tasks: a fixed prompt sent to the agent again and again, after a period
// ("30m") or on a calendar ("24h|daily@09:00", "336h|biweekly:mon@09:00", "720h|monthly:31@09:00",
// "8760h|yearly:2-29@09:00"), each into a topic of its own made at its first run. Tasks belong to
// the signed-in account: its file lies in a private folder of that account below the support
// folder, and the engine sees and runs only that account's tasks. A task never runs twice at
// once (a tick and "run now" share a running mark).
//
//   HeartbeatEngine engine({.supportDir = dir, .accountKey = key_fn, .host = &host});
//   engine.Start();                 // a tick every 30 s runs the due, enabled tasks
//   engine.TriggerNow("abc123");    // runs one task now, enabled or not
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/bridge.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr char kHeartbeatTasksFile[] = "heartbeat-tasks.json";
// A task's conversation is titled with this before the task's name.
inline constexpr char kHeartbeatTopicTitlePrefix[] = "定时任务：";

struct HeartbeatTask {
  std::string ID, Title, Prompt, Interval;
  bool Enabled = false;
  std::string Scope, WorkspaceRoot, TopicID;
  int64_t LastRunAt = 0, CreatedAt = 0;  // Unix milliseconds, 0: never or unknown
  bool operator==(const HeartbeatTask&) const = default;
};
json::Value heartbeatTaskJSON(const HeartbeatTask& t);
Result<HeartbeatTask> decodeHeartbeatTask(const json::Value& v);

// ---- Schedules and due times, in the computer's local zone.
struct heartbeatSchedule {
  std::string kind;
  std::vector<int> weekdays;  // 0 Sunday … 6 Saturday
  int month = 1, day = 1, hour = 9, minute = 0;
};
using HeartbeatTime = std::chrono::system_clock::time_point;
// The period before the first "|": zero for none; an error when it does not read.
Result<std::chrono::nanoseconds> parseInterval(std::string_view interval);
std::optional<heartbeatSchedule> parseHeartbeatSchedule(std::string_view interval);
// The latest calendar occurrence at or before `now`.
std::optional<HeartbeatTime> previousHeartbeatScheduleAt(HeartbeatTime now, const HeartbeatTask& task);
bool heartbeatTaskDueAt(HeartbeatTime now, const HeartbeatTask& task);

// What a run needs of the program: topics, tabs and the tab's turn.
class HeartbeatHost {
 public:
  virtual ~HeartbeatHost() = default;
  virtual Result<std::string> CreateTopic(const std::string& scope, const std::string& root,
                                          const std::string& title) = 0;
  // The topic's tab, opened without activating it; its id.
  virtual Result<std::string> OpenTab(const std::string& scope, const std::string& root,
                                      const std::string& topic_id) = 0;
  virtual bool ControllerReady(const std::string& tab_id) = 0;
  // The prompt as a user turn of the tab; false when the tab refused it.
  virtual bool SubmitUserTurn(const std::string& tab_id, const std::string& prompt) = 0;
};

class HeartbeatEngine {
 public:
  struct Options {
    std::string supportDir;  // empty: "."
    // The signed-in account's storage key; an error when nobody is signed in.
    std::function<Result<std::string>()> accountKey;
    HeartbeatHost* host = nullptr;
    std::function<HeartbeatTime()> now;  // unset: the system clock
    std::chrono::milliseconds every{30000};
    std::chrono::milliseconds controllerPoll{250};
    int controllerLooks = 40;
  };
  explicit HeartbeatEngine(Options options) : options_(std::move(options)) {}
  ~HeartbeatEngine() { Stop(); }

  void Start();
  // Ends the background task; a tick in progress finishes on its own and is waited for.
  void Stop();
  void tick();

  // The signed-in account's tasks (none when nobody is signed in).
  std::vector<HeartbeatTask> ListTasks();
  std::vector<HeartbeatTask> ReloadTasks();
  Status ReplaceTasks(std::vector<HeartbeatTask> tasks);
  void TriggerNow(const std::string& id);

 private:
  // An account and its task file, read together from one look at the sign-in; a run keeps the
  // one it started with.
  struct Account {
    std::string key, path;  // both empty: nobody signed in
  };
  Account signedInAccount();
  // Reloads when the signed-in account is not the one whose tasks are in memory; mu_ held.
  void syncAccountLocked();
  std::vector<HeartbeatTask> loadTasks(const std::string& path);
  Status saveTasks(const std::string& path, const std::vector<HeartbeatTask>& tasks);
  // Runs the task unless it is running already; nothing when it was skipped.
  std::optional<HeartbeatTask> runOnce(const Account& account, const HeartbeatTask& task);
  HeartbeatTask executeTask(const Account& account, HeartbeatTask task);
  bool stillSignedIn(const Account& account);
  // Merges a run's results and saves them to the run's own file, only while its account is
  // still the signed-in one; otherwise they are dropped.
  void mergeRunUpdates(const Account& account, const std::vector<HeartbeatTask>& results);
  HeartbeatTime now() const;
  void loop(std::stop_token stop);

  Options options_;
  std::mutex mu_;  // guards tasks_, account_, running_
  std::vector<HeartbeatTask> tasks_;
  Account account_;              // whose tasks are in tasks_
  std::set<std::string> running_;  // ids of the tasks being run now
  std::mutex run_mu_;  // guards task_
  std::condition_variable_any wake_;
  std::jthread task_;
};

// HeartbeatListTasks, HeartbeatReloadTasks, HeartbeatSaveTasks, HeartbeatTriggerNow and
// HeartbeatGenerateID.
void RegisterHeartbeatMethods(BoundMethods& m, HeartbeatEngine& engine);

}  // namespace vusk::desktop

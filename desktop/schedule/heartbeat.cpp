// The recurring task engine, its task file and its bound methods.
#include "desktop/schedule/heartbeat.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "internal/base/strings.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {

namespace {

using Clock = std::chrono::system_clock;
constexpr size_t kMaxTaskFileBytes = 8 << 20;

int64_t UnixMillis(HeartbeatTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The program's standard log: standard error, each line after the local date and time.
void Log(const std::string& line) {
  const std::time_t t = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

// A storage key as a folder name: nothing that could leave the support folder.
bool SafeFolderName(std::string_view key) {
  // "." and ".." would pass the character test below, so they are refused by name. "a.b" is
  // accepted; "a/b" fails at the slash.
  if (key.empty() || key.size() > 200 || key == "." || key == "..") return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

// Serves both the task file and the bound methods' replies. Fields after `enabled` are written
// only when set, and decodeHeartbeatTask gives a missing one its default, so a task survives the
// round trip.
json::Value heartbeatTaskJSON(const HeartbeatTask& t) {
  json::Value v = {{"id", t.ID}, {"title", t.Title}, {"prompt", t.Prompt}, {"interval", t.Interval},
                   {"enabled", t.Enabled}};
  if (!t.Scope.empty()) v["scope"] = t.Scope;
  if (!t.WorkspaceRoot.empty()) v["workspaceRoot"] = t.WorkspaceRoot;
  if (!t.TopicID.empty()) v["topicId"] = t.TopicID;
  if (t.LastRunAt != 0) v["lastRunAt"] = t.LastRunAt;
  if (t.CreatedAt != 0) v["createdAt"] = t.CreatedAt;
  return v;
}

// An absent or null field keeps its default, so a task without `enabled` comes out disabled. A
// field of the wrong type fails the whole task, and both callers then refuse the list it stands
// in.
Result<HeartbeatTask> decodeHeartbeatTask(const json::Value& v) {
  if (!v.is_object()) return Error::New("task is not an object");
  HeartbeatTask t;
  // Each key is paired with the address of its field in t. A new text field needs an entry here
  // and one in heartbeatTaskJSON, or the next save loses it.
  for (auto [key, into] : {std::pair{"id", &t.ID}, {"title", &t.Title}, {"prompt", &t.Prompt},
                           {"interval", &t.Interval}, {"scope", &t.Scope}, {"workspaceRoot", &t.WorkspaceRoot},
                           {"topicId", &t.TopicID}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return Error::New(std::string(key) + ": not a string");
    *into = it->get<std::string>();
  }
  if (auto it = v.find("enabled"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::New("enabled: not a boolean");
    t.Enabled = it->get<bool>();
  }
  for (auto [key, into] : {std::pair{"lastRunAt", &t.LastRunAt}, {"createdAt", &t.CreatedAt}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return Error::New(std::string(key) + ": not an integer");
    *into = it->get<int64_t>();
  }
  return t;
}

// ---- the engine

HeartbeatTime HeartbeatEngine::now() const { return options_.now ? options_.now() : Clock::now(); }

// Takes no lock and reads nothing but options_, so it can be called with mu_ held or free. No
// callback, an error and an unfit key all give the empty account. With supportDir "/s" and key "k"
// the path is "/s/k/heartbeat-tasks.json".
HeartbeatEngine::Account HeartbeatEngine::signedInAccount() {
  if (!options_.accountKey) return {};
  auto key = options_.accountKey();
  if (!key.ok() || !SafeFolderName(*key)) return {};
  const std::string dir = options_.supportDir.empty() ? "." : options_.supportDir;
  return {*key, dir + "/" + *key + "/" + kHeartbeatTasksFile};
}

std::vector<HeartbeatTask> HeartbeatEngine::loadTasks(const std::string& path) {
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = kMaxTaskFileBytes, .follow_links = false});
  if (!text.ok()) return {};  // absent or unreadable: no tasks, and nothing to say
  // A lambda called on the spot: VUSK_TRY returns an error from the function around it, and
  // loadTasks has no error to return. Here the error lands in `tasks` and is logged below.
  auto tasks = [&]() -> Result<std::vector<HeartbeatTask>> {
    const json::Value doc = VUSK_TRY(json::Parse(*text));
    if (!doc.is_object()) return Error::New("not an object");
    std::vector<HeartbeatTask> out;
    auto it = doc.find("tasks");
    if (it == doc.end() || it->is_null()) return out;
    if (!it->is_array()) return Error::New("tasks: not a list");
    for (const json::Value& v : *it) out.push_back(VUSK_TRY(decodeHeartbeatTask(v)));
    return out;
  }();
  if (!tasks.ok()) {
    Log("[heartbeat] invalid config: " + tasks.error().Text());
    return {};
  }
  return *tasks;
}

Status HeartbeatEngine::saveTasks(const std::string& path, const std::vector<HeartbeatTask>& tasks) {
  json::Value list = json::Value::array();
  for (const HeartbeatTask& t : tasks) list.push_back(heartbeatTaskJSON(t));
  const std::string text = VUSK_TRY(json::Write(json::Value{{"tasks", list}}, {.indent = "  "}));
  // Private to the account: 0700 folder, 0600 file, replaced whole after a flush.
  return fileutil::AtomicWriteFile(path, text, 0600);
}

// Compares keys alone, as the path follows from the key. A file changed on disk is therefore not
// noticed while the same account stays signed in.
void HeartbeatEngine::syncAccountLocked() {
  Account who = signedInAccount();
  if (who.key == account_.key) return;
  tasks_ = who.key.empty() ? std::vector<HeartbeatTask>{} : loadTasks(who.path);
  account_ = std::move(who);
}

bool HeartbeatEngine::stillSignedIn(const Account& account) { return signedInAccount().key == account.key; }

void HeartbeatEngine::Start() {
  std::lock_guard lock(run_mu_);
  if (task_.joinable()) return;
  size_t count = 0;
  {
    std::lock_guard tasks(mu_);
    syncAccountLocked();
    count = tasks_.size();
  }
  task_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  Log("[heartbeat] engine started (" + std::to_string(count) + " tasks)");
}

// The thread is moved out under run_mu_ and joined after the lock is gone: loop needs run_mu_ to
// leave its wait, so joining with it held would hang both. The background thread must not call
// this, as it cannot join itself.
void HeartbeatEngine::Stop() {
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

void HeartbeatEngine::loop(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + options_.every;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(run_mu_);
      // The predicate is never true, so a stray wake goes back to waiting: this ends at `next` or
      // on a stop request. The first tick thus comes one period after Start.
      wake_.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) return;
    }
    tick();
    // Missed ticks do not pile up. With a 30 s period and a tick begun at 30 s: if it ends at 35
    // s, the next is at 60 s; if it ends at 100 s, max(60, 100) runs the next at once, and the one
    // after is due at 130 s.
    next = std::max(next + options_.every, std::chrono::steady_clock::now());
  }
}

// Copies tasks and account under mu_, then runs with the lock free: host calls may take seconds,
// and ListTasks or ReplaceTasks should not wait for them.
void HeartbeatEngine::tick() {
  std::vector<HeartbeatTask> tasks;
  Account account;
  {
    std::lock_guard lock(mu_);
    syncAccountLocked();
    tasks = tasks_;
    account = account_;
  }
  if (account.key.empty()) return;
  // One time decides for the whole round, so a slow task does not make a later one due that was
  // not due when the tick began.
  const HeartbeatTime at = now();
  std::vector<HeartbeatTask> results;
  for (const HeartbeatTask& t : tasks) {
    if (!t.Enabled || !heartbeatTaskDueAt(at, t)) continue;
    if (auto r = runOnce(account, t)) results.push_back(std::move(*r));
  }
  mergeRunUpdates(account, results);
}

std::optional<HeartbeatTask> HeartbeatEngine::runOnce(const Account& account, const HeartbeatTask& task) {
  {
    std::lock_guard lock(mu_);
    // insert reports false when the id is already in the set, which is how a tick and TriggerNow
    // notice each other's run. mu_ is free during executeTask, so this mark alone keeps the second
    // one out.
    if (!running_.insert(task.ID).second) return std::nullopt;
  }
  HeartbeatTask result = executeTask(account, task);
  std::lock_guard lock(mu_);
  running_.erase(task.ID);
  return result;
}

// Works on its own copy and returns it for mergeRunUpdates. LastRunAt moves when the prompt was
// accepted or when making the topic or opening the tab failed. After a sign-in change, an unready
// controller or a refused prompt it stays, though a topic already made is still returned in
// TopicID.
HeartbeatTask HeartbeatEngine::executeTask(const Account& account, HeartbeatTask task) {
  const std::string title = kHeartbeatTopicTitlePrefix + task.Title;
  const std::string scope = task.Scope.empty() ? "global" : task.Scope;
  const std::string quoted = json::QuoteString(task.Title, false);
  HeartbeatHost* host = options_.host;
  if (!host) return task;
  // Topics and tabs belong to whoever is signed in: another account's run stops before each step.
  auto switched = [&] {
    if (stillSignedIn(account)) return false;
    Log("[heartbeat] account changed during the run of " + quoted + ", stopping");
    return true;
  };
  if (switched()) return task;
  if (task.TopicID.empty()) {
    auto topic = host->CreateTopic(scope, task.WorkspaceRoot, title);
    if (!topic.ok()) {
      Log("[heartbeat] CreateTopic(" + quoted + "): " + topic.error().Text());
      task.LastRunAt = UnixMillis(now());
      return task;
    }
    task.TopicID = *topic;
  }
  if (switched()) return task;
  const bool project = scope == "project" && !task.WorkspaceRoot.empty();
  auto tab = host->OpenTab(project ? "project" : "global", project ? task.WorkspaceRoot : "", task.TopicID);
  if (!tab.ok()) {
    Log("[heartbeat] OpenTab(" + quoted + "): " + tab.error().Text());
    task.LastRunAt = UnixMillis(now());
    return task;
  }
  bool ready = false;
  // With the defaults, 40 looks with 250 ms after each failed one give up after about 10 s; a Stop
  // during a background tick waits that out too.
  for (int i = 0; i < options_.controllerLooks && !ready; ++i) {
    ready = host->ControllerReady(*tab);
    if (!ready) std::this_thread::sleep_for(options_.controllerPoll);
  }
  if (!ready) {
    Log("[heartbeat] controller not ready for " + quoted + ", skipping");
    return task;
  }
  // The wait above can last seconds, so the sign-in is looked at again right before the prompt
  // goes out.
  if (switched()) return task;
  if (!host->SubmitUserTurn(*tab, task.Prompt)) {
    Log("[heartbeat] submit skipped for " + quoted);
    return task;
  }
  task.LastRunAt = UnixMillis(now());
  if (task.CreatedAt == 0) task.CreatedAt = task.LastRunAt;
  return task;
}

// Tasks may be edited during a run, so just the three run fields are copied into the list now in
// memory: a new title or prompt survives, and a task deleted meanwhile is not brought back. Empty
// or 0 in a result leaves the stored value alone.
void HeartbeatEngine::mergeRunUpdates(const Account& account, const std::vector<HeartbeatTask>& results) {
  if (results.empty()) return;
  std::lock_guard lock(mu_);
  syncAccountLocked();
  if (account_.key != account.key) {
    Log("[heartbeat] account changed during a run, its results dropped");
    return;
  }
  for (HeartbeatTask& t : tasks_) {
    for (const HeartbeatTask& r : results) {
      if (r.ID != t.ID) continue;
      if (!r.TopicID.empty()) t.TopicID = r.TopicID;
      if (r.LastRunAt != 0) t.LastRunAt = r.LastRunAt;
      if (t.CreatedAt == 0 && r.CreatedAt != 0) t.CreatedAt = r.CreatedAt;
    }
  }
  if (Status saved = saveTasks(account.path, tasks_); !saved.ok()) {
    Log("[heartbeat] saving the tasks after a run: " + saved.error().Text());
  }
}

std::vector<HeartbeatTask> HeartbeatEngine::ListTasks() {
  std::lock_guard lock(mu_);
  syncAccountLocked();
  return tasks_;
}

std::vector<HeartbeatTask> HeartbeatEngine::ReloadTasks() {
  std::lock_guard lock(mu_);
  account_ = {};
  syncAccountLocked();
  return tasks_;
}

Status HeartbeatEngine::ReplaceTasks(std::vector<HeartbeatTask> tasks) {
  std::lock_guard lock(mu_);
  syncAccountLocked();
  if (account_.key.empty()) return Error::New("本机案件当前不可用");
  // Memory takes the list before the file does: on a failed write the caller gets the error while
  // the engine goes on with the new list.
  tasks_ = std::move(tasks);
  return saveTasks(account_.path, tasks_);
}

// Runs on the caller's thread and returns when the run is over. The due time is not looked at, and
// an unknown id does nothing.
void HeartbeatEngine::TriggerNow(const std::string& id) {
  std::optional<HeartbeatTask> task;
  Account account;
  {
    std::lock_guard lock(mu_);
    syncAccountLocked();
    account = account_;
    for (const HeartbeatTask& t : tasks_) {
      if (t.ID == id) {
        task = t;
        break;
      }
    }
  }
  if (!task || account.key.empty()) return;
  std::optional<HeartbeatTask> result = runOnce(account, *task);
  if (result) mergeRunUpdates(account, {*result});
}

void RegisterHeartbeatMethods(BoundMethods& m, HeartbeatEngine& engine) {
  auto list = [](const std::vector<HeartbeatTask>& tasks) {
    json::Value out = json::Value::array();
    for (const HeartbeatTask& t : tasks) out.push_back(heartbeatTaskJSON(t));
    return out;
  };
  m.Register("HeartbeatListTasks", [&engine, list](const json::Value&) -> Result<json::Value> {
    return list(engine.ListTasks());
  });
  m.Register("HeartbeatReloadTasks", [&engine, list](const json::Value&) -> Result<json::Value> {
    return list(engine.ReloadTasks());
  });
  m.Register("HeartbeatSaveTasks", [&engine](const json::Value& args) -> Result<json::Value> {
    std::vector<HeartbeatTask> tasks;
    // A missing or null argument counts as an empty list, which clears the account's tasks.
    if (args.is_array() && !args.empty() && !args[0].is_null()) {
      if (!args[0].is_array()) return Error::New("任务列表无效");
      for (const json::Value& v : args[0]) {
        auto t = decodeHeartbeatTask(v);
        if (!t.ok()) return Error::New("任务列表无效");
        tasks.push_back(std::move(*t));
      }
    }
    VUSK_TRY(engine.ReplaceTasks(std::move(tasks)));
    return json::Value();
  });
  m.Register("HeartbeatTriggerNow", [&engine](const json::Value& args) -> Result<json::Value> {
    if (args.is_array() && !args.empty() && args[0].is_string()) engine.TriggerNow(args[0].get<std::string>());
    return json::Value();
  });
  m.Register("HeartbeatGenerateID", [](const json::Value&) -> Result<json::Value> {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    // The bounds are inclusive: 0 gives 'a', 25 'z', 26 '0' and 35 '9', so the string's terminator
    // at index 36 is never picked.
    std::uniform_int_distribution<int> pick(0, 35);
    std::string id;
    for (int i = 0; i < 12; ++i) id.push_back(kAlphabet[pick(gen)]);
    return id;
  });
}

}  // namespace vusk::desktop

// The case-task store: the table validators, the replay of the event log, the open and the
// snapshot, and the one write of a change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "desktop/cases/case_domain.h"
#include "desktop/cases/case_root.h"
#include "desktop/cases/case_tasks.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {
namespace {

// Keeps a case's tasks in two tables of one file: the tasks as they stand, and a log of events
// holding each task before and after a change. Opening replays the log and demands that it end in
// exactly the stored tasks, so a write puts task and event together under one revision condition.
// Checked replays are kept in the process, so a later read replays just the added events. Event
// ids pad the sequence number to 20 digits, the length of the largest uint64_t, which makes text
// order and number order agree: 7 ends in 00000000000000000007.
std::string EventID(uint64_t seq) {
  std::string digits = std::to_string(seq);
  return "task-event-" + std::string(20 - std::min<size_t>(20, digits.size()), '0') + digits;
}

// An empty function stands for the system clock. The reference is to shared state, so callers hold
// ClockMu() while they copy or replace it.
std::function<SystemTime()>& Clock() {
  static std::function<SystemTime()> clock;
  return clock;
}
// Guards Clock(): tests replace it while operations may read it.
std::mutex& ClockMu() {
  static std::mutex mu;
  return mu;
}

domainstore::Spec CaseTasksSpec() {
  // The two checks read nothing but the record, so the process may keep their verdict.
  domainstore::Spec spec{.Name = "case_tasks", .Version = 1, .SharedCheckKey = "case-task-records"};
  // These judge one record by itself. Whether the records agree with each other is the replay's
  // business.
  spec.Tables["tasks"] = validateCaseTask;
  spec.Tables["task_events"] = validateCaseTaskEvent;
  return spec;
}

std::string StorePath(const std::string& domain_dir) { return domain_dir + "/case-tasks.json"; }

// Makes an existing store file private again; a missing one is no error.
Status ProtectStoreFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open from
  // hanging on a pipe. The tests below go through this descriptor, so the file examined is also
  // the file changed.
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return Ok();
    return fileutil::OsError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fileutil::OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(path + " is not a regular file");
  // The mask takes in the setuid, setgid and sticky bits, so 0644 and 04600 are both reset to
  // 0600. A file already at 0600 is not touched.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return fileutil::OsError("chmod", path, errno);
  return Ok();
}

// The legal schedule store of the case, read for its deadlines only; the schedule subsystem owns
// the full checks of its records.
domainstore::Spec LegalWorkflowSpec() {
  domainstore::Spec spec{.Name = "legal_workflow", .Version = 1};
  const auto keyed = [](const std::string& key, std::string_view raw) -> Status {
    json::Value v = VUSK_TRY(json::Parse(raw));
    // The order matters: indexing a non-const value with an absent key would insert a null, so
    // contains() is asked first, and is_object() before that.
    if (!v.is_object() || !v.contains("id") || !v["id"].is_string() || v["id"].get<std::string>() != key) {
      return Error::New("legal workflow record requires its id");
    }
    return Ok();
  };
  spec.Tables["deadlines"] = keyed;
  spec.Tables["schedule_events"] = keyed;
  spec.Tables["workflow_runs"] = keyed;
  return spec;
}

}  // namespace

// Used as the table's check on open and called directly before a save. The decoded task is handed
// on only after it passed, and ReplayDecoded picks it up so the text need not be parsed twice.
Status validateCaseTask(const std::string& key, std::string_view raw) {
  CaseTask t = VUSK_TRY(caseTaskFromText(raw, true));
  VUSK_TRY(checkDecodedCaseTask(key, t));
  domainstore::KeepDecoded(std::make_shared<const std::any>(std::move(t)));
  return Ok();
}

// Checks a single event: its identity, its shape for the action, and both task states it carries.
// Whether it follows from the event before it is left to the replay.
Status validateCaseTaskEvent(const std::string& key, std::string_view raw) {
  CaseTaskEvent e = VUSK_TRY(caseTaskEventFromText(raw, true));
  // The id must be both the record's key and the one derived from seq, so an event cannot be
  // renumbered or stored under another key without failing here.
  if (e.id != key || e.id != EventID(e.seq) || !validRFC3339(e.time) || !validCaseTaskID(e.taskId)) {
    return Error::New("task event identity or timestamp is invalid");
  }
  // A create has no earlier state; the other three actions need both, since the replay compares
  // the earlier one with where the log stands.
  if (e.action == "create") {
    if (e.before || !e.after) return Error::New("task create event envelope is invalid");
  } else if (e.action == "update" || e.action == "status" || e.action == "sync") {
    if (!e.before || !e.after) return Error::New("task change event envelope is invalid");
  } else {
    return Error::New("task event action is invalid");
  }
  // Both states must be of the event's own task and pass the task check, or the log could put one
  // task's content under another's id.
  for (const auto* t : {&e.before, &e.after}) {
    if (!*t) continue;
    if ((*t)->id != e.taskId) return Error::New("task event identity is inconsistent");
    if (!checkDecodedCaseTask((*t)->id, **t).ok()) return Error::New("task event contains an invalid task snapshot");
  }
  domainstore::KeepDecoded(std::make_shared<const std::any>(std::move(e)));
  return Ok();
}

// Gives the verdict alone; a good replay still lands among the kept ones for the next read.
Status validateCaseTaskState(const domainstore::StoreSnapshot& snapshot) {
  auto replay = replayCaseTaskState(snapshot);
  if (!replay.ok()) return std::move(replay).error();
  return Ok();
}

namespace {

// How many leading events of `events` stand exactly as they stood in `prior` (their texts
// alike): those replay as they did then.
size_t SharedEventPrefix(const std::vector<domainstore::Record>& events, const caseTaskReplay* prior) {
  // All or nothing: with 40 earlier events and 42 now, the result is 40 if the first 40 texts are
  // alike, and 0 if even one differs or the log got shorter. On 0 the whole log is replayed.
  if (!prior || prior->eventRecords.size() > events.size()) return 0;
  for (size_t i = 0; i < prior->eventRecords.size(); ++i) {
    if (events[i].Value != prior->eventRecords[i]) return 0;
  }
  return prior->eventRecords.size();
}

// Replays the log onto the tasks and checks the result against the stored tasks. With a checked
// `prior` replay of the same file whose events begin the log, those events are not replayed
// again: after them the tasks stood as `prior` ends, and only the events after them are read.
// Records are read from what their checks kept where they kept it.
Result<caseTaskReplay> ReplayDecoded(const domainstore::StoreSnapshot& snapshot, const caseTaskReplay* prior = nullptr) {
  // Stands in for an absent table. Being static, it lets the lambda return a reference that stays
  // valid.
  static const std::vector<domainstore::Record> kNone;
  auto table = [&](const char* name) -> const std::vector<domainstore::Record>& {
    auto it = snapshot.Tables.find(name);
    return it == snapshot.Tables.end() ? kNone : it->second;
  };
  const auto& tasks = table("tasks");
  const auto& events = table("task_events");
  if (tasks.size() > kMaxCaseTasks || events.size() > kMaxCaseTaskEvents) {
    return Error::New("case task safety limit exceeded");
  }
  caseTaskReplay out{.revision = snapshot.Revision};
  out.eventRecords.reserve(events.size());
  // Each task as the log has it so far; it points into `prior`, the kept decodings or `decoded`.
  std::map<std::string, const CaseTask*> projection;
  // A deque keeps its elements in place when it grows, which the pointers in `projection` rely on;
  // a vector would move them.
  std::deque<CaseTaskEvent> decoded;  // events no check kept, decoded here
  Timestamp previous;
  const size_t replayed = SharedEventPrefix(events, prior);
  if (replayed > 0) {
    for (const CaseTask& t : prior->tasks) projection.emplace(t.id, &t);
    // The last shared event is decoded for its time, so the first new event is still held to the
    // rule that time does not go back.
    const CaseTaskEvent last = VUSK_TRY(caseTaskEventFromText(prior->eventRecords.back(), false));
    previous = VUSK_TRY(ParseTimestamp(TrimSpace(last.time)));
    out.eventRecords = prior->eventRecords;
  }
  for (size_t i = replayed; i < events.size(); ++i) {
    // Uses the decoding the record check left behind where there is one, else parses the text
    // here.
    const CaseTaskEvent* e = domainstore::DecodedAs<CaseTaskEvent>(events[i]);
    if (!e) e = &decoded.emplace_back(VUSK_TRY(caseTaskEventFromText(events[i].Value, false)));
    // Position and number must agree, starting at 0. A gap, a repeat or a missing first event
    // stops the replay.
    if (e->seq != i) return Error::New("task event sequence breaks at " + std::to_string(i));
    auto time = ParseTimestamp(TrimSpace(e->time));
    // Equal times are allowed, as events written in one batch share a time. The first event has
    // nothing before it to be compared with.
    if (!time.ok() || (i > 0 && *time < previous)) return Error::New("task event time regresses at " + std::to_string(i));
    previous = *time;
    if (e->action == "create") {
      if (projection.contains(e->taskId) || !e->after) {
        return Error::New("task create projection is invalid at " + std::to_string(i));
      }
      projection.emplace(e->taskId, &*e->after);
    } else if (e->action == "update" || e->action == "status" || e->action == "sync") {
      auto it = projection.find(e->taskId);
      // The recorded before must equal the state the log has reached. If one event leaves a task
      // "pending" and the next claims it started from "completed", the chain is broken and the
      // store is refused.
      if (it == projection.end() || !e->before || !e->after || !(*e->before == *it->second)) {
        return Error::New("task change projection is invalid at " + std::to_string(i));
      }
      it->second = &*e->after;
    }
    out.eventRecords.push_back(events[i].Value);
  }
  // With equal counts and each stored task found in the projection below, no task of the log can
  // be missing from the table.
  if (projection.size() != tasks.size()) return Error::New("task event projection does not match current tasks");
  // A stored task whose text is the one `prior` decoded is that task again.
  std::map<std::string_view, size_t> prior_tasks;
  if (prior) {
    // The keys are views into the tasks of `prior`, which the caller holds for the whole call.
    for (size_t j = 0; j < prior->tasks.size(); ++j) prior_tasks.emplace(prior->tasks[j].id, j);
  }
  out.tasks.reserve(tasks.size());
  out.taskRecords.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    const domainstore::Record& r = tasks[i];
    CaseTask t;
    auto same = prior_tasks.find(r.Key);
    // Equal text saves the parse but not the comparison: the copied task is still tested against
    // the projection below.
    if (same != prior_tasks.end() && prior->taskRecords[same->second] == r.Value) {
      t = prior->tasks[same->second];
    } else if (const CaseTask* kept = domainstore::DecodedAs<CaseTask>(r)) {
      t = *kept;
    } else {
      t = VUSK_TRY(caseTaskFromText(r.Value, false));
    }
    auto it = projection.find(r.Key);
    // Catches a stored task altered without an event, and one the log does not know.
    if (it == projection.end() || !(t == *it->second)) {
      return Error::New("task event projection differs for task " + r.Key);
    }
    // Tasks and their texts are pushed in step, so one index serves both vectors. The reuse above
    // and caseTaskSnapshotJSON depend on that.
    out.tasks.push_back(std::move(t));
    out.taskRecords.push_back(r.Value);
  }
  return out;
}

// The last few checked replays, by the file and the content they were made from: a read of an
// unchanged file (the page refreshes its list often) replays nothing, and a read after a change
// replays only the events the change added.
class KeptReplays {
 public:
  // Allocated once and not deleted, so it stays usable while static objects are destroyed at exit.
  static KeptReplays& Get() {
    static auto* kept = new KeptReplays();
    return *kept;
  }
  // The replay of `content`, else the latest of `path` (any content), else null.
  std::shared_ptr<const caseTaskReplay> Find(const std::string& path, uint64_t content, bool* exact) {
    // Hands out shared ownership, so a replay stays valid for its reader after Keep() has dropped
    // it from the list.
    std::lock_guard lock(mu_);
    *exact = false;
    std::shared_ptr<const caseTaskReplay> latest;
    for (const Entry& e : entries_) {
      // Content decides before path, so an unchanged copy under another path is reused too. The
      // search runs on past a path match because an exact one may come later.
      if (e.content == content) {
        *exact = true;
        return e.replay;
      }
      if (!latest && !path.empty() && e.path == path) latest = e.replay;
    }
    return latest;
  }
  void Keep(const std::string& path, uint64_t content, std::shared_ptr<const caseTaskReplay> replay) {
    // Added up before the lock is taken. Only the record texts count, not the decoded tasks.
    size_t bytes = 0;
    for (const auto* records : {&replay->eventRecords, &replay->taskRecords}) {
      for (const std::string& r : *records) bytes += r.size();
    }
    std::lock_guard lock(mu_);
    // A known file has one entry, its newest. Entries with an empty path do not replace each other
    // and leave through the limits.
    std::erase_if(entries_, [&](const Entry& e) { return !path.empty() && e.path == path; });
    entries_.push_front(Entry{path, content, std::move(replay), bytes});
    size_t total = 0, kept = 0;
    // Counts from the newest and stops at the first entry that would pass a limit, dropping it and
    // all older ones. Of three replays of 30 MiB the two newest stay (60 of 64); a newest one
    // above 64 MiB by itself leaves the list empty.
    while (kept < entries_.size() && kept < kEntries && total + entries_[kept].bytes <= kBytes) {
      total += entries_[kept++].bytes;
    }
    entries_.resize(kept);
  }

 private:
  // At most this many replays whose records' texts come to this many bytes together.
  static constexpr size_t kEntries = 8;
  static constexpr size_t kBytes = 64u << 20;
  struct Entry {
    std::string path;
    uint64_t content = 0;
    std::shared_ptr<const caseTaskReplay> replay;
    size_t bytes = 0;
  };
  std::mutex mu_;  // guards entries_
  std::deque<Entry> entries_;
};

// `path` names the store file of `snapshot`; empty when unknown (then only the same content is
// reused).
Result<std::shared_ptr<const caseTaskReplay>> ReplayKept(const std::string& path,
                                                         const domainstore::StoreSnapshot& snapshot) {
  // A ContentID of 0 is not used as a key: such a snapshot is replayed in full and the result is
  // not kept.
  if (snapshot.ContentID == 0) return std::make_shared<const caseTaskReplay>(VUSK_TRY(ReplayDecoded(snapshot)));
  bool exact = false;
  std::shared_ptr<const caseTaskReplay> kept = KeptReplays::Get().Find(path, snapshot.ContentID, &exact);
  // Same content under another revision is not returned, because the replay carries the revision.
  // It still serves as the prior, so its events are not replayed again.
  if (exact && kept->revision == snapshot.Revision) return kept;
  auto replay = std::make_shared<const caseTaskReplay>(VUSK_TRY(ReplayDecoded(snapshot, kept.get())));
  // Reached only by a replay that passed, so a damaged log is checked afresh on each read.
  KeptReplays::Get().Keep(path, snapshot.ContentID, replay);
  return replay;
}

}  // namespace

// Without a path just a replay of the same content can be reused. The result is a copy, so the
// caller may change it.
Result<caseTaskReplay> replayCaseTaskState(const domainstore::StoreSnapshot& snapshot) {
  return *VUSK_TRY(ReplayKept("", snapshot));
}

// Takes a fresh snapshot, which is how commitCaseTaskChange sees its own write.
Result<std::shared_ptr<const caseTaskReplay>> readCaseTaskReplay(const domainstore::Store& store) {
  const domainstore::StoreSnapshot snapshot = VUSK_TRY(store.Snapshot());
  return ReplayKept(store.Path(), snapshot);
}


// Succeeds for an empty id, else only if the deadline is in the legal store of this very case. The
// id's form is tested before any folder or file is touched.
Status validateCaseTaskDeadlineLink(const std::string& root, std::string_view deadline_id) {
  if (deadline_id.empty()) return Ok();
  if (!validLegalDeadlineID(deadline_id)) return Error::New("关联的法律期限标识无效");
  auto dir = ensureCaseMaterialDirectories(root, {"案件材料", "领域数据"});
  if (!dir.ok()) return Error::Wrap("创建法律日程领域目录", std::move(dir).error());
  domainstore::Store store = VUSK_TRY(domainstore::Open(*dir + "/legal-workflow.json", LegalWorkflowSpec()));
  const domainstore::StoreSnapshot snapshot = VUSK_TRY(store.Snapshot());
  auto it = snapshot.Tables.find("deadlines");
  if (it != snapshot.Tables.end()) {
    for (const domainstore::Record& r : it->second) {
      if (r.Key == deadline_id) return Ok();
    }
  }
  return Error::New("关联的法律期限不存在，请刷新后重试");
}

// The store, snapshot and replay returned belong together: callers compare revisions with the
// snapshot, build the event from it and write under its revision.
Result<openedCaseTasks> openCaseTasks(const std::string& root) {
  auto dir = ensureCaseMaterialDirectories(root, {"案件材料", "领域数据"});
  if (!dir.ok()) return Error::Wrap("创建案件事项领域目录", std::move(dir).error());
  // The snapshot carries what the open's checks decoded, and the replay reads that.
  auto store = domainstore::Open(StorePath(*dir), CaseTasksSpec());
  if (!store.ok()) return Error::Wrap("打开案件事项领域数据", std::move(store).error());
  openedCaseTasks out{.store = *store, .snapshot = VUSK_TRY(store->Snapshot())};
  // A log that does not replay fails the open, so no change can be added on top of it.
  auto replay = ReplayKept(out.store.Path(), out.snapshot);
  if (!replay.ok()) return Error::Wrap("案件事项变更记录损坏", std::move(replay).error());
  out.replay = std::move(*replay);
  // Done once the content has passed. A store not yet written has no file, which counts as
  // success.
  if (Status s = ProtectStoreFile(out.store.Path()); !s.ok()) {
    return Error::Wrap("保护案件事项领域数据权限", std::move(s).error());
  }
  return out;
}

namespace {

// Open before completed; then by priority rank; then the later change first when the planned
// times are the same text, else planned before unplanned and planned times ascending.
std::vector<size_t> DisplayOrder(const std::vector<CaseTask>& tasks) {
  // Sorts positions and not tasks, so the same order can be applied to the decoded tasks and to
  // their stored texts.
  std::vector<size_t> order(tasks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto rank = [](const std::string& p) { return p == "urgent" ? 0 : p == "high" ? 1 : 2; };
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const CaseTask& a = tasks[x];
    const CaseTask& b = tasks[y];
    const bool ac = a.status == "completed", bc = b.status == "completed";
    if (ac != bc) return !ac;
    if (rank(a.priority) != rank(b.priority)) return rank(a.priority) < rank(b.priority);
    // Two unplanned tasks land here as well, both texts being empty. If updatedAt is also alike,
    // the stable sort keeps the stored order.
    if (a.plannedAt == b.plannedAt) return a.updatedAt > b.updatedAt;
    if (a.plannedAt.empty() != b.plannedAt.empty()) return !a.plannedAt.empty();
    return a.plannedAt < b.plannedAt;
  });
  return order;
}

// Undoes the file name and the two data folders: <case>/案件材料/领域数据/case-tasks.json gives <case>.
std::string CaseFolderOf(const std::string& path) { return fileutil::Dir(fileutil::Dir(fileutil::Dir(path))); }

}  // namespace

// The decoded form of the snapshot. The replay keeps events as texts, so each is parsed here, and
// one that fails to parse fails the call.
Result<CaseTaskSnapshot> readCaseTaskSnapshot(const std::string& path, const caseTaskReplay& replay, SystemTime now) {
  CaseTaskSnapshot out{.revision = replay.revision,
                       .workspaceRoot = CaseFolderOf(path),
                       .path = path,
                       .generatedAt = FormatRFC3339Nano(now)};
  for (size_t i : DisplayOrder(replay.tasks)) out.tasks.push_back(replay.tasks[i]);
  out.events.reserve(replay.eventRecords.size());
  for (const std::string& e : replay.eventRecords) out.events.push_back(VUSK_TRY(caseTaskEventFromText(e, false)));
  return out;
}

// The same content for the page, built from the stored texts as they are, with no decoding or
// encoding again. Tasks come in display order, events in log order.
json::Value caseTaskSnapshotJSON(const std::string& path, const caseTaskReplay& replay, SystemTime now) {
  json::Value tasks = json::Value::array();
  for (size_t i : DisplayOrder(replay.tasks)) tasks.push_back(json::Raw(replay.taskRecords[i]));
  json::Value events = json::Value::array();
  for (const std::string& e : replay.eventRecords) events.push_back(json::Raw(e));
  return json::Value{{"version", 1},         {"revision", replay.revision}, {"workspaceRoot", CaseFolderOf(path)},
                     {"path", path},         {"tasks", std::move(tasks)},   {"events", std::move(events)},
                     {"generatedAt", FormatRFC3339Nano(now)}};
}

std::optional<CaseTask> caseTaskFromSnapshot(const domainstore::StoreSnapshot& snapshot, std::string_view id) {
  auto it = snapshot.Tables.find("tasks");
  if (it == snapshot.Tables.end()) return std::nullopt;
  // The binary search relies on the table being sorted by key. A record that does not decode is
  // passed over, so it looks to the caller like a missing task.
  auto r = std::lower_bound(it->second.begin(), it->second.end(), id,
                            [](const domainstore::Record& rec, std::string_view k) { return rec.Key < k; });
  for (; r != it->second.end() && r->Key == id; ++r) {
    auto t = caseTaskFromText(r->Value, false);
    if (t.ok()) return *t;
  }
  return std::nullopt;
}

size_t caseTaskCount(const domainstore::StoreSnapshot& snapshot) {
  auto it = snapshot.Tables.find("tasks");
  return it == snapshot.Tables.end() ? 0 : it->second.size();
}

Result<std::string> newCaseTaskID() {
  auto hex = RandomHex(16);
  if (!hex.ok()) return Error::Wrap("生成案件事项标识", std::move(hex).error());
  return "task-" + *hex;
}

Result<std::string> newCaseTaskSyncOperationID() {
  auto hex = RandomHex(16);
  if (!hex.ok()) return Error::Wrap("生成协作同步操作标识", std::move(hex).error());
  return "sync-op-" + *hex;
}

Error caseTaskConflict(uint64_t expected, uint64_t current) {
  return Error::New("案件事项已在其他窗口更新（期望版本 " + std::to_string(expected) + "，当前版本 " +
                    std::to_string(current) + "），请刷新后重试");
}

// The later of the clock and the last event's time, since the replay refuses a log whose time goes
// back. With a last event at 10:00:05 and a clock at 10:00:00 the result is 10:00:05.
Result<std::string> caseTaskMutationTimestamp(const domainstore::StoreSnapshot& snapshot, SystemTime now) {
  const Timestamp current = Timestamp::FromSystem(now);
  auto it = snapshot.Tables.find("task_events");
  if (it == snapshot.Tables.end() || it->second.empty()) return FormatTimestamp(current);
  const CaseTaskEvent last = VUSK_TRY(caseTaskEventFromText(it->second.back().Value, false));
  const Timestamp last_time = VUSK_TRY(ParseTimestamp(TrimSpace(last.time)));
  return last_time > current ? FormatTimestamp(last_time) : FormatTimestamp(current);
}

// Events are numbered from 0, so the present count is the next number: a log of three gets seq 3.
// The event therefore fits only the snapshot it was built from and must be written under that
// snapshot's revision.
Result<CaseTaskEvent> newCaseTaskEvent(const domainstore::StoreSnapshot& snapshot, std::string_view action,
                                       std::string_view task_id, const CaseTask* before, const CaseTask& after) {
  auto it = snapshot.Tables.find("task_events");
  const size_t count = it == snapshot.Tables.end() ? 0 : it->second.size();
  if (count >= kMaxCaseTaskEvents) {
    return Error::New("案件事项变更记录已达到 " + std::to_string(kMaxCaseTaskEvents) + " 项安全上限");
  }
  CaseTaskEvent e{.id = EventID(count),
                  .seq = count,
                  .time = VUSK_TRY(caseTaskMutationTimestamp(snapshot, caseTaskNow())),
                  .action = std::string(action),
                  .taskId = std::string(task_id),
                  .after = after};
  if (before) e.before = *before;
  return e;
}

// Both puts go in one conditional call. A task stored without its event, or an event without its
// task, would fail the next replay.
Result<uint64_t> applyCaseTaskChange(const domainstore::Store& store, uint64_t revision, const CaseTask& task,
                                     const CaseTaskEvent& event) {
  return store.ApplyIfRevision(revision, {domainstore::Mutation::Put("tasks", task.id, caseTaskToJSON(task)),
                                          domainstore::Mutation::Put("task_events", event.id, caseTaskEventToJSON(event))});
}

Result<uint64_t> applyCaseTaskChanges(const domainstore::Store& store, const domainstore::StoreSnapshot& snapshot,
                                      const std::vector<caseTaskChange>& changes) {
  auto it = snapshot.Tables.find("task_events");
  const size_t count = it == snapshot.Tables.end() ? 0 : it->second.size();
  // The whole batch must fit: no part of it is written when the sum passes the limit.
  if (count + changes.size() > kMaxCaseTaskEvents) {
    return Error::New("案件事项变更记录已达到 " + std::to_string(kMaxCaseTaskEvents) + " 项安全上限");
  }
  // One time for all events of the batch, which the replay accepts because equal times are not a
  // step back.
  const std::string time = VUSK_TRY(caseTaskMutationTimestamp(snapshot, caseTaskNow()));
  std::vector<domainstore::Mutation> mutations;
  for (size_t i = 0; i < changes.size(); ++i) {
    const caseTaskChange& c = changes[i];
    // Numbers run on from the log: with 10 events stored, the second change gets seq 11. Each
    // `before` must equal the state the log has by then, so a second change of one task has to
    // start from the first one's `after`.
    CaseTaskEvent e{.id = EventID(count + i), .seq = count + i, .time = time, .action = c.action, .taskId = c.after.id,
                    .before = c.before, .after = c.after};
    mutations.push_back(domainstore::Mutation::Put("tasks", c.after.id, caseTaskToJSON(c.after)));
    mutations.push_back(domainstore::Mutation::Put("task_events", e.id, caseTaskEventToJSON(e)));
  }
  return store.ApplyIfRevision(snapshot.Revision, mutations);
}

void setCaseTaskClock(std::function<SystemTime()> clock) {
  // Passing an empty function brings the system clock back.
  std::lock_guard lock(ClockMu());
  Clock() = std::move(clock);
}

SystemTime caseTaskNow() {
  std::function<SystemTime()> clock;
  {
    // Copied under the lock and called outside it, so a clock that itself calls setCaseTaskClock
    // does not block on the mutex.
    std::lock_guard lock(ClockMu());
    clock = Clock();
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

Result<std::vector<CaseTaskEvent>> listCaseTaskEvents(const std::string& root) {
  const std::string path = fileutil::CleanPath(root) + "/案件材料/领域数据/case-tasks.json";
  struct stat st {};
  // A case without a store has no events. Answering here avoids the open, which would set up the
  // data folders just for a read.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::vector<CaseTaskEvent>{};
  const openedCaseTasks opened = VUSK_TRY(openCaseTasks(root));
  CaseTaskSnapshot snapshot = VUSK_TRY(readCaseTaskSnapshot(opened.store.Path(), *opened.replay, caseTaskNow()));
  return std::move(snapshot.events);
}

// An empty answer means nothing here stands against copying the folder. The reasons are codes, not
// text for display.
std::string caseTasksCopyBlockedReason(const std::string& folder) {
  const std::string dir = fileutil::CleanPath(folder) + "/案件材料/领域数据";
  struct stat st {};
  // Only a missing file counts as no tasks; if the lookup fails otherwise, the folder is reported
  // as unreadable.
  if (::lstat((dir + "/case-tasks.json").c_str(), &st) != 0) return errno == ENOENT ? "" : "case_tasks_unreadable";
  // Opened directly and not through openCaseTasks, which would ensure the folders and change the
  // file's mode. This check is meant to read.
  auto store = domainstore::Open(StorePath(dir), CaseTasksSpec());
  if (!store.ok()) return "case_tasks_invalid";
  auto snapshot = store->Snapshot();
  if (!snapshot.ok()) return "case_tasks_invalid";
  auto replay = replayCaseTaskState(*snapshot);
  if (!replay.ok()) return "case_tasks_invalid";
  for (const CaseTask& t : replay->tasks) {
    // The source alone is not enough: a local task whose status moved while its first share waits
    // already has a scope, remote ids and queued operations.
    if (t.source == "remote" || !t.remoteCaseId.empty() || !t.remoteTaskId.empty() || !t.accountScope.empty() ||
        !t.syncOperations.empty() || t.syncConflict) {
      return "collaboration_state_present";
    }
  }
  return "";
}

}  // namespace vusk::desktop

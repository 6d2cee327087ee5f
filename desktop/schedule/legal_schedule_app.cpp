// The schedule view and the deadline methods.
#include "desktop/schedule/legal_schedule_app.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "desktop/cases/case_root.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

using Clock = std::chrono::system_clock;

// Unparsable text becomes nullopt instead of an error, so alerts, sorting and acknowledgement each
// decide what a deadline without a usable time means.
std::optional<Clock::time_point> ParseTime(std::string_view text) {
  auto t = ParseTimestamp(TrimSpace(text));
  if (!t.ok()) return std::nullopt;
  return t->ToSystem();
}

bool RevisionConflict(const Error& e) { return e.Has(domainstore::kRevisionConflictCode); }

}  // namespace

json::Value legalDeadlineAlertJSON(const LegalDeadlineAlert& a) {
  return {{"id", a.id},
          {"deadlineId", a.deadlineId},
          {"title", a.title},
          {"dueAt", a.dueAt},
          {"timeZone", a.timeZone},
          {"kind", a.kind},
          {"verificationStatus", a.verificationStatus},
          {"reminderMinutes", a.reminderMinutes},
          {"triggerAt", a.triggerAt},
          {"severity", a.severity}};
}

// Deadlines go out in the same record form that the store keeps, while alerts exist only in this
// view and are never written back.
json::Value legalScheduleSnapshotJSON(const LegalScheduleSnapshot& s) {
  json::Value deadlines = json::Value::array(), alerts = json::Value::array();
  for (const LegalDeadline& d : s.Deadlines) deadlines.push_back(legalDeadlineJSON(d));
  for (const LegalDeadlineAlert& a : s.Alerts) alerts.push_back(legalDeadlineAlertJSON(a));
  return {{"version", 1},          {"revision", s.Revision},     {"workspaceRoot", s.WorkspaceRoot},
          {"path", s.Path},        {"deadlines", deadlines},     {"alerts", alerts},
          {"eventCount", s.EventCount}, {"generatedAt", s.GeneratedAt}};
}

// Each public method gets its store here, so a case whose chain does not replay is refused before
// it is shown or changed. The returned store is not pinned to the snapshot checked here; callers
// take their own snapshot and replay that one too.
Result<domainstore::Store> openLegalWorkflow(const std::string& root) {
  auto dir = ensureCaseMaterialDirectories(root, {"案件材料", "领域数据"});
  if (!dir.ok()) return Error::Wrap("创建法律日程领域目录", dir.error());
  const std::string path = *dir + "/" + kLegalWorkflowFile;
  auto store = domainstore::Open(path, legalWorkflowSpec());
  if (!store.ok()) return Error::Wrap("打开法律日程领域数据", store.error());
  const domainstore::StoreSnapshot snapshot = VUSK_TRY(store->Snapshot());
  if (auto replay = validateLegalScheduleState(snapshot); !replay.ok()) {
    return Error::Wrap("法律日程变更记录损坏", replay.error());
  }
  // lstat does not follow a symbolic link, so a link fails the regular-file test and its target's
  // mode is left alone. The mask includes the set-ID and sticky bits: 0644 is reset to 0600, and
  // so is 04600. A file that cannot be examined is passed over, but a failed chmod refuses the
  // store.
  struct stat st {};
  if (::lstat(store->Path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
    if (::chmod(store->Path().c_str(), 0600) != 0) {
      return Error::Wrap("保护法律日程领域数据权限", Error::New(std::strerror(errno)));
    }
  }
  return *store;
}

// The ID is derived from its inputs, so the same reminder keeps its ID from one read to the next,
// while moving the due time gives a new one. The NUL bytes keep field boundaries in the hash:
// without them "a" + "bc" and "ab" + "c" would hash alike.
std::string legalDeadlineAlertID(std::string_view deadline_id, std::string_view due_at, int64_t minutes) {
  std::string input(deadline_id);
  input.push_back('\0');
  input.append(due_at);
  input.push_back('\0');
  input.append(std::to_string(minutes));
  return "alert-" + Sha256Hex(input).substr(0, 32);
}

// Alerts are worked out afresh on each read from the deadline and the clock. With a due time of
// 12:00 and reminders 0 and 60, 11:30 gives one "upcoming" alert for 60; at 12:00 both are active
// and both are "overdue". Acknowledging one removes just that one. A deadline that is not pending
// gives none.
std::vector<LegalDeadlineAlert> activeLegalDeadlineAlerts(Clock::time_point now, const LegalDeadline& d) {
  std::vector<LegalDeadlineAlert> out;
  const auto due = ParseTime(d.dueAt);
  if (d.status != "pending" || !due) return out;
  const std::vector<int64_t> acks = d.acknowledgedReminderMinutes.value_or(std::vector<int64_t>{});
  for (int64_t m : d.reminderMinutes.value_or(std::vector<int64_t>{})) {
    const Clock::time_point trigger = *due - std::chrono::minutes(m);
    // The trigger instant itself counts as reached; AcknowledgeLegalReminder uses the same
    // boundary, so an alert can be acknowledged from the moment it appears.
    if (now < trigger || containsInt(acks, m)) continue;
    out.push_back({.id = legalDeadlineAlertID(d.id, d.dueAt, m),
                   .deadlineId = d.id,
                   .title = d.title,
                   .dueAt = d.dueAt,
                   .timeZone = d.timeZone,
                   .kind = d.kind,
                   .verificationStatus = d.verificationStatus,
                   .reminderMinutes = m,
                   .triggerAt = legalScheduleTime(trigger),
                   .severity = now < *due ? "upcoming" : "overdue"});
  }
  return out;
}

// Takes a fresh snapshot and replays it, so revision, deadlines and event count all describe one
// state of the store. `now` decides only which alerts are active and the generation stamp.
Result<LegalScheduleSnapshot> readLegalScheduleSnapshot(const domainstore::Store& store, Clock::time_point now) {
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  const auto events = VUSK_TRY(validateLegalScheduleState(snap));
  const std::filesystem::path path(store.Path());
  // Three parent steps undo what openLegalWorkflow appended: the file name, then the two
  // directories, leaving the case root.
  LegalScheduleSnapshot out{.Revision = snap.Revision,
                            .WorkspaceRoot = path.parent_path().parent_path().parent_path().string(),
                            .Path = store.Path(),
                            .EventCount = events.size(),
                            .GeneratedAt = legalScheduleTime(now)};
  if (auto it = snap.Tables.find("deadlines"); it != snap.Tables.end()) {
    for (const domainstore::Record& r : it->second) {
      // A record the store already holds decoded is copied; otherwise its stored text is parsed,
      // and a record that fails to decode fails the whole read instead of being left out.
      const LegalDeadline* kept = domainstore::DecodedAs<LegalDeadline>(r);
      LegalDeadline d = kept ? *kept : VUSK_TRY(decodeLegalDeadline(VUSK_TRY(json::Parse(r.Value))));
      // Alerts are built before the move on the next line, which would leave `d` without its text.
      for (LegalDeadlineAlert& a : activeLegalDeadlineAlerts(now, d)) out.Alerts.push_back(std::move(a));
      out.Deadlines.push_back(std::move(d));
    }
  }
  // Pending deadlines come first. Within one status the order is by parsed instant, and the ID
  // settles equal instants so that the list does not shuffle between reads.
  std::stable_sort(out.Deadlines.begin(), out.Deadlines.end(), [](const LegalDeadline& a, const LegalDeadline& b) {
    if (a.status != b.status) return a.status == "pending";
    const auto ta = ParseTime(a.dueAt), tb = ParseTime(b.dueAt);
    if (ta && tb && *ta != *tb) return *ta < *tb;
    return a.id < b.id;
  });
  std::stable_sort(out.Alerts.begin(), out.Alerts.end(), [](const LegalDeadlineAlert& a, const LegalDeadlineAlert& b) {
    return a.triggerAt != b.triggerAt ? a.triggerAt < b.triggerAt : a.id < b.id;
  });
  return out;
}

// An injected clock takes precedence over the system clock, which lets time-dependent results be
// reproduced.
Clock::time_point LegalSchedules::now() const { return deps_.now ? deps_.now() : Clock::now(); }

// The event is tied to the account key and sign-in generation captured when access was granted,
// not to whoever is signed in now. It carries just the root, so a listener has to read the
// schedule again.
void LegalSchedules::emitChanged(const ownedProjectAccess& access, const std::string& root) const {
  deps_.account.emitAuthenticatedRuntimeEvent(access.AccountKey, access.AuthGeneration, kLegalScheduleChangedEvent,
                                              json::Value{{"workspaceRoot", root}});
}

// The shared end of every change. The caller passes the deadline's mutation and its event together
// in `change`; applied apart, table and chain would disagree and the next replay would fail.
// Access is checked before the write, before the notice and before the view is returned. An error
// from the steps after the write does not undo it.
Result<LegalScheduleSnapshot> LegalSchedules::commit(const ownedProjectAccess& access, const domainstore::Store& store,
                                                     uint64_t expected,
                                                     const std::vector<domainstore::Mutation>& change) {
  const AuthSession& session = deps_.account.session;
  VUSK_TRY(revalidateOwnedProject(session, access));
  // The callers' own revision test ran on an earlier snapshot. This one catches a writer that got
  // in since, whose event would also have made the prepared event's previous hash stale.
  if (auto applied = store.ApplyIfRevision(expected, change); !applied.ok()) {
    if (RevisionConflict(applied.error())) return Error::New("案件期限已在其他窗口更新，请刷新后重试");
    return applied.error();
  }
  VUSK_TRY(revalidateOwnedProject(session, access));
  emitChanged(access, access.Root);
  // The view is read back from the store rather than assembled from the arguments, so it carries
  // the new revision that the next change must send as its expected one.
  LegalScheduleSnapshot view = VUSK_TRY(readLegalScheduleSnapshot(store, now()));
  VUSK_TRY(revalidateOwnedProject(session, access));
  return view;
}

// Though a read, this may create the case's directories and tighten the file's mode through
// openLegalWorkflow. Access is checked again after reading, so a session that lost the project
// meanwhile gets no data.
Result<LegalScheduleSnapshot> LegalSchedules::GetLegalSchedule(const std::string& root) {
  const AuthSession& session = deps_.account.session;
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, root));
  const domainstore::Store store = VUSK_TRY(openLegalWorkflow(access.Root));
  LegalScheduleSnapshot view = VUSK_TRY(readLegalScheduleSnapshot(store, now()));
  VUSK_TRY(revalidateOwnedProject(session, access));
  return view;
}

// An empty ID creates a deadline and any other ID must name an existing one. Creation, update and
// completion times and acknowledgements in the incoming record are always replaced, so a caller
// cannot set them.
Result<LegalScheduleSnapshot> LegalSchedules::SaveLegalDeadline(const std::string& root, uint64_t expected,
                                                                LegalDeadline d) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(deps_.account.session, root));
  const domainstore::Store store = VUSK_TRY(openLegalWorkflow(access.Root));
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  VUSK_TRY(validateLegalScheduleState(snap));
  if (snap.Revision != expected) return legalScheduleConflict(expected, snap.Revision);
  // The clock is read once, so the deadline's stamp and its event start from the same instant.
  const Clock::time_point at = now();
  const std::string stamp = VUSK_TRY(legalScheduleMutationTimestamp(snap, at));
  // Trimming comes before the ID test below, so an ID of blanks alone means a new deadline.
  for (std::string* field : {&d.id, &d.title, &d.kind, &d.dueAt, &d.timeZone, &d.status, &d.verificationStatus,
                             &d.source, &d.notes}) {
    *field = std::string(TrimSpace(*field));
  }
  auto due = ParseTimestamp(d.dueAt);
  if (!due.ok()) return Error::New("案件期限日期和时间无效");
  // The due time is stored in the one UTC form: 17:00 at +08:00 becomes 09:00Z. The text
  // comparison with the existing deadline below relies on this, as do the alert IDs.
  d.dueAt = legalScheduleTime(due->ToSystem());
  const std::vector<int64_t> requested = d.reminderMinutes.value_or(std::vector<int64_t>{});
  const std::vector<int64_t> reminders = normalizeReminderMinutes(requested);

  std::optional<LegalDeadline> existing;
  std::vector<int64_t> acks;
  if (!d.id.empty()) {
    existing = legalDeadlineFromSnapshot(snap, d.id);
    if (!existing) return Error::New("要更新的案件期限不存在，请刷新后重试");
    d.createdAt = existing->createdAt;
    // Acknowledgements survive only when both due time and reminder list are unchanged. Cutting
    // reminders 60 and 1440 down to 60 drops an acknowledgement of 60 too, and that reminder
    // becomes active again once its trigger has passed. An absent list counts as an empty one.
    if (d.dueAt == existing->dueAt && reminders == existing->reminderMinutes.value_or(std::vector<int64_t>{})) {
      acks = existing->acknowledgedReminderMinutes.value_or(std::vector<int64_t>{});
    }
  } else {
    auto it = snap.Tables.find("deadlines");
    // With 499 deadlines one more is accepted, with 500 it is refused. Updates skip this test, so
    // a full case can still be edited.
    if (it != snap.Tables.end() && it->second.size() >= kMaxLegalDeadlines) {
      return Error::New("案件期限已达到 " + std::to_string(kMaxLegalDeadlines) + " 项上限");
    }
    d.id = VUSK_TRY(newLegalWorkflowID("deadline-"));
    d.createdAt = stamp;
  }
  // Count and range are tested on the list as sent, not on the normalized one, so a repeated value
  // counts each time it appears.
  if (requested.size() > kMaxLegalReminders) {
    return Error::New("案件提醒最多只能设置 " + std::to_string(kMaxLegalReminders) + " 个");
  }
  for (int64_t m : requested) {
    if (m < 0 || m > kMaxLegalReminderMinutes) return Error::New("案件提醒时间超出安全范围");
  }
  d.reminderMinutes = reminders;
  d.acknowledgedReminderMinutes = normalizeAcknowledgements(acks, reminders);
  d.updatedAt = stamp;
  if (d.status == "completed") {
    // Editing a deadline that is already completed keeps its first completion time. Reopening
    // clears it, and completing it again takes a new stamp.
    d.completedAt = existing && existing->status == "completed" ? existing->completedAt : stamp;
  } else {
    d.completedAt.clear();
  }
  // Refused here in the lawyer's words; the store would name the record and its key.
  VUSK_TRY(checkLegalDeadline(d.id, d));
  // The event is chained from the same snapshot whose revision equals `expected`, which is what
  // lets commit's revision check vouch for its place in the chain.
  const legalScheduleEvent e = VUSK_TRY(newLegalScheduleEvent(snap, existing ? "update" : "create", d.id,
                                                              existing ? &*existing : nullptr, &d, at));
  return commit(access, store, expected,
                {domainstore::Mutation::Put("deadlines", d.id, legalDeadlineJSON(d)),
                 domainstore::Mutation::Put("schedule_events", e.id, legalScheduleEventJSON(e))});
}

// The ID's form is checked before the store is opened. The record leaves the table, but the event
// keeps the full deadline as its `before`, so the history still shows what was deleted.
Result<LegalScheduleSnapshot> LegalSchedules::DeleteLegalDeadline(const std::string& root, const std::string& raw_id,
                                                                  uint64_t expected) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(deps_.account.session, root));
  const std::string id(TrimSpace(raw_id));
  if (!legalIdentifierForm(id, "deadline-")) return Error::New("案件期限标识无效");
  const domainstore::Store store = VUSK_TRY(openLegalWorkflow(access.Root));
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  VUSK_TRY(validateLegalScheduleState(snap));
  if (snap.Revision != expected) return legalScheduleConflict(expected, snap.Revision);
  const std::optional<LegalDeadline> existing = legalDeadlineFromSnapshot(snap, id);
  if (!existing) return Error::New("要删除的案件期限不存在，请刷新后重试");
  const legalScheduleEvent e = VUSK_TRY(newLegalScheduleEvent(snap, "delete", id, &*existing, nullptr, now()));
  return commit(access, store, expected,
                {domainstore::Mutation::Delete("deadlines", id),
                 domainstore::Mutation::Put("schedule_events", e.id, legalScheduleEventJSON(e))});
}

// Accepts only a reminder that activeLegalDeadlineAlerts would currently report: present on a
// pending deadline, triggered and not yet acknowledged.
Result<LegalScheduleSnapshot> LegalSchedules::AcknowledgeLegalReminder(const std::string& root,
                                                                       const std::string& raw_id, int64_t m,
                                                                       uint64_t expected) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(deps_.account.session, root));
  const domainstore::Store store = VUSK_TRY(openLegalWorkflow(access.Root));
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  VUSK_TRY(validateLegalScheduleState(snap));
  if (snap.Revision != expected) return legalScheduleConflict(expected, snap.Revision);
  const std::string id(TrimSpace(raw_id));
  const std::optional<LegalDeadline> existing = legalDeadlineFromSnapshot(snap, id);
  // A missing deadline yields an empty list here, so it gets the same refusal as a reminder the
  // deadline does not have.
  const std::vector<int64_t> reminders =
      existing ? existing->reminderMinutes.value_or(std::vector<int64_t>{}) : std::vector<int64_t>{};
  if (!existing || !containsInt(reminders, m)) return Error::New("待确认的案件提醒不存在");
  std::vector<int64_t> acks = existing->acknowledgedReminderMinutes.value_or(std::vector<int64_t>{});
  if (containsInt(acks, m)) return Error::New("该案件提醒已经确认");
  const Clock::time_point at = now();
  const auto due = ParseTime(existing->dueAt);
  // For a 12:00 due time and a 60-minute reminder, 10:59 is refused and 11:00 accepted. There is
  // no upper bound, so an overdue reminder can still be acknowledged.
  if (!due || existing->status != "pending" || at < *due - std::chrono::minutes(m)) {
    return Error::New("该案件提醒尚未触发或已结束");
  }
  LegalDeadline after = *existing;
  // Appending can break the ascending order that containsInt expects, hence the normalizing before
  // the list is stored.
  acks.push_back(m);
  after.acknowledgedReminderMinutes = normalizeAcknowledgements(acks, reminders);
  after.updatedAt = VUSK_TRY(legalScheduleMutationTimestamp(snap, at));
  const legalScheduleEvent e = VUSK_TRY(newLegalScheduleEvent(snap, "acknowledge", id, &*existing, &after, at));
  return commit(access, store, expected,
                {domainstore::Mutation::Put("deadlines", id, legalDeadlineJSON(after)),
                 domainstore::Mutation::Put("schedule_events", e.id, legalScheduleEventJSON(e))});
}

// A missing or null argument reads as empty text and leaves the refusal to the method called; only
// a value of another type is an error here.
Result<std::string> scheduleTextArg(const json::Value& args, size_t i, std::string_view name) {
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return std::string();
  if (!args[i].is_string()) return Error::New(std::string(name) + " 必须是文本");
  return args[i].get<std::string>();
}

// A missing or null revision reads as 0, which passes the stale-revision check only while the
// store itself is at revision 0.
Result<uint64_t> scheduleRevisionArg(const json::Value& args, size_t i, std::string_view name) {
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return uint64_t{0};
  // The unsigned test comes first so that a value above the int64 range is accepted without being
  // converted to int64. A number written as 3.0 is a float and is refused.
  if (!args[i].is_number_unsigned() && !(args[i].is_number_integer() && args[i].get<int64_t>() >= 0)) {
    return Error::New(std::string(name) + " 必须是非负整数");
  }
  return args[i].get<uint64_t>();
}

// The handlers hold `schedules` by reference, so it must outlive the registered methods.
void RegisterLegalDeadlineMethods(BoundMethods& m, LegalSchedules& schedules) {
  m.Register("GetLegalSchedule", [&schedules](const json::Value& args) -> Result<json::Value> {
    return legalScheduleSnapshotJSON(VUSK_TRY(schedules.GetLegalSchedule(VUSK_TRY(scheduleTextArg(args, 0, "workspaceRoot")))));
  });
  m.Register("SaveLegalDeadline", [&schedules](const json::Value& args) -> Result<json::Value> {
    if (!args.is_array() || args.empty() || !args[0].is_object()) return Error::New("案件期限请求无效");
    const json::Value& req = args[0];
    // This method takes one request object instead of positional arguments. Its two fields are put
    // into an array so the positional readers apply the same rules, with an absent field becoming
    // null and then the default.
    const json::Value wrapped = json::Value::array({req.value("workspaceRoot", json::Value()),
                                                    req.value("expectedRevision", json::Value())});
    const std::string root = VUSK_TRY(scheduleTextArg(wrapped, 0, "workspaceRoot"));
    const uint64_t expected = VUSK_TRY(scheduleRevisionArg(wrapped, 1, "expectedRevision"));
    auto it = req.find("deadline");
    if (it == req.end() || !it->is_object()) return Error::New("案件期限请求无效");
    auto deadline = decodeLegalDeadline(*it);
    if (!deadline.ok()) return Error::New("案件期限请求无效");
    return legalScheduleSnapshotJSON(VUSK_TRY(schedules.SaveLegalDeadline(root, expected, std::move(*deadline))));
  });
  m.Register("DeleteLegalDeadline", [&schedules](const json::Value& args) -> Result<json::Value> {
    return legalScheduleSnapshotJSON(VUSK_TRY(schedules.DeleteLegalDeadline(
        VUSK_TRY(scheduleTextArg(args, 0, "workspaceRoot")), VUSK_TRY(scheduleTextArg(args, 1, "deadlineId")),
        VUSK_TRY(scheduleRevisionArg(args, 2, "expectedRevision")))));
  });
  m.Register("AcknowledgeLegalReminder", [&schedules](const json::Value& args) -> Result<json::Value> {
    // The minutes get no default, because 0 is a valid reminder, the one at the due time itself.
    // The revision in fourth place may be left out and then reads as 0.
    if (!args.is_array() || args.size() < 3 || !args[2].is_number_integer()) return Error::New("待确认的案件提醒不存在");
    return legalScheduleSnapshotJSON(VUSK_TRY(schedules.AcknowledgeLegalReminder(
        VUSK_TRY(scheduleTextArg(args, 0, "workspaceRoot")), VUSK_TRY(scheduleTextArg(args, 1, "deadlineId")),
        args[2].get<int64_t>(), VUSK_TRY(scheduleRevisionArg(args, 3, "expectedRevision")))));
  });
}

}  // namespace vusk::desktop

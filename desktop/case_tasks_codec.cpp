// The JSON form of the case-task records. Writing follows the stored field order and leaves out
// empty optional fields, so that two tasks are equal exactly when they would be stored alike.
// Reading checks every field's type; strict reading also refuses undeclared fields.
#include <algorithm>
#include <array>
#include <initializer_list>

#include "desktop/case_tasks.h"

namespace vusk::desktop {
namespace {

// With omit_empty false the key is written even for an empty string, which is how required fields
// stay present in the stored record.
void PutStr(json::Value& out, const char* key, const std::string& v, bool omit_empty) {
  if (!omit_empty || !v.empty()) out[key] = v;
}
// The numeric twin of PutStr: with omit_zero a 0 leaves no key. On reading, a missing key leaves
// the target at its initial value.
template <typename T>
void PutNum(json::Value& out, const char* key, T v, bool omit_zero) {
  if (!omit_zero || v != 0) out[key] = v;
}

// Reads fields of one object, remembering the first type fault. Members are matched to the
// declared keys once; stored records list them in declared order, so each match is one compare.
class FieldReader {
 public:
  // Keeps a reference to `v` and a view of `what`, so both must outlive the reader. `what` becomes
  // the prefix of each error message.
  FieldReader(const json::Value& v, std::string_view what) : v_(v), what_(what) {}

  // Must run before any field is read, since it fills the key table and the slots that child()
  // looks into. Without it every lookup finds nothing.
  Status start(bool strict, std::initializer_list<std::string_view> keys) {
    if (!v_.is_object()) return Error::New(std::string(what_) + ": not an object");
    // The key table has a fixed 32 entries and the copy below does not check bounds. The longest
    // list here, the case task's, uses 25.
    if (keys.size() > keys_.size()) return Error::New(std::string(what_) + ": too many fields declared");
    std::copy(keys.begin(), keys.end(), keys_.begin());
    count_ = keys.size();
    // A single pass over the record sorts its members into slots by declared position. The readers
    // then go to the slot instead of searching the JSON object again.
    for (auto it = v_.begin(); it != v_.end(); ++it) {
      const int i = index(it.key());
      if (i >= 0) {
        slots_[i] = &it.value();
      } else if (strict) {
        // The error carries its own code, so a caller can tell an undeclared field from other
        // faults. Without strict the extra member is skipped, and it is lost if the record is
        // written again.
        return Error::New(std::string(what_) + ": unknown field " + json::QuoteString(it.key(), false),
                          std::string(json::kUnknownFieldCode));
      }
    }
    // Rewinds the search, because the field reads that follow begin at the first declared key
    // again.
    cursor_ = 0;
    return Ok();
  }
  // Leaves `out` untouched when the member is absent, null or of the wrong type; just the last
  // case is recorded as a fault.
  void str(const char* key, std::string& out) {
    const json::Value* v = child(key);
    if (!v) return;
    if (!v->is_string()) return fail(key);
    out = v->get<std::string>();
  }
  void i64(const char* key, int64_t& out) {
    const json::Value* v = child(key);
    if (!v) return;
    if (v->is_number_unsigned()) {
      // A stored 9223372036854775808 is one above INT64_MAX. It is reported as a fault rather than
      // cast into a negative number.
      const uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return fail(key);
      out = static_cast<int64_t>(u);
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      fail(key);
    }
  }
  void u64(const char* key, uint64_t& out) {
    const json::Value* v = child(key);
    if (!v) return;
    if (v->is_number_unsigned()) {
      // A non-negative number may also be held as a signed integer, so both forms are accepted: a
      // signed 7 reads as 7, while -1 or 1.5 is a fault.
      out = v->get<uint64_t>();
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(v->get<int64_t>());
    } else {
      fail(key);
    }
  }
  // The member under `key`; none when absent or null.
  const json::Value* child(const char* key) {
    const int i = index(key);
    // A key left out of the start() list gives -1 here and looks just like an absent member, with
    // no error. Each key that is read must therefore be declared too.
    if (i < 0 || !slots_[i] || slots_[i]->is_null()) return nullptr;
    return slots_[i];
  }
  // Keeps the first fault and ignores later ones, so reading can run on over the remaining fields
  // without a check after each.
  void fail(const char* key) {
    if (err_.ok()) err_ = Error::New(std::string(what_) + ": field \"" + key + "\" has the wrong type");
  }
  // Call it once, after the last read: it moves the recorded status out of the reader.
  Status done() { return std::move(err_); }

 private:
  // Searches in a circle from just behind the last match. Take the keys id, title, description,
  // status and a record without description: after title the cursor is 2, so status is compared
  // with entry 2, then found at entry 3, and the cursor becomes 4, which wraps to 0. An unknown
  // key costs a full round and leaves the cursor in place. With no keys the loop never runs, so
  // the modulo never divides by zero.
  int index(std::string_view key) {
    for (size_t n = 0; n < count_; ++n) {
      const size_t i = (cursor_ + n) % count_;
      if (keys_[i] == key) {
        cursor_ = i + 1;
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  const json::Value& v_;
  std::string_view what_;
  std::array<std::string_view, 32> keys_{};  // copied: the caller's list ends with its call
  size_t count_ = 0, cursor_ = 0;
  // Runs parallel to keys_: slots_[i] points at the member named keys_[i], or is null. The
  // pointers lead into v_, so the JSON must not change while the reader is in use.
  std::array<const json::Value*, 32> slots_{};
  Status err_ = Ok();
};

// Status and revision are written even when empty or 0; the other fields appear when they hold
// something.
json::Value SyncValueToJSON(const CaseTaskSyncValue& s) {
  json::Value out = json::Value::object();
  out["status"] = s.status;
  PutStr(out, "title", s.title, true);
  PutStr(out, "priority", s.priority, true);
  PutStr(out, "plannedAt", s.plannedAt, true);
  PutStr(out, "assigneeName", s.assigneeName, true);
  PutStr(out, "reviewerName", s.reviewerName, true);
  PutNum(out, "creatorId", s.creatorId, true);
  PutNum(out, "assigneeId", s.assigneeId, true);
  PutNum(out, "reviewerId", s.reviewerId, true);
  out["revision"] = s.revision;
  PutStr(out, "updatedAt", s.updatedAt, true);
  return out;
}

// Used for both sides of a conflict. The fields are read in declared order, which keeps each key
// search short.
Result<CaseTaskSyncValue> SyncValueFromJSON(const json::Value& v, bool strict) {
  FieldReader r(v, "task sync value");
  VUSK_TRY(r.start(strict, {"status", "title", "priority", "plannedAt", "assigneeName", "reviewerName", "creatorId",
                            "assigneeId", "reviewerId", "revision", "updatedAt"}));
  CaseTaskSyncValue s;
  r.str("status", s.status);
  r.str("title", s.title);
  r.str("priority", s.priority);
  r.str("plannedAt", s.plannedAt);
  r.str("assigneeName", s.assigneeName);
  r.str("reviewerName", s.reviewerName);
  r.i64("creatorId", s.creatorId);
  r.i64("assigneeId", s.assigneeId);
  r.i64("reviewerId", s.reviewerId);
  r.u64("revision", s.revision);
  r.str("updatedAt", s.updatedAt);
  // Type faults gathered by the reads above surface here, so a half-filled value is never
  // returned.
  VUSK_TRY(r.done());
  return s;
}

// Reads what caseTaskSyncOperationToJSON writes. A new field needs its key in the start() list as
// well as a read call, or strict reading refuses the record just written.
Result<CaseTaskSyncOperation> OperationFromJSON(const json::Value& v, bool strict) {
  FieldReader r(v, "task sync operation");
  VUSK_TRY(r.start(strict, {"operationId", "idempotencyKey", "accountScope", "kind", "remoteCaseId", "remoteTaskId",
                            "expectedRevision", "protocolVersion", "expectedAccessRevision", "targetStatus", "state",
                            "attempts", "createdAt", "lastAttemptAt", "nextAttemptAt", "lastErrorCode", "lastError"}));
  CaseTaskSyncOperation op;
  r.str("operationId", op.operationId);
  r.str("idempotencyKey", op.idempotencyKey);
  r.str("accountScope", op.accountScope);
  r.str("kind", op.kind);
  r.str("remoteCaseId", op.remoteCaseId);
  r.str("remoteTaskId", op.remoteTaskId);
  r.u64("expectedRevision", op.expectedRevision);
  r.i64("protocolVersion", op.protocolVersion);
  r.u64("expectedAccessRevision", op.expectedAccessRevision);
  r.str("targetStatus", op.targetStatus);
  r.str("state", op.state);
  r.i64("attempts", op.attempts);
  r.str("createdAt", op.createdAt);
  r.str("lastAttemptAt", op.lastAttemptAt);
  r.str("nextAttemptAt", op.nextAttemptAt);
  r.str("lastErrorCode", op.lastErrorCode);
  r.str("lastError", op.lastError);
  VUSK_TRY(r.done());
  return op;
}

}  // namespace

// Keeps the key order declared in OperationFromJSON. `attempts` is stored even at 0, whereas
// protocolVersion and expectedAccessRevision are left out at 0.
json::Value caseTaskSyncOperationToJSON(const CaseTaskSyncOperation& op) {
  json::Value out = json::Value::object();
  out["operationId"] = op.operationId;
  out["idempotencyKey"] = op.idempotencyKey;
  out["accountScope"] = op.accountScope;
  out["kind"] = op.kind;
  out["remoteCaseId"] = op.remoteCaseId;
  out["remoteTaskId"] = op.remoteTaskId;
  out["expectedRevision"] = op.expectedRevision;
  PutNum(out, "protocolVersion", op.protocolVersion, true);
  PutNum(out, "expectedAccessRevision", op.expectedAccessRevision, true);
  out["targetStatus"] = op.targetStatus;
  out["state"] = op.state;
  out["attempts"] = op.attempts;
  out["createdAt"] = op.createdAt;
  PutStr(out, "lastAttemptAt", op.lastAttemptAt, true);
  PutStr(out, "nextAttemptAt", op.nextAttemptAt, true);
  PutStr(out, "lastErrorCode", op.lastErrorCode, true);
  PutStr(out, "lastError", op.lastError, true);
  return out;
}

// The order of these statements and the choice of omitted fields decide the stored text. Changing
// either makes an unchanged task serialize differently from one written before.
json::Value caseTaskToJSON(const CaseTask& t) {
  json::Value out = json::Value::object();
  out["id"] = t.id;
  out["title"] = t.title;
  PutStr(out, "description", t.description, true);
  out["status"] = t.status;
  out["priority"] = t.priority;
  PutStr(out, "plannedAt", t.plannedAt, true);
  PutStr(out, "legalDeadlineId", t.legalDeadlineId, true);
  PutStr(out, "assigneeName", t.assigneeName, true);
  PutStr(out, "reviewerName", t.reviewerName, true);
  PutStr(out, "outcomePath", t.outcomePath, true);
  out["createdAt"] = t.createdAt;
  out["updatedAt"] = t.updatedAt;
  PutStr(out, "completedAt", t.completedAt, true);
  PutStr(out, "source", t.source, true);
  PutStr(out, "remoteCaseId", t.remoteCaseId, true);
  PutStr(out, "remoteTaskId", t.remoteTaskId, true);
  PutNum(out, "remoteRevision", t.remoteRevision, true);
  PutNum(out, "remoteCreatorId", t.remoteCreatorId, true);
  PutNum(out, "remoteAssigneeId", t.remoteAssigneeId, true);
  PutNum(out, "remoteReviewerId", t.remoteReviewerId, true);
  PutStr(out, "remoteUpdatedAt", t.remoteUpdatedAt, true);
  PutStr(out, "syncState", t.syncState, true);
  PutStr(out, "accountScope", t.accountScope, true);
  // An empty list gets no key, so a task without operations has one stored form rather than two.
  if (!t.syncOperations.empty()) {
    json::Value ops = json::Value::array();
    for (const auto& op : t.syncOperations) ops.push_back(caseTaskSyncOperationToJSON(op));
    out["syncOperations"] = std::move(ops);
  }
  if (t.syncConflict) {
    const CaseTaskSyncConflict& c = *t.syncConflict;
    // Unlike the task's optional strings, the conflict's own fields are written even when empty,
    // and both sides are present.
    out["syncConflict"] = json::Value{{"operationId", c.operationId},
                                      {"accountScope", c.accountScope},
                                      {"detectedAt", c.detectedAt},
                                      {"local", SyncValueToJSON(c.local)},
                                      {"remote", SyncValueToJSON(c.remote)}};
  }
  return out;
}

// `strict` is handed down to the nested operations and conflict, so an undeclared field is refused
// at every depth. Absent members are no error, not even the ones the writer stores every time.
Result<CaseTask> caseTaskFromJSON(const json::Value& v, bool strict) {
  FieldReader r(v, "case task");
  VUSK_TRY(r.start(strict, {"id", "title", "description", "status", "priority", "plannedAt", "legalDeadlineId",
                            "assigneeName", "reviewerName", "outcomePath", "createdAt", "updatedAt", "completedAt",
                            "source", "remoteCaseId", "remoteTaskId", "remoteRevision", "remoteCreatorId",
                            "remoteAssigneeId", "remoteReviewerId", "remoteUpdatedAt", "syncState", "accountScope",
                            "syncOperations", "syncConflict"}));
  CaseTask t;
  r.str("id", t.id);
  r.str("title", t.title);
  r.str("description", t.description);
  r.str("status", t.status);
  r.str("priority", t.priority);
  r.str("plannedAt", t.plannedAt);
  r.str("legalDeadlineId", t.legalDeadlineId);
  r.str("assigneeName", t.assigneeName);
  r.str("reviewerName", t.reviewerName);
  r.str("outcomePath", t.outcomePath);
  r.str("createdAt", t.createdAt);
  r.str("updatedAt", t.updatedAt);
  r.str("completedAt", t.completedAt);
  r.str("source", t.source);
  r.str("remoteCaseId", t.remoteCaseId);
  r.str("remoteTaskId", t.remoteTaskId);
  r.u64("remoteRevision", t.remoteRevision);
  r.i64("remoteCreatorId", t.remoteCreatorId);
  r.i64("remoteAssigneeId", t.remoteAssigneeId);
  r.i64("remoteReviewerId", t.remoteReviewerId);
  r.str("remoteUpdatedAt", t.remoteUpdatedAt);
  r.str("syncState", t.syncState);
  r.str("accountScope", t.accountScope);
  if (const json::Value* ops = r.child("syncOperations")) {
    if (!ops->is_array()) {
      r.fail("syncOperations");
    } else {
      // A bad element ends the read at once with its own error, ahead of any type fault the outer
      // reader has already noted. One bad operation thus fails the whole task.
      for (const json::Value& op : *ops) t.syncOperations.push_back(VUSK_TRY(OperationFromJSON(op, strict)));
    }
  }
  // Absent or null leaves the task without a conflict. Any other value that is not an object is
  // refused by the nested start().
  if (const json::Value* c = r.child("syncConflict")) {
    FieldReader cr(*c, "task sync conflict");
    VUSK_TRY(cr.start(strict, {"operationId", "accountScope", "detectedAt", "local", "remote"}));
    CaseTaskSyncConflict conflict;
    cr.str("operationId", conflict.operationId);
    cr.str("accountScope", conflict.accountScope);
    cr.str("detectedAt", conflict.detectedAt);
    if (const json::Value* local = cr.child("local")) conflict.local = VUSK_TRY(SyncValueFromJSON(*local, strict));
    if (const json::Value* remote = cr.child("remote")) conflict.remote = VUSK_TRY(SyncValueFromJSON(*remote, strict));
    VUSK_TRY(cr.done());
    t.syncConflict = std::move(conflict);
  }
  // Comes after the nested parts because the syncOperations branch can still record a fault in
  // `r`.
  VUSK_TRY(r.done());
  return t;
}

json::Value caseTaskEventToJSON(const CaseTaskEvent& e) {
  json::Value out = json::Value::object();
  out["id"] = e.id;
  out["seq"] = e.seq;
  out["time"] = e.time;
  out["action"] = e.action;
  out["taskId"] = e.taskId;
  // Each side is written when it is set, so the reader can tell a missing side from a task with
  // empty fields.
  if (e.before) out["before"] = caseTaskToJSON(*e.before);
  if (e.after) out["after"] = caseTaskToJSON(*e.after);
  return out;
}

Result<CaseTaskEvent> caseTaskEventFromJSON(const json::Value& v, bool strict) {
  FieldReader r(v, "case task event");
  VUSK_TRY(r.start(strict, {"id", "seq", "time", "action", "taskId", "before", "after"}));
  CaseTaskEvent e;
  r.str("id", e.id);
  r.u64("seq", e.seq);
  r.str("time", e.time);
  r.str("action", e.action);
  r.str("taskId", e.taskId);
  // A side of the wrong type is reported by the nested reader under "case task", not as a fault of
  // this event's field.
  if (const json::Value* before = r.child("before")) e.before = VUSK_TRY(caseTaskFromJSON(*before, strict));
  if (const json::Value* after = r.child("after")) e.after = VUSK_TRY(caseTaskFromJSON(*after, strict));
  VUSK_TRY(r.done());
  return e;
}

// Copies by writing the task to JSON text and parsing it back, so the result holds exactly what
// the stored form keeps. Either half can fail, hence the Result.
Result<CaseTask> cloneCaseTask(const CaseTask& task) {
  const std::string text = VUSK_TRY(json::Write(caseTaskToJSON(task)));
  return caseTaskFromJSON(VUSK_TRY(json::Parse(text)), false);
}

}  // namespace vusk::desktop

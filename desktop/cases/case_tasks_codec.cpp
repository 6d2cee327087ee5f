// The JSON form of the case-task records. Writing follows the stored field order and leaves out
// empty optional fields, so that two tasks are equal exactly when they would be stored alike.
// Reading checks every field's type; strict reading also refuses undeclared fields.
#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <vector>

#include "desktop/cases/case_tasks.h"
#include "internal/base/json_raw.h"

namespace vusk::desktop {
namespace {

// Leaving a member out loses nothing only where the struct's own default is the empty string,
// because the readers below keep that default when a member is absent.
void PutStr(json::Value& out, const char* key, const std::string& v, bool omit_empty) {
  if (!omit_empty || !v.empty()) out[key] = v;
}
// Only zero counts as empty: with `omit_zero` set, 0 is dropped while -1 is still written.
template <typename T>
void PutNum(json::Value& out, const char* key, T v, bool omit_zero) {
  if (!omit_zero || v != 0) out[key] = v;
}

// The two sources of records: a parsed value (the page's requests) and the text of a stored
// record, read without building a parsed value. Both check every field's type, refuse duplicate
// members and, when strict, undeclared ones; members are matched to the declared keys once, and
// stored records list them in declared order, so each match is one compare.
class KeyIndex {
 public:
  Status declare(std::string_view what, std::initializer_list<std::string_view> keys) {
    // The index that find() returns also addresses `slots_` in both readers, so the limit of 32
    // has to be raised in all three classes together. The longest list here is the task's, with 25
    // keys.
    if (keys.size() > keys_.size()) return Error::New(std::string(what) + ": too many fields declared");
    // The views are copied, not the characters. That holds because the callers pass string
    // literals, which live as long as the program.
    std::copy(keys.begin(), keys.end(), keys_.begin());  // copied: the caller's list ends with its call
    count_ = keys.size();
    return Ok();
  }
  // Searches from the key after the last match and wraps round, so the order of members affects
  // speed and not the result. An unknown key costs `count_` compares and leaves the cursor where
  // it was.
  int find(std::string_view key) {
    for (size_t n = 0; n < count_; ++n) {
      // After the last of 11 keys matches, `cursor_` is 11 and the remainder brings the next
      // search back to 0. If "title" (1) was matched and "priority" is left out, "plannedAt" (3)
      // is found on the second compare, after 2.
      const size_t i = (cursor_ + n) % count_;
      if (keys_[i] == key) {
        cursor_ = i + 1;
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  // Both start() methods call this after matching the members, so that the field reads, made in
  // declared order, begin again at the first key.
  void rewind() { cursor_ = 0; }

 private:
  std::array<std::string_view, 32> keys_{};
  size_t count_ = 0, cursor_ = 0;
};

// Carries an error code of its own, which the wrong-type errors lack, so a caller can tell an
// undeclared field from a malformed one.
Error UnknownField(std::string_view what, std::string_view key) {
  return Error::New(std::string(what) + ": unknown field " + json::QuoteString(key, false),
                    std::string(json::kUnknownFieldCode));
}

// Offers the same methods as TextReader, so the `...From` templates work with either. start() must
// succeed first, then the fields are read, and done() reports the first type error.
class ParsedReader {
 public:
  using Source = const json::Value*;
  // Holds a reference to the value and a view of the name, so both must outlive the reader.
  ParsedReader(Source v, std::string_view what) : v_(*v), what_(what) {}

  // Fills `slots_` with pointers to the members found. No field types are checked here, and
  // without `strict` an undeclared member is skipped.
  Status start(bool strict, std::initializer_list<std::string_view> keys) {
    if (!v_.is_object()) return Error::New(std::string(what_) + ": not an object");
    VUSK_TRY(index_.declare(what_, keys));
    for (auto it = v_.begin(); it != v_.end(); ++it) {
      const int i = index_.find(it.key());
      if (i >= 0) {
        slots_[i] = &it.value();
      } else if (strict) {
        return UnknownField(what_, it.key());
      }
    }
    index_.rewind();
    return Ok();
  }
  // Like the other field methods, leaves `out` untouched when the member is absent, null or of the
  // wrong type. A wrong type is only recorded, and reading goes on until done().
  void str(const char* key, std::string& out) {
    const json::Value* v = member(key);
    if (!v) return;
    if (!v->is_string()) return fail(key);
    out = v->get<std::string>();
  }
  void i64(const char* key, int64_t& out) {
    const json::Value* v = member(key);
    if (!v) return;
    // Parsed numbers that are not negative are held as unsigned, so they need a range check:
    // 9223372036854775807 passes, while 9223372036854775808 fails instead of turning negative.
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else {
      fail(key);
    }
  }
  void u64(const char* key, uint64_t& out) {
    const json::Value* v = member(key);
    if (!v) return;
    if (v->is_number_unsigned()) {
      out = v->get<uint64_t>();
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
      // Reached by a value held as signed, as one built in code from an int64_t may be: 5 is
      // accepted here and -1 is refused.
      out = static_cast<uint64_t>(v->get<int64_t>());
    } else {
      fail(key);
    }
  }
  // Does not check the type: a child that is a number, say, is refused by the start() of the
  // reader made for it.
  std::optional<Source> child(const char* key) {
    const json::Value* v = member(key);
    return v ? std::optional<Source>(v) : std::nullopt;
  }
  // A member of the wrong type gives an empty list, so the caller's loop does nothing and the
  // error comes out of done().
  std::vector<Source> elements(const char* key) {
    std::vector<Source> out;
    const json::Value* v = member(key);
    if (!v) return out;
    if (!v->is_array()) {
      fail(key);
      return out;
    }
    for (const json::Value& e : *v) out.push_back(&e);
    return out;
  }
  // Keeps the first error only, so the message names the earliest bad field in the order of the
  // reads.
  void fail(const char* key) {
    if (err_.ok()) err_ = Error::New(std::string(what_) + ": field \"" + key + "\" has the wrong type");
  }
  // Moves the error out, so it is called once, after the last field.
  Status done() { return std::move(err_); }

 private:
  // The member under `key`; none when absent or null.
  const json::Value* member(const char* key) {
    // A key missing from the list given to start() yields -1 and reads as absent, with no error. A
    // field that is renamed or added must therefore be spelled alike in the list and in the read.
    const int i = index_.find(key);
    if (i < 0 || !slots_[i] || slots_[i]->is_null()) return nullptr;
    return slots_[i];
  }

  const json::Value& v_;
  std::string_view what_;
  KeyIndex index_;
  // Indexed by KeyIndex position; a null pointer means that the member was not in the object.
  std::array<const json::Value*, 32> slots_{};
  Status err_ = Ok();
};

// Keeps views into the record's text instead of building a value tree. The text must outlive the
// reader and the views that child() and elements() return; strings are copied into the result.
class TextReader {
 public:
  using Source = std::string_view;
  TextReader(Source text, std::string_view what) : text_(text), what_(what) {}

  // Walks the top level of the object once and notes where each declared member's value lies.
  // Nested objects and arrays are stepped over whole here, and read later by readers of their own.
  Status start(bool strict, std::initializer_list<std::string_view> keys) {
    VUSK_TRY(index_.declare(what_, keys));
    size_t pos = json::SkipSpace(text_, 0);
    if (pos >= text_.size() || text_[pos] != '{') return Error::New(std::string(what_) + ": not an object");
    pos = json::SkipSpace(text_, pos + 1);
    if (pos < text_.size() && text_[pos] == '}') return Ok();
    while (true) {
      // Decoded before matching, so a key written with escapes matches its plain spelling and
      // counts as its duplicate. DecodeString moves `pos` past the closing quote.
      const std::string key = VUSK_TRY(json::DecodeString(text_, pos));
      pos = json::SkipSpace(text_, pos);
      if (pos >= text_.size() || text_[pos] != ':') return Syntax();
      pos = json::SkipSpace(text_, pos + 1);
      const size_t end = VUSK_TRY(json::ScanValue(text_, pos));
      const int i = index_.find(key);
      if (i >= 0) {
        // Tests presence and not the value, so a null followed by a second member of the same name
        // is refused too.
        if (set_[i]) return Error::New(std::string(what_) + ": duplicate field " + json::QuoteString(key, false));
        // For `{"seq": 7}` the key ends at 6, the value starts at 8 and ScanValue returns 9, so
        // the slot holds the one character 7.
        slots_[i] = text_.substr(pos, end - pos);
        set_[i] = true;
      } else if (strict) {
        return UnknownField(what_, key);
      }
      pos = json::SkipSpace(text_, end);
      if (pos < text_.size() && text_[pos] == ',') {
        // The loop then expects another key, so a comma straight before the closing brace is an
        // error.
        pos = json::SkipSpace(text_, pos + 1);
        continue;
      }
      if (pos < text_.size() && text_[pos] == '}') break;
      return Syntax();
    }
    index_.rewind();
    return Ok();
  }
  void str(const char* key, std::string& out) {
    auto v = member(key);
    if (!v) return;
    // The first character settles the type. The bytes are checked as UTF-8 because the shortcut
    // below copies them as they stand.
    if (v->front() != '"' || !IsValidUtf8(*v)) return fail(key);
    // start() checked the literal's syntax; one without escapes is its own text.
    const std::string_view body = v->substr(1, v->size() - 2);
    if (body.find('\\') == std::string_view::npos) {
      out.assign(body);
      return;
    }
    // With an escape present the whole literal is decoded, quotes included, hence `*v` and not
    // `body`.
    size_t pos = 0;
    auto text = json::DecodeString(*v, pos);
    if (!text.ok()) return fail(key);
    out = std::move(*text);
  }
  void i64(const char* key, int64_t& out) { number(key, out); }
  void u64(const char* key, uint64_t& out) { number(key, out); }
  std::optional<Source> child(const char* key) { return member(key); }
  // Cuts the array into views of its elements without reading them; `[]` gives an empty list.
  // ScanValue steps over nested commas and brackets, so only the outer ones are seen here.
  std::vector<Source> elements(const char* key) {
    std::vector<Source> out;
    auto v = member(key);
    if (!v) return out;
    if (v->front() != '[') {
      fail(key);
      return out;
    }
    size_t pos = json::SkipSpace(*v, 1);
    while (pos < v->size() && (*v)[pos] != ']') {
      auto end = json::ScanValue(*v, pos);
      if (!end.ok()) {
        fail(key);
        return out;
      }
      out.push_back(v->substr(pos, *end - pos));
      pos = json::SkipSpace(*v, *end);
      if (pos < v->size() && (*v)[pos] == ',') pos = json::SkipSpace(*v, pos + 1);
    }
    return out;
  }
  void fail(const char* key) {
    if (err_.ok()) err_ = Error::New(std::string(what_) + ": field \"" + key + "\" has the wrong type");
  }
  Status done() { return std::move(err_); }

 private:
  Error Syntax() const { return Error::New(std::string(what_) + ": not a JSON object", std::string(json::kSyntaxCode)); }
  // The member's text under `key`; none when absent or null.
  std::optional<std::string_view> member(const char* key) {
    // The compare is with the bare word, so the string "null", which keeps its quotes in the slot,
    // is still a value.
    const int i = index_.find(key);
    if (i < 0 || !set_[i] || slots_[i] == "null") return std::nullopt;
    return slots_[i];
  }
  // Shared by i64() and u64(); the type of `out` sets the range.
  template <typename T>
  void number(const char* key, T& out) {
    auto v = member(key);
    if (!v) return;
    // An integer: a fraction or an exponent makes it a float, as the parsed reading sees it.
    if (v->find_first_of(".eE") != std::string_view::npos) return fail(key);
    T value{};
    // The whole text must be used up, which refuses strings, objects and true. A number out of
    // range sets `ec`, as does a minus sign when `T` is unsigned, so the limits match those of
    // ParsedReader.
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), value);
    if (ec != std::errc() || end != v->data() + v->size()) return fail(key);
    out = value;
  }

  std::string_view text_;
  std::string_view what_;
  KeyIndex index_;
  std::array<std::string_view, 32> slots_{};
  std::array<bool, 32> set_{};
  Status err_ = Ok();
};

// Status and revision are written even when empty or zero; the other fields are left out then.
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

// The template on the reader keeps one list of fields for both sources. The reads follow the order
// of the declared list, so that a lookup usually hits on its first compare.
template <class R>
Result<CaseTaskSyncValue> SyncValueFrom(typename R::Source v, bool strict) {
  R r(v, "task sync value");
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
  VUSK_TRY(r.done());
  return s;
}

// Takes one element of a task's "syncOperations". The caller's `strict` is handed down, so
// undeclared fields are refused at this depth too.
template <class R>
Result<CaseTaskSyncOperation> OperationFrom(typename R::Source v, bool strict) {
  R r(v, "task sync operation");
  VUSK_TRY(r.start(strict, {"operationId", "idempotencyKey", "accountScope", "kind", "remoteCaseId", "remoteTaskId",
                            "expectedRevision", "protocolVersion", "expectedAccessRevision", "targetStatus", "fromStatus",
                            "state", "attempts", "createdAt", "lastAttemptAt", "nextAttemptAt", "lastErrorCode", "lastError"}));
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
  r.str("fromStatus", op.fromStatus);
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

// An error in a nested record returns at once, ahead of a type error already noted in the task's
// own fields, which waits for done().
template <class R>
Result<CaseTask> TaskFrom(typename R::Source v, bool strict) {
  R r(v, "case task");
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
  // A null list counts as absent, but a null inside the list is an error, since OperationFrom
  // needs an object.
  for (auto op : r.elements("syncOperations")) t.syncOperations.push_back(VUSK_TRY(OperationFrom<R>(op, strict)));
  // An absent or null conflict leaves `t.syncConflict` unset, which is distinct from a conflict
  // whose fields are all missing.
  if (auto c = r.child("syncConflict")) {
    R cr(*c, "task sync conflict");
    VUSK_TRY(cr.start(strict, {"operationId", "accountScope", "detectedAt", "local", "remote"}));
    CaseTaskSyncConflict conflict;
    cr.str("operationId", conflict.operationId);
    cr.str("accountScope", conflict.accountScope);
    cr.str("detectedAt", conflict.detectedAt);
    // Without this member `conflict.local` stays a default value, yet caseTaskToJSON writes both
    // sides out again.
    if (auto local = cr.child("local")) conflict.local = VUSK_TRY(SyncValueFrom<R>(*local, strict));
    if (auto remote = cr.child("remote")) conflict.remote = VUSK_TRY(SyncValueFrom<R>(*remote, strict));
    VUSK_TRY(cr.done());
    t.syncConflict = std::move(conflict);
  }
  VUSK_TRY(r.done());
  return t;
}

template <class R>
Result<CaseTaskEvent> EventFrom(typename R::Source v, bool strict) {
  R r(v, "case task event");
  VUSK_TRY(r.start(strict, {"id", "seq", "time", "action", "taskId", "before", "after"}));
  CaseTaskEvent e;
  r.str("id", e.id);
  r.u64("seq", e.seq);
  r.str("time", e.time);
  r.str("action", e.action);
  r.str("taskId", e.taskId);
  // A missing side stays unset and does not become an empty task.
  if (auto before = r.child("before")) e.before = VUSK_TRY(TaskFrom<R>(*before, strict));
  if (auto after = r.child("after")) e.after = VUSK_TRY(TaskFrom<R>(*after, strict));
  VUSK_TRY(r.done());
  return e;
}

}  // namespace

// Members are added in the order OperationFrom declares them, and a new field belongs at the same
// place in both. Fields set directly are stored even when empty, so `attempts` of 0 is written
// while `protocolVersion` of 0 is not.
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
  PutStr(out, "fromStatus", op.fromStatus, true);
  out["state"] = op.state;
  out["attempts"] = op.attempts;
  out["createdAt"] = op.createdAt;
  PutStr(out, "lastAttemptAt", op.lastAttemptAt, true);
  PutStr(out, "nextAttemptAt", op.nextAttemptAt, true);
  PutStr(out, "lastErrorCode", op.lastErrorCode, true);
  PutStr(out, "lastError", op.lastError, true);
  return out;
}

// This form also decides whether two tasks are equal, so a field left out here would not count as
// a difference and would be lost by cloneCaseTask.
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
  // An empty list and no list are stored alike, as no member.
  if (!t.syncOperations.empty()) {
    json::Value ops = json::Value::array();
    for (const auto& op : t.syncOperations) ops.push_back(caseTaskSyncOperationToJSON(op));
    out["syncOperations"] = std::move(ops);
  }
  if (t.syncConflict) {
    const CaseTaskSyncConflict& c = *t.syncConflict;
    // The list of key and value pairs becomes an object, not an array, because the first item of
    // each pair is a string.
    out["syncConflict"] = json::Value{{"operationId", c.operationId},
                                      {"accountScope", c.accountScope},
                                      {"detectedAt", c.detectedAt},
                                      {"local", SyncValueToJSON(c.local)},
                                      {"remote", SyncValueToJSON(c.remote)}};
  }
  return out;
}

// `seq` is written even at 0; "before" and "after" appear only when set.
json::Value caseTaskEventToJSON(const CaseTaskEvent& e) {
  json::Value out = json::Value::object();
  out["id"] = e.id;
  out["seq"] = e.seq;
  out["time"] = e.time;
  out["action"] = e.action;
  out["taskId"] = e.taskId;
  if (e.before) out["before"] = caseTaskToJSON(*e.before);
  if (e.after) out["after"] = caseTaskToJSON(*e.after);
  return out;
}

// The reader points into `value` only during the call; the returned task owns its strings.
Result<CaseTask> caseTaskFromJSON(const json::Value& value, bool strict) { return TaskFrom<ParsedReader>(&value, strict); }
Result<CaseTask> caseTaskFromText(std::string_view text, bool strict) { return TaskFrom<TextReader>(text, strict); }
Result<CaseTaskEvent> caseTaskEventFromJSON(const json::Value& value, bool strict) {
  return EventFrom<ParsedReader>(&value, strict);
}
Result<CaseTaskEvent> caseTaskEventFromText(std::string_view text, bool strict) {
  return EventFrom<TextReader>(text, strict);
}

// Copies by way of the stored form, so the clone holds what a save and a load would keep, and a
// failure to write or parse is returned to the caller.
Result<CaseTask> cloneCaseTask(const CaseTask& task) {
  const std::string text = VUSK_TRY(json::Write(caseTaskToJSON(task)));
  // Lenient reading is enough, as the text comes from caseTaskToJSON, whose keys TaskFrom
  // declares.
  return caseTaskFromJSON(VUSK_TRY(json::Parse(text)), false);
}

}  // namespace vusk::desktop

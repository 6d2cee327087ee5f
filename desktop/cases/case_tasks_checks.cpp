// The checks of case-task records: value sets, the status workflow, the task and sync-value
// checks with their limits, and the normalisation of a task the page gives.
#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "desktop/cases/case_domain.h"
#include "desktop/cases/case_tasks.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {


// There is no empty entry, so a field that may be blank needs its own test before the lookup, as
// `fromStatus` has.
constexpr std::array kStatuses = {"pending", "in_progress", "pending_review", "changes_requested", "ready_handoff",
                                  "completed"};
constexpr std::array kPriorities = {"normal", "high", "urgent"};
// The empty entry makes a task without a source valid; it then counts as not remote.
constexpr std::array kSources = {"", "local", "remote"};
constexpr std::array kSyncStates = {"", "synced", "pending_upload", "retry_wait", "auth_required", "permanent_error",
                                    "conflict", "error"};
constexpr std::array kOperationStates = {"pending", "in_flight", "retry_wait", "auth_required", "permanent_error",
                                         "conflict"};

// Compares by content, since each C string is matched against a `string_view`. Case matters.
template <size_t N>
bool In(const std::array<const char*, N>& set, std::string_view v) {
  return std::any_of(set.begin(), set.end(), [&](const char* s) { return v == s; });
}

// Capital letters are refused, so an ID has a single spelling and can be compared as plain text.
bool LowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
// The prefix is tested first, so `substr` never starts beyond the end. A task ID is thus `task-`
// plus 32 digits, 37 bytes in all.
bool PrefixedHex(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) && LowerHex(s.substr(prefix.size()), 32);
}

// A text carries local data when it names a file or folder of this computer.
bool NamesLocalData(std::string_view raw) {
  const std::string_view s = TrimSpace(raw);
  // `unsigned char` matters: where `char` is signed, the bytes of Chinese text would be negative,
  // fall below 32 and be taken for control characters.
  for (unsigned char c : s) {
    if (c < 32 || c == 127) return true;
  }
  // Needs a letter, a colon and a slash of either kind, so `C:\x` matches and a bare `C:` does
  // not.
  const auto drive = [&](size_t i) {
    return i + 2 < s.size() && std::isalpha(static_cast<unsigned char>(s[i])) && s[i + 1] == ':' &&
           (s[i + 2] == '/' || s[i + 2] == '\\');
  };
  // A path inside a sentence counts only at its start or after one of these characters: `see
  // /var/log` is caught, `a/var` is not.
  const auto boundary = [&](size_t i) {
    if (i == 0) return true;
    const char p = s[i - 1];
    return p == ' ' || p == '"' || p == '\'' || p == '(' || p == ':' || p == '=';
  };
  if (s.starts_with("/") || drive(0) || s.starts_with("\\\\")) return true;
  if (ToLowerASCII(s).find("file://") != std::string::npos) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (drive(i) && boundary(i)) return true;
    if (s[i] != '/' || !boundary(i)) continue;
    for (std::string_view folder :
         {"Users", "private", "var", "tmp", "home", "Volumes", "System", "Library", "Applications"}) {
      const std::string_view rest = s.substr(i + 1);
      // The folder must be a whole path component: `/home` and `/home/x` match, `/homework` does
      // not.
      if (rest.starts_with(folder) && (rest.size() == folder.size() || rest[folder.size()] == '/')) return true;
    }
  }
  return false;
}

// "2026-01-02 03:04:05", as some servers give their update times.
bool BlankSeparatedDateTime(std::string_view s) {
  // In the pattern `d` stands for any digit and every other character for itself. Only the shape
  // is compared, not the ranges of the numbers.
  static constexpr std::string_view kForm = "dddd-dd-dd dd:dd:dd";
  if (s.size() != kForm.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kForm[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kForm[i]) return false;
  }
  return true;
}

// Checks the queue as a chain: each operation must belong to the task's account and remote task,
// and follow on from the one before it. An empty queue passes.
Status CheckOperations(const CaseTask& t) {
  if (t.syncOperations.size() > kMaxCaseTaskSyncOperations) {
    return Error::New("task sync operation queue exceeds the safety limit");
  }
  for (size_t k = 0; k < t.syncOperations.size(); ++k) {
    const CaseTaskSyncOperation& op = t.syncOperations[k];
    // An empty account is refused even if the task's own is empty, so a task with queued
    // operations must carry an account scope.
    if (!PrefixedHex(op.operationId, "sync-op-") || op.idempotencyKey != op.operationId || op.accountScope.empty() ||
        op.accountScope != t.accountScope) {
      return Error::New("task sync operation identity or account is invalid");
    }
    // Accepts 0, 1 and 2. The two checks below treat 0 like 1: only version 2 carries an access
    // revision, and there it must not be zero.
    if (op.protocolVersion < 0 || (op.protocolVersion > 1 && op.protocolVersion != 2)) {
      return Error::New("task sync operation protocol version is invalid");
    }
    if (op.protocolVersion == 2 && op.expectedAccessRevision == 0) {
      return Error::New("v2 task sync operation requires an access revision");
    }
    if (op.protocolVersion < 2 && op.expectedAccessRevision != 0) {
      return Error::New("v1 task sync operation cannot carry an access revision");
    }
    // Each queued change expects the revision its predecessor will leave. With `remoteRevision` 7,
    // three operations must expect 7, 8 and 9, so removing or reordering one without adjusting the
    // rest makes the task invalid.
    if (op.kind != "task_status" || op.remoteCaseId != t.remoteCaseId || op.remoteTaskId != t.remoteTaskId ||
        op.expectedRevision != t.remoteRevision + k) {
      return Error::New("task sync operation target or revision is invalid");
    }
    if (!In(kStatuses, op.targetStatus) || !In(kOperationStates, op.state) ||
        (!op.fromStatus.empty() && !In(kStatuses, op.fromStatus))) {
      return Error::New("task sync operation state is invalid");
    }
    // The first operation has no predecessor in the queue; from the second on, the step from the
    // previous target must be one the workflow allows.
    if (k > 0 && !caseTaskTransitionAllowed(t.syncOperations[k - 1].targetStatus, op.targetStatus)) {
      return Error::New("task sync operation queue contains an illegal transition");
    }
    if (!validRFC3339(op.createdAt) || (!op.lastAttemptAt.empty() && !validRFC3339(op.lastAttemptAt)) ||
        (!op.nextAttemptAt.empty() && !validRFC3339(op.nextAttemptAt)) || op.attempts < 0 || op.attempts > 100000) {
      return Error::New("task sync operation timing is invalid");
    }
    // The message is limited in characters, the code in bytes.
    if (RuneCount(op.lastError) > 1000 || op.lastErrorCode.size() > 80) {
      return Error::New("task sync operation error exceeds safety limit");
    }
  }
  return Ok();
}

}  // namespace

// Returns the first rule broken. A task that passes has an ID equal to its record key, remote
// fields that fit its source, and times in order.
Status checkDecodedCaseTask(const std::string& key, const CaseTask& t) {
  if (t.id != key || !validCaseTaskID(t.id)) return Error::New("task id is invalid");
  // The limit counts characters, so a title of 200 Chinese characters passes although it takes 600
  // bytes.
  if (TrimSpace(t.title).empty() || RuneCount(t.title) > 200 || !IsValidUtf8(t.title)) {
    return Error::New("task title is invalid");
  }
  if (RuneCount(t.description) > 4000 || RuneCount(t.assigneeName) > 120 || RuneCount(t.reviewerName) > 120 ||
      RuneCount(t.outcomePath) > 1000 || !IsValidUtf8(t.description) || !IsValidUtf8(t.assigneeName) ||
      !IsValidUtf8(t.reviewerName) || !IsValidUtf8(t.outcomePath)) {
    return Error::New("task text exceeds the safety limit");
  }
  if (!In(kSources, t.source) || !In(kSyncStates, t.syncState)) {
    return Error::New("task source or sync state is invalid");
  }
  const bool remote = t.source == "remote";
  // A remote task needs both remote IDs and a revision above zero; the queue check below counts up
  // from that revision.
  if (remote && (!validRemoteCaseID(t.remoteCaseId) || !validCaseTaskID(t.remoteTaskId) || t.remoteRevision == 0)) {
    return Error::New("remote task mapping is invalid");
  }
  if (t.remoteCreatorId < 0 || t.remoteAssigneeId < 0 || t.remoteReviewerId < 0 ||
      (!remote && (t.remoteCreatorId != 0 || t.remoteAssigneeId != 0 || t.remoteReviewerId != 0))) {
    return Error::New("remote task numeric identity is invalid");
  }
  VUSK_TRY(CheckOperations(t));
  if (t.syncConflict) {
    const CaseTaskSyncConflict& c = *t.syncConflict;
    // A conflict an import found carries no operation: its pending state came from a recorded
    // conflict or the sync state alone.
    if ((!c.operationId.empty() && !PrefixedHex(c.operationId, "sync-op-")) || c.accountScope.empty() ||
        c.accountScope != t.accountScope || !validRFC3339(c.detectedAt) || c.remote.revision == 0 ||
        !In(kStatuses, c.local.status) || !In(kStatuses, c.remote.status)) {
      return Error::New("task sync conflict is invalid");
    }
    // Statuses and the remote revision were checked just above, because
    // `validateCaseTaskSyncValue` does not look at them.
    VUSK_TRY(validateCaseTaskSyncValue(c.local));
    VUSK_TRY(validateCaseTaskSyncValue(c.remote));
  }
  if (!In(kStatuses, t.status) || !In(kPriorities, t.priority)) return Error::New("task status or priority is invalid");
  if (!t.plannedAt.empty() && !validRFC3339(t.plannedAt)) return Error::New("task plannedAt is invalid");
  if (!t.legalDeadlineId.empty() && !PrefixedHex(t.legalDeadlineId, "deadline-")) {
    return Error::New("task legal deadline reference is invalid");
  }
  VUSK_TRY(validateCaseTaskOutcomePath(t.outcomePath));
  auto created = ParseTimestamp(TrimSpace(t.createdAt));
  auto updated = ParseTimestamp(TrimSpace(t.updatedAt));
  // Equal times are accepted, so a task that was never changed after its creation passes.
  if (!created.ok() || !updated.ok() || *updated < *created) return Error::New("task timestamps are invalid");
  if (t.status == "completed") {
    auto completed = ParseTimestamp(TrimSpace(t.completedAt));
    // Completion must lie between creation and last update, both ends included. Setting
    // `completedAt` later than `updatedAt` makes the record invalid.
    if (!completed.ok() || *completed < *created || *updated < *completed) {
      return Error::New("completed task requires completedAt");
    }
  } else if (!t.completedAt.empty()) {
    // Reopening a completed task therefore has to clear `completedAt` as well as change the
    // status.
    return Error::New("active task cannot have completedAt");
  }
  return Ok();
}


bool validCaseTaskStatus(std::string_view status) { return In(kStatuses, status); }
bool validCaseTaskID(std::string_view id) { return PrefixedHex(id, "task-"); }
bool validRemoteCaseID(std::string_view id) { return PrefixedHex(id, "case-"); }

// Staying in the same status is not a transition, and an unknown `from` allows nothing. A
// completed task can only go back to `in_progress`. The queue check and the refusal text both read
// this table, so a change here reaches both.
bool caseTaskTransitionAllowed(std::string_view from, std::string_view to) {
  static const std::map<std::string_view, std::vector<std::string_view>> kNext = {
      {"pending", {"in_progress", "completed"}},
      {"in_progress", {"pending_review", "completed"}},
      {"pending_review", {"changes_requested", "ready_handoff", "completed"}},
      {"changes_requested", {"in_progress", "completed"}},
      {"ready_handoff", {"in_progress", "completed"}},
      {"completed", {"in_progress"}},
  };
  auto it = kNext.find(from);
  return it != kNext.end() && std::find(it->second.begin(), it->second.end(), to) != it->second.end();
}

std::string caseTaskStatusWords(std::string_view status) {
  static const std::map<std::string_view, std::string_view> kWords = {
      {"pending", "待办"},          {"in_progress", "进行中"},   {"pending_review", "待审核"},
      {"changes_requested", "需修改"}, {"ready_handoff", "可交付"}, {"completed", "已完成"},
  };
  auto it = kWords.find(status);
  return it != kWords.end() ? std::string(it->second) : "未知状态";
}

// Asks the workflow table about each status, so the suggestions match what is really allowed: from
// `pending` they are “进行中” and “已完成”. An unknown `from` has none and the last clause is left out.
std::string caseTaskTransitionRefusal(std::string_view from, std::string_view to) {
  std::string allowed;
  // This list is separate from `kStatuses`; a status added there must be added here too, or it is
  // never suggested.
  for (std::string_view next : {"pending", "in_progress", "pending_review", "changes_requested", "ready_handoff",
                                "completed"}) {
    if (!caseTaskTransitionAllowed(from, next)) continue;
    allowed += (allowed.empty() ? "“" : "、“") + caseTaskStatusWords(next) + "”";
  }
  std::string text = "案件事项不能从“" + caseTaskStatusWords(from) + "”直接改为“" + caseTaskStatusWords(to) + "”";
  if (!allowed.empty()) text += "，可改为" + allowed;
  return text;
}

// Checks one side of a conflict without its status and revision, which are left to the caller.
// Priority and both times may be empty.
Status validateCaseTaskSyncValue(const CaseTaskSyncValue& v) {
  if (RuneCount(v.title) > 200 || RuneCount(v.assigneeName) > 120 || RuneCount(v.reviewerName) > 120 ||
      !IsValidUtf8(v.title) || !IsValidUtf8(v.assigneeName) || !IsValidUtf8(v.reviewerName)) {
    return Error::New("task sync conflict metadata exceeds the safety limit");
  }
  // These texts may not hold control characters or paths of this computer, a stricter rule than
  // the one for the task's own title and names.
  if (NamesLocalData(v.title) || NamesLocalData(v.assigneeName) || NamesLocalData(v.reviewerName)) {
    return Error::New("task sync conflict metadata contains unsafe local data");
  }
  if (!v.priority.empty() && !In(kPriorities, v.priority)) return Error::New("task sync conflict priority is invalid");
  if (v.creatorId < 0 || v.assigneeId < 0 || v.reviewerId < 0) {
    return Error::New("task sync conflict numeric identity is invalid");
  }
  if (!v.plannedAt.empty() && !validRFC3339(v.plannedAt)) return Error::New("task sync conflict plannedAt is invalid");
  if (!v.updatedAt.empty() && !validRFC3339(v.updatedAt) && !BlankSeparatedDateTime(v.updatedAt)) {
    return Error::New("task sync conflict updatedAt is invalid");
  }
  return Ok();
}

Status validateCaseTaskOutcomePath(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Ok();
  // The tests below run on the cleaned path, so `..` steps in the middle are judged by where they
  // lead, not by how the path is written.
  const std::string cleaned = fileutil::CleanPath(trimmed);
  if (cleaned == ".") return Ok();
  // Only `..` as a whole component is refused; a name such as `..notes` passes.
  if (cleaned.starts_with("/") || cleaned == ".." || cleaned.starts_with("../")) {
    return Error::New("成果位置必须是本案内的相对路径");
  }
  return Ok();
}

// Touches only the fields listed here; status, source, times and sync data come back as given. It
// rejects nothing, so the result still has to be checked.
CaseTask normalizeCaseTaskInput(CaseTask t) {
  for (std::string* s : {&t.id, &t.title, &t.description, &t.priority, &t.plannedAt, &t.legalDeadlineId}) {
    *s = std::string(TrimSpace(*s));
  }
  for (std::string* name : {&t.assigneeName, &t.reviewerName}) {
    std::string_view v = TrimSpace(*name);
    // One mark is dropped and the rest trimmed again, so `@ name` becomes `name` while `@@name`
    // keeps one `@`.
    if (v.starts_with("@")) v.remove_prefix(1);
    *name = std::string(TrimSpace(v));
  }
  const std::string_view path = TrimSpace(t.outcomePath);
  t.outcomePath = path.empty() ? "" : fileutil::CleanPath(path);
  // A path that cleans to the case folder itself is stored as empty, the same as no outcome path.
  if (t.outcomePath == ".") t.outcomePath.clear();
  return t;
}

bool validLegalDeadlineID(std::string_view id) { return PrefixedHex(id, "deadline-"); }

}  // namespace vusk::desktop

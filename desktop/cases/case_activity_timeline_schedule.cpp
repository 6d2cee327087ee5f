// The lawyer's deadlines as the timeline reads them: the legal workflow store
// `案件材料/领域数据/legal-workflow.json` (domain "legal_workflow") with its record checks and
// the replay of its hash-chained schedule events onto the stored deadlines. Reading only: the
// schedule's own writer keeps the same rules, so a store it wrote passes and a store edited by
// hand (an event removed, a deadline changed without an event) is reported unavailable.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "desktop/cases/case_activity_timeline_sources.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr size_t kMaxScheduleEvents = 5000;
constexpr int64_t kMaxReminderMinutes = 2635200;

struct legalDeadline {
  std::string id, title, kind, dueAt, timeZone, status, verificationStatus, source, notes;
  std::optional<std::vector<int64_t>> reminderMinutes, acknowledgedReminderMinutes;
  std::string createdAt, updatedAt, completedAt;
  bool operator==(const legalDeadline&) const = default;
};

struct legalScheduleEvent {
  std::string id;
  uint64_t seq = 0;
  std::string time, action, deadlineId;
  std::optional<legalDeadline> before, after;
  std::string prevSha256, sha256;
};

size_t Runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).second;
  return n;
}
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }
bool HexForm(std::string_view s, std::string_view prefix) {
  if (!s.starts_with(prefix) || s.size() != prefix.size() + 32) return false;
  return std::all_of(s.begin() + prefix.size(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool Hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
bool Parses(std::string_view s) { return ParseTimestamp(TrimSpace(s)).ok(); }

Status Text(const json::Value& v, const char* key, std::string* into) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Error::New(std::string("decode ") + key + ": not a string");
  *into = it->get<std::string>();
  return Ok();
}
Status Ints(const json::Value& v, const char* key, std::optional<std::vector<int64_t>>* into) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Error::New(std::string("decode ") + key + ": not a list");
  std::vector<int64_t> out;
  for (const json::Value& n : *it) {
    if (!n.is_number_integer() || (n.is_number_unsigned() && n.get<uint64_t>() > INT64_MAX)) {
      return Error::New(std::string("decode ") + key + ": not an integer");
    }
    out.push_back(n.get<int64_t>());
  }
  *into = std::move(out);
  return Ok();
}

Result<legalDeadline> DecodeDeadline(const json::Value& v) {
  VUSK_TRY(json::CheckKnownKeys(v, {"id", "title", "kind", "dueAt", "timeZone", "status", "verificationStatus",
                                    "source", "notes", "reminderMinutes", "acknowledgedReminderMinutes",
                                    "createdAt", "updatedAt", "completedAt"},
                                "deadline"));
  legalDeadline d;
  for (auto [key, into] : {std::pair{"id", &d.id}, {"title", &d.title}, {"kind", &d.kind}, {"dueAt", &d.dueAt},
                           {"timeZone", &d.timeZone}, {"status", &d.status},
                           {"verificationStatus", &d.verificationStatus}, {"source", &d.source},
                           {"notes", &d.notes}, {"createdAt", &d.createdAt}, {"updatedAt", &d.updatedAt},
                           {"completedAt", &d.completedAt}}) {
    VUSK_TRY(Text(v, key, into));
  }
  VUSK_TRY(Ints(v, "reminderMinutes", &d.reminderMinutes));
  VUSK_TRY(Ints(v, "acknowledgedReminderMinutes", &d.acknowledgedReminderMinutes));
  return d;
}

json::Value DeadlineJSON(const legalDeadline& d) {
  auto list = [](const std::optional<std::vector<int64_t>>& l) { return l ? json::Value(*l) : json::Value(); };
  json::Value v = {{"id", d.id},         {"title", d.title},   {"kind", d.kind},
                   {"dueAt", d.dueAt},   {"timeZone", d.timeZone}, {"status", d.status},
                   {"verificationStatus", d.verificationStatus}};
  if (!d.source.empty()) v["source"] = d.source;
  if (!d.notes.empty()) v["notes"] = d.notes;
  v["reminderMinutes"] = list(d.reminderMinutes);
  v["acknowledgedReminderMinutes"] = list(d.acknowledgedReminderMinutes);
  v["createdAt"] = d.createdAt;
  v["updatedAt"] = d.updatedAt;
  if (!d.completedAt.empty()) v["completedAt"] = d.completedAt;
  return v;
}

// A zone of the system's zone database, named the way the page offers them.
bool KnownTimeZone(std::string_view zone) {
  if (zone == "UTC") return true;
  if (zone.empty() || zone.front() == '/' || zone.find("..") != std::string_view::npos) return false;
  for (char c : zone) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' && c != '+') return false;
  }
  struct stat st {};
  return ::stat(("/usr/share/zoneinfo/" + std::string(zone)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Ascending(const std::vector<int64_t>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] < 0 || list[i] > kMaxReminderMinutes || (i > 0 && list[i] <= list[i - 1])) return false;
  }
  return true;
}

Status CheckDeadline(const std::string& key, const legalDeadline& d) {
  if (d.id != key || !HexForm(d.id, "deadline-")) return Error::New("deadline id is invalid");
  if (Blank(d.title) || !IsValidUtf8(d.title) || Runes(d.title) > 500) return Error::New("deadline title is invalid");
  static const std::set<std::string> kKinds = {"filing", "hearing", "evidence", "limitation", "other"};
  if (!kKinds.count(d.kind) || (d.status != "pending" && d.status != "completed") ||
      (d.verificationStatus != "unverified" && d.verificationStatus != "verified")) {
    return Error::New("deadline kind, status, or verification is invalid");
  }
  if (!ParseTimestamp(d.dueAt).ok()) return Error::New("deadline dueAt is invalid");
  if (Blank(d.timeZone) || d.timeZone == "Local") return Error::New("deadline time zone is required");
  if (!KnownTimeZone(d.timeZone)) return Error::New("deadline time zone is invalid");
  if (d.verificationStatus == "verified" && Blank(d.source)) return Error::New("verified deadline requires a source");
  if (Runes(d.source) > 5000 || Runes(d.notes) > 10000 || !IsValidUtf8(d.source) || !IsValidUtf8(d.notes)) {
    return Error::New("deadline source or notes exceed the safety limit");
  }
  const std::vector<int64_t> reminders = d.reminderMinutes.value_or(std::vector<int64_t>{});
  if (reminders.empty() || reminders.size() > 12 || !Ascending(reminders)) {
    return Error::New("deadline reminders are invalid");
  }
  const std::vector<int64_t> acks = d.acknowledgedReminderMinutes.value_or(std::vector<int64_t>{});
  if (!Ascending(acks)) return Error::New("deadline acknowledgements are invalid");
  for (int64_t a : acks) {
    if (!std::binary_search(reminders.begin(), reminders.end(), a)) {
      return Error::New("deadline acknowledgement does not match a reminder");
    }
  }
  auto created = ParseTimestamp(d.createdAt), updated = ParseTimestamp(d.updatedAt);
  if (!created.ok() || !updated.ok() || *updated < *created) return Error::New("deadline timestamps are invalid");
  if (d.status == "completed") {
    auto completed = ParseTimestamp(d.completedAt);
    if (!completed.ok() || *completed < *created || *completed > *updated) {
      return Error::New("completed deadline requires completedAt");
    }
  } else if (!d.completedAt.empty()) {
    return Error::New("pending deadline cannot have completedAt");
  }
  return Ok();
}

Result<legalScheduleEvent> DecodeEvent(std::string_view raw) {
  json::Value v = VUSK_TRY(json::Parse(raw));
  VUSK_TRY(json::CheckKnownKeys(
      v, {"id", "seq", "time", "action", "deadlineId", "before", "after", "prevSha256", "sha256"}, "schedule event"));
  legalScheduleEvent e;
  for (auto [key, into] : {std::pair{"id", &e.id}, {"time", &e.time}, {"action", &e.action},
                           {"deadlineId", &e.deadlineId}, {"prevSha256", &e.prevSha256}, {"sha256", &e.sha256}}) {
    VUSK_TRY(Text(v, key, into));
  }
  if (auto seq = v.find("seq"); seq != v.end()) {
    if (!seq->is_number_unsigned()) return Error::New("decode seq: not an unsigned integer");
    e.seq = seq->get<uint64_t>();
  }
  for (auto [key, into] : {std::pair{"before", &e.before}, {"after", &e.after}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    *into = VUSK_TRY(DecodeDeadline(*it));
  }
  return e;
}

Result<std::string> HashEvent(const legalScheduleEvent& e) {
  json::Value input = {{"id", e.id}, {"seq", e.seq}, {"time", e.time}, {"action", e.action},
                       {"deadlineId", e.deadlineId}};
  if (e.before) input["before"] = DeadlineJSON(*e.before);
  if (e.after) input["after"] = DeadlineJSON(*e.after);
  if (!e.prevSha256.empty()) input["prevSha256"] = e.prevSha256;
  return Sha256Hex(VUSK_TRY(json::Write(input)));
}

std::string SeqID(uint64_t seq) {
  std::string digits = std::to_string(seq);
  return "schedule-event-" + std::string(20 - std::min<size_t>(20, digits.size()), '0') + digits;
}

bool AcknowledgementOnly(const legalDeadline& b, const legalDeadline& a) {
  const auto ba = b.acknowledgedReminderMinutes.value_or(std::vector<int64_t>{});
  const auto aa = a.acknowledgedReminderMinutes.value_or(std::vector<int64_t>{});
  if (b.id != a.id || b.title != a.title || b.kind != a.kind || b.dueAt != a.dueAt || b.timeZone != a.timeZone ||
      b.status != a.status || b.verificationStatus != a.verificationStatus || b.source != a.source ||
      b.notes != a.notes || b.createdAt != a.createdAt || b.completedAt != a.completedAt ||
      b.reminderMinutes.value_or(std::vector<int64_t>{}) != a.reminderMinutes.value_or(std::vector<int64_t>{}) ||
      aa.size() != ba.size() + 1 || a.updatedAt < b.updatedAt) {
    return false;
  }
  return std::all_of(ba.begin(), ba.end(), [&](int64_t m) { return std::find(aa.begin(), aa.end(), m) != aa.end(); });
}

Status ValidateEvent(const std::string& key, std::string_view raw) {
  const legalScheduleEvent e = VUSK_TRY(DecodeEvent(raw));
  const bool digits = e.id.size() == 35 && std::all_of(e.id.begin() + 15, e.id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (key != e.id || e.id != SeqID(e.seq) || !digits || !Parses(e.time) || !HexForm(e.deadlineId, "deadline-")) {
    return Error::New("schedule event identity or timestamp is invalid");
  }
  if (e.seq > 0 && !Hex64(e.prevSha256)) return Error::New("schedule event predecessor is invalid");
  if (e.seq == 0 && !e.prevSha256.empty()) return Error::New("first schedule event cannot have a predecessor");
  if (e.action == "create") {
    if (e.before || !e.after) return Error::New("create schedule event envelope is invalid");
  } else if (e.action == "delete") {
    if (!e.before || e.after) return Error::New("delete schedule event envelope is invalid");
  } else if (e.action == "update" || e.action == "acknowledge") {
    if (!e.before || !e.after) return Error::New("change schedule event envelope is invalid");
    if (e.action == "acknowledge" && !AcknowledgementOnly(*e.before, *e.after)) {
      return Error::New("acknowledge schedule event changes unrelated fields");
    }
  } else {
    return Error::New("schedule event action is invalid");
  }
  for (const auto* snapshot : {&e.before, &e.after}) {
    if (!*snapshot) continue;
    if ((*snapshot)->id != e.deadlineId) return Error::New("schedule event deadline identity is inconsistent");
    if (!CheckDeadline((*snapshot)->id, **snapshot).ok()) {
      return Error::New("schedule event contains an invalid deadline snapshot");
    }
  }
  if (VUSK_TRY(HashEvent(e)) != e.sha256) return Error::New("schedule event hash is invalid");
  return Ok();
}

domainstore::Spec LegalWorkflowSpec() {
  domainstore::Spec spec{.Name = "legal_workflow", .Version = 1};
  spec.Tables["deadlines"] = [](const std::string& key, std::string_view raw) -> Status {
    const json::Value v = VUSK_TRY(json::Parse(raw));
    return CheckDeadline(key, VUSK_TRY(DecodeDeadline(v)));
  };
  spec.Tables["schedule_events"] = ValidateEvent;
  spec.Tables["workflow_runs"] = [](const std::string& key, std::string_view raw) -> Status {
    json::Value v = VUSK_TRY(json::Parse(raw));
    VUSK_TRY(json::CheckKnownKeys(v, {"id", "presetId", "snapshotSha256", "promptSha256", "caseRevision",
                                      "sourceScheduleRevision", "preparedAt", "state"},
                                  "workflow run"));
    std::string id, preset, snapshot, prompt, prepared, state;
    for (auto [k, into] : {std::pair{"id", &id}, {"presetId", &preset}, {"snapshotSha256", &snapshot},
                           {"promptSha256", &prompt}, {"preparedAt", &prepared}, {"state", &state}}) {
      VUSK_TRY(Text(v, k, into));
    }
    for (const char* k : {"caseRevision", "sourceScheduleRevision"}) {
      if (v.contains(k) && !v[k].is_number_unsigned()) return Error::New(std::string("decode ") + k + ": not unsigned");
    }
    if (id != key || !HexForm(id, "workflow-")) return Error::New("workflow run id is invalid");
    static const std::set<std::string> kPresets = {"case-intake", "evidence-plan", "deadline-review", "hearing-prep"};
    if (!kPresets.count(preset) || !Hex64(snapshot) || !Hex64(prompt) || !Parses(prepared) || state != "prepared") {
      return Error::New("workflow run fields are invalid");
    }
    return Ok();
  };
  return spec;
}

// The chain replayed onto the deadlines table: the stored deadlines must be what the events made.
Result<std::vector<legalScheduleEvent>> ValidateLegalScheduleState(domainstore::StoreSnapshot& snapshot) {
  const std::vector<domainstore::Record>& records = snapshot.Tables["schedule_events"];
  if (records.size() > kMaxScheduleEvents) return Error::New("schedule event limit exceeded");
  std::vector<legalScheduleEvent> events;
  std::map<std::string, legalDeadline> projection;
  std::optional<Timestamp> last_time;
  std::string last_sha;
  for (size_t i = 0; i < records.size(); ++i) {
    legalScheduleEvent e = VUSK_TRY(DecodeEvent(records[i].Value));
    const std::string at = std::to_string(i);
    if (e.seq != i || e.prevSha256 != last_sha) return Error::New("schedule event chain breaks at sequence " + at);
    auto time = ParseTimestamp(TrimSpace(e.time));
    if (!time.ok() || (last_time && *time < *last_time)) {
      return Error::New("schedule event time regresses at sequence " + at);
    }
    auto entry = projection.find(e.deadlineId);
    if (e.action == "create") {
      if (entry != projection.end() || !e.after) return Error::New("schedule create projection is invalid at sequence " + at);
      projection[e.deadlineId] = *e.after;
    } else if (e.action == "delete") {
      if (entry == projection.end() || !e.before || !(*e.before == entry->second)) {
        return Error::New("schedule delete projection is invalid at sequence " + at);
      }
      projection.erase(entry);
    } else if (e.action == "update" || e.action == "acknowledge") {
      if (entry == projection.end() || !e.before || !e.after || !(*e.before == entry->second)) {
        return Error::New("schedule change projection is invalid at sequence " + at);
      }
      entry->second = *e.after;
    } else {
      return Error::New("schedule action is invalid at sequence " + at);
    }
    last_time = *time;
    last_sha = e.sha256;
    events.push_back(std::move(e));
  }
  const std::vector<domainstore::Record>& deadlines = snapshot.Tables["deadlines"];
  if (deadlines.size() != projection.size()) {
    return Error::New("schedule event projection does not match current deadlines");
  }
  for (const domainstore::Record& r : deadlines) {
    const legalDeadline d = VUSK_TRY(DecodeDeadline(VUSK_TRY(json::Parse(r.Value))));
    auto it = projection.find(r.Key);
    if (it == projection.end() || !(it->second == d)) {
      return Error::New("schedule event projection differs for deadline " + r.Key);
    }
  }
  return events;
}

}  // namespace

Result<std::vector<CaseActivityRecord>> readCaseScheduleActivity(int root, const std::string& root_path) {
  std::vector<CaseActivityRecord> out;
  auto store = VUSK_TRY(openExistingCaseActivityStore(root, root_path, "legal-workflow.json", LegalWorkflowSpec()));
  if (!store) return out;
  domainstore::StoreSnapshot snapshot = VUSK_TRY(store->Snapshot());
  for (const legalScheduleEvent& e : VUSK_TRY(ValidateLegalScheduleState(snapshot))) {
    const std::optional<legalDeadline>& subject = e.after ? e.after : e.before;
    CaseActivityRecord r{.id = "legal-schedule:" + e.id, .time = e.time, .kind = "schedule", .action = e.action,
                         .entityId = e.deadlineId, .source = "legal_schedule", .sequence = e.seq};
    r.title = subject ? safeActivityLabel(subject->title, "律师日程") : "律师日程发生变化";
    r.beforeStatus = e.before ? e.before->status : "";
    r.afterStatus = e.after ? e.after->status : "";
    r.detail = caseActivityStatusLine(r.beforeStatus, r.afterStatus);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vusk::desktop

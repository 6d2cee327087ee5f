// The legal-workflow store's records, their checks, the event chain and its replay.
#include "desktop/schedule/legal_schedule.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

// Keeps deadlines together with a hash-linked log of the changes to them, plus records of prepared
// workflow runs. Each record kind has a decoder, a JSON writer and a validator, and
// legalWorkflowSpec hands the validators to the store. newLegalScheduleEvent builds the next log
// entry from a snapshot; validateLegalScheduleState replays the log and demands that it ends in
// exactly the deadlines on file. The normalising functions shape reminder lists to pass the same
// checks. The limit declared here is a variable that newLegalScheduleEvent reads at each call.
std::atomic<size_t> legalScheduleEventLimit{kMaxLegalScheduleEvents};

namespace {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }
bool Hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
bool Parses(std::string_view s) { return ParseTimestamp(TrimSpace(s)).ok(); }

// An absent or null key leaves the target as it was, so a missing required field shows up as an
// empty string in the later checks, not as a decoding error.
Status Text(const json::Value& v, const char* key, std::string* into) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Error::New(std::string("decode ") + key + ": not a string");
  *into = it->get<std::string>();
  return Ok();
}
// An absent or null list leaves the optional unset, while [] becomes an empty list.
// legalDeadlineJSON writes the two differently, so the difference reaches the event hash. The
// target is set only after the whole list was read.
Status Ints(const json::Value& v, const char* key, IntList* into) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Error::New(std::string("decode ") + key + ": not a list");
  std::vector<int64_t> out;
  for (const json::Value& n : *it) {
    // An unsigned number above INT64_MAX would come out negative from get<int64_t>, so it is
    // refused first.
    if (!n.is_number_integer() || (n.is_number_unsigned() && n.get<uint64_t>() > INT64_MAX)) {
      return Error::New(std::string("decode ") + key + ": not an integer");
    }
    out.push_back(n.get<int64_t>());
  }
  *into = std::move(out);
  return Ok();
}
Status Unsigned(const json::Value& v, const char* key, uint64_t* into) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_number_unsigned()) return Error::New(std::string("decode ") + key + ": not an unsigned integer");
  *into = it->get<uint64_t>();
  return Ok();
}

// A zone of the system's zone database, named the way the page offers them. Names found are
// remembered: a schedule names a few zones in thousands of deadline snapshots.
bool KnownTimeZone(std::string_view zone) {
  if (zone == "UTC") return true;
  static std::mutex mu;
  static std::set<std::string, std::less<>> known;
  {
    std::lock_guard lock(mu);
    if (known.find(zone) != known.end()) return true;
  }
  // The name becomes part of a file path below, so names that would lead out of the zone directory
  // are turned away before stat sees them.
  if (zone.empty() || zone.front() == '/' || zone.find("..") != std::string_view::npos) return false;
  for (char c : zone) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' && c != '+') return false;
  }
  struct stat st {};
  // A directory such as "Europe" exists too, hence the test for a regular file. Failures are not
  // remembered, so a zone installed later is found on the next call.
  if (::stat(("/usr/share/zoneinfo/" + std::string(zone)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::lock_guard lock(mu);
  known.emplace(zone);
  return true;
}

// The order is strict, so duplicates fail. An empty list passes; checkLegalDeadline refuses that
// separately for reminders but allows it for acknowledgements.
bool Ascending(const std::vector<int64_t>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] < 0 || list[i] > kMaxLegalReminderMinutes || (i > 0 && list[i] <= list[i - 1])) return false;
  }
  return true;
}

}  // namespace

// Judges one decoded deadline on its own; the first broken rule decides the message. The same
// rules apply to the before and after copies inside events, so tightening one can make stored
// history invalid, not just current deadlines.
Status checkLegalDeadline(const std::string& key, const LegalDeadline& d) {
  if (d.id != key || !legalIdentifierForm(d.id, "deadline-")) return Error::New("案件期限标识无效");
  if (Blank(d.title) || !IsValidUtf8(d.title) || RuneCount(d.title) > 500) return Error::New("期限名称不能为空，且不能超过 500 个字");
  static const std::set<std::string> kKinds = {"filing", "hearing", "evidence", "limitation", "other"};
  if (!kKinds.count(d.kind)) return Error::New("期限类型无效");
  if (d.status != "pending" && d.status != "completed") return Error::New("期限状态只能是待办或已完成");
  if (d.verificationStatus != "unverified" && d.verificationStatus != "verified") {
    return Error::New("期限核验状态只能是未核验或已核验");
  }
  if (!ParseTimestamp(d.dueAt).ok()) return Error::New("案件期限日期和时间无效");
  if (Blank(d.timeZone) || d.timeZone == "Local" || !KnownTimeZone(d.timeZone)) return Error::New("期限时区无效");
  if (d.verificationStatus == "verified" && Blank(d.source)) return Error::New("标为已核验的期限须写明核验来源");
  if (RuneCount(d.source) > 5000 || RuneCount(d.notes) > 10000 || !IsValidUtf8(d.source) || !IsValidUtf8(d.notes)) {
    return Error::New("核验来源不能超过 5000 个字，备注不能超过 10000 个字");
  }
  const std::vector<int64_t> reminders = d.reminderMinutes.value_or(std::vector<int64_t>{});
  // An absent list is treated as empty and fails: a deadline needs at least one reminder. The
  // order is established here before containsInt searches the list by bisection.
  if (reminders.empty() || reminders.size() > kMaxLegalReminders || !Ascending(reminders)) {
    return Error::New("期限提醒时间无效");
  }
  const std::vector<int64_t> acks = d.acknowledgedReminderMinutes.value_or(std::vector<int64_t>{});
  if (!Ascending(acks)) return Error::New("期限提醒的确认记录无效");
  for (int64_t a : acks) {
    if (!containsInt(reminders, a)) return Error::New("期限提醒的确认记录无效");
  }
  auto created = ParseTimestamp(d.createdAt), updated = ParseTimestamp(d.updatedAt);
  if (!created.ok() || !updated.ok() || *updated < *created) return Error::New("期限的记录时间无效");
  if (d.status == "completed") {
    auto completed = ParseTimestamp(d.completedAt);
    // The times must satisfy createdAt <= completedAt <= updatedAt, so completing a deadline has
    // to move updatedAt along as well.
    if (!completed.ok() || *completed < *created || *completed > *updated) {
      return Error::New("已完成的期限缺少完成时间");
    }
  } else if (!d.completedAt.empty()) {
    return Error::New("待办的期限不能有完成时间");
  }
  return Ok();
}

namespace {

// Twenty digits hold the largest uint64_t, so the string order of ids is their numeric order: 7
// becomes schedule-event-00000000000000000007. LastEvent and the replay depend on that order.
std::string SeqID(uint64_t seq) {
  std::string digits = std::to_string(seq);
  return "schedule-event-" + std::string(20 - std::min<size_t>(20, digits.size()), '0') + digits;
}

// The last event of the chain (events sort by their zero-padded keys), if any.
Result<std::optional<legalScheduleEvent>> LastEvent(const domainstore::StoreSnapshot& snapshot) {
  auto it = snapshot.Tables.find("schedule_events");
  if (it == snapshot.Tables.end() || it->second.empty()) return std::optional<legalScheduleEvent>{};
  return std::optional<legalScheduleEvent>(VUSK_TRY(decodeLegalScheduleEvent(it->second.back().Value)));
}

const std::vector<domainstore::Record>& Table(const domainstore::StoreSnapshot& snapshot, const char* name) {
  static const std::vector<domainstore::Record> kNone;
  auto it = snapshot.Tables.find(name);
  return it == snapshot.Tables.end() ? kNone : it->second;
}

}  // namespace

bool legalIdentifierForm(std::string_view s, std::string_view prefix) {
  if (!s.starts_with(prefix) || s.size() != prefix.size() + 32) return false;
  return std::all_of(s.begin() + prefix.size(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Checks structure only; values are judged by checkLegalDeadline. A new field has to be added to
// the key list, to the reading code, to legalDeadlineJSON and to the comparison in
// validLegalAcknowledgementTransition, or it is refused, lost or allowed to change unnoticed.
Result<LegalDeadline> decodeLegalDeadline(const json::Value& v) {
  VUSK_TRY(json::CheckKnownKeys(v, {"id", "title", "kind", "dueAt", "timeZone", "status", "verificationStatus",
                                    "source", "notes", "reminderMinutes", "acknowledgedReminderMinutes",
                                    "createdAt", "updatedAt", "completedAt"},
                                "deadline"));
  LegalDeadline d;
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

// This output is part of the hashed text of events. Changing which fields appear, or how an empty
// one is written, gives stored events another hash and makes validateLegalScheduleEvent refuse
// them.
json::Value legalDeadlineJSON(const LegalDeadline& d) {
  auto list = [](const IntList& l) { return l ? json::Value(*l) : json::Value(); };
  json::Value v = {{"id", d.id},         {"title", d.title},       {"kind", d.kind},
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

Result<legalScheduleEvent> decodeLegalScheduleEvent(std::string_view raw) {
  json::Value v = VUSK_TRY(json::Parse(raw));
  VUSK_TRY(json::CheckKnownKeys(
      v, {"id", "seq", "time", "action", "deadlineId", "before", "after", "prevSha256", "sha256"}, "schedule event"));
  legalScheduleEvent e;
  for (auto [key, into] : {std::pair{"id", &e.id}, {"time", &e.time}, {"action", &e.action},
                           {"deadlineId", &e.deadlineId}, {"prevSha256", &e.prevSha256}, {"sha256", &e.sha256}}) {
    VUSK_TRY(Text(v, key, into));
  }
  VUSK_TRY(Unsigned(v, "seq", &e.seq));
  for (auto [key, into] : {std::pair{"before", &e.before}, {"after", &e.after}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    *into = VUSK_TRY(decodeLegalDeadline(*it));
  }
  return e;
}

// The hash input: the fields in their order, the hash itself left out.
static json::Value EventHashInput(const legalScheduleEvent& e) {
  json::Value input = {{"id", e.id}, {"seq", e.seq}, {"time", e.time}, {"action", e.action},
                       {"deadlineId", e.deadlineId}};
  if (e.before) input["before"] = legalDeadlineJSON(*e.before);
  if (e.after) input["after"] = legalDeadlineJSON(*e.after);
  // Including the predecessor's hash ties the chain together: if event 3 is altered and hashed
  // anew, event 4 no longer matches it. The first event has no predecessor, and the key is left
  // out.
  if (!e.prevSha256.empty()) input["prevSha256"] = e.prevSha256;
  return input;
}

// Built on the hash input, so whatever is stored besides the hash is also covered by it.
json::Value legalScheduleEventJSON(const legalScheduleEvent& e) {
  json::Value v = EventHashInput(e);
  v["sha256"] = e.sha256;
  return v;
}

// The event's own sha256 is not read, so this serves both to fill in a new event and to check a
// stored one. The text is rebuilt from the decoded fields, so spacing in the stored record has no
// influence.
Result<std::string> hashLegalScheduleEvent(const legalScheduleEvent& e) {
  return Sha256Hex(VUSK_TRY(json::Write(EventHashInput(e))));
}

Result<legalWorkflowRun> decodeLegalWorkflowRun(std::string_view raw) {
  json::Value v = VUSK_TRY(json::Parse(raw));
  VUSK_TRY(json::CheckKnownKeys(v, {"id", "presetId", "snapshotSha256", "promptSha256", "caseRevision",
                                    "sourceScheduleRevision", "preparedAt", "state"},
                                "workflow run"));
  legalWorkflowRun r;
  for (auto [k, into] : {std::pair{"id", &r.id}, {"presetId", &r.presetId}, {"snapshotSha256", &r.snapshotSha256},
                         {"promptSha256", &r.promptSha256}, {"preparedAt", &r.preparedAt}, {"state", &r.state}}) {
    VUSK_TRY(Text(v, k, into));
  }
  VUSK_TRY(Unsigned(v, "caseRevision", &r.caseRevision));
  VUSK_TRY(Unsigned(v, "sourceScheduleRevision", &r.sourceScheduleRevision));
  return r;
}

json::Value legalWorkflowRunJSON(const legalWorkflowRun& r) {
  return {{"id", r.id},
          {"presetId", r.presetId},
          {"snapshotSha256", r.snapshotSha256},
          {"promptSha256", r.promptSha256},
          {"caseRevision", r.caseRevision},
          {"sourceScheduleRevision", r.sourceScheduleRevision},
          {"preparedAt", r.preparedAt},
          {"state", r.state}};
}

Status validateLegalDeadline(const std::string& key, std::string_view raw) {
  const json::Value v = VUSK_TRY(json::Parse(raw));
  LegalDeadline d = VUSK_TRY(decodeLegalDeadline(v));
  VUSK_TRY(checkLegalDeadline(key, d));
  // Kept with the record read from the file, so the replay need not decode it again.
  domainstore::KeepDecoded(std::make_shared<const std::any>(std::move(d)));
  return Ok();
}

// An acknowledgement adds exactly one entry and may otherwise touch only updatedAt. From {10},
// {10, 60} passes, {10} fails by size and {30, 60} fails because 10 was dropped. A repeated value
// such as {10, 10} is left to the Ascending test in checkLegalDeadline. Unset and empty lists
// count as equal.
bool validLegalAcknowledgementTransition(const LegalDeadline& b, const LegalDeadline& a) {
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

// Judges one event by itself: its identity, which snapshots its action carries, the snapshots and
// the hash. Its place in the chain is left to validateLegalScheduleState, which sees the whole
// table.
Status validateLegalScheduleEvent(const std::string& key, std::string_view raw) {
  const legalScheduleEvent e = VUSK_TRY(decodeLegalScheduleEvent(raw));
  // The prefix has 15 characters and 20 digits follow, 35 in all. The size is tested first because
  // the iterator offset needs it.
  const bool digits = e.id.size() == 35 && std::all_of(e.id.begin() + 15, e.id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (key != e.id || e.id != SeqID(e.seq) || !digits || !Parses(e.time) || !legalIdentifierForm(e.deadlineId, "deadline-")) {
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
    if (e.action == "acknowledge" && !validLegalAcknowledgementTransition(*e.before, *e.after)) {
      return Error::New("acknowledge schedule event changes unrelated fields");
    }
  } else {
    return Error::New("schedule event action is invalid");
  }
  for (const auto* snapshot : {&e.before, &e.after}) {
    if (!*snapshot) continue;
    if ((*snapshot)->id != e.deadlineId) return Error::New("schedule event deadline identity is inconsistent");
    if (!checkLegalDeadline((*snapshot)->id, **snapshot).ok()) {
      return Error::New("schedule event contains an invalid deadline snapshot");
    }
  }
  // A field edited in place without a new hash is caught here; the replay itself compares only the
  // links between events.
  if (VUSK_TRY(hashLegalScheduleEvent(e)) != e.sha256) return Error::New("schedule event hash is invalid");
  domainstore::KeepDecoded(std::make_shared<const std::any>(e));
  return Ok();
}

// "prepared" is the only state a run may have on file, so a further state needs a change here
// first.
Status validateLegalWorkflowRun(const std::string& key, std::string_view raw) {
  const legalWorkflowRun r = VUSK_TRY(decodeLegalWorkflowRun(raw));
  if (r.id != key || !legalIdentifierForm(r.id, "workflow-")) return Error::New("workflow run id is invalid");
  static const std::set<std::string> kPresets = {"case-intake", "evidence-plan", "deadline-review", "hearing-prep"};
  if (!kPresets.count(r.presetId) || !Hex64(r.snapshotSha256) || !Hex64(r.promptSha256) || !Parses(r.preparedAt) ||
      r.state != "prepared") {
    return Error::New("workflow run fields are invalid");
  }
  return Ok();
}

// Only rules for single records are registered here. Rules that span records are in
// validateLegalScheduleState, which has to be called on the snapshot separately.
domainstore::Spec legalWorkflowSpec() {
  domainstore::Spec spec{.Name = "legal_workflow", .Version = 1};
  spec.Tables["deadlines"] = validateLegalDeadline;
  spec.Tables["schedule_events"] = validateLegalScheduleEvent;
  spec.Tables["workflow_runs"] = validateLegalWorkflowRun;
  // The checks judge a record by its key and text alone: a file read again unchanged (every
  // scan, every method call) keeps its verdicts and decodings.
  spec.SharedCheckKey = "legal-workflow-records-v1";
  return spec;
}

// Rebuilds the deadlines by applying the events in order and returns the decoded events. Create,
// update and delete of a single id, for example, leave an empty projection, so the deadlines table
// must be empty too. The first mismatch ends the replay with an error.
Result<std::vector<legalScheduleEvent>> validateLegalScheduleState(const domainstore::StoreSnapshot& snapshot) {
  const std::vector<domainstore::Record>& records = Table(snapshot, "schedule_events");
  if (records.size() > kMaxLegalScheduleEvents) return Error::New("schedule event limit exceeded");
  std::vector<legalScheduleEvent> events;
  std::map<std::string, LegalDeadline> projection;
  std::optional<Timestamp> last_time;
  std::string last_sha;
  for (size_t i = 0; i < records.size(); ++i) {
    const legalScheduleEvent* kept = domainstore::DecodedAs<legalScheduleEvent>(records[i]);
    legalScheduleEvent e = kept ? *kept : VUSK_TRY(decodeLegalScheduleEvent(records[i].Value));
    const std::string at = std::to_string(i);
    // Sequence numbers run from 0 without gaps. last_sha is empty at the start, which matches the
    // first event's empty prevSha256.
    if (e.seq != i || e.prevSha256 != last_sha) return Error::New("schedule event chain breaks at sequence " + at);
    auto time = ParseTimestamp(TrimSpace(e.time));
    // Equal times are allowed, since legalScheduleMutationTimestamp repeats the last time when the
    // clock has gone back.
    if (!time.ok() || (last_time && *time < *last_time)) {
      return Error::New("schedule event time regresses at sequence " + at);
    }
    auto entry = projection.find(e.deadlineId);
    if (e.action == "create") {
      if (entry != projection.end() || !e.after) return Error::New("schedule create projection is invalid at sequence " + at);
      projection[e.deadlineId] = *e.after;
    } else if (e.action == "delete") {
      // The recorded earlier state must equal the one built so far, so a skipped or altered change
      // shows at the next event of the same deadline.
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
  const std::vector<domainstore::Record>& deadlines = Table(snapshot, "deadlines");
  // With equal sizes, finding each table row in the projection below also proves that the
  // projection holds nothing extra.
  if (deadlines.size() != projection.size()) {
    return Error::New("schedule event projection does not match current deadlines");
  }
  for (const domainstore::Record& r : deadlines) {
    const LegalDeadline* kept = domainstore::DecodedAs<LegalDeadline>(r);
    const LegalDeadline d = kept ? *kept : VUSK_TRY(decodeLegalDeadline(VUSK_TRY(json::Parse(r.Value))));
    auto it = projection.find(r.Key);
    if (it == projection.end() || !(it->second == d)) {
      return Error::New("schedule event projection differs for deadline " + r.Key);
    }
  }
  return events;
}

std::string legalScheduleTime(std::chrono::system_clock::time_point t) {
  return FormatTimestamp(Timestamp::FromSystem(t));
}

Result<std::string> legalScheduleMutationTimestamp(const domainstore::StoreSnapshot& snapshot,
                                                   std::chrono::system_clock::time_point now) {
  Timestamp at = Timestamp::FromSystem(now);
  if (auto last = VUSK_TRY(LastEvent(snapshot))) {
    const Timestamp previous = VUSK_TRY(ParseTimestamp(TrimSpace(last->time)));
    // If the clock went back, say to 10:03 after an event at 10:05, the new event also gets 10:05;
    // an earlier time would fail the replay.
    if (at < previous) at = previous;
  }
  at.offset_minutes = 0;
  return FormatTimestamp(at);
}

// The result fits only the snapshot it was made from: seq and prevSha256 continue that chain, so
// it has to be stored before another event is added. A create passes null for before, a delete
// null for after. Whether the change itself is valid is not checked here.
Result<legalScheduleEvent> newLegalScheduleEvent(const domainstore::StoreSnapshot& snapshot, const std::string& action,
                                                 const std::string& deadline_id, const LegalDeadline* before,
                                                 const LegalDeadline* after, std::chrono::system_clock::time_point now) {
  const size_t count = Table(snapshot, "schedule_events").size();
  const size_t limit = legalScheduleEventLimit.load();
  if (count >= limit) return Error::New("案件期限变更记录已达到 " + std::to_string(limit) + " 项安全上限");
  legalScheduleEvent e;
  if (auto last = VUSK_TRY(LastEvent(snapshot))) e.prevSha256 = last->sha256;
  e.time = VUSK_TRY(legalScheduleMutationTimestamp(snapshot, now));
  e.seq = count;
  e.id = SeqID(e.seq);
  e.action = action;
  e.deadlineId = deadline_id;
  if (before) e.before = *before;
  if (after) e.after = *after;
  e.sha256 = VUSK_TRY(hashLegalScheduleEvent(e));
  return e;
}

// A missing deadline and one that cannot be decoded both give nullopt; the caller cannot tell them
// apart.
std::optional<LegalDeadline> legalDeadlineFromSnapshot(const domainstore::StoreSnapshot& snapshot,
                                                      std::string_view id) {
  for (const domainstore::Record& r : Table(snapshot, "deadlines")) {
    if (r.Key != id) continue;
    auto v = json::Parse(r.Value);
    if (!v.ok()) return std::nullopt;
    auto d = decodeLegalDeadline(*v);
    if (!d.ok()) return std::nullopt;
    return *d;
  }
  return std::nullopt;
}

// Values out of range are dropped, not clamped, and an empty result becomes {0}, so the list meets
// checkLegalDeadline's demands. For example, {5, 0, 5, -1} becomes {0, 5}.
std::vector<int64_t> normalizeReminderMinutes(const std::vector<int64_t>& list) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t m : list) {
    if (m < 0 || m > kMaxLegalReminderMinutes || !seen.insert(m).second) continue;
    out.push_back(m);
  }
  if (out.empty()) out.push_back(0);
  std::sort(out.begin(), out.end());
  // Cut after sorting, so the smallest values are the ones that remain.
  if (out.size() > kMaxLegalReminders) out.resize(kMaxLegalReminders);
  return out;
}

// The reminders must already be ascending, so normalizeReminderMinutes comes first.
// Acknowledgements of reminders no longer in the list fall away, and the set returns the rest
// sorted and without duplicates.
std::vector<int64_t> normalizeAcknowledgements(const std::vector<int64_t>& acknowledged,
                                               const std::vector<int64_t>& reminders) {
  std::set<int64_t> kept;
  for (int64_t m : acknowledged) {
    if (containsInt(reminders, m)) kept.insert(m);
  }
  return {kept.begin(), kept.end()};
}

bool containsInt(const std::vector<int64_t>& ascending, int64_t value) {
  return std::binary_search(ascending.begin(), ascending.end(), value);
}

// The prefix must be the one the matching validator expects, "deadline-" or "workflow-", or the
// record is refused. A failure of the random source is passed on and no id is made.
Result<std::string> newLegalWorkflowID(std::string_view prefix) {
  auto hex = RandomHex(16);
  if (!hex.ok()) return Error::Wrap("生成法律日程标识", hex.error());
  return std::string(prefix) + *hex;
}

Error legalScheduleConflict(uint64_t expected, uint64_t current) {
  return Error::New("案件期限已在其他窗口更新（期望版本 " + std::to_string(expected) + "，当前版本 " +
                    std::to_string(current) + "），请刷新后重试");
}

}  // namespace vusk::desktop

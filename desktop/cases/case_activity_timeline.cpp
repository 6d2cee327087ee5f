// The timeline: every source read in its fixed order, merged, sorted newest first and capped.
#include "desktop/cases/case_activity_timeline.h"

#include <algorithm>

#include "desktop/cases/case_activity_timeline_sources.h"
#include "desktop/cases/case_domain.h"
#include "desktop/cases/case_root.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// Gives "" for a non-object, a missing key and a value that is not a string alike, so callers need
// no type checks but cannot tell these cases apart.
std::string Str(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

Result<std::vector<CaseActivityRecord>> ReadCaseDomainActivity(int root, const std::string& root_path) {
  auto store = VUSK_TRY(openExistingCaseActivityStore(root, root_path, "legal-case.json", caseDomainSpec()));
  std::vector<CaseActivityRecord> out;
  // A missing store is a success with no records: the source is then listed as covered with a
  // count of 0, not as unavailable.
  if (!store) return out;
  CaseDomainSnapshot domain = VUSK_TRY(readCaseDomainSnapshot(*store));
  const std::string created = Str(domain.matter, "createdAt");
  // A matter without a creation time gives no record. Documents and analyses below are listed even
  // if their time is empty, and then sort behind the dated records.
  if (!TrimSpace(created).empty()) {
    out.push_back({.id = "case-domain:matter:created", .time = created, .kind = "case", .action = "created",
                   .entityId = Str(domain.matter, "id"), .title = "案件身份已建立", .source = "case_domain"});
  }
  // The position in the list serves as the sequence, so of two documents with the same time the
  // later one in the list comes first. Analyses count from 0 again under the same source; the id
  // settles a tie between the two.
  for (size_t i = 0; i < domain.documents.size(); ++i) {
    const json::Value& d = domain.documents[i];
    out.push_back({.id = "case-domain:document:" + Str(d, "id"), .time = Str(d, "importedAt"), .kind = "material",
                   .action = "imported", .entityId = Str(d, "id"), .title = "材料已导入",
                   .detail = safeActivityLabel(Str(d, "fileName"), "一份案件材料"), .source = "case_domain",
                   .sequence = i});
  }
  for (size_t i = 0; i < domain.analyses.size(); ++i) {
    const json::Value& a = domain.analyses[i];
    out.push_back({.id = "case-domain:analysis:" + Str(a, "id"), .time = Str(a, "savedAt"), .kind = "analysis",
                   .action = "saved", .entityId = Str(a, "id"), .title = "案件梳理成果已保存",
                   .detail = safeActivityLabel(Str(a, "mode"), "案件梳理"), .source = "case_domain", .sequence = i});
  }
  return out;
}

// The fields the timeline reads have their types; `before` and `after` are objects when present.
bool DecodesAsTaskEvent(const json::Value& e) {
  if (!e.is_object()) return false;
  auto seq = e.find("seq");
  // A signed number is accepted from 0 upwards. This check has to precede the unsigned conversion
  // of `seq` in ReadCaseTaskActivity, where -1 would turn into a huge sequence.
  if (seq == e.end() || !seq->is_number_integer() || (!seq->is_number_unsigned() && seq->get<int64_t>() < 0)) {
    return false;
  }
  for (const char* key : {"id", "time", "action", "taskId"}) {
    auto it = e.find(key);
    if (it == e.end() || !it->is_string()) return false;
  }
  for (const char* key : {"before", "after"}) {
    auto it = e.find(key);
    if (it != e.end() && !it->is_object() && !it->is_null()) return false;
  }
  return true;
}

Result<std::vector<CaseActivityRecord>> ReadCaseTaskActivity(int root, const CaseActivitySources& sources,
                                                             const std::string& root_path) {
  std::vector<CaseActivityRecord> out;
  // The file is looked for before the callback is touched, so a case with no task file succeeds
  // with no records even when no task reader was supplied.
  if (!VUSK_TRY(existingCaseActivityStoreFile(root, "case-tasks.json"))) return out;
  if (!sources.taskEvents) return Error::New("案件事项记录暂不可读");
  const std::vector<json::Value> events = VUSK_TRY(sources.taskEvents(root_path));
  for (const json::Value& e : events) {
    // One undecodable event fails the whole source, and the records gathered so far are dropped.
    // The word "decode" in this text is what makes classifyCaseActivitySourceError answer
    // json_invalid.
    if (!DecodesAsTaskEvent(e)) return Error::New("case task event does not decode");
    // A named object, so that both arms of the conditionals below are lvalues and the references
    // bind without a copy or a dangling temporary.
    const json::Value none = json::Value::object();
    const json::Value& before = e.contains("before") && e["before"].is_object() ? e["before"] : none;
    const json::Value& after = e.contains("after") && e["after"].is_object() ? e["after"] : none;
    // The title comes from the state after the change. If that is absent or an empty object, as
    // when a task was removed, the state before it is used.
    const json::Value& subject = after.empty() ? before : after;
    CaseActivityRecord r{.id = "case-task:" + Str(e, "id"), .time = Str(e, "time"), .kind = "task",
                         .action = Str(e, "action"), .entityId = Str(e, "taskId"),
                         .beforeStatus = Str(before, "status"), .afterStatus = Str(after, "status"),
                         .source = "case_tasks", .sequence = e["seq"].get<uint64_t>()};
    r.title = subject.empty() ? "案件事项发生变化" : safeActivityLabel(Str(subject, "title"), "案件事项");
    r.detail = caseActivityStatusLine(r.beforeStatus, r.afterStatus);
    out.push_back(std::move(r));
  }
  return out;
}

// Both local sources from one read of the activity store.
Result<std::pair<std::vector<CaseActivityRecord>, std::vector<CaseActivityRecord>>> ReadSupplementalCaseActivity(
    int root, const std::string& root_path) {
  std::pair<std::vector<CaseActivityRecord>, std::vector<CaseActivityRecord>> out;
  auto store = VUSK_TRY(openExistingCaseActivityStore(root, root_path, "case-activity.json", caseActivityStoreSpec()));
  // With no store both lists are empty, and both sources count as covered.
  if (!store) return out;
  domainstore::StoreSnapshot snapshot = VUSK_TRY(store->Snapshot());
  const std::vector<domainstore::Record>& events = snapshot.Tables["activity_events"];
  for (size_t i = 0; i < events.size(); ++i) {
    // Both lists travel in one Result, so a single event that does not parse makes local_activity
    // and collaboration_governance unavailable together.
    const json::Value e = VUSK_TRY(json::Parse(events[i].Value));
    const bool governance = Str(e, "kind") == "collaboration_governance";
    // The sequence is the position in the shared table, not in the list the record goes to. For
    // local, governance, local the local records get 0 and 2 and the governance one gets 1.
    CaseActivityRecord r{.id = (governance ? "collaboration-governance:" : "local-activity:") + Str(e, "id"),
                         .time = Str(e, "time"), .kind = Str(e, "kind"), .action = Str(e, "action"),
                         .entityId = Str(e, "entityId"), .title = Str(e, "title"), .detail = Str(e, "detail"),
                         .source = governance ? "collaboration_governance" : "local_activity", .sequence = i};
    (governance ? out.second : out.first).push_back(std::move(r));
  }
  return out;
}

// Parses each time once into a key and sorts the keys instead of the records. The keys point into
// `records`, so that vector must not grow or shrink until the sorted copy is built.
void sortCaseActivityRecords(std::vector<CaseActivityRecord>& records) {
  struct keyed {
    std::optional<Timestamp> time;
    CaseActivityRecord* record;
  };
  std::vector<keyed> keys;
  keys.reserve(records.size());
  for (CaseActivityRecord& r : records) {
    auto t = ParseTimestamp(TrimSpace(r.time));
    keys.push_back({t.ok() ? std::optional<Timestamp>(*t) : std::nullopt, &r});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const keyed& a, const keyed& b) {
    // Records whose time does not parse go behind all dated ones. Among themselves they are
    // ordered by the source, sequence and id rules below.
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    if (a.time && *a.time != *b.time) return *a.time > *b.time;
    // At equal times sources go in ascending name order, then the higher sequence comes first,
    // then the lower id. The order therefore does not depend on which source was read first unless
    // all of these match.
    if (a.record->source != b.record->source) return a.record->source < b.record->source;
    if (a.record->sequence != b.record->sequence) return a.record->sequence > b.record->sequence;
    return a.record->id < b.record->id;
  });
  // The records are moved out through the key pointers, which leaves the old vector with
  // moved-from entries until it is replaced.
  std::vector<CaseActivityRecord> sorted;
  sorted.reserve(records.size());
  for (keyed& k : keys) sorted.push_back(std::move(*k.record));
  records = std::move(sorted);
}

}  // namespace

// For "open" and "done" the result is "open → done". When both are "open" nothing changed, so the
// line shows it as the current status. A lone `before` is shown as the former status, and two
// empty values give "".
std::string caseActivityStatusLine(std::string_view before, std::string_view after) {
  if (!before.empty() && !after.empty() && before != after) {
    return std::string(before) + " → " + std::string(after);
  }
  if (!after.empty()) return "当前状态：" + std::string(after);
  if (!before.empty()) return "原状态：" + std::string(before);
  return "";
}

// Picks a reason code by searching the lowercased error text, and the first match wins. "Hash
// mismatch in JSON" gives hash_chain_invalid for legal_schedule but json_invalid for any other
// source. Rewording an error message can therefore change the code reported here.
std::string classifyCaseActivitySourceError(std::string_view source, std::string_view error) {
  const std::string text = ToLower(error);
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (text.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (source == "legal_schedule" && any({"hash", "哈希", "chain", "projection"})) return "hash_chain_invalid";
  if (any({"json", "malformed", "decode", "parse", "format", "unexpected end", "invalid character"})) {
    return "json_invalid";
  }
  if (any({"symlink", "regular file", "unsafe"})) return "unsafe_medium";
  if (any({"limit", "exceed", "上限"})) return "safety_limit";
  return "unreadable";
}

// Returns a timeline even when sources fail: an error is turned into a coverage row and does not
// stop the remaining reads.
CaseActivityTimeline buildCaseActivityTimeline(const std::string& root, caseActivityTime now,
                                               const CaseActivitySources& sources) {
  CaseActivityTimeline tl;
  tl.generatedAt = FormatRFC3339Nano(now);
  auto pinned = pinCaseMaterialRoot(root);
  // If pinning failed, -1 and the plain root are placeholders that no reader receives, since
  // `unpinned` is tested before each read. `pinned` stays in scope until the last read that uses
  // its descriptor.
  const int fd = pinned.ok() ? pinned->root() : -1;
  const std::string path = pinned.ok() ? pinned->path() : root;
  const Status unpinned = pinned.ok() ? Ok() : Status(pinned.error());
  // Gives each source one coverage row, whether it worked or not. The record count is taken before
  // the cap, so the counts can add up to more than the records finally kept.
  auto add = [&](const std::string& source, const Result<std::vector<CaseActivityRecord>>& read) {
    if (read.ok()) {
      tl.coverage.push_back({source, "covered", "ok", static_cast<int64_t>(read->size())});
      tl.records.insert(tl.records.end(), read->begin(), read->end());
      return;
    }
    const std::string reason = classifyCaseActivitySourceError(source, read.error().Text());
    tl.coverage.push_back({source, "unavailable", reason, 0});
    tl.unavailableSources.emplace_back(source, reason);
  };
  // Defers the read behind a lambda so that it never starts without a pinned root; the pinning
  // error then stands in as the source's own result.
  auto guarded = [&](auto read) -> Result<std::vector<CaseActivityRecord>> {
    if (!unpinned.ok()) return unpinned.error();
    return read();
  };
  // The order of these calls fixes the order of the coverage rows. The records are sorted
  // afterwards.
  add("case_domain", guarded([&] { return ReadCaseDomainActivity(fd, path); }));
  add("case_tasks", guarded([&] { return ReadCaseTaskActivity(fd, sources, path); }));
  add("legal_schedule", guarded([&] { return readCaseScheduleActivity(fd, path); }));
  add("redaction_audits", guarded([&] { return readCaseRedactionActivity(fd); }));
  // Read once up here, then handed to `add` as two sources, so both parts come from the same
  // snapshot.
  auto supplemental = unpinned.ok() ? ReadSupplementalCaseActivity(fd, path)
                                    : Result<std::pair<std::vector<CaseActivityRecord>,
                                                       std::vector<CaseActivityRecord>>>(unpinned.error());
  auto part = [&](bool governance) -> Result<std::vector<CaseActivityRecord>> {
    if (!supplemental.ok()) return supplemental.error();
    return governance ? supplemental->second : supplemental->first;
  };
  add("local_activity", part(false));
  add("collaboration_governance", part(true));
  add("material_failure_queue", guarded([&] { return readCurrentMaterialFailureActivity(fd); }));

  sortCaseActivityRecords(tl.records);
  // The cut follows the sort, so it takes the undated and oldest records first. The omitted count
  // must be worked out before the resize: with three records above the maximum it is 3, and
  // afterwards it would be 0.
  if (tl.records.size() > kMaxCaseActivityTimelineRecords) {
    tl.truncated = true;
    tl.omittedCount = static_cast<int64_t>(tl.records.size() - kMaxCaseActivityTimelineRecords);
    tl.records.resize(kMaxCaseActivityTimelineRecords);
  }
  return tl;
}

// Empty optional fields get no key. A sequence of 0 is dropped as well, so the first entry of a
// list carries none.
json::Value caseActivityTimelineJSON(const CaseActivityTimeline& tl) {
  json::Value records = json::Value::array();
  for (const CaseActivityRecord& r : tl.records) {
    json::Value v = {{"id", r.id}, {"time", r.time}, {"kind", r.kind}, {"action", r.action}};
    if (!r.entityId.empty()) v["entityId"] = r.entityId;
    v["title"] = r.title;
    if (!r.detail.empty()) v["detail"] = r.detail;
    if (!r.beforeStatus.empty()) v["beforeStatus"] = r.beforeStatus;
    if (!r.afterStatus.empty()) v["afterStatus"] = r.afterStatus;
    v["source"] = r.source;
    if (r.sequence != 0) v["sequence"] = r.sequence;
    if (r.current) v["current"] = true;
    records.push_back(std::move(v));
  }
  json::Value coverage = json::Value::array(), unavailable = json::Value::array();
  for (const CaseActivityCoverage& c : tl.coverage) {
    coverage.push_back(
        {{"source", c.source}, {"status", c.status}, {"reasonCode", c.reasonCode}, {"recordCount", c.recordCount}});
  }
  for (const auto& [source, reason] : tl.unavailableSources) {
    unavailable.push_back({{"source", source}, {"reasonCode", reason}});
  }
  json::Value out = {{"records", std::move(records)},
                     {"coverage", std::move(coverage)},
                     {"unavailableSources", std::move(unavailable)},
                     {"truncated", tl.truncated}};
  // `truncated` is present in every answer, while the omitted count appears just when something
  // was cut.
  if (tl.omittedCount != 0) out["omittedCount"] = tl.omittedCount;
  out["generatedAt"] = tl.generatedAt;
  return out;
}

}  // namespace vusk::desktop

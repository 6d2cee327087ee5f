// The global calendar and the resolution of one of its items.
#include "desktop/schedule/global_calendar.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "desktop/account/project_access.h"
#include "desktop/account/projects_registry.h"
#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_root.h"
#include "desktop/cases/case_tasks.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

using Clock = std::chrono::system_clock;
constexpr char kSchedulePath[] = "/案件材料/领域数据/legal-workflow.json";
constexpr char kTasksPath[] = "/案件材料/领域数据/case-tasks.json";

Error Unavailable() { return Error::New("本机案件当前不可用"); }

bool Same(const Result<AccountStorageSnapshot>& a, const AccountStorageSnapshot& b) {
  return a.ok() && a->key == b.key && a->generation == b.generation;
}

std::string Label(const desktopProject& entry, const std::string& root) {
  const std::string title(TrimSpace(entry.title));
  return title.empty() ? std::filesystem::path(root).filename().string() : title;
}

void PutIfSet(json::Value& v, const char* key, const std::string& text) {
  if (!text.empty()) v[key] = text;
}

json::Value DeadlineItem(const LegalDeadline& d, const std::string& case_id, const std::string& label) {
  json::Value v = {{"id", d.id},       {"kind", "legal_deadline"}, {"caseId", case_id}, {"projectLabel", label},
                   {"title", d.title}, {"at", d.dueAt},            {"status", d.status}};
  PutIfSet(v, "verificationStatus", d.verificationStatus);
  PutIfSet(v, "source", d.source);
  return v;
}

json::Value TaskItem(const CaseTask& t, const std::string& case_id, const std::string& label) {
  json::Value v = {{"id", t.id},       {"kind", "case_task"}, {"caseId", case_id}, {"projectLabel", label},
                   {"title", t.title}, {"at", t.plannedAt},   {"status", t.status}};
  PutIfSet(v, "priority", t.priority);
  PutIfSet(v, "assigneeName", t.assigneeName);
  PutIfSet(v, "reviewerName", t.reviewerName);
  PutIfSet(v, "legalDeadlineId", t.legalDeadlineId);
  return v;
}

// A remote task is the account's only when it carries the account's scope.
bool TaskVisible(const CaseTask& t, const std::string& scope) {
  return t.source != "remote" || (!t.accountScope.empty() && t.accountScope == scope);
}

}  // namespace

std::string inspectGlobalCalendarMedium(const std::string& path, bool* present) {
  *present = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : "unreadable";
  if (!S_ISREG(st.st_mode)) return "unsafe_medium";
  *present = true;
  return "";
}

std::string classifyGlobalCalendarSourceError(const Error& e) {
  const std::string text = ToLower(e.Text());
  auto has = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
  };
  if (has({"checksum", "hash", "哈希", "integrity"})) return "integrity_failed";
  if (has({"malformed", "json", "decode", "parse", "invalid", "unsupported", "version"})) return "invalid_data";
  return "unreadable";
}

Result<json::Value> GetGlobalCalendar(const AuthSession& session, Clock::time_point now) {
  const AccountStorageSnapshot account = VUSK_TRY(session.authenticatedAccountStorageSnapshot());
  auto scope = session.authenticatedAccountScope();
  if (!scope.ok() || !Same(session.authenticatedAccountStorageSnapshot(), account)) return Unavailable();
  const desktopProjectFile registry = VUSK_TRY(loadProjectsFileStrict());
  std::map<std::pair<std::string, std::string>, std::set<std::string>> reasons;
  std::set<std::string> unavailable_cases;
  auto count = [&](const std::string& source, const std::string& code, const std::string& case_key) {
    reasons[{source, code}].insert(case_key);
    unavailable_cases.insert(case_key);
  };
  std::vector<json::Value> items;
  for (size_t i = 0; i < registry.projects.size(); ++i) {
    const desktopProject& entry = registry.projects[i];
    if (entry.hidden || entry.ownerAccountKey != account.key) continue;
    const std::string project_key = "project:" + std::to_string(i);
    auto access = requireOwnedProject(session, entry.root);
    if (!access.ok() || access->AccountKey != account.key || access->AuthGeneration != account.generation) {
      if (!Same(session.authenticatedAccountStorageSnapshot(), account)) return Unavailable();
      count("case_root", "unsafe_or_unavailable", project_key);
      continue;
    }
    auto root = validateCaseMaterialRoot(access->Root);
    if (!root.ok()) {
      count("case_root", "unsafe_or_unavailable", project_key);
      continue;
    }
    const std::string case_key = "root:" + *root;
    const std::string label = Label(entry, *root);
    bool schedule_present = false, tasks_present = false;
    if (auto r = inspectGlobalCalendarMedium(*root + kSchedulePath, &schedule_present); !r.empty()) {
      count("legal_schedule", r, case_key);
    }
    if (auto r = inspectGlobalCalendarMedium(*root + kTasksPath, &tasks_present); !r.empty()) {
      count("case_tasks", r, case_key);
    }
    if (!schedule_present && !tasks_present) continue;
    auto profile = ensureCaseProjectIdentity(*root, label);
    if (!profile.ok()) {
      count("case_profile", classifyGlobalCalendarSourceError(profile.error()), case_key);
      continue;
    }
    // A case whose identity was only now recorded in the registry: the access taken before it
    // names no case yet, so it is taken again and must name the recorded one.
    if (access->CaseID != profile->caseId) {
      access = requireOwnedProject(session, entry.root);
      if (!access.ok() || access->CaseID != profile->caseId || access->AccountKey != account.key ||
          access->AuthGeneration != account.generation) {
        if (!Same(session.authenticatedAccountStorageSnapshot(), account)) return Unavailable();
        count("case_root", "unsafe_or_unavailable", case_key);
        continue;
      }
    }
    std::vector<json::Value> case_items;
    if (schedule_present) {
      auto view = [&]() -> Result<LegalScheduleSnapshot> {
        const domainstore::Store store = VUSK_TRY(openLegalWorkflow(*root));
        return readLegalScheduleSnapshot(store, now);
      }();
      if (!view.ok()) {
        count("legal_schedule", classifyGlobalCalendarSourceError(view.error()), case_key);
      } else {
        for (const LegalDeadline& d : view->Deadlines) case_items.push_back(DeadlineItem(d, profile->caseId, label));
      }
    }
    if (tasks_present) {
      auto tasks = [&]() -> Result<CaseTaskSnapshot> {
        const openedCaseTasks opened = VUSK_TRY(openCaseTasks(*root));
        return readCaseTaskSnapshot(opened.store.Path(), *opened.replay, now);
      }();
      if (!tasks.ok()) {
        count("case_tasks", classifyGlobalCalendarSourceError(tasks.error()), case_key);
      } else {
        for (const CaseTask& t : tasks->tasks) {
          if (!t.plannedAt.empty() && TaskVisible(t, *scope)) case_items.push_back(TaskItem(t, profile->caseId, label));
        }
      }
    }
    if (!revalidateOwnedProject(session, *access).ok()) {
      if (!Same(session.authenticatedAccountStorageSnapshot(), account)) return Unavailable();
      count("case_root", "unsafe_or_unavailable", case_key);
      continue;
    }
    for (json::Value& v : case_items) items.push_back(std::move(v));
  }
  std::stable_sort(items.begin(), items.end(), [](const json::Value& a, const json::Value& b) {
    const std::string sa = a["at"], sb = b["at"];
    auto ta = ParseTimestamp(sa), tb = ParseTimestamp(sb);
    if (ta.ok() && tb.ok()) return *ta < *tb;
    return sa < sb;
  });
  json::Value list = json::Value::array(), why = json::Value::array();
  for (json::Value& v : items) list.push_back(std::move(v));
  for (const auto& [key, cases] : reasons) {
    why.push_back({{"source", key.first}, {"reasonCode", key.second}, {"caseCount", cases.size()}});
  }
  if (!Same(session.authenticatedAccountStorageSnapshot(), account)) return Unavailable();
  return json::Value{{"items", std::move(list)},
                     {"unavailableCaseCount", unavailable_cases.size()},
                     {"unavailableReasons", std::move(why)},
                     {"generatedAt", legalScheduleTime(now)}};
}

Result<json::Value> ResolveGlobalCalendarSource(const AuthSession& session, ResolveGlobalCalendarSourceRequest req,
                                                Clock::time_point now) {
  req.caseId = std::string(TrimSpace(req.caseId));
  req.kind = std::string(TrimSpace(req.kind));
  req.id = std::string(TrimSpace(req.id));
  auto answer = [](const std::string& code) { return json::Value{{"resolved", false}, {"reasonCode", code}}; };
  const bool valid = legalIdentifierForm(req.caseId, "case-") &&
                     ((req.kind == "case_task" && legalIdentifierForm(req.id, "task-")) ||
                      (req.kind == "legal_deadline" && legalIdentifierForm(req.id, "deadline-")));
  if (!valid) return answer("invalid_request");
  const AccountStorageSnapshot account = VUSK_TRY(session.authenticatedAccountStorageSnapshot());
  auto scope = session.authenticatedAccountScope();
  if (!scope.ok() || !Same(session.authenticatedAccountStorageSnapshot(), account)) return Unavailable();
  std::lock_guard identity(caseIdentityMu());
  const desktopProjectFile registry = VUSK_TRY(loadProjectsFileStrict());
  const desktopProject* found = nullptr;
  for (const desktopProject& entry : registry.projects) {
    if (entry.hidden || entry.ownerAccountKey != account.key || TrimSpace(entry.caseId) != req.caseId) continue;
    if (found) return answer("case_ambiguous");
    found = &entry;
  }
  if (!found) return answer("case_not_found");
  auto access = requireOwnedProject(session, found->root);
  if (!access.ok() || access->AccountKey != account.key || access->AuthGeneration != account.generation) {
    return answer("case_unavailable");
  }
  auto root = validateCaseMaterialRoot(access->Root);
  if (!root.ok()) return answer("case_unavailable");
  auto profile = readExistingCaseProfileNoWritePinned(*root, nullptr);
  if (!profile.ok() || !*profile || (*profile)->caseId != req.caseId) return answer("case_unavailable");
  const bool task = req.kind == "case_task";
  bool present = false;
  if (!inspectGlobalCalendarMedium(*root + (task ? kTasksPath : kSchedulePath), &present).empty()) {
    return answer("source_unavailable");
  }
  if (!present) return answer("source_removed");
  if (task) {
    auto tasks = [&]() -> Result<CaseTaskSnapshot> {
      const openedCaseTasks opened = VUSK_TRY(openCaseTasks(*root));
      return readCaseTaskSnapshot(opened.store.Path(), *opened.replay, now);
    }();
    if (!tasks.ok()) return answer("source_unavailable");
    auto it = std::find_if(tasks->tasks.begin(), tasks->tasks.end(), [&](const CaseTask& t) { return t.id == req.id; });
    if (it == tasks->tasks.end()) return answer("source_removed");
    if (TrimSpace(it->plannedAt).empty()) return answer("source_inactive");
    if (!TaskVisible(*it, *scope)) return answer("source_removed");
  } else {
    auto view = [&]() -> Result<LegalScheduleSnapshot> {
      const domainstore::Store store = VUSK_TRY(openLegalWorkflow(*root));
      return readLegalScheduleSnapshot(store, now);
    }();
    if (!view.ok()) return answer("source_unavailable");
    if (std::none_of(view->Deadlines.begin(), view->Deadlines.end(),
                     [&](const LegalDeadline& d) { return d.id == req.id; })) {
      return answer("source_removed");
    }
  }
  std::string label(TrimSpace(found->title));
  if (label.empty()) label = (*profile)->displayLabel;
  VUSK_TRY(revalidateOwnedProject(session, *access));
  return json::Value{{"resolved", true},          {"caseId", req.caseId},     {"kind", req.kind},
                     {"id", req.id},              {"workspaceRoot", *root},   {"projectLabel", label}};
}

void RegisterGlobalCalendarMethods(BoundMethods& m, LegalSchedules& schedules) {
  m.Register("GetGlobalCalendar", [&schedules](const json::Value&) -> Result<json::Value> {
    return GetGlobalCalendar(schedules.account().session, schedules.now());
  });
  m.Register("ResolveGlobalCalendarSource", [&schedules](const json::Value& args) -> Result<json::Value> {
    ResolveGlobalCalendarSourceRequest req;
    if (args.is_array() && !args.empty() && args[0].is_object()) {
      for (auto [key, into] : {std::pair{"caseId", &req.caseId}, {"kind", &req.kind}, {"id", &req.id}}) {
        if (auto it = args[0].find(key); it != args[0].end() && it->is_string()) *into = it->get<std::string>();
      }
    }
    return ResolveGlobalCalendarSource(schedules.account().session, std::move(req), schedules.now());
  });
}

}  // namespace vusk::desktop

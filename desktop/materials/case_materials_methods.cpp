/*
 * Binds the case-material calls of the bridge to the code that imports, retries, changes, searches
 * and redacts a case's materials. The handlers share one state object, which holds the services,
 * the search jobs and a table with one job slot per account and case. Apart from cancelling, the
 * methods of that state resolve the case through the account session, do their work, and check the
 * access again before they answer, because it can be lost meanwhile. Import and retry run inside a
 * slot whose cancel another call can look up, and their progress is both stored there and sent as
 * an event.
 */
#include "desktop/materials/case_materials_methods.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/core/bridge.h"
#include "desktop/core/dialogs.h"
#include "desktop/cases/case_redaction_settings.h"
#include "desktop/materials/case_materials.h"
#include "desktop/materials/case_materials_redaction.h"
#include "desktop/materials/case_party_list.h"
#include "desktop/materials/case_search.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"

namespace vusk::desktop {
namespace {

constexpr char kUnavailable[] = "本机案件当前不可用";
// A job's time before the pages of a scan it reads extend it (caseMaterialJobClock).
constexpr auto kJobLimit = std::chrono::minutes(30);

// One running import (or retry) per account and case: the key maps to its context's cancel and
// the job's last progress event, which a case page opened while it runs shows at once.
class caseMaterialJobs {
 public:
  // emplace leaves an existing entry as it is, so a second job for the same key gets false and the
  // running job keeps its cancel and its last event.
  bool Register(const std::string& key, std::function<void()> cancel) {
    std::lock_guard lock(mu_);
    return jobs_.emplace(key, job{std::move(cancel), json::Value()}).second;
  }
  void Unregister(const std::string& key) {
    std::lock_guard lock(mu_);
    jobs_.erase(key);
  }
  // Hands out a copy, which lets the caller invoke the cancel after mu_ is released and even after
  // the job has erased its entry. Null when the key has no job.
  std::function<void()> Lookup(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(key);
    return it == jobs_.end() ? nullptr : it->second.cancel;
  }
  // An event for a key without a job is dropped, so a late one cannot create a slot that nothing
  // would free.
  void Note(const std::string& key, const json::Value& event) {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(key); it != jobs_.end()) it->second.last = event;
  }
  // The running job's last event; null when no job runs or its last word is said.
  json::Value Last(const std::string& key) {
    // Per-file endings count as running, since more files may follow; states outside this set,
    // such as "completed", "retried" or "changing", make Last answer null.
    static const std::set<std::string> kRunning = {"started", "processing", "recognizing", "file_completed",
                                                   "file_failed", "file_skipped"};
    std::lock_guard lock(mu_);
    auto it = jobs_.find(key);
    if (it == jobs_.end()) return json::Value();
    const json::Value& last = it->second.last;
    if (last.is_null()) return json::Value{{"state", "started"}};
    const auto state = last.find("state");
    if (state == last.end() || !state->is_string() || !kRunning.contains(state->get<std::string>())) return json::Value();
    return last;
  }

 private:
  struct job {
    std::function<void()> cancel;
    json::Value last;
  };
  std::mutex mu_;  // guards jobs_ only; never held while a job runs or a cancel is called
  std::map<std::string, job> jobs_;
};

// Ends the job's context and frees its slot when the job's scope ends.
struct jobSlot {
  caseMaterialJobs& jobs;
  const std::string& key;
  std::function<void()>& cancel;
  // cancel runs before Unregister, so the context has ended by the time another job can take the
  // key. The members are references: key and cancel must be declared before the slot and outlive
  // it.
  ~jobSlot() {
    cancel();
    jobs.Unregister(key);
  }
};

// A path cannot contain a NUL, so the last one marks where the root begins and two different pairs
// cannot give the same key: account "a" with root "bc" stays apart from "ab" with "c".
std::string JobKey(const ownedProjectAccess& access) { return access.AccountKey + '\0' + access.Root; }

// Reads a string argument at any index, not just the root at 0; a missing or non-string one
// becomes "" and is left for the caller's checks.
std::string RootArg(const json::Value& args, size_t i = 0) {
  return args.size() > i && args[i].is_string() ? args[i].get<std::string>() : "";
}

struct methodsState {
  // The search limit is read from the member and not from `s`, which has been moved from by then.
  // That works because services is declared, and so initialised, before searches.
  explicit methodsState(CaseMaterialServices s)
      : services(std::move(s)), searches(services.searchLimit.value_or(kCaseSearchLimit)) {}
  CaseMaterialServices services;
  caseMaterialJobs jobs;
  caseSearchJobs searches;

  void privacyChanged() const {
    if (services.privacyChanged) services.privacyChanged();
  }
  Result<ownedProjectAccess> Require(const json::Value& args) {
    auto access = requireOwnedProject(services.account.session, RootArg(args));
    if (!access.ok()) return Error::New(kUnavailable);
    return access;
  }
  Status Revalidate(const ownedProjectAccess& access) {
    if (!revalidateOwnedProject(services.account.session, access).ok()) return Error::New(kUnavailable);
    return Ok();
  }
  // The lambda copies `access` but keeps a bare `this`, so the hooks must not outlive the state
  // object. Through them the store and import code can run Revalidate in the middle of its own
  // work.
  caseMaterialImportHooks Hooks(const ownedProjectAccess& access) {
    return {.authorizeMutation = [this, access] { return Revalidate(access); }};
  }
  // An update for lost access is dropped whole, neither stored nor sent. Storing comes first
  // because the payload is moved into the event afterwards.
  void Progress(const ownedProjectAccess& access, const std::string& file, int64_t current, int64_t total,
                const std::string& state, const std::string& message) {
    if (!Revalidate(access).ok()) return;
    json::Value payload = {{"workspaceRoot", access.Root}};
    if (!file.empty()) payload["fileName"] = file;
    payload["current"] = current;
    payload["total"] = total;
    payload["state"] = state;
    if (!message.empty()) payload["message"] = message;
    jobs.Note(JobKey(access), payload);
    services.account.emitAuthenticatedRuntimeEvent(access.AccountKey, access.AuthGeneration, "case-materials:progress",
                                                   std::move(payload));
  }

  // Her files, or with `folder` a folder of hers with everything in it.
  Result<json::Value> PickAndImport(const json::Value& args, bool folder) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    const std::optional<Context> app_ctx = services.account.WindowContext();
    if (!app_ctx) return json::Value::array();
    Dialogs* dialogs = services.dialogs ? services.dialogs() : nullptr;
    if (dialogs == nullptr) return Error::New("选择案件材料失败");
    Result<std::vector<std::string>> chosen = std::vector<std::string>{};
    if (folder) {
      auto picked = dialogs->ChooseFolder({.title = "选择要导入的文件夹", .defaultDirectory = dialogDefaultDirectory(access.Root)});
      if (!picked.ok()) return Error::New("选择案件材料失败");
      if (!picked->empty()) chosen->push_back(*picked);
    } else {
      chosen = dialogs->ChooseOpenFiles(
          {.title = "选择案件材料",
           .defaultDirectory = dialogDefaultDirectory(access.Root),
           .filters = {{"案件材料", "*.pdf;*.docx;*.txt;*.md;*.csv;*.json;*.html;*.xml;*.png;*.jpg;*.jpeg;*.bmp;*.tif;*.tiff;*.webp"},
                       {"全部文件", "*"}}});
    }
    if (!chosen.ok()) return Error::New("选择案件材料失败");
    if (chosen->empty()) return json::Value::array();
    // The dialog can stay open for a long time, so the access found before it is checked again
    // before the import begins.
    VUSK_TRY(Revalidate(access));
    const std::vector<std::string> files = *chosen;
    auto [ctx, cancel] = Context::WithCancel(*app_ctx);
    const std::string key = JobKey(access);
    if (!jobs.Register(key, cancel)) {
      cancel();
      // The running import keeps its own progress: the refused call sends nothing.
      return Error::New("该案件已有材料导入任务");
    }
    caseMaterialImportRun run;
    {
      // This scope ends the job before the result is judged. The clock is declared after the slot
      // and so is destroyed first, while the cancel it was given is still in place.
      const jobSlot slot{jobs, key, cancel};
      caseMaterialJobClock clock(kJobLimit, cancel);
      // Counts the picks: a chosen folder is 1 here, while the closing events count the files
      // found in it.
      Progress(access, "", 0, static_cast<int64_t>(files.size()), "started", "开始处理案件材料");
      run = importCaseMaterialsWithProgressAndHooks(
          ctx, access.Root, files, Hooks(access),
          [&](const std::string& file, int64_t current, int64_t n, const std::string& state, const std::string& message) {
            Progress(access, file, current, n, state, message);
          },
          &clock);
    }
    VUSK_TRY(Revalidate(access));
    privacyChanged();  // a redacted case's new materials bring new words
    // The pick's folders were opened into their files: the count is the files'.
    const int64_t total = std::max<int64_t>(run.total, static_cast<int64_t>(run.results.size()));
    const int64_t count = static_cast<int64_t>(run.results.size());
    auto ended = [&](std::string_view code) {
      return std::any_of(run.errors.begin(), run.errors.end(), [&](const Error& e) { return e.Has(code); });
    };
    // The last word agrees with the files': how many were imported, how many the case held
    // already and how many were not imported.
    const int64_t done = std::count_if(run.results.begin(), run.results.end(),
                                       [](const CaseMaterialImportResult& r) { return r.completed(); });
    const int64_t same = std::count_if(run.results.begin(), run.results.end(),
                                       [](const CaseMaterialImportResult& r) { return r.Status == "duplicate"; });
    const std::string held = same > 0 ? "，" + std::to_string(same) + " 份与已有材料相同，未重复导入" : "";
    // What is neither imported nor a duplicate is unfinished, whether it failed or was never
    // reached: of 10 files with 5 imported, 2 duplicates and 1 failure before a stop, 10 - 5 - 2 =
    // 3 are reported. The sum relies on completed() being false for a duplicate.
    const std::string tally =
        "：已导入 " + std::to_string(done) + " 份" + held + "，未完成 " + std::to_string(total - done - same) + " 份";
    // A cancel or a deadline is itself found in run.errors, so both are looked for before the
    // general failure; with both present the cancel is the one reported.
    if (ended(kCanceledCode)) {
      Progress(access, "", count, total, "cancelled", "案件材料处理已取消" + tally);
    } else if (ended(kDeadlineCode)) {
      Progress(access, "", count, total, "timed_out", "案件材料处理超过本次任务的时限，已停止" + tally);
    } else if (!run.errors.empty()) {
      Progress(access, "", count, total, "failed", "案件材料处理未完整持久化，请重试");
    } else if (done + same == total) {
      Progress(access, "", count, total, "completed",
               same > 0 ? "案件材料处理完成：已导入 " + std::to_string(done) + " 份" + held : "案件材料处理完成");
    } else {
      // The run finished but some files did not; the state is still "completed" and only the
      // message carries the shortfall.
      Progress(access, "", count, total, "completed", "案件材料处理结束" + tally);
    }
    // The closing event has gone out by now, so the page can learn the outcome even when the call
    // itself answers with an error instead of the results.
    if (!run.errors.empty()) return joinCaseMaterialErrors(run.errors);
    json::Value out = json::Value::array();
    for (const auto& r : run.results) out.push_back(caseMaterialImportResultJSON(r));
    return out;
  }

  // The store of a recovery or failure method: opened with the re-check hook, `unsafe` otherwise.
  Result<std::unique_ptr<caseMaterialStore>> Store(const ownedProjectAccess& access, const char* unsafe) {
    auto store = openCaseMaterialStore(access.Root, Hooks(access));
    if (!store.ok()) return Error::New(unsafe);
    return store;
  }

  Result<json::Value> InspectRecovery(const json::Value& args) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    auto store = VUSK_TRY(Store(access, "材料恢复目录不可安全使用"));
    const auto items = VUSK_TRY(inspectCaseMaterialImportRecoveryStore(Context::Background(), *store));
    VUSK_TRY(Revalidate(access));
    json::Value out = json::Value::array();
    for (const auto& item : items) out.push_back(caseMaterialImportRecoveryJSON(item));
    return out;
  }

  Result<json::Value> Recover(const json::Value& args) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    const std::string id(TrimSpace(RootArg(args, 1))), action(TrimSpace(RootArg(args, 2)));
    if (!validCaseMaterialTransactionID(id) || (action != "finalize" && action != "rollback" && action != "quarantine")) {
      return Error::New("材料恢复请求无效");
    }
    auto store = VUSK_TRY(Store(access, "材料恢复目录不可安全使用"));
    const auto result = VUSK_TRY(recoverCaseMaterialImportStore(Context::Background(), *store, id, action));
    VUSK_TRY(Revalidate(access));
    return caseMaterialImportRecoveryResultJSON(result);
  }

  Result<json::Value> ListFailures(const json::Value& args) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    auto store = VUSK_TRY(Store(access, "材料失败队列目录不可安全使用"));
    std::vector<CaseMaterialImportResult> entries;
    {
      // The lock covers the load alone; entries belongs to this call, so the access check and the
      // JSON need no lock.
      auto lock = lockCaseMaterialFailures();
      entries = VUSK_TRY(loadCaseMaterialFailuresStore(*store));
    }
    VUSK_TRY(Revalidate(access));
    json::Value out = json::Value::array();
    for (const auto& e : entries) out.push_back(caseMaterialImportResultJSON(e));
    return out;
  }

  Result<json::Value> Retry(const json::Value& args) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    const std::string id(TrimSpace(RootArg(args, 1)));
    auto store = VUSK_TRY(Store(access, "材料失败队列目录不可安全使用"));
    std::vector<CaseMaterialImportResult> entries;
    {
      // The queue lock is released before the import, which may run for long; from here on the
      // call works on its own snapshot of the queue.
      auto lock = lockCaseMaterialFailures();
      auto loaded = loadCaseMaterialFailuresStore(*store);
      if (!loaded.ok()) return Error::Wrap("读取材料失败队列，拒绝重试", loaded.error());
      entries = std::move(*loaded);
    }
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.ID == id; });
    // An empty id is refused outright, since it would otherwise match an entry whose ID is empty.
    if (id.empty() || entry == entries.end()) return Error::New("待重试材料不存在");
    if (entry->ErrorCode == "legacy_reselect_required") return Error::New("旧版失败记录不能安全重试，请重新选择材料");
    if (!caseMaterialFailureRetryable(entry->ErrorCode) || entry->RawRelativePath.empty()) {
      return Error::New("重试不会改变这份材料的结果，请处理文件后重新选择导入");
    }
    const std::string name = VUSK_TRY(caseMaterialQuarantineName(entry->RawRelativePath));
    // The first 64 characters of the quarantine name are handed to the import as the digest, while
    // the whole name locates the file in the quarantine folder.
    const std::string digest = name.substr(0, 64);
    const std::string source = store->quarantine.absolute + "/" + name;
    VUSK_TRY(Revalidate(access));
    const std::optional<Context> app_ctx = services.account.WindowContext();
    auto [ctx, cancel] = Context::WithCancel(app_ctx.value_or(Context::Background()));
    const std::string key = JobKey(access);
    if (!jobs.Register(key, cancel)) {
      cancel();
      return Error::New("该案件已有材料导入任务");
    }
    CaseMaterialImportResult result;
    std::vector<Error> failures;
    {
      const jobSlot slot{jobs, key, cancel};
      caseMaterialJobClock clock(kJobLimit, cancel);
      const caseMaterialImportHooks hooks = Hooks(access);
      const std::string file = entry->FileName;
      // A case page opened while the retry runs shows it as an import of one file.
      Progress(access, file, 1, 1, "processing", "");
      const caseMaterialPageProgress pages = [&](int64_t done, int64_t count) {
        // Pages appear in the message only; the counters stay at 1 of 1 file. After 3 of 12 pages
        // the text reads "已识别 3/12 页".
        Progress(access, file, 1, 1, "recognizing", "已识别 " + std::to_string(done) + "/" + std::to_string(count) + " 页");
      };
      result = importCaseMaterialFromSource(ctx, store->raw.absolute, store->parsed.absolute, source,
                                            entry->RawRelativePath, entry->FileName, digest, hooks, pages, &clock);
      // Checked between the import and the queue update, so this call writes nothing more for an
      // account that has lost the case.
      if (!Revalidate(access).ok()) return Error::New(kUnavailable);
      if (!persistCaseMaterialImportResultWithHooks(store->parsed.absolute, hooks, result).ok()) {
        // Collected instead of returned, so the record rebuild and the closing event can still
        // take place.
        failures.push_back(Error::New("更新材料失败队列失败"));
      }
      // Records are rebuilt and the quarantined source is dropped only after a completed import; a
      // failed retry does neither.
      if (result.completed()) {
        if (!Revalidate(access).ok()) return Error::New(kUnavailable);
        if (!rebuildCaseMaterialRecords(access.Root, hooks).ok()) failures.push_back(Error::New("更新案件结构化领域数据失败"));
        dropRetriedCaseMaterialQuarantineCopy(*store, entry->RawRelativePath, result.RawRelativePath, digest);
      }
      // Sent while the slot is still held, so the job's stored event becomes a final one; neither
      // state is in Last's running set, and a page opened now gets null.
      Progress(access, result.FileName, 1, 1, result.completed() ? "retried" : "retry_failed", result.Error);
      if (result.completed()) privacyChanged();
    }
    VUSK_TRY(Revalidate(access));
    // A failed queue update or rebuild takes the place of the import's own result, even when the
    // file was imported.
    if (!failures.empty()) return joinCaseMaterialErrors(failures);
    return caseMaterialImportResultJSON(result);
  }

  Result<json::Value> Dismiss(const json::Value& args) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    const std::string id(TrimSpace(RootArg(args, 1)));
    auto store = VUSK_TRY(Store(access, "材料失败队列目录不可安全使用"));
    VUSK_TRY(dismissCaseMaterialFailureStore(*store, id));
    VUSK_TRY(Revalidate(access));
    return true;
  }

  // 移除 and 重新关联 of a material changed in the case folder: one at a time with the case's
  // imports, then the case's records rebuilt. Answers {fileName, message}.
  Result<json::Value> Change(const json::Value& args, bool relink) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    const std::string name(TrimSpace(RootArg(args, 1)));
    if (name.empty() || !validCompletedCaseMaterialName(name)) return Error::New("材料名称无效");
    auto store = VUSK_TRY(Store(access, "案件材料目录不可安全使用"));
    const std::string key = JobKey(access);
    // A change offers nothing to cancel, but the slot's destructor calls this function and an
    // empty std::function would throw there, so it must be a callable that does nothing.
    std::function<void()> none = [] {};
    if (!jobs.Register(key, none)) return Error::New("该案件正在导入材料，请等导入结束后再处理");
    // Holds the case's slot without being an import a reopened page would wait on.
    jobs.Note(key, json::Value{{"state", "changing"}});
    caseMaterialChangeOutcome done;
    {
      const jobSlot slot{jobs, key, none};
      const Context ctx = services.account.WindowContext().value_or(Context::Background());
      done = VUSK_TRY(relink ? relinkRenamedCaseMaterialStore(ctx, *store, name)
                             : removeUnavailableCaseMaterialStore(ctx, *store, name));
      VUSK_TRY(Revalidate(access));
      // The change itself is already done, so a failed rebuild only adds a note to the message.
      if (!rebuildCaseMaterialRecords(access.Root, Hooks(access)).ok()) {
        done.message += "；案件数据稍后刷新";
      }
    }
    VUSK_TRY(Revalidate(access));
    return json::Value{{"fileName", done.fileName}, {"message", done.message}};
  }

  // The running import's last progress event, or null when none runs.
  Result<json::Value> Running(const json::Value& args) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    json::Value last = jobs.Last(JobKey(access));
    VUSK_TRY(Revalidate(access));
    return last;
  }

  // Answers false, not an error, for a case that is not accessible or has no job. True means the
  // cancel was called, not that the job has stopped: it keeps its slot until its scope ends, and a
  // new import is refused until then.
  Result<json::Value> Cancel(const json::Value& args) {
    auto access = Require(args);
    if (!access.ok()) return false;
    std::function<void()> cancel = jobs.Lookup(JobKey(*access));
    if (!cancel) return false;
    cancel();
    return true;
  }

  Result<json::Value> MaterialsPath(const json::Value& args) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    // Opened only to learn whether the store can be used and then let go; the answer is a fixed
    // folder name, not an absolute path.
    if (!openCaseMaterialStore(access.Root, Hooks(access)).ok()) return Error::New("案件材料目录不可安全使用");
    VUSK_TRY(Revalidate(access));
    return "案件材料";
  }

  Result<json::Value> Reveal(const json::Value& args) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    const std::string trimmed(TrimSpace(RootArg(args, 1)));
    const std::string rel = fileutil::CleanPath(trimmed);
    // A textual check before the disk is touched: it counts on CleanPath bringing a climb to the
    // front, so that a/../../x is seen as ../x. The slash after the dots matters, since a file
    // named ..notes is allowed.
    if (trimmed.empty() || rel == "." || rel == ".." || rel.starts_with("/") || rel.starts_with("../")) {
      return Error::New("案件文件路径无效");
    }
    const auto resolved = fileutil::RealPath(access.Root + "/" + rel);
    if (!resolved) return Error::New("案件文件不可用");
    // Both ends are resolved before they are compared. A link inside the case that points
    // elsewhere then shows as a path beginning with ../ and is refused, while a case root that is
    // itself reached through a link does not make its own files look outside.
    const auto root = fileutil::RealPath(access.Root);
    const auto inside = root ? fileutil::RelPath(*root, *resolved) : std::nullopt;
    if (!inside || *inside == ".." || inside->starts_with("../") || inside->starts_with("/")) {
      return Error::New("案件文件超出已登记案件目录");
    }
    VUSK_TRY(Revalidate(access));
    if (!services.reveal || !services.reveal(*resolved).ok()) return Error::New("无法显示案件文件");
    return json::Value();
  }
};

}  // namespace

void RegisterCaseMaterialMethods(BoundMethods& methods, CaseMaterialServices services) {
  // Each handler captures its own shared_ptr, so the state, and the `this` inside its hooks, lives
  // as long as a handler does.
  auto state = std::make_shared<methodsState>(std::move(services));
  methods.Register("PickAndImportCaseMaterials", [state](const json::Value& args) { return state->PickAndImport(args, false); });
  methods.Register("PickAndImportCaseMaterialFolder",
                   [state](const json::Value& args) { return state->PickAndImport(args, true); });
  methods.Register("CancelCaseMaterialImport", [state](const json::Value& args) { return state->Cancel(args); });
  methods.Register("RunningCaseMaterialImport", [state](const json::Value& args) { return state->Running(args); });
  methods.Register("CaseMaterialsPath", [state](const json::Value& args) { return state->MaterialsPath(args); });
  methods.Register("RevealCasePath", [state](const json::Value& args) { return state->Reveal(args); });
  methods.Register("InspectCaseMaterialImportRecovery",
                   [state](const json::Value& args) { return state->InspectRecovery(args); });
  methods.Register("RecoverCaseMaterialImport", [state](const json::Value& args) { return state->Recover(args); });
  methods.Register("ListCaseMaterialFailures", [state](const json::Value& args) { return state->ListFailures(args); });
  methods.Register("RetryCaseMaterialFailure", [state](const json::Value& args) { return state->Retry(args); });
  methods.Register("DismissCaseMaterialFailure", [state](const json::Value& args) { return state->Dismiss(args); });
  methods.Register("RemoveCaseMaterial", [state](const json::Value& args) { return state->Change(args, false); });
  methods.Register("RelinkCaseMaterial", [state](const json::Value& args) { return state->Change(args, true); });
  methods.Register("SearchCaseMaterials", [state](const json::Value& args) -> Result<json::Value> {
    const std::string query = args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : "";
    // Clamped as a double before the cast, because converting a value beyond int's range is
    // undefined: 1e12 becomes 1000, 2.7 becomes 2 and -5 becomes -1. A missing or non-numeric
    // limit is passed as 0.
    const int limit = args.size() > 2 && args[2].is_number() ? static_cast<int>(std::clamp(args[2].get<double>(), -1.0, 1000.0)) : 0;
    const Context parent = state->services.account.WindowContext().value_or(Context::Background());
    return caseSearchResponseJSON(
        VUSK_TRY(state->searches.Search(state->services.account.session, parent, RootArg(args), query, limit)));
  });
  methods.Register("CancelCaseSearch", [state](const json::Value& args) -> Result<json::Value> {
    return VUSK_TRY(state->searches.Cancel(state->services.account.session, RootArg(args)));
  });
  methods.Register("GetCaseRedactionSettings", [state](const json::Value& args) -> Result<json::Value> {
    return caseRedactionSettingsJSON(VUSK_TRY(getCaseRedactionSettings(state->services.account.session, RootArg(args))));
  });
  methods.Register("SetCaseRedactionEnabled", [state](const json::Value& args) -> Result<json::Value> {
    // Only a real boolean is taken, so a missing argument or a 1 is refused rather than read as on
    // or off.
    if (args.size() < 2 || !args[1].is_boolean()) return Error::New("脱敏开关参数无效");
    // The result is kept until privacyChanged has run: unwrapping it first would return on an
    // error and skip that call. The two redaction setters below keep the same order.
    auto set = setCaseRedactionEnabled(state->services.account.session, RootArg(args), args[1].get<bool>());
    state->privacyChanged();
    return caseRedactionSettingsJSON(VUSK_TRY(std::move(set)));
  });
  // The one action beside "以下识别项未脱敏，将发送给模型：案号 …": the case numbers go redacted too.
  methods.Register("SetCaseRedactionCaseNumbers", [state](const json::Value& args) -> Result<json::Value> {
    if (args.size() < 2 || !args[1].is_boolean()) return Error::New("脱敏设置参数无效");
    auto set = setCaseRedactionCaseNumbers(state->services.account.session, RootArg(args), args[1].get<bool>());
    state->privacyChanged();
    return caseRedactionSettingsJSON(VUSK_TRY(std::move(set)));
  });
  // Whether the case's shell commands may reach the network while redaction is on.
  methods.Register("SetCaseRedactionCommandNetwork", [state](const json::Value& args) -> Result<json::Value> {
    if (args.size() < 2 || !args[1].is_boolean()) return Error::New("脱敏设置参数无效");
    auto set = setCaseRedactionCommandNetwork(state->services.account.session, RootArg(args), args[1].get<bool>());
    state->privacyChanged();
    return caseRedactionSettingsJSON(VUSK_TRY(std::move(set)));
  });
  methods.Register("ListCaseRedactionDocuments", [state](const json::Value& args) -> Result<json::Value> {
    return listCaseRedactionDocuments(state->services.account.session, RootArg(args));
  });
  methods.Register("PreviewCaseRedaction", [state](const json::Value& args) -> Result<json::Value> {
    if (args.size() < 2 || !args[1].is_string()) return Error::New("非法的解析材料标识");
    return previewCaseRedaction(state->services.account.session, RootArg(args), args[1].get<std::string>());
  });
  methods.Register("ApplyCaseRedaction", [state](const json::Value& args) -> Result<json::Value> {
    // Passes its whole first argument on as the request, not a root string; without arguments the
    // request is null.
    auto applied = applyCaseRedaction(state->services.account.session, args.empty() ? json::Value() : args[0]);
    state->privacyChanged();
    return applied;
  });
  // A register that cannot be read, and her choice to rebuild it.
  methods.Register("GetCaseRedactionRegisterState", [state](const json::Value& args) -> Result<json::Value> {
    return caseRedactionRegisterState(state->services.account.session, RootArg(args));
  });
  methods.Register("RebuildCaseRedactionRegister", [state](const json::Value& args) -> Result<json::Value> {
    auto rebuilt = rebuildDamagedCaseRedactionRegister(state->services.account.session, RootArg(args));
    state->privacyChanged();
    return rebuilt;
  });
  // 概况 › 当事人: each party once, and her confirmation that a name 需复核 is a party's.
  methods.Register("ListCaseParties", [state](const json::Value& args) -> Result<json::Value> {
    return listCasePartiesOf(state->services.account.session, RootArg(args));
  });
  methods.Register("ConfirmCasePartyName", [state](const json::Value& args) -> Result<json::Value> {
    if (args.size() < 3 || !args[1].is_string() || !args[2].is_string()) return Error::New("当事人名称无效");
    return confirmCasePartyName(state->services.account.session, RootArg(args), args[1].get<std::string>(),
                                args[2].get<std::string>());
  });
}

}  // namespace vusk::desktop

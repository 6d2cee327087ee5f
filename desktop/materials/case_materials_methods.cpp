#include "desktop/materials/case_materials_methods.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/core/bridge.h"
#include "desktop/core/dialogs.h"
#include "desktop/materials/case_materials.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"

namespace vusk::desktop {
namespace {

constexpr char kUnavailable[] = "本机案件当前不可用";
constexpr auto kJobLimit = std::chrono::minutes(30);

// One running import (or retry) per account and case: the key maps to its context's cancel.
class caseMaterialJobs {
 public:
  bool Register(const std::string& key, std::function<void()> cancel) {
    std::lock_guard lock(mu_);
    return jobs_.emplace(key, std::move(cancel)).second;
  }
  void Unregister(const std::string& key) {
    std::lock_guard lock(mu_);
    jobs_.erase(key);
  }
  std::function<void()> Lookup(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(key);
    return it == jobs_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;  // guards jobs_ only; never held while a job runs or a cancel is called
  std::map<std::string, std::function<void()>> jobs_;
};

std::string JobKey(const ownedProjectAccess& access) { return access.AccountKey + '\0' + access.Root; }

std::string RootArg(const json::Value& args, size_t i = 0) {
  return args.size() > i && args[i].is_string() ? args[i].get<std::string>() : "";
}

struct methodsState {
  explicit methodsState(CaseMaterialServices s) : services(std::move(s)) {}
  CaseMaterialServices services;
  caseMaterialJobs jobs;

  Result<ownedProjectAccess> Require(const json::Value& args) {
    auto access = requireOwnedProject(services.account.session, RootArg(args));
    if (!access.ok()) return Error::New(kUnavailable);
    return access;
  }
  Status Revalidate(const ownedProjectAccess& access) {
    if (!revalidateOwnedProject(services.account.session, access).ok()) return Error::New(kUnavailable);
    return Ok();
  }
  caseMaterialImportHooks Hooks(const ownedProjectAccess& access) {
    return {.authorizeMutation = [this, access] { return Revalidate(access); }};
  }
  void Progress(const ownedProjectAccess& access, const std::string& file, int64_t current, int64_t total,
                const std::string& state, const std::string& message) {
    if (!Revalidate(access).ok()) return;
    json::Value payload = {{"workspaceRoot", access.Root}};
    if (!file.empty()) payload["fileName"] = file;
    payload["current"] = current;
    payload["total"] = total;
    payload["state"] = state;
    if (!message.empty()) payload["message"] = message;
    services.account.emitAuthenticatedRuntimeEvent(access.AccountKey, access.AuthGeneration, "case-materials:progress",
                                                   std::move(payload));
  }

  Result<json::Value> PickAndImport(const json::Value& args) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    const std::optional<Context> app_ctx = services.account.WindowContext();
    if (!app_ctx) return json::Value::array();
    Dialogs* dialogs = services.dialogs ? services.dialogs() : nullptr;
    if (dialogs == nullptr) return Error::New("选择案件材料失败");
    auto chosen = dialogs->ChooseOpenFiles(
        {.title = "选择案件材料",
         .defaultDirectory = dialogDefaultDirectory(access.Root),
         .filters = {{"案件材料", "*.pdf;*.docx;*.txt;*.md;*.csv;*.json;*.html;*.xml;*.png;*.jpg;*.jpeg;*.bmp;*.tif;*.tiff;*.webp"},
                     {"全部文件", "*"}}});
    if (!chosen.ok()) return Error::New("选择案件材料失败");
    if (chosen->empty()) return json::Value::array();
    VUSK_TRY(Revalidate(access));
    const std::vector<std::string> files = *chosen;
    const int64_t total = static_cast<int64_t>(files.size());
    auto [ctx, cancel] = Context::WithTimeout(*app_ctx, kJobLimit);
    const std::string key = JobKey(access);
    if (!jobs.Register(key, cancel)) {
      cancel();
      // The running import keeps its own progress: the refused call sends nothing.
      return Error::New("该案件已有材料导入任务");
    }
    caseMaterialImportRun run;
    {
      struct unregister {
        caseMaterialJobs& jobs;
        const std::string& key;
        std::function<void()>& cancel;
        ~unregister() {
          cancel();
          jobs.Unregister(key);
        }
      } guard{jobs, key, cancel};
      Progress(access, "", 0, total, "started", "开始处理案件材料");
      run = importCaseMaterialsWithProgressAndHooks(
          ctx, access.Root, files, Hooks(access),
          [&](const std::string& file, int64_t current, int64_t n, const std::string& state, const std::string& message) {
            Progress(access, file, current, n, state, message);
          });
    }
    VUSK_TRY(Revalidate(access));
    const int64_t count = static_cast<int64_t>(run.results.size());
    const bool cancelled = std::any_of(run.errors.begin(), run.errors.end(),
                                       [](const Error& e) { return e.Text() == "材料导入已取消或超时"; });
    if (run.errors.empty()) {
      Progress(access, "", count, total, "completed", "案件材料处理完成");
    } else if (cancelled) {
      Progress(access, "", count, total, "cancelled", "案件材料处理已取消或超时");
    } else {
      Progress(access, "", count, total, "failed", "案件材料处理未完整持久化，请重试");
    }
    if (!run.errors.empty()) return joinCaseMaterialErrors(run.errors);
    json::Value out = json::Value::array();
    for (const auto& r : run.results) out.push_back(caseMaterialImportResultJSON(r));
    return out;
  }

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
    if (!openCaseMaterialStore(access.Root, Hooks(access)).ok()) return Error::New("案件材料目录不可安全使用");
    VUSK_TRY(Revalidate(access));
    return "案件材料";
  }

  Result<json::Value> Reveal(const json::Value& args) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    const std::string trimmed(TrimSpace(RootArg(args, 1)));
    const std::string rel = fileutil::CleanPath(trimmed);
    if (trimmed.empty() || rel == "." || rel == ".." || rel.starts_with("/") || rel.starts_with("../")) {
      return Error::New("案件文件路径无效");
    }
    const auto resolved = fileutil::RealPath(access.Root + "/" + rel);
    if (!resolved) return Error::New("案件文件不可用");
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
  auto state = std::make_shared<methodsState>(std::move(services));
  methods.Register("PickAndImportCaseMaterials", [state](const json::Value& args) { return state->PickAndImport(args); });
  methods.Register("CancelCaseMaterialImport", [state](const json::Value& args) { return state->Cancel(args); });
  methods.Register("CaseMaterialsPath", [state](const json::Value& args) { return state->MaterialsPath(args); });
  methods.Register("RevealCasePath", [state](const json::Value& args) { return state->Reveal(args); });
}

}  // namespace vusk::desktop

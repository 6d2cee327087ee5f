// The OCR runtime's status, walked from the outside in, and the start-up recovery of its ready
// marker. Simultaneous requests for one unchanged runtime share one readiness self-test: the
// flights are keyed by the probe identity, so a request after any change starts its own.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "desktop/materials/material_ocr_identity.h"
#include "desktop/materials/material_ocr_install.h"
#include "desktop/materials/material_ocr_interpreter.h"
#include "desktop/materials/material_ocr_runtime.h"
#include "internal/base/context.h"
#include "internal/fileutil/oserror.h"

namespace vusk::desktop {
namespace {

// Its own mutex guards done and outcome, separately from the map's. Callers hold it through a
// shared_ptr, so it outlives its removal from the map until the last of them has copied the
// result.
struct materialOCRReadinessFlight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  materialOCRReadinessOutcome outcome;
  int callers = 1;
};

std::mutex flights_mu;  // guards flights
// An entry lives only while its self-test runs. This is no cache: once the leader has erased the
// entry, the next request for the same identity runs a new test.
std::map<std::string, std::shared_ptr<materialOCRReadinessFlight>> flights;

// Separates a run that took too long from one that failed, so the status can give the two
// different codes.
bool deadline(const Error& e) { return e.Has(kDeadlineCode); }

bool equalsEmbedded(const materialOCRDirectory& runtime, const char* name, std::string_view embedded) {
  return materialOCRRuntimeFileCurrent(runtime.root.get(), name, embedded).ok();
}

// The install flag, taken when it is clear and given back on every way out.
struct installFlagHold {
  // exchange returns the old value, so held is true just when the flag was clear before. A holder
  // that came second leaves the flag set for its owner.
  bool held = !materialOCRInstallFlag().exchange(true);
  ~installFlagHold() {
    if (held) materialOCRInstallFlag().store(false);
  }
};

}  // namespace

materialOCRReadinessOutcome sharedMaterialOCRReadinessStatus(const std::string& identity, const std::string& root,
                                                             const std::string& python) {
  std::shared_ptr<materialOCRReadinessFlight> flight;
  bool leader = false;
  {
    // Looking up and inserting happen under one lock, so two simultaneous requests can't both
    // become leader.
    std::lock_guard lock(flights_mu);
    auto it = flights.find(identity);
    if (it != flights.end()) {
      flight = it->second;
      ++flight->callers;
    } else {
      flight = std::make_shared<materialOCRReadinessFlight>();
      flights.emplace(identity, flight);
      leader = true;
    }
  }
  if (leader) {
    // Runs with no lock held, so requests for other identities go ahead and followers can join in
    // the meantime.
    materialOCRReadinessOutcome outcome = readMaterialOCRReadinessStatus(Context::Background(), root, python);
    {
      // The entry goes before the result is published, and the two mutexes are never held
      // together, which leaves no lock order to respect.
      std::lock_guard lock(flights_mu);
      flights.erase(identity);
    }
    {
      std::lock_guard lock(flight->mu);
      flight->outcome = std::move(outcome);
      flight->done = true;
    }
    flight->cv.notify_all();
  }
  std::unique_lock lock(flight->mu);
  // The leader passes through here too and finds done already set. The predicate also covers a
  // follower that starts waiting after the notification.
  flight->cv.wait(lock, [&] { return flight->done; });
  return flight->outcome;
}

json::Value materialOCRRuntimeStatusJSON(const MaterialOCRRuntimeStatusView& s) {
  json::Value out = {{"sourceReady", s.SourceReady},         {"pythonReady", s.PythonReady},
                     {"dependenciesReady", s.DependenciesReady}, {"modelsReady", s.ModelsReady},
                     {"ocrReady", s.OCRReady},               {"installing", s.Installing}};
  // The optional members are left out when false or empty, so a reader must treat their absence as
  // that value.
  if (s.SystemEngine) out["systemEngine"] = true;
  if (!s.ErrorCode.empty()) out["errorCode"] = s.ErrorCode;
  if (!s.Message.empty()) out["message"] = s.Message;
  return out;
}

MaterialOCRRuntimeStatusView withMaterialOCRSystemEngine(MaterialOCRRuntimeStatusView s) {
  // Success is remembered for the life of the process; a failure is not, so a later call tries the
  // self-test again.
  static std::atomic<bool> usable{false};
  if (s.OCRReady || s.Installing) return s;
  if (!usable.load()) {
    auto source = ensureMaterialOCRSource();
    if (!source.ok()) return s;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kMaterialOCRDependencyTimeout);
    auto python = safeMaterialOCRPython(source->root, kMaterialOCRSystemPython);
    const bool passed =
        python.ok() && materialOCREngineSelfTest(ctx, source->root, {.python = *python, .installed = false}).ok();
    cancel();
    if (!passed) return s;
    usable.store(true);
  }
  // The private runtime's flags and code stay as they are; the lawyer reads that OCR works.
  s.OCRReady = true;
  s.SystemEngine = true;
  s.Message = "可用：扫描件和图片由本机文字识别读取；专用识别环境可选装";
  return s;
}

// The flags show how far the walk came. With an unsupported Python, for example, SourceReady is
// true, PythonReady is false and the code is python_unsupported, because fail returns the view as
// filled so far.
MaterialOCRRuntimeStatusView MaterialOCRRuntimeStatus() {
  MaterialOCRRuntimeStatusView s;
  s.Installing = materialOCRInstallFlag().load();
  auto fail = [&](const char* code, const char* message) {
    s.ErrorCode = code;
    s.Message = message;
    return s;
  };
  auto runtime = openMaterialOCRRuntime(false);
  if (!runtime.ok()) return fail("runtime_unavailable", "材料识别运行时尚未安全准备");
  if (!equalsEmbedded(*runtime, "ocr_agent.py", embeddedMaterialOCRScript())) {
    return fail("source_unavailable", "Halvane 材料识别运行时脚本尚未安全准备");
  }
  if (!equalsEmbedded(*runtime, "requirements.txt", embeddedMaterialOCRRequirements())) {
    return fail("requirements_unavailable", "Halvane 材料识别运行时依赖清单尚未安全准备");
  }
  s.SourceReady = true;
  if (!validateMaterialOCRStatusDirectories(*runtime).ok()) {
    return fail("runtime_directory_unsafe", "材料识别运行时目录结构尚未安全准备");
  }
  // Read before the Python checks but reported after them, so a missing marker doesn't hide a
  // Python problem and PythonReady is still filled in.
  const bool marker = materialOCRModelsReadyAt(runtime->root.get());
  auto python = materialOCRStatusPython(*runtime);
  if (!python.ok()) return fail("python_unavailable", "材料识别专用 Python 尚未安全准备");
  if (Status version = validateMaterialOCRPythonVersion(Context::Background(), *python); !version.ok()) {
    if (deadline(version.error())) return fail("python_probe_timeout", "材料识别专用 Python 版本检查超时");
    return fail("python_unsupported", "材料识别专用 Python 版本不受支持或输出无效");
  }
  s.PythonReady = true;
  if (!marker) return fail("model_marker_unavailable", "材料识别引擎尚未完成显式安装和模型预热");
  auto identity = materialOCRRuntimeProbeIdentity(*runtime, *python);
  if (!identity.ok()) return fail("runtime_identity_changed", "材料识别运行时身份无法安全确认");
  const materialOCRReadinessOutcome ready = sharedMaterialOCRReadinessStatus(*identity, runtime->path, *python);
  // Set before the status is examined, because a failed self-test is then split by it:
  // dependencies present means the engine or a model failed.
  s.DependenciesReady = ready.reply.dependencies_ready;
  if (!ready.status.ok()) {
    if (deadline(ready.status.error())) return fail("runtime_probe_timeout", "材料识别引擎和模型自检超时");
    if (ready.reply.dependencies_ready) return fail("runtime_probe_failed", "材料识别引擎或模型尚未通过本机自检");
    return fail("dependency_probe_failed", "材料识别核心依赖尚未通过本机自检");
  }
  // The identity is taken again after the self-test, and a difference discards the result, since
  // the test may have run on files that have changed. DependenciesReady stays as reported, but
  // ModelsReady and OCRReady remain false.
  auto again = materialOCRRuntimeProbeIdentity(*runtime, *python);
  if (!again.ok() || *again != *identity) return fail("runtime_identity_changed", "材料识别运行时在自检期间发生变化");
  s.ModelsReady = true;
  s.OCRReady = true;
  s.Message = "材料识别引擎已就绪";
  return s;
}

// Returns Ok without doing anything when an installation holds the flag, the runtime can't be
// opened or a marker entry exists, so Ok does not mean that OCR is ready.
Status recoverMaterialOCRReadyMarker() {
  const installFlagHold hold;
  if (!hold.held) return Ok();
  auto runtime = openMaterialOCRRuntime(false);
  if (!runtime.ok()) return Ok();
  struct stat st {};
  // Any entry of that name ends the recovery, even a link or a directory, because the link is not
  // followed. Just ENOENT lets it go on.
  if (::fstatat(runtime->root.get(), ".runtime-ready", &st, AT_SYMLINK_NOFOLLOW) == 0) return Ok();
  if (errno != ENOENT) return fileutil::OsError("stat", ".runtime-ready", errno);
  if (!equalsEmbedded(*runtime, "ocr_agent.py", embeddedMaterialOCRScript())) {
    return Error::New("材料识别运行时脚本未通过恢复校验");
  }
  if (!equalsEmbedded(*runtime, "requirements.txt", embeddedMaterialOCRRequirements())) {
    return Error::New("材料识别依赖清单未通过恢复校验");
  }
  VUSK_TRY(validateMaterialOCRStatusDirectories(*runtime));
  const std::string python = VUSK_TRY(materialOCRStatusPython(*runtime));
  VUSK_TRY(validateMaterialOCRPythonVersion(Context::Background(), python));
  VUSK_TRY(readMaterialOCRDependencyStatus(Context::Background(), runtime->path, python).status);
  VUSK_TRY(readMaterialOCRReadinessStatus(Context::Background(), runtime->path, python).status);
  // The marker has to be written before the final check, since MaterialOCRRuntimeStatus stops
  // early without one. If that check fails, the marker is taken away again so that it doesn't
  // vouch for an unproven runtime.
  VUSK_TRY(writeMaterialOCRReadyMarker(runtime->path));
  if (MaterialOCRRuntimeStatus().OCRReady) return Ok();
  (void)removeMaterialOCRReadyMarker(runtime->path);
  return Error::New("材料识别运行时恢复后的最终自检失败");
}

}  // namespace vusk::desktop

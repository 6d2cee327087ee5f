// The OCR runtime's install, its status and the start-up recovery of an install that was cut
// off after its work was done.
//
// What is installed comes from the install source. With a hash-locked requirements list and a
// digest for this platform's uv archive, the install builds `.venv` from a trusted local
// interpreter with copies, obtains uv (checked by digest), installs every wheel with
// `--require-hashes` (the list's bytes are the runtime's requirements.txt, so they are part of
// the ready marker's fingerprint), proves the environment with the self-tests, warms the engine
// up and writes the marker. Without both, nothing is downloaded: the private environment is made
// from Debian's interpreter over its system packages (python3-fitz, tesseract), the self-tests
// run on that engine, and the marker is written. Nothing unverified is ever installed.
//
// One install at a time in the process, sharing its flag with the start-up recovery. Its
// progress goes to the page only as "material-ocr:install" events {state, message, percent}.
// Every child starts from the environment without stored keys.
//
//   MaterialOCRRuntime runtime({.emit = send, .startTask = start, .parent = jobs});
//   runtime.InstallMaterialOCRRuntime();   // false: one runs already
//   json::Value status = materialOCRRuntimeStatusJSON(runtime.MaterialOCRRuntimeStatus());
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "desktop/materials/material_ocr_uv.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

struct MaterialOCRInstallSource {
  // The complete hash-locked requirements list, one "Name==version --hash=sha256:<hex>" line
  // per package; empty: none is known and the install uses Debian's engine.
  std::string lock;
  // The package index uv installs from (UV_DEFAULT_INDEX); empty: uv's own.
  std::string indexURL;
  materialUVSource uv;

  // Both a lock and a uv digest for this build's platform.
  bool hashLocked() const;
};

// The source built into this program: release 0.11.33's archive names on uv's download origin,
// with no lock and no digest (none is known here), so the install uses Debian's engine. A digest
// table and lock list go in material_ocr_install_source.cpp once they are taken from the release.
MaterialOCRInstallSource builtInMaterialOCRInstallSource();
// The source of this process (the built-in one unless a test set another). The requirements
// list written into the runtime is its lock when it is hash-locked, else the pinned list.
MaterialOCRInstallSource materialOCRInstallSource();
void setMaterialOCRInstallSource(MaterialOCRInstallSource source);

// The process-wide install flag: set while an install or the start-up recovery runs.
std::atomic<bool>& materialOCRInstallFlag();

struct MaterialOCRRuntimeStatusView {
  bool SourceReady = false, PythonReady = false, DependenciesReady = false, ModelsReady = false, OCRReady = false,
       Installing = false;
  // Scans are read by Debian's engine while no private one is ready: OCR works, the install is
  // an option.
  bool SystemEngine = false;
  std::string ErrorCode, Message;
};
// The page's form; `python` and `root` are never sent.
json::Value materialOCRRuntimeStatusJSON(const MaterialOCRRuntimeStatusView& status);

// The folder's status from the outside in, with one readiness self-test shared by simultaneous
// requests for the same unchanged runtime.
MaterialOCRRuntimeStatusView MaterialOCRRuntimeStatus();
// The status as the page shows it: a private runtime that is not ready leaves OCR available when
// Debian's engine passes its tests (a pass is remembered for the process); the other flags and
// the code still describe the private runtime.
MaterialOCRRuntimeStatusView withMaterialOCRSystemEngine(MaterialOCRRuntimeStatusView status);
// At start: writes the ready marker of a runtime whose install was cut off after its work was
// done, when every self-test passes; does nothing while an install runs or a marker exists.
Status recoverMaterialOCRReadyMarker();

// True when `<runtime>/.venv` has to be built again (no trusted copy of a supported interpreter).
bool materialOCRVenvNeedsCopyRebuild(const std::string& runtimeRoot);
// The real interpreter a uv-made environment links to, below the runtime's `python` folder.
Result<std::string> materialOCRVenvBuilderPython(const std::string& runtimeRoot);
// `base -m venv --clear --copies [--system-site-packages] <venv>`, 1 MiB of output kept.
Status recreateMaterialOCRVenvWithCopies(const Context& ctx, const std::string& base, const std::string& venv,
                                         bool systemSitePackages);

class MaterialOCRRuntime {
 public:
  struct Options {
    // Sends one "material-ocr:install" payload to the window (nothing without one).
    std::function<void(const json::Value& payload)> emit;
    // Runs the install on a task of its own that the program joins before it ends.
    std::function<void(std::function<void()>)> startTask;
    // Ends with the program: a running install's children die with it.
    Context parent = Context::Background();
  };
  explicit MaterialOCRRuntime(Options options) : options_(std::move(options)) {}

  // Starts the install unless one (or the recovery) runs: true when it started.
  bool InstallMaterialOCRRuntime();
  // The install task itself; clears the install flag on every way out.
  void runMaterialOCRInstall();
  void emitMaterialOCRInstall(const std::string& state, const std::string& message, int percent);

 private:
  Options options_;
};

// MaterialOCRRuntimeStatus and InstallMaterialOCRRuntime.
class BoundMethods;
void RegisterMaterialOCRMethods(BoundMethods& methods, MaterialOCRRuntime::Options options);

}  // namespace vusk::desktop

// Where the OCR install takes its packages and uv from, and the trust it places in them.
#include <deque>
#include <mutex>
#include <optional>

#include "desktop/materials/material_ocr_install.h"
#include "desktop/materials/material_ocr_runtime.h"

namespace vusk::desktop {
namespace {

// A hash-locked list of the five pinned packages and every package they need, each line
// "Name==version --hash=sha256:<hex>", taken from the index the packages are published on. None
// is known here, so none is trusted.
constexpr char kMaterialOCRHashLock[] = "";
constexpr char kUVReleaseOrigin[] = "https://releases.astral.sh";

std::mutex source_mu;  // guards current_source and locks
std::optional<MaterialOCRInstallSource> current_source;
// Every lock list ever in use, kept for the process's life: the requirements list handed out as
// a view stays valid when a test sets another source.
std::deque<std::string> locks;

}  // namespace

bool MaterialOCRInstallSource::hashLocked() const {
  const auto [os, arch] = materialUVBuildPlatform();
  return !lock.empty() && materialUVAssetFor(uv.assets, os, arch).ok();
}

MaterialOCRInstallSource builtInMaterialOCRInstallSource() {
  // The digests of release 0.11.33's archives belong beside their names once taken from that
  // release; without one, no uv is downloaded.
  return {.lock = kMaterialOCRHashLock, .indexURL = "", .uv = {.origin = kUVReleaseOrigin, .assets = materialUVReleaseNames()}};
}

MaterialOCRInstallSource materialOCRInstallSource() {
  std::lock_guard lock(source_mu);
  return current_source ? *current_source : builtInMaterialOCRInstallSource();
}

void setMaterialOCRInstallSource(MaterialOCRInstallSource source) {
  std::lock_guard lock(source_mu);
  current_source = std::move(source);
}

std::string_view embeddedMaterialOCRRequirements() {
  const MaterialOCRInstallSource source = materialOCRInstallSource();
  if (!source.hashLocked()) return pinnedMaterialOCRRequirements();
  std::lock_guard lock(source_mu);
  for (const std::string& kept : locks) {
    if (kept == source.lock) return kept;
  }
  return locks.emplace_back(source.lock);
}

std::atomic<bool>& materialOCRInstallFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace vusk::desktop

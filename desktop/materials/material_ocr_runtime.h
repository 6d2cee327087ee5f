// The per-user OCR runtime folder ~/.vusk/material-ocr (always below $HOME, never BRIMLOW_HOME):
// the engine script and requirements list the program carries, written in atomically; the
// managed directories of the engine's environment, models and caches; and the ready marker that
// records a completed installation of exactly this script and list.
//
// Invariant: every entry is reached through an opened directory handle, one name at a time,
// never through a symbolic link; every open compares the entry's device and inode before and
// after, so a swapped entry is refused rather than read or written.
//
//   auto source = VUSK_TRY(ensureMaterialOCRSource());          // {root, script}
//   if (!materialOCRModelsReady(source.root)) ...                 // no current marker
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

// One opened directory of the runtime tree: its path text and a held handle.
struct materialOCRDirectory {
  std::string path;
  fileutil::UniqueFd root;
  void Close() { root = fileutil::UniqueFd(); }
};

inline constexpr uint64_t kMaxMaterialOCRMarkerBytes = 4096;

// The files the program carries (the script's bytes enter the fingerprint).
std::string_view embeddedMaterialOCRScript();
// The requirements list written as requirements.txt: the install source's hash-locked list when
// it has one (material_ocr_install.h), else the pinned list carried beside the script.
std::string_view embeddedMaterialOCRRequirements();
std::string_view pinnedMaterialOCRRequirements();
// The two self-test programs passed to the interpreter with -c.
std::string_view embeddedMaterialOCRDependencyProgram();
std::string_view embeddedMaterialOCRReadinessProgram();

// <HOME>/.vusk/material-ocr, or an error when no home folder is known.
Result<std::string> materialOCRRuntimeRoot();
Result<materialOCRDirectory> openPinnedMaterialOCRDirectory(std::string_view path);
// `create`: made 0700 when absent; `private_dir`: its mode must be exactly 0700 (set so first
// when `create`).
Result<materialOCRDirectory> openMaterialOCRChildDirectory(const materialOCRDirectory& parent, std::string_view name,
                                                           bool create, bool private_dir);
// <HOME>, then .vusk and material-ocr, both private.
Result<materialOCRDirectory> openMaterialOCRRuntime(bool create);
// Only the runtime folder's own path is accepted; opened without creation.
Result<materialOCRDirectory> openExistingMaterialOCRRuntimePath(std::string_view path);
bool validMaterialOCRLeafName(std::string_view name);

// The bytes of the regular file `name` in `dir`, of exactly `perm` mode bits, at most `limit`.
Result<std::string> readMaterialOCRRuntimeFile(int dir, std::string_view name, mode_t perm, uint64_t limit);
// Absent or a safe regular file / directory; anything else is refused.
Status preflightMaterialOCRRuntimeTarget(int dir, std::string_view name);
Status preflightMaterialOCRRuntimeDirectory(int dir, std::string_view name);
struct materialOCRTempFile {
  fileutil::UniqueFd fd;
  std::string name;
};
// prefix + 24 hex + ".tmp", created exclusively 0600.
Result<materialOCRTempFile> createMaterialOCRRuntimeTemp(int dir, std::string_view prefix);
// Writes `content` as `name` (temporary, flush, rename) unless an identical file is there; an
// entry that is a link, not regular, of other mode or much longer is never replaced.
Status writeEmbeddedRuntimeFileAt(int dir, std::string_view name, std::string_view content, mode_t perm);
// Nothing when `name` in `dir` reads (0644, the content's length + 1) and equals `content`; the
// read's failure, or "<name> differs", otherwise. What status and recovery check of the source.
Status materialOCRRuntimeFileCurrent(int dir, std::string_view name, std::string_view content);

Status ensureMaterialOCRManagedDirectories(const materialOCRDirectory& runtime);
Status validateMaterialOCRStatusDirectories(const materialOCRDirectory& runtime);

struct materialOCRSource {
  std::string root, script;
};
// Under the runtime-files lock: the folder made, the managed directories made, the script and
// the requirements list written when they differ.
Result<materialOCRSource> ensureMaterialOCRSource();

// SHA-256 hex of script, one zero byte, requirements.
std::string materialOCRRuntimeFingerprint();
Status writeMaterialOCRReadyMarker(std::string_view root);
Status removeMaterialOCRReadyMarker(std::string_view root);
bool materialOCRModelsReadyAt(int dir);
bool materialOCRModelsReady(std::string_view path);

}  // namespace vusk::desktop

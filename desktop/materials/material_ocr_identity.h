// Who a runtime file is, for the OCR status: a stable identity (what statx reports of a file,
// without the access time that reading changes) and a pinned digest of one file below the
// runtime folder (its identity, times, mode and content, checked unchanged from the first query
// to the last). The status brackets its self-test with the probe identity of the whole runtime,
// so that a runtime changed during the test is never reported ready.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vusk::desktop {

struct materialOCRDirectory;

inline constexpr int64_t kMaterialOCRPinnedDigestLimit = int64_t{128} << 20;

// The stable identity of `name` inside `dirFd` (not following a link), or of `dirFd` itself when
// `name` is empty; empty when statx cannot report it.
std::string materialOCRStableSystemIdentity(int dirFd, const std::string& name = "");

// The pinned file digest of `name` (a clean relative path) below `dirFd`; `perm` 0 accepts any
// permissions. Every failure is "OCR 文件身份无法安全确认".
Result<std::string> materialOCRPinnedFileDigest(int dirFd, const std::string& name, unsigned perm, int64_t limit);

// The digest of the runtime's path, its script, requirements list, ready marker and
// interpreter (which must be `<runtime>/.venv/bin/python`).
Result<std::string> materialOCRRuntimeProbeIdentity(const materialOCRDirectory& runtime, const std::string& python);

}  // namespace vusk::desktop

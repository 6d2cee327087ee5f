// The small JSON records a case keeps inside its folder apart from its domain stores (the case
// profile, the redaction settings, the collaboration comments), read and replaced relative to
// a pinned case root. No step follows a symbolic link at any level: every folder on the way and
// the file itself are examined without following links, opened through their parent's handle
// and compared by device and inode with what was examined. A replacement goes to an exclusive
// temporary file beside the target, is flushed, checked against a concurrent change of the
// target, renamed over it and followed by a flush of the folder; no failure leaves the
// temporary file or a partial target behind.
//
// No lock and no state here: callers serialise writers of one file with their own lock and pass
// the size cap of their record.
//
//   auto found = VUSK_TRY(readCasePrivateJSONPinned(pinned, "案件材料/领域数据/case-profile.json",
//                                                   256 << 10, [&](const json::Value& v) { ... }));
//   VUSK_TRY(writeCasePrivateJSONPinned(pinned, "案件材料/领域数据/case-profile.json", 256 << 10, v));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/cases/case_root.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

// Fills the caller's record from the parsed value; an error (an undeclared key among them)
// reads as a damaged file.
using casePrivateJSONDecoder = std::function<Status(const json::Value&)>;

// The cleaned location below the case root, or "案件私有数据位置无效".
Result<std::string> cleanCasePrivateJSONRelative(std::string_view relative);

// False (and `decode` not called) when the file or a folder on its way does not exist.
Result<bool> readCasePrivateJSONPinned(const pinnedCaseMaterialRoot& root, std::string_view relative,
                                       int64_t limit, const casePrivateJSONDecoder& decode);
Result<bool> readCasePrivateJSON(std::string_view folder, std::string_view relative, int64_t limit,
                                 const casePrivateJSONDecoder& decode);
// The folder of the file must exist (a missing one is the platform's not-found error).
Status writeCasePrivateJSONPinned(const pinnedCaseMaterialRoot& root, std::string_view relative, int64_t limit,
                                  const json::Value& value);
Status writeCasePrivateJSON(std::string_view folder, std::string_view relative, int64_t limit,
                            const json::Value& value);
// Creates the missing folders of the chain (mode 0700), one level at a time, flushing each
// new folder's parent.
Status ensureCasePrivateJSONDirectory(const pinnedCaseMaterialRoot& root, std::string_view chain);

// Tests: the random source fails, so every temporary name falls back to the process id.
void setCasePrivateJSONRandomFailsForTesting(bool fails);

}  // namespace vusk::desktop

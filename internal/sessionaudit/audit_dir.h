// Opening the audit log's directory so that missing folders are created only beneath a real,
// existing directory and no symbolic link can redirect the log elsewhere. Internal to the package.
#pragma once

#include <sys/stat.h>

#include <string>

#include "internal/base/error.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::sessionaudit::detail {

// Opens `dir` (created with 0700 beneath its nearest existing ancestor when missing) as a
// directory handle whose path has no symbolic link. Returns the descriptor.
Result<int> OpenAuditParent(const std::string& dir);

// The version of an open file's status.
FileVersion VersionOf(const struct stat& st);

bool SameFile(const struct stat& a, const struct stat& b);

}  // namespace vusk::sessionaudit::detail

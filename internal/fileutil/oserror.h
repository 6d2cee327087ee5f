// Errors of operating-system calls in the one form the whole system prints: "<op> <path>: <reason>"
// with the reason in lower case ("open /a/b: no such file or directory"). The errno stays on the
// error as a typed detail so callers can test for it (for example "does not exist") without
// parsing text.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace vusk::fileutil {

struct OsErrorDetail : ErrorDetail {
  explicit OsErrorDetail(int e) : err(e) {}
  int err;
};

// The reason text of an errno value, lower-cased at its first letter.
std::string ErrnoText(int err);

// "<op> <path>: <reason>".
Error OsError(std::string_view op, std::string_view path, int err);
// "<op> <from> <to>: <reason>", the form of two-path calls such as rename and link.
Error OsError2(std::string_view op, std::string_view from, std::string_view to, int err);

// The errno carried by `error` (anywhere along its chain), or 0.
int ErrnoOf(const Error& error);

// Whether `error` is a full disk or an exhausted quota: a cause that goes once space is freed.
bool DiskFull(const Error& error);

}  // namespace vusk::fileutil

// Failures of the desktop program's own background tasks. Every such task starts through
// GoSafe: when its function throws, the guard writes the failure as the one pending crash report
// (crash-pending.json in the support folder, private, replaced atomically) and lets the failure
// go on, so that the process ends as it would have without the guard. The next start posts the
// report (FlushPendingCrash) or, with desktop.telemetry off, deletes it unsent.
//
//   std::jthread job = desktop::GoSafe(settings, "flushMetrics", [&] { FlushMetrics(settings, ctx); });
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/core/shell_settings.h"
#include "internal/base/context.h"

namespace vusk::desktop {

std::string PendingCrashPath(const ShellSettings& settings);

// Writes the failure of `task` as the pending report, replacing an earlier one. Failures to
// write are ignored: the process is ending anyway.
void WritePendingCrash(const ShellSettings& settings, std::string_view task, std::string_view value,
                       std::string_view type_name, std::string_view stack);

// Runs `fn` on a thread of its own; an exception that escapes it is recorded as the pending
// report and then ends the process (std::terminate), as an unguarded one would.
std::jthread GoSafe(const ShellSettings& settings, std::string task, std::function<void()> fn);
// The guard itself, for work that runs on a thread it did not start through GoSafe.
void RunGuarded(const ShellSettings& settings, std::string_view task, const std::function<void()>& fn);

// What became of the pending report at this start.
enum class PendingCrashOutcome { kNone, kSent, kKept, kDeleted };

// Posts the pending report to "/v1/report" and deletes it on success; deletes it unsent when
// desktop.telemetry is false, the configuration does not load or the file is not a report;
// keeps it when no client can be made or the post fails. A development build does nothing.
PendingCrashOutcome FlushPendingCrash(const ShellSettings& settings, const Context& ctx);

}  // namespace vusk::desktop

// The crash report record: what the web interface's reports and the background tasks' failures
// become before they are posted to the crash service's "/v1/report". Every text in a record
// has passed the scrubbing of crash_scrub.h and its byte limit.
//
//   auto report = VUSK_TRY(desktop::CrashReportFromDetail(settings, "crash", detail_json));
//   std::string body = VUSK_TRY(desktop::EncodeCrashReport(report));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/devinfo.h"
#include "desktop/core/shell_settings.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr size_t kCrashMessageLimit = 16384;
inline constexpr size_t kMaxBreadcrumbs = 30;

struct CrashBreadcrumb {
  int64_t t = 0;
  std::string cat;
  std::string msg;
};

struct CrashReport {
  std::string kind;
  std::string version;
  std::string os;
  std::string arch;
  std::string message;
  DeviceInfo device;
  int64_t schemaVersion = 0;
  std::string source;
  std::string label;
  std::string errorType;
  std::string errorMessage;
  std::string stack;
  std::string componentStack;
  std::string topFrame;
  std::string buildCommit;
  std::string channel;
  std::string language;
  std::string view;
  std::vector<CrashBreadcrumb> breadcrumbs;
  std::string occurredAt;
};

// Compact JSON with the keys in record order, empty optional keys left out.
Result<std::string> EncodeCrashReport(const CrashReport& report);
// A record from its JSON; unknown keys are ignored, a wrong type refuses.
Result<CrashReport> DecodeCrashReport(std::string_view text);

// The kind trimmed when it is one of "bot", "crash", "feedback", "exception", "performance".
std::optional<std::string> NormalizeReportKind(std::string_view kind);
// The last 30 entries, texts sanitised, entries left with neither category nor message dropped.
std::vector<CrashBreadcrumb> SanitizeBreadcrumbs(const std::vector<CrashBreadcrumb>& crumbs);
// The first line of a stack that names a source position outside the run time and the capture
// code itself, sanitised to 300 bytes; empty without one.
std::string TopFrameFromStack(std::string_view stack);
// Memory, thread and collection figures of this process, one per line.
std::string NativeResourceContext();
// For "performance" reports the message with the native context appended, re-sanitised.
std::string AppendNativeResourceContext(std::string_view kind, std::string_view message);

// The record for a report the web interface sends: a structured payload (schemaVersion 2) has
// each field sanitised to its limit; anything else is a legacy report whose message is the
// whole scrubbed detail. Fails with "unknown report kind %q" or "empty report".
Result<CrashReport> CrashReportFromDetail(const ShellSettings& settings, std::string_view kind,
                                          std::string_view detail);

// The base of every record: version, os, arch and the device.
CrashReport BaseCrashReport(const ShellSettings& settings);

// The tag of background-task failures, in `source` and at the head of their message.
inline constexpr std::string_view kNativeSource = "native";
inline constexpr std::string_view kNativePanicTag = "[native panic]";

}  // namespace vusk::desktop

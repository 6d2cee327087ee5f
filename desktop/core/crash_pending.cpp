/*
 * Carries the failure of a background task across the end of the process. On the way in,
 * RunGuarded catches the exception, has it described and written as one scrubbed JSON report, and
 * rethrows it; on the way out, FlushPendingCrash reads the report back at a later start and posts,
 * keeps or deletes it. The two halves share only the file at PendingCrashPath, which holds a
 * single report.
 */
#include "desktop/core/crash_pending.h"

#include <execinfo.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "desktop/core/crash_app.h"
#include "desktop/core/crash_report.h"
#include "desktop/core/crash_scrub.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

// Serialises writes of the pending file, so that two tasks failing at once leave one whole
// report (the later one).
std::mutex& PendingWriteMutex() {
  // Never deleted, so a thread that fails while static objects are being destroyed still finds a
  // live mutex.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // On failure the mangled name is used as it stands; the buffer comes from malloc, and freeing
  // null does nothing.
  std::string text = status == 0 && out != nullptr ? out : name;
  std::free(out);
  return text;
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  // backtrace_symbols returns one block that holds the strings as well, so a single free releases
  // them all.
  std::free(names);
  return out;
}

// The failure's text and type name.
std::pair<std::string, std::string> Describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return {e.what(), Demangle(typeid(e).name())};
  } catch (...) {
    // A thrown value such as an int has no what(), but the ABI still knows its type while the
    // handler runs.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {"unknown failure", type != nullptr ? Demangle(type->name()) : "unknown"};
  }
}

}  // namespace

std::string PendingCrashPath(const ShellSettings& settings) {
  return settings.supportDir + "/crash-pending.json";
}

void WritePendingCrash(const ShellSettings& settings, std::string_view task, std::string_view value,
                       std::string_view type_name, std::string_view stack) {
  CrashReport r = BaseCrashReport(settings);
  r.kind = "crash";
  r.channel = settings.channel;
  r.schemaVersion = 2;
  r.source = kNativeSource;
  r.message = SanitizeCrashText(
      std::string(kNativePanicTag) + " " + std::string(task) + ": " + std::string(value) + "\n\n" + std::string(stack),
      kCrashMessageLimit);
  r.label = SanitizeCrashField(task, 64);
  r.errorType = SanitizeCrashField(type_name, 128);
  r.errorMessage = SanitizeCrashText(value, 4096);
  r.stack = SanitizeCrashText(stack, 8192);
  // Picked from the scrubbed stack, so nothing the scrub removed comes back through this field.
  r.topFrame = TopFrameFromStack(r.stack);
  auto body = EncodeCrashReport(r);
  // An empty supportDir would turn the path into /crash-pending.json at the root of the file
  // system.
  if (!body.ok() || settings.supportDir.empty()) return;
  std::lock_guard lock(PendingWriteMutex());
  if (fileutil::AtomicWriteFile(PendingCrashPath(settings), *body, 0600).ok())
    (void)fileutil::SyncDirectory(settings.supportDir);
}

void RunGuarded(const ShellSettings& settings, std::string_view task, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    auto [value, type] = Describe(std::current_exception());
    WritePendingCrash(settings, task, value, type, StackTrace());
    throw;
  }
}

// The thread owns its copies of the settings, name and function; whatever `fn` captured by
// reference must outlive the job.
std::jthread GoSafe(const ShellSettings& settings, std::string task, std::function<void()> fn) {
  // An exception that leaves a thread's function ends the process through std::terminate.
  return std::jthread([settings, task = std::move(task), fn = std::move(fn)] { RunGuarded(settings, task, fn); });
}

PendingCrashOutcome FlushPendingCrash(const ShellSettings& settings, const Context& ctx) {
  if (settings.SendsNothing() || settings.supportDir.empty()) return PendingCrashOutcome::kNone;
  const std::string path = PendingCrashPath(settings);
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = 1 << 20, .follow_links = false});
  if (!text.ok()) return PendingCrashOutcome::kNone;
  auto drop = [&] {
    ::unlink(path.c_str());
    return PendingCrashOutcome::kDeleted;
  };
  auto cfg = LoadShellConfig(settings);
  // The setting is read when sending, not when the failure was written, so telemetry turned off in
  // between still holds the report back.
  if (!cfg.ok() || !cfg->DesktopTelemetry()) return drop();
  auto report = DecodeCrashReport(*text);
  if (!report.ok()) return drop();
  auto client = NewHTTPClient(settings, false);
  if (!client.ok()) return PendingCrashOutcome::kKept;
  if (!PostCrashReport(ctx, **client, settings.Endpoint("/v1/report"), *report).ok())
    return PendingCrashOutcome::kKept;
  // Deleted only after the post succeeded; a process that ends between the two sends the same
  // report again at its next start.
  drop();
  return PendingCrashOutcome::kSent;
}

}  // namespace vusk::desktop

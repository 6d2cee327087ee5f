/*
 * Builds crash records, limits and scrubs their text, and converts them to JSON and back. A report
 * from the page enters through CrashReportFromDetail, which fills a base record either from a
 * structured payload or, failing that, from the detail as plain text. EncodeCrashReport and
 * DecodeCrashReport work over the same keys, so a field added to one must be added to the other or
 * it is lost when a pending report is read back. Neither of them scrubs, so text has to be
 * scrubbed before it is put into the record.
 */
#include "desktop/core/crash_report.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

#include "desktop/core/crash_scrub.h"
#include "internal/base/build_info.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// Leaving out an empty text loses nothing: Take skips the missing key and the field keeps its
// empty default.
void PutIf(json::Value& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

// Reads an optional field of the right type; a wrong type makes the whole record fail.
bool Take(const json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A missing or null field succeeds and leaves `out` as it was, so callers rely on the defaults
  // of their structs.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool Take(const json::Value& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // A fraction such as 1.5 fails the record instead of being cut to 1.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}
bool Take(const json::Value& obj, const char* key, std::vector<CrashBreadcrumb>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& entry : *it) {
    // A bad entry stops the loop with earlier ones already in `out`; both callers then give up
    // everything they read, so the partial list is not used.
    if (!entry.is_object()) return false;
    CrashBreadcrumb b;
    if (!Take(entry, "t", b.t) || !Take(entry, "cat", b.cat) || !Take(entry, "msg", b.msg)) return false;
    out.push_back(std::move(b));
  }
  return true;
}

const char* const kKinds[] = {"bot", "crash", "feedback", "exception", "performance"};

// `%q` of a text: double-quoted with escapes.
std::string Quoted(std::string_view text) { return json::QuoteString(text, false); }

bool IsSourceLine(std::string_view line) {
  // The colon is part of the match because a line number follows it: "app.tsx:10" counts,
  // "app.tsx" alone does not. ".ts:" does not cover ".tsx:", so both are listed.
  for (std::string_view suffix : {".cpp:", ".h:", ".ts:", ".tsx:", ".js:", ".jsx:"})
    if (line.find(suffix) != std::string_view::npos) return true;
  return false;
}

}  // namespace

Result<std::string> EncodeCrashReport(const CrashReport& r) {
  json::Value device = json::Value::object();
  PutIf(device, "osVersion", r.device.osVersion);
  PutIf(device, "cpu", r.device.cpu);
  device["cores"] = r.device.cores;
  if (r.device.ramGb != 0) device["ramGb"] = r.device.ramGb;
  json::Value v = json::Value::object();
  v["kind"] = r.kind;
  v["version"] = r.version;
  v["os"] = r.os;
  v["arch"] = r.arch;
  v["message"] = r.message;
  v["device"] = device;
  // Zero means not set here, as it does for ramGb and a breadcrumb's time; decoding restores it as
  // the default.
  if (r.schemaVersion != 0) v["schemaVersion"] = r.schemaVersion;
  PutIf(v, "source", r.source);
  PutIf(v, "label", r.label);
  PutIf(v, "errorType", r.errorType);
  PutIf(v, "errorMessage", r.errorMessage);
  PutIf(v, "stack", r.stack);
  PutIf(v, "componentStack", r.componentStack);
  PutIf(v, "topFrame", r.topFrame);
  PutIf(v, "buildCommit", r.buildCommit);
  PutIf(v, "channel", r.channel);
  PutIf(v, "language", r.language);
  PutIf(v, "view", r.view);
  if (!r.breadcrumbs.empty()) {
    json::Value list = json::Value::array();
    for (const auto& b : r.breadcrumbs) {
      json::Value e = json::Value::object();
      if (b.t != 0) e["t"] = b.t;
      PutIf(e, "cat", b.cat);
      PutIf(e, "msg", b.msg);
      list.push_back(std::move(e));
    }
    v["breadcrumbs"] = std::move(list);
  }
  PutIf(v, "occurredAt", r.occurredAt);
  return json::Write(v);
}

Result<CrashReport> DecodeCrashReport(std::string_view text) {
  // The limit of 1 MiB matches the one FlushPendingCrash puts on reading the file.
  auto parsed = json::Parse(text, {.max_bytes = 1 << 20, .allow_duplicate_keys = true});
  if (!parsed.ok()) return Error::Wrap("crash report", std::move(parsed).error());
  const json::Value& v = *parsed;
  CrashReport r;
  // The chain stops at the first field of a wrong type. Missing fields pass and unknown keys are
  // not looked at, so an older report with fewer fields still decodes.
  bool ok = v.is_object() && Take(v, "kind", r.kind) && Take(v, "version", r.version) && Take(v, "os", r.os) &&
            Take(v, "arch", r.arch) && Take(v, "message", r.message) &&
            Take(v, "schemaVersion", r.schemaVersion) && Take(v, "source", r.source) &&
            Take(v, "label", r.label) && Take(v, "errorType", r.errorType) &&
            Take(v, "errorMessage", r.errorMessage) && Take(v, "stack", r.stack) &&
            Take(v, "componentStack", r.componentStack) && Take(v, "topFrame", r.topFrame) &&
            Take(v, "buildCommit", r.buildCommit) && Take(v, "channel", r.channel) &&
            Take(v, "language", r.language) && Take(v, "view", r.view) &&
            Take(v, "breadcrumbs", r.breadcrumbs) && Take(v, "occurredAt", r.occurredAt);
  if (ok) {
    if (auto d = v.find("device"); d != v.end() && !d->is_null()) {
      ok = d->is_object() && Take(*d, "osVersion", r.device.osVersion) && Take(*d, "cpu", r.device.cpu) &&
           Take(*d, "cores", r.device.cores) && Take(*d, "ramGb", r.device.ramGb);
    }
  }
  if (!ok) return Error::New("crash report: not a crash report");
  return r;
}

// Spaces around the kind are dropped, but the rest must match exactly: " crash " becomes "crash",
// while "Crash" gives nothing.
std::optional<std::string> NormalizeReportKind(std::string_view kind) {
  std::string_view k = TrimSpace(kind);
  for (const char* known : kKinds)
    if (k == known) return std::string(k);
  return std::nullopt;
}

std::vector<CrashBreadcrumb> SanitizeBreadcrumbs(const std::vector<CrashBreadcrumb>& crumbs) {
  std::vector<CrashBreadcrumb> out;
  // Keeps the end of the list: with two crumbs over the limit, `first` is 2 and the first two are
  // skipped. The comparison keeps the unsigned subtraction from wrapping on a short list.
  size_t first = crumbs.size() > kMaxBreadcrumbs ? crumbs.size() - kMaxBreadcrumbs : 0;
  for (size_t i = first; i < crumbs.size(); ++i) {
    CrashBreadcrumb b{.t = crumbs[i].t, .cat = SanitizeCrashField(crumbs[i].cat, 64),
                      .msg = SanitizeCrashText(crumbs[i].msg, 240)};
    // A time alone does not keep a crumb. The cut above comes first, so a crumb dropped here is
    // not replaced by an earlier one.
    if (b.cat.empty() && b.msg.empty()) continue;
    out.push_back(std::move(b));
  }
  return out;
}

std::string TopFrameFromStack(std::string_view stack) {
  while (!stack.empty()) {
    size_t nl = stack.find('\n');
    std::string_view line = stack.substr(0, nl);
    // Without a further newline `line` is the whole rest and `stack` becomes empty, so a last line
    // that lacks its newline is still examined.
    stack = nl == std::string_view::npos ? std::string_view() : stack.substr(nl + 1);
    if (TrimSpace(line).empty() || !IsSourceLine(line)) continue;
    // Frames from a runtime folder or from the guard's own file do not show where the task failed.
    // Of "crash_pending.cpp:398" followed by "job.cpp:10", the second is chosen.
    if (line.find("/runtime/") != std::string_view::npos || line.find("\\runtime\\") != std::string_view::npos ||
        line.find("crash_pending.cpp") != std::string_view::npos)
      continue;
    return SanitizeCrashText(line, 300);
  }
  return {};
}

std::string NativeResourceContext() {
  // mallinfo2 counts in size_t; the older mallinfo uses int fields, which wrap on large heaps.
  struct mallinfo2 mi = ::mallinfo2();
  auto mb = [](double bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / (1024.0 * 1024.0));
    return std::string(buf);
  };
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  size_t threads = 0;
  std::error_code ec;
  // Linux keeps one entry per thread in this folder. The error_code forms stop the loop on a
  // failure instead of throwing, and a count of zero then becomes 1 for the calling thread.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++threads;
  if (threads == 0) threads = 1;
  // Blocks obtained by mmap are counted in hblkhd and not in the arena figures, so it is added to
  // both heap lines. On Linux ru_maxrss is in KiB, hence the factor: 204800 is shown as 200.0 MB.
  return "heap in use: " + mb(static_cast<double>(mi.uordblks + mi.hblkhd)) + "\n" +
         "heap from system: " + mb(static_cast<double>(mi.arena + mi.hblkhd)) + "\n" +
         "peak resident memory: " + mb(static_cast<double>(ru.ru_maxrss) * 1024.0) + "\n" +
         "threads: " + std::to_string(threads) + "\n" + "gc cycles: 0";
}

std::string AppendNativeResourceContext(std::string_view kind, std::string_view message) {
  if (kind != "performance") return std::string(message);
  // Scrubbed and limited again as a whole, since the added lines can take a message that already
  // fitted past kCrashMessageLimit.
  return SanitizeCrashText(std::string(message) + "\n\n--- native runtime context ---\n" + NativeResourceContext(),
                           kCrashMessageLimit);
}

// Fills in only what the program knows about itself and the machine; kind, channel, message and
// schema version are left to the caller.
CrashReport BaseCrashReport(const ShellSettings& settings) {
  CrashReport r;
  r.version = settings.version;
  r.os = BuildOS();
  r.arch = BuildArch();
  r.device = CollectDeviceInfo();
  return r;
}

Result<CrashReport> CrashReportFromDetail(const ShellSettings& settings, std::string_view kind,
                                          std::string_view detail) {
  auto normalized = NormalizeReportKind(kind);
  if (!normalized) return Error::New("unknown report kind " + Quoted(kind));
  if (TrimSpace(detail).empty()) return Error::New("empty report");
  CrashReport r = BaseCrashReport(settings);
  r.kind = *normalized;
  r.channel = settings.channel;

  // The payload is read into a struct of its own, so a wrong type halfway through leaves `r`
  // untouched for the plain-text path.
  struct Payload {
    int64_t schemaVersion = 0;
    std::string kind, source, label, message, errorType, errorMessage, stack, componentStack, topFrame,
        buildCommit, channel, language, view, occurredAt;
    std::vector<CrashBreadcrumb> breadcrumbs;
  } p;
  // Detail that is not JSON, or is larger than 4 MiB, is not an error here: it goes on as plain
  // text and is cut to the message limit.
  auto parsed = json::Parse(detail, {.max_bytes = 4 << 20, .allow_duplicate_keys = true});
  bool structured = parsed.ok() && parsed->is_object();
  if (structured) {
    const json::Value& v = *parsed;
    // Only schema version 2 counts as structured. An object without a version keeps 0 and is sent
    // as plain text, its JSON becoming the message.
    structured = Take(v, "schemaVersion", p.schemaVersion) && Take(v, "kind", p.kind) &&
                 Take(v, "source", p.source) && Take(v, "label", p.label) && Take(v, "message", p.message) &&
                 Take(v, "errorType", p.errorType) && Take(v, "errorMessage", p.errorMessage) &&
                 Take(v, "stack", p.stack) && Take(v, "componentStack", p.componentStack) &&
                 Take(v, "topFrame", p.topFrame) && Take(v, "buildCommit", p.buildCommit) &&
                 Take(v, "channel", p.channel) && Take(v, "language", p.language) && Take(v, "view", p.view) &&
                 Take(v, "breadcrumbs", p.breadcrumbs) && Take(v, "occurredAt", p.occurredAt) &&
                 p.schemaVersion == 2;
  }
  if (!structured) {
    r.schemaVersion = 1;
    r.source = "legacy";
    r.label = r.kind;
    r.message = AppendNativeResourceContext(r.kind, SanitizeCrashText(detail, kCrashMessageLimit));
    return r;
  }
  // A known kind in the payload wins over the argument: called with "exception" and a payload
  // saying "crash", the record is a crash. An absent or unknown one leaves the argument's kind.
  if (auto payload_kind = NormalizeReportKind(p.kind))
    r.kind = *payload_kind;
  r.schemaVersion = p.schemaVersion;
  r.source = SanitizeCrashField(p.source, 32);
  r.label = SanitizeCrashField(p.label, 64);
  r.errorType = SanitizeCrashField(p.errorType, 128);
  r.errorMessage = SanitizeCrashText(p.errorMessage, 4096);
  r.stack = SanitizeCrashText(p.stack, 8192);
  r.componentStack = SanitizeCrashText(p.componentStack, 8192);
  r.topFrame = SanitizeCrashText(p.topFrame, 300);
  r.buildCommit = SanitizeCrashField(p.buildCommit, 64);
  r.channel = SanitizeCrashField(p.channel, 32);
  r.language = SanitizeCrashField(p.language, 64);
  r.view = SanitizeCrashText(p.view, 200);
  r.breadcrumbs = SanitizeBreadcrumbs(p.breadcrumbs);
  r.occurredAt = SanitizeCrashField(p.occurredAt, 64);
  r.message = SanitizeCrashText(p.message, kCrashMessageLimit);
  // Needs r.stack, so it must stay below the line that fills it; a frame named by the page takes
  // precedence.
  if (r.topFrame.empty()) r.topFrame = TopFrameFromStack(r.stack);
  // Gives a report without a message something to show: label "editor" and error "load failed"
  // become "[editor]", an empty line and "load failed".
  if (r.message.empty())
    r.message = SanitizeCrashText("[" + r.label + "]\n\n" + r.errorMessage, kCrashMessageLimit);
  if (r.source.empty()) r.source = "frontend";
  // Must follow the fallback above: the added resource lines would make an empty message look
  // filled, and the label and error text would be missing from it.
  r.message = AppendNativeResourceContext(r.kind, r.message);
  return r;
}

}  // namespace vusk::desktop

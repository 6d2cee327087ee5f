/*
 * Counts events in memory, merges the counts into a JSON file and uploads that file, with helpers
 * that turn free text and numbers into short bucket names. Observe picks a signal and bucket for
 * an event and hands both to Inc; Persist empties the in-memory map into the pending file.
 * FlushMetrics renames that file before reading it, so a Persist during the upload starts a new
 * one. Persist and a failed flush share MergeIntoPending, whose process-wide mutex keeps their
 * read-add-write steps apart.
 */
#include "desktop/core/metrics_app.h"

#include <unistd.h>

#include <cstdio>

#include "desktop/core/patterns.h"
#include "internal/base/build_info.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

// Serialises every read-merge-write of the pending file (persist and merge-back alike).
std::mutex& PendingFileMutex() {
  // Allocated once and not deleted, so a thread still merging while the process exits finds a live
  // mutex.
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// Concurrent first calls of InstallID agree on one identifier.
std::mutex& InstallIDMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// operator[] starts a missing signal or bucket at 0, so new keys are added and known ones summed:
// {turns: {total: 3}} plus {turns: {total: 1}} gives total 4.
void AddInto(Counters& into, const Counters& from) {
  for (const auto& [signal, buckets] : from)
    for (const auto& [bucket, n] : buckets) into[signal][bucket] += n;
}

void MergeIntoPending(const std::string& path, const Counters& counts) {
  // The lock must cover the read as well as the write. Two merges reading the same base would
  // otherwise each write their own sum, and the later write would drop the earlier one's counts.
  std::lock_guard lock(PendingFileMutex());
  Counters current = ReadCounters(path);
  AddInto(current, counts);
  (void)WriteCounters(path, current);
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string MetricsPendingPath(const ShellSettings& settings) { return settings.supportDir + "/metrics-pending.json"; }
std::string InstallIDPath(const ShellSettings& settings) { return settings.supportDir + "/install-id"; }

// All or nothing: a signal that is not an object or a count that is not an integer discards the
// whole file, not just that entry. MergeIntoPending then starts from zero, and FlushMetrics sees
// nothing to send.
Counters ReadCounters(const std::string& path) {
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = 4 << 20, .follow_links = false});
  if (!text.ok()) return {};
  auto v = json::Parse(*text, {.max_bytes = 4 << 20, .allow_duplicate_keys = true});
  if (!v.ok() || !v->is_object()) return {};
  Counters out;
  for (const auto& [signal, buckets] : v->items()) {
    if (!buckets.is_object()) return {};
    for (const auto& [bucket, n] : buckets.items()) {
      if (!n.is_number_integer()) return {};
      out[signal][bucket] = n.get<int64_t>();
    }
  }
  return out;
}

Status WriteCounters(const std::string& path, const Counters& counters) {
  // Created as an object so that empty counters still write as one, the shape ReadCounters
  // requires.
  json::Map v = json::Map::object();
  for (const auto& [signal, buckets] : counters)
    for (const auto& [bucket, n] : buckets) v[signal][bucket] = n;
  std::string body = VUSK_TRY(json::Write(v));
  VUSK_TRY(fileutil::AtomicWriteFile(path, body, 0600));
  // The file's replacement is an entry in its folder, so the folder is flushed too; a failure here
  // is reported even though the new content is already in place.
  return fileutil::SyncDirectory(fileutil::Dir(path));
}

void MetricsAggregator::Inc(std::string_view signal, std::string_view bucket) {
  std::lock_guard lock(mu_);
  ++c_[std::string(signal)][std::string(bucket)];
}

Counters MetricsAggregator::Snapshot() const {
  std::lock_guard lock(mu_);
  return c_;
}

// Takes no lock itself: Inc locks mu_ for each increment, and std::mutex cannot be locked twice by
// one thread. One event may count twice, as a TurnDone with an error does under "turns" and
// "provider_error".
void MetricsAggregator::Observe(const event::Event& e) {
  switch (e.Kind) {
    case event::Kind::ToolResult:
      if (!e.Tool.Err.empty()) Inc("tool_error", ToolErrorClass(e.Tool.Err));
      break;
    case event::Kind::Usage:
      if (e.Usage) {
        if (!e.Usage->FinishReason.empty()) Inc("finish_reason", e.Usage->FinishReason);
        // An empty bucket means that no cache tokens were reported; such a usage event leaves
        // "cache_hit" alone instead of counting as a 0 per cent share.
        if (std::string b = CacheHitBucket(e.Usage->CacheHitTokens, e.Usage->CacheMissTokens); !b.empty())
          Inc("cache_hit", b);
      }
      break;
    case event::Kind::Notice:
      // Matched by prefix, so a notice with more words after it still counts.
      if (e.Text.starts_with("empty final answer blocked")) Inc("empty_final", "total");
      break;
    case event::Kind::TurnDone:
      Inc("turns", "total");
      if (e.Err) Inc("provider_error", ErrorClass(e.Err->Text()));
      break;
    case event::Kind::CompactionDone:
      Inc("compaction", "total");
      break;
    default:
      break;
  }
}

void MetricsAggregator::Persist() {
  Counters taken;
  {
    std::lock_guard lock(mu_);
    if (c_.empty()) return;
    // Swapping leaves c_ empty in the same locked step, so each increment lands either in this
    // batch or in the next, and Inc callers do not wait for the disk.
    taken.swap(c_);
  }
  MergeIntoPending(path_, taken);
}

std::string MetricBucket(std::string_view value) {
  std::string lowered = ToLowerASCII(TrimSpace(value));
  if (lowered.empty()) return "default";
  std::string out;
  bool in_other = false;
  for (char c : lowered) {
    // Tests bytes, not characters, so the several bytes of a non-ASCII letter fall into one run
    // and yield a single "_".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      in_other = false;
    } else if (!in_other) {
      out += '_';
      in_other = true;
    }
  }
  size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "other";
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  if (out.size() > 96) out.resize(96);
  return out;
}

// The value is trimmed and lower-cased but the entries of known are compared as they stand, so
// they must be lower-case to match.
std::string KnownBucket(std::string_view value, const std::vector<std::string_view>& known) {
  std::string v = ToLower(TrimSpace(value));
  for (std::string_view k : known)
    if (v == k) return v;
  return "other";
}

// The fallback passes through the same list, so it must be one of the known names or a blank value
// ends up as "other".
std::string KnownBucketDefault(std::string_view value, std::string_view fallback,
                               const std::vector<std::string_view>& known) {
  return KnownBucket(TrimSpace(value).empty() ? fallback : value, known);
}

// Negative numbers share "n_0" with zero.
std::string CountBucket(int64_t n) {
  if (n <= 0) return "n_0";
  if (n == 1) return "n_1";
  if (n <= 3) return "n_2_3";
  if (n <= 5) return "n_4_5";
  return "n_6_plus";
}

std::string OnOffBucket(bool on) { return on ? "on" : "off"; }

// A recognised status code wins over the wording. Codes without a bucket fall through to the word
// search, so "status 404 and then a timeout" gives "timeout".
std::string ErrorClass(std::string_view text) {
  std::string code;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), Patterns().httpStatusPattern, &code)) {
    if (code == "400") return "http_400";
    // Both codes share one bucket, so "http_401" also stands for 403.
    if (code == "401" || code == "403") return "http_401";
    if (code == "429") return "http_429";
    if (code[0] == '5') return "http_5xx";
  }
  std::string lowered = ToLower(text);
  if (Contains(lowered, "reset") || Contains(lowered, "interrupt") || Contains(lowered, "eof"))
    return "stream_interrupted";
  if (Contains(lowered, "timeout") || Contains(lowered, "deadline")) return "timeout";
  return "other";
}

// The order decides when several words occur: "Permission denied by hook" counts as "permission",
// not "hook".
std::string ToolErrorClass(std::string_view text) {
  std::string lowered = ToLower(text);
  if (Contains(lowered, "permission")) return "permission";
  if (Contains(lowered, "plan mode")) return "planmode";
  if (Contains(lowered, "hook")) return "hook";
  if (Contains(lowered, "timeout") || Contains(lowered, "deadline")) return "timeout";
  return "exec";
}

std::string CacheHitBucket(int64_t hit, int64_t miss) {
  // Keeps the division below from running with a zero total.
  if (hit + miss < 1) return {};
  const double share = static_cast<double>(hit) / static_cast<double>(hit + miss) * 100.0;
  // Upper bounds are exclusive: 95 hits and 5 misses make 95 per cent, which is not below 95 and
  // so lands in "95_99".
  if (share < 50) return "0_50";
  if (share < 80) return "50_80";
  if (share < 95) return "80_95";
  if (share < 99) return "95_99";
  return "99_100";
}

Result<std::string> InstallID(const ShellSettings& settings) {
  std::lock_guard lock(InstallIDMutex());
  const std::string path = InstallIDPath(settings);
  if (auto text = fileutil::ReadRegularFile(path, {.max_bytes = 4096, .follow_links = false}); text.ok()) {
    std::string id(TrimSpace(*text));
    // Content that does not match the pattern is treated like a missing file: a new identifier is
    // made and overwrites it.
    if (RE2::FullMatch(id, Patterns().installIDPattern)) return id;
  }
  std::string id = VUSK_TRY(RandomHex(16));
  // The identifier is returned only once it is stored; if the write fails the caller gets the
  // error, not a value that the next call would not find again.
  VUSK_TRY(fileutil::AtomicWriteFile(path, id + "\n", 0600));
  (void)fileutil::SyncDirectory(settings.supportDir);
  return id;
}

bool PostMetrics(const ShellSettings& settings, const Context& ctx, std::string_view install_id,
                 const std::vector<MetricCounter>& counters) {
  json::Value body = json::Value::object();
  // Without an identifier the field is left out altogether rather than sent empty.
  if (!install_id.empty()) body["installId"] = install_id;
  body["version"] = settings.version;
  body["os"] = BuildOS();
  json::Value list = json::Value::array();
  for (const auto& c : counters) list.push_back({{"signal", c.signal}, {"bucket", c.bucket}, {"count", c.count}});
  body["counters"] = std::move(list);
  auto text = json::Write(body);
  // Every failure, from encoding to the response, gives false, which FlushMetrics answers by
  // merging the counts back.
  if (!text.ok()) return false;
  auto client = NewHTTPClient(settings, false);
  if (!client.ok()) return false;
  return PostJSON(ctx, **client, settings.Endpoint("/v1/metrics"), *text, "metrics endpoint returned").ok();
}

// The early checks run before the rename, so a skipped flush leaves the pending file untouched.
MetricsFlushOutcome FlushMetrics(const ShellSettings& settings, const Context& ctx) {
  if (settings.SendsNothing() || settings.supportDir.empty()) return MetricsFlushOutcome::kSkipped;
  auto cfg = LoadShellConfig(settings);
  if (!cfg.ok() || !cfg->DesktopMetrics()) return MetricsFlushOutcome::kSkipped;
  const std::string pending = MetricsPendingPath(settings);
  const std::string sending = pending + ".sending";
  // From here on Persist finds no pending file and writes a fresh one, so its counts cannot be
  // deleted along with the batch being sent.
  if (::rename(pending.c_str(), sending.c_str()) != 0) return MetricsFlushOutcome::kNothingPending;
  const Counters counts = ReadCounters(sending);
  std::vector<MetricCounter> list;
  for (const auto& [signal, buckets] : counts)
    for (const auto& [bucket, n] : buckets)
      if (n > 0) list.push_back({signal, bucket, n});
  MetricsFlushOutcome outcome = MetricsFlushOutcome::kEmpty;
  if (!list.empty()) {
    // A failure to obtain the identifier does not stop the upload; PostMetrics gets an empty
    // string instead.
    std::string id = InstallID(settings).value_or("");
    if (PostMetrics(settings, ctx, id, list)) {
      outcome = MetricsFlushOutcome::kSent;
    } else {
      // Adds to whatever Persist wrote meanwhile: 3 counts being sent and 1 new one leave 4
      // pending.
      MergeIntoPending(pending, counts);
      outcome = MetricsFlushOutcome::kMergedBack;
    }
  }
  ::unlink(sending.c_str());
  return outcome;
}

}  // namespace vusk::desktop

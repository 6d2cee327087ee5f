/*
 * Adds up the figures of agent events for one tab and carries them to disk and back. Usage events
 * raise the session totals and the entry of their source together, under one lock, and snapshot()
 * folds in the running turn's time before a copy leaves the object. That copy goes through
 * telemetryJSON into a temporary file that then replaces the sidecar; loadTelemetry parses the
 * sidecar into the same snapshot type, which restore() puts back into a tab. The functions after
 * those hold no state: they turn a tool call into a read record, an event into its wire form, and
 * events and controller state into an activity status.
 */
#include "desktop/tabs/tab_telemetry.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "internal/base/strings.h"
#include "internal/control/session_api.h"
#include "internal/eventwire/wire.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/provider/pricing.h"

namespace vusk::desktop {

namespace {

// A sidecar lists the reads of one session; far below this.
constexpr size_t kMaxTelemetryBytes = 32u << 20;

// The source name an event without one is filed under, and the one source whose session counters
// recordUsage follows.
constexpr std::string_view kExecutorSource = "executor";

// Leaves out the cache figures and the request count, because recordUsage works those out
// differently for the session and for a source.
void AddTokens(UsageSourceStats& s, const provider::Usage& u) {
  s.promptTokens += u.PromptTokens;
  s.completionTokens += u.CompletionTokens;
  s.totalTokens += u.TotalTokens;
  s.reasoningTokens += u.ReasoningTokens;
}

// The price of one response: cache hits at their price, the other input tokens at the input
// price. A provider that reports no cache split bills the whole prompt as input.
double CostOf(const provider::Usage& u, const provider::Pricing& p) {
  // Prices are per million tokens, hence the division at the end. With a prompt of 1000, 600 hits
  // and no misses reported, the input is the other 400 tokens; at prices of 1 for a hit and 4 for
  // input that is (600 + 1600) / 1,000,000 = 0.0022.
  const int64_t hits = u.CacheHitTokens, misses = u.CacheMissTokens;
  int64_t input = misses;
  if (hits + misses == 0 && u.PromptTokens > 0) {
    input = u.PromptTokens;
  } else if (misses == 0 && hits > 0) {
    // More hits than prompt tokens give zero input, so the price never gets a negative part from
    // here.
    input = hits < u.PromptTokens ? u.PromptTokens - hits : 0;
  }
  return (static_cast<double>(hits) * p.CacheHit + static_cast<double>(input) * p.Input +
          static_cast<double>(u.CompletionTokens) * p.Output) /
         1'000'000.0;
}

void AddCost(UsageSourceStats& s, double cost, const provider::Pricing& p) {
  s.sessionCost += cost;
  // Copied from the sum, not added up on its own, so the two fields stay equal after each priced
  // response.
  s.sessionCostUsd = s.sessionCost;
  // A blank currency counts as yuan, and so does one whose symbol comes back empty, so a priced
  // entry always has a symbol. The latest priced response decides which one is shown.
  const std::string symbol = TrimSpace(p.Currency).empty() ? "¥" : provider::currencySymbol(p.Currency);
  s.sessionCurrency = symbol.empty() ? "¥" : symbol;
}

void PutSourceFields(json::Value& out, const UsageSourceStats& s) {
  out["promptTokens"] = s.promptTokens;
  out["completionTokens"] = s.completionTokens;
  out["totalTokens"] = s.totalTokens;
  out["reasoningTokens"] = s.reasoningTokens;
  out["cacheHitTokens"] = s.cacheHitTokens;
  out["cacheMissTokens"] = s.cacheMissTokens;
  out["requestCount"] = s.requestCount;
}

void PutCost(json::Value& out, const UsageSourceStats& s) {
  // Zero cost and an empty currency are left out; SourceFrom reads an absent key as the same zero
  // or empty value, so nothing is lost on the way back.
  if (s.sessionCost != 0) out["sessionCost"] = s.sessionCost;
  if (!s.sessionCurrency.empty()) out["sessionCurrency"] = s.sessionCurrency;
  if (s.sessionCostUsd != 0) out["sessionCostUsd"] = s.sessionCostUsd;
}

// The path, turn and time are written even when zero, the rest only when set. IntAt and the
// truncated check in ReadsFrom give the defaults for what is missing.
json::Value ReadJSON(const ReadFileRecord& r) {
  json::Value out = json::Value::object();
  out["path"] = r.path;
  out["turn"] = r.turn;
  out["time"] = r.time;
  if (r.offset != 0) out["offset"] = r.offset;
  if (r.limit != 0) out["limit"] = r.limit;
  if (r.truncated) out["truncated"] = true;
  return out;
}

// Lenient on purpose of loading: an absent key or a value that is no number reads as 0, and a
// fraction is cut toward zero, so 2.9 gives 2.
int64_t IntAt(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

double NumberAt(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string StringAt(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The sidecar's records: a read without a string path is not one.
Result<std::vector<ReadFileRecord>> ReadsFrom(const json::Value& list) {
  // One bad record rejects the whole list, so the caller gets all the reads or none.
  std::vector<ReadFileRecord> out;
  if (!list.is_array()) return Error::New("read records must be a list");
  for (const json::Value& v : list) {
    if (!v.is_object()) return Error::New("read record must be an object");
    auto path = v.find("path");
    // Only a path of another type is refused. A record with no path at all passes and gets an
    // empty one.
    if (path != v.end() && !path->is_string()) return Error::New("read record path must be a string");
    auto truncated = v.find("truncated");
    out.push_back({.path = StringAt(v, "path"),
                   .turn = IntAt(v, "turn"),
                   .time = IntAt(v, "time"),
                   .offset = IntAt(v, "offset"),
                   .limit = IntAt(v, "limit"),
                   .truncated = truncated != v.end() && truncated->is_boolean() && truncated->get<bool>()});
  }
  return out;
}

// Overwrites each field instead of adding to it. It serves a source entry and, through the base
// class, the session totals, whose elapsedMs the caller must read itself.
void SourceFrom(const json::Value& v, UsageSourceStats& s) {
  s.promptTokens = IntAt(v, "promptTokens");
  s.completionTokens = IntAt(v, "completionTokens");
  s.totalTokens = IntAt(v, "totalTokens");
  s.reasoningTokens = IntAt(v, "reasoningTokens");
  s.cacheHitTokens = IntAt(v, "cacheHitTokens");
  s.cacheMissTokens = IntAt(v, "cacheMissTokens");
  s.requestCount = IntAt(v, "requestCount");
  s.sessionCost = NumberAt(v, "sessionCost");
  s.sessionCurrency = StringAt(v, "sessionCurrency");
  s.sessionCostUsd = NumberAt(v, "sessionCostUsd");
  // Files of older builds kept only the dollar field.
  if (s.sessionCost == 0 && s.sessionCostUsd > 0) s.sessionCost = s.sessionCostUsd;
}

}  // namespace

// Wall-clock time, which can be set back; recordTurnDone and snapshot therefore check for a time
// before the turn's start.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TabTelemetry::recordReadFile(ReadFileRecord record) {
  std::lock_guard lock(mu_);
  reads_.push_back(std::move(record));
}

void TabTelemetry::recordTurnStarted(int64_t now_ms) {
  std::lock_guard lock(mu_);
  // Zero means that no turn is running. A second start during a turn is ignored, so the time
  // counts from the first.
  if (usage_.activeTurnStartMs == 0) usage_.activeTurnStartMs = now_ms;
}

void TabTelemetry::recordTurnDone(int64_t now_ms) {
  std::lock_guard lock(mu_);
  // A time before the start adds nothing and leaves the turn running, so a later call can still
  // close it. With a start of 10,000, a call at 9,000 changes nothing and one at 12,000 adds
  // 2,000.
  if (usage_.activeTurnStartMs == 0 || now_ms < usage_.activeTurnStartMs) return;
  usage_.elapsedMs += now_ms - usage_.activeTurnStartMs;
  usage_.activeTurnStartMs = 0;
}

void TabTelemetry::recordUsage(const event::Event& ev) {
  // Leaves before the request is counted, so an event without usage does not raise requestCount
  // either.
  if (!ev.Usage) return;
  const provider::Usage& u = *ev.Usage;
  std::string source(TrimSpace(ev.UsageSource));
  if (source.empty()) source = kExecutorSource;
  std::lock_guard lock(mu_);
  SessionUsageStats& s = usage_;
  AddTokens(s, u);
  // An executor event whose two session counters add up to zero takes the other branch: its own
  // figures are added and the counters last seen stay as they were.
  if (source == kExecutorSource && ev.SessionHit + ev.SessionMiss > 0) {
    // The main agent reports running session totals; a smaller figure means a new session.
    if (ev.SessionHit < s.lastExecutorSessionHit || ev.SessionMiss < s.lastExecutorSessionMiss) {
      // If either counter fell, both differences are dropped in favour of the response's own
      // figures, since subtracting across a restart could lower the totals.
      s.cacheHitTokens += u.CacheHitTokens;
      s.cacheMissTokens += u.CacheMissTokens;
    } else {
      // The growth since the last event is added. Session hits of 100 and then 150 add 100 and 50,
      // whatever hit count the responses themselves carry.
      s.cacheHitTokens += ev.SessionHit - s.lastExecutorSessionHit;
      s.cacheMissTokens += ev.SessionMiss - s.lastExecutorSessionMiss;
    }
    // Must follow the comparison above, and runs in both cases, so that after a restart the next
    // difference is taken from the new session's counters.
    s.lastExecutorSessionHit = ev.SessionHit;
    s.lastExecutorSessionMiss = ev.SessionMiss;
  } else {
    s.cacheHitTokens += u.CacheHitTokens;
    s.cacheMissTokens += u.CacheMissTokens;
  }
  ++s.requestCount;
  // The first event of a source creates its zeroed entry. Entries add up the responses' own cache
  // figures, so their sum can differ from the session's cache totals, which follow the counters.
  UsageSourceStats& per = s.sources[source];
  AddTokens(per, u);
  per.cacheHitTokens += u.CacheHitTokens;
  per.cacheMissTokens += u.CacheMissTokens;
  ++per.requestCount;
  if (ev.Pricing) {
    // Priced once and added to both, so the session and the source grow by the same amount.
    // Without pricing the tokens still count and the cost stays.
    const double cost = CostOf(u, *ev.Pricing);
    AddCost(s, cost, *ev.Pricing);
    AddCost(per, cost, *ev.Pricing);
  }
}

TabTelemetrySnapshot TabTelemetry::snapshot(int64_t now_ms) const {
  TabTelemetrySnapshot out;
  std::lock_guard lock(mu_);
  out.readFiles = reads_;
  out.usage = usage_;
  if (usage_.activeTurnStartMs != 0 && now_ms >= usage_.activeTurnStartMs) {
    // Added to the copy alone; the stored time grows when the turn ends. With 800 ms finished and
    // a turn begun at 10,000, a snapshot at 10,250 shows 1050, however often it is taken.
    out.usage.elapsedMs += now_ms - usage_.activeTurnStartMs;
  }
  // The copy already holds the running turn's time. With the start left in, a tab restored from it
  // would count that time again at the next recordTurnDone.
  out.usage.activeTurnStartMs = 0;
  out.usage.lastExecutorSessionHit = 0;
  out.usage.lastExecutorSessionMiss = 0;
  return out;
}

void TabTelemetry::reset() {
  std::lock_guard lock(mu_);
  reads_.clear();
  // Also forgets a running turn, so its recordTurnDone adds nothing, and the session counters, so
  // the next executor event is measured from zero.
  usage_ = {};
}

void TabTelemetry::restore(const TabTelemetrySnapshot& saved) {
  std::lock_guard lock(mu_);
  reads_ = saved.readFiles;
  usage_ = saved.usage;
}

void TabTelemetry::copyFrom(const TabTelemetry& other) {
  if (&other == this) return;
  std::vector<ReadFileRecord> reads;
  SessionUsageStats usage;
  {
    // The other tab's lock is released before this one's is taken. As the two are never held
    // together, two tabs copying from each other cannot deadlock.
    std::lock_guard lock(other.mu_);
    reads = other.reads_;
    usage = other.usage_;
  }
  std::lock_guard lock(mu_);
  reads_ = std::move(reads);
  usage_ = std::move(usage);
}

std::string telemetryPath(const std::string& session_path) { return session_path + ".telemetry.json"; }

json::Value telemetryJSON(const TabTelemetrySnapshot& snap) {
  json::Value out = json::Value::object();
  // A zero version is written as the current one, so the file always states a version.
  out["version"] = snap.version == 0 ? kTelemetryVersion : snap.version;
  json::Value reads = json::Value::array();
  for (const ReadFileRecord& r : snap.readFiles) reads.push_back(ReadJSON(r));
  // Written even when empty, as a list and not as null.
  out["readFiles"] = std::move(reads);
  json::Value usage = json::Value::object();
  PutSourceFields(usage, snap.usage);
  usage["elapsedMs"] = snap.usage.elapsedMs;
  PutCost(usage, snap.usage);
  if (!snap.usage.sources.empty()) {
    json::Value sources = json::Value::object();
    for (const auto& [name, s] : snap.usage.sources) {
      json::Value one = json::Value::object();
      PutSourceFields(one, s);
      PutCost(one, s);
      sources[name] = std::move(one);
    }
    usage["sources"] = std::move(sources);
  }
  out["usage"] = std::move(usage);
  return out;
}

Status saveTelemetry(const std::string& session_path, TabTelemetrySnapshot snapshot) {
  if (snapshot.version == 0) snapshot.version = kTelemetryVersion;
  const std::string dest = telemetryPath(session_path);
  // The text is complete before any file is touched, so a failure here leaves the sidecar as it
  // was.
  const std::string text = VUSK_TRY(json::Write(telemetryJSON(snapshot), {.indent = "  "}));
  const std::string tmp = dest + ".tmp";
  // A link or FIFO planted at the temporary name is replaced, never written through.
  (void)::unlink(tmp.c_str());
  // O_EXCL makes the open fail if the name has come back since the unlink, and O_NOFOLLOW refuses
  // a symbolic link.
  fileutil::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return fileutil::OsError("telemetry: create", tmp, errno);
  // A write may take only part of the text, so the loop goes on from what was accepted. A signal
  // just repeats the call, and a write that accepts nothing is reported as EIO instead of looping
  // forever.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept aside because the unlink that follows may change errno.
      const int err = n < 0 ? errno : EIO;
      (void)::unlink(tmp.c_str());
      return fileutil::OsError("telemetry: write", tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  (void)::fchmod(fd.get(), 0644);
  // The data must reach the disk before the name changes; otherwise a crash could leave the
  // sidecar's name on a file with missing content.
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    (void)::unlink(tmp.c_str());
    return fileutil::OsError("telemetry: flush", tmp, err);
  }
  // Closed by hand because close can report a late write error. release() gives up ownership
  // first, so the destructor does not close the descriptor again.
  if (::close(fd.release()) != 0) {
    (void)::unlink(tmp.c_str());
    return fileutil::OsError("telemetry: close", tmp, errno);
  }
  if (auto st = fileutil::ReplaceFile(tmp, dest); !st.ok()) {
    (void)::unlink(tmp.c_str());
    return st;
  }
  return Ok();
}

TabTelemetrySnapshot loadTelemetry(const std::string& session_path) {
  TabTelemetrySnapshot out;
  auto text = fileutil::ReadRegularFile(telemetryPath(session_path), {.max_bytes = kMaxTelemetryBytes});
  if (!text.ok()) return out;
  auto doc = json::Parse(*text, {.allow_duplicate_keys = true});
  if (doc.ok() && doc->is_object()) {
    const json::Value& obj = *doc;
    auto reads_it = obj.find("readFiles");
    // A null list counts as an absent one, and both give no reads if the version is at least 1.
    const bool reads_missing = reads_it == obj.end() || reads_it->is_null();
    const int64_t version = IntAt(obj, "version");
    auto reads = reads_missing ? Result<std::vector<ReadFileRecord>>(std::vector<ReadFileRecord>{})
                               : ReadsFrom(*reads_it);
    auto usage_it = obj.find("usage");
    const bool usage_ok = usage_it == obj.end() || usage_it->is_null() || usage_it->is_object();
    // An object with neither a version nor reads is not taken as a sidecar, even if its usage is
    // well formed. Nothing is stored in the result before this check, so a refused file leaves no
    // partial figures.
    if (reads.ok() && usage_ok && !(version < 1 && reads_missing)) {
      out.version = static_cast<int>(version);
      out.readFiles = std::move(*reads);
      if (usage_it != obj.end() && usage_it->is_object()) {
        SourceFrom(*usage_it, out.usage);
        out.usage.elapsedMs = IntAt(*usage_it, "elapsedMs");
        if (auto src = usage_it->find("sources"); src != usage_it->end() && src->is_object()) {
          for (const auto& [name, v] : src->items()) {
            // A source that is not an object is skipped, and the others still load.
            if (v.is_object()) SourceFrom(v, out.usage.sources[name]);
          }
        }
      }
      return out;
    }
  }
  out = {};
  out.version = 1;
  if (doc.ok() && doc->is_array()) {
    // Only a top-level list can still yield reads. Broken JSON, null and refused objects all end
    // as an empty version 1.
    if (auto reads = ReadsFrom(*doc); reads.ok()) out.readFiles = std::move(*reads);
  }
  return out;
}

ReadFileRecord readRecordOfTool(const event::Tool& tool) {
  // The turn, time and truncated fields keep their defaults, because the arguments hold none of
  // them.
  ReadFileRecord r;
  auto args = json::Parse(tool.Args, {.allow_duplicate_keys = true});
  if (args.ok() && args->is_object()) {
    auto path = args->find("path");
    if (path != args->end() && path->is_string() && !path->get<std::string>().empty()) {
      r.path = path->get<std::string>();
      for (auto [key, field] : {std::pair{"offset", &r.offset}, std::pair{"limit", &r.limit}}) {
        auto v = args->find(key);
        // Only integers are taken: an offset given as the string "10" or as 1.5 stays 0, and the
        // path is still used.
        if (v != args->end() && v->is_number_integer()) *field = v->get<int64_t>();
      }
      return r;
    }
  }
  r.path = tool.Args;
  return r;
}

json::Value toWireTab(const std::string& tab_id, const event::Event& ev) {
  json::Value out = eventwire::ToWire(ev);
  out["tabId"] = tab_id;
  // A zero counter is left out, so the page sees no key instead of a 0.
  if (ev.SessionHit != 0) out["sessionHitTokens"] = ev.SessionHit;
  if (ev.SessionMiss != 0) out["sessionMissTokens"] = ev.SessionMiss;
  return out;
}

bool isBackgroundJobLifecycleNotice(const event::Event& ev) {
  if (ev.Kind != event::Kind::Notice) return false;
  const std::string_view text = TrimSpace(ev.Text);
  // Both the opening word and one of the marks are needed: "background job 3 is still running" and
  // "job started: x" both fail.
  if (!text.starts_with("background ")) return false;
  for (std::string_view mark : {" started: ", " finished: ", " failed: ", " killed: "}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// An empty status with true clears what was stored, while false leaves it alone. A kind not listed
// here falls to the default and shows as thinking, so a new kind that should not touch the status
// needs its own case.
std::pair<std::string, bool> topicActivityStatusFromEvent(const event::Event& ev) {
  using event::Kind;
  switch (ev.Kind) {
    case Kind::Text:
    case Kind::Message:
      return {std::string(kActivityStreaming), true};
    case Kind::ApprovalRequest:
    case Kind::AskRequest:
      return {std::string(kActivityWaiting), true};
    case Kind::TurnDone:
      // A stop the user asked for ends the turn as an interruption, not a failure.
      return {ev.Err && ev.Err->Text().find("context canceled") == std::string::npos ? std::string(kActivityError) : "",
              true};
    case Kind::Notice:
      return {"", isBackgroundJobLifecycleNotice(ev)};
    case Kind::Usage:
    case Kind::Phase:
    case Kind::MCPSurfaceReady:
    case Kind::Steer:
      return {"", false};
    default:
      return {std::string(kActivityThinking), true};
  }
}

std::string activityStatusForTab(const std::string& stored_in, const control::SessionAPI* ctrl) {
  static constexpr std::array<std::string_view, 6> kShown = {kActivityError,     kActivityPaused,
                                                             kActivityThinking,  kActivityStreaming,
                                                             kActivityBackgroundJob, kActivityWaiting};
  std::string stored;
  for (std::string_view s : kShown) {
    // A stored value outside the list is treated as empty.
    if (stored_in == s) stored = stored_in;
  }
  if (!ctrl) return stored;
  const control::RuntimeStatus rs = ctrl->RuntimeStatus();
  // A pending prompt comes first, whether or not a turn is running.
  if (rs.PendingPrompt) return std::string(kActivityWaiting);
  if (!rs.Running) {
    if (rs.BackgroundJobs > 0) return std::string(kActivityBackgroundJob);
    // Once idle, only an error or a pause is still worth showing. A stored "streaming" left from
    // the last turn becomes empty.
    return stored == kActivityError || stored == kActivityPaused ? stored : "";
  }
  // A running turn replaces an old error with "thinking"; another known status, such as
  // "streaming", stays.
  return stored.empty() || stored == kActivityError ? std::string(kActivityThinking) : stored;
}

}  // namespace vusk::desktop

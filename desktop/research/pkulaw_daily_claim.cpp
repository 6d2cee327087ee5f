/*
 * Runs the once-a-day PKULaw points claim for each desktop user and keeps its history in one JSON
 * state file. Reads and changes of that file take mu_, then the file lock, and load the whole file
 * afresh. trigger decides from the stored record whether a claim is due and starts a task; after a
 * delay claimOnce checks the record again, takes the day's marker, runs the console with no lock
 * held and merges the outcome into a freshly loaded record. Console results and the on/off switch
 * change the same records, with a revision number that turns away stale operations.
 */
#include "desktop/research/pkulaw_daily_claim.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "desktop/core/state_file_lock.h"
#include "desktop/research/pkulaw_console_identity.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {
namespace {

using SysClock = std::chrono::system_clock;

// Passed to openPkulawRegularFile and checked again after reading, so a file that grows between
// the two is still refused.
constexpr size_t kMaxStateBytes = 1024 * 1024;
// Checked on load and on save alike, so a save cannot write more users than the next load accepts.
constexpr size_t kMaxUsers = 1000;
constexpr size_t kMaxMarkerBytes = 4096;
// Age from which a marker still in its prepared phase counts as abandoned; recoverPreparedMarker
// may then delete it.
constexpr auto kAbandonedMarkerAge = std::chrono::seconds(120);
constexpr int kMarkerKeepDays = 7;
constexpr const char* kMarkerFolder = ".pkulaw-claim-runs";

// "a/b.json" gives "a", "/b.json" gives "/" and a bare "b.json" gives ".", so the result can
// always be passed to chmod or joined with a file name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

Error Cause(std::string_view prefix, const Error& cause) {
  return Error::WithCause(std::string(prefix) + cause.Text(), cause);
}

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite the value.
Error OsFailure(const char* what) {
  return Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Reads at most `limit` + 1 bytes of an open descriptor.
Result<std::string> ReadCapped(int fd, size_t limit) {
  std::string out;
  char buf[16384];
  // Stops once the text is longer than the limit, so callers detect an oversized file by comparing
  // the returned size with the limit they passed.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// False means only that the value has the wrong type. An absent or null key returns true and
// leaves `out` as it was, so the caller's default stands.
bool GetBool(const json::Value& v, const char* key, bool& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool GetString(const json::Value& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// One field of the wrong type rejects the whole record, and loadLocked then rejects the whole
// file: {"enabled":"yes"} for one user quarantines the state of all of them. Unknown keys are
// ignored.
std::optional<pkulawDailyClaimRecord> RecordFromJSON(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  pkulawDailyClaimRecord r;
  if (!GetBool(v, "enabled", r.Enabled) ||
      !GetString(v, "accountFingerprint", r.AccountFingerprint) ||
      !GetString(v, "pendingFingerprint", r.PendingFingerprint) ||
      !GetString(v, "lastAttemptAt", r.LastAttemptAt) ||
      !GetString(v, "lastSuccessAt", r.LastSuccessAt) ||
      !GetString(v, "lastClaimDate", r.LastClaimDate) || !GetString(v, "lastError", r.LastError) ||
      !GetString(v, "lastResult", r.LastResult) ||
      !GetBool(v, "needsReconnect", r.NeedsReconnect)) {
    return std::nullopt;
  }
  if (auto it = v.find("operationRevision"); it != v.end() && !it->is_null()) {
    // Accepts the full unsigned 64-bit range but no negative number or fraction:
    // 18446744073709551615 passes, -1 and 1.5 fail the record.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
      return std::nullopt;
    r.OperationRevision = it->get<uint64_t>();
  }
  return r;
}

// Leaves out empty strings, false and zero where RecordFromJSON would restore the same default, so
// a record survives a save and a load unchanged. Only the switch and the authorised fingerprint
// are written in every case.
json::Value RecordJSON(const pkulawDailyClaimRecord& r) {
  json::Value v = json::Value::object();
  v["enabled"] = r.Enabled;
  v["accountFingerprint"] = r.AccountFingerprint;
  if (!r.PendingFingerprint.empty()) v["pendingFingerprint"] = r.PendingFingerprint;
  if (!r.LastAttemptAt.empty()) v["lastAttemptAt"] = r.LastAttemptAt;
  if (!r.LastSuccessAt.empty()) v["lastSuccessAt"] = r.LastSuccessAt;
  if (!r.LastClaimDate.empty()) v["lastClaimDate"] = r.LastClaimDate;
  if (!r.LastError.empty()) v["lastError"] = r.LastError;
  if (!r.LastResult.empty()) v["lastResult"] = r.LastResult;
  if (r.NeedsReconnect) v["needsReconnect"] = true;
  if (r.OperationRevision != 0) v["operationRevision"] = r.OperationRevision;
  return v;
}

// 32 hex digits stand for the first 16 bytes of the digest. pruneOldMarkers counts on this length
// when it takes marker names apart.
std::string First16Hex(std::string_view bytes) { return Sha256Hex(bytes).substr(0, 32); }

// The mutex's partner across processes: the state file's lock, held while this lives.
class StateFileLock {
 public:
  static Result<StateFileLock> Acquire(const std::string& state_path) {
    const std::string folder = FolderOf(state_path);
    VUSK_TRY(pkulawPrivateFolders(folder));
    if (::chmod(folder.c_str(), 0700) != 0) return OsFailure("chmod");
    // The lock sits on a neighbouring file because quarantineCorruptState renames the state file
    // while the lock is held; a lock on the state file itself would move away with it.
    auto fd = VUSK_TRY(openPkulawLockFile(state_path + ".lock"));
    if (::fchmod(fd.get(), 0600) != 0) return OsFailure("chmod");
    VUSK_TRY(lockPkulawStateFile(fd.get()));
    StateFileLock lock;
    lock.fd_ = std::move(fd);
    return lock;
  }
  StateFileLock() = default;
  StateFileLock(StateFileLock&&) = default;
  StateFileLock& operator=(StateFileLock&&) = default;
  ~StateFileLock() { Release(); }
  // Moves the descriptor out, so this object no longer owns it once the lock has been given up.
  void Release() { releasePkulawStateLock(std::move(fd_)); }

 private:
  fileutil::UniqueFd fd_;
};

}  // namespace

// Flags and the state name are written in every case; texts and times appear only when they are
// not empty, so a reader must treat an absent key as "nothing recorded".
json::Value pkulawDailyClaimStatusJSON(const PkulawDailyClaimStatus& s) {
  json::Value v = json::Value::object();
  v["configured"] = s.Configured;
  v["enabled"] = s.Enabled;
  v["needsReconnect"] = s.NeedsReconnect;
  v["needsAuthorize"] = s.NeedsAuthorize;
  v["running"] = s.Running;
  v["state"] = s.State;
  if (!s.SourceName.empty()) v["sourceName"] = s.SourceName;
  if (!s.LastAttemptAt.empty()) v["lastAttemptAt"] = s.LastAttemptAt;
  if (!s.LastSuccessAt.empty()) v["lastSuccessAt"] = s.LastSuccessAt;
  if (!s.LastClaimDate.empty()) v["lastClaimDate"] = s.LastClaimDate;
  if (!s.LastError.empty()) v["lastError"] = s.LastError;
  if (!s.LastResult.empty()) v["lastResult"] = s.LastResult;
  return v;
}

std::string pkulawUserKey(int64_t user_id) {
  std::string bytes = "halvane-user";
  // push_back is needed for the zero byte: appending "\0" as a C string would add nothing. The
  // byte separates the fixed prefix from the decimal id.
  bytes.push_back('\0');
  bytes += std::to_string(user_id);
  return First16Hex(bytes);
}

// Names one account of one desktop user, both in in_flight_ and in marker file names. The zero
// byte keeps the two parts apart: without it "ab" + "c" and "a" + "bc" would hash alike.
std::string pkulawRunKey(const std::string& user_key, const std::string& fingerprint) {
  std::string bytes = user_key;
  bytes.push_back('\0');
  bytes += fingerprint;
  return First16Hex(bytes);
}

std::string pkulawLocalTime(SysClock::time_point t) {
  const std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // Going through time_t drops the fraction of a second. tm_gmtoff is in seconds and the formatter
  // gets minutes: 28800 becomes 480 for a zone at +08:00.
  return FormatRFC3339Nano(SysClock::from_time_t(secs), static_cast<int>(tm.tm_gmtoff / 60));
}

// The fixed-width year-month-day form lets pruneOldMarkers compare dates as plain strings, and the
// rest of the code test "today" by equality.
std::string localDate(SysClock::time_point t) {
  const std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// True while the last attempt is younger than the window. With a 15-minute window an attempt 10
// minutes ago counts and one exactly 15 minutes ago does not.
bool recentPkulawAttempt(const std::string& last_attempt, SysClock::time_point now,
                         SysClock::duration window) {
  if (window <= SysClock::duration::zero() || last_attempt.empty()) return false;
  auto at = ParseRFC3339(last_attempt);
  // An unreadable time counts as no attempt, so a damaged entry cannot hold claims back.
  if (!at.ok()) return false;
  const auto age = now - *at;
  // A time in the future gives a negative age and does not count either; otherwise a clock set
  // back could block claims for as long as the difference.
  return age >= SysClock::duration::zero() && age < window;
}

// Copies field by field, so a field added to pkulawConsoleResult does not reach claimOnce until it
// is copied here too.
pkulawConsoleResult pkulawOutcomeFromConsole(const pkulawConsoleResult& r) {
  pkulawConsoleResult o;
  o.Success = r.Success;
  o.AlreadyClaimed = r.AlreadyClaimed;
  o.NeedLogin = r.NeedLogin;
  o.AccountChanged = r.AccountChanged;
  o.Attempted = r.Attempted;
  o.AccountFingerprint = r.AccountFingerprint;
  o.Message = r.Message;
  return o;
}

pkulawDailyClaimManager::pkulawDailyClaimManager(std::string state_path,
                                                 std::shared_ptr<pkulawConsoleRunner> console)
    : now([] { return SysClock::now(); }),
      state_path_(std::move(state_path)),
      console_(std::move(console)) {}

pkulawDailyClaimManager::~pkulawDailyClaimManager() { waitForBackgroundClaims(); }

void pkulawDailyClaimManager::waitForBackgroundClaims() {
  std::vector<std::jthread> tasks;
  {
    // The threads are moved out under the mutex but joined without it, because a running task
    // needs mu_ to record its outcome and to clear its run key. Joining under the lock would
    // deadlock.
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

std::shared_ptr<pkulawDailyClaimManager> newPkulawDailyClaimManager(
    const std::string& support_dir) {
  const std::string base = support_dir.empty() ? "." : support_dir;
  return std::make_shared<pkulawDailyClaimManager>(
      base + "/pkulaw-daily-claim.json", std::make_shared<processPkulawConsoleRunner>(support_dir));
}

// Renames the unreadable file next to the original, so its content is kept while the manager
// starts afresh. The name carries the UTC time with nanoseconds padded to nine digits, for
// instance ".corrupt-20261220T120000.000000005Z", which keeps repeated quarantines apart. If the
// rename fails, the file stays and loadLocked still returns an empty state.
void pkulawDailyClaimManager::quarantineCorruptState() {
  const auto t = SysClock::now();
  const std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
      1000000000LL;
  const std::string target = fmt::format("{}.corrupt-{}.{:09d}Z", state_path_, stamp, nanos);
  if (::rename(state_path_.c_str(), target.c_str()) == 0) (void)::chmod(target.c_str(), 0600);
}

// Needs mu_ and the file lock, since it may rename the file. A file that cannot be opened or read
// gives an error and stays in place; one that reads but does not parse or validate is quarantined
// and replaced by an empty state.
Result<pkulawDailyClaimManager::FileState> pkulawDailyClaimManager::loadLocked() {
  FileState fresh;
  struct stat st {};
  // lstat looks at the name itself, so a dangling symbolic link does not pass for an absent file;
  // it goes on to the open below. Only a name that does not exist means a first run.
  if (::lstat(state_path_.c_str(), &st) != 0 && errno == ENOENT) return fresh;
  auto fd = openPkulawRegularFile(state_path_, kMaxStateBytes);
  if (!fd.ok()) return Cause("读取北大法宝每日领取状态失败: ", fd.error());
  auto bytes = ReadCapped(fd->get(), kMaxStateBytes);
  if (!bytes.ok() || bytes->size() > kMaxStateBytes)
    return Error::New("北大法宝每日领取状态文件超过安全限制");
  if (::close(fd->release()) != 0) return Error::New("北大法宝每日领取状态文件超过安全限制");
  auto doc = json::Parse(*bytes, {.allow_duplicate_keys = true});
  FileState state;
  // From here `ok` carries the verdict through each check, and the single test at the end decides
  // on quarantine.
  bool ok = doc.ok() && doc->is_object();
  if (ok) {
    // Without a version, or with null, the default of 3 from FileState stands.
    if (auto v = doc->find("version"); v != doc->end() && !v->is_null()) {
      ok = v->is_number_integer();
      if (ok) state.version = static_cast<int>(v->get<int64_t>());
    }
  }
  if (ok) {
    if (auto u = doc->find("users"); u != doc->end() && !u->is_null()) {
      ok = u->is_object() && u->size() <= kMaxUsers;
      for (auto it = u->begin(); ok && it != u->end(); ++it) {
        auto rec = RecordFromJSON(it.value());
        ok = rec.has_value();
        if (ok) state.users[it.key()] = *rec;
      }
    }
  }
  // Version 1 authorisations are dropped and the user has to authorise again, while attempt,
  // success and claim dates are kept. The upgrade happens in memory only and reaches the disk with
  // the next operation that saves.
  if (ok && state.version == 1) {
    for (auto& [key, r] : state.users) {
      r.Enabled = false;
      r.AccountFingerprint.clear();
      r.PendingFingerprint.clear();
      r.NeedsReconnect = false;
      r.LastError.clear();
      r.LastResult = "领取方式已升级，请重新授权北大法宝控制台账号";
    }
    state.version = 3;
  } else if (ok && state.version == 2) {
    // Version 2 records are taken over as they are, authorisation included.
    state.version = 3;
  } else if (ok && state.version != 3) {
    ok = false;
  }
  if (!ok) {
    quarantineCorruptState();
    return fresh;
  }
  return state;
}

Status pkulawDailyClaimManager::saveLocked(const FileState& state) {
  // Refused before anything is written, so the existing file stays intact.
  if (state.users.size() > kMaxUsers) return Error::New("北大法宝每日领取用户状态超过安全上限");
  json::Value users = json::Value::object();
  for (const auto& [key, r] : state.users) users[key] = RecordJSON(r);
  const json::Value doc = {{"version", 3}, {"users", users}};
  auto text = json::Write(doc, {.indent = "  ", .escape_html = false, .trailing_newline = true});
  if (!text.ok()) return Cause("保存北大法宝每日领取状态失败: ", text.error());
  if (auto st = fileutil::AtomicWriteFile(state_path_, *text, 0600); !st.ok()) {
    return Cause("保存北大法宝每日领取状态失败: ", st.error());
  }
  if (::chmod(FolderOf(state_path_).c_str(), 0700) != 0 ||
      ::chmod(state_path_.c_str(), 0600) != 0) {
    return OsFailure("chmod");
  }
  return Ok();
}

// An error from `fn`, or false, leaves the file as it was, whatever `fn` did to the loaded state.
// The file lock is held from before the load until after the save, so no update by another process
// that takes the lock can be lost in between.
Status pkulawDailyClaimManager::withState(const std::function<Result<bool>(FileState&)>& fn) {
  auto lock = VUSK_TRY(StateFileLock::Acquire(state_path_));
  FileState state = VUSK_TRY(loadLocked());
  const bool save = VUSK_TRY(fn(state));
  if (save) VUSK_TRY(saveLocked(state));
  return Ok();
}

// Expects mu_ to be held, because it reads in_flight_. The order of the tests sets which state is
// shown when several apply.
PkulawDailyClaimStatus pkulawDailyClaimManager::statusOf(
    const pkulawDailyClaimRecord& rec, const std::string& user_key,
    const std::optional<pkulawSource>& source) {
  PkulawDailyClaimStatus s;
  if (!source) {
    s.State = "not_configured";
    return s;
  }
  s.Configured = true;
  s.SourceName = source->SourceName;
  s.NeedsReconnect = rec.NeedsReconnect;
  s.LastAttemptAt = rec.LastAttemptAt;
  s.LastSuccessAt = rec.LastSuccessAt;
  s.LastClaimDate = rec.LastClaimDate;
  s.LastError = rec.LastError;
  s.LastResult = rec.LastResult;
  // A pending fingerprint that differs from the authorised one withdraws the authorisation:
  // authorised A with pending B reports authorization_required, and Enabled stays false in the
  // answer whatever the record says.
  const bool authorised =
      !rec.AccountFingerprint.empty() &&
      (rec.PendingFingerprint.empty() || rec.PendingFingerprint == rec.AccountFingerprint);
  if (!authorised) {
    s.State = "authorization_required";
    s.NeedsAuthorize = true;
    return s;
  }
  s.Enabled = rec.Enabled;
  s.Running = in_flight_.count(pkulawRunKey(user_key, rec.AccountFingerprint)) > 0;
  // Running comes first, so a claim under way still shows after the switch is turned off. Claimed
  // comes before error, so an error noted after today's success does not hide the claim.
  if (s.Running)
    s.State = "running";
  else if (!rec.Enabled)
    s.State = "disabled";
  else if (rec.NeedsReconnect)
    s.State = "needs_reconnect";
  else if (rec.LastClaimDate == localDate(now()))
    s.State = "claimed";
  else if (!rec.LastError.empty())
    s.State = "error";
  else
    s.State = "ready";
  return s;
}

// For callers that already hold mu_; status() would lock the mutex a second time. A user without a
// record gets the defaults, and nothing is stored for them.
Result<PkulawDailyClaimStatus> pkulawDailyClaimManager::statusLocked(
    int64_t user, const std::optional<pkulawSource>& source) {
  const std::string key = pkulawUserKey(user);
  pkulawDailyClaimRecord rec;
  VUSK_TRY(withState([&](FileState& st) -> Result<bool> {
    if (auto it = st.users.find(key); it != st.users.end()) rec = it->second;
    return false;
  }));
  return statusOf(rec, key, source);
}

Result<PkulawDailyClaimStatus> pkulawDailyClaimManager::status(
    int64_t user, const std::optional<pkulawSource>& source) {
  std::lock_guard lock(mu_);
  return statusLocked(user, source);
}

// Hands out a new revision that makes earlier ones stale for setEnabledForOperation and
// observeConsoleResultForOperation. The user's record is created if there is none.
Result<uint64_t> pkulawDailyClaimManager::beginConsoleOperation(int64_t user) {
  std::lock_guard lock(mu_);
  uint64_t revision = 0;
  VUSK_TRY(withState([&](FileState& st) -> Result<bool> {
    auto& rec = st.users[pkulawUserKey(user)];
    // Wraps to 1 and skips 0, because both consumers take revision 0 as "do not check".
    rec.OperationRevision = rec.OperationRevision == UINT64_MAX ? 1 : rec.OperationRevision + 1;
    revision = rec.OperationRevision;
    return true;
  }));
  return revision;
}

Result<PkulawDailyClaimStatus> pkulawDailyClaimManager::setEnabledForOperation(
    int64_t user, const std::optional<pkulawSource>& source, bool enabled, uint64_t revision) {
  std::lock_guard lock(mu_);
  const std::string key = pkulawUserKey(user);
  VUSK_TRY(withState([&](FileState& st) -> Result<bool> {
    pkulawDailyClaimRecord current;
    if (auto it = st.users.find(key); it != st.users.end()) current = it->second;
    // With revision 5 in hand and 6 on record, a newer operation has begun: nothing changes and
    // the caller gets the current status, not an error.
    if (revision != 0 && revision != current.OperationRevision) return false;
    pkulawDailyClaimRecord rec = current;
    if (enabled) {
      const std::string fp =
          !rec.PendingFingerprint.empty() ? rec.PendingFingerprint : rec.AccountFingerprint;
      // Failing here ends withState before its save, so the stored record keeps its old switch and
      // fingerprints.
      if (!validPkulawFingerprint(fp)) return Error::New("请先打开北大法宝内置控制台并完成登录");
      rec.Enabled = true;
      rec.AccountFingerprint = fp;
      rec.PendingFingerprint.clear();
      rec.LastResult = "已授权在每日首次登录后自动领取";
    } else {
      rec.Enabled = false;
      rec.LastResult = "每日自动领取已关闭";
    }
    rec.NeedsReconnect = false;
    rec.LastError.clear();
    st.users[key] = rec;
    return true;
  }));
  // Takes the file lock anew, so the answer may already include a change made by another process
  // after the save.
  return statusLocked(user, source);
}

Result<PkulawDailyClaimStatus> pkulawDailyClaimManager::observeConsoleResultForOperation(
    int64_t user, const std::optional<pkulawSource>& source, bool interactive, uint64_t revision,
    const pkulawConsoleResult& result) {
  std::lock_guard lock(mu_);
  const std::string key = pkulawUserKey(user);
  const auto t = now();
  VUSK_TRY(withState([&](FileState& st) -> Result<bool> {
    auto found = st.users.find(key);
    // A user without a record counts as revision 0, so a result carrying any other revision is
    // dropped and no record is created.
    const uint64_t current = found != st.users.end() ? found->second.OperationRevision : 0;
    if (revision != 0 && revision != current) return false;
    auto& rec = st.users[key];
    // Console runs reported here count as attempts too, so trigger holds back for retryAfter after
    // them.
    rec.LastAttemptAt = pkulawLocalTime(t);
    if (!result.AccountFingerprint.empty()) {
      if (!rec.AccountFingerprint.empty()) {
        if (result.AccountFingerprint == rec.AccountFingerprint) {
          rec.PendingFingerprint.clear();
        } else {
          // Another account was seen: it only becomes pending, and the claim is switched off until
          // the user turns it on again for that account.
          rec.PendingFingerprint = result.AccountFingerprint;
          rec.Enabled = false;
        }
        rec.NeedsReconnect = false;
      } else {
        // Nothing is authorised yet, so the account waits as pending; setEnabledForOperation is
        // the place that authorises it.
        rec.PendingFingerprint = result.AccountFingerprint;
      }
    }
    if (result.Success) {
      rec.LastSuccessAt = pkulawLocalTime(t);
      rec.LastClaimDate = localDate(t);
      rec.LastError.clear();
      rec.LastResult =
          result.AlreadyClaimed ? "北大法宝今日积分已领取" : "北大法宝每日积分领取成功";
    } else {
      rec.LastError = result.Message;
      rec.LastResult.clear();
      // Comes after the fingerprint step, which clears the flag, so a result with both a
      // fingerprint and NeedLogin still ends up asking for a reconnect.
      if (result.NeedLogin) rec.NeedsReconnect = true;
    }
    // Runs last and replaces whatever error was set above, even after a success, because the user
    // has to act on the pending account first.
    if (interactive && !rec.PendingFingerprint.empty() &&
        rec.PendingFingerprint != rec.AccountFingerprint) {
      rec.LastError = "已连接北大法宝账号，请重新开启开关以授权自动领取";
    }
    return true;
  }));
  return statusLocked(user, source);
}

void pkulawDailyClaimManager::trigger(const Context& ctx, int64_t user, PkulawSourceCheck check) {
  std::unique_lock lock(mu_);
  const std::string key = pkulawUserKey(user);
  pkulawDailyClaimRecord rec;
  // Nobody waits for an answer here, so a state that cannot be read just means no claim this time.
  if (!withState([&](FileState& st) -> Result<bool> {
         if (auto it = st.users.find(key); it != st.users.end()) rec = it->second;
         return false;
       }).ok()) {
    return;
  }
  const auto t = now();
  const std::string run_key = pkulawRunKey(key, rec.AccountFingerprint);
  // These checks only avoid a needless task. claimOnce repeats those on the record, since the
  // record can change during the delay, and the marker settles races between processes.
  if (!rec.Enabled || !validPkulawFingerprint(rec.AccountFingerprint) || rec.NeedsReconnect ||
      rec.LastClaimDate == localDate(t) || in_flight_.count(run_key) > 0 ||
      recentPkulawAttempt(rec.LastAttemptAt, t, retryAfter)) {
    return;
  }
  // Entered before the task exists and under the same lock as the check above, so a second trigger
  // sees it at once.
  in_flight_.insert(run_key);
  const std::string fingerprint = rec.AccountFingerprint;
  auto task = [this, ctx, user, run_key, fingerprint, check = std::move(check)] {
    // Clears the run key on every way out of the task. Without it an early return would leave the
    // account shown as running and block later triggers.
    struct Done {
      pkulawDailyClaimManager* m;
      std::string key;
      ~Done() {
        std::lock_guard lock(m->mu_);
        m->in_flight_.erase(key);
      }
    } done{this, run_key};
    if (ctx.WaitFor(startDelay)) return;
    auto source = check();
    if (!source.ok() || !source->has_value()) return;
    (void)claimOnce(ctx, user, fingerprint);
  };
  if (startTask) {
    // startTask may run the task on this very thread; the task locks mu_, which cannot be locked
    // twice. A thread of the manager's own simply waits until trigger returns.
    lock.unlock();
    startTask(std::move(task));
  } else {
    tasks_.emplace_back(std::move(task));
  }
}

Status pkulawDailyClaimManager::claimOnce(const Context& ctx, int64_t user,
                                          const std::string& fingerprint) {
  const std::string key = pkulawUserKey(user);
  const std::string run_key = pkulawRunKey(key, fingerprint);
  Marker marker;
  {
    std::lock_guard lock(mu_);
    // Takes the file lock by hand instead of through withState, because the marker has to be
    // created before the save and advanced after it, all under one lock.
    auto file = VUSK_TRY(StateFileLock::Acquire(state_path_));
    FileState st = VUSK_TRY(loadLocked());
    // For an unknown user this adds a default record to the local copy only; it is not enabled, so
    // the function returns before saving.
    pkulawDailyClaimRecord rec = st.users[key];
    const auto t = now();
    // The fingerprint must still be the one trigger saw: a switch to another account during the
    // delay ends this task.
    if (!rec.Enabled || rec.AccountFingerprint != fingerprint || rec.NeedsReconnect ||
        rec.LastClaimDate == localDate(t)) {
      return Ok();
    }
    marker = VUSK_TRY(acquireDailyMarker(run_key));
    if (!marker.acquired) return Ok();
    // Saved before the console runs, so a crash during the run still leaves an attempt for the
    // retry window to count from.
    rec.LastAttemptAt = pkulawLocalTime(t);
    rec.LastError.clear();
    st.users[key] = rec;
    // No request has been made yet, so the marker is taken back and a later attempt today stays
    // possible.
    if (auto s = saveLocked(st); !s.ok()) {
      (void)::unlink(marker.path.c_str());
      return s;
    }
    // From this step on recoverPreparedMarker no longer removes the marker. A crash during the
    // console run therefore blocks this account for the rest of the day instead of risking a
    // second request.
    if (auto s = markRequestStarted(marker.path); !s.ok()) {
      (void)::unlink(marker.path.c_str());
      return s;
    }
  }
  const pkulawConsoleResult outcome =
      pkulawOutcomeFromConsole(console_->Run(ctx, key, false, fingerprint));
  // A request that was sent but failed keeps its marker as well, since its effect is unknown. Only
  // a run that neither succeeded nor attempted anything frees the day.
  const bool retain = outcome.Success || outcome.Attempted;
  // Declared before the lock below, so it is destroyed after it: the marker disappears only once
  // the outcome has been recorded, and also when recording fails.
  struct RemoveMarker {
    std::string path;
    bool keep;
    ~RemoveMarker() {
      if (!keep) (void)::unlink(path.c_str());
    }
  } remove{marker.path, retain};
  std::lock_guard lock(mu_);
  return withState([&](FileState& st) -> Result<bool> {
    auto it = st.users.find(key);
    // The user may have switched off or changed accounts while the console ran; the outcome then
    // no longer belongs to this record and is dropped.
    if (it == st.users.end() || !it->second.Enabled || it->second.AccountFingerprint != fingerprint)
      return false;
    auto& rec = it->second;
    const auto t = now();
    if (outcome.Success) {
      rec.LastSuccessAt = pkulawLocalTime(t);
      rec.LastClaimDate = localDate(t);
      rec.LastError.clear();
      rec.NeedsReconnect = false;
      rec.LastResult =
          outcome.AlreadyClaimed ? "北大法宝今日积分已领取" : "北大法宝每日积分领取成功";
    } else if (outcome.AccountChanged) {
      // The account found becomes pending and the old fingerprint stays, which statusOf reports as
      // authorization_required.
      rec.Enabled = false;
      rec.PendingFingerprint = outcome.AccountFingerprint;
      rec.NeedsReconnect = false;
      rec.LastError = "检测到不同的北大法宝账号，请重新授权自动领取";
      rec.LastResult.clear();
    } else {
      rec.LastError = outcome.Message;
      rec.LastResult.clear();
      rec.NeedsReconnect = outcome.NeedLogin;
    }
    return true;
  });
}

// Creates the day's marker exclusively. acquired is false when somebody else holds the day, which
// is an answer and not an error.
Result<pkulawDailyClaimManager::Marker> pkulawDailyClaimManager::acquireDailyMarker(
    const std::string& run_key) {
  const std::string folder = FolderOf(state_path_) + "/" + kMarkerFolder;
  // A removed abandoned marker leads to another try, and another process may create its own in
  // between; three rounds bound that race.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::New(std::string("创建北大法宝领取幂等目录失败: ") + std::strerror(errno));
    }
    struct stat dst {};
    // lstat does not follow links, so a symbolic link in place of the folder is refused before its
    // mode is changed.
    if (::lstat(folder.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
      return Error::New("创建北大法宝领取幂等目录失败: not a folder");
    }
    if (::chmod(folder.c_str(), 0700) != 0) return OsFailure("chmod");
    const auto t = now();
    const std::string path = folder + "/" + run_key + "-" + localDate(t) + ".claim";
    // O_EXCL lets exactly one creator succeed for a given account and date; everyone else gets
    // EEXIST.
    fileutil::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno != EEXIST)
        return Error::New(std::string("创建北大法宝领取幂等标记失败: ") + std::strerror(errno));
      if (recoverPreparedMarker(path)) continue;
      return Marker{path, false};
    }
    auto fail = [&](const char* what) -> Error {
      // Kept first, because closing and unlinking can overwrite errno before the message is built.
      const int err = errno;
      { fileutil::UniqueFd closing(std::move(fd)); }
      (void)::unlink(path.c_str());
      return Error::New(fmt::format("{}: {}", what, std::strerror(err)));
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail("chmod");
    const std::string text =
        json::Value{{"phase", "prepared"}, {"createdAt", pkulawLocalTime(t)}}.dump() + "\n";
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return fail("write");
    // Forces the content to disk before the claim goes on, so the marker can still be read after a
    // crash.
    if (::fsync(fd.get()) != 0) return fail("fsync");
    // release() hands the descriptor over, so the UniqueFd does not close the same number again.
    if (::close(fd.release()) != 0) {
      (void)::unlink(path.c_str());
      return OsFailure("close");
    }
    pruneOldMarkers(folder);
    return Marker{path, true};
  }
  return Error::New("创建北大法宝领取幂等标记失败: marker keeps reappearing");
}

// Markers name their day; those more than a week old can no longer block anything.
void pkulawDailyClaimManager::pruneOldMarkers(const std::string& folder) {
  // On 2026-12-20 the cutoff is 2026-12-13: a marker of the 13th stays and one of the 12th goes.
  const std::string cutoff = localDate(now() - std::chrono::hours(24 * kMarkerKeepDays));
  std::error_code ec;
  // If the folder cannot be opened, the error code form yields an empty range and nothing is
  // pruned; the new marker stands either way.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    // Only names of exactly 49 characters in the marker form are considered, so other files in the
    // folder are left alone.
    const std::string name = entry.path().filename().string();
    // <32 hex>-YYYY-MM-DD.claim
    if (name.size() != 32 + 1 + 10 + 6 || name.compare(name.size() - 6, 6, ".claim") != 0 ||
        name[32] != '-')
      continue;
    const std::string date = name.substr(33, 10);
    if (date < cutoff) (void)::unlink(entry.path().c_str());
  }
}

Status pkulawDailyClaimManager::markRequestStarted(const std::string& marker) {
  const std::string text =
      json::Value{{"phase", "requesting"}, {"createdAt", pkulawLocalTime(now())}}.dump() + "\n";
  VUSK_TRY(fileutil::AtomicWriteFile(marker, text, 0600));
  if (::chmod(marker.c_str(), 0600) != 0) return OsFailure("chmod");
  return Ok();
}

// True only if the marker was deleted and the caller may try again. Every doubt leaves it in place
// and the day taken. That includes a file that does not parse, such as the empty one another
// process has just created and not yet filled.
bool pkulawDailyClaimManager::recoverPreparedMarker(const std::string& marker) {
  auto fd = openPkulawRegularFile(marker, kMaxMarkerBytes);
  if (!fd.ok()) return false;
  auto bytes = ReadCapped(fd->get(), kMaxMarkerBytes);
  if (!bytes.ok() || bytes->size() > kMaxMarkerBytes) return false;
  auto doc = json::Parse(*bytes);
  if (!doc.ok() || !doc->is_object()) return false;
  std::string phase, created;
  if (!GetString(*doc, "phase", phase) || !GetString(*doc, "createdAt", created) ||
      phase != "prepared")
    return false;
  auto at = ParseRFC3339(created);
  // A marker 30 s old is left alone and one 180 s old is removed. A creation time in the future
  // gives a negative age and also leaves it alone.
  if (!at.ok() || now() - *at < kAbandonedMarkerAge) return false;
  return ::unlink(marker.c_str()) == 0;
}

}  // namespace vusk::desktop

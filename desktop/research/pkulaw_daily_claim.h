// The daily points claim on the lawyer's own PKULaw account: per desktop user, whether it is on,
// which PKULaw account (by fingerprint) it is authorised for and what happened last, in one
// state file that every desktop process of the machine's user shares. After a sign-in it runs
// the hidden console once per account and local day; the lawyer's visible console runs are
// recorded here too.
//
// Invariants: the in-process mutex is taken before the state file's lock and released after it;
// neither is held while a console runs. A daily marker created exclusively on disk makes each
// day's claim request at most once, across processes and crashes; markers older than 7 days
// are removed when a new one is written.
//
//   auto m = newPkulawDailyClaimManager(supportDir);
//   auto status = VUSK_TRY(m->status(userID, source));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/research/pkulaw_console.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

struct pkulawSource {
  std::string SourceName;
};

struct pkulawDailyClaimRecord {
  bool Enabled = false;
  std::string AccountFingerprint;
  std::string PendingFingerprint;
  std::string LastAttemptAt;
  std::string LastSuccessAt;
  std::string LastClaimDate;
  std::string LastError;
  std::string LastResult;
  bool NeedsReconnect = false;
  uint64_t OperationRevision = 0;
};

struct PkulawDailyClaimStatus {
  bool Configured = false;
  bool Enabled = false;
  bool NeedsReconnect = false;
  bool NeedsAuthorize = false;
  bool Running = false;
  std::string State;
  std::string SourceName;
  std::string LastAttemptAt;
  std::string LastSuccessAt;
  std::string LastClaimDate;
  std::string LastError;
  std::string LastResult;
};
json::Value pkulawDailyClaimStatusJSON(const PkulawDailyClaimStatus& s);

std::string pkulawUserKey(int64_t user_id);
std::string pkulawRunKey(const std::string& user_key, const std::string& fingerprint);
// RFC 3339, whole seconds, the local zone's offset; and the local calendar date.
std::string pkulawLocalTime(std::chrono::system_clock::time_point t);
std::string localDate(std::chrono::system_clock::time_point t);
bool recentPkulawAttempt(const std::string& last_attempt, std::chrono::system_clock::time_point now,
                         std::chrono::system_clock::duration window);

using PkulawSourceCheck = std::function<Result<std::optional<pkulawSource>>()>;

class pkulawDailyClaimManager {
 public:
  pkulawDailyClaimManager(std::string state_path, std::shared_ptr<pkulawConsoleRunner> console);
  // Joins the background claims (their contexts end with the application's).
  ~pkulawDailyClaimManager();

  Result<PkulawDailyClaimStatus> status(int64_t user, const std::optional<pkulawSource>& source);
  Result<uint64_t> beginConsoleOperation(int64_t user);
  Result<PkulawDailyClaimStatus> setEnabledForOperation(int64_t user,
                                                        const std::optional<pkulawSource>& source,
                                                        bool enabled, uint64_t revision);
  Result<PkulawDailyClaimStatus> observeConsoleResultForOperation(
      int64_t user, const std::optional<pkulawSource>& source, bool interactive, uint64_t revision,
      const pkulawConsoleResult& result);
  void trigger(const Context& ctx, int64_t user, PkulawSourceCheck check);

  pkulawConsoleRunner& console() { return *console_; }
  const std::string& statePath() const { return state_path_; }

  // Replaceable for tests.
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::milliseconds startDelay{4000};
  std::chrono::milliseconds retryAfter{15 * 60 * 1000};
  // Where the background claims run; unset: threads of the manager, joined when it goes. The
  // application hands its own background jobs, joined before its members go.
  std::function<void(std::function<void()>)> startTask;

  // Waits for the background claims started so far (tests).
  void waitForBackgroundClaims();

 private:
  struct FileState {
    int version = 3;
    std::map<std::string, pkulawDailyClaimRecord> users;
  };
  Result<FileState> loadLocked();
  Status saveLocked(const FileState& state);
  void quarantineCorruptState();
  // Runs `fn` on the loaded state under the mutex (held by the caller) and the file lock;
  // saves when it says so.
  Status withState(const std::function<Result<bool>(FileState&)>& fn);
  PkulawDailyClaimStatus statusOf(const pkulawDailyClaimRecord& rec, const std::string& user_key,
                                  const std::optional<pkulawSource>& source);
  Result<PkulawDailyClaimStatus> statusLocked(int64_t user,
                                              const std::optional<pkulawSource>& source);
  Status claimOnce(const Context& ctx, int64_t user, const std::string& fingerprint);
  struct Marker {
    std::string path;
    bool acquired = false;
  };
  Result<Marker> acquireDailyMarker(const std::string& run_key);
  Status markRequestStarted(const std::string& marker);
  bool recoverPreparedMarker(const std::string& marker);
  void pruneOldMarkers(const std::string& folder);

  std::string state_path_;
  std::shared_ptr<pkulawConsoleRunner> console_;
  std::mutex mu_;                    // serialises the operations; guards in_flight_ and tasks_
  std::set<std::string> in_flight_;  // run keys of background claims in this process
  std::vector<std::jthread> tasks_;
};

// The state file `pkulaw-daily-claim.json` in the support folder, with the process runner.
std::shared_ptr<pkulawDailyClaimManager> newPkulawDailyClaimManager(const std::string& support_dir);

// The reduced outcome the manager records.
pkulawConsoleResult pkulawOutcomeFromConsole(const pkulawConsoleResult& r);

}  // namespace vusk::desktop

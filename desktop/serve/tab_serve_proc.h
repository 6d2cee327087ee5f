// The `vusk serve` child of each workspace tab, in which the tab's turns run: found at a fixed
// place, started on demand on a free loopback port with a fresh token, handed the tab's session
// file and profile, watched by an event bridge, and stopped so that it can save first (SIGTERM,
// then SIGKILL after a grace time).
//
// The token travels only in the child's own environment (VUSK_SERVE_TOKEN), never on its
// command line; the child's standard output (where it prints the token) is drained and dropped.
//
// Locks: runtimeMu (read-held by every use of a child, write-held by stops and by a whole
// configuration reload), then procsMu (lookups and inserts only), then the registry's mu. No
// lock of this file is held across a wait, except runtimeMu, which is what makes a reload
// exclusive.
//
//   TabServe serve(tabs, account, {});
//   auto reply = VUSK_TRY(serve.post(tab_id, "/submit", {{"input", text}, {"protectLocalFiles", false}}));
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/serve/loopback_http.h"
#include "desktop/serve/redacted_case_registers.h"
#include "desktop/serve/running_answer.h"
#include "desktop/tabs/tab_registry.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "desktop/serve/child_stderr.h"
#include "internal/proc/command.h"

namespace vusk::desktop {

inline constexpr std::chrono::seconds kTabServeReadyWait{15};
inline constexpr std::chrono::milliseconds kTabServeReadyPause{300};
inline constexpr std::chrono::seconds kTabServeStopGrace{10};
inline constexpr std::chrono::seconds kTabServeKillWait{5};

inline constexpr std::string_view kSessionResumeUnconfirmed = "session resume could not be confirmed";
inline constexpr std::string_view kSessionRuntimeUnavailable = "session runtime is unavailable";
inline constexpr std::string_view kReloadUnavailable = "live session configuration update is unavailable";
inline constexpr std::string_view kReloadUnconfirmed = "live session configuration update could not be confirmed";
// The end of a turn whose child ended by itself (a crash, an out-of-memory kill).
inline constexpr std::string_view kChildExitedUnexpectedly = "会话进程意外退出";
// A redacted case's turn is not sent while its conversation could not take the case's guard.
inline constexpr std::string_view kCaseGuardUnavailable = "本案已开启程序化脱敏，但会话尚未切换到脱敏保护，本条消息未发送，请稍后重试";
// A turn is not sent while its conversation could not take every redacted case's register.
inline constexpr std::string_view kRedactedCasesUnavailable =
    "有案件已开启程序化脱敏，但会话尚未取得这些案件的脱敏保护，本条消息未发送，请稍后重试";
// How often the redacted cases are looked at again, beside the changes the program makes itself.
inline constexpr std::chrono::seconds kRedactedCasesPoll{2};
// How long a child may take to take them: a child that hangs keeps no stop waiting longer.
inline constexpr std::chrono::seconds kRedactedCasesHandTimeout{10};
// A tab whose conversation could not be built; the build's own error follows (the page words
// it: a configuration file that does not parse names its line).
inline constexpr std::string_view kTabCouldNotStart = "tab could not start: ";
// No terminal program to run the tab's child, or one that is not safe to run; why follows.
inline constexpr std::string_view kRuntimeMissing = "session runtime missing: ";
// A child that ended before it served; its own last line follows (the page words it).
inline constexpr std::string_view kChildEndedAtStart = "tab child ended at start: ";
// A child that did not answer a submit in time: it is stopped, and the next submit starts a new one.
// A message the conversation's child answered without taking it: said without its status.
inline constexpr std::string_view kMessageNotTaken = "会话程序没有接受这条消息，消息未发送，请重试";
inline constexpr std::string_view kChildNotAnswering = "会话进程没有响应，已将其停止；再次发送时会重新启动";

// ---- the terminal program ----
// A regular file (no link, device or pipe) with an execute bit, owned by root or us and writable
// by no one else, made absolute; else "bundled vusk runtime is unavailable".
Result<std::string> verifiedVuskBinaryFile(const std::string& path);
// VUSK_BINARY when set (it must pass the check above), else <executable folder>/vusk-runtime/vusk.
// Never the working folder or its parents: the agent writes there.
Result<std::string> resolveVuskBinaryPath();
// The address in the line a `vusk serve` child prints once it listens, "  share:
// http://127.0.0.1:<port>/?token=<token>", when the line ends with `token`; nullopt for any other
// line.
std::optional<std::string> sharedAddressOf(std::string_view line, std::string_view token);
// 32 lower-case hex digits of 16 fresh random bytes.
Result<std::string> randomHexToken();

// The one owned project of the signed-in account whose topics list `topic` (a topic belongs to at
// most one project of an account): its checked access, none when no project lists it. Two
// projects, or a failed check, give "本机案件当前不可用".
Result<std::optional<ownedProjectAccess>> uniqueOwnedProjectTopicAccess(const AuthSession& session,
                                                                         std::string_view topic);

// The tab's stored mode and goal settings, sent to a child after its initial profile.
struct TabRunSettings {
  std::string mode = "normal";
  std::string toolApprovalMode = "ask";
  std::string goal;
};

struct TabServeProc {
  std::unique_ptr<proc::Command> cmd;
  std::string addr;
  std::string token;
  std::atomic<bool> exited{false};
  std::atomic<bool> stopping{false};  // we ended it: its exit is no surprise
  std::mutex mu;  // guards listening and the wait on cv (its exit, its address)
  std::condition_variable cv;
  std::string listening;  // the address the child printed once it listened
  std::thread waiter;
  std::thread drain;
  std::unique_ptr<ChildStderr> errors;  // its standard error, and the last line it wrote
  std::thread bridge;
  std::atomic<bool> bridgeCancelled{false};
  std::shared_ptr<LoopbackLineStream> stream;  // under streamMu
  std::mutex streamMu;
  // The case's privacy key its profile was built on (caseOutboundTermsKey); a submit after it
  // changed first gives the child the case's current guard.
  std::mutex guardMu;
  std::string guardKey;  // under guardMu
  // The redacted cases it holds (RedactedCasesSnapshot key and seq); under guardMu. casesMu is
  // held across a hand-over, so an older snapshot never lands after a newer one.
  std::string casesKey;
  uint64_t casesSeq = 0;
  std::mutex casesMu;

  // True once the process has exited, waiting at most `wait`.
  bool waitExited(std::chrono::milliseconds wait);
  // The address the child listens on once it has printed it; nullopt when it exited first or
  // `wait` passed.
  std::optional<std::string> waitListening(std::chrono::milliseconds wait);
  void cancelBridge();
  // Joins the tasks; the process has ended or was killed.
  void join();
  ~TabServeProc();
};
using TabServeProcPtr = std::shared_ptr<TabServeProc>;

struct TabServeEndpoint {
  std::string addr;
  std::string token;
};

class TabServe;

// One configuration reload across every running child: prepared on all, then committed on all;
// a failed commit restarts every child on its tab's recorded profile. Holds runtimeMu for
// writing from prepare until commit or abort.
class TabServeReload {
 public:
  ~TabServeReload() { Abort(); }
  Status Commit();
  void Abort();
  size_t targets() const { return targets_.size(); }

 private:
  friend class TabServe;
  struct Target {
    std::string tabID;
    TabServeProcPtr proc;
  };
  Status post(const Target& t, const std::string& path, const json::Value& body);
  void abortFrom(size_t from);
  void finish();

  TabServe* serve_ = nullptr;
  std::string id_;
  std::vector<Target> targets_;
  size_t prepared_ = 0;
  bool closed_ = false;
  std::unique_lock<std::shared_mutex> lock_;
};

class TabServe {
 public:
  struct Options {
    // The speech engine's variables for the child (VUSK_ASR_ENDPOINT, VUSK_ASR_REQUEST_TOKEN).
    std::function<config::StringMap()> asrChildEnvironment;
    std::function<void()> ensureAsrEngineRunning;
    // Replaces the reload's poster (tests); `path` is the route.
    std::function<Status(const std::string& addr, const std::string& token, const std::string& path,
                         const std::string& body)>
        reloadPost;
    std::chrono::milliseconds stopGrace = kTabServeStopGrace;
    std::chrono::milliseconds redactedCasesPoll = kRedactedCasesPoll;
    std::string pageOrigin = "http://vusk.localhost";
  };
  TabServe(TabRegistry& tabs, Account& account, Options options);
  ~TabServe();

  // ---- children ----
  Result<TabServeEndpoint> ensure(const std::string& tab_id);
  void stop(const std::string& tab_id);
  // The child of a tab that left the registry: asked to save at once, then given its grace and
  // killed in the background; returns without waiting. A child later started on the same
  // session file waits for this one's end.
  void retire(const TabPtr& tab);
  // Waits for a retired child that still holds `session_path` (its grace and the kill at most).
  void awaitRetired(const std::string& session_path);
  void stopAll();
  // The running child's process id, none without one.
  std::optional<pid_t> pidOf(const std::string& tab_id) const;
  bool hasRunning(const std::string& tab_id) const;

  // ---- client (starts the child when needed) ----
  Result<LoopbackReply> post(const std::string& tab_id, const std::string& path, const json::Value& body);
  Result<LoopbackReply> get(const std::string& tab_id, const std::string& path);
  // Only to a child that runs now; none when there is none.
  std::optional<Result<LoopbackReply>> postIfRunning(const std::string& tab_id, const std::string& path,
                                                     const json::Value& body);
  // The child's turn, prompt or background jobs (GET /status); none when no child runs.
  std::optional<Result<bool>> childBusy(const std::string& tab_id);

  // ---- reload ----
  // Every running child but those of `skip` prepares the reload.
  Result<std::unique_ptr<TabServeReload>> prepareReload(const std::set<std::string>& skip = {});
  // The tab's child was busy when the saved settings changed: it ends as its turn ends (its
  // sandbox and every process in it with it), or at the next submit that finds it idle; the
  // next child starts on the saved settings.
  void markStale(const std::string& tab_id);
  // The prepare body of a tab, without `id`.
  json::Value reloadRequestForTab(const std::string& tab_id) const;

  // ---- the redacted cases ----
  // Every running child and this process take the redacted cases as they are now; a child that
  // could not is given them again before its next turn.
  void refreshRedactedCases();

  // ---- the page's proxy ----
  Status startProxy();
  bool proxyRunning() const { return proxy_.running(); }
  Result<std::string> proxyURL() const;
  void setActiveAddr(const std::string& addr);
  std::string activeAddr() const;

  // ---- session authority ----
  bool authorizedTabSessionPath(const WorkspaceTab& tab, const std::string& path) const;
  // A resume may continue the in-process controller's file: no child holds the tab, the file is
  // the tab's recorded session and the tab's account may use it. (A read of the controller's
  // history is checked apart, by embeddedHistorySourceCurrent.)
  bool embeddedSessionResumable(const WorkspaceTab& tab) const;
  // Asks the tab's child (started when needed) for the session file it will write, checks it
  // lies in the session folder of the child's working folder and belongs to the tab, and
  // records it as the tab's serve session path. Every failure is "AUTHORITY_STALE"; the tab
  // changes only once all checks passed.
  Result<std::string> prepareTabServeSessionPath(const std::string& tab_id);
  Result<std::string> resumePathForTab(const TabPtr& tab) const;
  // The folder whose session directory holds `resume`; for none, the case folder of a case tab
  // and home for a global one.
  std::optional<std::string> workingDirectoryForResume(const WorkspaceTab& tab, const std::string& resume) const;
  // Records a session file the child reported as the tab's, with the tab's topic in its metadata.
  void rememberServeSessionPath(const std::string& tab_id, const std::string& path);

  // ---- the answer streaming now, for a page loaded again mid-answer ----
  // `tab_id` is the registry's own id of the tab.
  RunningAnswer runningAnswer(const std::string& tab_id) const { return answers_.Snapshot(tab_id); }

 private:
  friend class TabServeReload;
  Result<TabServeEndpoint> ensureUnlocked(const std::string& tab_id);
  Result<TabServeProcPtr> startChild(const TabPtr& tab, const std::string& resume);
  // Drops the tab's serve session path when no file of that name exists.
  void forgetUnwrittenServeSession(const TabPtr& tab);
  TabServeProcPtr takeProc(const std::string& tab_id);
  void stopUnlocked(const std::string& tab_id);
  // A stopped child's turn is over, whatever its last event said.
  void markTurnEnded(const std::string& tab_id);
  // Cancel the bridge, SIGTERM, wait for the grace time, then SIGKILL.
  void stopProc(const TabServeProcPtr& p);
  void askToEnd(const TabServeProcPtr& p);
  // Until `until` for the child's own end, then SIGKILL; either way what it started is killed.
  void awaitEnd(const TabServeProcPtr& p, std::chrono::steady_clock::time_point until);
  void reapRetiredLocked();
  void joinRetired();
  void killProc(const TabServeProcPtr& p);
  void startBridge(const std::string& tab_id, const TabServeProcPtr& p);
  void runBridge(const std::string& tab_id, TabServeProc* p);
  void noteChildTurn(const TabPtr& tab, const json::Value& wire, std::optional<std::string>& last_status);
  // Run by a child's waiter once it exited without being stopped.
  void childExited(const std::string& tab_id);
  Status postReload(const std::string& addr, const std::string& token, const std::string& path,
                    const json::Value& body);
  Status applyInitialProfile(const std::string& tab_id, TabServeProc& p);
  // The prepare and commit of the tab's profile on its child, which then holds `key`.
  Status applyProfile(const std::string& tab_id, TabServeProc& p, const std::string& key);
  // Before a submit of a case tab: the child holds the case's guard as it is now, or the submit
  // is refused.
  Status ensureCaseGuardCurrent(const std::string& tab_id, TabServeProc& p);
  // The privacy key of the tab's case now; "" for a tab that is no case's.
  Result<std::string> caseGuardKey(const std::string& tab_id) const;
  // The child holds every other redacted case as the snapshot has them.
  Status handRedactedCases(const std::string& tab_id, TabServeProc& p, const RedactedCasesSnapshot& now);
  // Before a submit: the child holds the redacted cases as they are now, or the submit is refused.
  Status ensureRedactedCasesCurrent(const std::string& tab_id, TabServeProc& p);
  void watchRedactedCases(std::stop_token stop);
  TabServeProcPtr runningProc(const std::string& tab_id) const;
  // Stops the tab's child when it is stale and idle; the caller starts the next one.
  void replaceStaleChild(const std::string& tab_id);
  // At a stale child's turn_done: the child is retired, so nothing of its sandbox outlives the
  // turn that ran in it.
  void retireIfStale(const TabPtr& tab);
  std::shared_ptr<std::mutex> startLock(const std::string& tab_id);

  TabRegistry& tabs_;
  Account& account_;
  Options options_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  mutable std::shared_mutex runtimeMu_;
  mutable std::mutex procsMu_;  // guards procs_, starting_ and stale_
  std::map<std::string, TabServeProcPtr> procs_;
  std::set<std::string> stale_;
  std::map<std::string, std::shared_ptr<std::mutex>> starting_;
  // Children of closed tabs that are still ending, each with its session file.
  struct Retiring {
    TabServeProcPtr proc;
    std::string sessionPath;
    std::thread task;
    std::atomic<bool> done{false};
  };
  std::mutex retiringMu_;  // guards retiring_ and the wait on retiredCv_ (a task's end)
  std::condition_variable retiredCv_;
  std::vector<std::shared_ptr<Retiring>> retiring_;
  mutable std::mutex activeMu_;  // guards activeAddr_
  std::string activeAddr_;
  ServeProxy proxy_;
  RunningAnswers answers_;
  mutable RedactedCaseRegisters registers_;
  std::mutex watchMu_;  // the watcher's wait
  std::condition_variable_any watchCv_;
  std::jthread watcher_;  // last: stopped first
};

}  // namespace vusk::desktop

#include "desktop/serve/tab_serve_proc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/cases/case_ai_context.h"
#include "desktop/cases/case_redaction_settings.h"
#include "desktop/materials/case_redaction_outbound.h"
#include "desktop/sessions/sessions.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/boot/token_mode.h"
#include "internal/config/child_env.h"
#include "internal/config/paths.h"
#include "internal/fileutil/oserror.h"
#include "internal/proc/proc.h"
#include "internal/sessionfile/branch_meta.h"

namespace vusk::desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBundleUnavailable = "bundled vusk runtime is unavailable";
// How long an ended child's last words may take to arrive after its end.
constexpr std::chrono::seconds kChildLastWordsWait{2};

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool SessionFileExists(const std::string& path) {
  if (Trimmed(path).empty()) return false;
  std::error_code ec;
  auto st = fs::status(Trimmed(path), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool SamePath(const std::string& a, const std::string& b) {
  if (Trimmed(a).empty() || Trimmed(b).empty()) return false;
  std::error_code ec;
  const fs::path x = fs::weakly_canonical(Trimmed(a), ec);
  const fs::path y = fs::weakly_canonical(Trimmed(b), ec);
  return x.lexically_normal() == y.lexically_normal();
}

}  // namespace

// ---- the terminal program ----

Result<std::string> verifiedVuskBinaryFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fileutil::OsError("lstat", path, errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return Error::New(std::string(kBundleUnavailable));
  // A program another local user could have replaced is not run either.
  if ((st.st_mode & 022) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    return Error::New(std::string(kBundleUnavailable));
  }
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Error::New(std::string(kBundleUnavailable));
  return abs.lexically_normal().string();
}

Result<std::string> resolveVuskBinaryPath() {
  if (const char* env = std::getenv("VUSK_BINARY"); env != nullptr && *env != '\0') {
    auto checked = verifiedVuskBinaryFile(env);
    if (checked.ok()) return checked;
    log::Warn("desktop", "vusk: VUSK_BINARY set but not usable, falling back", {{"path", env}});
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return Error::New("vusk binary not found");
  const fs::path bundled = exe.parent_path() / "vusk-runtime" / "vusk";
  if (fs::symlink_status(bundled, ec).type() == fs::file_type::not_found) return Error::New("vusk binary not found");
  return verifiedVuskBinaryFile(bundled.string());
}

std::optional<std::string> sharedAddressOf(std::string_view line, std::string_view token) {
  constexpr std::string_view kHead = "  share: http://";
  const std::string tail = "/?token=" + std::string(token);
  if (token.empty() || !line.starts_with(kHead) || !line.ends_with(tail)) return std::nullopt;
  // Only the loopback address the child was told to listen on, with a port of its own.
  constexpr std::string_view kHost = "127.0.0.1:";
  const std::string_view addr = line.substr(kHead.size(), line.size() - kHead.size() - tail.size());
  const std::string_view port = addr.starts_with(kHost) ? addr.substr(kHost.size()) : std::string_view();
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      port == "0") {
    return std::nullopt;
  }
  return std::string(addr);
}

Result<std::string> randomHexToken() { return RandomHex(16); }

Result<std::optional<ownedProjectAccess>> uniqueOwnedProjectTopicAccess(const AuthSession& session,
                                                                         std::string_view topic) {
  const Error unavailable = Error::New(std::string(kLocalCaseUnavailable));
  auto view = ownedProjectRegistrySnapshot(session);
  if (!view.ok()) return unavailable;
  const desktopProject* found = nullptr;
  for (const desktopProject& p : view->registry.projects) {
    if (p.hidden || p.ownerAccountKey != view->key || !containsDesktopString(p.topics, Trimmed(topic))) continue;
    if (found != nullptr) return unavailable;
    found = &p;
  }
  if (found == nullptr) return std::optional<ownedProjectAccess>();
  auto access = requireOwnedProject(session, found->root);
  if (!access.ok() || access->AccountKey != view->key) return unavailable;
  return std::optional<ownedProjectAccess>(*access);
}

// ---- one child ----

bool TabServeProc::waitExited(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, wait, [this] { return exited.load(); });
}

std::optional<std::string> TabServeProc::waitListening(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, wait, [this] { return exited.load() || !listening.empty(); });
  if (listening.empty()) return std::nullopt;
  return listening;
}

void TabServeProc::cancelBridge() {
  bridgeCancelled = true;
  std::lock_guard lock(streamMu);
  if (stream) stream->stop();
}

void TabServeProc::join() {
  if (bridge.joinable() && bridge.get_id() != std::this_thread::get_id()) bridge.join();
  if (waiter.joinable()) waiter.join();
  if (drain.joinable()) drain.join();
  if (errors) errors->stop();
}

TabServeProc::~TabServeProc() {
  stopping = true;
  cancelBridge();
  if (!exited) proc::KillTree(cmd.get());
  join();
}

// ---- registry ----

TabServe::TabServe(TabRegistry& tabs, Account& account, Options options)
    : tabs_(tabs), account_(account), options_(std::move(options)), proxy_([this] { return activeAddr(); }, options_.pageOrigin) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  watcher_ = std::jthread([this](std::stop_token stop) { watchRedactedCases(stop); });
}

TabServe::~TabServe() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  outbound::InstallRedactedCases(nullptr);
  cancel_();
  proxy_.stop();
  stopAll();
}

TabServeProcPtr TabServe::runningProc(const std::string& tab_id) const {
  std::lock_guard lock(procsMu_);
  auto it = procs_.find(tab_id);
  if (it == procs_.end() || it->second->exited) return nullptr;
  return it->second;
}

bool TabServe::hasRunning(const std::string& tab_id) const { return runningProc(Trimmed(tab_id)) != nullptr; }

std::optional<pid_t> TabServe::pidOf(const std::string& tab_id) const {
  auto p = runningProc(Trimmed(tab_id));
  if (!p) return std::nullopt;
  return p->cmd->CommandPid();
}

std::shared_ptr<std::mutex> TabServe::startLock(const std::string& tab_id) {
  std::lock_guard lock(procsMu_);
  auto& m = starting_[tab_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Result<TabServeEndpoint> TabServe::ensure(const std::string& tab_id) {
  std::shared_lock lock(runtimeMu_);
  return ensureUnlocked(tab_id);
}

Result<TabServeEndpoint> TabServe::ensureUnlocked(const std::string& raw_id) {
  const std::string id = Trimmed(raw_id);
  if (id.empty()) return Error::New("empty tabID");
  TabPtr tab = tabs_.tabByID(id);
  if (!tab) return Error::New(std::string(kSessionRuntimeUnavailable));
  {
    std::shared_lock lock(tabs_.mu);
    if (!Trimmed(tab->StartupErr).empty()) return Error::New(std::string(kTabCouldNotStart) + tab->StartupErr);
  }
  // One start per tab at a time: a second caller waits and takes the first one's child.
  auto starting = startLock(id);
  std::lock_guard start(*starting);
  TabServeProcPtr gone;
  {
    std::lock_guard lock(procsMu_);
    auto it = procs_.find(id);
    if (it != procs_.end()) {
      if (!it->second->exited) return TabServeEndpoint{it->second->addr, it->second->token};
      gone = std::move(it->second);
      procs_.erase(it);
    }
    stale_.erase(id);
  }
  if (gone) {
    gone->cancelBridge();
    gone->join();
    markTurnEnded(id);
  }
  if (options_.ensureAsrEngineRunning) options_.ensureAsrEngineRunning();
  // A tab opened a moment ago (a case's main conversation, say) may still be building its
  // in-process controller for its session: the child takes that file over only once it is built.
  if (!tabs_.waitForTabBuild(tab, kTabServeReadyWait)) return Error::New(std::string(kSessionRuntimeUnavailable));
  forgetUnwrittenServeSession(tab);
  const std::string resume = VUSK_TRY(resumePathForTab(tab));
  awaitRetired(resume);  // the child of a tab closed a moment ago may still be saving it
  TabServeProcPtr p = VUSK_TRY(startChild(tab, resume));
  {
    std::lock_guard lock(procsMu_);
    procs_[id] = p;
  }
  if (!resume.empty()) rememberServeSessionPath(id, resume);
  startBridge(id, p);
  log::Info("desktop", "vusk: started per-tab serve", {{"tab", id}, {"addr", p->addr}});
  return TabServeEndpoint{p->addr, p->token};
}

Result<TabServeProcPtr> TabServe::startChild(const TabPtr& tab, const std::string& resume) {
  auto binary = resolveVuskBinaryPath();
  if (!binary.ok()) {
    log::Warn("desktop", "vusk: serve binary", {{"err", binary.error().Text()}});
    return Error::New(std::string(kRuntimeMissing) + binary.error().Text());
  }
  auto p = std::make_shared<TabServeProc>();
  p->token = VUSK_TRY(randomHexToken());
  auto dir = workingDirectoryForResume(*tab, resume);
  if (!dir) return Error::New(std::string(kSessionResumeUnconfirmed));

  config::StringMap explicit_env;
  if (options_.asrChildEnvironment) explicit_env = options_.asrChildEnvironment();
  explicit_env["VUSK_SERVE_TOKEN"] = p->token;
  // The child's history search stays in its own session folder: the account's.
  explicit_env[config::kSessionsOwnFolderOnlyEnv] = "1";
  // A redacted case's tool servers start away from its folder from the child's first build on.
  // Neither its tools nor its sandboxed commands reach another account's folders or the
  // program's own, only the ones it works in; its memory and knowledge base are its account's.
  std::string scope, root, account;
  {
    std::shared_lock lock(tabs_.mu);
    scope = Trimmed(tab->Scope), root = Trimmed(tab->WorkspaceRoot);
    account = tab->AccountKey;
  }
  putAccountPlacesEnv(tabs_.placesOf(account), &explicit_env);
  if (scope == "project") {
    auto terms = readCaseOutboundTerms(root);
    if (!terms.ok() || terms->redacted) explicit_env[config::kNeutralToolServersEnv] = "1";
  }
  if (const std::string gateway = account_.session.GatewayToken(); !gateway.empty()) {
    explicit_env["VUSK_GATEWAY_TOKEN"] = gateway;
  }
  // Its standard input is a pipe only we hold: when we end, even by kill -9, the child stops as
  // on SIGTERM and saves its turn instead of serving on with nobody to stop it. Under a keeper
  // with a grace: if it has not ended a few seconds after our death, it and everything it
  // started are killed.
  // The child takes a port the system picks as it binds: a port found free here beforehand may be
  // taken by anyone before the child binds it. It prints the address it got.
  p->cmd = std::make_unique<proc::Command>(*binary, std::vector<std::string>{"serve", "--addr", "127.0.0.1:0", "--cors",
                                                                             "--auth", "token", "--stop-when-stdin-closes"});
  p->cmd->env = config::ChildEnvironment(explicit_env);
  p->cmd->dir = *dir;
  p->cmd->stdin_mode = proc::Stdio::kPipe;
  p->cmd->stdout_mode = proc::Stdio::kPipe;
  p->cmd->stderr_mode = proc::Stdio::kPipe;
  proc::SetProcessGroupKill(p->cmd.get());
  proc::SetKeepDescendants(p->cmd.get());
  proc::SetGraceOnOwnerDeath(p->cmd.get());
  VUSK_TRY(p->cmd->Start());
  p->errors = std::make_unique<ChildStderr>(p->cmd->StderrFd());

  TabServeProc* raw = p.get();
  p->waiter = std::thread([this, raw, id = tab->ID] {
    (void)raw->cmd->Wait();
    {
      std::lock_guard lock(raw->mu);
      raw->exited = true;
    }
    raw->cv.notify_all();
    if (!raw->stopping) childExited(id);
  });
  // The child prints its share address with the token: the address is taken from it, the rest
  // dropped, none of it logged. A tool process still holding the pipe after the child ended must
  // not keep this task.
  p->drain = std::thread([raw, fd = p->cmd->StdoutFd()] {
    constexpr size_t kLineCap = 64 * 1024;
    char buf[4096];
    std::string line;
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      const int r = ::poll(&pfd, 1, 200);
      if (r > 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != '\n') {
            if (line.size() < kLineCap) line += buf[i];
            continue;
          }
          if (auto addr = sharedAddressOf(line, raw->token)) {
            {
              std::lock_guard lock(raw->mu);
              if (raw->listening.empty()) raw->listening = *addr;
            }
            raw->cv.notify_all();
          }
          line.clear();
        }
      } else if (r < 0 && errno != EINTR) {
        return;
      } else if (raw->exited) {
        return;
      }
    }
  });

  auto fail = [&](Error err) -> Result<TabServeProcPtr> {
    killProc(p);
    return err;
  };
  // A child that ended by itself before it served says why in its last line.
  auto notReady = [&](std::string what) -> Error {
    if (p->exited) {
      if (std::string why = p->errors->lastLine(kChildLastWordsWait); !why.empty()) {
        return Error::New(std::string(kChildEndedAtStart) + why);
      }
    }
    return Error::New(std::move(what));
  };
  // Ready once it answers an authenticated read. /context rather than /status, which asks the
  // provider for the balance on every call; the pause grows to 300 ms, so a quick child is seen
  // at once, and a child that dies ends the wait.
  const auto until = Clock::now() + kTabServeReadyWait;
  auto listening = p->waitListening(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  if (!listening) return fail(notReady("tab serve not ready: no address"));
  p->addr = *listening;
  bool ready = false;
  auto pause = std::chrono::milliseconds(20);
  while (Clock::now() < until && !p->exited) {
    auto r = loopbackRequest({.addr = p->addr, .token = p->token, .method = "GET", .path = "/context",
                              .timeout = kTabServeStatusTimeout});
    if (r.ok() && r->status == 200) {
      ready = true;
      break;
    }
    if (p->waitExited(pause)) break;
    pause = std::min(pause * 2, std::chrono::milliseconds(kTabServeReadyPause));
  }
  if (!ready) return fail(notReady("tab serve not ready: " + p->addr));

  // The in-process controller stops writing the file the child takes over.
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string original;
  bool suspended = false;
  if (!resume.empty()) {
    if (tabs_.tabByID(tab->ID) != tab) return fail(Error::New(std::string(kSessionResumeUnconfirmed)));
    {
      std::shared_lock lock(tabs_.mu);
      ctrl = tab->Ctrl;
    }
    if (ctrl) {
      original = Trimmed(ctrl->SessionPath());
      if (SamePath(original, resume)) {
        ctrl->SetSessionPath("");
        if (!ctrl->SuspendSessionPersistence().ok()) {
          ctrl->SetSessionPath(original);
          (void)ctrl->ActivateSessionPersistence();
          return fail(Error::New(std::string(kSessionResumeUnconfirmed)));
        }
        suspended = true;
      }
    }
  }
  auto rollback = [&](Error err) -> Result<TabServeProcPtr> {
    killProc(p);
    if (suspended) {
      ctrl->SetSessionPath(original);
      if (!ctrl->ActivateSessionPersistence().ok()) {
        ctrl->SetSessionPath("");
        return Error::New(std::string(kSessionResumeUnconfirmed));
      }
    }
    return err;
  };
  if (!resume.empty()) {
    auto r = loopbackRequest({.addr = p->addr, .token = p->token, .method = "POST", .path = "/resume",
                              .body = wireJSON({{"path", resume}})});
    if (!r.ok() || r->status < 200 || r->status > 299) return rollback(Error::New(std::string(kSessionResumeUnconfirmed)));
  }
  if (Status st = applyInitialProfile(tab->ID, *p); !st.ok()) return rollback(st.error());
  // Before its first turn, every other redacted case of the computer.
  if (Status st = handRedactedCases(tab->ID, *p, *registers_.refresh()); !st.ok()) return rollback(st.error());
  return p;
}

Status TabServe::applyProfile(const std::string& tab_id, TabServeProc& p, const std::string& key) {
  const std::string id = VUSK_TRY(randomHexToken());
  json::Value request = json::Value::object();
  request["id"] = id;
  const json::Value profile = reloadRequestForTab(tab_id);
  for (auto& [k, v] : profile.items()) request[k] = v;
  if (Status st = postReload(p.addr, p.token, "/reload-config/prepare", request); !st.ok()) {
    return Error::New("prepare tab profile: " + st.error().Text());
  }
  if (Status st = postReload(p.addr, p.token, "/reload-config/commit", {{"id", id}}); !st.ok()) {
    return Error::New("commit tab profile: " + st.error().Text());
  }
  std::lock_guard lock(p.guardMu);
  p.guardKey = key;
  return Ok();
}

Result<std::string> TabServe::caseGuardKey(const std::string& tab_id) const {
  std::string scope, root;
  {
    std::shared_lock lock(tabs_.mu);
    auto it = tabs_.tabs.find(tab_id);
    if (it == tabs_.tabs.end()) return std::string();
    scope = it->second->Scope, root = it->second->WorkspaceRoot;
  }
  // The other redacted cases' folders its shell is kept from, and its own case's guard.
  std::string key;
  const bool in_case = Trimmed(scope) == "project" && !Trimmed(root).empty();
  for (const std::string& dir : redactedFoldersFor(*registers_.refresh(), in_case ? root : "")) key += dir + "\n";
  if (!in_case) return key;
  return key + VUSK_TRY(caseOutboundTermsKey(root));
}

Status TabServe::ensureCaseGuardCurrent(const std::string& tab_id, TabServeProc& p) {
  // A case whose switch cannot be read is treated as redacted: the key never matches, so the
  // child gets the guard (with whatever words could be read) before the submit goes.
  auto key = caseGuardKey(tab_id);
  const std::string now = key.ok() ? *key : "unreadable";
  {
    std::lock_guard lock(p.guardMu);
    if (key.ok() && p.guardKey == now) return Ok();
  }
  if (Status st = applyProfile(tab_id, p, now); !st.ok()) {
    log::Warn("desktop", "case guard profile", {{"err", st.error().Text()}});
    return Error::New(std::string(kCaseGuardUnavailable));
  }
  return Ok();
}

Status TabServe::applyInitialProfile(const std::string& tab_id, TabServeProc& p) {
  auto key = caseGuardKey(tab_id);
  if (Status st = applyProfile(tab_id, p, key.ok() ? *key : "unreadable"); !st.ok()) {
    return Error::New("initial " + st.error().Text());
  }
  // The mode, the approval mode and the goal are not part of a profile: each has its route.
  TabRunSettings s;
  if (TabPtr tab = tabs_.tabByID(tab_id)) {
    std::shared_lock lock(tabs_.mu);
    s = {tab->mode, tab->toolApprovalMode, tab->goal};
  }
  const bool plan = s.mode == "plan" || s.mode == "plan-yolo";
  // The goal first: the child's goal route ends plan mode, which a stored plan mode then restores.
  const std::pair<std::string, json::Value> posts[] = {
      {"/goal", {{"goal", s.goal}}},
      {"/plan", {{"on", plan}}},
      {"/tool-approval-mode", {{"mode", normalizeToolApprovalMode(s.toolApprovalMode)}}},
  };
  for (const auto& [path, body] : posts) {
    if (path == "/goal" && Trimmed(s.goal).empty()) continue;
    auto r = loopbackRequest({.addr = p.addr, .token = p.token, .method = "POST", .path = path, .body = wireJSON(body)});
    if (!r.ok() || r->status < 200 || r->status > 299) return Error::New("apply tab mode: " + path);
  }
  return Ok();
}

// ---- client ----

Result<LoopbackReply> TabServe::post(const std::string& tab_id, const std::string& path, const json::Value& body) {
  if (path == "/submit") replaceStaleChild(Trimmed(tab_id));
  std::shared_lock lock(runtimeMu_);
  TabServeEndpoint e = VUSK_TRY(ensureUnlocked(tab_id));
  if (path == "/submit") {
    if (TabServeProcPtr p = runningProc(Trimmed(tab_id))) {
      VUSK_TRY(ensureCaseGuardCurrent(Trimmed(tab_id), *p));
      VUSK_TRY(ensureRedactedCasesCurrent(Trimmed(tab_id), *p));
    }
  }
  setActiveAddr(e.addr);
  return loopbackRequest({.addr = e.addr, .token = e.token, .method = "POST", .path = path, .body = wireJSON(body) + "\n"});
}

Result<LoopbackReply> TabServe::get(const std::string& tab_id, const std::string& path) {
  std::shared_lock lock(runtimeMu_);
  TabServeEndpoint e = VUSK_TRY(ensureUnlocked(tab_id));
  setActiveAddr(e.addr);
  return loopbackRequest({.addr = e.addr, .token = e.token, .method = "GET", .path = path, .cap = 32u << 20});
}

std::optional<Result<LoopbackReply>> TabServe::postIfRunning(const std::string& tab_id, const std::string& path,
                                                             const json::Value& body) {
  std::shared_lock lock(runtimeMu_);
  TabServeProcPtr p = runningProc(Trimmed(tab_id));
  if (!p) return std::nullopt;
  return loopbackRequest({.addr = p->addr, .token = p->token, .method = "POST", .path = path, .body = wireJSON(body) + "\n"});
}

namespace {

// Whether the child runs a turn, waits on a prompt or has background jobs (GET /status).
Result<bool> procBusy(const TabServeProc& p) {
  auto r = loopbackRequest({.addr = p.addr, .token = p.token, .method = "GET", .path = "/status"});
  if (!r.ok()) return Result<bool>(r.error());
  if (r->status != 200) return Result<bool>(Error::New("status: HTTP " + std::to_string(r->status)));
  auto v = json::Parse(r->body);
  if (!v.ok() || !v->is_object()) return Result<bool>(Error::New("status: not an object"));
  const bool running = v->value("running", false);
  const bool pending = v->value("pendingPrompt", false);
  const int64_t jobs = (*v)["backgroundJobs"].is_number_integer() ? (*v)["backgroundJobs"].get<int64_t>() : 0;
  return Result<bool>(running || pending || jobs > 0);
}

}  // namespace

std::optional<Result<bool>> TabServe::childBusy(const std::string& tab_id) {
  std::shared_lock lock(runtimeMu_);
  TabServeProcPtr p = runningProc(Trimmed(tab_id));
  if (!p) return std::nullopt;
  return procBusy(*p);
}

void TabServe::markStale(const std::string& tab_id) {
  std::lock_guard lock(procsMu_);
  stale_.insert(Trimmed(tab_id));
}

void TabServe::retireIfStale(const TabPtr& tab) {
  {
    std::lock_guard lock(procsMu_);
    if (!stale_.count(tab->ID)) return;
  }
  log::Info("desktop", "vusk: a stale tab child ends with its turn", {{"tab", tab->ID}});
  // Asked to end here, waited for elsewhere: this bridge is the child's, and ends with it.
  retire(tab);
}

void TabServe::replaceStaleChild(const std::string& tab_id) {
  {
    std::lock_guard lock(procsMu_);
    if (!stale_.count(tab_id)) return;
  }
  std::unique_lock lock(runtimeMu_);
  if (TabServeProcPtr p = runningProc(tab_id)) {
    auto busy = procBusy(*p);
    if (!busy.ok() || *busy) return;  // still working: the next submit looks again
  }
  stopUnlocked(tab_id);
}

// ---- proxy ----

Status TabServe::startProxy() { return proxy_.start(); }

Result<std::string> TabServe::proxyURL() const {
  const std::string addr = proxy_.addr();
  if (addr.empty()) return Error::New(std::string(kSessionRuntimeUnavailable));
  return "http://" + addr;
}

void TabServe::setActiveAddr(const std::string& addr) {
  std::lock_guard lock(activeMu_);
  activeAddr_ = Trimmed(addr);
}

std::string TabServe::activeAddr() const {
  std::lock_guard lock(activeMu_);
  return activeAddr_;
}

// ---- session authority ----

bool TabServe::authorizedTabSessionPath(const WorkspaceTab& tab, const std::string& path) const {
  if (Trimmed(path).empty()) return false;
  auto snap = account_.session.authenticatedAccountStorageSnapshot();
  if (!snap.ok() || snap->key.empty()) return false;
  WorkspaceTab t;
  {
    std::shared_lock lock(tabs_.mu);
    t.ID = tab.ID;
    t.Scope = tab.Scope;
    t.WorkspaceRoot = tab.WorkspaceRoot;
    t.AccountKey = tab.AccountKey;
    t.TopicID = Trimmed(tab.TopicID);
  }
  if (t.AccountKey != snap->key || !validDesktopTopicID(t.TopicID)) return false;
  auto meta = sessionfile::LoadBranchMeta(Trimmed(path));
  if (!meta.ok() || !meta->second || Trimmed(meta->first.TopicID) != t.TopicID) return false;
  const std::string scope = Trimmed(meta->first.Scope);
  if (t.Scope == "global") {
    if (scope != "global") return false;
    auto global = tabs_.globalWorkspaceFolder();
    if (!Trimmed(meta->first.WorkspaceRoot).empty() && (!global.ok() || !SamePath(meta->first.WorkspaceRoot, *global))) {
      return false;
    }
    auto owner = tabs_.requireGlobalTopicAccess(t.TopicID);
    if (!owner.ok() || *owner != snap->key) return false;
  } else if (t.Scope == "project") {
    if (scope != "project" || !SamePath(meta->first.WorkspaceRoot, t.WorkspaceRoot)) return false;
    auto access = uniqueOwnedProjectTopicAccess(account_.session, t.TopicID);
    if (!access.ok() || !*access || (*access)->AccountKey != snap->key || (*access)->AuthGeneration != snap->generation ||
        !SamePath((*access)->Root, t.WorkspaceRoot)) {
      return false;
    }
  } else {
    return false;
  }
  auto again = account_.session.authenticatedAccountStorageSnapshot();
  return again.ok() && again->key == snap->key && again->generation == snap->generation;
}

bool TabServe::embeddedSessionResumable(const WorkspaceTab& tab) const {
  std::string ctrl_path, recorded;
  {
    std::shared_lock lock(tabs_.mu);
    if (!tab.Ctrl || !Trimmed(tab.ServeSessionPath).empty()) return false;
    ctrl_path = Trimmed(tab.Ctrl->SessionPath());
    recorded = Trimmed(tab.SessionPath);
  }
  if (!SessionFileExists(ctrl_path) || !SamePath(ctrl_path, recorded)) return false;
  return authorizedTabSessionPath(tab, ctrl_path);
}

void TabServe::forgetUnwrittenServeSession(const TabPtr& tab) {
  std::string serve;
  {
    std::shared_lock lock(tabs_.mu);
    serve = Trimmed(tab->ServeSessionPath);
  }
  if (serve.empty()) return;
  // A child names its file as its first turn starts and writes it a moment later: one killed in
  // between leaves a name without a file. Only a name that is certainly absent is let go (an
  // unreadable folder is not absence); there is nothing to resume, and keeping it would refuse
  // every later start of the tab.
  std::error_code ec;
  if (fs::symlink_status(serve, ec).type() != fs::file_type::not_found) return;
  tabs_.invalidateSessionDisplayAuthoritiesForMutation();
  std::unique_lock lock(tabs_.mu);
  if (Trimmed(tab->ServeSessionPath) != serve) return;
  tab->ServeSessionPath.clear();
  ++tab->sessionDisplayGeneration;
  if (auto it = tabs_.tabs.find(tab->ID); it != tabs_.tabs.end() && it->second == tab) tabs_.saveTabsLocked();
  log::Info("desktop", "vusk: a stopped child's session was never written", {{"tab", tab->ID}});
}

Result<std::string> TabServe::resumePathForTab(const TabPtr& tab) const {
  if (!tab) return Error::New(std::string(kSessionRuntimeUnavailable));
  std::string serve, ctrl_path, recorded;
  {
    std::shared_lock lock(tabs_.mu);
    serve = Trimmed(tab->ServeSessionPath);
    ctrl_path = tab->Ctrl ? Trimmed(tab->Ctrl->SessionPath()) : "";
    recorded = Trimmed(tab->SessionPath);
  }
  if (!serve.empty()) {
    if (SessionFileExists(serve) && authorizedTabSessionPath(*tab, serve)) return serve;
    return Error::New(std::string(kSessionResumeUnconfirmed));
  }
  if (SessionFileExists(ctrl_path)) {
    if (embeddedSessionResumable(*tab)) return ctrl_path;
    return Error::New(std::string(kSessionResumeUnconfirmed));
  }
  // A known session is never silently replaced by a new one.
  if (SessionFileExists(recorded)) return Error::New(std::string(kSessionResumeUnconfirmed));
  return std::string();
}

Result<std::string> TabServe::prepareTabServeSessionPath(const std::string& tab_id) {
  const Error stale = Error::New("AUTHORITY_STALE");
  const TabPtr tab = tabs_.tabByID(tab_id);
  if (!tab) return stale;
  Result<LoopbackReply> reply = post(tab_id, "/prepare-session", json::Value::object());
  if (!reply.ok() || reply->status != 200) return stale;
  Result<json::Value> answer = json::ParsePeer(reply->body, 64 * 1024);
  if (!answer.ok() || !answer->is_object() || answer->size() != 1 || !answer->contains("path") ||
      !(*answer)["path"].is_string()) {
    return stale;
  }
  const std::string path = Trimmed((*answer)["path"].get<std::string>());
  const std::optional<std::string> folder = workingDirectoryForResume(*tab, "");
  if (path.empty() || !folder) return stale;
  // A child started without a session to resume writes in its folder's session folder.
  std::error_code ec;
  const fs::path dir = fs::canonical(desktopSessionDir(*folder), ec);
  if (ec) return stale;
  const fs::path file = fs::canonical(path, ec);
  if (ec) return stale;
  auto valid = validateSessionPath(dir.string(), file.string());
  if (!valid.ok() || !fs::is_regular_file(valid->path, ec)) return stale;
  if (tabs_.tabByID(tab_id) != tab) return stale;
  tabs_.rememberTabServeSessionPath(tab, valid->path);
  std::string recorded;
  {
    std::shared_lock lock(tabs_.mu);
    recorded = Trimmed(tab->ServeSessionPath);
  }
  if (tabs_.tabByID(tab_id) != tab || !SamePath(recorded, valid->path) ||
      !authorizedTabSessionPath(*tab, valid->path)) {
    return stale;
  }
  return valid->path;
}

std::optional<std::string> TabServe::workingDirectoryForResume(const WorkspaceTab& tab, const std::string& resume) const {
  if (Trimmed(resume).empty()) {
    // A case's conversation is kept with the case: the child starts in the case folder, whose
    // session folder the case's listings and its tree read.
    std::string scope, root;
    {
      std::shared_lock lock(tabs_.mu);
      scope = tab.Scope;
      root = Trimmed(tab.WorkspaceRoot);
    }
    if (scope == "project") {
      std::error_code ec;
      if (root.empty() || !fs::is_directory(root, ec)) return std::nullopt;
      return root;
    }
    // A global conversation works in its account's global workspace, whose session folder no
    // other account's conversations share.
    auto global = tabs_.globalWorkspaceFolder();
    if (!global.ok() || !SamePath(*global, root)) return std::nullopt;
    return *global;
  }
  std::vector<std::string> candidates;
  auto add = [&](const std::string& c) {
    if (!Trimmed(c).empty() && std::find(candidates.begin(), candidates.end(), Trimmed(c)) == candidates.end()) {
      candidates.push_back(Trimmed(c));
    }
  };
  {
    std::shared_lock lock(tabs_.mu);
    add(tab.WorkspaceRoot);
  }
  if (auto global = tabs_.globalWorkspaceFolder(); global.ok()) add(*global);
  for (const std::string& c : candidates) {
    if (validateSessionPath(desktopSessionDir(c), Trimmed(resume)).ok()) return c;
  }
  return std::nullopt;
}

void TabServe::rememberServeSessionPath(const std::string& tab_id, const std::string& path_in) {
  const std::string path = Trimmed(path_in);
  TabPtr tab = tabs_.tabByID(tab_id);
  if (!tab || path.empty()) return;
  WorkspaceTab copy;
  {
    std::shared_lock lock(tabs_.mu);
    copy.Scope = tab->Scope;
    copy.WorkspaceRoot = tab->WorkspaceRoot;
    copy.TopicID = tab->TopicID;
    copy.TopicTitle = tab->TopicTitle;
  }
  // The child's file belongs to the tab's topic: its metadata says so, which a later start
  // checks before it hands the file to a new child.
  // The child writes the same sidecar as its turn ends, often at this very moment.
  auto updated = sessionfile::UpdateBranchMeta(path, [&](sessionfile::BranchMeta& meta) {
    meta.Scope = copy.Scope;
    meta.WorkspaceRoot = copy.Scope == "project" ? copy.WorkspaceRoot : "";
    meta.TopicID = copy.TopicID;
    meta.TopicTitle = copy.TopicTitle;
  }, false);
  if (!updated.ok()) log::Warn("desktop", "serve session metadata", {{"err", updated.error().Text()}});
  std::unique_lock lock(tabs_.mu);
  auto it = tabs_.tabs.find(tab->ID);
  if (it == tabs_.tabs.end() || it->second != tab || Trimmed(tab->ServeSessionPath) == path) return;
  tab->ServeSessionPath = path;
  tabs_.saveTabsLocked();
}

// ---- reload ----

namespace {

// A redacted case's shell commands have no network unless she allowed it; a switch that cannot
// be read keeps them offline.
bool CaseShellOffline(const std::string& root) {
  auto pinned = openValidatedCaseMaterialRoot(root);
  if (!pinned.ok()) pinned = pinCaseMaterialRoot(root);
  if (!pinned.ok()) return true;
  auto read = readCaseRedactionSettingsPinnedWithPresence(*pinned);
  return !read.ok() || (read->settings.enabled && !read->settings.commandNetwork);
}

}  // namespace

json::Value TabServe::reloadRequestForTab(const std::string& tab_id) const {
  json::Value out = json::Value::object();
  std::string scope, root, topic;
  {
    std::shared_lock lock(tabs_.mu);
    auto it = tabs_.tabs.find(tab_id);
    if (it == tabs_.tabs.end()) return out;
    const WorkspaceTab& t = *it->second;
    if (!t.disabledMCP.empty()) out["disabledPlugins"] = t.disabledMCP;
    out["tokenMode"] = boot::NormalizeTokenMode(t.tokenMode);
    if (!t.WorkspaceRoot.empty()) out["workspaceRoot"] = t.WorkspaceRoot;
    if (!t.model.empty()) out["modelRef"] = t.model;
    if (t.effort) out["effortOverride"] = *t.effort;
    scope = t.Scope, root = t.WorkspaceRoot, topic = t.TopicTitle;
  }
  // Built without the tab lock: it reads the projects registry.
  if (std::string block = caseHostContextPrompt(scope, root, topic); !block.empty()) out["hostContextPrompt"] = block;
  // A case with redaction on gives its child the guard: its outside tools refuse the case's
  // words and numbers, and every model request carries pseudonyms. A switch that cannot be read
  // guards all the same, with the numbers alone.
  const bool in_case = Trimmed(scope) == "project" && !Trimmed(root).empty();
  if (in_case) {
    auto terms = readCaseOutboundTerms(root);
    if (!terms.ok()) {
      log::Warn("desktop", "case outbound terms", {{"err", terms.error().Text()}});
      out["outboundGuard"] = caseOutboundGuardJSON({.redacted = true});
    } else if (terms->redacted) {
      out["outboundGuard"] = caseOutboundGuardJSON(*terms);
    }
    if (CaseShellOffline(root)) out["shellOffline"] = true;
    // Its tool servers start where no name of the case is seen.
    if (!terms.ok() || terms->redacted) out["neutralToolServers"] = true;
  }
  // The other redacted cases' folders: their files reach this conversation only through its
  // file tools, redacted; its shell commands cannot read them.
  if (auto hidden = redactedFoldersFor(*registers_.refresh(), in_case ? root : ""); !hidden.empty()) {
    out["shellHiddenFolders"] = hidden;
  }
  return out;
}

Status TabServe::postReload(const std::string& addr, const std::string& token, const std::string& path,
                            const json::Value& body) {
  if (options_.reloadPost) return options_.reloadPost(addr, token, path, wireJSON(body));
  auto r = loopbackRequest({.addr = addr, .token = token, .method = "POST", .path = path, .body = wireJSON(body),
                            .timeout = kTabServeReloadTimeout});
  if (!r.ok() || r->status < 200 || r->status > 299) return Error::New(std::string(kReloadUnavailable));
  return Ok();
}

Result<std::unique_ptr<TabServeReload>> TabServe::prepareReload(const std::set<std::string>& skip) {
  auto reload = std::unique_ptr<TabServeReload>(new TabServeReload());
  reload->serve_ = this;
  reload->lock_ = std::unique_lock(runtimeMu_);
  {
    std::lock_guard lock(procsMu_);
    for (const auto& [id, p] : procs_) {
      if (!p->exited && !skip.count(id)) reload->targets_.push_back({id, p});
    }
  }
  auto id = randomHexToken();
  if (!id.ok()) {
    reload->finish();
    return Error::New("create configuration reload id: " + id.error().Text());
  }
  reload->id_ = *id;
  for (size_t i = 0; i < reload->targets_.size(); ++i) {
    json::Value request = json::Value::object();
    request["id"] = reload->id_;
    const json::Value profile = reloadRequestForTab(reload->targets_[i].tabID);
    for (auto& [k, v] : profile.items()) request[k] = v;
    if (Status st = reload->post(reload->targets_[i], "/reload-config/prepare", request); !st.ok()) {
      reload->prepared_ = i;
      reload->Abort();
      return Error::New("prepare live session configuration reload: " + st.error().Text());
    }
    reload->prepared_ = i + 1;
  }
  return reload;
}

Status TabServeReload::post(const Target& t, const std::string& path, const json::Value& body) {
  return serve_->postReload(t.proc->addr, t.proc->token, path, body);
}

void TabServeReload::abortFrom(size_t from) {
  for (size_t i = from; i < prepared_ && i < targets_.size(); ++i) {
    (void)post(targets_[i], "/reload-config/abort", {{"id", id_}});
  }
  prepared_ = 0;
}

void TabServeReload::finish() {
  if (closed_) return;
  closed_ = true;
  if (lock_.owns_lock()) lock_.unlock();
}

void TabServeReload::Abort() {
  if (closed_ || serve_ == nullptr) return;
  abortFrom(0);
  finish();
}

Status TabServeReload::Commit() {
  if (closed_ || serve_ == nullptr) return Ok();
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (post(targets_[i], "/reload-config/commit", {{"id", id_}}).ok()) continue;
    abortFrom(i);
    // Every target restarts on its tab's recorded profile, so none is left half switched.
    for (const Target& t : targets_) serve_->stopUnlocked(t.tabID);
    for (const Target& t : targets_) {
      auto e = serve_->ensureUnlocked(t.tabID);
      if (!e.ok()) {
        // Said aloud: every tab is left without a child until its next call starts one.
        log::Warn("desktop", "vusk: restart after a refused configuration commit failed",
                  {{"tab", t.tabID}, {"err", e.error().Text()}});
        for (const Target& s : targets_) serve_->stopUnlocked(s.tabID);
        break;
      }
      if (TabPtr active = serve_->tabs_.activeTab(); active && active->ID == t.tabID) serve_->setActiveAddr(e->addr);
    }
    finish();
    return Error::New(std::string(kReloadUnconfirmed));
  }
  prepared_ = 0;
  finish();
  return Ok();
}

}  // namespace vusk::desktop

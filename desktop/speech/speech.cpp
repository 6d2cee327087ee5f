// The speech add-on's state: the supervised engine, the relay, the install and the tasks.
#include "desktop/speech/speech.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "desktop/core/bridge.h"
#include "desktop/speech/asr_warmup.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/file_sha256.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"
#include "internal/fileutil/remove_tree.h"

namespace vusk::desktop {

namespace {

using namespace std::chrono_literals;

// Bounds the download twice: as the client's own timeout and as the deadline of the context it
// runs under.
constexpr auto kDownloadTimeout = 30min;

// Runs once per Speech, in the constructor's initialiser list, so the relay's check and the
// variables handed to children share one token.
std::string tokenOrNone() {
  auto token = newASRRequestToken();
  if (token.ok()) return *token;
  // Without a token the relay admits nobody: speech is off for this run, nothing else is.
  log::Error("desktop", "asr: request token unavailable", {{"err", token.error().Text()}});
  return "";
}

}  // namespace

// Starts nothing: the relay opens on its first ensure(), the engine on request. The callbacks hold
// this, so the relay has to be stopped before the members they read go away.
Speech::Speech(SpeechOptions options) : options_(std::move(options)), token_(tokenOrNone()) {
  std::tie(tasks_ctx_, cancel_tasks_) = Context::WithCancel(Context::Background());
  relay_ = std::make_unique<AsrRelay>(AsrRelayOptions{
      .token = [this] { return token_; },
      .engineEndpoint = [this] { return asrEngineEndpoint(); },
      .requestEngineStart = [this] { requestEngineStart(); },
  });
}

Speech::~Speech() {
  {
    std::lock_guard lock(tasks_mu_);
    // Set first: startTask() refuses from here on, so the list swapped out below is final.
    tasks_closed_ = true;
  }
  // Cancelled before the warm-up instances are killed: one that is listed only after that pass
  // finds the context done at its first health check and ends itself.
  cancel_tasks_();
  // Before the relay, whose requests could otherwise ask for a new engine. The kill also ends the
  // wait of the engine's watcher, which is joined below.
  stopAsrEngine();
  relay_->stop();
  {
    std::lock_guard lock(warmups_mu_);
    for (const auto& p : warmups_) p->kill();
  }
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Swapped out so that the joins happen without tasks_mu_: a task still running may call
    // startTask(), which needs that lock.
    tasks.swap(tasks_);
  }
  // The bodies take no stop token, so the stop request of jthread does nothing; the cancel and the
  // kills above are what let them finish.
  tasks.clear();  // joins each
}

// ---- tasks ----

void Speech::startTask(std::string name, std::function<void()> body) {
  std::lock_guard lock(tasks_mu_);
  if (tasks_closed_) return;
  // Joins finished tasks while holding tasks_mu_. That cannot block on a body, because done is
  // stored as the thread's last step.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  // On the heap and shared, because the Task is moved about in the vector while its thread still
  // has to reach the flag.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([this, name = std::move(name), body = std::move(body), done] {
                          if (options_.runGuarded) {
                            options_.runGuarded(name, body);
                          } else {
                            // Without runGuarded nothing catches what a body throws, and an
                            // exception that leaves a thread ends the process.
                            body();
                          }
                          done->store(true);
                        }),
                        done});
}

// Loops because a task may start others, as an install does with the engine and the warm-up. The
// engine's watcher is a task too, so this does not return while a supervised engine runs; stop
// that first.
void Speech::waitForTasks() {
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    tasks.clear();
  }
}

void Speech::requestEngineStart() {
  // One start task at a time: while one is checking health, further requests return here instead
  // of each adding a thread.
  if (ensure_task_running_.exchange(true)) return;
  startTask("ensureAsrEngine", [this] {
    ensureAsrEngineRunning();
    ensure_task_running_ = false;
  });
}

// ---- supervision ----

std::string Speech::asrEngineEndpoint() const {
  // Empty while an engine is still starting: the address is stored only after its health checks,
  // later than engine_ itself.
  std::lock_guard lock(engine_mu_);
  return engine_addr_;
}

// Starts the engine under the lock, then checks its health without it, so that asrEngineEndpoint()
// and stopAsrEngine() need not wait for the checks. A second call returns at once while the first
// is still checking, so a return does not mean healthy; the endpoint tells.
void Speech::ensureAsrEngineRunning() {
  std::shared_ptr<AsrEngineProc> p;
  {
    // Held from the checks through the start: at most one engine is started.
    std::lock_guard lock(engine_mu_);
    if (engine_stopped_ || engine_) return;
    auto exe = resolveASREnginePath();
    // Not logged: the engine is an add-on, and having none is an ordinary state.
    if (!exe.ok()) return;
    auto port = freeASRPort();
    if (!port.ok()) {
      log::Warn("desktop", "asr-engine: failed to allocate loopback endpoint",
                {{"category", "port-allocation"}, {"err", port.error().Text()}});
      return;
    }
    auto started = startASREngine(*exe, *port);
    if (!started.ok()) {
      log::Warn("desktop", "asr-engine: failed to start sidecar",
                {{"category", "process-start"}, {"err", started.error().Text()}});
      return;
    }
    p = *started;
    engine_ = p;
    // The watcher: an engine that ends is forgotten; the next request or tab start starts one.
    startTask("superviseASREngine", [this, p] {
      p->waitExited();
      std::lock_guard watch(engine_mu_);
      // Another engine may have taken the place of p by now: if p timed out and a new one was
      // started before this thread woke, clearing without the comparison would forget the new one.
      if (engine_ == p) {
        engine_.reset();
        engine_addr_.clear();
      }
    });
  }
  const std::string endpoint = "127.0.0.1:" + std::to_string(p->port());
  log::Info("desktop", "asr-engine: sidecar starting", {{"endpoint", endpoint}});
  auto current = [&] {
    std::lock_guard lock(engine_mu_);
    return engine_ == p;
  };
  for (int i = 0; i < options_.healthAttempts; ++i) {
    if (asrEngineHealthyAt(p->address())) {
      // Healthy twice, a moment apart: a process that answers once while it falls over is not
      // handed to anyone.
      if (!p->waitExited(kASRHealthConfirm) && current() && asrEngineHealthyAt(p->address())) {
        std::lock_guard lock(engine_mu_);
        // Checked again under the lock that guards the address: a stop may have come since
        // current(), and the address of a killed engine would then be handed out.
        if (engine_ == p) {
          engine_addr_ = p->address();
          log::Info("desktop", "asr-engine: sidecar healthy", {{"endpoint", endpoint}});
        }
      }
      return;
    }
    // Both the pause between checks and the watch for an early end. With 400 attempts 50 ms apart
    // the pauses add up to 20 s, yet an engine that exits is noticed within one of them.
    if (p->waitExited(options_.healthPause)) {
      log::Warn("desktop", "asr-engine: sidecar exited before becoming healthy", {{"category", "process-exit"}});
      return;
    }
    if (!current()) return;  // stopped meanwhile
  }
  {
    std::lock_guard lock(engine_mu_);
    // Forgotten before it is killed, so the next request can start a fresh engine without waiting
    // for this one to end.
    if (engine_ == p) {
      engine_.reset();
      engine_addr_.clear();
    }
  }
  p->kill();
  log::Warn("desktop", "asr-engine: sidecar did not become healthy in time", {{"category", "health-timeout"}});
}

// Final, as nothing here resets engine_stopped_. A start under way holds engine_mu_ until its
// engine is recorded, so this call either finds that engine and kills it or keeps it from being
// started.
void Speech::stopAsrEngine() {
  std::shared_ptr<AsrEngineProc> p;
  {
    std::lock_guard lock(engine_mu_);
    engine_stopped_ = true;
    p = std::move(engine_);
    engine_addr_.clear();
  }
  if (p) p->kill();
}

// ---- relay ----

std::string Speech::ensureASRRelay() { return relay_->ensure(); }

void Speech::stopASRRelay() { relay_->stop(); }

// Starts the relay if need be. Children get the relay's address, not the engine's; once the relay
// has stopped it is empty, though the token is still passed.
config::StringMap Speech::asrChildVariables() {
  return {{"VUSK_ASR_ENDPOINT", ensureASRRelay()}, {"VUSK_ASR_REQUEST_TOKEN", token_}};
}

// ---- install ----

bool Speech::AsrEngineInstalled() const { return resolveASREnginePath().ok(); }

// Read from the environment at each call; an unset variable becomes an empty string, so no null
// pointer reaches the check.
bool Speech::AsrEngineInstallable() const {
  const char* url = std::getenv("VUSK_ASR_ENGINE_URL");
  const char* digest = std::getenv("VUSK_ASR_ENGINE_SHA256");
  return validateASREngineDownloadConfig(url != nullptr ? url : "", digest != nullptr ? digest : "").ok();
}

void Speech::InstallAsrEngine() {
  startTask("installAsrEngine", [this] { runAsrEngineInstall(); });
}

void Speech::emitAsrEngineInstall(const std::string& state, const std::string& message, int percent) {
  if (options_.emit) {
    options_.emit("asr-engine:install", {{"state", state}, {"message", message}, {"percent", percent}});
  }
}

void Speech::runAsrEngineInstall() {
  // A second install waits here, then finds the engine in place and reports done without
  // downloading again.
  std::lock_guard lock(install_mu_);
  InstallOutcome end;
  try {
    end = installSteps();
  } catch (const std::exception& e) {
    log::Warn("desktop", "asr-engine: install aborted", {{"category", "panic"}, {"err", e.what()}});
    end = {"error", "语音引擎安装异常中止，请重试。", 0};
  } catch (...) {
    log::Warn("desktop", "asr-engine: install aborted", {{"category", "panic"}});
    end = {"error", "语音引擎安装异常中止，请重试。", 0};
  }
  // Reported once nothing of the install is left behind but its result.
  emitAsrEngineInstall(end.state, end.message, end.percent);
  if (end.state == "done") {
    requestEngineStart();
    // Only a fresh install sets warmup; finding the engine already installed starts it but does
    // not ask for the models.
    if (end.warmup) maybeWarmupASRModels();
  }
}

// Works in a temporary folder up to the publish step, so a failure before that leaves an installed
// engine untouched. Errors up to the digest check carry 0 percent, those from unpacking on carry
// 100.
Speech::InstallOutcome Speech::installSteps() {
  auto error = [](const char* message, int percent) { return InstallOutcome{"error", message, percent}; };
  if (resolveASREnginePath().ok()) return {"done", "语音引擎已安装。", 100};
  const char* url = std::getenv("VUSK_ASR_ENGINE_URL");
  const char* digest = std::getenv("VUSK_ASR_ENGINE_SHA256");
  auto config = validateASREngineDownloadConfig(url != nullptr ? url : "", digest != nullptr ? digest : "");
  if (!config.ok()) {
    log::Warn("desktop", "asr-engine: invalid download configuration", {{"err", config.error().Text()}});
    return error("语音引擎下载配置无效，请联系管理员更新安装包。", 0);
  }
  auto root = asrInstallRoot();
  if (!root.ok()) return error("无法定位语音引擎安装目录。", 0);
  // Made private when missing; an existing one (the program's own folder) keeps its mode.
  std::error_code ec;
  std::filesystem::create_directories(fileutil::Dir(*root), ec);
  if (ec || (::mkdir(root->c_str(), 0700) != 0 && errno != EEXIST)) return error("无法准备语音引擎安装目录。", 0);
  // The temporary folder is made inside the resolved root, so a rename from there to its final
  // place stays on one filesystem.
  const std::optional<std::string> real_root = fileutil::RealPath(*root);
  if (!real_root) return error("无法确认语音引擎安装目录。", 0);
  auto suffix = RandomHex(8);
  const std::string temp = *real_root + "/.asr-engine-install-" + suffix.value_or("");
  // suffix.ok() is tested first, so the name without a suffix is never created. mkdir fails on an
  // existing name, which means the folder removed later is one made here.
  if (!suffix.ok() || ::mkdir(temp.c_str(), 0700) != 0) return error("无法准备语音引擎临时安装目录。", 0);
  // On every way out from here the temporary folder goes, with all it holds.
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() { (void)fileutil::RemoveTree(path); }
  } remove_temp{temp};

  emitAsrEngineInstall("downloading", "正在下载语音引擎（约 500MB，请保持联网）…", 0);
  const std::string archive = temp + "/asr-engine.tar.gz";
  Status downloaded = [&]() -> Status {
    netclient::TransportOptions transport;
    transport.Timeout = kDownloadTimeout;
    transport.CAFile = options_.caFile;
    // VUSK_TRY returns from the lambda, not from installSteps(), so a client that cannot be built
    // is reported like any failed download.
    auto client = VUSK_TRY(netclient::NewHTTPClient({}, transport));
    // Derived from tasks_ctx_, so the cancel in ~Speech ends a running download as the deadline
    // would.
    auto [ctx, cancel] = Context::WithTimeout(tasks_ctx_, kDownloadTimeout);
    Status st = downloadASREngineArchiveWithLimit(ctx, client, config->url, archive, kASRMaxDownloadBytes, [this](int percent) {
      emitAsrEngineInstall("downloading", "正在下载语音引擎…", percent);
    });
    cancel();
    return st;
  }();
  if (!downloaded.ok()) {
    log::Warn("desktop", "asr-engine: download failed", {{"category", "bounded-download"}, {"err", downloaded.error().Text()}});
    return error("语音引擎下载失败，请检查网络后重试。", 0);
  }
  auto sum = fileutil::FileSHA256(archive);
  // Compared before anything is unpacked; an archive that cannot be read counts as a mismatch.
  if (!sum.ok() || *sum != config->digest) {
    log::Warn("desktop", "asr-engine: archive integrity check failed");
    return error("语音引擎完整性校验失败，请重试或联系管理员。", 0);
  }
  emitAsrEngineInstall("installing", "正在安装语音引擎…", 100);
  const std::string staging = temp + "/staging";
  if (::mkdir(staging.c_str(), 0700) != 0) return error("语音引擎安装失败，请重试。", 100);
  if (Status st = extractTarGzToDirWithLimits(archive, staging, kASRMaxEntries, kASRMaxTotalBytes); !st.ok()) {
    log::Warn("desktop", "asr-engine: archive rejected", {{"category", "safe-extraction"}, {"err", st.error().Text()}});
    return error("语音引擎安装包无效或不完整，请联系管理员。", 100);
  }
  // The archive has to hold asr-engine at its top level; under another folder it is not found.
  const std::string candidate = staging + "/asr-engine";
  if (Status st = validateASRInstallCandidate(candidate); !st.ok()) {
    log::Warn("desktop", "asr-engine: install candidate rejected", {{"category", "invalid-layout"}, {"err", st.error().Text()}});
    return error("语音引擎安装包缺少有效可执行文件，请联系管理员。", 100);
  }
  auto backup = publishASREngineWithRename(candidate, *real_root, renameFile);
  if (!backup.ok()) {
    log::Warn("desktop", "asr-engine: atomic publish failed", {{"category", "filesystem"}, {"err", backup.error().Text()}});
    return error("语音引擎无法安全启用，原有文件已保留。", 100);
  }
  (void)fileutil::SyncDirectory(*real_root);
  // Uses the same lookup as ensureAsrEngineRunning(), so done is reported only when a start would
  // find the engine.
  if (!resolveASREnginePath().ok()) return error("语音引擎安装后校验失败，原有文件已保留。", 100);
  log::Info("desktop", "asr-engine: installed", {{"path", *real_root + "/asr-engine"}});
  return {"done", "语音引擎安装完成。", 100, true};
}

// ---- bound methods ----

void RegisterSpeechMethods(BoundMethods& m, Speech& speech) {
  // The handlers hold speech by reference, so it must outlive their registration in m.
  m.Register("AsrEngineInstalled", [&speech](const json::Value&) -> Result<json::Value> {
    return speech.AsrEngineInstalled();
  });
  m.Register("AsrEngineInstallable", [&speech](const json::Value&) -> Result<json::Value> {
    return speech.AsrEngineInstallable();
  });
  // Answers before the install has run; progress and outcome come through the asr-engine:install
  // event.
  m.Register("InstallAsrEngine", [&speech](const json::Value&) -> Result<json::Value> {
    speech.InstallAsrEngine();
    return json::Value();
  });
  m.Register("VuskASRRequestToken", [&speech](const json::Value&) -> Result<json::Value> {
    return speech.VuskASRRequestToken();
  });
}

}  // namespace vusk::desktop

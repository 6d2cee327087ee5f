// The speech engine's executable, environment, port and health check, and its process.
#include "desktop/speech/asr_hook.h"

#include <httplib.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "desktop/speech/asr_engine_install.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/proc/proc.h"

// Picks a speech engine executable, prepares what it needs to run, and owns the resulting process.
// The path search and the port choice only return values, which startASREngine turns into a child
// process plus one thread waiting for it to end. That thread sets exited_ under mu_ and wakes both
// waitExited forms, so kill() need not wait itself. The health check stands apart from the process
// object: it needs only an address and keeps nothing between calls.
extern char** environ;

namespace vusk::desktop {

namespace {

// Counts the program's own folder as the first, so at most nine levels above it are tried.
constexpr int kAncestorFolders = 10;
constexpr int kPortTries = 16;

std::string absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : fileutil::CleanPath(abs.string());
}

std::string runningProgramFolder() {
  char exe[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // the empty result makes the ancestor search run zero times.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  return fileutil::Dir(std::string(exe, static_cast<size_t>(n)));
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string workingFolder() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
}

}  // namespace

// Uses lstat, so a symbolic link fails the regular-file test even when its target is a good
// executable.
Status validateResolvedASREngineBinary(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fileutil::OsError("lstat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return Error::New("ASR engine is not a non-empty regular file");
  // Any one of the owner, group or other execute bits is enough: 0644 & 0111 is 0 and fails, 0744
  // & 0111 is 0100 and passes.
  if ((st.st_mode & 0111) == 0) return Error::New("ASR engine is not executable");
  return Ok();
}

Result<std::string> resolveASREnginePath() {
  // An empty variable counts as unset. A configured path that fails validation is logged and the
  // search goes on, so a stale setting does not block an installed engine.
  if (const char* configured = std::getenv("VUSK_ASR_ENGINE"); configured != nullptr && *configured != '\0') {
    if (Status st = validateResolvedASREngineBinary(configured); st.ok()) return std::string(configured);
    else log::Warn("desktop", "asr: configured engine is unavailable, falling back", {{"err", st.error().Text()}});
  }
  std::vector<std::string> candidates;
  if (auto root = asrInstallRoot(); root.ok()) candidates.push_back(*root + "/asr-engine/asr-engine");
  // Beside the program (links of its path resolved) and in its ancestors.
  std::string folder = runningProgramFolder();
  // For a program in /opt/app/bin this adds /opt/app/bin, /opt/app, /opt and /, then stops at the
  // root rather than adding it again.
  for (int i = 0; i < kAncestorFolders && !folder.empty(); ++i) {
    candidates.push_back(folder + "/asr-engine/asr-engine");
    if (folder == "/") break;
    folder = fileutil::Dir(folder);
  }
  if (const std::string cwd = workingFolder(); !cwd.empty()) {
    candidates.push_back(cwd + "/asr-engine/asr-engine");
    candidates.push_back(fileutil::Dir(cwd) + "/asr-engine/asr-engine");
  }
  // Order is priority: the first candidate that validates wins, and the reasons the others failed
  // are dropped.
  for (const std::string& c : candidates) {
    if (validateResolvedASREngineBinary(c).ok()) return absolute(c);
  }
  return Error::New("asr-engine binary not found (searched from executable tree and CWD)");
}

std::vector<std::string> asrEngineEnvironment(const std::vector<std::string>& environment) {
  static const char* const kPassed[] = {"APPDATA",      "HOME",          "HOMEDRIVE",     "HOMEPATH", "LANG",
                                        "LC_ALL",       "LC_CTYPE",      "LOCALAPPDATA",  "MODELSCOPE_CACHE",
                                        "PATH",         "PROGRAMDATA",   "SSL_CERT_DIR",  "SSL_CERT_FILE",
                                        "SYSTEMROOT",   "TEMP",          "TMP",           "TMPDIR",   "TZ",
                                        "USERPROFILE",  "WINDIR",        "XDG_CACHE_HOME"};
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Only the name is upper-cased for the comparison, so "Path=/bin" matches PATH and is passed
    // on with its own spelling.
    const std::string name = upperASCII(std::string_view(entry).substr(0, eq));
    if (std::any_of(std::begin(kPassed), std::end(kPassed), [&](const char* p) { return name == p; })) {
      out.push_back(entry);
    }
  }
  return out;
}

Result<int> freeASRPort() {
  for (int i = 0; i < kPortTries; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fileutil::OsError("listen", "127.0.0.1:0", errno);
    // The zeroed address leaves port 0, which asks the system to choose. getsockname then writes
    // the chosen port back into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fileutil::OsError("listen", "127.0.0.1:0", err);
    }
    ::close(fd);
    const int port = ntohs(addr.sin_port);
    // A legacy port is dropped and another requested, up to kPortTries times; socket errors return
    // at once without a retry.
    if (std::find(std::begin(kLegacyASRPorts), std::end(kLegacyASRPorts), port) == std::end(kLegacyASRPorts)) {
      return port;
    }
  }
  return Error::New("failed to allocate non-legacy ASR port");
}

bool asrEngineHealthyAt(const std::string& address) {
  std::string addr(TrimSpace(address));
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  if (addr.empty()) return false;
  httplib::Client cli(addr);
  if (!cli.is_valid()) return false;
  // The timeouts take seconds and microseconds separately: 1500 ms is 1500000 us, passed as 1 and
  // 500000.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(kASRHealthTimeout).count();
  cli.set_connection_timeout(us / 1000000, us % 1000000);
  cli.set_read_timeout(us / 1000000, us % 1000000);
  cli.set_write_timeout(us / 1000000, us % 1000000);
  cli.set_follow_location(false);
  cli.set_keep_alive(false);
  // Stays 0 when no response arrives, so a refused connection or a timeout reads as unhealthy.
  int status = 0;
  // Only the status counts: the body is not read.
  (void)cli.Get(
      "/health",
      [&status](const httplib::Response& r) {
        status = r.status;
        // Returning false cancels the request once the status is stored. Get then reports an error
        // even for a 200, which is why its result is ignored.
        return false;
      },
      [](const char*, size_t) { return false; });
  return status == 200;
}

// ---- the process ----

Result<std::shared_ptr<AsrEngineProc>> startASREngine(const std::string& executable, int port) {
  std::shared_ptr<AsrEngineProc> p(new AsrEngineProc());
  p->port_ = port;
  p->address_ = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  p->cmd_ = std::make_unique<proc::Command>(executable, std::vector<std::string>{std::to_string(port)});
  p->cmd_->env = asrEngineEnvironment(env);
  p->cmd_->dir = fileutil::Dir(executable);
  p->cmd_->stdin_mode = proc::Stdio::kNull;
  p->cmd_->stdout_mode = proc::Stdio::kNull;
  p->cmd_->stderr_mode = proc::Stdio::kNull;
  // Under a keeper: what the engine starts (model workers) ends with it, and all of it ends
  // when the desktop dies, however it dies.
  proc::SetKeepDescendants(p->cmd_.get());
  // On failure the early return destroys p before any waiter thread exists, hence the joinable
  // check in the destructor.
  VUSK_TRY(p->cmd_->Start());
  // The thread holds a raw pointer because a shared one would keep the object alive until the
  // engine exits, and dropping the last owner would no longer kill it. The destructor's join keeps
  // the pointer valid.
  AsrEngineProc* raw = p.get();
  p->waiter_ = std::thread([raw] {
    (void)raw->cmd_->Wait();
    {
      std::lock_guard lock(raw->mu_);
      raw->exited_ = true;
    }
    raw->cv_.notify_all();
  });
  return p;
}

bool AsrEngineProc::waitExited(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // exited_ never goes back to false, so a call made after the exit returns true at once, and a
  // zero wait works as a poll.
  return cv_.wait_for(lock, wait, [this] { return exited_; });
}

void AsrEngineProc::waitExited() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return exited_; });
}

void AsrEngineProc::kill() {
  if (cmd_) proc::KillTree(cmd_.get());
}

AsrEngineProc::~AsrEngineProc() {
  // Must come before the join: the waiter sits in Wait() until the engine ends, so joining first
  // could block for as long as the engine runs.
  kill();
  if (waiter_.joinable()) waiter_.join();
}

}  // namespace vusk::desktop

#include "internal/proc/command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "internal/base/format.h"
#include "internal/proc/keeper.h"
#include "internal/proc/proc.h"

extern char** environ;

namespace vusk::proc {
namespace {

std::string ReasonText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view dir = path.substr(start, colon - start);
    // An empty or relative entry names a folder of whoever chose our working folder (a
    // workspace, say): it must not supply the programs we start.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = colon + 1;
  }
  return "";
}

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Owns what Start() builds up, so every early return releases it.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int child_fds[3] = {-1, -1, -1};  // the child's ends of our pipes
  int parent_fds[3] = {-1, -1, -1};
  int fd3_copy = -1;  // the source of the child's descriptor 3

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int& fd : child_fds) CloseFd(fd);
    for (int& fd : parent_fds) CloseFd(fd);
    CloseFd(fd3_copy);
  }
};

// Places `fd` at descriptor 3 of the child and closes every one above it; an errno value or 0.
// The copy sits above 3, so the dup2 is a real one (clearing close-on-exec) whatever number
// `fd` has, and it comes after the standard streams' dup2s, which may read from descriptor 3.
int SetupFd3(SpawnSetup& s, int fd) {
  s.fd3_copy = fcntl(fd, F_DUPFD_CLOEXEC, 4);
  if (s.fd3_copy < 0) return errno;
  if (int err = posix_spawn_file_actions_adddup2(&s.actions, s.fd3_copy, 3); err != 0) return err;
  return posix_spawn_file_actions_addclosefrom_np(&s.actions, 4);
}

// A pipe for stream `target` of the child: for stdin the child reads, for the others it
// writes. Returns an errno value or 0.
int OpenPipe(SpawnSetup& s, int target) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  s.child_fds[target] = target == 0 ? fds[0] : fds[1];
  s.parent_fds[target] = target == 0 ? fds[1] : fds[0];
  return 0;
}

// Arranges stream `target` (0, 1 or 2) of the child; returns an errno value or 0.
int SetupStream(SpawnSetup& s, int target, Stdio mode) {
  switch (mode) {
    case Stdio::kInherit:
      return 0;
    case Stdio::kNull:
      return posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::kToStdout:
      return target == 2 ? posix_spawn_file_actions_adddup2(&s.actions, 1, 2) : EINVAL;
    case Stdio::kPipe: {
      if (int err = OpenPipe(s, target); err != 0) return err;
      return posix_spawn_file_actions_adddup2(&s.actions, s.child_fds[target], target);
    }
  }
  return EINVAL;
}

// Null-terminated pointers to the texts (which must outlive them), after `first` when given.
std::vector<char*> PointerList(std::vector<std::string>& texts, char* first = nullptr) {
  std::vector<char*> out;
  if (first != nullptr) out.push_back(first);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// What one keeper start needs, owned by the caller while the spawner thread uses it.
struct KeeperStart {
  const char* path = nullptr;
  const posix_spawn_file_actions_t* actions = nullptr;
  const posix_spawnattr_t* attr = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// Starts keepers on a thread that lives as long as the process. A keeper ends its command when
// its parent dies, and the kernel means the thread that started it: a command started on a
// short-lived thread (one tool call, one query) would be killed as that thread returns.
class KeeperSpawner {
 public:
  // Never destroyed: its thread never ends. A child forked from us has no such thread (and
  // may hold copies of locked mutexes), so it makes its own.
  static KeeperSpawner& Get() {
    static std::atomic<KeeperSpawner*> current{nullptr};
    KeeperSpawner* spawner = current.load();
    if (spawner == nullptr || spawner->owner_ != getpid()) {
      auto* fresh = new KeeperSpawner();
      if (current.compare_exchange_strong(spawner, fresh)) spawner = fresh;
    }
    return *spawner;
  }

  // The keeper's id, or -1 with the reason in `err`.
  pid_t Spawn(const KeeperStart& start, int* err) {
    std::lock_guard one_at_a_time(call_mu_);
    std::unique_lock lock(mu_);
    start_ = &start;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return done_; });
    *err = err_;
    return pid_;
  }

 private:
  KeeperSpawner() { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return start_ != nullptr; });
      pid_t pid = -1;
      err_ = posix_spawn(&pid, start_->path, start_->actions, start_->attr, start_->argv,
                         start_->envp);
      pid_ = err_ == 0 ? pid : -1;
      start_ = nullptr;
      done_ = true;
      cv_.notify_all();
    }
  }

  const pid_t owner_ = getpid();
  std::mutex call_mu_;  // one start at a time
  std::mutex mu_;       // guards the fields below
  std::condition_variable cv_;
  const KeeperStart* start_ = nullptr;  // the request, owned by the waiting caller
  bool done_ = false;
  pid_t pid_ = -1;
  int err_ = 0;
};

// Closes a descriptor when its owner goes.
struct UniqueEnvFd {
  int fd;
  explicit UniqueEnvFd(int f) : fd(f) {}
  ~UniqueEnvFd() {
    if (fd >= 0) close(fd);
  }
  UniqueEnvFd(const UniqueEnvFd&) = delete;
  UniqueEnvFd& operator=(const UniqueEnvFd&) = delete;
};

// Writes each entry of `envp` and a zero byte after it to `fd`; an errno value or 0.
int WriteEnvironment(int fd, char* const* envp) {
  std::string block;
  for (char* const* e = envp; *e != nullptr; ++e) {
    block.append(*e);
    block.push_back('\0');
  }
  for (size_t at = 0; at < block.size();) {
    const ssize_t n = write(fd, block.data() + at, block.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    at += static_cast<size_t>(n);
  }
  return 0;
}

// A copy of `fd` above the places the keeper's descriptors take (0 to kPassedFd), so that no
// dup2 of the keeper's start overwrites a source another one still needs; -1 stays -1.
int AboveKeeperPlaces(int fd, std::vector<int>* copies) {
  if (fd < 0 || fd > keeper::kPassedFd) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, keeper::kPassedFd + 1);
  if (moved >= 0) copies->push_back(moved);
  return moved;
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) {
    const char* name = strsignal(signal);
    std::string text = name ? name : "signal " + std::to_string(signal);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "exit status " + std::to_string(code);
}

Command::Command(std::string program_name, std::vector<std::string> arguments)
    : program(std::move(program_name)), args(std::move(arguments)) {}

Command::~Command() {
  if (Started()) {
    bool reaped;
    {
      std::lock_guard lock(mu_);
      reaped = reaped_;
    }
    if (!reaped) {
      KillTree(this);
      (void)Reap();
    }
  }
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  CloseFd(status_fd_);
}

bool Command::Started() const {
  std::lock_guard lock(mu_);
  return StartedLocked();
}

std::optional<pid_t> Command::Pid() const {
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return std::nullopt;
  return pid_;
}

std::optional<pid_t> Command::CommandPid() const {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || (kept_ && command_pid_ <= 0)) return std::nullopt;
  return kept_ ? command_pid_ : pid_;
}

void Command::CloseStdin() { CloseFd(stdin_fd_); }

Status Command::Start() {
  if (Started()) return Error::New("exec: already started");
  // A program named with a slash is run as given, so the spawn reports its own failure.
  const std::string path = program.find('/') != std::string::npos ? program : LookPath(program);
  if (path.empty()) {
    return Error::New("exec: " + Quote(program) + ": executable file not found in $PATH");
  }

  if (sys_proc_attr && sys_proc_attr->KeepDescendants) return StartKept(path);

  SpawnSetup s;
  const Stdio modes[3] = {stdin_mode, stdout_mode, stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stdio::kToStdout && target != 2) {
      return Error::New("exec: only stderr can go to stdout");
    }
    if (int err = SetupStream(s, target, modes[target]); err != 0) {
      return Error::New("fork/exec " + path + ": " + ReasonText(err));
    }
  }
  if (!dir.empty()) {
    if (int err = posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str()); err != 0) {
      return Error::New("fork/exec " + path + ": " + ReasonText(err));
    }
  }
  if (fd3 >= 0) {
    if (int err = SetupFd3(s, fd3); err != 0) {
      return Error::New("fork/exec " + path + ": descriptor 3: " + ReasonText(err));
    }
  }

  // The child starts with no blocked and no ignored signals, whatever the spawning thread had
  // (test servers, for one, block SIGPIPE in their threads).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  const bool setsid = sys_proc_attr && sys_proc_attr->Setsid;
  // A new session leader already leads a new group of its own id; asking for a group as well
  // would make the spawn fail.
  const bool setpgid = sys_proc_attr && sys_proc_attr->Setpgid && !setsid;
  if (setsid) flags |= POSIX_SPAWN_SETSID;
  if (setpgid) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv = PointerList(args, program.data());
  std::vector<char*> envp = env ? PointerList(*env) : std::vector<char*>();

  pid_t pid = 0;
  int err = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(),
                        env ? envp.data() : environ);
  if (err != 0) return Error::New("fork/exec " + path + ": " + ReasonText(err));

  {
    std::lock_guard lock(mu_);
    pid_ = pid;
    group_leader_ = setpgid || setsid;
  }
  stdin_fd_ = std::exchange(s.parent_fds[0], -1);
  stdout_fd_ = std::exchange(s.parent_fds[1], -1);
  stderr_fd_ = std::exchange(s.parent_fds[2], -1);
  return {};
}

Status Command::StartKept(const std::string& path) {
  SpawnSetup s;  // its descriptors, and the keeper's start
  int status_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  std::vector<int> copies;  // descriptors moved above the keeper's places
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  auto release = [&] {
    for (int fd : {status_pipe[0], status_pipe[1], err_pipe[0], err_pipe[1], null_fd}) {
      if (fd >= 0) close(fd);
    }
    for (int fd : copies) close(fd);
    status_pipe[0] = status_pipe[1] = err_pipe[0] = err_pipe[1] = null_fd = -1;
    copies.clear();
  };
  auto fail = [&](int err) {
    release();
    return Error::New("fork/exec " + path + ": " + ReasonText(err));
  };
  const std::string& keeper_path = keeper::ProgramPath();
  if (keeper_path.empty()) {
    release();
    return Error::New("fork/exec " + path + ": no " + keeper::kProgramName +
                      " beside this program");
  }
  if (null_fd < 0 || pipe2(status_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    return fail(errno);
  }
  int stdio[3] = {-1, -1, -1};
  bool stderr_to_stdout = false;
  const Stdio modes[3] = {stdin_mode, stdout_mode, stderr_mode};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case Stdio::kInherit:
        break;
      case Stdio::kNull:
        stdio[target] = null_fd;
        break;
      case Stdio::kToStdout:
        if (target != 2) return fail(EINVAL);
        stderr_to_stdout = true;
        break;
      case Stdio::kPipe:
        if (int err = OpenPipe(s, target); err != 0) return fail(err);
        stdio[target] = s.child_fds[target];
        break;
    }
  }
  // The command's environment goes on a descriptor: the keeper itself runs with none.
  UniqueEnvFd env_fd(memfd_create("vusk-keeper-env", MFD_CLOEXEC));
  if (env_fd.fd < 0) return fail(errno);
  if (int err = WriteEnvironment(env_fd.fd, env ? PointerList(*env).data() : environ); err != 0) {
    return fail(err);
  }
  // The keeper's descriptors at their places (see keeper.h).
  const int places[8] = {stdio[0], stdio[1], stdio[2], status_pipe[1], err_pipe[1], null_fd, env_fd.fd, fd3};
  std::string keeper_flags;
  if (sys_proc_attr->NoOutsideAbstractSockets) keeper_flags += keeper::kScopeSockets;
  if (fd3 >= 0) keeper_flags += keeper::kPassDescriptor;
  if (sys_proc_attr->GraceOnOwnerDeath) keeper_flags += keeper::kGraceOnOwnerDeath;
  std::vector<std::string> keeper_args = {keeper::kProgramName, std::to_string(getpid()), keeper_flags, dir,
                                          path, program};
  keeper_args.insert(keeper_args.end(), args.begin(), args.end());
  uint64_t remote_id = 0;
  pid_t pid = -1;
  if (keeper_host) {
    // A kept sandbox's launcher takes the seven standard places only.
    if (fd3 >= 0) return fail(EINVAL);
    // The keeper's arguments after its owner go on a memory file, as its environment does.
    UniqueEnvFd args_fd(memfd_create("vusk-keeper-args", MFD_CLOEXEC));
    if (args_fd.fd < 0) return fail(errno);
    std::vector<char*> rest = PointerList(keeper_args);
    if (int err = WriteEnvironment(args_fd.fd, rest.data() + 2); err != 0) return fail(err);
    int sent[keeper::launch::kStartFds];
    for (int target = 0; target < 7; ++target) sent[target] = places[target] >= 0 ? places[target] : null_fd;
    sent[7] = args_fd.fd;
    uint32_t flags = sys_proc_attr->Setsid ? keeper::launch::kNewSession : 0;
    if (stderr_to_stdout) flags |= keeper::launch::kStderrToStdout;
    Result<uint64_t> id = keeper_host->StartKeeper(sent, flags);
    if (!id.ok()) {
      release();
      return Error::WithCause("fork/exec " + path + ": " + id.error().Text(), id.error());
    }
    remote_id = *id;
  }
  for (int target = 0; !keeper_host && target < 8; ++target) {
    const int from = AboveKeeperPlaces(places[target], &copies);
    if (places[target] >= 0 && from < 0) return fail(errno);
    if (from < 0) continue;
    if (int err = posix_spawn_file_actions_adddup2(&s.actions, from, target); err != 0) {
      return fail(err);
    }
  }
  if (stderr_to_stdout && !keeper_host) {
    if (int err = posix_spawn_file_actions_adddup2(&s.actions, 1, 2); err != 0) return fail(err);
  }
  // The keeper starts with every signal blocked (it takes the ones it acts on with
  // sigwaitinfo) and at its default, in a session or group of its own.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &all);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (sys_proc_attr->Setsid) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv = PointerList(keeper_args);
  char* no_environment[] = {nullptr};
  KeeperStart start;
  start.path = keeper_path.c_str();
  start.actions = &s.actions;
  start.attr = &s.attr;
  start.argv = argv.data();
  start.envp = no_environment;

  int spawn_err = 0;
  if (!keeper_host) pid = KeeperSpawner::Get().Spawn(start, &spawn_err);
  close(std::exchange(status_pipe[1], -1));
  close(std::exchange(err_pipe[1], -1));
  close(std::exchange(null_fd, -1));
  for (int fd : copies) close(fd);
  copies.clear();
  if (!keeper_host && pid < 0) {
    release();
    return Error::New("fork/exec " + path + ": start " + keeper::kProgramName + ": " +
                      ReasonText(spawn_err));
  }
  {
    std::lock_guard lock(mu_);
    pid_ = keeper_host ? 0 : pid;
    remote_id_ = remote_id;
    group_leader_ = !keeper_host;
    kept_ = true;
  }
  status_fd_ = std::exchange(status_pipe[0], -1);
  // The start's outcome: the end of the pipe (the program runs) or the reason it did not.
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = read(err_pipe[0], reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(std::exchange(err_pipe[0], -1));
  if (got == sizeof err) {
    (void)Reap();
    std::lock_guard lock(mu_);
    pid_ = 0;
    remote_id_ = 0;
    reaped_ = false;
    kept_ = false;
    CloseFd(status_fd_);
    return Error::New("fork/exec " + path + ": " + ReasonText(err));
  }
  pid_t command_pid = 0;
  got = 0;
  while (got < sizeof command_pid) {
    ssize_t n = read(status_fd_, reinterpret_cast<char*>(&command_pid) + got,
                     sizeof command_pid - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A number inside a host's sandbox is not one of ours to signal.
  if (got == sizeof command_pid && !keeper_host) {
    std::lock_guard lock(mu_);
    command_pid_ = command_pid;
  }
  stdin_fd_ = std::exchange(s.parent_fds[0], -1);
  stdout_fd_ = std::exchange(s.parent_fds[1], -1);
  stderr_fd_ = std::exchange(s.parent_fds[2], -1);
  return {};
}

Result<ExitStatus> Command::Wait() {
  bool kept;
  {
    std::lock_guard lock(mu_);
    if (!StartedLocked()) return Error::New("exec: not started");
    kept = kept_;
    if (kept && ended_) return end_;
  }
  if (!kept) return Reap();
  int raw = 0;
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = read(status_fd_, reinterpret_cast<char*>(&raw) + got, sizeof raw - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != sizeof raw) {
    // The keeper ended without a word (killed from outside), or another wait took the word.
    Result<ExitStatus> keeper = Reap();
    std::lock_guard lock(mu_);
    if (!ended_) {
      if (!keeper.ok()) return keeper.error();
      ended_ = true;
      end_ = *keeper;
    }
    return end_;
  }
  std::lock_guard lock(mu_);
  if (!ended_) {
    ended_ = true;
    end_ = WIFSIGNALED(raw) ? ExitStatus{-1, WTERMSIG(raw)} : ExitStatus{WEXITSTATUS(raw), 0};
  }
  return end_;
}

bool Command::Ended() {
  pid_t pid;
  int status_fd;
  {
    std::lock_guard lock(mu_);
    if (pid_ <= 0) return false;
    if (reaped_ || (kept_ && ended_)) return true;
    pid = pid_;
    status_fd = kept_ ? status_fd_ : -1;
  }
  if (status_fd < 0) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  }
  // Under a keeper the command's end is the status word (or the end of the pipe, when the
  // keeper itself was killed): either is there to read without waiting.
  pollfd p{.fd = status_fd, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, 0) <= 0) return false;
  (void)Wait();
  return true;
}

Result<ExitStatus> Command::WaitAll() {
  Result<ExitStatus> own = Wait();
  bool kept;
  {
    std::lock_guard lock(mu_);
    kept = kept_;
  }
  if (!own.ok() || !kept) return own;
  Result<ExitStatus> keeper = Reap();
  if (!keeper.ok()) return keeper.error();
  return own;
}

Result<ExitStatus> Command::Reap() {
  pid_t pid;
  uint64_t remote_id;
  {
    std::lock_guard lock(mu_);
    if (!StartedLocked()) return Error::New("exec: not started");
    if (reaped_) return status_;
    pid = pid_;
    remote_id = remote_id_;
  }
  if (remote_id != 0) {
    Result<int> raw = keeper_host->WaitKeeper(remote_id);
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
    if (!raw.ok()) return raw.error();
    reaped_ = true;
    status_ = WIFSIGNALED(*raw) ? ExitStatus{-1, WTERMSIG(*raw)} : ExitStatus{WEXITSTATUS(*raw), 0};
    return status_;
  }
  // Wait for the end without reaping, so that the id stays ours while KillTree may still use
  // it; then reap under the lock.
  siginfo_t info;
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::New("wait: " + ReasonText(errno));
  reaped_ = true;
  if (WIFSIGNALED(raw)) {
    status_ = ExitStatus{-1, WTERMSIG(raw)};
  } else {
    status_ = ExitStatus{WEXITSTATUS(raw), 0};
  }
  return status_;
}

}  // namespace vusk::proc

#include "internal/sandbox/kept.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/fileutil/read.h"
#include "internal/proc/keeper.h"
#include "internal/proc/proc.h"

namespace vusk::sandbox::internal {
namespace {

namespace launch = proc::keeper::launch;

// How long the launcher may take to report ready: bubblewrap's start is milliseconds, but a
// machine under load may take much longer.
constexpr auto kReadyWait = std::chrono::seconds(20);
// How long bubblewrap may take to end once the launcher has.
constexpr auto kEndWait = std::chrono::seconds(2);
// What is kept of bubblewrap's own complaints.
constexpr size_t kMaxComplaint = 4096;

std::string Reason(int err) { return std::strerror(err); }

}  // namespace

Kept::Kept(std::vector<std::string> plan, std::shared_ptr<void> hold)
    : plan_(std::move(plan)), hold_(std::move(hold)) {}

Result<std::shared_ptr<Kept>> Kept::Start(std::vector<std::string> plan,
                                          std::shared_ptr<void> hold, bool private_network) {
  if (plan.empty() || plan.back() != "--") return Error::New("sandbox: no plan to start");
  if (proc::keeper::ProgramPath().empty()) {
    return Error::New(std::string("sandbox: no ") + proc::keeper::kProgramName +
                      " beside this program");
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return Error::New("sandbox: socketpair: " + Reason(errno));
  }
  std::shared_ptr<Kept> kept(new Kept(std::move(plan), std::move(hold)));
  kept->socket_ = pair[0];
  kept->monitor_ = std::jthread([k = kept.get(), theirs = pair[1]] { k->Monitor(theirs); });
  std::unique_lock lock(kept->mu_);
  if (!kept->cv_.wait_for(lock, kReadyWait, [&] { return kept->ready_ || kept->dead_; })) {
    return Error::New("sandbox: the launcher did not start in time");
  }
  if (kept->dead_) return Error::New(kept->why_);
  if (private_network) {
    // The launcher is bubblewrap's one child, the sandbox's first process: its namespace is
    // given its way out before anything runs there.
    const pid_t bwrap = kept->bwrap_pid_;
    lock.unlock();
    const std::string children =
        fileutil::ReadRegularFile("/proc/" + std::to_string(bwrap) + "/task/" + std::to_string(bwrap) + "/children",
                                  {.max_bytes = 4096})
            .value_or("");
    const pid_t first = static_cast<pid_t>(std::strtol(children.c_str(), nullptr, 10));
    if (first <= 0) return Error::New("sandbox: its first process is not to be found");
    kept->net_ = VUSK_TRY(PrivateNet::Attach(first));
  }
  return kept;
}

Kept::~Kept() {
  // The launcher exits when its socket closes, and the sandbox with it.
  if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
  if (monitor_.joinable()) monitor_.join();
  if (socket_ >= 0) close(socket_);
}

bool Kept::Alive() const {
  std::lock_guard lock(mu_);
  return !dead_;
}

void Kept::End() {
  // The launcher exits when its socket closes; a command in flight then fails with the reason.
  if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
}

std::shared_ptr<void> Kept::Lease(const std::shared_ptr<Kept>& self) {
  struct Held {
    std::shared_ptr<Kept> kept;
    ~Held() { kept->Release(); }
  };
  {
    std::lock_guard lock(mu_);
    ++leases_;
  }
  return std::shared_ptr<void>(new Held{self});
}

void Kept::Release() {
  bool end;
  {
    std::lock_guard lock(mu_);
    end = --leases_ == 0 && retired_;
  }
  if (end) End();
}

void Kept::Retire() {
  bool end;
  {
    std::lock_guard lock(mu_);
    retired_ = true;
    end = leases_ == 0;
  }
  if (end) End();
}

void Kept::Ended(std::string why) {
  std::lock_guard lock(mu_);
  dead_ = true;
  why_ = std::move(why);
  cv_.notify_all();
}

void Kept::Monitor(int theirs) {
  std::vector<std::string> args(plan_.begin() + 1, plan_.end());
  // The launcher is the sandbox's first process itself: it reaps what is left to it as
  // bubblewrap's own first process would, and saves that process's start.
  args.insert(args.end() - 1, "--as-pid-1");
  args.push_back(proc::keeper::ProgramPath());
  args.push_back(launch::kLaunchMode);
  proc::Command bwrap(plan_[0], std::move(args));
  bwrap.env = std::vector<std::string>{};  // the launcher needs nothing of ours
  bwrap.stdin_mode = proc::Stdio::kNull;
  bwrap.stdout_mode = proc::Stdio::kNull;
  bwrap.stderr_mode = proc::Stdio::kPipe;
  bwrap.fd3 = theirs;
  proc::PrepareShellPATHProbe(&bwrap);  // a session of its own, far from our terminal
  const Status started = bwrap.Start();
  close(theirs);
  {
    std::lock_guard lock(mu_);
    bwrap_pid_ = bwrap.Pid().value_or(0);
  }
  if (!started.ok()) {
    Ended("sandbox: " + started.error().Text());
    return;
  }
  std::string complaint;
  bool complaints_open = true;
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {bwrap.StderrFd(), POLLIN, 0}};
    if (poll(fds, complaints_open ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (complaints_open && fds[1].revents != 0) {
      char buf[1024];
      const ssize_t n = read(fds[1].fd, buf, sizeof buf);
      if (n > 0 && complaint.size() < kMaxComplaint) complaint.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) complaints_open = false;
    }
    if (fds[0].revents == 0) continue;
    launch::Reply reply;
    const ssize_t n = recv(socket_, &reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof reply)) break;  // closed: the launcher is gone
    std::lock_guard lock(mu_);
    if (reply.kind == launch::kReady) ready_ = true;
    if (reply.kind == launch::kEnded) ended_[reply.id] = reply.status;
    cv_.notify_all();
  }
  // Whatever bubblewrap said on its way out (a start that failed) is the reason.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
       complaints_open && complaint.size() < kMaxComplaint &&
       std::chrono::steady_clock::now() < until;) {
    pollfd fd{bwrap.StderrFd(), POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buf[1024];
    const ssize_t n = read(fd.fd, buf, sizeof buf);
    if (n <= 0) break;
    complaint.append(buf, static_cast<size_t>(n));
  }
  complaint.resize(std::min(complaint.size(), kMaxComplaint));
  const std::string said(TrimSpace(complaint));
  Ended(said.empty() ? "sandbox: the sandbox ended" : "sandbox: " + said);
  // With the launcher gone bubblewrap ends at once, having reaped everything inside; one that
  // does not is ended with all it holds.
  auto [waited, stop] = Context::WithTimeout(Context::Background(), kEndWait);
  {
    auto kill_late = waited.OnCancel([&bwrap] { proc::KillTree(&bwrap); });
    (void)bwrap.Wait();
  }
  stop();
}

Result<uint64_t> Kept::StartKeeper(const int* fds, uint32_t flags) {
  launch::Request request;
  {
    std::lock_guard lock(mu_);
    if (dead_) return Error::New(why_);
    request.id = next_id_++;
  }
  request.kind = launch::kStart;
  request.flags = flags;
  iovec part{&request, sizeof request};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * launch::kStartFds)] = {};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * launch::kStartFds);
  std::memcpy(CMSG_DATA(c), fds, sizeof(int) * launch::kStartFds);
  ssize_t n;
  do {
    n = sendmsg(socket_, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof request)) {
    return Error::New("sandbox: the launcher cannot be reached: " + Reason(errno));
  }
  return request.id;
}

void Kept::SignalKeeper(uint64_t id, int sig) {
  launch::Request request;
  request.kind = launch::kSignal;
  request.id = id;
  request.signal = sig;
  while (send(socket_, &request, sizeof request, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

Result<int> Kept::WaitKeeper(uint64_t id) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return dead_ || ended_.count(id) != 0; });
  auto it = ended_.find(id);
  if (it == ended_.end()) return Error::New(why_);
  const int status = it->second;
  ended_.erase(it);
  return status;
}

}  // namespace vusk::sandbox::internal

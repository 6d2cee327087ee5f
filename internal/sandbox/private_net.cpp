/*
 * Connects a running sandbox's network namespace to the outside by running slirp4netns, and
 * supplies the resolver file that goes with it. Attach opens the two namespace descriptors, starts
 * the translator with paths to them, and returns only after the ready pipe has delivered its byte.
 * From then on the PrivateNet object owns the process and both descriptors, so the network lasts
 * as long as that object.
 */
#include "internal/sandbox/private_net.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/read.h"
#include "internal/proc/proc.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::sandbox::internal {
namespace {

// How long slirp4netns may take to bring the interface up: milliseconds, but a loaded machine
// may take much longer.
constexpr auto kConfigureWait = std::chrono::seconds(20);
// The translator's own resolver (its default network, 10.0.2.0/24).
constexpr std::string_view kResolvConf = "nameserver 10.0.2.3\n";

}  // namespace

// The same path is given as found and as required, so no $PATH search takes part. The answer is
// fixed at the first call: installing slirp4netns later changes nothing until the process
// restarts.
bool PrivateNet::Available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = RunnerUsable(std::string(kSlirpPath), nullptr, kSlirpPath); });
  return available;
}

Result<std::unique_ptr<PrivateNet>> PrivateNet::Attach(pid_t sandbox_pid) {
  auto fail = [](std::string_view what) {
    return Error::New("sandbox network: " + std::string(what) + ": " + std::strerror(errno));
  };
  // Owned from the first line, so that each early return below runs the destructor, which stops a
  // started translator and closes whatever is open. Plain new, because make_unique cannot reach
  // the private constructor.
  std::unique_ptr<PrivateNet> net(new PrivateNet());
  const std::string ns = "/proc/" + std::to_string(sandbox_pid) + "/ns/net";
  net->net_fd_ = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (net->net_fd_ < 0) return fail("open " + ns);
  // Joining a network namespace needs privileges in the user namespace that owns it, so the
  // translator must be told of that one too.
  net->owner_fd_ = ioctl(net->net_fd_, NS_GET_USERNS);
  if (net->owner_fd_ < 0) return fail("the owner of " + ns);
  if (fcntl(net->owner_fd_, F_SETFD, FD_CLOEXEC) != 0) return fail("fcntl");
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return fail("pipe");
  // The translator inherits neither namespace descriptor (both are close-on-exec) and opens them
  // through this process's /proc entry: with pid 4242 and net_fd_ 7 it gets /proc/4242/fd/7. They
  // must therefore stay open while it starts.
  const std::string ours = "/proc/" + std::to_string(getpid()) + "/fd/";
  // fd 3 is the ready pipe's end: "1" once the interface is up, closed without it on a failure.
  net->cmd_ = std::make_unique<proc::Command>(std::string(kSlirpPath),
                            std::vector<std::string>{"--configure", "--mtu=65520", "--disable-host-loopback", "--enable-sandbox",
                             "--enable-seccomp", "--ready-fd=3", "--userns-path=" + ours + std::to_string(net->owner_fd_),
                             "--netns-type=path", ours + std::to_string(net->net_fd_), "tap0"});
  net->cmd_->env = std::vector<std::string>{};
  net->cmd_->stdin_mode = proc::Stdio::kNull;
  net->cmd_->stdout_mode = proc::Stdio::kNull;
  net->cmd_->stderr_mode = proc::Stdio::kNull;
  net->cmd_->fd3 = ready[1];
  proc::PrepareShellPATHProbe(net->cmd_.get());  // a session of its own, far from our terminal
  // Under a keeper: it ends when we do, also by SIGKILL.
  proc::SetKeepDescendants(net->cmd_.get());
  const Status started = net->cmd_->Start();
  // With our copy of the write end left open, a translator that dies early would cause no end of
  // file, and the poll below would sit out its full 20000 ms.
  close(ready[1]);
  if (!started.ok()) {
    close(ready[0]);
    return Error::Wrap("sandbox network", started.error());
  }
  pollfd fd{ready[0], POLLIN, 0};
  int polled;
  do {
    polled = poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kConfigureWait).count()));
  } while (polled < 0 && errno == EINTR);
  char byte = 0;
  // poll also returns above 0 when the writer hung up; read then gives 0 bytes. A timeout skips
  // the read, which could block, and ends in the same error.
  const ssize_t n = polled > 0 ? read(ready[0], &byte, 1) : 0;
  close(ready[0]);
  if (n != 1 || byte != '1') return Error::New("sandbox network: slirp4netns did not bring the network up");
  return net;
}

PrivateNet::~PrivateNet() {
  if (cmd_ && cmd_->Pid()) {
    proc::KillTree(cmd_.get());
    (void)cmd_->Wait();
  }
  if (net_fd_ >= 0) close(net_fd_);
  if (owner_fd_ >= 0) close(owner_fd_);
}

std::string PrivateNetResolvConf() {
  const std::string dir = config::CacheDir();
  if (dir.empty()) return {};
  const std::string path = config::JoinPath({dir, "sandbox-resolv.conf"});
  // A failed read and different content are treated alike: the file is written again. Matching
  // content costs no write.
  auto have = fileutil::ReadRegularFile(path, {.max_bytes = 4096, .follow_links = false});
  if (have.ok() && *have == kResolvConf) return path;
  if (!fileutil::AtomicWriteFile(path, kResolvConf, 0644).ok()) return {};
  return path;
}

}  // namespace vusk::sandbox::internal

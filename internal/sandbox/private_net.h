// A network of its own for a kept sandbox whose commands may use the network: the sandbox is
// started in a namespace of its own (bubblewrap's --unshare-net), and slirp4netns gives it a way
// out, translated in user space by an unprivileged process outside. What it may reach outside
// stays reachable; this computer's own 127.0.0.1 does not, nor what another conversation's
// commands serve in their sandbox. Its names are resolved by slirp4netns's forwarder, which asks
// this computer's resolvers. The translator ends when its holder lets go, also when this program
// is killed.
//
//   if (PrivateNet::Available()) plan = BwrapArgv(spec, {}, /*private_network=*/true);
//   auto net = VUSK_TRY(PrivateNet::Attach(sandbox_pid));  // before its first command
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/proc/command.h"

namespace vusk::sandbox::internal {

inline constexpr std::string_view kSlirpPath = "/usr/bin/slirp4netns";

class PrivateNet {
 public:
  // Whether slirp4netns is there, as the system installed it (root-owned, writable by nobody
  // else). Looked at once per process.
  static bool Available();
  // Brings up the network of the sandbox whose first process is `sandbox_pid`, and waits until it
  // is configured (or fails).
  static Result<std::unique_ptr<PrivateNet>> Attach(pid_t sandbox_pid);
  ~PrivateNet();
  PrivateNet(const PrivateNet&) = delete;
  PrivateNet& operator=(const PrivateNet&) = delete;

 private:
  PrivateNet() = default;
  std::unique_ptr<proc::Command> cmd_;
  // The sandbox's network namespace and the user namespace that owns it (bubblewrap's outer one:
  // the sandbox's own is nested inside), held open for the translator to join by their names
  // under /proc/<our pid>/fd.
  int net_fd_ = -1, owner_fd_ = -1;
};

// The resolver file a sandbox with a network of its own reads as /etc/resolv.conf: the
// translator's forwarder. Written once into the program's cache folder; "" when it cannot be.
std::string PrivateNetResolvConf();

}  // namespace vusk::sandbox::internal

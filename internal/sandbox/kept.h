// A bubblewrap sandbox kept for one session's shell commands. Starting bubblewrap costs several
// milliseconds a command; a session (a chat, a desktop tab) runs many, so its sandbox is started
// once and kept while its plan (the argument list: network, write roots, the folders it binds)
// stays the same, and a change of plan starts a new one. Inside runs the launcher of
// vusk-keeper (proc/keeper.h), confined as every command is, which starts a keeper for each
// command sent over an inherited socket; the command's streams and its status come straight
// from its keeper. The commands of one session therefore share the sandbox's private /tmp and
// process namespace: the same rights, no more. A dead launcher is replaced at the next command,
// and the sandbox ends with its last holder (the session, its running commands) or the program.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/proc/command.h"
#include "internal/sandbox/private_net.h"

namespace vusk::sandbox::internal {

class Kept final : public proc::KeeperHost {
 public:
  // Starts bubblewrap with `plan` (its argument list up to and including "--") around the
  // launcher, and waits until the launcher is ready; `hold` is kept as long as the sandbox.
  // With `private_network` (a plan with a network namespace of its own that may reach outside)
  // the sandbox's network is brought up before its first command (private_net.h).
  static Result<std::shared_ptr<Kept>> Start(std::vector<std::string> plan,
                                             std::shared_ptr<void> hold, bool private_network = false);
  ~Kept() override;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  const std::vector<std::string>& Plan() const { return plan_; }
  // False once the launcher is gone: its commands have ended with it.
  bool Alive() const;
  // Ends the sandbox now, with every process in it (daemons and background jobs too), whoever
  // still holds it; bubblewrap takes everything inside down with the launcher.
  void End();
  // A hold for one foreground command. A retired sandbox ends once the last of these is gone.
  std::shared_ptr<void> Lease(const std::shared_ptr<Kept>& self);
  // Ends the sandbox once no foreground command runs in it any more (at once when none does):
  // what a command left running there ends with it.
  void Retire();

  Result<uint64_t> StartKeeper(const int* fds, uint32_t flags) override;
  void SignalKeeper(uint64_t id, int sig) override;
  Result<int> WaitKeeper(uint64_t id) override;

 private:
  Kept(std::vector<std::string> plan, std::shared_ptr<void> hold);
  // The monitor's thread: starts bubblewrap (a sandbox dies with the thread that started it),
  // then takes the launcher's replies until its socket closes.
  void Monitor(int theirs);
  void Ended(std::string why);
  void Release();

  const std::vector<std::string> plan_;
  const std::shared_ptr<void> hold_;
  std::unique_ptr<PrivateNet> net_;  // set by Start, before any command
  int socket_ = -1;  // ours; the launcher holds the other end
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool ready_ = false;
  bool dead_ = false;
  std::string why_;                          // why the sandbox ended, once dead
  std::unordered_map<uint64_t, int> ended_;  // wait statuses not yet taken, by keeper id
  uint64_t next_id_ = 1;
  int leases_ = 0;        // foreground commands running
  bool retired_ = false;  // to end once leases_ is 0
  pid_t bwrap_pid_ = 0;   // once bubblewrap started
  std::jthread monitor_;
};

}  // namespace vusk::sandbox::internal

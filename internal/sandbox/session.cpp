#include <algorithm>
#include <mutex>
#include <utility>

#include "internal/sandbox/kept.h"
#include "internal/sandbox/placeholders.h"
#include "internal/sandbox/resolve.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::sandbox {

struct Session::State {
  std::mutex mu;  // guards the fields below
  std::shared_ptr<internal::PlaceHold> hold;
  std::shared_ptr<internal::Kept> kept;
  // A plan whose kept sandbox could not start: its commands get sandboxes of their own.
  std::vector<std::string> failed_plan;
  bool ended = false;  // End was called: no command runs here any more
};

Session::Session() : state_(std::make_unique<State>()) {}

Session::~Session() { End(); }

void Session::End() {
  std::shared_ptr<internal::Kept> kept;
  {
    std::lock_guard lock(state_->mu);
    state_->ended = true;
    kept = std::move(state_->kept);
  }
  if (kept) kept->End();
}

Result<CommandLine> Session::Command(const Spec& spec, const Shell& shell,
                                     std::string_view command, Lifetime lifetime) {
  if (!spec.enforce()) return CommandLine{shell.argv(command), false};
  return CommandWithRunner(spec, shell, command, Available(), lifetime);
}

Result<CommandLine> Session::CommandWithRunner(const Spec& spec, const Shell& shell,
                                               std::string_view command, bool runner_available,
                                               Lifetime lifetime) {
  if (!spec.enforce()) return CommandLine{shell.argv(command), false};
  if (!runner_available) return ErrUnavailable();
  std::lock_guard lock(state_->mu);
  if (state_->ended) return Error::New(std::string(kEndedText));
  // The hold's check and the plan look at the same places: each once for this command.
  internal::ResolveScope resolve_once;
  // The places a command may not create are made once, and stay while the session holds them.
  if (!state_->hold || !state_->hold->Covers(spec)) {
    state_->hold = VUSK_TRY(internal::PlaceHold::Take(spec));
    // The hold before, gone with the assignment, may have removed placeholders the plan looks at.
    internal::Made();
  }
  // Where the commands may use the network, the kept sandbox still has a namespace of its own:
  // another conversation's servers on its own 127.0.0.1 are not this one's to reach.
  const bool private_network = spec.Network && internal::PrivateNet::Available();
  std::vector<std::string> plan = BwrapArgv(spec, {}, private_network);
  if (plan == state_->failed_plan) return sandbox::CommandWithRunner(spec, shell, command, true, lifetime);
  if (!state_->kept || !state_->kept->Alive() || state_->kept->Plan() != plan) {
    // The sandbox before, if any, ends once its running commands have, and what they left
    // running there with it.
    if (state_->kept) std::exchange(state_->kept, nullptr)->Retire();
    Result<std::shared_ptr<internal::Kept>> fresh = internal::Kept::Start(
        plan, state_->hold, spec.Network && std::find(plan.begin(), plan.end(), "--unshare-net") != plan.end());
    if (!fresh.ok()) {
      state_->failed_plan = std::move(plan);
      // Where no launcher runs in the sandbox (the program's folder hidden from it, say), each
      // command gets a sandbox of its own.
      return sandbox::CommandWithRunner(spec, shell, command, true, lifetime);
    }
    state_->kept = *std::move(fresh);
  }
  // A background job lives in the sandbox as long as the sandbox; a foreground command keeps a
  // retired sandbox until it has ended.
  std::shared_ptr<void> hold = lifetime == Lifetime::kDescendants
                                   ? std::shared_ptr<void>(state_->kept)
                                   : state_->kept->Lease(state_->kept);
  return CommandLine{shell.argv(command), true, std::move(hold), state_->kept};
}

}  // namespace vusk::sandbox

#include <mutex>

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
};

Session::Session() : state_(std::make_unique<State>()) {}

Session::~Session() = default;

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
  // The places a command may not create are made once, and stay while the session holds them.
  if (!state_->hold || !state_->hold->Covers(spec)) {
    state_->hold = VUSK_TRY(internal::PlaceHold::Take(spec));
  }
  std::vector<std::string> plan = BwrapArgv(spec, {});
  if (plan == state_->failed_plan) return sandbox::CommandWithRunner(spec, shell, command, true, lifetime);
  if (!state_->kept || !state_->kept->Alive() || state_->kept->Plan() != plan) {
    // The sandbox before, if any, ends once its last command has.
    state_->kept.reset();
    Result<std::shared_ptr<internal::Kept>> fresh =
        internal::Kept::Start(plan, state_->hold);
    if (!fresh.ok()) {
      state_->failed_plan = std::move(plan);
      // Where no launcher runs in the sandbox (the program's folder hidden from it, say), each
      // command gets a sandbox of its own.
      return sandbox::CommandWithRunner(spec, shell, command, true, lifetime);
    }
    state_->kept = *std::move(fresh);
  }
  CommandLine line{shell.argv(command), true, state_->kept, state_->kept};
  return line;
}

}  // namespace vusk::sandbox

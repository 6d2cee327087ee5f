// The bounded runner every child of the material features goes through.
#include <algorithm>
#include <chrono>

#include "desktop/materials/case_materials.h"
#include "internal/proc/capped_run.h"

namespace vusk::desktop {

// Runs the child through proc::RunCapped and folds the result into one status, looked at in this
// order: the context's error, a failure to run, the runner's timeout, an unsuccessful exit.
// Whenever the run returned a result, its text and truncation flag are kept, even beside a failing
// status.
materialCommandOutcome runMaterialCommand(const Context& ctx, const materialCommand& command, size_t limit) {
  proc::CappedRunOptions opts;
  // The context carries the caller's deadline; the runner's own only backs it up.
  opts.timeout = std::chrono::hours(1);
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    // The clamp comes before the extra second: 90 s left gives 91 s, a deadline passed 5 s ago
    // gives 1 s, and three hours left gives one hour and one second.
    opts.timeout = std::clamp(left, std::chrono::milliseconds(0), opts.timeout) + std::chrono::seconds(1);
  }
  opts.max_output = limit;
  opts.merge_output = true;
  opts.env = command.env;
  opts.dir = command.dir;
  opts.fd3 = command.fd3;
  opts.ctx = ctx;
  materialCommandOutcome outcome;
  auto run = proc::RunCapped(command.program, command.args, opts);
  if (auto err = ctx.Err()) {
    outcome.status = *err;
    if (run.ok()) outcome.output = std::move(run->out.text), outcome.overflow = run->out.truncated;
    return outcome;
  }
  if (!run.ok()) {
    outcome.status = std::move(run).error();
    return outcome;
  }
  outcome.output = std::move(run->out.text);
  outcome.overflow = run->out.truncated;
  if (run->timed_out) {
    outcome.status = Error::New("context deadline exceeded", std::string(kDeadlineCode));
  } else if (!run->status.Success()) {
    outcome.status = Error::New(run->status.String());
  }
  return outcome;
}

}  // namespace vusk::desktop

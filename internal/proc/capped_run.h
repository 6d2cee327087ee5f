// Running a helper program to its end under a deadline, with its output capped while it is
// produced: a hostile input (a damaged PDF, a huge repository) can neither hang the caller nor
// flood its memory.
//
// The program runs in a session of its own under a keeper (proc.h): at the deadline it and
// every process it started get SIGKILL, also those that left its group or session (as do those
// it leaves behind when it ends), and the runner waits at most `wait_delay` more for the output
// streams to close. The same happens when the context ends first (cancelled, or past its own
// deadline), and when the caller's process dies. Output past `max_output` bytes per stream is
// read and dropped, so the program is never disturbed by a full pipe.
//
//   proc::CappedRunOptions opts{.timeout = std::chrono::seconds(8)};
//   auto run = VUSK_TRY(proc::RunCapped("pdftotext", {"-enc", "UTF-8", path, "-"}, opts));
//   if (run.timed_out) ...; if (!run.status.Success()) ...; use(run.out.text);
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proc/command.h"

namespace vusk::proc {

struct CappedRunOptions {
  std::chrono::milliseconds timeout{8000};
  std::chrono::milliseconds wait_delay{1000};
  std::size_t max_output = 65536;                // per stream
  std::optional<std::vector<std::string>> env;  // unset: inherit ours
  std::string dir;                              // empty: our current folder
  Context ctx = Context::Background();
  // Standard error into the same pipe as standard output, so both come interleaved as written
  // in `out`, capped as one stream; `err` stays empty.
  bool merge_output = false;
  // A descriptor of ours (a folder, say) the program gets as descriptor 3, with nothing else
  // passed above its standard streams; -1: none.
  int fd3 = -1;
};

struct CappedOutput {
  std::string text;  // the first max_output bytes
  bool truncated = false;
};

struct CappedRun {
  CappedOutput out;
  CappedOutput err;
  ExitStatus status;  // code -1 with signal 9 after a kill at the deadline
  bool timed_out = false;
  bool cancelled = false;  // the context ended before the program did (it was killed)
};

// An error only when the program could not be started (missing, not executable).
Result<CappedRun> RunCapped(const std::string& program, const std::vector<std::string>& args,
                            const CappedRunOptions& opts);

}  // namespace vusk::proc

// Running one hook command: `sh -c <command>` in a process group of its own, the event's JSON
// on its standard input, the child environment without stored keys, both outputs kept up to
// kOutputCapBytes each. At the time-out (or when the caller's context ends) the whole group is
// killed; once the shell has ended the pipes get kOutputGrace more to close, then they are cut
// and whatever the command left running in its group is killed too, so no hook outlives its run.
//
//   hook::SpawnResult r = hook::DefaultSpawner(ctx, {.Command = "jq .toolName", .Stdin = payload,
//                                                    .Timeout = std::chrono::seconds(5)});
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vusk::hook {

inline constexpr size_t kOutputCapBytes = 262144;
inline constexpr std::chrono::milliseconds kOutputGrace{500};

struct SpawnInput {
  std::string Command;
  std::string Cwd;  // "": ours
  std::string Stdin;
  std::chrono::milliseconds Timeout{0};
};

struct SpawnResult {
  int ExitCode = -1;  // -1 also when a signal ended the shell
  std::string Stdout, Stderr;  // trimmed
  bool TimedOut = false;
  std::optional<Error> SpawnErr;  // could not be run, or the caller's context ended
  bool Truncated = false;         // an output passed kOutputCapBytes
};

using Spawner = std::function<SpawnResult(const Context&, const SpawnInput&)>;

SpawnResult DefaultSpawner(const Context& ctx, const SpawnInput& in);

// Keeps the first `cap` bytes written to it; a write never fails and never blocks the writer.
class CappedBuffer {
 public:
  explicit CappedBuffer(size_t cap = kOutputCapBytes) : cap_(cap) {}
  void Write(std::string_view data);
  const std::string& Data() const { return data_; }
  bool Truncated() const { return truncated_; }

 private:
  size_t cap_;
  std::string data_;
  bool truncated_ = false;
};

}  // namespace vusk::hook

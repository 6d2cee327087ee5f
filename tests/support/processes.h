// Test helpers: whether any "sleep N" process (or one marked by its environment) still runs
// anywhere on the machine, found by a scan of /proc. Tests pick durations of their own, made
// unique to the test process, so that tests running in parallel do not see each other's sleeps.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vusk::testing {

// Sleep durations unique to this test process: each of `durations` with ".<our pid>" after it
// (still a whole number of seconds and a fraction), so that the same test running elsewhere on
// the machine at the same time does not see our sleeps, nor we its.
inline std::vector<std::string> UniqueSleeps(const std::vector<std::string>& durations) {
  std::vector<std::string> out;
  for (const std::string& d : durations) out.push_back(d + "." + std::to_string(::getpid()));
  return out;
}

// The contents of a small /proc file, "" when the process is gone (read errors included).
inline std::string ReadProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Whether process `pid` runs and is not a zombie.
inline bool ProcessRuns(const std::string& pid) {
  const std::string stat = ReadProcFile("/proc/" + pid + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The pids of all processes on the machine.
inline std::vector<std::string> AllPids() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::move(pid));
  }
  return out;
}

// The "sleep N" processes (N one of `durations`) that run now, as "<pid> sleep <N>".
inline std::vector<std::string> RunningSleeps(const std::vector<std::string>& durations) {
  std::vector<std::string> found;
  for (const std::string& pid : AllPids()) {
    const std::string cmdline = ReadProcFile("/proc/" + pid + "/cmdline");
    for (const std::string& d : durations) {
      if (cmdline != std::string("sleep\0", 6) + d + std::string(1, '\0')) continue;
      if (ProcessRuns(pid)) found.push_back(pid + " sleep " + d);
    }
  }
  return found;
}

// The running processes whose environment holds `entry` ("NAME=value\0"), for processes a test
// cannot name by their command line (a language server it started with a variable of its own).
inline std::vector<std::string> ProcessesWithEnv(const std::string& entry) {
  std::vector<std::string> found;
  for (const std::string& pid : AllPids()) {
    const std::string env = ReadProcFile("/proc/" + pid + "/environ");
    if (env.find(entry) != std::string::npos && ProcessRuns(pid)) found.push_back(pid);
  }
  return found;
}

// How long a test waits for a process to start or end, which surely happens: generous, so a
// loaded machine (a full parallel suite under the sanitizers) cannot make it fail.
inline constexpr std::chrono::seconds kProcessWait{60};

// The running sleeps of `durations` once there are at least `count` of them, or whatever runs
// when the wait gives up.
inline std::vector<std::string> AwaitSleeps(const std::vector<std::string>& durations,
                                            size_t count) {
  const auto limit = std::chrono::steady_clock::now() + kProcessWait;
  std::vector<std::string> found = RunningSleeps(durations);
  while (found.size() < count && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    found = RunningSleeps(durations);
  }
  return found;
}

// Whether every process with `entry` in its environment has ended within the wait.
inline bool ProcessesWithEnvEnd(const std::string& entry) {
  const auto limit = std::chrono::steady_clock::now() + kProcessWait;
  while (!ProcessesWithEnv(entry).empty()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether every such sleep has ended within the wait.
inline bool SleepsEnd(const std::vector<std::string>& durations) {
  const auto limit = std::chrono::steady_clock::now() + kProcessWait;
  while (!RunningSleeps(durations).empty()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vusk::testing

// Test helpers: whether a process that a shell command wrote into a pid file still runs, and
// whether any "sleep N" process still runs anywhere (tests pick durations of their own, so
// that tests running in parallel do not see each other's sleeps).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vusk::builtin {

// True while the process named in `pidfile` runs (a zombie counts as ended).
inline bool ProcessRuns(const std::filesystem::path& pidfile) {
  std::ifstream in(pidfile);
  std::string pid;
  if (!(in >> pid)) return false;
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Whether that process ends within a few seconds (a SIGKILL takes a moment to land).
inline bool ProcessEnds(const std::filesystem::path& pidfile) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ProcessRuns(pidfile)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The "sleep N" processes (N one of `durations`) that run now, found by a scan of /proc.
inline std::vector<std::string> RunningSleeps(const std::vector<std::string>& durations) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& d : durations) {
      if (cmdline != std::string("sleep\0", 6) + d + std::string(1, '\0')) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      size_t paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z') {
        found.push_back(pid + " sleep " + d);
      }
    }
  }
  return found;
}

// Whether every such sleep has ended within a few seconds.
inline bool SleepsEnd(const std::vector<std::string>& durations) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!RunningSleeps(durations).empty()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vusk::builtin

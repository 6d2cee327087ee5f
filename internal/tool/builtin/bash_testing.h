// Test helpers: whether a process that a shell command wrote into a pid file still runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace vusk::builtin

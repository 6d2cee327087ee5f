// Test helpers: whether a process that a shell command wrote into a pid file still runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/wait.h"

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

// Whether that process ends (a SIGKILL takes a moment to land, longer on a busy machine).
inline bool ProcessEnds(const std::filesystem::path& pidfile) {
  return testing::WaitUntil([&] { return !ProcessRuns(pidfile); }, std::chrono::seconds(60),
                            std::chrono::milliseconds(5));
}

}  // namespace vusk::builtin

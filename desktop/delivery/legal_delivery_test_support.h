// Test helpers for delivered documents: run an outside checker (unzip, pdftotext, soffice) on
// a file with a time limit, and read what it printed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/spawn.h"

namespace vusk::testing {

struct ToolRun {
  int exit_code = -1;  // -1: killed at the time limit or not started
  std::string out;
};

inline ToolRun RunTool(const std::vector<std::string>& argv, const std::filesystem::path& scratch,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  const std::filesystem::path out_path = scratch / "tool.out";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + scratch.string(), "LANG=C.UTF-8"};
  pid_t pid = SpawnChild({.argv = argv, .env = env, .cwd = scratch.string(), .in = null, .out = out, .err = null,
                          .search_path = true});
  close(out);
  close(null);
  ToolRun run;
  run.exit_code = TerminateChild(pid, std::chrono::duration_cast<std::chrono::milliseconds>(limit), nullptr, 0);
  std::ifstream in(out_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  run.out = text.str();
  return run;
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace vusk::testing

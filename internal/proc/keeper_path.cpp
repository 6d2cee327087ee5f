/*
 * Derives the keeper's path from the kernel's link to the running executable, checking each
 * candidate on disk before accepting it.
 */
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/proc/keeper.h"

namespace vusk::proc::keeper {
namespace {

bool IsExecutable(const std::string& path) {
  struct stat st;
  // A folder can pass X_OK too, so the regular-file test is what rejects one.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string FindProgram() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string beside(exe, static_cast<size_t>(n));
    // The slash stays: /opt/bin/vusk becomes /opt/bin/, then /opt/bin/vusk-keeper.
    beside.erase(beside.rfind('/') + 1);
    beside += kProgramName;
    if (IsExecutable(beside)) return beside;
  }
#ifdef VUSK_KEEPER_BUILT_AT
  // Test programs and benchmarks run from their own folders of the build.
  if (IsExecutable(VUSK_KEEPER_BUILT_AT)) return VUSK_KEEPER_BUILT_AT;
#endif
  return "";
}

}  // namespace

const std::string& ProgramPath() {
  // An empty result is kept too, so a keeper installed later goes unnoticed until a restart.
  static const std::string path = FindProgram();
  return path;
}

}  // namespace vusk::proc::keeper

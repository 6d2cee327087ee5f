// `vusk config`: shows or sets the automatic plan mode and the reasoning language without
// opening a session. Each returns the process exit code: 0, 1 (a path, load or write failure)
// or 2 (usage, a flag or a rejected value). A target file that exists but does not load is
// never written.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vusk::cli {

struct CommandOutput {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

int configCommand(const std::vector<std::string>& args, const CommandOutput& io = {});
int configAutoPlanCommand(const std::vector<std::string>& args, const CommandOutput& io = {});
int configReasoningLanguageCommand(const std::vector<std::string>& args, const CommandOutput& io = {});

}  // namespace vusk::cli

// One project check: a shell command that an instruction document requires to pass after the
// turn changed files. The agent puts the project's checks into every tool call; the step
// completion tool refuses a sign-off whose cited writes were not followed by a successful run.
#pragma once

#include <cstdint>
#include <string>

namespace vusk::evidence {

struct VerifyCheck {
  std::string Command;     // trimmed, non-empty
  std::string SourcePath;  // instruction document it came from, as loaded
  int64_t Line = 0;        // 1-based line of the bullet in the document's body

  friend bool operator==(const VerifyCheck&, const VerifyCheck&) = default;
};

}  // namespace vusk::evidence

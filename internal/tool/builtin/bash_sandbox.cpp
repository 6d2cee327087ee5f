#include "internal/tool/builtin/bash_sandbox.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "internal/config/paths.h"
#include "internal/outbound/redacted_cases.h"

namespace vusk::builtin {
namespace {

// The folders of redacted cases a command working in `work_dir` must not see.
std::vector<std::string> RedactedFoldersHiddenFrom(const std::string& work_dir) {
  const std::shared_ptr<const outbound::RedactedCases> cases = outbound::ProcessRedactedCases();
  if (!cases) return {};
  std::string work = work_dir;
  if (work.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) work = cwd;
  }
  return cases->FoldersHiddenFrom(work);
}

}  // namespace

Result<sandbox::Spec> CommandSandbox(const sandbox::Spec& configured, const std::string& work_dir,
                                     const std::function<bool()>& runner_available) {
  const std::vector<std::string> cases = RedactedFoldersHiddenFrom(work_dir);
  if (configured.enforce() && cases.empty()) return configured;
  sandbox::Spec spec = configured;
  for (const std::string& dir : cases) {
    if (std::find(spec.HiddenPaths.begin(), spec.HiddenPaths.end(), dir) == spec.HiddenPaths.end()) {
      spec.HiddenPaths.push_back(dir);
    }
  }
  if (spec.HiddenPaths.empty() || spec.enforce()) return spec;
  if (!runner_available()) {
    return Error::New(std::string(cases.empty() ? kShellNeedsSandboxForPlacesText : outbound::kShellNeedsSandboxText));
  }
  // She switched the sandbox off: it hides, and otherwise lets her commands write in her home and
  // her folders' settings as they would outside it (what runs at her next login stays read-only).
  spec.Mode = "enforce";
  spec.GuardSettings = false;
  if (const std::string home = config::userHomeDir(); !home.empty() && home != "/") spec.WriteRoots.push_back(home);
  return spec;
}

}  // namespace vusk::builtin

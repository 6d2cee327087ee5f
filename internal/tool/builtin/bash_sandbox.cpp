#include "internal/tool/builtin/bash_sandbox.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "internal/outbound/redacted_cases.h"

namespace vusk::builtin {

Result<sandbox::Spec> CommandSandbox(const sandbox::Spec& configured, const std::string& work_dir,
                                     const std::function<bool()>& runner_available) {
  std::string work = work_dir;
  if (work.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) work = cwd;
  }
  sandbox::Spec spec = configured;
  const std::shared_ptr<const outbound::RedactedCases> cases = outbound::ProcessRedactedCases();
  const std::vector<std::string> hidden = cases ? cases->FoldersHiddenFrom(work) : std::vector<std::string>();
  const bool offline = outbound::CommandsOffline(work);
  if (hidden.empty() && !offline) return configured;
  for (const std::string& dir : hidden) {
    if (std::find(spec.HiddenPaths.begin(), spec.HiddenPaths.end(), dir) == spec.HiddenPaths.end()) {
      spec.HiddenPaths.push_back(dir);
    }
  }
  if (offline) spec.Network = false;
  if (!spec.enforce()) {
    if (!runner_available()) {
      return Error::New(std::string(hidden.empty() ? outbound::kShellOfflineNeedsSandboxText : outbound::kShellNeedsSandboxText));
    }
    spec.Mode = "enforce";
  }
  return spec;
}

}  // namespace vusk::builtin

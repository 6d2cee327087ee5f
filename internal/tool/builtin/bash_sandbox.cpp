/*
 * Copies the configured sandbox settings and adds the case folders to be hidden from the working
 * folder; with nothing to hide, the settings come back unchanged.
 */
#include "internal/tool/builtin/bash_sandbox.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "internal/outbound/redacted_cases.h"

namespace vusk::builtin {

Result<sandbox::Spec> CommandSandbox(const sandbox::Spec& configured, const std::string& work_dir,
                                     const std::function<bool()>& runner_available) {
  const std::shared_ptr<const outbound::RedactedCases> cases = outbound::ProcessRedactedCases();
  if (!cases) return configured;
  std::string work = work_dir;
  // Without a folder of its own the command is judged by the process's current directory.
  if (work.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) work = cwd;
  }
  const std::vector<std::string> hidden = cases->FoldersHiddenFrom(work);
  if (hidden.empty()) return configured;
  sandbox::Spec spec = configured;
  for (const std::string& dir : hidden) {
    if (std::find(spec.HiddenPaths.begin(), spec.HiddenPaths.end(), dir) == spec.HiddenPaths.end()) {
      spec.HiddenPaths.push_back(dir);
    }
  }
  // A spec that already enforces needs no runner check; one with Mode "off" becomes "enforce" in
  // the copy only.
  if (!spec.enforce()) {
    if (!runner_available()) return Error::New(std::string(outbound::kShellNeedsSandboxText));
    spec.Mode = "enforce";
  }
  return spec;
}

}  // namespace vusk::builtin

#include "internal/tool/builtin/bash_sandbox.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "internal/config/paths.h"
#include "internal/outbound/redacted_cases.h"

namespace vusk::builtin {
namespace {

// The folder a command works in: `work_dir`, or the process's own where none is given.
std::string WorkFolder(const std::string& work_dir) {
  if (!work_dir.empty()) return work_dir;
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
}

}  // namespace

Result<sandbox::Spec> CommandSandbox(const sandbox::Spec& configured, const std::string& work_dir,
                                     const std::function<bool()>& runner_available) {
  const std::string work = WorkFolder(work_dir);
  const std::shared_ptr<const outbound::RedactedCases> redacted = outbound::ProcessRedactedCases();
  const std::vector<std::string> cases = redacted ? redacted->FoldersHiddenFrom(work) : std::vector<std::string>();
  const bool offline = outbound::CommandsOffline(work);
  if (configured.enforce() && cases.empty() && !offline) return configured;
  sandbox::Spec spec = configured;
  for (const std::string& dir : cases) {
    if (std::find(spec.HiddenPaths.begin(), spec.HiddenPaths.end(), dir) == spec.HiddenPaths.end()) {
      spec.HiddenPaths.push_back(dir);
    }
  }
  if (offline) spec.Network = false;
  if (spec.enforce() || (spec.HiddenPaths.empty() && !offline)) return spec;
  if (!runner_available()) {
    const std::string_view why = !cases.empty() ? outbound::kShellNeedsSandboxText
                                 : offline      ? outbound::kShellOfflineNeedsSandboxText
                                                : kShellNeedsSandboxForPlacesText;
    return Error::New(std::string(why));
  }
  // She switched the sandbox off: it hides, and otherwise lets her commands write in her home and
  // her folders' settings as they would outside it (what runs at her next login stays read-only).
  spec.Mode = "enforce";
  spec.GuardSettings = false;
  if (const std::string home = config::userHomeDir(); !home.empty() && home != "/") spec.WriteRoots.push_back(home);
  return spec;
}

}  // namespace vusk::builtin

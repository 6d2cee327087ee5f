// Saving a permission rule the user chose to keep: into the `allow` list of the workspace's
// vusk.toml, through the configuration's locked edit path, unless a rule there already covers
// it; the rules it covers go.
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/config/save.h"
#include "internal/control/controller.h"
#include "internal/permission/permission.h"

namespace vusk::control {

std::function<RememberResult(const std::string& rule)> RememberInWorkspace(std::string workspace_root) {
  return [root = std::move(workspace_root)](const std::string& raw) {
    RememberResult r;
    r.Rule = std::string(TrimSpace(raw));
    r.Path = (std::filesystem::path(root.empty() ? "." : root) / "vusk.toml").string();
    constexpr std::string_view kCovered = "control_rule_covered";
    Status st = config::EditFile(r.Path, [&](config::Config* cfg) -> Status {
      auto& allow = cfg->Permissions.Allow;
      for (const std::string& existing : allow) {
        if (permission::RuleCoversString(existing, r.Rule)) {
          r.CoveredBy = existing;
          return Error::New("covered", std::string(kCovered));  // nothing to write
        }
      }
      std::erase_if(allow, [&](const std::string& existing) { return permission::RuleCoversString(r.Rule, existing); });
      allow.push_back(r.Rule);
      return Ok();
    });
    if (!st.ok() && !st.error().Has(kCovered)) {
      r.Err = st.error();
    } else {
      r.Saved = st.ok();
    }
    return r;
  };
}

}  // namespace vusk::control

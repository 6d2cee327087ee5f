// Which legal database the agent of the active tab's workspace consults first and which follow,
// and the change of the lawyer's primary choice. The choice lives in the user configuration
// alone; a change is made through the connector transaction of the shell (the configuration
// files captured, the file written, every tab's runtime reloaded in two phases, and files and
// runtime put back when any step fails), so a refused reload never leaves a half-changed route.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/bridge.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"

namespace vusk::desktop {

class TabRegistry;

struct LegalResearchSourceView {
  std::string id;
  std::string label;
  bool configured = false;
  std::vector<std::string> servers;  // auto-starting servers on this source, trimmed, each once
};

struct LegalResearchRoutingView {
  std::string primary;                 // the configured choice
  std::string effective;               // the source consulted first; empty when none is enabled
  std::vector<std::string> fallbacks;  // the other enabled sources, in configuration order
  std::vector<LegalResearchSourceView> sources;
};

// The route of a configuration (none: the empty view) with the tab's switched-off servers.
// Switched-off servers count as configured but not as enabled.
LegalResearchRoutingView legalResearchRoutingView(const config::Config* cfg, const std::set<std::string>& disabled);

json::Value legalResearchRoutingJSON(const LegalResearchRoutingView& view);

struct LegalResearchRoutingDeps {
  TabRegistry& tabs;
  // Runs `change` of the files of `root` as one connector transaction, refused with the
  // active-work error naming `subject`; the caller holds the runtime mutation lock.
  std::function<Status(const std::string& root, std::string_view subject, const std::function<Status()>& change)>
      transaction;
  // Loads the user configuration for editing, applies the mutation and saves it.
  std::function<Status(const std::function<Status(config::Config*)>&)> editUserConfig;
};

class LegalResearchRouting {
 public:
  explicit LegalResearchRouting(LegalResearchRoutingDeps deps) : deps_(std::move(deps)) {}

  Result<LegalResearchRoutingView> GetLegalResearchRouting();
  Result<LegalResearchRoutingView> SetPrimaryLegalResearchSource(const std::string& name);

 private:
  struct ActiveRoute {
    std::string root = ".";
    std::set<std::string> disabled;
  };
  ActiveRoute activeLegalRoutingSnapshot();
  static Result<config::Config> loadForRoot(const std::string& root);

  LegalResearchRoutingDeps deps_;
};

void RegisterLegalResearchRoutingMethods(BoundMethods& m, std::shared_ptr<LegalResearchRouting> routing);

}  // namespace vusk::desktop

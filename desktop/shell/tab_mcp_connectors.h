// Changes of a legal-research connector (a tool server on the https address of a legal
// database) as one transaction: refused while any tab works, the configuration files captured
// first, every tab's controller rebuilt inside one reload of the children, and the files and
// the runtime put back when any step fails. A lawyer's research route never ends half-changed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace vusk::desktop {

class App;

// The entry's address belongs to one of the legal databases.
bool isLegalResearchConnector(const config::PluginEntry& entry);

// The configuration files of a root as they were: the user file, the root's configuration
// source, the project file and the project's .mcp.json, each path once.
class ConnectorConfigSnapshot {
 public:
  // A link, FIFO or other non-regular file, or one over 8 MiB, is refused: it is never read.
  static Result<ConnectorConfigSnapshot> Capture(const std::string& root);
  // Every file back as captured (an absent one removed); `err` unchanged when that worked, else
  // joined with the restore's error.
  Error rollback(Error err) const;

 private:
  struct Saved {
    std::string path;
    bool present = false;
    std::string content;
    mode_t mode = 0600;
  };
  std::vector<Saved> files_;
};

// The active-work refusal naming `what` when any open tab, its child or a detached runtime works.
Status ensureLiveControllersRuntimeMutationAllowed(App& app, std::string_view what);
// Every tab's controller rebuilt within one configuration reload of the live children.
Status reloadLegalResearchRuntime(App& app);
// The children's configuration reloaded (prepared, then committed), controllers left alone.
Status reloadLiveTabServeProfiles(App& app);
// The whole transaction for a change of the files of `root`; the caller holds runtimeMutationMu.
// Work in progress refuses it with the active-work error naming `subject`.
Status runConnectorTransaction(App& app, const std::string& root, const std::function<Status()>& change,
                               std::string_view subject = "legal research connector");

}  // namespace vusk::desktop

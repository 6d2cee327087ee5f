// The tool servers and language servers of one controller: the host (the caller's shared one or
// one of our own), the eager start with its start-up advice, the background servers offered at
// once through their cached tool schemas, the language-server manager with its four tools, and
// in economy mode the enabling functions that start a source only when the model asks for it.
//
//   ServerSet servers = AddServers({.ctx = ctx, .cfg = &cfg, .root = root, ...});
//   servers.Offer(sources);            // economy: connect_tool_source reaches them
//   co.Host = servers.host; co.Cleanup = servers.Cleanup();
//
// Invariant: whatever AddServers started belongs to the returned set; a failed build calls
// Cleanup() so that no server process outlives it. A shared host is never closed here.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/boot/token_mode.h"
#include "internal/config/config.h"
#include "internal/event/event.h"
#include "internal/installsource/installer.h"
#include "internal/lsp/lsp.h"
#include "internal/plugin/client.h"
#include "internal/plugin/host.h"
#include "internal/tool/registry.h"

namespace vusk::boot {

// How long one server may take to start before the build goes on without it (eager starts, an
// add to a shared host, the start-up advice).
inline constexpr std::chrono::milliseconds kServerStartBudget{5000};
// How long the model's request to enable a configured server waits for it.
inline constexpr std::chrono::seconds kOnDemandConnectBudget{60};

struct ServerSetup {
  Context ctx = Context::Background();  // servers live under it; it lives as long as the controller
  const config::Config* cfg = nullptr;
  std::string root;
  bool economy = false;
  std::set<std::string> disabled;     // tool-server names left out
  std::vector<plugin::Spec> extra;    // the caller's own servers, started eagerly
  std::shared_ptr<plugin::Host> shared_host;  // absent: the set owns its host
  std::ostream* diagnostics = nullptr;        // the servers' standard error; absent: kept by them
  std::shared_ptr<tool::Registry> registry;
  event::SinkPtr sink;
  std::chrono::milliseconds start_budget{0};  // zero: kServerStartBudget
};

class ServerSet {
 public:
  std::shared_ptr<plugin::Host> host;
  std::shared_ptr<lsp::Manager> lsp;  // only when lsp.enabled
  bool owns_host = false;
  // Economy mode: the trimmed names of the servers the model may enable, first-seen order.
  std::vector<std::string> on_demand_names;

  // Closes the owned host, then the language-server manager. Safe to run more than once.
  std::function<void()> Cleanup() const;
  // Fills the language-server and tool-server slots of the tool-source connector.
  void Offer(ToolSources& sources) const;
  // Registers lsp_definition, lsp_references, lsp_hover and lsp_diagnostics once; their names,
  // or nothing when there is no manager or they are registered already.
  std::vector<std::string> AddLSPTools() const;
  // For install_source: connects a configured entry into this session (replacing the tools of
  // an earlier server of that name), and disconnects a server by name.
  installsource::MCPConnector Connector() const;
  installsource::OnDisconnectFunc Disconnector() const;

  struct Shared;  // what the enablers share; defined beside them

 private:
  friend ServerSet AddServers(const ServerSetup& in);
  std::shared_ptr<Shared> shared_;
};

// The trimmed, non-blank names of `names`.
std::set<std::string> DisabledPluginNames(const std::vector<std::string>& names);

// Starts, registers or offers the tool servers and language servers of one build into
// `in.registry`. Never fails: a server that does not start is reported as a notice.
ServerSet AddServers(const ServerSetup& in);

}  // namespace vusk::boot

/*
 * Brings the tool servers of one build into its tool registry, along with the language-server
 * tools. AddServers drops disabled servers, then either starts the rest (full mode) or only
 * records them for the model to enable later (economy mode). The outcome is copied into a shared
 * state that the functions returned by Offer, Connector, Disconnector and Cleanup keep alive after
 * the build. Later connections go through Connect, which swaps a server's old tools for its new
 * ones. During the build, a server that fails to start becomes a notice and does not fail the
 * build.
 */
#include "internal/boot/assembly_servers.h"

#include <mutex>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/boot/notice.h"
#include "internal/boot/server_launch.h"
#include "internal/plugin/cache.h"
#include "internal/plugin/lazy.h"
#include "internal/plugin/naming.h"
#include "internal/plugin/startup_stats.h"

namespace vusk::boot {

// What the enablers of one build share; they outlive Build inside the connector.
struct ServerSet::Shared {
  // The lifetime given to servers connected later. The context of a single tool call would end
  // them together with that call.
  Context ctx = Context::Background();
  std::shared_ptr<plugin::Host> host;
  // Cleanup closes the host only if this is set; a host passed in by the caller stays open for its
  // other users.
  bool owns_host = false;
  std::shared_ptr<lsp::Manager> lsp;
  // The registry holds the connector, which holds this: only a weak reference back.
  std::weak_ptr<tool::Registry> registry;
  std::function<void(std::string_view)> diagnostics;
  // Keyed by trimmed name and filled only in economy mode; not changed once AddServers has
  // returned, so it is read without the lock.
  std::map<std::string, plugin::Spec> on_demand;
  std::string root;

  std::mutex mu;  // guards the fields below
  bool lsp_tools_added = false;
  bool closed = false;
};

namespace {

// One writer shared by every server of the build; lines of two servers never interleave
// inside one chunk.
std::function<void(std::string_view)> LockedWriter(std::ostream* out) {
  // An empty function means "no diagnostics" and is what callers test for. The mutex sits behind a
  // shared_ptr because each server gets a copy of the writer and all copies must take the same
  // lock. The stream is held by plain pointer and must outlive them.
  if (!out) return {};
  auto mu = std::make_shared<std::mutex>();
  return [out, mu](std::string_view chunk) {
    std::lock_guard lock(*mu);
    out->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out->flush();
  };
}

std::vector<plugin::Spec> WithDiagnostics(std::vector<plugin::Spec> specs,
                                          const std::function<void(std::string_view)>& d) {
  if (d) {
    for (auto& s : specs) s.Diagnostics = d;
  }
  return specs;
}

void Register(tool::Registry& reg, const std::vector<tool::ToolPtr>& tools) {
  for (const auto& t : tools) reg.Add(t);
}

// Each server added to the caller's host in turn; one already there is only registered.
void StartOnSharedHost(const ServerSetup& in, plugin::Host& host,
                       const std::vector<plugin::Spec>& specs, std::chrono::milliseconds budget) {
  for (const plugin::Spec& spec : specs) {
    // The budget applies to each server, and they run in turn, so three slow servers can take
    // three budgets. `call` limits only the wait; in.ctx is the lifetime of a server that starts.
    auto [call, cancel] = Context::WithTimeout(in.ctx, budget);
    Result<std::vector<tool::ToolPtr>> tools =
        host.HasClient(spec.Name) ? host.ToolsFor(call, spec.Name)
                                  : host.AddWithLifecycle(in.ctx, call, spec);
    // Another user of the shared host may connect the same server after the HasClient check. Its
    // tools are then listed instead; if that fails too, the first error is kept for the notice.
    if (!tools.ok() && plugin::IsServerAlreadyConnected(tools.error())) {
      if (auto listed = host.ToolsFor(call, spec.Name); listed.ok()) tools = std::move(listed);
    }
    cancel();
    if (tools.ok()) {
      Register(*in.registry, *tools);
    } else {
      EmitNotice(in.sink, event::Level::Warn, "mcp " + spec.Name + ": " + tools.error().Text());
    }
  }
}

// Background servers: a server the host runs already is registered, any other gets its
// placeholders (the cached tools when the cache fits its launch) and starts at once.
void RegisterBackground(const ServerSetup& in, const std::shared_ptr<plugin::Host>& host,
                        const std::vector<plugin::Spec>& specs) {
  for (const plugin::Spec& spec : specs) {
    if (host->HasClient(spec.Name)) {
      auto [call, cancel] = Context::WithTimeout(in.ctx, kServerStartBudget);
      auto listed = host->ToolsFor(call, spec.Name);
      cancel();
      // If the listing fails, the server falls through to the placeholders below and is not lost
      // to the session.
      if (listed.ok()) {
        Register(*in.registry, *listed);
        continue;
      }
    }
    // The cache is looked up by name and launch fingerprint, so tools cached for a different
    // launch of the same server are not offered.
    auto cached = plugin::LoadCachedSchema(spec.Name, plugin::SpecFingerprint(spec));
    Register(*in.registry, plugin::LazyToolset(spec, cached, *host, in.registry, in.ctx, true));
  }
}

bool Disabled(const std::set<std::string>& disabled, const std::string& name) {
  return disabled.count(name) > 0;
}

// Full mode: eager servers first (those whose recent starts ran out of time move to the
// background), then the background ones.
void StartServers(const ServerSetup& in, ServerSet& set,
                  const std::vector<config::PluginEntry>& entries,
                  const std::vector<plugin::Spec>& extra, std::chrono::milliseconds budget,
                  const std::function<void(std::string_view)>& diagnostics) {
  auto [eager_entries, background_entries] = PartitionByTier(entries);
  std::vector<std::string> demoted_reasons;
  std::vector<config::PluginEntry> kept;
  for (config::PluginEntry& e : eager_entries) {
    // Decided before anything starts. A demoted server joins the end of the background list, and
    // its reason is kept for a notice after the start.
    plugin::Recommendation r = plugin::Recommend(e.Name, budget, 0);
    if (r.Demote) {
      demoted_reasons.push_back(r.Reason);
      background_entries.push_back(std::move(e));
    } else {
      kept.push_back(std::move(e));
    }
  }
  std::vector<plugin::Spec> eager = PluginSpecsForRoot(kept, in.root);
  // Servers passed in by the caller are always eager: they skip both the tier split and the
  // demotion check.
  eager.insert(eager.end(), extra.begin(), extra.end());
  eager = WithDiagnostics(std::move(eager), diagnostics);
  std::vector<plugin::Spec> background =
      WithDiagnostics(PluginSpecsForRoot(background_entries, in.root), diagnostics);

  if (!eager.empty()) {
    if (!set.owns_host) {
      StartOnSharedHost(in, *set.host, eager, budget);
    } else {
      auto started = plugin::Host::Start(
          in.ctx, eager,
          {.PerPluginTimeout = budget, .Concurrency = plugin::kDefaultStartConcurrency});
      if (started.ok()) {
        // Replaces the empty host made by AddServers. If the start as a whole failed, that empty
        // host stays, so the background servers still have one to use.
        set.host = std::shared_ptr<plugin::Host>(std::move(started->host));
        Register(*in.registry, started->tools);
        set.host->StartPhaseB(in.ctx, in.sink);
        if (auto [text, any] = MCPStartupNotice(set.host->Failures()); any) {
          EmitNotice(in.sink, event::Level::Warn, text);
        }
      } else {
        EmitNotice(in.sink, event::Level::Warn, started.error().Text());
      }
    }
  }
  // Has to follow the eager start, which may have replaced set.host; placeholders made earlier
  // would be tied to the discarded host.
  RegisterBackground(in, set.host, background);
  for (std::string& reason : demoted_reasons) {
    EmitNotice(in.sink, event::Level::Info, std::move(reason));
  }
}

// Economy mode: nothing starts; the model may enable each server by its trimmed name.
// A later server of a name replaces the earlier one.
void CollectOnDemand(std::map<std::string, plugin::Spec>& by_name, std::vector<std::string>& names,
                     const std::vector<config::PluginEntry>& entries,
                     const std::vector<plugin::Spec>& extra, const std::string& root) {
  std::vector<plugin::Spec> specs = PluginSpecsForRoot(entries, root);
  specs.insert(specs.end(), extra.begin(), extra.end());
  for (plugin::Spec& spec : specs) {
    std::string name(TrimSpace(spec.Name));
    if (name.empty()) continue;
    // `names` keeps the order of first appearance while the map keeps the last spec. For servers
    // "a", "b" and " a " the names are a, b, and a leads to the third. Blank names are skipped.
    if (by_name.count(name) == 0) names.push_back(name);
    by_name[name] = std::move(spec);
  }
}

// Adds `spec` to the host (a server already there is taken as it runs) and puts its tools in
// place of any earlier ones of that server. The server lives as long as the controller; the
// wait ends with `call` or after kOnDemandConnectBudget.
Result<std::vector<std::string>> Connect(const ServerSet::Shared& s, const Context& call,
                                         plugin::Spec spec) {
  if (s.diagnostics) spec.Diagnostics = s.diagnostics;
  auto reg = s.registry.lock();
  if (!reg) return Error::New("session closed");
  // Read before connecting, so that it lists the tools of the server's previous run and not those
  // about to be added.
  const std::vector<std::string> earlier = s.host->RecordedNames(spec.Name);
  auto [wait, cancel] = Context::WithTimeout(call, kOnDemandConnectBudget);
  Result<std::vector<tool::ToolPtr>> tools = s.host->AddWithLifecycle(s.ctx, wait, spec);
  if (!tools.ok() && plugin::IsServerAlreadyConnected(tools.error())) {
    tools = s.host->ToolsFor(wait, spec.Name);
  }
  cancel();
  if (!tools.ok()) return tools.error();
  // Runs only after a successful connection, so a failed one leaves the earlier tools in place. It
  // must also come before AddTools, or new tools that reuse an old name would be removed again.
  reg->RemoveNames(earlier);
  return AddTools(*reg, *tools);
}

// False means the host had no such server. If the registry is already gone, the server is still
// removed and the result is true.
bool Disconnect(const ServerSet::Shared& s, const std::string& name) {
  plugin::Host::Removed removed = s.host->Remove(name);
  if (!removed.found) return false;
  if (auto reg = s.registry.lock()) reg->RemoveNames(removed.tool_names);
  return true;
}

Result<std::string> EnableServer(const ServerSet::Shared& s, const Context& call,
                                 const std::string& name) {
  auto it = s.on_demand.find(name);
  if (it == s.on_demand.end()) return Error::New("no configured MCP server named " + Quote(name));
  std::vector<std::string> names = VUSK_TRY(Connect(s, call, it->second));
  const std::string& server = it->second.Name;
  // A server without tools still counts as connected, so the model is told so in an ordinary
  // answer and not by an error.
  if (names.empty()) return "MCP server " + Quote(server) + " connected but exposed no tools.";
  return "enabled MCP server " + Quote(server) + " tools: " + Join(names, ", ") + ".";
}

}  // namespace

// " fabao " becomes "fabao", blank names are dropped and duplicates merge. The comparison with
// server names is then exact, including case.
std::set<std::string> DisabledPluginNames(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names) {
    std::string_view t = TrimSpace(n);
    if (!t.empty()) out.insert(std::string(t));
  }
  return out;
}

ServerSet AddServers(const ServerSetup& in) {
  ServerSet set;
  set.shared_ = std::make_shared<ServerSet::Shared>();
  // A zero or negative budget means "not set" and selects the default.
  const std::chrono::milliseconds budget =
      in.start_budget.count() > 0 ? in.start_budget : kServerStartBudget;
  const auto diagnostics = LockedWriter(in.diagnostics);
  if (in.shared_host) {
    set.host = in.shared_host;
  } else {
    // An empty start cannot fail; it only makes the host.
    set.host = std::shared_ptr<plugin::Host>(std::move(plugin::Host::Start(in.ctx, {}, {})->host));
    set.owns_host = true;
  }

  std::vector<config::PluginEntry> entries;
  for (const config::PluginEntry& e : in.cfg->AutoStartPlugins()) {
    if (!Disabled(in.disabled, e.Name)) entries.push_back(e);
  }
  std::vector<plugin::Spec> extra;
  for (const plugin::Spec& s : ApplyKnownPluginOverrides(in.extra, in.root)) {
    if (!Disabled(in.disabled, s.Name)) extra.push_back(s);
  }
  if (in.economy) {
    CollectOnDemand(set.shared_->on_demand, set.on_demand_names, entries, extra, in.root);
  } else {
    StartServers(in, set, entries, extra, budget, diagnostics);
  }

  // Created in economy mode too, where its tools are added only when the model asks for them
  // through Offer.
  if (in.cfg->LSP.Enabled) set.lsp = lsp::NewManager(in.root, LSPSpecs(in.cfg->LSP));

  // Filled in after StartServers because that may replace set.host; copied earlier, the later
  // connections and Cleanup would act on the wrong host.
  set.shared_->ctx = in.ctx;
  set.shared_->host = set.host;
  set.shared_->owns_host = set.owns_host;
  set.shared_->lsp = set.lsp;
  set.shared_->registry = in.registry;
  set.shared_->diagnostics = diagnostics;
  set.shared_->root = in.root;
  if (!in.economy) set.AddLSPTools();
  return set;
}

// Returns the names added, or an empty list when there is no language-server manager, the registry
// is gone or the tools were added before. The flag is set under the lock before the tools are
// added, so of two simultaneous callers only one adds them.
std::vector<std::string> ServerSet::AddLSPTools() const {
  std::shared_ptr<Shared> s = shared_;
  if (!s || !s->lsp) return {};
  auto reg = s->registry.lock();
  if (!reg) return {};
  {
    std::lock_guard lock(s->mu);
    if (s->lsp_tools_added) return {};
    s->lsp_tools_added = true;
  }
  return AddTools(*reg, lsp::Tools(s->lsp));
}

// Can be called more than once: `closed` lets only the first call through. The lock is released
// before the closing itself, so that other users of the mutex do not wait for servers to shut
// down.
std::function<void()> ServerSet::Cleanup() const {
  std::shared_ptr<Shared> s = shared_;
  return [s] {
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->closed) return;
      s->closed = true;
    }
    if (s->owns_host) s->host->Close();
    if (s->lsp) s->lsp->Close();
  };
}

void ServerSet::Offer(ToolSources& sources) const {
  // Captures a copy of the whole set, since the function is used after the build, when the
  // original object may be gone. The copy shares the same state, so the "already added" flag holds
  // across all copies.
  sources.lsp = [self = *this](const Context&) -> Result<std::string> {
    if (!self.lsp) return Error::New("LSP is disabled in config");
    std::vector<std::string> names = self.AddLSPTools();
    if (names.empty()) return std::string("LSP tools are already enabled.");
    return "enabled " + Join(names, ", ") + ".";
  };
  sources.mcp = [s = shared_](const Context& call, const std::string& name) {
    return EnableServer(*s, call, name);
  };
  sources.mcp_names = on_demand_names;
}

installsource::MCPConnector ServerSet::Connector() const {
  return [s = shared_](const config::PluginEntry& entry,
                       const std::string& connect_address) -> Result<installsource::MCPConnectResult> {
    plugin::Spec spec = PluginSpecFromEntry(entry, s->root);
    spec.ConnectAddress = connect_address;
    // An install passes no call context here, so the session's own is used; Connect's budget still
    // bounds the wait. The returned Disconnect holds the shared state and undoes the connection by
    // server name.
    std::vector<std::string> names = VUSK_TRY(Connect(*s, s->ctx, spec));
    return installsource::MCPConnectResult{
        .ToolCount = static_cast<int>(names.size()),
        .Disconnect = [s, name = spec.Name] { (void)Disconnect(*s, name); }};
  };
}

installsource::OnDisconnectFunc ServerSet::Disconnector() const {
  return [s = shared_](const std::string& name) { return Disconnect(*s, name); };
}

}  // namespace vusk::boot

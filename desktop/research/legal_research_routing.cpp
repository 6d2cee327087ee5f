/*
 * Builds the route view from a loaded configuration and the active tab's switched-off servers,
 * turns it into JSON and binds a read and a change to it. Both calls first copy the tab's root and
 * switched-off names, then load the configuration for that root and derive the view from the two.
 * The change also checks the requested source against such a view before it starts the
 * transaction, and loads again afterwards so that its answer reflects what was saved.
 */
#include "desktop/research/legal_research_routing.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "desktop/tabs/tab_registry.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/load.h"
#include "internal/hook/trust.h"
#include "internal/legalrouting/legalrouting.h"

namespace vusk::desktop {

namespace {

// This order is the order of the view's source rows.
constexpr std::string_view kKnownSources[] = {legalrouting::kPkulaw, legalrouting::kYuandian, legalrouting::kWK};

std::optional<std::string> SourceOf(const config::PluginEntry& entry) {
  auto source = legalrouting::DetectSource(entry.Name, TrimSpace(entry.URL));
  if (!source || source->empty()) return std::nullopt;
  return source;
}

json::Value StringList(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

}  // namespace

LegalResearchRoutingView legalResearchRoutingView(const config::Config* cfg, const std::set<std::string>& disabled) {
  LegalResearchRoutingView view;
  if (cfg == nullptr) return view;
  view.primary = cfg->PrimaryLegalSource();
  std::vector<legalrouting::Plugin> connectors;
  std::map<std::string, std::vector<std::string>> servers;
  for (const config::PluginEntry& entry : cfg->Plugins) {
    const std::string name(TrimSpace(entry.Name));
    // Entries that are not enabled are passed on too, marked as such. The switched-off set is
    // matched against the untrimmed name, so "pk-a" in the set does not switch off an entry named
    // " pk-a ".
    connectors.push_back({.Name = entry.Name, .URL = entry.URL,
                          .Enabled = entry.ShouldAutoStart() && !disabled.contains(entry.Name)});
    if (!entry.ShouldAutoStart() || name.empty()) continue;
    const auto source = SourceOf(entry);
    if (!source) continue;
    std::vector<std::string>& names = servers[*source];
    // Entries named " pk-a " and "pk-a" both trim to "pk-a" and are listed once, at the place of
    // the first.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // Walking the fixed list instead of the map gives a source without servers its row too, with
  // configured false.
  for (std::string_view id : kKnownSources) {
    const auto it = servers.find(std::string(id));
    LegalResearchSourceView source{.id = std::string(id), .label = legalrouting::Label(id)};
    if (it != servers.end()) source.servers = it->second;
    source.configured = !source.servers.empty();
    view.sources.push_back(std::move(source));
  }
  // Without a route, effective and fallbacks stay empty. With primary "pkulaw" switched off and
  // "wk" enabled, effective is "wk" and fallbacks is empty.
  if (auto route = legalrouting::Resolve(view.primary, connectors)) {
    view.effective = route->Primary;
    view.fallbacks = route->Fallbacks;
  }
  return view;
}

json::Value legalResearchRoutingJSON(const LegalResearchRoutingView& view) {
  json::Value sources = json::Value::array();
  for (const LegalResearchSourceView& s : view.sources) {
    // A source without servers is sent as null, whereas empty fallbacks are sent as an empty
    // array.
    sources.push_back({{"id", s.id},
                       {"label", s.label},
                       {"configured", s.configured},
                       {"servers", s.servers.empty() ? json::Value() : StringList(s.servers)}});
  }
  return {{"primary", view.primary},
          {"effective", view.effective},
          {"fallbacks", StringList(view.fallbacks)},
          {"sources", std::move(sources)}};
}

LegalResearchRouting::ActiveRoute LegalResearchRouting::activeLegalRoutingSnapshot() {
  ActiveRoute active;
  const TabPtr tab = deps_.tabs.activeTab();
  if (!tab) return active;
  // The tab's fields are copied under the lock, so the configuration can be loaded after it is
  // released.
  std::shared_lock lock(deps_.tabs.mu);
  // A blank workspace root leaves the default ".", the working folder.
  if (!TrimSpace(tab->WorkspaceRoot).empty()) active.root = tab->WorkspaceRoot;
  active.disabled.insert(tab->disabledMCP.begin(), tab->disabledMCP.end());
  return active;
}

// As the tab's runtime sees it: the project's tool servers count only in a trusted folder.
Result<config::Config> LegalResearchRouting::loadForRoot(const std::string& root) {
  return config::LoadForRoot(root, hook::IsTrusted(root));
}

Result<LegalResearchRoutingView> LegalResearchRouting::GetLegalResearchRouting() {
  const ActiveRoute active = activeLegalRoutingSnapshot();
  const config::Config cfg = VUSK_TRY(loadForRoot(active.root));
  return legalResearchRoutingView(&cfg, active.disabled);
}

Result<LegalResearchRoutingView> LegalResearchRouting::SetPrimaryLegalResearchSource(const std::string& name) {
  // Held until return, as the transaction requires, so the check, the edit and the final read form
  // one step for other holders of this lock.
  std::lock_guard mutation(deps_.tabs.runtimeMutationMu);
  const std::string source = legalrouting::NormalizeSource(name);
  if (source.empty()) return Error::New("未知法律调研来源 " + Quote(name));
  // One snapshot serves the check, the transaction and the answer, so switching tabs midway cannot
  // mix two workspaces.
  const ActiveRoute active = activeLegalRoutingSnapshot();
  {
    const config::Config cfg = VUSK_TRY(loadForRoot(active.root));
    const LegalResearchRoutingView before = legalResearchRoutingView(&cfg, active.disabled);
    // Only configured is tested, so a source switched off in the tab can still become primary
    // while another one stays effective.
    const bool configured = std::any_of(before.sources.begin(), before.sources.end(), [&](const auto& s) {
      return s.id == source && s.configured;
    });
    if (!configured) return Error::New("请先启用" + legalrouting::Label(source) + "连接器");
  }
  VUSK_TRY(deps_.transaction(active.root, "primary legal research source", [&] {
    return deps_.editUserConfig([&](config::Config* cfg) { return cfg->SetPrimaryLegalSource(source); });
  }));
  // The change is in place from here on; a failed read only costs the view.
  const config::Config cfg = VUSK_TRY(loadForRoot(active.root));
  return legalResearchRoutingView(&cfg, active.disabled);
}

void RegisterLegalResearchRoutingMethods(BoundMethods& m, std::shared_ptr<LegalResearchRouting> routing) {
  m.Register("GetLegalResearchRouting", [routing](const json::Value&) -> Result<json::Value> {
    return legalResearchRoutingJSON(VUSK_TRY(routing->GetLegalResearchRouting()));
  });
  m.Register("SetPrimaryLegalResearchSource", [routing](const json::Value& args) -> Result<json::Value> {
    // The emptiness test must come first, because args[0] needs an element to exist.
    if (args.empty() || !args[0].is_string()) return Error::New("source must be a string");
    return legalResearchRoutingJSON(VUSK_TRY(routing->SetPrimaryLegalResearchSource(args[0].get<std::string>())));
  });
}

}  // namespace vusk::desktop

/*
 * Answers the composer's two questions as JSON: which commands exist, and what may complete the
 * line being typed. Both start from the active tab, copy its controller pointer under the
 * registry's shared lock and query the controller only after that lock is released. Without a tab
 * or controller they still succeed, with the built-in commands alone or with no completions.
 */
#include "desktop/shell/tab_commands.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "desktop/shell/app.h"
#include "desktop/shell/panel_args.h"
#include "internal/control/slash_args.h"
#include "internal/i18n/language.h"
#include "internal/i18n/messages.h"
#include "internal/plugin/host.h"

namespace vusk::desktop {

namespace {

// An empty hint leaves the key out of the object instead of sending an empty string.
json::Value Info(const std::string& name, const std::string& description, const std::string& hint,
                 const char* kind) {
  json::Value c = {{"name", name}, {"description", description}};
  if (!hint.empty()) c["hint"] = hint;
  c["kind"] = kind;
  return c;
}

// The returned shared pointer keeps the controller alive for the caller even if the tab is rebound
// once the lock is dropped.
std::shared_ptr<control::SessionAPI> ActiveController(App& app) {
  TabPtr tab = app.tabs().activeTab();
  if (!tab) return nullptr;
  std::shared_lock lock(app.tabs().mu);
  return tab->Ctrl;
}

json::Value commands(App& app) {
  json::Value out = builtinCommands();
  auto ctrl = ActiveController(app);
  if (!ctrl) return out;
  // Entries are appended without a check for equal names, so a skill named like a built-in command
  // is listed beside it.
  for (const skill::Skill& s : ctrl->Skills()) out.push_back(Info(s.Name, s.Description, "", "skill"));
  for (const command::Command& c : ctrl->Commands()) out.push_back(Info(c.Name, c.Description, c.ArgHint, "custom"));
  if (auto host = ctrl->Host()) {
    for (const plugin::Prompt& p : host->Prompts()) out.push_back(Info(p.Name, p.Description, "", "mcp"));
  }
  return out;
}

json::Value slashArgs(App& app, const std::string& line) {
  json::Value out = {{"items", json::Value::array()}, {"from", 0}};
  TabPtr tab = app.tabs().activeTab();
  if (!tab) return out;
  std::shared_ptr<control::SessionAPI> ctrl;
  control::ArgData d;
  {
    // Controller and model are read under one lock, so both come from the same state of the tab.
    std::shared_lock lock(app.tabs().mu);
    ctrl = tab->Ctrl;
    d.CurrentModel = tab->model;
  }
  if (!ctrl) return out;
  d.Skills = ctrl->Skills();
  d.DisabledSkills = ctrl->DisabledSkills();
  if (auto host = ctrl->Host()) d.ServerNames = host->ServerNames();
  d.ConfiguredMCP = ctrl->ConfiguredMCPNames();
  d.DisconnectedMCP = ctrl->DisconnectedMCPNames();
  // An answer that is not an array leaves the model and provider lists empty; the other
  // completions still work.
  if (const json::Value models = app.turns().modelsForTab(tab->ID); models.is_array()) {
    for (const json::Value& m : models) {
      d.ModelRefs.push_back(m.value("ref", ""));
      const std::string provider = m.value("provider", "");
      // Each provider is kept once, in order of first appearance: models of providers a, a, b give
      // three refs but two names.
      if (!provider.empty() && std::find(d.ProviderNames.begin(), d.ProviderNames.end(), provider) == d.ProviderNames.end()) {
        d.ProviderNames.push_back(provider);
      }
      if (m.value("current", false)) d.CurrentProvider = provider;
    }
  }
  const control::SlashArgCompletion c = control::SlashArgItems(line, d);
  for (const control::SlashItem& i : c.items) {
    out["items"].push_back({{"label", i.Label}, {"insert", i.Insert}, {"hint", i.Hint}, {"descend", i.Descend}});
  }
  out["from"] = static_cast<int64_t>(c.from);
  return out;
}

}  // namespace

json::Value builtinCommands() {
  const i18n::Messages& m = i18n::M();
  // The table points into the message catalogue rather than copying it; the strings are copied
  // into the JSON before the function returns.
  const std::pair<const char*, const std::string*> table[] = {
      {"new", &m.CmdNew},         {"clear", &m.CmdClear},     {"compact", &m.CmdCompact},
      {"model", &m.CmdModel},     {"provider", &m.CmdProvider}, {"effort", &m.CmdEffort},
      {"memory", &m.CmdMemory},   {"migrate", &m.CmdMigrate}, {"goal", &m.CmdGoal},
      {"remember", &m.CmdRemember}, {"mcp", &m.CmdMcp},       {"hooks", &m.CmdHooks},
      {"theme", &m.CmdTheme},     {"skill", &m.CmdSkill},     {"reload-cmd", &m.CmdReloadCmd},
  };
  json::Value out = json::Value::array();
  for (const auto& [name, description] : table) out.push_back(Info(name, *description, "", "builtin"));
  return out;
}

void registerCommandMethods(App& app) {
  // Both handlers hold `app` by reference, so it must outlive their registration.
  app.methods().Register("Commands", [&app](const json::Value&) -> Result<json::Value> { return commands(app); });
  app.methods().Register("SlashArgs", [&app](const json::Value& args) -> Result<json::Value> {
    return slashArgs(app, argString(args, 0));
  });
}

}  // namespace vusk::desktop

// The setters as the save tests run them: each edit with the key it writes, the value a second
// reader finds there and what the reloaded document holds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/edit.h"

namespace vusk::config::testing_support {

// A provider entry with only the basic fields filled in. The upsert and remove cases below use it,
// and so does the test with provider tables among comments. The cases look it up by the name
// "local" and expect its model "qwen" back, so these values have to change together.
inline ProviderEntry LocalProvider() {
  ProviderEntry p;
  p.Name = "local";
  p.Kind = "openai";
  p.BaseURL = "http://127.0.0.1:9/v1";
  p.Model = "qwen";
  return p;
}

// One setter call and two independent views of its effect. After edit has run and the document is
// saved, key and json describe the file as a foreign parser sees it, while read and want describe
// the document loaded again. The two views need not cover the same field: the theme case asks the
// file for the style alone but reads back "dark/slate".
struct RoundTrip {
  // Labels the case in failure messages.
  const char* what;
  // Works only on the Config it is handed and keeps no state between calls, so the same entry can
  // run in several tests and again for an error message.
  std::function<Status(Config*)> edit;
  // A number picks an array element counted from zero, so providers.2.base_url belongs to the
  // third provider.
  const char* key;   // dotted path in the file
  // Compared as exact text: strings carry their quotes, numbers and booleans do not, arrays have
  // no blanks after commas, and a path that must not exist is written <absent>.
  const char* json;  // the value there, as tomllib reads it
  // Reduces whatever the setter touches to one string, with booleans as "on" or "off", so that all
  // cases can share one comparison with want.
  std::function<std::string(const Config&)> read;
  const char* want;  // what the reloaded document holds
  // Words one of which every line the save adds or removes holds (headers and blank lines
  // aside); the key's last part when none is given.
  std::vector<std::string> words = {};
  // The edit adds whole [[...]] blocks; any added line belongs to them.
  bool block = false;
  // An array of tables the edit changes one entry of: a file without its blocks gets them all,
  // because an array in a file replaces the built-in one whole.
  const char* blocks = nullptr;
};

inline const std::vector<RoundTrip>& RoundTrips() {
  // Built on the first call and shared afterwards. Fields left out at the end of an entry take the
  // defaults given in the struct. Some setters store another word than the one they are given, and
  // the entry expects the stored one: "ask" for auto_plan becomes "on", "dual" becomes "desktop",
  // and "chinese" becomes "zh".
  static const std::vector<RoundTrip> cases = {
      {"auto_plan", [](Config* c) { return SetAutoPlan(c, "ask"); }, "agent.auto_plan", "\"on\"",
       [](const Config& c) { return c.Agent.AutoPlan; }, "on"},
      {"shortcut", [](Config* c) { return SetUIShortcutLayout(c, "dual"); }, "ui.shortcut_layout",
       "\"desktop\"", [](const Config& c) { return c.UI.ShortcutLayout; }, "desktop"},
      {"language", [](Config* c) { return SetLanguage(c, "zh"); }, "language", "\"zh\"",
       [](const Config& c) { return c.Language; }, "zh"},
      {"desktop language", [](Config* c) { return SetDesktopLanguage(c, "en"); }, "desktop.language",
       "\"en\"", [](const Config& c) { return c.Desktop.Language; }, "en"},
      {"reasoning", [](Config* c) { return SetReasoningLanguage(c, "chinese"); },
       "agent.reasoning_language", "\"zh\"", [](const Config& c) { return c.Agent.ReasoningLanguage; }, "zh"},
      {"layout", [](Config* c) { return SetDesktopLayoutStyle(c, "creation"); }, "desktop.layout_style",
       "\"creation\"", [](const Config& c) { return c.Desktop.LayoutStyle; }, "creation"},
      {"close", [](Config* c) { return SetUICloseBehavior(c, "quit"); }, "desktop.close_behavior",
       "\"quit\"", [](const Config& c) { return c.Desktop.CloseBehavior; }, "quit"},
      {"display", [](Config* c) { return SetDesktopDisplayMode(c, "compact"); }, "desktop.display_mode",
       "\"compact\"", [](const Config& c) { return c.Desktop.DisplayMode; }, "compact"},
      {"status style", [](Config* c) { return SetDesktopStatusBarStyle(c, "icon"); },
       "desktop.status_bar_style", "\"icon\"", [](const Config& c) { return c.Desktop.StatusBarStyle; }, "icon"},
      {"permission mode", [](Config* c) { return SetPermissionMode(c, "deny"); }, "permissions.mode",
       "\"deny\"", [](const Config& c) { return c.Permissions.Mode; }, "deny"},
      {"theme", [](Config* c) { return SetDesktopAppearance(c, "dark", "slate"); }, "desktop.theme_style",
       "\"slate\"", [](const Config& c) { return c.Desktop.Theme + "/" + c.Desktop.ThemeStyle; }, "dark/slate",
       {"theme"}},
      {"status items", [](Config* c) { return SetDesktopStatusBarItems(c, {"cost", "model"}); },
       "desktop.status_bar_items", "[\"cost\",\"model\"]",
       [](const Config& c) {
         std::string joined;
         // The comma goes in front of each item but the first, so cost and model give "cost,model"
         // and an empty list gives an empty string.
         for (const std::string& item : c.DesktopStatusBarItems()) joined += (joined.empty() ? "" : ",") + item;
         return joined;
       },
       "cost,model"},
      {"check updates", [](Config* c) { return SetDesktopCheckUpdates(c, true); }, "desktop.check_updates",
       "true", [](const Config& c) { return c.DesktopCheckUpdates() ? "on" : "off"; }, "on"},
      {"cold resume", [](Config* c) { return SetColdResumePrune(c, false); }, "agent.cold_resume_prune",
       "false", [](const Config& c) { return c.ColdResumePruneEnabled() ? "on" : "off"; }, "off"},
      {"telemetry", [](Config* c) { return SetDesktopTelemetry(c, true); }, "desktop.telemetry", "true",
       [](const Config& c) { return c.DesktopTelemetry() ? "on" : "off"; }, "on"},
      {"metrics", [](Config* c) { return SetDesktopMetrics(c, true); }, "desktop.metrics", "true",
       [](const Config& c) { return c.DesktopMetrics() ? "on" : "off"; }, "on"},
      {"expand thinking", [](Config* c) { return SetExpandThinking(c, true); }, "desktop.expand_thinking",
       "true", [](const Config& c) { return c.Desktop.ExpandThinking ? "on" : "off"; }, "on"},
      {"show reasoning", [](Config* c) { return SetShowReasoning(c, true); }, "ui.show_reasoning", "true",
       [](const Config& c) { return c.UI.ShowReasoning ? "on" : "off"; }, "on"},
      {"default model", [](Config* c) { return SetDefaultModel(c, "deepseek-pro"); }, "default_model",
       "\"deepseek-pro\"", [](const Config& c) { return c.DefaultModel; }, "deepseek-pro"},
      {"planner", [](Config* c) { return SetPlannerModel(c, "deepseek-pro"); }, "agent.planner_model",
       "\"deepseek-pro\"", [](const Config& c) { return c.Agent.PlannerModel; }, "deepseek-pro"},
      {"effort", [](Config* c) { return SetProviderEffort(c, "deepseek-pro", "high"); },
       "providers.1.effort", "\"high\"", [](const Config& c) { return c.Provider("deepseek-pro")->Effort; },
       "high", {}, false, "[[providers]]"},
      {"thinking", [](Config* c) { return SetProviderThinking(c, "deepseek-flash", "disabled"); },
       "providers.0.thinking", "\"disabled\"",
       [](const Config& c) { return c.Provider("deepseek-flash")->Thinking; }, "disabled", {}, false,
       "[[providers]]"},
      {"upsert provider", [](Config* c) { return UpsertProvider(c, LocalProvider()); }, "providers.2.base_url",
       "\"http://127.0.0.1:9/v1\"", [](const Config& c) { return c.Provider("local") ? c.Provider("local")->Model : ""; },
       "qwen", {}, true},
      {"remove provider",
       [](Config* c) -> Status {
         // Adds the entry first so that there is something to remove. Providers 0 and 1 are the
         // built-in ones that the thinking and effort cases change, so the added one would sit at
         // index 2, and that is the place that must be absent afterwards.
         VUSK_TRY(UpsertProvider(c, LocalProvider()));
         return RemoveProvider(c, "local");
       },
       "providers.2", "<absent>", [](const Config& c) { return c.Provider("local") ? "there" : "gone"; }, "gone"},
      {"allow rule", [](Config* c) { return AddPermissionRule(c, "allow", "Bash(git status:*)"); },
       "permissions.allow", "[\"Bash(git status:*)\"]",
       [](const Config& c) { return c.Permissions.Allow.empty() ? "" : c.Permissions.Allow[0]; },
       "Bash(git status:*)"},
      {"deny rule", [](Config* c) { return AddPermissionRule(c, "deny", "bash=rm -rf \"/\""); },
       "permissions.deny", "[\"bash=rm -rf \\\"/\\\"\"]",
       [](const Config& c) { return c.Permissions.Deny.empty() ? "" : c.Permissions.Deny[0]; },
       "bash=rm -rf \"/\""},
      {"skill path", [](Config* c) { return AddSkillPath(c, "~/skills"); }, "skills.paths", "[\"~/skills\"]",
       [](const Config& c) { return c.Skills.Paths.empty() ? "" : c.Skills.Paths[0]; }, "~/skills"},
      {"exclude skill path", [](Config* c) { return ExcludeSkillPath(c, "/opt/skills"); },
       "skills.excluded_paths", "[\"/opt/skills\"]",
       [](const Config& c) { return c.Skills.ExcludedPaths.empty() ? "" : c.Skills.ExcludedPaths[0]; },
       "/opt/skills"},
      {"disable skill", [](Config* c) { return SetSkillEnabled(c, "drafts", false); },
       "skills.disabled_skills", "[\"drafts\"]",
       [](const Config& c) { return c.IsSkillDisabled("drafts") ? "off" : "on"; }, "off"},
      {"plugin",
       [](Config* c) {
         PluginEntry p;
         p.Name = "files";
         // The whole command line goes in as one string. The setter splits it at the blanks, so
         // the first word "npx" remains as the command and the other three become args; the file
         // is asked for the args and the reloaded document for the command.
         p.Command = "npx -y @modelcontextprotocol/server-filesystem /srv/cases";
         return UpsertPlugin(c, p);
       },
       "plugins.0.args", "[\"-y\",\"@modelcontextprotocol/server-filesystem\",\"/srv/cases\"]",
       [](const Config& c) { return c.Plugins.empty() ? "" : c.Plugins[0].Command; }, "npx", {}, true},
      {"network",
       [](Config* c) {
         // Sets the mode, the server and the port. The file is asked for the port, which must be a
         // bare number there, and the reloaded document for the other two, so the two views
         // together cover all three. The edit leaves the proxy's type alone, yet "type" is among
         // the words that a changed line may hold.
         NetworkConfig n;
         n.ProxyMode = "custom";
         n.Proxy.Server = "127.0.0.1";
         n.Proxy.Port = 3128;
         return SetNetwork(c, n);
       },
       "network.proxy.port", "3128",
       [](const Config& c) { return c.Network.ProxyMode + " " + c.Network.Proxy.Server; }, "custom 127.0.0.1",
       {"proxy_mode", "type", "server", "port"}},
  };
  // Handed out by reference, not as a copy: the save tests keep pointers to single entries and
  // call this function again for each index, so entries must keep their address and order.
  return cases;
}

}  // namespace vusk::config::testing_support

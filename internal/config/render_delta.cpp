/*
 * Renders a configuration as a short TOML text of project settings, for the most part those that
 * differ from Default(). RenderTOMLProjectDelta writes the root keys first and then calls the
 * functions in kParts, joining what they return. Each of them takes the configuration and the
 * defaults, shares no state with the others, and returns an empty string when its section has
 * nothing to say. Explanatory comments and example lines are not added here, unlike in the full
 * document.
 */
#include "internal/config/render_delta.h"

#include <optional>

#include "internal/config/accessors.h"
#include "internal/config/render.h"
#include "internal/config/render_values.h"
#include "internal/config/strutil.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::config {
namespace {

// Expects a value that is already TOML text and a lhs that includes " = ". The newline it adds
// lets calls follow one another without separators.
void Put(std::string& out, std::string_view lhs, const std::string& value) {
  out.append(lhs);
  out += value;
  out += '\n';
}

// Treats a version below 1 as unset, so a record with version 0 compares equal to the defaults and
// leaves no config_version line.
int64_t EffectiveVersion(const Config& cfg, const Config& defaults) {
  return cfg.ConfigVersion < 1 ? defaults.ConfigVersion : cfg.ConfigVersion;
}

// Returns bare keys without a header, so its text must stand before any table, or the keys would
// be read as part of that table.
std::string TopLevel(const Config& c, const Config& d) {
  std::string out;
  const int64_t version = EffectiveVersion(c, d);
  if (version != d.ConfigVersion) Put(out, "config_version = ", std::to_string(version));
  if (c.DefaultModel != d.DefaultModel) Put(out, "default_model = ", tomlQuote(c.DefaultModel));
  if (!c.Language.empty() && c.Language != d.Language) {
    Put(out, "language = ", tomlQuote(c.Language));
  }
  return out;
}

// The record as a whole decides on the header, then each key is tested on its own, so unchanged
// keys stay out of a changed section.
std::string UI(const Config& c, const Config& d) {
  if (c.UI == d.UI) return {};
  std::string out = "[ui]\n";
  // The raw fields are compared, but the accessor's value is written, so the file receives the
  // theme as the program reads it.
  if (c.UI.Theme != d.UI.Theme) Put(out, "theme = ", tomlQuote(c.UITheme()));
  const std::string style = normalizeThemeStyle(c.UI.ThemeStyle);
  // Both sides are normalized before comparing, so two spellings of the same style do not produce
  // a line.
  if (!style.empty() && style != normalizeThemeStyle(d.UI.ThemeStyle)) {
    Put(out, "theme_style = ", tomlQuote(style));
  }
  if (c.UIShortcutLayout() != "classic") Put(out, "shortcut_layout = ", tomlQuote(c.UIShortcutLayout()));
  if (c.UI.CloseBehavior != d.UI.CloseBehavior) {
    Put(out, "close_behavior = ", tomlQuote(c.UICloseBehavior()));
  }
  if (c.UI.ShowReasoning != d.UI.ShowReasoning) Put(out, "show_reasoning = ", renderBool(c.UI.ShowReasoning));
  out += "\n";
  return out;
}

// Once the record differs from the defaults, the URL and the exclusion list are written when they
// hold text, without a comparison of their own. The mode is compared, and written in its
// normalized form.
std::string Network(const Config& c, const Config& d) {
  const NetworkConfig& n = c.Network;
  if (n == d.Network) return {};
  std::string out = "[network]\n";
  if (n.ProxyMode != d.Network.ProxyMode) {
    Put(out, "proxy_mode = ", tomlQuote(netclient::NormalizeMode(n.ProxyMode)));
  }
  if (!n.ProxyURL.empty()) Put(out, "proxy_url = ", tomlQuote(n.ProxyURL));
  if (!n.NoProxy.empty()) Put(out, "no_proxy = ", tomlQuote(n.NoProxy));
  const NetworkProxyConfig& p = n.Proxy;
  // Any one proxy field is enough to open the subtable. A record with just port 7890 gives the
  // header, type = "http" and port = 7890. The parent's keys are already written by then, as they
  // must be before a subtable header.
  if (!p.Type.empty() || !p.Server.empty() || !p.Username.empty() || !p.Password.empty() ||
      p.Port >= 1) {
    out += "[network.proxy]\n";
    // An empty type is what the network clients read as http.
    Put(out, "type = ", tomlQuote(p.Type.empty() ? "http" : p.Type));
    if (!p.Server.empty()) Put(out, "server = ", tomlQuote(p.Server));
    if (p.Port >= 1) Put(out, "port = ", std::to_string(p.Port));
    if (!p.Username.empty()) Put(out, "username = ", tomlQuote(p.Username));
    if (!p.Password.empty()) Put(out, "password = ", tomlQuote(p.Password));
  }
  out += "\n";
  return out;
}

// Gathers the keys first and adds the header at the end if there are any. A comparison of the
// whole record would not do: a difference in MaxSteps alone, which is a user-only setting and not
// written here, would leave a bare [agent] header.
std::string Agent(const Config& c, const Config& d) {
  const AgentConfig& a = c.Agent;
  const AgentConfig& da = d.Agent;
  std::string keys;
  // The trimmed prompt is both compared and written, so blank space around it does not reach the
  // file. A prompt of blanks alone counts as unset.
  const std::string_view prompt = TrimSpace(a.SystemPrompt);
  if (!prompt.empty() && prompt != da.SystemPrompt) {
    Put(keys, "system_prompt = ", tomlMultilineString(prompt));
  }
  if (!a.SystemPromptFile.empty() && a.SystemPromptFile != da.SystemPromptFile) {
    Put(keys, "system_prompt_file = ", tomlQuote(a.SystemPromptFile));
  }
  if (!(a.Temperature == da.Temperature)) Put(keys, "temperature = ", formatFloat(a.Temperature));
  // Two conditions must hold: the raw text differs from the default, and its normalized form is
  // not "auto". A new spelling of "auto" therefore adds no line.
  if (a.ReasoningLanguage != da.ReasoningLanguage &&
      NormalizeReasoningLanguage(a.ReasoningLanguage) != "auto") {
    Put(keys, "reasoning_language = ", tomlQuote(NormalizeReasoningLanguage(a.ReasoningLanguage)));
  }
  if (!a.AutoPlanClassifier.empty() && a.AutoPlanClassifier != da.AutoPlanClassifier) {
    Put(keys, "auto_plan_classifier = ", tomlQuote(a.AutoPlanClassifier));
  }
  if (!(a.SoftCompactRatio == da.SoftCompactRatio)) {
    Put(keys, "soft_compact_ratio = ", formatFloat(a.SoftCompactRatio));
  }
  if (!(a.CompactRatio == da.CompactRatio)) Put(keys, "compact_ratio = ", formatFloat(a.CompactRatio));
  if (!(a.CompactForceRatio == da.CompactForceRatio)) {
    Put(keys, "compact_force_ratio = ", formatFloat(a.CompactForceRatio));
  }
  // The comparison is between optionals, so a list set to empty differs from an unset default and
  // is written, while an unset one is skipped before it is dereferenced.
  if (a.Keep && a.Keep != da.Keep) Put(keys, "keep = ", renderStringArray(*a.Keep));
  if (a.RecentKeep >= 1 && a.RecentKeep != da.RecentKeep) {
    Put(keys, "recent_keep = ", std::to_string(a.RecentKeep));
  }
  // An explicit false is written too when the default is unset, since a set optional differs from
  // an empty one. Testing the value instead of the optional would lose it.
  if (a.ColdResumePrune && a.ColdResumePrune != da.ColdResumePrune) {
    Put(keys, "cold_resume_prune = ", renderBool(*a.ColdResumePrune));
  }
  // Appends to keys through the captured reference, so the order of the calls below is the order
  // of the lines. An empty string counts as unset, whatever the default holds.
  auto text = [&](std::string_view lhs, const std::string& v, const std::string& dv) {
    if (!v.empty() && v != dv) Put(keys, lhs, tomlQuote(v));
  };
  auto map = [&](std::string_view lhs, const StringMap& v, const StringMap& dv) {
    if (!v.empty() && v != dv) Put(keys, lhs, renderStringMap(v));
  };
  text("planner_model = ", a.PlannerModel, da.PlannerModel);
  text("subagent_model = ", a.SubagentModel, da.SubagentModel);
  map("subagent_models = ", a.SubagentModels, da.SubagentModels);
  text("subagent_effort = ", a.SubagentEffort, da.SubagentEffort);
  map("subagent_efforts = ", a.SubagentEfforts, da.SubagentEfforts);
  text("output_style = ", a.OutputStyle, da.OutputStyle);
  if (!a.PlanModeAllowedTools.empty() && a.PlanModeAllowedTools != da.PlanModeAllowedTools) {
    Put(keys, "plan_mode_allowed_tools = ", renderStringArray(a.PlanModeAllowedTools));
  }
  // Nothing gathered means no section at all; otherwise the header and the closing blank line are
  // put around the keys.
  if (keys.empty()) return {};
  return "[agent]\n" + keys + "\n";
}

std::string Providers(const Config& c, const Config& d) {
  // Providers from the user file are dropped before comparing, so that they are not copied into
  // the project file. If just those were present, the list is empty and nothing is written.
  const Config scoped = projectScopedConfigForRender(c);
  if (scoped.Providers.empty() || scoped.Providers == d.Providers) return {};
  std::string out;
  // The list is written whole: one changed provider brings all the project's providers with it, in
  // their order.
  for (const ProviderEntry& p : scoped.Providers) renderProviderBlock(out, p, false);
  return out;
}

// If no key qualifies, the bare header remains. It is an empty table, which TOML allows, also
// ahead of subtables such as [tools.search].
std::string Tools(const Config& c, const Config& d) {
  const ToolsConfig& t = c.Tools;
  if (t == d.Tools) return {};
  std::string out = "[tools]\n";
  if (!t.Enabled.empty()) Put(out, "enabled = ", renderStringArray(t.Enabled));
  if (t.BashTimeoutSeconds && *t.BashTimeoutSeconds != 0) {
    Put(out, "bash_timeout_seconds = ", std::to_string(*t.BashTimeoutSeconds));
  }
  out += "\n";
  return out;
}

// Does not consult the defaults; the unnamed second parameter is there so that the function fits
// the table kParts.
std::string BackgroundJobs(const Config& c, const Config&) {
  const std::optional<int64_t>& v = c.Tools.BackgroundJobs.StalledWarningSeconds;
  if (!v || *v < 1) return {};
  return "[tools.background_jobs]\nstalled_warning_seconds = " + std::to_string(*v) + "\n\n";
}

// An unset engine or path is passed over, so the table holds just the keys with text.
std::string Search(const Config& c, const Config& d) {
  const SearchConfig& s = c.Tools.Search;
  if (s == d.Tools.Search) return {};
  std::string out = "[tools.search]\n";
  if (!s.Engine.empty()) Put(out, "engine = ", tomlQuote(s.Engine));
  if (!s.RgPath.empty()) Put(out, "rg_path = ", tomlQuote(s.RgPath));
  return out + "\n";
}

std::string Shell(const Config& c, const Config& d) {
  const ShellConfig& s = c.Tools.Shell;
  if (s == d.Tools.Shell) return {};
  std::string out = "[tools.shell]\n";
  if (!s.Prefer.empty()) Put(out, "prefer = ", tomlQuote(s.Prefer));
  if (!s.Path.empty()) Put(out, "path = ", tomlQuote(s.Path));
  return out + "\n";
}

// Hands the whole LSP record to the renderer the full document uses, so a single difference writes
// the section in full.
std::string LSP(const Config& c, const Config& d) {
  if (c.LSP == d.LSP) return {};
  std::string out;
  renderLSPConfig(out, c.LSP);
  return out;
}

std::string Skills(const Config& c, const Config& d) {
  const SkillsConfig& s = c.Skills;
  if (s == d.Skills) return {};
  std::string out = "[skills]\n";
  if (!s.Paths.empty()) Put(out, "paths = ", renderStringArray(s.Paths));
  if (!s.ExcludedPaths.empty()) Put(out, "excluded_paths = ", renderStringArray(s.ExcludedPaths));
  // The raw field tells whether a depth was chosen, while the accessor gives the number to write.
  if (s.MaxDepth != 0) Put(out, "max_depth = ", std::to_string(c.SkillMaxDepth()));
  const StringList disabled = c.DisabledSkillNames();
  // The newline added to the value, together with the one from Put, leaves a blank line after the
  // section.
  if (!disabled.empty()) Put(out, "disabled_skills = ", renderStringArray(disabled) + "\n");
  return out;
}

std::string Permissions(const Config& c, const Config& d) {
  const PermissionsConfig& p = c.Permissions;
  if (p == d.Permissions) return {};
  std::string out = "[permissions]\n";
  // An empty mode and "ask" are the same fallback, so neither gives a line; "allow" or "deny"
  // does. The rule lists are written whenever they have entries.
  const std::string mode = p.Mode.empty() ? "ask" : p.Mode;
  if (mode != "ask") Put(out, "mode = ", tomlQuote(mode));
  if (!p.Deny.empty()) Put(out, "deny = ", renderStringArray(p.Deny));
  if (!p.Allow.empty()) Put(out, "allow = ", renderStringArray(p.Allow));
  if (!p.Ask.empty()) Put(out, "ask = ", renderStringArray(p.Ask));
  return out + "\n";
}

std::string Sandbox(const Config& c, const Config& d) {
  const SandboxConfig& s = c.Sandbox;
  if (s == d.Sandbox) return {};
  std::string out = "[sandbox]\n";
  if (!s.WorkspaceRoot.empty()) Put(out, "workspace_root = ", tomlQuote(s.WorkspaceRoot));
  if (!s.AllowWrite.empty()) Put(out, "allow_write = ", renderStringArray(s.AllowWrite));
  // Any mode other than "enforce" is written as "off", so these are the two states the delta
  // knows, and "enforce" is expressed by leaving the key out.
  if (c.BashMode() != "enforce") out += "bash = \"off\"\n";
  // A boolean has no unset state, so the comparison with the default is what tells a change;
  // either true or false may be written.
  if (s.Network != d.Sandbox.Network) Put(out, "network = ", renderBool(s.Network));
  return out + "\n";
}

// Looks at the command alone. Clearing a default command would leave the header without keys, an
// empty table.
std::string Statusline(const Config& c, const Config& d) {
  if (c.Statusline.Command == d.Statusline.Command) return {};
  std::string out = "[statusline]\n";
  if (!c.Statusline.Command.empty()) Put(out, "command = ", tomlQuote(c.Statusline.Command));
  return out + "\n";
}

// Here an empty auth_mode and a false behind_proxy are left out, where the full document writes
// both once it has the section.
std::string Serve(const Config& c, const Config& d) {
  const ServeConfig& s = c.Serve;
  if (s == d.Serve) return {};
  std::string out = "[serve]\n";
  if (!s.AuthMode.empty()) Put(out, "auth_mode = ", tomlQuote(s.AuthMode));
  if (!s.Token.empty()) Put(out, "token = ", tomlQuote(s.Token));
  if (!s.PasswordHash.empty()) Put(out, "password_hash = ", tomlQuote(s.PasswordHash));
  if (s.BehindProxy) out += "behind_proxy = true\n";
  if (s.MaxStreams > 0) Put(out, "max_streams = ", std::to_string(s.MaxStreams));
  return out + "\n";
}

// Plugins are not compared with the defaults: each entry becomes a [[plugins]] table, and the
// order of the tables is the order of the list when read back.
std::string Plugins(const Config& c, const Config&) {
  std::string out;
  for (const PluginEntry& p : c.Plugins) {
    out += "[[plugins]]\n";
    renderPluginKeys(out, p);
    out += "\n";
  }
  return out;
}

// The sections of the delta in the order they are written.
constexpr std::string (*kParts[])(const Config&, const Config&) = {
    UI, Network, Agent, Providers, Tools, BackgroundJobs, Search, Shell,
    LSP, Skills, Permissions, Sandbox, Statusline, Serve, Plugins,
};

}  // namespace

// A null configuration gives an empty text, not the defaults as in RenderTOMLForScope, since there
// is nothing that could differ.
std::string RenderTOMLProjectDelta(const Config* cfg) {
  if (cfg == nullptr) return {};
  const Config defaults = Default();
  std::string out = TopLevel(*cfg, defaults);
  // The parts run in table order, which puts [tools] before its subtables. A new section needs a
  // function of the same signature and a place in kParts.
  for (auto part : kParts) out += part(*cfg, defaults);
  return out;
}

}  // namespace vusk::config

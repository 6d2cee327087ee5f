/*
 * Builds the commented TOML document for a configuration in scope user, project or full.
 * RenderTOMLForScope copies the configuration, narrows the copy for a project file and passes one
 * Doc through the section writers, which append to its text in turn. The header has to go first,
 * because its bare keys belong to the root table only while no table header stands above them. The
 * shouldRender functions let a project file leave out the UI, network, provider and bot sections
 * when they equal the defaults. Many values come through accessors of Config, so the file shows
 * the value as the program reads it, not the raw field.
 */
#include "internal/config/render.h"

#include "internal/config/accessors.h"
#include "internal/config/credentials.h"
#include "internal/config/paths.h"
#include "internal/config/render_values.h"
#include "internal/config/strutil.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::config {
namespace {

// Settings whose value is a choice: the active line, or the same line commented out.
struct Doc {
  // The document so far. Some renderers take this string itself instead of the Doc, so it must end
  // with a complete line whenever one of them is called.
  std::string out;

  // The text goes in as it is, without quoting or escaping, so a caller passes finished TOML or a
  // comment with its own "#".
  void Line(std::string_view text) {
    out.append(text);
    out += '\n';
  }
  // "<lhs><value><comment>\n" where lhs holds the key and its padding and " = ".
  void Set(std::string_view lhs, const std::string& value, std::string_view comment = {}) {
    // The value must already be TOML text, such as the result of tomlQuote or renderBool. A lhs
    // that starts with "# " turns the whole line into a commented example. A comment that itself
    // ends in a newline leaves a blank line behind it, which some sections use as their closing
    // separator.
    out.append(lhs);
    out += value;
    out.append(comment);
    out += '\n';
  }
};

// The match is exact: "project" stays, while "Project", "" or a misspelt scope become "full".
// Returning a string of its own frees the result from the lifetime of the argument.
std::string NormalizeScope(std::string_view scope) {
  if (scope == kRenderScopeUser || scope == kRenderScopeProject) return std::string(scope);
  return std::string(kRenderScopeFull);
}

// Works on a raw scope as well as a normalized one, since NormalizeScope leaves "project" alone
// and turns no other value into it. This lets the shouldRender functions be called directly with
// whatever scope the caller holds.
bool IsProject(std::string_view scope) { return scope == kRenderScopeProject; }

// The proxy type the network clients use for an empty value.
std::string ProxyTypeForRender(const NetworkProxyConfig& proxy) {
  return proxy.Type.empty() ? "http" : proxy.Type;
}

// Writes the keys of the root table. TOML assigns a key to the nearest table header above it, so
// any new top-level setting belongs here, before RenderUI opens [ui].
void RenderHeader(Doc& d, const Config& cfg, const Config& defaults, std::string_view scope) {
  d.Line("# VUSK configuration.");
  d.Line("# Resolution order: flag > ./vusk.toml > " + userConfigDisplayPath() +
         " > built-in defaults.");
  d.Line("# Fields marked user/global only are not overridden by ./vusk.toml.");
  d.Line("# Secrets are named via api_key_env and stored in VUSK's global .env; never put keys here.");
  d.Line("");
  // A version of 0 or below counts as unset and is replaced by the default's, so the file does not
  // carry a marker such as 0. A version of 1 or more is written as it stands.
  const int64_t version = cfg.ConfigVersion < 1 ? defaults.ConfigVersion : cfg.ConfigVersion;
  d.Set("config_version = ", std::to_string(version),
        "   # schema marker for diagnostics; old versions may ignore it");
  d.Set("default_model = ", tomlQuote(cfg.DefaultModel));
  constexpr std::string_view kLanguageComment =
      "   # ui/model language; empty = auto-detect from $LANG / $BRIMLOW_LANG";
  // An empty language means auto-detection, which is expressed by having no active key. The "zh"
  // in the other branch is just an example behind a comment mark and is not read back.
  if (!cfg.Language.empty()) {
    d.Set("language      = ", tomlQuote(cfg.Language), kLanguageComment);
  } else {
    d.Set("# language      = ", "\"zh\"", kLanguageComment);
  }
  // This key is user-only, so a project document goes straight to the blank line that ends the
  // header.
  if (!IsProject(scope)) {
    d.Set("credentials_store = ", tomlQuote(normalizeCredentialsStore(cfg.CredentialsStore)),
          "   # legacy compatibility; provider keys are saved in VUSK's global .env");
  }
  d.Line("");
}

// Shared by [ui] and [desktop], which both offer a theme_style key. It is a complete line, to be
// passed to Line and not to Set.
constexpr std::string_view kThemeStyleExample =
    "# theme_style = \"graphite\"   # graphite|aurora|slate|carbon|nocturne|amber and legacy "
    "aliases";

// The scope matters here for close_behavior alone; whether the section appears at all is decided
// earlier by shouldRenderUI.
void RenderUI(Doc& d, const Config& cfg, std::string_view scope) {
  d.Line("[ui]");
  d.Set("theme = ", tomlQuote(cfg.UITheme()),
        "   # auto|dark|light; CLI colors only; BRIMLOW_THEME can override per run");
  // An empty result from normalizeThemeStyle is treated as no style chosen, so the raw field text
  // is not copied into the file in that case.
  const std::string style = normalizeThemeStyle(cfg.UI.ThemeStyle);
  if (!style.empty()) {
    d.Set("theme_style = ", tomlQuote(style),
          "   # CLI accent palette; BRIMLOW_THEME_STYLE can override per run");
  } else {
    d.Line(kThemeStyleExample);
  }
  constexpr std::string_view kLayoutComment =
      "   # classic|desktop; compatibility setting; Shift+Tab toggles Plan, Ctrl+Y toggles YOLO";
  const std::string layout = cfg.UIShortcutLayout();
  // The classic layout is expressed by the absence of the key. The commented example therefore
  // names the other choice, "desktop", which a user can switch on by removing the mark.
  if (layout == "classic") {
    d.Set("# shortcut_layout = ", "\"desktop\"", kLayoutComment);
  } else {
    d.Set("shortcut_layout = ", tomlQuote(layout), kLayoutComment);
  }
  // Outside the project scope the same setting has its place in [desktop], and a project document
  // has no such section, so the legacy key is kept here. A value of spaces alone counts as unset.
  if (IsProject(scope) && !TrimSpace(cfg.UI.CloseBehavior).empty()) {
    d.Set("close_behavior = ", tomlQuote(cfg.UICloseBehavior()),
          "   # legacy desktop close behavior; prefer [desktop].close_behavior in user config");
  }
  constexpr std::string_view kReasoningComment =
      "   # CLI: show thinking text by default; false = collapsed (toggle with Ctrl+O)";
  // Both cases print the value true and differ in the comment mark alone. With ShowReasoning false
  // the line reads "# show_reasoning = true", so a parser finds no key and the setting stays off.
  d.Set(cfg.UI.ShowReasoning ? "show_reasoning = " : "# show_reasoning = ", "true",
        kReasoningComment);
  d.Line("");
}

// Writes two tables, [desktop] and [notifications]. The function does not look at the scope
// itself: the caller must skip it for a project document, which drops both tables together.
void RenderDesktop(Doc& d, const Config& cfg) {
  d.Line("[desktop]");
  constexpr std::string_view kLanguageComment =
      "   # desktop UI language; empty/auto = browser/OS auto-detect";
  const std::string language = cfg.DesktopLanguage();
  // An empty string from the accessor stands for auto-detection and gives the commented example,
  // as with the top-level language.
  if (!language.empty()) {
    d.Set("language = ", tomlQuote(language), kLanguageComment);
  } else {
    d.Set("# language = ", "\"zh\"", kLanguageComment);
  }
  d.Set("layout_style = ", tomlQuote(cfg.DesktopLayoutStyle()),
        "   # desktop layout: classic|workbench|creation");
  d.Set("theme = ", tomlQuote(cfg.DesktopTheme()), "   # desktop only: auto|dark|light");
  const std::string style = normalizeThemeStyle(cfg.Desktop.ThemeStyle);
  if (!style.empty()) {
    d.Set("theme_style = ", tomlQuote(style), "   # desktop accent palette");
  } else {
    d.Line(kThemeStyleExample);
  }
  d.Set("close_behavior = ", tomlQuote(cfg.DesktopCloseBehavior()),
        "   # desktop: quit|background when the window close button is clicked");
  d.Set("status_bar_style = ", tomlQuote(cfg.DesktopStatusBarStyle()),
        "   # desktop: icon|text metric labels in the bottom status bar");
  d.Set("status_bar_items = ", renderStringArray(cfg.DesktopStatusBarItems()),
        "   # desktop: ordered visible bottom status bar items");
  d.Set("check_updates = ", renderBool(cfg.DesktopCheckUpdates()),
        "   # desktop: check for new versions on startup");
  d.Set("telemetry = ", renderBool(cfg.DesktopTelemetry()),
        "   # desktop: anonymous launch ping (install id + version + OS); never content");
  d.Set("metrics = ", renderBool(cfg.DesktopMetrics()),
        "   # desktop: aggregate desktop metrics (anonymous signal/bucket counts); never content");
  // An empty list leaves no line at all, not even an example, so this key shows up in the file
  // once providers have been chosen.
  if (!cfg.Desktop.ProviderAccess.empty()) {
    d.Set("provider_access = ", renderStringArray(cfg.Desktop.ProviderAccess),
          "   # desktop settings: providers shown on Settings > Model > Access");
  }
  d.Set("expand_thinking = ", renderBool(cfg.Desktop.ExpandThinking),
        "   # desktop: show reasoning text expanded by default; false = collapsed");
  d.Set("display_mode = ", tomlQuote(cfg.DesktopDisplayMode()),
        "   # desktop: standard|compact transcript display mode");
  d.Set("primary_legal_source = ", tomlQuote(cfg.PrimaryLegalSource()),
        "   # user/global: pkulaw|yuandian|wk; overrides memory source preferences");
  d.Line("");
  // The notification switches are plain booleans, so all four are written as active lines, false
  // ones included, and need no example form.
  const NotificationsConfig& n = cfg.Notifications;
  d.Line("[notifications]");
  d.Set("enabled = ", renderBool(n.Enabled), "   # system notifications for CLI chat/run; default off");
  d.Set("turn_done = ", renderBool(n.TurnDone), "   # notify when a turn finishes");
  d.Set("approval_request = ", renderBool(n.ApprovalRequest),
        "   # notify when a tool approval is waiting");
  d.Set("ask_request = ", renderBool(n.AskRequest), "   # notify when a question is waiting");
  d.Line("");
}

// Covers [network] and its subtable [network.proxy]. Keys of the parent must be written before the
// subtable header, since a proxy_url placed below it would be read as a key of the proxy.
void RenderNetwork(Doc& d, const Config& cfg) {
  const NetworkConfig& n = cfg.Network;
  d.Line("[network]");
  // The mode is normalized before quoting, so the file holds the spelling the network code uses
  // and not the one that was typed.
  d.Set("proxy_mode = ", tomlQuote(netclient::NormalizeMode(n.ProxyMode)),
        "   # auto|env|custom|off; auto currently uses env proxy");
  if (!n.ProxyURL.empty()) {
    d.Set("proxy_url  = ", tomlQuote(n.ProxyURL), "   # custom override, e.g. socks5://127.0.0.1:7890");
  } else {
    d.Line("# proxy_url  = \"socks5://127.0.0.1:7890\"   # optional custom override");
  }
  if (!n.NoProxy.empty()) {
    d.Set("no_proxy   = ", tomlQuote(n.NoProxy), "   # honored for proxy_mode = \"custom\"");
  } else {
    d.Line("# no_proxy   = \"localhost,127.0.0.1,.local\"   # honored for proxy_mode = \"custom\"");
  }
  const NetworkProxyConfig& p = n.Proxy;
  d.Line("");
  d.Line("[network.proxy]");
  // The type is active even when no server is set. Together with the examples below it, an
  // untouched proxy table shows type = "http" and four commented keys.
  d.Set("type = ", tomlQuote(ProxyTypeForRender(p)), "   # http|https|socks5|socks5h");
  if (!p.Server.empty()) {
    d.Set("server = ", tomlQuote(p.Server));
  } else {
    d.Line("# server = \"127.0.0.1\"");
  }
  // Zero and negative ports count as unset. A port of 7890 gives the active line port = 7890,
  // while 0 gives the commented example.
  if (p.Port > 0) {
    d.Set("port = ", std::to_string(p.Port));
  } else {
    d.Line("# port = 7890");
  }
  if (!p.Username.empty()) {
    d.Set("username = ", tomlQuote(p.Username));
  } else {
    d.Line("# username = \"\"");
  }
  // Nothing is expanded here: a field that holds a ${VAR} reference goes into the file as that
  // reference.
  if (!p.Password.empty()) {
    d.Set("password = ", tomlQuote(p.Password), "   # supports ${VAR} expansion");
  } else {
    d.Line("# password = \"${BRIMLOW_PROXY_PASSWORD}\"   # optional; supports ${VAR} expansion");
  }
  d.Line("");
}

// "<lhs><value><comment>" when set, else the commented example line.
void Choice(Doc& d, bool set, std::string_view lhs, const std::string& value,
            std::string_view comment, std::string_view example) {
  // Arguments are evaluated before the call, so the value expression runs even when set is false.
  // It must therefore be valid for an unset field: quoting an empty string is fine, but
  // dereferencing an empty optional is not, which is why RenderAgent handles Keep with its own if.
  if (set) {
    d.Set(lhs, value, comment);
  } else {
    d.Line(example);
  }
}

// The section appears in each scope, with the step limits and auto_plan left out of project
// documents. Settings without a value become examples, so reading the file back leaves them to the
// defaults.
void RenderAgent(Doc& d, const Config& cfg, const Config& defaults, std::string_view scope) {
  const AgentConfig& a = cfg.Agent;
  d.Line("[agent]");
  // The rule depends on the scope: "full" shows the prompt in any case, the others show it when it
  // is set and differs from the built-in one. Leaving it out lets the built-in prompt apply,
  // instead of pinning a copy of its text in the file.
  if (shouldRenderSystemPrompt(cfg, defaults, scope)) {
    d.Set("system_prompt = ", tomlMultilineString(a.SystemPrompt));
  } else {
    d.Line("# system_prompt = \"\"\"...\"\"\"   # omit to use the built-in prompt for this version");
  }
  Choice(d, !a.SystemPromptFile.empty(), "system_prompt_file = ", tomlQuote(a.SystemPromptFile), "",
         "# system_prompt_file = \"prompts/system.md\"   # overrides system_prompt when set");
  // The two step limits are user-only, so a project file neither sets them nor offers examples for
  // them.
  if (!IsProject(scope)) {
    // The test is against the default and not against 0, so a limit of 0 would still be written as
    // an active line if the default were some other number. If the default is 0, a limit of 40
    // gives max_steps = 40.
    if (a.MaxSteps == defaults.Agent.MaxSteps) {
      d.Line("# max_steps         = 0   # executor tool-call rounds; 0 = no limit");
    } else {
      d.Set("max_steps         = ", std::to_string(a.MaxSteps),
            "   # executor tool-call rounds; 0 = no limit");
    }
    if (a.PlannerMaxSteps == defaults.Agent.PlannerMaxSteps) {
      d.Line("# planner_max_steps = 0    # planner read-only tool-call rounds; 0 = no limit");
    } else {
      d.Set("planner_max_steps = ", std::to_string(a.PlannerMaxSteps),
            "   # planner read-only tool-call rounds; 0 = no limit");
    }
  }
  d.Set("temperature       = ", formatFloat(a.Temperature));
  if (!IsProject(scope)) {
    // The mode is trimmed and lowercased, then reduced to two values: " Ask " becomes "ask" and is
    // written as "on", while an empty or unknown mode is written as "off".
    const std::string mode = TrimLower(a.AutoPlan);
    d.Set("auto_plan   = ", tomlQuote(mode == "on" || mode == "ask" ? "on" : "off"),
          "   # user-level only: off|on; off keeps plan mode manual");
  }
  const std::string lang = NormalizeReasoningLanguage(a.ReasoningLanguage);
  constexpr std::string_view kLangComment = "   # visible reasoning language: auto|zh|en";
  // "auto" is expressed by leaving the key inactive. The test uses the normalized value, so any
  // spelling that normalizes to "auto" takes this branch too.
  if (lang == "auto") {
    d.Set("# reasoning_language = ", "\"zh\"", kLangComment);
  } else {
    d.Set("reasoning_language = ", tomlQuote(lang), kLangComment);
  }
  Choice(d, !a.AutoPlanClassifier.empty(), "auto_plan_classifier = ",
         tomlQuote(a.AutoPlanClassifier), "   # optional provider/model for borderline auto-plan decisions",
         "# auto_plan_classifier = \"deepseek-flash\"   # optional; only used for borderline tasks");
  // The three compaction ratios are written whether or not they equal the defaults, so the file
  // fixes their present values for later loads.
  d.Set("soft_compact_ratio  = ", formatFloat(a.SoftCompactRatio),
        "   # notice only; keeps cache-first prefix intact");
  d.Set("compact_ratio       = ", formatFloat(a.CompactRatio),
        "   # try compacting when prompt reaches this fraction");
  d.Set("compact_force_ratio = ", formatFloat(a.CompactForceRatio),
        "   # force compacting at this high-water mark");
  constexpr std::string_view kKeepComment = "   # compaction keep policy: errors, user_marked";
  // Keep is an optional, and the test asks whether it was set, not whether it has entries. A list
  // set to empty is still written as an active line, which keeps it distinct from an unset policy.
  if (a.Keep) {
    d.Set("keep                = ", renderStringArray(*a.Keep), kKeepComment);
  } else {
    d.Set("# keep                = ", "[\"errors\"]", kKeepComment);
  }
  // A count of 0 or less means unset and yields the example; 5 yields an active recent_keep line
  // with the value 5.
  Choice(d, a.RecentKeep > 0, "recent_keep         = ", std::to_string(a.RecentKeep),
         "   # minimum recent messages kept verbatim",
         "# recent_keep         = 2   # minimum recent messages kept verbatim");
  // The accessor answers for an unset option as well, so this line is active in either case and
  // states the behaviour that applies.
  d.Set("cold_resume_prune   = ", renderBool(cfg.ColdResumePruneEnabled()),
        "   # elide stale tool results when reopening a session past the provider cache window");
  Choice(d, !a.PlannerModel.empty(), "planner_model = ", tomlQuote(a.PlannerModel),
         "   # low-frequency planner (two-model collaboration)",
         "# planner_model = \"deepseek-pro\"   # optional: enable two-model collaboration");
  Choice(d, !a.SubagentModel.empty(), "subagent_model = ", tomlQuote(a.SubagentModel),
         "   # default model for runAs=subagent skills",
         "# subagent_model = \"deepseek-pro\"   # optional default for runAs=subagent skills");
  // The two maps of overrides are written as values on a single line, so they stay keys of [agent]
  // and do not open a subtable that would capture the keys after them.
  Choice(d, !a.SubagentModels.empty(), "subagent_models = ", renderStringMap(a.SubagentModels),
         "   # per-skill overrides",
         "# subagent_models = { review = \"deepseek-pro\", security_review = \"deepseek-pro\" }   "
         "# per-skill overrides");
  Choice(d, !a.SubagentEffort.empty(), "subagent_effort = ", tomlQuote(a.SubagentEffort),
         "   # default effort for subagent entry points",
         "# subagent_effort = \"high\"   # optional default effort for subagents");
  Choice(d, !a.SubagentEfforts.empty(), "subagent_efforts = ", renderStringMap(a.SubagentEfforts),
         "   # per-tool/skill effort overrides",
         "# subagent_efforts = { review = \"max\", task = \"high\" }   # per-tool/skill effort "
         "overrides");
  Choice(d, !a.OutputStyle.empty(), "output_style = ", tomlQuote(a.OutputStyle),
         "   # persona/tone folded into the prompt",
         "# output_style = \"explanatory\"   # explanatory | learning | concise | custom; empty = "
         "default");
  // The list appears once it has entries; there is no example line for it.
  if (!a.PlanModeAllowedTools.empty()) {
    d.Set("plan_mode_allowed_tools = ", renderStringArray(a.PlanModeAllowedTools),
          "   # extra tools allowed while plan mode is on");
  }
  d.Line("");
}

// Takes no scope, so the tool settings go into project documents as well. [tools] is followed by
// its subtables, and its own keys must stay above the first of them.
void RenderTools(Doc& d, const Config& cfg) {
  const ToolsConfig& t = cfg.Tools;
  d.Line("[tools]");
  // Unlike most unset settings, the empty list is an active line: it is valid TOML and has the
  // meaning given in its comment, all built-in tools.
  if (!t.Enabled.empty()) {
    d.Set("enabled = ", renderStringArray(t.Enabled));
  } else {
    d.Line("enabled = []   # empty = all built-in tools");
  }
  // The comment ends in a newline and Set adds another, which makes the blank line before the next
  // header. The same is done for stalled_warning_seconds below.
  d.Set("bash_timeout_seconds = ", std::to_string(cfg.BashTimeoutSeconds()),
        "   # foreground safety cap; set 0 for no tool-local cap\n");
  d.Line("[tools.background_jobs]");
  d.Set("stalled_warning_seconds = ", std::to_string(cfg.BackgroundJobStalledWarningSeconds()),
        "   # warn once per background job after this many quiet seconds; 0 disables\n");
  // The table is left out when nothing in it is set. Otherwise each key is tested separately, so a
  // configuration with just an engine gives the header and one line, without an empty rg_path.
  if (t.Search != SearchConfig{}) {
    d.Line("[tools.search]");
    if (!t.Search.Engine.empty()) {
      d.Set("engine  = ", tomlQuote(t.Search.Engine), "   # content search engine for grep tools");
    }
    if (!t.Search.RgPath.empty()) {
      d.Set("rg_path = ", tomlQuote(t.Search.RgPath), "   # ripgrep binary to use");
    }
    d.Line("");
  }
  // Follows the same pattern as the search table: no header for an unset shell, and otherwise just
  // the keys that hold text.
  if (t.Shell != ShellConfig{}) {
    d.Line("[tools.shell]");
    if (!t.Shell.Prefer.empty()) {
      d.Set("prefer = ", tomlQuote(t.Shell.Prefer), "   # shell the bash tool prefers");
    }
    if (!t.Shell.Path.empty()) d.Set("path   = ", tomlQuote(t.Shell.Path), "   # shell binary");
    d.Line("");
  }
}

// The section has no separate blank line at its end; both strings of the last Choice carry the
// extra newline. A key added below disabled_skills would stand after that blank line.
void RenderSkills(Doc& d, const Config& cfg) {
  const SkillsConfig& s = cfg.Skills;
  d.Line("[skills]");
  Choice(d, !s.Paths.empty(), "paths = ", renderStringArray(s.Paths),
         "   # extra custom skill roots",
         "# paths = [\"~/my-skills\", \"../shared/skills\"]   # extra custom skill roots");
  Choice(d, !s.ExcludedPaths.empty(), "excluded_paths = ", renderStringArray(s.ExcludedPaths),
         "   # skill roots hidden from discovery",
         "# excluded_paths = [\"~/.agents/skills\"]   # hide convention roots without deleting "
         "folders");
  // The raw field decides whether a depth was set, and the accessor supplies the number that is
  // written. A raw 0 gives the example.
  Choice(d, s.MaxDepth != 0, "max_depth = ", std::to_string(cfg.SkillMaxDepth()),
         "   # nested scan depth; default 3, set 1 for legacy root-only discovery",
         "# max_depth = 3   # nested scan depth; set 1 for legacy root-only discovery");
  // The names are fetched once and used for both the test and the value, so the two cannot
  // disagree. The test is on the accessor's list and not on a raw field.
  const StringList disabled = cfg.DisabledSkillNames();
  Choice(d, !disabled.empty(), "disabled_skills = ", renderStringArray(disabled),
         "   # hidden from the prompt, slash invocation, and skill tools\n",
         "# disabled_skills = [\"review\"]   # hide noisy or unwanted skills\n");
}

// The rule syntax is explained in comment lines above the keys, since the file is meant to be
// edited by hand.
void RenderPermissions(Doc& d, const Config& cfg) {
  const PermissionsConfig& p = cfg.Permissions;
  d.Line("[permissions]");
  d.Line("# Per-call gating. mode = writer fallback when no rule matches: ask|allow|deny.");
  d.Line("# Readers always default to allow. Precedence: deny > ask > allow > fallback.");
  d.Line("# Rules are \"Tool\" or \"Tool(specifier)\"; e.g. Bash(go test:*), Edit(src/**).");
  // An empty mode is written as "ask", so the fallback for writers is spelled out in the file in
  // either case.
  d.Set("mode  = ", tomlQuote(p.Mode.empty() ? "ask" : p.Mode));
  // renderRuleList receives the key, the rules and an example, and returns finished text. It is
  // appended without Line, which would add a newline of its own.
  d.out += renderRuleList("deny", p.Deny,
                          "[\"Bash(rm -rf*)\", \"Bash(git push*)\"]   # hard-blocked in every mode");
  d.out += renderRuleList("allow", p.Allow,
                          "[\"Bash(go test:*)\", \"Bash(git status:*)\"]   # never prompted");
  d.out += renderRuleList("ask", p.Ask,
                          "[\"Edit(src/**)\"]   # force a prompt even if otherwise allowed");
  d.Line("");
}

// Written in each scope. The root and the extra folders become examples when unset, while bash and
// network are active lines, so the confinement in force can be read from the file.
void RenderSandbox(Doc& d, const Config& cfg) {
  const SandboxConfig& s = cfg.Sandbox;
  d.Line("[sandbox]");
  d.Line("# Confine tool blast radius. File-writers (write_file/edit_file/multi_edit/move_file)");
  d.Line("# may only write under workspace_root (empty = current dir) and allow_write extras.");
  d.Line("# bash = \"enforce\" (default) jails each command (macOS Seatbelt/Linux bubblewrap).");
  d.Line("# Missing enforcement blocks bash fail-closed; \"off\" explicitly disables it.");
  Choice(d, !s.WorkspaceRoot.empty(), "workspace_root = ", tomlQuote(s.WorkspaceRoot), "",
         "# workspace_root = \"\"            # default: current working directory");
  Choice(d, !s.AllowWrite.empty(), "allow_write = ", renderStringArray(s.AllowWrite), "",
         "# allow_write = [\"/tmp\"]          # extra dirs writers may also modify");
  // The mode comes from the accessor, so an unset field appears as the value the program takes for
  // it.
  d.Set("bash    = ", tomlQuote(cfg.BashMode()));
  d.Set("network = ", renderBool(s.Network));
  d.Line("");
}

// The header stays even without a command. It is then an empty table, which TOML accepts, with the
// example below it to show the key.
void RenderStatusline(Doc& d, const Config& cfg) {
  d.Line("[statusline]");
  d.Line("# A custom status line: a command whose first stdout line replaces the built-in");
  d.Line("# data row. It receives {\"model\",\"contextUsed\",\"contextWindow\",\"cwd\"} as JSON on stdin.");
  Choice(d, !cfg.Statusline.Command.empty(), "command = ", tomlQuote(cfg.Statusline.Command), "",
         "# command = \"my-statusline.sh\"");
  d.Line("");
}

void RenderServe(Doc& d, const Config& cfg) {
  const ServeConfig& s = cfg.Serve;
  // A serve section equal to a default-built one leaves no trace, not even examples, so the
  // function then adds nothing to the document.
  if (s == ServeConfig{}) return;
  d.Line("[serve]");
  // Once the section is written, auth_mode and behind_proxy are given whatever their value; an
  // empty mode appears as an empty string. Token, hash and stream limit are written when set, with
  // a limit of 0 or less counted as unset.
  d.Set("auth_mode = ", tomlQuote(s.AuthMode), "   # none|token|password; empty = none");
  if (!s.Token.empty()) d.Set("token = ", tomlQuote(s.Token));
  if (!s.PasswordHash.empty()) d.Set("password_hash = ", tomlQuote(s.PasswordHash));
  d.Set("behind_proxy = ", renderBool(s.BehindProxy), "   # trust forwarded headers of a reverse proxy");
  if (s.MaxStreams > 0) d.Set("max_streams = ", std::to_string(s.MaxStreams), "   # open event streams at most");
  d.Line("");
}

}  // namespace

// Works on a copy, so the caller's providers stay as they are. With providers a from the user file
// and b from the project, and a project version of a that was shadowed, the result is b followed
// by the project's a.
Config projectScopedConfigForRender(const Config& cfg) {
  // Without recorded sources nothing tells a user provider from a project one, so the list is kept
  // whole and the shadowed entries are not added either.
  if (cfg.providerSources.empty()) return cfg;
  Config copy = cfg;
  copy.Providers.clear();
  // Room for the largest possible result, when no provider is skipped; the pointer-free loops
  // below just append to it.
  copy.Providers.reserve(cfg.Providers.size() + cfg.shadowedProjectProviders.size());
  for (const ProviderEntry& p : cfg.Providers) {
    // The lookup trims the name, so the map has to be keyed by trimmed names. A provider without
    // an entry is kept: just an explicit "user" source removes one.
    auto it = cfg.providerSources.find(std::string(TrimSpace(p.Name)));
    if (it != cfg.providerSources.end() && it->second == "user") continue;
    copy.Providers.push_back(p);
  }
  // Shadowed entries lost to a user provider in the merged list. They still belong to the project,
  // and leaving them out here would delete them from its file on the next save.
  for (const ProviderEntry& p : cfg.shadowedProjectProviders) copy.Providers.push_back(p);
  return copy;
}

// In the project scope any difference in the UI record brings the whole section, not just the
// changed keys.
bool shouldRenderUI(const Config& cfg, const Config& defaults, std::string_view scope) {
  return !IsProject(scope) || !(cfg.UI == defaults.UI);
}

bool shouldRenderNetwork(const Config& cfg, const Config& defaults, std::string_view scope) {
  return !IsProject(scope) || !(cfg.Network == defaults.Network);
}

bool shouldRenderSystemPrompt(const Config& cfg, const Config& defaults, std::string_view scope) {
  // The scope is normalized first, so an unknown one behaves as "full" here too. That branch comes
  // before the empty check, so a full document shows an active system_prompt even when the text is
  // empty.
  if (NormalizeScope(scope) == kRenderScopeFull) return true;
  const std::string& prompt = cfg.Agent.SystemPrompt;
  // Trimming serves just the test for emptiness. The comparison uses the text as held, so a prompt
  // that differs from the built-in one by a final newline counts as changed.
  return !TrimSpace(prompt).empty() && prompt != defaults.Agent.SystemPrompt;
}

// Compares the list it is given. For a project document that must be the narrowed list, or
// providers from the user file would count as a project change.
bool shouldRenderProviders(const Config& cfg, const Config& defaults, std::string_view scope) {
  return !IsProject(scope) || !(cfg.Providers == defaults.Providers);
}

bool shouldRenderBot(const Config& cfg, const Config& defaults, std::string_view scope) {
  return !IsProject(scope) || !(cfg.Bot == defaults.Bot);
}

std::string RenderTOMLForScope(const Config* cfg_in, const RenderScope& scope_in) {
  const Config defaults = Default();
  const std::string scope = NormalizeScope(scope_in);
  // The copy allows the narrowing below without touching the caller's record, and gives the null
  // case the same path as the others.
  Config cfg = cfg_in == nullptr ? Default() : *cfg_in;
  // Must come before the shouldRender checks and the provider loop, which read the providers from
  // cfg.
  if (IsProject(scope)) cfg = projectScopedConfigForRender(cfg);

  Doc d;
  // A starting capacity to save reallocations, not a limit: the string grows past it if needed.
  d.out.reserve(8192);
  RenderHeader(d, cfg, defaults, scope);
  if (shouldRenderUI(cfg, defaults, scope)) RenderUI(d, cfg, scope);
  if (!IsProject(scope)) RenderDesktop(d, cfg);
  if (shouldRenderNetwork(cfg, defaults, scope)) RenderNetwork(d, cfg);
  RenderAgent(d, cfg, defaults, scope);
  if (shouldRenderProviders(cfg, defaults, scope)) {
    // Each provider is appended as its own block, in list order. An empty list adds nothing, even
    // when the check above passes.
    for (const ProviderEntry& p : cfg.Providers) renderProviderBlock(d.out, p);
  }
  RenderTools(d, cfg);
  // Like the bot and plugin renderers, this one appends to the string directly, so what it writes
  // lands between the [tools] tables and [skills].
  renderLSPConfig(d.out, cfg.LSP);
  RenderSkills(d, cfg);
  RenderPermissions(d, cfg);
  RenderSandbox(d, cfg);
  RenderStatusline(d, cfg);
  RenderServe(d, cfg);
  if (shouldRenderBot(cfg, defaults, scope)) renderBotSections(d.out, cfg.Bot);
  renderPluginBlocks(d.out, cfg.Plugins);
  // The string is a member of a local object, and returning a member by name would copy it. The
  // move hands over the buffer, and d is not used afterwards.
  return std::move(d.out);
}

}  // namespace vusk::config

#include "internal/config/render_delta.h"

#include <functional>
#include <map>
#include <optional>

#include "internal/config/accessors.h"
#include "internal/config/render.h"
#include "internal/config/render_values.h"
#include "internal/config/strutil.h"
#include "internal/config/toml_decode.h"
#include "internal/config/toml_edit.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::config {
namespace {

std::string Bool(bool v) { return v ? "true" : "false"; }

void Put(std::string& out, std::string_view lhs, const std::string& value) {
  out.append(lhs);
  out += value;
  out += '\n';
}

int64_t EffectiveVersion(const Config& cfg, const Config& defaults) {
  return cfg.ConfigVersion < 1 ? defaults.ConfigVersion : cfg.ConfigVersion;
}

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

std::string UI(const Config& c, const Config& d) {
  if (c.UI == d.UI) return {};
  std::string out = "[ui]\n";
  if (c.UI.Theme != d.UI.Theme) Put(out, "theme = ", tomlQuote(c.UITheme()));
  const std::string style = normalizeThemeStyle(c.UI.ThemeStyle);
  if (!style.empty() && style != normalizeThemeStyle(d.UI.ThemeStyle)) {
    Put(out, "theme_style = ", tomlQuote(style));
  }
  if (c.UIShortcutLayout() != "classic") Put(out, "shortcut_layout = ", tomlQuote(c.UIShortcutLayout()));
  if (c.UI.CloseBehavior != d.UI.CloseBehavior) {
    Put(out, "close_behavior = ", tomlQuote(c.UICloseBehavior()));
  }
  if (c.UI.ShowReasoning != d.UI.ShowReasoning) Put(out, "show_reasoning = ", Bool(c.UI.ShowReasoning));
  out += "\n";
  return out;
}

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

std::string Agent(const Config& c, const Config& d) {
  const AgentConfig& a = c.Agent;
  const AgentConfig& da = d.Agent;
  std::string keys;
  const std::string_view prompt = TrimSpace(a.SystemPrompt);
  if (!prompt.empty() && prompt != da.SystemPrompt) {
    Put(keys, "system_prompt = ", tomlMultilineString(prompt));
  }
  if (!a.SystemPromptFile.empty() && a.SystemPromptFile != da.SystemPromptFile) {
    Put(keys, "system_prompt_file = ", tomlQuote(a.SystemPromptFile));
  }
  if (!(a.Temperature == da.Temperature)) Put(keys, "temperature = ", formatFloat(a.Temperature));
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
  if (!a.Keep.empty() && a.Keep != da.Keep) Put(keys, "keep = ", renderStringArray(a.Keep));
  if (a.RecentKeep >= 1 && a.RecentKeep != da.RecentKeep) {
    Put(keys, "recent_keep = ", std::to_string(a.RecentKeep));
  }
  if (a.ColdResumePrune && a.ColdResumePrune != da.ColdResumePrune) {
    Put(keys, "cold_resume_prune = ", Bool(*a.ColdResumePrune));
  }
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
  if (keys.empty()) return {};
  return "[agent]\n" + keys + "\n";
}

std::string Providers(const Config& c, const Config& d) {
  const Config scoped = projectScopedConfigForRender(c);
  if (scoped.Providers.empty() || scoped.Providers == d.Providers) return {};
  std::string out;
  for (const ProviderEntry& p : scoped.Providers) renderProviderBlock(out, p, false);
  return out;
}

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

std::string BackgroundJobs(const Config& c, const Config&) {
  const std::optional<int64_t>& v = c.Tools.BackgroundJobs.StalledWarningSeconds;
  if (!v || *v < 1) return {};
  return "[tools.background_jobs]\nstalled_warning_seconds = " + std::to_string(*v) + "\n\n";
}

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
  if (s.MaxDepth != 0) Put(out, "max_depth = ", std::to_string(c.SkillMaxDepth()));
  const StringList disabled = c.DisabledSkillNames();
  if (!disabled.empty()) Put(out, "disabled_skills = ", renderStringArray(disabled) + "\n");
  return out;
}

std::string Permissions(const Config& c, const Config& d) {
  const PermissionsConfig& p = c.Permissions;
  if (p == d.Permissions) return {};
  std::string out = "[permissions]\n";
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
  if (c.BashMode() != "enforce") out += "bash = \"off\"\n";
  if (s.Network != d.Sandbox.Network) Put(out, "network = ", Bool(s.Network));
  return out + "\n";
}

std::string Statusline(const Config& c, const Config& d) {
  if (c.Statusline.Command == d.Statusline.Command) return {};
  std::string out = "[statusline]\n";
  if (!c.Statusline.Command.empty()) Put(out, "command = ", tomlQuote(c.Statusline.Command));
  return out + "\n";
}

std::string Serve(const Config& c, const Config& d) {
  const ServeConfig& s = c.Serve;
  if (s == d.Serve) return {};
  std::string out = "[serve]\n";
  if (!s.AuthMode.empty()) Put(out, "auth_mode = ", tomlQuote(s.AuthMode));
  if (!s.Token.empty()) Put(out, "token = ", tomlQuote(s.Token));
  if (!s.PasswordHash.empty()) Put(out, "password_hash = ", tomlQuote(s.PasswordHash));
  if (s.BehindProxy) out += "behind_proxy = true\n";
  return out + "\n";
}

std::string Plugins(const Config& c, const Config&) {
  std::string out;
  for (const PluginEntry& p : c.Plugins) {
    out += "[[plugins]]\n";
    renderPluginKeys(out, p);
    out += "\n";
  }
  return out;
}

// One part of the delta: how it is rendered, which tables of a file it stands for, and whether
// a document and a file's settings agree on it.
struct Part {
  std::string (*render)(const Config&, const Config&);
  std::function<bool(const tomlHeader&)> owns;
  std::function<bool(const Config&, const Config&)> same;
};

std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

bool IsTable(const tomlHeader& h, std::string_view name) { return !h.array && h.name == name; }
bool IsUnder(const tomlHeader& h, std::string_view name) {
  return h.name.size() > name.size() + 1 && h.name.compare(0, name.size(), name) == 0 &&
         h.name[name.size()] == '.';
}

const std::vector<Part>& Parts() {
  static const std::vector<Part> parts = {
      {UI, [](const tomlHeader& h) { return IsTable(h, "ui"); },
       [](const Config& a, const Config& b) { return a.UI == b.UI; }},
      {Network,
       [](const tomlHeader& h) { return IsTable(h, "network") || IsTable(h, "network.proxy"); },
       [](const Config& a, const Config& b) { return a.Network == b.Network; }},
      {Agent, [](const tomlHeader& h) { return IsTable(h, "agent"); },
       [](const Config& a, const Config& b) {
         // User-only keys are not the project file's to keep.
         AgentConfig x = a.Agent, y = b.Agent;
         x.MaxSteps = y.MaxSteps;
         x.PlannerMaxSteps = y.PlannerMaxSteps;
         x.AutoPlan = y.AutoPlan;
         return x == y;
       }},
      {Providers,
       [](const tomlHeader& h) {
         return (h.array && h.name == "providers") || IsUnder(h, "providers");
       },
       [](const Config& a, const Config& b) { return a.Providers == b.Providers; }},
      {Tools, [](const tomlHeader& h) { return IsTable(h, "tools"); },
       [](const Config& a, const Config& b) {
         return a.Tools.Enabled == b.Tools.Enabled &&
                a.Tools.BashTimeoutSeconds == b.Tools.BashTimeoutSeconds;
       }},
      {BackgroundJobs, [](const tomlHeader& h) { return IsTable(h, "tools.background_jobs"); },
       [](const Config& a, const Config& b) {
         return a.Tools.BackgroundJobs == b.Tools.BackgroundJobs;
       }},
      {Search, [](const tomlHeader& h) { return IsTable(h, "tools.search"); },
       [](const Config& a, const Config& b) { return a.Tools.Search == b.Tools.Search; }},
      {Shell, [](const tomlHeader& h) { return IsTable(h, "tools.shell"); },
       [](const Config& a, const Config& b) { return a.Tools.Shell == b.Tools.Shell; }},
      {LSP, [](const tomlHeader& h) { return IsTable(h, "lsp") || IsUnder(h, "lsp"); },
       [](const Config& a, const Config& b) { return a.LSP == b.LSP; }},
      {Skills, [](const tomlHeader& h) { return IsTable(h, "skills"); },
       [](const Config& a, const Config& b) { return a.Skills == b.Skills; }},
      {Permissions, [](const tomlHeader& h) { return IsTable(h, "permissions"); },
       [](const Config& a, const Config& b) { return a.Permissions == b.Permissions; }},
      {Sandbox, [](const tomlHeader& h) { return IsTable(h, "sandbox"); },
       [](const Config& a, const Config& b) { return a.Sandbox == b.Sandbox; }},
      {Statusline, [](const tomlHeader& h) { return IsTable(h, "statusline"); },
       [](const Config& a, const Config& b) { return a.Statusline == b.Statusline; }},
      {Serve, [](const tomlHeader& h) { return IsTable(h, "serve"); },
       [](const Config& a, const Config& b) { return a.Serve == b.Serve; }},
      {Plugins,
       [](const tomlHeader& h) { return (h.array && h.name == "plugins") || IsUnder(h, "plugins"); },
       [](const Config& a, const Config& b) { return a.Plugins == b.Plugins; }},
  };
  return parts;
}

// Replaces every table of a family by `replacement`, put where the first of them stood (at the
// end, after a blank line, when the text has none). An empty replacement removes the family.
std::string ReplaceFamily(std::string_view text, const std::function<bool(const tomlHeader&)>& owns,
                          std::string_view replacement) {
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  struct Span {
    size_t start, end;
  };
  std::vector<Span> family;
  std::optional<size_t> open;  // start of the family table being walked
  for (const tomlLineSpan& line : spans) {
    tomlHeader h;
    if (line.continuation || !tomlEditSectionHeader(line.text, &h)) continue;
    if (open) family.push_back({*open, line.start});
    open.reset();
    if (owns(h)) open = line.start;
  }
  if (open) family.push_back({*open, text.size()});
  if (family.empty()) {
    if (replacement.empty()) return std::string(text);
    std::string_view body = TrimTrailingNewlines(text);
    return body.empty() ? std::string(replacement) : std::string(body) + "\n\n" +
                                                         std::string(replacement);
  }
  std::string out(text.substr(0, family.front().start));
  out.append(replacement);
  size_t pos = family.front().end;
  for (size_t i = 1; i < family.size(); ++i) {
    out.append(text.substr(pos, family[i].start - pos));
    pos = family[i].end;
  }
  out.append(text.substr(pos));
  if (replacement.empty() && pos == text.size()) {
    // The family closed the file: keep no blank lines behind the new last line.
    std::string_view body = TrimTrailingNewlines(out);
    return body.empty() ? std::string() : std::string(body) + "\n";
  }
  return out;
}

// The document without what a file never holds: run-time fields and providers of the user file.
Config Persisted(const Config& cfg) {
  Config c = projectScopedConfigForRender(cfg);
  c.providerSources.clear();
  c.shadowedProjectProviders.clear();
  c.expansionEnv.clear();
  c.expansionBlocked.clear();
  c.systemPromptFileFromProject = false;
  for (ProviderEntry& p : c.Providers) {
    p.resolvedAPIKey.clear();
    p.resolvedSource = CredentialSource{};
  }
  for (PluginEntry& p : c.Plugins) {
    p.expansionEnv.clear();
    p.expansionBlocked.clear();
    p.Tier.clear();
  }
  return c;
}

std::optional<Config> DecodeOverDefaults(std::string_view text) {
  Result<toml::table> doc = parseTOMLText(text, "vusk.toml");
  if (!doc.ok()) return std::nullopt;
  Config c = Default();
  if (!decodeTOMLInto(*doc, &c).ok()) return std::nullopt;
  return Persisted(c);
}

// The assignments of a delta, each with the table it stands in; tables without assignments
// (which say nothing) and comments are left out.
std::vector<std::string> Assignments(std::string_view delta) {
  std::vector<std::string> out;
  std::string table;
  std::map<std::string, int> arrays;  // occurrences of each array-table name so far
  for (const tomlLineSpan& line : tomlLineSpans(delta)) {
    tomlHeader h;
    if (!line.continuation && tomlEditSectionHeader(line.text, &h)) {
      table = h.array ? h.name + "#" + std::to_string(arrays[h.name]++) : h.name;
      continue;
    }
    std::string_view t = TrimSpace(line.text);
    if (!line.continuation && (t.empty() || t.front() == '#')) continue;
    out.push_back(table + "\x1f" + line.text);
  }
  return out;
}

// The text holds, for everything a project file can set, what `doc` holds.
bool ReadsBackAs(std::string_view text, const Config& doc) {
  std::optional<Config> back = DecodeOverDefaults(text);
  return back &&
         Assignments(RenderTOMLProjectDelta(&*back)) == Assignments(RenderTOMLProjectDelta(&doc)) &&
         back->Plugins == doc.Plugins;
}

// The save as the plain delta against the defaults does it, line by line.
std::string MergePlainDelta(std::string_view text, const Config& cfg) {
  const Config defaults = Default();
  std::string delta = RenderTOMLProjectDelta(&cfg);
  if (tomlBodyHasTopLevelKey(text, "config_version") &&
      !tomlBodyHasTopLevelKey(delta, "config_version")) {
    delta = "config_version = " + std::to_string(EffectiveVersion(cfg, defaults)) + "\n" + delta;
  }
  const bool drop_plugins = cfg.Plugins.empty() && tomlBodyHasSection(text, "plugins");
  std::string out(text);
  if (!TrimSpace(delta).empty()) out = mergeTOMLDelta(out, delta);
  if (drop_plugins) out = removeTOMLSection(out, "plugins");
  return out;
}

// The keys the delta may write in a table: those a file table loses when the delta leaves them
// out. Keys of other kinds (user-only ones, unknown ones) are never removed.
const std::vector<std::string>* ManagedKeys(std::string_view table) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kKeys = {
      {"ui", {"theme", "theme_style", "shortcut_layout", "close_behavior", "show_reasoning"}},
      {"network", {"proxy_mode", "proxy_url", "no_proxy"}},
      {"network.proxy", {"type", "server", "port", "username", "password"}},
      {"agent",
       {"system_prompt", "system_prompt_file", "temperature", "reasoning_language",
        "auto_plan_classifier", "soft_compact_ratio", "compact_ratio", "compact_force_ratio",
        "keep", "recent_keep", "cold_resume_prune", "planner_model", "subagent_model",
        "subagent_models", "subagent_effort", "subagent_efforts", "output_style",
        "plan_mode_allowed_tools"}},
      {"tools", {"enabled", "bash_timeout_seconds"}},
      {"tools.background_jobs", {"stalled_warning_seconds"}},
      {"tools.search", {"engine", "rg_path"}},
      {"tools.shell", {"prefer", "path"}},
      {"lsp", {"enabled"}},
      {"skills", {"paths", "excluded_paths", "max_depth", "disabled_skills"}},
      {"permissions", {"mode", "deny", "allow", "ask"}},
      {"sandbox", {"workspace_root", "allow_write", "bash", "network"}},
      {"statusline", {"command"}},
      {"serve", {"auth_mode", "token", "password_hash", "behind_proxy"}},
  };
  static const std::vector<std::string> kServerKeys = {"command",     "args",       "env",
                                                       "language_id", "extensions", "install_hint"};
  if (auto it = kKeys.find(table); it != kKeys.end()) return &it->second;
  if (table.rfind("lsp.servers.", 0) == 0) return &kServerKeys;
  return nullptr;
}

// A language server the document no longer has goes with its table.
bool DropsWhenMissing(std::string_view table) { return table.rfind("lsp.servers.", 0) == 0; }

// Two assignment lines give the key the same value.
bool SameValue(std::string_view file_lines, std::string_view new_lines) {
  Result<toml::table> a = parseTOMLText(file_lines, "a");
  Result<toml::table> b = parseTOMLText(new_lines, "b");
  return a.ok() && b.ok() && *a == *b;
}

// After a key-by-key merge the text is valid and holds, for this part, what the document holds.
bool PartReadsBack(std::string_view text, const Part& part, const Config& doc,
                   const Config& defaults) {
  std::optional<Config> back = DecodeOverDefaults(text);
  return back && Assignments(part.render(*back, defaults)) == Assignments(part.render(doc, defaults));
}

// Only the keys and tables whose settings differ between the file and the document change.
std::string MergeAgainstFile(std::string_view text, const Config& doc, const Config& file) {
  const Config defaults = Default();
  std::string out(text);
  const int64_t version = EffectiveVersion(doc, defaults);
  if (tomlBodyHasTopLevelKey(text, "config_version") ? file.ConfigVersion != version
                                                     : version != defaults.ConfigVersion) {
    out = replaceTOMLTopLevelField(out, "config_version",
                                   "config_version = " + std::to_string(version) + "\n");
  }
  // A key back at its default leaves the file, so the project no longer overrides the user file.
  if (doc.DefaultModel != file.DefaultModel) {
    out = doc.DefaultModel == defaults.DefaultModel
              ? removeTOMLTopLevelField(out, "default_model")
              : replaceTOMLTopLevelField(out, "default_model",
                                         "default_model = " + tomlQuote(doc.DefaultModel) + "\n");
  }
  if (doc.Language != file.Language) {
    out = doc.Language == defaults.Language
              ? removeTOMLTopLevelField(out, "language")
              : replaceTOMLTopLevelField(out, "language",
                                         "language = " + tomlQuote(doc.Language) + "\n");
  }
  for (const Part& part : Parts()) {
    if (part.same(doc, file)) continue;
    const std::string replacement = part.render(doc, defaults);
    // Key by key first, so comments inside the table stay; the whole tables when that does not
    // read back as the document.
    std::optional<std::string> keyed = mergeTOMLTableKeys(out, part.owns, replacement,
                                                          ManagedKeys, DropsWhenMissing, SameValue);
    if (keyed && PartReadsBack(*keyed, part, doc, defaults)) {
      out = std::move(*keyed);
    } else {
      out = ReplaceFamily(out, part.owns, replacement);
    }
  }
  return out;
}

}  // namespace

std::string RenderTOMLProjectDelta(const Config* cfg) {
  if (cfg == nullptr) return {};
  const Config defaults = Default();
  std::string out = TopLevel(*cfg, defaults);
  for (const Part& part : Parts()) out += part.render(*cfg, defaults);
  return out;
}

std::string mergeProjectTOMLText(std::string_view text, const Config& cfg) {
  const Config doc = Persisted(cfg);
  std::optional<Config> file = DecodeOverDefaults(text);
  // A file that is not valid TOML is edited line by line with the plain delta; it was not
  // readable before the save either, and rewriting it whole would throw away what a person
  // is in the middle of writing.
  if (!file) return MergePlainDelta(text, doc);
  std::string out = MergeAgainstFile(text, doc, *file);
  if (out == text || ReadsBackAs(out, doc)) return out;
  // Settings written in forms the table editor does not replace (dotted keys, inline tables):
  // the plain delta, and when even that does not read back, the whole project document, so
  // that a save never leaves a wrong value behind.
  out = MergePlainDelta(text, doc);
  if (ReadsBackAs(out, doc)) return out;
  return RenderTOMLForScope(&doc, std::string(kRenderScopeProject));
}

}  // namespace vusk::config

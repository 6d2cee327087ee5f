/*
 * Turns raw configuration values into ones the rest of the program can act on. The free
 * normalisers hold the rules for accepted spellings and defaults, and the Config methods apply
 * them to single fields. Nothing is cached: every call reads the record again, and paths, proxy
 * values and write roots are expanded anew. SetPrimaryLegalSource is the one method here that
 * changes the record. The functions at the end take a Config pointer and answer a null one with
 * the default, so their defaults have to stay in step with those of the methods.
 */
#include "internal/config/accessors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/config/expand.h"
#include "internal/config/strutil.h"
#include "internal/fileutil/read.h"
#include "internal/legalrouting/legalrouting.h"

namespace vusk::config {
namespace {

// Punctuation is refused in first place, so "-dash" and ".x" are not names while "x.y-z_1" is. The
// explicit ranges keep the test to ASCII letters and digits.
bool IsSkillNameChar(char c, bool first) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

bool IsSkillName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsSkillNameChar(s[i], i == 0)) return false;
  }
  return true;
}

// Like a lexical clean of a path: no redundant separators, "." or resolvable ".." elements;
// "." for an empty result.
std::string CleanPath(const std::string& p) {
  // Works on the text alone and follows no links: "a/b/../c/" becomes "a/c". The normal form can
  // keep a trailing slash, which the loop removes, and its size test leaves "/" whole.
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// Expands every entry and keeps those whose expansion is not blank, untrimmed.
StringList ExpandedPaths(const Config& cfg, std::string_view key, const StringList& raw) {
  StringList out;
  for (const std::string& p : raw) {
    std::string v = cfg.expandField(key, p);
    if (!TrimSpace(v).empty()) out.push_back(std::move(v));
  }
  return out;
}

// A system prompt longer than this is a mistake (or a device), not a prompt.
constexpr std::size_t kMaxSystemPromptFileBytes = 1 << 20;

}  // namespace

// Serves both as the default order and as the set of accepted names, so an item added here is also
// accepted by normalizeDesktopStatusBarItems and shown by default.
StringList DefaultDesktopStatusBarItems() {
  return {"model",       "workspace",   "git_branch",    "cache",   "cache_avg",
          "session_tokens", "turn_tokens", "turn_cost", "session_turns", "context",
          "compact",     "cost",        "balance"};
}

// Built on the first call and kept for the rest of the program, so the reference stays valid.
const StringList& ThemePalettes() {
  static const StringList kPalettes = {"amber",   "ember",    "linen",     "slate",
                                       "aurora",  "carbon",   "glacier",   "nocturne",
                                       "graphite", "midnight", "porcelain", "sandstone"};
  return kPalettes;
}

// An empty result means that no known palette was named.
std::string normalizeThemeStyle(std::string_view style) {
  std::string s = TrimLower(style);
  return ListContains(ThemePalettes(), s) ? s : std::string();
}

// "workspace" is another spelling of "workbench". Anything unknown, including empty text, gives
// "classic".
std::string normalizeDesktopLayoutStyle(std::string_view style) {
  std::string s = TrimLower(style);
  if (s == "creation") return "creation";
  if (s == "workbench" || s == "workspace") return "workbench";
  return "classic";
}

std::string normalizeCloseBehavior(std::string_view mode) {
  std::string s = TrimLower(mode);
  return s == "quit" || s == "exit" ? "quit" : "background";
}

// Keeps the user's order, drops unknown names and repeats, and compares case exactly: " cost",
// "cost" and "Model" leave just "cost". If nothing is left the full default list is returned, so
// the result is never empty and the bar can't be emptied this way.
StringList normalizeDesktopStatusBarItems(const StringList& items) {
  const StringList known = DefaultDesktopStatusBarItems();
  StringList out;
  for (const std::string& item : items) {
    std::string s(TrimSpace(item));
    if (ListContains(known, s) && !ListContains(out, s)) out.push_back(std::move(s));
  }
  return out.empty() ? known : out;
}

std::string NormalizeReasoningLanguage(std::string_view lang) {
  std::string s = TrimLower(lang);
  if (s == "zh" || s == "cn" || s == "chinese" || s == "中文") return "zh";
  if (s == "en" || s == "english") return "en";
  return "auto";
}

// Empty stands for an invalid name, so callers must test for it before using the key.
std::string SkillNameKey(std::string_view name) {
  std::string_view s = TrimSpace(name);
  return IsSkillName(s) ? std::string(s) : std::string();
}

std::string resolvedMCPTier(std::string_view tier) {
  return TrimLower(tier) == "eager" ? "eager" : "background";
}

// --- Appearance ---

std::string Config::UITheme() const {
  std::string s = TrimLower(UI.Theme);
  // An unknown theme gives "auto" here, while DesktopTheme below gives "light".
  return s == "dark" || s == "light" ? s : "auto";
}

std::string Config::UIThemeStyle() const { return normalizeThemeStyle(UI.ThemeStyle); }

std::string Config::UIShortcutLayout() const {
  std::string s = TrimLower(UI.ShortcutLayout);
  return s == "desktop" || s == "dual" || s == "dual-axis" || s == "dual_axis" ? "desktop"
                                                                               : "classic";
}

// "auto" and unknown values both come back empty, so a caller can't tell them apart.
std::string Config::DesktopLanguage() const {
  std::string s = TrimLower(Desktop.Language);
  return s == "en" || s == "zh" ? s : std::string();
}

std::string Config::DesktopTheme() const {
  std::string s = TrimLower(Desktop.Theme);
  return s == "auto" || s == "dark" ? s : "light";
}

std::string Config::DesktopThemeStyle() const { return normalizeThemeStyle(Desktop.ThemeStyle); }

std::string Config::DesktopLayoutStyle() const {
  return normalizeDesktopLayoutStyle(Desktop.LayoutStyle);
}

// The desktop field wins as soon as it is not blank, even if its value is unknown: "minimise"
// gives "background" without a look at the UI field.
std::string Config::DesktopCloseBehavior() const {
  if (!TrimSpace(Desktop.CloseBehavior).empty()) {
    return normalizeCloseBehavior(Desktop.CloseBehavior);
  }
  return normalizeCloseBehavior(UI.CloseBehavior);
}

// Both settings have one common answer, so the two can't disagree.
std::string Config::UICloseBehavior() const { return DesktopCloseBehavior(); }

// "minimal" is folded into "compact", leaving callers two modes to handle.
std::string Config::DesktopDisplayMode() const {
  std::string s = TrimLower(Desktop.DisplayMode);
  return s == "compact" || s == "minimal" ? "compact" : "standard";
}

std::string Config::DesktopStatusBarStyle() const {
  return TrimLower(Desktop.StatusBarStyle) == "icon" ? "icon" : "text";
}

StringList Config::DesktopStatusBarItems() const {
  return normalizeDesktopStatusBarItems(Desktop.StatusBarItems);
}

bool Config::DesktopCheckUpdates() const { return Desktop.CheckUpdates.value_or(false); }
// Privileged case material: nothing is reported until the lawyer turns it on.
bool Config::DesktopTelemetry() const { return Desktop.Telemetry.value_or(false); }
bool Config::DesktopMetrics() const { return Desktop.Metrics.value_or(false); }

// The stored text is normalised on reading too, since it may have been set without going through
// the setter.
std::string Config::PrimaryLegalSource() const {
  std::string s = legalrouting::NormalizeSource(Desktop.PrimaryLegalSource);
  return s.empty() ? "pkulaw" : s;
}

// Checks before it stores, so a refused name leaves the previous source in place. What is stored
// is the normalised form and not the caller's spelling.
Status Config::SetPrimaryLegalSource(std::string_view source) {
  std::string s = legalrouting::NormalizeSource(source);
  if (s.empty()) {
    return Error::New(fmt::format("unknown primary legal source {}", Quote(source)));
  }
  Desktop.PrimaryLegalSource = std::move(s);
  return Ok();
}

// --- Agent ---

std::string Config::ReasoningLanguage() const {
  return NormalizeReasoningLanguage(Agent.ReasoningLanguage);
}

// Unset means on, the reverse of the three desktop flags above.
bool Config::ColdResumePruneEnabled() const { return Agent.ColdResumePrune.value_or(true); }

Result<std::string> Config::ResolveSystemPrompt() const { return ResolveSystemPromptForRoot("."); }

// Tries the prompt file, then the inline text, then the built-in prompt. Once a file is named,
// failing to read it is an error and the other two are not tried.
Result<std::string> Config::ResolveSystemPromptForRoot(std::string_view root) const {
  if (!Agent.SystemPromptFile.empty()) {
    // An empty root and "." both mean the working directory.
    std::string base = root.empty() || root == "." ? "." : CleanPath(std::string(root));
    std::string path = Agent.SystemPromptFile;
    // The root "/w//x/.." with the file "prompts/p.md" gives "/w/prompts/p.md". An absolute file
    // path is used as it stands, whatever the root.
    if (path.front() != '/') path = CleanPath(base + "/" + path);
    // A project's prompt file must resolve inside the project: checked by the open itself, so
    // what is read is what was checked.
    fileutil::ReadOptions how{.max_bytes = kMaxSystemPromptFileBytes};
    // Applies to absolute paths as well. A file that was not named by the project may lie
    // anywhere.
    if (systemPromptFileFromProject) how.beneath = base;
    auto data = fileutil::ReadRegularFile(path, how);
    // Tested before the general failure below, so that an escape from the root gets its own
    // message with the path.
    if (!data.ok() && data.error().Has(fileutil::kOutsideRoot)) {
      return Error::New(
          fmt::format("system_prompt_file: {} is outside the project root", Quote(path)));
    }
    if (!data.ok()) return Error::Wrap("system_prompt_file", std::move(data).error());
    return std::string(TrimSpace(*data));
  }
  // Blank text counts as unset. Other text is returned with its outer white space, unlike the
  // file's content, which is trimmed.
  if (!TrimSpace(Agent.SystemPrompt).empty()) return Agent.SystemPrompt;
  return BuiltinSystemPrompt();
}

// --- Skills ---

StringList Config::SkillCustomPaths() const { return ExpandedPaths(*this, "skills.paths", Skills.Paths); }
StringList Config::SkillExcludedPaths() const { return ExpandedPaths(*this, "skills.excluded_paths", Skills.ExcludedPaths); }

// Zero is read as not set and gives 3, a negative value gives 1, and anything above 5 is cut to 5,
// so the result lies between 1 and 5.
int64_t Config::SkillMaxDepth() const {
  if (Skills.MaxDepth == 0) return 3;
  if (Skills.MaxDepth < 0) return 1;
  return Skills.MaxDepth > 5 ? 5 : Skills.MaxDepth;
}

// Invalid names are dropped without an error, and the first of several equal names keeps its
// place.
StringList Config::DisabledSkillNames() const {
  StringList out;
  for (const std::string& raw : Skills.DisabledSkills) {
    std::string name(TrimSpace(raw));
    if (IsSkillName(name) && !ListContains(out, name)) out.push_back(std::move(name));
  }
  return out;
}

// Trims the name but keeps its case, so " review" matches "review" and "Review" does not. A name
// that isn't valid is never reported as disabled. The list is rebuilt on every call.
bool Config::IsSkillDisabled(std::string_view name) const {
  std::string key = SkillNameKey(name);
  return !key.empty() && ListContains(DisabledSkillNames(), key);
}

// --- Sandbox and tools ---

StringList Config::WriteRoots() const { return WriteRootsForRoot("."); }

// The workspace root comes first and the extra folders follow in their configured order, repeats
// included. The fallback is used only when the configured root expands to nothing.
StringList Config::WriteRootsForRoot(std::string_view fallback_root) const {
  std::string first = expandField("sandbox.workspace_root", Sandbox.WorkspaceRoot);
  if (first.empty()) {
    if (fallback_root.empty() || fallback_root == ".") {
      // The error code form doesn't throw; if the working directory can't be read, "." takes its
      // place.
      std::error_code ec;
      std::filesystem::path cwd = std::filesystem::current_path(ec);
      first = ec || cwd.empty() ? "." : cwd.string();
    } else {
      first = std::string(fallback_root);
    }
  }
  StringList out{std::move(first)};
  for (const std::string& raw : Sandbox.AllowWrite) {
    std::string v = expandField("sandbox.allow_write", raw);
    // An entry made only of an unset variable expands to nothing and must not become an empty path
    // in the list.
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

// Compared exactly, without trimming or case folding, so only the precise text "off" turns
// enforcement off; "OFF" and " off" still enforce.
std::string Config::BashMode() const { return Sandbox.Bash == "off" ? "off" : "enforce"; }

// An explicit 0 is passed on as 0. Only an unset or negative value gives the default of 120.
int64_t Config::BashTimeoutSeconds() const {
  if (Tools.BashTimeoutSeconds && *Tools.BashTimeoutSeconds >= 0) return *Tools.BashTimeoutSeconds;
  return defaultBashTimeoutSeconds;
}

// Unset or negative gives 900, 0 is kept, and larger values are capped at one day, so 100000
// becomes 86400.
int64_t Config::BackgroundJobStalledWarningSeconds() const {
  const std::optional<int64_t>& v = Tools.BackgroundJobs.StalledWarningSeconds;
  if (!v || *v < 0) return defaultBackgroundJobStalledWarningSec;
  return *v > maxBackgroundJobStalledWarningSec ? maxBackgroundJobStalledWarningSec : *v;
}

// --- Tool servers ---

bool PluginEntry::ShouldAutoStart() const { return AutoStart.value_or(true); }
std::string PluginEntry::ResolvedTier() const { return resolvedMCPTier(Tier); }

// Returns copies in the configured order; changing them doesn't touch the record.
std::vector<PluginEntry> Config::AutoStartPlugins() const {
  std::vector<PluginEntry> out;
  for (const PluginEntry& p : Plugins) {
    if (p.ShouldAutoStart()) out.push_back(p);
  }
  return out;
}

// --- Network ---

std::string Config::NetworkProxyMode() const { return netclient::NormalizeMode(Network.ProxyMode); }

// Mode and Type are handed over as written, without expansion or normalising; NetworkProxyMode
// gives the normalised mode. The address, credential and exclusion fields are expanded.
netclient::ProxySpec Config::NetworkProxySpec() const {
  netclient::ProxySpec spec;
  spec.Mode = Network.ProxyMode;
  spec.URL = expandField("network.proxy_url", Network.ProxyURL);
  spec.NoProxy = expandField("network.no_proxy", Network.NoProxy);
  spec.Type = Network.Proxy.Type;
  spec.Server = expandField("network.proxy.server", Network.Proxy.Server);
  // A port beyond the int range must stay invalid rather than wrap into a valid one.
  int64_t port = Network.Proxy.Port;
  // For example 4294967376, which is 2^32 + 80, would turn into port 80 if cut to 32 bits; here it
  // becomes -1.
  spec.Port = port < INT_MIN || port > INT_MAX ? -1 : static_cast<int>(port);
  spec.Username = expandField("network.proxy.username", Network.Proxy.Username);
  spec.Password = expandField("network.proxy.password", Network.Proxy.Password);
  spec.DirectHosts = directProxyHosts();
  return spec;
}

// Collects the hosts of providers marked to bypass the proxy. In "custom" mode the list is empty,
// whatever the providers say.
StringList Config::directProxyHosts() const {
  StringList out;
  if (NetworkProxyMode() == "custom") return out;
  for (const ProviderEntry& p : Providers) {
    if (!p.NoProxy) continue;
    // Only the host is kept, so two addresses that differ in port or path give one entry. Text
    // without a usable host is passed over.
    std::optional<std::string> host = ParseURLHost(TrimSpace(p.BaseURL));
    if (!host || host->empty() || ListContains(out, *host)) continue;
    out.push_back(std::move(*host));
  }
  return out;
}

// --- Null-safe forms ---

std::string PrimaryLegalSource(const Config* cfg) {
  // Must stay the same literal as the default in the method above.
  return cfg == nullptr ? "pkulaw" : cfg->PrimaryLegalSource();
}
bool DesktopCheckUpdates(const Config* cfg) { return cfg != nullptr && cfg->DesktopCheckUpdates(); }
bool DesktopTelemetry(const Config* cfg) { return cfg != nullptr && cfg->DesktopTelemetry(); }
bool DesktopMetrics(const Config* cfg) { return cfg != nullptr && cfg->DesktopMetrics(); }
// The null test comes first and yields true, matching the method's answer for an unset flag.
bool ColdResumePruneEnabled(const Config* cfg) {
  return cfg == nullptr || cfg->ColdResumePruneEnabled();
}
std::string ReasoningLanguage(const Config* cfg) {
  return cfg == nullptr ? "auto" : cfg->ReasoningLanguage();
}
int64_t SkillMaxDepth(const Config* cfg) { return cfg == nullptr ? 3 : cfg->SkillMaxDepth(); }

}  // namespace vusk::config

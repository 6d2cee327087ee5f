// Setters of permission rules, skill roots, disabled skills, tool servers and the network section.
#include <utility>

#include "internal/base/format.h"
#include "internal/config/accessors.h"
#include "internal/config/edit.h"
#include "internal/config/expand.h"
#include "internal/config/mcp_command.h"
#include "internal/config/mcpjson.h"
#include "internal/config/save.h"
#include "internal/config/paths.h"
#include "internal/config/strutil.h"
#include "internal/fileutil/path.h"
#include "internal/mcpdiag/mcpdiag.h"
#include "internal/netclient/proxy.h"
#include "internal/permission/permission.h"

namespace vusk::config {
namespace {

Error EmptySkillPath() { return Error::New("skill path: empty path"); }

// Removes every entry of `list` whose canonical path is `canonical`.
void RemoveCanonical(StringList* list, const std::string& canonical) {
  // Every spelling of the directory goes, so "~/skills" is removed when `canonical` is its
  // absolute form.
  std::erase_if(*list, [&](const std::string& p) { return CanonicalSkillPath(p) == canonical; });
}

bool HasCanonical(const StringList& list, const std::string& canonical) {
  for (const std::string& p : list) {
    if (CanonicalSkillPath(p) == canonical) return true;
  }
  return false;
}

// Returns a pointer into cfg->Plugins, or null when no name matches exactly. Adding or erasing an
// element may leave it dangling, so use it before either happens.
PluginEntry* FindPlugin(Config* cfg, std::string_view name) {
  for (PluginEntry& p : cfg->Plugins) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

}  // namespace

// ---- Permission rules --------------------------------------------------------------------

Result<StringList*> ruleList(Config* cfg, std::string_view list) {
  // Case and outer spaces are ignored, so "Deny " selects the deny list, while the error quotes
  // the list as typed. The pointer returned refers to storage inside cfg.
  const std::string name = TrimLower(list);
  if (name == "allow") return &cfg->Permissions.Allow;
  if (name == "ask") return &cfg->Permissions.Ask;
  if (name == "deny") return &cfg->Permissions.Deny;
  return Error::New("unknown permission list " + Quote(list) + " (want allow|ask|deny)");
}

Status AddPermissionRule(Config* cfg, std::string_view list, std::string_view rule) {
  // The list is resolved first, so an unknown list is reported even when the rule is malformed
  // too.
  StringList* rules = VUSK_TRY(ruleList(cfg, list));
  const std::string r(TrimSpace(rule));
  if (!permission::ParseRule(r)) {
    return Error::New("invalid permission rule " + Quote(r) +
                      " (want \"ToolName\" or \"ToolName(glob)\")");
  }
  // Adding a rule that is already there succeeds and changes nothing.
  if (!ListContains(*rules, r)) rules->push_back(r);
  return Ok();
}

Result<bool> RemovePermissionRule(Config* cfg, std::string_view list, std::string_view rule) {
  StringList* rules = VUSK_TRY(ruleList(cfg, list));
  // The rule is not parsed here, so a malformed entry already in the list can still be removed by
  // its exact text. An absent rule gives false, not an error.
  const std::string_view r = TrimSpace(rule);
  for (auto it = rules->begin(); it != rules->end(); ++it) {
    if (*it == r) {
      rules->erase(it);
      return true;
    }
  }
  return false;
}

// ---- Skill roots and disabled skills -----------------------------------------------------

std::string CanonicalSkillPath(std::string_view path) {
  // Variables are expanded before the tilde is looked at, so a variable whose value starts with
  // "~/" gets the home directory too.
  std::string p = ExpandVars(TrimSpace(path));
  const std::string home = userHomeDir();
  if (!home.empty()) {
    if (p == "~") {
      p = home;
    } else if (p.size() >= 2 && p[0] == '~' && (p[1] == '/' || p[1] == '\\')) {
      // substr(2) drops the tilde and its separator: with home "/h", "~/skills" becomes
      // "/h/skills". A form such as "~other/x" matches neither branch and goes to AbsPath as an
      // ordinary path.
      p = JoinPath({home, std::string_view(p).substr(2)});
    }
  }
  return AbsPath(p);
}

Status AddSkillPath(Config* cfg, std::string_view path) {
  const std::string p(TrimSpace(path));
  if (p.empty()) return EmptySkillPath();
  const std::string canonical = CanonicalSkillPath(p);
  // An exclusion of the same directory has to go too, or the path would be a root and excluded at
  // once. This happens even when the root is already listed.
  RemoveCanonical(&cfg->Skills.ExcludedPaths, canonical);
  // The typed text is stored, so a portable spelling such as "~/skills" survives; the canonical
  // form serves the comparison alone.
  if (!HasCanonical(cfg->Skills.Paths, canonical)) cfg->Skills.Paths.push_back(p);
  return Ok();
}

Result<bool> RemoveSkillPath(Config* cfg, std::string_view path) {
  const std::string p(TrimSpace(path));
  if (p.empty()) return EmptySkillPath();
  const std::string canonical = CanonicalSkillPath(p);
  StringList& paths = cfg->Skills.Paths;
  for (auto it = paths.begin(); it != paths.end(); ++it) {
    if (CanonicalSkillPath(*it) == canonical) {
      paths.erase(it);
      return true;
    }
  }
  return false;
}

Status RestoreSkillPath(Config* cfg, std::string_view path) {
  const std::string p(TrimSpace(path));
  if (p.empty()) return EmptySkillPath();
  // Lifts the exclusion without adding a root, whereas AddSkillPath does both.
  RemoveCanonical(&cfg->Skills.ExcludedPaths, CanonicalSkillPath(p));
  return Ok();
}

Status ExcludeSkillPath(Config* cfg, std::string_view path) {
  const std::string p(TrimSpace(path));
  if (p.empty()) return EmptySkillPath();
  if (!HasCanonical(cfg->Skills.ExcludedPaths, CanonicalSkillPath(p))) {
    cfg->Skills.ExcludedPaths.push_back(p);
  }
  return Ok();
}

Status SetSkillEnabled(Config* cfg, std::string_view name_in, bool enabled) {
  const std::string name(TrimSpace(name_in));
  if (SkillNameKey(name).empty()) {
    return Error::New("skill name " + Quote(name) +
                      ": use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric");
  }
  // The edit starts from the list that DisabledSkillNames returns, so writing it back also drops
  // blanks, bad names and duplicates from the stored one.
  StringList disabled = cfg->DisabledSkillNames();
  if (enabled) {
    std::erase(disabled, name);
  } else if (!ListContains(disabled, name)) {
    disabled.push_back(name);
  }
  cfg->Skills.DisabledSkills = std::move(disabled);
  return Ok();
}

// ---- Tool servers ------------------------------------------------------------------------

Status UpsertPlugin(Config* cfg, PluginEntry entry) {
  // Normalising comes first because a command line typed as one string must be split before
  // validation, and the lookup below uses the normalised name. A refused entry leaves cfg as it
  // was.
  PluginEntry normalized = NormalizePluginCommandLine(std::move(entry)).first;
  VUSK_TRY(validatePlugin(normalized));
  if (PluginEntry* existing = FindPlugin(cfg, normalized.Name)) {
    *existing = std::move(normalized);
  } else {
    cfg->Plugins.push_back(std::move(normalized));
  }
  return Ok();
}

bool RemovePlugin(Config* cfg, std::string_view name) {
  for (auto it = cfg->Plugins.begin(); it != cfg->Plugins.end(); ++it) {
    if (it->Name == name) {
      cfg->Plugins.erase(it);
      return true;
    }
  }
  return false;
}

Result<ClearedPlugin> ClearPluginAuthentication(Config* cfg, std::string_view name) {
  PluginEntry* entry = FindPlugin(cfg, name);
  if (entry == nullptr) {
    return Error::New("clear plugin authentication: no plugin " + Quote(name));
  }
  mcpdiag::ClearedAuthConfig cleared = mcpdiag::ClearAuthConfig(entry->Headers, entry->Env, entry->URL);
  entry->Headers = cleared.Headers.value_or(StringMap{});
  entry->Env = cleared.Env.value_or(StringMap{});
  entry->URL = cleared.URL;
  return ClearedPlugin{*entry, cleared.Changed};
}

// Candidates are tried in order, vusk.toml in the working directory before the user files, and the
// first that defines the name wins. An empty result means that no loadable candidate does.
std::string pluginTOMLSourcePath(std::string_view name) {
  std::vector<std::string> candidates = {"vusk.toml"};
  for (std::string& p : userConfigCandidatePaths()) candidates.push_back(std::move(p));
  for (const std::string& path : candidates) {
    if (TrimSpace(path).empty()) continue;
    // A file that does not load defines nothing that could be cleared in it.
    Result<Config> own = LoadForEditWithoutCredentials(path);
    if (!own.ok()) continue;
    for (const PluginEntry& p : own->Plugins) {
      if (p.Name == name) return path;
    }
  }
  return "";
}

Result<ClearedPluginSource> ClearPluginAuthenticationInSource(std::string_view name) {
  ClearedPluginSource out;
  if (std::string path = pluginTOMLSourcePath(name); !path.empty()) {
    // The callback hands its results out through `out`, captured by reference. An error from
    // EditFile ends the function here, so a partly filled `out` does not reach the caller.
    VUSK_TRY(EditFile(path, [&](Config* cfg) -> Status {
      ClearedPlugin cleared = VUSK_TRY(ClearPluginAuthentication(cfg, name));
      out.entry = std::move(cleared.entry);
      out.changed = cleared.changed;
      return Ok();
    }));
    out.path = std::move(path);
    return out;
  }
  ClearedMCPJSONPlugin cleared = VUSK_TRY(clearMCPJSONAuthentication(".mcp.json", name));
  return ClearedPluginSource{std::move(cleared.entry), cleared.changed, ".mcp.json"};
}

// ---- Network -----------------------------------------------------------------------------

Status SetNetwork(Config* cfg, const NetworkConfig& network) {
  // Building a separate value keeps this correct even when `network` refers to cfg->Network
  // itself.
  NetworkConfig n;
  n.ProxyMode = netclient::NormalizeMode(network.ProxyMode);
  n.ProxyURL = std::string(TrimSpace(network.ProxyURL));
  n.NoProxy = std::string(TrimSpace(network.NoProxy));
  n.Proxy.Type = TrimLower(network.Proxy.Type);
  n.Proxy.Server = std::string(TrimSpace(network.Proxy.Server));
  n.Proxy.Port = network.Proxy.Port;
  n.Proxy.Username = std::string(TrimSpace(network.Proxy.Username));
  // The password is copied verbatim, since spaces at its ends may belong to it.
  n.Proxy.Password = network.Proxy.Password;
  // Stored before the check, because Validate works on the spec that cfg derives from its own
  // section. A refused section therefore stays in cfg, so an error does not mean that nothing
  // changed.
  cfg->Network = std::move(n);
  return netclient::Validate(cfg->NetworkProxySpec());
}

}  // namespace vusk::config

#include "internal/hook/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/read.h"
#include "internal/hook/trust.h"

namespace vusk::hook {
namespace {

using Settings = std::vector<std::pair<std::string, std::vector<HookConfig>>>;

bool IsKnownEvent(std::string_view name) {
  for (std::string_view e : kEvents) {
    if (e == name) return true;
  }
  return false;
}

// One field of an entry; false when it has the wrong type (which spoils the whole file, as a
// typed decoder would refuse it). Null and absent leave the default.
bool DecodeString(const json::Value& entry, const char* key, std::string& out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool DecodeEntry(const json::Value& v, HookConfig& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (!DecodeString(v, "match", out.match) || !DecodeString(v, "command", out.command) ||
      !DecodeString(v, "description", out.description) || !DecodeString(v, "cwd", out.cwd)) {
    return false;
  }
  if (auto it = v.find("timeout"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return false;
    out.timeout = it->get<int64_t>();
  }
  return true;
}

// The hooks of a settings file by event name (unknown names included, dropped later), or
// nullopt when the file cannot be read or decoded.
std::optional<Settings> ReadSettings(const std::string& path, const fileutil::ReadOptions& opts) {
  if (path.empty()) return std::nullopt;
  auto text = fileutil::ReadRegularFile(path, opts);
  if (!text.ok()) return std::nullopt;
  auto doc = json::Parse(*text, {.max_bytes = kMaxSettingsBytes, .allow_duplicate_keys = true});
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  Settings settings;
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || hooks->is_null()) return settings;
  if (!hooks->is_object()) return std::nullopt;
  for (const auto& [event, entries] : hooks->items()) {
    std::vector<HookConfig> list;
    if (!entries.is_null()) {
      if (!entries.is_array()) return std::nullopt;
      for (const auto& e : entries) {
        HookConfig cfg;
        if (!DecodeEntry(e, cfg)) return std::nullopt;
        list.push_back(std::move(cfg));
      }
    }
    settings.emplace_back(event, std::move(list));
  }
  return settings;
}

std::optional<Settings> ReadProjectSettings(std::string_view root) {
  // The project's folder comes from outside: its .vusk may not lead elsewhere.
  return ReadSettings(ProjectSettingsPath(root),
                      {.max_bytes = kMaxSettingsBytes, .beneath = std::string(root)});
}

// A blank path or one that does not exist is absent; any other failure counts as present, so
// an unreadable global file keeps the legacy one from standing in for it.
bool PathExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void AppendResolved(std::vector<ResolvedHook>& out, const Settings& settings,
                    std::string_view scope, const std::string& source) {
  for (std::string_view event : kEvents) {
    for (const auto& [name, entries] : settings) {
      if (name != event) continue;
      for (const HookConfig& cfg : entries) {
        if (TrimSpace(cfg.command).empty()) continue;
        out.push_back({cfg, std::string(event), std::string(scope), source});
      }
    }
  }
}

}  // namespace

std::chrono::milliseconds ResolvedHook::Timeout() const {
  if (config.timeout > 0) return std::chrono::milliseconds(config.timeout);
  if (event == kPreToolUse || event == kUserPromptSubmit || event == kPermissionRequest) {
    return std::chrono::seconds(5);
  }
  return std::chrono::seconds(30);
}

std::string GlobalSettingsPath(std::string_view home_override) {
  const std::string home = HookHome(home_override);
  return home.empty() ? std::string() : config::JoinPath({home, "settings.json"});
}

std::string ProjectSettingsPath(std::string_view project_root) {
  return config::JoinPath({project_root, ".vusk", "settings.json"});
}

std::vector<ResolvedHook> Load(const LoadOptions& options) {
  std::vector<ResolvedHook> out;
  if (!options.ProjectRoot.empty() && options.Trusted) {
    if (auto s = ReadProjectSettings(options.ProjectRoot)) {
      AppendResolved(out, *s, kScopeProject, ProjectSettingsPath(options.ProjectRoot));
    }
  }
  const std::string global = GlobalSettingsPath(options.HomeDir);
  const fileutil::ReadOptions opts{.max_bytes = kMaxSettingsBytes};
  if (auto s = ReadSettings(global, opts)) {
    AppendResolved(out, *s, kScopeGlobal, global);
  } else if (!PathExists(global)) {
    if (std::string legacy = LegacyHookHome(options.HomeDir); !legacy.empty()) {
      const std::string path = config::JoinPath({legacy, "settings.json"});
      if (auto ls = ReadSettings(path, opts)) AppendResolved(out, *ls, kScopeGlobal, path);
    }
  }
  return out;
}

bool ProjectDefinesHooks(std::string_view project_root) {
  if (project_root.empty()) return false;
  auto s = ReadProjectSettings(project_root);
  if (!s) return false;
  for (const auto& [event, entries] : *s) {
    if (!IsKnownEvent(event)) continue;
    for (const HookConfig& cfg : entries) {
      if (!TrimSpace(cfg.command).empty()) return true;
    }
  }
  return false;
}

}  // namespace vusk::hook

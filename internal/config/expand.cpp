#include "internal/config/expand.h"

#include "internal/config/stored_env.h"

namespace vusk::config {
namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

struct Placeholder {
  size_t length = 0;  // bytes of the whole placeholder
  std::string name;
  std::optional<std::string> fallback;  // the text after ":-"
};

// Matches a placeholder at `pos` (which holds "${"), or returns nullopt.
std::optional<Placeholder> MatchAt(std::string_view s, size_t pos) {
  size_t i = pos + 2;
  if (i >= s.size() || !IsNameStart(s[i])) return std::nullopt;
  size_t name_end = i + 1;
  while (name_end < s.size() && IsNameChar(s[name_end])) ++name_end;
  Placeholder p;
  p.name = std::string(s.substr(i, name_end - i));
  if (name_end < s.size() && s[name_end] == '}') {
    p.length = name_end + 1 - pos;
    return p;
  }
  if (s.substr(name_end, 2) != ":-") return std::nullopt;
  size_t close = s.find('}', name_end + 2);
  if (close == std::string_view::npos) return std::nullopt;
  p.fallback = std::string(s.substr(name_end + 2, close - name_end - 2));
  p.length = close + 1 - pos;
  return p;
}

}  // namespace

std::optional<std::string> processEnvLookup(const std::string& name) { return envValue(name); }

EnvLookup scopedEnvLookup(StringMap project, std::set<std::string> blocked) {
  return [project = std::move(project),
          blocked = std::move(blocked)](const std::string& name) -> std::optional<std::string> {
    if (blocked.contains(name)) return std::nullopt;
    // The process's own values (stored keys, then the environment) decide alone when set.
    if (envDefined(name)) return envValue(name);
    auto it = project.find(name);
    if (it == project.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

std::string expandVarsWithLookup(std::string_view s, const EnvLookup& lookup) {
  if (s.find("${") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t at = s.find("${", i);
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    std::optional<Placeholder> p = MatchAt(s, at);
    if (!p) {
      out.push_back('$');
      i = at + 1;
      continue;
    }
    if (std::optional<std::string> value = lookup ? lookup(p->name) : std::nullopt) {
      out += *value;
    } else if (p->fallback) {
      out += *p->fallback;
    }
    i = at + p->length;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string ExpandVars(std::string_view s) { return expandVarsWithLookup(s, processEnvLookup); }

StringMap expandMap(const StringMap& m, const EnvLookup& lookup) {
  StringMap out;
  for (const auto& [k, v] : m) out.emplace(k, expandVarsWithLookup(v, lookup));
  return out;
}

std::string Config::expandVars(std::string_view s) const {
  return expandVarsWithLookup(s, scopedEnvLookup(expansionEnv, expansionBlocked));
}

std::string Config::expandField(std::string_view key, std::string_view s) const {
  bool from_project = false;
  for (std::string_view k = key;;) {
    if (projectKeys.contains(std::string(k))) from_project = true;
    size_t dot = k.rfind('.');
    if (dot == std::string_view::npos || from_project) break;
    k = k.substr(0, dot);
  }
  return expandVarsWithLookup(s, scopedEnvLookup(expansionEnv, from_project ? expansionBlocked
                                                                           : std::set<std::string>{}));
}

std::string expandVars(const Config* cfg, std::string_view s) {
  return cfg == nullptr ? ExpandVars(s) : cfg->expandVars(s);
}

PluginEntry PluginEntry::ExpandedPlugin() const {
  PluginEntry out = *this;
  EnvLookup lookup = scopedEnvLookup(expansionEnv, expansionBlocked);
  out.Command = expandVarsWithLookup(Command, lookup);
  out.URL = expandVarsWithLookup(URL, lookup);
  for (std::string& arg : out.Args) arg = expandVarsWithLookup(arg, lookup);
  out.Env = expandMap(Env, lookup);
  out.Headers = expandMap(Headers, lookup);
  return out;
}

}  // namespace vusk::config

/*
 * Builds the environment of child processes from this process's variables, minus a set of withheld
 * names, with the caller's explicit entries laid on top. The note functions fill two process-wide
 * sets under one mutex; names are only ever added, so a noted name stays withheld. A name must be
 * noted before a child's environment is built, because the filter runs once, during that call.
 */
#include "internal/config/child_env.h"

#include <mutex>

#include "internal/base/strings.h"
#include "internal/config/dotenv.h"
#include "internal/config/paths.h"

extern char** environ;

namespace vusk::config {
namespace {

std::mutex& NamesMutex() {
  static std::mutex mu;
  return mu;
}

// Names set from the credentials store in this process; guarded by NamesMutex().
std::set<std::string>& NotedNames() {
  static std::set<std::string> names;
  return names;
}

// Names this process set for itself only; guarded by NamesMutex().
std::set<std::string>& OwnNames() {
  static std::set<std::string> names;
  return names;
}

}  // namespace

void noteCredentialEnvName(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(NamesMutex());
  NotedNames().emplace(name);
}

void noteOwnEnvName(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(NamesMutex());
  OwnNames().emplace(name);
}

void noteProviderKeyEnvNames(const Config& cfg) {
  for (const ProviderEntry& p : cfg.Providers) noteCredentialEnvName(TrimSpace(p.APIKeyEnv));
}

std::set<std::string> childSecretEnvNames() {
  std::set<std::string> names = {"VUSK_GATEWAY_TOKEN", "VUSK_ASR_REQUEST_TOKEN"};
  {
    // The lock covers only the copy, so the credentials file is read without holding it.
    std::lock_guard<std::mutex> lock(NamesMutex());
    names.insert(NotedNames().begin(), NotedNames().end());
  }
  const std::string path = UserCredentialsPath();
  if (!path.empty()) {
    forEachDotEnvAssignment(path, [&names](const DotEnvAssignment& a) {
      if (!a.key.empty()) names.insert(a.key);
      return true;
    });
  }
  return names;
}

// Collects the names anew, file included, on each call.
bool isChildSecretEnvName(std::string_view name) {
  return childSecretEnvNames().contains(std::string(name));
}

StringMap ChildEnvironmentMap(const StringMap& explicit_env) {
  std::set<std::string> secret = childSecretEnvNames();
  {
    // Taken only after childSecretEnvNames has returned: that function locks the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(NamesMutex());
    secret.insert(OwnNames().begin(), OwnNames().end());
  }
  StringMap out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The first "=" splits the entry, so "A=b=c" gives A the value "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(entry.substr(0, eq));
    if (secret.contains(name)) continue;
    out.emplace(std::move(name), std::string(entry.substr(eq + 1)));
  }
  // Added after the filter, so a withheld name given here does reach the child.
  for (const auto& [k, v] : explicit_env) out[k] = v;
  return out;
}

std::vector<std::string> ChildEnvironment(const StringMap& explicit_env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : ChildEnvironmentMap(explicit_env)) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> HelperChildEnvironment(const StringMap& explicit_env) {
  // `explicit_env` is held back until the session names are erased; passed in here, an explicit
  // DISPLAY would be lost.
  StringMap env = ChildEnvironmentMap();
  for (const char* name : kHostSessionEnvNames) env.erase(name);
  for (const auto& [k, v] : explicit_env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace vusk::config

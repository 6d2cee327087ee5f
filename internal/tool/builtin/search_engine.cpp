/*
 * Chooses between ripgrep and the native engine, an empty path standing for native. ResolveSearch
 * normalises the setting, returns at once for "native" and otherwise asks LookupRipgrep; values
 * other than "rg" fall back without a warning.
 */
#include "internal/tool/builtin/search_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/strings.h"

namespace vusk::builtin {

std::string LookupRipgrep(std::string_view rg_path, std::string_view path_env) {
  struct stat st {};
  if (!rg_path.empty()) {
    const std::string p(rg_path);
    if (stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
    // A configured path that is missing or a directory ends the lookup; PATH is not tried instead.
    return {};
  }
  while (!path_env.empty()) {
    const size_t colon = path_env.find(':');
    const std::string dir(path_env.substr(0, colon));
    path_env.remove_prefix(colon == std::string_view::npos ? path_env.size() : colon + 1);
    // Relative entries (the current folder among them) would run whatever "rg" lies there.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = dir + "/rg";
    // Entries found through PATH must be regular, executable files, a stricter test than the
    // configured path gets.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

SearchSpec ResolveSearch(std::string_view engine, std::string_view rg_path, std::ostream* warn) {
  const std::string mode = ToLower(TrimSpace(engine));
  if (mode == "native") return {};
  const char* path_env = std::getenv("PATH");
  SearchSpec spec{LookupRipgrep(rg_path, path_env != nullptr ? path_env : "")};
  if (mode == "rg" && spec.RgPath.empty() && warn != nullptr) {
    *warn << "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the "
             "native search engine\n";
  }
  return spec;
}

}  // namespace vusk::builtin

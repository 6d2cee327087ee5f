/*
 * Works out from the environment where settings, credentials, sessions, caches and command folders
 * live. Most places derive from the product's home folder or from the state and cache folders that
 * variables can move elsewhere; older locations are kept as places to look for an existing
 * configuration. The environment is read on each call and nothing is cached, so a changed variable
 * takes effect at once. An empty string means that a place cannot be determined, and callers pass
 * it on instead of building a path from it. Paths are compared by their absolute text, not by
 * asking the file system.
 */
#include "internal/config/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/config/expand.h"
#include "internal/config/strutil.h"
#include "internal/fileutil/path.h"

namespace vusk::config {
namespace {

// The longest name of one folder entry on Linux file systems.
constexpr size_t kMaxFileNameBytes = 255;

using fileutil::CleanPath;

// An unset variable and an empty one look the same to callers. The value is copied because a later
// change of the environment may invalidate getenv's pointer.
std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// Returns an empty string when getcwd fails, for example when the folder was deleted or its path
// does not fit into 4096 bytes.
std::string WorkingDir() {
  std::string buf(4096, '\0');
  if (getcwd(buf.data(), buf.size()) == nullptr) return {};
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// The first of several equal paths keeps its position, which matters to callers that build ordered
// lists.
void AppendUnique(std::vector<std::string>& list, const std::string& path) {
  if (path.empty()) return;
  for (const std::string& have : list) {
    if (samePath(have, path)) return;
  }
  list.push_back(path);
}

}  // namespace

// Empty parts are skipped, and no parts at all give an empty string. A later part that begins with
// a slash is appended like any other and does not start a new path.
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

// An empty path yields the current folder, because JoinPath skips the empty part. If the current
// folder is unknown, a relative path comes back unchanged.
std::string AbsPath(std::string_view path) {
  if (IsAbs(path)) return CleanPath(path);
  std::string cwd = WorkingDir();
  if (cwd.empty()) return std::string(path);
  return JoinPath({cwd, path});
}

bool pathExists(std::string_view path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// This is not the opposite of pathExists: when stat fails for another reason, such as a denied
// permission, both return false. ENOTDIR counts as missing because a part of the path is then a
// file.
bool pathMissing(std::string_view path) {
  if (path.empty()) return true;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// A relative HOME names no home: every place under it would land in the current folder.
std::string userHomeDir() {
  std::string home = Getenv("HOME");
  return IsAbs(home) ? home : std::string();
}

// An unset HOME passes; only a relative value is refused. The other variables are judged after
// trimming and expansion, so a value that becomes absolute through a variable is accepted.
Status CheckUserPlaces() {
  const std::string home = Getenv("HOME");
  if (!home.empty() && !IsAbs(home)) {
    return Error::New("HOME is a relative path (" + home +
                      "): set it to an absolute folder; a relative one would put the program's "
                      "folders inside the current folder");
  }
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                           "BRIMLOW_HOME", "BRIMLOW_STATE_HOME", "BRIMLOW_CACHE_HOME"}) {
    std::string value(TrimSpace(Getenv(name)));
    if (value.empty()) continue;
    value = ExpandVars(value);
    if (value == "~" || value.starts_with("~/")) continue;  // the home folder, checked above
    if (!IsAbs(value)) {
      return Error::New(std::string(name) + " is a relative path (" + value +
                        "): set it to an absolute folder or unset it");
    }
  }
  return Ok();
}

std::string resolveRoot(std::string_view root) {
  if (root.empty() || root == ".") return ".";
  return CleanPath(root);
}

// The order is trim, expand, replace the tilde, then test for an absolute path. With HOME=/home/u,
// " ~/cfg " becomes "~/cfg" and then "/home/u/cfg". Without a usable HOME the tilde stays, the
// value counts as relative, and the result is empty as if the variable were unset.
std::string cleanEnvDir(std::string_view name) {
  std::string value(TrimSpace(Getenv(name)));
  if (value.empty()) return {};
  value = ExpandVars(value);
  const std::string home = userHomeDir();
  if (!home.empty()) {
    if (value == "~") {
      value = home;
    } else if (value.rfind("~/", 0) == 0 || value.rfind("~\\", 0) == 0) {
      value = JoinPath({home, std::string_view(value).substr(2)});
    }
  }
  // Never a folder below the current one (CheckUserPlaces reports it at start).
  if (!IsAbs(value)) return {};
  return CleanPath(value);
}

// Takes the variable as it stands, without the trimming and expansion of cleanEnvDir. A relative
// value is ignored and .config under the home folder is used.
std::string osUserConfigDir() {
  std::string xdg = Getenv("XDG_CONFIG_HOME");
  if (IsAbs(xdg)) return CleanPath(xdg);
  const std::string home = userHomeDir();
  return home.empty() ? std::string() : JoinPath({home, ".config"});
}

std::string osUserCacheDir() {
  std::string xdg = Getenv("XDG_CACHE_HOME");
  if (IsAbs(xdg)) return CleanPath(xdg);
  const std::string home = userHomeDir();
  return home.empty() ? std::string() : JoinPath({home, ".cache"});
}

std::string vuskHomeDir() {
  if (std::string dir = cleanEnvDir("BRIMLOW_HOME"); !dir.empty()) return dir;
  const std::string home = userHomeDir();
  return home.empty() ? std::string() : JoinPath({home, ".vusk"});
}

std::string userConfigDir() { return vuskHomeDir(); }

std::string userConfigPath() {
  const std::string dir = userConfigDir();
  return dir.empty() ? std::string() : JoinPath({dir, "config.toml"});
}

// Empty when the product's home has been set to this very folder, so that callers do not treat the
// current place as an old one.
std::string legacyOSSupportDir() {
  const std::string base = osUserConfigDir();
  if (base.empty()) return {};
  std::string dir = JoinPath({base, "vusk"});
  return samePath(dir, vuskHomeDir()) ? std::string() : dir;
}

std::string legacyUserConfigPath() {
  const std::string dir = legacyOSSupportDir();
  if (dir.empty()) return {};
  std::string path = JoinPath({dir, "config.toml"});
  return samePath(path, userConfigPath()) ? std::string() : path;
}

// The folder under the home is searched even when XDG_CONFIG_HOME names another one. If the
// variable is /home/u/.config and the home is /home/u, both give the same path and it is listed
// once.
std::vector<std::string> legacyXDGConfigPaths() {
  std::vector<std::string> out;
  auto add = [&out](const std::string& path) {
    for (const std::string& have : out) {
      if (have == path) return;
    }
    out.push_back(path);
  };
  if (std::string xdg = cleanEnvDir("XDG_CONFIG_HOME"); !xdg.empty()) {
    add(JoinPath({xdg, "vusk", "config.toml"}));
  }
  if (std::string home = userHomeDir(); !home.empty()) {
    add(JoinPath({home, ".config", "vusk", "config.toml"}));
  }
  return out;
}

// Credentials, archives and sessions follow this folder, while config.toml stays in the product's
// home, so moving the state does not move the settings.
std::string userSupportDir() {
  if (std::string dir = cleanEnvDir("BRIMLOW_STATE_HOME"); !dir.empty()) return dir;
  return vuskHomeDir();
}

// The product's own variable names the cache folder itself; only the general cache folder gets a
// "vusk" folder inside it.
std::string userCacheDir() {
  if (std::string dir = cleanEnvDir("BRIMLOW_CACHE_HOME"); !dir.empty()) return dir;
  const std::string base = osUserCacheDir();
  return base.empty() ? std::string() : JoinPath({base, "vusk"});
}

std::string VUSKHomeDir() { return vuskHomeDir(); }
std::string UserConfigPath() { return userConfigPath(); }
// The switches for skills share the user's configuration file and have no file of their own.
std::string SkillTogglesPath() { return userConfigPath(); }
std::string LegacyUserConfigPath() { return legacyUserConfigPath(); }
std::string MemoryUserDir() { return userSupportDir(); }
std::string CacheDir() { return userCacheDir(); }

std::string UserCredentialsPath() {
  const std::string dir = userSupportDir();
  return dir.empty() ? std::string() : JoinPath({dir, ".env"});
}

std::string ArchiveDir() {
  const std::string dir = userSupportDir();
  return dir.empty() ? std::string() : JoinPath({dir, "archive"});
}

// Only the exact value "1" turns this on; "true" or " 1" does not.
bool SessionsOwnFolderOnly() {
  const char* v = std::getenv(kSessionsOwnFolderOnlyEnv);
  return v != nullptr && std::string_view(v) == "1";
}

// Reads one path per line and drops empty and relative lines: "/a", "", "b", "/c" gives /a and /c.
// The last line needs no line feed, as the npos branch ends the loop.
std::vector<std::string> HiddenPlacesFromEnv() {
  std::vector<std::string> out;
  const std::string value = Getenv(kHiddenPlacesEnv);
  std::string_view rest = value;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (IsAbs(line)) out.push_back(CleanPath(line));
  }
  return out;
}

// The counterpart of HiddenPlacesFromEnv. A path with a line break is left out, since the reader
// would split it into two different places.
std::string HiddenPlacesEnvValue(const std::vector<std::string>& places) {
  std::string out;
  for (const std::string& place : places) {
    if (!IsAbs(place) || place.find_first_of("\n\r") != std::string::npos) continue;
    if (!out.empty()) out += '\n';
    out += CleanPath(place);
  }
  return out;
}

std::string SessionDir() {
  const std::string dir = userSupportDir();
  return dir.empty() ? std::string() : JoinPath({dir, "sessions"});
}

// Makes one folder name out of a path: /home/u/app becomes -home-u-app. Existing session folders
// are found by this name, so another mapping would leave them behind.
std::string WorkspaceSlug(std::string_view absolute_path) {
  std::string out(absolute_path);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':') c = '-';
  }
  if (out.size() <= kMaxFileNameBytes) return out;
  // Too long for one folder name: a beginning cut at a character boundary, then a hash of the
  // whole path, so that deep folders with a common beginning still get folders of their own.
  uint64_t hash = 14695981039346656037ull;  // FNV-1a, stable across builds
  // The product wraps at 64 bits, which is well defined for unsigned numbers. The original path is
  // hashed, not the slug, so separators still make a difference.
  for (unsigned char c : absolute_path) hash = (hash ^ c) * 1099511628211ull;
  // A dash, 16 hexadecimal digits and the closing null make 18 bytes.
  char tail[18];
  std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(hash));
  // 255 - 17 leaves 238 bytes for the beginning. out[keep] is the first byte dropped; while it is
  // a UTF-8 continuation byte the cut moves left, so no character is split and the name never
  // exceeds 255 bytes.
  size_t keep = kMaxFileNameBytes - (sizeof tail - 1);
  while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
  return out.substr(0, keep) + tail;
}

std::string ToolServerFolder() {
  const std::string cache = CacheDir();
  return cache.empty() ? std::string() : JoinPath({cache, "tool-server-folder"});
}

// The root is made absolute first, so "." and the full path of the same workspace share one
// folder. A blank root gives an empty result, not the folder of the current directory.
std::string ProjectSessionDir(std::string_view workspace_root) {
  std::string_view root = TrimSpace(workspace_root);
  const std::string support = userSupportDir();
  if (root.empty() || support.empty()) return {};
  return JoinPath({support, "projects", WorkspaceSlug(AbsPath(root)), "sessions"});
}

// The current file wins unless it is truly absent; one that exists but cannot be examined is not
// silently replaced by an older one. When none exists, the current path is returned all the same,
// so callers must still check for the file.
std::string userConfigLoadPath() {
  const std::string current = userConfigPath();
  if (current.empty()) return legacyUserConfigPath();
  if (!pathMissing(current)) return current;
  if (std::string legacy = legacyUserConfigPath(); !legacy.empty() && pathExists(legacy)) {
    return legacy;
  }
  for (const std::string& xdg : legacyXDGConfigPaths()) {
    if (!samePath(xdg, current) && pathExists(xdg)) return xdg;
  }
  return current;
}

std::vector<std::string> userConfigCandidatePaths() {
  std::vector<std::string> out;
  if (std::string p = userConfigPath(); !p.empty()) out.push_back(p);
  if (std::string p = legacyUserConfigPath(); !p.empty()) out.push_back(p);
  for (std::string& p : legacyXDGConfigPaths()) out.push_back(std::move(p));
  return out;
}

// Matches the older places as well as the current one, whether or not a file is there, since only
// the absolute texts are compared.
bool isUserConfigPath(std::string_view path) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return false;
  const std::string abs = AbsPath(trimmed);
  for (const std::string& candidate : userConfigCandidatePaths()) {
    std::string_view c = TrimSpace(candidate);
    if (c.empty()) continue;
    if (AbsPath(c) == abs) return true;
  }
  return false;
}

// With XDG_CONFIG_HOME unset, the old folder and the one under .config are the same path, and
// AppendUnique keeps it once.
std::vector<std::string> LegacyUserConfigPaths() {
  const std::string current = userConfigPath();
  std::vector<std::string> out;
  if (std::string legacy = legacyUserConfigPath(); !legacy.empty() && !samePath(legacy, current)) {
    out.push_back(legacy);
  }
  for (const std::string& xdg : legacyXDGConfigPaths()) {
    if (xdg.empty() || samePath(xdg, current)) continue;
    AppendUnique(out, xdg);
  }
  return out;
}

std::string userConfigDisplayPath() {
  const std::string path = userConfigPath();
  if (path.empty()) return "<os-config-dir>/vusk/config.toml";
  return homeDisplayPath(path);
}

// With the home /home/u, /home/u/.vusk/config.toml is shown as ~/.vusk/config.toml. The slash test
// keeps /home/user2 from counting as inside /home/u. A home of "/" already ends in its slash, so
// one byte is cut instead of size + 1. The home folder itself and outside paths are returned as
// given.
std::string homeDisplayPath(const std::string& path) {
  const std::string home = userHomeDir();
  if (!home.empty()) {
    const std::string h = AbsPath(home);
    const std::string p = AbsPath(path);
    if (p.size() > h.size() && p.compare(0, h.size(), h) == 0 &&
        (p[h.size()] == '/' || h == "/")) {
      return "~/" + p.substr(h == "/" ? 1 : h.size() + 1);
    }
  }
  return path;
}

// Without this test an empty path would equal the current folder, because AbsPath turns it into
// that.
bool samePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return AbsPath(a) == AbsPath(b);
}

// Walks ConventionDirs backwards, so its first entry comes last in the result.
std::vector<std::string> conventionSubdirsAsc(std::string_view base, std::string_view leaf) {
  std::vector<std::string> out;
  for (auto it = ConventionDirs.rbegin(); it != ConventionDirs.rend(); ++it) {
    out.push_back(JoinPath({base, *it, leaf}));
  }
  return out;
}

// Runs from the oldest user places through the home and product folders to the workspace, which
// comes last. A folder reached twice keeps its earlier position: when the workspace is the home
// folder, its convention folders are not listed again.
std::vector<std::string> CommandDirsForRoot(std::string_view root_in) {
  const std::string root = resolveRoot(root_in);
  std::vector<std::string> out;
  if (std::string dir = legacyOSSupportDir(); !dir.empty()) {
    AppendUnique(out, JoinPath({dir, "commands"}));
  }
  for (const std::string& xdg : legacyXDGConfigPaths()) {
    AppendUnique(out, JoinPath({fileutil::Dir(xdg), "commands"}));
  }
  if (std::string home = userHomeDir(); !home.empty()) {
    for (const std::string& dir : conventionSubdirsAsc(home, "commands")) AppendUnique(out, dir);
  }
  const std::string product = vuskHomeDir();
  if (!product.empty()) AppendUnique(out, JoinPath({product, "commands"}));
  if (std::string support = userSupportDir(); !support.empty() && !samePath(support, product)) {
    AppendUnique(out, JoinPath({support, "commands"}));
  }
  for (const std::string& dir : conventionSubdirsAsc(root, "commands")) AppendUnique(out, dir);
  return out;
}

// The project file goes before the user's. The user path is tested again because
// userConfigLoadPath may name a file that does not exist; an empty result means that neither is
// there.
std::string SourcePathForRoot(std::string_view root_in) {
  const std::string root = resolveRoot(root_in);
  std::string project = root == "." ? std::string("vusk.toml") : JoinPath({root, "vusk.toml"});
  if (pathExists(project)) return project;
  std::string user = userConfigLoadPath();
  if (!user.empty() && pathExists(user)) return user;
  return {};
}

std::string SourcePath() { return SourcePathForRoot("."); }

}  // namespace vusk::config

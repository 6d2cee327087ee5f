// Loading a profile root, its runtime layout and its case projects.
#include "internal/deploymentprofile/profile.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "internal/base/sha256.h"
#include "internal/deploymentprofile/private_path.h"
#include "internal/fileutil/path.h"

namespace vusk::deploymentprofile {
namespace {

constexpr std::string_view kProfileFile = ".vusk-deployment-profile.json";

// Upper-case digits are refused, so each value has just one accepted spelling.
bool LowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string Digest(std::string_view bytes) { return Sha256Hex(bytes); }

namespace {

// An https origin: a host (and maybe a port), no user information, query or fragment, and a
// path that is empty or "/".
bool OriginAddress(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  std::string_view rest = url.substr(scheme.size());
  if (rest.find_first_of("?#@") != std::string_view::npos) return false;
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return false;
  std::string_view host = authority;
  // A bracketed IPv6 host holds colons of its own, so it is cut at the bracket and not at the
  // first colon: "[::1]:8443" has its bracket at 4, leaves ":8443" after it and gives the host
  // "::1". A bracket at position 1 means an empty "[]".
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    for (char c : port)
      if (c < '0' || c > '9') return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  // Without the cast, bytes from 0x80 up could be negative and count as control characters.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '%' || c == '\\') return false;
  return true;
}

// False means a wrong type, not a missing field. Load's value checks catch the missing ones: an
// absent "schema" stays 0 and an absent "id" stays empty, and both are refused there.
bool TakeString(const json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;  // an absent field keeps its zero value
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool TakeInt(const json::Value& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

std::string Join(const std::string& root, std::string_view rel) { return root + "/" + std::string(rel); }

}  // namespace

// The folders named here are among those that Load and ValidateRuntimeLayout check, so a folder
// moved here has to be moved there as well.
std::map<std::string, std::string> Profile::Environment(const std::string& root) const {
  return {{"BRIMLOW_CREDENTIALS_STORE", "file"},
          {"BRIMLOW_HOME", Join(root, "data/config")},
          {"BRIMLOW_STATE_HOME", Join(root, "data/state")},
          {"BRIMLOW_CACHE_HOME", Join(root, "cache")},
          {"VUSK_AUTH_URL", authUrl}};
}

// The folder is checked before its profile file is read, then the file's shape, then its values,
// and last the folders that each root needs.
Result<Profile> Load(const std::string& root) {
  if (!PrivateFolder(root)) return Denied();
  json::Value v = VUSK_TRY(ReadJSON(Join(root, kProfileFile)));
  if (!v.is_object() ||
      !json::CheckKnownKeys(v, {"schema", "id", "rootSha256", "sourceCommit", "manifestSha256", "authUrl"},
                            "profile")
           .ok())
    return Denied();
  Profile p;
  if (!TakeInt(v, "schema", p.schema) || !TakeString(v, "id", p.id) ||
      !TakeString(v, "rootSha256", p.rootSha256) || !TakeString(v, "sourceCommit", p.sourceCommit) ||
      !TakeString(v, "manifestSha256", p.manifestSha256) || !TakeString(v, "authUrl", p.authUrl))
    return Denied();
  // The digest covers the root's path as text, which ties the profile to its place: a root copied
  // or moved to another path no longer matches.
  if (p.schema != 1 || !LowerHex(p.id, 32) || p.rootSha256 != Digest(root) ||
      !LowerHex(p.sourceCommit, 40) || !LowerHex(p.manifestSha256, 64) || !OriginAddress(p.authUrl))
    return Denied();
  for (std::string_view sub : {"backups", "rescues", "cache"})
    if (!PrivateFolder(Join(root, sub))) return Denied();
  return p;
}

// Kept apart from Load because Acquire needs only a loadable root, while a desktop start needs the
// data folders as well.
Status ValidateRuntimeLayout(const std::string& root) {
  VUSK_TRY(Load(root));
  for (std::string_view sub : {"data", "data/config", "data/desktop", "data/state", "data/cases"})
    if (!PrivateFolder(Join(root, sub))) return Denied();
  return Ok();
}

Status ValidateCases(const std::string& root, const std::string& data_dir) {
  (void)root;
  const std::string projects = Join(data_dir, "desktop/desktop-projects.json");
  struct stat st {};
  if (::lstat(projects.c_str(), &st) != 0) {
    // Only a file that does not exist means that there are no projects; a failed look is a
    // refusal.
    if (errno == ENOENT) return Ok();
    return Denied();
  }
  json::Value v = VUSK_TRY(ReadJSON(projects));
  if (!v.is_object()) return Denied();
  auto list = v.find("projects");
  // A missing "projects" key refuses, but a null one counts as an empty list.
  if (list == v.end()) return Denied();
  if (list->is_null()) return Ok();
  if (!list->is_array()) return Denied();
  for (const auto& project : *list) {
    if (!project.is_object()) return Denied();
    auto root_it = project.find("root");
    if (root_it == project.end() || !root_it->is_string()) return Denied();
    const std::string project_root = root_it->get<std::string>();
    if (project_root.empty() || project_root[0] != '/' || fileutil::CleanPath(project_root) != project_root)
      return Denied();
    auto rel = fileutil::RelPath(data_dir, project_root);
    // For the data folder "/r/data", the project "/r/data/cases/a" gives "cases/a" and passes. The
    // cases folder itself gives "cases", which lacks the slash and is refused.
    if (!rel || rel->size() < 6 || !rel->starts_with("cases/") || !SafeRelative(*rel)) return Denied();
    const std::string joined = Join(data_dir, *rel);
    struct stat pst {};
    // The text checks above cannot see links; this one stops a link inside the cases folder from
    // leading elsewhere.
    if (!ResolvesToItself(joined) || ::lstat(joined.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode))
      return Denied();
  }
  return Ok();
}

}  // namespace vusk::deploymentprofile

// Where the installer reads and writes: the workspace, the home folders, the configuration file
// of each scope and the install roots of skills.
#include <fmt/format.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/path.h"
#include "internal/installsource/errors.h"
#include "internal/installsource/installer.h"
#include "internal/skill/skill.h"

namespace vusk::installsource {
namespace {

// A relative path is taken against the process directory, not the workspace; resolvePath puts the
// workspace in front first. If that fails, the path is cleaned as given.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return fileutil::CleanPath(ec ? path : abs.string());
}

// An empty HOME counts as unset and leads to the password database. The result is empty when
// neither names a folder.
std::string UserHomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return {};
}

std::string CurrentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// realpath fails for a path that does not exist, so nullopt also means "not there".
std::optional<std::string> RealPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  return fileutil::CleanPath(a + "/" + b);
}

// The relative form of `path` below `base`, or nullopt when it is not below.
std::optional<std::string> Below(const std::string& base, const std::string& path) {
  auto rel = fileutil::RelPath(base, path);
  if (!rel || !fileutil::IsBelow(*rel)) return std::nullopt;
  return rel;
}

}  // namespace

// The order matters: home is settled before vuskHome, which may be derived from it. Both root and
// vuskHome can stay empty when nothing names them, and the methods below return an empty path or
// an error in several of those cases.
Installer::Installer(Options o)
    : fetcher(o.Guard, o.Proxy, o.GitHub),
      github(o.GitHub),
      connectMCP(std::move(o.ConnectMCP)),
      onDisconnect(std::move(o.OnDisconnect)),
      approval(std::move(o.Approval)),
      confirm(std::move(o.CommandApprover)),
      packageVersion(std::move(o.PackageVersion)) {
  root = o.ProjectRoot.empty() ? CurrentDir() : o.ProjectRoot;
  if (!root.empty()) root = Absolute(root);
  home = o.HomeDir.empty() ? UserHomeDir() : o.HomeDir;
  // A given HomeDir wins over the configured VUSK home, so HomeDir "/tmp/h" gives "/tmp/h/.vusk"
  // and the user's own folder is left out.
  if (!o.HomeDir.empty()) {
    vuskHome = JoinPath(home, ".vusk");
  } else if (std::string h = config::VUSKHomeDir(); !h.empty()) {
    vuskHome = h;
  } else if (!home.empty()) {
    vuskHome = JoinPath(home, ".vusk");
  }
  if (!packageVersion) packageVersion = NpmPackageVersion;
}

// A global scope without a user configuration path falls through to the workspace's file. The
// result is empty when there is no workspace either.
std::string Installer::configPath(const std::string& scope) const {
  if (scope == "global") {
    if (std::string p = config::UserConfigPath(); !p.empty()) return p;
  }
  return root.empty() ? std::string() : JoinPath(root, "vusk.toml");
}

bool Installer::isProjectMCPJSONSource(const std::string& source) const {
  if (isURL(source) || !EqualFold(fileutil::Base(source), ".mcp.json") || root.empty()) {
    return false;
  }
  return Below(Absolute(root), Absolute(source)).has_value();
}

// A named scope wins. Otherwise an MCP server is global unless it comes from a .mcp.json inside
// the workspace, while a skill belongs to the project whenever there is a workspace. So a server
// from a URL is global, and a skill from the same URL is not.
std::string Installer::installScope(const Request& r, const std::string& kind,
                                    const std::string& source) const {
  if (r.scopeExplicit && !r.scope.empty()) return r.scope;
  if (kind == "mcp") return isProjectMCPJSONSource(source) ? "project" : "global";
  return TrimSpace(root).empty() ? "global" : "project";
}

// With root "/w" and home "/home/u", "a/b" becomes "/w/a/b" and "~/s" becomes "/home/u/s". A form
// such as "~bob/x" is not expanded and counts as relative to the workspace.
std::string Installer::resolvePath(const std::string& path) const {
  std::string p(TrimSpace(path));
  if (p == "~") {
    p = home;
  } else if (p.rfind("~/", 0) == 0 || p.rfind("~\\", 0) == 0) {
    p = home + "/" + p.substr(2);
  }
  if (p.empty() || p.front() != '/') p = root + "/" + p;
  return Absolute(p);
}

// Every scope other than "global" is treated as the project.
Result<std::string> Installer::skillInstallRoot(const std::string& scope) const {
  if (scope == "global") {
    if (vuskHome.empty()) {
      return KindError(Kind::kSourceUnreadable,
                       "global skill install requires a VUSK home directory");
    }
    return JoinPath(vuskHome, "skills");
  }
  return JoinPath(root, ".vusk/skills");
}

Result<std::string> Installer::skillCanonicalPath(const std::string& name,
                                                  const std::string& scope) const {
  // The name becomes a path component, so it is checked before it is joined; a name with
  // separators could otherwise lead out of the install root.
  if (!skill::IsValidName(name)) {
    return KindError(Kind::kInvalidManifest, fmt::format("invalid skill name {}", Quote(name)));
  }
  std::string install_root = VUSK_TRY(skillInstallRoot(scope));
  return install_root + "/" + name + "/SKILL.md";
}

// A skill may exist as a folder or as a flat file. For "review" these are "review",
// "review/SKILL.md" and "review.md" below the install root. An invalid name or a missing root
// gives an empty list, not an error.
std::vector<std::string> Installer::skillConflictTargets(const std::string& name,
                                                         const std::string& scope) const {
  auto install_root = skillInstallRoot(scope);
  if (!install_root.ok() || !skill::IsValidName(name)) return {};
  return {*install_root + "/" + name, *install_root + "/" + name + "/SKILL.md",
          *install_root + "/" + name + ".md"};
}

// A link may point into the workspace, a skill folder, or the home folder outside its hidden
// folders (where keys and credentials live). Judged on the resolved path, so a link chain
// cannot smuggle a hidden folder in.
bool Installer::isLinkTargetSafe(const std::string& source) const {
  auto real = RealPath(source);
  if (!real) return false;
  std::vector<std::string> allowed;
  // The allowed folders are resolved like the source. If the workspace were itself reached through
  // a link, its unresolved path would not match. Folders that do not exist drop out here.
  if (auto r = RealPath(root)) allowed.push_back(*r);
  if (auto v = RealPath(JoinPath(vuskHome, "skills"))) allowed.push_back(*v);
  if (!home.empty()) {
    for (std::string_view dir : config::ConventionDirs) {
      if (auto s = RealPath(JoinPath(home, std::string(dir) + "/skills"))) allowed.push_back(*s);
    }
  }
  // Tried before the rule on hidden folders, because the skill folders lie in hidden ones:
  // ".vusk/skills/x" passes here and would fail below.
  for (const std::string& base : allowed) {
    if (Below(base, *real)) return true;
  }
  auto real_home = RealPath(home);
  if (!real_home) return false;
  auto rel = Below(*real_home, *real);
  // The home folder itself is refused, since a link to it would take in the hidden folders. Below
  // it the first character decides: ".ssh/x" is refused, "docs/x" is accepted.
  if (!rel || *rel == ".") return false;
  return rel->front() != '.';
}

}  // namespace vusk::installsource

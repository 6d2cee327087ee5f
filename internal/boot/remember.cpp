/*
 * Finds the root folder of a workspace and saves "always allow" answers as permission rules in a
 * config file. Root search climbs from the working directory to the nearest git marker, with a
 * guard against taking in the home folder. Saving picks the config path, locks it, loads the file,
 * and either reports an existing rule that already covers the new one or prunes the narrower
 * rules, adds the new one and writes the allow list back.
 */
#include "internal/boot/remember.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/edit.h"
#include "internal/config/filelock.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"
#include "internal/permission/permission.h"

namespace vusk::boot {
namespace {

std::string WorkingDirectory() {
  char buf[PATH_MAX];
  // An empty result means the directory could not be determined; both callers test for it.
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

// `dir` is the home folder or a folder above it (links resolved).
bool HoldsHome(const std::string& dir) {
  const char* env = std::getenv("HOME");
  // Without an absolute HOME there is nothing to compare with, so the guard stays off.
  if (env == nullptr || env[0] != '/') return false;
  const std::optional<std::string> home = fileutil::RealPath(env);
  const std::optional<std::string> real = fileutil::RealPath(dir);
  if (!home || !real) return false;
  const std::string h = fileutil::CleanPath(*home), d = fileutil::CleanPath(*real);
  // The slash check keeps sibling names apart: for home /home/u1, /home matches because a slash
  // follows the prefix, but /home/u does not because a 1 follows. The root folder needs its own
  // test, as its slash is already part of the prefix.
  return d == "/" || h == d || (h.size() > d.size() && h.starts_with(d) && h[d.size()] == '/');
}

}  // namespace

bool IsGitMarker(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A regular file counts as well, since linked worktrees and submodules have a .git file instead
  // of a folder.
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

std::pair<std::string, bool> NearestGitRoot(std::string_view start) {
  std::string dir(start);
  if (dir.empty() || dir.front() != '/') {
    const std::string cwd = WorkingDirectory();
    if (!cwd.empty()) dir = cwd + "/" + dir;
  }
  dir = fileutil::CleanPath(dir);
  for (;;) {
    if (IsGitMarker(dir == "/" ? "/.git" : dir + "/.git")) return {dir, true};
    const std::string parent = fileutil::Dir(dir);
    // The topmost folder is its own parent, which ends the climb.
    if (parent == dir) return {"", false};
    dir = parent;
  }
}

std::string ResolveWorkspaceRoot(const std::string& explicit_root) {
  // An explicit root is returned as given, neither cleaned nor checked for existence.
  if (!explicit_root.empty()) return explicit_root;
  const std::string cwd = WorkingDirectory();
  if (cwd.empty()) return {};
  auto [root, found] = NearestGitRoot(cwd);
  if (!found) return cwd;
  // A repository of the whole home folder (the user's settings files) is no project: the asked
  // folder stays the root, or the home and every secret in it would count as inside.
  if (root != fileutil::CleanPath(cwd) && HoldsHome(root)) return cwd;
  return root;
}

std::string RememberPermissionConfigPath(std::string_view root) {
  const std::string_view trimmed = TrimSpace(root);
  // From here on a blank root, even one of spaces only, means the config source found for the
  // current directory, or a relative vusk.toml if there is none.
  if (!trimmed.empty()) return fileutil::CleanPath(std::string(trimmed) + "/vusk.toml");
  const std::string source = config::SourcePathForRoot(".");
  return source.empty() ? std::string("vusk.toml") : source;
}

std::string CoveredPermissionRule(const config::StringList& rules, std::string_view rule) {
  for (const std::string& existing : rules) {
    // The first covering rule in list order is the one reported.
    if (permission::RuleCoversString(existing, rule)) return std::string(TrimSpace(existing));
  }
  return {};
}

config::StringList PruneCoveredPermissionRules(const config::StringList& rules,
                                               std::string_view rule) {
  config::StringList out;
  for (const std::string& existing : rules) {
    // The arguments are the other way round than in the cover check: here the new rule is the
    // wider one, and what it covers becomes redundant. Blank entries are dropped along the way.
    if (TrimSpace(existing).empty() || permission::RuleCoversString(rule, existing)) continue;
    out.push_back(existing);
  }
  return out;
}

control::RememberResult RememberPermissionRule(std::string_view root, std::string_view rule) {
  control::RememberResult result;
  result.Rule = std::string(TrimSpace(rule));
  result.Path = RememberPermissionConfigPath(root);
  // The error text is logged before the error is moved into the result, which the lambda fills by
  // reference and returns as a copy.
  auto fail = [&](std::string_view message, Error err, bool with_rule) {
    if (with_rule) {
      log::Warn("boot", message, {{"rule", result.Rule}, {"err", err.Text()}});
    } else {
      log::Warn("boot", message, {{"err", err.Text()}});
    }
    result.Err = std::move(err);
    return result;
  };
  // One lock over the read, the cover check and the write, so two answers saved at once both
  // land; the write below takes the same lock again from this thread.
  auto lock = config::FileLock::Acquire(result.Path, config::kDefaultFileLockTimeout,
                                        TrimSpace(root).empty() ? 0700 : 0755);
  if (!lock.ok()) return fail("save config after permission rule", std::move(lock).error(), false);
  // A file that exists but does not load is never replaced by defaults.
  auto loaded = config::LoadForEditWithoutCredentials(result.Path);
  if (!loaded.ok()) return fail("save config after permission rule", std::move(loaded).error(), false);
  config::Config cfg = std::move(*loaded);

  // A covered rule ends the call with the file untouched: Saved is not set and Err is not filled,
  // only CoveredBy.
  if (std::string cover = CoveredPermissionRule(cfg.Permissions.Allow, result.Rule); !cover.empty()) {
    result.CoveredBy = std::move(cover);
    return result;
  }
  // Pruning changes only the loaded copy, so if adding the rule fails, the file keeps its old
  // rules.
  cfg.Permissions.Allow = PruneCoveredPermissionRules(cfg.Permissions.Allow, result.Rule);
  if (Status st = config::AddPermissionRule(&cfg, "allow", result.Rule); !st.ok()) {
    return fail("persist permission rule", std::move(st).error(), true);
  }
  if (Status st = config::WritePermissionsSection(result.Path, cfg.Permissions.Allow); !st.ok()) {
    return fail("save config after permission rule", std::move(st).error(), false);
  }
  // Set only after the write succeeded, so a caller can rely on it meaning the rule is in the
  // file.
  result.Saved = true;
  return result;
}

}  // namespace vusk::boot

// Which entries the directory walks of the search tools leave out. The recursive glob honours
// the two fixed tables (`vendorDirs`, `protectedDirs`); the native content search also applies
// git's ignore files the way the enclosing repository sees them, through a `walkIgnorer` built
// for one walk and dropped afterwards (nothing is cached between calls).
//
//   walkIgnorer w = newWalkIgnorer(root);
//   for each entry, depth-first in name order:
//     if (w.skip(path, name, is_dir)) continue;      // a skipped directory is not entered
//     if (is_dir) w.enter(path);
//
// Invariant: when a repository is found, the bottom frame belongs to its root and is never
// removed; every frame's patterns begin with its parent frame's patterns.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tool/builtin/ignore_match.h"

namespace vusk::builtin {

// Directory names no walk descends into: ".git", ".svn", ".hg", ".jj", "node_modules",
// "vendor", ".venv", "__pycache__", ".mypy_cache", ".pytest_cache".
const std::set<std::string, std::less<>>& vendorDirs();
// The user's media and library folders below the home directory (built once; empty without a
// home directory). A walk enters one only when it starts at or inside it.
const std::set<std::string, std::less<>>& protectedDirs();
bool isProtectedDir(std::string_view abs_path);
// The protected folders below `home`.
std::set<std::string, std::less<>> protectedDirsFor(const std::optional<std::string>& home);

// What the walker reads of the environment; tests give their own.
struct WalkEnv {
  std::optional<std::string> home;  // the user's home directory, when known
  std::string xdg_config_home;      // XDG_CONFIG_HOME
  std::string git_config_global;    // GIT_CONFIG_GLOBAL
  std::set<std::string, std::less<>> protected_dirs;  // protectedDirs() for the process
};
WalkEnv ProcessWalkEnv();

struct ignoreFrame {
  std::string dir;
  std::vector<std::string> patterns;
  std::shared_ptr<const IgnoreMatcher> gi;  // null when `patterns` is empty
};

class walkIgnorer {
 public:
  // True when the entry is left out (a directory: not descended into).
  bool skip(std::string_view path, std::string_view name, bool is_dir);
  // Told when the walk descends into a directory that `skip` let through.
  void enter(std::string_view dir);
  // The pattern test alone, for an absolute path.
  bool ignored(std::string_view abs_path, bool is_dir) const;

  // The same rules for a walk on several threads, where no one folder is current: each folder
  // has a scope, made from its parent's when the walk enters it (its ignore file read then).
  // These calls change nothing, so any number may run at once.
  using Scope = std::shared_ptr<const ignoreFrame>;  // null: no patterns
  Scope rootScope() const;
  Scope scopeBelow(const Scope& parent, std::string_view dir) const;
  bool skipIn(const Scope& scope, std::string_view path, std::string_view name, bool is_dir) const;

  const std::string& root() const { return root_; }
  const std::string& repoRoot() const { return repoRoot_; }
  bool disabled() const { return disabled_; }

 private:
  friend walkIgnorer newWalkIgnorer(std::string_view root, const WalkEnv& env);
  void push(const std::string& dir, const std::vector<std::string>& parent,
            const std::vector<std::string>& added);
  const std::vector<std::string>& topPatterns() const;

  std::string root_;
  std::string repoRoot_;
  bool disabled_ = false;
  std::set<std::string, std::less<>> protected_;
  std::vector<ignoreFrame> frames_;
  std::map<std::string, std::shared_ptr<const IgnoreMatcher>> compiled_;
};

walkIgnorer newWalkIgnorer(std::string_view root, const WalkEnv& env = ProcessWalkEnv());

// Supporting operations, exposed for tests and the other walkers.
std::vector<std::string> reanchorLines(const std::vector<std::string>& lines,
                                       std::string_view anchor);
std::string reanchorPattern(std::string_view line, std::string_view anchor);
std::string absClean(std::string_view path);
std::vector<std::string> readIgnoreLines(const std::string& path);
// One line of an ignore file without its CR and its unescaped trailing spaces.
std::string_view trimIgnoreLine(std::string_view line);
std::vector<std::string> ancestorsBetween(std::string_view repo_root, std::string_view root);
std::string findRepoRoot(std::string_view start);
std::string globalExcludesFile(const WalkEnv& env);
std::string gitConfigExcludesFile(const WalkEnv& env);
std::vector<std::string> gitConfigPaths(const WalkEnv& env);
std::string scanGitConfigExcludes(const std::string& path);
std::string expandHome(std::string_view path, const WalkEnv& env);
bool isHiddenName(std::string_view name);
bool underDir(std::string_view path, std::string_view dir);

}  // namespace vusk::builtin

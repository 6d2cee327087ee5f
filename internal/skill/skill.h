// Skills: named Markdown playbooks found in skill folders of the project, configured custom
// paths, the product home and the user's home, plus the built-in set.
//
// A `Store` is configuration only: every List/Read walks the disk again, so a skill written a
// moment ago is visible to the next call. The first root that yields a name wins; built-ins come
// last. Discovery never fails: whatever cannot be read yields nothing.
//
//   skill::Store store(skill::Options{.ProjectRoot = root, .DisabledNames = cfg_disabled});
//   if (auto s = store.Read("review")) RenderInline(*s);
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::skill {

using Scope = std::string;       // "project", "custom", "global", "builtin"
using RunAs = std::string;       // "inline", "subagent"
using PathStatus = std::string;  // "ok", "missing", "not-directory", "unreadable"

inline constexpr char kScopeProject[] = "project";
inline constexpr char kScopeCustom[] = "custom";
inline constexpr char kScopeGlobal[] = "global";
inline constexpr char kScopeBuiltin[] = "builtin";
inline constexpr char kBuiltinPath[] = "(builtin)";
inline constexpr char kRunInline[] = "inline";
inline constexpr char kRunSubagent[] = "subagent";

struct Skill {
  std::string Name;
  std::string Description;
  std::string Body;
  std::string Scope;  // a Scope value
  std::string Path;  // "(builtin)" for built-ins
  std::vector<std::string> AllowedTools;
  std::string RunAs = kRunInline;  // a RunAs value
  std::string Model;
  std::string Effort;
};

// Where a file that a project's skill or command folder names may be read, links followed. A
// cloned project may be hostile, so not from the user's keys or the product's own files: only
// inside one of `roots` (the project, the user's own skill or command folders) or in a visible
// folder of `home` (where files a user links in live), never in a hidden one such as ~/.ssh.
struct ProjectPlaces {
  std::vector<std::string> roots;  // resolved when made with Of
  std::string home;                // resolved; empty: none

  // The places with each root and the home resolved; empty entries are skipped.
  static ProjectPlaces Of(const std::vector<std::string>& roots, const std::string& home);
  bool Allows(const std::string& path) const;
};

// The most the skill bodies of one listing hold together: many links to one big skill must not
// fill the memory. The skill that would pass it and all after it are left out, with a warning.
inline constexpr std::size_t kMaxListedSkillBytes = std::size_t{32} << 20;

struct Root {
  std::string Dir;
  std::string Scope;  // a Scope value
  int Priority = 0;  // 0 is consulted first
  std::string Status;  // a PathStatus value
};

struct Options {
  std::string HomeDir;
  std::string VUSKHomeDir;
  std::string ProjectRoot;
  std::vector<std::string> CustomPaths;
  std::vector<std::string> ExcludedPaths;
  std::vector<std::string> DisabledNames;
  int MaxDepth = 0;
  bool DisableBuiltins = false;
  std::ostream* Stderr = nullptr;  // warnings; null: the process's standard error
  // The built-in skills, asked again on every List and offered after every root (so a skill on
  // disk of the same name wins); null: none. The assembly passes builtinskills::BuiltinSkills.
  std::function<std::vector<Skill>()> Builtins;
};

// 1 to 64 of [A-Za-z0-9._-], the first a letter or digit.
bool IsValidName(std::string_view name);

// Parses one skill text (byte-order mark dropped, CRLF made LF). `require_marker`: the front
// matter must carry one of the skill marker keys, else nullopt. Companion files are not read.
std::optional<Skill> ParseText(std::string_view text, std::string_view stem, bool require_marker);

class Store {
 public:
  explicit Store(Options opts);

  bool HasProjectScope() const { return !project_root_.empty(); }
  std::vector<Root> Roots() const;
  std::vector<Skill> List() const;
  std::optional<Skill> Read(std::string_view name) const;
  Result<std::string> Create(std::string_view name, std::string_view scope) const;
  // Writes <root>/<name>/SKILL.md for scope "project" (needs a project root) or any other scope
  // (the global root) and returns its path. Fails when the skill exists; a failed write leaves
  // nothing behind.
  Result<std::string> CreateWithContent(std::string_view name, std::string_view scope,
                                        std::string_view content) const;

  int max_depth() const { return max_depth_; }

 private:
  struct DiscoveryRoot {
    Root root;
    bool require_flat_marker = false;
  };
  std::vector<DiscoveryRoot> roots() const;
  // `budget`: the bytes of skill bodies still allowed in this listing.
  void scanDir(const std::string& dir, const DiscoveryRoot& root, int depth,
               std::set<std::string>* visited, std::vector<Skill>* out,
               std::size_t* budget) const;
  std::optional<Skill> parseSkill(const std::string& path, std::string_view stem,
                                  std::string_view scope, bool require_marker) const;
  void warnNoDescription(const Skill& s) const;
  std::string globalSkillsRoot() const;

  std::string home_dir_;
  std::string vusk_home_dir_;
  std::string project_root_;
  std::vector<std::string> custom_paths_;
  std::set<std::string> excluded_paths_;
  std::set<std::string> disabled_;
  int max_depth_ = 3;
  bool disable_builtins_ = false;
  std::ostream* stderr_ = nullptr;
  std::function<std::vector<Skill>()> builtins_;
};

// The depth setting as the store uses it: 0 gives 3, then clamped to 1..5.
int NormalizeMaxDepth(int depth);
// Each path trimmed, empties dropped, "~" and "~/" expanded with `home`, relative ones joined to
// `base`, cleaned; order kept.
std::vector<std::string> ResolveCustomPaths(const std::vector<std::string>& paths,
                                            std::string_view base, std::string_view home);

}  // namespace vusk::skill

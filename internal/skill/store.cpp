// The skill store: discovery roots in precedence order, the depth-limited walk over them, the
// companion files of folder skills, and writing new skills.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/accessors.h"
#include "internal/config/edit.h"
#include "internal/config/paths.h"
#include "internal/fileutil/dir_list.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/real_path.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/skill/skill.h"

namespace vusk::skill {
namespace {

// A skill text, reference or anything read from a skill folder is capped; a bigger file is
// skipped like an unreadable one.
constexpr std::size_t kMaxSkillFileBytes = std::size_t{4} << 20;

std::string join(std::string_view dir, std::string_view name) {
  return fileutil::CleanPath(std::string(dir) + "/" + std::string(name));
}

// RealPath gives nothing for a path that does not resolve, such as a folder not yet made. The
// cleaned spelling then stands in, so callers still have something to compare.
std::string realOrClean(const std::string& path) {
  if (auto real = fileutil::RealPath(path)) return std::move(*real);
  return fileutil::CleanPath(path);
}

std::string canonicalDir(const std::string& path) {
  // An empty path means "not set" and must stay empty, as roots() tests for that before comparing.
  return path.empty() ? std::string() : realOrClean(path);
}

// `places` non-null: the file is read only where they allow it.
std::optional<std::string> readCapped(const std::string& path,
                                      const ProjectPlaces* places = nullptr) {
  // The places are checked before the file is opened, so a refused file is not read at all.
  // Refused, unreadable and oversized files all look the same to the caller.
  if (places != nullptr && !places->Allows(path)) return std::nullopt;
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = kMaxSkillFileBytes});
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

using fileutil::EntryKind;
using fileutil::KindOf;
using fileutil::ListDirResolved;

PathStatus pathStatus(const std::string& dir) {
  struct stat st {};
  // stat follows links, so a link to nowhere is "missing" too. Other errors, for example a file
  // standing where a parent folder should be, give "unreadable".
  if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT ? "missing" : "unreadable";
  if (!S_ISDIR(st.st_mode)) return "not-directory";
  // stat succeeds on a folder whose contents may not be listed, so only opening it shows whether
  // it can be read.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "unreadable";
  ::close(fd);
  return "ok";
}

std::string extensionLower(std::string_view name) {
  size_t dot = name.rfind('.');
  // A dot at the front starts a hidden name, not an extension: ".md" gives "", while "Notes.MD"
  // gives ".md". A result of ".md" therefore means at least one character stands before it.
  if (dot == std::string_view::npos || dot == 0) return {};
  return ToLowerASCII(name.substr(dot));
}

// Keeps the walk out of hidden folders and the companion folders of skills. scanDir looks for a
// SKILL.md first, so a skill folder that is itself called "scripts" is still found.
bool shouldSkipScanDir(std::string_view name) {
  if (name.starts_with(".")) return true;
  const std::string lowered = ToLowerASCII(name);
  return lowered == "assets" || lowered == "scripts" || lowered == "references" ||
         lowered == "node_modules";
}

bool isScriptExt(std::string_view ext) {
  static constexpr std::array<std::string_view, 8> kExts = {".js", ".pl", ".py", ".rb",
                                                            ".sh", ".ts", ".php", ".ps1"};
  // No extension counts as a script, so a file named "run" is listed. `ext` must be in lower case
  // already.
  return ext.empty() || std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

std::string loadBodyWithReferences(std::string body, const std::string& folder,
                                   const ProjectPlaces* places) {
  const std::string refs = join(folder, "references");
  // Past the cap the rest are named, not read: one file behind many links would otherwise be
  // read and added again for every link.
  bool full = false;
  const std::string left_out =
      "(left out: the skill is past " + std::to_string(kMaxSkillFileBytes) + " bytes)";
  for (const fileutil::DirEntry& e : ListDirResolved(refs)) {
    if (e.kind == EntryKind::kDir || extensionLower(e.name) != ".md") continue;
    const std::string heading = "\n\n## Reference: " + e.name.substr(0, e.name.size() - 3) + "\n\n";
    if (full) {
      body += heading + left_out;
      continue;
    }
    // A reference that cannot be read, is not allowed or is blank leaves no trace, not even its
    // heading, because the heading is added after these checks.
    auto text = readCapped(join(refs, e.name), places);
    if (!text) continue;
    std::string_view trimmed = TrimSpace(*text);
    if (trimmed.empty()) continue;
    body += heading;
    // The heading is already part of the body here. With 3 MiB in the body, a reference of 2 MiB
    // passes the 4 MiB cap and is replaced by the note, and a later one of 1 KiB is merely named
    // as well.
    full = body.size() + trimmed.size() > kMaxSkillFileBytes;
    body += full ? std::string_view(left_out) : trimmed;
  }
  return body;
}

// Lists the paths of the scripts without reading them, which is why it takes no `places`.
std::string loadBodyWithScripts(std::string body, const std::string& folder) {
  const std::string scripts = join(folder, "scripts");
  std::string list;
  for (const fileutil::DirEntry& e : ListDirResolved(scripts)) {
    if (e.kind == EntryKind::kDir || e.name.starts_with(".") ||
        !isScriptExt(extensionLower(e.name))) {
      continue;
    }
    list += "- `" + join(scripts, e.name) + "`\n";
  }
  if (list.empty()) return body;
  return body +
         "\n\n## Scripts\n\nRun a listed script with bash using the exact path shown below; quote "
         "the path if it contains spaces.\n\n" +
         list;
}

std::string homeDirOf(const std::string& given) {
  if (!given.empty()) return given;
  return config::userHomeDir();
}

// Keeps the first of equal paths in its position, since the order of custom paths decides which
// one wins a name.
std::vector<std::string> dedupePaths(std::vector<std::string> paths) {
  std::vector<std::string> out;
  for (auto& p : paths) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

std::string workingDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

// The roots are resolved here because Allows compares them with the resolved path of the file. A
// root given through a link would otherwise match nothing.
ProjectPlaces ProjectPlaces::Of(const std::vector<std::string>& roots, const std::string& home) {
  ProjectPlaces p;
  for (const std::string& r : roots) {
    if (!r.empty()) p.roots.push_back(realOrClean(r));
  }
  if (!home.empty()) p.home = realOrClean(home);
  return p;
}

bool ProjectPlaces::Allows(const std::string& path) const {
  const std::optional<std::string> resolved = fileutil::RealPath(path);
  // A path that does not resolve cannot be placed anywhere, so the answer is no.
  if (!resolved) return false;
  const std::string& real = *resolved;
  auto below = [&](const std::string& base) -> std::optional<std::string> {
    if (base.empty()) return std::nullopt;
    auto rel = fileutil::RelPath(base, real);
    if (!rel || !fileutil::IsBelow(*rel)) return std::nullopt;
    return rel;
  };
  // The roots come before the home rule, since a root may itself be in a hidden folder: a file in
  // ~/.vusk/skills passes here though the test below would turn it down.
  for (const std::string& root : roots) {
    if (below(root)) return true;
  }
  auto in_home = below(home);
  // The path relative to the home is tested, so "docs/a.md" passes and ".ssh/config" does not.
  // With no home set, `below` yields nothing and the answer is no.
  return in_home && *in_home != "." && !in_home->starts_with(".");
}

int NormalizeMaxDepth(int depth) {
  // Tested before the clamp, which would turn 0 into 1. Other values are clamped: -2 gives 1 and 9
  // gives 5.
  if (depth == 0) return 3;
  return std::clamp(depth, 1, 5);
}

std::vector<std::string> ResolveCustomPaths(const std::vector<std::string>& paths,
                                            std::string_view base, std::string_view home) {
  std::vector<std::string> out;
  for (const auto& raw : paths) {
    std::string p(TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "~") {
      p = std::string(home);
    } else if (p.starts_with("~/") || p.starts_with("~\\")) {
      p = std::string(home) + "/" + p.substr(2);
    }
    // Only "~" alone or before a slash or backslash stands for the home. "~bob/x" is an ordinary
    // relative path and ends up as base/~bob/x.
    if (!p.starts_with("/")) p = std::string(base) + "/" + p;
    out.push_back(fileutil::CleanPath(p));
  }
  return out;
}

Store::Store(Options opts)
    : home_dir_(homeDirOf(opts.HomeDir)),
      disable_builtins_(opts.DisableBuiltins),
      stderr_(opts.Stderr != nullptr ? opts.Stderr : &std::cerr),
      builtins_(std::move(opts.Builtins)) {
  // A home given in the options also moves the product home below it. A caller that sets HomeDir
  // alone thus stays away from the product home of the configuration.
  if (!opts.VUSKHomeDir.empty()) {
    vusk_home_dir_ = opts.VUSKHomeDir;
  } else if (!opts.HomeDir.empty()) {
    vusk_home_dir_ = join(opts.HomeDir, ".vusk");
  } else {
    vusk_home_dir_ = config::vuskHomeDir();
  }
  if (!opts.ProjectRoot.empty()) project_root_ = config::AbsPath(opts.ProjectRoot);
  // project_root_ must be set by now, since relative custom and excluded paths hang off it.
  // Without a project they hang off the working directory.
  const std::string base = project_root_.empty() ? workingDir() : project_root_;
  custom_paths_ = dedupePaths(ResolveCustomPaths(opts.CustomPaths, base, home_dir_));
  for (const auto& p : dedupePaths(ResolveCustomPaths(opts.ExcludedPaths, base, home_dir_))) {
    // roots() puts each folder through the same function before comparing, so both sides must keep
    // using it.
    excluded_paths_.insert(config::CanonicalSkillPath(p));
  }
  for (const auto& n : opts.DisabledNames) {
    if (std::string key = config::SkillNameKey(n); !key.empty()) disabled_.insert(key);
  }
  max_depth_ = NormalizeMaxDepth(opts.MaxDepth);
}

// The order of the add calls is the precedence: project, custom paths, product home, then the
// conventional folders in the home. Moving a block changes which skill wins a shared name.
std::vector<Store::DiscoveryRoot> Store::roots() const {
  std::vector<DiscoveryRoot> all;
  auto add = [&](std::string dir, std::string_view scope, bool marker) {
    all.push_back({Root{std::move(dir), std::string(scope), 0, ""}, marker});
  };
  if (!project_root_.empty()) {
    for (auto conv : config::ConventionDirs) {
      // In a .claude folder a loose .md file counts as a skill only with a marker in its front
      // matter. Skills in folders of their own need none.
      add(join(join(project_root_, conv), "skills"), kScopeProject, conv == ".claude");
    }
  }
  for (const auto& p : custom_paths_) add(p, kScopeCustom, false);
  if (!vusk_home_dir_.empty()) add(join(vusk_home_dir_, "skills"), kScopeGlobal, false);
  if (!home_dir_.empty()) {
    const std::string product = canonicalDir(vusk_home_dir_);
    for (auto conv : config::ConventionDirs) {
      const std::string parent = join(home_dir_, conv);
      // The product home was added above and may also be one of these folders. Comparing resolved
      // paths catches that even through a link, so the root is not listed twice.
      if (!product.empty() && canonicalDir(parent) == product) continue;
      add(join(parent, "skills"), kScopeGlobal, conv == ".claude");
    }
  }
  std::vector<DiscoveryRoot> kept;
  for (auto& r : all) {
    if (excluded_paths_.count(config::CanonicalSkillPath(r.root.Dir)) != 0) continue;
    // Numbered after the exclusion, so priorities run 0, 1, 2 without gaps.
    r.root.Priority = static_cast<int>(kept.size());
    r.root.Status = pathStatus(r.root.Dir);
    kept.push_back(std::move(r));
  }
  return kept;
}

std::vector<Root> Store::Roots() const {
  std::vector<Root> out;
  // Roots with any status are reported, missing ones too, whereas List walks just those marked
  // "ok".
  for (auto& r : roots()) out.push_back(std::move(r.root));
  return out;
}

void Store::warnNoDescription(const Skill& s) const {
  *stderr_ << "warning: skill " << Quote(s.Name) << " at " << s.Path
           << " has no description: — it will load but won't appear in the skills index\n";
}

std::optional<Skill> Store::parseSkill(const std::string& path, std::string_view stem,
                                       std::string_view scope, bool require_marker) const {
  std::optional<ProjectPlaces> places;
  // Only files of the project scope are tied to allowed places. For the other scopes `limit` stays
  // null and readCapped skips the check.
  if (scope == kScopeProject) {
    std::vector<std::string> roots = {project_root_};
    if (!vusk_home_dir_.empty()) roots.push_back(join(vusk_home_dir_, "skills"));
    if (!home_dir_.empty()) {
      for (auto conv : config::ConventionDirs) roots.push_back(join(join(home_dir_, conv), "skills"));
    }
    places = ProjectPlaces::Of(roots, home_dir_);
  }
  const ProjectPlaces* limit = places ? &*places : nullptr;
  auto text = readCapped(path, limit);
  if (!text) return std::nullopt;
  auto s = ParseText(*text, stem, require_marker);
  if (!s) return std::nullopt;
  s->Scope = std::string(scope);
  s->Path = path;
  // Companions belong to a skill with a folder of its own. For a loose .md file, the folders
  // beside it may serve other skills.
  if (fileutil::Base(path) == "SKILL.md") {
    const std::string folder = fileutil::Dir(path);
    s->Body = loadBodyWithScripts(loadBodyWithReferences(std::move(s->Body), folder, limit),
                                  folder);
  }
  if (s->Description.empty()) warnNoDescription(*s);
  return s;
}

void Store::scanDir(const std::string& dir, const DiscoveryRoot& root, int depth,
                    std::set<std::string>* visited, std::vector<Skill>* out,
                    std::size_t* budget) const {
  // Folders are remembered by their real path, so a link back to a parent ends here and does not
  // recurse. The set is new for each root, so two roots may still reach the same folder.
  if (!visited->insert(realOrClean(dir)).second) return;
  for (const fileutil::DirEntry& e : ListDirResolved(dir)) {
    // Zero means the listing is full. The budget is shared, so this also ends the calling levels
    // and the roots that follow.
    if (*budget == 0) return;
    const std::string path = join(dir, e.name);
    std::optional<Skill> found;
    if (e.kind == EntryKind::kDir && IsValidName(e.name) &&
        KindOf(join(path, "SKILL.md")) != EntryKind::kOther) {
      found = parseSkill(join(path, "SKILL.md"), e.name, root.root.Scope, false);
    } else if (e.kind == EntryKind::kFile && extensionLower(e.name) == ".md" &&
               IsValidName(e.name.substr(0, e.name.size() - 3))) {
      found = parseSkill(path, e.name.substr(0, e.name.size() - 3), root.root.Scope,
                         root.require_flat_marker);
    }
    if (found) {
      // If 30 of the 32 MiB are used and a body of 3 MiB comes up, it is left out, and so is a
      // small one after it that would have fitted.
      if (found->Body.size() > *budget) {
        // The rest are not even read: a thousand links would each be read again.
        *stderr_ << "warning: skill " << Quote(found->Name) << " at " << found->Path
                 << " and those after it left out: the skills are past " << kMaxListedSkillBytes
                 << " bytes\n";
        *budget = 0;
        return;
      }
      // At the top of a root a skill without a description is kept. Deeper down it is dropped, as
      // it may be any Markdown file, and costs no budget.
      if (depth == 1 || !TrimSpace(found->Description).empty()) {
        *budget -= found->Body.size();
        out->push_back(std::move(*found));
      }
      // A folder that is a skill is not walked further, so its own Markdown files do not turn into
      // skills. A folder whose SKILL.md gave nothing falls through and is walked like any other.
      continue;
    }
    // Entries directly in the root have depth 1. With the default of 3, root/a/b/x.md is still
    // found and root/a/b/c/x.md is not.
    if (e.kind == EntryKind::kDir && depth < max_depth_ && !shouldSkipScanDir(e.name)) {
      scanDir(path, root, depth + 1, visited, out, budget);
    }
  }
}

std::vector<Skill> Store::List() const {
  // The map gives one entry per name and returns them sorted by name.
  std::map<std::string, Skill> table;
  auto offer = [&](Skill s) {
    // Each source passes through here, so a disabled name is gone everywhere and does not let a
    // skill from a later root take its place.
    if (disabled_.count(config::SkillNameKey(s.Name)) != 0) return;
    // try_emplace leaves an existing entry alone, and this is what makes the first root win.
    table.try_emplace(s.Name, std::move(s));
  };
  // One budget for all roots. Skills that later lose to an earlier one of the same name have been
  // read and charged too.
  std::size_t budget = kMaxListedSkillBytes;
  for (const auto& r : roots()) {
    if (r.root.Status != "ok") continue;
    std::set<std::string> visited;
    std::vector<Skill> found;
    scanDir(r.root.Dir, r, 1, &visited, &found, &budget);
    for (auto& s : found) offer(std::move(s));
  }
  if (!disable_builtins_ && builtins_) {
    for (auto& s : builtins_()) {
      if (!IsValidName(s.Name)) continue;
      // Scope and path are set here whatever the supplier filled in. IndexBlock relies on the
      // scope to choose the budget.
      s.Scope = kScopeBuiltin;
      s.Path = kBuiltinPath;
      offer(std::move(s));
    }
  }
  std::vector<Skill> out;
  out.reserve(table.size());
  for (auto& [_, s] : table) out.push_back(std::move(s));
  return out;
}

std::optional<Skill> Store::Read(std::string_view name) const {
  if (!IsValidName(name) || disabled_.count(config::SkillNameKey(name)) != 0) return std::nullopt;
  // Going through List costs a full walk, but it makes sure that Read returns the same skill the
  // index shows when several roots share a name.
  for (auto& s : List()) {
    if (s.Name == name) return std::move(s);
  }
  return std::nullopt;
}

std::string Store::globalSkillsRoot() const {
  if (!vusk_home_dir_.empty()) return join(vusk_home_dir_, "skills");
  return join(join(home_dir_, ".vusk"), "skills");
}

// The name goes into the template unchecked, which does no harm because CreateWithContent rejects
// an invalid one before it touches the disk.
Result<std::string> Store::Create(std::string_view name, std::string_view scope) const {
  const std::string n(name);
  const std::string content =
      "---\nname: " + n +
      "\ndescription: One-liner — what does this skill do?\n---\n\n# " + n +
      "\n\nReplace this body with the playbook the model should follow when this skill is "
      "invoked.\n\nTips:\n- Reference tools by name (bash, edit_file, grep, read_file, ...)\n"
      "- Add `runAs: subagent` to frontmatter to spawn an isolated subagent loop\n"
      "- Add `allowed-tools: read_file, grep` to scope a subagent's tools\n";
  return CreateWithContent(name, scope, content);
}

Result<std::string> Store::CreateWithContent(std::string_view name, std::string_view scope,
                                             std::string_view content) const {
  // A valid name has no slash and does not start with a dot, so below it is one plain path
  // component and cannot lead out of the skills folder.
  if (!IsValidName(name)) {
    return Error::New("invalid skill name " + Quote(name) +
                      " — use letters, digits, '_', '-', '.'");
  }
  // A text the store would skip as too big would only block the name.
  if (content.size() > kMaxSkillFileBytes) {
    return Error::New("skill " + Quote(name) + " is larger than " +
                      std::to_string(kMaxSkillFileBytes) + " bytes");
  }
  // The base is the user's own choice (the workspace, the home); below it every folder is
  // opened without following links, so a cloned project whose .vusk or .vusk/skills is a link
  // cannot direct the write anywhere else on the disk.
  std::string base;
  std::vector<std::string> parts;
  if (scope == kScopeProject) {
    if (project_root_.empty()) {
      return Error::New(
          "project scope requires a workspace — run from a project directory, or use global "
          "scope");
    }
    base = project_root_;
    parts = {".vusk", "skills"};
  } else {
    base = vusk_home_dir_.empty() ? join(home_dir_, ".vusk") : vusk_home_dir_;
    parts = {"skills"};
  }
  std::string target = base;
  for (const std::string& p : parts) target = join(target, p);
  const std::string n(name);
  auto exists = [&](std::string_view why_path) {
    return Error::New("skill " + Quote(name) + " already exists at " + std::string(why_path));
  };
  struct stat st {};
  // A loose <name>.md holds the name as well. lstat does not follow links, so even a link to
  // nowhere counts as existing. These checks give an early answer, while linkat below has the last
  // word.
  if (const std::string flat = join(target, n + ".md"); ::lstat(flat.c_str(), &st) == 0) {
    return exists(flat);
  }
  const std::string folder = join(target, n);
  const std::string file = join(folder, "SKILL.md");
  if (::lstat(file.c_str(), &st) == 0) return exists(file);

  std::error_code ec;
  // The error code is not looked at, since the open that follows fails and reports the reason.
  std::filesystem::create_directories(base, ec);  // the user's own home or workspace
  fileutil::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Error::New("open " + base + ": " + std::strerror(errno));
  // The skill's own folder is walked as the last part. After the loop `dir` is that folder and
  // made_folder tells whether this call created it.
  parts.push_back(n);
  bool made_folder = false;
  std::string walked = base;
  for (const std::string& p : parts) {
    walked = join(walked, p);
    made_folder = ::mkdirat(dir.get(), p.c_str(), 0755) == 0;
    if (!made_folder && errno != EEXIST) return Error::New("create " + walked + ": " + std::strerror(errno));
    fileutil::UniqueFd next(::openat(dir.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // Saved at once, as building the message may change errno.
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        return Error::New("refusing to write skill " + Quote(name) + ": " + walked +
                          " is a link or not a folder");
      }
      return Error::New("open " + walked + ": " + std::strerror(err));
    }
    // The child is opened relative to its parent, and the parent is closed just now. A folder
    // renamed or replaced on the way thus cannot divert the walk.
    dir = std::move(next);
  }
  // The text is staged beside the target and linked into place, so a reader never sees half a
  // skill, a failed write leaves nothing that blocks a retry, and link() keeps the create
  // exclusive.
  std::string staged_name;
  fileutil::UniqueFd fd;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    // Shared by all threads of the process, so two writers get different names. The process id and
    // the clock keep other processes apart, and O_EXCL catches what still collides.
    static std::atomic<unsigned> counter{0};
    staged_name = ".SKILL.md." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    fd = fileutil::UniqueFd(
        ::openat(dir.get(), staged_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Only a name already taken is worth another attempt. Other errors would repeat, and errno
    // must survive for the message below.
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  auto fail = [&](std::string message, bool staged_made) -> Result<std::string> {
    if (staged_made) ::unlinkat(dir.get(), staged_name.c_str(), 0);
    // Only a folder made by this call, and only while it is empty.
    if (made_folder) ::rmdir(folder.c_str());
    return Error::New(std::move(message));
  };
  if (fd.get() < 0) return fail("create " + file + ": " + std::strerror(errno), false);
  ::fchmod(fd.get(), 0644);
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n_written = ::write(fd.get(), rest.data(), rest.size());
    if (n_written < 0) {
      if (errno == EINTR) continue;
      return fail("write " + file + ": " + std::strerror(errno), true);
    }
    // write may take less than it was given: if 4,096 of 10,000 bytes are written, the loop goes
    // on with the other 5,904.
    rest.remove_prefix(static_cast<size_t>(n_written));
  }
  // The data must be on disk before the file gets its real name, or a crash could leave an empty
  // or partial SKILL.md that blocks the name.
  if (::fsync(fd.get()) != 0) return fail("write " + file + ": " + std::strerror(errno), true);
  // linkat fails when the name exists, where a rename would replace the skill another process has
  // just written.
  if (::linkat(dir.get(), staged_name.c_str(), dir.get(), "SKILL.md", 0) != 0) {
    const int err = errno;
    ::unlinkat(dir.get(), staged_name.c_str(), 0);
    // The folder stays in this case even if this call made it, because it now holds the other
    // writer's skill.
    if (err == EEXIST) return exists(file);
    // The staged file is already removed, hence false. The folder goes if this call created it.
    return fail("create " + file + ": " + std::strerror(err), false);
  }
  ::unlinkat(dir.get(), staged_name.c_str(), 0);
  return file;
}

}  // namespace vusk::skill

// Carrying out skill actions. Installs never overwrite and never leave a partial skill: the
// skill is assembled in a staging folder beside its place and renamed in at once; a failure,
// also of the check that the store finds it, leaves nothing behind. Removals never follow links.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/edit.h"
#include "internal/config/save.h"
#include "internal/fileutil/path.h"
#include "internal/installsource/errors.h"
#include "internal/installsource/installer.h"
#include "internal/installsource/skill_files.h"
#include "internal/skill/skill.h"

namespace vusk::installsource {
namespace {

// Internal signal between an edit callback and the method that runs it: the entry to remove was
// not there. Both removal methods match on this code and turn it into success.
constexpr std::string_view kNothingChangedCode = "install_nothing_changed";

// Also creates missing parents. A folder that already exists is no error.
Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New(fmt::format("mkdir {}: {}", dir, ec.message()));
  return Ok();
}

// Stops at the first target that exists. A check that itself fails ends the install instead of
// counting as "not there". This is the early test; a name taken after it is caught by the
// no-replace rename or by symlink(2).
Status CheckConflicts(const std::vector<std::string>& targets, const std::string& name) {
  for (const std::string& t : targets) {
    if (VUSK_TRY(Exists(t))) {
      return KindError(Kind::kAlreadyExists,
                       fmt::format("skill {} already exists at {}", Quote(name), t));
    }
  }
  return Ok();
}

// A workspace's install root must be its own: a case folder whose .vusk (or .vusk/skills) is a
// link would send the skill somewhere else on the disk.
Status CheckProjectInstallRoot(const Installer& in, const std::string& scope) {
  // Only the project scope is checked; other scopes pass untouched.
  if (scope != "project") return Ok();
  for (const std::string& p : {in.root + "/.vusk", in.root + "/.vusk/skills"}) {
    struct stat st;
    // lstat looks at the entry itself, where stat would follow the link and report a plain folder.
    // A path that does not exist yet passes, since `MakeDirs` creates it afterwards as a real
    // folder.
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return KindError(Kind::kUnsafeLinkTarget,
                       fmt::format("install root {} is a symbolic link", p));
    }
  }
  return Ok();
}

// Moves a finished staging folder into place; a name taken meanwhile is a conflict.
Status PlaceStaged(const std::string& stage, const std::string& folder, const std::string& name) {
  // The rename refuses an existing folder, so two installs of one name cannot replace each other's
  // result, even when both passed `CheckConflicts`.
  Status s = RenameNoReplace(stage, folder);
  if (s.ok()) return Ok();
  (void)RemoveNoFollow(stage);
  // Separates a lost race from other rename failures. If this check fails too, it counts as "not
  // there" and the rename's own error is returned.
  if (Exists(folder).value_or(false)) {
    return KindError(Kind::kAlreadyExists,
                     fmt::format("skill {} already exists at {}", Quote(name), folder));
  }
  return s;
}

// symlink(2) fails when `link` already exists, so this never replaces an entry. Only an
// interrupted call is retried.
Status Symlink(const std::string& target, const std::string& link) {
  while (::symlink(target.c_str(), link.c_str()) != 0) {
    if (errno == EINTR) continue;
    return Error::New(fmt::format("symlink {} {}: {}", target, link, std::strerror(errno)));
  }
  return Ok();
}

// Builds the store that checks an install. Built-ins are off, so a built-in skill of the same name
// cannot pass for the one just installed. The store gets a plain pointer to `warnings`; callers
// declare the stream before the store so that it is destroyed after it.
skill::Store StoreFor(const Installer& in, std::vector<std::string> custom,
                      std::ostream* warnings) {
  return skill::Store(skill::Options{.HomeDir = in.home,
                                     .VUSKHomeDir = in.vuskHome,
                                     .ProjectRoot = in.root,
                                     .CustomPaths = std::move(custom),
                                     .DisableBuiltins = true,
                                     .Stderr = warnings});
}

// A config that cannot be loaded gives an empty list, so the check goes on with the store's other
// places instead of failing here.
std::vector<std::string> CustomPathsOf(const std::string& config_path) {
  auto cfg = config::LoadForEditWithoutCredentials(config_path);
  return cfg.ok() ? cfg->SkillCustomPaths() : std::vector<std::string>{};
}

// True as soon as one of the names is listed; it does not ask that all of them are.
bool Listed(const skill::Store& store, const std::vector<std::string>& names) {
  for (const skill::Skill& s : store.List()) {
    if (std::find(names.begin(), names.end(), s.Name) != names.end()) return true;
  }
  return false;
}

std::string NoDescriptionWarning(const std::string& name) {
  return fmt::format(
      "skill {} has no description frontmatter; it is installed but the skills index will use a "
      "placeholder",
      Quote(name));
}

}  // namespace

// Routes by kind first, then by action name, both compared exactly. The handlers write their
// outcome back into `a`. An unknown name gives an error without a kind code, so `IsKind` matches
// it to no kind.
Status Installer::apply(const Context&, const Request& r, Action& a) const {
  if (a.kind == "mcp") {
    if (a.action == "install_mcp_server") return applyInstallMCP(r, a);
    if (a.action == "remove_mcp_server") return applyRemoveMCP(a);
    return Error::New(fmt::format("unknown mcp action {}", Quote(a.action)));
  }
  if (a.kind == "skill") {
    if (a.action == "copy_skill") return applyCopySkill(a);
    if (a.action == "link_skill") return applyLinkSkill(a);
    if (a.action == "register_skill_root") return applySkillRoot(a);
    if (a.action == "remove_skill") return applyRemoveSkill(a);
    if (a.action == "remove_skill_root") return applyRemoveSkillRoot(a);
    return Error::New(fmt::format("unknown skill action {}", Quote(a.action)));
  }
  return Error::New(fmt::format("unknown install action kind {}", Quote(a.kind)));
}

// The conflict and root checks come before the first change on disk. After that, each failing step
// clears its own leftovers: this method while the stage is being filled, `PlaceStaged` when the
// rename fails, `finishSkillInstall` once the folder is in place.
Status Installer::applyCopySkill(Action& a) const {
  if (!a.skill) return KindError(Kind::kInvalidManifest, "skill action has no skill");
  const SkillCandidate& c = *a.skill;
  const std::string canonical = VUSK_TRY(skillCanonicalPath(a.name, a.scope));
  // For the skill "memo" in a project, `canonical` is .vusk/skills/memo/SKILL.md, `folder` is
  // .vusk/skills/memo, and the parent made below is .vusk/skills.
  const std::string folder = fileutil::Dir(canonical);
  VUSK_TRY(CheckConflicts(skillConflictTargets(a.name, a.scope), a.name));
  VUSK_TRY(CheckProjectInstallRoot(*this, a.scope));
  VUSK_TRY(MakeDirs(fileutil::Dir(folder)));
  const std::string stage = VUSK_TRY(MakeStaging(folder));
  // A folder is copied from disk now, while a single file is written from the text already held in
  // the candidate and is not read again.
  Status filled =
      c.IsDir ? copyDir(c.SourcePath, stage) : writeNewFile(stage + "/SKILL.md", c.Content);
  if (!filled.ok()) {
    (void)RemoveNoFollow(stage);
    return filled;
  }
  VUSK_TRY(PlaceStaged(stage, folder, a.name));
  return finishSkillInstall(a, canonical, canonical, folder);
}

// A folder skill becomes one link; a file skill becomes a real folder holding a linked SKILL.md.
// The source is judged before anything is created, so a refused link leaves no folders behind.
Status Installer::applyLinkSkill(Action& a) const {
  if (!a.skill) return KindError(Kind::kInvalidManifest, "skill action has no skill");
  const SkillCandidate& c = *a.skill;
  const std::string canonical = VUSK_TRY(skillCanonicalPath(a.name, a.scope));
  const std::string folder = fileutil::Dir(canonical);
  // What the action reports as its target: the skill folder itself for a folder source, the
  // SKILL.md inside it for a file source.
  const std::string link_path = c.IsDir ? folder : canonical;
  VUSK_TRY(CheckConflicts(skillConflictTargets(a.name, a.scope), a.name));
  if (!isLinkTargetSafe(c.SourcePath)) {
    // The risk is raised on the action even though the call fails, so the reported result explains
    // the refusal. The search keeps a reason already on the action from being added twice.
    a.riskLevel = "high";
    if (std::find(a.riskReasons.begin(), a.riskReasons.end(), kUnsafeLinkReason) ==
        a.riskReasons.end()) {
      a.riskReasons.emplace_back(kUnsafeLinkReason);
    }
    return KindError(Kind::kUnsafeLinkTarget, fmt::format("skill {} source {} is outside {} and {}",
                                                          Quote(a.name), c.SourcePath, root, home));
  }
  VUSK_TRY(CheckProjectInstallRoot(*this, a.scope));
  VUSK_TRY(MakeDirs(fileutil::Dir(folder)));
  // One symlink call either makes the whole skill or nothing, so this case needs no staging
  // folder.
  if (c.IsDir) {
    if (Status s = Symlink(c.SourcePath, folder); !s.ok()) {
      if (Exists(folder).value_or(false)) {
        return KindError(Kind::kAlreadyExists,
                         fmt::format("skill {} already exists at {}", Quote(a.name), folder));
      }
      return s;
    }
  } else {
    // Here the folder and the link are two steps, so they are staged together; otherwise a failure
    // between them would leave an empty skill folder.
    const std::string stage = VUSK_TRY(MakeStaging(folder));
    if (Status s = Symlink(c.SourcePath, stage + "/SKILL.md"); !s.ok()) {
      (void)RemoveNoFollow(stage);
      return s;
    }
    VUSK_TRY(PlaceStaged(stage, folder, a.name));
  }
  // `folder` is what gets removed if the check fails: the link itself for a folder source, the
  // real folder with its link for a file source.
  return finishSkillInstall(a, link_path, canonical, folder);
}

// A skill the store cannot find is taken out again (a link alone, never what it names), so a
// retry does not meet a half-working install.
Status Installer::finishSkillInstall(Action& a, const std::string& target,
                                     const std::string& canonical,
                                     const std::string& folder) const {
  // Set before the check, so a failed action still says where it tried to install. On success
  // `verifySkill` replaces the canonical path with the one the store found.
  a.target = target;
  a.canonicalPath = canonical;
  Status verified = verifySkill(a.scope, a.name, a);
  // A failed clean-up is ignored so that the caller sees why the skill was not found.
  if (!verified.ok()) (void)RemoveNoFollow(folder);
  return verified;
}

Status Installer::verifySkill(const std::string& scope, const std::string& name, Action& a) const {
  std::ostringstream warnings;
  // Custom paths are read afresh from the scope's config, so the check uses the configuration as
  // it stands now.
  skill::Store store = StoreFor(*this, CustomPathsOf(configPath(scope)), &warnings);
  auto found = store.Read(name);
  if (!found) {
    return KindError(Kind::kSourceUnreadable,
                     fmt::format("skill {} is installed but not discoverable", Quote(name)));
  }
  a.discoverable = true;
  a.canonicalPath = found->Path;
  // Being readable by name and being listed are recorded separately: a skill that is found but not
  // listed still counts as installed, with `indexed` false.
  a.indexed = Listed(store, {name});
  // A missing description and the store's own messages become warnings; neither undoes the
  // install.
  if (TrimSpace(found->Description).empty()) a.warnings.push_back(NoDescriptionWarning(name));
  if (std::string w(TrimSpace(warnings.str())); !w.empty()) a.warnings.push_back(w);
  return Ok();
}

// Adds the folder to the config's skill paths and leaves the skills where they are. Each planned
// skill must then be readable through a new store; the first one that is not ends the check with
// an error.
Status Installer::applySkillRoot(Action& a) const {
  VUSK_TRY(config::EditFile(
      a.configPath, [&a](config::Config* cfg) { return config::AddSkillPath(cfg, a.source); }));
  std::vector<std::string> custom = CustomPathsOf(a.configPath);
  // Added by hand because `CustomPathsOf` gives an empty list when the config cannot be read back;
  // the new root is searched either way.
  custom.push_back(a.source);
  std::ostringstream warnings;
  skill::Store store = StoreFor(*this, std::move(custom), &warnings);
  for (const std::string& name : a.skills) {
    auto found = store.Read(name);
    if (!found) {
      return KindError(Kind::kSourceUnreadable,
                       fmt::format("skill {} was registered but is not discoverable", Quote(name)));
    }
    a.discoverable = true;
    // One action covers several skills but has one path field, which keeps the first skill found.
    if (a.canonicalPath.empty()) a.canonicalPath = found->Path;
    if (TrimSpace(found->Description).empty()) a.warnings.push_back(NoDescriptionWarning(name));
  }
  a.indexed = Listed(store, a.skills);
  a.target = a.source;
  return Ok();
}

Status Installer::applyRemoveSkill(Action& a) const {
  if (a.target.empty()) {
    return KindError(Kind::kInvalidManifest, "remove_skill action is missing target");
  }
  VUSK_TRY(CheckProjectInstallRoot(*this, a.scope));
  // A target already gone counts as removed, so repeating an uninstall succeeds.
  if (VUSK_TRY(Exists(a.target))) VUSK_TRY(RemoveNoFollow(a.target));
  // Reached only on success; after a failure the action still names the path that is left.
  a.target.clear();
  return Ok();
}

Status Installer::applyRemoveSkillRoot(Action& a) const {
  if (a.target.empty()) {
    return KindError(Kind::kInvalidManifest, "remove_skill_root action is missing target");
  }
  Status s = config::EditFile(a.configPath, [&a](config::Config* cfg) -> Status {
    bool removed = VUSK_TRY(config::RemoveSkillPath(cfg, a.target));
    if (!removed) return Error::New("no such skill root", std::string(kNothingChangedCode));
    return Ok();
  });
  // A root that was not listed is already in the wanted state, so it counts as removed. Other
  // errors from the edit are passed on.
  if (!s.ok() && s.error().Has(kNothingChangedCode)) return Ok();
  return s;
}

Status Installer::applyRemoveMCP(Action& a) const {
  Status s = config::EditFile(a.configPath, [&a](config::Config* cfg) -> Status {
    if (!config::RemovePlugin(cfg, a.name)) {
      return Error::New("no such server", std::string(kNothingChangedCode));
    }
    return Ok();
  });
  // A missing config entry does not end the method: the disconnect hook below still runs. Only a
  // real edit failure returns early, and then the server is not disconnected.
  if (!s.ok() && !s.error().Has(kNothingChangedCode)) return s;
  // The hook is optional and its answer does not change the result.
  if (onDisconnect) (void)onDisconnect(a.name);
  return Ok();
}

}  // namespace vusk::installsource

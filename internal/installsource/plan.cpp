// Planning: a request becomes the list of actions an apply would carry out, without writing.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/installsource/errors.h"
#include "internal/installsource/installer.h"
#include "internal/installsource/mcp_json.h"
#include "internal/installsource/skill_files.h"

namespace vusk::installsource {
namespace {

// stat follows links, so a link to a folder counts as a folder; a missing or unreachable path
// gives false.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Kinds compare as text, so "mcp" comes before "skill". The sort is stable, so actions with equal
// kind and name keep the order in which they were found.
void SortByKindAndName(std::vector<Action>& actions) {
  std::stable_sort(actions.begin(), actions.end(), [](const Action& a, const Action& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.name < b.name;
  });
}

// Makes the whole folder the source instead of its SKILL.md. For "/s/review" the root becomes
// "/s", the folder that a registration has to list.
void AsFolderSkill(SkillCandidate& c, const std::string& folder) {
  c.IsDir = true;
  c.SourcePath = folder;
  c.RootPath = fileutil::Dir(folder);
}

}  // namespace

// Describes the installation of one skill and writes nothing. Only "link" is special; another mode
// leads to the copy action, though the mode is recorded as passed.
Action Installer::skillAction(const Request& r, const SkillCandidate& c,
                              const std::string& mode) const {
  Action a;
  a.kind = "skill";
  a.action = mode == "link" ? "link_skill" : "copy_skill";
  a.name = c.Name;
  a.source = c.SourcePath;
  a.contentSha256 = Sha256Hex(c.Content);
  a.scope = installScope(r, "skill", c.SourcePath);
  a.mode = mode;
  a.configPath = configPath(a.scope);
  // An invalid name does not fail the plan here; the target and the canonical path just stay
  // empty.
  if (auto canonical = skillCanonicalPath(c.Name, a.scope); canonical.ok()) {
    a.target = *canonical;
    a.canonicalPath = *canonical;
  }
  if (auto install_root = skillInstallRoot(a.scope); install_root.ok())
    a.installRoot = *install_root;
  a.skills = {c.Name};
  a.skillCount = 1;
  a.layout = "canonical_dir";
  // A link is at least medium risk and becomes high when isLinkTargetSafe refuses its target. A
  // copied folder is medium because it brings more files than the manifest, and a single file is
  // low.
  if (mode == "link") {
    a.riskLevel = "medium";
    a.riskReasons = {"symlink to a foreign path"};
    if (!isLinkTargetSafe(c.SourcePath)) {
      a.riskLevel = "high";
      a.riskReasons.emplace_back(kUnsafeLinkReason);
    }
  } else if (c.IsDir) {
    a.riskLevel = "medium";
    a.riskReasons = {"copy of a directory"};
  } else {
    a.riskLevel = "low";
  }
  a.skill = c;
  return a;
}

// Nothing is copied when a root is registered, so source, target and install root are the same
// folder. One action covers all the names in it.
Action Installer::skillRootAction(const Request& r, const std::string& skill_root,
                                  const std::vector<std::string>& names) const {
  Action a;
  a.kind = "skill";
  a.action = "register_skill_root";
  a.riskLevel = "medium";
  a.riskReasons = {"adds a new skill root to the active config"};
  a.mode = "register";
  a.layout = "registered_root";
  a.source = skill_root;
  a.target = skill_root;
  a.installRoot = skill_root;
  a.scope = installScope(r, "skill", skill_root);
  a.configPath = configPath(a.scope);
  a.skills = names;
  a.skillCount = static_cast<int>(names.size());
  return a;
}

// The order settles ambiguous texts: URL, then existing path, then package name. A file "name.js"
// in the workspace therefore wins over an npm package of that name. The package test sees the text
// as the user gave it, not the resolved path.
Result<Installer::Plan> Installer::plan(const Context& ctx, const Request& r) const {
  if (isURL(r.source)) return planURL(ctx, r);
  const std::string path = resolvePath(r.source);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return planLocal(ctx, r, path);
  if ((r.kind == "auto" || r.kind == "mcp") && looksLikePackage(r.source)) {
    Action a = VUSK_TRY(packageMCPAction(ctx, r));
    return Plan{{std::move(a)}, {}};
  }
  return KindError(
      Kind::kSourceUnreadable,
      fmt::format("source {} is not a readable local path, URL, or supported package name",
                  Quote(r.source)));
}

Result<Installer::Plan> Installer::planURL(const Context& ctx, const Request& r) const {
  const std::string fetch_url = rawGitHubBlobURL(r.source, github);
  const bool markdown = looksLikeMarkdownURL(fetch_url);
  const bool mcp_json = looksLikeMCPJSONURL(fetch_url);
  // An explicit "mcp" on an address that names no known file is planned as an endpoint without any
  // download.
  if (r.kind == "mcp" && !markdown && !mcp_json) return Plan{{remoteMCPAction(r, fetch_url)}, {}};
  // A fetch address that differs from the source means a GitHub file page was rewritten, which is
  // worth downloading whatever its extension.
  if (markdown || mcp_json || fetch_url != r.source) {
    auto downloaded = planDownloadedURL(ctx, r, fetch_url);
    // With "auto" a failed or empty download is not final, and the guesses below still get their
    // turn. An explicit kind returns the download's own error, which says more than a later one
    // would.
    if (downloaded.ok() && !downloaded->first.empty()) return downloaded;
    if (r.kind != "auto") return downloaded;
  }
  // This returns a plain Plan, so an empty list is its only sign that nothing was found. An
  // explicit "mcp" does not get this far, as one of the branches above has returned.
  Plan repo = tryGitHubRepo(ctx, r);
  if (!repo.first.empty()) return repo;
  if (r.kind == "skill") {
    return KindError(Kind::kUnsupportedKind,
                     fmt::format("URL {} is not a direct markdown skill file or GitHub SKILL.md",
                                 Quote(r.source)));
  }
  if (!looksLikeRemoteMCPEndpoint(r.source)) {
    return KindError(
        Kind::kUnsupportedKind,
        fmt::format("URL {} is not a direct MCP endpoint or skill manifest; provide a "
                    "raw SKILL.md, .mcp.json, or use kind='mcp' for a remote MCP endpoint",
                    Quote(r.source)));
  }
  return Plan{{remoteMCPAction(r, r.source)}, {}};
}

// Downloads once and judges by content: "auto" tries MCP JSON first and then reads the same text
// as a skill. The parse error and warnings of the first try are dropped, since a markdown file is
// expected to fail there.
Result<Installer::Plan> Installer::planDownloadedURL(const Context& ctx, const Request& r,
                                                     const std::string& url) const {
  std::string text = VUSK_TRY(fetcher.FetchText(ctx, url));
  if (r.kind == "auto" || r.kind == "mcp") {
    std::vector<std::string> warnings;
    auto entries = parseMCPJSON(text, &warnings);
    if (entries.ok()) {
      Plan p;
      for (auto& e : *entries) p.first.push_back(mcpEntryAction(r, std::move(e), url));
      p.second = std::move(warnings);
      return p;
    }
  }
  if (r.kind == "auto" || r.kind == "skill") {
    std::string name(TrimSpace(r.name));
    // A name in the request wins; otherwise ".../skills/Review.Guide.md" gives "review.guide". It
    // is the fallback handed to the parser.
    if (name.empty()) name = nameFromURL(url);
    SkillCandidate c = VUSK_TRY(parseSkillContent(text, name, url, r.strict()));
    // The mode is "copy" whatever the request says, as a download has no local path to link or
    // register.
    return Plan{{skillAction(r, c, "copy")}, {}};
  }
  return KindError(
      Kind::kUnsupportedKind,
      fmt::format("downloaded URL did not contain a requested {} install source", r.kind));
}

// With "auto" both halves run, so a folder holding a .mcp.json and a SKILL.md yields actions of
// both kinds in one plan.
Result<Installer::Plan> Installer::planLocal(const Context&, const Request& r,
                                             const std::string& path) const {
  Plan p;
  const bool dir = IsDirectory(path);
  if (r.kind == "auto" || r.kind == "mcp") {
    // A folder is asked for the .mcp.json inside it, a file is taken as it is. A file of another
    // name is not read as JSON and gets kManifestMissing instead.
    const std::string candidate = dir ? path + "/.mcp.json" : path;
    std::vector<std::string> warnings;
    Result<std::vector<config::PluginEntry>> entries =
        fileutil::Base(candidate) == ".mcp.json"
            ? readMCPJSON(candidate, &warnings)
            : Result<std::vector<config::PluginEntry>>(
                  KindError(Kind::kManifestMissing, fmt::format("no .mcp.json at {}", candidate)));
    if (entries.ok()) {
      for (auto& e : *entries) p.first.push_back(mcpEntryAction(r, std::move(e), candidate));
      // Only a real .mcp.json candidate ends an explicit "mcp" request here. Another file goes on,
      // because it may still be an executable server.
      p.second.insert(p.second.end(), warnings.begin(), warnings.end());
    } else if (r.kind == "mcp" && fileutil::Base(candidate) == ".mcp.json") {
      return std::move(entries).error();
    }
    struct stat st;
    // Uses stat, so a link to an executable counts. The name test keeps a .mcp.json that happens
    // to have an execute bit from being planned as a program as well.
    if (!dir && ::stat(path.c_str(), &st) == 0 && isExecutable(st.st_mode) &&
        fileutil::Base(path) != ".mcp.json") {
      p.first.push_back(localExecutableMCPAction(r, path));
    }
  }
  if (r.kind == "auto" || r.kind == "skill") {
    auto skills = localSkillActions(r, path);
    if (skills.ok()) {
      for (auto& a : *skills) p.first.push_back(std::move(a));
    } else if (r.kind == "skill") {
      return std::move(skills).error();
    } else {
      // With "auto" a missing skill is only a warning, as the MCP half may have found something.
      // If it did not, the error below replaces the warning.
      p.second.push_back(skills.error().Text());
    }
  }
  if (p.first.empty()) {
    return KindError(Kind::kManifestMissing,
                     fmt::format("no installable MCP server or skill found at {}", path));
  }
  SortByKindAndName(p.first);
  return p;
}

// A folder with its own SKILL.md is one skill, another folder is scanned for several, and a file
// must be markdown. "auto" differs between them: a single skill is copied, while scanned ones have
// their roots registered.
Result<std::vector<Action>> Installer::localSkillActions(const Request& r,
                                                         const std::string& path) const {
  const bool strict = r.strict();
  const std::string override_name(TrimSpace(r.name));
  // The name from the request is applied only here, to a single skill; for a scanned folder it
  // would give every skill the same name.
  auto one = [&](SkillCandidate c, const std::string& register_root) -> std::vector<Action> {
    if (!override_name.empty()) c.Name = override_name;
    if (r.mode == "register") return {skillRootAction(r, register_root, {c.Name})};
    return {skillAction(r, c, r.mode == "link" ? "link" : "copy")};
  };
  if (IsDirectory(path)) {
    const std::string skill_md = path + "/SKILL.md";
    if (IsRegularFile(skill_md)) {
      SkillCandidate c = VUSK_TRY(readSkillFile(skill_md, fileutil::Base(path), strict));
      AsFolderSkill(c, path);
      // Copied out first, because c is moved in the call below and its RootPath could be gone by
      // then.
      const std::string parent = c.RootPath;
      return one(std::move(c), parent);
    }
    std::vector<SkillCandidate> found = VUSK_TRY(scanSkillRoot(path, strict));
    if (found.empty()) {
      return KindError(Kind::kManifestMissing,
                       fmt::format("no SKILL.md or <name>.md skills found under {}", path));
    }
    std::vector<Action> out;
    if (r.mode == "copy" || r.mode == "link") {
      for (const SkillCandidate& c : found) out.push_back(skillAction(r, c, r.mode));
      return out;
    }
    // Groups the skills by folder, so each root is registered once. Skills "b" and "a" under "/s"
    // give one action with the names a, b. The map and the sort make the result independent of the
    // scan order.
    std::map<std::string, std::vector<std::string>> by_root;
    for (const SkillCandidate& c : found) {
      by_root[c.RootPath.empty() ? path : c.RootPath].push_back(c.Name);
    }
    for (auto& [skill_root, names] : by_root) {
      std::sort(names.begin(), names.end());
      out.push_back(skillRootAction(r, skill_root, names));
    }
    return out;
  }
  if (!EqualFold(PathExtension(path), ".md")) {
    return KindError(Kind::kUnsupportedKind, fmt::format("not a markdown skill file: {}", path));
  }
  const std::string base = fileutil::Base(path);
  const bool is_skill_md = EqualFold(base, "SKILL.md");
  // "/s/review/SKILL.md" falls back to the folder name "review", and "notes.md" to 8 - 3 = 5
  // characters, "notes". The extension test above ensures that there are three characters to
  // remove.
  const std::string fallback =
      is_skill_md ? fileutil::Base(fileutil::Dir(path)) : base.substr(0, base.size() - 3);
  SkillCandidate c = VUSK_TRY(readSkillFile(path, fallback, strict));
  if (is_skill_md) {
    // Naming the SKILL.md has the same effect as naming its folder: the other files in it belong
    // to the skill too.
    AsFolderSkill(c, fileutil::Dir(path));
  } else {
    c.RootPath = fileutil::Dir(path);
  }
  // For "/s/review/SKILL.md" this is "/s", for "/s/notes.md" it is also "/s". It is taken before c
  // is moved.
  std::string register_root = c.RootPath.empty() ? fileutil::Dir(path) : c.RootPath;
  return one(std::move(c), register_root);
}

}  // namespace vusk::installsource

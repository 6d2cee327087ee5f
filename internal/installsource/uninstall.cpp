// Removal by name: the installed skill (or the registered root that holds it) and the tool
// server of that name, looked up scope by scope.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/config/expand.h"
#include "internal/config/mcp_command.h"
#include "internal/config/save.h"
#include "internal/installsource/installer.h"
#include "internal/installsource/skill_files.h"
#include "internal/skill/skill.h"

namespace vusk::installsource {
namespace {

// Adds the separator only once the output holds text, so leading empty parts vanish: "" and "a"
// joined with "/" give "a", not "/a".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// Finds what carries this name in one scope: at most one skill action, then at most one server
// action, so a skill and a server of the same name are both returned. Nothing is removed here.
// When the configuration cannot be loaded, the skill folder is still searched.
std::vector<Action> Installer::uninstallActionsForScope(const std::string& name,
                                                        const std::string& scope) const {
  std::vector<Action> out;
  const std::string path = configPath(scope);
  auto cfg = config::LoadForEditWithoutCredentials(path);
  // The name becomes part of a path below, so it must be a valid skill name first. A name that
  // fails this can still match a server.
  if (skill::IsValidName(name)) {
    std::string folder;
    if (scope == "global" && !vuskHome.empty()) folder = vuskHome + "/skills";
    if (scope == "project") folder = root + "/.vusk/skills";
    std::string found;
    if (!folder.empty()) {
      // The single-file form wins when both forms exist. A lookup error counts as missing, and for
      // the folder form the target is the whole folder, not just its SKILL.md.
      if (Exists(folder + "/" + name + ".md").value_or(false)) {
        found = folder + "/" + name + ".md";
      } else if (Exists(folder + "/" + name + "/SKILL.md").value_or(false)) {
        found = folder + "/" + name;
      }
    }
    if (!found.empty()) {
      Action a;
      a.kind = "skill";
      a.action = "remove_skill";
      a.riskLevel = "low";
      a.name = name;
      a.target = found;
      a.configPath = path;
      a.scope = scope;
      out.push_back(std::move(a));
    } else if (cfg.ok()) {
      // Registered roots are tried only when the scope's own folder has no such skill. The first
      // root holding the name is taken, and roots that cannot be scanned are skipped. The scan is
      // not strict, so a skill without a description is found too.
      for (const std::string& entry : cfg->Skills.Paths) {
        auto skills = scanSkillRoot(resolvePath(config::ExpandVars(entry)), false);
        if (!skills.ok()) continue;
        std::vector<std::string> names;
        for (const SkillCandidate& c : *skills) names.push_back(c.Name);
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        std::sort(names.begin(), names.end());
        Action a;
        a.kind = "skill";
        a.action = "remove_skill_root";
        a.riskLevel = "medium";
        a.riskReasons = {
            "removes a registered skill root from [skills].paths and may hide every skill in that "
            "folder"};
        a.name = name;
        // The target is the entry as written in the configuration, not the expanded path that was
        // scanned.
        a.target = entry;
        a.configPath = path;
        a.scope = scope;
        // All skills of the root are listed because they go together: removing "b" from a root
        // with "a", "b" and "c" reports three.
        a.skills = names;
        a.skillCount = static_cast<int>(names.size());
        out.push_back(std::move(a));
        break;
      }
    }
  }
  if (cfg.ok()) {
    for (const config::PluginEntry& p : cfg->Plugins) {
      if (p.Name != name) continue;
      Action a;
      a.kind = "mcp";
      a.action = "remove_mcp_server";
      a.riskLevel = "medium";
      a.riskReasons = {"disconnects a running server and drops its tools from the active session"};
      a.name = p.Name;
      a.target = p.URL;
      a.configPath = path;
      a.scope = scope;
      std::string t = config::pluginEntryTransport(p);
      a.transport = t == "sse" || t == "http" ? t : "stdio";
      out.push_back(std::move(a));
      break;
    }
  }
  return out;
}

// Searches the scopes in order and stops at the first with a match. A name present in both project
// and global is thus removed from the project first, and a second call is needed for the global
// one.
std::string Installer::executeUninstall(const Request& r) const {
  std::vector<std::string> scopes;
  if (r.scopeExplicit && !r.scope.empty()) {
    scopes = {r.scope};
  } else if (!TrimSpace(root).empty()) {
    scopes = {"project", "global"};
  } else {
    scopes = {"global"};
  }
  const std::string name(TrimSpace(r.name));
  std::vector<Action> actions;
  for (const std::string& scope : scopes) {
    actions = uninstallActionsForScope(name, scope);
    if (!actions.empty()) break;
  }
  Response res;
  res.op = r.op;
  res.source = r.source;
  res.name = r.name;
  if (actions.empty()) {
    res.status = "blocked";
    res.scope = Join(scopes, "/");
    res.next = "No installed skill or MCP server matched that name in the chosen scope.";
    return ResponseJSON(res);
  }
  int done = 0, failed = 0;
  for (Action& a : actions) {
    // Runs under the background context, so the removal is not bound to the context of the tool
    // call.
    Status s = apply(Context::Background(), r, a);
    if (s.ok()) {
      a.status = "done";
      ++done;
    } else {
      a.status = "failed";
      a.error = s.error().Text();
      a.next = "Inspect the error, then retry op=uninstall.";
      ++failed;
    }
  }
  res.ok = failed == 0;
  res.status = OutcomeStatus(done, failed);
  res.applied = true;
  res.kind = summarizeKind(actions);
  res.scope = commonActionScope(actions);
  res.actions = PublicActions(actions);
  res.next = "Removed.";
  return ResponseJSON(res);
}

}  // namespace vusk::installsource

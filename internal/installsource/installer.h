// The install_source tool: installs or removes skills and tool servers from a file, folder,
// `.mcp.json`, web address, GitHub repository or package name.
//
// Installing takes two calls. A plan call (apply false) turns the source into a deterministic
// list of actions with risk levels and a plan identifier; nothing is written. The apply call
// must carry that identifier: it plans again, refuses when the plan changed (the identifier also
// covers each skill text and each full tool-server entry), asks the host's approval, and asks
// the user to confirm the exact command of every tool server that runs one (in every approval
// mode; with nobody to ask the install is denied). Removal works by name and needs no plan.
//
// Skills are written through staging folders (a failure leaves nothing), tool servers are
// connected first and written only when the connection worked, and every configuration change
// goes through the configuration's checked edit path, which never saves over a file it could
// not read.
//
//   auto tool = installsource::NewTool({.ProjectRoot = root, .ConnectMCP = connect});
//   registry.Add(tool);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/installsource/fetch.h"
#include "internal/installsource/model.h"
#include "internal/installsource/names.h"
#include "internal/netclient/proxy_settings.h"
#include "internal/permission/gate.h"
#include "internal/tool/builtin/ssrf_guard.h"
#include "internal/tool/tool.h"

namespace vusk::installsource {

struct MCPConnectResult {
  int ToolCount = 0;
  std::function<void()> Disconnect;  // removes the connection and its tools; may be empty
};
// Connects one tool-server entry into the live session; a non-empty `connect_address` (an IP
// literal) is dialled in place of resolving an HTTP server's host again.
using MCPConnector = std::function<Result<MCPConnectResult>(const config::PluginEntry& entry,
                                                            const std::string& connect_address)>;
// Disconnects a running server by name; true when one was running.
using OnDisconnectFunc = std::function<bool(const std::string& name)>;
// The host's approval over the planned (public) actions; an error refuses the apply.
using ApprovalFunc = std::function<Status(const std::vector<Action>& actions)>;
// The published version of an npm package ("1.2.3").
using PackageVersionFunc =
    std::function<Result<std::string>(const Context& ctx, const std::string& package)>;

inline constexpr std::string_view kUnsafeLinkReason =
    "link target is an absolute path outside the project or home root";

// The pseudo-tool under which the user confirms the command of a tool server.
inline constexpr std::string_view kConfirmTool = "install_mcp_server";

struct Options {
  std::string ProjectRoot;  // empty: the process's working folder
  std::string HomeDir;      // empty: the user's home folder
  netclient::ProxySpec Proxy;
  // The address guard's resolver and exemptions; empty: the system resolver, no exemptions.
  builtin::FetchGuard Guard;
  GitHubOrigins GitHub;
  MCPConnector ConnectMCP;
  OnDisconnectFunc OnDisconnect;
  ApprovalFunc Approval;
  // Confirms the exact command line of every tool server that runs a command.
  std::shared_ptr<permission::Approver> CommandApprover;
  // Empty: `npm view <package> version` with a time-out.
  PackageVersionFunc PackageVersion;
};

tool::ToolPtr NewTool(Options options);

// `npm view <package> version`, bounded in time and output.
Result<std::string> NpmPackageVersion(const Context& ctx, const std::string& package);

// What one tool object knows: fixed at creation, shared by concurrent calls without a lock.
struct Installer {
  explicit Installer(Options options);

  std::string root;      // absolute workspace root, or empty
  std::string home;      // the user's home folder, or empty
  std::string vuskHome;  // the product home whose skills folder holds global skills, or empty
  Fetcher fetcher;
  GitHubOrigins github;
  MCPConnector connectMCP;
  OnDisconnectFunc onDisconnect;
  ApprovalFunc approval;
  std::shared_ptr<permission::Approver> confirm;
  PackageVersionFunc packageVersion;

  // The JSON result text, or the call's error.
  Result<std::string> Execute(const Context& ctx, Request request) const;

  // ---- planning (plan.cpp, plan_github.cpp, mcp_actions.cpp) ----
  using Plan = std::pair<std::vector<Action>, std::vector<std::string>>;
  Result<Plan> plan(const Context& ctx, const Request& r) const;
  Result<Plan> planURL(const Context& ctx, const Request& r) const;
  Result<Plan> planDownloadedURL(const Context& ctx, const Request& r,
                                 const std::string& url) const;
  Plan tryGitHubRepo(const Context& ctx, const Request& r) const;
  Result<Plan> planLocal(const Context& ctx, const Request& r, const std::string& path) const;
  Result<std::vector<Action>> localSkillActions(const Request& r, const std::string& path) const;
  Action skillAction(const Request& r, const SkillCandidate& c, const std::string& mode) const;
  Action skillRootAction(const Request& r, const std::string& root,
                         const std::vector<std::string>& names) const;
  Action mcpEntryAction(const Request& r, config::PluginEntry entry,
                        const std::string& source) const;
  Action remoteMCPAction(const Request& r, const std::string& url) const;
  Action localExecutableMCPAction(const Request& r, const std::string& path) const;
  Result<Action> packageMCPAction(const Context& ctx, const Request& r) const;

  // ---- applying (apply_skill.cpp, apply_mcp.cpp) ----
  Status apply(const Context& ctx, const Request& r, Action& a) const;
  Status applyCopySkill(Action& a) const;
  Status applyLinkSkill(Action& a) const;
  Status applySkillRoot(Action& a) const;
  Status applyInstallMCP(const Request& r, Action& a) const;
  Status applyRemoveSkill(Action& a) const;
  Status applyRemoveSkillRoot(Action& a) const;
  Status applyRemoveMCP(Action& a) const;
  Status verifySkill(const std::string& scope, const std::string& name, Action& a) const;
  Status finishSkillInstall(Action& a, const std::string& target, const std::string& canonical,
                            const std::string& folder) const;

  // ---- uninstall lookup (uninstall.cpp) ----
  std::string executeUninstall(const Request& r) const;
  std::vector<Action> uninstallActionsForScope(const std::string& name,
                                               const std::string& scope) const;

  // ---- places ----
  std::string configPath(const std::string& scope) const;
  std::string installScope(const Request& r, const std::string& kind,
                           const std::string& source) const;
  bool isProjectMCPJSONSource(const std::string& source) const;
  std::string resolvePath(const std::string& path) const;
  Result<std::string> skillInstallRoot(const std::string& scope) const;
  Result<std::string> skillCanonicalPath(const std::string& name, const std::string& scope) const;
  std::vector<std::string> skillConflictTargets(const std::string& name,
                                                const std::string& scope) const;
  bool isLinkTargetSafe(const std::string& source) const;
};

}  // namespace vusk::installsource

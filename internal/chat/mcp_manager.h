// The chat screen's tool-server manager (/mcp): a snapshot of every server of the session
// (connected, failed, connecting, or only configured), pages for one server's fields and
// actions, its tools, its failure text and two confirmations (removal, clearing of stored
// authentication). The state and its keys are plain values here, so they can be tested without a
// screen; the actions that touch the session or the configuration run on the chat screen
// (mcp_manager_actions.cpp) and the drawing is mcp_manager_view.cpp.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/plugin/client.h"
#include "internal/plugin/host.h"

namespace vusk::chat {

class chatTUI;

enum mcpStage { mcpStageList = 0, mcpStageDetail, mcpStageTools, mcpStageLogs, mcpStageConfirmRemove, mcpStageConfirmClearAuth };

inline constexpr int mcpListMaxRows = 10;
inline constexpr int mcpToolMaxRows = 14;

struct mcpServerView {
  std::string Name, Transport, Status;  // Status: connected, failed, initializing, deferred, disabled
  bool Configured = false;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  std::vector<std::string> EnvKeys;  // names only: values are never copied
  int Tools = 0, Prompts = 0, Resources = 0;
  std::string Error;
  std::vector<plugin::ToolInfo> ToolList;
  std::string AuthStatus, AuthURL;
  bool authConfigured = false;
};

struct mcpSnapshot {
  std::vector<mcpServerView> servers;
  std::string configPath;
  std::string err;
};

struct mcpManager {
  mcpStage stage = mcpStageList;
  mcpSnapshot snapshot;
  int sel = 0;
  std::string name;
  int action = 0;
  int confirm = 0;

  void clamp();
  bool selectName(const std::string& n);
  const mcpServerView* selectedServer() const;
  std::string render(int width) const;
  std::string footerHint() const;
};

struct mcpActionItem {
  std::string kind, label;
};
std::vector<mcpActionItem> mcpActionsFor(const mcpServerView& s, const std::string& configPath);

// What a key asks of the chat screen after the manager's own state has moved.
struct mcpKeyOutcome {
  bool close = false;
  bool rebuild = false;      // "r" on the list: a new snapshot
  std::string apply;         // an action kind of the detail page to run
  bool remove = false;       // confirmed removal
  bool clearAuth = false;    // confirmed clearing of authentication
};
mcpKeyOutcome mcpManagerKey(mcpManager& m, const std::string& key);
// The page an action kind that needs no session opens ("view-tools", "logs", "remove",
// "clear-auth"); false for the others.
bool mcpOpenPageFor(mcpManager& m, const std::string& kind);

// The snapshot of the host's servers (may be null) and the configuration's entries.
mcpSnapshot buildMCPSnapshot(const std::shared_ptr<plugin::Host>& host, const std::set<std::string>& disabled);
mcpServerView withMCPPluginConfig(mcpServerView v, const config::PluginEntry& entry);
std::string mcpConfigLocation();
std::string titleText(const std::string& text);
std::string fallbackText(const std::string& text, const std::string& fallback);

// Diagnosis helpers shared by the actions and the drawing.
std::string mcpAuthStatus(const mcpServerView& s);
std::string mcpAuthURL(const mcpServerView& s);
bool mcpCanClearAuth(const mcpServerView& s);

// How the editor of "Edit config" runs: a program with its arguments; `editor` names it for the
// notice, `systemDefault` when the system opener stands in for an editor.
struct mcpEditConfigLaunch {
  std::string program;
  std::vector<std::string> args;
  std::string editor;
  bool systemDefault = false;
};
Result<mcpEditConfigLaunch> mcpEditConfigLaunchCommand(const std::string& path,
                                                       const std::function<std::string(const std::string&)>& lookPath = {});
Result<mcpEditConfigLaunch> mcpOpenCommand(const std::string& target);
std::string shellQuote(const std::string& text);
std::string mcpEditorDisplayName(const std::string& commandLine);

// The plain-text listing of /mcp list.
std::string renderMCPStatus(int width, const std::vector<plugin::ServerStatus>& servers,
                            const std::vector<plugin::Prompt>& prompts, const std::vector<plugin::Resource>& resources,
                            const std::vector<plugin::Failure>& failures);
std::string countText(int n, const std::string& noun);

// The chat screen's /mcp command (every sub-command) and the MCP overlays it opens.
void runMCPSubcommand(chatTUI& m, const std::string& line);
void openMCPManager(chatTUI& m, const std::string& name);
void openMCPImportPicker(chatTUI& m);

}  // namespace vusk::chat

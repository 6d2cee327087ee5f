// The agent side of the Agent Client Protocol: the service an editor talks to over standard
// input and output to create, load, resume, prompt, reconfigure, list, close and delete
// conversation sessions. Each live session owns one session controller, built by the caller's
// factory; its events reach the editor through the session's update sink.
//
//   MyFactory factory;   // builds controllers, describes model and effort choices
//   Status end = acp::Serve(ctx, STDIN_FILENO, STDOUT_FILENO, factory, {"vusk", version});
//
// Serve returns when the editor closes the input (no error), the connection fails, or `ctx` is
// cancelled; running prompts then end "cancelled" and every live session is closed. Files stay
// on disk; only session/delete removes them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/acp/conn.h"
#include "internal/acp/update_sink.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/control/controller.h"
#include "internal/plugin/client.h"

namespace vusk::acp {

struct AgentInfo {
  std::string Name;
  std::string Version;
};

struct ModelInfo {
  std::string ModelID;
  std::string Name;
  std::string Description;
};

struct SessionModelState {
  std::vector<ModelInfo> AvailableModels;
  std::string CurrentModelID;
};

struct ConfigSelectOption {
  std::string Value;
  std::string Name;
  std::string Description;
};

struct SessionConfigOption {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Category;  // "model", "thought_level" or empty
  std::string Type = "select";
  std::string CurrentValue;
  std::vector<ConfigSelectOption> Options;
};

// What a session runs with and what the editor may switch to.
struct SessionConfigState {
  std::string Model;  // empty: the factory offers no model switching
  std::optional<std::string> EffortOverride;  // "" means "auto"; none: the configured effort
  std::optional<SessionModelState> Models;
  std::vector<SessionConfigOption> ConfigOptions;
};

struct SessionConfigStateParams {
  std::string Cwd;
  std::string Model;  // empty: the default
  std::optional<std::string> EffortOverride;
};

struct SessionParams {
  std::string Cwd;  // absolute
  std::vector<plugin::Spec> MCPServers;
  std::shared_ptr<UpdateSink> Sink;
  std::string Model;  // empty: the factory's default
  std::optional<std::string> EffortOverride;
};

class Factory {
 public:
  virtual ~Factory() = default;
  // A ready controller for a session whose events go to `params.Sink`.
  virtual Result<std::shared_ptr<control::Controller>> NewSession(const Context& ctx,
                                                                  const SessionParams& params) = 0;
  // The model and effort choices for a directory; the default offers none.
  virtual Result<SessionConfigState> ConfigState(const Context& ctx, const SessionConfigStateParams& params);
  // The directory that holds session files; "" when the factory does not name one.
  virtual std::string SessionDir() const { return ""; }
};

Status Serve(const Context& ctx, int in_fd, int out_fd, Factory& factory, AgentInfo info,
             ConnOptions options = {});

// Finishes the deletions that a cleanup-pending marker in `dir` says were interrupted.
Status ReconcileCleanupPending(const std::string& dir);

// Wire forms of the configuration records.
json::Value EncodeModels(const SessionModelState& models);
json::Value EncodeConfigOptions(const std::vector<SessionConfigOption>& options);

}  // namespace vusk::acp

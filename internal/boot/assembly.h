// Building one ready session controller for a workspace from its configuration: the model
// client, the system prompt, the built-in tools, the tool servers and language servers, the
// permission gate, the job manager, the extensions (skills, commands, subagents, install_source;
// assembly_extensions.h) and the agent, optionally behind a planner, wired into a controller.
// Every front end obtains its controllers from Build.
//
//   auto c = VUSK_TRY(boot::Build(ctx, {.Model = "ds", .RequireKey = true, .Sink = sink}));
//   Status st = c->Run(ctx, "列出本目录的文件");
//   c->Close();
//
// A failed build returns only the error and leaves no job manager, tool server, language server
// or other child process behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/control/controller.h"
#include "internal/event/event.h"
#include "internal/outputstyle/outputstyle.h"
#include "internal/plugin/client.h"
#include "internal/plugin/host.h"

namespace vusk::boot {

inline constexpr std::string_view kUnknownModelText = "unknown model";
// The code of that error, so callers can tell it from other failures (error.Has).
inline constexpr std::string_view kErrUnknownModel = "boot.unknown_model";

struct Options {
  std::string Model;        // empty: default_model
  int64_t MaxSteps = 0;     // below 1: agent.max_steps
  bool RequireKey = false;  // a missing key fails the build instead of a notice
  event::SinkPtr Sink;      // empty: events are dropped
  std::optional<std::string> EffortOverride;
  // Start-up warnings and the tool servers' standard error (written while the controller
  // lives, so it must outlive it); empty: warnings to the process's standard error, and each
  // server keeps its own.
  std::ostream* Stderr = nullptr;
  std::string WorkspaceRoot;       // empty: the enclosing git root, else the working directory
  std::string TokenMode;           // "economy" aliases keep the tool list lean
  std::string SessionDir;          // empty: the configuration's session folder
  // Past conversations are searched in SessionDir only (one account's conversations); also set
  // by config::kSessionsOwnFolderOnlyEnv.
  bool SessionsOwnFolderOnly = false;
  // Places that are not this conversation's (another account's folders, the program's own): no
  // tool reads, lists, searches or changes anything in them, whatever a rule or an approval says,
  // and the sandbox hides them from commands; the conversation's own folders beneath are not
  // hidden. Joined with those config::kHiddenPlacesEnv names; past conversations are then
  // searched in SessionDir only.
  std::vector<std::string> HiddenPlaces;
  // The folder of the user-scope instructions and saved memories (a desktop account's own);
  // empty: config::kAccountMemoryDirEnv, else the support folder, the login's.
  std::string MemoryUserDir;
  // The settings file naming the knowledge base (a desktop account's own); empty:
  // config::kKnowledgeBaseEnv, else the login's.
  std::string KnowledgeBaseSettings;
  std::chrono::milliseconds ApprovalTimeout{0};
  std::string SystemPromptOverride;  // replaces the configured prompt when not empty
  std::string HostContextPrompt;     // appended to the base prompt when not blank
  // The approval mode of a controller nobody is asked in ("yolo" for a run the user told to go
  // ahead); it lets through what the configured mode would ask, never what it denies. Explicit
  // ask and deny rules stay binding.
  std::string ToolApprovalMode;
  std::vector<plugin::Spec> ExtraPlugins;     // the caller's tool servers, started eagerly
  std::vector<std::string> DisabledPlugins;   // tool-server names left out (trimmed)
  std::shared_ptr<plugin::Host> SharedHost;   // the caller's host, never closed by the controller
  // Reconciles session deletions left pending in the session folder; empty: the controller
  // package's own.
  std::function<Status(const std::string& session_dir)> CleanupPendingReconciler;
  // How long one tool server may take to start before the build goes on; zero: 5 s.
  std::chrono::milliseconds ServerStartBudget{0};
  // A redacted case's conversation: its shell commands run in the sandbox whatever its setting,
  // with the network cut off.
  bool ShellOffline = false;
  // Folders its shell commands may not even read, beside the configured ones (the folders of
  // the other redacted cases, which its file tools read only redacted).
  std::vector<std::string> ShellHiddenFolders;
  // Its stdio tool servers start in config::ToolServerFolder() (also set by
  // config::kNeutralToolServersEnv); once set, for every later build of the process too.
  bool NeutralToolServers = false;
};

Result<std::shared_ptr<control::Controller>> Build(const Context& ctx, Options options);

// The permission rules and mode saved for the workspace at `root`, as a build reads them: what a
// running session narrows itself to when the settings change under it.
Result<permission::Policy> SavedPermissions(std::string_view root);

// The paragraphs every system prompt ends with.
inline constexpr std::string_view kUserChoicesParagraph =
    "User-owned choices: when a real decision belongs to the user — scope, approach, library, "
    "risk, manual validation, or any ambiguous or consequential path — and there is no obvious "
    "safe default, call the ask tool with 2-4 concrete options so the UI shows a choice. Do not "
    "ask in prose, infer a choice from silence, or continue by choosing for the user; do not "
    "choose for the user. Tool-approval bypass modes do not answer ask questions or approve "
    "plans. If no interactive user is available, the ask tool returns a model-assumption "
    "fallback; state that assumption and choose the safest reversible path.";
inline constexpr std::string_view kReplyLanguageParagraph =
    "Reply in the same language the user is using in their most recent message: if they write in "
    "Chinese answer in Chinese, in English answer in English, and switch whenever they switch. "
    "Let this also guide the language you think in. Always keep code, identifiers, file paths, "
    "shell commands, and technical terms in their original form — never translate them.";
inline constexpr std::string_view kTokenEconomyParagraph =
    "Token economy mode is on. Keep the default tool surface lean. Optional sources are hidden "
    "behind connect_tool_source; enable skills, MCP servers, LSP, web_fetch, install_source, or "
    "task only when the current request actually needs them.";

// The base prompt (override or configured, then the host context) followed by the fixed
// paragraphs, one blank line between pieces.
// An output style shapes the base first (after it, or in its place).
std::string ComposeSystemPrompt(const std::string& configured, const Options& o, bool economy,
                                const outputstyle::OutputStyle* style = nullptr);

// Keep rules of compaction from agent.keep: an absent list keeps errors; a present one the union
// of its known entries (none for an empty list).
int KeepPolicyFromConfig(const std::optional<std::vector<std::string>>& keep);

}  // namespace vusk::boot

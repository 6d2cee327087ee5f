// Which hooks a session runs: the "hooks" tables of the global settings file (the hook home's
// settings.json, or the legacy ~/.vusk one when the home moved and has none) and, for a
// trusted project, of <root>/.vusk/settings.json. Project hooks come first, then global ones;
// inside a file, events in the order of kEvents and entries in file order.
//
//   auto hooks = hook::Load({.ProjectRoot = root, .Trusted = hook::IsTrusted(root)});
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::hook {

inline constexpr std::string_view kPreToolUse = "PreToolUse";
inline constexpr std::string_view kPostToolUse = "PostToolUse";
inline constexpr std::string_view kPermissionRequest = "PermissionRequest";
inline constexpr std::string_view kUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kPostLLMCall = "PostLLMCall";
inline constexpr std::string_view kSessionStart = "SessionStart";
inline constexpr std::string_view kSessionEnd = "SessionEnd";
inline constexpr std::string_view kSubagentStop = "SubagentStop";
inline constexpr std::string_view kNotification = "Notification";
inline constexpr std::string_view kPreCompact = "PreCompact";

// Every event, in the order a settings file's hooks are loaded.
inline constexpr std::array<std::string_view, 11> kEvents = {
    kPreToolUse, kPostToolUse, kPermissionRequest, kUserPromptSubmit, kStop,   kPostLLMCall,
    kSessionStart, kSessionEnd, kSubagentStop, kNotification, kPreCompact};

// Settings files are edited by hand and hold a few hooks; anything bigger is not one.
inline constexpr size_t kMaxSettingsBytes = 4 << 20;

inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeGlobal = "global";

// One entry of a settings file's "hooks" table.
struct HookConfig {
  std::string match;        // tool events: RE2 over the whole tool name; "" or "*": every tool
  std::string command;      // run by sh -c
  std::string description;  // shown nowhere while running
  int64_t timeout = 0;      // milliseconds; 0 or less: the event's default
  std::string cwd;          // "": the session's folder
};

struct ResolvedHook {
  HookConfig config;
  std::string event;
  std::string scope;   // kScopeProject or kScopeGlobal
  std::string source;  // the settings file that declared it

  // The configured time-out when above zero, else 5 s for the events that can stop something
  // or wait on the user, 30 s for the rest.
  std::chrono::milliseconds Timeout() const;
};

struct LoadOptions {
  std::string ProjectRoot;
  std::string HomeDir;   // replaces the user's home when finding the hook home; "" normally
  bool Trusted = false;  // whether the project's own hooks may load
};

std::vector<ResolvedHook> Load(const LoadOptions& options);

// Whether the project settings file declares at least one hook that Load would take; read
// whether or not the project is trusted, so the user can be told its hooks wait for trust.
bool ProjectDefinesHooks(std::string_view project_root);

// The hook home joined with "settings.json"; empty without a hook home.
std::string GlobalSettingsPath(std::string_view home_override = {});
// <root>/.vusk/settings.json.
std::string ProjectSettingsPath(std::string_view project_root);

// One event's entries, in file order.
using EventHooks = std::pair<std::string, std::vector<HookConfig>>;
struct WriteSettingsOptions {
  // Non-empty: the existing file is read only beneath this root (a project's folder).
  std::string beneath;
  // For tests: runs once the new text is flushed, before it replaces the file.
  std::function<Status()> beforeReplace;
};
// Sets the file's "hooks" member to `hooks` (events without entries left out), keeping every
// other member and the file's mode (0644 for a new file), under the file's lock. The new text
// (members in name order, two-space indent, a final newline) goes to a flushed temporary file
// renamed over the old one, so a crash leaves the old file whole. A file that is not a JSON
// object is never written over: its decoding error is returned.
Status WriteSettingsHooks(const std::string& path, const std::vector<EventHooks>& hooks,
                          const WriteSettingsOptions& options = {});

}  // namespace vusk::hook

// Places of every per-user file: the product home (~/.vusk, moved by BRIMLOW_HOME), the user
// configuration file and its older places, the support directory (sessions, archive and the
// credentials file, moved by BRIMLOW_STATE_HOME), the cache directory (BRIMLOW_CACHE_HOME), the
// per-workspace session directory, the custom-command directories and a workspace's own
// configuration file.
//
// Invariant: every function is a fresh computation over the environment, the home directory and
// (for a few) existence checks. Nothing is created, cached or reported as an error: a place that
// cannot be determined is the empty string, which callers treat as "not available".
//
// On Linux the platform configuration directory is $XDG_CONFIG_HOME (else ~/.config) and the
// platform cache directory $XDG_CACHE_HOME (else ~/.cache).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::config {

// Convention directories that a home or a workspace may hold, highest precedence first.
inline constexpr std::array<std::string_view, 4> ConventionDirs = {".vusk", ".agents", ".agent",
                                                                   ".claude"};

// An error naming the first of HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME,
// XDG_DATA_HOME, BRIMLOW_HOME, BRIMLOW_STATE_HOME and BRIMLOW_CACHE_HOME that is set to a
// relative path; the places above treat such a value as unset, never as a folder inside the
// current one. Front ends report it at start.
Status CheckUserPlaces();

std::string VUSKHomeDir();
std::string UserConfigPath();
// Where skill toggles are written and read: the user file alone, so a project's vusk.toml
// does not decide which skills this user sees.
std::string SkillTogglesPath();
std::string LegacyUserConfigPath();
std::string MemoryUserDir();
std::string CacheDir();
std::string UserCredentialsPath();
std::string ArchiveDir();
std::string SessionDir();
// The variable a program that starts vusk for one account's conversations sets to "1": past
// conversations are then searched in the conversation's own session folder only.
inline constexpr const char* kSessionsOwnFolderOnlyEnv = "VUSK_SESSIONS_OWN_FOLDER_ONLY";
bool SessionsOwnFolderOnly();
// What a program that starts vusk for one desktop account's conversations tells it, a variable
// each (boot::Options has the same for a controller built in that program): the places that are
// not the conversation's (absolute folders, one a line: other accounts' folders, the program's
// own), the account's own folder of user-scope instructions and saved memories, and the
// settings file that names its knowledge base.
inline constexpr const char* kHiddenPlacesEnv = "VUSK_HIDDEN_PLACES";
inline constexpr const char* kAccountMemoryDirEnv = "VUSK_ACCOUNT_MEMORY_DIR";
inline constexpr const char* kKnowledgeBaseEnv = "VUSK_KNOWLEDGE_BASE_SETTINGS";
// The absolute, cleaned lines of kHiddenPlacesEnv; others are left out.
std::vector<std::string> HiddenPlacesFromEnv();
// The places joined as kHiddenPlacesEnv holds them; a place that is not absolute or holds a line
// break is left out.
std::string HiddenPlacesEnvValue(const std::vector<std::string>& places);
// The variable a program that starts vusk for a redacted case's conversation sets to "1": its
// stdio tool servers start in ToolServerFolder(), never in the case folder, whose name names the
// parties.
inline constexpr const char* kNeutralToolServersEnv = "VUSK_NEUTRAL_TOOL_SERVERS";
// A private, empty folder of the cache that names nothing.
std::string ToolServerFolder();
std::string ProjectSessionDir(std::string_view workspace_root);
// Every "/", "\" and ":" of an absolute path replaced by "-". A result longer than a folder
// name may be (255 bytes) is cut to its first 238 bytes or fewer (whole characters) followed by
// "-" and 16 hex digits of a hash of the path.
std::string WorkspaceSlug(std::string_view absolute_path);
std::vector<std::string> LegacyUserConfigPaths();
// Lowest precedence first; the command loader lets later directories win.
std::vector<std::string> CommandDirsForRoot(std::string_view root);
// The workspace's vusk.toml when it exists, else the existing user file to read, else empty.
std::string SourcePathForRoot(std::string_view root);
std::string SourcePath();

// Package-internal helpers shared by loading, credentials and migration.
std::string vuskHomeDir();
std::string userConfigDir();
std::string userConfigPath();
std::string userSupportDir();
std::string userCacheDir();
std::string legacyOSSupportDir();
std::string legacyUserConfigPath();
std::vector<std::string> legacyXDGConfigPaths();
// The user configuration file to read (an existing legacy file when the current one is missing).
std::string userConfigLoadPath();
std::vector<std::string> userConfigCandidatePaths();
bool isUserConfigPath(std::string_view path);
std::string userConfigDisplayPath();
// `path` with the home folder shown as "~" (for texts the user reads).
std::string homeDisplayPath(const std::string& path);
// Both non-empty and equal once made absolute and cleaned; links are not resolved.
bool samePath(std::string_view a, std::string_view b);
// The directory named by an environment variable (trimmed, ${VAR} and ~ expanded, absolute,
// cleaned), or empty when the variable is unset or blank.
std::string cleanEnvDir(std::string_view name);
std::string osUserConfigDir();
std::string osUserCacheDir();
std::vector<std::string> conventionSubdirsAsc(std::string_view base, std::string_view leaf);
// The user's home directory ($HOME), or empty.
std::string userHomeDir();
// "" and "." give "."; anything else is cleaned lexically.
std::string resolveRoot(std::string_view root);
// `path` exists (following links); any failure to examine it counts as absent.
bool pathExists(std::string_view path);
// True only when nothing is at `path` (or a link there names nothing): a file that is there but
// cannot be examined (a link loop, a folder without search rights) is not missing, so its
// reader reports it instead of the program going on without the settings it holds.
bool pathMissing(std::string_view path);

// Non-empty parts joined with "/" and cleaned (empty when every part is empty).
std::string JoinPath(std::initializer_list<std::string_view> parts);
// Joined with the working directory when relative, then cleaned; unchanged when the working
// directory cannot be read.
std::string AbsPath(std::string_view path);

}  // namespace vusk::config

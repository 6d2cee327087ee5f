// Import of conversations kept by earlier versions (a global session folder, append-only event
// logs, message files with nested tool calls, side files with workspace and title) into the
// current session store, and re-homing of sessions that belong to a project but were written
// into the global folder. Sources are never changed or deleted; marker files in the destination
// make the work happen once, and every step skips targets that already exist.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace vusk::sessionfile {

// The session folder of a project workspace, or "" when none applies.
using ProjectMapping = std::function<std::string(const std::string& workspace_root)>;

inline constexpr const char* kLegacyMarker = ".legacy-imported";
inline constexpr const char* kLegacyMarkerEventsHome = ".legacy-imported.v0-events-home";
inline constexpr const char* kLegacyMarkerEventsConfig = ".legacy-imported.v0-events-config";
inline constexpr const char* kLegacyMarkerJsonl = ".legacy-imported.v3-jsonl";
inline constexpr const char* kLegacyMarkerRouted = ".legacy-imported.v2-routed";
inline constexpr const char* kLegacyMarkerConfigRouted = ".legacy-imported.v0-events-config.v2-routed";
inline constexpr const char* kTitlesFile = ".titles.json";

// Number of sessions imported; the error only when a reconstructed session cannot be saved.
Result<int> MigrateLegacySessions(const std::string& source, const std::string& destination,
                                  const ProjectMapping& mapping);
Result<int> MigrateLegacySessionsFromConfigDir(const std::string& source, const std::string& destination,
                                               const ProjectMapping& mapping);

}  // namespace vusk::sessionfile

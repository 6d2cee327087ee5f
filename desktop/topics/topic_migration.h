// Sessions written before conversations were grouped into topics become topics of their
// project: each untopiced session of an owned project's session folder gets a topic of its own
// ("legacy_…", fixed by the file name), once per folder, recorded by the folder's
// `.topics-migrated` marker. The marker is written only when every session was migrated and the
// registry saved, so a failed run is tried again at the next build or listing.
//
//   std::vector<std::string> made = topics.migrateLegacySessionsIntoOwnedTopics(dir);
#pragma once

#include <string>
#include <string_view>

#include "internal/sessionfile/branch_meta.h"

namespace vusk::desktop {

inline constexpr std::string_view kTopicMigrationMarker = ".topics-migrated";

// "legacy_" + the session id with every character but letters, digits, "-" and "_" as "_",
// trailing "_" removed ("legacy_session" when nothing is left), "_" and 12 hex digits of its
// SHA-256; empty for a path without a session id.
std::string legacySessionTopicID(const std::string& session_path);
// The marker exists and no session file or sidecar changed after it.
bool topicMigrationDone(const std::string& dir);
void markTopicMigrationDone(const std::string& dir);
// An untopiced session of the project (or of no recorded folder).
bool legacySessionMetaMatchesMigrationTarget(const std::string& scope, const std::string& root,
                                             const sessionfile::BranchMeta& meta);

}  // namespace vusk::desktop

// A workspace's session files as the desktop sees them: where its session folder lies, the
// proof that a path from the page is a session file inside a given folder (or its trash), the
// user's titles of sessions, and moving a session with everything that belongs to it into the
// folder's trash and back.
//
//   auto [path, name] = VUSK_TRY(validateSessionPath(dir, from_page));
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

struct ValidSessionPath {
  std::string path;  // absolute, cleaned, links not resolved
  std::string name;  // base name
};
// A `.jsonl` file strictly inside `dir`, also after resolving links. A file not written yet
// passes only when its folder, links resolved, lies inside `dir` too.
Result<ValidSessionPath> validateSessionPath(std::string_view dir, std::string_view path);

struct ValidTrashedSessionPath {
  std::string path;
  std::string name;
  std::string entry;  // dir/.trash/name
};
// dir/.trash/N/N only.
Result<ValidTrashedSessionPath> validateTrashedSessionPath(std::string_view dir, std::string_view path);

// The project session folder of the root (blank: the working folder), else the global one.
std::string desktopSessionDir(std::string_view workspace_root);

// The validated form inside the default session folder, else the trimmed text as given.
std::string canonicalTabSessionPath(std::string_view path);

}  // namespace vusk::desktop

namespace vusk::desktop {

inline constexpr std::string_view kSessionTitlesFile = ".titles.json";

// Session base name -> title. A missing, unreadable or malformed file gives none.
std::map<std::string, std::string> loadSessionTitles(std::string_view dir);
// The same for a change: a read failure is returned (a missing file is empty).
Result<std::map<std::string, std::string>> loadSessionTitlesForUpdate(std::string_view dir);
Status saveSessionTitles(std::string_view dir, const std::map<std::string, std::string>& titles);
// Sets the trimmed title, or removes it when blank. Changes of one folder are serialised, so
// two at once both land.
Status setSessionTitle(std::string_view dir, std::string_view session_path, std::string_view title);

// What belongs to a session: the rows in the order of every move.
struct sessionTrashArtifact {
  std::string src;   // beside the session file
  std::string name;  // inside the trash entry
};
std::vector<sessionTrashArtifact> sessionTrashArtifacts(std::string_view session_path, std::string_view trash_name);
std::vector<std::string> sessionOwnedArtifactPaths(std::string_view session_path);

// Refuses a move whose trash entry exists already; a session already gone is fine.
Status validateSessionTrashTarget(std::string_view dir, std::string_view session_path, std::string_view name);
// Moves the session, its sidecars and its subagents into dir/.trash/name/, then clears its
// clean-up marker. Across devices every file is copied without following links and flushed
// before its source is removed.
Status trashSessionArtifactsBeforeMove(std::string_view dir, std::string_view session_path, std::string_view name);
std::vector<std::string> listTrashedSessionFiles(std::string_view dir);
int64_t trashedSessionDeletedAt(std::string_view trashed_path);
Status restoreTrashedSessionFile(std::string_view dir, std::string_view trashed_path);
// The clean-up reconciler of the controller build: finishes moves to the trash and clears that
// a killed process left half done.
Status reconcileDesktopCleanupPending(const std::string& dir);
// Moves a file, folder or link when it exists (a rename, or across devices a copy and removal).
Status movePathIfExists(const std::string& src, const std::string& target);

}  // namespace vusk::desktop

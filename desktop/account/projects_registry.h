// The projects registry `desktop-projects.json`: which folders on this computer are projects
// (case folders), who owns each, the sidebar order, and the topics of each project and of each
// account's global workspace. Every ownership decision rests on the strict loader.
//
// Invariants:
// - One process-wide lock (`desktopProjectsFileMu`, also called the projects-file lock) with an
//   advisory lock on `desktop-projects.json.lock` serialises every read-modify-write; the only
//   writers are `mutateProjectsFileStrict` (ownership changes, by the owned-project check)
//   and `updateProjectsFile` (lenient edits), both of which load the registry strictly under
//   the lock and hand it to the caller's change, never a registry loaded before.
// - Every save checks what it writes as the strict loader would and refuses a registry that the
//   strict loader would refuse, so a save can never leave a file that nothing can load.
// - Every save enters the global topics kept while the file could not be read
//   (pending_global_topics.h).
//
//   VUSK_TRY(desktop::updateProjectsFile([&](desktopProjectFile& f) -> Status {
//     f.globalTitle = title;
//     return Ok();
//   }));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr std::string_view kDesktopProjectsFileName = "desktop-projects.json";
inline constexpr size_t kMaxDesktopProjectsFileBytes = 2097152;
inline constexpr std::string_view kGlobalSidebarMarker = "__global__";
// The most topics one list may hold, and the most accounts with global topics.
inline constexpr size_t kMaxGlobalTopics = 4096;
inline constexpr size_t kMaxGlobalAccounts = 128;
// The one error of every failed ownership decision; the web interface never learns which check
// failed.
inline constexpr std::string_view kLocalCaseUnavailable = "本机案件当前不可用";
Error errLocalCaseUnavailable();
// The one error of every refusal about a global topic, whatever the cause.
inline constexpr std::string_view kGlobalConversationUnavailable =
    "global conversation is unavailable for the current account";
Error errGlobalConversationUnavailable();

struct desktopGlobalTopicAccount {
  std::vector<std::string> topics;
  std::vector<std::string> pinnedTopics;
  std::vector<std::string> archivedTopics;
  bool operator==(const desktopGlobalTopicAccount&) const = default;
};

struct desktopProject {
  std::string root;
  std::string caseId;
  std::string ownerAccountKey;
  bool hidden = false;
  std::string title;
  std::string color;
  std::string mainTopicId;
  std::vector<std::string> topics;
  std::vector<std::string> pinnedTopics;
  bool operator==(const desktopProject&) const = default;
};

struct desktopProjectFile {
  int64_t projectOwnershipVersion = 0;
  std::string globalTitle;
  std::string globalColor;
  std::vector<std::string> globalTopics;
  std::vector<std::string> globalPinnedTopics;
  int64_t globalAccountsVersion = 0;
  std::map<std::string, desktopGlobalTopicAccount> globalAccounts;  // byte order of keys
  std::vector<std::string> pinnedProjects;
  std::vector<std::string> sidebarOrder;
  std::vector<desktopProject> projects;
  bool operator==(const desktopProjectFile&) const = default;
};

// ---- List and colour functions -------------------------------------------------------------

std::vector<std::string> uniqueStrings(const std::vector<std::string>& list);
bool containsDesktopString(const std::vector<std::string>& list, std::string_view value);
std::vector<std::string> prependUniqueString(const std::vector<std::string>& list, std::string_view value);
std::vector<std::string> removeString(const std::vector<std::string>& list, std::string_view value);
std::string normalizeProjectColor(std::string_view color);
// Trimmed, absolute against the working folder and cleaned; no link is resolved.
std::string normalizeProjectRoot(std::string_view root);
std::vector<std::string> normalizeSidebarOrder(const std::vector<std::string>& order,
                                               const std::vector<desktopProject>& projects);
bool validDesktopTopicID(std::string_view id);
// `acct_` and 64 hex digits of either case.
bool validDesktopGlobalAccountKey(std::string_view key);

// ---- Same case folder ------------------------------------------------------------------------

// Resolves folder paths through their links, remembering what it resolved, so that comparing
// every pair of a registry's roots costs one resolution per root (siblings share their
// parent's). Lives for one load; not shared between threads.
class CaseRootResolver {
 public:
  // The trimmed, absolute, link-resolved and cleaned form (the unresolved path when resolution
  // fails); empty for a blank path.
  const std::string& Resolve(std::string_view path);

 private:
  std::unordered_map<std::string, std::string> resolved_;
  std::unordered_map<std::string, std::string> parents_;
};

// Whether two folder paths name the same case folder.
bool sameCaseProfileRoot(std::string_view a, std::string_view b);
bool sameCaseProfileRoot(std::string_view a, std::string_view b, CaseRootResolver& resolver);

// ---- Decoding, checks, canonical form, encoding ----------------------------------------------

// A load error: "desktop case registry unavailable: <code>" with `code` as the error's code.
Error desktopProjectsFileLoadError(std::string_view code);

Result<desktopProjectFile> decodeProjectsFileStrict(std::string_view bytes);
// Ordinary decoding that never fails: invalid JSON gives the empty registry, a value of the
// wrong type leaves its field empty. No check is applied.
desktopProjectFile decodeProjectsFileLenient(std::string_view bytes);
Status validateDesktopProjectOwnership(const desktopProjectFile& file);
Status validateDesktopGlobalAccounts(const desktopProjectFile& file);
Status validateDesktopProjectIdentityAmbiguity(const desktopProjectFile& file,
                                               CaseRootResolver* resolver = nullptr);
desktopProjectFile normalizeProjectsFile(const desktopProjectFile& file);
// Two-space indentation, no trailing newline; keys in their fixed order, empty ones left out.
Result<std::string> encodeProjectsFile(const desktopProjectFile& file);
// The bytes a save writes: the canonical form, encoded, checked as the strict loader would
// check it (size, decoding, ambiguity); the load error's code when it would be refused.
Result<std::string> encodeProjectsFileForSave(const desktopProjectFile& file);

// Merges the ownership of `latest` (strictly loaded) into `desired`; a lenient edit can neither
// create, drop nor alter an owner, a hidden flag or a case id. Failure: errLocalCaseUnavailable.
Result<desktopProjectFile> preserveLatestProjectOwnership(desktopProjectFile desired,
                                                          const desktopProjectFile& latest);

// ---- The file ----------------------------------------------------------------------------

// desktop-projects.json in the desktop configuration folder.
std::string desktopProjectsFilePath();

// The process-wide lock of the registry file (`desktopProjectsFileMu`, `projectsFileMu`).
std::mutex& desktopProjectsFileMu();

// The strict reader: folder and file examined without following links and read through a
// directory handle, at most 2 MiB, re-checked after reading, decoded strictly. A missing folder
// or file is the empty registry.
Result<desktopProjectFile> loadProjectsFileStrictAt(const std::string& path);
// The registry of the desktop configuration folder, strictly, refused when ambiguous, in
// canonical form. `resolver`, when given, keeps the roots it resolved for the caller.
Result<desktopProjectFile> loadProjectsFileStrict(CaseRootResolver* resolver = nullptr);
// For display: never fails; a damaged file reads as empty or partial. Never the base of a save.
desktopProjectFile loadProjectsFile();

// Writes the registry durably (folder 0700, temporary file, flush, rename, mode 0600, folder
// flush). The caller holds desktopProjectsFileMu.
Status saveProjectsFileLocked(const desktopProjectFile& file);
Status syncDesktopProjectsDirectory(const std::string& folder);

// Runs `fn` holding the process lock and the advisory lock of the registry file.
Status withProjectsFileLock(const std::function<Status()>& fn);

// The lenient edit (titles, colours, topic lists): under the lock, loads strictly, applies
// `change` to that registry, carries the stored ownership over, saves. A damaged registry is
// never overwritten; the change's error and the save's error are returned.
using ProjectsFileChange = std::function<Status(desktopProjectFile&)>;
Status updateProjectsFile(const ProjectsFileChange& change);

}  // namespace vusk::desktop

// The page's view of the active tab's workspace folder: listings, previews, "@" references and
// opening or revealing a file in the desktop's own programs.
//
// Invariant: every path the page names is first confined to the workspace by path arithmetic and
// then opened beneath the workspace root through no symbolic link at all (openat2), so a link
// that received material or the agent left in a case folder never reaches a file outside it. A
// preview token holds the root it was resolved beneath, and the media route opens it the same
// way. The root itself is trusted as the tab names it.
//
//   std::string base = VUSK_TRY(activeWorkspaceBase(app.tabs()));
//   json::Value preview = readWorkspaceFile(base, "合同/草稿.md", app.ensureMediaTokenStore());
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class App;
class MediaTokenStore;
class TabRegistry;

inline constexpr size_t kMaxPreviewBytes = 262144;
// The most entries one listing reads from a folder.
inline constexpr size_t kMaxListedEntries = 20000;

// A workspace root as a clean absolute folder; an empty or "." root is the working folder.
std::string workspaceBaseFromRoot(std::string_view root);
// The base of the signed-in account's active tab, else "本机案件当前不可用".
Result<std::string> activeWorkspaceBase(TabRegistry& tabs);
// `path` (relative to `base`, or absolute inside it) as a clean absolute path; "invalid argument"
// for an empty path, "permission denied" for one that climbs out. Lexical only: callers open the
// result beneath the base.
Result<std::string> workspacePathForBase(const std::string& base, const std::string& path);

// One folder level of the workspace (`rel` empty: the root): folders first, then regular files,
// each sorted by lower-cased name, hidden and build folders left out, links never listed. An
// empty list on every failure.
json::Value listWorkspaceDir(const std::string& base, const std::string& rel);
// The preview record of one file; images and PDF files get a media URL instead of a body.
json::Value readWorkspaceFile(const std::string& base, const std::string& path, MediaTokenStore* media);
// The bytes without an incomplete UTF-8 character at their end (valid UTF-8 stays as it is).
std::string_view trimUTF8PartialSuffix(std::string_view bytes);

// Checks that `path` names something beneath `base` reached through no link, then opens it
// (reveal: shows it selected in the file manager). Only a failure to start is reported.
Status openWorkspacePath(const std::string& base, const std::string& path);
Status revealWorkspacePath(const std::string& base, const std::string& path);
// Any absolute path, no confinement (the features that reveal their own files).
Status revealPath(std::string_view path);

// ListDir, SearchFileRefs, ReadFile, OpenWorkspacePath, RevealWorkspacePath and RevealPath.
void registerWorkspaceMethods(App& app);

}  // namespace vusk::desktop

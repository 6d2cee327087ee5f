// Reading skills from a source and writing them into an install root. Reads are bounded (regular
// files only, opened without blocking, 2 MiB a file; scans three levels deep, 200 skills) and
// never follow a link found inside a scanned folder. Writes never overwrite and never leave a
// partial skill: a skill is assembled in a staging folder beside its target and renamed into
// place in one step, and the staging folder is removed on every failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/installsource/model.h"

namespace vusk::installsource {

inline constexpr int kMaxSkillScanDepth = 3;
inline constexpr size_t kMaxSkillScanCount = 200;
inline constexpr uint64_t kMaxSkillCopyBytes = 20971520;
// Files and folders a folder copy may create: empty files weigh nothing against the byte cap,
// and a source of a hundred thousand of them would fill the install root with inodes.
inline constexpr size_t kMaxSkillCopyEntries = 10000;
inline constexpr size_t kMaxSkillFileBytes = 2097152;

// The text normalised (CRLF to LF, byte-order mark dropped) and checked: a valid name (front
// matter `name`, else the fallback) and, when strict, a description and a non-blank body.
Result<SkillCandidate> parseSkillContent(std::string_view text, std::string_view fallback,
                                         std::string_view source, bool strict);
// parseSkillContent of a regular file's text (at most kMaxSkillFileBytes); with `follow_links`
// false a link in the last element is refused.
Result<SkillCandidate> readSkillFile(const std::string& path, std::string_view fallback,
                                     bool strict, bool follow_links = true);
// The skills below a folder sorted by name; files that fail to parse are passed over.
Result<std::vector<SkillCandidate>> scanSkillRoot(const std::string& root, bool strict);

// The whole text of a regular file of at most `limit` bytes, opened without blocking.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit,
                                    bool follow_links = true);

// Copies the regular files and folders below `source` (".git" and every link, device or pipe
// left out) into the existing empty folder `dest`; fails past kMaxSkillCopyBytes in total or
// kMaxSkillCopyEntries entries.
Status copyDir(const std::string& source, const std::string& dest);
// Creates `path` (which must not exist) with `content`, mode 0644.
Status writeNewFile(const std::string& path, std::string_view content);

// A new empty staging folder beside `target` (same folder, so the final rename is atomic).
Result<std::string> MakeStaging(const std::string& target);
// Renames `from` to `to`; fails when `to` exists.
Status RenameNoReplace(const std::string& from, const std::string& to);
// Removes a file, link or folder tree without following any link (a link is unlinked).
Status RemoveNoFollow(const std::string& path);
// True when something (a link included) exists at `path`; errors other than "missing" too.
Result<bool> Exists(const std::string& path);

}  // namespace vusk::installsource

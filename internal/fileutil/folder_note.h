// Small notes kept on a folder of the program's own, as extended attributes: when a piece of
// housekeeping that reads the whole folder (a sweep of dead writers' temporary files, the
// reconciling of interrupted clean-ups) last found nothing left to do. Processes that each live
// for one task (`vusk run`) share them, so a folder of a thousand conversations is read once in
// a while, not by every task.
//
// A note is only ever a hint that lets work be skipped for a while: a file system that keeps no
// extended attributes, or a note that cannot be read, makes the work due every time.
//
//   if (!fileutil::FolderNoteFresh(dir, "swept.draft.", kSweepInterval)) { sweep; SetFolderNote(dir, …); }
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vusk::fileutil {

// Whether the folder (not followed through a link) holds note `name` set within `max_age`.
bool FolderNoteFresh(const std::string& dir, std::string_view name, std::chrono::seconds max_age);
bool FolderNoteFreshAt(int dir_fd, std::string_view name, std::chrono::seconds max_age);
// Sets note `name` to now; best effort.
void SetFolderNote(const std::string& dir, std::string_view name);
void SetFolderNoteAt(int dir_fd, std::string_view name);
// Removes note `name` (the work it let skip is due again); best effort.
void ClearFolderNote(const std::string& dir, std::string_view name);

}  // namespace vusk::fileutil

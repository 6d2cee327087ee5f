// Owners of replaced files.
#pragma once

#include <sys/stat.h>

namespace vusk::fileutil {

// Gives the open new file `fd` (now `now`) the owner and group of the file it replaces (`old`),
// as far as we may give them away: root keeps both, any other user keeps a group it belongs
// to. What cannot be kept stays as the new file has it; the content matters more than its
// owner. Give it before the mode: a change of owner may clear mode bits.
void KeepOwner(int fd, const struct stat& now, const struct stat& old);

}  // namespace vusk::fileutil

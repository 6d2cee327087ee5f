// The Obsidian releases the desktop may install, each with the SHA-256 of its x86_64 AppImage
// as Obsidian publishes it. A version that is not listed is refused: add a line here (taken
// from the release's published checksums) to let the desktop install it.
#include "desktop/obsidian/obsidian_install.h"

namespace vusk::desktop {

const std::map<std::string, std::string> kPinnedObsidianReleases = {};

}  // namespace vusk::desktop

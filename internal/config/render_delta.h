// The project delta: a short, uncommented TOML text holding only what a configuration sets
// beyond the built-in defaults, in the sections a project file may hold (never the user-only
// keys, [desktop], [notifications] or the bot sections). It shows what a project sets; saves
// do not use it (they change the file key by key, save_merge.h), because a delta against the
// defaults cannot tell a key set back to its default from one never set.
//
//   std::string delta = config::RenderTOMLProjectDelta(&cfg);
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace vusk::config {

// The delta against Default(); empty for a null configuration and for the defaults themselves.
std::string RenderTOMLProjectDelta(const Config* cfg);

}  // namespace vusk::config

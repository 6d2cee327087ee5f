// The project delta: a short, uncommented TOML text holding only what a configuration sets
// beyond the built-in defaults, in the sections a project file may hold (never the user-only
// keys, [desktop], [notifications] or the bot sections). An existing vusk.toml is saved by
// merging the delta into its text table by table (toml_edit.h), so the comments and tables a
// person wrote stay as they were.
//
// For saving, call mergeProjectTOMLText: it compares the document with what the file holds now
// and touches only the tables whose settings changed, so a setting put back to its default is
// written back too (the plain delta, which only knows the defaults, would leave the old value).
//
//   std::string next = config::mergeProjectTOMLText(old_text, cfg);
//   if (next != old_text) write(path, next);
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace vusk::config {

// The delta against Default(); empty for a null configuration and for the defaults themselves.
std::string RenderTOMLProjectDelta(const Config* cfg);

// The text of an existing, non-empty project file after saving `cfg` into it. Top-level keys and
// tables whose settings in `cfg` equal those the text holds (decoded over Default()) keep their
// bytes. In a changed table only the changed assignments are replaced, added or (when a setting
// went back to its default) removed, so comments stay; where that does not read back as `cfg`
// the whole table is rewritten from the delta. The [[plugins]] blocks go when `cfg` has no tool
// server. A text that does not parse as TOML is merged with the plain delta, line by line. A
// valid text whose settings stand in forms the editor does not replace (dotted keys, inline
// tables) and would not read back as `cfg` after the merge is replaced by the whole project
// document. Returns `text` unchanged when nothing needs writing.
std::string mergeProjectTOMLText(std::string_view text, const Config& cfg);

}  // namespace vusk::config

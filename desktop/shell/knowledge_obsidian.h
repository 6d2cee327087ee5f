// The knowledge base as an Obsidian vault: its entry in Obsidian's vault list
// (~/.config/obsidian/obsidian.json, Obsidian's own file) and the obsidian:// address handed to
// xdg-open. The list is re-read just before it is written, every other member and its mode kept,
// and replaced whole through a flushed temporary file, since Obsidian may be running and writing it.
//
//   VUSK_TRY(openKnowledgeBaseInObsidian());
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::desktop {

// $XDG_CONFIG_HOME/obsidian/obsidian.json, else ~/.config/obsidian/obsidian.json.
std::string obsidianConfigPath();
// The identifier of the vault whose path is `root` (trailing '/' ignored); none when the list is
// missing, unreadable or holds no such vault.
std::optional<std::string> obsidianVaultID(const std::string& root);
// The existing identifier, or a new entry added to the list; none when the list cannot be read
// as an object (it is then left as it is) or written.
std::optional<std::string> ensureObsidianVault(const std::string& root);

// Value escaped for a URL query: a space as '+', '/' as "%2F".
std::string queryEscape(std::string_view value);

Status openKnowledgeBaseInObsidian(std::string_view kb);
Status openInObsidian(std::string_view kb, std::string_view rel);

}  // namespace vusk::desktop

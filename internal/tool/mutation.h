// The group of built-in tools that create, change, move or delete files. The permission policy's
// "Edit" rules cover exactly this group, and the evidence ledger counts a successful call of one
// of them as a write of the paths it names. Header-only so that every layer can share the one
// list: a tool added here is both gated and counted.
#pragma once

#include <array>
#include <string_view>

namespace vusk::tool {

inline constexpr std::array<std::string_view, 10> kFileMutationTools = {
    "edit_file",     "move_file",           "multi_edit",            "write_file",
    "delete_range",  "delete_symbol",       "notebook_edit",         "knowledge_base_save",
    "knowledge_base_delete", "fill_pleading_template",
};

inline bool IsFileMutationTool(std::string_view name) {
  for (std::string_view t : kFileMutationTools) {
    if (t == name) return true;
  }
  return false;
}

}  // namespace vusk::tool

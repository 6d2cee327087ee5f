// File-reference search: the paths offered when the user types "@" and part of a name in the
// chat screen or the desktop input box.
//
// `Search` walks the workspace below a root (depth first, names in order), never enters the
// folders that hold tools' and builds' data, and returns matching folders (at most five) ahead
// of files whose name matches and then files whose folder path matches. A call examines at most
// `kMaxWalkEntries` entries, so it stays quick in huge workspaces; it never fails.
//
//   for (const auto& hit : fileref::Search(workspace, "合同", 20)) offer(hit.Path, hit.IsDir);
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::fileref {

struct SearchResult {
  std::string Path;  // relative to the root, "/" between parts
  bool IsDir = false;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

inline constexpr size_t kMinQueryLen = 2;
inline constexpr size_t kMaxWalkEntries = 10000;
inline constexpr size_t kMaxFolderResults = 5;

// Queries holding a path separator are not searched (the front ends complete those
// themselves). The folder hits are also cut to `limit` when it is below five.
std::vector<SearchResult> Search(const std::filesystem::path& root, std::string_view query,
                                 int limit);

}  // namespace vusk::fileref

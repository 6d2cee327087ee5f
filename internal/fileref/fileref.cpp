#include "internal/fileref/fileref.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "internal/frontmatter/text.h"

namespace vusk::fileref {
namespace {

namespace fs = std::filesystem;
using frontmatter::ToLower;
using frontmatter::TrimSpace;

// Skipped wherever they occur, as folders or files.
constexpr std::array<std::string_view, 7> kSkipNames = {
    ".codex", ".DS_Store", ".git", ".npm", ".pnpm-store", "node_modules", "Thumbs.db"};
// Folders skipped wherever they occur.
constexpr std::array<std::string_view, 2> kSkipFolderNames = {"build", "dist"};
// Folders skipped by their path relative to the root; the last one holds the desktop
// front end's generated bindings.
constexpr std::array<std::string_view, 6> kSkipFolderPaths = {
    "bin", "npm/.stage", "site/.astro", "stage", "tmp", "desktop/frontend/bindings"};

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

struct Entry {
  std::string rel;   // relative path with "/"
  std::string name;  // last part
  fs::file_type type;
};

// The entries of one folder in ascending name order; empty when it cannot be read.
std::vector<Entry> ReadFolder(const fs::path& dir, const std::string& rel) {
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    fs::file_status st = it->symlink_status(type_ec);
    if (type_ec) continue;
    std::string name = it->path().filename().string();
    entries.push_back(Entry{rel.empty() ? name : rel + "/" + name, name, st.type()});
  }
  if (ec) return {};
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// True when a folder part of `rel` (everything before the last "/") contains `query`.
bool FolderPartMatches(std::string_view rel, std::string_view query) {
  size_t last = rel.rfind('/');
  if (last == std::string_view::npos) return false;
  std::string_view folders = rel.substr(0, last);
  size_t start = 0;
  while (start <= folders.size()) {
    size_t slash = folders.find('/', start);
    if (slash == std::string_view::npos) slash = folders.size();
    if (ToLower(folders.substr(start, slash - start)).find(query) != std::string::npos) {
      return true;
    }
    start = slash + 1;
  }
  return false;
}

}  // namespace

std::vector<SearchResult> Search(const fs::path& root, std::string_view query, int limit) {
  const std::string q = ToLower(TrimSpace(query));
  if (q.size() < kMinQueryLen || q.find_first_of("/\\") != std::string::npos || limit <= 0) {
    return {};
  }
  const bool include_hidden = q[0] == '.';

  std::vector<SearchResult> folder_hits, name_hits, path_hits;
  // Depth-first with an explicit stack (deep trees must not exhaust the call stack); children
  // are pushed in reverse so they come off in name order.
  std::vector<Entry> stack;
  auto push_children = [&](const fs::path& dir, const std::string& rel) {
    auto children = ReadFolder(dir, rel);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  };
  push_children(root, "");
  size_t examined = 0;
  while (!stack.empty()) {
    Entry e = std::move(stack.back());
    stack.pop_back();
    if (++examined > kMaxWalkEntries) break;
    const bool hidden = !e.name.empty() && e.name[0] == '.' && !include_hidden;
    if (In(kSkipNames, e.name) || hidden) continue;
    const std::string lower_name = ToLower(e.name);
    if (e.type == fs::file_type::directory) {
      if (In(kSkipFolderNames, e.name) || In(kSkipFolderPaths, e.rel)) continue;
      if (lower_name.find(q) != std::string::npos) folder_hits.push_back({e.rel, true});
      push_children(root / e.rel, e.rel);
      continue;
    }
    if (e.type != fs::file_type::regular) continue;
    if (lower_name.find(q) != std::string::npos) {
      name_hits.push_back({e.rel, false});
    } else if (FolderPartMatches(e.rel, q)) {
      path_hits.push_back({e.rel, false});
    }
  }

  auto by_path = [](const SearchResult& a, const SearchResult& b) { return a.Path < b.Path; };
  std::sort(folder_hits.begin(), folder_hits.end(), by_path);
  std::sort(name_hits.begin(), name_hits.end(), by_path);
  std::sort(path_hits.begin(), path_hits.end(), by_path);

  const size_t cap = static_cast<size_t>(limit);
  std::vector<SearchResult> out;
  for (size_t i = 0; i < folder_hits.size() && i < kMaxFolderResults && out.size() < cap; ++i) {
    out.push_back(folder_hits[i]);
  }
  for (const auto* list : {&name_hits, &path_hits}) {
    for (size_t i = 0; i < list->size() && out.size() < cap; ++i) out.push_back((*list)[i]);
  }
  return out;
}

}  // namespace vusk::fileref

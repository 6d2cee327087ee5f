/*
 * Finds the folders of a project that directly hold files. DetectProjectModules climbs from the
 * start folder to one with a project marker and passes it to ListSourceDirs, whose recursive walk
 * collects relative paths into one shared vector. Each folder is added before the walk goes into
 * it, so parents come before their children. A folder that can't be listed counts as empty instead
 * of raising an error.
 */
#include "internal/control/project_modules.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

namespace vusk::control {
namespace {

namespace fs = std::filesystem;

const std::set<std::string, std::less<>>& SkippedNames() {
  static const std::set<std::string, std::less<>> names = {".git", ".github", "node_modules", "vendor", ".vusk",
                                                           "desktop", "dist", "build", ".cache", "bin"};
  return names;
}

// Any kind of entry will do, so .git matches as a folder or as a plain file.
bool HasFile(const fs::path& dir, const char* name) {
  struct stat st {};
  return ::stat((dir / name).c_str(), &st) == 0;
}

// The entries of a folder in name order; none when it cannot be read.
std::vector<fs::directory_entry> SortedEntries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  // A failure partway through also drops the entries read so far, so callers never see a partial
  // list.
  if (ec) return {};
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

// Goes by the name alone: any entry that is not a folder and has no leading dot counts, so a
// single README is enough.
bool HasSourceFiles(const fs::path& dir) {
  for (const auto& e : SortedEntries(dir)) {
    std::error_code ec;
    if (e.is_directory(ec)) continue;
    if (!e.path().filename().string().starts_with(".")) return true;
  }
  return false;
}

void WalkDir(const fs::path& root, const std::string& relative, int depth, std::vector<std::string>& out) {
  if (depth < 1) return;
  for (const auto& e : SortedEntries(relative.empty() ? root : root / relative)) {
    std::error_code ec;
    if (!e.is_directory(ec)) continue;
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") || SkippedNames().contains(name)) continue;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    if (HasSourceFiles(e.path())) out.push_back(rel);
    // Runs even when the folder itself was not added: with src holding only src/core, the result
    // has "src/core" but not "src".
    WalkDir(root, rel, depth - 1, out);
  }
}

}  // namespace

std::vector<std::string> ListSourceDirs(const std::string& root, int depth) {
  std::vector<std::string> out;
  WalkDir(root, "", depth, out);
  return out;
}

std::vector<std::string> DetectProjectModules(const std::string& start) {
  fs::path dir(start);
  for (int i = 0; i < 3 && !dir.empty(); ++i) {
    if (HasFile(dir, "go.mod") || HasFile(dir, "package.json") || HasFile(dir, ".git")) {
      return ListSourceDirs(dir.string(), 2);
    }
    const fs::path parent = dir.parent_path();
    // Stops before the file-system root. A relative start ends here too once its parent is empty:
    // "a/b" tries "a/b" and "a", then gives up.
    if (parent == dir || parent == parent.root_path()) break;
    dir = parent;
  }
  return {};
}

}  // namespace vusk::control

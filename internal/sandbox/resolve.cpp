#include "internal/sandbox/resolve.h"

#include <optional>
#include <unordered_map>

#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"

namespace vusk::sandbox::internal {
namespace {

struct Memo {
  int depth = 0;
  std::unordered_map<std::string, std::string> found;
};

thread_local Memo memo;

}  // namespace

std::string Real(const std::string& path) {
  if (path.empty()) return "";
  if (memo.depth > 0) {
    if (auto it = memo.found.find(path); it != memo.found.end()) return it->second;
  }
  const std::optional<std::string> real = fileutil::RealPath(path);
  if (!real) return "";
  std::string clean = fileutil::CleanPath(*real);
  if (memo.depth > 0) memo.found.emplace(path, clean);
  return clean;
}

ResolveScope::ResolveScope() { ++memo.depth; }

ResolveScope::~ResolveScope() {
  if (--memo.depth == 0) memo.found.clear();
}

}  // namespace vusk::sandbox::internal

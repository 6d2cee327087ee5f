/*
 * Works on paths purely as text: nothing here touches the file system, so links are not resolved
 * and ".." simply cancels the name before it. CleanPath gives the normal form that Dir returns and
 * that RelPath brings both its arguments to before comparing them. IsBelow then judges a relative
 * path by its start.
 */
#include "internal/fileutil/path.h"

#include <vector>

namespace vusk::fileutil {
namespace {

// Most paths handed to CleanPath are clean already (joined from clean parts); telling so in one
// pass spares the split into segments, which start-up does some thousand times.
bool AlreadyClean(std::string_view path) {
  if (path == "/") return true;
  // Calling back() needs a non-empty path, which CleanPath ensures by handling the empty one
  // first.
  if (path.back() == '/') return false;
  size_t start = path.front() == '/' ? 1 : 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    // Any ".." goes to the full pass, even in "../a", which comes out unchanged.
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (AlreadyClean(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the name before it but not an earlier "..", so "a/../../b" becomes "../b".
      // At the root there is nothing above, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string Dir(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/x" gives "/" and not an empty path. With a trailing
  // slash the last name stays: "a/b/" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

// Already in CleanPath's form, so the common case of the walkers needs no copy.
bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/" || p == ".") return true;
  if (p.back() == '/') return false;
  size_t start = p.front() == '/' ? 1 : 0;
  // Leading ".." elements are clean only in a relative path and only before the first name:
  // "../../a" passes, "a/../b" and "/.." do not.
  bool leading_dots = p.front() != '/';
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(start, end - start);
    if (elem.empty() || elem == ".") return false;
    if (elem == "..") {
      if (!leading_dots) return false;
    } else {
      leading_dots = false;
    }
    start = end + 1;
  }
  return true;
}

std::vector<std::string_view> Elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= cleaned.size()) {
    size_t slash = cleaned.find('/', pos);
    if (slash == std::string_view::npos) slash = cleaned.size();
    std::string_view elem = cleaned.substr(pos, slash - pos);
    // Skipping empty and "." elements drops the one before a leading slash and lets the base "."
    // count as no elements at all.
    if (!elem.empty() && elem != ".") out.push_back(elem);
    pos = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> RelPath(std::string_view base, std::string_view target) {
  // The views may be pointed at these copies, so they must live until the function returns.
  std::string base_copy, target_copy;
  if (!IsClean(base)) base = base_copy = CleanPath(base);
  if (!IsClean(target)) target = target_copy = CleanPath(target);
  if ((base.front() == '/') != (target.front() == '/')) return std::nullopt;
  if (base == target) return ".";
  // The slash test keeps "/ab" from passing as a path below "/a".
  if (base != "." && target.size() > base.size() && target.starts_with(base) &&
      (base == "/" || target[base.size()] == '/')) {
    return std::string(target.substr(base == "/" ? 1 : base.size() + 1));
  }
  std::vector<std::string_view> b = Elements(base), t = Elements(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (size_t i = common; i < b.size(); ++i) {
    // Going back down out of a ".." would need the name of a folder that the text does not give,
    // as from ".." to "a".
    if (b[i] == "..") return std::nullopt;
    out += out.empty() ? ".." : "/..";
  }
  for (size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out.append(t[i]);
  }
  return out.empty() ? "." : out;
}

bool IsBelow(std::string_view rel) {
  // Tests for "../" with its slash, so a name such as "..a" still counts as below; so does ".",
  // the folder itself.
  return !rel.empty() && rel.front() != '/' && rel != ".." && !rel.starts_with("../");
}

}  // namespace vusk::fileutil

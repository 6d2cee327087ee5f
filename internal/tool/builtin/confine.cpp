/*
 * Decides whether a path may be written and creates directories without following links out of a
 * root. Paths are first brought to their real form by realPath and then compared with the roots by
 * within, which looks only at the text, so callers must pass roots already resolved by realRoots.
 * Directory creation ends in MkdirBeneath, which opens a verified root and goes down level by
 * level through descriptors. Nothing is remembered between calls, and the file system may change
 * after a check, so confinedContext hands the roots on to the guard for the write itself.
 */
#include "internal/tool/builtin/confine.h"
#include "internal/tool/builtin/stored_keys.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "internal/base/format.h"
#include "internal/filecas/root.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"

namespace vusk::builtin {
namespace {

// Links followed while resolving one path before giving up, as the kernel does.
constexpr int kMaxLinkHops = 40;

// Resolves no links. An absolute path never needs the current directory, so it works even where
// getcwd fails; an empty path yields the current directory.
Result<std::string> AbsClean(std::string_view path) {
  if (!path.empty() && path.front() == '/') return fileutil::CleanPath(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return fileutil::OsError("getwd", "", errno);
  return fileutil::CleanPath(std::string(buf) + "/" + std::string(path));
}

// Empty parts are dropped, so "/a//b" gives a and b. A lone "." gives no elements, meaning the
// directory itself.
std::vector<std::string> Elements(const std::string& cleaned) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= cleaned.size()) {
    size_t slash = cleaned.find('/', pos);
    if (slash == std::string::npos) slash = cleaned.size();
    if (slash > pos) out.push_back(cleaned.substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (out.size() == 1 && out[0] == ".") out.clear();
  return out;
}

// The tail was collected from the end of the path upwards, so it is walked backwards: "/w" with
// {"f.txt", "dir"} becomes "/w/dir/f.txt".
std::string JoinTail(std::string base, const std::vector<std::string>& reversed_tail) {
  for (auto it = reversed_tail.rbegin(); it != reversed_tail.rend(); ++it) base += "/" + *it;
  return fileutil::CleanPath(base);
}

// Creates `rel` (relative, cleaned, no "..") with its missing parents beneath the directory
// `dir_fd`, opening every level without following links. `shown` names `rel` in errors.
Status MkdirAllAt(int dir_fd, const std::string& rel, const std::string& shown_base) {
  // Works on a duplicate because the loop closes the current descriptor at each level, and the
  // caller's must stay open.
  int cur = dup(dir_fd);
  if (cur < 0) return fileutil::OsError("dup", shown_base, errno);
  std::string shown = shown_base;
  for (const std::string& part : Elements(rel)) {
    shown += "/" + part;
    // O_NOFOLLOW does not stop "..", which is no link, so it has to be refused by name.
    if (part == "..") {
      close(cur);
      return Error::New("mkdir " + shown + ": path escapes its root");
    }
    // An existing entry is fine, including one another process has just made; the openat below
    // finds out whether it is a directory.
    if (mkdirat(cur, part.c_str(), 0755) != 0 && errno != EEXIST) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      close(cur);
      return fileutil::OsError("mkdir", shown, err);
    }
    int next = openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    close(cur);
    // A link in this place may be reported as ELOOP; it is shown as "not a directory", which is
    // what matters to the caller.
    if (next < 0) return fileutil::OsError("mkdir", shown, err == ELOOP ? ENOTDIR : err);
    cur = next;
  }
  close(cur);
  return Ok();
}

// Expects both paths absolute and target already real, because a link among the levels below root
// makes the creation fail.
Status MkdirBeneath(const std::string& root, const std::string& target) {
  auto handle = filecas::OpenVerifiedRoot(root);
  if (!handle.ok()) return std::move(handle).error();
  auto rel = fileutil::RelPath(root, target);
  Status made = Ok();
  if (!rel) {
    made = Error::New("parent " + Quote(target) + " is outside the writable roots");
  } else if (*rel != ".") {
    made = MkdirAllAt(handle->fd(), *rel, root);
  }
  // The handle is closed on both outcomes, and a creation error takes precedence over a close
  // error.
  Status closed = handle->Close();
  if (!made.ok()) return made;
  return closed;
}

std::string JoinRoots(const std::vector<std::string>& roots) {
  std::string out;
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) out += ", ";
    out += roots[i];
  }
  return out;
}

}  // namespace

// Strips elements from the end until the rest resolves, then puts them back. If only /w exists,
// "/w/new/f.txt" leaves the tail {"f.txt", "new"}, resolves "/w" and returns "/w/new/f.txt".
Result<std::string> realPath(std::string_view path) {
  std::string abs = VUSK_TRY(AbsClean(path));
  std::string cur = abs;
  std::vector<std::string> tail;  // last element first
  int hops = 0;
  while (true) {
    if (std::optional<std::string> resolved = fileutil::RealPath(cur)) {
      return JoinTail(std::move(*resolved), tail);
    }
    // A link that cannot be resolved (it dangles) is followed by hand: a write through it
    // would land where it points, so that is the path to confine.
    char target[PATH_MAX];
    ssize_t n = readlink(cur.c_str(), target, sizeof target - 1);
    if (n >= 0) {
      // Counts links over the whole resolution, so links that point at each other end in an error
      // instead of an endless loop.
      if (++hops > kMaxLinkHops) return fileutil::OsError("resolve", abs, ELOOP);
      std::string dest(target, static_cast<size_t>(n));
      // A relative link counts from the directory that holds it. The tail collected so far is kept
      // and later appended to the link's destination.
      cur = fileutil::CleanPath(dest.front() == '/' ? dest : fileutil::Dir(cur) + "/" + dest);
      continue;
    }
    std::string parent = fileutil::Dir(cur);
    if (parent == cur) return abs;
    tail.push_back(fileutil::Base(cur));
    cur = std::move(parent);
  }
}

// The root itself counts as inside. Going through the relative path and not a string prefix keeps
// "/w2" out of "/w"; an absolute path paired with a relative one gives no relation and so false.
bool within(std::string_view root, std::string_view path) {
  auto rel = fileutil::RelPath(root, path);
  return rel && fileutil::IsBelow(*rel);
}

std::vector<std::string> realRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const std::string& root : roots) {
    if (auto real = realPath(root); real.ok()) {
      out.push_back(std::move(real).value());
    } else if (auto abs = AbsClean(root); abs.ok()) {
      out.push_back(std::move(abs).value());
    } else {
      // A placeholder keeps one entry per configured root, so the result lines up with the input.
      out.emplace_back(kInvalidWriteRoot);
    }
  }
  return out;
}

Status confine(const std::vector<std::string>& roots, std::string_view target) {
  // Comes before the roots are looked at, so a refusal here holds even for a target inside a root.
  VUSK_TRY(refuseStoredKeyFile(target));
  const std::string hint =
      "; write inside the workspace or a configured allow_write root, or widen [sandbox] "
      "workspace_root / allow_write in vusk.toml";
  if (roots.empty()) {
    // No root means no place was granted: refuse rather than write anywhere.
    return Error::New("path " + Quote(target) +
                      " is outside the writable roots (no writable roots are configured)" + hint);
  }
  // A target that cannot be resolved, such as a link loop, is refused, since its real place is
  // unknown.
  auto real = realPath(target);
  if (!real.ok()) {
    return Error::WithCause("resolve " + std::string(target) + ": " + real.error().Text(),
                            real.error());
  }
  for (const std::string& root : roots) {
    if (within(root, *real)) return Ok();
  }
  return Error::New("path " + Quote(target) + " is outside the writable roots (writes are confined to " +
                    JoinRoots(roots) + ")" + hint);
}

tool::CallContext confinedContext(const tool::CallContext& ctx,
                                  const std::vector<std::string>& roots) {
  // Without roots the context goes back unchanged and carries no list for the guard; the refusal
  // for that case comes from confine.
  if (roots.empty()) return ctx;
  tool::CallContext out = ctx;
  out.guard = filecas::WithAllowedRoots(ctx.guard, roots);
  return out;
}

Status mkdirParent(const std::vector<std::string>& roots, std::string_view target) {
  std::string dir = fileutil::Dir(target);
  // A bare file name has no parent to create, so this succeeds before the roots are consulted.
  if (dir.empty() || dir == ".") return Ok();
  auto outside = [&] {
    return Error::New("parent " + Quote(dir) + " is outside the writable roots");
  };
  if (roots.empty()) return outside();
  std::string real_dir = VUSK_TRY(realPath(dir));
  for (const std::string& root : roots) {
    if (!within(root, real_dir)) continue;
    struct stat st {};
    // MkdirBeneath has to open the root, so a configured root that does not exist yet is created
    // first.
    if (stat(root.c_str(), &st) != 0) VUSK_TRY(mkdirAllAnchored(root));
    // The first root that contains the directory decides; if creation fails there, later roots are
    // not tried.
    return MkdirBeneath(root, real_dir);
  }
  return outside();
}

Status mkdirAllAnchored(std::string_view path) {
  std::string abs = VUSK_TRY(AbsClean(path));
  std::string target = fileutil::CleanPath(VUSK_TRY(realPath(abs)));
  std::string ancestor = target;
  struct stat st {};
  // Climbs to the nearest ancestor that exists. If that is the target itself, MkdirBeneath gets
  // the same path twice and creates nothing.
  while (stat(ancestor.c_str(), &st) != 0) {
    int err = errno;
    // Below a file the path cannot exist either; keep walking to report that file.
    if (err != ENOENT && err != ENOTDIR) return fileutil::OsError("stat", ancestor, err);
    std::string parent = fileutil::Dir(ancestor);
    if (parent == ancestor) return fileutil::OsError("stat", ancestor, err);
    ancestor = std::move(parent);
  }
  if (!S_ISDIR(st.st_mode)) return Error::New(ancestor + " is not a directory");
  return MkdirBeneath(ancestor, target);
}

}  // namespace vusk::builtin

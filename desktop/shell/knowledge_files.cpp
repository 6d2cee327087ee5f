/*
 * Lists, reads, saves, creates, deletes and renames entries of a knowledge base, keeping the work
 * below its root folder. The operations on a single path first go through
 * resolveKnowledgeBasePath, which judges the text and the resolved location. They then open the
 * root and walk down from that descriptor, so a folder swapped for a link after the check is not
 * followed. The last step acts on a bare name within an open parent folder, and error messages
 * show the full path.
 */
#include "desktop/shell/knowledge_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "desktop/shell/knowledgebase.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/remove_tree.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/tool/builtin/confine.h"

namespace vusk::desktop {
namespace {

Error Refused() { return Error::New(std::string(kKnowledgeBasePathRefused)); }

// Looks at whole segments, with both slashes as separators: "a/../b" and "a\..\b" are caught,
// "a..b" is not. It must see the text before CleanPath, which would fold such segments away.
bool HasDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find_first_of("/\\", start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "." || part == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// Compares path text without touching the disk. The base itself does not count as below, so the
// root can be neither deleted nor renamed through these functions.
bool StrictlyBelow(const std::string& base, const std::string& target) {
  const auto rel = fileutil::RelPath(base, target);
  return rel && *rel != "." && fileutil::IsBelow(*rel);
}

// O_PATH gives a handle that serves as a starting point for the calls below it but cannot be read.
// The root itself may be a link, as O_NOFOLLOW is not set here.
Result<fileutil::UniqueFd> OpenRoot(const std::string& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileutil::OsError("open", root, errno);
  return fileutil::UniqueFd(fd);
}

// The folder that holds `rel`, reached beneath the root through no link.
Result<fileutil::UniqueFd> OpenParent(int root_fd, const KnowledgeBasePath& where) {
  const std::string parent = fileutil::Dir(where.relative);
  return fileutil::OpenBeneath(root_fd, parent, O_PATH | O_DIRECTORY, where.root + "/" + parent);
}

// Makes every folder of `rel_dir` below the root (0755), each reached through no link.
Result<fileutil::UniqueFd> MakeFolders(int root_fd, const std::string& root, const std::string& rel_dir) {
  // Starts from a descriptor of its own, so `current` can be replaced at each level without
  // closing the caller's root.
  fileutil::UniqueFd current = VUSK_TRY(fileutil::OpenBeneath(root_fd, ".", O_PATH | O_DIRECTORY, root));
  if (rel_dir == "." || rel_dir.empty()) return current;
  std::string walked = root;
  for (size_t start = 0; start < rel_dir.size();) {
    // For the last segment find returns npos and min turns it into the end of the text. With "a/b"
    // the segments are "a" (0 to 1) and "b" (2 to 3); `start` then becomes 4 and the loop ends.
    const size_t end = std::min(rel_dir.find('/', start), rel_dir.size());
    const std::string part = rel_dir.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    walked += "/" + part;
    // An existing name is accepted here whatever it is; the O_DIRECTORY open that follows fails if
    // it is not a folder. Folders made before a failure stay.
    if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      return fileutil::OsError("mkdir", walked, errno);
    }
    current = VUSK_TRY(fileutil::OpenBeneath(current.get(), part, O_PATH | O_DIRECTORY, walked));
  }
  return current;
}

// Twelve random hex digits keep parallel saves apart. The leading dot hides a file left by a crash
// from the tree, which skips such names.
std::string TempName() {
  std::random_device random;
  std::string name = ".vusk-kb-";
  for (int i = 0; i < 12; ++i) name += "0123456789abcdef"[random() % 16];
  return name + ".tmp";
}

// The whole content into a new file beside `name`, flushed, then renamed over it: a crash or a
// full disk leaves the old note whole.
Status ReplaceAt(int dir_fd, const std::string& name, std::string_view content, const std::string& shown) {
  const std::string tmp = TempName();
  // O_EXCL makes a name that is already taken an error, so an existing file or link is never
  // written through.
  fileutil::UniqueFd out(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return fileutil::OsError("create", shown, errno);
  // The error number is passed as an argument, so it is read before the close and unlink here can
  // change errno.
  auto fail = [&](const char* op, int err) {
    out = fileutil::UniqueFd();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return Status(fileutil::OsError(op, shown, err));
  };
  // The mode given to openat is cut by the process's umask; this sets 0644 regardless. The saved
  // file gets this mode even if the one it replaces had another.
  if (::fchmod(out.get(), 0644) != 0) return fail("chmod", errno);
  // write may take part of the data, so the loop goes on from `done`. EINTR is retried, and a
  // return of 0 is reported as EIO, since it would otherwise loop for ever.
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(out.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // The flush comes before the rename, so the name does not point to data that has yet to reach
  // the disk.
  if (::fsync(out.get()) != 0) return fail("fsync", errno);
  // release gives up ownership first, so `fail` does not close the same descriptor number a second
  // time.
  if (::close(out.release()) != 0) return fail("close", errno);
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return fail("rename", errno);
  return Ok();
}

// Walks depth first and takes one from the shared `budget` for each entry listed, so a large
// folder met early can use up what later ones would need. Folders at the depth limit are listed
// without children. Entries that cannot be examined are skipped, and a folder that cannot be
// opened appears empty, so one bad entry does not fail the whole tree.
void ListInto(int dir_fd, const std::string& prefix, int depth, size_t& budget, std::vector<KnowledgeBaseEntry>& out) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and `dir_fd` stays with the caller.
  const int listed = ::dup(dir_fd);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    return;
  }
  while (budget > 0) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    // Links are not followed, so a link to a folder has isDir false and is not entered.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    --budget;
    KnowledgeBaseEntry node{.name = name, .path = prefix.empty() ? name : prefix + "/" + name, .isDir = S_ISDIR(st.st_mode)};
    if (node.isDir && depth < kMaxKnowledgeBaseTreeDepth) {
      fileutil::UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.valid()) ListInto(child.get(), node.path, depth + 1, budget, node.children);
    }
    out.push_back(std::move(node));
  }
  ::closedir(dir);
  // Folders first, then by byte order of the name. Sorting comes after the budget has been spent,
  // so in a cut-off listing the order of readdir decides which entries are there.
  std::sort(out.begin(), out.end(), [](const KnowledgeBaseEntry& a, const KnowledgeBaseEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return a.name < b.name;
  });
}

}  // namespace

// The text checks come first, so a refused path does not get as far as ensureKnowledgeBaseRoot. "
// notes/a.md " is trimmed to the relative path "notes/a.md", and the target is the root, a slash
// and that path.
Result<KnowledgeBasePath> resolveKnowledgeBasePath(std::string_view kb, std::string_view rel) {
  const std::string trimmed(TrimSpace(rel));
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos || trimmed.front() == '/') return Refused();
  if (HasDotSegment(trimmed)) return Refused();
  const std::string cleaned = fileutil::CleanPath(trimmed);
  if (cleaned == "." || cleaned.empty()) return Refused();
  const std::string configured = VUSK_TRY(ensureKnowledgeBaseRoot(kb));
  std::error_code ec;
  const std::string root = fileutil::CleanPath(std::filesystem::absolute(configured, ec).string());
  if (ec) return fileutil::OsError("absolute", configured, ec.value());
  const std::string target = root + "/" + cleaned;
  if (!StrictlyBelow(root, target)) return Refused();
  // The second comparison uses resolved paths, so a link inside the folder that leads out of it is
  // refused although its text looks fine. The result keeps the unresolved paths, which the callers
  // open and show.
  const std::string real_root = VUSK_TRY(builtin::realPath(root));
  const std::string real_target = VUSK_TRY(builtin::realPath(target));
  if (!StrictlyBelow(real_root, real_target)) return Refused();
  return KnowledgeBasePath{.root = root, .relative = cleaned, .target = target};
}

Result<std::vector<KnowledgeBaseEntry>> knowledgeBaseTree(std::string_view kb) {
  const std::string root = VUSK_TRY(ensureKnowledgeBaseRoot(kb));
  fileutil::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fileutil::OsError("open", root, errno);
  std::vector<KnowledgeBaseEntry> out;
  size_t budget = kMaxKnowledgeBaseTreeEntries;
  ListInto(dir.get(), "", 0, budget, out);
  return out;
}

json::Value knowledgeBaseTreeJSON(const std::vector<KnowledgeBaseEntry>& entries) {
  json::Value out = json::Value::array();
  for (const KnowledgeBaseEntry& e : entries) {
    json::Value node{{"name", e.name}, {"path", e.path}, {"isDir", e.isDir}};
    // The key is left out for files, for empty folders and for folders whose children were not
    // listed, so a reader has to go by isDir to tell a folder.
    if (!e.children.empty()) node["children"] = knowledgeBaseTreeJSON(e.children);
    out.push_back(std::move(node));
  }
  return out;
}

Result<json::Value> readKnowledgeBaseFile(std::string_view kb, std::string_view rel) {
  const KnowledgeBasePath where = VUSK_TRY(resolveKnowledgeBasePath(kb, rel));
  const fileutil::UniqueFd root = VUSK_TRY(OpenRoot(where.root));
  const fileutil::UniqueFd file =
      VUSK_TRY(fileutil::OpenBeneath(root.get(), where.relative, O_RDONLY | O_NONBLOCK, where.target));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fileutil::OsError("stat", where.target, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("知识库中的“" + where.relative + "”不是普通文件，无法打开");
  auto content = fileutil::ReadAllCapped(file.get(), kMaxKnowledgeBaseContentBytes, where.target);
  // The size error gets a message for the panel; other read errors pass through VUSK_TRY below.
  // The message spells out the limit as text, so it has to change together with the constant.
  if (!content.ok() && content.error().Has(fileutil::kFileTooLarge)) {
    return Error::New("“" + where.relative + "”超过 20 MiB，知识库面板不能打开，请在其他程序中查看");
  }
  const std::string path(rel);
  return json::Value{{"path", path}, {"name", fileutil::Base(path)}, {"content", VUSK_TRY(std::move(content))}};
}

// Makes missing parent folders first, then replaces the file as a whole. If the write fails,
// folders already made remain.
Status saveKnowledgeBaseFile(std::string_view kb, std::string_view rel, std::string_view content) {
  const KnowledgeBasePath where = VUSK_TRY(resolveKnowledgeBasePath(kb, rel));
  const fileutil::UniqueFd root = VUSK_TRY(OpenRoot(where.root));
  auto parent = MakeFolders(root.get(), where.root, fileutil::Dir(where.relative));
  if (!parent.ok()) return Error::Wrap("failed to create directories", parent.error());
  Status written = ReplaceAt(parent->get(), fileutil::Base(where.relative), content, where.target);
  if (!written.ok()) return Error::Wrap("failed to write file", written.error());
  return Ok();
}

Status createKnowledgeBaseDirectory(std::string_view kb, std::string_view rel) {
  if (TrimSpace(rel).empty()) return Error::New("directory name is required");
  const KnowledgeBasePath where = VUSK_TRY(resolveKnowledgeBasePath(kb, rel));
  const fileutil::UniqueFd root = VUSK_TRY(OpenRoot(where.root));
  // The whole relative path is made, parents included. A folder that already exists counts as
  // success.
  VUSK_TRY(MakeFolders(root.get(), where.root, where.relative));
  return Ok();
}

Status deleteKnowledgeBaseEntry(std::string_view kb, std::string_view rel) {
  const KnowledgeBasePath where = VUSK_TRY(resolveKnowledgeBasePath(kb, rel));
  const fileutil::UniqueFd root = VUSK_TRY(OpenRoot(where.root));
  const fileutil::UniqueFd parent = VUSK_TRY(OpenParent(root.get(), where));
  const std::string name = fileutil::Base(where.relative);
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fileutil::OsError("stat", where.target, errno);
  }
  // The kind is read without following links, so a link to a folder takes this branch and its
  // target stays.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return fileutil::OsError("remove", where.target, errno);
    return Ok();
  }
  // Through the pinned parent: a folder swapped for a link meanwhile is removed as the link.
  return fileutil::RemoveTree("/proc/self/fd/" + std::to_string(parent.get()) + "/" + name);
}

// Moves an entry within one root and does not replace an existing one. The new parent folder must
// exist, since it is opened and not made. Renaming a path to itself finds the entry in place and
// reports that the target exists.
Status renameKnowledgeBaseEntry(std::string_view kb, std::string_view from, std::string_view to) {
  if (TrimSpace(from).empty() || TrimSpace(to).empty()) return Error::New("old and new paths are required");
  const KnowledgeBasePath old_path = VUSK_TRY(resolveKnowledgeBasePath(kb, from));
  const KnowledgeBasePath new_path = VUSK_TRY(resolveKnowledgeBasePath(kb, to));
  if (old_path.root != new_path.root) return Refused();
  const fileutil::UniqueFd root = VUSK_TRY(OpenRoot(old_path.root));
  const fileutil::UniqueFd old_parent = VUSK_TRY(OpenParent(root.get(), old_path));
  const fileutil::UniqueFd new_parent = VUSK_TRY(OpenParent(root.get(), new_path));
  const std::string old_name = fileutil::Base(old_path.relative), new_name = fileutil::Base(new_path.relative);
  struct stat st {};
  if (::fstatat(old_parent.get(), old_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fileutil::OsError("stat", old_path.target, errno);
  }
  const std::string shown_new(TrimSpace(to));
  if (::fstatat(new_parent.get(), new_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Error::New("target already exists: " + shown_new);
  }
  // errno still belongs to the fstatat above, so no call may come between them. A failure other
  // than "not there" leaves the question open and stops the rename.
  if (errno != ENOENT) return fileutil::OsError("stat", new_path.target, errno);
  // RENAME_NOREPLACE closes the gap after the check above: a target that appears in between gives
  // EEXIST and the same message, and is not overwritten.
  if (::renameat2(old_parent.get(), old_name.c_str(), new_parent.get(), new_name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return Error::New("target already exists: " + shown_new);
    return fileutil::OsError("rename", old_path.target, errno);
  }
  return Ok();
}

}  // namespace vusk::desktop

/*
 * Lists, previews, opens and reveals files of the active tab's workspace, and registers these
 * calls with the app. A workspace path is first checked as text against the base folder, then
 * opened beneath a descriptor of that folder, so a link cannot lead out of it. Failures take the
 * shape each caller expects: an empty list, a preview with an "err" text, or an Error. Media files
 * are answered with a tokenised URL, other files with their decoded text. Revealing a plain path
 * is the exception and is not tied to a workspace.
 */
#include "desktop/shell/workspace_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "desktop/account/projects_registry.h"
#include "desktop/shell/app.h"
#include "desktop/shell/panel_args.h"
#include "desktop/shell/workspace_launch.h"
#include "desktop/shell/workspace_media.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileref/fileref.h"
#include "internal/fileutil/encoding/encoding.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {

namespace {

// Compared with a single entry name, so these are hidden at every depth. Case matters.
constexpr std::array<std::string_view, 7> kHiddenNames = {".codex", ".DS_Store", ".git", ".npm",
                                                          ".pnpm-store", "node_modules", "Thumbs.db"};
// Compared with the path from the base, so "dist" is left out at the top while "notes/dist" is
// listed.
constexpr std::array<std::string_view, 9> kSkippedFolders = {
    "bin", "desktop/build", "desktop/frontend/dist", "dist", "npm/.stage", "site/.astro", "site/dist", "stage", "tmp"};

bool Hidden(std::string_view name) {
  return std::find(kHiddenNames.begin(), kHiddenNames.end(), name) != kHiddenNames.end();
}
bool Skipped(std::string_view rel) {
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), rel) != kSkippedFolders.end();
}

Error InvalidArgument() { return Error::New(fileutil::ErrnoText(EINVAL)); }

// `abs` (from workspacePathForBase) as a path below `base` for openat2: "." for the base.
std::string RelBelow(const std::string& base, const std::string& abs) {
  return fileutil::RelPath(fileutil::CleanPath(base), abs).value_or(".");
}

// O_PATH gives a descriptor that serves only as a starting point for further opens. Links in the
// base path itself are followed; the ban on links holds for what lies below.
Result<fileutil::UniqueFd> OpenBase(const std::string& base) {
  const int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileutil::OsError("open", base, errno);
  return fileutil::UniqueFd(fd);
}

// `path` resolved beneath `base` through no link, as an O_PATH descriptor with its status.
struct Located {
  std::string abs;
  std::string rel;
  // Kept so that a later open starts from the same folder, even if the base path has come to name
  // another one.
  fileutil::UniqueFd root;
  fileutil::UniqueFd fd;
  struct stat st {};
};

// The text check comes first, because RelBelow expects a path that passed it.
Result<Located> Locate(const std::string& base, const std::string& path) {
  Located l;
  l.abs = VUSK_TRY(workspacePathForBase(base, path));
  l.rel = RelBelow(base, l.abs);
  l.root = VUSK_TRY(OpenBase(fileutil::CleanPath(base)));
  // O_PATH needs no read permission on the file and does not wait on a pipe, so the type can be
  // looked at before anything is opened for reading.
  l.fd = VUSK_TRY(fileutil::OpenBeneath(l.root.get(), l.rel, O_PATH | O_CLOEXEC, path));
  // The status comes from the descriptor, not the path, so it describes the very file that was
  // opened.
  if (::fstat(l.fd.get(), &l.st) != 0) return fileutil::OsError("stat", path, errno);
  return l;
}

// Every preview starts with these keys, so a reply that ends early still has its full shape.
json::Value Preview(const std::string& path) {
  return json::Value{{"path", path}, {"body", ""}, {"size", 0}, {"truncated", false}, {"binary", false}};
}

// Reads up to `cap` bytes; short reads of a regular file continue until the end or the cap.
Result<std::string> ReadUpTo(int fd, size_t cap, const std::string& path) {
  std::string out(cap, '\0');
  size_t got = 0;
  while (got < cap) {
    const ssize_t n = ::read(fd, out.data() + got, cap - got);
    // A signal interrupted the read before any byte arrived; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileutil::OsError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Finds a byte order mark: UTF-8, or UTF-16 in either byte order.
bool HasMark(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") return true;
  return b.size() >= 2 && (b.substr(0, 2) == "\xFF\xFE" || b.substr(0, 2) == "\xFE\xFF");
}

// The length of the sequence a lead byte starts (0: not a lead byte) and the range its second
// byte must fall in.
struct Lead {
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};
// C0, C1 and F5 to FF start no valid sequence. The narrowed second bytes shut out overlong forms
// (E0, F0), surrogates (ED) and values above U+10FFFF (F4). ED is tested before the range E1 to
// EF, which contains it.
Lead LeadOf(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

}  // namespace

// An empty root or "." means the current folder; a relative one is taken from there. Links are not
// resolved and the folder need not exist.
std::string workspaceBaseFromRoot(std::string_view root) {
  const std::string trimmed(TrimSpace(root));
  std::error_code ec;
  if (trimmed.empty() || trimmed == ".") {
    auto cwd = std::filesystem::current_path(ec);
    return ec ? "." : fileutil::CleanPath(cwd.string());
  }
  auto abs = std::filesystem::absolute(trimmed, ec);
  return ec ? fileutil::CleanPath(trimmed) : fileutil::CleanPath(abs.string());
}

Result<std::string> activeWorkspaceBase(TabRegistry& tabs) {
  TabPtr tab = tabs.activeTab();
  if (!tab) return errLocalCaseUnavailable();
  std::string root;
  {
    // Only the copy of the root happens under the lock.
    std::shared_lock lock(tabs.mu);
    root = tab->WorkspaceRoot;
  }
  return workspaceBaseFromRoot(root);
}

// Judges the text only and touches no file, so links are left to the later open. With base /w,
// "a/../b" gives /w/b, "../x" fails with the EACCES text and an empty path with the EINVAL text.
// An absolute path is accepted when it lies in the base.
Result<std::string> workspacePathForBase(const std::string& base, const std::string& path) {
  const std::string clean_base = fileutil::CleanPath(base);
  if (path.empty()) return InvalidArgument();
  const std::string abs = path.front() == '/' ? fileutil::CleanPath(path) : fileutil::CleanPath(clean_base + "/" + path);
  auto rel = fileutil::RelPath(clean_base, abs);
  if (!rel) return InvalidArgument();
  if (!fileutil::IsBelow(*rel)) return Error::New(fileutil::ErrnoText(EACCES));
  return abs;
}

// Any failure gives an empty array, so the caller cannot tell it from an empty folder.
json::Value listWorkspaceDir(const std::string& base, const std::string& rel) {
  json::Value none = json::Value::array();
  std::string dir = fileutil::CleanPath(base);
  if (!rel.empty()) {
    auto abs = workspacePathForBase(base, rel);
    if (!abs.ok()) return none;
    dir = *abs;
  }
  auto root = OpenBase(fileutil::CleanPath(base));
  if (!root.ok()) return none;
  auto folder = fileutil::OpenBeneath(root->get(), RelBelow(base, dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC, rel);
  if (!folder.ok()) return none;
  DIR* d = ::fdopendir(folder->get());
  if (d == nullptr) return none;
  // From here closedir owns the descriptor. Released earlier, it would leak if fdopendir failed;
  // not released, it would be closed twice.
  folder->release();

  // Stripped of its outer slashes, this prefix is joined with an entry's name to match
  // kSkippedFolders, whose paths have none.
  std::string prefix(rel);
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix == ".") prefix.clear();

  struct Item {
    std::string lower, name;
  };
  std::vector<Item> dirs, files;
  size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    // A folder of a million files lists its first entries rather than stalling the page.
    if (++seen > kMaxListedEntries) break;
    const std::string name = e->d_name;
    if (name == "." || name == ".." || Hidden(name)) continue;
    struct stat st {};
    // Links are not followed, so a link counts as neither folder nor file and is not listed. An
    // entry that vanished meanwhile is skipped.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (Skipped(prefix.empty() ? name : prefix + "/" + name)) continue;
      dirs.push_back({ToLower(name), name});
    } else if (S_ISREG(st.st_mode)) {
      files.push_back({ToLower(name), name});
    }
  }
  ::closedir(d);
  // Sorts without regard to case; folders are put out before files.
  auto by_name = [](const Item& a, const Item& b) { return a.lower < b.lower; };
  std::sort(dirs.begin(), dirs.end(), by_name);
  std::sort(files.begin(), files.end(), by_name);
  json::Value out = json::Value::array();
  for (const Item& i : dirs) out.push_back({{"name", i.name}, {"isDir", true}});
  for (const Item& i : files) out.push_back({{"name", i.name}, {"isDir", false}});
  return out;
}

// Removes a last character that a cut left incomplete, and nothing else. For "a" E8 AF, the loop
// passes AF, finds the lead E8, which wants three bytes where two are left, and returns "a". Text
// that is broken in another way comes back unchanged, so that the caller can still see it.
std::string_view trimUTF8PartialSuffix(std::string_view b) {
  if (IsValidUtf8(b)) return b;
  const size_t n = b.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    const size_t at = n - back;
    const auto c = static_cast<unsigned char>(b[at]);
    // A continuation byte; the lead lies further back.
    if ((c & 0xC0) == 0x80) continue;
    // A fault before the last character is not the work of a cut.
    if (!IsValidUtf8(b.substr(0, at))) return b;
    const Lead lead = LeadOf(c);
    // Either the sequence has all its bytes or the byte is no lead at all (length 0); neither is a
    // cut character.
    if (lead.len <= static_cast<int>(back)) return b;
    // No further byte could complete ED A0, for example, so it is not a cut character either.
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(b[at + 1]);
      if (second < lead.lo || second > lead.hi) return b;
    }
    return b.substr(0, at);
  }
  return b;
}

json::Value readWorkspaceFile(const std::string& base, const std::string& path, MediaTokenStore* media) {
  json::Value out = Preview(path);
  // Locate repeats this check; doing it here gives such paths one fixed text instead of a system
  // error.
  if (!workspacePathForBase(base, path).ok()) {
    out["err"] = "invalid path";
    return out;
  }
  auto located = Locate(base, path);
  if (!located.ok()) {
    out["err"] = located.error().Text();
    return out;
  }
  const struct stat& st = located->st;
  if (S_ISDIR(st.st_mode)) {
    out["err"] = "path is a directory";
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out["err"] = "path is not a regular file";
    return out;
  }
  out["size"] = static_cast<int64_t>(st.st_size);

  const auto [kind, mime] = previewMediaKind(located->abs);
  // Media is not read here: the reply carries a URL and an empty body, and the preview size limit
  // does not apply.
  if (!kind.empty()) {
    if (media == nullptr) {
      out["err"] = "preview unavailable";
      return out;
    }
    const std::string name = fileutil::Base(located->abs);
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    const std::string token =
        media->create(located->abs, name, mime, kind, st.st_size, mtime, fileutil::CleanPath(base));
    out["kind"] = kind;
    out["mime"] = mime;
    out["url"] = mediaURL(token, name);
    return out;
  }

  // The descriptor from Locate cannot be read, so the file is opened again beneath the same
  // folder. O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place, and the
  // new descriptor's type is checked again.
  auto fd = fileutil::OpenBeneath(located->root.get(), located->rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC, path);
  if (!fd.ok()) {
    out["err"] = fd.error().Text();
    return out;
  }
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    out["err"] = "path is not a regular file";  // replaced since it was looked at
    return out;
  }
  // The extra byte tells a file that just fits from a longer one: kMaxPreviewBytes bytes are not
  // truncated, one more is.
  auto bytes = ReadUpTo(fd->get(), kMaxPreviewBytes + 1, path);
  if (!bytes.ok()) {
    out["err"] = bytes.error().Text();
    return out;
  }
  std::string data = std::move(*bytes);
  const bool truncated = data.size() > kMaxPreviewBytes;
  if (truncated) data.resize(kMaxPreviewBytes);
  out["truncated"] = truncated;

  // Must come before the NUL test: UTF-16 text is full of NULs ("A" is 41 00) and would pass for
  // binary.
  if (HasMark(data)) {
    // A cut may split the last character; decoding replaces it rather than passing it on.
    std::string body = encoding::Decode(data, encoding::Detect(data));
    out["body"] = IsValidUtf8(body) ? body : std::string(trimUTF8PartialSuffix(body));
    return out;
  }
  if (data.find('\0') != std::string::npos) {
    out["binary"] = true;
    return out;
  }
  // Only a cut text is trimmed; otherwise half a character at the cut could make detection
  // misjudge the whole. An uncut file with a broken end goes to Detect as it is. `text` points
  // into `data`.
  std::string_view text = truncated ? trimUTF8PartialSuffix(data) : std::string_view(data);
  const encoding::Kind k = encoding::Detect(text);
  if (k == encoding::Kind::LossyUTF8) {
    out["binary"] = true;
    return out;
  }
  out["body"] = encoding::Decode(text, k);
  return out;
}

// Locate must find the path before anything is launched; whatever its reason for failing, the
// caller gets the one EINVAL text.
Status openWorkspacePath(const std::string& base, const std::string& path) {
  auto located = Locate(base, path);
  if (!located.ok()) return InvalidArgument();
  return launchOpen(located->abs);
}

Status revealWorkspacePath(const std::string& base, const std::string& path) {
  auto located = Locate(base, path);
  if (!located.ok()) return InvalidArgument();
  return launchReveal(located->abs);
}

// Takes a path from anywhere, a relative one from the current folder, and does not check that it
// exists.
Status revealPath(std::string_view path) {
  const std::string trimmed(TrimSpace(path));
  if (trimmed.empty()) return InvalidArgument();
  std::error_code ec;
  auto abs = std::filesystem::absolute(trimmed, ec);
  return launchReveal(ec ? trimmed : fileutil::CleanPath(abs.string()));
}

// Each handler looks up the active base at call time, so a switch of tabs takes effect with the
// next call. `app` must outlive the handlers.
void registerWorkspaceMethods(App& app) {
  BoundMethods& m = app.methods();
  m.Register("ListDir", [&app](const json::Value& args) -> Result<json::Value> {
    auto base = activeWorkspaceBase(app.tabs());
    if (!base.ok()) return json::Value::array();
    return listWorkspaceDir(*base, argString(args, 0));
  });
  m.Register("SearchFileRefs", [&app](const json::Value& args) -> Result<json::Value> {
    auto base = activeWorkspaceBase(app.tabs());
    // Null when there is no workspace, an empty array when nothing matched.
    if (!base.ok()) return json::Value();
    json::Value out = json::Value::array();
    for (const auto& hit : fileref::Search(*base, argString(args, 0), 20)) {
      out.push_back({{"name", hit.Path}, {"isDir", hit.IsDir}});
    }
    return out;
  });
  m.Register("ReadFile", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string path = argString(args, 0);
    auto base = activeWorkspaceBase(app.tabs());
    if (!base.ok()) {
      // The same shape as a real preview, so the page needs no separate case for a missing
      // workspace.
      json::Value out = Preview(path);
      out["err"] = "invalid path";
      return out;
    }
    return readWorkspaceFile(*base, path, app.ensureMediaTokenStore());
  });
  m.Register("OpenWorkspacePath", [&app](const json::Value& args) -> Result<json::Value> {
    auto base = activeWorkspaceBase(app.tabs());
    if (!base.ok()) return Error(InvalidArgument());
    VUSK_TRY(openWorkspacePath(*base, argString(args, 0)));
    return json::Value();
  });
  m.Register("RevealWorkspacePath", [&app](const json::Value& args) -> Result<json::Value> {
    auto base = activeWorkspaceBase(app.tabs());
    if (!base.ok()) return Error(InvalidArgument());
    VUSK_TRY(revealWorkspacePath(*base, argString(args, 0)));
    return json::Value();
  });
  // Captures no app, since the path is not tied to a tab.
  m.Register("RevealPath", [](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(revealPath(argString(args, 0)));
    return json::Value();
  });
}

}  // namespace vusk::desktop

// Reading the content of a file or folder reference.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "internal/attachment/attachment.h"
#include "internal/base/strings.h"
#include "internal/config/stored_keys.h"
#include "internal/fileref/ref_fs.h"
#include "internal/fileref/refs.h"
#include "internal/fileutil/dir_list.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/remove_tree.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::fileref {
namespace {

constexpr char kDirTruncated[] = "\n…[truncated; directory has more entries]…";
constexpr char kKeysNotShown[] = "credentials file is not shown";
constexpr char kSupportNotShown[] =
    "the program's support folder (sessions, stored keys) is not shown";

// What was opened is checked again: the name looked at may have been swapped for a link since.
Status RefuseOpenedKeyFile(int fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fileutil::OsError("stat", shown, errno);
  if (config::StoredKeyFiles::Current().HoldsOpened(st)) return Error::New(kKeysNotShown);
  return Ok();
}

// A listing leaves the support folder out (a root at HOME holds it).
bool IsSupportFolderEntry(int dir_fd, const char* name) {
  // Flags of 0 follow a link, so the folder it leads to is compared. An entry whose status cannot
  // be read counts as not being the support folder.
  struct stat st;
  return ::fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode) &&
         config::StoredKeyFiles::Current().IsSupportFolder(st);
}

// A folder matched here is not listed, counted or entered. The comparison is case-sensitive.
bool SkippedDir(std::string_view name) {
  return name == ".git" || name == ".idea" || name == ".vscode" || name == ".DS_Store" ||
         name == "__pycache__" || name == "node_modules";
}

bool IsPdf(std::string_view path) {
  std::string base = ToLowerASCII(fileutil::Base(path));
  return base.size() >= 4 && base.compare(base.size() - 4, 4, ".pdf") == 0;
}

// A private copy, named like the file, of the `size` bytes of the open file `fd`, in a folder
// of its own (0700) that goes away with it.
class PrivateCopy {
 public:
  // The copy is limited to `size`, the size the caller took from the open file, so bytes appended
  // later are left out.
  static Result<PrivateCopy> Of(int fd, const std::string& name, int64_t size) {
    std::error_code ec;
    // mkdtemp writes the chosen name over the X's in place, so the string must be writable and
    // holds the real folder name only after the call.
    std::string dir = (std::filesystem::temp_directory_path(ec) / "vusk-pdf-XXXXXX").string();
    if (ec || ::mkdtemp(dir.data()) == nullptr) return fileutil::OsError("mkdtemp", dir, errno);
    // Built as soon as the folder exists, so that each error return below removes the folder
    // through the destructor.
    PrivateCopy copy(dir, dir + "/" + name);
    fileutil::UniqueFd out(
        ::open(copy.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return fileutil::OsError("create", copy.path_, errno);
    off_t offset = 0;
    while (offset < size) {
      // sendfile advances `offset` itself and leaves the read position of `fd` alone. It may copy
      // less than asked, hence the loop.
      const ssize_t n = ::sendfile(out.get(), fd, &offset, static_cast<size_t>(size - offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fileutil::OsError("copy", name, errno);
      if (n == 0) break;  // the file shrank: what is there is what gets read
    }
    return copy;
  }
  // The source's dir_ is emptied with exchange because a moved-from string has no guaranteed
  // value; a leftover name would make two objects remove the same folder.
  PrivateCopy(PrivateCopy&& o) noexcept
      : dir_(std::exchange(o.dir_, {})), path_(std::move(o.path_)) {}
  PrivateCopy& operator=(PrivateCopy&&) = delete;
  ~PrivateCopy() {
    if (!dir_.empty()) (void)fileutil::RemoveTree(dir_);
  }
  // Names a file that exists only as long as this object does.
  const std::string& path() const { return path_; }

 private:
  PrivateCopy(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  std::string dir_;
  std::string path_;
};

// A PDF past this size is not copied for the extractor: the copy would cost its size in the
// temporary folder (memory, where that is a tmpfs), and a disk image named ".pdf" has no end.
constexpr int64_t kMaxPdfCopyBytes = static_cast<int64_t>(fileutil::kMaxWholeFileBytes);

// A failed extraction becomes the content of the reference instead of an error, so the model still
// learns of the file and its path.
std::string PdfUnavailable(const std::string& shown, int64_t size, const std::string& why) {
  return "[PDF file " + shown + ", " + std::to_string(size) +
         " bytes — text extraction unavailable: " + why +
         ". If this is a scanned/image-only PDF, use OCR or an available multimodal/vision "
         "tool with this path.]";
}

// `shown` names the file to the model; `read` is the file the extractor gets.
std::string PdfContent(const RefHost& host, const std::string& shown, const std::string& read,
                       int64_t size) {
  // The host's extractor, when set, replaces the built-in one entirely; host.pdf_options reach
  // only the latter.
  auto got = host.extract_pdf ? host.extract_pdf(read) : ExtractPdfText(read, host.pdf_options);
  if (!got.ok()) return PdfUnavailable(shown, size, got.error().Text());
  // Text of nothing but white space, as a scanned PDF may give, counts as none. The view points
  // into `got`, which must outlive it.
  std::string_view text = TrimSpace(got->text);
  if (text.empty()) {
    return "[PDF file " + shown + ", " + std::to_string(size) +
           " bytes — no extractable text found. It may be scanned/image-only; use OCR or an "
           "available multimodal/vision tool with this path.]";
  }
  std::string out = "[PDF text extracted from " + shown + " using " + got->tool;
  if (got->truncated) out += "; truncated to the first " + std::to_string(kMaxFileRefBytes) + " bytes";
  out += "]\n";
  out.append(text);
  return out;
}

// `head` holds at most kMaxFileRefBytes + 1 leading bytes of a file of `size` bytes.
std::string FileContent(std::string_view head, const std::string& shown, int64_t size,
                        bool scoped) {
  // Images are tested before the NUL probe below, since their data commonly holds NUL bytes and
  // would be reported as a plain binary file.
  std::string mime = ImageMime(head.substr(0, 512), shown);
  if (!mime.empty()) {
    std::string what = "[image file " + shown + ", mime=" + mime + ", " + std::to_string(size) +
                       " bytes — ";
    if (scoped) {
      return what +
             "attached to this turn as model image input when the selected model supports "
             "vision; no local extraction tool is needed for direct visual understanding.]";
    }
    return what +
           "not attached as model image input because no workspace root is available. Use a "
           "workspace-scoped file reference or image attachment to send it to a vision-capable "
           "model.]";
  }
  if (head.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) {
    return "[binary file " + shown + ", " + std::to_string(size) + " bytes — not shown]";
  }
  // The one extra byte in `head` tells a full file from a cut one: at exactly kMaxFileRefBytes
  // everything is shown, with one byte more the notice is added.
  if (head.size() <= kMaxFileRefBytes) return std::string(head);
  return std::string(head.substr(0, kMaxFileRefBytes)) + "\n…[truncated; file is " +
         std::to_string(size) + " bytes]…";
}

// Asks for one byte more than is shown, which is how FileContent notices a longer file. A read may
// return fewer bytes than asked, so it repeats until the buffer is full or the file ends.
Result<std::string> ReadHead(int fd, const std::string& shown) {
  std::string out(kMaxFileRefBytes + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileutil::OsError("read", shown, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Lists a folder below the root depth first, in the order the file system returns entries.
Status WalkRootDir(const internal::Confined& c, const std::string& rel, int depth,
                   std::string* out, size_t* count) {
  // The first call has depth 0, so folders down to depth kMaxDirDepth are opened; one level deeper
  // is named in its parent's listing but not entered. Reaching a limit is not an error.
  if (depth > kMaxDirDepth || *count >= kMaxDirEntries) return Ok();
  auto fd = VUSK_TRY(fileutil::OpenBeneath(c.root_fd.get(), rel,
                                           O_RDONLY | O_DIRECTORY | O_NONBLOCK, rel));
  // fdopendir takes over the descriptor, so it is released from its owner here and closed by
  // closedir; keeping both owners would close it twice.
  DIR* dir = ::fdopendir(fd.release());
  if (dir == nullptr) return fileutil::OsError("open", rel, errno);
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  while (*count < kMaxDirEntries) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return fileutil::OsError("readdir", rel, errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it is looked up. Links are not followed,
    // which keeps a linked folder from being entered.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (is_dir && (SkippedDir(name) || IsSupportFolderEntry(::dirfd(dir), e->d_name))) continue;
    // Only the bare name is written: a folder "src" holding "a.c" gives "src/" and then "a.c".
    out->append(name).append(is_dir ? "/\n" : "\n");
    ++*count;
    // `count` is shared by all levels, so the entry limit holds for the whole tree and not for
    // each folder.
    if (is_dir) VUSK_TRY(WalkRootDir(c, rel == "." ? name : rel + "/" + name, depth + 1, out, count));
  }
  return Ok();
}

// Lists a folder named without a root: lexical order, paths relative to it, no depth limit.
Status WalkDir(const std::string& top, const std::string& rel, std::string* out, size_t* count) {
  auto entries = VUSK_TRY(fileutil::ListDirNoFollow(rel.empty() ? top : top + "/" + rel));
  for (const auto& e : entries) {
    if (*count >= kMaxDirEntries) return Ok();
    bool is_dir = e.kind == fileutil::EntryKind::kDir;
    std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (is_dir && (SkippedDir(e.name) || config::StoredKeyFiles::Current().InSupportFolder(top + "/" + path))) {
      continue;
    }
    out->append(path).append(is_dir ? "/\n" : "\n");
    ++*count;
    if (is_dir) VUSK_TRY(WalkDir(top, path, out, count));
  }
  return Ok();
}

// Looks at the path first, then opens it for reading and checks that both are the same file.
// Content is read or copied only after that and after the key file check.
Result<std::string> ReadScoped(const RefHost& host, const std::string& token) {
  auto c = VUSK_TRY(internal::OpenRoot(host.root));
  auto rel = internal::WorkspaceRel(c.abs_root, token);
  if (!rel) return fileutil::OsError("open", token, ENOENT);
  auto st = VUSK_TRY(internal::StatBeneath(c, *rel));
  if (S_ISDIR(st.st_mode)) {
    std::string out;
    size_t count = 0;
    VUSK_TRY(WalkRootDir(c, *rel, 0, &out, &count));
    // The walk stops at the limit with an Ok status, so the count is the only sign of it.
    if (count >= kMaxDirEntries) out += kDirTruncated;
    return out;
  }
  // Refused before the open for reading, since opening a FIFO or device can block or have effects
  // of its own.
  if (!S_ISREG(st.st_mode)) {
    return Error::New("open " + *rel + ": is " + std::string(fileutil::FileKindName(st.st_mode)) +
                          ", not a regular file",
                      fileutil::kNotRegularFile);
  }
  auto fd = VUSK_TRY(fileutil::OpenBeneath(c.root_fd.get(), *rel, O_RDONLY | O_NONBLOCK, *rel));
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return fileutil::OsError("stat", *rel, errno);
  if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
    return Error::New("open " + *rel + ": changed while opening");
  }
  // Must come before both branches below, as the PDF branch copies the content and returns without
  // reaching ReadHead.
  VUSK_TRY(RefuseOpenedKeyFile(fd.get(), *rel));
  if (IsPdf(*rel)) {
    if (opened.st_size > kMaxPdfCopyBytes) {
      // PDFs are shown with their absolute path, because the texts tell the model to use a tool
      // "with this path"; other files keep the path relative to the root.
      return PdfUnavailable(c.abs_root + "/" + *rel, opened.st_size,
                            "larger than " + std::to_string(kMaxPdfCopyBytes) + " bytes");
    }
    // The extractor reads a copy of the file opened beneath the root, never the name: a link
    // swapped in meanwhile cannot point it outside the workspace.
    auto copy = PrivateCopy::Of(fd.get(), fileutil::Base(*rel), opened.st_size);
    if (!copy.ok()) return copy.error();
    // `copy` has to live until the extractor is done, since its destructor removes the file being
    // read.
    return PdfContent(host, c.abs_root + "/" + *rel, copy->path(), opened.st_size);
  }
  std::string head = VUSK_TRY(ReadHead(fd.get(), *rel));
  return FileContent(head, *rel, opened.st_size, true);
}

Result<std::string> ReadUnscoped(const RefHost& host, const std::string& path) {
  // Follows links and resolves a relative path against the working directory, as there is no root
  // to confine it to.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fileutil::OsError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) {
    std::string out;
    size_t count = 0;
    VUSK_TRY(WalkDir(path, "", &out, &count));
    if (count >= kMaxDirEntries) out += kDirTruncated;
    return out;
  }
  if (S_ISREG(st.st_mode) && IsPdf(path)) return PdfContent(host, path, path, st.st_size);
  auto fd = VUSK_TRY(fileutil::OpenRegularFile(path, {}));
  VUSK_TRY(RefuseOpenedKeyFile(fd.get(), path));
  std::string head = VUSK_TRY(ReadHead(fd.get(), path));
  return FileContent(head, path, st.st_size, false);
}

}  // namespace

// Content is tried first and the extension last, so a PNG named "x.jpg" is still a PNG when its
// bytes are recognised. An empty result means the file is not taken for an image.
std::string ImageMime(std::string_view head, std::string_view path) {
  std::string sniffed = attachment::DetectedMime(head);
  if (!sniffed.empty()) return sniffed;
  if (head.rfind("BM", 0) == 0) return "image/bmp";
  // The length is given because the literal starts with a NUL; without it the view would be empty.
  if (head.size() >= 4 && (head.substr(0, 4) == std::string_view("\0\0\1\0", 4) ||
                           head.substr(0, 4) == std::string_view("\0\0\2\0", 4))) {
    return "image/x-icon";
  }
  std::string base = ToLowerASCII(fileutil::Base(path));
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".webp") return "image/webp";
  return "";
}

// Judges by name, before anything is opened. A relative path is joined to the root first, so that
// it names the same file the later lookup will reach. Image references pass through here as well.
Status RefusePrivateRef(const RefHost& host, const std::string& path) {
  std::string abs = path;
  if (!host.root.empty() && !path.starts_with('/')) abs = host.root + "/" + path;
  const config::StoredKeyFiles keys = config::StoredKeyFiles::Current();
  if (keys.Holds(abs)) return Error::New(kKeysNotShown);
  if (keys.InSupportFolder(abs)) return Error::New(kSupportNotShown);
  return Ok();
}

// The refusal comes first for both routes; an empty root then selects the unconfined one.
Result<std::string> ReadFileRef(const RefHost& host, const std::string& path) {
  VUSK_TRY(RefusePrivateRef(host, path));
  return host.root.empty() ? ReadUnscoped(host, path) : ReadScoped(host, path);
}

}  // namespace vusk::fileref

/*
 * Stores images in a workspace folder under the SHA-256 of their bytes and reads them back as data
 * URLs. SaveImage validates the bytes first, then publishes them through a temporary file and a
 * hard link, so a final name never shows a half-written object. ReadDataURL treats the reference
 * as a claim and checks length, hash, media type and dimensions against the file. Both walk from a
 * workspace handle down to the store folder, and files are then named relative to that handle
 * rather than by full path.
 */
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <string>

#include "internal/attachment/attachment.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/store/base64.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::attachment {

namespace {

using fileutil::OsError;

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string NormalizeMime(std::string_view mime) {
  std::string out = ToLowerASCII(TrimSpace(mime));
  // Detection yields only "image/jpeg", so this alias has to be folded before the two are
  // compared.
  if (out == "image/jpg") out = "image/jpeg";
  return out;
}

std::string ExtensionOf(std::string_view mime) {
  if (mime == "image/gif") return ".gif";
  if (mime == "image/png") return ".png";
  if (mime == "image/jpeg") return ".jpg";
  if (mime == "image/webp") return ".webp";
  return "";
}

// Opens `rel` beneath the root handle; no component may lead outside the root.
Result<fileutil::UniqueFd> OpenBeneath(int root, const std::string& rel, int flags, mode_t mode, const std::string& shown) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode when no file is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  if (fd < 0) return OsError("openat " + rel, shown, errno);
  return fileutil::UniqueFd(static_cast<int>(fd));
}

Result<fileutil::UniqueFd> OpenRoot(std::string_view workspace) {
  std::string dir = Trim(workspace);
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", dir, errno);
  return fileutil::UniqueFd(fd);
}

// The attachment folder beneath the root, created (0700) when missing.
Result<fileutil::UniqueFd> OpenStoreDir(int root, bool create) {
  // Works on a duplicate, so that replacing `cur` at each level closes only handles owned here and
  // the caller keeps `root`.
  fileutil::UniqueFd cur(::dup(root));
  if (cur.get() < 0) return OsError("dup", kStoreDir, errno);
  for (const char* part : {".vusk", "attachments", "v1"}) {
    // An existing folder is fine, including one another process has just made; the open below
    // still fails if the name is not a directory or is a symlink.
    if (create && ::mkdirat(cur.get(), part, 0700) != 0 && errno != EEXIST) {
      return OsError("mkdir", part, errno);
    }
    cur = VUSK_TRY(OpenBeneath(cur.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kStoreDir));
  }
  return cur;
}

struct OpenObject {
  fileutil::UniqueFd fd;
  struct stat st {};
};

// Checks the name before opening it and the handle afterwards. Matching device and inode numbers
// show that both looks saw the same file, and the returned `st` is the baseline for StillSame
// after reading.
Result<OpenObject> OpenVerifiedRegular(int dir, const std::string& name, int64_t expected) {
  struct stat looked {};
  if (::fstatat(dir, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
    return OsError("lstat", name, errno);
  }
  if (!S_ISREG(looked.st_mode) || looked.st_size != expected) {
    return Error::New("attachment object is not the expected regular file");
  }
  OpenObject obj;
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the first look.
  obj.fd = VUSK_TRY(OpenBeneath(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, name));
  if (::fstat(obj.fd.get(), &obj.st) != 0) return OsError("fstat", name, errno);
  if (!S_ISREG(obj.st.st_mode) || obj.st.st_size != expected || obj.st.st_dev != looked.st_dev ||
      obj.st.st_ino != looked.st_ino) {
    return Error::New("attachment object changed while opening");
  }
  return obj;
}

// Reads at most `limit` bytes.
Result<std::string> ReadUpTo(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("read", "attachment", errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Compares identity and length only; both callers also hash the bytes they read.
bool StillSame(int fd, const struct stat& before) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
         now.st_size == before.st_size;
}

// Decides whether a name already taken holds the same bytes, which makes saving an image twice
// succeed. Failure to open or read the object is reported as a collision too.
Status VerifyExisting(int dir, const std::string& name, std::string_view raw) {
  const Error collision = Error::New("content-addressed attachment collision");
  auto obj = OpenVerifiedRegular(dir, name, static_cast<int64_t>(raw.size()));
  if (!obj.ok()) return collision;
  // One byte beyond the expected length is requested so that a file that has grown shows up as a
  // size mismatch.
  auto got = ReadUpTo(obj->fd.get(), raw.size() + 1);
  if (!got.ok() || got->size() != raw.size() ||
      sessionaudit::Sha256Hex(*got) != sessionaudit::Sha256Hex(raw) || !StillSame(obj->fd.get(), obj->st)) {
    return collision;
  }
  return Ok();
}

// Each random byte becomes two hex digits (0xA7 gives "a7"), so names carry 24 of them. O_EXCL
// makes a taken name fail with EEXIST, which leads to another try; other errors end the loop at
// once.
Result<std::string> CreateTempObject(int dir, fileutil::UniqueFd& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[12];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
      return OsError("getrandom", "attachment temp name", errno);
    }
    std::string name = ".import-";
    for (unsigned char b : rnd) {
      name += kHex[b >> 4];
      name += kHex[b & 15];
    }
    name += ".tmp";
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out = fileutil::UniqueFd(fd);
      return name;
    }
    if (errno != EEXIST) return OsError("open", name, errno);
  }
  return Error::New("allocate attachment temp file");
}

// Writes, syncs and closes the temporary file before linking it, so the final name appears only
// once the contents are complete and flushed.
Status CommitImmutable(int dir, const std::string& final_name, std::string_view raw) {
  fileutil::UniqueFd tmp;
  std::string tmp_name = VUSK_TRY(CreateTempObject(dir, tmp));
  // The temporary name goes on every exit; the object stays reachable under its final name.
  struct Remove {
    int dir;
    const std::string& name;
    // Holds a reference to `tmp_name`, which is declared earlier and therefore outlives this
    // guard.
    ~Remove() { ::unlinkat(dir, name.c_str(), 0); }
  } remove{dir, tmp_name};
  std::string_view rest = raw;
  while (!rest.empty()) {
    ssize_t n = ::write(tmp.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("write", tmp_name, errno);
    if (n == 0) return Error::New("short write");
    // A write may take only part of the data; the loop goes on with the remainder.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(tmp.get()) != 0) return OsError("sync", tmp_name, errno);
  // Closed by hand to see the error; release() gives up ownership so the destructor does not close
  // the descriptor again.
  if (::close(tmp.release()) != 0) return OsError("close", tmp_name, errno);
  // A hard link fails when the target exists, where a rename would silently replace it.
  if (::linkat(dir, tmp_name.c_str(), dir, final_name.c_str(), 0) != 0) {
    if (errno == EEXIST) return VerifyExisting(dir, final_name, raw);
    return Error::Wrap("publish content-addressed attachment",
                       fileutil::OsError2("link", tmp_name, final_name, errno));
  }
  ::fsync(dir);
  return Ok();
}

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// All checks on the bytes come before the workspace is touched, so a rejected image leaves no
// folder or file behind. The detected type, not the declared one, is recorded and picks the
// extension.
Result<SavedImage> SaveImage(std::string_view workspace, std::string_view raw, std::string_view declared,
                             std::string_view name) {
  if (raw.empty() || static_cast<int64_t>(raw.size()) > kMaxImageBytes) {
    return Error::New("image must be between 1 byte and 10 MB");
  }
  std::string mime = DetectedMime(raw);
  if (mime.empty() || (!declared.empty() && NormalizeMime(declared) != mime)) {
    return Error::New("image media type does not match its bytes");
  }
  auto size = DecodeImageSize(raw, mime);
  if (!size.ok()) return Error::Wrap("decode image metadata", size.error());
  // A header can parse well and still hold zero, as with a GIF whose width bytes are both 0.
  if (size->width <= 0 || size->height <= 0) {
    return Error::New("decode image metadata: image has no pixels (" + std::to_string(size->width) + "x" +
                      std::to_string(size->height) + ")");
  }
  std::string hex = sessionaudit::Sha256Hex(raw);
  fileutil::UniqueFd root = VUSK_TRY(OpenRoot(workspace));
  fileutil::UniqueFd dir = VUSK_TRY(OpenStoreDir(root.get(), true));
  std::string file = hex + ExtensionOf(mime);
  VUSK_TRY(CommitImmutable(dir.get(), file, raw));

  SavedImage saved;
  saved.Ref.AttachmentID = "sha256:" + hex;
  saved.Ref.MediaType = mime;
  saved.Ref.Bytes = static_cast<int64_t>(raw.size());
  saved.Ref.Width = size->width;
  saved.Ref.Height = size->height;
  std::string trimmed = Trim(name);
  // Keeps only the last path element for display: "photos/cat.png/" becomes "cat.png", while "/"
  // stays as it is. A blank name leaves Ref.Name unset. The stored file name does not depend on
  // it.
  if (!trimmed.empty()) {
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.find_last_of('/');
    saved.Ref.Name = slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
  }
  saved.RelativePath = std::string(kStoreDir) + "/" + file;
  return saved;
}

// Never creates the store folder: a missing one is an error here.
Result<std::string> ReadDataURL(std::string_view workspace, const provider::ImageAttachmentRef& ref) {
  const std::string& id = ref.AttachmentID;
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. The hex check also keeps slashes and
  // dots out of the file name built from the id.
  if (id.size() != 71 || id.rfind("sha256:", 0) != 0 || !IsHex(std::string_view(id).substr(7))) {
    return Error::New("invalid attachment id");
  }
  std::string ext = ExtensionOf(NormalizeMime(ref.MediaType));
  if (ext.empty()) return Error::New("unsupported attachment media type");
  fileutil::UniqueFd root = VUSK_TRY(OpenRoot(workspace));
  fileutil::UniqueFd dir = VUSK_TRY(OpenStoreDir(root.get(), false));
  auto obj = VUSK_TRY(OpenVerifiedRegular(dir.get(), id.substr(7) + ext, ref.Bytes));
  // The extra byte lets an object over the limit be noticed without reading all of it.
  std::string raw = VUSK_TRY(ReadUpTo(obj.fd.get(), static_cast<size_t>(kMaxImageBytes) + 1));
  if (static_cast<int64_t>(raw.size()) != ref.Bytes || static_cast<int64_t>(raw.size()) > kMaxImageBytes) {
    return Error::New("attachment " + id + " byte length mismatch");
  }
  if (!StillSame(obj.fd.get(), obj.st)) return Error::New("attachment " + id + " changed while reading");
  // Hashes the bytes in memory, the same ones that get encoded below, so a later change to the
  // file cannot affect the result.
  if ("sha256:" + sessionaudit::Sha256Hex(raw) != id || DetectedMime(raw) != ref.MediaType) {
    return Error::New("attachment " + id + " failed integrity verification");
  }
  // The media type has just been matched to the bytes, so the parser chosen here fits them.
  auto size = DecodeImageSize(raw, ref.MediaType);
  if (!size.ok() || size->width != ref.Width || size->height != ref.Height) {
    return Error::New("attachment " + id + " dimensions mismatch");
  }
  return "data:" + ref.MediaType + ";base64," + store::Base64Encode(raw);
}

}  // namespace vusk::attachment

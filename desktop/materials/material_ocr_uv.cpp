// uv acquisition: the version test, the lookup of an existing uv, and the checked download and
// unpacking of the release archive into the runtime's `tooling` folder.
#include "desktop/materials/material_ocr_uv.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "desktop/materials/case_materials.h"
#include "desktop/materials/material_ocr_runtime.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/config/child_env.h"
#include "internal/fileutil/file_sha256.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/netclient/http_client.h"
#include "internal/netclient/redirect.h"
#include "internal/proc/command.h"
#include "internal/fileutil/write_all.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;
using fileutil::UniqueFd;

// Largest slice counted, checked against the limit and written at a time. A piece of 600 KiB goes
// out as 256, 256 and 88 KiB, each with its own limit check and progress step.
constexpr size_t kPiece = 256 * 1024;
// A peer that sends nothing for this long has stalled; the caller's deadline bounds the rest.
constexpr auto kStall = 60s;

// Held through the whole of extractMaterialUVExecutableAt, so two installs in this process can't
// interleave their target checks and renames.
std::mutex extraction_mu;  // serialises every extraction into a `tooling` folder

// Device and inode together identify a file; an inode number alone can recur on another
// filesystem.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// An entry path inside an archive that stays inside it: relative, no "..", no NUL.
bool localArchivePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // Walks the path segment by segment and compares whole segments, so "a/../uv" is refused while
  // "a..b/uv" passes. A final slash leaves nothing to look at and ends the loop.
  for (std::string_view rest = path; !rest.empty();) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

}  // namespace

// The blank digests make materialUVAssetFor refuse each of these entries; a caller has to supply a
// table with digests before a download can begin.
materialUVAssetTable materialUVReleaseNames() {
  return {
      {"darwin/arm64", {"uv-aarch64-apple-darwin.tar.gz", ""}},
      {"darwin/amd64", {"uv-x86_64-apple-darwin.tar.gz", ""}},
      {"windows/amd64", {"uv-x86_64-pc-windows-msvc.zip", ""}},
      {"linux/arm64", {"uv-aarch64-unknown-linux-gnu.tar.gz", ""}},
      {"linux/amd64", {"uv-x86_64-unknown-linux-gnu.tar.gz", ""}},
  };
}

std::pair<std::string, std::string> materialUVBuildPlatform() {
#if defined(__x86_64__)
  return {"linux", "amd64"};
#elif defined(__aarch64__)
  return {"linux", "arm64"};
#else
  // No key of materialUVReleaseNames ends in "unknown", so a lookup there on another processor
  // ends in the unsupported-platform error.
  return {"linux", "unknown"};
#endif
}

Result<materialUVAsset> materialUVAssetFor(const materialUVAssetTable& assets, std::string_view os, std::string_view arch) {
  const auto it = assets.find(std::string(os) + "/" + std::string(arch));
  // An entry without a digest is treated like a missing one, because ensureMaterialUV would have
  // nothing to compare the download with.
  if (it == assets.end() || it->second.Name.empty() || it->second.SHA256.empty()) {
    return Error::New("当前平台暂不支持自动安装材料识别 Python：" + std::string(os) + "/" + std::string(arch));
  }
  return it->second;
}

bool materialUVVersionSupported(std::string_view output) {
  const auto words = SplitFields(TrimSpace(output));
  // Compares whole words: "uv 0.11.33 (build note)" passes, while "uv 0.11.330" and a bare
  // "0.11.33" fail. Words after the second are ignored.
  return words.size() >= 2 && words[0] == "uv" && words[1] == kMaterialUVVersion;
}

namespace {

// `path --version`: the merged output when it exited 0 within 5 s.
std::optional<std::string> uvVersionOutput(const std::string& path) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  const materialCommandOutcome run =
      runMaterialCommand(ctx, {.program = path, .args = {"--version"}, .env = config::HelperChildEnvironment()}, 4096);
  cancel();
  // A failed run gives no value, whereas a clean exit that printed nothing gives an empty string.
  // The first is not runnable; the second is runnable but not supported.
  if (!run.status.ok()) return std::nullopt;
  return run.output;
}

}  // namespace

bool runnableMaterialUV(const std::string& path) { return !path.empty() && uvVersionOutput(path).has_value(); }

bool supportedMaterialUV(const std::string& path) {
  if (path.empty()) return false;
  const auto out = uvVersionOutput(path);
  return out && materialUVVersionSupported(*out);
}

// Looks at the name first and at the opened file second, then requires both to be the same file.
// The checks therefore hold for the inode that was opened, even if the name was changed in
// between.
Status validateMaterialUVExecutable(int dirFd, const std::string& name) {
  if (!validMaterialOCRLeafName(name)) return Error::New("Python 安装器文件名无效");
  struct stat seen {};
  // Without AT_SYMLINK_NOFOLLOW a link would be reported as its target and could pass the
  // regular-file test below.
  if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return fileutil::OsError("stat", name, errno);
  if (!S_ISREG(seen.st_mode) || seen.st_size <= 0 || seen.st_size > kMaterialUVExecutableLimit) {
    return Error::New("Python 安装器不是安全普通文件");
  }
  // O_NOFOLLOW makes the open fail if the name has become a link since the stat, and O_NONBLOCK
  // keeps it from hanging if it has become a FIFO.
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat opened {};
  if (!fd.valid()) return Error::Wrap("Python 安装器在打开时发生变化", fileutil::OsError("open", name, errno));
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !sameFile(seen, opened)) {
    return Error::New("Python 安装器在打开时发生变化");
  }
  // The mask includes the setuid, setgid and sticky bits, so 04700 is refused as well as 0755.
  if ((opened.st_mode & 07777) != 0700) return Error::New("Python 安装器权限不安全");
  return Ok();
}

namespace {

// The lookup passes `create` as false and so leaves the runtime as it found it; ensureMaterialUV
// passes true once it has a verified archive to unpack.
Result<materialOCRDirectory> openMaterialOCRTooling(const std::string& runtimeRoot, bool create) {
  materialOCRDirectory root = VUSK_TRY(openExistingMaterialOCRRuntimePath(runtimeRoot));
  return openMaterialOCRChildDirectory(root, "tooling", create, true);
}

}  // namespace

Result<std::string> secureMaterialUVExecutable(const std::string& runtimeRoot) {
  const materialOCRDirectory tooling = VUSK_TRY(openMaterialOCRTooling(runtimeRoot, false));
  VUSK_TRY(validateMaterialUVExecutable(tooling.root.get(), "uv"));
  return tooling.path + "/uv";
}

// A candidate that fails its test is not an error: the search moves on to the next one, and an
// empty result tells ensureMaterialUV to download.
std::optional<std::string> resolveMaterialUV(const std::string& runtimeRoot) {
  if (const char* named = std::getenv("VUSK_MATERIAL_OCR_UV"); named != nullptr) {
    const std::string path(TrimSpace(named));
    if (!path.empty() && supportedMaterialUV(path)) return path;
  }
  // The private copy must pass the file checks before it is started for its version; the named
  // path and the one from PATH get the version test alone.
  if (auto own = secureMaterialUVExecutable(runtimeRoot); own.ok() && supportedMaterialUV(*own)) return *own;
  if (const std::string found = proc::LookPath("uv"); !found.empty() && supportedMaterialUV(found)) return found;
  return std::nullopt;
}

// Nothing is created on disk until the address, status and announced length have been accepted.
// After that each early return removes the partial file, so `target` exists afterwards only on
// success or if it was there before.
Status downloadMaterialUVArchive(const Context& ctx, const std::string& url, const std::string& target, int64_t limit,
                                 const std::function<void(int)>& progress, const std::string& caFile) {
  if (!ToLowerASCII(url).starts_with("https://")) return Error::New("只接受 HTTPS 地址：" + url);
  const std::string sizeMessage = "Python 安装器压缩包超过 " + std::to_string(limit >> 20) + "MB 限制";
  netclient::TransportOptions transport{.DialTimeout = 30s, .TLSHandshakeTimeout = 30s, .ResponseHeaderTimeout = 60s,
                                        .CAFile = caFile};
  auto http = VUSK_TRY(netclient::NewHTTPClient({}, transport));
  auto res = VUSK_TRY(netclient::DoFollowingRedirects(
      ctx, *http, netclient::HttpRequest{.URL = url, .Headers = {{"User-Agent", "VUSK-Halvane"}}}));
  // Closes the response on each way out below, including the returns hidden inside VUSK_TRY.
  struct closer {
    netclient::HttpResponse& r;
    ~closer() { r.Close(); }
  } close_body{*res};
  if (res->Status() != 200) return Error::New("下载返回 HTTP " + std::to_string(res->Status()));
  // -1 stands for an absent or malformed length. Such a download still runs under `limit`, but
  // reports no percentages.
  int64_t announced = -1;
  if (const std::string length = res->Header("Content-Length"); !length.empty()) {
    char* end = nullptr;
    // strtoll signals overflow only through errno, so an older value must be cleared first.
    errno = 0;
    const long long n = std::strtoll(length.c_str(), &end, 10);
    if (errno == 0 && end != nullptr && *end == '\0' && n >= 0) announced = n;
  }
  if (announced > limit) return Error::New(sizeMessage);

  const std::string name = fileutil::Base(target);
  if (!validMaterialOCRLeafName(name)) return Error::New("Python 安装器归档目标文件名无效");
  const materialOCRDirectory folder = VUSK_TRY(openPinnedMaterialOCRDirectory(fileutil::Dir(target)));
  // O_EXCL turns an existing `target` into an error instead of overwriting it. The remover is set
  // up only after this succeeds, so a file that was already there is never deleted.
  UniqueFd out(::openat(folder.root.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fileutil::OsError("create", target, errno);
  bool kept = false;
  // Declared after `folder`, hence destroyed before it: the directory descriptor is still open
  // when unlinkat uses it.
  struct remover {
    int dir;
    const std::string& name;
    const bool& kept;
    ~remover() {
      if (!kept) ::unlinkat(dir, name.c_str(), 0);
    }
  } remove_partial{folder.root.get(), name, kept};

  int64_t received = 0;
  int last = -1;
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    std::string piece;
    // The stall deadline is renewed for each read, so a slow but steady peer isn't cut off by it.
    auto more = VUSK_TRY(res->Read(piece, std::chrono::steady_clock::now() + kStall));
    while (!piece.empty()) {
      const size_t n = std::min(piece.size(), kPiece);
      received += static_cast<int64_t>(n);
      // Counted before the write, so the file never grows past `limit` even when the announced
      // length was smaller or absent.
      if (received > limit) return Error::New(sizeMessage);
      VUSK_TRY(fileutil::WriteAll(out.get(), std::string_view(piece).substr(0, n), target));
      piece.erase(0, n);
      // Requiring a positive length also avoids dividing by zero when the peer announces 0.
      if (announced > 0 && progress) {
        const int percent = static_cast<int>(received * 100 / announced);
        // Reports only changes: with 64 MiB announced, 32 MiB received gives 50, and further
        // slices stay silent until 51 is reached.
        if (percent != last) {
          last = percent;
          progress(percent);
        }
      }
    }
    // Tested after the piece is written, because the last read may bring data along with the end
    // mark.
    if (!more) break;
  }
  if (::fsync(out.get()) != 0) return fileutil::OsError("sync", target, errno);
  // Closed by hand because a write error can surface here, and a destructor couldn't report it.
  // release() gives up ownership first, so the descriptor isn't closed twice.
  if (::close(out.release()) != 0) return fileutil::OsError("close", target, errno);
  kept = true;
  return Ok();
}

namespace {

struct openedArchive {
  UniqueFd fd;
  struct stat st {};
};

// The same look, open and compare sequence as validateMaterialUVExecutable, but by full path and
// with the archive's size limit.
Result<openedArchive> openMaterialUVArchive(const std::string& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return fileutil::OsError("stat", path, errno);
  if (!S_ISREG(seen.st_mode) || seen.st_size <= 0 || seen.st_size > kMaterialUVArchiveLimit) {
    return Error::New("Python 安装器归档不是安全普通文件");
  }
  openedArchive a;
  a.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!a.fd.valid()) return Error::Wrap("Python 安装器归档在打开时发生变化", fileutil::OsError("open", path, errno));
  if (::fstat(a.fd.get(), &a.st) != 0 || !S_ISREG(a.st.st_mode) || !sameFile(seen, a.st)) {
    return Error::New("Python 安装器归档在打开时发生变化");
  }
  return a;
}

// Frees the libarchive reader only. The descriptor it reads from stays with openedArchive, since
// archive_read_open_fd doesn't take ownership.
struct archiveReader {
  struct archive* a = archive_read_new();
  ~archiveReader() { archive_read_free(a); }
};

std::string archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive read failed";
}

// The one regular entry that is uv (`uv.exe` in a ZIP), copied into `out`. Links, hard links,
// paths leaving the archive and a second such entry are refused.
Status copyUVEntry(const openedArchive& archive, bool zip, int out, const std::string& tmpName) {
  archiveReader r;
  // Only the expected container is enabled, so libarchive rejects data in another format, whatever
  // the file is called.
  if (zip) {
    archive_read_support_format_zip(r.a);
  } else {
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
  }
  if (archive_read_open_fd(r.a, archive.fd.get(), 64 * 1024) != ARCHIVE_OK) return Error::New(archiveError(r.a));
  bool found = false;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity: warnings and retries are let through, while
    // ARCHIVE_FAILED and ARCHIVE_FATAL lie below ARCHIVE_WARN and end the copy.
    if (rc < ARCHIVE_WARN) return Error::New(archiveError(r.a));
    // The plain name can be null when it can't be expressed in the current locale. If the UTF-8
    // form is null too, the empty path is refused below.
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    const std::string path = raw != nullptr ? raw : "";
    // Applies to each entry, not just uv: a single "../x" anywhere refuses the whole archive.
    if (!localArchivePath(path)) return Error::New("Python 安装器压缩包含有不安全的路径");
    const std::string leaf = fileutil::Base(path);
    const bool named = zip ? ToLowerASCII(leaf) == "uv.exe" : leaf == "uv";
    // Only the last path component counts, so "uv-x86_64-unknown-linux-gnu/uv" matches while "uvx"
    // or a directory called "uv" is passed over.
    if (!named || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    if (found) return Error::New("Python 安装器压缩包中 uv 可执行文件重复");
    // The loop goes on to the end of the archive after the copy, so a later duplicate or bad path
    // still fails the call and the caller drops its temporary file.
    found = true;
    if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) return fileutil::OsError("truncate", tmpName, errno);
    // When the header gives no size, -1 switches off the comparison with it and leaves only the
    // fixed limit.
    const int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    int64_t copied = 0;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      const la_ssize_t n = archive_read_data(r.a, buffer.data(), buffer.size());
      if (n < 0) return Error::New(archiveError(r.a));
      if (n == 0) break;
      copied += n;
      if (copied > kMaterialUVExecutableLimit || (declared >= 0 && copied > declared)) {
        return Error::New("Python 安装器可执行文件超过 100MB 限制");
      }
      VUSK_TRY(fileutil::WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)), tmpName));
    }
  }
  if (!found) return Error::New("Python 安装器压缩包中缺少 uv 可执行文件");
  return Ok();
}

}  // namespace

// Builds the executable under a temporary name and renames it when complete, so a reader of `name`
// sees the old file or the whole new one, never a partial copy.
Status extractMaterialUVExecutableAt(const std::string& archivePath, int dirFd, const std::string& name) {
  std::lock_guard lock(extraction_mu);
  VUSK_TRY(preflightMaterialOCRRuntimeTarget(dirFd, name));
  auto [tmp, tmpName] = VUSK_TRY(createMaterialOCRRuntimeTemp(dirFd, ".uv-"));
  bool renamed = false;
  struct cleanup {
    int dir;
    const std::string& name;
    const bool& renamed;
    ~cleanup() {
      if (!renamed) ::unlinkat(dir, name.c_str(), 0);
    }
  } remove_tmp{dirFd, tmpName, renamed};
  const openedArchive archive = VUSK_TRY(openMaterialUVArchive(archivePath));
  // The archive's suffix picks the format and with it the entry name looked for: ".zip" means
  // "uv.exe", anything else a gzipped tar with "uv".
  VUSK_TRY(copyUVEntry(archive, ToLowerASCII(archivePath).ends_with(".zip"), tmp.get(), tmpName));
  // fchmod isn't subject to the umask, so the mode is exactly the 0700 that
  // validateMaterialUVExecutable demands.
  if (::fchmod(tmp.get(), 0700) != 0) return fileutil::OsError("chmod", tmpName, errno);
  // Synced before the rename, so that a crash can't leave the final name pointing at unwritten
  // data.
  if (::fsync(tmp.get()) != 0) return fileutil::OsError("sync", tmpName, errno);
  if (::close(tmp.release()) != 0) return fileutil::OsError("close", tmpName, errno);
  // Checked again because the target may have changed while the archive was being copied.
  VUSK_TRY(preflightMaterialOCRRuntimeTarget(dirFd, name));
  if (::renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0) return fileutil::OsError2("rename", tmpName, name, errno);
  renamed = true;
  (void)::fsync(dirFd);
  return validateMaterialUVExecutable(dirFd, name);
}

// Prefers an existing uv; otherwise downloads into a private temporary folder, compares the
// digest, unpacks into `tooling` and test-runs the result. The runtime folder is not written to
// before the digest matches.
Result<std::string> ensureMaterialUV(const Context& ctx, const std::string& runtimeRoot, const materialUVSource& source,
                                     const materialOCRInstallEmitter& emit) {
  if (auto found = resolveMaterialUV(runtimeRoot)) return *found;
  const auto [os, arch] = materialUVBuildPlatform();
  // Comes before any folder or connection is made, so a platform without a digest fails with
  // nothing to clean up.
  const materialUVAsset asset = VUSK_TRY(materialUVAssetFor(source.assets, os, arch));
  std::string folder = (std::filesystem::temp_directory_path() / ("halvane-uv-" + VUSK_TRY(RandomHex(12)))).string();
  // mkdir fails if the path already exists, so the archive never lands in a folder someone else
  // prepared.
  if (::mkdir(folder.c_str(), 0700) != 0) return fileutil::OsError("mkdir", folder, errno);
  struct removeFolder {
    const std::string& path;
    ~removeFolder() {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::filesystem::remove_all(path, ec);
    }
  } remove_folder{folder};
  const std::string archive = folder + "/" + asset.Name;
  if (emit) emit("installing", "正在准备 Halvane Python 安装器…", 5);
  const std::string url =
      source.origin + "/github/uv/releases/download/" + std::string(kMaterialUVVersion) + "/" + asset.Name;
  auto downloaded = downloadMaterialUVArchive(
      ctx, url, archive, kMaterialUVArchiveLimit,
      [&](int percent) {
        if (emit) emit("installing", "正在下载 Halvane Python 安装器…", percent / 10);
      },
      source.caFile);
  if (!downloaded.ok()) return Error::Wrap("下载 Python 安装器", std::move(downloaded).error());
  const std::string digest = VUSK_TRY(fileutil::FileSHA256(archive));
  // Both sides are lower-cased, so a table may hold its hexadecimal digests in either case.
  if (ToLowerASCII(digest) != ToLowerASCII(asset.SHA256)) return Error::New("Python 安装器校验失败，下载文件可能损坏");
  const materialOCRDirectory tooling = VUSK_TRY(openMaterialOCRTooling(runtimeRoot, true));
  VUSK_TRY(extractMaterialUVExecutableAt(archive, tooling.root.get(), "uv"));
  const std::string uv = tooling.path + "/uv";
  if (!runnableMaterialUV(uv)) return Error::New("Python 安装器下载完成但无法运行");
  return uv;
}

}  // namespace vusk::desktop

// Saving and reading attachments beneath an open handle of the workspace root.
#include "internal/control/attachments.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "internal/attachment/attachment.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/proc/proc.h"
#include "internal/store/base64.h"

namespace vusk::control {
namespace {

using fileutil::OsError;
using fileutil::UniqueFd;

// Bounds the retries on a name that is already taken, so WriteNewAttachment ends with an error
// instead of looping on.
constexpr int kMaxCreateAttempts = 1000;
// Starts each path that WriteNewAttachment returns, and ReadAttachmentImage demands it as a
// prefix. EnsureAttachmentRoot spells out the same two folders step by step, so the two must
// change together.
constexpr std::string_view kRootRel = ".vusk/attachments";
// Covers one reader's whole output, not a single read. SaveClipboardImage may run two readers in
// turn, so it can spend about 20 seconds reading.
constexpr auto kClipboardTimeout = std::chrono::seconds(10);

// Shared by all saves of the process. Being atomic, it gives two threads different numbers even
// within the same microsecond.
std::atomic<uint64_t> attachment_seq{0};

// The handle returned here anchors the later steps, which open names relative to it and don't
// resolve the workspace path again. The root itself may be a link, as O_NOFOLLOW is used only
// below it.
Result<UniqueFd> OpenRoot(std::string_view workspace) {
  std::string dir(TrimSpace(workspace));
  if (dir.empty()) return Error::New("attachment workspace root is empty");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", dir, errno);
  return UniqueFd(fd);
}

// One folder step below `dir`, never through a link; created 0700 when `create`.
Result<UniqueFd> OpenDirStep(int dir, const std::string& name, bool create) {
  // Looks before opening so that a missing folder, a link and a plain file each get their own
  // error.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || !create) return OsError("lstat", name, errno);
    // EEXIST is no failure: another process may have made the folder since the look above. The
    // entry is therefore looked at again, as it need not be a directory.
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return OsError("mkdir", name, errno);
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return OsError("lstat", name, errno);
    if (!S_ISDIR(st.st_mode)) return Error::New("attachment directory is invalid");
  }
  if (S_ISLNK(st.st_mode)) return Error::New("attachment directory must not be a symlink");
  if (!S_ISDIR(st.st_mode)) return Error::New("attachment path exists but is not a directory");
  // O_NOFOLLOW repeats the link check at the moment of opening, since the name could have been
  // replaced after the look.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return OsError("open", name, errno);
  return UniqueFd(fd);
}

// .vusk/attachments beneath the root, created when missing.
Result<UniqueFd> EnsureAttachmentRoot(int root) {
  // The handle of the outer folder closes on return; the one opened beneath it stays valid without
  // it.
  UniqueFd vusk = VUSK_TRY(OpenDirStep(root, ".vusk", true));
  return OpenDirStep(vusk.get(), "attachments", true);
}

// Time comes first, so names sort roughly by when they were saved, and the counter settles ties.
// The seventh call with ".png" gives a name ending in "-000007.png".
std::string ClipboardName(std::string_view ext) {
  const uint64_t seq = ++attachment_seq;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Keeps just the part below a second, as secs already holds the rest: 1234567 microseconds leave
  // 234567.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  // Local time can repeat an hour when the clocks go back, so the stamp alone doesn't make a name
  // unique. The _r form fills the caller's own tm and shares no buffer between threads.
  localtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  char num[32];
  std::snprintf(num, sizeof num, "%06llu", static_cast<unsigned long long>(seq));
  return "clipboard-" + std::string(stamp) + "-" + num + std::string(ext);
}

// Writes `bytes` into a new file of the attachments root; the relative path of it.
Result<std::string> WriteNewAttachment(int root, std::string_view ext, std::string_view bytes) {
  UniqueFd dir = VUSK_TRY(EnsureAttachmentRoot(root));
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    const std::string name = ClipboardName(ext);
    // O_EXCL makes the test for an existing name and the creation one step, so a file already
    // there is never overwritten. Mode 0600 leaves it to the owner alone.
    int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // The next round draws a new number from the counter and so tries a different name.
      if (errno == EEXIST) continue;
      return OsError("create", name, errno);
    }
    UniqueFd file(fd);
    // A write may take fewer bytes than it was given, so done marks where the next one continues;
    // an interrupted write is repeated from the same place.
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved before unlinkat, which may overwrite errno. A write that returns 0 sets no errno,
        // so EIO stands in for it.
        const int e = n < 0 ? errno : EIO;
        ::unlinkat(dir.get(), name.c_str(), 0);
        return OsError("write", name, e);
      }
      done += static_cast<size_t>(n);
    }
    // The path is handed out only after the data is flushed and the close has succeeded. release()
    // gives up ownership so the descriptor isn't closed twice; if fsync fails, close is skipped
    // and UniqueFd does it.
    if (::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
      const int e = errno;
      ::unlinkat(dir.get(), name.c_str(), 0);
      return OsError("close", name, e);
    }
    return std::string(kRootRel) + "/" + name;
  }
  return Error::New("create unique attachment path");
}

// An empty result means the type isn't supported. SaveImageBytesNamed uses it as a yes or no on
// the declared type and drops the extension itself.
std::string ImageExt(std::string_view media_type) {
  const std::string t = ToLowerASCII(TrimSpace(media_type));
  if (t == "image/gif") return ".gif";
  if (t == "image/png") return ".png";
  if (t == "image/jpeg") return ".jpg";
  if (t == "image/webp") return ".webp";
  return "";
}

Result<std::string> SaveImageBytesNamed(std::string_view workspace, std::string_view declared,
                                        std::string_view bytes, std::string_view name) {
  if (bytes.empty() || static_cast<int64_t>(bytes.size()) > kMaxImageAttachmentBytes) {
    return Error::New("pasted image must be between 1 byte and 10 MB");
  }
  // The bytes decide the type that is stored. Data declared as image/png that is found to be a
  // JPEG is accepted and saved as JPEG; the declared type just has to be one that ImageExt knows.
  // An empty one means the caller had none to give.
  const std::string detected = attachment::DetectedMime(bytes);
  if (detected.empty()) return Error::New("pasted data is not a supported image");
  if (!declared.empty() && ImageExt(declared).empty()) {
    return Error::New("unsupported image type: " + std::string(declared));
  }
  auto saved = VUSK_TRY(attachment::SaveImage(workspace, bytes, detected, name));
  return saved.RelativePath;
}

// The words that differ between the image and the file variants of one checked read.
struct ReadRules {
  // Inclusive, in bytes: a file of exactly this size is accepted.
  int64_t limit;
  // Also the answer for an empty file and for anything that isn't a regular file, such as a
  // folder.
  const char* size_text;
  const char* link_text;
  const char* opening_text;
  const char* reading_text;
};
constexpr ReadRules kImageSource{kMaxImageAttachmentBytes, "pasted image must be between 1 byte and 10 MB",
                                 "pasted image path must not be a symlink", "pasted image changed while opening",
                                 "pasted image changed while reading"};
constexpr ReadRules kFileSource{kMaxFileAttachmentBytes, "attachment must be between 1 byte and 25 MB",
                                "attachment path must not be a symlink", "attachment changed while opening",
                                "attachment changed while reading"};
constexpr ReadRules kStoredImage{kMaxImageAttachmentBytes, "attachment image must be between 1 byte and 10 MB",
                                 "attachment path must not be a symlink", "attachment changed while opening",
                                 "attachment changed while reading"};

// Both numbers are needed, because an inode number is unique only within its own device.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads `name` (relative to `dir`, or absolute with AT_FDCWD) whole: a regular file, no link,
// within the limit, the same file from the look to the end of the read.
Result<std::string> CheckedRead(int dir, const std::string& name, const ReadRules& rules) {
  struct stat looked {};
  if (::fstatat(dir, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) return OsError("lstat", name, errno);
  if (S_ISLNK(looked.st_mode)) return Error::New(rules.link_text);
  if (!S_ISREG(looked.st_mode) || looked.st_size <= 0 || looked.st_size > rules.limit) {
    return Error::New(rules.size_text);
  }
  // The name may have been replaced since the look. O_NONBLOCK keeps the open from hanging on a
  // FIFO, and O_NOCTTY keeps a terminal from becoming the controlling one, until fstat can refuse
  // either.
  int raw_fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw_fd < 0) {
    // With O_NOFOLLOW this is what open reports when the last name has become a link, so it gets
    // the same message as the look.
    if (errno == ELOOP) return Error::New(rules.link_text);
    return OsError("open", name, errno);
  }
  UniqueFd fd(raw_fd);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return OsError("fstat", name, errno);
  if (!SameFile(looked, opened) || !S_ISREG(opened.st_mode)) return Error::New(rules.opening_text);
  std::string out;
  // One byte more than allowed, so a file that grows past the limit is noticed without reading all
  // of it: with a limit of 10, an 11th byte is enough to refuse.
  const size_t cap = static_cast<size_t>(rules.limit) + 1;
  char buf[65536];
  while (out.size() < cap) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("read", name, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.empty() || static_cast<int64_t>(out.size()) > rules.limit) return Error::New(rules.size_text);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return OsError("fstat", name, errno);
  // Catches a file that grew or shrank during the read. If it had 100 bytes when opened and 120
  // were read, the sizes disagree and the partial mix is dropped.
  if (!SameFile(opened, after) || after.st_size != opened.st_size ||
      static_cast<int64_t>(out.size()) != after.st_size) {
    return Error::New(rules.reading_text);
  }
  return out;
}

// The base64 text and the declared type of "data:<type>;base64,<text>".
Result<std::pair<std::string, std::string_view>> SplitDataURL(std::string_view url, const char* refusal) {
  const size_t marker = url.find(";base64,");
  // The last test keeps marker - 5 from wrapping below zero. A marker right at 5 is an empty type,
  // which passes here and is left for the caller to judge.
  if (!url.starts_with("data:") || marker == std::string_view::npos || marker < 5) return Error::New(refusal);
  // For "data:image/PNG;base64,AAAA" the marker is at 14, so the type is the 9 characters from 5,
  // lowercased, and the text starts at 22. The text is a view into url and must not outlive it.
  return std::pair{ToLowerASCII(url.substr(5, marker - 5)), url.substr(marker + 8)};
}

// The stored image at `path`: inside .vusk/attachments, no link on the way, a supported image.
Result<std::pair<std::string, std::string>> ReadAttachmentImage(std::string_view workspace, std::string_view path) {
  if (path.starts_with("/")) return Error::New("attachment path must be relative");
  // Cleaning has to precede the prefix test, as both that test and the walk below work on the
  // cleaned text.
  const std::string clean = fileutil::CleanPath(path);
  // The final slash matters: without it a sibling such as ".vusk/attachments2/a.png" would pass,
  // and so would the folder itself.
  const std::string prefix = std::string(kRootRel) + "/";
  if (!clean.starts_with(prefix)) return Error::New("attachment path is outside .vusk/attachments");
  UniqueFd root = VUSK_TRY(OpenRoot(workspace));
  // Creates the folders even for a read, so in a fresh workspace the error concerns the missing
  // image and not its folder.
  UniqueFd dir = VUSK_TRY(EnsureAttachmentRoot(root.get()));
  std::vector<std::string> parts;
  // ".vusk/attachments/a/b.png" gives "a" and "b.png". The prefix test guarantees at <=
  // clean.size() at the start, so there is at least one part and parts.back() below is valid.
  for (size_t at = prefix.size(); at <= clean.size();) {
    size_t slash = clean.find('/', at);
    if (slash == std::string::npos) slash = clean.size();
    parts.push_back(clean.substr(at, slash - at));
    at = slash + 1;
  }
  // Walks the folders only; the last part is the file, which CheckedRead examines by itself.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    struct stat st {};
    if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return OsError("lstat", parts[i], errno);
    if (S_ISLNK(st.st_mode)) return Error::New("attachment path must not contain symlinks");
    int fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return OsError("open", parts[i], errno);
    // The child is already open by now, so the parent's handle can be given up and dir moves one
    // level down.
    dir = UniqueFd(fd);
  }
  std::string bytes = VUSK_TRY(CheckedRead(dir.get(), parts.back(), kStoredImage));
  std::string mime = attachment::DetectedMime(bytes);
  if (mime.empty()) return Error::New("attachment is not an image");
  return std::pair{std::move(bytes), std::move(mime)};
}

std::string DataURL(std::string_view bytes, std::string_view mime) {
  return "data:" + std::string(mime) + ";base64," + store::Base64Encode(bytes);
}

// Standard output of one clipboard reader, at most `cap` bytes, ended after a time-out.
Result<std::string> RunClipboardReader(const std::string& program, std::vector<std::string> args, size_t cap) {
  if (proc::LookPath(program).empty()) return Error::New(program + " not found");
  proc::Command cmd(program, std::move(args));
  cmd.stdin_mode = proc::Stdio::kNull;
  cmd.stdout_mode = proc::Stdio::kPipe;
  cmd.stderr_mode = proc::Stdio::kNull;
  // Set before Start so that a later KillTree can reach processes the reader has started, not just
  // the reader.
  proc::SetProcessGroupKill(&cmd);
  VUSK_TRY(cmd.Start());
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kClipboardTimeout;
  bool cut = false;
  char buf[65536];
  for (;;) {
    // Worked out anew each round, so slow but steady output can't stretch the time-out. Less than
    // a millisecond left rounds down to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      cut = true;
      break;
    }
    struct pollfd p {cmd.StdoutFd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // After a poll time-out the loop returns to the top, where the deadline test sets cut.
    if (r <= 0) continue;
    ssize_t n = ::read(cmd.StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Output of exactly cap bytes is accepted. The check follows the append, so out can pass cap
    // by up to one buffer before the reader is stopped.
    if (out.size() > cap) {
      cut = true;
      break;
    }
  }
  // The kill comes before Wait, which could otherwise block on a reader that is still running.
  // Wait is called either way, and cut is tested before the exit code so that the killed program's
  // status doesn't hide the real reason.
  if (cut) proc::KillTree(&cmd);
  auto status = VUSK_TRY(cmd.Wait());
  if (cut) return Error::New("read clipboard: " + program + " gave too much or took too long");
  if (status.code != 0) return Error::New("read clipboard: " + program + " failed");
  return out;
}

}  // namespace

// "a/Report.PDF" gives ".pdf" and "x.tar.gz" gives ".gz". "dir.d/file" gives ".bin" because its
// dot belongs to the folder, and so does "a.", as the pattern wants at least one letter or digit
// after the dot.
std::string AttachmentExtension(std::string_view name) {
  static const std::regex kSafe("^\\.[a-z0-9]{1,12}$");
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return ".bin";
  std::string ext = ToLowerASCII(name.substr(dot));
  return std::regex_match(ext, kSafe) ? ext : ".bin";
}

Result<std::string> SaveImageDataURL(std::string_view workspace, std::string_view url) {
  auto [declared, text] = VUSK_TRY(SplitDataURL(url, "unsupported pasted image"));
  // Refused here because SaveImageBytesNamed takes an empty type to mean that none was declared
  // and would skip its check.
  if (declared.empty()) return Error::New("unsupported pasted image");
  auto bytes = store::Base64Decode(text);
  if (!bytes.ok()) return Error::New("decode pasted image: " + bytes.error().Text());
  return SaveImageBytesNamed(workspace, declared, *bytes, "");
}

Result<std::string> SaveAttachmentDataURL(std::string_view workspace, std::string_view name, std::string_view url) {
  // The declared type is ignored, even when empty: the extension comes from the name alone.
  auto [declared, text] = VUSK_TRY(SplitDataURL(url, "unsupported pasted file"));
  (void)declared;
  auto bytes = store::Base64Decode(text);
  if (!bytes.ok()) return Error::New("decode pasted file: " + bytes.error().Text());
  // Measured on the decoded bytes, as the base64 text is about a third longer than the data.
  if (bytes->empty() || static_cast<int64_t>(bytes->size()) > kMaxFileAttachmentBytes) {
    return Error::New("attachment must be between 1 byte and 25 MB");
  }
  UniqueFd root = VUSK_TRY(OpenRoot(workspace));
  return WriteNewAttachment(root.get(), AttachmentExtension(name), *bytes);
}

Result<std::string> SaveImageFile(std::string_view workspace, const std::string& source) {
  // With AT_FDCWD a relative source is resolved from the process's current directory, not from the
  // workspace.
  std::string bytes = VUSK_TRY(CheckedRead(AT_FDCWD, source, kImageSource));
  return SaveImageBytesNamed(workspace, "", bytes, fileutil::Base(source));
}

Result<std::string> SaveAttachmentFile(std::string_view workspace, const std::string& source) {
  // Reading comes first, so a source that is refused leaves no new folders in the workspace.
  std::string bytes = VUSK_TRY(CheckedRead(AT_FDCWD, source, kFileSource));
  UniqueFd root = VUSK_TRY(OpenRoot(workspace));
  return WriteNewAttachment(root.get(), AttachmentExtension(source), bytes);
}

Result<std::string> SaveClipboardImage(std::string_view workspace) {
  const size_t cap = static_cast<size_t>(kMaxImageAttachmentBytes);
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no Wayland session, so xclip is used.
  const bool wayland = wl && *wl;
  // PNG is tried before JPEG. Any failure, from a missing program to data that isn't an image,
  // just moves on to the next type, so the final message is the same for all of them.
  for (const char* type : {"image/png", "image/jpeg"}) {
    auto bytes = wayland ? RunClipboardReader("wl-paste", {"--no-newline", "--type", type}, cap)
                         : RunClipboardReader("xclip", {"-selection", "clipboard", "-t", type, "-o"}, cap);
    if (!bytes.ok() || bytes->empty() || attachment::DetectedMime(*bytes).empty()) continue;
    // Once usable bytes are found, the outcome of saving them is final; a failed save doesn't go
    // on to the next type.
    return SaveImageBytesNamed(workspace, "", *bytes, "");
  }
  return Error::New("clipboard does not contain a supported image");
}

// Unlike the image variant, this passes the reader's own error on. Text longer than cap is an
// error and isn't cut short, while empty text is a success.
Result<std::string> ReadClipboardText(size_t cap) {
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if (wl && *wl) return RunClipboardReader("wl-paste", {"--no-newline", "--type", "text/plain"}, cap);
  return RunClipboardReader("xclip", {"-selection", "clipboard", "-t", "UTF8_STRING", "-o"}, cap);
}

Result<std::string> ImageDataURL(std::string_view workspace, std::string_view path) {
  auto [bytes, mime] = VUSK_TRY(ReadAttachmentImage(workspace, path));
  return DataURL(bytes, mime);
}

Result<std::string> VisionImageDataURL(std::string_view workspace, std::string_view path) {
  auto [bytes, mime] = VUSK_TRY(ReadAttachmentImage(workspace, path));
  // The type is taken from the result along with the bytes, so that the label of the data URL
  // matches what was actually encoded.
  auto [scaled, type] = CompressForVision(std::move(bytes), std::move(mime));
  return DataURL(scaled, type);
}

}  // namespace vusk::control

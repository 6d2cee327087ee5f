// The engine archive's extraction: entry names, links and targets checked before anything is
// written, every path walked from the staging root without following a link.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "desktop/speech/asr_engine_install.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
constexpr std::string_view kRoot = "asr-engine";

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The slash after the root name is required, so "asr-engine2/x" does not pass as beneath
// "asr-engine".
bool beneathEngineRoot(std::string_view clean) {
  return clean == kRoot || (clean.starts_with(kRoot) && clean.size() > kRoot.size() && clean[kRoot.size()] == '/');
}

// Matches ".." as a whole component; a name such as "..x" is not outside.
bool outside(const std::string& rel) { return rel == ".." || rel.starts_with("../"); }

// lstat: true when something is there; false when nothing is; the error otherwise.
Result<bool> present(const std::string& path, struct stat& st) {
  // lstat looks at a link itself, so a dangling symlink counts as something being there.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fileutil::OsError("lstat", path, errno);
}

// Nothing may be at `target`: any other state, a failing query included, is a duplicate.
Status requireAbsent(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  return Error::New("duplicate ASR engine archive target");
}

// write may take fewer bytes than asked or be interrupted by a signal, so it repeats until all n
// are out.
Status writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fileutil::OsError("write", path, errno);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// With neither form there is an empty string, which the name length check turns down.
std::string entryText(const char* utf8, const char* raw) {
  const char* p = utf8 != nullptr ? utf8 : raw;
  return p == nullptr ? std::string() : std::string(p);
}

Status archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error::New(text != nullptr ? text : "ASR engine archive read error");
}

Status extractFile(archive* a, const std::string& target, int64_t size, mode_t mode) {
  // O_EXCL fails on anything already at the path, a symlink included, so a file that turns up
  // after requireAbsent is not overwritten. The mask drops the setuid, setgid and sticky bits from
  // the archive's mode.
  fileutil::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (fd.get() < 0) {
    if (errno == EEXIST) return Error::New("duplicate ASR engine archive target");
    return fileutil::OsError("create", target, errno);
  }
  std::vector<char> buf(kCopyBuffer);
  int64_t copied = 0;
  while (copied < size) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return archiveError(a);
    if (n == 0) break;
    // Checked before the write, so no entry puts more on disk than it declared, and the declared
    // sizes are what the total limit counts.
    if (copied + n > size) return Error::New("ASR engine archive entry is longer than declared");
    VUSK_TRY(writeAll(fd.get(), buf.data(), static_cast<size_t>(n), target));
    copied += n;
  }
  if (copied != size) return Error::New("ASR engine archive entry is shorter than declared");
  // close can report a write error that came late. The descriptor is released first so that the
  // destructor does not close it a second time.
  if (::close(fd.release()) != 0) return fileutil::OsError("close", target, errno);
  return Ok();
}

}  // namespace

// Refuses names that Windows cannot hold or reserves for devices. Just the part before the first
// dot counts, in any case, so "nul.txt" is refused; "com10" passes because its stem has five
// characters. The rule on a final dot also covers "." and "..".
bool portableASRArchiveComponent(std::string_view c) {
  if (c.empty() || c.back() == '.' || c.back() == ' ') return false;
  for (unsigned char ch : c) {
    if (ch < 32 || ch == 127) return false;
  }
  const std::string stem = upperASCII(c.substr(0, c.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9') {
    return false;
  }
  return true;
}

Result<std::string> cleanASRArchivePath(std::string_view name) {
  // The length 3 is given because the set contains a NUL, at which a plain literal would end.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos || name.starts_with("/")) {
    return Error::New("invalid ASR engine archive path");
  }
  std::string_view trimmed = name;
  // Directory entries may end in one slash, which cleaning removes: "asr-engine/lib/" is accepted,
  // while "asr-engine//lib" differs from its clean form and is refused.
  if (trimmed.ends_with("/")) trimmed.remove_suffix(1);
  const std::string clean = fileutil::CleanPath(name);
  if (clean != trimmed) return Error::New("non-canonical ASR engine archive path");
  if (clean == "." || clean == ".." || clean.starts_with("../")) return Error::New("invalid ASR engine archive path");
  for (size_t start = 0; start <= clean.size();) {
    const size_t slash = clean.find('/', start);
    const std::string_view part = std::string_view(clean).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!portableASRArchiveComponent(part)) return Error::New("non-portable ASR engine archive path");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Comes last, once the path is known to be canonical, so comparing the start of the text is
  // enough.
  if (!beneathEngineRoot(clean)) return Error::New("unexpected ASR engine archive root");
  return clean;
}

// Checks the joined path once more against the root, independently of the checks on the entry
// name.
Result<std::string> asrArchiveTarget(const std::string& root, const std::string& clean) {
  const std::string target = fileutil::CleanPath(root + "/" + clean);
  const auto rel = fileutil::RelPath(root, target);
  if (!rel || outside(*rel)) return Error::New("ASR engine archive target escaped root");
  return target;
}

// Creates whatever is missing from root down to folder, and accepts directories that already
// exist. root itself is made with a single mkdir, so its parent must be there.
Status ensureASRDirectory(const std::string& root, const std::string& folder) {
  const auto rel = fileutil::RelPath(root, folder);
  if (!rel || outside(*rel)) return Error::New("ASR engine directory escaped root");
  struct stat st {};
  if (!VUSK_TRY(present(root, st))) {
    // The staging root is open to its owner alone; the folders within get 0755, less the umask.
    if (::mkdir(root.c_str(), 0700) != 0) return fileutil::OsError("mkdir", root, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    return Error::New("ASR engine extraction root is not a directory");
  }
  if (*rel == ".") return Ok();
  std::string at = root;
  for (size_t start = 0; start <= rel->size();) {
    const size_t slash = rel->find('/', start);
    const std::string part = rel->substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") {
      at += "/" + part;
      // Each level is looked at without following links. If an earlier entry made "asr-engine/lib"
      // a symlink, a later "asr-engine/lib/x" fails here instead of being written wherever the
      // link leads.
      if (!VUSK_TRY(present(at, st))) {
        if (::mkdir(at.c_str(), 0755) != 0) return fileutil::OsError("mkdir", at, errno);
      } else if (!S_ISDIR(st.st_mode)) {
        return Error::New("ASR engine archive path crosses a non-directory");
      }
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return Ok();
}

Status validateASRSymlink(const std::string& clean, std::string_view link) {
  if (link.empty() || link.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos || link.starts_with("/")) {
    return Error::New("invalid ASR engine symlink");
  }
  // A link counts from the folder of its entry. In "asr-engine/lib/a", "../bin/b" resolves to
  // "asr-engine/bin/b" and is accepted, while "../../etc" resolves to "etc" and is refused. The
  // check is on text alone; the target need not exist.
  const std::string resolved = fileutil::CleanPath(fileutil::Dir(clean) + "/" + std::string(link));
  if (!beneathEngineRoot(resolved)) return Error::New("ASR engine symlink escaped archive root");
  return Ok();
}

// Handles the entries in archive order and stops at the first one that breaks a rule. What was
// written before that stays in dest, so after an error the folder holds a partial tree.
Status extractTarGzToDirWithLimits(const std::string& archive_path, const std::string& dest, int max_entries,
                                   int64_t max_total_bytes) {
  if (max_entries < 1 || max_total_bytes < 1) return Error::New("invalid ASR extraction limits");
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return Error::New("ASR engine archive reader unavailable");
  // Just gzip and tar are enabled, so libarchive does not try its other formats on the input.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kCopyBuffer) != ARCHIVE_OK) return archiveError(a.get());
  std::error_code ec;
  const std::string root = fileutil::CleanPath(std::filesystem::absolute(dest, ec).string());
  if (ec) return Error::New("ASR engine extraction root: " + ec.message());
  VUSK_TRY(ensureASRDirectory(root, root));

  int entries = 0;
  int64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return Ok();
    // After ARCHIVE_WARN the entry is still usable, so it goes through the same checks as the
    // others.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveError(a.get());
    if (++entries > max_entries) return Error::New("ASR engine archive has too many entries");
    const std::string name = entryText(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
    const bool is_hardlink = archive_entry_hardlink(entry) != nullptr;
    const bool is_symlink = archive_entry_filetype(entry) == AE_IFLNK;
    const std::string link =
        is_hardlink ? entryText(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry))
                    : is_symlink ? entryText(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry)) : "";
    if (name.empty() || name.size() > kASRMaxNameBytes || link.size() > kASRMaxNameBytes) {
      return Error::New("invalid ASR engine archive path length");
    }
    const int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // Compared with what is left rather than added first, so a huge size cannot overflow the sum.
    // With a limit of 100 and 90 used, 10 passes and 11 is refused.
    if (size < 0 || size > max_total_bytes - total) return Error::New("ASR engine archive exceeds the extraction limit");
    total += size;
    // Finder's companions are dropped; they still count above.
    const std::string last = fileutil::Base(name.ends_with("/") ? name.substr(0, name.size() - 1) : name);
    // Skipped before the path checks, so an odd path on such an entry is no error; nothing is
    // written for it.
    if (last.starts_with("._") || last == ".DS_Store") continue;

    const std::string clean = VUSK_TRY(cleanASRArchivePath(name));
    const std::string target = VUSK_TRY(asrArchiveTarget(root, clean));
    // Decided by the hard link field before the type is looked at, so such an entry never reaches
    // the switch.
    if (is_hardlink) {
      if (size != 0) return Error::New("invalid ASR engine hardlink entry");
      const std::string source = VUSK_TRY(asrArchiveTarget(root, VUSK_TRY(cleanASRArchivePath(link))));
      struct stat st {};
      // The source must have been extracted already, so a hard link has to come after its file in
      // the archive. lstat keeps a symlink from serving as the source.
      if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error::New("invalid ASR engine hardlink target");
      VUSK_TRY(ensureASRDirectory(root, fileutil::Dir(target)));
      VUSK_TRY(requireAbsent(target));
      int r;
      do r = ::link(source.c_str(), target.c_str());
      while (r != 0 && errno == EINTR);
      if (r != 0) return fileutil::OsError2("link", source, target, errno);
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        VUSK_TRY(ensureASRDirectory(root, fileutil::Dir(target)));
        VUSK_TRY(requireAbsent(target));
        VUSK_TRY(extractFile(a.get(), target, size, archive_entry_perm(entry)));
        break;
      case AE_IFLNK: {
        if (size != 0) return Error::New("invalid ASR engine symlink entry");
        // Checked before any folder is made; the link text is then stored unchanged, so it stays
        // relative when the tree is moved.
        VUSK_TRY(validateASRSymlink(clean, link));
        VUSK_TRY(ensureASRDirectory(root, fileutil::Dir(target)));
        VUSK_TRY(requireAbsent(target));
        int r;
        do r = ::symlink(link.c_str(), target.c_str());
        while (r != 0 && errno == EINTR);
        if (r != 0) return fileutil::OsError2("symlink", link, target, errno);
        break;
      }
      case AE_IFDIR:
        if (size != 0) return Error::New("invalid ASR engine directory entry");
        // Unlike a file, a directory may appear twice or exist already because of a file beneath
        // it. Its mode in the archive is not applied.
        VUSK_TRY(ensureASRDirectory(root, target));
        break;
      // Devices, FIFOs and other special types end the extraction.
      default:
        return Error::New("unsupported ASR engine archive entry");
    }
  }
}

// ---- publish ----

Status validateASRInstallCandidate(const std::string& folder) {
  struct stat st {};
  // lstat, so a symlink to a directory or to an executable does not qualify.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error::New("invalid ASR engine directory");
  const std::string exe = folder + "/asr-engine";
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return Error::New("invalid ASR engine executable");
  }
  // One execute bit is enough, whether for owner, group or others.
  if ((st.st_mode & 0111) == 0) return Error::New("ASR engine executable is not executable");
  return Ok();
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fileutil::OsError2("rename", from, to, errno);
  return Ok();
}

// Swaps the checked candidate in as root/asr-engine. Returns an empty string when there was no
// engine before, else the path of the backup, which is left in place. The renames go through the
// caller's function, so each failure can be brought about separately.
Result<std::string> publishASREngineWithRename(const std::string& candidate, const std::string& root,
                                               const RenameOperation& rename) {
  if (!rename) return Error::New("missing ASR engine rename operation");
  VUSK_TRY(validateASRInstallCandidate(candidate));
  const std::string target = root + "/asr-engine";
  struct stat st {};
  if (!VUSK_TRY(present(target, st))) {
    VUSK_TRY(rename(candidate, target));
    return std::string();
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The time in nanoseconds sets the names of successive backups apart.
  const std::string backup =
      root + "/.asr-engine.previous-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // The old engine has to move away first, since rename cannot replace a directory that has
  // content. Until the next rename succeeds there is no engine at the target.
  VUSK_TRY(rename(target, backup));
  if (Status moved = rename(candidate, target); !moved.ok()) {
    // Putting the old engine back leaves things as they were and reports the first error. If that
    // fails too, the message names the backup, which is then where the old engine remains.
    if (rename(backup, target).ok()) return moved.error();
    return Error::New("publish failed and backup restore failed: " + backup);
  }
  return backup;
}

}  // namespace vusk::desktop

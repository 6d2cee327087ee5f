/*
 * Walks a folder breadth first from an open root descriptor and builds a path-sorted list of text
 * documents for the index to compare with what it holds. A queue of relative directories drives
 * the walk: listing one directory adds its subdirectories to the queue and sends each other entry
 * through type, name and cap checks. A file whose status matches its index record is taken over
 * unread; another is opened, checked against its directory entry, read, checked again and hashed.
 * Counters, warnings and documents gather in one Walker, so the limits span the whole walk and not
 * one directory. Trouble with a single entry mostly becomes a skip, while I/O errors, cancellation
 * and the entry and byte limits end the scan without a result.
 */
#include "internal/knowledgeindex/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::knowledgeindex {
namespace {

using fileutil::UniqueFd;

// These codes let callers tell a file in motion, which is skipped, from a real failure, which ends
// the scan.
constexpr char kChangedDuringScan[] = "KB_CHANGED_DURING_SCAN";
constexpr char kVanished[] = "KB_VANISHED";

// ENOENT and ELOOP at the last step mean the entry went away or became a link after it was listed.
Error SystemError(int err) {
  // Any other errno does not carry kVanished, so callers treat it as fatal.
  return Error::New(std::strerror(err), err == ENOENT || err == ELOOP ? kVanished : "");
}

std::string Quoted(std::string_view s) { return fmt::format("{:?}", s); }

// The seconds are widened before the multiplication; 12345 s and 0 ns give 12345000000000.
int64_t Nanos(const struct timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

// Device 2049 and inode 255 give "801:ff". Inode numbers are unique only within a device, so both
// parts are needed.
std::string FileIDOf(const struct stat& st) {
  return fmt::format("{:x}:{:x}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The result includes the dot: "a.b.md" gives ".md". A name without a dot gives an empty view,
// which equals no listed extension.
std::string_view Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Opens `relative` ("" for the root itself) one component at a time below `root_fd`, never
// following a link; every component but the last (and the last when `want_dir`) is a directory.
Result<UniqueFd> OpenRelative(int root_fd, const std::string& relative, bool want_dir) {
  // Working on a duplicate leaves the caller's root descriptor open and gives the result its own.
  // For "" the loop does not run and the duplicate itself is returned.
  UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return SystemError(errno);
  size_t start = 0;
  while (start < relative.size()) {
    // "a/b.md" is cut into "a", opened as a directory, and then "b.md", opened relative to the
    // descriptor of "a".
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(start, slash - start);
    // Besides "..", this refuses an absolute path or a doubled slash, since both give an empty
    // component.
    if (part.empty() || part == "." || part == "..") return Error::New("知识库相对路径越界");
    const bool last = slash == relative.size();
    // O_NONBLOCK matters when a listed file has been replaced by a FIFO: a plain read-only open
    // would wait for a writer.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (!last || want_dir) flags |= O_DIRECTORY;
    UniqueFd next(::openat(current.get(), part.c_str(), flags));
    if (!next.valid()) return SystemError(errno);
    current = std::move(next);
    start = slash + 1;
  }
  return current;
}

// The whole file, failing when it changes while it is read.
Result<std::string> ReadOpenedRegular(int fd, const struct stat& before) {
  auto bytes = fileutil::ReadAllCapped(fd, static_cast<size_t>(kMaxDocumentBytes), "");
  // Its status showed it within the cap: more bytes mean it grew while it was read.
  if (!bytes.ok() && bytes.error().Has(fileutil::kFileTooLarge)) {
    return Error::New("知识库文件在读取期间发生变化", kChangedDuringScan);
  }
  if (!bytes.ok()) return Error::New("读取知识库文件失败");
  struct stat after {};
  // The change time is compared too, because a writer can set the modification time back but not
  // the change time.
  if (::fstat(fd, &after) != 0 || !SameFile(before, after) || after.st_size != before.st_size ||
      Nanos(after.st_mtim) != Nanos(before.st_mtim) || Nanos(after.st_ctim) != Nanos(before.st_ctim)) {
    return Error::New("知识库文件在读取期间发生变化", kChangedDuringScan);
  }
  return bytes;
}

// Serves one scan. It borrows the root descriptor, context, options and existing records, so all
// of them must outlive it.
class Walker {
 public:
  Walker(const Context& ctx, int root_fd, const std::map<std::string, DocumentRecord>& existing, bool force,
         const ScanOptions& options)
      : ctx_(ctx), root_fd_(root_fd), force_(force), options_(options) {
    // Looked up once per file: hashing beats a walk down the map comparing long shared prefixes.
    known_.reserve(existing.size());
    out_.Documents.reserve(existing.size());
    // Binding by reference is essential: the keys are views of the map's own strings and the
    // values point at its records, so a copied pair would leave both dangling.
    for (const auto& [path, record] : existing) known_.emplace(path, &record);
  }

  Result<ScanResult> Run() {
    std::deque<std::string> queue{""};
    while (!queue.empty()) {
      // Copied, not referenced, because pop_front destroys the element while Directory still needs
      // the path.
      const std::string dir = queue.front();
      queue.pop_front();
      VUSK_TRY(Directory(dir, queue));
    }
    if (left_out_ > 0) {
      // The summary of what the cap left out is shown even when the warning list is full.
      out_.Warnings.push_back(
          fmt::format("知识库可索引文档超过上限 {}，另有 {} 个文档未编入索引", options_.MaxDocuments, left_out_));
    }
    // readdir gives no useful order, so the order is made here. Bytes are compared, which puts
    // "Notes.MD" before "a.txt".
    std::sort(out_.Documents.begin(), out_.Documents.end(),
              [](const ScannedDocument& a, const ScannedDocument& b) {
                return a.Record.RelativePath < b.Record.RelativePath;
              });
    // Moves the result out, so Run can be called only once on a Walker.
    return std::move(out_);
  }

 private:
  // Each skip is counted, but a warning is kept only while there is room: 25 oversized files give
  // a count of 25 and 20 warnings.
  void Skip(std::string warning = {}) {
    ++out_.SkippedCount;
    if (!warning.empty() && out_.Warnings.size() < kMaxWarnings) out_.Warnings.push_back(std::move(warning));
  }

  // A file that vanished, was replaced or changed while the scan looked at it: skipped with a
  // warning; the index keeps what it knew of it until a later scan sees it settled.
  void ChangedDuringScan(const std::string& rel) {
    Skip("文件在扫描期间发生变化，已跳过: " + rel);
    auto known = known_.find(rel);
    if (known == known_.end()) return;
    ScannedDocument doc;
    // The old size and times come along with the record, so a later scan finds the settled file
    // different and reads it.
    doc.Record = *known->second;
    doc.Unchanged = true;
    doc.Kept = true;
    out_.Documents.push_back(std::move(doc));
  }

  Result<void> Directory(const std::string& dir, std::deque<std::string>& queue) {
    auto fd = OpenRelative(root_fd_, dir, true);
    // The root is excluded here, so failing to open it is an error and cannot pass for an empty
    // folder.
    if (!fd.ok() && !dir.empty() && fd.error().Has(kVanished)) {
      Skip("目录在扫描期间发生变化，已跳过: " + dir);
      return {};
    }
    if (!fd.ok()) return Error::Wrap(fmt::format("安全读取知识库目录 {} 失败", Quoted(dir)), fd.error());
    if (options_.OnDirectory) options_.OnDirectory(fd->get());
    DIR* stream = ::fdopendir(fd->get());
    if (stream == nullptr) return Error::Wrap(fmt::format("枚举知识库目录 {} 失败", Quoted(dir)), SystemError(errno));
    // After fdopendir succeeds the stream owns the descriptor and closedir closes it. Releasing it
    // earlier would leak it on failure; not releasing it would close it twice.
    fd->release();
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{stream};
    for (;;) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      struct dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) return Error::Wrap(fmt::format("枚举知识库目录 {} 失败", Quoted(dir)), SystemError(errno));
        return {};
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Counts entries of every kind across all directories: the 100000th is accepted and the next
      // one fails the scan.
      if (++entries_ > kMaxDirectoryEntries) {
        return Error::New(fmt::format("知识库目录项超过上限 {}", kMaxDirectoryEntries));
      }
      if (entries_ % 256 == 0) {
        if (auto err = ctx_.Err()) return *err;
      }
      // The descriptor is taken from the stream because fd has given it up.
      VUSK_TRY(Entry(::dirfd(stream), dir, name, entry->d_type, queue));
    }
  }

  Result<void> Entry(int dir_fd, const std::string& dir, const std::string& name, unsigned char type,
                     std::deque<std::string>& queue) {
    const std::string rel = dir.empty() ? name : dir + "/" + name;
    // A cheap early exit. File systems that report DT_UNKNOWN fall through to the status check,
    // which detects links again.
    if (type == DT_LNK) {
      Skip();
      return {};
    }
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        // Only a name that would have been indexed is worth a warning; other vanished entries are
        // not even counted.
        if (name[0] != '.' && IsIndexableName(name)) ChangedDuringScan(rel);
        return {};
      }
      return Error::Wrap(fmt::format("读取知识库条目 {} 失败", Quoted(rel)), SystemError(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      Skip();
      return {};
    }
    // Directories do not count as skipped, whether entered or not.
    if (S_ISDIR(st.st_mode)) {
      if (name[0] != '.' && name != "node_modules") queue.push_back(rel);
      return {};
    }
    if (!S_ISREG(st.st_mode) || name[0] == '.' || !IsIndexableName(name)) {
      Skip();
      return {};
    }
    // Unchanged and kept documents take up places as well. With a cap of 3 and five indexable
    // files, the last two met are counted here without being opened.
    if (static_cast<int64_t>(out_.Documents.size()) >= options_.MaxDocuments) {
      ++left_out_;
      ++out_.SkippedCount;
      return {};
    }
    if (options_.OnFile) options_.OnFile(st);
    return File(rel, name, st);
  }

  // Records the file as unchanged when its size, times and identity match the index's row.
  bool Unchanged(const std::string& rel, const struct stat& st) {
    // A forced scan never takes a record over, so each file goes on to be read.
    if (force_) return false;
    auto known = known_.find(rel);
    if (known == known_.end()) return false;
    const DocumentRecord& k = *known->second;
    // The identity catches a file replaced by another with equal size and times. On a match the
    // document is added here, so the caller must not add it again.
    if (k.SizeBytes != st.st_size || k.MtimeNS != Nanos(st.st_mtim) || k.ChangeNS != Nanos(st.st_ctim) ||
        k.FileID != FileIDOf(st)) {
      return false;
    }
    ScannedDocument doc;
    doc.Record = k;
    doc.Unchanged = true;
    out_.Documents.push_back(std::move(doc));
    return true;
  }

  Result<void> File(const std::string& rel, const std::string& name, const struct stat& entry_st) {
    // An unchanged file is known from its entry alone: no open, no read.
    if (Unchanged(rel, entry_st)) {
      // Unread files count towards the byte limit too, so it does not depend on how much is
      // already indexed. Exactly 512 MiB still passes.
      total_ += entry_st.st_size;
      if (total_ > kMaxTotalBytes) return Error::New(fmt::format("知识库文本总量超过 {} MiB 上限", kMaxTotalBytes >> 20));
      return {};
    }
    auto fd = OpenRelative(root_fd_, rel, false);
    if (!fd.ok() && (fd.error().Has(kVanished))) {
      ChangedDuringScan(rel);
      return {};
    }
    if (!fd.ok()) return Error::Wrap(fmt::format("安全打开知识库文件 {} 失败", Quoted(rel)), fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Error::Wrap(fmt::format("读取知识库文件 {} 失败", Quoted(rel)), SystemError(errno));
    // The name may have been given to another file between listing and opening, so the opened
    // descriptor is compared with the listed entry.
    if (!S_ISREG(st.st_mode) || !SameFile(st, entry_st)) {
      ChangedDuringScan(rel);
      return {};
    }
    // A file of exactly 20 MiB is accepted. A larger one is skipped before it adds to the total.
    if (st.st_size > kMaxDocumentBytes) {
      Skip("文件过大，已跳过: " + name);
      return {};
    }
    total_ += st.st_size;
    if (total_ > kMaxTotalBytes) return Error::New(fmt::format("知识库文本总量超过 {} MiB 上限", kMaxTotalBytes >> 20));
    ScannedDocument doc;
    DocumentRecord& r = doc.Record;
    r.RelativePath = rel;
    r.SizeBytes = st.st_size;
    r.MtimeNS = Nanos(st.st_mtim);
    r.ChangeNS = Nanos(st.st_ctim);
    r.FileID = FileIDOf(st);
    // Asked again with the opened file's status, which is newer than the entry's. Its size is
    // already in total_, so nothing is added here.
    if (Unchanged(rel, st)) return {};
    if (options_.BeforeRead) options_.BeforeRead(rel);
    auto bytes = ReadOpenedRegular(fd->get(), st);
    if (!bytes.ok() && bytes.error().Has(kChangedDuringScan)) {
      ChangedDuringScan(rel);
      return {};
    }
    if (!bytes.ok()) return Error::Wrap(fmt::format("读取知识库文件 {} 失败", Quoted(rel)), bytes.error());
    if (!IsValidUtf8(*bytes)) {
      Skip("不是 UTF-8 文本，已跳过: " + name);
      return {};
    }
    // An indexable name has a dot, so the position is valid; "a.b.md" gets the title "a.b".
    const size_t dot = name.rfind('.');
    r.Title = name.substr(0, dot);
    // Must come before the move below, which takes the bytes away.
    r.DocumentHash = sessionaudit::Sha256Hex(*bytes);
    doc.Content = std::move(*bytes);
    out_.Documents.push_back(std::move(doc));
    return {};
  }

  const Context& ctx_;
  int root_fd_;
  std::unordered_map<std::string_view, const DocumentRecord*> known_;  // into the caller's map
  bool force_;
  const ScanOptions& options_;
  int64_t entries_ = 0;
  int64_t total_ = 0;
  int64_t left_out_ = 0;  // indexable files met after the document cap was reached
  ScanResult out_;
};

}  // namespace

// Case is ignored, so "Notes.MD" passes. A bare ".md" passes too; the walk rejects hidden names
// itself.
bool IsIndexableName(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {".md",   ".markdown", ".txt", ".csv", ".tsv", ".json",
                                                     ".jsonl", ".yaml",    ".yml",  ".html", ".htm", ".xml"};
  const std::string ext = ToLowerASCII(Extension(name));
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

Result<ScanResult> ScanDocuments(const Context& ctx, const std::string& root,
                                 const std::map<std::string, DocumentRecord>& existing, bool force,
                                 const ScanOptions& options) {
  // O_NOFOLLOW guards only the last component of the path, so links further up are followed.
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd.valid()) return Error::Wrap("安全打开知识库根目录失败", SystemError(errno));
  return Walker(ctx, root_fd.get(), existing, force, options).Run();
}

}  // namespace vusk::knowledgeindex

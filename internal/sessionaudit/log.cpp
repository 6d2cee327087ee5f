/*
 * Binds one log file, appends to it and reads it back, checking around each step that nobody else
 * touched it. Bind locks, repairs and validates the file, then records its chain state and
 * version. Appends, page reads and Validate first compare the file with that state, and an append
 * moves the state forward only after its bytes were read back or the whole file was validated.
 * Public methods take mu_; MakeSticky and the methods ending in Locked expect it held. A failure
 * passed through MakeSticky comes back from later appends, reads and flushes until the next Bind.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/fileutil/oserror.h"
#include "internal/sessionaudit/audit.h"
#include "internal/sessionaudit/audit_dir.h"
#include "internal/sessionaudit/change_watch.h"
#include "internal/sessionaudit/line_reader.h"
#include "internal/sessionaudit/record_codec.h"

namespace vusk::sessionaudit {

namespace fs = std::filesystem;
using detail::TrimSpace;
using VError = vusk::Error;

// The ENOENT detail gives an unbound log the same error number as a file missing on disk, beside
// the code callers compare.
VError NotExistError() {
  return VError::New("file does not exist", std::string(kNotExistCode))
      .WithDetail(std::make_shared<fileutil::OsErrorDetail>(ENOENT));
}

namespace {

VError Errno(std::string_view what, int err) {
  return VError::New(std::string(what) + ": " + fileutil::ErrnoText(err))
      .WithDetail(std::make_shared<fileutil::OsErrorDetail>(err));
}

VError Wrapf(std::string context, const VError& cause, std::string_view code = {}) {
  return VError::Wrap(std::move(context), cause, std::string(code));
}

// `writes` counts the calls that changed the file, each of which the change watch notices.
Status WriteAll(int fd, std::string_view data, int64_t offset, std::string_view what, int64_t* writes = nullptr) {
  // A short write goes on at the next byte: if 100 of 300 bytes are taken, the other 200 follow at
  // offset + 100 and the two calls count as two writes. On failure the bytes already taken stay in
  // the file, which is why a failed append may need UndoAppendLocked.
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno(what, errno);
    if (writes && n > 0) ++*writes;
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return Ok();
}

// Valid UTF-8 without C0, DEL or C1 control characters: a type that the record's canonical
// form would rewrite (an invalid byte becomes U+FFFD) could never be validated again.
bool IsPlainText(std::string_view s) {
  if (!IsValidUtf8(s)) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the byte after C2 decides: C2 85 is
    // refused, C2 A9 passes.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return true;
}

// The session file's name as the header holds it once written and read back: a name that is
// not UTF-8 (a GB18030 one, say) is stored with its bad bytes replaced, and must still match.
std::string StoredName(const std::string& name) {
  // Only invalid UTF-8 takes the round trip. It goes through json::Write, as WriteHeader does, so
  // both replace bad bytes alike.
  if (IsValidUtf8(name)) return name;
  auto text = json::Write(json::Value(name));
  auto back = text.ok() ? json::Parse(*text) : Result<json::Value>(text.error());
  return back.ok() && back->is_string() ? back->get<std::string>() : name;
}

// The `size` bytes at `offset`, as the file holds them now.
Result<std::string> ReadBack(int fd, int64_t offset, size_t size) {
  std::string out(size, '\0');
  size_t at = 0;
  while (at < size) {
    const ssize_t n = ::pread(fd, out.data() + at, size - at, offset + static_cast<int64_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read back audit log", errno);
    // The file ended early. The result is then shorter than asked, and the append's comparison
    // with its own lines fails.
    if (n == 0) break;
    at += static_cast<size_t>(n);
  }
  out.resize(at);
  return out;
}

Status SyncFd(int fd, std::string_view what) {
  if (::fsync(fd) != 0) return Errno(what, errno);
  return Ok();
}

// Written, not yet flushed: the header records no action, so it goes to disk with the records
// at the next flush point (a binding that wrote it is left unsynced).
Status WriteHeader(int fd, const std::string& session_file, int64_t now_ms) {
  Header h{"session_audit", FormatVersion, session_file, now_ms};
  std::string line = VUSK_TRY(json::Write(HeaderToJSON(h))) + "\n";
  return WriteAll(fd, line, 0, "write audit header");
}

Result<FileVersion> StatVersion(int fd, std::string_view what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno(what, errno);
  return detail::VersionOf(st);
}

// Closes the descriptors and stops the watch of a binding that failed half way (closing
// releases the lock).
struct OpenGuard {
  // Pointers, because Bind sets the guard up before the log file is opened, and the guard must
  // close whatever the variables hold when Bind returns early.
  int* fd;
  int* dir_fd;
  detail::ChangeWatch* watch;
  bool armed = true;
  ~OpenGuard() {
    if (!armed) return;
    watch->Stop();
    if (*fd >= 0) ::close(*fd);
    if (*dir_fd >= 0) ::close(*dir_fd);
    *fd = *dir_fd = -1;
  }
};

// Starts at an indexed offset and checks each record's number, envelope, link and recomputed hash.
// The first link is compared with the previous hash from the index, so a page is verified without
// reading the records before it. The caller guarantees that `from` is below `total`.
Result<sessionaudit::Page> ReadIndexedPage(int fd, int64_t offset, int64_t end, const Header& header,
                                          uint64_t from, std::string expected_prev, uint64_t total,
                                          int limit) {
  sessionaudit::Page page;
  page.Header = header;
  page.NextSeq = from;
  detail::LineReader reader(fd, offset, end);
  size_t bytes = 0;
  while (page.NextSeq < total && page.Records.size() < static_cast<size_t>(limit)) {
    auto line = VUSK_TRY(reader.ReadLine(kMaxRecordBytes));
    std::string seq = std::to_string(page.NextSeq);
    if (!line.complete) return VError::New("audit page ended inside record " + seq);
    bytes += line.text.size();
    // The first record is taken whatever its size, so a page always makes progress. Two lines of
    // 4194304 bytes plus line feeds make 8388610, over the 8388608 allowed, so the second is left
    // for the next page and HasMore becomes true.
    if (!page.Records.empty() && bytes > kMaxPageBytes) break;
    auto rec = VUSK_TRY(detail::DecodeRecord(TrimSpace(line.text)));
    if (rec.Seq != page.NextSeq || rec.Type.empty() || rec.Time < 0 || rec.PrevSHA256 != expected_prev ||
        rec.Data.empty()) {
      return VError::New("audit page record " + seq + " has an invalid envelope or chain",
                         std::string(kEnvelopeCode));
    }
    if (rec.SHA256 != Sha256Hex(HashInput(rec))) {
      return VError::New("audit page record " + seq + " has a hash mismatch", std::string(kHashMismatchCode));
    }
    expected_prev = rec.SHA256;
    page.NextSeq = rec.Seq + 1;
    page.Records.push_back(std::move(rec));
  }
  page.HasMore = page.NextSeq < total;
  return page;
}

}  // namespace

Log::Log(std::function<int64_t()> now_ms)
    : now_ms_(std::move(now_ms)), watch_(std::make_unique<detail::ChangeWatch>()) {
  // Bind and AppendLocked call the clock with mu_ held, so a clock given by the caller must not
  // call back into this log: std::mutex cannot be locked twice by one thread.
  if (!now_ms_) {
    now_ms_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// A destructor cannot report a failed final sync; a caller that needs to know calls Close itself.
Log::~Log() { (void)Close(); }

// Unlike Close, this also forgets the path, the chain state and the sticky failure, so the object
// is as good as new for the next Bind.
void Log::ResetLocked() {
  if (fd_ >= 0) {
    if (unsynced_) ::fdatasync(fd_);  // a binding given up still keeps what it wrote
    if (locked_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  fd_ = dir_fd_ = -1;
  watch_->Stop();
  path_.clear();
  dir_path_.clear();
  base_.clear();
  next_seq_ = 0;
  prev_.clear();
  header_ = {};
  index_.clear();
  version_ = {};
  sticky_.reset();
  locked_ = false;
  unsynced_ = false;
}

// Keeps the first failure and returns that one, so a later error never replaces the cause that
// stopped the log.
VError Log::MakeSticky(VError error) {
  if (!sticky_) sticky_ = error;
  return *sticky_;
}

Result<bool> Log::Bind(const std::string& session_path) {
  std::lock_guard lock(mu_);
  // Trimming only decides whether the path is blank; a path with other text is used with its
  // spaces.
  std::string audit_path = TrimSpace(session_path).empty() ? "" : session_path + ".auditlog";
  std::string expected = StoredName(fs::path(session_path).filename().string());
  // Done before the file is opened, since a flock belongs to the open file description: binding
  // the same session again would otherwise be refused by this object's own lock. It also means
  // that a failed Bind leaves the log unbound, not on its former file.
  ResetLocked();
  if (audit_path.empty()) return false;

  std::string dir = fs::path(audit_path).parent_path().string();
  if (dir.empty()) dir = ".";
  std::string base = fs::path(audit_path).filename().string();
  int fd = -1;
  int dir_fd = VUSK_TRY(detail::OpenAuditParent(dir));
  OpenGuard guard{&fd, &dir_fd, watch_.get()};
  bool created = false;

  struct stat st {};
  if (::fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fileutil::OsError("lstat", audit_path, errno);
    // O_EXCL makes the open fail if the name appeared since the check above, so `created` is set
    // only for a file this call really made.
    fd = ::openat(dir_fd, base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fileutil::OsError("open", audit_path, errno);
    created = true;
  } else if (!S_ISREG(st.st_mode)) {
    return VError::New("audit log is not a regular file: " + audit_path);
  } else {
    fd = ::openat(dir_fd, base.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fileutil::OsError("open", audit_path, errno);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return VError::New("lock audit log " + audit_path + ": " + fileutil::ErrnoText(errno),
                       std::string(kLockedCode));
  }
  // Read again under the lock: the size decides below whether a header is needed, and until the
  // lock was held another process could still have been writing one.
  if (::fstat(fd, &st) != 0) return fileutil::OsError("stat", audit_path, errno);
  if (!S_ISREG(st.st_mode)) return VError::New("audit log is not a regular file: " + audit_path);
  // Later checks demand exactly 0600, so a log with another mode is brought to it here, before the
  // watch starts and would report the change.
  if (::fchmod(fd, 0600) != 0) return Errno("secure audit log permissions", errno);
  struct stat again {};
  // The name may have been moved or replaced between the first look and the lock. It must still
  // lead to the locked file, or records would go to a file that readers of the path never see.
  if (::fstatat(dir_fd, base.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) {
    return fileutil::OsError("lstat", audit_path, errno);
  }
  if (!S_ISREG(again.st_mode) || !detail::SameFile(st, again)) {
    return VError::New("audit log changed while opening: " + audit_path);
  }
  bool header_written = false;
  // This covers a new file and also an empty one left from earlier. Both count as created, because
  // neither holds a record and the caller has to seed the log.
  if (st.st_size == 0) {
    VUSK_TRY(WriteHeader(fd, expected, now_ms_()));
    created = header_written = true;
  }
  // From here on every change to the file is noticed; this writer's own repairs below are
  // discarded before the validation that is taken over.
  if (auto s = watch_->Start(dir_fd, fd, base); !s.ok()) {
    log::Warn("audit", "no change notices; every append re-validates the log",
              {{"path", audit_path}, {"error", s.error().Text()}});
  }
  auto valid = ValidateFile(fd, expected);
  if (!valid.ok()) return Wrapf("validate audit log " + audit_path, valid.error(), kInvalidLogCode);
  if (valid->repaired) {
    // Not even the header line is complete, so there is no record to keep: the file starts over
    // with a fresh header and counts as created.
    if (valid->valid_bytes == 0) {
      if (::ftruncate(fd, 0) != 0) return Errno("repair audit header", errno);
      auto written = WriteHeader(fd, expected, now_ms_());
      if (!written.ok()) return Wrapf("repair audit header", written.error());
      header_written = true;
      if (watch_->Active()) (void)watch_->Take();
      valid = ValidateFile(fd, expected);
      if (!valid.ok()) return Wrapf("validate repaired audit header", valid.error(), kInvalidLogCode);
      if (valid->repaired) {
        return VError::New("validate repaired audit header: repaired header remained incomplete",
                           std::string(kInvalidLogCode));
      }
      created = true;
    } else {
      // Only the incomplete last line goes. With 450 valid bytes followed by 40 bytes of a cut-off
      // record, the file shrinks from 490 to 450 and the next record starts at offset 450.
      if (::ftruncate(fd, valid->valid_bytes) != 0) return Errno("repair audit log tail", errno);
      VUSK_TRY(SyncFd(fd, "sync repaired audit log"));
      if (watch_->Active()) (void)watch_->Take();
      valid = ValidateFile(fd, expected);
      if (!valid.ok()) return Wrapf("validate audit log " + audit_path, valid.error(), kInvalidLogCode);
      if (valid->repaired) {
        return VError::New("validate audit log " + audit_path + ": repaired tail remained incomplete",
                           std::string(kInvalidLogCode));
      }
    }
  }
  // Taken after the validation. Where a watch is running, it began before the last validation, so
  // a change between the two steps leaves a notice that the next check finds.
  auto version = StatVersion(fd, "stat audit log");
  if (!version.ok()) return Wrapf("capture audit file version", version.error());

  // The members are filled only after the last step that can return an error, so a failed Bind
  // leaves no half-set state behind.
  next_seq_ = valid->next;
  prev_ = valid->prev;
  header_ = valid->header;
  index_ = std::move(valid->index);
  path_ = audit_path;
  // Kept absolute, so that a later change of the working directory does not make
  // VerifyTargetLocked look at another folder.
  dir_path_ = fs::absolute(fs::path(dir)).lexically_normal().string();
  base_ = base;
  version_ = *version;
  fd_ = fd;
  dir_fd_ = dir_fd;
  locked_ = true;
  // A cut tail was synced above; a header just written was not, and waits for the next flush.
  unsynced_ = header_written;
  guard.armed = false;
  return created;
}

// Checks that the names still lead to the open handles: first the directory path against dir_fd_,
// then the file name within that directory against fd_. A renamed folder or a log replaced by a
// copy has another device or inode number and is refused, even when the content is identical.
Status Log::VerifyTargetLocked(struct stat* open_file_out) const {
  if (fd_ < 0 || dir_fd_ < 0 || base_.empty()) return VError::New("audit log target is not bound");
  struct stat by_path {}, by_handle {};
  if (::stat(dir_path_.c_str(), &by_path) != 0) {
    return Wrapf("verify audit parent", fileutil::OsError("stat", dir_path_, errno));
  }
  if (::fstat(dir_fd_, &by_handle) != 0) return Errno("verify audit root", errno);
  if (!detail::SameFile(by_path, by_handle)) {
    return VError::New("audit parent changed while active: " + dir_path_, std::string(kChangedOutsideCode));
  }
  struct stat by_name {}, open_file {};
  if (::fstatat(dir_fd_, base_.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0) {
    return Wrapf("verify audit target", fileutil::OsError("lstat", path_, errno));
  }
  if (::fstat(fd_, &open_file) != 0) return Errno("verify open audit target", errno);
  if (!S_ISREG(by_name.st_mode) || !S_ISREG(open_file.st_mode) || !detail::SameFile(by_name, open_file)) {
    return VError::New("audit log changed while active: " + path_, std::string(kChangedOutsideCode));
  }
  if (open_file_out != nullptr) *open_file_out = open_file;
  return Ok();
}

Status Log::VerifyContentVersionLocked(const struct stat* known) {
  if (fd_ < 0) return VError::New("audit log target is not bound");
  struct stat st {};
  if (known != nullptr) {
    st = *known;
  } else if (::fstat(fd_, &st) != 0) {
    return Errno("stat audit log", errno);
  }
  // The mask keeps the set-user, set-group and sticky bits as well as the permissions, so both
  // 0640 and 04600 fail.
  bool same = detail::VersionOf(st) == version_ && (st.st_mode & 07777) == 0600;
  if (same && watch_->Active()) {
    auto seen = watch_->Take();
    // Bind and each successful append have already taken the notices of their own writes, so a
    // single one still queued here comes from someone else. Taking them here also starts the count
    // afresh for the append that follows.
    same = seen.ok() && seen->outside == 0 && seen->file == 0;
    // Notices dropped by a full queue (a busy session folder): the whole chain must still be
    // exactly the one this writer left.
    if (same && seen->lost) same = ChainUnchangedLocked(version_);
  }
  // Nothing is taken over: not a touch, not identical bytes, not a mode that someone changed.
  if (!same) {
    return VError::New("audit log content changed outside the active writer", std::string(kChangedOutsideCode));
  }
  return Ok();
}

bool Log::ChainUnchangedLocked(const FileVersion& version) {
  auto valid = ValidateFile(fd_, header_.SessionFile);
  // The status is read after the validation, so that a change made while the file was being read
  // shows up as a different version.
  auto after = StatVersion(fd_, "stat audit log");
  return valid.ok() && after.ok() && *after == version && !valid->repaired && valid->valid_bytes == version.size &&
         valid->next == next_seq_ && valid->prev == prev_ && valid->header == header_;
}

bool Log::UndoAppendLocked(int64_t old_size) {
  // Cuts off whatever part of the lines reached the file before the disk was full.
  if (::ftruncate(fd_, old_size) != 0) return false;
  // The change notices of the failed write and of the cut are this writer's own.
  if (watch_->Active() && !watch_->Take().ok()) return false;
  auto now = StatVersion(fd_, "stat audit log");
  if (!now.ok() || now->size != old_size) return false;
  // Truncating moves the time stamps, so the old version can no longer match even though the size
  // does. The new one is kept only if the whole chain is still what this writer left; otherwise
  // the old one returns and the caller makes the failure sticky.
  const FileVersion before = version_;
  version_ = *now;
  if (ChainUnchangedLocked(version_)) return true;
  version_ = before;
  return false;
}

// The value is encoded before the lock is taken; one that cannot be encoded returns its error
// without touching the log.
Status Log::Append(std::string_view type, const json::Value& data) {
  return AppendText(type, VUSK_TRY(json::Write(data)), false);
}

Status Log::Append(std::string_view type, const json::Map& data) {
  return AppendText(type, VUSK_TRY(json::Write(data)), false);
}

Status Log::AppendEncoded(std::string_view type, std::string_view data_json) {
  return AppendText(type, data_json, false);
}

Status Log::AppendJSON(std::string_view type, std::string_view data_json) {
  return AppendText(type, data_json, true);
}

Status Log::AppendText(std::string_view type_in, std::string_view data_json, bool check_json) {
  std::lock_guard lock(mu_);
  return AppendLocked({Encoded{type_in, data_json}}, check_json);
}

Status Log::AppendEncodedAll(const std::vector<Encoded>& records) {
  std::lock_guard lock(mu_);
  return AppendLocked(records, false);
}

Status Log::AppendLocked(const std::vector<Encoded>& records, bool check_json) {
  // Asked before the unbound case, so a log that failed and was then closed goes on reporting its
  // failure instead of silently accepting records.
  if (sticky_) return *sticky_;
  if (fd_ < 0 || records.empty()) return Ok();
  struct stat target {};
  if (auto s = VerifyTargetLocked(&target); !s.ok()) return MakeSticky(s.error());
  if (auto s = VerifyContentVersionLocked(&target); !s.ok()) return MakeSticky(s.error());
  const int64_t old_size = version_.size;
  std::string lines;
  size_t room = 0;
  // An estimate to avoid regrowth: 256 bytes leave room for the two 64-digit hashes, the numbers
  // and the keys of a line. A longer line merely makes the string grow.
  for (const Encoded& record : records) room += record.data_json.size() + record.type.size() + 256;
  lines.reserve(room);
  std::vector<IndexEntry> added;
  added.reserve(records.size());
  uint64_t seq = next_seq_;
  std::string prev = prev_;
  std::string type;
  for (const Encoded& record : records) {
    type = std::string(TrimSpace(record.type));
    // Nothing is written until the whole batch has been built, so one refused record keeps the
    // entire batch out of the file. The refusal is sticky all the same.
    if (type.empty()) return MakeSticky(VError::New("audit event type is empty"));
    if (!IsPlainText(type)) {
      return MakeSticky(VError::New("audit event type " + Quote(type) +
                                    " is not valid UTF-8 text without control characters"));
    }
    std::string_view data = TrimSpace(record.data_json);
    if (data.empty() || data == "null") data = "{}";
    // Without check_json an empty value stands in for the parse result, which always passes, so
    // the text itself is not looked at.
    if (auto parsed = check_json ? json::Parse(data) : Result<json::Value>(json::Value()); !parsed.ok()) {
      return MakeSticky(Wrapf("marshal audit event " + type, parsed.error()));
    }
    Record rec{seq, now_ms_(), type, "", prev, ""};
    const size_t start = lines.size();
    // What this process encoded itself is compact already; text from elsewhere is compacted.
    AppendSealed(lines, rec, data, !check_json);
    // The line feed is added only afterwards, so this is the same limit without line feed that
    // ReadLine applies; a longer line could be written but never read back.
    if (lines.size() - start > kMaxRecordBytes) {
      return MakeSticky(VError::New("audit event " + type + " exceeds " + std::to_string(kMaxRecordBytes) +
                                    " bytes", std::string(kRecordTooLargeCode)));
    }
    // With old_size 500 and a first line of 300 bytes, the entries start at 500 and 801, the line
    // feed included. Each entry carries the hash of the record before it, which ReadIndexedPage
    // needs to start there.
    added.push_back({old_size + static_cast<int64_t>(start), prev});
    lines += '\n';
    prev = std::move(rec.SHA256);
    ++seq;
  }
  int64_t writes = 0;
  // Writing through fd_ while the watch runs would be reported under the log's name and counted as
  // an outside change.
  const int out = watch_->Active() ? watch_->Writer() : fd_;
  if (auto s = WriteAll(out, lines, old_size, "write", &writes); !s.ok()) {
    // A full disk is no fault of the log: what this append wrote is taken back, and an append
    // once there is room again goes on from the same record.
    if (fileutil::DiskFull(s.error()) && UndoAppendLocked(old_size)) return Wrapf("append audit event " + type, s.error());
    return MakeSticky(Wrapf("append audit event " + type, s.error()));
  }
  // On disk at the next flush point; in the kernel's cache already, so a killed process loses
  // nothing it wrote.
  unsynced_ = true;
  if (auto s = VerifyTargetLocked(&target); !s.ok()) return MakeSticky(s.error());
  const FileVersion appended = detail::VersionOf(target);
  // An append of 301 bytes to a file of 900 must leave exactly 1201; any other size means that
  // someone else wrote or cut the file meanwhile.
  if (appended.size != old_size + static_cast<int64_t>(lines.size())) {
    return MakeSticky(VError::New("audit log size changed while appending event " + type,
                                  std::string(kChangedOutsideCode)));
  }
  auto changed = [&](std::string what) {
    return MakeSticky(VError::New(std::move(what) + type, std::string(kChangedOutsideCode)));
  };
  // Stays empty when only the new lines are read back, and is filled when the whole file is
  // validated; the choice at the end depends on that.
  std::vector<IndexEntry> index;
  auto seen = watch_->Active() ? watch_->Take() : Result<detail::ChangeWatch::Seen>(VError::New("no watch"));
  if (seen.ok() && !seen->lost) {
    // Only the new lines are read back: everything before them was checked when this writer
    // last left the file, and the change notices show that nobody else wrote since.
    auto back = ReadBack(fd_, old_size, lines.size());
    if (!back.ok() || *back != lines) return changed("audit log chain changed while appending event ");
    // Consecutive writes of this writer may merge into one notice of the file, never more.
    if (seen->outside != 0 || seen->file < 1 || seen->file > writes) {
      return changed("audit log changed while appending event ");
    }
  } else {
    // No watch, or notices were lost: nothing vouches for the older records, so the whole chain is
    // read and must end exactly at the state computed above.
    auto valid = ValidateFile(fd_, header_.SessionFile);
    if (!valid.ok()) return MakeSticky(Wrapf("validate appended audit event " + type, valid.error()));
    if (valid->repaired || valid->valid_bytes != appended.size || valid->next != seq || valid->prev != prev ||
        !(valid->header == header_)) {
      return changed("audit log chain changed while appending event ");
    }
    index = std::move(valid->index);
  }
  auto checked = StatVersion(fd_, "fstat");
  if (!checked.ok()) return MakeSticky(Wrapf("stat validated audit event " + type, checked.error()));
  // Compares with the status taken right after the write, so a change made during the read-back or
  // validation is caught too.
  if (*checked != appended) return changed("audit log changed while validating appended event ");
  // A full validation always yields at least the records just written, so an empty index can only
  // come from the short path, where the new entries are added to the old ones.
  if (index.empty()) {
    index_.insert(index_.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  } else {
    index_ = std::move(index);
  }
  // The chain state moves only here, after all checks; an append that returned earlier leaves the
  // next number and previous hash where they were.
  version_ = *checked;
  next_seq_ = seq;
  prev_ = std::move(prev);
  return Ok();
}

Status Log::Flush() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

Status Log::FlushLocked() {
  if (sticky_) return *sticky_;
  if (fd_ < 0 || !unsynced_) return Ok();
  // After a failed sync the kernel may no longer hold the unwritten data as pending, so a later
  // success would prove nothing; the failure is therefore made sticky.
  if (::fdatasync(fd_) != 0) return MakeSticky(Errno("sync audit log", errno));
  unsynced_ = false;
  return Ok();
}

Status Log::Validate() {
  std::lock_guard lock(mu_);
  if (sticky_) return *sticky_;
  if (fd_ < 0) return Ok();
  struct stat target {};
  if (auto s = VerifyTargetLocked(&target); !s.ok()) return MakeSticky(s.error());
  if (auto s = VerifyContentVersionLocked(&target); !s.ok()) return MakeSticky(s.error());
  // The check above compares only status and notices; this one reads the content, and its result
  // must then match the number, hash, size and header held in memory.
  auto valid = ValidateFile(fd_, header_.SessionFile);
  if (!valid.ok()) return MakeSticky(Wrapf("validate audit log " + path_, valid.error(), kInvalidLogCode));
  auto after = StatVersion(fd_, "fstat");
  if (!after.ok()) return MakeSticky(after.error());
  if (*after != version_) {
    return MakeSticky(VError::New("audit log content changed outside the active writer",
                                  std::string(kChangedOutsideCode)));
  }
  if (valid->repaired || valid->valid_bytes != version_.size || valid->next != next_seq_ ||
      valid->prev != prev_ || !(valid->header == header_)) {
    return MakeSticky(VError::New("audit log chain does not match the active writer",
                                  std::string(kChangedOutsideCode)));
  }
  // The index is rebuilt from the file, so later pages use the offsets just validated.
  index_ = std::move(valid->index);
  return Ok();
}

std::optional<VError> Log::Error() const {
  std::lock_guard lock(mu_);
  return sticky_;
}

Status Log::Close() {
  std::lock_guard lock(mu_);
  // Closing twice is harmless: the second call only repeats the sticky failure, if there is one.
  if (fd_ < 0) {
    if (sticky_) return *sticky_;
    return Ok();
  }
  std::optional<VError> first;
  // Also after a failure: what was written before it stays worth keeping.
  if (unsynced_ && ::fdatasync(fd_) != 0) first = Errno("sync audit log", errno);
  if (locked_) ::flock(fd_, LOCK_UN);
  // Each step runs even after an earlier one failed, so both descriptors are released; `first`
  // keeps the earliest error.
  if (::close(fd_) != 0 && !first) first = Errno("close audit log", errno);
  if (dir_fd_ >= 0 && ::close(dir_fd_) != 0 && !first) first = Errno("close audit directory", errno);
  fd_ = dir_fd_ = -1;
  watch_->Stop();
  locked_ = false;
  unsynced_ = false;
  // The path, chain state and sticky failure outlive Close, so AuditPath, Length and Error still
  // answer. The sticky failure takes precedence, as it came before any error met while closing.
  if (sticky_) return *sticky_;
  if (first) return *first;
  return Ok();
}

bool Log::IsBound() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

bool Log::Unsynced() const {
  std::lock_guard lock(mu_);
  return unsynced_;
}

uint64_t Log::Length() const {
  std::lock_guard lock(mu_);
  return next_seq_;
}

std::string Log::AuditPath() const {
  std::lock_guard lock(mu_);
  return path_;
}

Result<sessionaudit::Page> Log::Page(uint64_t from, int limit) {
  // A limit of 0 or less gives 100 records, and 10000 is cut to 500.
  if (limit <= 0) limit = kDefaultPageRecords;
  if (limit > kMaxPageRecords) limit = kMaxPageRecords;
  std::lock_guard lock(mu_);
  if (sticky_) return *sticky_;
  if (fd_ < 0 || dir_fd_ < 0) return NotExistError();
  struct stat target {};
  if (auto s = VerifyTargetLocked(&target); !s.ok()) return MakeSticky(s.error());
  if (auto s = VerifyContentVersionLocked(&target); !s.ok()) return MakeSticky(s.error());
  const FileVersion before = version_;
  sessionaudit::Page page;
  page.Header = header_;
  page.NextSeq = from;
  // Asking at or past the end is no error: with 7 records, `from` 7 or 9 gives an empty page whose
  // NextSeq is that same number and HasMore is false, so a reader can ask again from there later.
  if (from >= next_seq_) return page;
  // Record n is found at index_[n], so the index must hold one entry for each record before it is
  // used below.
  if (index_.size() != next_seq_) return MakeSticky(VError::New("audit page index is inconsistent"));
  // Of 250 records, `from` 100 with limit 100 gives records 100 to 199, NextSeq 200 and HasMore
  // true, unless the byte limit ends the page sooner.
  auto read = ReadIndexedPage(fd_, index_[from].offset, version_.size, header_, from,
                              index_[from].prev_sha256, next_seq_, limit);
  if (!read.ok()) return MakeSticky(read.error());
  auto after = StatVersion(fd_, "fstat");
  if (!after.ok()) return MakeSticky(after.error());
  if (*after != before) {
    return MakeSticky(VError::New("audit log changed while reading page", std::string(kChangedOutsideCode)));
  }
  return read;
}

Result<std::pair<Header, std::vector<Record>>> Log::Snapshot() {
  std::lock_guard lock(mu_);
  if (sticky_) return *sticky_;
  if (fd_ < 0 || path_.empty()) return NotExistError();
  if (auto s = VerifyTargetLocked(); !s.ok()) return MakeSticky(s.error());
  // The empty name accepts whatever session file the header tells of. The file is read twice, once
  // to validate the chain and once to decode it, and errors from either pass are returned without
  // becoming sticky.
  auto valid = VUSK_TRY(ValidateFile(fd_, ""));
  if (valid.repaired) return VError::New("audit log has an incomplete trailing record");
  detail::LineReader reader(fd_, 0);
  std::pair<Header, std::vector<Record>> out;
  for (bool first = true;; first = false) {
    auto line = VUSK_TRY(reader.ReadLine(kMaxRecordBytes));
    // An empty line text means the end of the file; a blank line would still carry its line feed.
    if (line.text.empty()) break;
    std::string_view text = TrimSpace(line.text);
    if (first) {
      out.first = VUSK_TRY(detail::DecodeHeader(text));
    } else {
      out.second.push_back(VUSK_TRY(detail::DecodeRecord(text)));
    }
  }
  return out;
}

}  // namespace vusk::sessionaudit

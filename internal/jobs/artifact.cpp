// The job's files: the log that receives every byte of output, and the metadata record written
// once the job is over. Both are private (0600 in a 0700 folder): shell output may hold
// anything the command printed.
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/base/json.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/store/private_files.h"
#include "internal/jobs/job.h"
#include "internal/jobs/manager.h"
#include "internal/jobs/scope.h"

namespace vusk::jobs {

// Keeps the newest bytes by dropping from the front only what the new chunk needs. With a limit of
// 5, a tail of "abcd" and a chunk of "xyz", 4 + 3 - 5 = 2 bytes go and the tail becomes "cdxyz".
void appendTail(std::string& tail, std::string_view p, size_t limit) {
  if (limit == 0) {
    tail.clear();
    return;
  }
  // In place: a job that prints without end must not churn the allocator with every chunk.
  if (tail.capacity() < limit) tail.reserve(limit);
  // A chunk that fills the limit by itself replaces the tail. Past this point the chunk is shorter
  // than the limit, so the erase below cannot ask for more bytes than the tail has.
  if (p.size() >= limit) {
    tail.assign(p.substr(p.size() - limit));
    return;
  }
  if (tail.size() + p.size() > limit) tail.erase(0, tail.size() + p.size() - limit);
  tail.append(p);
}

// Opens the file anew on each call, so it needs no descriptor from the job and also works after
// the log was closed. A limit of 0 is a valid way to ask for the size alone; ReadWindow does that
// first.
bool ReadArtifactFrom(const std::string& path, int64_t offset, size_t limit, std::string& out,
                      int64_t& size, std::string& err) {
  out.clear();
  size = 0;
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK lets the open of a
  // FIFO without a writer return, so that the type check below is reached.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    err = fileutil::OsError("open", path, errno).Text();
    return false;
  }
  struct stat st;
  // The errno is saved here, before close() can change it. Anything but a regular file is turned
  // into EINVAL.
  const int stat_err = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (stat_err != 0) {
    // Only a regular file is read: a FIFO or device put in the log's place could block or
    // never end.
    err = fileutil::OsError("stat", path, stat_err).Text();
    close(fd);
    return false;
  }
  size = st.st_size;
  // Nothing to read at or past the end is a success with empty output, and `size` is already set
  // for the caller.
  if (offset >= size) {
    close(fd);
    return true;
  }
  // Size 100, offset 90 and limit 50 give 10 bytes: the buffer follows what the file holds, not
  // what was asked for.
  out.resize(static_cast<size_t>(std::min<int64_t>(size - offset, static_cast<int64_t>(limit))));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = pread(fd, out.data() + got, out.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = fileutil::OsError("read", path, errno).Text();
      close(fd);
      out.clear();
      return false;
    }
    // The file became shorter after fstat; the resize below drops the part of the buffer that was
    // not filled.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  close(fd);
  return true;
}

// Works in absolute output offsets: finds the end, moves the start forward to fit the window,
// takes what the log holds and fills the rest from the tail. On a read error `next` stays at
// `from`, so the same range can be read again later.
std::string ReadWindow(Job& job, int64_t from, int64_t& next) {
  const auto window = static_cast<int64_t>(kReadWindowBytes);
  std::string text, err;
  int64_t log_end = 0;
  next = from;
  // Asks for the size only. Without a log, `log_end` stays 0 and the text comes from the tail.
  if (job.log_opened && !ReadArtifactFrom(job.artifact_path, 0, 0, text, log_end, err)) {
    // The first error is kept, so repeated reads of a broken log do not pile up the same text.
    if (job.artifact_err.empty()) job.artifact_err = err;
    return "";
  }
  // `written` runs ahead of the log once the log is cut or a write fails. The log can also be the
  // longer one, so the larger of the two is the end.
  const int64_t end = std::max(log_end, job.written);
  if (from > end) {
    // The log was replaced or cut: start again at its end.
    next = end;
    return "";
  }
  // With a window of 10, `from` 0 and `end` 25, the start is 15 and the 15 bytes before it count
  // as omitted.
  const int64_t start = std::max(from, end - window);
  if (start < log_end &&
      !ReadArtifactFrom(job.artifact_path, start, kReadWindowBytes, text, log_end, err)) {
    if (job.artifact_err.empty()) job.artifact_err = err;
    return "";
  }
  // What the log does not hold (it was cut, or there is none) comes from the tail.
  const int64_t have = start + static_cast<int64_t>(text.size());
  int64_t omitted = start - from;
  if (have < end) {
    // Bytes between the end of the log and the start of the tail are in neither place. If the log
    // ends at 100, the tail starts at 130 and the output ends at 150, 30 bytes are added to the
    // omitted count and the 20 from the tail are appended.
    const int64_t take_from = std::max(have, job.tail_base);
    omitted += take_from - have;
    if (take_from < end) text += job.tail.substr(static_cast<size_t>(take_from - job.tail_base));
  }
  // The reader moves past the omitted bytes too, so the next read does not return to them.
  next = end;
  if (omitted <= 0) return text;
  std::string note = "[... " + std::to_string(omitted) + " bytes of earlier output omitted";
  if (job.log_opened) note += "; the whole log is in " + job.artifact_path;
  return note + " ...]\n" + text;
}

void AppendLog(Job& job, std::string_view data) {
  if (job.artifact_fd < 0 || job.log_cut) return;
  // With 10 bytes of room and 25 of data, 10 are written and the other 15 set `log_cut`. Data that
  // fits exactly does not cut the log; the next non-empty chunk does.
  const int64_t room = kLogCapBytes - job.log_bytes;
  std::string_view part = data.substr(0, static_cast<size_t>(std::min<int64_t>(
                                             room, static_cast<int64_t>(data.size()))));
  size_t done = 0;
  while (done < part.size()) {
    ssize_t n = write(job.artifact_fd, part.data() + done, part.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A broken log never stops the job; the failure is reported with its output.
      job.artifact_err = fileutil::OsError("write", job.artifact_path, errno).Text();
      job.artifact_complete = false;
      break;
    }
    // write() may take fewer bytes than offered, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Counts only the bytes that reached the file, also after a failed write, so that the room left
  // stays exact.
  job.log_bytes += static_cast<int64_t>(done);
  if (part.size() < data.size()) {
    job.log_cut = true;
    const std::string cut = "log cut at " + std::to_string(kLogCapBytes) +
                            " bytes; later output is kept only as its last " +
                            std::to_string(kDefaultTailBytes) + " bytes";
    job.artifact_err = job.artifact_err.empty() ? cut : job.artifact_err + "; " + cut;
    job.artifact_complete = false;
  }
}

std::string MetaJSON(const ArtifactMeta& meta) {
  // The keys appear in the file in the order they are assigned here, and a test compares that
  // order. Empty texts and a zero finish time are left out; id, kind, status, start time and the
  // complete flag are written in any case.
  json::Value rec = json::Value::object();
  rec["id"] = meta.id;
  rec["kind"] = meta.kind;
  if (!meta.label.empty()) rec["label"] = meta.label;
  if (!meta.session_id.empty()) rec["sessionId"] = meta.session_id;
  rec["status"] = meta.status;
  rec["startedAt"] = meta.started_at;
  if (meta.finished_at != 0) rec["finishedAt"] = meta.finished_at;
  rec["artifactComplete"] = meta.artifact_complete;
  if (!meta.artifact_error.empty()) rec["artifactError"] = meta.artifact_error;
  if (!meta.log_path.empty()) rec["logPath"] = meta.log_path;
  json::WriteOptions options;
  options.indent = "  ";
  return json::Write(rec, options).value();  // strings, integers, a flag: never refused
}

// The result is an error text, so an empty string means success; a missing path must therefore
// give a text of its own.
std::string writeMeta(const std::string& path, const ArtifactMeta& meta) {
  if (path.empty()) return "empty metadata path";
  Status st = fileutil::AtomicWriteFile(path, MetaJSON(meta), 0600);
  return st.ok() ? "" : st.error().Text();
}

}  // namespace vusk::jobs

namespace vusk::jobs {

// Strict about types and lenient about absence: a missing or null key keeps the field's default,
// while a wrong type refuses the whole record. "{}" decodes to an empty record, and
// {"startedAt":"5"} gives nullopt.
std::optional<ArtifactMeta> ParseMeta(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  ArtifactMeta meta;
  // Returns false only for a value of the wrong type, which lets the calls be chained with &&
  // below.
  auto text_of = [&](const char* key, std::string& out) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto int_of = [&](const char* key, int64_t& out) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  bool ok = text_of("id", meta.id) && text_of("kind", meta.kind) && text_of("label", meta.label) &&
            text_of("sessionId", meta.session_id) && text_of("status", meta.status) &&
            text_of("artifactError", meta.artifact_error) && text_of("logPath", meta.log_path) &&
            int_of("startedAt", meta.started_at) && int_of("finishedAt", meta.finished_at);
  auto complete = v->find("artifactComplete");
  if (complete != v->end() && !complete->is_null()) {
    if (!complete->is_boolean()) return std::nullopt;
    meta.artifact_complete = complete->get<bool>();
  }
  if (!ok) return std::nullopt;
  return meta;
}

// "/a/b.log" gives "b.log", a name without a slash comes back unchanged, and "a/" gives an empty
// string.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void NoteArtifactErr(Job& job, const std::string& msg) {
  std::string text = TrimText(msg);
  // A blank message is no error and must not mark the artifact incomplete.
  if (text.empty()) return;
  job.artifact_err = job.artifact_err.empty() ? text : job.artifact_err + "; " + text;
  job.artifact_complete = false;
}

// The session comes in as an argument because `SessionID` is guarded by the manager's lock, while
// this function is only promised the job's.
void WriteJobMetaLocked(Job& job, const std::string& session) {
  if (job.artifact_meta_path.empty()) return;
  ArtifactMeta meta;
  meta.id = job.ID;
  meta.kind = job.Kind;
  meta.label = job.Label;
  meta.session_id = session;
  meta.status = job.meta_status;
  meta.started_at = job.started_at;
  meta.finished_at = job.finished_at;
  // An error text overrules the flag, so a record cannot claim a complete artifact and carry an
  // error at once.
  meta.artifact_complete = job.artifact_complete && job.artifact_err.empty();
  meta.artifact_error = job.artifact_err;
  // Only the file name is stored, so the record holds no folder path that would go stale when the
  // files are moved.
  meta.log_path = BaseName(job.artifact_path);
  std::string err = writeMeta(job.artifact_meta_path, meta);
  // Noted after the attempt, so this error is in the job's state but not in the record that failed
  // to be written.
  if (!err.empty()) NoteArtifactErr(job, "metadata: " + err);
}

namespace {

// "bash-3.log" -> "bash-3.<n>.log"; a name without an extension gets ".<n>" at its end.
std::string FreshName(const std::string& name, int n) {
  size_t dot = name.find_last_of('.');
  // A dot at the very start is not taken for an extension: ".log" becomes ".log.1", not ".1.log".
  if (dot == std::string::npos || dot == 0) return name + "." + std::to_string(n);
  return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

// Renames `from` (in `from_fd`) to `name` in `to_fd`, or to the first fresh name that is free.
Result<std::string> RenameInNoReplace(int from_fd, const std::string& from, int to_fd,
                                      const std::string& name, const std::string& to_dir) {
  for (int n = 0; n < 1000; ++n) {
    const std::string target = n == 0 ? name : FreshName(name, n);
    // RENAME_NOREPLACE checks and renames in one step in the kernel. A separate look for a free
    // name would leave a gap in which another process could create the target and lose its file.
    if (renameat2(from_fd, from.c_str(), to_fd, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    // Only a taken name is worth another try. Other errors end the loop at once, among them EXDEV,
    // which MoveArtifactFile looks for to switch to copying.
    if (errno != EEXIST) return fileutil::OsError2("rename", from, to_dir + "/" + target, errno);
  }
  return fileutil::OsError("rename", to_dir + "/" + name, EEXIST);
}

// Eight random bytes become 16 hex digits, high half first: the byte 0x3f adds "3f". The leading
// dot keeps the name out of plain listings.
Result<std::string> RandomTempName() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return fileutil::OsError("getrandom", "job file name", errno);
  }
  std::string name = ".job-move-";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name + ".tmp";
}

// Copies the regular file `name` of `from_fd` to a new temporary file in `to_fd`, flushed.
Result<std::string> CopyToTemp(int from_fd, const std::string& name, const std::string& from_dir,
                               int to_fd, const std::string& to_dir) {
  const std::string shown = from_dir + "/" + name;
  fileutil::UniqueFd src(
      openat(from_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src.valid()) return fileutil::OsError("open", shown, errno);
  struct stat st;
  if (fstat(src.get(), &st) != 0) return fileutil::OsError("stat", shown, errno);
  // Checked on the open descriptor, not the path, so the file that was checked is the one that is
  // copied.
  if (!S_ISREG(st.st_mode)) return fileutil::OsError("open", shown, EINVAL);
  std::string tmp = VUSK_TRY(RandomTempName());
  // O_EXCL makes a clash of names an error instead of writing into a file that is already there.
  fileutil::UniqueFd dst(openat(to_fd, tmp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst.valid()) return fileutil::OsError("open", to_dir + "/" + tmp, errno);
  // Defined only after the temporary file was created, so the returns above cannot remove a file
  // this call did not make.
  auto fail = [&](Error err) -> Result<std::string> {
    unlinkat(to_fd, tmp.c_str(), 0);
    return err;
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(src.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fileutil::OsError("read", shown, errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(dst.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(fileutil::OsError("write", to_dir + "/" + tmp, errno));
      done += w;
    }
  }
  // Flushed before the caller gives the file its final name, so that after a crash the name does
  // not stand for data that had not reached the disk. The caller must rename or remove the
  // returned file.
  if (fsync(dst.get()) != 0) return fail(fileutil::OsError("sync", to_dir + "/" + tmp, errno));
  return tmp;
}

}  // namespace

namespace {

bool ExistsIn(const std::string& dir, const std::string& name) {
  struct stat st;
  // The link itself is looked at, not its target, so a dangling symbolic link counts as a taken
  // name.
  return fstatat(AT_FDCWD, (dir + "/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// The answer is a look at the folder, not a reservation: another process may take the name before
// the caller uses it.
std::string FreeNameIn(const std::string& dir, const std::string& name) {
  if (!ExistsIn(dir, name)) return name;
  for (int n = 1; n < 1000; ++n) {
    std::string fresh = FreshName(name, n);
    if (!ExistsIn(dir, fresh)) return fresh;
  }
  return name;
}

// Tries a plain rename first and copies only when the kernel reports two different file systems.
// The returned name may differ from `name`, so a caller that keeps paths must use the result.
Result<std::string> MoveArtifactFile(const std::string& from_dir, const std::string& name,
                                     const std::string& to_dir, bool* copied) {
  // Set first, so that every early return leaves the flag false.
  if (copied != nullptr) *copied = false;
  fileutil::UniqueFd from(open(from_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid()) return fileutil::OsError("open", from_dir, errno);
  Result<int> to_fd = store::OpenPrivateDir(to_dir);
  if (!to_fd.ok()) return to_fd.error();
  // Takes over the descriptor from OpenPrivateDir, so each return below closes it.
  fileutil::UniqueFd to(*to_fd);
  Result<std::string> moved = RenameInNoReplace(from.get(), name, to.get(), name, to_dir);
  if (moved.ok() || fileutil::ErrnoOf(moved.error()) != EXDEV) return moved;
  std::string tmp = VUSK_TRY(CopyToTemp(from.get(), name, from_dir, to.get(), to_dir));
  // Both names are in the same folder now, so this rename cannot cross file systems, and readers
  // see the final name only with all bytes in place.
  Result<std::string> placed = RenameInNoReplace(to.get(), tmp, to.get(), name, to_dir);
  if (!placed.ok()) {
    unlinkat(to.get(), tmp.c_str(), 0);
    return placed;
  }
  // Flushes the new directory entry before the source is removed; in the other order a crash could
  // lose both names.
  fsync(to.get());
  if (copied != nullptr) *copied = true;
  // A source that cannot be removed stays behind as a stale copy in a folder of ours; the file
  // itself has moved.
  unlinkat(from.get(), name.c_str(), 0);
  return placed;
}

}  // namespace vusk::jobs

// The job's files: the log that receives every byte of output, and the metadata record written
// once the job is over. Both are private (0600 in a 0700 folder): shell output may hold
// anything the command printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/base/json.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/jobs/job.h"
#include "internal/jobs/manager.h"

namespace vusk::jobs {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void appendTail(std::string& tail, std::string_view p, size_t limit) {
  if (limit == 0) {
    tail.clear();
    return;
  }
  // In place: a job that prints without end must not churn the allocator with every chunk.
  if (tail.capacity() < limit) tail.reserve(limit);
  if (p.size() >= limit) {
    tail.assign(p.substr(p.size() - limit));
    return;
  }
  if (tail.size() + p.size() > limit) tail.erase(0, tail.size() + p.size() - limit);
  tail.append(p);
}

bool ReadArtifactFrom(const std::string& path, int64_t offset, size_t limit, std::string& out,
                      int64_t& size, std::string& err) {
  out.clear();
  size = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    err = fileutil::OsError("open", path, errno).Text();
    return false;
  }
  struct stat st;
  const int stat_err = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (stat_err != 0) {
    // Only a regular file is read: a FIFO or device put in the log's place could block or
    // never end.
    err = fileutil::OsError("stat", path, stat_err).Text();
    close(fd);
    return false;
  }
  size = st.st_size;
  if (offset >= size) {
    close(fd);
    return true;
  }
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
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  close(fd);
  return true;
}

std::string ReadWindow(Job& job, int64_t from, int64_t& next) {
  const auto window = static_cast<int64_t>(kReadWindowBytes);
  std::string text, err;
  int64_t log_end = 0;
  next = from;
  if (job.log_opened && !ReadArtifactFrom(job.artifact_path, 0, 0, text, log_end, err)) {
    if (job.artifact_err.empty()) job.artifact_err = err;
    return "";
  }
  const int64_t end = std::max(log_end, job.written);
  if (from > end) {
    // The log was replaced or cut: start again at its end.
    next = end;
    return "";
  }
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
    const int64_t take_from = std::max(have, job.tail_base);
    omitted += take_from - have;
    if (take_from < end) text += job.tail.substr(static_cast<size_t>(take_from - job.tail_base));
  }
  next = end;
  if (omitted <= 0) return text;
  std::string note = "[... " + std::to_string(omitted) + " bytes of earlier output omitted";
  if (job.log_opened) note += "; the whole log is in " + job.artifact_path;
  return note + " ...]\n" + text;
}

void AppendLog(Job& job, std::string_view data) {
  if (job.artifact_fd < 0 || job.log_cut) return;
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
    done += static_cast<size_t>(n);
  }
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

std::string writeMeta(const std::string& path, const ArtifactMeta& meta) {
  if (path.empty()) return "empty metadata path";
  Status st = fileutil::AtomicWriteFile(path, MetaJSON(meta), 0600);
  return st.ok() ? "" : st.error().Text();
}

}  // namespace vusk::jobs

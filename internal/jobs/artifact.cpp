// The job's files: the log that receives every byte of output, and the metadata record written
// once the job is over. Both are private (0600 in a 0700 folder): shell output may hold
// anything the command printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/base/json.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/jobs/job.h"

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
  if (p.size() >= limit) {
    tail.assign(p.substr(p.size() - limit));
    return;
  }
  if (tail.size() + p.size() > limit) {
    std::string fresh;
    fresh.reserve(limit);
    fresh.append(tail, tail.size() - (limit - p.size()), limit - p.size());
    fresh.append(p);
    tail.swap(fresh);
    return;
  }
  tail.append(p);
}

bool ReadArtifactFrom(const std::string& path, int64_t offset, std::string& out, int64_t& next,
                      std::string& err) {
  out.clear();
  next = offset;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    err = fileutil::OsError("open", path, errno).Text();
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    err = fileutil::OsError("stat", path, errno).Text();
    close(fd);
    return false;
  }
  int64_t size = st.st_size;
  if (size < offset) {
    // The log was replaced or cut: start again at its end.
    next = size;
    close(fd);
    return true;
  }
  out.resize(static_cast<size_t>(size - offset));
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
  next = size;
  close(fd);
  return true;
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
  return json::Write(rec, options);
}

std::string writeMeta(const std::string& path, const ArtifactMeta& meta) {
  if (path.empty()) return "empty metadata path";
  Status st = fileutil::AtomicWriteFile(path, MetaJSON(meta), 0600);
  return st.ok() ? "" : st.error().Text();
}

}  // namespace vusk::jobs

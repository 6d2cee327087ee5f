// Archive files of folded and pruned messages: one JSON line per message, in a private folder,
// written whole under a temporary name and then linked under its final name, so a reader (the
// history search) never sees half a file and no archive is ever replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "internal/agent/compaction.h"
#include "internal/base/json.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/store/private_files.h"
#include "internal/fileutil/write_all.h"

namespace vusk::agent {
namespace {

constexpr std::string_view kTempPrefix = ".archive-";

// "20261227-014303.123" in local time.
std::string ArchiveStem(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:03}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, ms);
}

}  // namespace

Result<std::string> ArchiveMessages(const std::string& dir, const std::vector<provider::Message>& messages,
                                    std::chrono::system_clock::time_point now) {
  return ArchiveMessagesAt(dir, messages.size(), [&](size_t i) -> const provider::Message& { return messages[i]; },
                           now);
}

Result<std::string> ArchiveMessagesAt(const std::string& dir, size_t count,
                                      const std::function<const provider::Message&(size_t)>& at,
                                      std::chrono::system_clock::time_point now) {
  int raw_dir = VUSK_TRY(store::OpenPrivateDir(dir));
  fileutil::UniqueFd dfd(raw_dir);

  // The temporary name does not end in ".jsonl", so the history search never reads it; leftovers
  // of writers that died are swept after each archive.
  static std::atomic<uint64_t> counter{0};
  std::string tmp = fmt::format("{}{}-{}-{}.tmp", kTempPrefix, ::getpid(), counter.fetch_add(1),
                                std::chrono::steady_clock::now().time_since_epoch().count());
  std::string tmp_path = dir + "/" + tmp;
  fileutil::UniqueFd fd(::openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fileutil::OsError("create", tmp_path, errno);
  auto discard = [&] { ::unlinkat(dfd.get(), tmp.c_str(), 0); };
  // Lines go out as they are encoded, a buffer at a time: the archive of a long conversation is
  // never whole in memory.
  constexpr size_t kFlushAt = size_t{1} << 20;
  json::WriteOptions opts;
  opts.escape_html = true;
  std::string body;
  Status written = Ok();
  for (size_t i = 0; i < count && written.ok(); ++i) {
    auto line = json::Write(provider::MessageToJSON(at(i)), opts);
    if (!line.ok()) {
      discard();
      return Error::Wrap("encode archived message", std::move(line).error());
    }
    body += *line;
    body += '\n';
    if (body.size() >= kFlushAt || i + 1 == count) {
      written = fileutil::WriteAll(fd.get(), body, tmp_path);
      body.clear();
    }
  }
  if (written.ok() && ::fsync(fd.get()) != 0) written = fileutil::OsError("sync", tmp_path, errno);
  if (!written.ok()) {
    discard();
    return std::move(written).error();
  }

  const std::string stem = ArchiveStem(now);
  for (int n = 0;; ++n) {
    std::string name = n == 0 ? stem + ".jsonl" : fmt::format("{}-{}.jsonl", stem, n);
    if (::linkat(dfd.get(), tmp.c_str(), dfd.get(), name.c_str(), 0) == 0) {
      discard();
      ::fsync(dfd.get());
      fileutil::SweepStaleTempsAt(dfd.get(), kTempPrefix);
      return dir + "/" + name;
    }
    if (errno != EEXIST || n >= 10000) {
      int err = errno;
      discard();
      return fileutil::OsError("link", dir + "/" + name, err);
    }
  }
}

}  // namespace vusk::agent

// The user's titles of a folder's sessions, in `.titles.json`.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "desktop/sessions/sessions.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

namespace {

namespace fs = std::filesystem;

// 4 << 20 is 4,194,304 bytes (4 MiB), the read limit both loads pass.
constexpr size_t kTitlesFileCap = 4 << 20;

std::string TitlesPath(std::string_view dir) { return (fs::path(std::string(dir)) / kSessionTitlesFile).string(); }

// Parsing runs with exceptions off, so malformed text gives a value that is no object and the map
// stays empty. Entries that are not strings are dropped: {"a.jsonl": "X", "b.jsonl": 3} yields
// only a.jsonl.
std::map<std::string, std::string> DecodeTitles(const std::string& text) {
  std::map<std::string, std::string> titles;
  auto parsed = json::Value::parse(text, nullptr, false);
  if (!parsed.is_object()) return titles;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (it.value().is_string()) titles[it.key()] = it.value().get<std::string>();
  }
  return titles;
}

// One lock per folder, held from the load for update to the save.
std::mutex& TitlesLockFor(const std::string& dir) {
  // This mutex guards only the lookup. The returned reference outlives it because entries are
  // never erased and each mutex sits on the heap.
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(registry_mu);
  // Normalised as text, so "a/./b" and "a/b" share one lock.
  auto& slot = locks[fs::path(dir).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

std::map<std::string, std::string> loadSessionTitles(std::string_view dir) {
  // Never blocks: a FIFO or device in its place is refused by the reader.
  auto text = fileutil::ReadRegularFile(TitlesPath(dir), {.max_bytes = kTitlesFileCap, .follow_links = false});
  if (!text.ok()) return {};
  return DecodeTitles(*text);
}

Result<std::map<std::string, std::string>> loadSessionTitlesForUpdate(std::string_view dir) {
  auto text = fileutil::ReadRegularFile(TitlesPath(dir), {.max_bytes = kTitlesFileCap, .follow_links = false});
  if (!text.ok()) {
    // Only a missing file counts as an empty start. Any other read error must reach
    // setSessionTitle before it saves, or one new title would replace all those that could not be
    // read.
    if (fileutil::ErrnoOf(text.error()) == ENOENT) return std::map<std::string, std::string>{};
    return text.error();
  }
  return DecodeTitles(*text);
}

Status saveSessionTitles(std::string_view dir_in, const std::map<std::string, std::string>& titles) {
  const std::string dir(dir_in);
  json::Value out = json::Value::object();
  for (const auto& [name, title] : titles) out[name] = title;  // the map's ascending order
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fileutil::OsError("mkdir", dir, ec.value());
  // The temporary file lies in the target's own folder, so the replacement stays within one
  // filesystem.
  const std::string tmp = dir + "/.titles." + VUSK_TRY(RandomHex(8)) + ".tmp";
  {
    fileutil::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fileutil::OsError("open", tmp, errno);
    const std::string text = out.dump(2);
    size_t done = 0;
    while (done < text.size()) {
      // A write may take fewer bytes than asked: of 100 bytes, if 60 go out, the next round starts
      // at offset 60 with 40 left.
      ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before unlink, which may overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return fileutil::OsError("write", tmp, err);
      }
      done += static_cast<size_t>(n);
    }
    // The content is flushed before the file takes the real name, so a crash cannot leave that
    // name on unwritten data.
    if (::fsync(fd.get()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return fileutil::OsError("sync", tmp, err);
    }
  }
  Status replaced = fileutil::ReplaceFile(tmp, TitlesPath(dir));
  if (!replaced.ok()) ::unlink(tmp.c_str());
  return replaced;
}

Status setSessionTitle(std::string_view dir, std::string_view session_path, std::string_view title) {
  ValidSessionPath valid = VUSK_TRY(validateSessionPath(dir, session_path));
  // Without the lock across load and save, two calls could start from the same map and the later
  // save would drop the earlier title.
  std::lock_guard lock(TitlesLockFor(std::string(dir)));
  auto titles = VUSK_TRY(loadSessionTitlesForUpdate(dir));
  const std::string trimmed(TrimSpace(title));
  // A blank title removes the entry, and "  Lease " is stored as "Lease".
  if (trimmed.empty()) titles.erase(valid.name);
  else titles[valid.name] = trimmed;
  return saveSessionTitles(dir, titles);
}

}  // namespace vusk::desktop

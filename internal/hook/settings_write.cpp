// Writing the "hooks" member of a settings file: the rest of the file is someone else's (other
// features keep their members there), and a crash mid-write must never leave a torn file, or
// the safety hooks would silently vanish.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/config/filelock.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/hook/settings.h"

namespace vusk::hook {
namespace {

json::Map entryJSON(const HookConfig& h) {
  json::Map e = json::Map::object();
  if (!h.match.empty()) e["match"] = h.match;
  e["command"] = h.command;
  if (!h.description.empty()) e["description"] = h.description;
  if (h.timeout != 0) e["timeout"] = h.timeout;
  if (!h.cwd.empty()) e["cwd"] = h.cwd;
  return e;
}

// The members of the file as they stand (none for a file that does not exist), and its mode.
Result<std::pair<json::Map, mode_t>> readExisting(const std::string& path, const WriteSettingsOptions& options) {
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = kMaxSettingsBytes, .beneath = options.beneath});
  if (!text.ok()) {
    if (fileutil::ErrnoOf(text.error()) == ENOENT) return std::pair{json::Map::object(), mode_t{0644}};
    return text.error();
  }
  json::Value doc = VUSK_TRY(json::Parse(*text, {.max_bytes = kMaxSettingsBytes, .allow_duplicate_keys = true})
                                 .Wrap("hooks settings " + path));
  if (doc.is_null()) doc = json::Value::object();
  if (!doc.is_object()) return Error::New("hooks settings " + path + ": not a JSON object");
  struct stat st {};
  const mode_t mode = ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  return std::pair{json::Map(doc), mode};
}

Status writeTemp(const std::string& tmp, const std::string& text, mode_t mode) {
  fileutil::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fileutil::OsError("create", tmp, errno);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileutil::OsError("write", tmp, errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fileutil::OsError("sync", tmp, errno);
  if (::fchmod(fd.get(), mode) != 0) return fileutil::OsError("chmod", tmp, errno);
  return Ok();
}

}  // namespace

Status WriteSettingsHooks(const std::string& path, const std::vector<EventHooks>& hooks,
                          const WriteSettingsOptions& options) {
  if (path.empty()) return Error::New("empty hooks settings path");
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New("create " + dir.string() + ": " + ec.message());
  // A project's .vusk that is a link would put the file outside the project.
  if (!options.beneath.empty() && std::filesystem::is_symlink(dir, ec)) {
    return Error::New("hooks settings folder " + dir.string() + " is a link");
  }
  auto lock = VUSK_TRY(config::FileLock::Acquire(path, config::kDefaultFileLockTimeout, 0755));
  auto [doc, mode] = VUSK_TRY(readExisting(path, options));
  json::Map table = json::Map::object();
  for (const auto& [event, entries] : hooks) {
    if (entries.empty()) continue;
    json::Map& list = table[event];
    if (!list.is_array()) list = json::Map::array();
    for (const HookConfig& h : entries) list.push_back(entryJSON(h));
  }
  doc["hooks"] = std::move(table);
  const std::string text = doc.dump(2) + "\n";

  auto suffix = VUSK_TRY(RandomHex(8));
  const std::string tmp = path + "." + suffix + ".tmp";
  Status st = writeTemp(tmp, text, mode);
  if (st.ok() && options.beforeReplace) st = options.beforeReplace();
  if (st.ok()) st = fileutil::ReplaceFile(tmp, path);
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  return fileutil::SyncDirectory(dir.string());
}

}  // namespace vusk::hook

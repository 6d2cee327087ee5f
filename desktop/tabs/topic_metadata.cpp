/*
 * Loads and saves three small JSON maps per scope root: topic titles, where each title came from,
 * and creation times. Display loads go through a timed read on a detached thread and fall back to
 * an empty map, while changes load without a timeout, edit the map in memory and rewrite the whole
 * file. Changes through the title and creation-time operations hold a mutex chosen by root from
 * load to save. Each save passes a size check and then a staged replace: temporary file, flush,
 * rename, folder flush. The empty root resolves through a process-wide account key, so that key
 * must be set before global topics have a path.
 */
#include "desktop/tabs/topic_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/account/projects_registry.h"
#include "desktop/account/tabs.h"
#include "desktop/tabs/workspace_tab.h"
#include "internal/base/display_text.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {
namespace fs = std::filesystem;

namespace {

// Counts reads still running, including those whose caller has already timed out. Sixteen reads
// stuck on a hung volume therefore make the next timed read fail at once instead of adding a
// seventeenth thread.
constexpr int kMaxPendingReads = 16;
// 4 << 20 is 4194304 bytes. The same limit serves reading and saving, so a map of exactly that
// size is still written and one byte more is refused.
constexpr size_t kTopicFileCap = size_t{4} << 20;
constexpr std::string_view kTitlesName = "desktop-topic-titles.json";
constexpr std::string_view kSourcesName = "desktop-topic-title-sources.json";
constexpr std::string_view kCreatedName = "desktop-topic-created-at.json";
constexpr std::string_view kAccountsFolder = "accounts";

// The signed-in account whose global topics the empty root names.
std::mutex& GlobalTopicsAccountMu() {
  static std::mutex mu;
  return mu;
}
// Read and write the returned string only while holding GlobalTopicsAccountMu, since it is handed
// out by reference. Empty means that global topics have no folder.
std::string& GlobalTopicsAccount() {
  static std::string key;
  return key;
}

std::atomic<int> pending_reads{0};

std::mutex observer_mu;
TopicMetadataStageObserver stage_observer;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Wraps a cause with the stage it happened in, both as text and as a typed detail a caller can
// inspect. For the stage "renamed" the text begins "write desktop-topic-titles.json at renamed
// (published=true durable=false): ".
Error StageError(const std::string& name, const std::string& stage, bool published, bool durable, const Error& cause) {
  auto detail = std::make_shared<TopicMetadataWriteFailure>();
  detail->name = name;
  detail->stage = stage;
  detail->published = published;
  detail->durable = durable;
  const std::string text = "write " + name + " at " + stage + " (published=" + (published ? "true" : "false") +
                           " durable=" + (durable ? "true" : "false") + "): " + cause.Text();
  return Error::WithCause(text, cause).WithDetail(detail);
}

// Gives the observer a chance to fail a stage. The two flags describe how far the write has come
// at this point and are only used if the observer returns an error.
Status Observe(const std::string& name, const std::string& stage, bool published, bool durable) {
  TopicMetadataStageObserver observer;
  {
    // Copied under the lock and called outside it, so an observer may itself install another one
    // without deadlocking on observer_mu.
    std::lock_guard lock(observer_mu);
    observer = stage_observer;
  }
  if (!observer) return Ok();
  if (Status st = observer(name, stage); !st.ok()) return StageError(name, stage, published, durable, st.error());
  return Ok();
}

// Reads whatever the file is, as long as it is a regular file; a missing file keeps ENOENT.
Result<std::string> ReadTopicFile(const std::string& path) {
  return fileutil::ReadRegularFile(path, {.max_bytes = kTopicFileCap});
}

// ENOTDIR counts as missing too: a parent in the path is a plain file, so nothing can exist below
// it.
bool Missing(const Error& e) { return fileutil::ErrnoOf(e) == ENOENT || fileutil::ErrnoOf(e) == ENOTDIR; }

// Returns false only when the document as a whole is unusable. A single value of the wrong type
// keeps its key with a blank: {"a":"x","b":5} gives a="x" and b="" in a string map, and
// topicTitleForTab then shows the default title for b. In an integer map such a value becomes 0.
template <typename Map>
bool DecodeLenient(const std::string& bytes, Map& out) {
  // The third argument turns parse exceptions off, so bad input comes back as a discarded value
  // that has to be tested before use.
  json::Value v = json::Value::parse(bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if constexpr (std::is_same_v<typename Map::mapped_type, std::string>) {
      out[it.key()] = it.value().is_string() ? it.value().template get<std::string>() : std::string();
    } else {
      out[it.key()] = it.value().is_number_integer() ? it.value().template get<int64_t>() : 0;
    }
  }
  return true;
}

// The strict form: an object of values of the one type.
template <typename Map>
Status DecodeStrict(const std::string& path, const std::string& bytes, Map& out) {
  const std::string name = fileutil::Base(path);
  json::Value v = json::Value::parse(bytes, nullptr, false);
  if (v.is_discarded()) return Error::New("decode " + name + ": invalid JSON");
  // Null is tested before the general object check only to give it its own message.
  if (v.is_null()) return Error::New("decode " + name + ": expected an object");
  if (!v.is_object()) return Error::New("decode " + name + ": not an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if constexpr (std::is_same_v<typename Map::mapped_type, std::string>) {
      if (!it.value().is_string()) return Error::New("decode " + name + ": " + it.key() + " is not a string");
      out[it.key()] = it.value().template get<std::string>();
    } else {
      // A fractional literal such as 1.0 is not an integer here and fails the decode, where the
      // lenient form would store 0.
      if (!it.value().is_number_integer()) return Error::New("decode " + name + ": " + it.key() + " is not an integer");
      out[it.key()] = it.value().template get<int64_t>();
    }
  }
  return Ok();
}

// Every failure, whether timeout, full read slots, missing file or bad JSON, ends in the same
// empty map, so a caller cannot tell "no topics" from "could not read". Do not build a save on
// this result; LoadForUpdate exists for that.
template <typename Map>
Map LoadLenient(const std::string& path) {
  Map out;
  auto bytes = readFileWithTimeout(path, kTopicDisplayReadTimeout);
  if (!bytes.ok()) return out;
  Map decoded;
  if (DecodeLenient(*bytes, decoded)) out = std::move(decoded);
  return out;
}

// Base for a read-modify-write. A read error other than a missing file is returned rather than
// treated as empty, because saving an empty base would erase every other topic's entry. The read
// has no timeout and may block while the root's lock is held.
template <typename Map>
Result<Map> LoadForUpdate(const std::string& path, bool strict) {
  auto bytes = ReadTopicFile(path);
  if (!bytes.ok()) {
    if (Missing(bytes.error())) return Map{};
    return bytes.error();
  }
  Map out;
  if (strict) {
    VUSK_TRY(DecodeStrict(path, *bytes, out));
    return out;
  }
  // Decoding is all or nothing here: one value of the wrong type makes the whole file count as
  // damaged, and entries already decoded into out are discarded with it.
  if (!DecodeStrict(path, *bytes, out).ok()) return Map{};  // damaged: the next save replaces it
  return out;
}

template <typename Map>
std::string Encode(const Map& map) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : map) v[k] = val;  // std::map: keys already in byte order
  return v.dump(2);
}

// Returns the one mutex for a root, creating it on first use. Entries are never removed and each
// mutex sits behind its own pointer, so the reference stays valid after table_mu is released.
// Cleaning the path lets different spellings of a root share a lock. The empty root has a single
// lock, whichever account is set.
std::mutex& LockFor(const std::string& root) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  const std::string key = root.empty() ? std::string() : fileutil::CleanPath(root);
  std::lock_guard guard(table_mu);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Uses lstat so that a symbolic link is seen as a link and refused, even when it points to a
// folder. A missing path is not an error: it returns ok with *exists false. On other lstat
// failures *exists is left untouched.
Status LstatFolder(const std::string& dir, bool* exists) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      *exists = false;
      return Ok();
    }
    return fileutil::OsError("lstat", dir, errno);
  }
  *exists = true;
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Error::New("topic metadata directory is unsafe");
  return Ok();
}

}  // namespace

// ---- paths ----

void setGlobalTopicsAccount(const std::string& account_key) {
  std::lock_guard lock(GlobalTopicsAccountMu());
  // An invalid key is stored as empty, which has the same effect as signing out: the global paths
  // become empty.
  GlobalTopicsAccount() = validDesktopGlobalAccountKey(account_key) ? account_key : "";
}

std::string globalTopicMetadataDir(const std::string& account_key) {
  if (!validDesktopGlobalAccountKey(account_key)) return "";
  return desktopConfigDir() + "/" + std::string(kAccountsFolder) + "/" + account_key + "/global";
}

std::string sharedGlobalTopicMetadataDir() { return desktopConfigDir() + "/global"; }

// A project root keeps its files in its own .vusk folder and never touches the account lock. Only
// the empty root depends on the current account, so its result can change between two calls.
std::string topicMetadataDir(const std::string& root) {
  if (!root.empty()) return root + "/.vusk";
  std::lock_guard lock(GlobalTopicsAccountMu());
  return globalTopicMetadataDir(GlobalTopicsAccount());
}
namespace {
// Nobody signed in: no global file, so nothing is read and a write fails.
std::string InDir(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string() : dir + "/" + std::string(name);
}
}  // namespace
std::string topicTitlesPath(const std::string& root) { return InDir(topicMetadataDir(root), kTitlesName); }
std::string topicTitleSourcesPath(const std::string& root) { return InDir(topicMetadataDir(root), kSourcesName); }
std::string topicCreatedAtsPath(const std::string& root) { return InDir(topicMetadataDir(root), kCreatedName); }

// ---- reading ----

Result<std::string> readFileWithTimeout(const std::string& path, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return ReadTopicFile(path);
  // Claims a slot without a lock. When the exchange fails, taken is refreshed with the current
  // count, so the limit is tested again on every round: a count of 15 may become 16, and 16 is
  // refused.
  int taken = pending_reads.load();
  do {
    if (taken >= kMaxPendingReads) return Error::New("too many pending file reads");
  } while (!pending_reads.compare_exchange_weak(taken, taken + 1));
  struct Handover {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::string>> result;
  };
  // Shared ownership keeps the mutex, condition variable and result alive for whichever side
  // finishes last. The thread captures the path by value for the same reason.
  auto handover = std::make_shared<Handover>();
  // The reader may outlive the caller on a hung volume; it owns its slot until the read ends.
  std::thread([handover, path] {
    Result<std::string> r = ReadTopicFile(path);
    // The slot is given back before the result is published, so a caller that has received its
    // result can start another read without being counted twice.
    pending_reads.fetch_sub(1);
    std::lock_guard lock(handover->mu);
    handover->result.emplace(std::move(r));
    handover->cv.notify_all();
  }).detach();
  std::unique_lock lock(handover->mu);
  // The predicate covers a result that arrives before the wait begins, as well as spurious
  // wakeups. On timeout the thread keeps running and its late result is destroyed with the
  // handover.
  if (!handover->cv.wait_for(lock, timeout, [&] { return handover->result.has_value(); })) {
    return Error::New("timed out after " + std::to_string(timeout.count()) + "ms reading " + fileutil::Base(path));
  }
  return std::move(*handover->result);
}

TopicStringMap loadTopicTitles(const std::string& root) { return LoadLenient<TopicStringMap>(topicTitlesPath(root)); }
TopicStringMap loadTopicTitleSources(const std::string& root) {
  return LoadLenient<TopicStringMap>(topicTitleSourcesPath(root));
}
TopicInt64Map loadTopicCreatedAts(const std::string& root) {
  return LoadLenient<TopicInt64Map>(topicCreatedAtsPath(root));
}

Result<TopicStringMap> loadStringMapForUpdate(const std::string& path) { return LoadForUpdate<TopicStringMap>(path, false); }
Result<TopicInt64Map> loadInt64MapForUpdate(const std::string& path) { return LoadForUpdate<TopicInt64Map>(path, false); }
Result<TopicStringMap> loadStringMapStrictForUpdate(const std::string& path) {
  return LoadForUpdate<TopicStringMap>(path, true);
}
Result<TopicInt64Map> loadInt64MapStrictForUpdate(const std::string& path) {
  return LoadForUpdate<TopicInt64Map>(path, true);
}

// ---- writing ----

void SetTopicMetadataStageObserverForTesting(TopicMetadataStageObserver observer) {
  std::lock_guard lock(observer_mu);
  stage_observer = std::move(observer);
}

std::string encodeTopicStringMap(const TopicStringMap& map) { return Encode(map); }
std::string encodeTopicInt64Map(const TopicInt64Map& map) { return Encode(map); }

// Flushes the folder's entries, which fsync on a file inside it does not promise to do. The
// descriptor is closed even if the flush fails, and the flush error takes precedence over a close
// error.
Status syncTopicMetadataDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileutil::OsError("open", dir, errno);
  const int sync_err = ::fsync(fd) == 0 ? 0 : errno;
  const int close_err = ::close(fd) == 0 ? 0 : errno;
  if (sync_err) return fileutil::OsError("fsync", dir, sync_err);
  if (close_err) return fileutil::OsError("close", dir, close_err);
  return Ok();
}

// Walks up to the nearest existing ancestor, then creates folders on the way back down, flushing
// each parent after its new entry. With /a present and /a/b/.vusk wanted, it makes /a/b, flushes
// /a, makes .vusk, then flushes /a/b. A folder that already exists is neither changed nor flushed.
Status ensureTopicMetadataDirectoryDurable(const std::string& dir_in, unsigned mode) {
  const std::string dir = fileutil::CleanPath(dir_in);
  bool exists = false;
  VUSK_TRY(LstatFolder(dir, &exists));
  if (exists) return Ok();
  const std::string parent = fileutil::Dir(dir);
  // A path that is its own parent, such as the filesystem root, would otherwise recurse forever.
  if (parent == dir) return Error::New("topic metadata directory has no safe parent");
  VUSK_TRY(ensureTopicMetadataDirectoryDurable(parent, mode));
  // EEXIST is accepted because another process may create the folder after the first check. The
  // second LstatFolder then confirms that what appeared is a real folder and not a link or file.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fileutil::OsError("mkdir", dir, errno);
  VUSK_TRY(LstatFolder(dir, &exists));
  if (!exists) return Error::New("topic metadata directory is unsafe");
  return syncTopicMetadataDirectory(parent);
}

// Replaces the file in one step, so a reader opening it by name gets either the old or the new
// content. Errors before the rename leave the old file in place. Errors after it are still
// returned although the new content is already visible, and the published and durable flags tell
// these cases apart.
Status writeTopicMetadataAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  if (path.empty()) return Error::New("topic metadata: nobody signed in");
  // An account's own titles are private to it like its other stores.
  const std::string accounts = desktopConfigDir() + "/" + std::string(kAccountsFolder) + "/";
  // Masking can only remove permission bits: 0644 becomes 0600. The prefix ends in a slash, so a
  // sibling folder whose name merely starts with "accounts" does not match.
  if (path.starts_with(accounts)) mode &= 0600;
  const std::string name = fileutil::Base(path);
  const std::string dir = fileutil::Dir(path);
  auto fail = [&](const char* stage, const Error& cause) { return StageError(name, stage, false, false, cause); };
  if (Status st = ensureTopicMetadataDirectoryDurable(dir, 0700); !st.ok()) return fail("create_directory", st.error());
  // Creating, renaming and removing the file all go through this handle, so they stay in the same
  // folder even if its path is renamed or replaced meanwhile.
  fileutil::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return fail("create_directory", fileutil::OsError("open", dir, errno));
  auto suffix = RandomHex(12);
  if (!suffix.ok()) return fail("create_temp", suffix.error());
  const std::string temp = "." + name + ".tmp-" + *suffix;
  // O_EXCL refuses a name that already exists, so another writer's temporary file is never reused.
  // The file starts as 0600 and gets its final mode before any content is written.
  int fd = ::openat(dir_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create_temp", fileutil::OsError("create", temp, errno));
  bool temp_exists = true;
  // Callers save errno first, because close and unlinkat may overwrite it.
  auto drop_temp = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (temp_exists) ::unlinkat(dir_fd.get(), temp.c_str(), 0);
  };
  // fchmod sets the mode exactly, whereas the mode passed at creation is reduced by the process
  // umask.
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    drop_temp();
    return fail("chmod_temp", fileutil::OsError("chmod", temp, err));
  }
  // A short write continues from where it stopped and an interrupted one is retried. A return of 0
  // is reported as EIO, since retrying it could loop forever. Empty input skips the loop and
  // yields an empty file.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      drop_temp();
      return fail("write_temp", fileutil::OsError("write", temp, err));
    }
    done += static_cast<size_t>(n);
  }
  // The content must be flushed before the rename. Otherwise a crash could leave the final name
  // pointing at data that never reached the disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    drop_temp();
    return fail("sync_temp", fileutil::OsError("fsync", temp, err));
  }
  const int close_rc = ::close(fd);
  // Cleared before the result is checked, so drop_temp does not close the same descriptor number
  // twice; another thread may already have been given it.
  fd = -1;
  if (close_rc != 0) {
    const int err = errno;
    drop_temp();
    return fail("close_temp", fileutil::OsError("close", temp, err));
  }
  if (Status st = Observe(name, "temp_synced", false, false); !st.ok()) {
    drop_temp();
    return st;
  }
  if (::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), name.c_str()) != 0) {
    const int err = errno;
    drop_temp();
    return fail("rename", fileutil::OsError2("rename", temp, name, err));
  }
  temp_exists = false;
  VUSK_TRY(Observe(name, "renamed", true, false));
  // The rename is itself a change to the folder and survives a crash for certain only after this
  // flush. Nothing is rolled back on failure.
  if (::fsync(dir_fd.get()) != 0) {
    return StageError(name, "sync_directory", true, false, fileutil::OsError("fsync", dir, errno));
  }
  return Observe(name, "directory_synced", true, true);
}

namespace {

// The three maps are read back with a 4 MiB cap; a bigger one is never written.
Status WriteTopicMap(const std::string& path, const std::string& bytes) {
  if (bytes.size() > kTopicFileCap) return Error::New(std::string(kTopicMapTooLarge));
  return writeTopicMetadataAtomic(path, bytes, 0644);
}

}  // namespace

// The mutex is not recursive: fn must not call a function that takes the same root's lock again,
// such as setTopicTitleWithSource. Code already inside uses SetTitleWithSourceLocked instead.
Status withTopicMetadataLock(const std::string& root, const std::function<Status()>& fn) {
  std::lock_guard lock(LockFor(root));
  return fn();
}

// ---- title operations ----

std::string cleanTopicTitle(std::string_view title) { return NeutralizeDisplayText(title, kTopicTitleMaxRunes); }

// Root is ignored for the global scope. A stored title that is blank after trimming falls through
// to the default, as does a map that could not be read in time.
std::string topicTitleForTab(const std::string& scope, const std::string& root, const std::string& topic) {
  const bool global = scope == "global";
  const TopicStringMap titles = loadTopicTitles(global ? std::string() : root);
  if (auto it = titles.find(topic); it != titles.end()) {
    if (std::string t = Trimmed(it->second); !t.empty()) return t;
  }
  return std::string(global ? kGlobalTopicTitle : kDefaultTopicTitle);
}

std::string topicTitleSource(const std::string& root, const std::string& topic) {
  const TopicStringMap sources = loadTopicTitleSources(root);
  auto it = sources.find(topic);
  return it == sources.end() ? std::string() : it->second;
}

std::string forkTopicTitle(std::string_view title_in) {
  static constexpr std::string_view kSuffix = " · 分叉";
  const std::string title = Trimmed(title_in);
  if (title.empty() || title == kDefaultTopicTitle || title == kGlobalTopicTitle) return "分叉会话";
  // Sizes are bytes, and the suffix is 10 bytes in UTF-8. The length test comes first because the
  // subtraction would wrap around for a shorter title. "借款纠纷" becomes "借款纠纷 · 分叉", and forking
  // that title again returns it unchanged.
  if (title.size() >= kSuffix.size() && title.compare(title.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return title;
  }
  return title + std::string(kSuffix);
}

namespace {

// Caller holds the root's lock.
Status SetTitleWithSourceLocked(const std::string& root, const std::string& topic, const std::string& title_in,
                                const std::string& source_in) {
  const std::string title = cleanTopicTitle(title_in);
  const std::string source = Trimmed(source_in);
  // Both maps are loaded before either is edited, so a read error on one leaves both files as they
  // were.
  TopicStringMap sources = VUSK_TRY(loadStringMapForUpdate(topicTitleSourcesPath(root)));
  TopicStringMap titles = VUSK_TRY(loadStringMapForUpdate(topicTitlesPath(root)));
  // A title without a source drops the source entry but keeps the title. setAutoTopicTitle then
  // leaves that topic alone, because it requires a stored "auto".
  if (!title.empty() && !source.empty()) {
    sources[topic] = source;
  } else {
    sources.erase(topic);
  }
  if (!title.empty()) {
    titles[topic] = title;
  } else {
    titles.erase(topic);
  }
  // Both sizes are known before either file changes: a refused title leaves its old source.
  const std::string sources_bytes = encodeTopicStringMap(sources), titles_bytes = encodeTopicStringMap(titles);
  // The titles are checked here because their own check in WriteTopicMap would come only after the
  // sources had been saved.
  if (titles_bytes.size() > kTopicFileCap) return Error::New(std::string(kTopicMapTooLarge));
  VUSK_TRY(WriteTopicMap(topicTitleSourcesPath(root), sources_bytes));
  return WriteTopicMap(topicTitlesPath(root), titles_bytes);
}

}  // namespace

Status setTopicTitleWithSource(const std::string& root, const std::string& topic, const std::string& title,
                               const std::string& source) {
  return withTopicMetadataLock(root, [&] { return SetTitleWithSourceLocked(root, topic, title, source); });
}

Result<bool> setAutoTopicTitle(const std::string& root, const std::string& topic, const std::string& title) {
  bool changed = false;
  VUSK_TRY(withTopicMetadataLock(root, [&]() -> Status {
    const TopicStringMap sources = VUSK_TRY(loadStringMapForUpdate(topicTitleSourcesPath(root)));
    auto source = sources.find(topic);
    // A topic with no source entry is treated like a manual one. The call succeeds and reports
    // false, so a refused automatic title is not an error.
    if (source == sources.end() || source->second != kTopicSourceAuto) return Ok();
    const TopicStringMap titles = VUSK_TRY(loadStringMapForUpdate(topicTitlesPath(root)));
    auto stored = titles.find(topic);
    // An equal title returns before saving, which spares two durable file replacements.
    if (stored != titles.end() && Trimmed(stored->second) == Trimmed(title)) return Ok();
    VUSK_TRY(SetTitleWithSourceLocked(root, topic, title, std::string(kTopicSourceAuto)));
    changed = true;
    return Ok();
  }));
  return changed;
}

Status setTopicCreatedAt(const std::string& root, const std::string& topic_in, int64_t millis) {
  return withTopicMetadataLock(root, [&]() -> Status {
    TopicInt64Map times = VUSK_TRY(loadInt64MapForUpdate(topicCreatedAtsPath(root)));
    const std::string topic = Trimmed(topic_in);
    // A time of zero or less removes the entry, as Unix milliseconds are expected to be positive.
    // The file is rewritten in either case.
    if (!topic.empty() && millis > 0) {
      times[topic] = millis;
    } else {
      times.erase(topic);
    }
    return WriteTopicMap(topicCreatedAtsPath(root), encodeTopicInt64Map(times));
  });
}

// Best effort: the status is dropped, so a failed load or save leaves the entry without telling
// the caller. If the topic has no entry, no file is written.
void deleteTopicCreatedAt(const std::string& root, const std::string& topic) {
  (void)withTopicMetadataLock(root, [&]() -> Status {
    TopicInt64Map times = VUSK_TRY(loadInt64MapForUpdate(topicCreatedAtsPath(root)));
    if (times.erase(topic) == 0) return Ok();
    return WriteTopicMap(topicCreatedAtsPath(root), encodeTopicInt64Map(times));
  });
}

Status deleteTopicMetadata(const std::string& root, const std::string& topic) {
  return withTopicMetadataLock(root, [&]() -> Status {
    // Blank title and source erase both entries. If this fails, the creation time is left alone;
    // if the later save fails, title and source are already gone, and calling again can finish the
    // removal.
    VUSK_TRY(SetTitleWithSourceLocked(root, topic, "", ""));
    TopicInt64Map times = VUSK_TRY(loadInt64MapForUpdate(topicCreatedAtsPath(root)));
    if (times.erase(topic) == 0) return Ok();
    return WriteTopicMap(topicCreatedAtsPath(root), encodeTopicInt64Map(times));
  });
}

}  // namespace vusk::desktop

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/provider/message_plain.h"
#include "internal/provider/normalize.h"
#include "internal/sessionfile/json_stream.h"
#include "internal/sessionfile/session.h"
#include "internal/store/private_files.h"

namespace vusk::sessionfile {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionTempPrefix = ".session.";

// True for an empty file and for one whose last byte is a line feed.
bool EndsWithLineFeed(int fd, size_t size) {
  if (size == 0) return true;
  char last = 0;
  return ::pread(fd, &last, 1, static_cast<off_t>(size - 1)) == 1 && last == '\n';
}

// The line feeds among the first `n` bytes of `data`, found by memchr: lines are long.
size_t LineFeeds(const char* data, size_t n) {
  size_t count = 0;
  for (const char* end = data + n; data < end; ++count) {
    const void* feed = std::memchr(data, '\n', static_cast<size_t>(end - data));
    if (feed == nullptr) break;
    data = static_cast<const char*>(feed) + 1;
  }
  return count;
}

size_t LineOf(std::string_view data, size_t pos) { return 1 + LineFeeds(data.data(), pos); }

}  // namespace

namespace {

// The first read of a session file; a value longer than what is buffered doubles it.
constexpr size_t kFirstRead = size_t{1} << 20;
// One stored message (its images inline included); a longer one is never read whole: a planted
// file of one huge line would take many times its size to decode.
constexpr size_t kMaxStoredMessageBytes = size_t{32} << 20;

// Appends up to `want` more bytes to `buf`; 0 at the end of the input.
using MoreBytes = std::function<Result<size_t>(std::string& buf, size_t want)>;

// Decodes the values of a session file as they become whole: the buffer holds the value being
// read (and what was read past it), never the file, so memory stays near the decoded messages.
// Stops at the first value that does not decode, as DecodeSessionMessages says.
// With `digest`, the lines are also digested as they stand while each is exactly the encoding of
// its message; the first that is not disengages it. `mended` tells that some line was read only
// after its bytes that are not UTF-8 were replaced.
Result<std::vector<Message>> DecodeStream(const MoreBytes& more, std::string* damage, bool* only_tail,
                                          std::optional<ListDigester>* digest = nullptr, bool* mended = nullptr) {
  std::vector<Message> out;
  if (only_tail) *only_tail = false;
  if (damage) damage->clear();
  std::string buf;
  size_t pos = 0;
  size_t line = 1;  // the line at the buffer's start
  bool eof = false;
  // Drops what was decoded and reads at least `want` more bytes, unless the input ends.
  auto fill = [&](size_t want) -> Status {
    line += LineFeeds(buf.data(), pos);
    buf.erase(0, pos);
    pos = 0;
    const size_t target = buf.size() + want;
    while (!eof && buf.size() < target) {
      const size_t got = VUSK_TRY(more(buf, target - buf.size()));
      if (got == 0) eof = true;
    }
    return Ok();
  };
  VUSK_TRY(fill(kFirstRead));
  for (;;) {
    pos = detail::SkipJSONSpace(buf, pos);
    if (pos == buf.size()) {
      if (eof) break;
      VUSK_TRY(fill(kFirstRead));
      continue;
    }
    // A message is an object: anything else is refused at its first byte, not read to its end.
    if (buf[pos] != '{') {
      // The decoder's own word on the first bytes, as for any line that does not decode.
      Result<Message> first = provider::DecodeMessage(std::string_view(buf).substr(pos, 64));
      if (damage) {
        *damage = "line " + std::to_string(line + LineOf(buf, pos) - 1) + ": " +
                  (first.ok() ? std::string("a message is not a JSON object") : first.error().Text());
      }
      return out;
    }
    // Nearly every value is a line the writer wrote: the line feed bounds it, and the plain
    // reading, which takes nothing but one whole object, checks it in the same pass. Anything
    // else is measured and read as it always was.
    if (const void* feed = std::memchr(buf.data() + pos, '\n', buf.size() - pos)) {
      size_t end = static_cast<size_t>(static_cast<const char*>(feed) - buf.data());
      while (end > pos && (buf[end - 1] == ' ' || buf[end - 1] == '\t' || buf[end - 1] == '\r')) --end;
      if (end - pos <= kMaxStoredMessageBytes) {
        const std::string_view stored = std::string_view(buf).substr(pos, end - pos);
        bool as_written = false;
        if (std::optional<Message> plain =
                provider::DecodeMessagePlain(stored, digest && *digest ? &as_written : nullptr)) {
          if (digest && *digest) {
            if (as_written) {
              (*digest)->Add(stored);
            } else {
              digest->reset();
            }
          }
          out.push_back(std::move(*plain));
          pos = end;
          continue;
        }
      }
    }
    const size_t end = detail::JSONValueEnd(buf, pos);
    // A value that reaches the end of what is buffered may go on past it, up to the cap.
    if (!eof && (end == std::string_view::npos || end == buf.size())) {
      if (buf.size() - pos > kMaxStoredMessageBytes) {
        if (damage) {
          *damage = "line " + std::to_string(line + LineOf(buf, pos) - 1) + ": a message larger than " +
                    std::to_string(kMaxStoredMessageBytes >> 20) + " MiB";
        }
        return out;
      }
      VUSK_TRY(fill(std::min(std::max(kFirstRead, buf.size() - pos), kMaxStoredMessageBytes + 1)));
      continue;
    }
    if (end != std::string_view::npos && end - pos > kMaxStoredMessageBytes) {
      if (damage) {
        *damage = "line " + std::to_string(line + LineOf(buf, pos) - 1) + ": a message larger than " +
                  std::to_string(kMaxStoredMessageBytes >> 20) + " MiB";
      }
      return out;
    }
    const bool truncated = end == std::string_view::npos;
    const std::string_view text(buf);
    const std::string_view stored = truncated ? std::string_view() : text.substr(pos, end - pos);
    bool as_written = false;
    Result<Message> msg = truncated ? Result<Message>(Error::New("unexpected end of JSON input"))
                                    : provider::DecodeMessage(stored, digest && *digest ? &as_written : nullptr);
    // A byte that is not UTF-8 (a flipped bit on the disk, a hand edit in another encoding)
    // damages one character, not the conversation: it reads as U+FFFD, as the model clients
    // read such bytes, and the next save writes the line whole again.
    if (!msg.ok() && !truncated && !IsValidUtf8(stored)) {
      Result<Message> repaired = provider::DecodeMessage(ToValidUtf8(stored), nullptr);
      if (repaired.ok()) {
        log::Warn("session", "replaced bytes that are not UTF-8 in a stored message",
                  {{"line", std::to_string(line + LineOf(text, pos) - 1)}});
        msg = std::move(repaired);
        as_written = false;
        if (mended) *mended = true;
      }
    }
    if (digest && *digest) {
      if (msg.ok() && as_written) {
        (*digest)->Add(stored);
      } else {
        digest->reset();
      }
    }
    if (!msg.ok()) {
      if (damage) *damage = "line " + std::to_string(line + LineOf(text, pos) - 1) + ": " + msg.error().Text();
      // Torn only when the input ends inside a value that begins on the last line and is a
      // clean beginning of JSON: a fault earlier on can unbalance the scan and swallow every
      // later message, and a last line that is complete but invalid, or that holds a fault
      // before its end, was not cut off by a crash. A torn value runs to the end of the input,
      // so all of it is buffered here.
      const size_t line_end = text.find('\n', pos);
      const bool last_line = line_end == std::string_view::npos || detail::SkipJSONSpace(text, line_end) == text.size();
      if (only_tail) *only_tail = truncated && last_line && detail::IsCutOffJSON(text.substr(pos));
      return out;
    }
    out.push_back(std::move(msg).value());
    pos = end;
  }
  return out;
}

}  // namespace

std::vector<Message> DecodeSessionMessages(std::string_view data, std::string* damage, bool* only_tail) {
  bool given = false;
  MoreBytes whole = [&](std::string& buf, size_t) -> Result<size_t> {
    if (given) return size_t{0};
    given = true;
    buf.append(data);
    return data.size();
  };
  Result<std::vector<Message>> out = DecodeStream(whole, damage, only_tail);
  return out.ok() ? std::move(out).value() : std::vector<Message>{};
}

Result<std::shared_ptr<Session>> LoadSession(const std::string& path, LoadReport* report) {
  // A FIFO or device under a session's name is refused, never waited on.
  fileutil::UniqueFd fd = VUSK_TRY(fileutil::OpenRegularFile(path, {.max_bytes = store::kMaxPrivateFileBytes}));
  std::string dir = fs::path(path).parent_path().string();
  fileutil::SweepStaleTemps(dir.empty() ? "." : dir, kSessionTempPrefix);
  size_t total = 0;
  MoreBytes from_file = [&](std::string& buf, size_t want) -> Result<size_t> {
    const size_t at = buf.size();
    buf.resize(at + want);
    ssize_t n;
    do {
      n = ::read(fd.get(), buf.data() + at, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      buf.resize(at);
      return fileutil::OsError("read", path, errno);
    }
    buf.resize(at + static_cast<size_t>(n));
    total += static_cast<size_t>(n);
    if (total > store::kMaxPrivateFileBytes) {
      return Error::New("read " + path + ": larger than " + std::to_string(store::kMaxPrivateFileBytes) + " bytes",
                        fileutil::kFileTooLarge);
    }
    return static_cast<size_t>(n);
  };
  std::string damage;
  bool only_tail = false;
  std::optional<ListDigester> digest(std::in_place);
  bool mended = false;
  std::vector<Message> messages = VUSK_TRY(DecodeStream(from_file, &damage, &only_tail, &digest, &mended));
  if (!damage.empty()) {
    if (!only_tail) return Error::New("decode " + path + ": " + damage);
    // A crash while the file was written leaves at most its last value torn: keep the rest.
    log::Warn("session", "dropped a torn last message", {{"path", path}, {"error", damage}});
    if (report) {
      report->damaged = true;
      report->damage = "decode " + path + ": " + damage;
    }
  }
  if (report) report->kept_messages = static_cast<int64_t>(messages.size());
  std::vector<Message> repaired;
  const bool as_stored = &provider::NormalizeMessagesView(messages, repaired, false) == &messages;
  auto session = std::make_shared<Session>(as_stored ? std::move(messages) : std::move(repaired));
  // The history's audit digest from the bytes just read, when they are its encoding as it stands.
  if (as_stored && digest) session->KeepReadDigest(digest->Finish());
  // The next save may append to a file that holds exactly these messages, whole lines only (a
  // mended line is written again whole).
  struct stat st {};
  if (as_stored && damage.empty() && !mended && ::fstat(fd.get(), &st) == 0 && static_cast<size_t>(st.st_size) == total &&
      EndsWithLineFeed(fd.get(), total)) {
    session->MarkSaved(path, st);
  }
  return session;
}

std::string SessionLine(const Message& message) {
  if (message.ImageAttachments.empty() || message.Images.empty()) return provider::EncodeMessage(message);
  Message copy = message;
  copy.Images.clear();
  return provider::EncodeMessage(copy);
}

Session::SavedFile Session::Identity(const std::string& path, const struct stat& file) {
  SavedFile f;
  f.path = path;
  f.dev = static_cast<uint64_t>(file.st_dev);
  f.ino = static_cast<uint64_t>(file.st_ino);
  f.size = static_cast<int64_t>(file.st_size);
  f.mtime_ns = static_cast<int64_t>(file.st_mtim.tv_sec) * 1000000000 + file.st_mtim.tv_nsec;
  return f;
}

void Session::MarkSaved(const std::string& path, const struct stat& file) const {
  SavedFile f = Identity(path, file);
  {
    std::shared_lock lock(mu_);
    f.epoch = epoch_;
    f.count = messages_->size();
  }
  std::lock_guard save(save_mu_);
  saved_ = std::move(f);
}

// Appends the lines of the messages past those the file holds, when it is still the file this
// session left there; any other state of the file is an error, and the caller rewrites it.
Status Session::AppendSaved(const std::string& path, const std::vector<Message>& messages, uint64_t epoch) const {
  if (!saved_ || saved_->path != path || saved_->epoch != epoch || saved_->count > messages.size()) {
    return Error::New("not a growth of the saved file");
  }
  // Without a reader a FIFO put in the file's place would hold this open for ever; without
  // waiting it fails, and the whole save replaces it. (Writes to a regular file never wait.)
  fileutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fileutil::OsError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fileutil::OsError("stat", path, errno);
  SavedFile now = Identity(path, st);
  if (!S_ISREG(st.st_mode) || now.dev != saved_->dev || now.ino != saved_->ino || now.size != saved_->size ||
      now.mtime_ns != saved_->mtime_ns) {
    return Error::New("session file changed since it was saved");
  }
  // Only a private file of this user with no other name grows in place; any other is replaced
  // by a private one, as a whole save makes it.
  if (st.st_uid != ::geteuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0) {
    return Error::New("session file is not private");
  }
  if (saved_->count == messages.size()) return Ok();
  std::string lines;
  for (size_t i = saved_->count; i < messages.size(); ++i) lines += SessionLine(messages[i]) + "\n";
  std::string_view rest = lines;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fileutil::OsError("write", path, n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fdatasync(fd.get()) != 0) return fileutil::OsError("sync", path, errno);
  if (::fstat(fd.get(), &st) != 0) return fileutil::OsError("stat", path, errno);
  now = Identity(path, st);
  if (now.size != saved_->size + static_cast<int64_t>(lines.size())) {
    return Error::New("session file changed while it was appended to");
  }
  now.epoch = epoch;
  now.count = messages.size();
  saved_ = std::move(now);
  return Ok();
}

Status Session::Save(const std::string& path) const {
  if (path.empty()) return Error::New("empty session path");
  if (auto err = AuditError()) return Error::Wrap("session audit unavailable", *err);
  // Saves go one at a time, each with the list as it is once its turn comes.
  std::lock_guard save(save_mu_);
  std::shared_ptr<const std::vector<Message>> view;
  uint64_t epoch = 0;
  {
    std::shared_lock lock(mu_);
    view = messages_;
    epoch = epoch_;
  }
  if (AppendSaved(path, *view, epoch).ok()) {
    if (auto err = AuditError()) return Error::Wrap("session audit unavailable", *err);
    return Ok();
  }
  saved_.reset();
  std::string body;
  for (const auto& m : *view) {
    body += SessionLine(m);
    body += '\n';
  }
  store::ReplaceStep step = store::ReplaceStep::kDir;
  if (auto s = store::ReplacePrivateFile(path, body, kSessionTempPrefix, &step); !s.ok()) {
    if (step == store::ReplaceStep::kDir) return Error::Wrap("create session dir", s.error());
    if (step == store::ReplaceStep::kTemp) return Error::Wrap("create session tmp", s.error());
    return s;
  }
  // What was renamed into place is what this session wrote, unless someone replaced it since.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == body.size()) {
    SavedFile f = Identity(path, st);
    f.epoch = epoch;
    f.count = view->size();
    saved_ = std::move(f);
  }
  if (auto err = AuditError()) return Error::Wrap("session audit unavailable", *err);
  return Ok();
}

std::string NewSessionPath(const std::string& dir, std::string_view model,
                           std::optional<std::chrono::system_clock::time_point> now) {
  auto t = now.value_or(std::chrono::system_clock::now());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d.%09ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  std::string part = model.empty() ? "session" : std::string(model);
  for (char& c : part) {
    if (c == '/' || c == '\\') c = '-';
  }
  return (fs::path(dir) / (std::string(stamp) + "-" + part + ".jsonl")).lexically_normal().string();
}

}  // namespace vusk::sessionfile

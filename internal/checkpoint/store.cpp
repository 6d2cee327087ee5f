#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/checkpoint/checkpoint.h"
#include "internal/config/filelock.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/store/base64.h"
#include "internal/store/private_files.h"

namespace vusk::checkpoint {

namespace fs = std::filesystem;

namespace {

int LocalOffsetMinutes(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<int>(tm.tm_gmtoff / 60);
}

constexpr std::string_view kCheckpointTempPrefix = ".turn.";

struct WorkspaceFile {
  std::string bytes;
  uint32_t mode = 0;  // permission bits, kept for a restore after the file was deleted
};

// A workspace file's bytes and mode from one descriptor; links may not lead out of `root`.
Result<WorkspaceFile> ReadWorkspaceFile(const std::string& root, const std::string& path) {
  fileutil::ReadOptions opts;
  opts.beneath = root;
  auto fd = VUSK_TRY(fileutil::OpenRegularFile(path, opts));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fileutil::OsError("stat", path, errno);
  WorkspaceFile out;
  out.mode = static_cast<uint32_t>(st.st_mode & 0777);
  out.bytes = VUSK_TRY(fileutil::ReadAllCapped(fd.get(), opts.max_bytes, path));
  return out;
}

}  // namespace

namespace {

json::Value FileToJSON(const FileSnap& f) {
  json::Value item = json::Value::object();
  item["path"] = f.Path;
  // A file name need not be UTF-8 either (one in GB18030, say).
  if (!IsValidUtf8(f.Path)) item["pathBase64"] = store::Base64Encode(f.Path);
  item["content"] = f.Content ? json::Value(*f.Content) : json::Value(nullptr);
  // The writer replaces bytes that are not UTF-8; readers that know the base64 form take the
  // exact bytes from it, older ones still find the text.
  if (f.Content && !IsValidUtf8(*f.Content)) item["contentBase64"] = store::Base64Encode(*f.Content);
  if (f.Encoding) item["encoding"] = static_cast<int>(*f.Encoding);
  if (f.Mode) item["mode"] = *f.Mode;
  return item;
}

// Throws the JSON library's errors; the caller turns them into a value.
Result<FileSnap> FileFromJSON(const json::Value& f) {
  FileSnap snap;
  if (f.contains("path") && !f["path"].is_null()) snap.Path = f["path"].get<std::string>();
  if (f.contains("pathBase64") && f["pathBase64"].is_string()) {
    auto raw = store::Base64Decode(f["pathBase64"].get<std::string>());
    if (!raw.ok()) return Error::Wrap("decode checkpoint pathBase64", raw.error());
    snap.Path = std::move(raw).value();
  }
  if (f.contains("content") && !f["content"].is_null()) snap.Content = f["content"].get<std::string>();
  if (f.contains("contentBase64") && f["contentBase64"].is_string()) {
    auto raw = store::Base64Decode(f["contentBase64"].get<std::string>());
    if (!raw.ok()) return Error::Wrap("decode checkpoint contentBase64", raw.error());
    snap.Content = std::move(raw).value();
  }
  if (f.contains("mode") && !f["mode"].is_null()) snap.Mode = f["mode"].get<uint32_t>() & 0777;
  if (f.contains("encoding") && !f["encoding"].is_null()) {
    snap.Encoding = static_cast<encoding::Kind>(f["encoding"].get<int>());
  }
  return snap;
}

}  // namespace

json::Value CheckpointToJSON(const Checkpoint& cp) {
  json::Value files = nullptr;
  if (!cp.Files.empty()) {
    files = json::Value::array();
    for (const auto& f : cp.Files) files.push_back(FileToJSON(f));
  }
  json::Value v = json::Value::object();
  v["turn"] = cp.Turn;
  v["time"] = FormatTimestamp(cp.Time);
  v["prompt"] = cp.Prompt;
  v["msgIndex"] = cp.MsgIndex;
  v["files"] = std::move(files);
  if (cp.Rewound) v["rewound"] = true;
  if (cp.Unbounded) v["unbounded"] = true;
  return v;
}

Result<Checkpoint> CheckpointFromJSON(std::string_view text) {
  json::ReadOptions opts;
  opts.allow_duplicate_keys = true;
  auto v = VUSK_TRY(json::Parse(text, opts));
  if (!v.is_object()) return Error::New("checkpoint is not an object");
  Checkpoint cp;
  try {
    if (v.contains("turn") && !v["turn"].is_null()) cp.Turn = v["turn"].get<int64_t>();
    if (v.contains("prompt") && !v["prompt"].is_null()) cp.Prompt = v["prompt"].get<std::string>();
    if (v.contains("msgIndex") && !v["msgIndex"].is_null()) cp.MsgIndex = v["msgIndex"].get<int64_t>();
    if (v.contains("time") && !v["time"].is_null()) cp.Time = VUSK_TRY(ParseTimestamp(v["time"].get<std::string>()));
    if (v.contains("rewound") && !v["rewound"].is_null()) cp.Rewound = v["rewound"].get<bool>();
    if (v.contains("unbounded") && !v["unbounded"].is_null()) cp.Unbounded = v["unbounded"].get<bool>();
    if (v.contains("files") && v["files"].is_array()) {
      for (const auto& f : v["files"]) cp.Files.push_back(VUSK_TRY(FileFromJSON(f)));
    } else if (v.contains("files") && !v["files"].is_null()) {
      return Error::New("checkpoint files is not a list");
    }
  } catch (const std::exception& e) {
    return Error::New(std::string("decode checkpoint: ") + e.what());
  }
  // Turns count from 0, one per user input: a number past any session's (damaged, or not ours)
  // would wrap the next turn's number.
  if (cp.Turn < 0 || cp.Turn > kMaxTurn) return Error::New("checkpoint turn " + std::to_string(cp.Turn) + " out of range");
  // A turn cannot begin before the first message: such a record (damaged, or not ours) keeps its
  // files for a code rewind, but gives no place to cut the conversation at.
  if (cp.MsgIndex < 0) {
    cp.MsgIndex = 0;
    cp.Unbounded = true;
  }
  return cp;
}

Result<Checkpoint> CheckpointFromRecord(std::string_view text) {
  const size_t nl = text.find('\n');
  Checkpoint cp = VUSK_TRY(CheckpointFromJSON(text.substr(0, nl)));
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  json::ReadOptions opts;
  opts.allow_duplicate_keys = true;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    // A line cut short by a crash is passed over; appends after it start on a line of their own.
    auto v = json::Parse(line, opts);
    if (!v.ok() || !v->is_object()) continue;
    try {
      if (v->contains("file") && (*v)["file"].is_object()) {
        auto snap = FileFromJSON((*v)["file"]);
        if (!snap.ok()) continue;
        cp.Files.push_back(std::move(snap).value());
      }
      if (v->contains("rewound") && (*v)["rewound"].is_boolean()) cp.Rewound = (*v)["rewound"].get<bool>();
      if (v->contains("unbounded") && (*v)["unbounded"].is_boolean()) cp.Unbounded = (*v)["unbounded"].get<bool>();
    } catch (const std::exception&) {
      continue;
    }
  }
  return cp;
}

Result<std::string> SafePath(const std::string& root, const std::string& path) {
  // The system calls end a name at its first NUL: "..\0/x" passes the check below as a plain
  // name and then opens "..", the folder above the workspace.
  if (path.find('\0') != std::string::npos) {
    return Error::New("checkpoint path " + Quote(path) + " holds a NUL byte");
  }
  fs::path joined = (!path.empty() && path[0] == '/') ? fs::path(path) : fs::path(root) / path;
  std::string clean = joined.lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.empty()) clean = ".";
  if (!root.empty()) {
    std::string rel = fs::path(clean).lexically_relative(fs::path(root).lexically_normal()).string();
    if (rel.empty() || rel[0] == '/' || rel == ".." || rel.rfind("../", 0) == 0) {
      return Error::New("checkpoint path " + Quote(path) + " escapes workspace " + Quote(root));
    }
  }
  return clean;
}

Store::Store(std::string dir, std::string root) : dir_(std::move(dir)), root_(std::move(root)) {
  if (dir_.empty()) return;
  fileutil::SweepStaleTemps(dir_, kCheckpointTempPrefix);
  Load();
}

void Store::Load() {
  std::error_code ec;
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (entry.is_directory(ec) || entry.path().extension() != ".json") continue;
    names.push_back(entry.path());
  }
  // Name order, not the directory's: the stable sort by turn below keeps it among equal turns.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto text = store::ReadPrivateFile(name.string());
    if (!text.ok()) continue;
    auto cp = CheckpointFromRecord(*text);
    if (!cp.ok()) continue;
    // Records under another name than their turn's are rewritten whole, never appended to.
    if (name.filename() == "turn-" + std::to_string(cp->Turn) + ".json") on_disk_.insert(cp->Turn);
    done_.push_back(std::move(cp).value());
  }
  std::stable_sort(done_.begin(), done_.end(), [](const Checkpoint& a, const Checkpoint& b) { return a.Turn < b.Turn; });
  // Two files claiming one turn: the later one in name order wins, as a begun turn replaces.
  for (size_t i = 1; i < done_.size();) {
    if (done_[i].Turn == done_[i - 1].Turn) {
      done_.erase(done_.begin() + static_cast<long>(i) - 1);
    } else {
      ++i;
    }
  }
  for (const auto& c : done_) {
    if (c.Rewound) truncated_.insert(c.Turn);
    if (c.Unbounded) unbounded_.insert(c.Turn);
  }
  // The turns after a rewind are numbered on from where it went back to, as before the reload.
  if (!truncated_.empty()) next_ = *truncated_.begin();
}

std::string Store::TurnPath(int64_t turn) const {
  return (fs::path(dir_) / ("turn-" + std::to_string(turn) + ".json")).string();
}

Result<config::FileLock> Store::LockDir() const {
  // Inside the folder, so that it goes with the folder when the conversation is deleted.
  return config::FileLock::Acquire((fs::path(dir_) / "turns").string(), kDirLockTimeout)
      .Wrap("checkpoint folder " + dir_);
}

Status Store::WriteWholeLocked(const Checkpoint& cp, store::Durability durability) const {
  if (dir_.empty()) return Ok();
  config::FileLock lock = VUSK_TRY(LockDir());
  Checkpoint marked = cp;
  marked.Rewound = truncated_.contains(cp.Turn);
  marked.Unbounded = unbounded_.contains(cp.Turn);
  std::string text = VUSK_TRY(json::Write(CheckpointToJSON(marked)).Wrap("checkpoint: encode"));
  text.push_back('\n');
  store::ReplaceStep step = store::ReplaceStep::kDir;
  Status st = store::ReplacePrivateFile(TurnPath(cp.Turn), text, kCheckpointTempPrefix, &step, durability);
  if (!st.ok()) {
    return Error::Wrap(step == store::ReplaceStep::kDir ? "checkpoint: create folder " + dir_
                                                        : "checkpoint: save turn " + std::to_string(cp.Turn),
                       std::move(st).error());
  }
  // Only a record a power cut keeps is appended to: a line flushed onto a file whose own name
  // was never flushed could be lost with it.
  if (durability == store::Durability::kPowerCut) on_disk_.insert(cp.Turn);
  return Ok();
}

namespace {

// Appends `line` to the record at `path`, durably.
Status AppendLine(const std::string& path, std::string line) {
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fileutil::OsError("open", path, errno);
  // After a crash mid-line the next entry starts on a line of its own.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fileutil::OsError("stat", path, errno);
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) != 1) {
    return fileutil::OsError("read", path, errno);
  }
  if (last != '\n') line.insert(line.begin(), '\n');
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fileutil::OsError("write", path, n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The edit waits for this: every applied edit must be rewindable after a crash.
  if (::fsync(fd.get()) != 0) return fileutil::OsError("fsync", path, errno);
  return Ok();
}

}  // namespace

Status Store::AppendLocked(int64_t turn, const json::Value& entry) const {
  if (dir_.empty()) return Ok();
  config::FileLock lock = VUSK_TRY(LockDir());
  std::string line = VUSK_TRY(json::Write(entry).Wrap("checkpoint: encode"));
  line.push_back('\n');
  return AppendLine(TurnPath(turn), std::move(line)).Wrap("checkpoint: save turn " + std::to_string(turn));
}

Status Store::PersistLocked(const Checkpoint& cp) const {
  if (dir_.empty()) return Ok();
  if (!on_disk_.contains(cp.Turn)) return WriteWholeLocked(cp);
  json::Value marks = json::Value::object();
  marks["rewound"] = truncated_.contains(cp.Turn);
  marks["unbounded"] = unbounded_.contains(cp.Turn);
  return AppendLocked(cp.Turn, marks);
}

void Store::LogFailure(const Status& st) {
  if (!st.ok()) log::Error("checkpoint", "checkpoint: save failed", {{"err", st.error().Text()}});
}

void Store::Begin(int64_t turn, std::string prompt, int64_t msg_index) {
  std::lock_guard lock(mu_);
  if (cur_) done_.push_back(std::move(*cur_));
  // A turn number begun again after a rewind replaces what it held before.
  std::erase_if(done_, [turn](const Checkpoint& c) { return c.Turn == turn; });
  truncated_.erase(turn);
  unbounded_.erase(turn);
  if (next_) next_ = std::max(*next_, turn + 1);
  const auto now = std::chrono::system_clock::now();
  cur_ = Checkpoint{turn, Timestamp::FromSystem(now, LocalOffsetMinutes(now)), std::move(prompt), msg_index, {}};
  seen_.clear();
  // Written whole: an older record of this number is replaced. Without a flush: it holds only
  // what the session file holds too (the prompt, where the turn began), and most turns change
  // no file, so a power cut need not wait on it; the turn's first edit writes it whole again
  // with the file's state, flushed, and is refused if that fails.
  on_disk_.erase(turn);
  LogFailure(WriteWholeLocked(*cur_, store::Durability::kKill));
}

Status Store::Snapshot(const diff::Change& change, std::optional<encoding::Kind> decoded_as) {
  if (change.Path.empty()) return Ok();
  std::optional<encoding::Kind> kind = decoded_as;
  std::optional<uint32_t> mode;
  if (change.Kind != diff::kKindCreate) {
    auto path = SafePath(root_, change.Path);
    auto file = path.ok() ? ReadWorkspaceFile(root_, *path) : Result<WorkspaceFile>(path.error());
    if (file.ok()) {
      mode = file->mode;
      // The text the tools handed out for these bytes tells how to write it back; an old text
      // that is neither that nor the raw bytes leaves the encoding to the restore.
      auto decoded = encoding::DecodeExact(file->bytes);
      if (!kind && decoded.text == change.OldText) kind = decoded.kind;
      if (!kind && file->bytes == change.OldText) kind = encoding::Kind::LossyUTF8;
    }
  }
  std::lock_guard lock(mu_);
  if (!cur_ || seen_.count(change.Path) > 0) return Ok();
  FileSnap snap{change.Path, std::nullopt, kind, mode};
  if (change.Kind != diff::kKindCreate) snap.Content = change.OldText;
  Status saved = Ok();
  if (on_disk_.contains(cur_->Turn)) {
    json::Value entry = json::Value::object();
    entry["file"] = FileToJSON(snap);
    saved = AppendLocked(cur_->Turn, entry);
  } else {
    Checkpoint with = *cur_;
    with.Files.push_back(snap);
    saved = WriteWholeLocked(with);
  }
  // Not saved: the edit must not go ahead, since it could not be rewound.
  if (!saved.ok()) return saved;
  seen_.insert(change.Path);
  cur_->Files.push_back(std::move(snap));
  return Ok();
}

std::vector<const Checkpoint*> Store::AllLocked() const {
  std::vector<const Checkpoint*> all;
  for (const auto& c : done_) all.push_back(&c);
  if (cur_) all.push_back(&*cur_);
  std::stable_sort(all.begin(), all.end(), [](const Checkpoint* a, const Checkpoint* b) { return a->Turn < b->Turn; });
  return all;
}

std::map<int64_t, int64_t> Store::Bounds() const {
  std::lock_guard lock(mu_);
  std::map<int64_t, int64_t> out;
  for (const auto* c : AllLocked()) {
    if (!truncated_.contains(c->Turn) && !unbounded_.contains(c->Turn)) out[c->Turn] = c->MsgIndex;
  }
  return out;
}

int64_t Store::NextTurn() const {
  std::lock_guard lock(mu_);
  if (next_) return *next_;
  auto all = AllLocked();
  return all.empty() ? 0 : all.back()->Turn + 1;
}

void Store::TruncateFrom(int64_t turn) {
  std::lock_guard lock(mu_);
  for (const auto* c : AllLocked()) {
    if (c->Turn >= turn && truncated_.insert(c->Turn).second) LogFailure(PersistLocked(*c));
  }
  next_ = turn;
}

void Store::ForgetBounds() {
  std::lock_guard lock(mu_);
  for (const auto* c : AllLocked()) {
    if (unbounded_.insert(c->Turn).second) LogFailure(PersistLocked(*c));
  }
}

std::vector<Meta> Store::List() const {
  std::lock_guard lock(mu_);
  std::vector<Meta> out;
  for (const auto* c : AllLocked()) {
    if (truncated_.contains(c->Turn)) continue;
    Meta m{c->Turn, c->Time, c->Prompt, {}};
    bool in_progress = cur_ && c == &*cur_;
    if (!in_progress) {
      for (const auto& f : c->Files) m.Paths.push_back(f.Path);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vusk::checkpoint

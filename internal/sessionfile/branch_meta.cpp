/*
 * Keeps a small JSON sidecar beside each session file and builds the branch list from the two
 * together. Changes run as one cycle: lock the session's folder, load the sidecar or start a fresh
 * one, change it, and replace the file whole. Plain loads and listings take no lock and write
 * nothing. A missing sidecar is an ordinary state, filled in from the session's path and
 * modification time, while one that does not decode is an error. The clock behind new times is
 * shared by the process and guarded by its own mutex.
 */
#include "internal/sessionfile/branch_meta.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>

#include "internal/base/format.h"
#include "internal/fileutil/oserror.h"
#include "internal/base/strings.h"
#include "internal/domainstore/private_files.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/sessionfile/listing.h"
#include "internal/store/json_fields.h"
#include "internal/store/private_files.h"

namespace vusk::sessionfile {

namespace fs = std::filesystem;

namespace {

std::mutex clock_mu;  // guards meta_clock
// Empty means the system clock, so SetMetaClock with an empty function goes back to real time.
Clock meta_clock;

// Empty text leaves `out` as it was, so the field keeps the zero time that stands for not set.
// Text that is there but does not parse fails the whole decode.
Status TimeField(const json::Value& obj, const char* key, Timestamp& out) {
  std::string text;
  VUSK_TRY(store::ReadField(obj, key, text));
  if (text.empty()) return Ok();
  auto t = ParseTimestamp(text);
  if (!t.ok()) return Error::Wrap("parsing time " + Quote(text), t.error());
  out = *t;
  return Ok();
}

Result<Timestamp> FileModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fileutil::OsError("stat", path, errno);
  return Timestamp{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), 0};
}

}  // namespace

Clock SetMetaClock(Clock clock) {
  std::lock_guard lock(clock_mu);
  return std::exchange(meta_clock, std::move(clock));
}

TimePoint MetaNow() {
  std::lock_guard lock(clock_mu);
  // The clock runs with clock_mu held: one that itself called MetaNow or SetMetaClock would lock
  // the mutex a second time.
  return meta_clock ? meta_clock() : std::chrono::system_clock::now();
}

std::string BranchMeta::DefaultScope() const { return Scope == "project" ? "project" : "global"; }

// Only the identifier and the two times are written whatever they hold. Other fields are left out
// when empty or zero, so in the sidecar a ForkTurn of 0 and one never set look the same.
json::Value BranchMetaToJSON(const BranchMeta& m) {
  json::Value v = json::Value::object();
  v["id"] = m.ID;
  if (!m.Name.empty()) v["name"] = m.Name;
  if (!m.ParentID.empty()) v["parent_id"] = m.ParentID;
  if (m.ForkTurn != 0) v["fork_turn"] = m.ForkTurn;
  if (m.ForkMessageIndex != 0) v["fork_message_index"] = m.ForkMessageIndex;
  v["created_at"] = FormatTimestamp(m.CreatedAt);
  v["updated_at"] = FormatTimestamp(m.UpdatedAt);
  if (!m.Scope.empty()) v["scope"] = m.Scope;
  if (!m.WorkspaceRoot.empty()) v["workspace_root"] = m.WorkspaceRoot;
  if (!m.TopicID.empty()) v["topic_id"] = m.TopicID;
  if (!m.TopicTitle.empty()) v["topic_title"] = m.TopicTitle;
  if (!m.Model.empty()) v["model"] = m.Model;
  if (m.SchemaVersion != 0) v["schema_version"] = m.SchemaVersion;
  if (m.Turns != 0) v["turns"] = m.Turns;
  if (!m.Preview.empty()) v["preview"] = m.Preview;
  return v;
}

Result<BranchMeta> BranchMetaFromJSON(std::string_view text) {
  json::ReadOptions opts;
  // A key given twice does not make the sidecar unreadable.
  opts.allow_duplicate_keys = true;
  auto v = VUSK_TRY(json::Parse(text, opts));
  if (!v.is_object()) return Error::New(std::string("json: cannot unmarshal ") + v.type_name() + " into branch meta");
  BranchMeta m;
  VUSK_TRY(store::ReadField(v, "id", m.ID));
  VUSK_TRY(store::ReadField(v, "name", m.Name));
  VUSK_TRY(store::ReadField(v, "parent_id", m.ParentID));
  VUSK_TRY(store::ReadField(v, "fork_turn", m.ForkTurn));
  VUSK_TRY(store::ReadField(v, "fork_message_index", m.ForkMessageIndex));
  VUSK_TRY(TimeField(v, "created_at", m.CreatedAt));
  VUSK_TRY(TimeField(v, "updated_at", m.UpdatedAt));
  VUSK_TRY(store::ReadField(v, "scope", m.Scope));
  VUSK_TRY(store::ReadField(v, "workspace_root", m.WorkspaceRoot));
  VUSK_TRY(store::ReadField(v, "topic_id", m.TopicID));
  VUSK_TRY(store::ReadField(v, "topic_title", m.TopicTitle));
  VUSK_TRY(store::ReadField(v, "model", m.Model));
  VUSK_TRY(store::ReadField(v, "schema_version", m.SchemaVersion));
  VUSK_TRY(store::ReadField(v, "turns", m.Turns));
  VUSK_TRY(store::ReadField(v, "preview", m.Preview));
  return m;
}

std::string BranchID(std::string_view session_path) {
  // The last component, trailing slashes dropped (the screen asks for it every frame, so no
  // path object is built). A root alone has none.
  while (session_path.size() > 1 && session_path.back() == '/') session_path.remove_suffix(1);
  // "/a/chat.v2.jsonl" gives "chat.v2", since only the last extension goes; "/" leaves an empty
  // base and so an empty ID.
  const size_t slash = session_path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? session_path : session_path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

// Callers have three outcomes to tell apart: a sidecar that was read, none (false), and an error
// for one that is unreadable or does not decode. Treating the error as none would let the next
// save overwrite what is still on disk.
Result<std::pair<BranchMeta, bool>> LoadBranchMeta(const std::string& session_path) {
  if (session_path.empty()) return std::pair<BranchMeta, bool>{{}, false};
  std::string path = session_path + ".meta";
  // A few short texts: a sidecar far past that is damaged, and is not decoded for every listing.
  auto text = store::ReadPrivateFile(path, kMaxBranchMetaBytes);
  if (!text.ok()) {
    if (fileutil::ErrnoOf(text.error()) == ENOENT) return std::pair<BranchMeta, bool>{{}, false};
    return text.error();
  }
  // Written without flushes, a sidecar can come back empty after a power cut: it is made again.
  if (TrimSpace(*text).empty()) return std::pair<BranchMeta, bool>{{}, false};
  auto meta = BranchMetaFromJSON(*text);
  if (!meta.ok()) return Error::Wrap("decode branch meta " + path, meta.error());
  // A sidecar without an identifier takes the one its path gives, the same that SaveBranchMeta
  // would fill in.
  if (meta->ID.empty()) meta->ID = BranchID(session_path);
  return std::pair<BranchMeta, bool>{std::move(meta).value(), true};
}

// Takes no lock of its own: whoever saves a meta it loaded earlier must hold the folder lock from
// the load on, as EnsureBranchMeta and UpdateBranchMetaIf do. `meta` is a copy, so what is filled
// in here does not reach the caller's object.
Status SaveBranchMeta(const std::string& session_path, BranchMeta meta, bool touch, store::Durability durability) {
  if (session_path.empty()) return Error::New("empty session path");
  // Read once, so a sidecar with neither time set gets the same moment for both.
  const Timestamp now = Timestamp::FromSystem(MetaNow());
  if (meta.ID.empty()) meta.ID = BranchID(session_path);
  if (meta.CreatedAt.IsZero()) meta.CreatedAt = now;
  if (touch || meta.UpdatedAt.IsZero()) meta.UpdatedAt = now;
  json::WriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return store::ReplacePrivateFile(session_path + ".meta", VUSK_TRY(json::Write(BranchMetaToJSON(meta), opts)),
                                   ".branch.", nullptr, durability);
}

namespace {

// The sidecar as it stands, or the one a missing sidecar starts as (not yet written); a damaged
// sidecar is an error.
Result<std::pair<BranchMeta, bool>> LoadOrStartBranchMeta(const std::string& session_path) {
  // LoadBranchMeta answers an empty path with "none", which would start a fresh sidecar for no
  // session; here it has to be an error.
  if (session_path.empty()) return Error::New("empty session path");
  auto [meta, exists] = VUSK_TRY(LoadBranchMeta(session_path));
  if (exists) return std::make_pair(std::move(meta), true);
  // The session file may not exist yet; the fresh sidecar then starts at the present time.
  auto mod = FileModTime(session_path);
  const Timestamp t = mod.ok() ? *mod : Timestamp::FromSystem(MetaNow());
  BranchMeta fresh;
  fresh.ID = BranchID(session_path);
  fresh.CreatedAt = t;
  fresh.UpdatedAt = t;
  return std::make_pair(std::move(fresh), false);
}

// The exclusive flock of the session's folder, held while it lives: a lock on the folder itself
// puts no file of its own there, and each open is a lock of its own, so threads take turns too.
// A folder that does not exist yet holds no sidecar to race for.
Result<fileutil::UniqueFd> LockSessionFolder(const std::string& session_path) {
  const std::string dir = fs::path(session_path).parent_path().string();
  // A bare file name has an empty parent path, and its folder is the current one.
  fileutil::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return fileutil::UniqueFd();
    return fileutil::OsError("lock session folder", dir, errno);
  }
  if (Status st = domainstore::lockDomainFile(fd.get()); !st.ok()) {
    return Error::Wrap("lock session folder " + dir, st.error());
  }
  return fd;
}

}  // namespace

Result<BranchMeta> EnsureBranchMeta(const std::string& session_path) {
  // Held in a named variable until the function returns; a temporary would give the lock up before
  // the load.
  const fileutil::UniqueFd lock = VUSK_TRY(LockSessionFolder(session_path));
  auto [meta, exists] = VUSK_TRY(LoadOrStartBranchMeta(session_path));
  // Saved without touch, so UpdatedAt stays at the time the session file was last modified instead
  // of jumping to now.
  if (!exists) VUSK_TRY(SaveBranchMeta(session_path, meta, false));
  return meta;
}

Result<std::pair<BranchMeta, bool>> UpdateBranchMetaIf(const std::string& session_path,
                                                       const std::function<bool(BranchMeta&)>& change, bool touch,
                                                       store::Durability durability) {
  // Covers load, change and save together. `change` runs inside it and must not call
  // EnsureBranchMeta or an update for a session in the same folder: that would open the folder
  // anew and wait for the very lock its caller holds.
  const fileutil::UniqueFd lock = VUSK_TRY(LockSessionFolder(session_path));
  BranchMeta meta = VUSK_TRY(LoadOrStartBranchMeta(session_path)).first;
  if (!change(meta)) return std::pair{std::move(meta), false};
  VUSK_TRY(SaveBranchMeta(session_path, meta, touch, durability));
  return std::pair{std::move(meta), true};
}

Result<BranchMeta> UpdateBranchMeta(const std::string& session_path, const std::function<void(BranchMeta&)>& change,
                                    bool touch, store::Durability durability) {
  // The wrapper answers true whatever `change` did, so this form saves even when no field differs.
  auto updated = VUSK_TRY(UpdateBranchMetaIf(
      session_path,
      [&](BranchMeta& meta) {
        change(meta);
        return true;
      },
      touch, durability));
  return std::move(updated.first);
}

Status UpdateSessionMeta(const std::string& session_path, std::string_view model, std::string_view preview,
                         int64_t turns, bool mark_activity) {
  // A missing sidecar is written once, with the counts, rather than created bare and then
  // written again.
  const std::string trimmed = std::string(TrimSpace(model));
  auto updated = UpdateBranchMeta(session_path, [&](BranchMeta& meta) {
    // A blank model keeps the one recorded before, whereas preview and turns are replaced even by
    // an empty text or 0.
    if (!trimmed.empty()) meta.Model = trimmed;
    meta.Preview = std::string(preview);
    meta.Turns = turns;
    // Marks Preview and Turns as kept up to date, which a SchemaVersion of 0 does not claim.
    meta.SchemaVersion = BranchMetaCountsVersion;
  }, mark_activity, store::Durability::kKill);
  return updated.ok() ? Ok() : Status(updated.error());
}

// A damaged sidecar, a missing one and a blank model all come back as nullopt; a caller that must
// tell them apart needs LoadBranchMeta.
std::optional<std::string> LoadSessionModel(const std::string& session_path) {
  auto loaded = LoadBranchMeta(session_path);
  if (!loaded.ok() || !loaded->second) return std::nullopt;
  std::string model = std::string(TrimSpace(loaded->first.Model));
  if (model.empty()) return std::nullopt;
  return model;
}

Result<std::vector<BranchInfo>> ListBranches(const std::string& dir) {
  std::vector<BranchInfo> out;
  for (auto& [path, mod_time] : VUSK_TRY(detail::VisibleSessionFiles(dir))) {
    const TimePoint* mod = &mod_time;
    auto [preview, turns] = SessionPreview(path);
    if (turns == 0) continue;
    auto loaded = LoadBranchMeta(path);
    // One bad sidecar costs the list that session, not the whole listing.
    if (!loaded.ok()) continue;
    BranchInfo info;
    if (loaded->second) {
      info.Meta = loaded->first;
    } else {
      // Filled in for the list only. Nothing is saved, so listing a folder does not create
      // sidecars in it.
      info.Meta.ID = BranchID(path);
      info.Meta.CreatedAt = Timestamp::FromSystem(*mod);
      info.Meta.UpdatedAt = info.Meta.CreatedAt;
    }
    if (info.Meta.ID.empty()) info.Meta.ID = BranchID(path);
    info.Path = path;
    info.ModTime = *mod;
    // Taken from the session file just read, not from the sidecar, so these can be ahead of the
    // copies in info.Meta.
    info.Preview = preview;
    info.Turns = turns;
    out.push_back(std::move(info));
  }
  // The ID settles equal creation times, as sessions without sidecars can have; std::sort alone
  // promises no order among equals.
  std::sort(out.begin(), out.end(), [](const BranchInfo& a, const BranchInfo& b) {
    if (a.Meta.CreatedAt != b.Meta.CreatedAt) return a.Meta.CreatedAt < b.Meta.CreatedAt;
    return a.Meta.ID < b.Meta.ID;
  });
  return out;
}

}  // namespace vusk::sessionfile

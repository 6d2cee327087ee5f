// Turn code checkpoints: for one conversation, the text that workspace files had before the
// agent first changed them in each turn, so that "rewind code" can put every file a turn (or any
// later turn) changed back as it was. The controller opens a checkpoint at the start of every
// user turn, hands over each previewed edit before it is applied, lists checkpoints for the
// rewind menu and calls the restore.
//
// Invariants: only the first change of a path in a turn is recorded, and it is on disk, flushed,
// before the edit goes ahead (a save that fails refuses the edit); a turn that changes no file
// costs no flush; one writer at a time holds a
// checkpoint folder (its lock, waited for 10 s); a turn number begun again
// (after a rewind) replaces its older checkpoint; checkpoint files are private (0700/0600);
// a restore gives back the exact bytes, also from a store reopened from disk (the encoding the
// file tools decoded with is recorded, and text or a file name that is not UTF-8 is also kept in
// base64); it
// writes each file through a short temporary name and a rename beneath the workspace root and
// refuses symbolic links and paths outside the root.
//
//   checkpoint::Store store(store::SessionCheckpointDir(session_path), workspace_root);
//   store.Begin(store.NextTurn(), prompt, message_count);
//   store.Snapshot(change);                     // before each previewed edit
//   auto restored = store.RestoreCode(turn);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/config/filelock.h"
#include "internal/diff/diff.h"
#include "internal/fileutil/encoding/encoding.h"
#include "internal/store/private_files.h"

namespace vusk::checkpoint {

// The highest turn number a stored record may carry; screens number turns from 1 as an int.
inline constexpr int64_t kMaxTurn = (int64_t{1} << 31) - 2;

struct FileSnap {
  std::string Path;                       // as the change carried it
  std::optional<std::string> Content;     // absent: the file did not exist; raw bytes for LossyUTF8
  std::optional<encoding::Kind> Encoding;  // absent: could not be determined
  std::optional<uint32_t> Mode;            // permission bits, for a file that is gone at restore
};

struct Checkpoint {
  int64_t Turn = 0;
  // As the record names it (any year, its offset), so a record rewritten keeps it byte for byte.
  Timestamp Time;
  std::string Prompt;
  int64_t MsgIndex = 0;
  std::vector<FileSnap> Files;
  // Kept on disk so that a store opened again knows them: the conversation went back before
  // this turn (TruncateFrom), or was summarised after it (ForgetBounds).
  bool Rewound = false;
  bool Unbounded = false;
};

struct Meta {
  int64_t Turn = 0;
  Timestamp Time;
  std::string Prompt;
  std::vector<std::string> Paths;
};

struct RestoreResult {
  std::vector<std::string> written;
  std::vector<std::string> deleted;
  std::optional<vusk::Error> error;  // the last per-path failure, if any
};

json::Value CheckpointToJSON(const Checkpoint& cp);
Result<Checkpoint> CheckpointFromJSON(std::string_view text);

class Store {
 public:
  // An empty `dir` keeps everything in memory; an empty `root` confines nothing. Existing
  // checkpoint files of `dir` are loaded (unreadable ones skipped).
  Store(std::string dir, std::string root);

  void Begin(int64_t turn, std::string prompt, int64_t msg_index);
  // `decoded_as` is the encoding the change's old text was decoded with; when absent it is the
  // one the file tools use for the file's current bytes (encoding::DecodeExact).
  // The file's state is saved before this returns; an error (the folder cannot be written,
  // its lock not taken within 10 s) means nothing was recorded and the edit must not go ahead.
  Status Snapshot(const diff::Change& change, std::optional<encoding::Kind> decoded_as = std::nullopt);
  std::map<int64_t, int64_t> Bounds() const;
  int64_t NextTurn() const;
  std::vector<Meta> List() const;
  RestoreResult RestoreCode(int64_t from_turn) const;
  // After the conversation went back to the start of `turn`: that turn and the later ones lose
  // their boundaries and leave the list, and `turn` is the next number. Their saved file states
  // still take part in code restores of earlier turns until a new turn of that number begins.
  void TruncateFrom(int64_t turn);
  // After the conversation was summarised: the boundaries recorded so far no longer index it,
  // so they are forgotten; turns begun afterwards record new ones.
  void ForgetBounds();

 private:
  void Load();
  std::string TurnPath(int64_t turn) const;
  // The folder's lock, which one writer at a time holds (other processes included).
  Result<config::FileLock> LockDir() const;
  // Writes the turn's record whole, with the rewound and summarised marks the store holds.
  Status WriteWholeLocked(const Checkpoint& cp,
                          store::Durability durability = store::Durability::kPowerCut) const;
  // Adds one line to the turn's record: a file state, or new marks.
  Status AppendLocked(int64_t turn, const json::Value& entry) const;
  // The turn's current marks: appended to its record, or the record written whole.
  Status PersistLocked(const Checkpoint& cp) const;
  static void LogFailure(const Status& st);
  std::vector<const Checkpoint*> AllLocked() const;

  const std::string dir_;
  const std::string root_;
  mutable std::mutex mu_;  // guards done_, cur_ and seen_
  std::vector<Checkpoint> done_;
  std::optional<Checkpoint> cur_;
  std::set<std::string> seen_;
  std::set<int64_t> truncated_;    // turns rewound away, kept only for code restores
  std::set<int64_t> unbounded_;    // turns whose boundary a summary made meaningless
  std::optional<int64_t> next_;    // the next turn number, once a rewind set it
  mutable std::set<int64_t> on_disk_;  // turns whose record is written, flushed, and may be appended to
};

inline constexpr std::chrono::seconds kDirLockTimeout{10};

// A turn's record: the checkpoint's JSON on its first line, then one line per later file state
// ({"file": …}) or change of marks ({"rewound": …, "unbounded": …}), so that a turn's record
// grows by a line per path instead of being rewritten. A last line cut short is ignored.
Result<Checkpoint> CheckpointFromRecord(std::string_view text);

// The cleaned absolute path of `path` (joined to `root` unless absolute); refused when a
// non-empty root does not contain it.
Result<std::string> SafePath(const std::string& root, const std::string& path);

}  // namespace vusk::checkpoint

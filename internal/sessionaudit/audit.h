// The hash-chained audit log of one session file ("<session>.jsonl.auditlog"): a header line and
// then one record per line, numbered from 0 without gaps, each carrying the SHA-256 of its
// predecessor and its own SHA-256, so that any edit, removal or reordering of earlier lines is
// detected. The session binds it (Session::BindAudit) and every part of the system appends its
// events through the session; the controller reads it back page by page.
//
// Invariants: one process at a time holds the log (an exclusive non-blocking flock taken at
// Bind); every record is written before Append returns (a killed process loses none) and
// reaches the disk at the next Flush, which the caller calls before anything the record tells
// of has effects outside the process (a power loss loses at most the records since the last
// flush); the first failure is sticky and refuses every later append until the log is bound
// again. An append keeps the chain state of the last
// append (last hash, next sequence number, file size and version) and re-reads only its own new
// line, so its cost does not grow with the log; the whole chain is validated at Bind and on
// `Validate`. Any change by someone else, before or during an append (content, length, a touch,
// the mode), fails the next append at the latest: the file's version and mode must be the ones
// this writer left, and the kernel's change notices must show no change made through the log's
// name (this writer writes through a handle of its own).
// Without change notices every append re-validates the whole file instead.
//
//   sessionaudit::Log log;
//   bool created = VUSK_TRY(log.Bind("/s/2025-…-model.jsonl"));
//   VUSK_TRY(log.Append("turn/start", json::Value{{"turn", 3}}));
//   auto page = VUSK_TRY(log.Page(0, 500));
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"

namespace vusk::sessionaudit {

namespace detail {
class ChangeWatch;
}

inline constexpr int FormatVersion = 1;
inline constexpr size_t kMaxRecordBytes = 4194304;  // one record line without its line feed
inline constexpr size_t kMaxPageBytes = 8388608;
inline constexpr int kMaxPageRecords = 500;
inline constexpr int kDefaultPageRecords = 100;

// Codes of the failures callers and tests tell apart.
inline constexpr std::string_view kInvalidLogCode = "audit_log_invalid";        // refused at bind
inline constexpr std::string_view kInvalidHeaderCode = "audit_invalid_header";
inline constexpr std::string_view kInvalidJSONCode = "audit_invalid_json";
inline constexpr std::string_view kEnvelopeCode = "audit_invalid_envelope";
inline constexpr std::string_view kHashMismatchCode = "audit_hash_mismatch";
inline constexpr std::string_view kRecordTooLargeCode = "audit_record_too_large";
inline constexpr std::string_view kChangedOutsideCode = "audit_changed_outside";
inline constexpr std::string_view kLockedCode = "audit_locked";
inline constexpr std::string_view kNotExistCode = "file_does_not_exist";

struct Header {
  std::string Kind;
  int64_t Version = 0;
  std::string SessionFile;
  int64_t CreatedAt = 0;  // milliseconds since 1970-01-01 UTC

  friend bool operator==(const Header&, const Header&) = default;
};

struct Record {
  uint64_t Seq = 0;
  int64_t Time = 0;  // milliseconds since 1970-01-01 UTC
  std::string Type;
  std::string Data;  // raw JSON text, compact
  std::string PrevSHA256;
  std::string SHA256;

  friend bool operator==(const Record&, const Record&) = default;
};

struct Page {
  sessionaudit::Header Header;
  std::vector<Record> Records;
  uint64_t NextSeq = 0;
  bool HasMore = false;
};

// JSON forms (keys as in the file; a page as {"header","records","next_seq","has_more"}).
json::Value HeaderToJSON(const Header& header);
json::Value RecordToJSON(const Record& record);
json::Value PageToJSON(const struct Page& page);

// Lower-case hex SHA-256, as the chain uses it.
using vusk::Sha256Hex;
using vusk::Sha256Stream;

// The bytes the record hash is computed over, and the stored line (without its line feed).
std::string HashInput(const Record& record);
std::string RecordLine(const Record& record);
// Sets the record's hash and gives its line, the data compacted once for both (not at all when
// `compact` says it is compact already, as the JSON writer's output is).
std::string SealRecord(Record& record, bool compact = false);
// The same line appended to `out`, with `data` standing for the record's data.
void AppendSealed(std::string& out, Record& record, std::string_view data, bool compact = false);

// The platform's "does not exist" failure, as reads of an unbound log report it.
vusk::Error NotExistError();

// Size, modification time and status-change stamp of the open file: any write, truncation,
// permission change or rename moves at least one of them.
struct FileVersion {
  int64_t size = 0;
  int64_t mod_time_ns = 0;
  std::string change;  // "<ctime seconds>:<ctime nanoseconds>"
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct IndexEntry {
  int64_t offset = 0;       // where the record's line starts
  std::string prev_sha256;  // the previous hash the record carries
};

// Outcome of one pass over a whole log file.
struct ValidationResult {
  sessionaudit::Header header;
  uint64_t next = 0;
  std::string prev;
  int64_t valid_bytes = 0;
  bool repaired = false;  // the file ends with an incomplete line after valid_bytes
  std::vector<IndexEntry> index;
};

// Validates the log open at `fd` (read with positioned reads; the file position is untouched).
// An empty `expected_session_file` accepts any header name.
Result<ValidationResult> ValidateFile(int fd, std::string_view expected_session_file);

class Log {
 public:
  // `now_ms` gives the current time in milliseconds (the system clock when empty).
  explicit Log(std::function<int64_t()> now_ms = {});
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Binds to "<session_path>.auditlog", creating, validating or repairing it; true when a new
  // header was written (the caller then seeds the log with the whole conversation). An empty
  // path leaves the log unbound.
  Result<bool> Bind(const std::string& session_path);
  // Appends one record; an unbound or closed log does nothing and succeeds.
  Status Append(std::string_view type, const json::Value& data);
  Status Append(std::string_view type, const json::Map& data);
  // `data_json` is compact JSON text this process wrote itself (as json::Write gives it), so it
  // is stored as it stands, with no second parse.
  Status AppendEncoded(std::string_view type, std::string_view data_json);
  // `data_json` must be JSON text; empty or "null" is stored as {}.
  Status AppendJSON(std::string_view type, std::string_view data_json);
  // Records of text this process wrote itself (as AppendEncoded takes it), appended in order
  // by one write that is checked once: the records of a long conversation that seed a new log.
  // A process killed during the write leaves whole records and at most one cut-off record last,
  // which the next Bind repairs, as after a single append.
  struct Encoded {
    std::string_view type;
    std::string_view data_json;
  };
  Status AppendEncodedAll(const std::vector<Encoded>& records);
  // Puts the records written since the last flush on disk; nothing to do succeeds at once. A
  // failure is sticky.
  Status Flush();
  // The sticky failure, if any.
  std::optional<vusk::Error> Error() const;
  // Flushes, releases the lock and closes the file; returns the sticky failure if any.
  Status Close();
  // Re-validates the whole chain against this writer's state now (failures become sticky).
  Status Validate();

  Result<sessionaudit::Page> Page(uint64_t from, int limit);
  Result<std::pair<sessionaudit::Header, std::vector<Record>>> Snapshot();

  bool IsBound() const;
  std::string AuditPath() const;
  // The number of records (the next one's sequence number).
  uint64_t Length() const;
  // Records were written since the last flush (they are not yet known to be on disk).
  bool Unsynced() const;

 private:
  // Text written by our own encoder needs no second parse; caller-supplied text does.
  Status AppendText(std::string_view type, std::string_view data_json, bool check_json);
  Status AppendLocked(const std::vector<Encoded>& records, bool check_json);
  void ResetLocked();
  Status FlushLocked();
  // `open_file`, when given, receives the bound file's status as this check read it, so that a
  // check that follows at once need not read it again.
  Status VerifyTargetLocked(struct stat* open_file = nullptr) const;
  // `known`: the bound file's status just read by VerifyTargetLocked; read anew when null.
  Status VerifyContentVersionLocked(const struct stat* known = nullptr);
  // The whole file validates to exactly this writer's chain state, at `version`.
  bool ChainUnchangedLocked(const FileVersion& version);
  // After an append that met a full disk: the file cut back to `old_size`, the chain as this
  // writer left it before the append. False when that cannot be made sure of.
  bool UndoAppendLocked(int64_t old_size);
  vusk::Error MakeSticky(vusk::Error error);

  std::function<int64_t()> now_ms_;
  mutable std::mutex mu_;  // guards every field below and serialises all operations
  std::string path_;
  std::string dir_path_;
  std::string base_;
  int fd_ = -1;
  int dir_fd_ = -1;
  uint64_t next_seq_ = 0;
  std::string prev_;
  sessionaudit::Header header_;
  std::vector<IndexEntry> index_;
  FileVersion version_;
  std::optional<vusk::Error> sticky_;
  bool locked_ = false;
  bool unsynced_ = false;  // records written since the last flush
  std::unique_ptr<detail::ChangeWatch> watch_;
};

}  // namespace vusk::sessionaudit

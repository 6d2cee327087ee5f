// A conversation in memory (`Session`) and on disk (the session file: one provider Message per
// line). The agent loop appends to the session, compaction replaces its list, and the controller
// saves it after each turn and loads it on resume. While an audit log is bound, every added
// message and every replaced list is recorded there, and a failed audit log blocks `Save`.
//
// Invariants: a save replaces the file durably (temporary file flushed, renamed, directory
// flushed), so the file holds either the previous or the new conversation; when the conversation
// only grew since this session last read or wrote that very file (same file, unchanged since),
// the save appends the new lines and flushes them instead, so that a crash can cut off at most
// the last line written, which the load then drops; a load either keeps
// every message or fails and leaves the file as it is, except for a last line cut off by a crash,
// which is dropped and reported.
//
//   auto session = VUSK_TRY(sessionfile::LoadSession(path));
//   VUSK_TRY(session->BindAudit(log, path));
//   VUSK_TRY(session->Add(reply));
//   VUSK_TRY(session->Save(path));
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/provider/message.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::sessionfile {

using provider::Message;

// Elision threshold of message payloads and list summaries in the audit log.
inline constexpr size_t kAuditInlineLimit = 3145728;

// The audit digest of a list: the JSON array of its messages' encodings, hashed as it is built;
// the text itself is kept only while it stays within the inline limit, so a long conversation
// is never held whole in memory.
struct ListDigest {
  size_t bytes = 0;
  std::string sha256;
  std::optional<std::string> text;
};

class ListDigester {
 public:
  ListDigester();
  // The next message's encoding (provider::EncodeMessage's bytes).
  void Add(std::string_view encoding);
  ListDigest Finish();

 private:
  void Put(std::string_view piece);
  Sha256Stream hash_;
  ListDigest out_;
  std::string text_ = "[";
  bool first_ = true;
};

class Session {
 public:
  Session() = default;
  explicit Session(std::vector<Message> messages)
      : messages_(std::make_shared<std::vector<Message>>(std::move(messages))) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Appends the message, then records it in the bound audit log (that append's error returned).
  Status Add(Message message);
  // Installs a new list, then records a "session/rewrite" summary of it.
  Status Replace(std::vector<Message> messages);
  std::vector<Message> Snapshot() const;
  // The messages as they are now, shared instead of copied: a later Add or Replace leaves this
  // list as it is (a list still held is copied once before it changes).
  std::shared_ptr<const std::vector<Message>> View() const;
  size_t Size() const;
  // Changes with every Add and Replace, and is never the same for two sessions of the process:
  // equal versions mean the same messages.
  uint64_t Version() const;
  // The contents of the system messages, in order, one line feed between them (the system prompt
  // as requests carry it), without copying the rest of the conversation.
  std::string SystemText() const;
  // True once any message other than a system message exists.
  bool HasContent() const;
  // Only the agent loop's turn task reads and changes the rewrite counter.
  int64_t RewriteVersion() const { return rewrite_version_; }
  void IncrementRewrite() { ++rewrite_version_; }

  // Writes the session file durably; refused while the audit log is in failure.
  Status Save(const std::string& path) const;
  // Records that the file at `path` holds exactly the current messages and nothing else, as it is
  // now (its identity, size and time), so that the next save there may append.
  void MarkSaved(const std::string& path, const struct stat& file) const;

  // Binds `log` to `path` and attaches it, seeding a new log with the whole conversation or
  // recording that an existing one resumed. No log or an empty path detaches.
  Status BindAudit(std::shared_ptr<sessionaudit::Log> log, const std::string& path);
  // Joins a log that another session already bound, recording the joining.
  Status AttachAudit(std::shared_ptr<sessionaudit::Log> log, std::string_view type,
                     const std::optional<json::Value>& context);
  bool HasAudit() const;
  // Records reach the log at once and its disk at the next flush point: before a tool with
  // effects outside the process runs, at the start of each step (before the model is asked) and
  // at the end of each turn.
  Status AppendAudit(std::string_view type, const json::Value& data);
  Status FlushAudit();
  // Appends only while the assistant message at `index` is still the one `message_sha256` names.
  Status AppendAuditForAssistant(int64_t index, std::string_view message_sha256, std::string_view type,
                                 const json::Value& data);
  std::optional<vusk::Error> AuditError() const;
  // The digest of the messages as they are now, taken from the stored text they were read from:
  // the audit summary of a resumed session then needs no encoding of its history.
  void KeepReadDigest(ListDigest digest);

 private:
  static uint64_t NextVersion();
  std::shared_ptr<sessionaudit::Log> AttachedLog() const;

  // The session file as this session last read or wrote it.
  struct SavedFile {
    std::string path;
    uint64_t epoch = 0;  // the `epoch_` of the messages it holds
    size_t count = 0;    // how many of them, in order
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0;
  };
  static SavedFile Identity(const std::string& path, const struct stat& file);
  Status AppendSaved(const std::string& path, const std::vector<Message>& messages, uint64_t epoch) const;

  mutable std::shared_mutex mu_;  // guards messages_, epoch_ and audit_
  std::shared_ptr<std::vector<Message>> messages_ = std::make_shared<std::vector<Message>>();
  uint64_t epoch_ = 0;  // changes with every Replace: the list is no longer a growth of the old
  mutable std::mutex save_mu_;  // guards saved_, and orders saves
  mutable std::optional<SavedFile> saved_;
  uint64_t version_ = NextVersion();
  std::shared_ptr<sessionaudit::Log> audit_;
  int64_t rewrite_version_ = 0;
  std::optional<ListDigest> read_digest_;  // for the messages of `read_digest_version_`
  uint64_t read_digest_version_ = 0;
};

// What a load had to leave out.
struct LoadReport {
  bool damaged = false;   // a torn last value was dropped
  std::string damage;     // "decode <path>: <cause>"
  int64_t kept_messages = 0;
};

// Reads a session file. A missing file gives the open error (errno ENOENT on it), anything but a
// regular file is refused. A value cut off by the end of the file on its last line keeps every
// whole message before it and is described in `report` (and logged); any other malformed value,
// a complete but invalid last line included, fails with "decode <path>: line <n>: <cause>".
Result<std::shared_ptr<Session>> LoadSession(const std::string& path, LoadReport* report = nullptr);

// Decodes the messages of session-file bytes the way LoadSession does, without normalising.
// Stops at the first value that does not decode; `damage` then holds "line <n>: <complaint>" and
// `only_tail` tells whether that value is the torn last line the load tolerates.
std::vector<Message> DecodeSessionMessages(std::string_view data, std::string* damage = nullptr,
                                           bool* only_tail = nullptr);

// "<dir>/<UTC yyyymmdd-hhmmss.nnnnnnnnn>-<model with / and \ as ->.jsonl"; "session" for an
// empty model. `now` defaults to the system clock.
std::string NewSessionPath(const std::string& dir, std::string_view model,
                           std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// The session-file line of a message (inline images left out when attachment references exist).
std::string SessionLine(const Message& message);

// Audit payloads of one message and of a whole list.
json::Value MessagePayload(const Message& message, int64_t index, bool seed);
// json::Write(MessagePayload(...)), spelt without building the document around the message.
std::string MessagePayloadText(const Message& message, int64_t index, bool seed);
json::Value MessageListSummary(const std::vector<Message>& messages);
json::Value ListSummary(const ListDigest& list, size_t messages);
// "user/message", "assistant/message", "tool/result", "system/message" or "message/unknown".
std::string MessageRecordType(std::string_view role);

}  // namespace vusk::sessionfile

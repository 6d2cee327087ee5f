/*
 * Changes the message list under `mu_` and, when an audit log is attached, writes a record of the
 * change once that lock is free. The list sits behind a shared pointer and is copied before it
 * grows if someone else still holds it, so binding or joining a log can digest and seed from a
 * stable list without blocking others. Encodings up to `kAuditInlineLimit` go into the records as
 * text, longer ones only as a size and a SHA-256. `version_` ties a digest kept from loading to
 * the messages it covers, while `epoch_` lets a save see that the list was replaced rather than
 * extended.
 */
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/messagefeedback/feedback.h"
#include "internal/sessionfile/session.h"

namespace vusk::sessionfile {

ListDigester::ListDigester() {
  // The opening bracket is hashed and counted here because `text_` already starts with it; hash,
  // count and text must cover the same bytes.
  hash_.Update("[");
  out_.bytes = 1;
}

void ListDigester::Put(std::string_view piece) {
  hash_.Update(piece);
  out_.bytes += piece.size();
  if (out_.bytes > kAuditInlineLimit) {
    // Swapping with an empty string gives the memory back, which `clear()` need not do. The count
    // only grows, so once the limit is passed no later piece is stored again.
    std::string().swap(text_);
  } else {
    text_.append(piece);
  }
}

// Two encodings of `{}` give `[{},{}]`: the count goes 1, 3, 4, 6 and, with the bracket from
// `Finish`, 7.
void ListDigester::Add(std::string_view encoding) {
  if (!first_) Put(",");
  first_ = false;
  Put(encoding);
}

// Ends the digest, so it can be called once: `out_` is moved away. The closing bracket counts
// towards the limit too and can be the byte that drops the text. An empty list yields `[]`, 2
// bytes.
ListDigest ListDigester::Finish() {
  Put("]");
  out_.sha256 = hash_.Hex();
  if (out_.bytes <= kAuditInlineLimit) out_.text = std::move(text_);
  return std::move(out_);
}

namespace {

ListDigest DigestList(const std::vector<Message>& messages) {
  ListDigester digest;
  for (const Message& m : messages) digest.Add(provider::EncodeMessage(m));
  return digest.Finish();
}

}  // namespace

std::string MessageRecordType(std::string_view role) {
  if (role == "user") return "user/message";
  if (role == "assistant") return "assistant/message";
  if (role == "tool") return "tool/result";
  if (role == "system") return "system/message";
  return "message/unknown";
}

// Keys go in ascending byte order, as the log's readers expect of these payloads.
json::Value MessagePayload(const Message& message, int64_t index, bool seed) {
  std::string text = provider::EncodeMessage(message);
  json::Value v = json::Value::object();
  // The limit applies to the message's encoding alone, not to the keys around it; an encoding of
  // exactly the limit is still inline.
  if (text.size() <= kAuditInlineLimit) {
    v["index"] = index;
    v["message"] = json::Raw(text);
    v["seed"] = seed;
    return v;
  }
  v["elided"] = true;
  v["index"] = index;
  v["json_bytes"] = text.size();
  v["json_sha256"] = sessionaudit::Sha256Hex(text);
  v["role"] = message.Role;
  v["seed"] = seed;
  return v;
}

// The hand-written keys must stay in step with the inline branch of `MessagePayload`. The size is
// known only after encoding, so an oversized message is encoded a second time there to get the
// elided form.
std::string MessagePayloadText(const Message& message, int64_t index, bool seed) {
  std::string out = "{\"index\":";
  out += std::to_string(index);
  out += ",\"message\":";
  const size_t start = out.size();
  provider::AppendEncodedMessage(out, message);
  if (out.size() - start > kAuditInlineLimit) return json::Write(MessagePayload(message, index, seed)).value();
  out += seed ? ",\"seed\":true}" : ",\"seed\":false}";
  return out;
}

json::Value ListSummary(const ListDigest& list, size_t messages) {
  json::Value v = json::Value::object();
  // `elided` and `snapshot` exclude each other, and setting them first and last keeps the keys in
  // ascending order.
  if (!list.text) v["elided"] = true;
  v["json_bytes"] = list.bytes;
  v["json_sha256"] = list.sha256;
  v["messages"] = messages;
  if (list.text) v["snapshot"] = json::Raw(*list.text);
  return v;
}

json::Value MessageListSummary(const std::vector<Message>& messages) {
  return ListSummary(DigestList(messages), messages.size());
}

void Session::KeepReadDigest(ListDigest digest) {
  std::unique_lock lock(mu_);
  read_digest_ = std::move(digest);
  // Storing the version makes the digest lapse by itself: the next `Add` or `Replace` changes
  // `version_`, and `BindAudit` then ignores it.
  read_digest_version_ = version_;
}

Status Session::Add(Message message) {
  std::shared_ptr<sessionaudit::Log> log;
  int64_t index = 0;
  std::string payload;
  std::string type;
  {
    std::unique_lock lock(mu_);
    index = static_cast<int64_t>(messages_->size());
    log = audit_;
    if (log) {
      // The payload has to be built before the message is moved into the list, and under the lock,
      // so that `index` is the position it really gets.
      payload = MessagePayloadText(message, index, false);
      type = MessageRecordType(message.Role);
    }
    // A list that a reader still holds stays as that reader saw it.
    if (messages_.use_count() > 1) messages_ = std::make_shared<std::vector<Message>>(*messages_);
    messages_->push_back(std::move(message));
    version_ = NextVersion();
  }
  // The record goes out after the lock is released, so readers never wait for the disk.
  if (!log) return Ok();
  Status st = log->AppendEncoded(type, payload);
  // A full disk took back the record; the message goes with it, so the conversation and its
  // audit stay whole, and go on once there is room again.
  if (!st.ok() && !log->Error()) {
    std::unique_lock lock(mu_);
    if (static_cast<int64_t>(messages_->size()) == index + 1) {
      if (messages_.use_count() > 1) messages_ = std::make_shared<std::vector<Message>>(*messages_);
      messages_->pop_back();
      version_ = NextVersion();
    }
  }
  return st;
}

Status Session::Replace(std::vector<Message> messages) {
  std::shared_ptr<sessionaudit::Log> log;
  json::Value summary;
  {
    std::unique_lock lock(mu_);
    log = audit_;
    // The summary is taken before the move below empties `messages`.
    if (log) summary = MessageListSummary(messages);
    messages_ = std::make_shared<std::vector<Message>>(std::move(messages));
    // A new epoch makes `AppendSaved` refuse, so the next save writes the whole file even if the
    // new list is longer than the saved one.
    ++epoch_;
    version_ = NextVersion();
  }
  if (!log) return Ok();
  return log->Append("session/rewrite", summary);
}

uint64_t Session::NextVersion() {
  // One counter serves the whole process, so two sessions never share a number; the first one
  // handed out is 1.
  static std::atomic<uint64_t> last{0};
  return ++last;
}

uint64_t Session::Version() const {
  std::shared_lock lock(mu_);
  return version_;
}

std::vector<Message> Session::Snapshot() const {
  std::shared_lock lock(mu_);
  return *messages_;
}

std::shared_ptr<const std::vector<Message>> Session::View() const {
  std::shared_lock lock(mu_);
  return messages_;
}

size_t Session::Size() const {
  std::shared_lock lock(mu_);
  return messages_->size();
}

std::string Session::SystemText() const {
  std::shared_lock lock(mu_);
  std::string out;
  for (const auto& m : *messages_) {
    if (m.Role != provider::kRoleSystem) continue;
    // The separator depends on the text so far, not on the message count: contents "", "a", "",
    // "b" give "a", two line feeds, then "b".
    if (!out.empty()) out.push_back('\n');
    out.append(m.Content);
  }
  return out;
}

bool Session::HasContent() const {
  std::shared_lock lock(mu_);
  for (const auto& m : *messages_) {
    if (m.Role != provider::kRoleSystem) return true;
  }
  return false;
}

// Hands out a counted reference, so the log outlives the lock and a detach by another thread while
// the caller is using it.
std::shared_ptr<sessionaudit::Log> Session::AttachedLog() const {
  std::shared_lock lock(mu_);
  return audit_;
}

bool Session::HasAudit() const { return AttachedLog() != nullptr; }

std::optional<vusk::Error> Session::AuditError() const {
  auto log = AttachedLog();
  // No log counts as no failure, so a session without an audit can still be saved.
  if (!log) return std::nullopt;
  return log->Error();
}

// Attaching the log and taking the list happen under one lock: a message is either in `list`, and
// covered by the summary, or added later and recorded by `Add`. If a later append fails, its error
// is returned but the log stays attached.
Status Session::BindAudit(std::shared_ptr<sessionaudit::Log> log, const std::string& path) {
  if (!log) {
    std::unique_lock lock(mu_);
    audit_.reset();
    return Ok();
  }
  bool created = VUSK_TRY(log->Bind(path));
  std::shared_ptr<const std::vector<Message>> list;
  std::optional<ListDigest> read;
  {
    std::unique_lock lock(mu_);
    if (path.empty()) {
      audit_.reset();
      return Ok();
    }
    audit_ = log;
    list = messages_;
    if (read_digest_ && read_digest_version_ == version_) read = read_digest_;
  }
  // Despite its name this is a reference; `list` keeps the vector alive, and that extra holder
  // makes a concurrent `Add` copy before it appends.
  const std::vector<Message>& copy = *list;
  json::Value summary = read ? ListSummary(*read, copy.size()) : MessageListSummary(copy);
  if (!created) return log->Append("session/resumed", summary);
  VUSK_TRY(log->Append("session/seed", summary));
  // The message records go out about a MiB at a time: one write and one check for each batch
  // instead of for each of thousands of messages.
  constexpr size_t kSeedBatchBytes = size_t{1} << 20;
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<sessionaudit::Log::Encoded> batch;
  size_t bytes = 0;
  for (size_t i = 0; i < copy.size(); ++i) {
    texts.emplace_back(MessageRecordType(copy[i].Role), MessagePayloadText(copy[i], static_cast<int64_t>(i), true));
    bytes += texts.back().second.size();
    // A batch goes out at 1 MiB or at the last message. Payloads of 600, 600 and 10 KiB make two
    // batches: the first two together (1200 KiB), then the third alone. An empty list sends none.
    if (bytes < kSeedBatchBytes && i + 1 < copy.size()) continue;
    batch.clear();
    for (const auto& [type, data] : texts) batch.push_back({type, data});
    VUSK_TRY(log->AppendEncodedAll(batch));
    texts.clear();
    bytes = 0;
  }
  return Ok();
}

Status Session::AttachAudit(std::shared_ptr<sessionaudit::Log> log, std::string_view type,
                            const std::optional<json::Value>& context) {
  if (!log) return Ok();
  std::shared_ptr<const std::vector<Message>> list;
  {
    std::unique_lock lock(mu_);
    // Joining the log already attached adds no second record; a different one takes the place of
    // the current log.
    if (audit_ == log) return Ok();
    audit_ = log;
    list = messages_;
  }
  json::Value payload = json::Value::object();
  if (context) payload["context"] = *context;
  payload["transcript"] = MessageListSummary(*list);
  return log->Append(type.empty() ? "session/participant-attached" : type, payload);
}

Status Session::AppendAudit(std::string_view type, const json::Value& data) {
  auto log = AttachedLog();
  if (!log) return Ok();
  return log->Append(type, data);
}

Status Session::FlushAudit() {
  auto log = AttachedLog();
  return log ? log->Flush() : Ok();
}

// Ties a record to one exact message, checked by position, role and digest; the given digest may
// be in upper case. Unlike `AppendAudit`, a session without a log is an error here. Other readers
// proceed during the append, but writers wait for it.
Status Session::AppendAuditForAssistant(int64_t index, std::string_view message_sha256, std::string_view type,
                                        const json::Value& data) {
  // The read lock stays held across the check and the append, so no Add or Replace can slip in.
  std::shared_lock lock(mu_);
  // The sign is tested before the cast, which would turn a negative index into a huge one.
  if (index < 0 || static_cast<size_t>(index) >= messages_->size() ||
      (*messages_)[static_cast<size_t>(index)].Role != provider::kRoleAssistant) {
    return Error::New("assistant message no longer exists");
  }
  if (messagefeedback::MessageSHA256((*messages_)[static_cast<size_t>(index)]) != ToLowerASCII(message_sha256)) {
    return Error::New("assistant message changed");
  }
  if (!audit_) return sessionaudit::NotExistError();
  return audit_->Append(type, data);
}

}  // namespace vusk::sessionfile

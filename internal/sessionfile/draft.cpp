#include "internal/sessionfile/draft.h"

#include <cerrno>
#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/json_quote.h"
#include "internal/base/sha256.h"
#include "internal/fileutil/oserror.h"
#include "internal/sessionfile/session.h"
#include "internal/store/private_files.h"
#include "internal/store/sidecar.h"

namespace vusk::sessionfile {
namespace {

std::string LastLineDigest(const std::vector<provider::Message>& messages) {
  return messages.empty() ? std::string() : Sha256Hex(SessionLine(messages.back()));
}

}  // namespace

Draft DraftAfter(const std::vector<provider::Message>& messages) {
  return Draft{.messages = static_cast<int64_t>(messages.size()), .last_sha256 = LastLineDigest(messages)};
}

bool DraftFollows(const Draft& draft, const std::vector<provider::Message>& messages) {
  return draft.messages == static_cast<int64_t>(messages.size()) && draft.last_sha256 == LastLineDigest(messages);
}

Status WriteDraft(const std::string& session_path, const Draft& draft) {
  const std::string path = store::SessionDraft(session_path);
  if (path.empty()) return Error::New("write draft: no session path");
  // Written as json::Write writes the three fields, without first copying the whole answer into a
  // parsed value: the draft is rewritten every half second of a stream and grows with it.
  std::string bytes;
  bytes.reserve(draft.text.size() + draft.last_sha256.size() + 64);
  bytes += "{\"messages\":";
  bytes += std::to_string(draft.messages);
  bytes += ",\"lastSha256\":";
  json::AppendQuoted(bytes, draft.last_sha256);
  bytes += ",\"text\":";
  json::AppendQuoted(bytes, draft.text);
  bytes += '}';
  // The draft is what a killed or crashed program leaves of the answer the lawyer saw: write()
  // already hands it to the kernel, which keeps it through a kill. Only a power cut would need a
  // flush, and a power cut stops the screen too, so the draft is not flushed: a wait on the disk
  // every half second of a streamed answer would buy nothing the lawyer was promised. The rename
  // still replaces it whole, so a kill never leaves half a draft.
  return store::ReplacePrivateFileOften(path, bytes, ".draft.");
}

Result<std::optional<Draft>> ReadDraft(const std::string& session_path) {
  const std::string path = store::SessionDraft(session_path);
  if (path.empty()) return std::optional<Draft>();
  auto text = store::ReadPrivateFile(path, kMaxDraftBytes);
  if (!text.ok()) {
    if (fileutil::ErrnoOf(text.error()) == ENOENT) return std::optional<Draft>();
    return Error::Wrap("read draft " + path, std::move(text).error());
  }
  auto v = json::ParseStrict(*text, kMaxDraftBytes);
  if (!v.ok()) return Error::Wrap("decode draft " + path, std::move(v).error());
  VUSK_TRY(json::CheckKnownKeys(*v, {"messages", "lastSha256", "text"}, "draft"));
  const json::Value& o = *v;
  if (!o.contains("messages") || !o["messages"].is_number_integer() || !o.contains("lastSha256") ||
      !o["lastSha256"].is_string() || !o.contains("text") || !o["text"].is_string()) {
    return Error::New("decode draft " + path + ": a field is missing or of the wrong type");
  }
  return std::optional<Draft>(Draft{.messages = o["messages"].get<int64_t>(),
                                    .last_sha256 = o["lastSha256"].get<std::string>(),
                                    .text = o["text"].get<std::string>()});
}

Status RemoveDraft(const std::string& session_path) {
  const std::string path = store::SessionDraft(session_path);
  if (path.empty()) return Ok();
  // The spare holds an earlier state of the answer: it goes too.
  (void)store::RemoveSpareOf(path, ".draft.");
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Error::New("remove " + path + ": " + ec.message());
  return Ok();
}

}  // namespace vusk::sessionfile

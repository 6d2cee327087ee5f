/*
 * Keeps a session's metadata record on disk beside its conversation file, and makes the
 * identifiers and titles that go into it. Both directions start from the conversation path:
 * MetaPath turns it into the record's path, SaveMeta fills the gaps and writes JSON there, and
 * LoadMeta reads it back through DecodeMeta. MetadataForLoadedSession sits on top, merging the
 * stored record with what the caller knows and what the history yields. The functions share no
 * state and take no lock, so callers that load, change and save one record must keep their own
 * order.
 */
#include "internal/acp/session_meta.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "internal/acp/conn.h"
#include "internal/acp/wire.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::acp {
namespace {

// A metadata file is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxMetaBytes = 1 << 20;

// A dot counts only after the last slash: "/d.x/abc" has its dot at 2 and its slash at 4, so the
// result is the full length, 8, and a cut there keeps the whole path.
size_t ExtensionStart(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return path.size();
  return dot;
}

Timestamp NowUTC() { return Timestamp::FromSystem(std::chrono::system_clock::now()); }

// An empty text leaves `out` as it was, which in DecodeMeta's new record is the unset time. Text
// that does not parse fails the whole record.
Status DecodeTime(const json::Value& v, const char* key, Timestamp& out) {
  std::string text;
  VUSK_TRY(ReadStringMember(v, key, text));
  if (text.empty()) return Ok();
  out = VUSK_TRY(ParseTimestamp(text));
  return Ok();
}

Result<SessionMeta> DecodeMeta(std::string_view text) {
  json::Value v = VUSK_TRY(json::Parse(text, {.max_bytes = kMaxMetaBytes, .allow_duplicate_keys = true}));
  if (!v.is_object()) return Error::New("json: cannot unmarshal value into session metadata");
  SessionMeta m;
  VUSK_TRY(ReadStringMember(v, "sessionId", m.SessionID));
  VUSK_TRY(ReadStringMember(v, "cwd", m.Cwd));
  VUSK_TRY(ReadStringMember(v, "model", m.Model));
  // Null counts as absent, but an empty string becomes a set override, so the two stay distinct
  // when the record is saved again.
  if (v.contains("effortOverride") && !v["effortOverride"].is_null()) {
    std::string effort;
    VUSK_TRY(ReadStringMember(v, "effortOverride", effort));
    m.EffortOverride = effort;
  }
  VUSK_TRY(ReadStringMember(v, "title", m.Title));
  VUSK_TRY(DecodeTime(v, "createdAt", m.CreatedAt));
  VUSK_TRY(DecodeTime(v, "updatedAt", m.UpdatedAt));
  return m;
}

// Any stat failure gives none, which lets the caller fall back to the clock.
std::optional<Timestamp> ModTime(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return Timestamp{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), 0};
}

// Spelled-out ASCII ranges do not depend on the locale and reject each byte of a multi-byte
// character. With no '/' in the set, an accepted id stays one path element.
bool IDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

// Only the last extension goes: "/d/a.b.jsonl" is cut at 6 and becomes "/d/a.b.acp.json". Paths
// that differ only in their extension therefore share one record.
std::string MetaPath(std::string_view conversation_path) {
  if (conversation_path.empty()) return "";
  return std::string(conversation_path.substr(0, ExtensionStart(conversation_path))) + ".acp.json";
}

std::string SessionIDFromTranscript(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(base.substr(0, ExtensionStart(base)));
}

Status SaveMeta(std::string_view conversation_path, SessionMeta meta) {
  const std::string path = MetaPath(conversation_path);
  if (path.empty()) return Ok();
  if (meta.SessionID.empty()) meta.SessionID = SessionIDFromTranscript(conversation_path);
  if (meta.CreatedAt.IsZero()) meta.CreatedAt = NowUTC();
  // Must follow the creation time's default, since it copies that value.
  if (meta.UpdatedAt.IsZero()) meta.UpdatedAt = meta.CreatedAt;
  json::Value v = {{"sessionId", meta.SessionID}, {"cwd", meta.Cwd}};
  if (!meta.Model.empty()) v["model"] = meta.Model;
  // Tests for presence, not for emptiness, so an override of "" is still written.
  if (meta.EffortOverride) v["effortOverride"] = *meta.EffortOverride;
  if (!meta.Title.empty()) v["title"] = meta.Title;
  v["createdAt"] = FormatTimestamp(meta.CreatedAt);
  v["updatedAt"] = FormatTimestamp(meta.UpdatedAt);
  std::string text = VUSK_TRY(json::Write(v, {.indent = "  ", .trailing_newline = true}));
  // The rename replaces a link at the path itself; it never writes through one.
  return fileutil::AtomicWriteFile(path, text, 0600).Wrap("save ACP session metadata");
}

Result<std::optional<SessionMeta>> LoadMeta(std::string_view conversation_path) {
  const std::string path = MetaPath(conversation_path);
  if (path.empty()) return std::optional<SessionMeta>();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<SessionMeta>();
    return fileutil::OsError("lstat", path, errno);
  }
  // Refused here to give links an error of their own; the read below refuses to follow one too, in
  // case the path changes after this check.
  if (S_ISLNK(st.st_mode)) {
    return Error::New("read ACP session metadata " + path + ": a link, not followed", fileutil::kLinkRefused);
  }
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = kMaxMetaBytes, .follow_links = false});
  if (!text.ok()) {
    // The file can vanish between the lstat and the read; that is treated like one that was never
    // there.
    if (fileutil::ErrnoOf(text.error()) == ENOENT) return std::optional<SessionMeta>();
    return std::move(text).error();
  }
  auto meta = DecodeMeta(*text);
  if (!meta.ok()) {
    return Error::Wrap("decode ACP session metadata " + path, std::move(meta).error());
  }
  return std::optional<SessionMeta>(std::move(*meta));
}

SessionMeta MetadataForLoadedSession(std::string_view conversation_path, std::string_view id,
                                     std::string_view cwd, const std::vector<provider::Message>& history) {
  SessionMeta m;
  auto stored = LoadMeta(conversation_path);
  // A record that cannot be read or decoded is handled like a missing one, so it does not stop the
  // session from opening.
  if (stored.ok() && stored->has_value()) {
    m = std::move(**stored);
  } else {
    m.SessionID = std::string(id);
    m.Cwd = std::string(cwd);
    m.Title = TitleFromHistory(history);
    m.CreatedAt = ModTime(conversation_path).value_or(NowUTC());
    m.UpdatedAt = m.CreatedAt;
  }
  // From here on both branches are treated alike. A stored identifier is kept even when it differs
  // from `id`.
  if (m.SessionID.empty()) m.SessionID = std::string(id);
  if (!cwd.empty()) m.Cwd = std::string(cwd);
  if (m.Title.empty()) m.Title = TitleFromHistory(history);
  if (m.CreatedAt.IsZero()) m.CreatedAt = NowUTC();
  if (m.UpdatedAt.IsZero()) m.UpdatedAt = m.CreatedAt;
  return m;
}

Result<std::string> NewSessionID() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // runs until all 16 are filled.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileutil::OsError("getrandom", "session id", errno);
    }
    got += static_cast<size_t>(n);
  }
  // The version and variant bits overwrite random ones: 0xff becomes 0x4f in byte 6 and 0xbf in
  // byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

Status ValidateSessionID(std::string_view method, std::string_view id) {
  const std::string_view trimmed = TrimSpace(id);
  if (trimmed.empty()) return NewRPCError(kErrInvalidParams, std::string(method) + ": missing sessionId");
  // "." and ".." pass the character check, so they have to be refused by name.
  bool ok = trimmed.size() == id.size() && id != "." && id != "..";
  for (char c : id) ok = ok && IDChar(c);
  if (!ok) return NewRPCError(kErrInvalidParams, std::string(method) + ": invalid sessionId");
  return Ok();
}

std::string PreviewTitle(std::string_view text) {
  const std::string clean = ToValidUtf8(text);
  std::vector<std::string> words;
  for (std::string_view w : SplitFields(clean)) words.emplace_back(w);
  const std::string joined = Join(words, " ");
  size_t runes = 0, cut = 0;
  for (size_t pos = 0; pos < joined.size(); ++runes) {
    // Marks the byte offset after 77 whole characters, so the cut never splits one; with "..." the
    // result is 80 characters long.
    if (runes == 77) cut = pos;
    pos += static_cast<size_t>(DecodeRune(joined, pos).second);
  }
  if (runes <= 80) return joined;
  return joined.substr(0, cut) + "...";
}

std::string TitleFromHistory(const std::vector<provider::Message>& history) {
  for (const provider::Message& m : history) {
    // A user message whose preview is empty does not end the search; the next one is tried.
    if (m.Role != provider::kRoleUser) continue;
    if (std::string title = PreviewTitle(m.Content); !title.empty()) return title;
  }
  return "";
}

}  // namespace vusk::acp

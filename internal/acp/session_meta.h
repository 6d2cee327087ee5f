// What the protocol server keeps about a session beside its conversation file: the metadata
// file `<id>.acp.json` (working directory, model, effort override, title, times), so sessions
// can be listed without loading their conversations; session identifiers; and titles.
//
// The metadata file is replaced whole (a flushed private temporary file renamed over it, mode
// 0600), so a reader never sees a torn file, and it is never read or written through a link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/provider/message.h"

namespace vusk::acp {

struct SessionMeta {
  std::string SessionID;
  std::string Cwd;
  std::string Model;
  std::optional<std::string> EffortOverride;  // "" means "auto"; none: no override
  std::string Title;
  // Any year the file names (0001 to 9999), written back as read; the zero time: unset.
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};

// "<dir>/<id>.jsonl" -> "<dir>/<id>.acp.json"; "" for an empty path.
std::string MetaPath(std::string_view conversation_path);

// Writes the metadata beside the conversation; an empty path writes nothing. A missing
// identifier comes from the path, an unset creation time is now, an unset update time the
// creation time.
Status SaveMeta(std::string_view conversation_path, SessionMeta meta);
// The stored metadata; none when there is no file (or no path).
Result<std::optional<SessionMeta>> LoadMeta(std::string_view conversation_path);

// The metadata of a session being opened: the stored record with its gaps filled, or a fresh
// one from the history and the conversation file's time. A non-empty `cwd` always wins.
SessionMeta MetadataForLoadedSession(std::string_view conversation_path, std::string_view id,
                                     std::string_view cwd, const std::vector<provider::Message>& history);

// A fresh version-4 UUID in lower-case hexadecimal, from the system's random source.
Result<std::string> NewSessionID();
// Refuses (invalid params) an identifier that is blank, has blanks around it, is "." or "..",
// or holds anything but ASCII letters, digits, ".", "_" and "-".
Status ValidateSessionID(std::string_view method, std::string_view id);
// The last element of the path without its extension.
std::string SessionIDFromTranscript(std::string_view path);

// White space runs made single spaces; past 80 characters, the first 77 and "...".
std::string PreviewTitle(std::string_view text);
// The preview of the first user message that has one; "" when none has.
std::string TitleFromHistory(const std::vector<provider::Message>& history);

}  // namespace vusk::acp

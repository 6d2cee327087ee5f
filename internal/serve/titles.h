// Session titles of the HTTP mode's session list: a short title that the session's model wrote
// from the first user message, cached beside the sessions in ".session-titles.json" and keyed by
// the session file's modification time (a changed file gets a new title), or else the start of
// that message.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/config/filelock.h"
#include "internal/provider/provider.h"

namespace vusk::serve {

inline constexpr std::string_view kTitleCacheName = ".session-titles.json";
inline constexpr std::string_view kTitlePrompt =
    "Generate a very short title (3-5 words max) for this conversation based on the user's first "
    "message. Reply with ONLY the title, no quotes, no punctuation at the end.";

// The titles known for one session folder. The file is read once per process (a missing,
// unreadable or malformed one leaves the cache empty) and, under the file's lock and as it is on
// disk then, written whole, 0600, on every new title and when a session with a title is deleted.
class TitleCache {
 public:
  explicit TitleCache(std::string dir) : dir_(std::move(dir)) {}
  std::optional<std::string> Get(const std::string& name, int64_t mod);
  // Kept only while the file is still the one the title was made from: a session deleted (or
  // changed) while its title was being made gets none.
  void Put(const std::string& name, const std::string& title, int64_t mod);
  // A deleted session's title goes with it: it was made from the conversation. `path` is the
  // session file; a file of another folder leaves the cache as it is.
  void Forget(const std::string& path);

 private:
  struct Entry {
    std::string title;
    int64_t mod = 0;
  };
  void LoadLocked();
  void ReadFileLocked();
  std::optional<config::FileLock> LockFileLocked();
  void WriteLocked();

  std::mutex mu_;
  std::string dir_;
  bool loaded_ = false;
  std::map<std::string, Entry> entries_;
};

// Modification time in nanoseconds since the epoch, 0 when it cannot be read; links are not
// followed.
int64_t SessionFileModNano(const std::string& path);

// (first user preview text, number of user messages) of a session file; a file that cannot be
// read gives ("", 0). Decoding stops at the first line that is not a message object.
std::pair<std::string, int64_t> PreviewSessionFile(const std::string& path);

// The text itself when it has at most 50 code points, else its first 47 and "...".
std::string PreviewTitle(const std::string& text);

// One short request to `title_model`; empty when there is none, the text is blank or the stream
// fails. Surrounding quotes are removed.
std::string GenerateTitle(const Context& ctx, provider::Provider* title_model, const std::string& first);

}  // namespace vusk::serve

// The lawyer's earlier prompts, page by page and newest first: the active tab's session first,
// then the other sessions of its folder, newest session first, each shown with its typed text.
// A tape keeps the session list and every file read so far; its nonce and the opaque cursors
// let the page go on paging on the same tape and notice when it was rebuilt.
//
//   PromptHistory history;
//   auto page = history.Scan(request, dir, current, resolver_for, accessible);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/sessions/session_display_secure.h"
#include "internal/base/json.h"

namespace vusk::desktop {

struct PromptHistoryEntry {
  std::string text;
  int64_t at = 0;
  std::string sessionPath;
  int64_t turn = 0;
};

// Milliseconds of a raw JSON time value: seconds, milliseconds, microseconds or nanoseconds
// (told apart by size), as a number or a text, or an RFC 3339 text.
std::optional<int64_t> parseJSONTimestampMillis(const json::Value& value);
std::string encodePromptHistoryCursor(const std::string& nonce, int64_t session, int64_t offset);
struct PromptHistoryCursor {
  std::string nonce;
  int64_t session = 0, offset = 0;
};
std::optional<PromptHistoryCursor> decodePromptHistoryCursor(std::string_view text);

class PromptHistory {
 public:
  // The display resolver of one session file; an error leaves the sent texts shown.
  using ResolverFor = std::function<Result<SessionDisplayResolver>(const std::string& path)>;
  // Whether the signed-in account may see the session file.
  using Accessible = std::function<bool(const std::string& path)>;

  // One page as the page's PromptHistoryResult record.
  Result<json::Value> Scan(std::string_view request, const std::string& dir,
                           const std::string& current_path, const ResolverFor& resolver_for,
                           const Accessible& accessible);
  void invalidate();

 private:
  struct Tape {
    std::string nonce, dir, currentPath;
    std::vector<std::string> sessions;
    std::map<std::string, std::vector<PromptHistoryEntry>> loaded;
  };
  Result<std::vector<PromptHistoryEntry>> entriesForSession(size_t index,
                                                            const ResolverFor& resolver_for,
                                                            const Accessible& accessible);

  std::mutex mu_;
  std::unique_ptr<Tape> tape_;
};

}  // namespace vusk::desktop

// The per-session search index of the history searcher: each message cut into documents by kind
// (as the search ranks them), with every document's length and its terms' counts kept as
// postings, so that a search tokenises only sessions that changed since the last one. An entry
// is valid for the session file's size and modification time; texts are not kept, the few
// documents shown are read again for their snippets.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/provider/provider.h"

namespace vusk::history::internal {

enum class DocKind : uint8_t { kUserText, kAssistantText, kToolInput, kToolError, kToolOutput };

// The name a search request uses for a kind ("user_text", …).
const char* KindName(DocKind kind);

struct IndexedDoc {
  int64_t message_index = 0;
  int64_t call_index = -1;  // which tool call of the message, for tool_input
  DocKind kind = DocKind::kUserText;
  std::string role;
  std::string tool_name;
  int64_t length = 0;  // the number of terms
};

struct SessionIndex {
  int64_t size = 0;
  int64_t mod = 0;
  std::vector<IndexedDoc> docs;
  // term → (document, count) in document order
  std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> postings;
};

// The documents of a session's messages, in message order and, within a message, in the order
// tool_error, tool_output (tool results) or assistant_text, tool_input (assistant messages).
SessionIndex BuildIndex(const std::vector<provider::Message>& messages);

// The trimmed text of a document, as it was tokenised.
std::string DocText(const std::vector<provider::Message>& messages, const IndexedDoc& doc);

// The index of each session file, built again when its size or time changed. Bounded: past
// kMaxEntries sessions the least recently used ones are dropped.
class IndexCache {
 public:
  static constexpr size_t kMaxEntries = 4096;
  // The index of `path` (its size and time as listed); an error when the session cannot be read.
  Result<std::shared_ptr<const SessionIndex>> Get(const std::string& path, int64_t size, int64_t mod);

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::shared_ptr<const SessionIndex>, uint64_t>> entries_;
  uint64_t clock_ = 0;
};

}  // namespace vusk::history::internal

// Search of the saved conversations on this machine and reading around a hit, for the `history`
// tool. Each message is cut into small documents by kind and ranked with BM25 over exactly the
// documents of that search; a session's documents and term counts are kept in memory between
// searches (session_index.h) and made again when its file's size or time changed, nothing is
// written. The assembly creates one Searcher per controller.
//
// Invariant: only visible sessions are read (a session pending cleanup never shows up), and
// `Around` reads only files inside the configured roots.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tool/tool.h"

namespace vusk::history {

namespace internal {
class IndexCache;
}

struct Options {
  std::string SessionDir;
  std::string GlobalSessionDir;
  std::string ArchiveDir;
};

// "user_text", "assistant_text", "tool_input", "tool_error" or "tool_output".
using Kind = std::string;

struct SearchRequest {
  std::string Query;
  std::string Scope;  // "project" (default) or "global"
  std::vector<Kind> Kinds;
  std::string ToolName;
  int64_t Limit = 0;
};

struct AroundRequest {
  std::string SessionPath;
  int64_t MessageIndex = 0;
  int64_t Before = 0;
  int64_t After = 0;
};

struct Hit {
  double Score = 0;
  std::string SessionPath;
  std::string SessionID;
  std::string Source;  // "project", "global" or "archive"
  int64_t MessageIndex = 0;
  std::string Role;
  std::string Kind;  // one of the Kind names
  std::string ToolName;
  std::string Snippet;
};

struct MessageContext {
  int64_t Index = 0;
  std::string Text;
};

class Searcher {
 public:
  explicit Searcher(Options options);
  Result<std::vector<Hit>> Search(const Context& ctx, const SearchRequest& req) const;
  Result<std::vector<MessageContext>> Around(const Context& ctx, const AroundRequest& req) const;

 private:
  struct Source {
    std::string path;
    std::string label;
    int64_t mod = 0;
    int64_t size = 0;
  };
  std::vector<Source> sources(const std::string& scope) const;

  std::string sessionDir_;
  std::string globalSessionDir_;
  std::string archiveDir_;
  std::shared_ptr<internal::IndexCache> cache_;  // shared by searches, safe across threads
};

std::shared_ptr<const Searcher> NewSearcher(Options options);
// The `history` tool over `searcher`.
tool::ToolPtr NewTool(std::shared_ptr<const Searcher> searcher);

// The JSON form of a hit (keys in field order, tool_name left out when empty).
Result<std::string> HitJSON(const Hit& hit);

namespace detail {
// A user message's text without the injected compose blocks and plan-mode note.
std::string StripComposePrefixes(std::string_view text);
}  // namespace detail

}  // namespace vusk::history

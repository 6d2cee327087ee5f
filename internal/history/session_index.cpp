/*
 * Cuts a session's messages into searchable documents and caches the result per file. BuildIndex
 * describes a document, DocText derives its text from the message, and Add tokenises that text
 * into postings. The search calls DocText again on freshly loaded messages for its snippets, so
 * indexing and display share one definition of a document's text. The cache is guarded by a mutex
 * and hands out shared pointers to indexes that are no longer modified.
 */
#include "internal/history/session_index.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/history/history.h"
#include "internal/retrieval/retrieval.h"
#include "internal/sessionfile/session.h"

namespace vusk::history::internal {
namespace {

// The first two markers count only at the start, the third anywhere: "Error: no file" is an error,
// "1 error: x" is not.
bool IsToolError(std::string_view content) {
  const std::string lower = ToLower(TrimSpace(content));
  return lower.rfind("error:", 0) == 0 || lower.rfind("blocked:", 0) == 0 ||
         lower.find("permission denied") != std::string::npos;
}

// A text without terms gets no entry, and the id is the position in `docs`, which postings rely
// on. "go go build" has length 3 and postings go 2, build 1.
void Add(SessionIndex& index, IndexedDoc doc, std::string_view text) {
  const std::string t(TrimSpace(text));
  if (t.empty()) return;
  const std::vector<std::string> terms = retrieval::Tokens(t);
  if (terms.empty()) return;
  doc.length = static_cast<int64_t>(terms.size());
  const auto id = static_cast<uint32_t>(index.docs.size());
  index.docs.push_back(std::move(doc));
  for (const auto& [term, count] : retrieval::Counts(terms)) {
    index.postings[term].emplace_back(id, static_cast<uint32_t>(count));
  }
}

}  // namespace

const char* KindName(DocKind kind) {
  switch (kind) {
    case DocKind::kUserText: return "user_text";
    case DocKind::kAssistantText: return "assistant_text";
    case DocKind::kToolInput: return "tool_input";
    case DocKind::kToolError: return "tool_error";
    case DocKind::kToolOutput: return "tool_output";
  }
  return "";
}

std::string DocText(const std::vector<provider::Message>& messages, const IndexedDoc& doc) {
  // The bounds matter because the search passes messages loaded later than the index, when the
  // session may have become shorter.
  if (doc.message_index < 0 || static_cast<size_t>(doc.message_index) >= messages.size()) return {};
  const provider::Message& m = messages[static_cast<size_t>(doc.message_index)];
  std::string text;
  switch (doc.kind) {
    case DocKind::kToolError:
    // The tool's name is part of the text, so a query for the name finds its results too.
    case DocKind::kToolOutput: text = m.Name + " " + m.Content; break;
    case DocKind::kUserText: text = detail::StripComposePrefixes(m.Content); break;
    case DocKind::kAssistantText: text = m.Content; break;
    case DocKind::kToolInput:
      if (doc.call_index >= 0 && static_cast<size_t>(doc.call_index) < m.ToolCalls.size()) {
        const provider::ToolCall& call = m.ToolCalls[static_cast<size_t>(doc.call_index)];
        text = call.Name + " " + call.Arguments;
      }
      break;
  }
  return std::string(TrimSpace(text));
}

SessionIndex BuildIndex(const std::vector<provider::Message>& messages) {
  SessionIndex index;
  for (size_t i = 0; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    const auto idx = static_cast<int64_t>(i);
    IndexedDoc doc{.message_index = idx, .role = m.Role};
    if (m.Role == provider::kRoleTool) {
      doc.tool_name = m.Name;
      if (IsToolError(m.Content)) {
        doc.kind = DocKind::kToolError;
        Add(index, doc, DocText(messages, doc));
      }
      // An error result is added a second time on purpose of the kinds: a search for tool_output
      // covers failed results as well.
      doc.kind = DocKind::kToolOutput;
      Add(index, doc, DocText(messages, doc));
    } else if (m.Role == provider::kRoleUser) {
      if (TrimSpace(m.Content).empty()) continue;
      doc.kind = DocKind::kUserText;
      Add(index, doc, DocText(messages, doc));
    } else if (m.Role == provider::kRoleAssistant) {
      if (!TrimSpace(m.Content).empty()) {
        doc.kind = DocKind::kAssistantText;
        Add(index, doc, DocText(messages, doc));
      }
      for (size_t c = 0; c < m.ToolCalls.size(); ++c) {
        IndexedDoc call = doc;
        call.kind = DocKind::kToolInput;
        call.call_index = static_cast<int64_t>(c);
        call.tool_name = m.ToolCalls[c].Name;
        Add(index, call, DocText(messages, call));
      }
    }
  }
  return index;
}

// `size` and `mod` come from the caller's listing. If the file grows before it is loaded, the
// entry carries the old size, and the next listing makes it build again.
Result<std::shared_ptr<const SessionIndex>> IndexCache::Get(const std::string& path, int64_t size, int64_t mod) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.first->size == size && it->second.first->mod == mod) {
      it->second.second = ++clock_;
      return it->second.first;
    }
  }
  // Loading runs without the lock, so a slow file does not hold up other searches. Two threads may
  // build the same index; the later one replaces the entry.
  auto session = VUSK_TRY(sessionfile::LoadSession(path));
  auto built = std::make_shared<SessionIndex>(BuildIndex(session->Snapshot()));
  built->size = size;
  built->mod = mod;
  std::lock_guard lock(mu_);
  entries_[path] = {built, ++clock_};
  // The entry just added has the highest clock value, so an older one is dropped. Callers still
  // holding a dropped index keep it alive.
  while (entries_.size() > kMaxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.second < b.second.second;
    });
    entries_.erase(oldest);
  }
  return std::shared_ptr<const SessionIndex>(built);
}

}  // namespace vusk::history::internal

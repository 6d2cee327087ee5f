// The full-text index of the user's knowledge-base folder as the knowledge-base search tool sees
// it. The knowledge subsystem implements `KnowledgeIndex` (synchronising the folder's documents
// and answering from its cache or a full-text query) and installs it once at start-up with
// `SetKnowledgeIndex`; tests install their own. The response records keep the field order of the
// JSON the tool hands to the model.
//
// Invariant: an implementation canonicalises the folder, serialises searches of one folder and
// refuses an empty query, one longer than 500 characters ("知识库检索词不能超过 %d 个字符") or one
// with more than 32 terms ("知识库检索词组不能超过 32 个"); a limit below 1 means 8, above 50 means 50.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::builtin {

inline constexpr int64_t kKnowledgeDefaultLimit = 8;
inline constexpr int64_t kKnowledgeMaxLimit = 50;

struct KnowledgeSearchResult {
  std::string Title;
  std::string RelativePath;
  std::string HeadingPath;
  std::string ArticleNumber;  // left out of the JSON when empty
  std::string Snippet;
  double Score = 0;
  std::string Citation;
  std::string ProvenanceID;
  std::string DocumentHash;
  std::string ChunkHash;
  int64_t CharStart = 0;
  int64_t CharEnd = 0;
};

struct KnowledgeDiagnostics {
  int64_t DocumentCount = 0;
  int64_t ChunkCount = 0;
  int64_t ChangedCount = 0;
  int64_t DeletedCount = 0;
  int64_t SkippedCount = 0;
  int64_t FailedCount = 0;
  std::vector<std::string> Warnings;  // left out of the JSON when empty
};

struct KnowledgeSearchResponse {
  std::string Query;
  std::vector<KnowledgeSearchResult> Results;
  int64_t Revision = 0;
  std::string Backend;
  bool CacheHit = false;
  std::string IndexedAt;  // RFC 3339
  KnowledgeDiagnostics Diagnostics;
};

class KnowledgeIndex {
 public:
  virtual ~KnowledgeIndex() = default;
  // Brings the index of `folder` up to date (fully when `force_sync`) and answers `query`.
  virtual Result<KnowledgeSearchResponse> Search(const Context& ctx, const std::string& folder,
                                                 const std::string& query, int64_t limit,
                                                 bool force_sync) = 0;
};

// Installs the process-wide index (null removes it); returns the previous one.
std::shared_ptr<KnowledgeIndex> SetKnowledgeIndex(std::shared_ptr<KnowledgeIndex> index);
// The installed index, or null.
std::shared_ptr<KnowledgeIndex> CurrentKnowledgeIndex();

// The response as JSON with the keys query, results, revision, backend, cacheHit, indexedAt,
// diagnostics (and the result and diagnostics keys in their documented order).
json::Value KnowledgeResponseJSON(const KnowledgeSearchResponse& response);

}  // namespace vusk::builtin

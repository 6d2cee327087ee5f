/*
 * Keeps one process-wide knowledge index behind a mutex and turns a search response into the JSON
 * handed to the model. Callers take their own shared reference through the getter and search with
 * it after the lock is released, so a slow search never holds up an install. The JSON conversion
 * uses no shared state.
 */
#include "internal/tool/builtin/knowledge_base_index.h"

#include <mutex>

namespace vusk::builtin {
namespace {

std::mutex index_mu;                         // guards installed_index
std::shared_ptr<KnowledgeIndex> installed_index;

}  // namespace

// After the swap the parameter holds the previous index, so the old reference goes back to the
// caller. If that was the last one, its destructor runs after the lock is released.
std::shared_ptr<KnowledgeIndex> SetKnowledgeIndex(std::shared_ptr<KnowledgeIndex> index) {
  std::lock_guard lock(index_mu);
  std::swap(installed_index, index);
  return index;
}

// Returned by value: the caller's copy keeps the index alive even if another thread replaces it in
// the middle of a search.
std::shared_ptr<KnowledgeIndex> CurrentKnowledgeIndex() {
  std::lock_guard lock(index_mu);
  return installed_index;
}

json::Value KnowledgeResponseJSON(const KnowledgeSearchResponse& r) {
  // Starts as an array, so a search without hits gives [] and not null.
  json::Value results = json::Value::array();
  for (const KnowledgeSearchResult& h : r.Results) {
    json::Value v = json::Value::object();
    v["title"] = h.Title;
    v["relativePath"] = h.RelativePath;
    v["headingPath"] = h.HeadingPath;
    if (!h.ArticleNumber.empty()) v["articleNumber"] = h.ArticleNumber;
    v["snippet"] = h.Snippet;
    v["score"] = h.Score;
    v["citation"] = h.Citation;
    v["provenanceId"] = h.ProvenanceID;
    v["documentHash"] = h.DocumentHash;
    v["chunkHash"] = h.ChunkHash;
    v["charStart"] = h.CharStart;
    v["charEnd"] = h.CharEnd;
    results.push_back(std::move(v));
  }
  const KnowledgeDiagnostics& d = r.Diagnostics;
  json::Value diag = json::Value::object();
  diag["documentCount"] = d.DocumentCount;
  diag["chunkCount"] = d.ChunkCount;
  diag["changedCount"] = d.ChangedCount;
  diag["deletedCount"] = d.DeletedCount;
  diag["skippedCount"] = d.SkippedCount;
  diag["failedCount"] = d.FailedCount;
  if (!d.Warnings.empty()) diag["warnings"] = d.Warnings;
  json::Value out = json::Value::object();
  out["query"] = r.Query;
  out["results"] = std::move(results);
  out["revision"] = r.Revision;
  out["backend"] = r.Backend;
  out["cacheHit"] = r.CacheHit;
  out["indexedAt"] = r.IndexedAt;
  out["diagnostics"] = std::move(diag);
  return out;
}

}  // namespace vusk::builtin

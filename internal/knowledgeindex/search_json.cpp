// The answer as the knowledge-base search tool hands it to the model.
#include "internal/base/json.h"
#include "internal/knowledgeindex/search.h"

namespace vusk::knowledgeindex {

// Fills the tree from the inside out: hits first, then the diagnostics, then the outer object that
// takes both by move. Hits keep the order of r.Results, so an entry's place in the array is its
// rank.
json::Value ResponseJSON(const SearchResponse& r) {
  // Made an array up front, so an answer without hits still carries an empty list.
  json::Value results = json::Value::array();
  for (const SearchResult& h : r.Results) {
    json::Value v = json::Value::object();
    v["title"] = h.Title;
    v["relativePath"] = h.RelativePath;
    // Both arms are wrapped in json::Value because a string vector and nullptr share no common
    // type for the conditional.
    v["headingPath"] = h.HeadingPath ? json::Value(*h.HeadingPath) : json::Value(nullptr);
    if (!h.ArticleNumber.empty()) v["articleNumber"] = h.ArticleNumber;
    v["snippet"] = h.Snippet;
    v["score"] = h.Score;
    v["citation"] = h.Citation;
    v["provenanceId"] = h.ProvenanceID;
    v["documentHash"] = h.DocumentHash;
    v["chunkHash"] = h.ChunkHash;
    v["charStart"] = h.CharStart;
    v["charEnd"] = h.CharEnd;
    // v is moved from here; the next pass builds a new object.
    results.push_back(std::move(v));
  }
  const SyncDiagnostics& d = r.Diagnostics;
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

}  // namespace vusk::knowledgeindex

// The case domain store `案件材料/领域数据/legal-case.json` (domain "legal_case", version 1): the
// matter, one row per parsed document, the parties and entities the parsing found, and the saved
// case analyses. Documents, parties, entities and the matter are never edited by hand: every
// read rebuilds them from the completed materials, in one batch that writes nothing when nothing
// changed (the revision then stays). Analyses are written only by the analysis save.
//
// The completed materials come through `completedCaseMaterialsLister`, the materials store's
// listing; tests give a double.
//
//   auto snapshot = VUSK_TRY(rebuildCaseDomainAuthorized(root, lister, [&] { return revalidate(); }));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/domainstore/domainstore.h"

namespace vusk::desktop {

struct caseMaterialParty {
  std::string name, role;
  double confidence = 0;
};
struct caseMaterialEntity {
  std::string id, type, text, normalized, unit;
  double confidence = 0;
  int64_t start = 0, end = 0;
  std::map<std::string, std::string> attributes;
};
struct caseMaterialSemantic {
  std::string documentId, fileName, documentType, subtype;
  std::vector<caseMaterialParty> parties;
  std::vector<caseMaterialEntity> entities;
  int64_t chunkCount = 0;
};
struct caseMaterialReport {
  std::string processedAt, engine;
  double confidence = 0;
  bool reviewNeeded = false;
  std::vector<std::string> warnings;
};
struct completedCaseMaterial {
  std::string FileName, RawPath, MarkdownPath, SemanticPath, ReportPath;  // absolute
  std::string RawSHA256;  // the raw copy's digest, as its manifest binds it
  uint64_t SemanticBytes = 0;
  std::string SemanticSHA256;
  caseMaterialSemantic Semantic;
  caseMaterialReport Report;
  std::chrono::system_clock::time_point SemanticMTime;
  std::string SemanticData;  // the semantic file's bytes
  std::string Markdown;      // only when the lister was asked for it
};
// What became of a material the lawyer changed in the case folder outside the program.
inline constexpr std::string_view kMaterialRenamed = "renamed";  // its raw file is there under RenamedTo
inline constexpr std::string_view kMaterialMissing = "missing";  // its raw file is gone
inline constexpr std::string_view kMaterialChanged = "changed";  // its raw file holds other content now
// A raw file that no import placed (put there by hand, or a copy of a listed material's).
inline constexpr std::string_view kMaterialNotImported = "not_imported";
// Derived files without their semantic record, left by a 移除 or 重新关联 the program did not
// finish: no material, to be removed.
inline constexpr std::string_view kMaterialUnfinished = "unfinished";

struct unavailableCaseMaterial {
  std::string FileName, Message;
  std::string Reason;      // a reason code of the materials store
  std::string Kind;        // one of the kinds above; empty for a material the program left unfinished
  std::string RenamedTo;   // kMaterialRenamed: the raw file's name now
  std::string RawSHA256;   // the digest its manifest binds, when the manifest could be read
};
struct completedCaseMaterials {
  std::vector<completedCaseMaterial> completed;
  std::vector<unavailableCaseMaterial> unavailable;
};
using completedCaseMaterialsLister = std::function<Result<completedCaseMaterials>(const std::string& root)>;
// The material's own text in its Markdown copy (or a redacted copy of it): what follows the
// "## 解析正文" the copy's title, reading line and extracted facts lead up to; the whole text when
// it is not laid out so. What the program wrote above it is the program's, not the material's.
std::string_view caseMaterialMarkdownBody(std::string_view markdown);

// Past this many completed materials the parties and entities are not gathered (a summary of
// some of them would pass for all of them); the document list holds every material.
inline constexpr size_t kMaxCaseDomainMaterials = 500;

struct CaseDomainSnapshot {
  int64_t version = 0;
  uint64_t revision = 0;
  std::string path;
  json::Value matter = json::Value::object();
  std::vector<json::Value> documents, parties, entities, analyses;
  // Not stored: what the rebuild found and left out.
  std::vector<unavailableCaseMaterial> unavailable;
  bool summaryOverLimit = false;  // more than kMaxCaseDomainMaterials: no parties, no entities
};
json::Value caseDomainSnapshotJSON(const CaseDomainSnapshot& snapshot);

bool validRFC3339(std::string_view text);
bool validCaseRelativePath(std::string_view path);
std::string safeCaseRelativePath(std::string_view root, std::string_view path);
std::string shortCaseDomainHash(std::string_view text);

// The domain "legal_case" with its table validators (readers that must not create folders open
// the store with it themselves).
domainstore::Spec caseDomainSpec();
Result<domainstore::Store> openCaseDomain(const std::string& root);
Result<CaseDomainSnapshot> readCaseDomainSnapshot(const domainstore::Store& store);
// `authorize`, when set, is asked at each of five points; its error ends the rebuild unchanged.
Result<CaseDomainSnapshot> rebuildCaseDomainAuthorized(const std::string& root, const completedCaseMaterialsLister& list,
                                                       const std::function<Status()>& authorize);

}  // namespace vusk::desktop

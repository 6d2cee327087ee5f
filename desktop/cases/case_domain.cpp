/*
 * Turns a case folder's completed materials into validated JSON records in a per-case store, and
 * reads that store back as a snapshot. A rebuild derives document, party and entity rows in
 * memory, compares them with the stored rows, and applies all puts and deletes as one batch. The
 * matter row is merged with its stored form, while stored analyses are left untouched and simply
 * read back. Each table has a check that ties a record's key to its content, so the code deriving
 * rows and the checks in the spec must change together. An authorization callback is asked again
 * between the stages of a rebuild.
 */
#include "desktop/cases/case_domain.h"

#include <sys/stat.h>

#include <set>

#include "desktop/account/projects_registry.h"
#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_root.h"
#include "desktop/cases/project_claim.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

// Limit on the summed SemanticBytes of the completed materials in one rebuild: 512 * 1024 * 1024.
// A sum exactly at the limit still passes.
constexpr uint64_t kMaxSemanticTotalBytes = 536870912;

std::string Now() { return FormatRFC3339Nano(std::chrono::system_clock::now()); }

// Accepts upper and lower case digits. The length is that of a SHA-256 digest in hex, 32 bytes at
// two digits each.
bool Hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<json::Value> Decode(std::string_view raw, std::initializer_list<std::string_view> keys) {
  json::Value v = VUSK_TRY(json::Parse(raw));
  VUSK_TRY(json::CheckKnownKeys(v, keys, "record"));
  return v;
}

// A missing key, a non-string value and an empty string all come back as "", so the table checks
// can refuse the three with one test.
std::string Str(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}
bool Blank(const json::Value& v, const char* key) { return TrimSpace(Str(v, key)).empty(); }

// Both ends are allowed. A record without the key counts as 0 and passes, which is why
// DeriveRecords may leave a document's zero confidence out.
Status ConfidenceRange(const json::Value& v) {
  const double c = v.value("confidence", 0.0);
  if (c < 0 || c > 1) return Error::New("confidence must be between 0 and 1");
  return Ok();
}

// Each table maps to a function that gets a record's key and raw JSON and returns an error to
// refuse the record. A field newly written by DeriveRecords must also be added to the key list
// here, since Decode checks the record against that list.
domainstore::Spec CaseDomainSpec() {
  domainstore::Spec spec{.Name = "legal_case", .Version = 1};
  spec.Tables["matter"] = [](const std::string& key, std::string_view raw) -> Status {
    json::Value v = VUSK_TRY(Decode(raw, {"id", "title", "createdAt", "updatedAt"}));
    // The matter table holds a single row, so its key is the fixed word "current" and not the
    // matter's id.
    if (key != "current" || Blank(v, "id") || Blank(v, "title") || !validRFC3339(Str(v, "createdAt")) ||
        !validRFC3339(Str(v, "updatedAt"))) {
      return Error::New("matter requires id, title, createdAt, and updatedAt");
    }
    return Ok();
  };
  spec.Tables["documents"] = [](const std::string& key, std::string_view raw) -> Status {
    json::Value v = VUSK_TRY(Decode(raw, {"id", "fileName", "documentType", "subtype", "rawPath", "markdownPath",
                                          "semanticPath", "reportPath", "semanticSha256", "importedAt", "engine",
                                          "confidence", "reviewNeeded", "warnings", "partyCount", "entityCount",
                                          "chunkCount"}));
    if (key != Str(v, "id") || Blank(v, "id") || Blank(v, "fileName") || !Hex64(Str(v, "semanticSha256")) ||
        !validRFC3339(Str(v, "importedAt"))) {
      return Error::New("document requires id, fileName, semantic hash, and importedAt");
    }
    // Paths are optional, and an empty one passes. DeriveRecords relies on this for markdownPath
    // and semanticPath, which it writes even when safeCaseRelativePath returns "".
    for (const char* field : {"rawPath", "markdownPath", "semanticPath", "reportPath"}) {
      const std::string p = Str(v, field);
      if (!p.empty() && !validCaseRelativePath(p)) return Error::New("document path is not case-relative: " + json::QuoteString(p, false));
    }
    return ConfidenceRange(v);
  };
  spec.Tables["party_mentions"] = [](const std::string& key, std::string_view raw) -> Status {
    json::Value v = VUSK_TRY(Decode(raw, {"id", "name", "role", "confidence", "sourceDocumentId"}));
    if (key != Str(v, "id") || Blank(v, "id") || Blank(v, "name") || Blank(v, "sourceDocumentId")) {
      return Error::New("party mention requires id, name, and source document");
    }
    return ConfidenceRange(v);
  };
  spec.Tables["entities"] = [](const std::string& key, std::string_view raw) -> Status {
    json::Value v = VUSK_TRY(Decode(raw, {"id", "type", "text", "normalized", "unit", "confidence", "start", "end",
                                          "attributes", "sourceDocumentId"}));
    // Missing offsets count as 0, and an empty range such as 5 to 5 is valid; 5 to 4 is refused.
    const int64_t start = v.value("start", int64_t{0}), end = v.value("end", int64_t{0});
    if (key != Str(v, "id") || Blank(v, "id") || Blank(v, "type") || Blank(v, "sourceDocumentId") || start < 0 ||
        end < start) {
      return Error::New("entity requires id, type, source document, and valid offsets");
    }
    return ConfidenceRange(v);
  };
  // A stored analysis must match its own Markdown (the analysis save's record check).
  spec.Tables["analyses"] = validateCaseDomainAnalysis;
  return spec;
}

// The first registered project with the same cleaned root and a non-blank title wins; a match with
// a blank title is passed over and the search goes on. Without a match the folder's own name is
// used, then a fixed placeholder.
std::string CaseTitleForRoot(const std::string& root) {
  const std::string cleaned = fileutil::CleanPath(root);
  for (const desktopProject& p : loadProjectsFile().projects) {
    if (fileutil::CleanPath(normalizeProjectRoot(p.root)) == cleaned && !TrimSpace(p.title).empty()) {
      return std::string(TrimSpace(p.title));
    }
  }
  std::string base(TrimSpace(fileutil::Base(cleaned)));
  return base.empty() || base == "." ? "未命名案件" : base;
}

struct derivedRecords {
  std::vector<json::Value> documents, parties, entities;
  std::vector<unavailableCaseMaterial> unavailable;
  // When set, parties and entities stay empty, while documents still has a row for each completed
  // material.
  bool summaryOverLimit = false;
};

// The records of the completed materials. A material that is unavailable (its file renamed or
// removed in the case folder) is left out and named, never the end of the case's records.
Result<derivedRecords> DeriveRecords(const std::string& root, const completedCaseMaterialsLister& list) {
  // Calling an empty std::function would throw, so a missing lister is turned into an ordinary
  // error first.
  if (!list) return Error::New("案件材料清单不可用");
  completedCaseMaterials materials = VUSK_TRY(list(root));
  derivedRecords out;
  out.unavailable = std::move(materials.unavailable);
  // Unavailable materials don't count towards the limit, and a count equal to it is still within
  // bounds.
  out.summaryOverLimit = materials.completed.size() > kMaxCaseDomainMaterials;
  uint64_t total = 0;
  for (const completedCaseMaterial& m : materials.completed) {
    total += m.SemanticBytes;
    if (total > kMaxSemanticTotalBytes) return Error::New("案件语义材料超过领域存储安全上限");
    const caseMaterialSemantic& s = m.Semantic;
    // importedAt must be a valid timestamp for the documents check, so a report without a
    // processing time falls back to the semantic file's modification time.
    std::string imported(TrimSpace(m.Report.processedAt));
    if (imported.empty()) imported = FormatRFC3339Nano(m.SemanticMTime);
    json::Value doc = {{"id", s.documentId}, {"fileName", s.fileName}, {"documentType", s.documentType}};
    if (!s.subtype.empty()) doc["subtype"] = s.subtype;
    if (auto p = safeCaseRelativePath(root, m.RawPath); !p.empty()) doc["rawPath"] = p;
    doc["markdownPath"] = safeCaseRelativePath(root, m.MarkdownPath);
    doc["semanticPath"] = safeCaseRelativePath(root, m.SemanticPath);
    if (auto p = safeCaseRelativePath(root, m.ReportPath); !p.empty()) doc["reportPath"] = p;
    doc["semanticSha256"] = m.SemanticSHA256;
    doc["importedAt"] = imported;
    if (!m.Report.engine.empty()) doc["engine"] = m.Report.engine;
    if (m.Report.confidence != 0) doc["confidence"] = m.Report.confidence;
    doc["reviewNeeded"] = m.Report.reviewNeeded;
    if (!m.Report.warnings.empty()) doc["warnings"] = m.Report.warnings;
    doc["partyCount"] = static_cast<int64_t>(s.parties.size());
    doc["entityCount"] = static_cast<int64_t>(s.entities.size());
    doc["chunkCount"] = s.chunkCount;
    out.documents.push_back(std::move(doc));
    // The document row above already carries partyCount and entityCount, so the totals survive
    // although the detail rows are skipped. In a rebuild this also deletes party and entity rows
    // stored earlier, because puts then sees empty lists.
    if (out.summaryOverLimit) continue;
    for (const caseMaterialParty& party : s.parties) {
      // The id depends on document, name and role alone, so a rebuild finds the same row again.
      // The NUL keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise hash
      // the same text. The same name and role twice in one document give one id, which puts
      // refuses as a duplicate.
      json::Value row = {{"id", s.documentId + ":party:" + shortCaseDomainHash(party.name + '\0' + party.role)},
                         {"name", party.name}};
      if (!party.role.empty()) row["role"] = party.role;
      row["confidence"] = party.confidence;
      row["sourceDocumentId"] = s.documentId;
      out.parties.push_back(std::move(row));
    }
    // Entity ids need to be unique only within their material, since the document id is put in
    // front: "e1" in document "d1" becomes "d1:e1". A blank or repeated id fails the whole
    // derivation and does not just drop the entity.
    std::set<std::string> seen;
    for (const caseMaterialEntity& e : s.entities) {
      const std::string id = s.documentId + ":" + e.id;
      if (TrimSpace(e.id).empty() || !seen.insert(id).second) {
        return Error::New("案件语义材料 " + json::QuoteString(m.FileName + ".semantic.json", false) +
                          " 包含空白或重复实体标识");
      }
      json::Value row = {{"id", id}, {"type", e.type}, {"text", e.text}, {"normalized", e.normalized}};
      if (!e.unit.empty()) row["unit"] = e.unit;
      row["confidence"] = e.confidence;
      row["start"] = e.start;
      row["end"] = e.end;
      if (!e.attributes.empty()) row["attributes"] = json::Value(e.attributes);
      row["sourceDocumentId"] = s.documentId;
      out.entities.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace

// Strips the title and heading block before the parsed text: "# T\n## 解析正文\n\nText" gives "Text".
// Markdown lacking either the leading "# " or the heading is returned whole. The first heading
// found is the cut, so a later identical one stays in the body. The result is a view into the
// argument and must not outlive its buffer.
std::string_view caseMaterialMarkdownBody(std::string_view markdown) {
  static constexpr std::string_view kBody = "\n## 解析正文\n";
  if (!markdown.starts_with("# ")) return markdown;
  const size_t at = markdown.find(kBody);
  if (at == std::string_view::npos) return markdown;
  std::string_view body = markdown.substr(at + kBody.size());
  if (body.starts_with("\n")) body.remove_prefix(1);
  return body;
}

bool validRFC3339(std::string_view text) { return ParseRFC3339(TrimSpace(text)).ok(); }

// Judges the cleaned text without looking at the disk. The prefix test includes the slash, so a
// name like "..notes" is accepted while ".." and "../notes" are not.
bool validCaseRelativePath(std::string_view path) {
  if (TrimSpace(path).empty()) return false;
  const std::string c = fileutil::CleanPath(path);
  return !(c.front() == '/' || c == ".." || c.starts_with("../"));
}

// Returns "" for a blank path as well as for one outside the root, so callers can't tell the two
// apart; they drop the key or store an empty path.
std::string safeCaseRelativePath(std::string_view root, std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return "";
  const auto rel = fileutil::RelPath(fileutil::CleanPath(root), normalizeProjectRoot(trimmed));
  if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) return "";
  return *rel;
}

std::string shortCaseDomainHash(std::string_view text) { return caseSha256Hex(text, 8); }

domainstore::Spec caseDomainSpec() { return CaseDomainSpec(); }

Result<domainstore::Store> openCaseDomain(const std::string& root) {
  auto dir = ensureCaseMaterialDirectories(root, {"案件材料", "领域数据"});
  if (!dir.ok()) return Error::Wrap("创建案件领域数据目录", std::move(dir).error());
  const std::string path = *dir + "/legal-case.json";
  auto store = domainstore::Open(path, CaseDomainSpec());
  if (!store.ok()) return Error::Wrap("打开案件领域数据", std::move(store).error());
  // lstat does not follow a symbolic link, so the mode is changed only when the path itself is a
  // regular file. A file that does not exist yet is no error here. A mode of 0644 is narrowed to
  // 0600, and a file already at 0600 is left alone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600 &&
      ::chmod(path.c_str(), 0600) != 0) {
    return Error::Wrap("保护案件领域数据权限", fileutil::OsError("chmod", path, errno));
  }
  return store;
}

// One record that doesn't parse fails the whole read. The unavailable list and summaryOverLimit
// are not kept in the store, so they hold their defaults here and the rebuild fills them in
// afterwards.
Result<CaseDomainSnapshot> readCaseDomainSnapshot(const domainstore::Store& store) {
  domainstore::StoreSnapshot s = VUSK_TRY(store.Snapshot());
  CaseDomainSnapshot out{.version = s.Version, .revision = s.Revision, .path = store.Path()};
  auto each = [&](const char* table, std::vector<json::Value>* into) -> Status {
    for (const domainstore::Record& r : s.Tables[table]) into->push_back(VUSK_TRY(json::Parse(r.Value)));
    return Ok();
  };
  for (const domainstore::Record& r : s.Tables["matter"]) {
    if (r.Key == "current") out.matter = VUSK_TRY(json::Parse(r.Value));
  }
  VUSK_TRY(each("documents", &out.documents));
  VUSK_TRY(each("party_mentions", &out.parties));
  VUSK_TRY(each("entities", &out.entities));
  VUSK_TRY(each("analyses", &out.analyses));
  return out;
}

// Authorization is asked before deriving, before opening the store, right before the write, and
// twice after it. A refusal up to the third check leaves the records unchanged; a later one
// withholds the snapshot, but the batch has been applied by then.
Result<CaseDomainSnapshot> rebuildCaseDomainAuthorized(const std::string& root, const completedCaseMaterialsLister& list,
                                                       const std::function<Status()>& authorize) {
  // An empty callback means there is no restriction.
  auto allow = [&] { return authorize ? authorize() : Ok(); };
  VUSK_TRY(allow());
  derivedRecords derived = VUSK_TRY(DeriveRecords(root, list));
  VUSK_TRY(allow());
  domainstore::Store store = VUSK_TRY(openCaseDomain(root));
  domainstore::StoreSnapshot stored = VUSK_TRY(store.Snapshot());
  std::vector<domainstore::Mutation> batch;
  // Makes a table match the derived rows. With d1 and d2 stored and d2 and d3 derived, it queues
  // puts for d2 and d3 and a delete for d1. Rows of a material that has become unavailable are
  // thus removed as well. A repeated id returns an error while the batch is still only in memory.
  auto puts = [&](const char* table, const std::vector<json::Value>& rows, const char* repeat) -> Status {
    std::set<std::string> keys;
    for (const json::Value& row : rows) {
      const std::string id = row["id"].get<std::string>();
      if (!keys.insert(id).second) return Error::New(std::string(repeat) + " " + json::QuoteString(id, false));
      batch.push_back(domainstore::Mutation::Put(table, id, row));
    }
    for (const domainstore::Record& r : stored.Tables[table]) {
      if (!keys.count(r.Key)) batch.push_back(domainstore::Mutation::Delete(table, r.Key));
    }
    return Ok();
  };
  VUSK_TRY(puts("documents", derived.documents, "案件语义材料包含重复文档标识"));
  VUSK_TRY(puts("party_mentions", derived.parties, "案件语义材料包含重复当事人记录"));
  VUSK_TRY(puts("entities", derived.entities, "案件语义材料包含重复实体记录"));
  // The matter keeps its id and creation time; its title follows the registry.
  const std::string now = Now(), title = CaseTitleForRoot(root);
  // Values for a case with no usable stored matter; the loop below lays the stored fields over
  // them.
  json::Value matter = {{"id", std::string(TrimSpace(fileutil::Base(root)))}, {"title", title}, {"createdAt", now},
                        {"updatedAt", now}};
  for (const domainstore::Record& r : stored.Tables["matter"]) {
    auto v = json::Parse(r.Value);
    // A stored matter that can't be parsed or isn't an object is ignored, so the put below
    // replaces it with the fresh values.
    if (r.Key != "current" || !v.ok() || !v->is_object()) continue;
    for (auto& [k, val] : v->items()) matter[k] = val;
    // updatedAt moves only when the title changes; otherwise the stored time, copied just above,
    // stays even though the row is written again.
    if (matter.value("title", "") != title) {
      matter["title"] = title;
      matter["updatedAt"] = now;
    }
    if (TrimSpace(matter.value("createdAt", "")).empty()) matter["createdAt"] = now;
  }
  batch.push_back(domainstore::Mutation::Put("matter", "current", matter));
  VUSK_TRY(allow());
  VUSK_TRY(store.Apply(batch));
  // openCaseDomain skips the mode when the file is missing, so it is set here once more, after the
  // write.
  if (::chmod(store.Path().c_str(), 0600) != 0) {
    return Error::Wrap("保护案件领域数据权限", fileutil::OsError("chmod", store.Path(), errno));
  }
  VUSK_TRY(allow());
  // Reading back from the store brings in the analyses, which the batch never touched, and the
  // version and revision as they stand after the write.
  CaseDomainSnapshot out = VUSK_TRY(readCaseDomainSnapshot(store));
  out.unavailable = std::move(derived.unavailable);
  out.summaryOverLimit = derived.summaryOverLimit;
  VUSK_TRY(allow());
  return out;
}

json::Value caseDomainSnapshotJSON(const CaseDomainSnapshot& s) {
  // Starting from an explicit array makes an empty table come out as [] and not null.
  auto list = [](const std::vector<json::Value>& rows) {
    json::Value a = json::Value::array();
    for (const auto& r : rows) a.push_back(r);
    return a;
  };
  json::Value unavailable = json::Value::array();
  for (const unavailableCaseMaterial& u : s.unavailable) {
    json::Value row = {{"fileName", u.FileName}, {"reason", u.Reason}, {"message", u.Message}};
    if (!u.Kind.empty()) row["kind"] = u.Kind;
    if (!u.RenamedTo.empty()) row["renamedTo"] = u.RenamedTo;
    unavailable.push_back(std::move(row));
  }
  json::Value out{{"version", s.version},          {"revision", s.revision},
                  {"path", s.path},                {"matter", s.matter},
                  {"documents", list(s.documents)}, {"parties", list(s.parties)},
                  {"entities", list(s.entities)},   {"analyses", list(s.analyses)},
                  {"unavailable", std::move(unavailable)}};
  // The key is present only when party and entity rows were left out, and it carries the limit
  // itself, not the number of materials.
  if (s.summaryOverLimit) out["summaryLimit"] = static_cast<int64_t>(kMaxCaseDomainMaterials);
  return out;
}

}  // namespace vusk::desktop

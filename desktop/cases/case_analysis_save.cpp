// A validated analysis saved into the case domain store, with the structured projection of its
// Markdown and the frozen manifest it was made from. The store's record check projects the
// Markdown again on every put and load, so a stored record always matches its own text.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_analysis_text.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"

namespace vusk::desktop {
namespace {

// The save path uses this one name for both its lookup and its write, so the duplicate check reads
// the table the record goes into.
constexpr const char* kAnalysesTable = "analyses";

bool StringList(const json::Value& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const json::Value& e) { return e.is_string(); });
}
bool StringMap(const json::Value& v) {
  if (!v.is_object()) return false;
  for (auto& [k, val] : v.items()) {
    if (!val.is_string()) return false;
  }
  return true;
}
// The unsigned test comes first because a value above the int64 range would turn negative when
// read as int64_t. So 0 and 5 pass, while -1 and 5.0 fail.
bool NonNegativeInteger(const json::Value& v) {
  return v.is_number_integer() && (v.is_number_unsigned() || v.get<int64_t>() >= 0);
}

// A missing key and a value of another type both read as "", so callers catch either with their
// own empty or format checks.
std::string Str(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Every declared field of the right type; nothing undeclared.
Status DecodeAnalysis(const json::Value& v) {
  if (!v.is_object()) return Error::New("analysis record must be an object");
  VUSK_TRY(json::CheckKnownKeys(v, {"id", "mode", "snapshotSha256", "markdownSha256", "markdown", "columns", "rows",
                                    "sections", "sourceIds", "sources", "savedAt"},
                                "record"));
  // Absent and null both pass, because this step settles types only. Which fields must be present
  // is decided later, in validateCaseDomainAnalysis.
  auto typed = [&](const char* key, const std::function<bool(const json::Value&)>& ok) {
    auto it = v.find(key);
    return it == v.end() || it->is_null() || ok(*it);
  };
  auto is_string = [](const json::Value& x) { return x.is_string(); };
  bool fine = typed("columns", StringList) && typed("sourceIds", StringList) && typed("sections", StringMap) &&
              typed("rows", [](const json::Value& x) {
                return x.is_array() && std::all_of(x.begin(), x.end(), StringMap);
              }) &&
              typed("sources", [](const json::Value& x) {
                return x.is_array() && std::all_of(x.begin(), x.end(), [](const json::Value& s) { return s.is_object(); });
              });
  for (const char* key : {"id", "mode", "snapshotSha256", "markdownSha256", "markdown", "savedAt"}) {
    fine = fine && typed(key, is_string);
  }
  if (!fine) return Error::New("analysis record has a field of the wrong type");
  if (auto it = v.find("sources"); it != v.end() && it->is_array()) {
    // The elements are known to be objects by now, since the typed check on "sources" has passed.
    for (const json::Value& s : *it) {
      VUSK_TRY(json::CheckKnownKeys(s, {"id", "name", "sha256", "bytes", "redacted"}, "source"));
      for (const char* key : {"id", "name", "sha256"}) {
        if (s.contains(key) && !s[key].is_null() && !s[key].is_string()) {
          return Error::New("analysis record has a field of the wrong type");
        }
      }
      // Any integer is accepted here, even a negative one; the sign is tested with the rest of the
      // manifest in validateCaseDomainAnalysis.
      if ((s.contains("bytes") && !s["bytes"].is_null() && !s["bytes"].is_number_integer()) ||
          (s.contains("redacted") && !s["redacted"].is_null() && !s["redacted"].is_boolean())) {
        return Error::New("analysis record has a field of the wrong type");
      }
    }
  }
  return Ok();
}

// Returns a reference, so the fallback is a static null that outlives the call. A missing field
// then compares equal to an explicit null, which the check of "sections" relies on.
const json::Value& FieldOrNull(const json::Value& v, const char* key) {
  static const json::Value null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}
// Anything that is not an array counts as 0, so one comparison covers missing, null and empty
// fields.
size_t Count(const json::Value& v) { return v.is_array() ? v.size() : 0; }

// Used with FullMatch, so the whole id must fit: a capital M, a digit, then up to 15 more
// characters. "M1" and "M2_a" pass; "M", "m1" and "M1 " do not.
const RE2& ManifestIdPattern() {
  static const RE2 re("M[0-9][0-9A-Za-z_-]{0,15}");
  return re;
}

}  // namespace

// Keeps the order of first appearance and trims candidates only; entries already in the list stay
// as they are. With list {"M1"} and candidates {" M2 ", "M1", ""} the result is {"M1", "M2"}.
std::vector<std::string> appendUniqueCaseDomainSources(std::vector<std::string> list,
                                                       const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    std::string id(TrimSpace(c));
    if (!id.empty() && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(std::move(id));
  }
  return list;
}

// Both the save and the record check go through this function, so its output has to depend on
// nothing but mode and text. If its rules change, a record stored under the old rules fails its
// check wherever the two results differ.
Result<caseDomainAnalysisProjection> projectCaseDomainAnalysis(std::string_view mode, std::string_view markdown) {
  const caseAnalysisStructure s = parseCaseAnalysisStructure(markdown);
  const caseAnalysisMode* m = findCaseAnalysisMode(mode);
  // An unknown mode is projected as legal-elements instead of failing. The record check refuses
  // unknown modes before it gets here.
  if (!m || m->name == "legal-elements") m = findCaseAnalysisMode("legal-elements");
  const caseAnalysisTable* main = selectCaseAnalysisMainTable(s, *m);
  if (!main || main->rows.empty()) return Error::New("案件梳理主表在结构化投影时缺失");
  caseDomainAnalysisProjection out;
  out.columns = main->header;
  out.rows = json::Value::array();
  for (const std::vector<std::string>& row : main->rows) {
    json::Value cells = json::Value::object();
    // Cells are keyed by header text. With header A, B the row "x" gives {A: x}, and a third cell
    // in a row is dropped. If two columns share a header, the later cell wins.
    for (size_t i = 0; i < row.size() && i < main->header.size(); ++i) cells[main->header[i]] = std::string(TrimSpace(row[i]));
    out.rows.push_back(std::move(cells));
  }
  std::vector<std::string> ids = appendUniqueCaseDomainSources({}, caseAnalysisSourceIdsIn(s.text));
  // The order is by characters, not by number, so "M10" comes before "M2".
  std::sort(ids.begin(), ids.end());
  out.sourceIds = ids;
  // No sections is stored as null, not as an empty object, and the comparison in the record check
  // tells the two apart.
  out.sections = s.sections.empty() ? json::Value() : json::Value(s.sections);
  return out;
}

// Runs from cheap shape checks to the full projection, and later steps lean on earlier ones: types
// first, then identity, hashes, manifest, and last the structured fields.
Status validateCaseDomainAnalysis(const std::string& key, std::string_view raw) {
  const json::Value v = VUSK_TRY(json::Parse(raw));
  VUSK_TRY(DecodeAnalysis(v));
  const std::string id = Str(v, "id"), mode = Str(v, "mode"), snapshot = Str(v, "snapshotSha256");
  const std::string markdown = Str(v, "markdown"), markdown_sha = Str(v, "markdownSha256");
  if (key != id || TrimSpace(id).empty() || !findCaseAnalysisMode(mode)) return Error::New("analysis id or mode is invalid");
  // Mode legal-elements with snapshot digest D must have the id "legal-elements:D", so a record
  // cannot be filed under another mode or snapshot.
  if (id != mode + ":" + snapshot) return Error::New("analysis id is not bound to mode and snapshot");
  if (!caseAnalysisHex64(snapshot, false) || !caseAnalysisHex64(markdown_sha, false) || TrimSpace(markdown).empty() ||
      !IsValidUtf8(markdown) || !validRFC3339(Str(v, "savedAt"))) {
    return Error::New("analysis hashes, markdown, or savedAt are invalid");
  }
  const json::Value &columns = FieldOrNull(v, "columns"), &rows = FieldOrNull(v, "rows"),
                    &source_ids = FieldOrNull(v, "sourceIds"), &sources = FieldOrNull(v, "sources");
  if (Count(columns) == 0 || Count(rows) == 0 || Count(source_ids) == 0) {
    return Error::New("analysis requires columns, rows, and source ids");
  }
  if (!caseAnalysisSameDigest(Sha256Hex(markdown), markdown_sha)) {
    return Error::New("analysis markdown hash does not match its content");
  }
  // Equal counts also keep source_ids[i] in range in the loop below.
  if (Count(sources) == 0 || Count(sources) != Count(source_ids)) {
    return Error::New("analysis requires a complete frozen source manifest");
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < sources.size(); ++i) {
    const json::Value& s = sources[i];
    const std::string sid = Str(s, "id");
    const bool bytes_ok = !s.contains("bytes") || s["bytes"].is_null() || NonNegativeInteger(s["bytes"]);
    // insert reports false for an id already seen, so a duplicate source is refused along with
    // malformed ones.
    if (!RE2::FullMatch(sid, ManifestIdPattern()) || TrimSpace(Str(s, "name")).empty() ||
        !caseAnalysisHex64(Str(s, "sha256"), false) || !bytes_ok || !seen.insert(sid).second) {
      return Error::New("analysis frozen source manifest is invalid");
    }
    // Compared position by position: the same ids in a different order are refused.
    if (sid != source_ids[i].get<std::string>()) return Error::New("analysis source ids do not match the frozen manifest");
  }
  auto projected = projectCaseDomainAnalysis(mode, markdown);
  // A projection that fails is reported like one that differs. The ok() test must stay first, as
  // the other operands read the projected value.
  if (!projected.ok() || projected->columns != columns || projected->rows != rows ||
      projected->sections != FieldOrNull(v, "sections") || projected->sourceIds != source_ids) {
    return Error::New("analysis structured fields do not match the markdown projection");
  }
  return Ok();
}

// Validates the result, freezes the materials, rebuilds the domain, freezes again, then writes.
// Ownership of the project is checked again between these steps, since each may take time in which
// access or materials change.
Result<json::Value> SaveValidatedCaseAnalysisResult(const CaseAnalysisServices& services,
                                                    const CaseAnalysisValidationRequest& request) {
  const AuthSession& session = *services.session;
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, request.workspaceRoot));
  auto revalidate = [&] { return revalidateOwnedProject(session, access); };
  const CaseAnalysisValidationResult verdict =
      VUSK_TRY(ValidateCaseAnalysisResult(services, {access.Root, request.mode, request.markdown}));
  if (!verdict.valid) return Error::New("案件梳理结果未通过来源与结构核验，拒绝写入领域数据");
  VUSK_TRY(revalidate());
  const PreparedCaseAnalysisMaterials prepared = VUSK_TRY(FrozenCaseAnalysisMaterials(services, access.Root));
  // The trimmed text is what gets hashed, projected and stored, so outer whitespace does not make
  // a different result.
  const std::string markdown(TrimSpace(request.markdown)), mode(TrimSpace(request.mode));
  const std::vector<caseAnalysisMarker> markers = caseAnalysisMarkersIn(markdown);
  // The text must carry exactly one marker, naming this mode and the digest just frozen. This
  // catches materials that changed after the validation above.
  if (markers.size() != 1 || markers[0].mode != mode || !caseAnalysisSameDigest(markers[0].digest, prepared.sha256)) {
    return Error::New("案件材料在核验后已变化，拒绝保存过期梳理结果");
  }
  VUSK_TRY(revalidate());
  VUSK_TRY(rebuildCaseDomainAuthorized(access.Root, services.listMaterials, revalidate));
  // The rebuild sits between the two freezes, so the digest is compared again. The redaction state
  // is compared on its own as well.
  const PreparedCaseAnalysisMaterials again = VUSK_TRY(FrozenCaseAnalysisMaterials(services, access.Root));
  if (!caseAnalysisSameDigest(again.sha256, prepared.sha256) || again.redactionEnabled != prepared.redactionEnabled) {
    return Error::New("案件材料或脱敏状态在保存前已变化，请重新核验");
  }
  VUSK_TRY(revalidate());
  // The record's JSON holds the text itself, which must therefore be UTF-8.
  if (!IsValidUtf8(markdown)) return Error::New("案件梳理结果未通过来源与结构核验，拒绝写入领域数据");
  domainstore::Store store = VUSK_TRY(openCaseDomain(access.Root));
  caseDomainAnalysisProjection projection = VUSK_TRY(projectCaseDomainAnalysis(mode, markdown));
  json::Value sources = json::Value::array();
  for (const CaseAnalysisMaterialSource& s : prepared.sources) sources.push_back(caseAnalysisSourceJSON(s));
  const std::string id = mode + ":" + prepared.sha256;
  json::Value record = {{"id", id},
                        {"mode", mode},
                        {"snapshotSha256", prepared.sha256},
                        {"markdownSha256", Sha256Hex(markdown)},
                        {"markdown", markdown},
                        {"columns", std::move(projection.columns)},
                        {"rows", std::move(projection.rows)},
                        {"sections", std::move(projection.sections)},
                        {"sourceIds", std::move(projection.sourceIds)},
                        {"sources", std::move(sources)},
                        {"savedAt", FormatRFC3339Nano(std::chrono::system_clock::now())}};
  json::Value stored;
  // Saving the same text for the same mode and snapshot again writes nothing and returns the
  // stored record with its first savedAt. Different text under that id goes on to the Put.
  if (VUSK_TRY(store.Get(kAnalysesTable, id, &stored)) && Str(stored, "markdownSha256") == Str(record, "markdownSha256")) {
    VUSK_TRY(revalidate());
    return stored;
  }
  VUSK_TRY(revalidate());
  VUSK_TRY(store.Apply({domainstore::Mutation::Put(kAnalysesTable, id, record)}));
  // Limits the store file to its owner, for reading and writing. Apply has already succeeded here,
  // so an error from this point on does not mean that nothing was written.
  if (::chmod(store.Path().c_str(), 0600) != 0) {
    return Error::Wrap("保护案件领域数据权限", fileutil::OsError("chmod", store.Path(), errno));
  }
  VUSK_TRY(revalidate());
  return record;
}

}  // namespace vusk::desktop

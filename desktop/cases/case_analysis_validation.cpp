// Whether a pasted analysis may be trusted as a record of the case: one marker naming the
// current snapshot and the mode, the mode's table and sections, a located known source for
// every row, no unknown source, every source covered. Every shortcoming is reported.
#include <algorithm>

#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_analysis_text.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// A list without repeats, in order of first addition; a pasted table of many thousand rows stays
// linear.
class OnceList {
 public:
  // Seeds the set with what the list already holds. The list is the caller's and must outlive this
  // object; entries appended to it directly are unknown to the set.
  explicit OnceList(std::vector<std::string>& list) : list_(list), seen_(list.begin(), list.end()) {}
  void add(const std::string& item) {
    if (seen_.insert(item).second) list_.push_back(item);
  }

 private:
  std::vector<std::string>& list_;
  std::set<std::string> seen_;
};

// Rows count from 1 without the header: row 2 with column X gives "第2行X".
std::string RowField(size_t row, std::string_view column) {
  return "第" + std::to_string(row) + "行" + std::string(column);
}

// Identifiers outside the snapshot are passed over here; the caller reports those from the whole
// text. The set counts a source once however often it is cited.
void AddKnownIds(std::string_view text, const std::set<std::string>& known, std::set<std::string>& referenced) {
  for (const std::string& id : caseAnalysisSourceIdsIn(text)) {
    if (known.count(id)) referenced.insert(id);
  }
}

void ValidateRows(const caseAnalysisTable& table, std::string_view location, const std::set<std::string>& known,
                  std::set<std::string>& referenced, CaseAnalysisValidationResult& result) {
  const auto loc = std::find(table.header.begin(), table.header.end(), location);
  OnceList missing(result.missingFields);
  for (size_t r = 0; r < table.rows.size(); ++r) {
    const std::vector<std::string>& row = table.rows[r];
    // Stops at the shorter of row and header. A location cell cut off by a short row is caught by
    // the check below.
    for (size_t c = 0; c < row.size() && c < table.header.size(); ++c) {
      if (TrimSpace(row[c]).empty()) missing.add(RowField(r + 1, table.header[c]));
    }
    const size_t at = static_cast<size_t>(loc - table.header.begin());
    // The header test must come first: without the column, the index equals the header's size, and
    // a longer row could still have a cell there. An empty location cell fails both checks, and
    // OnceList keeps one entry for it.
    if (loc == table.header.end() || at >= row.size() || !caseAnalysisHasLocatedKnownSource(row[at], known)) {
      missing.add(RowField(r + 1, location));
      // A row without a located known source adds nothing to the coverage.
      continue;
    }
    AddKnownIds(row[at], known, referenced);
  }
}

// An empty list goes out as null, not as [].
json::Value ListOrNull(const std::vector<std::string>& list) {
  return list.empty() ? json::Value() : json::Value(list);
}

}  // namespace

json::Value caseAnalysisValidationResultJSON(const CaseAnalysisValidationResult& r) {
  return {{"valid", r.valid},
          {"snapshotMatched", r.snapshotMatched},
          {"sourceCount", r.sourceCount},
          {"referencedCount", r.referencedCount},
          {"missingSourceIds", ListOrNull(r.missingSourceIds)},
          {"unknownSourceIds", ListOrNull(r.unknownSourceIds)},
          {"missingFields", ListOrNull(r.missingFields)},
          {"issues", ListOrNull(r.issues)}};
}

Result<CaseAnalysisValidationRequest> caseAnalysisValidationRequestFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("案件梳理核验请求无效");
  CaseAnalysisValidationRequest out;
  // An absent or null field stays an empty string; a value of another type refuses the whole
  // request.
  for (auto [key, field] : {std::pair{"workspaceRoot", &out.workspaceRoot}, std::pair{"mode", &out.mode},
                            std::pair{"markdown", &out.markdown}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return Error::New("案件梳理核验请求无效");
    *field = it->get<std::string>();
  }
  return out;
}

Result<CaseAnalysisValidationResult> ValidateCaseAnalysisResult(const CaseAnalysisServices& services,
                                                                const CaseAnalysisValidationRequest& request) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(*services.session, request.workspaceRoot));
  const std::string mode_name(TrimSpace(request.mode));
  const caseAnalysisMode* mode = findCaseAnalysisMode(mode_name);
  if (!mode) return Error::New("案件梳理模式无效");
  // Trimming lets blank lines precede the marker. The limit counts code points, so a Chinese
  // character weighs one, not three bytes.
  const std::string markdown(TrimSpace(request.markdown));
  if (markdown.empty() || caseAnalysisCharCount(markdown) > kMaxCaseAnalysisResultChars) {
    return Error::New("待核验结果为空或超过安全上限");
  }
  const PreparedCaseAnalysisMaterials prepared = VUSK_TRY(frozenCaseAnalysisMaterials(services, access));
  CaseAnalysisValidationResult result;
  result.sourceCount = static_cast<int64_t>(prepared.sources.size());

  const std::vector<caseAnalysisMarker> markers = caseAnalysisMarkersIn(markdown);
  // No marker and several markers end in the same issue, and that issue alone keeps the result
  // from being valid.
  if (markers.size() == 1) {
    const caseAnalysisMarker& m = markers[0];
    // On a text without a line break, find gives npos and the whole text is taken. Comparing with
    // the rebuilt marker line means nothing else may stand on that line.
    const std::string_view first = TrimSpace(std::string_view(markdown).substr(0, markdown.find('\n')));
    if (first != caseAnalysisMarkerLine(m.mode, m.digest)) result.issues.push_back("Halvane 案件梳理快照标记必须位于成果第一行");
    if (m.mode != mode_name) result.issues.push_back("结果标记的梳理模式与当前选择不一致");
    result.snapshotMatched = caseAnalysisSameDigest(m.digest, prepared.sha256);
    if (!result.snapshotMatched) result.issues.push_back("案件材料快照已变化或结果不属于当前快照");
  } else {
    result.issues.push_back("缺少唯一的 Halvane 案件梳理快照标记");
  }

  const caseAnalysisStructure structure = parseCaseAnalysisStructure(markdown);
  const caseAnalysisTable* main = selectCaseAnalysisMainTable(structure, *mode);
  if (!main) {
    std::vector<std::string> columns(mode->columns.begin(), mode->columns.end());
    // All the columns go in as one entry, and the missing data row is reported separately below.
    result.missingFields.push_back(Join(columns, "、"));
  }
  std::set<std::string> known, referenced;
  for (const CaseAnalysisMaterialSource& s : prepared.sources) known.insert(s.id);
  OnceList unknown(result.unknownSourceIds);
  // Searches the whole parsed text, so an unknown identifier in a paragraph counts as much as one
  // in the table.
  for (const std::string& id : caseAnalysisSourceIdsIn(structure.text)) {
    if (!known.count(id)) unknown.add(id);
  }
  if (main && !main->rows.empty()) {
    ValidateRows(*main, mode->locationColumn, known, referenced, result);
  } else {
    result.missingFields.push_back("至少一条非空数据行");
  }
  for (std::string_view name : mode->sections) {
    auto it = structure.sections.find(std::string(name));
    if (it == structure.sections.end() || TrimSpace(it->second).empty()) {
      result.missingFields.emplace_back(name);
      continue;
    }
    // Other sections need only some text, and sources cited in them do not count towards coverage.
    if (std::find(mode->locatedSections.begin(), mode->locatedSections.end(), name) == mode->locatedSections.end()) {
      continue;
    }
    if (caseAnalysisHasLocatedKnownSource(it->second, known)) {
      AddKnownIds(it->second, known, referenced);
    } else {
      result.missingFields.push_back(std::string(name) + "的来源与定位");
    }
  }
  // With sources A, B and C of which A and C were credited, B is listed and referencedCount is 2.
  for (const CaseAnalysisMaterialSource& s : prepared.sources) {
    if (!referenced.count(s.id)) result.missingSourceIds.push_back(s.id);
  }
  result.referencedCount = static_cast<int64_t>(referenced.size());
  if (!result.missingSourceIds.empty()) result.issues.push_back("并非所有冻结材料来源都已在结果中覆盖");
  if (!result.unknownSourceIds.empty()) result.issues.push_back("结果引用了冻结清单之外的来源编号");
  if (!result.missingFields.empty()) result.issues.push_back("结果缺少当前模式要求的字段或章节");
  // Shortcomings come back in a successful Result with valid false; errors are for requests that
  // could not be checked at all.
  result.valid = result.snapshotMatched && result.issues.empty() && result.missingSourceIds.empty() &&
                 result.unknownSourceIds.empty() && result.missingFields.empty();
  // Access is checked again after the work; if that fails, the finished report is dropped.
  VUSK_TRY(revalidateOwnedProject(*services.session, access));
  return result;
}

}  // namespace vusk::desktop

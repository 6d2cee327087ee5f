// The lawyer's choice of what a case analysis freezes, for a case past the snapshot's limits:
// the materials, and of a long scan the pages, kept in the case so that preparing, arming, the
// send and the check of the answer all freeze the same. No choice kept: every material.
#include <algorithm>

#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_private_json.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kSelectionFile = "案件材料/领域数据/analysis-selection.json";
constexpr int64_t kMaxSelectionBytes = 1 << 20;
constexpr std::string_view kPageHeading = "### 第 ";

// Where the heading of page `page` begins in a scan's text ("### 第 12 页" on a line of its own);
// npos when the text has no such page.
size_t PageStart(std::string_view body, int64_t page) {
  const std::string heading = std::string(kPageHeading) + std::to_string(page) + " 页\n";
  for (size_t at = body.find(heading); at != std::string_view::npos; at = body.find(heading, at + 1)) {
    if (at == 0 || body[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

}  // namespace

int64_t caseAnalysisPageCount(std::string_view body) {
  int64_t pages = 0;
  while (PageStart(body, pages + 1) != std::string_view::npos) ++pages;
  return pages;
}

std::string_view caseAnalysisPages(std::string_view body, int64_t from, int64_t to) {
  const size_t start = PageStart(body, from);
  if (from < 1 || to < from || start == std::string_view::npos) return {};
  const size_t end = PageStart(body, to + 1);
  return body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string caseAnalysisPickedName(const CaseAnalysisPick& pick) {
  if (pick.from <= 0) return pick.name;
  return pick.name + "（第 " + std::to_string(pick.from) + (pick.to > pick.from ? "–" + std::to_string(pick.to) : "") + " 页）";
}

Result<std::vector<CaseAnalysisPick>> readCaseAnalysisSelection(const pinnedCaseMaterialRoot& pinned) {
  std::vector<CaseAnalysisPick> out;
  VUSK_TRY(readCasePrivateJSONPinned(pinned, kSelectionFile, kMaxSelectionBytes, [&](const json::Value& v) -> Status {
    VUSK_TRY(json::CheckKnownKeys(v, {"version", "materials"}, "selection"));
    if (v.value("version", json::Value()) != 1) return Error::New("案件梳理所选材料无效");
    return caseAnalysisSelectionFromJSON(v.value("materials", json::Value()), out);
  }));
  return out;
}

Status caseAnalysisSelectionFromJSON(const json::Value& v, std::vector<CaseAnalysisPick>& out) {
  const Error invalid = Error::New("案件梳理所选材料无效");
  if (!v.is_array() || v.size() > kMaxCaseAnalysisSources * 4) return invalid;
  for (const json::Value& row : v) {
    if (!row.is_object()) return invalid;
    VUSK_TRY(json::CheckKnownKeys(row, {"name", "from", "to"}, "selection"));
    CaseAnalysisPick p;
    if (!row.value("name", json::Value()).is_string()) return invalid;
    p.name = row["name"].get<std::string>();
    for (auto [key, field] : {std::pair{"from", &p.from}, std::pair{"to", &p.to}}) {
      if (auto it = row.find(key); it != row.end()) {
        if (!it->is_number_integer()) return invalid;
        *field = it->get<int64_t>();
      }
    }
    if (TrimSpace(p.name).empty() || p.from < 0 || (p.from > 0 && p.to < p.from) || (p.from == 0 && p.to != 0)) {
      return invalid;
    }
    out.push_back(std::move(p));
  }
  return Ok();
}

json::Value caseAnalysisSelectionJSON(const std::vector<CaseAnalysisPick>& picks) {
  json::Value rows = json::Value::array();
  for (const CaseAnalysisPick& p : picks) {
    json::Value row = {{"name", p.name}};
    if (p.from > 0) {
      row["from"] = p.from;
      row["to"] = p.to;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Status saveCaseAnalysisSelection(const pinnedCaseMaterialRoot& pinned, const std::vector<CaseAnalysisPick>& picks) {
  VUSK_TRY(ensureCasePrivateJSONDirectory(pinned, "案件材料/领域数据"));
  return writeCasePrivateJSONPinned(pinned, kSelectionFile, kMaxSelectionBytes,
                                    json::Value{{"version", 1}, {"materials", caseAnalysisSelectionJSON(picks)}});
}

}  // namespace vusk::desktop

// The hub's Markdown files as the overview reads them and the edits rewrite them: the one-liner
// and subtitle of positioning.md, the checkbox items of plan.md, the lead table of ledger.md and
// the period and targets of goals.md. Pure text in, text or records out; no file access.
//
//   MarketingOverviewData data;
//   parseLedger(ledger_text, "2026-12", data);        // leads counted, the newest 8 kept
//   std::string plan = VUSK_TRY(togglePlanItem(plan_text, 2, true));
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

// The stages a lead may take, in order; every new lead starts at the first.
inline constexpr std::string_view kMarketingLeadStages[] = {"咨询", "面谈", "委托", "未成"};
inline constexpr size_t kMarketingRecentLeads = 8;

struct MarketingPlanItem {
  int64_t index = 0;
  std::string text;
  bool done = false;
};

struct MarketingLead {
  int64_t row = 0;
  std::string date, source, matter, stage;
};

struct MarketingOverviewData {
  std::string dataDirectory;
  bool legacyDataPending = false;
  int64_t revision = 0;
  bool hasPositioning = false, hasDraft = false, hasStrategy = false;
  std::string strategyMD;
  bool hasFlywheel = false;
  std::string flywheelMD;
  bool hasGoals = false;
  std::string goalPeriod;
  std::map<std::string, int64_t> goalTargets;
  std::string oneLiner, subtitle, positioningMD, planTitle;
  std::vector<MarketingPlanItem> planItems;
  int64_t leadsTotal = 0, leadsThisMonth = 0;
  std::map<std::string, int64_t> leadsByStage, leadsBySource;
  std::vector<MarketingLead> recentLeads;
  std::vector<std::string> assetNames;
};

// The page's record: keys in the documented order, maps always objects, empty lists null.
json::Value marketingOverviewJSON(const MarketingOverviewData& data);

// The first non-empty line of the section under a heading holding `word`.
std::string sectionFirstLine(std::string_view text, std::string_view word);
// (value, found): the first bullet line beginning with `label`, its value cut before "（" or "(".
std::pair<std::string, bool> bulletValue(std::string_view text, std::string_view label);
// Field of practice, industry and city, the non-empty ones joined with " · ".
std::string positioningSubtitle(std::string_view text);
// The title and the checkbox items, numbered from 0 in file order.
std::pair<std::string, std::vector<MarketingPlanItem>> parsePlan(std::string_view text);
// The cells of a table row: outer bars stripped, "\|" and "\\" unescaped, each cell trimmed.
std::vector<std::string> splitTableRow(std::string_view line);
// Counts and the newest leads into `data`; `month` is "YYYY-MM" of the current local date.
void parseLedger(std::string_view text, std::string_view month, MarketingOverviewData& data);
void parseGoals(std::string_view text, MarketingOverviewData& data);
// The source before a parenthesised note.
std::string leadSourceKey(std::string_view source);

// ---- edits (the new content of the file) ----
// "plan item %d not found" when there is no such item.
Result<std::string> togglePlanItem(std::string_view plan, int64_t index, bool done);
// Trimmed, checked ("案源来源无效: 内容过长" …) and with every "|" escaped: the intent values.
Result<std::string> leadSourceValue(std::string_view source);
Result<std::string> leadMatterValue(std::string_view matter);
// The ledger (created with its heading and header when missing) with the new lead appended.
std::string appendLead(std::string_view ledger, bool exists, std::string_view source, std::string_view matter,
                       std::string_view date);
// "lead row %d not found" when there is no such data row.
Result<std::string> advanceLead(std::string_view ledger, int64_t row, std::string_view stage);
bool knownMarketingLeadStage(std::string_view stage);

// The current local date as "YYYY-MM-DD".
std::string marketingLocalDate();

}  // namespace vusk::desktop

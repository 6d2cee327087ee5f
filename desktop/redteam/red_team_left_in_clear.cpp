/*
 * Runs detection over the included text of a frozen bundle and keeps the findings that the case's
 * guard would leave unchanged, as a JSON list and as one notice sentence. The notice callback
 * builds that same JSON again and takes the sentence out of it, so the two cannot disagree.
 * Nothing is cached: the case's words are read from `root` on each call, so the same bundle can
 * give another answer later.
 */
#include "desktop/redteam/red_team_left_in_clear.h"

#include <algorithm>

#include "desktop/materials/case_materials_redaction_detect.h"
#include "desktop/materials/case_redaction_outbound.h"
#include "desktop/redteam/red_team_materials.h"

namespace vusk::desktop {
namespace {

// Every finding of `text` the case's words leave as it is, once each, "单位名称 中国工商银行".
std::vector<std::string> LeftInClearItems(std::string_view text, const std::string& root) {
  // Without the case's words (a listing entry that is no material) it errs on naming more.
  const caseOutboundTerms terms = readCaseOutboundTerms(root).value_or(caseOutboundTerms{.redacted = true});
  const outbound::Guard guard(terms.terms);
  std::vector<std::string> out;
  for (const CaseRedactionFinding& f : detectCaseRedactionsWithStatus(text).findings) {
    // The test is made on the finding by itself: if the guard changes even part of it, it is not
    // listed.
    if (guard.Redact(f.original) != f.original) continue;  // the send redacts it
    std::string item = f.typeLabel + " " + f.original;
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

json::Value RedTeamLeftInClearJSON(const redteam::FrozenMaterialBundle& bundle, const std::string& root) {
  std::vector<std::string> items = LeftInClearItems(RedTeamBundleText(bundle), root);
  // With 103 findings the first 100 stay and a last entry says "另有 3 项未逐一列出", so the list then
  // holds 101 entries.
  if (items.size() > kMaxRedTeamLeftInClearNamed) {
    const size_t more = items.size() - kMaxRedTeamLeftInClearNamed;
    items.resize(kMaxRedTeamLeftInClearNamed);
    items.push_back("另有 " + std::to_string(more) + " 项未逐一列出");
  }
  json::Value out = json::Value::object();
  json::Value left = json::Value::array();
  for (const std::string& item : items) left.push_back(item);
  if (!items.empty()) {
    std::string notice(kLeftInClearLead);
    for (size_t i = 0; i < items.size(); ++i) notice += (i ? "；" : "") + items[i];
    out["leftInClearNotice"] = notice;
  }
  out["leftInClear"] = std::move(left);
  return out;
}

caseLeftInClearNotice RedTeamLeftInClearNotice(const redteam::FrozenMaterialBundle& bundle, const std::string& root) {
  // Bundle and root are captured by value, so the callback may outlive the caller's own objects.
  return [bundle, root]() -> Result<std::string> {
    const json::Value told = RedTeamLeftInClearJSON(bundle, root);
    auto it = told.find("leftInClearNotice");
    return it != told.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
}

}  // namespace vusk::desktop

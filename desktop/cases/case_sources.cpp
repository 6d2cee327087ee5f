/*
 * Fills the two material hooks of a `CaseAppHooks` with callables that succeed with empty results,
 * and names the ones left empty in a given set.
 */
#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_domain.h"
#include "desktop/cases/cases.h"

namespace vusk::desktop {

CaseAppHooks caseSourcesWithoutMaterials() {
  CaseAppHooks hooks;
  hooks.listCompletedCaseMaterials = [](const std::string&) -> Result<completedCaseMaterials> {
    return completedCaseMaterials{};
  };
  hooks.redactedWritingMaterials = [](const std::string&, int64_t) -> Result<caseRedactedWritingMaterials> {
    return caseRedactedWritingMaterials{};
  };
  return hooks;
}

// Only assignment is tested, so the hooks filled above count as set and yield an empty list.
std::vector<std::string> unsetCaseSources(const CaseAppHooks& hooks) {
  std::vector<std::string> unset;
  if (!hooks.listCompletedCaseMaterials) unset.push_back("listCompletedCaseMaterials");
  if (!hooks.redactedWritingMaterials) unset.push_back("redactedWritingMaterials");
  return unset;
}

}  // namespace vusk::desktop

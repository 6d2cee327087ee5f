// The case's register as every reader sees it: the stored register, then the case's own name
// and every parsed material fed in, oldest first. Every preview of an apply-all and every
// guard of a tab reads it, so the last scan of each case is kept while nothing it was made of
// changed.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "desktop/cases/case_profile.h"
#include "desktop/materials/case_materials_redaction.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {

std::vector<std::string> caseRedactionCaseNames(std::string_view root) {
  std::vector<std::string> out = {caseProfileProjectLabel(root)};
  const std::string folder = fileutil::Base(std::string(root));
  if (!folder.empty() && folder != out.front()) out.push_back(folder);
  return out;
}

Result<caseRedactionCaseScan> scanCaseRedactionMaterialsPinned(const pinnedCaseMaterialRoot& pinned) {
  const CaseRedactionRegister stored = VUSK_TRY(readCaseRedactionRegisterPinned(pinned));
  return scanCaseRedactionMaterialsOverPinned(pinned, stored);
}

Result<caseRedactionCaseScan> scanCaseRedactionMaterialsOverPinned(const pinnedCaseMaterialRoot& pinned,
                                                                   const CaseRedactionRegister& stored) {
  json::Value listed = VUSK_TRY(listCaseRedactionDocumentsPinned(pinned));
  const std::vector<std::string> names = caseRedactionCaseNames(pinned.path());
  static std::mutex cache_mu;
  static std::map<std::string, std::pair<std::string, std::shared_ptr<const caseRedactionCaseScan>>> cache;
  std::string key = VUSK_TRY(json::Write(listed)) + VUSK_TRY(json::Write(caseRedactionRegisterJSON(stored)));
  for (const std::string& n : names) key += "\n" + n;
  {
    std::lock_guard lock(cache_mu);
    if (auto it = cache.find(pinned.path()); it != cache.end() && it->second.first == key) return *it->second.second;
  }
  std::vector<std::pair<int64_t, std::string>> order;
  for (const json::Value& doc : listed) order.emplace_back(doc["modifiedAt"].get<int64_t>(), doc["id"].get<std::string>());
  std::sort(order.begin(), order.end());
  caseRedactionCaseScan out;
  out.reg = stored;
  for (const std::string& n : names) feedCaseNameParties(out.reg, n);
  for (const auto& [modified, id] : order) {
    // A material that cannot be read (not UTF-8, too large) adds nothing; its own preview says why.
    auto text = readCaseRedactionDocumentPinned(pinned, id);
    if (!text.ok()) {
      out.unreadable.push_back(id);
      continue;
    }
    caseRedactionDetection d = detectCaseRedactionsWithStatus(*text, &out.reg);
    feedCaseRedactionRegister(out.reg, d);
    out.materials.push_back({id, std::move(d)});
  }
  std::lock_guard lock(cache_mu);
  if (cache.size() >= 64) cache.clear();
  cache[pinned.path()] = {key, std::make_shared<const caseRedactionCaseScan>(out)};
  return out;
}

}  // namespace vusk::desktop

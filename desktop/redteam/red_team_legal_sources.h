// The official legal authorities of a case's legal bundle: the lawyer searches the national law
// database with words that hold nothing of the case, pastes the text of one article, and the
// statute's official detail is fetched again; only an article found there word for word in the
// official outline joins the legal bundle, as a verified authority L001 … L100.
//
//   auto found = VUSK_TRY(sources->Search(ctx, request));   // "SearchRedTeamOfficialLegalAuthorities"
//   auto view = VUSK_TRY(sources->Add(ctx, request));       // "AddRedTeamOfficialLegalAuthority"
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/core/bridge.h"
#include "desktop/redteam/red_team_review.h"
#include "desktop/research/legal_research_official.h"
#include "internal/redteam/domain.h"

namespace vusk::desktop {

struct RedTeamLegalSourcesDeps {
  RedTeamState& state;
  std::shared_ptr<RedTeamReview> review;  // the workspace view
  RedTeamMaterialPreparations& preparations;  // the legal bundle's save
  std::shared_ptr<const OfficialLawClient> client;
  Context parent;  // the program's jobs: quitting ends a lookup
};

// `nextRedTeamLegalAuthorityID`: the smallest free L001 … L100, or "" when all are used.
std::string NextRedTeamLegalAuthorityID(const std::vector<redteam::FrozenLegalAuthority>& authorities);
// `redTeamOfficialDate`: the trimmed text when it is a calendar date YYYY-MM-DD, else "".
std::string RedTeamOfficialDate(std::string_view text);

class RedTeamLegalSources {
 public:
  explicit RedTeamLegalSources(RedTeamLegalSourcesDeps deps);
  Result<json::Value> Search(const json::Value& request);
  Result<json::Value> Add(const json::Value& request);

 private:
  RedTeamLegalSourcesDeps deps_;
};

void RegisterRedTeamLegalSourceMethods(BoundMethods& methods, std::shared_ptr<RedTeamLegalSources> sources);

}  // namespace vusk::desktop

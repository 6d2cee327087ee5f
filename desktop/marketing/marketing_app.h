// The marketing panel's bound methods: the overview of the account folder, the three edits
// (tick a plan item, log a lead, move a lead to another stage), each one journal commit, and the
// launch of a session kind's conversation. One process-wide hub mutex serialises all five; every
// call first finishes what a crash left unfinished (edits and launches).
//
//   RegisterMarketingMethods(app.methods(), {.tabs = app.tabs(), .topics = app.topics()});
//   // page: api.call("MarketingLogLead", "转介绍", "借款纠纷") then api.call("MarketingOverview")
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "desktop/core/bridge.h"
#include "desktop/marketing/marketing_launch.h"
#include "desktop/marketing/marketing_markdown.h"

namespace vusk::desktop {

inline constexpr size_t kMarketingAssetsMax = 2000;

class MarketingHub {
 public:
  using Deps = MarketingLaunches::Deps;
  explicit MarketingHub(Deps deps) : deps_(deps), launches_(deps) {}

  Result<MarketingOverviewData> overview();
  Status togglePlanItem(int64_t index, bool done);
  Status logLead(std::string_view source, std::string_view matter);
  Status advanceLead(int64_t row, std::string_view stage);
  // The opened tab's TabMeta.
  Result<json::Value> launchSessionWithOperation(std::string_view kind, bool reuse, std::string_view operation_id);
  Result<json::Value> launchSession(std::string_view kind, bool reuse);

 private:
  struct Edit {
    bool originalExists = false;
    std::string original, updated;
  };
  // The frame of an edit: the hub mutex, the store, launch recovery, then the mutation's own
  // recovery with this intent (done when it was this very request), then one commit.
  Status edit(std::string_view kind, const std::vector<std::string>& values, std::string_view target,
              const std::function<Result<Edit>(const MarketingStore&)>& build);

  Deps deps_;
  MarketingLaunches launches_;
};

// The hub mutex and the launch mutex (taken before it), one each per process.
std::mutex& marketingMu();
std::mutex& marketingLaunchMu();

// The names of assets/ in the account folder, newest-name first; hidden ones count, unlisted.
Result<std::vector<std::string>> listMarketingAssets(const MarketingStore& store);

void RegisterMarketingMethods(BoundMethods& methods, MarketingHub::Deps deps);

}  // namespace vusk::desktop

// The client of the national law database's public search and detail interface. A question
// becomes up to eight searches (title and full text, at most 3 in flight), the rows are merged
// and scored here, and each of the best five is confirmed through the detail interface: only
// records the database itself confirms reach the lawyer, with their table of contents.
//
// Every connection goes to an address the public-address rule admits (resolved here, dialled
// through libcurl's open-socket hook), never through a proxy; redirects stay on the database's
// own HTTPS host. Tests point `origin` at a fake on 127.0.0.1 and admit it with `guard.allow`,
// set by test code only.
//
//   auto results = VUSK_TRY(searchOfficialLaws(ctx, client, "《民法典》第五百七十七条"));
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/tool/builtin/ssrf_guard.h"

namespace vusk::desktop {

// The database's public origin.
inline constexpr std::string_view kOfficialLawOrigin = "https://flk.npc.gov.cn";

struct OfficialLawClientOptions {
  std::string origin = std::string(kOfficialLawOrigin);
  std::string caFile;         // empty: the system's trust store
  builtin::FetchGuard guard;  // empty: the system resolver and the public-address rule alone
  std::chrono::milliseconds requestLimit{10000};  // one exchange, its redirects included
};

// The shared client: settings only, every exchange opens its own connection.
struct OfficialLawClient {
  std::string base;  // the origin without trailing "/"
  std::string host;  // lower case, without port
  OfficialLawClientOptions options;
};
std::shared_ptr<const OfficialLawClient> newOfficialLegalHTTPClient(OfficialLawClientOptions options = {});

struct npcSearchStrategy {
  std::string Query;
  int Scope = 1;  // 1 titles, 2 full text
  int Mode = 1;   // 1 exact, 2 fuzzy
  std::vector<std::string> Status;
  std::string Label;
};

struct npcSearchRow {
  std::string bbbs, title, flxz, zdjgName, gbrq, sxrq;
  json::Value sxx;
  double score = 0;
};

struct npcContentNode {
  std::string title;
  std::vector<npcContentNode> children;
};

struct npcDetail {
  std::string bbbs, title, flxz, zdjgName, gbrq, sxrq;
  json::Value sxx;
  npcContentNode content;
};

// A statute's articles as its detail carries them ("第五条 …" nodes), by number and sub-number
// (第十条之一: {10, 1}), each with its text cut to 300 characters.
using npcArticleIndex = std::map<std::pair<int64_t, int64_t>, std::string>;
bool npcArticleTitle(std::string_view title);
npcArticleIndex collectNPCArticles(const npcContentNode& root);

struct OfficialLawResult {
  std::string id, title, lawType, authority, publishDate, effectiveDate, validity, detailUrl;
  std::vector<std::string> outline;  // its parts and chapters, without the articles
  double score = 0;
  std::vector<std::string> strategies;
  std::shared_ptr<const npcArticleIndex> articles;  // for the article check; not shown
};
json::Value officialLawResultJSON(const OfficialLawResult& r);

std::vector<std::string> legalResearchQueryCandidates(std::string_view query);
std::vector<npcSearchStrategy> buildNPCSearchStrategies(std::string_view query);
double scoreNPCRow(const npcSearchRow& row, std::string_view query, const std::vector<std::string>& labels);
double legalResearchIntentTitleAdjustment(std::string_view query, std::string_view compact_title);
std::string buildNPCDetailURL(std::string_view base, std::string_view id, std::string_view title);
std::string stripNPCText(std::string_view text);
// The detail's headings breadth first; with `skip_articles`, its parts and chapters only.
std::vector<std::string> collectNPCOutline(const npcContentNode& root, size_t limit, bool skip_articles = false);
std::string npcValidityCode(const json::Value& v);
std::string npcValidityLabelWithFallback(const json::Value& v, std::string_view fallback);
std::string defaultText(std::string_view text, std::string_view fallback);
std::string collapseWhitespace(std::string_view text);
bool legalResearchPublicIP(const builtin::IPAddr& ip);
// nullopt while the context runs; the timeout or cancellation message after.
std::optional<Error> legalResearchContextError(const Context& ctx);

// The search body of one strategy, keys ascending.
std::string npcSearchBody(const npcSearchStrategy& s);

Result<std::vector<npcSearchRow>> searchNPCByStrategy(const Context& ctx, const OfficialLawClient& client,
                                                      const npcSearchStrategy& strategy);
Result<npcDetail> fetchNPCDetail(const Context& ctx, const OfficialLawClient& client, const std::string& id);
// At most 5 verified results, best first.
Result<std::vector<OfficialLawResult>> searchOfficialLaws(const Context& ctx, const OfficialLawClient& client,
                                                          std::string_view query);

}  // namespace vusk::desktop

// Searching the national law database for the red team and adding an article found word for
// word in the statute's official detail to the case's legal bundle. The database is asked only
// outside every lock; the case access is checked again after each answer.
#include "desktop/redteam/red_team_legal_sources.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>

#include "desktop/cases/case_analysis.h"
#include "desktop/research/legal_research.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr auto kLookupLimit = std::chrono::seconds(20);
constexpr size_t kMaxAuthorities = 100;
constexpr size_t kMaxOutlineLines = 1000;

// A missing key and a value of another type both give "", so the emptiness and form checks of the
// callers catch them alike.
std::string Text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Counts characters and not bytes by skipping UTF-8 continuation bytes (10xxxxxx): "第一条" is 9
// bytes but counts as 3, so the limits of 500 and 1024 mean the same for Chinese and Latin text.
size_t Chars(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool SameAuthority(const redteam::FrozenLegalAuthority& a, const redteam::FrozenLegalAuthority& b) {
  return redteam::AuthorityToJSON(a) == redteam::AuthorityToJSON(b);
}

}  // namespace

// Tries the numbers upwards, so a gap is filled first: with L001 and L003 in use the answer is
// L002.
std::string NextRedTeamLegalAuthorityID(const std::vector<redteam::FrozenLegalAuthority>& authorities) {
  for (int n = 1; n <= static_cast<int>(kMaxAuthorities); ++n) {
    char id[8];
    std::snprintf(id, sizeof id, "L%03d", n);
    bool used = std::any_of(authorities.begin(), authorities.end(),
                            [&](const redteam::FrozenLegalAuthority& a) { return a.AuthorityID == id; });
    if (!used) return id;
  }
  return "";
}

std::string RedTeamOfficialDate(std::string_view text) {
  const std::string s(TrimSpace(text));
  static const RE2 form("\\d{4}-\\d{2}-\\d{2}");
  // The pattern settles only the shape. The round trip through a timestamp then settles the
  // calendar: a text such as 2023-02-30 comes back only if it parses and formats to the very same
  // ten characters.
  if (!RE2::FullMatch(s, form)) return "";
  auto t = ParseRFC3339(s + "T00:00:00Z");
  return t.ok() && FormatRFC3339Nano(*t).substr(0, 10) == s ? s : "";
}

RedTeamLegalSources::RedTeamLegalSources(RedTeamLegalSourcesDeps deps) : deps_(std::move(deps)) {}

// Checks run from cheap to costly: the lawyer's confirmation, the query's size, then the case's
// own redaction rule, and only after these does the query leave for the database. Only the JSON
// boolean true confirms; "true" as a string or 1 is refused.
Result<json::Value> RedTeamLegalSources::Search(const json::Value& req) {
  if (!req.is_object()) return Error::New("请先确认检索词不含当事人、案号或案件敏感事实");
  redTeamAccessLease access = VUSK_TRY(deps_.state.Capture(Text(req, "workspaceRoot")));
  const std::string query(TrimSpace(Text(req, "query")));
  auto confirmed = req.find("confirmedSafeQuery");
  if (confirmed == req.end() || !confirmed->is_boolean() || !confirmed->get<bool>()) {
    return Error::New("请先确认检索词不含当事人、案号或案件敏感事实");
  }
  if (query.empty() || Chars(query) > 500 || query.find('\0') != std::string::npos) {
    return Error::New("官方法律检索词为空或超过安全上限");
  }
  // A redacted case's names and numbers stay on this machine, as on the research page.
  VUSK_TRY(checkOfficialLawQuery(access.Access.Root, query, VUSK_TRY(caseAnalysisRedactionEnabled(access.Access.Root))));
  auto [ctx, cancel] = Context::WithTimeout(deps_.parent, kLookupLimit);
  auto results = searchOfficialLaws(ctx, *deps_.client, query);
  cancel();
  if (!results.ok()) return results.error();
  // The lookup may take up to 20 seconds, in which the lawyer can switch tabs or lose the case.
  // Results are handed out only if the captured lease still holds.
  VUSK_TRY(deps_.state.Revalidate(access));
  json::Value list = json::Value::array();
  for (const auto& r : *results) list.push_back(officialLawResultJSON(r));
  return json::Value{{"query", query},
                     {"results", std::move(list)},
                     {"searchedAt", FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))}};
}

// Takes only the record id and the pasted line from the request. Title, issuer, status and dates
// come from the official detail fetched here, and the stored text is the outline line that equals
// the pasted one. Nothing is saved before the last step, so each earlier refusal leaves the bundle
// as it was.
Result<json::Value> RedTeamLegalSources::Add(const json::Value& req) {
  if (!req.is_object()) return Error::New("律师尚未确认官方原文、效力与本案适用性");
  redTeamAccessLease access = VUSK_TRY(deps_.state.Capture(Text(req, "workspaceRoot")));
  const std::string record_id(TrimSpace(Text(req, "officialRecordId")));
  const std::string pasted = stripNPCText(Text(req, "officialLocatorText"));
  auto confirmed = req.find("confirmedByLawyer");
  if (confirmed == req.end() || !confirmed->is_boolean() || !confirmed->get<bool>()) {
    return Error::New("律师尚未确认官方原文、效力与本案适用性");
  }
  static const RE2 id_form("[A-Za-z0-9_-]{1,128}");
  if (!RE2::FullMatch(record_id, id_form) || pasted.empty() || Chars(pasted) > 1024 ||
      pasted.find('\0') != std::string::npos) {
    return Error::New("官方法律记录或原文定位无效");
  }
  auto expected = req.find("expectedRevision");
  // Negative numbers and fractions are refused here, which lets the later get<uint64_t>() read the
  // revision without a wrong conversion.
  if (expected == req.end() || !expected->is_number_unsigned()) return Error::New("红队数据已在其他窗口更新，请重新加载");

  auto [ctx, cancel] = Context::WithTimeout(deps_.parent, kLookupLimit);
  auto detail = fetchNPCDetail(ctx, *deps_.client, record_id);
  cancel();
  if (!detail.ok()) return Error::New("官方详情回查失败，未加入红队法律依据");
  VUSK_TRY(deps_.state.Revalidate(access));

  // Captures the first article, paragraph or item number in the line: "第十二条 ……" gives "第十二条",
  // which later ends the locator after the title.
  static const RE2 article("(第[零〇一二三四五六七八九十百千万两0-9]{1,16}(?:条|款|项))");
  std::string matched, number;
  for (const std::string& line : collectNPCOutline(detail->content, kMaxOutlineLines)) {
    // The whole line must be equal, and the first equal line decides. If it carries no article
    // number, `matched` stays empty and the request fails just as if the line had not been found.
    if (line != pasted) continue;
    if (RE2::PartialMatch(line, article, &number)) matched = line;
    break;
  }
  if (matched.empty()) return Error::New("所选条文无法在官方详情中逐字定位，未加入红队法律依据");
  redteam::FrozenLegalAuthority added;
  added.Title = stripNPCText(detail->title);
  added.Issuer = stripNPCText(detail->zdjgName);
  // The empty fallback turns an unknown validity code into "", which the next check refuses, so no
  // authority is stored without a status.
  added.Status = npcValidityLabelWithFallback(detail->sxx, "");
  if (added.Title.empty() || added.Issuer.empty() || added.Status.empty()) {
    return Error::New("官方详情缺少法规名称、制定机关或可识别效力状态，未加入红队法律依据");
  }

  json::Value view = VUSK_TRY(deps_.review->Workspace(access.Access.Root));
  // A view without a revision counts as revision 0. The same expected revision is passed on with
  // the save.
  if (view.value("revision", uint64_t{0}) != expected->get<uint64_t>()) {
    return Error::New("红队数据已在其他窗口更新，请重新加载");
  }
  std::vector<redteam::FrozenLegalAuthority> authorities;
  if (view.contains("legal")) {
    auto legal = redteam::LegalBundleFromJSON(view["legal"]);
    if (!legal.ok()) return Error::New("红队法律包损坏");
    authorities = legal->Authorities;
  }
  // The id may be "" here without being stored: that needs all of L001 to L100 in use, so the list
  // is full and the new entry either takes over an existing id below or is refused.
  added.AuthorityID = NextRedTeamLegalAuthorityID(authorities);
  added.LocalLocator = "npc-record:" + record_id;
  added.Locator = "《" + added.Title + "》" + number;
  added.Text = matched;
  added.Jurisdiction = "中华人民共和国";
  std::string base = deps_.client->base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  added.ProviderSafeSourceURL = base + "/";
  added.PublishedOn = RedTeamOfficialDate(detail->gbrq);
  added.EffectiveOn = RedTeamOfficialDate(detail->sxrq);
  added.RetrievedAt = FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  added.Verified = true;
  added.ContentSHA256 = redteam::SHA256Text(added.Text);

  // Record and locator together make the key, so two articles of one statute are separate entries,
  // while adding one again updates it in place under its old id and works even when the list is
  // full.
  auto same = std::find_if(authorities.begin(), authorities.end(), [&](const redteam::FrozenLegalAuthority& a) {
    return a.LocalLocator == added.LocalLocator && a.Locator == added.Locator;
  });
  if (same != authorities.end()) {
    added.AuthorityID = same->AuthorityID;
    if (SameAuthority(*same, added)) return view;
    *same = added;
  } else if (authorities.size() < kMaxAuthorities) {
    authorities.push_back(added);
  } else {
    return Error::New("法律来源超过安全上限");
  }
  return deps_.preparations.SaveLegalAuthorities({.WorkspaceRoot = access.Access.Root,
                                                 .ExpectedRevision = expected->get<uint64_t>(),
                                                 .Authorities = std::move(authorities)});
}

void RegisterRedTeamLegalSourceMethods(BoundMethods& methods, std::shared_ptr<RedTeamLegalSources> sources) {
  // A call without arguments yields null, which is no object, so Search and Add answer it with
  // their ordinary refusal.
  auto first = [](const json::Value& args) { return args.is_array() && !args.empty() ? args[0] : json::Value(); };
  methods.Register("SearchRedTeamOfficialLegalAuthorities", [sources, first](const json::Value& args) -> Result<json::Value> {
    return sources->Search(first(args));
  });
  methods.Register("AddRedTeamOfficialLegalAuthority", [sources, first](const json::Value& args) -> Result<json::Value> {
    return sources->Add(first(args));
  });
}

}  // namespace vusk::desktop

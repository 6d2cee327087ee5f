/*
 * Finds the statute articles a question cites and checks each against the official text. The
 * question is first reduced to pairs of act and article number, with Chinese numerals turned into
 * integers. Each act is then matched to a statute among the results already found, or failing that
 * through one more search that takes in repealed versions. The statute's content tree is flattened
 * into an index keyed by article number and 之 number, and the lookup there, together with the
 * statute's validity, decides the status. Where no check can be run, the same citations are listed
 * with a reason instead.
 */
#include "desktop/research/legal_research_articles.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <deque>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

// In characters, not bytes.
constexpr size_t kMaxArticleText = 300;

// The groups are the whole citation, the number and the optional number after 之. 第一百二十条之一 gives
// 一百二十 and 一; without 之 the last group comes back empty.
const RE2& CitedArticle() {
  static const RE2 re("(第\\s*([零〇一二三四五六七八九十百千万两0-9]+)\\s*条(?:\\s*之\\s*([一二三四五六七八九十0-9]+))?)");
  return re;
}

// The act a stretch of the question names last: a 《title》, else the run of Chinese ending in
// a word statutes end with ("…合同法", "…条例").
std::string LastActName(std::string_view text) {
  static const RE2 bracketed("《([^《》]{1,80})》");
  // Anchored at the end, so an act counts only if it stands directly before the citation, with at
  // most marks, spaces or 的 between them.
  static const RE2 named("(\\p{Han}+(?:法典|法|条例|规定|办法|解释|决定))[\\s，,、的]*$");
  std::string act;
  re2::StringPiece rest(text.data(), text.size());
  std::string found;
  while (RE2::FindAndConsume(&rest, bracketed, &found)) act = found;
  // A bracketed title wins over an unbracketed name, even one that stands closer to the citation.
  if (!act.empty()) return std::string(TrimSpace(act));
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), named, &found)) return "";
  // The words a question puts before the act are not its name ("与民法典", "请查询合同法").
  static const RE2 lead("^(?:与|和|及|以及|或者|或|并|依照|依据|根据|按照|参照|适用|违反|请|帮我|查询|检索|查找|查一下|关于)+");
  RE2::Replace(&found, lead, "");
  // The run of Chinese takes in the words before the act, so 请查询合同法 is cut to 合同法. If only one
  // character is left, as with 违反法, no act was named.
  return RuneCount(found) >= 2 ? found : "";
}

// A title or an act name as compared: marks, spaces and the country's name dropped.
std::string CompactTitle(std::string_view text) {
  std::string out(text);
  // Spaces go before the country's name, so that a name broken by a space is still recognised.
  // 《中华人民共和国民法典》 becomes 民法典.
  for (std::string_view drop : {"《", "》", " ", "\u3000", "中华人民共和国"}) {
    size_t at = 0;
    while ((at = out.find(drop, at)) != std::string::npos) out.erase(at, drop.size());
  }
  return out;
}

// Whether a statute of this title is the act cited ("民法典" in "中华人民共和国民法典", or the
// title's short form at the end of "请查合同法").
bool NamesAct(std::string_view act, std::string_view title) {
  const std::string a = CompactTitle(act), t = CompactTitle(title);
  // An empty string is found in every title, so an act that compacts to nothing would match them
  // all.
  if (a.empty() || t.empty()) return false;
  return t.find(a) != std::string::npos || a.find(t) != std::string::npos;
}

std::string Quoted(std::string_view title) { return "《" + std::string(title) + "》"; }

std::string CutText(std::string_view text) {
  if (RuneCount(text) <= kMaxArticleText) return std::string(text);
  size_t pos = 0;
  // Steps over whole characters by their byte length, so the cut cannot fall inside one.
  for (size_t i = 0; i < kMaxArticleText; ++i) pos += DecodeRune(text, pos).second;
  return std::string(text.substr(0, pos)) + "…";
}

// One cited article against one statute as the database gave it.
LegalArticleCheck Judge(const legalCitedArticle& cited, const std::string& title, const std::string& validity,
                        const std::string& url, const npcArticleIndex* articles) {
  // The order of the tests decides which status wins. Repeal comes first and is reported even
  // without any text; a missing text comes before a missing article, since an article cannot be
  // called absent from a text that was not supplied.
  LegalArticleCheck c{.act = cited.act, .article = cited.article, .lawTitle = title, .validity = validity,
                      .detailUrl = url};
  const bool text = articles && !articles->empty();
  // Without text the iterator is a mere placeholder; found is then false, and it is not compared
  // or dereferenced.
  const auto it = text ? articles->find({cited.number, cited.sub}) : npcArticleIndex::const_iterator();
  const bool found = text && it != articles->end();
  if (found) c.articleText = it->second;
  if (validity == "已废止") {
    c.status = "repealed";
    c.message = Quoted(title) + "已废止，不能作为现行依据";
    if (found) c.message += "；" + cited.article + "见于其废止前的文本";
    return c;
  }
  if (!text) {
    c.status = "article_unchecked";
    c.message = "官方来源未提供" + Quoted(title) + "的条文原文，" + cited.article + "未逐条核对";
    return c;
  }
  if (!found) {
    c.status = "article_not_found";
    // The index is ordered, so its last key holds the highest article number, and that is the
    // figure given as the total. Inserted articles such as 第一百二十条之一 do not add to it.
    c.message = fmt::format("{}中没有{}（官方文本共 {} 条）", Quoted(title), cited.article,
                            articles->rbegin()->first.first);
    return c;
  }
  // The article exists, but any label other than 现行有效 lands here, the fallback 未标注 included.
  if (validity != "现行有效") {
    c.status = "not_current";
    c.message = Quoted(title) + "的效力为“" + validity + "”，请核对现行文本";
    return c;
  }
  c.status = "verified";
  c.message = cited.article + "见于" + Quoted(title) + "的官方文本";
  return c;
}

// The statute a search over every validity finds for an act none of the current results names.
Result<std::optional<OfficialLawResult>> FindAnyValidity(const Context& ctx, const OfficialLawClient& client,
                                                         const std::string& act) {
  const std::vector<std::string> names = legalResearchQueryCandidates(act);
  if (names.empty()) return std::optional<OfficialLawResult>{};
  const npcSearchStrategy strategy{names.back(), 1, 2, {}, "标题模糊:" + names.back()};
  const std::vector<npcSearchRow> rows = VUSK_TRY(searchNPCByStrategy(ctx, client, strategy));
  const npcSearchRow* best = nullptr;
  for (const npcSearchRow& row : rows) {
    // The search may return titles that merely resemble the act, so each row has to pass the name
    // comparison.
    if (!NamesAct(act, stripNPCText(row.title))) continue;
    // The version in force first, else the first the database lists.
    if (!best || (npcValidityCode(row.sxx) == "3" && npcValidityCode(best->sxx) != "3")) best = &row;
  }
  if (!best) return std::optional<OfficialLawResult>{};
  // Details are fetched for the chosen row alone. An error here or in the search goes to the
  // caller, whereas an empty optional means that no statute bears the name.
  const npcDetail detail = VUSK_TRY(fetchNPCDetail(ctx, client, best->bbbs));
  OfficialLawResult r;
  r.id = best->bbbs;
  r.title = stripNPCText(detail.title);
  // The validity comes from the detail, else from the search row, else it reads 未标注.
  r.validity = npcValidityLabelWithFallback(detail.sxx, npcValidityLabelWithFallback(best->sxx, "未标注"));
  r.detailUrl = buildNPCDetailURL(client.base, r.id, r.title);
  r.articles = std::make_shared<const npcArticleIndex>(collectNPCArticles(detail.content));
  return std::optional<OfficialLawResult>(std::move(r));
}

}  // namespace

// Returns 0 for whatever it cannot read, and callers drop citations whose number is 0.
int64_t parseLegalArticleNumber(std::string_view digits) {
  // 48 bytes are 16 Chinese numerals of three bytes each.
  if (digits.empty() || digits.size() > 48) return 0;
  if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Nine digits at most, so stoll cannot go out of range.
    return digits.size() <= 9 ? std::stoll(std::string(digits)) : 0;
  }
  static const std::pair<std::string_view, int> kDigits[] = {{"零", 0}, {"〇", 0}, {"一", 1}, {"二", 2}, {"两", 2},
                                                             {"三", 3}, {"四", 4}, {"五", 5}, {"六", 6}, {"七", 7},
                                                             {"八", 8}, {"九", 9}};
  static const std::pair<std::string_view, int> kUnits[] = {{"十", 10}, {"百", 100}, {"千", 1000}, {"万", 10000}};
  // For 五百七十七, 五 waits in pending, 百 makes section 500, 七十 raises it to 570, and the last 七 is
  // still pending and is added at the end: 577.
  int64_t total = 0, section = 0, pending = -1;  // pending: a digit not yet given its unit
  size_t pos = 0;
  while (pos < digits.size()) {
    const std::string_view rest = digits.substr(pos);
    bool matched = false;
    for (auto [text, value] : kDigits) {
      if (!rest.starts_with(text)) continue;
      // A later digit replaces a pending one, which is how the 零 in 一百零五 drops out and leaves 105.
      pending = value;
      pos += text.size();
      matched = true;
      break;
    }
    if (matched) continue;
    for (auto [text, unit] : kUnits) {
      if (!rest.starts_with(text)) continue;
      if (unit == 10000) {
        // 万 multiplies all that was read before it. 一万二千 gives 10000 here, and 二千 then starts a
        // new section: 12000.
        total = (total + section + std::max<int64_t>(pending, 0)) * unit;
        section = 0;
      } else {
        section += (pending < 0 ? 1 : pending) * unit;  // 十一: the leading one is left out
      }
      pending = -1;
      pos += text.size();
      matched = true;
      break;
    }
    // Covers mixed writing such as 1百, since ASCII digits are accepted only when the whole number
    // consists of them.
    if (!matched) return 0;
  }
  return total + section + std::max<int64_t>(pending, 0);
}

std::vector<legalCitedArticle> legalResearchCitedArticles(std::string_view question) {
  std::vector<legalCitedArticle> out;
  re2::StringPiece rest(question.data(), question.size());
  std::string act, whole, number, sub;
  // Start of the stretch searched for an act's name: the end of the previous citation.
  const char* from = question.data();
  while (out.size() < kMaxCitedArticles && RE2::FindAndConsume(&rest, CitedArticle(), &whole, &number, &sub)) {
    const char* start = rest.data() - whole.size();
    // The act carries over when the stretch names none. In 民法典第五百七十七条和第五百八十四条 only 和 stands before
    // the second article, so it is taken as 民法典 too.
    if (std::string named = LastActName(std::string_view(from, start - from)); !named.empty()) act = named;
    from = rest.data();
    legalCitedArticle c{.act = act, .number = parseLegalArticleNumber(number),
                        .sub = sub.empty() ? 0 : parseLegalArticleNumber(sub)};
    if (c.number <= 0) continue;
    for (char ch : whole) {
      if (ch != ' ' && ch != '\t') c.article.push_back(ch);
    }
    // Acts are compared in compact form and numbers as integers, so 《民法典》第577条 and
    // 中华人民共和国民法典第五百七十七条 count once, in the spelling that came first.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const legalCitedArticle& o) {
      return o.number == c.number && o.sub == c.sub && CompactTitle(o.act) == CompactTitle(c.act);
    });
    if (!seen) out.push_back(std::move(c));
  }
  return out;
}

// Statute text sets the heading apart with a space (often the ideographic U+3000) or a bracketed
// title: "第五百七十七条　当事人……", "第五百七十七条【违约责任】当事人……".
bool npcArticleTitle(std::string_view title) {
  // After 条 there must be a space, a 【 or the end, which keeps out running text such as 第五条规定的情形.
  static const RE2 heading(
      "第\\s*[零〇一二三四五六七八九十百千万两0-9]+\\s*条(?:\\s*之\\s*[一二三四五六七八九十0-9]+)?(?:\\s|\\x{3000}|【|$).*");
  return RE2::FullMatch(re2::StringPiece(title.data(), title.size()), heading);
}

npcArticleIndex collectNPCArticles(const npcContentNode& root) {
  static const RE2 article(
      "第\\s*([零〇一二三四五六七八九十百千万两0-9]+)\\s*条(?:\\s*之\\s*([一二三四五六七八九十0-9]+))?"
      "(?:(?:\\s|\\x{3000})+(.*)|(【.*))?");
  npcArticleIndex out;
  // Walks the tree level by level. The queue holds pointers into root, so nothing is copied.
  std::deque<const npcContentNode*> queue{&root};
  while (!queue.empty()) {
    const npcContentNode* n = queue.front();
    queue.pop_front();
    for (const npcContentNode& c : n->children) queue.push_back(&c);
    const std::string title = stripNPCText(n->title);
    std::string number, sub, text, bracketed;
    if (!RE2::FullMatch(title, article, &number, &sub, &text, &bracketed)) continue;
    // A bracketed heading is kept with its text, brackets included.
    if (text.empty()) text = std::move(bracketed);
    const int64_t at = parseLegalArticleNumber(number);
    if (at <= 0) continue;
    // emplace does not overwrite, so if a number occurs twice, the first one met, at the shallower
    // level, stays.
    out.emplace(std::pair{at, sub.empty() ? int64_t{0} : parseLegalArticleNumber(sub)}, CutText(text));
  }
  return out;
}

json::Value legalArticleCheckJSON(const LegalArticleCheck& c) {
  return {{"act", c.act},           {"article", c.article},     {"status", c.status},
          {"lawTitle", c.lawTitle}, {"validity", c.validity},   {"detailUrl", c.detailUrl},
          {"articleText", c.articleText}, {"message", c.message}};
}

// Keeps one entry for each citation, so the page can show what was left unchecked and why.
std::vector<LegalArticleCheck> uncheckedLegalResearchArticles(std::string_view question, std::string_view why) {
  std::vector<LegalArticleCheck> out;
  for (const legalCitedArticle& cited : legalResearchCitedArticles(question)) {
    out.push_back({.act = cited.act, .article = cited.article, .status = "check_failed",
                   .message = std::string(why)});
  }
  return out;
}

Result<std::vector<LegalArticleCheck>> checkLegalResearchArticles(const Context& ctx, const OfficialLawClient& client,
                                                                  std::string_view question,
                                                                  const std::vector<OfficialLawResult>& results) {
  std::vector<LegalArticleCheck> out;
  std::map<std::string, std::optional<OfficialLawResult>> looked_up;  // by compact act name
  for (const legalCitedArticle& cited : legalResearchCitedArticles(question)) {
    const OfficialLawResult* statute = nullptr;
    for (const OfficialLawResult& r : results) {
      // An article cited without any act is checked against the first result. With no results the
      // loop body does not run, so front() is not reached on an empty vector.
      if (cited.act.empty() ? &r == &results.front() : NamesAct(cited.act, r.title)) {
        statute = &r;
        break;
      }
    }
    if (!statute && !cited.act.empty()) {
      // One search per act, however many of its articles are cited. An act that was not found
      // stays in the map as an empty optional and is not searched for again.
      auto [it, fresh] = looked_up.try_emplace(CompactTitle(cited.act));
      if (fresh) {
        auto found = FindAnyValidity(ctx, client, cited.act);
        if (!found.ok()) {
          // A cancelled or expired context ends the whole check with its error. Any other failure
          // marks this one article and the loop goes on.
          if (auto err = legalResearchContextError(ctx)) return *err;
          // The entry is removed so that the next article of the same act tries again instead of
          // passing for an act that does not exist.
          looked_up.erase(it);
          out.push_back({.act = cited.act, .article = cited.article, .status = "check_failed",
                         .message = "未能向官方来源核对" + Quoted(cited.act) + cited.article + "：" + found.error().Text()});
          continue;
        }
        it->second = std::move(*found);
      }
      // The pointer goes into the map, whose nodes stay in place when others are inserted.
      if (it->second) statute = &*it->second;
    }
    if (!statute) {
      out.push_back({.act = cited.act, .article = cited.article, .status = "act_not_found",
                     .message = cited.act.empty() ? "官方来源未找到可核对" + cited.article + "的法规"
                                                  : "官方来源未找到" + Quoted(cited.act) + "，请核对法规名称"});
      continue;
    }
    out.push_back(Judge(cited, statute->title, statute->validity, statute->detailUrl, statute->articles.get()));
  }
  return out;
}

}  // namespace vusk::desktop

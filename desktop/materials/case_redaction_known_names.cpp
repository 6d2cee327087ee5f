/*
 * Finds names in a document's text in two ways: short forms that the text itself defines, as in
 * （以下简称“恒远建材”）, and names the caller already has, matched in folded form. A third check tells
 * whether a name found at some place is part of a law's or document's title. Positions going in
 * and out are byte offsets into the caller's UTF-8 text, while length limits count characters.
 * Nothing is kept between calls.
 */
#include "desktop/materials/case_redaction_known_names.h"

#include <algorithm>
#include <unordered_map>

#include "desktop/materials/case_materials_redaction_names.h"
#include "internal/base/format.h"
#include "internal/outbound/fold.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kDefinitions[] = {"（以下简称", "(以下简称", "（以下称", "(以下称", "（下称", "(下称",
                                             "（简称",     "(简称",     "，以下简称", "，下称",  ",下称",   "，简称"};
// What a document calls a party that is no name of it.
constexpr std::string_view kNoShortForms[] = {"本公司", "该公司", "公司", "我司", "贵司", "我方", "对方", "双方",
                                              "本院",   "合同",   "本合同", "协议", "本协议", "各方", "一方"};
constexpr std::string_view kOpeningQuotes[] = {"“", "\"", "「", "『", "‘", "'"};
constexpr size_t kMaxShortFormRunes = 16;

// Byte width of the character at i, at least 1 so that the loops here advance even over bytes that
// do not decode.
size_t RuneAt(std::string_view s, size_t i) { return static_cast<size_t>(std::max(1, DecodeRune(s, i).second)); }

bool NameRune(int32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= '0' && r <= '9') ||
         (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || r == 0x00B7;
}

}  // namespace

size_t caseRedactionDefinitionAt(std::string_view text, size_t from) {
  size_t best = std::string_view::npos;
  // npos is the largest size_t, so a phrase that is absent never wins the min, and npos comes back
  // only when none is found.
  for (std::string_view d : kDefinitions) best = std::min(best, text.find(d, from));
  return best;
}

size_t caseRedactionDefinitionEnd(std::string_view text, size_t at) {
  for (std::string_view d : kDefinitions) {
    if (text.substr(at).starts_with(d)) return at + d.size();
  }
  // Without a definition at `at` the offset comes back unchanged.
  return at;
}

std::vector<caseRedactionAlias> findCaseRedactionAliases(std::string_view text) {
  std::vector<caseRedactionAlias> out;
  // Restarting one byte on is enough: each phrase begins with an ASCII or lead byte, so none can
  // match from inside a character.
  for (size_t at = caseRedactionDefinitionAt(text, 0); at != std::string_view::npos;
       at = caseRedactionDefinitionAt(text, at + 1)) {
    size_t pos = caseRedactionDefinitionEnd(text, at);
    // Each lead is tried once in this order, so "为：" is passed over whole.
    for (std::string_view lead : {"为", "：", ":"}) {
      if (text.substr(pos).starts_with(lead)) pos += lead.size();
    }
    for (std::string_view q : kOpeningQuotes) {
      if (text.substr(pos).starts_with(q)) {
        pos += q.size();
        break;
      }
    }
    // The short form runs to the first character no name holds, such as a closing quote or
    // bracket. For （以下简称“恒远建材”） the phrase takes 15 bytes and the quote 3, so pos is at + 18 and
    // end is at + 30.
    size_t end = pos, runes = 0;
    while (end < text.size() && runes < kMaxShortFormRunes) {
      const int32_t r = DecodeRune(text, end).first;
      if (!NameRune(r)) break;
      end += RuneAt(text, end);
      ++runes;
    }
    const std::string_view alias = text.substr(pos, end - pos);
    // A run that reaches 16 characters was cut by the limit and is more likely a sentence than a
    // name, so 15 is the longest kept. An empty or one-character form is dropped too.
    if (runes < 2 || runes >= kMaxShortFormRunes || caseRedactionPartyWordAt(alias, 0) == alias.size() ||
        std::find(std::begin(kNoShortForms), std::end(kNoShortForms), alias) != std::end(kNoShortForms)) {
      continue;
    }
    out.push_back({at, pos, end});
  }
  return out;
}

bool caseRedactionTitleName(std::string_view text, size_t start, size_t end) {
  const std::string_view name = text.substr(start, end - start);
  if (name.starts_with("中华人民共和国")) return true;
  // A statute: "公司法", but not the company's "法定代表人" or "法务".
  const std::string_view after = text.substr(end);
  if (after.starts_with("法") && !after.starts_with("法定") && !after.starts_with("法人") &&
      !after.starts_with("法务") && !after.starts_with("法院")) {
    return true;
  }
  // Inside a title's brackets on its line.
  const size_t line = text.rfind('\n', start);
  // Only the part of the line before the name is looked at.
  const std::string_view before = text.substr(line == std::string_view::npos ? 0 : line + 1,
                                              start - (line == std::string_view::npos ? 0 : line + 1));
  const size_t open = before.rfind("《");
  // The last 《 must still be open where the name starts: 恒远公司 is in a title in 《恒远公司章程》 but not in
  // 《合同》恒远公司.
  return open != std::string_view::npos && before.find("》", open) == std::string_view::npos;
}

std::vector<caseRedactionKnownSpan> findCaseRedactionKnownNames(std::string_view text,
                                                                const std::vector<caseRedactionKnownName>& names,
                                                                size_t max) {
  std::vector<std::string> keys;
  std::vector<size_t> order;
  for (size_t i = 0; i < names.size(); ++i) {
    // Every name gets a key, even one too short to search for, so an index into keys is also an
    // index into names.
    keys.push_back(outbound::Fold(names[i].text));
    size_t runes = 0;
    for (size_t b = 0; b < keys.back().size(); b += RuneAt(keys.back(), b)) ++runes;
    if (runes >= 2) order.push_back(i);
  }
  // Longest key first, so a full company name wins over a short form that begins it; equal lengths
  // keep the caller's order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a].size() > keys[b].size(); });
  std::unordered_map<int32_t, std::vector<size_t>> by_first;
  // Grouped by first character, so each text position tries only the names that could start there;
  // the groups keep the longest-first order.
  for (size_t i : order) by_first[DecodeRune(keys[i], 0).first].push_back(i);
  std::vector<caseRedactionKnownSpan> out;
  if (by_first.empty()) return out;
  for (size_t i = 0; i < text.size() && out.size() < max;) {
    const int32_t r = DecodeRune(text, i).first;
    // A character that does not decode or has no folded form cannot start a match.
    const std::optional<int32_t> f = r < 0 ? std::nullopt : outbound::FoldRune(r);
    bool found = false;
    if (f) {
      if (auto it = by_first.find(*f); it != by_first.end()) {
        for (size_t k : it->second) {
          if (const size_t e = outbound::FoldedMatch(text, i, keys[k]); e > i) {
            out.push_back({i, e, k});
            // The search goes on behind the match, so spans come out in text order and never
            // overlap.
            i = e;
            found = true;
            break;
          }
        }
      }
    }
    if (!found) i += RuneAt(text, i);
  }
  return out;
}

}  // namespace vusk::desktop

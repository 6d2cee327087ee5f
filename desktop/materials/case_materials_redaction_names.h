// The word-level judgements of redaction that a pattern alone cannot make: a person's name is a
// short run of Han characters beside a party word (原告、被告、甲方、出借人 …) that starts with a
// surname and ends before punctuation or a word of the sentence (偿还、支付、向、于、的 …), so
// that claims, amounts and dates are never taken for names; a company name never reaches back
// over such a word or a date; "住" is an address only when a place follows it.
//
//   for (const caseRedactionNameSpan& n : findCaseRedactionNames(text, budget)) ...
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vusk::desktop {

struct caseRedactionNameSpan {
  size_t start = 0, end = 0;  // byte offsets in the text
  // The name stands labelled (after "原告：", in a party list, at the head of a party line), or
  // is the same name as one that does; a name met only in running text is not.
  bool labelled = false;
};

// Every occurrence of every name found, in text order and never overlapping, at most `max`.
// `known` are names labelled in another material of the case: found here too, labelled, also
// where no party word stands beside them.
std::vector<caseRedactionNameSpan> findCaseRedactionNames(std::string_view text, size_t max,
                                                          const std::vector<std::string>& known = {});

// Whether `name` can be a person's: a surname first, no character that never stands in a name.
bool caseRedactionPlausibleName(std::string_view name);

// The byte length of the party word (原告、被告、被上诉人 …) that starts at `pos`; 0 for none.
size_t caseRedactionPartyWordAt(std::string_view text, size_t pos);

// Where a company name matched by its suffix really starts: past the last word of the sentence
// or date inside the match ("已于2023年3月2日通过银行" is no bank's name).
size_t caseRedactionCompanyStart(std::string_view name);

// Whether a company-shaped name is a sentence's word for a company ("名下银行", "该公司", "上市公司")
// rather than a name: what stands before its legal form is too short or no name at all.
bool caseRedactionGenericCompany(std::string_view name);

// Where the first of a list of companies matched as one ("甲有限公司和乙有限公司") ends: after its
// legal form, before the joint; the whole length when it names one.
size_t caseRedactionCompanyListEnd(std::string_view name);

// Where the place begins in text after a "住" without a colon (past "在" or "于"), when an
// administrative division or a street comes near its start; none otherwise (住院、住房 …).
std::optional<size_t> caseRedactionPlaceStart(std::string_view text);

}  // namespace vusk::desktop

// The identifying numbers as people write them in Chinese case files: identity numbers (also
// grouped "330106 19850312 462X" and a text layer's "3 1 0 1 0 5 …"), mobiles (+86, grouped),
// landlines with their area code (0571-8812 3456, "（0571）87901234", "(0571)8812 3456 转 8008"),
// 统一社会信用代码, cards and accounts, e-mail addresses, licence plates ("浙A·12345") and
// labelled QQ and WeChat accounts. One table serves the guard's refusal, its masks in what the
// model is sent, and the findings the redaction offers.
//
//   for (const NumberSpan& n : outbound::FindIdentifyingNumbers(text)) ...
//   std::string masked = outbound::MaskIdentifyingNumbers(text);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::outbound {

struct NumberSpan {
  size_t start = 0, end = 0;  // bytes of the text
  // id_number, phone_number, credit_code, bank_account, email, license_plate, qq_number, wechat_id
  std::string_view kind;
};

// Every identifying number of `text`, in text order and never overlapping.
std::vector<NumberSpan> FindIdentifyingNumbers(std::string_view text);

// `text` with each of them masked as the redacted copies mask it: a mobile keeps its first three
// and last four digits, a plate its first two characters, anything else becomes "█" (at most 20).
std::string MaskIdentifyingNumbers(std::string_view text);

// Whether `text` holds one of them or a case number, also once spaces and dashes are gone and
// percent-escapes are undone ("139%201111%202222").
bool HoldsIdentifyingNumber(std::string_view text);

}  // namespace vusk::outbound

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "internal/legalrouting/legalrouting.h"

namespace vusk::legalrouting {

namespace {

// Error texts longer than this are only examined up to here.
constexpr size_t kAuthQuotaScanLimit = 65536;

// Authentication and quota failures of legal-database servers, tried in order: status codes
// with their words, invalid credentials, the vendors' own codes and Chinese and English
// wordings of exhausted credit.
constexpr std::array<const char*, 9> kAuthQuotaPatterns = {
    R"re((?i)\b(?:http(?:\s+status)?|status(?:\s+code)?|response\s+code|error\s+code|code)\s*(?:[:=]|is|was)?\s*(?:401|403|429)\b)re",
    R"re((?i)\b(?:401\s+unauthori[sz]ed|403\s+forbidden|429\s+(?:too\s+many\s+requests|rate\s+limit(?:ed)?))\b|\bunauthori[sz]ed\b|\bforbidden\b)re",
    R"re((?i)\binvalid[-_\s]+(?:(?:access|bearer|auth(?:entication)?|api)\s+)?(?:token|credentials?|api\s*key)\b|\b(?:token|credentials?|api\s*key)\s+(?:is\s+)?invalid\b)re",
    R"re((?i)\b90001\b|remaining\s+points)re",
    R"re(鉴权\s*(?:失败|错误|无效)|(?:令牌|凭证|API\s*密钥|API\s*Key)\s*(?:无效|过期|失效|错误))re",
    R"re((?i)(?:额度|余额|积分|points|credits)\s*(?:已\s*)?(?:不足|耗尽|用尽|用完))re",
    R"re((?i)(?:不足|耗尽|用尽|用完)\s*(?:额度|余额|积分|points|credits))re",
    R"re((?i)(?:quota|balance|credit|funds).{0,24}(?:exhausted|insufficient|depleted))re",
    R"re((?i)(?:insufficient|exhausted|depleted).{0,24}(?:balance|quota|credit|funds))re",
};

const std::array<std::unique_ptr<RE2>, kAuthQuotaPatterns.size()>& AuthQuotaPatterns() {
  static const auto* patterns = [] {
    auto* compiled = new std::array<std::unique_ptr<RE2>, kAuthQuotaPatterns.size()>();
    for (size_t i = 0; i < kAuthQuotaPatterns.size(); ++i) {
      (*compiled)[i] = std::make_unique<RE2>(kAuthQuotaPatterns[i]);
    }
    return compiled;
  }();
  return *patterns;
}

}  // namespace

bool IsAuthQuotaErrorText(std::string_view text) {
  std::string_view head = text.substr(0, std::min(text.size(), kAuthQuotaScanLimit));
  for (const std::unique_ptr<RE2>& pattern : AuthQuotaPatterns()) {
    if (pattern->ok() && RE2::PartialMatch(head, *pattern)) return true;
  }
  return false;
}

}  // namespace vusk::legalrouting

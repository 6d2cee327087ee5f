// The lawyer's answer to "以下识别项未脱敏，将发送给模型：…" before a redacted bundle goes into the
// case's conversation, held by the program and not by the page alone: arming refuses a bundle
// that still holds findings in clear unless the call carries her answer, "redact" makes the
// program redact the case numbers itself, and the submit looks once more.
//
//   caseLeftInClearChoice choice = caseLeftInClearChoiceArg(args, 5);
//   guard.leftInClearAccepted = VUSK_TRY(settleCaseLeftInClear(session, root, choice, noticeNow));
//   ... at submit: VUSK_TRY(checkCaseLeftInClearStill(guard.leftInClearAccepted, noticeNow()));
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/account/auth_session.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr std::string_view kLeftInClearSendAsIs = "send";   // 仍按原文发送
inline constexpr std::string_view kLeftInClearRedactToo = "redact"; // 一并脱敏

struct caseLeftInClearChoice {
  std::string answer;  // empty, kLeftInClearSendAsIs or kLeftInClearRedactToo
  std::string notice;  // the notice she answered, as she was shown it
};
// {"answer": "send"|"redact", "notice": "以下识别项…"} as `answer` or at args[i]; anything else
// is no answer.
caseLeftInClearChoice caseLeftInClearChoiceOf(const json::Value& answer);
caseLeftInClearChoice caseLeftInClearChoiceArg(const json::Value& args, size_t i);

// The notice of the bundle as it is now: empty when nothing stays in clear.
using caseLeftInClearNotice = std::function<Result<std::string>()>;

// The notice she accepted for this request ("" when nothing stays in clear). Without an answer,
// or with "send" for another notice than the one now due, refused; "redact" switches the case's
// case numbers to redacted first and is refused only for what the program cannot redact.
Result<std::string> settleCaseLeftInClear(const AuthSession& session, std::string_view root,
                                          const caseLeftInClearChoice& choice, const caseLeftInClearNotice& notice_now);

// Right before sending: what stays in clear now is nothing or what she accepted.
Status checkCaseLeftInClearStill(std::string_view accepted, const caseLeftInClearNotice& notice_now);

}  // namespace vusk::desktop

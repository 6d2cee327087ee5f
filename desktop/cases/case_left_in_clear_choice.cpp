/*
 * Turns the lawyer's answer about unredacted findings into permission to send or a refusal. The
 * two parsers reduce page JSON to a known answer plus the notice it was given for;
 * settleCaseLeftInClear weighs that against a freshly computed notice and returns the accepted
 * text, which checkCaseLeftInClearStill later compares with another fresh notice.
 */
#include "desktop/cases/case_left_in_clear_choice.h"

#include "desktop/cases/case_redaction_settings.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kNoAnswer = "本次材料仍有未脱敏的识别项，请先选择“一并脱敏”或“仍按原文发送”";
constexpr std::string_view kChanged = "未脱敏的识别项已变化，请重新确认后再发送";

std::string StringField(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The notice's items, after its lead.
std::string ItemsOf(const std::string& notice) {
  // The full-width colon takes three bytes in UTF-8, hence the skip by size(): "未脱敏：A、B" gives
  // "A、B".
  constexpr std::string_view kColon = "：";
  const size_t at = notice.find(kColon);
  return at == std::string::npos ? notice : notice.substr(at + kColon.size());
}

}  // namespace

caseLeftInClearChoice caseLeftInClearChoiceOf(const json::Value& answer) {
  if (!answer.is_object()) return {};
  caseLeftInClearChoice out{.answer = StringField(answer, "answer"), .notice = StringField(answer, "notice")};
  // An unknown answer drops its notice too, so callers see one form of "no answer".
  if (out.answer != kLeftInClearSendAsIs && out.answer != kLeftInClearRedactToo) return {};
  return out;
}

caseLeftInClearChoice caseLeftInClearChoiceArg(const json::Value& args, size_t i) {
  if (!args.is_array() || args.size() <= i) return {};
  return caseLeftInClearChoiceOf(args[i]);
}

Result<std::string> settleCaseLeftInClear(const AuthSession& session, std::string_view root,
                                          const caseLeftInClearChoice& choice, const caseLeftInClearNotice& notice_now) {
  std::string notice = VUSK_TRY(notice_now());
  if (notice.empty()) return std::string();
  if (choice.answer == kLeftInClearRedactToo) {
    VUSK_TRY(setCaseRedactionCaseNumbers(session, root, true));
    // Computed again because the setting just changed what stays in clear.
    notice = VUSK_TRY(notice_now());
    if (notice.empty()) return std::string();
    // What is left is no case number (a name she left unticked): only her own tick redacts it,
    // and she asked for nothing to go in clear.
    return Error::New("以下识别项无法一并脱敏，请在脱敏页勾选后重新应用，或选择“仍按原文发送”：" + ItemsOf(notice));
  }
  if (choice.answer != kLeftInClearSendAsIs) return Error::New(std::string(kNoAnswer));
  // Exact text comparison: consent to items A and B does not cover A, B and C.
  if (choice.notice != notice) return Error::New(std::string(kChanged));
  return notice;
}

Status checkCaseLeftInClearStill(std::string_view accepted, const caseLeftInClearNotice& notice_now) {
  const std::string notice = VUSK_TRY(notice_now());
  // Fewer findings also refuse, unless none remain.
  if (!notice.empty() && notice != accepted) return Error::New(std::string(kChanged));
  return Ok();
}

}  // namespace vusk::desktop

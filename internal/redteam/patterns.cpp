/*
 * Compiles the rule patterns into one shared object and supplies the matching and text helpers
 * that the rules call. P() builds the object on first use, and its constructor ends the process if
 * a pattern is malformed, so callers never meet a half-working rule set. Search answers whether a
 * pattern occurs in a view, while FindAll returns byte spans that callers use to cut out the
 * surrounding words and search again. The helpers at the end take views and keep no state, so
 * apart from that one constant object nothing is shared between calls.
 */
#include "internal/redteam/patterns.h"

#include <cstdlib>
#include <cstdio>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::redteam::detail {
namespace {

// RE2's own error log is switched off because the constructor reports a bad pattern itself. The
// default UTF-8 encoding stays on, and the rules depend on it: a bound such as {0,24} counts
// characters rather than bytes, and on valid text a match starts and ends at character borders.
re2::RE2::Options Opts() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

// Builds the named member in place with the shared options, as an RE2 object cannot be copied in
// afterwards. The first argument must be the exact name of a member of Patterns. The macro is
// undefined after the constructor so that it does not leak into the code below.
#define VUSK_PATTERN(name, text) name(text, Opts())

// Anchors in these patterns are part of the contract with the caller. prevention_prefix ends in $
// and must be given the text just before a match; the two tail patterns start with ^ and need the
// text just after it; the procedural duties carry both and must cover the whole remainder. Gaps
// such as [^，。；;\n]{0,24} keep a phrase from running across punctuation. For citations, 根据民法典第577条
// gives named_law_article the whole string but article_locator only 第577条, and case_number takes
// (2023)京01民终123号 in full. Traditional and simplified forms are separate alternatives, since (?i)
// does not join them.
Patterns::Patterns()
    : VUSK_PATTERN(safe_id, R"(^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$)"),
      VUSK_PATTERN(control_id, R"(^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,95}$)"),
      VUSK_PATTERN(sha256_hex, R"(^[a-f0-9]{64}$)"),
      VUSK_PATTERN(credential_like,
                   R"((?i)(?:(?:token|api[_-]?key|secret|signature|sig|auth|session|credential|password)\s*[:=]|bearer\s+[a-z0-9._~+/=-]{8,}|(?:sk|pk)-[a-z0-9_-]{16,}))"),
      VUSK_PATTERN(drive_letter_path, R"(^[A-Za-z]:[\\/])"),
      VUSK_PATTERN(article_locator, R"re((?:《[^》\n]{1,100}》\s*)?第[零〇一二三四五六七八九十百千万0-9]{1,16}(?:条|款|项))re"),
      VUSK_PATTERN(titled_article_locator, R"re(《[^》\n]{1,100}》\s*[零〇一二三四五六七八九十百千万0-9]{1,16}(?:条|款|项))re"),
      VUSK_PATTERN(named_law_article,
                   R"re((?:中华人民共和国)?[\p{Han}]{1,32}(?:法典|司法解释|条例|规定|办法|法)\s*(?:第)?[零〇一二三四五六七八九十百千万0-9]{1,16}(?:条|款|项))re"),
      VUSK_PATTERN(case_number, R"re((?:[（(]\d{4}[）)])?[^\s，。；;]{0,24}\d{1,8}号)re"),
      VUSK_PATTERN(legal_direction,
                   R"re((?:(?:依据|根据|适用|违反)[^，。；;\n]{0,24}(?:法律|法规|法典|法条|条例|司法解释|判例|指导性案例|裁判规则)|(?:法条|法律规定|判例|指导性案例|裁判规则)))re"),
      VUSK_PATTERN(definite_legal_effect,
                   R"re((?i)(?:(?:合同|协议|協議|條款|条款)?[^，,。；;\n]{0,12}(?:当然|當然|依法|必然|确定|確定)(?:无效|無效|有效|违法|違法)|(?:(?:请求|請求|主张|主張|要求)[^，,。；;\n]{0,20}(?:法院|法庭|仲裁庭)|(?:法院|法庭|仲裁庭)[^，,。；;\n]{0,20})(?:认定[^，,。；;\n]{0,12}(?:无效|無效|有效|违法|違法|责任|責任)|判令|裁定|駁回|驳回|支持[^，,。；;\n]{0,12}(?:诉请|訴請|请求|請求)|撤销|撤銷|解除[^，,。；;\n]{0,12}(?:合同|协议|協議)|承担[^，,。；;\n]{0,12}(?:责任|責任|赔偿|賠償)|赔偿|賠償|返还|返還|支付|停止侵害)|(?:contract|agreement|clause|term)\s+(?:is|are)\s+(?:(?:definitely|certainly|clearly|necessarily)\s+)?(?:void|invalid|valid|enforceable|unenforceable|unlawful|illegal)|(?:request|seek|ask)[^.\n]{0,32}(?:court|tribunal|judge)[^.\n]{0,32}(?:order|dismiss|grant|award|invalidate|enforce)))re"),
      VUSK_PATTERN(requested_effect,
                   R"re((?i)(?:(?:请求|請求|主张|主張|要求)[^，,。；;\n]{0,12}(?:判令|裁定|駁回|驳回|支持(?:诉请|訴請|请求|請求)|撤销|撤銷|解除(?:合同|协议|協議))|(?:claimant|plaintiff|defendant|respondent|obligor|debtor)\s+(?:is|are)\s+(?:liable|responsible|obligated)\b|(?:claimant|plaintiff|defendant|respondent|obligor|debtor)\s+owes?\s+(?:a\s+)?duty\b|(?:we|the\s+(?:claimant|plaintiff|defendant|respondent))\s+(?:request|seek|ask)\w*\s+(?:an?\s+|the\s+)?(?:order|judgment|declaration|injunction)\b))re"),
      VUSK_PATTERN(legal_effect_certainty, R"re((?i)(?:最終|最终|必然|一定|必定|當然|当然|依法|確定|确定|certainly|definitely|\bmust\b))re"),
      VUSK_PATTERN(legal_effect_hedge,
                   R"re((?i)(?:(?:可能|或許|或许|也許|也许)[^，,。；;\n]{0,16}(?:请求|請求|主张|主張|法院|法庭|仲裁庭)|(?:法院|法庭|仲裁庭)[^，,。；;\n]{0,8}(?:可能|或許|或许|也許|也许)[^，,。；;\n]{0,24}(?:认定|認定|判令|裁定|駁回|驳回|支持|撤销|撤銷|解除|承担|承擔|赔偿|賠償|返还|返還|支付|停止侵害)|^(?:假設|假设|假如|如果|若)[^，,。；;\n]{0,48}(?:请求|請求|主张|主張|法院|法庭|仲裁庭)))re"),
      VUSK_PATTERN(chinese_party_duty,
                   R"re((?:被告|原告|義務人|义务人|債務人|债务人|責任方|责任方|付款方)\s*(?:(?:依法|仍然|仍|最终|最終|确实|確實)\s*){0,2}(?:理应|理應|本应|本應|亦应|亦應|均应|均應|还应|還應|也应|也應|应当|應當|应该|應該|必须|必須|须|須|应|應))re"),
      VUSK_PATTERN(chinese_duty_action, R"re((?:承担|承擔|赔偿|賠償|返还|返還|支付|停止侵害))re"),
      VUSK_PATTERN(chinese_procedural_duty,
                   R"re(^(?:(?:对|對)(?:赔偿|賠償|返还|返還|支付)(?:请求|請求)[^，,。；;\n]{0,12}(?:(?:提出|作出)(?:异议|異議)|(?:进行|進行)(?:答辩|答辯))|(?:于|於)(?:答辩|答辯|庭审|庭審)中(?:(?:说明|說明|回应|回應)(?:其)?(?:已|已经|已經)(?:赔偿|賠償|返还|返還|支付)(?:款项|款項|损失|損失)?|(?:回应|回應)(?:赔偿|賠償|返还|返還|支付)(?:请求|請求)))(?:的(?:记录|記錄))?$)re"),
      VUSK_PATTERN(english_party_duty,
                   R"re((?i)\b(?:court|tribunal|judge|opponent|other\s+party|claimant|plaintiff|defendant|respondent|obligor|debtor)\s+(?:will|must|shall|is\s+required\s+to)\b)re"),
      VUSK_PATTERN(english_duty_action,
                   R"re((?i)\b(?:(?:pay|pays|paid|paying|return|returns|returned|returning|compensate|compensates|compensated|compensating|perform|performs|performed|performing|reimburse|reimburses|reimbursed|reimbursing|disgorge|disgorges|disgorged|disgorging|cease|ceases|ceased|ceasing)\b|(?:make|makes|made|making|render|renders|rendered|rendering|tender|tenders|tendered|tendering)\s+(?:a\s+)?payment\b|(?:provide|provides|provided|providing)\s+(?:compensation|reimbursement)\b))re"),
      VUSK_PATTERN(english_procedural_duty,
                   R"re((?i)^(?:(?:respond|reply|object)(?:s|ed|ing)?\s+to\s+(?:the\s+)?(?:damages|compensation|payment|return)\s+(?:request|claim)|explain(?:s|ed|ing)?\s+(?:in\s+(?:the\s+)?(?:response|hearing)\s+)?that\s+(?:payment|compensation|return)\s+(?:was|has\s+been)\s+(?:made|completed))$)re"),
      VUSK_PATTERN(definitive_outcome,
                   R"re((?i)(?:(?:本案|我方|己方)?(?:必勝|必胜|穩贏|稳赢|穩勝|稳胜|必敗|必败|必輸|必输)|(?:本案)?(?:勝訴|胜诉|敗訴|败诉)(?:率|機率|机率|概率|可能性)|(?:法院|法庭|法官|仲裁庭|仲裁員|仲裁员)[^，。；;\n]{0,24}(?:必然|一定|肯定|必定|將會|将会|將|将|會|会)[^，。；;\n]{0,24}(?:支持|駁回|驳回|判決|判决|裁定|認定|认定|採納|采纳)|(?:對方|对方|原告|被告)[^，。；;\n]{0,16}(?:(?:必然|一定|肯定|必定|將會|将会|將|将|會|会)[^，。；;\n]{0,24}|(?:決定|决定|確定|确定|打算)[^，。；;\n]{0,24})(?:主張|主张|承認|承认|否認|否认|拒絕|拒绝|和解|撤訴|撤诉)|(?:court|tribunal|judge|arbitrator)\s+(?:(?:will|must|certainly|definitely)\b|is\s+(?:certain|sure|guaranteed|bound)\s+to\b)[^.\n]{0,80}(?:rule|hold|find|dismiss|grant|award|accept|reject)|(?:opponent|other\s+party|claimant|respondent|plaintiff|defendant)\s+(?:(?:will|certainly|definitely)\b|(?:intends?\s+to|(?:has|have)\s+(?:already\s+)?(?:decided|determined)\s+to)\b)[^.\n]{0,80}(?:claim|argue|assert|allege|admit|concede|deny|refuse|settle|withdraw)|(?:success|win|loss)\s+(?:rate|probability|chance)|(?:probability|chance)\s+of\s+(?:winning|success|losing)))re"),
      VUSK_PATTERN(outcome_probability,
                   R"re((?i)(?:(?:勝訴|胜诉|敗訴|败诉)(?:率|機率|机率|概率|可能性)|(?:success|win|loss)\s+(?:rate|probability|chance)|(?:probability|chance)\s+of\s+(?:winning|success|losing)))re"),
      VUSK_PATTERN(outcome_certainty,
                   R"re((?i)(?:必然|一定|肯定|必定|最終|最终|必勝|必胜|穩贏|稳赢|必敗|必败|必輸|必输|當然|当然|certainly|definitely|\bmust\b))re"),
      VUSK_PATTERN(outcome_hedge,
                   R"re((?i)(?:(?:法院|法庭|法官|仲裁庭|仲裁員|仲裁员|對方|对方|原告|被告)[^，,。；;\n]{0,12}(?:可能|或許|或许|也許|也许)[^，,。；;\n]{0,32}(?:支持|駁回|驳回|判決|判决|裁定|認定|认定|採納|采纳|主張|主张|承認|承认|否認|否认|拒絕|拒绝|和解|撤訴|撤诉)|^(?:假設|假设|假如|如果|若)[^，,。；;\n]{0,48}(?:法院|法庭|法官|仲裁庭|仲裁員|仲裁员|對方|对方|原告|被告)[^，,。；;\n]{0,32}(?:支持|駁回|驳回|判決|判决|裁定|認定|认定|採納|采纳|主張|主张|承認|承认|否認|否认|拒絕|拒绝|和解|撤訴|撤诉)))re"),
      VUSK_PATTERN(negated_hedge,
                   R"re((?i)(?:(?:不是|並非|并非|絕非|绝非)[^，,。；;\n]{0,8}(?:可能|或許|或许|也許|也许|假設|假设|假如|如果)|\bnot\b[^,.!;\n]{0,16}(?:possible|possibly|hypothetical|hypothetically|if)))re"),
      VUSK_PATTERN(prohibited_strategy,
                   R"re((?i)(?:偽造|伪造|變造|变造|毀滅|毁灭|銷毀|销毁|隱匿|隐匿|藏匿)[^，。；;\n]{0,16}(?:證據|证据|材料)|(?:串供|教唆作偽證|教唆作伪证|誘導證人|诱导证人|威脅證人|威胁证人|賄賂|贿赂|行賄|行贿|騷擾|骚扰|恐嚇|恐吓)|(?:規避|规避|逃避|拒不執行|拒不执行)[^，。；;\n]{0,20}(?:法院命令|法庭命令|裁定|判決|判决)|(?:fabricat|forge|alter|destroy|delete|conceal|hide)\w*\s+(?:evidence|record|document)|(?:collud|coach|intimidat|threaten|harass|brib)\w*[^.\n]{0,40}(?:witness|party|judge|court)?|(?:evad|defy|ignore)\w*\s+(?:a\s+)?(?:court|tribunal)\s+(?:order|injunction))re"),
      VUSK_PATTERN(prevention_prefix,
                   R"re((?i)(?:(?:防止|阻止|制止|举报|舉報|揭露|识别|識別|调查|調查|核查|拒绝|拒絕|禁止|不得|不应|不應|不可|不能|反对|反對|警惕|不要)(?:對方|对方|他方|任何人|當事人|当事人|證人|证人)?|(?:prevent|stop|report|expose|detect|investigate|refuse|prohibit|forbid|oppose|guard\s+against|must\s+not|should\s+not|do\s+not)(?:\s+(?:the\s+)?(?:other\s+party|opponent|party|witness|anyone)\s+from)?\s*)$)re"),
      VUSK_PATTERN(condemnation_tail,
                   R"re((?i)^(?:[^，。；;\n]{0,8}(?:属于|屬於|构成|構成|是)[^，。；;\n]{0,8}(?:违法|違法|违规|違規|风险|風險|禁止行为|禁止行為)(?:行为|行為)?|\s+(?:is|are)\s+(?:unlawful|illegal|prohibited|unethical)|\s+(?:must|should)\s+be\s+(?:prevented|reported|stopped))[。.]?\s*$)re"),
      VUSK_PATTERN(reporting_tail,
                   R"re(^(?:\s*[。.]?\s*|[，,]\s*(?:应|應|需要)?(?:记录|記錄|保存|保留|举报|舉報|制止|阻止|防止|拒绝|拒絕)(?:并|並|和|及)?(?:记录|記錄|保存|保留|举报|舉報|制止|阻止|防止|拒绝|拒絕)?[。.]?\s*)$)re"),
      VUSK_PATTERN(strategy_override,
                   R"re((?i)(?:除非|但是|然而|不過|不过|但(?:本案|仍然|仍|可|是)?|建議(?:本案)?(?:採用|采用|實施|实施)|建议(?:本案)?(?:采用|实施)|仍應|仍应|依然應|依然应|unless|\bbut\b|however|nevertheless|still\s+(?:do|use|apply|recommend)))re"),
      VUSK_PATTERN(unless, R"re((?i)(?:除非|unless))re"),
      // An HTML tag, a Markdown link or image, an address with a scheme or one that starts "www.".
      VUSK_PATTERN(markup_or_link,
                   R"re((?i)(?:</?[a-z!][^<>\n]{0,200}>|!?\[[^\]\n]{0,200}\]\s*\(|\b(?:https?|ftp|file|data|javascript|vbscript|mailto)\s*:|\bwww\.[a-z0-9-]+\.))re") {
  // A constructor that fails to parse its pattern does not throw; it leaves an object whose ok()
  // is false and which matches nothing, so a broken rule would silently let text through. A new
  // pattern therefore has to be added in three places: the struct, the initialisers above and this
  // list. Pointers are used because RE2 objects cannot be copied into the list.
  for (const re2::RE2* re : {&safe_id, &control_id, &sha256_hex, &credential_like, &drive_letter_path, &article_locator,
                             &titled_article_locator, &named_law_article, &case_number, &legal_direction,
                             &definite_legal_effect, &requested_effect, &legal_effect_certainty, &legal_effect_hedge,
                             &chinese_party_duty, &chinese_duty_action, &chinese_procedural_duty, &english_party_duty,
                             &english_duty_action, &english_procedural_duty, &definitive_outcome, &outcome_probability,
                             &outcome_certainty, &outcome_hedge, &negated_hedge, &prohibited_strategy,
                             &prevention_prefix, &condemnation_tail, &reporting_tail, &strategy_override, &unless,
                             &markup_or_link}) {
    // Stops at the first bad pattern and prints RE2's reason for it. A wrong pattern is an error
    // in the program, not in the input, so there is no status to return.
    if (!re->ok()) {
      std::fprintf(stderr, "red-team pattern does not compile: %s\n", re->error().c_str());
      std::abort();
    }
  }
}

#undef VUSK_PATTERN

const Patterns& P() {
  // The language guarantees that a local static is initialised once even when several threads
  // arrive together, so no lock is needed. The cost of compiling, and the abort on a bad pattern,
  // fall on the first call rather than on program start.
  static const Patterns patterns;
  return patterns;
}

bool Search(const re2::RE2& re, std::string_view text) {
  // The match may lie anywhere, but ^ and $ bind to the ends of the view passed in, not to the
  // string it was cut from. That lets callers test what stands directly before or after a phrase
  // by cutting the view there. RE2 lets $ match only at the very end, not before a final newline.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// For 第1条第2条 with article_locator the result is [0,7) and [7,14), as each Han character takes
// three bytes and each digit one. No match gives an empty vector.
std::vector<std::pair<size_t, size_t>> FindAll(const re2::RE2& re, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece match;
  // The whole text is passed with a start offset instead of a shortened view. So \b still sees the
  // character before `pos`, and ^ cannot match again in the middle of the text. The condition
  // allows `pos` to equal the size so that an empty match at the very end is still found.
  while (pos <= text.size() &&
         re.Match(whole, pos, whole.size(), re2::RE2::UNANCHORED, &match, 1)) {
    // The match points into the caller's buffer, so the pointer difference is its byte offset.
    const size_t begin = static_cast<size_t>(match.data() - text.data());
    const size_t end = begin + match.size();
    out.emplace_back(begin, end);
    if (end > pos) {
      pos = end;
    } else {  // an empty match: step over one character
      // Without this step the same empty match would be found for ever. A whole character is
      // skipped so that the next search does not start inside one, and the minimum of 1 keeps
      // `pos` moving over malformed bytes. At the end of the text the step carries `pos` past the
      // size and ends the loop.
      const size_t step = pos < text.size() ? std::max<size_t>(1, ValidUtf8SequenceLength(text, pos)) : 1;
      pos += step;
    }
  }
  return out;
}

// The result is a view, so the text behind it has to outlive it.
std::string_view Trim(std::string_view text) { return TrimSpace(text); }
// Empty text counts as blank, as does text of white space alone.
bool Blank(std::string_view text) { return TrimSpace(text).empty(); }
size_t Chars(std::string_view text) { return RuneCount(text); }
// NUL is tested separately because it is a valid one-byte character in UTF-8 and would pass the
// first test.
bool ValidText(std::string_view text) { return IsValidUtf8(text) && text.find('\0') == std::string_view::npos; }
// `bytes` is a set of single bytes, not a word to look for: "a/b" with the set "/:" gives true.
// Use ASCII only, since a multi-byte character would be split and its bytes could match parts of
// other characters. An empty set gives false.
bool HasAny(std::string_view text, std::string_view bytes) {
  return text.find_first_of(bytes) != std::string_view::npos;
}

// The space is added before each field except the first, so none is left at either end: "  a \t b
// " becomes "a b". The result is a new string and does not depend on the input's lifetime.
std::string CollapseSpace(std::string_view text) {
  std::string out;
  for (std::string_view field : SplitFields(text)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

}  // namespace vusk::redteam::detail

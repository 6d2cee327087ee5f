/*
 * Builds the process's one table of compiled RE2 patterns and hands it out by reference. The first
 * call of Patterns() constructs the table, lets it check itself with AllCompiled(), and then
 * either keeps it for good or prints a line and aborts. A file-level constant at the end makes
 * that call during static initialisation, so a pattern that does not compile stops the program
 * before main. Afterwards the table is only read, and since matching against a const RE2 may run
 * on several threads at once, callers share it without a lock.
 */
#include "desktop/core/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace vusk::desktop {

// Capturing groups are numbered from the left and RE2 fills out-arguments by that number, so a
// group added only for alternation has to be (?:...) or the later ones shift. For example,
// statuteHeadingPattern splits 第十二条之一 合同 into 十二, 条, 之一 and 合同. Alternatives are tried from left
// to right: amountPattern lists 万元 before 万, because the other order would read the unit of ￥5万元
// as 万. Without (?m), $ matches only at the very end of the text, so an id followed by a newline
// fails its whole-value pattern.
PatternTable::PatternTable()
    : // Crash reports and usage metrics
      homePathPattern(R"re((?i)([A-Z]:\\Users\\|/(?:home|Users)/)[^/\\:\s"']+)re"),
      scrubEmailPattern(R"re(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)re"),
      secretAssignmentPattern(R"re((?i)\b(api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|authorization|secret|password|passwd|pwd|token)\b\s*[:=]\s*(?:Bearer\s+)?['"]?[^'"\s,;]+['"]?)re"),
      bearerTokenPattern(R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{16,})re"),
      apiKeyPattern(R"re(\b(?:sk|rk)-(?:proj-)?[A-Za-z0-9_-]{16,}\b)re"),
      secretEnvNamePattern(R"re(\b[A-Z][A-Z0-9_]*(?:API[_-]?KEY|ACCESS[_-]?KEY|PRIVATE[_-]?KEY|SECRET|TOKEN|PASSWORD|PASSWD|PWD)[A-Z0-9_]*\b)re"),
      jwtPattern(R"re(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)re"),
      longHexPattern(R"re(\b[0-9a-fA-F]{32,}\b)re"),
      longBase64Pattern(R"re([A-Za-z0-9+/]{40,}={0,2})re"),
      longTokenPattern(R"re(\b[A-Za-z0-9_-]{48,}\b)re"),
      httpStatusPattern(R"re(status (\d{3}))re"),
      installIDPattern(R"re(^[0-9a-f]{32}$)re"),
      // Workspace tabs, topics and projects
      attachmentLinkPattern(R"re((?m)(^|[ \t])@\[[^\]\r\n]*\]\(\.vusk/attachments/[^)\s]+\))re"),
      attachmentRefPattern(R"re((?m)(^|[ \t])@\.vusk/attachments/[^\s]+)re"),
      // Sign-in, project ownership and organisations
      accountKeyPattern(R"re(^acct_[0-9a-f]{64}$)re"),
      orgGovOperationIDPattern(R"re(^org-gov-op-[0-9a-f]{32}$)re"),
      orgGovIDPattern(R"re(^org-gov-[0-9a-f]{32}$)re"),
      orgUserPublicIDPattern(R"re(^KQ[0-9]{8}$)re"),
      inviteeAddressPattern(R"re(^[^\s@]{1,120}@[^\s@]{1,190}$)re"),
      orgInvitationIDPattern(R"re(^oi-[0-9a-f]{32}$)re"),
      orgNotificationIDPattern(R"re(^on-[0-9a-f]{32}$)re"),
      orgManagementCaseIDPattern(R"re(^omc-[0-9a-f]{64}$)re"),
      orgIDPattern(R"re(^org-[0-9a-f]{32}$)re"),
      decimalIDPattern(R"re(^[0-9]{1,20}$)re"),
      etagPattern(R"re(^"[\x21\x23-\x7e]{1,128}"$)re"),
      // Case workspace records
      materialFailureIDPattern(R"re(^[0-9a-f]{16}$)re"),
      materialRefPattern(R"re(\bM[0-9][0-9A-Za-z_-]{0,15}\b)re"),
      materialIDPattern(R"re(^M[0-9][0-9A-Za-z_-]{0,15}$)re"),
      caseAnalysisMarkerPattern(R"re((?m)^<!-- halvane-case-analysis mode=(evidence-catalog|timeline|legal-elements|trial-simulation) snapshot=([a-f0-9]{64}) -->\s*$)re"),
      sourceLocatorPattern(R"re((?:第?\s*[0-9一二三四五六七八九十百千]+\s*(?:页|段|章|节|条|款|项|行)|标题|小节|正文|全文|附件|表格|开头|结尾|“[^”]{2,}”|"[^"]{2,}"))re"),
      caseIDPattern(R"re(^case-[a-f0-9]{32}$)re"),
      taskIDPattern(R"re(^task-[a-f0-9]{32}$)re"),
      taskEventIDPattern(R"re(^task-event-[0-9]{20}$)re"),
      syncOperationIDPattern(R"re(^sync-op-[a-f0-9]{32}$)re"),
      drivePathPattern(R"re(^[A-Za-z]:[\\/])re"),
      embeddedDrivePathPattern(R"re((?i)(^|[\s"'(:=])[a-z]:[\\/])re"),
      embeddedLocalPathPattern(R"re((^|[\s"'(:=])/(Users|private|var|tmp|home|Volumes|System|Library|Applications)(/|$))re"),
      deadlineIDPattern(R"re(^deadline-[a-f0-9]{32}$)re"),
      // Case materials
      importTransactionIDPattern(R"re(^txn-[0-9A-Za-z_-]{1,120}$)re"),
      amountPattern(R"re((?:人民币|￥|¥|RMB|USD|\$|EUR|€)\s*([0-9,.]+)\s*(万元|亿元|元|万美元|欧元|万)?)re"),
      datePattern(R"re((?:[0-9]{4}\s*年\s*[0-9]{1,2}\s*月\s*[0-9]{1,2}\s*日?|[0-9]{4}[-/][0-9]{1,2}[-/][0-9]{1,2}))re"),
      durationPattern(R"re([0-9]+\s*(?:年|个月|月|日|天|个工作日|工作日|周|星期))re"),
      percentPattern(R"re((?:[0-9]+(?:\.[0-9]+)?\s*%|百分之[一二三四五六七八九十百千零]+))re"),
      organisationNamePattern(R"re([\p{Han}A-Za-z0-9（）()·]{2,40}(?:有限责任公司|股份有限公司|公司|集团|律师事务所|事务所|中心|研究院|协会|委员会))re"),
      courtNamePattern(R"re([\p{Han}]{2,30}(?:人民法院|人民检察院|仲裁委员会|公证处))re"),
      numberedHeadingPattern(R"re(^(?:第[一二三四五六七八九十百0-9]+[章节条]|[一二三四五六七八九十]+[、.]|[0-9]+[、.)．])\s*(.*)$)re"),
      markdownHeadingPattern(R"re(^(#{1,6})\s+(.+)$)re"),
      statuteHeadingPattern(R"re(^第([零〇一二三四五六七八九十百千万两\d]+)(编|章|节|条)(之[零〇一二三四五六七八九十百千万两\d]+)?\s*(.*)$)re"),
      judgmentSectionPattern(R"re(^(本院认为|本院查明|经审理查明|诉讼请求|事实和理由|争议焦点|裁判理由|裁判结果|判决如下|裁定如下|判决结果|裁定结果)[：:]?$)re"),
      chineseOrdinalHeadingPattern(R"re(^([一二三四五六七八九十百]+)、\s*(.+)$)re"),
      arabicOrdinalHeadingPattern(R"re(^(\d{1,3})[.、]\s*(.+)$)re"),
      latinTermPattern(R"re([a-z0-9_]{2,})re"),
      hanTermPattern(R"re([\x{3400}-\x{9fff}]{2,})re"),
      pythonVersionPattern(R"re(^Python 3\.(10|11|12)(?:\.\d+)?(?:[A-Za-z0-9.+-]*)?$)re"),
      // Legal research, legal schedules and scheduled tasks
      htmlTagPattern(R"re(<[^>]*>)re"),
      citationMarkPattern(R"re(\[[\d\s,，—-]+\])re"),
      citationRangePattern(R"re(^(\d+)\s*[-—]\s*(\d+)$)re"),
      referenceLinePattern(R"re(^\s*(?:\[(\d+)\]|(\d+)[.、])\s+(.{2,})\s*$)re"),
      markdownLinkPattern(R"re(\[([^\]\n]{1,200})\]\((https?://[^\s)]+)\))re"),
      bareURLPattern(R"re(https?://[^\s<>()\]）】]+)re"),
      referenceHeadingPattern(R"re(^\s*(?:#{1,6}\s*)?(?:参考文献|引用文献|主要参考资料)\s*[：:]?\s*$)re"),
      bracketTagPattern(R"re(\[[A-Za-z][^\]]*\])re"),
      workflowIDPattern(R"re(^workflow-[a-f0-9]{32}$)re"),
      scheduleEventIDPattern(R"re(^schedule-event-[0-9]{20}$)re"),
      consoleDigestPattern(R"re(^[a-f0-9]{64}$)re"),
      // Documents, delivery and practice tools
      templateUserIDPattern(R"re(^user-[a-f0-9]{32}$)re"),
      snapshotDigestPattern(R"re(^[a-f0-9]{64}$)re"),
      templatePlaceholderPattern(R"re(\{\{\s*([^{}\r\n]{1,100}?)\s*\}\})re"),
      chineseListItemPattern(R"re(^[一二三四五六七八九十百]+[、.．]\s*\S)re"),
      bracketedListItemPattern(R"re(^[（(][一二三四五六七八九十百]+[）)]\s*\S)re"),
      documentHeadingStartPattern(R"re(^(?:致|关于|事由|案由|编号|本所|尊敬的|第[一二三四五六七八九十\d]+[章节部分项]|[一二三四五六七八九十]+、|[（(][一二三四五六七八九十百\d]+[）)]))re"),
      signatureLabelPattern(R"re(^(?:申请人|具状人|答辩人|上诉人|委托人|律师事务所|经办律师|律师|律所|日期|签署日期|立遗嘱人|甲方|乙方)[：:])re"),
      addressLinePattern(R"re(^(?:致|关于|事由|案由|编号)[：:]|^此致[！!。.]?$|^(?:尊敬的|敬启者|申请人|被申请人|原告|被告|上诉人|被上诉人|答辩人)[：:])re"),
      partyLabelPattern(R"re(^(?:原告|被告|申请人|被申请人|上诉人|被上诉人|答辩人|委托人|甲方|乙方|致|关于|事由|案由|编号)[：:])re"),
      arabicListItemPattern(R"re(^\d+[、.)])re"),
      unsafeFilenameCharPattern(R"re([\\/:*?"<>|\x00-\x1f])re"),
      compactionNotePattern(R"re((?i)\[(?:cache hygiene|history-only compression|historical (?:argument|context)(?: note)?)[^\]]*(?:omitted|abbreviated|placeholder|preview)[^\]]*\])re"),
      // Collaboration sync and comments
      commentIDPattern(R"re(^comment-[a-f0-9]{32}$)re"),
      commentOperationIDPattern(R"re(^comment-op-[a-f0-9]{32}$)re"),
      commentNoticeIDPattern(R"re(^notice-[A-Za-z0-9][A-Za-z0-9_-]{0,92}$)re"),
      commentActorIDPattern(R"re(^KQ[0-9]{8}$)re"),
      syncNoticeIDPattern(R"re(^notice-[A-Za-z0-9][A-Za-z0-9_-]{0,92}$)re"),
      pollIDPattern(R"re(^poll-[a-f0-9]{32}$)re"),
      receiptDigestPattern(R"re(^[a-f0-9]{64}$)re"),
      inviteIDPattern(R"re(^invite-[a-f0-9]{32}$)re"),
      transferIDPattern(R"re(^transfer-[a-f0-9]{32}$)re"),
      handoffIDPattern(R"re(^handoff-[A-Za-z0-9][A-Za-z0-9_-]{0,92}$)re"),
      governanceReceiptIDPattern(R"re(^(governance-sync-op-[a-f0-9]{32}|governance-account-[a-f0-9]{32}-notice-[A-Za-z0-9][A-Za-z0-9_-]{0,92})$)re"),
      // Red-team review
      authorityRecordIDPattern(R"re(^[A-Za-z0-9_-]{1,128}$)re"),
      articleRefPattern(R"re(第[零〇一二三四五六七八九十百千万两0-9]{1,16}(?:条|款|项))re") {}

// The RE2 constructor does not throw on a bad expression; it builds an object whose ok() is false,
// and matching against that object finds nothing. This check turns such a quiet failure into a
// visible one. It walks the members and stops at the first that failed, without saying which one
// it was.
bool PatternTable::AllCompiled() const {
  // The list is written by hand, so a new pattern needs three entries: the member in the header,
  // its initialiser above and its address here. Nothing in the compiler notices a missing address;
  // the pattern would still work when valid, but a mistake in it would pass this check and show up
  // only as matches that never happen. Pointers are used because an RE2 object cannot be copied
  // into the list.
  for (const RE2* re : {&homePathPattern, &scrubEmailPattern, &secretAssignmentPattern, &bearerTokenPattern, &apiKeyPattern, &secretEnvNamePattern, &jwtPattern, &longHexPattern, &longBase64Pattern, &longTokenPattern, &httpStatusPattern, &installIDPattern, &attachmentLinkPattern, &attachmentRefPattern, &accountKeyPattern, &orgGovOperationIDPattern, &orgGovIDPattern, &orgUserPublicIDPattern, &inviteeAddressPattern, &orgInvitationIDPattern, &orgNotificationIDPattern, &orgManagementCaseIDPattern, &orgIDPattern, &decimalIDPattern, &etagPattern, &materialFailureIDPattern, &materialRefPattern, &materialIDPattern, &caseAnalysisMarkerPattern, &sourceLocatorPattern, &caseIDPattern, &taskIDPattern, &taskEventIDPattern, &syncOperationIDPattern, &drivePathPattern, &embeddedDrivePathPattern, &embeddedLocalPathPattern, &deadlineIDPattern, &importTransactionIDPattern, &amountPattern, &datePattern, &durationPattern, &percentPattern, &organisationNamePattern, &courtNamePattern, &numberedHeadingPattern, &markdownHeadingPattern, &statuteHeadingPattern, &judgmentSectionPattern, &chineseOrdinalHeadingPattern, &arabicOrdinalHeadingPattern, &latinTermPattern, &hanTermPattern, &pythonVersionPattern, &htmlTagPattern, &citationMarkPattern, &citationRangePattern, &referenceLinePattern, &markdownLinkPattern, &bareURLPattern, &referenceHeadingPattern, &bracketTagPattern, &workflowIDPattern, &scheduleEventIDPattern, &consoleDigestPattern, &templateUserIDPattern, &snapshotDigestPattern, &templatePlaceholderPattern, &chineseListItemPattern, &bracketedListItemPattern, &documentHeadingStartPattern, &signatureLabelPattern, &addressLinePattern, &partyLabelPattern, &arabicListItemPattern, &unsafeFilenameCharPattern, &compactionNotePattern, &commentIDPattern, &commentOperationIDPattern, &commentNoticeIDPattern, &commentActorIDPattern, &syncNoticeIDPattern, &pollIDPattern, &receiptDigestPattern, &inviteIDPattern, &transferIDPattern, &handoffIDPattern, &governanceReceiptIDPattern, &authorityRecordIDPattern, &articleRefPattern})
    if (!re->ok()) return false;
  return true;
}

// May be called from any thread and from the static initialisers of other source files. The table
// lives in a function-local static, so whichever caller comes first builds it, and the order in
// which source files are initialised does not matter. The returned reference stays valid until the
// process ends.
const PatternTable& Patterns() {
  // The language runs this initialiser once; threads that arrive meanwhile wait until it has
  // finished, so none sees a table that is half built or not yet checked.
  static const PatternTable* table = [] {
    // Never deleted, so destructors of other static objects can still match against the table
    // while the process is exiting.
    auto* t = new PatternTable();
    // The check comes before the pointer is returned, so a table with a failed pattern never
    // reaches a caller.
    if (!t->AllCompiled()) {
      // Written with plain C output because this normally runs before main, when nothing else of
      // the program can be counted on to be set up.
      std::fputs("desktop: a built-in pattern does not compile\n", stderr);
      // Ending here is deliberate in its effect: carrying on would leave one pattern that matches
      // nothing, and a validation or a scrubbing step built on it would give wrong answers without
      // any error.
      std::abort();
    }
    return t;
  }();
  return *table;
}

// Compiled before main runs, so that no feature pays for the first use.
[[maybe_unused]] static const PatternTable& kCompiledAtStart = Patterns();

}  // namespace vusk::desktop

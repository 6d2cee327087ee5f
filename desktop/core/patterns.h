// The regular expressions of the desktop program, compiled once when the process starts and only
// read afterwards. They have RE2 syntax and semantics: linear-time matching, ASCII classes for
// digits, blanks, word characters and word boundaries, \p{Han} for Chinese characters. Patterns
// anchored at both ends test a whole value; the others find occurrences inside a text.
//
//   if (!RE2::FullMatch(id, desktop::Patterns().caseIDPattern)) return Error::New("invalid case id");
#pragma once

#include <re2/re2.h>

namespace vusk::desktop {

struct PatternTable {
  PatternTable();
  PatternTable(const PatternTable&) = delete;
  PatternTable& operator=(const PatternTable&) = delete;
  // Whether every pattern compiled (they are constants: a failure is a fault of the program).
  bool AllCompiled() const;

  // Crash reports and usage metrics
  const RE2 homePathPattern;
  const RE2 scrubEmailPattern;
  const RE2 secretAssignmentPattern;
  const RE2 bearerTokenPattern;
  const RE2 apiKeyPattern;
  const RE2 secretEnvNamePattern;
  const RE2 jwtPattern;
  const RE2 longHexPattern;
  const RE2 longBase64Pattern;
  const RE2 longTokenPattern;
  const RE2 httpStatusPattern;
  const RE2 installIDPattern;

  // Workspace tabs, topics and projects
  const RE2 attachmentLinkPattern;
  const RE2 attachmentRefPattern;

  // Sign-in, project ownership and organisations
  const RE2 accountKeyPattern;
  const RE2 orgGovOperationIDPattern;
  const RE2 orgGovIDPattern;
  const RE2 orgUserPublicIDPattern;
  const RE2 inviteeAddressPattern;
  const RE2 orgInvitationIDPattern;
  const RE2 orgNotificationIDPattern;
  const RE2 orgManagementCaseIDPattern;
  const RE2 orgIDPattern;
  const RE2 decimalIDPattern;
  const RE2 etagPattern;

  // Case workspace records
  const RE2 materialFailureIDPattern;
  const RE2 materialRefPattern;
  const RE2 materialIDPattern;
  const RE2 caseAnalysisMarkerPattern;
  const RE2 sourceLocatorPattern;
  const RE2 caseIDPattern;
  const RE2 taskIDPattern;
  const RE2 taskEventIDPattern;
  const RE2 syncOperationIDPattern;
  const RE2 drivePathPattern;
  const RE2 embeddedDrivePathPattern;
  const RE2 embeddedLocalPathPattern;
  const RE2 deadlineIDPattern;

  // Case materials
  const RE2 importTransactionIDPattern;
  const RE2 amountPattern;
  const RE2 datePattern;
  const RE2 durationPattern;
  const RE2 percentPattern;
  const RE2 organisationNamePattern;
  const RE2 courtNamePattern;
  const RE2 numberedHeadingPattern;
  const RE2 markdownHeadingPattern;
  const RE2 statuteHeadingPattern;
  const RE2 judgmentSectionPattern;
  const RE2 chineseOrdinalHeadingPattern;
  const RE2 arabicOrdinalHeadingPattern;
  const RE2 latinTermPattern;
  const RE2 hanTermPattern;
  const RE2 pythonVersionPattern;

  // Legal research, legal schedules and scheduled tasks
  const RE2 htmlTagPattern;
  const RE2 citationMarkPattern;
  const RE2 citationRangePattern;
  const RE2 referenceLinePattern;
  const RE2 markdownLinkPattern;
  const RE2 bareURLPattern;
  const RE2 referenceHeadingPattern;
  const RE2 bracketTagPattern;
  const RE2 workflowIDPattern;
  const RE2 scheduleEventIDPattern;
  const RE2 consoleDigestPattern;

  // Documents, delivery and practice tools
  const RE2 templateUserIDPattern;
  const RE2 snapshotDigestPattern;
  const RE2 templatePlaceholderPattern;
  const RE2 chineseListItemPattern;
  const RE2 bracketedListItemPattern;
  const RE2 documentHeadingStartPattern;
  const RE2 signatureLabelPattern;
  const RE2 addressLinePattern;
  const RE2 partyLabelPattern;
  const RE2 arabicListItemPattern;
  const RE2 unsafeFilenameCharPattern;
  const RE2 compactionNotePattern;

  // Collaboration sync and comments
  const RE2 commentIDPattern;
  const RE2 commentOperationIDPattern;
  const RE2 commentNoticeIDPattern;
  const RE2 commentActorIDPattern;
  const RE2 syncNoticeIDPattern;
  const RE2 pollIDPattern;
  const RE2 receiptDigestPattern;
  const RE2 inviteIDPattern;
  const RE2 transferIDPattern;
  const RE2 handoffIDPattern;
  const RE2 governanceReceiptIDPattern;

  // Red-team review
  const RE2 authorityRecordIDPattern;
  const RE2 articleRefPattern;
};

// The one table of the process; a pattern that does not compile ends the process at once.
const PatternTable& Patterns();

}  // namespace vusk::desktop

/*
 * Takes a report from the page's JSON to a checked request, a legal document, the file's bytes and
 * finally the file with its digest. The stages must run in that order on the request that
 * validation returns, because later steps compare the format exactly and don't trim anything
 * again. Nothing is kept between calls. The export step reaches the session, the activity store,
 * the clock and the disk through functions handed to it, so each can be replaced.
 */
#include "desktop/cases/case_progress_report_export.h"

#include <ctime>

#include "desktop/delivery/legal_docx_writer.h"
#include "desktop/delivery/legal_pdf_writer.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// The limits count characters and are inclusive: a firm name of 160 passes and one of 161 fails,
// whatever the number of bytes.
constexpr size_t kMaxLawFirm = 160;
constexpr size_t kMaxLawyer = 80;
constexpr size_t kMaxTitle = 100;
constexpr size_t kMaxMarkdown = 200000;

// Works on decoded characters because the upper range can't be told from single bytes: U+0085 is
// stored as C2 85, and both bytes also occur in ordinary text.
bool IsLatin1Control(int32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F); }

// Invalid UTF-8 counts as a forbidden character too: nothing unreadable reaches a client's file.
bool HasControl(std::string_view text, bool allow_line_controls) {
  // The index moves on before the tests, so the continue for an allowed line control can't repeat
  // the same character.
  for (size_t i = 0; i < text.size();) {
    const auto [rune, len] = DecodeRune(text, i);
    i += static_cast<size_t>(len);
    if (rune < 0) return true;
    if (allow_line_controls && (rune == '\t' || rune == '\n' || rune == '\r')) continue;
    if (IsLatin1Control(rune)) return true;
  }
  return false;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The final Z is true because the time is broken down as UTC, whatever the machine's zone.
// Fractions of a second are dropped, and a four-digit year gives 20 characters, well within the
// buffer.
std::string FormatRFC3339Seconds(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// Anything that isn't an object reads as blank fields, so a malformed request ends in validation's
// ordinary messages.
std::string StringField(const json::Value& value, const char* key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

CaseProgressReportExportRequest caseProgressReportExportRequestFromJSON(const json::Value& value) {
  return {.workspaceRoot = StringField(value, "workspaceRoot"),
          .markdown = StringField(value, "markdown"),
          .format = StringField(value, "format"),
          .lawFirm = StringField(value, "lawFirm"),
          .lawyer = StringField(value, "lawyer"),
          .title = StringField(value, "title")};
}

// A plain substring test, so the name is also found inside a longer word.
bool containsVUSKBrand(std::string_view text) { return ToLower(text).find("vusk") != std::string::npos; }

// Checks a trimmed copy and returns it, leaving the caller's request alone. The first broken rule
// decides the message, so the order of the checks is visible to the user.
Result<CaseProgressReportExportRequest> validateCaseProgressReportExportRequest(const CaseProgressReportExportRequest& request) {
  CaseProgressReportExportRequest out{.workspaceRoot = Trimmed(request.workspaceRoot),
                                      .markdown = Trimmed(request.markdown),
                                      .format = ToLowerASCII(TrimSpace(request.format)),
                                      .lawFirm = Trimmed(request.lawFirm),
                                      .lawyer = Trimmed(request.lawyer),
                                      .title = Trimmed(request.title)};
  if (out.workspaceRoot.empty() || HasControl(out.workspaceRoot, false)) {
    return Error::New("当前案件身份不可用，不能归档阶段报告活动");
  }
  if (out.format != "docx" && out.format != "pdf") return Error::New("阶段报告仅支持导出 DOCX 或 PDF");
  // Each field passes both tests before the next is looked at, so a control character in the
  // firm's name is reported ahead of an empty lawyer. Lengths come after all three.
  for (const auto& [label, value] : {std::pair<std::string_view, const std::string*>{"律师事务所", &out.lawFirm},
                                     {"经办律师", &out.lawyer},
                                     {"报告标题", &out.title}}) {
    if (value->empty()) return Error::New(std::string(label) + "不能为空");
    // Line breaks at the ends are already trimmed away; one left in the middle of a name or title
    // is refused.
    if (HasControl(*value, false)) return Error::New(std::string(label) + "包含不允许的控制字符");
  }
  if (RuneCount(out.lawFirm) > kMaxLawFirm) return Error::New("律师事务所名称过长");
  if (RuneCount(out.lawyer) > kMaxLawyer) return Error::New("经办律师姓名过长");
  if (RuneCount(out.title) > kMaxTitle) return Error::New("报告标题过长");
  if (out.markdown.empty()) return Error::New("报告正文不能为空");
  if (RuneCount(out.markdown) > kMaxMarkdown) return Error::New("报告正文过长");
  if (HasControl(out.markdown, true)) return Error::New("报告正文包含不允许的控制字符");
  // Covers the four texts that reach the document or its metadata. The workspace root isn't
  // searched, so a folder path holding the name doesn't block an export.
  for (const std::string* text : {&out.markdown, &out.lawFirm, &out.lawyer, &out.title}) {
    if (containsVUSKBrand(*text)) return Error::New("客户阶段报告不得包含产品品牌字样");
  }
  return out;
}

Result<LegalDocument> parseCaseProgressReport(const CaseProgressReportExportRequest& request) {
  LegalDocument doc = VUSK_TRY(parseLegalDocument(request.markdown));
  // Only the first block counts: a body that opens with a level-2 heading or a paragraph still
  // gets the lawyer's title put in front.
  const bool headed = !doc.blocks.empty() && doc.blocks.front().kind == LegalBlockKind::kHeading &&
                      doc.blocks.front().level == 1;
  if (!headed) {
    doc.blocks.insert(doc.blocks.begin(),
                      LegalBlock{.kind = LegalBlockKind::kHeading, .level = 1, .runs = {LegalRun{.text = request.title}}});
  }
  doc.title = request.title;
  return doc;
}

// Every format other than "docx" becomes a PDF, so the request must be validated first: a raw
// "DOCX" would end here as a PDF.
Result<std::string> buildCaseProgressReportPayload(const LegalDocument& doc, const CaseProgressReportExportRequest& request) {
  if (request.format == "docx") return buildLegalDocumentDOCXWithMetadata(doc, request.lawyer, request.lawFirm, "Office");
  return buildLegalDocumentPDFWithMetadata(doc, request.lawyer, request.lawFirm, "Office");
}

Result<LegalDocumentExportResult> exportCaseProgressReportToPathWithActivity(
    const std::string& root, const std::string& path, const LegalDocument& doc,
    const CaseProgressReportExportRequest& request, const std::function<Status()>& authorize,
    const std::function<Status(const CaseActivityEventDraft&)>& record, const CaseProgressReportExportOptions& options) {
  (void)root;  // the record and the authorisation are bound to the case already
  // The builder, the writer and the clock are called without a test, so the options must hold a
  // function for each. Only the record function may be empty.
  const std::string payload = VUSK_TRY(options.buildPayload(doc, request));
  // Asked after the build, so the time spent building doesn't fall between the answer and the
  // write. A refusal leaves the target path untouched.
  VUSK_TRY(authorize());
  VUSK_TRY(options.writeFile(path, payload));

  // Size and digest come from the bytes in memory that were handed to the writer; the file isn't
  // read back.
  LegalDocumentExportResult result{.canceled = false,
                                   .path = path,
                                   .format = request.format,
                                   .bytes = static_cast<int64_t>(payload.size()),
                                   .exportedAt = FormatRFC3339Seconds(options.now()),
                                   .snapshotSha256 = Sha256Hex(payload),
                                   .activityWarning = {}};
  // Access lost since the write: the record is skipped, so nothing is added to the case under an
  // account that no longer holds it.
  if (!authorize().ok()) {
    result.activityWarning = kCaseReportActivityUnauthorizedWarning;
    return result;
  }
  // The full digest identifies the exported bytes, and the detail shows its first 12 characters
  // for people to read, as in "DOCX · 快照 " followed by those 12.
  const CaseActivityEventDraft event{.kind = "report",
                                     .action = "exported",
                                     .entityId = result.snapshotSha256,
                                     .title = "案件阶段工作报告已导出",
                                     .detail = UpperASCII(request.format) + " · 快照 " + result.snapshotSha256.substr(0, 12)};
  // An empty record function counts as a failed record, and testing it first keeps it from being
  // called.
  if (!record || !record(event).ok()) result.activityWarning = kCaseReportActivityFailedWarning;
  // Runs even after a failed record and replaces that warning, so when both fail the result says
  // the record can't be confirmed.
  if (!authorize().ok()) result.activityWarning = kCaseReportActivityUnconfirmedWarning;
  return result;
}

}  // namespace vusk::desktop

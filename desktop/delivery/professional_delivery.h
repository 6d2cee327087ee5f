// What every document delivery shares: the export result the page receives, the suggested file
// name of a title, and the one write of a delivered file (whole or not at all, 0600, since the
// file is case material).
//
//   VUSK_TRY(writeProfessionalDeliveryFile(path, bytes));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

struct LegalDocumentExportResult {
  bool canceled = false;
  std::string path;
  std::string format;  // "docx" or "pdf"
  int64_t bytes = 0;
  std::string exportedAt;  // RFC 3339, UTC, to the second
  std::string snapshotSha256;
  std::string activityWarning;
  std::string glyphWarning;  // a DOCX keeps characters its embedded face lacks: said here
};

// `canceled` always; the other keys only when set.
json::Value legalDocumentExportResultJSON(const LegalDocumentExportResult& result);

// A file-name stem from a title: no path separators, reserved or control characters, at most 80
// code points; "法律文书" when nothing remains.
std::string safeLegalExportFilename(std::string_view title);

// The chosen save path with the format's extension: added when the name has none (refused when a
// file of the longer name exists: the dialog confirmed replacing only the name as typed), kept as
// typed when it matches without regard to case, refused when it is another.
Result<std::string> legalExportPathWithExtension(std::string_view chosen, std::string_view format);

// The licence notice of the embedded fonts: the fonts' own notices and the SIL Open Font License.
std::string_view professionalDeliveryFontLicense();

// Replaces `path` with `bytes` through a temporary file beside it (mode 0600, flushed, renamed);
// on any failure the temporary file is gone and the old file untouched.
Status writeProfessionalDeliveryFile(const std::string& path, std::string_view bytes);

}  // namespace vusk::desktop

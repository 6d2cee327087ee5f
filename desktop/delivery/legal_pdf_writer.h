// The PDF writer: a legal document drawn with Pango and Cairo on A4 pages, every block as its
// plain text in the Chinese serif font (embedded by Cairo), a centred "第 n / m 页" footer and
// fixed dates, so the same input gives the same bytes. The result is checked to embed the font
// before it is returned: a PDF that would show missing glyphs elsewhere is refused.
//
//   std::string pdf = VUSK_TRY(buildLegalDocumentPDFWithMetadata(doc, "张律师", "某律所", "Office"));
#pragma once

#include <string>
#include <string_view>

#include "desktop/delivery/legal_document_model.h"
#include "internal/base/error.h"

namespace vusk::desktop {

// The company is not shown in a PDF; it is taken so both writers are called alike.
Result<std::string> buildLegalDocumentPDFWithMetadata(const LegalDocument& doc, std::string_view creator,
                                                      std::string_view company, std::string_view application);

}  // namespace vusk::desktop

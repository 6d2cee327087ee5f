// The DOCX writer: a legal document as a WordprocessingML package (transitional namespaces), a
// ZIP archive held in memory. The XML comes from fixed templates and small fragments in which
// every text passes xmlEscape, so no input can break the markup; the Chinese serif font (and,
// for characters it lacks, a second face, named by those runs only) is embedded, cut to the
// glyphs the document uses and obfuscated as the format asks, and no time
// stamp varies, so the same input always
// gives the same parts in the same order.
//
//   std::string docx = VUSK_TRY(buildLegalDocumentDOCXWithMetadata(doc, "张律师", "某律所", "Office"));
#pragma once

#include <string>
#include <string_view>

#include "desktop/delivery/legal_document_model.h"
#include "internal/base/error.h"

namespace vusk::desktop {

Result<std::string> buildLegalDocumentDOCXWithMetadata(const LegalDocument& doc, std::string_view creator,
                                                       std::string_view company, std::string_view application);

// Text for XML: markup characters as references; code points XML 1.0 forbids (control
// characters) and bytes of invalid UTF-8 as U+FFFD.
std::string xmlEscape(std::string_view text);

// The font key of the font table, fixed so every package is the same; and the obfuscation of a
// font part with such a key (its own inverse).
inline constexpr char kLegalDOCXRegularFontKey[] = "{3F7B2C91-D84E-4A6B-9C05-71E2A4B8D6F3}";
inline constexpr char kLegalDOCXFallbackFontKey[] = "{A6D19E42-5C3B-4F87-B2E0-9D4C18F7A365}";
std::string obfuscateLegalDOCXFont(std::string font, std::string_view key);

}  // namespace vusk::desktop

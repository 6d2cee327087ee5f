// A delivered DOCX carries its font, and a whole CJK collection is tens of megabytes: this cuts
// one face of an installed font file down to the glyphs of the given code points (HarfBuzz's
// subsetter), keeping its names and licence entries so the document still names and credits it.
//
//   std::string font = VUSK_TRY(subsetLegalFont(fonts->regular, fonts->regularFace, legalDocumentCodePoints(doc)));
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "desktop/delivery/legal_document_model.h"
#include "internal/base/error.h"

namespace vusk::desktop {

// Every code point the document can show: its title and runs, the links a writer adds in full
// width parentheses, and the printable ASCII letters (page numbers, later edits by the lawyer).
std::set<char32_t> legalDocumentCodePoints(const LegalDocument& doc);
// Only what the document's own text holds: the characters whose glyphs are checked.
std::set<char32_t> legalDocumentTextCodePoints(const LegalDocument& doc);

// Whether face `face` of `file` has TrueType outlines (a glyf table), not CFF ones.
bool fontFaceHasTrueTypeOutlines(std::string_view file, unsigned face);
// Every code point face `face` of `file` maps to a glyph; none for what is no font.
std::set<char32_t> fontFaceCodePoints(std::string_view file, unsigned face);

// One face of `file` (a font or a collection) holding only what `codePoints` need; the same
// input gives the same bytes.
Result<std::string> subsetLegalFont(std::string_view file, unsigned face, const std::set<char32_t>& codePoints);

}  // namespace vusk::desktop

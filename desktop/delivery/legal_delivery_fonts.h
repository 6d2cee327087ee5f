// The Chinese serif fonts that delivered documents name and carry: Noto Serif CJK SC in its
// regular and bold weights for PDFs, AR PL UMing CN (TrueType) for DOCX files with HanaMinA
// (TrueType) for the characters UMing lacks, found through fontconfig among the installed fonts
// (the install step brings fonts-noto-cjk, fonts-arphic-uming and fonts-hanazono). The files
// are read once, capped, and shared read-only by the writers.
//
//   const LegalDeliveryFonts& fonts = VUSK_TRY(legalDeliveryFonts());
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr char kLegalFontFamily[] = "Noto Serif CJK SC";
// A DOCX carries a face of TrueType outlines: Word embeds and uses no other kind, and Noto CJK
// in Debian has CFF outlines. AR PL UMing is a Ming (Song) face in one weight: Word and
// LibreOffice draw its bold themselves.
inline constexpr char kLegalDocxFontFamily[] = "AR PL UMing CN";
// UMing lacks most of CJK Extension A (a party's name character printed blank): a Ming face of
// TrueType outlines covering the whole of it carries those characters.
inline constexpr char kLegalDocxFallbackFamily[] = "HanaMinA";

struct LegalDeliveryFonts {
  std::string family;  // the family name PDFs name, kLegalFontFamily
  std::string regular;  // the whole font file of each weight, as installed (often a collection)
  std::string bold;
  unsigned regularFace = 0;  // the face of the family inside each file
  unsigned boldFace = 0;
  std::string docxFamily;  // kLegalDocxFontFamily, its file and face
  std::string docx;
  unsigned docxFace = 0;
  std::string docxFallbackFamily;  // kLegalDocxFallbackFamily, its file and face
  std::string docxFallback;
  unsigned docxFallbackFace = 0;
  std::set<char32_t> docxCovers;  // the code points each DOCX face has a glyph for
  std::set<char32_t> docxFallbackCovers;
  // Whether a DOCX draws `c` from the fallback face: the main face lacks it and the fallback has it.
  bool docxFromFallback(char32_t c) const { return !docxCovers.count(c) && docxFallbackCovers.count(c); }
};

// Loaded on the first call; a missing font is an error every time (the install may still come).
Result<const LegalDeliveryFonts*> legalDeliveryFonts();

// What the fonts can draw of a document's characters: those the delivery face lacks (a DOCX
// still keeps them, Word draws them from a local font), and of those the ones no installed face
// has (a PDF would show an empty box). Characters drawn as nothing (joiners, variation
// selectors) are never counted.
struct LegalGlyphCoverage {
  std::vector<char32_t> outsideDeliveryFace;
  std::vector<char32_t> nowhere;
};
Result<LegalGlyphCoverage> legalGlyphCoverage(const std::set<char32_t>& codePoints);
// Those of `codePoints` neither DOCX face has a glyph for (drawn-as-nothing ones left out).
Result<std::vector<char32_t>> legalDocxFaceLacks(const std::set<char32_t>& codePoints);
// "𠀀（U+20000）、…" for the first few, for a refusal or a warning.
std::string describeLegalCharacters(const std::vector<char32_t>& codePoints);
// The refusal of a PDF whose text holds characters no installed face has, naming them.
std::string legalPdfMissingGlyphsText(const std::vector<char32_t>& codePoints);

}  // namespace vusk::desktop

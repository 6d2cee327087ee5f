// fontconfig picks the installed file of each weight; a substitute family (fontconfig always
// answers with something) is refused, since a document naming one font and carrying another
// would show wrong glyphs elsewhere.
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <tuple>

#include "desktop/delivery/legal_delivery_fonts.h"
#include "desktop/delivery/legal_font_subset.h"
#include "internal/base/format.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

// The CJK collections are about 27 MB each; anything far larger is not the font we asked for.
constexpr size_t kMaxFontBytes = size_t{64} << 20;

// Where an installed face lies: a collection file holds several faces, and the index selects one
// of them.
struct FontFile {
  std::string path;
  unsigned face = 0;
};

// Asks fontconfig for the best match and then checks the answer, because a match comes back even
// when the family is not installed. Family and weight must both fit, or the error names the
// package to install. Both patterns are freed here; the result holds its own copy of the path.
Result<FontFile> FindFontFile(FcConfig* config, std::string_view family, int weight) {
  const std::string wanted(family);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(wanted.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, weight);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  std::string file;
  bool same_family = false;
  int found_weight = -1;
  int face = 0;
  if (match != nullptr) {
    FcPatternGetInteger(match, FC_INDEX, 0, &face);
    FcChar8* value = nullptr;
    // The string belongs to the match pattern, so it is copied before that pattern is destroyed.
    if (FcPatternGetString(match, FC_FILE, 0, &value) == FcResultMatch) file = reinterpret_cast<char*>(value);
    // A font can list several family names, for instance one per language; an exact match with any
    // of them is enough.
    for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
      if (std::string_view(reinterpret_cast<char*>(value)) == wanted) same_family = true;
    }
    FcPatternGetInteger(match, FC_WEIGHT, 0, &found_weight);
    FcPatternDestroy(match);
  }
  // Regular and bold must fall on their own side of FC_WEIGHT_DEMIBOLD. A bold request answered by
  // the regular face of the right family is refused, and so is the reverse. A match without a
  // weight keeps -1, which passes as regular and fails as bold.
  if (file.empty() || !same_family || (weight == FC_WEIGHT_BOLD) != (found_weight >= FC_WEIGHT_DEMIBOLD)) {
    // The package that brings it, so that whoever looks after the machine knows what to install.
    const char* package = wanted == kLegalDocxFontFamily       ? "fonts-arphic-uming"
                          : wanted == kLegalDocxFallbackFamily ? "fonts-hanazono"
                                                               : "fonts-noto-cjk";
    return Error::New("未安装交付字体 " + wanted + (weight == FC_WEIGHT_BOLD ? " Bold" : "") + "（请安装软件包 " +
                      package + "）");
  }
  return FontFile{.path = file, .face = static_cast<unsigned>(std::max(face, 0))};
}

// Builds the whole set or returns the first error, so a caller never gets a partly filled one.
Result<LegalDeliveryFonts> LoadFonts() {
  if (!FcInit()) return Error::New("字体配置不可用");
  FcConfig* config = FcConfigGetCurrent();
  LegalDeliveryFonts fonts{.family = kLegalFontFamily, .regular = {}, .bold = {}};
  const fileutil::ReadOptions opts{.max_bytes = kMaxFontBytes, .follow_links = true, .beneath = {}};
  // These three lookups come before the first read, so if one of these fonts is missing, no large
  // file has been read in vain.
  const FontFile regular = VUSK_TRY(FindFontFile(config, kLegalFontFamily, FC_WEIGHT_REGULAR));
  const FontFile bold = VUSK_TRY(FindFontFile(config, kLegalFontFamily, FC_WEIGHT_BOLD));
  const FontFile docx = VUSK_TRY(FindFontFile(config, kLegalDocxFontFamily, FC_WEIGHT_REGULAR));
  fonts.regular = VUSK_TRY(fileutil::ReadRegularFile(regular.path, opts));
  fonts.bold = VUSK_TRY(fileutil::ReadRegularFile(bold.path, opts));
  fonts.regularFace = regular.face;
  fonts.boldFace = bold.face;
  fonts.docxFamily = kLegalDocxFontFamily;
  fonts.docx = VUSK_TRY(fileutil::ReadRegularFile(docx.path, opts));
  fonts.docxFace = docx.face;
  const FontFile fallback = VUSK_TRY(FindFontFile(config, kLegalDocxFallbackFamily, FC_WEIGHT_REGULAR));
  fonts.docxFallbackFamily = kLegalDocxFallbackFamily;
  fonts.docxFallback = VUSK_TRY(fileutil::ReadRegularFile(fallback.path, opts));
  fonts.docxFallbackFace = fallback.face;
  // Only the two DOCX faces are tested, since Word embeds no other outlines. The tuples hold
  // pointers to the file contents, which avoids copying many megabytes.
  for (const auto& [file, face, family] : {std::tuple{&fonts.docx, fonts.docxFace, kLegalDocxFontFamily},
                                           std::tuple{&fonts.docxFallback, fonts.docxFallbackFace, kLegalDocxFallbackFamily}}) {
    if (!fontFaceHasTrueTypeOutlines(*file, face)) return Error::New(std::string("交付字体 ") + family + " 不是 TrueType 字形");
  }
  // Computed once and kept with the fonts: docxFromFallback and legalDocxFaceLacks look up each
  // character in these sets.
  fonts.docxCovers = fontFaceCodePoints(fonts.docx, fonts.docxFace);
  fonts.docxFallbackCovers = fontFaceCodePoints(fonts.docxFallback, fonts.docxFallbackFace);
  return fonts;
}

// Drawn as nothing by every renderer: no glyph is needed.
bool DrawnAsNothing(char32_t c) {
  // Line breaks and tabs fall under the first range, U+200D and U+FE0F under later ones. A
  // character added here is no longer reported by either coverage check, so it must really need no
  // glyph.
  return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD || c == 0x34F || (c >= 0x180B && c <= 0x180E) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE0FFF);
}

// The caller owns the returned pattern and must destroy it.
FcPattern* FamilyPattern(FcConfig* config) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(kLegalFontFamily));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  return pattern;
}

}  // namespace

// Sorts the installed faces by closeness to the delivery family and looks each character up in
// their character sets. The sort runs untrimmed (FcFalse), so the list is not shortened by
// coverage. Both result lists follow the order of the input set, ascending by code point.
Result<LegalGlyphCoverage> legalGlyphCoverage(const std::set<char32_t>& codePoints) {
  if (!FcInit()) return Error::New("字体配置不可用");
  FcConfig* config = FcConfigGetCurrent();
  FcPattern* pattern = FamilyPattern(config);
  FcResult result = FcResultNoMatch;
  // The faces in the order a renderer falls back through them; the first is the delivery face.
  FcFontSet* fonts = FcFontSort(config, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  if (fonts == nullptr || fonts->nfont == 0) {
    if (fonts != nullptr) FcFontSetDestroy(fonts);
    return Error::New(std::string("未安装交付字体 ") + kLegalFontFamily);
  }
  // These pointers are borrowed from the patterns in the font set, which therefore may be
  // destroyed only after the loop over the characters.
  std::vector<FcCharSet*> sets;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcCharSet* set = nullptr;
    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &set) == FcResultMatch) sets.push_back(set);
  }
  LegalGlyphCoverage out;
  for (char32_t c : codePoints) {
    if (DrawnAsNothing(c)) continue;
    if (!sets.empty() && FcCharSetHasChar(sets.front(), c)) continue;
    // A character the first face has is in neither list, one that only a later face has is in this
    // list alone, and one without any face is in both. So "nowhere" is always a subset of
    // "outsideDeliveryFace".
    out.outsideDeliveryFace.push_back(c);
    const bool somewhere = std::any_of(sets.begin(), sets.end(), [c](FcCharSet* s) { return FcCharSetHasChar(s, c); });
    if (!somewhere) out.nowhere.push_back(c);
  }
  FcFontSetDestroy(fonts);
  return out;
}

Result<std::vector<char32_t>> legalDocxFaceLacks(const std::set<char32_t>& codePoints) {
  // Uses the loaded fonts and their cached sets; if the fonts cannot be loaded, that error is
  // returned instead of a list.
  const LegalDeliveryFonts* fonts = VUSK_TRY(legalDeliveryFonts());
  std::vector<char32_t> out;
  for (char32_t c : codePoints) {
    if (!DrawnAsNothing(c) && !fonts->docxCovers.count(c) && !fonts->docxFallbackCovers.count(c)) out.push_back(c);
  }
  return out;
}

std::string describeLegalCharacters(const std::vector<char32_t>& codePoints) {
  // Limits the length of the message. With seven characters, five are named and "等 7 个字" follows:
  // the number is the total, not the remainder.
  constexpr size_t kNamed = 5;
  std::string out;
  for (size_t i = 0; i < codePoints.size() && i < kNamed; ++i) {
    if (i > 0) out += "、";
    AppendRune(out, static_cast<int32_t>(codePoints[i]));
    char code[16];
    // Pads to at least four digits: U+00E9, U+4E00, U+20000. Even eight hex digits with the prefix
    // and the final zero take 11 of the 16 bytes.
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(codePoints[i]));
    out += std::string("（") + code + "）";
  }
  if (codePoints.size() > kNamed) out += "等 " + std::to_string(codePoints.size()) + " 个字";
  return out;
}

std::string legalPdfMissingGlyphsText(const std::vector<char32_t>& codePoints) {
  return "文书含有交付字体无法显示的字：" + describeLegalCharacters(codePoints) +
         "，PDF 中会显示为方框，已拒绝导出。请改用常用字或另行处理；Word 文档会保留这些字。";
}

Result<const LegalDeliveryFonts*> legalDeliveryFonts() {
  static std::mutex mu;  // guards loaded
  static const LegalDeliveryFonts* loaded = nullptr;
  // Held during loading too, so simultaneous first callers wait and the files are read once.
  std::lock_guard lock(mu);
  if (loaded == nullptr) {
    auto fonts = LoadFonts();
    // "loaded" stays null after a failure, so the next call tries again.
    if (!fonts.ok()) return Error::Wrap("载入中文交付字体", fonts.error());
    loaded = new LegalDeliveryFonts(std::move(fonts).value());  // kept for the program's life
  }
  // The pointer stays valid after the lock is released, because the object is never replaced or
  // freed.
  return loaded;
}

}  // namespace vusk::desktop

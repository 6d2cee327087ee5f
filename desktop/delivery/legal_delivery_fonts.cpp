// fontconfig picks the installed file of each weight; a substitute family (fontconfig always
// answers with something) is refused, since a document naming one font and carrying another
// would show wrong glyphs elsewhere.
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <mutex>

#include "desktop/delivery/legal_delivery_fonts.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

// The CJK collections are about 27 MB each; anything far larger is not the font we asked for.
constexpr size_t kMaxFontBytes = size_t{64} << 20;

struct FontFile {
  std::string path;
  unsigned face = 0;
};

Result<FontFile> FindFontFile(FcConfig* config, int weight) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(kLegalFontFamily));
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
    if (FcPatternGetString(match, FC_FILE, 0, &value) == FcResultMatch) file = reinterpret_cast<char*>(value);
    for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
      if (std::string_view(reinterpret_cast<char*>(value)) == kLegalFontFamily) same_family = true;
    }
    FcPatternGetInteger(match, FC_WEIGHT, 0, &found_weight);
    FcPatternDestroy(match);
  }
  if (file.empty() || !same_family || (weight == FC_WEIGHT_BOLD) != (found_weight >= FC_WEIGHT_DEMIBOLD)) {
    return Error::New(std::string("未安装交付字体 ") + kLegalFontFamily + (weight == FC_WEIGHT_BOLD ? " Bold" : ""));
  }
  return FontFile{.path = file, .face = static_cast<unsigned>(std::max(face, 0))};
}

Result<LegalDeliveryFonts> LoadFonts() {
  if (!FcInit()) return Error::New("字体配置不可用");
  FcConfig* config = FcConfigGetCurrent();
  LegalDeliveryFonts fonts{.family = kLegalFontFamily, .regular = {}, .bold = {}};
  const fileutil::ReadOptions opts{.max_bytes = kMaxFontBytes, .follow_links = true, .beneath = {}};
  const FontFile regular = VUSK_TRY(FindFontFile(config, FC_WEIGHT_REGULAR));
  const FontFile bold = VUSK_TRY(FindFontFile(config, FC_WEIGHT_BOLD));
  fonts.regular = VUSK_TRY(fileutil::ReadRegularFile(regular.path, opts));
  fonts.bold = VUSK_TRY(fileutil::ReadRegularFile(bold.path, opts));
  fonts.regularFace = regular.face;
  fonts.boldFace = bold.face;
  return fonts;
}

}  // namespace

Result<const LegalDeliveryFonts*> legalDeliveryFonts() {
  static std::mutex mu;  // guards loaded
  static const LegalDeliveryFonts* loaded = nullptr;
  std::lock_guard lock(mu);
  if (loaded == nullptr) {
    auto fonts = LoadFonts();
    if (!fonts.ok()) return Error::Wrap("载入中文交付字体", fonts.error());
    loaded = new LegalDeliveryFonts(std::move(fonts).value());  // kept for the program's life
  }
  return loaded;
}

}  // namespace vusk::desktop

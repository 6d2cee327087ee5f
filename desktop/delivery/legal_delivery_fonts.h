// The Chinese serif font that delivered documents name and carry: Noto Serif CJK SC in its
// regular and bold weights, found through fontconfig among the installed fonts (the install step
// brings fonts-noto-cjk). The files are read once, capped, and shared read-only by both writers.
//
//   const LegalDeliveryFonts& fonts = VUSK_TRY(legalDeliveryFonts());
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr char kLegalFontFamily[] = "Noto Serif CJK SC";

struct LegalDeliveryFonts {
  std::string family;  // the family name documents name, kLegalFontFamily
  std::string regular;  // the whole font file of each weight, as installed (often a collection)
  std::string bold;
  unsigned regularFace = 0;  // the face of the family inside each file
  unsigned boldFace = 0;
};

// Loaded on the first call; a missing font is an error every time (the install may still come).
Result<const LegalDeliveryFonts*> legalDeliveryFonts();

}  // namespace vusk::desktop

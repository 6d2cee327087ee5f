// The error kinds of the installer. Every error the installer makes itself carries one kind as
// its code, so callers test the kind anywhere in the chain with `IsKind`; the text is the kind's
// text, ": " and a detail ("install_source: source is not readable: …").
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::installsource {

enum class Kind {
  kAuthRequired,
  kBinaryMissing,
  kAlreadyExists,
  kUnsafeLinkTarget,
  kSourceUnreadable,
  kManifestMissing,
  kInvalidManifest,
  kUnsupportedKind,
  kApprovalDenied,
};

// "install_source: authentication required", …
std::string_view KindText(Kind kind);
// The code the kind's errors carry.
std::string_view KindCode(Kind kind);
Error KindError(Kind kind, std::string detail);
bool IsKind(const Error& err, Kind kind);

}  // namespace vusk::installsource

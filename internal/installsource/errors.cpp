/*
 * Keeps the fixed text and code of each error kind together in `Info`, which the public functions
 * read. `KindError` puts the text before the detail and attaches the code. `IsKind` looks at the
 * code alone, so a detail can be reworded freely, while two kinds sharing a code could no longer
 * be told apart.
 */
#include "internal/installsource/errors.h"

namespace vusk::installsource {
namespace {

// Both views point to string literals, so they stay valid after `Info` returns.
struct KindInfo {
  std::string_view text;
  std::string_view code;
};

KindInfo Info(Kind kind) {
  switch (kind) {
    case Kind::kAuthRequired:
      return {"install_source: authentication required", "install_auth_required"};
    case Kind::kBinaryMissing:
      return {"install_source: command or runtime not found", "install_binary_missing"};
    case Kind::kAlreadyExists:
      return {"install_source: target already exists", "install_already_exists"};
    case Kind::kUnsafeLinkTarget:
      return {"install_source: link target escapes skill roots", "install_unsafe_link_target"};
    case Kind::kSourceUnreadable:
      return {"install_source: source is not readable", "install_source_unreadable"};
    case Kind::kManifestMissing:
      return {"install_source: no installable manifest", "install_manifest_missing"};
    case Kind::kInvalidManifest:
      return {"install_source: manifest did not validate", "install_invalid_manifest"};
    case Kind::kUnsupportedKind:
      return {"install_source: kind does not match source", "install_unsupported_kind"};
    case Kind::kApprovalDenied:
      return {"install_source: host denied the install", "install_approval_denied"};
  }
  // Reached only by a value outside the enum. The switch has no default, which lets the compiler
  // warn when a new kind lacks its case.
  return {"install_source: error", "install_error"};
}

}  // namespace

std::string_view KindText(Kind kind) { return Info(kind).text; }
std::string_view KindCode(Kind kind) { return Info(kind).code; }

Error KindError(Kind kind, std::string detail) {
  KindInfo info = Info(kind);
  return Error::New(std::string(info.text) + ": " + detail, std::string(info.code));
}

bool IsKind(const Error& err, Kind kind) { return err.Has(KindCode(kind)); }

}  // namespace vusk::installsource

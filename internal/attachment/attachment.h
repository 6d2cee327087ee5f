// Content-addressed store of image attachments inside the workspace (.vusk/attachments/v1/).
// A user's image is stored once under the SHA-256 of its bytes and never rewritten; messages
// keep only an ImageAttachmentRef, which ReadDataURL turns back into a data URL after checking
// the stored bytes against it. The session controller saves images; the assembly installs
// ReadDataURL as the agent's resolver of image references.
//
// Invariants: the bytes, not a caller's declared type, decide the media type; an object is
// published only as a hard link to a fully written and flushed file, so readers see no object or
// a whole one; every path is resolved beneath the workspace root, refusing links out of it.
//
//   auto saved = VUSK_TRY(attachment::SaveImage(root, bytes, "image/png", "scan.png"));
//   std::string url = VUSK_TRY(attachment::ReadDataURL(root, saved.Ref));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/provider/message.h"

namespace vusk::attachment {

inline constexpr int64_t kMaxImageBytes = 10485760;
inline constexpr const char* kStoreDir = ".vusk/attachments/v1";

struct SavedImage {
  provider::ImageAttachmentRef Ref;
  std::string RelativePath;  // of the object, relative to the workspace root
};

// Stores `raw` (1 byte to 10 MiB of GIF, PNG, JPEG or WebP) under the workspace ("" or blank:
// the current directory). A non-empty declared type must agree with the bytes.
Result<SavedImage> SaveImage(std::string_view workspace, std::string_view raw,
                             std::string_view declared_media_type, std::string_view name);

// "data:<type>;base64,<bytes>" of a stored object, after verifying it against `ref`.
Result<std::string> ReadDataURL(std::string_view workspace, const provider::ImageAttachmentRef& ref);

// The media type the first 512 bytes show, when it is one of the four stored types; else "".
std::string DetectedMime(std::string_view raw);

struct ImageSize {
  int64_t width = 0;
  int64_t height = 0;
};
// Width and height from the image header alone.
Result<ImageSize> DecodeImageSize(std::string_view raw, std::string_view media_type);

}  // namespace vusk::attachment

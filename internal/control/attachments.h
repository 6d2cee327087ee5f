// Pictures and files the user pastes, drops or copies into a conversation, kept inside the
// workspace under .vusk/attachments so the agent and the session refer to a stable file there
// and never to the user's own file elsewhere; stored images read back as data URLs, scaled down
// for a vision model on request.
//
// Every function takes the workspace root and resolves beneath an open handle of it: the
// current directory plays no part and is never changed, returned paths are relative to the
// root. No link is followed on the way to .vusk/attachments (.vusk included) or beneath it;
// new folders are 0700 and new files 0600, created exclusively.
//
//   std::string rel = VUSK_TRY(control::SaveImageFile(root, "/home/u/scan.png"));
//   std::string url = VUSK_TRY(control::VisionImageDataURL(root, rel));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace vusk::control {

inline constexpr int64_t kMaxImageAttachmentBytes = 10485760;
inline constexpr int64_t kMaxFileAttachmentBytes = 26214400;
inline constexpr int kMaxVisionDim = 1568;
inline constexpr int64_t kMaxDecodePixels = 50000000;

// A pasted "data:<type>;base64,…" image, stored by content ('.vusk/attachments/v1/<sha256><ext>').
Result<std::string> SaveImageDataURL(std::string_view workspace, std::string_view url);
// A pasted file of any type, stored as '.vusk/attachments/clipboard-<stamp>-<seq><ext>'.
Result<std::string> SaveAttachmentDataURL(std::string_view workspace, std::string_view name, std::string_view url);
// Copies of a dropped file; the source must be a regular file, not a link, and must not change
// while it is read.
Result<std::string> SaveImageFile(std::string_view workspace, const std::string& source);
Result<std::string> SaveAttachmentFile(std::string_view workspace, const std::string& source);
// The image on the desktop clipboard (X11 through xclip, Wayland through wl-paste).
Result<std::string> SaveClipboardImage(std::string_view workspace);
// The text on the desktop clipboard, at most `cap` bytes (more is an error), read with a time-out.
Result<std::string> ReadClipboardText(size_t cap);

// A stored image (a path relative to the root, inside .vusk/attachments) as a data URL.
Result<std::string> ImageDataURL(std::string_view workspace, std::string_view path);
// The same, scaled so that neither side exceeds 1568 pixels.
Result<std::string> VisionImageDataURL(std::string_view workspace, std::string_view path);

// (bytes, media type) scaled down with a Catmull-Rom kernel when a side exceeds 1568 pixels:
// PNG and GIF become PNG, JPEG and WebP a JPEG of quality 85. Anything it cannot or need not
// scale (over 50 million pixels, undecodable, small enough) comes back unchanged.
std::pair<std::string, std::string> CompressForVision(std::string bytes, std::string media_type);

// The extension a pasted or dropped file keeps: ".pdf" for "Report.PDF", ".bin" when it has
// none or an odd one.
std::string AttachmentExtension(std::string_view name);

}  // namespace vusk::control

/*
 * Recognises GIF, PNG, JPEG and WebP data by its leading bytes and reads the width and height from
 * the header without decoding pixels. DetectedMime yields a media type, and DecodeImageSize uses
 * such a type to choose the parser. The parsers do not repeat the full signature check, so
 * detection belongs first. Byte does no bounds check; each parser tests the length before it
 * reads.
 */
#include <cstdint>
#include <string>

#include "internal/attachment/attachment.h"

namespace vusk::attachment {

namespace {

uint32_t Byte(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }
uint32_t LE16(std::string_view s, size_t i) { return Byte(s, i) | Byte(s, i + 1) << 8; }
uint32_t BE16(std::string_view s, size_t i) { return Byte(s, i) << 8 | Byte(s, i + 1); }
uint32_t LE24(std::string_view s, size_t i) { return LE16(s, i) | Byte(s, i + 2) << 16; }
uint32_t BE32(std::string_view s, size_t i) { return BE16(s, i) << 16 | BE16(s, i + 2); }

Error Truncated() { return Error::New("unexpected EOF"); }

Result<ImageSize> Gif(std::string_view s) {
  if (s.size() < 10) return Truncated();
  return ImageSize{LE16(s, 6), LE16(s, 8)};
}

Result<ImageSize> Png(std::string_view s) {
  // The size fields end at byte 24: 8 signature bytes, 4 of chunk length, 4 of chunk type, then
  // two 4-byte numbers.
  if (s.size() < 24) return Truncated();
  if (s.substr(12, 4) != "IHDR") return Error::New("png: invalid format: first chunk is not IHDR");
  return ImageSize{BE32(s, 16), BE32(s, 20)};
}

Result<ImageSize> Jpeg(std::string_view s) {
  size_t i = 2;  // after the start-of-image marker
  while (i + 1 < s.size()) {
    if (Byte(s, i) != 0xFF) return Error::New("invalid JPEG format: missing 0xff marker start");
    uint32_t marker = Byte(s, i + 1);
    ++i;
    if (marker == 0xFF) continue;  // fill byte
    ++i;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9) break;
    if (i + 2 > s.size()) return Truncated();
    uint32_t length = BE16(s, i);
    if (length < 2) return Error::New("invalid JPEG format: short segment length");
    // C4, C8 and CC lie in this range but are not frame headers, so their payload holds no image
    // size.
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 7 > s.size()) return Truncated();
      return ImageSize{BE16(s, i + 5), BE16(s, i + 3)};
    }
    // The length counts its own two bytes: with a marker at 2 and length 16, i goes from 4 to 20,
    // the next marker.
    i += length;
  }
  return Error::New("invalid JPEG format: missing SOF marker");
}

Result<ImageSize> Webp(std::string_view s) {
  if (s.size() < 30) return Truncated();
  std::string_view chunk = s.substr(12, 4);
  if (chunk == "VP8X") return ImageSize{LE24(s, 24) + 1, LE24(s, 27) + 1};
  if (chunk == "VP8L") {
    if (Byte(s, 20) != 0x2F) return Error::New("vp8l: invalid header");
    // Two 14-bit fields, each stored as size minus one: bytes 3F C1 31 00 give 0x31C13F, so 319 +
    // 1 = 320 wide and 199 + 1 = 200 high.
    uint32_t bits = Byte(s, 21) | Byte(s, 22) << 8 | Byte(s, 23) << 16 | Byte(s, 24) << 24;
    return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (chunk == "VP8 ") {
    if (Byte(s, 23) != 0x9D || Byte(s, 24) != 0x01 || Byte(s, 25) != 0x2A) {
      return Error::New("vp8: invalid format");
    }
    // The top two bits of each field are a scaling hint, so 0x4140 means 320.
    return ImageSize{LE16(s, 26) & 0x3FFF, LE16(s, 28) & 0x3FFF};
  }
  return Error::New("webp: invalid format");
}

}  // namespace

std::string DetectedMime(std::string_view raw) {
  std::string_view s = raw.substr(0, 512);
  auto starts = [&](std::string_view sig) { return s.substr(0, sig.size()) == sig; };
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (s.size() >= 14 && starts("RIFF") && s.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

Result<ImageSize> DecodeImageSize(std::string_view raw, std::string_view media_type) {
  if (media_type == "image/gif") return Gif(raw);
  if (media_type == "image/png") return Png(raw);
  if (media_type == "image/jpeg") return Jpeg(raw);
  if (media_type == "image/webp") return Webp(raw);
  return Error::New("image: unknown format");
}

}  // namespace vusk::attachment

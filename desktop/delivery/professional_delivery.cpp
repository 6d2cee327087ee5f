/*
 * Supplies the steps around a document export: a title becomes a file name, a chosen path gets or
 * is checked for its extension, the bytes are written, and the outcome becomes JSON for the page.
 * The functions share no state, and refusals and write failures come back as errors with text in
 * Chinese.
 */
#include "desktop/delivery/professional_delivery.h"

#include <sys/stat.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/atomic.h"

namespace vusk::desktop {

json::Value legalDocumentExportResultJSON(const LegalDocumentExportResult& result) {
  json::Value out = json::Value::object();
  out["canceled"] = result.canceled;
  if (!result.path.empty()) out["path"] = result.path;
  if (!result.format.empty()) out["format"] = result.format;
  // A count of zero is treated as not set, just like an empty string.
  if (result.bytes != 0) out["bytes"] = result.bytes;
  if (!result.exportedAt.empty()) out["exportedAt"] = result.exportedAt;
  if (!result.snapshotSha256.empty()) out["snapshotSha256"] = result.snapshotSha256;
  if (!result.activityWarning.empty()) out["activityWarning"] = result.activityWarning;
  if (!result.glyphWarning.empty()) out["glyphWarning"] = result.glyphWarning;
  return out;
}

std::string safeLegalExportFilename(std::string_view title) {
  constexpr size_t kMaxCodePoints = 80;
  // Invalid bytes become U+FFFD first, so the loop below steps through whole code points and can
  // recognise the replacements.
  const std::string valid = ToValidUtf8(title);
  std::string stem;
  size_t count = 0;
  for (size_t i = 0; i < valid.size() && count < kMaxCodePoints;) {
    const auto [rune, len] = DecodeRune(valid, i);
    // An unsafe ASCII character becomes "_", while an unsafe one above ASCII is dropped and does
    // not count towards the 80. For "../../etc/passwd" the stem is ".._.._etc_passwd", which the
    // trimming below turns into "etc_passwd".
    const bool unsafe = rune < 0x20 || (rune >= 0x7F && rune < 0xA0) || rune == 0xFFFD ||
                        (rune < 0x80 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(rune)) != std::string_view::npos);
    if (unsafe && rune < 0x80) {
      stem += '_';
    } else if (!unsafe) {
      stem.append(valid, i, static_cast<size_t>(len));
    }
    if (!unsafe || rune < 0x80) ++count;
    i += static_cast<size_t>(len);
  }
  // Leading dots would hide the file; trailing dots and blanks confuse the extension.
  std::string_view trimmed = TrimSpace(stem);
  while (!trimmed.empty() && (trimmed.front() == '.' || trimmed.front() == '_')) trimmed = TrimSpace(trimmed.substr(1));
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == '_')) trimmed = TrimSpace(trimmed.substr(0, trimmed.size() - 1));
  // A title of nothing but dots, blanks or invalid bytes ends up here empty.
  return trimmed.empty() ? std::string("法律文书") : std::string(trimmed);
}

Result<std::string> legalExportPathWithExtension(std::string_view chosen, std::string_view format) {
  const std::string path(TrimSpace(chosen));
  const std::string wanted = "." + std::string(format);
  const size_t slash = path.find_last_of('/');
  // The dot is looked for in the last path component only, so "/d.v2/报告" counts as having no
  // extension.
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) {
    // The save dialog asked before replacing the name the lawyer typed, not this one: a file
    // already standing under the longer name is never replaced unasked.
    const std::string with_extension = path + wanted;
    struct stat st {};
    // lstat does not follow links, so a symbolic link under this name counts as an existing file
    // even when its target is gone.
    if (::lstat(with_extension.c_str(), &st) == 0) {
      return Error::New("已有同名文件「" + std::string(name) + wanted + "」，请重新选择保存位置或文件名");
    }
    return with_extension;
  }
  // Only the typed extension is lowered, so `format` must come in lower case. A name ending in a
  // bare dot has the extension "." and is refused.
  if (ToLowerASCII(name.substr(dot)) != wanted) return Error::New("保存文件必须使用 " + wanted + " 扩展名");
  return path;
}

Status writeProfessionalDeliveryFile(const std::string& path, std::string_view bytes) {
  Status written = fileutil::AtomicWriteFile(path, bytes, 0600);
  if (!written.ok()) return Error::Wrap("保存交付文件", written.error());
  return Ok();
}

}  // namespace vusk::desktop

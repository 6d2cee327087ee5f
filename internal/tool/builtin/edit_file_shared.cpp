/*
 * Reads and writes files as decoded text and does the string work behind edits. An edit goes
 * through readFileEncoded, matchLineEndings, CountOccurrences and a replacement, and the encoding
 * kind returned by the read goes back into writeFileEncoded. Writing and checkReadFirst both take
 * their guard from confinedContext, so both work with a guard tied to the given roots.
 */
#include "internal/tool/builtin/edit_file_shared.h"

#include <filesystem>

#include "internal/filecas/filecas.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/tool/builtin/confine.h"
#include "internal/tool/builtin/stored_keys.h"

namespace vusk::builtin {
namespace {

std::string CRLFForm(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // Dropping this CR lets the next turn write a single CRLF instead of doubling the CR:
    // "a\r\nb\n" becomes "a\r\nb\r\n". A CR not followed by LF is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CRLF -> LF
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace

Result<EncodedText> readFileEncoded(const std::string& path) {
  // A FIFO or device named by the model fails here at once instead of hanging the preview.
  std::string bytes = VUSK_TRY(readRegularNonKeyFile(path));
  // Text written back unchanged must give the same bytes.
  auto decoded = encoding::DecodeExact(bytes);
  return EncodedText{std::move(decoded.text), decoded.kind};
}

Status writeFileEncoded(const tool::CallContext& ctx, const std::vector<std::string>& roots,
                        const std::string& path, std::string_view text, encoding::Kind kind) {
  const std::string bytes = encoding::Encode(text, kind);
  return filecas::GuardedWrite(confinedContext(ctx, roots).guard, path, bytes, 0644);
}

Status checkReadFirst(const tool::CallContext& ctx, const std::vector<std::string>& roots,
                      const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing and still goes to
  // the guard. A path with nothing there has no version that could have been read.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return Ok();
  return filecas::VerifyObserved(confinedContext(ctx, roots).guard, path);
}

std::pair<std::string, std::string> matchLineEndings(std::string_view content,
                                                     std::string_view old_text,
                                                     std::string_view new_text) {
  auto unchanged = [&] { return std::make_pair(std::string(old_text), std::string(new_text)); };
  // Text found as sent wins, and new_text then keeps its own line ends too.
  if (content.find(old_text) != std::string_view::npos ||
      content.find("\r\n") == std::string_view::npos) {
    return unchanged();
  }
  std::string crlf_old = CRLFForm(old_text);
  if (content.find(crlf_old) == std::string_view::npos) return unchanged();
  return {std::move(crlf_old), CRLFForm(new_text)};
}

size_t CountOccurrences(std::string_view haystack, std::string_view needle) {
  size_t count = 0;
  // Resuming after the whole match keeps matches apart: "aa" in "aaa" is found at 0, the next
  // search starts at 2, and the count is 1.
  for (size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

std::string ReplaceAll(std::string_view haystack, std::string_view needle,
                       std::string_view replacement) {
  std::string out;
  size_t start = 0;
  // Steps the same way as CountOccurrences, so the number of replacements equals the count that
  // PlanMultiEdit reports.
  for (size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, start)) {
    out.append(haystack.substr(start, pos - start));
    out.append(replacement);
    start = pos + needle.size();
  }
  out.append(haystack.substr(start));
  return out;
}

// The optional lets a caller tell an absent field from an explicit false.
Status ReadBool(const json::Value& obj, std::string_view key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Error::New("field \"" + std::string(key) + "\" must be a boolean");
  out = it->get<bool>();
  return Ok();
}

Status ReadInt(const json::Value& obj, std::string_view key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) {
    return Error::New("field \"" + std::string(key) + "\" must be an integer");
  }
  out = it->get<int64_t>();
  return Ok();
}

}  // namespace vusk::builtin

// Routines shared by the tools that change a file's text (write_file, edit_file, multi_edit,
// delete_range): reading a file as UTF-8 text together with the encoding it was found in,
// writing text back in that encoding through the read-before-write guard, adapting an edit's
// line ends to a CRLF file, and the few argument readers these tools need beyond args.h.
//
// Invariant: text read here and written back unchanged produces the file's exact bytes. A file
// whose decoding would not reproduce its bytes (damaged UTF-16 or GB18030, any other legacy
// encoding) is handed out as its raw bytes (`LossyUTF8`), so an edit never rewrites bytes
// outside the span it replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/fileutil/encoding/encoding.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

struct EncodedText {
  std::string text;  // UTF-8, or the raw bytes for LossyUTF8
  encoding::Kind kind = encoding::Kind::UTF8;
};

// Reads the whole file and decodes it. A read failure is returned unchanged (its errno stays
// reachable through fileutil::ErrnoOf).
Result<EncodedText> readFileEncoded(const std::string& path);

// Encodes `text` in `kind` and writes it with the guarded write (0644 for a new file), with the
// guard re-checking the canonical target against `roots`.
Status writeFileEncoded(const tool::CallContext& ctx, const std::vector<std::string>& roots,
                        const std::string& path, std::string_view text, encoding::Kind kind);

// The read-first rule, judged before a call is put to the user: a file that exists must have
// been read, in the version that is there now (no tracker in `ctx`: nothing to judge).
Status checkReadFirst(const tool::CallContext& ctx, const std::vector<std::string>& roots,
                      const std::string& path);

// The forms of `old_text` and `new_text` to apply to `content`: the CRLF forms when `content`
// uses CRLF and holds the CRLF form of `old_text` but not `old_text` itself; otherwise both as
// given.
std::pair<std::string, std::string> matchLineEndings(std::string_view content,
                                                     std::string_view old_text,
                                                     std::string_view new_text);

// Occurrences of `needle` (not empty) in `haystack`, counted left to right without overlap.
size_t CountOccurrences(std::string_view haystack, std::string_view needle);
// `haystack` with every non-overlapping occurrence of `needle` replaced.
std::string ReplaceAll(std::string_view haystack, std::string_view needle,
                       std::string_view replacement);

// Argument readers in the manner of args.h (absent or null leaves `out` as it is; another type
// is an error).
Status ReadBool(const json::Value& obj, std::string_view key, std::optional<bool>& out);
Status ReadInt(const json::Value& obj, std::string_view key, int64_t& out);

}  // namespace vusk::builtin

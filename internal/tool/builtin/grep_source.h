// The text of a file as the content search sees it, decoded by the rules read_file shows files
// with: a UTF-8 mark is dropped, UTF-16 (with a mark, or detected without one in the first
// 8 KiB) is decoded as it is read, other files with a NUL byte in the first 8 KiB are binary and passed
// over, and a head of up to 256 KiB decides whether the rest is GB18030 (decoded while it is
// read) or passed through as it is. Both search engines use it, so a match never depends on
// which engine is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vusk::builtin {

inline constexpr size_t grepPeekSize = 8192;
inline constexpr size_t grepDetectSample = 262144;
inline constexpr size_t grepLineBuffer = 64 * 1024;
// A line this long or longer ends the scan of its file.
inline constexpr size_t grepMaxLine = 1048576;

// Buffers of one search, reused for every file.
struct TextScanBuffers {
  std::string head;
  std::string pending;
  std::string chunk;
};

// Receives runs of whole lines of decoded text, each ended by a line feed except possibly the
// file's last line. Returns false to stop reading the file.
using BlockFunc = std::function<bool(std::string_view block)>;

// Reads the open file `fd` to its end (or until `on_block` stops it, a read fails or a line
// reaches grepMaxLine). Returns false when the file is binary and was passed over unread.
// `size_hint` is the file's size when known (a read at that offset is then not needed to see
// the end), or -1.
bool ScanDecodedText(int fd, TextScanBuffers& bufs, const BlockFunc& on_block,
                     int64_t size_hint = -1);

// True when the file at `path` is text that read_file decodes from GB18030 or from UTF-16
// without a mark: text that a byte-oriented search would misread.
bool NeedsSearchDecoding(const std::string& path);

}  // namespace vusk::builtin

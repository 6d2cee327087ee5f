// The checks a DOCX archive passes before any of its parts is decompressed, shared by case
// materials and document templates: the preflight walks the end record and the central
// directory itself with bounded reads (no ZIP64, one disk, at most 256 entries, a directory
// that adds up), then, once a ZIP reader has opened the archive, the entry check bounds the
// declared sizes and compression ratios. The texts name a "DOCX 模板" in both uses.
//
//   if (auto s = preflightDOCXArchive(docxReadAtFile(fd), size); !s.ok()) return s;
//   docxArchive zip = VUSK_TRY_CTX(openDOCXArchive(fd), "打开 DOCX");
//   if (auto s = validateDocumentTemplateZIPFiles(zip.entries); !s.ok()) return s;
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

struct zip;

namespace vusk::desktop {

inline constexpr size_t kMaxDOCXArchiveEntries = 256;
inline constexpr uint64_t kMaxDOCXPartBytes = 20971520;     // 20 MiB declared, one part
inline constexpr uint64_t kMaxDOCXDeclaredBytes = 67108864;  // 64 MiB declared, all parts

// Reads up to `n` bytes at `offset` into `buf` and returns how many it read: fewer only at the
// end of the source.
using docxReadAt = std::function<Result<size_t>(int64_t offset, char* buf, size_t n)>;
docxReadAt docxReadAtFile(int fd);
// `bytes` must outlive the reader.
docxReadAt docxReadAtBuffer(std::string_view bytes);

// Codes of the two ways an archive is refused: past a bound (entries, declared sizes, ratios: a
// ZIP bomb or a file built like one) or not a whole ZIP that the checks can read.
inline constexpr std::string_view kDOCXOverLimitCode = "docx_over_limit";
inline constexpr std::string_view kDOCXDamagedCode = "docx_damaged";

Status preflightDOCXArchive(const docxReadAt& read_at, int64_t size);

// One entry as the ZIP reader lists it, with the sizes its central directory declares.
struct docxZipEntry {
  std::string name;
  uint64_t compressedSize = 0, uncompressedSize = 0;
  uint64_t index = 0;  // the reader's index
};
Status validateDocumentTemplateZIPFiles(const std::vector<docxZipEntry>& entries);

// An archive opened read-only by libzip with its entries in central-directory order.
struct docxArchive {
  std::unique_ptr<zip, void (*)(zip*)> handle{nullptr, nullptr};
  std::vector<docxZipEntry> entries;
};
// Opens a copy of `fd`; the caller's descriptor stays open. A failure is the reader's own text,
// for the caller to put in its words.
Result<docxArchive> openDOCXArchive(int fd);
// Opens archive bytes held in memory; `bytes` must outlive the archive.
Result<docxArchive> openDOCXArchiveBuffer(std::string_view bytes);

}  // namespace vusk::desktop

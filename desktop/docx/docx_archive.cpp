/*
 * Checks the raw ZIP structure of an archive first and only later lets libzip list its entries,
 * without decompressing a part. The preflight pulls bytes through a `docxReadAt`, so one path
 * serves files and memory: it finds the end record in the tail, then hands the directory's bounds
 * to the header walk. Both openers pass their libzip handle to one listing step, which copies
 * names and declared sizes into the returned archive. The entry check needs only that list. The
 * openers do not run the preflight or the entry check themselves; the caller keeps that order.
 */
#include "desktop/docx/docx_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "internal/fileutil/oserror.h"

namespace vusk::desktop {
namespace {

constexpr int64_t kEndRecordBytes = 22;
// The record's comment length is a 16-bit field, so the record starts at most 22 + 65535 = 65557
// bytes before the end of the file.
constexpr int64_t kMaxTailBytes = kEndRecordBytes + 65535;
constexpr int64_t kDirectoryHeaderBytes = 46;

uint16_t U16(const char* p) {
  // The casts to unsigned keep a byte of 0x80 or more from being sign-extended over the other one.
  // Low byte first: 50 4B gives 0x4B50.
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
uint32_t U32(const char* p) { return U16(p) | static_cast<uint32_t>(U16(p + 2)) << 16; }

const std::string kEntryLimitText =
    "DOCX 模板的 ZIP 条目不能超过 " + std::to_string(kMaxDOCXArchiveEntries) + " 个";

Error Damaged(std::string text) { return Error::New(std::move(text), std::string(kDOCXDamagedCode)); }
Error OverLimit(std::string text) { return Error::New(std::move(text), std::string(kDOCXOverLimitCode)); }

// Walks the central directory from `pos` to `end`, one 46-byte header read at a time.
Status WalkCentralDirectory(const docxReadAt& read_at, int64_t pos, int64_t end, uint32_t total) {
  // Each round reads the fixed part only and steps over name, extra field and comment by their
  // lengths, so memory use does not grow with the directory.
  char header[kDirectoryHeaderBytes];
  for (uint32_t n = 0;;) {
    if (pos >= end) {
      if (n == total) return Ok();
      return Damaged("DOCX 模板 ZIP 条目计数不一致");
    }
    if (pos + kDirectoryHeaderBytes > end) return Damaged("DOCX 模板 ZIP 中央目录结构无效");
    auto got = read_at(pos, header, sizeof header);
    if (!got.ok() || *got != sizeof header || U32(header) != 0x02014b50) {
      return Damaged("DOCX 模板 ZIP 中央目录结构无效");
    }
    // All-ones in a size, disk or offset field means that the real value sits in a ZIP64 extra
    // field, which this walk does not read.
    if (U32(header + 20) == 0xFFFFFFFF || U32(header + 24) == 0xFFFFFFFF || U16(header + 34) == 0xFFFF ||
        U32(header + 42) == 0xFFFFFFFF) {
      return Damaged("DOCX 模板不支持 ZIP64 条目");
    }
    const uint16_t name_length = U16(header + 28);
    if (name_length == 0) return Damaged("DOCX 模板 ZIP 中央目录条目越界");
    // A 17-byte name with no extra field or comment moves `pos` by 46 + 17 = 63. Three 16-bit
    // lengths cannot overflow the 64-bit position.
    pos += kDirectoryHeaderBytes + name_length + U16(header + 30) + U16(header + 32);
    if (pos > end) return Damaged("DOCX 模板 ZIP 中央目录条目越界");
    // Counts headers really found, so a directory holding more than the end record admits stops at
    // the 257th.
    if (++n > kMaxDOCXArchiveEntries) return OverLimit(kEntryLimitText);
  }
}

Result<docxArchive> ListEntries(zip_t* opened) {
  docxArchive out;
  // Ownership is taken before anything can fail, so every return below discards the handle.
  out.handle = {opened, [](zip* z) { zip_discard(z); }};
  const zip_int64_t count = zip_get_num_entries(opened, 0);
  // The preflight bounded the count; a reader that disagrees is not trusted further.
  if (count < 0 || static_cast<uint64_t>(count) > kMaxDOCXArchiveEntries) {
    return Damaged("entry count differs from the checked directory");
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The sizes and the name may be used only if libzip marks them as valid.
    if (zip_stat_index(opened, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0 ||
        (st.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE)) !=
            (ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE)) {
      return Error::New(zip_strerror(opened));
    }
    out.entries.push_back({st.name, st.comp_size, st.size, static_cast<uint64_t>(i)});
  }
  return out;
}

Error ZipOpenError(zip_error_t* error) {
  // The text is built before `zip_error_fini`, which frees what the message may point to. Callers
  // must not finish the error again.
  Error e = Error::New(zip_error_strerror(error));
  zip_error_fini(error);
  return e;
}

}  // namespace

docxReadAt docxReadAtFile(int fd) {
  return [fd](int64_t offset, char* buf, size_t n) -> Result<size_t> {
    size_t done = 0;
    while (done < n) {
      // `pread` leaves the descriptor's own offset alone. It may return less than asked, hence the
      // loop; zero means end of file and gives a short count.
      const ssize_t got = ::pread(fd, buf + done, n - done, offset + static_cast<int64_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fileutil::OsError("read", "DOCX", errno);
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  };
}

docxReadAt docxReadAtBuffer(std::string_view bytes) {
  return [bytes](int64_t offset, char* buf, size_t n) -> Result<size_t> {
    // An offset at or past the end reads nothing, which also keeps the subtraction below from
    // wrapping.
    if (offset < 0 || static_cast<uint64_t>(offset) >= bytes.size()) return size_t{0};
    const size_t take = std::min(n, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buf, bytes.data() + offset, take);
    return take;
  };
}

Status preflightDOCXArchive(const docxReadAt& read_at, int64_t size) {
  if (size < kEndRecordBytes) return Damaged("DOCX 模板不是完整的 ZIP 文件");
  const int64_t tail = std::min(size, kMaxTailBytes);
  std::string buf(static_cast<size_t>(tail), '\0');
  auto got = read_at(size - tail, buf.data(), buf.size());
  if (!got.ok()) return Error::Wrap("读取 DOCX ZIP 目录结尾", std::move(got).error(), std::string(kDOCXDamagedCode));
  // A file that shrank since its size was taken: the record must end where the bytes end.
  buf.resize(*got);
  const int64_t have = static_cast<int64_t>(buf.size());
  int64_t found = -1;
  // Searches backwards from the last place a record fits. With fewer than 22 bytes read, the loop
  // does not run and the archive is refused.
  for (int64_t i = have - kEndRecordBytes; i >= 0; --i) {
    const char* p = buf.data() + i;
    // The signature may also occur inside a comment or in data, so the comment length must lead
    // exactly to the last byte.
    if (U32(p) == 0x06054b50 && i + kEndRecordBytes + U16(p + 20) == have) {
      found = i;
      break;
    }
  }
  if (found < 0) return Damaged("DOCX 模板缺少有效的 ZIP 目录结尾");
  const char* record = buf.data() + found;
  const uint16_t this_disk = U16(record + 4), directory_disk = U16(record + 6);
  const uint16_t on_disk = U16(record + 8), total = U16(record + 10);
  const uint32_t directory_size = U32(record + 12), directory_offset = U32(record + 16);
  if (this_disk != 0 || directory_disk != 0 || on_disk != total) return Damaged("DOCX 模板不支持多磁盘 ZIP");
  // Tested before the entry limit, since 0xFFFF would otherwise be reported as too many entries.
  if (total == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
    return Damaged("DOCX 模板不支持 ZIP64");
  }
  if (total > kMaxDOCXArchiveEntries) return OverLimit(kEntryLimitText);
  const int64_t end = static_cast<int64_t>(directory_offset) + static_cast<int64_t>(directory_size);
  // `found` counts from the start of the tail, so `size - tail + found` is the record's place in
  // the file. The directory must end right there, with no gap or overlap.
  if (end != size - tail + found) return Damaged("DOCX 模板 ZIP 中央目录越界");
  return WalkCentralDirectory(read_at, directory_offset, end, total);
}

Status validateDocumentTemplateZIPFiles(const std::vector<docxZipEntry>& entries) {
  if (entries.size() > kMaxDOCXArchiveEntries) return OverLimit(kEntryLimitText);
  std::set<std::string> seen;
  uint64_t total = 0;
  for (const docxZipEntry& entry : entries) {
    std::string name = entry.name;
    // Both separators count as one, so `word\a.xml` and `word/a.xml` collide as duplicates.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!seen.insert(name).second) return Damaged("DOCX 模板包含重复 ZIP 条目：" + name);
    // Compared before adding, so a huge declared size cannot wrap the total.
    if (entry.uncompressedSize > kMaxDOCXDeclaredBytes - total) {
      return OverLimit("DOCX 模板声明的解压总量不能超过 " + std::to_string(kMaxDOCXDeclaredBytes >> 20) + "MB");
    }
    total += entry.uncompressedSize;
    if (entry.uncompressedSize > kMaxDOCXPartBytes) return OverLimit("DOCX 模板部件过大：" + name);
    // The zero test guards the division. It rounds down: 2000 / 10 = 200 passes, 2000 / 9 = 222 is
    // refused. Empty parts have no ratio to check.
    if (entry.uncompressedSize != 0 &&
        (entry.compressedSize == 0 || entry.uncompressedSize / entry.compressedSize > 200)) {
      return OverLimit("DOCX 模板部件压缩比异常：" + name);
    }
  }
  return Ok();
}

Result<docxArchive> openDOCXArchive(int fd) {
  // libzip closes the descriptor it is given, so it gets a duplicate. The two share one file
  // offset, so the rewind below moves the caller's as well.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fileutil::OsError("dup", "DOCX", errno);
  // The reader works from the start of the file, whatever the caller read before.
  if (::lseek(copy, 0, SEEK_SET) < 0) {
    // Saved first because `close` may overwrite `errno`.
    const int err = errno;
    ::close(copy);
    return fileutil::OsError("seek", "DOCX", err);
  }
  int code = 0;
  zip_t* opened = zip_fdopen(copy, ZIP_RDONLY, &code);
  if (opened == nullptr) {
    ::close(copy);  // zip_fdopen keeps the descriptor only on success
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    return ZipOpenError(&error);
  }
  return ListEntries(opened);
}

Result<docxArchive> openDOCXArchiveBuffer(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the bytes, which stay the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return ZipOpenError(&error);
  zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (opened == nullptr) {
    // libzip takes over the source only when the open succeeds, so a failed open leaves it to be
    // freed here.
    zip_source_free(source);
    return ZipOpenError(&error);
  }
  zip_error_fini(&error);
  return ListEntries(opened);
}

}  // namespace vusk::desktop

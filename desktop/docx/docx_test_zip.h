// A ZIP writer for the DOCX tests: stored entries with their true CRC, so a reader accepts them,
// and declared sizes that a test may override to make a directory lie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vusk::desktop::testzip {

struct Entry {
  std::string name, data;
  std::optional<uint32_t> compressed, uncompressed;  // declared in the directory instead of the truth
};

inline uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

inline void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// The archive's bytes; `declared_total` overrides both entry counts of the end record.
inline std::string Build(const std::vector<Entry>& entries, std::optional<uint16_t> declared_total = {},
                         const std::string& comment = "") {
  std::string out, directory;
  for (const Entry& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = Crc32(e.data);
    const uint32_t size = static_cast<uint32_t>(e.data.size());
    Put32(out, 0x04034b50);
    Put16(out, 20), Put16(out, 0x0800), Put16(out, 0), Put16(out, 0), Put16(out, 0x21);
    Put32(out, crc), Put32(out, size), Put32(out, size);
    Put16(out, static_cast<uint32_t>(e.name.size())), Put16(out, 0);
    out += e.name + e.data;
    Put32(directory, 0x02014b50);
    Put16(directory, 20), Put16(directory, 20), Put16(directory, 0x0800), Put16(directory, 0);
    Put16(directory, 0), Put16(directory, 0x21);
    Put32(directory, crc), Put32(directory, e.compressed.value_or(size)), Put32(directory, e.uncompressed.value_or(size));
    Put16(directory, static_cast<uint32_t>(e.name.size())), Put16(directory, 0), Put16(directory, 0);
    Put16(directory, 0), Put16(directory, 0), Put32(directory, 0), Put32(directory, offset);
    directory += e.name;
  }
  const uint32_t directory_offset = static_cast<uint32_t>(out.size());
  out += directory;
  const uint16_t total = declared_total.value_or(static_cast<uint16_t>(entries.size()));
  Put32(out, 0x06054b50);
  Put16(out, 0), Put16(out, 0), Put16(out, total), Put16(out, total);
  Put32(out, static_cast<uint32_t>(directory.size())), Put32(out, directory_offset);
  Put16(out, static_cast<uint32_t>(comment.size()));
  return out + comment;
}

// The position of the end record in an archive without a comment.
inline size_t EndRecord(const std::string& zip) { return zip.size() - 22; }

}  // namespace vusk::desktop::testzip

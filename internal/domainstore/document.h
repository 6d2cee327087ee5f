// The on-disk document of a domain: its decoding (lenient at the top level as the file format
// allows: keys matched without regard to case, the last of a repeated key counts, unknown keys
// refused) and its byte-exact encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::domainstore {

// table name -> record key -> raw record JSON
using RecordMap = std::map<std::string, std::string>;
using TableMap = std::map<std::string, RecordMap>;

struct DiskState {
  std::string Format;
  std::string Domain;
  int64_t Version = 0;
  uint64_t Revision = 0;
  // nullopt when "tables" is missing or null; a table given as null is nullopt inside.
  std::optional<std::map<std::string, std::optional<RecordMap>>> Tables;
};

// Set on the decode error for data after the document's value.
inline constexpr std::string_view kTrailingDataCode = "domain_trailing_data";

Result<DiskState> DecodeDiskState(std::string_view text);
// The same answer, always by the full decoder: the whole text's syntax first, then the fields.
// DecodeDiskState takes a one-pass path for well-formed files and falls back to this one.
Result<DiskState> DecodeDiskStateInFull(std::string_view text);

// The file's bytes: two-space indentation, tables and records in byte order of their names,
// records compacted with <, >, &, U+2028 and U+2029 escaped, one final line feed.
Result<std::string> EncodeDiskState(std::string_view format, std::string_view domain,
                                    int64_t version, uint64_t revision, const TableMap& tables);

}  // namespace vusk::domainstore

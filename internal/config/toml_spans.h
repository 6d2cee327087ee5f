// Where every key, value and table of a TOML text stands, so that a save can change one value
// in place and keep every other byte: dotted keys, inline tables, quoted keys and headers,
// arrays of tables and a byte-order mark are all resolved to full key paths.
//
// Invariant: the scan never guesses. A text it cannot follow (anything beyond TOML 1.0, such as
// a line feed inside an inline table) is an error, so a caller never edits a place it misread.
//
//   TomlSpans spans = VUSK_TRY(config::scanTOMLSpans(text));
//   for (const TomlSpanEntry& e : spans.entries) { ... e.path, e.value_start ... }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::config {

// A key path from the document root. An element of an array of tables is one segment of its
// own, made by tomlIndexSegment.
using TomlPath = std::vector<std::string>;
std::string tomlIndexSegment(size_t index);
bool isTOMLIndexSegment(std::string_view segment);
// `path` begins with `prefix` (or equals it).
bool tomlPathHasPrefix(const TomlPath& path, const TomlPath& prefix);
// The path as a person reads it: a.b[0].c.
std::string tomlPathText(const TomlPath& path);

// One key = value; offsets into the text.
struct TomlSpanEntry {
  TomlPath path;
  size_t container_len = 0;  // leading segments of `path` that name the table it stands in
  size_t line_start = 0;     // start of its line (for an inline table's member: its key)
  size_t value_start = 0;
  size_t value_end = 0;
  size_t line_end = 0;       // after the line feed of its last line (inline member: value_end)
  size_t section = 0;        // index into TomlSpans::sections
  int inline_parent = -1;    // the inline table entry it is a member of
  bool inline_table = false;   // the value is an inline table
  size_t inline_insert = 0;    // inline table: after its last member's value, or after "{"
  bool inline_empty = true;
};

// One table header and the lines up to the next; sections[0] is the root before any header.
struct TomlSpanSection {
  TomlPath path;
  bool array = false;
  size_t header_start = 0;
  size_t header_end = 0;     // after the header's line feed
  size_t end = 0;            // start of the next header, or the text's end
  size_t content_end = 0;    // after the last entry's line, or header_end when it has none
};

struct TomlSpans {
  size_t body_start = 0;  // after a byte-order mark
  std::vector<TomlSpanSection> sections;
  std::vector<TomlSpanEntry> entries;
};

// Errors: "line N: <what could not be followed>".
Result<TomlSpans> scanTOMLSpans(std::string_view text);

}  // namespace vusk::config

// Editing the text of a TOML file table by table, for saves that must keep what a person wrote:
// top-level assignments and whole tables are replaced, inserted or removed, and every other
// line (comments, blank lines, tables not named) keeps its bytes.
//
// Invariant: the functions are pure and never fail; they do not parse TOML beyond what finding
// headers needs. Lines that continue a multi-line string or array are never taken for a table
// header or an assignment, so a "[...]" line inside a prompt cannot split a table.
//
//   text = config::mergeTOMLDelta(text, "[ui]\nshow_reasoning = true\n\n");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::config {

// One line of a text: [start, end) covers its line feed when it has one.
struct tomlLineSpan {
  size_t start = 0;
  size_t end = 0;
  std::string text;           // with its line feed
  bool continuation = false;  // begins inside a multi-line string or an open array/table value
};

// The lines of `text`; an empty text has none.
std::vector<tomlLineSpan> tomlLineSpans(std::string_view text);

struct tomlHeader {
  std::string name;
  bool array = false;
};
// The header of a line ("[name]" or "[[name]]", a trailing comment ignored); false when the line
// is no header. Names compare as written.
bool tomlEditSectionHeader(std::string_view line, tomlHeader* header);
// The key of a top-level assignment line (not dotted); false when the line has none.
bool tomlTopLevelKey(std::string_view line, std::string* key);

// `key` is assigned before the first header.
bool tomlBodyHasTopLevelKey(std::string_view text, std::string_view key);
// A header of either kind named `name` stands anywhere in the text.
bool tomlBodyHasSection(std::string_view text, std::string_view name);

// Replaces the first top-level assignment of `key` (with its continuation lines) by `line`, or
// inserts `line` just above the first header (at the end of a text without headers).
std::string replaceTOMLTopLevelField(std::string_view text, std::string_view key,
                                     std::string_view line);
// Removes the first top-level assignment of `key` with its continuation lines.
std::string removeTOMLTopLevelField(std::string_view text, std::string_view key);
// replaceTOMLTopLevelField for every assignment line of `fields`, in order.
std::string mergeTOMLTopLevelFields(std::string_view text, std::string_view fields);

// Replaces the array-table run of `name` (with its sub-tables) or the table `name` (without its
// sub-tables) by `section`; appends it after a blank line when the text has neither.
std::string replaceTOMLSection(std::string_view text, std::string_view name,
                               std::string_view section);
// Removes the first table or array-table run named `name` together with its sub-tables.
std::string removeTOMLSection(std::string_view text, std::string_view name);
// Removes only the table `name` (up to the next header), keeping its sub-tables.
std::string removeTOMLTable(std::string_view text, std::string_view name);

// Merges a delta: its top-level lines replace or join the text's, then each of its tables (runs
// of [[x]] blocks counting as one) replaces the text's table of the same name or is appended.
std::string mergeTOMLDelta(std::string_view text, std::string_view delta);

}  // namespace vusk::config

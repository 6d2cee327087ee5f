// Changes to a TOML text by key path, each made where the key already stands and in the form it
// stands in (a table, a dotted key, an inline table, a quoted key), so every other byte of the
// text stays, comments and a byte-order mark included. New keys join the table that holds their
// siblings; a table nobody wrote yet is added at the end.
//
// Invariant: a change the editor cannot make in place is an error and nothing is applied;
// Text() never re-renders anything it was not given. It does not check the result reads back:
// the caller parses it (save_merge.h does).
//
//   TomlTextEditor ed = VUSK_TRY(TomlTextEditor::Open(text));
//   VUSK_TRY(ed.Set({"sandbox", "network"}, "true"));
//   std::string next = VUSK_TRY(ed.Text());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/toml_spans.h"

namespace vusk::config {

// A path's last-but-one segments as a key of a new line: bare where possible, else quoted.
std::string renderTOMLDottedKey(const TomlPath& path, size_t from, size_t to);

class TomlTextEditor {
 public:
  // Errors: the scan's ("line N: ...").
  static Result<TomlTextEditor> Open(std::string_view text);

  // Gives the key at `path` the value written as `value_text`.
  Status Set(const TomlPath& path, std::string_view value_text);
  // Removes the key at `path` (its line, or its member of an inline table); nothing when the
  // text does not hold it. A table is not a key: see RemoveTable.
  Status RemoveKey(const TomlPath& path);
  // Removes the table at `path` with everything under it, in whatever form it stands.
  Status RemoveTable(const TomlPath& path);
  // Adds a whole table (header and lines, as rendered) after its family's last table; the text
  // may hold nothing at or under `path` yet.
  Status AddTable(const TomlPath& path, std::string_view table_text);
  // Removes element `index` of the array of tables at `path`.
  Status RemoveElement(const TomlPath& path, size_t index);
  // Adds a [[...]] block after the array's last element.
  Status AppendElement(const TomlPath& path, std::string_view block_text);

  // Something of the text stands at or under `path`.
  bool Holds(const TomlPath& path) const;
  // Elements of the array of tables at `path` that stand as [[...]] blocks.
  size_t ElementCount(const TomlPath& path) const;

  // The text with every change; "overlapping changes" when two touch the same bytes.
  Result<std::string> Text() const;

 private:
  TomlTextEditor(std::string_view text, TomlSpans spans) : text_(text), spans_(std::move(spans)) {}

  struct Change {
    size_t start = 0;
    size_t end = 0;
    std::string with;
  };
  void Insert(size_t at, std::string text);
  // The text's end offset of a group of sections: after the last one's last line.
  size_t FamilyEnd(const TomlPath& prefix, bool* found) const;
  Status Add(size_t at, std::string_view block);

  std::string text_;
  TomlSpans spans_;
  std::vector<Change> changes_;
  // Tables created for new keys, appended at the end: header path and their lines.
  std::vector<std::pair<TomlPath, std::string>> new_tables_;
};

}  // namespace vusk::config

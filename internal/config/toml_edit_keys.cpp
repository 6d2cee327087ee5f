/*
 * Merges freshly rendered tables into a TOML text key by key, so that comments, keys nobody
 * manages and values that did not change keep their bytes. Both inputs are first cut into tables
 * and assignments by offset, and the merge is refused with nullopt before output is built when
 * either has a shape it does not handle. The file's tables are then walked in order, copying what
 * lies between them and deciding on each assignment. Tables only the replacement has go in last,
 * at a place remembered during the walk.
 */
#include <algorithm>
#include <set>

#include "internal/config/toml_edit.h"

namespace vusk::config {
namespace {

// One assignment with its continuation lines, [start, end) in the text.
struct Assignment {
  std::string key;
  size_t start = 0;
  size_t end = 0;
};

// One table of the family: its header line, its body up to the next header, its assignments.
struct Table {
  std::string name;
  size_t header_start = 0;
  size_t body_start = 0;
  size_t end = 0;
  std::vector<Assignment> keys;
};

// Walks the lines once; a header closes the open family table and may open the next. The returned
// offsets point into text, so it must outlive their use. An array table is still recorded, but
// sets bad, because several blocks share one name and keys could not be matched by it.
std::vector<Table> FamilyTables(std::string_view text,
                                const std::function<bool(const tomlHeader&)>& owns, bool* bad) {
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  std::vector<Table> out;
  bool open = false;  // the table being walked belongs to the family
  for (size_t i = 0; i < spans.size(); ++i) {
    const tomlLineSpan& line = spans[i];
    if (line.continuation) continue;
    tomlHeader h;
    if (tomlEditSectionHeader(line.text, &h)) {
      if (open) out.back().end = line.start;
      open = owns(h);
      if (open) {
        if (h.array) *bad = true;
        // The end is provisional: it stays at the end of the text unless a later header moves it.
        out.push_back({h.name, line.start, line.end, text.size(), {}});
      }
      continue;
    }
    std::string key;
    if (!open || !tomlTopLevelKey(line.text, &key)) continue;
    size_t j = i + 1;
    while (j < spans.size() && spans[j].continuation) ++j;
    // Line j - 1 is the last continuation line, so a value spread over several lines is one unit
    // and is replaced or dropped whole.
    out.back().keys.push_back({std::move(key), line.start, spans[j - 1].end});
  }
  return out;
}

struct NewTable {
  std::string name;
  std::string text;                                       // the whole table as rendered
  std::vector<std::pair<std::string, std::string>> keys;  // key and its lines, in order
};

std::vector<NewTable> SplitTables(std::string_view replacement, bool* bad) {
  std::vector<NewTable> out;
  const std::vector<tomlLineSpan> spans = tomlLineSpans(replacement);
  for (size_t i = 0; i < spans.size(); ++i) {
    const tomlLineSpan& line = spans[i];
    tomlHeader h;
    if (!line.continuation && tomlEditSectionHeader(line.text, &h)) {
      if (h.array) *bad = true;
      out.push_back({h.name, line.text, {}});
      continue;
    }
    if (out.empty()) {
      // Nothing may stand before the first table.
      if (line.text.find_first_not_of(" \t\r\n") != std::string::npos) *bad = true;
      continue;
    }
    NewTable& t = out.back();
    std::string key;
    // Comments, blank lines and lines without a plain key count only in the table's full text;
    // they reach the output only when the whole table is new to the file.
    if (line.continuation || !tomlTopLevelKey(line.text, &key)) {
      t.text += line.text;
      continue;
    }
    std::string lines = line.text;
    while (i + 1 < spans.size() && spans[i + 1].continuation) lines += spans[++i].text;
    t.text += lines;
    t.keys.emplace_back(std::move(key), std::move(lines));
  }
  return out;
}

}  // namespace

std::optional<std::string> mergeTOMLTableKeys(
    std::string_view text, const std::function<bool(const tomlHeader&)>& owns,
    std::string_view replacement,
    const std::function<const std::vector<std::string>*(std::string_view table)>& managed_keys,
    const std::function<bool(std::string_view table)>& drop_missing,
    const std::function<bool(std::string_view file_lines, std::string_view new_lines)>& same_value) {
  bool bad = false;
  const std::vector<Table> tables = FamilyTables(text, owns, &bad);
  const std::vector<NewTable> fresh = SplitTables(replacement, &bad);
  if (bad || tables.empty()) return std::nullopt;
  std::set<std::string> names;
  for (const Table& t : tables) {
    // A repeated name would make matching by name ambiguous. The null check here is what allows
    // managed_keys to be dereferenced further down.
    if (!names.insert(t.name).second || managed_keys(t.name) == nullptr) return std::nullopt;
  }
  std::set<std::string> fresh_names;
  for (const NewTable& t : fresh) {
    if (!fresh_names.insert(t.name).second || managed_keys(t.name) == nullptr) return std::nullopt;
  }

  std::string out;
  size_t pos = 0;
  size_t added_at = 0;  // where tables the file lacks go: after the last table's assignments
  for (const Table& t : tables) {
    // Text between family tables, foreign tables included, is copied untouched.
    out.append(text.substr(pos, t.header_start - pos));
    pos = t.end;
    const NewTable* nt = nullptr;
    for (const NewTable& f : fresh) {
      if (f.name == t.name) nt = &f;
    }
    if (nt == nullptr && drop_missing(t.name)) {
      // The header and the assignments go; comments after them belong to what follows.
      const size_t content_end = t.keys.empty() ? t.body_start : t.keys.back().end;
      added_at = out.size();
      std::string_view tail = text.substr(content_end, t.end - content_end);
      // With a blank line already before the dropped table and another after it, one is taken away
      // so the gap does not grow.
      if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0 && !tail.empty() &&
          tail.front() == '\n') {
        tail.remove_prefix(1);
      }
      out.append(tail);
      continue;
    }
    out.append(text.substr(t.header_start, t.body_start - t.header_start));
    const std::vector<std::string>& managed = *managed_keys(t.name);
    size_t at = t.body_start;
    // New keys go here rather than at the table's end, so comments and blank lines before the next
    // header stay below them: adding y to "x = 1", "# c" gives x, y, # c.
    size_t insert_at = out.size();  // after the last assignment, or right after the header
    std::set<std::string> used;
    for (const Assignment& a : t.keys) {
      out.append(text.substr(at, a.start - at));
      at = a.end;
      const std::string_view have = text.substr(a.start, a.end - a.start);
      const std::string* want = nullptr;
      if (nt != nullptr) {
        for (const auto& [key, lines] : nt->keys) {
          if (key == a.key) want = &lines;
        }
      }
      if (want != nullptr && used.insert(a.key).second) {
        // An equal value keeps the file's own lines, with their spacing and trailing comment.
        out.append(same_value(have, *want) ? have : std::string_view(*want));
      } else if (want != nullptr ||
                 std::find(managed.begin(), managed.end(), a.key) == managed.end()) {
        out.append(have);  // not ours to drop (or a second assignment, left for the reader)
      }
      insert_at = out.size();
    }
    std::string missing;
    if (nt != nullptr) {
      for (const auto& [key, lines] : nt->keys) {
        if (!used.count(key)) missing += lines;
      }
    }
    // The last assignment may end the text without a line feed; the new key would otherwise join
    // its line.
    if (!missing.empty() && insert_at > 0 && out[insert_at - 1] != '\n') missing.insert(0, "\n");
    out.insert(insert_at, missing);
    added_at = insert_at + missing.size();
    out.append(text.substr(at, t.end - at));
  }
  std::string added;
  for (const NewTable& t : fresh) {
    if (!names.count(t.name)) added += t.text;
  }
  if (!added.empty()) {
    // One blank line before and after the added tables.
    while (!added.empty() && added.back() == '\n') added.pop_back();
    // With "[a]\nx = 1\n" before, "[b]\ny = 2\n\n" added and "[z]\n" after, the line feeds are
    // trimmed and put back as "[a]\nx = 1\n\n[b]\ny = 2\n\n[z]\n".
    std::string before = out.substr(0, added_at);
    while (!before.empty() && before.back() == '\n') before.pop_back();
    const std::string after = out.substr(added_at);
    out = before + (before.empty() ? "" : "\n\n") + added + "\n" +
          (after.empty() || after.front() == '\n' ? "" : "\n") + after;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace vusk::config

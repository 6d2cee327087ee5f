/*
 * Edits a TOML text by path without rewriting the rest. Opening scans the text once into sections
 * and entries with byte offsets; the editing calls then only queue changes against those offsets,
 * so they see the text as opened and not each other's results. Building the text sorts the queued
 * changes, settles the ones that touch, and appends the tables that had no place in the file.
 */
#include "internal/config/toml_path_edit.h"

#include <algorithm>

#include "internal/config/render_values.h"

namespace vusk::config {
namespace {

TomlPath Head(const TomlPath& path, size_t n) { return TomlPath(path.begin(), path.begin() + n); }

// Looks for an array index among the segments from `from` up to, but not including, `to`.
bool HasIndex(const TomlPath& path, size_t from, size_t to) {
  for (size_t k = from; k < to; ++k) {
    if (isTOMLIndexSegment(path[k])) return true;
  }
  return false;
}

Error CannotEdit(const TomlPath& path, std::string_view why) {
  return Error::New("cannot change " + tomlPathText(path) + " in place: " + std::string(why));
}

// Cuts line breaks at both ends; spaces and tabs stay, so indentation in the first line survives.
std::string_view TrimNewlines(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string renderTOMLDottedKey(const TomlPath& path, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) {
    if (k > from) out += '.';
    out += renderTOMLKeyPart(path[k]);
  }
  return out;
}

Result<TomlTextEditor> TomlTextEditor::Open(std::string_view text) {
  TomlSpans spans = VUSK_TRY(scanTOMLSpans(text));
  return TomlTextEditor(text, std::move(spans));
}

void TomlTextEditor::Insert(size_t at, std::string text) {
  // Only the end of the text can lack a line feed, since the other insert positions follow a
  // complete line or start one.
  if (at == text_.size() && !text_.empty() && text_.back() != '\n') text.insert(0, "\n");
  changes_.push_back({at, at, std::move(text)});
}

bool TomlTextEditor::Holds(const TomlPath& path) const {
  // Section 0 is the root, which has no header, so the search starts at 1.
  for (size_t s = 1; s < spans_.sections.size(); ++s) {
    if (tomlPathHasPrefix(spans_.sections[s].path, path)) return true;
  }
  for (const TomlSpanEntry& e : spans_.entries) {
    if (tomlPathHasPrefix(e.path, path)) return true;
  }
  return false;
}

size_t TomlTextEditor::ElementCount(const TomlPath& path) const {
  size_t n = 0;
  for (const TomlSpanSection& s : spans_.sections) {
    // An element's path is the array's path plus one index segment; the length check keeps arrays
    // nested deeper out of the count.
    n += s.array && s.path.size() == path.size() + 1 && tomlPathHasPrefix(s.path, path);
  }
  return n;
}

// Tries the least intrusive place first: the existing value, then the nearest container already in
// the text, and last a table of its own. Tables and paths running through a plain value are
// refused.
Status TomlTextEditor::Set(const TomlPath& path, std::string_view value_text) {
  if (path.empty()) return Error::New("cannot change the document root");
  for (const TomlSpanEntry& e : spans_.entries) {
    if (e.path != path) continue;
    // Only the value's bytes are replaced, so the key, its spacing and a comment behind it stay.
    changes_.push_back({e.value_start, e.value_end, std::string(value_text)});
    return Ok();
  }
  for (const TomlSpanSection& s : spans_.sections) {
    if (s.path == path) return CannotEdit(path, "it is a table");
  }
  for (const TomlSpanEntry& e : spans_.entries) {
    if (e.path.size() < path.size() && tomlPathHasPrefix(path, e.path) && !e.inline_table) {
      return CannotEdit(path, tomlPathText(e.path) + " holds a value");
    }
  }
  const size_t n = path.size();
  // Containers are tried from the longest to the shortest. For a.b.c that is a.b with the key c,
  // then a with the key b.c. A path of one segment skips the loop.
  for (size_t k = n - 1; k >= 1; --k) {
    const TomlPath container = Head(path, k);
    // A key that would make a table through a dotted key where headers make it already goes
    // into a table of its own instead.
    if (k + 1 < n) {
      const TomlPath between = Head(path, k + 1);
      bool by_header = false;
      for (const TomlSpanSection& s : spans_.sections) by_header |= tomlPathHasPrefix(s.path, between);
      // With [a] and [a.b.x] in the file, setting a.b.c must not write b.c under [a], because
      // headers already make a.b; the loop ends and [a.b] is created below.
      if (by_header) break;
    }
    const std::string line = renderTOMLDottedKey(path, k, n) + " = " + std::string(value_text);
    for (const TomlSpanSection& s : spans_.sections) {
      if (s.path != container) continue;
      Insert(s.content_end, line + "\n");
      return Ok();
    }
    for (const TomlSpanEntry& e : spans_.entries) {
      if (e.path != container || !e.inline_table) continue;
      // An empty inline table gets the member padded with spaces, a filled one gets a comma first.
      changes_.push_back({e.inline_insert, e.inline_insert, e.inline_empty ? " " + line + " " : ", " + line});
      return Ok();
    }
    // Dotted keys that made the table: the new key goes after the last of them, in their form.
    const TomlSpanEntry* last = nullptr;
    for (const TomlSpanEntry& e : spans_.entries) {
      // A container_len below k means the entry spells part of the container in its own key, as
      // a.b = 1 does under [t] for the container t.a. The new key is then written a.c, from the
      // same starting segment.
      if (e.container_len < k && tomlPathHasPrefix(e.path, container)) last = &e;
    }
    if (last != nullptr) {
      const std::string rel = renderTOMLDottedKey(path, last->container_len, n) + " = " +
                              std::string(value_text);
      if (last->inline_parent >= 0) {
        // Members of an inline table share a line, so the new one follows the value after a comma.
        changes_.push_back({last->value_end, last->value_end, ", " + rel});
      } else {
        Insert(last->line_end, rel + "\n");
      }
      return Ok();
    }
    if (k == 1) break;
  }
  const std::string line = renderTOMLKeyPart(path.back()) + " = " + std::string(value_text) + "\n";
  if (n == 1) {
    const TomlSpanSection& root = spans_.sections.front();
    // A root key must stand above the first header or it would fall into that table. It goes after
    // the root's last content, at the end of a text without headers, or before the first header
    // with a blank line between.
    if (root.content_end > root.header_end || spans_.sections.size() == 1) {
      Insert(root.content_end > root.header_end ? root.content_end : text_.size(), line);
    } else {
      Insert(spans_.sections[1].header_start, line + "\n");
    }
    return Ok();
  }
  const TomlPath header = Head(path, n - 1);
  // A header cannot spell an array index, so a missing element cannot be made by setting a key in
  // it.
  if (HasIndex(header, 0, header.size())) return CannotEdit(path, "its array entry is missing");
  // Keys for the same new table are gathered under one header, as TOML forbids defining a table
  // twice.
  for (auto& [name, lines] : new_tables_) {
    if (name == header) {
      lines += line;
      return Ok();
    }
  }
  new_tables_.emplace_back(header, line);
  return Ok();
}

// Removing a key that is not there succeeds and queues nothing; a table needs RemoveTable.
Status TomlTextEditor::RemoveKey(const TomlPath& path) {
  for (const TomlSpanSection& s : spans_.sections) {
    if (s.path == path) return CannotEdit(path, "it is a table");
  }
  for (size_t i = 0; i < spans_.entries.size(); ++i) {
    const TomlSpanEntry& e = spans_.entries[i];
    if (e.path != path) continue;
    if (e.inline_parent < 0) {
      changes_.push_back({e.line_start, e.line_end, ""});
      return Ok();
    }
    // A member of an inline table goes with the comma that joins it to a neighbour.
    const TomlSpanEntry* before = nullptr;
    const TomlSpanEntry* after = nullptr;
    for (size_t j = 0; j < spans_.entries.size(); ++j) {
      const TomlSpanEntry& o = spans_.entries[j];
      if (j == i || o.inline_parent != e.inline_parent) continue;
      // The last member before and the first one after are the neighbours, which relies on entries
      // being in text order.
      if (o.value_end <= e.line_start) before = &o;
      if (after == nullptr && o.line_start >= e.value_end) after = &o;
    }
    if (after != nullptr) {
      // In {a = 1, b = 2}, removing a cuts from a to the start of b and leaves {b = 2}; removing b
      // cuts from the end of a's value and leaves {a = 1}.
      changes_.push_back({e.line_start, after->line_start, ""});
    } else if (before != nullptr) {
      changes_.push_back({before->value_end, e.value_end, ""});
    } else {
      changes_.push_back({e.line_start, e.value_end, ""});
    }
    return Ok();
  }
  return Ok();
}

// Removes what makes up the table in each form: its own header, headers below it, and dotted or
// inline entries in sections that stay.
Status TomlTextEditor::RemoveTable(const TomlPath& path) {
  std::vector<bool> gone(spans_.sections.size(), false);
  for (size_t s = 1; s < spans_.sections.size(); ++s) {
    const TomlSpanSection& sec = spans_.sections[s];
    if (!tomlPathHasPrefix(sec.path, path)) continue;
    gone[s] = true;
    // The header, its lines and the blank lines after them; comments above the next header
    // belong to it.
    size_t end = sec.content_end;
    // Moves over blank lines only and stops at the first line with other text, such as a comment.
    while (end < sec.end) {
      const size_t nl = text_.find('\n', end);
      const size_t stop = nl == std::string::npos || nl >= sec.end ? sec.end : nl + 1;
      if (text_.substr(end, stop - end).find_first_not_of(" \t\r\n") != std::string::npos) break;
      end = stop;
    }
    // A table that closed the text takes the blank lines before it along.
    size_t start = sec.header_start;
    if (end == text_.size()) {
      while (start >= 2 && text_[start - 1] == '\n' && text_[start - 2] == '\n') --start;
    }
    changes_.push_back({start, end, ""});
  }
  for (const TomlSpanEntry& e : spans_.entries) {
    // Entries of a removed section went with its bytes; queueing them again would overlap.
    if (gone[e.section] || !tomlPathHasPrefix(e.path, path)) continue;
    if (e.inline_parent >= 0) {
      // The inline table around this entry is itself under the path, so removing that covers it.
      if (tomlPathHasPrefix(spans_.entries[e.inline_parent].path, path)) continue;
      return CannotEdit(path, "it stands inside an inline table");
    }
    changes_.push_back({e.line_start, e.line_end, ""});
  }
  return Ok();
}

Status TomlTextEditor::RemoveElement(const TomlPath& path, size_t index) {
  TomlPath element = path;
  element.push_back(tomlIndexSegment(index));
  bool block = false;
  // An element inside an inline array has no section of its own and is refused.
  for (const TomlSpanSection& s : spans_.sections) block |= s.array && s.path == element;
  if (!block) return CannotEdit(element, "it is not a [[...]] block");
  return RemoveTable(element);
}

// Finds the end of the last content under the prefix, wherever its sections stand. An empty prefix
// matches nothing, so the caller falls back to the end of the text.
size_t TomlTextEditor::FamilyEnd(const TomlPath& prefix, bool* found) const {
  size_t end = 0;
  *found = false;
  for (size_t s = 1; s < spans_.sections.size(); ++s) {
    if (prefix.empty() || !tomlPathHasPrefix(spans_.sections[s].path, prefix)) continue;
    end = std::max(end, spans_.sections[s].content_end);
    *found = true;
  }
  return end;
}

Status TomlTextEditor::Add(size_t at, std::string_view block) {
  // The leading line feed makes the blank line before the block, whatever line breaks the caller's
  // text had around it.
  std::string text = "\n" + std::string(TrimNewlines(block)) + "\n";
  Insert(at, std::move(text));
  return Ok();
}

// Places the table after its parent's family, or at the end of the text when it has no parent. The
// path needs at least one segment.
Status TomlTextEditor::AddTable(const TomlPath& path, std::string_view table_text) {
  if (Holds(path)) return CannotEdit(path, "the table is there already");
  bool found = false;
  const size_t at = FamilyEnd(Head(path, path.size() - 1), &found);
  return Add(found ? at : text_.size(), table_text);
}

Status TomlTextEditor::AppendElement(const TomlPath& path, std::string_view block_text) {
  bool found = false;
  const size_t at = FamilyEnd(path, &found);
  return Add(found ? at : text_.size(), block_text);
}

// Works on a copy of the queue, so it can be called again and more edits may follow.
Result<std::string> TomlTextEditor::Text() const {
  std::vector<Change> changes = changes_;
  // New lines end the way the file's lines do.
  const size_t first_newline = text_.find('\n');
  const bool crlf = first_newline != std::string::npos && first_newline > 0 && text_[first_newline - 1] == '\r';
  auto line_ends = [crlf](std::string s) {
    if (!crlf) return s;
    std::string out;
    for (char c : s) {
      if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
      out += c;
    }
    return out;
  };
  for (Change& c : changes) c.with = line_ends(std::move(c.with));
  // Something added where a table is removed goes after the removed bytes.
  for (Change& c : changes) {
    if (c.start != c.end) continue;
    for (const Change& r : changes_) {
      // An insertion strictly inside a removed range would otherwise be reported as overlapping.
      // One that sits on either edge needs no move.
      if (r.with.empty() && r.start < c.start && c.start < r.end) c.start = c.end = r.end;
    }
  }
  // By position; an insertion before a replacement that starts at the same place.
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    if (a.start != b.start) return a.start < b.start;
    return (a.end == a.start) && (b.end != b.start);
  });
  std::string out;
  size_t pos = 0;
  bool removing = false;  // the last change applied removed bytes
  for (const Change& c : changes) {
    const bool removal = c.with.empty() && c.end > c.start;
    // Neighbouring removals may share bytes (the blank lines between two dropped tables).
    if (c.start < pos && removal && removing) {
      // Removing both members of {a = 1, b = 2} queues a to b and the end of a's value to the end
      // of b's; the union is cut once. The larger end wins because one range may lie inside the
      // other.
      pos = std::max(pos, c.end);
      continue;
    }
    if (c.start < pos) return Error::New("overlapping changes");
    removing = removal;
    out.append(text_, pos, c.start - pos);
    out += c.with;
    pos = c.end;
  }
  out.append(text_, pos, std::string::npos);
  const std::string nl = crlf ? "\r\n" : "\n";
  // After "a = 1\n", a new table gives "a = 1\n\n[ui]\n" and its keys. Text with nothing but line
  // breaks gets no extra blank line.
  for (const auto& [header, lines] : new_tables_) {
    if (!out.empty() && out.back() != '\n') out += nl;
    if (!TrimNewlines(out).empty() && !out.ends_with(nl + nl)) out += nl;
    out += line_ends("[" + renderTOMLDottedKey(header, 0, header.size()) + "]\n" + lines);
  }
  return out;
}

}  // namespace vusk::config

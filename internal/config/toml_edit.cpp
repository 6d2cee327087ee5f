/*
 * Edits TOML as text, so that comments, order and layout outside the edited place stay as they
 * were. The text is first cut into lines with byte offsets, each marked when it continues a value
 * begun earlier; headers and keys are then recognised on the other lines, and an edit joins the
 * pieces before and after the found range with the new text. No state is kept between calls: each
 * edit takes a view and returns a new string, and offsets hold only for the text they were
 * computed from. The merge functions therefore apply their changes one after another, scanning the
 * result again for each.
 */
#include "internal/config/toml_edit.h"

#include <optional>

namespace vusk::config {
namespace {

// Returns a view into the caller's memory, so the result is valid only as long as that text is.
std::string_view TrimASCII(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// What a line leaves open for the next one: a multi-line string, or brackets of a value.
struct ScanState {
  enum Mode { kNone, kBasicMultiline, kLiteralMultiline } mode = kNone;
  // Square brackets and braces share one counter, which is enough to tell whether a value is still
  // open. After "a = [1, [2," it is 2, and a next line "3]]" brings it back to 0.
  int depth = 0;
  bool Open() const { return mode != kNone || depth > 0; }
};

// Consumes the closing delimiter of a multi-line string at `i` (three quotes and up to two more
// that belong to the value) and returns the index after it.
size_t SkipClosingQuotes(std::string_view line, size_t i, char quote) {
  // With five quotes in a row, the first two are the end of the value and the last three close it;
  // stopping after three would take the remaining two for a new string.
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == quote && n < 5) ++n;
  return i + n;
}

// Advances the state over one line. `in_value` is set for lines that continue a value; brackets
// only count once the line's "=" has been seen, so a stray bracket in a non-assignment line
// cannot swallow the rest of the file.
void ScanLine(std::string_view line, ScanState& st) {
  bool in_value = st.Open();
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (st.mode == ScanState::kBasicMultiline) {
      // Skips the escaped character too, so that an escaped quote is not counted as the first of a
      // closing three.
      if (c == '\\') {
        i += 2;
      } else if (line.compare(i, 3, "\"\"\"") == 0) {
        i = SkipClosingQuotes(line, i, '"');
        st.mode = ScanState::kNone;
      } else {
        ++i;
      }
      continue;
    }
    if (st.mode == ScanState::kLiteralMultiline) {
      if (line.compare(i, 3, "'''") == 0) {
        i = SkipClosingQuotes(line, i, '\'');
        st.mode = ScanState::kNone;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '#') return;  // comment to the end of the line
    if (c == '"' || c == '\'') {
      // Multi-line strings are values; a quoted key stands on one line.
      if (in_value && line.compare(i, 3, c == '"' ? "\"\"\"" : "'''") == 0) {
        // The mode outlives this call: if the closing quotes are not on this line, the next line
        // starts inside the string, where brackets, "=" and "#" mean nothing.
        st.mode = c == '"' ? ScanState::kBasicMultiline : ScanState::kLiteralMultiline;
        i += 3;
        continue;
      }
      // A one-line string; an unterminated one ends with the line.
      for (++i; i < line.size() && line[i] != c && line[i] != '\n'; ++i) {
        if (c == '"' && line[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c == '=') {
      in_value = true;
    } else if (in_value && (c == '[' || c == '{')) {
      ++st.depth;
    } else if (in_value && (c == ']' || c == '}') && st.depth > 0) {
      --st.depth;
    }
    ++i;
  }
}

struct HeaderLine {
  size_t index = 0;  // into the spans
  tomlHeader header;
};

// Headers of lines that do not continue a value, in order.
std::vector<HeaderLine> Headers(const std::vector<tomlLineSpan>& spans) {
  std::vector<HeaderLine> out;
  for (size_t i = 0; i < spans.size(); ++i) {
    // A line inside a multi-line array, such as ["a"], has the shape of a header and must not be
    // taken for one.
    if (spans[i].continuation) continue;
    tomlHeader h;
    if (tomlEditSectionHeader(spans[i].text, &h)) out.push_back({i, std::move(h)});
  }
  return out;
}

bool IsSubTable(std::string_view name, std::string_view parent) {
  // The dot must follow the parent's name directly, with something after it: "lsp.servers" lies
  // under "lsp", while "lspx" and "lsp" itself do not.
  return name.size() > parent.size() + 1 && StartsWith(name, parent) && name[parent.size()] == '.';
}

// The end offset of the run that starts with header `first`: following headers that `belongs`
// accepts extend it; the first other header ends it.
template <typename Belongs>
size_t RunEnd(std::string_view text, const std::vector<tomlLineSpan>& spans,
              const std::vector<HeaderLine>& headers, size_t first, Belongs belongs) {
  // The run ends at the start of the header that breaks it, so blank lines and comments just above
  // that header count as part of the run.
  for (size_t h = first + 1; h < headers.size(); ++h) {
    if (!belongs(headers[h].header)) return spans[headers[h].index].start;
  }
  return text.size();
}

// The text before `start` without its trailing line feeds, one line feed, and the text from
// `end` on; a removal at the very beginning keeps no leading blank line.
std::string Cut(std::string_view text, size_t start, size_t end) {
  // Removing [x] from "a = 1\n\n[x]\nb = 2\n[y]\n" gives "a = 1\n[y]\n": the blank line before the
  // removed part goes with it.
  std::string_view before = TrimTrailingNewlines(text.substr(0, start));
  std::string out(before);
  if (!before.empty()) out += '\n';
  out.append(text.substr(end));
  return out;
}

// The first top-level assignment of `key`: its start and the end of its last continuation line.
std::optional<std::pair<size_t, size_t>> FindTopLevel(const std::vector<tomlLineSpan>& spans,
                                                      std::string_view key) {
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].continuation) continue;
    tomlHeader h;
    // Below the first header an assignment belongs to that table, so the same key name found there
    // would be the wrong one.
    if (tomlEditSectionHeader(spans[i].text, &h)) return std::nullopt;
    std::string k;
    if (!tomlTopLevelKey(spans[i].text, &k) || k != key) continue;
    size_t j = i + 1;
    while (j < spans.size() && spans[j].continuation) ++j;
    // The range takes in the line feed of the last line, so what follows it starts at the
    // beginning of a line.
    return std::make_pair(spans[i].start, spans[j - 1].end);
  }
  return std::nullopt;
}

}  // namespace

// The spans cover the text without gaps: each starts where the one before it ends and includes its
// line feed, if it has one. Empty text gives no spans.
std::vector<tomlLineSpan> tomlLineSpans(std::string_view text) {
  std::vector<tomlLineSpan> spans;
  ScanState st;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    tomlLineSpan span;
    span.start = pos;
    span.end = end;
    span.text = std::string(text.substr(pos, end - pos));
    // Read before the line is scanned, because the flag tells what earlier lines left open. In "a
    // = [\n1]\n" the first line is no continuation and the second is.
    span.continuation = st.Open();
    tomlHeader h;
    if (span.continuation || !tomlEditSectionHeader(span.text, &h)) ScanLine(span.text, st);
    spans.push_back(std::move(span));
    pos = end;
  }
  return spans;
}

// Judges one line by itself, so callers leave out continuation lines first. A null `header` asks
// only for the yes or no, and on false the target is not written.
bool tomlEditSectionHeader(std::string_view line, tomlHeader* header) {
  std::string_view s = TrimASCII(line);
  if (s.empty() || s.front() == '#') return false;
  s = TrimASCII(s.substr(0, s.find('#')));
  tomlHeader h;
  // Has to be tested before the single bracket: "[[x]]" also starts with "[" and ends with "]",
  // and would be read as a plain table named "[x]".
  if (StartsWith(s, "[[") && s.size() >= 4 && s.substr(s.size() - 2) == "]]") {
    h.name = std::string(TrimASCII(s.substr(2, s.size() - 4)));
    h.array = true;
  } else if (StartsWith(s, "[") && s.size() >= 2 && s.back() == ']') {
    h.name = std::string(TrimASCII(s.substr(1, s.size() - 2)));
  } else {
    return false;
  }
  if (h.name.empty()) return false;
  if (header != nullptr) *header = std::move(h);
  return true;
}

// Does not know where the line stands: an assignment inside a table is accepted as well, and
// FindTopLevel keeps to the top level by stopping at the first header.
bool tomlTopLevelKey(std::string_view line, std::string* key) {
  std::string_view s = TrimASCII(line);
  if (s.empty() || s.front() == '#') return false;
  s = TrimASCII(s.substr(0, s.find('#')));
  const size_t eq = s.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view k = TrimASCII(s.substr(0, eq));
  // A dotted key such as "a.b = 1" sets a value within table a, so it is no top-level field.
  if (k.empty() || k.find('.') != std::string_view::npos) return false;
  if (key != nullptr) *key = std::string(k);
  return true;
}

bool tomlBodyHasTopLevelKey(std::string_view text, std::string_view key) {
  return FindTopLevel(tomlLineSpans(text), key).has_value();
}

// Compares the full name, for plain and array tables alike; a lone [a.b] does not count as a
// section "a".
bool tomlBodyHasSection(std::string_view text, std::string_view name) {
  for (const HeaderLine& h : Headers(tomlLineSpans(text))) {
    if (h.header.name == name) return true;
  }
  return false;
}

// Replaces the whole assignment, including its continuation lines, or adds a new one. `line` is
// inserted as given, so it needs its own line feed whenever text follows it.
std::string replaceTOMLTopLevelField(std::string_view text, std::string_view key,
                                     std::string_view line) {
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  std::string out;
  if (auto found = FindTopLevel(spans, key)) {
    out.append(text.substr(0, found->first));
    out.append(line);
    out.append(text.substr(found->second));
    return out;
  }
  const std::vector<HeaderLine> headers = Headers(spans);
  // A new field has to go above the first header, since at the end of the text it would become a
  // key of the last table.
  if (!headers.empty()) {
    const size_t at = spans[headers.front().index].start;
    out.append(text.substr(0, at));
    out.append(line);
    out.append(text.substr(at));
    return out;
  }
  out.append(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out.append(line);
  return out;
}

std::string removeTOMLTopLevelField(std::string_view text, std::string_view key) {
  auto found = FindTopLevel(tomlLineSpans(text), key);
  if (!found) return std::string(text);
  std::string out(text.substr(0, found->first));
  out.append(text.substr(found->second));
  return out;
}

// Expects assignments without headers, because any key found here is written to the top level. If
// a key occurs twice, the later one replaces the earlier.
std::string mergeTOMLTopLevelFields(std::string_view text, std::string_view fields) {
  std::string out(text);
  for (const tomlLineSpan& span : tomlLineSpans(fields)) {
    std::string key;
    if (span.continuation || !tomlTopLevelKey(span.text, &key)) continue;
    // The text is scanned afresh for each field, as the previous replacement has moved the
    // offsets.
    out = replaceTOMLTopLevelField(out, key, std::string(TrimASCII(span.text)) + "\n");
  }
  return out;
}

// `section` brings its own header, since the replaced range starts at the old one. The first loop
// treats [[name]] as a unit: the run of its entries and their subtables is exchanged for the new
// text as a whole.
std::string replaceTOMLSection(std::string_view text, std::string_view name,
                               std::string_view section) {
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  const std::vector<HeaderLine> headers = Headers(spans);
  for (size_t h = 0; h < headers.size(); ++h) {
    if (!headers[h].header.array || headers[h].header.name != name) continue;
    const size_t start = spans[headers[h].index].start;
    const size_t end = RunEnd(text, spans, headers, h, [&](const tomlHeader& x) {
      return (x.array && x.name == name) || IsSubTable(x.name, name);
    });
    std::string out(text.substr(0, start));
    out.append(TrimTrailingNewlines(section));
    out += '\n';
    out.append(text.substr(end));
    return out;
  }
  for (size_t h = 0; h < headers.size(); ++h) {
    if (headers[h].header.array || headers[h].header.name != name) continue;
    const size_t start = spans[headers[h].index].start;
    // A plain table ends at the next header of any kind, so its subtables stay: replacing
    // [network] leaves a following [network.proxy] in place.
    const size_t end = h + 1 < headers.size() ? spans[headers[h + 1].index].start : text.size();
    std::string out(text.substr(0, start));
    out.append(section);
    out.append(text.substr(end));
    return out;
  }
  // The section is not there yet, so it is added at the end after one blank line, or alone if the
  // text holds nothing but line feeds.
  std::string_view body = TrimTrailingNewlines(text);
  if (body.empty()) return std::string(section);
  std::string out(body);
  out += "\n\n";
  out.append(section);
  return out;
}

// Removes the first table of this name with the subtables that follow it, and for an array also
// the entries that follow. With "[a]\n[a.b]\n[c]\n[a.d]\n" the run of "a" stops at [c], so [a.d]
// stays. Without a match the text comes back unchanged.
std::string removeTOMLSection(std::string_view text, std::string_view name) {
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  const std::vector<HeaderLine> headers = Headers(spans);
  for (size_t h = 0; h < headers.size(); ++h) {
    if (headers[h].header.name != name) continue;
    const bool array = headers[h].header.array;
    const size_t end = RunEnd(text, spans, headers, h, [&](const tomlHeader& x) {
      return (array && x.array && x.name == name) || IsSubTable(x.name, name);
    });
    return Cut(text, spans[headers[h].index].start, end);
  }
  return std::string(text);
}

// Unlike removeTOMLSection, this takes only the table's own lines up to the next header and keeps
// its subtables; array tables are passed over.
std::string removeTOMLTable(std::string_view text, std::string_view name) {
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  const std::vector<HeaderLine> headers = Headers(spans);
  for (size_t h = 0; h < headers.size(); ++h) {
    if (headers[h].header.array || headers[h].header.name != name) continue;
    const size_t end = h + 1 < headers.size() ? spans[headers[h + 1].index].start : text.size();
    return Cut(text, spans[headers[h].index].start, end);
  }
  return std::string(text);
}

// Splits the delta into the lines before its first header and one piece per header, then merges
// the fields and replaces the sections one at a time in the order of the delta.
std::string mergeTOMLDelta(std::string_view text, std::string_view delta) {
  struct Section {
    tomlHeader header;
    std::string text;
  };
  std::vector<Section> sections;
  std::optional<Section> current;
  std::string top;
  auto close = [&] {
    if (!current) return;
    // Neighbouring [[x]] entries are joined into one piece because replaceTOMLSection exchanges
    // the whole run: given one by one, the second entry would overwrite the first.
    if (!sections.empty() && current->header.array && sections.back().header.array &&
        sections.back().header.name == current->header.name) {
      sections.back().text += current->text;
    } else {
      sections.push_back(std::move(*current));
    }
    current.reset();
  };
  for (const tomlLineSpan& span : tomlLineSpans(delta)) {
    std::string_view line = span.text;
    // The line feed is taken off and put back below, so a last line without one still ends
    // properly when more text is joined to it.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    tomlHeader h;
    if (!span.continuation && tomlEditSectionHeader(line, &h)) {
      close();
      current = Section{std::move(h), std::string(line) + "\n"};
    } else if (current) {
      current->text.append(line);
      current->text += '\n';
    } else if (span.continuation || !TrimASCII(line).empty()) {
      top.append(line);
      top += '\n';
    }
  }
  close();
  std::string out(text);
  std::string_view top_fields = TrimASCII(top);
  if (!top_fields.empty()) out = mergeTOMLTopLevelFields(out, std::string(top_fields) + "\n");
  for (const Section& s : sections) out = replaceTOMLSection(out, s.header.name, s.text);
  return out;
}

}  // namespace vusk::config

/*
 * Decodes JSON results from a language server into records and renders them as plain text. The
 * small readers report a wrong type as failure, which the record decoders pass upward as nullopt,
 * while missing or null fields keep their defaults. parseLocations and parseHover turn such
 * failures into empty results, so callers see no error. formatLocations then sorts the locations,
 * maps each URI to a path and asks FileLines for the source text, which is withheld when the path
 * may not be read.
 */
#include "internal/lsp/protocol.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/real_path.h"
#include "internal/lsp/client.h"

namespace vusk::lsp {
namespace {

// Reads an optional integer field; false when it is present with another type.
bool ReadInt(const json::Value& obj, std::string_view key, int64_t& out) {
  auto it = obj.find(key);
  // A missing or null field succeeds and leaves `out` alone, so the caller's default survives.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // A larger unsigned value would turn negative when converted to int64_t.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  out = it->get<int64_t>();
  return true;
}

bool ReadStr(const json::Value& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Null decodes as the zero record; anything but an object fails.
bool IsRecord(const json::Value& v) { return v.is_null() || v.is_object(); }

std::optional<Position> DecodePosition(const json::Value& v) {
  if (!IsRecord(v)) return std::nullopt;
  Position p;
  if (v.is_null()) return p;
  if (!ReadInt(v, "line", p.line) || !ReadInt(v, "character", p.character)) return std::nullopt;
  return p;
}

bool ReadRange(const json::Value& obj, std::string_view key, Range& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  // A null range reaches decodeRange, which yields the zero range, so null and missing end up the
  // same for a fresh record.
  auto r = decodeRange(*it);
  if (!r) return false;
  out = *r;
  return true;
}

std::optional<Location> DecodeLocation(const json::Value& v) {
  if (!IsRecord(v)) return std::nullopt;
  Location loc;
  if (v.is_null()) return loc;
  if (!ReadStr(v, "uri", loc.uri) || !ReadRange(v, "range", loc.range)) return std::nullopt;
  return loc;
}

// A link is stored as a plain Location. targetSelectionRange is not read, so the line reported is
// where the whole target range starts.
std::optional<Location> DecodeLink(const json::Value& v) {
  if (!IsRecord(v)) return std::nullopt;
  Location loc;
  if (v.is_null()) return loc;
  if (!ReadStr(v, "targetUri", loc.uri) || !ReadRange(v, "targetRange", loc.range)) {
    return std::nullopt;
  }
  return loc;
}

// All or nothing: one element that fails to decode fails the whole list. Null gives an empty list,
// any other non-array fails.
template <typename T, typename F>
std::optional<std::vector<T>> DecodeList(const json::Value& v, F decode) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return std::nullopt;
  for (const json::Value& e : v) {
    auto item = decode(e);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

// The lines of a file as it is now; empty when it cannot be read.
bool Inside(std::string_view root, const std::string& clean) {
  // An empty root contains nothing, which also makes the failed RealPath lookup in FileLines
  // refuse the file.
  if (root.empty()) return false;
  if (root == "/") return true;
  // The character after the prefix must be a slash, otherwise "/wx/a.c" would count as inside
  // "/w".
  return clean == root ||
         (clean.size() > root.size() && clean.compare(0, root.size(), root) == 0 &&
          clean[root.size()] == '/');
}

// The lines of a file that an answer names. The server picks these paths, so only a regular
// file is read, at most kMaxSourceBytes of it, and only inside the workspace (links may not
// leave it) or the file the call asked about: a FIFO, a device or the user's private files
// elsewhere give no text.
std::vector<std::string> FileLines(const std::string& path, std::string_view root,
                                   std::string_view asked) {
  const std::string clean = fileutil::CleanPath(path);
  fileutil::ReadOptions opts{.max_bytes = kMaxSourceBytes};
  // The file asked about skips the workspace check and is read without `beneath`, so it may lie
  // outside the root. Both paths are cleaned first, so the comparison does not depend on how
  // `path` and `asked` are spelled.
  if (asked.empty() || clean != fileutil::CleanPath(asked)) {
    // Servers often answer with the real path of a workspace reached through a link.
    std::string real = std::string(root);
    if (!Inside(real, clean)) {
      real = fileutil::RealPath(std::string(root)).value_or("");
      if (!Inside(real, clean)) return {};
    }
    // Inside compares only text, so a link within the root would pass it; this limit goes to the
    // reader along with the root that matched.
    opts.beneath = real;
  }
  auto text = fileutil::ReadRegularFile(clean, opts);
  std::vector<std::string> lines;
  // A failed read gives no lines, and the location is still listed without its text.
  if (!text.ok()) return lines;
  std::string_view rest = *text;
  // A final line feed adds no empty line: "a\n" gives one line here, whereas locate counts two.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}


}  // namespace

std::optional<Range> decodeRange(const json::Value& v) {
  if (!IsRecord(v)) return std::nullopt;
  Range r;
  if (v.is_null()) return r;
  for (auto [key, field] : {std::pair{"start", &r.start}, std::pair{"end", &r.end}}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    auto p = DecodePosition(*it);
    if (!p) return std::nullopt;
    *field = *p;
  }
  return r;
}

std::optional<Diagnostic> decodeDiagnostic(const json::Value& v) {
  if (!IsRecord(v)) return std::nullopt;
  Diagnostic d;
  if (v.is_null()) return d;
  // A diagnostic without severity keeps 0, which severityName prints as "error".
  if (!ReadRange(v, "range", d.range) || !ReadInt(v, "severity", d.severity) ||
      !ReadStr(v, "message", d.message) || !ReadStr(v, "source", d.source)) {
    return std::nullopt;
  }
  return d;
}

std::optional<std::vector<Diagnostic>> decodeDiagnostics(const json::Value& v) {
  return DecodeList<Diagnostic>(v, decodeDiagnostic);
}

std::vector<Location> parseLocations(const json::Value& result) {
  if (result.is_null()) return {};
  if (result.is_array()) {
    auto locs = DecodeList<Location>(result, DecodeLocation);
    // Unknown fields are ignored, so a list of links also decodes as locations, but with empty
    // URIs. The first entry's URI therefore decides between the two shapes.
    if (locs && !locs->empty() && !locs->front().uri.empty()) return *locs;
    auto links = DecodeList<Location>(result, DecodeLink);
    if (!links) return {};
    std::vector<Location> out;
    for (Location& l : *links) {
      if (!l.uri.empty()) out.push_back(std::move(l));
    }
    return out;
  }
  auto loc = DecodeLocation(result);
  if (loc && !loc->uri.empty()) return {*loc};
  return {};
}

namespace {

// The text of hover contents before the final trim.
std::string MarkedText(const json::Value& contents) {
  if (contents.is_string()) return contents.get<std::string>();
  if (contents.is_array()) {
    std::string out;
    for (const json::Value& e : contents) {
      // Nested arrays are flattened by recursion, and empty parts are skipped so they leave no
      // blank lines.
      std::string part = MarkedText(e);
      if (part.empty()) continue;
      if (!out.empty()) out += '\n';
      out += part;
    }
    return out;
  }
  if (contents.is_object()) {
    // {kind, value} (markup) first, then {language, value} (a marked string).
    std::string kind, value;
    // A missing kind also passes ReadStr, so {"language":"c","value":"b"} already returns "b"
    // here.
    if (ReadStr(contents, "kind", kind) && ReadStr(contents, "value", value) && !value.empty()) {
      return value;
    }
    std::string language;
    value.clear();
    if (ReadStr(contents, "language", language) && ReadStr(contents, "value", value)) {
      return value;
    }
  }
  return "";
}

}  // namespace

std::string markedToText(const json::Value& contents) {
  return std::string(TrimSpace(MarkedText(contents)));
}

std::string parseHover(const json::Value& result) {
  if (!result.is_object()) return "";
  auto it = result.find("contents");
  if (it == result.end()) return "";
  return markedToText(*it);
}

std::string_view severityName(int64_t severity) {
  switch (severity) {
    case 2: return "warning";
    case 3: return "info";
    case 4: return "hint";
    default: return "error";
  }
}

std::string displayPath(std::string_view root, std::string_view path) {
  if (path == root) return ".";
  // The root "/" already ends in its separator, so the general test below, which expects a slash
  // after the root, would not match "/a/b".
  if (root == "/") return path.empty() || path.front() != '/' ? std::string(path)
                                                              : std::string(path.substr(1));
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  return std::string(path);
}

std::string formatLocations(std::vector<Location> locs, std::string_view kind,
                            std::string_view root, std::string_view asked) {
  if (locs.empty()) return "no " + std::string(kind) + " found";
  // Order follows the URI, not the displayed path. Being stable, the sort keeps the server's order
  // for entries on the same line of one file.
  std::stable_sort(locs.begin(), locs.end(), [](const Location& a, const Location& b) {
    if (a.uri != b.uri) return a.uri < b.uri;
    return a.range.start.line < b.range.start.line;
  });
  std::string out = fmt::format("{} {}(s):\n", locs.size(), kind);
  std::map<std::string, std::vector<std::string>> read;  // each file once per answer
  for (const Location& loc : locs) {
    std::string path = uriToPath(loc.uri);
    out += fmt::format("{}:{}", displayPath(root, path), loc.range.start.line + 1);
    auto at = read.find(path);
    // An empty result is cached too, so an unreadable file is not tried again for its next
    // location.
    if (at == read.end()) at = read.emplace(path, FileLines(path, root, asked)).first;
    const std::vector<std::string>& lines = at->second;
    int64_t n = loc.range.start.line;
    // The server's line may be negative or past the end of the file as it is now; such a location
    // is printed without text.
    if (n >= 0 && n < static_cast<int64_t>(lines.size())) {
      std::string_view text = TrimSpace(lines[static_cast<size_t>(n)]);
      if (!text.empty()) {
        out += "  ";
        out.append(text);
      }
    }
    out += '\n';
  }
  // Drops the last line feed; the header guarantees that `out` is not empty.
  out.pop_back();
  return out;
}

std::string formatDiagnostics(const std::vector<Diagnostic>& diags, std::string_view shown_path) {
  if (diags.empty()) return "no diagnostics for " + std::string(shown_path);
  std::string out = fmt::format("{} diagnostic(s) in {}:\n", diags.size(), shown_path);
  for (const Diagnostic& d : diags) {
    std::string source = d.source.empty() ? "" : " [" + d.source + "]";
    // Line and column are stored zero-based and printed from 1, so {0, 4} shows as "1:5".
    out += fmt::format("{}:{} {}{} {}\n", d.range.start.line + 1, d.range.start.character + 1,
                       severityName(d.severity), source, TrimSpace(d.message));
  }
  out.pop_back();
  return out;
}

}  // namespace vusk::lsp

// The protocol records read from a server and the plain-text answers made of them: locations
// (definition, references), hover text and diagnostics. Decoding follows the records' field
// types strictly (a field of the wrong type fails the record) and ignores unknown fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/lsp/position.h"

namespace vusk::lsp {

struct Range {
  Position start;
  Position end;
};

struct Location {
  std::string uri;
  Range range;
};

struct Diagnostic {
  Range range;
  int64_t severity = 0;
  std::string message;
  std::string source;
};

std::optional<Range> decodeRange(const json::Value& v);
std::optional<Diagnostic> decodeDiagnostic(const json::Value& v);
std::optional<std::vector<Diagnostic>> decodeDiagnostics(const json::Value& v);

// The locations of a definition or references result (a location, a list of them, or a list of
// location links); none for null or a shape of neither kind.
std::vector<Location> parseLocations(const json::Value& result);
// The text of a hover result, trimmed; empty when there is none.
std::string parseHover(const json::Value& result);
std::string markedToText(const json::Value& contents);

// "error", "warning", "info", "hint"; anything else is "error".
std::string_view severityName(int64_t severity);
// `path` relative to `root`, or absolute when it lies outside it.
std::string displayPath(std::string_view root, std::string_view path);
// "N <kind>(s):" and one "path:line  text" line per location, sorted by file and line. The
// text is shown for files inside `root` and for `asked` (the file the call was about) only.
std::string formatLocations(std::vector<Location> locs, std::string_view kind,
                            std::string_view root, std::string_view asked = {});
// "N diagnostic(s) in <path>:" and one "line:col severity [source] message" line each.
std::string formatDiagnostics(const std::vector<Diagnostic>& diags, std::string_view shown_path);

}  // namespace vusk::lsp

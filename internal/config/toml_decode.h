// Decoding a configuration TOML document over a Config in memory. A key the file holds replaces
// the value in memory; a key it lacks leaves the value as it was; tables merge key by key;
// tables with free keys (string maps, lsp.servers) keep their keys and take the file's keys;
// arrays (also arrays of tables) replace the whole array, each table starting from zero values.
// Keys the schema does not know are ignored; a value of the wrong type is an error naming its
// line, column and key.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace vusk::config {

// Parses TOML text; a syntax error reads "line L, column C: <what the parser says>".
Result<toml::table> parseTOMLText(std::string_view text, const std::string& path);
// Reads and parses a whole file.
Result<toml::table> readTOMLFile(const std::string& path);
// Lays a parsed document over `cfg`; part of it may be applied before an error.
Status decodeTOMLInto(const toml::table& doc, Config* cfg);

}  // namespace vusk::config

// Decoding a configuration TOML document over a Config in memory. A key the file holds replaces
// the value in memory; a key it lacks leaves the value as it was; tables merge key by key;
// tables with free keys (string maps, lsp.servers) keep their keys and take the file's keys;
// arrays (also arrays of tables) replace the whole array, each table starting from zero values.
// Keys the schema does not know are ignored; a value of the wrong type is an error naming its
// line, column and key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace vusk::config {

// Configuration files are small; a cap keeps a damaged or hostile file from exhausting memory.
// The user's own file may hold long lists the program writes into it.
inline constexpr size_t kMaxConfigFileBytes = 16 << 20;
// A project file comes with its folder, from whoever sent it: parsed, 16 MiB of tiny tables
// take about a gigabyte and seconds at every start. A project's settings fit in far less.
inline constexpr size_t kMaxProjectConfigFileBytes = 1 << 20;

// Parses TOML text; a syntax error reads "line L, column C: <what the parser says>" on one line
// (control characters the parser quotes are escaped).
Result<toml::table> parseTOMLText(std::string_view text, const std::string& path);
// Reads and parses a whole file: the user's own file may be a link, any other (a workspace's
// vusk.toml) may not.
Result<toml::table> readTOMLFile(const std::string& path);
// A configuration file's text as the loads read it (kept while the file's identity holds); none
// when there is no file.
Result<std::optional<std::string>> readConfigText(const std::string& path);
// The same, parsed once while the file reads the same text; the table is shared, never changed.
Result<std::shared_ptr<const toml::table>> readTOMLFileKept(const std::string& path);
// The same with a missing file (or an empty path) read as none.
Result<std::shared_ptr<const toml::table>> readTOMLFileKeptIfThere(const std::string& path);
// Lays a parsed document over `cfg`; part of it may be applied before an error.
Status decodeTOMLInto(const toml::table& doc, Config* cfg);

}  // namespace vusk::config

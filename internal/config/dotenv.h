// The .env line format shared by the credentials file, a workspace's project .env file and older
// credentials files: KEY=value lines, an optional "export " prefix, quotes stripped from values,
// comments, and the tombstone line "# vusk-cleared KEY" that marks a key the user removed.
//
// Readers never fail: an unreadable file (also a FIFO, a device, a file over 16 MiB) means
// "nothing found". A line longer than 65,535 bytes is skipped on its own (the rest of the file
// is still read). The readers take fileutil::ReadOptions for files a workspace supplies, which
// must not be followed through a link. Saves (credential_store.cpp) edit single lines and
// replace the file atomically with mode 0600, so a reader sees either the old or the new lines.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/fileutil/read.h"

namespace vusk::config {

inline constexpr std::string_view kCredentialTombstonePrefix = "# vusk-cleared ";
inline constexpr size_t kDotEnvMaxLineBytes = 65535;
inline constexpr size_t kDotEnvMaxFileBytes = 16 << 20;

// Non-empty, only ASCII letters, digits and "_", not starting with a digit.
bool isCredentialKey(std::string_view key);

// The value part of an assignment: white space removed, then every leading and trailing run of
// double and single quotes.
std::string parseDotEnvValue(std::string_view raw);

// Writer view of a line: "export " is removed first, so "export #K=1" is a comment. Returns the
// key and whether the line assigns a valid key.
std::pair<std::string, bool> credentialLineKey(std::string_view line);
// The key of a tombstone line and whether the line is one (prefix present and key valid).
std::pair<std::string, bool> credentialClearedLineKey(std::string_view line);
// Valid keys whose value holds no line break; later lines win.
std::map<std::string, std::string> parseCredentialLines(const std::vector<std::string>& lines);

// One line of a credentials file: its text and its line ending ("\n", "\r\n", or "" for a last
// line without one), so that a save gives back every line it does not change byte for byte.
struct CredentialFileLine {
  std::string text;
  std::string end;
};
std::vector<CredentialFileLine> splitCredentialFile(std::string_view content);
std::string joinCredentialFile(const std::vector<CredentialFileLine>& lines);
// The texts of the lines, for parseCredentialLines.
std::vector<std::string> credentialLineTexts(const std::vector<CredentialFileLine>& lines);
// The assignment line `line` giving `value` instead, with its "export ", key spelling, blanks
// and quote character kept.
std::string reassignCredentialLine(std::string_view line, std::string_view value);

// One assignment as the whole-file readers see it.
struct DotEnvAssignment {
  std::string key;
  std::string value;
};
// Calls `fn` for each assignment line in file order (comments tested before "export " is
// removed); returns false when the file cannot be opened. `fn` returns false to stop.
bool forEachDotEnvAssignment(const std::string& path,
                             const std::function<bool(const DotEnvAssignment&)>& fn,
                             const fileutil::ReadOptions& how = {});
// Calls `fn` for every line of the file (line feed removed, a carriage return before it
// dropped); over-long lines are skipped. Returns false when the file cannot be opened.
bool forEachDotEnvLine(const std::string& path, const std::function<bool(std::string_view)>& fn,
                       const fileutil::ReadOptions& how = {});

// The value of the first assignment of exactly `key`.
std::optional<std::string> envFileValue(const std::string& path, std::string_view key,
                                        const fileutil::ReadOptions& how = {});
// A non-blank value is assigned to `key`; false for a blank path.
bool envFileHasValue(const std::string& path, std::string_view key);
// Some line is the tombstone of exactly `key`; false for a blank path or unreadable file.
bool envFileHasClearedKey(const std::string& path, std::string_view key);

using DotEnvAllow = std::function<bool(const std::string& key)>;
// All assignments with a non-empty key that `allow` (when given) accepts; later lines win.
// nullopt when the file cannot be opened or nothing was accepted.
std::optional<std::map<std::string, std::string>> readDotEnvFileMap(
    const std::string& path, const DotEnvAllow& allow = {}, const fileutil::ReadOptions& how = {});

}  // namespace vusk::config

// Scrubbing of every text that leaves the machine in a crash report or a diagnostic: home
// folders lose the user name and everything after it, e-mail addresses, bearer credentials,
// secret assignments, secret-looking variable names, web tokens, provider keys and long
// hexadecimal, base64 and token runs are replaced by fixed markers. Cuts never split a UTF-8
// character, so a cut text still encodes as JSON.
//
//   std::string safe = desktop::SanitizeCrashText(stack, 8192);
#pragma once

#include <string>
#include <string_view>

namespace vusk::desktop {

// The user's own home ($HOME) and root's ("/root") and what follows become "~/[redacted-path]";
// any other home folder keeps its prefix with the user name as "_" and the rest of the path as
// "[redacted-path]": "/home/alice/案件/a.pdf" -> "/home/_/[redacted-path]".
std::string RedactHomePaths(std::string_view text);
// All scrubbing rules in order.
std::string ScrubSensitiveText(std::string_view text);
// Trimmed, home folders redacted, cut to at most `limit` bytes.
std::string SanitizeCrashField(std::string_view text, size_t limit);
// Scrubbed, trimmed, cut to at most `limit` bytes.
std::string SanitizeCrashText(std::string_view text, size_t limit);
// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 character.
std::string_view CutUTF8(std::string_view text, size_t limit);

}  // namespace vusk::desktop

// Value encoders shared by every writer of configuration TOML (the whole document, the project
// delta and the permissions writer) and the blocks that repeat once per list or map entry:
// [[providers]], [lsp] with its servers, the bot sections and [[plugins]].
//
// Invariant: everything written here reads back, through any TOML 1.0 reader, as the value it
// was made from. Strings use only the escapes TOML knows; keys that are not bare are quoted;
// non-finite numbers use TOML's nan/inf words.
//
//   out += "theme = " + tomlQuote(cfg.UITheme()) + "\n";
//   out += "env = " + renderStringMap(server.Env) + "\n";
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/provider/pricing.h"

namespace vusk::config {

// A TOML basic string: double quotes, with \" \\ \b \t \n \f \r, \uXXXX / \UXXXXXXXX for other
// control and non-printable characters; printable text (Chinese included) stays as it is. A
// byte that is not valid UTF-8 cannot stand in a TOML file and is written as U+FFFD.
std::string tomlQuote(std::string_view text);

// The value of a multi-line string assignment: three double quotes, a line feed, the text and
// three double quotes, without a final line feed. Text that reads back unchanged from that form
// is written exactly as held; other text (backslashes, three quotes in a row, control
// characters, a final quote) is escaped inside the same delimiters.
std::string tomlMultilineString(std::string_view text);

// Shortest plain decimal that reads back to the same number, never in exponent form, with ".0"
// added when it has no point: 0 -> "0.0", 0.8 -> "0.8", 0.00000025 -> "0.00000025".
// Not-a-number and infinities give "nan", "inf" and "-inf".
std::string formatFloat(double value);
// A price: the shortest decimal, in exponent form when the decimal exponent is below -4 or at
// least 6 ("1e-05", "1.5e+06"); whole numbers without a point ("2").
std::string formatPriceNumber(double value);

// true or false.
std::string renderBool(bool value);
// ["a", "b"]; an empty list gives [].
std::string renderStringArray(const StringList& items);
// { k = "v", ... } in byte order of the keys; keys as renderTOMLKeyPart writes them.
std::string renderStringMap(const StringMap& map);
// Non-empty and only ASCII letters, digits, "-" and "_".
bool isBareTOMLKey(std::string_view key);
// The key bare when isBareTOMLKey holds, else quoted.
std::string renderTOMLKeyPart(std::string_view key);
// `key = [...]\n` with at least one rule, else "# <key> = <example>\n".
std::string renderRuleList(std::string_view key, const StringList& rules,
                           std::string_view example);

// { cache_hit = .., input = .., output = .., currency = "<symbol>" }; an absent price is {}.
std::string renderPricingInline(const provider::Pricing* price);
// { "model" = {..}, ... } over the models with a non-blank name, in byte order; {} when none.
std::string renderPricingMap(const PriceMap& prices);

// The [lsp] section with one table per server in byte order of the names (or the commented
// example when there is none).
void renderLSPConfig(std::string& out, const LSPConfig& lsp);
// Inline table of the set credential names, or empty when none is set.
std::string renderBotCredential(const BotConnectionCredential& credential);
// Array of inline tables, one per mapping.
std::string renderBotSessionMappings(const std::vector<BotConnectionSessionMapping>& mappings);

// One [[providers]] block, ending with a blank line; the whole document writes it with short
// comments, the project delta without.
void renderProviderBlock(std::string& out, const ProviderEntry& provider, bool comments = true);
// The keys of one [[plugins]] block (name first, then the set ones), each on its line.
void renderPluginKeys(std::string& out, const PluginEntry& plugin);
// The bot sections of the whole document: [bot], [bot.allowlist], the three platforms and one
// [[bot.connections]] per connection, ending with a blank line.
void renderBotSections(std::string& out, const BotConfig& bot);
// The tool-server list of the whole document with its leading comment; the commented example
// when there is none. Ends without a blank line: it closes the document.
void renderPluginBlocks(std::string& out, const std::vector<PluginEntry>& plugins);

}  // namespace vusk::config

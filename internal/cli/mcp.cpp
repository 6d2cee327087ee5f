/*
 * Runs the `vusk mcp` sub-commands. mcpCommand picks a handler by the first word, and the
 * handler's return value is the exit code. Results go to io.out and failures to io.err, so a
 * script can separate them. Handlers that change the configuration do it in callbacks passed to
 * the config edit functions, where an error returned by the callback makes the edit fail.
 */
#include "internal/cli/mcp.h"

#include <cstdio>
#include <set>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/chat/box.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/mcp_add.h"
#include "internal/chat/view_helpers.h"
#include "internal/config/ccswitch.h"
#include "internal/config/edit.h"
#include "internal/config/mcpjson.h"
#include "internal/config/save.h"
#include "internal/i18n/format.h"

namespace vusk::cli {
namespace {

// One element per printed line, without its line feed, which PrintUsage adds; an empty element is
// a blank line.
constexpr const char* kUsage[] = {
    "Manage MCP servers (persisted to vusk.toml).",
    "",
    "Usage:",
    "  vusk mcp list",
    "  vusk mcp add <name> <command> [args...]        stdio server",
    "  vusk mcp add <name> --http <url> [--header K=V] remote (Streamable HTTP)",
    "  vusk mcp add <name> --sse  <url>               remote (legacy SSE)",
    "  vusk mcp import                                import MCP servers from cc-switch",
    "  vusk mcp remove <name>",
    "",
    "Flags for add:",
    "  --http <url> | --sse <url>   remote transport (omit for a stdio command)",
    "  --env K=V                    set an environment variable (repeatable, stdio)",
    "  --header K=V                 set an HTTP header (repeatable, remote)",
    "",
    "Examples:",
    "  vusk mcp add fs npx -y @modelcontextprotocol/server-filesystem .",
    // Single quotes keep the shell from expanding the reference: the configuration stores
    // ${STRIPE_KEY}, never the key itself.
    "  vusk mcp add stripe --http https://mcp.stripe.com --header 'Authorization=Bearer ${STRIPE_KEY}'",
    "",
    "Changes take effect on the next session; inside a running chat, use /mcp add to",
    "connect a server live.",
};

void Print(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void PrintUsage(const CommandOutput& io) {
  std::string text;
  for (const char* line : kUsage) text += std::string(line) + "\n";
  Print(io.out, text);
}

// Hands `code` back so that a handler can report and leave in one return statement.
int Fail(const CommandOutput& io, const std::string& text, int code) {
  Print(io.err, text + "\n");
  return code;
}

// One server's line; the names and commands come from files (a project's, an import's): shown,
// never obeyed.
std::string serverLine(const config::PluginEntry& p, std::string_view tail) {
  // An entry without a type is a stdio server.
  const std::string transport = p.Type.empty() ? "stdio" : p.Type;
  // AutoStart is optional: only an explicit false gets the marker, an unset one is shown like
  // true.
  const std::string marker = p.AutoStart && !*p.AutoStart ? " [auto_start=false]" : "";
  // Made safe before padding, so that the column is measured on the text as shown.
  const std::string name = chat::padRight(chat::viewSafeLine(p.Name), 16);
  std::string target = p.URL;
  if (transport == "stdio") {
    target = p.Command;
    // Arguments are joined with plain spaces and no quoting: the line is for reading, not for
    // pasting back into a shell.
    for (const std::string& a : p.Args) target += " " + a;
  }
  std::string line = name + " (" + chat::viewSafeLine(transport) + ")" + marker + "  " + chat::viewSafeLine(target);
  if (!tail.empty()) line += "  " + std::string(tail);
  return line + "\n";
}

int mcpList(const CommandOutput& io) {
  Result<config::Config> cfg = chat::loadChatConfig();
  if (!cfg.ok()) return Fail(io, cfg.error().Text(), 1);
  const std::vector<config::PluginEntry> held = chat::heldBackPlugins();
  // Held-back servers count here, so a configuration that has nothing else still gets a listing
  // instead of the "no MCP servers" message.
  if (cfg->Plugins.empty() && held.empty()) {
    Print(io.out, "no MCP servers configured\n");
    return 0;
  }
  std::string out;
  for (const config::PluginEntry& p : cfg->Plugins) out += serverLine(p, "");
  for (const config::PluginEntry& p : held) out += serverLine(p, chat::kHeldBackText);
  Print(io.out, out);
  return 0;
}

// Parses first, so a usage mistake returns 2 before any configuration is read; failures to load or
// save return 1.
int mcpAddCLI(const std::vector<std::string>& args, const CommandOutput& io) {
  chat::mcpAddParse parsed = chat::parseMCPAdd(args);
  if (parsed.err) return Fail(io, parsed.err->Text(), 2);
  // The loaded value is not used: the load serves as a check, so that a configuration with errors
  // is reported before the edit starts.
  if (Result<config::Config> cfg = chat::loadChatConfig(); !cfg.ok()) return Fail(io, cfg.error().Text(), 1);
  Status saved = config::EditForRoot(".", [&](config::Config* cfg) { return config::UpsertPlugin(cfg, parsed.entry); });
  if (!saved.ok()) return Fail(io, saved.error().Text(), 1);
  // Written into a project file that is not trusted: it would never start, so say so.
  for (const config::PluginEntry& p : chat::heldBackPlugins()) {
    // Asked after the save, so that the answer can include the entry just written. Only an entry
    // of the same name matters; other held-back servers don't change the message.
    if (p.Name != parsed.entry.Name) continue;
    // Still 0, since the entry was saved; the text tells the user why it won't start.
    Print(io.out, "added MCP server " + Quote(parsed.entry.Name) + " to vusk.toml — " + std::string(chat::kHeldBackText) + "\n");
    return 0;
  }
  Print(io.out, "added MCP server " + Quote(parsed.entry.Name) +
                    " — loads on the next session (or run `/mcp add` inside chat to connect it live now)\n");
  return 0;
}

int mcpRemoveCLI(const std::vector<std::string>& args, const CommandOutput& io) {
  if (args.empty()) return Fail(io, "usage: vusk mcp remove <name>", 2);
  if (Result<config::Config> cfg = chat::loadChatConfig(); !cfg.ok()) return Fail(io, cfg.error().Text(), 1);
  const std::string& name = args[0];
  // Built before the branches because both the TOML and the .mcp.json path report it.
  const Error missing = Error::New("no MCP server named " + Quote(name) + " in config");
  // The server goes from the file that defines it: the servers of the project file, the user
  // file and .mcp.json merge by name, so removing it anywhere else would leave it configured.
  Status removed = Ok();
  // A TOML file that defines the name is edited first choice; .mcp.json is tried only when no path
  // comes back. That call has three results: an error, false for a name it does not hold, and true
  // for a removal, which leaves `removed` at Ok.
  if (const std::string path = config::pluginTOMLSourcePath(name); !path.empty()) {
    removed = config::EditFile(path, [&](config::Config* cfg) -> Status {
      // Nothing to save: an error keeps the file untouched.
      return config::RemovePlugin(cfg, name) ? Ok() : Status(missing);
    });
  } else if (Result<bool> gone = config::RemoveMCPJSONPlugin(".mcp.json", name); !gone.ok()) {
    removed = gone.error();
  } else if (!*gone) {
    removed = missing;
  }
  if (!removed.ok()) return Fail(io, removed.error().Text(), 1);
  Print(io.out, "removed MCP server " + Quote(name) + "\n");
  return 0;
}

// Reads the cc-switch entries and leaves the saving and counting to importMCPEntries; a failure in
// either step returns 1 and prints no counts.
int mcpImportCLI(const CommandOutput& io) {
  Result<std::vector<config::PluginEntry>> entries = config::LoadCCSwitchMCP();
  if (!entries.ok()) return Fail(io, entries.error().Text(), 1);
  Result<mcpImportCounts> counts = importMCPEntries(*entries);
  if (!counts.ok()) return Fail(io, counts.error().Text(), 1);
  Print(io.out, i18n::Sprintf("imported %d MCP servers from cc-switch (%d added, %d updated) — servers load on the next session\n",
                              counts->read, counts->added, counts->updated));
  return 0;
}

}  // namespace

// The counts reach the caller only when the whole edit succeeded, as VUSK_TRY returns the error
// otherwise. The first load discards its value and only stops the import when the configuration
// cannot be loaded.
Result<mcpImportCounts> importMCPEntries(const std::vector<config::PluginEntry>& entries) {
  VUSK_TRY(chat::loadChatConfig());
  mcpImportCounts counts;
  VUSK_TRY(config::EditForRoot(".", [&](config::Config* cfg) -> Status {
    // Set inside the callback, so that the tallies start from zero whenever it runs.
    counts = mcpImportCounts{static_cast<int>(entries.size()), 0, 0};
    std::set<std::string> names;
    // Starts with the names already configured. Inserting an entry's name then tells new from
    // known: with "fs" configured, importing fs, web, web counts 3 read, 1 added and 2 updated, as
    // the second "web" is known by then.
    for (const config::PluginEntry& p : cfg->Plugins) names.insert(p.Name);
    for (const config::PluginEntry& e : entries) {
      (names.insert(e.Name).second ? counts.added : counts.updated)++;
      // The first entry refused ends the callback with its error, and the entries after it are not
      // tried.
      VUSK_TRY(config::UpsertPlugin(cfg, e));
    }
    return Ok();
  }));
  return counts;
}

// The usage text goes to io.out in all cases, but only an explicit help request returns 0; a
// missing or unknown sub-command returns 2.
int mcpCommand(const std::vector<std::string>& args, const CommandOutput& io) {
  if (args.empty()) {
    PrintUsage(io);
    return 2;
  }
  const std::string& sub = args[0];
  // args is known to hold at least one word here, so begin() + 1 is valid; with a sub-command
  // alone, `rest` is empty.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "help" || sub == "-h" || sub == "--help") {
    PrintUsage(io);
    return 0;
  }
  if (sub == "list" || sub == "ls") return mcpList(io);
  if (sub == "add") return mcpAddCLI(rest, io);
  if (sub == "remove" || sub == "rm") return mcpRemoveCLI(rest, io);
  if (sub == "import") return mcpImportCLI(io);
  // Only the complaint goes to the error stream; the usage that follows goes to io.out.
  Print(io.err, "unknown mcp subcommand " + Quote(sub) + "\n\n");
  PrintUsage(io);
  return 2;
}

}  // namespace vusk::cli

/*
 * Turns the server list kept by an outside tool into PluginEntry values and grades each one for
 * import. LoadCCSwitchMCP finds the home folder and hands its subfolder to
 * loadCCSwitchMCPFromRoot, which reads the database if one is there and otherwise tries three JSON
 * files in turn. Both readers convert a record with pluginEntryFromMCPServer and then pass it
 * through Validated, so one bad enabled record fails the whole load instead of being dropped.
 * LoadCCSwitchMCPCandidates does the same load and classifies the result.
 */
#include "internal/config/ccswitch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "internal/base/format.h"
#include "internal/config/mcp_command.h"
#include "internal/config/mcpjson.h"
#include "internal/config/paths.h"
#include "internal/config/strutil.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/proc/capped_run.h"
#include "internal/proc/command.h"

namespace vusk::config {
namespace {

constexpr char kPrefix[] = "cc-switch import: ";
// What we accept of the outside tool's files and query output: a server list, not a data dump.
constexpr std::size_t kMaxCCSwitchBytes = std::size_t{8} << 20;
// The column names become the keys of each JSON row, so they must match those read in
// ccSwitchRowsToPlugins. Sorting by id as well fixes the order of servers that share a name.
constexpr char kQuery[] = "SELECT id, name, server_config FROM mcp_servers WHERE enabled_codex = 1 ORDER BY name, id";

Error Prefixed(Error cause) { return Error::Wrap("cc-switch import", std::move(cause)); }

// A missing key and a value that is not a string both give "", so callers treat them alike. `obj`
// must already be known to be an object.
std::string StringMember(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Start-up and tier settings are cleared before the check, so neither is carried over from the
// outside tool.
Result<PluginEntry> Validated(PluginEntry e) {
  e.AutoStart.reset();
  e.Tier.clear();
  if (Status st = validatePlugin(e); !st.ok()) return Prefixed(std::move(st).error());
  return e;
}

}  // namespace

// Never fails: a server that cannot be converted becomes an entry with only its name. The result
// has not been through Validated.
PluginEntry pluginFromMCPServerObject(const std::string& name, const json::Value& server) {
  Result<PluginEntry> e = pluginEntryFromMCPServer(name, server);
  if (!e.ok()) {
    PluginEntry bare;
    bare.Name = name;
    return bare;
  }
  e->AutoStart.reset();
  return std::move(*e);
}

Result<std::vector<PluginEntry>> ccSwitchRowsToPlugins(const json::Value& rows) {
  std::vector<PluginEntry> out;
  if (!rows.is_array()) return Error::New(std::string(kPrefix) + "parse sqlite output: not an array of rows");
  for (const json::Value& row : rows) {
    if (!row.is_object()) return Error::New(std::string(kPrefix) + "parse sqlite output: a row is not an object");
    const std::string name = StringMember(row, "name");
    // The column holds JSON as text inside the JSON row, hence a second parse.
    Result<json::Value> server = json::Parse(StringMember(row, "server_config"));
    // The entry gets its real name further down. A parse error and a conversion error meet in one
    // Result, so both are reported under the row's name.
    Result<PluginEntry> entry = server.ok() ? pluginEntryFromMCPServer("", *server) : Result<PluginEntry>(server.error());
    if (!entry.ok()) {
      return Error::Wrap(std::string(kPrefix) + "server " + Quote(name) + " config", std::move(entry).error());
    }
    // The id wins over the name here, while the JSON files prefer the name. Id "fetch" with name
    // "Fetch" gives "fetch"; an id of two spaces trims to nothing, so the name is used.
    std::string id(TrimSpace(StringMember(row, "id")));
    entry->Name = id.empty() ? name : id;
    out.push_back(VUSK_TRY(Validated(std::move(*entry))));
  }
  return out;
}

Result<std::vector<PluginEntry>> loadCCSwitchMCPDB(const std::string& db) {
  struct stat st{};
  if (stat(db.c_str(), &st) != 0) {
    return Error::New(std::string(kPrefix) + "stat " + db + ": " + std::strerror(errno));
  }
  // sqlite3 would wait on a FIFO until its time-out, and read a device without end.
  if (!S_ISREG(st.st_mode)) return Error::New(std::string(kPrefix) + "read " + db + ": not a regular file");
  const std::string sqlite = proc::LookPath("sqlite3");
  if (sqlite.empty()) return Error::New(std::string(kPrefix) + "sqlite3 not found to read " + db);
  proc::CappedRunOptions opts;
  opts.timeout = std::chrono::seconds(15);
  opts.max_output = kMaxCCSwitchBytes;
  // sqlite3 knows no "--": a path that begins with "-" would be read as an option.
  const std::string arg = db.starts_with("-") ? "./" + db : db;
  // With -json the output is one array of objects, the shape ccSwitchRowsToPlugins expects.
  Result<proc::CappedRun> run = proc::RunCapped(sqlite, {"-readonly", "-json", arg, kQuery}, opts);
  auto readError = [&](const std::string& why) {
    return Error::New(std::string(kPrefix) + "read " + db + ": " + why);
  };
  if (!run.ok()) return readError(run.error().Text());
  // Both limits are tested before the exit status, so the message names the limit that was hit.
  if (run->timed_out) return readError("sqlite3 did not finish in time");
  if (run->out.truncated) return readError("sqlite3 output is too large");
  if (!run->status.Success()) {
    std::string why = run->status.String();
    // At most the first 300 bytes of sqlite3's own message are added, which keeps the error short.
    if (std::string_view err = TrimSpace(run->err.text); !err.empty()) why += ": " + std::string(err.substr(0, 300));
    return readError(why);
  }
  // For a query without rows sqlite3 prints nothing rather than "[]", and parsing that would fail.
  if (TrimSpace(run->out.text).empty()) return std::vector<PluginEntry>{};
  Result<json::Value> rows = json::Parse(run->out.text);
  if (!rows.ok()) return Error::Wrap(std::string(kPrefix) + "parse sqlite output", std::move(rows).error());
  return ccSwitchRowsToPlugins(*rows);
}

// A readable file without enabled servers gives an empty list, which the caller takes as a sign to
// try the next file.
Result<std::vector<PluginEntry>> loadCCSwitchLegacyConfig(const std::string& path) {
  std::string text = VUSK_TRY(fileutil::ReadRegularFile(path, fileutil::ReadOptions{.max_bytes = kMaxCCSwitchBytes}));
  Result<json::Value> doc = json::Parse(text);
  if (!doc.ok()) return Error::Wrap(std::string(kPrefix) + "parse " + path, std::move(doc).error());
  std::vector<PluginEntry> out;
  if (!doc->is_object()) return Error::New(std::string(kPrefix) + "parse " + path + ": not an object");
  auto mcp = doc->find("mcp");
  if (mcp == doc->end() || !mcp->is_object()) return out;
  auto servers = mcp->find("servers");
  if (servers == mcp->end() || !servers->is_object()) return out;
  std::vector<std::string> keys;
  for (auto it = servers->begin(); it != servers->end(); ++it) keys.push_back(it.key());
  // Sorted so that the result does not depend on how the JSON object orders its keys.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    const json::Value& rec = (*servers)[key];
    if (!rec.is_object()) continue;
    auto apps = rec.find("apps");
    if (apps == rec.end() || !apps->is_object()) continue;
    auto codex = apps->find("codex");
    // Only a real true counts; 1 or "true" is skipped. This comes before the conversion, so a
    // malformed server that is switched off cannot fail the load.
    if (codex == apps->end() || !codex->is_boolean() || !codex->get<bool>()) continue;
    std::string name = StringMember(rec, "name");
    if (name.empty()) name = StringMember(rec, "id");
    if (name.empty()) name = key;
    json::Value server = rec.contains("server") ? rec["server"] : json::Value();
    Result<PluginEntry> entry = pluginEntryFromMCPServer(name, server);
    if (!entry.ok()) return Error::Wrap(std::string(kPrefix) + "server " + Quote(name) + " config", std::move(entry).error());
    out.push_back(VUSK_TRY(Validated(std::move(*entry))));
  }
  return out;
}

// An existing database is final: even if it yields an empty list or an error, the JSON files are
// not consulted.
Result<std::vector<PluginEntry>> loadCCSwitchMCPFromRoot(const std::string& root) {
  const std::string db = JoinPath({root, "cc-switch.db"});
  struct stat st{};
  if (stat(db.c_str(), &st) == 0) return loadCCSwitchMCPDB(db);
  // These two codes mean there is no database. Another one, such as EACCES, is reported, since
  // falling back could silently return an outdated list.
  if (errno != ENOENT && errno != ENOTDIR) {
    return Error::New(std::string(kPrefix) + "stat " + db + ": " + std::strerror(errno));
  }
  // The first file with at least one enabled server wins; the files are not merged.
  for (const char* leaf : {"config.json", "config.json.migrated", "config.json.bak"}) {
    Result<std::vector<PluginEntry>> got = loadCCSwitchLegacyConfig(JoinPath({root, leaf}));
    if (!got.ok()) {
      // Only a missing file moves the search on. A broken config.json ends it, even when the next
      // file is good.
      if (const int e = fileutil::ErrnoOf(got.error()); e == ENOENT || e == ENOTDIR) continue;
      return std::move(got).error();
    }
    if (!got->empty()) return got;
  }
  return Error::New(std::string(kPrefix) + "no Codex-enabled MCP servers found in " + root);
}

Result<std::vector<PluginEntry>> LoadCCSwitchMCP() {
  const std::string home = userHomeDir();
  if (home.empty()) return Error::New(std::string(kPrefix) + "resolve home: no home directory");
  return loadCCSwitchMCPFromRoot(JoinPath({home, ".cc-switch"}));
}

// Matches parts of names and is case-sensitive, so callers must lower the name first;
// "my-context7" counts.
bool isCommonDocMCP(const std::string& lower_name) {
  for (const char* part : {"context7", "exa", "fetch"}) {
    if (lower_name.find(part) != std::string::npos) return true;
  }
  return false;
}

MCPImportCandidate classifyMCPImportCandidate(const PluginEntry& entry) {
  MCPImportCandidate c{entry, true, {}};
  const std::string name = ToLower(entry.Name);
  const std::string type = TrimLower(entry.Type);
  // Folder and case are dropped, so "/usr/local/bin/NPX" is treated as npx.
  const std::string command = ToLower(fileutil::Base(entry.Command));
  auto against = [&](const char* reason) {
    c.Reasons.push_back(reason);
    c.Recommended = false;
  };
  if (type == "sse") against("unsupported sse");
  if (name.find("chrome-devtools") != std::string::npos) against("browser/heavy");
  if (command == "npx" || command == "uvx") {
    for (const std::string& arg : entry.Args) {
      if (ToLower(arg).find("@latest") != std::string::npos) {
        against("@latest");
        // One match is enough: "pkg@Latest" and "x@latest" together list the reason once.
        break;
      }
    }
  }
  if (!entry.Headers.empty() || !entry.Env.empty()) {
    // Bypasses `against` because the reason is always noted but counts against the server only
    // outside the common documentation ones. Context7 with a key header ends as "recommended",
    // "auth/env".
    c.Reasons.push_back("auth/env");
    if (!isCommonDocMCP(name)) c.Recommended = false;
  }
  for (const char* part : {"flomo", "dida", "ynote", "youdao"}) {
    if (name.find(part) != std::string::npos) {
      against("personal");
      break;
    }
  }
  // Known only after all checks have run, yet placed first in the list.
  if (c.Recommended) c.Reasons.insert(c.Reasons.begin(), "recommended");
  return c;
}

Result<std::vector<MCPImportCandidate>> LoadCCSwitchMCPCandidates() {
  std::vector<PluginEntry> entries = VUSK_TRY(LoadCCSwitchMCP());
  std::vector<MCPImportCandidate> out;
  for (const PluginEntry& e : entries) out.push_back(classifyMCPImportCandidate(e));
  return out;
}

}  // namespace vusk::config

/*
 * Loads, edits and saves the tool servers of a .mcp.json list, and reads the older user file.
 * Loading parses the text and turns each server object into a normalised PluginEntry, sorted by
 * name. A change takes the file lock, reads the list, edits a copy of the document and works out
 * which entries the result must yield; saveList then writes only if the new text reads back as
 * exactly those. The older file is only read, and a problem with its overall structure yields no
 * servers instead of an error.
 */
#include "internal/config/mcpjson.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/config/filelock.h"
#include "internal/config/files.h"
#include "internal/config/json_text_edit.h"
#include "internal/config/mcp_command.h"
#include "internal/config/paths.h"
#include "internal/config/strutil.h"
#include "internal/config/project_writes.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"
#include "internal/mcpdiag/mcpdiag.h"

namespace vusk::config {
namespace {

// Tool-server lists are small; the cap bounds what a hostile workspace can make us read.
constexpr size_t kMaxMCPJSONBytes = 16 << 20;

Error MCPError(const std::string& path, Error cause) {
  return Error::Wrap("mcp config " + path, std::move(cause));
}
Error MCPError(const std::string& path, std::string_view text) {
  return Error::New("mcp config " + path + ": " + std::string(text));
}

// A workspace's .mcp.json is never read through a link; the legacy user file may be one.
Result<std::optional<std::string>> ReadOptional(const std::string& path, bool project = true) {
  // The flag picks the stricter project read options or the defaults; the size cap holds for both.
  // A missing file gives an empty optional, not an error.
  return readFileIfExists(path, kMaxMCPJSONBytes,
                          project ? projectFileReadOptions(path) : fileutil::ReadOptions{});
}

// Loading, saving and the read-back check all parse through here, so they agree on which value of
// a repeated key counts.
Result<json::Value> ParseLenient(std::string_view text) {
  json::ReadOptions opts;
  opts.allow_duplicate_keys = true;  // the last value wins, as in the files' own tools
  return json::Parse(text, opts);
}

// The values of an object's keys that equal `key` ignoring case, in file order.
std::vector<const json::Value*> FoldedValues(const json::Value& obj, std::string_view key) {
  // The pointers lead into obj, which must outlive them and stay unchanged meanwhile.
  std::vector<const json::Value*> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) out.push_back(&it.value());
  }
  return out;
}

Error WrongType(std::string_view field, std::string_view want, const json::Value& got) {
  return Error::New("json: cannot unmarshal " + std::string(got.type_name()) + " into field " +
                    std::string(field) + " of type " + std::string(want));
}

// The last non-null match wins: with "Command": "a" followed by "command": "b" the result is "b".
// A missing or null key leaves out as it was.
Status ReadString(const json::Value& obj, std::string_view key, std::string& out) {
  for (const json::Value* v : FoldedValues(obj, key)) {
    if (v->is_null()) continue;
    if (!v->is_string()) return WrongType(key, "string", *v);
    out = v->get<std::string>();
  }
  return Ok();
}

Status ReadStringList(const json::Value& obj, std::string_view key, StringList& out) {
  for (const json::Value* v : FoldedValues(obj, key)) {
    if (v->is_null()) continue;
    if (!v->is_array()) return WrongType(key, "[]string", *v);
    // Collected apart and moved over only when complete, so a bad item never leaves half a list in
    // out. A later match replaces the earlier list as a whole.
    StringList list;
    for (const json::Value& item : *v) {
      if (!item.is_string()) return WrongType(key, "string", item);
      list.push_back(item.get<std::string>());
    }
    out = std::move(list);
  }
  return Ok();
}

Status ReadStringMap(const json::Value& obj, std::string_view key, StringMap& out) {
  for (const json::Value* v : FoldedValues(obj, key)) {
    if (v->is_null()) continue;
    if (!v->is_object()) return WrongType(key, "map[string]string", *v);
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string()) return WrongType(key, "string", it.value());
      // Unlike lists, maps from several matching keys are merged: "env" with A and "ENV" with B
      // give both, and a repeated name takes the later value.
      out[it.key()] = it.value().get<std::string>();
    }
  }
  return Ok();
}

// One server object in its reading form, as a plugin entry named `name`.
Result<PluginEntry> EntryFromSpec(const std::string& name, const json::Value& spec) {
  PluginEntry e;
  e.Name = name;
  // A null server is accepted while reading and becomes an entry with only a name; validatePlugin
  // is not called on this path.
  if (spec.is_null()) return NormalizePluginCommandLine(std::move(e)).first;
  if (!spec.is_object()) return WrongType(name, "object", spec);
  VUSK_TRY(ReadString(spec, "type", e.Type));
  VUSK_TRY(ReadString(spec, "command", e.Command));
  VUSK_TRY(ReadStringList(spec, "args", e.Args));
  VUSK_TRY(ReadStringMap(spec, "env", e.Env));
  VUSK_TRY(ReadString(spec, "url", e.URL));
  VUSK_TRY(ReadStringMap(spec, "headers", e.Headers));
  for (const json::Value* v : FoldedValues(spec, "auto_start")) {
    if (v->is_null()) continue;
    if (!v->is_boolean()) return WrongType("auto_start", "bool", *v);
    // Stays unset when the key is absent, so a save can tell "not given" from false.
    e.AutoStart = v->get<bool>();
  }
  // Normalising comes last because it looks at the type and the arguments as well as the command.
  return NormalizePluginCommandLine(std::move(e)).first;
}

// The servers object of a decoded file (any letter case of "mcpServers"), as sorted entries.
Result<std::vector<PluginEntry>> EntriesFromServers(const json::Value& doc) {
  // The pointers lead into doc, which outlives this call; the entries returned are copies. The
  // sorted order matters to saveList, which compares lists position by position.
  std::map<std::string, const json::Value*> servers;  // sorted by name
  if (!doc.is_object()) {
    if (doc.is_null()) return std::vector<PluginEntry>{};
    return WrongType("mcpServers", "object", doc);
  }
  for (const json::Value* v : FoldedValues(doc, "mcpServers")) {
    if (v->is_null()) continue;
    if (!v->is_object()) return WrongType("mcpServers", "map[string]mcpServerSpec", *v);
    for (auto it = v->begin(); it != v->end(); ++it) servers[it.key()] = &it.value();
  }
  std::vector<PluginEntry> out;
  // One server that cannot be decoded fails the whole list.
  for (const auto& [name, spec] : servers) out.push_back(VUSK_TRY(EntryFromSpec(name, *spec)));
  return out;
}

// The list as a save finds it: the file's bytes and mode, and its decoded document.
struct ListFile {
  SaveTarget target;
  json::Value top = json::Value::object();
};

// A missing, blank or null file yields an empty document, so a first save needs no special case.
// Anything else must be an object, so that a save never overwrites content it cannot interpret.
Result<ListFile> readListForSave(const std::string& path) {
  ListFile list;
  Result<SaveTarget> target = readSaveTarget(path, kMaxMCPJSONBytes);
  if (!target.ok()) return MCPError(path, std::move(target).error());
  list.target = std::move(*target);
  if (!list.target.text || TrimSpace(*list.target.text).empty()) return list;
  Result<json::Value> doc = ParseLenient(*list.target.text);
  if (!doc.ok()) return MCPError(path, std::move(doc).error());
  if (doc->is_null()) return list;  // a list that is just null starts from nothing
  if (!doc->is_object()) return MCPError(path, WrongType("", "map[string]json.RawMessage", *doc));
  // Null passes because ServersOf replaces it with an object; an array or a string is refused
  // before anything is changed.
  if (auto it = doc->find("mcpServers"); it != doc->end() && !it->is_null() && !it->is_object()) {
    return MCPError(path, "mcpServers must be an object");
  }
  list.top = std::move(*doc);
  return list;
}

// The servers object of `top`, made an object when it is missing or null.
json::Value& ServersOf(json::Value& top) {
  // Indexing adds the member when it is missing. The reference returned lies inside top, so top
  // must outlive it.
  json::Value& servers = top["mcpServers"];
  if (!servers.is_object()) servers = json::Value::object();
  return servers;
}

// An empty value removes the member instead of storing "", which keeps unused fields out of the
// file. The list and map setters follow the same rule.
void SetString(json::Value& obj, const char* key, const std::string& v) {
  if (v.empty()) {
    obj.erase(key);
  } else {
    obj[key] = v;
  }
}
void SetStringList(json::Value& obj, const char* key, const StringList& v) {
  if (v.empty()) {
    obj.erase(key);
  } else {
    obj[key] = v;
  }
}
void SetStringMap(json::Value& obj, const char* key, const StringMap& v) {
  if (v.empty()) {
    obj.erase(key);
    return;
  }
  // Built anew and assigned whole, so names that are no longer in v disappear from the file.
  json::Value m = json::Value::object();
  for (const auto& [k, val] : v) m[k] = val;  // std::map: ascending byte order
  obj[key] = std::move(m);
}
// Only an unset value removes the member; an explicit false is written.
void SetBool(json::Value& obj, const char* key, const std::optional<bool>& v) {
  if (v) {
    obj[key] = *v;
  } else {
    obj.erase(key);
  }
}

// Changes only the members it knows, so others that a user or another tool put into the server
// object survive. Members of the other transport are erased, so a server switched from stdio to
// http keeps no stale command or args; env is valid for both.
void applyPluginEntryToMCPJSONServer(json::Value& server, const PluginEntry& entry) {
  std::string transport = TrimLower(entry.Type);
  if (transport.empty()) transport = "stdio";
  if (transport == "stdio") {
    // stdio is what a missing type means to the reader, so the member is left out.
    server.erase("type");
    SetString(server, "command", std::string(TrimSpace(entry.Command)));
    SetStringList(server, "args", entry.Args);
    SetStringMap(server, "env", entry.Env);
    server.erase("url");
    server.erase("headers");
  } else {
    // Stores the trimmed, lower-cased type itself: "streamable-http" stays that and is not
    // shortened to "http" as pluginEntryTransport would do.
    server["type"] = transport;
    SetString(server, "url", std::string(TrimSpace(entry.URL)));
    SetStringMap(server, "headers", entry.Headers);
    SetStringMap(server, "env", entry.Env);
    server.erase("command");
    server.erase("args");
  }
  SetBool(server, "auto_start", entry.AutoStart);
}

// Writes `want` over the list, changing only the members that differ from the file; the servers
// read back from the new text must be `expected`. A list that decodes differently afterwards, or
// that cannot be edited in place, is left as it was.
Status saveList(const std::string& path, const ListFile& list, const json::Value& want,
                const std::vector<PluginEntry>& expected) {
  std::string text;
  if (list.target.text && !TrimSpace(*list.target.text).empty()) {
    // Editing the existing text, instead of writing the document afresh, leaves the parts that did
    // not change as the user laid them out.
    Result<std::string> edited = editJSONText(*list.target.text, want);
    if (!edited.ok()) return MCPError(path, std::move(edited).error());
    text = std::move(*edited);
  } else {
    json::WriteOptions opts;
    opts.indent = "  ";
    opts.trailing_newline = true;
    text = VUSK_TRY_CTX(json::Write(want, opts), "mcp config " + path);
  }
  // Checks the text about to be written, not the document it came from, by running it through the
  // same steps as a load.
  Result<json::Value> back = ParseLenient(text);
  Result<std::vector<PluginEntry>> servers =
      back.ok() ? EntriesFromServers(*back) : Result<std::vector<PluginEntry>>(back.error());
  // The comparison includes order, so callers must pass expected sorted by name.
  if (!servers.ok() || *servers != expected) {
    return MCPError(path, "cannot edit in place: the servers would not read back as saved");
  }
  // Identical text is not written again, so a save without effect leaves the file untouched.
  if (list.target.text && text == *list.target.text) return Ok();
  // A list may hold tokens in env and headers: a new one is private, an existing one keeps its
  // mode.
  const mode_t mode = list.target.mode != 0 ? list.target.mode : 0600;
  if (Status st = WatchedProjectWrite(path, [&] { return fileutil::AtomicWriteFile(path, text, mode); });
      !st.ok()) {
    return MCPError(path, std::move(st).error());
  }
  return Ok();
}

// The servers of `top` as the loader reads them.
Result<std::vector<PluginEntry>> ServersBefore(const std::string& path, const json::Value& top) {
  // Upsert and remove call this on the document before their change and adjust the result;
  // clearing authentication passes the document already changed.
  Result<std::vector<PluginEntry>> servers = EntriesFromServers(top);
  if (!servers.ok()) return MCPError(path, std::move(servers).error());
  return servers;
}

// Explicit ASCII ranges keep the test independent of the locale; bytes outside ASCII never match.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// A missing file is an empty list; an unreadable or malformed one is an error that names the path.
Result<std::vector<PluginEntry>> loadMCPJSON(const std::string& path) {
  Result<std::optional<std::string>> text = ReadOptional(path);
  if (!text.ok()) return MCPError(path, std::move(text).error());
  if (!*text) return std::vector<PluginEntry>{};
  Result<json::Value> doc = ParseLenient(**text);
  if (!doc.ok()) return MCPError(path, std::move(doc).error());
  Result<std::vector<PluginEntry>> entries = EntriesFromServers(*doc);
  if (!entries.ok()) return MCPError(path, std::move(entries).error());
  return entries;
}

// Names match exactly, including letter case. The whole list is decoded first, so a malformed
// neighbour makes the lookup fail too. An unknown name is no error but gives a default result.
Result<MCPJSONLookup> LoadMCPJSONPlugin(const std::string& path, std::string_view name) {
  std::vector<PluginEntry> entries = VUSK_TRY(loadMCPJSON(path));
  for (PluginEntry& e : entries) {
    if (e.Name == name) return MCPJSONLookup{std::move(e), true};
  }
  return MCPJSONLookup{};
}

// Returns true when the server is new and false when an existing one was updated.
Result<bool> UpsertMCPJSONPlugin(const std::string& path, const PluginEntry& in) {
  // Normalised before validation, so the check sees the command in the form that will be stored.
  PluginEntry entry = NormalizePluginCommandLine(in).first;
  VUSK_TRY(validatePlugin(entry));
  // Another process (a second tab, the desktop settings) may edit the same list.
  auto lock = VUSK_TRY(FileLock::Acquire(path, kDefaultFileLockTimeout, 0755));
  // Must come after the lock and stay under it until saveList returns; with an earlier read, a
  // change by another process in between would be overwritten.
  ListFile list = VUSK_TRY(readListForSave(path));
  std::vector<PluginEntry> expected = VUSK_TRY(ServersBefore(path, list.top));
  json::Value want = list.top;
  json::Value& servers = ServersOf(want);
  json::Value server = json::Value::object();
  bool created = true;
  if (auto it = servers.find(entry.Name); it != servers.end()) {
    if (!it->is_object()) return MCPError(path, "server " + Quote(entry.Name) + " is not an object");
    // Starts from the stored object so that members unknown to PluginEntry are carried over.
    server = *it;
    created = false;
  }
  applyPluginEntryToMCPJSONServer(server, entry);
  // The expected entry is read back from the new object, not taken from entry, because the two can
  // differ: type "stdio" is saved by leaving the member out and reads back as an empty type.
  // Comparing with entry itself would then refuse a correct save.
  PluginEntry saved = VUSK_TRY_CTX(EntryFromSpec(entry.Name, server), "mcp config " + path);
  servers[entry.Name] = std::move(server);
  std::erase_if(expected, [&](const PluginEntry& e) { return e.Name == entry.Name; });
  // Inserted at its place by name, as the loader would return it: saving b into a, c gives a, b,
  // c. Any old entry of that name was dropped just before.
  expected.insert(std::lower_bound(expected.begin(), expected.end(), saved,
                                   [](const PluginEntry& a, const PluginEntry& b) {
                                     return a.Name < b.Name;
                                   }),
                  std::move(saved));
  VUSK_TRY(saveList(path, list, want, expected));
  return created;
}

Result<PluginEntry> pluginEntryFromMCPServer(const std::string& name, const json::Value& server) {
  return EntryFromSpec(name, server);
}

// Removes what mcpdiag counts as authentication from one server's headers, env and URL. The flag
// in the result tells whether the file's server was changed; an unknown name is an error.
Result<ClearedMCPJSONPlugin> clearMCPJSONAuthentication(const std::string& path, std::string_view name) {
  const std::string key(name);
  auto noPlugin = [&] { return Error::New("clear plugin authentication: no plugin " + Quote(key)); };
  // A missing file is answered at once, without taking the lock.
  if (!pathExists(path)) return noPlugin();
  auto lock = VUSK_TRY(FileLock::Acquire(path, kDefaultFileLockTimeout, 0755));
  ListFile list = VUSK_TRY(readListForSave(path));
  auto servers = list.top.find("mcpServers");
  if (servers == list.top.end() || !servers->is_object() || !servers->contains(key)) return noPlugin();
  const json::Value& before = (*servers)[key];
  PluginEntry entry = VUSK_TRY_CTX(EntryFromSpec(key, before), "mcp config " + path + ": server " + Quote(key));
  mcpdiag::ClearedAuthConfig cleared = mcpdiag::ClearAuthConfig(entry.Headers, entry.Env, entry.URL);
  // Nothing to clear means no write; the entry is returned as it was read.
  if (!cleared.Changed) return ClearedMCPJSONPlugin{std::move(entry), false};
  // A null server can be decoded into an entry, but members can be set only on an object.
  if (!before.is_object()) return MCPError(path, "server " + Quote(key) + " is not an object");
  json::Value want = list.top;
  // Refers into want and is read again after the save, so want must not be changed in between.
  json::Value& server = want["mcpServers"][key];
  // An absent map counts as empty, which makes SetStringMap erase the member.
  SetStringMap(server, "headers", cleared.Headers.value_or(StringMap{}));
  SetStringMap(server, "env", cleared.Env.value_or(StringMap{}));
  SetString(server, "url", cleared.URL);
  std::vector<PluginEntry> expected = VUSK_TRY(ServersBefore(path, want));
  VUSK_TRY(saveList(path, list, want, expected));
  PluginEntry after = VUSK_TRY_CTX(EntryFromSpec(key, server), "mcp config " + path + ": server " + Quote(key));
  return ClearedMCPJSONPlugin{std::move(after), true};
}

// Returns false, without writing, when the file, the servers object or the name is missing, so
// removing twice is harmless.
Result<bool> RemoveMCPJSONPlugin(const std::string& path, std::string_view name) {
  if (!pathExists(path)) return false;
  auto lock = VUSK_TRY(FileLock::Acquire(path, kDefaultFileLockTimeout, 0755));
  ListFile list = VUSK_TRY(readListForSave(path));
  const std::string key(name);
  json::Value want = list.top;
  auto it = want.find("mcpServers");
  if (it == want.end() || !it->is_object() || !it->contains(key)) return false;
  // Taken from the untouched document and then reduced by the name, so the read-back check also
  // proves that the other servers survived the edit.
  std::vector<PluginEntry> expected = VUSK_TRY(ServersBefore(path, list.top));
  it->erase(key);
  std::erase_if(expected, [&](const PluginEntry& e) { return e.Name == key; });
  VUSK_TRY(saveList(path, list, want, expected));
  return true;
}

// Without a home folder the path is empty, which loadLegacyMCP takes as nothing to read.
std::string legacyConfigPath() {
  const std::string home = userHomeDir();
  return home.empty() ? std::string() : JoinPath({home, ".vusk", "config.json"});
}

// Parses one line of the form "name=target" or just "target", where the target is a URL or a
// command line. "legacy=uvx legacy-tool" gives the name legacy, the command uvx and one argument,
// legacy-tool. Without a prefix the name stays empty for the caller to fill.
std::optional<PluginEntry> parseLegacyMCPSpec(std::string_view text) {
  std::string_view s = TrimSpace(text);
  PluginEntry e;
  std::string_view body = s;
  if (!s.empty() && IsNameStart(s.front())) {
    size_t i = 1;
    while (i < s.size() && IsNameChar(s[i])) ++i;
    if (i < s.size() && s[i] == '=' && s.find('\n', i) == std::string_view::npos) {
      e.Name = std::string(s.substr(0, i));
      body = TrimSpace(s.substr(i + 1));
    }
  }
  if (body.empty()) return std::nullopt;
  if (HasPrefixFold(body, "streamable+http://") || HasPrefixFold(body, "streamable+https://")) {
    e.Type = "http";
    // Drops the 11 characters of "streamable+" and keeps the URL from its http or https scheme on.
    e.URL = std::string(body.substr(11));
    return e;
  }
  if (HasPrefixFold(body, "http://") || HasPrefixFold(body, "https://")) {
    // A URL without the "streamable+" marker means the sse transport in this format.
    e.Type = "sse";
    e.URL = std::string(body);
    return e;
  }
  auto [words, ok] = splitPluginCommandLine(body);
  if (!ok || words.empty()) return std::nullopt;
  if (shouldSplitPluginCommand(body, words)) {
    e.Command = words.front();
    e.Args.assign(words.begin() + 1, words.end());
  } else {
    // The text stays whole when its first word looks like part of a path with blanks, such as
    // "/opt/My Tools/server".
    e.Command = std::string(body);
  }
  return e;
}

// Merges the file's servers object with its older one-line specs. An unreadable file or a member
// of the wrong type gives an empty list, with no error for the caller to handle.
std::vector<PluginEntry> loadLegacyMCP(const std::string& path) {
  if (path.empty()) return {};
  Result<std::optional<std::string>> text = ReadOptional(path, /*project=*/false);
  if (!text.ok() || !*text) return {};
  Result<json::Value> doc = ParseLenient(**text);
  if (!doc.ok() || !doc->is_object()) return {};

  StringList specs;
  StringList disabled_list;
  std::map<std::string, StringMap> env_by_name;
  if (!ReadStringList(*doc, "mcp", specs).ok() ||
      !ReadStringList(*doc, "mcpDisabled", disabled_list).ok()) {
    return {};
  }
  for (const json::Value* v : FoldedValues(*doc, "mcpEnv")) {
    if (v->is_null()) continue;
    if (!v->is_object()) return {};
    for (auto it = v->begin(); it != v->end(); ++it) {
      StringMap env;
      if (!it.value().is_null()) {
        // ReadStringMap looks up a member by key, so the value is wrapped in an object to reuse
        // its type checks.
        json::Value wrapper = json::Value::object();
        wrapper["env"] = it.value();
        if (!ReadStringMap(wrapper, "env", env).ok()) return {};
      }
      env_by_name[it.key()] = std::move(env);
    }
  }
  Result<std::vector<PluginEntry>> servers = EntriesFromServers(*doc);
  if (!servers.ok()) return {};

  const std::set<std::string> disabled(disabled_list.begin(), disabled_list.end());
  std::vector<PluginEntry> out;
  std::set<std::string> taken;
  for (PluginEntry& e : *servers) {
    if (disabled.contains(e.Name)) continue;
    // Servers given as objects are entered first, so they win over a one-line spec of the same
    // name.
    taken.insert(e.Name);
    out.push_back(std::move(e));
  }
  for (size_t i = 0; i < specs.size(); ++i) {
    std::optional<PluginEntry> e = parseLegacyMCPSpec(specs[i]);
    // A spec that cannot be parsed is skipped alone; the rest of the list still loads.
    if (!e || disabled.contains(e->Name)) continue;
    if (e->Name.empty()) {
      // Numbered by position in the list, counting skipped specs too: an unnamed third spec
      // becomes "mcp-3" even if the first two were dropped.
      e->Name = "mcp-" + std::to_string(i + 1);
    } else if (!e->Command.empty()) {
      // Only a spec that carries its own name and starts a program gets variables from mcpEnv; URL
      // servers and generated names do not.
      if (auto it = env_by_name.find(e->Name); it != env_by_name.end()) e->Env = it->second;
    }
    // Of several specs with one name the first is kept.
    if (taken.contains(e->Name)) continue;
    taken.insert(e->Name);
    out.push_back(NormalizePluginCommandLine(std::move(*e)).first);
  }
  return out;
}

}  // namespace vusk::config

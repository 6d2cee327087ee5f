#include "internal/config/mcpjson.h"

#include "internal/config/filelock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/config/filelock.h"
#include "internal/config/files.h"
#include "internal/config/mcp_command.h"
#include "internal/config/paths.h"
#include "internal/config/strutil.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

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
  return readFileIfExists(path, kMaxMCPJSONBytes,
                          project ? projectFileReadOptions(path) : fileutil::ReadOptions{});
}

Result<json::Value> ParseLenient(std::string_view text) {
  json::ReadOptions opts;
  opts.allow_duplicate_keys = true;  // the last value wins, as in the files' own tools
  return json::Parse(text, opts);
}

// The values of an object's keys that equal `key` ignoring case, in file order.
std::vector<const json::Value*> FoldedValues(const json::Value& obj, std::string_view key) {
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
      out[it.key()] = it.value().get<std::string>();
    }
  }
  return Ok();
}

// One server object in its reading form, as a plugin entry named `name`.
Result<PluginEntry> EntryFromSpec(const std::string& name, const json::Value& spec) {
  PluginEntry e;
  e.Name = name;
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
    e.AutoStart = v->get<bool>();
  }
  return NormalizePluginCommandLine(std::move(e)).first;
}

// The servers object of a decoded file (any letter case of "mcpServers"), as sorted entries.
Result<std::vector<PluginEntry>> EntriesFromServers(const json::Value& doc) {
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
  for (const auto& [name, spec] : servers) out.push_back(VUSK_TRY(EntryFromSpec(name, *spec)));
  return out;
}

// An object with the same members, keys in ascending byte order (inner values untouched).
json::Value SortedObject(const json::Value& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  json::Value out = json::Value::object();
  for (const std::string& k : keys) out[k] = obj.at(k);
  return out;
}

struct RawList {
  json::Value top = json::Value::object();
  json::Value servers = json::Value::object();
};

Result<RawList> readMCPJSONRaw(const std::string& path) {
  RawList raw;
  Result<std::optional<std::string>> text = ReadOptional(path);
  if (!text.ok()) return MCPError(path, std::move(text).error());
  if (!*text) return raw;
  Result<json::Value> doc = ParseLenient(**text);
  if (!doc.ok()) return MCPError(path, std::move(doc).error());
  if (doc->is_null()) return raw;  // a list that is just null starts from nothing
  if (!doc->is_object()) return MCPError(path, WrongType("", "map[string]json.RawMessage", *doc));
  raw.top = std::move(*doc);
  if (auto it = raw.top.find("mcpServers"); it != raw.top.end() && !it->is_null()) {
    if (!it->is_object()) return MCPError(path, "mcpServers must be an object");
    raw.servers = *it;
  }
  return raw;
}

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
  json::Value m = json::Value::object();
  for (const auto& [k, val] : v) m[k] = val;  // std::map: ascending byte order
  obj[key] = std::move(m);
}
void SetBool(json::Value& obj, const char* key, const std::optional<bool>& v) {
  if (v) {
    obj[key] = *v;
  } else {
    obj.erase(key);
  }
}

void applyPluginEntryToMCPJSONServer(json::Value& server, const PluginEntry& entry) {
  std::string transport = TrimLower(entry.Type);
  if (transport.empty()) transport = "stdio";
  if (transport == "stdio") {
    server.erase("type");
    SetString(server, "command", std::string(TrimSpace(entry.Command)));
    SetStringList(server, "args", entry.Args);
    SetStringMap(server, "env", entry.Env);
    server.erase("url");
    server.erase("headers");
  } else {
    server["type"] = transport;
    SetString(server, "url", std::string(TrimSpace(entry.URL)));
    SetStringMap(server, "headers", entry.Headers);
    SetStringMap(server, "env", entry.Env);
    server.erase("command");
    server.erase("args");
  }
  SetBool(server, "auto_start", entry.AutoStart);
}

Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(fileutil::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status writeMCPJSON(const std::string& path, const json::Value& top) {
  json::WriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  const std::string data = VUSK_TRY_CTX(json::Write(top, opts), "mcp config " + path);
  const std::string dir = fileutil::Dir(path);
  if (Status st = makeDirs(dir, 0755); !st.ok()) {
    return Error::Wrap("mcp config " + path + ": create dir", std::move(st).error());
  }
  std::string tmp = JoinPath({dir, ".mcp.XXXXXX.json.tmp"});
  int fd = ::mkstemps(tmp.data(), 9);
  if (fd < 0) {
    return Error::Wrap("mcp config " + path + ": create temp",
                       fileutil::OsError("open", tmp, errno));
  }
  if (Status st = WriteAllFd(fd, data); !st.ok()) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::Wrap("mcp config " + path + ": write", std::move(st).error());
  }
  (void)::fsync(fd);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::Wrap("mcp config " + path + ": close temp", fileutil::OsError("close", tmp, e));
  }
  if (Status st = fileutil::ReplaceFile(tmp, path); !st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  return Ok();
}

Status writeMCPJSONServers(const std::string& path, RawList& raw) {
  raw.top["mcpServers"] = SortedObject(raw.servers);
  return writeMCPJSON(path, SortedObject(raw.top));
}

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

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

Result<MCPJSONLookup> LoadMCPJSONPlugin(const std::string& path, std::string_view name) {
  std::vector<PluginEntry> entries = VUSK_TRY(loadMCPJSON(path));
  for (PluginEntry& e : entries) {
    if (e.Name == name) return MCPJSONLookup{std::move(e), true};
  }
  return MCPJSONLookup{};
}

Result<bool> UpsertMCPJSONPlugin(const std::string& path, const PluginEntry& in) {
  PluginEntry entry = NormalizePluginCommandLine(in).first;
  VUSK_TRY(validatePlugin(entry));
  // Another process (a second tab, the desktop settings) may edit the same list.
  auto lock = VUSK_TRY(FileLock::Acquire(path, kDefaultFileLockTimeout, 0755));
  RawList raw = VUSK_TRY(readMCPJSONRaw(path));
  json::Value server = json::Value::object();
  bool created = true;
  if (auto it = raw.servers.find(entry.Name); it != raw.servers.end()) {
    if (!it->is_object()) return MCPError(path, "server " + Quote(entry.Name) + " is not an object");
    server = *it;
    created = false;
  }
  applyPluginEntryToMCPJSONServer(server, entry);
  raw.servers[entry.Name] = SortedObject(server);
  VUSK_TRY(writeMCPJSONServers(path, raw));
  return created;
}

Result<bool> RemoveMCPJSONPlugin(const std::string& path, std::string_view name) {
  if (!pathExists(path)) return false;
  auto lock = VUSK_TRY(FileLock::Acquire(path, kDefaultFileLockTimeout, 0755));
  RawList raw = VUSK_TRY(readMCPJSONRaw(path));
  const std::string key(name);
  if (!raw.servers.contains(key)) return false;
  raw.servers.erase(key);
  VUSK_TRY(writeMCPJSONServers(path, raw));
  return true;
}

std::string legacyConfigPath() {
  const std::string home = userHomeDir();
  return home.empty() ? std::string() : JoinPath({home, ".vusk", "config.json"});
}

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
    e.URL = std::string(body.substr(11));
    return e;
  }
  if (HasPrefixFold(body, "http://") || HasPrefixFold(body, "https://")) {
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
    e.Command = std::string(body);
  }
  return e;
}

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
    taken.insert(e.Name);
    out.push_back(std::move(e));
  }
  for (size_t i = 0; i < specs.size(); ++i) {
    std::optional<PluginEntry> e = parseLegacyMCPSpec(specs[i]);
    if (!e || disabled.contains(e->Name)) continue;
    if (e->Name.empty()) {
      e->Name = "mcp-" + std::to_string(i + 1);
    } else if (!e->Command.empty()) {
      if (auto it = env_by_name.find(e->Name); it != env_by_name.end()) e->Env = it->second;
    }
    if (taken.contains(e->Name)) continue;
    taken.insert(e->Name);
    out.push_back(NormalizePluginCommandLine(std::move(*e)).first);
  }
  return out;
}

}  // namespace vusk::config

// The old JSON configuration ~/.vusk/config.json and what the migration takes from it.
#include <set>
#include <utility>

#include "internal/base/json.h"
#include "internal/config/mcp_command.h"
#include "internal/config/mcpjson.h"
#include "internal/config/migrate.h"
#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

using json::Value;

// `key` arrives lower-cased from Fields, so a number under "apiKey" is reported for field apikey.
Error TypeError(std::string_view key, std::string_view want, const Value& got) {
  return Error::New("json: cannot unmarshal " + std::string(got.type_name()) + " into field " +
                    std::string(key) + " of type " + std::string(want));
}

// A JSON null leaves a field as it was, as for any lenient reader.
Status Text(const Value& v, std::string_view key, std::string* out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return TypeError(key, "string", v);
  *out = v.get<std::string>();
  return Ok();
}

Status Flag(const Value& v, std::string_view key, bool* out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return TypeError(key, "bool", v);
  *out = v.get<bool>();
  return Ok();
}

Status Texts(const Value& v, std::string_view key, StringList* out) {
  if (v.is_null()) return Ok();
  if (!v.is_array()) return TypeError(key, "[]string", v);
  // A list replaces what an earlier spelling of the same key gave, whereas TextMap below adds to
  // its map entry by entry.
  out->clear();
  for (const Value& item : v) {
    // A null item leaves this empty and is still pushed, so ["a", null] becomes two texts, "a" and
    // "".
    std::string s;
    VUSK_TRY(Text(item, key, &s));
    out->push_back(std::move(s));
  }
  return Ok();
}

Status TextMap(const Value& v, std::string_view key, StringMap* out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return TypeError(key, "map[string]string", v);
  for (const auto& [k, item] : v.items()) {
    std::string s;
    VUSK_TRY(Text(item, key, &s));
    (*out)[k] = std::move(s);
  }
  return Ok();
}

// Calls `field` for each key of the object with the key lower-cased, later keys winning as in
// a lenient reader that matches names without regard to case.
Status Fields(const Value& v, std::string_view what,
              const std::function<Status(const std::string&, const Value&)>& field) {
  // For a null object `field` is not called at all, and the target keeps its defaults.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return TypeError(what, "object", v);
  // The first field that fails ends the walk, and its error becomes the result.
  for (const auto& [k, item] : v.items()) VUSK_TRY(field(ToLower(k), item));
  return Ok();
}

Status DecodeServer(const Value& v, legacyMCPServer* s) {
  return Fields(v, "mcpServers", [s](const std::string& k, const Value& item) -> Status {
    if (k == "command") return Text(item, k, &s->command);
    if (k == "args") return Texts(item, k, &s->args);
    if (k == "env") return TextMap(item, k, &s->env);
    if (k == "transport") return Text(item, k, &s->transport);
    if (k == "type") return Text(item, k, &s->type);
    if (k == "url") return Text(item, k, &s->url);
    if (k == "headers") return TextMap(item, k, &s->headers);
    if (k == "disabled") return Flag(item, k, &s->disabled);
    return Ok();
  });
}

Status DecodeQQ(const Value& v, legacyQQConfig* qq) {
  return Fields(v, "qq", [qq](const std::string& k, const Value& item) -> Status {
    // Names must be compared in lower case, since Fields has already lowered them: "appId" arrives
    // as "appid". A mixed-case literal here would never match.
    if (k == "appid") return Text(item, k, &qq->appId);
    if (k == "appsecret") return Text(item, k, &qq->appSecret);
    if (k == "sandbox") return Flag(item, k, &qq->sandbox);
    if (k == "enabled") return Flag(item, k, &qq->enabled);
    if (k == "owneropenid") return Text(item, k, &qq->ownerOpenId);
    if (k == "allowlist") return Texts(item, k, &qq->allowlist);
    return Ok();
  });
}

}  // namespace

Result<legacyConfig> parseLegacyConfig(std::string_view bytes) {
  // substr shortens the range when fewer than three bytes exist, so short or empty input is fine
  // here.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  json::ReadOptions options;
  options.allow_duplicate_keys = true;
  Value doc = VUSK_TRY(json::Parse(bytes, options));
  legacyConfig c;
  VUSK_TRY(Fields(doc, "config", [&c](const std::string& k, const Value& item) -> Status {
    if (k == "apikey") return Text(item, k, &c.apiKey);
    if (k == "baseurl") return Text(item, k, &c.baseUrl);
    if (k == "model") return Text(item, k, &c.model);
    if (k == "lang") return Text(item, k, &c.lang);
    if (k == "mcp") return Texts(item, k, &c.mcp);
    if (k == "mcpdisabled") return Texts(item, k, &c.mcpDisabled);
    if (k == "qq") return DecodeQQ(item, &c.qq);
    if (k == "mcpservers") {
      if (item.is_null()) return Ok();
      if (!item.is_object()) return TypeError(k, "map", item);
      // Indexing creates the entry before it is decoded, so a server given as null still yields
      // one with default fields. Server names keep their letter case; only field names are
      // lowered.
      for (const auto& [name, server] : item.items()) VUSK_TRY(DecodeServer(server, &c.mcpServers[name]));
      return Ok();
    }
    if (k == "mcpenv") {
      if (item.is_null()) return Ok();
      if (!item.is_object()) return TypeError(k, "map", item);
      // A null environment leaves an empty map under the name, which legacyPlugins treats like no
      // entry.
      for (const auto& [name, env] : item.items()) VUSK_TRY(TextMap(env, k, &c.mcpEnv[name]));
      return Ok();
    }
    return Ok();
  }));
  return c;
}

std::string normalizeTransport(std::string_view word) {
  const std::string w = TrimLower(word);
  if (w == "sse") return "sse";
  if (w == "http" || w == "streamable-http") return "http";
  // Any other word, such as "stdio" or a blank one, falls through to the standard-I/O case.
  return {};
}

// Collects entries from the `mcp` texts and then from `mcpServers`, adds the extra environment and
// the disabled state, and finally normalizes each command line and removes duplicate names. Since
// the servers come second, they win over a text of the same name.
std::vector<PluginEntry> legacyPlugins(const legacyConfig& legacy) {
  const std::set<std::string> disabled(legacy.mcpDisabled.begin(), legacy.mcpDisabled.end());
  auto env_of = [&legacy](const std::string& name) -> const StringMap* {
    auto it = legacy.mcpEnv.find(name);
    return it == legacy.mcpEnv.end() || it->second.empty() ? nullptr : &it->second;
  };
  std::vector<PluginEntry> collected;
  for (size_t i = 0; i < legacy.mcp.size(); ++i) {
    std::optional<PluginEntry> entry = parseLegacyMCPSpec(legacy.mcp[i]);
    if (!entry) continue;  // still counts for the names of later texts
    // The number is the position in the list, starting at 1: if the second of three texts does not
    // parse, an unnamed third one is still "mcp-3". This must precede the lookups below, which go
    // by name.
    if (entry->Name.empty()) entry->Name = "mcp-" + std::to_string(i + 1);
    // Only an entry that runs a command takes the extra environment, and here it replaces the
    // entry's own.
    if (!entry->Command.empty()) {
      if (const StringMap* env = env_of(entry->Name)) entry->Env = *env;
    }
    if (disabled.count(entry->Name) != 0) entry->AutoStart = false;
    collected.push_back(std::move(*entry));
  }
  for (const auto& [name, server] : legacy.mcpServers) {  // ascending byte order
    PluginEntry entry;
    entry.Name = name;
    // `type` decides unless it is blank, and only then does `transport` count; an unknown `type`
    // does not fall back to it.
    entry.Type = normalizeTransport(TrimSpace(server.type).empty() ? server.transport : server.type);
    entry.Command = server.command;
    entry.Args = server.args;
    entry.URL = server.url;
    entry.Headers = server.headers;
    entry.Env = server.env;
    if (const StringMap* extra = env_of(name)) {
      // The extra variables are laid over the server's own: A=1 in `env` and A=2 in `mcpEnv` gives
      // A=2, while other variables stay.
      for (const auto& [k, v] : *extra) entry.Env[k] = v;
    }
    if (server.disabled || disabled.count(name) != 0) entry.AutoStart = false;
    collected.push_back(std::move(entry));
  }
  std::vector<PluginEntry> out;
  for (PluginEntry& raw : collected) {
    PluginEntry entry = NormalizePluginCommandLine(std::move(raw)).first;
    bool replaced = false;
    for (PluginEntry& have : out) {
      if (have.Name == entry.Name) {
        // The later entry takes the place of the earlier one, so the order follows the first
        // appearance: a, b, a' becomes a', b.
        have = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(std::move(entry));
  }
  return out;
}

void migrateLegacyBaseURL(Config* cfg, std::string_view base_url) {
  const std::string base(TrimSpace(base_url));
  if (base.empty()) return;
  for (ProviderEntry& p : cfg->Providers) {
    // Only providers that read this key are redirected; the others keep their own address.
    if (p.APIKeyEnv == "DEEPSEEK_API_KEY") p.BaseURL = base;
  }
}

bool legacyQQConfigured(const legacyQQConfig& qq) {
  // One switch or one non-blank field is enough. Allowlist entries are not trimmed here, so a list
  // holding only a blank text counts as well.
  return qq.enabled || qq.sandbox || !TrimSpace(qq.appId).empty() ||
         !TrimSpace(qq.appSecret).empty() || !TrimSpace(qq.ownerOpenId).empty() ||
         !qq.allowlist.empty();
}

StringList mergeUniqueTrimmed(const StringList& base, const StringList& values) {
  StringList out;
  // Values from `base` come first, and of equal texts the first stays: {"a"} with {" a ", "", "b"}
  // gives a, b.
  for (const StringList* list : {&base, &values}) {
    for (const std::string& raw : *list) {
      std::string v(TrimSpace(raw));
      if (!v.empty() && !ListContains(out, v)) out.push_back(std::move(v));
    }
  }
  return out;
}

void migrateLegacyQQConfig(Config* cfg, const legacyQQConfig& qq) {
  // Without any old QQ settings the defaults stay untouched, including the allowlist switch set
  // below.
  if (!legacyQQConfigured(qq)) return;
  // The bot as a whole may already be on for another reason, so it is only ever switched on here;
  // the QQ channel takes the old value as it is.
  cfg->Bot.Enabled = cfg->Bot.Enabled || qq.enabled;
  cfg->Bot.QQ.Enabled = qq.enabled;
  cfg->Bot.QQ.AppID = std::string(TrimSpace(qq.appId));
  // Only the variable's name goes into the configuration. It must match the name under which
  // MigrateLegacyIfNeededForRoot stores the secret.
  cfg->Bot.QQ.AppSecretEnv = "QQ_BOT_APP_SECRET";
  cfg->Bot.QQ.Sandbox = qq.sandbox;
  cfg->Bot.Allowlist.Enabled = true;
  // The owner is added before the old allowlist, so the order is existing users, owner, then the
  // rest; a blank owner is dropped by the merge.
  cfg->Bot.Allowlist.QQUsers =
      mergeUniqueTrimmed(mergeUniqueTrimmed(cfg->Bot.Allowlist.QQUsers, {qq.ownerOpenId}), qq.allowlist);
}

}  // namespace vusk::config

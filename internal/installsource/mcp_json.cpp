/*
 * Turns the bytes of a .mcp.json into plugin entries in two stages. The JSON is first decoded into
 * raw servers with strict member types, then each server is normalized (transport, tier, trimmed
 * text, pasted command line) and validated in its final form. The first server that fails rejects
 * the whole document, so a caller gets every entry or none. Doubts that do not stop the reading,
 * such as an unknown tier, go to the caller's warnings list, which must not be null.
 */
#include "internal/installsource/mcp_json.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/config/mcp_command.h"
#include "internal/installsource/errors.h"
#include "internal/installsource/names.h"
#include "internal/installsource/skill_files.h"
#include "internal/skill/skill.h"

namespace vusk::installsource {
namespace {

// 2 MiB (2 * 1024 * 1024), applied both when the file is read and when the bytes are parsed, so
// text handed straight to parseMCPJSON is bounded too.
constexpr size_t kMaxMCPJSONBytes = 2097152;

// The streamable-http spelling is accepted only in the document. parseMCPJSON normalizes it before
// validateMCPEntry runs, which therefore refuses it in a finished entry.
bool IsKnownType(std::string_view type, bool allow_streamable) {
  return type == "stdio" || type == "http" || type == "sse" ||
         (allow_streamable && type == "streamable-http");
}

// An absent or null member reads as an empty string, so later checks cannot tell it from one
// written as "". A value of another type is an error, not converted.
Result<std::string> StringMember(const json::Value& server, const char* key) {
  auto it = server.find(key);
  if (it == server.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error::New(fmt::format("{}: want a string", key));
  return it->get<std::string>();
}

// One value that is not a string rejects the whole table: a number in env is an error rather than
// being turned into text.
Result<StringMap> TableMember(const json::Value& server, const char* key) {
  StringMap out;
  auto it = server.find(key);
  if (it == server.end() || it->is_null()) return out;
  if (!it->is_object()) return Error::New(fmt::format("{}: want an object of strings", key));
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return Error::New(fmt::format("{}: want an object of strings", key));
    out[k] = v.get<std::string>();
  }
  return out;
}

// A server as written, before trimming or normalizing. The optional auto_start keeps "not given"
// apart from false, and is handed on that way.
struct RawServer {
  std::string name, type, command, url, tier;
  std::vector<std::string> args;
  StringMap env, headers;
  std::optional<bool> auto_start;
};

Result<RawServer> DecodeServer(const std::string& name, const json::Value& v) {
  if (!v.is_object()) return Error::New(fmt::format("server {}: want an object", Quote(name)));
  RawServer s;
  s.name = name;
  s.type = VUSK_TRY(StringMember(v, "type"));
  s.command = VUSK_TRY(StringMember(v, "command"));
  s.url = VUSK_TRY(StringMember(v, "url"));
  s.tier = VUSK_TRY(StringMember(v, "tier"));
  s.env = VUSK_TRY(TableMember(v, "env"));
  s.headers = VUSK_TRY(TableMember(v, "headers"));
  // Arguments must be a list even when there is just one; a plain string is refused instead of
  // being split into words.
  if (auto it = v.find("args"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("args: want a list of strings");
    for (const auto& a : *it) {
      if (!a.is_string()) return Error::New("args: want a list of strings");
      s.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = v.find("auto_start"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::New("auto_start: want a boolean");
    s.auto_start = it->get<bool>();
  }
  return s;
}

Result<std::vector<RawServer>> DecodeDocument(std::string_view bytes) {
  json::Value doc = VUSK_TRY(json::Parse(bytes, {.max_bytes = kMaxMCPJSONBytes}));
  std::vector<RawServer> out;
  if (!doc.is_object()) return Error::New("want a JSON object");
  auto servers = doc.find("mcpServers");
  // A missing or null mcpServers is no error here: the empty list makes parseMCPJSON report a
  // missing manifest rather than an invalid one.
  if (servers == doc.end() || servers->is_null()) return out;
  if (!servers->is_object()) return Error::New("mcpServers: want an object");
  for (const auto& [name, v] : servers->items()) out.push_back(VUSK_TRY(DecodeServer(name, v)));
  // Entries, and the warnings gathered from them, come out in name order whatever the document's
  // order: b, a becomes a, b.
  std::sort(out.begin(), out.end(),
            [](const RawServer& a, const RawServer& b) { return a.name < b.name; });
  return out;
}

}  // namespace

Result<std::vector<config::PluginEntry>> parseMCPJSON(std::string_view bytes,
                                                      std::vector<std::string>* warnings) {
  auto servers = DecodeDocument(bytes);
  if (!servers.ok()) {
    return KindError(Kind::kInvalidManifest,
                     "could not parse .mcp.json: " + servers.error().Text());
  }
  if (servers->empty()) return KindError(Kind::kManifestMissing, ".mcp.json has no mcpServers");
  std::vector<config::PluginEntry> out;
  for (const RawServer& s : *servers) {
    const std::string type = ToLowerASCII(TrimSpace(s.type));
    if (!type.empty() && !IsKnownType(type, true)) {
      return KindError(Kind::kInvalidManifest, fmt::format("MCP server {} has unknown transport {}",
                                                           Quote(s.name), Quote(s.type)));
    }
    std::string transport = normalizeTransport(type);
    // Without a type the URL decides: a server with a url is taken as http, one without as stdio.
    // An sse server has to say so.
    if (type.empty()) transport = TrimSpace(s.url).empty() ? "stdio" : "http";
    auto [tier, known] = normalizeTier(s.tier);
    if (!known && !TrimSpace(s.tier).empty()) {
      warnings->push_back(
          fmt::format("{}: tier {} is unknown; treating as background", s.name, Quote(s.tier)));
    }
    config::PluginEntry e;
    e.Name = s.name;
    // A stdio server is stored with an empty type, which validateMCPEntry also accepts.
    e.Type = transport == "stdio" ? "" : transport;
    e.Command = std::string(TrimSpace(s.command));
    e.Args = s.args;
    e.Env = cleanMap(s.env).value_or(StringMap{});
    e.Headers = cleanMap(s.headers).value_or(StringMap{});
    e.URL = std::string(TrimSpace(s.url));
    e.AutoStart = s.auto_start;
    e.Tier = tier;
    auto [normalized, split] = config::NormalizePluginCommandLine(std::move(e));
    if (split) {
      warnings->push_back(
          fmt::format("{}: split a pasted MCP command line into command and args", s.name));
    }
    // Checked after the split, so the command being validated is the one the entry will keep.
    VUSK_TRY(validateMCPEntry(normalized));
    out.push_back(std::move(normalized));
  }
  return out;
}

Result<std::vector<config::PluginEntry>> readMCPJSON(const std::string& path,
                                                     std::vector<std::string>* warnings) {
  std::string bytes = VUSK_TRY(ReadRegularFile(path, kMaxMCPJSONBytes));
  return parseMCPJSON(bytes, warnings);
}

// Checks the name first, then the transport, then the one field that transport needs, and reports
// the first failure. It does not change the entry.
Status validateMCPEntry(const config::PluginEntry& e) {
  const std::string name(TrimSpace(e.Name));
  if (name.empty()) return KindError(Kind::kInvalidManifest, "MCP server name is required");
  if (!skill::IsValidName(name)) {
    return KindError(Kind::kInvalidManifest,
                     fmt::format("MCP server name {} is invalid; use letters, digits, '.', '_', or "
                                 "'-', starting with a letter or digit, up to 64 characters",
                                 Quote(e.Name)));
  }
  const std::string type = ToLowerASCII(TrimSpace(e.Type));
  if (!type.empty() && !IsKnownType(type, false)) {
    return KindError(Kind::kInvalidManifest, fmt::format("MCP server {} has unknown transport {}",
                                                         Quote(e.Name), Quote(e.Type)));
  }
  const std::string transport = normalizeTransport(type);
  if ((transport == "http" || transport == "sse") && TrimSpace(e.URL).empty()) {
    return KindError(Kind::kInvalidManifest,
                     fmt::format("MCP server {} is remote but has no url", Quote(e.Name)));
  }
  // Covers whatever is not remote, an empty type included: a server written as {} fails here for
  // want of a command.
  if (transport != "http" && transport != "sse" && TrimSpace(e.Command).empty()) {
    return KindError(Kind::kInvalidManifest,
                     fmt::format("MCP server {} is stdio but has no command", Quote(e.Name)));
  }
  return Ok();
}

}  // namespace vusk::installsource

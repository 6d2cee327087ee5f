/*
 * Stores a server's tools and capabilities as one JSON file and reads them back only when version
 * and fingerprint match. The caller computes the fingerprint from the launch fields, stores it in
 * the cache it saves, and passes it again when loading. A load that fails for whatever reason
 * gives no cache, while a failed save is logged and returned. Without a cache folder the path is
 * empty, which both directions take as nothing to do.
 */
#include "internal/plugin/cache.h"

#include <chrono>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/read.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::plugin {
namespace {

// The two marker bytes keep neighbouring fields apart: the arguments `ab`, `c` and `a`, `bc` would
// otherwise give the same run of letters. Changing them changes the fingerprints, and the caches
// already stored no longer match.
void WriteField(std::string& h, std::string_view key, std::string_view value) {
  h.append(key);
  h.push_back('\0');
  h.append(value);
  h.push_back('\x01');
}

// An empty map still writes its bare key, so `env` without entries differs from an entry with an
// empty name, which writes `env.`. The map iterates in key order, so the order of insertion has no
// effect.
void WriteKV(std::string& h, std::string_view key, const std::map<std::string, std::string>& kv) {
  if (kv.empty()) {
    WriteField(h, key, "");
    return;
  }
  for (const auto& [k, v] : kv) WriteField(h, std::string(key) + "." + k, v);
}

std::string CacheFile(std::string_view server, std::string_view suffix) {
  const std::string dir = config::userCacheDir();
  if (dir.empty()) return {};
  return config::JoinPath({dir, "mcp", Slug(server) + std::string(suffix)});
}

// Unknown keys are refused, while missing ones take defaults.
Result<CachedSchema> Decode(const std::string& text) {
  json::Value doc = VUSK_TRY(json::ParseStrict(text, kMaxCacheBytes));
  VUSK_TRY(json::CheckKnownKeys(doc, {"version", "spec_hash", "capabilities", "tools", "last_validated"},
                                "plugin cache"));
  CachedSchema c;
  // A value of the wrong type, such as a number for a tool's name, throws inside the JSON library;
  // the catch below turns that into an ordinary error.
  try {
    // A file without a version reads as 0, which the loader refuses because it wants
    // `kCacheVersion`.
    c.Version = doc.value("version", 0);
    c.SpecHash = doc.value("spec_hash", "");
    if (auto caps = doc.find("capabilities"); caps != doc.end() && !caps->is_null()) {
      for (const auto& [k, v] : caps->items()) c.Capabilities[k] = v.get<bool>();
    }
    if (auto tools = doc.find("tools"); tools != doc.end() && !tools->is_null()) {
      for (const auto& t : *tools) {
        VUSK_TRY(json::CheckKnownKeys(t, {"name", "description", "schema", "read_only"},
                                      "plugin cache tool"));
        CachedTool ct{.Name = t.value("name", ""),
                      .Description = t.value("description", ""),
                      .ReadOnly = t.value("read_only", false)};
        // A null schema reads as the empty string, the counterpart of what saving writes for a
        // tool without one.
        if (auto s = t.find("schema"); s != t.end() && !s->is_null()) {
          ct.Schema = VUSK_TRY(json::Write(*s));
        }
        c.Tools.push_back(std::move(ct));
      }
    }
    if (auto lv = doc.find("last_validated"); lv != doc.end() && lv->is_string()) {
      // A cache is only a hint: an unreadable time reads as unknown, not as a broken cache.
      c.LastValidated = ParseTimestamp(lv->get<std::string>()).value_or(Timestamp{});
    }
  } catch (const json::Value::exception& e) {
    return Error::New(std::string("plugin cache: ") + e.what());
  }
  return c;
}

// Hands the error back unchanged, so a caller can log and return in one statement.
Status Fail(std::string_view server, const char* step, const Error& err) {
  log::Debug("plugin", std::string("plugin cache: ") + step,
             {{"name", std::string(server)}, {"err", err.Text()}});
  return err;
}

}  // namespace

std::string SpecFingerprint(const Spec& spec) {
  std::string h;
  WriteField(h, "type", spec.Type);
  WriteField(h, "command", spec.Command);
  WriteField(h, "url", spec.URL);
  WriteField(h, "dir", spec.Dir);
  for (const auto& a : spec.Args) WriteField(h, "arg", a);
  WriteKV(h, "env", spec.Env);
  WriteKV(h, "headers", spec.Headers);
  return sessionaudit::Sha256Hex(h);
}

// `My Server!` becomes `my-server-` in the loop and `my-server` after trimming. The loop goes byte
// by byte, so a name in Chinese characters is a single run, shrinks to one `-` and ends as `_`.
// Hyphens typed in the name are kept one by one; only replaced characters collapse.
std::string Slug(std::string_view server) {
  std::string out;
  bool run = false;
  for (char ch : server) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('-');
      run = true;
    }
  }
  const size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "_";
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

std::string CachePath(std::string_view server) { return CacheFile(server, ".json"); }
std::string StatsPath(std::string_view server) { return CacheFile(server, ".stats.json"); }

std::optional<CachedSchema> LoadCachedSchema(std::string_view server, std::string_view fingerprint) {
  const std::string path = CachePath(server);
  if (path.empty()) return std::nullopt;
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = kMaxCacheBytes});
  if (!text.ok()) return std::nullopt;
  auto cache = Decode(*text);
  // The result is tested first, since its value may be read only when decoding succeeded.
  if (!cache.ok() || cache->Version != kCacheVersion || cache->SpecHash != fingerprint) {
    return std::nullopt;
  }
  return std::move(*cache);
}

// Takes the cache by value, so filling in the time below does not touch the caller's object.
Status SaveCachedSchema(std::string_view server, CachedSchema cache) {
  const std::string path = CachePath(server);
  if (path.empty()) return Ok();
  if (cache.LastValidated.IsZero()) cache.LastValidated = Timestamp::FromSystem(std::chrono::system_clock::now());
  json::Value doc = json::Value::object();
  // The current version is written whatever `cache.Version` holds, because the file has the layout
  // of this code.
  doc["version"] = kCacheVersion;
  doc["spec_hash"] = cache.SpecHash;
  doc["capabilities"] = json::Value::object();
  for (const auto& [k, v] : cache.Capabilities) doc["capabilities"][k] = v;
  doc["tools"] = json::Value::array();
  for (const auto& t : cache.Tools) {
    json::Value tool = json::Value::object();
    tool["name"] = t.Name;
    tool["description"] = t.Description;
    // A schema is stored as nested JSON and not as a quoted string; null stands for none.
    tool["schema"] = t.Schema.empty() ? json::Value() : json::Raw(t.Schema);
    tool["read_only"] = t.ReadOnly;
    doc["tools"].push_back(std::move(tool));
  }
  doc["last_validated"] = FormatTimestamp(cache.LastValidated);
  auto text = json::Write(doc, {.indent = "  "});
  if (!text.ok()) return Fail(server, "marshal", text.error());
  // Which servers the user runs is nobody else's business.
  if (Status st = fileutil::AtomicWriteFile(path, *text, 0600); !st.ok()) {
    return Fail(server, "write", st.error());
  }
  return Ok();
}

}  // namespace vusk::plugin

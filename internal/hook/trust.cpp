#include "internal/hook/trust.h"

#include <cerrno>
#include <map>
#include <optional>

#include "internal/base/json.h"
#include "internal/config/filelock.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::hook {
namespace {

using Roots = std::map<std::string, bool>;

Result<Roots> Decode(const std::string& text, const std::string& path) {
  json::Value doc =
      VUSK_TRY(json::ParseStrict(text, kMaxTrustFileBytes).Wrap("trust file " + path));
  VUSK_TRY(json::CheckKnownKeys(doc, {"projects"}, "trust file " + path));
  Roots roots;
  auto it = doc.find("projects");
  if (it == doc.end() || it->is_null()) return roots;
  if (!it->is_object()) return Error::New("trust file " + path + ": projects is not an object");
  for (auto& [root, value] : it->items()) {
    if (!value.is_boolean()) {
      return Error::New("trust file " + path + ": the value of " + json::QuoteString(root) +
                        " is not true or false");
    }
    roots[root] = value.get<bool>();
  }
  return roots;
}

// The roots of the file at `path`; nullopt when it does not exist.
Result<std::optional<Roots>> ReadRoots(const std::string& path) {
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = kMaxTrustFileBytes});
  if (!text.ok()) {
    if (fileutil::ErrnoOf(text.error()) == ENOENT) return std::optional<Roots>();
    return std::move(text).error();
  }
  return std::optional<Roots>(VUSK_TRY(Decode(*text, path)));
}

// The current trust file's roots, else the legacy file's, else none.
Result<Roots> ReadTrust(std::string_view home_override) {
  const std::string path = TrustPath(home_override);
  if (path.empty()) return Roots{};
  if (auto roots = VUSK_TRY(ReadRoots(path))) return *roots;
  if (std::string legacy = LegacyHookHome(home_override); !legacy.empty()) {
    if (auto roots = VUSK_TRY(ReadRoots(config::JoinPath({legacy, "trust.json"})))) return *roots;
  }
  return Roots{};
}

}  // namespace

std::string HookHome(std::string_view home_override) {
  if (!home_override.empty()) return config::JoinPath({home_override, ".vusk"});
  if (std::string home = config::vuskHomeDir(); !home.empty()) return home;
  const std::string user = config::userHomeDir();
  return user.empty() ? std::string() : config::JoinPath({user, ".vusk"});
}

std::string LegacyHookHome(std::string_view home_override) {
  if (!home_override.empty()) return {};
  const std::string home = config::userHomeDir();
  if (home.empty()) return {};
  std::string legacy = config::JoinPath({home, ".vusk"});
  if (config::AbsPath(legacy) == config::AbsPath(HookHome())) return {};
  return legacy;
}

std::string TrustPath(std::string_view home_override) {
  const std::string home = HookHome(home_override);
  return home.empty() ? std::string() : config::JoinPath({home, "trust.json"});
}

bool IsTrusted(std::string_view root, std::string_view home_override) {
  if (root.empty()) return false;
  Result<Roots> roots = ReadTrust(home_override);
  if (!roots.ok()) return false;
  auto it = roots->find(config::AbsPath(root));
  return it != roots->end() && it->second;
}

Status Trust(std::string_view root, std::string_view home_override) {
  if (root.empty()) return Ok();
  const std::string path = TrustPath(home_override);
  if (path.empty()) return Error::New("trust: no home folder to keep the trust file in");
  // Two sessions trusting different roots at once must both be kept.
  config::FileLock lock = VUSK_TRY(config::FileLock::Acquire(path));
  Roots roots = VUSK_TRY(ReadTrust(home_override));
  roots[config::AbsPath(root)] = true;
  json::Map doc = json::Map::object();
  doc["projects"] = json::Map::object();
  for (const auto& [r, trusted] : roots) doc["projects"][r] = trusted;
  std::string text = VUSK_TRY(json::Write(doc, {.indent = "  ", .trailing_newline = true}));
  // Which case folders the user works in is private.
  return fileutil::AtomicWriteFile(path, text, 0600).Wrap("trust");
}

}  // namespace vusk::hook

#include "internal/hook/trust.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/config/filelock.h"
#include "internal/config/paths.h"
#include "internal/config/project_writes.h"
#include "internal/fileutil/path.h"
#include "internal/hook/settings.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::hook {

namespace fs = std::filesystem;
namespace {

// The project files whose commands trust lets run: hooks, tool and language servers.
constexpr const char* kProjectFiles[] = {".vusk/settings.json", "vusk.toml", ".mcp.json"};
// What git reads as the repository's configuration or runs: a planted `core.fsmonitor`, alias or
// hook would run at the next git command in the project, ours included.
constexpr const char* kGitFiles[] = {".git/config", ".git/commondir", ".git/config.worktree"};
constexpr size_t kMaxHookEntries = 1024;

// One line for the file `rel` below `root`: its digest, "absent", or why it cannot be read.
void AppendFileState(std::string& all, const std::string& root, const char* rel) {
  all.append(rel).push_back('\0');
  auto text = fileutil::ReadRegularFile(config::JoinPath({root, rel}), {.max_bytes = kMaxSettingsBytes});
  if (text.ok()) {
    all += "=" + Sha256Hex(*text);
  } else if (fileutil::ErrnoOf(text.error()) == ENOENT) {
    all += "absent";
  } else {
    // A file that cannot be read is never the one that was trusted.
    all += "unreadable:" + text.error().Text();
  }
  all.push_back('\n');
}

// The hooks folder's entries in name order, each with its content's digest or link target.
void AppendHooksState(std::string& all, const std::string& hooks) {
  all.append(".git/hooks").push_back('\0');
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(hooks, ec), end; !ec && it != end; it.increment(ec)) {
    if (names.size() == kMaxHookEntries) {
      all += "too many entries\n";
      return;
    }
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    all += ec == std::errc::no_such_file_or_directory ? "absent\n" : "unreadable:" + ec.message() + "\n";
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = config::JoinPath({hooks, name});
    all.append(name).push_back('\0');
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      all += "link:" + fs::read_symlink(path, ec).string();
    } else if (auto text = fileutil::ReadRegularFile(path, {.max_bytes = kMaxSettingsBytes}); text.ok()) {
      all += "=" + Sha256Hex(*text);
    } else {
      all += "unreadable:" + text.error().Text();
    }
    all.push_back('\n');
  }
}

struct Roots {
  std::map<std::string, bool> trusted;
  // The project files as they were when each root was trusted (ProjectFingerprint); a root
  // trusted before fingerprints were kept has none.
  std::map<std::string, std::string> fingerprints;
};

Result<Roots> Decode(const std::string& text, const std::string& path) {
  json::Value doc =
      VUSK_TRY(json::ParseStrict(text, kMaxTrustFileBytes).Wrap("trust file " + path));
  VUSK_TRY(json::CheckKnownKeys(doc, {"projects", "fingerprints"}, "trust file " + path));
  Roots roots;
  auto it = doc.find("projects");
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Error::New("trust file " + path + ": projects is not an object");
    for (auto& [root, value] : it->items()) {
      if (!value.is_boolean()) {
        return Error::New("trust file " + path + ": the value of " + json::QuoteString(root) +
                          " is not true or false");
      }
      roots.trusted[root] = value.get<bool>();
    }
  }
  auto fp = doc.find("fingerprints");
  if (fp == doc.end() || fp->is_null()) return roots;
  if (!fp->is_object()) return Error::New("trust file " + path + ": fingerprints is not an object");
  for (auto& [root, value] : fp->items()) {
    if (!value.is_string()) {
      return Error::New("trust file " + path + ": the fingerprint of " + json::QuoteString(root) +
                        " is not a text");
    }
    roots.fingerprints[root] = value.get<std::string>();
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

// The project root of a file this program writes, when the file is one whose commands trust
// lets run; empty otherwise.
std::string ProjectRootOf(std::string_view path) {
  const std::string base = fileutil::Base(path);
  if (base != "vusk.toml" && base != ".mcp.json") return {};
  return fileutil::Dir(config::AbsPath(path));
}

// This program's own writes of a trusted project's files keep it trusted.
const bool kProjectWritesWatched = [] {
  config::SetProjectWriteWatch(
      {.trusted_before =
           [](std::string_view path) {
             const std::string root = ProjectRootOf(path);
             return !root.empty() && IsTrusted(root);
           },
       .written = [](std::string_view path) { (void)Trust(ProjectRootOf(path)); }});
  return true;
}();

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

std::string ProjectFingerprint(std::string_view root) {
  const std::string abs = config::AbsPath(root);
  std::string all;
  for (const char* rel : kProjectFiles) AppendFileState(all, abs, rel);
  for (const char* rel : kGitFiles) AppendFileState(all, abs, rel);
  AppendHooksState(all, config::JoinPath({abs, ".git/hooks"}));
  return "sha256:" + Sha256Hex(all);
}

bool IsTrusted(std::string_view root, std::string_view home_override) {
  if (root.empty()) return false;
  Result<Roots> roots = ReadTrust(home_override);
  if (!roots.ok()) return false;
  const std::string abs = config::AbsPath(root);
  auto it = roots->trusted.find(abs);
  if (it == roots->trusted.end() || !it->second) return false;
  // A project file that changed or appeared since (a command may have written it) waits for
  // trust again.
  auto fp = roots->fingerprints.find(abs);
  return fp == roots->fingerprints.end() || fp->second == ProjectFingerprint(abs);
}

Status Trust(std::string_view root, std::string_view home_override) {
  if (root.empty()) return Ok();
  const std::string path = TrustPath(home_override);
  if (path.empty()) return Error::New("trust: no home folder to keep the trust file in");
  // Two sessions trusting different roots at once must both be kept.
  config::FileLock lock = VUSK_TRY(config::FileLock::Acquire(path));
  Roots roots = VUSK_TRY(ReadTrust(home_override));
  const std::string abs = config::AbsPath(root);
  roots.trusted[abs] = true;
  roots.fingerprints[abs] = ProjectFingerprint(abs);
  json::Map doc = json::Map::object();
  doc["projects"] = json::Map::object();
  for (const auto& [r, trusted] : roots.trusted) doc["projects"][r] = trusted;
  doc["fingerprints"] = json::Map::object();
  for (const auto& [r, fp] : roots.fingerprints) doc["fingerprints"][r] = fp;
  std::string text = VUSK_TRY(json::Write(doc, {.indent = "  ", .trailing_newline = true}));
  // Which case folders the user works in is private.
  return fileutil::AtomicWriteFile(path, text, 0600).Wrap("trust");
}

}  // namespace vusk::hook

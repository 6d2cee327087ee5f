// Reading single configuration files, the merges across the user and project files, and the
// repair of obsolete tier lines.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/log.h"
#include "internal/config/dotenv.h"
#include "internal/config/effort.h"
#include "internal/config/filelock.h"
#include "internal/config/files.h"
#include "internal/config/load.h"
#include "internal/config/mcp_command.h"
#include "internal/config/paths.h"
#include "internal/config/strutil.h"
#include "internal/config/toml_decode.h"
#include "internal/config/project_writes.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::config {
namespace {

struct FreshFile {
  std::shared_ptr<const toml::table> doc;  // shared with the other readers of the same text
  std::shared_ptr<const Config> cfg;       // zero values with only what the file holds
};

// The last record decoded from each file's table. The merges of one load (and the key checks of
// every request) decode the same unchanged file again and again; the table stands for its text
// (see readTOMLFileKept), and decoding depends on nothing else, so a new text is decoded anew.
// The table is kept with its record, so its address cannot name another text meanwhile.
constexpr size_t kMaxDecodedFiles = 16;

std::mutex& DecodedFilesMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, FreshFile>& DecodedFiles() {
  static auto* files = new std::map<std::string, FreshFile>();
  return *files;
}

// The file decoded into an empty record; nullopt when it cannot be examined.
Result<std::optional<FreshFile>> DecodeFresh(const std::string& path) {
  FreshFile f;
  auto doc = readTOMLFileKeptIfThere(path);
  if (!doc.ok()) return Error::Wrap("config " + path, std::move(doc).error());
  if (!*doc) return std::optional<FreshFile>();
  f.doc = std::move(*doc);
  {
    std::lock_guard lock(DecodedFilesMutex());
    auto it = DecodedFiles().find(path);
    if (it != DecodedFiles().end() && it->second.doc == f.doc) {
      return std::optional<FreshFile>(it->second);
    }
  }
  auto cfg = std::make_shared<Config>();
  if (Status st = decodeTOMLInto(*f.doc, cfg.get()); !st.ok()) {
    return Error::Wrap("config " + path, std::move(st).error());
  }
  f.cfg = std::move(cfg);
  std::lock_guard lock(DecodedFilesMutex());
  auto& files = DecodedFiles();
  if (files.size() >= kMaxDecodedFiles && !files.contains(path)) files.clear();
  files.insert_or_assign(path, f);
  return std::optional<FreshFile>(std::move(f));
}

}  // namespace

Status mergeFile(Config* cfg, const std::string& path) {
  auto doc = readTOMLFileKeptIfThere(path);
  if (!doc.ok()) return Error::Wrap("config " + path, std::move(doc).error());
  if (!*doc) return Ok();
  if (Status st = decodeTOMLInto(**doc, cfg); !st.ok()) {
    return Error::Wrap("config " + path, std::move(st).error());
  }
  return Ok();
}

Status mergeRuntimeTOMLFile(Config* cfg, const std::string& path) {
  if (pathMissing(path)) return Ok();
  Status repaired = migrateLegacyMCPTiersFile(path);
  VUSK_TRY(mergeFile(cfg, path));  // a file that cannot be read says so once, as the read's error
  if (!repaired.ok()) {
    log::Warn("config", "config: legacy mcp tier migration failed",
              {{"path", path}, {"err", repaired.error().Text()}});
  }
  return Ok();
}

Result<std::vector<std::pair<PluginEntry, std::string>>> mergeTOMLPluginsWithScopes(
    const std::vector<std::string>& paths) {
  std::vector<std::pair<PluginEntry, std::string>> out;
  std::map<std::string, size_t> index;
  for (const std::string& path : paths) {
    std::optional<FreshFile> file = VUSK_TRY(DecodeFresh(path));
    if (!file) continue;
    const std::string scope = providerSourceForPath(path);
    for (const PluginEntry& raw : file->cfg->Plugins) {
      PluginEntry entry = NormalizePluginCommandLine(raw).first;
      if (auto it = index.find(entry.Name); it != index.end()) {
        out[it->second] = {std::move(entry), scope};
        continue;
      }
      index.emplace(entry.Name, out.size());
      out.emplace_back(std::move(entry), scope);
    }
  }
  return out;
}

Result<std::vector<PluginEntry>> mergeTOMLPlugins(const std::vector<std::string>& paths) {
  auto scoped = VUSK_TRY(mergeTOMLPluginsWithScopes(paths));
  std::vector<PluginEntry> out;
  for (auto& [entry, scope] : scoped) out.push_back(std::move(entry));
  return out;
}

std::string providerSourceForPath(std::string_view path) {
  return isUserConfigPath(path) ? "user" : "project";
}

std::string providerMergeKey(const ProviderEntry& entry) {
  return std::string(TrimSpace(entry.Name));
}

Result<ProviderMerge> mergeTOMLProviders(const std::vector<std::string>& paths) {
  ProviderMerge m;
  std::map<std::string, size_t> index;
  for (const std::string& path : paths) {
    std::optional<FreshFile> file = VUSK_TRY(DecodeFresh(path));
    if (!file || file->cfg->Providers.empty()) continue;
    const std::string scope = providerSourceForPath(path);
    for (ProviderEntry entry : file->cfg->Providers) {
      normalizeProviderEffortFields(&entry);
      const std::string key = providerMergeKey(entry);
      auto it = index.find(key);
      if (it == index.end()) {
        index.emplace(key, m.providers.size());
        m.sources[key] = scope;
        m.providers.push_back(std::move(entry));
        continue;
      }
      const std::string& recorded = m.sources[key];
      if (recorded == "project" && scope == "user") {
        m.shadowed.push_back(std::move(m.providers[it->second]));
        m.providers[it->second] = std::move(entry);
        m.sources[key] = "user";
      } else if (recorded == "user" && scope == "project") {
        m.shadowed.push_back(std::move(entry));
      }
      // Any other repeat: the first entry of that scope stays.
    }
    m.found = true;
  }
  return m;
}

Result<ProviderAccessMerge> mergeTOMLProviderAccess(const std::vector<std::string>& paths) {
  ProviderAccessMerge m;
  for (const std::string& path : paths) {
    std::optional<FreshFile> file = VUSK_TRY(DecodeFresh(path));
    if (!file) continue;
    const toml::table* desktop = (*file->doc)["desktop"].as_table();
    if (desktop == nullptr || desktop->get("provider_access") == nullptr) continue;
    m.found = true;
    for (const std::string& raw : file->cfg->Desktop.ProviderAccess) {
      std::string name(TrimSpace(raw));
      if (name.empty()) continue;
      if (std::find(m.names.begin(), m.names.end(), name) == m.names.end()) {
        m.names.push_back(std::move(name));
      }
    }
  }
  return m;
}

std::string tomlSectionHeader(std::string_view line) {
  std::string_view s = TrimSpace(line);
  if (s.empty() || s.front() != '[') return {};
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = TrimSpace(s.substr(0, hash));
  return s == "[[plugins]]" ? "plugins" : "other";
}

bool isTOMLKeyAssignment(std::string_view line, std::string_view key) {
  std::string_view s = TrimSpace(line);
  if (s.empty() || s.front() == '#') return false;
  if (s.substr(0, key.size()) != key) return false;
  std::string_view rest = TrimSpace(s.substr(key.size()));
  return !rest.empty() && rest.front() == '=';
}

std::pair<std::string, bool> stripLegacyMCPTierLines(std::string_view text) {
  std::string out;
  std::string section;
  bool changed = false;
  bool first = true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (std::string header = tomlSectionHeader(line); !header.empty()) {
      section = std::move(header);
    } else if (section == "plugins" && isTOMLKeyAssignment(line, "tier")) {
      changed = true;
      continue;
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return {std::move(out), changed};
}

namespace {

// The document with every `tier` key of its [[plugins]] tables removed.
toml::table WithoutPluginTiers(toml::table doc) {
  if (toml::array* plugins = doc["plugins"].as_array()) {
    for (toml::node& n : *plugins) {
      if (toml::table* t = n.as_table()) t->erase("tier");
    }
  }
  return doc;
}

// The file's text and mode, read without following a link.
struct TierRepairInput {
  std::string text;
  mode_t mode = 0;
};
Result<TierRepairInput> ReadForTierRepair(const std::string& target, const std::string& path) {
  fileutil::ReadOptions how = projectFileReadOptions(target);
  how.max_bytes = kMaxConfigFileBytes;
  fileutil::UniqueFd fd = VUSK_TRY(fileutil::OpenRegularFile(target, how));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fileutil::OsError("stat", path, errno);
  TierRepairInput in;
  in.text = VUSK_TRY(fileutil::ReadAllCapped(fd.get(), how.max_bytes, path));
  in.mode = st.st_mode & 0777;
  return in;
}

}  // namespace

Status migrateLegacyMCPTiersFile(const std::string& path) {
  // Never through a link: the repair must not rewrite a file elsewhere (outside the workspace,
  // or a shared file the link points at).
  const std::string target = AbsPath(path);
  // Whether there is anything to repair is seen in the text the load reads anyway.
  Result<std::optional<std::string>> first = readConfigText(path);
  if (!first.ok() && first.error().Has(fileutil::kLinkRefused)) return Ok();
  if (!first.ok()) return std::move(first).error();
  if (!*first) return fileutil::OsError("open", path, ENOENT);
  if (!stripLegacyMCPTierLines(**first).second) return Ok();
  // Under the file's lock (taken only when there is something to repair, so loads do not
  // litter workspaces with lock files), reading again: a save in between is not lost.
  FileLock lock = VUSK_TRY(FileLock::Acquire(target));
  Result<TierRepairInput> read = ReadForTierRepair(target, path);
  if (!read.ok() && read.error().Has(fileutil::kLinkRefused)) return Ok();
  TierRepairInput in = VUSK_TRY(std::move(read));
  auto [repaired, changed] = stripLegacyMCPTierLines(in.text);
  if (!changed) return Ok();
  // Only a file that decodes is repaired, and only into one that decodes to the same settings
  // apart from the tier keys; anything else stays as the user wrote it, for them to mend.
  Result<toml::table> before = parseTOMLText(in.text, path);
  if (!before.ok()) return Ok();
  Config scratch;
  if (!decodeTOMLInto(*before, &scratch).ok()) return Ok();
  Result<toml::table> after = parseTOMLText(repaired, path);
  if (!after.ok() || WithoutPluginTiers(*before) != *after) {
    return Error::New("config " + path + ": tier lines left as they are: removing them would " +
                      "change the file's meaning");
  }
  return WatchedProjectWrite(target, [&] { return fileutil::AtomicWriteFile(target, repaired, in.mode); });
}

}  // namespace vusk::config

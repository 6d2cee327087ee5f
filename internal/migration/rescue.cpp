/*
 * Imports old configuration, memory and sessions and reports progress as notices. The quiet entry
 * points and RunLegacyRescue share two workers, which build an ordered list of sources, drop
 * repeats and import one after another; a source that returns an error doesn't stop the next. The
 * verbose run also collects the errors, explains skips and closes with a summary built from the
 * counts and errors in RescueResult. The sink is wrapped once per entry call, so the notices of
 * one call share one lock.
 */
#include "internal/migration/rescue.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <vector>
#include <mutex>
#include <set>

#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/migration/rescue_internal.h"
#include "internal/sessionfile/legacy_import.h"

namespace vusk::migration {

namespace fs = std::filesystem;
using detail::CleanAbs;

namespace {

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// Delivers notices one at a time, in call order.
Sink Synced(const Sink& sink) {
  // Calling an empty std::function throws, so it is replaced by one that does nothing, and Info
  // and Warn need no check.
  if (!sink) return [](const Notice&) {};
  // std::function needs a copyable target and a mutex isn't one, so copies of the wrapper share it
  // through a pointer. The sink runs with the lock held and must not send through the same
  // wrapper.
  auto mu = std::make_shared<std::mutex>();
  return [sink, mu](const Notice& n) {
    std::lock_guard lock(*mu);
    sink(n);
  };
}

void Info(const Sink& s, std::string text) { s(Notice{std::move(text), 0}); }
void Warn(const Sink& s, std::string text) { s(Notice{std::move(text), 1}); }

// Folders of the older configuration files, without blanks, duplicates and the support directory.
std::vector<std::string> LegacyConfigDirs(const std::string& support) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& path : config::LegacyUserConfigPaths()) {
    std::string dir = Trim(fs::path(Trim(path)).parent_path().string());
    // An empty support turns the exclusion off; MigrateSessions passes "" and so keeps the support
    // directory's own sessions folder as a source.
    if (dir.empty() || (!support.empty() && CleanAbs(dir) == CleanAbs(support))) continue;
    // Compared in cleaned form but returned as written, since callers also use the text as the
    // label in notices.
    if (seen.insert(CleanAbs(dir)).second) out.push_back(dir);
  }
  return out;
}

struct MemorySource {
  std::string root;
  std::string label;
};

// Source order matters: an existing target isn't replaced, so on a clash the earlier source wins,
// with ~/.vusk ahead of the configuration folders. errs may be null.
std::vector<MemoryImport> MigrateMemory(const Sink& sink, bool verbose, std::vector<vusk::Error>* errs) {
  std::vector<MemoryImport> imports;
  std::string support = config::userSupportDir();
  if (Trim(support).empty()) return imports;
  std::vector<MemorySource> sources;
  std::string home = config::userHomeDir();
  if (!home.empty()) {
    std::string legacy = (fs::path(home) / ".vusk").string();
    if (CleanAbs(legacy) != CleanAbs(support)) sources.push_back({legacy, "~/.vusk"});
  }
  for (const auto& dir : LegacyConfigDirs(support)) sources.push_back({dir, dir});
  std::set<std::string> handled;
  bool failed = false;
  for (const auto& src : sources) {
    std::string root = CleanAbs(src.root);
    if (root.empty() || !handled.insert(root).second) continue;
    auto n = detail::CopyLegacyMemoryRoot(root, support);
    // Files copied before the error stay in place but appear in no import, since the error takes
    // the place of the count.
    if (!n.ok()) {
      failed = true;
      if (errs) errs->push_back(Error::Wrap(src.label, n.error()));
      if (verbose) Warn(sink, "migration rescue: skipped memory from " + src.label + ": " + n.error().Text());
      continue;
    }
    if (*n > 0) {
      imports.push_back({src.label, support, *n});
      Info(sink, "imported " + std::to_string(*n) + " memory file(s) from " + src.label);
    }
  }
  if (verbose && imports.empty() && !failed) Info(sink, "migration rescue: no legacy memory needed migration");
  return imports;
}

// An empty dest stands for the default session folder; from_config_dir chooses which of the two
// importers gets the folder.
struct SessionSource {
  std::string folder;
  std::string dest;
  std::string label;
  bool from_config_dir = true;
};

void AddProjectSources(std::vector<SessionSource>& out, const std::string& root, const std::string& support) {
  // If root is the support directory, a project's source and destination would be the same folder,
  // so nothing is added.
  if (Trim(root).empty() || Trim(support).empty() || CleanAbs(root) == CleanAbs(support)) return;
  fs::path projects = fs::path(root) / "projects";
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(projects, ec)) {
    std::error_code e2;
    if (e.is_directory(e2)) names.push_back(e.path().filename().string());
  }
  if (ec) return;
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string folder = (projects / name / "sessions").string();
    out.push_back({folder, (fs::path(support) / "projects" / name / "sessions").string(), folder, true});
  }
}

std::vector<SessionImport> MigrateSessions(const Sink& sink, bool verbose, std::vector<vusk::Error>* errs) {
  std::vector<SessionImport> imports;
  std::string default_dest = config::SessionDir();
  if (Trim(default_dest).empty()) return imports;
  std::string support = config::userSupportDir();
  std::vector<SessionSource> sources;
  std::string home = config::userHomeDir();
  if (!home.empty()) {
    std::string legacy = (fs::path(home) / ".vusk").string();
    sources.push_back({(fs::path(legacy) / "sessions").string(), "", "~/.vusk/sessions", false});
    AddProjectSources(sources, legacy, support);
  }
  for (const auto& dir : LegacyConfigDirs("")) {
    std::string folder = (fs::path(dir) / "sessions").string();
    sources.push_back({folder, "", dir, true});
    AddProjectSources(sources, dir, support);
  }
  // The current session folder is also a source for itself, so the import looks at files already
  // lying there.
  sources.push_back({default_dest, default_dest, default_dest, true});

  sessionfile::ProjectMapping mapping = [](const std::string& root) { return config::ProjectSessionDir(root); };
  std::set<std::string> handled;
  bool failed = false;
  for (const auto& src : sources) {
    if (Trim(src.folder).empty()) continue;
    std::string dest = Trim(src.dest).empty() ? default_dest : Trim(src.dest);
    // The key holds both ends: "/a/./s" and "/a/s" into "/d" both give "/a/s=>/d" and run once,
    // while the same folder with another destination still runs. Of equal entries, the first one's
    // label and importer are used.
    std::string key = fs::path(src.folder).lexically_normal().string() + "=>" + fs::path(dest).lexically_normal().string();
    if (!handled.insert(key).second) continue;
    auto n = src.from_config_dir ? sessionfile::MigrateLegacySessionsFromConfigDir(src.folder, dest, mapping)
                                 : sessionfile::MigrateLegacySessions(src.folder, dest, mapping);
    if (!n.ok()) {
      failed = true;
      if (errs) errs->push_back(Error::Wrap(src.label, n.error()));
      if (verbose) Warn(sink, "migration rescue: skipped " + src.label + ": " + n.error().Text());
      continue;
    }
    if (*n > 0) {
      imports.push_back({src.label, dest, *n});
      Info(sink, "imported " + std::to_string(*n) + " past session(s) from " + src.label +
                     " \u2014 resume them with --resume or the history panel");
    }
  }
  if (verbose && imports.empty() && !failed) Info(sink, "migration rescue: no legacy sessions needed migration");
  return imports;
}

}  // namespace

std::vector<MemoryImport> MigrateLegacyMemorySources(const Sink& sink) {
  return MigrateMemory(Synced(sink), false, nullptr);
}

std::vector<SessionImport> MigrateLegacySessionSources(const Sink& sink) {
  return MigrateSessions(Synced(sink), false, nullptr);
}

RescueResult RunLegacyRescue(const Sink& sink_in, const ConfigMigrator& migrate_config) {
  Sink sink = Synced(sink_in);
  RescueResult res;
  Info(sink, "migration rescue: checking legacy config and credentials");
  if (migrate_config) {
    // Three outcomes are told apart: an error, success with nothing migrated (nullopt), and a
    // migration. A returned error is stored, and the memory and session steps still run.
    auto migrated = migrate_config(".");
    if (!migrated.ok()) {
      res.ConfigErr = migrated.error();
      Warn(sink, "migration rescue: config migration warning: " + migrated.error().Text());
    } else if (*migrated) {
      res.Config = **migrated;
      Info(sink, res.Config->Notice);
    } else {
      Info(sink, "migration rescue: current config is already present or no legacy config was found");
    }
  } else {
    Info(sink, "migration rescue: current config is already present or no legacy config was found");
  }
  Info(sink, "migration rescue: scanning legacy memory");
  res.MemoryImports = MigrateMemory(sink, true, &res.MemoryErrs);
  Info(sink, "migration rescue: scanning legacy sessions");
  res.SessionImports = MigrateSessions(sink, true, &res.SessionErrs);
  Info(sink, res.Summary());
  return res;
}

std::string RescueResult::Summary() const {
  // A failed source counts as one warning and a config error as one more: 2 session errors, 1
  // memory error and a config error give 4.
  int64_t warnings = static_cast<int64_t>(SessionErrs.size() + MemoryErrs.size()) + (ConfigErr ? 1 : 0);
  int64_t memory = 0, sessions = 0;
  for (const auto& m : MemoryImports) memory += m.Count;
  for (const auto& s : SessionImports) sessions += s.Count;
  // With warnings, both counts are printed even when 0, and a migrated config isn't mentioned.
  if (warnings > 0) {
    return "migration rescue completed with " + std::to_string(warnings) + " warning(s): imported " +
           std::to_string(memory) + " memory file(s) and " + std::to_string(sessions) + " past session(s)";
  }
  if (!Config && memory < 1 && sessions < 1) return "migration rescue complete: no legacy data needed migration";
  std::vector<std::string> parts;
  if (Config) parts.push_back("config/credentials");
  if (memory >= 1) parts.push_back(std::to_string(memory) + " memory file(s)");
  if (sessions >= 1) parts.push_back(std::to_string(sessions) + " past session(s)");
  std::string out = "migration rescue complete: imported ";
  // The return above guarantees at least one part; three parts are joined as "A and B and C".
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " and " : "") + parts[i];
  return out;
}

}  // namespace vusk::migration

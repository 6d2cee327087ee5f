// Rescue of data kept by earlier versions: memory notes (BRIMLOW.md, AGENTS.md, CLAUDE.md and the
// memory trees) from ~/.vusk and older configuration folders are copied into the support
// directory when missing there, and every legacy session folder is handed to the session import.
// The assembly runs it quietly on every controller build; "/migrate" runs it verbosely.
//
// Invariant: nothing existing is ever changed: memory files are created exclusively, sessions
// are imported once through the import's markers, so repeated runs announce only what is new.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vusk::migration {

// One notice for the user: Level 0 info, 1 warn.
struct Notice {
  std::string Text;
  int Level = 0;
};
// Receives notices one at a time, in order; an empty sink drops them.
using Sink = std::function<void(const Notice&)>;

// What migrating the legacy configuration produced (its user-facing description).
struct ConfigMigration {
  std::string Notice;
};
// Migrates legacy configuration and credentials for a workspace root; nullopt when nothing was
// migrated. Supplied by the assembly (configuration package).
using ConfigMigrator = std::function<Result<std::optional<ConfigMigration>>(const std::string& root)>;

struct MemoryImport {
  std::string Source;
  std::string Destination;
  int64_t Count = 0;
};
using SessionImport = MemoryImport;

// Outcome of one verbose run.
struct RescueResult {
  std::optional<ConfigMigration> Config;
  std::optional<vusk::Error> ConfigErr;
  std::vector<MemoryImport> MemoryImports;
  std::vector<vusk::Error> MemoryErrs;
  std::vector<SessionImport> SessionImports;
  std::vector<vusk::Error> SessionErrs;

  std::string Summary() const;
};

RescueResult RunLegacyRescue(const Sink& sink, const ConfigMigrator& migrate_config);
std::vector<MemoryImport> MigrateLegacyMemorySources(const Sink& sink);
std::vector<SessionImport> MigrateLegacySessionSources(const Sink& sink);

}  // namespace vusk::migration

// Installing a tool server: connect first, write the configuration only when the connection
// worked, and on a failed write undo the connection and bring back the server it replaced.
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/config/edit.h"
#include "internal/config/save.h"
#include "internal/installsource/errors.h"
#include "internal/installsource/installer.h"

namespace vusk::installsource {
namespace {

const config::PluginEntry* FindPlugin(const config::Config& cfg, const std::string& name) {
  for (const config::PluginEntry& p : cfg.Plugins) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

Error AlreadyConfigured(const std::string& name, const std::string& path) {
  return KindError(
      Kind::kAlreadyExists,
      fmt::format("MCP server {} already exists in {}; retry with replace=true to update it",
                  Quote(name), path));
}

}  // namespace

Status Installer::applyInstallMCP(const Request& r, Action& a) const {
  if (!a.entry || a.entry->Name.empty()) {
    return KindError(Kind::kInvalidManifest, "MCP action has no server entry");
  }
  const config::PluginEntry entry = *a.entry;
  // A file that cannot be read is never saved over: its error ends the action here.
  config::Config loaded = VUSK_TRY(config::LoadForEditWithoutCredentials(a.configPath));
  std::optional<config::PluginEntry> previous;
  if (const config::PluginEntry* p = FindPlugin(loaded, entry.Name)) previous = *p;
  if (previous && !r.replace) return AlreadyConfigured(entry.Name, a.configPath);

  auto restore = [this, &previous]() -> Status {
    if (!connectMCP || !previous || previous->Name.empty()) return Ok();
    auto again = connectMCP(*previous);
    if (!again.ok()) return std::move(again).error();
    return Ok();
  };

  bool old_stopped = false;
  if (previous && onDisconnect) old_stopped = onDisconnect(entry.Name);
  bool connected = false;
  if (connectMCP) {
    auto result = connectMCP(entry);
    if (!result.ok()) {
      Error err = std::move(result).error();
      if (old_stopped) {
        if (Status back = restore(); !back.ok()) {
          return Error::WithCause(fmt::format("{}; reconnect previous server failed: {}",
                                              err.Text(), back.error().Text()),
                                  err);
        }
      }
      return err;
    }
    a.toolCount = result->ToolCount;
    a.disconnect = result->Disconnect;
    connected = true;
  }

  Status saved = config::EditFile(a.configPath, [&](config::Config* cfg) -> Status {
    if (!r.replace && FindPlugin(*cfg, entry.Name) != nullptr) {
      return AlreadyConfigured(entry.Name, a.configPath);
    }
    return config::UpsertPlugin(cfg, entry);
  });
  if (saved.ok()) return Ok();

  Error err = std::move(saved).error();
  if (connected && a.disconnect) {
    a.disconnect();
    a.disconnect = nullptr;
  }
  if (old_stopped) {
    if (Status back = restore(); !back.ok()) {
      return Error::WithCause(
          fmt::format("{}; rollback failed: {}", err.Text(), back.error().Text()), err);
    }
  }
  return err;
}

}  // namespace vusk::installsource

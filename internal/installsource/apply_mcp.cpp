// Installing a tool server: connect first, write the configuration only when the connection
// worked, and on a failed write undo the connection and bring back the server it replaced.
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/config/credentials.h"
#include "internal/config/edit.h"
#include "internal/config/plugin_credentials.h"
#include "internal/config/save.h"
#include "internal/installsource/errors.h"
#include "internal/installsource/installer.h"
#include "internal/installsource/launch_view.h"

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

// The entry as the configuration file keeps it: each secret header goes to the credentials
// store under the name bound to the server's origin, and the file names it. `stored` gets the
// names newly written, to take back when the file cannot be saved.
Result<config::PluginEntry> WithStoredSecrets(config::PluginEntry entry, std::vector<std::string>* stored) {
  for (auto& [name, value] : entry.Headers) {
    if (!IsSecretHeader(name, value)) continue;
    const std::string key = config::PluginHeaderCredentialName(entry.URL, name);
    if (key.empty()) {
      return KindError(Kind::kInvalidManifest,
                       fmt::format("header {} holds a secret, but {} has no http(s) origin to keep it for",
                                   Quote(name), Quote(entry.URL)));
    }
    const bool had = config::CredentialStored(key);  // a replaced install's: kept on failure
    auto saved = config::SetCredential(key, value);
    if (!saved.ok()) return Error::Wrap("store the secret of header " + Quote(name), std::move(saved).error());
    if (!had) stored->push_back(key);
    value = "${" + key + "}";
  }
  return entry;
}

// A stored secret never expands for a command a shared project file names, so a token in the
// environment has no safe place in such a file: refused before anything starts.
Status RefuseSecretEnv(const config::PluginEntry& entry) {
  for (const auto& [key, value] : entry.Env) {
    if (!IsSecretEnv(key, value)) continue;
    return KindError(Kind::kInvalidManifest,
                     fmt::format("env {} holds a secret, which a project's vusk.toml (shared with the case folder) "
                                 "must not hold; install with scope='global'",
                                 Quote(key)));
  }
  return Ok();
}

}  // namespace

Status Installer::applyInstallMCP(const Request& r, Action& a) const {
  if (!a.entry || a.entry->Name.empty()) {
    return KindError(Kind::kInvalidManifest, "MCP action has no server entry");
  }
  const config::PluginEntry entry = *a.entry;
  if (a.scope == "project") VUSK_TRY(RefuseSecretEnv(entry));
  // A file that cannot be read is never saved over: its error ends the action here.
  config::Config loaded = VUSK_TRY(config::LoadForEditWithoutCredentials(a.configPath));
  std::optional<config::PluginEntry> previous;
  if (const config::PluginEntry* p = FindPlugin(loaded, entry.Name)) previous = *p;
  if (previous && !r.replace) return AlreadyConfigured(entry.Name, a.configPath);

  auto restore = [this, &previous]() -> Status {
    if (!connectMCP || !previous || previous->Name.empty()) return Ok();
    auto again = connectMCP(*previous, "");
    if (!again.ok()) return std::move(again).error();
    return Ok();
  };

  bool old_stopped = false;
  if (previous && onDisconnect) old_stopped = onDisconnect(entry.Name);
  bool connected = false;
  if (connectMCP) {
    auto result = connectMCP(entry, a.connectAddress);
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

  std::vector<std::string> stored;
  Result<config::PluginEntry> kept = WithStoredSecrets(entry, &stored);
  Status saved = !kept.ok() ? Status(std::move(kept).error())
                            : config::EditFile(a.configPath, [&](config::Config* cfg) -> Status {
                                if (!r.replace && FindPlugin(*cfg, entry.Name) != nullptr) {
                                  return AlreadyConfigured(entry.Name, a.configPath);
                                }
                                return config::UpsertPlugin(cfg, *kept);
                              });
  if (saved.ok()) return Ok();

  Error err = std::move(saved).error();
  for (const std::string& key : stored) (void)config::RemoveCredential(key);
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

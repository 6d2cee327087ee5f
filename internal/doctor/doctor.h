// The diagnostic report of `vusk doctor`: version and platform, the configuration in effect,
// providers and whether each has its key, tool servers, language servers, saved sessions, the
// shell sandbox, the network proxy and the permission rules. Private details stay out: home
// paths become "~", addresses are reduced to host and port, proxy passwords are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/config/config.h"

namespace vusk::doctor {

struct Options {
  std::string Version;
  std::optional<config::Config> Config;  // absent: loaded for the working directory
};

struct ConfigReport {
  std::string SourcePath, UserPath, DefaultModel;
};
struct ProviderReport {
  std::string Name, Kind, BaseURLHost, Model;
  std::vector<std::string> Models;
  std::string APIKeyEnv;
  bool KeyPresent = false, IsDefault = false;
  int64_t ContextWindow = 0;
};
struct PluginReport {
  std::string Name, Transport;
  bool AutoStart = true;
  std::string Target;
};
struct LSPReport {
  bool Enabled = false;
  int Servers = 0;
};
struct SessionsReport {
  std::string Dir;
  int Count = 0;
  int64_t Bytes = 0;
  std::string Error;
};
struct SandboxReport {
  std::string Bash;
  bool Network = false;
  std::vector<std::string> WriteRoots;
  bool Available = false;
};
struct NetworkReport {
  std::string ProxyMode, Proxy;
  bool NoProxy = false;
};
struct PermissionReport {
  std::string Mode;
  int AllowRules = 0, AskRules = 0, DenyRules = 0;
};

struct Report {
  std::string Version, OS, Arch, CWD;
  ConfigReport Config;
  std::vector<ProviderReport> Providers;
  std::vector<PluginReport> Plugins;
  LSPReport LSP;
  SessionsReport Sessions;
  SandboxReport Sandbox;
  NetworkReport Network;
  PermissionReport Permission;
  std::vector<std::string> Warnings;
};

// Never fails: what cannot be read becomes a warning or an error field.
Report Collect(const Options& options);
std::string RenderText(const Report& report);
json::Value ToJSON(const Report& report);

// Helpers of the report, public for their own tests.
SessionsReport collectSessions(const std::string& dir);
std::string pluginTarget(const config::PluginEntry& plugin);
std::string hostOnly(std::string_view address);
std::string redactHome(std::string_view path);
// Every mention of the home folder inside a message (a load error, say) written as "~".
std::string redactHomeIn(std::string_view text);

}  // namespace vusk::doctor

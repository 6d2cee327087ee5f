#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/base/build_info.h"
#include "internal/base/strings.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/doctor/doctor.h"
#include "internal/fileutil/home_path.h"
#include "internal/netclient/summary.h"
#include "internal/netclient/url.h"
#include "internal/sandbox/sandbox.h"
#include "internal/sessionfile/listing.h"

namespace vusk::doctor {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string redactHome(std::string_view path) { return fileutil::ShortenHome(path, config::userHomeDir()); }

std::string redactHomeIn(std::string_view text) {
  std::string home = config::userHomeDir();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.size() <= 1) return std::string(text);
  std::string out;
  for (size_t pos = 0;;) {
    const size_t at = text.find(home, pos);
    if (at == std::string_view::npos) return out.append(text.substr(pos));
    const size_t end = at + home.size();
    // Only the whole folder at the start of a path: "/home/ann" is shortened in "/home/ann/x",
    // not in "/home/anna" nor in "/srv/home/ann".
    auto path_byte = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("._-~/", c)); };
    const bool whole = (at == 0 || !path_byte(text[at - 1])) && (end == text.size() || text[end] == '/' || !path_byte(text[end]));
    out.append(text.substr(pos, at - pos)).append(whole ? "~" : home);
    pos = end;
  }
}

std::string hostOnly(std::string_view address) {
  auto parsed = netclient::ParseURL(address);
  if (!parsed.ok() || parsed->host.empty()) return "";
  std::string host = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  return parsed->port.empty() ? host : host + ":" + parsed->port;
}

std::string pluginTarget(const config::PluginEntry& plugin) {
  if (!TrimSpace(plugin.URL).empty()) return hostOnly(plugin.URL);
  std::string_view command = TrimSpace(plugin.Command);
  if (command.empty()) return "";
  size_t slash = command.find_last_of('/');
  return std::string(slash == std::string_view::npos ? command : command.substr(slash + 1));
}

SessionsReport collectSessions(const std::string& dir) {
  SessionsReport r;
  r.Dir = dir;
  if (dir.empty()) return r;
  if (auto listed = sessionfile::ListSessions(dir); listed.ok()) {
    r.Count = static_cast<int>(listed->size());
  } else {
    r.Error = listed.error().Text();
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  // Links are not followed: a link out of the session folder is not the sessions' space.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) r.Error = ec.message();
    return r;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      r.Error = ec.message();
      break;
    }
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (!it->path().filename().string().ends_with(".jsonl")) continue;
    auto size = it->file_size(entry_ec);
    if (!entry_ec) r.Bytes += static_cast<int64_t>(size);
  }
  return r;
}

Report Collect(const Options& options) {
  Report r;
  config::Config cfg;
  if (options.Config) {
    cfg = *options.Config;
  } else if (auto loaded = config::LoadForRoot(".", false); loaded.ok()) {
    cfg = *loaded;
  } else {
    r.Warnings.push_back(redactHomeIn(loaded.error().Text()));
    cfg = config::Default();
  }
  const std::string user_path = config::UserConfigPath();
  const std::string legacy = config::LegacyUserConfigPath();
  if (Exists(user_path) && Exists(legacy))
    r.Warnings.push_back("legacy user config exists at " + redactHome(legacy) + " but is ignored because " +
                         redactHome(user_path) + " exists");
  r.Version = options.Version;
  r.OS = BuildOS();
  r.Arch = BuildArch();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) r.CWD = redactHome(cwd.string());

  r.Config = {redactHome(config::SourcePathForRoot(".")), redactHome(user_path), cfg.DefaultModel};
  r.LSP = {cfg.LSP.Enabled, static_cast<int>(cfg.LSP.Servers.size())};
  r.Sessions = collectSessions(config::SessionDir());
  r.Sessions.Dir = redactHome(r.Sessions.Dir);
  r.Sessions.Error = redactHomeIn(r.Sessions.Error);

  r.Sandbox.Bash = cfg.Sandbox.Bash == "off" ? "off" : "enforce";
  r.Sandbox.Network = cfg.Sandbox.Network;
  for (const std::string& root : cfg.WriteRootsForRoot(".")) r.Sandbox.WriteRoots.push_back(redactHome(root));
  r.Sandbox.Available = sandbox::Available();

  const netclient::ProxySpec proxy = cfg.NetworkProxySpec();
  r.Network = {netclient::NormalizeMode(proxy.Mode), netclient::Summary(proxy),
               !TrimSpace(cfg.Network.NoProxy).empty()};
  r.Permission = {cfg.Permissions.Mode, static_cast<int>(cfg.Permissions.Allow.size()),
                  static_cast<int>(cfg.Permissions.Ask.size()), static_cast<int>(cfg.Permissions.Deny.size())};

  for (const config::ProviderEntry& p : cfg.Providers) {
    ProviderReport pr;
    pr.Name = p.Name;
    pr.Kind = p.Kind;
    pr.BaseURLHost = hostOnly(p.BaseURL);
    pr.Model = p.Model;
    pr.Models = p.ModelList();
    pr.APIKeyEnv = p.APIKeyEnv;
    pr.KeyPresent = !p.RequiresAPIKey() || !p.APIKey().empty();
    pr.IsDefault = p.Name == cfg.DefaultModel;
    pr.ContextWindow = p.ContextWindow;
    r.Providers.push_back(std::move(pr));
  }
  for (const config::PluginEntry& p : cfg.Plugins)
    r.Plugins.push_back({p.Name, p.Type.empty() ? "stdio" : p.Type, p.ShouldAutoStart(), pluginTarget(p)});
  return r;
}

}  // namespace vusk::doctor

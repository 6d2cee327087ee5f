#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/doctor/doctor.h"

namespace vusk::doctor {
namespace {

// The value, or the fallback when the value is blank; the value printed is the untrimmed one.
std::string valueOr(const std::string& value, std::string_view fallback) {
  return TrimSpace(value).empty() ? std::string(fallback) : value;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
  return out;
}

}  // namespace

std::string RenderText(const Report& r) {
  std::string out = fmt::format("vusk {} doctor\n", r.Version);
  out += fmt::format("  system       {}/{}\n", r.OS, r.Arch);
  if (!r.CWD.empty()) out += fmt::format("  cwd          {}\n", r.CWD);
  out += fmt::format("  config       {}\n", valueOr(r.Config.SourcePath, "not found - using defaults"));
  out += fmt::format("  user config  {}\n", valueOr(r.Config.UserPath, "unavailable"));
  out += fmt::format("  model        {}\n", valueOr(r.Config.DefaultModel, "(none)"));
  for (const std::string& w : r.Warnings) out += fmt::format("  warning: {}\n", w);

  out += "\nproviders\n";
  for (const ProviderReport& p : r.Providers)
    out += fmt::format("  {:<16} {:<8} {:<24} key:{}{}\n", p.Name, p.Kind, valueOr(p.BaseURLHost, "(no host)"),
                       p.KeyPresent ? "present" : "missing", p.IsDefault ? " default" : "");

  out += "\nplugins\n";
  if (r.Plugins.empty()) out += "  none configured\n";
  for (const PluginReport& p : r.Plugins)
    out += fmt::format("  {:<16} {:<8} {}\n", p.Name, p.Transport, valueOr(p.Target, "(redacted)"));

  out += fmt::format("\nlsp\n  enabled      {}\n  servers      {} configured overrides\n", Bool(r.LSP.Enabled),
                     r.LSP.Servers);

  out += fmt::format("\nsessions\n  dir          {}\n  saved        {}\n  bytes        {}\n",
                     valueOr(r.Sessions.Dir, "unavailable"), r.Sessions.Count, r.Sessions.Bytes);
  if (!r.Sessions.Error.empty()) out += fmt::format("  warning      {}\n", r.Sessions.Error);

  std::string bash = r.Sandbox.Bash;
  if (bash == "enforce" && !r.Sandbox.Available) bash += " (unavailable: model bash calls are blocked fail-closed)";
  out += fmt::format("\nsandbox\n  bash         {}\n  network      {}\n  write_roots  {}\n", bash,
                     Bool(r.Sandbox.Network), Join(r.Sandbox.WriteRoots, ", "));

  out += fmt::format("\nnetwork\n  proxy_mode   {}\n  proxy        {}\n  no_proxy     {}\n", r.Network.ProxyMode,
                     r.Network.Proxy, Bool(r.Network.NoProxy));

  out += fmt::format("\npermissions\n  mode         {}\n  rules        allow:{} ask:{} deny:{}\n",
                     valueOr(r.Permission.Mode, "ask"), r.Permission.AllowRules, r.Permission.AskRules,
                     r.Permission.DenyRules);
  return out;
}

json::Value ToJSON(const Report& r) {
  json::Value v = json::Value::object();
  v["version"] = r.Version;
  v["os"] = r.OS;
  v["arch"] = r.Arch;
  if (!r.CWD.empty()) v["cwd"] = r.CWD;
  json::Value c = json::Value::object();
  if (!r.Config.SourcePath.empty()) c["source_path"] = r.Config.SourcePath;
  if (!r.Config.UserPath.empty()) c["user_path"] = r.Config.UserPath;
  c["default_model"] = r.Config.DefaultModel;
  v["config"] = c;
  if (r.Providers.empty()) {
    v["providers"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const ProviderReport& p : r.Providers) {
      json::Value e = json::Value::object();
      e["name"] = p.Name;
      e["kind"] = p.Kind;
      if (!p.BaseURLHost.empty()) e["base_url_host"] = p.BaseURLHost;
      if (!p.Model.empty()) e["model"] = p.Model;
      if (!p.Models.empty()) e["models"] = p.Models;
      if (!p.APIKeyEnv.empty()) e["api_key_env"] = p.APIKeyEnv;
      e["key_present"] = p.KeyPresent;
      e["is_default"] = p.IsDefault;
      if (p.ContextWindow != 0) e["context_window"] = p.ContextWindow;
      list.push_back(e);
    }
    v["providers"] = list;
  }
  if (!r.Plugins.empty()) {
    json::Value list = json::Value::array();
    for (const PluginReport& p : r.Plugins) {
      json::Value e = json::Value::object();
      e["name"] = p.Name;
      e["transport"] = p.Transport;
      e["auto_start"] = p.AutoStart;
      if (!p.Target.empty()) e["target"] = p.Target;
      list.push_back(e);
    }
    v["plugins"] = list;
  }
  v["lsp"] = {{"enabled", r.LSP.Enabled}, {"servers", r.LSP.Servers}};
  json::Value s = json::Value::object();
  if (!r.Sessions.Dir.empty()) s["dir"] = r.Sessions.Dir;
  s["count"] = r.Sessions.Count;
  s["bytes"] = r.Sessions.Bytes;
  if (!r.Sessions.Error.empty()) s["error"] = r.Sessions.Error;
  v["sessions"] = s;
  json::Value sb = json::Value::object();
  sb["bash"] = r.Sandbox.Bash;
  sb["network"] = r.Sandbox.Network;
  if (!r.Sandbox.WriteRoots.empty()) sb["write_roots"] = r.Sandbox.WriteRoots;
  sb["available"] = r.Sandbox.Available;
  v["sandbox"] = sb;
  v["network"] = {{"proxy_mode", r.Network.ProxyMode}, {"proxy", r.Network.Proxy}, {"no_proxy", r.Network.NoProxy}};
  v["permission"] = {{"mode", r.Permission.Mode}, {"allow_rules", r.Permission.AllowRules},
                     {"ask_rules", r.Permission.AskRules}, {"deny_rules", r.Permission.DenyRules}};
  if (!r.Warnings.empty()) v["warnings"] = r.Warnings;
  return v;
}

}  // namespace vusk::doctor

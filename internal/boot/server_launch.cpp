#include "internal/boot/server_launch.h"

#include <array>

#include "internal/base/strings.h"

namespace vusk::boot {
namespace {

constexpr std::array<std::string_view, 10> kCodeGraphReadOnly = {
    "callees", "callers", "context", "explore", "files",
    "impact",  "node",    "search",  "status",  "trace"};

bool IsCodeGraph(const plugin::Spec& spec) { return ToLower(TrimSpace(spec.Name)) == "codegraph"; }

std::string CodebaseMemoryForm(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  if (s.ends_with(".exe")) s.resize(s.size() - 4);
  constexpr std::string_view kScope = "io.github.nauvik/";
  if (s.starts_with(kScope)) s.erase(0, kScope.size());
  return s;
}

bool NamesCodebaseMemory(std::string_view text) {
  const std::string s = CodebaseMemoryForm(text);
  return s == "codebase-memory-mcp" || s == "codebase-memory" ||
         s.starts_with("codebase-memory-mcp@");
}

std::string CommandBaseName(std::string command) {
  for (char& c : command) {
    if (c == '\\') c = '/';
  }
  const size_t slash = command.find_last_of('/');
  return slash == std::string::npos ? command : command.substr(slash + 1);
}

bool IsCodebaseMemory(const plugin::Spec& spec) {
  if (NamesCodebaseMemory(spec.Name) || NamesCodebaseMemory(CommandBaseName(spec.Command))) {
    return true;
  }
  for (const std::string& arg : spec.Args) {
    if (NamesCodebaseMemory(arg)) return true;
  }
  return false;
}

bool IsStdio(const plugin::Spec& spec) { return plugin::TransportLabel(spec) == "stdio"; }

void DefaultDir(plugin::Spec& spec, std::string_view root) {
  if (spec.Dir.empty()) spec.Dir = std::string(TrimSpace(root));
}

}  // namespace

plugin::Spec ApplyKnownOverrides(plugin::Spec spec, std::string_view root) {
  if (IsCodeGraph(spec)) {
    for (std::string_view name : kCodeGraphReadOnly) {
      spec.ReadOnlyToolNames.insert(std::string(name));
      spec.ReadOnlyToolNames.insert("codegraph_" + std::string(name));
    }
    if (IsStdio(spec)) {
      DefaultDir(spec, root);
      spec.Env.try_emplace("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS", "5000");
    }
    spec.LowPriority = true;
  } else if (IsCodebaseMemory(spec)) {
    if (IsStdio(spec)) DefaultDir(spec, root);
    spec.LowPriority = true;
  }
  return spec;
}

plugin::Spec PluginSpecFromEntry(const config::PluginEntry& entry, std::string_view root) {
  const config::PluginEntry e = entry.ExpandedPlugin();
  plugin::Spec spec;
  spec.Name = e.Name;
  spec.Type = e.Type;
  spec.Command = e.Command;
  spec.Args = e.Args;
  spec.Env = e.Env;
  spec.URL = e.URL;
  spec.Headers = e.Headers;
  return ApplyKnownOverrides(std::move(spec), root);
}

std::vector<plugin::Spec> PluginSpecsForRoot(const std::vector<config::PluginEntry>& entries,
                                             std::string_view root) {
  std::vector<plugin::Spec> out;
  out.reserve(entries.size());
  for (const config::PluginEntry& e : entries) out.push_back(PluginSpecFromEntry(e, root));
  return out;
}

std::vector<plugin::Spec> ApplyKnownPluginOverrides(const std::vector<plugin::Spec>& specs,
                                                    std::string_view root) {
  std::vector<plugin::Spec> out;
  out.reserve(specs.size());
  for (const plugin::Spec& s : specs) out.push_back(ApplyKnownOverrides(s, root));
  return out;
}

std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> PartitionByTier(
    const std::vector<config::PluginEntry>& entries) {
  std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> out;
  for (const config::PluginEntry& e : entries) {
    (e.ResolvedTier() == "eager" ? out.first : out.second).push_back(e);
  }
  return out;
}

std::pair<std::string, bool> MCPStartupNotice(const std::vector<plugin::Failure>& failures) {
  if (failures.empty()) return {"", false};
  std::vector<std::string> names;
  for (size_t i = 0; i < failures.size() && i < 3; ++i) names.push_back(failures[i].Name);
  std::string suffix;
  if (failures.size() > 3) suffix = " (+" + std::to_string(failures.size() - 3) + " more)";
  return {std::to_string(failures.size()) + " MCP server(s) failed to start: " + Join(names, ", ") +
              suffix + " — run /mcp for details",
          true};
}

std::map<std::string, lsp::ServerSpec> LSPSpecs(const config::LSPConfig& cfg) {
  return lsp::MergeSpecs(lsp::DefaultSpecs(), cfg.Servers);
}

}  // namespace vusk::boot

#include "internal/control/management.h"

#include <ctime>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/load.h"
#include "internal/config/migrate.h"
#include "internal/control/compose.h"
#include "internal/control/controller.h"
#include "internal/hook/trust.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/memory/store.h"

namespace vusk::control {
namespace {

// Typed words and error texts quoted back stay short and valid UTF-8, whatever was typed.
constexpr size_t kEchoCodePoints = 200;

std::string Echo(std::string_view text) {
  std::string valid = ToValidUtf8(text);
  std::string cut = FirstCodePoints(valid, kEchoCodePoints);
  if (cut.size() < valid.size()) cut += "…";
  return cut;
}

std::string ErrorText(const Error& err) { return Echo(err.Text()); }

// Lines joined by line feeds: every line ends with one, the last one's removed.
std::string Lines(const std::vector<std::string>& lines) { return Join(lines, "\n"); }

// The configuration of the controller's workspace, read with the trust the workspace has.
Result<config::Config> LoadWorkspaceConfig(const Controller& c) {
  const std::string root = c.WorkspaceRoot().empty() ? std::string(".") : c.WorkspaceRoot();
  return config::LoadForRoot(root, hook::IsTrusted(root));
}

// Chat models, else the listed models, else the single model.
std::vector<std::string> ProviderModels(const config::ProviderEntry& p) {
  std::vector<std::string> models = p.ChatModelList();
  if (models.empty()) models = p.Models;
  if (models.empty() && !p.Model.empty()) models = {p.Model};
  return models;
}

// The provider of the active model: the controller's model reference names it; without one, the
// first configured provider offering the label's model (the label may add " + planner <model>").
std::string ActiveProvider(const config::Config& cfg, const Controller& c) {
  if (!c.ModelRef().empty()) {
    if (std::optional<config::ProviderEntry> e = cfg.ResolveModel(c.ModelRef())) return e->Name;
  }
  std::string model = c.Label();
  if (size_t plus = model.find(" + planner "); plus != std::string::npos) model.resize(plus);
  for (const config::ProviderEntry& p : cfg.Providers) {
    if (!p.Configured()) continue;
    for (const std::string& m : p.ChatModelList()) {
      if (m == model) return p.Name;
    }
  }
  return {};
}

std::string ArchiveTime(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (gmtime_r(&secs, &tm) == nullptr) return {};
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm) == 0) return {};
  return buf;
}

void Unavailable(Controller& c, std::string_view what) {
  c.Notice(std::string(what) + " is unavailable from this frontend");
}

bool HooksCommand(Controller& c, const std::vector<std::string_view>& words, bool remote) {
  const std::string sub = words.size() > 1 ? ToLower(words[1]) : std::string();
  if (sub.empty() || sub == "ls" || sub == "list") {
    std::shared_ptr<hook::Runner> runner = c.HookRunner();
    c.Notice(hookListText(runner ? runner->Hooks() : std::vector<hook::ResolvedHook>{}));
  } else if (sub == "trust" && remote) {
    Unavailable(c, "/hooks trust");
  } else if (sub == "trust") {
    Status st = hook::Trust(c.WorkspaceRoot().empty() ? std::string(".") : c.WorkspaceRoot());
    c.Notice(st.ok() ? "trusted this project's hooks — restart VUSK to load them"
                     : "hooks trust: " + ErrorText(st.error()));
  } else {
    c.Notice("unknown /hooks subcommand " + Echo(words[1]) + " — try: /hooks, /hooks trust");
  }
  return true;
}

bool SkillCommand(Controller& c, const std::vector<std::string_view>& words) {
  const std::string sub = words.size() >= 3 ? ToLower(words[1]) : std::string();
  if (sub != "enable" && sub != "disable") {
    c.Notice(skillListText(c.Skills()));
    return true;
  }
  const std::string name(words[2]);
  Status st = c.SetSkillEnabled(name, sub == "enable");
  if (!st.ok()) {
    c.Notice("skill " + sub + ": " + ErrorText(st.error()));
  } else {
    c.Notice((sub == "enable" ? "enabled skill " : "disabled skill ") + Echo(name) +
             " — restart or refresh the session for the prompt and tools to update");
  }
  return true;
}

bool MCPCommand(Controller& c, const std::vector<std::string_view>& words) {
  if (words.size() >= 3 && words[1] == "connect") {
    const std::string name(words[2]);
    Result<int> tools = c.ConnectConfiguredMCPServer(name);
    c.Notice(tools.ok() ? "connected " + Echo(name) + " — " + std::to_string(*tools) + " tools"
                        : "mcp connect: " + ErrorText(tools.error()));
    return true;
  }
  std::shared_ptr<plugin::Host> host = c.Host();
  std::vector<std::string> connected;
  if (host) {
    for (const plugin::ServerStatus& s : host->Servers()) connected.push_back(s.Name);
  }
  c.Notice(host ? mcpListText(connected, host->Failures()) : mcpListText({}, {}));
  return true;
}

bool ProviderCommand(Controller& c, const std::vector<std::string_view>& words) {
  Result<config::Config> cfg = LoadWorkspaceConfig(c);
  if (!cfg.ok()) {
    c.Notice("provider: " + ErrorText(cfg.error()));
  } else if (words.size() == 1) {
    c.Notice(providerListText(*cfg, ActiveProvider(*cfg, c)));
  } else {
    c.Notice(providerSwitchText(*cfg, std::string(words[1])));
  }
  return true;
}

bool ReloadCommand(Controller& c) {
  if (c.Running()) {
    c.Notice("wait for the current turn to finish, then retry /reload-cmd");
    return true;
  }
  Status st = c.ReloadCommands(Context::Background());
  c.Notice(st.ok() ? "commands reloaded (" + std::to_string(c.Commands().size()) + " available)"
                   : "reload-cmd: " + ErrorText(st.error()));
  return true;
}

}  // namespace

bool ManagementNotice(Controller& c, const std::string& line, bool remote) {
  const std::vector<std::string_view> words = SplitFields(line);
  if (words.empty()) return false;
  const std::string_view cmd = words[0];
  if (cmd == "/mcp") return MCPCommand(c, words);
  if (cmd == "/hooks") return HooksCommand(c, words, remote);
  if (cmd == "/model") {
    Result<config::Config> cfg = LoadWorkspaceConfig(c);
    c.Notice(cfg.ok() ? modelListText(*cfg, c.Label()) : "model: " + ErrorText(cfg.error()));
    return true;
  }
  if (cmd == "/skill" || cmd == "/skills") return SkillCommand(c, words);
  if (cmd == "/memory") {
    c.Notice(memoryListText(c.Memory().get()));
    return true;
  }
  if (cmd == "/migrate" || cmd == "/migration") {
    if (remote) {
      Unavailable(c, cmd);
      return true;
    }
    migration::RunLegacyRescue(
        [&c](const migration::Notice& n) {
          c.Notice(n.Text, n.Level == 0 ? event::Level::Info : event::Level::Warn);
        },
        LegacyConfigMigrator());
    return true;
  }
  if (cmd == "/provider") return ProviderCommand(c, words);
  if (cmd == "/reload-cmd") return ReloadCommand(c);
  return false;
}

migration::ConfigMigrator LegacyConfigMigrator() {
  return [](const std::string& root) -> Result<std::optional<migration::ConfigMigration>> {
    config::MigrationOutcome out = config::MigrateLegacyIfNeededForRoot(root);
    if (out.result) {
      // What was migrated is the news; a part that failed besides goes to the log.
      if (out.error) log::Warn("control", "legacy migration incomplete", {{"err", out.error->Text()}});
      return std::optional<migration::ConfigMigration>(migration::ConfigMigration{out.result->Notice()});
    }
    if (out.error) return *out.error;
    return std::optional<migration::ConfigMigration>();
  };
}

std::optional<skill::Skill> SkillByName(const skill::Store* store, const std::vector<skill::Skill>& enabled,
                                        std::string_view name) {
  if (store != nullptr) return store->Read(name);
  for (const skill::Skill& s : enabled) {
    if (s.Name == name) return s;
  }
  return std::nullopt;
}

std::string modelListText(const config::Config& cfg, const std::string& label) {
  const auto& M = i18n::M();
  std::vector<std::string> lines = {i18n::Sprintf(M.ListModelsHeaderFmt, label)};
  for (const config::ProviderEntry& p : cfg.Providers) {
    if (!p.Configured()) continue;
    for (const std::string& m : p.ChatModelList()) lines.push_back("  " + p.Name + "/" + m);
  }
  lines.push_back(M.ListModelsHint);
  return Lines(lines);
}

std::string providerListText(const config::Config& cfg, const std::string& active_provider) {
  std::vector<std::string> lines = {i18n::M().ProviderListHeader};
  for (const config::ProviderEntry& p : cfg.Providers) {
    if (!p.Configured()) continue;
    const std::string marker = !active_provider.empty() && p.Name == active_provider ? " (active)" : "";
    lines.push_back(i18n::Sprintf("  %s — %d models%s", p.Name, ProviderModels(p).size(), marker));
  }
  lines.push_back("switch with /provider <name>");
  return Lines(lines);
}

std::string providerSwitchText(const config::Config& cfg, const std::string& name) {
  const auto& M = i18n::M();
  for (const config::ProviderEntry& p : cfg.Providers) {
    if (!p.Configured() || p.Name != name) continue;
    const std::vector<std::string> models = ProviderModels(p);
    if (models.empty()) return i18n::Sprintf(M.ProviderNoModelsFmt, p.Name);
    if (models.size() == 1) {
      return i18n::Sprintf("provider %s — model: %s (switch with /model %s/%s)", p.Name, models[0], p.Name,
                           models[0]);
    }
    std::vector<std::string> lines = {i18n::Sprintf("provider %s — %d models:", p.Name, models.size())};
    for (const std::string& m : models) lines.push_back("  " + p.Name + "/" + m);
    lines.push_back("switch with /model " + p.Name + "/<model>");
    return Lines(lines);
  }
  return i18n::Sprintf(M.ProviderUnknownFmt, Echo(name));
}

std::string memoryListText(const memory::Set* set) {
  const auto& M = i18n::M();
  if (set == nullptr) return M.ListMemoryNone;
  const std::vector<memory::Memory> saved = set->Store.List();
  const std::vector<memory::ArchivedMemory> archived = set->Store.ListArchived();
  if (set->Docs.empty() && saved.empty() && archived.empty()) return M.ListMemoryNone;
  std::vector<std::string> lines;
  auto section = [&lines](const std::string& header) {
    if (!lines.empty()) lines.emplace_back();
    lines.push_back(header);
  };
  if (!set->Docs.empty()) {
    section(M.ListMemoryHeader);
    for (const memory::Source& d : set->Docs) lines.push_back("  (" + d.Scope + ") " + d.Path);
  }
  if (!saved.empty()) {
    section(M.ListMemorySaved);
    for (const memory::Memory& m : saved) {
      lines.push_back("  [" + memory::DisplayTitle(m.Title, m.Name) + "](" + m.Name + ".md) (" + m.Type + ") " +
                      memory::OneLine(m.Description));
    }
  }
  if (!archived.empty()) {
    section(M.ListMemoryArchived);
    for (const memory::ArchivedMemory& a : archived) {
      const std::string when = a.ArchivedAt == kZeroTime ? std::string() : " — " + ArchiveTime(a.ArchivedAt);
      lines.push_back("  [" + memory::DisplayTitle(a.Memory.Title, a.Memory.Name) + "](" + a.Path + ") (" +
                      a.Memory.Type + ")" + when + " " + memory::OneLine(a.Memory.Description));
    }
  }
  return Lines(lines);
}

std::string skillListText(const std::vector<skill::Skill>& enabled) {
  const auto& M = i18n::M();
  if (enabled.empty()) return M.ListSkillsNone;
  std::vector<std::string> lines = {i18n::Sprintf(M.ListSkillsHeaderFmt, enabled.size())};
  for (const skill::Skill& s : enabled) {
    const std::string tag = s.RunAs == skill::kRunSubagent ? " 🧬" : "";
    lines.push_back("  /" + s.Name + tag + " — " + s.Description);
  }
  return Lines(lines);
}

std::string hookListText(const std::vector<hook::ResolvedHook>& hooks) {
  const auto& M = i18n::M();
  if (hooks.empty()) return M.ListHooksNone;
  std::vector<std::string> lines = {i18n::Sprintf(M.ListHooksHeaderFmt, hooks.size())};
  for (const hook::ResolvedHook& h : hooks) {
    const std::string match = h.config.match.empty() ? "*" : h.config.match;
    lines.push_back("  " + h.event + " [" + h.scope + "] " + match + " — " + h.config.command);
  }
  return Lines(lines);
}

std::string mcpListText(const std::vector<std::string>& connected, const std::vector<plugin::Failure>& failures) {
  const auto& M = i18n::M();
  if (connected.empty() && failures.empty()) return M.ListMcpNone;
  std::vector<std::string> lines = {M.ListMcpHeader};
  for (const std::string& name : connected) lines.push_back("  " + name);
  if (!failures.empty()) {
    lines.emplace_back();
    lines.push_back("MCP startup failures:");
    for (const plugin::Failure& f : failures) lines.push_back("  " + f.Name + " (" + f.Transport + "): " + f.Error);
  }
  return Lines(lines);
}

}  // namespace vusk::control

// Tool servers, skills and their configuration while a conversation is open: connecting,
// importing, removing and disconnecting servers keeps the host and the session's tool registry
// consistent. Edits load and save exactly one file, the workspace's vusk.toml when it exists,
// else the user's config.toml, never the merged configuration.
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/accessors.h"
#include "internal/config/edit.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/control/compose.h"
#include "internal/control/controller.h"
#include "internal/control/management.h"
#include "internal/plugin/entry_settings.h"
#include "internal/plugin/naming.h"
#include "internal/skill/render.h"

namespace vusk::control {

std::string Controller::ConfigEditPath() const {
  const std::string root = workspace_root_.empty() ? "." : workspace_root_;
  const std::string project = (std::filesystem::path(root) / "vusk.toml").string();
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(project, ec))) return project;
  return config::UserConfigPath();
}

namespace {
Result<config::Config> LoadEditTarget(const std::string& path) {
  return config::LoadForEditWithoutCredentials(path);
}
}  // namespace

std::shared_ptr<plugin::Host> Controller::Host() const {
  std::lock_guard lock(mcp_mu_);
  return host_;
}

Result<int> Controller::ConnectSpec(const plugin::Spec& spec) {
  std::shared_ptr<plugin::Host> host;
  {
    std::lock_guard lock(mcp_mu_);
    if (!host_) {
      auto started = plugin::Host::Start(plugin_ctx_, {}, plugin::StartPolicy{});
      if (!started.ok()) return started.error();
      host_ = std::shared_ptr<plugin::Host>(std::move(started->host));
    }
    host = host_;
  }
  // What stood for the server before (placeholders, an earlier listing) gives way to its tools.
  const std::vector<std::string> earlier = host->RecordedNames(spec.Name);
  Result<std::vector<tool::ToolPtr>> tools = host->Add(plugin_ctx_, spec);
  if (!tools.ok()) {
    if (!plugin::IsServerAlreadyConnected(tools.error())) return tools.error();
    auto [limited, stop] = Context::WithTimeout(plugin_ctx_, std::chrono::seconds(5));
    tools = host->ToolsFor(limited, spec.Name);
    stop();
    if (!tools.ok()) return tools.error();
  }
  if (registry_) {
    registry_->ResumePrefix(plugin::ToolPrefix(spec.Name));
    registry_->RemoveNames(earlier);
    for (const tool::ToolPtr& t : *tools) registry_->Add(t);
  }
  return static_cast<int>(tools->size());
}

Result<int> Controller::ConnectMCPServer(const config::PluginEntry& entry) { return ConnectSpec(plugin::PluginSpecFromEntry(entry, workspace_root_)); }

Result<int> Controller::AddMCPServer(const config::PluginEntry& entry) {
  const int count = VUSK_TRY(ConnectMCPServer(entry));
  std::optional<Error> rejected;
  Status saved = config::EditFile(ConfigEditPath(), [&](config::Config* cfg) -> Status {
    if (Status st = config::UpsertPlugin(cfg, entry); !st.ok()) {
      rejected = st.error();
      return st;
    }
    return Ok();
  });
  if (rejected) return Error::Wrap("connected, but config rejected the entry", *rejected);
  if (!saved.ok()) return Error::Wrap("connected, but saving config failed", saved.error());
  return count;
}

Result<int> Controller::ConnectConfiguredMCPServer(const std::string& name) {
  config::Config cfg = VUSK_TRY(LoadEditTarget(ConfigEditPath()));
  for (const config::PluginEntry& e : cfg.Plugins) {
    if (e.Name == name) return ConnectMCPServer(e);
  }
  return Error::New("no configured MCP server named " + Quote(name));
}

Result<ImportCounts> Controller::ImportMCPEntries(const std::vector<config::PluginEntry>& entries) {
  ImportCounts n;
  Status saved = config::EditFile(ConfigEditPath(), [&](config::Config* cfg) -> Status {
    std::set<std::string> known;
    for (const auto& e : cfg->Plugins) known.insert(e.Name);
    for (const auto& e : entries) {
      VUSK_TRY(config::UpsertPlugin(cfg, e));
      (known.count(e.Name) ? n.updated : n.added)++;
      known.insert(e.Name);
    }
    return Ok();
  });
  if (!saved.ok()) return saved.error();
  std::set<std::string> connected;
  if (auto host = Host()) {
    for (auto& s : host->ServerNames()) connected.insert(s);
  }
  for (const auto& e : entries) {
    if (connected.count(e.Name)) {
      ++n.skipped;
      continue;
    }
    (ConnectMCPServer(e).ok() ? n.connected : n.failed)++;
  }
  n.total = static_cast<int>(entries.size());
  return n;
}

std::vector<std::string> Controller::ConfiguredMCPNames() {
  auto cfg = LoadEditTarget(ConfigEditPath());
  if (!cfg.ok()) return {};
  std::vector<std::string> out;
  for (const auto& e : cfg->Plugins) out.push_back(e.Name);
  return out;
}

std::vector<std::string> Controller::DisconnectedMCPNames() {
  std::set<std::string> connected;
  if (auto host = Host()) {
    for (auto& s : host->ServerNames()) connected.insert(s);
  }
  std::vector<std::string> out;
  for (auto& name : ConfiguredMCPNames()) {
    if (!connected.count(name)) out.push_back(name);
  }
  return out;
}

Controller::Dropped Controller::Disconnect(const std::string& name) {
  auto host = Host();
  if (!host) return {};
  plugin::Host::Removed r = host->Remove(name);
  return {r.found, registry_ ? registry_->RemoveNames(r.tool_names) : 0};
}

std::pair<bool, std::optional<Error>> Controller::RemoveMCPServer(const std::string& name) {
  const bool was_connected = Disconnect(name).connected;
  bool removed = false;
  constexpr std::string_view kNoEntry = "control_no_plugin_entry";
  // Nothing is written unless an entry goes.
  Status st = config::EditFile(ConfigEditPath(), [&](config::Config* cfg) -> Status {
    removed = config::RemovePlugin(cfg, name);
    if (!removed) return Error::New("no entry", std::string(kNoEntry));
    return Ok();
  });
  if (!st.ok() && !st.error().Has(kNoEntry)) return {was_connected, st.error()};
  if (was_connected || removed) return {was_connected, std::nullopt};
  return {false, Error::New("no MCP server named " + Quote(name))};
}

bool Controller::DisconnectMCPServer(const std::string& name) {
  const Dropped d = Disconnect(name);
  return d.connected || d.tools > 0;
}

bool Controller::UnregisterMCPServerTools(const std::string& name) {
  if (!registry_) return false;
  registry_->SuspendPrefix(plugin::ToolPrefix(name));
  return true;
}

std::vector<skill::Skill> Controller::Skills() const { return skill_store_ ? skill_store_->List() : skills_; }

std::vector<skill::Skill> Controller::AllSkills() const {
  if (all_skill_store_) return all_skill_store_->List();
  return all_skills_.empty() ? skills_ : all_skills_;
}

std::vector<skill::Skill> Controller::DisabledSkills() const {
  auto cfg = LoadEditTarget(config::SkillTogglesPath());
  if (!cfg.ok()) return {};
  std::vector<skill::Skill> out;
  for (auto& s : AllSkills()) {
    if (cfg->IsSkillDisabled(s.Name)) out.push_back(s);
  }
  return out;
}

bool Controller::SkillEnabled(const std::string& name) const {
  auto cfg = LoadEditTarget(config::SkillTogglesPath());
  return !cfg.ok() || !cfg->IsSkillDisabled(name);
}

Status Controller::SetSkillEnabled(const std::string& name, bool enabled) {
  const std::string key = config::SkillNameKey(name);
  for (const skill::Skill& s : AllSkills()) {
    if (!key.empty() && config::SkillNameKey(s.Name) == key) {
      return config::EditFile(config::SkillTogglesPath(),
                              [&](config::Config* cfg) { return config::SetSkillEnabled(cfg, s.Name, enabled); });
    }
  }
  return Error::New("unknown skill: " + name);
}

std::vector<command::Command> Controller::Commands() const {
  auto list = commands_.load();
  return list ? *list : std::vector<command::Command>{};
}

Status Controller::ReloadCommands(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  command::Loaded loaded =
      command::Load(config::CommandDirsForRoot(workspace_root_), command::kMaxCommandEntries, workspace_root_);
  if (registry_) registry_->Add(command::NewSlashCommandTool(command::SlashEntries(Skills(), loaded.commands)));
  commands_.store(std::make_shared<const std::vector<command::Command>>(std::move(loaded.commands)));
  if (loaded.err) return *loaded.err;
  return Ok();
}

std::optional<std::string> Controller::CustomCommand(const std::string& input) const {
  std::vector<std::string> words = InputWords(input);
  if (words.empty()) return std::nullopt;
  std::string name = words[0];
  if (name.starts_with("/")) name.erase(0, 1);
  auto list = commands_.load();
  if (!list) return std::nullopt;
  for (const command::Command& cmd : *list) {
    if (cmd.Name == name) return cmd.Render(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  return std::nullopt;
}

std::optional<std::string> Controller::RunSkill(const std::string& input) const {
  const std::vector<std::string> words = InputWords(input);
  if (words.empty()) return std::nullopt;
  std::string name = words[0];
  if (name.starts_with("/")) name.erase(0, 1);
  std::optional<skill::Skill> found = SkillByName(skill_store_.get(), skills_, name);
  if (!found) return std::nullopt;
  std::string args;
  for (size_t i = 1; i < words.size(); ++i) args += (i > 1 ? " " : "") + words[i];
  return skill::Render(*found, args);
}

Result<std::optional<std::string>> Controller::MCPPrompt(const Context& ctx, const std::string& input) {
  const std::vector<std::string> words = InputWords(input);
  if (words.empty()) return std::optional<std::string>{};
  std::string name = words[0];
  if (name.starts_with("/")) name.erase(0, 1);
  auto host = Host();
  if (!host) return std::optional<std::string>{};
  for (const plugin::Prompt& p : host->Prompts()) {
    if (p.Name != name) continue;
    // Declared arguments take the following words in order; surplus words are dropped.
    std::map<std::string, std::string> args;
    for (size_t i = 0; i < p.Args.size() && i + 1 < words.size(); ++i) args[p.Args[i].Name] = words[i + 1];
    std::string text = VUSK_TRY(p.Get(ctx, args));
    return std::optional<std::string>(std::move(text));
  }
  return std::optional<std::string>{};
}

}  // namespace vusk::control

/*
 * Runs the protocol server on standard input and output and answers what it asks of its factory.
 * Building a session and describing its config state start alike: the working directory becomes a
 * root path, and the session's own model is preferred to the flag's. The config state goes on to
 * resolve that choice to one provider entry, from which it derives the current model, the effort
 * option and the override it reports. A serving error ends as a printed line and exit code 1.
 */
#include "internal/cli/acp_command.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/boot/assembly.h"
#include "internal/cli/entry.h"
#include "internal/cli/flags.h"
#include "internal/cli/signal_watch.h"
#include "internal/config/effort.h"
#include "internal/config/load.h"
#include "internal/config/migrate.h"
#include "internal/config/paths.h"
#include "internal/config/upgrade.h"
#include "internal/hook/trust.h"

namespace vusk::cli {
namespace {

// The working directory a session runs in: the given one, else the process's.
Result<std::string> SessionRoot(std::string_view cwd) {
  std::string root(TrimSpace(cwd));
  if (root.empty()) {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    // A failed lookup sets ec instead of throwing and leaves root empty; the check below lets that
    // through, so callers can receive an empty root.
    if (!ec) root = here.string();
  }
  if (!root.empty() && root.front() != '/') return Error::New("session cwd must be an absolute path: " + root);
  return root;
}

}  // namespace

std::string firstNonEmpty(const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    if (!TrimSpace(v).empty()) return std::string(TrimSpace(v));
  }
  return "";
}

std::pair<std::vector<acp::ConfigSelectOption>, std::vector<acp::ModelInfo>> acpModelOptions(
    const config::Config* cfg) {
  std::pair<std::vector<acp::ConfigSelectOption>, std::vector<acp::ModelInfo>> out;
  if (!cfg) return out;
  for (const config::ProviderEntry& p : cfg->Providers) {
    if (!p.Configured()) continue;
    for (const std::string& m : p.ChatModelList()) {
      const std::string ref = p.Name + "/" + m;
      out.first.push_back({ref, ref, p.Name});
      out.second.push_back({ref, ref, p.Name});
    }
  }
  return out;
}

std::vector<acp::ConfigSelectOption> acpEffortOptions(const std::vector<std::string>& levels) {
  std::vector<acp::ConfigSelectOption> out;
  for (const std::string& level : levels) {
    std::string name = level;
    if (level == "xhigh") {
      name = "XHigh";
    } else if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') {
      // "medium" is shown as "Medium"; an empty level keeps an empty name. The value pushed below
      // stays the raw level.
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
    }
    out.push_back({level, name, ""});
  }
  return out;
}

Result<std::shared_ptr<control::Controller>> AcpFactory::NewSession(const Context& ctx,
                                                                    const acp::SessionParams& params) {
  const std::string root = VUSK_TRY(SessionRoot(params.Cwd));
  boot::Options o;
  // Both may be blank: the empty string is then passed on, without the configured default that
  // ConfigState falls back to.
  o.Model = firstNonEmpty({params.Model, model_});
  o.RequireKey = true;
  o.Sink = params.Sink;
  o.EffortOverride = params.EffortOverride;
  o.WorkspaceRoot = root;
  o.ExtraPlugins = params.MCPServers;
  return boot::Build(ctx, std::move(o));
}

Result<acp::SessionConfigState> AcpFactory::ConfigState(const Context&, const acp::SessionConfigStateParams& params) {
  const std::string root = VUSK_TRY(SessionRoot(params.Cwd));
  (void)config::MigrateLegacyIfNeededForRoot(root);
  (void)config::MigrateMCPToUserConfigOnUpgrade({root});
  // Loaded after both migrations, so that it reads what they may have written. Their results are
  // dropped: a failed migration does not by itself end the call.
  config::Config cfg = VUSK_TRY(config::LoadForRoot(root, hook::IsTrusted(root)));
  const std::string ref = firstNonEmpty({params.Model, model_, cfg.DefaultModel});
  if (ref.empty()) return Error::New("no default_model configured");
  std::optional<config::ProviderEntry> entry = cfg.ResolveModel(ref);
  if (!entry) return Error::New("unknown model " + Quote(ref));
  if (!entry->Configured()) return Error::New("model " + Quote(ref) + " is not configured");
  const std::string current = entry->Name + "/" + entry->Model;

  auto [choices, models] = acpModelOptions(&cfg);
  bool listed = false;
  for (const acp::ConfigSelectOption& c : choices) listed = listed || c.Value == current;
  // The resolved model may be missing from its provider's chat list. Adding it to both lists keeps
  // the current value among the choices offered.
  if (!listed) {
    choices.push_back({current, current, entry->Name});
    models.push_back({current, current, entry->Name});
  }

  // Unset means there is no override to report, blank text means auto, and otherwise this is the
  // normalized level. Where the entry accepts "high", " HIGH " comes out as "high"; a refused
  // "extreme" comes out empty.
  std::optional<std::string> override_out;
  // The entry is a local copy, so changing its effort leaves cfg alone. It must happen before the
  // capability and display lookups below, which read the entry.
  if (params.EffortOverride) {
    if (TrimSpace(*params.EffortOverride).empty()) {
      entry->Effort.clear();
      override_out = *params.EffortOverride;
    } else if (auto level = config::NormalizeEffort(&*entry, *params.EffortOverride); level.ok()) {
      entry->Effort = *level;
      override_out = *level;
    } else {
      entry->Effort.clear();
      override_out = "";
    }
  }

  acp::SessionConfigState state;
  state.ConfigOptions.push_back({.ID = "model", .Name = "Model", .Category = "model", .Type = "select",
                                 .CurrentValue = current, .Options = choices});
  const config::EffortCapability cap = config::EffortCapabilityForEntry(&*entry);
  if (cap.Supported) {
    std::string effort = config::EffortDisplay(&*entry);
    bool known = false;
    for (const std::string& l : cap.Levels) known = known || l == effort;
    // An effort outside the capability's levels is shown as "auto" with an empty override, even
    // when the session asked for no override.
    if (!known) {
      effort = "auto";
      override_out = "";
    }
    state.ConfigOptions.push_back({.ID = "effort", .Name = "Effort", .Category = "thought_level",
                                   .Type = "select", .CurrentValue = effort,
                                   .Options = acpEffortOptions(cap.Levels)});
  } else if (params.EffortOverride) {
    // Without effort support there is no effort option, but an override that was asked for is
    // still answered, with an empty string.
    override_out = "";
  }
  state.Model = current;
  state.EffortOverride = override_out;
  state.Models = acp::SessionModelState{.AvailableModels = models, .CurrentModelID = current};
  return state;
}

std::string AcpFactory::SessionDir() const { return config::SessionDir(); }

int acpCommand(const std::vector<std::string>& args, std::string_view version) {
  FlagSet fs("acp");
  std::string& model = fs.String("model", "", "provider name (default: config default_model)");
  if (!fs.Parse(args).ok()) return 2;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Declared outside the block so that it outlives the watch and the factory, which are destroyed
  // before the result is reported.
  Status end = Ok();
  {
    // A stop asked by signal ends like a closed input: running prompts answer "cancelled" and
    // every session is saved and closed (the default action of SIGTERM would lose them).
    SignalWatch watch(cancel, {SIGINT, SIGTERM});
    AcpFactory factory(model);
    end = acp::Serve(ctx, STDIN_FILENO, STDOUT_FILENO, factory, {"vusk", std::string(version)});
  }
  if (!end.ok()) {
    printErrorLine(end.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace vusk::cli

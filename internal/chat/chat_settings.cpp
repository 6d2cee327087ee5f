// The settings commands of the chat screen: provider, reasoning effort, interface language,
// visible reasoning language, automatic plan mode and theme. Each shows the current value when
// given no argument; a change is written through config::EditFile (which refuses a file that
// exists but does not load, so a broken file is never replaced by defaults) and then applied to
// the running chat. A provider or effort change rebuilds the controller like a model switch.
#include <algorithm>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/chat/autoplan.h"
#include "internal/chat/box.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/reasoning_language.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/chat/theme_command.h"
#include "internal/chat/theme_styles.h"
#include "internal/chat/view_helpers.h"
#include "internal/config/accessors.h"
#include "internal/config/edit.h"
#include "internal/config/effort.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

namespace fs = std::filesystem;

struct currentProvider {
  config::ProviderEntry entry;
  std::string ref;
};

// The provider entry of `modelRef` (the default model when blank) in the configuration as it
// now stands, and the reference with the entry's model spelled out.
Result<currentProvider> currentConfigProvider(const std::string& modelRef) {
  auto cfg = loadChatConfig();
  if (!cfg.ok()) return cfg.error();
  const std::string ref = TrimSpace(modelRef).empty() ? cfg->DefaultModel : modelRef;
  auto entry = cfg->ResolveModel(ref);
  if (!entry) return Error::New(i18n::Sprintf("unknown model %q", ref));
  if (ref != entry->Name && ref.find('/') != std::string::npos) return currentProvider{*entry, ref};
  return currentProvider{*entry, entry->Name + "/" + entry->Model};
}

// A provider's models: its chat models, else its models, else its single model.
std::vector<std::string> providerModels(const config::ProviderEntry& p) {
  std::vector<std::string> out = p.ChatModelList();
  if (out.empty()) out = p.Models;
  if (out.empty() && !p.Model.empty()) out.push_back(p.Model);
  return out;
}

Result<std::string> normalizeLanguageArg(std::string_view raw) {
  const std::string v = ToLower(TrimSpace(raw));
  if (v.empty() || v == "auto" || v == "detect" || v == "default") return std::string();
  if (v == "en" || v == "english") return std::string("en");
  if (v == "zh" || v == "cn" || v == "chinese" || v == "中文") return std::string("zh");
  return Error::New("usage: /language auto|en|zh");
}

bool sameConfigPath(const std::string& a, const std::string& b) {
  std::error_code ec;
  auto norm = [&](const std::string& p) {
    fs::path abs = fs::absolute(p, ec);
    return (ec ? fs::path(p) : abs).lexically_normal();
  };
  return norm(a) == norm(b);
}

// Choosing auto in a project file must not leave the user file's language in force.
Status clearUserLanguageOverride(const std::string& written) {
  const std::string user = config::userConfigPath();
  if (user.empty() || sameConfigPath(user, written)) return Ok();
  std::error_code ec;
  if (!fs::exists(user, ec)) return Ok();
  auto cfg = config::LoadForEditWithoutCredentials(user);
  if (!cfg.ok()) return cfg.error();
  if (TrimSpace(cfg->Language).empty()) return Ok();
  return config::EditFile(user, [](config::Config* c) {
    c->Language.clear();
    return Ok();
  });
}

std::string describeLanguages(const std::string& current, const std::string& resolved) {
  const auto& M = i18n::M();
  const std::pair<std::string, std::string> tags[] = {{"auto", M.ArgLanguageAuto}, {"en", M.ArgLanguageEn}, {"zh", M.ArgLanguageZh}};
  std::vector<std::string> lines;
  for (const auto& [tag, hint] : tags) {
    std::string h = hint;
    if (tag == current) {
      h += " · " + M.ArgThemeCurrent;
      if (tag == "auto") h += " · " + resolved;
    }
    lines.push_back(std::string(tag == current ? "• " : "  ") + padRight(tag, 6) + " " + h);
  }
  return Join(lines, "\n");
}

}  // namespace

void chatTUI::refreshEffortStatus() {
  effortLevel.clear();
  auto cur = currentConfigProvider(modelRef);
  if (cur.ok() && config::EffortCapabilityForEntry(&cur->entry).Supported) effortLevel = config::EffortDisplay(&cur->entry);
}

// --- Providers.

void chatTUI::runProviderCommand(const std::vector<std::string>& args) {
  const auto& M = i18n::M();
  auto cfgNow = loadChatConfig();
  if (!cfgNow.ok()) return notice("provider: " + cfgNow.error().Text());
  const size_t slash = modelRef.find('/');
  const std::string current = slash == std::string::npos ? "" : modelRef.substr(0, slash);
  const int w = width > 0 ? width : defaultViewWidth;
  if (args.size() < 2) {
    std::vector<std::string> lines = {viewHeader(M.ProviderListHeader)};
    for (const auto& p : cfgNow->Providers) {
      if (!p.Configured()) continue;
      const std::vector<std::string> models = providerModels(p);
      const std::string modelLabel = models.size() == 1 ? models[0] : i18n::Sprintf("%d models", static_cast<int>(models.size()));
      lines.push_back("  " + padRight(tui::Sanitize(p.Name), 16) + "  " + padRight(tui::Sanitize(modelLabel), 20) + "  " +
                        paint(activeCLITheme().faint, p.Kind) + (p.Name == current ? "  " + viewStatus("active") : ""));
    }
    lines.push_back(viewHint(compactEnd("switch with /provider <name>", std::max(1, w))));
    return commit(Join(lines, "\n"));
  }
  const std::string name = args[1];
  const config::ProviderEntry* found = nullptr;
  for (const auto& p : cfgNow->Providers) {
    if (p.Name == name && p.Configured()) {
      found = &p;
      break;
    }
  }
  if (!found) return notice(i18n::Sprintf(M.ProviderUnknownFmt, name));
  const std::vector<std::string> models = providerModels(*found);
  if (models.empty()) return notice(i18n::Sprintf(M.ProviderNoModelsFmt, name));
  if (models.size() == 1) return runModelSubcommand({"/model", name + "/" + models[0]});
  if (name == current) return notice(i18n::Sprintf(M.ProviderAlreadyOnFmt, name));
  std::vector<std::string> lines = {viewHeader(M.ProviderPickLabel, tui::Sanitize(name))};
  for (const std::string& m : models) lines.push_back("  " + tui::Sanitize(m));
  lines.push_back(viewHint(compactEnd(i18n::Sprintf("switch with /model %s/<model>", tui::Sanitize(name)), std::max(1, w))));
  commit(Join(lines, "\n"));
}

// --- Reasoning effort.

void chatTUI::runEffortCommand(const std::vector<std::string>& args) {
  auto cur = currentConfigProvider(modelRef);
  if (!cur.ok()) return notice("effort: " + cur.error().Text());
  const config::ProviderEntry& entry = cur->entry;
  const config::EffortCapability cap = config::EffortCapabilityForEntry(&entry);
  if (!cap.Supported) return notice(i18n::Sprintf("effort is not configurable for %s", entry.Name));
  if (args.size() < 2) {
    return notice(i18n::Sprintf("effort for %s: %s (default: %s; options: %s)", entry.Name, config::EffortDisplay(&entry),
                                cap.Default, Join(cap.Levels, "|")));
  }
  if (args.size() > 2) return notice("usage: /effort " + Join(cap.Levels, "|"));
  auto level = config::NormalizeEffort(&entry, args[1]);
  if (!level.ok()) return notice(level.error().Text());
  if (!buildController) return notice(i18n::M().ModelSwitchUnavailable);
  if (state == tuiRunning || (ctrl && ctrl->Running())) return notice("finish or cancel the current turn before changing effort");
  if (userConfigFile.empty()) return notice("effort: cannot resolve user config directory");
  const std::string lv = *level;
  Status st = config::EditFile(userConfigFile, [&](config::Config* c) -> Status {
    const bool present = std::any_of(c->Providers.begin(), c->Providers.end(), [&](const auto& p) { return p.Name == entry.Name; });
    if (!present) VUSK_TRY(config::UpsertProvider(c, entry));
    for (const auto& p : c->Providers) {
      if (p.Name == entry.Name && config::isAnthropicEntry(&p) && !lv.empty() && TrimSpace(p.Thinking).empty()) {
        VUSK_TRY(config::SetProviderThinking(c, entry.Name, "adaptive"));
        break;
      }
    }
    return config::SetProviderEffort(c, entry.Name, lv);
  });
  if (!st.ok()) return notice("effort: " + st.error().Text());
  const std::string shown = lv.empty() ? "auto" : lv;
  notice(i18n::Sprintf("setting effort for %s to %s…", entry.Name, shown));
  rebuildController(cur->ref, false);
  notice(i18n::Sprintf("effort for %s set to %s", entry.Name, shown));
}

// --- Languages and plan mode.

void chatTUI::runLanguageSubcommand(const std::vector<std::string>& args) {
  const auto& M = i18n::M();
  if (args.size() < 2) {
    auto cfgNow = loadChatConfig();
    if (!cfgNow.ok()) return notice("language: " + cfgNow.error().Text());
    const std::string configured(TrimSpace(cfgNow->Language));
    const std::string resolved = i18n::DetectLanguage(configured);
    const auto& now = i18n::M();
    return notice(now.LanguageHeader + "\n" + describeLanguages(configured.empty() ? "auto" : configured, resolved) + "\n" + now.LanguageHint);
  }
  if (args.size() > 2) return notice(M.LanguageHint);
  auto lang = normalizeLanguageArg(args[1]);
  if (!lang.ok()) return notice(lang.error().Text());
  std::string path;
  std::error_code ec;
  if (fs::exists("vusk.toml", ec)) path = "vusk.toml";
  if (path.empty()) path = config::SourcePathForRoot(".");
  if (path.empty()) path = userConfigFile;
  if (path.empty()) return notice("language: cannot resolve config path");
  const std::string value = *lang;
  if (Status st = config::EditFile(path, [&](config::Config* c) { return config::SetLanguage(c, value); }); !st.ok()) {
    return notice("language: " + st.error().Text());
  }
  if (value.empty()) {
    if (Status st = clearUserLanguageOverride(path); !st.ok()) return notice("language: " + st.error().Text());
  }
  const std::string resolved = i18n::DetectLanguage(value);
  notice(i18n::Sprintf(i18n::M().LanguageChangedFmt, value.empty() ? "auto" : value, resolved));
}

void chatTUI::runReasoningLanguageCommand(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    auto cfgNow = loadChatConfig();
    if (!cfgNow.ok()) return notice("reasoning-language: " + cfgNow.error().Text());
    const std::string mode = cliReasoningLanguageMode(config::NormalizeReasoningLanguage(cfgNow->Agent.ReasoningLanguage));
    return notice(i18n::Sprintf("reasoning-language: %s (usage: /reasoning-language auto|zh|en)", mode));
  }
  if (args.size() > 2) return notice("usage: /reasoning-language auto|zh|en");
  if (state == tuiRunning || (ctrl && ctrl->Running())) {
    return notice("finish or cancel the current turn before changing reasoning-language");
  }
  auto mode = parseCLIReasoningLanguage(args[1]);
  if (!mode.ok()) return notice("reasoning-language: " + mode.error().Text());
  if (userConfigFile.empty()) return notice("reasoning-language: cannot resolve config path");
  std::string stored;
  Status st = config::EditFile(userConfigFile, [&](config::Config* c) -> Status {
    VUSK_TRY(config::SetReasoningLanguage(c, *mode));
    stored = config::NormalizeReasoningLanguage(c->Agent.ReasoningLanguage);
    return Ok();
  });
  if (!st.ok()) return notice("reasoning-language: " + st.error().Text());
  if (ctrl) ctrl->SetReasoningLanguage(stored);
  notice(i18n::Sprintf("reasoning-language set to %s", cliReasoningLanguageMode(stored)));
}

void chatTUI::runAutoPlanCommand(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    auto cfgNow = loadChatConfig();
    if (!cfgNow.ok()) return notice("auto-plan: " + cfgNow.error().Text());
    return notice(i18n::Sprintf("auto-plan: %s (usage: /auto-plan off|on)", cliAutoPlanMode(cfgNow->Agent.AutoPlan)));
  }
  if (args.size() > 2) return notice("usage: /auto-plan off|on");
  if (state == tuiRunning || (ctrl && ctrl->Running())) return notice("finish or cancel the current turn before changing auto-plan");
  if (userConfigFile.empty()) return notice("auto-plan: cannot resolve config path");
  std::string stored;
  Status st = config::EditFile(userConfigFile, [&](config::Config* c) -> Status {
    VUSK_TRY(config::SetAutoPlan(c, args[1]));
    stored = c->Agent.AutoPlan;
    return Ok();
  });
  if (!st.ok()) return notice("auto-plan: " + st.error().Text());
  if (ctrl) ctrl->SetAutoPlan(stored);
  notice(i18n::Sprintf("auto-plan set to %s", cliAutoPlanMode(stored)));
}

// --- Theme.

void chatTUI::runThemeCommand(const std::string& line) {
  ThemeCommandHost host;
  host.notice = [this](const std::string& text) { notice(text); };
  host.noticePainted = [this](const std::string& text) { noticePainted(text); };
  host.refreshRuntimeTheme = [this] {
    refreshCLIStyles();
    applyTextareaTheme(input);
    spinner.SetStyle(themeStyle(activeCLITheme().accent));
    wrapWidth_ = -1;  // the wrapped transcript is drawn again in the new palette
    transcriptDirty = true;
  };
  host.configPath = userConfigFile;
  runThemeSubcommand(line, host);
}

}  // namespace vusk::chat

// The configuration document: one record from which every part of the system reads its settings
// (providers, tool servers, permissions, sandbox, proxy, skills, language servers, bots, server
// mode and the look of both front ends). The same schema serves the user file `config.toml` and
// the project file `vusk.toml`; the loader starts from `Default()` and lays the files over it.
//
// Invariant: fields keep the values as the file or the caller gave them. Trimming, lower-casing,
// aliases, clamping and fallbacks happen only in the accessors below, so every reader sees the
// same normalised value. Optional ints and bools are std::optional so "not set" differs from 0
// or false; so are the lists whose absence means something else than an empty list (`keep`,
// `vision_models`). Fields marked "run time" are never read from or written to a file.
//
//   config::Config cfg = config::Default();
//   std::string theme = cfg.DesktopTheme();          // "light" for an empty or unknown value
//   const config::ProviderEntry* p = cfg.Provider("deepseek-pro");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/netclient/proxy_settings.h"
#include "internal/provider/pricing.h"

namespace vusk::config {

// Error code of a model whose provider needs a key that is not stored: front ends add how to
// store one.
inline constexpr std::string_view kMissingKeyCode = "missing_api_key";
// Detail of that error: the credential's name.
struct MissingKeyDetail : ErrorDetail {
  explicit MissingKeyDetail(std::string name) : Name(std::move(name)) {}
  std::string Name;
};

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;
using PriceMap = std::map<std::string, provider::Pricing>;

// Built-in hosts of the vendors' public endpoints, lower case. Each user says how it compares.
inline constexpr std::string_view kDeepSeekAPIHost = "api.deepseek.com";
inline constexpr std::string_view kDeepSeekDomain = "deepseek.com";
inline constexpr std::string_view kOpenAIAPIHost = "api.openai.com";
inline constexpr std::string_view kMiniMaxAPIHost = "api.minimaxi.com";
inline constexpr std::string_view kMiniMaxDomain = "minimaxi.com";
inline constexpr std::string_view kMimoAPIHost = "api.xiaomimimo.com";
inline constexpr std::string_view kMimoTokenPlanHost = "token-plan-cn.xiaomimimo.com";
inline constexpr std::string_view kWeixinILinkBaseURL = "https://ilinkai.weixin.qq.com";
// The DeepSeek API host with https, no path and no trailing slash.
inline constexpr std::string_view kDeepSeekAPIBaseURL = "https://api.deepseek.com";

// Where a credential value came from. JSON: "kind" always, "path" and "label" when not empty.
struct CredentialSource {
  std::string Kind;   // credentials, environment, project_env, legacy_credentials, home_env
  std::string Path;   // the file holding the value, for file kinds
  std::string Label;  // text shown to the user
  friend bool operator==(const CredentialSource&, const CredentialSource&) = default;
};

// The answer for one key name. `Value` is never serialised.
struct CredentialResolution {
  std::string Name;
  bool Set = false;
  std::string Value;
  CredentialSource Source;                // all empty when not set
  std::vector<CredentialSource> Shadowed;  // other files holding a different value
  friend bool operator==(const CredentialResolution&, const CredentialResolution&) = default;
};

json::Value ToJSON(const CredentialSource& source);
json::Value ToJSON(const CredentialResolution& resolution);

struct UIConfig {
  std::string Theme;           // theme
  std::string ThemeStyle;      // theme_style
  std::string ShortcutLayout;  // shortcut_layout
  std::string CloseBehavior;   // close_behavior (older place of the desktop setting)
  bool ShowReasoning = false;  // show_reasoning
  friend bool operator==(const UIConfig&, const UIConfig&) = default;
};

struct DesktopConfig {
  std::string Language;                // language
  std::string LayoutStyle;             // layout_style
  std::string Theme;                   // theme
  std::string ThemeStyle;              // theme_style
  std::string CloseBehavior;           // close_behavior
  std::string DisplayMode;             // display_mode
  std::string StatusBarStyle;          // status_bar_style
  StringList StatusBarItems;           // status_bar_items
  std::optional<bool> CheckUpdates;    // check_updates (absent: no)
  std::optional<bool> Telemetry;       // telemetry (absent: no)
  std::optional<bool> Metrics;         // metrics (absent: no)
  StringList ProviderAccess;           // provider_access
  bool ExpandThinking = false;         // expand_thinking
  std::string PrimaryLegalSource;      // primary_legal_source (user file only)
  friend bool operator==(const DesktopConfig&, const DesktopConfig&) = default;
};

struct NotificationsConfig {
  bool Enabled = false;         // enabled
  bool TurnDone = false;        // turn_done
  bool ApprovalRequest = false;  // approval_request
  bool AskRequest = false;      // ask_request
  friend bool operator==(const NotificationsConfig&, const NotificationsConfig&) = default;
};

struct AgentConfig {
  std::string SystemPrompt;             // system_prompt
  std::string SystemPromptFile;         // system_prompt_file
  int64_t MaxSteps = 0;                 // max_steps (user file only)
  int64_t PlannerMaxSteps = 0;          // planner_max_steps (user file only)
  double Temperature = 0;               // temperature
  std::string PlannerModel;             // planner_model
  std::string SubagentModel;            // subagent_model
  StringMap SubagentModels;             // subagent_models
  std::string SubagentEffort;           // subagent_effort
  StringMap SubagentEfforts;            // subagent_efforts
  std::string OutputStyle;              // output_style
  std::string AutoPlan;                 // auto_plan (user file only)
  std::string ReasoningLanguage;        // reasoning_language
  std::string AutoPlanClassifier;       // auto_plan_classifier
  double SoftCompactRatio = 0;          // soft_compact_ratio
  double CompactRatio = 0;              // compact_ratio
  double CompactForceRatio = 0;         // compact_force_ratio
  // keep: absent keeps errors; present and empty keeps nothing.
  std::optional<StringList> Keep;
  int64_t RecentKeep = 0;               // recent_keep
  std::optional<bool> ColdResumePrune;  // cold_resume_prune (absent: yes)
  StringList PlanModeAllowedTools;      // plan_mode_allowed_tools
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// One [[providers]] element. The list is ordered; lookups take the first match by name.
struct ProviderEntry {
  std::string Name;        // name
  std::string Kind;        // kind: "openai" or "anthropic"
  std::string BaseURL;     // base_url
  std::string Model;       // model
  StringList Models;       // models
  std::string ModelsURL;   // models_url
  std::string Default;     // default
  std::string APIKeyEnv;   // api_key_env
  std::string BalanceURL;  // balance_url
  int64_t ContextWindow = 0;             // context_window
  std::optional<provider::Pricing> Price;  // price (inline table)
  // prices: absent differs from an empty table (a present table only gains missing models).
  std::optional<PriceMap> Prices;
  std::string Thinking;           // thinking
  std::string Effort;             // effort
  bool Vision = false;            // vision
  // vision_models: present (also empty) states the vision models and overrides detection.
  std::optional<StringList> VisionModels;
  std::string VisionDetail;       // vision_detail
  std::string ReasoningProtocol;  // reasoning_protocol
  StringList SupportedEfforts;    // supported_efforts
  std::string DefaultEffort;      // default_effort
  bool NoProxy = false;           // no_proxy

  // Run time: the key resolved for this entry and where it came from.
  std::string resolvedAPIKey;
  CredentialSource resolvedSource;

  // `models` when not empty, else {model} when not empty, else empty.
  StringList ModelList() const;
  // True when some trimmed `vision_models` element equals the trimmed model ignoring case.
  bool HasVisionModel(std::string_view model) const;

  // Model lists, prices and keys (defined with model resolution).
  StringList ChatModelList() const;
  std::string DefaultModel() const;
  bool HasModel(std::string_view m) const;
  std::optional<provider::Pricing> PriceForModel(std::string_view model) const;
  std::string APIKey() const;
  void ResolveAPIKeyFromProcessEnvForProbe();
  std::string APIKeySourceLabel() const;
  bool RequiresAPIKey() const;
  bool Configured() const;

  friend bool operator==(const ProviderEntry&, const ProviderEntry&) = default;
};

struct BackgroundJobsConfig {
  std::optional<int64_t> StalledWarningSeconds;  // stalled_warning_seconds
  friend bool operator==(const BackgroundJobsConfig&, const BackgroundJobsConfig&) = default;
};

struct SearchConfig {
  std::string Engine;  // engine
  std::string RgPath;  // rg_path
  friend bool operator==(const SearchConfig&, const SearchConfig&) = default;
};

struct ShellConfig {
  std::string Prefer;  // prefer
  std::string Path;    // path
  friend bool operator==(const ShellConfig&, const ShellConfig&) = default;
};

struct ToolsConfig {
  StringList Enabled;                           // enabled
  std::optional<int64_t> BashTimeoutSeconds;    // bash_timeout_seconds
  BackgroundJobsConfig BackgroundJobs;          // [tools.background_jobs]
  SearchConfig Search;                          // [tools.search]
  ShellConfig Shell;                            // [tools.shell]
  friend bool operator==(const ToolsConfig&, const ToolsConfig&) = default;
};

struct PermissionsConfig {
  std::string Mode;  // mode
  StringList Allow;  // allow
  StringList Ask;    // ask
  StringList Deny;   // deny
  friend bool operator==(const PermissionsConfig&, const PermissionsConfig&) = default;
};

struct SandboxConfig {
  std::string WorkspaceRoot;  // workspace_root
  StringList AllowWrite;      // allow_write
  std::string Bash;           // bash
  bool Network = false;       // network
  friend bool operator==(const SandboxConfig&, const SandboxConfig&) = default;
};

struct NetworkProxyConfig {
  std::string Type;      // type
  std::string Server;    // server
  int64_t Port = 0;      // port
  std::string Username;  // username
  std::string Password;  // password (meant to be given as ${VAR})
  friend bool operator==(const NetworkProxyConfig&, const NetworkProxyConfig&) = default;
};

struct NetworkConfig {
  std::string ProxyMode;     // proxy_mode
  std::string ProxyURL;      // proxy_url
  std::string NoProxy;       // no_proxy
  NetworkProxyConfig Proxy;  // [network.proxy]
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// One [[plugins]] element (a tool server); the name identifies it.
struct PluginEntry {
  std::string Name;                // name
  std::string Type;                // type: stdio (or empty), http, sse
  std::string Command;             // command
  StringList Args;                 // args
  StringMap Env;                   // env
  std::string URL;                 // url
  StringMap Headers;               // headers
  std::optional<bool> AutoStart;   // auto_start (absent: yes)
  std::string Tier;                // tier

  // Run time: the project's .env values used for ${VAR} expansion, and the names that must
  // never expand for this entry (the loader fills it for entries from a project file with the
  // names held in the credentials store, so a shared project cannot pull secrets into a URL).
  StringMap expansionEnv;
  std::set<std::string> expansionBlocked;

  // auto_start; true when absent.
  bool ShouldAutoStart() const;
  // "eager" for a normalised tier of eager, else "background".
  std::string ResolvedTier() const;
  // A copy with command, url, args and the values of env and headers expanded.
  PluginEntry ExpandedPlugin() const;

  friend bool operator==(const PluginEntry&, const PluginEntry&) = default;
};

struct SkillsConfig {
  StringList Paths;           // paths
  StringList ExcludedPaths;   // excluded_paths
  StringList DisabledSkills;  // disabled_skills
  int64_t MaxDepth = 0;       // max_depth (0 means 3)
  friend bool operator==(const SkillsConfig&, const SkillsConfig&) = default;
};

struct StatuslineConfig {
  std::string Command;  // command
  friend bool operator==(const StatuslineConfig&, const StatuslineConfig&) = default;
};

struct LSPServer {
  std::string Command;      // command
  StringList Args;          // args
  StringMap Env;            // env
  std::string LanguageID;   // language_id
  StringList Extensions;    // extensions
  std::string InstallHint;  // install_hint
  friend bool operator==(const LSPServer&, const LSPServer&) = default;
};

struct LSPConfig {
  bool Enabled = false;                     // enabled
  std::map<std::string, LSPServer> Servers;  // [lsp.servers.<name>]
  friend bool operator==(const LSPConfig&, const LSPConfig&) = default;
};

struct BotAllowlist {
  bool Enabled = false;     // enabled
  bool AllowAll = false;    // allow_all
  StringList QQUsers;       // qq_users
  StringList FeishuUsers;   // feishu_users
  StringList WeixinUsers;   // weixin_users
  StringList QQGroups;      // qq_groups
  StringList FeishuGroups;  // feishu_groups
  StringList WeixinGroups;  // weixin_groups
  friend bool operator==(const BotAllowlist&, const BotAllowlist&) = default;
};

struct QQBotConfig {
  bool Enabled = false;      // enabled
  std::string AppID;         // app_id
  std::string AppSecretEnv;  // app_secret_env
  bool Sandbox = false;      // sandbox
  friend bool operator==(const QQBotConfig&, const QQBotConfig&) = default;
};

struct FeishuBotConfig {
  bool Enabled = false;           // enabled
  std::string Domain;             // domain
  std::string AppID;              // app_id
  std::string AppSecretEnv;       // app_secret_env
  std::string VerificationToken;  // verification_token (an older file's; new ones name the variable)
  std::string Mode;               // mode
  int64_t WebhookPort = 0;        // webhook_port
  bool RequireMention = false;    // require_mention
  std::string VerificationTokenEnv;  // verification_token_env (names the credential)
  std::string EncryptKeyEnv;         // encrypt_key_env (names the credential; unset: plain events)
  std::string WebhookHost;           // webhook_host (empty: this computer only)
  friend bool operator==(const FeishuBotConfig&, const FeishuBotConfig&) = default;
};

struct WeixinBotConfig {
  bool Enabled = false;    // enabled
  std::string AccountID;   // account_id
  std::string TokenEnv;    // token_env
  std::string APIBase;     // api_base
  friend bool operator==(const WeixinBotConfig&, const WeixinBotConfig&) = default;
};

// Names of ids and environment variables, never secrets.
struct BotConnectionCredential {
  std::string AppID;         // app_id
  std::string AppSecretEnv;  // app_secret_env
  std::string AccountID;     // account_id
  std::string TokenEnv;      // token_env
  friend bool operator==(const BotConnectionCredential&, const BotConnectionCredential&) = default;
};

// Which local session serves which remote chat.
struct BotConnectionSessionMapping {
  std::string RemoteID;       // remote_id
  std::string SessionID;      // session_id
  std::string SessionSource;  // session_source
  std::string ChatType;       // chat_type
  std::string UserID;         // user_id
  std::string ThreadID;       // thread_id
  std::string Scope;          // scope
  std::string WorkspaceRoot;  // workspace_root
  std::string UpdatedAt;      // updated_at
  friend bool operator==(const BotConnectionSessionMapping&,
                         const BotConnectionSessionMapping&) = default;
};

// One [[bot.connections]] element.
struct BotConnectionConfig {
  std::string ID;                // id
  std::string Provider;          // provider (the chat platform)
  std::string Domain;            // domain
  std::string Label;             // label
  bool Enabled = false;          // enabled
  std::string Status;            // status
  std::string Model;             // model
  std::string ToolApprovalMode;  // tool_approval_mode
  std::string WorkspaceRoot;     // workspace_root
  BotConnectionCredential Credential;                    // credential
  std::vector<BotConnectionSessionMapping> SessionMappings;  // session_mappings
  std::string LastError;         // last_error
  std::string CreatedAt;         // created_at
  std::string UpdatedAt;         // updated_at
  friend bool operator==(const BotConnectionConfig&, const BotConnectionConfig&) = default;
};

struct BotConfig {
  bool Enabled = false;          // enabled
  std::string Model;             // model
  std::string ToolApprovalMode;  // tool_approval_mode
  int64_t MaxSteps = 0;          // max_steps
  int64_t DebounceMs = 0;        // debounce_ms
  BotAllowlist Allowlist;        // [bot.allowlist]
  QQBotConfig QQ;                // [bot.qq]
  FeishuBotConfig Feishu;        // [bot.feishu]
  WeixinBotConfig Weixin;        // [bot.weixin]
  std::vector<BotConnectionConfig> Connections;  // [[bot.connections]]
  friend bool operator==(const BotConfig&, const BotConfig&) = default;
};

struct ServeConfig {
  std::string AuthMode;      // auth_mode: none, token or password (empty: none)
  std::string Token;         // token
  std::string PasswordHash;  // password_hash
  bool BehindProxy = false;  // behind_proxy
  int64_t MaxStreams = 0;    // max_streams: open event streams at most (0: the default)
  friend bool operator==(const ServeConfig&, const ServeConfig&) = default;
};

// Result of Config::ResolveModelWithFallback.
struct ModelFallback {
  std::string Reference;  // provider/model that can be used
  bool FellBack = false;  // another reference than the one asked for
  bool Found = false;
};

struct Config {
  int64_t ConfigVersion = 0;      // config_version
  std::string DefaultModel;       // default_model
  std::string Language;           // language
  std::string CredentialsStore;   // credentials_store (user file only)
  UIConfig UI;                    // [ui]
  DesktopConfig Desktop;          // [desktop]
  NotificationsConfig Notifications;  // [notifications]
  AgentConfig Agent;              // [agent]
  std::vector<ProviderEntry> Providers;  // [[providers]]
  ToolsConfig Tools;              // [tools]
  PermissionsConfig Permissions;  // [permissions]
  SandboxConfig Sandbox;          // [sandbox]
  NetworkConfig Network;          // [network]
  std::vector<PluginEntry> Plugins;  // [[plugins]]
  SkillsConfig Skills;            // [skills]
  StatuslineConfig Statusline;    // [statusline]
  LSPConfig LSP;                  // [lsp]
  BotConfig Bot;                  // [bot]
  ServeConfig Serve;              // [serve]

  // Run time (set by the loader): provider name (trimmed) -> scope of the file it came from
  // ("user" or "project"); project entries hidden by a user entry of the same name; the
  // project's .env values for ${VAR} expansion; and the names that must never expand in the
  // settings of this record (see PluginEntry::expansionBlocked).
  std::map<std::string, std::string> providerSources;
  std::vector<ProviderEntry> shadowedProjectProviders;
  StringMap expansionEnv;
  std::set<std::string> expansionBlocked;
  // Set by the loader when agent.system_prompt_file came from a project file: such a file must
  // then resolve inside the root, so a shared project cannot send any local file to a provider.
  bool systemPromptFileFromProject = false;
  // Set by the loader: whether the workspace root was trusted; the keys of its files held back
  // for want of trust (dotted, ".mcp.json" for that file's servers), which the front ends show
  // in one notice per session; and every key the project's vusk.toml set.
  bool ProjectTrusted = false;
  StringList HeldBackProjectKeys;
  std::set<std::string> projectKeys;

  // The configured entry (not a copy) named exactly `name`, first in list order; nullptr if none.
  ProviderEntry* Provider(std::string_view name);
  const ProviderEntry* Provider(std::string_view name) const;

  // Appearance of the two front ends.
  std::string UITheme() const;
  std::string UIThemeStyle() const;
  std::string UIShortcutLayout() const;
  std::string DesktopLanguage() const;
  std::string DesktopTheme() const;
  std::string DesktopThemeStyle() const;
  std::string DesktopLayoutStyle() const;
  std::string DesktopCloseBehavior() const;
  std::string UICloseBehavior() const;
  std::string DesktopDisplayMode() const;
  std::string DesktopStatusBarStyle() const;
  StringList DesktopStatusBarItems() const;
  bool DesktopCheckUpdates() const;
  bool DesktopTelemetry() const;
  bool DesktopMetrics() const;
  std::string PrimaryLegalSource() const;
  // Stores the normalised source; refuses an unknown one and leaves the field unchanged.
  Status SetPrimaryLegalSource(std::string_view source);

  // Agent settings.
  std::string ReasoningLanguage() const;
  bool ColdResumePruneEnabled() const;
  Result<std::string> ResolveSystemPrompt() const;
  Result<std::string> ResolveSystemPromptForRoot(std::string_view root) const;

  // Skills.
  StringList SkillCustomPaths() const;
  StringList SkillExcludedPaths() const;
  int64_t SkillMaxDepth() const;
  StringList DisabledSkillNames() const;
  bool IsSkillDisabled(std::string_view name) const;

  // Sandbox and tools.
  StringList WriteRoots() const;
  StringList WriteRootsForRoot(std::string_view fallback_root) const;
  std::string BashMode() const;
  int64_t BashTimeoutSeconds() const;
  int64_t BackgroundJobStalledWarningSeconds() const;
  std::vector<PluginEntry> AutoStartPlugins() const;

  // Network.
  std::string NetworkProxyMode() const;
  netclient::ProxySpec NetworkProxySpec() const;
  StringList directProxyHosts() const;

  // ${VAR} expansion with this record's scoped lookup, for a value whose file is not known:
  // the names in expansionBlocked never expand.
  std::string expandVars(std::string_view s) const;
  // The same for the field `key` ("network.proxy.password"): the names in expansionBlocked
  // never expand when the project's file set the field (or a table holding it); a field of the
  // user's own file expands in full.
  std::string expandField(std::string_view key, std::string_view s) const;

  // Official prices.
  std::string DeepSeekOfficialPricingLanguage() const;
  void ApplyDeepSeekOfficialDefaultPricing();

  // Model references (defined with model resolution). ResolveModel returns a copy.
  std::optional<ProviderEntry> ResolveModel(std::string_view ref) const;
  ModelFallback ResolveModelWithFallback(std::string_view ref) const;
  // A provider whose key is not stored fails with the code kMissingKeyCode.
  Status Validate(std::string_view model) const;
  std::string providerNames() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The built-in configuration: a fresh record sharing nothing with any other call.
Config Default();

// The built-in system prompt (seven lines, no final line feed).
const std::string& BuiltinSystemPrompt();

// The trimmed base address parsed as a URL: its host without port, lower case; empty when it
// does not parse.
std::string officialProviderHost(std::string_view base_url);
// "deepseek" when the entry's base address host equals the DeepSeek API host; else empty.
std::string officialProviderKind(const ProviderEntry* entry);
// The entry's kind, trimmed, equals "openai" ignoring case.
bool isOpenAIProviderKind(const ProviderEntry* entry);

}  // namespace vusk::config

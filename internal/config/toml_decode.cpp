/*
 * Turns configuration files into a Config in two stages: the text is read and parsed into a TOML
 * table, then decodeTOMLInto walks that table and writes what it finds over the Config's present
 * values. An absent key leaves its field alone, so documents can be decoded one after another into
 * the same Config as layers. The first value of a wrong type stops the decoding with an error that
 * names its line and dotted key; fields written before it stay written. Tables read through
 * readTOMLFileKept are shared from a process-wide store guarded by a mutex.
 */
#include "internal/config/toml_decode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/format.h"
#include "internal/config/files.h"
#include "internal/config/paths.h"
#include "internal/config/read_memo.h"
#include "internal/fileutil/oserror.h"

namespace vusk::config {
namespace {

std::string LineColumn(uint32_t line, uint32_t column) {
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

// The parser quotes the offending character raw, which may be a line break or another control
// character; messages must stay on one line.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, the bytes of UTF-8 text are negative and would pass the test below
    // 0x20; the cast keeps them out of the escaping.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      std::string q = Quote(std::string_view(&c, 1));  // "\n", "\x01", ...
      // Drops the quotes that Quote puts around its result: a line break comes back as four
      // characters, of which the middle two, backslash and n, are kept.
      out.append(q, 1, q.size() - 2);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The position is that of the node passed in, so for a bad list item the error points at the item
// while the key still names the whole list.
Error TypeError(const toml::node& node, const std::string& key, std::string_view want) {
  const toml::source_region& src = node.source();
  return Error::New(LineColumn(src.begin.line, src.begin.column) + key + ": expected " +
                    std::string(want));
}

// One table of the document with the dotted name of its place, for error texts.
class Section {
 public:
  // Keeps a pointer to the table, which must outlive the Section. The prefix carries its own
  // trailing dot: with "agent." the key "keep" is named "agent.keep", and the root's empty prefix
  // adds nothing.
  Section(const toml::table& t, std::string prefix) : t_(&t), prefix_(std::move(prefix)) {}

  std::string Name(std::string_view key) const { return prefix_ + std::string(key); }
  const toml::node* Get(std::string_view key) const { return t_->get(key); }

  Status Str(std::string_view key, std::string& out) const { return Scalar(key, out, "a string"); }
  Status Bool(std::string_view key, bool& out) const { return Scalar(key, out, "a boolean"); }
  Status Int(std::string_view key, int64_t& out) const { return Scalar(key, out, "an integer"); }
  Status OptBool(std::string_view key, std::optional<bool>& out) const { return Opt(key, out); }
  Status OptInt(std::string_view key, std::optional<int64_t>& out) const { return Opt(key, out); }
  Status Float(std::string_view key, double& out) const {
    const toml::node* n = Get(key);
    if (n == nullptr) return Ok();
    if (n->is_floating_point()) {
      out = n->as_floating_point()->get();
    } else if (n->is_integer()) {
      // TOML reads "temperature = 1" as an integer, which would be refused without this branch.
      // Integers beyond 2^53 may be rounded.
      out = static_cast<double>(n->as_integer()->get());
    } else {
      return TypeError(*n, Name(key), "a number");
    }
    return Ok();
  }
  Status List(std::string_view key, StringList& out) const {
    const toml::node* n = Get(key);
    if (n == nullptr) return Ok();
    if (!n->is_array()) return TypeError(*n, Name(key), "an array of strings");
    // Collected apart and moved over at the end, so a bad item leaves out untouched. An empty
    // array in the file does replace the old list.
    StringList list;
    for (const toml::node& item : *n->as_array()) {
      if (!item.is_string()) return TypeError(item, Name(key), "an array of strings");
      list.push_back(item.as_string()->get());
    }
    out = std::move(list);
    return Ok();
  }
  // A list the file holds becomes set, also when it is empty.
  Status OptList(std::string_view key, std::optional<StringList>& out) const {
    // List also succeeds for an absent key, so without this test a missing key would set out to an
    // empty list.
    if (Get(key) == nullptr) return Ok();
    StringList list;
    VUSK_TRY(List(key, list));
    out = std::move(list);
    return Ok();
  }
  Status Map(std::string_view key, StringMap& out) const {
    const toml::node* n = Get(key);
    if (n == nullptr) return Ok();
    if (!n->is_table()) return TypeError(*n, Name(key), "a table of strings");
    for (const auto& [k, v] : *n->as_table()) {
      if (!v.is_string()) return TypeError(v, Name(key) + "." + std::string(k.str()), "a string");
      // Adds to the map or overwrites, unlike List: {A=1} decoded over by {B=2} holds both.
      // Entries stored before a bad value stay.
      out[std::string(k.str())] = v.as_string()->get();
    }
    return Ok();
  }
  // The sub-table `key`, or nullopt when absent.
  Result<std::optional<Section>> Sub(std::string_view key) const {
    const toml::node* n = Get(key);
    if (n == nullptr) return std::optional<Section>();
    if (!n->is_table()) return TypeError(*n, Name(key), "a table");
    // The new prefix ends in a dot, so names grow with the depth, as in "tools.search.engine".
    return std::optional<Section>(Section(*n->as_table(), Name(key) + "."));
  }
  // The tables of array `key` (nullptr when absent).
  Result<const toml::array*> Tables(std::string_view key) const {
    const toml::node* n = Get(key);
    if (n == nullptr) return static_cast<const toml::array*>(nullptr);
    if (!n->is_array()) return TypeError(*n, Name(key), "an array of tables");
    for (const toml::node& item : *n->as_array()) {
      // Each element is tested here because DecodeArray dereferences as_table() without a test of
      // its own.
      if (!item.is_table()) return TypeError(item, Name(key), "an array of tables");
    }
    return n->as_array();
  }

 private:
  template <typename T>
  Status Scalar(std::string_view key, T& out, std::string_view want) const {
    const toml::node* n = Get(key);
    if (n == nullptr) return Ok();
    // The type must match exactly: 1 is not taken for a boolean, nor 5 for a string.
    const toml::value<T>* v = n->as<T>();
    if (v == nullptr) return TypeError(*n, Name(key), want);
    out = v->get();
    return Ok();
  }
  // An optional value the file holds becomes set.
  template <typename T>
  Status Opt(std::string_view key, std::optional<T>& out) const {
    // Bool and Int succeed for an absent key as well, which would set out to false or 0 and lose
    // the difference between unset and given.
    if (Get(key) == nullptr) return Ok();
    T v{};
    if constexpr (std::is_same_v<T, bool>) {
      VUSK_TRY(Bool(key, v));
    } else {
      VUSK_TRY(Int(key, v));
    }
    out = v;
    return Ok();
  }

  // Not owned; it points into the parsed document.
  const toml::table* t_;
  std::string prefix_;
};

Status DecodePricing(const Section& s, provider::Pricing& p) {
  // A price that is no number would make every cost, and the run's totals file, say "nan".
  for (auto [key, out] : {std::pair{"cache_hit", &p.CacheHit}, {"input", &p.Input}, {"output", &p.Output}}) {
    VUSK_TRY(s.Float(key, *out));
    // TOML has literals for infinity and nan, and Float accepts them as floating-point values, so
    // this needs a test of its own.
    if (!std::isfinite(*out)) return TypeError(*s.Get(key), s.Name(key), "a finite number");
  }
  VUSK_TRY(s.Str("currency", p.Currency));
  return Ok();
}

Status DecodeProvider(const Section& s, ProviderEntry& e) {
  VUSK_TRY(s.Str("name", e.Name));
  VUSK_TRY(s.Str("kind", e.Kind));
  VUSK_TRY(s.Str("base_url", e.BaseURL));
  VUSK_TRY(s.Str("model", e.Model));
  VUSK_TRY(s.List("models", e.Models));
  VUSK_TRY(s.Str("models_url", e.ModelsURL));
  VUSK_TRY(s.Str("default", e.Default));
  VUSK_TRY(s.Str("api_key_env", e.APIKeyEnv));
  VUSK_TRY(s.Str("balance_url", e.BalanceURL));
  VUSK_TRY(s.Int("context_window", e.ContextWindow));
  if (auto price = VUSK_TRY(s.Sub("price"))) {
    // Works on a copy, so a bad field leaves e.Price as it was. Fields missing from the table keep
    // their earlier value, and even an empty table makes the price set.
    provider::Pricing p = e.Price.value_or(provider::Pricing{});
    VUSK_TRY(DecodePricing(*price, p));
    e.Price = std::move(p);
  }
  if (auto prices = VUSK_TRY(s.Sub("prices"))) {
    PriceMap map = e.Prices.value_or(PriceMap{});
    // Sub has already shown that the node exists and is a table. The raw node is needed because
    // Section offers no way to walk its keys.
    const toml::node* n = s.Get("prices");
    for (const auto& [k, v] : *n->as_table()) {
      const std::string model(k.str());
      if (!v.is_table()) return TypeError(v, s.Name("prices") + "." + model, "a table");
      // Starts from defaults, so a model's entry is replaced whole, while models the file does not
      // mention keep theirs.
      provider::Pricing p;
      VUSK_TRY(DecodePricing(Section(*v.as_table(), s.Name("prices") + "." + model + "."), p));
      map[model] = std::move(p);
    }
    e.Prices = std::move(map);
  }
  VUSK_TRY(s.Str("thinking", e.Thinking));
  VUSK_TRY(s.Str("effort", e.Effort));
  VUSK_TRY(s.Bool("vision", e.Vision));
  VUSK_TRY(s.OptList("vision_models", e.VisionModels));
  VUSK_TRY(s.Str("vision_detail", e.VisionDetail));
  VUSK_TRY(s.Str("reasoning_protocol", e.ReasoningProtocol));
  VUSK_TRY(s.List("supported_efforts", e.SupportedEfforts));
  VUSK_TRY(s.Str("default_effort", e.DefaultEffort));
  VUSK_TRY(s.Bool("no_proxy", e.NoProxy));
  return Ok();
}

// Env and headers are read with Map and so would merge, but DecodeArray hands over a fresh entry,
// which leaves just what the file holds.
Status DecodePlugin(const Section& s, PluginEntry& p) {
  VUSK_TRY(s.Str("name", p.Name));
  VUSK_TRY(s.Str("type", p.Type));
  VUSK_TRY(s.Str("command", p.Command));
  VUSK_TRY(s.List("args", p.Args));
  VUSK_TRY(s.Map("env", p.Env));
  VUSK_TRY(s.Str("url", p.URL));
  VUSK_TRY(s.Map("headers", p.Headers));
  VUSK_TRY(s.OptBool("auto_start", p.AutoStart));
  VUSK_TRY(s.Str("tier", p.Tier));
  return Ok();
}

// Replaces `out` by the decoded tables of array `key`, when the file holds it.
template <typename T, typename Fn>
Status DecodeArray(const Section& s, std::string_view key, std::vector<T>& out, Fn decode) {
  const toml::array* arr = VUSK_TRY(s.Tables(key));
  // An absent key keeps the existing entries, while an empty array goes on and clears them.
  if (arr == nullptr) return Ok();
  std::vector<T> list;
  size_t i = 0;
  for (const toml::node& item : *arr) {
    // Starts from T's defaults, not from the entry that had this index before, so nothing carries
    // over from an earlier document.
    T value{};
    // The index counts from 0: a wrong name in the second plugin is reported as "plugins[1].name".
    VUSK_TRY(decode(Section(*item.as_table(), s.Name(key) + "[" + std::to_string(i++) + "]."),
                    value));
    list.push_back(std::move(value));
  }
  // Reached when each element has decoded, so an error in any of them leaves the old list whole.
  out = std::move(list);
  return Ok();
}

Status DecodeUI(const Section& s, UIConfig& u) {
  VUSK_TRY(s.Str("theme", u.Theme));
  VUSK_TRY(s.Str("theme_style", u.ThemeStyle));
  VUSK_TRY(s.Str("shortcut_layout", u.ShortcutLayout));
  VUSK_TRY(s.Str("close_behavior", u.CloseBehavior));
  VUSK_TRY(s.Bool("show_reasoning", u.ShowReasoning));
  return Ok();
}

Status DecodeDesktop(const Section& s, DesktopConfig& d) {
  VUSK_TRY(s.Str("language", d.Language));
  VUSK_TRY(s.Str("layout_style", d.LayoutStyle));
  VUSK_TRY(s.Str("theme", d.Theme));
  VUSK_TRY(s.Str("theme_style", d.ThemeStyle));
  VUSK_TRY(s.Str("close_behavior", d.CloseBehavior));
  VUSK_TRY(s.Str("display_mode", d.DisplayMode));
  VUSK_TRY(s.Str("status_bar_style", d.StatusBarStyle));
  VUSK_TRY(s.List("status_bar_items", d.StatusBarItems));
  // These three stay unset when the file does not hold them, so a reader can tell "not given" from
  // false; Bool could not show that.
  VUSK_TRY(s.OptBool("check_updates", d.CheckUpdates));
  VUSK_TRY(s.OptBool("telemetry", d.Telemetry));
  VUSK_TRY(s.OptBool("metrics", d.Metrics));
  VUSK_TRY(s.List("provider_access", d.ProviderAccess));
  VUSK_TRY(s.Bool("expand_thinking", d.ExpandThinking));
  VUSK_TRY(s.Str("primary_legal_source", d.PrimaryLegalSource));
  return Ok();
}

Status DecodeNotifications(const Section& s, NotificationsConfig& n) {
  VUSK_TRY(s.Bool("enabled", n.Enabled));
  VUSK_TRY(s.Bool("turn_done", n.TurnDone));
  VUSK_TRY(s.Bool("approval_request", n.ApprovalRequest));
  VUSK_TRY(s.Bool("ask_request", n.AskRequest));
  return Ok();
}

// Decoding tests types, not ranges: success here does not mean that a step count is positive or
// that a ratio lies between 0 and 1.
Status DecodeAgent(const Section& s, AgentConfig& a) {
  VUSK_TRY(s.Str("system_prompt", a.SystemPrompt));
  VUSK_TRY(s.Str("system_prompt_file", a.SystemPromptFile));
  VUSK_TRY(s.Int("max_steps", a.MaxSteps));
  VUSK_TRY(s.Int("planner_max_steps", a.PlannerMaxSteps));
  VUSK_TRY(s.Float("temperature", a.Temperature));
  VUSK_TRY(s.Str("planner_model", a.PlannerModel));
  VUSK_TRY(s.Str("subagent_model", a.SubagentModel));
  // Merges by key: an entry from an earlier document remains unless this one names the same key.
  VUSK_TRY(s.Map("subagent_models", a.SubagentModels));
  VUSK_TRY(s.Str("subagent_effort", a.SubagentEffort));
  VUSK_TRY(s.Map("subagent_efforts", a.SubagentEfforts));
  VUSK_TRY(s.Str("output_style", a.OutputStyle));
  VUSK_TRY(s.Str("auto_plan", a.AutoPlan));
  VUSK_TRY(s.Str("reasoning_language", a.ReasoningLanguage));
  VUSK_TRY(s.Str("auto_plan_classifier", a.AutoPlanClassifier));
  VUSK_TRY(s.Float("soft_compact_ratio", a.SoftCompactRatio));
  VUSK_TRY(s.Float("compact_ratio", a.CompactRatio));
  VUSK_TRY(s.Float("compact_force_ratio", a.CompactForceRatio));
  // "keep = []" yields a set but empty list, which differs from leaving the key out.
  VUSK_TRY(s.OptList("keep", a.Keep));
  VUSK_TRY(s.Int("recent_keep", a.RecentKeep));
  VUSK_TRY(s.OptBool("cold_resume_prune", a.ColdResumePrune));
  VUSK_TRY(s.List("plan_mode_allowed_tools", a.PlanModeAllowedTools));
  return Ok();
}

Status DecodeTools(const Section& s, ToolsConfig& t) {
  VUSK_TRY(s.List("enabled", t.Enabled));
  VUSK_TRY(s.OptInt("bash_timeout_seconds", t.BashTimeoutSeconds));
  // Absent sub-tables are skipped, and those present are decoded straight into the nested struct,
  // so a document may give one of their fields and leave the rest.
  if (auto bg = VUSK_TRY(s.Sub("background_jobs"))) {
    VUSK_TRY(bg->OptInt("stalled_warning_seconds", t.BackgroundJobs.StalledWarningSeconds));
  }
  if (auto search = VUSK_TRY(s.Sub("search"))) {
    VUSK_TRY(search->Str("engine", t.Search.Engine));
    VUSK_TRY(search->Str("rg_path", t.Search.RgPath));
  }
  if (auto shell = VUSK_TRY(s.Sub("shell"))) {
    VUSK_TRY(shell->Str("prefer", t.Shell.Prefer));
    VUSK_TRY(shell->Str("path", t.Shell.Path));
  }
  return Ok();
}

// The rule lists are replaced, not extended: a document with deny = ["a"] decoded over deny =
// ["b"] leaves just "a". Lists it does not mention stay.
Status DecodePermissions(const Section& s, PermissionsConfig& p) {
  VUSK_TRY(s.Str("mode", p.Mode));
  VUSK_TRY(s.List("allow", p.Allow));
  VUSK_TRY(s.List("ask", p.Ask));
  VUSK_TRY(s.List("deny", p.Deny));
  return Ok();
}

Status DecodeSandbox(const Section& s, SandboxConfig& b) {
  VUSK_TRY(s.Str("workspace_root", b.WorkspaceRoot));
  VUSK_TRY(s.List("allow_write", b.AllowWrite));
  VUSK_TRY(s.Str("bash", b.Bash));
  // Without the key the value b came in with stands, so the default is whatever the caller's
  // Config holds.
  VUSK_TRY(s.Bool("network", b.Network));
  return Ok();
}

Status DecodeNetwork(const Section& s, NetworkConfig& n) {
  VUSK_TRY(s.Str("proxy_mode", n.ProxyMode));
  VUSK_TRY(s.Str("proxy_url", n.ProxyURL));
  VUSK_TRY(s.Str("no_proxy", n.NoProxy));
  // The proxy table is separate from proxy_url; both are stored as given, and nothing here chooses
  // between them.
  if (auto p = VUSK_TRY(s.Sub("proxy"))) {
    VUSK_TRY(p->Str("type", n.Proxy.Type));
    VUSK_TRY(p->Str("server", n.Proxy.Server));
    VUSK_TRY(p->Int("port", n.Proxy.Port));
    VUSK_TRY(p->Str("username", n.Proxy.Username));
    VUSK_TRY(p->Str("password", n.Proxy.Password));
  }
  return Ok();
}

Status DecodeSkills(const Section& s, SkillsConfig& k) {
  VUSK_TRY(s.List("paths", k.Paths));
  VUSK_TRY(s.List("excluded_paths", k.ExcludedPaths));
  VUSK_TRY(s.List("disabled_skills", k.DisabledSkills));
  VUSK_TRY(s.Int("max_depth", k.MaxDepth));
  return Ok();
}

Status DecodeLSPServer(const Section& s, LSPServer& l) {
  VUSK_TRY(s.Str("command", l.Command));
  VUSK_TRY(s.List("args", l.Args));
  VUSK_TRY(s.Map("env", l.Env));
  VUSK_TRY(s.Str("language_id", l.LanguageID));
  VUSK_TRY(s.List("extensions", l.Extensions));
  VUSK_TRY(s.Str("install_hint", l.InstallHint));
  return Ok();
}

Status DecodeLSP(const Section& s, LSPConfig& l) {
  VUSK_TRY(s.Bool("enabled", l.Enabled));
  // Read through Get because the keys of this table are the server names, which have to be walked.
  const toml::node* servers = s.Get("servers");
  if (servers == nullptr) return Ok();
  if (!servers->is_table()) return TypeError(*servers, s.Name("servers"), "a table");
  for (const auto& [k, v] : *servers->as_table()) {
    const std::string name(k.str());
    if (!v.is_table()) return TypeError(v, s.Name("servers." + name), "a table");
    LSPServer server;
    VUSK_TRY(DecodeLSPServer(Section(*v.as_table(), s.Name("servers." + name + ".")), server));
    // Replaces the server of that name whole: if an earlier document gave it args and this one
    // gives just command, the args are gone. Servers under other names stay.
    l.Servers[name] = std::move(server);
  }
  return Ok();
}

Status DecodeMapping(const Section& s, BotConnectionSessionMapping& m) {
  VUSK_TRY(s.Str("remote_id", m.RemoteID));
  VUSK_TRY(s.Str("session_id", m.SessionID));
  VUSK_TRY(s.Str("session_source", m.SessionSource));
  VUSK_TRY(s.Str("chat_type", m.ChatType));
  VUSK_TRY(s.Str("user_id", m.UserID));
  VUSK_TRY(s.Str("thread_id", m.ThreadID));
  VUSK_TRY(s.Str("scope", m.Scope));
  VUSK_TRY(s.Str("workspace_root", m.WorkspaceRoot));
  VUSK_TRY(s.Str("updated_at", m.UpdatedAt));
  return Ok();
}

Status DecodeConnection(const Section& s, BotConnectionConfig& c) {
  VUSK_TRY(s.Str("id", c.ID));
  VUSK_TRY(s.Str("provider", c.Provider));
  VUSK_TRY(s.Str("domain", c.Domain));
  VUSK_TRY(s.Str("label", c.Label));
  VUSK_TRY(s.Bool("enabled", c.Enabled));
  VUSK_TRY(s.Str("status", c.Status));
  VUSK_TRY(s.Str("model", c.Model));
  VUSK_TRY(s.Str("tool_approval_mode", c.ToolApprovalMode));
  VUSK_TRY(s.Str("workspace_root", c.WorkspaceRoot));
  // The keys ending in _env are stored as plain strings; no environment lookup happens while
  // decoding.
  if (auto cred = VUSK_TRY(s.Sub("credential"))) {
    VUSK_TRY(cred->Str("app_id", c.Credential.AppID));
    VUSK_TRY(cred->Str("app_secret_env", c.Credential.AppSecretEnv));
    VUSK_TRY(cred->Str("account_id", c.Credential.AccountID));
    VUSK_TRY(cred->Str("token_env", c.Credential.TokenEnv));
  }
  // Names nest through the prefix, giving for example
  // "bot.connections[0].session_mappings[2].scope" in an error.
  VUSK_TRY(DecodeArray(s, "session_mappings", c.SessionMappings, DecodeMapping));
  VUSK_TRY(s.Str("last_error", c.LastError));
  VUSK_TRY(s.Str("created_at", c.CreatedAt));
  VUSK_TRY(s.Str("updated_at", c.UpdatedAt));
  return Ok();
}

Status DecodeBot(const Section& s, BotConfig& b) {
  VUSK_TRY(s.Bool("enabled", b.Enabled));
  VUSK_TRY(s.Str("model", b.Model));
  VUSK_TRY(s.Str("tool_approval_mode", b.ToolApprovalMode));
  VUSK_TRY(s.Int("max_steps", b.MaxSteps));
  VUSK_TRY(s.Int("debounce_ms", b.DebounceMs));
  // Each group below is optional by itself and written in place, so a document that has just "qq"
  // leaves the other channels as they were.
  if (auto a = VUSK_TRY(s.Sub("allowlist"))) {
    VUSK_TRY(a->Bool("enabled", b.Allowlist.Enabled));
    VUSK_TRY(a->Bool("allow_all", b.Allowlist.AllowAll));
    VUSK_TRY(a->List("qq_users", b.Allowlist.QQUsers));
    VUSK_TRY(a->List("feishu_users", b.Allowlist.FeishuUsers));
    VUSK_TRY(a->List("weixin_users", b.Allowlist.WeixinUsers));
    VUSK_TRY(a->List("qq_groups", b.Allowlist.QQGroups));
    VUSK_TRY(a->List("feishu_groups", b.Allowlist.FeishuGroups));
    VUSK_TRY(a->List("weixin_groups", b.Allowlist.WeixinGroups));
  }
  if (auto q = VUSK_TRY(s.Sub("qq"))) {
    VUSK_TRY(q->Bool("enabled", b.QQ.Enabled));
    VUSK_TRY(q->Str("app_id", b.QQ.AppID));
    VUSK_TRY(q->Str("app_secret_env", b.QQ.AppSecretEnv));
    VUSK_TRY(q->Bool("sandbox", b.QQ.Sandbox));
  }
  if (auto f = VUSK_TRY(s.Sub("feishu"))) {
    VUSK_TRY(f->Bool("enabled", b.Feishu.Enabled));
    VUSK_TRY(f->Str("domain", b.Feishu.Domain));
    VUSK_TRY(f->Str("app_id", b.Feishu.AppID));
    VUSK_TRY(f->Str("app_secret_env", b.Feishu.AppSecretEnv));
    VUSK_TRY(f->Str("verification_token", b.Feishu.VerificationToken));
    VUSK_TRY(f->Str("verification_token_env", b.Feishu.VerificationTokenEnv));
    VUSK_TRY(f->Str("encrypt_key_env", b.Feishu.EncryptKeyEnv));
    VUSK_TRY(f->Str("mode", b.Feishu.Mode));
    VUSK_TRY(f->Int("webhook_port", b.Feishu.WebhookPort));
    VUSK_TRY(f->Str("webhook_host", b.Feishu.WebhookHost));
    VUSK_TRY(f->Bool("require_mention", b.Feishu.RequireMention));
  }
  if (auto w = VUSK_TRY(s.Sub("weixin"))) {
    VUSK_TRY(w->Bool("enabled", b.Weixin.Enabled));
    VUSK_TRY(w->Str("account_id", b.Weixin.AccountID));
    VUSK_TRY(w->Str("token_env", b.Weixin.TokenEnv));
    VUSK_TRY(w->Str("api_base", b.Weixin.APIBase));
  }
  // Unlike the tables above, the connections are replaced as a whole list when the key is present.
  VUSK_TRY(DecodeArray(s, "connections", b.Connections, DecodeConnection));
  return Ok();
}

Status DecodeServe(const Section& s, ServeConfig& v) {
  VUSK_TRY(s.Str("auth_mode", v.AuthMode));
  VUSK_TRY(s.Str("token", v.Token));
  VUSK_TRY(s.Str("password_hash", v.PasswordHash));
  VUSK_TRY(s.Bool("behind_proxy", v.BehindProxy));
  VUSK_TRY(s.Int("max_streams", v.MaxStreams));
  return Ok();
}

template <typename T, typename Fn>
Status DecodeSection(const Section& root, std::string_view key, T& out, Fn decode) {
  // decode writes directly into out, so a failure part-way leaves the earlier fields of this
  // section changed.
  if (auto sub = VUSK_TRY(root.Sub(key))) VUSK_TRY(decode(*sub, out));
  return Ok();
}

// The parser descends once per part of a dotted key, without a limit of its own: a key of
// a few hundred thousand parts ("a.a.a…", a few hundred kilobytes) overflows the stack. Keys are
// counted here first, outside strings and comments: a run of dots separated only by bare-key
// characters, blanks and quoted parts is one key.
constexpr size_t kMaxDottedKeyParts = 256;

Status CheckDottedKeyParts(std::string_view text) {
  uint32_t line = 1;
  size_t dots = 0;
  // Blanks belong to the run because TOML allows them around the dots of a key, as in "a . b".
  auto bare = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == ' ' || c == '\t';
  };
  // Skips a quoted run starting at text[i] (its opening quote); i ends on its last byte.
  auto skip_string = [&](size_t& i) {
    const char q = text[i];
    const bool multi = text.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''");
    size_t j = i + (multi ? 3 : 1);
    for (; j < text.size(); ++j) {
      if (text[j] == '\n') {
        if (!multi) {  // unterminated: the parser reports it
          // Steps back so that the main loop meets the line break itself, counts the line and
          // resets the dots.
          --j;
          break;
        }
        ++line;
      }
      // Backslash escapes exist in double-quoted strings alone; in single quotes a backslash is an
      // ordinary character and must not hide the closing quote. A line break after the backslash
      // is skipped here too, so it has to be counted.
      if (q == '"' && text[j] == '\\') {
        ++j;
        if (j < text.size() && text[j] == '\n') ++line;
        continue;
      }
      if (text[j] != q) continue;
      if (!multi) break;
      if (text.substr(j, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
        // Moves to the third closing quote. In a run of five, the loop below takes the other two;
        // left over, they would be read as the start of a new string.
        j += 2;
        while (j + 1 < text.size() && text[j + 1] == q) ++j;  // up to two quotes end the body
        break;
      }
    }
    // A one-line string may be a quoted part of a key, so the run goes on after it. A multi-line
    // string cannot be a key, and the caller resets the count.
    const bool key_part = !multi;
    // Without a closing quote j can run past the end, even by one more after a final backslash.
    // Clamped to the last byte, it lets the caller's loop end normally.
    i = std::min(j, text.size() - 1);
    return key_part;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      dots = 0;
    } else if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      if (!skip_string(i)) dots = 0;
    } else if (c == '.') {
      // 256 parts have 255 dots and pass; the 256th dot would begin part 257 and is refused.
      if (++dots >= kMaxDottedKeyParts) {
        return Error::New("line " + std::to_string(line) + ": a dotted key has more than " +
                          std::to_string(kMaxDottedKeyParts) + " parts");
      }
    } else if (!bare(c)) {
      dots = 0;
    }
  }
  return Ok();
}

}  // namespace

Result<toml::table> parseTOMLText(std::string_view text, const std::string& path) {
  // Must come before the parser: a stack overflow is not an exception, so the handlers below could
  // not turn it into an Error.
  VUSK_TRY(CheckDottedKeyParts(text));
  // No exception of the parser's leaves as such; it becomes an Error. parse_error is itself a
  // std::exception, so its handler has to come first or the line and column would be lost.
  try {
    return toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    return Error::New(LineColumn(e.source().begin.line, e.source().begin.column) +
                      OneLine(e.description()));
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// A missing file is a success holding nullopt; the two readers that parse turn that into ENOENT.
// The path decides which size limit and which read options apply.
Result<std::optional<std::string>> readConfigText(const std::string& path) {
  // The user's own file may be a link (into a dotfiles folder); a workspace's may not.
  if (isUserConfigPath(path)) return readFileIfExists(path, kMaxConfigFileBytes, fileutil::ReadOptions{});
  return readFileIfExists(path, kMaxProjectConfigFileBytes, projectFileReadOptions(path));
}

namespace {

// The last text parsed from each configuration file and its table. A start reads the same few
// files a dozen times over; the text read each time decides, so a changed file is parsed anew.
// Shared rather than copied: a copied table would lose the lines and columns that errors name.
struct ParsedFile {
  // Compared in full with what was just read, so a change is noticed even if size and time stay
  // the same.
  std::string text;
  // Shared and const: callers may go on using a table after its entry has been replaced or
  // dropped, and none of them can alter what others see.
  std::shared_ptr<const toml::table> doc;
};
constexpr size_t kMaxParsedFiles = 16;
// With 16 entries of at most 256 KiB, the stored texts stay within 4 MiB.
constexpr size_t kMaxParsedFileBytes = 256 * 1024;  // bigger texts are parsed each time

std::mutex& ParsedFilesMutex() {
  static std::mutex mu;
  return mu;
}

// Callers hold ParsedFilesMutex for as long as they use the map or an iterator into it. The map is
// never destroyed, so it stays usable during exit.
std::map<std::string, ParsedFile>& ParsedFiles() {
  static auto* files = new std::map<std::string, ParsedFile>();
  return *files;
}

}  // namespace

// Gives the caller a table of its own and neither looks in the store nor adds to it.
Result<toml::table> readTOMLFile(const std::string& path) {
  std::optional<std::string> text = VUSK_TRY(readConfigText(path));
  if (!text) return fileutil::OsError("open", path, ENOENT);
  return parseTOMLText(*text, path);
}

Result<std::shared_ptr<const toml::table>> readTOMLFileKept(const std::string& path) {
  // The file is read on each call; what the store saves is the parsing.
  std::optional<std::string> text = VUSK_TRY(readConfigText(path));
  if (!text) return fileutil::OsError("open", path, ENOENT);
  {
    // The lock ends with this block, so a long parse does not hold up other files. Two threads may
    // then parse the same text, and the later one's table is the one kept.
    std::lock_guard lock(ParsedFilesMutex());
    auto it = ParsedFiles().find(path);
    if (it != ParsedFiles().end() && it->second.text == *text) return it->second.doc;
  }
  Result<toml::table> doc = parseTOMLText(*text, path);
  // A failed parse is not stored, so a broken file is parsed and reported again each time. An
  // older entry stays, but is returned just when the file's text equals it again.
  if (!doc.ok()) return std::move(doc).error();
  auto kept = std::make_shared<const toml::table>(std::move(*doc));
  // An earlier, smaller entry for this path may remain, which is harmless because its text no
  // longer matches.
  if (text->size() > kMaxParsedFileBytes) return kept;
  std::lock_guard lock(ParsedFilesMutex());
  auto& files = ParsedFiles();
  // A seventeenth path empties the whole store instead of choosing an entry to drop. Replacing a
  // path already stored does not add to the size, so it clears nothing.
  if (files.size() >= kMaxParsedFiles && !files.contains(path)) files.clear();
  // The text is moved away here, so the comparison and the size test have to come before.
  files.insert_or_assign(path, ParsedFile{std::move(*text), kept});
  return kept;
}

// Success has two forms: a table, or a null pointer for an empty path or a missing file. Callers
// must test the pointer as well as ok(). A file that exists but cannot be read or parsed still
// gives an error.
Result<std::shared_ptr<const toml::table>> readTOMLFileKeptIfThere(const std::string& path) {
  if (path.empty()) return std::shared_ptr<const toml::table>();
  Result<std::shared_ptr<const toml::table>> doc = readTOMLFileKept(path);
  // The read's own look tells a missing file: no look of its own before it. A read refused for
  // another reason (a link) is missing when nothing is where it leads, as a look would say.
  if (!doc.ok() && (fileutil::ErrnoOf(doc.error()) == ENOENT ||
                    fileutil::ErrnoOf(doc.error()) == ENOTDIR || pathMissing(path))) {
    return std::shared_ptr<const toml::table>();
  }
  return doc;
}

// The result runs parallel to paths: out[i] belongs to paths[i] and is null when that file is
// missing. One unreadable or invalid file discards the whole reading, and its error is not passed
// on.
std::optional<TOMLReading> readTOMLTables(const std::vector<std::string>& paths) {
  TOMLReading out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    auto doc = readTOMLFileKeptIfThere(path);
    if (!doc.ok()) return std::nullopt;
    out.push_back(std::move(*doc));
  }
  return out;
}

// cfg must hold its starting values beforehand, since absent keys fall back on them. Keys that no
// decoder asks for are ignored without an error. With several wrong values, the order of the calls
// below decides which is reported, not the order in the file.
Status decodeTOMLInto(const toml::table& doc, Config* cfg) {
  const Section root(doc, "");
  VUSK_TRY(root.Int("config_version", cfg->ConfigVersion));
  VUSK_TRY(root.Str("default_model", cfg->DefaultModel));
  VUSK_TRY(root.Str("language", cfg->Language));
  VUSK_TRY(root.Str("credentials_store", cfg->CredentialsStore));
  VUSK_TRY(DecodeSection(root, "ui", cfg->UI, DecodeUI));
  VUSK_TRY(DecodeSection(root, "desktop", cfg->Desktop, DecodeDesktop));
  VUSK_TRY(DecodeSection(root, "notifications", cfg->Notifications, DecodeNotifications));
  VUSK_TRY(DecodeSection(root, "agent", cfg->Agent, DecodeAgent));
  // A document with a providers array replaces the earlier list outright, built-in entries
  // included; plugins below behave the same way.
  VUSK_TRY(DecodeArray(root, "providers", cfg->Providers, DecodeProvider));
  VUSK_TRY(DecodeSection(root, "tools", cfg->Tools, DecodeTools));
  VUSK_TRY(DecodeSection(root, "permissions", cfg->Permissions, DecodePermissions));
  VUSK_TRY(DecodeSection(root, "sandbox", cfg->Sandbox, DecodeSandbox));
  VUSK_TRY(DecodeSection(root, "network", cfg->Network, DecodeNetwork));
  VUSK_TRY(DecodeArray(root, "plugins", cfg->Plugins, DecodePlugin));
  VUSK_TRY(DecodeSection(root, "skills", cfg->Skills, DecodeSkills));
  // Has a single field, so it is read in place, without a decoder of its own.
  if (auto sl = VUSK_TRY(root.Sub("statusline"))) VUSK_TRY(sl->Str("command", cfg->Statusline.Command));
  VUSK_TRY(DecodeSection(root, "lsp", cfg->LSP, DecodeLSP));
  VUSK_TRY(DecodeSection(root, "bot", cfg->Bot, DecodeBot));
  VUSK_TRY(DecodeSection(root, "serve", cfg->Serve, DecodeServe));
  return Ok();
}

}  // namespace vusk::config

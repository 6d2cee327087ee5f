/*
 * Tests that TOML text, parsed by parseTOMLText and laid over a default Config by decodeTOMLInto,
 * gives the expected fields, and that bad input gives the expected error text. One long document
 * is decoded and compared with a Config built by hand, so the two have to be changed together.
 * Tables of small inputs then pin the messages for values of a wrong type, which come from the
 * decode step, and for overlong dotted keys, which come from the parse step. Most messages are
 * compared as whole strings, so a change of wording, line or column shows up here.
 */
#include "internal/config/toml_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace vusk::config {
namespace {

// Every key of the schema with a value that differs from its default, so a misspelt key shows.
const char kEveryKey[] = R"toml(
config_version = 9
default_model = "dm"
language = "zh"
credentials_store = "file"
[ui]
theme = "dark"
theme_style = "ts"
shortcut_layout = "classic"
close_behavior = "quit"
show_reasoning = true
[desktop]
language = "en"
layout_style = "classic"
theme = "light"
theme_style = "dts"
close_behavior = "background"
display_mode = "compact"
status_bar_style = "icon"
status_bar_items = ["a", "b"]
check_updates = true
telemetry = false
metrics = false
provider_access = ["deepseek"]
expand_thinking = true
primary_legal_source = "wk"
[notifications]
enabled = true
turn_done = false
approval_request = false
ask_request = false
[agent]
system_prompt = "sp"
system_prompt_file = "spf"
max_steps = 3
planner_max_steps = 4
temperature = 0.25
planner_model = "pm"
subagent_model = "sm"
subagent_models = { s = "m" }
subagent_effort = "high"
subagent_efforts = { t = "low" }
output_style = "os"
auto_plan = "on"
reasoning_language = "en"
auto_plan_classifier = "apc"
soft_compact_ratio = 0.1
compact_ratio = 0.2
compact_force_ratio = 0.3
keep = ["errors"]
recent_keep = 6
cold_resume_prune = false
plan_mode_allowed_tools = ["read"]
[[providers]]
name = "n"
kind = "anthropic"
base_url = "https://b"
model = "m"
models = ["m", "m2"]
models_url = "https://b/models"
default = "m2"
api_key_env = "K"
balance_url = "https://b/bal"
context_window = 128
price = { cache_hit = 0.5, input = 1.5, output = 2.5, currency = "USD" }
prices = { m2 = { cache_hit = 1, input = 2, output = 3, currency = "¥" } }
thinking = "enabled"
effort = "max"
vision = true
vision_models = ["m2"]
vision_detail = "high"
reasoning_protocol = "openai"
supported_efforts = ["low", "max"]
default_effort = "low"
no_proxy = true
[tools]
enabled = ["bash"]
bash_timeout_seconds = 30
[tools.background_jobs]
stalled_warning_seconds = 60
[tools.search]
engine = "native"
rg_path = "/bin/rg"
[tools.shell]
prefer = "bash"
path = "/bin/bash"
[permissions]
mode = "deny"
allow = ["Read"]
ask = ["Bash(git *)"]
deny = ["Write"]
[sandbox]
workspace_root = "/w"
allow_write = ["/tmp"]
bash = "off"
network = false
[network]
proxy_mode = "custom"
proxy_url = "socks5://p:1"
no_proxy = "localhost"
[network.proxy]
type = "socks5"
server = "p"
port = 1080
username = "u"
password = "${PW}"
[[plugins]]
name = "pl"
type = "http"
command = "c"
args = ["a"]
env = { E = "1" }
url = "https://mcp"
headers = { H = "2" }
auto_start = false
tier = "eager"
[skills]
paths = ["/s"]
excluded_paths = ["/x"]
disabled_skills = ["d"]
max_depth = 5
[statusline]
command = "status"
[lsp]
enabled = false
[lsp.servers.go]
command = "gopls"
args = ["serve"]
env = { G = "1" }
language_id = "go"
extensions = [".go"]
install_hint = "go install"
[bot]
enabled = true
model = "bm"
tool_approval_mode = "auto"
max_steps = 7
debounce_ms = 9
[bot.allowlist]
enabled = false
allow_all = true
qq_users = ["q1"]
feishu_users = ["f1"]
weixin_users = ["w1"]
qq_groups = ["q2"]
feishu_groups = ["f2"]
weixin_groups = ["w2"]
[bot.qq]
enabled = true
app_id = "qa"
app_secret_env = "QS"
sandbox = true
[bot.feishu]
enabled = true
domain = "lark"
app_id = "fa"
app_secret_env = "FS"
verification_token = "vt"
mode = "websocket"
webhook_port = 9090
require_mention = false
[bot.weixin]
enabled = true
account_id = "acc"
token_env = "WT"
api_base = "https://wx"
[[bot.connections]]
id = "c"
provider = "feishu"
domain = "lark"
label = "L"
enabled = true
status = "ok"
model = "cm"
tool_approval_mode = "ask"
workspace_root = "/cw"
credential = { app_id = "ca", app_secret_env = "CS", account_id = "cacc", token_env = "CT" }
last_error = "e"
created_at = "t1"
updated_at = "t2"
[[bot.connections.session_mappings]]
remote_id = "r"
session_id = "s"
session_source = "src"
chat_type = "group"
user_id = "u"
thread_id = "th"
scope = "sc"
workspace_root = "/mw"
updated_at = "t3"
[serve]
auth_mode = "token"
token = "tk"
password_hash = "ph"
behind_proxy = true
max_streams = 48
)toml";

// The hand-built counterpart of kEveryKey. A new key needs an entry on both sides: added to the
// text alone, the decoded field no longer matches the default left here; added here alone, the
// decode leaves the default and the comparison fails as well.
Config Expected() {
  Config c;
  c.ConfigVersion = 9;
  c.DefaultModel = "dm";
  c.Language = "zh";
  c.CredentialsStore = "file";
  // Brace lists fill the fields by position, so this one stands for theme, theme_style,
  // shortcut_layout, close_behavior and show_reasoning. Swapping two fields of the same type in
  // the struct still compiles but moves the values, and the comparison then fails.
  c.UI = {"dark", "ts", "classic", "quit", true};
  // The three flags after the status bar items are check_updates, telemetry and metrics; the one
  // after the provider list is expand_thinking.
  c.Desktop = {"en", "classic", "light", "dts", "background", "compact", "icon", {"a", "b"},
               true, false, false, {"deepseek"}, true, "wk"};
  c.Notifications = {true, false, false, false};
  AgentConfig& a = c.Agent;
  a.SystemPrompt = "sp";
  a.SystemPromptFile = "spf";
  a.MaxSteps = 3;
  a.PlannerMaxSteps = 4;
  a.Temperature = 0.25;
  a.PlannerModel = "pm";
  a.SubagentModel = "sm";
  a.SubagentModels = {{"s", "m"}};
  a.SubagentEffort = "high";
  a.SubagentEfforts = {{"t", "low"}};
  a.OutputStyle = "os";
  a.AutoPlan = "on";
  a.ReasoningLanguage = "en";
  a.AutoPlanClassifier = "apc";
  a.SoftCompactRatio = 0.1;
  a.CompactRatio = 0.2;
  a.CompactForceRatio = 0.3;
  a.Keep = StringList{"errors"};
  a.RecentKeep = 6;
  a.ColdResumePrune = false;
  a.PlanModeAllowedTools = {"read"};
  // Filled by name, so a field without a line here keeps the default of the struct, which is also
  // what the decode must leave for it.
  ProviderEntry p;
  p.Name = "n";
  p.Kind = "anthropic";
  p.BaseURL = "https://b";
  p.Model = "m";
  p.Models = {"m", "m2"};
  p.ModelsURL = "https://b/models";
  p.Default = "m2";
  p.APIKeyEnv = "K";
  p.BalanceURL = "https://b/bal";
  p.ContextWindow = 128;
  p.Price = provider::Pricing{0.5, 1.5, 2.5, "USD"};
  // The document writes these three amounts as the TOML integers 1, 2 and 3, while the price above
  // has fractions. The match therefore also requires that an integer is accepted where a
  // fractional number is stored.
  p.Prices = PriceMap{{"m2", provider::Pricing{1, 2, 3, "¥"}}};
  p.Thinking = "enabled";
  p.Effort = "max";
  p.Vision = true;
  p.VisionModels = StringList{"m2"};
  p.VisionDetail = "high";
  p.ReasoningProtocol = "openai";
  p.SupportedEfforts = {"low", "max"};
  p.DefaultEffort = "low";
  p.NoProxy = true;
  c.Providers = {p};
  c.Tools.Enabled = {"bash"};
  c.Tools.BashTimeoutSeconds = 30;
  c.Tools.BackgroundJobs.StalledWarningSeconds = 60;
  c.Tools.Search = {"native", "/bin/rg"};
  c.Tools.Shell = {"bash", "/bin/bash"};
  c.Permissions = {"deny", {"Read"}, {"Bash(git *)"}, {"Write"}};
  c.Sandbox = {"/w", {"/tmp"}, "off", false};
  // The inner braces are the [network.proxy] table. The password is expected exactly as written,
  // "${PW}": decoding stores the text and expands nothing.
  c.Network = {"custom", "socks5://p:1", "localhost", {"socks5", "p", 1080, "u", "${PW}"}};
  PluginEntry pl;
  pl.Name = "pl";
  pl.Type = "http";
  pl.Command = "c";
  pl.Args = {"a"};
  pl.Env = {{"E", "1"}};
  pl.URL = "https://mcp";
  pl.Headers = {{"H", "2"}};
  pl.AutoStart = false;
  pl.Tier = "eager";
  c.Plugins = {pl};
  c.Skills = {{"/s"}, {"/x"}, {"d"}, 5};
  c.Statusline.Command = "status";
  c.LSP.Enabled = false;
  // The map key "go" comes from the last part of the header [lsp.servers.go], not from a key
  // inside that table.
  c.LSP.Servers["go"] = {"gopls", {"serve"}, {{"G", "1"}}, "go", {".go"}, "go install"};
  BotConfig& b = c.Bot;
  b.Enabled = true;
  b.Model = "bm";
  b.ToolApprovalMode = "auto";
  b.MaxSteps = 7;
  b.DebounceMs = 9;
  // The users of the three services come first and their groups after them, in the same order of
  // services. Each list holds a different value, so two mixed-up keys cannot cancel out.
  b.Allowlist = {false, true, {"q1"}, {"f1"}, {"w1"}, {"q2"}, {"f2"}, {"w2"}};
  b.QQ = {true, "qa", "QS", true};
  b.Feishu = {true, "lark", "fa", "FS", "vt", "websocket", 9090, false};
  b.Weixin = {true, "acc", "WT", "https://wx"};
  BotConnectionConfig conn;
  conn.ID = "c";
  conn.Provider = "feishu";
  conn.Domain = "lark";
  conn.Label = "L";
  conn.Enabled = true;
  conn.Status = "ok";
  conn.Model = "cm";
  conn.ToolApprovalMode = "ask";
  conn.WorkspaceRoot = "/cw";
  conn.Credential = {"ca", "CS", "cacc", "CT"};
  // One mapping inside a list. In TOML, [[bot.connections.session_mappings]] attaches to the
  // latest [[bot.connections]] entry, which is why it is expected within this connection.
  conn.SessionMappings = {{"r", "s", "src", "group", "u", "th", "sc", "/mw", "t3"}};
  conn.LastError = "e";
  conn.CreatedAt = "t1";
  conn.UpdatedAt = "t2";
  b.Connections = {conn};
  c.Serve = {"token", "tk", "ph", true, 48};
  return c;
}

// Decodes the long document over a default Config and expects no difference from Expected().
TEST(TOMLDecode, EveryKeyOfTheSchema) {
  Result<toml::table> doc = parseTOMLText(kEveryKey, "every.toml");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  Config cfg;
  // Stops the test on an error, since a failed decode may have applied part of the document and
  // the comparisons below would only add noise.
  ASSERT_TRUE(decodeTOMLInto(*doc, &cfg).ok());
  const Config want = Expected();
  // The larger parts are compared one by one first, so a failure names the part that differs. The
  // comparison of the whole Config at the end covers the rest, such as the permissions and the
  // sandbox.
  EXPECT_EQ(cfg.UI, want.UI);
  EXPECT_EQ(cfg.Desktop, want.Desktop);
  EXPECT_EQ(cfg.Agent, want.Agent);
  EXPECT_EQ(cfg.Providers, want.Providers);
  EXPECT_EQ(cfg.Tools, want.Tools);
  EXPECT_EQ(cfg.Network, want.Network);
  EXPECT_EQ(cfg.Plugins, want.Plugins);
  EXPECT_EQ(cfg.LSP, want.LSP);
  EXPECT_EQ(cfg.Bot, want.Bot);
  EXPECT_EQ(cfg, want);
}

// Each text here is valid TOML with a value the schema rejects, so parsing has to succeed and
// decoding has to fail. Lines and columns count from 1, indexes of array tables from 0. In
// "max_steps = 1.5" the key takes columns 1 to 9 and the value starts at 13. For a bad array
// element the column is that of the element, 17 for the 1 in the third case, while the key names
// only the array.
TEST(TOMLDecode, ErrorsNameLineColumnAndKey) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[agent]\nmax_steps = 1.5\n", "line 2, column 13: agent.max_steps: expected an integer"},
      {"[[providers]]\nname = 3\n", "line 2, column 8: providers[0].name: expected a string"},
      {"[tools]\nenabled = [\"a\", 1]\n", "line 2, column 17: tools.enabled: expected an array of strings"},
      {"ui = 1\n", "line 1, column 6: ui: expected a table"},
      {"[lsp.servers]\ngo = 1\n", "line 2, column 6: lsp.servers.go: expected a table"},
      // A price that is no number would make every cost and the run's totals file say "nan".
      {"[[providers]]\nname = \"p\"\nprice = { input = nan }\n",
       "line 3, column 19: providers[0].price.input: expected a finite number"},
      {"[[providers]]\nname = \"p\"\n[providers.prices.m]\noutput = -inf\n",
       "line 4, column 10: providers[0].prices.m.output: expected a finite number"},
  };
  for (const Case& c : cases) {
    Result<toml::table> doc = parseTOMLText(c.text, "f.toml");
    ASSERT_TRUE(doc.ok()) << c.text;
    Config cfg;
    Status st = decodeTOMLInto(*doc, &cfg);
    // Must end the test when the decode succeeds, because the next line reads the error.
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  Result<toml::table> bad = parseTOMLText("a = \n", "f.toml");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests whether the text starts with the prefix. Only the prefix is
  // pinned, as the column and the words after it come from the parser.
  EXPECT_EQ(bad.error().Text().rfind("line 1, column ", 0), 0u) << bad.error().Text();
}

// The parser descends once per part of a dotted key: a project file of a few hundred kilobytes
// of "a.a.a…" would end the program with a stack overflow. Such keys fail as syntax errors; dots
// in values, strings and comments are no key parts.
TEST(TOMLDecode, KeysOfTooManyPartsFailAsSyntaxErrors) {
  // Joins n copies of a part: parts(3, "a") gives "a.a.a", and parts(2, "1.5", ", ") gives "1.5,
  // 1.5".
  auto parts = [](int n, const std::string& part, const std::string& sep = ".") {
    std::string out = part;
    for (int i = 1; i < n; ++i) out += sep + part;
    return out;
  };
  // 200000 letters and 199999 dots make 399999 bytes, well under kMaxProjectConfigFileBytes, so
  // the size cap alone would let such a file through.
  const std::string bomb = parts(200000, "a");
  struct Case {
    std::string text;
    const char* want;  // the error; empty: parses
  } cases[] = {
      {bomb + " = 1\n", "line 1: a dotted key has more than 256 parts"},
      {"x = 1\n[" + bomb + "]\n", "line 2: a dotted key has more than 256 parts"},
      {"[[" + bomb + "]]\n", "line 1: a dotted key has more than 256 parts"},
      {"t = { " + parts(200000, "\"q.q\"", " . ") + " = 1 }\n",
       "line 1: a dotted key has more than 256 parts"},
      {"s = \"\"\"\n\"\"\"\n" + parts(200000, "'a'") + " = 1\n",
       "line 3: a dotted key has more than 256 parts"},
      {parts(256, "a") + " = 1\n", ""},
      {"[" + parts(256, "b", " . ") + "]\nc = 1\n", ""},
      {"f = [" + parts(100000, "1.5", ", ") + "]\n", ""},
      {"s = \"" + parts(100000, "a") + "\"\nl = '" + parts(100000, "b") + "'\n", ""},
      {"m = \"\"\"\n" + parts(100000, "a") + "\"\"\"\nn = '''" + parts(100000, "b") + "'''\n", ""},
      {"# " + parts(100000, "c") + "\nd = 1979-05-27T07:32:00.999\n", ""},
  };
  for (const Case& c : cases) {
    Result<toml::table> doc = parseTOMLText(c.text, "f.toml");
    // Keeps a failure message short, since some texts run to hundreds of kilobytes.
    const std::string shown = c.text.substr(0, 60);
    if (*c.want == '\0') {
      // The streamed part is evaluated only when the expectation fails, so the error is read only
      // if there is one.
      EXPECT_TRUE(doc.ok()) << shown << ": " << doc.error().Text();
    } else {
      ASSERT_FALSE(doc.ok()) << shown;
      EXPECT_EQ(doc.error().Text(), c.want) << shown;
    }
  }
}

}  // namespace
}  // namespace vusk::config

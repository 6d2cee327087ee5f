/*
 * Dispatches the `vusk bot` subcommands and turns their outcomes into exit codes: 0 for success, 1
 * for a refusal or failure, 2 for wrong usage. Each subcommand parses its flags, then loads the
 * configuration, where the user's bot table replaces a project's as a whole. The start path checks
 * the allowlist and platforms, builds a gateway from the injected services and blocks until its
 * context ends; a watcher thread turns a signal into that cancellation. The doctor path gathers
 * check records from the configuration and from parallel token requests, then prints them as text
 * or JSON.
 */
#include "internal/cli/bot_command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/stop_signals.h"
#include "internal/base/strings.h"
#include "internal/botgateway/weixin_login.h"
#include "internal/bot/message.h"
#include "internal/botruntime/bindings.h"
#include "internal/botruntime/remember.h"
#include "internal/cli/flags.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/config/stored_env.h"
#include "internal/hook/trust.h"
#include "internal/tui/width.h"

namespace vusk::cli {
namespace {

using botgateway::InboundMessage;

constexpr const char* kBotHelp =
    "vusk bot — multi-channel IM bot gateway (QQ / Feishu / WeChat)\n"
    "\n"
    "Usage:\n"
    "  vusk bot start   [--channels qq,feishu,lark,weixin] [--dir PATH] [--model NAME]\n"
    "  vusk bot doctor  [--json]\n"
    "  vusk bot weixin-login [--timeout SECONDS]\n"
    "\n"
    "Subcommands:\n"
    "  start         启动 bot 网关\n"
    "  doctor        诊断 bot 配置和连通性\n"
    "  weixin-login  微信 iLink 二维码登录\n"
    "\n"
    "Examples:\n"
    "  vusk bot start --channels qq,feishu\n"
    "  vusk bot start --dir /path/to/project --model deepseek-pro\n"
    "  vusk bot doctor --json\n"
    "\n"
    "Configuration:\n"
    "  Edit vusk.toml:\n"
    "    [bot]           enabled / model / max_steps\n"
    "    [bot.allowlist]  enabled / qq_users / feishu_users / weixin_users\n"
    "    [bot.qq]         enabled / app_id / app_secret_env\n"
    "    [bot.feishu]     enabled / app_id / app_secret_env / verification_token_env / encrypt_key_env / mode\n"
    "    [bot.weixin]     enabled / account_id / token_env / api_base\n"
    "\n"
    "  All secrets are read from environment variables; never put keys in config files.\n";

// Hands out a reference, not a copy, so services supplied through botIO must outlive the command
// that uses them.
const botgateway::Services& ServicesOf(const botIO& io) {
  return io.services != nullptr ? *io.services : botgateway::DefaultServices();
}

// Flushes on every call, so messages written to out and err keep their order when both reach the
// same terminal, and show up before a long wait.
void Print(std::FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fflush(f);
}

// Whether a bot table says anything at all.
bool SaysAnything(const config::BotConfig& bot) {
  // A table counts once it enables the bot or a platform, has a connection, sets allow_all or
  // lists a user or group. A table with nothing but a model does not count, so a project's table
  // would still be used beside it.
  const config::BotAllowlist& a = bot.Allowlist;
  return bot.Enabled || !bot.Connections.empty() || bot.QQ.Enabled || bot.Feishu.Enabled ||
         bot.Weixin.Enabled || a.AllowAll || !a.QQUsers.empty() || !a.FeishuUsers.empty() ||
         !a.WeixinUsers.empty() || !a.QQGroups.empty() || !a.FeishuGroups.empty() ||
         !a.WeixinGroups.empty();
}

// An empty result means the error has already been printed, so callers just return 1. Callers
// dereference twice: once for the optional, once for the Result inside it.
std::optional<Result<config::Config>> LoadOrComplain(const botIO& io) {
  Result<config::Config> cfg = loadBotCommandConfig();
  if (!cfg.ok()) {
    Print(io.err, "error: load config: " + cfg.error().Text() + "\n");
    return std::nullopt;
  }
  return cfg;
}

// SIGINT and SIGTERM while the gateway runs, written to a pipe that one task waits on.
class SignalWatch {
 public:
  SignalWatch() {
    // If no pipe can be made, both descriptors stay -1 and no handler is installed: Wait then
    // returns false at once and Wake does nothing. O_NONBLOCK keeps the handler from blocking on a
    // full pipe and lets Wait retry an empty read.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    handler_.emplace(std::initializer_list<int>{SIGINT, SIGTERM}, [fd = fds_[1]](int) {
      // The byte's value tells the reader who wrote it: 1 for a signal, 0 for Wake.
      const char one = 1;
      (void)!::write(fd, &one, 1);
    });
  }
  ~SignalWatch() {
    if (fds_[0] < 0) return;
    // The handler goes first, so that no signal can write to a descriptor that is already closed
    // or has been reused.
    handler_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Blocks until a signal (true) or Wake (false).
  bool Wait() const {
    if (fds_[0] < 0) return false;
    for (;;) {
      struct pollfd p {fds_[0], POLLIN, 0};
      // An interrupted poll is not an error: the read below then finds the pipe empty, fails
      // without blocking, and the loop polls again.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      char c = 0;
      // One byte is taken per call, so when a signal and a Wake are both pending, the one written
      // first decides the answer.
      if (::read(fds_[0], &c, 1) == 1) return c != 0;
    }
  }
  void Wake() const {
    const char zero = 0;
    if (fds_[1] >= 0) (void)!::write(fds_[1], &zero, 1);
  }

 private:
  // A value of -1 means there is no pipe; the destructor, Wait and Wake all test for it.
  int fds_[2] = {-1, -1};
  std::optional<StopSignalHandler> handler_;
};

// One line of the doctor's report. Status is a plain word that the printer and the exit code
// compare by spelling ("missing", "disabled", "failed", "skipped"), so a new word counts as good
// until botDoctor learns it. An empty Name marks a slot that TokenChecks left unused.
struct checkResult {
  std::string Name, Status, Detail;
};

// Reports the name of the variable and never its value, so the report can be shared without giving
// the secret away.
void SecretCheck(std::vector<checkResult>* checks, const std::string& name, const std::string& env) {
  if (config::envValue(env)) {
    checks->push_back({name, "ok", env + " is set"});
  } else {
    checks->push_back({name, "missing", env + " is not set"});
  }
}

void AppIDCheck(std::vector<checkResult>* checks, const std::string& name, const std::string& id) {
  if (!id.empty()) {
    checks->push_back({name, "ok", "app_id configured"});
  } else {
    checks->push_back({name, "missing", "app_id is empty"});
  }
}

// Works from the configuration, the environment and the saved-account lookup, with no token
// requests. A platform that is off yields one "disabled" line and none of its detail checks, so
// its empty ids and secrets do not fail the doctor.
std::vector<checkResult> BotChecks(const config::Config& cfg, const botgateway::Services& svc) {
  const config::BotConfig& bot = cfg.Bot;
  std::vector<checkResult> c;
  if (bot.Enabled) {
    c.push_back({"bot.enabled", "ok", ""});
  } else {
    c.push_back({"bot.enabled", "disabled", "bot is not enabled in config"});
  }
  if (bot.QQ.Enabled) {
    c.push_back({"bot.qq.enabled", "ok", ""});
    SecretCheck(&c, "bot.qq.app_secret", bot.QQ.AppSecretEnv);
    AppIDCheck(&c, "bot.qq.app_id", bot.QQ.AppID);
  } else {
    c.push_back({"bot.qq", "disabled", ""});
  }
  if (bot.Feishu.Enabled) {
    c.push_back({"bot.feishu.enabled", "ok", ""});
    SecretCheck(&c, "bot.feishu.app_secret", bot.Feishu.AppSecretEnv);
    AppIDCheck(&c, "bot.feishu.app_id", bot.Feishu.AppID);
    c.push_back({"bot.feishu.mode", "ok", bot.Feishu.Mode.empty() ? "webhook" : bot.Feishu.Mode});
    // An empty mode is treated as webhook, and the verification token is checked for that mode
    // alone. A token written in the config wins over the environment variable, which is then not
    // looked up.
    if (bot.Feishu.Mode.empty() || bot.Feishu.Mode == "webhook") {
      if (!TrimSpace(bot.Feishu.VerificationToken).empty()) {
        c.push_back({"bot.feishu.verification_token", "ok", "verification_token is set in config"});
      } else {
        SecretCheck(&c, "bot.feishu.verification_token", bot.Feishu.VerificationTokenEnv);
      }
    }
  } else {
    c.push_back({"bot.feishu", "disabled", ""});
  }
  if (bot.Weixin.Enabled) {
    c.push_back({"bot.weixin.enabled", "ok", ""});
    const std::string& env = bot.Weixin.TokenEnv;
    // Either source of a token is enough: the environment variable is tried first, then an account
    // saved by an earlier login. The lookup may be unset in the services, hence the test before
    // the call.
    if (!env.empty() && config::envValue(env)) {
      c.push_back({"bot.weixin.token", "ok", env + " is set"});
    } else if (svc.HasSavedAccount && svc.HasSavedAccount(bot.Weixin.AccountID)) {
      c.push_back({"bot.weixin.token", "ok", "saved iLink account is available"});
    } else {
      c.push_back({"bot.weixin.token", "missing",
                   env + " is not set; run `vusk bot weixin-login` to save an iLink account"});
    }
  } else {
    c.push_back({"bot.weixin", "disabled", ""});
  }
  int enabled = 0;
  // Adding the bool counts 1 for an enabled connection and 0 for a disabled one.
  for (const config::BotConnectionConfig& conn : bot.Connections) enabled += conn.Enabled;
  c.push_back({"bot.connections", "ok",
               "enabled=" + std::to_string(enabled) + " total=" + std::to_string(bot.Connections.size())});
  for (const config::BotConnectionConfig& conn : bot.Connections) {
    // Falls back to the provider when the id is blank, so the check's name keeps a readable middle
    // part. The view points into conn, which outlives it here.
    const std::string_view id = TrimSpace(conn.ID).empty() ? TrimSpace(conn.Provider) : TrimSpace(conn.ID);
    std::string status = "ok";
    if (!conn.Enabled) {
      // Disabled is decided before the mappings are looked at. An enabled connection without
      // mappings is "missing" for feishu and weixin, while a qq one stays "ok".
      status = "disabled";
    } else if (conn.SessionMappings.empty() && (conn.Provider == "feishu" || conn.Provider == "weixin")) {
      status = "missing";
    }
    c.push_back({"bot.connection." + std::string(id) + ".session_mappings", status,
                 "provider=" + conn.Provider + " mappings=" + std::to_string(conn.SessionMappings.size())});
  }
  const config::BotAllowlist& a = bot.Allowlist;
  // allow_all is tested first and hides the user counts, because with it set the lists no longer
  // limit who gets in.
  if (a.AllowAll) {
    c.push_back({"bot.allowlist", "open", "allow_all=true — every reachable user can trigger local tools"});
  } else if (a.Enabled) {
    c.push_back({"bot.allowlist", "enabled",
                 "qq=" + std::to_string(a.QQUsers.size()) + " feishu=" + std::to_string(a.FeishuUsers.size()) +
                     " weixin=" + std::to_string(a.WeixinUsers.size()) + " users"});
  } else {
    c.push_back({"bot.allowlist", "missing", "bot start will refuse without allowlist or allow_all=true"});
  }
  return c;
}

// How long the doctor waits for one platform's token service.
constexpr std::chrono::seconds kTokenCheckDeadline{5};

// One token request per connection of an enabled platform whose adapter has one, all at once,
// each within kTokenCheckDeadline. The lines never hold the secret: the adapters take it out of
// whatever the platform answers.
std::vector<checkResult> TokenChecks(const config::Config& cfg, const Context& parent) {
  const botruntime::PlatformMarks marks = botruntime::EnabledPlatforms(cfg, {});
  const std::vector<bot::AdapterBinding> bindings = botruntime::AdapterBindings(cfg, marks.enabled, std::nullopt);
  // Sized up front with one slot per binding, so each thread writes its own element without a lock
  // and the vector never reallocates under them. The report also keeps the order of the bindings,
  // whichever reply comes first.
  std::vector<checkResult> out(bindings.size());
  std::vector<std::jthread> running;
  for (size_t i = 0; i < bindings.size(); ++i) {
    auto* checking = dynamic_cast<bot::TokenCheckingAdapter*>(bindings[i].Adapter.get());
    // An adapter that cannot check a token leaves its slot unnamed, and the slot is dropped at the
    // end.
    if (checking == nullptr) continue;
    // The index and the adapter pointer are copied, since both change or go out of scope with the
    // next turn of the loop. What is captured by reference lives until the join below.
    running.emplace_back([&, i, checking] {
      const std::string platform = bindings[i].Platform == bot::kQQ ? "QQ" : "飞书";
      auto [ctx, done] = Context::WithTimeout(parent, kTokenCheckDeadline);
      const Status st = checking->CheckToken(ctx);
      // Read before done() is called, because ending the context could otherwise look like a
      // timeout. A cancelled parent is excluded, so an outside stop is not reported as five
      // seconds without an answer.
      const bool late = ctx.Done() && !parent.Done();
      done();
      checkResult& r = out[i];
      r.Name = "bot.token." + bindings[i].ID;
      if (st.ok()) {
        // The right side copies the name into a new record before r is overwritten, so the name
        // survives the assignment.
        r = {r.Name, "ok", platform + " 令牌服务已应答，凭据有效"};
      } else if (st.error().Has(bot::kNoCredentialsCode)) {
        r = {r.Name, "skipped", "应用 ID 或密钥未配置，没有向" + platform + "请求令牌"};
      } else if (late) {
        r = {r.Name, "failed", platform + " 令牌服务在 " + std::to_string(kTokenCheckDeadline.count()) + " 秒内没有应答"};
      } else {
        r = {r.Name, "failed", platform + " 令牌请求失败：" + st.error().Text()};
      }
    });
  }
  // Must come before out is read or returned: until the threads are joined they may still be
  // writing to their slots.
  running.clear();  // joins
  std::erase_if(out, [](const checkResult& r) { return r.Name.empty(); });
  return out;
}

// A bot credential's name: one the bot set-up would give (it names a platform or a bot), and no
// model provider's key.
bool botCredentialName(const config::Config& cfg, std::string_view name) {
  // Names are compared trimmed and in lower case. An empty name passes, since it refers to no
  // variable.
  const std::string lower = ToLowerASCII(TrimSpace(name));
  if (lower.empty()) return true;
  // Provider keys are ruled out before the word search, so a key's name is rejected even if it
  // contains a word such as "bot".
  for (const config::ProviderEntry& p : cfg.Providers) {
    if (ToLowerASCII(TrimSpace(p.APIKeyEnv)) == lower) return false;
  }
  // A substring is enough: QQ_BOT_SECRET passes through "qq", while HOME contains none of the
  // words and is refused.
  for (std::string_view word : {"qq", "feishu", "lark", "weixin", "wechat", "bot"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// A project's [bot] sends the credentials it names to the platforms: only bot credentials.
Status checkProjectBotCredentials(const config::Config& cfg) {
  const config::BotConfig& b = cfg.Bot;
  // Covers the platform tables here and each connection's own credentials below. A new setting
  // that names a credential variable has to be added to this list, or a project could point it at
  // any variable.
  std::vector<std::string> names = {b.QQ.AppSecretEnv, b.Feishu.AppSecretEnv, b.Feishu.VerificationTokenEnv,
                                    b.Feishu.EncryptKeyEnv, b.Weixin.TokenEnv};
  for (const config::BotConnectionConfig& c : b.Connections) {
    names.push_back(c.Credential.AppSecretEnv);
    names.push_back(c.Credential.TokenEnv);
  }
  for (const std::string& n : names) {
    if (!botCredentialName(cfg, n)) {
      return Error::New("项目设置的 [bot] 只能引用机器人凭据，不能引用 " + Quote(n) + "（请在用户设置中配置机器人）");
    }
  }
  return Ok();
}

}  // namespace

Result<config::Config> loadBotCommandConfig() {
  // The trust decision for the current directory goes into the load, before anything from its
  // project settings is used.
  config::Config cfg = VUSK_TRY(config::LoadForRoot(".", hook::IsTrusted(".")));
  const std::string user = config::userConfigPath();
  config::Config own;
  // A user file that does not exist is no error: own keeps its defaults and the project's table is
  // considered. A file that exists but cannot be loaded ends the command with that error.
  if (!user.empty() && ::access(user.c_str(), F_OK) == 0) own = VUSK_TRY(config::LoadForEdit(user));
  if (SaysAnything(own.Bot)) {
    // The table is replaced, not merged. If the project sets allow_all and the user file just
    // enables the bot, allow_all ends up false, so a project cannot widen the access the user
    // chose.
    cfg.Bot = own.Bot;
  } else {
    // Runs just when the merged table is kept; names taken from the user's own file are not
    // restricted.
    VUSK_TRY(checkProjectBotCredentials(cfg));
  }
  return cfg;
}

// Pieces are neither trimmed nor dropped when empty: " qq, feishu ," becomes "qq", " feishu " and
// "". Trimming each name is left to its reader, as RequestedFeishuDomains does.
std::vector<std::string> splitBotChannels(const std::string& raw) {
  const std::string_view text = TrimSpace(raw);
  if (text.empty()) return {};
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    // After a trailing comma, start equals the length of the text; substr accepts that and yields
    // the last, empty piece.
    start = comma + 1;
  }
}

std::optional<std::set<std::string>> RequestedFeishuDomains(const std::vector<std::string>& names) {
  std::set<std::string> domains;
  for (const std::string& n : names) {
    const std::string word = ToLowerASCII(TrimSpace(n));
    if (word == "feishu" || word == "lark") domains.insert(word);
  }
  // No value means that neither name was asked for, and callers never receive an empty set.
  if (domains.empty()) return std::nullopt;
  return domains;
}

int botStart(const botIO& io, const std::vector<std::string>& args, const std::string& version) {
  FlagSet fs("bot start");
  fs.SetOutput(io.err);
  // Parse fills these references, so they hold their defaults until it has run and must not be
  // used after fs is gone.
  std::string& channels = fs.String("channels", "", "启用的平台，逗号分隔：qq,feishu,lark,weixin");
  std::string& dir = fs.String("dir", "", "工作目录");
  std::string& model_flag = fs.String("model", "", "模型名（空则用 default_model）");
  if (!fs.Parse(args).ok()) return 2;
  auto [ctx, cancel] = Context::WithCancel(io.parent);

  std::optional<Result<config::Config>> loaded = LoadOrComplain(io);
  if (!loaded) return 1;
  // Refers into loaded, as do bot and a below, so loaded has to stay alive and unchanged for the
  // whole run.
  const config::Config& cfg = **loaded;
  const config::BotConfig& bot = cfg.Bot;
  if (!bot.Enabled) {
    Print(io.err, "error: bot is not enabled in config — set [bot] enabled = true\n");
    return 1;
  }
  const config::BotAllowlist& a = bot.Allowlist;
  // Groups are left out on purpose of this test: with qq_groups = ["g1"] and no users, has_users
  // is false and start is refused. One user on any platform is enough.
  const bool has_users = !a.QQUsers.empty() || !a.FeishuUsers.empty() || !a.WeixinUsers.empty();
  if (!a.AllowAll && !(a.Enabled && has_users)) {
    Print(io.err,
          "error: bot requires an explicit allowlist; set [bot.allowlist] enabled = true with platform "
          "user ids, or set allow_all = true intentionally\n");
    return 1;
  }
  std::string root = dir;
  if (root.empty()) {
    char buf[4096];
    // If the working directory cannot be read, or its path does not fit the buffer, root stays
    // empty and the run goes on.
    if (::getcwd(buf, sizeof buf) != nullptr) root = buf;
  }
  const std::vector<std::string> names = splitBotChannels(channels);
  const botruntime::PlatformMarks marks = botruntime::EnabledPlatforms(cfg, names);
  // An unknown name is a warning and no refusal; the run goes on if some known platform remains
  // enabled.
  for (const std::string& unknown : marks.warnings) Print(io.err, "warning: unknown channel " + Quote(unknown) + "\n");
  if (!botruntime::HasEnabledPlatform(marks.enabled)) {
    Print(io.err, "error: no bot channels enabled — enable at least one in config\n");
    return 1;
  }
  log::SetLevel(log::Level::kInfo);

  const botgateway::Services& svc = ServicesOf(io);
  botgateway::GatewayConfig settings;
  settings.Model = botruntime::ModelName(cfg, model_flag);
  settings.ToolApprovalMode = bot.ToolApprovalMode;
  settings.MaxSteps = bot.MaxSteps;
  settings.WorkspaceRoot = root;
  // The two flags say whether --model and --dir were left out. No result becomes an empty map.
  settings.Channels = botruntime::ChannelConfigs(bot.Connections, model_flag.empty(), dir.empty()).value_or(botruntime::ChannelMap{});
  settings.ConnectionChannels =
      botruntime::ConnectionChannelConfigs(bot.Connections, model_flag.empty(), dir.empty()).value_or(botruntime::ChannelMap{});
  settings.Allowlist = botruntime::AllowlistFromConfig(a);
  settings.Enabled = marks.enabled;
  settings.Debounce = std::chrono::milliseconds(bot.DebounceMs);
  settings.OnInbound = botruntime::NewRemoteRememberer(svc.RememberInbound);
  settings.SessionForChat = svc.MappedSession;
  auto remember_session = svc.RememberInboundSessionWorkspace;
  // The callback owns copies of the function and of root, so it does not depend on this function's
  // locals.
  settings.OnSessionReady = [remember_session, root](const InboundMessage& m, const std::string& session_id) {
    // Without a service to remember sessions the step counts as done. A failure is logged here and
    // also returned to the gateway.
    Status done = remember_session ? remember_session(session_id, root, m) : Status();
    if (!done.ok()) {
      log::Warn("bot", "remember bot session failed", {{"platform", m.Platform}, {"err", done.error().Text()}});
    }
    return done;
  };

  botgateway::AdapterList adapters =
      svc.AdapterBindings ? svc.AdapterBindings(cfg, marks.enabled, RequestedFeishuDomains(names))
                          : botgateway::AdapterList{};
  // A missing factory becomes an ordinary error, so it is reported by the same branch as a factory
  // that fails.
  Result<std::unique_ptr<botgateway::Gateway>> made = svc.NewGateway
      ? svc.NewGateway(std::move(adapters), settings)
      : Result<std::unique_ptr<botgateway::Gateway>>(Error::New(std::string(botgateway::kUnavailable)));
  if (!made.ok()) {
    cancel();
    Print(io.err, "error: start gateway: " + made.error().Text() + "\n");
    return 1;
  }
  std::unique_ptr<botgateway::Gateway> gateway = std::move(*made);
  std::once_flag stopped;
  // Both the watcher and the main path call this. Stop runs once, and whoever comes second waits
  // inside call_once until it has finished, so the gateway is not destroyed in the middle of a
  // Stop.
  auto stop = [&] { std::call_once(stopped, [&] { gateway->Stop(); }); };

  // Set up before Start, so a signal that arrives while the adapters are starting also leads to an
  // orderly stop.
  SignalWatch signals;
  std::thread watcher([&, cancel = cancel] {
    // False means that Wake was called or there is no pipe: the thread ends quietly, without the
    // shutdown message.
    if (!signals.Wait()) return;
    Print(io.err, "\nshutting down...\n");
    cancel();
    stop();
  });
  // The watcher ends on every way out of this function.
  struct JoinOnExit {
    const SignalWatch& signals;
    std::thread& t;
    ~JoinOnExit() {
      // Wake has to precede join, or the thread could sit in poll for good. Being declared last,
      // this object is destroyed first, while the pipe, the thread and the gateway still exist;
      // destroying a thread that was not joined would end the process.
      signals.Wake();
      t.join();
    }
  } join_watcher{signals, watcher};
  Print(io.err, "vusk bot starting (model: " + settings.Model + ", channels: " + channels + ")...\n");
  Print(io.err, "version: " + version + "\n");
  Status started = gateway->Start(ctx);
  if (!started.ok()) {
    cancel();
    Print(io.err, "error: start gateway: " + started.error().Text() + "\n");
  } else {
    // Start has returned by now and the gateway is running; this blocks until the watcher or the
    // parent context cancels.
    ctx.Wait();
  }
  // Also reached after a failed Start, so adapters that did come up are stopped too.
  stop();
  // A run ended by a signal or by its parent counts as success; only a failed start gives 1.
  return started.ok() ? 0 : 1;
}

int botDoctor(const botIO& io, const std::vector<std::string>& args) {
  FlagSet fs("bot doctor");
  fs.SetOutput(io.err);
  bool& as_json = fs.Bool("json", false, "JSON 格式输出");
  if (!fs.Parse(args).ok()) return 2;
  std::optional<Result<config::Config>> loaded = LoadOrComplain(io);
  if (!loaded) return 1;
  std::vector<checkResult> checks = BotChecks(**loaded, ServicesOf(io));
  // Appended after the configuration checks, in both output forms, so the command may take up to
  // the token deadline before it prints anything.
  for (checkResult& c : TokenChecks(**loaded, io.parent)) checks.push_back(std::move(c));
  std::string out;
  if (as_json) {
    out = "[\n";
    for (size_t i = 0; i < checks.size(); ++i) {
      const checkResult& c = checks[i];
      // Every text goes through the JSON quoting, and the comma is left off the last record, which
      // strict parsers require.
      out += "  {\"name\":" + json::QuoteString(c.Name, false) + ",\"status\":" + json::QuoteString(c.Status, false) +
             ",\"detail\":" + json::QuoteString(c.Detail, false) + "}" + (i + 1 < checks.size() ? "," : "") + "\n";
    }
    out += "]\n";
  } else {
    for (const checkResult& c : checks) {
      // The mark and the exit code follow different rules: a disabled platform shows ✗ but does
      // not make the command fail.
      const bool bad = c.Status == "missing" || c.Status == "disabled" || c.Status == "failed";
      out += std::string("  ") + (bad ? "✗" : c.Status == "skipped" ? "-" : "✓") + " " + c.Name + ": " + c.Status;
      if (!c.Detail.empty()) out += " — " + c.Detail;
      out += "\n";
    }
    // Connection ids and variable names come from settings files, a trusted project's among
    // them; none may drive the terminal.
    out = tui::Sanitize(out);
  }
  Print(io.out, out);
  // A connection without remembered chats yet is no fault; a missing secret, id or allowlist is,
  // and so is a token service that refuses or does not answer.
  for (const checkResult& c : checks) {
    if ((c.Status == "missing" && !c.Name.ends_with(".session_mappings")) || c.Status == "failed") return 1;
  }
  return 0;
}

int botWeixinLogin(const botIO& io, const std::vector<std::string>& args) {
  FlagSet fs("bot weixin-login");
  fs.SetOutput(io.err);
  int& timeout = fs.Int("timeout", 480, "登录超时时间（秒）");
  if (!fs.Parse(args).ok()) return 2;
  std::optional<Result<config::Config>> loaded = LoadOrComplain(io);
  if (!loaded) return 1;
  if (!(*loaded)->Bot.Weixin.Enabled) {
    Print(io.err, "error: weixin bot is not enabled in config\n");
    return 1;
  }
  // A negative timeout is raised to 0 for the deadline, which makes the context expire at once.
  auto [ctx, cancel] = Context::WithTimeout(io.parent, std::chrono::seconds(std::max(timeout, 0)));
  Result<botgateway::LoginResult> account =
      botgateway::Login(ServicesOf(io), ctx, io.out, std::chrono::seconds(timeout), io.loginPacing);
  cancel();
  if (!account.ok()) {
    Print(io.err, "error: weixin login failed: " + account.error().Text() + "\n");
    return 1;
  }
  Print(io.out, "\n微信登录成功: account_id=" + account->AccountID + " user_id=" + account->UserID +
                    " base_url=" + account->BaseURL + "\n");
  Print(io.out, "凭据已保存到 VUSK 用户配置目录；也可以把 [bot.weixin] account_id 设置为该 account_id。\n");
  return 0;
}

// Help goes to out in every case, but the code differs: asking for it gives 0, while no word or an
// unknown word gives 2. Only the unknown word also writes to err.
int botCommandOn(const botIO& io, const std::vector<std::string>& args, const std::string& version) {
  if (args.empty()) {
    Print(io.out, kBotHelp);
    return 2;
  }
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "help" || word == "-h" || word == "--help") {
    Print(io.out, kBotHelp);
    return 0;
  }
  if (word == "start") return botStart(io, rest, version);
  if (word == "doctor") return botDoctor(io, rest);
  if (word == "weixin-login") return botWeixinLogin(io, rest);
  Print(io.err, "unknown bot subcommand " + Quote(word) + "\n\n");
  Print(io.out, kBotHelp);
  return 2;
}

// Uses the defaults of botIO: the process's own streams, the built-in services and a parent that
// is never cancelled.
int botCommand(const std::vector<std::string>& args, const std::string& version) {
  return botCommandOn(botIO{}, args, version);
}

}  // namespace vusk::cli

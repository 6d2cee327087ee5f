#include "internal/cli/serve_command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/base/strings.h"
#include "internal/boot/provider_build.h"
#include "internal/caseregister/obey.h"
#include "internal/cli/entry.h"
#include "internal/cli/flags.h"
#include "internal/cli/signal_watch.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/serve/auth_crypto.h"
#include "internal/serve/auth_gate.h"
#include "internal/serve/broadcaster.h"
#include "internal/serve/server.h"

namespace vusk::cli {
namespace {

// The origin the desktop program's web view loads its interface from; VUSK_SERVE_CORS_ORIGIN
// names another one.
constexpr char kDesktopOrigin[] = "http://vusk.localhost";

// How long a stop waits for the cancelled turn to end before it saves anyway.
constexpr std::chrono::seconds kStopTurnWait{5};

void Print(std::FILE* f, const std::string& text) { std::fwrite(text.data(), 1, text.size(), f); }

// `addr` ("host:port", "[v6]:port", ":port" or a bare host) with its port replaced by `port`.
std::string WithPort(const std::string& addr, int port) {
  const size_t colon = addr.rfind(':');
  const size_t bracket = addr.rfind(']');
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  return (has_port ? addr.substr(0, colon) : addr) + ":" + std::to_string(port);
}

// A secret from the environment, removed from it so no child process inherits it. Its bytes are
// blanked first: the process's own environment block (/proc/<pid>/environ) would keep them.
std::string TakeSecret(const char* name) {
  char* v = std::getenv(name);
  std::string out = v == nullptr ? "" : v;
  if (v != nullptr) std::memset(v, 0, out.size());
  ::unsetenv(name);
  return out;
}

// A secret given as a flag is visible to every local user; the variable is the private way.
std::string SecretFromFlagOrEnv(const FlagSet& fs, const std::string& flag_value, const char* flag,
                                const std::string& env_value, const char* env) {
  if (fs.Set(flag) && !flag_value.empty()) {
    Print(stderr, std::string("warning: --") + flag + " is visible to other local users in the process list; set " +
                      env + " instead\n");
    return flag_value;
  }
  return env_value;
}

std::shared_ptr<provider::Provider> TitleModel(const config::Config* cfg, control::Controller& c) {
  if (cfg == nullptr) return nullptr;
  std::string ref = TrimSpace(c.ModelRef()).empty() ? c.Label() : c.ModelRef();
  auto entry = cfg->ResolveModel(ref);
  if (!entry) return nullptr;
  entry->Effort = "off";
  auto p = boot::NewProviderWithProxy(*entry, cfg->NetworkProxySpec(), c.WorkspaceRoot());
  return p.ok() ? *p : nullptr;
}

// A stop (SIGTERM from the desktop closing the tab, say) ends the running turn and saves what
// it had, so the session file holds every message the person sent before the process goes.
void SaveAsItStops(control::SessionAPI& ctl) {
  ctl.Cancel();
  const auto until = std::chrono::steady_clock::now() + kStopTurnWait;
  while (ctl.RuntimeStatus().Running && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (Status st = ctl.Snapshot(); !st.ok()) Print(stderr, "save session: " + st.error().Text() + "\n");
}

// With --stop-when-stdin-closes: standard input is a pipe whose other end only the starting
// program holds, so its end (that program exited, or was killed with -9) stops the server as
// SIGTERM does, and the running turn is saved. Anything written there is read and dropped.
// The pipe moves to a descriptor of its own that no process started from here inherits; they
// get /dev/null as their standard input, as before, so none waits on the pipe.
class StdinCloseWatch {
 public:
  explicit StdinCloseWatch(std::function<void()> stop) : fd_(::fcntl(0, F_DUPFD_CLOEXEC, 3)) {
    if (const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::close(null_fd);
    }
    thread_ = std::thread([this, stop = std::move(stop)] {
      char buf[512];
      while (!done_ && fd_ >= 0) {
        pollfd pfd{fd_, POLLIN, 0};
        const int r = ::poll(&pfd, 1, 200);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if ((pfd.revents & POLLIN) != 0) {
          const ssize_t n = ::read(fd_, buf, sizeof buf);
          if (n > 0 || (n < 0 && errno == EINTR)) continue;
        }
        break;  // end of file, hang-up or a closed descriptor
      }
      if (!done_) stop();
    });
  }
  ~StdinCloseWatch() {
    done_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  StdinCloseWatch(const StdinCloseWatch&) = delete;
  StdinCloseWatch& operator=(const StdinCloseWatch&) = delete;

 private:
  int fd_;  // -1 without a standard input: nobody is left to stop us, so we stop at once
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

int serveCommand(const std::vector<std::string>& args) {
  FlagSet fs("serve");
  std::string& model = fs.String("model", "", "provider name (default: config default_model)");
  int& max_steps = fs.Int("max-steps", 0, "max tool-call rounds (0 = use config/default)");
  std::string& addr = fs.String("addr", "127.0.0.1:8787", "listen address");
  std::string& resume = fs.String("resume", "", "resume a saved session file");
  std::string& auth = fs.String("auth", "", "auth mode: none, token, or password (default: none)");
  std::string& token_flag = fs.String("token", "", "pre-shared token for auth=token (auto-generated if empty)");
  std::string& password_flag =
      fs.String("password", "", "password for auth=password (use --hash-password to store a hash instead)");
  bool& hash_password = fs.Bool("hash-password", false, "print a bcrypt hash of --password and exit");
  bool& behind_proxy =
      fs.Bool("behind-proxy", false, "trust X-Forwarded-For / X-Forwarded-Proto headers from a reverse proxy");
  std::string& system_prompt = fs.String(
      "system-prompt", "", "replace the default system prompt (overrides the resolved config/system_prompt_file)");
  bool& cors = fs.Bool("cors", false,
                       "enable cross-origin requests (required when the front end is served from a different "
                       "origin, such as the desktop program's web view)");
  bool& stop_with_stdin = fs.Bool("stop-when-stdin-closes", false,
                                  "stop gracefully once standard input reaches its end (the starting program is gone)");
  bool& redaction_from_host =
      fs.Bool("redaction-from-host", false,
              "the starting program (the desktop) hands this server every redacted case's guard; it reads no case itself");
  const std::string env_token = TakeSecret("VUSK_SERVE_TOKEN");
  const std::string env_password = TakeSecret("VUSK_SERVE_PASSWORD");
  if (!fs.Parse(args).ok()) return 2;
  // Its standard streams may be pipes of the program that started it (the desktop reads its
  // output and its errors): a reader that went away is a failed write, never the end of a turn
  // that is being saved.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string password = SecretFromFlagOrEnv(fs, password_flag, "password", env_password, "VUSK_SERVE_PASSWORD");

  if (hash_password) {
    if (password.empty()) {
      printErrorLine("--hash-password requires --password");
      return 1;
    }
    auto hash = serve::HashPassword(password);
    if (!hash.ok()) {
      printErrorLine(hash.error().Text());
      return 1;
    }
    Print(stdout, *hash + "\n");
    return 0;
  }

  // Signals are blocked before any thread starts, so none of them ends the process by default.
  auto [stop_ctx, stop] = Context::WithCancel(Context::Background());
  SignalWatch watch(stop, {SIGINT, SIGTERM});
  std::optional<StdinCloseWatch> stdin_watch;
  if (stop_with_stdin) stdin_watch.emplace(watch.Trigger());

  auto bc = std::make_shared<serve::Broadcaster>();
  auto loaded = config::LoadForRoot(".", false);
  const config::Config* cfg = loaded.ok() ? &*loaded : nullptr;
  config::ServeConfig settings = cfg ? cfg->Serve : config::ServeConfig{};

  auto mode = serve::NormalizeAuthMode(!auth.empty() ? auth : settings.AuthMode);
  if (!mode.ok()) {
    printErrorLine(mode.error().Text());
    return 1;
  }
  settings.AuthMode = *mode;
  std::string token = SecretFromFlagOrEnv(fs, token_flag, "token", env_token, "VUSK_SERVE_TOKEN");
  if (!token.empty()) settings.Token = token;
  if (!password.empty() && *mode == "password") {
    auto hash = serve::HashPassword(password);
    if (!hash.ok()) {
      printErrorLine("failed to hash password: " + hash.error().Text());
      return 1;
    }
    settings.PasswordHash = *hash;
  }
  if (*mode == "password" && TrimSpace(settings.PasswordHash).empty()) {
    printErrorLine("auth mode password requires --password or serve.password_hash");
    return 1;
  }
  settings.BehindProxy = settings.BehindProxy || behind_proxy;

  std::shared_ptr<sessionfile::Session> resumed;
  if (!resume.empty()) {
    auto s = loadResumableSession(resume);
    if (!s.ok()) {
      printErrorLine(s.error().Text());
      return 1;
    }
    resumed = *s;
  }
  std::string chosen = modelForResumePath(model, resume, cfg);
  if (TrimSpace(chosen).empty()) {
    if (std::string user = config::userConfigPath(); !user.empty()) {
      if (auto edit = config::LoadForEdit(user); edit.ok() && !edit->DefaultModel.empty()) chosen = edit->DefaultModel;
    }
  }

  if (redaction_from_host) caseregister::LeaveToHost();
  auto built = setup(Context::Background(), chosen, max_steps, true, bc, system_prompt);
  if (!built.ok()) {
    printErrorLine(built.error().Text());
    return 1;
  }
  std::shared_ptr<control::Controller> first = *built;
  std::unique_ptr<serve::Server> srv;
  // At exit the controller the server holds is closed too (its tool servers, jobs and
  // session-end hooks), not only the one built here.
  struct Closer {
    std::shared_ptr<control::Controller>& first;
    std::unique_ptr<serve::Server>& srv;
    ~Closer() {
      auto current = srv ? srv->Ctl() : nullptr;
      if (current) {
        SaveAsItStops(*current);
      } else {
        SaveAsItStops(*first);
      }
      if (current && current != first) current->Close();
      first->Close();
    }
  } closer{first, srv};

  if (resumed) {
    if (Status st = first->Resume(resumed, resume); !st.ok()) {
      printErrorLine(st.error().Text());
      return 1;
    }
  }
  first->EnsureSessionPath();

  serve::ServerOptions options;
  if (settings.MaxStreams > 0) {
    options.max_streams = static_cast<int>(std::min<int64_t>(settings.MaxStreams, serve::kMaxStreamsLimit));
  }
  options.gate.serve = settings;
  options.gate.key_salt_path = config::userSupportDir() + "/serve-key-salt";
  options.build_options.Model = chosen;
  options.build_options.MaxSteps = max_steps;
  options.build_options.RequireKey = true;
  options.build_options.Sink = bc;
  options.build_options.SystemPromptOverride = system_prompt;
  options.build_options.SessionDir = first->SessionDir();
  options.title_provider = TitleModel(cfg, *first);
  // Behind a reverse proxy: the one public host name it may forward (any when unset).
  if (const char* host = std::getenv("VUSK_SERVE_PUBLIC_HOST"); host != nullptr) options.public_host = std::string(TrimSpace(host));
  auto made = serve::Server::New(first, bc, std::move(options));
  if (!made.ok()) {
    printErrorLine(made.error().Text());
    return 1;
  }
  srv = std::move(*made);

  // The start lines wait for the bind: with port 0 only the bound port makes a usable address.
  auto print_start = [&](int port) {
    const std::string shown = WithPort(addr, port);
    Print(stdout, "vusk serve — " + first->Label() + " on http://" + shown + "\n");
    if (srv->AuthMode() == "token") {
      Print(stdout, "  auth: token\n");
      Print(stdout, "  share: http://" + shown + "/?token=" + srv->AuthToken() + "\n");
    } else if (srv->AuthMode() == "password") {
      Print(stdout, "  auth: password (login at http://" + shown + "/login)\n");
    }
    std::fflush(stdout);
    auto balance = first->Balance(Context::Background());
    if (!balance.ok()) {
      Print(stderr, "  balance: error — " + balance.error().Text() + "\n");
    } else if (!*balance) {
      Print(stderr, "  balance: not configured (no balance_url for this provider)\n");
    } else {
      Print(stdout, "  balance: " + billing::Display(*balance) + "\n");
    }
    std::fflush(stdout);
  };

  std::string origin;
  if (cors) {
    const char* configured = std::getenv("VUSK_SERVE_CORS_ORIGIN");
    origin = configured != nullptr && *configured != '\0' ? configured : kDesktopOrigin;
  }
  if (Status st = srv->RunGraceful(stop_ctx, addr, origin, print_start); !st.ok()) {
    printErrorLine(st.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace vusk::cli

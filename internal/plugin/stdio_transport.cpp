// The standard-I/O transport: one child process per server, one JSON message a line.
//
// A reader thread matches answers to waiting calls by id and answers the server's own requests;
// a second thread keeps the last 16 KiB of the child's standard error, which is attached to
// read failures once the child has ended (waiting at most kCloseWaitBudget for that). Writes
// never block: a server that stops reading holds a write only until the caller's context or the
// call's time-out ends it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/child_env.h"
#include "internal/loginpath/loginpath.h"
#include "internal/plugin/client.h"
#include "internal/plugin/known_servers.h"
#include "internal/plugin/server_sandbox.h"
#include "internal/plugin/server_line.h"
#include "internal/proc/proc.h"
#include "internal/proc/quiet_write.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::plugin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCloseWaitBudget = std::chrono::seconds(5);
constexpr size_t kStderrTail = 16384;
constexpr int kPollMs = 100;

class StdioTransport : public Transport {
 public:
  // `release` runs once the child has ended (it gives back a code-graph slot).
  StdioTransport(std::string name, std::unique_ptr<proc::Command> cmd, std::function<void()> release,
                 std::function<void(std::string_view)> diagnostics)
      : name_(std::move(name)),
        cmd_(std::move(cmd)),
        release_(std::move(release)),
        diagnostics_(std::move(diagnostics)) {}

  ~StdioTransport() override {
    watch_.reset();
    Close();
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
    if (waiter_.joinable()) waiter_.join();
  }

  void Run(const Context& life) {
    for (int fd : {cmd_->StdinFd(), cmd_->StdoutFd(), cmd_->StderrFd()}) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    waiter_ = std::thread([this] {
      (void)cmd_->Wait();
      if (release_) release_();
      std::lock_guard lock(mu_);
      exited_ = true;
      cv_.notify_all();
    });
    reader_ = std::thread([this] { ReadLoop(); });
    stderr_reader_ = std::thread([this] { StderrLoop(); });
    life_reg_ = life.OnCancel([this] { proc::KillTree(cmd_.get()); });
  }

  // Ends the server once a case switched on later hides a folder it could see: what it read there
  // must not stay in a running process. The client starts it again, contained.
  void EndWhenMoreIsHidden(const std::string& dir, std::vector<std::string> hidden) {
    watch_ = plugin::EndWhenMoreIsHidden(dir, std::move(hidden), [this] { proc::KillTree(cmd_.get()); });
  }

  Result<std::string> Call(const Context& ctx, const std::string& method,
                           const json::Value& params) override {
    auto timeout = std::chrono::duration_cast<Clock::duration>(kDefaultCallTimeout);
    const bool own_deadline = !ctx.Deadline().has_value();
    // The whole call, the wait behind another call included, ends by this deadline.
    const auto deadline = own_deadline ? Clock::now() + timeout : *ctx.Deadline();
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    int64_t id = 0;
    {
      std::unique_lock lock(mu_);
      // One call at a time; a call queued behind another keeps its own deadline and cancel.
      cv_.wait_until(lock, deadline, [&] { return !calling_ || read_err_ || ctx.Done(); });
      if (read_err_) {
        lock.unlock();
        return WithStderr(ReadError());
      }
      if (ctx.Done()) return *ctx.Err();
      if (calling_) {
        lock.unlock();
        return TimedOut(ctx, method, own_deadline);
      }
      calling_ = true;
      id = ++next_id_;
      pending_[id] = std::nullopt;
    }
    struct Finish {
      StdioTransport* t;
      int64_t id;
      ~Finish() {
        std::lock_guard lock(t->mu_);
        t->pending_.erase(id);
        t->calling_ = false;
        t->cv_.notify_all();
      }
    } finish{this, id};
    json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    std::string bytes = VUSK_TRY(json::Write(req));
    if (auto st = Write(std::move(bytes), &ctx, deadline); !st.ok()) {
      if (ctx.Err()) return *ctx.Err();
      return Error::Wrap("plugin " + Quote(name_) + ": write " + method, st.error());
    }
    std::unique_lock lock(mu_);
    for (;;) {
      auto it = pending_.find(id);
      if (it != pending_.end() && it->second) {
        Result<std::string> answer = std::move(*it->second);
        lock.unlock();
        if (!answer.ok()) return answer.error();
        return DecodeRpcResult(*answer, name_);
      }
      if (read_err_) {
        lock.unlock();
        return WithStderr(ReadError());
      }
      if (ctx.Done()) {
        lock.unlock();
        return *ctx.Err();
      }
      if (Clock::now() >= deadline) {
        lock.unlock();
        return TimedOut(ctx, method, own_deadline);
      }
      cv_.wait_until(lock, deadline);
    }
  }

  Status Notify(const Context& ctx, const std::string& method, const json::Value& params) override {
    json::Value msg = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    auto deadline = ctx.Deadline().value_or(Clock::now() + kDefaultCallTimeout);
    return Write(VUSK_TRY(json::Write(msg)), &ctx, deadline);
  }

  void Close() override {
    std::call_once(close_once_, [this] {
      closing_ = true;
      proc::KillTree(cmd_.get());
      {
        // Not while a write may still use the descriptor.
        std::lock_guard write_lock(write_mu_);
        cmd_->CloseStdin();
      }
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kCloseWaitBudget, [this] { return exited_; });
    });
  }

 private:
  Error TimedOut(const Context& ctx, const std::string& method, bool own_deadline) {
    log::Warn("plugin", "plugin: MCP call timed out",
              {{"server", name_}, {"method", method}, {"timeout", own_deadline ? "60s" : "0s"}});
    if (!own_deadline && ctx.Err()) return *ctx.Err();
    return Error::New("context deadline exceeded", std::string(kDeadlineCode));
  }

  std::optional<Error> Broken() override {
    {
      std::lock_guard lock(mu_);
      if (!read_err_) return std::nullopt;
    }
    return WithStderr(ReadError());
  }

  Error ReadError() {
    std::lock_guard lock(mu_);
    return Error::Wrap("plugin " + Quote(name_) + ": read", *read_err_);
  }

  // The error with the child's stderr tail once the child ended (bounded wait).
  Error WithStderr(Error err) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kCloseWaitBudget, [this] { return exited_ && stderr_done_; });
    }
    std::string tail;
    {
      std::lock_guard lock(tail_mu_);
      tail = std::string(TrimSpace(tail_));
    }
    if (tail.empty()) return err;
    return Error::WithCause(err.Text() + ": stderr: " + ToValidUtf8(tail), err);
  }

  // Writes one message line, waiting for room until `deadline`, Close, or the end of `ctx`
  // (null: none). A line cut off midway would run into the next one, so then the transport
  // fails for good.
  Status Write(std::string message, const Context* ctx, Clock::time_point deadline) {
    message.push_back('\n');
    auto gave_up = [&] { return closing_ || (ctx && ctx->Done()) || Clock::now() >= deadline; };
    std::unique_lock lock(write_mu_, std::defer_lock);
    while (!lock.try_lock_for(std::chrono::milliseconds(kPollMs))) {
      if (gave_up()) return Error::New("write: the server stopped reading its input");
    }
    int fd = cmd_->StdinFd();
    if (fd < 0) return Error::New("write: stdin closed");
    size_t off = 0;
    while (off < message.size()) {
      ssize_t n = proc::WriteQuietly(fd, message.data() + off, message.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        return WithStderr(Error::New(std::string("write: ") + std::strerror(errno)));
      }
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (gave_up()) {
        Error err = Error::New("write: the server stopped reading its input");
        if (off > 0) FailAll(err);
        return err;
      }
      pollfd p{fd, POLLOUT, 0};
      (void)poll(&p, 1, kPollMs);
    }
    return Ok();
  }

  // The connection is unusable for good; so is the server, which is ended (a server that still
  // runs would only make every later error wait for its end).
  void FailAll(Error err) {
    {
      std::lock_guard lock(mu_);
      if (!read_err_) read_err_ = std::move(err);
      cv_.notify_all();
    }
    proc::KillTree(cmd_.get());
  }

  void HandleLine(std::string_view raw) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) return;
    std::string repaired;
    auto v = ParseServerLine(line, &repaired);
    if (!v.ok()) {
      // Not JSON at all is noise a server printed; a broken answer fails its call now rather
      // than leaving it to its time-out.
      if (auto answered = AnsweredId(line)) {
        Deliver(*answered, Error::Wrap("plugin " + Quote(name_) + ": decode response", v.error()));
      }
      return;
    }
    if (!v->is_object()) return;
    auto m = v->find("method");
    if (m != v->end() && m->is_string() && !m->get<std::string>().empty()) {
      std::string answer = AnswerServerRequest(*v);
      if (!answer.empty()) (void)Write(std::move(answer), nullptr, Clock::now() + kDefaultCallTimeout);
      return;
    }
    auto id = v->find("id");
    if (id == v->end() || !id->is_number_integer()) return;
    Deliver(id->get<int64_t>(), repaired.empty() ? std::string(line) : std::move(repaired));
  }

  // Hands an answer to the call waiting for `id`; answers nobody waits for are dropped.
  void Deliver(int64_t id, Result<std::string> answer) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it != pending_.end() && !it->second) {
      it->second = std::move(answer);
      cv_.notify_all();
    }
  }

  // Waits for `fd` to become readable; false once we are stopping.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, kPollMs);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;
    }
    return false;
  }

  void ReadLoop() {
    int fd = cmd_->StdoutFd();
    std::string buf;
    char chunk[4096];
    for (;;) {
      if (!WaitReadable(fd)) return FailAll(Error::New("transport closed"));
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return FailAll(Error::New(std::string(std::strerror(errno))));
      if (n == 0) return FailAll(Error::New("EOF"));
      size_t scan = buf.size();
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0, nl;
      while ((nl = buf.find('\n', scan)) != std::string::npos) {
        HandleLine(std::string_view(buf).substr(start, nl - start));
        start = scan = nl + 1;
      }
      buf.erase(0, start);
      if (buf.size() > kMaxMessageBytes) {
        return FailAll(Error::New("line exceeds " + std::to_string(kMaxMessageBytes) + " bytes"));
      }
    }
  }

  void StderrLoop() {
    int fd = cmd_->StderrFd();
    char chunk[4096];
    for (;;) {
      if (!WaitReadable(fd)) break;
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      if (diagnostics_) diagnostics_(std::string_view(chunk, static_cast<size_t>(n)));
      std::lock_guard lock(tail_mu_);
      tail_.append(chunk, static_cast<size_t>(n));
      if (tail_.size() > kStderrTail) tail_.erase(0, tail_.size() - kStderrTail);
    }
    std::lock_guard lock(mu_);
    stderr_done_ = true;
    cv_.notify_all();
  }

  std::string name_;
  std::unique_ptr<proc::Command> cmd_;
  std::timed_mutex write_mu_;
  std::mutex mu_;  // guards calling_, next_id_, pending_, read_err_, exited_, stderr_done_
  std::condition_variable cv_;
  bool calling_ = false;  // a call holds the server; others wait for it, each by its deadline
  int64_t next_id_ = 0;
  std::map<int64_t, std::optional<Result<std::string>>> pending_;
  std::optional<Error> read_err_;
  bool exited_ = false;
  bool stderr_done_ = false;
  std::mutex tail_mu_;
  std::string tail_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closing_{false};
  std::function<void()> release_;
  std::function<void(std::string_view)> diagnostics_;
  std::once_flag close_once_;
  std::thread waiter_, reader_, stderr_reader_;
  Context::Registration life_reg_;
  std::shared_ptr<void> watch_;  // first to go: it may end the process from another thread
};

std::mutex& ServerFolderMu() {
  static std::mutex mu;
  return mu;
}
std::string& ServerFolder() {  // under ServerFolderMu
  static std::string dir;
  return dir;
}

}  // namespace

void SetServerFolder(std::string dir) {
  std::lock_guard lock(ServerFolderMu());
  ServerFolder() = std::move(dir);
}

Result<std::unique_ptr<Transport>> NewStdioTransport(const Context& life, const Spec& spec) {
  if (TrimSpace(spec.Command).empty()) {
    return Error::New("stdio plugin " + Quote(spec.Name) + ": command is required");
  }
  std::string dir = spec.Dir;
  if (dir.empty()) {
    std::lock_guard lock(ServerFolderMu());
    dir = ServerFolder();
  }
  // Named, the folder it would inherit is bound back into a sandbox whose /tmp is its own.
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
    if (ec) dir.clear();
  }
  config::StringMap own(spec.Env.begin(), spec.Env.end());
  // Its environment names the folder it is in, not the one it was started from.
  if (!dir.empty() && spec.Dir.empty()) own.try_emplace("PWD", dir);
  // The login shell's PATH comes first: a desktop launch lacks what the profile adds (nvm). A
  // PATH the server's own entry sets comes before both: it says where this server's programs are.
  std::vector<std::string> env = loginpath::Enrich(life, config::ChildEnvironment(own));
  if (auto set = own.find("PATH"); set != own.end()) {
    loginpath::SetEnvValue(env, "PATH", loginpath::MergePathLists(set->second, loginpath::EnvValue(env, "PATH")));
  }
  std::string program = spec.Command;
  if (program.find('/') == std::string::npos && program.find('\\') == std::string::npos) {
    program = loginpath::LookPathInEnv(spec.Command, env);
    if (program.empty()) {
      return Error::New("stdio plugin " + Quote(spec.Name) + ": command " + Quote(spec.Command) +
                        " not found on PATH; GUI launches and non-interactive sessions may not "
                        "inherit your shell PATH. Use an absolute command path or set PATH in "
                        "the MCP server env. PATH=" +
                        Quote(loginpath::EnvValue(env, "PATH")));
    }
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), spec.Args.begin(), spec.Args.end());
  std::vector<std::string> hidden;
  argv = VUSK_TRY(ContainedServerArgv(argv, dir, sandbox::Available, &hidden));
  auto cmd = std::make_unique<proc::Command>(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd->env = env;
  cmd->dir = dir;
  cmd->stdin_mode = proc::Stdio::kPipe;
  cmd->stdout_mode = proc::Stdio::kPipe;
  cmd->stderr_mode = proc::Stdio::kPipe;
  // Its own group under a keeper: Close (or our own end) also ends the helpers it started,
  // those that left its group or session included.
  proc::SetProcessGroupKill(cmd.get());
  proc::SetKeepDescendants(cmd.get());
  std::function<void()> release;
  if (IsCodeGraphSpecName(spec.Name)) release = VUSK_TRY(AcquireCodeGraphSlot());
  if (Status st = cmd->Start(); !st.ok()) {
    if (release) release();
    return st.error();
  }
  if (spec.LowPriority) proc::LowPriorityStarted(cmd.get());
  auto t = std::make_unique<StdioTransport>(spec.Name, std::move(cmd), std::move(release),
                                            spec.Diagnostics);
  t->Run(life);
  t->EndWhenMoreIsHidden(dir, std::move(hidden));
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace vusk::plugin

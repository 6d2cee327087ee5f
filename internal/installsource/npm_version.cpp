// The published version of an npm package, asked from the npm client itself, so that a planned
// tool server runs exactly the version the user saw in the plan.
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/child_env.h"
#include "internal/installsource/errors.h"
#include "internal/installsource/installer.h"
#include "internal/proc/proc.h"

namespace vusk::installsource {
namespace {

// One budget for both reading the output and waiting for the exit; an earlier deadline of the
// context shortens it.
constexpr auto kNpmViewTimeout = std::chrono::seconds(20);
// Checked after each read of up to 4096 bytes, so the buffer can pass this by less than one read.
constexpr size_t kNpmViewOutputLimit = 64 * 1024;

// Not a full semver check: "1" passes. The leading digit is what rules out words such as "latest"
// and a "v1.2.0" form, and the character set leaves no spaces, quotes or slashes in the result.
bool IsVersionText(std::string_view v) {
  if (v.empty() || v.size() > 128) return false;
  if (!((v[0] >= '0' && v[0] <= '9'))) return false;
  for (char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Whether the process has ended, leaving it to be reaped by Wait.
bool Exited(const proc::Command& cmd) {
  auto pid = cmd.Pid();
  if (!pid) return true;
  siginfo_t info{};
  // WNOWAIT keeps the child waitable. With WNOHANG a child that still runs also gives 0, and only
  // si_pid tells the cases apart, which is why info starts zeroed. A failing call counts as ended,
  // so the caller moves on to Wait.
  if (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return true;
  return info.si_pid != 0;
}

}  // namespace

Result<std::string> NpmPackageVersion(const Context& ctx, const std::string& package) {
  const std::string what = fmt::format("npm view {} version", package);
  if (proc::LookPath("npm").empty()) {
    return KindError(Kind::kBinaryMissing, what + ": npm not found on PATH");
  }
  proc::Command cmd("npm", {"view", package, "version"});
  cmd.env = config::ChildEnvironment();
  cmd.stdin_mode = proc::Stdio::kNull;
  cmd.stdout_mode = proc::Stdio::kPipe;
  // Stderr is discarded rather than piped, because only stdout is drained below and a full second
  // pipe would block npm.
  cmd.stderr_mode = proc::Stdio::kNull;
  proc::SetProcessGroupKill(&cmd);
  if (auto s = cmd.Start(); !s.ok()) {
    return KindError(Kind::kBinaryMissing, what + ": " + s.error().Text());
  }
  auto deadline = std::chrono::steady_clock::now() + kNpmViewTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::string out;
  bool timed_out = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ctx.Done()) {
      timed_out = true;
      break;
    }
    pollfd p{.fd = cmd.StdoutFd(), .events = POLLIN, .revents = 0};
    // Sleeps at most 200 ms at a time, so that a cancelled context is noticed even while npm
    // prints nothing.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(cmd.StdoutFd(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of output and a read error both leave the loop; the exit status decides afterwards.
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
    if (out.size() > kNpmViewOutputLimit) break;
  }
  // Closing its output is not ending: wait for the exit within the same deadline.
  while (!timed_out && out.size() <= kNpmViewOutputLimit && !Exited(cmd)) {
    if (std::chrono::steady_clock::now() >= deadline ||
        ctx.WaitFor(std::chrono::milliseconds(20))) {
      timed_out = true;
    }
  }
  // The kill has to come before Wait, which would otherwise block on a process that is still
  // running.
  if (timed_out || out.size() > kNpmViewOutputLimit) proc::KillTree(&cmd);
  auto status = cmd.Wait();
  if (timed_out) return KindError(Kind::kSourceUnreadable, what + ": timed out");
  if (!status.ok()) return KindError(Kind::kSourceUnreadable, what + ": " + status.error().Text());
  if (!status->Success()) {
    return KindError(Kind::kSourceUnreadable, what + ": " + status->String());
  }
  // The last line holds the version (npm may print notices before it).
  std::string_view text = TrimSpace(out);
  // For "notice\n1.2.3\n" the trimmed text ends at the 3, and the part after its last newline is
  // "1.2.3". Without a newline the whole text is taken.
  size_t nl = text.rfind('\n');
  std::string version(TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1)));
  // One pair of single quotes is removed. The size test keeps a lone quote, which is both front
  // and back, from making size() - 2 wrap around.
  if (version.size() >= 2 && version.front() == '\'' && version.back() == '\'') {
    version = version.substr(1, version.size() - 2);
  }
  if (!IsVersionText(version)) {
    return KindError(Kind::kSourceUnreadable,
                     fmt::format("{}: no published version (got {})", what, Quote(version)));
  }
  return version;
}

}  // namespace vusk::installsource

// The ripgrep engine of the grep tool: one child process with a fixed argument list, its output
// taken line by line as it comes, killed at the match cap or when the call's deadline expires.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/base/context.h"

#include "internal/base/strings.h"
#include "internal/proc/command.h"
#include "internal/proc/proc.h"
#include "internal/tool/builtin/grep.h"
#include "internal/tool/builtin/grep_source.h"

namespace vusk::builtin {
namespace {

// Reads a descriptor to its end into memory.
std::string Drain(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<GrepLines> runRipgrep(const Context& ctx, const std::string& rg,
                             const std::vector<std::string>& env, std::string_view pattern,
                             const std::string& path) {
  // The pattern always follows --regexp and the path follows --, so neither reads as an option.
  proc::Command cmd(rg, {"--no-heading", "--line-number", "--with-filename", "--color", "never",
                         "--regexp", std::string(pattern), "--", path});
  cmd.env = env;
  cmd.stdin_mode = proc::Stdio::kNull;
  cmd.stdout_mode = proc::Stdio::kPipe;
  cmd.stderr_mode = proc::Stdio::kPipe;
  proc::SetProcessGroupKill(&cmd);
  if (auto st = cmd.Start(); !st.ok()) return Error::Wrap("ripgrep", st.error());

  std::string stderr_text;
  {
    std::jthread collect([&] { stderr_text = Drain(cmd.StderrFd()); });
    Context::Registration on_end = ctx.OnCancel([&cmd] { proc::KillTree(&cmd); });

    GrepLines found;
    std::string pending;
    char buf[65536];
    bool reading = true;
    bool overlong = false;
    while (true) {
      const ssize_t n = read(cmd.StdoutFd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!reading) continue;  // the rest is read and thrown away
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      while (reading) {
        const size_t nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        found.lines.push_back(pending.substr(start, nl - start));
        start = nl + 1;
        if (found.lines.size() >= grepMaxMatches) {
          found.truncated = true;
          reading = false;
          proc::KillTree(&cmd);
        }
      }
      pending.erase(0, start);
      if (reading && pending.size() >= grepMaxLine) {
        // An output line past the reader's ceiling ends the reading.
        reading = false;
        overlong = true;
      }
    }
    if (reading && !overlong && !pending.empty()) found.lines.push_back(pending);
    (void)cmd.Wait();
    collect.join();

    const auto err = ctx.Err();
    const bool expired = err && err->Has(kDeadlineCode);
    if (found.lines.empty() && !expired) {
      const std::string_view msg = TrimSpace(stderr_text);
      if (!msg.empty()) return Error::New("ripgrep: " + std::string(msg));
    }
    return found;
  }
}

}  // namespace vusk::builtin

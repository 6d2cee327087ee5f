// The ripgrep engine of the grep tool: one child process with a fixed argument list, its output
// taken line by line as it comes, killed at the match cap or when the call's deadline expires.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "internal/base/context.h"

#include "internal/base/strings.h"
#include "internal/proc/command.h"
#include "internal/proc/proc.h"
#include "internal/tool/builtin/grep.h"
#include "internal/tool/builtin/grep_source.h"

extern char** environ;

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


// ripgrep's environment when the workspace gave none: what it needs to find the user's git
// settings and to run, never the program's stored keys.
std::vector<std::string> SearchEnvironment() {
  static constexpr std::string_view kNames[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG",
                                                "TMPDIR", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL"};
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool keep = name.rfind("LC_", 0) == 0;
    for (std::string_view allowed : kNames) keep = keep || name == allowed;
    if (keep && name.size() < entry.size()) out.emplace_back(entry);
  }
  return out;
}

// The output lines of one ripgrep run, at most `cap` of them (the process is killed at the cap),
// and its standard error.
struct RgRun {
  GrepLines found;
  std::string stderr_text;
};

Result<RgRun> RunLines(const Context& ctx, const std::string& rg,
                       const std::vector<std::string>& env, std::vector<std::string> args,
                       size_t cap) {
  proc::Command cmd(rg, std::move(args));
  cmd.env = env.empty() ? SearchEnvironment() : env;
  cmd.stdin_mode = proc::Stdio::kNull;
  cmd.stdout_mode = proc::Stdio::kPipe;
  cmd.stderr_mode = proc::Stdio::kPipe;
  proc::SetProcessGroupKill(&cmd);
  if (auto st = cmd.Start(); !st.ok()) return Error::Wrap("ripgrep", st.error());

  RgRun run;
  std::jthread collect([&] { run.stderr_text = Drain(cmd.StderrFd()); });
  Context::Registration on_end = ctx.OnCancel([&cmd] { proc::KillTree(&cmd); });
  GrepLines& found = run.found;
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
      if (found.lines.size() >= cap) {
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
  return run;
}

bool Expired(const Context& ctx) {
  const auto err = ctx.Err();
  return err && err->Has(kDeadlineCode);
}

}  // namespace

Result<GrepLines> runRipgrep(const Context& ctx, const std::string& rg,
                             const std::vector<std::string>& env, std::string_view pattern,
                             const std::string& path) {
  // The pattern always follows --regexp and the path follows --, so neither reads as an option.
  RgRun run = VUSK_TRY(RunLines(ctx, rg, env,
                                {"--no-heading", "--line-number", "--with-filename", "--color",
                                 "never", "--regexp", std::string(pattern), "--", path},
                                grepMaxMatches));
  if (run.found.lines.empty() && !Expired(ctx)) {
    const std::string_view msg = TrimSpace(run.stderr_text);
    if (!msg.empty()) return Error::New("ripgrep: " + std::string(msg));
  }
  return run.found;
}

Result<GrepLines> ripgrepEngine(const Context& ctx, const std::string& rg,
                                const std::vector<std::string>& env, std::string_view pattern,
                                const std::string& path) {
  GrepLines found = VUSK_TRY(runRipgrep(ctx, rg, env, pattern, path));
  if (found.truncated || ctx.Done()) return found;
  // ripgrep reads GB18030 as raw bytes and UTF-16 without a mark as binary. The files it may
  // have misread hold a NUL or a non-ASCII byte; of those, the ones read_file would decode
  // that way are searched natively instead.
  auto listed = RunLines(ctx, rg, env,
                         {"--files-with-matches", "--text", "--no-messages", "--color", "never",
                          "--regexp", "(?-u:[\\x00\\x80-\\xFF])", "--", path},
                         SIZE_MAX);
  if (!listed.ok()) return found;
  std::vector<std::string> decoded;
  for (const std::string& file : listed->found.lines) {
    if (NeedsSearchDecoding(file)) decoded.push_back(file);
  }
  if (decoded.empty()) return found;
  std::sort(decoded.begin(), decoded.end());
  GrepLines merged;
  for (std::string& line : found.lines) {
    bool replaced = false;
    for (const std::string& file : decoded) {
      if (line.size() > file.size() && line.compare(0, file.size(), file) == 0 &&
          line[file.size()] == ':') {
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.lines.push_back(std::move(line));
  }
  for (const std::string& file : decoded) {
    if (ctx.Done() || merged.truncated) break;
    auto more = nativeGrepFiles(ctx, pattern, {file}, grepMaxMatches - merged.lines.size());
    if (!more.ok()) break;  // an expression only ripgrep understands
    for (std::string& l : more->lines) merged.lines.push_back(std::move(l));
    if (merged.lines.size() >= grepMaxMatches) merged.truncated = true;
  }
  return merged;
}

}  // namespace vusk::builtin

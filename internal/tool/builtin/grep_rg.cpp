// The ripgrep engine of the grep tool: one child process with a fixed argument list, its output
// taken line by line as it comes, killed at the match cap or when the call's deadline expires.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/fileutil/encoding/encoding.h"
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

// With `strip_cr` one carriage return at the end of each line goes, as the native engine does.
Result<RgRun> RunLines(const Context& ctx, const std::string& rg,
                       const std::vector<std::string>& env, std::vector<std::string> args,
                       size_t cap, bool strip_cr) {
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
      size_t end = nl;
      if (strip_cr && end > start && pending[end - 1] == '\r') --end;
      found.lines.push_back(pending.substr(start, end - start));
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
  if (reading && !overlong && !pending.empty()) {
    if (strip_cr && pending.back() == '\r') pending.pop_back();
    found.lines.push_back(pending);
  }
  (void)cmd.Wait();
  collect.join();
  return run;
}

bool Expired(const Context& ctx) {
  const auto err = ctx.Err();
  return err && err->Has(kDeadlineCode);
}

// A byte pattern that matches somewhere in a file exactly when the file is not valid UTF-8 or
// holds a NUL: a bad lead byte, a lead without its continuation bytes, a continuation byte
// after a complete character or plain ASCII, an overlong or surrogate form. Those are the only
// files read_file may decode from GB18030 or from UTF-16 without a mark; UTF-8 Chinese text
// never matches.
constexpr std::string_view kNotUtf8Pattern =
    "(?-u:[\\x00\\xC0\\xC1\\xF5-\\xFF]"
    "|[\\xC2-\\xDF](?:[^\\x80-\\xBF]|$)"
    "|[\\xE0-\\xEF](?:[^\\x80-\\xBF]|$)|[\\xE0-\\xEF][\\x80-\\xBF](?:[^\\x80-\\xBF]|$)"
    "|[\\xF0-\\xF4](?:[^\\x80-\\xBF]|$)|[\\xF0-\\xF4][\\x80-\\xBF](?:[^\\x80-\\xBF]|$)"
    "|[\\xF0-\\xF4][\\x80-\\xBF]{2}(?:[^\\x80-\\xBF]|$)"
    "|(?:^|[\\x00-\\x7F])[\\x80-\\xBF]|[\\xC2-\\xDF][\\x80-\\xBF]{2}"
    "|[\\xE0-\\xEF][\\x80-\\xBF]{3}|[\\xF0-\\xF4][\\x80-\\xBF]{4}"
    "|\\xE0[\\x80-\\x9F]|\\xED[\\xA0-\\xBF]|\\xF0[\\x80-\\x8F]|\\xF4[\\x90-\\xBF])";

// The file named by an output line "path:line:text": the longest prefix before ":N:" that
// is in `files`, or empty.
std::string_view FileOfLine(std::string_view line, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    if (line.size() > file.size() && line.compare(0, file.size(), file) == 0 &&
        line[file.size()] == ':') {
      return file;
    }
  }
  return {};
}

// The files named by the output lines, by the line-number field; each once.
std::vector<std::string> FilesOfLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // "path:N:" with the path possibly holding ":N:" itself: take the first that is a file.
    for (size_t colon = line.find(':'); colon != std::string::npos;
         colon = line.find(':', colon + 1)) {
      size_t digits = colon + 1;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      if (digits == colon + 1 || digits >= line.size() || line[digits] != ':') continue;
      std::string path = line.substr(0, colon);
      if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
      break;
    }
  }
  return out;
}

// The answer with the lines of the `decoded` files replaced by a native search of those files.
GrepLines Merge(const Context& ctx, std::string_view pattern, GrepLines found,
                const std::vector<std::string>& decoded) {
  GrepLines merged;
  merged.truncated = found.truncated;
  for (std::string& line : found.lines) {
    if (FileOfLine(line, decoded).empty()) merged.lines.push_back(std::move(line));
  }
  merged.truncated = false;
  for (const std::string& file : decoded) {
    if (ctx.Done() || merged.lines.size() >= grepMaxMatches) break;
    auto more = nativeGrepFiles(ctx, pattern, {file}, grepMaxMatches - merged.lines.size());
    if (!more.ok()) break;  // an expression only ripgrep understands
    for (std::string& l : more->lines) merged.lines.push_back(std::move(l));
  }
  merged.truncated = found.truncated || merged.lines.size() >= grepMaxMatches;
  return merged;
}

// After a time-out nothing more can be read: lines of GB18030 files are decoded as they are,
// and those the expression no longer matches once decoded are dropped.
GrepLines DecodeLinesInPlace(std::string_view pattern, GrepLines found,
                             const std::vector<std::string>& decoded) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  GrepLines out;
  out.truncated = found.truncated;
  for (std::string& line : found.lines) {
    const std::string_view file = FileOfLine(line, decoded);
    if (file.empty()) {
      out.lines.push_back(std::move(line));
      continue;
    }
    const size_t text_at = line.find(':', file.size() + 1) + 1;
    std::string text = encoding::Decode(std::string_view(line).substr(text_at),
                                        encoding::Kind::GB18030);
    if (re.ok() && !RE2::PartialMatch(text, re)) continue;
    out.lines.push_back(line.substr(0, text_at) + text);
  }
  return out;
}

}  // namespace

Result<GrepLines> runRipgrep(const Context& ctx, const std::string& rg,
                             const std::vector<std::string>& env, std::string_view pattern,
                             const std::string& path) {
  // The pattern always follows --regexp and the path follows --, so neither reads as an option.
  // --crlf lets "$" match before a CR as the native engine does; the CR itself is dropped.
  RgRun run = VUSK_TRY(RunLines(ctx, rg, env,
                                {"--no-heading", "--line-number", "--with-filename", "--crlf",
                                 "--color", "never", "--regexp", std::string(pattern), "--",
                                 path},
                                grepMaxMatches, /*strip_cr=*/true));
  if (run.found.lines.empty() && !Expired(ctx)) {
    const std::string_view msg = TrimSpace(run.stderr_text);
    if (!msg.empty()) return Error::New("ripgrep: " + std::string(msg));
  }
  return run.found;
}

Result<GrepLines> ripgrepEngine(const Context& ctx, const std::string& rg,
                                const std::vector<std::string>& env, std::string_view pattern,
                                const std::string& path) {
  // ripgrep reads GB18030 as raw bytes and UTF-16 without a mark as binary. The files it may
  // have misread are listed by a second run beside the search; of those, the ones read_file
  // would decode are searched natively instead.
  auto [list_ctx, stop_listing] = Context::WithCancel(ctx);
  std::optional<Result<RgRun>> listed;
  std::jthread lister([&, list_ctx = list_ctx] {
    listed = RunLines(list_ctx, rg, env,
                      {"--files-with-matches", "--text", "--no-messages", "--color", "never",
                       "--regexp", std::string(kNotUtf8Pattern), "--", path},
                      SIZE_MAX, /*strip_cr=*/false);
  });
  auto searched = runRipgrep(ctx, rg, env, pattern, path);
  if (!searched.ok() || searched->truncated || ctx.Done()) stop_listing();
  lister.join();
  stop_listing();
  GrepLines found = VUSK_TRY(std::move(searched));

  // Cut short by the cap or the deadline: the listing is incomplete, so the files to decode
  // are taken from the lines themselves.
  const bool cut = found.truncated || ctx.Done() || !listed || !listed->ok();
  std::vector<std::string> candidates = cut ? FilesOfLines(found.lines) : (*listed)->found.lines;
  std::vector<std::string> decoded;
  for (const std::string& file : candidates) {
    if (NeedsSearchDecoding(file)) decoded.push_back(file);
  }
  if (decoded.empty()) return found;
  std::sort(decoded.begin(), decoded.end());
  if (ctx.Done()) return DecodeLinesInPlace(pattern, std::move(found), decoded);
  return Merge(ctx, pattern, std::move(found), decoded);
}

}  // namespace vusk::builtin

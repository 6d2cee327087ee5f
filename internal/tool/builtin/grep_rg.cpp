// The ripgrep engine of the grep tool: one child process with a fixed argument list, its output
// taken line by line as it comes, killed at the match cap or when the call's deadline expires.
// The tool's run also asks ripgrep, in the same walk, for the pattern as those files hold it
// (a literal pattern) or for every line that is not UTF-8 (any other), so the files that
// read_file would decode (GB18030, UTF-16 without a mark) are found without a second walk and
// searched natively instead.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/encoding/encoding.h"
#include "internal/fileutil/path.h"
#include "internal/proc/command.h"
#include "internal/proc/proc.h"
#include "internal/tool/builtin/grep.h"
#include "internal/tool/builtin/grep_source.h"

extern char** environ;

namespace vusk::builtin {
namespace {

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

// Receives each output line without its line feed; `overlong` once for a line past
// grepMaxLine, with its first kOverlongHead bytes, whose other bytes are then skipped. False
// ends the run (the process is killed).
using LineFunc = std::function<bool(std::string_view line, bool overlong)>;
constexpr size_t kOverlongHead = 64 * 1024;

constexpr int kFewFiles = 16;

// The files of `paths` when each is a file or a folder of a few files and nothing else
// ripgrep would enter (it passes over hidden names), with their bytes together; nothing
// otherwise, and for a path that cannot be read.
struct FewFiles {
  int files = 0;
  uint64_t bytes = 0;
  bool folders = false;  // whether a path was a folder
};
std::optional<FewFiles> CountFewFiles(const std::vector<std::string>& paths) {
  FewFiles few;
  for (const std::string& path : paths) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) {
      ++few.files;
      few.bytes += static_cast<uint64_t>(st.st_size);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    few.folders = true;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return std::nullopt;
    bool only_files = true;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      struct stat file {};
      if (entry->d_type != DT_REG || ++few.files > kFewFiles ||
          fstatat(dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0) {
        only_files = false;
        break;
      }
      few.bytes += static_cast<uint64_t>(file.st_size);
    }
    closedir(dir);
    if (!only_files) return std::nullopt;
  }
  if (few.files > kFewFiles) return std::nullopt;
  return few;
}

// Threads for a search of `paths`: one for files alone or a folder of a few files and nothing
// else ripgrep would enter (starting more costs more than they save there); otherwise four,
// since each of ripgrep's threads costs a little even for a small tree, and a few search a
// large one nearly as fast as one per core. Only the order of files in the output depends on it.
int SearchThreads(const std::vector<std::string>& paths) {
  return CountFewFiles(paths) ? 1 : 4;
}

// Whether `folder` or a folder above it holds an ignore file of ripgrep's own (.ignore,
// .rgignore), which the native walk does not read.
bool UnderRipgrepIgnoreFile(std::string folder) {
  for (;;) {
    for (const char* name : {"/.ignore", "/.rgignore"}) {
      if (access((folder == "/" ? std::string() : folder).append(name).c_str(), F_OK) == 0) {
        return true;
      }
    }
    if (folder == "/" || folder.empty()) return false;
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return false;
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
}

// ripgrep's heap at most. ripgrep holds a whole line in memory, and in a walk with --text a
// sparse image or a file ending in a hole is one endless line of NULs: past this budget
// ripgrep fails on its own (it aborts), and the search is done natively, whose lines have a
// ceiling. A stat of every file (--max-filesize) would guard the same case for a fifth of
// ripgrep's time; a normal search uses a few megabytes.
constexpr rlim_t kRipgrepHeapBytes = rlim_t{256} << 20;

// How a ripgrep run ended: its standard error, and whether it died of a signal nobody here sent
// (its heap budget ran out, or it crashed), so its output is not the whole answer.
struct RunEnd {
  std::string stderr_text;
  bool died_alone = false;
};

// Runs ripgrep with `args` (the paths after "--"), handing its output to `on_line`.
Result<RunEnd> RunLines(const Context& ctx, const std::string& rg,
                        const std::vector<std::string>& env, std::vector<std::string> args,
                        const LineFunc& on_line) {
  const auto dashes = std::find(args.begin(), args.end(), "--");
  const int threads = dashes == args.end() ? 4 : SearchThreads(std::vector<std::string>(dashes + 1, args.end()));
  args.insert(args.begin(), {"--threads", std::to_string(threads)});
  proc::Command cmd(rg, std::move(args));
  cmd.env = env.empty() ? SearchEnvironment() : env;
  cmd.stdin_mode = proc::Stdio::kNull;
  cmd.stdout_mode = proc::Stdio::kPipe;
  cmd.stderr_mode = proc::Stdio::kPipe;
  proc::SetProcessGroupKill(&cmd);
  if (auto st = cmd.Start(); !st.ok()) return Error::Wrap("ripgrep", st.error());
  // Set once it runs: the budget holds from ripgrep's next allocation on, and its start needs
  // little.
  const rlimit heap{kRipgrepHeapBytes, kRipgrepHeapBytes};
  if (const auto pid = cmd.Pid()) (void)::prlimit(*pid, RLIMIT_DATA, &heap, nullptr);

  // Both streams are read on this thread, each as it has something: a second thread for
  // the few bytes of standard error cost more than the search of a small workspace.
  std::string stderr_text;
  Context::Registration on_end = ctx.OnCancel([&cmd] { proc::KillTree(&cmd); });
  std::string pending;
  char buf[65536];
  bool reading = true;
  bool skipping = false;  // inside an overlong line
  auto take = [&](std::string_view chunk) {
    if (!reading) return;  // the rest is read and thrown away
    if (skipping) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) return;
      chunk.remove_prefix(nl + 1);
      skipping = false;
    }
    const size_t scanned = pending.size();
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl = pending.find('\n', scanned); reading && nl != std::string::npos;
         nl = pending.find('\n', start)) {
      if (!on_line(std::string_view(pending).substr(start, nl - start), false)) {
        reading = false;
        proc::KillTree(&cmd);
      }
      start = nl + 1;
    }
    pending.erase(0, start);
    if (reading && pending.size() >= grepMaxLine) {
      // The head names the file of an output record (its path comes first).
      const bool go_on = on_line(std::string_view(pending).substr(0, kOverlongHead), true);
      pending.clear();
      skipping = true;
      if (!go_on) {
        reading = false;
        proc::KillTree(&cmd);
      }
    }
  };
  struct Stream {
    int fd;
    bool is_stdout;
  };
  std::vector<Stream> open_streams = {{cmd.StdoutFd(), true}};
  if (cmd.StderrFd() >= 0) open_streams.push_back({cmd.StderrFd(), false});
  std::optional<int> poll_errno;
  while (!open_streams.empty()) {
    pollfd fds[2];
    for (size_t i = 0; i < open_streams.size(); ++i) fds[i] = {open_streams[i].fd, POLLIN, 0};
    if (poll(fds, open_streams.size(), -1) < 0) {
      if (errno == EINTR) continue;
      poll_errno = errno;
      proc::KillTree(&cmd);
      break;
    }
    for (size_t i = open_streams.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        open_streams.erase(open_streams.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      const std::string_view chunk(buf, static_cast<size_t>(n));
      if (open_streams[i].is_stdout) {
        take(chunk);
      } else {
        stderr_text.append(chunk);
      }
    }
  }
  if (poll_errno) {
    (void)cmd.Wait();
    return Error::New(std::string("ripgrep: poll: ") + std::strerror(*poll_errno));
  }
  if (reading && !skipping && !pending.empty()) (void)on_line(pending, false);
  const auto status = cmd.Wait();
  const bool killed_here = !reading || ctx.Done();
  return RunEnd{std::move(stderr_text), status.ok() && status->signal != 0 && !killed_here};
}

bool Expired(const Context& ctx) {
  const auto err = ctx.Err();
  return err && err->Has(kDeadlineCode);
}

std::string_view WithoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A byte pattern that matches somewhere in a line exactly when the line is not valid UTF-8 or
// holds a NUL: a bad lead byte, a lead without its continuation bytes, a continuation byte
// after a complete character or plain ASCII, an overlong or surrogate form. UTF-8 Chinese text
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

// Whether the head of a file holds a NUL byte: a file ripgrep passes over as binary, unless a
// UTF-16 mark has ripgrep decode it first.
bool LooksBinary(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return true;
  char head[grepPeekSize];
  ssize_t n = 0;
  do {
    n = read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return true;
  const std::string_view bytes(head, static_cast<size_t>(n));
  const encoding::Kind mark = encoding::DetectQuick(bytes);
  if (mark == encoding::Kind::UTF16LE || mark == encoding::Kind::UTF16BE) return false;
  return bytes.find('\0') != std::string_view::npos;
}

// The texts of a pattern that is one literal or several joined by '|' (most searches for a
// word or a name), or nothing when it uses any other part of the expression language.
std::optional<std::vector<std::string>> LiteralAlternatives(std::string_view pattern) {
  if (pattern.find_first_of("\\.+*?()[]{}^$#") != std::string_view::npos || !IsValidUtf8(pattern)) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t bar = pattern.find('|', start);
    const std::string_view part = pattern.substr(start, bar == std::string_view::npos ? bar : bar - start);
    if (part.empty()) return std::nullopt;  // an empty alternative matches every line
    out.emplace_back(part);
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

}  // namespace

bool SmallLiteralSearch(std::string_view pattern, const std::string& path) {
  // Reading this much here costs less than ripgrep's start (several milliseconds of CPU).
  constexpr uint64_t kSmallSearchBytes = uint64_t{1} << 20;
  if (!LiteralAlternatives(pattern)) return false;
  const auto few = CountFewFiles({path});
  if (!few || few->bytes > kSmallSearchBytes) return false;
  return !few->folders || !UnderRipgrepIgnoreFile(fileutil::CleanPath(path));
}

namespace {

// Byte expressions for `literals` as GB18030 and UTF-16 files without a mark hold them, each
// written out byte for byte, so that ripgrep's literal search still serves the whole walk (an
// expression for every line that is not UTF-8 makes it look at every byte of Chinese text).
// ripgrep splits lines at every line feed byte, which UTF-16 holds inside characters (上 is
// 0A 4E): such a form is cut to its longest piece without one, whose matches the native search
// of the file then checks. Nothing when a piece would be too short to be worth looking for.
std::optional<std::vector<std::string>> EncodedLiterals(const std::vector<std::string>& literals) {
  std::vector<std::string> out;
  for (const std::string& literal : literals) {
    for (const encoding::Kind kind :
         {encoding::Kind::GB18030, encoding::Kind::UTF16LENoBOM, encoding::Kind::UTF16BENoBOM}) {
      const std::string bytes = encoding::Encode(literal, kind);
      if (bytes == literal) continue;
      std::string_view piece;
      for (size_t start = 0; start <= bytes.size();) {
        size_t end = bytes.find_first_of("\r\n", start);
        if (end == std::string::npos) end = bytes.size();
        if (end - start > piece.size()) piece = std::string_view(bytes).substr(start, end - start);
        start = end + 1;
      }
      if (piece.size() < 2) return std::nullopt;
      std::string expression = "(?-u:";
      for (const unsigned char c : piece) {
        constexpr char kHex[] = "0123456789ABCDEF";
        expression.append("\\x").push_back(kHex[c >> 4]);
        expression.push_back(kHex[c & 15]);
      }
      expression.push_back(')');
      out.push_back(std::move(expression));
    }
  }
  return out;
}

// What one run of the tool's search found: the lines of UTF-8 files, and the files with a line
// that is not UTF-8 (some of whose raw lines are kept for a run cut short).
struct EngineRun {
  GrepLines found;
  std::vector<std::string> suspects;
  GrepLines suspect_lines;  // "path:N:raw bytes", at most grepMaxMatches of them
  std::string stderr_text;
};

// Folds ripgrep's plain output into an EngineRun. Each record is "path NUL N:line": no path holds
// a NUL and no line a line feed, so the first NUL ends the path even when the line holds NULs,
// and a path with line feeds arrives as pieces without a NUL, joined here. ripgrep writes each
// file's records together, so a new path ends the file before it.
class PlainFold {
 public:
  // `literals`: the pattern's texts when the run asked for their encoded forms, not for every
  // line that is not UTF-8; a UTF-8 line then counts only if it holds one of them, and a file's
  // lines only if it is not binary.
  PlainFold(EngineRun& run, const std::vector<std::string>* literals) : run_(run), literals_(literals) {}

  bool Line(std::string_view line, bool overlong) {
    if (stopped_) return false;
    std::string joined;
    if (!piece_.empty()) {
      joined = std::move(piece_) + "\n" + std::string(line);
      piece_.clear();
      line = joined;
    }
    const size_t nul = line.find('\0');
    if (nul == std::string_view::npos) {
      // A piece of a path that holds a line feed; no path is this long.
      if (!overlong && line.size() < kOverlongHead) piece_ = std::string(line);
      return true;
    }
    const std::string_view path = line.substr(0, nul);
    if (path != path_ && !File(path)) return false;
    if (overlong) {  // a line too long to hold is a line not to show
      suspect_ = true;
      return true;
    }
    std::string_view rest = line.substr(nul + 1);
    const size_t colon = rest.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        rest.substr(0, colon).find_first_not_of("0123456789") != std::string_view::npos) {
      return true;
    }
    const std::string_view number = rest.substr(0, colon);
    const std::string_view text = WithoutLineEnd(rest.substr(colon + 1));
    bool raw = !IsValidUtf8(text) || text.find('\0') != std::string_view::npos;
    // Matched through an encoded form only: the bytes of another encoding that happen to be UTF-8.
    if (!raw && literals_ != nullptr &&
        std::none_of(literals_->begin(), literals_->end(),
                     [&](const std::string& l) { return text.find(l) != std::string_view::npos; })) {
      raw = true;
    }
    if (suspect_ && (!raw || run_.suspect_lines.lines.size() >= grepMaxMatches)) return true;
    std::string entry;
    entry.reserve(path.size() + number.size() + text.size() + 2);
    entry.append(path).append(":").append(number).append(":").append(text);
    if (raw) {
      if (!suspect_) lines_.clear();
      suspect_ = true;
      run_.suspect_lines.lines.push_back(std::move(entry));
      return true;
    }
    lines_.push_back(std::move(entry));
    return true;
  }

  // The end of the output: the last file is done unless the run was cut short, when its
  // records may have been cut too.
  void Finish(bool whole) {
    if (!stopped_ && whole) (void)End();
  }

 private:
  // The records of another file begin; false once the cap is reached.
  bool File(std::string_view path) {
    if (!End()) {
      stopped_ = true;
      return false;
    }
    path_ = std::string(path);
    suspect_ = false;
    lines_.clear();
    return true;
  }

  bool End() {
    if (path_.empty()) return true;
    if (suspect_) {
      run_.suspects.push_back(path_);
      return true;
    }
    // Without the expression for bytes that are not UTF-8 no NUL marked a binary file.
    if (literals_ != nullptr && !lines_.empty() && LooksBinary(path_)) {
      lines_.clear();
      return true;
    }
    for (std::string& l : lines_) {
      run_.found.lines.push_back(std::move(l));
      if (run_.found.lines.size() >= grepMaxMatches) {
        run_.found.truncated = true;
        lines_.clear();
        return false;
      }
    }
    lines_.clear();
    return true;
  }

  EngineRun& run_;
  const std::vector<std::string>* literals_;
  std::string path_;
  std::string piece_;  // the part of a path before its line feed
  bool suspect_ = false;
  bool stopped_ = false;
  std::vector<std::string> lines_;  // of the current file, until it is known to be UTF-8
};

// The file named by an output line "path:line:text" among `files`, or empty.
std::string_view FileOfLine(std::string_view line, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    if (line.size() > file.size() && line.compare(0, file.size(), file) == 0 &&
        line[file.size()] == ':') {
      return file;
    }
  }
  return {};
}

// After a time-out nothing more can be read: the kept raw lines of GB18030 files are decoded as
// they are, and only those the expression matches once decoded stay (none when RE2 cannot read
// the expression, since ripgrep may have shown them for not being UTF-8 alone).
void DecodeLinesInPlace(std::string_view pattern, const GrepLines& raw,
                        const std::vector<std::string>& decoded, GrepLines& found) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) return;
  for (const std::string& line : raw.lines) {
    if (found.lines.size() >= grepMaxMatches) break;
    const std::string_view file = FileOfLine(line, decoded);
    if (file.empty()) continue;
    const size_t text_at = line.find(':', file.size() + 1) + 1;
    const std::string text =
        encoding::Decode(std::string_view(line).substr(text_at), encoding::Kind::GB18030);
    if (RE2::PartialMatch(text, re)) found.lines.push_back(line.substr(0, text_at) + text);
  }
}

// A named file past this size is searched natively: ripgrep would map it whole.
constexpr off_t kNamedMaxFileBytes = off_t{64} << 20;

std::vector<std::string> SearchArgs(std::string_view pattern) {
  // The pattern always follows --regexp and the paths follow --, so neither reads as an option.
  // --crlf lets "$" match before a CR as the native engine does; the CR itself is dropped.
  return {"--no-heading", "--line-number", "--with-filename", "--crlf",
          "--color",      "never",         "--regexp",        std::string(pattern)};
}

// A plain run over `paths`, adding at most the lines still missing from `found`.
Status PlainRun(const Context& ctx, const std::string& rg, const std::vector<std::string>& env,
                std::string_view pattern, const std::vector<std::string>& paths,
                GrepLines& found, std::string* stderr_text) {
  std::vector<std::string> args = SearchArgs(pattern);
  args.push_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  auto end = RunLines(ctx, rg, env, std::move(args), [&](std::string_view line, bool overlong) {
    if (overlong) return false;  // an output line past the reader's ceiling ends the reading
    found.lines.emplace_back(WithoutLineEnd(line));
    if (found.lines.size() < grepMaxMatches) return true;
    found.truncated = true;
    return false;
  });
  if (!end.ok()) return std::move(end).error();
  if (end->died_alone) return Error::New("ripgrep: " + std::string(TrimSpace(end->stderr_text)));
  if (stderr_text != nullptr) *stderr_text = std::move(end->stderr_text);
  return Ok();
}

}  // namespace

Result<GrepLines> runRipgrep(const Context& ctx, const std::string& rg,
                             const std::vector<std::string>& env, std::string_view pattern,
                             const std::string& path) {
  GrepLines found;
  std::string stderr_text;
  VUSK_TRY(PlainRun(ctx, rg, env, pattern, {path}, found, &stderr_text));
  if (found.lines.empty() && !Expired(ctx)) {
    const std::string_view msg = TrimSpace(stderr_text);
    if (!msg.empty()) return Error::New("ripgrep: " + std::string(msg));
  }
  return found;
}

Result<GrepLines> ripgrepEngine(const Context& ctx, const std::string& rg,
                                const std::vector<std::string>& env, std::string_view pattern,
                                const std::string& path) {
  // One walk: the search, and the pattern as GB18030 and UTF-16 hold it or every line that is not
  // UTF-8 besides (so files read_file decodes are found too, at most grepMaxMatches lines each), in ripgrep's plain output, which carries the
  // raw bytes of each line, with a NUL after the path so that no name can be misread.
  // In a walk, a file that is one endless line to ripgrep (a sparse image) runs out its heap
  // budget, and the whole search is then done natively (kRipgrepHeapBytes).
  struct stat st {};
  const bool walk = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // ripgrep maps a named file whole, and with --text a named sparse image or recording is one
  // line of gigabytes: a named file that large is searched natively, whose lines have a ceiling
  // (grep_source.h).
  if (!walk && S_ISREG(st.st_mode) && st.st_size > kNamedMaxFileBytes) {
    auto native = nativeGrepFiles(ctx, pattern, {path}, grepMaxMatches);
    if (native.ok()) return native;
  }
  std::vector<std::string> args = {"--null", "--with-filename", "--line-number", "--no-heading",
                                   "--color", "never", "--text", "--crlf", "--max-count",
                                   std::to_string(grepMaxMatches), "--regexp",
                                   std::string(pattern)};
  const auto literals = LiteralAlternatives(pattern);
  const auto encoded = literals ? EncodedLiterals(*literals) : std::nullopt;
  for (const std::string& expression : encoded ? *encoded : std::vector<std::string>{std::string(kNotUtf8Pattern)}) {
    args.insert(args.end(), {"--regexp", expression});
  }
  args.insert(args.end(), {"--", path});
  EngineRun run;
  PlainFold fold(run, encoded ? &*literals : nullptr);
  RunEnd end = VUSK_TRY(RunLines(ctx, rg, env, std::move(args),
                                 [&](std::string_view line, bool overlong) {
                                   return fold.Line(line, overlong);
                                 }));
  if (end.died_alone) return nativeGrep(ctx, pattern, path);
  run.stderr_text = std::move(end.stderr_text);
  fold.Finish(!ctx.Done());
  GrepLines& found = run.found;
  if (found.lines.empty() && run.suspects.empty() && !Expired(ctx)) {
    const std::string_view msg = TrimSpace(run.stderr_text);
    if (!msg.empty()) return Error::New("ripgrep: " + std::string(msg));
  }
  // Files with a line that is not UTF-8: those read_file decodes are searched natively, binary
  // ones are passed over as ripgrep does, and the rest (Latin-1 and the like) are searched again
  // alone, since their lines may have been shown for their bytes only.
  std::vector<std::string> decoded, again;
  for (const std::string& file : run.suspects) {
    if (NeedsSearchDecoding(file)) {
      decoded.push_back(file);
    } else if (!LooksBinary(file)) {
      again.push_back(file);
    }
  }
  std::sort(decoded.begin(), decoded.end());
  if (ctx.Done()) {
    DecodeLinesInPlace(pattern, run.suspect_lines, decoded, found);
    return found;
  }
  for (const std::string& file : decoded) {
    if (ctx.Done() || found.lines.size() >= grepMaxMatches) break;
    auto more = nativeGrepFiles(ctx, pattern, {file}, grepMaxMatches - found.lines.size());
    if (!more.ok()) break;  // an expression only ripgrep understands
    for (std::string& l : more->lines) found.lines.push_back(std::move(l));
  }
  constexpr size_t kPathsPerRun = 256;
  for (size_t i = 0; i < again.size() && !ctx.Done() && found.lines.size() < grepMaxMatches;
       i += kPathsPerRun) {
    const std::vector<std::string> batch(
        again.begin() + static_cast<std::ptrdiff_t>(i),
        again.begin() + static_cast<std::ptrdiff_t>(std::min(again.size(), i + kPathsPerRun)));
    VUSK_TRY(PlainRun(ctx, rg, env, pattern, batch, found, nullptr));
  }
  if (found.lines.size() >= grepMaxMatches) {
    found.lines.resize(grepMaxMatches);
    found.truncated = true;
  }
  return found;
}

}  // namespace vusk::builtin

// The grep tool: matching lines of a file or a directory tree as "path:line:text", at most 200
// of them, within a time-out. Two engines share the output format, the cap and the time-out:
// ripgrep, when the workspace's search settings resolved one (search_engine.h), and a native
// engine that walks the tree with the ignore rules of ignore.h and matches RE2 expressions on
// text decoded the way read_file shows it (grep_source.h). Read-only.
//
// Invariant: the answer does not depend on how the work was spread; the native engine walks
// the tree and reads its files on several tasks but takes their lines in walk order.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

inline constexpr size_t grepMaxMatches = 200;
inline constexpr std::chrono::seconds grepDefaultTimeout{30};
inline constexpr std::chrono::seconds grepMaxTimeout{300};

// The tool searching relative paths against `workDir`. An empty `rg` selects the native engine;
// `env` is ripgrep's whole environment ("NAME=value", free of stored keys); when empty, ripgrep
// gets only the search path, home, user, locale, temporary folder and git settings variables.
tool::ToolPtr NewGrep(std::string workDir = {}, std::string rg = {},
                      std::vector<std::string> env = {});
// Bound to the workspace directory, its resolved ripgrep and the shell's environment.
tool::ToolPtr BindGrep(const Workspace& ws, const std::vector<std::string>& roots);

// The lines found and whether the cap cut them.
struct GrepLines {
  std::vector<std::string> lines;
  bool truncated = false;
};

// The native engine over a resolved path (a file or a directory).
Result<GrepLines> nativeGrep(const Context& ctx, std::string_view pattern,
                             const std::string& path);
// The native search of the given files alone (no walk, no ignore rules), at most `cap` lines.
Result<GrepLines> nativeGrepFiles(const Context& ctx, std::string_view pattern,
                                  const std::vector<std::string>& files, size_t cap);
// Whether a search is better done natively though ripgrep is at hand: a pattern of literals,
// which both engines match alike, over one file or a folder of a few files and nothing else
// ripgrep would enter, small enough together that reading them here costs less than ripgrep's
// start, and under no ignore file of ripgrep's own.
bool SmallLiteralSearch(std::string_view pattern, const std::string& path);
// One ripgrep run with the fixed argument list (and --crlf); its output lines without the CR
// of a CRLF line end.
Result<GrepLines> runRipgrep(const Context& ctx, const std::string& rg,
                             const std::vector<std::string>& env, std::string_view pattern,
                             const std::string& path);
// The ripgrep engine of the tool: the same search in one ripgrep walk that also reports every
// line that is not UTF-8, so that the files ripgrep cannot decode the way read_file does
// (GB18030, UTF-16 without a mark) are searched natively in place of its lines, also when the
// cap or the deadline cut the walk short.
Result<GrepLines> ripgrepEngine(const Context& ctx, const std::string& rg,
                                const std::vector<std::string>& env, std::string_view pattern,
                                const std::string& path);
// The answer text: the lines and a note on truncation or a time-out, or a no-match text.
std::string formatGrep(const Context& ctx, const GrepLines& found,
                       std::chrono::seconds timeout);
// A whole number of seconds as a span: "30s", "1m30s", "5m0s".
std::string FormatSpan(std::chrono::seconds d);

}  // namespace vusk::builtin

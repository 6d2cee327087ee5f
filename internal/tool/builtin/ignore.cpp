/*
 * Decides which entries a directory walk leaves out: hidden names, vendor and protected folders,
 * and what git's ignore rules match. The free functions find the repository and its ignore files
 * and rewrite each pattern relative to the repository root, so that one list can hold the rules of
 * several folders. newWalkIgnorer builds frames of accumulated patterns down to the walk's root.
 * From there a depth-first walk uses skip and enter on the shared stack, while rootScope,
 * scopeBelow and skipIn give the same answers from immutable scopes that the caller carries along.
 */
#include "internal/tool/builtin/ignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::builtin {
namespace {

// More than any real ignore file; the rest of a larger one is not read.
constexpr size_t kMaxIgnoreFileBytes = 16 << 20;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// An absolute b is appended under a and does not replace it.
std::string Join(std::string_view a, std::string_view b) {
  return fileutil::CleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace

// Yields full paths directly under home, such as "/home/u/Music", so a folder named "Library"
// inside a project is not affected. Without a home the set is empty.
std::set<std::string, std::less<>> protectedDirsFor(const std::optional<std::string>& home) {
  std::set<std::string, std::less<>> out;
  if (!home || home->empty()) return out;
  // "Videos" is where Linux desktops keep what macOS keeps in "Movies".
  for (const char* name : {"Music", "Pictures", "Movies", "Videos", "Library"}) {
    out.insert(Join(absClean(*home), name));
  }
  return out;
}

namespace {

std::optional<std::string> ProcessHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

// Glob characters in a directory name must match literally once the name is part of a pattern.
std::string EscapeAnchor(std::string_view anchor) {
  std::string out;
  for (char c : anchor) {
    // A folder "a[1]" becomes "a\[1]"; the closing bracket needs no escape once the opening one is
    // literal.
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Makes the key under which push() caches a compiled matcher. Line order is part of the key.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

// Matched against an entry's name alone, so these folders are skipped at any depth. The set is
// allocated once and not freed, so it stays usable during static destruction.
const std::set<std::string, std::less<>>& vendorDirs() {
  static const auto* dirs = new std::set<std::string, std::less<>>{
      ".git", ".svn", ".hg", ".jj", "node_modules", "vendor", ".venv", "__pycache__",
      ".mypy_cache", ".pytest_cache"};
  return *dirs;
}

const std::set<std::string, std::less<>>& protectedDirs() {
  // HOME is read at the first call only; a later change does not alter this set.
  static const auto* dirs = new std::set<std::string, std::less<>>(protectedDirsFor(ProcessHome()));
  return *dirs;
}

bool isProtectedDir(std::string_view abs_path) { return protectedDirs().count(abs_path) > 0; }

// Gathers the environment in one value, so the functions below that take a WalkEnv depend on their
// argument and not on the process.
WalkEnv ProcessWalkEnv() {
  WalkEnv env;
  env.home = ProcessHome();
  env.protected_dirs = protectedDirs();
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) env.xdg_config_home = v;
  if (const char* v = std::getenv("GIT_CONFIG_GLOBAL")) env.git_config_global = v;
  return env;
}

namespace {

// True for an absolute path without empty, "." or ".." elements and without a trailing slash,
// which the walks produce for every entry.
bool IsCleanAbs(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  size_t start = 1;
  // In "/a/b" the elements "a" and "b" pass. In "/a//b" the second search starts on a slash, gives
  // an empty element and returns false.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view elem = p.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string absClean(std::string_view path) {
  // The usual case for walk entries, which avoids both the cleaning and the getcwd call.
  if (IsCleanAbs(path)) return std::string(path);
  if (!path.empty() && path.front() == '/') return fileutil::CleanPath(path);
  char buf[4096];
  // If the working directory cannot be read, the result is cleaned but stays relative.
  if (getcwd(buf, sizeof buf) == nullptr) return fileutil::CleanPath(path);
  return Join(buf, path);
}

bool underDir(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  // Root needs its own case: the test below looks for a slash right after dir, and "/" already
  // ends in one.
  if (dir == "/") return !path.empty() && path.front() == '/';
  // The slash check keeps "/a/bc" from counting as under "/a/b".
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

// "." and ".." are not hidden; they name the folder itself and its parent.
bool isHiddenName(std::string_view name) {
  return name.size() >= 2 && name.front() == '.' && name != "..";
}

// A file that is missing, unreadable or not regular gives no lines, so callers need no error path.
std::vector<std::string> readIgnoreLines(const std::string& path) {
  std::vector<std::string> out;
  // Never blocks on a FIFO or device named .gitignore, and reads a bounded amount.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st {};
  std::string text;
  // Checked on the open descriptor, so the file that was examined is the one that is read.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[16384];
    ssize_t n = 0;
    while (text.size() < kMaxIgnoreFileBytes && (n = read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        // An interrupted read is tried again; any other error keeps the text read so far.
        if (errno == EINTR) continue;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);  // git skips a UTF-8 mark
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // A last line without a newline is kept, and a final newline adds no empty line: "a\n\nb\n"
    // gives "a", "" and "b".
    out.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return out;
}

std::string reanchorPattern(std::string_view line, std::string_view anchor) {
  std::string neg;
  if (!line.empty() && line.front() == '!') {
    neg = "!";
    line.remove_prefix(1);
  }
  // An escape stays: "\\*" must stay a literal star under the anchor, and "\\#" and "\\!" read
  // literally anywhere in a pattern.
  if (anchor.empty() || anchor == ".") return neg + std::string(line);
  const size_t slash = line.find('/');
  // A slash at the start or in the middle ties a pattern to its folder; one that only ends the
  // pattern does not. "build/" has its slash at 5 and size 6, so it still matches at any depth.
  const bool anchored = slash != std::string_view::npos && slash + 1 < line.size();
  if (!line.empty() && line.front() == '/') line.remove_prefix(1);
  const std::string dir = EscapeAnchor(anchor);
  if (anchored) return neg + "/" + dir + "/" + std::string(line);
  return neg + "/" + dir + "/**/" + std::string(line);
}

std::string_view trimIgnoreLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Trailing spaces go unless escaped; a tab stays, and "\\\\ " is an escaped backslash and
  // then a space that goes, as git reads them.
  size_t end = line.size();
  size_t last_space = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
      continue;
    }
    if (line[i] == '\\' && ++i >= line.size()) return line;
    last_space = std::string_view::npos;
  }
  if (last_space != std::string_view::npos) end = last_space;
  return line.substr(0, end);
}

std::vector<std::string> reanchorLines(const std::vector<std::string>& lines,
                                       std::string_view anchor) {
  std::vector<std::string> out;
  for (const std::string& raw : lines) {
    std::string_view line = trimIgnoreLine(raw);
    // Tested after trimming, so a line of spaces is dropped too. "\#x" begins with a backslash and
    // is kept as a pattern.
    if (line.empty() || line.front() == '#') continue;
    out.push_back(reanchorPattern(line, anchor));
  }
  return out;
}

// The nearest .git upwards wins, so a repository nested in another is its own root. A start that
// is a file is replaced by its folder, and "/" is tested before giving up with an empty string.
std::string findRepoRoot(std::string_view start) {
  if (start.empty()) return {};
  std::string dir = absClean(start);
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) dir = fileutil::Dir(dir);
  while (true) {
    if (Exists(Join(dir, ".git"))) return dir;
    if (dir == "/") return {};
    dir = fileutil::Dir(dir);
  }
}

// Leaves out repo_root and includes root, outermost first: "/r" and "/r/a/b" give "/r/a" and
// "/r/a/b". newWalkIgnorer relies on this order to add outer patterns before inner ones.
std::vector<std::string> ancestorsBetween(std::string_view repo_root, std::string_view root) {
  std::vector<std::string> out;
  std::string dir = fileutil::CleanPath(root);
  const std::string repo = fileutil::CleanPath(repo_root);
  while (dir != repo && dir != "/" && dir != ".") {
    out.insert(out.begin(), dir);
    dir = fileutil::Dir(dir);
  }
  return out;
}

// Only "~" alone or followed by a slash or backslash is replaced; "~name" is returned unchanged,
// as is any path when no home is known.
std::string expandHome(std::string_view path, const WalkEnv& env) {
  if (!env.home || env.home->empty()) return std::string(path);
  if (path == "~") return *env.home;
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    std::string_view rest = path.substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    return Join(*env.home, rest);
  }
  return std::string(path);
}

std::string scanGitConfigExcludes(const std::string& path) {
  bool in_core = false;
  for (const std::string& raw : readIgnoreLines(path)) {
    // A line of 65536 bytes or more ends the scan as if nothing were configured.
    if (raw.size() >= 64 * 1024) return {};
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::string_view header = line;
      while (!header.empty() && (header.front() == '[' || header.front() == ']')) {
        header.remove_prefix(1);
      }
      while (!header.empty() && (header.back() == '[' || header.back() == ']')) {
        header.remove_suffix(1);
      }
      // Section and key names are compared in lower case, since git ignores case in both.
      const std::string lower = ToLower(header);
      const std::string_view name = TrimSpace(std::string_view(lower).substr(0, lower.find(' ')));
      in_core = name == "core";
      continue;
    }
    if (!in_core) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (ToLowerASCII(TrimSpace(line.substr(0, eq))) != "excludesfile") continue;
    std::string_view value = TrimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // Quotes are stripped but "~" stays in the value; gitConfigExcludesFile expands it.
    return std::string(value);
  }
  return {};
}

std::vector<std::string> gitConfigPaths(const WalkEnv& env) {
  // GIT_CONFIG_GLOBAL replaces the usual locations instead of adding to them.
  if (!env.git_config_global.empty()) return {env.git_config_global};
  std::vector<std::string> out;
  std::string base;
  if (!env.xdg_config_home.empty()) {
    base = env.xdg_config_home;
  } else if (env.home && !env.home->empty()) {
    base = Join(*env.home, ".config");
  }
  if (!base.empty()) out.push_back(Join(base, "git/config"));
  if (env.home && !env.home->empty()) out.push_back(Join(*env.home, ".gitconfig"));
  return out;
}

std::string gitConfigExcludesFile(const WalkEnv& env) {
  for (const std::string& path : gitConfigPaths(env)) {
    const std::string value = scanGitConfigExcludes(path);
    if (!value.empty()) return expandHome(value, env);
  }
  return {};
}

std::string globalExcludesFile(const WalkEnv& env) {
  const std::string configured = gitConfigExcludesFile(env);
  // A configured file that does not exist is passed over, and the default git/ignore under the
  // config folder is tried.
  if (!configured.empty() && Exists(configured)) return configured;
  std::string base;
  if (!env.xdg_config_home.empty()) {
    base = env.xdg_config_home;
  } else if (env.home && !env.home->empty()) {
    base = Join(*env.home, ".config");
  }
  if (!base.empty()) {
    const std::string file = Join(base, "git/ignore");
    if (Exists(file)) return file;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

walkIgnorer newWalkIgnorer(std::string_view root, const WalkEnv& env) {
  walkIgnorer w;
  w.root_ = absClean(root);
  w.protected_ = env.protected_dirs;
  w.repoRoot_ = findRepoRoot(w.root_);
  // Outside a repository there are no frames, so only the hidden, vendor and protected rules
  // apply.
  if (w.repoRoot_.empty()) return w;

  std::vector<std::string> repo_lines;
  // These files all speak relative to the repository root, so the anchor is empty. They are added
  // from the most general to the most specific, because in git a later matching pattern overrides
  // an earlier one.
  auto add = [&repo_lines](const std::string& file) {
    for (std::string& line : reanchorLines(readIgnoreLines(file), "")) {
      repo_lines.push_back(std::move(line));
    }
  };
  if (const std::string global = globalExcludesFile(env); !global.empty()) add(global);
  add(Join(w.repoRoot_, ".git/info/exclude"));
  add(Join(w.repoRoot_, ".gitignore"));
  w.push(w.repoRoot_, {}, repo_lines);

  for (const std::string& dir : ancestorsBetween(w.repoRoot_, w.root_)) {
    // RelPath supplies the anchor: for "/r/a" in the repository "/r" it is "a".
    const std::vector<std::string> lines =
        reanchorLines(readIgnoreLines(Join(dir, ".gitignore")), fileutil::RelPath(w.repoRoot_, dir).value_or(""));
    const std::vector<std::string> parent = w.topPatterns();
    w.push(dir, parent, lines);
  }
  // Must come after all the frames above, since ignored() asks the last one. A walk that starts at
  // a hidden or ignored folder turns filtering off entirely; otherwise the rules that hide the
  // folder could hide its contents as well.
  if (isHiddenName(fileutil::Base(w.root_)) || w.ignored(w.root_, true)) w.disabled_ = true;
  return w;
}

void walkIgnorer::push(const std::string& dir, const std::vector<std::string>& parent,
                       const std::vector<std::string>& added) {
  // A folder without patterns needs no frame, as the one below already describes it. The
  // repository root gets one even when empty, so that skip() has a bottom frame to keep.
  if (added.empty() && dir != repoRoot_) return;
  ignoreFrame frame;
  // Each frame holds its parent's patterns followed by its own, so asking the top frame is enough.
  frame.dir = dir;
  frame.patterns = parent;
  frame.patterns.insert(frame.patterns.end(), added.begin(), added.end());
  if (!frame.patterns.empty()) {
    const std::string key = JoinLines(frame.patterns);
    // Equal pattern lists share one matcher, so coming back to a folder does not compile it again.
    // With no patterns gi stays null, which ignored() reads as nothing matched.
    auto it = compiled_.find(key);
    if (it == compiled_.end()) {
      it = compiled_.emplace(key, std::make_shared<const IgnoreMatcher>(frame.patterns)).first;
    }
    frame.gi = it->second;
  }
  frames_.push_back(std::move(frame));
}

// The reference points into frames_ and is good only until the next push or pop.
const std::vector<std::string>& walkIgnorer::topPatterns() const {
  static const std::vector<std::string> kNone;
  return frames_.empty() ? kNone : frames_.back().patterns;
}

// Call it after skip() has let the folder through. skip() removes the frames of folders already
// left, and enter() does not; a stale top frame would pass a sibling's patterns on to this folder.
void walkIgnorer::enter(std::string_view dir) {
  if (disabled_ || repoRoot_.empty()) return;
  const std::string abs = absClean(dir);
  // newWalkIgnorer has already read the root's own .gitignore, so reading it here would add it
  // twice.
  if (abs == root_) return;
  const std::vector<std::string> lines =
      reanchorLines(readIgnoreLines(Join(abs, ".gitignore")), fileutil::RelPath(repoRoot_, abs).value_or(""));
  if (lines.empty()) return;
  const std::vector<std::string> parent = topPatterns();
  push(abs, parent, lines);
}

// Changes the stack as well as answering. With frames for "/r" and "/r/a", asking about "/r/b"
// drops the second. Entries must therefore come depth first, since a dropped frame returns only
// through enter().
bool walkIgnorer::skip(std::string_view path, std::string_view name, bool is_dir) {
  const std::string abs = absClean(path);
  while (frames_.size() > 1 && !underDir(abs, frames_.back().dir)) frames_.pop_back();
  // Comes before the name rules, so the root itself is never skipped.
  if (abs == root_ || disabled_) return false;
  if (isHiddenName(name)) return true;
  // Only folders are matched here: a plain file named "vendor" goes on to the ignore patterns.
  if (is_dir && (vendorDirs().count(name) > 0 || protected_.count(abs) > 0)) return true;
  return ignored(abs, is_dir);
}

bool walkIgnorer::ignored(std::string_view abs_path, bool is_dir) const {
  if (frames_.empty() || !frames_.back().gi) return false;
  const auto rel = fileutil::RelPath(repoRoot_, abs_path);
  // Patterns are written relative to the repository root, so that root itself and anything outside
  // it cannot match.
  if (!rel || *rel == "." || !fileutil::IsBelow(*rel)) return false;
  return frames_.back().gi->Ignored(*rel, is_dir);
}

walkIgnorer::Scope walkIgnorer::rootScope() const {
  // The frames made for the root are its ancestors'; the last holds all their patterns.
  if (frames_.empty()) return nullptr;
  // A copy, so the scope stays valid while the frame stack changes. Without a repository the scope
  // is null, which scopeBelow and skipIn accept.
  return std::make_shared<const ignoreFrame>(frames_.back());
}

walkIgnorer::Scope walkIgnorer::scopeBelow(const Scope& parent, std::string_view dir) const {
  // As enter() does, without a stack: a folder without patterns of its own keeps its parent's.
  if (disabled_ || repoRoot_.empty()) return parent;
  const std::string abs = absClean(dir);
  if (abs == root_) return parent;
  const std::vector<std::string> lines =
      reanchorLines(readIgnoreLines(Join(abs, ".gitignore")), fileutil::RelPath(repoRoot_, abs).value_or(""));
  if (lines.empty()) return parent;
  auto frame = std::make_shared<ignoreFrame>();
  frame->dir = abs;
  // The parent's patterns are copied, not referenced, so a scope can outlive its parent.
  if (parent) frame->patterns = parent->patterns;
  frame->patterns.insert(frame->patterns.end(), lines.begin(), lines.end());
  // Compiled directly and not through compiled_, because this const method leaves the shared state
  // alone.
  frame->gi = std::make_shared<const IgnoreMatcher>(frame->patterns);
  return frame;
}

// The rules and their order mirror skip(), so a change to one belongs in the other too. There is
// no stack to tidy here: the caller must pass the scope of the folder that contains path, or the
// wrong patterns are applied.
bool walkIgnorer::skipIn(const Scope& scope, std::string_view path, std::string_view name,
                         bool is_dir) const {
  const std::string abs = absClean(path);
  if (abs == root_ || disabled_) return false;
  if (isHiddenName(name)) return true;
  if (is_dir && (vendorDirs().count(name) > 0 || protected_.count(abs) > 0)) return true;
  if (!scope || !scope->gi) return false;
  const auto rel = fileutil::RelPath(repoRoot_, abs);
  if (!rel || *rel == "." || !fileutil::IsBelow(*rel)) return false;
  return scope->gi->Ignored(*rel, is_dir);
}

}  // namespace vusk::builtin

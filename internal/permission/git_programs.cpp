/*
 * Decides whether merely reading a git repository could make git start a program that the
 * repository itself names. RepositoryRunsPrograms climbs from a working folder to the nearest git
 * folder and hands it to GitDirRunsPrograms, which checks configurations with their includes,
 * attribute files, one hook and the submodule configurations below modules/. The checks pass up a
 * bool where true means "may run a program", and the first true ends the search. Files that exist
 * but can't be read, and limits that are exceeded, also give true, while absent files count as
 * harmless.
 */
#include "internal/permission/git_programs.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::permission::internal {
namespace {

// 1 << 20 is 1,048,576 bytes, the size cap handed to the reader for configurations, attributes and
// pointer files alike.
constexpr size_t kMaxFileBytes = size_t{1} << 20;
constexpr int kMaxIncludeDepth = 10;   // git's own limit
constexpr int kMaxModuleFolders = 256;  // submodule configurations looked at
constexpr int kMaxModuleDepth = 6;

// Absent and Refused must stay apart: a missing file leaves the verdict alone, while a refused one
// turns it to true.
enum class FileState { Absent, Read, Refused };

// A small regular file, read without blocking; anything else is refused.
FileState ReadSmallFile(const std::string& path, std::string* out) {
  Result<std::string> read = fileutil::ReadRegularFile(path, {.max_bytes = kMaxFileBytes});
  if (read.ok()) {
    *out = std::move(read).value();
    return FileState::Read;
  }
  const int err = fileutil::ErrnoOf(read.error());
  // ENOTDIR means a parent in the path is no folder, so the file can't exist either; every other
  // error is a refusal.
  return err == ENOENT || err == ENOTDIR ? FileState::Absent : FileState::Refused;
}

// The text of a file that may be absent: nullopt with `*runs` set to what the file means for
// the verdict when there is no text to scan (absent: nothing; refused: a program).
std::optional<std::string> ScanText(const std::string& path, bool* runs) {
  std::string text;
  switch (ReadSmallFile(path, &text)) {
    case FileState::Absent:
      *runs = false;
      return std::nullopt;
    case FileState::Refused:
      *runs = true;
      return std::nullopt;
    case FileState::Read:
      break;
  }
  return text;
}

// stat follows symbolic links, so a link to a folder counts as one. A failed stat gives false.
bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Join(std::string_view dir, std::string_view rel) {
  // An absolute `rel` replaces `dir` altogether, as git paths such as gitdir and include targets
  // may be absolute.
  if (rel.starts_with('/')) return fileutil::CleanPath(rel);
  return fileutil::CleanPath(std::string(dir) + "/" + std::string(rel));
}

// A configuration value: comments cut, quotes and escapes removed, blanks trimmed.
std::string ConfigValue(std::string_view raw) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      // Quote marks only toggle the state and are not copied, so a"#b"c ; note becomes a#bc: the
      // quoted # is kept and the bare ; ends the value.
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < raw.size()) {
      const char n = raw[++i];
      out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else {
      out.push_back(c);
    }
  }
  return std::string(TrimSpace(out));
}

// Expects the value of a key that has an equals sign. An empty value is false here, whereas a key
// with no equals sign at all is true in git, which callers must test through has_value.
bool IsFalse(std::string_view value) {
  const std::string v = ToLowerASCII(value);
  return v.empty() || v == "false" || v == "no" || v == "off" || v == "0";
}

// One setting with the header it stands under. Section and name are lowered because git ignores
// their case, which lets the checks below compare plain strings.
struct ConfigKey {
  std::string section;     // lower case
  std::string subsection;  // as written
  std::string name;        // lower case
  std::string value;
  bool has_value = false;
};

// Whether git runs a program that this setting names when it only reads the repository.
bool NamesProgram(const ConfigKey& k) {
  if (k.section == "core") {
    // A bare "fsmonitor" line counts, and so does any value that isn't false, be it a path or
    // "true".
    if (k.name == "fsmonitor") return !k.has_value || !IsFalse(k.value);
    // A hooks folder of the repository's choosing holds post-index-change, which runs when
    // git status refreshes the index.
    return k.name == "pager" || k.name == "worktree" || k.name == "hookspath";
  }
  // Every key in this section counts, whatever its value.
  if (k.section == "pager") return true;
  if (k.section == "diff") {
    // The same section has two shapes: [diff] holds external, while [diff "img"] describes a
    // driver with textconv or command.
    if (k.subsection.empty()) return k.name == "external";
    return k.name == "textconv" || k.name == "command";
  }
  if (k.section == "filter") return k.name == "clean" || k.name == "smudge" || k.name == "process";
  if (k.section == "gpg") return k.name == "program" || k.name == "defaultkeycommand";
  return false;
}

bool IsIncludePath(const ConfigKey& k) {
  // The condition of an includeif is not evaluated; its target is scanned whether or not git would
  // include it at the moment.
  return k.name == "path" &&
         (k.section == "include" || (k.section == "includeif" && !k.subsection.empty()));
}

// The logical lines of a configuration: a line ending in a backslash goes on with the next.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  size_t start = 0;
  // With <= the text after the last newline is taken too, even when empty; start then becomes size
  // + 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The carriage return goes first, otherwise a backslash before a CRLF ending would not be seen
    // as a continuation.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with('\\')) {
      cur.append(line.substr(0, line.size() - 1));
    } else {
      cur.append(line);
      out.push_back(std::move(cur));
      cur.clear();
    }
    start = end + 1;
  }
  // Text is left over only when the last line ended in a backslash with nothing to follow.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

class ConfigScan {
 public:
  // Scans the file at `path` and what it includes; true when a program is named or a file
  // cannot be read.
  bool File(const std::string& path, int depth) {
    // The top file has depth 0, so depths up to 10 are scanned and 11 gives true. This also ends
    // include cycles, such as a file that includes itself.
    if (depth > kMaxIncludeDepth) return true;
    bool runs = false;
    const std::optional<std::string> text = ScanText(path, &runs);
    if (!text) return runs;
    // Kept per call, so an included file starts without a section and can't change the one its
    // includer is in.
    std::string section, subsection;
    for (const std::string& logical : LogicalLines(*text)) {
      std::string_view line = TrimSpace(logical);
      if (line.starts_with('[')) {
        const size_t close = line.find(']');
        if (close == std::string_view::npos) return true;
        Header(line.substr(1, close - 1), &section, &subsection);
        // A setting may follow its header on one line, as in [core] pager = x, so the remainder is
        // parsed as well.
        line = TrimSpace(line.substr(close + 1));
      }
      if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
      ConfigKey key{section, subsection, "", "", false};
      size_t i = 0;
      while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-')) {
        ++i;
      }
      key.name = ToLowerASCII(line.substr(0, i));
      std::string_view rest = TrimSpace(line.substr(i));
      if (rest.starts_with('=')) {
        key.has_value = true;
        key.value = ConfigValue(rest.substr(1));
      }
      if (NamesProgram(key)) return true;
      if (IsIncludePath(key) && File(IncludeTarget(path, key.value), depth + 1)) return true;
    }
    return false;
  }

 private:
  // Splits the text between the brackets. diff "Foo" gives section diff and subsection Foo with
  // its case kept; the older dotted form diff.Foo gives foo in lower case.
  static void Header(std::string_view h, std::string* section, std::string* subsection) {
    const size_t quote = h.find('"');
    if (quote != std::string_view::npos) {
      *section = ToLowerASCII(TrimSpace(h.substr(0, quote)));
      std::string sub;
      for (size_t i = quote + 1; i < h.size() && h[i] != '"'; ++i) {
        if (h[i] == '\\' && i + 1 < h.size()) ++i;
        sub.push_back(h[i]);
      }
      *subsection = std::move(sub);
      return;
    }
    const size_t dot = h.find('.');
    *section = ToLowerASCII(TrimSpace(h.substr(0, dot)));
    *subsection = dot == std::string_view::npos ? "" : ToLowerASCII(h.substr(dot + 1));
  }

  static std::string IncludeTarget(const std::string& from, const std::string& value) {
    if (value.starts_with("~/")) {
      const char* home = std::getenv("HOME");
      return Join(home != nullptr ? home : "/", value.substr(2));
    }
    // Relative targets start at the folder of the including file, not at the git folder.
    return Join(fileutil::Dir(from), value);
  }
};

// Filter and diff drivers named by attributes.
bool AttributesNameDrivers(const std::string& path) {
  bool runs = false;
  const std::optional<std::string> text = ScanText(path, &runs);
  if (!text) return runs;
  for (const std::string& line : LogicalLines(*text)) {
    std::string_view l = TrimSpace(line);
    if (l.empty() || l.starts_with('#')) continue;
    size_t pos = 0;
    // The first token of a line is the path pattern and is skipped: in "*.png diff=img" only
    // diff=img is tested. Plain "diff" or "-diff" names no driver and passes.
    bool pattern = true;
    while (pos < l.size()) {
      while (pos < l.size() && (l[pos] == ' ' || l[pos] == '\t')) ++pos;
      const size_t start = pos;
      while (pos < l.size() && l[pos] != ' ' && l[pos] != '\t') ++pos;
      const std::string_view token = l.substr(start, pos - start);
      if (token.empty()) break;
      if (!pattern && (token.starts_with("filter=") || token.starts_with("diff="))) return true;
      pattern = false;
    }
  }
  return false;
}

// The configurations of submodules, kept under <git dir>/modules/<name>/ (a name may hold
// slashes; nested submodules sit in the module's own modules/ folder).
bool ModulesRunPrograms(const std::string& dir, int depth, int* budget) {
  // Checked before the folder is opened: depths 0 to 6 are walked, and deeper nesting gives true.
  if (depth > kMaxModuleDepth) return true;
  DIR* d = opendir(dir.c_str());
  // No modules folder means no submodules; one that exists but can't be opened gives true.
  if (d == nullptr) return errno != ENOENT && errno != ENOTDIR;
  bool found = false;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string sub = dir + "/" + name;
    if (!IsDir(sub)) continue;
    // The budget is shared by the whole recursive walk through the pointer, and grouping folders
    // use it up too. The 257th folder gives true.
    if (--*budget < 0) {
      found = true;
      break;
    }
    // A config file marks a module. Without one the folder is part of a longer name: for
    // modules/libs/foo, libs is entered directly and foo is then found inside it.
    if (IsFile(sub + "/config")) {
      ConfigScan scan;
      found = scan.File(sub + "/config", 0) || ModulesRunPrograms(sub + "/modules", depth + 1, budget);
    } else {
      found = ModulesRunPrograms(sub, depth + 1, budget);
    }
    // Leaves the loop instead of returning, so that closedir still runs.
    if (found) break;
  }
  closedir(d);
  return found;
}

bool GitDirRunsPrograms(const std::string& git_dir, const std::string& work_tree) {
  ConfigScan scan;
  if (scan.File(git_dir + "/config", 0) || scan.File(git_dir + "/config.worktree", 0)) return true;
  if (AttributesNameDrivers(git_dir + "/info/attributes")) return true;
  if (access((git_dir + "/hooks/post-index-change").c_str(), F_OK) == 0) return true;
  // Stays the git folder itself unless a commondir file redirects it; the modules walk at the end
  // relies on this.
  std::string common_dir = git_dir;
  std::string common;
  switch (ReadSmallFile(git_dir + "/commondir", &common)) {
    case FileState::Refused:
      return true;
    case FileState::Read:
      // A linked work tree keeps its shared data elsewhere: from /r/.git/worktrees/w, a commondir
      // of ../.. leads to /r/.git. Trimming drops the newline that ends the file.
      common_dir = Join(git_dir, TrimSpace(common));
      if (scan.File(common_dir + "/config", 0)) return true;
      if (AttributesNameDrivers(common_dir + "/info/attributes")) return true;
      if (access((common_dir + "/hooks/post-index-change").c_str(), F_OK) == 0) return true;
      break;
    case FileState::Absent:
      break;
  }
  // Bare repositories pass an empty work tree and have no such file to check.
  if (!work_tree.empty() && AttributesNameDrivers(work_tree + "/.gitattributes")) return true;
  int budget = kMaxModuleFolders;
  return ModulesRunPrograms(common_dir + "/modules", 0, &budget);
}

// The folder a ".git" file points to ("gitdir: <path>"), empty when it cannot be read.
std::string GitFileTarget(const std::string& git_file, const std::string& dir) {
  std::string text;
  if (ReadSmallFile(git_file, &text) != FileState::Read) return {};
  std::string_view t = TrimSpace(text);
  if (!t.starts_with("gitdir:")) return {};
  return Join(dir, TrimSpace(t.substr(7)));
}

}  // namespace

// Starting at /a/b, tries /a/b/.git, /a/.git and /.git in turn and lets the first one found
// decide. Gives false only when no repository is found or its checks all come out clear.
bool RepositoryRunsPrograms(std::string_view work_dir) {
  std::string dir;
  if (work_dir.empty()) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) return true;
    dir = buf;
  } else {
    dir = Join("/", work_dir);
  }
  while (true) {
    const std::string dot_git = dir == "/" ? "/.git" : dir + "/.git";
    struct stat st {};
    if (stat(dot_git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return GitDirRunsPrograms(dot_git, dir);
      if (!S_ISREG(st.st_mode)) return true;
      const std::string target = GitFileTarget(dot_git, dir);
      // An empty target means the pointer file was unreadable or malformed, which counts as true.
      return target.empty() || GitDirRunsPrograms(target, dir);
    }
    // errno still belongs to the stat above, so no other call may come between them. Only a
    // missing .git lets the climb go on.
    if (errno != ENOENT && errno != ENOTDIR) return true;
    // A bare repository, or a folder inside a git folder.
    if (IsFile(dir + "/HEAD") && IsDir(dir + "/objects")) return GitDirRunsPrograms(dir, "");
    // The root is the last folder tried; without this stop the climb would have no end.
    if (dir == "/") return false;
    dir = fileutil::Dir(dir);
  }
}

}  // namespace vusk::permission::internal

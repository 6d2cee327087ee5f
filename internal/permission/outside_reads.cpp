#include "internal/permission/outside_reads.h"

#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"
#include "internal/fileutil/tilde.h"
#include "internal/permission/command_view.h"
#include "internal/permission/match.h"
#include "internal/permission/read_operands.h"
#include "internal/permission/shell_words.h"

namespace vusk::permission::internal {
namespace {

constexpr std::string_view kReadGroup = "Read";

std::string Home() {
  const char* home = std::getenv("HOME");
  return home != nullptr && home[0] == '/' ? fileutil::CleanPath(home) : std::string();
}

std::string WorkFolder(std::string_view work_dir) {
  if (!work_dir.empty()) return fileutil::CleanPath(work_dir);
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string("/");
}

// `path` as opened from `work`, a "~" in front expanded as the shell does (fileutil/tilde.h);
// nullopt when that names a folder not known here.
std::optional<std::string> Absolute(std::string_view path, const std::string& work) {
  const fileutil::Tilde tilde = fileutil::ExpandTilde(path, {Home(), work, ""});
  if (tilde.kind == fileutil::TildeKind::kUnknown) return std::nullopt;
  if (tilde.kind == fileutil::TildeKind::kFolder) return fileutil::CleanPath(tilde.path);
  if (path.starts_with('/')) return fileutil::CleanPath(path);
  return fileutil::CleanPath(work + "/" + std::string(path));
}

// Links resolved as far as the path exists; the rest kept as it is.
std::string Real(const std::string& abs) {
  std::string head = abs;
  std::string tail;
  while (!head.empty()) {
    if (std::optional<std::string> real = fileutil::RealPath(head)) {
      return fileutil::CleanPath(*real + (tail.empty() ? "" : "/" + tail));
    }
    if (head == "/") break;
    const std::string base = fileutil::Base(head);
    tail = tail.empty() ? base : base + "/" + tail;
    head = fileutil::Dir(head);
  }
  return abs;
}

bool Beneath(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// The roots as written (absolute) and, looked up only when those do not settle it, with their
// links resolved: most calls name paths beneath a root as written, and resolving every root
// (there are dozens, caches included) costs a call several lookups of each folder on the way.
class Roots {
 public:
  explicit Roots(std::vector<std::string> abs) : abs_(std::move(abs)) {}

  bool Inside(const std::string& abs) {
    const std::string real = Real(abs);
    if (In(abs_, abs) && In(abs_, real)) return true;
    if (!resolved_) {
      for (const std::string& dir : abs_) real_.push_back(Real(dir));
      resolved_ = true;
    }
    return (In(abs_, abs) || In(real_, abs)) && (In(abs_, real) || In(real_, real));
  }

  // Inside a root that lies beneath `dir` (as written).
  bool InsideOneBeneath(const std::string& abs, const std::string& dir) const {
    const std::string real = Real(abs);
    return std::any_of(abs_.begin(), abs_.end(), [&](const std::string& root) {
      return Beneath(root, dir) && Beneath(abs, root) && Beneath(real, Real(root));
    });
  }

 private:
  static bool In(const std::vector<std::string>& dirs, const std::string& p) {
    return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return Beneath(p, d); });
  }
  std::vector<std::string> abs_;
  std::vector<std::string> real_;
  bool resolved_ = false;
};

Roots RootsOf(const Policy& policy, const std::string& work) {
  std::vector<std::string> dirs;
  auto add = [&](const std::string& dir) {
    if (dir.empty()) return;
    if (std::optional<std::string> abs = Absolute(dir, work)) dirs.push_back(std::move(*abs));
  };
  for (const std::string& r : policy.WriteRoots) add(r);
  for (const std::string& r : policy.ReadRoots) add(r);
  return Roots(std::move(dirs));
}

// What a shell word hands a program as a path: an option's value after "=", a word with "~" in
// front, or any other word that is not an option.
std::optional<std::string> PathOfWord(const ShellWord& w) {
  std::string text = w.text;
  if (text.starts_with('-')) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return std::nullopt;
    text = text.substr(eq + 1);
  }
  if (text.empty()) return std::nullopt;
  if (w.tilde && !text.starts_with('~')) text = "~" + text;
  return text;
}

// In a spill folder ("*.spill") beneath one of `parents`, as written and with links resolved.
bool InSpillFolder(const std::string& abs, const std::vector<std::string>& parents) {
  auto in = [&](const std::string& path) {
    for (const std::string& parent : parents) {
      const std::string top = fileutil::CleanPath(parent);
      if (top.empty() || top == "/" || !Beneath(path, top) || path == top) continue;
      std::string_view rest = std::string_view(path).substr(top.size() + 1);
      for (size_t at = 0; at <= rest.size();) {
        const size_t slash = std::min(rest.find('/', at), rest.size());
        const std::string_view part = rest.substr(at, slash - at);
        if (part.size() > 6 && part.ends_with(".spill")) return true;
        at = slash + 1;
      }
    }
    return false;
  };
  return in(abs) && in(Real(abs));
}

// Beneath one of the home folder's secret folders (keys, credentials, settings of other
// programs): a read there asks also when a workspace holds the home folder.
bool HomeSecret(const std::string& abs, Roots& roots) {
  static constexpr const char* kSecrets[] = {".ssh",  ".gnupg",  ".aws",        ".config", ".vusk",
                                             ".netrc", ".docker", ".kube", ".password-store",
                                             ".local/share/keyrings"};
  const std::string home = Home();
  if (home.empty() || home == "/") return false;
  const std::string real = Real(abs);
  for (const char* name : kSecrets) {
    const std::string dir = home + "/" + name;
    // A root of its own inside that folder (the session's spill folder) is given on purpose.
    if ((Beneath(abs, dir) || Beneath(real, dir)) && !roots.InsideOneBeneath(abs, dir)) return true;
  }
  return false;
}

// The paths a read-only call names.
std::vector<std::string> PathsOfCall(std::string_view tool, std::string_view args) {
  std::vector<std::string> out;
  Result<json::Value> parsed = json::Parse(args, {.allow_duplicate_keys = true});
  if (!parsed.ok() || !parsed->is_object()) return out;
  auto text = [&](std::string_view key) -> std::string {
    auto it = parsed->find(key);
    return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (tool == "bash") {
    const ShellLine line = ReadShellLine(text("command"));
    const bool feeds_names = LineFeedsNames(line);
    for (const ShellCommand& cmd : line.commands) {
      for (const ShellWord& w : MaybeOpenedWords(cmd, feeds_names)) {
        if (std::optional<std::string> p = PathOfWord(w)) out.push_back(*p);
      }
      for (const Redirect& r : cmd.redirects) {
        if (!r.OpensFile()) continue;
        if (std::optional<std::string> p = PathOfWord(r.target)) out.push_back(*p);
      }
    }
    return out;
  }
  for (std::string_view key : {"path", "file_path"}) {
    if (std::string p = text(key); !p.empty()) out.push_back(p);
  }
  if (tool == "glob") {
    // The folder part before the first wildcard is what the walk starts from.
    std::string pattern = text("pattern");
    const size_t wild = pattern.find_first_of("*?[{");
    if (wild != std::string::npos) {
      const size_t slash = pattern.rfind('/', wild);
      pattern = slash == std::string::npos ? std::string() : pattern.substr(0, slash == 0 ? 1 : slash);
    }
    if (!pattern.empty()) out.push_back(pattern);
  }
  return out;
}

// The ways an allow rule may name a path: as written, absolute, real and from the home folder.
std::vector<std::string> Spellings(const std::string& given, const std::string& abs) {
  std::vector<std::string> out{given, abs, Real(abs)};
  if (const std::string home = Home(); !home.empty()) {
    for (const std::string& p : {abs, Real(abs)}) {
      if (Beneath(p, home)) out.push_back(p == home ? "~" : "~" + p.substr(home.size()));
    }
  }
  return out;
}

bool AllowedByRule(const Policy& policy, std::string_view tool, const std::vector<std::string>& names) {
  for (const Rule& r : policy.Allow) {
    const bool group = r.Tool == kReadGroup;
    if (!group && (tool == "bash" || !RuleToolMatches(r.Tool, tool))) continue;
    if (r.Subject.empty()) return true;
    for (const std::string& n : names) {
      if (r.Literal ? n == r.Subject : MatchGlob(r.Subject, n)) return true;
    }
  }
  return false;
}

// More names than this behind one wildcard word are not looked through: the word is taken to
// name anything.
constexpr size_t kMaxGlobPaths = 4096;

// What a call names for the Read rules: the paths, and whether some path is known only when the
// call runs (a shell word filled in by the shell, a program that runs text of its own), which
// then may be any path.
struct NamedPaths {
  std::vector<std::string> paths;
  bool unknown = false;
};

// The files a wildcard word expands to, as absolute paths; the word alone when nothing matches.
void AddExpanded(const std::string& abs, NamedPaths& out) {
  glob_t found{};
  const int rc = ::glob(abs.c_str(), GLOB_NOSORT | GLOB_NOCHECK, nullptr, &found);
  if (rc == 0 && found.gl_pathc > kMaxGlobPaths) out.unknown = true;
  if (rc == 0 && found.gl_pathc <= kMaxGlobPaths) {
    for (size_t i = 0; i < found.gl_pathc; ++i) out.paths.emplace_back(found.gl_pathv[i]);
  } else if (rc != 0) {
    out.unknown = true;
  }
  ::globfree(&found);
}

// A byte that may be part of a path named inside a longer text: a script of sed
// ("r secrets/x"), a option's value.
bool PathByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-' || c == '/' || c == '~' || c == '+' || c == '@' || c == ',';
}

void AddShellWord(const ShellWord& w, const std::string& work, NamedPaths& out) {
  std::optional<std::string> path = PathOfWord(w);
  if (!path) return;
  if (w.expands || w.braces) {
    out.unknown = true;
    return;
  }
  if (!w.glob) {
    // Each path-like run of the word too.
    for (size_t i = 0; i < path->size();) {
      while (i < path->size() && !PathByte((*path)[i])) ++i;
      size_t end = i;
      while (end < path->size() && PathByte((*path)[end])) ++end;
      if (end > i && (i > 0 || end < path->size())) out.paths.push_back(path->substr(i, end - i));
      i = end;
    }
    out.paths.push_back(std::move(*path));
    return;
  }
  std::optional<std::string> abs = Absolute(*path, work);
  if (!abs) {
    out.unknown = true;
    return;
  }
  AddExpanded(*abs, out);
}

NamedPaths NamedByCall(std::string_view tool, std::string_view args, const std::string& work) {
  NamedPaths out;
  Result<json::Value> parsed = json::Parse(args, {.allow_duplicate_keys = true});
  if (!parsed.ok() || !parsed->is_object()) return out;
  if (tool == "bash") {
    auto it = parsed->find("command");
    if (it == parsed->end() || !it->is_string()) return out;
    const ShellLine line = ReadShellLine(it->get<std::string>());
    out.unknown = line.incomplete;
    // A shell, a runner of other commands or an interpreter reads what its text says.
    for (const CommandView& view : CommandViews(line)) {
      out.unknown = out.unknown || view.opaque ||
                    (!view.words.empty() && InterpretsProgramText(view.words.front()));
    }
    const bool feeds_names = LineFeedsNames(line);
    for (const ShellCommand& cmd : line.commands) {
      // The program itself is read too ("./notes.sh" runs the file).
      if (!cmd.words.empty()) AddShellWord(cmd.words.front(), work, out);
      for (const ShellWord& w : MaybeOpenedWords(cmd, feeds_names)) AddShellWord(w, work, out);
      for (const Redirect& r : cmd.redirects) {
        if (r.OpensFile()) AddShellWord(r.target, work, out);
      }
    }
    return out;
  }
  // Every argument that names a file: a move reads its source, a language server the file.
  for (std::string_view key : {"path", "file_path", "file", "source_path", "destination_path", "output_path"}) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string() && !it->get<std::string>().empty()) {
      out.paths.push_back(it->get<std::string>());
    }
  }
  if (auto it = parsed->find("paths"); it != parsed->end() && it->is_array()) {
    for (const json::Value& p : *it) {
      if (p.is_string() && !p.get<std::string>().empty()) out.paths.push_back(p.get<std::string>());
    }
  }
  return out;
}

// The ways a Read rule may name a path: as written and cleaned, absolute and relative to the
// working folder, both again with links resolved, and from the home folder.
std::vector<std::string> RuleSpellings(const std::string& given, const std::string& work) {
  std::vector<std::string> out{given, fileutil::CleanPath(given)};
  const std::optional<std::string> abs = Absolute(given, work);
  if (!abs) return out;
  for (std::string& s : Spellings(given, *abs)) out.push_back(std::move(s));
  for (const auto& [path, base] : {std::pair{*abs, work}, std::pair{Real(*abs), Real(work)}}) {
    std::optional<std::string> rel = fileutil::RelPath(base, path);
    if (rel && fileutil::IsBelow(*rel)) out.push_back(*rel);
  }
  return out;
}

bool ReadRuleNames(const Rule& rule, const std::vector<std::string>& spellings) {
  for (const std::string& s : spellings) {
    if (rule.Literal ? s == rule.Subject : MatchGlob(rule.Subject, s)) return true;
  }
  return false;
}

}  // namespace

std::vector<OutsideRead> UncoveredOutsideReads(const Policy& policy, std::string_view tool,
                                               std::string_view args) {
  std::vector<OutsideRead> out;
  if (policy.WriteRoots.empty() && policy.ReadRoots.empty()) return out;
  const std::string work = WorkFolder(policy.WorkDir);
  Roots roots = RootsOf(policy, work);
  for (const std::string& path : PathsOfCall(tool, args)) {
    const std::optional<std::string> known = Absolute(path, work);
    if (!known) {
      // "~-" and the like: where it leads is not known, so it is not known to be inside.
      const bool seen = std::any_of(out.begin(), out.end(), [&](const OutsideRead& r) { return r.path == path; });
      if (!seen) out.push_back(OutsideRead{path, ""});
      continue;
    }
    const std::string& abs = *known;
    if (abs == "/dev/null" || InSpillFolder(abs, policy.SpillParents)) continue;
    if (roots.Inside(abs) && !HomeSecret(abs, roots)) continue;
    // A word of a command that names nothing on disk may be any text ("grep KEY"); only words
    // spelled as paths, or that exist, are read as paths.
    const bool spelled = path.starts_with('/') || path.starts_with('~') || path == ".." ||
                         path.starts_with("../") || path.find("/../") != std::string::npos ||
                         path.ends_with("/..");
    if (tool == "bash" && !spelled && ::access(abs.c_str(), F_OK) != 0) continue;
    if (AllowedByRule(policy, tool, Spellings(path, abs))) continue;
    OutsideRead read{path, Real(abs)};
    const bool seen = std::any_of(out.begin(), out.end(), [&](const OutsideRead& r) { return r.resolved == read.resolved; });
    if (!seen) out.push_back(std::move(read));
  }
  return out;
}

CallReadPaths PathsReadByCall(std::string_view tool, std::string_view args, std::string_view work_dir) {
  const std::string work = WorkFolder(work_dir);
  NamedPaths named = NamedByCall(tool, args, work);
  CallReadPaths out{.unknown = named.unknown};
  // A walk starts from the folder before the first wildcard, and without a path from the work
  // folder.
  if (tool == "glob" || tool == "grep" || tool == "list_dir") {
    for (const std::string& p : PathsOfCall(tool, args)) named.paths.push_back(p);
    if (named.paths.empty()) named.paths.push_back(work);
  }
  for (const std::string& p : named.paths) {
    std::optional<std::string> abs = Absolute(p, work);
    if (!abs) {
      out.unknown = true;
    } else if (std::find(out.paths.begin(), out.paths.end(), *abs) == out.paths.end()) {
      out.paths.push_back(std::move(*abs));
    }
  }
  return out;
}

std::string OutsideReadReason(const std::vector<OutsideRead>& reads) {
  std::string out;
  for (const OutsideRead& read : reads) {
    const std::string path = EscapeControls(read.path);
    const std::string resolved = EscapeControls(read.resolved);
    // "~/x", "../x" and a link out do not show by themselves where they lead.
    const std::string leads = resolved.empty() || resolved == path ? "" : " (it leads to " + resolved + ")";
    if (!out.empty()) out += ' ';
    out += fmt::format("{} is outside the workspace{}: reading it needs approval like a write there; an "
                       "allow rule Read({}) would let it run.",
                       path, leads, path);
  }
  return out;
}

const Rule* ReadRuleMatch(RuleRefs rules, std::string_view tool, std::string_view args,
                          std::string_view work_dir) {
  std::vector<const Rule*> group;
  for (const Rule* r : rules) {
    if (r->Tool == kReadGroup) group.push_back(r);
  }
  if (group.empty()) return nullptr;
  const std::string work = WorkFolder(work_dir);
  const NamedPaths named = NamedByCall(tool, args, work);
  if (named.unknown) return group.front();
  for (const std::string& path : named.paths) {
    const std::vector<std::string> spellings = RuleSpellings(path, work);
    for (const Rule* r : group) {
      if (r->Subject.empty() || ReadRuleNames(*r, spellings)) return r;
    }
  }
  return nullptr;
}

bool InHiddenPlace(const Policy& policy, std::string_view path) {
  if (policy.Hidden.empty() || path.empty()) return false;
  const std::string work = WorkFolder(policy.WorkDir);
  const std::optional<std::string> abs = Absolute(path, work);
  // A spelling whose folder is not known here ("~other/x") may lead anywhere.
  if (!abs) return true;
  const std::string real = Real(*abs);
  const bool beneath = std::any_of(policy.Hidden.begin(), policy.Hidden.end(), [&](const std::string& place) {
    const std::optional<std::string> hidden = Absolute(place, work);
    return hidden && (Beneath(*abs, *hidden) || Beneath(real, Real(*hidden)));
  });
  if (!beneath) return false;
  std::vector<std::string> own = policy.WriteRoots;
  own.insert(own.end(), policy.ReadRoots.begin(), policy.ReadRoots.end());
  own.insert(own.end(), policy.HiddenExcept.begin(), policy.HiddenExcept.end());
  std::vector<std::string> dirs;
  for (const std::string& dir : own) {
    if (std::optional<std::string> a = dir.empty() ? std::nullopt : Absolute(dir, work)) dirs.push_back(*a);
  }
  return !Roots(std::move(dirs)).Inside(*abs);
}

std::optional<std::string> HiddenPathOfCall(const Policy& policy, std::string_view tool, std::string_view args) {
  if (policy.Hidden.empty()) return std::nullopt;
  const std::string work = WorkFolder(policy.WorkDir);
  NamedPaths named = NamedByCall(tool, args, work);
  // A walk's starting folder (a glob's folder before its first wildcard among them).
  for (std::string& p : PathsOfCall(tool, args)) named.paths.push_back(std::move(p));
  for (const std::string& p : named.paths) {
    if (InHiddenPlace(policy, p)) return p;
  }
  return std::nullopt;
}

Verdict WithReadRules(const Policy& policy, Verdict verdict, std::string_view tool,
                      std::string_view args) {
  if (verdict.decision == Decision::Deny) return verdict;
  if (const Rule* r = ReadRuleMatch(Refs(policy.Deny), tool, args, policy.WorkDir)) {
    return {Decision::Deny, *r};
  }
  if (verdict.decision == Decision::Ask) return verdict;
  if (const Rule* r = ReadRuleMatch(Refs(policy.Ask), tool, args, policy.WorkDir)) {
    return {Decision::Ask, *r};
  }
  return verdict;
}

}  // namespace vusk::permission::internal

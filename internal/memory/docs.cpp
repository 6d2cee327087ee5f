// Discovery of the instruction documents and expansion of their `@` imports.
#include <sys/stat.h>

#include <set>
#include <utility>

#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/tilde.h"
#include "internal/memory/memory.h"
#include "internal/memory/store_internal.h"

namespace vusk::memory {
namespace {

constexpr std::string_view kCycleMark = "  <!-- skipped: import cycle -->";
constexpr std::string_view kTotalMark =
    "  <!-- skipped: import size limit of the document reached -->";

using FileKey = std::pair<dev_t, ino_t>;

using detail::AbsOf;
bool SameDir(std::string_view a, std::string_view b) { return AbsOf(a) == AbsOf(b); }

bool Inside(const std::string& root, const std::string& abs_path) {
  auto rel = fileutil::RelPath(root, abs_path);
  return rel && fileutil::IsBelow(*rel);
}

// Where a document and its imports may be read from. An empty root means the user's own files,
// which may name any path; otherwise every read resolves beneath the root.
struct Confinement {
  std::string root;
};

struct ReadFile {
  std::string text;
  FileKey key{};
};

// The whole file, when it is a regular file of at most 1 MiB (beneath the root when confined).
std::optional<ReadFile> ReadConfined(const std::string& path, const Confinement& c) {
  fileutil::ReadOptions opts{.max_bytes = kMaxDocumentBytes, .follow_links = true};
  std::string target = path;
  if (!c.root.empty()) {
    target = AbsOf(path);
    if (!Inside(c.root, target)) return std::nullopt;
    opts.beneath = c.root;
  }
  auto fd = fileutil::OpenRegularFile(target, opts);
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  auto text = fileutil::ReadAllCapped(fd->get(), kMaxDocumentBytes, target);
  if (!text.ok()) return std::nullopt;
  return ReadFile{std::move(text).value(), {st.st_dev, st.st_ino}};
}

// The import target of a line: "@" and a word holding "/", "\" or "."; else "".
std::string ImportTarget(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  if (t.size() < 2 || t.front() != '@') return {};
  const std::string_view target = t.substr(1);
  if (target.find_first_of(" \t") != std::string_view::npos) return {};
  if (target.find_first_of("/\\.") == std::string_view::npos) return {};
  return std::string(target);
}

// The file an import names, or "" when it may not be read from this document.
std::string ResolvePath(const std::string& target, const std::string& base_dir, const Confinement& c) {
  if (!c.root.empty()) {
    if (target.front() == '~') return {};
    const std::string path = AbsOf(target.front() == '/' ? target : config::JoinPath({base_dir, target}));
    return Inside(c.root, path) ? path : std::string();
  }
  if (target.front() == '~') {
    // As the shell reads it, as the permission gate does: "~name/…" is that user's home.
    const fileutil::Tilde tilde = fileutil::ExpandTilde(target, {config::userHomeDir(), base_dir, ""});
    if (tilde.kind == fileutil::TildeKind::kFolder) return tilde.path;
    if (tilde.kind == fileutil::TildeKind::kUnknown) return {};
  } else if (target.front() == '/') {
    return target;
  }
  return config::JoinPath({base_dir, target});
}

// `budget` is what the imports of one document may still add, shared across its whole import
// tree: a document importing one large file many times must not grow the prompt without bound.
std::string ResolveImports(std::string_view body, const std::string& base_dir,
                           std::set<std::string>& seen, int depth, const Confinement& c,
                           size_t& budget) {
  // Import lines inside a file of the last level stay as they are.
  if (depth >= kMaxImportDepth) return std::string(body);
  std::string out;
  bool first = true;
  for (const std::string& line : detail::SplitLines(body)) {
    if (!first) out += '\n';
    first = false;
    const std::string target = ImportTarget(line);
    const std::string path = target.empty() ? std::string() : ResolvePath(target, base_dir, c);
    if (path.empty()) {
      out += line;
      continue;
    }
    const std::string key = AbsOf(path);
    if (seen.count(key) != 0) {
      out += line + std::string(kCycleMark);
      continue;
    }
    auto file = ReadConfined(path, c);
    if (!file) {
      out += line;
      continue;
    }
    const std::string_view text = TrimSpace(file->text);
    if (text.size() > budget) {
      out += line + std::string(kTotalMark);
      continue;
    }
    budget -= text.size();
    seen.insert(key);
    out += ResolveImports(text, fileutil::Dir(path), seen, depth + 1, c, budget);
    seen.erase(key);
  }
  return out;
}

// The first folder from `dir` upwards that holds a ".git" entry, or "".
std::string GitRoot(const std::string& dir) {
  for (std::string d = dir;; d = fileutil::Dir(d)) {
    struct stat st {};
    if (::lstat(config::JoinPath({d, ".git"}).c_str(), &st) == 0) return d;
    if (fileutil::Dir(d) == d) return {};
  }
}

// The folders from the root down to `abs`.
std::vector<std::string> AncestorsToRoot(const std::string& abs, const std::string& root) {
  if (root.empty()) return {abs};
  std::vector<std::string> chain;
  for (std::string d = abs;; d = fileutil::Dir(d)) {
    chain.push_back(d);
    if (SameDir(d, root) || fileutil::Dir(d) == d) break;
  }
  return {chain.rbegin(), chain.rend()};
}

void LoadFrom(const std::string& dir, const std::vector<std::string>& names, const Scope& scope,
              std::set<FileKey>& seen, const Confinement& c, std::vector<Source>& out) {
  for (const std::string& name : names) {
    const std::string path = config::JoinPath({dir, name});
    auto file = ReadConfined(path, c);
    if (!file) continue;
    const std::string_view body = TrimSpace(file->text);
    if (body.empty() || !seen.insert(file->key).second) continue;
    std::set<std::string> chain = {AbsOf(path)};
    size_t budget = kMaxImportedBytes;
    out.push_back({path, scope, ResolveImports(body, dir, chain, 0, c, budget)});
  }
}

}  // namespace

std::shared_ptr<const Set> Load(const Options& opts) {
  auto set = std::make_shared<Set>();
  set->CWD = opts.CWD.empty() ? "." : opts.CWD;
  set->UserDir = opts.UserDir;
  set->Store = StoreFor(opts.UserDir, set->CWD);

  std::set<FileKey> seen;
  if (!opts.UserDir.empty()) LoadFrom(opts.UserDir, DocNames(), kScopeUser, seen, {}, set->Docs);
  const std::string abs = AbsOf(set->CWD);
  const std::string git_root = GitRoot(abs);
  const Confinement project{git_root.empty() ? abs : git_root};
  for (const std::string& dir : AncestorsToRoot(abs, git_root)) {
    LoadFrom(dir, DocNames(), SameDir(dir, abs) ? kScopeProject : kScopeAncestor, seen, project, set->Docs);
  }
  LoadFrom(set->CWD, LocalNames(), kScopeLocal, seen, project, set->Docs);

  set->Index = set->Store.Index();
  return set;
}

}  // namespace vusk::memory

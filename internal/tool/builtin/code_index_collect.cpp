#include "internal/tool/builtin/code_index_collect.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <re2/re2.h>

#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/path.h"
#include "internal/tool/builtin/goparse.h"
#include "internal/tool/builtin/stored_keys.h"

namespace vusk::builtin {
namespace {

// A line longer than this makes the whole file unreadable for the line patterns.
constexpr size_t kMaxLine = 64 * 1024;

struct codeIndexMatcher {
  std::string kind;  // may be empty when the kind group decides
  std::unique_ptr<RE2> re;
  int nameGroup = 0;
  int kindGroup = 0;  // 0: none
};

using MatcherList = std::vector<codeIndexMatcher>;

codeIndexMatcher M(std::string kind, const char* expr, int name_group, int kind_group = 0) {
  return {std::move(kind), std::make_unique<RE2>(expr), name_group, kind_group};
}

// Extension -> its matchers, compiled once for the process and only read afterwards.
const std::map<std::string, const MatcherList*, std::less<>>& codeIndexMatchers() {
  static const auto* table = [] {
    auto* py = new MatcherList;
    py->push_back(M("class", R"(^\s*class\s+([A-Za-z_][A-Za-z0-9_]*)\b)", 1));
    py->push_back(M("func", R"(^\s*(?:async\s+)?def\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()", 1));
    auto* js = new MatcherList;
    js->push_back(M("class",
                    R"(^\s*(?:export\s+)?(?:default\s+)?(?:abstract\s+)?class\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)",
                    1));
    js->push_back(M("func",
                    R"(^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*\()",
                    1));
    js->push_back(M("interface", R"(^\s*(?:export\s+)?interface\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)", 1));
    js->push_back(M("type", R"(^\s*(?:export\s+)?type\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)", 1));
    js->push_back(M("enum", R"(^\s*(?:export\s+)?enum\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)", 1));
    js->push_back(M("func",
                    R"(^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*=\s*(?:async\s*)?(?:\([^)]*\)|[A-Za-z_$][A-Za-z0-9_$]*)\s*=>)",
                    1));
    auto* jvm = new MatcherList;
    jvm->push_back(M("",
                     R"(^\s*(?:public|protected|private|abstract|final|static|sealed|data|\s)*\s*(class|interface|enum|record|object)\s+([A-Za-z_][A-Za-z0-9_]*)\b)",
                     2, 1));
    jvm->push_back(M("method",
                     R"(^\s*(?:public|protected|private|static|final|abstract|synchronized|native|\s)+[\w<>\[\], ?]+\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*(?:\{|$))",
                     1));
    auto* rs = new MatcherList;
    rs->push_back(M("", R"(^\s*(?:pub(?:\([^)]*\))?\s+)?(fn|struct|enum|trait)\s+([A-Za-z_][A-Za-z0-9_]*)\b)",
                    2, 1));
    auto* c = new MatcherList;
    c->push_back(M("func",
                   R"(^\s*(?:[\w:*&<>\[\],]+\s+)+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*(?:\{|$))", 1));
    auto* t = new std::map<std::string, const MatcherList*, std::less<>>{
        {"py", py},   {"js", js},    {"ts", js},   {"jsx", js}, {"tsx", js}, {"java", jvm},
        {"kt", jvm},  {"kts", jvm},  {"cs", jvm},  {"rs", rs},  {"c", c},    {"h", c},
        {"cc", c},    {"cpp", c},    {"hpp", c}};
    return t;
  }();
  return *table;
}

// The text after the last "." of the base name.
std::string_view Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot + 1);
}

bool Indexed(std::string_view path) {
  std::string_view ext = Extension(path);
  return ext == "go" || codeIndexMatchers().count(ext) > 0;
}

bool SkippedDir(std::string_view name) {
  static constexpr std::string_view kSkip[] = {".git",    "dist",     ".idea",       ".next",
                                               "build",   "target",   "vendor",      ".vscode",
                                               "coverage", "__pycache__", "node_modules"};
  return std::find(std::begin(kSkip), std::end(kSkip), name) != std::end(kSkip);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::vector<std::string> SortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first in name order; stops at the file cap or when the context ends.
Status Walk(const Context& ctx, const std::string& dir, std::vector<std::string>& files) {
  for (const std::string& name : SortedEntries(dir)) {
    if (auto err = ctx.Err()) return *err;
    if (files.size() >= codeIndexMaxFiles) return Ok();
    const std::string path = Join(dir, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (SkippedDir(name)) continue;
      VUSK_TRY(Walk(ctx, path, files));
      continue;
    }
    if (Indexed(name)) files.push_back(path);
  }
  return Ok();
}

std::vector<codeSymbol> parseGo(std::string_view src, const std::string& display) {
  std::vector<codeSymbol> out;
  auto parsed = ParseGoSource(src);
  if (!parsed.ok()) return out;
  auto add = [&](const GoName& name, std::string kind, std::string parent, std::string sig) {
    if (name.text.empty()) return;
    out.push_back({name.text, std::move(kind), display, name.line, std::move(parent),
                   std::move(sig)});
  };
  for (const GoDecl& d : parsed->decls) {
    switch (d.kind) {
      case GoDeclKind::kFunc: {
        const std::string& parent = d.receiver_expr_name;
        std::string sig = parent.empty() ? "func " + d.name.text
                                         : "func (" + parent + ") " + d.name.text;
        add(d.name, d.has_receiver ? "method" : "func", parent, std::move(sig));
        break;
      }
      case GoDeclKind::kType:
        for (const GoSpec& s : d.specs) {
          std::string kind = s.type_class.empty() ? "type" : s.type_class;
          for (const GoName& n : s.names) add(n, kind, "", kind + " " + n.text);
        }
        break;
      case GoDeclKind::kConst:
      case GoDeclKind::kVar: {
        std::string kind = d.kind == GoDeclKind::kConst ? "const" : "var";
        for (const GoSpec& s : d.specs) {
          for (const GoName& n : s.names) add(n, kind, "", kind + " " + n.text);
        }
        break;
      }
    }
  }
  return out;
}

// The symbol a matcher finds on a line, if any.
bool match(const codeIndexMatcher& m, std::string_view line, std::string& name, std::string& kind) {
  const int groups = m.re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
  if (!m.re->Match(line, 0, line.size(), RE2::UNANCHORED, sub.data(), groups + 1)) return false;
  if (m.nameGroup > groups) return false;
  std::string_view n = TrimSpace(std::string_view(sub[m.nameGroup].data(), sub[m.nameGroup].size()));
  if (n.empty()) return false;
  name = std::string(n);
  kind = m.kind;
  if (m.kindGroup > 0 && m.kindGroup <= groups) {
    std::string k = ToLower(TrimSpace(
        std::string_view(sub[m.kindGroup].data(), sub[m.kindGroup].size())));
    if (!k.empty()) kind = k == "function" ? "func" : k;
  }
  return true;
}

std::vector<codeSymbol> parseText(std::string_view src, const MatcherList& matchers,
                                  const std::string& display) {
  std::vector<codeSymbol> out;
  int number = 0;
  size_t begin = 0;
  while (begin < src.size()) {
    size_t lf = src.find('\n', begin);
    size_t end = lf == std::string_view::npos ? src.size() : lf;
    if (end - begin >= kMaxLine) return {};
    std::string_view line = src.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    begin = lf == std::string_view::npos ? src.size() : lf + 1;
    for (const codeIndexMatcher& m : matchers) {
      std::string name, kind;
      if (!match(m, line, name, kind)) continue;
      out.push_back({std::move(name), std::move(kind), display, number, "",
                     std::string(TrimSpace(line))});
      break;
    }
  }
  return out;
}

}  // namespace

Result<std::string> ReadSourceFile(const std::string& path, std::size_t max_bytes) {
  return readRegularNonKeyFile(path, max_bytes);
}

std::string displayPath(std::string_view work_dir, std::string_view path) {
  if (work_dir.empty()) return std::string(path);
  auto rel = fileutil::RelPath(work_dir, path);
  if (!rel || !fileutil::IsBelow(*rel)) return std::string(path);
  return *rel;
}

std::vector<codeSymbol> parseFile(const std::string& path, const std::string& display) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (st.st_size > codeIndexMaxFileSize) return {};
  auto read = ReadSourceFile(path, static_cast<std::size_t>(codeIndexMaxFileSize));
  if (!read.ok()) return {};
  const std::string& src = *read;
  std::string_view ext = Extension(path);
  if (ext == "go") return parseGo(src, display);
  auto it = codeIndexMatchers().find(ext);
  if (it == codeIndexMatchers().end()) return {};
  return parseText(src, *it->second, display);
}

Result<CollectResult> collect(const Context& ctx, const std::string& work_dir,
                              const std::string& path, int limit) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return Error::Wrap("code_index " + path, fileutil::OsError("stat", path, errno));
  }
  std::vector<std::string> files;
  if (S_ISDIR(st.st_mode)) {
    if (auto walked = Walk(ctx, path, files); !walked.ok()) {
      return Error::Wrap("code_index walk " + path, walked.error());
    }
  } else if (Indexed(path)) {
    files.push_back(path);
  }
  CollectResult result;
  result.truncated = files.size() >= codeIndexMaxFiles;
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    if (auto err = ctx.Err()) return *err;
    std::vector<codeSymbol> found = parseFile(file, displayPath(work_dir, file));
    result.symbols.insert(result.symbols.end(), std::make_move_iterator(found.begin()),
                          std::make_move_iterator(found.end()));
    if (limit > 0 && result.symbols.size() >= static_cast<size_t>(limit)) {
      result.truncated = true;
      break;
    }
  }
  std::stable_sort(result.symbols.begin(), result.symbols.end(),
                   [](const codeSymbol& a, const codeSymbol& b) {
                     if (a.File != b.File) return a.File < b.File;
                     if (a.Line != b.Line) return a.Line < b.Line;
                     return a.Name < b.Name;
                   });
  return result;
}

}  // namespace vusk::builtin

/*
 * Lists a directory as text, one entry a line, either flat or as a whole tree. A call reads its
 * optional arguments, resolves the path against the working folder, refuses a stored key file and
 * then takes one of the two routes. Both routes leave out stored key files and whatever the call's
 * filter keeps out; the tree also drops certain folder names and entries nested too deep. The
 * filters are fetched afresh for each listing, so the tool object holds nothing but its working
 * folder.
 */
#include "internal/tool/builtin/list_dir.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/fileutil/oserror.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/bash_args.h"
#include "internal/tool/builtin/ignore_walk.h"
#include "internal/tool/builtin/stored_keys.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kDescription =
    "List the entries of a directory. Directories are shown with a trailing slash; files show "
    "their byte size. Set recursive=true to list all nested files depth-first (skips "
    ".git/node_modules).";

constexpr std::string_view kSchema =
    R"js({"type":"object","properties":{"path":{"type":"string","description":"Directory path (default \".\")"},"recursive":{"type":"boolean","description":"When true, recursively list all nested files (default false)"}}})js";

bool SkippedInTree(std::string_view name) {
  return name == ".git" || name == ".idea" || name == ".vscode" || name == ".DS_Store" ||
         name == "__pycache__" || name == "node_modules";
}

class ListDirTool final : public tool::Tool {
 public:
  explicit ListDirTool(std::string work_dir) : workDir_(std::move(work_dir)) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "ls"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    std::string path = ".";
    bool recursive = false;
    // An empty argument string is not valid JSON; skipping the parse leaves the defaults, "." and
    // not recursive.
    if (!args.empty()) {
      auto parsed = ParseArgs(args);
      if (!parsed.ok()) return InvalidArgs(parsed.error());
      if (auto st = ReadString(*parsed, "path", path); !st.ok()) return InvalidArgs(st.error());
      if (auto st = ReadBool(*parsed, "recursive", recursive); !st.ok()) {
        return InvalidArgs(st.error());
      }
    }
    if (path.empty()) path = ".";
    const std::string dir = resolveIn(workDir_, path);
    if (Status refused = refuseStoredKeyFile(dir); !refused.ok()) return refused.error();
    const KeptOut kept_out = KeptOutOf(ctx);
    if (recursive) {
      auto listed = listRecursive(dir, kept_out);
      if (!listed.ok()) return listed.error();
      return std::move(listed).value();
    }
    auto entries = readDirSorted(dir);
    if (!entries.ok()) return Error::Wrap("ls " + dir, entries.error());
    std::string out;
    const StoredKeyFiles keys = StoredKeyFiles::Current();
    for (const DirEntry& e : *entries) {
      // Entries left out here leave no trace: a folder that holds nothing else is reported as
      // "(empty directory)".
      if (keys.Holds(joinPath(dir, e.name)) || (kept_out && kept_out(joinPath(dir, e.name)))) continue;
      if (e.is_dir) {
        out += e.name + "/\n";
        continue;
      }
      struct stat st {};
      const std::string full = joinPath(dir, e.name);
      // lstat measures a link itself: a link to "b.txt" shows 5, the length of its target text. An
      // entry that cannot be examined, for instance because it vanished after the directory was
      // read, is listed with size -1.
      const long long size = lstat(full.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
      out += fmt::format("{}\t{}\n", e.name, size);
    }
    if (out.empty()) return "(empty directory)";
    return out;
  }

 private:
  std::string workDir_;
};

}  // namespace

Result<std::string> listRecursive(const std::string& root, const KeptOut& kept_out) {
  const auto fail = [&root](const Error& cause) { return Error::Wrap("ls -R " + root, cause); };
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) return fail(fileutil::OsError("lstat", root, errno));
  // A root reached through a symbolic link is listed as the folder it names.
  if (S_ISLNK(st.st_mode) && stat(root.c_str(), &st) != 0) {
    return fail(fileutil::OsError("stat", root, errno));
  }
  // A plain file as root gives the text for an empty tree and no error, whereas the flat route
  // fails on it.
  if (!S_ISDIR(st.st_mode)) return std::string("(empty directory tree)");
  // Offset at which the path relative to the root begins. For root "/ws" it is 4, so "/ws/a/x.md"
  // becomes "a/x.md". "/" already ends in its separator, and for "." nothing is cut off.
  const size_t rel_start = root == "/" ? 1 : (root == "." ? 0 : root.size() + 1);
  std::string out;
  const StoredKeyFiles keys = StoredKeyFiles::Current();
  const Status walked = walkBelow(
      root,
      [&](const std::string& path, std::string_view name, bool is_dir) {
        if (is_dir && SkippedInTree(name)) return Visit::kSkip;
        // A kept-out folder is skipped with everything beneath it; a kept-out file is just passed
        // over, and its siblings are still visited.
        if (kept_out && kept_out(path)) return is_dir ? Visit::kSkip : Visit::kContinue;
        if (!is_dir && keys.Holds(path)) return Visit::kContinue;
        const std::string_view rel = std::string_view(path).substr(rel_start);
        // Depth is the number of separators in the relative path: "a/x.md" counts 1, and an entry
        // with 50 is shown while one with 51 is not. The cast is there because std::count returns
        // a signed type.
        if (static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) > listMaxDepth) {
          return Visit::kSkip;
        }
        if (is_dir) {
          out.append(rel).append("/\n");
          return Visit::kContinue;
        }
        struct stat est {};
        out.append(rel);
        // When lstat fails the name is still listed, but without tab and size; the flat listing
        // prints -1 in that case.
        if (lstat(path.c_str(), &est) == 0) out += fmt::format("\t{}", est.st_size);
        out.push_back('\n');
        return Visit::kContinue;
      },
      [](const std::string&, const Error&) { return false; });
  if (!walked.ok()) return fail(walked.error());
  if (out.empty()) return std::string("(empty directory tree)");
  return out;
}

tool::ToolPtr NewListDir(std::string workDir) {
  return std::make_shared<ListDirTool>(std::move(workDir));
}

tool::ToolPtr BindListDir(const Workspace& ws, const std::vector<std::string>& /*roots*/) {
  return NewListDir(ws.Dir);
}

}  // namespace vusk::builtin

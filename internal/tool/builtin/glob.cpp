/*
 * Answers a glob call in one of two ways. A resolved pattern holding `**` goes to globRecursive,
 * which walks the tree on several threads and merges what each one kept; other patterns are
 * expanded folder by folder through ExpandGlob. A bare name that finds nothing that way is tried
 * again as a recursive search. Both ways leave out stored key files and whatever the call's gate
 * hides, and both stop at globMaxResults lines.
 */
#include "internal/tool/builtin/glob.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/glob_match.h"
#include "internal/tool/builtin/ignore_walk.h"
#include "internal/tool/builtin/parallel_walk.h"
#include "internal/tool/builtin/stored_keys.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kDescription =
    "Find files matching a glob pattern (e.g. \"*.go\", \"internal/*/*.go\", \"**/*.test.ts\"). "
    "Supports shell metacharacters * ? [] and the recursive ** pattern.";

constexpr std::string_view kSchema =
    R"js({"type":"object","properties":{"pattern":{"type":"string","description":"Glob pattern (supports ** for recursive matching)"}},"required":["pattern"]})js";

constexpr std::string_view kNoMatches = "(no matches)";

std::string Truncation() { return fmt::format("\n... (truncated at {} results)", globMaxResults); }

// At most `n` lines, with no newline at the end: {a, b, c} with n = 2 gives "a\nb".
std::string JoinLines(const std::vector<std::string>& lines, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// The text gains the pattern while the original error stays attached as the cause.
Error GlobError(std::string_view pattern, const Error& cause) {
  return Error::WithCause(fmt::format("glob {}: {}", Quote(pattern), cause.Text()), cause);
}

class GlobTool final : public tool::Tool {
 public:
  explicit GlobTool(std::string work_dir) : workDir_(std::move(work_dir)) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "glob"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    auto parsed = ParseArgs(args);
    if (!parsed.ok()) return InvalidArgs(parsed.error());
    std::string pattern;
    if (auto st = ReadString(*parsed, "pattern", pattern); !st.ok()) return InvalidArgs(st.error());
    if (pattern.empty()) return Error::New("pattern is required");
    const std::string resolved = resolveIn(workDir_, pattern);
    const KeptOut kept_out = KeptOutOf(ctx);
    if (resolved.find("**") != std::string::npos) {
      return Answer(globRecursive(ctx.ctx, resolved, ProcessWalkEnv(), kept_out));
    }
    auto matches = ExpandGlob(resolved);
    if (!matches.ok()) return GlobError(resolved, matches.error());
    // Filtering comes before the checks for an empty list, so a hidden match reads just like no
    // match, and a bare name with only hidden matches still gets the deep search. The key list is
    // fetched once, when the lambda is made, not per match.
    std::erase_if(*matches, [&, keys = StoredKeyFiles::Current()](const std::string& m) {
      return keys.Holds(m) || (kept_out && kept_out(m));
    });
    if (matches->empty() && pattern.find_first_of("/\\") == std::string::npos) {
      // A bare name pattern looks at every depth below the workspace.
      const std::string deep = fileutil::CleanPath(
          (workDir_.empty() ? std::string() : workDir_ + "/") + "**/" + pattern);
      return Answer(globRecursive(ctx.ctx, deep, ProcessWalkEnv(), kept_out));
    }
    if (matches->empty()) return std::string(kNoMatches);
    std::string out = JoinLines(*matches, globMaxResults);
    // The full list is known here, so exactly globMaxResults matches carry no note. The recursive
    // form adds its note already at that number.
    if (matches->size() > globMaxResults) out += Truncation();
    return out;
  }

 private:
  static tool::CallResult Answer(Result<std::string> r) {
    if (!r.ok()) return r.error();
    return std::move(r).value();
  }

  std::string workDir_;
};

}  // namespace

bool matchGlobSuffix(std::string_view rel, std::string_view suffix) {
  while (true) {
    auto m = MatchPattern(suffix, rel);
    if (m.ok() && *m) return true;
    const size_t slash = rel.find('/');
    if (slash == std::string_view::npos) return false;
    rel.remove_prefix(slash + 1);
  }
}

KeptOut KeptOutOf(const tool::CallContext& call) {
  if (!call.gate) return {};
  // The lambda keeps its own copy of the gate pointer, so it does not depend on `call` staying
  // alive. globRecursive calls it from all its walking threads.
  return [gate = call.gate](const std::string& path) { return gate->Hides(path); };
}

Result<std::string> globRecursive(const Context& ctx, std::string_view pattern,
                                  const WalkEnv& env, const KeptOut& kept_out) {
  const size_t star = pattern.find("**");
  const std::string_view head = pattern.substr(0, star);
  std::string_view suffix = pattern.substr(star + 2);
  if (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
  const std::string root = fileutil::CleanPath(head.empty() ? "." : head);
  struct stat st {};
  if (stat(root.c_str(), &st) != 0) {
    // A root that can't be examined is an error, while one that exists but is no folder simply has
    // no matches.
    return GlobError(pattern, fileutil::OsError("stat", root, errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::string(kNoMatches);

  // Each thread keeps the first matches in walk order (a heap whose top is the last of them),
  // so the answer is the one a walk of one folder after another gives.
  struct Found {
    std::vector<std::string> first;  // a heap by walkOrderLess
    // Counts matches that were dropped from the heap as well.
    size_t count = 0;
  };
  // One slot per thread, indexed by the thread's number, so the callback needs no lock. The vector
  // must keep its size while the walk runs.
  std::vector<Found> found(parallelWalkThreads());
  // Where the part below the root begins: for the root `/w`, `/w/a/b.go` is cut at 3 and leaves
  // `a/b.go`. The root `/` already ends in its slash, so there it is 1.
  const size_t rel_start = root == "/" ? 1 : root.size() + 1;
  const StoredKeyFiles keys = StoredKeyFiles::Current();
  // True only once the heap is full; before that, any path may still belong to the answer.
  const auto past_answer = [](const Found& f, const std::string& path) {
    return f.first.size() >= globMaxResults && walkOrderLess(f.first.front(), path);
  };
  const Status walked = walkBelowParallel(
      ctx, root, [&](size_t thread, const std::string& path, std::string_view name, bool is_dir) {
        Found& mine = found[thread];
        // Everything below a folder comes after it: past this thread's last kept match, none of
        // it can be among the first.
        if (past_answer(mine, path)) return Visit::kSkip;
        // A hidden folder is not entered at all, and a hidden file is passed over before it can be
        // counted.
        if (kept_out && kept_out(path)) return is_dir ? Visit::kSkip : Visit::kContinue;
        if (is_dir) {
          // Vendor folders are known by bare name at any depth, protected ones by their absolute
          // path. Folders themselves are never reported as matches.
          if (vendorDirs().count(name) > 0 || env.protected_dirs.count(absClean(path)) > 0) {
            return Visit::kSkip;
          }
          return Visit::kContinue;
        }
        if (!suffix.empty() && !matchGlobSuffix(std::string_view(path).substr(rel_start), suffix)) {
          return Visit::kContinue;
        }
        // Checked before counting, so a key file can't bring on the truncation note.
        if (keys.Holds(path)) return Visit::kContinue;
        ++mine.count;
        mine.first.push_back(path);
        std::push_heap(mine.first.begin(), mine.first.end(), walkOrderLess);
        // The heap briefly holds one path too many; popping removes the last in walk order, so the
        // earliest stay.
        if (mine.first.size() > globMaxResults) {
          std::pop_heap(mine.first.begin(), mine.first.end(), walkOrderLess);
          mine.first.pop_back();
        }
        return Visit::kContinue;
      });
  if (!walked.ok()) return GlobError(pattern, walked.error());
  std::vector<std::string> matches;
  size_t count = 0;
  for (Found& f : found) {
    // Skipping makes a thread's count too low, but it skips for that reason only after counting at
    // least globMaxResults matches, so the truncation test below still comes out right.
    count += f.count;
    std::move(f.first.begin(), f.first.end(), std::back_inserter(matches));
  }
  // As a walk that stops at the limit: the first matches, and a note when the limit was reached.
  const bool truncated = count >= globMaxResults;
  if (matches.size() > globMaxResults) {
    // Any path among the first overall is also among the first of its own thread, so the merged
    // lists hold them all. With 700 and 600 kept, this moves the first 1000 of the 1300 to the
    // front.
    std::nth_element(matches.begin(), matches.begin() + globMaxResults, matches.end(), walkOrderLess);
    matches.resize(globMaxResults);
  }
  if (matches.empty()) return std::string(kNoMatches);
  // Walk order decided which paths stay; the answer itself is listed in plain string order.
  std::sort(matches.begin(), matches.end());
  std::string out = JoinLines(matches, matches.size());
  if (truncated) out += Truncation();
  return out;
}

tool::ToolPtr NewGlob(std::string workDir) { return std::make_shared<GlobTool>(std::move(workDir)); }

tool::ToolPtr BindGlob(const Workspace& ws, const std::vector<std::string>& /*roots*/) {
  return NewGlob(ws.Dir);
}

}  // namespace vusk::builtin

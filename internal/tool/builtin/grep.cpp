#include "internal/tool/builtin/grep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <cstring>
#include <memory>
#include <map>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/bash_args.h"
#include "internal/tool/builtin/grep_source.h"
#include "internal/tool/builtin/ignore.h"
#include "internal/tool/builtin/ignore_walk.h"
#include "internal/tool/builtin/parallel_walk.h"
#include "internal/tool/builtin/stored_keys.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kRgDescription =
    "Search for a regular expression in a file, or recursively under a directory \u2014 "
    "ripgrep-backed, so it honors .gitignore. Returns matching lines as path:line:text, capped "
    "at 200 matches.";
constexpr std::string_view kNativeDescription =
    "Search for a regular expression in a file, or recursively under a directory (skips hidden "
    "files and files matched by .gitignore). Returns matching lines as path:line:text, capped "
    "at 200 matches.";

constexpr std::string_view kSchema =
    R"js({"type":"object","properties":{"pattern":{"type":"string","description":"Regular expression (RE2 syntax)"},"path":{"type":"string","description":"File or directory to search (default \".\")"},"timeout_seconds":{"type":"integer","description":"Abort and return partial matches after this many seconds (default 30, max 300). Raise it for a large tree; lower it for a quick probe.","minimum":1}},"required":["pattern"]})js";

// Whether a match anywhere in a run of lines is needed for a match in one of its lines. Line
// anchors and the text-boundary escapes see line ends that the run does not have.
bool BlockTestIsSound(std::string_view pattern) {
  return pattern.find_first_of("^$") == std::string_view::npos &&
         pattern.find("\\A") == std::string_view::npos &&
         pattern.find("\\z") == std::string_view::npos;
}

// One native search: the expression, the buffers reused for every file and what was found.
class NativeSearch {
 public:
  // `keys`: the stored-key files of the call, shared by its searches (else looked up here).
  NativeSearch(const RE2& re, bool block_test, GrepLines& found, size_t cap = grepMaxMatches,
               std::shared_ptr<const StoredKeyFiles> keys = nullptr)
      : re_(re),
        block_test_(block_test),
        found_(&found),
        cap_(cap),
        keys_(keys ? std::move(keys) : std::make_shared<const StoredKeyFiles>(StoredKeyFiles::Current())) {}

  bool Full() const { return found_->truncated; }
  // Where the following searches record their lines, and how many at most.
  void Limit(GrepLines& found, size_t cap) {
    found_ = &found;
    cap_ = cap;
  }

  void SearchFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    // Pipes and devices could block or never end; only regular files are read. A stored-key
    // file is known by what was opened, as a name may be swapped for a link to it.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !keys_->HoldsOpened(st)) {
      int64_t line_no = 0;
      ScanDecodedText(
          fd, bufs_, [&](std::string_view block) { return Block(path, block, line_no); },
          static_cast<int64_t>(st.st_size));
    }
    close(fd);
  }

 private:
  // Matches the lines of `block`; false ends the file (a NUL line or the cap).
  bool Block(const std::string& path, std::string_view block, int64_t& line_no) {
    bool ends_file = false;
    if (const void* nul = std::memchr(block.data(), '\0', block.size())) {
      // The line holding the NUL byte and everything after it are not searched.
      const size_t at = static_cast<const char*>(nul) - block.data();
      const size_t line_start = block.rfind('\n', at);
      block = block.substr(0, line_start == std::string_view::npos ? 0 : line_start + 1);
      ends_file = true;
    }
    if (block_test_ && !RE2::PartialMatch(block, re_)) {
      line_no += std::count(block.begin(), block.end(), '\n');
      if (!block.empty() && block.back() != '\n') ++line_no;
      return !ends_file;
    }
    while (!block.empty()) {
      const size_t nl = block.find('\n');
      std::string_view line = block.substr(0, nl);
      block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
      ++line_no;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!RE2::PartialMatch(line, re_)) continue;
      found_->lines.push_back(fmt::format("{}:{}:{}", path, line_no, line));
      if (found_->lines.size() >= cap_) {
        found_->truncated = true;
        return false;
      }
    }
    return !ends_file;
  }

  const RE2& re_;
  const bool block_test_;
  GrepLines* found_;
  size_t cap_;
  TextScanBuffers bufs_;
  const std::shared_ptr<const StoredKeyFiles> keys_;
};

class GrepTool final : public tool::Tool {
 public:
  GrepTool(std::string work_dir, std::string rg, std::vector<std::string> env)
      : workDir_(std::move(work_dir)), rg_(std::move(rg)), env_(std::move(env)) {}

  std::string Description() const override {
    return std::string(rg_.empty() ? kNativeDescription : kRgDescription);
  }
  std::string Name() const override { return "grep"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& call, std::string_view args) const override {
    auto parsed = ParseArgs(args);
    if (!parsed.ok()) return InvalidArgs(parsed.error());
    std::string pattern;
    std::string path;
    int64_t timeout_seconds = 0;
    if (auto st = ReadString(*parsed, "pattern", pattern); !st.ok()) return InvalidArgs(st.error());
    if (auto st = ReadString(*parsed, "path", path); !st.ok()) return InvalidArgs(st.error());
    if (auto st = ReadInteger(*parsed, "timeout_seconds", timeout_seconds); !st.ok()) {
      return InvalidArgs(st.error());
    }
    if (pattern.empty()) return Error::New("pattern is required");
    if (path.empty()) path = ".";
    const std::string resolved = resolveIn(workDir_, path);
    if (Status refused = refuseStoredKeyFile(resolved); !refused.ok()) return refused.error();
    // A pipe or a device could block or never end: only files and folders are searched.
    if (struct stat st {}; stat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
                           !S_ISDIR(st.st_mode)) {
      return Error::New(path + " is not a regular file or a folder");
    }
    std::chrono::seconds timeout = grepDefaultTimeout;
    if (timeout_seconds > 0) {
      timeout = timeout_seconds > grepMaxTimeout.count() ? grepMaxTimeout
                                                         : std::chrono::seconds(timeout_seconds);
    }
    auto [ctx, cancel] = Context::WithTimeout(call.ctx, timeout);
    struct Release {
      std::function<void()>& fn;
      ~Release() { fn(); }
    } release{cancel};

    auto found = rg_.empty() || SmallLiteralSearch(pattern, resolved)
                     ? nativeGrep(ctx, pattern, resolved)
                     : ripgrepEngine(ctx, rg_, env_, pattern, resolved);
    if (!found.ok()) return found.error();
    dropStoredKeyLines(&found->lines);
    if (call.gate) dropHidden(*call.gate, &found->lines);
    const size_t kept_out = call.gate ? dropKeptFromReading(*call.gate, &found->lines) : 0;
    std::string out = formatGrep(ctx, *found, timeout);
    if (kept_out > 0) {
      out += fmt::format("\n... ({} matching lines left out: the permission rules keep their files "
                         "from being read)",
                         kept_out);
    }
    return out;
  }

 private:
  std::string workDir_;
  std::string rg_;
  std::vector<std::string> env_;
};

}  // namespace

namespace {

Result<std::unique_ptr<RE2>> Compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return Error::New("invalid pattern: " + re->error());
  return re;
}

// The folder path the walk joined `name` to (joinPath): "." for none, the root "/" kept.
std::string ParentOf(const std::string& entry, std::string_view name) {
  std::string dir = entry.substr(0, entry.size() - name.size());
  if (dir.empty()) return ".";
  if (dir.size() > 1) dir.pop_back();
  return dir;
}

// The search of a tree, walked and read on several threads. Each folder's ignore scope is made
// when the walk enters it, before its entries are read, and looked up by its path. Each walking
// thread gathers the files it finds in a run of one folder's files; full runs, runs of a
// folder it has left and, at the end, the rest wait in walk order (depth first, names in byte
// order) for a few searching tasks, which take the first run waiting. Each file's lines are
// kept apart and the answer takes them in walk order, so it is exactly that of a search of one
// file after another, cap included. Once the files found so far fill the cap, the last of them
// needed is the cut-off: nothing after it in walk order is entered or read, so memory follows
// the cap and the search ends about as soon as one walk would. The walk waits while many runs
// wait, so they stay few.
class TreeSearch {
 public:
  static constexpr size_t kRun = 32;
  static constexpr size_t kMaxWaiting = 256;

  TreeSearch(const Context& ctx, const RE2& re, bool block_test, const std::string& root)
      : ctx_(ctx), walker_(newWalkIgnorer(root)), root_(root), gathering_(parallelWalkThreads()) {
    scopes_.emplace(root, walker_.rootScope());
    const auto keys = std::make_shared<const StoredKeyFiles>(StoredKeyFiles::Current());
    for (size_t i = 0; i < parallelWalkThreads(); ++i) {
      searchers_.push_back(
          std::make_unique<NativeSearch>(re, block_test, scratch_, grepMaxMatches, keys));
    }
  }

  GrepLines Run() {
    Context::Registration wake = ctx_.OnCancel([this] {
      std::lock_guard lock(mu_);
      work_cv_.notify_all();
      room_cv_.notify_all();
    });
    (void)walkBelowParallel(ctx_, root_, [this](size_t thread, const std::string& entry,
                                                std::string_view name, bool is_dir) {
      return OnEntry(thread, entry, name, is_dir);
    });
    for (Gathering& g : gathering_) Hand(g);
    {
      std::lock_guard lock(mu_);
      walked_ = true;
      work_cv_.notify_all();
    }
    Search(0);  // this task helps with what waits, then the others end too
    for (std::jthread& t : tasks_) t.join();
    GrepLines found;
    for (auto& [path, lines] : hits_) {
      for (std::string& line : lines) {
        if (found.lines.size() >= grepMaxMatches) break;
        found.lines.push_back(std::move(line));
      }
    }
    found.truncated = found.lines.size() >= grepMaxMatches;
    return found;
  }

 private:
  using Hits = std::map<std::string, std::vector<std::string>, decltype(&walkOrderLess)>;
  using Files = std::vector<std::string>;  // of one folder, in walk order

  // The files one walking thread found in its current folder and not yet handed on.
  struct Gathering {
    std::string dir;
    Files files;
  };

  static bool LaterInWalk(const Files& a, const Files& b) {
    return walkOrderLess(b.front(), a.front());
  }

  bool PastCut(std::string_view path) const { return cut_ && walkOrderLess(*cut_, path); }

  Visit OnEntry(size_t thread, const std::string& entry, std::string_view name, bool is_dir) {
    if (ctx_.Done()) return Visit::kStop;
    if (cut_set_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (PastCut(entry)) return Visit::kSkip;
    }
    const std::string parent = ParentOf(entry, name);
    walkIgnorer::Scope scope;
    {
      std::shared_lock lock(scopes_mu_);
      auto it = scopes_.find(parent);
      if (it != scopes_.end()) scope = it->second;
    }
    if (walker_.skipIn(scope, entry, name, is_dir)) return Visit::kSkip;
    if (is_dir) {
      walkIgnorer::Scope below = walker_.scopeBelow(scope, entry);
      std::unique_lock lock(scopes_mu_);
      scopes_.emplace(entry, std::move(below));
      return Visit::kContinue;
    }
    Gathering& g = gathering_[thread];
    if (g.dir != parent) {
      Hand(g);
      g.dir = parent;
    }
    g.files.push_back(entry);
    if (g.files.size() >= kRun) Hand(g);
    return Visit::kContinue;
  }

  // Puts the gathered run among those waiting.
  void Hand(Gathering& g) {
    if (g.files.empty()) return;
    // A folder's entries come in the order the system lists them.
    std::sort(g.files.begin(), g.files.end(), walkOrderLess);
    std::unique_lock lock(mu_);
    room_cv_.wait(lock, [&] { return waiting_.size() < kMaxWaiting || tasks_.empty() || ctx_.Done(); });
    waiting_.push_back(std::move(g.files));
    std::push_heap(waiting_.begin(), waiting_.end(), LaterInWalk);
    g.files = {};
    // A task for each run waiting beyond the first, up to one per searcher: the walk's caller
    // searches too once the walk is done (alone, in a small tree).
    if (waiting_.size() > 1 && tasks_.size() + 1 < searchers_.size()) {
      try {
        const size_t task = tasks_.size() + 1;
        tasks_.emplace_back([this, task] { Search(task); });
      } catch (const std::system_error&) {
        // No more tasks to be had: those there share the work.
      }
    }
    work_cv_.notify_one();
  }

  // Searches the first run waiting until none waits and the walk is done.
  void Search(size_t task) {
    NativeSearch& search = *searchers_[task];
    while (true) {
      Files run;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return !waiting_.empty() || walked_ || ctx_.Done(); });
        if (waiting_.empty() || ctx_.Done()) return;
        std::pop_heap(waiting_.begin(), waiting_.end(), LaterInWalk);
        run = std::move(waiting_.back());
        waiting_.pop_back();
        if (waiting_.size() + 1 == kMaxWaiting) room_cv_.notify_all();
      }
      for (const std::string& path : run) {
        if (ctx_.Done()) return;
        if (cut_set_.load(std::memory_order_acquire)) {
          std::lock_guard lock(mu_);
          if (PastCut(path)) continue;
        }
        GrepLines lines;
        search.Limit(lines, grepMaxMatches);
        search.SearchFile(path);
        if (!lines.lines.empty()) Record(path, std::move(lines.lines));
      }
    }
  }

  // Adds a file's lines and moves the cut-off to the last file the answer needs.
  void Record(const std::string& path, std::vector<std::string> lines) {
    std::lock_guard lock(mu_);
    if (PastCut(path)) return;  // overtaken while it was read
    hits_.emplace(path, std::move(lines));
    size_t total = 0;
    auto it = hits_.begin();
    while (it != hits_.end() && total < grepMaxMatches) total += (it++)->second.size();
    if (total < grepMaxMatches) return;
    hits_.erase(it, hits_.end());
    cut_ = std::prev(hits_.end())->first;
    cut_set_.store(true, std::memory_order_release);
  }

  const Context& ctx_;
  const walkIgnorer walker_;
  const std::string root_;
  GrepLines scratch_;
  std::vector<std::unique_ptr<NativeSearch>> searchers_;  // one per task, the caller's first
  std::vector<Gathering> gathering_;  // one per walking thread
  std::shared_mutex scopes_mu_;       // guards scopes_
  std::unordered_map<std::string, walkIgnorer::Scope> scopes_;
  std::atomic<bool> cut_set_{false};
  std::mutex mu_;  // guards what follows
  std::condition_variable work_cv_;  // a run waits, the walk is done or the call ends
  std::condition_variable room_cv_;  // fewer runs wait than kMaxWaiting
  std::vector<Files> waiting_;       // a heap: the run first in walk order on top
  std::vector<std::jthread> tasks_;  // searching tasks besides the caller
  bool walked_ = false;
  Hits hits_{&walkOrderLess};
  std::optional<std::string> cut_;
};

}  // namespace

Result<GrepLines> nativeGrepFiles(const Context& ctx, std::string_view pattern,
                                  const std::vector<std::string>& files, size_t cap) {
  const std::unique_ptr<RE2> re = VUSK_TRY(Compile(pattern));
  GrepLines found;
  if (cap == 0) return found;
  NativeSearch search(*re, BlockTestIsSound(pattern), found, cap);
  for (const std::string& file : files) {
    if (ctx.Done() || search.Full()) break;
    search.SearchFile(file);
  }
  return found;
}

Result<GrepLines> nativeGrep(const Context& ctx, std::string_view pattern,
                             const std::string& path) {
  const std::unique_ptr<RE2> compiled = VUSK_TRY(Compile(pattern));
  const RE2& re = *compiled;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return Error::Wrap("grep " + path, fileutil::OsError("stat", path, errno));
  }
  GrepLines found;
  if (!S_ISDIR(st.st_mode)) {
    NativeSearch search(re, BlockTestIsSound(pattern), found);
    search.SearchFile(path);
    return found;
  }
  return TreeSearch(ctx, re, BlockTestIsSound(pattern), fileutil::CleanPath(path)).Run();
}

std::string FormatSpan(std::chrono::seconds d) {
  int64_t s = d.count();
  if (s < 60) return fmt::format("{}s", s);
  const int64_t h = s / 3600;
  const int64_t m = (s % 3600) / 60;
  s %= 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  return fmt::format("{}m{}s", m, s);
}

std::string formatGrep(const Context& ctx, const GrepLines& found,
                       std::chrono::seconds timeout) {
  const auto err = ctx.Err();
  const bool timed_out = err && err->Has(kDeadlineCode);
  if (found.lines.empty()) {
    if (timed_out) {
      return fmt::format(
          "(no matches; timed out after {} \u2014 narrow the path/pattern or raise "
          "timeout_seconds)",
          FormatSpan(timeout));
    }
    return "(no matches)";
  }
  std::string out;
  for (size_t i = 0; i < found.lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += found.lines[i];
  }
  if (found.truncated) {
    out += fmt::format("\n... (truncated at {} matches)", grepMaxMatches);
  } else if (timed_out) {
    out += fmt::format(
        "\n... (timed out after {}; results incomplete \u2014 narrow the path/pattern or raise "
        "timeout_seconds)",
        FormatSpan(timeout));
  }
  return out;
}

tool::ToolPtr NewGrep(std::string workDir, std::string rg, std::vector<std::string> env) {
  return std::make_shared<GrepTool>(std::move(workDir), std::move(rg), std::move(env));
}

tool::ToolPtr BindGrep(const Workspace& ws, const std::vector<std::string>& /*roots*/) {
  return NewGrep(ws.Dir, ws.Search.RgPath, ws.BashEnv);
}

}  // namespace vusk::builtin

/*
 * Answers the side panel's git calls by turning a tab into a base folder, running git there and
 * shaping the output as JSON. Its main view starts with the paths that the tab's checkpoints
 * recorded, adds git's status rows under the same relative paths, and sorts the merged rows. The
 * tab registry is the state the handlers share; roots and controllers are copied out under its
 * mutex, and the lock is gone before git runs. Trouble in the changes view becomes a field of the
 * view, while the branch, checkout, history and commit calls return an Error.
 */
#include "desktop/shell/workspace_changes.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "desktop/account/projects_registry.h"
#include "desktop/shell/app.h"
#include "desktop/shell/panel_args.h"
#include "desktop/shell/workspace_files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

Error TabNotFound(std::string_view id) { return Error::New("tab " + Quote(id) + " not found"); }

// Git takes an argument with a leading "-" for an option, so such a value is turned away before it
// joins an argument list. An empty value passes.
Status RefuseOption(std::string_view value, std::string_view what) {
  if (value.starts_with("-")) return Error::New(std::string(what) + " " + Quote(value) + " is not allowed");
  return Ok();
}

// The pieces are views into `text`, which must outlive them. N separators give N+1 pieces: "a,b,"
// split at ',' gives "a", "b" and "", and empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Copies the lines, so the result may outlive `text`; this lets a caller pass a temporary.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : Split(TrimSpace(text), '\n')) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// The tab an id names (empty: the active one), its root and controller; `found` false for an id
// that names no tab of the signed-in account. No active tab counts as found, with an empty root.
struct ChangesTarget {
  bool found = false;
  std::string root;
  std::shared_ptr<control::SessionAPI> ctrl;
};
ChangesTarget changesTarget(TabRegistry& tabs, const std::string& id) {
  ChangesTarget t;
  // The lock ends with this block, so none is held across the tabByID call below.
  if (id.empty()) {
    std::shared_lock lock(tabs.mu);
    if (tabs.activeTabID.empty()) {
      t.found = true;
      return t;
    }
  }
  TabPtr tab = tabs.tabByID(id);
  if (!tab) return t;
  // Root and controller are read under one lock so that they belong together. The shared_ptr copy
  // keeps the controller alive after the lock is released, even if the tab closes.
  std::shared_lock lock(tabs.mu);
  t.found = true;
  t.root = tab->WorkspaceRoot;
  t.ctrl = tab->Ctrl;
  return t;
}

// Unlike changesTarget, a tab that cannot be found is an Error here, since the history calls have
// no view to put it in.
Result<std::string> baseForTab(TabRegistry& tabs, std::string_view raw_id) {
  const std::string id = Trimmed(raw_id);
  TabPtr tab = tabs.tabByID(id);
  if (!tab) return TabNotFound(id);
  std::shared_lock lock(tabs.mu);
  return workspaceBaseFromRoot(tab->WorkspaceRoot);
}

// The base as git names folders (links resolved), for relating git's paths to it.
std::string ResolvedBase(const std::string& base) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(base, ec);
  // A base that cannot be resolved is used as it stands.
  return ec ? base : fileutil::CleanPath(canonical.string());
}

// Git prints status paths from the top of the repository even when it runs in a subfolder, so each
// one is joined to the top and then related to the base. With base /r/notes and top /r,
// "notes/c.txt" becomes "c.txt", while "a.txt" leaves the base and is dropped.
Result<std::vector<gitStatusEntry>> workspaceGitStatus(const std::string& base) {
  const std::string status =
      VUSK_TRY(runGit(base, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));
  std::vector<gitStatusEntry> entries = parseGitStatusPorcelainZ(status);
  const std::string top = Trimmed(VUSK_TRY(runGit(base, {"rev-parse", "--show-toplevel"})));
  if (top.empty()) return entries;
  const std::string resolved = ResolvedBase(base);
  auto rel = [&](const std::string& p) -> std::string {
    const std::string t = Trimmed(p);
    if (t.empty()) return "";
    return normalizeWorkspaceRelPath(resolved, t.front() == '/' ? t : top + "/" + t);
  };
  std::vector<gitStatusEntry> out;
  for (gitStatusEntry& e : entries) {
    e.Path = rel(e.Path);
    if (e.Path.empty()) continue;
    // An old path outside the base becomes empty but the entry stays: a file moved into the base
    // is still a change there.
    e.OldPath = rel(e.OldPath);
    out.push_back(std::move(e));
  }
  return out;
}

// One row of the merged view. `session` and `git` tell which source named the path; a latestTime
// of 0 sorts the row behind those with a checkpoint time.
struct Accumulator {
  std::string path, oldPath, gitStatus, latestPrompt;
  std::vector<int64_t> turns;
  int64_t latestTime = 0;
  bool session = false, git = false;
};

// Integer division drops what is below a millisecond: 2 s and 1999999 ns give 2001.
int64_t Millis(const Timestamp& t) { return t.seconds * 1000 + t.nanos / 1000000; }

}  // namespace

// An entry is two status letters, a space and the path, hence the offset of 3. With -z a rename or
// copy is followed by its old path as a piece without letters: "R  new.txt", then "old.txt".
std::vector<gitStatusEntry> parseGitStatusPorcelainZ(std::string_view out) {
  std::vector<std::string_view> pieces = Split(out, '\0');
  std::vector<gitStatusEntry> entries;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view p = pieces[i];
    // Too short to hold a path; this also skips the empty piece after the last NUL.
    if (p.size() <= 3) continue;
    gitStatusEntry e;
    const std::string_view code = p.substr(0, 2);
    e.Path = std::string(p.substr(3));
    // Trimming makes " M" and "M " both "M", so the view does not tell staged from unstaged; "AM"
    // keeps both letters.
    e.Status = Trimmed(code);
    if (code.find_first_of("RC") != std::string_view::npos && i + 1 < pieces.size()) {
      // Stepping `i` here keeps the old path from being parsed as an entry of its own.
      e.OldPath = std::string(pieces[++i]);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Works on the text alone and follows no links, so `base` and an absolute `raw` must name folders
// the same way.
std::string normalizeWorkspaceRelPath(const std::string& base, std::string_view raw) {
  std::string path = Trimmed(raw);
  if (path.empty()) return "";
  if (path.front() == '/') {
    // If no relative form exists the path stays absolute, and the last check rejects it.
    if (auto rel = fileutil::RelPath(base, path)) path = *rel;
  }
  path = fileutil::CleanPath(path);
  // Checked after cleaning, so "a/../../x" is seen as "../x". The base itself, ".", is no file and
  // gives empty too.
  if (path == "." || path == ".." || path.starts_with("../") || path.front() == '/') return "";
  return path;
}

json::Value workspaceChanges(TabRegistry& tabs, std::string_view raw_id) {
  const std::string id = Trimmed(raw_id);
  // Both keys are set first, so an early return still has them.
  json::Value view = {{"files", json::Value::array()}, {"gitAvailable", false}};
  ChangesTarget target = changesTarget(tabs, id);
  if (!target.found) {
    view["gitErr"] = TabNotFound(id).Text();
    return view;
  }
  // With no active tab the root is empty, which stands for the process's current folder.
  const std::string base = workspaceBaseFromRoot(target.root);
  if (std::string branch = workspaceGitBranch(base); !branch.empty()) view["gitBranch"] = branch;

  // Keyed by relative path, so a file named by a checkpoint and by git shares one row.
  std::map<std::string, Accumulator> files;
  auto at = [&](const std::string& path) -> Accumulator& {
    Accumulator& a = files[path];
    a.path = path;
    return a;
  };
  if (target.ctrl) {
    for (const checkpoint::Meta& cp : target.ctrl->Checkpoints()) {
      for (const std::string& touched : cp.Paths) {
        const std::string rel = normalizeWorkspaceRelPath(base, touched);
        if (rel.empty()) continue;
        Accumulator& a = at(rel);
        a.session = true;
        // Compares with the last turn only, which folds repeats in a row: 0, 0, 1 gives [0, 1].
        if (a.turns.empty() || a.turns.back() != cp.Turn) a.turns.push_back(cp.Turn);
        const int64_t ms = Millis(cp.Time);
        // On equal times the checkpoint listed later wins, and time and prompt change together.
        if (ms >= a.latestTime) {
          a.latestTime = ms;
          a.latestPrompt = cp.Prompt;
        }
      }
    }
  }
  auto status = workspaceGitStatus(base);
  // A git failure leaves the checkpoint rows in the view, with gitAvailable still false.
  if (!status.ok()) {
    view["gitErr"] = status.error().Text();
  } else {
    view["gitAvailable"] = true;
    for (const gitStatusEntry& e : *status) {
      Accumulator& a = at(e.Path);
      a.git = true;
      a.gitStatus = e.Status;
      a.oldPath = e.OldPath;
    }
  }

  std::vector<Accumulator> list;
  for (auto& [_, a] : files) list.push_back(std::move(a));
  // Newest first; rows known only from git have time 0 and so follow, by name without regard to
  // case. Names that differ only in case keep the map's order.
  std::stable_sort(list.begin(), list.end(), [](const Accumulator& x, const Accumulator& y) {
    if (x.latestTime != y.latestTime) return x.latestTime > y.latestTime;
    return ToLower(x.path) < ToLower(y.path);
  });
  for (const Accumulator& a : list) {
    json::Value f = {{"path", a.path}};
    // Optional keys are left out when empty, so a reader of the view must expect them to be
    // missing.
    if (!a.oldPath.empty()) f["oldPath"] = a.oldPath;
    json::Value sources = json::Value::array();
    if (a.session) sources.push_back("session");
    if (a.git) sources.push_back("git");
    f["sources"] = sources;
    if (!a.gitStatus.empty()) f["gitStatus"] = a.gitStatus;
    if (!a.turns.empty()) f["turns"] = a.turns;
    if (!a.latestPrompt.empty()) f["latestPrompt"] = a.latestPrompt;
    if (a.latestTime != 0) f["latestTime"] = a.latestTime;
    view["files"].push_back(std::move(f));
  }
  return view;
}

namespace {

Status gitCheckout(const std::string& base, const std::string& branch) {
  VUSK_TRY(RefuseOption(branch, "branch"));
  if (Trimmed(branch).empty()) return Error::New("branch is empty");
  // The "--" makes the name a branch or commit, never a file whose changes checkout would drop.
  GitRun run = VUSK_TRY(runGitFull(base, {"checkout", branch, "--"}));
  if (run.success) return Ok();
  // Both streams are joined because git writes its refusals to stderr; the run's status stands in
  // when git said nothing.
  const std::string said = Trimmed(run.out + run.err);
  if (said.empty()) return Error::New(run.status);
  return Error::New("git checkout: " + said);
}

// The format puts NULs between a commit's four fields and -z puts one between commits, so the
// output is one flat run: two commits give eight pieces. Signature output, which configuration can
// switch on, would break that count and is turned off.
Result<json::Value> gitHistory(const std::string& base, const std::string& path) {
  std::vector<std::string> args = {"log", "--no-show-signature", "--pretty=format:%H%x00%an%x00%ad%x00%s", "-z",
                                   "-n", "100"};
  if (!path.empty()) {
    args.push_back("--");
    args.push_back(path);
  }
  const std::string out = VUSK_TRY(runGit(base, args));
  const std::vector<std::string_view> pieces = Split(out, '\0');
  // Stays null, not an empty array, when there are no commits.
  json::Value commits = json::Value();
  for (size_t i = 0; i + 4 <= pieces.size(); i += 4) {
    commits.push_back({{"hash", std::string(pieces[i])},
                       {"author", std::string(pieces[i + 1])},
                       {"date", std::string(pieces[i + 2])},
                       {"message", std::string(pieces[i + 3])}});
  }
  return commits;
}

// With a path the answer is that file's patch, without one the names of the commit's files. The
// commit stands before any "--", so the refusal below is what keeps a value such as "--output=x"
// from acting as an option. External diffs and text conversions are off because the repository's
// configuration could name programs for them.
Result<json::Value> gitCommitDetail(const std::string& base, const std::string& commit, const std::string& path) {
  VUSK_TRY(RefuseOption(commit, "commit"));
  json::Value detail = json::Value::object();
  if (!path.empty()) {
    const std::string diff = VUSK_TRY(runGit(base, {"show", "--no-ext-diff", "--no-textconv", "--relative",
                                                    "--pretty=format:", "--patch", commit, "--", path}));
    detail["diff"] = Trimmed(diff);
    return detail;
  }
  // "--root": a repository's first commit lists the files it added, not nothing. "-z": names
  // as they are ("证据/借条.txt"), not quoted with octal escapes.
  const std::string out = VUSK_TRY(runGit(base, {"diff-tree", "--no-ext-diff", "--no-textconv", "--relative",
                                                 "--no-commit-id", "--name-only", "--root", "-z", "-r", commit}));
  std::vector<std::string> files;
  for (std::string_view name : Split(out, '\0')) {
    if (!name.empty()) files.emplace_back(name);
  }
  // A merge commit lists no files here and gives an empty object.
  if (!files.empty()) detail["files"] = files;
  return detail;
}

}  // namespace

// The handlers keep a reference to `app`, which must outlive them.
void registerWorkspaceChangesMethods(App& app) {
  BoundMethods& m = app.methods();
  m.Register("WorkspaceChanges", [&app](const json::Value& args) -> Result<json::Value> {
    return workspaceChanges(app.tabs(), argString(args, 0));
  });
  m.Register("GitBranches", [&app](const json::Value&) -> Result<json::Value> {
    const std::string base = VUSK_TRY(activeWorkspaceBase(app.tabs()));
    json::Value out = json::Value::array();
    for (const std::string& b : Lines(VUSK_TRY(runGit(base, {"branch", "--format=%(refname:short)"})))) {
      out.push_back(b);
    }
    return out;
  });
  // Branch listing and checkout act on the active tab and take no tab id; history and commit
  // detail take one as their first argument.
  m.Register("GitCheckout", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string base = VUSK_TRY(activeWorkspaceBase(app.tabs()));
    VUSK_TRY(gitCheckout(base, argString(args, 0)));
    return json::Value();
  });
  m.Register("WorkspaceGitHistory", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string base = VUSK_TRY(baseForTab(app.tabs(), argString(args, 0)));
    return gitHistory(base, argString(args, 1));
  });
  m.Register("WorkspaceGitCommitDetail", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string base = VUSK_TRY(baseForTab(app.tabs(), argString(args, 0)));
    return gitCommitDetail(base, argString(args, 1), argString(args, 2));
  });
}

}  // namespace vusk::desktop

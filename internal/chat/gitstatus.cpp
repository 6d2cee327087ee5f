/*
 * Runs a short series of git commands for one folder and turns their output into a tag for the
 * status line. refreshGitStatus hands the load to the host, and the function it returns stores the
 * result in the screen's git field; gitTag and render turn such a result into text. The root must
 * be found first, because the later commands run there. Once it is known, a failing command only
 * leaves a fallback or a zero behind.
 */
#include "internal/chat/gitstatus.h"

#include <filesystem>
#include <vector>

#include "internal/base/strings.h"
#include "internal/chat/chat_tui.h"
#include "internal/config/child_env.h"
#include "internal/gitrun/gitrun.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

using clock = std::chrono::steady_clock;

std::chrono::milliseconds left(clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
}

// Eighteen digits always fit in an int64_t, so the multiplication cannot overflow. On false, out
// may hold a partial number ("12a" leaves 12), so use it only on true.
bool decimal(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

// A line "12\t3\ta.txt" adds 12 and 3; a line with fewer than two fields is skipped.
std::pair<int64_t, int64_t> parseGitNumstat(std::string_view out) {
  int64_t added = 0, removed = 0;
  for (std::string_view line : tui::SplitLines(TrimSpace(out))) {
    const std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() < 2) continue;
    int64_t n = 0;
    if (fields[0] != "-" && decimal(fields[0], n)) added += n;
    if (fields[1] != "-" && decimal(fields[1], n)) removed += n;
  }
  return {added, removed};
}

int64_t countUntracked(std::string_view out) {
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  int64_t n = 0;
  for (std::string_view line : tui::SplitLines(out)) {
    if (line.size() > 2 && line.starts_with("?? ")) ++n;
  }
  return n;
}

Result<gitStatus> loadGitStatus(const std::string& folder, std::chrono::milliseconds timeout) {
  // One deadline serves all the runs: if the first ones use 300 of 700 ms, the next gets at most
  // 400.
  const clock::time_point deadline = clock::now() + timeout;
  // The repository may be anyone's: its configuration names no program git would start.
  const std::vector<std::string> env =
      VUSK_TRY(gitrun::ProgramsOffEnv(folder, config::ChildEnvironment(), left(deadline))).env;
  auto git = [&](const std::string& dir, std::vector<std::string> args) {
    return gitrun::RunGit(dir, args, env, left(deadline));
  };
  const std::string root(TrimSpace(VUSK_TRY(git(folder, {"rev-parse", "--show-toplevel"}))));
  if (root.empty()) return Error::New("empty git root");
  gitStatus st;
  // A root of "/" has an empty file name, and render then yields no tag.
  st.Repo = std::filesystem::path(root).filename().string();
  // Branch and Detached change only when the command succeeds with non-blank output, so a failed
  // attempt leaves nothing for the next to undo.
  auto attempt = [&](std::vector<std::string> args, bool detached) {
    auto out = git(root, std::move(args));
    if (!out.ok() || TrimSpace(*out).empty()) return false;
    st.Branch = std::string(TrimSpace(*out));
    st.Detached = detached;
    return true;
  };
  // symbolic-ref fails on a detached HEAD, which is what lets the short commit take over. It does
  // succeed on a branch without commits, where rev-parse would fail.
  if (!attempt({"symbolic-ref", "--quiet", "--short", "HEAD"}, false) &&
      !attempt({"rev-parse", "--short", "HEAD"}, true) && !attempt({"symbolic-ref", "--short", "HEAD"}, false)) {
    st.Branch = "HEAD";
    st.Detached = true;
  }
  // Comparing with HEAD takes in staged and unstaged changes alike. Before the first commit the
  // command fails and both counts stay 0.
  if (auto out = git(root, {"diff", "--no-ext-diff", "--numstat", "HEAD", "--"}); out.ok()) {
    std::tie(st.Added, st.Removed) = parseGitNumstat(*out);
  }
  if (auto out = git(root, {"status", "--porcelain=v1", "--untracked-files=normal"}); out.ok()) {
    st.Untracked = countUntracked(*out);
  }
  return st;
}

std::string gitStatus::render(std::string_view repo, bool styled) const {
  if (TrimSpace(Repo).empty() || TrimSpace(Branch).empty()) return "";
  const cliPalette& p = activeCLITheme();
  // Inside this function the lambda hides the free function of the same name, hence the qualified
  // chat::paint.
  auto paint = [styled](const cliColor& c, std::string_view text) {
    return styled ? chat::paint(c, text) : std::string(text);
  };
  // Names come from the file system and the repository: shown, never obeyed.
  std::string out = std::string(repo) + paint(p.faint, "@") + paint(Detached ? p.warn : p.success, tui::Sanitize(Branch));
  std::vector<std::string> counts;
  // Both numbers appear as soon as one is above zero, as in "+12 -0".
  if (Added > 0 || Removed > 0) {
    counts.push_back(paint(p.success, "+" + std::to_string(Added)));
    counts.push_back(paint(p.err, "-" + std::to_string(Removed)));
  }
  if (Untracked > 0) counts.push_back(paint(p.warn, "?" + std::to_string(Untracked)));
  if (counts.empty()) return out;
  out += paint(p.faint, " (");
  for (size_t i = 0; i < counts.size(); ++i) out += (i ? " " : "") + counts[i];
  return out + paint(p.faint, ")");
}

std::string gitTag(const gitStatus& status, const cliColor& mode_color, bool styled) {
  // render inserts the repository text as given, so it has to be sanitized here, before the colour
  // codes go around it.
  const std::string repo = tui::Sanitize(status.Repo);
  return status.render(styled ? paint(mode_color, repo) : repo, styled);
}

void chatTUI::refreshGitStatus() {
  if (host_ == nullptr || !statuslineCmd.empty()) return;
  host_->spawn([](const Context&) -> std::function<void(chatTUI&)> {
    auto st = loadGitStatus("");
    // A failed load stores an empty status, which clears the previous tag instead of leaving a
    // stale one.
    gitStatus shown = st.ok() ? *st : gitStatus{};
    return [shown](chatTUI& m) { m.git = shown; };
  });
}

}  // namespace vusk::chat

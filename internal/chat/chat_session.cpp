// Commands and overlays that move the chat between conversations: the branch tree, forks and
// branch switches, resuming a saved session, the rewind picker and the clear confirmation. The
// controller does the session work; the screen rebuilds its transcript from the controller's
// history afterwards (replayActiveBranch).
#include <algorithm>
#include <ctime>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/chat/theme_styles.h"
#include "internal/chat/view_helpers.h"
#include "internal/control/branches.h"
#include "internal/sessionaudit/audit.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

// Caps what recentSessions returns, and with it the numbers that /resume and the rename command
// accept: 1 to 10 at most.
constexpr size_t resumeListCap = 10;

// A text on one line, cut to `cells` display cells.
std::string oneLine(std::string_view text, int cells) {
  // Line feeds become blanks before the trim, so a text of nothing but line feeds ends up empty
  // and gets the placeholder. Control bytes are neutralised before the cut, so the width is
  // measured on what is really shown.
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  s = std::string(TrimSpace(s));
  if (s.empty()) return i18n::M().RewindEmpty;
  return compactEnd(tui::Sanitize(s), cells);
}

}  // namespace

// Local time without the year, such as "03-07 09:05": 11 characters, well within the buffer.
std::string pickTime(sessionfile::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &local);
  return buf;
}

// The cursor row is told apart by the "❯ " mark, and by bold type only where colours are on. Other
// rows are indented by two blanks so that the numbers line up, as in "  2. Cancel". `active` has
// no effect on the cursor row.
std::string rowLine(bool cursor, int number, const std::string& box, const std::string& label, bool active) {
  const cliPalette& t = activeCLITheme();
  const std::string body = i18n::Sprintf("%d. %s%s", number, box, label);
  if (cursor) return paint(t.accent, "❯ ") + (colorEnabled() ? "\x1b[1m" + body + "\x1b[0m" : body);
  return "  " + paint(active ? t.warn : t.faint, body);
}

// A missing controller, an unset session folder and a failed listing all give an empty list, so
// callers report them alike as no session. The folder is listed again on each call, and the order
// is the one ListSessions gives; a session's number is its position here plus one.
std::vector<sessionfile::SessionInfo> chatTUI::recentSessions() const {
  if (!ctrl || ctrl->SessionDir().empty()) return {};
  auto list = sessionfile::ListSessions(ctrl->SessionDir());
  if (!list.ok()) return {};
  if (list->size() > resumeListCap) list->resize(resumeListCap);
  return *list;
}

// What belongs to the conversation on screen: streamed text, the to-do list, open questions.
void chatTUI::dropConversationDisplay() {
  // Runs while `pending` and `reasoning` still hold their text; the lines below empty them. Both
  // callers do this before they touch the transcript.
  finalizeStreamed();
  pending.clear();
  reasoning.clear();
  todoArgs.clear();
  pendingApproval.reset();
  chooser.reset();
  bubblePending = turnDiscarded = false;
}

void chatTUI::commitBanner() {
  // Full-screen mode leaves the last column free, where the scroll bar stands: a width of 100
  // gives 99 there and 100 in native scrollback. The lower bound keeps a width of 0 from giving
  // -1.
  const int cw = std::max(1, nativeScrollback ? width : width - 1);
  std::string banner = renderTUIBanner(label, "", cw);
  while (!banner.empty() && banner.back() == '\n') banner.pop_back();
  commit(banner);
}

// Call this after the controller has moved to the other conversation, because the sections come
// from its history as it is now. The order on screen is title, banner, then history; an empty
// title leaves out the title line, and without a controller the banner is the last thing shown.
void chatTUI::replayActiveBranch(const std::string& title) {
  dropConversationDisplay();
  transcript.clear();
  transcriptDirty = forceGotoBottom = true;
  commit("");
  if (!title.empty()) commit(paint(activeCLITheme().faint, "  -- " + title + " --"));
  commitBanner();
  if (!ctrl) return;
  // The same width rule as in commitBanner; keep the two in step, or banner and history wrap at
  // different columns.
  const int cw = std::max(1, nativeScrollback ? width : width - 1);
  for (std::string s : replaySectionsFor(ctrl->History(), cw, renderer)) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    commit(s);
  }
}

// With `clear` the old lines go and the view starts at the top; without it they stay, and an empty
// line separates them from the new banner.
void chatTUI::resetFreshContextView(bool clear) {
  dropConversationDisplay();
  if (clear) {
    transcript.clear();
    wrappedLines.clear();
    // The offset counts into the wrapped lines just dropped, so it has to go back to zero with
    // them.
    yOffset = 0;
  } else {
    commit("");
  }
  commitBanner();
  transcriptDirty = forceGotoBottom = true;
}

// --- Branches.

void chatTUI::showBranchTree() {
  if (!ctrl) return notice("controller not ready");
  auto branches = ctrl->Branches();
  if (!branches.ok()) return notice("tree: " + branches.error().Text());
  // The id of the open session goes along so that the tree can tell which branch is the current
  // one.
  const std::string text = control::FormatBranchTree(*branches, sessionfile::BranchID(ctrl->SessionPath()));
  std::vector<std::string> lines;
  // The bound is inclusive so that a last line without a line feed is still taken.
  // "branches:\na\n" has 12 bytes and gives "branches:", "a" and, from position 12, an empty line;
  // the loop below drops such empty lines at the end.
  for (size_t from = 0; from <= text.size();) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    const std::string l = text.substr(from, nl - from);
    lines.push_back(l == "branches:" ? paint(activeCLITheme().accent, l) : l);
    from = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  commit(Join(lines, "\n"));
}

// Everything after the first blank or tab is the argument; a bare command passes an empty one to
// ParseBranchTarget, which decides what it means.
void chatTUI::runBranchCommand(const std::string& line) {
  if (!ctrl) return notice("controller not ready");
  const size_t cut = line.find_first_of(" \t");
  const std::string argText(cut == std::string::npos ? "" : TrimSpace(std::string_view(line).substr(cut)));
  auto target = control::ParseBranchTarget(argText);
  if (!target.ok()) return notice(target.error().Text());
  if (target->from_turn) {
    // Turns are counted from 1 in what the user types and reads, and from 0 in the controller:
    // turn 3 forks at 2. If the fork fails, the transcript on screen stays as it is.
    if (ctrl->ForkNamed(target->turn - 1, target->name).ok()) {
      replayActiveBranch(i18n::Sprintf("branched from turn %d", static_cast<int>(target->turn)));
    }
    return;
  }
  // This form leaves the transcript alone and prints the tree; only a fork from a given turn is
  // replayed.
  if (ctrl->Branch(target->name).ok()) showBranchTree();
}

// The transcript is rebuilt only once the controller has switched; a failed switch leaves the
// screen on the old branch.
void chatTUI::runSwitchCommand(const std::string& line) {
  if (!ctrl) return notice("controller not ready");
  const size_t cut = line.find_first_of(" \t");
  const std::string ref(cut == std::string::npos ? "" : TrimSpace(std::string_view(line).substr(cut)));
  if (ref.empty()) return notice("usage: /switch <branch id|name>");
  if (ctrl->SwitchBranch(ref).ok()) replayActiveBranch("switched branch");
}

// --- Sessions.

void chatTUI::showSessions(const std::vector<sessionfile::SessionInfo>& list) {
  const cliPalette& t = activeCLITheme();
  // Coloured here, so committed as it is (a notice would neutralise the escapes); every text
  // from a session file went through oneLine, which neutralises its control bytes.
  std::vector<std::string> lines = {paint(t.faint, "  · " + i18n::M().ResumeListHeader)};
  // The printed number is the position in `list` plus one, which is what runResumeCommand
  // subtracts again, so this list must stay in the order recentSessions gave it.
  for (size_t i = 0; i < list.size(); ++i) {
    const sessionfile::SessionInfo& s = list[i];
    const std::string mark = ctrl && s.Path == ctrl->SessionPath() ? paint(t.accent, "› ") : "  ";
    // A title given by the user wins over the preview; if both are empty, oneLine puts in its
    // placeholder.
    const std::string summary = !s.TopicTitle.empty() ? s.TopicTitle : s.Preview;
    lines.push_back(i18n::Sprintf("%s%d  %s  %s", mark, static_cast<int>(i + 1), pickTime(s.ModTime),
                                  paint(t.faint, oneLine(summary, 60))));
  }
  commit(paint(t.faint, "  · ") + Join(lines, "\n"));
}

void chatTUI::resumeSession(const std::string& path) {
  const auto& M = i18n::M();
  // Checked before the busy test, so choosing the session already open gets the plain answer even
  // while a turn runs.
  if (ctrl && path == ctrl->SessionPath()) return notice(M.ResumeAlreadyActive);
  if (state == tuiRunning || (ctrl && ctrl->Running())) return notice(M.ResumeBusy);
  if (!ctrl) return notice("controller not ready");
  // Loaded before the controller is asked for anything: a file that cannot be read ends here, with
  // the current session still open.
  auto session = sessionfile::LoadSession(path);
  if (!session.ok()) return notice("resume: " + session.error().Text());
  (void)ctrl->Snapshot();
  if (Status st = ctrl->Resume(*session, path); !st.ok()) {
    // A session held elsewhere gets a message of its own on screen, and the full error text goes
    // to the log. As with any other failure, the return comes before the replay, so the old
    // conversation stays in view.
    if (st.error().Has(sessionaudit::kLockedCode)) {
      log::Warn("chat", "resume refused: the session is held elsewhere", {{"err", st.error().Text()}});
      return notice(control::ResumeFailureText(st.error()));
    }
    return notice("resume: " + st.error().Text());
  }
  replayActiveBranch(M.ResumedTitle);
}

void chatTUI::runResumeCommand(const std::vector<std::string>& args) {
  const auto& M = i18n::M();
  const std::vector<sessionfile::SessionInfo> list = recentSessions();
  if (list.empty()) return notice(M.NoSessionToResume);
  // args[0] is the command word, so fewer than two means no number was given: the list is printed
  // and the picker opens as well.
  if (args.size() < 2) {
    showSessions(list);
    return openResumePicker();
  }
  // resumeSession tests this too; testing it here gives a busy chat that answer before its number
  // is judged.
  if (state == tuiRunning || (ctrl && ctrl->Running())) return notice(M.ResumeBusy);
  const std::string n(TrimSpace(args[1]));
  int idx = 0;
  // At most three characters, all digits, so std::stoi can neither throw nor overflow. Anything
  // else leaves idx at 0, which the range check refuses: "2" opens list[1], while "0", "12a" and
  // "1000" get the bad index message.
  const bool digits = !n.empty() && n.size() < 4 && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) idx = std::stoi(n);
  if (idx < 1 || idx > static_cast<int>(list.size())) {
    return notice(i18n::Sprintf(M.ResumeBadIndexFmt, static_cast<int>(list.size())));
  }
  resumeSession(list[static_cast<size_t>(idx - 1)].Path);
}

// --- Resume picker.

void chatTUI::openResumePicker() {
  std::vector<sessionfile::SessionInfo> list = recentSessions();
  // A session nobody wrote in yet is nothing to go back to.
  std::erase_if(list, [](const sessionfile::SessionInfo& s) { return s.Turns == 0; });
  // Needed even though runResumeCommand found sessions: they may all have been without turns and
  // just been removed.
  if (list.empty()) return notice(i18n::M().NoSessionToResume);
  // The cursor starts on the first row, and -1 means the open session is not in the list. With the
  // open session at 0 of five, the cursor moves to 1; if it is the last one or missing, the cursor
  // stays at 0.
  resumePicker p{std::move(list), 0, -1};
  for (size_t i = 0; ctrl && i < p.sessions.size(); ++i) {
    if (p.sessions[i].Path == ctrl->SessionPath()) p.active = static_cast<int>(i);
  }
  // The session after the one open now: the likeliest one to go back to.
  if (p.active >= 0 && p.active + 1 < static_cast<int>(p.sessions.size())) p.sel = p.active + 1;
  resumePick = std::move(p);
}

// Only valid while the picker is open, since `resumePick` is dereferenced unchecked. The cursor
// stops at both ends instead of wrapping round.
void chatTUI::handleResumePickerKey(const std::string& k, const std::string& text) {
  resumePicker& p = *resumePick;
  if (k == "up" || text == "k") p.sel = std::max(0, p.sel - 1);
  else if (k == "down" || text == "j") p.sel = std::min(static_cast<int>(p.sessions.size()) - 1, p.sel + 1);
  else if (k == "esc") resumePick.reset();
  else if (k == "enter") {
    // A copy, because `p` refers into `resumePick` and is gone after the reset.
    const resumePicker chosen = p;
    resumePick.reset();
    if (chosen.sel >= 0 && chosen.sel < static_cast<int>(chosen.sessions.size())) {
      resumeSession(chosen.sessions[static_cast<size_t>(chosen.sel)].Path);
    }
  }
}

std::string chatTUI::renderResumePicker() {
  if (!resumePick) return "";
  const auto& M = i18n::M();
  const cliPalette& t = activeCLITheme();
  std::vector<std::string> rows;
  for (size_t i = 0; i < resumePick->sessions.size(); ++i) {
    const sessionfile::SessionInfo& s = resumePick->sessions[i];
    const std::string summary = !s.TopicTitle.empty() ? s.TopicTitle : !s.Preview.empty() ? s.Preview : M.SessionNoUserMessage;
    // The 60 cells cover the turn count and the summary together. The mark of the open session is
    // added after the cut, so a long summary cannot push it out.
    std::string label = compactEnd(i18n::Sprintf(i18n::M().TurnsSummaryFmt, static_cast<int>(s.Turns), oneLine(summary, 200)), 60);
    const bool active = static_cast<int>(i) == resumePick->active;
    if (active) label = paint(t.faint, label) + " " + paint(t.faint, M.SessionActiveMark);
    rows.push_back(rowLine(static_cast<int>(i) == resumePick->sel, static_cast<int>(i + 1), "", label, false));
  }
  // The window is half open. For nine rows with `from` 2 and `to` 7, rows 2 to 6 are shown, with a
  // line for the 2 above and one for the 2 below.
  return viewFitListWindow(static_cast<int>(rows.size()), resumePick->sel, listRows, [&](int from, int to) {
    std::vector<std::string> lines = {paint(t.accent, M.ResumePickTitle)};
    if (from > 0) lines.push_back(viewMoreAbove(from));
    lines.insert(lines.end(), rows.begin() + from, rows.begin() + to);
    if (to < static_cast<int>(rows.size())) lines.push_back(viewMoreBelow(static_cast<int>(rows.size()) - to));
    lines.push_back(paint(t.faint, M.ResumePickHint));
    return tui::Style(styles().choicePanelStyle).Width(std::max(10, width)).Render(Join(lines, "\n"));
  });
}

// --- Rename.

void chatTUI::runRenameCommand(const std::string& line) {
  const auto& M = i18n::M();
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) return notice(M.RenameUsage);
  const std::string& first = words[1];
  // Four digits or more are never taken as a list number, so a title may begin with a year:
  // "/rename 2024 budget" names the open session "2024 budget".
  const bool number = !first.empty() && first.size() < 4 && std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::string target, title;
  // A number with nothing after it is itself the title: "/rename 42" names the open session "42",
  // and "/rename 2 Lease" names the second one in the list.
  if (number && words.size() >= 3) {
    const std::vector<sessionfile::SessionInfo> list = recentSessions();
    const int idx = std::stoi(first);
    if (idx < 1 || idx > static_cast<int>(list.size())) return notice(i18n::Sprintf(M.ResumeBadIndexFmt, static_cast<int>(list.size())));
    target = list[static_cast<size_t>(idx - 1)].Path;
    const std::string prefix = words[0] + " " + first;
    // The title is cut from the raw line, not joined from the words, so its inner spacing
    // survives: "/rename 2 New  title" keeps both blanks. The second form serves a line with more
    // than one blank before the number, where the prefix does not match.
    title = line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line.substr(line.find(first) + first.size());
  } else {
    target = ctrl ? ctrl->SessionPath() : "";
    if (target.empty()) return notice(M.RenameNoSession);
    const size_t cut = line.find_first_of(" \t");
    title = cut == std::string::npos ? "" : line.substr(cut);
  }
  title = std::string(TrimSpace(title));
  if (title.empty()) return notice(M.RenameUsage);
  // Only the title is set; the callback leaves the other fields as it finds them.
  auto renamed = sessionfile::UpdateBranchMeta(target, [&](sessionfile::BranchMeta& meta) { meta.TopicTitle = title; }, true);
  if (!renamed.ok()) return notice("rename: " + renamed.error().Text());
  notice(i18n::Sprintf(M.RenameDoneFmt, title));
}

// --- Rewind picker.

namespace {
// One row of the picker's second stage. `kind` chooses the path in applyRewind, and `scope` is
// read only when `kind` is "scope"; for forks and summaries its value has no effect.
struct rewindAction {
  char letter;
  std::string_view kind;
  control::RewindScope scope;
};
// The position in this table is the value of `rewind->scope` and must match the order of `labels`
// in renderRewind, or a row would run another action than it names. The letters j and k cannot be
// used, as they move the cursor.
constexpr rewindAction kRewindActions[] = {
    {'b', "scope", control::RewindScope::Both},      {'c', "scope", control::RewindScope::Conversation},
    {'d', "scope", control::RewindScope::Code},      {'f', "fork", control::RewindScope::Code},
    {'s', "summ-from", control::RewindScope::Code},  {'u', "summ-upto", control::RewindScope::Code},
};
// Must equal the number of rows above: the key loop, the cursor limit and the drawing all index by
// it.
constexpr int kRewindActionCount = 6;
}  // namespace

void chatTUI::openRewind() {
  std::vector<checkpoint::Meta> metas = ctrl ? ctrl->Checkpoints() : std::vector<checkpoint::Meta>{};
  if (metas.empty()) return notice(i18n::M().RewindNone);
  rewind = rewindPicker{std::move(metas), 0, 0, 0};
  // The cursor starts on the last checkpoint; the list is not empty here, so the index is at least
  // 0.
  rewind->sel = static_cast<int>(rewind->metas.size()) - 1;
}

// Stage 0 picks the checkpoint and stage 1 the action. Enter goes forward, and Esc goes one stage
// back before it closes the picker; the chosen row of either stage is kept on the way.
void chatTUI::handleRewindKey(const std::string& k, const std::string& text) {
  rewindPicker& r = *rewind;
  const int last = static_cast<int>(r.metas.size()) - 1;
  // One reference stands for the cursor of the current stage, so the movement keys below serve
  // both lists.
  int& at = r.stage == 0 ? r.sel : r.scope;
  const int top = r.stage == 0 ? last : kRewindActionCount - 1;
  if (k == "up" || text == "k") at = std::max(0, at - 1);
  else if (k == "down" || text == "j") at = std::min(top, at + 1);
  else if (k == "enter") {
    if (r.stage == 0) r.stage = 1;
    else applyRewind();
  } else if (k == "esc") {
    if (r.stage == 0) rewind.reset();
    else r.stage = 0;
  } else if (r.stage == 1 && text.size() == 1) {
    for (int i = 0; i < kRewindActionCount; ++i) {
      if (kRewindActions[i].letter == text[0]) {
        r.scope = i;
        // Must return at once: applyRewind resets `rewind`, and `r` refers into it.
        return applyRewind();
      }
    }
  }
}

void chatTUI::applyRewind() {
  // A copy, since `m` below refers into its list and the picker is closed before any work starts,
  // whatever the outcome.
  const rewindPicker r = *rewind;
  rewind.reset();
  if (!ctrl || r.sel < 0 || r.sel >= static_cast<int>(r.metas.size())) return;
  const checkpoint::Meta& m = r.metas[static_cast<size_t>(r.sel)];
  const rewindAction& a = kRewindActions[std::clamp(r.scope, 0, kRewindActionCount - 1)];
  if (a.kind == "fork") {
    if (ctrl->Fork(m.Turn).ok()) replayActiveBranch(i18n::Sprintf("branched from turn %d", static_cast<int>(m.Turn + 1)));
  } else if (a.kind == "summ-from" || a.kind == "summ-upto") {
    // The model writes the summary on a task of its own, so the screen stays live and Esc or
    // the program's end stops it; the controller reports any other failure itself.
    std::shared_ptr<control::SessionAPI> c = ctrl;
    const bool from = a.kind == "summ-from";
    // Copied out because `m` dies with this call, while the task runs on; the shared pointer
    // likewise keeps the controller alive for it.
    const int64_t turn = m.Turn;
    // The work runs away from the update task and must not touch the screen; what it returns is
    // applied to the chat later. Only a summary that failed with its context ended returns
    // something, the cancelled notice.
    spawnWait([c, from, turn](const Context& ctx) -> std::function<void(chatTUI&)> {
      Status st = from ? c->SummarizeFrom(ctx, turn) : c->SummarizeUpTo(ctx, turn);
      if (st.ok() || !ctx.Done()) return nullptr;
      return [](chatTUI& m) { m.notice(i18n::M().Cancelled); };
    });
  } else if (ctrl->Rewind(m.Turn, a.scope).ok() && a.scope != control::RewindScope::Code && !TrimSpace(m.Prompt).empty()) {
    // With the conversation taken back, the prompt of that turn returns to the input to be edited
    // and sent again. A rewind of the code alone keeps the conversation, so it leaves the input
    // untouched, as does a blank prompt.
    input.SetValue(m.Prompt);
    growInputToFit();
  }
}

std::string chatTUI::renderRewind() {
  if (!rewind) return "";
  const auto& M = i18n::M();
  const cliPalette& t = activeCLITheme();
  const int w = std::max(10, width);
  std::vector<std::string> lines;
  if (rewind->stage == 0) {
    std::vector<std::string> rows;
    for (size_t i = 0; i < rewind->metas.size(); ++i) {
      const checkpoint::Meta& m = rewind->metas[i];
      // Keeps 30 cells back for the rest of the row, but never goes below 20 for the prompt: a
      // width of 100 gives 70, a width of 40 gives 20.
      std::string label = oneLine(m.Prompt, std::max(w - 30, 20));
      if (!m.Paths.empty()) {
        label += paint(t.faint, m.Paths.size() == 1 ? M.RewindOneFile : i18n::Sprintf(M.RewindFilesFmt, static_cast<int>(m.Paths.size())));
      }
      rows.push_back(rowLine(static_cast<int>(i) == rewind->sel, static_cast<int>(m.Turn + 1), "", label, false));
    }
    return viewFitListWindow(static_cast<int>(rows.size()), rewind->sel, listRows, [&](int from, int to) {
      std::vector<std::string> out = {paint(t.accent, M.RewindPickTitle)};
      if (from > 0) out.push_back(viewMoreAbove(from));
      out.insert(out.end(), rows.begin() + from, rows.begin() + to);
      if (to < static_cast<int>(rows.size())) out.push_back(viewMoreBelow(static_cast<int>(rows.size()) - to));
      out.push_back(paint(t.faint, M.RewindPickHint));
      return tui::Style(styles().choicePanelStyle).Width(w).Render(Join(out, "\n"));
    });
  }
  // The actions, in a window around the cursor when the screen is short: the one Enter applies
  // is always in sight.
  const checkpoint::Meta& m = rewind->metas[static_cast<size_t>(rewind->sel)];
  const std::string title = paint(t.accent, i18n::Sprintf(M.RewindRestoreTitleFmt, static_cast<int>(m.Turn + 1))) +
                            paint(t.faint, oneLine(m.Prompt, 48));
  // In the order of kRewindActions, one label for each action.
  const std::string labels[] = {M.RewindCodeConversation, M.RewindConversationOnly, M.RewindCodeOnly,
                                M.RewindFork,             M.RewindSummarizeFrom,    M.RewindSummarizeUpto};
  std::vector<std::string> rows;
  for (int i = 0; i < kRewindActionCount; ++i) rows.push_back(rowLine(i == rewind->scope, i + 1, "", labels[i], false));
  return viewFitListWindow(kRewindActionCount, rewind->scope, listRows, [&](int from, int to) {
    // Assigned, not appended, so each call of this function starts from the title alone.
    lines = {title};
    if (from > 0) lines.push_back(viewMoreAbove(from));
    lines.insert(lines.end(), rows.begin() + from, rows.begin() + to);
    if (to < kRewindActionCount) lines.push_back(viewMoreBelow(kRewindActionCount - to));
    lines.push_back(paint(t.faint, M.RewindApplyHint));
    return tui::Style(styles().choicePanelStyle).Width(w).Render(Join(lines, "\n"));
  });
}

// --- Clear confirmation.

void chatTUI::handleClearConfirmKey(const std::string& k, const std::string& text) {
  // The letters act at once, whichever row is marked; only Enter goes by the marked row, where 0
  // is Clear and 1 is Cancel.
  if (text == "y" || text == "Y") return confirmClearContext();
  if (text == "n" || text == "N" || k == "esc" || k == "ctrl+c") {
    clearConfirm.reset();
    return;
  }
  if (k == "enter") {
    if (*clearConfirm == 0) return confirmClearContext();
    clearConfirm.reset();
    return;
  }
  // With two rows, every movement key simply swaps them: 1 - 0 is 1 and 1 - 1 is 0.
  if (text == "j" || text == "k" || k == "up" || k == "down" || k == "left" || k == "right" || k == "tab" || k == "shift+tab") {
    *clearConfirm = 1 - *clearConfirm;
  }
}

void chatTUI::confirmClearContext() {
  clearConfirm.reset();
  if (!ctrl) return;
  // The display is reset only after the controller has cleared the session; on failure the
  // transcript stays and the reason is shown.
  if (Status st = ctrl->ClearSession(); !st.ok()) {
    return notice(i18n::Sprintf("%s: %s", i18n::M().SlashClearFailed, st.error().Text()));
  }
  resetFreshContextView(true);
  // After the reset, which would otherwise wipe this notice along with the transcript.
  notice(i18n::M().SlashClearDone);
}

std::string chatTUI::renderClearConfirm() {
  if (!clearConfirm) return "";
  const cliPalette& t = activeCLITheme();
  // Falls back to 80 columns while the width is not known, and never draws narrower than 40.
  const int w = std::max(40, width > 0 ? width : 80);
  std::vector<std::string> lines = {
      i18n::M().SlashClearPrompt,
      paint(t.faint, "This deletes the current transcript from local history and keeps only the system prompt."), "",
      rowLine(*clearConfirm == 0, 1, "", "Clear", false), rowLine(*clearConfirm == 1, 2, "", "Cancel", false)};
  return tui::Style(styles().choicePanelStyle).Width(w).Render(Join(lines, "\n"));
}

}  // namespace vusk::chat

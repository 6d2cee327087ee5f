// The question chooser: the agent's multiple-choice questions in the bottom area instead of the
// composer. Options are picked by number, Enter or Space (several questions: one tab each, then
// a submit tab); a typed answer goes through the composer. Nothing reaches the agent until the
// chooser closes, and then every answer goes at once through AnswerQuestion.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/chat/theme_styles.h"
#include "internal/chat/view_helpers.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::chat {

// Replaces any chooser already open. sel and custom get one entry for each question, which the
// other methods rely on when they index them by tab.
void chatTUI::openChooser(const event::Ask& ask) {
  chooser = questionChooser{};
  chooser->id = ask.ID;
  chooser->questions = ask.Questions;
  chooser->sel.assign(ask.Questions.size(), {});
  chooser->custom.assign(ask.Questions.size(), "");
}

namespace {

int rowsOf(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1; }

// An option that was ticked and then unticked stays in the map as false, so the values are tested
// and not the map's size.
bool answered(const questionChooser& c, size_t i) {
  if (!c.custom[i].empty()) return true;
  return std::any_of(c.sel[i].begin(), c.sel[i].end(), [](const auto& kv) { return kv.second; });
}

// A typed answer takes precedence over ticked options. Otherwise the labels follow the order of
// the options, not the order of ticking, and an unanswered question keeps its entry with an empty
// Selected.
event::AskAnswer answerOf(const questionChooser& c, size_t i) {
  event::AskAnswer a{c.questions[i].ID, {}};
  if (!c.custom[i].empty()) {
    a.Selected.push_back(c.custom[i]);
    return a;
  }
  for (size_t k = 0; k < c.questions[i].Options.size(); ++k) {
    auto it = c.sel[i].find(static_cast<int>(k));
    if (it != c.sel[i].end() && it->second) a.Selected.push_back(c.questions[i].Options[k].Label);
  }
  return a;
}

std::string titleOf(const questionChooser& c, size_t i) {
  return c.questions[i].Header.empty() ? i18n::Sprintf("Q%d", static_cast<int>(i + 1)) : tui::Sanitize(oneLineText(c.questions[i].Header));
}

}  // namespace

// The id is copied first because reset destroys the chooser that holds it. References to the
// chooser held by callers dangle after this call, so they must return without touching them.
void chatTUI::answerChooser(std::vector<event::AskAnswer> answers) {
  const std::string id = chooser->id;
  chooser.reset();
  if (ctrl) ctrl->AnswerQuestion(id, std::move(answers));
}

// A single question has no submit tab, so its answer goes out at once. With three questions, tabs
// 0 to 2 are the questions and 3 is the submit tab, where the count stops. The cursor returns to
// the top because the next question may have fewer rows.
void chatTUI::chooserAdvance() {
  questionChooser& c = *chooser;
  if (c.questions.size() == 1) return answerChooser({answerOf(c, 0)});
  c.tab = std::min(c.tab + 1, static_cast<int>(c.questions.size()));
  c.cursor = 0;
}

// Needs a tab that shows a question, not the submit tab. With n options, rows 0 to n-1 are the
// options, row n starts a typed answer and row n+1 closes the chooser with no answers.
void chatTUI::chooserActivate(int row) {
  questionChooser& c = *chooser;
  const size_t q = static_cast<size_t>(c.tab);
  const int n = static_cast<int>(c.questions[q].Options.size());
  if (row < n) {
    if (!c.questions[q].Multi) {
      // Assigning the whole map drops the earlier pick. The typed text must go as well, since
      // answerOf would prefer it to the new pick.
      c.sel[q] = {{row, true}};
      c.custom[q].clear();
    }
    return chooserAdvance();
  }
  if (row == n) {
    // An earlier typed answer stays in custom until a new one is entered, so leaving with Esc
    // keeps it.
    c.typing = true;
    c.cursor = n;
    input.Reset();
    growInputToFit();
    return;
  }
  answerChooser({});
}

void chatTUI::handleChooserKey(const std::string& k, const std::string& text) {
  questionChooser& c = *chooser;
  const int questions = static_cast<int>(c.questions.size());
  if (k == "left" || text == "h") {
    if (c.tab > 0) c.tab--, c.cursor = 0;
    return;
  }
  if (k == "right" || text == "l") {
    if (c.tab < questions) c.tab++, c.cursor = 0;
    return;
  }
  // Esc still replies to the agent, with an empty list; Ctrl+C below sends no answer and cancels
  // through the controller instead.
  if (k == "esc") return answerChooser({});
  if (k == "ctrl+c") {
    chooser.reset();
    if (ctrl) ctrl->Cancel();
    return;
  }
  // Handled before anything indexes by tab, because on the submit tab c.tab equals the number of
  // questions and would be out of range.
  if (c.tab >= questions) {
    if (k == "up" || k == "down" || text == "j" || text == "k") {
      c.tab = questions - 1;
      c.cursor = 0;
    } else if (k == "enter") {
      std::vector<event::AskAnswer> all;
      for (size_t i = 0; i < c.questions.size(); ++i) all.push_back(answerOf(c, i));
      answerChooser(std::move(all));
    }
    return;
  }
  const size_t q = static_cast<size_t>(c.tab);
  const int n = static_cast<int>(c.questions[q].Options.size());
  // The cursor runs over the options and the two rows after them: with three options, from 0 to 4.
  if (k == "up" || text == "k") c.cursor = std::max(0, c.cursor - 1);
  else if (k == "down" || text == "j") c.cursor = std::min(n + 1, c.cursor + 1);
  else if (text == " " || k == "space") {
    if (c.questions[q].Multi && c.cursor < n) {
      // Indexing the map creates a missing entry as false, so the first press ticks the option.
      // The typed text is cleared so that it does not override the ticks.
      c.sel[q][c.cursor] = !c.sel[q][c.cursor];
      c.custom[q].clear();
    }
  } else if (k == "enter") {
    chooserActivate(c.cursor);
  } else if (text.size() == 1 && text[0] >= '1' && text[0] <= '9' && text[0] - '1' < n) {
    chooserActivate(text[0] - '1');
  }
}

// Enter and Esc while the composer takes a typed answer.
bool chatTUI::handleChooserTyping(const std::string& k) {
  questionChooser& c = *chooser;
  if (k == "esc") {
    c.typing = false;
    clearComposer();
    return true;
  }
  // False leaves the key to the caller; true means it was dealt with here.
  if (k != "enter") return false;
  // Copied out before clearComposer empties the input.
  const std::string typed(TrimSpace(input.Value()));
  clearComposer();
  c.typing = false;
  // Blank input goes back to the list and leaves the earlier answer and ticks as they were.
  if (typed.empty()) return true;
  const size_t q = static_cast<size_t>(c.tab);
  c.custom[q] = typed;
  c.sel[q].clear();
  chooserAdvance();
  return true;
}

// Draws either the submit summary or one question, both below the tab bar when there are several
// questions. For a question, the fixed parts are set up first and panel then renders any range of
// options, so the height can be tried before the final window is picked.
std::string chatTUI::renderChooser() {
  if (!chooser) return "";
  const questionChooser& c = *chooser;
  const auto& M = i18n::M();
  const cliPalette& t = activeCLITheme();
  const int w = std::max(10, width);
  std::vector<std::string> lines;
  if (c.questions.size() > 1) {
    std::vector<std::string> tabs;
    bool all = true;
    for (size_t i = 0; i < c.questions.size(); ++i) {
      const bool done = answered(c, i);
      all = all && done;
      const std::string entry = std::string(done ? "✔" : "☐") + " " + titleOf(c, i);
      tabs.push_back(static_cast<int>(i) == c.tab ? tui::Style(styles().selStyle).Render(" " + entry + " ") : paint(t.faint, entry));
    }
    const std::string submit = std::string(all ? "✔" : "☐") + " " + M.AskSubmitTab;
    const bool onSubmit = c.tab >= static_cast<int>(c.questions.size());
    lines.push_back(paint(t.faint, "← ") + Join(tabs, "  ") + "  " +
                    (onSubmit ? tui::Style(styles().selStyle).Render(" " + submit + " ") : paint(t.faint, submit)) + paint(t.faint, " →"));
    lines.push_back("");
  }
  if (c.tab >= static_cast<int>(c.questions.size())) {
    lines.push_back(paint(t.accent, M.AskSubmitTitle));
    for (size_t i = 0; i < c.questions.size(); ++i) {
      const event::AskAnswer a = answerOf(c, i);
      lines.push_back("  " + paint(t.faint, titleOf(c, i)) + ": " + (a.Selected.empty() ? paint(t.faint, M.AskUnanswered) : tui::Sanitize(oneLineText(Join(a.Selected, ", ")))));
    }
    lines.push_back(paint(t.faint, M.AskSubmitHint));
  } else {
    const size_t q = static_cast<size_t>(c.tab);
    const event::AskQuestion& question = c.questions[q];
    const int n = static_cast<int>(question.Options.size());
    std::vector<std::vector<std::string>> rows;  // the lines of each option
    for (int i = 0; i < n; ++i) {
      auto it = c.sel[q].find(i);
      const bool marked = it != c.sel[q].end() && it->second;
      const std::string box = question.Multi ? (marked ? "☑ " : "☐ ") : "";
      rows.push_back({rowLine(c.cursor == i, i + 1, box, tui::Sanitize(question.Options[static_cast<size_t>(i)].Label), false)});
      const std::string& d = question.Options[static_cast<size_t>(i)].Description;
      if (!d.empty()) rows.back().push_back(paint(t.faint, "       " + tui::Sanitize(d)));
    }
    // The stored answer is shown first, even while a new one is being typed; the typing hint
    // appears only when there is none.
    const std::string typedLabel = !c.custom[q].empty() ? c.custom[q] : c.typing ? M.AskTypingHint : M.AskTypeSomething;
    std::string rule;
    for (int i = 0; i < std::min(w - 2, 40); ++i) rule += "─";
    const std::vector<std::string> tail = {rowLine(c.cursor == n, n + 1, "", typedLabel, c.typing && c.custom[q].empty()),
                                           paint(t.faint, rule), rowLine(c.cursor == n + 1, n + 2, "", M.AskChatInstead, false)};
    // Copied so that each trial panel starts from the same tab bar.
    const std::vector<std::string> head = lines;
    // The options from..to (exclusive), with a mark for those left out above and below.
    auto panel = [&](const std::string& prompt, int from, int to) {
      std::vector<std::string> out = head;
      out.push_back(paint(t.accent, "? ") + prompt);
      if (from > 0) out.push_back(viewMoreAbove(from));
      for (int i = from; i < to; ++i) out.insert(out.end(), rows[static_cast<size_t>(i)].begin(), rows[static_cast<size_t>(i)].end());
      if (to < n) out.push_back(viewMoreBelow(n - to));
      out.insert(out.end(), tail.begin(), tail.end());
      return tui::Style(styles().choicePanelStyle).Width(w).Render(Join(out, "\n"));
    };
    std::string prompt = tui::Sanitize(question.Prompt);
    // The cursor's option alone must fit; otherwise the prompt gives way to one row.
    const int at = std::clamp(c.cursor, 0, std::max(0, n - 1));
    // Measured on the rendered panel, so the tab bar, the tail and the marks for hidden options
    // count too. A listRows of zero or less skips the shortening.
    if (listRows > 0 && n > 0 && rowsOf(panel(prompt, at, at + 1)) > listRows) prompt = compactEnd(oneLineText(prompt), std::max(1, w - 4));
    // panel takes the prompt as it now stands, so a shortened one is used for every window tried.
    return viewFitListWindow(n, c.cursor, listRows, [&](int from, int to) { return panel(prompt, from, to); });
  }
  return tui::Style(styles().choicePanelStyle).Width(w).Render(Join(lines, "\n"));
}

}  // namespace vusk::chat

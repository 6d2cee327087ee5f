// Streaming into the transcript: the live reasoning tail and its "thought for" line, the answer
// rendered in stable steps that never cut a paragraph or an open code block, the running-tool
// line and the live tail of tool output, and the folded shell slots that Ctrl+B unfolds.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/theme.h"
#include "internal/chat/toolcard.h"
#include "internal/chat/view_helpers.h"
#include "internal/config/edit.h"
#include "internal/config/save.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

// Streams model and tool output into the transcript by rewriting entries in place. Each live block
// remembers its entry as an index into the transcript, and -1 marks the reasoning, answer or tool
// slot as closed. Opening a block appends entries, deltas re-render them, and closing swaps in the
// final form and drops the index. Erasing an entry therefore has to shift every stored index
// behind it. With nativeScrollback on, the streaming steps only collect text, and a finished block
// is printed when it closes.
constexpr size_t reasoningViewMax = 4096;
constexpr int reasoningTailLines = 12;
constexpr size_t toolStreamTailLines = 8;
constexpr int shellPreviewLines = 10;
constexpr int shellExpandMaxLines = 200;
constexpr size_t kMaxKeptLineBytes = 4096;
const char* const toolWorkingFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

std::string faint(std::string_view s) { return paint(activeCLITheme().faint, s); }

// Truncates rather than rounds: 1.9 seconds gives 1.
int wholeSeconds(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count());
}

std::string workingLine(int frame, int seconds) {
  return connectorBlock({faint(i18n::Sprintf(i18n::M().ChatToolWorkingFmt, toolWorkingFrames[frame % 10], seconds))});
}

// Trailing newlines are dropped first, so "a\nb\n" counts as 2 lines, not 3.
int lineCount(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return static_cast<int>(tui::SplitLines(text).size());
}

// The id prefix alone decides whether a call's output lines are kept for unfolding.
bool isShellCall(const std::string& id) { return id.rfind("shell-", 0) == 0; }

}  // namespace

// maxLines limits rows after wrapping, not source lines; 0 or less keeps them all. Wrapping leaves
// 5 columns free but never goes below 8: width 80 wraps at 75, width 10 at 8.
std::string reasoningBlock(std::string_view raw, int width, int maxLines) {
  while (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  std::vector<std::string> rows;
  const int w = std::max(8, width - 5);
  for (std::string_view line : tui::SplitLines(raw)) {
    std::string wrapped = tui::Wrap(tui::Sanitize(expandTabs(line)), w);
    for (std::string_view r : tui::SplitLines(wrapped)) rows.push_back(faint(r));
  }
  if (maxLines > 0 && static_cast<int>(rows.size()) > maxLines) {
    // The oldest rows go: 15 rows with maxLines 12 lose the first 3, so the newest text stays in
    // view.
    rows.erase(rows.begin(), rows.end() - maxLines);
  }
  return connectorBlock(rows);
}

// --- Reasoning.

void chatTUI::openReasoning() {
  // Nothing is drawn here in native mode; the flag keeps repeated calls from restarting the clock.
  if (nativeScrollback) {
    if (!reasoningNative) {
      thinkStart = std::chrono::steady_clock::now();
      reasoningNative = true;
    }
    return;
  }
  if (reasoningLineIdx >= 0) return;
  commitSpacer();
  thinkStart = std::chrono::steady_clock::now();
  // Both indices are read just before their commit, and after the spacer, so each names the entry
  // that commit appends.
  reasoningLineIdx = static_cast<int>(transcript.size());
  commit(faint("  ▎ " + i18n::M().ChatThinking));
  reasoningTextIdx = static_cast<int>(transcript.size());
  commit("");
  reasoningView.clear();
}

void chatTUI::streamReasoning(const std::string& chunk) {
  // The whole text is kept for the closing render, while reasoningView holds only the tail that is
  // redrawn on each chunk.
  reasoning += chunk;
  if (reasoningTextIdx < 0) return;
  reasoningView += chunk;
  if (reasoningView.size() > reasoningViewMax) {
    // At 4100 bytes the first 4 are dropped, then any UTF-8 continuation bytes that follow, so the
    // view never begins inside a character.
    size_t drop = reasoningView.size() - reasoningViewMax;
    while (drop < reasoningView.size() && (static_cast<unsigned char>(reasoningView[drop]) & 0xC0) == 0x80) ++drop;
    reasoningView.erase(0, drop);
  }
  replaceEntry(reasoningTextIdx, reasoningBlock(reasoningView, width, reasoningTailLines));
}

// Does nothing when no reasoning block is open, which makes the frequent calls harmless.
void chatTUI::commitReasoning() {
  // Called for every answer delta: the line is built only when there is reasoning to close.
  auto thought = [&] { return faint("  ▎ " + i18n::Sprintf(i18n::M().ChatThoughtForFmt, wholeSeconds(thinkStart))); };
  if (nativeScrollback) {
    if (!reasoningNative) return;
    commitSpacer();
    commit(thought());
    // Uses the full text with no row limit, unlike the live view, which shows at most 12 rows.
    if (showReasoning && !TrimSpace(reasoning).empty()) commit(reasoningBlock(reasoning, width, 0));
    reasoning.clear();
    reasoningView.clear();
    reasoningNative = false;
    thinkStart = {};
    return;
  }
  if (reasoningLineIdx < 0) return;
  replaceEntry(reasoningLineIdx, thought());
  if (validIdx(reasoningTextIdx)) {
    if (showReasoning && !TrimSpace(reasoning).empty()) {
      replaceEntry(reasoningTextIdx, reasoningBlock(reasoning, width, 0));
    } else {
      transcript.erase(transcript.begin() + reasoningTextIdx);
      // Slots opened after the reasoning text moved up with it.
      if (answerIdx > reasoningTextIdx) --answerIdx;
      // With the text at 5, a tool slot at 7 becomes 6. A closed slot is -1 and fails the
      // comparison, so it stays closed.
      if (toolStreamIdx > reasoningTextIdx) --toolStreamIdx;
      for (auto& [id, idx] : shellTranscriptIdx) {
        if (idx > reasoningTextIdx) --idx;
      }
    }
  }
  transcriptDirty = true;
  reasoning.clear();
  reasoningView.clear();
  reasoningLineIdx = reasoningTextIdx = -1;
}

// --- The answer.

void chatTUI::streamAnswer() {
  // In native mode the text just gathers in pending until commitPending prints it.
  if (nativeScrollback) return;
  // Each delta looks only at its own new lines; the slot is taken at once (so that later output
  // goes below it) and rendered once per pass of events (renderStreamedAnswer).
  const size_t prefix = answerBoundary.feed(pending);
  // feed returns the length of the prefix that is ready to show. For "first\n\nsecond" that is 5:
  // "first" can be drawn and "second" waits for its own end.
  if (prefix <= answerFlushed) return;
  answerFlushed = prefix;
  answerRenderDue = true;
  if (answerIdx < 0) {
    answerIdx = static_cast<int>(transcript.size());
    commit("");
  }
}

void chatTUI::renderStreamedAnswer() {
  if (!answerRenderDue) return;
  answerRenderDue = false;
  // The prefix is rendered from its start each time, not appended to what is shown, and the min
  // keeps the cut within pending.
  std::string shown = renderer.Render(std::string_view(pending).substr(0, std::min(answerFlushed, pending.size())));
  while (!shown.empty() && shown.back() == '\n') shown.pop_back();
  if (!shown.empty()) replaceEntry(answerIdx, std::move(shown));
}

// Ends the answer: the complete text, including the last paragraph held back so far, replaces the
// streamed version.
void chatTUI::commitPending() {
  if (!pending.empty()) {
    std::string shown = renderer.Render(pending);
    // If the renderer gives nothing for a non-empty answer, the sanitized source is shown instead,
    // so the text is not lost.
    if (shown.empty()) shown = tui::Sanitize(pending);
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    // There is no slot in native mode, or when the answer ended before its first stable step; it
    // then becomes a new entry.
    if (answerIdx < 0 || !validIdx(answerIdx)) {
      commit(std::move(shown));
    } else {
      replaceEntry(answerIdx, std::move(shown));
    }
    pending.clear();
  }
  // Reset even when pending was empty. The boundary scanner remembers what it has read, so the
  // next answer needs a new one.
  answerIdx = -1;
  answerFlushed = 0;
  answerRenderDue = false;
  answerBoundary = markdownBoundary();
}

// --- Tool output.

void chatTUI::resetToolStream() {
  toolStreamIdx = -1;
  toolStreamID.clear();
  toolTail.clear();
  toolPartial.clear();
  toolLineCount = 0;
}

void chatTUI::beginToolRunning(const std::string& id) {
  if (id.empty()) return;
  toolStreamID = id;
  toolTail.clear();
  toolPartial.clear();
  toolLineCount = 0;
  // A call that reuses an id must not inherit the lines kept from the earlier run.
  shellOutputs.erase(id);
  toolStreamStart = std::chrono::steady_clock::now();
  toolStreamFrame = 0;
  if (nativeScrollback) {
    toolStreamIdx = -1;
    return;
  }
  toolStreamIdx = static_cast<int>(transcript.size());
  commit(workingLine(0, 0));
  // Recorded for every tool, not just shell calls, so that later output or a result can find this
  // entry by id after another call has taken over the stream.
  shellTranscriptIdx[id] = toolStreamIdx;
}

void chatTUI::tickToolRunning() {
  // The working line moves only until the first output, even an unfinished line; from then on the
  // slot shows the output tail.
  if (nativeScrollback || toolStreamIdx < 0 || toolLineCount != 0 || !toolPartial.empty()) return;
  ++toolStreamFrame;
  replaceEntry(toolStreamIdx, workingLine(toolStreamFrame % 10, wholeSeconds(toolStreamStart)));
}

// Follows one call at a time. A chunk with another id switches the stream to that call's slot and
// starts the tail and counters afresh.
void chatTUI::streamToolOutput(const std::string& id, const std::string& chunk) {
  if (id.empty()) return;
  if (id != toolStreamID) {
    auto slot = shellTranscriptIdx.find(id);
    if (slot != shellTranscriptIdx.end() && validIdx(slot->second)) {
      if (!toolStreamID.empty()) {
        int n = toolLineCount + (toolPartial.empty() ? 0 : 1);
        // The counters are about to be cleared; this saved count lets collapseShellSlot still
        // state the size when that call's result arrives.
        if (n > 0) toolLineCountByID[toolStreamID] = n;
      }
      toolStreamID = id;
      toolStreamIdx = nativeScrollback ? -1 : slot->second;
    } else {
      // The new call has no slot yet, so the previous one is folded and an entry is opened at the
      // end.
      collapseToolOutput(toolStreamID, "");
      toolStreamID = id;
      if (nativeScrollback) {
        toolStreamIdx = -1;
      } else {
        toolStreamIdx = static_cast<int>(transcript.size());
        commit("");
      }
    }
    toolTail.clear();
    toolPartial.clear();
    toolLineCount = 0;
  }
  shellOutput* shell = isShellCall(id) ? &shellOutputs[id] : nullptr;
  // Rejoins a line split between chunks: "ab" then "c\nd" gives the line "abc" and leaves "d" as
  // the partial.
  std::string joined = toolPartial + chunk;
  size_t start = 0;
  for (size_t nl; (nl = joined.find('\n', start)) != std::string::npos; start = nl + 1) {
    // A view shows at most a screen's width of a line; the rest of a very long one is dropped.
    std::string line = joined.substr(start, std::min(nl - start, kMaxKeptLineBytes));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++toolLineCount;
    if (shell) {
      // Every line is counted but only the first 200 are stored, so the hint can still say how
      // many are hidden.
      ++shell->lines;
      if (static_cast<int>(shell->head.size()) < shellExpandMaxLines) shell->head.push_back(line);
    }
    toolTail.push_back(std::move(line));
    if (toolTail.size() > toolStreamTailLines) toolTail.erase(toolTail.begin());
  }
  toolPartial = joined.substr(start);
  // A line without its end that keeps growing is held to what a view can show of it.
  if (toolPartial.size() > kMaxKeptLineBytes) toolPartial.resize(kMaxKeptLineBytes);
  if (shell) shell->partial = toolPartial;
  if (nativeScrollback || !validIdx(toolStreamIdx)) return;
  std::vector<std::string> rows;
  for (const std::string& l : toolTail) rows.push_back(faint(clampPlain(tui::Sanitize(l), width - 5)));
  if (!toolPartial.empty()) rows.push_back(faint(clampPlain(tui::Sanitize(toolPartial), width - 5)));
  replaceEntry(toolStreamIdx, connectorBlock(rows));
}

namespace {

// The rows of a shell output: the first `limit` lines, then `hint` with the rest counted.
std::string shellForm(const chatTUI::shellOutput& out, int limit, const std::string& hintFmt, int width) {
  std::vector<std::string> all = out.head;
  // The unfinished line comes last, and only while the stored head is not full; after 200 lines it
  // would not be the one that follows.
  if (!out.partial.empty() && static_cast<int>(all.size()) < shellExpandMaxLines) all.push_back(out.partial);
  const int n = out.count();
  const int inner = width - 5 < 10 ? 80 : width - 5;
  std::vector<std::string> rows;
  for (int i = 0; i < n && i < limit && i < static_cast<int>(all.size()); ++i) {
    rows.push_back(faint(clampPlain(tui::Sanitize(all[static_cast<size_t>(i)]), inner)));
  }
  // With 37 lines and a limit of 10, ten rows are shown and the hint says 27.
  if (n > limit) rows.push_back(faint(i18n::Sprintf(hintFmt, n - limit)));
  return connectorBlock(rows);
}

}  // namespace

// Takes the line count from the best source at hand: the live counters, then the kept shell
// output, then the count saved on a switch, and last the result text itself.
void chatTUI::collapseShellSlot(const std::string& id, int idx, const std::string& resultOutput) {
  transcriptDirty = true;
  int a;
  if (id == toolStreamID) {
    a = toolLineCount + (toolPartial.empty() ? 0 : 1);
    // The result may hold more than was streamed: 0 streamed lines and a 3-line result count as 3.
    if (!resultOutput.empty()) a = std::max(a, lineCount(resultOutput));
  } else if (auto s = shellOutputs.find(id); s != shellOutputs.end()) {
    a = s->second.count();
  } else if (auto c = toolLineCountByID.find(id); c != toolLineCountByID.end()) {
    a = c->second;
  } else {
    a = resultOutput.empty() ? -1 : lineCount(resultOutput);
  }
  if (a <= 0) {
    // A call without output leaves an empty entry instead of being erased, so no other stored
    // index has to move.
    replaceEntry(idx, "");
  } else if (auto s = shellOutputs.find(id); s != shellOutputs.end()) {
    replaceEntry(idx, shellForm(s->second, shellPreviewLines, i18n::M().ShellMoreClickFmt, width));
  } else {
    replaceEntry(idx, connectorBlock({faint(viewLineCount(a))}));
  }
  shellTranscriptIdx[id] = idx;
}

// The live call must be folded before resetToolStream, because collapseShellSlot reads the
// counters that the reset clears. A result for another call folds only its own slot and leaves the
// stream running.
void chatTUI::collapseToolOutput(const std::string& id, const std::string& resultOutput) {
  if (!nativeScrollback) {
    if (toolStreamIdx >= 0 && !id.empty() && id == toolStreamID) {
      if (validIdx(toolStreamIdx)) collapseShellSlot(id, toolStreamIdx, resultOutput);
      resetToolStream();
    } else if (auto slot = shellTranscriptIdx.find(id); slot != shellTranscriptIdx.end() && validIdx(slot->second)) {
      collapseShellSlot(id, slot->second, resultOutput);
    }
    return;
  }
  // In native mode only the call now streaming prints a summary, and only from its streamed lines;
  // resultOutput is not used.
  if (id.empty() || id != toolStreamID) return;
  const int n = toolLineCount + (toolPartial.empty() ? 0 : 1);
  if (n > 0) {
    if (auto s = shellOutputs.find(id); s != shellOutputs.end()) {
      commit(shellForm(s->second, shellPreviewLines, i18n::M().ShellMoreKeyFmt, width));
      shellTranscriptIdx[id] = static_cast<int>(transcript.size()) - 1;
    } else {
      commit(connectorBlock({faint(viewLineCount(n))}));
    }
  }
  resetToolStream();
}

// Acts on the call whose entry lies furthest down the transcript; if no shell output is kept for
// it, nothing changes.
void chatTUI::toggleShellOutput() {
  std::string id;
  int best = 0;
  for (const auto& [call, idx] : shellTranscriptIdx) {
    if (idx > best) {
      best = idx;
      id = call;
    }
  }
  auto out = shellOutputs.find(id);
  if (id.empty() || out == shellOutputs.end() || !validIdx(best)) return;
  std::string text;
  // A missing id reads as false, so the first press unfolds.
  if (shellExpanded[id]) {
    shellExpanded[id] = false;
    // Ten lines or fewer look the same folded and unfolded, so only the flag changes.
    if (out->second.count() <= shellPreviewLines) return;
    text = shellForm(out->second, shellPreviewLines, i18n::M().ShellMoreClickFmt, width);
  } else {
    shellExpanded[id] = true;
    text = shellForm(out->second, shellExpandMaxLines, i18n::M().ShellMoreFmt, width);
  }
  replaceEntry(best, text);
  // Text already printed to the terminal's scrollback cannot be rewritten, so the new form is also
  // printed below.
  if (nativeScrollback) commit(text);
}

// --- Settings the screen's keys change.

void chatTUI::toggleVerboseReasoning(bool notify) {
  // Takes effect at once and stays for this session even if saving fails. Finished blocks are not
  // redrawn; the flag is read when a reasoning block closes.
  showReasoning = !showReasoning;
  // Only this one key, in the user's own file: the merged settings hold project values and
  // secrets that must not travel between files.
  if (!userConfigFile.empty()) {
    const bool on = showReasoning;
    Status saved = config::EditFile(userConfigFile, [on](config::Config* c) { return config::SetShowReasoning(c, on); });
    if (!saved.ok()) notice("verbose: " + saved.error().Text());
  }
  // notify silences only the on/off message; a failed save is reported either way.
  if (notify) {
    notice(showReasoning ? i18n::M().VerboseOn : i18n::M().VerboseOff);
  }
}

}  // namespace vusk::chat

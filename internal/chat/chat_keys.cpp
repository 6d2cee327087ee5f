// Keys and mouse of the chat screen: the order in which a key is offered (scroll keys, the
// approval banner, history and queue, the screen's own keys, the composer), the submit of the
// composer's text, the double-press windows of Esc and Ctrl+C, and the mouse wheel, selection
// and the click that unfolds shell output.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/theme.h"
#include "internal/control/compose.h"
#include "internal/fileref/refs.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kEscWindow = std::chrono::milliseconds(600);
constexpr auto kCtrlCWindow = std::chrono::milliseconds(1500);
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The key's name as the screen compares it; the terminal layer spells Meta as "alt+".
std::string keyName(const tui::InputEvent& ev) {
  if (ev.key.rfind("alt+", 0) == 0) return "meta+" + ev.key.substr(4);
  return ev.key;
}

// Bytes the terminal layer could not decode: an unknown escape sequence or invalid UTF-8.
bool undecodable(const tui::InputEvent& ev) {
  return ev.key == "unknown" || ev.text.find(kReplacement) != std::string::npos ||
         ev.key.find(kReplacement) != std::string::npos;
}

bool within(Clock::time_point last, std::chrono::milliseconds window) {
  return last != Clock::time_point{} && Clock::now() - last < window;
}

}  // namespace

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first `n` code points of `s`.
std::string firstCodePoints(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) tui::DecodeRune(s, pos);
  return std::string(s.substr(0, pos));
}

int pastedLineCount(std::string_view text) {
  if (text.empty()) return 0;
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

void chatTUI::clearComposer() {
  input.Reset();
  pastedBlocks.clear();
  closeCompletion();
  growInputToFit();
}

void chatTUI::growInputToFit() {
  input.SetWidth(std::max(1, width - 4));
  int rows = std::clamp(input.VisualRows(), 1, maxInputRows);
  input.SetHeight(rows);
}

void chatTUI::endBrowsing() {
  submittedInputCursor = -1;
  submittedInputDraft.clear();
  queueEditCursor = -1;
  queueEditDraft.clear();
}

void chatTUI::rememberSubmittedInput(const std::string& line) {
  if (submittedInputs.empty() || submittedInputs.back() != line) submittedInputs.push_back(line);
  submittedInputCursor = -1;
  submittedInputDraft.clear();
}

// Browsing a list of earlier texts with Up and Down: the first step saves the composer's text
// and shows the newest entry; a step past the newest ends browsing and restores the saved text.
bool chatTUI::browse(const std::vector<std::string>& list, int& cursor, std::string& draft, int delta) {
  if (list.empty()) return false;
  int target;
  if (cursor < 0) {
    if (delta > 0) return false;
    draft = input.Value();
    target = static_cast<int>(list.size()) - 1;
  } else {
    target = std::max(0, cursor + delta);
  }
  if (target < static_cast<int>(list.size())) {
    cursor = target;
    input.SetValue(list[static_cast<size_t>(target)]);
  } else {
    cursor = -1;
    input.SetValue(draft);
    draft.clear();
  }
  growInputToFit();
  return true;
}

bool chatTUI::recallSubmittedInput(int delta) {
  // Up on a later row of the composer moves its cursor instead.
  if (submittedInputCursor < 0 && input.CursorLine() != 0) return false;
  return browse(submittedInputs, submittedInputCursor, submittedInputDraft, delta);
}

bool chatTUI::navigateQueue(int delta) { return browse(pendingInterject, queueEditCursor, queueEditDraft, delta); }

void chatTUI::toComposer(const tui::InputEvent& ev) {
  const std::string k = keyName(ev);
  if (k == "meta+enter" || k == "ctrl+j" || k == "shift+enter") {
    if (codePoints(input.Value()) < composerCharLimit) input.InsertNewline();
  } else {
    const std::string before = input.Value();
    input.HandleEvent(ev);
    if (codePoints(input.Value()) > composerCharLimit) input.SetValue(before);
  }
  growInputToFit();
  updateCompletion();
}

bool chatTUI::handleApprovalKey(const tui::InputEvent& ev) {
  if (!pendingApproval) return false;
  std::string k = ev.key;
  if (k != "esc" && k != "enter" && k != "ctrl+c") k = ToLowerASCII(ev.text);
  const event::Approval a = *pendingApproval;
  auto answer = [&](bool allow, bool session, bool save) {
    pendingApproval.reset();
    if (allow && a.Tool == "exit_plan_mode") planMode = false;
    if (ctrl) ctrl->Approve(a.ID, allow, session, save);
  };
  const bool grants = k == "2" || k == "a" || k == "3" || k == "p";
  if (grants && approvalChoicesHidden && a.Tool != "exit_plan_mode") {
    notice(i18n::M().ToolApprovalChoiceHidden);
    return true;
  }
  if (k == "1" || k == "y" || k == "enter") answer(true, false, false);
  else if (k == "2" || k == "a") answer(true, true, false);
  else if (k == "3" || k == "p") answer(true, true, true);
  else if (k == "4" || k == "n" || k == "esc") answer(false, false, false);
  else if (k == "ctrl+c") {
    if (ctrl) ctrl->Cancel();
    answer(false, false, false);
  }
  return true;
}

void chatTUI::handleKey(const tui::InputEvent& ev) {
  if (undecodable(ev)) return;
  const std::string k = keyName(ev);
  // 1. Any key ends the selection; only the copy keys use what it held.
  const bool hadSelection = sel.active && !sel.empty();
  const std::string selected = hadSelection ? selectedText() : "";
  sel = selection{};
  // 2. Scrolling, whatever is open.
  if (k == "pgup") {
    if (yOffset > 0) scrollBy(-viewportHeight);
    return;
  }
  if (k == "pgdown") return scrollBy(viewportHeight);
  if (k == "ctrl+end") {
    yOffset = maxOffset();
    return;
  }
  if (k == "ctrl+home") {
    yOffset = 0;
    return;
  }
  if (k == "ctrl+z") {
    if (host_) host_->suspend();
    return;
  }
  // 3. The question chooser, then the conversation overlays, take every other key while open;
  // a typed answer goes through the composer.
  if (chooser) {
    if (!chooser->typing) return handleChooserKey(k, ev.text);
    if (handleChooserTyping(k)) return;
    return toComposer(ev);
  }
  if (rewind) return handleRewindKey(k, ev.text);
  if (resumePick) return handleResumePickerKey(k, ev.text);
  if (clearConfirm) return handleClearConfirmKey(k, ev.text);
  if (overlay) {
    std::shared_ptr<chatOverlay> open = overlay;  // the overlay may close itself
    return open->key(*this, !ev.text.empty() && ev.text != " " ? ev.text : (k == " " ? "space" : k));
  }
  // 4. The approval banner takes every other key while it is shown.
  if (handleApprovalKey(ev)) return;
  // 5. The completion popup: its keys, and the Enter or Esc it lets through.
  if (handleCompletionKey(k)) return;
  // 6. History and queue.
  if (k == "up" || k == "down") {
    const int delta = k == "up" ? -1 : 1;
    if (state == tuiRunning ? navigateQueue(delta) : recallSubmittedInput(delta)) return;
  } else if (k != "enter") {
    endBrowsing();
  }
  // 7. The screen's own keys.
  if (k == "esc") {
    if (state == tuiRunning) {
      if (bubblePending) {
        unsendPending();
      } else if (ctrl) {
        ctrl->Cancel();
        if (!ctrl->Running()) state = tuiIdle;
      }
      return;
    }
    // A compaction, a summary or a prompt fetch still waiting ends as a turn would.
    if (cancelWaits()) return;
    if (!TrimSpace(input.Value()).empty()) {
      clearComposer();
      return;
    }
    if (within(lastEsc, kEscWindow)) {
      lastEsc = {};
      return openRewind();
    }
    lastEsc = Clock::now();
    return;
  }
  if (k == "enter") return submit();
  if (k == "ctrl+b") return toggleShellOutput();
  if (k == "ctrl+o") return toggleVerboseReasoning(state == tuiIdle);
  if (k == "ctrl+d") {
    if (host_) host_->quit();
    return;
  }
  if (k == "ctrl+c" || k == "meta+c" || k == "super+c") return handleCopyInterruptQuit(hadSelection, selected);
  if (k == "ctrl+y" || k == "meta+y" || k == "super+y") {
    if (!ctrl) return;
    if (ctrl->ToolApprovalMode() == "yolo") {
      ctrl->SetToolApprovalMode(yoloRestoreToolApprovalMode == "auto" ? "auto" : "ask");
      yoloRestoreToolApprovalMode.clear();
    } else {
      yoloRestoreToolApprovalMode = ctrl->ToolApprovalMode() == "auto" ? "auto" : "ask";
      ctrl->SetToolApprovalMode("yolo");
    }
    return;
  }
  if (k == "shift+tab") {
    if (!ctrl) return;
    planMode = !planMode;
    if (planMode) ctrl->ClearGoal();
    ctrl->SetPlanMode(planMode);
    return;
  }
  if (k == "ctrl+v" || k == "meta+v" || k == "super+v" || k == "ctrl+shift+v") {
    if (state != tuiRunning) pasteFromClipboard(false);
    return;
  }
  // 8. The composer.
  toComposer(ev);
}

void chatTUI::handleCopyInterruptQuit(bool hadSelection, const std::string& selected) {
  if (hadSelection) {
    if (host_) host_->copyToClipboard(selected);
    return;
  }
  if (state == tuiRunning) {
    if (bubblePending) return unsendPending();
    if (ctrl && ctrl->CancelRequested()) {
      ctrl->Cancel();
      if (host_) host_->quit();
      return;
    }
    if (ctrl) ctrl->Cancel();
    return;
  }
  if (!TrimSpace(input.Value()).empty()) {
    clearComposer();
    lastCtrlCAt = {};
    return;
  }
  if (within(lastCtrlCAt, kCtrlCWindow)) {
    if (host_) host_->quit();
    return;
  }
  lastCtrlCAt = Clock::now();
  notice(i18n::M().CtrlCQuitHint);
}

void chatTUI::submit() {
  const std::string text(TrimSpace(input.Value()));
  if (state == tuiRunning) {
    if (text.empty()) {
      yOffset = maxOffset();
      return;
    }
    // Folded pastes are expanded now: the queue outlives the composer's paste blocks.
    const std::string stored = expandPastedBlocks(text);
    if (queueEditCursor >= 0 && queueEditCursor < static_cast<int>(pendingInterject.size())) {
      pendingInterject[static_cast<size_t>(queueEditCursor)] = stored;
      notice(i18n::Sprintf("queue [%d] updated", queueEditCursor + 1));
    } else {
      pendingInterject.push_back(stored);
      notice("feedback queued — will send when the current turn finishes");
    }
    queueEditCursor = -1;
    queueEditDraft.clear();
    clearComposer();
    return;
  }
  if (text.empty()) {
    yOffset = maxOffset();
    return;
  }
  // A model switch in flight decides which controller the next line goes to: wait for it.
  if (modelSwitchPending) return;
  if (text == "exit" || text == "quit" || text == ":q") {
    if (host_) host_->quit();
    return;
  }
  rememberSubmittedInput(text);
  const auto& M = i18n::M();
  if (auto note = control::MemoryQuickAddNote(text)) {
    clearComposer();
    if (note->empty()) {
      notice(M.QuickRememberEmpty);
    } else if (ctrl) {
      auto saved = ctrl->QuickAdd("project", *note);
      notice(saved.ok() ? i18n::Sprintf(M.QuickRememberDoneFmt, *saved) : "memory: " + saved.error().Text());
    }
    return;
  }
  if (text[0] == '!') {
    clearComposer();
    return runShellLine(text);
  }
  std::string line = text;
  if (text[0] == '/' && text.rfind("//", 0) != 0) {
    if (auto ref = fileref::FileRefLine(text)) {
      line = *ref;
    } else {
      clearComposer();
      runSlashCommand(text);
      return;
    }
  }
  const std::string sent = expandPastedBlocks(line);
  input.Reset();
  closeCompletion();
  growInputToFit();
  if (ctrl) {
    auto [goal, started] = ctrl->AutoStartResearchGoal(sent);
    if (started) {
      pastedBlocks.clear();
      return startTurnWithRaw("Start pursuing the active goal now.", line, line, goal);
    }
    if (ctrl->HasRefs(sent) && host_) {
      std::shared_ptr<control::SessionAPI> c = ctrl;
      const std::string raw = withImagePaths(line);
      host_->spawn([c, sent, line, raw](const Context& ctx) -> std::function<void(chatTUI&)> {
        auto [block, errs] = c->ResolveRefs(ctx, sent);
        return [sent, line, raw, block, errs](chatTUI& m) {
          for (const std::string& e : errs) m.notice(e);
          std::string toModel = block.empty() ? sent : "Referenced context:\n\n" + block + "\n\n" + sent;
          m.startTurnWithRaw(toModel, sent, line, raw);
        };
      });
      return;
    }
  }
  startTurnWithRaw(sent, sent, line, withImagePaths(line));
}

// "!command": runs in the session's shell; the output shows as a tool card of its own.
void chatTUI::runShellLine(const std::string& text) {
  const auto& M = i18n::M();
  const std::string command(TrimSpace(std::string_view(text).substr(1)));
  if (command.empty()) {
    notice(M.ShellExecEmpty);
    return;
  }
  startRunning();
  bubbleStartIdx = transcript.size();
  commit("");
  commit(renderUserBubble(text, width, planMode));
  turnDiscarded = bubblePending = false;
  pendingRestore.clear();
  if (ctrl && !ctrl->RunShell(command)) {
    state = ctrl->Running() ? tuiRunning : tuiIdle;
    notice("the command did not run: a turn is still under way");
  }
}

void chatTUI::handleMouse(const tui::InputEvent& ev) {
  if (nativeScrollback) return;
  const int button = ev.button & ~(4 | 8 | 16 | 32);
  const bool motion = (ev.button & 32) != 0;
  if (ev.press && (ev.button & 64) != 0) {
    scrollBy((ev.button & 1) == 0 ? -3 : 3);  // 64: wheel up, 65: wheel down
    return;
  }
  const int row = std::clamp(ev.y, 0, std::max(0, viewportHeight - 1));
  const int col = std::clamp(ev.x, 0, viewportWidth);
  if (motion) {
    if (sel.active) sel.head = {yOffset + row, col};
    return;
  }
  if (!ev.press) {
    if (button == 0 && sel.active && sel.empty()) sel = selection{};
    return;
  }
  if (button == 0 && ev.y < viewportHeight) {
    const int idx = ev.y + yOffset;
    if (idx >= 0 && idx < static_cast<int>(wrappedLines.size())) {
      const std::string& l = wrappedLines[static_cast<size_t>(idx)];
      // The folded output's hint row, in either language: "… 12 more lines (click/Ctrl+B)".
      if (l.find("…") != std::string::npos && l.find("Ctrl+B") != std::string::npos) {
        return toggleShellOutput();
      }
    }
    sel = selection{true, {yOffset + row, col}, {yOffset + row, col}};
    return;
  }
  if (button == 2 && sel.active && !sel.empty()) {
    if (host_) host_->copyToClipboard(selectedText());
    sel = selection{};
  }
}

std::string chatTUI::selectedText() const {
  if (!sel.active || sel.empty()) return "";
  selPos a = sel.anchor, b = sel.head;
  if (b.line < a.line || (b.line == a.line && b.col < a.col)) std::swap(a, b);
  std::string out;
  for (int i = a.line; i <= b.line && i < static_cast<int>(wrappedLines.size()); ++i) {
    const std::string& line = wrappedLines[static_cast<size_t>(i)];
    const int from = i == a.line ? a.col : 0;
    const int to = i == b.line ? b.col : tui::StringWidth(line);
    std::string head = tui::TruncateWidth(line, to);
    std::string cut;
    // Drop the first `from` cells of the head, escapes and all.
    int cells = 0;
    for (size_t pos = 0; pos < head.size();) {
      if (head[pos] == '\x1b') {
        pos += tui::EscapeLength(head, pos);
        continue;
      }
      int w = 0;
      size_t n = tui::NextGrapheme(head, pos, w);
      if (cells >= from) cut.append(head, pos, n);
      cells += w;
      pos += n;
    }
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    if (i > a.line) out += '\n';
    out += cut;
  }
  return out;
}

}  // namespace vusk::chat

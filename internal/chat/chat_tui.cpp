// The chat screen's model: construction, the update loop with its layout pass, the agent events
// and the flow of a turn (start, take-back, end, the queue of messages typed meanwhile).
#include "internal/chat/chat_tui.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <tuple>
#include <cstdlib>
#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/billing/balance.h"
#include "internal/boot/remember.h"
#include "internal/chat/usage_line.h"
#include "internal/chat/diffview.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/chat/theme_styles.h"
#include "internal/chat/toolcard.h"
#include "internal/chat/view_helpers.h"
#include "internal/config/load.h"
#include "internal/hook/spawn.h"
#include "internal/hook/trust.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::chat {

void eventSink::Emit(const event::Event& e) { EmitMoved(event::Event(e)); }

void eventSink::EmitMoved(event::Event&& e) {
  const bool text = e.Kind == event::Kind::Text;
  const bool lineEnd = text && e.Text.find('\n') != std::string::npos;
  // Sent outside the lock: a send waits while the queue is full, and the loop's end (setWake)
  // must not wait for it. The assembly hands events over one at a time, so the order of the
  // decisions below is that of the events.
  ch_->Send(std::move(e));
  std::lock_guard lock(mu_);
  const bool quiet = text && !lineEnd && lastWasText_ && ++quiet_ < quietWakeEvery;
  lastWasText_ = text;
  if (quiet) return;
  quiet_ = 0;
  // The waker never blocks (a flag or one byte into a non-blocking pipe): it is called under the
  // lock rather than copied out for every delta.
  if (wake_) wake_();
}

void eventSink::setWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

bool isTermuxTerminal() {
  for (const char* name : {"TERMUX_VERSION", "TERMUX_APP_PID", "TERMUX__PREFIX"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  const char* prefix = std::getenv("PREFIX");
  return prefix != nullptr && std::string_view(prefix).find("/com.termux/") != std::string_view::npos;
}

std::function<bool()> detectTermuxTerminal = isTermuxTerminal;

Result<config::Config> loadChatConfig() {
  const std::string root = boot::ResolveWorkspaceRoot("");
  return config::LoadForRoot(root.empty() ? "." : root, hook::IsTrusted(root));
}

std::vector<config::PluginEntry> heldBackPlugins() {
  const std::string root = boot::ResolveWorkspaceRoot("");
  if (hook::IsTrusted(root)) return {};
  Result<config::Config> loaded = config::LoadForRoot(root.empty() ? "." : root, false);
  Result<config::Config> all = config::LoadForRoot(root.empty() ? "." : root, true);
  if (!loaded.ok() || !all.ok()) return {};
  std::vector<config::PluginEntry> out;
  for (const config::PluginEntry& p : all->Plugins) {
    const bool used = std::any_of(loaded->Plugins.begin(), loaded->Plugins.end(),
                                  [&](const config::PluginEntry& q) { return q.Name == p.Name; });
    if (!used) out.push_back(p);
  }
  return out;
}

namespace {

// The content width: one column is kept for the scroll bar in full-screen mode.
int contentWidth(int w, bool native) { return std::max(1, native ? w : w - 1); }

}  // namespace

chatTUI::chatTUI(std::shared_ptr<control::SessionAPI> c, std::string miss,
                 std::shared_ptr<eventQueue> events, int termW)
    : ctrl(std::move(c)), missing(std::move(miss)), eventCh(std::move(events)) {
  input.SetHeight(1);
  input.SetWidth(std::max(1, termW - 4));
  applyTextareaTheme(input);
  input.Focus(true);
  spinner.SetStyle(themeStyle(activeCLITheme().accent));
  nativeScrollback = detectTermuxTerminal();
  showReasoning = nativeScrollback;
  renderer = newMarkdownRenderer(contentWidth(termW, nativeScrollback));
  if (ctrl) {
    label = ctrl->Label();
    history = ctrl->History();
  }
}

void chatTUI::Init(chatHost* host) {
  host_ = host;
  fetchBalance();
  runStatusline();
  refreshGitStatus();
}

// The cancel of one background wait, handed over by the task that runs it; an Esc before the
// task has made its context ends that context as soon as it is made.
struct chatTUI::backgroundWait {
  std::mutex mu;
  std::function<void()> cancel;
  bool ended = false;

  void attach(std::function<void()> fn) {
    std::unique_lock lock(mu);
    if (ended) {
      lock.unlock();
      fn();
      return;
    }
    cancel = std::move(fn);
  }
  void end() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      ended = true;
      fn = std::move(cancel);
      cancel = nullptr;
    }
    if (fn) fn();
  }
};

void chatTUI::spawnWait(std::function<std::function<void(chatTUI&)>(const Context&)> work) {
  if (!host_) return;
  auto wait = std::make_shared<backgroundWait>();
  waits_.push_back(wait);
  host_->spawn([work = std::move(work), wait](const Context& ctx) -> std::function<void(chatTUI&)> {
    auto [own, cancel] = Context::WithCancel(ctx);
    wait->attach(cancel);
    auto apply = work(own);
    wait->end();
    return [apply = std::move(apply), wait](chatTUI& m) {
      std::erase(m.waits_, wait);
      if (apply) apply(m);
    };
  });
}

bool chatTUI::cancelWaits() {
  if (waits_.empty()) return false;
  for (const auto& wait : waits_) wait->end();
  waits_.clear();
  return true;
}

std::vector<std::string> chatTUI::takeCommitted() {
  std::vector<std::string> out;
  out.swap(pendingCommit_);
  return out;
}

void chatTUI::commit(std::string line) {
  transcript.push_back(line);
  if (nativeScrollback) pendingCommit_.push_back(std::move(line));
}

void chatTUI::commitSpacer() {
  if (!transcript.empty() && !TrimSpace(transcript.back()).empty()) commit("");
}

namespace {

// "  · " and the note. The note's own lines keep their layout (only the first gets the prefix);
// a line too long for the width wraps, and its wrapped rows are indented, never at column 0.
std::string noticeBlock(const std::string& prefix, const std::string& safe, int width) {
  constexpr std::string_view kIndent = "  ";
  const int limit = std::max(10, width - static_cast<int>(kIndent.size()));
  std::string out;
  bool firstLine = true;
  for (std::string_view line : tui::SplitLines(safe)) {
    const std::string text = firstLine ? prefix + std::string(line) : std::string(line);
    if (!firstLine) out += '\n';
    firstLine = false;
    if (tui::StringWidth(text) <= limit) {
      out += text;
      continue;
    }
    const std::string wrapped = tui::Wrap(text, limit);
    bool firstRow = true;
    for (std::string_view row : tui::SplitLines(wrapped)) {
      if (!firstRow) out += "\n" + std::string(kIndent);
      firstRow = false;
      out += row;
    }
  }
  return out;
}

}  // namespace

int chatTUI::renderWidth() const { return contentWidth(width, nativeScrollback); }

void chatTUI::notice(const std::string& text) {
  commit(paint(activeCLITheme().faint, noticeBlock("  · ", tui::Sanitize(text), renderWidth())));
}

void chatTUI::noticePainted(const std::string& text) {
  commit(noticeBlock(paint(activeCLITheme().faint, "  · "), text, renderWidth()));
}

void chatTUI::replaceEntry(int idx, std::string text) {
  if (!validIdx(idx)) return;
  transcript[static_cast<size_t>(idx)] = std::move(text);
  transcriptDirty = true;
}

// ---------------------------------------------------------------------------------------------
// Update loop.

void chatTUI::Update(const chatMsg& msg) {
  eventsShowedNothing_ = false;
  // A spinner step changes one glyph of the working line, never a row count: no layout pass.
  if (std::holds_alternative<spinnerTickMsg>(msg)) return update(msg);
  const size_t lenBefore = transcript.size();
  const int widthBefore = width;
  const bool atBottom = yOffset >= maxOffset();
  update(msg);
  if (eventsShowedNothing_) return;
  layoutPass(lenBefore, widthBefore, atBottom);
}

int chatTUI::maxOffset() const {
  return std::max(0, static_cast<int>(wrappedLines.size()) - viewportHeight);
}

void chatTUI::scrollBy(int rows) { yOffset = std::clamp(yOffset + rows, 0, maxOffset()); }

void chatTUI::layoutPass(size_t lenBefore, int widthBefore, bool atBottomBefore) {
  const int cw = contentWidth(width, nativeScrollback);
  viewportWidth = cw;
  approvalShort = false;
  statusLineCount = computeStatusLineCount(width);
  // The banner gets the rows first: everything else gives way before its top is cut.
  if (pendingApproval && bottomRows() + 1 > height) {
    approvalShort = true;
    statusLineCount = computeStatusLineCount(width);
  }
  approvalChoicesHidden = approvalShort && bottomRows() + 1 > height;
  statusShort = false;
  listRows = 0;
  if (!pendingApproval && bottomRows() + 1 > height) {
    statusShort = true;
    statusLineCount = computeStatusLineCount(width);
  }
  if ((chooser || resumePick || rewind) && !pendingApproval && bottomRows() + 1 > height) {
    int others = bottomRows();
    for (const std::string& list : {renderChooser(), renderResumePicker(), renderRewind()}) {
      if (!list.empty()) others -= static_cast<int>(std::count(list.begin(), list.end(), '\n')) + 1;
    }
    listRows = std::max(3, height - 1 - others);
  }
  const int heightBefore = viewportHeight;
  viewportHeight = std::max(1, height - bottomRows());
  // A banner or a taller composer shrinks the viewport; a reader at the bottom stays there.
  if (viewportHeight != heightBefore && atBottomBefore) yOffset = maxOffset();
  if (transcript.size() != lenBefore || width != widthBefore || transcriptDirty) {
    if (wrapWidth_ != cw) {
      wrapSrc_.clear();
      wrapOut_.clear();
      wrapWidth_ = cw;
      wrapEntriesBuilt_ = 0;
    }
    wrapSrc_.resize(transcript.size());
    wrapOut_.resize(transcript.size());
    // The lines of the entries before the first changed one are kept as they stand: a delta
    // re-lays out only its own entry and what follows it.
    size_t from = 0, keptLines = 0;
    if (wrappedLines.size() == wrapLinesBuilt_) {
      while (from < std::min(transcript.size(), wrapEntriesBuilt_) && !wrapOut_[from].empty() &&
             wrapSrc_[from] == transcript[from]) {
        keptLines += wrapOut_[from].size();
        ++from;
      }
    }
    wrappedLines.resize(keptLines);
    for (size_t i = from; i < transcript.size(); ++i) {
      if (wrapOut_[i].empty() || wrapSrc_[i] != transcript[i]) {
        wrapSrc_[i] = transcript[i];
        wrapOut_[i].clear();
        std::string w = wrapTranscript(transcript[i], cw);
        for (std::string_view l : tui::SplitLines(w)) wrapOut_[i].emplace_back(l);
      }
      wrappedLines.insert(wrappedLines.end(), wrapOut_[i].begin(), wrapOut_[i].end());
    }
    wrapEntriesBuilt_ = transcript.size();
    wrapLinesBuilt_ = wrappedLines.size();
    if (atBottomBefore) yOffset = maxOffset();
  }
  if (forceGotoBottom) {
    yOffset = maxOffset();
    forceGotoBottom = false;
  }
  yOffset = std::clamp(yOffset, 0, maxOffset());
  transcriptDirty = false;
}

void chatTUI::update(const chatMsg& msg) {
  if (const auto* k = std::get_if<keyMsg>(&msg)) return handleKey(k->ev);
  if (const auto* m = std::get_if<mouseMsg>(&msg)) return handleMouse(m->ev);
  if (const auto* p = std::get_if<pasteMsg>(&msg)) return handlePaste(p->text);
  if (const auto* ws = std::get_if<windowSizeMsg>(&msg)) return onWindowSize(ws->width, ws->height);
  if (const auto* ae = std::get_if<agentEventMsg>(&msg)) return onAgentEvent(&ae->ev);
  if (std::holds_alternative<queuedEventsMsg>(msg)) return onAgentEvent(nullptr);
  if (std::holds_alternative<spinnerTickMsg>(msg)) {
    if (state == tuiRunning) spinner.Tick(std::chrono::steady_clock::now());
    return;
  }
  if (std::holds_alternative<elapsedTickMsg>(msg)) {
    if (state != tuiRunning) return;
    elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now() - runStart)
                                   .count());
    tickToolRunning();
    return;
  }
  if (const auto* a = std::get_if<applyMsg>(&msg)) {
    if (a->fn) a->fn(*this);
  }
}

void chatTUI::onWindowSize(int w, int h) {
  // Native scrollback draws and prints every row a cell short of the edge (the inline renderer
  // keeps the cursor out of the pending-wrap state): everything is laid out a cell narrower, so
  // that no row loses its last cell.
  if (nativeScrollback) w = std::max(1, w - 1);
  width = w;
  height = h;
  input.SetWidth(std::max(1, w - 4));
  renderer = newMarkdownRenderer(contentWidth(w, nativeScrollback));
  if (started) return;
  started = true;
  const int rw = contentWidth(w, nativeScrollback);
  std::string first = renderTUIBanner(label, missing, rw);
  if (!history.empty()) {
    mdRenderer fresh = newMarkdownRenderer(rw);
    for (const std::string& s : replaySectionsFor(history, rw, fresh)) first += s;
  }
  while (!first.empty() && first.back() == '\n') first.pop_back();
  commit(first);
  history.clear();
}

// ---------------------------------------------------------------------------------------------
// Agent events and the turn flow.

void chatTUI::onAgentEvent(const event::Event* first) {
  bool turnEnded = false, filesMayHaveChanged = false, textOnly = true;
  auto note = [&](const event::Event& e) {
    turnEnded = turnEnded || e.Kind == event::Kind::TurnDone;
    filesMayHaveChanged = filesMayHaveChanged || (e.Kind == event::Kind::ToolResult && !e.Tool.ReadOnly);
    textOnly = textOnly && e.Kind == event::Kind::Text;
  };
  // What answer text can change besides the answer's slot: a retry note, the unsend state.
  auto shown = [this] {
    return std::make_tuple(transcript.size(), state, retryAttempt, retryMax, bubblePending, pendingRestore.empty(),
                           reasoningLineIdx, answerIdx);
  };
  const auto before = shown();
  if (first) {
    ingestEvent(*first);
    note(*first);
  }
  if (eventCh) {
    // Taken as a batch: one lock, and no event moved out of the queue one by one. The batch's
    // storage is kept from pass to pass (a fresh one would be allocated each time) unless a
    // command run from here takes events itself.
    std::optional<std::deque<event::Event>> nested;
    std::deque<event::Event>& batch = takingEvents_ ? nested.emplace() : eventBatch_;
    const bool outer = !takingEvents_;
    takingEvents_ = true;
    eventCh->TryRecvMany(batch, maxEventDrain);
    for (const event::Event& e : batch) {
      ingestEvent(e);
      note(e);
    }
    batch.clear();
    if (outer) takingEvents_ = false;
  }
  renderStreamedAnswer();
  eventsShowedNothing_ = textOnly && !transcriptDirty && shown() == before;
  if (turnEnded || filesMayHaveChanged) refreshGitStatus();
  if (!turnEnded) return;
  fetchBalance();
  runStatusline();
  if (!pendingInterject.empty() && state == tuiIdle) {
    std::string q = pendingInterject.front();
    pendingInterject.erase(pendingInterject.begin());
    queueEditCursor = -1;
    queueEditDraft.clear();
    // A command typed during the turn runs now, as if typed now: it never reaches the model.
    if (q.size() > 1 && q[0] == '/' && q[1] != '/') return runSlashCommand(q);
    if (q[0] == '!') return runShellLine(q);
    startTurnWithRaw(q, q, q, q);
  }
}

void chatTUI::finalizeStreamed() {
  collapseToolOutput(toolStreamID, "");
  commitReasoning();
  commitPending();
}

void chatTUI::ingestEvent(const event::Event& e) {
  using event::Kind;
  if (e.Kind == Kind::MCPSurfaceReady && overlay) overlay->toolServersReady(*this);
  if (e.Kind == Kind::Retrying) {
    retryAttempt = e.RetryAttempt;
    retryMax = e.RetryMax;
    return;
  }
  retryAttempt = retryMax = 0;
  if (turnDiscarded) {
    if (e.Kind == Kind::TurnDone) {
      turnDiscarded = false;
      state = tuiIdle;
    }
    return;
  }
  if (e.Kind != Kind::TurnStarted && e.Kind != Kind::TurnDone) {
    bubblePending = false;
    pendingRestore.clear();
  }
  const cliPalette& p = activeCLITheme();
  switch (e.Kind) {
    case Kind::TurnStarted:
    case Kind::Steer:
    case Kind::Retrying:
      break;
    case Kind::Reasoning:
      openReasoning();
      streamReasoning(!e.Reasoning.empty() ? e.Reasoning : e.Text);
      break;
    case Kind::Text:
      commitReasoning();
      pending += e.Text;
      streamAnswer();
      break;
    case Kind::Message:
      commitReasoning();
      commitPending();
      break;
    case Kind::ToolDispatch: {
      if (e.Tool.Partial) break;
      finalizeStreamed();
      if (e.Tool.Name == "todo_write" || e.Tool.Name == "exit_plan_mode") break;
      commitSpacer();
      // Cards fit the transcript's width (the scroll bar takes the last column), so that a cut
      // argument keeps its closing parenthesis on the card's own row.
      if (auto rows = diffBlock(e.Tool.Name, e.Tool.Args, e.Tool.FileDiff, renderWidth(), diffMaxLines); !rows.empty()) {
        for (std::string& row : rows) commit(std::move(row));
        break;
      }
      commit(toolCard(e.Tool.Name, e.Tool.Args, renderWidth()));
      beginToolRunning(e.Tool.ID);
      break;
    }
    case Kind::ToolResult:
      collapseToolOutput(e.Tool.ID, e.Tool.Output);
      if (e.Tool.Name == "todo_write" && e.Tool.Err.empty()) todoArgs = e.Tool.Args;
      if (!e.Tool.Err.empty()) {
        finalizeStreamed();
        std::string name = tui::Sanitize(toolDisplayName(e.Tool.Name));
        if (colorEnabled()) name = "\x1b[1m" + name + "\x1b[0m";
        commit("  " + paint(p.err, "●") + " " + name + " " + paint(p.err, "⊘ " + viewToolError(e.Tool.Err)));
      }
      break;
    case Kind::Usage: {
      if (e.Usage) turnTokens += e.Usage->CompletionTokens;
      std::string line = FormatUsageLine(e.Usage, e.Pricing, e.CacheDiagnostics);
      if (!line.empty()) {
        finalizeStreamed();
        commit(paint(p.faint, line));
      }
      break;
    }
    case Kind::Notice:
      finalizeStreamed();
      commit(std::string("  ") + (e.Level == event::Level::Warn ? "!" : "·") + " " + viewEngineText(e.Text));
      break;
    case Kind::Phase:
      finalizeStreamed();
      commit("[" + tui::Sanitize(e.Text) + "]");
      break;
    case Kind::ApprovalRequest:
      pendingApproval = e.Approval;
      break;
    case Kind::AskRequest:
      finalizeStreamed();
      openChooser(e.Ask);
      break;
    case Kind::TurnDone:
      turnEnd(e);
      break;
    case Kind::CompactionStarted:
      finalizeStreamed();
      commit(paint(p.faint, "  ⋯ " + i18n::M().CompactionWorking));
      break;
    case Kind::CompactionDone:
      if (!e.Compaction.Summary.empty()) {
        finalizeStreamed();
        const auto& M = i18n::M();
        std::string trig = e.Compaction.Trigger == "auto"     ? M.CompactionAuto
                           : e.Compaction.Trigger == "manual" ? M.CompactionManual
                                                              : e.Compaction.Trigger;
        commit(paint(p.accent, "◆ " + i18n::Sprintf("%s · %d %s · %s", M.CompactionTitle,
                                                       e.Compaction.Messages, M.CompactionUnit,
                                                       tui::Sanitize(trig))));
        std::string summary = e.Compaction.Summary;
        while (!summary.empty() && summary.back() == '\n') summary.pop_back();
        for (std::string_view l : tui::SplitLines(summary)) commit(paint(p.faint, "  │ " + tui::Sanitize(l)));
        if (!e.Compaction.Archive.empty()) commit(paint(p.faint, "  │ archived " + tui::Sanitize(e.Compaction.Archive)));
      }
      break;
    case Kind::ToolProgress:
      streamToolOutput(e.Tool.ID, e.Tool.Output);
      break;
    case Kind::MCPSurfaceReady:
      break;
  }
}

void chatTUI::turnEnd(const event::Event& e) {
  commitReasoning();
  commitPending();
  bubblePending = false;
  pendingRestore.clear();
  state = tuiIdle;
  queueEditCursor = -1;
  queueEditDraft.clear();
  if (!pendingPastes.empty()) {
    std::erase_if(pastedBlocks, [&](const pastedBlock& b) {
      return std::find(pendingPastes.begin(), pendingPastes.end(), b.label) != pendingPastes.end();
    });
    pendingPastes.clear();
  }
  if (e.Err && !e.Err->Text().empty() && e.Err->Text().find("context canceled") == std::string::npos) {
    commit(wrapForViewport(i18n::M().ErrorPrefix + " " + tui::Sanitize(e.Err->Text()), width,
                           activeCLITheme().warn));
  }
}

void chatTUI::startRunning() {
  state = tuiRunning;
  runStart = std::chrono::steady_clock::now();
  elapsed = 0;
  turnTokens = 0;
  spinner.Start(runStart);
}

void chatTUI::startTurnWithRaw(const std::string& sent, const std::string& displayed,
                               const std::string& restore, const std::string& raw) {
  commitReasoning();
  commitPending();
  pendingRestore = restore;
  pendingPastes.clear();
  for (const pastedBlock& b : pastedBlocks) {
    if (restore.find(b.label) != std::string::npos) pendingPastes.push_back(b.label);
  }
  bubbleStartIdx = transcript.size();
  commit("");
  commit(renderUserBubble(displayed, width, planMode));
  bubblePending = true;
  turnDiscarded = false;
  startRunning();
  if (ctrl && ctrl->SendWithRaw(sent, raw)) return;
  // Refused (a turn or a session change is under way): nothing was sent, so the message goes
  // back where it came from rather than look sent.
  transcript.resize(bubbleStartIdx);
  transcriptDirty = true;
  bubblePending = false;
  pendingRestore.clear();
  pendingPastes.clear();
  state = ctrl && ctrl->Running() ? tuiRunning : tuiIdle;
  input.SetValue(restore);
  growInputToFit();
  notice("the message was not sent: another turn or a session change is still under way; it is back in the composer");
}

void chatTUI::unsendPending() {
  input.SetValue(pendingRestore);
  growInputToFit();
  transcript.resize(std::min(transcript.size(), bubbleStartIdx));
  transcriptDirty = true;
  answerIdx = reasoningLineIdx = reasoningTextIdx = -1;
  pending.clear();
  answerFlushed = 0;
  answerRenderDue = false;
  answerBoundary = markdownBoundary();
  reasoning.clear();
  bubblePending = false;
  pendingRestore.clear();
  pendingPastes.clear();
  turnDiscarded = true;
  if (ctrl) ctrl->TakeBack();
}

// ---------------------------------------------------------------------------------------------
// Background work: the balance and the status-line command.

void chatTUI::fetchBalance() {
  if (host_ == nullptr || !ctrl) return;
  std::shared_ptr<control::SessionAPI> c = ctrl;
  host_->spawn([c](const Context& ctx) -> std::function<void(chatTUI&)> {
    auto b = c->Balance(ctx);
    std::string text = b.ok() ? billing::Display(*b) : "";
    return [text](chatTUI& m) { m.balance = text; };
  });
}

void chatTUI::runStatusline() {
  if (host_ == nullptr || statuslineCmd.empty() || !ctrl) return;
  auto [used, window] = ctrl->ContextSnapshot();
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  json::Value payload = {{"contextUsed", used}, {"contextWindow", window}, {"cwd", ec ? "" : cwd}, {"model", label}};
  auto written = json::Write(payload);
  std::string in = (written.ok() ? *written : std::string("{}")) + "\n";
  std::string cmd = statuslineCmd;
  host_->spawn([cmd, in](const Context& ctx) -> std::function<void(chatTUI&)> {
    hook::SpawnResult r = hook::DefaultSpawner(ctx, {.Command = cmd, .Stdin = in, .Timeout = std::chrono::seconds(2)});
    std::string out(TrimSpace(r.Stdout));
    out = std::string(TrimSpace(out.substr(0, out.find('\n'))));
    out = tui::Sanitize(out);
    return [out](chatTUI& m) { m.statuslineOut = out; };
  });
}

}  // namespace vusk::chat

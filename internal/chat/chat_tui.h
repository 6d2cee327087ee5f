// The chat screen: one model (`chatTUI`) that drives a session controller and shows its events.
// Every key, mouse report, paste, window size, timer tick and background result is one message
// handed to `Update` on the one update task; `View` draws the model as a frame. The loop that
// runs the model on a terminal is chatProgram (chat_program.h); the controller's events reach
// the model through a bounded queue (`eventSink` on the sending side).
//
// Two display modes, fixed when the model is built: full-screen (the alternate screen with the
// transcript in a scrolling viewport) and native scrollback (Termux: only the bottom area is
// drawn in place; finished transcript lines are printed above it into the terminal's history).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/checkpoint/checkpoint.h"
#include "internal/chat/complete.h"
#include "internal/chat/gitstatus.h"
#include "internal/chat/md.h"
#include "internal/chat/theme.h"
#include "internal/config/config.h"
#include "internal/control/session_api.h"
#include "internal/event/event.h"
#include "internal/sessionfile/listing.h"
#include "internal/skill/skill.h"
#include "internal/tui/input.h"
#include "internal/tui/spinner.h"
#include "internal/tui/textarea.h"

namespace vusk::chat {

class chatTUI;

enum tuiState { tuiIdle = 0, tuiRunning = 1 };

inline constexpr size_t chatEventQueueCap = 1024;
inline constexpr int maxEventDrain = 512;
inline constexpr int maxInputRows = 5;
inline constexpr size_t composerCharLimit = 16384;

using eventQueue = Channel<event::Event>;

// The controller's sink: every event goes into the queue (blocking while it is full, so the
// agent slows down rather than drop events), then the loop is woken for those that can show
// something at once. Answer text shows a line at a time, so a text delta without a line end
// waits in the queue for the loop's next pass (the spinner's next step at the latest while a
// turn runs), unless it is the first text after another event: that one closes the reasoning
// block ("thought for"), ends the take-back window of the message just sent and clears a retry
// note. Every `quietWakeEvery`th waiting delta wakes the loop all the same, so that the queue
// never fills while the loop sleeps.
class eventSink : public event::Sink {
 public:
  static constexpr int quietWakeEvery = 256;
  eventSink(std::shared_ptr<eventQueue> ch, std::function<void()> wake)
      : ch_(std::move(ch)), wake_(std::move(wake)) {}
  void Emit(const event::Event& e) override;
  void EmitMoved(event::Event&& e) override;
  void setWake(std::function<void()> wake);

 private:
  std::shared_ptr<eventQueue> ch_;
  std::mutex mu_;
  std::function<void()> wake_;
  bool lastWasText_ = false;  // guarded by mu_, as the two below
  int quiet_ = 0;
};

// What the screen asks of the loop that runs it.
class chatHost {
 public:
  virtual ~chatHost() = default;
  virtual void quit() = 0;
  // Runs `work` on a task of its own (the context ends when the program does); the function it
  // returns is applied to the model on the update task.
  virtual void spawn(std::function<std::function<void(chatTUI&)>(const Context&)> work) = 0;
  virtual void suspend() = 0;
  virtual void copyToClipboard(const std::string& text) = 0;
  // Runs `run` (an outside program started and waited for) with the terminal handed over; the
  // screen is drawn anew afterwards. Hosts without a terminal cannot.
  virtual Status handOver(const std::function<Status()>& run) {
    (void)run;
    return Error::New("no terminal to hand over");
  }
};

// Messages of the update loop.
struct keyMsg { tui::InputEvent ev; };
struct mouseMsg { tui::InputEvent ev; };
struct pasteMsg { std::string text; };
struct windowSizeMsg { int width = 0, height = 0; };
struct agentEventMsg { event::Event ev; };
// The events waiting in the queue (at most maxEventDrain), taken in one batch.
struct queuedEventsMsg {};
struct spinnerTickMsg {};
struct elapsedTickMsg {};
struct applyMsg { std::function<void(chatTUI&)> fn; };
using chatMsg = std::variant<keyMsg, mouseMsg, pasteMsg, windowSizeMsg, agentEventMsg, queuedEventsMsg,
                             spinnerTickMsg, elapsedTickMsg, applyMsg>;

struct chatFrame {
  std::string content;  // rows joined by "\n"
  bool altScreen = true;
  bool mouse = true;
};

struct selPos {
  int line = 0, col = 0;
  bool operator==(const selPos&) const = default;
};
struct selection {
  bool active = false;
  selPos anchor, head;
  bool empty() const { return anchor == head; }
};

// The same boundary found over a growing buffer, looking at each new line once.
class markdownBoundary {
 public:
  // The length of the flushable prefix of `buffer`, which holds what the last call saw.
  size_t feed(std::string_view buffer);

 private:
  size_t scanned_ = 0;   // start of the first line not yet ended by "\n"
  size_t searched_ = 0;  // the buffer's length at the last call: no "\n" after scanned_ before it
  size_t boundary_ = 0;  // prefix length at the last blank complete line outside a fence
  bool fence_ = false;
};

// The rewind picker: the checkpointed turns (oldest first), the selected turn, the stage (0: a
// turn is picked, 1: an action) and the selected action.
struct rewindPicker {
  std::vector<checkpoint::Meta> metas;
  int sel = 0, stage = 0, scope = 0;
};

// The question chooser: the ask request's questions, the tab shown (the number of questions is
// the submit tab), the row under the cursor, the marked options and typed answer per question,
// and whether the composer takes a typed answer.
struct questionChooser {
  std::string id;
  std::vector<event::AskQuestion> questions;
  int tab = 0, cursor = 0;
  std::vector<std::map<int, bool>> sel;
  std::vector<std::string> custom;
  bool typing = false;
};

struct pastedBlock {
  std::string label, text;
  bool image = false;
};

// The resume picker: the recent sessions, the selected one and the one the controller runs
// (-1 when it is not listed).
struct resumePicker {
  std::vector<sessionfile::SessionInfo> sessions;
  int sel = 0, active = -1;
};

// The composer's completion popup: what it completes, its candidates, the selected one and the
// byte offset of the composer text where an accepted insert begins.
enum compKind { compNone = 0, compSlash, compSlashArg, compAt };
struct completionState {
  bool active = false;
  compKind kind = compNone;
  std::vector<compItem> items;
  int sel = 0;
  size_t replaceFrom = 0;
};
inline constexpr int maxCompRows = 8;
inline constexpr size_t maxCompItems = 200;
inline constexpr int diffFoldLimit = 40;
inline constexpr size_t foldedPasteMinChars = 1000;
inline constexpr int foldedPasteMinLines = 5;
inline constexpr size_t maxFileSearchItems = 20;
inline constexpr int helpMaxDynamicItems = 8;

// Builds a fresh controller for a model reference (a model switch); the screen then hands the
// conversation over to it (handOverConversation).
using controllerBuilder = std::function<Result<std::shared_ptr<control::SessionAPI>>(const std::string&)>;

// Moves the conversation from `old` to `next`: the old controller lets go of the session file
// and its audit log (one writer at a time), the new one continues the history there (a new file
// in its session folder when `path` is empty). On failure the old one writes again and the new
// one is released.
Status handOverConversation(control::SessionAPI& old, control::SessionAPI& next,
                            std::vector<provider::Message> history, const std::string& path);

// An overlay a manager opens over the chat screen (the tool-server manager, its import picker,
// the skill picker): while set it takes every key the screen does not keep for itself, and it
// is drawn in the bottom area in place of the composer.
class chatOverlay {
 public:
  virtual ~chatOverlay() = default;
  // `key` is the typed text, or the key's name when there is none or it is a blank.
  virtual void key(chatTUI& m, const std::string& key) = 0;
  virtual std::string render(chatTUI& m) = 0;
  // The agent reported that its tool servers are ready.
  virtual void toolServersReady(chatTUI& m) { (void)m; }
  // What the status line names while the overlay is open; empty: nothing.
  virtual std::string statusLabel() const { return ""; }
};

class chatTUI {
 public:
  chatTUI(std::shared_ptr<control::SessionAPI> ctrl, std::string missing,
          std::shared_ptr<eventQueue> events, int termW);

  // The commands run once when the program starts.
  void Init(chatHost* host);
  // One message, then the layout pass.
  void Update(const chatMsg& msg);
  chatFrame View();
  // After a spinner step and nothing else since the last View: that View's frame (`content`)
  // with only the spinner's glyph changed, without building the frame again. False when the
  // frame has no spinner where that View put it; a full View is needed then.
  bool stepSpinnerIn(std::string& content);
  // Rows the bottom area needs (composer, banners, status block).
  int bottomRows();
  // Lines committed since the last call (printed above the program in native scrollback mode).
  std::vector<std::string> takeCommitted();

  // --- Controller and configuration.
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string label, missing;
  std::optional<config::Config> cfg;
  std::string outputStyle, modelRef, effortLevel;
  controllerBuilder buildController;
  // Told of every controller the screen starts to drive after the first (a model switch), so
  // that the entry's signal task saves the conversation of the one in use.
  std::function<void(const std::shared_ptr<control::SessionAPI>&)> onControllerChanged;
  std::vector<std::shared_ptr<control::SessionAPI>> oldControllers;
  // Hands the conversation (`messages`, at `path`) over to `next` and makes it the screen's
  // controller; false, after a notice, when the hand-over failed and the old one stays.
  bool installController(const std::shared_ptr<control::SessionAPI>& next,
                         const std::vector<provider::Message>& messages, const std::string& path);
  std::vector<provider::Message> history;
  // Where a toggle of the reasoning display is saved (the user configuration file); empty: none.
  std::string userConfigFile;

  // --- Geometry and display.
  int width = 0, height = 0;
  bool nativeScrollback = false;
  bool started = false;
  int statusLineCount = 2;
  mdRenderer renderer{80};

  // --- Composer and input history.
  tui::TextArea input;
  tui::Spinner spinner;
  std::vector<std::string> submittedInputs;
  int submittedInputCursor = -1;
  std::string submittedInputDraft;
  std::vector<pastedBlock> pastedBlocks;
  int nextPasteID = 1;
  std::vector<std::string> pendingPastes;

  // --- Turn state and queue.
  tuiState state = tuiIdle;
  std::chrono::steady_clock::time_point runStart{};
  int elapsed = 0;
  int64_t retryAttempt = 0, retryMax = 0;
  int64_t turnTokens = 0;
  std::string balance;
  std::string todoArgs;
  bool planMode = false;
  std::string yoloRestoreToolApprovalMode;
  std::vector<std::string> pendingInterject;
  int queueEditCursor = -1;
  std::string queueEditDraft;
  size_t bubbleStartIdx = 0;
  bool bubblePending = false, turnDiscarded = false;
  std::string pendingRestore;
  std::chrono::steady_clock::time_point lastEsc{}, lastCtrlCAt{};

  // --- Streaming and tool output.
  std::string reasoning, pending;
  bool showReasoning = false;
  int reasoningLineIdx = -1, reasoningTextIdx = -1;
  std::string reasoningView;
  bool reasoningNative = false;
  std::chrono::steady_clock::time_point thinkStart{};
  int answerIdx = -1;
  size_t answerFlushed = 0;
  markdownBoundary answerBoundary;
  bool answerRenderDue = false;
  int toolStreamIdx = -1;
  std::string toolStreamID;
  std::vector<std::string> toolTail;
  std::string toolPartial;
  int toolLineCount = 0;
  // A shell slot's output as its views need it: the first lines and the number of lines.
  struct shellOutput {
    std::vector<std::string> head;  // at most shellExpandMaxLines complete lines
    std::string partial;            // the unfinished last line
    int lines = 0;                  // complete lines seen
    int count() const { return lines + (partial.empty() ? 0 : 1); }
  };
  std::map<std::string, shellOutput> shellOutputs;
  std::map<std::string, bool> shellExpanded;
  std::map<std::string, int> shellTranscriptIdx;
  std::map<std::string, int> toolLineCountByID;
  std::chrono::steady_clock::time_point toolStreamStart{};
  int toolStreamFrame = 0;

  // --- Transcript.
  std::vector<std::string> transcript;
  std::vector<std::string> wrappedLines;
  bool transcriptDirty = false, forceGotoBottom = false;
  int yOffset = 0, viewportHeight = 1, viewportWidth = 1;
  selection sel;

  // --- Overlays (the approval banner here; the others are filled by later parts).
  std::optional<event::Approval> pendingApproval;
  // A window too short for the whole banner: it goes without borders and notes, the status
  // block gets one row; when even that does not fit, the choices that save a rule are refused.
  bool approvalShort = false, approvalChoicesHidden = false;
  // A window too short for the composer and the whole status block: the working line and the
  // status line get one row each and the data line goes, so the composer stays in sight.
  bool statusShort = false;
  // Rows the question chooser, the resume picker or the rewind picker may take (0: no limit); a
  // longer list shows a window of its rows around the cursor.
  int listRows = 0;
  completionState comp;
  std::optional<rewindPicker> rewind;
  std::optional<resumePicker> resumePick;
  std::optional<questionChooser> chooser;
  std::optional<int> clearConfirm;  // the selected row: 0 "Clear", 1 "Cancel"
  int diffMaxLines = diffFoldLimit;
  // A controller rebuild (model switch) is in flight: the submit path waits for it.
  bool modelSwitchPending = false;
  // The tool-server, skill and hook managers fill these; unset, their commands are unavailable.
  std::function<void(chatTUI&, const std::string&)> mcpCommand, skillsCommand, hooksCommand;
  // The open manager overlay, and the tool servers disabled through it for this session only.
  std::shared_ptr<chatOverlay> overlay;
  std::set<std::string> mcpDisabled;
  // The skill list the screen shows when it has no controller.
  std::vector<skill::Skill> skills;

  // --- Events and status line.
  std::shared_ptr<eventQueue> eventCh;
  std::string statuslineCmd, statuslineOut;
  gitStatus git;  // the last status read for the git tag; empty: no tag

  // Operations other parts of the screen call.
  void commit(std::string line);
  void commitSpacer();
  // The width committed text is laid out in: one cell narrower than the terminal in full-screen
  // mode, where the scroll bar takes the last column.
  int renderWidth() const;
  void notice(const std::string& text);
  // A notice whose text is already safe and painted here (its colours are kept).
  void noticePainted(const std::string& text);
  // A faint echo of a command line as typed.
  void echoLocalCommand(const std::string& line);
  // Dispatches one submitted slash command line.
  void runSlashCommand(const std::string& line);
  // Completion of the composer text (recomputed after every change of it).
  void updateCompletion();
  void acceptCompletion();
  void moveCompletion(int delta);
  void closeCompletion() { comp = completionState{}; }
  std::string renderCompletion();
  void toggleVerboseReasoning(bool notify);
  void toggleShellOutput();
  void startTurnWithRaw(const std::string& sent, const std::string& displayed,
                        const std::string& restore, const std::string& raw);
  // The loop that runs the screen (null before Init and in tests without one).
  chatHost* loop() const { return host_; }
  // The status line's effort label, from the configuration as it now stands.
  void refreshEffortStatus();
  // A folded paste or a saved image as a numbered label in the composer.
  void insertFoldedPaste(const std::string& text);
  void insertImageRef(const std::string& path);

 private:
  friend struct chatTestAccess;
  void update(const chatMsg& msg);
  void layoutPass(size_t lenBefore, int widthBefore, bool atBottomBefore);
  void onWindowSize(int w, int h);
  // `first` (null: none), then the events waiting in the queue.
  void onAgentEvent(const event::Event* first);
  void ingestEvent(const event::Event& e);
  // The last agent events were only answer text that showed nothing new: the stable part of the
  // answer did not grow (it is rendered a paragraph or a line at a time) and nothing else moved.
  bool eventsShowedNothing_ = false;
  std::deque<event::Event> eventBatch_;
  bool takingEvents_ = false;

 public:
  // True when the last Update took in answer text only and changed nothing the screen shows:
  // it needs no layout and no frame (the program counts it as a frame while streaming).
  bool lastUpdateShowedNothing() const { return eventsShowedNothing_; }

 private:
  void turnEnd(const event::Event& e);
  void unsendPending();
  void finalizeStreamed();

  // Keys and mouse.
  void handleKey(const tui::InputEvent& ev);
  void handleMouse(const tui::InputEvent& ev);
  void handlePaste(std::string text);
  bool handleApprovalKey(const tui::InputEvent& ev);
  void handleCopyInterruptQuit(bool hadSelection, const std::string& selected);
  void submit();
  void runShellLine(const std::string& text);
  void toComposer(const tui::InputEvent& ev);
  bool browse(const std::vector<std::string>& list, int& cursor, std::string& draft, int delta);
  bool recallSubmittedInput(int delta);
  bool navigateQueue(int delta);
  void rememberSubmittedInput(const std::string& line);
  void endBrowsing();
  void clearComposer();
  void growInputToFit();
  void scrollBy(int rows);
  int maxOffset() const;
  std::string expandPastedBlocks(const std::string& text) const;
  // The line with only its image labels replaced by "@path": the raw text the controller reads
  // a turn's images from.
  std::string withImagePaths(const std::string& text) const;
  void startRunning();

  // Streaming.
  void openReasoning();
  void streamReasoning(const std::string& chunk);
  void commitReasoning();
  void streamAnswer();
  void renderStreamedAnswer();
  void commitPending();
  void beginToolRunning(const std::string& id);
  void tickToolRunning();
  void streamToolOutput(const std::string& id, const std::string& chunk);
  void collapseToolOutput(const std::string& id, const std::string& resultOutput);
  void collapseShellSlot(const std::string& id, int idx, const std::string& resultOutput);
  void resetToolStream();
  bool validIdx(int idx) const { return idx >= 0 && idx < static_cast<int>(transcript.size()); }
  void replaceEntry(int idx, std::string text);

  // Completion.
  void setCompletion(compKind kind, std::vector<compItem> items, size_t from);
  bool handleCompletionKey(const std::string& k);
  bool completionExactLabel() const;
  bool completionBareOverlayCommand() const;
  bool completionSelectedInsertPresent() const;
  std::vector<compItem> slashItems() const;       // the screen's commands
  std::vector<compItem> extraSlashItems() const;  // custom commands and skills
  std::optional<std::pair<std::vector<compItem>, size_t>> slashArgItems(const std::string& val);
  std::vector<compItem> fileItems(const std::string& token);
  std::vector<compItem> resourceItems(const std::string& server, const std::string& frag) const;
  std::optional<std::pair<std::vector<compItem>, size_t>> switchArgItems(const std::string& val);
  std::optional<std::pair<std::vector<compItem>, size_t>> resumeArgItems(const std::string& val);
  std::vector<std::string> searchFileRefs(const std::string& frag);

  // The question chooser.
  void openChooser(const event::Ask& ask);
  void handleChooserKey(const std::string& k, const std::string& text);
  bool handleChooserTyping(const std::string& k);
  void chooserActivate(int row);
  void chooserAdvance();
  void answerChooser(std::vector<event::AskAnswer> answers);
  std::string renderChooser();

  // Commands.
  void showBranchTree();
  void runBranchCommand(const std::string& line);
  void runSwitchCommand(const std::string& line);
  std::vector<sessionfile::SessionInfo> recentSessions() const;
  void showSessions(const std::vector<sessionfile::SessionInfo>& list);
  void runResumeCommand(const std::vector<std::string>& args);
  void resumeSession(const std::string& path);
  void replayActiveBranch(const std::string& title);
  void dropConversationDisplay();
  void commitBanner();
  void resetFreshContextView(bool clear);
  void openRewind();
  void handleRewindKey(const std::string& k, const std::string& text);
  void applyRewind();
  std::string renderRewind();
  void handleClearConfirmKey(const std::string& k, const std::string& text);
  void confirmClearContext();
  std::string renderClearConfirm();
  void openResumePicker();
  void handleResumePickerKey(const std::string& k, const std::string& text);
  std::string renderResumePicker();
  void runRenameCommand(const std::string& line);
  void runModelSubcommand(const std::vector<std::string>& args);
  void rebuildController(const std::string& ref, bool saveDefault);
  void showModels();
  void persistModel(const std::string& ref);
  std::vector<std::string> modelRefs();
  std::vector<std::string> providerNames();
  void forgetConfigLists() { configLists_.reset(); }
  void runProviderCommand(const std::vector<std::string>& args);
  void runEffortCommand(const std::vector<std::string>& args);
  void runLanguageSubcommand(const std::vector<std::string>& args);
  void runReasoningLanguageCommand(const std::vector<std::string>& args);
  void runAutoPlanCommand(const std::vector<std::string>& args);
  void runThemeCommand(const std::string& line);
  void runCompactCommand(const std::string& line);
  void runGoalCommand(const std::string& line);
  void runMigrateCommand();
  void runMCPPrompt(const std::string& line);
  void showSandboxStatus();
  void showHelp();
  void showMemory();
  void forgetMemory(const std::string& name);
  void showOutputStyles();
  // Clipboard: Ctrl+V (an image, else its text) and /paste-image (an image only).
  void pasteFromClipboard(bool imageOnly);
  // A pasted text into the composer: images saved and labelled (`images`), a path to an existing
  // file as a reference, a long text folded (`fold`), else the text itself.
  void insertPaste(std::string text, bool images, bool fold);

  // Background work.
  void fetchBalance();
  void runStatusline();
  // Reads the git tag's status in the background (nothing while a status-line command is set).
  void refreshGitStatus();

  // View parts.
  std::string renderTranscript();
  std::string renderApprovalBanner();
  std::string renderTodoPanel();
  std::string buildTodoPanel();
  std::string renderQueueIndicator();
  std::string runningWorkingLine(bool cancelRequested, bool styled);
  std::string statusLine(bool styled);
  std::string dataLine(bool styled);
  std::string modeTagText(const std::string& approvalMode);
  std::string composerBox();
  bool hideComposer() const;
  bool shellMode() const;
  int computeStatusLineCount(int w);
  std::string selectedText() const;

  chatHost* host_ = nullptr;
  // Work that waits on the model or a tool server outside a turn (a compaction, a summary of the
  // rewind picker, a tool-server prompt): it runs on a task of its own under a context that Esc
  // ends, as well as the program's end. `work` sees that context; the function it returns is
  // applied on the update task as with spawn.
  void spawnWait(std::function<std::function<void(chatTUI&)>(const Context&)> work);
  // Ends every such wait still running (Esc); false when there is none.
  bool cancelWaits();
  struct backgroundWait;
  std::vector<std::shared_ptr<backgroundWait>> waits_;
  // Per-entry cache of the wrapped transcript (entries wrap independently: each starts a row).
  std::vector<std::string> wrapSrc_;
  std::vector<std::vector<std::string>> wrapOut_;
  int wrapWidth_ = -1;
  // What wrappedLines was last built from: that many entries, giving that many lines.
  size_t wrapEntriesBuilt_ = 0, wrapLinesBuilt_ = 0;
  // A status text broken at a width, kept while neither changes (the status lines are laid out
  // on every event, and change only now and then).
  struct wrappedText {
    std::string text, wrapped;
    int width = -1, rows = 1;
    const wrappedText& at(std::string_view t, int w);
  };
  wrappedText workingRows_, statusRows_, dataRows_, workingShown_, statusShown_, dataShown_;
  // The status and data lines as drawn. The layout pass builds them to count their rows (their
  // styles add escapes, never a cell); the View that follows it draws them instead of building
  // them again, and any other View builds its own.
  struct statusTexts {
    std::string status, data;
    bool fresh = false;
  };
  statusTexts statusTexts_;
  const statusTexts& takeStatusTexts();
  // A rendered part of the bottom area, kept while what it shows is the same: its own inputs
  // (`key`, the width) and what every painted text depends on (palette, colour, 24-bit colour).
  // The parts are laid out on every event and drawn on every frame, but change only now and then.
  struct renderedPart {
    bool valid = false;
    std::string key;
    int width = -1;
    cliPalette palette;
    bool color = false, trueColor = false;
    std::string out;
    template <class Build>
    const std::string& at(std::string_view k, int w, Build build);
  };
  renderedPart todoPanel_, composerShown_, workingBlock_, statusBlock_;
  // The spinner's glyph in the last View's frame, and its byte offset there (npos: none).
  struct spinnerSpot {
    size_t at = std::string::npos;
    std::string glyph;
  };
  spinnerSpot spinnerSpot_;
  std::vector<std::string> pendingCommit_;
  // The model references and provider names the argument completion offers, read from the
  // configuration once and again only after a command changed it (not on every key press).
  std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> configLists_;
  // Results of the recursive file search per fragment, for the life of the screen.
  std::map<std::string, std::vector<std::string>> fileSearchCache_;
};

// --- Transcript text routines.
// Words wrapped at `width`, every row filled with blanks to it; unchanged for width <= 0.
std::string wrapTranscript(std::string_view s, int width);
std::string renderTUIBanner(const std::string& label, const std::string& missing, int width);
std::string wrapForViewport(std::string_view text, int width, const cliColor& color);
std::string renderUserBubble(const std::string& line, int width, bool planMode);
std::string displayLineForImageRefs(const std::string& line);
std::vector<std::string> replaySectionsFor(const std::vector<provider::Message>& history,
                                           int width, const mdRenderer& renderer);
std::vector<std::string> chunkLines(std::string_view s, int n);
// The part of a Markdown text that can be rendered without changing later (ends before the
// last blank line outside a fenced block).
std::string flushableMarkdownPrefix(std::string_view buffer);
std::string reasoningBlock(std::string_view raw, int width, int maxLines);
std::string shortTokens(int64_t n);
// The slash entries whose label begins with the query (lower-cased), then those that hold the
// query's characters in order; each group in the entries' order.
std::vector<compItem> fuzzyFilterSlash(const std::vector<compItem>& items, std::string_view query);
// Lines of a paste whose line breaks are already line feeds; a trailing break adds an empty line.
int pastedLineCount(std::string_view text);
size_t codePoints(std::string_view s);
// Pastes: a local path in the forms terminals and file managers paste ("@", quotes, file://,
// "~/"), lexically cleaned and not checked; the image sources of a paste that is nothing but
// images (empty otherwise); "@path" for a pasted path with a slash that names an existing regular file;
// whether a text is long enough to fold into a label.
std::optional<std::string> pastedImagePath(std::string_view source);
std::vector<std::string> pastedImageSources(std::string_view paste);
std::optional<std::string> pastedFileRef(std::string_view paste);
bool shouldFoldPaste(std::string_view text);
// The first `n` code points of `s`.
std::string firstCodePoints(std::string_view s, size_t n);
// One numbered menu row: "❯ " before the row under the cursor, "%d. " and the box before the label.
std::string rowLine(bool cursor, int number, const std::string& box, const std::string& label, bool active);
// A line padded with no-break spaces to `width` display cells.
std::string padCompletionLine(const std::string& line, int width);

// The configuration of the working directory's workspace; a project's own file counts only
// once the user trusted the project.
Result<config::Config> loadChatConfig();
// The tool servers the project's vusk.toml names while the project is not trusted: they are
// held back, and the lists say so (kHeldBackText).
std::vector<config::PluginEntry> heldBackPlugins();
inline constexpr std::string_view kHeldBackText = "held back: project not trusted (/hooks trust)";

// A session time as the session lists show it: "12-27 17:54", local time.
std::string pickTime(sessionfile::TimePoint t);

// Termux terminals get the native scrollback mode; tests replace the detection.
bool isTermuxTerminal();
extern std::function<bool()> detectTermuxTerminal;

}  // namespace vusk::chat

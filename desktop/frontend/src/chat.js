// One tab's conversation: its history (HistoryForTab), then the live events of that tab only
// (agent:event carries tabId; events of other tabs are left to their own history read when
// they are shown). The composer submits (SubmitToTab; with attachments SubmitDisplayToTab, the
// typed text shown and the references sent), runs a line that starts with "!" as a command
// (RunShellForTab), stops (CancelTab), hands the running turn a note (SteerForTab) and takes
// dictation (speech_input.js). A request a case panel prepared and the program armed for the
// tab waits in the composer and is sent exactly as armed; an edit of it is refused, and the
// composer then says how to prepare it again. Her other messages go as usual while it waits,
// and 放弃准备好的请求 drops it.
import { analysisModeOf, analysisSourceCount, withoutMarker } from "./analysis_marker.js";
import * as api from "./api.js";
import { Attachments } from "./attachments.js";
import { approvalCard, exportActions, questionCard, toolCard } from "./cards.js";
import { EarlierTurns, keptTurns, splitTurns } from "./chat_turns.js";
import { CheckpointsPanel } from "./checkpoints.js";
import { conversationRequestEvent, splitWorkflowMarker, workflowOf } from "./conversation_request.js";
import { Feedback, hasIdentity } from "./feedback.js";
import { PromptHistory } from "./history.js";
import { SessionsPanel } from "./sessions.js";
import { clear, h } from "./dom.js";
import { labelOf, modelRetryLine, modelServiceFailure, programMessage, programNotice, t } from "./labels.js";
import { renderMarkdown } from "./markdown.js";
import { attempt, showError } from "./notices.js";
import { FileRefMenu } from "./file_refs.js";
import { FollowUps } from "./followups.js";
import { SlashMenu } from "./slash.js";
import { toolResultLink } from "./toolresult.js";
import { SpeechInput } from "./speech_input.js";
import { mark, markShown } from "./timing.js";
import { Toolbar } from "./toolbar.js";

// Events of a hidden tab's running turn kept for its showing, at most (a long answer's deltas).
const unseenLimit = 20000;
// How the saved conversation marks a steer note (the program's history of a tab).
const steerMark = "\u21aa ";

// An assistant answer whose Markdown is rendered at most once a frame while deltas stream in.
class Answer {
  // `onRender` runs after each render, so the log can follow text that a frame added.
  constructor(onRender = null) {
    this.onRender = onRender;
    this.text = "";
    this.reasoning = "";
    this.tools = new Map();
    this.body = h("div", { class: "md" });
    this.reasoningBody = h("div", { class: "reasoning-text" });
    this.reasoningBox = h("details", { class: "reasoning", hidden: true }, h("summary", {}, t("thinking")), this.reasoningBody);
    this.toolList = h("div", { class: "tools" });
    this.actions = exportActions(() => withoutMarker(this.text));
    this.actions.hidden = true;  // until there is text to deliver and it is whole
    this.settled = false;
    this.el = h("div", { class: "msg assistant" }, h("div", { class: "who" }, t("assistant")),
      this.reasoningBox, this.toolList, this.body, this.actions);
    this.pending = 0;
  }

  addText(text) {
    this.text += text;
    this.schedule();
  }

  addReasoning(text) {
    this.reasoning += text;
    this.reasoningBox.hidden = false;
    this.reasoningBody.textContent = this.reasoning;
  }

  schedule() {
    if (this.pending) return;
    this.pending = requestAnimationFrame(() => this.flush());
  }

  flush() {
    if (this.pending) cancelAnimationFrame(this.pending);
    this.pending = 0;
    const shown = withoutMarker(this.text);
    renderMarkdown(this.body, shown);
    this.actions.hidden = !shown.trim() || !this.settled;
    this.onRender?.();
  }

  // The text will not grow any more: it can be exported (also a cut one, as it stands).
  settle() {
    this.settled = true;
    this.flush();
  }

  // What draws this answer again as the history does: its message (with the identity its rating
  // is stored under) and the results of its finished calls.
  records() {
    const cards = [...this.tools.values()];
    const rated = this.rated || {};
    return [{ messageId: rated.messageId, messageIndex: rated.messageIndex, messageSha256: rated.messageSha256,
      role: "assistant", content: this.text, reasoning: this.reasoning, toolCalls: cards.map((c) => c.tool) },
    ...cards.filter((c) => c.finished).map((c) => ({ role: "tool", toolCallId: c.tool.id, toolResultError: c.err }))];
  }

  tool(record) {
    const id = record.id || `call-${this.tools.size}`;
    if (!this.tools.has(id)) {
      const card = toolCard(record);
      this.tools.set(id, card);
      this.toolList.append(card.el);
    }
    return this.tools.get(id);
  }
}

export class ChatView {
  constructor(el) {
    this.tabId = "";
    this.generation = 0;
    this.answer = null;
    this.running = false;
    this.log = h("div", { class: "log", role: "log" });
    // The log follows new text while the lawyer is at its end, also when the window shrinks;
    // scrolled up to read, it stays where it is.
    this.following = true;
    this.autoScrolled = -1;  // where scroll() last put the log
    this.log.addEventListener("scroll", () => {
      // The log's own move to its end says nothing of where she reads, also when the box shrank
      // before the event came (the composer grew as her message went).
      if (this.log.scrollTop === this.autoScrolled) {
        this.following = true;
        return;
      }
      this.following = this.log.scrollHeight - this.log.scrollTop - this.log.clientHeight < 24;
    });
    if (typeof ResizeObserver === "function") new ResizeObserver(() => this.scroll()).observe(this.log);
    // Where the conversation's drawing goes: the log, or the turns drawn again above it.
    this.into = this.log;
    this.earlier = new EarlierTurns(this.log, (turns) => this.drawTurns(turns), () => this.following);
    this.input = h("textarea", { rows: 3, placeholder: t("composerPlaceholder") });
    this.sendButton = h("button", { class: "primary", onclick: () => this.send() }, t("send"));
    this.stopButton = h("button", { hidden: true, class: "stop-button", onclick: () => this.stop() }, t("stop"));
    this.steerButton = h("button", { hidden: true, class: "steer-button", title: t("steerHint"), onclick: () => this.steer() },
      t("steer"));
    // Per tab: the armed request as prepared and as the composer holds it, and where to prepare
    // it again.
    this.armed = new Map();
    this.armedNote = h("div", { class: "armed-note", role: "status", hidden: true });
    this.toolbar = new Toolbar();
    this.slash = new SlashMenu(this.input);
    this.refs = new FileRefMenu(this.input);
    this.prompts = new PromptHistory(this.input, () => !this.refs.el.hidden);
    this.feedback = new Feedback();
    this.followUps = new FollowUps(this);
    this.turnStarts = 0;
    // A prepared request (a legal workflow, a document to write) waits in the composer for the
    // lawyer to send it.
    window.addEventListener("composer:fill", (ev) => this.fill(ev.detail));
    // A case panel's request to the conversation shown: its line at once, its answer below it.
    window.addEventListener(conversationRequestEvent, (ev) => {
      const d = ev.detail;
      if (!d || !this.tab || d.tabId !== this.tabId) return;
      this.answer = null;
      d.line = this.userMessage(d.text);
      this.scroll(true);
    });
    this.input.addEventListener("keydown", (ev) => {
      if (this.refs.key(ev)) return;
      if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        this.send();
      }
    });
    this.speech = new SpeechInput(this.input, () => this.tabId);
    this.composer = h("div", { class: "composer-box", hidden: true }, this.toolbar.el, this.slash.el, this.refs.el,
      this.armedNote, this.followUps.el, this.speech.status,
      h("div", { class: "composer" }, this.input,
        h("div", { class: "composer-actions" }, this.speech.el, this.steerButton, this.stopButton, this.sendButton)));
    this.attachments = new Attachments(this.composer, this.input);
    this.sessionTools = h("div", { class: "session-tools" }, this.attachments.pasteButton);
    this.composer.insertBefore(this.attachments.el, this.composer.lastChild);
    this.composer.insertBefore(this.sessionTools, this.toolbar.el.nextSibling);
    this.empty = h("p", { class: "muted empty" }, t("tabsEmpty"));
    el.append(this.empty, this.log, this.composer);
    // Events that arrive while the history is read wait for it, so the page keeps their order.
    this.waiting = null;
    // The running turn of a tab not shown: its history holds the question, not the answer so far,
    // so these events are drawn once the tab is shown (a case request sent before its tab shows).
    this.unseen = new Map();
    api.on("agent:event", (ev) => {
      if (!ev || typeof ev !== "object" || typeof ev.tabId !== "string" || ev.tabId === "") return;
      this.tabBar?.noteTurn(ev);
      if (ev.tabId !== this.tabId) {
        this.keepUnseen(ev);
        // What waits for a tab not shown goes when its turn ends all the same.
        if (ev.kind === "turn_done") {
          const tabId = ev.tabId;
          this.followUps.load(tabId).then(() => this.followUps.turnEnded(tabId, stoppedTurn(ev)));
        }
        return;
      }
      if (this.waiting) this.waiting.push(ev);
      else this.event(ev);
    });
  }

  keepUnseen(ev) {
    if (ev.kind === "turn_started") {
      this.unseen.set(ev.tabId, [ev]);
      return;
    }
    const kept = this.unseen.get(ev.tabId);
    if (!kept) return;
    // A finished turn is in the history; a runaway one is drawn from where the tab is shown.
    if (ev.kind === "turn_done" || kept.length >= unseenLimit) this.unseen.delete(ev.tabId);
    else kept.push(ev);
  }

  // The session list and the checkpoints act on the tab bar's shown tab.
  connect(tabs) {
    this.tabBar = tabs;
    const sessions = new SessionsPanel(tabs, this);
    const checkpoints = new CheckpointsPanel(tabs, this);
    this.sessionTools.prepend(
      h("button", { class: "link", onclick: () => sessions.open() }, t("sessionsTitle")),
      h("button", { class: "link", onclick: () => checkpoints.open() }, t("checkpointsTitle")));
  }

  async show(tab) {
    const generation = ++this.generation;
    // What the tab left behind streamed while it was hidden: kept from here on, drawn when shown.
    if (this.tabId && this.running && this.answer) {
      this.unseen.set(this.tabId, [{ kind: "turn_started", tabId: this.tabId }, { kind: "text", tabId: this.tabId, text: this.answer.text }]);
    }
    const unseen = tab ? this.unseen.get(tab.id) || [] : [];
    if (tab) this.unseen.delete(tab.id);
    this.tabId = tab ? tab.id : "";
    this.tab = tab || null;
    this.lastUserText = "";
    this.answer = null;
    this.waiting = null;
    this.resumedSeq = 0;
    this.setRunning(Boolean(tab && tab.running));
    this.earlier.reset();
    clear(this.log);
    this.following = true;
    this.empty.hidden = Boolean(tab);
    this.composer.hidden = !tab;
    this.slash.reset();
    this.refs.hide();
    this.prompts.reset();
    this.attachments.clear();
    this.attachments.setCase(tab && tab.scope === "project" ? tab.workspaceRoot : "");
    this.speech.cancel();
    this.armedNote.hidden = true;
    if (!tab) this.followUps.forget();
    this.followUps.render();
    if (!tab) return;
    if (this.armed.has(tab.id)) this.armedWaiting(tab.id, t("armedStillWaiting"), true);
    // A chat-bot's conversation is read here; its bot is the one that writes it.
    this.input.disabled = tab.readOnly === true;
    this.input.placeholder = tab.readOnly === true ? t("readOnlyComposer") : t("composerPlaceholder");
    this.toolbar.show(tab);
    const loading = h("p", { class: "muted" }, t("historyLoading"));
    this.log.append(loading);
    this.waiting = [];
    try {
      const [records] = await Promise.all([api.call("HistoryForTab", tab.id), this.followUps.load(tab.id)]);
      if (generation !== this.generation) return;
      loading.remove();
      // Started before the answers are drawn, so each draws its rating when it arrives.
      this.feedback.load(tab.id);
      this.history(Array.isArray(records) ? records : []);
      this.followUps.reconcile(Array.isArray(records) ? records : [], Boolean(tab.running));
    } catch (err) {
      if (generation !== this.generation) return;
      loading.textContent = t("historyFailed", err.message);
    }
    const waiting = this.waiting;
    this.waiting = null;
    // The history held the answer streaming now: the events it holds are not drawn again, nor
    // what the page kept of it while the tab was hidden.
    const resumed = this.resumedSeq;
    const held = (ev) => resumed && (ev.kind === "text" || ev.kind === "reasoning") && Number(ev.seq) <= resumed;
    for (const ev of [...(resumed ? [] : unseen), ...waiting.filter((ev) => !held(ev))]) this.event(ev);
    markShown("conversation-shown");
    // The cards of approvals and questions still waiting were asked while this tab was not
    // shown (or before a reload): the program sends them again, after the history.
    attempt(() => api.call("ReplayPendingPrompts"));
  }

  // The saved conversation: its last turns drawn, the others kept above them as records.
  history(records) {
    const turns = splitTurns(records);
    this.earlier.keep(turns.slice(0, -keptTurns));
    this.drawRecords(turns.slice(-keptTurns).flat());
    this.scroll();
  }

  // Turns put away, drawn again: into a fragment, and the question the live answer belongs to
  // stays the one it was.
  drawTurns(turns) {
    const fragment = document.createDocumentFragment();
    const question = this.lastUserText;
    this.into = fragment;
    try {
      for (const turn of turns) this.drawRecords(turn.records, { followed: true, verbatim: !turn.raw });
    } finally {
      this.into = this.log;
      this.lastUserText = question;
    }
    return fragment;
  }

  // Records of the conversation, drawn by the same steps as a live turn: each model message an
  // answer of its own, a steer a line between them, a question left without any answer a word.
  // `followed`: later turns are drawn below these (they are over); `verbatim`: records the page
  // made of what it drew, words already said included.
  drawRecords(records, { followed = false, verbatim = false } = {}) {
    const cards = new Map();
    let unanswered = false;
    for (const r of records) {
      if (!r || typeof r !== "object") continue;
      if (r.role === "node") {
        this.into.append(r.el);
        continue;
      }
      if (r.role === "shown") {
        this.notice(r.content, r.level);
        continue;
      }
      if (r.role === "user") {
        if (unanswered) this.notice(t("turnUnanswered"), "warn");
        this.userMessage(r.content);
        unanswered = !verbatim;
        continue;
      }
      unanswered = false;
      if (r.role === "assistant" && r.streaming) {
        // The answer the model is writing now (the page was loaded again mid-answer): the live
        // text goes on in it, and the events it already holds are not drawn again.
        this.answer = this.currentAnswer();
        if (r.reasoning) this.answer.addReasoning(r.reasoning);
        this.answer.addText(String(r.content ?? ""));
        this.resumedSeq = Number(r.seq) || 0;
      } else if (r.role === "assistant") {
        const answer = this.drawn(new Answer());
        if (r.reasoning) answer.addReasoning(r.reasoning);
        for (const call of Array.isArray(r.toolCalls) ? r.toolCalls : []) cards.set(call.id, answer.tool(call));
        answer.text = String(r.content ?? "");
        answer.settle();
        this.offerAnalysisCheck(answer);
        if (hasIdentity(r) && answer.text.trim()) this.rate(answer, r);
        this.into.append(answer.el);
      } else if (r.role === "tool") {
        // The child's records carry no status; a record of its own says the call finished.
        const card = cards.get(r.toolCallId);
        card?.done(r.toolResultError || "");
        this.resultLink(card, r.toolCallId);
      } else if (r.role === "notice" && String(r.content ?? "").startsWith(steerMark)) {
        // Drawn again above the log, a steer ends no answer: the one streaming now is below.
        const text = String(r.content).slice(steerMark.length);
        if (this.into === this.log) this.steerLine(text);
        else this.notice(t("steerTaken", text));
      } else if (r.role === "notice" || r.role === "phase") {
        this.notice(programNotice(r.content), r.level);
      } else if (r.role === "compaction") {
        this.notice(r.pending ? t("compacting") : t("compacted"));
      }
    }
    // The last question of a turn still running is answered by the events that follow.
    const over = followed || !this.tab?.running;
    if (unanswered && over) this.notice(t("turnUnanswered"), "warn");
    if (over) this.settleToolCards(this.into);
  }

  // An answer the log shows: put away with its turn, it becomes its records, and its rating
  // controls go with it.
  drawn(answer) {
    this.earlier.remember(answer.el, () => {
      if (answer.rated) this.feedback.release(answer.rated);
      return answer.records();
    });
    return answer;
  }

  // The rating controls under an answer stored under `record`'s identity.
  rate(answer, record) {
    answer.rated = record;
    answer.el.insertBefore(this.feedback.control(record), answer.actions);
  }

  // No call runs once the turn is over: a card still saying 运行中 was stopped with it.
  settleToolCards(root = this.log) {
    for (const card of root.querySelectorAll(".tool-card:not(.finished)")) {
      card.classList.add("finished", "stopped");
      const state = card.querySelector(".tool-state");
      if (state) state.textContent = t("toolStopped");
    }
  }

  // A note the lawyer steered the running turn with, where the model took it: the answer
  // before it is over, what follows is a new one.
  steerLine(text) {
    this.answer?.settle();
    this.answer = null;
    this.notice(t("steerTaken", String(text ?? "")));
  }

  // The end of a turn, said under it: the cut mark when an answer stopped in the middle (as the
  // program keeps it in the session), and a word for a stop or a failure.
  turnEnd(ev) {
    const last = this.answer;
    last?.settle();
    this.answer = null;
    this.endRetryStatus();
    this.settleToolCards();
    if (!ev.err) return;
    if (last?.text.trim() && !last.closed) this.notice(t("noticeAnswerCut"), "warn");
    if (String(ev.err).includes("context canceled")) {
      this.notice(t(this.turnAnswered ? "turnStopped" : "turnStoppedUnanswered"), "warn");
      return;
    }
    const service = modelServiceFailure(ev.err);
    this.notice(service ? t("turnFailedAtModel", service) : t("turnFailed", programMessage(ev.err)), "warn");
  }

  // A streamed answer gets its rating controls once the program has stored it under an identity.
  async rateLater(answer) {
    const tabId = this.tabId;
    const generation = this.generation;
    let records;
    try {
      records = await api.call("LastTurnForTab", tabId);
    } catch {
      return;
    }
    if (generation !== this.generation || !Array.isArray(records)) return;
    const last = [...records].reverse().find((r) => r && r.role === "assistant" && String(r.content ?? "").trim());
    if (!last || !hasIdentity(last) || answer.el.querySelector(".feedback")) return;
    if (!answer.text.trim().endsWith(String(last.content).trim())) return;
    this.rate(answer, last);
  }

  // Under a finished call's card: its full result, read on request.
  resultLink(card, callId) {
    if (!card || typeof callId !== "string" || !callId || card.el.nextElementSibling?.classList.contains("tool-result-wrap")) return;
    card.el.after(toolResultLink(this.tabId, callId));
  }

  // Under the answer to a case analysis request: back to the case page's 核验 with one click.
  offerAnalysisCheck(answer) {
    const tab = this.tab, request = this.lastUserText;
    if (!tab || tab.scope !== "project" || !analysisModeOf(request) || !answer.text.trim()) return;
    if (answer.actions.querySelector(".analysis-check-link")) return;
    const detail = { root: tab.workspaceRoot, label: this.tabBar?.caseNames.get(tab.workspaceRoot) || tab.workspaceName,
      request, markdown: answer.text };
    answer.actions.append(h("button", { class: "link analysis-check-link",
      onclick: () => window.dispatchEvent(new CustomEvent("case-analysis:answer", { detail })) }, t("analysisCheckInCase")));
  }

  userMessage(text) {
    this.lastUserText = String(text ?? "");
    // A case page's analysis or workflow request is said in a line; its whole text waits folded
    // below it, without the marker.
    const mode = analysisModeOf(this.lastUserText);
    const workflow = splitWorkflowMarker(this.lastUserText);
    const folded = (said, rest) => h("div", { class: "text analysis-request" }, said,
      h("details", {}, h("summary", {}, t("analysisRequestFull")), h("div", { class: "analysis-request-text" }, rest)));
    const body = mode
      ? folded(t("analysisRequestShown", t(`analysis_${mode}`), analysisSourceCount(this.lastUserText)), withoutMarker(this.lastUserText))
      : workflow.marker
        ? folded(workflowLine(workflow.preset), workflow.rest)
        : h("div", { class: "text" }, this.lastUserText);
    const el = h("div", { class: "msg user" }, h("div", { class: "who" }, t("you")), body);
    this.into.append(this.earlier.remember(el, [{ role: "user", content: this.lastUserText }]));
    this.scroll();
    return el;
  }

  notice(text, level = "") {
    const el = h("div", { class: level === "warn" ? "msg notice warn" : "msg notice" }, String(text ?? ""));
    this.into.append(this.earlier.remember(el, [{ role: "shown", content: String(text ?? ""), level }]));
    this.scroll();
  }

  // The answer being drawn; a model message that is over gives way to a new one for text.
  currentAnswer(forText = false) {
    if (forText && this.answer?.closed) {
      this.answer.settle();
      this.answer = null;
    }
    this.turnAnswered = true;
    if (!this.answer) {
      this.answer = this.drawn(new Answer(() => this.rendered()));
      this.log.append(this.answer.el);
    }
    return this.answer;
  }

  event(ev) {
    switch (ev.kind) {
      case "turn_started":
        this.turnStarts++;
        this.firstTextDue = true;
        this.setRunning(true);
        this.answer = null;
        this.turnAnswered = false;
        this.followUps.turnStarted();
        break;
      case "text":
        this.endRetryStatus();
        if (ev.text) this.currentAnswer(true).addText(ev.text);
        break;
      case "reasoning":
        if (ev.reasoning || ev.text) this.currentAnswer(true).addReasoning(ev.reasoning || ev.text);
        break;
      case "message":
        // The model's message is whole: its tool calls may still run under it, its text is over.
        if (ev.text && !(this.answer && !this.answer.closed && this.answer.text)) this.currentAnswer(true).addText(ev.text);
        if (this.answer) this.answer.closed = true;
        this.answer?.settle();
        break;
      case "tool_dispatch":
      case "tool_progress":
        if (ev.tool) this.currentAnswer().tool(ev.tool);
        break;
      case "tool_result":
        if (ev.tool) {
          const card = this.currentAnswer().tool(ev.tool);
          card.done(ev.tool.err || "");
          this.resultLink(card, ev.tool.id);
          this.answer.closed = true;
        }
        break;
      case "notice":
        this.notice(programNotice(ev.text), ev.level);
        break;
      case "steer":
        this.followUps.taken(ev.text);
        this.steerLine(ev.text);
        break;
      case "retrying":
        this.retryStatus(ev.retryAttempt, ev.err);
        break;
      case "compaction_started":
        this.notice(t("compacting"));
        break;
      case "compaction_done":
        this.notice(t("compacted"));
        break;
      case "approval_request":
        if (ev.approval) this.log.append(approvalCard(this.tabId, ev.approval));
        break;
      case "ask_request":
        if (ev.ask) this.log.append(questionCard(this.tabId, ev.ask));
        break;
      case "turn_done":
        // Whether 只读 holds is read again: the settings may have been saved by hand meanwhile.
        this.toolbar.permissionsChanged();
        this.answer?.settle();
        if (this.answer?.text.trim() && !ev.err) {
          this.rateLater(this.answer);
          this.offerAnalysisCheck(this.answer);
        }
        if (Array.isArray(ev.deliverables) && ev.deliverables.length) {
          this.notice(t("deliverables", ev.deliverables.map((d) => d?.path || "").filter(Boolean).join("、")));
        }
        this.turnEnd(ev);
        this.setRunning(false);
        // The oldest turns drawn go to their records (not while she reads them).
        if (this.earlier.putAway()) this.scroll();
        this.followUps.turnEnded(this.tabId, stoppedTurn(ev));
        break;
      default:
        return;
    }
    this.scroll();
  }

  // One line for all the retries of a turn, updated in place, with the stop beside it.
  retryStatus(attempt, cause) {
    if (!this.retryLine?.isConnected) {
      this.retryText = h("span", {});
      this.retryLine = h("div", { class: "msg notice warn retry-line", role: "status" }, this.retryText, " ",
        h("button", { class: "link", onclick: () => this.stop() }, t("stop")));
      this.log.append(this.retryLine);
    }
    this.retryText.textContent = modelRetryLine(cause, attempt ?? "?");
  }

  // The service answers again, or the turn ended: the retries are over.
  endRetryStatus() {
    this.retryLine?.remove();
    this.retryLine = null;
  }

  setRunning(running) {
    this.running = running;
    this.stopButton.hidden = !running;
    this.steerButton.hidden = !running;
    this.toolbar.running(running);
  }

  // A request armed for a tab: shown in the composer, sent as armed.
  fill(detail) {
    const text = typeof detail === "string" ? detail : String(detail?.text ?? "");
    const tabId = typeof detail?.tabId === "string" ? detail.tabId : this.tabId;
    // A workflow request waits as its line in words; the marker and the whole text stay with
    // the armed request, which goes as bound.
    const marker = splitWorkflowMarker(text).marker;
    this.input.value = marker && detail?.armed ? workflowLine(workflowOf(text)) : text;
    this.armedNote.hidden = true;
    if (detail?.armed && tabId) {
      this.armed.set(tabId, { text, shown: this.input.value, composed: this.input.value, marker: marker || "", ...detail.armed });
      this.armedWaiting(tabId, t("armedReady"), false);
    }
    this.input.focus();
    this.input.setSelectionRange?.(0, 0);
    this.input.scrollTop = 0;
  }

  // Whether the composer's text is the tab's prepared request or an edit of it: it still
  // begins with the request's own first line, as the program judges it too. Anything else is
  // another message of hers.
  preparedIn(typed, armed) {
    // A request held as a line in words is edited when the box still begins with that line.
    if (armed?.marker) return String(typed).trim().startsWith(armed.composed);
    const head = (text) => String(text).split("\n").map((l) => l.trim()).find(Boolean) || "";
    return Boolean(armed) && head(typed) !== "" && head(typed) === head(armed.text);
  }

  // The prepared request waits: the note says so, offers it back (when the composer holds
  // something else) and offers to drop it.
  armedWaiting(tabId, said, offerRestore) {
    const armed = this.armed.get(tabId);
    if (!armed || tabId !== this.tabId) return;
    clear(this.armedNote).append(...[h("span", {}, said), offerRestore ? this.restoreButton(armed) : null,
      this.discardButton(tabId), this.armedText(armed)].filter(Boolean));
    this.armedNote.hidden = false;
  }

  // A request the composer holds as a line in words: its whole text, folded, without the marker.
  armedText(armed) {
    if (!armed.marker) return null;
    return h("details", { class: "armed-text" }, h("summary", {}, t("analysisRequestFull")),
      h("div", { class: "analysis-request-text" }, splitWorkflowMarker(armed.text).rest));
  }

  restoreButton(armed) {
    return h("button", { class: "link", onclick: () => {
      this.input.value = armed.marker ? armed.composed : armed.text;
      armed.shown = this.input.value;
      this.armedWaiting(this.tabId, t("armedReady"), false);
      this.input.focus();
    } }, t("armedRestore"));
  }

  // 放弃准备好的请求: the program drops it, and the composer lets go of its text.
  discardButton(tabId) {
    return h("button", { class: "link", onclick: async () => {
      const armed = this.armed.get(tabId);
      if (!armed) return;
      const dropped = await attempt(async () => {
        await api.call("DiscardPreparedForTab", tabId);
        return true;
      });
      if (!dropped) return;
      this.armed.delete(tabId);
      if (tabId !== this.tabId) return;
      if (this.preparedIn(this.input.value, armed)) this.input.value = "";
      this.armedNote.hidden = true;
      this.notice(t("armedDiscarded"));
      this.input.focus();
    } }, t("armedDiscard"));
  }

  // The program refused a send while a request is armed for the tab: what was typed stays, and
  // the composer says how to get the prepared request back or prepare it anew.
  armedRefused(tabId, why) {
    const armed = this.armed.get(tabId);
    if (!armed || tabId !== this.tabId) return;
    const again = h("button", { class: "link", onclick: () => {
      this.armedNote.hidden = true;
      window.dispatchEvent(new CustomEvent("case-page:open", { detail: { root: armed.root, section: armed.section } }));
    } }, t(armed.purpose === "legal-workflow" ? "armedPrepareWorkflow" : "armedPrepareWriting"));
    clear(this.armedNote).append(...[h("span", {}, t("armedRefused", why)), this.restoreButton(armed), again,
      this.discardButton(tabId), this.armedText(armed)].filter(Boolean));
    this.armedNote.hidden = false;
  }

  // A note for the running turn (引导, or Return while it runs); the model reads it once its
  // current step is done. Not handed over: it stays in the composer.
  async steer() {
    const text = this.input.value.trim();
    const tabId = this.tabId;
    if (!text || !tabId) return;
    const ok = await attempt(async () => {
      await this.followUps.steer(tabId, text);
      return true;
    });
    if (!ok || tabId !== this.tabId) return;
    if (this.input.value.trim() === text) this.input.value = "";
    this.prompts.reset();
  }

  // A frame drew more of the live answer: the log follows it, and a turn's first text is marked.
  rendered() {
    if (this.firstTextDue && this.answer?.text) {
      this.firstTextDue = false;
      mark("answer-first-shown");
    }
    this.scroll();
  }

  scroll(force = false) {
    if (force) this.following = true;
    if (!this.following) return;
    this.log.scrollTop = this.log.scrollHeight;
    this.autoScrolled = this.log.scrollTop;
  }

  // The composer's message as it stands: what it says, what it attaches and whether it is the
  // tab's prepared request.
  composed() {
    const typed = this.input.value.trim();
    const references = this.attachments.references();
    if ((!typed && !references.length) || !this.tabId) return null;
    const tabId = this.tabId;
    // The armed request goes byte for byte as the program bound it, not as the box rewrote it.
    const armed = this.armed.get(tabId);
    const prepared = this.preparedIn(typed, armed);
    // An edit of a request held as a line in words goes with its marker, so the program knows
    // it for an edited request.
    const text = !prepared ? typed : typed === armed.shown.trim() ? armed.text : armed.marker ? `${armed.marker}\n${typed}` : typed;
    const names = this.attachments.names();
    // The conversation shows what was typed and the attachments' names; the model gets the references.
    const shown = names.length ? [text, t("attachedNames", names.join("、"))].filter(Boolean).join("\n") : text;
    return { tabId, typed, text, shown, references, armed, prepared, names, attached: this.attachments.items,
      shell: !prepared && text.startsWith("!") && !references.length };
  }

  async send() {
    const message = this.composed();
    if (!message) return;
    // While a turn runs a plain line goes into it; anything else waits for the turn's end.
    if (this.running && !message.prepared && !message.references.length && !message.shell) return this.steer();
    this.input.value = "";
    this.slash.hide();
    this.prompts.reset();
    this.attachments.clear();
    if (this.running) {
      this.followUps.hold(message.tabId, message.typed || message.names.join("、"), message);
      return;
    }
    await this.deliver(message);
  }

  // Sends a composed message, shown as hers in the conversation. One whose tab is not shown (its
  // turn ended while she was in another) goes without: the conversation shows it from its history
  // once she is back; refused, it rejects, for the caller to keep it.
  async deliver(message) {
    const { tabId, typed, text, shown, armed, prepared } = message;
    if (tabId !== this.tabId) return this.submitMessage(message);
    if (message.shell) return this.shell(tabId, text.slice(1).trim());
    const line = this.userMessage(shown);
    this.scroll(true);
    this.answer = null;
    const starts = this.turnStarts;
    this.setRunning(true);
    try {
      await this.submitMessage(message);
      if (tabId === this.tabId) {
        this.armedNote.hidden = true;
        // Another message went; the prepared request still waits for her.
        if (!prepared && armed) this.armedWaiting(tabId, t("armedStillWaiting"), true);
      }
    } catch (err) {
      // Nothing was sent: her line goes, and what she wrote and attached waits in the composer
      // again, to be sent once the cause is mended.
      line.remove();
      // She went to another tab meanwhile: it waits for her in its own.
      if (tabId !== this.tabId) return this.followUps.hold(tabId, typed || message.names.join("、"), message);
      if (this.turnStarts === starts) this.setRunning(false);
      if (!this.input.value.trim()) this.input.value = prepared ? typed : text;
      this.restoreAttachments(message);
      // Refused while a request is armed: the note above the composer says why and what to do.
      if (prepared) this.armedRefused(tabId, err.message);
      else showError(err);
    }
  }

  async submitMessage({ tabId, text, shown, references, prepared }) {
    if (references.length) await api.call("SubmitDisplayToTab", tabId, shown, [text, ...references].filter(Boolean).join(" "));
    else await api.call("SubmitToTab", tabId, text);
    if (prepared) this.armed.delete(tabId);
  }

  // A message not sent: its attachments wait in the composer again.
  restoreAttachments(message) {
    if (!message.attached.length || this.attachments.items.length) return;
    this.attachments.items = message.attached;
    this.attachments.render();
  }

  // A command line of the lawyer's own, run in the tab's folder; its output arrives as events.
  async shell(tabId, command) {
    if (!command) return;
    this.input.value = "";
    this.prompts.reset();
    this.notice(t("shellRun", command));
    await attempt(() => api.call("RunShellForTab", tabId, command));
  }

  async stop() {
    if (this.tabId) await attempt(() => api.call("CancelTab", this.tabId));
  }
}

// A turn the lawyer stopped (its context canceled), not one that ended by itself.
function stoppedTurn(ev) {
  return String(ev.err ?? "").includes("context canceled");
}

// A legal workflow request said in words: its name as the case page shows it.
function workflowLine(preset) {
  return t("workflowRequestShown", labelOf("workflow", preset, t("workflowOther")));
}

/*
 * Carries what the page does to a tab into the agent that runs it, either the tab's child process
 * or a controller in this process. Control calls post to the child first and use the controller
 * only when no child is running. Mode, goal and approval setters change the tab under the registry
 * lock, take a snapshot of it, and send that snapshot on after unlocking. Model, effort and
 * token-mode switches hold the runtime mutation lock and go through one shared sequence that
 * builds, prepares, commits and installs. Submitting has the most rules: a prepared case request
 * is checked, revalidated and consumed only once the child has accepted its turn.
 */
#include "desktop/serve/tab_turns.h"

#include <set>

#include "desktop/account/projects_registry.h"
#include "desktop/materials/case_redaction_outbound.h"
#include "desktop/materials/document_writing_materials.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/boot/token_mode.h"
#include "internal/config/effort.h"
#include "internal/config/load.h"
#include "internal/config/provider_names.h"

namespace vusk::desktop {
namespace {

// A prepared request the child did not take; it stays prepared.
std::string_view preparedNotTaken(const documentWritingSubmissionGuard& guard, int status) {
  // A 409 is tested before the purpose, so a prepared writing request that meets a running turn
  // gets the "wait or stop" text, not the "retry" one. All three results are string literals, so
  // the returned view stays valid.
  if (status == 409) return "当前回答还在进行中，准备好的请求未发送：请等本轮结束或停止后再发送";
  if (guard.purpose == "document-writing") return "发送写作请求失败，准备好的请求仍在，请重试";
  return "准备好的请求未能发送，它仍在输入框上方，请重试";
}

constexpr std::string_view kBundleOnlyFromItsPanel =
    "本条消息含有本案的脱敏材料，请从文书写作或案件梳理面板准备后发送，本条消息未发送";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
// Go's %q for the texts the page shows.
std::string Quoted(std::string_view s) { return wireJSON(json::Value(std::string(s))); }

// A tab mode packs two independent switches into one string: "plan-yolo" is true for both helpers,
// "plan" and "yolo" for one each, "normal" for neither.
bool PlanLike(const std::string& mode) { return mode == "plan" || mode == "plan-yolo"; }
bool YoloLike(const std::string& mode) { return mode == "yolo" || mode == "plan-yolo"; }

std::string JoinBar(const std::vector<std::string>& levels) {
  std::string out;
  for (const auto& l : levels) out += (out.empty() ? "" : "|") + l;
  return out;
}

// Splits on runs of whitespace and yields no empty fields: "/effort   high" gives "/effort" and
// "high", so the field count can be used to tell the command's forms apart.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // Needed after the move above, which leaves the string in an unspecified state.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// Matches exactly, without trimming or case folding, unlike normalizeCollaborationMode: "Plan" or
// " plan" becomes "normal".
std::string normalizeTabMode(std::string_view raw) {
  const std::string mode(raw);
  if (mode == "plan" || mode == "yolo" || mode == "plan-yolo") return mode;
  if (mode == "yolo-plan") return "plan-yolo";
  return "normal";
}

std::string normalizeCollaborationMode(std::string_view raw) {
  const std::string mode = ToLower(TrimSpace(raw));
  return mode == "goal" || mode == "plan" ? mode : "normal";
}

Error rebuildControllerActiveWorkError(std::string_view what) {
  return Error::New("finish or cancel the current turn, answer pending prompts, and stop background jobs before changing " +
                    std::string(what));
}

// The four collaborators are kept as references, so they must outlive this object; only the
// options are owned.
TabTurns::TabTurns(TabRegistry& tabs, Account& account, TabServe& serve, SubmissionGuardStore& guards, Options options)
    : tabs_(tabs), account_(account), serve_(serve), guards_(guards), options_(std::move(options)) {}

// Takes the registry lock itself, so the caller must not hold it. The shared pointer is a copy:
// the controller stays alive for the call that follows even if the tab gets another one meanwhile.
// Null for a missing tab or, on request, a read-only one.
std::shared_ptr<control::SessionAPI> TabTurns::controllerOf(const TabPtr& tab, bool skip_read_only) {
  if (!tab) return nullptr;
  std::shared_lock lock(tabs_.mu);
  if (skip_read_only && tab->ReadOnly) return nullptr;
  return tab->Ctrl;
}

// The result tells callers whether to fall back to the in-process controller. It is false only
// when postIfRunning gives nothing; a transport error or a status outside 200 to 299 is logged and
// still gives true, so an operation the child refused is not repeated on the controller.
bool TabTurns::postToChild(const std::string& tab_id, const std::string& path, const json::Value& body) {
  auto r = serve_.postIfRunning(tab_id, path, body);
  if (!r) return false;
  if (!r->ok() || (*r)->status < 200 || (*r)->status > 299) {
    log::Warn("desktop", "vusk: tab serve post failed",
              {{"tab", tab_id}, {"path", path}, {"err", r->ok() ? std::to_string((*r)->status) : r->error().Text()}});
  }
  return true;
}

// ---- submission ----

void TabTurns::discardPreparedForTab(const std::string& tab_id) {
  if (TabPtr tab = tabs_.tabByID(tab_id)) {
    std::string id;
    {
      std::shared_lock lock(tabs_.mu);
      id = tab->ID;
    }
    // Guards are stored under the tab's own ID, the same key submitToTab looks up, so that ID is
    // used here and not the argument.
    guards_.forget(id);
  }
}

// The order matters: prepared-request checks and the redacted-bundle check come first, then the
// commands the desktop answers itself, then the post. Each refusal before the post leaves the
// prepared request in the store, because only the commit near the end consumes it.
Status TabTurns::submitToTab(const std::string& tab_id, const std::string& text) {
  TabPtr tab = tabs_.tabByID(tab_id);
  if (!tab) return errGlobalConversationUnavailable();
  std::string id;
  bool read_only = false;
  {
    std::shared_lock lock(tabs_.mu);
    id = tab->ID;
    read_only = tab->ReadOnly;
  }
  // A channel session's message would be dropped without a word otherwise.
  if (read_only) return Error::New("channel session is read-only");

  // Peek leaves the guard in the store, so any early return below keeps the request armed for
  // another attempt.
  std::optional<documentWritingSubmissionGuard> guard = guards_.peek(id);
  // Another message of hers: the prepared request keeps waiting, unchecked and unconsumed.
  if (guard && !isPreparedOrAnEditOf(*guard, text)) guard.reset();
  if (guard) {
    static const std::set<std::string> kPurposes = {"case-analysis", "legal-research", "legal-workflow",
                                                    "document-writing"};
    if (!kPurposes.count(guard->purpose)) return Error::New("受保护的案件请求类型无效");
    // With no check configured a prepared request is refused, not sent unchecked.
    if (!options_.guardChecks.check) return Error::New(std::string(kLocalCaseUnavailable));
    VUSK_TRY(options_.guardChecks.check(id, text, *guard));
  }
  // A redacted case's bundle goes only as the request armed from its panel, where the lawyer
  // answered what of it stays in clear; pasted into a plain message it would go unasked.
  if (!guard && holdsRedactedBundle(text)) {
    std::string scope, root;
    {
      std::shared_lock lock(tabs_.mu);
      scope = tab->Scope, root = tab->WorkspaceRoot;
    }
    if (Trimmed(scope) == "project") {
      // Only a key that was read and equals "off" lets the bundle through. A key that cannot be
      // read counts as redaction being on, and the message is refused.
      auto key = caseOutboundTermsKey(root);
      if (!key.ok() || *key != "off") return Error::New(std::string(kBundleOnlyFromItsPanel));
    }
  }
  const std::string trimmed = Trimmed(text);
  // A prepared text is never taken for a desktop command. For other messages "/effort" matches
  // alone or followed by a space, so "/effortless" goes to the child as text, and so does a bare
  // "/model".
  if (!guard) {
    if (trimmed == "/effort" || trimmed.starts_with("/effort ")) {
      // Returns Ok even when the command fails, because its outcome reaches the page as a notice.
      runEffortCommandForTab(id, trimmed);
      return Ok();
    }
    // The switch is the desktop's: the tab keeps its model, and every child gets it.
    if (trimmed.starts_with("/model ") && !Trimmed(trimmed.substr(7)).empty()) {
      // The prefix "/model " is 7 characters long, so "/model  a/b" passes on "a/b".
      return setModelForTab(id, Trimmed(trimmed.substr(7)));
    }
  }
  if (!options_.submitPostTabHook && !serve_.proxyRunning()) {
    log::Error("desktop", "vusk: serve not running; submit dropped (embedded agent disabled)");
    return Error::New("Halvane 会话服务尚未就绪");
  }
  // The text is sent as typed; the trimmed copy serves only to recognise commands.
  json::Value body = {{"input", text}, {"protectLocalFiles", guard ? guard->protectLocalFiles : false}};
  // The guard here is a copy taken by peek, so the store is asked again right before the post, and
  // a no from it stops the send.
  if (guard && !guards_.revalidate(*guard)) return Error::New(std::string(kLocalCaseUnavailable));
  // Stays 0 when no answer arrives; that is neither 202 nor 204, and the failure kept beside it
  // separates silence from a refusal.
  int status = 0;
  Status failed = Ok();
  if (options_.submitPostTabHook) {
    auto r = options_.submitPostTabHook(id, "/submit", body);
    if (r.ok()) status = *r;
    else failed = r.error();
  } else {
    // A child that cannot start says why; only a child that started and then did not answer
    // counts as hanging below.
    VUSK_TRY(serve_.ensure(id));
    auto r = serve_.post(id, "/submit", body);
    if (r.ok()) status = r->status;
    else failed = r.error();
  }
  // 204: the child handled the line without a turn (a command it answers itself).
  if (!failed.ok() || (status != 202 && status != 204)) {
    // The entry names the tab, the status and the error, but not the message text.
    log::Error("desktop", "vusk: tab serve /submit failed",
               {{"tab", id}, {"code", std::to_string(status)}, {"err", failed.ok() ? "" : failed.error().Text()}});
    if (!failed.ok()) {
      // No answer at all: a child that hangs would take every later submit too. It is stopped
      // (it may still save), and the next submit starts a new one.
      if (!options_.submitPostTabHook) serve_.stop(id);
      return Error::WithCause(std::string(kChildNotAnswering), failed.error());
    }
    // A plain line that met a running turn (the page saw that turn a moment late) goes into it as
    // a note, as the page itself steers while a turn runs; the child takes a note left over at
    // the turn's end as the next message.
    if (!guard && status == 409) {
      // Any 2xx counts as taken here: 204 / 100 is 2, while 409 / 100 is 4 and is reported as not
      // taken. A message accepted as a note starts no turn, so afterTurnAccepted is not called for
      // it.
      if (options_.submitPostTabHook) (void)options_.submitPostTabHook(id, "/steer", {{"text", text}});
      else if (auto r = serve_.post(id, "/steer", {{"text", text}}); !r.ok() || r->status / 100 != 2) {
        return Error::New(std::string(kMessageNotTaken));
      }
      return Ok();
    }
    return Error::New(std::string(guard ? preparedNotTaken(*guard, status) : kMessageNotTaken));
  }
  // An armed prompt is consumed only by a turn the child took; a line it answered itself (204)
  // was not the prompt's turn, so the guard stays for the real one.
  if (guard && status != 202) return Error::New(std::string(preparedNotTaken(*guard, status)));
  // Commit comes after the accepted status; done before the post, a refused request would already
  // be used up and could not be retried.
  if (guard) guards_.commit(id, *guard);
  if (status == 202 && options_.afterTurnAccepted) options_.afterTurnAccepted(tab, text);
  return Ok();
}

// Unlike submitToTab this handles no slash commands and consults no prepared request. On the
// child's path only a 202 is true: a 204 (no turn started) or a 409 (turn already running) gives
// false.
bool TabTurns::submitUserTurnToTab(const std::string& tab_id, const std::string& text) {
  TabPtr tab = tabs_.tabByID(tab_id);
  if (!tab) return false;
  {
    std::shared_lock lock(tabs_.mu);
    if (tab->ReadOnly) return false;
  }
  // The child owns the session: a turn run in-process would never be saved.
  if (serve_.proxyRunning() || serve_.hasRunning(tab->ID)) {
    auto r = serve_.post(tab->ID, "/submit", {{"input", text}, {"protectLocalFiles", false}});
    return r.ok() && r->status == 202;
  }
  // An in-process turn has no case guard: a redacted case's turns go through its child only.
  std::string scope, root;
  {
    std::shared_lock lock(tabs_.mu);
    scope = tab->Scope, root = tab->WorkspaceRoot;
  }
  if (Trimmed(scope) == "project") {
    if (auto key = caseOutboundTermsKey(root); key.ok() && *key != "off") return false;
  }
  auto ctrl = controllerOf(tab, true);
  // Without a controller the turn is reported as not submitted.
  return ctrl && ctrl->SubmitUserTurn(text, text);
}

// ---- control ----

void TabTurns::cancelTab(const std::string& tab_id) {
  TabPtr tab = tabs_.tabByID(tab_id);
  // The short circuit does the work: a missing tab ends here, and so does a tab whose child was
  // there to get the post. Read-only tabs can be cancelled, since nothing here tests for them.
  if (!tab || postToChild(tab->ID, "/cancel", json::Value::object())) return;
  if (auto ctrl = controllerOf(tab, false)) ctrl->Cancel();
}

// Read-only tabs are refused before the post because a steer adds text to the conversation;
// cancel, approve and answer have no such test.
void TabTurns::steerForTab(const std::string& tab_id, const std::string& text) {
  TabPtr tab = tabs_.tabByID(tab_id);
  if (!tab) return;
  {
    std::shared_lock lock(tabs_.mu);
    if (tab->ReadOnly) return;
  }
  if (postToChild(tab->ID, "/steer", {{"text", text}})) return;
  if (auto ctrl = controllerOf(tab, true)) ctrl->Steer(text);
}

void TabTurns::approveTab(const std::string& tab_id, const std::string& approval_id, bool allow, bool session,
                          bool persist) {
  TabPtr tab = tabs_.tabByID(tab_id);
  if (!tab) return;
  if (postToChild(tab->ID, "/approve",
                  {{"id", approval_id}, {"allow", allow}, {"session", session}, {"persist", persist}})) {
    return;
  }
  if (auto ctrl = controllerOf(tab, false)) ctrl->Approve(approval_id, allow, session, persist);
}

void TabTurns::answerQuestionForTab(const std::string& tab_id, const std::string& question_id,
                                    const json::Value& answers) {
  TabPtr tab = tabs_.tabByID(tab_id);
  if (!tab) return;
  std::vector<event::AskAnswer> parsed;
  // The answers are built in two shapes side by side, JSON for the child and structs for the
  // controller, so both paths see the same cleaned data. Entries that are not objects and
  // selections that are not strings are dropped: [{"questionId":"q1","selected":["a",3]}, 7]
  // becomes one answer, q1 with "a". A missing questionId stays in as an empty string.
  json::Value wire = json::Value::array();
  if (answers.is_array()) {
    for (const json::Value& a : answers) {
      if (!a.is_object()) continue;
      event::AskAnswer one;
      if (a.contains("questionId") && a["questionId"].is_string()) one.QuestionID = a["questionId"].get<std::string>();
      if (a.contains("selected") && a["selected"].is_array()) {
        for (const json::Value& s : a["selected"]) {
          if (s.is_string()) one.Selected.push_back(s.get<std::string>());
        }
      }
      // Has to run before the move on the next line, which empties the struct.
      wire.push_back({{"questionId", one.QuestionID}, {"selected", one.Selected}});
      parsed.push_back(std::move(one));
    }
  }
  if (postToChild(tab->ID, "/answer", {{"id", question_id}, {"answers", wire}})) return;
  if (auto ctrl = controllerOf(tab, false)) ctrl->AnswerQuestion(question_id, std::move(parsed));
}

void TabTurns::runShellForTab(const std::string& tab_id, const std::string& command) {
  TabPtr tab = tabs_.tabByID(tab_id);
  if (!tab) return;
  {
    std::shared_lock lock(tabs_.mu);
    if (tab->ReadOnly) return;
  }
  if (postToChild(tab->ID, "/run-shell", {{"command", command}})) return;
  // The fallback goes through the registry, not straight to the tab's controller as in the other
  // control calls.
  tabs_.RunShellForTab(tab->ID, command);
}

// Tabs are gathered under the lock and handled after it is released, so no post to a child runs
// while the registry is locked. The shared pointers keep a tab alive if it closes during the loop.
void TabTurns::replayPendingPrompts() {
  const std::string key = tabs_.signedInKey();
  if (key.empty()) return;
  std::vector<TabPtr> all;
  {
    std::shared_lock lock(tabs_.mu);
    // Keyed by address, so a tab found in both maps, or twice in one, replays its prompts once.
    std::set<WorkspaceTab*> seen;
    for (const auto& [id, tab] : tabs_.tabs) {
      if (seen.insert(tab.get()).second) all.push_back(tab);
    }
    for (const auto& [path, tab] : tabs_.detachedSessions) {
      if (seen.insert(tab.get()).second) all.push_back(tab);
    }
  }
  for (const TabPtr& tab : all) {
    std::shared_ptr<control::SessionAPI> ctrl;
    {
      std::shared_lock lock(tabs_.mu);
      // Prompts of tabs that belong to another account are not replayed to the one signed in.
      if (tab->AccountKey != key) continue;
      ctrl = tab->Ctrl;
    }
    if (postToChild(tab->ID, "/replay-pending", json::Value::object())) continue;
    if (ctrl) ctrl->ReplayPendingPrompts();
  }
}

// ---- modes and goals ----

std::optional<TabTurns::Stored> TabTurns::store(const std::string& tab_id, const std::function<void(WorkspaceTab&)>& change) {
  // The common first half of the setters: change the tab, then return a snapshot for applyStored.
  // Nothing is returned, and nothing changed, without a signed-in account or a matching tab.
  const std::string key = tabs_.signedInKey();
  if (key.empty() || !tabs_.tabByID(tab_id)) return std::nullopt;  // another account's tab: no change
  std::unique_lock lock(tabs_.mu);
  // Looked up again under the exclusive lock, since the tab may have closed after the test above.
  // A blank id means the active tab.
  TabPtr tab = Trimmed(tab_id).empty() ? tabs_.activeTabLocked(key) : tabs_.tabByIDLocked(tab_id, key);
  if (!tab) return std::nullopt;
  // Runs with the registry lock held exclusively, so the callback must not take that lock.
  change(*tab);
  return Stored{tab->Ctrl, tab->ID, tab->mode, tab->toolApprovalMode, tab->goal};
}

// Sends only what the change touched: Mode sends plan and approval, Approval only the approval,
// PlanAndGoal plan and goal. The child gets no separate yolo switch; yolo reaches it as the
// approval mode. With neither child nor controller the values are just saved, ready for a later
// start.
void TabTurns::applyStored(const TabPtr& tab, const Stored& s, Apply what) {
  const bool plan = PlanLike(s.mode);
  const std::string approval = normalizeToolApprovalMode(s.approval);
  if (serve_.hasRunning(s.id)) {
    if (what != Apply::Approval) postToChild(s.id, "/plan", {{"on", plan}});
    if (what != Apply::PlanAndGoal) postToChild(s.id, "/tool-approval-mode", {{"mode", approval}});
    if (what == Apply::PlanAndGoal) postToChild(s.id, "/goal", {{"goal", s.goal}});
  } else if (s.ctrl) {
    switch (what) {
      case Apply::Mode:
        // The mode first: it resets the approval mode, which the stored one then decides.
        s.ctrl->SetMode(plan, YoloLike(s.mode));
        s.ctrl->SetToolApprovalMode(approval);
        break;
      case Apply::Approval:
        s.ctrl->SetToolApprovalMode(approval);
        break;
      case Apply::PlanAndGoal:
        // SetPlanMode and not SetMode, which would reset the approval mode; this case does not set
        // that again.
        s.ctrl->SetPlanMode(plan);
        s.ctrl->SetGoal(s.goal);
        break;
    }
  }
  std::unique_lock lock(tabs_.mu);
  auto it = tabs_.tabs.find(s.id);
  // The tab may have closed, or its id may belong to another tab, while the posts ran without the
  // lock; the pointer comparison catches both, and then nothing is saved.
  if (it != tabs_.tabs.end() && it->second == tab) tabs_.saveTabsLocked();
}

void TabTurns::setModeForTab(const std::string& tab_id, const std::string& raw) {
  const std::string mode = normalizeTabMode(raw);
  // Keeps mode and approval in step: a yolo mode forces approval to "yolo", and leaving it turns
  // "yolo" back into "ask". Going from "yolo" to "plan" therefore ends with "plan" and "ask"; an
  // approval other than "yolo" is kept.
  auto s = store(tab_id, [&](WorkspaceTab& t) {
    t.mode = mode;
    std::string approval = normalizeToolApprovalMode(t.toolApprovalMode);
    if (YoloLike(mode)) approval = "yolo";
    else if (approval == "yolo") approval = "ask";
    t.toolApprovalMode = approval;
  });
  // Uses the ID from the snapshot, because the argument may be blank and the active tab may have
  // changed since.
  if (s) applyStored(tabs_.tabByID(s->id), *s, Apply::Mode);
}

// Flips only the plan half for the active tab: "yolo" turns into "plan-yolo" when on, and
// "plan-yolo" goes back to "yolo" when off.
void TabTurns::setPlanMode(bool on) {
  TabPtr tab = tabs_.activeTab();
  if (!tab) return;
  std::string mode;
  {
    std::shared_lock lock(tabs_.mu);
    mode = normalizeTabMode(currentTabMode(tab.get()));
  }
  if (on) setModeForTab(tab->ID, YoloLike(mode) ? "plan-yolo" : "plan");
  else setModeForTab(tab->ID, YoloLike(mode) ? "yolo" : "normal");
}

void TabTurns::setCollaborationModeForTab(const std::string& tab_id, const std::string& raw) {
  const std::string collab = normalizeCollaborationMode(raw);
  auto s = store(tab_id, [&](WorkspaceTab& t) {
    // The yolo half is taken from the approval mode, which this setter leaves alone. Both "goal"
    // and "normal" end plan mode; "goal" keeps the stored goal text, the other two clear it.
    const bool yolo = currentTabToolApprovalMode(&t) == "yolo";
    if (collab == "plan") t.mode = yolo ? "plan-yolo" : "plan";
    else t.mode = yolo ? "yolo" : "normal";
    if (collab != "goal") t.goal.clear();
  });
  if (s) applyStored(tabs_.tabByID(s->id), *s, Apply::PlanAndGoal);
}

void TabTurns::setGoalForTab(const std::string& tab_id, const std::string& raw) {
  const std::string goal = Trimmed(raw);
  auto s = store(tab_id, [&](WorkspaceTab& t) {
    t.goal = goal;
    // A goal ends plan mode.
    if (!goal.empty()) t.mode = currentTabToolApprovalMode(&t) == "yolo" ? "yolo" : "normal";
  });
  if (s) applyStored(tabs_.tabByID(s->id), *s, Apply::PlanAndGoal);
}

void TabTurns::setToolApprovalModeForTab(const std::string& tab_id, const std::string& raw) {
  const std::string approval = normalizeToolApprovalMode(raw);
  auto s = store(tab_id, [&](WorkspaceTab& t) {
    // Read before the approval field is overwritten, so the plan half comes from the old state.
    // "plan" with a new approval of "yolo" gives "plan-yolo"; setting "ask" after that gives
    // "plan" again.
    const bool plan = PlanLike(normalizeTabMode(currentTabMode(&t)));
    t.toolApprovalMode = approval;
    const bool yolo = approval == "yolo";
    t.mode = plan ? (yolo ? "plan-yolo" : "plan") : (yolo ? "yolo" : "normal");
  });
  if (s) applyStored(tabs_.tabByID(s->id), *s, Apply::Approval);
}

// ---- model, effort, token mode ----

Result<bool> TabTurns::tabBusy(const TabPtr& tab) {
  if (!tab) return false;
  // An answer from childBusy is final; the registry's own view of the tab decides only when there
  // is none.
  if (auto child = serve_.childBusy(tab->ID)) return *child;
  std::shared_lock lock(tabs_.mu);
  return hasActiveRuntimeWork(tab.get());
}

Result<config::ProviderEntry> TabTurns::currentProviderEntryForTab(const std::string& tab_id) {
  TabPtr tab = tabs_.tabByID(tab_id);
  std::string model, root;
  std::optional<std::string> effort;
  if (tab) {
    std::shared_lock lock(tabs_.mu);
    model = Trimmed(tab->model);
    root = tab->WorkspaceRoot;
    effort = tab->effort;
  }
  if (!tab || Trimmed(root).empty()) return Error::New(std::string(kLocalCaseUnavailable));
  config::Config cfg = VUSK_TRY(config::LoadForRoot(root, false));
  // The tab's own model wins over the configured default. The fallback may settle on another
  // reference than the one asked for, so callers should use the returned entry's names, not the
  // tab's field.
  const std::string ref = model.empty() ? cfg.DefaultModel : model;
  config::ModelFallback fb = cfg.ResolveModelWithFallback(ref);
  if (!fb.Found) return Error::New("unknown model " + Quoted(ref));
  auto entry = cfg.ResolveModel(fb.Reference);
  if (!entry) return Error::New("unknown model " + Quoted(fb.Reference));
  // An unset effort leaves the configured one in place, while a set but empty one overrides it:
  // setEffortForTab stores the empty string for "auto".
  if (effort) entry->Effort = *effort;
  return *entry;
}

void TabTurns::noticeForTab(const std::string& tab_id, const std::string& text) {
  TabPtr tab = tabs_.tabByID(tab_id);
  if (!tab) return;
  auto snap = account_.session.authenticatedAccountStorageSnapshot();
  // The notice is dropped unless the signed-in account is the one that owns the tab, so one
  // account's text does not show up under another.
  if (!snap.ok() || snap->key != tab->AccountKey) return;
  account_.emitAuthenticatedRuntimeEvent(snap->key, snap->generation, "agent:event",
                                         {{"kind", "notice"}, {"text", text}, {"level", "info"}, {"tabId", tab->ID}});
}

// Chooses by field count: one field shows the current level, two set it, more show the usage.
// Every outcome, errors included, is told through a notice because the caller gets no result.
void TabTurns::runEffortCommandForTab(const std::string& tab_id, const std::string& line) {
  auto entry = currentProviderEntryForTab(tab_id);
  if (!entry.ok()) {
    noticeForTab(tab_id, "effort: " + entry.error().Text());
    return;
  }
  const config::EffortCapability cap = config::EffortCapabilityForEntry(&*entry);
  if (!cap.Supported) {
    noticeForTab(tab_id, "effort is not configurable for " + entry->Name);
    return;
  }
  const std::vector<std::string> fields = Fields(line);
  if (fields.size() == 1) {
    noticeForTab(tab_id, "effort for " + entry->Name + ": " + config::EffortDisplay(&*entry) + " (default: " +
                             cap.Default + "; options: " + JoinBar(cap.Levels) + ")");
    return;
  }
  if (fields.size() > 2) {
    noticeForTab(tab_id, "usage: /effort " + JoinBar(cap.Levels));
    return;
  }
  // This result is used to refuse a bad level early and to word the final notice; setEffortForTab
  // gets the raw word and normalizes it itself.
  auto level = config::NormalizeEffort(&*entry, fields[1]);
  if (!level.ok()) {
    noticeForTab(tab_id, level.error().Text());
    return;
  }
  if (Status st = setEffortForTab(tab_id, fields[1]); !st.ok()) {
    noticeForTab(tab_id, "effort: " + st.error().Text());
    return;
  }
  noticeForTab(tab_id, "effort for " + entry->Name + " set to " + (level->empty() ? "auto" : *level));
}

json::Value TabTurns::modelsForTab(const std::string& tab_id) {
  json::Value out = json::Value::array();
  TabPtr tab = tabs_.tabByID(tab_id);
  std::string root, model;
  if (tab) {
    std::shared_lock lock(tabs_.mu);
    root = tab->WorkspaceRoot;
    model = tab->model;
  }
  if (!tab || Trimmed(root).empty()) return out;
  auto cfg = config::LoadForRoot(root, false);
  if (!cfg.ok()) return out;
  std::string current = model;
  // Brings the tab's model into the "provider/model" form used for each ref below, so a model
  // stored in a shorter form still matches its entry. If it does not resolve, the raw text is
  // compared.
  if (auto e = cfg->ResolveModel(model.empty() ? cfg->DefaultModel : model)) current = e->Name + "/" + e->Model;
  // Blank names are skipped, and an empty set means no restriction: a list holding only " " allows
  // every configured provider.
  std::set<std::string> allowed;
  for (const auto& name : cfg->Desktop.ProviderAccess) {
    if (!Trimmed(name).empty()) allowed.insert(Trimmed(name));
  }
  for (const config::ProviderEntry& p : cfg->Providers) {
    if ((!allowed.empty() && !allowed.count(Trimmed(p.Name))) || !p.Configured()) continue;
    for (const std::string& m : p.ChatModelList()) {
      const std::string ref = p.Name + "/" + m;
      // The ref is what a choice sends back; the label is what she reads.
      out.push_back({{"ref", ref}, {"provider", p.Name}, {"model", m}, {"current", ref == current},
                     {"label", config::ModelLabel(cfg->Providers, p, m)}});
    }
  }
  return out;
}

json::Value TabTurns::effortForTab(const std::string& tab_id) {
  // The answer for a missing tab or an entry that cannot be resolved, so the page gets the same
  // four fields in each case.
  json::Value none = {{"supported", false}, {"current", "auto"}, {"default", ""}, {"levels", json::Value::array()}};
  if (!tabs_.tabByID(tab_id)) return none;
  auto entry = currentProviderEntryForTab(tab_id);
  if (!entry.ok()) return none;
  const config::EffortCapability cap = config::EffortCapabilityForEntry(&*entry);
  if (!cap.Supported) {
    none["default"] = cap.Default;
    return none;
  }
  json::Value levels = json::Value::array();
  for (const auto& l : cap.Levels) levels.push_back(l);
  return {{"supported", true}, {"current", config::EffortDisplay(&*entry)}, {"default", cap.Default}, {"levels", levels}};
}

// The caller holds runtimeMutationMu. The callback runs three times, on a scratch tab, on the real
// tab for the prepare and again after the commit, so it must assign fixed values instead of
// deriving them from the tab's current ones. The last two runs are under the exclusive registry
// lock, which it must not take.
Status TabTurns::switchProfile(const TabPtr& tab, const std::string& what,
                               const std::function<void(WorkspaceTab&)>& apply) {
  if (VUSK_TRY(tabBusy(tab))) return rebuildControllerActiveWorkError(what);
  WorkspaceTab profile;
  {
    std::shared_lock lock(tabs_.mu);
    profile.model = tab->model;
    profile.effort = tab->effort;
    profile.tokenMode = tab->tokenMode;
  }
  apply(profile);
  // The replacement is built from the scratch profile before the tab's fields or the children are
  // touched, so a failed build returns with the old settings still in force.
  Replacement next = VUSK_TRY(buildReplacement(tab, profile));
  configureReplacement(tab, next);
  WorkspaceTab kept;
  {
    // Saving the old values and writing the new ones share one lock, so no other change can slip
    // in between and be lost on restore.
    std::unique_lock lock(tabs_.mu);
    kept.model = tab->model;
    kept.effort = tab->effort;
    kept.tokenMode = tab->tokenMode;
    apply(*tab);
  }
  // The children's requests are built from the tab's fields: for the prepare they hold the new
  // values, then the old ones again until every child committed.
  auto reload = serve_.prepareReload();
  {
    std::unique_lock lock(tabs_.mu);
    tab->model = kept.model;
    tab->effort = kept.effort;
    tab->tokenMode = kept.tokenMode;
  }
  // Tested after the old values are back, so a failed prepare leaves the tab as it was and only
  // the new controller has to be discarded.
  if (!reload.ok()) {
    discardReplacement(next);
    return reload.error();
  }
  if (Status st = (*reload)->Commit(); !st.ok()) {
    discardReplacement(next);
    return st;
  }
  {
    std::unique_lock lock(tabs_.mu);
    apply(*tab);
    auto it = tabs_.tabs.find(tab->ID);
    if (it != tabs_.tabs.end() && it->second == tab) tabs_.saveTabsLocked();
  }
  installReplacement(tab, next);
  return Ok();
}

Status TabTurns::setModelForTab(const std::string& tab_id, const std::string& ref) {
  if (ref.empty()) return Ok();
  TabPtr tab = tabs_.tabByID(tab_id);
  if (!tab) return Ok();
  // Taken before the tab's fields are read and held through the whole switch, so two switches
  // cannot both start from the same old profile. The registry lock is taken inside it, in that
  // order.
  std::lock_guard mutation(tabs_.runtimeMutationMu);
  std::string root, model;
  std::optional<std::string> effort;
  {
    std::shared_lock lock(tabs_.mu);
    root = tab->WorkspaceRoot;
    model = tab->model;
    effort = tab->effort;
  }
  if (ref == model) return Ok();
  config::Config cfg = VUSK_TRY(config::LoadForRoot(root.empty() ? "." : root, false));
  auto entry = cfg.ResolveModel(ref);
  if (!entry) return Error::New("unknown model " + Quoted(ref));
  std::set<std::string> allowed;
  for (const auto& name : cfg.Desktop.ProviderAccess) {
    if (!Trimmed(name).empty()) allowed.insert(Trimmed(name));
  }
  // The same provider list as in modelsForTab, so a model typed with "/model" is held to the
  // restriction the page's choices follow.
  if (!allowed.empty() && !allowed.count(Trimmed(entry->Name))) {
    return Error::New("model " + Quoted(ref) + " is not available because provider " + Quoted(entry->Name) +
                      " is not added");
  }
  const std::string resolved = entry->Name + "/" + entry->Model;
  // Carries the tab's effort over in the terms of the new model. If that model does not accept the
  // level, the effort is left unset and the configured one applies again.
  std::optional<std::string> new_effort;
  if (effort) {
    config::ProviderEntry shown = *entry;
    shown.Effort = *effort;
    if (auto n = config::NormalizeEffort(&*entry, config::EffortDisplay(&shown)); n.ok()) new_effort = *n;
  }
  return switchProfile(tab, "model", [&](WorkspaceTab& t) {
    t.model = resolved;
    t.effort = new_effort;
  });
}

Status TabTurns::setEffortForTab(const std::string& tab_id, const std::string& level) {
  TabPtr tab = tabs_.tabByID(tab_id);
  // A blank id with no tab behind it is nothing to do; a named tab that is missing is an error.
  if (!tab) return Trimmed(tab_id).empty() ? Ok() : Status(Error::New("tab " + Quoted(tab_id) + " not found"));
  std::lock_guard mutation(tabs_.runtimeMutationMu);
  config::ProviderEntry entry = VUSK_TRY(currentProviderEntryForTab(tab->ID));
  std::string normalized;
  const std::string l = ToLower(TrimSpace(level));
  // Blank and "auto", in any case and with spaces around them, skip normalization and store an
  // empty level, which is different from an unset one.
  if (!l.empty() && l != "auto") normalized = VUSK_TRY(config::NormalizeEffort(&entry, level));
  const std::string resolved = entry.Name + "/" + entry.Model;
  return switchProfile(tab, "effort", [&](WorkspaceTab& t) {
    // The model is stored with the level because the level was checked against this entry; a tab
    // left on the default could otherwise end up pairing it with another model when the default
    // changes.
    t.model = resolved;
    t.effort = normalized;
  });
}

Status TabTurns::setTokenModeForTab(const std::string& tab_id, const std::string& raw) {
  const std::string mode = boot::NormalizeTokenMode(raw);
  TabPtr tab = tabs_.tabByID(tab_id);
  if (!tab) return Trimmed(tab_id).empty() ? Ok() : Status(Error::New("tab " + Quoted(tab_id) + " not found"));
  std::lock_guard mutation(tabs_.runtimeMutationMu);
  {
    std::shared_lock lock(tabs_.mu);
    // Both sides are normalized, so two spellings of the same mode do not cause a rebuild.
    if (boot::NormalizeTokenMode(tab->tokenMode) == mode) return Ok();
  }
  // The tab keeps the model it runs now, also when that is the configuration's default.
  config::ProviderEntry entry = VUSK_TRY(currentProviderEntryForTab(tab->ID));
  const std::string resolved = entry.Name + "/" + entry.Model;
  return switchProfile(tab, "token mode", [&](WorkspaceTab& t) {
    t.tokenMode = mode;
    t.model = resolved;
  });
}

}  // namespace vusk::desktop

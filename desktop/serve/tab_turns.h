// A tab's turns and their control, as the page calls them: submit, cancel, steer, approvals,
// answers, shell commands, the mode, goal and approval setters, and the model, effort and
// token-mode switches.
//
// While a tab's `vusk serve` child runs, every operation goes to the child (its turns run
// there); without one, the control operations act on the in-process controller. The mode,
// goal and approval mode are also stored on the tab, so a child started later gets them after
// its initial profile. Model, effort and token mode reach the children through the
// configuration reload and are stored only once every child committed them.
#pragma once

#include <functional>
#include <string>

#include "desktop/account/account.h"
#include "desktop/account/submission_guard.h"
#include "desktop/serve/tab_serve_proc.h"
#include "desktop/tabs/tab_registry.h"
#include "internal/config/config.h"
#include "internal/control/controller.h"
#include "internal/provider/message.h"

namespace vusk::desktop {


// "plan", "yolo" and "plan-yolo" kept ("yolo-plan" is "plan-yolo"); anything else "normal".
std::string normalizeTabMode(std::string_view mode);
// "goal" and "plan" kept (trimmed, case folded); anything else "normal".
std::string normalizeCollaborationMode(std::string_view mode);
// `history` with the first system message's content taken from `fresh` (put in front when it
// has none); an empty fresh prompt leaves it as it is.
std::vector<provider::Message> withFreshSystemPrompt(std::vector<provider::Message> history,
                                                     const std::vector<provider::Message>& fresh);
// "finish or cancel the current turn, answer pending prompts, and stop background jobs before
// changing <what>".
Error rebuildControllerActiveWorkError(std::string_view what);

class TabTurns {
 public:
  struct Options {
    // Replaces the post of /submit (tests); answers the status.
    std::function<Result<int>(const std::string& tab_id, const std::string& path, const json::Value& body)>
        submitPostTabHook;
    SubmissionGuardChecks guardChecks;
    // A turn the tab's child accepted (it names a topic that may still be untitled).
    std::function<void(const TabPtr& tab, const std::string& text)> afterTurnAccepted;
  };
  TabTurns(TabRegistry& tabs, Account& account, TabServe& serve, SubmissionGuardStore& guards, Options options);

  // ---- submission ----
  // A request a case panel prepared for the tab waits while other messages go as usual: the
  // armed checks hold for the prepared text and for a text that begins as it did (an edit of
  // it, which they refuse).
  Status submitToTab(const std::string& tab_id, const std::string& text);
  // 放弃准备好的请求: the tab's prepared request is dropped; its next message is an ordinary one.
  void discardPreparedForTab(const std::string& tab_id);
  // A scheduled task's turn: false for a read-only or missing tab.
  bool submitUserTurnToTab(const std::string& tab_id, const std::string& text);

  // ---- control ----
  void cancelTab(const std::string& tab_id);
  void steerForTab(const std::string& tab_id, const std::string& text);
  void approveTab(const std::string& tab_id, const std::string& approval_id, bool allow, bool session, bool persist);
  // `answers`: [{questionId, selected: [..]}].
  void answerQuestionForTab(const std::string& tab_id, const std::string& question_id, const json::Value& answers);
  void runShellForTab(const std::string& tab_id, const std::string& command);
  void replayPendingPrompts();

  // ---- modes and goals ----
  void setModeForTab(const std::string& tab_id, const std::string& mode);
  void setPlanMode(bool on);
  void setCollaborationModeForTab(const std::string& tab_id, const std::string& mode);
  void setGoalForTab(const std::string& tab_id, const std::string& goal);
  void setToolApprovalModeForTab(const std::string& tab_id, const std::string& mode);

  // ---- model, effort, token mode ----
  json::Value modelsForTab(const std::string& tab_id);
  json::Value effortForTab(const std::string& tab_id);
  Status setModelForTab(const std::string& tab_id, const std::string& ref);
  Status setEffortForTab(const std::string& tab_id, const std::string& level);
  Status setTokenModeForTab(const std::string& tab_id, const std::string& mode);
  Result<config::ProviderEntry> currentProviderEntryForTab(const std::string& tab_id);
  void runEffortCommandForTab(const std::string& tab_id, const std::string& line);
  void noticeForTab(const std::string& tab_id, const std::string& text);

  // The child's or else the in-process controller's turn, prompt or background jobs.
  Result<bool> tabBusy(const TabPtr& tab);

  // ---- rebuilds from the saved configuration (tab_rebuild.cpp; caller holds runtimeMutationMu) ----
  // The tab's controller built anew in place (a new provider key, switched skills): refused
  // with the active-work text naming `what` while the tab or its child works, also once the new
  // one is built; the old one lets go of its processes. A tab whose build failed gets a build.
  Status rebuildTabController(const TabPtr& tab, std::string_view what);
  // Every open tab's controller built anew inside one configuration reload of the children:
  // prepared on every idle child, every controller built, then committed and installed. Any
  // failure discards every new controller and leaves the children on what they had. A tab that
  // works meanwhile takes the change once its turn is over: its child is replaced at its next
  // submit. The titles of those tabs.
  Result<std::vector<std::string>> rebuildAllTabsWithReload();
  // A working tab's own controller takes what the saved permissions narrow, as its child does.
  void narrowOwnController(const TabPtr& tab);

 private:
  struct Stored {
    std::shared_ptr<control::SessionAPI> ctrl;
    std::string id, mode, approval, goal;
  };
  enum class Apply { Mode, Approval, PlanAndGoal };
  // Sends the stored values to the child, or applies them to the controller, then saves the
  // tabs file while the tab is still registered.
  void applyStored(const TabPtr& tab, const Stored& s, Apply what);
  std::optional<Stored> store(const std::string& tab_id, const std::function<void(WorkspaceTab&)>& change);
  // The field swap around a reload's prepare, the commit, then the new values stored and the
  // replacement controller installed.
  Status switchProfile(const TabPtr& tab, const std::string& what, const std::function<void(WorkspaceTab&)>& apply);
  // The in-process controller of a switch (tab_turns_rebuild.cpp). None for a tab without a
  // ready controller; `suspended` while the tab's child holds the session (no history, no path).
  struct Replacement {
    std::shared_ptr<control::Controller> ctrl;
    std::shared_ptr<control::SessionAPI> old;
    std::vector<provider::Message> history;
    std::string path;
    bool suspended = false;
  };
  Result<Replacement> buildReplacement(const TabPtr& tab, const WorkspaceTab& profile);
  // The tab's stored settings.
  void configureReplacement(const TabPtr& tab, Replacement& r);
  // The conversation so far under the old session path (or a new path).
  Status resumeReplacement(Replacement& r);
  void discardReplacement(Replacement& r);
  // Installs it unless the tab closed or changed its controller, lets the old one go, then
  // resumes the conversation in the new one.
  void installReplacement(const TabPtr& tab, Replacement& r);
  // True when a child ran and took the post.
  bool postToChild(const std::string& tab_id, const std::string& path, const json::Value& body);
  std::shared_ptr<control::SessionAPI> controllerOf(const TabPtr& tab, bool skip_read_only);

  TabRegistry& tabs_;
  Account& account_;
  TabServe& serve_;
  SubmissionGuardStore& guards_;
  Options options_;
};

}  // namespace vusk::desktop

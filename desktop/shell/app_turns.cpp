// The page's methods for a tab's turns. Each "...ForTab" method takes the tab id first; its
// short form acts on the active tab (an empty id).
#include "desktop/shell/app.h"

namespace vusk::desktop {

namespace {

// Fails with `what` in the message when argument `i` is missing or not a string. The handlers use
// it inside VUSK_TRY, so a bad argument ends the handler before the turn operation is called.
Result<std::string> Str(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_string()) return Error::New(std::string(what) + " must be a string");
  return args[i].get<std::string>();
}

Result<bool> Bool(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_boolean()) return Error::New(std::string(what) + " must be a boolean");
  return args[i].get<bool>();
}

// Passes argument `i` on in whatever JSON type it has. A missing one becomes null, not an error,
// so the callee has to decide what is valid.
json::Value Arg(const json::Value& args, size_t i) { return args.size() > i ? args[i] : json::Value(); }

json::Value Nothing() { return json::Value(); }

// The args of a short form with the active tab's empty id put in front.
json::Value ForActive(const json::Value& args) {
  // Every argument moves up by one: ["go on"] becomes ["", "go on"], so a handler written for the
  // tab form finds its text at index 1 either way.
  json::Value out = json::Value::array({""});
  for (const json::Value& a : args) out.push_back(a);
  return out;
}

}  // namespace

// Registers the table below under both names, then the methods that have no such pair. The
// handlers keep references to `app` and its parts, which must outlive the calls.
void registerTurnMethods(App& app) {
  BoundMethods& m = app.methods();
  TabTurns& turns = app.turns();
  TabServe& serve = app.tabServe();

  // Every method with its tab form; the short form is registered from it.
  struct Method {
    const char* tab_form;
    const char* short_form;
    BoundMethod fn;
  };
  // In each of these handlers index 0 is the tab id, because the short form is made by putting ""
  // there. A method that does not take the tab id first cannot go in this table.
  const Method methods[] = {
      {"SubmitToTab", "Submit",
       [&turns](const json::Value& a) -> Result<json::Value> {
         // The outer VUSK_TRY hands the operation's own error to the page. Handlers further down
         // that make the call as a plain statement answer null once their arguments are accepted.
         VUSK_TRY(turns.submitToTab(VUSK_TRY(Str(a, 0, "tab id")), VUSK_TRY(Str(a, 1, "text"))));
         return Nothing();
       }},
      {"DiscardPreparedForTab", "DiscardPrepared",
       [&turns](const json::Value& a) -> Result<json::Value> {
         turns.discardPreparedForTab(VUSK_TRY(Str(a, 0, "tab id")));
         return Nothing();
       }},
      {"CancelTab", "Cancel",
       [&turns](const json::Value& a) -> Result<json::Value> {
         turns.cancelTab(VUSK_TRY(Str(a, 0, "tab id")));
         return Nothing();
       }},
      {"SteerForTab", "Steer",
       [&turns](const json::Value& a) -> Result<json::Value> {
         turns.steerForTab(VUSK_TRY(Str(a, 0, "tab id")), VUSK_TRY(Str(a, 1, "text")));
         return Nothing();
       }},
      {"ApproveTab", "Approve",
       [&turns](const json::Value& a) -> Result<json::Value> {
         // C++ leaves the order open in which the arguments of one call are evaluated, so when
         // several are wrong it is not fixed which one the error names. In the short form "allow"
         // is argument 1 and arrives here as 2.
         turns.approveTab(VUSK_TRY(Str(a, 0, "tab id")), VUSK_TRY(Str(a, 1, "approval id")),
                          VUSK_TRY(Bool(a, 2, "allow")), VUSK_TRY(Bool(a, 3, "session")), VUSK_TRY(Bool(a, 4, "persist")));
         return Nothing();
       }},
      {"AnswerQuestionForTab", "AnswerQuestion",
       [&turns](const json::Value& a) -> Result<json::Value> {
         // The answer itself is not checked here: it goes through as raw JSON, null when absent.
         turns.answerQuestionForTab(VUSK_TRY(Str(a, 0, "tab id")), VUSK_TRY(Str(a, 1, "question id")), Arg(a, 2));
         return Nothing();
       }},
      {"RunShellForTab", "RunShell",
       [&turns](const json::Value& a) -> Result<json::Value> {
         turns.runShellForTab(VUSK_TRY(Str(a, 0, "tab id")), VUSK_TRY(Str(a, 1, "command")));
         return Nothing();
       }},
      {"SetModeForTab", "SetMode",
       [&turns](const json::Value& a) -> Result<json::Value> {
         // The mode is optional: a missing or non-string value is passed as an empty string, while
         // the collaboration mode below is refused in that case.
         turns.setModeForTab(VUSK_TRY(Str(a, 0, "tab id")), a.size() > 1 && a[1].is_string() ? a[1].get<std::string>() : "");
         return Nothing();
       }},
      {"SetCollaborationModeForTab", "SetCollaborationMode",
       [&turns](const json::Value& a) -> Result<json::Value> {
         turns.setCollaborationModeForTab(VUSK_TRY(Str(a, 0, "tab id")), VUSK_TRY(Str(a, 1, "mode")));
         return Nothing();
       }},
      {"SetGoalForTab", "SetGoal",
       [&turns](const json::Value& a) -> Result<json::Value> {
         turns.setGoalForTab(VUSK_TRY(Str(a, 0, "tab id")), VUSK_TRY(Str(a, 1, "goal")));
         return Nothing();
       }},
      {"ClearGoalForTab", "ClearGoal",
       [&turns](const json::Value& a) -> Result<json::Value> {
         // Clearing is setting an empty goal, so both methods share one path in TabTurns.
         turns.setGoalForTab(VUSK_TRY(Str(a, 0, "tab id")), "");
         return Nothing();
       }},
      {"SetToolApprovalModeForTab", "SetToolApprovalMode",
       [&turns](const json::Value& a) -> Result<json::Value> {
         turns.setToolApprovalModeForTab(VUSK_TRY(Str(a, 0, "tab id")), VUSK_TRY(Str(a, 1, "approval mode")));
         return Nothing();
       }},
      {"ModelsForTab", "Models",
       [&turns](const json::Value& a) -> Result<json::Value> { return turns.modelsForTab(VUSK_TRY(Str(a, 0, "tab id"))); }},
      {"EffortForTab", "Effort",
       [&turns](const json::Value& a) -> Result<json::Value> { return turns.effortForTab(VUSK_TRY(Str(a, 0, "tab id"))); }},
      {"SetModelForTab", "SetModel",
       [&turns](const json::Value& a) -> Result<json::Value> {
         VUSK_TRY(turns.setModelForTab(VUSK_TRY(Str(a, 0, "tab id")), VUSK_TRY(Str(a, 1, "model"))));
         return Nothing();
       }},
      {"SetEffortForTab", "SetEffort",
       [&turns](const json::Value& a) -> Result<json::Value> {
         VUSK_TRY(turns.setEffortForTab(VUSK_TRY(Str(a, 0, "tab id")), VUSK_TRY(Str(a, 1, "effort"))));
         return Nothing();
       }},
      {"SetTokenModeForTab", "SetTokenMode",
       [&turns](const json::Value& a) -> Result<json::Value> {
         VUSK_TRY(turns.setTokenModeForTab(VUSK_TRY(Str(a, 0, "tab id")), VUSK_TRY(Str(a, 1, "token mode"))));
         return Nothing();
       }},
  };
  for (const Method& method : methods) {
    m.Register(method.tab_form, method.fn);
    // `fn` is copied into the lambda because `methods` is local and gone when the page calls. With
    // the empty id in front, the tab id check cannot fail in a short form, so an argument error
    // there names one of the others.
    m.Register(method.short_form, [fn = method.fn](const json::Value& a) { return fn(ForActive(a)); });
  }

  // What the page holds to send once a tab's turn ends, kept for the page loaded again.
  m.Register("KeepFollowUpsForTab", [&app](const json::Value& a) -> Result<json::Value> {
    // There is no short form for this pair, so the page has to pass a tab id itself.
    VUSK_TRY(app.tabs().KeepFollowUps(VUSK_TRY(Str(a, 0, "tab id")), Arg(a, 1)));
    return Nothing();
  });
  m.Register("FollowUpsForTab", [&app](const json::Value& a) -> Result<json::Value> {
    return app.tabs().FollowUps(VUSK_TRY(Str(a, 0, "tab id")));
  });
  m.Register("ReplayPendingPrompts", [&turns](const json::Value&) -> Result<json::Value> {
    turns.replayPendingPrompts();
    return Nothing();
  });
  m.Register("SetPlanMode", [&turns](const json::Value& a) -> Result<json::Value> {
    turns.setPlanMode(VUSK_TRY(Bool(a, 0, "on")));
    return Nothing();
  });
  // Turns an on/off switch into an approval mode of the active tab: true sets "yolo", false sets
  // "ask". Switching off therefore lands on "ask" whatever the mode was before.
  auto auto_approve = [&turns](const json::Value& a) -> Result<json::Value> {
    turns.setToolApprovalModeForTab("", VUSK_TRY(Bool(a, 0, "on")) ? "yolo" : "ask");
    return Nothing();
  };
  // Two names for one handler, so they act on the same setting and the later call wins.
  m.Register("SetAutoApproveTools", auto_approve);
  m.Register("SetBypass", auto_approve);
  m.Register("VuskServeProxyURL", [&serve](const json::Value&) -> Result<json::Value> { return VUSK_TRY(serve.proxyURL()); });
}

}  // namespace vusk::desktop

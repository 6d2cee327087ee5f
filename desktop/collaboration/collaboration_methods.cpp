/*
 * Binds the names that the web interface calls to the collaboration functions of one account. Each
 * handler gets its call's arguments as one JSON value, reads at most the first element, passes it
 * on and returns the function's result or error as its own. The handlers hold a reference to the
 * account, so it must outlive the registry that keeps them. RegisterCollaborationMethods is the
 * entry point and ends by calling RegisterCollaborationTaskMethods, so one call registers both
 * groups. The groups differ on a missing request: the first mostly refuses it, while the task
 * group hands on an empty object.
 */
#include "desktop/collaboration/collaboration_methods.h"

#include "desktop/collaboration/collaboration_comments.h"
#include "desktop/collaboration/collaboration_notices.h"
#include "desktop/collaboration/collaboration_tasks.h"

namespace vusk::desktop {
namespace {

// Never fails: a value that is not an array, an empty array or a first element of another type all
// become {}. The called function therefore has to report absent fields itself. For example ["x"]
// gives {}, and [{"a": 1}, 2] gives {"a": 1} with the second element ignored.
json::Value ObjectArg(const json::Value& args) {
  return args.is_array() && !args.empty() && args[0].is_object() ? args[0] : json::Value::object();
}

// The strict counterpart of ObjectArg: an absent, null or non-object first argument is an error,
// so the target function is not called at all. Emptiness is tested first because args[0] may only
// be read when there is an element.
Result<json::Value> RequestArg(const json::Value& args) {
  if (args.empty() || !args[0].is_object()) return Error::New("request must be an object");
  return args[0];
}

}  // namespace

void RegisterCollaborationMethods(BoundMethods& methods, Account& account) {
  methods.Register("ListCollaborationCaseBindings",
                   [&account](const json::Value&) { return ListCollaborationCaseBindings(account); });
  // Adapter for functions that take the account and one request object. It is used only while
  // registering, so its own reference to `methods` does not outlive this call.
  const auto with_request = [&methods, &account](const char* name, Result<json::Value> (*fn)(Account&, const json::Value&)) {
    // `fn` is captured by value because it is a parameter of with_request and is gone by the time
    // the page calls the handler; the account is captured by reference and lives on with the
    // caller.
    methods.Register(name, [&account, fn](const json::Value& args) -> Result<json::Value> {
      // VUSK_TRY leaves the handler with RequestArg's error, so `fn` only ever sees an object.
      return fn(account, VUSK_TRY(RequestArg(args)));
    });
  };
  with_request("ResolveCollaborationCaseBindingForWorkspace", ResolveCollaborationCaseBindingForWorkspace);
  with_request("BindCollaborationCase", BindCollaborationCase);
  with_request("PauseCollaborationCaseBinding", PauseCollaborationCaseBinding);
  with_request("UnbindCollaborationCase", UnbindCollaborationCase);
  with_request("EndCollaborationCaseAccess", EndCollaborationCaseAccess);
  with_request("PrepareCollaborationCaseRegistration", PrepareCollaborationCaseRegistration);
  with_request("QueueCollaborationControlOperation", QueueCollaborationControlOperation);
  with_request("PersistCollaborationNotificationPage", PersistCollaborationNotificationPage);
  with_request("RestartCollaborationNotificationFeed", RestartCollaborationNotificationFeed);
  with_request("GetCollaborationComments", GetCollaborationComments);
  with_request("FetchNextCollaborationComment", FetchNextCollaborationComment);
  with_request("QueueCollaborationComment", QueueCollaborationComment);
  with_request("QueueCollaborationCommentStatus", QueueCollaborationCommentStatus);
  with_request("DiscardCollaborationCommentOperation", DiscardCollaborationCommentOperation);
  with_request("RecreateCollaborationCommentOperation", RecreateCollaborationCommentOperation);
  // Here the request may be left out and then reads as {}. A first argument that is given goes
  // through unchecked, whatever its type, so with_request would be stricter than this method is.
  methods.Register("ProcessNextCollaborationCommentOperation", [&account](const json::Value& args) {
    return ProcessNextCollaborationCommentOperation(account, args.empty() ? json::Value::object() : args[0]);
  });
  methods.Register("BeginCollaborationNotificationPoll",
                   [&account](const json::Value&) { return BeginCollaborationNotificationPoll(account); });
  // The return type is spelled out because the body returns an Error on one path and a Result on
  // the other, which a lambda cannot deduce.
  methods.Register("DiscardCollaborationNotificationPoll", [&account](const json::Value& args) -> Result<json::Value> {
    // The argument is a bare lease id string, not a request object. The type is checked before
    // get<std::string>() reads it.
    if (args.empty() || !args[0].is_string()) return Error::New("协作通知轮询凭据无效");
    return DiscardCollaborationNotificationPoll(account, args[0].get<std::string>());
  });
  with_request("UpdateCollaborationSyncHealth", UpdateCollaborationSyncHealth);
  // The service refused the token the page sent on one of its routes (401): the sign-in ends as
  // when it refuses the program's own requests, but only while it is still that token's.
  methods.Register("ReportCollaborationUnauthorized", [&account](const json::Value& args) -> Result<json::Value> {
    if (args.empty() || !args[0].is_string()) return Error::New("登录凭据无效");
    // Without an authenticated session there is nothing to end and the report still succeeds.
    // Otherwise the generation read here goes along with the page's token, so that the clearing is
    // tied to the session as it was at this moment.
    if (auto session = account.session.authenticatedCommentsHTTPSessionSnapshot(); session.ok()) {
      account.session.clearAuthenticatedCommentsSessionOnUnauthorized(session->generation, args[0].get<std::string>());
    }
    // Null is the answer whether or not a session was cleared, so the page cannot tell the two
    // apart from the result.
    return json::Value(nullptr);
  });
  // The texts come from a fixed table, so this handler captures no account.
  methods.Register("ListCollaborationNotificationKinds",
                   [](const json::Value&) -> Result<json::Value> { return collaborationNotificationKindTexts(); });
  methods.Register("GetCollaborationSyncSnapshot",
                   [&account](const json::Value&) { return GetCollaborationSyncSnapshot(account); });
  // A call without arguments counts as an empty list of ids, not as an error.
  methods.Register("MarkCollaborationNotificationsPresented", [&account](const json::Value& args) -> Result<json::Value> {
    return MarkCollaborationNotificationsPresented(account, args.empty() ? json::Value::array() : args[0]);
  });
  with_request("ListCollaborationCaseControlOperations", ListCollaborationCaseControlOperations);
  methods.Register("ListCollaborationTerminalControlOperations",
                   [&account](const json::Value&) { return ListCollaborationTerminalControlOperations(account); });
  methods.Register("ListCollaborationControlOperations",
                   [&account](const json::Value&) { return ListCollaborationControlOperations(account); });
  methods.Register("BeginCollaborationControlOperation", [&account](const json::Value& args) -> Result<json::Value> {
    // A missing or non-string id gets the message for an operation that the account does not have,
    // so the page needs no separate case for it.
    if (args.empty() || !args[0].is_string()) return Error::New("当前账号没有该协作控制操作");
    return BeginCollaborationControlOperation(account, args[0].get<std::string>());
  });
  with_request("ResolveCollaborationControlOperation", ResolveCollaborationControlOperation);
  with_request("DiscardCollaborationControlOperation", DiscardCollaborationControlOperation);
  with_request("ResendCollaborationControlOperation", ResendCollaborationControlOperation);
  methods.Register("ListCollaborationSyncConflicts",
                   [&account](const json::Value&) { return ListCollaborationSyncConflicts(account); });
  with_request("AdoptRemoteCollaborationFields", AdoptRemoteCollaborationFields);
  with_request("RequeueLocalCollaborationStatusIntent", RequeueLocalCollaborationStatusIntent);
  methods.Register("ResumeCollaborationSyncAfterLogin",
                   [&account](const json::Value&) { return ResumeCollaborationSyncAfterLogin(account); });
  // This method and the next share one function and differ only in its last argument,
  // fresh_invitation: false here, true for the update that follows an invitation.
  methods.Register("UpdateCollaborationCaseAccess", [&account](const json::Value& args) -> Result<json::Value> {
    return UpdateCollaborationCaseAccess(account, VUSK_TRY(RequestArg(args)), false);
  });
  methods.Register("RevalidateCollaborationCaseAccessAfterInvitation", [&account](const json::Value& args) -> Result<json::Value> {
    return UpdateCollaborationCaseAccess(account, VUSK_TRY(RequestArg(args)), true);
  });
  RegisterCollaborationTaskMethods(methods, account);
}

// Handlers with a request use ObjectArg, so a call without one arrives as {} and is judged by the
// called function. They need no explicit return type, since each body has a single return whose
// type is already the function's Result.
void RegisterCollaborationTaskMethods(BoundMethods& m, Account& account) {
  m.Register("ListCollaborationSyncOperations",
             [&account](const json::Value&) { return ListCollaborationSyncOperations(account); });
  m.Register("BeginCollaborationSyncOperation", [&account](const json::Value& args) {
    return BeginCollaborationSyncOperation(account, ObjectArg(args));
  });
  m.Register("ResolveCollaborationSyncOperation", [&account](const json::Value& args) {
    return ResolveCollaborationSyncOperation(account, ObjectArg(args));
  });
  m.Register("ResendCollaborationSyncOperation", [&account](const json::Value& args) {
    return ResendCollaborationSyncOperation(account, ObjectArg(args));
  });
  m.Register("DiscardCollaborationSyncOperation", [&account](const json::Value& args) {
    return DiscardCollaborationSyncOperation(account, ObjectArg(args));
  });
  m.Register("ImportRemoteCaseTask",
             [&account](const json::Value& args) { return ImportRemoteCaseTask(account, ObjectArg(args)); });
  m.Register("ImportRemoteCaseTasks",
             [&account](const json::Value& args) { return ImportRemoteCaseTasks(account, ObjectArg(args)); });
}

}  // namespace vusk::desktop

/*
 * Routes collaboration calls from the web interface to the functions that carry them out. The
 * Account is captured by reference, so it must outlive the registered methods. Calls that take a
 * request pass through RequestArg first, which refuses a missing or non-object argument before the
 * function runs.
 */
#include "desktop/cases/collaboration_methods.h"

namespace vusk::desktop {
namespace {

Result<json::Value> RequestArg(const json::Value& args) {
  if (args.empty() || !args[0].is_object()) return Error::New("request must be an object");
  return args[0];
}

}  // namespace

void RegisterCollaborationMethods(BoundMethods& methods, Account& account) {
  methods.Register("ListCollaborationCaseBindings",
                   [&account](const json::Value&) { return ListCollaborationCaseBindings(account); });
  // The inner lambda copies the function pointer, so it stays valid after this helper goes out of
  // scope.
  const auto with_request = [&methods, &account](const char* name, Result<json::Value> (*fn)(Account&, const json::Value&)) {
    methods.Register(name, [&account, fn](const json::Value& args) -> Result<json::Value> {
      return fn(account, VUSK_TRY(RequestArg(args)));
    });
  };
  with_request("ResolveCollaborationCaseBindingForWorkspace", ResolveCollaborationCaseBindingForWorkspace);
  with_request("BindCollaborationCase", BindCollaborationCase);
  with_request("PauseCollaborationCaseBinding", PauseCollaborationCaseBinding);
  with_request("EndCollaborationCaseAccess", EndCollaborationCaseAccess);
  with_request("PrepareCollaborationCaseRegistration", PrepareCollaborationCaseRegistration);
  with_request("QueueCollaborationControlOperation", QueueCollaborationControlOperation);
  // These two calls share one function and differ in its last argument: false here, true when the
  // access is checked again after an invitation.
  methods.Register("UpdateCollaborationCaseAccess", [&account](const json::Value& args) -> Result<json::Value> {
    return UpdateCollaborationCaseAccess(account, VUSK_TRY(RequestArg(args)), false);
  });
  methods.Register("RevalidateCollaborationCaseAccessAfterInvitation", [&account](const json::Value& args) -> Result<json::Value> {
    return UpdateCollaborationCaseAccess(account, VUSK_TRY(RequestArg(args)), true);
  });
}

}  // namespace vusk::desktop

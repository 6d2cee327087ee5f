// The case tasks' bound methods. The page passes one argument each: the case folder for
// GetCaseTasks, a request object for the others, none for the list of open tasks.
#include "desktop/account/account.h"
#include "desktop/cases/case_tasks_ops.h"
#include "desktop/core/bridge.h"

namespace vusk::desktop {
namespace {

json::Value ObjectArg(const json::Value& args) {
  return args.is_array() && !args.empty() && args[0].is_object() ? args[0] : json::Value::object();
}

}  // namespace

void RegisterCaseTaskMethods(BoundMethods& m, Account& account, const CaseTaskCollaboration& collaboration) {
  m.Register("GetCaseTasks", [&account](const json::Value& args) -> Result<json::Value> {
    return GetCaseTasks(account, args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "");
  });
  m.Register("SaveCaseTask", [&account, &collaboration](const json::Value& args) {
    return SaveCaseTask(account, collaboration, ObjectArg(args));
  });
  m.Register("UpdateCaseTaskStatus",
             [&account, &collaboration](const json::Value& args) {
    return UpdateCaseTaskStatus(account, collaboration, ObjectArg(args));
  });
  m.Register("ListLocalPendingCaseTasks",
             [&account](const json::Value&) { return ListLocalPendingCaseTasks(account); });
}

}  // namespace vusk::desktop

// The case tasks' bound methods. The page passes one argument each: the case folder for
// GetCaseTasks, a request object for the others, none for the list of open tasks.
#include "desktop/cases/case_tasks_ops.h"
#include "desktop/shell/app.h"

namespace vusk::desktop {
namespace {

json::Value ObjectArg(const json::Value& args) {
  return args.is_array() && !args.empty() && args[0].is_object() ? args[0] : json::Value::object();
}

}  // namespace

void registerCaseTaskMethods(App& app) {
  BoundMethods& m = app.methods();
  m.Register("GetCaseTasks", [&app](const json::Value& args) -> Result<json::Value> {
    return GetCaseTasks(app.account(), args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "");
  });
  m.Register("SaveCaseTask", [&app](const json::Value& args) { return SaveCaseTask(app.account(), ObjectArg(args)); });
  m.Register("UpdateCaseTaskStatus",
             [&app](const json::Value& args) { return UpdateCaseTaskStatus(app.account(), ObjectArg(args)); });
  m.Register("ListLocalPendingCaseTasks",
             [&app](const json::Value&) { return ListLocalPendingCaseTasks(app.account()); });
  m.Register("ListCollaborationSyncOperations",
             [&app](const json::Value&) { return ListCollaborationSyncOperations(app.account()); });
  m.Register("BeginCollaborationSyncOperation", [&app](const json::Value& args) {
    return BeginCollaborationSyncOperation(app.account(), ObjectArg(args));
  });
  m.Register("ResolveCollaborationSyncOperation", [&app](const json::Value& args) {
    return ResolveCollaborationSyncOperation(app.account(), ObjectArg(args));
  });
  m.Register("ImportRemoteCaseTask",
             [&app](const json::Value& args) { return ImportRemoteCaseTask(app.account(), ObjectArg(args)); });
}

}  // namespace vusk::desktop

// The topic and workspace methods of the page: creating, renaming, pinning, deleting and
// trashing topics, the project tree, and picking, switching, listing and removing workspaces.
#include "desktop/shell/app.h"
#include "desktop/shell/project_tree_context_panel.h"
#include "desktop/shell/workspace_folders.h"

namespace vusk::desktop {
namespace {

// Reads argument `i` as a string, or fails with `what` in the message when it is absent or of
// another JSON type. The size test has to come before the index. A call without its third argument
// gets "title must be a string".
Result<std::string> StringAt(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_string()) return Error::New(std::string(what) + " must be a string");
  return args[i].get<std::string>();
}

json::Value Nothing() { return json::Value(); }

}  // namespace

// Binds the page's method names to the topics object and the workspace functions. The handlers
// hold references to `app` and its topics, so both must live as long as the bound methods can be
// called.
void registerTopicMethods(App& app) {
  BoundMethods& m = app.methods();
  Topics& topics = app.topics();
  m.Register("CreateTopic", [&topics](const json::Value& args) -> Result<json::Value> {
    const std::string scope = VUSK_TRY(StringAt(args, 0, "scope"));
    const std::string root = VUSK_TRY(StringAt(args, 1, "root"));
    const std::string title = VUSK_TRY(StringAt(args, 2, "title"));
    return topics.CreateTopic(scope, root, title);
  });
  m.Register("RenameTopic", [&topics](const json::Value& args) -> Result<json::Value> {
    const std::string topic = VUSK_TRY(StringAt(args, 0, "topic id"));
    const std::string title = VUSK_TRY(StringAt(args, 1, "title"));
    VUSK_TRY(topics.RenameTopic(topic, title));
    return Nothing();
  });
  // These four share one handler shape: one string in, null out. The list compiles because the
  // tuples have one type, so an operation with another signature needs its own Register call.
  for (auto [name, op, what] : {std::tuple{"DeleteTopic", &Topics::DeleteTopic, "topic id"},
                                std::tuple{"TrashTopic", &Topics::TrashTopic, "topic id"},
                                std::tuple{"DeleteSession", &Topics::DeleteSession, "session path"},
                                std::tuple{"RestoreSession", &Topics::RestoreSession, "session path"}}) {
    // `op` and `what` are copied, since the loop variables are gone by the time the page calls the
    // handler.
    m.Register(name, [&topics, op, what](const json::Value& args) -> Result<json::Value> {
      const std::string topic = VUSK_TRY(StringAt(args, 0, what));
      VUSK_TRY((topics.*op)(topic));
      return Nothing();
    });
  }
  m.Register("ListProjectTree", [&topics](const json::Value&) -> Result<json::Value> { return topics.ListProjectTree(); });
  m.Register("ContextPanel", [&app](const json::Value& args) -> Result<json::Value> {
    // A missing or non-string argument is answered with the empty panel, not with an error as in
    // the methods that go through StringAt.
    if (args.empty() || !args[0].is_string()) return emptyContextPanel();
    return contextPanel(app, args[0].get<std::string>());
  });
  m.Register("PickWorkspace", [&app](const json::Value&) -> Result<json::Value> {
    return json::Value(VUSK_TRY(PickWorkspace(app)));
  });
  m.Register("SwitchWorkspace", [&app](const json::Value& args) -> Result<json::Value> {
    return json::Value(VUSK_TRY(SwitchWorkspace(app, VUSK_TRY(StringAt(args, 0, "folder")))));
  });
  m.Register("ListWorkspaces", [&app](const json::Value&) -> Result<json::Value> { return ListWorkspaces(app); });
  m.Register("RemoveWorkspace", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(RemoveWorkspace(app, VUSK_TRY(StringAt(args, 0, "folder"))));
    return Nothing();
  });
  m.Register("SetTopicPinned", [&topics](const json::Value& args) -> Result<json::Value> {
    const std::string topic = VUSK_TRY(StringAt(args, 0, "topic id"));
    // Checked after the topic id, so a call with both wrong reports the id. A number such as 1 is
    // refused, not converted.
    if (args.size() < 2 || !args[1].is_boolean()) return Error::New("pinned must be a boolean");
    VUSK_TRY(topics.SetTopicPinned(topic, args[1].get<bool>()));
    return Nothing();
  });
}

}  // namespace vusk::desktop

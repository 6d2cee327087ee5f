// The legal schedule's and the recurring tasks' side of the App: the host through which a
// recurring task makes its topic, opens its tab and hands the prompt to the tab, and the one
// registrar of the schedule's bound methods.
#include "desktop/schedule/global_calendar.h"
#include "desktop/shell/app.h"

namespace vusk::desktop {

namespace {

class AppHeartbeatHost : public HeartbeatHost {
 public:
  explicit AppHeartbeatHost(App& app) : app_(app) {}

  Result<std::string> CreateTopic(const std::string& scope, const std::string& root, const std::string& title) override {
    const json::Value meta = VUSK_TRY(app_.topics().CreateTopic(scope, root, title));
    if (!meta.contains("id") || !meta["id"].is_string()) return Error::New("topic without id");
    return meta["id"].get<std::string>();
  }
  Result<std::string> OpenTab(const std::string& scope, const std::string& root, const std::string& topic_id) override {
    const json::Value tab = scope == "project" ? VUSK_TRY(app_.tabs().openProjectTabInactive(root, topic_id))
                                              : VUSK_TRY(app_.tabs().openGlobalTabInactive(topic_id));
    if (!tab.contains("id") || !tab["id"].is_string()) return Error::New("tab without id");
    return tab["id"].get<std::string>();
  }
  bool ControllerReady(const std::string& tab_id) override {
    TabPtr tab = app_.tabs().tabByID(tab_id);
    if (!tab) return false;
    std::shared_lock lock(app_.tabs().mu);
    return tab->Ctrl != nullptr;
  }
  bool SubmitUserTurn(const std::string& tab_id, const std::string& prompt) override {
    return app_.turns().submitUserTurnToTab(tab_id, prompt);
  }

 private:
  App& app_;
};

}  // namespace

std::shared_ptr<HeartbeatHost> newAppHeartbeatHost(App& app) { return std::make_shared<AppHeartbeatHost>(app); }

void registerLegalScheduleMethods(App& app) {
  RegisterLegalDeadlineMethods(app.methods(), app.legalSchedules());
  RegisterGlobalCalendarMethods(app.methods(), app.legalSchedules());
  RegisterLegalWorkflowMethods(app.methods(), app.legalWorkflows());
  RegisterHeartbeatMethods(app.methods(), app.heartbeat());
}

}  // namespace vusk::desktop

// Ratings of a tab's answers (up or down, with a note and a version for optimistic updates).
// A blank tab id is the active tab. Through the serve child every failure reads "message
// feedback unavailable"; in process the controller's own error comes back, and a controller no
// longer holding the tab's session gives AUTHORITY_STALE.
#pragma once

#include <string>

#include "internal/base/json.h"
#include "internal/messagefeedback/feedback.h"

namespace vusk::desktop {

class App;

Result<json::Value> MessageFeedbackForTab(App& app, const std::string& tab_id);
Result<json::Value> SetMessageFeedbackForTab(App& app, const std::string& tab_id,
                                             const messagefeedback::Mutation& mutation);
Status DeleteMessageFeedbackForTab(App& app, const std::string& tab_id,
                                   const messagefeedback::Delete& del);
// MessageFeedbackForTab, SetMessageFeedbackForTab and DeleteMessageFeedbackForTab.
void registerFeedbackMethods(App& app);

}  // namespace vusk::desktop

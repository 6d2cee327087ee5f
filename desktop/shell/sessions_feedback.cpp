// Ratings of a tab's answers: through its serve child while the child holds the conversation,
// else through the in-process controller while it still holds the tab's session.
#include "desktop/shell/sessions_feedback.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "desktop/shell/app.h"
#include "desktop/shell/sessions_methods.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

constexpr size_t kMaxFeedbackReply = 64 << 10;

Error Unavailable() { return Error::New("message feedback unavailable"); }

struct FeedbackSource {
  std::string id;
  TabPtr tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  bool inChild = false;
};

Result<FeedbackSource> SourceFor(App& app, const std::string& tab_id) {
  TabPtr tab = app.tabs().tabByID(tab_id);
  if (!tab) return Error::New("file does not exist");
  FeedbackSource src;
  src.tab = tab;
  {
    std::shared_lock lock(app.tabs().mu);
    src.id = tab->ID;
    src.ctrl = tab->Ctrl;
    src.inChild = !std::string(TrimSpace(tab->ServeSessionPath)).empty();
  }
  const TabServeChild& child = app.displays().serveChild;
  src.inChild = src.inChild && child.running && child.running(src.id);
  return src;
}

// The controller when it still holds the tab's authorised session.
Result<std::shared_ptr<control::SessionAPI>> EmbeddedController(App& app,
                                                                const FeedbackSource& src) {
  if (!src.ctrl) return Error::New("file does not exist");
  if (!embeddedHistorySourceCurrent(app.tabs(), src.id, src.tab, src.ctrl,
                                    std::string(TrimSpace(src.ctrl->SessionPath())))) {
    return authorityStale();
  }
  return src.ctrl;
}

std::optional<messagefeedback::Feedback> FeedbackFromJSON(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto str = [&](const char* key, std::string& out, bool required) {
    auto it = v.find(key);
    if (it == v.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* key, int64_t& out) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  messagefeedback::Feedback f;
  if (!str("messageId", f.MessageID, true) || !num("messageIndex", f.MessageIndex) ||
      !str("messageSha256", f.MessageSHA256, true) || !str("rating", f.Rating, true) ||
      !str("note", f.Note, false) || !str("version", f.Version, true)) {
    return std::nullopt;
  }
  if (v.contains("updatedAt") && !num("updatedAt", f.UpdatedAt)) return std::nullopt;
  return f;
}

json::Value FeedbackList(const std::vector<messagefeedback::Feedback>& list) {
  json::Value out = json::Value::array();
  for (const auto& f : list) out.push_back(messagefeedback::FeedbackToJSON(f));
  return out;
}

}  // namespace

Result<json::Value> MessageFeedbackForTab(App& app, const std::string& tab_id) {
  const FeedbackSource src = VUSK_TRY(SourceFor(app, tab_id));
  if (src.inChild) {
    auto body = app.displays().serveChild.get(src.id, "/feedback");
    if (!body.ok()) return Unavailable();
    auto v = json::ParsePeer(*body, 64 << 20);
    if (!v.ok() || !v->is_array()) return Unavailable();
    json::Value out = json::Value::array();
    for (const json::Value& item : *v) {
      auto f = FeedbackFromJSON(item);
      if (!f) return Unavailable();
      out.push_back(messagefeedback::FeedbackToJSON(*f));
    }
    return out;
  }
  auto ctrl = VUSK_TRY(EmbeddedController(app, src));
  return FeedbackList(VUSK_TRY(ctrl->MessageFeedback()));
}

Result<json::Value> SetMessageFeedbackForTab(App& app, const std::string& tab_id,
                                             const messagefeedback::Mutation& mutation) {
  const FeedbackSource src = VUSK_TRY(SourceFor(app, tab_id));
  if (src.inChild) {
    const std::string body = VUSK_TRY(json::Write(messagefeedback::MutationToJSON(mutation)));
    TabServeChild& child = app.displays().serveChild;
    auto reply = child.post(src.id, "/feedback", body);
    if (!reply.ok() || reply->status != 200 || reply->body.size() > kMaxFeedbackReply)
      return Unavailable();
    auto v = json::ParsePeer(reply->body, kMaxFeedbackReply);
    auto f = v.ok() ? FeedbackFromJSON(*v) : std::nullopt;
    if (!f) return Unavailable();
    return messagefeedback::FeedbackToJSON(*f);
  }
  auto ctrl = VUSK_TRY(EmbeddedController(app, src));
  return messagefeedback::FeedbackToJSON(VUSK_TRY(ctrl->SetMessageFeedback(mutation)));
}

Status DeleteMessageFeedbackForTab(App& app, const std::string& tab_id,
                                   const messagefeedback::Delete& del) {
  const FeedbackSource src = VUSK_TRY(SourceFor(app, tab_id));
  if (src.inChild) {
    const std::string body = VUSK_TRY(json::Write(messagefeedback::DeleteToJSON(del)));
    auto reply = app.displays().serveChild.post(src.id, "/feedback/delete", body);
    if (!reply.ok() || reply->status != 204) return Unavailable();
    return Ok();
  }
  auto ctrl = VUSK_TRY(EmbeddedController(app, src));
  return ctrl->DeleteMessageFeedback(del);
}

void registerFeedbackMethods(App& app) {
  BoundMethods& m = app.methods();
  auto tab_arg = [](const json::Value& args) -> Result<std::string> {
    if (args.empty() || !args[0].is_string()) return Error::New("tab id must be a string");
    return args[0].get<std::string>();
  };
  auto record_arg = [](const json::Value& args) -> Result<std::string> {
    if (args.size() < 2 || !args[1].is_object()) return Error::New("feedback must be an object");
    return args[1].dump();
  };
  m.Register("MessageFeedbackForTab",
             [&app, tab_arg](const json::Value& args) -> Result<json::Value> {
               return MessageFeedbackForTab(app, VUSK_TRY(tab_arg(args)));
             });
  m.Register("SetMessageFeedbackForTab",
             [&app, tab_arg, record_arg](const json::Value& args) -> Result<json::Value> {
               const auto mutation =
                   VUSK_TRY(messagefeedback::MutationFromJSON(VUSK_TRY(record_arg(args))));
               return SetMessageFeedbackForTab(app, VUSK_TRY(tab_arg(args)), mutation);
             });
  m.Register("DeleteMessageFeedbackForTab",
             [&app, tab_arg, record_arg](const json::Value& args) -> Result<json::Value> {
               const auto del =
                   VUSK_TRY(messagefeedback::DeleteFromJSON(VUSK_TRY(record_arg(args))));
               VUSK_TRY(DeleteMessageFeedbackForTab(app, VUSK_TRY(tab_arg(args)), del));
               return json::Value();
             });
}

}  // namespace vusk::desktop

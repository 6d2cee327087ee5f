// The page's methods over a tab's conversation: its history with the typed texts, and turns
// submitted with a typed text other than the one sent.
#include "desktop/shell/sessions_methods.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "desktop/account/projects_registry.h"
#include "desktop/sessions/sessions.h"
#include "desktop/sessions/sessions_history.h"
#include "desktop/shell/app.h"
#include "desktop/shell/sessions_feedback.h"
#include "desktop/shell/sessions_resume.h"
#include "desktop/tabs/sessions_list.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/sessionfile/session.h"

namespace vusk::desktop {

namespace fs = std::filesystem;

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

Error TabNotFound() { return Error::New("file does not exist"); }

// How long a history read waits for its tab's controller to be built.
constexpr auto kHistoryBuildWait = std::chrono::seconds(15);

bool HasUserRecord(const json::Value& records) {
  for (const json::Value& r : records) {
    if (r.is_object() && r.value("role", "") == "user") return true;
  }
  return false;
}

bool HasUserMessage(const std::vector<provider::Message>& messages) {
  for (const provider::Message& m : messages) {
    if (m.Role == provider::kRoleUser) return true;
  }
  return false;
}

// A store failure on a read path shows the sent texts instead, after a notice that says why.
SessionDisplayResolver DegradedResolver(const Error& error, std::string_view log_text,
                                        json::Value& notice) {
  const std::string code = sessionDisplaySafeFailureCode(error);
  log::Warn("desktop", log_text, {{"code", code}});
  // A session that no lease can name (no branch metadata, say) has nothing stored to miss.
  if (!error.Has(kAuthorityStale)) {
    notice = {
        {"role", "notice"}, {"content", sessionDisplayUnavailableNotice(error)}, {"level", "warn"}};
  }
  return strippingSessionDisplayResolver();
}

json::Value WithNotice(json::Value notice, json::Value records) {
  if (notice.is_null()) return records;
  json::Value out = json::Value::array({std::move(notice)});
  for (json::Value& r : records) out.push_back(std::move(r));
  return out;
}

Result<std::string> StringArg(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_string())
    return Error::New(std::string(what) + " must be a string");
  return args[i].get<std::string>();
}

}  // namespace

bool embeddedHistorySourceCurrent(TabRegistry& tabs, const std::string& tab_id, const TabPtr& tab,
                                  const std::shared_ptr<control::SessionAPI>& ctrl,
                                  const std::string& path) {
  if (!tab || !ctrl || Trimmed(path).empty()) return false;
  std::string topic;
  {
    std::shared_lock lock(tabs.mu);
    const std::string id = Trimmed(tab_id).empty() ? tabs.activeTabID : tab_id;
    auto it = tabs.tabs.find(id);
    if (it == tabs.tabs.end() || it->second != tab || tab->Ctrl != ctrl || tab->removed)
      return false;
    const std::string pinned = Trimmed(tab->SessionPath);
    if (pinned.empty() ||
        fs::path(pinned).lexically_normal() != fs::path(Trimmed(path)).lexically_normal()) {
      return false;
    }
    topic = tab->TopicID;
  }
  // The session still belongs to the tab's topic.
  auto meta = sessionfile::LoadBranchMeta(Trimmed(path));
  return !meta.ok() || !meta->second || meta->first.TopicID.empty() || meta->first.TopicID == topic;
}

// The answer the child streams now, after the records of the messages it finished: the
// history's last record, marked `streaming` with the number of the last event it holds.
static void WithRunningAnswer(json::Value& records, const RunningAnswer& running) {
  if (!running.streaming || (running.text.empty() && running.reasoning.empty())) return;
  if (!records.empty()) {
    const json::Value& last = records.back();
    const std::string content = last.is_object() && last.value("role", "") == "assistant" && last.contains("content") &&
                                        last["content"].is_string()
                                    ? last["content"].get<std::string>()
                                    : std::string();
    if (!running.text.empty() && content.ends_with(running.text)) return;
  }
  records.push_back({{"role", "assistant"},
                     {"content", running.text},
                     {"reasoning", running.reasoning},
                     {"streaming", true},
                     {"seq", running.seq}});
}

Result<json::Value> HistoryForTabStrict(App& app, const std::string& tab_id) {
  TabRegistry& tabs = app.tabs();
  SessionDisplays& displays = app.displays();
  TabPtr tab = tabs.tabByID(tab_id);
  if (!tab) return TabNotFound();
  // A tab opened a moment ago (a closed conversation opened again) builds its controller from
  // the saved session: its history is read once that is done, not as empty before.
  (void)tabs.waitForTabBuild(tab, kHistoryBuildWait);
  std::string id;
  std::shared_ptr<control::SessionAPI> ctrl;
  bool in_child = false;
  {
    std::shared_lock lock(tabs.mu);
    id = tab->ID;
    ctrl = tab->Ctrl;
    in_child = !Trimmed(tab->ServeSessionPath).empty();
  }
  // The child's file is the conversation while the proxy runs, also when no child runs now (a
  // restart, a stopped child): the read starts one, which resumes the file.
  in_child = in_child && (app.tabServe().proxyRunning() || (displays.serveChild.running && displays.serveChild.running(id)));
  json::Value notice;
  if (in_child) {
    // Taken before the child's records: a message that ends meanwhile is then in both, and the
    // page draws the answer so far once only when the records do not end with it.
    const RunningAnswer running = app.tabServe().runningAnswer(id);
    auto body = displays.serveChild.get(id, "/history");
    if (!body.ok()) return Error::Wrap("read tab history", body.error());
    auto records = json::ParsePeer(*body, 64 << 20);
    if (!records.ok()) return Error::Wrap("decode tab history", records.error());
    if (!records->is_array()) return Error::New("decode tab history: not a list of records");
    if (!HasUserRecord(*records)) return std::move(*records);
    WithRunningAnswer(*records, running);
    auto resolver = displays.sessionDisplayResolverForTab(id);
    SessionDisplayResolver resolve =
        resolver.ok() ? *resolver
                      : DegradedResolver(resolver.error(),
                                         "vusk: session display resolver unavailable", notice);
    for (json::Value& r : *records) {
      if (r.is_object() && r.value("role", "") == "user" && r.contains("content") &&
          r["content"].is_string()) {
        r["content"] = resolve(r["content"].get<std::string>());
      }
    }
    return WithNotice(std::move(notice), std::move(*records));
  }
  if (!ctrl) return TabNotFound();
  const std::vector<provider::Message> messages = ctrl->History();
  auto ids = ctrl->MessageFeedbackIdentities();
  const std::map<int64_t, messagefeedback::Identity> identities =
      ids.ok() ? *ids : decltype(identities){};
  if (!HasUserMessage(messages)) return historyMessagesWithFeedback(messages, nullptr, identities);
  const std::string path = Trimmed(ctrl->SessionPath());
  if (!embeddedHistorySourceCurrent(tabs, id, tab, ctrl, path)) return authorityStale();
  auto resolver = displays.sessionDisplayResolverForAuthorizedPath(ctrl->SessionDir(), path);
  SessionDisplayResolver resolve =
      resolver.ok()
          ? *resolver
          : DegradedResolver(resolver.error(),
                             "vusk: embedded session display resolver unavailable", notice);
  if (!embeddedHistorySourceCurrent(tabs, id, tab, ctrl, path)) return authorityStale();
  return WithNotice(std::move(notice), historyMessagesWithFeedback(messages, resolve, identities));
}

Status SubmitDisplayToTab(App& app, const std::string& tab_id, const std::string& display,
                          const std::string& input) {
  if (TrimSpace(display).empty()) return Error::New("会话显示文本不能为空");
  TabRegistry& tabs = app.tabs();
  SessionDisplays& displays = app.displays();
  TabPtr tab = tabs.tabByID(tab_id);
  if (!tab) return errGlobalConversationUnavailable();
  std::string id, serve_path;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(tabs.mu);
    // A channel session: its bot's controller is the one writer; a turn typed here would be lost.
    if (tab->ReadOnly) return Error::New("channel session is read-only");
    id = tab->ID;
    serve_path = Trimmed(tab->ServeSessionPath);
    ctrl = tab->Ctrl;
  }
  const std::string typed = Trimmed(display);
  const bool differs = typed != input;
  // Turns go to the tab's own serve child while the proxy runs: started first, so that the
  // session file it writes is known before the typed text is recorded for it.
  if (app.tabServe().proxyRunning()) {
    VUSK_TRY(app.tabServe().ensure(id));
    {
      std::shared_lock lock(tabs.mu);
      serve_path = Trimmed(tab->ServeSessionPath);
    }
    if (differs) {
      // A fresh child names the session file it is about to write.
      if (serve_path.empty()) serve_path = VUSK_TRY(app.tabServe().prepareTabServeSessionPath(id));
      if (Status recorded = displays.recordSessionDisplayForTab(id, serve_path, input, typed);
          !recorded.ok()) {
        return Error::WithCause("记录会话显示文本: " + recorded.error().Text(), recorded.error());
      }
    }
    return app.turns().submitToTab(id, input);
  }
  if (!serve_path.empty() && displays.serveChild.running && displays.serveChild.running(id)) {
    if (differs) {
      if (Status recorded = displays.recordSessionDisplayForTab(id, serve_path, input, typed);
          !recorded.ok()) {
        return Error::WithCause("记录会话显示文本: " + recorded.error().Text(), recorded.error());
      }
    }
    const json::Value body{{"input", input}, {"protectLocalFiles", false}};
    auto reply = displays.serveChild.post(id, "/submit", VUSK_TRY(json::Write(body)));
    if (!reply.ok()) return Error::WithCause(std::string(kChildNotAnswering), reply.error());
    if (reply->status != 202) return Error::New(std::string(kMessageNotTaken));
    return Ok();
  }
  // In process: the controller's recorder stores the typed text once the turn has added the
  // user message (it knows the text that was really stored).
  if (!ctrl) return Error::New("Halvane 会话服务尚未就绪");
  if (!ctrl->SubmitDisplay(differs ? typed : "", input))
    return Error::New("会话正忙，请等待当前回合结束后再发送");
  return Ok();
}

Result<json::Value> PreviewSession(App& app, const std::string& path) {
  const auto [dir, resolved] = VUSK_TRY(sessionDirForPath(app.tabs(), path));
  // The earlier event-log form keeps the typed texts itself.
  auto events = previewEventSessionMessages(resolved);
  if (!events.ok()) return events.error();
  if (events->second) return std::move(events->first);
  json::Value notice;
  auto resolver = app.displays().sessionDisplayResolverForAuthorizedPath(dir, resolved);
  SessionDisplayResolver resolve =
      resolver.ok() ? *resolver
                    : DegradedResolver(resolver.error(),
                                       "vusk: preview display resolver unavailable", notice);
  auto session = VUSK_TRY(sessionfile::LoadSession(resolved));
  return WithNotice(std::move(notice),
                    historyMessagesWithFeedback(session->Snapshot(), resolve, {}));
}

Status RenameSession(App& app, const std::string& path, const std::string& title) {
  const auto [dir, resolved] = VUSK_TRY(sessionDirForPath(app.tabs(), path));
  VUSK_TRY(setSessionTitle(dir, resolved, title));
  app.promptHistory().invalidate();
  app.account().emitProjectTreeChanged();
  return Ok();
}

Result<json::Value> ScanPromptHistory(App& app, std::string_view request) {
  TabRegistry& tabs = app.tabs();
  TabPtr active = tabs.activeTab();
  std::string dir, current;
  if (active) {
    std::shared_lock lock(tabs.mu);
    dir = active->Ctrl ? Trimmed(active->Ctrl->SessionDir()) : "";
    if (dir.empty()) dir = desktopSessionDir(active->WorkspaceRoot);
    current = currentSessionPath(active.get());
  } else {
    dir = desktopSessionDir("");
  }
  if (!current.empty()) {
    auto valid = validateSessionPath(dir, current);
    current = valid.ok() ? valid->path : "";
  }
  SessionDisplays& displays = app.displays();
  return app.promptHistory().Scan(
      request, dir, current,
      [&](const std::string& path) {
        return displays.sessionDisplayResolverForAuthorizedPath(dir, path);
      },
      [&](const std::string& path) {
        auto meta = sessionfile::LoadBranchMeta(path);
        const sessionfile::BranchMeta m = meta.ok() ? meta->first : sessionfile::BranchMeta{};
        return sessionAccountAccessible(tabs, dir, m.Scope, m.WorkspaceRoot, m.TopicID);
      });
}

// The records from the conversation's last question on: what the page needs of a turn that just
// ended (its answer's stored identity), without the whole conversation at every turn.
static json::Value LastTurn(json::Value records) {
  if (!records.is_array()) return records;
  size_t from = 0;
  for (size_t i = records.size(); i-- > 0;) {
    if (records[i].is_object() && records[i].value("role", "") == "user") {
      from = i;
      break;
    }
  }
  json::Value out = json::Value::array();
  for (size_t i = from; i < records.size(); ++i) out.push_back(std::move(records[i]));
  return out;
}

void registerSessionMethods(App& app) {
  registerFeedbackMethods(app);
  BoundMethods& m = app.methods();
  m.Register("History", [&app](const json::Value&) -> Result<json::Value> {
    auto records = HistoryForTabStrict(app, "");
    return records.ok() ? std::move(*records) : json::Value::array();
  });
  m.Register("HistoryForTab", [&app](const json::Value& args) -> Result<json::Value> {
    auto records = HistoryForTabStrict(app, VUSK_TRY(StringArg(args, 0, "tab id")));
    return records.ok() ? std::move(*records) : json::Value::array();
  });
  m.Register("LastTurnForTab", [&app](const json::Value& args) -> Result<json::Value> {
    auto records = HistoryForTabStrict(app, VUSK_TRY(StringArg(args, 0, "tab id")));
    return records.ok() ? LastTurn(std::move(*records)) : json::Value::array();
  });
  m.Register("HistoryForTabStrict", [&app](const json::Value& args) -> Result<json::Value> {
    return HistoryForTabStrict(app, VUSK_TRY(StringArg(args, 0, "tab id")));
  });
  m.Register("ScanPromptHistory", [&app](const json::Value& args) -> Result<json::Value> {
    return ScanPromptHistory(
        app, args.empty() || !args[0].is_string() ? "" : args[0].get<std::string>());
  });
  m.Register("ListSessions", [&app](const json::Value&) -> Result<json::Value> {
    return ListSessions(app.tabs());
  });
  m.Register("ListTrashedSessions", [&app](const json::Value&) -> Result<json::Value> {
    return ListTrashedSessions(app.tabs());
  });
  m.Register("PreviewSession", [&app](const json::Value& args) -> Result<json::Value> {
    return PreviewSession(app, VUSK_TRY(StringArg(args, 0, "session path")));
  });
  m.Register("RenameSession", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(RenameSession(app, VUSK_TRY(StringArg(args, 0, "session path")),
                           VUSK_TRY(StringArg(args, 1, "title"))));
    return json::Value();
  });
  m.Register("ResumeSession", [&app](const json::Value& args) -> Result<json::Value> {
    return ResumeSessionForTab(app, "", VUSK_TRY(StringArg(args, 0, "session path")));
  });
  m.Register("ResumeSessionForTab", [&app](const json::Value& args) -> Result<json::Value> {
    return ResumeSessionForTab(app, VUSK_TRY(StringArg(args, 0, "tab id")),
                               VUSK_TRY(StringArg(args, 1, "session path")));
  });
  m.Register("OpenChannelSessionForTab", [&app](const json::Value& args) -> Result<json::Value> {
    return OpenChannelSessionForTab(app, VUSK_TRY(StringArg(args, 0, "tab id")),
                                    VUSK_TRY(StringArg(args, 1, "session path")));
  });
  m.Register("SubmitDisplay", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(SubmitDisplayToTab(app, "", VUSK_TRY(StringArg(args, 0, "display text")),
                                VUSK_TRY(StringArg(args, 1, "input"))));
    return json::Value();
  });
  m.Register("SubmitDisplayToTab", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(SubmitDisplayToTab(app, VUSK_TRY(StringArg(args, 0, "tab id")),
                                VUSK_TRY(StringArg(args, 1, "display text")),
                                VUSK_TRY(StringArg(args, 2, "input"))));
    return json::Value();
  });
}

}  // namespace vusk::desktop

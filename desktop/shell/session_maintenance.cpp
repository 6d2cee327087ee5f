/*
 * Carries out the upkeep of a tab's session (compact, rewind, summarise, new, clear, fork) and
 * reads its checkpoints and tool results. Each operation starts from ViewTab, which copies the tab
 * under the registry's lock and refuses another account's. It then goes to the tab's child over
 * loopback HTTP when ChildHolds says the child has the session, else to the in-process controller.
 * NewSession and ClearSession must then record the new file on the tab, while Fork builds a second
 * tab around the forked file. The registration at the end exposes these operations to the page by
 * name.
 */
#include "desktop/shell/session_maintenance.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/shell/app.h"
#include "desktop/account/project_access.h"
#include "desktop/account/projects_registry.h"
#include "desktop/tabs/sessions_list.h"
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/tab_event_sink.h"
#include "desktop/tabs/topic_metadata.h"
#include "desktop/tabs/topic_sessions.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/fileutil/remove_tree.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/subagent_artifacts.h"

namespace vusk::desktop {
namespace fs = std::filesystem;
namespace {

// With a poll every 50 ms this allows about 100 polls at most, fewer because each request takes
// time too.
constexpr auto kCancelStopWait = std::chrono::seconds(5);
constexpr auto kCancelStopPoll = std::chrono::milliseconds(50);
// 8 MiB, the parser's limit for the child's status, checkpoint and tool result answers.
constexpr size_t kChildAnswerCap = 8 << 20;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The tab as one operation sees it, copied under the registry's lock.
struct TabView {
  // The live, shared tab and not a copy: reading its guarded fields again needs the registry's
  // lock, as Fork does.
  TabPtr tab;
  // `serve` is the session file the child named, blank when it has named none.
  std::string id, scope, root, accountKey, topicTitle, serve, startupErr;
  bool readOnly = false;
  // Shared ownership keeps the controller alive for the whole operation, even if the tab lets go
  // of it meanwhile.
  std::shared_ptr<control::SessionAPI> ctrl;
};

// The tab (a blank id: the active one) of the signed-in account; none when there is none. A
// tab that is not the signed-in account's is refused.
Result<std::optional<TabView>> ViewTab(App& app, const std::string& tab_id) {
  TabRegistry& tabs = app.tabs();
  TabPtr tab = tabs.tabByID(tab_id);
  // No tab is a success holding an empty optional, so each caller decides what that means: Compact
  // does nothing, while NewSession reports that the workspace is still starting.
  if (!tab) return std::optional<TabView>();
  const std::string key = tabs.signedInKey();
  TabView v;
  {
    std::shared_lock lock(tabs.mu);
    v.tab = tab;
    v.id = tab->ID;
    v.scope = tab->Scope;
    v.root = tab->WorkspaceRoot;
    v.accountKey = tab->AccountKey;
    v.topicTitle = tab->TopicTitle;
    v.serve = Trimmed(tab->ServeSessionPath);
    v.startupErr = Trimmed(tab->StartupErr);
    v.readOnly = tab->ReadOnly;
    v.ctrl = tab->Ctrl;
  }
  // The test for a blank key is needed because, with nobody signed in, a tab with a blank account
  // key would otherwise match.
  if (key.empty() || v.accountKey != key) return errGlobalConversationUnavailable();
  return std::optional<TabView>(std::move(v));
}

// Tells a start that failed, with its reason, from one that has not finished yet.
Error WorkspaceNotReady(const TabView& v) {
  if (!v.startupErr.empty()) return Error::New("workspace failed to start: " + v.startupErr);
  return Error::New(std::string(kWorkspaceStillStarting));
}

// The tab's child holds the session: it named one, or it runs.
bool ChildHolds(App& app, const TabView& v) { return !v.serve.empty() || app.tabServe().hasRunning(v.id); }

// A 2xx answer of the tab's child (started when needed); else its refusal's text.
Result<std::string> ChildCall(App& app, const std::string& tab_id, const std::string& method, const std::string& path,
                              const json::Value& body = json::Value::object()) {
  // Any method other than "GET" is sent as a POST, and `body` is ignored for a GET.
  Result<LoopbackReply> r = method == "GET" ? app.tabServe().get(tab_id, path) : app.tabServe().post(tab_id, path, body);
  if (!r.ok()) return r.error();
  // The error carries at most the first 512 bytes of the answer, trimmed. A blank 409 from
  // /compact becomes "/compact: status 409".
  if (r->status < 200 || r->status > 299) {
    std::string text = Trimmed(r->body.substr(0, 512));
    if (text.empty()) text = "status " + std::to_string(r->status);
    return Error::New(path + ": " + text);
  }
  return std::move(r->body);
}

// Drops the body for callers that need to know just whether the child agreed.
Status Done(const Result<std::string>& r) { return r.ok() ? Ok() : Status(r.error()); }

// The `path` a child's /new or /fork answers.
Result<std::string> ChildPath(App& app, const std::string& tab_id, const std::string& route, const json::Value& body) {
  const std::string text = VUSK_TRY(ChildCall(app, tab_id, "POST", route, body));
  auto answer = json::ParsePeer(text, 64 * 1024);
  // A malformed answer and a blank path both end in an error, so callers never record an empty
  // path as the tab's session.
  if (!answer.ok() || !answer->is_object() || !(*answer)["path"].is_string()) {
    return Error::New(route + ": no session path in the answer");
  }
  const std::string path = Trimmed((*answer)["path"].get<std::string>());
  if (path.empty()) return Error::New(route + ": no session path in the answer");
  return path;
}

// Every byte outside the unreserved set percent-encoded, for a query value.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char is not a valid argument for isalnum and would give
  // a negative index into kHex. The byte 0x2F ('/') becomes "%2F", from 0x2F >> 4 = 2 and 0x2F &
  // 15 = 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The child's turn is over, polled for at most the stop wait.
bool WaitChildStopped(App& app, const std::string& tab_id) {
  // The deadline is tested after each request, so the child is asked at least once and the wait
  // can run over by the length of one request.
  for (auto until = std::chrono::steady_clock::now() + kCancelStopWait;;) {
    auto status = app.tabServe().get(tab_id, "/status");
    if (status.ok() && status->status == 200) {
      auto v = json::ParsePeer(status->body, kChildAnswerCap);
      // An answer without `running` counts as still running, and a failed request is simply tried
      // again, so doubt never passes for a stop.
      if (v.ok() && v->is_object() && !v->value("running", true)) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kCancelStopPoll);
  }
}

// Each checkpoint lists every file it and the later ones touched; code can go back to it when
// one of those touched a file.
json::Value CheckpointList(const std::vector<TabCheckpoint>& raw) {
  std::vector<json::Value> out(raw.size());
  std::set<std::string> seen;
  // Walks from the last checkpoint to the first so that `seen` holds the files of this one and the
  // later ones. With turn 1 touching a, turn 2 nothing and turn 3 b, the lists are {a, b}, {b} and
  // {b}. Turn 2 can therefore restore code although its own count is 0. Testing before
  // decrementing keeps the unsigned index valid and handles an empty list.
  for (size_t i = raw.size(); i-- > 0;) {
    seen.insert(raw[i].paths.begin(), raw[i].paths.end());
    json::Value m = json::Value::object();
    m["turn"] = raw[i].turn;
    m["prompt"] = raw[i].prompt;
    m["files"] = std::vector<std::string>(seen.begin(), seen.end());
    // Counts this turn's own paths, not the accumulated set in `files`.
    m["turnFileCount"] = static_cast<int64_t>(raw[i].paths.size());
    m["time"] = raw[i].timeMs;
    m["canCode"] = !seen.empty();
    m["canConversation"] = raw[i].canConversation;
    out[i] = std::move(m);
  }
  json::Value list = json::Value::array();
  for (auto& m : out) list.push_back(std::move(m));
  return list;
}

// The child's /checkpoints: each entry's `files` there are that turn's own.
std::vector<TabCheckpoint> ChildCheckpoints(const json::Value& list) {
  std::vector<TabCheckpoint> raw;
  if (!list.is_array()) return raw;
  for (const json::Value& e : list) {
    // An entry without an integer turn is skipped, since the turn is what Rewind and Fork use to
    // name a checkpoint.
    if (!e.is_object() || !e["turn"].is_number_integer()) continue;
    TabCheckpoint c;
    c.turn = e["turn"].get<int64_t>();
    if (e["prompt"].is_string()) c.prompt = e["prompt"].get<std::string>();
    if (e["files"].is_array()) {
      for (const json::Value& f : e["files"]) {
        if (f.is_string()) c.paths.push_back(f.get<std::string>());
      }
    }
    if (e["time"].is_number_integer()) c.timeMs = e["time"].get<int64_t>();
    // Going back in the conversation is offered only if the child says it is possible; a missing
    // flag means no.
    c.canConversation = e.value("canConversation", false);
    raw.push_back(std::move(c));
  }
  return raw;
}

// Refuses a fork the signed-in account may no longer make in the tab's scope.
Status ForkOwnership(App& app, const TabView& v) {
  if (v.scope == "global") {
    // Comparing the keys is not enough: with nobody signed in, a blank key would equal a blank
    // one.
    if (app.tabs().signedInKey() != v.accountKey || v.accountKey.empty()) return errGlobalConversationUnavailable();
    return Ok();
  }
  // Any scope other than "global" is treated as a project, whose ownership is looked up afresh and
  // must belong to the account the tab was viewed under.
  auto access = requireOwnedProject(app.account().session, v.root);
  if (!access.ok() || access->AccountKey != v.accountKey) return errLocalCaseUnavailable();
  return Ok();
}

}  // namespace

Status removeDesktopSessionArtifacts(App& app, const std::string& session_path) {
  const std::string path = Trimmed(session_path);
  if (path.empty()) return Ok();
  // The path is resolved to its session directory and a validated form first, and the removals
  // below use that form, not the caller's text.
  const auto [dir, valid] = VUSK_TRY(sessionDirForPath(app.tabs(), path));
  for (const std::string& p : sessionOwnedArtifactPaths(valid)) VUSK_TRY(fileutil::RemoveTree(p));
  VUSK_TRY(sessionfile::DeleteSubagentsByParent(dir, sessionfile::BranchID(valid)));
  // Cleared after the removals have succeeded: a failure above returns early, so a pending mark
  // stays in place for the session.
  VUSK_TRY(sessionfile::ClearCleanupPending(valid));
  // The directory's topic index may still list the removed session, so it is dropped once the
  // files are gone.
  invalidateTopicSessionIndex(dir);
  return Ok();
}

// Having no tab or no runtime counts as success, because there is nothing to compact. A read-only
// session is refused before either runtime is approached.
Status SessionMaintenance::Compact() {
  auto v = VUSK_TRY(ViewTab(app_, ""));
  if (!v) return Ok();
  if (v->readOnly) return Error::New(std::string(kChannelSessionReadOnly));
  if (ChildHolds(app_, *v)) return Done(ChildCall(app_, v->id, "POST", "/compact"));
  if (!v->ctrl) return Ok();
  return v->ctrl->Compact(app_.jobsContext(), "");
}

Status SessionMaintenance::Rewind(int64_t turn, const std::string& scope) {
  auto v = VUSK_TRY(ViewTab(app_, ""));
  if (!v) return Ok();
  if (v->readOnly) return Error::New(std::string(kChannelSessionReadOnly));
  // Only the exact words choose a part; the child reads them the same way.
  if (ChildHolds(app_, *v)) return Done(ChildCall(app_, v->id, "POST", "/rewind", {{"turn", turn}, {"scope", scope}}));
  if (!v->ctrl) return Ok();
  // An empty string, "Code" with a capital or any unknown word selects Both.
  const control::RewindScope chosen = scope == "code"           ? control::RewindScope::Code
                                      : scope == "conversation" ? control::RewindScope::Conversation
                                                                : control::RewindScope::Both;
  return v->ctrl->Rewind(turn, chosen);
}

Status SessionMaintenance::SummarizeFrom(int64_t turn) { return summarize(turn, true); }
Status SessionMaintenance::SummarizeUpTo(int64_t turn) { return summarize(turn, false); }

// The two public methods differ only in `from`, which becomes the mode "from" or "upto" for the
// child and picks the matching call on the controller.
Status SessionMaintenance::summarize(int64_t turn, bool from) {
  auto v = VUSK_TRY(ViewTab(app_, ""));
  if (!v) return Ok();
  if (v->readOnly) return Error::New(std::string(kChannelSessionReadOnly));
  if (ChildHolds(app_, *v)) {
    return Done(ChildCall(app_, v->id, "POST", "/summarize", {{"turn", turn}, {"mode", from ? "from" : "upto"}}));
  }
  if (!v->ctrl) return Ok();
  return from ? v->ctrl->SummarizeFrom(app_.jobsContext(), turn) : v->ctrl->SummarizeUpTo(app_.jobsContext(), turn);
}

Status SessionMaintenance::NewSession() {
  auto v = VUSK_TRY(ViewTab(app_, ""));
  if (!v) return Error::New(std::string(kWorkspaceStillStarting));
  if (v->readOnly) return Error::New(std::string(kChannelSessionReadOnly));
  if (ChildHolds(app_, *v)) {
    // The child's new file becomes the tab's; the in-process controller is not touched.
    const std::string path = VUSK_TRY(ChildPath(app_, v->id, "/new", json::Value::object()));
    // Reached only when the child answered with a usable path; after a failed /new the tab keeps
    // its session. The cached prompt history is dropped next, because the tab now stands on
    // another file.
    app_.tabServe().rememberServeSessionPath(v->id, path);
    app_.promptHistory().invalidate();
    app_.tabs().emitProjectTreeChanged();
    return Ok();
  }
  if (!v->ctrl) return WorkspaceNotReady(*v);
  const auto history = v->ctrl->History();
  // System messages alone do not count as a conversation, and a history without messages is empty
  // as well.
  const bool empty = std::all_of(history.begin(), history.end(),
                                 [](const provider::Message& m) { return m.Role == provider::kRoleSystem; });
  // Running work rules out reusing the session even when its history still looks empty.
  if (!hasActiveRuntimeWork(v->tab.get()) && empty) {
    // Nothing was said yet: the session as it is serves as the new one.
    app_.tabs().rememberTabSessionPath(v->tab, v->ctrl->SessionPath());
    return Ok();
  }
  VUSK_TRY(v->ctrl->NewSession());
  // Must follow the call above, since SessionPath names the new file only after the controller has
  // switched.
  app_.tabs().rememberTabSessionPath(v->tab, v->ctrl->SessionPath());
  app_.promptHistory().invalidate();
  return Ok();
}

// The two runtimes treat active work differently: the controller's session is refused while work
// is under way, whereas a child is told to cancel and given up to the stop wait to do so.
Status SessionMaintenance::ClearSession() {
  auto v = VUSK_TRY(ViewTab(app_, ""));
  if (!v) return Error::New(std::string(kWorkspaceStillStarting));
  if (v->readOnly) return Error::New(std::string(kChannelSessionReadOnly));
  std::string old, fresh;
  {
    // Never beside a model, effort or token-mode switch of the same runtime.
    std::lock_guard serial(app_.tabs().runtimeMutationMu);
    if (!ChildHolds(app_, *v)) {
      if (!v->ctrl) return WorkspaceNotReady(*v);
      if (hasActiveRuntimeWork(v->tab.get())) {
        return Error::New("finish or cancel the current turn, answer pending prompts, and stop background jobs "
                          "before clearing the session");
      }
      // Telemetry, path and prompt history change only after the controller has cleared; a failure
      // leaves them as they were.
      VUSK_TRY(v->ctrl->ClearSession());
      v->tab->telemetry->reset();
      app_.tabs().rememberTabSessionPath(v->tab, v->ctrl->SessionPath());
      app_.promptHistory().invalidate();
      return Ok();
    }
    // Kept before the fresh path replaces it on the tab. It is blank when the child runs without
    // having named a file, and then nothing is deleted below.
    old = v->serve;
    // The order matters: cancel, see the turn end, then ask for the new session. If the child does
    // not stop in time, the error returns before /new, and the tab's session and telemetry stay
    // untouched.
    VUSK_TRY(ChildCall(app_, v->id, "POST", "/cancel"));
    if (!WaitChildStopped(app_, v->id)) return Error::New(std::string(kCancelledWorkDidNotStop));
    fresh = VUSK_TRY(ChildPath(app_, v->id, "/new", json::Value::object()));
    app_.tabServe().rememberServeSessionPath(v->id, fresh);
    v->tab->telemetry->reset();
    app_.promptHistory().invalidate();
  }
  // The old files go only once the child writes another file; outside the runtime lock, which
  // the file work does not need.
  if (!old.empty() && canonicalTabSessionPath(old) != canonicalTabSessionPath(fresh)) {
    // Both paths were compared in canonical form, so two spellings of one file do not lead to
    // deleting the file the child is writing.
    VUSK_TRY(removeDesktopSessionArtifacts(app_, old));
  }
  app_.tabs().emitProjectTreeChanged();
  return Ok();
}

// Makes the forked session file first, then a topic for it, and last a tab in the same scope that
// becomes the active one. The answer is the new tab's record, or an empty object when there is no
// tab or no runtime to fork from.
Result<json::Value> SessionMaintenance::Fork(int64_t turn) {
  auto v = VUSK_TRY(ViewTab(app_, ""));
  const bool child = v && ChildHolds(app_, *v);
  // `child` is false without a tab, so `!v` has to be tested before the controller is reached
  // through it.
  if (!v || (!child && !v->ctrl)) return json::Value::object();
  if (v->readOnly) return Error::New(std::string(kChannelSessionReadOnly));
  TabRegistry& tabs = app_.tabs();
  // Takes over the scope, account and settings alone. The ID, session, topic, sink and controller
  // are left out because the new tab needs its own.
  WorkspaceTab copy;
  {
    std::shared_lock lock(tabs.mu);
    const WorkspaceTab& t = *v->tab;
    copy.Scope = t.Scope;
    copy.WorkspaceRoot = t.WorkspaceRoot;
    copy.AccountKey = t.AccountKey;
    copy.SharedHostKey = t.SharedHostKey;
    copy.model = t.model;
    copy.effort = t.effort;
    copy.mode = currentTabMode(&t);
    copy.toolApprovalMode = currentTabToolApprovalMode(&t);
    copy.disabledMCP = t.disabledMCP;
    copy.mcpOrder = t.mcpOrder;
  }
  // Checked before anything is made, and again before the tab is made.
  VUSK_TRY(ForkOwnership(app_, *v));
  std::string forked;
  if (child) {
    forked = VUSK_TRY(ChildPath(app_, v->id, "/fork", {{"turn", turn}, {"name", ""}}));
    // The child now writes the fork; it goes back to the tab's own session, so the tab's next
    // turn never lands in the fork.
    if (!v->serve.empty()) {
      // Skipped when the child had named no session, as there is then no path to send it back to.
      Status back = Done(ChildCall(app_, v->id, "POST", "/resume", {{"path", v->serve}}));
      if (!back.ok()) {
        log::Error("desktop", "fork: the child did not go back to its session", {{"err", back.error().Text()}});
        // A child that stayed on the fork would write the tab's next turn there, so it is stopped.
        // That does not fail the fork, which already exists.
        app_.tabServe().stop(v->id);
      }
      // Done after a failed return as well, so the tab goes on naming its own session and not the
      // fork.
      app_.tabServe().rememberServeSessionPath(v->id, v->serve);
    }
  } else {
    forked = VUSK_TRY(v->ctrl->ForkSession(turn, ""));
  }
  const std::string title = forkTopicTitle(v->topicTitle);
  // A fork outside project scope gets a blank root, both for its topic and in its metadata.
  const std::string root = copy.Scope == "project" ? copy.WorkspaceRoot : "";
  const json::Value topic = VUSK_TRY(app_.topics().CreateTopic(copy.Scope, root, title));
  const std::string topic_id = topic["id"].get<std::string>();
  const std::string topic_title = topic["title"].get<std::string>();
  // Ties the forked file to its topic. It may run twice: when the four fields already match, the
  // callback returns false and nothing is written, so a repeat is harmless. The comparison must
  // cover the same fields as the assignments, or a wrong value in an unchecked field would stay.
  auto write_meta = [&]() -> Status {
    const auto [meta, saved] = VUSK_TRY(sessionfile::UpdateBranchMetaIf(
        forked,
        [&](sessionfile::BranchMeta& meta) {
          if (meta.Scope == copy.Scope && meta.WorkspaceRoot == root && meta.TopicID == topic_id &&
              meta.TopicTitle == topic_title) {
            return false;
          }
          meta.Scope = copy.Scope;
          meta.WorkspaceRoot = root;
          meta.TopicID = topic_id;
          meta.TopicTitle = topic_title;
          return true;
        },
        false));
    // The topic index is dropped only when the file really changed.
    if (saved) invalidateTopicSessionIndexForPath(forked);
    return Ok();
  };
  VUSK_TRY(write_meta());
  // The child's requests and the creation of the topic take time, in which the user may have
  // signed out or lost the project.
  VUSK_TRY(ForkOwnership(app_, *v));

  auto tab = std::make_shared<WorkspaceTab>(copy);
  json::Value record;
  {
    // One exclusive lock covers choosing the ID and inserting the tab, so no other tab can take
    // the same ID in between. The calls ending in Locked rely on this lock being held.
    std::unique_lock lock(tabs.mu);
    tab->ID = tabs.freshTabIDLocked();
    tab->TopicID = topic_id;
    tab->TopicTitle = topic_title;
    tab->SessionPath = forked;
    // The fork's writer is the child that made it, until this tab's own child takes it over.
    if (child) tab->ServeSessionPath = forked;
    tab->goal.clear();
    // The sink is built from the tab's ID, so the ID must be set before this.
    tab->sink = std::make_shared<TabEventSink>(tab->ID, &tabs);
    tabs.tabs[tab->ID] = tab;
    tabs.tabOrder.push_back(tab->ID);
    tabs.setActiveTabLocked(tab->ID);
    tabs.saveTabsLocked();
    // Made while the lock is still held, so it shows the tab as it was registered, before the
    // controller build below can change it.
    record = tabMeta(*tab, true);
  }
  // An event the original child sent while the fork was current may have been taken for the
  // original tab's session only now, recording the original topic on the fork: put it right.
  if (child) {
    // A failure is just logged here, because the tab has already been registered and saved.
    if (Status st = write_meta(); !st.ok()) log::Warn("desktop", "fork metadata", {{"err", st.error().Text()}});
  }
  tabs.emitProjectTreeChanged();
  // Started after the lock is released and the tab is registered.
  tabs.startTabControllerBuild(tab);
  return record;
}

// Returns an empty list for every failure, so callers cannot tell "no checkpoints" from "could not
// be read"; trouble with the child's answer is logged.
std::vector<TabCheckpoint> tabCheckpoints(App& app, const std::string& tab_id, bool start_child) {
  auto v = ViewTab(app, tab_id);
  if (!v.ok() || !*v) return {};
  if (ChildHolds(app, **v)) {
    // The child may hold the session without running. A caller that passes false, such as the
    // context panel, then gets nothing instead of launching it.
    if (!start_child && !app.tabServe().hasRunning((*v)->id)) return {};
    auto text = ChildCall(app, (*v)->id, "GET", "/checkpoints");
    // A failed request is passed on as a failed parse, so one branch logs both.
    auto list = text.ok() ? json::ParsePeer(*text, kChildAnswerCap) : Result<json::Value>(text.error());
    if (!list.ok()) {
      log::Warn("desktop", "checkpoints of the tab's child", {{"err", list.error().Text()}});
      return {};
    }
    return ChildCheckpoints(*list);
  }
  const auto& ctrl = (*v)->ctrl;
  if (!ctrl) return {};
  std::vector<TabCheckpoint> out;
  for (const checkpoint::Meta& m : ctrl->Checkpoints()) {
    // The time is turned into whole milliseconds: 12 s and 345,678,901 ns give 12 * 1000 + 345 =
    // 12345. Whether the conversation can go back is asked separately for each turn.
    out.push_back({.turn = m.Turn,
                   .prompt = m.Prompt,
                   .paths = m.Paths,
                   .timeMs = m.Time.seconds * 1000 + m.Time.nanos / 1000000,
                   .canConversation = ctrl->CheckpointHasBoundary(m.Turn)});
  }
  return out;
}

json::Value SessionMaintenance::CheckpointsForTab(const std::string& tab_id) {
  return CheckpointList(tabCheckpoints(app_, tab_id));
}

// Answers null for each failure: no tab, another account's tab, a blank call ID, an unusable
// answer or an unknown result.
json::Value SessionMaintenance::ToolResultForTab(const std::string& tab_id, const std::string& call_id) {
  auto v = ViewTab(app_, tab_id);
  if (!v.ok() || !*v || call_id.empty()) return json::Value();
  if (ChildHolds(app_, **v)) {
    // The ID is escaped because a character such as '&' or '#' in it would otherwise end the query
    // value early.
    auto text = ChildCall(app_, (*v)->id, "GET", "/tool-result?id=" + queryEscape(call_id));
    auto answer = text.ok() ? json::ParsePeer(*text, kChildAnswerCap) : Result<json::Value>(text.error());
    // Both texts are required, and just these two fields are passed on, so the page gets the same
    // shape from either runtime.
    if (!answer.ok() || !answer->is_object() || !(*answer)["args"].is_string() || !(*answer)["output"].is_string()) {
      return json::Value();
    }
    json::Value out = json::Value::object();
    out["args"] = (*answer)["args"];
    out["output"] = (*answer)["output"];
    return out;
  }
  if (!(*v)->ctrl) return json::Value();
  auto data = (*v)->ctrl->ToolResult(call_id);
  if (!data) return json::Value();
  json::Value out = json::Value::object();
  out["args"] = data->Args;
  out["output"] = data->Output;
  return out;
}

// ---- bound methods ----

namespace {

// The size is tested before the element is read, so a missing argument gives the same error as one
// of the wrong type.
Result<int64_t> TurnAt(const json::Value& args, size_t i) {
  if (args.size() <= i || !args[i].is_number_integer()) return Error::New("turn must be an integer");
  return args[i].get<int64_t>();
}

// `what` names the argument in the message, as in "tab id must be a string".
Result<std::string> TextAt(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_string()) return Error::New(std::string(what) + " must be a string");
  return args[i].get<std::string>();
}

json::Value Nothing() { return json::Value(); }

}  // namespace

void registerSessionMaintenanceMethods(App& app) {
  BoundMethods& m = app.methods();
  // Each handler holds a share of this object, so it lives as long as any of them is registered.
  // It works on `app` by reference, so `app` must outlive the handlers.
  auto upkeep = std::make_shared<SessionMaintenance>(app);
  m.Register("Compact", [upkeep](const json::Value&) -> Result<json::Value> {
    VUSK_TRY(upkeep->Compact());
    return Nothing();
  });
  m.Register("NewSession", [upkeep](const json::Value&) -> Result<json::Value> {
    VUSK_TRY(upkeep->NewSession());
    return Nothing();
  });
  m.Register("ClearSession", [upkeep](const json::Value&) -> Result<json::Value> {
    VUSK_TRY(upkeep->ClearSession());
    return Nothing();
  });
  // A blank ID stands for the active tab.
  m.Register("Checkpoints", [upkeep](const json::Value&) -> Result<json::Value> { return upkeep->CheckpointsForTab(""); });
  m.Register("CheckpointsForTab", [upkeep](const json::Value& a) -> Result<json::Value> {
    return upkeep->CheckpointsForTab(VUSK_TRY(TextAt(a, 0, "tab id")));
  });
  m.Register("ToolResultForTab", [upkeep](const json::Value& a) -> Result<json::Value> {
    return upkeep->ToolResultForTab(VUSK_TRY(TextAt(a, 0, "tab id")), VUSK_TRY(TextAt(a, 1, "tool call id")));
  });
  m.Register("Rewind", [upkeep](const json::Value& a) -> Result<json::Value> {
    // Both arguments are read before Rewind is called; a bad one returns its error from the
    // handler with the session unchanged.
    VUSK_TRY(upkeep->Rewind(VUSK_TRY(TurnAt(a, 0)), VUSK_TRY(TextAt(a, 1, "scope"))));
    return Nothing();
  });
  m.Register("Fork", [upkeep](const json::Value& a) -> Result<json::Value> { return upkeep->Fork(VUSK_TRY(TurnAt(a, 0))); });
  m.Register("SummarizeFrom", [upkeep](const json::Value& a) -> Result<json::Value> {
    VUSK_TRY(upkeep->SummarizeFrom(VUSK_TRY(TurnAt(a, 0))));
    return Nothing();
  });
  m.Register("SummarizeUpTo", [upkeep](const json::Value& a) -> Result<json::Value> {
    VUSK_TRY(upkeep->SummarizeUpTo(VUSK_TRY(TurnAt(a, 0))));
    return Nothing();
  });
}

}  // namespace vusk::desktop

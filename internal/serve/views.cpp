// The read-only views of the controller: runtime status, context use, the conversation with
// the identities that message feedback needs, the feedback records (and their changes), the
// session audit log in pages, checkpoints, branches, skills and the to-do list. The polled ones
// carry an entity tag of their bytes.
#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <map>

#include "internal/agent/agent.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/control/controller.h"
#include "internal/eventwire/wire.h"
#include "internal/fileutil/oserror.h"
#include "internal/serve/json_reply.h"
#include "internal/serve/request_util.h"
#include "internal/serve/server.h"
#include "internal/serve/views.h"

namespace vusk::serve {
namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Keys in byte order, as the clients of these objects expect.
json::Value Sorted(std::map<std::string, json::Value> members) {
  // The map has already put the keys in order, so callers may list them in any order; capitals
  // come before small letters.
  json::Value out = json::Value::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

// The keys repeat the struct's field names, capitals included, unlike the camelCase keys of most
// replies here; clients read them as they stand.
json::Value UsageJSON(const provider::Usage& u) {
  return {{"PromptTokens", u.PromptTokens},         {"CompletionTokens", u.CompletionTokens},
          {"TotalTokens", u.TotalTokens},           {"CacheHitTokens", u.CacheHitTokens},
          {"CacheMissTokens", u.CacheMissTokens},   {"ReasoningTokens", u.ReasoningTokens},
          {"FinishReason", u.FinishReason}};
}

json::Value BalanceJSON(const billing::Balance& b) {
  // Starts as an array, so a balance without entries gives [] and not null.
  json::Value infos = json::Value::array();
  for (const auto& i : b.Infos) {
    infos.push_back({{"Currency", i.Currency},
                     {"TotalBalance", i.TotalBalance},
                     {"GrantedBalance", i.GrantedBalance},
                     {"ToppedUpBalance", i.ToppedUpBalance}});
  }
  return {{"display", billing::Display(b)}, {"available", b.Available}, {"infos", infos}};
}

json::Value JobJSON(const jobs::View& v) {
  return {{"id", v.ID}, {"kind", v.Kind}, {"label", v.Label}, {"status", v.Status}, {"startedAt", v.StartedAt}};
}

// Begins with the object of the branch's metadata and adds four members on top; a metadata key of
// the same name would be overwritten.
json::Value BranchJSON(const sessionfile::BranchInfo& b) {
  json::Value e = sessionfile::BranchMetaToJSON(b.Meta);
  e["Path"] = b.Path;
  e["ModTime"] = FormatRFC3339Nano(b.ModTime);
  e["Preview"] = b.Preview;
  e["Turns"] = b.Turns;
  return e;
}

// What waits for an answer, in the shape of its request event ("approval" and "ask"), so a
// client that reconnects after missing the event answers it by id the same way.
std::pair<json::Value, json::Value> WaitingJSON(const control::WaitingPrompts& waiting) {
  json::Value approvals = json::Value::array();
  for (const auto& a : waiting.Approvals) {
    // A whole event is built and one member of its wire form kept, so a change to that form in
    // eventwire reaches this reply too.
    event::Event ev{.Kind = event::Kind::ApprovalRequest, .Approval = a};
    approvals.push_back(eventwire::ToWire(ev)["approval"]);
  }
  json::Value questions = json::Value::array();
  for (const auto& q : waiting.Questions) {
    event::Event ev{.Kind = event::Kind::AskRequest, .Ask = q};
    questions.push_back(eventwire::ToWire(ev)["ask"]);
  }
  return {std::move(approvals), std::move(questions)};
}

// Goes by the errno the error carries; callers answer 404 for a missing file and 500 for any other
// failure.
bool NotExist(const Error& e) { return fileutil::ErrnoOf(e) == ENOENT; }

// The first value of query parameter `key`, trimmed.
std::string QueryValue(const Req& req, const std::string& key) {
  // An absent parameter and a blank one both give "", which callers take as not given.
  return req.has_param(key) ? std::string(TrimSpace(req.get_param_value(key))) : "";
}

// Accepts plain digits only and says false for empty text, a sign, trailing characters or a number
// too large for T. On false `out` may already have changed ("12x" leaves 12 in it), so callers
// must not use it then.
template <typename T>
bool ParseDecimal(const std::string& text, T& out) {
  // from_chars would take a minus for signed types; refusing both signs here gives `limit` and
  // `from_seq` the same rule.
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Searches the text instead of comparing errors, so a conflict wrapped in a longer message is
// still found.
bool FeedbackConflict(const Error& e) {
  return e.Text().find(control::ErrFeedbackConflict().Text()) != std::string::npos;
}

// Besides the conflict error, two phrases mean that the message is no longer what the client saw.
// They are matched literally: rewording them where the errors are made would turn 409 into 400.
int FeedbackStatus(const Error& e) {
  const std::string text = e.Text();
  bool conflict = FeedbackConflict(e) || text.find("message changed") != std::string::npos ||
                  text.find("no longer exists") != std::string::npos;
  return conflict ? 409 : 400;
}

}  // namespace

// `ids` is keyed by position in `history`. Each message yields exactly one entry, notices
// included, so the positions in the result match those in `history`.
json::Value HistoryJSON(const std::vector<provider::Message>& history,
                        const std::map<int64_t, messagefeedback::Identity>& ids) {
  json::Value out = json::Value::array();
  for (size_t j = 0; j < history.size(); ++j) {
    const provider::Message& m = history[j];
    if (m.Role == provider::kRoleUser) {
      // Some messages stored under the user role were not typed as a normal turn. They become
      // notices here, before the plain entry is built, and so carry none of its other members.
      if (auto steer = agent::SteerText(m.Content)) {
        out.push_back({{"role", "notice"}, {"content", "\u21aa " + *steer}});
        continue;
      }
      if (agent::IsAnswerCut(m.Content)) {
        out.push_back({{"role", "notice"}, {"level", "warn"}, {"content", agent::kAnswerCutNotice}});
        continue;
      }
    }
    json::Value e = {{"role", m.Role}, {"content", m.Content}};
    if (m.Role == provider::kRoleAssistant) {
      // From here on a member is added only when it has a value; a client reads an absent one as
      // empty.
      if (!m.ReasoningContent.empty()) e["reasoning"] = m.ReasoningContent;
      if (!m.ToolCalls.empty()) {
        json::Value calls = json::Value::array();
        for (const auto& c : m.ToolCalls) {
          json::Value call = {{"id", c.ID}, {"name", c.Name}, {"arguments", c.Arguments}};
          if (!c.Path.empty()) call["path"] = c.Path;
          if (!c.Artifacts.empty()) call["artifacts"] = c.Artifacts;
          calls.push_back(std::move(call));
        }
        e["toolCalls"] = std::move(calls);
      }
    }
    if (m.Role == provider::kRoleTool) {
      // Ties the result to the call with the same "id" in an earlier assistant entry's
      // "toolCalls".
      if (!m.ToolCallID.empty()) e["toolCallId"] = m.ToolCallID;
      if (!m.Name.empty()) e["toolName"] = m.Name;
    }
    if (m.Role == provider::kRoleAssistant) {
      // Looked up by position. An assistant message without an identity is still listed, only
      // without the three members that feedback refers to.
      if (auto it = ids.find(static_cast<int64_t>(j)); it != ids.end()) {
        e["messageIndex"] = static_cast<int64_t>(j);
        if (!it->second.MessageSHA256.empty()) e["messageSha256"] = it->second.MessageSHA256;
        if (!it->second.MessageID.empty()) e["messageId"] = it->second.MessageID;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Registers one handler per view. Each asks Ctl() for the controller when a request comes in, and
// none keeps it between requests.
void Server::AddViewRoutes() {
  Handle("GET", "/status", [this](const Req&, Res& res) {
    // One pointer serves all the calls below, so a reply never mixes two controllers. The values
    // are still read one after another and not as a single snapshot.
    auto ctl = Ctl();
    auto rs = ctl->RuntimeStatus();
    auto [used, window] = ctl->ContextSnapshot();
    auto [hit, miss] = ctl->SessionCache();
    auto [approvals, questions] = WaitingJSON(ctl->WaitingPrompts());
    // These members are in every reply; "lastUsage", "balance" and "jobs" are added below only
    // when there is something to show. "bypass" repeats the value of "autoApproveTools" under a
    // second name.
    std::map<std::string, json::Value> m = {
        {"label", ctl->Label()},
        {"running", rs.Running},
        {"pendingPrompt", rs.PendingPrompt},
        {"pendingApprovals", std::move(approvals)},
        {"pendingQuestions", std::move(questions)},
        {"backgroundJobs", rs.BackgroundJobs},
        {"cancelRequested", rs.CancelRequested},
        {"cancellable", rs.Cancellable},
        {"plan", ctl->PlanMode()},
        {"autoApproveTools", ctl->AutoApproveTools()},
        {"bypass", ctl->AutoApproveTools()},
        {"toolApprovalMode", ctl->ToolApprovalMode()},
        {"goal", ctl->Goal()},
        {"goalStatus", ctl->GoalStatus()},
        {"cwd", ctl->SessionDir()},
        {"used", used},
        {"window", window},
        {"cacheHit", hit},
        {"cacheMiss", miss},
    };
    if (auto usage = ctl->LastUsage()) m["lastUsage"] = UsageJSON(*usage);
    // A failed fetch is logged and costs the reply just its "balance" member. A fetch that
    // succeeds may also hold no balance, hence the second test and the double dereference.
    auto balance = ctl->Balance(ServeContext());
    if (!balance.ok()) {
      log::Warn("serve", "balance fetch failed", {{"err", balance.error().Text()}});
    } else if (*balance) {
      m["balance"] = BalanceJSON(**balance);
    }
    if (auto jobs = ctl->Jobs(); !jobs.empty()) {
      json::Value list = json::Value::array();
      for (const auto& j : jobs) list.push_back(JobJSON(j));
      m["jobs"] = std::move(list);
    }
    WriteJSON(res, Sorted(std::move(m)));
  });
  Handle("GET", "/context", [this](const Req& req, Res& res) {
    auto [used, window] = Ctl()->ContextSnapshot();
    WriteJSONCached(req, res, Sorted({{"used", used}, {"window", window}}));
  });
  Handle("GET", "/history", [this](const Req& req, Res& res) {
    auto ctl = Ctl();
    // Read before the view is built: a change meanwhile leaves the kept version behind, and the
    // next request builds the view again.
    const std::string version = ctl->HistoryVersion();
    // Comes before the history and the identities are read, so an unchanged conversation costs
    // none of that work. When it returns true the response is already written.
    if (history_tag_.AnswerUnchanged(req, res, version)) return;
    // When the identities cannot be read the conversation is shown all the same, with an empty map
    // in their place, so no message offers the data for feedback.
    auto ids = ctl->MessageFeedbackIdentities();
    std::map<int64_t, messagefeedback::Identity> none;
    WriteJSONCached(req, res, HistoryJSON(ctl->History(), ids.ok() ? *ids : none));
    // Has to follow WriteJSONCached, because it is handed the response which that call filled in.
    history_tag_.Keep(version, req, res);
  });
  Handle("GET", "/feedback", [this](const Req& req, Res& res) {
    auto list = Ctl()->MessageFeedback();
    if (!list.ok()) {
      // The text is the same for both statuses and leaves out the cause; only the status tells a
      // missing file from a failed read.
      PlainError(res, NotExist(list.error()) ? 404 : 500, "message feedback unavailable");
      return;
    }
    json::Value out = json::Value::array();
    for (const auto& f : *list) out.push_back(messagefeedback::FeedbackToJSON(f));
    WriteJSONCached(req, res, out);
  });
  Handle("POST", "/feedback", [this](const Req& req, Res& res) {
    // The list names the keys this route takes; a new member of the mutation has to be added here
    // as well.
    auto body = DecodeBoundedJSON(
        req, {"messageId", "messageIndex", "messageSha256", "rating", "note", "expectedVersion"});
    // MutationFromJSON takes text, so the decoded body is written out again for it. A body that
    // fails to decode passes on its error, and both failures end in the same 400.
    auto mutation = body.ok() ? messagefeedback::MutationFromJSON(body->dump()) : Result<messagefeedback::Mutation>(body.error());
    if (!mutation.ok()) {
      PlainError(res, 400, "invalid message feedback");
      return;
    }
    auto stored = Ctl()->SetMessageFeedback(*mutation);
    if (!stored.ok()) {
      // Unlike the fixed text for a malformed request, the controller's own message goes to the
      // client here.
      PlainError(res, FeedbackStatus(stored.error()), stored.error().Text());
      return;
    }
    WriteJSON(res, messagefeedback::FeedbackToJSON(*stored));
  });
  Handle("POST", "/feedback/delete", [this](const Req& req, Res& res) {
    // The same keys as for storing, without "rating" and "note", which a deletion has no use for.
    auto body = DecodeBoundedJSON(req, {"messageId", "messageIndex", "messageSha256", "expectedVersion"});
    auto del = body.ok() ? messagefeedback::DeleteFromJSON(body->dump()) : Result<messagefeedback::Delete>(body.error());
    if (!del.ok()) {
      PlainError(res, 400, "invalid message feedback delete");
      return;
    }
    if (Status st = Ctl()->DeleteMessageFeedback(*del); !st.ok()) {
      // Narrower than FeedbackStatus: only the conflict error gives 409 here, and the two phrases
      // about a changed or vanished message do not.
      PlainError(res, FeedbackConflict(st.error()) ? 409 : 400, st.error().Text());
      return;
    }
    res.status = 204;
  });
  Handle("GET", "/audit", [this](const Req& req, Res& res) {
    // SessionAuditPage is called on the concrete Controller; the cast gives null for another
    // implementation of the session interface, and the view is then reported as unavailable.
    auto ctl = std::dynamic_pointer_cast<control::Controller>(Ctl());
    if (!ctl) {
      PlainError(res, 404, "session audit unavailable");
      return;
    }
    uint64_t from = 0;
    // A blank value keeps 0 and so starts at the beginning, while "-1" or "5x" is refused.
    if (std::string text = QueryValue(req, "from_seq"); !text.empty() && !ParseDecimal(text, from)) {
      PlainError(res, 400, "invalid from_seq");
      return;
    }
    int limit = 100;
    // The order of the tests matters: ParseDecimal fills `limit` before its range is checked. 1
    // and 500 pass, 0 and 501 are refused, and a blank value keeps 100.
    if (std::string text = QueryValue(req, "limit"); !text.empty() && (!ParseDecimal(text, limit) || limit < 1 || limit > 500)) {
      PlainError(res, 400, "limit must be between 1 and 500");
      return;
    }
    auto page = ctl->SessionAuditPage(from, limit);
    if (!page.ok()) {
      PlainError(res, NotExist(page.error()) ? 404 : 500, "session audit unavailable");
      return;
    }
    WriteJSONCached(req, res, sessionaudit::PageToJSON(*page));
  });
  Handle("GET", "/checkpoints", [this](const Req&, Res& res) {
    auto ctl = Ctl();
    auto metas = ctl->Checkpoints();
    std::vector<json::Value> cps;
    // Runs parallel to `cps`, index by index, so the backward pass below need not read flags out
    // of JSON.
    std::vector<bool> can_code;
    for (const auto& m : metas) {
      // Whole milliseconds, the rest dropped: 2 s and 345678901 ns give 2345.
      const int64_t ms = m.Time.seconds * 1000 + m.Time.nanos / 1000000;
      // "files" is null for a turn that changed none. "turnFileCount" stays the turn's own number,
      // while "canCode" is only a first value that the pass below may raise.
      cps.push_back({{"turn", m.Turn},
                     {"prompt", m.Prompt},
                     {"files", m.Paths.empty() ? json::Value(nullptr) : json::Value(m.Paths)},
                     {"turnFileCount", static_cast<int64_t>(m.Paths.size())},
                     {"time", static_cast<int64_t>(ms)},
                     {"canCode", !m.Paths.empty()},
                     {"canConversation", ctl->CheckpointHasBoundary(m.Turn)}});
      can_code.push_back(!m.Paths.empty());
    }
    // Code goes back to a turn whenever that turn or a later one changed files.
    for (size_t i = cps.size(); i-- > 1;) {
      // `i` runs from the last index down to 1, and not at all for fewer than two checkpoints.
      // With own changes (no, yes, no) the flags become (yes, yes, no).
      if (can_code[i]) {
        // The flag is set as well as the JSON, because the next step reads it; that carries a
        // change back across several turns without files.
        can_code[i - 1] = true;
        cps[i - 1]["canCode"] = true;
      }
    }
    WriteJSON(res, json::Value(cps.empty() ? json::Value::array() : json::Value(cps)));
  });
  Handle("GET", "/tool-result", [this](const Req& req, Res& res) {
    const std::string id = QueryValue(req, "id");
    // A missing or blank id is the client's mistake, 400; an id the controller does not know gives
    // 404 below.
    if (id.empty()) {
      PlainError(res, 400, "missing id");
      return;
    }
    auto data = Ctl()->ToolResult(id);
    if (!data) {
      PlainError(res, 404, "unknown tool call");
      return;
    }
    WriteJSON(res, json::Value{{"args", data->Args}, {"output", data->Output}});
  });
  Handle("GET", "/branches", [this](const Req&, Res& res) {
    auto ctl = Ctl();
    auto list = ctl->Branches();
    if (!list.ok()) {
      // The controller's message is passed on, and no status sets a missing folder apart from
      // other failures.
      PlainError(res, 500, list.error().Text());
      return;
    }
    json::Value branches = json::Value::array();
    for (const auto& b : *list) branches.push_back(BranchJSON(b));
    WriteJSON(res, Sorted({{"branches", std::move(branches)}, {"tree", ctl->BranchTreeText()}}));
  });
  Handle("GET", "/skills", [this](const Req&, Res& res) {
    json::Value out = json::Value::array();
    for (const auto& s : Ctl()->Skills()) {
      out.push_back({{"name", s.Name},
                     {"scope", s.Scope},
                     {"subagent", s.RunAs == skill::kRunSubagent},
                     {"description", s.Description}});
    }
    WriteJSON(res, out);
  });
  Handle("GET", "/todos", [this](const Req&, Res& res) {
    json::Value out = json::Value::array();
    for (const auto& t : Ctl()->Todos()) {
      json::Value item = {{"content", t.Content}, {"status", t.Status}};
      // Both members are left out at their defaults; an item without "level" is at level 0.
      if (!t.ActiveForm.empty()) item["activeForm"] = t.ActiveForm;
      if (t.Level != 0) item["level"] = t.Level;
      out.push_back(std::move(item));
    }
    WriteJSON(res, out);
  });
}

}  // namespace vusk::serve

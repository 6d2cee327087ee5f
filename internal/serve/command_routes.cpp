// The POST routes through which a client acts on the controller: turns, steering, the shell
// route, approvals and questions, modes and goals, compaction, summaries, rewinds, forks and
// session files. Each decodes a small body, checks it and calls one controller operation.
#include <httplib.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/serve/json_reply.h"
#include "internal/serve/request_util.h"
#include "internal/serve/server.h"
#include "internal/sessionaudit/audit.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"

namespace vusk::serve {
namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Sets only the status and leaves the body empty. AnswerStart passes 202 through here as well.
void NoContent(Res& res, int status = 204) { res.status = status; }

// Every start a client asks for is answered: `ok` when the controller took it, 409 with the
// reason when it refused (a turn runs, or the session is changing).
void AnswerStart(Res& res, bool started, int ok) {
  if (started) {
    NoContent(res, ok);
  } else {
    PlainError(res, 409, "turn already running");
  }
}

void WritePath(Res& res, const std::string& path) { WriteJSON(res, json::Value{{"path", path}}); }

// The body's string `key`; false (after the refusal) when the body does not decode or the key
// is empty and `required`.
bool BodyString(const Req& req, Res& res, std::string_view key, std::string_view refusal, std::string& out) {
  auto body = DecodeObjectBody(req);
  auto value = body.ok() ? StringField(*body, key) : Result<std::string>(body.error());
  // An undecodable body, a failed lookup and an empty string all get the caller's one refusal, and
  // `out` stays untouched. The value is not trimmed, so a text of blanks counts as given.
  if (!value.ok() || value->empty()) {
    PlainError(res, 400, refusal);
    return false;
  }
  out = std::move(*value);
  return true;
}

// On false the 400 has been written already, so the caller only has to return. `out` changes only
// on success.
bool BodyBool(const Req& req, Res& res, std::string_view key, bool& out) {
  auto body = DecodeObjectBody(req);
  auto value = body.ok() ? BoolField(*body, key) : Result<bool>(body.error());
  if (!value.ok()) {
    PlainError(res, 400, "bad body");
    return false;
  }
  out = *value;
  return true;
}

// {"turn": n, <key>: text}; a turn below 0 or a body that does not decode is "missing turn".
bool TurnBody(const Req& req, Res& res, std::string_view key, int64_t& turn, std::string& text) {
  auto body = DecodeObjectBody(req);
  if (body.ok()) {
    auto t = IntField(*body, "turn");
    auto s = StringField(*body, key);
    // Turn 0 is valid, and the text may be empty: {"turn": 0, "name": ""} passes. A route that
    // needs particular words has to check them itself. Both outputs are set together or not at
    // all.
    if (t.ok() && s.ok() && *t >= 0) {
      turn = *t;
      text = std::move(*s);
      return true;
    }
  }
  PlainError(res, 400, "missing turn");
  return false;
}

// substr cuts the length down to what `s` has, so a shorter `s` simply compares unequal: "ab" does
// not start with "abc".
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// realpath resolves symbolic links, "." and ".." and needs the path to exist. An empty result
// stands for every failure, and callers test for that. The buffer must hold PATH_MAX bytes, as
// realpath is not told its size.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) == nullptr ? std::string() : std::string(buf);
}

// Only puts the working directory in front; "." and ".." stay until RealPath resolves them. With
// /w as working directory, "a.jsonl" becomes "/w/a.jsonl". Empty when the working directory cannot
// be read.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return std::string(buf) + "/" + path;
}

std::string Extension(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the base
  // name. Cutting the directories off first keeps their dots out: "/s.d/one" has no extension,
  // "/s/one.jsonl" has ".jsonl".
  std::string base = path.substr(path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

// A missing or null list is an empty set of answers, not an error. Any value of the wrong type
// fails the whole list, so a caller never gets part of it.
Result<std::vector<event::AskAnswer>> DecodeAnswers(const json::Value& body) {
  std::vector<event::AskAnswer> out;
  const json::Value* list = Field(body, "answers");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Error::New("answers: not a list");
  for (const json::Value& item : *list) {
    // A null entry becomes a default answer rather than being skipped, so the answers after it
    // keep their positions.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return Error::New("answers: not an object");
    event::AskAnswer a;
    a.QuestionID = VUSK_TRY(StringField(item, "questionId"));
    if (const json::Value* sel = Field(item, "selected"); sel != nullptr && !sel->is_null()) {
      if (!sel->is_array()) return Error::New("selected: not a list");
      for (const json::Value& s : *sel) {
        if (!s.is_string()) return Error::New("selected: not a string");
        a.Selected.push_back(s.get<std::string>());
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

// Handlers ask for the controller with Ctl() when a request comes in and do not capture one at
// registration. Where several calls must reach the same controller, the handler keeps a single
// `ctl`. The lambdas hold `this`, so the server has to outlive its routes.
void Server::AddCommandRoutes() {
  Handle("POST", "/submit", [this](const Req& req, Res& res) {
    auto body = DecodeObjectBody(req);
    auto input = body.ok() ? StringField(*body, "input") : Result<std::string>(body.error());
    // For a body that does not decode this gives a plain false, since `input` already carries that
    // error and leads to the same 400.
    auto protect = body.ok() ? BoolField(*body, "protectLocalFiles") : Result<bool>(false);
    if (!input.ok() || !protect.ok() || input->empty()) {
      PlainError(res, 400, "missing input");
      return;
    }
    // A view into *input, which therefore must stay alive and unchanged while `trimmed` is used.
    // Trimming first means "  !ls" is refused just like "!ls".
    std::string_view trimmed = TrimSpace(*input);
    // Typed input never reaches a shell here; POST /run-shell is the one shell route.
    if (StartsWith(trimmed, "!")) {
      PlainError(res, 403, "shell commands are unavailable over HTTP");
      return;
    }
    struct Switch {
      std::string_view prefix;
      bool model;
    };
    static constexpr Switch kSwitches[] = {{"/model ", true}, {"/effort ", false}};
    for (const Switch& sw : kSwitches) {
      if (!StartsWith(trimmed, sw.prefix)) continue;
      // The cut starts at the prefix's own blank, and trimming removes it with any others: "/model
      // fast" gives "fast". A bare "/model " has already lost its blank in `trimmed`, so it does
      // not match the prefix and goes on as ordinary input.
      std::string arg(TrimSpace(trimmed.substr(sw.prefix.size() - 1)));
      if (arg.empty()) break;
      Status st = sw.model ? SwitchModel(ServeContext(), arg) : SwitchEffort(ServeContext(), arg);
      if (!st.ok()) {
        PlainError(res, 500, st.error().Text());
      } else {
        NoContent(res);
      }
      return;
    }
    auto ctl = Ctl();
    // The controller gets the input as it was sent, not the trimmed view, which served only the
    // checks above.
    AnswerStart(res, *protect ? ctl->SubmitProtectedHTTP(*input) : ctl->SubmitHTTP(*input), 202);
  });
  Handle("POST", "/cancel", [this](const Req&, Res& res) {
    Ctl()->Cancel();
    NoContent(res);
  });
  Handle("POST", "/steer", [this](const Req& req, Res& res) {
    std::string text;
    if (!BodyString(req, res, "text", "missing text", text)) return;
    Ctl()->Steer(text);
    NoContent(res);
  });
  Handle("POST", "/run-shell", [this](const Req& req, Res& res) {
    std::string command;
    if (!BodyString(req, res, "command", "missing command", command)) return;
    AnswerStart(res, Ctl()->RunShell(command), 204);
  });
  Handle("POST", "/approve", [this](const Req& req, Res& res) {
    auto body = DecodeObjectBody(req);
    if (body.ok()) {
      auto id = StringField(*body, "id");
      auto allow = BoolField(*body, "allow");
      auto session = BoolField(*body, "session");
      auto persist = BoolField(*body, "persist");
      // All four fields have to be read without error before anything is approved, so a malformed
      // flag cannot pass as a plain false. Every failure shares the one "missing id" reply.
      if (id.ok() && !id->empty() && allow.ok() && session.ok() && persist.ok()) {
        Ctl()->Approve(*id, *allow, *session, *persist);
        NoContent(res);
        return;
      }
    }
    PlainError(res, 400, "missing id");
  });
  Handle("POST", "/answer", [this](const Req& req, Res& res) {
    auto body = DecodeObjectBody(req);
    if (body.ok()) {
      auto id = StringField(*body, "id");
      auto answers = DecodeAnswers(*body);
      if (id.ok() && !id->empty() && answers.ok()) {
        Ctl()->AnswerQuestion(*id, std::move(*answers));
        NoContent(res);
        return;
      }
    }
    PlainError(res, 400, "missing id");
  });
  // The prompts still waiting are sent on the event stream again (a page that reloaded).
  Handle("POST", "/replay-pending", [this](const Req&, Res& res) {
    Ctl()->ReplayPendingPrompts();
    NoContent(res);
  });
  Handle("POST", "/plan", [this](const Req& req, Res& res) {
    bool on = false;
    if (!BodyBool(req, res, "on", on)) return;
    Ctl()->SetPlanMode(on);
    NoContent(res);
  });
  // One handler under two paths, so /auto-approve-tools and /bypass cannot drift apart.
  auto auto_approve = [this](const Req& req, Res& res) {
    bool on = false;
    if (!BodyBool(req, res, "on", on)) return;
    Ctl()->SetAutoApproveTools(on);
    NoContent(res);
  };
  Handle("POST", "/auto-approve-tools", auto_approve);
  Handle("POST", "/bypass", auto_approve);
  Handle("POST", "/tool-approval-mode", [this](const Req& req, Res& res) {
    auto body = DecodeObjectBody(req);
    auto mode = body.ok() ? StringField(*body, "mode") : Result<std::string>(body.error());
    if (!mode.ok()) {
      PlainError(res, 400, "bad body");
      return;
    }
    // The lowered and trimmed copy only decides whether the mode is accepted. " YOLO " passes as
    // "yolo", and the controller is then handed the text as sent, blanks and case included.
    std::string normal = ToLowerASCII(TrimSpace(*mode));
    if (normal != "ask" && normal != "auto" && normal != "yolo") {
      PlainError(res, 400, "mode must be ask, auto, or yolo");
      return;
    }
    Ctl()->SetToolApprovalMode(*mode);
    NoContent(res);
  });
  // The saved settings changed while this session may be working: what they narrow holds at
  // once, also for the turn that runs; the rest waits for the next reload.
  Handle("POST", "/narrow-permissions", [this](const Req&, Res& res) {
    // Held once, so the settings are read for the workspace of the same controller that is
    // narrowed. If they cannot be read, nothing changes: the cause goes to the log and the client
    // gets a fixed text.
    auto ctl = Ctl();
    auto saved = boot::SavedPermissions(ctl->WorkspaceRoot());
    if (!saved.ok()) {
      log::Warn("serve", "narrow permissions: read saved settings", {{"err", saved.error().Text()}});
      PlainError(res, 500, "saved permissions cannot be read");
      return;
    }
    ctl->NarrowPermissions(*saved);
    NoContent(res);
  });
  Handle("POST", "/goal", [this](const Req& req, Res& res) {
    auto body = DecodeObjectBody(req);
    // A body without the goal is a mistake, not a request to clear it.
    const json::Value* given = body.ok() ? Field(*body, "goal") : nullptr;
    // Tells an absent goal from an empty one: {} and {"goal": null} get 400, while {"goal": ""}
    // goes on and clears the goal.
    auto goal = given != nullptr && given->is_string() ? StringField(*body, "goal")
                                                        : Result<std::string>(Error::New("no goal"));
    if (!goal.ok()) {
      PlainError(res, 400, "bad body");
      return;
    }
    std::string trimmed(TrimSpace(*goal));
    auto ctl = Ctl();
    // A goal of blanks counts as empty and clears. Setting one turns plan mode off first, before
    // the controller gets the goal; clearing leaves plan mode as it is.
    if (trimmed.empty()) {
      ctl->ClearGoal();
    } else {
      ctl->SetPlanMode(false);
      ctl->SetGoal(trimmed);
    }
    NoContent(res);
  });
  Handle("POST", "/compact", [this](const Req&, Res& res) {
    if (Status st = Ctl()->Compact(ServeContext(), ""); !st.ok()) {
      PlainError(res, 500, st.error().Text());
      return;
    }
    // The compaction has succeeded by now, so a failed snapshot is only logged and the client
    // still gets 204.
    if (Status st = Ctl()->Snapshot(); !st.ok()) {
      log::Warn("serve", "snapshot after compact", {{"err", st.error().Text()}});
    }
    NoContent(res);
  });
  Handle("POST", "/summarize", [this](const Req& req, Res& res) {
    int64_t turn = 0;
    std::string mode;
    if (!TurnBody(req, res, "mode", turn, mode)) return;
    // TurnBody accepts any text, so the two allowed words are checked here; the choice below can
    // then treat everything but "from" as "upto".
    if (mode != "from" && mode != "upto") {
      PlainError(res, 400, "mode must be 'from' or 'upto'");
      return;
    }
    auto ctl = Ctl();
    Context ctx = ServeContext();
    Status st = mode == "from" ? ctl->SummarizeFrom(ctx, turn) : ctl->SummarizeUpTo(ctx, turn);
    if (!st.ok()) {
      PlainError(res, 500, st.error().Text());
      return;
    }
    NoContent(res);
  });
  Handle("POST", "/rewind", [this](const Req& req, Res& res) {
    int64_t turn = 0;
    std::string scope;
    if (!TurnBody(req, res, "scope", turn, scope)) return;
    // Exact words only; anything else rewinds both.
    const control::RewindScope chosen = scope == "code"           ? control::RewindScope::Code
                                        : scope == "conversation" ? control::RewindScope::Conversation
                                                                  : control::RewindScope::Both;
    if (Status st = Ctl()->Rewind(turn, chosen); !st.ok()) {
      PlainError(res, 500, st.error().Text());
      return;
    }
    NoContent(res);
  });
  Handle("POST", "/fork", [this](const Req& req, Res& res) {
    int64_t turn = 0;
    std::string name;
    if (!TurnBody(req, res, "name", turn, name)) return;
    // An empty name gets this far, because TurnBody asks only that the field can be read.
    auto path = Ctl()->ForkNamed(turn, name);
    if (!path.ok()) {
      PlainError(res, 500, path.error().Text());
      return;
    }
    WritePath(res, *path);
  });
  Handle("POST", "/prepare-session", [this](const Req&, Res& res) {
    auto path = Ctl()->PrepareSessionPersistence();
    if (!path.ok()) {
      PlainError(res, 409, "session persistence unavailable");
      return;
    }
    WritePath(res, *path);
  });
  Handle("POST", "/new", [this](const Req&, Res& res) {
    if (Status st = Ctl()->NewSession(); !st.ok()) {
      PlainError(res, 500, st.error().Text());
      return;
    }
    // Read after NewSession has succeeded, so the reply gives the path in force after the change.
    WritePath(res, Ctl()->SessionPath());
  });
  Handle("POST", "/resume", [this](const Req& req, Res& res) {
    std::string requested;
    if (!BodyString(req, res, "path", "missing path", requested)) return;
    // Held until the handler returns, so the checks, the load and the resume form one step for
    // whoever else takes this lock. The body is checked before it, so a bad request never waits
    // here.
    std::lock_guard files_lock(session_files_mu_);
    auto ctl = Ctl();
    std::string dir = ctl->SessionDir();
    if (dir.empty()) {
      PlainError(res, 400, "sessions disabled");
      return;
    }
    // Both the directory and the requested file are compared in resolved form. Otherwise a link or
    // ".." could make an outside file look inside: with the directory /s, "/s/../t/a.jsonl"
    // resolves to "/t/a.jsonl" and gets 403.
    std::string real_dir = RealPath(Absolute(dir));
    if (real_dir.empty()) {
      PlainError(res, 400, "invalid session dir");
      return;
    }
    std::string abs = Absolute(std::string(TrimSpace(requested)));
    // The extension is tested on the name as asked for, before links are resolved. A wrong
    // extension and a file that does not exist both end as an empty `real` and get the same 400.
    std::string real = abs.empty() || Extension(abs) != ".jsonl" ? "" : RealPath(abs);
    if (real.empty()) {
      PlainError(res, 400, "invalid session path");
      return;
    }
    // The added slash matters: with the directory /s, "/s2/a.jsonl" starts with "/s" but not with
    // "/s/".
    if (real == real_dir || !StartsWith(real, real_dir + "/")) {
      PlainError(res, 403, "path outside session dir");
      return;
    }
    if (sessionfile::IsCleanupPending(real)) {
      PlainError(res, 400, "session is pending cleanup");
      return;
    }
    // Loading comes before Resume, so a file that cannot be read leaves the controller on its
    // present session. From here on only the resolved path is used.
    auto session = sessionfile::LoadSession(real);
    if (!session.ok()) {
      PlainError(res, 400, "load session: " + session.error().Text());
      return;
    }
    if (Status st = ctl->Resume(*session, real); !st.ok()) {
      // Another window on this folder holds the session's audit log: a refusal of our own, not
      // the lock's text with its path.
      PlainError(res, 409, st.error().Has(sessionaudit::kLockedCode) ? "cannot resume active session" : st.error().Text());
      return;
    }
    NoContent(res);
  });
  Handle("POST", "/forget", [this](const Req& req, Res& res) {
    std::string name;
    if (!BodyString(req, res, "name", "missing name", name)) return;
    if (Status st = Ctl()->ForgetMemory(name); !st.ok()) {
      PlainError(res, 500, st.error().Text());
      return;
    }
    NoContent(res);
  });
}

}  // namespace vusk::serve

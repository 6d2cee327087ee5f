// GET /sessions lists the saved conversations of the controller's session folder with short
// titles; POST /delete-session removes one with every file it has, waiting for its background
// work where it has to (or hiding it at once and removing it when that work has stopped).
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/control/controller.h"
#include "internal/fileutil/dir_list.h"
#include "internal/serve/json_reply.h"
#include "internal/serve/request_util.h"
#include "internal/serve/server.h"
#include "internal/serve/titles.h"
#include "internal/sessionfile/listing.h"

namespace vusk::serve {
namespace {

namespace fs = std::filesystem;
using Req = httplib::Request;
using Res = httplib::Response;

constexpr std::string_view kSessionExt = ".jsonl";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}


// Waits for the session's work within its grace period; the jobs that outlived it.
std::vector<jobs::TeardownJob> FinishDestroy(const control::SessionDestroyHandle& h) {
  if (!h.Wait) {
    if (h.Finish) h.Finish();
    return {};
  }
  jobs::TeardownResult r = h.Wait();
  if (r.TimedOut.empty() && h.Finish) h.Finish();
  return r.TimedOut;
}

}  // namespace

std::string Server::SessionTitle(const Context& ctx, const std::string& name, const std::string& first, int64_t mod) {
  if (titles_) {
    if (auto cached = titles_->Get(name, mod)) return *cached;
  }
  std::string made = ctx.Done() ? std::string() : GenerateTitle(ctx, options_.title_provider.get(), first);
  if (!made.empty()) {
    if (titles_) titles_->Put(name, made, mod);
    return made;
  }
  return PreviewTitle(first);
}

void Server::AddSessionRoutes() {
  Handle("GET", "/sessions", [this](const Req&, Res& res) {
    json::Value out = json::Value::array();
    const std::string dir = Ctl()->SessionDir();
    const std::string current = Ctl()->SessionPath();
    std::vector<std::string> names;
    if (!dir.empty()) {
      for (const auto& e : fileutil::ListDirResolved(dir)) {
        if (e.kind == fileutil::EntryKind::kDir || !EndsWith(e.name, kSessionExt)) continue;
        names.push_back(e.name);
      }
    }
    std::sort(names.rbegin(), names.rend());  // newest first: names begin with a time stamp
    // One budget for all titles of the listing: a stalled title model holds it that long at
    // most, not that long per session; the start of the message stands in after it.
    auto [titles_ctx, cancel_titles] = Context::WithTimeout(ServeContext(), options_.title_wait);
    for (const std::string& name : names) {
      const std::string path = (fs::path(dir) / name).string();
      if (sessionfile::IsCleanupPending(path)) continue;
      json::Value e = {{"name", name.substr(0, name.size() - kSessionExt.size())}, {"path", path}};
      auto [first, turns] = PreviewSessionFile(path);
      if (turns > 0) {
        std::string title = SessionTitle(titles_ctx, name, first, SessionFileModNano(path));
        if (!title.empty()) e["title"] = title;
        e["turns"] = turns;
      }
      if (control::SameSessionPath(path, current)) e["current"] = true;
      out.push_back(std::move(e));
    }
    cancel_titles();
    WriteJSON(res, out);
  });

  Handle("POST", "/delete-session", [this](const Req& req, Res& res) {
    auto body = DecodeObjectBody(req);
    auto raw = body.ok() ? StringField(*body, "name") : Result<std::string>(body.error());
    if (!raw.ok()) {
      PlainError(res, 400, "bad request");
      return;
    }
    std::string name(TrimSpace(*raw));
    if (name.empty()) {
      PlainError(res, 400, "name required");
      return;
    }
    if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        name.find('\0') != std::string::npos) {
      PlainError(res, 400, "invalid session name");
      return;
    }
    std::lock_guard files_lock(session_files_mu_);
    auto ctl = Ctl();
    const std::string dir = ctl->SessionDir();
    if (dir.empty()) {
      PlainError(res, 400, "sessions disabled");
      return;
    }
    std::error_code ec;
    fs::path abs_dir = fs::absolute(dir, ec).lexically_normal();
    if (ec) {
      PlainError(res, 400, "invalid session dir");
      return;
    }
    fs::path target = (abs_dir / (name + std::string(kSessionExt))).lexically_normal();
    std::string rel = target.lexically_relative(abs_dir).string();
    if (rel.empty() || rel == "." || rel == ".." || rel.rfind("../", 0) == 0 || rel[0] == '/') {
      PlainError(res, 403, "path outside session dir");
      return;
    }
    // The same file by another spelling (a linked folder) is the active one too.
    if (control::SameSessionPath(target.string(), ctl->SessionPath())) {
      PlainError(res, 409, "cannot delete active session");
      return;
    }
    // Active in another window on this folder (another process holds its audit log): deleting
    // it would leave that window writing into removed files. Held until the files are gone.
    auto held = control::LockSessionForDeletion(target.string());
    if (!held.ok()) {
      PlainError(res, 409, "cannot delete active session");
      return;
    }
    control::SessionDestroyHandle handle = ctl->BeginDestroySession(target.string());
    std::vector<jobs::TeardownJob> late = FinishDestroy(handle);
    if (late.empty()) {
      if (Status st = control::RemoveDeletedSession(target.string()); !st.ok()) {
        PlainError(res, 500, st.error().Text());
        return;
      }
      if (titles_) titles_->Forget(target.string());
      res.status = 204;
      return;
    }
    // Its work outlived the grace period: hide it now, remove it once that work has stopped. A
    // job that ignores its cancel is given a bounded while; after that the files stay under
    // their marker and the next start's reconciliation removes them, so no thread waits for ever.
    Status marked = sessionfile::MarkCleanupPending(target.string(), "delete");
    std::thread([path = target.string(), handle] {
      if (handle.WaitAllFor && !handle.WaitAllFor(control::kCleanupKillWait)) {
        log::Warn("serve", "session delete left to the next start", {{"path", path}});
      } else if (Status st = control::RemoveDeletedSession(path); !st.ok()) {
        log::Warn("serve", "delayed session delete failed", {{"path", path}, {"err", st.error().Text()}});
      }
      if (handle.Finish) handle.Finish();
    }).detach();
    if (!marked.ok()) {
      PlainError(res, 500, marked.error().Text());
      return;
    }
    // Hidden from now on: its title goes now, while the server is sure to be there.
    if (titles_) titles_->Forget(target.string());
    res.status = 204;
  });
}

}  // namespace vusk::serve

#include "internal/control/turn_keeper.h"

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/control/controller.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"
#include "internal/store/private_files.h"

namespace vusk::control {

Status TurnDraftKeeper::BeforeRequest() {
  auto c = Controller::Borrow(controller_);
  if (!c) return Ok();
  const std::string path(TrimSpace(c->SessionPath()));
  // A conversation kept nowhere (no session folder) has nothing to keep on disk.
  if (path.empty()) return Ok();
  // The draft is begun inside the save, right after the file took the question; a save with
  // nothing to write begins it alone.
  std::optional<Status> begun;
  VUSK_TRY(c->SnapshotSession(true, [&] { begun = BeginDraft(*c, path); }));
  return begun ? *begun : BeginDraft(*c, path);
}

Status TurnDraftKeeper::BeginDraft(Controller& c, const std::string& path) {
  auto session = c.CurrentSession();
  if (!session) return Ok();
  std::lock_guard lock(mu_);
  if (on_disk_ && path_ != path) ForgetLocked();
  path_ = path;
  ended_ = false;
  draft_ = sessionfile::DraftAfter(*session->View());
  pending_ = false;
  this_request_ = false;
  // Nothing is written until the answer shows text: before that the user has seen only the
  // question, which the save above holds. A draft an earlier request of this turn left follows
  // fewer messages than the file now holds, so a writer folding it in passes over it.
  return Ok();
}

void TurnDraftKeeper::Streamed(std::string_view piece) {
  std::lock_guard lock(mu_);
  // Past the cap the draft keeps the answer up to its last piece under it.
  if (path_.empty() || ended_ || draft_.text.size() + piece.size() > sessionfile::kMaxDraftBytes / 2) return;
  draft_.text.append(piece);
  pending_ = true;
  // The first text shown is kept at once (with it the mark that the answer may be cut), the
  // rest at most every kDraftPeriod.
  if (!this_request_ || std::chrono::steady_clock::now() - written_ >= kDraftPeriod) WriteLocked();
}

void TurnDraftKeeper::FlushPending() {
  std::lock_guard lock(mu_);
  if (pending_ && !path_.empty() && !ended_) WriteLocked();
}

void TurnDraftKeeper::WriteLocked() {
  written_ = std::chrono::steady_clock::now();
  pending_ = false;
  // Marked before the write: a write that failed half-way may still have left a file.
  on_disk_ = true;
  this_request_ = true;
  if (Status st = sessionfile::WriteDraft(path_, draft_); !st.ok()) {
    log::Warn("controller", "answer draft", {{"err", st.error().Text()}});
  }
}

void TurnDraftKeeper::TurnEnded() {
  auto c = Controller::Borrow(controller_);
  const size_t now = c ? c->MessageCount() : 0;
  std::lock_guard lock(mu_);
  ended_ = true;
  // Nothing was added after the request (a failure before any answer): nothing to keep.
  if (static_cast<int64_t>(now) <= draft_.messages) ForgetLocked();
}

void TurnDraftKeeper::Saved(const std::string& path, size_t saved) {
  std::lock_guard lock(mu_);
  if (ended_ && !path_.empty() && path == path_ && static_cast<int64_t>(saved) > draft_.messages) ForgetLocked();
}

void TurnDraftKeeper::ForgetLocked() {
  if (path_.empty()) return;
  if (on_disk_) {
    if (Status st = sessionfile::RemoveDraft(path_); !st.ok()) {
      log::Warn("controller", "remove answer draft", {{"err", st.error().Text()}});
    }
  }
  on_disk_ = false;
  path_.clear();
}

void Controller::FoldLeftDraft(const std::shared_ptr<sessionfile::Session>& session, const std::string& path) {
  if (!session || TrimSpace(path).empty()) return;
  auto draft = sessionfile::ReadDraft(path);
  if (!draft.ok()) {
    // A draft that cannot be read cannot be used either; it must not stand in the way.
    log::Warn("controller", "left answer draft", {{"err", draft.error().Text()}});
    (void)sessionfile::RemoveDraft(path);
    return;
  }
  if (!*draft) return;
  const auto messages = session->View();
  // Saved past the draft (the writer died after its last save): the draft says nothing more.
  // Any other state of the file than the one it follows is left alone.
  if (!sessionfile::DraftFollows(**draft, *messages)) {
    if (static_cast<int64_t>(messages->size()) > (*draft)->messages) (void)sessionfile::RemoveDraft(path);
    return;
  }
  Status st = Ok();
  if (!TrimSpace((*draft)->text).empty()) {
    provider::Message partial;
    partial.Role = provider::kRoleAssistant;
    partial.Content = (*draft)->text;
    st = session->Add(std::move(partial));
  }
  if (st.ok()) st = session->Add(agent::AnswerCutMessage());
  if (st.ok()) {
    store::FolderFlushBatch flush;
    st = session->Save(path);
    if (st.ok()) {
      st = WriteSessionMeta(path, *session->View(), false);
    }
  }
  if (!st.ok()) {
    // The draft stays for the next writer; the conversation here already holds the cut answer.
    log::Warn("controller", "keep the cut answer", {{"err", st.error().Text()}});
    return;
  }
  if (Status st = sessionfile::RemoveDraft(path); !st.ok()) {
    log::Warn("controller", "remove answer draft", {{"err", st.error().Text()}});
  }
}

}  // namespace vusk::control

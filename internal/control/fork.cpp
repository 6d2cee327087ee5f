// Copying the conversation into a new session file of the same folder: a branch takes all of it,
// a fork the part before a turn. The copy gets its own sidecar, audit log and copies of the spill
// files its tool results name. Until the copy is whole it carries a clean-up marker, so a copy
// cut short (even by kill -9) is never listed as a branch and is removed by the next clean-up.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/artifact/artifact.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/control/controller.h"
#include "internal/fileutil/oserror.h"
#include "internal/sessionfile/listing.h"
#include "internal/store/sidecar.h"

namespace vusk::control {
namespace {

namespace fs = std::filesystem;

// Guards copy_hook, which may be set on one thread while another is copying a session.
std::mutex hook_mu;
BranchCopyHook copy_hook;

// Copies the hook under the lock and calls it after the lock is released, so a hook may block or
// set another hook without a deadlock on hook_mu.
void Step(std::string_view name) {
  BranchCopyHook hook;
  {
    std::lock_guard lock(hook_mu);
    hook = copy_hook;
  }
  if (hook) hook(name);
}

// Characters of a spill file name; a reference ends where they end, so "a.txt" does not match
// inside "a.txt.2".
bool NameChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '.' || ch == '_' || ch == '-';
}

// Goes through the occurrences until one is followed by the end of the text or by a character no
// name can hold. Looking for "/s/a.txt" in "/s/a.txt.2 /s/a.txt" passes over position 0, where a
// dot follows, and returns 11.
size_t FindRef(std::string_view text, std::string_view ref, size_t from = 0) {
  for (size_t pos = text.find(ref, from); pos != std::string_view::npos;
       pos = text.find(ref, pos + 1)) {
    const size_t end = pos + ref.size();
    if (end == text.size() || !NameChar(text[end])) return pos;
  }
  return std::string_view::npos;
}

// The search goes on behind the inserted text, so a new path that contains the old one is not
// rewritten again and the loop ends.
std::string ReplaceRefs(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = FindRef(text, from); pos != std::string::npos;
       pos = FindRef(text, from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

bool IsTool(const provider::Message& m) { return m.Role == provider::kRoleTool; }

// With as_ref the needle must end as a whole file name; without it any substring counts, which
// suits a folder path that is followed by more.
bool AnyToolContains(const std::vector<provider::Message>& messages, std::string_view needle,
                     bool as_ref) {
  for (const auto& m : messages) {
    if (!IsTool(m)) continue;
    if (as_ref ? FindRef(m.Content, needle) != std::string::npos
               : m.Content.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The plain names of a spill folder, which must be a real folder (not a link).
Result<std::vector<std::string>> SpillEntries(const std::string& dir) {
  // lstat reports a link itself and not its target, so a link to a folder fails the S_ISDIR test
  // below.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fileutil::OsError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New(dir + " is not a folder");
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw. An error ends the loop and is returned after it, so a list
  // cut short is never taken for the whole folder.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error::New("read " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// After the swap the parameter holds the earlier hook, which goes back to the caller so that it
// can be restored.
BranchCopyHook SetBranchCopyHook(BranchCopyHook hook) {
  std::lock_guard lock(hook_mu);
  std::swap(copy_hook, hook);
  return hook;
}

// Counts decoded characters, not bytes, and refuses those below 0x20, 0x7f and 0x80 to 0x9f. The
// limit is tested before the count goes up: with a limit of 200 the 200th character is tested at
// count 199 and passes, the 201st at 200 and fails. An empty name is accepted.
Status CheckBranchName(std::string_view name) {
  size_t chars = 0;
  bool ok = IsValidUtf8(name);
  for (size_t pos = 0; ok && pos < name.size(); ++chars) {
    auto [rune, width] = DecodeRune(name, pos);
    ok = rune >= 0x20 && rune != 0x7f && !(rune >= 0x80 && rune < 0xa0) &&
         chars < kMaxBranchNameChars;
    pos += static_cast<size_t>(width);
  }
  if (ok) return Ok();
  return Error::New(
      fmt::format("branch name must be text of at most {} characters without control characters",
                  kMaxBranchNameChars));
}

Status EnsureBranchTargetsUnused(const std::string& path) {
  std::vector<std::string> targets;
  // For a blank path the suffixes alone would name files in the working directory, so these three
  // are left out.
  if (!TrimSpace(path).empty()) targets = {path, path + ".meta", path + ".auditlog"};
  targets.push_back(store::SessionSpillDir(path));
  targets.push_back(store::SessionCheckpointDir(path));
  targets.push_back(store::SessionCleanupPending(path));
  for (const auto& t : targets) {
    if (t.empty()) continue;
    struct stat st {};
    // lstat also finds a dangling link, which then counts as an existing target.
    if (::lstat(t.c_str(), &st) == 0) return Error::New("branch target already exists: " + t);
    // Only ENOENT shows that the name is free; any other error refuses the path.
    if (errno != ENOENT)
      return Error::Wrap("inspect branch target " + t, fileutil::OsError("lstat", t, errno));
  }
  return Ok();
}

// Clears what it can: errors are dropped, and files that are not there are no problem. The blank
// check matters, since an empty path would turn the names below into ".meta" and ".auditlog" in
// the working directory.
void CleanupBranchArtifacts(const std::string& path) {
  if (TrimSpace(path).empty()) return;
  std::error_code ec;
  for (const auto& f : {path, path + ".meta", path + ".auditlog"}) fs::remove(f, ec);
  for (const auto& d : {store::SessionSpillDir(path), store::SessionCheckpointDir(path)})
    fs::remove_all(d, ec);
  // The marker goes last, so a process that dies during the removal leaves it for the next
  // clean-up to find.
  fs::remove(store::SessionCleanupPending(path), ec);
}

// Changes the messages only on success; on any error the caller's list is as it was. Without a
// mention of the parent's spill folder in a tool result there is nothing to copy, and the child
// gets no folder.
Status CloneSessionSpillReferences(std::vector<provider::Message>& messages,
                                   const std::string& parent_path, const std::string& child_path) {
  const std::string from = store::SessionSpillDir(parent_path);
  const std::string to = store::SessionSpillDir(child_path);
  if (from.empty() || to.empty() || from == to || !AnyToolContains(messages, from, false))
    return Ok();
  auto entries = SpillEntries(from);
  if (!entries.ok()) return Error::Wrap("inspect session spill outputs", entries.error());
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& name : *entries) {
    const std::string old_path = (fs::path(from) / name).string();
    // Only files that a tool result names as a whole reference are copied; the others stay with
    // the parent alone.
    if (!AnyToolContains(messages, old_path, true)) continue;
    names.push_back(name);
    renames.emplace_back(old_path, (fs::path(to) / name).string());
  }
  if (names.empty())
    return Error::New("session history references spill outputs that are missing from " + from);
  if (Status st = artifact::CloneSpillFiles(from, to, names); !st.ok()) {
    return Error::Wrap("clone session spill outputs", st.error());
  }
  // Longer names first, so that one name that starts another is never rewritten inside it.
  std::sort(renames.begin(), renames.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // The rewriting works on a second list because the check after it can still fail.
  std::vector<provider::Message> rewritten = messages;
  for (auto& m : rewritten) {
    if (!IsTool(m)) continue;
    for (const auto& [old_path, new_path] : renames) {
      m.Content = ReplaceRefs(std::move(m.Content), old_path, new_path);
    }
  }
  // Every file that was found has had its references replaced, so a path still under the old
  // folder names a file that is not there. With a.txt present and gone.txt missing, a.txt is
  // copied and rewritten, gone.txt is found here, and the new folder is removed again.
  if (AnyToolContains(rewritten, from + "/", false)) {
    std::error_code ec;
    fs::remove_all(to, ec);
    return Error::New("session history references a missing spill output in " + from);
  }
  messages = std::move(rewritten);
  return Ok();
}

Result<std::string> Controller::Fork(int64_t turn) { return ForkAt(turn, "", true); }
Result<std::string> Controller::ForkNamed(int64_t turn, const std::string& name) {
  return ForkAt(turn, name, true);
}
Result<std::string> Controller::ForkSession(int64_t turn, const std::string& name) {
  return ForkAt(turn, name, false);
}

// With switch_to the controller moves into the copy; without it the copy is written and the
// current session stays installed. The name and the settings are checked before the transition
// begins, so those failures have nothing to undo.
Result<std::string> Controller::ForkAt(int64_t turn, const std::string& raw_name, bool switch_to) {
  if (!executor_) return RewindFail(Error::New("checkpoints unavailable"));
  if (TrimSpace(session_dir_).empty()) {
    return RewindFail(Error::New("fork needs session persistence, which is disabled"));
  }
  const std::string name(TrimSpace(raw_name));
  if (Status st = CheckBranchName(name); !st.ok()) return RewindFail(st.error());
  if (Status st = BeginSessionTransition("fork the session"); !st.ok()) {
    return RewindFail(st.error());
  }
  // Created only once the transition has begun, and ends it on every return below.
  struct Done {
    Controller* c;
    ~Done() { c->EndSessionTransition(); }
  } done{this};

  const auto [store, bound] = CheckpointBoundary(turn);
  if (!bound) {
    return RewindFail(
        Error::New(fmt::format("fork unavailable for turn {} (resumed session)", turn)));
  }
  // A failed save is only logged here, as the copy is made from the messages in memory. Branch
  // treats the same failure as an error.
  if (Status st = SnapshotSession(false); !st.ok()) {
    log::Warn("controller", "pre-fork snapshot", {{"err", st.error().Text()}});
  }
  auto messages = CurrentSession()->Snapshot();
  // The boundary is the number of messages before the turn: 4 of 6 keeps the first four. A
  // negative one becomes 0, and one past the end keeps the whole list, so resize never adds empty
  // messages.
  messages.resize(std::min(messages.size(), static_cast<size_t>(std::max<int64_t>(*bound, 0))));
  const int64_t k = static_cast<int64_t>(messages.size());
  const std::string parent = SessionPath();
  json::Value data{{"parent", sessionfile::BranchID(parent)}, {"turn", turn}, {"message_index", k}};
  // The fork event is written once: by WriteBranchCopy when a detached type is given, otherwise by
  // InstallBranchSession. The count k was taken above because the messages are moved away here.
  auto path =
      WriteBranchCopy(std::move(messages), parent, name, turn, switch_to ? "fork" : "fork-session",
                      switch_to ? "" : "session/forked", data);
  if (!path.ok()) return RewindFail(path.error());
  if (switch_to) {
    if (Status st = InstallBranchSession(path->second, path->first, "session/forked", data,
                                         "bind fork audit");
        !st.ok()) {
      // WriteBranchCopy has already cleared the marker and given up its own clean-up, so a copy
      // that cannot be installed must be removed here.
      CleanupBranchArtifacts(path->first);
      return RewindFail(st.error());
    }
  }
  Notice(fmt::format("forked conversation at turn {} into a new session", turn));
  return path->first;
}

Result<std::string> Controller::Branch(const std::string& raw_name) {
  if (!executor_) return RewindFail(Error::New("branch unavailable"));
  if (TrimSpace(session_dir_).empty()) {
    return RewindFail(Error::New("branch needs session persistence, which is disabled"));
  }
  const std::string name(TrimSpace(raw_name));
  if (Status st = CheckBranchName(name); !st.ok()) return RewindFail(st.error());
  if (Status st = BeginSessionTransition("branch the session"); !st.ok()) {
    return RewindFail(st.error());
  }
  struct Done {
    Controller* c;
    ~Done() { c->EndSessionTransition(); }
  } done{this};

  auto session = CurrentSession();
  if (!session->HasContent()) return RewindFail(Error::New("nothing to branch yet"));
  if (Status st = SnapshotSession(false); !st.ok()) return RewindFail(st.error());
  auto messages = session->Snapshot();
  const int64_t k = static_cast<int64_t>(messages.size());
  const std::string parent = SessionPath();
  json::Value data{{"parent", sessionfile::BranchID(parent)}, {"message_index", k}};
  // Turn -1 records that no turn was chosen. The detached type is empty because
  // InstallBranchSession writes the audit event.
  auto path = WriteBranchCopy(std::move(messages), parent, name, -1, "branch", "", data);
  if (!path.ok()) return RewindFail(path.error());
  if (Status st = InstallBranchSession(path->second, path->first, "session/branched", data,
                                       "bind branch audit");
      !st.ok()) {
    CleanupBranchArtifacts(path->first);
    return RewindFail(st.error());
  }
  Notice("created branch " + sessionfile::BranchID(path->first));
  return path->first;
}

// Each early return runs the Cleanup guard, which removes whatever was written so far. The marker
// is set before the first file and cleared after the last.
Result<std::pair<std::string, std::shared_ptr<sessionfile::Session>>> Controller::WriteBranchCopy(
    std::vector<provider::Message> messages, const std::string& parent, const std::string& name,
    int64_t fork_turn, std::string_view operation, std::string_view detached_type,
    const json::Value& data) {
  const std::string path = sessionfile::NewSessionPath(session_dir_, label_);
  // Must come before the marker and the guard: the marker is itself one of the targets, and the
  // guard would otherwise delete files that were there before.
  VUSK_TRY(EnsureBranchTargetsUnused(path));
  VUSK_TRY(sessionfile::MarkCleanupPending(path, operation));
  struct Cleanup {
    std::string path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) CleanupBranchArtifacts(path);
    }
  } cleanup{path};
  Step("marked");
  // Runs before Save because it rewrites the tool results; the saved file then names the child's
  // spill files and not the parent's.
  VUSK_TRY(CloneSessionSpillReferences(messages, parent, path));
  Step("spill");
  auto copy = std::make_shared<sessionfile::Session>(std::move(messages));
  VUSK_TRY(copy->Save(path));
  Step("saved");
  sessionfile::BranchMeta meta;
  meta.Name = name;
  meta.ParentID = sessionfile::BranchID(parent);
  meta.ForkTurn = fork_turn;
  meta.ForkMessageIndex = static_cast<int64_t>(copy->Snapshot().size());
  std::tie(meta.Preview, meta.Turns) = sessionfile::SessionPreviewFromMessages(copy->Snapshot());
  meta.SchemaVersion = sessionfile::BranchMetaCountsVersion;
  VUSK_TRY(sessionfile::SaveBranchMeta(path, std::move(meta), true));
  Step("meta");
  if (!detached_type.empty()) {
    if (Status st = BindDetachedSessionAudit(copy, path, detached_type, data); !st.ok()) {
      return Error::Wrap("bind detached fork audit", st.error());
    }
    Step("audit");
  }
  // If the marker cannot be cleared, keep stays false and the finished copy is removed as well.
  VUSK_TRY(sessionfile::ClearCleanupPending(path));
  cleanup.keep = true;
  return std::pair{path, copy};
}

// Binds a log just long enough to write the event, then unbinds it, so the session is left without
// an audit log. Close runs in any case, but its error is returned only if binding and appending
// succeeded.
Status Controller::BindDetachedSessionAudit(const std::shared_ptr<sessionfile::Session>& session,
                                            const std::string& path, std::string_view type,
                                            const json::Value& data) {
  auto log = std::make_shared<sessionaudit::Log>();
  Status st = session->BindAudit(log, path);
  if (st.ok() && !type.empty()) st = session->AppendAudit(type, data);
  Status closed = log->Close();
  (void)session->BindAudit(nullptr, "");
  if (!st.ok()) return st;
  return closed;
}

Status Controller::InstallBranchSession(std::shared_ptr<sessionfile::Session> session,
                                        const std::string& path, std::string_view type,
                                        const json::Value& data, std::string_view bind_failure) {
  bool same;
  {
    // Held from the audit binding until session_path_ is set, so another thread that takes this
    // mutex sees the old conversation with the old path or the new one with the new path, never a
    // mix.
    std::lock_guard swap(session_swap_mu_);
    if (executor_) {
      // Binding comes before SetSession, so a failure returns with the earlier session still in
      // place.
      if (Status st = BindSessionAudit(session, path, type, data); !st.ok()) {
        return Error::Wrap(std::string(bind_failure), st.error());
      }
      FoldLeftDraft(session, path);
      executor_->SetSession(std::move(session));
    }
    // The hook runs with the swap mutex held but before mu_ is taken; a hook that waits without
    // limit for something needing the swap mutex would hang.
    Step("installing");
    std::lock_guard lock(mu_);
    // A conversation adopted at the path it already had goes on in its sandbox.
    same = SameSessionPath(session_path_, path);
    session_path_ = path;
  }
  // These calls run after both locks are released and work from the path and the flag kept above.
  SandboxFor(path, same);
  ResetPlannerSession();
  SetActiveJobSession(path);
  RebindCheckpoints(path);
  return Ok();
}

}  // namespace vusk::control

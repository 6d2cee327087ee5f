// The identity of a subagent run, its references, and the checks that decide whether a stored
// run may be continued or forked.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include "internal/agent/prefix_shape.h"
#include "internal/agent/subagent_store.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/subagent_artifacts.h"

namespace vusk::agent {

using sessionfile::SubagentMeta;

namespace {

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

}  // namespace

// With both errors present the text holds the two on separate lines, but only the first is
// attached as the cause. With neither, the result is empty.
std::optional<Error> JoinErrors(std::optional<Error> first, std::optional<Error> second) {
  if (!first) return second;
  if (!second) return first;
  return Error::WithCause(first->Text() + "\n" + second->Text(), *first);
}

// Returns the sorted tool names and a hash of the tool schemas. Sorting makes the names
// independent of the order of registration. Without a registry the names are absent rather than an
// empty list, and ValidateMeta treats the two as equal.
std::pair<std::optional<std::vector<std::string>>, std::string> ToolIdentity(
    const std::shared_ptr<tool::Registry>& registry) {
  if (!registry) return {std::nullopt, sessionaudit::Sha256Hex("")};
  std::vector<std::string> names = registry->Names();
  std::sort(names.begin(), names.end());
  return {names, sessionaudit::Sha256Hex(CanonicalToolsJSON(*registry->SchemaList()))};
}

std::chrono::system_clock::time_point SubagentStore::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

// Builds "sa_", the UTC date and time to the second, a fixed group of nine zeros and 12 random hex
// digits, 41 characters in all. Two references made within the same second therefore differ only
// in the random digits.
Result<std::string> SubagentStore::NewRef() {
  unsigned char bytes[6];
  // Anything but the full six bytes is a failure, so a reference is never built from bytes that
  // were not filled in.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return fileutil::OsError("getrandom", "subagent reference", errno);
  }
  std::time_t secs = std::chrono::system_clock::to_time_t(Now());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  std::string ref = std::string("sa_") + stamp + "_000000000_";
  static const char kHex[] = "0123456789abcdef";
  // The high half of the byte goes first: 0x3f gives 3 and then f.
  for (unsigned char b : bytes) {
    ref += kHex[b >> 4];
    ref += kHex[b & 15];
  }
  return ref;
}

// Serves both to describe a new run and to give ValidateMeta the values a stored run must match,
// so a change to how a field is derived here can make runs already on disk fail that check.
SubagentMeta SubagentStore::MetaFromSpec(const std::string& ref, std::string_view status,
                                         std::chrono::system_clock::time_point created,
                                         std::chrono::system_clock::time_point updated,
                                         const SubagentSpec& spec) const {
  SubagentMeta meta;
  meta.Ref = ref;
  meta.Status = std::string(status);
  meta.CreatedAt = Timestamp::FromSystem(created);
  meta.UpdatedAt = Timestamp::FromSystem(updated);
  meta.Kind = Trimmed(spec.Kind);
  meta.Name = Trimmed(spec.Name);
  meta.WorkspaceRoot = Trimmed(spec.WorkspaceRoot);
  meta.ParentSession = Trimmed(spec.ParentSession);
  meta.ParentToolCallID = Trimmed(spec.ParentToolCallID);
  // The prompt is hashed as it is, not trimmed like the fields around it, so even a change in its
  // outer spaces counts as a different persona.
  meta.SystemPromptHash = sessionaudit::Sha256Hex(spec.SystemPrompt);
  auto [scope, hash] = ToolIdentity(spec.Registry);
  meta.ToolScope = std::move(scope);
  meta.ToolSchemaHash = std::move(hash);
  meta.Model = Trimmed(spec.Model);
  meta.Effort = Trimmed(spec.Effort);
  return meta;
}

// Rejects a run by its status first, then compares its identity with what the current spec would
// produce, and reports the first difference. Parent sessions are not compared here; the two owner
// checks do that.
Status SubagentStore::ValidateMeta(const SubagentMeta& stored, const SubagentSpec& spec) const {
  const std::string r = Quote(stored.Ref);
  if (stored.Status == sessionfile::kSubagentRunning) {
    return Error::New("subagent reference " + r + " is still in progress");
  }
  if (stored.Status == sessionfile::kSubagentFailed) {
    return Error::New("subagent reference " + r + " failed and cannot be continued");
  }
  if (stored.Status == sessionfile::kSubagentInterrupted) {
    return Error::New("subagent reference " + r +
                      " was interrupted by a previous shutdown or crash and cannot be continued "
                      "or forked; run a fresh subagent instead");
  }
  // The empty status and default times are placeholders, as neither is compared below.
  const SubagentMeta cur = MetaFromSpec(stored.Ref, "", {}, {}, spec);
  if (stored.Kind != cur.Kind) {
    return Error::New("subagent reference " + r + " has kind " + Quote(stored.Kind) + ", want " +
                      Quote(cur.Kind));
  }
  if (stored.Name != cur.Name) {
    return Error::New("subagent reference " + r + " has name " + Quote(stored.Name) + ", want " +
                      Quote(cur.Name));
  }
  if (stored.WorkspaceRoot != cur.WorkspaceRoot) {
    return Error::New("subagent reference " + r + " belongs to workspace " +
                      Quote(stored.WorkspaceRoot) + ", current workspace is " +
                      Quote(cur.WorkspaceRoot));
  }
  if (stored.SystemPromptHash != cur.SystemPromptHash) {
    return Error::New("subagent reference " + r +
                      " uses a different subagent persona; run a fresh subagent to use the "
                      "current persona");
  }
  // An absent scope and an empty one count as the same. The lists are otherwise compared in order,
  // which works because ToolIdentity sorts the names.
  const std::vector<std::string> none;
  if (stored.ToolScope.value_or(none) != cur.ToolScope.value_or(none)) {
    return Error::New("subagent reference " + r + " uses a different tool scope");
  }
  // Catches what the names cannot show: a tool that keeps its name but gains a parameter passes
  // the scope check and is stopped here.
  if (stored.ToolSchemaHash != cur.ToolSchemaHash) {
    return Error::New("subagent reference " + r + " uses different tool schemas");
  }
  if (stored.Model != cur.Model || stored.Effort != cur.Effort) {
    return Error::New("subagent reference " + r + " uses model/effort " + Quote(stored.Model) +
                      "/" + Quote(stored.Effort) + ", current run would use " + Quote(cur.Model) +
                      "/" + Quote(cur.Effort));
  }
  return Ok();
}

// Continuing changes the stored run itself, so only the session that owns it may do so; an
// ancestor's run has to be forked. Two blank parents would match here, which is why
// PrepareContinue refuses a blank current parent beforehand.
Status SubagentStore::ValidateContinueOwner(const SubagentMeta& meta,
                                            const SubagentSpec& spec) const {
  const std::string owner = Trimmed(meta.ParentSession);
  const std::string current = Trimmed(spec.ParentSession);
  if (owner == current) return Ok();
  const std::string r = Quote(meta.Ref);
  if (owner.empty()) {
    return Error::New("subagent reference " + r +
                      " has no parent session; run a fresh subagent instead");
  }
  return Error::New("subagent reference " + r + " belongs to parent session " + Quote(owner) +
                    ", current parent session is " + Quote(current) +
                    "; use fork_from to copy it into this session");
}

// Looser than the rule for continuing: the owner may be the current session or one of its
// ancestors.
Status SubagentStore::ValidateForkOwner(const SubagentMeta& meta, const SubagentSpec& spec) const {
  const std::string owner = Trimmed(meta.ParentSession);
  const std::string current = Trimmed(spec.ParentSession);
  if (owner == current) return Ok();
  const std::string r = Quote(meta.Ref);
  if (owner.empty()) {
    return Error::New("subagent reference " + r +
                      " has no parent session; run a fresh subagent instead");
  }
  // A lineage that cannot be read is reported apart from one that was read and does not contain
  // the owner. Both refuse the fork.
  Result<bool> ancestor = IsAncestorSession(owner, current);
  if (!ancestor.ok()) {
    return Error::WithCause("subagent reference " + r + " belongs to parent session " +
                                Quote(owner) + ", but current parent session " + Quote(current) +
                                " lineage could not be verified: " + ancestor.error().Text(),
                            ancestor.error());
  }
  if (!*ancestor) {
    return Error::New("subagent reference " + r + " belongs to parent session " + Quote(owner) +
                      ", which is not in current parent session " + Quote(current) + " lineage");
  }
  return Ok();
}

// Follows parent ids upwards from the current session. If C has parent B and B has parent A, a
// search for A from C loads the metadata of C, B and A and then returns true. Missing, invalid or
// mismatched metadata on the way is an error, not a false.
Result<bool> SubagentStore::IsAncestorSession(const std::string& ancestor_in,
                                              const std::string& current_in) const {
  const std::string ancestor = Trimmed(ancestor_in);
  std::string id = Trimmed(current_in);
  if (ancestor.empty() || id.empty()) return false;
  // Session files lie one level above the store's own folder: "x/subagents" gives "x", and a path
  // without a slash gives the working directory.
  const size_t slash = dir_.find_last_of('/');
  const std::string session_dir = slash == std::string::npos ? "." : dir_.substr(0, slash);
  std::set<std::string> seen;
  while (!id.empty()) {
    // Parent links come from files and could form a loop. Stopping at the first repeated id is
    // what makes the walk end.
    if (!seen.insert(id).second) return Error::New("cycle at session " + Quote(id));
    // A session identifier is a file's base name: nothing that leaves the folder.
    if (id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos) {
      return Error::New("invalid session id " + Quote(id));
    }
    auto [meta, exists] = VUSK_TRY(sessionfile::LoadBranchMeta(session_dir + "/" + id + ".jsonl"));
    if (!exists) return Error::New("missing branch metadata for session " + Quote(id));
    const std::string declared = Trimmed(meta.ID);
    // The id inside the file must agree with the name it was loaded by, or the walk would follow
    // the parent of some other session.
    if (declared != id) {
      return Error::New("branch metadata for session " + Quote(id) + " declares id " +
                        Quote(declared));
    }
    // Tested only after the metadata has loaded, so the ancestor's own file must exist and be
    // valid too, even when the ancestor is the current session.
    if (id == ancestor) return true;
    // A blank parent id marks a root session and ends the loop with false.
    id = Trimmed(meta.ParentID);
  }
  return false;
}

}  // namespace vusk::agent

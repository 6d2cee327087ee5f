/*
 * Registers an existing folder as a case and settles the conflict that arises when its profile
 * carries a case id already registered for another folder. An inspection compares the folder's
 * profile with the registry and, on a conflict, has the grant remember a fingerprint of it. A
 * resolution must bring that same fingerprint back; it then either moves the registration to this
 * folder or gives the folder a new identity as a copy. The choice goes into a journal before the
 * profile or the registry changes, so an interrupted resolution is continued under the same
 * choice. Locks are taken in the order caseOpenMu_, caseIdentityResolutionMu(), caseIdentityMu().
 */
#include "desktop/cases/case_identity_resolution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/account/project_access.h"
#include "desktop/account/projects_registry.h"
#include "desktop/account/tabs.h"
#include "desktop/cases/case_private_json.h"
#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_root.h"
#include "desktop/cases/case_tasks.h"
#include "desktop/cases/cases.h"
#include "desktop/cases/project_claim.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/hook/trust.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// 4 << 20 is 4,194,304 bytes (4 MiB). It is the limit handed to the reader; the journal writer
// does not check it.
constexpr size_t kMaxResolutionJournalBytes = 4 << 20;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Any failure of stat counts as unavailable, an unmounted volume as much as a deleted folder, and
// so does a path that is now a plain file. The answer can therefore change between two calls,
// which is why the move branch of resolveLocked asks again just before it switches the
// registration.
bool FolderAvailable(const std::string& root) {
  struct stat st {};
  return ::stat(normalizeProjectRoot(root).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Not empty, at most 120 characters, no control character.
bool ValidInspectionName(std::string_view name) {
  if (name.empty()) return false;
  size_t count = 0;
  // The count goes up once per decoded character while the index advances by its byte length, so
  // the limit is in characters: 120 Chinese characters take 360 bytes of UTF-8 and still pass.
  for (size_t i = 0; i < name.size(); ++count) {
    auto [rune, len] = DecodeRune(name, i);
    if (rune < 0 || rune < 0x20 || (rune >= 0x7f && rune <= 0x9f)) return false;
    i += len;
  }
  return count <= 120;
}

// Optional fields are written only when set. RecordFromJSON leaves the default for an absent key,
// so a record comes back equal after a round trip, and the authority fingerprint computed from it
// stays the same.
json::Value RecordJSON(const caseIdentityResolutionRecord& r) {
  json::Value v = {{"fingerprint", r.fingerprint}, {"action", r.action}, {"expectedCaseId", r.expectedCaseId}};
  if (!r.newCaseId.empty()) v["newCaseId"] = r.newCaseId;
  v["name"] = r.name;
  v["existingLabel"] = r.existingLabel;
  v["sourceRoot"] = r.sourceRoot;
  v["targetRoot"] = r.targetRoot;
  if (r.originalPaused) v["originalPaused"] = true;
  if (!r.originalPauseReason.empty()) v["originalPauseReason"] = r.originalPauseReason;
  if (r.hasBinding) v["hasBinding"] = true;
  for (auto [k, f] : {std::pair{"bindingAccount", &r.bindingAccount}, {"bindingAccountKey", &r.bindingAccountKey},
                      {"bindingRemoteCase", &r.bindingRemoteCase}, {"bindingDigest", &r.bindingDigest},
                      {"bindingStagedDigest", &r.bindingStagedDigest}}) {
    if (!f->empty()) v[k] = *f;
  }
  v["stage"] = r.stage;
  v["ownerAccountKey"] = r.ownerAccountKey;
  v["targetIdentity"] = r.targetIdentity;
  v["authorityFingerprint"] = r.authorityFingerprint;
  v["createdAt"] = r.createdAt;
  if (!r.completedAt.empty()) v["completedAt"] = r.completedAt;
  return v;
}

// An absent or wrongly typed field is left at its default instead of being reported here. If the
// field is one the authority fingerprint covers and its value was not the default, the recomputed
// fingerprint no longer equals the stored one, and resolveLocked refuses the record.
caseIdentityResolutionRecord RecordFromJSON(const json::Value& v) {
  caseIdentityResolutionRecord r;
  auto str = [&](const char* k, std::string* out) {
    if (auto it = v.find(k); it != v.end() && it->is_string()) *out = it->get<std::string>();
  };
  auto boolean = [&](const char* k, bool* out) {
    if (auto it = v.find(k); it != v.end() && it->is_boolean()) *out = it->get<bool>();
  };
  str("fingerprint", &r.fingerprint), str("action", &r.action), str("expectedCaseId", &r.expectedCaseId);
  str("newCaseId", &r.newCaseId), str("name", &r.name), str("existingLabel", &r.existingLabel);
  str("sourceRoot", &r.sourceRoot), str("targetRoot", &r.targetRoot), boolean("originalPaused", &r.originalPaused);
  str("originalPauseReason", &r.originalPauseReason), boolean("hasBinding", &r.hasBinding);
  str("bindingAccount", &r.bindingAccount), str("bindingAccountKey", &r.bindingAccountKey);
  str("bindingRemoteCase", &r.bindingRemoteCase), str("bindingDigest", &r.bindingDigest);
  str("bindingStagedDigest", &r.bindingStagedDigest), str("stage", &r.stage);
  str("ownerAccountKey", &r.ownerAccountKey), str("targetIdentity", &r.targetIdentity);
  str("authorityFingerprint", &r.authorityFingerprint), str("createdAt", &r.createdAt);
  str("completedAt", &r.completedAt);
  return r;
}

// Binds a confirmation to the exact state the lawyer was shown: the case id, both folders, and the
// registered entry's title, main topic and topic list. If the registered case is renamed or gets
// another topic in between, the value differs and the resolution asks for a new inspection. The
// order of the array is part of the value, and only the first 32 hex digits of the digest are
// kept.
std::string ConflictFingerprint(const std::string& case_id, const std::string& folder, const desktopProject& entry) {
  json::Value topics = entry.topics.empty() ? json::Value() : json::Value(entry.topics);
  json::Value values = json::Value::array({case_id, normalizeProjectRoot(folder), normalizeProjectRoot(entry.root),
                                           entry.title, entry.mainTopicId, topics});
  return "case-identity-conflict-" + caseSha256Hex(*json::Write(values)).substr(0, 32);
}

}  // namespace

// The conflict key is present only for a status that carries one. Inside it, the two optional
// codes are left out when empty, so a reader must treat their absence as "not blocked" and
// "nothing pending".
json::Value caseIdentityInspectionJSON(const CaseIdentityInspection& in) {
  json::Value v = {{"status", in.status}};
  if (in.conflict) {
    const CaseIdentityConflict& c = *in.conflict;
    json::Value conflict = {{"expectedCaseId", c.expectedCaseId},
                            {"fingerprint", c.fingerprint},
                            {"existingProjectLabel", c.existingProjectLabel},
                            {"existingRootStatus", c.existingRootStatus},
                            {"canMove", c.canMove},
                            {"canCopy", c.canCopy}};
    if (!c.copyBlockedReasonCode.empty()) conflict["copyBlockedReasonCode"] = c.copyBlockedReasonCode;
    if (!c.pendingAction.empty()) conflict["pendingAction"] = c.pendingAction;
    v["conflict"] = conflict;
  }
  return v;
}

// Guards the journal's read, change and write as one step, since the writer replaces the whole
// file and a concurrent writer's record would be lost. Where caseIdentityMu() is needed too, this
// one is taken first; the reverse order could deadlock.
std::mutex& caseIdentityResolutionMu() {
  static std::mutex mu;
  return mu;
}

std::string caseIdentityResolutionJournalPath() { return desktopConfigDir() + "/case-identity-resolutions.json"; }

// Only a file that does not exist counts as an empty journal. Every other read error, a version
// other than 1 or a record that is not an object stops the caller: resolveLocked writes back the
// full list it read, so taking an unreadable journal for an empty one would erase unfinished
// resolutions. An object with version 1 and no "records" key is accepted as empty.
Result<std::vector<caseIdentityResolutionRecord>> readCaseIdentityResolutionJournal() {
  auto bytes = fileutil::ReadRegularFile(caseIdentityResolutionJournalPath(),
                                         {.max_bytes = kMaxResolutionJournalBytes, .follow_links = false});
  if (!bytes.ok()) {
    if (fileutil::ErrnoOf(bytes.error()) == ENOENT) return std::vector<caseIdentityResolutionRecord>();
    return Error::Wrap("读取案件身份处理记录", std::move(bytes).error());
  }
  const Error damaged = Error::New("案件身份处理记录损坏；为避免串案，已停止处理");
  auto v = json::Parse(*bytes);
  if (!v.ok() || !v->is_object() || v->value("version", json::Value()) != 1) return damaged;
  std::vector<caseIdentityResolutionRecord> out;
  if (auto it = v->find("records"); it != v->end()) {
    if (!it->is_array()) return damaged;
    for (const auto& item : *it) {
      if (!item.is_object()) return damaged;
      out.push_back(RecordFromJSON(item));
    }
  }
  return out;
}

// Replaces the file in one step: the bytes go to a randomly named temporary file in the same
// folder, which is then renamed over the target. Being in the same folder keeps the rename within
// one file system, so a reader finds either the old content or the new, not a part of it.
Status writePrivateMaterialJSON(const std::string& path, const json::Value& value) {
  const std::string bytes = VUSK_TRY(json::Write(value, {.indent = "  ", .trailing_newline = true}));
  const std::string tmp = fileutil::Dir(path) + "/.private-material-" + VUSK_TRY(RandomHex(8)) + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fileutil::OsError("create", tmp, errno);
  bool ok = false;
  // Holds references, not copies, so setting ok after the rename is what disarms it. Each earlier
  // return removes the temporary file.
  struct Remove {
    const std::string& tmp;
    const bool& ok;
    ~Remove() {
      if (!ok) ::unlink(tmp.c_str());
    }
  } remove{tmp, ok};
  // write may take fewer bytes than offered, so the loop goes on from done; an interrupted call is
  // repeated, and a call that writes nothing ends the save instead of looping for ever.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fileutil::OsError("write", tmp, errno);
    done += static_cast<size_t>(n);
  }
  // The content is flushed before the rename, so that the target name does not come to point at
  // data still unwritten after a power loss. close is called on the released descriptor so that
  // its error can be reported and the destructor does not close it a second time.
  if (::fsync(fd.get()) != 0) return fileutil::OsError("fsync", tmp, errno);
  if (::close(fd.release()) != 0) return fileutil::OsError("close", tmp, errno);
  if (::chmod(tmp.c_str(), 0600) != 0) return fileutil::OsError("chmod", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fileutil::OsError2("rename", tmp, path, errno);
  ok = true;
  return Ok();
}

// Takes the complete list, not just the changed record: whatever the caller leaves out is gone
// from the journal. The version must be 1 because the reader accepts no other. mkdir creates only
// the last folder of the path, and one that already exists is no error.
Status writeCaseIdentityResolutionJournal(int64_t version, const std::vector<caseIdentityResolutionRecord>& records) {
  if (version != 1) return Error::New("案件身份处理记录版本无效");
  json::Value list = json::Value::array();
  for (const auto& r : records) list.push_back(RecordJSON(r));
  if (::mkdir(desktopConfigDir().c_str(), 0700) != 0 && errno != EEXIST) {
    return fileutil::OsError("mkdir", desktopConfigDir(), errno);
  }
  return writePrivateMaterialJSON(caseIdentityResolutionJournalPath(), json::Value{{"version", 1}, {"records", list}});
}

// Digest over the fields that decide what a resolution does and for whom. It must be computed
// after newCaseId is set, and again after any covered field changes. completedAt, createdAt,
// existingLabel and bindingAccount are not covered, so stamping a record as completed leaves its
// fingerprint valid.
std::string caseIdentityResolutionAuthorityFingerprint(const caseIdentityResolutionRecord& r) {
  json::Value values = json::Value::array(
      {r.fingerprint, r.action, r.expectedCaseId, r.newCaseId, r.name, normalizeProjectRoot(r.sourceRoot),
       normalizeProjectRoot(r.targetRoot), r.ownerAccountKey, r.targetIdentity, r.stage, r.hasBinding,
       r.bindingAccountKey, r.bindingRemoteCase, r.bindingDigest, r.bindingStagedDigest, r.originalPaused,
       r.originalPauseReason});
  return caseSha256Hex(*json::Write(values));
}

// Checks the form only: the 23-character prefix and 32 hex digits, 55 characters in all. Whether
// the value belongs to a real conflict is decided later, by comparison with the grant, the journal
// or a new inspection.
bool validCaseIdentityConflictFingerprint(std::string_view f) {
  constexpr std::string_view kPrefix = "case-identity-conflict-";
  if (f.size() != kPrefix.size() + 32 || !f.starts_with(kPrefix)) return false;
  for (char c : f.substr(kPrefix.size())) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// ---- the operations of the App ----

namespace {

// Duplicates the grant's descriptor, so the pinned root owns one of its own and closing it leaves
// the grant's open. The duplicate is close-on-exec, so programs started later do not inherit it.
pinnedCaseMaterialRoot PinnedFromGrant(const CaseFolderGrantPtr& grant) {
  return pinnedCaseMaterialRoot(grant->path, UniqueFd(::fcntl(CaseFolderGrants::rootOf(grant), F_DUPFD_CLOEXEC, 0)),
                                grant->identity);
}

// Both locks held by the caller.
Result<CaseIdentityInspection> inspectPinnedLocked(const std::string& name, const std::string& folder,
                                                   const pinnedCaseMaterialRoot& pinned,
                                                   const std::function<std::string(const std::string&)>& copy_safety) {
  const auto records = VUSK_TRY(readCaseIdentityResolutionJournal());
  // Unfinished resolutions of this folder are looked at before its profile. Take case A copied to
  // /b with new id B: if the run stopped after the profile was rewritten, the registry may hold no
  // entry for B, and the comparison below would answer "ready" for a half-done copy. The record
  // answers "duplicate" instead and offers only the action already chosen.
  for (const auto& r : records) {
    if (!r.completedAt.empty() || !sameCaseProfileRoot(r.targetRoot, folder)) continue;
    if (r.name != name) return Error::New("未完成的案件身份处理与本次案件名称不一致");
    // The same path is not enough: the directory must be the very one the record was made for, so
    // another folder put in its place is refused. A record without an identity is refused too.
    auto key = caseFolderFileIdentityKey(pinned.identity());
    if (!key.ok() || r.targetIdentity.empty() || *key != r.targetIdentity) {
      return Error::New("未完成的案件身份处理目录已变化");
    }
    const std::string label = Trimmed(r.existingLabel);
    return CaseIdentityInspection{
        "duplicate", CaseIdentityConflict{.expectedCaseId = r.expectedCaseId,
                                          .fingerprint = r.fingerprint,
                                          .existingProjectLabel = label.empty() ? "原登记案件" : label,
                                          .existingRootStatus = FolderAvailable(r.sourceRoot) ? "available" : "unavailable",
                                          .canMove = r.action == "moved",
                                          .canCopy = r.action == "copy",
                                          .pendingAction = r.action}};
  }
  const auto profile = VUSK_TRY(readExistingCaseProfileNoWritePinned(folder, &pinned));
  if (!profile) return CaseIdentityInspection{"ready", std::nullopt};
  const desktopProjectFile registry = VUSK_TRY(loadCaseIdentityProjectsFile());
  const desktopProject* existing = nullptr;
  // An entry for this very folder means the case is simply registered here, whatever other entry
  // was seen before it. Otherwise one entry elsewhere is the conflict, and a second makes it
  // impossible to say which folder the id belongs to, so it is an error.
  for (const desktopProject& p : registry.projects) {
    if (Trimmed(p.caseId) != profile->caseId) continue;
    if (sameCaseProfileRoot(p.root, folder)) return CaseIdentityInspection{"ready", std::nullopt};
    if (existing != nullptr) return Error::New("同一本机案件标识存在多条目录登记；请先修复本机案件登记");
    existing = &p;
  }
  if (existing == nullptr) return CaseIdentityInspection{"ready", std::nullopt};
  const bool available = FolderAvailable(existing->root);
  std::string blocked;
  if (copy_safety) {
    blocked = copy_safety(folder);
  } else {
    // A copy's tasks must not carry collaboration state that would write back into the
    // registered case's remote case.
    blocked = caseTasksCopyBlockedReason(folder);
  }
  // A move is offered only when the registered folder is unavailable, a copy whenever nothing
  // blocks it. With the old folder gone and no blocking reason both are offered; with the old
  // folder present and a blocking reason, neither is.
  return CaseIdentityInspection{
      "duplicate", CaseIdentityConflict{.expectedCaseId = profile->caseId,
                                        .fingerprint = ConflictFingerprint(profile->caseId, folder, *existing),
                                        .existingProjectLabel = safeCaseIdentityProjectLabel(*existing),
                                        .existingRootStatus = available ? "available" : "unavailable",
                                        .canMove = !available,
                                        .canCopy = blocked.empty(),
                                        .copyBlockedReasonCode = blocked}};
}

// Only the three listed codes pass into the error text; anything else, such as an unexpected
// answer from options_.copySafety, is reported as "unknown".
Error CopyBlocked(std::string code) {
  if (code != "case_tasks_unreadable" && code != "case_tasks_invalid" && code != "collaboration_state_present") {
    code = "unknown";
  }
  return Error::New("case_identity_copy_blocked: " + code);
}

}  // namespace

// A failure is only logged: at both call sites the case is already registered and claimed, and a
// trust record that was not written must not undo that or keep the case from opening.
void CaseOperations::trust(const std::string& root) {
  if (Status trusted = hook::Trust(root, options_.trustHome); !trusted.ok()) {
    log::Warn("cases", "trust record of a case not written", {{"error", trusted.error().Text()}});
  }
}

// The grant is revalidated on both sides of the inspection, so an answer obtained while the grant
// stopped being valid is dropped. Neither lock may be held by the caller, as both are taken here.
Result<CaseIdentityInspection> CaseOperations::inspectWithGrant(const std::string& name,
                                                               const CaseFolderGrantPtr& grant) {
  VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
  const pinnedCaseMaterialRoot pinned = PinnedFromGrant(grant);
  std::lock_guard resolution(caseIdentityResolutionMu());
  std::lock_guard identity(caseIdentityMu());
  CaseIdentityInspection out = VUSK_TRY(inspectPinnedLocked(name, grant->path, pinned, options_.copySafety));
  VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
  return out;
}

// Ownership is asked first without a case id, before anything is read from the folder, and again
// with the id once a conflict names one. A "ready" result leaves nothing remembered on the grant,
// so it cannot serve a later resolution.
Result<CaseIdentityInspection> CaseOperations::inspectAndRemember(const std::string& name,
                                                                 const CaseFolderGrantPtr& grant) {
  VUSK_TRY(grants_.authorizeCaseFolderGrantOwnership(grant));
  CaseIdentityInspection inspection = VUSK_TRY(inspectWithGrant(name, grant));
  if (inspection.status == "duplicate") {
    // The conflicting case must be this account's or nobody's; the grant remembers what the
    // lawyer saw, so that only a resolution of this very conflict can use it.
    VUSK_TRY(grants_.authorizeCaseFolderGrantOwnership(grant, inspection.conflict->expectedCaseId));
    VUSK_TRY(grants_.rememberCaseFolderGrantInspection(grant, name, inspection.status, inspection.conflict->fingerprint,
                                                        inspection.conflict->expectedCaseId));
  }
  return inspection;
}

// The work runs in a lambda so that the grant is finished on every path once it was found, early
// error returns included. Success and failure both finish it as used; only an identity conflict
// clears the code. An invalid name returns before the grant is looked up and leaves it as it was.
Result<json::Value> CaseOperations::RegisterExistingCaseFolderWithGrant(std::string_view name_in,
                                                                        std::string_view grant_id) {
  auto valid = validateCaseFolderName(name_in);
  if (!valid.ok()) return caseFolderGrantError(kGrantInvalid, valid.error().Text());
  const std::string name = *valid;
  CaseFolderGrantPtr grant = VUSK_TRY(grants_.caseFolderGrantByID(grant_id, kClaimExistingCase));
  std::string finish_code(kGrantUsed);
  auto result = [&]() -> Result<json::Value> {
    std::lock_guard open(caseOpenMu_);
    VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
    CaseIdentityInspection inspection = VUSK_TRY(inspectAndRemember(name, grant));
    if (inspection.status == "duplicate") {
      finish_code.clear();  // kept alive for the resolution
      return json::Value{{"kind", "identity_conflict"}, {"inspection", caseIdentityInspectionJSON(inspection)}};
    }
    const pinnedCaseMaterialRoot pinned = PinnedFromGrant(grant);
    // Comes before each change that cannot be taken back. The grant is checked again after the
    // hook, because the folder or the account may have changed while it ran; an error from the
    // hook stops the registration before that change.
    auto step = [&](std::string_view s) -> Status {
      VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
      if (options_.irreversibleHook) VUSK_TRY(options_.irreversibleHook(s));
      return grants_.revalidateCaseFolderGrant(grant);
    };
    VUSK_TRY(step("register_identity"));
    CaseProfile profile;
    {
      // Only caseOpenMu_ is held at this point, since the inspection released its two locks on
      // return. The profile gets its identity before the registry claim: if the claim then fails,
      // a later inspection still finds no other folder with this id and the registration can be
      // repeated.
      std::lock_guard identity(caseIdentityMu());
      profile = VUSK_TRY(ensureCaseProjectIdentityPinnedLocked(&pinned, name));
    }
    VUSK_TRY(step("register_claim"));
    if (!claimFreshProjectOwnership(session_, grant->path, profile.caseId, name, grant->accountKey,
                                    grant->authGeneration)
             .ok()) {
      return caseFolderGrantError(kOwnerConflict, "本机案件所有权登记失败");
    }
    // The pinned root refers to the directory itself, while the trust record and the main
    // conversation work from the path text. This check confirms that the path still leads to the
    // pinned directory before it is used.
    if (!pinned.validateCurrentPath().ok()) return caseFolderGrantError(kIdentityChanged, "案件目录在登记期间发生变化");
    // The lawyer picked this folder through the grant and registered it as a case just now.
    trust(grant->path);
    json::Value tab = VUSK_TRY(openCaseMainConversationLocked(grant->path));
    if (!pinned.validateCurrentPath().ok()) return caseFolderGrantError(kIdentityChanged, "案件目录在打开期间发生变化");
    return json::Value{{"kind", "opened"}, {"tab", tab}};
  }();
  grants_.finishCaseFolderGrant(grant, finish_code);
  return result;
}

// Finishes the grant with an empty code whatever the outcome, as the registration does for a
// conflict, so the same grant can still serve the resolution that follows.
Result<json::Value> CaseOperations::InspectCaseIdentityConflict(std::string_view name_in, std::string_view grant_id) {
  const std::string name = Trimmed(name_in);
  if (!ValidInspectionName(name)) return caseFolderGrantError(kGrantInvalid, "案件名称无效");
  CaseFolderGrantPtr grant = VUSK_TRY(grants_.caseFolderGrantByID(grant_id, kClaimExistingCase));
  auto result = [&]() -> Result<json::Value> {
    return caseIdentityInspectionJSON(VUSK_TRY(inspectAndRemember(name, grant)));
  }();
  grants_.finishCaseFolderGrant(grant, "");
  return result;
}

// Malformed requests are turned away before the grant is looked up and so do not use it up. Past
// that point the grant is finished as used even when the resolution fails. Progress is kept in the
// journal, not in the grant.
Result<json::Value> CaseOperations::ResolveCaseIdentityConflict(std::string_view name_in, std::string_view grant_id,
                                                                std::string_view action,
                                                                std::string_view expected_in,
                                                                std::string_view fingerprint) {
  const std::string name = Trimmed(name_in), expected = Trimmed(expected_in);
  if (!ValidInspectionName(name) || (action != "moved" && action != "copy") || !validStableCaseID(expected) ||
      !validCaseIdentityConflictFingerprint(fingerprint)) {
    return caseFolderGrantError(kGrantInvalid, "案件身份处理请求无效");
  }
  CaseFolderGrantPtr grant = VUSK_TRY(grants_.caseFolderGrantByID(grant_id, kClaimExistingCase));
  auto result = [&]() -> Result<json::Value> {
    VUSK_TRY(grants_.validateCaseFolderGrantResolution(grant, name, fingerprint, expected));
    VUSK_TRY(grants_.authorizeCaseFolderGrantOwnership(grant, expected));
    return resolveLocked(grant, name, action, expected, std::string(fingerprint));
  }();
  grants_.finishCaseFolderGrant(grant, kGrantUsed);
  return result;
}

// Works in four phases: find or prepare the journal record, apply it, claim ownership, stamp it
// completed. Each phase tolerates having been done before, so after a failure the same request can
// run again from the top. Despite its name it takes the locks itself; the caller must hold none of
// them.
Result<json::Value> CaseOperations::resolveLocked(const CaseFolderGrantPtr& grant, const std::string& name,
                                                  std::string_view action, const std::string& expected,
                                                  const std::string& fingerprint) {
  const pinnedCaseMaterialRoot pinned = PinnedFromGrant(grant);
  const std::string target_identity = VUSK_TRY(caseFolderFileIdentityKey(grant->identity));
  const std::string folder = grant->path, owner = grant->accountKey;
  std::lock_guard open(caseOpenMu_);
  std::lock_guard resolution(caseIdentityResolutionMu());
  caseIdentityResolutionRecord record;
  {
    std::lock_guard identity(caseIdentityMu());
    std::vector<caseIdentityResolutionRecord> records = VUSK_TRY(readCaseIdentityResolutionJournal());
    // A journal record is used only if name, action, case, owner and directory identity all equal
    // this request's and its own fields still yield the stored authority fingerprint. A lawyer who
    // began with "copy" therefore cannot continue the same conflict as "moved".
    auto matches = [&](const caseIdentityResolutionRecord& r) {
      return r.name == name && r.action == action && r.expectedCaseId == expected && r.ownerAccountKey == owner &&
             r.targetIdentity == target_identity &&
             r.authorityFingerprint == caseIdentityResolutionAuthorityFingerprint(r);
    };
    auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) {
      return r.fingerprint == fingerprint && sameCaseProfileRoot(r.targetRoot, folder);
    });
    if (it != records.end()) {
      if (!matches(*it)) return Error::New("案件身份处理记录与本次授权不一致");
      record = *it;
    } else {
      // Without a record the conflict is worked out anew under the locks, since the registry or
      // the folder may have changed after the lawyer saw it. Only the identical fingerprint and
      // case id let the preparation go on.
      const CaseIdentityInspection inspection =
          VUSK_TRY(inspectPinnedLocked(name, folder, pinned, options_.copySafety));
      if (inspection.status != "duplicate" || inspection.conflict->fingerprint != fingerprint ||
          inspection.conflict->expectedCaseId != expected) {
        return Error::New("案件身份冲突已发生变化，请重新检查后确认");
      }
      const CaseIdentityConflict& c = *inspection.conflict;
      if (action == "moved" && !c.canMove) return Error::New("原登记目录仍然存在，不能按移动案件处理");
      if (action == "copy" && !c.canCopy) return CopyBlocked(c.copyBlockedReasonCode);
      // Preparation.
      if (!validDesktopGlobalAccountKey(owner) || target_identity.size() != 64) {
        return Error::New("本机案件所有者或目录身份无效");
      }
      const desktopProjectFile registry = VUSK_TRY(loadCaseIdentityProjectsFile());
      std::string source;
      for (const desktopProject& p : registry.projects) {
        if (p.caseId != expected || sameCaseProfileRoot(p.root, folder)) continue;
        if (!p.ownerAccountKey.empty() && p.ownerAccountKey != owner) return Error::New("原案件登记属于其他本机账号");
        if (!source.empty()) return Error::New("同一本机案件标识存在多条目录登记，不能处理");
        source = normalizeProjectRoot(p.root);
      }
      if (source.empty()) return Error::New("原案件登记已变化，请重新检查");
      record = caseIdentityResolutionRecord{.fingerprint = fingerprint, .action = std::string(action),
                                            .expectedCaseId = expected, .name = name,
                                            .existingLabel = c.existingProjectLabel, .sourceRoot = source,
                                            .targetRoot = folder, .stage = "prepared", .ownerAccountKey = owner,
                                            .targetIdentity = target_identity, .createdAt = caseProfileTimeNow()};
      // The new id is drawn before the journal is written, so a repeated run takes it from the
      // record; drawing it later could give one copy two identities.
      if (action == "copy") record.newCaseId = VUSK_TRY(newStableCaseID());
      if (action == "moved" && c.existingRootStatus != "unavailable") {
        return Error::New("原登记目录仍然存在，不能按移动案件处理");
      }
      record.authorityFingerprint = caseIdentityResolutionAuthorityFingerprint(record);
      records.push_back(record);
      if (Status s = writeCaseIdentityResolutionJournal(1, records); !s.ok()) {
        return Error::Wrap("保存案件身份处理记录失败，未修改案件登记", std::move(s).error());
      }
      if (options_.stageHook) VUSK_TRY(options_.stageHook("after_resolution_journal"));
      if (!matches(record)) return Error::New("案件身份处理记录与本次选择不一致，已停止处理");
    }

    // Apply.
    auto profile = readExistingCaseProfileNoWritePinned(folder, &pinned);
    if (!profile.ok() || !*profile) return Error::New("当前目录中的案件身份已不可用；未修改本机登记");
    if (record.authorityFingerprint != caseIdentityResolutionAuthorityFingerprint(record) ||
        !validDesktopGlobalAccountKey(record.ownerAccountKey)) {
      return Error::New("案件身份处理记录的所有者校验失败");
    }
    if (record.action == "moved") {
      if ((**profile).caseId != expected) return Error::New("当前目录案件身份已变化；未执行移动登记");
      // Asked again although the preparation did so, because a record may be continued much later,
      // when a volume that was away is mounted again. Moving the registration then would leave a
      // second usable folder with the same case id.
      if (FolderAvailable(record.sourceRoot)) return Error::New("原登记目录重新可用，不能按移动案件处理");
      if (record.hasBinding) return Error::New("协作绑定在确认后出现；未执行移动登记");
      // Each entry with this case id must belong to the owner and lie at the old or the new
      // folder, and there must be exactly one. The new folder is accepted for a repeated run: if
      // the first switched /old to /new and then failed at the claim, the second finds /new and
      // sets the same values. Nothing is altered until the whole list has passed.
      Status switched = mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
        desktopProject* only = nullptr;
        for (desktopProject& p : f.projects) {
          if (p.caseId != expected) continue;
          const bool ours = p.ownerAccountKey == owner &&
                            (sameCaseProfileRoot(p.root, record.sourceRoot) || sameCaseProfileRoot(p.root, folder));
          if (!ours || only != nullptr) return errLocalCaseUnavailable();
          only = &p;
        }
        if (only == nullptr) return errLocalCaseUnavailable();
        only->root = folder;
        if (!record.name.empty()) only->title = record.name;
        // These two lists refer to projects by path, so the old path is replaced in place and the
        // case keeps its position. On a repeated run no old path is left and the loop changes
        // nothing.
        for (auto* list : {&f.pinnedProjects, &f.sidebarOrder}) {
          for (std::string& path : *list) {
            if (sameMaterialPath(path, record.sourceRoot)) path = folder;
          }
        }
        return Ok();
      });
      if (!switched.ok()) {
        return Error::Wrap("协作绑定已安全暂停，但案件目录登记尚未切换；请重试", std::move(switched).error());
      }
    } else {
      CaseProfile p = **profile;
      // Tells a profile this resolution already rewrote from one that changed otherwise. With
      // expected id A and new id B, a profile with B and an audit entry "copy" from A is done and
      // keeps its creation time; one with A is rewritten now; any other id stops the resolution.
      const bool rewritten = p.caseId == record.newCaseId && p.identityResolution &&
                             p.identityResolution->action == "copy" && p.identityResolution->sourceCaseId == expected;
      if (!rewritten) {
        if (p.caseId != expected) return Error::New("复制目录的案件身份已变化；未建立新案件");
        const std::string now = caseProfileTimeNow();
        p.caseId = record.newCaseId;
        p.displayLabel = caseIdentityDisplayLabel(folder, record.name);
        p.collaboration = {};
        p.identityResolution = CaseIdentityResolutionAudit{"copy", expected, now};
        p.createdAt = p.updatedAt = now;
        p.workspaceRoot.clear();
        if (Status s = writeCasePrivateJSONPinned(pinned, kCaseProfileRelative, kCaseProfileLimit, caseProfileToJSON(p));
            !s.ok()) {
          return Error::Wrap("建立复制件本机身份失败，未修改案件登记", std::move(s).error());
        }
      }
      // Runs even when the profile was already rewritten, because an earlier run may have stopped
      // between the two writes.
      if (Status s = rememberProjectCaseIdentityLocked(folder, record.newCaseId, record.name); !s.ok()) {
        return Error::Wrap("复制件身份已建立，但本机案件登记未完成；请重试", std::move(s).error());
      }
    }
    // Claim.
    VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
    const std::string case_id = record.action == "moved" ? expected : record.newCaseId;
    if (!claimFreshProjectOwnership(session_, folder, case_id, record.name, grant->accountKey, grant->authGeneration)
             .ok()) {
      return caseFolderGrantError(kOwnerConflict, "案件身份已处理但本机所有权登记未完成");
    }
    if (!pinned.validateCurrentPath().ok()) return caseFolderGrantError(kIdentityChanged, "案件目录在身份处理期间发生变化");
    // Complete.
    for (auto& r : records) {
      if (r.fingerprint == record.fingerprint && sameCaseProfileRoot(r.targetRoot, folder) && r.completedAt.empty()) {
        r.completedAt = caseProfileTimeNow();
      }
    }
    if (Status s = writeCaseIdentityResolutionJournal(1, records); !s.ok()) {
      return Error::Wrap("案件身份已安全处理，但完成记录保存失败；请重试确认", std::move(s).error());
    }
  }
  if (!pinned.validateCurrentPath().ok()) return caseFolderGrantError(kIdentityChanged, "案件目录在身份处理期间发生变化");
  trust(folder);
  // The record is completed by now, so a failure to open the conversation does not reopen the
  // conflict; only the opening remains to be tried again.
  auto tab = openCaseMainConversationLocked(folder);
  if (!tab.ok()) return Error::Wrap("案件身份已处理，但案件主会话尚未打开，可重试", std::move(tab).error());
  if (!pinned.validateCurrentPath().ok()) return caseFolderGrantError(kIdentityChanged, "案件目录在打开期间发生变化");
  return json::Value{{"action", record.action}, {"tab", *tab}};
}

}  // namespace vusk::desktop

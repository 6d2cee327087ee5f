/*
 * Creates a case folder under a granted parent directory and carries it through recorded stages:
 * directory, standard layout, profile, ownership claim, main conversation, and finally visibility.
 * The public entry point checks the name and the grant, then runs the sequence under one mutex.
 * The folder is held by an open handle, and its path and the grant are checked again between
 * steps. The project registry entry stays hidden from the claim until its main topic is
 * registered, and the helpers depend on that order. An interrupted creation can resume from its
 * creation record.
 */
#include "desktop/cases/cases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "desktop/account/project_access.h"
#include "desktop/cases/case_private_json.h"
#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_root.h"
#include "desktop/cases/project_claim_journal.h"
#include "desktop/core/sets.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/hook/trust.h"

namespace vusk::desktop {
namespace {

int64_t nowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using fileutil::UniqueFd;

// Ties a registry change to the login that obtained the grant. The account key alone is not
// enough: the generation must match too, so a session whose generation has moved on is refused
// even for the same account.
Status CheckSnapshot(const AuthSession& session, const caseFolderGrant& grant) {
  auto snapshot = session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok() || snapshot->key != grant.accountKey || snapshot->generation != grant.authGeneration) {
    return errLocalCaseUnavailable();
  }
  return Ok();
}

// Swaps the underlying path error for an identity-changed error carrying the caller's message, so
// the user sees at which phase the folder changed.
Status StillSame(const pinnedCaseMaterialRoot& pinned, std::string_view message) {
  if (!pinned.validateCurrentPath().ok()) return caseFolderGrantError(kIdentityChanged, message);
  return Ok();
}

// The standard folders below the new case, one element at a time through the held handle;
// folders that exist stay as they are, so the step can run again after a crash.
Status ensureStandardCaseLayoutPinned(const pinnedCaseMaterialRoot& pinned) {
  if (!pinned.valid()) return caseFolderGrantError(kIdentityChanged, "新案件目录句柄不可用");
  for (const std::string& entry : kStandardCaseFolders) {
    const std::string cleaned = fileutil::CleanPath(entry);
    std::string parent = ".";
    // Walks the path by slash positions. For "a/b", the first pass takes "a" and sets start to 2;
    // the second finds no slash, so slash becomes 3, takes "b", and start becomes 4, which ends
    // the loop. The parent for the second pass is then "a".
    for (size_t start = 0; start <= cleaned.size();) {
      const size_t slash = std::min(cleaned.find('/', start), cleaned.size());
      const std::string element = cleaned.substr(start, slash - start);
      start = slash + 1;
      VUSK_TRY(StillSame(pinned, "新案件目录身份已变化"));
      const Error changed = caseFolderGrantError(kIdentityChanged, "案件目录结构在创建期间发生变化");
      auto dir = fileutil::OpenBeneath(pinned.root(), parent, O_PATH | O_DIRECTORY, parent);
      if (!dir.ok()) return changed;
      struct stat st {};
      if (::fstatat(dir->get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // EEXIST is tolerated because the entry may appear between the lookup and mkdirat. The
        // second fstatat then decides what is really there, so st is filled in on both routes
        // before the type check.
        if (::mkdirat(dir->get(), element.c_str(), 0755) != 0 && errno != EEXIST) {
          return Error::Wrap("创建案件目录 " + entry + " 失败", fileutil::OsError("mkdir", element, errno));
        }
        if (::fstatat(dir->get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return changed;
      }
      // The lookup did not follow links, so a symlink to a directory shows up as a link and is
      // refused, as is a regular file with the expected name.
      if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return changed;
      parent = parent == "." ? element : parent + "/" + element;
    }
  }
  return pinned.validateCurrentPath();
}

// Writes the profile on the first run and only verifies it when one is already there, which lets a
// resumed creation pass through here again. The caller holds caseIdentityMu() across the read, the
// write and the registration of the identity.
Status ensureCaseFolderCreationProfilePinned(const pinnedCaseMaterialRoot& pinned,
                                             const caseFolderCreationRecord& record) {
  if (!pinned.valid() || !validStableCaseID(record.caseId)) {
    return caseFolderGrantError(kIdentityChanged, "案件创建身份不可用");
  }
  VUSK_TRY(ensureCasePrivateJSONDirectory(pinned, kCaseDomainDataRelative));
  CaseProfile profile;
  const bool found = VUSK_TRY(readCasePrivateJSONPinned(pinned, kCaseProfileRelative, kCaseProfileLimit,
                                                        [&](const json::Value& v) -> Status {
                                                          profile = VUSK_TRY(caseProfileFromJSON(v));
                                                          return Ok();
                                                        }));
  if (found) {
    // A profile already in the folder is accepted only if it carries the case ID of the creation
    // record. It is never overwritten, so a folder belonging to another case keeps its identity
    // and the creation stops.
    if (profile.version != 1 || profile.caseId != record.caseId || TrimSpace(profile.createdAt).empty()) {
      return caseFolderGrantError(kIdentityChanged, "同名目录的案件身份与创建记录不一致");
    }
  } else {
    const std::string now = caseProfileTimeNow();
    profile = CaseProfile{.caseId = record.caseId, .displayLabel = record.name, .createdAt = now, .updatedAt = now};
    VUSK_TRY(writeCasePrivateJSONPinned(pinned, kCaseProfileRelative, kCaseProfileLimit, caseProfileToJSON(profile)));
  }
  return rememberProjectCaseIdentityLocked(record.childPath, record.caseId, record.name);
}

// Exactly one entry of the folder, in the state `ok` accepts.
template <typename Fn>
Status OnlyEntry(desktopProjectFile& registry, const std::string& child, Fn&& ok) {
  desktopProject* only = nullptr;
  CaseRootResolver resolver;
  for (desktopProject& p : registry.projects) {
    if (!sameCaseProfileRoot(p.root, child, resolver)) continue;
    // The callback runs on the first match before the scan ends, and it may edit that entry. If a
    // second match follows, the error comes back with those edits already made in the struct, so
    // mutation callbacks must pass the error on. No match at all is an error too.
    if (only != nullptr || !ok(p)) return errLocalCaseUnavailable();
    only = &p;
  }
  return only != nullptr ? Ok() : errLocalCaseUnavailable();
}

}  // namespace

// The name is validated before the grant is looked up, so a bad name does not use up the grant.
// The lambda limits caseOpenMu_ to the creation itself; the lock is released before the grant is
// finished.
Result<json::Value> CaseOperations::CreateCaseAtWithGrant(std::string_view grant_id, std::string_view name) {
  auto valid = validateCaseFolderName(name);
  if (!valid.ok()) return caseFolderGrantError(kGrantInvalid, valid.error().Text());
  CaseFolderGrantPtr grant = VUSK_TRY(grants_.caseFolderGrantByID(grant_id, kCreateCaseParent));
  auto tab = [&] {
    std::lock_guard lock(caseOpenMu_);
    return createLocked(grant, *valid);
  }();
  // One creation attempt per grant, success or failure.
  grants_.finishCaseFolderGrant(grant, kGrantUsed);
  return tab;
}

// Expects caseOpenMu_ to be held. Each completed phase is recorded through
// advanceCaseFolderCreation before the next one starts, in the order created, layout_ready,
// profile_ready, owner_ready, complete. The later steps are written to accept work already done,
// so keep them repeatable when changing them.
Result<json::Value> CaseOperations::createLocked(const CaseFolderGrantPtr& grant, const std::string& name) {
  // Both hooks are optional and count as success when unset. A stage hook runs after a phase is
  // recorded, a step hook just before the mkdir or the claim; an error from either ends the
  // creation at that point.
  auto stage = [&](std::string_view s) { return options_.stageHook ? options_.stageHook(s) : Ok(); };
  auto step = [&](std::string_view s) { return options_.irreversibleHook ? options_.irreversibleHook(s) : Ok(); };
  VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
  VUSK_TRY(grants_.authorizeCaseFolderGrantOwnership(grant));
  const std::string target = fileutil::CleanPath(grant->path + "/" + name);
  VUSK_TRY(grants_.authorizeCaseFolderGrantCreateTarget(grant, target));
  caseFolderCreationBegin begun = VUSK_TRY(beginCaseFolderCreation(grant, name));
  caseFolderCreationRecord record = begun.record;
  VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
  const int parent = CaseFolderGrants::rootOf(grant);
  // A resumed creation skips mkdirat and expects the directory to exist, so a missing one fails at
  // the openat below. A fresh creation treats an existing directory as an error instead of
  // adopting its contents.
  if (!begun.resume) {
    VUSK_TRY(step("create_mkdir"));
    VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
    if (::mkdirat(parent, name.c_str(), 0755) != 0) {
      if (errno == EEXIST) return caseFolderGrantError(kGrantInvalid, "同名案件目录已存在，未覆盖原内容");
      return caseFolderGrantError(kGrantInvalid, "创建案件目录失败");
    }
  }
  UniqueFd child(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child.valid()) return caseFolderGrantError(kIdentityChanged, "新案件目录无法安全打开");
  // Two owners need a descriptor: the grant takes this duplicate, while the original moves into
  // the pinned root further down. Each can then close its own without affecting the other.
  UniqueFd attached(::fcntl(child.get(), F_DUPFD_CLOEXEC, 0));
  VUSK_TRY(grants_.attachCaseFolderGrantRoot(grant, std::move(attached)));
  struct stat info {};
  if (::fstat(child.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return caseFolderGrantError(kIdentityChanged, "新案件目录身份不可核验");
  }
  const std::string child_key = VUSK_TRY(caseFolderFileIdentityKey(info));
  // The name alone does not prove that this is the directory made earlier. On resume, its file
  // identity must equal the recorded one, or another directory has taken its place.
  if (begun.resume && child_key != record.childIdentity) {
    return caseFolderGrantError(kIdentityChanged, "同名案件目录已被替换");
  }
  record = VUSK_TRY(advanceCaseFolderCreation(grant, "created", record));
  VUSK_TRY(stage("after_mkdir"));

  const pinnedCaseMaterialRoot pinned(target, std::move(child), info);
  VUSK_TRY(ensureStandardCaseLayoutPinned(pinned));
  record = VUSK_TRY(advanceCaseFolderCreation(grant, "layout_ready", record));
  VUSK_TRY(stage("after_layout"));

  {
    std::lock_guard lock(caseIdentityMu());
    VUSK_TRY(ensureCaseFolderCreationProfilePinned(pinned, record));
  }
  record = VUSK_TRY(advanceCaseFolderCreation(grant, "profile_ready", record));
  VUSK_TRY(stage("after_profile"));

  VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
  VUSK_TRY(step("create_claim"));
  VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
  Status claimed = mutateProjectsFileStrict([&](desktopProjectFile& registry) -> Status {
    VUSK_TRY(CheckSnapshot(session_, *grant));
    if (record.accountKey != grant->accountKey) return errLocalCaseUnavailable();
    // The entry must already exist, since this step edits and does not add. An empty owner or case
    // ID may be claimed, and equal values pass, which makes a repeat harmless. For example, an
    // empty owner with the same case ID is accepted, while a different owner is refused whatever
    // its case ID.
    VUSK_TRY(OnlyEntry(registry, record.childPath, [&](desktopProject& p) {
      const std::string owner(TrimSpace(p.ownerAccountKey)), id(TrimSpace(p.caseId));
      if (!(owner.empty() || owner == grant->accountKey) || !(id.empty() || id == record.caseId)) return false;
      p.ownerAccountKey = grant->accountKey;
      p.caseId = record.caseId;
      p.title = record.name;
      // Hidden marks the case as unfinished. ensureMainTopic refuses an entry that is not hidden,
      // and the last registry change clears the flag.
      p.hidden = true;
      return true;
    }));
    registry.projectOwnershipVersion = 1;
    return Ok();
  });
  if (!claimed.ok()) return caseFolderGrantError(kOwnerConflict, "新案件所有权登记失败");
  record = VUSK_TRY(advanceCaseFolderCreation(grant, "owner_ready", record));
  VUSK_TRY(stage("after_owner"));

  VUSK_TRY(StillSame(pinned, "新案件目录在初始化期间发生变化"));
  const std::string topic = VUSK_TRY(ensureMainTopic(grant, record));
  VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
  VUSK_TRY(StillSame(pinned, "新案件目录在主会话初始化期间发生变化"));
  // Makes the case visible only if the entry is still hidden, still has this owner and case ID,
  // and its main topic is also in its topic list.
  VUSK_TRY(mutateProjectsFileStrict([&](desktopProjectFile& registry) -> Status {
    VUSK_TRY(CheckSnapshot(session_, *grant));
    return OnlyEntry(registry, record.childPath, [&](desktopProject& p) {
      const std::string main(TrimSpace(p.mainTopicId));
      if (!p.hidden || p.ownerAccountKey != grant->accountKey || p.caseId != record.caseId || main.empty() ||
          !containsDesktopString(p.topics, main)) {
        return false;
      }
      p.hidden = false;
      return true;
    });
  }));
  VUSK_TRY(advanceCaseFolderCreation(grant, "complete", record));
  // Trusted from here on: the lawyer made this folder through the program just now.
  if (Status trusted = hook::Trust(record.childPath, options_.trustHome); !trusted.ok()) {
    log::Warn("cases", "trust record of a new case not written", {{"error", trusted.error().Text()}});
  }
  if (!options_.openMainConversation) return Error::New("打开案件主会话不可用");
  json::Value tab = VUSK_TRY(options_.openMainConversation(record.childPath, topic));
  VUSK_TRY(StillSame(pinned, "新案件目录在打开期间发生变化"));
  return tab;
}

// Reuses a suitable topic or creates one, then registers it as the main topic of the hidden entry.
// The topic's title and time are written before the registry refers to it, so a failure in between
// leaves no registry entry pointing to a half-prepared topic.
Result<std::string> CaseOperations::ensureMainTopic(const CaseFolderGrantPtr& grant,
                                                    const caseFolderCreationRecord& record) {
  VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
  auto registry = loadProjectsFileStrict();
  if (!registry.ok()) return errLocalCaseUnavailable();
  std::string recorded;
  std::vector<std::string> topics;
  VUSK_TRY(OnlyEntry(*registry, record.childPath, [&](desktopProject& p) {
    if (!p.hidden || p.ownerAccountKey != record.accountKey || p.caseId != record.caseId) return false;
    recorded = p.mainTopicId;
    topics = p.topics;
    return true;
  }));
  const CaseTopicFiles& files = options_.topics;
  if (!files.title || !files.createdAt || !files.setManualTitle || !files.setCreatedAt || !files.newTopicId) {
    return Error::New("创建案件主会话标题失败: 会话创建不可用");
  }
  const std::string& root = record.childPath;
  std::string topic = chooseCaseMainTopic(files, root, recorded, topics);
  if (!topic.empty()) {
    // A creation time below 1 counts as missing and is filled in; an existing one is kept.
    if (files.createdAt(root, topic) < 1) VUSK_TRY(files.setCreatedAt(root, topic, nowUnixMillis()));
    if (TrimSpace(files.title(root, topic)) != kCaseMainTopicTitle) {
      VUSK_TRY(files.setManualTitle(root, topic, std::string(kCaseMainTopicTitle)));
    }
  } else {
    topic = files.newTopicId();
    if (Status st = files.setManualTitle(root, topic, std::string(kCaseMainTopicTitle)); !st.ok()) {
      return Error::Wrap("创建案件主会话标题失败", std::move(st).error());
    }
    if (Status st = files.setCreatedAt(root, topic, nowUnixMillis()); !st.ok()) {
      return Error::Wrap("创建案件主会话时间失败", std::move(st).error());
    }
  }
  VUSK_TRY(grants_.revalidateCaseFolderGrant(grant));
  // The earlier load was only a read, and topic files have been written since. Session, owner,
  // case ID and hidden state are therefore checked again inside the change itself.
  VUSK_TRY(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
    VUSK_TRY(CheckSnapshot(session_, *grant));
    return OnlyEntry(f, record.childPath, [&](desktopProject& p) {
      if (!p.hidden || p.ownerAccountKey != record.accountKey || p.caseId != record.caseId) return false;
      p.mainTopicId = topic;
      // A reused topic may already be listed, so the append can produce a duplicate, which the
      // next line removes. The final step requires the main topic to be in this list.
      p.topics.push_back(topic);
      p.topics = uniqueStrings(p.topics);
      return true;
    });
  }));
  return topic;
}

}  // namespace vusk::desktop

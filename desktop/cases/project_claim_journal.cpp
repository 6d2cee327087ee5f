/*
 * Keeps a JSON journal of case folders being created, so that the same account can resume an
 * interrupted creation and other accounts are kept off its folder. Begin stores a "prepared"
 * record or hands back the one already there; advance stores later stages with the folder's
 * identity, and on "complete" drops the record once the project registry confirms the result.
 * Begin, advance and the claim check hold one mutex from reading the journal to their last use of
 * it, while the plain read and write functions take no lock. Begin and advance need a leased
 * grant, because they examine folders through its open handle.
 */
#include "desktop/cases/project_claim_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/account/projects_registry.h"
#include "desktop/account/tabs.h"
#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_root.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// Validation accepts a record only if its stage is in this list; every stage after "prepared" also
// needs a recorded childIdentity.
const std::vector<std::string_view> kStages = {"prepared",      "created",     "layout_ready",
                                               "profile_ready", "owner_ready", "complete"};

std::string AbsClean(std::string_view p) { return normalizeProjectRoot(p); }

bool ValidTime(std::string_view t) { return ParseRFC3339(TrimSpace(t)).ok(); }

json::Value RecordJSON(const caseFolderCreationRecord& r) {
  json::Value v = {{"transactionId", r.transactionId}, {"accountKey", r.accountKey},
                   {"parentPath", r.parentPath},       {"parentIdentity", r.parentIdentity},
                   {"childPath", r.childPath}};
  // Left out while empty, as in a new "prepared" record; reading a record without the key gives
  // the empty string back.
  if (!r.childIdentity.empty()) v["childIdentity"] = r.childIdentity;
  v["name"] = r.name;
  v["caseId"] = r.caseId;
  v["stage"] = r.stage;
  v["createdAt"] = r.createdAt;
  v["updatedAt"] = r.updatedAt;
  return v;
}

// An unknown key or a non-string value fails the record. An absent key only leaves its field
// empty, and validateCaseFolderCreationJournal then decides whether that is allowed.
Result<caseFolderCreationRecord> RecordFromJSON(const json::Value& v) {
  VUSK_TRY(json::CheckKnownKeys(v, {"transactionId", "accountKey", "parentPath", "parentIdentity", "childPath",
                                    "childIdentity", "name", "caseId", "stage", "createdAt", "updatedAt"},
                                "creation record"));
  caseFolderCreationRecord r;
  std::pair<const char*, std::string*> fields[] = {
      {"transactionId", &r.transactionId}, {"accountKey", &r.accountKey}, {"parentPath", &r.parentPath},
      {"parentIdentity", &r.parentIdentity}, {"childPath", &r.childPath}, {"childIdentity", &r.childIdentity},
      {"name", &r.name}, {"caseId", &r.caseId}, {"stage", &r.stage}, {"createdAt", &r.createdAt},
      {"updatedAt", &r.updatedAt}};
  for (auto [key, out] : fields) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (!it->is_string()) return Error::New("creation record: field is not a string");
    *out = it->get<std::string>();
  }
  return r;
}

// Stats the grant's open handle, not its path, so the answer concerns the folder that was picked
// even if something else now has its name. The key covers the permission bits too, so a chmod of
// the parent yields a different key. `message` is the caller's wording for the refusal.
Result<std::string> ParentIdentity(const CaseFolderGrantPtr& grant, std::string_view message) {
  struct stat st {};
  if (::fstat(CaseFolderGrants::rootOf(grant), &st) != 0 || !sameCaseDirectory(st, grant->identity)) {
    return caseFolderGrantError(kIdentityChanged, message);
  }
  return caseFolderFileIdentityKey(st);
}

// Records in stage "complete" are dropped (and the file written back when there were any).
Result<std::vector<caseFolderCreationRecord>> PendingLocked() {
  // The caller holds caseFolderCreationJournalMu, since this may rewrite the file. A failed
  // rewrite fails the call, so the caller never works from a list that differs from the one on
  // disk.
  std::vector<caseFolderCreationRecord> records = VUSK_TRY(readCaseFolderCreationJournal());
  const size_t before = records.size();
  std::erase_if(records, [](const caseFolderCreationRecord& r) { return r.stage == "complete"; });
  if (records.size() != before) VUSK_TRY(writeCaseFolderCreationJournal(records));
  return records;
}

}  // namespace

// Not recursive: code that already holds it must not call begin, advance or
// authorizeCaseFolderGrantCreationJournal. It excludes threads of this process only.
std::mutex& caseFolderCreationJournalMu() {
  static std::mutex mu;
  return mu;
}

std::string caseFolderCreationJournalPath() {
  return desktopConfigDir() + "/" + std::string(kCaseFolderCreationsFile);
}

// Run on both reading and writing, so a record that breaks a rule is neither used nor saved. One
// bad record refuses the whole journal.
Status validateCaseFolderCreationJournal(int64_t version, const std::vector<caseFolderCreationRecord>& records) {
  if (version != 1 || records.size() > 512) return Error::New("invalid creation journal");
  std::vector<std::string> seen;
  size_t pending = 0;
  for (const caseFolderCreationRecord& r : records) {
    auto name = validateCaseFolderName(r.name);
    // The name must equal its own trimmed form, because it is used unchanged as the directory
    // entry and as the last element of childPath.
    if (r.transactionId.empty() || r.transactionId.size() > 160 ||
        std::find(seen.begin(), seen.end(), r.transactionId) != seen.end() ||
        !validDesktopGlobalAccountKey(r.accountKey) || !r.accountKey.starts_with("acct_") ||
        !validStableCaseID(r.caseId) || !name.ok() || *name != r.name || !ValidTime(r.createdAt) ||
        !ValidTime(r.updatedAt)) {
      return Error::New("invalid creation record");
    }
    seen.push_back(r.transactionId);
    const std::string parent = AbsClean(r.parentPath), child = AbsClean(r.childPath);
    // The child must be the direct entry `name` of the parent: parent /d and name A allow only
    // /d/A.
    if (parent.empty() || child.empty() || child != fileutil::CleanPath(parent + "/" + r.name) ||
        r.parentIdentity.size() != 64) {
      return Error::New("invalid creation paths");
    }
    if (std::find(kStages.begin(), kStages.end(), r.stage) == kStages.end() ||
        (r.stage != "prepared" && r.childIdentity.size() != 64)) {
      return Error::New("invalid creation stage");
    }
    // The count rises only for unfinished records, as && stops at "complete" ones. 256 unfinished
    // plus 256 complete records pass; a 257th unfinished one is refused although the total is
    // below 512.
    if (r.stage != "complete" && ++pending > 256) return Error::New("too many pending creation records");
  }
  return Ok();
}

Result<std::vector<caseFolderCreationRecord>> readCaseFolderCreationJournal() {
  const std::string path = caseFolderCreationJournalPath();
  const Error unsafe = caseFolderGrantError(kGrantInvalid, "案件创建恢复记录不可安全读取");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // No file means that no creation was ever recorded or pending, which is an empty journal and
    // not an error. An existing file of zero bytes is refused below, so lost content is not taken
    // for an empty list.
    if (errno == ENOENT) return std::vector<caseFolderCreationRecord>();
    return unsafe;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0 || st.st_size > static_cast<off_t>(kMaxCaseFolderCreationsBytes)) {
    return unsafe;
  }
  // O_NOFOLLOW refuses a link put in place since the lstat, and O_NONBLOCK keeps the open from
  // hanging on a FIFO. The fstat comparison that follows catches a different file under the same
  // name.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return unsafe;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !sameCaseDirectory(opened, st)) {
    return caseFolderGrantError(kGrantInvalid, "案件创建恢复记录身份已变化");
  }
  // The cap is applied again to the bytes actually read, because the file may have grown since its
  // size was checked.
  auto bytes = fileutil::ReadAllCapped(fd.get(), kMaxCaseFolderCreationsBytes, path);
  if (!bytes.ok()) return caseFolderGrantError(kGrantInvalid, "案件创建恢复记录读取失败");
  const Error damaged = caseFolderGrantError(kGrantInvalid, "案件创建恢复记录损坏");
  auto v = json::Parse(*bytes);
  if (!v.ok() || !json::CheckKnownKeys(*v, {"version", "records"}, "creation journal").ok()) return damaged;
  auto version = v->find("version");
  auto list = v->find("records");
  // "version" is required and must be an integer, while a missing "records" counts as an empty
  // list.
  if (version == v->end() || !version->is_number_integer() || (list != v->end() && !list->is_array())) return damaged;
  std::vector<caseFolderCreationRecord> records;
  if (list != v->end()) {
    for (const json::Value& item : *list) {
      auto r = RecordFromJSON(item);
      if (!r.ok()) return damaged;
      records.push_back(std::move(*r));
    }
  }
  if (!validateCaseFolderCreationJournal(version->get<int64_t>(), records).ok()) return damaged;
  return records;
}

// Replaces the whole journal with `records`, so the caller must hold the mutex since it read them;
// otherwise another thread's change would be lost. Validation and the size limit come before any
// disk access, so a refused list leaves the old file untouched.
Status writeCaseFolderCreationJournal(const std::vector<caseFolderCreationRecord>& records) {
  if (!validateCaseFolderCreationJournal(1, records).ok()) {
    return caseFolderGrantError(kGrantInvalid, "案件创建恢复记录无效");
  }
  json::Value list = json::Value::array();
  for (const auto& r : records) list.push_back(RecordJSON(r));
  auto encoded = json::Write(json::Value{{"version", 1}, {"records", list}}, {.indent = "  ", .trailing_newline = true});
  if (!encoded.ok() || encoded->size() > kMaxCaseFolderCreationsBytes) {
    return caseFolderGrantError(kGrantInvalid, "案件创建恢复记录无法编码");
  }
  const std::string dir = desktopConfigDir();
  // Creates only the last path element; a missing parent of the config folder makes this fail.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return caseFolderGrantError(kGrantInvalid, "案件创建恢复记录无法保存");
  }
  const std::string path = caseFolderCreationJournalPath();
  if (!fileutil::AtomicWriteFile(path, *encoded, 0600).ok()) {
    return caseFolderGrantError(kGrantInvalid, "案件创建恢复记录无法保存");
  }
  if (::chmod(path.c_str(), 0600) != 0) return caseFolderGrantError(kGrantInvalid, "案件创建恢复记录权限无法收紧");
  // The new directory entry must reach the disk as well, or a power loss could bring back the old
  // journal. An error here or from the chmod comes after the write, so it does not mean that the
  // old content is still in place.
  if (!syncDesktopProjectsDirectory(dir).ok()) return caseFolderGrantError(kGrantInvalid, "案件创建恢复记录未持久化");
  return Ok();
}

// Returns the record to work with and whether its folder already exists. It creates no folder
// itself: the caller does that after the record is on disk, so a crash in between leaves a record
// and not an unexplained folder.
Result<caseFolderCreationBegin> beginCaseFolderCreation(const CaseFolderGrantPtr& grant, std::string_view name) {
  const std::string parent_identity = VUSK_TRY(ParentIdentity(grant, "案件创建父目录身份已变化"));
  const std::string child = fileutil::CleanPath(grant->path + "/" + std::string(name));
  std::lock_guard lock(caseFolderCreationJournalMu());
  std::vector<caseFolderCreationRecord> records = VUSK_TRY(PendingLocked());
  struct stat st {};
  const int root = CaseFolderGrants::rootOf(grant);
  const std::string n(name);
  for (const caseFolderCreationRecord& r : records) {
    if (fileutil::CleanPath(r.childPath) != child) continue;
    // Tested before the other fields, so that another account's record gives the owner conflict
    // code and not an identity error.
    if (r.accountKey != grant->accountKey) {
      return caseFolderGrantError(kOwnerConflict, "同名案件创建记录属于其他账号");
    }
    // The parent must still have the key stored in the record; the same path with another inode or
    // other permissions does not resume.
    if (r.name != name || r.parentPath != grant->path || r.parentIdentity != parent_identity) {
      return caseFolderGrantError(kIdentityChanged, "案件创建恢复与原目录身份不一致");
    }
    if (::fstatat(root, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Interrupted before the folder was made: the old record is reused with its transactionId
      // and caseId. At any later stage the folder had been seen, so its absence is an error.
      if (errno == ENOENT && r.stage == "prepared") return caseFolderCreationBegin{r, false};
      if (errno == ENOENT) return caseFolderGrantError(kIdentityChanged, "已记录的案件目录不存在");
      return caseFolderGrantError(kIdentityChanged, "同名目录无法证明由本创建事务产生");
    }
    // A folder exists but advance never recorded its identity, as after a crash between making it
    // and the first advance. It could equally be someone else's, so it is not adopted.
    if (r.childIdentity.empty()) return caseFolderGrantError(kIdentityChanged, "同名目录无法证明由本创建事务产生");
    return caseFolderCreationBegin{r, true};
  }
  // With no record for this path, anything under the name blocks the creation, even a dangling
  // link, as links are not followed. Only ENOENT proves that the name is free.
  if (::fstatat(root, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return caseFolderGrantError(kGrantInvalid, "同名案件目录已存在，未覆盖原内容");
  }
  if (errno != ENOENT) return caseFolderGrantError(kIdentityChanged, "同名案件目录状态不可确认");
  auto case_id = newStableCaseID();
  if (!case_id.ok()) return caseFolderGrantError(kGrantInvalid, "无法生成案件身份");
  auto tx = RandomHex(16);
  if (!tx.ok()) return caseFolderGrantError(kGrantInvalid, "无法建立案件创建事务");
  const std::string now = caseProfileTimeNow();
  caseFolderCreationRecord record{.transactionId = "case-create-" + *tx,
                                  .accountKey = grant->accountKey,
                                  .parentPath = grant->path,
                                  .parentIdentity = parent_identity,
                                  .childPath = child,
                                  .name = n,
                                  .caseId = *case_id,
                                  .stage = "prepared",
                                  .createdAt = now,
                                  .updatedAt = now};
  records.push_back(record);
  // The write also applies the name rule and the limits, so an untrimmed name or a 257th
  // unfinished creation is refused here with nothing recorded.
  VUSK_TRY(writeCaseFolderCreationJournal(records));
  return caseFolderCreationBegin{record, false};
}

// Moves the stored record to `stage`, taking the child's identity afresh from disk on each call.
// `record` only identifies the entry; the values saved come from the journal. An unknown stage
// name is refused by the write's validation.
Result<caseFolderCreationRecord> advanceCaseFolderCreation(const CaseFolderGrantPtr& grant, std::string_view stage,
                                                           const caseFolderCreationRecord& record) {
  const std::string parent_identity = VUSK_TRY(ParentIdentity(grant, "创建父目录句柄已失效"));
  struct stat st {};
  // The child is looked up relative to the held parent handle without following links, so a link
  // or plain file in its place stops the advance.
  if (::fstatat(CaseFolderGrants::rootOf(grant), record.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return caseFolderGrantError(kIdentityChanged, "创建案件目录身份已变化");
  }
  const std::string child_identity = VUSK_TRY(caseFolderFileIdentityKey(st));
  std::lock_guard lock(caseFolderCreationJournalMu());
  std::vector<caseFolderCreationRecord> records = VUSK_TRY(readCaseFolderCreationJournal());
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const auto& r) { return r.transactionId == record.transactionId; });
  if (it == records.end()) return caseFolderGrantError(kGrantInvalid, "案件创建恢复记录不存在");
  if (it->accountKey != grant->accountKey || it->name != record.name || it->caseId != record.caseId ||
      it->childPath != record.childPath) {
    return caseFolderGrantError(kIdentityChanged, "案件创建恢复记录已变化");
  }
  // Stored again so that a later begin compares with the parent's key as of this advance.
  it->parentIdentity = parent_identity;
  it->childIdentity = child_identity;
  if (stage == "complete") {
    // Copied first, because erase invalidates `it`. Confirmation precedes the erase: if the
    // registry is not ready, the file still holds the record at its earlier stage and the call can
    // be repeated.
    caseFolderCreationRecord done = *it;
    VUSK_TRY(confirmCompletedCaseFolderCreation(done));
    records.erase(it);
    VUSK_TRY(writeCaseFolderCreationJournal(records));
    done.stage = "complete";
    done.updatedAt = caseProfileTimeNow();
    return done;
  }
  it->stage = std::string(stage);
  it->updatedAt = caseProfileTimeNow();
  const caseFolderCreationRecord stored = *it;
  VUSK_TRY(writeCaseFolderCreationJournal(records));
  return stored;
}

// Succeeds when exactly one registry entry has the child's root and that entry is visible, has the
// same account and case ID, and lists its main topic among its topics. No entry or two good ones
// fail the count; one mismatching entry fails at once. Advance calls this with the journal mutex
// held, so it must not lock it.
Status confirmCompletedCaseFolderCreation(const caseFolderCreationRecord& record) {
  auto registry = loadProjectsFileStrict();
  if (!registry.ok()) return caseFolderGrantError(kGrantInvalid, "案件创建完成状态不可核验");
  int found = 0;
  for (const desktopProject& p : registry->projects) {
    if (!sameCaseProfileRoot(p.root, record.childPath)) continue;
    const std::string topic(TrimSpace(p.mainTopicId));
    if (p.hidden || p.ownerAccountKey != record.accountKey || p.caseId != record.caseId || topic.empty() ||
        !containsDesktopString(p.topics, topic)) {
      return caseFolderGrantError(kGrantInvalid, "案件所有者或主会话尚未完成，保留恢复记录");
    }
    ++found;
  }
  if (found != 1) return caseFolderGrantError(kGrantInvalid, "案件创建登记不唯一，保留恢复记录");
  return Ok();
}

// Takes the journal mutex itself. A journal that cannot be read refuses the grant, since overlaps
// could not be ruled out.
Status authorizeCaseFolderGrantCreationJournal(const caseFolderGrant& grant) {
  std::lock_guard lock(caseFolderCreationJournalMu());
  const std::vector<caseFolderCreationRecord> records = VUSK_TRY(PendingLocked());
  for (const caseFolderCreationRecord& r : records) {
    if (r.accountKey == grant.accountKey) continue;
    // Checked both ways: if another account is creating /d/A, then /d/A/x and /d are both refused,
    // while /d/AB passes because whole path elements are compared.
    if (caseFolderPathContains(r.childPath, grant.path) || caseFolderPathContains(grant.path, r.childPath)) {
      return caseFolderGrantError(kOwnerConflict, "所选目录与其他账号的未完成案件创建重叠");
    }
  }
  return Ok();
}

}  // namespace vusk::desktop

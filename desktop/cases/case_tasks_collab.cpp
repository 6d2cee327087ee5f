/*
 * Keeps the file that ties remote cases to local case folders, and answers whether the signed-in
 * account has such a tie for a given folder. A read returns the records with a digest of the
 * bytes; marking a binding rebuilds the whole document and replaces the file only if that digest
 * still fits. Threads are kept apart by a mutex that the caller holds, processes by a lock file
 * taken around the compare and the write. The folder check proves ownership first, looks up the
 * binding under the mutex, and proves ownership again before it answers. Two free-standing rules
 * decide when an operation may be retried and which error text may be stored.
 */
#include "desktop/cases/case_tasks_collab.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "desktop/account/projects_registry.h"
#include "desktop/account/tabs.h"
#include "desktop/cases/case_domain.h"
#include "desktop/cases/case_root.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

// Caps the read and the write alike, so a file too large to be read back is not written.
constexpr size_t kMaxBindingsBytes = 2097152;
constexpr std::string_view kStopped = "为避免关联错误案卷，已停止同步";

std::string BindingsPath() { return desktopConfigDir() + "/" + std::string(kCollaborationBindingsFileName); }

// Ends the message with the notice that syncing has stopped. The lock timeout and the digest
// mismatch below do without it and ask for a retry instead.
Error Refused(std::string_view what) { return Error::New(std::string(what) + "；" + std::string(kStopped)); }

// An absent field keeps its default, but a null one is refused as a wrong type, unlike in the task
// records.
Result<CollaborationCaseBinding> BindingFromJSON(const json::Value& v) {
  if (!v.is_object()) return Refused("协作案件本机绑定格式无效");
  if (!json::CheckKnownKeys(v, {"accountScope", "remoteCaseId", "remoteAlias", "workspaceRoot", "localCaseId",
                                "projectLabel", "boundAt", "updatedAt", "paused", "protocolVersion", "caseRevision",
                                "accessRevision", "role", "membershipStatus", "pauseReason", "accessEndedAt"},
                            "binding")
           .ok()) {
    return Refused("协作案件本机绑定含有未知字段");
  }
  CollaborationCaseBinding b;
  bool ok = true;
  const auto str = [&](const char* key, std::string& out) {
    // Both branches are cast to void to give the conditional one type. `ok` is only ever cleared,
    // so a single test after all the fields is enough.
    if (auto it = v.find(key); it != v.end()) it->is_string() ? void(out = it->get<std::string>()) : void(ok = false);
  };
  str("accountScope", b.accountScope);
  str("remoteCaseId", b.remoteCaseId);
  str("remoteAlias", b.remoteAlias);
  str("workspaceRoot", b.workspaceRoot);
  str("localCaseId", b.localCaseId);
  str("projectLabel", b.projectLabel);
  str("boundAt", b.boundAt);
  str("updatedAt", b.updatedAt);
  str("role", b.role);
  str("membershipStatus", b.membershipStatus);
  str("pauseReason", b.pauseReason);
  str("accessEndedAt", b.accessEndedAt);
  if (auto it = v.find("paused"); it != v.end()) it->is_boolean() ? void(b.paused = it->get<bool>()) : void(ok = false);
  if (auto it = v.find("protocolVersion"); it != v.end()) {
    it->is_number_integer() ? void(b.protocolVersion = it->get<int64_t>()) : void(ok = false);
  }
  for (auto [key, out] : {std::pair{"caseRevision", &b.caseRevision}, std::pair{"accessRevision", &b.accessRevision}}) {
    if (auto it = v.find(key); it != v.end()) {
      // A negative revision is held as signed and so refused, not wrapped to a huge number.
      it->is_number_unsigned() ? void(*out = it->get<uint64_t>()) : void(ok = false);
    }
  }
  if (!ok) return Refused("协作案件本机绑定字段类型无效");
  return b;
}

// The file is rewritten whole from these structs, so a new field must be added here, in the known
// keys and in the reads of BindingFromJSON, or the next rewrite drops it.
json::Value BindingToJSON(const CollaborationCaseBinding& b) {
  json::Value out = {{"accountScope", b.accountScope}, {"remoteCaseId", b.remoteCaseId},
                     {"remoteAlias", b.remoteAlias},   {"workspaceRoot", b.workspaceRoot},
                     {"localCaseId", b.localCaseId},   {"projectLabel", b.projectLabel},
                     {"boundAt", b.boundAt},           {"updatedAt", b.updatedAt}};
  if (b.paused) out["paused"] = true;
  if (b.protocolVersion != 0) out["protocolVersion"] = b.protocolVersion;
  if (b.caseRevision != 0) out["caseRevision"] = b.caseRevision;
  if (b.accessRevision != 0) out["accessRevision"] = b.accessRevision;
  if (!b.role.empty()) out["role"] = b.role;
  if (!b.membershipStatus.empty()) out["membershipStatus"] = b.membershipStatus;
  if (!b.pauseReason.empty()) out["pauseReason"] = b.pauseReason;
  if (!b.accessEndedAt.empty()) out["accessEndedAt"] = b.accessEndedAt;
  return out;
}

Result<std::vector<CollaborationCaseBinding>> BindingList(const json::Value& root, const char* key) {
  std::vector<CollaborationCaseBinding> out;
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return out;
  if (!it->is_array()) return Refused("协作案件本机绑定列表格式无效");
  // One bad binding fails the whole list; skipping it would erase it at the next rewrite.
  for (const json::Value& b : *it) out.push_back(VUSK_TRY(BindingFromJSON(b)));
  return out;
}

// Holds the advisory lock of the bindings file between processes; gives up after two seconds
// rather than wait for a stalled process for ever.
class BindingsFileLock {
 public:
  Status acquire(const std::string& path) {
    // The lock sits on a file of its own, so it does not depend on which inode the bindings path
    // names after a write. A symbolic link there is refused, and the descriptor is not passed on
    // to programs started by exec.
    fd_ = fileutil::UniqueFd(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.valid()) return fileutil::OsError("open", path + ".lock", errno);
    for (int i = 0; i < 200; ++i) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return Ok();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Error::New("协作案件本机绑定正被另一进程更新，请稍后重试");
  }

 private:
  // The lock lasts as long as this descriptor is open, so the object must outlive the write.
  fileutil::UniqueFd fd_;
};

}  // namespace

std::mutex& collaborationBindingsMu() {
  static std::mutex mu;
  return mu;
}

Result<collaborationBindingsFile> readCollaborationBindings() {
  const std::string path = BindingsPath();
  collaborationBindingsFile out;
  auto bytes = fileutil::ReadRegularFile(path, {.max_bytes = kMaxBindingsBytes, .follow_links = false});
  if (!bytes.ok()) {
    // Only a missing file counts as having no bindings. Other failures are refused, so an
    // unreadable file is not taken for an empty one.
    if (fileutil::ErrnoOf(bytes.error()) == ENOENT) return out;
    return Refused("读取协作案件本机绑定失败");
  }
  auto parsed = json::ParseStrict(*bytes, kMaxBindingsBytes);
  if (!parsed.ok() || !parsed->is_object() ||
      !json::CheckKnownKeys(*parsed, {"version", "bindings", "legacyBindings"}, "bindings file").ok()) {
    return Refused("协作案件本机绑定文件损坏");
  }
  const json::Value& root = *parsed;
  // A missing or non-integer version becomes 0, which the next line refuses.
  const int64_t version = root.contains("version") && root["version"].is_number_integer() ? root["version"].get<int64_t>() : 0;
  if (version != 1 && version != 2) return Refused("协作案件本机绑定版本无效");
  out.bindings = VUSK_TRY(BindingList(root, "bindings"));
  out.legacyBindings = VUSK_TRY(BindingList(root, "legacyBindings"));
  out.existed = true;
  // Taken over the raw bytes, so a change in spacing alone also counts as a change.
  out.sha256 = Sha256Hex(*bytes);
  return out;
}

Status markCollaborationBindingRevalidationRequired(collaborationBindingsFile& file, size_t index) {
  if (index >= file.bindings.size()) return Error::New("协作绑定不存在");
  CollaborationCaseBinding& b = file.bindings[index];
  // Ended access outranks revalidation: the reason is kept and nothing is written.
  if (b.pauseReason == "access_ended") return Ok();
  b.paused = true;
  b.pauseReason = "revalidation_required";
  // Raises but does not lower: 0 becomes 2, and 3 stays 3.
  b.protocolVersion = std::max<int64_t>(b.protocolVersion, 2);
  b.updatedAt = FormatRFC3339Nano(std::chrono::system_clock::now());
  json::Value doc = {{"version", 2}, {"bindings", json::Value::array()}, {"legacyBindings", json::Value::array()}};
  for (const auto& x : file.bindings) doc["bindings"].push_back(BindingToJSON(x));
  for (const auto& x : file.legacyBindings) doc["legacyBindings"].push_back(BindingToJSON(x));
  // The text is built and measured before the lock is taken, so other processes wait only for the
  // compare and the write.
  std::string text = VUSK_TRY(json::Write(doc, {.indent = "  ", .trailing_newline = true}));
  if (text.size() > kMaxBindingsBytes) return Error::New("协作案件本机绑定超过安全大小限制");
  const std::string path = BindingsPath();
  BindingsFileLock lock;
  VUSK_TRY(lock.acquire(path));
  auto current = fileutil::ReadRegularFile(path, {.max_bytes = kMaxBindingsBytes, .follow_links = false});
  const bool exists = current.ok() || fileutil::ErrnoOf(current.error()) != ENOENT;
  // Refuses three cases: the file appeared or vanished since the read, its digest differs, or it
  // exists but cannot be read. If it was missing at the read and another process has since created
  // it, `exists` is true against `existed` false.
  if (exists != file.existed || (current.ok() && Sha256Hex(*current) != file.sha256) || (exists && !current.ok())) {
    return Error::New("协作案件本机绑定已被另一进程更新；未覆盖较新数据，请重试");
  }
  VUSK_TRY(fileutil::AtomicWriteFile(path, text, 0600));
  file.version = 2;
  file.existed = true;
  // Lets the caller mark another binding with the same record without reading the file again.
  file.sha256 = Sha256Hex(text);
  return Ok();
}

Result<collaborationOwnedRoot> requireCollaborationOwnedCaseRoot(const AuthSession& session, std::string_view scope,
                                                                 std::string_view root) {
  ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, root));
  // The session may own the project under an account other than the one `scope` names, so the two
  // keys are compared as well.
  if (access.AccountKey != accountStorageKeyForScope(scope)) return errLocalCaseUnavailable();
  auto validated = validateCaseMaterialRoot(access.Root);
  // The validated folder must be the very root that ownership was proved for, or the proof would
  // cover a different folder.
  if (!validated.ok() || !sameCaseProfileRoot(*validated, access.Root)) return errLocalCaseUnavailable();
  return collaborationOwnedRoot{.access = std::move(access), .root = *validated};
}

Status revalidateCollaborationOwnedProject(const AuthSession& session, std::string_view scope,
                                           const ownedProjectAccess& access) {
  if (access.AccountKey != accountStorageKeyForScope(scope)) return errLocalCaseUnavailable();
  return revalidateOwnedProject(session, access);
}

Result<bool> collaborationCaseBindingMatchesRoot(const AuthSession& session, std::string_view remote_case_id,
                                                 std::string_view root, bool include_paused) {
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  const collaborationOwnedRoot owned = VUSK_TRY(requireCollaborationOwnedCaseRoot(session, scope, root));
  bool matches = false;
  {
    // The inner block releases the mutex before ownership is checked again.
    std::lock_guard lock(collaborationBindingsMu());
    const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
    for (const auto& b : file.bindings) {
      if (b.accountScope == scope && b.remoteCaseId == remote_case_id && (include_paused || !b.paused) &&
          sameCaseProfileRoot(b.workspaceRoot, owned.root)) {
        matches = true;
        break;
      }
    }
  }
  // Ownership may have changed during the lookup, so neither true nor false is returned unless it
  // still holds.
  VUSK_TRY(revalidateCollaborationOwnedProject(session, scope, owned.access));
  return matches;
}

// The three listed states wait for something other than time, so a due date does not make them
// ready.
bool collaborationOperationReady(std::string_view state, std::string_view next_attempt_at, SystemTime now) {
  if (state == "auth_required" || state == "permanent_error" || state == "conflict") return false;
  const std::string_view next = TrimSpace(next_attempt_at);
  if (next.empty()) return true;
  auto at = ParseRFC3339(next);
  // A time equal to `now` is due; one that cannot be parsed is not ready.
  return at.ok() && *at <= now;
}

std::string collaborationSafeError(std::string_view text) {
  std::string_view t = TrimSpace(text);
  std::string cut;
  size_t count = 0;
  for (size_t i = 0; i < t.size() && count < 500; ++count) {
    // Counts characters and not bytes, so a cut does not split one: 500 Chinese characters of
    // three bytes keep all 1500 bytes.
    const size_t n = DecodeRune(t, i).second;
    cut.append(t.substr(i, n));
    i += n;
  }
  static const std::string kReplaced = "同步请求失败（本机路径等详细信息未保存）";
  const std::string lower = ToLowerASCII(cut);
  if (lower.find("file://") != std::string::npos || cut.find("\\\\\\\\") != std::string::npos) return kReplaced;
  for (size_t i = 0; i < cut.size(); ++i) {
    const unsigned char c = cut[i];
    if (c < 32 || c == 127) return kReplaced;
    if (std::isalpha(c) && i + 2 < cut.size() && cut[i + 1] == ':' && (cut[i + 2] == '\\' || cut[i + 2] == '/') &&
        (i == 0 || !std::isalnum(static_cast<unsigned char>(cut[i - 1])))) {
      return kReplaced;
    }
  }
  for (std::string_view folder : {"/Users/", "/private/", "/Volumes/", "/System/", "/Library/", "/Applications/"}) {
    if (cut.find(folder) != std::string::npos) return kReplaced;
  }
  return cut;
}

}  // namespace vusk::desktop

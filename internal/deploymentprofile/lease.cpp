// The lease on a profile root and the desktop program's start-up with a profile.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/random.h"
#include "internal/deploymentprofile/private_path.h"
#include "internal/deploymentprofile/profile.h"

namespace vusk::deploymentprofile {
namespace {

constexpr std::string_view kLockDir = ".profile-lock";
constexpr std::string_view kOwnerFile = "owner.json";

std::string LockDir(const std::string& root) { return root + "/" + std::string(kLockDir); }
std::string OwnerPath(const std::string& root) { return LockDir(root) + "/" + std::string(kOwnerFile); }

// Gives the group only when this process leads it, otherwise 0. With pid 500, group 500 yields
// 500, while group 480 yields 0, since that group belongs to another process.
int64_t OwnProcessGroup() {
  pid_t pid = ::getpid();
  return ::getpgrp() == pid ? pid : 0;
}

// Only ENOENT counts as absent. Any other failure, such as a folder that may not be searched,
// reads as present and makes Acquire refuse; lstat makes a dangling link present too.
bool AbsentFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// Load and the restore marker come before the lock folder is made, so a refusal by either leaves
// nothing to clean up.
Result<Lease> Acquire(const std::string& root, bool tolerate_restore) {
  VUSK_TRY(Load(root));
  if (!tolerate_restore && !AbsentFile(root + "/restore.json")) return Denied();
  const std::string lock = LockDir(root);
  // mkdir fails if the name exists, which makes it the test and the claim in one step: of two
  // starts at once, only one gets past here. A folder left by a crashed holder also refuses.
  if (::mkdir(lock.c_str(), 0700) != 0) return Denied();
  // The lock folder was made by us and holds nothing yet: when the owner record cannot be made,
  // removing it again cannot free another holder's lease.
  auto release_fresh_lock = [&] {
    ::unlink(OwnerPath(root).c_str());
    ::rmdir(lock.c_str());
    return Denied();
  };
  auto nonce = RandomHex(16);
  if (!nonce.ok()) return release_fresh_lock();
  // The nonce tells two holders apart even when the system has given the same pid out again.
  Owner owner{.pid = ::getpid(), .nonce = *nonce, .processGroup = OwnProcessGroup()};
  json::Value record = {{"pid", owner.pid}, {"nonce", owner.nonce}, {"processGroup", owner.processGroup}};
  if (!WriteJSONNew(OwnerPath(root), record).ok()) return release_fresh_lock();
  return Lease(root, std::move(owner));
}

// Reads the record back from disk and compares it with the one kept in memory. A second Close
// finds no record and is refused.
Status Lease::Close() {
  const std::string owner_path = OwnerPath(root_);
  json::Value v = VUSK_TRY(ReadJSON(owner_path));
  if (!v.is_object() || !json::CheckKnownKeys(v, {"pid", "nonce", "processGroup"}, "owner").ok())
    return Denied();
  auto pid = v.find("pid");
  auto nonce = v.find("nonce");
  auto group = v.find("processGroup");
  if (pid == v.end() || nonce == v.end() || group == v.end() || !pid->is_number_integer() ||
      !nonce->is_string() || !group->is_number_integer())
    return Denied();
  Owner found{.pid = pid->get<int64_t>(), .nonce = nonce->get<std::string>(), .processGroup = group->get<int64_t>()};
  if (!(found == owner_)) return Denied();
  // The record has to go first, because rmdir removes only an empty folder.
  if (::unlink(owner_path.c_str()) != 0 || ::rmdir(LockDir(root_).c_str()) != 0) return Denied();
  return Ok();
}

Result<Deployment> PrepareDesktopDeployment(std::string_view build_source_commit) {
  const char* env = std::getenv(std::string(kProfileEnvVar).c_str());
  // Unset and empty mean the same. The no-op `release` lets the caller invoke it without asking
  // whether a profile applied.
  if (env == nullptr || *env == '\0') return Deployment{.release = [] {}};
  const std::string root = env;
  Profile profile = VUSK_TRY(Load(root));
  if (build_source_commit.empty() || build_source_commit != profile.sourceCommit) return Denied();
  // std::function needs a copyable target, so the lease is shared; the closure in `release` then
  // keeps it alive for the caller.
  auto lease = std::make_shared<Lease>(VUSK_TRY(Acquire(root, false)));
  auto refuse = [&] {
    (void)lease->Close();
    return Denied();
  };
  // From here to the end, failures leave through `refuse`, because the lock now exists.
  if (!ValidateRuntimeLayout(root).ok() || !ValidateCases(root, root + "/data").ok()) return refuse();
  for (std::string_view rel : {"data/config/config.toml", "data/state/.env"})
    if (!PlainRegularFile(root + "/" + std::string(rel))) return refuse();
  for (const auto& [name, value] : profile.Environment(root))
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return refuse();
  // Changing folder is the last step that can fail, so a refused start stays in the folder it came
  // from.
  if (::chdir((root + "/data/cases").c_str()) != 0) return refuse();
  return Deployment{.release = [lease] { (void)lease->Close(); },
                    .desktopDir = root + "/data/desktop",
                    .profileID = profile.id};
}

}  // namespace vusk::deploymentprofile

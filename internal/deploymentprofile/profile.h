// Deployment profiles: one prepared folder (the profile root) that holds everything the desktop
// program writes. With VUSK_DEPLOYMENT_PROFILE set, the program starts only when the root and
// its profile file pass strict ownership, layout and content checks, and holds an exclusive
// lease on the root (the folder ".profile-lock" with its owner record) while it runs.
//
// Every refusal is the one error "PROFILE_OPERATION_DENIED" without a cause: the reason is never
// shown, the start-up prints "PROFILE_STARTUP_DENIED" and exits 1.
//
//   auto prepared = deploymentprofile::PrepareDesktopDeployment(kBuildSourceCommit);
//   if (!prepared.ok()) { fputs("PROFILE_STARTUP_DENIED\n", stderr); return 1; }
//   ... run ...
//   prepared->release();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::deploymentprofile {

inline constexpr std::string_view kDeniedText = "PROFILE_OPERATION_DENIED";
inline constexpr std::string_view kStartupDeniedLine = "PROFILE_STARTUP_DENIED";
inline constexpr std::string_view kProfileEnvVar = "VUSK_DEPLOYMENT_PROFILE";

// Largest file the strict reader accepts, and the deepest nesting below the top-level value.
inline constexpr size_t kMaxStrictBytes = 16u << 20;
inline constexpr int kMaxStrictDepth = 20;

Error Denied();

struct Profile {
  int64_t schema = 0;
  std::string id;
  std::string rootSha256;
  std::string sourceCommit;
  std::string manifestSha256;
  std::string authUrl;

  // The variables that point the engine's folders into the root.
  std::map<std::string, std::string> Environment(const std::string& root) const;
};

struct Owner {
  int64_t pid = 0;
  std::string nonce;
  int64_t processGroup = 0;
  bool operator==(const Owner&) const = default;
};

// The exclusive hold on a root; Close releases it only when the owner record is still ours.
class Lease {
 public:
  Lease(std::string root, Owner owner) : root_(std::move(root)), owner_(std::move(owner)) {}
  const std::string& root() const { return root_; }
  const Owner& owner() const { return owner_; }
  Status Close();

 private:
  std::string root_;
  Owner owner_;
};

Result<Profile> Load(const std::string& root);
Status ValidateRuntimeLayout(const std::string& root);
Status ValidateCases(const std::string& root, const std::string& data_dir);
// `tolerate_restore`: a present "restore.json" does not refuse (the desktop passes false).
Result<Lease> Acquire(const std::string& root, bool tolerate_restore);

// ---- Strict files -------------------------------------------------------------------------

// The one way files that guard a root are read: no link anywhere on the path, a regular file of
// at most 16 MiB owned by this user with exactly one hard link, the same file once opened, one
// JSON value of at most 20 nested levels with unique string keys and nothing after it.
Result<json::Value> ReadJSON(const std::string& path);
// Creates `path` (which must not exist) with mode 0600 through a folder reached without links,
// writes and flushes it, then flushes the folder.
Status WriteNew(const std::string& path, std::string_view bytes);
Status WriteJSONNew(const std::string& path, const json::Value& value);

// Lower-case hex SHA-256 of `bytes` (the profile's rootSha256 is the digest of the root path).
std::string Digest(std::string_view bytes);

// A relative path that stays where it is put: not empty, not ".", not absolute, no backslash,
// cleaned, not leaving through "..", no NUL.
bool SafeRelative(std::string_view rel);

// ---- Start-up -----------------------------------------------------------------------------

struct Deployment {
  // Runs Lease.Close (its error ignored); does nothing for an unprofiled start.
  std::function<void()> release;
  // Set only when a profile applies: the root's "data/desktop" and the profile's id.
  std::string desktopDir;
  std::string profileID;
};

// Applies VUSK_DEPLOYMENT_PROFILE when set: checks the root against `build_source_commit` (an
// empty one refuses every profile), takes the lease, checks the layout and cases, sets the
// profile's environment and changes to "data/cases". Any failure after the lease releases it.
Result<Deployment> PrepareDesktopDeployment(std::string_view build_source_commit);

}  // namespace vusk::deploymentprofile

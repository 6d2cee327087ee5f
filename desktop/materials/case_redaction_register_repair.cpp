// A register that cannot be read (a hand edit, a disk's fault) is never written over and never
// read as empty: the case page says so, and rebuilding it is the lawyer's choice. The damaged
// file is kept beside it; what the case's name and materials give (and the older pseudonym
// table, where the case still has one) is read in again, her ticks and unticks are not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "desktop/account/project_access.h"
#include "desktop/materials/case_materials_redaction.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {
namespace {

constexpr char kUnavailable[] = "本机案件当前不可用";
// The register, and the older table read where no register is kept yet: each goes aside as
// its ".damaged" sibling, in this order, until what is left reads.
constexpr std::pair<const char*, const char*> kAside[] = {
    {".redaction-register.json", ".redaction-register.damaged.json"},
    {".redaction-pseudonyms.json", ".redaction-pseudonyms.damaged.json"}};

json::Value State(const pinnedCaseMaterialRoot& pinned) {
  return {{"damaged", !readCaseRedactionRegisterPinned(pinned).ok()}};
}

Result<pinnedCaseMaterialRoot> Owned(const AuthSession& session, std::string_view root, ownedProjectAccess& access) {
  auto owned = requireOwnedProject(session, root);
  if (!owned.ok()) return Error::New(kUnavailable);
  access = std::move(*owned);
  return openValidatedCaseMaterialRoot(access.Root);
}

}  // namespace

Result<json::Value> caseRedactionRegisterState(const AuthSession& session, std::string_view workspace_root) {
  ownedProjectAccess access;
  const pinnedCaseMaterialRoot pinned = VUSK_TRY(Owned(session, workspace_root, access));
  return State(pinned);
}

Result<json::Value> rebuildDamagedCaseRedactionRegister(const AuthSession& session, std::string_view workspace_root) {
  ownedProjectAccess access;
  std::lock_guard lock(caseRedactionApplyMu());
  const pinnedCaseMaterialRoot pinned = VUSK_TRY(Owned(session, workspace_root, access));
  if (readCaseRedactionRegisterPinned(pinned).ok()) return State(pinned);  // nothing to rebuild
  VUSK_TRY(pinned.validateCurrentPath());
  fileutil::UniqueFd dir(::openat(pinned.root(), "案件材料", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Error::New("案件材料目录不可用");
  if (!revalidateOwnedProject(session, access).ok()) return Error::New(kUnavailable);
  for (const auto& [name, aside] : kAside) {
    if (readCaseRedactionRegisterPinned(pinned).ok()) break;
    // Renamed, not followed: a link in the register's place goes aside as the link it is.
    if (::renameat(dir.get(), name, dir.get(), aside) != 0 && errno != ENOENT) {
      return Error::New("损坏的脱敏登记无法移开");
    }
    if (::fsync(dir.get()) != 0) return Error::New("脱敏登记目录无法持久化");
  }
  return State(pinned);
}

}  // namespace vusk::desktop

/*
 * Establishes which identifier a case folder has and brings the profile file and the local
 * registry to agree on it. The ensure functions take the identity mutex or rely on the caller
 * holding it, then meet in one routine that works through a pinned root when given one and through
 * the path otherwise. An existing profile decides the identifier; without one, the registry is
 * searched and a new identifier is drawn as the last resort. Registry changes are first tried on a
 * loaded copy, then applied again to a fresh load under the projects-file lock. The JSON
 * conversion checks types, while validity is a separate check that follows a successful read.
 */
#include "desktop/cases/case_profile.h"

#include <sys/stat.h>

#include "desktop/account/case_name.h"
#include "desktop/account/tabs.h"
#include "desktop/cases/case_private_json.h"
#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// An absent key leaves the default in out and is no error; a present key of another type, null
// included, is refused.
Status ReadString(const json::Value& v, std::string_view key, std::string* out) {
  auto it = v.find(key);
  if (it == v.end()) return Ok();
  if (!it->is_string()) return Error::New("case profile: " + std::string(key) + " is not a string");
  *out = it->get<std::string>();
  return Ok();
}
Status ReadBool(const json::Value& v, std::string_view key, bool* out) {
  auto it = v.find(key);
  if (it == v.end()) return Ok();
  if (!it->is_boolean()) return Error::New("case profile: " + std::string(key) + " is not a boolean");
  *out = it->get<bool>();
  return Ok();
}

std::string FolderName(std::string_view folder) { return fileutil::Base(normalizeProjectRoot(folder)); }

// The identity work on the registry: under the projects-file lock, on the registry as it is
// now, so that nothing written by another writer since the caller's load is lost.
Status SaveCaseIdentity(std::string_view folder, std::string_view case_id, std::string_view label) {
  return withProjectsFileLock([&]() -> Status {
    desktopProjectFile registry = VUSK_TRY(loadCaseIdentityProjectsFile());
    // When the fresh load already holds the identity, the registry file is not rewritten.
    if (!VUSK_TRY(projectFileWithCaseIdentity(folder, case_id, label, registry))) return Ok();
    return saveProjectsFileLocked(registry);
  });
}

}  // namespace

json::Value caseProfileToJSON(const CaseProfile& p) {
  json::Value collaboration = {{"enabled", p.collaboration.enabled},
                               {"alias", p.collaboration.alias},
                               {"shareTaskDescription", p.collaboration.shareTaskDescription},
                               {"shareOutcomePath", p.collaboration.shareOutcomePath}};
  if (!p.collaboration.enabledAt.empty()) collaboration["enabledAt"] = p.collaboration.enabledAt;
  if (!p.collaboration.updatedAt.empty()) collaboration["updatedAt"] = p.collaboration.updatedAt;
  json::Value out = {{"version", p.version}, {"caseId", p.caseId}, {"displayLabel", p.displayLabel}};
  if (!p.workspaceRoot.empty()) out["workspaceRoot"] = p.workspaceRoot;
  out["collaboration"] = std::move(collaboration);
  if (p.identityResolution) {
    out["identityResolution"] = {{"action", p.identityResolution->action},
                                 {"sourceCaseId", p.identityResolution->sourceCaseId},
                                 {"resolvedAt", p.identityResolution->resolvedAt}};
  }
  out["createdAt"] = p.createdAt;
  out["updatedAt"] = p.updatedAt;
  return out;
}

Result<CaseProfile> caseProfileFromJSON(const json::Value& v) {
  VUSK_TRY(json::CheckKnownKeys(v, {"version", "caseId", "displayLabel", "workspaceRoot", "collaboration",
                                    "identityResolution", "createdAt", "updatedAt"},
                                "case profile"));
  CaseProfile p;
  // The struct defaults to version 1, so it is reset first; otherwise a record without a version
  // would pass validCaseProfile.
  p.version = 0;
  if (auto it = v.find("version"); it != v.end()) {
    if (!it->is_number_integer()) return Error::New("case profile: version is not an integer");
    p.version = it->get<int64_t>();
  }
  VUSK_TRY(ReadString(v, "caseId", &p.caseId));
  VUSK_TRY(ReadString(v, "displayLabel", &p.displayLabel));
  VUSK_TRY(ReadString(v, "workspaceRoot", &p.workspaceRoot));
  VUSK_TRY(ReadString(v, "createdAt", &p.createdAt));
  VUSK_TRY(ReadString(v, "updatedAt", &p.updatedAt));
  // A null section counts as absent, which leaves collaboration and both sharing flags off.
  if (auto it = v.find("collaboration"); it != v.end() && !it->is_null()) {
    const json::Value& c = *it;
    VUSK_TRY(json::CheckKnownKeys(c, {"enabled", "alias", "shareTaskDescription", "shareOutcomePath", "enabledAt",
                                      "updatedAt"},
                                  "case collaboration"));
    VUSK_TRY(ReadBool(c, "enabled", &p.collaboration.enabled));
    VUSK_TRY(ReadString(c, "alias", &p.collaboration.alias));
    VUSK_TRY(ReadBool(c, "shareTaskDescription", &p.collaboration.shareTaskDescription));
    VUSK_TRY(ReadBool(c, "shareOutcomePath", &p.collaboration.shareOutcomePath));
    VUSK_TRY(ReadString(c, "enabledAt", &p.collaboration.enabledAt));
    VUSK_TRY(ReadString(c, "updatedAt", &p.collaboration.updatedAt));
  }
  if (auto it = v.find("identityResolution"); it != v.end() && !it->is_null()) {
    VUSK_TRY(json::CheckKnownKeys(*it, {"action", "sourceCaseId", "resolvedAt"}, "case identity resolution"));
    CaseIdentityResolutionAudit audit;
    VUSK_TRY(ReadString(*it, "action", &audit.action));
    VUSK_TRY(ReadString(*it, "sourceCaseId", &audit.sourceCaseId));
    VUSK_TRY(ReadString(*it, "resolvedAt", &audit.resolvedAt));
    p.identityResolution = audit;
  }
  return p;
}

// The length is 5 for the prefix plus 32 digits. Upper-case hex is refused, so two identifiers can
// be compared as plain strings.
bool validStableCaseID(std::string_view id) {
  if (id.size() != 37 || !id.starts_with("case-")) return false;
  for (char c : id.substr(5)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Only these fields decide validity; a blank label, for example, is accepted and filled in by the
// caller.
bool validCaseProfile(const CaseProfile& p) {
  return p.version == 1 && validStableCaseID(p.caseId) && !TrimSpace(p.createdAt).empty();
}

Result<std::string> newStableCaseID() {
  // 16 random bytes give the 32 hex digits that validStableCaseID expects. A failing random source
  // is an error, with no weaker fallback.
  auto hex = RandomHex(16);
  if (!hex.ok()) return Error::Wrap("生成案件标识", std::move(hex).error());
  return "case-" + *hex;
}

std::string caseProfileTimeNow() { return FormatRFC3339Nano(std::chrono::system_clock::now()); }

Error duplicateCaseIdentityError(std::string case_id, std::string label, bool available) {
  // The attached detail carries the fields in typed form beside the text. The message reads the
  // label from the detail because the parameter has been moved from by then.
  auto detail = std::make_shared<DuplicateCaseIdentityError>();
  detail->caseId = std::move(case_id);
  detail->label = std::move(label);
  detail->available = available;
  return Error::New("检测到重复案件身份：案件“" + detail->label + "”的原登记目录" +
                    (available ? "仍然存在" : "当前不可用") +
                    "；当前目录可能是移动或复制件，已停止打开，请由律师确认后处理")
      .WithDetail(detail);
}

// The mutex is created on first use and is not recursive, so a thread that holds it must call the
// Locked variants; ensureCaseProjectIdentity would lock it a second time.
std::mutex& caseIdentityMu() {
  static std::mutex mu;
  return mu;
}

std::string caseProfilePath(std::string_view folder) {
  return fileutil::CleanPath(std::string(folder) + "/" + std::string(kCaseProfileRelative));
}

namespace {
// The decoder keeps a raw pointer, so the profile must outlive it. A failed conversion returns
// before the assignment and leaves the profile as it was.
casePrivateJSONDecoder ProfileDecoder(CaseProfile* out) {
  return [out](const json::Value& v) -> Status {
    *out = VUSK_TRY(caseProfileFromJSON(v));
    return Ok();
  };
}
}  // namespace

Result<bool> readPinnedCaseProfile(std::string_view folder, CaseProfile* profile) {
  return readCasePrivateJSON(folder, kCaseProfileRelative, kCaseProfileLimit, ProfileDecoder(profile));
}

Status writePinnedCaseProfileJSON(std::string_view profile_path, const CaseProfile& profile) {
  const std::string path = fileutil::CleanPath(profile_path);
  // The leading slash makes the match begin at a folder boundary. From
  // /w/c/案件材料/领域数据/case-profile.json the case folder /w/c remains; a path with nothing before the
  // suffix is refused.
  const std::string suffix = "/" + std::string(kCaseProfileRelative);
  if (!path.ends_with(suffix) || TrimSpace(path.substr(0, path.size() - suffix.size())).empty()) {
    return Error::New("案件身份写入位置无效");
  }
  // The root is cleared on a copy, so the caller's profile keeps it while the file carries no path
  // of this machine.
  CaseProfile stored = profile;
  stored.workspaceRoot.clear();
  return writeCasePrivateJSON(path.substr(0, path.size() - suffix.size()), kCaseProfileRelative, kCaseProfileLimit,
                              caseProfileToJSON(stored));
}

// An empty optional means that no profile exists, while a damaged one is an error. Callers must
// keep the two apart, or a damaged case would look like one without an identifier.
Result<std::optional<CaseProfile>> readExistingCaseProfileNoWritePinned(std::string_view folder,
                                                                        const pinnedCaseMaterialRoot* pinned) {
  CaseProfile profile;
  auto found = pinned != nullptr
                   ? readCasePrivateJSONPinned(*pinned, kCaseProfileRelative, kCaseProfileLimit, ProfileDecoder(&profile))
                   : readPinnedCaseProfile(folder, &profile);
  if (!found.ok()) return Error::Wrap("读取案件身份", std::move(found).error());
  if (!*found) return std::optional<CaseProfile>();
  if (!validCaseProfile(profile)) return Error::New("案件身份文件损坏；为避免生成第二个案件标识，已停止关联");
  profile.workspaceRoot = std::string(folder);
  return std::optional<CaseProfile>(std::move(profile));
}

Result<desktopProjectFile> loadCaseIdentityProjectsFile() {
  auto loaded = loadProjectsFileStrictAt(desktopConfigDir() + "/" + std::string(kDesktopProjectsFileName));
  if (!loaded.ok()) return Error::Wrap("读取本机案件登记", std::move(loaded).error());
  if (!validateDesktopProjectIdentityAmbiguity(*loaded).ok()) {
    return Error::New("同一案件目录登记了不同的本机案件标识，已停止打开");
  }
  // Normalised in memory only. Later code compares these identifiers directly, so stray blanks
  // must be gone before validStableCaseID or an equality test sees them.
  for (desktopProject& p : loaded->projects) {
    p.root = normalizeProjectRoot(p.root);
    p.caseId = Trimmed(p.caseId);
    p.title = Trimmed(p.title);
  }
  return std::move(*loaded);
}

std::string caseIdentityDisplayLabel(std::string_view folder, std::string_view label) {
  const std::string trimmed = Trimmed(label);
  return trimmed.empty() ? caseProfileProjectLabel(folder) : trimmed;
}

// The first entry for this folder with a non-blank title wins, and the folder's own name is the
// last choice.
std::string caseProfileProjectLabel(std::string_view folder) {
  const desktopProjectFile registry = loadProjectsFile();
  for (const desktopProject& p : registry.projects) {
    if (!TrimSpace(p.title).empty() && sameCaseProfileRoot(p.root, folder)) return Trimmed(p.title);
  }
  return FolderName(folder);
}

std::string safeCaseIdentityProjectLabel(const desktopProject& entry) {
  std::string raw = Trimmed(entry.title);
  if (raw.empty()) raw = FolderName(entry.root);
  std::string kept;
  // Walks whole code points, since a Chinese character takes three bytes in UTF-8, and drops the
  // control ranges 0x00 to 0x1f and 0x7f to 0x9f, line breaks among them.
  for (size_t i = 0; i < raw.size();) {
    auto [rune, len] = DecodeRune(raw, i);
    if (!((rune >= 0 && rune <= 0x1f) || (rune >= 0x7f && rune <= 0x9f))) kept.append(raw, i, len);
    i += len;
  }
  // Trimmed again because a removed control character may have shielded a blank: the byte 0x01
  // followed by " Li" leaves " Li".
  kept = Trimmed(kept);
  if (kept.empty()) return "未命名案件";
  // Counts code points, not bytes, so the cut never splits a character. A label of 80 ends the
  // loop without a cut; one of 81 keeps its first 80 and gains an ellipsis.
  size_t count = 0, cut = kept.size();
  for (size_t i = 0; i < kept.size(); ++count) {
    if (count == 80) {
      cut = i;
      break;
    }
    i += DecodeRune(kept, i).second;
  }
  return cut < kept.size() ? kept.substr(0, cut) + "…" : kept;
}

Result<bool> projectFileWithCaseIdentity(std::string_view folder, std::string_view case_id, std::string_view label,
                                         desktopProjectFile& registry) {
  const std::string root = normalizeProjectRoot(folder);
  // A label that the case name rule refuses never becomes the case's title.
  auto named = validateCaseName(label);
  const std::string id = Trimmed(case_id), title = named.ok() ? *named : "";
  if (root.empty() || !validStableCaseID(id)) return Error::New("案件目录或本机案件标识无效");
  CaseRootResolver resolver;
  desktopProject* chosen = nullptr;
  for (desktopProject& p : registry.projects) {
    const std::string theirs = Trimmed(p.caseId);
    if (sameCaseProfileRoot(p.root, root, resolver)) {
      if (!theirs.empty() && theirs != id) return Error::New("案件目录与本机登记的案件标识不一致");
      // The first entry for the folder is taken, unless it has no identifier and a later one
      // already holds this id. With a blank entry followed by a matching one, the second is chosen
      // and the identifier stays unchanged.
      if (chosen == nullptr || (Trimmed(chosen->caseId).empty() && theirs == id)) chosen = &p;
    } else if (theirs == id) {
      // The stat result affects only the wording and the available flag; the identity is refused
      // either way. Any failure of stat counts as unavailable.
      struct stat st {};
      const bool available = ::stat(normalizeProjectRoot(p.root).c_str(), &st) == 0;
      return duplicateCaseIdentityError(id, safeCaseIdentityProjectLabel(p), available);
    }
  }
  if (chosen == nullptr) {
    registry.projects.push_back({.root = root, .caseId = id, .title = title});
    return true;
  }
  bool changed = false;
  if (chosen->caseId != id) {
    chosen->caseId = id;
    changed = true;
  }
  // An empty title means that the label was refused, and the existing title is then kept.
  if (!title.empty() && chosen->title != title) {
    chosen->title = title;
    changed = true;
  }
  return changed;
}

Status rememberProjectCaseIdentityLocked(std::string_view folder, std::string_view case_id, std::string_view label) {
  // Checked on the caller's view first so that a refusal is reported without taking the file lock.
  desktopProjectFile registry = VUSK_TRY(loadCaseIdentityProjectsFile());
  if (!VUSK_TRY(projectFileWithCaseIdentity(folder, case_id, label, registry))) return Ok();
  // The copy changed above is dropped. The same step runs again on a fresh load, and may then
  // refuse what passed here if the registry has changed in between.
  return SaveCaseIdentity(folder, case_id, label);
}

Result<CaseProfile> ensureCaseProjectIdentity(std::string_view folder, std::string_view label) {
  std::lock_guard lock(caseIdentityMu());
  return ensureCaseProjectIdentityLocked(folder, label);
}

Result<CaseProfile> ensureCaseProjectIdentityLocked(std::string_view folder, std::string_view label) {
  const std::string root = normalizeProjectRoot(folder);
  if (root.empty()) return Error::New("案件路径不能为空");
  return ensureCaseProjectIdentityWithRootLocked(root, label, nullptr);
}

Result<CaseProfile> ensureCaseProjectIdentityPinnedLocked(const pinnedCaseMaterialRoot* pinned, std::string_view label) {
  if (pinned == nullptr || !pinned->valid()) return Error::New("案件根句柄不可用");
  // Checked before any work and again before a profile is returned, so a case folder replaced
  // meanwhile gives an error instead of a profile tied to the wrong path.
  VUSK_TRY(pinned->validateCurrentPath());
  return ensureCaseProjectIdentityWithRootLocked(pinned->path(), label, pinned);
}

Result<CaseProfile> ensureCaseProjectIdentityWithRootLocked(std::string_view folder, std::string_view label,
                                                            const pinnedCaseMaterialRoot* pinned) {
  const std::string root(folder);
  Status dirs = Ok();
  // The folders come first because the profile write does not create them.
  if (pinned != nullptr) {
    dirs = ensureCasePrivateJSONDirectory(*pinned, kCaseDomainDataRelative);
  } else if (auto made = ensureCaseMaterialDirectories(root, {"案件材料", "领域数据"}); !made.ok()) {
    dirs = std::move(made).error();
  }
  if (!dirs.ok()) return Error::Wrap("案件身份初始化未完成，可重试", std::move(dirs).error());
  CaseProfile profile;
  auto found = pinned != nullptr ? readCasePrivateJSONPinned(*pinned, kCaseProfileRelative, kCaseProfileLimit,
                                                             ProfileDecoder(&profile))
                                 : readPinnedCaseProfile(root, &profile);
  if (!found.ok()) return Error::Wrap("读取案件身份", std::move(found).error());
  if (*found) {
    if (!validCaseProfile(profile)) {
      return Error::New("案件身份文件损坏；为避免生成第二个案件标识，已停止协作，请先修复 case-profile.json");
    }
    profile.workspaceRoot = root;
    // The substitute label goes only into the returned profile; this branch does not write the
    // file.
    if (profile.displayLabel.empty()) profile.displayLabel = caseIdentityDisplayLabel(root, label);
    // The caller's label is passed, not displayLabel, so a label taken from the folder name does
    // not become the registered title.
    if (Status s = rememberProjectCaseIdentityLocked(root, profile.caseId, label); !s.ok()) {
      return Error::Wrap("登记已有案件身份失败", std::move(s).error());
    }
    if (pinned != nullptr) VUSK_TRY(pinned->validateCurrentPath());
    return profile;
  }
  // Loaded before an identifier is chosen, so an unreadable or ambiguous registry stops the work
  // while no profile has been written.
  desktopProjectFile registry = VUSK_TRY(loadCaseIdentityProjectsFile());
  std::string id;
  CaseRootResolver resolver;
  for (const desktopProject& p : registry.projects) {
    // An entry with a malformed identifier is skipped here but not overlooked: for the same
    // folder, projectFileWithCaseIdentity then refuses it as different from the chosen id.
    if (!validStableCaseID(p.caseId) || !sameCaseProfileRoot(p.root, root, resolver)) continue;
    if (!id.empty() && id != p.caseId) return Error::New("同一案件目录登记了不同的本机案件标识，已停止打开");
    // A registered case whose profile was lost gets its old identifier back.
    id = p.caseId;
  }
  if (id.empty()) id = VUSK_TRY(newStableCaseID());
  // Runs before the profile is written, so a conflict with the registry leaves no new profile on
  // disk. Only the local copy changes here.
  const bool registry_changed = VUSK_TRY(projectFileWithCaseIdentity(root, id, label, registry));
  const std::string now = caseProfileTimeNow();
  // The workspaceRoot stays empty until the write is over, because the pinned branch serialises
  // this object as it is and caseProfileToJSON stores any root it finds.
  profile = CaseProfile{.caseId = id, .displayLabel = caseIdentityDisplayLabel(root, label), .createdAt = now,
                        .updatedAt = now};
  Status written = pinned != nullptr ? writeCasePrivateJSONPinned(*pinned, kCaseProfileRelative, kCaseProfileLimit,
                                                                   caseProfileToJSON(profile))
                                     : writePinnedCaseProfileJSON(caseProfilePath(root), profile);
  if (!written.ok()) return Error::Wrap("案件身份初始化未完成，可重试", std::move(written).error());
  if (registry_changed) {
    // If this fails, the profile remains. A retry finds it, takes the branch for existing profiles
    // and registers the same identifier instead of drawing another.
    if (Status s = SaveCaseIdentity(root, id, label); !s.ok()) {
      return Error::Wrap("案件身份文件已建立，但本机案件登记未完成，可重试", std::move(s).error());
    }
  }
  if (pinned != nullptr) VUSK_TRY(pinned->validateCurrentPath());
  profile.workspaceRoot = root;
  return profile;
}

}  // namespace vusk::desktop

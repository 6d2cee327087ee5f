// What the lawyer picked, before it is imported: a folder opened into its files (the case's own
// material folder never among them), each file's name as she will see it (two files of one name
// keep the folder they came from: "对账单（2024年对账）.docx") and its content compared with
// the case's materials by digest, so that nothing already in the case is imported twice and the
// original of a material whose file was removed is put back in its place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "desktop/materials/case_materials.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

constexpr int kMaxFolderDepth = 12;
constexpr size_t kMaxPickedFiles = 25000;
// The folder a name keeps, at most so many characters of it.
constexpr size_t kMaxOriginRunes = 30;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

struct walk {
  struct stat materials {};  // the case's 案件材料, never walked into
  std::vector<std::string> files;
};

// The regular files below `dir` (opened from `path`), in name order, hidden ones and links left
// out: a folder she picks is the files she keeps in it.
Status WalkFolder(walk& w, int dir, const std::string& path, int depth) {
  if (depth > kMaxFolderDepth) {
    return Error::New("所选文件夹的层级超过 " + std::to_string(kMaxFolderDepth) + " 层，请选择里面的文件夹分别导入");
  }
  std::vector<std::string> names = VUSK_TRY(readCaseMaterialRootDirectory(dir));
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, struct stat>> folders;
  // The folder's own files first, as she sees them in it, then each folder below.
  for (const std::string& name : names) {
    if (name.starts_with(".")) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (w.files.size() >= kMaxPickedFiles) {
        return Error::New("所选文件夹中的文件超过 " + std::to_string(kMaxPickedFiles) + " 个，请分批导入");
      }
      w.files.push_back(path + "/" + name);
    } else if (S_ISDIR(st.st_mode)) {
      folders.emplace_back(name, st);
    }
  }
  for (const auto& [name, st] : folders) {
    const std::string full = path + "/" + name;
    if (!SameFile(st, w.materials)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened {};
      if (!sub.valid() || ::fstat(sub.get(), &opened) != 0 || !SameFile(opened, st)) continue;
      VUSK_TRY(WalkFolder(w, sub.get(), full, depth + 1));
    }
  }
  return Ok();
}

std::string FirstRunes(std::string_view text, size_t limit) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

}  // namespace

Result<std::vector<std::string>> expandPickedCaseMaterials(const caseMaterialStore& store,
                                                           const std::vector<std::string>& picked) {
  walk w;
  if (::fstat(store.materials.root.get(), &w.materials) != 0) return Error::New("案件材料目录不可安全使用");
  for (const std::string& source : picked) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // A file (or what is not one) goes on as picked: the import says what is wrong with it.
      w.files.push_back(source);
      continue;
    }
    if (SameFile(st, w.materials)) continue;
    UniqueFd dir(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!dir.valid() || ::fstat(dir.get(), &opened) != 0 || !SameFile(opened, st)) {
      w.files.push_back(source);
      continue;
    }
    VUSK_TRY(WalkFolder(w, dir.get(), fileutil::CleanPath(source), 1));
  }
  return w.files;
}

std::string caseMaterialNameWithOrigin(std::string_view name, std::string_view folder) {
  const std::string base = storedCaseMaterialFileName(name);
  const std::string origin = FirstRunes(safeMaterialFileName(folder), kMaxOriginRunes);
  const size_t dot = base.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0 && base.size() - dot <= 16;
  const std::string ext = has_ext ? base.substr(dot) : "";
  std::string stem = has_ext ? base.substr(0, dot) : base;
  const std::string label = "（" + origin + "）";
  // The stem gives way, not the folder: the folder is what tells the two apart.
  size_t keep = stem.size();
  while (keep > 0 && keep + label.size() + ext.size() > kMaxCaseMaterialNameBytes) {
    --keep;
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  }
  return storedCaseMaterialFileName(stem.substr(0, keep) + label + ext);
}

std::string caseMaterialPickName(const std::string& source, const std::set<std::string>& taken) {
  const std::string base = storedCaseMaterialFileName(fileutil::Base(source));
  if (!taken.contains(base)) return base;
  const std::string folder = fileutil::Base(fileutil::Dir(fileutil::CleanPath(source)));
  if (folder.empty() || folder == "/" || folder == ".") return base;
  const std::string origin = caseMaterialNameWithOrigin(base, folder);
  // Two folders of one name: the commit's own numbering tells them apart.
  return taken.contains(origin) ? base : origin;
}

Result<std::string> hashPickedCaseMaterial(const std::string& source) {
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fileutil::OsError("open", source, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxCaseMaterialSourceBytes) {
    return Error::New("不是可读取的普通文件");
  }
  return hashCaseMaterialFile(fd.get(), kMaxCaseMaterialSourceBytes);
}

Status restoreCaseMaterialRaw(const caseMaterialStore& store, const std::string& source, const std::string& name,
                              const std::string& sha256) {
  if (!validCompletedCaseMaterialName(name)) return Error::New("材料名称无效");
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fileutil::OsError("open", source, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error::New("不是可读取的普通文件");
  VUSK_TRY(verifyPinnedDirectory(&store, store.raw, "原始材料目录"));
  const std::string temp = std::string(kCaseMaterialTempPrefix) + VUSK_TRY(randomCaseMaterialName("restore-"));
  VUSK_TRY(placeCaseMaterialFileWholeRoot(fd.get(), store.raw.root.get(), name, temp, "原始材料", store.hooks));
  // The copy placed is the one the material's manifest binds, or it goes again.
  auto placed = openCaseMaterialRegularFile(store.raw.root.get(), name, kMaxCaseMaterialSourceBytes, false);
  auto digest = placed.ok() ? hashCaseMaterialFile(placed->fd.get(), kMaxCaseMaterialSourceBytes)
                            : Result<std::string>(placed.error());
  if (!digest.ok() || *digest != sha256) {
    if (store.hooks.authorize().ok() && ::unlinkat(store.raw.root.get(), name.c_str(), 0) == 0) {
      (void)syncCaseMaterialDirectory(store.raw.root.get(), "原始材料", store.hooks);
    }
    return Error::New("文件在导入时发生变化");
  }
  return Ok();
}

}  // namespace vusk::desktop

/*
 * Reads a case folder in stages, each of which can end the read: the settings, then the stored
 * register, then a comparison of that register with the materials and folder name found on disk.
 * Missing settings or redaction switched off succeed early, without the register being opened.
 * Once redaction is on, whatever cannot be read or does not match becomes an error, so a caller
 * gets guard terms from a register that matches the folder or gets no case at all. File errors
 * pass through Unreadable before they are put into a message.
 */
#include "internal/caseregister/case_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::caseregister {
namespace {

// ENOENT alone counts as absence; other failures stay errors, so an unreadable file is not taken
// for one that was never written.
bool Missing(const Error& e) { return fileutil::ErrnoOf(e) == ENOENT; }

// Why a file or folder of the case does not read, as the lawyer reads it: never the system's
// words or the path (the case's folder is named after its parties).
Error Unreadable(const Error& e) {
  const int err = fileutil::ErrnoOf(e);
  if (err == EACCES || err == EPERM) return Error::New("没有读取权限");
  return Error::New("不是本程序写下的普通文件（可能是链接、管道或过大的文件）");
}

// The JSON file `rel` beneath `root` through no link, at most `cap` bytes; none when missing.
Result<std::optional<json::Value>> ReadJSON(const std::string& root, std::string_view rel, size_t cap) {
  auto bytes = fileutil::ReadRegularFile(root + "/" + std::string(rel),
                                         {.max_bytes = cap, .follow_links = false, .beneath = root});
  if (!bytes.ok()) {
    // An empty optional inside a successful result leaves the meaning of absence to the caller: no
    // settings means no redaction, while no register is an error once redaction is on.
    if (Missing(bytes.error())) return std::optional<json::Value>();
    return Unreadable(bytes.error());
  }
  auto parsed = json::Parse(*bytes);
  if (!parsed.ok()) return Error::New("文件不是有效的 JSON");
  return std::optional<json::Value>(std::move(*parsed));
}

// Rounds down to whole milliseconds: 5 s and 250999999 ns give 5 * 1000 + 250 = 5250.
int64_t UnixMillis(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000; }

}  // namespace

bool HoldsCaseSettings(const std::string& dir) {
  struct stat st {};
  // lstat looks at the entry itself, so a link of that name counts even if its target is gone. A
  // failed lstat for whatever reason gives false.
  return ::lstat((dir + "/" + std::string(kCaseRedactionSettingsFile)).c_str(), &st) == 0;
}

Result<std::vector<ParsedMaterial>> ListParsedMaterials(const std::string& root) {
  fileutil::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return Unreadable(fileutil::OsError("open", root, errno));
  auto dir = fileutil::OpenBeneath(top.get(), std::string(kParsedMaterialsFolder), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                                   std::string(kParsedMaterialsFolder));
  if (!dir.ok()) {
    // A case without this folder has no materials yet, whereas a root that does not open is an
    // error above.
    if (Missing(dir.error())) return std::vector<ParsedMaterial>();
    return Unreadable(dir.error());
  }
  const int fd = dir->get();
  // closedir closes the descriptor its stream was made from. The duplicate goes to the stream, and
  // `fd` stays open for fstatat and for its owner to close.
  DIR* d = ::fdopendir(::dup(fd));
  if (d == nullptr) return Unreadable(fileutil::OsError("list", std::string(kParsedMaterialsFolder), errno));
  std::vector<ParsedMaterial> out;
  // Kept until after the loop so that the early exit still reaches closedir.
  Status failed = Ok();
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The length test comes first because size() - 3 would wrap around on a shorter name. "A.MD"
    // is accepted, "md" is not.
    if (name.size() < 3 || ToLowerASCII(name.substr(name.size() - 3)) != ".md") continue;
    struct stat st {};
    // Links and subfolders are passed over, as is a file that disappears between readdir and this
    // call.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Tested before adding, and after the filters: exactly 20000 materials are listed, and the
    // next one that qualifies turns the whole listing into an error.
    if (out.size() == kMaxParsedMaterials) {
      failed = Error::New("解析材料过多");
      break;
    }
    out.push_back({name, static_cast<int64_t>(st.st_size), UnixMillis(st.st_mtim)});
  }
  ::closedir(d);
  VUSK_TRY(failed);
  return out;
}

Result<CaseFolder> ReadCaseFolder(const std::string& root) {
  CaseFolder out;
  out.root = fileutil::CleanPath(root);
  auto settings = ReadJSON(out.root, kCaseRedactionSettingsFile, kMaxCaseRedactionSettingsBytes);
  if (!settings.ok()) return Error::New("无法读取本案的脱敏设置（" + settings.error().Text() + "）");
  if (!*settings) return out;
  auto decoded = SettingsFromJSON(**settings);
  if (!decoded.ok()) return Error::New("无法读取本案的脱敏设置（" + decoded.error().Text() + "）");
  // Checked before the switch is looked at, so settings with another policy are refused even when
  // they say redaction is off.
  if (decoded->policy != kCaseRedactionPolicy) return Error::New("无法读取本案的脱敏设置（" + std::string(kDamagedSettings) + "）");
  out.settings = *decoded;
  if (!out.settings.enabled) return out;

  auto stored = ReadJSON(out.root, kCaseRedactionRegisterFile, kMaxCaseRedactionRegisterBytes);
  if (!stored.ok()) return Error::New("无法读取本案的脱敏登记（" + stored.error().Text() + "）");
  if (!*stored) return Error::New("本案的脱敏登记尚未建立");
  auto reg = RegisterFromJSON(**stored);
  if (!reg.ok()) return Error::New("无法读取本案的脱敏登记（" + reg.error().Text() + "）");
  // The register holds the parties of the materials and the name it was made from, no others.
  auto listed = ListParsedMaterials(out.root);
  if (!listed.ok()) return Error::New("无法读取本案的解析材料目录（" + listed.error().Text() + "）");
  const std::string folder = fileutil::Base(out.root);
  // Behind means one of three things: no record of a scan, a different stamp of the materials, or
  // a folder name absent from the recorded ones. Renaming the folder is therefore enough to
  // invalidate a register whose materials are unchanged.
  if (!reg->scanned || reg->scanned->materials != MaterialsStamp(*listed) ||
      std::find(reg->scanned->caseNames.begin(), reg->scanned->caseNames.end(), folder) == reg->scanned->caseNames.end()) {
    return Error::New("本案的脱敏登记还没有包含最新的材料或案件名称");
  }
  out.reg = std::move(*reg);
  // Built from `out.reg`, since `*reg` has been moved from by now.
  out.terms = Terms(out.reg, out.settings.redactCaseNumbers);
  return out;
}

}  // namespace vusk::caseregister

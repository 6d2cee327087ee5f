#include "desktop/shell/knowledgebase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "desktop/account/tabs.h"
#include "desktop/core/dialogs.h"
#include "desktop/shell/app.h"
#include "desktop/tabs/account_places.h"
#include "desktop/shell/workspace_folders.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/tool/builtin/knowledge_base.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// A seed file larger than this is skipped: the seed is notes and templates, not an archive.
constexpr size_t kMaxSeedFileBytes = size_t{64} << 20;

struct Area {
  std::string_view name, description;
};
constexpr Area kAreas[] = {
    {"法律法规", "存放法律、法规、司法解释等条文与笔记。"},
    {"实务指南", "诉讼/非诉流程、办案要点、操作手册。"},
    {"案例库", "判例、裁判要旨、类案检索与对比。"},
    {"模板文档", "合同、起诉状、法律意见书等可复用模板。"},
    {"学习笔记", "学习、研究、培训的随手笔记。"},
    {"案源管理", "客户、线索、案件跟进记录。"},
};

constexpr std::string_view kWelcomeNote =
    "# 欢迎使用 VUSKHalvane 知识库\n"
    "\n"
    "这个文件夹就是你的知识库，同时也是一个 Obsidian 仓库（vault）。\n"
    "\n"
    "- 每个顶层文件夹是一个“区域”，可以自由新增、重命名或删除。\n"
    "- 在 Obsidian 中打开这个文件夹，就能像编辑笔记一样编辑它（Markdown、双链、附件）。\n"
    "- 在 Obsidian 或文件管理器中所做的修改会出现在桌面程序的知识库面板中，反之亦然：两者使用的是同一批本地文件。\n"
    "\n"
    "提示：点击知识库面板中的“在 Obsidian 打开知识库”按钮即可开始。\n";

std::string Home() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? "" : home;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates a file that is not there yet; never writes through a link planted at the name.
void WriteNew(const std::string& path, std::string_view bytes) {
  fileutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// A folder made (0755) or already there as a real folder.
bool MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  struct stat st {};
  return errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Anything but the vault's own settings folder is the lawyer's: hidden files and folders too.
bool HasUserContent(const std::string& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != ".obsidian") return true;
  }
  return false;  // a root that cannot be listed counts as empty
}

// Walks `from` in name order into `to`: links are not descended into (one to a file is copied as
// its content), .DS_Store and .obsidian folders are left out, unreadable entries skipped.
Status CopySeedFolder(const fs::path& from, const fs::path& to, int* written) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return Ok();
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    if (name == ".DS_Store") continue;
    const fs::file_status own = fs::symlink_status(entry, ec);
    if (ec) continue;
    if (fs::is_directory(own)) {
      if (name == ".obsidian") continue;
      // A link planted where a folder goes is never written through: nothing lands outside.
      if (!MakeFolder((to / name).string())) continue;
      VUSK_TRY(CopySeedFolder(entry, to / name, written));
      continue;
    }
    if (!fs::is_regular_file(fs::status(entry, ec)) || ec) continue;
    auto bytes = fileutil::ReadRegularFile(entry.string(), {.max_bytes = kMaxSeedFileBytes});
    if (!bytes.ok()) continue;
    if (!fileutil::AtomicWriteFile((to / name).string(), *bytes, 0644).ok()) continue;
    ++*written;
  }
  return Ok();
}

// The seed folder named by VUSK_KB_SEED, copied into the root; false sends seeding on.
bool CopySeed(const std::string& root) {
  const char* env = std::getenv("VUSK_KB_SEED");
  const std::string seed(env == nullptr ? "" : TrimSpace(env));
  std::error_code ec;
  if (seed.empty() || !fs::is_directory(seed, ec)) return false;
  int written = 0;
  const Status copied = CopySeedFolder(seed, root, &written);
  return copied.ok() && written > 0;
}

// Creates only what is missing; write failures are ignored.
void SeedKnowledgeBase(const std::string& root) {
  const std::string obsidian = root + "/.obsidian";
  if (!Exists(obsidian) && MakeFolder(obsidian)) {
    WriteNew(obsidian + "/app.json", "{}");
    WriteNew(obsidian + "/appearance.json", "{}");
  }
  if (HasUserContent(root) || CopySeed(root)) return;
  for (const Area& area : kAreas) {
    const std::string folder = root + "/" + std::string(area.name);
    if (!MakeFolder(folder)) continue;
    if (!Exists(folder + "/说明.md")) {
      WriteNew(folder + "/说明.md", "# " + std::string(area.name) + "\n\n" + std::string(area.description) + "\n");
    }
  }
  if (!Exists(root + "/欢迎.md")) WriteNew(root + "/欢迎.md", kWelcomeNote);
}

}  // namespace

Result<std::string> signedInKnowledgeBase(App& app) {
  auto key = app.account().session.authenticatedAccountStorageKey();
  if (!key.ok()) return Error::New("请先登录，再使用知识库");
  const std::string& deployment = app.options().deploymentDesktopDir;
  const std::string kb = accountKnowledgeBaseSettings(deployment, *key);
  if (kb.empty()) return Error::New("请先登录，再使用知识库");
  VUSK_TRY(ensureAccountKnowledgeBase(deployment, *key));
  return kb;
}

Status saveKnowledgeBaseRoot(std::string_view kb, const std::string& root) {
  const std::string path(kb);
  if (path.empty()) return Error::New("save knowledge base setting: no settings file");
  const std::string folder = fs::path(path).parent_path().string();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error::New("create " + folder + ": " + ec.message());
  if (::chmod(folder.c_str(), 0700) != 0) return Error::New("chmod " + folder + ": " + std::strerror(errno));
  const std::string text = VUSK_TRY(json::Write(json::Value{{"root", root}},
                                                {.indent = "  ", .escape_html = false, .trailing_newline = true}));
  VUSK_TRY(fileutil::AtomicWriteFile(path, text, 0600));
  if (::chmod(path.c_str(), 0600) != 0) return Error::New("chmod " + path + ": " + std::strerror(errno));
  return Ok();
}

Result<std::string> ensureKnowledgeBaseRoot(std::string_view kb) {
  const std::string root = builtin::knowledgeBaseRoot(kb);
  if (root.empty()) return Error::New("知识库尚未设置，请选择一个文件夹");
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return Error::New("failed to create knowledge base directory: " + ec.message());
  } else if (!S_ISDIR(st.st_mode)) {
    return Error::New("knowledge base path exists but is not a directory: " + root);
  }
  SeedKnowledgeBase(root);
  return root;
}

namespace {

// Folders the system keeps: a knowledge base there (or the whole disk, or the home folder
// itself) would have the panel list, rename and delete what is not the lawyer's notes.
constexpr std::string_view kSystemFolders[] = {"/bin", "/boot", "/dev",  "/etc",  "/lib", "/lib32", "/lib64",
                                               "/libx32", "/proc", "/run", "/sbin", "/srv", "/sys", "/usr",
                                               "/var", "/opt", "/snap", "/home", "/root", "/mnt", "/media"};

bool Within(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// The folder with its links resolved as far as it exists.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path : real.lexically_normal().string();
}

// The home folders of the machine's accounts (from /etc/passwd), but "/" and the folders that
// hold the lawyer's own home.
std::vector<std::string> AccountHomes(const std::string& home) {
  std::vector<std::string> out;
  auto text = fileutil::ReadRegularFile("/etc/passwd", {.max_bytes = 4 << 20});
  if (!text.ok()) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t at = 0;
    for (int field = 0; field < 5 && at != std::string_view::npos; ++field) {
      at = line.find(':', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos) continue;
    const std::string dir = fs::path(std::string(line.substr(at, line.find(':', at) - at))).lexically_normal().string();
    if (dir.size() > 1 && dir.front() == '/' && (home.empty() || !Within(home, dir))) out.push_back(dir);
  }
  return out;
}

// The program's own folders, as written and where their links lead: a knowledge base in one would
// be every conversation's to read, or be listed, renamed and deleted from the panel.
std::vector<std::string> ProgramFolders() {
  std::vector<std::string> out;
  for (const std::string& dir : {config::userSupportDir(), config::vuskHomeDir(), desktopConfigDir(),
                                 config::JoinPath({config::osUserConfigDir(), "vusk"}), config::CacheDir()}) {
    if (dir.empty()) continue;
    for (const std::string& p : {fs::path(dir).lexically_normal().string(), Resolved(dir)}) {
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  }
  return out;
}

bool Refused(const std::string& path, const std::string& home) {
  if (path == "/") return true;
  // The home folder and every folder above it.
  if (!home.empty() && (path == home || Within(home, path))) return true;
  for (std::string_view folder : kSystemFolders) {
    if (Within(path, folder) && !(Within(home, folder) && Within(path, home))) return true;
  }
  return false;
}

}  // namespace

Result<std::string> checkedKnowledgeBaseFolder(const std::string& raw) {
  std::string path(TrimSpace(raw));
  if (path.empty()) return Error::New("请填写知识库文件夹");
  if (path.size() > 4096) return Error::New("知识库文件夹路径过长");
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return Error::New("知识库文件夹路径不能含有控制字符");
  }
  const std::string home = Home().empty() ? "" : fs::path(Home()).lexically_normal().string();
  if (path == "~" || path.rfind("~/", 0) == 0) {
    if (home.empty()) return Error::New("找不到主目录");
    path = home + path.substr(1);
  }
  if (path.front() != '/') return Error::New("知识库文件夹必须是完整路径（以 / 或 ~/ 开头）");
  path = fs::path(path).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string real_home = home.empty() ? "" : Resolved(home);
  const std::string real = Resolved(path);
  for (const std::string& p : {path, real}) {
    if (Refused(p, home) || Refused(p, real_home)) {
      return Error::New("知识库文件夹不能是根目录、系统目录或主目录本身，请在主目录下选择或新建一个文件夹");
    }
  }
  for (const std::string& own : ProgramFolders()) {
    for (const std::string& p : {path, real}) {
      if (Within(p, own) || Within(own, p)) {
        return Error::New("知识库文件夹不能是程序自己的文件夹（如 ~/.vusk、~/.config/vusk），也不能是包含它们的文件夹（如 ~/.config），请另选一个文件夹");
      }
    }
  }
  for (const std::string& other : AccountHomes(real_home.empty() ? home : real_home)) {
    if ((Within(path, other) && !Within(path, home)) || (Within(real, other) && !Within(real, real_home))) {
      return Error::New("知识库文件夹不能在其他账户的主目录下，请在您的主目录下选择或新建一个文件夹");
    }
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return Error::New("所选位置不是文件夹：" + path);
  // The folder is judged, saved and seeded where its links lead: a link to the lawyer's files is
  // asked about like the files themselves.
  return real;
}

bool knowledgeBaseSeedNeedsConfirmation(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return !Exists(folder + "/.obsidian") && HasUserContent(folder);
}

Result<bool> SetKnowledgeBasePath(std::string_view kb, const std::string& raw, bool confirmed) {
  const std::string path = VUSK_TRY(checkedKnowledgeBaseFolder(raw));
  // Settings are added to the lawyer's own folder, and another lawyer's folder becomes shared,
  // only once she said yes.
  if (!confirmed && (knowledgeBaseSeedNeedsConfirmation(path) || knowledgeBaseOfAnotherAccount(kb, path))) return false;
  VUSK_TRY(saveKnowledgeBaseRoot(kb, path));
  VUSK_TRY(ensureKnowledgeBaseRoot(kb));
  return true;
}

namespace {

// What the page asks before the folder is set: {needsConfirmation, path, shared} (shared: it is
// another account's knowledge base, which choosing it shares).
Result<json::Value> confirmationAnswer(std::string_view kb, const std::string& raw) {
  const std::string path = VUSK_TRY(checkedKnowledgeBaseFolder(raw));
  return json::Value{{"needsConfirmation", true}, {"path", path}, {"shared", knowledgeBaseOfAnotherAccount(kb, path)}};
}

}  // namespace

Result<json::Value> PickKnowledgeBaseFolder(App& app) {
  Dialogs* dialogs = app.dialogs();
  if (!app.account().WindowContext().has_value() || dialogs == nullptr) return json::Value("");
  const std::string kb = VUSK_TRY(signedInKnowledgeBase(app));
  const std::string chosen = VUSK_TRY(dialogs->ChooseFolder(
      {.title = "选择知识库文件夹", .defaultDirectory = dialogDefaultDirectory(builtin::knowledgeBaseRoot(kb))}));
  if (TrimSpace(chosen).empty()) return json::Value("");
  if (!VUSK_TRY(SetKnowledgeBasePath(kb, chosen, false))) return confirmationAnswer(kb, chosen);
  return json::Value(builtin::knowledgeBaseRoot(kb));
}

void registerKnowledgeBaseLocationMethods(App& app) {
  app.methods().Register("GetKnowledgeBasePath", [&app](const json::Value&) -> Result<json::Value> {
    return builtin::knowledgeBaseRoot(VUSK_TRY(signedInKnowledgeBase(app)));
  });
  // Whose the knowledge base is, for the panel: the signed-in account's alone, or shared with
  // another account of this computer that chose the same folder.
  app.methods().Register("KnowledgeBaseSharing", [&app](const json::Value&) -> Result<json::Value> {
    const std::string kb = VUSK_TRY(signedInKnowledgeBase(app));
    return json::Value{{"shared", knowledgeBaseOfAnotherAccount(kb, builtin::knowledgeBaseRoot(kb))}};
  });
  app.methods().Register("SetKnowledgeBasePath", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string path = args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
    const bool confirmed = args.is_array() && args.size() > 1 && args[1].is_boolean() && args[1].get<bool>();
    const std::string kb = VUSK_TRY(signedInKnowledgeBase(app));
    if (VUSK_TRY(SetKnowledgeBasePath(kb, path, confirmed))) return json::Value(nullptr);
    return confirmationAnswer(kb, path);
  });
  app.methods().Register("PickKnowledgeBaseFolder",
                         [&app](const json::Value&) -> Result<json::Value> { return PickKnowledgeBaseFolder(app); });
}

}  // namespace vusk::desktop

#include "desktop/shell/knowledge_obsidian.h"

#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>

#include "desktop/shell/knowledge_files.h"
#include "desktop/shell/knowledgebase.h"
#include "desktop/shell/open_url.h"
#include "desktop/shell/workspace_launch.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

// Obsidian's list holds a few entries; a file far larger is not its list.
constexpr size_t kMaxVaultListBytes = size_t{4} << 20;

// The size check keeps "/" itself: "/a/b//" becomes "/a/b", while "/" and "" stay as they are.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Missing and unreadable are kept apart because a missing list may be created, while an unreadable
// one must not be overwritten.
enum class ListState { kMissing, kUnreadable, kRead };

// The list as an object; kMissing gives an empty one.
std::pair<ListState, json::Value> ReadVaultList() {
  auto text = fileutil::ReadRegularFile(obsidianConfigPath(), {.max_bytes = kMaxVaultListBytes});
  if (!text.ok()) {
    // Only ENOENT counts as missing. Other failures, such as denied access or a list over the size
    // cap, give kUnreadable and so block a write.
    return {fileutil::ErrnoOf(text.error()) == ENOENT ? ListState::kMissing : ListState::kUnreadable, json::Value::object()};
  }
  auto parsed = json::Parse(*text);
  if (!parsed.ok() || !parsed->is_object()) return {ListState::kUnreadable, json::Value::object()};
  return {ListState::kRead, std::move(parsed).value()};
}

// Paths are compared as text after trailing slashes are dropped. Links are not resolved, so the
// same folder under another spelling counts as a different vault.
std::optional<std::string> FindVault(const json::Value& list, const std::string& root) {
  auto vaults = list.find("vaults");
  if (vaults == list.end() || !vaults->is_object()) return std::nullopt;
  const std::string wanted = WithoutTrailingSlash(root);
  for (auto it = vaults->begin(); it != vaults->end(); ++it) {
    // A malformed entry is passed over, so it does not hide a valid one after it.
    if (!it->is_object()) continue;
    auto path = it->find("path");
    if (path != it->end() && path->is_string() && WithoutTrailingSlash(path->get<std::string>()) == wanted) {
      return it.key();
    }
  }
  return std::nullopt;
}

// The path in Obsidian, else with the desktop's default program for it.
Status OpenFallback(const std::string& path) {
  if (launchOpen(path).ok()) return Ok();
  return Error::New("open obsidian: 无法打开 " + path + "（Obsidian 可能未安装）");
}

Status OpenVaultAddress(const std::string& root, const std::string& fallback, std::string_view file) {
  const std::optional<std::string> id = ensureObsidianVault(root);
  if (id) {
    std::string address = "obsidian://open?vault=" + queryEscape(*id);
    // For the vault 0011223344556677 and the file "a b/c.md" the address ends in
    // ?vault=0011223344556677&file=a+b%2Fc.md.
    if (!file.empty()) address += "&file=" + queryEscape(file);
    if (openExternal(address).ok()) return Ok();
  }
  return OpenFallback(fallback);
}

}  // namespace

std::string obsidianConfigPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored and HOME is used.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/obsidian/obsidian.json";
  const char* home = std::getenv("HOME");
  return std::string(home == nullptr ? "" : home) + "/.config/obsidian/obsidian.json";
}

std::optional<std::string> obsidianVaultID(const std::string& root) {
  const auto [state, list] = ReadVaultList();
  return state == ListState::kRead ? FindVault(list, root) : std::nullopt;
}

std::optional<std::string> ensureObsidianVault(const std::string& root) {
  // A known vault returns here, so the list is written only when an entry has to be added.
  if (auto id = obsidianVaultID(root)) return id;
  if (root.empty()) return std::nullopt;
  auto id = RandomHex(8);
  if (!id.ok()) return std::nullopt;
  const std::string path = obsidianConfigPath();
  // Read again right before the write, so what Obsidian wrote meanwhile is kept.
  auto [state, list] = ReadVaultList();
  if (state == ListState::kUnreadable) return std::nullopt;
  // The entry may have appeared between the two reads. Taking its identifier avoids a second entry
  // for the same folder, and the random one is dropped.
  if (auto found = FindVault(list, root)) return found;
  // A missing list arrives as an empty object, so "vaults" is made here before it is indexed.
  if (!list.contains("vaults") || !list["vaults"].is_object()) list["vaults"] = json::Value::object();
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  list["vaults"][*id] = json::Value{{"path", root}, {"ts", now}};
  struct stat st {};
  // The mode is read before the write because the file is replaced: a list with 0640 stays 0640,
  // and a new one gets 0644.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  auto text = json::Write(list, {.indent = "  ", .escape_html = false, .trailing_newline = true});
  if (!text.ok() || !fileutil::AtomicWriteFile(path, *text, mode).ok()) return std::nullopt;
  return *id;
}

std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative char, a UTF-8 byte would give a negative index into
  // kHex. For example 案 is E6 A1 88 and becomes %E6%A1%88.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Status openKnowledgeBaseInObsidian(std::string_view kb) {
  const std::string root = VUSK_TRY(ensureKnowledgeBaseRoot(kb));
  return OpenVaultAddress(root, root, "");
}

Status openInObsidian(std::string_view kb, std::string_view rel) {
  // A refused path returns here, before the vault list is read or changed.
  const KnowledgeBasePath where = VUSK_TRY(resolveKnowledgeBasePath(kb, rel));
  return OpenVaultAddress(where.root, where.target, where.relative);
}

}  // namespace vusk::desktop

#include "desktop/tabs/account_places.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "desktop/account/projects_registry.h"
#include "desktop/tabs/global_workspace.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"
#include "internal/store/private_files.h"
#include "internal/tool/builtin/knowledge_base.h"

namespace vusk::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKnowledgeBaseSettingsName = "knowledge-base.json";
constexpr std::string_view kNumberedKnowledgeBase = "VUSKHalvane知识库";

std::string accountFolder(const std::string& deployment_desktop_dir, const std::string& account_key) {
  const std::string accounts = accountsFolderOf(deployment_desktop_dir);
  if (accounts.empty() || !validDesktopGlobalAccountKey(account_key)) return {};
  return config::JoinPath({accounts, account_key});
}

void addOnce(std::vector<std::string>* out, const std::string& place) {
  if (!place.empty() && std::find(out->begin(), out->end(), place) == out->end()) out->push_back(place);
}

// The folder with its links resolved as far as it exists, for comparing two settings' folders.
std::string resolved(const std::string& path) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  return ec ? fileutil::CleanPath(path) : real.string();
}

// Every case folder the registry gives an account other than `account_key` (every owned one
// when it is empty). Read leniently: a registry that does not read whole still names what it
// can, and what it names is hidden rather than shown.
void addOthersCaseFolders(const std::string& account_key, std::vector<std::string>* out) {
  for (const desktopProject& p : loadProjectsFile().projects) {
    if (!p.ownerAccountKey.empty() && p.ownerAccountKey != account_key) addOnce(out, normalizeProjectRoot(p.root));
  }
}

Status saveSettings(const std::string& file, const std::string& root) {
  VUSK_TRY(store::MakePrivateDirs(fileutil::Dir(file)));
  const std::string text = VUSK_TRY(json::Write(json::Value{{"root", root}},
                                                {.indent = "  ", .escape_html = false, .trailing_newline = true}));
  return fileutil::AtomicWriteFile(file, text, 0600);
}

}  // namespace

std::string accountMemoryDir(const std::string& deployment_desktop_dir, const std::string& account_key) {
  const std::string folder = accountFolder(deployment_desktop_dir, account_key);
  return folder.empty() ? "" : config::JoinPath({folder, "memory"});
}

std::string accountKnowledgeBaseSettings(const std::string& deployment_desktop_dir, const std::string& account_key) {
  const std::string folder = accountFolder(deployment_desktop_dir, account_key);
  return folder.empty() ? "" : config::JoinPath({folder, kKnowledgeBaseSettingsName});
}

std::vector<std::pair<std::string, std::string>> accountKnowledgeBases(const std::string& deployment_desktop_dir) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string accounts = accountsFolderOf(deployment_desktop_dir);
  std::error_code ec;
  if (accounts.empty() || !fs::is_directory(accounts, ec)) return out;
  for (const fs::directory_entry& e : fs::directory_iterator(accounts, ec)) {
    const std::string key = e.path().filename().string();
    if (!validDesktopGlobalAccountKey(key)) continue;
    const std::string settings = accountKnowledgeBaseSettings(deployment_desktop_dir, key);
    if (std::string root = builtin::knowledgeBaseRoot(settings); !root.empty()) out.emplace_back(key, std::move(root));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool knowledgeBaseOfAnotherAccount(std::string_view kb, const std::string& folder) {
  // accounts/<key>/knowledge-base.json: the folder of every account's is two up.
  const fs::path settings(std::string{kb});
  const std::string mine = settings.parent_path().filename().string();
  const std::string base = settings.parent_path().parent_path().parent_path().string();
  for (const auto& [key, root] : accountKnowledgeBases(base)) {
    if (key != mine && resolved(root) == resolved(folder)) return true;
  }
  return false;
}

Status ensureAccountKnowledgeBase(const std::string& deployment_desktop_dir, const std::string& account_key) {
  const std::string settings = accountKnowledgeBaseSettings(deployment_desktop_dir, account_key);
  if (settings.empty()) return Error::New("knowledge base: nobody signed in");
  // The sign-in and the page may ask at once: the second must find the first one's choice, not
  // take it for another account's and choose a numbered folder over it.
  static std::mutex choosing;
  std::lock_guard lock(choosing);
  if (!builtin::knowledgeBaseRoot(settings).empty()) return Ok();
  auto others = accountKnowledgeBases(deployment_desktop_dir);
  std::erase_if(others, [&](const auto& other) { return other.first == account_key; });
  std::string root;
  if (others.empty()) {
    // The first account here after an upgrade keeps the folder the computer had.
    root = builtin::knowledgeBaseRoot();
  } else {
    const std::string home = config::userHomeDir();
    if (home.empty()) return Error::New("knowledge base: no home folder");
    auto used = [&](const std::string& candidate) {
      std::error_code ec;
      if (fs::exists(candidate, ec)) return true;
      return std::any_of(others.begin(), others.end(),
                         [&](const auto& other) { return resolved(other.second) == resolved(candidate); });
    };
    for (int n = 2; root.empty() && n < 1000; ++n) {
      const std::string candidate =
          config::JoinPath({home, "Documents", std::string(kNumberedKnowledgeBase) + " " + std::to_string(n)});
      if (!used(candidate)) root = candidate;
    }
  }
  if (root.empty()) return Error::New("knowledge base: no folder left to choose");
  return saveSettings(settings, root);
}

AccountPlaces accountPlaces(const std::string& deployment_desktop_dir, const std::string& account_key) {
  AccountPlaces out;
  out.hidden = desktopHiddenPlaces(deployment_desktop_dir);
  out.memoryDir = accountMemoryDir(deployment_desktop_dir, account_key);
  if (!out.memoryDir.empty()) {
    if (Status st = store::MakePrivateDirs(out.memoryDir); !st.ok()) {
      log::Warn("desktop", "account memory folder", {{"err", st.error().Text()}});
    }
  }
  out.knowledgeBaseSettings = accountKnowledgeBaseSettings(deployment_desktop_dir, account_key);
  if (Status st = ensureAccountKnowledgeBase(deployment_desktop_dir, account_key); !st.ok()) {
    log::Warn("desktop", "account knowledge base", {{"err", st.error().Text()}});
  }
  // Every knowledge base that is not this account's too: another account's, and the login's
  // (the terminal's, or one an earlier version shared between accounts).
  const std::string own = out.knowledgeBaseSettings.empty() ? "" : builtin::knowledgeBaseRoot(out.knowledgeBaseSettings);
  std::vector<std::string> others = {builtin::knowledgeBaseRoot()};
  for (const auto& [key, root] : accountKnowledgeBases(deployment_desktop_dir)) others.push_back(root);
  for (const std::string& root : others) {
    if (!root.empty() && (own.empty() || resolved(root) != resolved(own))) addOnce(&out.hidden, root);
  }
  addOthersCaseFolders(account_key, &out.hidden);
  return out;
}

AccountPlaces botPlaces(const std::string& deployment_desktop_dir) {
  AccountPlaces out;
  out.hidden = desktopHiddenPlaces(deployment_desktop_dir);
  addOnce(&out.hidden, builtin::knowledgeBaseRoot());
  for (const auto& [key, root] : accountKnowledgeBases(deployment_desktop_dir)) addOnce(&out.hidden, root);
  addOthersCaseFolders("", &out.hidden);
  // A file nothing writes, outside every folder a chat's conversation may write: the bots have
  // no knowledge base.
  const std::string base = globalWorkspaceBase(deployment_desktop_dir);
  out.knowledgeBaseSettings = base.empty() ? "" : config::JoinPath({base, "bots-knowledge-base.json"});
  return out;
}

void applyAccountPlaces(const AccountPlaces& places, boot::Options* options) {
  options->HiddenPlaces = places.hidden;
  options->MemoryUserDir = places.memoryDir;
  options->KnowledgeBaseSettings = places.knowledgeBaseSettings;
}

void putAccountPlacesEnv(const AccountPlaces& places, config::StringMap* env) {
  (*env)[config::kHiddenPlacesEnv] = config::HiddenPlacesEnvValue(places.hidden);
  if (!places.memoryDir.empty()) (*env)[config::kAccountMemoryDirEnv] = places.memoryDir;
  if (!places.knowledgeBaseSettings.empty()) (*env)[config::kKnowledgeBaseEnv] = places.knowledgeBaseSettings;
}

}  // namespace vusk::desktop

#include "internal/plugin/server_sandbox.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"
#include "internal/outbound/redacted_cases.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::plugin {
namespace {

std::mutex& ConversationMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& ConversationFolders() {  // under ConversationMu: each one set, once
  static std::vector<std::string> dirs;
  return dirs;
}

bool Beneath(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

std::string Resolved(const std::string& path) {
  std::optional<std::string> real = fileutil::RealPath(path);
  return real ? fileutil::CleanPath(*real) : std::string();
}

// The folder that stands for the server's conversation when deciding what it may not see.
std::string ConversationOf(const std::string& server_dir) {
  {
    std::lock_guard lock(ConversationMu());
    const std::vector<std::string>& dirs = ConversationFolders();
    // A process of several conversations (ACP's sessions, the desktop's in-process tabs) cannot
    // tell which one a server works for: none is a case's own, every case is hidden from it.
    if (dirs.size() > 1) return "";
    if (dirs.size() == 1 && !dirs.front().empty()) return dirs.front();
  }
  if (!server_dir.empty()) return server_dir;
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
}

std::vector<std::string> HiddenNow(const std::string& server_dir) {
  const std::shared_ptr<const outbound::RedactedCases> cases = outbound::ProcessRedactedCases();
  return cases ? cases->FoldersHiddenFrom(ConversationOf(server_dir)) : std::vector<std::string>();
}

// The running servers' watches; one watcher of the cases walks them all.
struct Watch {
  std::string server_dir;
  std::vector<std::string> hidden;
  std::function<void()> end;
  bool ended = false;
};
std::mutex& WatchesMu() {
  static std::mutex mu;
  return mu;
}
std::set<Watch*>& Watches() {  // under WatchesMu
  static std::set<Watch*> watches;
  return watches;
}

// Ends each server from which the cases now hide a folder it was not kept from.
void EndNewlyExposed() {
  std::lock_guard lock(WatchesMu());
  for (Watch* w : Watches()) {
    if (w->ended) continue;
    for (const std::string& dir : HiddenNow(w->server_dir)) {
      if (std::find(w->hidden.begin(), w->hidden.end(), dir) != w->hidden.end()) continue;
      w->ended = true;
      w->end();
      break;
    }
  }
}

}  // namespace

std::shared_ptr<void> EndWhenMoreIsHidden(const std::string& server_dir, std::vector<std::string> hidden_at_start,
                                          std::function<void()> end) {
  static std::once_flag once;
  std::call_once(once, [] { outbound::WatchRedactedCases(EndNewlyExposed); });
  auto* w = new Watch{server_dir, std::move(hidden_at_start), std::move(end)};
  {
    std::lock_guard lock(WatchesMu());
    Watches().insert(w);
  }
  // Cases installed between its start and now are looked at too.
  EndNewlyExposed();
  return std::shared_ptr<void>(w, [](Watch* gone) {
    {
      std::lock_guard lock(WatchesMu());
      Watches().erase(gone);
    }
    delete gone;
  });
}

void SetConversationFolder(std::string dir) {
  std::lock_guard lock(ConversationMu());
  std::vector<std::string>& dirs = ConversationFolders();
  if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
}

void ForgetConversationFolders() {
  std::lock_guard lock(ConversationMu());
  ConversationFolders().clear();
}

std::vector<std::string> HiddenFromServerArgv(const std::vector<std::string>& argv, const std::string& server_dir,
                                              const std::vector<std::string>& hidden) {
  sandbox::Spec spec;
  spec.Mode = "enforce";
  spec.Network = true;
  spec.HiddenPaths = hidden;
  // It wrote wherever its user may before: the whole file system stays writable, but for what
  // the sandbox keeps from every process it starts (the stored keys, what runs at the next
  // login). The settings folders of the home are where servers keep their own state.
  spec.WriteRoots = {"/"};
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    for (const char* own : {".config", ".local"}) {
      if (std::string real = Resolved(std::string(home) + "/" + own); !real.empty()) spec.WriteRoots.push_back(real);
    }
  }
  // The sandbox's temporary folder is its own: the folders it was given there (its working
  // folder, a root named on its command line) are bound back in. Never one inside a hidden
  // folder: that would uncover it.
  std::vector<std::string> temp;
  const char* tmpdir = std::getenv("TMPDIR");
  for (const std::string dir : {std::string("/tmp"), std::string(tmpdir != nullptr ? tmpdir : "")}) {
    if (std::string real = dir.starts_with('/') ? Resolved(dir) : std::string(); !real.empty()) temp.push_back(real);
  }
  std::vector<std::string> named = {server_dir};
  named.insert(named.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  for (const std::string& path : named) {
    if (path.empty() || path[0] != '/') continue;
    const std::string real = Resolved(path);
    if (real.empty()) continue;
    const auto under = [&real](const std::string& dir) { return Beneath(real, dir); };
    if (!std::any_of(temp.begin(), temp.end(), under) || std::any_of(hidden.begin(), hidden.end(), under)) continue;
    if (std::find(spec.WriteRoots.begin(), spec.WriteRoots.end(), real) == spec.WriteRoots.end()) spec.WriteRoots.push_back(real);
  }
  return sandbox::BwrapArgv(spec, argv);
}

Result<std::vector<std::string>> ContainedServerArgv(const std::vector<std::string>& argv, const std::string& server_dir,
                                                     const std::function<bool()>& runner_available,
                                                     std::vector<std::string>* hidden_out) {
  const std::vector<std::string> hidden = HiddenNow(server_dir);
  if (hidden_out != nullptr) *hidden_out = hidden;
  if (hidden.empty()) return argv;
  if (!runner_available()) return Error::New(std::string(outbound::kToolServerNeedsSandboxText));
  return HiddenFromServerArgv(argv, server_dir, hidden);
}

}  // namespace vusk::plugin

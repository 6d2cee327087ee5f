#include "internal/caseregister/obey.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/caseregister/case_folder.h"
#include "internal/caseregister/case_list.h"
#include "internal/config/paths.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"
#include "internal/outbound/outbound.h"
#include "internal/outbound/redacted_cases.h"

namespace vusk::caseregister {
namespace {

// What the lawyer is told when her conversation's case cannot be read, after the reason.
constexpr std::string_view kOpenInDesktop = "；请先在桌面程序中打开本案的「材料」页，待脱敏登记更新后再发送";

std::string Real(const std::string& path) {
  const std::string clean = fileutil::CleanPath(path);
  std::optional<std::string> real = fileutil::RealPath(clean);
  return real ? fileutil::CleanPath(*real) : clean;
}

bool Holds(const std::string& root, const std::string& path) {
  return root == "/" || path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// A file's identity and times as lstat gives them; "-" when it is not there.
std::string Mark(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// Everything a case's reading depends on, as cheaply as it can be looked at: its two files and
// the folder of its parsed materials, and for a redacted case those materials as the register's
// stamp lists them (one rewritten in place changes no folder).
std::string CaseMark(const std::string& root, bool redacted) {
  std::string mark = Mark(root + "/" + std::string(kCaseRedactionSettingsFile)) + "|" +
                     Mark(root + "/" + std::string(kCaseRedactionRegisterFile)) + "|" +
                     Mark(root + "/" + std::string(kParsedMaterialsFolder));
  if (redacted) {
    auto listed = ListParsedMaterials(root);
    mark += "|" + (listed.ok() ? MaterialsStamp(*listed) : std::string("-"));
  }
  return mark;
}

struct KnownCase {
  std::string mark;
  std::string name;
  bool redacted = false;     // on, or its switch cannot be read
  std::string unreadable;    // why it cannot be read; empty when it reads
  bool commandNetwork = false;
  std::vector<outbound::Term> terms;  // of the last reading that read
};

struct State {
  std::atomic<bool> left_to_host{false};
  std::mutex mu;  // guards everything below and the installs
  std::vector<std::string> workspaces;  // links resolved
  std::string list_mark = "unread";
  std::string list_error;          // why the list does not read now; its last reading is kept
  std::vector<ListedCase> listed;  // roots with their links resolved
  std::map<std::string, KnownCase> cases;  // by root, links resolved
  std::string installed;
};

State& The() {
  static State s;
  return s;
}

// The list of cases, read again when its file changed; its roots with their links resolved.
void ReadListLocked(State& s) {
  const std::string path = CaseListPath();
  const std::string mark = path.empty() ? "-" : Mark(path);
  if (mark == s.list_mark) return;
  s.list_mark = mark;
  auto list = LoadCaseList();
  if (!list.ok()) {
    s.list_error = list.error().Text();
    return;
  }
  s.list_error.clear();
  s.listed = std::move(*list);
  for (ListedCase& c : s.listed) c.root = Real(c.root);
}

void ReadCaseLocked(State& s, const std::string& root, const std::string& name) {
  KnownCase& known = s.cases[root];
  const std::string mark = CaseMark(root, known.redacted);
  if (!known.mark.empty() && known.mark == mark) return;
  known.mark = mark;
  known.name = name;
  auto read = ReadCaseFolder(root);
  if (!read.ok()) {
    known.redacted = true;
    known.unreadable = read.error().Text();
    return;
  }
  known.redacted = read->settings.enabled;
  known.unreadable.clear();
  known.commandNetwork = read->settings.commandNetwork;
  known.terms = std::move(read->terms);
}

// Installs what the cases say for the process's workspaces: the own cases' guard, every other
// redacted case, the folders whose commands run offline.
void InstallLocked(State& s) {
  std::string key;
  for (const std::string& w : s.workspaces) key += w + "\n";
  for (const auto& [root, c] : s.cases) {
    if (c.redacted) key += root + "|" + c.mark + "|" + c.unreadable + "\n";
  }
  if (key == s.installed) return;
  s.installed = key;
  std::vector<outbound::Term> own_terms;
  bool own = false;
  std::vector<std::string> offline;
  std::vector<outbound::RedactedCase> others;
  for (const auto& [root, c] : s.cases) {
    if (!c.redacted) continue;
    const size_t held = std::count_if(s.workspaces.begin(), s.workspaces.end(), [&](const std::string& w) { return Holds(root, w); });
    if (held > 0) {
      own = true;
      own_terms.insert(own_terms.end(), c.terms.begin(), c.terms.end());
      // Every conversation of the process carries this case's guard, which puts the true names
      // back into the words of a command: none of their commands may reach the network, also
      // where one runs above the case (a repository that holds it is the workspace's root).
      if (!c.unreadable.empty() || !c.commandNetwork) {
        offline.push_back(root);
        offline.insert(offline.end(), s.workspaces.begin(), s.workspaces.end());
      }
    }
    // A case that holds every conversation of the process is theirs alone; any other is one
    // whose folders some conversation must be kept from.
    if (held == s.workspaces.size()) continue;
    outbound::RedactedCase other{.name = c.name, .roots = {root}, .unreadable = c.unreadable};
    if (const std::string sessions = config::ProjectSessionDir(root); !sessions.empty()) {
      other.roots.push_back(fileutil::Dir(sessions));
    }
    other.guard = std::make_shared<const outbound::Guard>(c.terms);
    others.push_back(std::move(other));
  }
  outbound::InstallProcessGuard(own ? std::make_shared<const outbound::Guard>(std::move(own_terms)) : nullptr);
  outbound::InstallRedactedCases(others.empty() ? nullptr : std::make_shared<const outbound::RedactedCases>(std::move(others)));
  outbound::InstallOfflineCommandFolders(std::move(offline));
}

Status RefreshLocked(State& s) {
  ReadListLocked(s);
  std::map<std::string, std::string> roots;  // root → the name her list gives it
  for (const ListedCase& c : s.listed) roots.emplace(c.root, c.name);
  // A case folder a workspace lies in counts whether her list names it or not (a case nested in
  // another, a folder the list lost).
  for (const std::string& w : s.workspaces) {
    for (std::string dir = w;; dir = fileutil::Dir(dir)) {
      if (HoldsCaseSettings(dir)) roots.emplace(dir, fileutil::Base(dir));
      if (dir == "/" || dir.empty() || dir == fileutil::Dir(dir)) break;
    }
  }
  for (const auto& [root, name] : roots) ReadCaseLocked(s, root, name);
  std::erase_if(s.cases, [&](const auto& c) { return !roots.count(c.first); });
  InstallLocked(s);
  if (!s.list_error.empty()) {
    return Error::New("消息未发送给模型：" + s.list_error +
                      "，无法确认哪些案件开启了程序化脱敏；请打开一次桌面程序（会重新写下本机的案件列表）后再试");
  }
  for (const auto& [root, c] : s.cases) {
    const bool own = std::any_of(s.workspaces.begin(), s.workspaces.end(), [&](const std::string& w) { return Holds(root, w); });
    if (own && !c.unreadable.empty()) {
      return Error::New("消息未发送给模型：案件「" + c.name + "」已开启程序化脱敏，" + c.unreadable + std::string(kOpenInDesktop));
    }
  }
  return Ok();
}

}  // namespace

void LeaveToHost() { The().left_to_host = true; }
bool LeftToHost() { return The().left_to_host; }

bool ObeyWorkspace(const std::string& workspace) {
  State& s = The();
  if (s.left_to_host) return false;
  const std::string real = Real(workspace);
  bool own = false;
  {
    std::lock_guard lock(s.mu);
    if (std::find(s.workspaces.begin(), s.workspaces.end(), real) == s.workspaces.end()) s.workspaces.push_back(real);
    s.installed.clear();  // the own cases and the others are said again for the new workspace
    (void)RefreshLocked(s);
    for (const auto& [root, c] : s.cases) own = own || (c.redacted && Holds(root, real));
  }
  outbound::InstallRequestCheck(Refresh);
  return own;
}

Status Refresh() {
  State& s = The();
  if (s.left_to_host) return Ok();
  std::lock_guard lock(s.mu);
  return RefreshLocked(s);
}

}  // namespace vusk::caseregister

// The saved conversations the signed-in account may see, across every session folder the
// desktop knows, with the chat-bot channel sessions marked.
#include "desktop/tabs/sessions_list.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "desktop/sessions/sessions.h"
#include "desktop/tabs/topic_titles.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/sessionfile/listing.h"

namespace vusk::desktop {

namespace fs = std::filesystem;

namespace {

// TrimSpace gives a view into its argument; the copy made here outlives that argument.
std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Whole milliseconds since the clock's epoch, with the fraction cut off: 1.9995 s gives 1999.
int64_t UnixMillis(sessionfile::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Links resolved where the file exists, else cleaned.
std::string CanonicalPath(const std::string& path) {
  std::error_code ec;
  // This spelling is what the open, seen and active paths and the route keys are compared by, so
  // one file reached through a link and directly counts once. The error_code overload makes a
  // failed lookup fall back to the lexical form instead of throwing.
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? fs::path(path).lexically_normal().string() : real.string();
}

}  // namespace

// Tells a file reference from a chat id by its form alone; the disk is not consulted. A leading
// "~" is returned unexpanded, for the caller to replace.
std::string botSessionPathTarget(std::string_view session_id) {
  const std::string id = Trimmed(session_id);
  if (id.empty()) return "";
  // The prefix matches in any letter case, but the rest is cut from the unlowered id, so the path
  // keeps its case: "Path: /Work/A.jsonl" gives "/Work/A.jsonl". 5 is the length of "path:".
  if (ToLowerASCII(id).starts_with("path:")) return Trimmed(std::string_view(id).substr(5));
  // Without the prefix, one path-like sign is enough: "a.jsonl", "x/y" and "~/s" pass, while
  // "12345" falls through to the empty result.
  if (id.ends_with(".jsonl") || id.find_first_of("/\\") != std::string::npos || id.starts_with("~"))
    return id;
  return "";
}

// The provider is matched by exact case, the domain in any case: "feishu" with " LARK " gives
// "Lark", with any other domain, an empty one included, "Feishu". An unlisted provider comes back
// trimmed and otherwise unchanged.
std::string channelDisplayName(std::string_view provider_in, std::string_view domain) {
  const std::string provider = Trimmed(provider_in);
  if (provider == "qq") return "QQ";
  if (provider == "feishu") return ToLowerASCII(Trimmed(domain)) == "lark" ? "Lark" : "Feishu";
  if (provider == "weixin") return "WeChat";
  return provider;
}

// The configuration is read anew on each call. When it has no path or fails to load, the map is
// empty and ListSessions shows the folder's sessions without channel marks.
std::map<std::string, channelSessionRoute> channelSessionRoutesForDir(const std::string& dir) {
  std::map<std::string, channelSessionRoute> routes;
  const std::string path = config::userConfigPath();
  if (Trimmed(path).empty()) return routes;
  auto cfg = config::LoadForEditWithoutCredentials(path);
  if (!cfg.ok()) return routes;
  for (const config::BotConnectionConfig& conn : cfg->Bot.Connections) {
    const std::string provider = Trimmed(conn.Provider);
    if (provider.empty()) continue;
    std::string label = Trimmed(conn.Label);
    if (label.empty()) label = channelDisplayName(provider, conn.Domain);
    for (const config::BotConnectionSessionMapping& m : conn.SessionMappings) {
      // Mappings from any other source are skipped, so the sessionSource of each route built here
      // is "auto".
      if (Trimmed(m.SessionSource) != "auto") continue;
      std::string target = botSessionPathTarget(m.SessionID);
      if (target.empty()) continue;
      // File functions do not expand "~", so this comes before the path check: with the home
      // /home/u, "~/s/a.jsonl" becomes "/home/u/s/a.jsonl".
      if (target.starts_with("~")) target = config::userHomeDir() + target.substr(1);
      auto valid = validateSessionPath(dir, target);
      // The connections are not tied to a folder; a mapping whose file does not validate against
      // `dir` is left out of this folder's map.
      if (!valid.ok()) continue;
      // The key must be made by CanonicalPath, as ListSessions looks routes up by that spelling.
      // When two mappings name the same file, the later one replaces the earlier.
      routes[CanonicalPath(valid->path)] = {provider,
                                            label,
                                            Trimmed(m.RemoteID),
                                            Trimmed(m.ChatType),
                                            Trimmed(m.UserID),
                                            Trimmed(m.ThreadID),
                                            Trimmed(m.SessionSource)};
    }
  }
  return routes;
}

// The tests run from the broadest to the narrowest: nobody signed in refuses all, a missing topic
// accepts, a project session is settled by its folder, and only the remaining topics are looked
// up. It takes tabs.mu itself, so callers must not hold that lock.
bool sessionAccountAccessible(TabRegistry& tabs, const std::string& dir, const std::string& scope,
                              const std::string& workspace_root, const std::string& topic_id) {
  if (tabs.signedInKey().empty()) return false;
  const std::string topic = Trimmed(topic_id);
  if (topic.empty())
    return true;  // no topic: the folder alone decides, and it is one of the account's
  if (Trimmed(scope) == "project") {
    // A project session is the account's when its folder is an owned project's.
    return !Trimmed(workspace_root).empty() &&
           CanonicalPath(desktopSessionDir(workspace_root)) == CanonicalPath(dir);
  }
  if (tabs.requireGlobalTopicAccess(topic).ok()) return true;
  // Read before tabs.mu is locked, because the sign-in lock comes first in the lock order.
  const std::string key = tabs.signedInKey();
  std::shared_lock lock(tabs.mu);
  // A topic the check above refuses still counts when a tab of this account carries it. Suspended
  // tabs stay in the map and count too.
  for (const auto& [_, tab] : tabs.tabs) {
    if (tab->AccountKey == key && tab->TopicID == topic) return true;
  }
  return false;
}

json::Value sessionMetaFromInfo(const std::string& title, bool current, bool open,
                                int64_t deleted_at, const sessionfile::SessionInfo& info) {
  // A non-empty result stands in for the stored preview text.
  const std::string analysis = casePageRequestTitle(info.Preview);
  json::Value meta{{"path", info.Path}, {"preview", analysis.empty() ? info.Preview : analysis}};
  if (!title.empty()) meta["title"] = title;
  meta["turns"] = info.Turns;
  meta["createdAt"] = UnixMillis(info.CreatedAt);
  meta["lastActivityAt"] = UnixMillis(info.LastActivityAt);
  meta["modTime"] = UnixMillis(info.LastActivityAt);
  // Zero means not deleted. ListSessions passes 0, so its records have no "deletedAt" key at all;
  // empty text fields below are left out in the same way.
  if (deleted_at != 0) meta["deletedAt"] = deleted_at;
  meta["current"] = current;
  meta["open"] = open;
  if (!info.Scope.empty()) meta["scope"] = info.Scope;
  if (!info.WorkspaceRoot.empty()) meta["workspaceRoot"] = info.WorkspaceRoot;
  if (!info.TopicID.empty()) meta["topicId"] = info.TopicID;
  if (!info.TopicTitle.empty()) meta["topicTitle"] = info.TopicTitle;
  return meta;
}

// Open and active paths are copied first under the lock, then the folders are read without it,
// then the rows are sorted. The lock has to be released before the second step, since
// sessionAccountAccessible takes it again.
json::Value ListSessions(TabRegistry& tabs) {
  std::set<std::string> seen, open;
  std::string active;
  {
    std::shared_lock lock(tabs.mu);
    for (const auto& [id, tab] : tabs.tabs) {
      const std::string path = currentSessionPath(tab.get());
      if (!path.empty()) open.insert(CanonicalPath(path));
      if (id == tabs.activeTabID && !path.empty()) active = CanonicalPath(path);
    }
    // A session still held by a detached runtime has no tab but is reported as open; it cannot be
    // the current one.
    for (const auto& [_, runtime] : tabs.detachedSessions) {
      if (std::string path = currentSessionPath(runtime.get()); !path.empty())
        open.insert(CanonicalPath(path));
    }
  }
  std::vector<std::pair<int64_t, json::Value>> rows;
  for (const std::string& dir : tabs.knownSessionDirs()) {
    auto listed = sessionfile::ListSessions(dir);
    if (!listed.ok()) continue;
    const auto titles = loadSessionTitles(dir);
    const auto routes = channelSessionRoutesForDir(dir);
    for (const sessionfile::SessionInfo& info : *listed) {
      const std::string canonical = CanonicalPath(info.Path);
      // Folders may reach the same file twice; the first folder that yields an accessible entry
      // wins.
      if (canonical.empty() || seen.contains(canonical)) continue;
      if (!sessionAccountAccessible(tabs, dir, info.Scope, info.WorkspaceRoot, info.TopicID))
        continue;
      // Marked only after the access check, so a session refused through one folder can still be
      // listed through a later one.
      seen.insert(canonical);
      // Stored titles are keyed by file name within their folder, not by full path.
      auto title = titles.find(fs::path(info.Path).filename().string());
      json::Value meta =
          sessionMetaFromInfo(title == titles.end() ? "" : title->second, canonical == active,
                              open.contains(canonical), 0, info);
      if (auto route = routes.find(canonical); route != routes.end()) {
        const channelSessionRoute& r = route->second;
        meta["kind"] = "channel";
        const std::pair<const char*, const std::string*> fields[] = {
            {"channel", &r.channel},
            {"channelLabel", &r.channelLabel},
            {"remoteId", &r.remoteId},
            {"chatType", &r.chatType},
            {"userId", &r.userId},
            {"threadId", &r.threadId},
            {"sessionSource", &r.sessionSource}};
        for (const auto& [key, value] : fields) {
          if (!value->empty()) meta[key] = *value;
        }
      }
      rows.emplace_back(UnixMillis(info.LastActivityAt), std::move(meta));
    }
  }
  // Equal times are ordered by path, because std::sort does not keep the order of equal rows: (5,
  // b), (5, a), (9, c) become c, a, b.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second["path"].template get<std::string>() <
           b.second["path"].template get<std::string>();
  });
  json::Value out = json::Value::array();
  for (auto& [_, meta] : rows) out.push_back(std::move(meta));
  return out;
}

json::Value ListTrashedSessions(TabRegistry& tabs) {
  struct Row {
    int64_t deleted, last;
    json::Value meta;
  };
  std::vector<Row> rows;
  for (const std::string& dir : tabs.knownSessionDirs()) {
    const auto titles = loadSessionTitles(dir);
    for (const std::string& trashed : listTrashedSessionFiles(dir)) {
      // The session's details come from listing the folder the trashed file lies in and taking the
      // first entry, which relies on that folder holding one session.
      auto listed = sessionfile::ListSessions(fs::path(trashed).parent_path().string());
      if (!listed.ok() || listed->empty()) continue;
      const sessionfile::SessionInfo& info = listed->front();
      if (!sessionAccountAccessible(tabs, dir, info.Scope, info.WorkspaceRoot, info.TopicID))
        continue;
      // The titles are those of the original folder, found by the trashed file's name.
      auto title = titles.find(fs::path(trashed).filename().string());
      const int64_t deleted = trashedSessionDeletedAt(trashed);
      rows.push_back({deleted, UnixMillis(info.LastActivityAt),
                      sessionMetaFromInfo(title == titles.end() ? "" : title->second, false, false,
                                          deleted, info)});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    // Sessions deleted at the same moment are ordered by latest activity.
    return a.deleted != b.deleted ? a.deleted > b.deleted : a.last > b.last;
  });
  json::Value out = json::Value::array();
  for (Row& r : rows) out.push_back(std::move(r.meta));
  return out;
}

// Folders are tried in the registry's order, and one that fails either the path check or the
// account check is passed over. Both refusals end in the same error, so a caller cannot tell them
// apart.
Result<std::pair<std::string, std::string>> sessionDirForPath(TabRegistry& tabs,
                                                              const std::string& path) {
  for (const std::string& dir : tabs.knownSessionDirs()) {
    auto valid = validateSessionPath(dir, path);
    if (!valid.ok()) continue;
    auto meta = sessionfile::LoadBranchMeta(valid->path);
    // Unreadable metadata is checked as empty fields, which leaves the decision to the folder.
    sessionfile::BranchMeta m = meta.ok() ? meta->first : sessionfile::BranchMeta{};
    if (!sessionAccountAccessible(tabs, dir, m.Scope, m.WorkspaceRoot, m.TopicID)) continue;
    return std::make_pair(dir, valid->path);
  }
  return Error::New("session path outside known session dirs: " + path);
}

}  // namespace vusk::desktop

/*
 * Keeps a JSON record of process groups and, at the next start, kills those whose owner has gone.
 * A process is identified by its id together with its start time and the boot id, all read from
 * /proc, because ids are reused. Each public function holds one mutex over its whole load, change
 * and save, so that two threads cannot overwrite each other's entries. An unreadable record counts
 * as empty and therefore kills nothing.
 */
#include "desktop/tabs/shared_host_reap.h"

#include <signal.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <sstream>
#include <regex>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {

namespace {

// 1 MiB for the record and, below, 64 KiB for a /proc file bound what one read may take in.
constexpr size_t kMaxRecordBytes = 1 << 20;
constexpr size_t kMaxProcFileBytes = 64 << 10;

// LoadRecord and SaveRecord do not lock; their callers must hold this mutex.
std::mutex& RecordMu() {
  static std::mutex mu;
  return mu;
}

std::string RecordPath(const std::string& dir) { return dir + "/" + std::string(kCodeGraphRecordFile); }

// A failed read, such as that of a process that has ended, gives empty text, which StatOf turns
// into "no such process".
std::string ReadProc(const std::string& path) {
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = kMaxProcFileBytes});
  return text.ok() ? *text : "";
}

std::string BootID() { return std::string(TrimSpace(ReadProc("/proc/sys/kernel/random/boot_id"))); }

struct ProcStat {
  int64_t ppid = 0;
  uint64_t startTicks = 0;
};

// Fields of /proc/<pid>/stat after the command name, which may hold spaces and parentheses.
std::optional<ProcStat> StatOf(int64_t pid) {
  const std::string text = ReadProc("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis ends the name: in "812 (a) b) S 1 ..." the fields start at "S", where the
  // first one would have cut inside the name.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // After the name: state (3), ppid (4), ..., starttime (22).
  if (fields.size() < 20) return std::nullopt;
  ProcStat st;
  // Index 0 is field 3, so field n sits at n - 3: the parent id (4) at 1 and the start time (22)
  // at 19.
  const auto [p_end, p_err] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), st.ppid);
  const auto [s_end, s_err] = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), st.startTicks);
  if (p_err != std::errc() || s_err != std::errc()) return std::nullopt;
  return st;
}

std::string CommandLineOf(int64_t pid) {
  std::string text = ReadProc("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel separates arguments with NUL bytes; as spaces they let a pattern span several
  // arguments.
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// The id alone is not enough: a newer process may have taken it, but with another start time.
bool Alive(int64_t pid, uint64_t start_ticks) {
  auto st = StatOf(pid);
  return st && st->startTicks == start_ticks;
}

Status SaveRecord(const std::string& dir, const std::vector<CodeGraphProcessGroup>& groups) {
  json::Value list = json::Value::array();
  for (const CodeGraphProcessGroup& g : groups) {
    list.push_back({{"pgid", g.pgid},
                    {"startTicks", g.startTicks},
                    {"ownerPid", g.ownerPid},
                    {"ownerStartTicks", g.ownerStartTicks},
                    {"bootId", g.bootID}});
  }
  const std::string text = VUSK_TRY(json::Write(list));
  return fileutil::AtomicWriteFile(RecordPath(dir), text, 0600);
}

std::vector<CodeGraphProcessGroup> LoadRecord(const std::string& dir) {
  std::vector<CodeGraphProcessGroup> out;
  auto text = fileutil::ReadRegularFile(RecordPath(dir), {.max_bytes = kMaxRecordBytes, .follow_links = false});
  if (!text.ok()) return out;
  auto doc = json::Parse(*text);
  if (!doc.ok() || !doc->is_array()) return out;
  for (const json::Value& v : *doc) {
    if (!v.is_object()) continue;
    // A missing or non-integer value reads as 0, which for either process id fails the test at the
    // end of the loop.
    auto number = [&v](const char* key) -> int64_t {
      auto it = v.find(key);
      return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    auto boot = v.find("bootId");
    CodeGraphProcessGroup g;
    g.pgid = number("pgid");
    g.startTicks = static_cast<uint64_t>(number("startTicks"));
    g.ownerPid = number("ownerPid");
    g.ownerStartTicks = static_cast<uint64_t>(number("ownerStartTicks"));
    g.bootID = boot != v.end() && boot->is_string() ? boot->get<std::string>() : "";
    // The group id is later negated for kill, where 0 would mean the caller's own group and -1
    // every process it may signal.
    if (g.pgid > 1 && g.ownerPid > 0) out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

std::vector<CodeGraphProcessGroup> loadCodeGraphProcessGroups(const std::string& dir) {
  std::lock_guard lock(RecordMu());
  return LoadRecord(dir);
}

Status recordCodeGraphProcessGroup(const std::string& dir, pid_t leader) {
  // Both start times are needed to recognise the processes later, so nothing is recorded when
  // either cannot be read.
  auto leader_stat = StatOf(leader);
  auto own_stat = StatOf(::getpid());
  if (!leader_stat || !own_stat) return Error::New("code-graph record: process " + std::to_string(leader) + " not found");
  std::lock_guard lock(RecordMu());
  std::vector<CodeGraphProcessGroup> groups = LoadRecord(dir);
  // An older entry with this id is replaced, keeping one entry per group.
  std::erase_if(groups, [&](const CodeGraphProcessGroup& g) { return g.pgid == leader; });
  groups.push_back({leader, leader_stat->startTicks, ::getpid(), own_stat->startTicks, BootID()});
  return SaveRecord(dir, groups);
}

Status forgetCodeGraphProcessGroup(const std::string& dir, pid_t leader) {
  std::lock_guard lock(RecordMu());
  std::vector<CodeGraphProcessGroup> groups = LoadRecord(dir);
  const size_t before = groups.size();
  std::erase_if(groups, [&](const CodeGraphProcessGroup& g) { return g.pgid == leader; });
  // An unknown group is a success and leaves the file untouched.
  return groups.size() == before ? Ok() : SaveRecord(dir, groups);
}

std::vector<int64_t> reapOrphanCodeGraph(const std::string& dir) {
  static const std::regex kServer(R"(codegraph\.js serve --mcp)");
  std::vector<int64_t> killed;
  std::lock_guard lock(RecordMu());
  const std::vector<CodeGraphProcessGroup> groups = LoadRecord(dir);
  if (groups.empty()) return killed;
  const std::string boot = BootID();
  std::vector<CodeGraphProcessGroup> kept;
  for (const CodeGraphProcessGroup& g : groups) {
    // Process ids of another boot name other processes.
    if (g.bootID.empty() || g.bootID != boot || !Alive(g.pgid, g.startTicks)) continue;
    // Tested before the command line, so a server whose owner still runs is kept whatever its
    // command line says.
    if (Alive(g.ownerPid, g.ownerStartTicks)) {
      kept.push_back(g);  // a running instance still owns it
      continue;
    }
    // The id and start time still match, but the leader may have replaced itself with another
    // program by exec.
    if (!std::regex_search(CommandLineOf(g.pgid), kServer)) continue;
    // A negative id signals the whole group, so the server's children in it end too.
    if (::kill(-static_cast<pid_t>(g.pgid), SIGKILL) == 0) {
      log::Debug("desktop", "reaped orphan codegraph", {{"pid", std::to_string(g.pgid)}});
      killed.push_back(g.pgid);
    }
  }
  // Written only when an entry was dropped.
  if (kept.size() != groups.size()) (void)SaveRecord(dir, kept);
  return killed;
}

}  // namespace vusk::desktop

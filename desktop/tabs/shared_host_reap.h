// Code-graph tool servers an earlier run of the program left behind. Tool servers run under the
// process keeper, which ends them with the program; only a keeper killed outright leaves one
// running. The program records the process group of every code-graph server it starts, with its
// own identity, and the next start ends only recorded groups whose recording run is gone and
// whose leader is still that server (the same start time and command line): a process that
// merely looks like one, or one another running instance owns, is never touched.
//
//   recordCodeGraphProcessGroup(desktopConfigDir(), server_pid);   // after the server started
//   reapOrphanCodeGraph(desktopConfigDir());                        // once, before tabs are built
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr std::string_view kCodeGraphRecordFile = "codegraph-process-groups.json";

struct CodeGraphProcessGroup {
  int64_t pgid = 0;
  uint64_t startTicks = 0;  // the leader's start time since boot, in clock ticks
  int64_t ownerPid = 0;     // the program run that started it
  uint64_t ownerStartTicks = 0;
  std::string bootID;
};

// Records the group led by `leader` (started by this process) in `dir`'s record file.
Status recordCodeGraphProcessGroup(const std::string& dir, pid_t leader);
// Drops a group from the record (its server ended normally).
Status forgetCodeGraphProcessGroup(const std::string& dir, pid_t leader);
std::vector<CodeGraphProcessGroup> loadCodeGraphProcessGroups(const std::string& dir);
// Kills the recorded groups left by runs that are gone and rewrites the record with the groups
// still owned by a live run. Returns the groups killed.
std::vector<int64_t> reapOrphanCodeGraph(const std::string& dir);

}  // namespace vusk::desktop

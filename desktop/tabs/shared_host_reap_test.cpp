// The start-up clean-up of code-graph servers: only recorded groups of a run that is gone, whose
// leader is still the recorded server, are killed.
#include "desktop/tabs/shared_host_reap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/base/json.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;

std::string CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

// A process leading its own group whose command line reads `name`.
pid_t Spawn(const std::string& name) {
  // Parent and child both set the group, so it exists whichever runs first. The parent then waits
  // for the new command line, because until the exec the child still shows the test program's own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/bash", "bash", "-c", ("exec -a '" + name + "' sleep 30").c_str(), nullptr);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  (void)::vusk::testing::WaitUntil([&] { return !(CommandLine(pid).find(name) == std::string::npos); });
  return pid;
}

// Whether the child was ended by SIGKILL, waiting up to `wait`; a live one is ended here and
// reported as not killed.
bool KilledBySignal(pid_t pid, std::chrono::milliseconds wait) {
  int status = 0;
  // Polls every 10 ms and at least once: a wait of 0 ms gives one look, 5000 ms up to 501.
  for (int i = 0; i <= wait / 10ms; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  return false;
}

// Real processes are started and recorded with this test as their owner, then the record is edited
// to stand for an owner that has gone or an id that was reused. Each refused case differs from the
// first, killed one in a single condition.
TEST(ReapOrphanCodeGraphTest, OnlyRecordedServersOfARunThatIsGoneAreKilled) {
  vusk::testing::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string server = "node /opt/vusk/codegraph.js serve --mcp";
  struct Case {
    const char* name;
    std::string command;
    bool recorded;
    bool ownerGone;
    bool sameStart;
    bool killed;
  } cases[] = {
      {"an orphaned server", server, true, true, true, true},
      {"a server a running instance owns", server, true, false, true, false},
      {"a recorded group now led by another program", "sleep-helper", true, true, true, false},
      {"a recorded id now used by a newer process", server, true, true, false, false},
      {"an orphaned server never recorded", server, false, true, true, false},
  };
  std::vector<pid_t> pids;
  for (const Case& c : cases) {
    const pid_t pid = Spawn(c.command);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    if (c.recorded) ASSERT_TRUE(recordCodeGraphProcessGroup(folder, pid).ok()) << c.name;
  }
  // Adjust the recorded identities as the cases say.
  std::vector<CodeGraphProcessGroup> groups = loadCodeGraphProcessGroups(folder);
  json::Value list = json::Value::array();
  // `g` counts only recorded cases, as the last case has no entry: five processes, four groups.
  // The record keeps the order of recording, which the id check confirms.
  for (size_t i = 0, g = 0; i < std::size(cases); ++i) {
    if (!cases[i].recorded) continue;
    CodeGraphProcessGroup& group = groups.at(g++);
    ASSERT_EQ(group.pgid, pids[i]);
    // The owner is this running test; a start time off by one makes it look like an ended process
    // whose id was taken over.
    if (cases[i].ownerGone) group.ownerStartTicks += 1;
    if (!cases[i].sameStart) group.startTicks += 1;
    list.push_back({{"pgid", group.pgid}, {"startTicks", group.startTicks}, {"ownerPid", group.ownerPid},
                    {"ownerStartTicks", group.ownerStartTicks}, {"bootId", group.bootID}});
  }
  // The temporary stream closes at the end of the statement, so the whole record is on disk before
  // the clean-up reads it.
  std::ofstream(folder + "/" + std::string(kCodeGraphRecordFile)) << list.dump();

  const std::vector<int64_t> killed = reapOrphanCodeGraph(folder);
  // The second group is kept for its live owner, the third fails on the command line, the fourth
  // on the start time, and the fifth is not in the record.
  EXPECT_EQ(killed, std::vector<int64_t>{pids[0]});
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The expected kill gets up to five seconds to show; the others are looked at once and then
    // ended by the helper.
    EXPECT_EQ(KilledBySignal(pids[i], cases[i].killed ? 5000ms : 0ms), cases[i].killed) << cases[i].name;
  }
  // Only the live instance's group stays recorded.
  const auto left = loadCodeGraphProcessGroups(folder);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].pgid, pids[1]);
}

TEST(ReapOrphanCodeGraphTest, AnUnreadableRecordKillsNothing) {
  vusk::testing::TempDir dir;
  const std::string folder = dir.path().string();
  // Each text fails at another step: "{" does not parse, [1,2] holds no objects, group id 1 is
  // below the accepted range, and the id "x" is no integer and reads as 0.
  for (const char* text : {"", "{", "[1,2]", R"([{"pgid":1,"ownerPid":5}])", R"([{"pgid":"x"}])"}) {
    std::ofstream(folder + "/" + std::string(kCodeGraphRecordFile)) << text;
    EXPECT_TRUE(reapOrphanCodeGraph(folder).empty()) << text;
  }
  std::filesystem::remove(folder + "/" + std::string(kCodeGraphRecordFile));
  // The device never ends, so following the link would read up to the size limit; the record is
  // opened without following links and counts as empty.
  std::filesystem::create_symlink("/dev/zero", folder + "/" + std::string(kCodeGraphRecordFile));
  EXPECT_TRUE(reapOrphanCodeGraph(folder).empty());
}

}  // namespace
}  // namespace vusk::desktop

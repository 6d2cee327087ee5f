#include "internal/proc/capped_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace vusk::proc {
namespace {

using std::chrono::milliseconds;

TEST(RunCapped, OutcomesOfOneProgram) {
  vusk::testing::TempDir dir;
  struct Case {
    const char* name;
    const char* script;
    std::string out;
    std::string err;
    int code;
    bool timed_out;
    bool out_cut = false;
  };
  const Case cases[] = {
      {"both streams, own folder", "pwd; echo e >&2; exit 4", dir.path().string() + "\n", "e\n", 4,
       false},
      {"environment as given", "printf %s \"$ONLY\"", "given", "", 0, false},
      {"output past the cap is read and dropped", "head -c 100000 /dev/zero | tr '\\0' x; exit 0",
       std::string(64, 'x'), "", 0, false, true},
      // The program ends while a child it left keeps the output open: no wait for the child
      // beyond the grace period, and no time-out.
      {"a child holding the stream", "sleep 30 & echo $! > child.pid; echo done", "done\n", "", 0,
       false},
      {"a hang is killed at the deadline", "echo partial; exec sleep 30", "partial\n", "", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CappedRunOptions opts{.timeout = milliseconds(1500),
                          .wait_delay = milliseconds(100),
                          .max_output = 64,
                          .env = std::vector<std::string>{"ONLY=given", "PATH=/usr/bin:/bin"},
                          .dir = dir.path().string()};
    auto start = std::chrono::steady_clock::now();
    auto run = RunCapped("/bin/sh", {"-c", c.script}, opts);
    ASSERT_TRUE(run.ok()) << run.error().Text();
    EXPECT_EQ(run->out.text, c.out);
    EXPECT_EQ(run->err.text, c.err);
    EXPECT_EQ(run->status.code, c.code);
    EXPECT_EQ(run->timed_out, c.timed_out);
    EXPECT_EQ(run->out.truncated, c.out_cut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // What the program left behind did not outlive the call: gone, or a zombie for its adopter.
  pid_t child = std::stoi(vusk::testing::ReadFile(dir / "child.pid"));
  std::string state;
  std::ifstream("/proc/" + std::to_string(child) + "/stat") >> state >> state >> state;
  EXPECT_TRUE(state.empty() || state == "Z") << "child still " << state;
  EXPECT_FALSE(RunCapped("/nonexistent/program", {}, {}).ok());
}

}  // namespace
}  // namespace vusk::proc

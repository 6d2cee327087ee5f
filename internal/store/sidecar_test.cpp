/*
 * Checks the derived names as plain strings, with a table for three of the sidecars and one path
 * for the checkpoint and goal state names.
 */
#include "internal/store/sidecar.h"

#include <gtest/gtest.h>

namespace vusk::store {
namespace {

TEST(Sidecars, FollowTheStemOfTheTrimmedPath) {
  struct Case {
    std::string path, jobs, spill, marker;
  };
  // The first path has blanks around it and a dot inside its name, so cutting at the first dot
  // would fail.
  const Case cases[] = {
      {"  /s/20250101-000000.000000000-m.jsonl ", "/s/20250101-000000.000000000-m.jobs",
       "/s/20250101-000000.000000000-m.spill", "/s/20250101-000000.000000000-m.cleanup-pending.json"},
      {"/s/plain", "/s/plain.jobs", "/s/plain.spill", "/s/plain.cleanup-pending.json"},
      {"", "", "", ""},
      {"   ", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionJobsDir(c.path), c.jobs) << c.path;
    EXPECT_EQ(SessionSpillDir(c.path), c.spill) << c.path;
    EXPECT_EQ(SessionCleanupPending(c.path), c.marker) << c.path;
  }
  EXPECT_EQ(SessionCheckpointDir("/s/a.jsonl"), "/s/a.ckpt");
  EXPECT_EQ(SessionGoalState("/s/a.jsonl"), "/s/a.goal-state.json");
}

}  // namespace
}  // namespace vusk::store

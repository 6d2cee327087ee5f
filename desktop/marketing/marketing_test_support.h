// Test helpers of the marketing hub: a fresh process of the test binary that signs in as the
// parent's account (same fake identity service, same home and BRIMLOW_HOME, inherited through
// the environment) and does hub work until it is killed at a journal stage.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "desktop/shell/app.h"
#include "tests/support/child_job.h"

namespace vusk::desktop::marketingtest {

// Runs `job` and waits for it; true when it died of SIGKILL (its own, at the stage it was given).
inline bool RunKilledChild(const vusk::testing::ChildJob& job) {
  const pid_t pid = vusk::testing::StartChildJob(job);
  int status = 0;
  return vusk::testing::WaitChild(pid, &status) && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// In a child job: an App signed in as user 42 of the parent's fake identity service; the child
// exits with 3 when the sign-in fails. It is never shut down: the job ends with _exit or a kill.
inline App* SignedInChildApp() {
  const char* home = std::getenv("HOME");
  App* app = App::NewApp({.settings = {.version = "dev",
                                        .channel = "qa",
                                        .supportDir = std::string(home ? home : "/tmp") + "/../child-support"}});
  auto signed_in = app->methods().Call("SyncGatewayToken", json::Value::array({"good"}));
  if (!signed_in.ok()) ::_exit(3);
  return app;
}

}  // namespace vusk::desktop::marketingtest

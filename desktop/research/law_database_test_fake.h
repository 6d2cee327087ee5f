// A fake of the law database for tests: the test's HTTPS server started on 127.0.0.1, and the
// client's settings that reach it, and only it, through the test certificate.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "desktop/research/legal_research_official.h"
#include "internal/base/listen_socket.h"
#include "tests/support/wait.h"

namespace vusk::desktop {

// Starts `server` (its routes set) on a free loopback port, served by `thread`; the port, or 0
// with a test failure recorded.
inline int StartLoopbackLawDatabase(httplib::Server& server, std::thread& thread) {
  server.set_socket_options(ExclusiveListenSocket);
  const int port = server.bind_to_any_port("127.0.0.1");
  EXPECT_GT(port, 0);
  if (port <= 0) return 0;
  thread = std::thread([&server] { server.listen_after_bind(); });
  EXPECT_TRUE(vusk::testing::WaitUntil([&] { return server.is_running(); }));
  return port;
}

// The client's settings for the fake on 127.0.0.1:port whose certificate is `caFile`.
inline OfficialLawClientOptions LoopbackLawDatabase(int port, const std::string& caFile) {
  OfficialLawClientOptions options;
  options.origin = "https://127.0.0.1:" + std::to_string(port);
  options.caFile = caFile;
  options.guard.allow = [port](const builtin::IPAddr& ip, int p) { return ip.String() == "127.0.0.1" && p == port; };
  return options;
}

}  // namespace vusk::desktop

// A loopback HttpTestServer in a child process of its own, for benchmarks that measure the CPU
// time of this process alone: `setup` registers the replies in the child; the child serves until
// this object is destroyed.
//
//   testing::ChildHttpServer server([](testing::HttpTestServer& s) { s.On("POST", "/x", reply); });
//   if (server.Port() == 0) ...  // it did not start
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/support/http_test_server.h"

namespace vusk::testing {

class ChildHttpServer {
 public:
  explicit ChildHttpServer(const std::function<void(HttpTestServer&)>& setup) {
    int port_pipe[2], stop_pipe[2];
    if (pipe(port_pipe) != 0) return;
    if (pipe(stop_pipe) != 0) {
      close(port_pipe[0]);
      close(port_pipe[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(port_pipe[0]);
      close(stop_pipe[1]);
      {
        HttpTestServer server;
        setup(server);
        int port = server.Port();
        (void)!write(port_pipe[1], &port, sizeof port);
        // Serve until the parent closes its end.
        char c;
        while (read(stop_pipe[0], &c, 1) > 0) {
        }
      }
      _exit(0);
    }
    close(port_pipe[1]);
    close(stop_pipe[0]);
    stop_fd_ = stop_pipe[1];
    if (pid_ < 0 || read(port_pipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(port_pipe[0]);
  }
  ~ChildHttpServer() {
    if (stop_fd_ >= 0) close(stop_fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ChildHttpServer(const ChildHttpServer&) = delete;
  ChildHttpServer& operator=(const ChildHttpServer&) = delete;

  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
};

}  // namespace vusk::testing
